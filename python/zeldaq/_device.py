"""Devices, their ports and lines, watches and firmware, over the extension.

Every name, index and value is checked here against the model's port counts
before the library is called, so a bad one changes nothing on the module.
"""

from __future__ import annotations

import asyncio
import math
import os
import re
import time
import weakref
from dataclasses import dataclass
from typing import AsyncIterator, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union, overload

from . import _zeldaq
from ._errors import bad_argument

PathLike = Union[str, "os.PathLike[str]"]
Progress = Callable[[str, int, int], object]

_EDGES = {"rising": _zeldaq.EDGE_RISING, "falling": _zeldaq.EDGE_FALLING, "both": _zeldaq.EDGE_BOTH}
_EDGE_NAMES = {_zeldaq.EDGE_RISING: "rising", _zeldaq.EDGE_FALLING: "falling"}
_LINE = re.compile(r"(in|out)([0-9])\.([0-7*])")
_MAX_NUMBER = 0xFFFFFFFE  # 0xFFFFFFFF is the C API's "no number"
_MAX_TIMEOUT_MS = 0x7FFFFFFF


def _root(root: Optional[PathLike]) -> str:
    # Resolved here, not by the library, whose own choice for none is the root a
    # device was last opened under in this process.
    if root is not None:
        return os.fspath(root)
    return os.environ.get("ZELDAQ_ROOT") or _zeldaq.default_root()


@dataclass(frozen=True)
class DeviceEntry:
    """One row of the device list, as `zeldaq list` shows it."""

    number: Optional[int]
    model: str
    serial: str
    state: str
    description: str
    product_id: int


@dataclass(frozen=True)
class Info:
    """What a device says about itself."""

    number: int
    model: str
    serial: str
    firmware_version: str
    driver_version: str
    library_version: str
    description: str
    location: str
    input_ports: int
    output_ports: int
    control: bool
    product_id: int


@dataclass(frozen=True)
class Event:
    """A line event: the edge is derived from the level the driver captured,
    `ports` are the input ports captured at the event, `time` is when the
    library woke for it (seconds since the epoch), and `coalesced` says that
    earlier occurrences may have been swallowed by the event's latch."""

    line: str
    edge: str
    ports: bytes
    time: float
    coalesced: bool


def devices(root: Optional[PathLike] = None) -> List[DeviceEntry]:
    """Configured numbers first, in number order, then attached modules without one."""
    return [DeviceEntry(**row) for row in _zeldaq.list_devices(_root(root))]


def configure(root: Optional[PathLike] = None) -> int:
    """Gives each attached module without a number the lowest free one; how many got one."""
    return int(_zeldaq.configure(_root(root)))


def default_root() -> str:
    """The root used when neither an argument nor ZELDAQ_ROOT names one."""
    return str(_zeldaq.default_root())


def open(number: Optional[int] = None, *, serial: Optional[str] = None, root: Optional[PathLike] = None,
         control: bool = True) -> "Device":
    """Opens a device by number or by serial; with `control`, its one control handle."""
    if (number is None) == (serial is None):
        raise bad_argument("give a device number or a serial, not both or neither")
    if serial is not None:
        if not isinstance(serial, str) or not serial or "\0" in serial:
            raise bad_argument(f"serial {serial!r} is not a module's serial")
        return Device(_zeldaq.Device.open_serial(_root(root), serial, bool(control)))
    if isinstance(number, bool) or not isinstance(number, int) or not 0 <= number <= _MAX_NUMBER:
        raise bad_argument(f"device number {number!r} is not a number from 0 to {_MAX_NUMBER}")
    return Device(_zeldaq.Device.open(_root(root), number, bool(control)))


def _timeout_ms(timeout: Optional[float]) -> int:
    if timeout is None:
        return -1
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout != timeout:
        raise bad_argument(f"timeout {timeout!r} is not a number of seconds")
    if timeout < 0:
        raise bad_argument(f"timeout {timeout!r} is negative")
    if timeout * 1000 >= _MAX_TIMEOUT_MS:
        return _MAX_TIMEOUT_MS
    return math.ceil(timeout * 1000)


def _port_value(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"a port's value is an int, not {type(value).__name__}")
    if not 0 <= value <= 0xFF:
        raise bad_argument(f"value {value:#x} does not fit a port (0 to 0xFF)")
    return value


class _Ports:
    """A device's input or output ports: an int per port, bytes per slice."""

    def __init__(self, device: "Device", kind: str, count: int) -> None:
        self._device = device
        self._raw = device._raw
        self._kind = kind
        self._count = count

    def __len__(self) -> int:
        return self._count

    def _index(self, index: object) -> int:
        if type(index) is int and 0 <= index < self._count:  # first: a port read is the hot path
            return index
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError(f"a port index is an int, not {type(index).__name__}")
        port = index + self._count if index < 0 else index
        if not 0 <= port < self._count:
            raise bad_argument(f"{self._kind}put port {index} out of range: the device has {self._count} "
                               f"{self._kind}put ports ({self._kind}0 to {self._kind}{self._count - 1})")
        return port

    def _read(self, start: int, count: int) -> bytes:
        raise NotImplementedError

    def _read_one(self, port: int) -> int:
        return self._read(port, 1)[0]

    @overload
    def __getitem__(self, key: int) -> int: ...

    @overload
    def __getitem__(self, key: slice) -> bytes: ...

    def __getitem__(self, key: Union[int, slice]) -> Union[int, bytes]:
        if isinstance(key, slice):
            start, stop, step = key.indices(self._count)
            picked = range(start, stop, step)
            if not picked:
                return b""
            low, high = min(picked), max(picked)
            span = self._read(low, high - low + 1)
            return bytes(span[i - low] for i in picked)
        return self._read_one(self._index(key))

    def __iter__(self) -> Iterator[int]:
        return iter(self._read(0, self._count))

    def __repr__(self) -> str:
        return f"<{self._kind} ports of {self._device!r}>"


class InputPorts(_Ports):
    def _read(self, start: int, count: int) -> bytes:
        return self._raw.read_inputs(start, count)

    def _read_one(self, port: int) -> int:
        return self._raw.read_input(port)


class OutputPorts(_Ports):
    """The outputs as last written; assignment writes them."""

    def _read(self, start: int, count: int) -> bytes:
        return self._raw.read_outputs(start, count)

    @overload
    def __setitem__(self, key: int, value: int) -> None: ...

    @overload
    def __setitem__(self, key: slice, value: Union[bytes, Sequence[int]]) -> None: ...

    def __setitem__(self, key: Union[int, slice], value: object) -> None:
        if isinstance(key, slice):
            start, stop, step = key.indices(self._count)
            if step != 1:
                raise bad_argument("only a contiguous range of output ports can be written")
            data = bytes(_port_value(v) for v in value)  # type: ignore[union-attr]
            if len(data) != max(stop - start, 0):
                raise bad_argument(f"{len(data)} values for {max(stop - start, 0)} output ports")
            if data:
                self._raw.write_outputs(start, data)
            return
        port = self._index(key)
        self._raw.write_outputs(port, bytes((_port_value(value),)))


class Lines:
    """A device's lines by name ("in0.3", "out1.7"): a bool each; output lines can be written."""

    def __init__(self, device: "Device") -> None:
        self._device = device
        self._raw = device._raw

    def _parse(self, name: object) -> Tuple[str, int]:
        if not isinstance(name, str):
            raise bad_argument(f"line {name!r} is not a name like 'in0.3'")
        kind, number = self._device._line(name)
        return kind, number

    def __getitem__(self, name: str) -> bool:
        kind, line = self._parse(name)
        return self._raw.read_input_line(line) if kind == "in" else self._raw.read_output_line(line)

    def __setitem__(self, name: str, level: object) -> None:
        kind, line = self._parse(name)
        if kind != "out":
            raise bad_argument(f"line {name} is an input: only output lines can be written")
        if not isinstance(level, int) or level not in (0, 1):
            raise bad_argument(f"level {level!r} of {name} is not True, False, 1 or 0")
        self._raw.write_output_line(line, bool(level))


def _resolve(readable: "asyncio.Future[None]") -> None:
    if not readable.done():
        readable.set_result(None)


class Watch:
    """Line events of one or more input lines, from the moment it is made until it is closed."""

    def __init__(self, device: "Device", handle: "_zeldaq.Watch", names: Dict[int, str]) -> None:
        self._device = device
        self._watch = handle
        self._names = names
        # The futures `async for` awaits the descriptor with: a close wakes them,
        # since a closed descriptor never becomes readable.
        self._readers: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = []

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Stops the watch; the device's other watches go on. Harmless twice."""
        self._watch.close()
        for loop, readable in list(self._readers):
            loop.call_soon_threadsafe(_resolve, readable)

    def fileno(self) -> int:
        """Readable while an event of the watch is signalled (for select, poll, asyncio)."""
        return int(self._watch.fileno())

    def _events(self, timeout_ms: int) -> List[Event]:
        ports = self._device._input_ports
        return [Event(self._names[line], _EDGE_NAMES[edge], raw[:ports], stamp, coalesced)
                for line, edge, coalesced, raw, stamp in self._watch.wait(timeout_ms)]

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The events as they come; the iteration stops `timeout` seconds after this call
        (None: never, 0: only those already signalled)."""
        timeout_ms = _timeout_ms(timeout)
        deadline = None if timeout_ms < 0 else time.monotonic() + timeout_ms / 1000
        return self._iterate(deadline)

    def _iterate(self, deadline: Optional[float]) -> Iterator[Event]:
        while True:
            if deadline is None:
                left = -1
            else:
                left = max(0, math.ceil((deadline - time.monotonic()) * 1000))
            batch = self._events(left)
            if not batch and deadline is not None and time.monotonic() >= deadline:
                return
            yield from batch

    def wait(self, timeout: Optional[float] = None) -> List[Event]:
        """The events signalled within `timeout` seconds (None: no bound); empty at the timeout."""
        return self._events(_timeout_ms(timeout))

    def clear(self) -> None:
        """Clears the watch's latches without reading its events."""
        self._watch.clear()

    def __aiter__(self) -> AsyncIterator[Event]:
        return self._async_events()

    async def _async_events(self) -> AsyncIterator[Event]:
        loop = asyncio.get_running_loop()
        fd = self.fileno()
        while True:
            readable: asyncio.Future[None] = loop.create_future()
            entry = (loop, readable)
            self._readers.append(entry)
            loop.add_reader(fd, _resolve, readable)
            try:
                await readable
            finally:
                loop.remove_reader(fd)
                self._readers.remove(entry)
            for event in self._events(0):
                yield event


class Device:
    """An opened device; a context manager that closes it."""

    def __init__(self, handle: "_zeldaq.Device") -> None:
        self._raw = handle
        try:
            info = self.info
        except BaseException:
            handle.close()
            raise
        self._input_ports = info.input_ports
        self._output_ports = info.output_ports
        self._label = f"device {info.number} ({info.model} {info.serial})"
        self.inputs = InputPorts(self, "in", info.input_ports)
        self.outputs = OutputPorts(self, "out", info.output_ports)
        self.lines = Lines(self)
        self._watches: "weakref.WeakSet[Watch]" = weakref.WeakSet()

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<zeldaq.Device {self._label}{' closed' if self._raw.closed else ''}>"

    def close(self) -> None:
        """Ends the device's watches and releases it. Harmless twice."""
        for watch in list(self._watches):
            watch.close()
        self._raw.close()

    @property
    def closed(self) -> bool:
        return bool(self._raw.closed)

    @property
    def info(self) -> Info:
        return Info(**self._raw.info())

    def _line(self, name: str) -> Tuple[str, int]:
        match = _LINE.fullmatch(name)
        if not match or match.group(3) == "*":
            raise bad_argument(f"line {name!r} is not a name like 'in0.3' or 'out1.7'")
        kind, port, bit = match.group(1), int(match.group(2)), int(match.group(3))
        self._check_port(kind, port, name)
        return kind, port * 8 + bit

    def _check_port(self, kind: str, port: int, name: str) -> None:
        count = self._input_ports if kind == "in" else self._output_ports
        if port >= count:
            raise bad_argument(f"line {name} out of range: the device has {count} {kind}put ports "
                               f"({kind}0 to {kind}{count - 1})")

    def _watched_lines(self, names: Sequence[str]) -> Dict[int, str]:
        lines: Dict[int, str] = {}
        for name in names:
            match = _LINE.fullmatch(name) if isinstance(name, str) else None
            if not match:
                raise bad_argument(f"line {name!r} is not a name like 'in0.3' or 'in0.*'")
            if match.group(1) != "in":
                raise bad_argument(f"line {name} is an output: only input lines can be watched")
            port = int(match.group(2))
            self._check_port("in", port, name)
            bits = range(8) if match.group(3) == "*" else (int(match.group(3)),)
            for bit in bits:
                lines[port * 8 + bit] = f"in{port}.{bit}"
        return lines

    def watch(self, *lines: str, edge: str = "both") -> Watch:
        """Watches input lines ("in0.3", or "in0.*" for a port's eight) for the edge given."""
        if not lines:
            raise bad_argument("a watch needs at least one line")
        if edge not in _EDGES:
            raise bad_argument(f"edge {edge!r} is not 'rising', 'falling' or 'both'")
        names = self._watched_lines(lines)
        watch = Watch(self, self._raw.watch_lines(sorted(names), _EDGES[edge]), names)
        self._watches.add(watch)
        return watch

    @property
    def inversion(self) -> bytes:
        """The input inversion mask, one byte per port."""
        return bytes(self._raw.get_inversion())

    @inversion.setter
    def inversion(self, mask: bytes) -> None:
        mask = bytes(mask)
        if len(mask) != 4:
            raise bad_argument(f"an inversion mask is 4 bytes, not {len(mask)}")
        self._raw.set_inversion(mask)

    def download_firmware(self, path: PathLike, progress: Optional[Progress] = None,
                          allow_not_newer: bool = False) -> None:
        """Checks the file against the device and downloads it (minutes for a large image).

        `progress(phase, done, total)` is called as it goes: ("erase", 0, 0) before anything
        is sent, ("erase", n, 0) per sector erased (their count is not known ahead), ("write",
        n, blocks), then ("verify", 0, 1) and ("verify", 1, 1) around the module's
        confirmation. A true answer, or an exception, asks to cancel, which is honoured only
        at the first call (the exception is raised again at the end). A file that is not
        newer than the device's firmware needs `allow_not_newer`."""
        text = os.fspath(path)
        if not isinstance(text, str) or "\0" in text:
            raise bad_argument(f"firmware file {path!r} is not a path")
        if progress is not None and not callable(progress):
            raise TypeError("progress is a callable or None")
        self._raw.download_firmware(text, bool(allow_not_newer), progress)
