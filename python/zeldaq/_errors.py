"""The package's exceptions: one per family of status codes, each carrying the code."""

from __future__ import annotations

from typing import Optional

# The codes of <zeldaq/zeldaq.h> that pick a family.
OUT_OF_RANGE = 0xE0000001
VALUE_NOT_ALLOWED = 0xE000000E
NEEDS_CONTROL_HANDLE = 0xE000000F
IN_USE = 0xE0000010
DISCONNECTED = 0xE0000015
NOT_CONFIGURED = 0xE0000040
NO_DRIVER = 0xE0000041
NOT_RUNNING = 0xE0000042
PERMISSION_DENIED = 0xE0000043
BAD_ARGUMENT = 0xE0000044
CLOSED = 0xE0000045
NOT_NEWER = 0xE0000047
WRONG_MODEL = 0xE0000048


def _text(code: int) -> str:
    # Imported here: the extension imports this module when it raises.
    from . import _zeldaq

    return _zeldaq.strerror(code)


class Error(Exception):
    """A status the package refused with: `.code` (32 bits) and `.text`, the package's words for it."""

    def __init__(self, code: int, detail: Optional[str] = None) -> None:
        self.code = code
        self.text = _text(code)
        self.detail = detail
        message = f"{detail}: {self.text}" if detail else self.text
        super().__init__(f"{message} (0x{code:08X})")


class NotConfigured(Error):
    """No device has that number or serial configured."""


class NoDriver(Error):
    """The module has no driver, or its device library is not installed."""


class InUse(Error):
    """Another handle holds the device's one control handle."""


class Disconnected(Error):
    """The module is no longer connected."""


class NotRunning(Error):
    """No zeldaqd serves the machine root."""


class PermissionDenied(Error):
    """The caller may not open devices (not in the group zeldaq)."""


class BadArgument(Error, ValueError):
    """A name, index, value, timeout or file the call cannot take."""


_FAMILIES: dict[int, type[Error]] = {
    NOT_CONFIGURED: NotConfigured,
    NO_DRIVER: NoDriver,
    IN_USE: InUse,
    DISCONNECTED: Disconnected,
    NOT_RUNNING: NotRunning,
    PERMISSION_DENIED: PermissionDenied,
    BAD_ARGUMENT: BadArgument,
    OUT_OF_RANGE: BadArgument,
    VALUE_NOT_ALLOWED: BadArgument,
    WRONG_MODEL: BadArgument,
    NOT_NEWER: BadArgument,
}


for _family in (Error, *set(_FAMILIES.values())):
    _family.__module__ = "zeldaq"  # as the package names them


def error_for(code: int, detail: Optional[str] = None) -> Error:
    """The exception for a status code: its family's class, else Error."""
    return _FAMILIES.get(code, Error)(code, detail)


def bad_argument(detail: str) -> BadArgument:
    return BadArgument(BAD_ARGUMENT, detail)
