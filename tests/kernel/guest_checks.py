#!/usr/bin/python3
# guest_checks.py - padquell against kernel-made Bluetooth pads, in the
# virtual machine that vm.py starts.
# SPDX-License-Identifier: MIT
#
# usage: guest_checks.py [--only=CHECK,...] [--preload=PAD_DRIVER] STANDIN
#                        PADQUELL [PADQUELL...]
#
# Loads the kernel's HID drivers, starts udevd, and for each PADQUELL runs:
#   hidraw   SDL's HIDAPI driver reads the pad through /dev/hidraw*
#   evdev    SDL_JOYSTICK_HIDAPI=0: SDL reads it through /dev/input/event*
# and, for the first, also:
#   replug   the pad goes away; a second pad with another address comes
#   dualsense, dualsense-evdev
#            the same two ways for a DualSense (hid-playstation), whose
#            address SDL reads from its pairing report
#   xbox-one-s, xbox-series, switch-pro, and each with -evdev
#            the same two ways for the Xbox Wireless Controller's One S and
#            Series models (hid-microsoft) and the Switch Pro Controller
#            (hid-nintendo, which takes it only once it has answered its
#            subcommands; SDL reads its address from the pad, with dashes)
#   dualsense-edge, ps3, and each with -evdev
#            the DualSense Edge (hid-playstation), and the PS3 controller
#            (hid-sony), which SDL reads through evdev on both paths
#   joycon-pair, joycon-two-pairs, joycon-lone-r, and each with -evdev,
#   joycon-lone-l
#            Joy-Cons (hid-nintendo), made one after another: through
#            HIDAPI SDL joins a left and a right half into one pad, whose
#            combination must end both halves and only them; through evdev,
#            and for a lone half, each half is a pad of its own
#   joycon-pairs-at-start, joycon-pairs-at-start-lefts-first
#            two pairs joined before padquell starts, switched on as L1 R1
#            L2 R2 and as L1 L2 R1 R2: the second pair's Home + X ends
#            exactly its two halves, then the first pair's its own; in the
#            first, Home + X on both pairs at once ends nothing before that
#   sleep, sleep-evdev
#            padquell with no pad open, once it has fallen asleep, wakes not
#            once in SLEEP_WINDOW s, all its threads counted; a DualShock 4
#            that comes then is announced at once, and so is another once the
#            first has gone
#   hold-through-wait, hold-through-wait-evdev
#            a DualShock 4 held through a lookup that never answers (a bus
#            with no Bluetooth service, as with bluetoothd stopped), North
#            shifting up and down once meanwhile: one request for the hold,
#            and another once it is let go and pressed again
#   joycon-pair-idle, idle, idle-evdev, idle-stop, idle-stop-evdev
#            padquell --idle-off 4s: pads left idle warned with a rumble and
#            ended, pads in use kept, and the stop during such a request,
#            whatever the parent handed the program (see "pads left idle"
#            below); PAD_DRIVER, the suite's preload library, gives the
#            stop a thread that takes signals
# each with the real bluetoothctl against the scripted Bluetooth service
# (STANDIN) on a private bus, one for all of a PADQUELL's checks, whose
# listing puts decoys before the pad. Each
# check first sees the kernel driver named in sysfs take the pad and make
# its input nodes. --only runs the named checks alone.
# Prints one PASS or FAIL line a check, and what SDL named the pad and what
# was disconnected, or why it failed; the status is 0 when all passed.
#
# The Joy-Con checks run padquell with SDL_LOGGING=input=debug, and count
# SDL's own lines about the devices it adds, joins and removes. Where SDL
# 3.2.10 joins halves it varies, as its source and log show:
# - when one half of a pair goes, SDL removes the pair with its other half,
#   looks again and finds that half still there for a moment: it adds it
#   alone, and padquell announces it ("Controller connected: Nintendo
#   Switch Joy-Con (R)"), or its open fails as the half goes ("HIDAPI device
#   disconnected while opening" when its reads fail, "Couldn't load stick
#   calibration" when its answers stop). SDL then frees that gamepad without
#   forgetting it and names it at exit ("Leaked SDL_Gamepad (0x...)"; 3.2.16
#   mends that);
# - it announces a half alone a moment before it joins it to a pair, and has
#   taken it away when padquell opens it ("Couldn't find mapping for
#   device");
# - it takes a pair apart and joins it again when the pair is lost while
#   padquell opens it (a half silent for 3 s): a new pad, announced again.
# None of these costs a player anything. The checks accept just these: a pair
# or a half announced again no more often than SDL's log says it made it, a
# half alone only until SDL joins it again or while its pair is taken away,
# and those failed opens, with no more leaks than failures. Each pad's
# announcement in its order, each combination's lines and Disconnect calls,
# and padquell's other lines stay exact.
#
# The late-access checks give the user each new hidraw node 0.5 s after udev
# has handled it, as an ACL, so that SDL has tried the node once and failed;
# the pad must then be announced within a second of the access (0.07-0.14 s
# was seen beside another pad, 0.31-0.33 s for a pad alone, on two cores).

import functools
import glob
import grp
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

SECOND_PAD = "00:00:5E:00:53:0B"
# The pad models: what the emulator calls them, what SDL does through
# HIDAPI and through evdev, the kernel driver that must take it, the name
# it announces over Bluetooth, and the addresses of its checks: the checks
# share one Bluetooth service, whose devices stay disconnected once
# disconnected, so each pad gets an address of its own.
# The DualShock 4 is hid-sony's up to Linux 6.1 and hid-playstation's from 6.2.
DS4 = ("ds4", "PS4 Controller", "PS4 Controller", ("sony", "playstation"), "Wireless Controller",
       ["00:00:5E:00:53:0A", "00:00:5E:00:53:10", "00:00:5E:00:53:11", SECOND_PAD])
PS5 = ("dualsense", "DualSense Wireless Controller", "PS5 Controller", ("playstation",),
       "Wireless Controller", ["00:00:5E:00:53:0C", "00:00:5E:00:53:12"])
XBOX_S = ("xbox-one-s", "Xbox One S Controller", "Xbox One Wireless Controller", ("microsoft",),
          "Xbox Wireless Controller", ["00:00:5E:00:53:0D", "00:00:5E:00:53:13"])
XBOX_X = ("xbox-series", "Xbox Series X Controller", "Xbox Series X Controller", ("microsoft",),
          "Xbox Wireless Controller", ["00:00:5E:00:53:0E", "00:00:5E:00:53:14"])
SWITCH = ("switch-pro", "Nintendo Switch Pro Controller", "Nintendo Switch Pro Controller",
          ("nintendo",), "Pro Controller", ["00:00:5E:00:53:0F", "00:00:5E:00:53:15"])
# On evdev, SDL 3.2's own mapping for the Edge reads Guide and North from
# other buttons than hid-playstation's: padquell gives it the right one.
EDGE_NAME = "DualSense Edge Wireless Controller"
EDGE = ("dualsense-edge", EDGE_NAME, EDGE_NAME, ("playstation",), EDGE_NAME,
        ["00:00:5E:00:53:16", "00:00:5E:00:53:17"])
PS3 = ("ps3", "PS3 Controller", "PS3 Controller", ("sony",), "PLAYSTATION(R)3 Controller",
       ["00:00:5E:00:53:18", "00:00:5E:00:53:19"])
# SDL's PS3 driver is off by default on Linux: it reads that pad through
# evdev on both paths.
READ_THROUGH_EVDEV = ("ps3",)

JOYCON_L = "Nintendo Switch Joy-Con (L)"
JOYCON_R = "Nintendo Switch Joy-Con (R)"
JOINED = "Nintendo Switch Joy-Con (L/R)"
# Joy-Con checks: (name, evdev, halves made one after another as (model,
# address), the line padquell announces each with, steps, and whether
# padquell starts only once all halves are there, announcing the lines at
# once). A step is a press, (the half pressed, what it holds, the pad's
# name, the addresses that must be disconnected, in order, and how many
# halves are not found), or the halves of those numbers taken away, (None,
# numbers). A press with STALLED after it is made with the Bluetooth service
# stopped: both halves' lookups hang, and must end within one lookup's 10 s
# together. Home + X is Guide + North on a joined pair; a half alone is held
# sideways, where Y is North. A step that holds IDLE presses nothing:
# padquell runs with --idle-off, and the pad must be ended for that.
STALLED = "stalled"
STALLED_LIMIT = 14
IDLE = "idle"
# --idle-off's duration in the checks; its warning comes the least lead, a
# second, before the end.
IDLE_OFF = 4.0
IDLE_ARGS = ("--idle-off", "4s")
IDLE_CAUSE = "Idle for 4s"
WARNING_LEAD = 1.0
# The bounds around each time: before it, the lag of the file times that the
# lines are timed by (a line is timed when it is first read, by the file's
# time, which a later line moves on: a second and more on a busy machine);
# after it, the program's second and one more for a busy machine.
EARLY = 1.5
LATE = 2.0
JOYCON_CHECKS = [
    ("joycon-pair", False, [("joycon-l", "00:00:5E:00:53:20"), ("joycon-r", "00:00:5E:00:53:21")],
     [JOYCON_L, JOINED],
     [(1, "hold guide+north", JOINED, [], 2, STALLED),
      (1, "hold guide+north", JOINED, ["00:00:5E:00:53:20", "00:00:5E:00:53:21"], 0)], False),
    ("joycon-pair-evdev", True,
     [("joycon-l", "00:00:5E:00:53:22"), ("joycon-r", "00:00:5E:00:53:23")], [JOYCON_L, JOYCON_R],
     [(1, "hold guide+west", JOYCON_R, ["00:00:5E:00:53:23"], 0)], False),
    ("joycon-two-pairs", False,
     [("joycon-l", "00:00:5E:00:53:24"), ("joycon-r", "00:00:5E:00:53:25"),
      ("joycon-l", "00:00:5E:00:53:26"), ("joycon-r", "00:00:5E:00:53:27")],
     [JOYCON_L, JOINED, JOYCON_L, JOINED],
     [(3, "hold guide+north", JOINED, ["00:00:5E:00:53:26", "00:00:5E:00:53:27"], 0),
      (1, "hold guide+north", JOINED, ["00:00:5E:00:53:25"], 1)], False),
    ("joycon-two-pairs-evdev", True,
     [("joycon-l", "00:00:5E:00:53:28"), ("joycon-r", "00:00:5E:00:53:29"),
      ("joycon-l", "00:00:5E:00:53:2A"), ("joycon-r", "00:00:5E:00:53:2B")],
     [JOYCON_L, JOYCON_R, JOYCON_L, JOYCON_R],
     [(3, "hold guide+west", JOYCON_R, ["00:00:5E:00:53:2B"], 0),
      (1, "hold guide+west", JOYCON_R, ["00:00:5E:00:53:29"], 0)], False),
    ("joycon-lone-r", False, [("joycon-r", "00:00:5E:00:53:2C")], [JOYCON_R],
     [(0, "hold guide+west", JOYCON_R, ["00:00:5E:00:53:2C"], 0)], False),
    ("joycon-lone-r-evdev", True, [("joycon-r", "00:00:5E:00:53:2D")], [JOYCON_R],
     [(0, "hold guide+west", JOYCON_R, ["00:00:5E:00:53:2D"], 0)], False),
    # Alone on HIDAPI, SDL reads a left half's Capture as Guide and its
    # right arrow, the top button sideways, as North.
    ("joycon-lone-l", False, [("joycon-l", "00:00:5E:00:53:32")], [JOYCON_L],
     [(0, "hold capture+right", JOYCON_L, ["00:00:5E:00:53:32"], 0)], False),
    # SDL joins the k-th left with the k-th right it opened, whichever
    # order they came in: the second pair is the second left and right.
    # Both players at the same moment: neither right half alone holds Home
    # and X, so nothing is taken, and each pair is told as not found.
    ("joycon-pairs-at-start", False,
     [("joycon-l", "00:00:5E:00:53:2E"), ("joycon-r", "00:00:5E:00:53:2F"),
      ("joycon-l", "00:00:5E:00:53:30"), ("joycon-r", "00:00:5E:00:53:31")],
     [JOINED, JOINED],
     [((1, 3), "hold guide+north", JOINED, [], 2),
      (3, "hold guide+north", JOINED, ["00:00:5E:00:53:30", "00:00:5E:00:53:31"], 0),
      (1, "hold guide+north", JOINED, ["00:00:5E:00:53:2E", "00:00:5E:00:53:2F"], 0)], True),
    ("joycon-pairs-at-start-lefts-first", False,
     [("joycon-l", "00:00:5E:00:53:34"), ("joycon-l", "00:00:5E:00:53:35"),
      ("joycon-r", "00:00:5E:00:53:36"), ("joycon-r", "00:00:5E:00:53:37")],
     [JOINED, JOINED],
     [(3, "hold guide+north", JOINED, ["00:00:5E:00:53:35", "00:00:5E:00:53:37"], 0),
      (2, "hold guide+north", JOINED, ["00:00:5E:00:53:34", "00:00:5E:00:53:36"], 0)], True),
    ("joycon-pair-idle", False,
     [("joycon-l", "00:00:5E:00:53:62"), ("joycon-r", "00:00:5E:00:53:63")], [JOINED],
     [(1, IDLE, JOINED, ["00:00:5E:00:53:62", "00:00:5E:00:53:63"], 0)], True),
]
JOYCON_NAMES = {"joycon-l": "Joy-Con (L)", "joycon-r": "Joy-Con (R)"}
# Listed, but not connected: that half is not found, and its namesakes stay.
NOT_CONNECTED = ("00:00:5E:00:53:24",)
# Listed before the pads: devices with SDL's names for the pads, and ones
# with the names that they announce over Bluetooth.
FIXTURE = ("00:00:5E:00:53:A1\tPS4 Controller\t1\n"
           "00:00:5E:00:53:A3\tDualSense Wireless Controller\t1\n"
           "00:00:5E:00:53:A4\tPS5 Controller\t1\n"
           "00:00:5E:00:53:A2\tWireless Controller\t1\n"
           "00:00:5E:00:53:A5\tXbox Wireless Controller\t1\n"
           "00:00:5E:00:53:A6\tPro Controller\t1\n"
           "00:00:5E:00:53:A7\tXbox One S Controller\t1\n"
           "00:00:5E:00:53:A8\tXbox One Wireless Controller\t1\n"
           "00:00:5E:00:53:A9\tXbox Series X Controller\t1\n"
           "00:00:5E:00:53:AA\tNintendo Switch Pro Controller\t1\n"
           "00:00:5E:00:53:AB\tDualSense Edge Wireless Controller\t1\n"
           "00:00:5E:00:53:AC\tPS3 Controller\t1\n"
           "00:00:5E:00:53:AD\tPLAYSTATION(R)3 Controller\t1\n"
           "00:00:5E:00:53:AE\tJoy-Con (L)\t1\n"
           "00:00:5E:00:53:AF\tJoy-Con (R)\t1\n"
           "00:00:5E:00:53:B0\tNintendo Switch Joy-Con (L/R)\t1\n"
           "00:00:5E:00:53:B1\tNintendo Switch Joy-Con (L)\t1\n"
           "00:00:5E:00:53:B2\tNintendo Switch Joy-Con (R)\t1\n"
           + "".join("%s\t%s\t1\n" % (address, kind[4])
                     for kind in (DS4, PS5, XBOX_S, XBOX_X, SWITCH, EDGE, PS3)
                     for address in kind[5])
           + "".join("%s\t%s\t%d\n" % (address, JOYCON_NAMES[model],
                                          address not in NOT_CONNECTED)
                     for check in JOYCON_CHECKS for model, address in check[2]))
BANNER = ("====================================\n Padquell\n"
          "====================================\nHold Home/Guide + Triangle/North\n"
          "to disconnect the controller.\n\n")
HERE = os.path.dirname(os.path.abspath(__file__))


class Failure(Exception):
    pass


def wait_for(what, predicate, seconds, every=0.05):
    """Polls predicate, every so many seconds, until it is true or the
    clock deadline passes."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(every)
    raise Failure("timed out waiting for " + what)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def set_up_kernel():
    modules = os.environ["PADQUELL_VM_MODULES"]
    subprocess.run(["modprobe", "-d", modules, "-a", "uhid", "hid-sony", "hid-playstation",
                    "hid-microsoft", "hid-nintendo", "evdev"], check=True)
    start_udev()


def start_udev():
    """Starts udevd and waits until it has handled the devices there are."""
    subprocess.run(["/lib/systemd/systemd-udevd", "--daemon"], check=True,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["udevadm", "trigger", "--action=add"], check=True)
    # On a busy machine udevadm can give up on a daemon that is only slow
    # to answer ("Failed to wait for daemon to reply"): ask again.
    deadline = time.monotonic() + 120
    while subprocess.run(["udevadm", "settle", "--timeout=60"]).returncode != 0:
        if time.monotonic() >= deadline:
            raise Failure("udevd did not settle in 120 s")
        time.sleep(1)


def hid_driver(address):
    """The name of the kernel driver bound to the HID device with that
    unique id ("" while unbound), or None when there is no such device."""
    for device in glob.glob("/sys/bus/hid/devices/*"):
        uevent = read(os.path.join(device, "uevent"))
        if "hid_uniq=%s\n" % address.lower() in uevent.lower():
            link = os.path.join(device, "driver")
            return os.path.basename(os.readlink(link)) if os.path.islink(link) else ""
    return None


def event_nodes(address):
    """The names of the input devices with event nodes and that unique id."""
    return sorted(read(os.path.join(node, "device", "name")).strip()
                  for node in glob.glob("/sys/class/input/event*")
                  if read(os.path.join(node, "device", "uniq")).strip().lower() == address.lower())


def node_address(node):
    """The unique id the kernel gives the hidraw or event node, lower case."""
    base = os.path.basename(node)
    if base.startswith("hidraw"):
        for line in read("/sys/class/hidraw/%s/device/uevent" % base).splitlines():
            if line.startswith("HID_UNIQ="):
                return line[len("HID_UNIQ="):].lower()
        return ""
    return read("/sys/class/input/%s/device/uniq" % base).strip().lower()


def open_pad_nodes(pid):
    """The hidraw and event nodes the process holds open."""
    nodes = set()
    for fd in glob.glob("/proc/%d/fd/*" % pid):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith(("/dev/hidraw", "/dev/input/event")):
            nodes.add(target)
    return sorted(nodes)


def check_sdl_path(program, address, evdev):
    """SDL reads the pad through the node of the path asked for: its hidraw
    node through HIDAPI, else its event node and no hidraw node."""
    nodes = open_pad_nodes(program.proc.pid)
    own = [n for n in nodes if node_address(n) == address.lower()]
    kind = "/dev/input/event" if evdev else "/dev/hidraw"
    if not any(n.startswith(kind) for n in own) or (
            evdev and any(n.startswith("/dev/hidraw") for n in nodes)):
        raise Failure("padquell holds %r open, the pad's own %r; expected its %s node" %
                      (nodes, own, kind))


def wait_bound(address, drivers):
    """Waits until one of the drivers has taken the pad and made its input
    nodes."""
    try:
        wait_for("hid-%s to take the pad" % " or hid-".join(drivers),
                 lambda: hid_driver(address) in drivers and event_nodes(address), 60)
    except Failure as e:
        raise Failure("%s: driver %r, input nodes %r" % (e, hid_driver(address),
                                                        event_nodes(address))) from None
    return hid_driver(address)


class Bus:
    """A private D-Bus with the scripted Bluetooth service on it, or with
    none when standin is None."""

    def __init__(self, standin, work):
        self.work = work
        socket = os.path.join(work, "bus")
        conf = os.path.join(work, "bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><listen>unix:path=%s</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n" % socket)
        self.address = "unix:path=" + socket
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + conf])
        wait_for("dbus-daemon", lambda: os.path.exists(socket), 30)
        self.service = None
        if standin is None:
            return
        fixture = os.path.join(work, "devices")
        with open(fixture, "w") as f:
            f.write(FIXTURE)
        self.log = os.path.join(work, "disconnects")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.service = subprocess.Popen(["python3", standin, fixture, self.log], env=env,
                                        stdout=subprocess.PIPE, text=True)
        if self.service.stdout.readline().strip() != "ready":
            raise Failure("the Bluetooth stand-in did not start")
        # A first listing reads bluetoothctl in and wakes the stand-in: on
        # a busy machine that alone can take much of padquell's 10 s.
        subprocess.run(["bluetoothctl", "devices", "Connected"], env=env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def disconnects(self):
        return read(self.log).splitlines()

    def close(self):
        for p in (self.service, self.daemon):
            if p is not None:
                p.terminate()
                p.wait()


class Pad:
    """A pad emulator (uhid_pad.py unless named), driven line by line."""

    def __init__(self, command=("uhid_pad.py",), label="pad emulator"):
        self.label = label
        self.proc = subprocess.Popen(["python3", os.path.join(HERE, command[0]), *command[1:]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def do(self, line, answer):
        self.send(line)
        self.expect(line, answer)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, line, answer):
        got = self.proc.stdout.readline().strip()
        if got != answer:
            raise Failure("%s: %r answered %r" % (self.label, line, got))

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=30)


class Program:
    """padquell with args; preexec sets up what its parent hands it."""

    def __init__(self, binary, bus, work, extra_env, args=(), preexec=None):
        self.out = os.path.join(work, "stdout")
        self.err = os.path.join(work, "stderr")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address, **extra_env)
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.proc = subprocess.Popen([binary, *args], env=env, preexec_fn=preexec,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def stdout(self):
        return read(self.out)

    def wait_line(self, line, seconds=60):
        try:
            wait_for(repr(line), lambda: line + "\n" in self.stdout(), seconds)
        except Failure as e:
            raise Failure("%s; standard output: %r" % (e, self.stdout())) from None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("padquell did not stop on SIGTERM")


COMBINATION_CAUSE = "PS/Home + North detected"


def combination(name, *addresses, cause=COMBINATION_CAUSE):
    return (f"\n{cause}\nController: {name}\n"
            + "".join(f"Bluetooth MAC: {a}\nDisconnecting Bluetooth device {a}\n"
                      for a in addresses))


NOT_FOUND = "Could not find a connected Bluetooth device matching"
# For a pad with its own address whose listing has waited out the lookup's
# time, and for a pair's second half after that: the look on the bus is not
# taken.
OUT_OF_TIME = 'The request for "%s" ran out of time before its Bluetooth device was found.\n'


def unfound(err):
    """How many of padquell's lines tell of a device not found."""
    return err.count(NOT_FOUND) + err.count(OUT_OF_TIME.split("%s")[1])
# What the start says on a bus without the Bluetooth service.
NO_SERVICE = ("The Bluetooth service (org.bluez) is not running on the system bus: "
              "controllers cannot be disconnected until it starts.\n")


def press_and_expect(program, bus, pad, addresses, disconnects_before, hold="hold ps+triangle",
                     not_found=0, shown_err=repr):
    """Holds Guide (the first of hold's buttons), then the combination; the
    pad's Disconnect calls must be for addresses, in that order, and no
    others, once not_found "Could not find" lines have come too. Returns
    the seconds from the combination to the calls. shown_err tells
    padquell's standard error in a failure. pad can be a list of pads that
    hold the combination at the same moment: padquell is stopped while they
    take it, so that it finds them all holding it."""
    pads = pad if isinstance(pad, list) else [pad]
    not_found_before = unfound(read(program.err))
    for each in pads:
        each.do(hold.split("+")[0], "ok")
    time.sleep(0.3)
    together = len(pads) > 1
    if together:
        os.kill(program.proc.pid, signal.SIGSTOP)
    try:
        for each in pads:
            each.do(hold, "ok")
        if together:
            time.sleep(0.1)  # a report or more from each: one comes every 15 ms
    finally:
        if together:
            os.kill(program.proc.pid, signal.SIGCONT)
    held = time.monotonic()
    try:
        wait_for("the Disconnect calls",
                 lambda: (len(bus.disconnects()) >= disconnects_before + len(addresses)
                          and unfound(read(program.err)) >= not_found_before + not_found),
                 60)
    except Failure:
        pass  # what came instead is told below
    took = time.monotonic() - held
    time.sleep(0.5)  # another call would show by now
    for each in pads:
        each.do("release", "ok")
    got = bus.disconnects()[disconnects_before:]
    if got != ["disconnect %s hci0" % a for a in addresses]:
        raise Failure("Disconnect calls %r, expected those of %r, after %.1f s; standard error: %s"
                      % (got, addresses, took, shown_err(read(program.err))))
    for address in addresses:
        program.wait_line("Disconnecting Bluetooth device " + address, 10)
    return took


def check(binary, bus, extra_env, kind, address, replug):
    model, hidapi_name, evdev_name, driver = kind[:4]
    name = evdev_name if extra_env.get("SDL_JOYSTICK_HIDAPI") == "0" else hidapi_name
    connected = "Controller connected: %s\n" % name
    # The service is shared by the checks of one binary: this check's calls
    # are the ones logged from here on.
    before = len(bus.disconnects())
    with tempfile.TemporaryDirectory() as work:
        pad = Pad()
        program = None
        try:
            program = Program(binary, bus, work, extra_env)
            program.wait_line(" Padquell", 60)
            pad.do("create %s %s" % (address.lower(), model), "created")
            bound = wait_bound(address, driver)
            made = time.monotonic()
            program.wait_line(connected.rstrip("\n"))
            announced = time.monotonic() - made
            evdev = extra_env.get("SDL_JOYSTICK_HIDAPI") == "0" or model in READ_THROUGH_EVDEV
            check_sdl_path(program, address, evdev)
            took = press_and_expect(program, bus, pad, [address], before)
            expected = BANNER + connected + combination(name, address)
            if replug:
                pad.do("destroy", "destroyed")
                time.sleep(2)
                if program.proc.poll() is not None:
                    raise Failure("padquell ended when the pad went away")
                pad.do("create %s %s" % (SECOND_PAD.lower(), model), "created")
                wait_bound(SECOND_PAD, driver)
                wait_for("the second pad", lambda: program.stdout().count(connected) == 2, 60)
                press_and_expect(program, bus, pad, [SECOND_PAD], before + 1)
                expected += connected + combination(name, SECOND_PAD)
            status = program.stop()
            out, err = program.stdout(), read(program.err)
            program = None
            if status != 0:
                raise Failure("exit status %d" % status)
            if out != expected:
                raise Failure("standard output was:\n%s\nexpected:\n%s" % (out, expected))
            # SDL may announce a joystick of the pad's nodes that it has
            # taken away again when padquell opens it (seen once in 20 runs
            # on two cores, a DualShock 4 on evdev): SDL's own words, and the
            # leak SDL 3.2.10 reports for it. Nothing else may be there.
            if LEAKED.sub("", OPEN_FAILED_ALONE.sub("", err)) or \
                    (LEAKED.search(err) and not OPEN_FAILED_ALONE.search(err)):
                raise Failure("standard error: " + err)
            return "hid-%s; SDL: %r, %.1f s after the driver took it; disconnected %.1f s after " \
                "the combination: %s" % (bound, name, announced, took, ", ".join(
                    line.split()[1] for line in bus.disconnects()[before:]))
        finally:
            if program is not None:
                program.proc.kill()
                program.proc.wait()
            pad.close()


# The Joy-Con checks run padquell with SDL's log of its input devices on:
# which halves SDL added, joined and removed, in its own words. Those lines
# are SDL's; everything else on standard error is padquell's.
SDL_LOG_ENV = {"SDL_LOGGING": "input=debug"}
SDL_LOG = re.compile(r"^(?:(?:Added|Removing) HIDAPI device '.*|HIDAPI_SetupDeviceDriver\(\) "
                     r"couldn't open .*|Using udev for (?:HIDAPI )?joystick device discovery)\n",
                     re.M)
# Where SDL joins halves, a gamepad it announces can be gone when padquell
# opens it: a lone half it has just joined to a pair, a half it re-adds
# alone while its pair is being taken away (whose reads fail, or whose
# answers stop as it goes), a pair it takes apart to join again.
OPEN_FAILED = re.compile(r"^SDL_OpenGamepad failed: (?:Couldn't find mapping for device \(\d+\)|"
                         r"HIDAPI device disconnected while opening|"
                         r"Couldn't load stick calibration)\n", re.M)
# Without joining (evdev, or a lone half), only the first can happen.
OPEN_FAILED_ALONE = re.compile(r"^SDL_OpenGamepad failed: Couldn't find mapping for device "
                               r"\(\d+\)\n", re.M)
# SDL 3.2.10 frees a gamepad whose open failed without forgetting it, and
# names it at exit.
LEAKED = re.compile(r"^Leaked SDL_Gamepad \(0x[0-9a-f]+\)\n", re.M)
ANNOUNCED = re.compile(r"Controller connected: (.*)\n")
COMBINATION = re.compile(r"\n(?:PS/Home \+ North detected|Idle for \S+)\nController: .*\n"
                         r"(?:Bluetooth MAC: .*\nDisconnecting Bluetooth device .*\n)*")


def output_items(out):
    """padquell's standard output after the banner as ("connected", name)
    and ("combination", text) items, and what is left that is neither."""
    if not out.startswith(BANNER):
        return [], out
    items, rest = [], out[len(BANNER):]
    while rest:
        m = ANNOUNCED.match(rest)
        if m:
            items.append(("connected", m.group(1)))
        else:
            m = COMBINATION.match(rest)
            if not m:
                break
            items.append(("combination", m.group(0)))
        rest = rest[m.end():]
    return items, rest


def output_fault(out, plan, joining, halves, sdl_log):
    """Why padquell's output differs from what the player must see by plan,
    a list of ("connected", name), ("combination", text) and ("removed",
    names of the halves) steps, or None; and how many of plan's steps it
    has shown so far.

    Where SDL joins halves (joining), it may announce more than the plan:
    the pair again when it takes it apart and joins it anew, as often as
    its log says it made a pair, and a half alone (one of halves, no more
    often than its log added it) while it rejoins it, or while that half's
    pair is being taken away. Nothing else may differ."""
    if not out.startswith(BANNER):
        return None if BANNER.startswith(out) else "no banner", 0
    # A line being written, or a combination's lines, are judged once whole.
    items, rest = output_items(out[:out.rfind("\n") + 1])
    if rest and not rest.startswith(("\nPS/Home", "\nIdle for")):
        return "a line that is neither an announcement nor a combination", 0
    done = 0
    lone = []  # halves announced alone that SDL has not joined again yet
    going = set()  # the names of halves taken away, which may come alone

    def past_removals():
        nonlocal done
        while done < len(plan) and plan[done][0] == "removed":
            going.update(plan[done][1])
            done += 1

    for kind, text in items:
        past_removals()
        if kind == "connected" and text == JOINED:
            lone = []
        if done < len(plan) and (kind, text) == plan[done]:
            done += 1
        elif kind == "connected" and joining and text == JOINED:
            pass
        elif kind == "connected" and joining and text in halves:
            if text not in going:
                lone.append(text)
        else:
            expected = plan[done][1] if done < len(plan) else "nothing more"
            return "got %r where the player must see %r" % (text, expected), done
    past_removals()
    if joining:
        names = [text for kind, text in items if kind == "connected"]
        for name in {JOINED} | halves:
            made = sdl_log.count("Added HIDAPI device '%s'" % name)
            if names.count(name) > made:
                return ("%d announcements of %r, but SDL's log made it %d times" %
                        (names.count(name), name, made)), done
    if lone and done >= len(plan):
        return "%r announced alone and never joined again" % lone, done
    return None, done


def sdl_log_lines(err):
    """SDL's log in err, each device line cut to its name, serial, node and
    driver."""
    return "".join(re.sub(r" VID .*serial ([^,]*),.* path = (\S+), driver = (\S+).*",
                          r" serial \1, \2, \3", line)
                   for line in SDL_LOG.findall(err))


def wait_taken_away(program, addresses, evdev):
    """Waits until SDL has let go of the halves taken away, and has done
    with what that changed: padquell holds no node of a gone device, SDL's
    log has removed each (through HIDAPI), and neither padquell's output
    nor SDL's log has changed for a second."""
    serials = [a.lower().replace(":", "[-:]") for a in addresses]

    def let_go():
        err = read(program.err)
        held = [n for n in open_pad_nodes(program.proc.pid) if n.endswith("(deleted)")]
        return not held and (evdev or all(
            re.search(r"^Removing HIDAPI device .* serial %s," % s, err, re.M) for s in serials))

    try:
        wait_for("SDL to let go of %s" % ", ".join(addresses), let_go, 60)
    except Failure as e:
        raise Failure("%s; SDL's log:\n%s" % (e, sdl_log_lines(read(program.err)))) from None
    seen = None
    quiet_since = time.monotonic()
    deadline = quiet_since + 60
    while time.monotonic() < deadline:
        now = (program.stdout(), read(program.err))
        if now != seen:
            seen, quiet_since = now, time.monotonic()
        elif time.monotonic() - quiet_since >= 1:
            return
        time.sleep(0.1)
    raise Failure("SDL's log and padquell's output did not settle in 60 s")


def check_joycons(binary, bus, check_case):
    """Joy-Cons made one after another (or before padquell starts), and
    their combinations, by the table above."""
    _, evdev, halves, announced, steps, at_start = check_case
    extra_env = dict(SDL_LOG_ENV, **({"SDL_JOYSTICK_HIDAPI": "0"} if evdev else {}))
    idle = any(step[1] == IDLE for step in steps)
    models = {model for model, _ in halves}
    joining = not evdev and models == {"joycon-l", "joycon-r"}
    half_names = {"joycon-l": JOYCON_L, "joycon-r": JOYCON_R}
    lone_names = {half_names[m] for m in models}
    plan = [("connected", line) for line in announced]
    for step in steps:
        if step[0] is None:
            plan.append(("removed", {half_names[halves[i][0]] for i in step[1]}))
        else:
            plan += [("combination", combination(
                step[2], *step[3], cause=IDLE_CAUSE if step[1] == IDLE else COMBINATION_CAUSE))
            ] * (len(step[0]) if isinstance(step[0], tuple) else 1)
    first = before = len(bus.disconnects())
    noted = ""
    pads = []
    program = None

    def told(fault=None):
        err = read(program.err)
        return ("%sstandard output was:\n%s\nwhat the player must see:\n%s\n"
                "padquell's standard error: %r\nSDL's log:\n%s" % (
                    fault + "\n" if fault else "", program.stdout(), BANNER + "".join(
                        "Controller connected: %s\n" % p[1] if p[0] == "connected" else
                        p[1] if p[0] == "combination" else "(halves taken away)\n"
                        for p in plan), SDL_LOG.sub("", err), sdl_log_lines(err)))

    def shown(count):
        """Waits until padquell's output has shown plan's first count steps,
        and nothing the player must not see."""
        def ready():
            fault, done = output_fault(program.stdout(), plan, joining, lone_names,
                                       read(program.err))
            if fault:
                raise Failure(told(fault))
            return done >= count
        try:
            wait_for("the announcements", ready, 60)
        except Failure as e:
            if str(e).startswith("timed out"):
                raise Failure("%s\n%s" % (e, told())) from None
            raise

    with tempfile.TemporaryDirectory() as work:
        try:
            def make(model, address):
                pad = Pad()
                pads.append(pad)
                pad.do("create %s %s" % (address.lower(), model), "created")
                wait_bound(address, ("nintendo",))

            if at_start:
                for model, address in halves:
                    make(model, address)
                program = Program(binary, bus, work, extra_env, IDLE_ARGS if idle else ())
                shown(len(announced))
                shown_at = announced_at(program)
            else:
                program = Program(binary, bus, work, extra_env)
                program.wait_line(" Padquell", 60)
                for count, (model, address) in enumerate(halves, 1):
                    make(model, address)
                    shown(count)
            for _, address in halves:
                check_sdl_path(program, address, evdev)
            for step in steps:
                if step[0] is None:
                    for index in step[1]:
                        pads[index].do("destroy", "destroyed")
                    wait_taken_away(program, [halves[i][1] for i in step[1]], evdev)
                    continue
                index, hold, name, addresses, not_found = step[:5]
                if hold == IDLE:
                    ended = wait_idle_end(program, bus, addresses, before, shown_at)
                    noted = "; ended %.2f s after its announcement" % ended
                    before += len(addresses)
                    continue
                hung = step[5:] == (STALLED,)
                if hung:
                    os.kill(bus.service.pid, signal.SIGSTOP)
                try:
                    pressed = [pads[i] for i in index] if isinstance(index, tuple) else pads[index]
                    took = press_and_expect(program, bus, pressed, addresses, before, hold,
                                            not_found,
                                            lambda err: "%r; SDL's log:\n%s" % (
                                                SDL_LOG.sub("", err), sdl_log_lines(err)))
                except Failure as e:
                    raise Failure("%s on %r must disconnect %s%s: %s" % (
                        hold[len("hold "):], name, ", ".join(addresses) or "nothing",
                        ' and tell %d times "%s"' % (not_found, NOT_FOUND) if not_found else "",
                        e)) from None
                finally:
                    if hung:
                        os.kill(bus.service.pid, signal.SIGCONT)
                if hung:
                    if took > STALLED_LIMIT:
                        raise Failure("both halves' lookups took %.1f s, more than %d s"
                                      % (took, STALLED_LIMIT))
                    noted = "; both halves' hung lookups: %.1f s" % took
                before += len(addresses)
            status = program.stop()
            # Both read once it has ended: SDL may make a pair again up to
            # the stop, and its log must count that announcement too.
            out, err = program.stdout(), read(program.err)
            if status != 0:
                raise Failure("exit status %d; %s" % (status, told()))
            fault, done = output_fault(out, plan, joining, lone_names, err)
            if fault or done < len(plan) or output_items(out)[1]:
                raise Failure(told(fault))
            own = SDL_LOG.sub("", err)
            failed = (OPEN_FAILED if joining else OPEN_FAILED_ALONE).findall(own)
            leaked = LEAKED.findall(own)
            not_found = "".join((OUT_OF_TIME % step[2] if step[5:] == (STALLED,) else
                                 '%s "%s".\n' % (NOT_FOUND, step[2])) * step[4]
                                for step in steps if step[0] is not None)
            own = LEAKED.sub("", (OPEN_FAILED if joining else OPEN_FAILED_ALONE).sub("", own))
            # A failed open is tried again a few times, silently: each try
            # that fails leaks once more in SDL 3.2.10.
            if own != not_found or (leaked and not failed):
                raise Failure("padquell's standard error: %r, expected %r (and SDL's own "
                              "words for a pad it took away before padquell opened it); "
                              "SDL's log:\n%s" % (SDL_LOG.sub("", err), not_found,
                                                  sdl_log_lines(err)))
            program = None
            extra = len([1 for kind, _ in output_items(out)[0] if kind == "connected"]) \
                - len(announced)
            return "hid-nintendo; SDL: %r; disconnected: %s; open failures: %d%s%s" % (
                announced, ", ".join(line.split()[1] for line in bus.disconnects()[first:])
                or "nothing", len(failed),
                "; %d more announcements, of pads SDL took apart or made again" % extra
                if extra else "", noted)
        finally:
            if program is not None:
                program.proc.kill()
                program.proc.wait()
            for pad in pads:
                pad.close()


HOLD_PAD = "00:00:5E:00:53:33"


def check_hold_through_wait(binary, evdev):
    """Guide + North held while the lookup waits out its 10 s on a bus with
    no Bluetooth service: what the pad reported meanwhile, which SDL hands
    on at once after the wait, must not count as a new press. Released and
    pressed again, it must."""
    extra_env = {"SDL_JOYSTICK_HIDAPI": "0"} if evdev else {}
    detected = "\nPS/Home + North detected\n"
    with tempfile.TemporaryDirectory() as work:
        bus = Bus(None, work)
        pad = Pad()
        program = None
        try:
            program = Program(binary, bus, work, extra_env)
            program.wait_line(" Padquell", 60)
            pad.do("create %s ds4" % HOLD_PAD.lower(), "created")
            wait_bound(HOLD_PAD, DS4[3])
            program.wait_line("Controller connected: PS4 Controller")
            pad.do("hold ps", "ok")
            time.sleep(0.3)
            pad.do("hold ps+triangle", "ok")
            began = time.monotonic()
            # A finger shifts on North while the lookup waits: the pad
            # reports it up and down again, and SDL hands both on at once
            # after the wait (through evdev from the event node's queue,
            # through HIDAPI from the first reports hidraw kept).
            time.sleep(0.3)
            pad.do("hold ps", "ok")
            time.sleep(0.1)
            pad.do("hold ps+triangle", "ok")
            wait_for("the lookup to give up", lambda: unfound(read(program.err)) == 1, 30)
            waited = time.monotonic() - began
            time.sleep(3)  # held on, well past the drains after the wait
            if program.stdout().count(detected) != 1:
                raise Failure("one hold through a %.1f s wait gave %d requests: %r" %
                              (waited, program.stdout().count(detected), program.stdout()))
            pad.do("release", "ok")
            time.sleep(0.5)
            pad.do("hold ps", "ok")
            time.sleep(0.3)
            pad.do("hold ps+triangle", "ok")
            wait_for("the second press's request",
                     lambda: program.stdout().count(detected) == 2, 10)
            wait_for("the second lookup to give up",
                     lambda: unfound(read(program.err)) == 2, 30)
            pad.do("release", "ok")
            status = program.stop()
            out, err = program.stdout(), read(program.err)
            program = None
            expected = (BANNER + "Controller connected: PS4 Controller\n"
                        + "\nPS/Home + North detected\nController: PS4 Controller\n" * 2)
            if status != 0 or out != expected:
                raise Failure("exit status %d, standard output:\n%s\nexpected:\n%s" %
                              (status, out, expected))
            if err != NO_SERVICE + OUT_OF_TIME % "PS4 Controller" * 2:
                raise Failure("standard error: %r" % err)
            return "one request for a hold through a %.1f s wait, and one for the next press" % \
                waited
        finally:
            if program is not None:
                program.proc.kill()
                program.proc.wait()
            pad.close()
            bus.close()


# ---- sleeping with no pad open

SLEEP_WINDOW = 10
# The emulated machine slows with the host: the pad's making, the kernel's
# and udev's work come into the announcement, whose bound here only catches
# a pad that is not seen at once (0.05-0.1 s through HIDAPI, 0.4-0.5 s
# through evdev on two quiet cores).
SLEEP_ANNOUNCE_BOUND = 3.0
SLEEP_PADS = ["00:00:5E:00:53:7A", "00:00:5E:00:53:7B", "00:00:5E:00:53:7C",
              "00:00:5E:00:53:7D"]


def wake_ups(pid):
    """Voluntary switches of all of the process's threads: each sleep that
    ends, and each wait on a lock."""
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            total += int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", read(status),
                                   re.M).group(1))
        except (AttributeError, OSError):
            pass  # a thread that has just ended
    return total


def check_sleep(binary, bus, evdev):
    extra_env = {"SDL_JOYSTICK_HIDAPI": "0"} if evdev else {}
    name = DS4[2] if evdev else DS4[1]
    connected = "Controller connected: %s" % name
    addresses = SLEEP_PADS[2:] if evdev else SLEEP_PADS[:2]
    with tempfile.TemporaryDirectory() as work:
        pad = Pad()
        program = None
        try:
            program = Program(binary, bus, work, extra_env)
            program.wait_line(" Padquell", 60)
            times = []
            for n, address in enumerate(addresses):
                # Past the asks that the start, or the last pad's going, set
                # off (SDL's own start goes on for a second or two), and the
                # devices' last news, which comes late on a busy machine:
                # then three seconds without a wake-up, within 30 s.
                time.sleep(2)
                seen = [wake_ups(program.proc.pid)]

                def asleep():
                    seen.append(wake_ups(program.proc.pid))
                    return len(seen) > 3 and seen[-1] == seen[-4]

                wait_for("padquell to fall asleep", asleep, 30, every=1)
                before = seen[-1]
                time.sleep(SLEEP_WINDOW)
                woke = wake_ups(program.proc.pid) - before
                if woke != 0:
                    raise Failure("%d wake-ups in %d s with no pad open" % (woke, SLEEP_WINDOW))
                made = time.time()
                pad.do("create %s ds4" % address.lower(), "created")
                wait_for("the announcement", lambda: program.stdout().count(connected) == n + 1,
                         60)
                times.append(announced_at(program) - made)
                if times[-1] > SLEEP_ANNOUNCE_BOUND:
                    raise Failure("announced %.2f s after the pad was made" % times[-1])
                pad.do("destroy", "destroyed")
            status = program.stop()
            program = None
            if status != 0:
                raise Failure("exit status %d" % status)
            return "0 wake-ups in %d s with no pad, twice; announced %s s after each pad was " \
                "made" % (SLEEP_WINDOW, " and ".join("%.2f" % t for t in times))
        finally:
            if program is not None:
                program.proc.kill()
                program.proc.wait()
            pad.close()


# ---- pads left idle: --idle-off 4s
#
#   idle, idle-evdev
#            four DualShock 4 pads there when padquell starts: one
#            untouched, one whose stick rests off centre and jitters by less
#            than an eighth of its range, one moved now and then, and one
#            whose disconnection fails. Each pad left idle must be warned
#            with a weak rumble (its output report) a second before its
#            end, and ended; the moving pad never; the failing one tried
#            again only after another duration
#   idle-stop, idle-stop-evdev
#            one DualShock 4 left idle under four padquell processes at
#            once, each stopped with SIGTERM once its request has begun
#            after the warning: three whose lookup hangs (a bus with no
#            Bluetooth service), one plain, one with a preloaded library's
#            thread that takes signals, one whose parent blocked SIGTERM;
#            and one whose parent ignored SIGCHLD, its disconnection
#            failing: each must end within a second, status 0, its child
#            gone, and the failure be told with bluetoothctl's status

IDLE_PADS = {False: {"untouched": "00:00:5E:00:53:70", "jittering": "00:00:5E:00:53:71",
                     "moving": "00:00:5E:00:53:72", "failing": "00:00:5E:00:53:73"},
             True: {"untouched": "00:00:5E:00:53:74", "jittering": "00:00:5E:00:53:75",
                    "moving": "00:00:5E:00:53:76", "failing": "00:00:5E:00:53:77"}}
IDLE_STOP_PADS = {False: "00:00:5E:00:53:78", True: "00:00:5E:00:53:79"}
FAILING = [pads["failing"] for pads in IDLE_PADS.values()] + list(IDLE_STOP_PADS.values())
FIXTURE += "".join("%s\t%s\t%s\n" % (a, DS4[4], "fail" if a in FAILING else "1")
                   for a in sorted(set(FAILING) | {a for p in IDLE_PADS.values()
                                                   for a in p.values()}))
# A stick off centre by a quarter of its range, shaken by 5 of 255 to
# either side: SDL reads at most 10 apart, 2570 of its 32767.
JITTER = "stick 192 5"
WANDER_EVERY = 1.0
STOP_LIMIT = 1.0


def disconnect_failed(address):
    return ('Could not disconnect Bluetooth device %s: bluetoothctl exited with status 1 '
            '("Failed to disconnect: org.bluez.Error.Failed").' % address)


class Timeline:
    """When each line of padquell's standard output and error, and each
    Disconnect call, came: seconds since the epoch, the file's time when
    the line was first read."""

    def __init__(self, program, bus):
        self.files = {"out": program.out, "err": program.err, "calls": getattr(bus, "log", "")}
        self.skip = {"calls": len(bus.disconnects()) if self.files["calls"] else 0}
        self.lines = {name: [] for name in self.files}

    def poll(self):
        for name, path in self.files.items():
            # The time after the read: a line written between a look at the
            # time and the read would be timed by the write before it,
            # seconds early.
            try:
                text = read(path)
                when = os.stat(path).st_mtime
            except (FileNotFoundError, NotADirectoryError):
                continue
            whole = text[:text.rfind("\n") + 1].splitlines()[self.skip.get(name, 0):]
            seen = self.lines[name]
            seen += [(when, line) for line in whole[len(seen):]]

    def times(self, name, text):
        return [when for when, line in self.lines[name] if line == text]

    def requests(self):
        """Each idle request on standard output: (when it began, the
        address it named or None)."""
        out = self.lines["out"]
        found = []
        for i, (when, line) in enumerate(out):
            if line == IDLE_CAUSE:
                named = out[i + 2][1] if i + 2 < len(out) else ""
                found.append((when, named[len("Bluetooth MAC: "):]
                              if named.startswith("Bluetooth MAC: ") else None))
        return found


def rumbles(pad, every=False):
    """The warnings the pad was sent, as (time, weak motor's level): the
    first report of each rumble, one that comes a second or more after the
    one before, or every report."""
    pad.proc.stdin.write("rumbles\n")
    pad.proc.stdin.flush()
    words = pad.proc.stdout.readline().split()
    if words[:1] != ["rumbles"]:
        raise Failure("pad emulator: rumbles answered %r" % words)
    reports = [(float(t), int(level)) for t, level in (w.split(":") for w in words[1:])]
    return [r for i, r in enumerate(reports)
            if every or i == 0 or r[0] - reports[i - 1][0] >= 1.0]


def within(what, seconds, low, high):
    if not low - EARLY <= seconds <= high + LATE:
        raise Failure("%s %.2f s, outside %.1f-%.1f s" % (what, seconds, low, high))
    return seconds


def wait_idle_end(program, bus, addresses, before, announced):
    """Waits for the Disconnect calls of an idle pad's addresses; returns
    the seconds from its announcement to its request, which must be the
    duration."""
    try:
        wait_for("the idle pad's Disconnect calls",
                 lambda: len(bus.disconnects()) >= before + len(addresses), IDLE_OFF + 30)
    except Failure:
        pass  # what came instead is told below
    got = bus.disconnects()[before:]
    if got != ["disconnect %s hci0" % a for a in addresses]:
        raise Failure("Disconnect calls %r, expected those of %r; standard output: %r" %
                      (got, addresses, program.stdout()))
    timeline = Timeline(program, bus)
    timeline.poll()
    began = timeline.times("out", IDLE_CAUSE)
    if len(began) != 1:
        raise Failure("%d idle requests: %r" % (len(began), program.stdout()))
    # SDL's first reports of a joined pair move its sticks from where the
    # open left them, which is a use: the count may start once more.
    return within("from the announcement to the request", began[0] - announced, IDLE_OFF,
                  2 * IDLE_OFF + 1)


def check_idle(binary, bus, evdev):
    extra_env = {"SDL_JOYSTICK_HIDAPI": "0"} if evdev else {}
    addresses = IDLE_PADS[evdev]
    roles = {a: r for r, a in addresses.items()}
    name = DS4[2] if evdev else DS4[1]
    connected = "Controller connected: " + name
    failing = addresses["failing"]
    ended = ("untouched", "jittering")
    with tempfile.TemporaryDirectory() as work:
        pads = {}
        program = None
        try:
            def make(roles_made):
                for role in roles_made:
                    pads[role] = Pad()
                    pads[role].do("create %s ds4" % addresses[role].lower(), "created")
                for role in roles_made:
                    wait_bound(addresses[role], DS4[3])

            def announcements(count):
                def shown():
                    timeline.poll()
                    return len(timeline.times("out", connected)) >= count
                wait_for("%d announcements" % count, shown, 60, 0.01)
                return timeline.times("out", connected)

            # The untouched pad alone first, so that its times are its own;
            # then the others at once.
            make(["untouched"])
            program = Program(binary, bus, work, extra_env, IDLE_ARGS)
            timeline = Timeline(program, bus)
            announced = announcements(1)[0]
            make(["jittering", "moving", "failing"])
            pads["jittering"].do(JITTER, "ok")
            pads["moving"].do("wander %g" % WANDER_EVERY, "ok")
            others = announcements(4)[1:]
            # When each pad's duration is over, at the earliest and latest.
            due = {a: (min(others) + IDLE_OFF, max(others) + IDLE_OFF) for a in addresses.values()}
            due[addresses["untouched"]] = (announced + IDLE_OFF,) * 2
            # A pad ended goes, as its link's end takes it away. The failing
            # one is tried twice; then it and the moving one are watched
            # for a while more.
            gone = set()
            # On a busy machine one request, lookup and disconnection, has
            # taken 10 s: the loop ends as soon as every call has come.
            deadline = max(others) + 4 * IDLE_OFF + 60
            done_at = None
            while time.time() < deadline and (done_at is None or time.time() < done_at):
                timeline.poll()
                got = [line for _, line in timeline.lines["calls"]]
                for role in ended:
                    if role not in gone and "disconnect %s hci0" % addresses[role] in got:
                        # Not waited for: the kernel's removal takes seconds
                        # on a busy emulated machine, and the lines that come
                        # meanwhile must be timed as they come.
                        pads[role].send("destroy")
                        gone.add(role)
                if done_at is None and len(gone) == len(ended) and \
                        got.count("disconnect %s hci0" % failing) >= 2:
                    done_at = max(time.time() + 1.5, max(others) + 2 * IDLE_OFF + 1)
                time.sleep(0.02)
            stopped = time.time()
            for role in gone:
                pads[role].expect("destroy", "destroyed")
            status = program.stop()
            timeline.poll()
            out, err = program.stdout(), read(program.err)
            program = None
            requests = timeline.requests()
            got = [line for _, line in timeline.lines["calls"]]
            want = sorted(["disconnect %s hci0" % addresses[r] for r in ended] +
                          ["disconnect %s hci0" % failing] * 2)
            told = "Disconnect calls %r; standard output:\n%s\nstandard error: %r" % (
                got, out, err)
            try:
                if status != 0:
                    raise Failure("exit status %d; %s" % (status, told))
                if addresses["jittering"] not in [a for _, a in requests]:
                    raise Failure("the jittering pad was never ended; " + told)
                if addresses["moving"] in [a for _, a in requests] or rumbles(pads["moving"]):
                    raise Failure("the moving pad was warned %r or ended; %s" % (
                        rumbles(pads["moving"]), told))
                if sorted(got) != want:
                    raise Failure("expected the calls %r; %s" % (want, told))
                # On a slow machine the untouched pad can end before the others
                # are announced: the announcements are counted apart.
                expected = BANNER + (connected + "\n") * 4 + "".join(
                    combination(name, a, cause=IDLE_CAUSE) for _, a in requests)
                if out.count(connected + "\n") == 4:
                    out = BANNER + (connected + "\n") * 4 + out[len(BANNER):].replace(
                        connected + "\n", "")
                failures = (disconnect_failed(failing) + "\n") * 2
                if out != expected or LEAKED.sub("", OPEN_FAILED_ALONE.sub("", err)) != failures:
                    raise Failure("standard output was:\n%s\nexpected:\n%s\nstandard error: %r, "
                                  "expected %r" % (out, expected, err, failures))
                # The requests run one after another: each begins once its pad
                # is due and the one before is over, as its Disconnect call or
                # its failure tells.
                report = []
                free = announced
                failed = timeline.times("err", disconnect_failed(failing))
                for began, address in requests:
                    role = roles[address]
                    early, late = due[address]
                    if role == "failing" and failed[0] < began:
                        early = late = failed[0] + IDLE_OFF
                        report.append("failing pad tried again %.2f s after its failure" % within(
                            "from the failure to the next try", began - failed[0], IDLE_OFF,
                            IDLE_OFF + 1))
                    if began < early - EARLY:
                        raise Failure("the %s pad's request came %.2f s before it was due" % (
                            role, early - began))
                    within("the %s pad's request after it was due and the one before had ended" %
                           role, began - max(early, free), 0, late - early + 1)
                    shown = [(round(t - announced, 2), level) for t, level in rumbles(pads[role])]
                    # A rumble is timed when the pad reads it, through the
                    # kernel's driver and its work queue: on a busy emulated
                    # machine seen 2 s and more after it was sent. The warning,
                    # sent a lead before the request, can then be timed after it.
                    warnings = [t for t, level in rumbles(pads[role])
                                if early - WARNING_LEAD - EARLY <= t <= began + LATE and level == 64]
                    if len(warnings) != 1:
                        raise Failure("the %s pad's request %.2f s after the first announcement came "
                                      "after the rumbles %r (s, weak motor); expected one of 64 from "
                                      "%.1f s" % (role, began - announced, shown,
                                                  early - WARNING_LEAD - announced))
                    within("the %s pad's warning after it was due" % role,
                           warnings[0] - (early - WARNING_LEAD), 0, late - early + 1)
                    calls = [t for t, line in timeline.lines["calls"]
                             if line == "disconnect %s hci0" % address and t >= began - EARLY]
                    after = [t for t in failed if t >= began - EARLY]
                    if not calls or (role == "failing" and not after):
                        # Only the last request may have been cut short by the
                        # stop; its call and lines are not all there.
                        if (began, address) != requests[-1]:
                            raise Failure("the %s pad's request %.2f s after the first "
                                          "announcement has no Disconnect call or failure" % (
                                              role, began - announced))
                        break
                    call = min(calls)
                    if role == "untouched":
                        report.insert(0, "untouched pad: warning %.2f s, request %.2f s, Disconnect "
                                      "call %.2f s after its announcement" % (
                                          warnings[0] - announced, began - announced,
                                          call - announced))
                    free = call if role != "failing" else min(after)
            except Failure as e:
                timed = sorted([(t, name, line) for name in timeline.lines
                                for t, line in timeline.lines[name]] +
                               [(t, "rumble", "%s pad, %d" % (role, level))
                                for role in pads for t, level in rumbles(pads[role], True)])
                raise Failure("%s; the lines, calls and rumbles as timed, from the first "
                              "announcement:\n%s" % (e, "".join(
                                  "  %6.2f %s %s\n" % (t - announced, name, line)
                                  for t, name, line in timed))) from None
            report.append("moving pad kept %.1f s, never warned" % (stopped - min(others)))
            return "; ".join(report) + "; requests in order: " + ", ".join(
                roles[a] for _, a in requests)
        finally:
            if program is not None:
                program.proc.kill()
                program.proc.wait()
            for pad in pads.values():
                pad.close()


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        fields = read(stat).rsplit(")", 1)[-1].split()
        if len(fields) > 1 and fields[1] == str(pid):
            found.append(int(stat.split("/")[2]))
    return found


def still_running(pids):
    """Those of pids that run still: not gone, nor a zombie."""
    return [p for p in pids if read("/proc/%d/stat" % p).rsplit(")", 1)[-1].split()[:1]
            not in ([], ["Z"])]


def block_sigterm():
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])


def ignore_sigchld():
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)


def check_idle_stop(binary, bus, evdev, preload):
    extra_env = {"SDL_JOYSTICK_HIDAPI": "0"} if evdev else {}
    address = IDLE_STOP_PADS[evdev]
    name = DS4[2] if evdev else DS4[1]
    # Which bus, what else its environment has, and what its parent does.
    setups = {"plain": (None, {}, None),
              "blocked": (None, {}, block_sigterm),
              "sigchld": (bus, {}, ignore_sigchld)}
    if preload:
        setups["thread"] = (None, {"LD_PRELOAD": preload, "PADQUELL_TEST_SIGNAL_THREAD": "1"},
                            None)
    with tempfile.TemporaryDirectory() as work:
        hung = Bus(None, work)
        pad = Pad()
        programs = {}
        try:
            pad.do("create %s ds4" % address.lower(), "created")
            wait_bound(address, DS4[3])
            for what, (on, env, preexec) in setups.items():
                own = os.path.join(work, what)
                os.mkdir(own)
                # A runtime directory each: one Padquell runs per user's.
                programs[what] = Program(binary, on or hung, own,
                                         dict(extra_env, XDG_RUNTIME_DIR=own, **env), IDLE_ARGS,
                                         preexec)
            announced = {}
            for what, program in programs.items():
                program.wait_line("Controller connected: " + name)
                announced[what] = announced_at(program)
            # Each is stopped once its request has come to where it waits:
            # the lookup that hangs, or past the disconnection that failed.
            last = {what: "Controller: " + name for what in programs}
            last["sigchld"] = "Disconnecting Bluetooth device " + address
            failed = disconnect_failed(address) + "\n"
            stops = {}
            left = {}
            began = {}
            deadline = time.time() + IDLE_OFF + 30
            while len(stops) < len(programs) and time.time() < deadline:
                for what, program in programs.items():
                    if what in stops:
                        continue
                    out = program.stdout()
                    if what not in began and IDLE_CAUSE in out:
                        began[what] = announced_at(program)
                    ready = out.endswith(last[what] + "\n") and (
                        what != "sigchld" or failed in read(program.err))
                    if ready and time.time() >= began[what] + 0.5:
                        left[what] = children(program.proc.pid)
                        sent = time.time()
                        program.proc.send_signal(signal.SIGTERM)
                        try:
                            status = program.proc.wait(timeout=IDLE_OFF + 10)
                        except subprocess.TimeoutExpired:
                            status = None
                        stops[what] = (time.time() - sent, status)
                time.sleep(0.02)
            # Each process's own, which the others' may follow closely.
            warned = rumbles(pad, every=True)
            # Every process's faults are told: one's slow stop can cost
            # another its expected lines.
            report = []
            faults = []
            for what, program in programs.items():
                out, err = program.stdout(), read(program.err)
                told = "standard output:\n%s\nstandard error: %r" % (out, err)
                if what not in stops:
                    faults.append("%s: its request never came to its wait; %s" % (what, told))
                    continue
                took, status = stops[what]
                if status != 0 or took > STOP_LIMIT + LATE:
                    faults.append("%s: SIGTERM during the request ended it after %.2f s, status "
                                  "%r; %s" % (what, took, status, told))
                if still_running(left[what]):
                    faults.append("%s: its children %r were left running" % (
                        what, still_running(left[what])))
                expected = BANNER + "Controller connected: %s\n\n%s\nController: %s\n" % (
                    name, IDLE_CAUSE, name)
                if what == "sigchld":
                    expected = BANNER + "Controller connected: %s\n" % name + combination(
                        name, address, cause=IDLE_CAUSE)
                own = LEAKED.sub("", OPEN_FAILED_ALONE.sub("", err))
                # The hung bus has no Bluetooth service: the start says so, or,
                # where the machine is too slow to answer within its second,
                # that it could not reach the bus.
                if what != "sigchld" and re.match(r"Could not reach the system bus at \S+: "
                                                  r"controllers cannot be disconnected until "
                                                  r"it runs\.\n$", own):
                    own = NO_SERVICE
                if out != expected or own != (failed if what == "sigchld" else NO_SERVICE):
                    faults.append("%s: standard output was:\n%s\nexpected:\n%s\nstandard error: "
                                  "%r" % (what, out, expected, err))
                warnings = [t for t, level in warned
                            if announced[what] + IDLE_OFF - WARNING_LEAD - EARLY <= t < began[what]
                            and level == 64]
                if not warnings:
                    faults.append("%s: no rumble before its request %.2f s after its announcement; "
                                  "rumbles %r" % (what, began[what] - announced[what], [
                                      (round(t - announced[what], 2), level)
                                      for t, level in warned]))
                report.append("%s %.2f s" % (what, took))
            if faults:
                raise Failure("\n".join(faults))
            return "stopped after the rumble and the request's start: " + ", ".join(report)
        finally:
            for program in programs.values():
                if program.proc.poll() is None:
                    program.proc.kill()
                    program.proc.wait()
            pad.close()
            hung.close()


def run_cases(binary, standin, cases):
    """Runs the checks of one binary against one Bluetooth service; returns
    how many failed."""
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        try:
            bus = Bus(standin, work)
        except Failure as e:
            print("FAIL the Bluetooth service for %s: %s" % (binary, e), flush=True)
            return len(cases)
        try:
            for name, run in cases:
                began = time.monotonic()
                try:
                    detail = run(bus)
                    verdict = "PASS"
                except Failure as e:
                    verdict = "FAIL: %s" % e
                    failed += 1
                print("%s %s (%s): %.1f s" % (verdict.split(":")[0], name, binary,
                                              time.monotonic() - began), flush=True)
                print("  " + (detail if verdict == "PASS" else verdict), flush=True)
        finally:
            bus.close()
    return failed


# ---- hidraw access given late, as udev's uaccess does with Steam's rules
#
# padquell runs as a user without root who reads the event nodes (the
# input group) and gets read and write on each new /dev/hidrawN only
# ACCESS_DELAY s after udev has handled it, as `setfacl -m u:USER:rw` would
# give: SDL has then tried the node once and failed.
#   late-second-pad  a DualShock 4 open through HIDAPI, and a second one
#            connecting: announced within a second of its access, through
#            HIDAPI, each ending its own link
#   late-lone-pad    one DualShock 4: SDL takes it through evdev before its
#            access, and it must not be opened a second time through HIDAPI
#   late-replug      the second pad goes away and comes back
#   late-beside-evdev  a DualShock 4 open through HIDAPI, a DualSense that
#            SDL takes through evdev, then a second DualShock 4
#   late-hidraw-only a pad whose event nodes the user cannot read
#   late-hidapi-1, late-hidapi-0, late-hidapi-ps4-0
#            the second pad with SDL_JOYSTICK_HIDAPI=1, =0 and
#            SDL_JOYSTICK_HIDAPI_PS4=0 in padquell's environment: with
#            HIDAPI off both pads on evdev, and one that only hidraw would
#            give not opened
#   late-joycon-pair a pair joined through HIDAPI, and a second pair
#            connecting: joined too, each pair's Home + X ends its halves

ACCESS_DELAY = 0.5
ACCESS_USER = 65534  # nobody
ANNOUNCE_BOUND = 1.0
# The pads of the checks below, by number: address and model.
LATE_PADS = [("00:00:5E:00:53:%X" % (0x50 + n), PS5 if n == 6 else DS4) for n in range(17)]
# Pads whose event nodes udev keeps from the user: read only through
# hidraw, as a Steam Controller on Bluetooth LE is (hid-generic makes it
# no joystick node).
HIDRAW_ONLY = (14, 15, 16)
HIDING_RULES = "/run/udev/rules.d/70-hidraw-only.rules"
LATE_JOYCONS = [("joycon-l", "00:00:5E:00:53:48"), ("joycon-r", "00:00:5E:00:53:49"),
                ("joycon-l", "00:00:5E:00:53:4A"), ("joycon-r", "00:00:5E:00:53:4B")]
# Their devices join the one service that all checks share.
FIXTURE += "".join("%s\t%s\t1\n" % (a, kind[4]) for a, kind in LATE_PADS)
FIXTURE += "".join("%s\t%s\t1\n" % (a, JOYCON_NAMES[m]) for m, a in LATE_JOYCONS)

# POSIX ACL entries as the kernel stores them in system.posix_acl_access.
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
ACL_UNDEFINED_ID = 0xFFFFFFFF


def grant_access(node, uid):
    """setfacl -m u:UID:rw NODE, on a node without an ACL yet."""
    mode = os.stat(node).st_mode
    entries = [(ACL_USER_OBJ, (mode >> 6) & 7, ACL_UNDEFINED_ID), (ACL_USER, 6, uid),
               (ACL_GROUP_OBJ, (mode >> 3) & 7, ACL_UNDEFINED_ID),
               (ACL_MASK, 6 | ((mode >> 3) & 7), ACL_UNDEFINED_ID),
               (ACL_OTHER, mode & 7, ACL_UNDEFINED_ID)]
    os.setxattr(node, "system.posix_acl_access",
                struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))


def node_identity(node):
    """What tells one device node from a later one of the same name and
    numbers: its numbers and inode. None when there is no such node."""
    try:
        st = os.stat(node)
    except FileNotFoundError:
        return None
    return st.st_rdev, st.st_ino


def udev_done(node):
    """Whether udev has handled this device node: its database entry is
    written since the node was made (udev stamps the node, then writes it).
    An older entry (13-46 s older on a busy machine) is a removed device's
    of the same numbers, whose removal udev has not handled yet."""
    try:
        st = os.stat(node)
        data = os.stat("/run/udev/data/c%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)))
    except FileNotFoundError:
        return False
    return data.st_mtime_ns >= st.st_mtime_ns


def udev_busy():
    """Whether udev still has events to handle."""
    return os.path.exists("/run/udev/queue")


# How long a check waits for a pad's access: ACCESS_WAIT s from its start or
# from the last time udev was seen with events to handle or with the pad's
# node not handled yet, and UDEV_WAIT s (udevd's own bound on an event) in
# all. On a busy machine udev was seen 95 s behind with a new node.
ACCESS_WAIT = 30
UDEV_WAIT = 180


class LateAccess:
    """Gives ACCESS_USER each hidraw node ACCESS_DELAY s after udev has
    handled it (those there already at once), and records when, by the pad's address,
    in seconds since the epoch: a file's time is set against it. A node is
    told from the one before it by its identity, not its name: a pad's
    node and the next pad's can share a name between two looks."""

    def __init__(self):
        self.granted = {}
        # The addresses of the nodes that udev has not handled yet.
        self.before_udev = set()
        self.done = threading.Event()
        self.failure = None
        self.died = None
        self.started = time.monotonic()
        # What the thread did, for a check that waits in vain: (seconds
        # since the start, what, node).
        self.log = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def note(self, what, node):
        self.log.append((time.monotonic() - self.started, what, node))

    def run(self):
        try:
            self.give()
        except BaseException:
            self.died = traceback.format_exc()
            self.failure = "the access thread died:\n" + self.died
            raise

    def give(self):
        known = {}
        due = {}
        delay = 0
        while not self.done.is_set():
            now = time.monotonic()
            present = {}
            for node in glob.glob("/dev/hidraw*"):
                identity = node_identity(node)
                if identity is not None:
                    present[identity] = node
            for identity in present.keys() - known.keys():
                due[identity] = None
                self.note("new", describe_node(present[identity]))
            for identity in known.keys() - present.keys():
                due.pop(identity, None)
                self.note("gone", known[identity])
            known = present
            waiting = set()
            for identity, when in list(due.items()):
                node = known[identity]
                # udev's own chmod of a node it handles masks an ACL given
                # before: the delay runs from the end of udev's work.
                if when is None and udev_done(node):
                    due[identity] = when = now + delay
                    self.note("handled by udev", describe_node(node))
                if when is None:
                    try:
                        waiting.add(node_address(node))
                    except OSError:  # gone meanwhile
                        pass
                if when is None or now < when:
                    continue
                del due[identity]
                try:
                    grant_access(node, ACCESS_USER)
                    address = node_address(node)
                except OSError as e:
                    if node_identity(node) == identity:
                        self.failure = "setting %s's ACL: %s" % (node, e)
                    continue
                # A node that took its place meanwhile is new at the next look.
                if node_identity(node) != identity:
                    self.note("gone while granted", node)
                    continue
                self.granted[address] = time.time()
                self.note("granted", describe_node(node))
            self.before_udev = waiting
            delay = ACCESS_DELAY
            time.sleep(0.01)

    def wait_granted(self, address):
        began = time.monotonic()
        udev_seen_busy = [began]

        def granted():
            if address.lower() in self.granted or self.failure:
                return True
            now = time.monotonic()
            if udev_busy() or address.lower() in self.before_udev:
                udev_seen_busy[0] = now
            if now - began >= UDEV_WAIT or now - udev_seen_busy[0] >= ACCESS_WAIT:
                raise Failure("timed out waiting for the access to %s's hidraw node, %.0f s\n%s"
                              % (address, now - began, self.report()))
            return False

        wait_for("the access to %s's hidraw node" % address, granted, UDEV_WAIT + 1)
        if self.failure:
            raise Failure(self.failure)
        return self.granted.pop(address.lower())

    def report(self):
        """What the thread did and what the nodes are now."""
        lines = ["access thread: %s" % ("alive" if self.thread.is_alive() else
                                        "dead" + (":\n" + self.died if self.died else "")),
                 "granted, not yet taken: %s" % (sorted(self.granted) or "none")]
        lines += ["  %7.2f s %s %s" % entry for entry in self.log[-40:]]
        lines += ["now: " + describe_node(node) for node in sorted(glob.glob("/dev/hidraw*"))]
        lines += ["sysfs: %s %s uniq %s" % (os.path.basename(d), read(d + "/dev").strip(),
                                           node_address(d) or "none")
                  for d in sorted(glob.glob("/sys/class/hidraw/*"))]
        udevd = [d for d in glob.glob("/proc/[0-9]*") if read(d + "/comm") == "systemd-udevd\n"]
        lines.append("udevd: %d processes; its queue %s" % (
            len(udevd), "busy" if udev_busy() else "empty"))
        return "\n".join(lines)

    def close(self):
        self.done.set()
        self.thread.join()


def describe_node(node):
    """A hidraw node's name, numbers, inode, uniq, mode, ACL and udev state."""
    try:
        st = os.stat(node)
    except FileNotFoundError:
        return "%s (gone)" % node
    try:
        acl = "acl" if os.getxattr(node, "system.posix_acl_access") else "no acl"
    except OSError:
        acl = "no acl"
    data = "/run/udev/data/c%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev))
    try:
        udev = "udev data written %+.3f s from the node's mtime" % (os.stat(data).st_mtime -
                                                                     st.st_mtime)
    except FileNotFoundError:
        udev = "no udev data"
    return "%s %d:%d inode %d uniq %s mode %o %s, %s" % (
        node, os.major(st.st_rdev), os.minor(st.st_rdev), st.st_ino,
        node_address(node) or "none", st.st_mode & 0o7777, acl, udev)


def readable_copy(binary, work):
    """A copy of the binary, with copies of its own libraries from places the
    user cannot reach (the set-up's SDL under root's home, the checkout
    itself where it lies there): its path and the libraries' directory."""
    libraries = os.path.join(work, "libraries")
    os.makedirs(libraries)
    os.chmod(work, 0o711)
    os.chmod(libraries, 0o755)
    listing = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, text=True).stdout
    for path in re.findall(r"=> (/\S+)", listing):
        if not path.startswith(("/lib", "/usr/")):
            shutil.copy(path, libraries)
    return shutil.copy(binary, libraries), libraries


class UserProgram(Program):
    """padquell as ACCESS_USER, in the input group."""

    def __init__(self, binary, bus, work, extra_env=None):
        self.out = os.path.join(work, "stdout")
        self.err = os.path.join(work, "stderr")
        socket = bus.address[len("unix:path="):]
        os.chmod(os.path.dirname(socket), 0o711)
        os.chmod(socket, 0o666)
        binary, libraries = readable_copy(binary, work)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address, HOME="/",
                   LD_LIBRARY_PATH=libraries, **(extra_env or {}))
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.proc = subprocess.Popen([binary], env=env, user=ACCESS_USER, group=ACCESS_USER,
                                         extra_groups=[grp.getgrnam("input").gr_gid],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)


def announced_at(program):
    """When padquell wrote its last line: its standard output's time."""
    return os.stat(program.out).st_mtime


def since_access(seconds, whose="its"):
    return "%.2f s %s %s access" % (abs(seconds), "after" if seconds >= 0 else "before", whose)


def path_taken(program, address):
    """hidraw or evdev: the node of the pad that padquell holds open."""
    own = [n for n in open_pad_nodes(program.proc.pid) if node_address(n) == address.lower()]
    kinds = sorted({"hidraw" if n.startswith("/dev/hidraw") else "evdev" for n in own})
    return "+".join(kinds) or "none"


def hide_event_nodes():
    """udev gives the event nodes of the HIDRAW_ONLY pads to root alone."""
    if os.path.exists(HIDING_RULES):
        return
    os.makedirs(os.path.dirname(HIDING_RULES), exist_ok=True)
    with open(HIDING_RULES, "w") as f:
        for n in HIDRAW_ONLY:
            f.write('SUBSYSTEM=="input", KERNEL=="event*", ATTRS{uniq}=="%s", GROUP="root", '
                    'MODE="0600"\n' % LATE_PADS[n][0].lower())
    subprocess.run(["udevadm", "control", "--reload"], check=True)


def check_late(binary, bus, steps, extra_env):
    """Pads made by steps: ("early", N) before padquell starts, ("late", N)
    while it runs, ("gone", N) taken away, ("press", N). A late pad must be
    announced once, within ANNOUNCE_BOUND s of its access when SDL had not
    taken it through evdev before, and through HIDAPI when another pad of
    its model is open there, through evdev when the user's environment
    turns HIDAPI off for it; a HIDRAW_ONLY pad then not at all."""
    evdev = "0" in extra_env.values()
    hide_event_nodes()
    pads = {}
    names = {}
    access = LateAccess()
    program = None
    first = before = len(bus.disconnects())
    expected = BANNER
    report = []
    with tempfile.TemporaryDirectory() as work:
        try:
            def make(n):
                address, kind = LATE_PADS[n]
                pads[n] = Pad()
                pads[n].do("create %s %s" % (address.lower(), kind[0]), "created")
                wait_bound(address, kind[3])
                return access.wait_granted(address)

            for step, n in steps:
                address, kind = LATE_PADS[n]
                if step == "early":
                    make(n)
                    continue
                if program is None:
                    program = UserProgram(binary, bus, work, extra_env)
                    program.wait_line(" Padquell", 60)
                    if pads:
                        expected += "".join("Controller connected: %s\n" %
                                            LATE_PADS[i][1][2 if evdev else 1]
                                            for i in sorted(pads))
                        wait_for("the pads present at start",
                                 lambda: program.stdout() == expected, 60)
                        report += ["at start: %s" % path_taken(program, LATE_PADS[i][0])
                                   for i in sorted(pads)]
                        names.update((i, LATE_PADS[i][1][2 if evdev else 1]) for i in pads)
                        if any(path_taken(program, LATE_PADS[i][0]) != ("evdev" if evdev else
                                                                         "hidraw") for i in pads):
                            raise Failure("at start: " + ", ".join(report))
                if step == "late":
                    others = [i for i in pads if LATE_PADS[i][1] is kind]
                    granted = make(n)
                    lines = {expected + "Controller connected: %s\n" % name: name
                             for name in kind[1:3]}
                    if n in HIDRAW_ONLY and evdev:
                        time.sleep(3)
                        path = path_taken(program, address)
                        if program.stdout() != expected or path != "none":
                            raise Failure("standard output was:\n%s\nexpected:\n%s\nthrough %s"
                                          % (program.stdout(), expected, path))
                        report.append("hidraw only: not opened, HIDAPI off")
                        continue
                    try:
                        wait_for("the announcement", lambda: program.stdout() in lines,
                                 ANNOUNCE_BOUND + 5, 0.01)
                    except Failure:
                        raise Failure("standard output was:\n%s\nexpected one more line of %r\n"
                                      "standard error: %r" % (program.stdout(), sorted(set(
                                          kind[1:3])), read(program.err))) from None
                    took = announced_at(program) - granted
                    expected = program.stdout()
                    names[n] = lines[expected]
                    time.sleep(2)  # a second gamepad for the pad would show by now
                    path = path_taken(program, address)
                    if program.stdout() != expected or "+" in path:
                        raise Failure("standard output was:\n%s\nexpected:\n%s\nthrough %s" %
                                      (program.stdout(), expected, path))
                    if (others or evdev or n in HIDRAW_ONLY) and \
                            path != ("evdev" if evdev else "hidraw"):
                        raise Failure("the pad went through " + path)
                    if path == "hidraw" and took > ANNOUNCE_BOUND:
                        raise Failure("announced %.2f s after its access" % took)
                    report.append("late: %s %s, %s" % (kind[0], path, since_access(took)))
                elif step == "gone":
                    pads.pop(n).close()
                    time.sleep(2)
                elif step == "press":
                    press_and_expect(program, bus, pads[n], [address], before)
                    before += 1
                    expected += combination(names[n], address)
            status = program.stop()
            out, err = program.stdout(), read(program.err)
            program = None
            if status != 0 or out != expected or err:
                raise Failure("exit status %d, standard output:\n%s\nexpected:\n%s\nstandard "
                              "error: %r" % (status, out, expected, err))
            return "; ".join(report) + "; disconnected: " + ", ".join(
                line.split()[1] for line in bus.disconnects()[first:])
        finally:
            if program is not None:
                program.proc.kill()
                program.proc.wait()
            for pad in pads.values():
                pad.close()
            access.close()


# SDL may take a joined pair apart and join it again: the pair is announced
# again, which the late pair's check lets through after the announcements.
REMADE_PAIR = re.compile(r"^Controller connected: %s\n" % re.escape(JOINED), re.M)


def check_late_joycons(binary, bus):
    """A pair joined through HIDAPI before padquell starts, and a second
    pair whose halves connect, left then right, while it runs: the second
    pair's halves must be announced within ANNOUNCE_BOUND s of their access
    and joined, and each pair's Home + X must end its own two halves."""
    access = LateAccess()
    program = None
    pads = []
    first = before = len(bus.disconnects())
    took = []
    with tempfile.TemporaryDirectory() as work:
        try:
            def make(model, address):
                pads.append(Pad())
                pads[-1].do("create %s %s" % (address.lower(), model), "created")
                return access.wait_granted(address)

            for model, address in LATE_JOYCONS[:2]:
                make(model, address)
                wait_bound(address, ("nintendo",))
            program = UserProgram(binary, bus, work)
            expected = BANNER + "Controller connected: %s\n" % JOINED
            wait_for("the pair present at start", lambda: program.stdout() == expected, 60)
            for (model, address), line in zip(LATE_JOYCONS[2:], (JOYCON_L, JOINED)):
                granted = make(model, address)
                expected += "Controller connected: %s\n" % line
                try:
                    wait_for("the announcement", lambda: program.stdout() == expected,
                             ANNOUNCE_BOUND + 5, 0.01)
                except Failure:
                    raise Failure("standard output was:\n%s\nexpected:\n%s\nstandard error: %r"
                                  % (program.stdout(), expected, read(program.err))) from None
                took.append(announced_at(program) - granted)
                wait_bound(address, ("nintendo",))
            paths = [path_taken(program, a) for _, a in LATE_JOYCONS]
            if paths != ["hidraw"] * 4:
                raise Failure("the halves went through %r" % paths)
            if max(took) > ANNOUNCE_BOUND:
                raise Failure("announced %.2f s and %.2f s after their access" % tuple(took))
            announcements = expected
            for pressed, pair in ((3, LATE_JOYCONS[2:]), (1, LATE_JOYCONS[:2])):
                addresses = [a for _, a in pair]
                press_and_expect(program, bus, pads[pressed], addresses, before, "hold guide+north")
                before += 2
                expected += combination(JOINED, *addresses)
            status = program.stop()
            out, err = program.stdout(), read(program.err)
            program = None
            # As in the Joy-Con checks above, SDL may make a pair again.
            rest = out[len(announcements):]
            if status != 0 or not out.startswith(announcements) or OPEN_FAILED.sub("", err) or \
                    announcements + REMADE_PAIR.sub("", rest) != expected:
                raise Failure("exit status %d, standard output:\n%s\nexpected:\n%s\nstandard "
                              "error: %r" % (status, out, expected, err))
            return "halves through %s; the late ones announced %s; disconnected: %s" % (
                "+".join(paths), " and ".join(since_access(t, "their") for t in took),
                ", ".join(line.split()[1] for line in bus.disconnects()[first:]))
        finally:
            if program is not None:
                program.proc.kill()
                program.proc.wait()
            for pad in pads:
                pad.close()
            access.close()


LATE_CHECKS = [
    ("late-second-pad", [("early", 0), ("late", 1), ("press", 1), ("press", 0)], {}),
    ("late-lone-pad", [("late", 2), ("press", 2)], {}),
    ("late-replug", [("early", 3), ("late", 4), ("gone", 4), ("late", 4), ("press", 4)], {}),
    # The DualSense goes through evdev, and SDL, asked again for the second
    # DualShock 4, opens it through HIDAPI too: that gamepad is left alone.
    ("late-beside-evdev", [("early", 5), ("late", 6), ("late", 7), ("press", 6), ("press", 7),
                           ("press", 5)], {}),
    ("late-hidraw-only", [("late", 14), ("press", 14)], {}),
    # The user's own choice in the environment stays: with HIDAPI off, the
    # pad read only through hidraw asks SDL again, and is not seen.
    ("late-hidapi-1", [("early", 8), ("late", 9), ("press", 9)], {"SDL_JOYSTICK_HIDAPI": "1"}),
    ("late-hidapi-0", [("early", 10), ("late", 11), ("late", 15), ("press", 11)],
     {"SDL_JOYSTICK_HIDAPI": "0"}),
    ("late-hidapi-ps4-0", [("early", 12), ("late", 13), ("late", 16), ("press", 13)],
     {"SDL_JOYSTICK_HIDAPI_PS4": "0"}),
]


def late_access_cases(binary):
    return [(name, functools.partial(check_late, binary, steps=steps, extra_env=env))
            for name, steps, env in LATE_CHECKS] + [
        ("late-joycon-pair", functools.partial(check_late_joycons, binary))]


def main():
    args = sys.argv[1:]
    only = None
    preload = ""
    while args and args[0].startswith(("--only=", "--preload=")):
        option, value = args.pop(0).split("=", 1)
        if option == "--only":
            only = value.split(",")
        else:
            preload = value
    if len(args) < 2:
        print("usage: guest_checks.py [--only=CHECK,...] [--preload=PAD_DRIVER] STANDIN "
              "PADQUELL [PADQUELL...]", file=sys.stderr)
        return 2
    standin, binaries = args[0], args[1:]
    uptime = float(read("/proc/uptime").split()[0])
    print("guest user space after %.1f s of uptime" % uptime, flush=True)
    start = time.monotonic()
    set_up_kernel()
    print("kernel drivers and udevd ready in %.1f s" % (time.monotonic() - start), flush=True)
    failed = 0
    for i, binary in enumerate(binaries):
        evdev = {"SDL_JOYSTICK_HIDAPI": "0"}

        def pad_case(name, env, kind, address, replug=False):
            return (name, functools.partial(check, binary, extra_env=env, kind=kind,
                                            address=address, replug=replug))

        cases = [pad_case("hidraw", {}, DS4, DS4[5][0]), pad_case("evdev", evdev, DS4, DS4[5][1])]
        if i == 0:
            cases += [pad_case("replug", {}, DS4, DS4[5][2], True)]
            for kind in (PS5, XBOX_S, XBOX_X, SWITCH, EDGE, PS3):
                cases += [pad_case(kind[0], {}, kind, kind[5][0]),
                          pad_case(kind[0] + "-evdev", evdev, kind, kind[5][1])]
            cases += [(c[0], functools.partial(check_joycons, binary, check_case=c))
                      for c in JOYCON_CHECKS]
            cases += [(name, lambda bus, b=binary, e=evdev_path: check_hold_through_wait(b, e))
                      for name, evdev_path in (("hold-through-wait", False),
                                               ("hold-through-wait-evdev", True))]
            cases += [(name, functools.partial(check_sleep, binary, evdev=evdev_path))
                      for name, evdev_path in (("sleep", False), ("sleep-evdev", True))]
            cases += late_access_cases(binary)
            for suffix, evdev_path in (("", False), ("-evdev", True)):
                cases += [("idle" + suffix, functools.partial(check_idle, binary,
                                                              evdev=evdev_path)),
                          ("idle-stop" + suffix, functools.partial(
                              check_idle_stop, binary, evdev=evdev_path, preload=preload))]
        cases = [c for c in cases if only is None or c[0] in only]
        failed += run_cases(binary, standin, cases)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
