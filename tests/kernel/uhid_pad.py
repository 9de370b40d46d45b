#!/usr/bin/python3
# uhid_pad.py - a DualShock 4, a DualSense (also the Edge), a PS3 controller,
# an Xbox Wireless Controller, a Switch Pro Controller or a Joy-Con on
# Bluetooth, made through the kernel's uhid, for the tests that run in a
# virtual machine.
# SPDX-License-Identifier: MIT
#
# usage: uhid_pad.py      (needs /dev/uhid)
#
# Commands on standard input, one a line:
#   create ADDRESS [ds4|dualsense|dualsense-edge|ps3|xbox-one-s|xbox-series|
#                   switch-pro|joycon-l|joycon-r]
#                    a pad with that Bluetooth address (a DualShock 4 unless
#                    named)
#   hold ps          hold PS (Guide, Home)
#   hold ps+triangle hold PS and Triangle (Guide and Y on an Xbox pad, Home
#                    and X on a Switch Pro: the top face button)
#   hold guide, hold guide+north
#                    the same, by the names of any pad
#   hold guide+west  Guide and the left face button (Square, X on an Xbox
#                    pad, Y on a Nintendo pad)
#   hold capture, hold capture+right
#                    Capture, and Capture with the right arrow, of a left
#                    Joy-Con (which has no Home button)
#   release          release every button
#   stick X [JITTER] the left stick across at X (0-255, 128 centred), shaken
#                    by JITTER to either side from one report to the next
#                    (a DualShock 4 or a DualSense)
#   wander SECONDS   the left stick stepped across every SECONDS, back where
#                    it was only after five steps
#   rumbles          reply "rumbles" and, for each rumble a DualShock 4 was
#                    sent (its output report 0x11 with the weak motor on),
#                    " TIME:LEVEL": when, in seconds since the epoch, and that
#                    byte
#   destroy          take the pad away
#   quit             destroy it and end
# Replies on standard output: "created", "destroyed", "ok", "rumbles ..." and
# "error TEXT".
#
# While a pad exists it streams its full Bluetooth input report every 15 ms
# (0x11 for a DualShock 4, 0x31 for a DualSense), as a pad in that mode does
# (a Switch pad's 60 a second: the emulated machine has four Joy-Cons to
# keep up with on a busy host), and answers the feature reports that the kernel's drivers and SDL ask for:
# 0x05 (motion calibration) and 0xA3 (versions) of a DualShock 4; 0x05, 0x09
# (pairing: the address) and 0x20 (firmware) of a DualSense. Any other gets
# EIO.
#
# A PS3 controller (hid-sony) streams its 49-byte report 1, and hid-sony's
# SET_REPORT 0xF4 (start streaming) is answered, as every SET_REPORT is.
# An Xbox pad (hid-microsoft) streams its report 1 as firmware 5 does, Guide
# among the buttons. A Switch Pro or a Joy-Con (hid-nintendo; device info
# tells which of the three it is) answers the subcommands of
# output report 0x01 in input report 0x21 (device info with its address,
# SPI flash reads from a small flash image, and a plain acknowledgement for
# the rest) and streams the report of the input mode last set: 0x3F, as it
# starts, or 0x30, the full report, which hid-nintendo asks for before it
# makes the pad's input nodes.

import os
import select
import struct
import sys
import time
import zlib

UHID_DESTROY = 1
UHID_START = 2
UHID_OUTPUT = 6
UHID_DATA_MAX = 4096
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
SQUARE = 0x10    # in the same byte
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


# Report 1 of an Xbox Wireless Controller with firmware 5: four 16-bit
# sticks, two 10-bit triggers, hat, 15 buttons (Guide is 13), then one
# consumer key (Back on the One S, Share on the Series pad); then rumble
# out (3) and the battery (4).
def xbox_descriptor(consumer_usage):
    stick_pair = [0x09, 0x01, 0xA1, 0x00, 0x15, 0x00, 0x27, 0xFF, 0xFF, 0x00, 0x00,
                  0x95, 0x02, 0x75, 0x10, 0x81, 0x02, 0xC0]
    trigger = [0x15, 0x00, 0x26, 0xFF, 0x03, 0x95, 0x01, 0x75, 0x0A, 0x81, 0x02,
               0x15, 0x00, 0x25, 0x00, 0x75, 0x06, 0x95, 0x01, 0x81, 0x03]
    return bytes(
        [0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01]
        + stick_pair[:2] + [0xA1, 0x00, 0x09, 0x30, 0x09, 0x31] + stick_pair[4:]
        + stick_pair[:2] + [0xA1, 0x00, 0x09, 0x32, 0x09, 0x35] + stick_pair[4:]
        + [0x05, 0x02, 0x09, 0xC5] + trigger
        + [0x05, 0x02, 0x09, 0xC4] + trigger
        + [0x05, 0x01, 0x09, 0x39, 0x15, 0x01, 0x25, 0x08, 0x35, 0x00, 0x46, 0x3B, 0x01,
           0x66, 0x14, 0x00, 0x75, 0x04, 0x95, 0x01, 0x81, 0x42,
           0x75, 0x04, 0x95, 0x01, 0x15, 0x00, 0x25, 0x00, 0x35, 0x00, 0x45, 0x00,
           0x65, 0x00, 0x81, 0x03]
        + [0x05, 0x09, 0x19, 0x01, 0x29, 0x0F, 0x15, 0x00, 0x25, 0x01,
           0x75, 0x01, 0x95, 0x0F, 0x81, 0x02,
           0x15, 0x00, 0x25, 0x00, 0x75, 0x01, 0x95, 0x01, 0x81, 0x03]
        + [0x05, 0x0C, 0x0A, consumer_usage & 0xFF, consumer_usage >> 8,
           0x15, 0x00, 0x25, 0x01, 0x95, 0x01, 0x75, 0x01, 0x81, 0x02,
           0x15, 0x00, 0x25, 0x00, 0x75, 0x07, 0x95, 0x01, 0x81, 0x03]
        + [0x06, 0x00, 0xFF, 0x85, 0x03, 0x09, 0x21, 0x15, 0x00, 0x26, 0xFF, 0x00,
           0x75, 0x08, 0x95, 0x08, 0x91, 0x02]
        + [0x85, 0x04, 0x05, 0x06, 0x09, 0x20, 0x15, 0x00, 0x26, 0xFF, 0x00,
           0x75, 0x08, 0x95, 0x01, 0x81, 0x02]
        + [0xC0])


XBOX_GUIDE = 0x10  # in the second button byte
XBOX_Y = 0x10      # in the first: A 0x01, B 0x02, X 0x08, Y 0x10
XBOX_X = 0x08

# The Switch Pro's vendor reports: replies and full state (0x21, 0x30) and
# the simple state (0x3F) in; subcommands (0x01), rumble (0x10) and the
# USB commands (0x80) out.
SWITCH_DESCRIPTOR = bytes(
    [0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x06, 0x01, 0xFF, 0x15, 0x00, 0x26, 0xFF, 0x00,
     0x75, 0x08]
    + [0x85, 0x21, 0x09, 0x21, 0x95, 0x30, 0x81, 0x02]
    + [0x85, 0x30, 0x09, 0x30, 0x95, 0x30, 0x81, 0x02]
    + [0x85, 0x3F, 0x09, 0x3F, 0x95, 0x0B, 0x81, 0x02]
    + [0x85, 0x01, 0x09, 0x01, 0x95, 0x30, 0x91, 0x02]
    + [0x85, 0x10, 0x09, 0x10, 0x95, 0x30, 0x91, 0x02]
    + [0x85, 0x80, 0x09, 0x80, 0x95, 0x3F, 0x91, 0x02]
    + [0xC0])
SWITCH_FULL = 0x30
SWITCH_SIMPLE = 0x3F
SWITCH_REPLY = 0x21


def pack12(a, b):
    """Two 12-bit values as the Switch Pro packs them into three bytes."""
    return bytes([a & 0xFF, (a >> 8) | ((b & 0x0F) << 4), b >> 4])


def switch_flash():
    """The flash a Switch Pro's drivers read: factory calibration, colours;
    erased (0xFF) elsewhere, so no user calibration."""
    flash = bytearray(b"\xFF" * 0x9000)
    imu = struct.pack("<12h", 0, 0, 0, 16384, 16384, 16384, 0, 0, 0, 13371, 13371, 13371)
    flash[0x6020:0x6020 + len(imu)] = imu
    # Left stick: above centre, centre, below; right stick: centre, below, above.
    flash[0x603D:0x6046] = pack12(1500, 1500) + pack12(2048, 2048) + pack12(1500, 1500)
    flash[0x6046:0x604F] = pack12(2048, 2048) + pack12(1500, 1500) + pack12(1500, 1500)
    flash[0x6050:0x605C] = bytes([0x32, 0x32, 0x32, 0xFF, 0xFF, 0xFF] * 2)
    return flash


# A PS3 controller's report 1 over Bluetooth, as the pad declares it: a
# reserved byte, 19 buttons (Select, L3, R3, Start, the arrows, L2, R2, L1,
# R1, Triangle, Circle, Cross, Square, PS, ...), the sticks, 19 pressure
# axes, 12 bytes of status and the motion sensors: 49 bytes with the id.
# hid-sony maps the buttons by their number.
PS3_DESCRIPTOR = bytes(
    [0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0xA1, 0x02, 0x85, 0x01,
     0x75, 0x08, 0x95, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x81, 0x03,
     0x75, 0x01, 0x95, 0x13, 0x15, 0x00, 0x25, 0x01, 0x35, 0x00, 0x45, 0x01,
     0x05, 0x09, 0x19, 0x01, 0x29, 0x13, 0x81, 0x02,
     0x75, 0x01, 0x95, 0x0D, 0x06, 0x00, 0xFF, 0x81, 0x03,
     0x15, 0x00, 0x26, 0xFF, 0x00, 0x05, 0x01, 0x09, 0x01, 0xA1, 0x00,
     0x75, 0x08, 0x95, 0x04, 0x35, 0x00, 0x46, 0xFF, 0x00,
     0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x09, 0x35, 0x81, 0x02, 0xC0,
     0x05, 0x01, 0x95, 0x13, 0x09, 0x01, 0x81, 0x02,
     0x95, 0x0C, 0x81, 0x01,
     0x75, 0x10, 0x95, 0x04, 0x26, 0xFF, 0x03, 0x46, 0xFF, 0x03, 0x09, 0x01, 0x81, 0x02,
     0xC0,
     0xA1, 0x02, 0x85, 0xF4, 0x75, 0x08, 0x95, 0x3F, 0x26, 0xFF, 0x00, 0x46, 0xFF, 0x00,
     0x09, 0x01, 0xB1, 0x02, 0xC0,
     0xC0])
PS3_TRIANGLE = 0x10  # in the second button byte (report byte 3)
PS3_SQUARE = 0x80    # there too
PS3_PS = 0x01        # in the third (report byte 4)


class Model:
    def __init__(self, product, state_id, offset, features, family="sony", vendor=0x054C,
                 version=0x0100, name=b"Wireless Controller", rdesc=None, device_type=0x03):
        self.product = product
        self.state_id = state_id
        self.offset = offset  # of the hat's byte in the state report
        self.features = features
        self.family = family
        self.vendor = vendor
        self.version = version
        self.name = name
        self.rdesc = rdesc
        self.device_type = device_type  # a Nintendo pad's: 1 Joy-Con (L), 2 (R), 3 Pro


MODELS = ("ds4", "dualsense", "dualsense-edge", "ps3", "xbox-one-s", "xbox-series",
          "switch-pro", "joycon-l", "joycon-r")


def model(name, address):
    if name in ("dualsense", "dualsense-edge"):
        # The Edge speaks as the DualSense does, under its own product id.
        return Model(0x0DF2 if name == "dualsense-edge" else 0x0CE6, 0x31, 9,
                     {0x05: calibration(), 0x09: dualsense_pairing(address),
                      0x20: dualsense_firmware()})
    if name == "ps3":
        # The name and version that bluez gives a PS3 controller it has paired.
        return Model(0x0268, 0x01, 0, {}, "ps3", 0x054C, 0x0000,
                     b"Sony PLAYSTATION(R)3 Controller", PS3_DESCRIPTOR)
    if name in ("joycon-l", "joycon-r"):
        left = name == "joycon-l"
        return Model(0x2006 if left else 0x2007, SWITCH_SIMPLE, 0, {}, "switch", 0x057E, 0x0001,
                     b"Joy-Con (L)" if left else b"Joy-Con (R)", SWITCH_DESCRIPTOR,
                     0x01 if left else 0x02)
    if name == "xbox-one-s":
        # Firmware 5's version; its consumer key is Back.
        return Model(0x02FD, 0x01, 13, {}, "xbox", 0x045E, 0x0903, b"Xbox Wireless Controller",
                     xbox_descriptor(0x0224))
    if name == "xbox-series":
        # Its consumer key is Share (Record).
        return Model(0x0B13, 0x01, 13, {}, "xbox", 0x045E, 0x0513, b"Xbox Wireless Controller",
                     xbox_descriptor(0x00B2))
    if name == "switch-pro":
        return Model(0x2009, SWITCH_SIMPLE, 0, {}, "switch", 0x057E, 0x0001, b"Pro Controller",
                     SWITCH_DESCRIPTOR)
    return Model(0x05C4, 0x11, 7, {0x05: calibration(), 0xA3: ds4_versions()})


class Pad:
    def __init__(self):
        self.fd = -1
        self.model = None
        self.address = ""
        # Held buttons as a DualShock 4 reports them (hat and Triangle, then
        # PS two bytes on); the other pads report the same two buttons.
        self.buttons = (HAT_CENTRED, 0, 0)
        self.counter = 0
        self.flash = None
        self.left_buttons = (0, 0)  # a left Joy-Con's own, by LEFT_HOLDS
        self.stick = 0x80
        self.jitter = 0
        self.wander_every = 0
        self.wandered_at = 0
        self.rumbles = []  # (time, weak motor) of a DualShock 4's rumbles

    def write(self, event_type, payload):
        event = struct.pack("<I", event_type) + payload
        os.write(self.fd, event + bytes(EVENT_SIZE - len(event)))

    def create(self, address, name):
        self.model = model(name, address)
        self.address = address
        self.flash = switch_flash() if self.model.family == "switch" else None
        self.fd = os.open("/dev/uhid", os.O_RDWR | os.O_CLOEXEC)
        rdesc = self.model.rdesc or descriptor(
            self.model.state_id, {k: len(v) for k, v in self.model.features.items()})
        payload = struct.pack("<128s64s64sHHIIII", self.model.name, b"00:00:5e:00:53:ff",
                              address.encode(), len(rdesc), BUS_BLUETOOTH, self.model.vendor,
                              self.model.product, self.model.version, 0)
        self.write(UHID_CREATE2, payload + rdesc)

    def destroy(self):
        if self.fd >= 0:
            self.write(UHID_DESTROY, b"")
            os.close(self.fd)
            self.fd = -1

    def send_input(self, data):
        self.write(UHID_INPUT2, struct.pack("<H", len(data)) + data)

    def guide_held(self):
        return bool(self.buttons[2] & PS)

    def north_held(self):
        return bool(self.buttons[0] & TRIANGLE)

    def west_held(self):
        return bool(self.buttons[0] & SQUARE)

    def send_state(self):
        family = self.model.family
        if family == "xbox":
            self.send_input(self.xbox_state())
        elif family == "switch":
            self.send_input(self.switch_state())
        elif family == "ps3":
            self.send_input(self.ps3_state())
        else:
            self.send_input(self.sony_state())
        self.counter = (self.counter + 1) & 0x3F

    def sony_state(self):
        report = bytearray(78)
        report[0] = self.model.state_id
        at = self.model.offset
        report[at] = self.buttons[0]
        report[at + 1] = self.buttons[1]
        report[at + 2] = self.buttons[2]
        shaken = self.stick + (self.jitter if self.counter & 1 else -self.jitter)
        if self.model.state_id == 0x11:
            report[1] = 0xC0  # HID data present, as real pads send
            report[3:7] = bytes([shaken, 0x80, 0x80, 0x80])
            report[at + 2] |= self.counter << 2
            report[35] = 1      # one touch record
            report[37] = 0x80   # first finger up
            report[41] = 0x80   # second finger up
        else:
            report[2:6] = bytes([shaken, 0x80, 0x80, 0x80])
            report[8] = self.counter
            report[34] = 0x80   # first finger up
            report[38] = 0x80   # second finger up
        return signed(report, 0xA1)

    def xbox_state(self):
        report = bytearray(17)
        report[0] = 0x01
        struct.pack_into("<4H", report, 1, 0x8000, 0x8000, 0x8000, 0x8000)  # sticks centred
        report[13] = 0  # hat centred
        report[14] = (XBOX_Y if self.north_held() else 0) | (XBOX_X if self.west_held() else 0)
        report[15] = XBOX_GUIDE if self.guide_held() else 0
        return bytes(report)

    def switch_header(self, report_id):
        """The first 13 bytes of a 0x21 or 0x30 report: timer, battery,
        buttons (Y is 0x01 and X 0x02 of the first, Home 0x10 of the
        second), sticks."""
        report = bytearray(49)
        report[0] = report_id
        report[1] = (self.counter * 4) & 0xFF
        report[2] = 0x8E  # battery full, a Pro Controller on battery
        report[3] = (0x02 if self.north_held() else 0) | (0x01 if self.west_held() else 0)
        report[4] = (0x10 if self.guide_held() else 0) | self.left_buttons[0]
        report[5] = self.left_buttons[1]
        report[6:9] = pack12(2048, 2048)
        report[9:12] = pack12(2048, 2048)
        return report

    def switch_state(self):
        if self.model.state_id == SWITCH_FULL:
            return bytes(self.switch_header(SWITCH_FULL))
        # The simple report: Y is 0x04 and X 0x08 of the first byte, Home
        # 0x10 of the second; hat centred (8), sticks centred.
        report = bytearray(12)
        report[0] = SWITCH_SIMPLE
        report[1] = (0x08 if self.north_held() else 0) | (0x04 if self.west_held() else 0)
        report[2] = 0x10 if self.guide_held() else 0
        report[3] = 0x08
        struct.pack_into("<4H", report, 4, 0x8000, 0x8000, 0x8000, 0x8000)
        return bytes(report)

    def ps3_state(self):
        report = bytearray(49)
        report[0] = 0x01
        report[3] = ((PS3_TRIANGLE if self.north_held() else 0)
                     | (PS3_SQUARE if self.west_held() else 0))
        report[4] = PS3_PS if self.guide_held() else 0
        report[6:10] = b"\x80\x80\x80\x80"  # sticks centred
        report[30] = 0x05  # battery: full, not charging
        return bytes(report)

    def switch_subcommand(self, data):
        """Answers a subcommand, as the pad does, in a 0x21 report."""
        if len(data) < 11:
            return
        subcommand, args = data[10], data[11:]
        reply = self.switch_header(SWITCH_REPLY)
        ack, payload = 0x80, b""
        if subcommand == 0x02:  # device info: firmware, type, address
            ack = 0x82
            payload = (bytes([0x04, 0x33, self.model.device_type, 0x02])
                       + bytes.fromhex(self.address.replace(":", "")) + b"\x01\x01")
        elif subcommand == 0x10 and len(args) >= 5:  # SPI flash read
            ack = 0x90
            start, size = struct.unpack_from("<IB", args)
            size = min(size, 0x1D)
            payload = bytes(args[:5]) + bytes(self.flash[start:start + size])
        elif subcommand == 0x03 and args:  # input mode
            if args[0] in (SWITCH_FULL, SWITCH_SIMPLE):
                self.model.state_id = args[0]
        reply[13] = ack
        reply[14] = subcommand
        reply[15:15 + len(payload)] = payload
        self.send_input(bytes(reply))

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
        elif event_type == UHID_OUTPUT:
            (size,) = struct.unpack_from("<H", event, 4 + UHID_DATA_MAX)
            data = event[4:4 + min(size, UHID_DATA_MAX)]
            # Only subcommands get an answer: over Bluetooth the pad ignores
            # the USB commands (0x80), which is how its drivers tell the two
            # apart.
            if self.model.family == "switch" and data and data[0] == 0x01:
                self.switch_subcommand(data)
            # A DualShock 4's effects over Bluetooth: the weak (right) motor
            # in byte 6, the strong one in byte 7, then the light bar.
            elif self.model.state_id == 0x11 and len(data) > 7 and data[0] == 0x11 and data[6]:
                self.rumbles.append((time.time(), data[6]))
        # Other output reports (lights, the strong motor alone), start, open
        # and close need nothing.


# Each step is 48 of 255 (about 12300 of SDL's 32767): a use, each time.
WANDER = (0x20, 0x50, 0x80, 0xB0, 0xE0)


def reply(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


HOLDS = {
    "hold ps": (HAT_CENTRED, 0, PS),
    "hold ps+triangle": (HAT_CENTRED | TRIANGLE, 0, PS),
    "hold guide": (HAT_CENTRED, 0, PS),
    "hold guide+north": (HAT_CENTRED | TRIANGLE, 0, PS),
    "hold guide+west": (HAT_CENTRED | SQUARE, 0, PS),
    "release": (HAT_CENTRED, 0, 0),
}


# Capture (0x20 of the second button byte) and the right arrow (0x04 of the
# third) of a left Joy-Con's 0x30 report.
LEFT_HOLDS = {
    "hold capture": (0x20, 0),
    "hold capture+right": (0x20, 0x04),
}


def command(pad, line):
    words = line.split()
    if not words:
        return True
    if words[0] == "create" and len(words) in (2, 3):
        kind = words[2] if len(words) == 3 else "ds4"
        if kind not in MODELS:
            reply("error unknown model: " + kind)
            return True
        pad.destroy()
        pad.create(words[1], kind)
        reply("created")
    elif line in HOLDS:
        pad.buttons = HOLDS[line]
        pad.left_buttons = (0, 0)
        reply("ok")
    elif line in LEFT_HOLDS:
        pad.left_buttons = LEFT_HOLDS[line]
        reply("ok")
    elif words[0] == "stick" and len(words) in (2, 3):
        pad.stick = int(words[1])
        pad.jitter = int(words[2]) if len(words) == 3 else 0
        reply("ok")
    elif words[0] == "wander" and len(words) == 2:
        pad.wander_every = float(words[1])
        pad.wandered_at = time.monotonic()
        reply("ok")
    elif line == "rumbles":
        reply("rumbles" + "".join(" %.3f:%d" % r for r in pad.rumbles))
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
        if pad.wander_every and time.monotonic() >= pad.wandered_at + pad.wander_every:
            pad.wandered_at += pad.wander_every
            pad.stick = WANDER[(WANDER.index(pad.stick) + 1) % len(WANDER)
                               if pad.stick in WANDER else 0]
        if pad.fd >= 0 and time.monotonic() >= next_report:
            pad.send_state()
            next_report = time.monotonic() + 0.015


if __name__ == "__main__":
    sys.exit(main())
