#!/usr/bin/python3
# system_checks.py - padquell as a player meets it, in a booted Debian that
# vm.py --system starts: installed with apt, run by the user manager of
# the user logged in on tty1, against bluetooth.service as systemd runs it.
# SPDX-License-Identifier: MIT
#
# usage: system_checks.py [--hidraw] DEB [TARBALL]
#
# Runs as root in the guest. The first boot: root installs DEB with apt,
# the player enables the user unit, the Bluetooth stack comes up (btvirt's
# controllers first, then systemd starts bluetooth.service), a bonded
# DualShock 4 (bt_pad.py) and a decoy of the same name, listed first,
# connect, and then:
#   install, unit      the unit is active under the user manager, and the
#                      user's journal has the banner
#   second-instance    padquell started by the player from a login shell on
#                      a terminal, beside the service: one line naming the
#                      service's process and its journal, status 1, the
#                      service running on as it was
#   announce, path     each pad announced in the journal within a second
#                      of its event node becoming the player's to read;
#                      the node the service holds open names SDL's path
#   hid-path           the HID transport each pad's device came through,
#                      read from sysfs: the kernel's hidp, or bluez's uhid
#                      (Debian 13's bluez takes classic pads to user space)
#   combination        Guide + North ends the pad's link (its channels
#                      closed, Connected: no, its nodes gone), the decoy's
#                      stays; the journal's lines in order, each within a
#                      second of its cause
#   second adapter     a third pad, bonded to the second host adapter
#                      (hci7), connects; Guide + North on it ends its link
#                      there, while the decoy on the default adapter, under
#                      the name the pad announces and then under SDL's
#                      name for it, and the first pad stay connected
#   le, le-hid-path, le-path, le-combination
#                      the classic pads off, an Xbox Series pad on
#                      Bluetooth LE (le_pad.py) and a decoy of the same
#                      name connect through bluetoothd's HID over GATT:
#                      announced, their transport, the combination ends
#                      the pad's link and keeps the decoy's
#   sigkill, bluetooth-restart, terminate-user
#                      systemd restarts a killed service, whose lock the
#                      new process takes, so that a second start then names
#                      the new one; bluetoothd restarted; the session ended
#                      and the autologin's new one: each time the pads are
#                      announced again and the next combination works
#   stop               systemctl --user stop: inactive soon, status 0
#   idle-off           README's drop-in, written by systemctl --user edit:
#                      the pad left untouched is ended after the duration,
#                      its link with it; the decoy, moved now and then, stays
#   hidraw, hidraw-*   (with --hidraw) Steam's udev rules installed from the
#                      image's steam-devices: the service started with the
#                      pads there holds their hidraw nodes; the
#                      combination; the pad switched on again while the
#                      service runs beside its decoy, through HIDAPI too,
#                      and its combination; then the faults above again,
#                      each line naming the nodes held
# then a reboot, and in the second boot:
#   reboot             the enabled unit runs again after the login; the
#                      last boot's journal is still there
#   remove             systemctl --user disable --now, then apt remove: no
#                      process, link or file left; then what removing the
#                      package first leaves, and that disable still cleans
#                      up after it
#   tarball            (with TARBALL) the release tarball in ~/.local for
#                      the player, enabled by name, the combination works
# Prints one PASS or FAIL line a check, with its figures; the status is 0
# when all passed.

import glob
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bluetooth_checks  # noqa: E402
import bt_pad  # noqa: E402
import le_checks  # noqa: E402
import le_pad  # noqa: E402
from bluetooth_checks import (controller_address, expect_connected, hidraw_nodes,  # noqa: E402
                              host_links)
from guest_checks import (Failure, event_nodes, hid_driver, node_address, read,  # noqa: E402
                          wait_for)

USER = "player"
UID = 1000
HOME = "/home/" + USER
STATE = "/var/lib/system-test"
NAME = "PS4 Controller"
# The LE pad's model, and what SDL calls it.
LE_MODEL = "xbox-series"
LE_NAME = "Xbox Series X Controller"
BANNER = ["====================================", " Padquell",
          "====================================", "Hold Home/Guide + Triangle/North",
          "to disconnect the controller."]
CONNECTED = "Controller connected: " + NAME
# A service that starts after the pads announces them within this of its
# start: SDL's start and first scan under emulation, 0.5-3.3 s seen, and
# 6.3 s in the arm64 system on two cores.
STARTUP = 15.0
# How long padquell waits for each bluetoothctl command before it gives up.
COMMAND_LIMIT = 10.0
# How soon a pad is in the journal once its node is the player's: a second,
# and two where the guest's processor is emulated on another one (the
# arm64 system took 0.26-0.75 s on a quiet machine and 1.02 s on a busy
# one, where amd64 took 0.12-0.24 s).
ANNOUNCE_LIMIT = 1.0 if os.uname().machine == "x86_64" else 2.0


def run(*args, check=True, timeout=120):
    result = subprocess.run(args, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise Failure("%s: status %d: %s" % (" ".join(args), result.returncode,
                                             result.stdout.strip()[-1500:]))
    return result.stdout


def as_player(*args, check=True, timeout=120):
    """A command of the player's, in the environment their session gives."""
    return run("runuser", "-u", USER, "--", "env", "HOME=" + HOME,
               "XDG_RUNTIME_DIR=/run/user/%d" % UID,
               "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/%d/bus" % UID, *args,
               check=check, timeout=timeout)


def unit(name="padquell", user=True):
    """The unit's state as its manager shows it."""
    properties = ["ActiveState", "SubState", "Result", "MainPID", "ExecMainStatus", "NRestarts",
                  "LoadState", "ExecMainStartTimestampMonotonic", "FragmentPath",
                  "ActiveExitTimestampMonotonic", "InactiveEnterTimestampMonotonic"]
    show = ["systemctl"] + (["--user"] if user else []) + ["show", name,
                                                           "-p", ",".join(properties)]
    out = (as_player if user else run)(*show, check=False)
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def uptime():
    return float(read("/proc/uptime").split()[0])


def player_session():
    """The id of the player's active seat0 session, or None."""
    for line in run("loginctl", "list-sessions", "--no-legend", check=False).splitlines():
        words = line.split()
        if len(words) >= 4 and words[2] == USER and words[3] == "seat0":
            show = run("loginctl", "show-session", words[0], "-p", "Active", "-p", "State",
                       check=False)
            if "Active=yes" in show and "State=active" in show:
                return words[0]
    return None


def wait_login(what):
    wait_for(what, lambda: player_session() and os.path.exists(
        "/run/user/%d/systemd/private" % UID), 180)
    return player_session()


def journal_entry(line):
    """A padquell line of journalctl's JSON as (monotonic s, pid, text), or
    None."""
    try:
        entry = json.loads(line)
    except ValueError:
        return None
    return padquell_entry(entry)


def padquell_entry(entry):
    if entry.get("SYSLOG_IDENTIFIER") != "padquell" or not isinstance(entry.get("MESSAGE"), str):
        return None
    return (int(entry.get("__MONOTONIC_TIMESTAMP", "0")) / 1e6, int(entry.get("_PID", "0")),
            entry["MESSAGE"])


def journal(pid=None, boot=None):
    """The padquell lines of the player's journal, as the player reads it."""
    args = ["journalctl", "--user", "-u", "padquell", "-o", "json", "--no-pager"]
    if boot is not None:
        args += ["-b", boot]
    entries = [journal_entry(line) for line in as_player(*args, check=False).splitlines()]
    return [e for e in entries if e is not None and pid in (None, e[1])]


# This boot's lines as journald stores them, followed by one journalctl
# of root's: one that polls, with runuser, keeps an emulated CPU busy while
# the program's delays are timed. Root's is not ended with the session.
# (A pid of the last boot may come again in this one.) On Debian 13 the
# follower once held back a line for more than 30 s that the player's own
# journalctl had at once: catch_up reads afresh after the last line it has,
# before a count is taken and while a wait goes on.
JOURNAL_MATCHES = ["_SYSTEMD_USER_UNIT=padquell.service", "_UID=%d" % UID]
followed = []
followed_cursors = set()
followed_lock = threading.Lock()
last_cursor = []
follower = None


def add_followed(lines):
    """Adds the JSON lines' entries not seen yet, in the journal's order;
    returns those added."""
    added = []
    with followed_lock:
        for line in lines:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            cursor = entry.get("__CURSOR")
            if cursor is None or cursor in followed_cursors:
                continue
            followed_cursors.add(cursor)
            last_cursor[:] = [cursor]
            parsed = padquell_entry(entry)
            if parsed is not None:
                followed.append(parsed)
                added.append(parsed)
    return added


def follow_journal():
    global follower
    if follower is not None:
        return
    # Not --user-unit, which matches journalctl's own user's lines only.
    follower = subprocess.Popen(["journalctl", "-b", "--no-tail", "-f", "-o", "json",
                                 "--no-pager"] + JOURNAL_MATCHES,
                                stdout=subprocess.PIPE, text=True)

    def collect():
        for line in follower.stdout:
            add_followed([line])
    threading.Thread(target=collect, daemon=True).start()


def catch_up():
    """The journal's lines that the follower has not passed on yet, read
    afresh, added; told on the console, since each is the follower's lag."""
    follow_journal()
    with followed_lock:
        after = ["--after-cursor=" + c for c in last_cursor]
    out = run("journalctl", "-b", "-o", "json", "--no-pager", *after, *JOURNAL_MATCHES,
              check=False)
    added = add_followed(out.splitlines())
    if added:
        print("  journal: the follower had not passed on %d line(s) that a fresh read had, the "
              "last written %.1f s ago: %r" % (len(added), time.monotonic() - added[-1][0],
                                               texts(added)), flush=True)


def texts(entries):
    """The lines that say something: whether journald keeps empty ones
    differs between versions."""
    return [text for _, _, text in entries if text.strip()]


def monotonic_ctime(path):
    """The node's last change of status (its ACL's, here) on the monotonic
    clock."""
    return os.stat(path).st_ctime - (time.time() - time.monotonic())


def hidraw_readable_since(address):
    """When the first of the pad's hidraw nodes that the player may read and
    write became theirs, or None: only Steam's udev rules give that ACL."""
    times = [monotonic_ctime("/dev/" + n) for n in hidraw_nodes(address)
             if "user:%s:rw" % USER in run("getfacl", "-cp", "/dev/" + n, check=False)]
    return min(times, default=None)


def nodes_ready(address):
    """When the pad first became the player's to read, when udev first had
    its joystick node, and when that node became the player's, on the
    monotonic clock. logind's uaccess gives the seat's user an ACL on it
    (not on the pad's motion sensors) as one of udev's last steps before it
    tells listeners such as SDL, and that change is the node's ctime: no
    service of the player's can see the pad before it, unless Steam's rules
    gave them the pad's hidraw node earlier, through which SDL may open it
    first."""
    found = []

    def ready():
        found.clear()
        for node in glob.glob("/sys/class/input/event*"):
            if read(os.path.join(node, "device", "uniq")).strip().lower() != address.lower():
                continue
            dev = "/dev/input/" + os.path.basename(node)
            properties = dict(line.split("=", 1) for line in run(
                "udevadm", "info", "--query=property", "--name=" + dev,
                check=False).splitlines() if "=" in line)
            if "USEC_INITIALIZED" not in properties:
                return False
            if properties.get("ID_INPUT_JOYSTICK") != "1":
                continue
            if "user:%s:" % USER not in run("getfacl", "-cp", dev, check=False):
                return False
            found.append((monotonic_ctime(dev), int(properties["USEC_INITIALIZED"]) / 1e6))
        return found
    # Not too often: udevadm and getfacl would slow the udev they wait for.
    wait_for("the joystick node of %s with the player's ACL" % address, ready, 30, every=0.25)
    event_ready, initialized = min(found)
    hidraw = hidraw_readable_since(address)
    first = event_ready if hidraw is None else min(event_ready, hidraw)
    return first, initialized, event_ready


class Service:
    """padquell as the user manager runs it, read through the journal."""

    def __init__(self):
        self.pid = 0
        self.seen = 0

    def wait_running(self, old_pid=0, seconds=60):
        found = []

        def running():
            state = unit()
            pid = int(state.get("MainPID", "0") or 0)
            if state.get("ActiveState") == "active" and pid not in (0, old_pid):
                found.append(pid)
            return found
        wait_for("padquell's unit active with a new process", running, seconds)
        # The process seen running; a unit that fails goes on to the next.
        self.pid = found[0]
        self.seen = 0
        return self.pid

    def lines(self):
        follow_journal()
        return [e for e in followed if e[1] == self.pid]

    def new(self):
        """The lines since the last call."""
        entries = self.lines()
        fresh = entries[self.seen:]
        self.seen = len(entries)
        return fresh

    def count(self, text):
        """How often the journal has said text, read afresh."""
        catch_up()
        return texts(self.lines()).count(text)

    def wait_text(self, text, count=1, seconds=30):
        next_read = [time.monotonic() + 3]

        def said():
            if time.monotonic() >= next_read[0]:
                catch_up()
                next_read[0] = time.monotonic() + 3
            return texts(self.lines()).count(text) >= count
        try:
            wait_for(repr(text), said, seconds)
        except Failure as e:
            catch_up()
            raise Failure("%s; the journal of pid %d, read afresh: %r" % (
                e, self.pid, texts(self.lines()))) from None


# What padquell says first when the Bluetooth service has not started yet,
# as at a login before the adapter has come: the service may come later.
START_LINES = ("The Bluetooth service (org.bluez) is not running on the system bus: "
               "controllers cannot be disconnected until it starts.",)


def check_banner(service):
    """The banner begins the service's lines, in the player's own view of
    the journal, after the start's line for a service not there yet."""
    service.wait_text(BANNER[-1])
    lines = texts(journal(service.pid, boot="0"))
    start = lines[:1] if lines[:1] and lines[0] in START_LINES else []
    got = lines[len(start):len(start) + len(BANNER)]
    if got != BANNER:
        raise Failure("the player's journal begins %r" % lines[:len(BANNER) + 1])


def expect_announced(service, pads, appeared, limit=ANNOUNCE_LIMIT, before=0):
    """Each pad announced in the journal, after its first before
    announcements, within limit seconds of appeared (its nodes ready for
    the player, or the service's start when it came later)."""
    connected = "Controller connected: " + pads[0].name
    service.wait_text(connected, before + len(pads), 60)
    announced = sorted(mono for mono, _, text in service.lines() if text == connected)
    # The journal's order is SDL's: each line is matched to the node times
    # in order.
    delays = [a - b for a, b in zip(announced[before:before + len(pads)],
                                    sorted(appeared[p.address] for p in pads))]
    if any(d < 0 or d > limit for d in delays):
        raise Failure("announced %s s after the nodes; padquell holds %s open" % (
            ["%.2f" % d for d in delays], " ".join(sorted(open_nodes(service))) or "none"))
    return delays


# What a second padquell of the player's says while the service runs.
OTHER_INSTANCE = ("Padquell already runs for this user, as process %d; its lines go to the "
                  "journal (journalctl --user -u padquell.service).")
# How long a second start may take to end: su's PAM session and the login
# shell cost most of it under emulation. One that takes the lock runs on,
# and is ended when this has passed.
SECOND_START_LIMIT = 20.0


def second_instance(service):
    """padquell typed by the player into a terminal (script's) in a login
    shell of theirs, outside the service: it must print one line, the
    service's pid and journal, and end with status 1, while the service
    runs on with the same process. Returns what it saw."""
    before = unit()
    began = time.monotonic()
    second = subprocess.Popen(["script", "-qec", "su -l %s -c padquell" % USER, "/dev/null"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out = second.communicate(timeout=SECOND_START_LIMIT)[0]
    except subprocess.TimeoutExpired:
        second.kill()
        out = second.communicate()[0]
        # Another padquell would answer the presses of the checks after this.
        stray = [p for p in bluetooth_checks.processes_named("padquell") if p != service.pid]
        for pid in stray:
            os.kill(pid, signal.SIGKILL)
        raise Failure("a second padquell still ran after %g s (process %s, ended now), having "
                      "said %r" % (SECOND_START_LIMIT, " ".join(map(str, stray)) or "gone",
                                   out)) from None
    took = time.monotonic() - began
    # The terminal's CR LF is LF here: the pipe is read as text.
    lines = out.splitlines()
    want = OTHER_INSTANCE % service.pid
    if second.returncode != 1 or lines != [want]:
        raise Failure("a second padquell ended with status %d, saying %r; expected status 1 and "
                      "%r" % (second.returncode, lines, want))
    after = unit()
    kept = ("NRestarts", "ExecMainStartTimestampMonotonic")
    if after["ActiveState"] != "active" or after["MainPID"] != str(service.pid) or \
            any(after[k] != before[k] for k in kept) or \
            not os.path.exists("/proc/%d" % service.pid):
        raise Failure("the service after a second start: %r, before it %r" % (after, before))
    return "status 1 in %.1f s, saying %r; the service still process %d, active" % (
        took, lines[0], service.pid)


def set_device_id(conf):
    """The DeviceID line of conf in the system's /etc/bluetooth/main.conf:
    bluetoothd serves the Device Information of every controller it
    manages from it, the LE pad's too (see le_pad)."""
    path = "/etc/bluetooth/main.conf"
    line = next(text for text in conf.splitlines() if text.startswith("DeviceID"))
    lines = read(path).splitlines()
    lines = [text for text in lines if not text.startswith("DeviceID")]
    if "[General]" in lines:
        lines.insert(lines.index("[General]") + 1, line)
    else:
        lines += ["[General]", line]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class Stack:
    """btvirt's controllers and the system's own bluetooth.service: the
    host (hci0), a classic pad, its decoy and the pad's spare (hci1-3), an
    LE pad, its decoy and that pad's spare (hci4-6), and a second host
    adapter with a pad of its own (hci7-8)."""

    def __init__(self):
        self.btvirt = None

    def start(self):
        run("modprobe", "-a", "bluetooth", "hci_vhci", "hidp", "hid-sony", "hid-playstation",
            "uhid", "hid-microsoft", "algif_skcipher", "algif_hash", "ecb", "cmac",
            "aes_generic")
        self.btvirt = bluetooth_checks.start_controllers(subprocess.DEVNULL, CONTROLLERS)
        (self.host, self.other_pad, self.pad, self.spare, self.le_decoy, self.le_pad,
         self.le_spare) = (controller_address(i) for i in range(7))
        self.second_host, self.far_pad = second_adapter_addresses()
        # udev's bluetooth.target started bluetoothd as the controllers
        # came, before the bonds below: it reads them only at its start.
        run("systemctl", "stop", "bluetooth")
        # bluetoothd lists its devices in the order it reads their storage,
        # which on ext4 follows the image's hash seed: on tmpfs it is the
        # order written here, the decoy first, as bluetooth_checks has it.
        storage = bluetooth_checks.STORAGE
        if not os.path.ismount(storage):
            run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", storage)
        key = secrets.token_hex(16).upper()
        files = bt_pad.key_files(self.pad, self.spare, key)
        for pad in (self.other_pad, self.pad):
            files.update(bt_pad.bond_files(self.host, pad, key))
        files.update(second_adapter_bonds(self, key))
        # Untrusted, as le_checks has them: once disconnected, an LE pad
        # stays off until the host connects it.
        for pad in (self.le_decoy, self.le_pad):
            files.update(le_pad.bond_files(self.host, pad, key, trusted=False))
        files.update(bt_pad.key_files(self.le_pad, self.le_spare, key))
        bluetooth_checks.write_storage(files)
        self.spare_ends = []
        for spare in (self.spare, self.le_spare):
            end = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_SEQPACKET, socket.BTPROTO_L2CAP)
            end.bind((spare, bt_pad.PSM_LINK))
            end.listen(4)
            self.spare_ends.append(end)
        self.le_spare_link = None
        set_device_id(le_pad.main_conf(LE_MODEL))
        # bluetooth.service was skipped at boot, when there was no controller.
        run("systemctl", "start", "bluetooth")
        self.wait_bluetoothd()
        self.power_on()

    def switch_on(self, pads, service):
        """The bonded pad and its decoy connect, the decoy first and the pad
        with its spare link (see bluetooth_checks), each announced by
        service. Both join pads at once, so that a failure still closes
        them. Returns the announcements' delays."""
        pad = Pad(self.pad, self.host, 2)
        decoy = Pad(self.other_pad, self.host, 1)
        pads += [pad, decoy]
        delays = announce(decoy, service)
        pad.do("link " + self.spare, "ok")
        return delays + announce(pad, service)

    def power_on(self):
        for index in range(CONTROLLERS):
            for setting in ("connectable", "power"):
                run("btmgmt", "--index", str(index), setting, "on")

    def wait_bluetoothd(self):
        state = unit("bluetooth", user=False)
        if state.get("ActiveState") != "active":
            raise Failure("bluetooth.service: %r" % state)
        wait_for("bluetoothd on the bus",
                 lambda: "Controller " + self.host in bluetooth_checks.bluetoothctl(
                     "list", seconds=10), 30)

    def le_view(self):
        """The LE half as le_checks' pads expect their stack."""
        return types.SimpleNamespace(indexes=[0, 4, 5, 6, SECOND_HOST, FAR_PAD], host=self.host,
                                     decoy=self.le_decoy, pad=self.le_pad, spare=self.le_spare,
                                     second_host=self.second_host, far=self.far_pad)

    def hold_le_spare_link(self):
        """The LE pad's controller holds its first link to its spare, so that
        its link to the host is numbered as the host's second, as the classic
        pad's is (see bluetooth_checks)."""
        self.le_spare_link = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_SEQPACKET,
                                           socket.BTPROTO_L2CAP)
        self.le_spare_link.bind((self.le_pad, 0))
        self.le_spare_link.connect((self.le_spare, bt_pad.PSM_LINK))

    def drop_le_spare_link(self):
        if self.le_spare_link is not None:
            self.le_spare_link.close()
            self.le_spare_link = None

    def close(self):
        self.drop_le_spare_link()
        run("systemctl", "stop", "bluetooth", check=False)
        if self.btvirt is not None:
            self.btvirt.kill()
            self.btvirt.wait()


class Pad(bluetooth_checks.Pad):
    """A classic DualShock 4 (bt_pad.py)."""
    name = NAME
    HOLDS = ("hold ps", "hold ps+triangle")

    def expect_link_ended(self):
        bluetooth_checks.expect_link_ended(self)

    def expect_connected(self):
        expect_connected(self)

    def connect(self):
        # Under a loaded emulator bluetoothd sometimes loses each of the
        # connection's tries; a player switches the pad on once more.
        for attempt in range(3):
            try:
                super().connect()
                break
            except Failure as e:
                if attempt == 2:
                    raise
                print("  pad %s is switched on again: %s" % (self.address, e), flush=True)
                if self.is_open():
                    self.do("drop", "dropped")
                time.sleep(2)
        wait_for("the input nodes of %s" % self.address, lambda: event_nodes(self.address), 30)
        self.appeared, self.initialized, self.event_ready = nodes_ready(self.address)


class LePad(le_checks.Pad):
    """An Xbox Series pad on Bluetooth LE (le_pad.py), whose input device
    bluetoothd's HID over GATT makes."""
    name = LE_NAME
    HOLDS = ("hold guide", "hold guide+north")

    def __init__(self, stack, address):
        super().__init__(stack.le_view(), address, LE_MODEL)

    def expect_link_ended(self):
        le_checks.expect_link_ended(self)

    def expect_connected(self):
        le_checks.expect_connected(self)

    def connect(self):
        """Advertises, as a pad switched on, until bluetoothd has connected
        it and hid-microsoft has taken its device."""
        self.do("advertise", "ok")
        self.wait_device()
        self.appeared, self.initialized, self.event_ready = nodes_ready(self.address)


def hid_path(address):
    """Which HID transport made the pad's HID device, as sysfs shows it:
    the kernel's hidp puts it under the link's own device (hciN:HANDLE),
    bluez's uhid under the uhid misc device, whose file bluetoothd holds."""
    for device in glob.glob("/sys/bus/hid/devices/*"):
        if "hid_uniq=%s\n" % address.lower() not in read(device + "/uevent").lower():
            continue
        real = os.path.realpath(device)
        parent = os.path.dirname(real)
        if parent.endswith("/misc/uhid"):
            holder = int(unit("bluetooth", user=False)["MainPID"])
            if not any(os.path.realpath(fd) == "/dev/uhid"
                       for fd in glob.glob("/proc/%d/fd/*" % holder)):
                raise Failure("%s is uhid's, but bluetoothd holds no /dev/uhid" % real)
            return "uhid (bluetoothd's; %s)" % real
        if os.path.basename(parent).startswith("hci") and ":" in os.path.basename(parent):
            return "hidp (%s)" % real
        raise Failure("the HID device of %s is neither hidp's nor uhid's: %s" % (address, real))
    raise Failure("no HID device has the unique id %s" % address)


def announce(pad, service):
    """The pad connects and is announced before anything else goes on: under
    emulation the rig's own pad costs the system far more than a real one,
    and would be timed with the other's announcement. Returns the delay."""
    before = service.count("Controller connected: " + pad.name)
    pad.connect()
    return expect_announced(service, [pad], {pad.address: pad.appeared}, before=before)


def connect_pads(pads, service):
    """Whichever pad is off connects again, as a pad switched on, the decoy
    first (see bluetooth_checks: btvirt wants the links numbered alike at
    both ends), and is announced by service, if one runs."""
    pad, decoy = pads
    again = []
    for p in (decoy, pad):
        p.do("release", "ok")
        if not p.is_open() or not hidraw_nodes(p.address):
            if p.is_open():
                p.do("drop", "dropped")
            if service is None:
                p.connect()
            else:
                announce(p, service)
            again.append(p.address)
    return again


def press(pad):
    """Guide, then North with it; returns when North went down."""
    guide, both = pad.HOLDS
    pad.do(guide, "ok")
    time.sleep(0.3)
    pressed = time.monotonic()
    pad.do(both, "ok")
    return pressed


def combination(service, pads):
    """Guide + North on the pad ends its link and not the decoy's; the
    journal says so in order, each line soon after its cause.
    Returns how long from North to the last line and to the link's end,
    and each line's delay after its cause."""
    pad, decoy = pads
    last = "Disconnecting Bluetooth device " + pad.address
    before = service.count(last)
    service.new()
    pressed = press(pad)
    service.wait_text(last, before + 1)
    pad.expect_link_ended()
    ended = time.monotonic()
    wait_for("the input nodes of %s to go" % pad.address, lambda: not event_nodes(pad.address), 30)
    pad.do("release", "ok")
    decoy.expect_connected()
    entries = [e for e in service.new() if e[2].strip()]
    want = ["PS/Home + North detected", "Controller: " + pad.name, "Bluetooth MAC: " + pad.address,
            last]
    if texts(entries) != want:
        raise Failure("the journal said %r, expected %r" % (texts(entries), want))
    # Each line within a second of the one before (of North, for the
    # first), but the address: it waits for bluetoothctl's listing, whose
    # time is bluetoothd's, not padquell's (4.1 s seen on two busy cores,
    # 8.2 s with an LE pad, whose reports bluetoothd handles itself); the
    # program's own bound on it is its command limit.
    cause = pressed
    steps = []
    for (mono, _, text), limit in zip(entries, (1.0, 1.0, COMMAND_LIMIT, 1.0)):
        if not 0 <= mono - cause <= limit:
            raise Failure("%r came %.2f s after its cause" % (text, mono - cause))
        steps.append(mono - cause)
        cause = mono
    return entries[-1][0] - pressed, ended - pressed, steps


def open_nodes(service):
    """The hidraw and event nodes the service holds open."""
    nodes = set()
    for fd in glob.glob("/proc/%d/fd/*" % service.pid):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith(("/dev/hidraw", "/dev/input/event")):
            nodes.add(target)
    return nodes


def sdl_path(service, pad):
    """Which node of the pad the service holds open, and the seat's ACLs."""
    nodes = {n for n in open_nodes(service) if node_address(n) == pad.address.lower()}
    if not nodes:
        raise Failure("padquell holds none of the pad's nodes open")
    acl = {}
    for node in sorted(nodes) + ["/dev/" + n for n in hidraw_nodes(pad.address)]:
        out = run("getfacl", "-cp", node, check=False)
        acl[node] = ",".join(line for line in out.splitlines() if line.startswith("user:" + USER))
    path = "HIDAPI" if all(n.startswith("/dev/hidraw") for n in nodes) else "evdev"
    return "%s (%s open; player ACLs: %s)" % (
        path, " ".join(sorted(nodes)),
        ", ".join("%s %s" % (n, a or "none") for n, a in sorted(acl.items())))


# ---- a pad on the second adapter

# btvirt's controllers: the host, the decoy, the pad and the spare; the LE
# decoy, the LE pad and its spare; then the second host adapter and its pad.
CONTROLLERS = 9
SECOND_HOST, FAR_PAD = 7, 8


def second_adapter_addresses():
    return controller_address(SECOND_HOST), controller_address(FAR_PAD)


def second_adapter_bonds(stack, key):
    """The far pad's bond with the second adapter; its only link, so that it
    has handle 42 at both ends."""
    return bt_pad.bond_files(stack.second_host, stack.far_pad, key)


def second_adapter(stack, pads, service, results):
    """The pad on the second adapter connects, and Guide + North on it ends
    its link there, with the decoy on the default adapter named as the pad
    announces itself, then as SDL names it; the decoy and the first pad stay
    connected. The far pad is switched off at the end."""
    pad, decoy = pads
    far = Pad(stack.far_pad, stack.second_host, FAR_PAD, host_index=SECOND_HOST)
    try:
        for alias in bluetooth_checks.DECOY_NAMES:
            bluetooth_checks.set_alias(0, decoy.address, alias)
            far.do("release", "ok")
            if not far.is_open():
                announce(far, service)
            listing = bluetooth_checks.bluetoothctl("devices", "Connected")
            if "Device %s %s\n" % (decoy.address, alias) not in listing or \
                    far.address in listing:
                raise Failure("bluetoothctl devices Connected: %r" % listing)
            last, ended, steps = combination(service, (far, decoy))
            expect_connected(pad)
            results.append(("second adapter", "decoy on hci0 listed as %r: %s on hci%d "
                            "disconnected; North to the last line %.2f s (each line after its "
                            "cause: %s s), to the link's end %.2f s" % (
                                alias, far.address, SECOND_HOST, last,
                                ", ".join("%.2f" % step for step in steps), ended)))
    finally:
        far.close()
        bluetooth_checks.set_alias(0, decoy.address, bt_pad.NAME)


def le_pads(stack, pads, service, results):
    """The classic pads switched off; an LE pad and a decoy of the same
    name, listed first, switched on; the combination on the pad ends its
    link and keeps the decoy's. Then the LE pads off and the classic ones
    on again. One radio cannot hold all four: btvirt wants each link
    numbered alike at both ends (see bluetooth_checks), and the host
    numbers its links in order."""
    for p in pads:
        if p.is_open():
            p.do("drop", "dropped")
    classic = {p.address for p in pads}
    wait_for("the classic pads' links to go", lambda: not classic & set(host_links()), 30)
    le = []
    try:
        began = time.monotonic()
        decoy = LePad(stack, stack.le_decoy)
        le.append(decoy)
        delays = announce(decoy, service)
        stack.hold_le_spare_link()
        pad = LePad(stack, stack.le_pad)
        le.append(pad)
        delays += announce(pad, service)
        took = time.monotonic() - began
        listing = bluetooth_checks.bluetoothctl("devices", "Connected")
        devices = [line.split()[1] for line in listing.splitlines() if line.startswith("Device ")]
        if devices != [decoy.address, pad.address]:
            raise Failure("bluetoothctl devices Connected: %r" % listing)
        results.append(("le", "bluez %s; decoy, pad on LE, taken by hid-%s, switched on to "
                        "announced in %.1f s: in the journal %s s after their nodes were the "
                        "player's (%s s after udev had them); listed: %s" % (
                            run("bluetoothctl", "--version").split()[-1], hid_driver(pad.address),
                            took, " and ".join("%.2f" % d for d in delays),
                            " and ".join("%.2f" % (d + p.appeared - p.initialized)
                                         for d, p in zip(delays, le)),
                            " then ".join(devices))))
        results.append(("le-hid-path", "; ".join("%s %s: %s" % (what, p.address, hid_path(
            p.address)) for what, p in (("pad", pad), ("decoy", decoy)))))
        results.append(("le-path", sdl_path(service, pad)))
        last, ended, steps = combination(service, [pad, decoy])
        results.append(("le-combination", "North to the last line %.2f s (each line after its "
                        "cause: %s s), to the link's end %.2f s; the decoy kept" % (
                            last, ", ".join("%.2f" % step for step in steps), ended)))
    finally:
        for p in le:
            p.close()
        if le:
            bluetooth_checks.bluetoothctl("disconnect", stack.le_decoy)
        stack.drop_le_spare_link()
    wait_for("the LE pads' links to go",
             lambda: not {stack.le_decoy, stack.le_pad} & set(host_links()), 30)
    connect_pads(pads, service)


def hidraw_path(stack, pads, service, results):
    """Steam's udev rules (Debian's steam-devices) installed, as a player
    who uses Steam has them: the seat's user may read the pads' hidraw
    nodes, and SDL reads a pad through HIDAPI where it can open the node
    when it first sees the pad. The service, started again with the pads
    there, holds their hidraw nodes; the combination, SIGKILL, the
    bluetooth restart and a new session work as on evdev. A pad that
    connects while the service runs beside another of its model must come
    through HIDAPI too (late_pad)."""
    debs = glob.glob("/var/cache/padquell-test/steam-devices_*.deb")
    if len(debs) != 1:
        raise Failure("the image holds %r, not one steam-devices" % debs)
    # The last combination ended the pad's link; the service is stopped.
    connect_pads(pads, None)
    began = time.monotonic()
    run("apt-get", "install", "-y", "--no-install-recommends", local_copy(debs[0]), timeout=300)
    # The pads already there get the rules at a change event, as a replug
    # would give them.
    run("udevadm", "control", "--reload")
    run("udevadm", "trigger", "--action=change", "--subsystem-match=hidraw")
    nodes = ["/dev/" + node for p in pads for node in hidraw_nodes(p.address)]
    if len(nodes) != len(pads):
        raise Failure("the pads' hidraw nodes: %r" % nodes)
    wait_for("the player's ACL on the pads' hidraw nodes %s" % " ".join(nodes), lambda: all(
        "user:%s:rw" % USER in run("getfacl", "-cp", node, check=False) for node in nodes), 30)
    installed = time.monotonic() - began
    as_player("systemctl", "--user", "start", "padquell")
    service.wait_running(service.pid)
    check_banner(service)
    expect_announced(service, pads, appeared_now(pads, service), STARTUP)
    path = hidapi_paths(service, pads)
    last = combination(service, pads)[0]
    results.append(("hidraw", "%s installed, ACLs given in %.1f s; started with the pads "
                    "there: %s; combination %.2f s" % (os.path.basename(debs[0]), installed,
                                                        path, last)))
    late_pad(pads, service, results)
    faults(stack, pads, service, results, "hidraw-")


def late_pad(pads, service, results):
    """The pad that the combination ended switched on again while the
    service runs, beside its decoy on HIDAPI. SDL 3.2.10 tries the new
    hidraw node once, as soon as any device of the pad's appears, which may
    be before udev has given the player its ACL, and then leaves the pad's
    event node alone while a pad of its model is on HIDAPI; padquell asks
    it again once the node is the player's. The pad must be announced
    within a second of that, through HIDAPI, and its combination must end
    its link and keep the decoy's."""
    pad, decoy = pads
    pad.do("release", "ok")
    before = service.count(CONNECTED)
    pad.connect()
    readable = hidraw_ready(pad.address)
    delay = expect_announced(service, [pad], {pad.address: max(pad.appeared, readable)},
                             before=before)[0]
    paths = hidapi_paths(service, pads)
    last, ended, _ = combination(service, pads)
    results.append(("hidraw-late-pad", "switched on while the service ran: announced %.2f s "
                    "after its hidraw node was the player's (%.2f s after its event node); %s; "
                    "combination: North to the last line %.2f s, to the link's end %.2f s, the "
                    "decoy kept" % (delay, delay + max(pad.appeared, readable) - pad.event_ready,
                                    paths, last, ended)))
    connect_pads(pads, service)


def hidraw_ready(address):
    """When the pad's hidraw node became the player's to read and write (the
    ACL's change is its ctime, as in nodes_ready), on the monotonic clock."""
    def ready():
        nodes = ["/dev/" + n for n in hidraw_nodes(address)]
        return nodes and all("user:%s:rw" % USER in run("getfacl", "-cp", n, check=False)
                             for n in nodes)
    wait_for("the player's ACL on the hidraw node of %s" % address, ready, 30, every=0.25)
    return max(monotonic_ctime("/dev/" + n) for n in hidraw_nodes(address))


def hidapi_paths(service, pads):
    """Each pad read through its hidraw node, named with it."""
    return "; ".join("%s %s" % (what, expect_hidapi(service, p))
                     for what, p in zip(("pad", "decoy"), pads))


def expect_hidapi(service, pad):
    path = sdl_path(service, pad)
    if not path.startswith("HIDAPI"):
        raise Failure("padquell reads the pad through " + path)
    return path


# ---- the checks of the first boot

def first_boot(deb, results, hidraw):
    login = wait_login("the autologin's session")
    results.append(("boot to login", "uptime %.1f s (session %s)" % (uptime(), login)))
    began = time.monotonic()
    run("apt-get", "install", "-y", "--no-install-recommends", local_copy(deb), timeout=300)
    results.append(("install", "apt-get install ./%s: %.1f s" % (os.path.basename(deb),
                                                                 time.monotonic() - began)))

    service = Service()
    began = time.monotonic()
    as_player("systemctl", "--user", "enable", "--now", "padquell")
    service.wait_running()
    stat = read("/proc/%d/stat" % service.pid)
    if not stat:
        raise Failure("padquell's process %d is gone: %r" % (service.pid, unit()))
    parent = stat.rsplit(")", 1)[1].split()[1]
    manager = read("/proc/%s/cmdline" % parent).split("\0")[0]
    owner = os.stat("/proc/%d" % service.pid).st_uid
    if "systemd" not in manager or owner != UID:
        raise Failure("padquell's parent is %r, its owner uid %d" % (manager, owner))
    check_banner(service)
    results.append(("unit", "enable --now to banner in the journal: %.1f s; %s, parent %s" % (
        time.monotonic() - began, unit()["FragmentPath"], manager)))
    results.append(("second-instance", second_instance(service)))

    stack = Stack()
    pads = []
    try:
        stack.start()
        delays = stack.switch_on(pads, service)
        pad, decoy = pads
        listing = bluetooth_checks.bluetoothctl("devices", "Connected")
        devices = [line.split()[1] for line in listing.splitlines() if line.startswith("Device ")]
        if devices[:1] != [decoy.address] or pad.address not in devices:
            raise Failure("bluetoothctl devices Connected: %r" % listing)
        results.append(("bluetooth", "bluetooth.service %s by systemd, bluez %s, the pad taken "
                        "by hid-%s; listed: %s" % (
                            unit("bluetooth", user=False)["ActiveState"],
                            run("bluetoothctl", "--version").split()[-1],
                            hid_driver(pad.address), " then ".join(devices))))
        results.append(("announce", "decoy, pad in the journal %s s after their nodes were the "
                        "player's (%s s after udev had them)" % (
                            " and ".join("%.2f" % d for d in delays),
                            " and ".join("%.2f" % (d + p.appeared - p.initialized)
                                         for d, p in zip(delays, (decoy, pad))))))
        results.append(("path", sdl_path(service, pad)))
        results.append(("hid-path", "; ".join("%s %s: %s" % (what, p.address, hid_path(
            p.address)) for what, p in (("pad", pad), ("decoy", decoy)))))
        last, ended, steps = combination(service, pads)
        results.append(("combination", "North to the last line %.2f s (each line after its cause: "
                        "%s s), to the link's end %.2f s" % (
                            last, ", ".join("%.2f" % step for step in steps), ended)))
        connect_pads(pads, service)
        second_adapter(stack, pads, service, results)
        le_pads(stack, pads, service, results)
        faults(stack, pads, service, results)
        if hidraw:
            hidraw_path(stack, pads, service, results)
        idle_off(pads, service, results)
    finally:
        for p in pads:
            p.close()
        stack.close()


def faults(stack, pads, service, results, label=""):
    """SIGKILL, bluetoothd restarted, the session ended, stop; each but the
    last followed by a combination. With a label (the hidraw path), the
    service started anew with the pads there must hold their hidraw nodes,
    and each line names the node it holds."""
    # SIGKILL: systemd's Restart= brings it back.
    restarts = int(unit()["NRestarts"])
    old_pid = service.pid
    killed = time.monotonic()
    os.kill(service.pid, signal.SIGKILL)
    service.wait_running(service.pid, 30)
    state = unit()
    restarted = int(state["ExecMainStartTimestampMonotonic"]) / 1e6 - killed
    if int(state["NRestarts"]) != restarts + 1:
        raise Failure("NRestarts %s after SIGKILL, was %d" % (state["NRestarts"], restarts))
    check_banner(service)
    # The killed process's lock file is still there, with its pid in it.
    try:
        second = second_instance(service)
    except Failure as e:
        raise Failure("process %d killed, %d its restart: %s" % (old_pid, service.pid, e)) from None
    delays = expect_announced(service, pads, appeared_now(pads, service), STARTUP)
    detail = "process %d restarted as %d %.2f s after SIGKILL; a second start: %s; pads " \
        "announced %s s after its start; " % (old_pid, service.pid, restarted, second,
                                              " and ".join("%.2f" % d for d in delays))
    if label:
        detail += hidapi_paths(service, pads) + "; "
    results.append((label + "sigkill",
                    detail + "combination %.2f s" % combination(service, pads)[0]))
    connect_pads(pads, service)

    pad = pads[0]
    # bluetooth.service restarted with the pads connected: bluetoothd
    # powers its controllers down on the way out, the pads' own too
    # (they are this kernel's), which ends every link.
    began = time.monotonic()
    run("systemctl", "restart", "bluetooth")
    stack.wait_bluetoothd()
    back = time.monotonic() - began
    stack.power_on()
    dropped = [p.address for p in pads if not p.is_open() or not hidraw_nodes(p.address)]
    if len(dropped) == len(pads):
        # The pad's link to the spare went too: again before its own.
        pad.do("link " + stack.spare, "ok")
    connect_pads(pads, service)
    if unit()["MainPID"] != str(service.pid):
        raise Failure("padquell was restarted along with bluetoothd")
    detail = "bluetoothd back in %.1f s, links dropped: %s; " % (back, dropped or "none")
    if label:
        # Both pads connect again while the service runs: the decoy, alone
        # of its model then, may be taken through evdev before its access.
        detail += "; ".join("%s %s" % (what, sdl_path(service, p))
                            for what, p in zip(("pad", "decoy"), pads)) + "; "
    results.append((label + "bluetooth-restart",
                    detail + "combination %.2f s" % combination(service, pads)[0]))
    connect_pads(pads, service)

    # The session ended: the autologin logs in again, the unit follows.
    old = player_session()
    began = time.monotonic()
    run("loginctl", "terminate-user", USER)
    wait_for("a new session", lambda: player_session() not in (None, old) and os.path.exists(
        "/run/user/%d/systemd/private" % UID), 120)
    service.wait_running(service.pid, 60)
    took = time.monotonic() - began
    expect_announced(service, pads, appeared_now(pads, service), STARTUP)
    detail = "new session %s and the unit running in %.1f s; " % (player_session(), took)
    if label:
        detail += hidapi_paths(service, pads) + "; "
    results.append((label + "terminate-user", detail + "combination %.2f s" %
                    combination(service, pads)[0]))

    began = time.monotonic()
    as_player("systemctl", "--user", "stop", "padquell")
    wait_for("the unit inactive", lambda: unit()["ActiveState"] == "inactive", 10)
    # The manager's own clock of the stop: runuser and systemctl cost
    # seconds of their own under emulation.
    state = unit()
    took = (int(state["InactiveEnterTimestampMonotonic"]) -
            int(state["ActiveExitTimestampMonotonic"])) / 1e6
    if not 0 <= took <= 2 or state["Result"] != "success" or state["ExecMainStatus"] != "0":
        raise Failure("stop: %.1f s, %r" % (took, state))
    results.append((label + "stop", "inactive in %.2f s (the command took %.1f s), result %s, "
                    "status %s" % (took, time.monotonic() - began, state["Result"],
                                   state["ExecMainStatus"])))


# The service's drop-in as README gives it, with a duration short enough
# for a check: its warning comes a second before the end.
IDLE_OFF = 6.0
IDLE_DROP_IN = "[Service]\nExecStart=\nExecStart=/usr/bin/padquell --idle-off 6s\n"
MOVE_EVERY = 2.0


def idle_off(pads, service, results):
    """The drop-in written with systemctl --user edit (its editor a copy of
    the file, its terminal script's), the service restarted: the untouched pad ends on time, its
    link with it; the decoy, its stick moved every MOVE_EVERY s, stays.
    Then systemctl --user revert takes the drop-in away again."""
    pad, decoy = pads
    connect_pads(pads, None)
    source = "/var/tmp/idle-off.conf"
    with open(source, "w") as f:
        f.write(IDLE_DROP_IN)
    os.chmod(source, 0o644)
    # The editor writes the file into each drop-in it is given: newer
    # systemctl give it more paths than the one.
    editor = "/var/tmp/idle-off-editor"
    with open(editor, "w") as f:
        f.write('#!/bin/sh\nfor path; do\n\tcase "$path" in\n\t*.conf*) cp %s "$path" ;;\n'
                '\tesac\ndone\n' % source)
    os.chmod(editor, 0o755)
    # systemctl edit wants a terminal: script gives it one.
    as_player("script", "-qec", "SYSTEMD_EDITOR=%s systemctl --user edit padquell" % editor,
              "/dev/null")
    try:
        shown = as_player("systemctl", "--user", "cat", "padquell")
        if IDLE_DROP_IN not in shown:
            raise Failure("systemctl --user cat padquell: %r" % shown)
        service.new()
        as_player("systemctl", "--user", "restart", "padquell")
        service.wait_running(service.pid, 60)
        check_banner(service)
        expect_announced(service, pads, appeared_now(pads, service), STARTUP)
        announced = [e[0] for e in service.lines() if e[2] == "Controller connected: " + NAME]
        last = "Disconnecting Bluetooth device " + pad.address
        deadline = time.monotonic() + IDLE_OFF + COMMAND_LIMIT + 30
        moves = 0
        while service.count(last) < 1 and time.monotonic() < deadline:
            moves += 1
            decoy.do("stick %d" % (0x40 if moves % 2 else 0xC0), "ok")
            time.sleep(MOVE_EVERY)
        service.wait_text(last, 1, 1)
        pad.expect_link_ended()
        wait_for("the input nodes of %s to go" % pad.address, lambda: not event_nodes(pad.address),
                 30)
        # Another duration, moved on: the decoy must still be there.
        kept = time.monotonic() + IDLE_OFF + 2
        while time.monotonic() < kept:
            moves += 1
            decoy.do("stick %d" % (0x40 if moves % 2 else 0xC0), "ok")
            time.sleep(MOVE_EVERY)
        decoy.expect_connected()
        entries = [e for e in service.lines() if e[2].strip()]
        idle = [e for e in entries if e[2] == "Idle for 6s"]
        want = ["Idle for 6s", "Controller: " + NAME, "Bluetooth MAC: " + pad.address, last]
        at = entries.index(idle[0]) if idle else 0
        if len(idle) != 1 or texts(entries[at:]) != want:
            raise Failure("the journal said %r, expected %r after the announcements" % (
                texts(entries), want))
        # The pad's own announcement is one of the two.
        took = idle[0][0] - max(announced[-2:])
        if idle[0][0] - min(announced[-2:]) < IDLE_OFF - 0.1 or took > IDLE_OFF + 2:
            raise Failure("%r came %.2f s after the announcements" % (idle[0][2], took))
        results.append(("idle-off", "drop-in by systemctl --user edit; %r %.2f s after the "
                        "announcements, the link ended %.2f s after; the decoy, moved every "
                        "%g s, kept %.0f s" % (idle[0][2], took, entries[-1][0] - idle[0][0],
                                              MOVE_EVERY, time.monotonic() - idle[0][0])))
    finally:
        as_player("systemctl", "--user", "revert", "padquell")
        as_player("systemctl", "--user", "stop", "padquell")


def appeared_now(pads, service):
    """For a service started after the pads: it announces them once it
    runs, so the node times that count are its start's."""
    started = int(unit()["ExecMainStartTimestampMonotonic"]) / 1e6
    return {p.address: max(started, p.appeared) for p in pads}


# ---- the second boot

def local_copy(path):
    """A copy that apt's sandbox user and the player may read, on the disk."""
    copy = "/var/tmp/" + os.path.basename(path)
    run("cp", path, copy)
    os.chmod(copy, 0o644)
    return copy


def second_boot(deb, results):
    login = wait_login("the autologin's session after the reboot")
    service = Service()
    service.wait_running(0, 60)
    check_banner(service)
    last = texts(journal(boot="-1"))
    if BANNER[1] not in last or CONNECTED not in last:
        raise Failure("the last boot's journal: %r" % last[:12])
    results.append(("reboot", "session %s at uptime %.1f s, unit active; last boot's journal: "
                    "%d lines" % (login, uptime(), len(last))))

    files = [f for f in run("dpkg", "-L", "padquell").splitlines()
             if os.path.isfile(f) or os.path.islink(f)]
    link = HOME + "/.config/systemd/user/default.target.wants/padquell.service"
    as_player("systemctl", "--user", "disable", "--now", "padquell")
    run("apt-get", "remove", "-y", "padquell", timeout=300)
    left = [f for f in files + [link] if os.path.lexists(f)]
    processes = bluetooth_checks.processes_named("padquell")
    if left or processes:
        raise Failure("left after removal: files %r, processes %r" % (left, processes))
    results.append(("remove", "disable --now then apt remove: no process, link or file of %d "
                    "left" % len(files)))

    # The package removed first, as a player may do.
    run("apt-get", "install", "-y", "--no-install-recommends", local_copy(deb), timeout=300)
    as_player("systemctl", "--user", "enable", "--now", "padquell")
    service.wait_running(0, 60)
    run("apt-get", "remove", "-y", "padquell", timeout=300)
    exe = os.readlink("/proc/%d/exe" % service.pid) if os.path.exists(
        "/proc/%d" % service.pid) else "gone"
    dangling = os.path.islink(link) and not os.path.exists(link)
    as_player("systemctl", "--user", "disable", "--now", "padquell")
    if bluetooth_checks.processes_named("padquell") or os.path.lexists(link):
        raise Failure("disable --now after apt remove left %r, link %s" % (
            bluetooth_checks.processes_named("padquell"), os.path.lexists(link)))
    results.append(("remove-first", "apt remove alone: process %s, link %s; disable --now then "
                    "stops it and removes the link" % (exe, "dangling" if dangling else "kept")))


def tarball_check(tarball, results):
    """The release tarball in the player's ~/.local, enabled by name."""
    home_tar = local_copy(tarball)
    as_player("sh", "-c", "mkdir -p ~/.local && tar -xzf %s -C ~/.local" % home_tar)
    as_player("sh", "-c", "systemctl --user daemon-reload && systemctl --user enable --now "
              "padquell")
    service = Service()
    service.wait_running(0, 60)
    check_banner(service)
    fragment = unit()["FragmentPath"]
    exe = os.readlink("/proc/%d/exe" % service.pid)
    if not exe.startswith(HOME + "/.local/"):
        raise Failure("the service runs %s" % exe)
    stack = Stack()
    pads = []
    try:
        stack.start()
        stack.switch_on(pads, service)
        took = combination(service, pads)[0]
        results.append(("tarball", "%s runs %s; combination %.2f s" % (fragment, exe, took)))
    finally:
        for p in pads:
            p.close()
        stack.close()
        as_player("systemctl", "--user", "disable", "--now", "padquell", check=False)


def main():
    hidraw = sys.argv[1:2] == ["--hidraw"]
    if hidraw:
        del sys.argv[1]
    if len(sys.argv) not in (2, 3):
        print("usage: system_checks.py [--hidraw] DEB [TARBALL]", file=sys.stderr)
        return 2
    os.makedirs(STATE, exist_ok=True)
    # btmgmt ends at the end of its standard input before it answers: give
    # every child one that stays open.
    read_end, _write_end = os.pipe()
    os.dup2(read_end, 0)
    phase = read(os.path.join(STATE, "phase")).strip() or "first"
    release = dict(line.split("=", 1) for line in read("/etc/os-release").splitlines()
                   if "=" in line).get("PRETTY_NAME", "?").strip('"')
    print("%s boot of %s, kernel %s, user space at uptime %.1f s" % (
        phase, release, os.uname().release, uptime()), flush=True)
    checks = [("first", lambda results: first_boot(sys.argv[1], results, hidraw))]
    checks += [("second", lambda results: second_boot(sys.argv[1], results))]
    if len(sys.argv) == 3:
        checks += [("second", lambda results: tarball_check(sys.argv[2], results))]
    failed = 0
    for when, check in checks:
        if when != phase:
            continue
        results = []
        began = time.monotonic()
        try:
            check(results)
            verdict = None
        except Failure as e:
            verdict = str(e)
            failed += 1
        except subprocess.TimeoutExpired as e:
            verdict = "timed out: %s" % e
            failed += 1
        for name, detail in results:
            print("PASS %s: %s" % (name, detail), flush=True)
        if verdict is not None:
            print("FAIL after %.1f s: %s" % (time.monotonic() - began, verdict), flush=True)
            print("  unit: %r" % unit(), flush=True)
            print("  journal: %r" % texts(journal())[-20:], flush=True)
    if phase == "first" and not failed:
        with open(os.path.join(STATE, "phase"), "w") as f:
            f.write("second\n")
        open(os.environ["PADQUELL_VM_REBOOT"], "w").close()
        return 0
    if phase == "first":
        return 1
    # The failures of the first boot stopped it there.
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
