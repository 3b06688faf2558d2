"""The device list, configure, opening by number and serial, the root, info, close, and
the errors of opening."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import threading
from typing import Iterator

import pytest

import zeldaq
from conftest import BOUND_S, MODULES, Plant

# A user of the tests' own making, which no account has: not root, not in the group.
STRANGER = 54321


def test_devices_lists_every_configured_module_in_number_order(plant: Plant) -> None:
    rows = zeldaq.devices()
    assert [r.serial for r in rows] == sorted(MODULES, key=lambda s: plant.numbers[s])
    assert [r.number for r in rows] == sorted(plant.numbers.values())
    for r in rows:
        assert (r.model, r.state) == (MODULES[r.serial], "running")
    by_serial = {r.serial: r for r in rows}
    assert (by_serial["PY7250A"].product_id, by_serial["PY7240"].product_id) == (0x828, 0x827)
    assert zeldaq.devices(root=plant.root) == rows


def test_an_attached_module_without_a_number_until_configure(plant: Plant) -> None:
    plant.plug("MXR-7230@PYLATE")
    try:
        late = [r for r in zeldaq.devices() if r.serial == "PYLATE"]
        assert [(r.number, r.model) for r in late] == [(None, "MXR-7230")]
        assert zeldaq.devices()[-1].serial == "PYLATE"  # after every configured number
        with pytest.raises(zeldaq.NotConfigured):
            zeldaq.open(serial="PYLATE")
        assert zeldaq.configure() == 1
        assert zeldaq.configure() == 0
        number = max(plant.numbers.values()) + 1
        assert [r.number for r in zeldaq.devices() if r.serial == "PYLATE"] == [number]
        with zeldaq.open(serial="PYLATE") as dev:
            assert (dev.info.number, dev.info.serial) == (number, "PYLATE")
    finally:
        plant.unplug("PYLATE")


def test_info_of_each_model(plant: Plant) -> None:
    for serial, inputs, outputs in (("PY7250A", 4, 4), ("PY7240", 4, 2)):
        with zeldaq.open(plant.numbers[serial]) as dev:
            info = dev.info
            assert (info.model, info.serial, info.number) == (MODULES[serial], serial, plant.numbers[serial])
            assert (info.input_ports, info.output_ports) == (inputs, outputs)
            assert info.firmware_version == "1.0.3.0"
            assert info.control is True
            assert (len(dev.inputs), len(dev.outputs)) == (inputs, outputs)


def test_open_by_serial_and_by_root(plant: Plant, monkeypatch: pytest.MonkeyPatch) -> None:
    with zeldaq.open(serial="PY7240") as dev:
        assert dev.info.number == plant.numbers["PY7240"]
    # The argument wins over ZELDAQ_ROOT; without either, the library's default.
    monkeypatch.setenv("ZELDAQ_ROOT", "/nonexistent/zeldaq-root")
    with zeldaq.open(plant.numbers["PY7240"], root=plant.root, control=False) as dev:
        assert dev.info.serial == "PY7240"
    with pytest.raises(zeldaq.Error):
        zeldaq.open(plant.numbers["PY7240"])
    # The root the process found first: ZELDAQ_ROOT as the session set it.
    assert zeldaq.default_root() == plant.root


@pytest.mark.parametrize("kwargs, family, code", [
    ({"number": 99}, zeldaq.NotConfigured, 0xE0000040),
    ({"serial": "NOSUCH"}, zeldaq.NotConfigured, 0xE0000040),
    ({}, zeldaq.BadArgument, 0xE0000044),
    ({"number": 0, "serial": "PY7240"}, zeldaq.BadArgument, 0xE0000044),
    ({"number": -1}, zeldaq.BadArgument, 0xE0000044),
    ({"number": 0xFFFFFFFF}, zeldaq.BadArgument, 0xE0000044),
    ({"number": "0"}, zeldaq.BadArgument, 0xE0000044),
    ({"serial": ""}, zeldaq.BadArgument, 0xE0000044),
])
def test_open_refuses(plant: Plant, kwargs: dict, family: type, code: int) -> None:
    with pytest.raises(family) as raised:
        zeldaq.open(**kwargs)
    assert raised.value.code == code
    assert raised.value.text == zeldaq._zeldaq.strerror(code)
    assert f"(0x{code:08X})" in str(raised.value)


def test_errors_are_their_families() -> None:
    assert issubclass(zeldaq.BadArgument, ValueError)
    for family in (zeldaq.NotConfigured, zeldaq.NoDriver, zeldaq.InUse, zeldaq.Disconnected, zeldaq.NotRunning,
                   zeldaq.PermissionDenied, zeldaq.BadArgument):
        assert issubclass(family, zeldaq.Error)
        assert not issubclass(family, ValueError) or family is zeldaq.BadArgument


def test_a_second_control_handle_is_in_use(plant: Plant) -> None:
    number = plant.numbers["PY7250B"]
    with zeldaq.open(number):
        with pytest.raises(zeldaq.InUse) as raised:
            zeldaq.open(number)
        assert raised.value.code == 0xE0000010
        # Without the control handle: information and properties beside it.
        with zeldaq.open(number, control=False) as reader:
            assert reader.info.control is False
            assert reader.inversion == b"\0\0\0\0"
            with pytest.raises(zeldaq.Error):
                reader.inputs[0]
    with zeldaq.open(number) as again:
        assert again.info.control is True


def test_close_is_harmless_twice_and_use_after_close_raises(plant: Plant) -> None:
    dev = zeldaq.open(plant.numbers["PY7250B"])
    watch = dev.watch("in0.0")
    dev.close()
    dev.close()
    watch.close()
    assert dev.closed
    for use in (lambda: dev.inputs[0], lambda: dev.info, lambda: dev.lines["in0.0"], lambda: watch.wait(0),
                lambda: dev.watch("in0.1"), lambda: dev.outputs.__setitem__(0, 1)):
        with pytest.raises(zeldaq.Error) as raised:
            use()
        assert raised.value.code == 0xE0000045
    with zeldaq.open(plant.numbers["PY7250B"]):  # the control handle was given back
        pass


def test_close_from_another_thread_ends_a_wait(plant: Plant) -> None:
    dev = zeldaq.open(plant.numbers["PY7250B"])
    watch = dev.watch("in0.0")
    raised: list = []

    def wait() -> None:
        try:
            watch.wait(None)
        except zeldaq.Error as e:
            raised.append(e.code)

    waiter = threading.Thread(target=wait)
    waiter.start()
    dev.close()
    waiter.join(5)
    assert not waiter.is_alive()
    assert raised == [0xE0000045]


def test_no_zeldaqd_is_not_running() -> None:
    with tempfile.TemporaryDirectory(prefix="zeldaq-py-empty-") as empty:
        with pytest.raises(zeldaq.NotRunning) as raised:
            zeldaq.open(0, root=empty)
        assert raised.value.code == 0xE0000042
        with pytest.raises(zeldaq.NotRunning):
            zeldaq.devices(root=empty)


@pytest.fixture(scope="module")
def driverless() -> Iterator[Plant]:
    """A module that was configured and whose driver was taken away since."""
    p = Plant(["MXR-7250@PYGONE"])
    try:
        p.install_driver(0x7250)
        p.configure()
        p.uninstall_driver()
        p.unplug("PYGONE")  # back without its node's driver, as a replug after an uninstall is
        p.plug("MXR-7250@PYGONE")
        yield p
    finally:
        p.stop()


def test_a_module_without_its_driver(driverless: Plant) -> None:
    rows = zeldaq.devices(root=driverless.root)
    assert [(r.number, r.serial, r.state) for r in rows] == [(0, "PYGONE", "no driver")]
    for control in (True, False):
        with pytest.raises(zeldaq.NoDriver) as raised:
            zeldaq.open(0, root=driverless.root, control=control)
        assert raised.value.code == 0xE0000041


def test_the_stub_names_what_the_extension_has() -> None:
    import ast
    from pathlib import Path

    from zeldaq import _zeldaq

    stub = ast.parse((Path(zeldaq.__file__).parent / "_zeldaq.pyi").read_text())
    declared = {}
    for node in stub.body:
        if isinstance(node, ast.ClassDef):
            declared[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            declared[node.name] = None
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared[node.target.id] = None
    public = {name for name in dir(_zeldaq) if not name.startswith("_")}
    assert set(declared) == public
    for name, methods in declared.items():
        if methods is not None:
            assert methods == {m for m in vars(getattr(_zeldaq, name)) if not m.startswith("_")}, name


@pytest.mark.skipif(os.geteuid() != 0, reason="switching to a throwaway user needs root")
def test_a_user_outside_the_group_is_refused(plant: Plant) -> None:
    script = ("import sys, zeldaq\n"
              "for call in (lambda: zeldaq.devices(), lambda: zeldaq.open(0)):\n"
              "    try:\n        call()\n        print('opened')\n"
              "    except zeldaq.Error as e:\n        print(type(e).__name__, hex(e.code))\n")

    def become_stranger() -> None:
        os.setgroups([])
        os.setresgid(STRANGER, STRANGER, STRANGER)
        os.setresuid(STRANGER, STRANGER, STRANGER)

    os.chmod(plant.root, 0o755)  # the folder open, as the service's is to its group
    try:
        done = subprocess.run([sys.executable, "-c", script], preexec_fn=become_stranger, capture_output=True,
                              text=True, timeout=BOUND_S, env={**os.environ, "HOME": "/nonexistent"})
    finally:
        os.chmod(plant.root, 0o700)
    assert done.stdout == "PermissionDenied 0xe0000043\n" * 2, done.stderr


def test_the_devices_of_a_process_share_one_root(plant: Plant, driverless: Plant) -> None:
    with zeldaq.open(plant.numbers["PY7240"], control=False):
        with pytest.raises(zeldaq.Error) as raised:
            zeldaq.open(0, root=driverless.root)
        assert raised.value.code == 0xE000004B
        assert [r.serial for r in zeldaq.devices(root=driverless.root)] == ["PYGONE"]
