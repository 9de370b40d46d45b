#!/usr/bin/python3
# arm64_checks.py - an arm64 padquell against a kernel-made DualShock 4, in
# the arm64 virtual machine that vm.py --arch=arm64 starts.
# SPDX-License-Identifier: MIT
#
# usage: arm64_checks.py FAKE_BLUETOOTHCTL PADQUELL
#
# Loads the kernel's HID drivers and runs PADQUELL twice:
#   hidraw   SDL's HIDAPI driver reads the pad through /dev/hidraw*
#   evdev    SDL_JOYSTICK_HIDAPI=0: SDL reads it through /dev/input/event*
# The guest's user space is busybox and Python: no D-Bus and no Bluetooth
# service for the real bluetoothctl to ask. FAKE_BLUETOOTHCTL, first on PATH
# as bluetoothctl, lists decoys before the pad and logs each call. There is
# no udevd either: SDL watches /dev by inotify.
# Prints one PASS or FAIL line a check; the status is 0 when all passed.

import os
import subprocess
import sys
import tempfile
import time
import types

from guest_checks import BANNER, Failure, Pad, Program, combination, read, wait_for

PAD = "00:00:5E:00:53:0A"
# Before the pad: the name it announces over Bluetooth, and SDL's name for it.
LISTING = ("Device 00:00:5E:00:53:A2 Wireless Controller\n"
           "Device 00:00:5E:00:53:A1 PS4 Controller\n"
           f"Device {PAD} Wireless Controller\n")
NO_UDEV = {"SDL_HIDAPI_UDEV": "0", "SDL_JOYSTICK_DISABLE_UDEV": "1"}


def disconnects(work):
    return [line for line in read(os.path.join(work, "calls")).splitlines()
            if " [disconnect]" in line]


def check(fake, binary, extra_env):
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "listing"), "w") as f:
            f.write(LISTING)
        tools = os.path.join(work, "bin")
        os.mkdir(tools)
        os.symlink(fake, os.path.join(tools, "bluetoothctl"))
        env = dict(NO_UDEV, PATH=tools + ":" + os.environ["PATH"], FAKE_BLUETOOTHCTL_DIR=work,
                   **extra_env)
        # No bus here: the start says so, and nothing more may come.
        no_bus = "unix:path=" + os.path.join(work, "no-bus")
        start_lines = ("Could not reach the system bus at %s: controllers cannot be "
                       "disconnected until it runs.\n" % no_bus)
        pad = Pad()
        program = None
        try:
            program = Program(binary, types.SimpleNamespace(address=no_bus), work, env)
            program.wait_line(" Padquell", 60)
            pad.do("create %s ds4" % PAD.lower(), "created")
            program.wait_line("Controller connected: PS4 Controller")
            pad.do("hold ps", "ok")
            time.sleep(0.3)
            pad.do("hold ps+triangle", "ok")
            wait_for("a disconnect or an error",
                     lambda: disconnects(work) or read(program.err) != start_lines, 60)
            time.sleep(0.5)  # a second disconnect would show by now
            pad.do("release", "ok")
            got = disconnects(work)
            if got != ["2 [disconnect] [%s]" % PAD]:
                raise Failure("bluetoothctl calls %r, expected one disconnect of %s; "
                              "standard error: %r" % (got, PAD, read(program.err)))
            program.wait_line("Disconnecting Bluetooth device " + PAD, 10)
            status = program.stop()
            out, err = program.stdout(), read(program.err)
            program = None
            if status != 0:
                raise Failure("exit status %d" % status)
            expected = BANNER + "Controller connected: PS4 Controller\n" + \
                combination("PS4 Controller", PAD)
            if out != expected:
                raise Failure("standard output was:\n%s\nexpected:\n%s" % (out, expected))
            if err != start_lines:
                raise Failure("standard error: " + err)
        finally:
            if program is not None:
                program.proc.kill()
                program.proc.wait()
            pad.close()


def main():
    if len(sys.argv) != 3:
        print("usage: arm64_checks.py FAKE_BLUETOOTHCTL PADQUELL", file=sys.stderr)
        return 2
    fake, binary = sys.argv[1], sys.argv[2]
    print("guest user space after %.1f s of uptime" % float(read("/proc/uptime").split()[0]),
          flush=True)
    subprocess.run(["modprobe", "-a", "uhid", "hid-sony", "evdev"], check=True)
    failed = 0
    for name, env in (("hidraw", {}), ("evdev", {"SDL_JOYSTICK_HIDAPI": "0"})):
        began = time.monotonic()
        try:
            check(fake, binary, env)
            verdict = "PASS"
        except Failure as e:
            verdict = "FAIL: %s" % e
            failed += 1
        print("%s %s (%s): %.1f s" % (verdict.split(":")[0], name, binary,
                                      time.monotonic() - began), flush=True)
        if verdict != "PASS":
            print("  " + verdict, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
