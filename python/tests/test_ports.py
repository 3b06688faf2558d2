"""Ports and lines: reads, writes, slices, line names, and the input refused before
it reaches the module."""

from __future__ import annotations

from typing import Callable, Iterator

import pytest

import zeldaq
from conftest import Plant

INPUTS = (0x5A, 0x01, 0x80, 0xFF)


@pytest.fixture
def dev(plant: Plant) -> Iterator[zeldaq.Device]:
    """The MXR-7250 with known inputs and its outputs cleared."""
    for port, value in enumerate(INPUTS):
        plant.set_input("PY7250A", port, value)
    with zeldaq.open(plant.numbers["PY7250A"]) as d:
        d.outputs[0:4] = bytes(4)
        yield d


@pytest.fixture
def narrow(plant: Plant) -> Iterator[zeldaq.Device]:
    """The MXR-7240: four input ports, two output ports."""
    with zeldaq.open(plant.numbers["PY7240"]) as d:
        d.outputs[0:2] = bytes(2)
        yield d


def test_input_ports_as_ints_and_slices(dev: zeldaq.Device) -> None:
    assert [dev.inputs[i] for i in range(4)] == list(INPUTS)
    assert dev.inputs[-1] == 0xFF
    cases = [(slice(0, 2), b"\x5a\x01"), (slice(1, None), b"\x01\x80\xff"), (slice(None), bytes(INPUTS)),
             (slice(None, None, 2), b"\x5a\x80"), (slice(3, 0, -1), b"\xff\x80\x01"), (slice(2, 2), b""),
             (slice(0, 99), bytes(INPUTS))]
    for key, expected in cases:
        assert dev.inputs[key] == expected, key
    assert list(dev.inputs) == list(INPUTS)


def test_outputs_written_and_read_back(dev: zeldaq.Device) -> None:
    dev.outputs[0] = 0xA5
    dev.outputs[3] = 0x3C
    assert [dev.outputs[i] for i in range(4)] == [0xA5, 0, 0, 0x3C]
    dev.outputs[1:3] = [0x11, 0x22]
    assert dev.outputs[:] == b"\xa5\x11\x22\x3c"
    dev.outputs[-1] = 0
    assert dev.outputs[3] == 0


def test_lines_read_and_written(dev: zeldaq.Device) -> None:
    # in0 = 0x5A: lines 1, 3, 4 and 6 are set.
    assert [dev.lines[f"in0.{bit}"] for bit in range(8)] == [False, True, False, True, True, False, True, False]
    assert (dev.lines["in2.7"], dev.lines["in2.6"], dev.lines["in3.0"]) == (True, False, True)
    dev.lines["out1.3"] = True
    dev.lines["out1.0"] = 1
    assert dev.outputs[1] == 0x09
    assert (dev.lines["out1.3"], dev.lines["out1.2"]) == (True, False)
    dev.lines["out1.3"] = False
    assert dev.outputs[1] == 0x01


def test_a_port_read_sees_the_inputs_change(plant: Plant, dev: zeldaq.Device) -> None:
    plant.set_input("PY7250A", 2, 0x42)
    assert dev.inputs[2] == 0x42
    assert dev.lines["in2.6"] is True


def _set(target: object, key: object, value: object) -> Callable[[], None]:
    return lambda: target.__setitem__(key, value)  # type: ignore[attr-defined]


def test_bad_input_is_refused_and_changes_nothing(dev: zeldaq.Device) -> None:
    dev.outputs[0:4] = b"\x01\x02\x03\x04"
    refused = {
        "output port 4": _set(dev.outputs, 4, 1),
        "output port -5": _set(dev.outputs, -5, 1),
        "input port 4": lambda: dev.inputs[4],
        "value 0x100": _set(dev.outputs, 0, 0x100),
        "value -1": _set(dev.outputs, 1, -1),
        "a slice's value 0x1FF": _set(dev.outputs, slice(0, 2), [1, 0x1FF]),
        "a slice of the wrong length": _set(dev.outputs, slice(0, 2), b"\x09"),
        "a slice with a step": _set(dev.outputs, slice(0, 4, 2), b"\x09\x09"),
        "line in4.0": lambda: dev.lines["in4.0"],
        "line out0.8": _set(dev.lines, "out0.8", True),
        "line out4.0": _set(dev.lines, "out4.0", True),
        "line in0.3 written": _set(dev.lines, "in0.3", True),
        "line out0.1 level 2": _set(dev.lines, "out0.1", 2),
        "line out0.1 level 'on'": _set(dev.lines, "out0.1", "on"),
        "name OUT0.1": _set(dev.lines, "OUT0.1", True),
        "name out0": _set(dev.lines, "out0", True),
        "name in0.*": lambda: dev.lines["in0.*"],
        "name in0.3 ": lambda: dev.lines["in0.3 "],
        "name 3": lambda: dev.lines[3],  # type: ignore[index]
    }
    for what, attempt in refused.items():
        with pytest.raises(zeldaq.BadArgument) as raised:
            attempt()
        assert raised.value.code == 0xE0000044, what
        assert isinstance(raised.value, ValueError)
    for what, attempt in {"port 'a'": _set(dev.outputs, "a", 1), "value 1.5": _set(dev.outputs, 0, 1.5),
                          "value True": _set(dev.outputs, 0, True)}.items():
        with pytest.raises(TypeError):
            attempt()
    assert dev.outputs[:] == b"\x01\x02\x03\x04"


def test_the_models_port_counts_bound_the_indices(narrow: zeldaq.Device) -> None:
    narrow.outputs[1] = 0x77
    assert narrow.outputs[:] == b"\x00\x77"
    assert len(narrow.inputs[:]) == 4
    for attempt in (_set(narrow.outputs, 2, 1), lambda: narrow.outputs[2], _set(narrow.lines, "out2.0", True),
                    lambda: narrow.lines["out3.7"]):
        with pytest.raises(zeldaq.BadArgument) as raised:
            attempt()
        assert "2 output ports" in str(raised.value)
    assert narrow.outputs[:] == b"\x00\x77"


def test_the_inversion_mask(dev: zeldaq.Device) -> None:
    dev.inversion = b"\xff\x00\x00\x00"
    try:
        assert dev.inversion == b"\xff\x00\x00\x00"
        assert dev.inputs[0:2] == bytes((0x5A ^ 0xFF, 0x01))
    finally:
        dev.inversion = bytes(4)
    assert dev.inputs[0] == 0x5A
    with pytest.raises(zeldaq.BadArgument):
        dev.inversion = b"\xff"
