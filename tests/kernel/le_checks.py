#!/usr/bin/python3
# le_checks.py - padquell against Xbox pads on Bluetooth LE, whose input
# devices bluetoothd's own HID over GATT makes, in the virtual machine that
# vm.py starts.
# SPDX-License-Identifier: MIT
#
# usage: le_checks.py [--after-link] PADQUELL
#
# Makes six emulated controllers on one virtual radio (hci_vhci and
# btvirt): hci0 and hci4 are this machine's, hci0 the default adapter; hci1
# and hci2 belong to two LE pads of the same name and model bonded to hci0,
# hci3 is a spare, and hci5 belongs to a third such pad bonded to hci4. The
# real
# bluetoothd runs on the system bus and serves each pad's GATT application
# (le_pad.py); it connects the pads when they advertise and makes their
# input devices through /dev/uhid. For the Xbox Series pad and then the One
# S on LE firmware, on SDL's HIDAPI path and on evdev:
#   bluetoothd's device is taken by hid-microsoft, with the pad's ids, and
#   its name, phys and uniq are reported;
#   padquell announces the pad under SDL's name, and the combination ends
#   that pad's LE link (bluetoothctl info says "Connected: no", the input
#   device goes), while the other pad, listed first, stays connected;
#   the same for the pad on the second adapter (bluez says so over the
#   bus), while both pads of the default adapter stay connected.
# Prints one PASS or FAIL line a check; the status is 0 when all passed.
# --after-link instead prints, for the Series pad, what bluez does once the
# combination has ended the link: trusted and not, the combination held or
# released, the pad advertising on, or silent and then advertising again.

import os
import secrets
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bluetooth_checks  # noqa: E402
import bt_pad  # noqa: E402
import guest_checks  # noqa: E402
import le_pad  # noqa: E402
from bluetooth_checks import BLUETOOTHD, STORAGE, bluetoothctl, connect_device, controller_address, is_connected  # noqa: E402
from guest_checks import BANNER, Failure, Program, combination, read, wait_for  # noqa: E402

# The model, what SDL calls it (alike on both paths), and its ids as the
# kernel shows them.
MODELS = [("xbox-series", "Xbox Series X Controller", "0005:0000045E:00000B13"),
          ("xbox-one-s", "Xbox One S Controller", "0005:0000045E:00000B20")]


def hid_device(address):
    """{uevent key: value, "DRIVER": name or ""} of the HID device whose
    unique id is address, or None when there is none."""
    for device in os.listdir("/sys/bus/hid/devices"):
        path = os.path.join("/sys/bus/hid/devices", device)
        fields = dict(line.split("=", 1) for line in read(os.path.join(path, "uevent")).splitlines()
                      if "=" in line)
        if fields.get("HID_UNIQ", "").lower() == address.lower():
            link = os.path.join(path, "driver")
            fields["DRIVER"] = os.path.basename(os.readlink(link)) if os.path.islink(link) else ""
            return fields
    return None


class Stack:
    """btvirt's controllers, the system bus and bluetoothd, with the pads'
    LE bonds."""

    def __init__(self, work):
        self.work = work
        self.btvirt = self.bluetoothd = None
        self.log = open(os.path.join(work, "bluetoothd.log"), "w")
        self.spare_link = None

    def start(self):
        modules = os.environ["PADQUELL_VM_MODULES"]
        # LE links need the kernel's SMP, whose ECDH tests itself with the
        # default random generator as bluetooth loads: drbg first (and what
        # its tests take), or a module's own loading finds no modprobe here.
        subprocess.run(["modprobe", "-d", modules, "-a", "aes_generic", "ctr", "drbg"], check=True)
        self.btvirt = bluetooth_checks.start_radio(
            ["bluetooth", "hci_vhci", "uhid", "hid-microsoft", "evdev", "algif_skcipher",
             "algif_hash", "ecb", "cmac"], self.log, 6)
        self.indexes = sorted(int(n[3:]) for n in os.listdir("/sys/class/bluetooth"))
        (self.host, self.decoy, self.pad, self.spare, self.second_host,
         self.far) = (controller_address(i) for i in self.indexes)
        # btvirt's controllers keep the first key they learn: one for the run.
        self.key = secrets.token_hex(16).upper()

    def start_bluetoothd(self, model):
        """bluetoothd afresh, with bonds written anew and the model's ids."""
        subprocess.run("rm -rf %s/*" % STORAGE, shell=True, check=True)
        key = self.key
        # bluetoothctl lists the bond whose directory was made first first:
        # the decoy's.
        files = {}
        for pad in (self.decoy, self.pad):
            files.update(le_pad.bond_files(self.host, pad, key, trusted=False))
        # The second adapter's only link, to its pad: handle 42 at both ends.
        files.update(le_pad.bond_files(self.second_host, self.far, key, trusted=False))
        files.update(bt_pad.key_files(self.pad, self.spare, key))
        bluetooth_checks.write_storage(files)
        conf = os.path.join(self.work, "main.conf")
        with open(conf, "w") as f:
            f.write(le_pad.main_conf(model))
        self.bluetoothd = subprocess.Popen([BLUETOOTHD, "-n", "-f", conf], stdout=self.log,
                                           stderr=subprocess.STDOUT)
        wait_for("bluetoothd on the bus",
                 lambda: "Controller " + self.host in bluetoothctl("list", seconds=10), 30)
        for index in self.indexes:
            for setting in ("connectable", "power"):
                subprocess.run(["btmgmt", "--index", str(index), setting, "on"], check=True,
                               stdout=subprocess.DEVNULL)

    def hold_spare_link(self):
        """btvirt hands a link's data on under the sender's handle, so both
        ends must number each link alike: the host's links are 42 (the
        decoy, first) and 43, and the pressed pad's controller holds 42 for
        a link to the spare, so that its link to the host is 43 too."""
        if self.spare_link is None:
            self.spare_end = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_SEQPACKET,
                                           socket.BTPROTO_L2CAP)
            self.spare_end.bind((self.spare, bt_pad.PSM_LINK))
            self.spare_end.listen(1)
        self.spare_link = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_SEQPACKET,
                                        socket.BTPROTO_L2CAP)
        self.spare_link.bind((self.pad, 0))
        self.spare_link.connect((self.spare, bt_pad.PSM_LINK))

    def stop_bluetoothd(self):
        # SIGTERM: it powers the controllers down on its way out, which ends
        # every link.
        if self.bluetoothd is not None and self.bluetoothd.poll() is None:
            self.bluetoothd.terminate()
            self.bluetoothd.wait()
        if self.spare_link is not None:
            self.spare_link.close()
            self.spare_link = None

    def close(self):
        self.stop_bluetoothd()
        if self.btvirt is not None and self.btvirt.poll() is None:
            self.btvirt.kill()
            self.btvirt.wait()
        self.log.close()


class Pad(guest_checks.Pad):
    """le_pad.py, driven line by line."""

    def __init__(self, stack, address, model, host_index=0):
        self.address = address
        self.host_index = host_index  # the adapter it is bonded to
        controllers = [stack.host, stack.decoy, stack.pad, stack.spare, stack.second_host, stack.far]
        index = stack.indexes[controllers.index(address)]
        host = controllers[host_index]
        super().__init__(("le_pad.py", str(index), host, model), "pad " + address)
        got = self.proc.stdout.readline().strip()
        if got != "ok":
            raise Failure("pad %s did not start: %r" % (address, got))

    def is_open(self):
        self.proc.stdin.write("state\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip() == "open"

    def wait_device(self):
        """Until bluetoothd lists the pad connected and hid-microsoft has
        taken the input device it made for it."""
        wait_for("bluetoothd to connect %s" % self.address,
                 lambda: bluetooth_checks.is_listed(self.address) if self.host_index == 0
                 else is_connected(self.address, self.host_index) is True, 60)
        try:
            wait_for("hid-microsoft to take the device of %s" % self.address,
                     lambda: (hid_device(self.address) or {}).get("DRIVER") == "microsoft"
                     and guest_checks.event_nodes(self.address), 60)
        except Failure as e:
            raise Failure("%s: %r" % (e, hid_device(self.address))) from None


def expect_connected(pad):
    if not pad.is_open():
        raise Failure("pad %s: its link is gone" % pad.address)
    if hid_device(pad.address) is None:
        raise Failure("pad %s: its input device is gone" % pad.address)
    if is_connected(pad.address, pad.host_index) is not True:
        raise Failure("pad %s: bluetoothctl info: %r" % (pad.address,
                                                         bluetoothctl("info", pad.address)))


def expect_link_ended(pad):
    wait_for("bluez to say %s is not connected" % pad.address,
             lambda: is_connected(pad.address, pad.host_index) is False, 30)
    wait_for("the input device of %s to go" % pad.address,
             lambda: hid_device(pad.address) is None, 30)
    wait_for("pad %s to see its link end" % pad.address, lambda: not pad.is_open(), 30)


def check_path(pad, pads, binary, work, env, name):
    """The combination on the pad ends its LE link and only its."""
    connected = "Controller connected: %s\n" % name
    program = Program(binary, type("SystemBus", (), {"address": bluetooth_checks.BUS_ADDRESS}),
                      work, env)
    try:
        program.wait_line(" Padquell", 60)
        wait_for("all pads announced", lambda: program.stdout().count(connected) == len(pads),
                 60)
        guest_checks.check_sdl_path(program, pad.address, env.get("SDL_JOYSTICK_HIDAPI") == "0")
        pad.do("hold guide", "ok")
        time.sleep(0.3)
        pad.do("hold guide+north", "ok")
        began = time.monotonic()
        program.wait_line("Disconnecting Bluetooth device " + pad.address, 30)
        asked = time.monotonic() - began
        expect_link_ended(pad)
        took = time.monotonic() - began
        pad.do("release", "ok")
        for other in pads:
            if other is not pad:
                expect_connected(other)
        status = program.stop()
        out, err = program.stdout(), read(program.err)
        expected = BANNER + connected * len(pads) + combination(name, pad.address)
        if status != 0:
            raise Failure("exit status %d" % status)
        if out != expected:
            raise Failure("standard output was:\n%s\nexpected:\n%s" % (out, expected))
        if err:
            raise Failure("standard error: %r" % err)
        return "padquell asked %.1f s after the press, the link and device gone at %.1f s" % (
            asked, took)
    finally:
        if program.proc.poll() is None:
            program.proc.kill()
            program.proc.wait()


def describe(stack, pads, work):
    # Without the kernel's complaints of the pads' own notifications.
    bluetooth_checks.describe(stack, pads, work,
                              lambda pad: "device %r" % hid_device(pad.address),
                              kernel_noise=("sent 0 <",))


def connect_pads(stack, model):
    """bluetoothd with the model's ids and the three pads connected, the
    decoy listed first; returns [decoy, pad, the second adapter's pad]."""
    began = time.monotonic()
    pads = []
    try:
        stack.start_bluetoothd(model)
        # The decoy connects first, so that it holds the host's first link.
        decoy = Pad(stack, stack.decoy, model)
        pads.append(decoy)
        decoy.do("advertise", "ok")
        decoy.wait_device()
        stack.hold_spare_link()
        pad = Pad(stack, stack.pad, model)
        pads.append(pad)
        pad.do("advertise", "ok")
        pad.wait_device()
        far = Pad(stack, stack.far, model, host_index=4)
        pads.append(far)
        far.do("advertise", "ok")
        far.wait_device()
        listing = bluetoothctl("devices", "Connected")
        version = subprocess.run(["bluetoothctl", "--version"], stdout=subprocess.PIPE,
                                 text=True).stdout.strip()
        print("%s (%s): pads connected in %.1f s; bluetoothctl devices Connected:\n%s"
              % (model, version, time.monotonic() - began, listing), end="", flush=True)
        if listing.find(stack.decoy) > listing.find(stack.pad):
            raise Failure("the decoy is not listed first")
        if stack.far in listing:
            raise Failure("the default adapter lists the second adapter's pad")
        return pads
    except Failure:
        describe(stack, pads, stack.work)
        for p in pads:
            p.close()
        stack.stop_bluetoothd()
        raise


def run_model(stack, binary, model, sdl_name, hid_id):
    """Both paths for one model; returns how many checks failed."""
    try:
        decoy, pad, far = pads = connect_pads(stack, model)
    except Failure as e:
        print("FAIL %s set-up: %s" % (model, e), flush=True)
        return 2
    failed = 0
    try:
        # What bluetoothd made, before padquell is near it.
        device = hid_device(pad.address)
        verdict = "PASS"
        if (device.get("HID_ID"), device.get("HID_NAME")) != (hid_id, le_pad.NAME):
            verdict = "FAIL: ids or name not the pad's"
            failed += 1
        print("%s %s device: driver %s, HID_ID=%s HID_NAME=%r HID_PHYS=%r HID_UNIQ=%r" % (
            verdict.split(":")[0], model, device.get("DRIVER"), device.get("HID_ID"),
            device.get("HID_NAME"), device.get("HID_PHYS"), device.get("HID_UNIQ")), flush=True)
        for pressed, path, env in ((pad, "hidraw", {}), (pad, "evdev", {"SDL_JOYSTICK_HIDAPI": "0"}),
                                   (far, "second adapter hidraw", {}),
                                   (far, "second adapter evdev", {"SDL_JOYSTICK_HIDAPI": "0"})):
            began = time.monotonic()
            with tempfile.TemporaryDirectory() as work:
                try:
                    for p in pads:
                        p.do("release", "ok")
                        if not p.is_open():
                            # Untrusted, a pad is no longer connected on its
                            # own once disconnected: the host connects it.
                            connect_device(p.host_index, p.address)
                            p.wait_device()
                    detail = check_path(pressed, pads, binary, work, env, sdl_name)
                    verdict = "PASS"
                except Failure as e:
                    verdict = "FAIL: %s" % e
                    failed += 1
                print("%s %s %s: %.1f s" % (verdict.split(":")[0], model, path,
                                            time.monotonic() - began), flush=True)
                if verdict == "PASS":
                    print("  SDL: %r; disconnected %s (hci%d), %s" % (
                        sdl_name, pressed.address, pressed.host_index, detail), flush=True)
                else:
                    print("  " + verdict, flush=True)
                    describe(stack, pads, work)
    finally:
        for p in pads:
            p.close()
        stack.stop_bluetoothd()
    return failed


def watch_link(pad, seconds, began):
    """The times (from began) at which the pad's link came and went, over
    the next seconds."""
    events = []
    state = pad.is_open()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        now = pad.is_open()
        if now != state:
            events.append("%s %.1f" % ("up" if now else "down", time.monotonic() - began))
            state = now
        time.sleep(0.1)
    return events, state


def after_link(stack, pads, binary):
    """What bluez does once the combination has ended the link, trusted and
    not, while the pad advertises on and after it stops and starts again.
    Prints what it saw; judges nothing."""
    decoy, pad = pads[:2]
    for trusted in (True, False):
        bluetoothctl("trust" if trusted else "untrust", pad.address)
        bond = "trusted" if trusted else "untrusted"
        for path, env, held in (("hidraw", {}, True), ("evdev", {"SDL_JOYSTICK_HIDAPI": "0"}, True),
                                ("hidraw", {}, False)):
            if not pad.is_open():
                bluetoothctl("connect", pad.address)
                pad.wait_device()
            with tempfile.TemporaryDirectory() as work:
                program = Program(binary, type("SystemBus", (), {"address":
                                                                bluetooth_checks.BUS_ADDRESS}),
                                  work, env)
                program.wait_line(" Padquell", 60)
                wait_for("all pads announced",
                         lambda: program.stdout().count("Controller connected") == len(pads), 60)
                pad.do("hold guide", "ok")
                time.sleep(0.3)
                pad.do("hold guide+north", "ok")
                began = time.monotonic()
                if not held:
                    program.wait_line("Disconnecting Bluetooth device " + pad.address, 30)
                    pad.do("release", "ok")
                events, state = watch_link(pad, 15, began)
                pad.do("release", "ok")
                time.sleep(3)
                out = program.stdout()
                program.stop()
            print("after-link %s, %s, combination %s, pad advertising on: link %s; "
                  "padquell disconnected %d times, announced %d times; at the end %s" % (
                      bond, path, "held 15 s" if held else "released at once", " ".join(events),
                      out.count("Disconnecting Bluetooth device"),
                      out.count("Controller connected"),
                      "connected" if pad.is_open() else "disconnected"), flush=True)
        # Switched off, then on again: no advertisement while disconnected.
        if not pad.is_open():
            bluetoothctl("connect", pad.address)
            pad.wait_device()
        pad.do("quiet", "ok")
        with tempfile.TemporaryDirectory() as work:
            program = Program(binary, type("SystemBus", (), {"address":
                                                            bluetooth_checks.BUS_ADDRESS}),
                              work, {})
            program.wait_line(" Padquell", 60)
            pad.do("hold guide", "ok")
            time.sleep(0.3)
            pad.do("hold guide+north", "ok")
            program.wait_line("Disconnecting Bluetooth device " + pad.address, 30)
            pad.do("release", "ok")
            began = time.monotonic()
            quiet, _ = watch_link(pad, 5, began)
            pad.do("advertise", "ok")
            began = time.monotonic()
            events, state = watch_link(pad, 15, began)
            program.stop()
        print("after-link %s, pad off after the combination (%s in 5 s), then advertising "
              "again: link %s; at the end %s" % (bond, " ".join(quiet) or "nothing",
                                                  " ".join(events) or "nothing",
                                                  "connected" if state else "disconnected"),
              flush=True)


def main():
    args = sys.argv[1:]
    measure = args[:1] == ["--after-link"]
    if measure:
        args.pop(0)
    if len(args) != 1:
        print("usage: le_checks.py [--after-link] PADQUELL", file=sys.stderr)
        return 2
    binary = args[0]
    uptime = float(read("/proc/uptime").split()[0])
    print("guest user space after %.1f s of uptime" % uptime, flush=True)
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        stack = Stack(work)
        try:
            stack.start()
            if measure:
                pads = connect_pads(stack, MODELS[0][0])
                try:
                    after_link(stack, pads, binary)
                finally:
                    for p in pads:
                        p.close()
                return 0
            for model, sdl_name, hid_id in MODELS:
                failed += run_model(stack, binary, model, sdl_name, hid_id)
        except Failure as e:
            print("FAIL set-up: %s" % e, flush=True)
            failed += 1
        finally:
            stack.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
