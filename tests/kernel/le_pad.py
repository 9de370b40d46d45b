#!/usr/bin/python3
# le_pad.py - an Xbox Wireless Controller on Bluetooth LE, served from its
# own (emulated) controller through bluetoothd, for the tests that run in a
# virtual machine.
# SPDX-License-Identifier: MIT
#
# usage: le_pad.py INDEX HOST_ADDRESS xbox-series|xbox-one-s
#
# INDEX is the pad's controller (hciINDEX); the host must hold an LE bond
# with it (see bond_files), and bluetoothd must run with the pad's Device ID
# in its main.conf (see main_conf): bluetoothd serves its own Device
# Information service first on every controller, and the host reads that
# one. Commands on standard input, one a line:
#   advertise        advertise connectable, as a pad looking for its host
#   quiet            stop advertising, as a pad switched off
#   hold guide | hold guide+north | release
#   state            "open" while the pad holds an LE link to the host,
#                    else "closed"
#   quit             end
# Replies on standard output: "ok", "open", "closed" and "error TEXT"; first
# "ok" (or an error) once bluetoothd has taken the GATT application.
#
# The pad is a GATT application registered with bluetoothd on its own
# controller: the HID service (information, report map, control point,
# protocol mode, input report 1 and output report 3 with their report
# references), behind bluetoothd's own GAP and Device Information services.
# Its input reports go to the host within 20 ms of a change, and every
# half second without one, while the link is up, as single-value
# notifications (ATT 0x1B) written through a raw HCI socket: bluetoothd
# would send the multiple-value kind that the host asked for, which bluez
# 5.66's HID over GATT ignores. A steady stream would cost the emulated
# system far more than a real pad does (the host's bluetoothd handles each
# report, and so does this script), and stretch what is timed beside it.

import fcntl
import os
import socket
import struct
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uhid_pad  # noqa: E402

NAME = "Xbox Wireless Controller"
# What bluetoothd's Device Information service says of each model:
# vendor, product and version, as in a main.conf's DeviceID.
DEVICE_IDS = {"xbox-series": (0x045E, 0x0B13, 0x0513), "xbox-one-s": (0x045E, 0x0B20, 0x0517)}
GAMEPAD_APPEARANCE = 0x03C4
# How often an unchanged state is sent again.
REPEAT = 0.5
BLUEZ = "org.bluez"
PROPERTIES = "org.freedesktop.DBus.Properties"
SERVICE = "org.bluez.GattService1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
DESCRIPTOR = "org.bluez.GattDescriptor1"
ADVERTISEMENT = "org.bluez.LEAdvertisement1"


def uuid(short):
    return "0000%04x-0000-1000-8000-00805f9b34fb" % short


# ---- what the host and the pad store of their bond, and bluetoothd's setting

def main_conf(model):
    return "[General]\nDeviceID = usb:%04X:%04X:%04X\n" % DEVICE_IDS[model]


def bond_files(host, pad, key, trusted):
    """{path under the storage directory: contents} for an LE bond of host
    and pad, with one Secure Connections key, which serves both ends."""
    ltk = "[LongTermKey]\nKey=%s\nAuthenticated=2\nEncSize=16\nEDiv=0\nRand=0\n" % key
    services = "".join(uuid(s) + ";" for s in (0x1800, 0x1801, 0x180A, 0x1812))
    general = ("[General]\nName=%s\nAddressType=public\nSupportedTechnologies=LE;\n"
               "Trusted=%s\nBlocked=false\n" % (NAME, "true" if trusted else "false"))
    return {
        "%s/%s/info" % (host, pad): general + "Services=%s\n\n%s" % (services, ltk),
        # The pad's side: the name its GAP service gives, and the key.
        "%s/settings" % pad: "[General]\nAlias=%s\n" % NAME,
        "%s/%s/info" % (pad, host):
            "[General]\nAddressType=public\nSupportedTechnologies=LE;\n\n" + ltk,
    }


# ---- the GATT application

class Attribute(dbus.service.Object):
    """A service, characteristic or descriptor: its properties and value."""

    def __init__(self, bus, path, interface, props, value=b""):
        super().__init__(bus, path)
        self.path, self.interface, self.props = path, interface, props
        self.value = bytes(value)

    def properties(self):
        return {self.interface: self.props}

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props if interface == self.interface else {}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props[name]

    # bluetoothd tells a characteristic the handle it gave it this way.
    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        self.props[name] = value

    @dbus.service.method(CHARACTERISTIC, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        # Long values (the report map) come in pieces.
        return dbus.ByteArray(self.value[int(options.get("offset", 0)):])

    @dbus.service.method(CHARACTERISTIC, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        pass  # the control point, the protocol mode, rumble: nothing to do

    @dbus.service.method(CHARACTERISTIC)
    def StartNotify(self):
        pass

    @dbus.service.method(CHARACTERISTIC)
    def StopNotify(self):
        pass


class DescriptorValue(Attribute):
    @dbus.service.method(DESCRIPTOR, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        return dbus.ByteArray(self.value[int(options.get("offset", 0)):])


class Application(dbus.service.Object):
    def __init__(self, bus, path, model):
        super().__init__(bus, path)
        self.path = path
        self.attributes = []
        service = path + "/hid"
        self.add(Attribute, service, SERVICE, {"UUID": uuid(0x1812), "Primary": True})
        rdesc = uhid_pad.model(model, "00:00:00:00:00:00").rdesc
        self.report = self.characteristic(service, 0, 0x2A4D, ["read", "notify"], b"")
        self.add(DescriptorValue, self.report.path + "/ref", DESCRIPTOR,
                 {"UUID": uuid(0x2908), "Characteristic": dbus.ObjectPath(self.report.path),
                  "Flags": ["read"]}, b"\x01\x01")  # report 1, input
        rumble = self.characteristic(service, 1, 0x2A4D,
                                     ["read", "write", "write-without-response"], bytes(8))
        self.add(DescriptorValue, rumble.path + "/ref", DESCRIPTOR,
                 {"UUID": uuid(0x2908), "Characteristic": dbus.ObjectPath(rumble.path),
                  "Flags": ["read"]}, b"\x03\x02")  # report 3, output
        self.characteristic(service, 2, 0x2A4B, ["read"], rdesc)
        # HID 1.11, no country, normally connectable.
        self.characteristic(service, 3, 0x2A4A, ["read"], b"\x11\x01\x00\x02")
        self.characteristic(service, 4, 0x2A4C, ["write-without-response"], b"")
        self.characteristic(service, 5, 0x2A4E, ["read", "write-without-response"], b"\x01")

    def add(self, kind, path, interface, props, value=b""):
        attribute = kind(self.bus, path, interface, props, value)
        self.attributes.append(attribute)
        return attribute

    def characteristic(self, service, number, short, flags, value):
        return self.add(Attribute, "%s/c%d" % (service, number), CHARACTERISTIC,
                        {"UUID": uuid(short), "Service": dbus.ObjectPath(service),
                         "Flags": flags, "Handle": dbus.UInt16(0)}, value)

    @property
    def bus(self):
        return self.connection

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {dbus.ObjectPath(a.path): a.properties() for a in self.attributes}


class Advertisement(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    PROPS = {"Type": "peripheral", "ServiceUUIDs": [uuid(0x1812)],
             "Appearance": dbus.UInt16(GAMEPAD_APPEARANCE), "LocalName": NAME}

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.PROPS if interface == ADVERTISEMENT else {}

    @dbus.service.method(ADVERTISEMENT)
    def Release(self):
        pass


# ---- the link, seen through the pad's own controller

HCIGETCONNLIST = 0x800448D4  # _IOR('H', 212, int)
LE_LINK = 0x80
CONN_INFO = struct.Struct("<H6sBBHI")
MAX_CONNS = 8


def link_handle(index, host):
    """The handle of this controller's LE link to host, or None."""
    with socket.socket(socket.AF_BLUETOOTH, socket.SOCK_RAW, socket.BTPROTO_HCI) as s:
        request = bytearray(struct.pack("<HH", index, MAX_CONNS) + bytes(CONN_INFO.size * MAX_CONNS))
        try:
            fcntl.ioctl(s, HCIGETCONNLIST, request)
        except OSError:
            return None
        (count,) = struct.unpack_from("<H", request, 2)
        wanted = bytes(reversed(bytes.fromhex(host.replace(":", ""))))
        for i in range(count):
            handle, address, kind, _, _, _ = CONN_INFO.unpack_from(request, 4 + i * CONN_INFO.size)
            if address == wanted and kind == LE_LINK:
                return handle
    return None


class Pad(uhid_pad.Pad):
    def __init__(self, index, host, model, bus):
        super().__init__()
        self.index, self.host = index, host
        self.model = uhid_pad.model(model, "00:00:00:00:00:00")
        adapter = bus.get_object(BLUEZ, "/org/bluez/hci%d" % index)
        self.gatt = dbus.Interface(adapter, "org.bluez.GattManager1")
        self.advertising = dbus.Interface(adapter, "org.bluez.LEAdvertisingManager1")
        self.app = Application(bus, "/pad%d" % index, model)
        self.advertisement = Advertisement(bus, "/pad%d/advertisement" % index)
        self.advertised = False
        self.sent, self.sent_at = None, 0.0
        self.hci = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_RAW, socket.BTPROTO_HCI)
        self.hci.bind((index,))

    # bluetoothd reads the application and the advertisement back from us
    # before it answers: these calls must not block the main loop.
    def call(self, method, *args):
        method(*args, reply_handler=lambda *_: uhid_pad.reply("ok"),
               error_handler=lambda e: uhid_pad.reply("error " + e.get_dbus_message()))

    def register(self):
        self.call(self.gatt.RegisterApplication, self.app.path, {})

    def advertise(self, on):
        if on == self.advertised:
            uhid_pad.reply("ok")
        elif on:
            self.call(self.advertising.RegisterAdvertisement, self.advertisement.path, {})
        else:
            self.call(self.advertising.UnregisterAdvertisement, self.advertisement.path)
        self.advertised = on

    def notify(self):
        state = self.xbox_state()
        if state == self.sent and time.monotonic() - self.sent_at < REPEAT:
            return True
        handle = link_handle(self.index, self.host)
        value_handle = int(self.app.report.props["Handle"])
        if handle is None or not value_handle:
            self.sent = None
            return True
        self.sent, self.sent_at = state, time.monotonic()
        # Report 1 without its id, as the HID service carries it.
        att = struct.pack("<BH", 0x1B, value_handle) + state[1:]
        l2cap = struct.pack("<HH", len(att), 0x0004) + att
        try:
            self.hci.send(struct.pack("<BHH", 0x02, handle, len(l2cap)) + l2cap)
        except OSError:
            pass  # the link went as we sent
        return True


def command(pad, line, loop):
    try:
        if line in uhid_pad.HOLDS:
            pad.buttons = uhid_pad.HOLDS[line]
            uhid_pad.reply("ok")
        elif line in ("advertise", "quiet"):
            pad.advertise(line == "advertise")
        elif line == "state":
            uhid_pad.reply("closed" if link_handle(pad.index, pad.host) is None else "open")
        elif line == "quit":
            loop.quit()
        elif line:
            uhid_pad.reply("error unknown command: " + line)
    except Exception as e:  # a reply all the same: the test waits for one
        uhid_pad.reply("error %s: %s" % (line, e))


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in DEVICE_IDS:
        print("usage: le_pad.py INDEX HOST_ADDRESS xbox-series|xbox-one-s", file=sys.stderr)
        return 2
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    try:
        pad = Pad(int(sys.argv[1]), sys.argv[2], sys.argv[3], dbus.SystemBus())
    except dbus.DBusException as e:
        uhid_pad.reply("error %s" % e.get_dbus_message())
        return 1
    pad.register()
    pending = [b""]

    def on_input(fd, condition):
        chunk = os.read(fd, 4096)
        if not chunk:
            loop.quit()
            return False
        *lines, pending[0] = (pending[0] + chunk).split(b"\n")
        for line in lines:
            command(pad, line.decode().strip(), loop)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    GLib.timeout_add(20, pad.notify)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
