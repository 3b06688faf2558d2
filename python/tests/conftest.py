"""A zeldaqd of the tests' own with simulated modules, in a fresh root.

The build passes the programs' paths in the environment (python/CMakeLists.txt):
ZEL_ZELDAQD, ZEL_ZELDAQ, ZEL_SETWRIGHT and ZEL_PACKAGE_INF, the family's driver package.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Dict, Iterator, List

import pytest

HARDWARE_ID = "USB\\VID_2E7B&PID_{:04X}&MI_00"
BOUND_S = 10  # every program run and every wait for zeldaqd


def _program(name: str) -> str:
    path = os.environ.get(name)
    if not path:
        pytest.exit(f"{name} is not set: run the tests through ctest (scripts/test), which sets it", 2)
    return path


class Plant:
    """zeldaqd serving a fresh root, with the modules it simulates."""

    def __init__(self, modules: List[str]) -> None:
        self.root = tempfile.mkdtemp(prefix="zeldaq-py-")
        self.log = Path(self.root) / "zeldaqd.log"
        args = [_program("ZEL_ZELDAQD"), "--root", self.root]
        for module in modules:
            args += ["--simulate", module]
        with open(self.log, "wb") as log:
            self.daemon = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self._wait_ready()
        self.numbers: Dict[str, int] = {}

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + BOUND_S
        while time.monotonic() < deadline and self.daemon.poll() is None:
            if b"ready, serving" in self.log.read_bytes():
                return
            time.sleep(0.01)
        self.stop()
        raise RuntimeError(f"zeldaqd did not start:\n{self.log.read_text()}")

    def run(self, program: str, *args: str) -> str:
        done = subprocess.run([_program(program), *args], env={**os.environ, "ZELDAQ_ROOT": self.root},
                              capture_output=True, text=True, timeout=BOUND_S)
        if done.returncode != 0:
            raise RuntimeError(f"{program} {' '.join(args)}: exit {done.returncode}\n{done.stdout}{done.stderr}")
        return done.stdout

    def zeldaq(self, *args: str) -> str:
        return self.run("ZEL_ZELDAQ", "--root", self.root, *args)

    def install_driver(self, *id_products: int) -> None:
        for id_product in id_products:
            self.run("ZEL_SETWRIGHT", "UpdateNewDriver", _program("ZEL_PACKAGE_INF"), HARDWARE_ID.format(id_product))

    def uninstall_driver(self) -> None:
        self.run("ZEL_SETWRIGHT", "UninstallDriver", "Zel7200dioS")

    def configure(self) -> None:
        self.zeldaq("configure")
        self.numbers = {row["serial"]: row["device"] for row in json.loads(self.zeldaq("list", "--json"))
                        if row["device"] is not None and row["serial"]}

    def set_input(self, serial: str, port: int, value: int) -> None:
        self.zeldaq("sim", "set-input", serial, str(port), str(value))

    def plug(self, module: str) -> None:
        self.zeldaq("sim", "plug", module)

    def unplug(self, serial: str) -> None:
        self.zeldaq("sim", "unplug", serial)

    def stop(self) -> None:
        if self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(BOUND_S)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait(BOUND_S)
        shutil.rmtree(self.root, ignore_errors=True)


# The shared plant's modules: serial -> model. Tests that change a module for
# good (unplug, firmware) take one of their own.
MODULES = {
    "PY7250A": "MXR-7250",   # 4 input and 4 output ports
    "PY7250B": "MXR-7250",
    "PY7240": "MXR-7240",    # 4 input and 2 output ports
    "PYWAIT": "MXR-7250",    # unplugged during a wait
    "PYFIRM": "MXR-7250",    # firmware
}


@pytest.fixture(scope="session")
def plant() -> Iterator[Plant]:
    p = Plant([f"{model}@{serial}" for serial, model in MODULES.items()])
    saved = os.environ.get("ZELDAQ_ROOT")
    try:
        p.install_driver(0x7250, 0x7240)
        p.configure()
        os.environ["ZELDAQ_ROOT"] = p.root
        yield p
    finally:
        if saved is None:
            os.environ.pop("ZELDAQ_ROOT", None)
        else:
            os.environ["ZELDAQ_ROOT"] = saved
        p.stop()


def firmware_file(folder: Path, model: str, version: str, image_size: int = 600) -> Path:
    """A firmware file: the 64-byte header (magic, model, version text), then an
    image that starts with the version and model the module reports after it."""
    digits = [ord(c) - ord("0") for c in version[::2]]
    header = struct.pack("<I", 0x5555AAAA) + model.encode().ljust(32, b"\0") + version.encode().ljust(28, b"\0")
    image = struct.pack("<I", (digits[0] << 24) | (digits[1] << 16) | (digits[2] << 8) | digits[3])
    image += model.encode().ljust(12, b"\0")
    path = folder / f"{model}-{version}.bin"
    path.write_bytes(header + image.ljust(image_size, b"Z"))
    return path
