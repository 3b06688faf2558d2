#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/ from the inputs the suite's own tests
use (the message tests, mapkeeper's import tests, the driver's and the e2e
tests' requests). Run from the repository's top after changing a record or a
message; the files are kept in the repository."""
import os
import struct

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

def put(target, name, data):
    os.makedirs(os.path.join(TOP, target), exist_ok=True)
    with open(os.path.join(TOP, target, name), "wb") as f:
        f.write(data)

def ctl(function, access):
    return (0x9C40 << 16) | (access << 14) | (function << 2)

CODES = [ctl(0x801, 1), ctl(0x802, 1), ctl(0x803, 2), ctl(0x804, 1), ctl(0x80A, 2), ctl(0x80B, 1), ctl(0x80C, 2),
         ctl(0x811, 1), ctl(0x814, 1), ctl(0x815, 2), ctl(0x818, 1), ctl(0xB01, 2), ctl(0xB02, 1), ctl(0xB03, 2),
         ctl(0xB04, 1), ctl(0xB05, 2), ctl(0xB06, 2), ctl(0xB07, 2), ctl(0xD11, 2)]
(REGISTER, UNREGISTER, SIGNAL, LOCATION, FIRMWARE, READ_UB, WRITE_UB, SHARED, VERSION, SETTINGS, DESCRIPTION,
 PORT_CONFIG, READ_INPUT, WRITE_OUTPUT, READ_OUTPUT, WRITE_BIT, LINE_CONFIG, EVENT_CONTROL, PATCH_VENDOR) = range(19)

# (code index, input record, output length): the requests the tests make.
REQUESTS = {
    "read_input": (READ_INPUT, struct.pack("<iIQ", 0, 2, 0), 2),
    "read_output": (READ_OUTPUT, struct.pack("<iIQ", 1, 3, 0), 3),
    "write_output": (WRITE_OUTPUT, struct.pack("<II", 0, 2) + b"\x5a\xa5", 0),
    "write_bit": (WRITE_BIT, struct.pack("<III", 1, 7, 1), 0),
    "port_config": (PORT_CONFIG, struct.pack("<III", 0, 0, 2) + b"\x01\x02", 0),
    "line_config": (LINE_CONFIG, struct.pack("<III", 2, 0, 16) + bytes(4), 0),
    "register_line_event": (REGISTER, struct.pack("<IIQ", 12, 0, 4), 0),
    "register_device_event": (REGISTER, struct.pack("<IIQ", 2, 0, 8), 0),
    "unregister": (UNREGISTER, struct.pack("<IIQ", 12, 0, 0), 0),
    "signal": (SIGNAL, struct.pack("<I", 12), 0),
    "event_start": (EVENT_CONTROL, struct.pack("<IIII", 0, 268, 0, 1), 0),
    "event_stop": (EVENT_CONTROL, struct.pack("<IIII", 1, 268, 0, 1), 0),
    "settings": (SETTINGS, struct.pack("<III", 1, 0, 0) + bytes(16), 0),
    "firmware_erase": (FIRMWARE, struct.pack("<IIII", 3, 0, 256, 0) + bytes(256), 0),
    "firmware_program": (FIRMWARE, struct.pack("<IIII", 2, 0x100, 256, 0) + bytes(range(256)), 0),
    "user_block_write": (WRITE_UB, bytes([0x11, 0x22, 0x33, 0x44, 9]) + b"user data", 0),
    "user_block_read": (READ_UB, struct.pack("<I", 0x44332211), 128),
    "patch_vendor": (PATCH_VENDOR, struct.pack("<HH", 0x1234, 0x5678), 0),
    "location": (LOCATION, b"", 256),
    "shared_block": (SHARED, b"", 8),
    "version": (VERSION, b"", 11),
    "description": (DESCRIPTION, b"", 148),
}

def driver_request(file_index, name):
    code, record, out = REQUESTS[name]
    return struct.pack("<BBBHH", 2, file_index, code, len(record), out) + record

def driver_seeds():
    open_control = struct.pack("<BB", 0, 2)
    open_plain = struct.pack("<BB", 0, 0)
    for name in REQUESTS:
        put("driver_dispatch", name, b"\x04" + open_control + driver_request(0, name))
    put("driver_dispatch", "plain_handle_denied", b"\x04" + open_plain + driver_request(0, "read_input"))
    put("driver_dispatch", "second_control_refused", b"\x04" + open_control + open_control + driver_request(1, "read_input"))
    put("driver_dispatch", "events_then_close",
        b"\x02" + open_control + driver_request(0, "register_line_event") + driver_request(0, "event_start") +
        struct.pack("<BBBB", 3, 1, 0, 0x5a) + struct.pack("<BB", 1, 0))
    for fault in range(5):
        put("driver_dispatch", "fault_%d" % fault,
            b"\x05" + open_control + struct.pack("<BBB", 3, 0, fault) + driver_request(0, "read_input"))
    put("driver_dispatch", "unplugged_mid_run",
        b"\x05" + open_control + driver_request(0, "register_line_event") + struct.pack("<BBB", 3, 3, 0) +
        driver_request(0, "read_input"))

def message(kind, payload):
    """A host datagram with a correct header (flag bit 2)."""
    body = bytes([kind]) + payload
    return struct.pack("<BH", 4, len(body)) + body

def ioctl(name, events=0):
    code, record, out = REQUESTS[name]
    handles = b"".join(struct.pack("<Q", 4 * (i + 1)) for i in range(events))
    body = bytes([5]) + struct.pack("<IIII", CODES[code], len(record), out, events) + handles + record
    return struct.pack("<BH", 4 | events, len(body)) + body

def host_seeds():
    path = b"\\\\?\\USB#VID_2E7B&PID_7250&MI_00#FUZZ0001#{E6F63737-DF2D-4262-A14B-F2C238D4ECC7}"
    control = b"\x01" + struct.pack("<I", 0xC0000080)  # GENERIC_READ|GENERIC_WRITE|FILE_WRITE_ATTRIBUTES
    for name in ("read_input", "write_output", "event_start", "shared_block", "description", "firmware_erase"):
        put("host_connection", "open_" + name, control + ioctl(name))
    put("host_connection", "register_with_event", control + ioctl("register_line_event", 1) + ioctl("signal"))
    put("host_connection", "read_only_handle", b"\x01" + struct.pack("<I", 0x80000000) + ioctl("write_output"))
    put("host_connection", "raw_open_and_mapped",
        b"\x00" + message(1, struct.pack("<II", 0xC0000080, len(path)) + path) + message(3, struct.pack("<Q", 0x1000)) +
        ioctl("read_input"))
    put("host_connection", "list", b"\x00" + message(7, b""))
    sim = lambda op, product, a, b, serial: message(9, struct.pack("<IHHII", op, product, 0, a, b) + serial.ljust(32, b"\0"))
    put("host_connection", "sim_plug_unplug",
        b"\x00" + sim(1, 0x7230, 0, 0, b"SECOND") + sim(2, 0, 0, 0, b"SECOND") + message(7, b""))
    put("host_connection", "sim_input_fault",
        b"\x00" + sim(3, 0, 0, 0x5a, b"FUZZ0001") + sim(4, 0, 2, 0, b"FUZZ0001") + sim(5, 0, 0, 0, b"FUZZ0001"))
    put("host_connection", "malformed_header", b"\x00" + struct.pack("<BH", 0, 20) + b"ZDQ1" + bytes(16))

def mapkeeper_seeds():
    device3 = (b"[MAPKEEPER4]\r\n\r\n[Device#3.DB]\r\nDescription=MXR-7250 bench\r\nDriverName=Zel7200dio\r\n"
               b"ProductID=2083\r\nActive=0\r\n\r\n[Device#3.REG]\r\nProductID=dword:00000823\r\n"
               b"KernelKey=sz:Zel7200dioS\r\nCalibration=hex:01,0a,ff\r\n\r\n")
    put("mapkeeper_import", "device3", device3)
    put("mapkeeper_import", "mixed",
        b"junk before the header\n[mapkeeper4]\nnot a section [Device#6.REG]\nIgnored=sz:x\n"
        b"[Device#1.db]\nDescription=one\n[Device#2.DB]\r\nDescription=two\r\n"
        b"[Device#3.Db] trailing words\nDescription=three\n"
        b"[Device#4.XYZ]\nFlags=dword:1f\nData=hex:1,2\nName=text\nBig=hex:1ff,,0A\nWide=dword:123456789\n"
        b"[Device#5.REG]\nEmpty=hex:\nSz=SZ:a:b=c\n")
    put("mapkeeper_import", "hostile",
        b"[MAPKEEPER4]\n[Device#5.DB]\nDescription\"; DROP TABLE device_map; --=1\nDriverName, Description=2\n"
        b"Description='); DROP TABLE device_map; --\nDriverName=\"; DELETE FROM device_map; --\n"
        b"ProductID=2083 OR 1=1\n")
    put("mapkeeper_import", "long_lines",
        b"h" * 300 + b"\n[MAPKEEPER4]\n[Device#9.DB]\nDescription=" + b"a" * 499 + b"[Device#3.REG]\n"
        b"DriverName=short\nDescription=" + b"b" * 600 + b"\n[Device#9.REG]\n" + b"x" * 2000 +
        b"[Device#3.REG]\nKernelKey=sz:k\n")
    put("mapkeeper_import", "odd_types",
        b"[MAPKEEPER4]\r\n\r\n[Device#8.DB]\r\nNoSuchColumn=1\r\nDescription=kept\r\n" + b"n" * 490 +
        b"=value\r\n\r\n[Device#8.REG]\r\nOdd=qword:1\r\nKernelKey=sz:Zel7200dioS\r\n\r\n")
    put("mapkeeper_import", "big_numbers", b"[MAPKEEPER4]\n[Device#4294967296.DB]\nActive=1\n[Device#-7.REG]\nX=dword:\n")

def format_seeds():
    cases = [
        (0, "%1!I64d!/%2!lu!/%3!5.2s!|"), (0, "[%2!c!%1]"), (0, "%1!hu!,%2!ld!"), (0, "no inserts%n"),
        (0, "100%% %q"), (2, "a\r\nb%nc"), (1, "%1!-12s! Lists the things.\r\n"),
        (8, "%1 Usage: %1 [-x] <command>%nFor more information, type: %1 help%n"),
        (0, "%1!d! items, mask 0x%2!08X!, left %3!x!, %4%%"), (0, "one%ntwo%tthree%bfour %.%0 gone"),
        (4, "plain text, no arguments"), (0, "%99 %10!+#o!"),
    ]
    for i, (mode, text) in enumerate(cases):
        put("format_message", "case%02d" % i, bytes([mode, 128]) + text.encode())

def package_inf():
    """The package INF of the driver store tests, read from their source."""
    source = open(os.path.join(os.path.dirname(TOP), "..", "platform", "win32", "tests", "store_tests.cpp")).read()
    start = source.index('const char PACKAGE_INF[] = R"(') + len('const char PACKAGE_INF[] = R"(')
    return source[start:source.index(')";', start)]

def inf_seeds():
    good = package_inf().encode()
    put("inf_reader", "package", good)
    put("inf_reader", "unclosed_quote", good + b'[Extra]\nKey="open\n')
    put("inf_reader", "file_outside", good + b"[SourceDisksFiles]\nEvil.sys=1,..\\..\n")
    put("inf_reader", "service_without_section", good + b"[Install.NTamd64.Services]\nAddService=X,2,Missing\n")
    put("inf_reader", "missing_install", good + b"[Models.NTamd64]\nX=Nowhere,ID\n")
    put("inf_reader", "no_signature", b"[Version]\nClass=ZelDAQ\n")
    text = package_inf()
    put("inf_reader", "utf16_localized", b"\xff\xfe" + (text + '[Strings.0407]\nDesc = "Ger\u00e4t\u2122"\n').encode("utf-16-le"))
    put("inf_reader", "decorated_models", text.replace("Models,NTamd64", "Models, NTamd64.6.1, NTamd64.10.0...16299")
        .replace("[Models.NTamd64]", "[Models.NTamd64.10.0...16299]").encode())
    put("inf_reader", "spaced_quoted", text.replace("=", " = ").encode())
    put("inf_reader", "include_needs_null_service", good + b"[Install.NTamd64]\nInclude = base.inf\nNeeds = Shared\n"
        b"[Install.NTamd64.Services]\nAddService = ,2\n[DestinationDirs]\nKernel = 13\n")

driver_seeds()
host_seeds()
inf_seeds()
mapkeeper_seeds()
format_seeds()
