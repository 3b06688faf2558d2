"""Firmware download: the file's checks, progress and cancel, and one whole download
(about 7 s: the module's own pauses between erases and blocks)."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Iterator

import pytest

import zeldaq
from conftest import Plant, firmware_file

SERIAL = "PYFIRM"


@pytest.fixture
def dev(plant: Plant) -> Iterator[zeldaq.Device]:
    with zeldaq.open(plant.numbers[SERIAL]) as d:
        yield d


@pytest.mark.parametrize("model, version, allow, code", [
    ("MXR-7230", "2.0.0.0", False, 0xE0000048),   # another model's
    ("mxr-7250", "2.0.0.0", False, 0xE0000048),   # the name's case matters
    ("MXR-7230", "2.0.0.0", True, 0xE0000048),    # the flag answers only the version's question
    ("MXR-7250", "1.0.3.0", False, 0xE0000047),   # the device's own version
    ("MXR-7250", "1.0.2.9", False, 0xE0000047),   # older
])
def test_a_file_the_device_cannot_take(dev: zeldaq.Device, tmp_path: Path, model: str, version: str, allow: bool,
                                       code: int) -> None:
    path = firmware_file(tmp_path, model, version)
    calls: list = []
    with pytest.raises(zeldaq.BadArgument) as raised:
        dev.download_firmware(path, progress=lambda *a: calls.append(a), allow_not_newer=allow)
    assert raised.value.code == code
    assert calls == []
    assert dev.info.firmware_version == "1.0.3.0"


def test_not_a_firmware_file(dev: zeldaq.Device, tmp_path: Path) -> None:
    short = tmp_path / "short.bin"
    short.write_bytes(b"\xaa\xaa\x55\x55MXR-7250")
    for path in (short, tmp_path, tmp_path / "missing.bin"):
        with pytest.raises(zeldaq.Error):
            dev.download_firmware(path)
    with pytest.raises(zeldaq.BadArgument):
        dev.download_firmware("bad\0path")
    with pytest.raises(TypeError):
        dev.download_firmware(firmware_file(tmp_path, "MXR-7250", "1.0.4.0"), progress=3)  # type: ignore[arg-type]


def test_a_cancel_before_the_first_erase(dev: zeldaq.Device, tmp_path: Path) -> None:
    path = firmware_file(tmp_path, "MXR-7250", "1.0.4.0")
    calls: list = []
    with pytest.raises(zeldaq.Error) as raised:
        dev.download_firmware(path, progress=lambda *a: calls.append(a) or True)
    assert raised.value.code == 0xE0000049
    assert calls == [("erase", 0, 0)]  # asked before anything is sent

    class Stop(Exception):
        pass

    def fail(phase: str, done: int, total: int) -> None:
        raise Stop(phase)

    with pytest.raises(Stop):
        dev.download_firmware(path, progress=fail)
    assert dev.info.firmware_version == "1.0.3.0"


def test_the_progress_cannot_use_its_own_device(dev: zeldaq.Device, tmp_path: Path) -> None:
    path = firmware_file(tmp_path, "MXR-7250", "1.0.4.0")
    refused: list = []

    def use(phase: str, done: int, total: int) -> bool:
        for attempt in (lambda: dev.inputs[0], dev.close, lambda: dev.watch("in0.0")):
            try:
                attempt()
            except zeldaq.BadArgument as e:
                refused.append(e.code)
        return True  # and cancel

    with pytest.raises(zeldaq.Error) as raised:
        dev.download_firmware(path, progress=use)
    assert raised.value.code == 0xE0000049
    assert refused == [0xE0000044] * 3
    assert dev.inputs[0] == 0 and not dev.closed


def test_a_download_with_its_progress(plant: Plant, dev: zeldaq.Device, tmp_path: Path) -> None:
    path = firmware_file(tmp_path, "MXR-7250", "1.0.4.0")
    calls: list = []
    dev.download_firmware(path, progress=lambda *a: calls.append(a))
    # Nine erase steps of a small image (their count is not known ahead), its three
    # blocks of 256 bytes, the module's confirmation.
    assert calls == [("erase", n, 0) for n in range(10)] + [("write", n, 3) for n in (1, 2, 3)] + [
        ("verify", 0, 1), ("verify", 1, 1)]
    # The module runs the new image from its next cold start.
    dev.close()
    plant.zeldaq("sim", "fault", SERIAL, "unplugged")
    plant.zeldaq("sim", "clear-fault", SERIAL)
    deadline = time.monotonic() + 5
    while True:
        try:
            with zeldaq.open(plant.numbers[SERIAL], control=False) as again:
                assert again.info.firmware_version == "1.0.4.0"
                return
        except zeldaq.Error:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
