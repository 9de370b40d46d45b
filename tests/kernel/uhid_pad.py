#!/usr/bin/python3
# uhid_pad.py - a DualShock 4 or a DualSense on Bluetooth, made through the
# kernel's uhid, for the tests that run in a virtual machine.
# SPDX-License-Identifier: MIT
#
# usage: uhid_pad.py      (needs /dev/uhid)
#
# Commands on standard input, one a line:
#   create ADDRESS [ds4|dualsense]
#                    a pad with that Bluetooth address (a DualShock 4 unless
#                    named)
#   hold ps          hold PS
#   hold ps+triangle hold PS and Triangle
#   release          release every button
#   destroy          take the pad away
#   quit             destroy it and end
# Replies on standard output: "created", "destroyed", "ok" and "error TEXT".
#
# While a pad exists it streams its full Bluetooth input report every 10 ms
# (0x11 for a DualShock 4, 0x31 for a DualSense), as a pad in that mode does,
# and answers the feature reports that the kernel's drivers and SDL ask for:
# 0x05 (motion calibration) and 0xA3 (versions) of a DualShock 4; 0x05, 0x09
# (pairing: the address) and 0x20 (firmware) of a DualSense. Any other gets
# EIO.

import os
import select
import struct
import sys
import time
import zlib

UHID_DESTROY = 1
UHID_START = 2
UHID_OUTPUT = 6
UHID_GET_REPORT = 9
UHID_GET_REPORT_REPLY = 10
UHID_CREATE2 = 11
UHID_INPUT2 = 12
UHID_SET_REPORT = 13
UHID_SET_REPORT_REPLY = 14
UHID_FEATURE_REPORT = 0
EVENT_SIZE = 4376  # sizeof(struct uhid_event)
BUS_BLUETOOTH = 5
EIO = 5

# Report 1 as the pads declare it (sticks, hat, 14 buttons, counter,
# triggers); then vendor reports: the full state in and out, and features.
SIMPLE_REPORT = bytes([
    0x05, 0x01, 0x09, 0x05, 0xA1, 0x01,
    0x85, 0x01,
    0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x09, 0x35,
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,
    0x09, 0x39, 0x15, 0x00, 0x25, 0x07, 0x35, 0x00, 0x46, 0x3B, 0x01,
    0x65, 0x14, 0x75, 0x04, 0x95, 0x01, 0x81, 0x42, 0x65, 0x00,
    0x05, 0x09, 0x19, 0x01, 0x29, 0x0E, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x0E, 0x81, 0x02,
    0x06, 0x00, 0xFF, 0x09, 0x20, 0x75, 0x06, 0x95, 0x01, 0x15, 0x00, 0x25, 0x3F, 0x81, 0x02,
    0x05, 0x01, 0x09, 0x33, 0x09, 0x34, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x75, 0x08, 0x95, 0x02, 0x81, 0x02,
    0x06, 0x00, 0xFF,
])


def descriptor(state_id, features):
    """The descriptor with the state report and features of {id: size}."""
    items = bytearray(SIMPLE_REPORT)
    items += bytes([0x85, state_id, 0x09, 0x21, 0x95, 77, 0x81, 0x02, 0x09, 0x21, 0x91, 0x02])
    for report_id, size in features.items():
        items += bytes([0x85, report_id, 0x09, 0x24, 0x95, size - 1, 0xB1, 0x02])
    return bytes(items + b"\xC0")


HAT_CENTRED = 0x08
TRIANGLE = 0x80  # in the hat's byte, above the hat's nibble
PS = 0x01        # two bytes further on


def signed(data, seed):
    """data with the CRC-32 of seed + data in its last four bytes."""
    crc = zlib.crc32(bytes([seed]) + bytes(data[:-4]))
    return bytes(data[:-4]) + struct.pack("<I", crc)


def calibration():
    report = bytearray(41)
    report[0] = 0x05
    # Gyro biases 0; pitch, yaw, roll +/- ranges; speeds; accel +/- ranges.
    struct.pack_into("<3h6h2h6h", report, 1, 0, 0, 0,
                     8000, -8000, 8000, -8000, 8000, -8000, 540, 540,
                     8192, -8192, 8192, -8192, 8192, -8192)
    return signed(report, 0xA3)


def ds4_versions():
    report = bytearray(49)
    report[0] = 0xA3
    report[1:17] = b"Dec 22 2026\0\0\0\0\0"
    report[17:33] = b"12:00:00\0\0\0\0\0\0\0\0"
    struct.pack_into("<H", report, 35, 0x0100)  # hardware
    struct.pack_into("<H", report, 41, 0x8001)  # firmware
    return bytes(report)


def dualsense_pairing(address):
    report = bytearray(20)
    report[0] = 0x09
    report[1:7] = bytes(reversed(bytes.fromhex(address.replace(":", ""))))
    return signed(report, 0xA3)


def dualsense_firmware():
    report = bytearray(64)
    report[0] = 0x20
    report[1:12] = b"Dec 22 2026"
    report[12:20] = b"12:00:00"
    struct.pack_into("<IIH", report, 24, 0x00000617, 0x0110002A, 0)
    struct.pack_into("<H", report, 44, 0x0224)  # feature version 2.36
    return signed(report, 0xA3)


class Model:
    def __init__(self, product, state_id, offset, features):
        self.product = product
        self.state_id = state_id
        self.offset = offset  # of the hat's byte in the state report
        self.features = features


def model(name, address):
    if name == "dualsense":
        return Model(0x0CE6, 0x31, 9, {0x05: calibration(), 0x09: dualsense_pairing(address),
                                        0x20: dualsense_firmware()})
    return Model(0x05C4, 0x11, 7, {0x05: calibration(), 0xA3: ds4_versions()})


class Pad:
    def __init__(self):
        self.fd = -1
        self.model = None
        self.buttons = (HAT_CENTRED, 0, 0)
        self.counter = 0

    def write(self, event_type, payload):
        event = struct.pack("<I", event_type) + payload
        os.write(self.fd, event + bytes(EVENT_SIZE - len(event)))

    def create(self, address, name):
        self.model = model(name, address)
        self.fd = os.open("/dev/uhid", os.O_RDWR | os.O_CLOEXEC)
        rdesc = descriptor(self.model.state_id,
                           {k: len(v) for k, v in self.model.features.items()})
        payload = struct.pack("<128s64s64sHHIIII", b"Wireless Controller", b"00:00:5e:00:53:ff",
                              address.encode(), len(rdesc), BUS_BLUETOOTH, 0x054C,
                              self.model.product, 0x0100, 0)
        self.write(UHID_CREATE2, payload + rdesc)

    def destroy(self):
        if self.fd >= 0:
            self.write(UHID_DESTROY, b"")
            os.close(self.fd)
            self.fd = -1

    def send_state(self):
        report = bytearray(78)
        report[0] = self.model.state_id
        at = self.model.offset
        report[at] = self.buttons[0]
        report[at + 1] = self.buttons[1]
        report[at + 2] = self.buttons[2]
        if self.model.state_id == 0x11:
            report[1] = 0xC0  # HID data present, as real pads send
            report[3:7] = b"\x80\x80\x80\x80"  # sticks centred
            report[at + 2] |= self.counter << 2
            report[35] = 1      # one touch record
            report[37] = 0x80   # first finger up
            report[41] = 0x80   # second finger up
        else:
            report[2:6] = b"\x80\x80\x80\x80"
            report[8] = self.counter
            report[34] = 0x80   # first finger up
            report[38] = 0x80   # second finger up
        self.counter = (self.counter + 1) & 0x3F
        data = signed(report, 0xA1)
        self.write(UHID_INPUT2, struct.pack("<H", len(data)) + data)

    def handle_event(self):
        event = os.read(self.fd, EVENT_SIZE)
        (event_type,) = struct.unpack_from("<I", event)
        if event_type == UHID_GET_REPORT:
            request, rnum, rtype = struct.unpack_from("<IBB", event, 4)
            answer = self.model.features.get(rnum) if rtype == UHID_FEATURE_REPORT else None
            if answer is None:
                self.write(UHID_GET_REPORT_REPLY, struct.pack("<IHH", request, EIO, 0))
            else:
                self.write(UHID_GET_REPORT_REPLY,
                           struct.pack("<IHH", request, 0, len(answer)) + answer)
        elif event_type == UHID_SET_REPORT:
            (request,) = struct.unpack_from("<I", event, 4)
            self.write(UHID_SET_REPORT_REPLY, struct.pack("<IH", request, 0))
        # Output reports (lights, rumble), start, open and close need nothing.


def reply(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def command(pad, line):
    words = line.split()
    if not words:
        return True
    if words[0] == "create" and len(words) in (2, 3):
        pad.destroy()
        pad.create(words[1], words[2] if len(words) == 3 else "ds4")
        reply("created")
    elif line == "hold ps":
        pad.buttons = (HAT_CENTRED, 0, PS)
        reply("ok")
    elif line == "hold ps+triangle":
        pad.buttons = (HAT_CENTRED | TRIANGLE, 0, PS)
        reply("ok")
    elif line == "release":
        pad.buttons = (HAT_CENTRED, 0, 0)
        reply("ok")
    elif line == "destroy":
        pad.destroy()
        reply("destroyed")
    elif line == "quit":
        pad.destroy()
        return False
    else:
        reply("error unknown command: " + line)
    return True


def main():
    pad = Pad()
    pending = b""
    next_report = time.monotonic()
    while True:
        watched = [sys.stdin.fileno()] + ([pad.fd] if pad.fd >= 0 else [])
        timeout = max(0.0, next_report - time.monotonic()) if pad.fd >= 0 else None
        ready, _, _ = select.select(watched, [], [], timeout)
        if pad.fd >= 0 and pad.fd in ready:
            pad.handle_event()
        if sys.stdin.fileno() in ready:
            chunk = os.read(sys.stdin.fileno(), 4096)
            if not chunk:
                pad.destroy()
                return 0
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if not command(pad, line.decode().strip()):
                    return 0
        if pad.fd >= 0 and time.monotonic() >= next_report:
            pad.send_state()
            next_report = time.monotonic() + 0.010


if __name__ == "__main__":
    sys.exit(main())
