#!/usr/bin/python3
# bt_pad.py - a DualShock 4 that speaks HID over Bluetooth itself, from its
# own (emulated) controller, for the tests that run in a virtual machine.
# SPDX-License-Identifier: MIT
#
# usage: bt_pad.py PAD_ADDRESS HOST_ADDRESS
#
# PAD_ADDRESS is the address of the controller that the pad owns; the host
# must hold a bond with it (see bond_files). Commands on standard input, one
# a line:
#   link ADDRESS     open a channel to PSM 0x1001 of ADDRESS (bonded, see
#                    key_files) and keep it open, so that this controller's
#                    next link gets the next handle
#   page             bring the link to the host up with a channel to its
#                    SDP server, which asks for no security, and keep it
#                    until connect
#   connect          open the control, then the interrupt channel to the
#                    host, as a bonded pad does when switched on
#   hold ps | hold ps+triangle | release
#   stick X          the left stick across at X (0-255, 128 centred)
#   drop             close both channels, as a pad that is switched off
#   state            "open" while both channels are up, else "closed"
#   quit             close everything and end
# Replies on standard output: "paged", "connected", "dropped", "ok", "open",
# "closed" and "error TEXT".
#
# While connected it sends its full input report 0x11 every 10 ms on the
# interrupt channel and answers the host's GET_REPORT requests for the
# feature reports that hid-sony and SDL ask for; the reports and their
# CRCs are uhid_pad.py's own.

import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uhid_pad  # noqa: E402

PSM_LINK = 0x1001
PSM_SDP = 0x0001
PSM_CONTROL = 0x0011
PSM_INTERRUPT = 0x0013
# HIDP transaction headers: the type in the high nibble.
HANDSHAKE_SUCCESSFUL = 0x00
HANDSHAKE_INVALID_REPORT_ID = 0x02
HANDSHAKE_UNSUPPORTED = 0x03
GET_REPORT = 0x4
SET_REPORT = 0x5
SET_PROTOCOL = 0x7
DATA_INPUT = 0xA1
DATA_FEATURE = 0xA3
REPORT_TYPE_FEATURE = 0x3

NAME = "Wireless Controller"
SONY = 0x054C
DUALSHOCK4 = 0x05C4


# ---- what the host stores of a bonded pad

def element(kind, size_index, body):
    """One SDP data element: the header byte, then body."""
    return bytes([kind << 3 | size_index]) + body


def uint8(v):
    return element(1, 0, bytes([v]))


def uint16(v):
    return element(1, 1, v.to_bytes(2, "big"))


def uint32(v):
    return element(1, 2, v.to_bytes(4, "big"))


def uuid16(v):
    return element(3, 1, v.to_bytes(2, "big"))


def boolean(v):
    return element(5, 0, bytes([1 if v else 0]))


def sized(kind, body):
    if len(body) < 0x100:
        return element(kind, 5, bytes([len(body)]) + body)
    return element(kind, 6, len(body).to_bytes(2, "big") + body)


def text(v):
    return sized(4, v)


def seq(*items):
    return sized(6, b"".join(items))


def descriptor():
    pad = uhid_pad.model("ds4", "00:00:00:00:00:00")
    return uhid_pad.descriptor(pad.state_id, {k: len(v) for k, v in pad.features.items()})


def sdp_record():
    """The pad's HID service record, as the host's cache keeps it."""
    l2cap, hidp = 0x0100, 0x0011
    attributes = [
        (0x0000, uint32(0x00010000)),                        # record handle
        (0x0001, seq(uuid16(0x1124))),                       # HID
        (0x0004, seq(seq(uuid16(l2cap), uint16(PSM_CONTROL)), seq(uuid16(hidp)))),
        (0x0005, seq(uuid16(0x1002))),                       # public browse group
        (0x0009, seq(seq(uuid16(0x1124), uint16(0x0100)))),
        (0x000D, seq(seq(seq(uuid16(l2cap), uint16(PSM_INTERRUPT)), seq(uuid16(hidp))))),
        (0x0100, text(NAME.encode())),
        (0x0201, uint16(0x0111)),                            # parser version
        (0x0202, uint8(0x08)),                               # gamepad
        (0x0203, uint8(0x00)),
        (0x0204, boolean(False)),                            # no virtual cable
        (0x0205, boolean(True)),                             # the pad reconnects
        (0x0206, seq(seq(uint8(0x22), text(descriptor())))),
        (0x0207, seq(seq(uint16(0x0409), uint16(0x0100)))),
        (0x020E, boolean(False)),
    ]
    return seq(*(uint16(a) + v for a, v in attributes))


def key_files(a, b, key):
    """A bond of two controllers that holds nothing but its link key."""
    link_key = "[LinkKey]\nKey=%s\nType=4\nPINLength=0\n" % key
    return {"%s/%s/info" % (a, b): link_key, "%s/%s/info" % (b, a): link_key}


def bond_files(host, pad, key):
    """{path under the storage directory: contents} for a bond of host and pad."""
    services = "00001124-0000-1000-8000-00805f9b34fb;00001200-0000-1000-8000-00805f9b34fb;"
    link_key = "[LinkKey]\nKey=%s\nType=4\nPINLength=0\n" % key
    return {
        "%s/%s/info" % (host, pad):
            "[General]\nName=%s\nClass=0x002508\nSupportedTechnologies=BR/EDR;\n"
            "Trusted=true\nBlocked=false\nServices=%s\n\n%s\n"
            "[DeviceID]\nSource=2\nVendor=%d\nProduct=%d\nVersion=256\n"
            % (NAME, services, link_key, SONY, DUALSHOCK4),
        "%s/cache/%s" % (host, pad):
            "[General]\nName=%s\n\n[ServiceRecords]\n0x00010000=%s\n"
            % (NAME, sdp_record().hex().upper()),
        # The pad's side: its controller's name, which the host reads at
        # each connection, and the key.
        "%s/settings" % pad: "[General]\nAlias=%s\n" % NAME,
        "%s/%s/info" % (pad, host): link_key,
    }


# ---- the pad

class Pad(uhid_pad.Pad):
    """uhid_pad's DualShock 4, its reports sent over L2CAP instead of uhid."""

    def __init__(self, address, host):
        super().__init__()
        self.address = address
        self.host = host
        self.model = uhid_pad.model("ds4", address)
        self.control = None
        self.interrupt = None
        self.paging = None
        self.links = []

    def channel(self, address, psm):
        s = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_SEQPACKET, socket.BTPROTO_L2CAP)
        s.bind((self.address, 0))
        s.connect((address, psm))
        return s

    def page(self):
        self.drop()
        self.paging = self.channel(self.host, PSM_SDP)

    def connect(self):
        paging, self.paging = self.paging, None
        self.drop()
        self.control = self.channel(self.host, PSM_CONTROL)
        self.interrupt = self.channel(self.host, PSM_INTERRUPT)
        if paging is not None:
            paging.close()

    def drop(self):
        for s in (self.interrupt, self.control, self.paging):
            if s is not None:
                s.close()
        self.control = self.interrupt = self.paging = None

    def is_open(self):
        return self.control is not None

    def write(self, event_type, payload):
        # send_state hands its report here as a uhid input event.
        if event_type == uhid_pad.UHID_INPUT2 and self.interrupt is not None:
            self.send(self.interrupt, bytes([DATA_INPUT]) + payload[2:])

    def send(self, s, data):
        try:
            s.send(data)
        except OSError:
            self.drop()

    def handle_control(self):
        try:
            message = self.control.recv(1024)
        except OSError:
            message = b""
        if not message:
            self.drop()
            return
        kind, parameter = message[0] >> 4, message[0] & 0x0F
        if kind == GET_REPORT:
            answer = None
            if parameter & 0x03 == REPORT_TYPE_FEATURE and len(message) > 1:
                answer = self.model.features.get(message[1])
            if answer is None:
                self.send(self.control, bytes([HANDSHAKE_INVALID_REPORT_ID]))
            else:
                self.send(self.control, bytes([DATA_FEATURE]) + answer)
        elif kind in (SET_REPORT, SET_PROTOCOL):
            self.send(self.control, bytes([HANDSHAKE_SUCCESSFUL]))
        elif kind not in (0x1, 0xA):  # HID_CONTROL and DATA want no answer
            self.send(self.control, bytes([HANDSHAKE_UNSUPPORTED]))

    def handle_interrupt(self):
        # Output reports (lights, rumble) need nothing; an empty read is the
        # host closing the channel.
        try:
            if not self.interrupt.recv(1024):
                self.drop()
        except OSError:
            self.drop()


def command(pad, line):
    words = line.split()
    buttons = {"hold ps": (uhid_pad.HAT_CENTRED, 0, uhid_pad.PS),
               "hold ps+triangle": (uhid_pad.HAT_CENTRED | uhid_pad.TRIANGLE, 0, uhid_pad.PS),
               "release": (uhid_pad.HAT_CENTRED, 0, 0)}
    try:
        if not words:
            return True
        if line in buttons:
            pad.buttons = buttons[line]
            uhid_pad.reply("ok")
        elif words[0] == "stick" and len(words) == 2:
            pad.stick = int(words[1])
            uhid_pad.reply("ok")
        elif words[0] == "link" and len(words) == 2:
            s = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_SEQPACKET, socket.BTPROTO_L2CAP)
            s.bind((pad.address, 0))
            s.connect((words[1], PSM_LINK))
            pad.links.append(s)
            uhid_pad.reply("ok")
        elif line == "page":
            pad.page()
            uhid_pad.reply("paged")
        elif line == "connect":
            pad.connect()
            uhid_pad.reply("connected")
        elif line == "drop":
            pad.drop()
            uhid_pad.reply("dropped")
        elif line == "state":
            uhid_pad.reply("open" if pad.is_open() else "closed")
        elif line == "quit":
            return False
        else:
            uhid_pad.reply("error unknown command: " + line)
    except OSError as e:
        pad.drop()
        uhid_pad.reply("error %s: %s" % (line, e))
    return True


def main():
    if len(sys.argv) != 3:
        print("usage: bt_pad.py PAD_ADDRESS HOST_ADDRESS", file=sys.stderr)
        return 2
    pad = Pad(sys.argv[1], sys.argv[2])
    pending = b""
    next_report = time.monotonic()
    while True:
        watched = [sys.stdin.fileno()]
        if pad.is_open():
            watched += [pad.control, pad.interrupt]
        timeout = max(0.0, next_report - time.monotonic()) if pad.is_open() else None
        ready, _, _ = select.select(watched, [], [], timeout)
        if pad.is_open() and pad.control in ready:
            pad.handle_control()
        if pad.is_open() and pad.interrupt in ready:
            pad.handle_interrupt()
        if sys.stdin.fileno() in ready:
            chunk = os.read(sys.stdin.fileno(), 4096)
            if not chunk:
                break
            *lines, pending = (pending + chunk).split(b"\n")
            if not all(command(pad, line.decode().strip()) for line in lines):
                break
        if pad.is_open() and time.monotonic() >= next_report:
            pad.send_state()
            next_report = time.monotonic() + 0.010
    pad.drop()
    for s in pad.links:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
