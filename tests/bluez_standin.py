#!/usr/bin/python3
# bluez_standin.py - a scripted stand-in for the Bluetooth service (org.bluez)
# on a private bus, so that the real bluetoothctl can run without Bluetooth.
# SPDX-License-Identifier: MIT
#
# usage: bluez_standin.py FIXTURE LOG
#
# FIXTURE holds one device a line: ADDRESS<TAB>ALIAS<TAB>CONNECTED, then
# optionally <TAB>ADAPTER (hci0, the default, or hci1). CONNECTED is 1, 0,
# "hang": connected, and its Disconnect never answers, or "fail": connected,
# and its Disconnect answers bluez's org.bluez.Error.Failed. There are two
# adapters, hci0 first, so that bluetoothctl takes hci0 as its default and
# lists only hci0's devices. Each Disconnect call appends
# "disconnect ADDRESS ADAPTER" to LOG. "ready" is printed on standard output
# once the service owns its name.
# With BLUEZ_STANDIN_INTROSPECT_ERROR set, Introspect on /org/bluez answers
# an error whose text holds what would pass for a second adapter's node.
# With BLUEZ_STANDIN_BENCH set, each log line also gets the call's time
# (seconds since the epoch) and the device stays connected, so that one
# device can be disconnected again and again.

import os
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
ADAPTER_IFACE = "org.bluez.Adapter1"
DEVICE_IFACE = "org.bluez.Device1"
AGENT_MANAGER_IFACE = "org.bluez.AgentManager1"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
ADAPTERS = {"hci0": "00:00:5E:00:53:00", "hci1": "00:00:5E:00:53:0F"}


class Root(dbus.service.Object):
    def __init__(self, bus, objects):
        super().__init__(bus, "/")
        self.objects = objects

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {path: obj.interfaces() for path, obj in self.objects.items()}


class AgentManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/bluez")

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature="os")
    def RegisterAgent(self, agent, capability):
        pass

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature="o")
    def UnregisterAgent(self, agent):
        pass

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature="o")
    def RequestDefaultAgent(self, agent):
        pass

    def interfaces(self):
        return {AGENT_MANAGER_IFACE: {}}

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s",
                         path_keyword="object_path", connection_keyword="connection")
    def Introspect(self, object_path, connection):
        if os.environ.get("BLUEZ_STANDIN_INTROSPECT_ERROR"):
            raise dbus.exceptions.DBusException('refused: <node name="hci1"/>',
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        return super().Introspect(object_path, connection)


class Properties(dbus.service.Object):
    iface = ""

    def __init__(self, bus, path, props):
        super().__init__(bus, path)
        self.props = props

    def interfaces(self):
        return {self.iface: self.props}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props if iface == self.iface else {}

    @dbus.service.method(PROPS_IFACE, in_signature="ssv")
    def Set(self, iface, name, value):
        self.props[name] = value
        self.PropertiesChanged(iface, {name: value}, [])

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Adapter(Properties):
    iface = ADAPTER_IFACE

    def __init__(self, bus, name):
        super().__init__(bus, "/org/bluez/" + name, {
            "Address": dbus.String(ADAPTERS[name]),
            "AddressType": dbus.String("public"),
            "Name": dbus.String("standin"),
            "Alias": dbus.String("standin"),
            "Class": dbus.UInt32(0),
            "Powered": dbus.Boolean(True),
            "Discoverable": dbus.Boolean(False),
            "DiscoverableTimeout": dbus.UInt32(180),
            "Pairable": dbus.Boolean(True),
            "PairableTimeout": dbus.UInt32(0),
            "Discovering": dbus.Boolean(False),
            "UUIDs": dbus.Array([], signature="s"),
            "Roles": dbus.Array(["central"], signature="s"),
        })


class Device(Properties):
    iface = DEVICE_IFACE

    def __init__(self, bus, adapter, address, alias, connected, log):
        # bluez's own form of the path, which callers build from the address.
        path = "/org/bluez/%s/dev_%s" % (adapter, address.replace(":", "_"))
        super().__init__(bus, path, {
            "Address": dbus.String(address),
            "AddressType": dbus.String("public"),
            "Name": dbus.String(alias),
            "Alias": dbus.String(alias),
            "Class": dbus.UInt32(0x2508),
            "Icon": dbus.String("input-gaming"),
            "Paired": dbus.Boolean(True),
            "Bonded": dbus.Boolean(True),
            "Trusted": dbus.Boolean(True),
            "Blocked": dbus.Boolean(False),
            "LegacyPairing": dbus.Boolean(False),
            "Connected": dbus.Boolean(connected != "0"),
            "UUIDs": dbus.Array([], signature="s"),
            "Adapter": dbus.ObjectPath("/org/bluez/" + adapter),
            "ServicesResolved": dbus.Boolean(connected != "0"),
        })
        self.adapter = adapter
        self.hang = connected == "hang"
        self.fail = connected == "fail"
        self.log = log

    @dbus.service.method(DEVICE_IFACE, async_callbacks=("reply", "error"))
    def Disconnect(self, reply, error):
        if os.environ.get("BLUEZ_STANDIN_BENCH"):
            with open(self.log, "a") as log:
                log.write("disconnect %s %.6f\n" % (self.props["Address"], time.time()))
            reply()
            return
        with open(self.log, "a") as log:
            log.write("disconnect %s %s\n" % (self.props["Address"], self.adapter))
        if self.hang:
            return  # no answer, ever
        if self.fail:
            error(dbus.exceptions.DBusException("Input/output error",
                                                name="org.bluez.Error.Failed"))
            return
        reply()
        self.props["Connected"] = dbus.Boolean(False)
        self.props["ServicesResolved"] = dbus.Boolean(False)
        self.PropertiesChanged(DEVICE_IFACE, {
            "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
        }, [])

    @dbus.service.method(DEVICE_IFACE)
    def Connect(self):
        pass


def main():
    fixture, log = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()

    # In this order in the object manager's answer: bluetoothctl takes the
    # first adapter as its default.
    objects = {"/org/bluez": AgentManager(bus)}
    for name in ADAPTERS:
        objects["/org/bluez/" + name] = Adapter(bus, name)
    with open(fixture) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            address, alias, connected, *adapter = line.split("\t")
            device = Device(bus, (adapter or ["hci0"])[0], address, alias, connected, log)
            objects[device.__dbus_object_path__] = device
    root = Root(bus, objects)

    name = dbus.service.BusName(BLUEZ, bus)  # held while this runs; released when collected
    # One write: under PYTHONUNBUFFERED print sends the newline apart.
    os.write(sys.stdout.fileno(), b"ready\n")
    GLib.MainLoop().run()
    del name, root  # the loop above must run while both are alive


if __name__ == "__main__":
    main()
