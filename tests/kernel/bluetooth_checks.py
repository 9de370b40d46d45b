#!/usr/bin/python3
# bluetooth_checks.py - padquell against the real Bluetooth stack, in the
# virtual machine that vm.py starts.
# SPDX-License-Identifier: MIT
#
# usage: bluetooth_checks.py PADQUELL
#
# Makes six emulated controllers on one virtual radio (hci_vhci and
# btvirt): hci0 and hci4 are this machine's, hci0 the default adapter;
# hci1 and hci2 belong to two DualShock 4 pads of the same name bonded to
# hci0, hci3 is a spare, and hci5 belongs to a third such pad bonded to hci4.
# The system bus, the real bluetoothd and the kernel's hidp and hid-sony run
# as on a desktop; each pad opens its HID channels over L2CAP (bt_pad.py),
# and padquell runs with the real bluetoothctl. Checks, on SDL's HIDAPI path
# and on evdev:
#   the combination on a pad of the default adapter ends its link and only
#   its link, the pad connects again and a second combination ends it again;
#   the combination on the pad of the second adapter ends its link, while a
#   namesake on the default adapter (bluez's alias of hci1's pad, once the
#   name that the pad announces and once SDL's name for it) stays;
# and on the HIDAPI path, the service's faults:
#   bluetoothd killed with the link up, bluetoothd back; the pad dropping
#   its own link in the middle of a hold.
# The other pads must stay connected throughout. Each outcome is judged by
# what the pad and the system see (the pad's channels, bluetoothctl info,
# the hidraw node), besides padquell's output. Prints one PASS or FAIL line
# a check; the status is 0 when all passed.

import os
import secrets
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bt_pad  # noqa: E402
import guest_checks  # noqa: E402
from guest_checks import BANNER, Failure, Program, combination, read, wait_for  # noqa: E402

STORAGE = "/var/lib/bluetooth"
BUS_ADDRESS = "unix:path=/run/dbus/system_bus_socket"
NAME = "PS4 Controller"  # what SDL calls a DualShock 4 on both paths
CONNECTED = "Controller connected: %s\n" % NAME
BLUETOOTHD = "/usr/libexec/bluetooth/bluetoothd"


def controller_address(index):
    """btvirt's address for controller index, once the kernel has set it up."""
    out = subprocess.run(["btmgmt", "--index", str(index), "info"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    for line in out.splitlines():
        words = line.split()
        if words[:1] == ["addr"]:
            return words[1]
    return None


def bluetoothctl(*args, seconds=30):
    """Its output; empty when it does not end in time (bluetoothd is down)."""
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=BUS_ADDRESS)
    try:
        return subprocess.run(["bluetoothctl", *args], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=seconds).stdout
    except subprocess.TimeoutExpired:
        return ""


def device_path(adapter, address):
    return "/org/bluez/hci%d/dev_%s" % (adapter, address.upper().replace(":", "_"))


def set_alias(adapter, address, alias):
    subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.bluez",
                    device_path(adapter, address), "org.freedesktop.DBus.Properties.Set",
                    "string:org.bluez.Device1", "string:Alias", "variant:string:" + alias],
                   env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=BUS_ADDRESS), check=True,
                   stdout=subprocess.DEVNULL)


def connect_device(adapter, address):
    """Has bluez connect the device, through bluetoothctl on the default
    adapter and over the bus on the others."""
    if adapter == 0:
        bluetoothctl("connect", address)
        return
    subprocess.run(["dbus-send", "--system", "--print-reply", "--reply-timeout=30000",
                    "--dest=org.bluez", device_path(adapter, address), "org.bluez.Device1.Connect"],
                   env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=BUS_ADDRESS),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def is_connected(address, adapter=0):
    """What bluetoothd says of the device on the adapter: True, False, or
    None when unknown. bluetoothctl info tells of the default adapter's only:
    the others are asked over the bus."""
    if adapter != 0:
        try:
            out = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.bluez",
                                  device_path(adapter, address),
                                  "org.freedesktop.DBus.Properties.Get",
                                  "string:org.bluez.Device1", "string:Connected"],
                                 env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=BUS_ADDRESS),
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 timeout=30).stdout
        except subprocess.TimeoutExpired:
            return None
        if "boolean true" in out:
            return True
        if "boolean false" in out:
            return False
        return None
    out = bluetoothctl("info", address)
    if "\tConnected: yes" in out:
        return True
    if "\tConnected: no" in out:
        return False
    return None


def is_listed(address):
    """Whether bluetoothctl lists the device as connected, as padquell asks it."""
    return ("Device %s " % address) in bluetoothctl("devices", "Connected")


def host_links(host_index=0):
    """The addresses that the host's controller holds links to, in the kernel."""
    out = subprocess.run(["btmgmt", "--index", str(host_index), "con"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def hidraw_nodes(address):
    """The hidraw nodes whose HID device has address as its unique id."""
    found = []
    for node in sorted(os.listdir("/sys/class/hidraw")):
        try:
            with open("/sys/class/hidraw/%s/device/uevent" % node) as f:
                uevent = f.read()
        except OSError:  # going away as we look
            continue
        if "HID_UNIQ=%s\n" % address.lower() in uevent:
            found.append(node)
    return found


def processes_named(name):
    pids = []
    for pid in os.listdir("/proc"):
        if pid.isdigit() and read("/proc/%s/comm" % pid).strip() == name:
            if "State:\tZ" not in read("/proc/%s/status" % pid):
                pids.append(int(pid))
    return pids


def start_radio(modules, log, count=4):
    """Loads modules, then starts the system bus, udevd and count of
    btvirt's controllers, with bluez's storage on tmpfs; returns btvirt's
    process."""
    subprocess.run(["modprobe", "-d", os.environ["PADQUELL_VM_MODULES"], "-a"] + modules,
                   check=True)
    # The host's root is read-only here: the service's state goes to tmpfs.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", STORAGE], check=True)
    os.makedirs("/run/dbus", exist_ok=True)
    subprocess.run(["dbus-daemon", "--system", "--fork"], check=True)
    guest_checks.start_udev()
    return start_controllers(log, count)


def start_controllers(log, count=4):
    """count of btvirt's controllers on one virtual radio; returns its
    process."""
    # Each controller's crypto is the kernel's, through AF_ALG; made here
    # first, the algorithms are ready before btvirt's controllers start.
    for kind, name in (("skcipher", "ecb(aes)"), ("hash", "cmac(aes)")):
        with socket.socket(socket.AF_ALG, socket.SOCK_SEQPACKET) as alg:
            alg.bind((kind, name))
    # A controller that misses the kernel's first commands (a slow start
    # under emulation) is never set up: start them all again.
    for attempt in range(3):
        btvirt = subprocess.Popen(["btvirt", "-l%d" % count], stdout=log,
                                  stderr=subprocess.STDOUT)
        try:
            wait_for("btvirt's %d controllers" % count,
                     lambda: all(controller_address(i) for i in range(count)), 30)
            return btvirt
        except Failure:
            if attempt == 2:
                raise
        print("  btvirt's controllers were not all set up; starting them again", flush=True)
        btvirt.kill()
        btvirt.wait()
        wait_for("the controllers to go", lambda: not os.listdir("/sys/class/bluetooth"), 30)


def write_storage(files):
    """Writes bluez's stored bonds: {path under its storage: text}."""
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(STORAGE, path)), mode=0o700, exist_ok=True)
        with open(os.path.join(STORAGE, path), "w") as f:
            f.write(text)


class Stack:
    """btvirt's controllers, the system bus and bluetoothd, with both bonds."""

    def __init__(self, work):
        self.work = work
        self.btvirt = self.bluetoothd = None
        self.log = open(os.path.join(work, "bluetoothd.log"), "w")

    def start(self):
        # btvirt's controllers do their own crypto through the kernel's.
        self.btvirt = start_radio(["bluetooth", "hci_vhci", "hidp", "hid-sony", "hid-playstation",
                                   "evdev", "algif_skcipher", "algif_hash", "ecb", "cmac",
                                   "aes_generic"], self.log, 6)
        (self.host, self.other_pad, self.pad, self.spare, self.second_host,
         self.far_pad) = (controller_address(i) for i in range(6))
        # No pairing: the bonds are in place before bluetoothd reads them.
        # btvirt's controllers keep one link key each, so one serves all.
        key = secrets.token_hex(16).upper()
        files = bt_pad.key_files(self.pad, self.spare, key)
        for pad in (self.other_pad, self.pad):
            files.update(bt_pad.bond_files(self.host, pad, key))
        # The second adapter's only link, to its pad: handle 42 at both ends.
        files.update(bt_pad.bond_files(self.second_host, self.far_pad, key))
        write_storage(files)
        # Where the pressed pad holds its spare link; the kernel accepts it.
        self.spare_end = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_SEQPACKET,
                                       socket.BTPROTO_L2CAP)
        self.spare_end.bind((self.spare, bt_pad.PSM_LINK))
        self.spare_end.listen(1)
        self.start_bluetoothd()
        for index in range(6):
            for setting in ("connectable", "power"):
                subprocess.run(["btmgmt", "--index", str(index), setting, "on"], check=True,
                               stdout=subprocess.DEVNULL)

    def start_bluetoothd(self):
        self.bluetoothd = subprocess.Popen([BLUETOOTHD, "-n"], stdout=self.log,
                                           stderr=subprocess.STDOUT)
        wait_for("bluetoothd on the bus",
                 lambda: "Controller " + self.host in bluetoothctl("list", seconds=10), 30)

    def restore(self, pads):
        """bluetoothd up and both pads connected, whatever a failed check left."""
        if self.bluetoothd.poll() is not None:
            self.start_bluetoothd()
        for pad in pads[::-1]:  # the other pad first: see main
            pad.do("release", "ok")
            if not pad.is_open():
                pad.connect()

    def kill_bluetoothd(self):
        # SIGKILL, so that it cannot power the controllers down on its way out:
        # the kernel's links stay up.
        self.bluetoothd.kill()
        self.bluetoothd.wait()

    def close(self):
        for p in (self.bluetoothd, self.btvirt):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        self.log.close()


class Pad(guest_checks.Pad):
    """bt_pad.py, driven line by line."""

    def __init__(self, address, host, index, host_index=0):
        self.address = address
        self.index = index
        self.host_index = host_index  # the adapter it is bonded to
        self.idle = None  # the links its controller holds while the pad is off
        super().__init__(("bt_pad.py", address, host), "pad " + address)

    def is_listed(self):
        """Whether bluetoothd holds the pad connected on its adapter."""
        if self.host_index == 0:
            return is_listed(self.address)
        return is_connected(self.address, self.host_index) is True

    def is_open(self):
        self.proc.stdin.write("state\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip() == "open"

    def links(self):
        """The kernel's links on the pad's controller, as it names them in sysfs:
        there from the link's completion to its end, whatever bluetoothd was told."""
        prefix = "hci%d:" % self.index
        return sorted(n for n in os.listdir("/sys/class/bluetooth") if n.startswith(prefix))

    def connect(self):
        """Connects, as a pad that is switched on, and waits until the kernel
        has made its HID device and bluetoothd lists it as connected."""
        if self.idle is None:
            self.idle = self.links()
        for attempt in range(3):
            # A pad switched off and on again pages anew: its old link must be
            # gone at the kernel, not only from bluetoothd's list, or the
            # pad's channels would ride on it.
            wait_for("the old link of %s to go" % self.address,
                     lambda: not set(self.links()) - set(self.idle), 30)
            # The links that keep its handles in step with the host's (see
            # main) must still be there, or its packets would reach the host
            # on another pad's link.
            if self.links() != self.idle:
                raise Failure("pad %s: its controller holds the links %s, not %s"
                              % (self.address, self.links(), self.idle))
            # The link first, then the channels. btvirt answers at once, so
            # HID channels opened with the link can be secured before the
            # host's kernel has read the pad's name, and Linux tells
            # bluetoothd of an incoming link only once it has: bluetoothd
            # then never lists the pad. On a real radio the name comes first.
            try:
                self.do("page", "paged")
                wait_for("the host's kernel to announce the link of %s" % self.address,
                         lambda: self.address in host_links(self.host_index), 15)
                self.do("connect", "connected")
                wait_for("a hidraw node for %s" % self.address,
                         lambda: hidraw_nodes(self.address), 30)
                wait_for("bluetoothd to list %s" % self.address, self.is_listed, 15)
                return
            except Failure as e:
                got = str(e)
            if attempt == 2:
                raise Failure("pad %s: connect: %s" % (self.address, got))
            print("  pad %s connects again: %s" % (self.address, got), flush=True)
            self.do("drop", "dropped")

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=30)


def expect_connected(pad):
    if not pad.is_open():
        raise Failure("pad %s: its channels were closed" % pad.address)
    if not hidraw_nodes(pad.address):
        raise Failure("pad %s: its hidraw node is gone" % pad.address)
    if is_connected(pad.address, pad.host_index) is not True:
        raise Failure("pad %s: bluetoothctl info: %r" % (pad.address,
                                                         bluetoothctl("info", pad.address)))


def expect_link_ended(pad):
    wait_for("pad %s to see its channels closed" % pad.address, lambda: not pad.is_open(), 30)
    wait_for("the hidraw node of %s to go" % pad.address, lambda: not hidraw_nodes(pad.address),
             30)
    wait_for("bluez to say %s is not connected" % pad.address,
             lambda: is_connected(pad.address, pad.host_index) is False, 30)


def press(pad, program):
    """Guide, then North with it, until padquell has said what it did."""
    before = program.stdout().count("\nPS/Home + North detected\n")
    pad.do("hold ps", "ok")
    time.sleep(0.3)
    pad.do("hold ps+triangle", "ok")
    wait_for("padquell's answer to the combination",
             lambda: program.stdout().count("\nPS/Home + North detected\n") > before, 30)


def combination_ends_link(program, pad, expected):
    """The combination on pad ends pad's link; returns the output expected so far."""
    press(pad, program)
    expect_link_ended(pad)
    pad.do("release", "ok")
    expected += combination(NAME, pad.address)
    program.wait_line("Disconnecting Bluetooth device " + pad.address, 10)
    return expected


def reconnect(program, pad, expected):
    count = program.stdout().count(CONNECTED)
    pad.connect()
    wait_for("the pad announced again", lambda: program.stdout().count(CONNECTED) > count, 60)
    return expected + CONNECTED


def finish(program, expected, errors=""):
    status = program.stop()
    out, err = program.stdout(), read(program.err)
    if status != 0:
        raise Failure("exit status %d" % status)
    if out != expected:
        raise Failure("standard output was:\n%s\nexpected:\n%s" % (out, expected))
    if err != errors:
        raise Failure("standard error was %r, expected %r" % (err, errors))


def start(binary, work, env, count):
    bus = type("SystemBus", (), {"address": BUS_ADDRESS})
    program = Program(binary, bus, work, env)
    program.wait_line(" Padquell", 60)
    wait_for("all %d pads announced" % count,
             lambda: program.stdout().count(CONNECTED) == count, 60)
    return program, BANNER + CONNECTED * count


def expect_others_connected(pad, pads):
    for other in pads:
        if other is not pad:
            expect_connected(other)


def check_path(stack, pads, binary, work, env):
    """Two combinations on one pad, with a reconnect between: each ends its link."""
    pad = pads[0]
    program, expected = start(binary, work, env, len(pads))
    try:
        expected = combination_ends_link(program, pad, expected)
        expect_others_connected(pad, pads)
        expected = reconnect(program, pad, expected)
        expected = combination_ends_link(program, pad, expected)
        expect_others_connected(pad, pads)
        finish(program, expected)
    finally:
        program.proc.kill()
        program.proc.wait()


def check_faults(stack, pads, binary, work, env):
    """bluetoothd down and back; the pad dropping its link in a hold."""
    pad = pads[0]
    program, expected = start(binary, work, env, len(pads))
    try:
        stack.kill_bluetoothd()
        press(pad, program)
        began = time.monotonic()
        wait_for("padquell's report", lambda: read(program.err), 15)
        took = time.monotonic() - began
        print("  with bluetoothd down, padquell reported after %.1f s" % took, flush=True)
        pad.do("release", "ok")
        expected += "\nPS/Home + North detected\nController: %s\n" % NAME
        # bluetoothctl's listing waits out the lookup's time for bluetoothd,
        # and the look on the bus for the pad's address is not taken.
        errors = ('The request for "%s" ran out of time before its Bluetooth device was '
                  'found.\n' % NAME)
        if took > 12:
            raise Failure("with bluetoothd down the combination took %.1f s" % took)
        if processes_named("bluetoothctl"):
            raise Failure("bluetoothctl still runs after padquell gave up")
        # Nothing was disconnected, and nothing can be until bluetoothd is back.
        if not pad.is_open() or not hidraw_nodes(pad.address):
            raise Failure("the link ended while bluetoothd was down")
        stack.start_bluetoothd()
        wait_for("bluetoothd to learn the link", lambda: is_listed(pad.address), 30)
        expected = combination_ends_link(program, pad, expected)
        expect_others_connected(pad, pads)

        expected = reconnect(program, pad, expected)
        pad.do("hold ps", "ok")
        time.sleep(0.3)
        pad.do("drop", "dropped")
        wait_for("the hidraw node of the dropped pad to go", lambda: not hidraw_nodes(pad.address),
                 30)
        time.sleep(1)  # SDL's removal reaches padquell
        if program.proc.poll() is not None:
            raise Failure("padquell ended when the pad dropped its link")
        pad.do("release", "ok")
        expected = reconnect(program, pad, expected)
        if program.stdout() != expected:
            raise Failure("after the pad dropped its link in a hold: %r" % program.stdout())
        expected = combination_ends_link(program, pad, expected)
        expect_others_connected(pad, pads)
        finish(program, expected, errors)
    finally:
        if program.proc.poll() is None:
            program.proc.kill()
            program.proc.wait()


# bluez's alias of the namesake on the default adapter: the name that a
# DualShock 4 announces, then SDL's name for it, which a lookup by name would
# match.
DECOY_NAMES = (bt_pad.NAME, NAME)


def check_second_adapter(stack, pads, binary, work, env):
    """The combination on the second adapter's pad ends its link, under each
    of the decoy's names; the pads of the default adapter stay."""
    far, decoy = pads[2], pads[1]
    for alias in DECOY_NAMES:
        set_alias(0, decoy.address, alias)
        if not far.is_open():
            far.connect()
        listing = bluetoothctl("devices", "Connected")
        if ("Device %s %s\n" % (decoy.address, alias)) not in listing:
            raise Failure("the decoy is not listed as %r: %r" % (alias, listing))
        if far.address in listing:
            raise Failure("the default adapter lists the second adapter's pad: %r" % listing)
        program, expected = start(binary, work, env, len(pads))
        try:
            # What padquell did, before the system's view: a namesake taken
            # or nothing found shows here first.
            line = "Disconnecting Bluetooth device "
            press(far, program)
            wait_for("padquell's answer", lambda: line in program.stdout() or read(program.err),
                     30)
            if read(program.err):
                raise Failure("padquell: %r" % read(program.err))
            if line + far.address + "\n" not in program.stdout():
                raise Failure("padquell: %r" % program.stdout().splitlines()[-2:])
            expect_link_ended(far)
            far.do("release", "ok")
            expect_others_connected(far, pads)
            finish(program, expected + combination(NAME, far.address))
        finally:
            if program.proc.poll() is None:
                program.proc.kill()
                program.proc.wait()
        print("  decoy %s on hci0 listed as %r: padquell disconnected %s on hci4 and only it"
              % (decoy.address, alias, far.address), flush=True)


def describe(stack, pads, work, pad_nodes=lambda pad: "hidraw %s" % hidraw_nodes(pad.address),
             kernel_noise=()):
    """What the system saw, after a failure: pad_nodes tells what a pad
    made, and dmesg lines holding any of kernel_noise are left out."""
    print("  padquell's standard error: %r" % read(os.path.join(work, "stderr")))
    lines = [line for line in read(stack.log.name).splitlines()
             if "sap" not in line and "plugin" not in line]
    print("  bluetoothd's log, last lines:\n    " + "\n    ".join(lines[-15:]))
    print("  bluetoothctl devices Connected: %r" % bluetoothctl("devices", "Connected", seconds=10))
    for pad in pads:
        print("  pad %s: %s, %s" % (pad.address, "open" if pad.is_open() else "closed",
                                    pad_nodes(pad)))
    kernel = [line for line in subprocess.run(["dmesg"], stdout=subprocess.PIPE,
                                              text=True).stdout.splitlines()
              if not any(noise in line for noise in kernel_noise)]
    print("  dmesg, last lines:\n    " + "\n    ".join(kernel[-10:]), flush=True)


def main():
    if len(sys.argv) != 2:
        print("usage: bluetooth_checks.py PADQUELL", file=sys.stderr)
        return 2
    binary = sys.argv[1]
    uptime = float(read("/proc/uptime").split()[0])
    print("guest user space after %.1f s of uptime" % uptime, flush=True)
    began = time.monotonic()
    with tempfile.TemporaryDirectory() as work:
        stack = Stack(work)
        pads = []
        failed = 0
        try:
            stack.start()
            pad = Pad(stack.pad, stack.host, 2)
            pads.append(pad)
            other = Pad(stack.other_pad, stack.host, 1)
            pads.append(other)
            far = Pad(stack.far_pad, stack.second_host, 5, host_index=4)
            pads.append(far)
            # btvirt hands a link's data on under the sender's handle: both
            # ends must number each link alike. The host's links are 42 (the
            # other pad, first) and 43; the pressed pad's controller takes 42
            # for a link to the spare first, so that its link to the host is
            # 43 there too, each time it connects. It is listed after the
            # other pad.
            other.connect()
            pad.do("link " + stack.spare, "ok")
            pad.connect()
            far.connect()
            print("stack and pads ready in %.1f s; the host's links: %s; the second adapter's: "
                  "%s; bluetoothctl devices Connected:\n%s"
                  % (time.monotonic() - began, " ".join(host_links()), " ".join(host_links(4)),
                     bluetoothctl("devices", "Connected")), flush=True)
            evdev = {"SDL_JOYSTICK_HIDAPI": "0"}
            cases = [("hidraw", check_path, {}), ("evdev", check_path, evdev),
                     ("faults", check_faults, {}),
                     ("second adapter hidraw", check_second_adapter, {}),
                     ("second adapter evdev", check_second_adapter, evdev)]
            for name, run, env in cases:
                began = time.monotonic()
                with tempfile.TemporaryDirectory() as case_work:
                    try:
                        stack.restore(pads)
                        run(stack, pads, binary, case_work, env)
                        verdict = "PASS"
                    except Failure as e:
                        verdict = "FAIL: %s" % e
                        failed += 1
                    print("%s %s: %.1f s" % (verdict.split(":")[0], name,
                                             time.monotonic() - began), flush=True)
                    if verdict != "PASS":
                        print("  " + verdict, flush=True)
                        describe(stack, pads, case_work)
        except Failure as e:
            print("FAIL set-up: %s" % e, flush=True)
            describe(stack, pads, work)
            failed += 1
        finally:
            for pad in pads:
                pad.close()
            stack.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
