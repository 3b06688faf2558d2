"""MXR-7200DIO modules from Python, over libzeldaq.

    with zeldaq.open(0) as dev:
        dev.outputs[0] = 0xA5
        print(hex(dev.inputs[0]), dev.lines["in0.3"])
        with dev.watch("in0.*", edge="rising") as w:
            for ev in w.events(timeout=5.0):
                print(ev.line, ev.edge, ev.ports, ev.time)

The root is the `root` argument, else ZELDAQ_ROOT, else the library's default.
Calls on one device may come from several threads (the library serialises
them and never holds its lock while it waits); blocking calls release the GIL.
"""

from ._device import (Device, DeviceEntry, Event, Info, InputPorts, Lines, OutputPorts, Watch, configure,
                      default_root, devices, open)
from ._errors import (BadArgument, Disconnected, Error, InUse, NoDriver, NotConfigured, NotRunning,
                      PermissionDenied)

__all__ = [
    "BadArgument", "Device", "DeviceEntry", "Disconnected", "Error", "Event", "InUse", "Info", "InputPorts",
    "Lines", "NoDriver", "NotConfigured", "NotRunning", "OutputPorts", "PermissionDenied", "Watch", "configure",
    "default_root", "devices", "open",
]
