#!/usr/bin/python3
# vm.py - run one command on a real Linux kernel under QEMU, with this
# machine's own root file system, and return its status.
# SPDX-License-Identifier: MIT
#
# usage: vm.py [--arch=arm64 --userland=DIR] KERNEL_DIR COMMAND [ARG...]
#        vm.py [--arch=arm64|armhf] --system=IMAGE_DIR COMMAND [ARG...]
#
# KERNEL_DIR holds a Debian kernel package unpacked into root/ (with its
# modules.dep made by depmod), as scripts/setup leaves it. The guest mounts
# the host's / read-only over virtio-9p and runs COMMAND as root there, with
# tmpfs on /run, HOME=/run/home and TMPDIR=/run/tmp, and the kernel's own
# module tree named in PADQUELL_VM_MODULES. COMMAND's output is printed
# here; its exit status is this script's. VM_TIMEOUT (600 s) bounds the run.
#
# With --arch=arm64 the machine is a 64-bit Arm one (qemu-system-aarch64)
# and KERNEL_DIR an arm64 kernel. This machine's programs cannot run there:
# the guest's root is then the arm64 user space in DIR (Debian's packages
# unpacked, as scripts/setup test-arm64 leaves them), with the host's
# directories that DIR lacks (its checkouts, its caches) mounted read-only
# beside it and the kernel's modules on /lib/modules. With --arch=armhf
# (a booted system only) it is a 32-bit Cortex-A7 one (qemu-system-arm),
# with its memory below 4 GiB, where a 32-bit kernel can reach it.
#
# With --system the guest is a whole Debian system instead, booted from
# the disk image in IMAGE_DIR (scripts/system-image makes it) with its own
# kernel, initrd and systemd as PID 1, on a throw-away overlay: the image
# itself never changes. Its system-test.service runs COMMAND as root, with
# the host's root read-only on /run/host (COMMAND's paths must name it
# there). COMMAND may ask for a reboot by creating the file named in
# PADQUELL_VM_REBOOT: the system then reboots and runs COMMAND again, whose
# output is added to the first; its status counts only when it makes no
# such request. The system powers off after that.
#
# QEMU runs under software emulation: the nested hypervisor here cannot
# run a stock kernel.

import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# What the initramfs loads to reach the host's root, with what they need,
# in modprobe's order.
ROOT_MODULES = ["virtio_pci", "9pnet_virtio", "9p"]
# busybox's insmod takes plain modules only: what unpacks each kind.
DECOMPRESSORS = {".xz": "xz", ".zst": "zstd"}

# Both inits begin alike: busybox, the kernel's file systems, the modules.
INIT_START = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules/order); do insmod "/modules/$m" || echo "init: insmod $m failed"; done
"""

INIT = INIT_START + r"""mkdir -p /host
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /host; then
	echo "init: cannot mount the host's root"; echo o >/proc/sysrq-trigger
fi
mount -t tmpfs -o mode=755 tmpfs /host/run
mkdir -p /host/run/results
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results /host/run/results
mount --move /proc /host/proc
mount --move /sys /host/sys
mount --move /dev /host/dev
exec switch_root /host /bin/sh /run/results/guest.sh
"""

# The arm64 guest's root, put together on a tmpfs: the user space's own
# directories and the host's others, all read-only, and a /bin of busybox's
# applets.
INIT_ARM64 = INIT_START + r"""mkdir -p /host /userland /newroot
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /host ||
	! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 userland /userland; then
	echo "init: cannot mount the host's root or the user space"; echo o >/proc/sysrq-trigger
fi
mount -t tmpfs -o mode=755 tmpfs /newroot
mkdir /newroot/bin
cp /bin/busybox /newroot/bin/busybox
/bin/busybox --install -s /newroot/bin
for d in /userland/*; do
	n="${d##*/}"
	[ "$n" = bin ] && continue
	mkdir "/newroot/$n" && mount --bind "$d" "/newroot/$n"
done
for d in /host/*; do
	n="${d##*/}"
	case "$n" in proc | sys | dev | run) continue ;; esac
	if [ -d "$d" ] && [ ! -L "$d" ] && [ ! -e "/newroot/$n" ]; then
		mkdir "/newroot/$n" && mount --bind "$d" "/newroot/$n"
	fi
done
mount --bind "/host@MODULES@" /newroot/lib/modules || echo "init: cannot mount the kernel's modules"
mkdir -p /newroot/proc /newroot/sys /newroot/dev /newroot/run
mount -t tmpfs -o mode=755 tmpfs /newroot/run
mkdir -p /newroot/run/results
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results /newroot/run/results
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
mount --move /dev /newroot/dev
exec switch_root /newroot /bin/sh /run/results/guest.sh
"""

GUEST = """#!/bin/sh
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/run/home TMPDIR=/run/tmp PADQUELL_VM_MODULES={modules}
mkdir -p /run/home /run/tmp /dev/shm /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t devpts devpts /dev/pts
cd /run/tmp
# Opened now, as tee opens its output: a file made at the end has once
# failed on the share ("Directory nonexistent") after every check passed.
exec 3>/run/results/status
{{ {command} 3>&-; status=$?
	echo $status >&3
	echo "{marker} $status" >/dev/console; }} 2>&1 | tee /run/results/output >/dev/console
sync
echo o >/proc/sysrq-trigger
"""

# Run by the booted system's system-test.service, at each boot.
GUEST_SYSTEM = """#!/bin/sh
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PADQUELL_VM_REBOOT=/run/results/reboot
mkdir -p /run/host
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /run/host
cd /tmp
{{ {command}; echo $? >/run/results/code; }} 2>&1 | tee -a /run/results/output
if [ -e /run/results/reboot ]; then
	rm -f /run/results/reboot /run/results/code
	systemctl reboot
else
	mv /run/results/code /run/results/status
	sync
	systemctl poweroff
fi
"""


# The guest's last console line, with the command's status: the status
# still arrives when the results share fails the guest at the end.
STATUS_MARKER = "padquell-vm: guest status"

# The kernel's own words for a panic, and this script's status for one.
PANIC = "Kernel panic - not syncing"
PANIC_STATUS = 75
# Its words, at the console's level, for an oops: under emulation Debian
# 12's kernel has been seen to dereference a null pointer in bluetoothd's
# HID disconnection, which killed bluetoothd in the middle of a check. A
# run that fails after one counts as the guest's fault, as a panic does.
OOPS = re.compile(r"\] (BUG: kernel NULL pointer dereference|BUG: unable to handle|kernel BUG at)")


def fail(text):
    print("vm: " + text, file=sys.stderr)
    sys.exit(1)


def kernel_files(kernel_dir):
    images = sorted(glob.glob(os.path.join(kernel_dir, "root", "boot", "vmlinuz-*")))
    if not images:
        fail("no kernel in %s/root/boot: scripts/setup test fetches one" % kernel_dir)
    image = images[-1]
    version = os.path.basename(image)[len("vmlinuz-"):]
    return image, version


def module_paths(root, version, name):
    """The module files that loading name takes, in order; built-ins need none."""
    # modprobe lives in /sbin, outside most users' PATH.
    modprobe = shutil.which("modprobe") or "/sbin/modprobe"
    out = subprocess.run([modprobe, "-d", root, "-S", version, "--show-depends", name],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [line.split()[1] for line in out.splitlines() if line.startswith("insmod ")]


def build_initramfs(kernel_dir, version, busybox, init):
    target = os.path.join(kernel_dir, "initramfs-%s.cpio.gz" % version)
    if os.path.exists(target) and os.path.getmtime(target) >= os.path.getmtime(__file__):
        return target
    if not os.path.exists(busybox):
        fail("no busybox at %s (busybox-static)" % busybox)
    root = os.path.join(kernel_dir, "root")
    with tempfile.TemporaryDirectory() as tree:
        for d in ("bin", "proc", "sys", "dev", "modules"):
            os.makedirs(os.path.join(tree, d))
        shutil.copy(busybox, os.path.join(tree, "bin", "busybox"))
        order = []
        for name in ROOT_MODULES:
            for path in module_paths(root, version, name):
                stem, ext = os.path.splitext(os.path.basename(path))
                base = stem if ext in DECOMPRESSORS else stem + ext
                if base in order:
                    continue
                dest = os.path.join(tree, "modules", base)
                if ext in DECOMPRESSORS:
                    with open(dest, "wb") as f:
                        subprocess.run([DECOMPRESSORS[ext], "-dc", path], check=True, stdout=f)
                else:
                    shutil.copy(path, dest)
                order.append(base)
        with open(os.path.join(tree, "modules", "order"), "w") as f:
            f.write("\n".join(order) + "\n")
        with open(os.path.join(tree, "init"), "w") as f:
            f.write(init)
        os.chmod(os.path.join(tree, "init"), 0o755)
        # Runs that start together may each pack one: each writes its own
        # file, and the rename puts a whole one in place.
        partial = "%s.%d.partial" % (target, os.getpid())
        files = subprocess.run(["find", "."], cwd=tree, check=True, stdout=subprocess.PIPE).stdout
        with open(partial, "wb") as out:
            cpio = subprocess.Popen(["cpio", "--quiet", "-o", "-H", "newc"], cwd=tree,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            gz = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=out)
            cpio.stdout.close()
            cpio.communicate(files)
            gz.wait()
            if cpio.returncode or gz.returncode:
                fail("could not pack the initramfs")
        os.rename(partial, target)
    return target


# Each architecture's QEMU, its package, its machine and its serial console.
MACHINES = {
    "x86_64": ("qemu-system-x86_64", "qemu-system-x86", ["-cpu", "max"], "ttyS0"),
    "arm64": ("qemu-system-aarch64", "qemu-system-arm", ["-M", "virt", "-cpu", "max"], "ttyAMA0"),
    "armhf": ("qemu-system-arm", "qemu-system-arm",
              ["-M", "virt,highmem=off", "-cpu", "cortex-a7"], "ttyAMA0"),
}

USAGE = ("usage: vm.py [--arch=arm64 --userland=DIR] KERNEL_DIR COMMAND [ARG...]\n"
         "       vm.py [--arch=arm64|armhf] --system=IMAGE_DIR COMMAND [ARG...]")


def system_files(image_dir):
    """The disk image, kernel and initrd that scripts/system-image leaves."""
    files = [os.path.join(image_dir, f) for f in ("disk.img", "vmlinuz", "initrd.img")]
    missing = [f for f in files if not os.path.exists(f)]
    if missing:
        fail("no bootable system in %s (missing %s): scripts/system-image builds it" %
             (image_dir, ", ".join(os.path.basename(f) for f in missing)))
    version = open(os.path.join(image_dir, "kernel")).read().strip()
    return files, version


def main():
    args = sys.argv[1:]
    options = {}
    while args and args[0].startswith("--") and "=" in args[0]:
        name, value = args.pop(0)[2:].split("=", 1)
        options[name] = value
    arch = options.pop("arch", "x86_64")
    arm64 = arch == "arm64"
    userland = options.pop("userland", "")
    system = options.pop("system", "")
    if (len(args) < 2 - bool(system) or options or arch not in MACHINES
            or (arm64 and not system) != bool(userland) or (arch == "armhf" and not system)):
        print(USAGE, file=sys.stderr)
        return 2
    if system:
        (disk, image, initramfs), version = system_files(os.path.abspath(system))
        command = args
    else:
        if not args[0]:
            fail("no kernel to boot: 'scripts/setup test' fetches Debian's kernel package "
                 "(PADQUELL_TEST_KERNEL_DIR names it)")
        kernel_dir = os.path.abspath(args[0])
        command = args[1:]
        image, version = kernel_files(kernel_dir)
    qemu_name, package, machine, console = MACHINES[arch]
    qemu = shutil.which(qemu_name)
    if qemu is None:
        fail("%s is not installed (package %s)" % (qemu_name, package))
    if not system:
        if arm64:
            userland = os.path.abspath(userland)
            busybox = os.path.join(userland, "bin", "busybox")
            modules = os.path.realpath(os.path.join(kernel_dir, "root", "lib", "modules"))
            init = INIT_ARM64.replace("@MODULES@", modules)
        else:
            busybox = shutil.which("busybox") or "/bin/busybox"
            init = INIT
        initramfs = build_initramfs(kernel_dir, version, busybox, init)
    timeout = float(os.environ.get("VM_TIMEOUT", "600"))

    with tempfile.TemporaryDirectory(prefix="padquell-vm-", ignore_cleanup_errors=True) as results:
        quoted = " ".join(shlex.quote(a) for a in command)
        with open(os.path.join(results, "guest.sh"), "w") as f:
            if system:
                f.write(GUEST_SYSTEM.format(command=quoted))
            else:
                f.write(GUEST.format(modules=shlex.quote(os.path.join(kernel_dir, "root")),
                                     command=quoted, marker=STATUS_MARKER))
        console_log = os.path.join(results, "console.log")
        args = [qemu, "-accel", "tcg,thread=multi"] + machine + ["-smp", "2", "-m", "2G",
                "-nodefaults", "-display", "none", "-serial", "file:" + console_log,
                "-kernel", image, "-initrd", initramfs,
                "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
                "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
                "-fsdev", "local,id=results,path=%s,security_model=none" % results,
                "-device", "virtio-9p-pci,fsdev=results,mount_tag=results"]
        if system:
            # -snapshot keeps the guest's writes for this run, across its
            # reboots, and off the cached image.
            args += ["-snapshot", "-drive", "file=%s,if=virtio,format=raw" % disk,
                     "-append", "root=/dev/vda rw console=%s quiet" % console]
        else:
            args += ["-no-reboot", "-append", "console=%s panic=-1 quiet loglevel=3" % console]
        if arm64 and not system:
            args += ["-fsdev", "local,id=userland,path=%s,security_model=none,readonly=on" % userland,
                     "-device", "virtio-9p-pci,fsdev=userland,mount_tag=userland"]
        start = time.monotonic()
        vm = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        # A booted system reboots rather than stops on a panic; without a
        # look at its console it would hang until the time-out.
        while True:
            try:
                qemu_out, _ = vm.communicate(timeout=5)
                break
            except subprocess.TimeoutExpired:
                panicked = system and PANIC in read_text(console_log)
                if time.monotonic() - start < timeout and not panicked:
                    continue
            vm.kill()
            qemu_out, _ = vm.communicate()
            if system:
                sys.stdout.write(read_text(os.path.join(results, "output")))
            print(read_text(console_log)[-4000:])
            if panicked:
                print("vm: the guest's kernel panicked", file=sys.stderr)
                return PANIC_STATUS
            fail("the virtual machine did not finish within %.0f s" % timeout)
        took = time.monotonic() - start
        output_path = os.path.join(results, "output")
        status_path = os.path.join(results, "status")
        output = read_text(output_path)
        console = read_text(console_log)
        marked = re.findall(r"^%s (\d+)\r?$" % re.escape(STATUS_MARKER), console, re.M)
        written = read_text(status_path).strip()
        if not written and marked and not system:
            # The command finished, and the share lost what it wrote: the
            # console has its output and its status.
            print(console[-4000:] if not output else output, end="")
            print("vm: the guest could not write its status to the results share (%s); its "
                  "console gave it" % ("its directory here is still there" if os.path.isdir(results)
                                       else "its directory here is gone"), file=sys.stderr)
            status = int(marked[-1])
        elif not written:
            sys.stdout.write(output)
            print(console[-4000:])
            print(qemu_out.decode(errors="replace"))
            fail("the command did not finish in the guest (QEMU status %d)" % vm.returncode)
        else:
            sys.stdout.write(output)
            status = int(written)
        print("vm: kernel %s, %.1f s from start to power-off, status %d" % (version, took, status))
        if status != 0 and OOPS.search(console):
            print("vm: the guest's kernel oopsed: %s" % OOPS.search(console).group(1),
                  file=sys.stderr)
            return PANIC_STATUS
        return status


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


if __name__ == "__main__":
    status = main()
    # A booted system's script boots it again itself; any other run is
    # booted once more here, and only once.
    if status == PANIC_STATUS and not any(a.startswith("--system=") for a in sys.argv[1:]):
        print("vm: booting the guest once more", file=sys.stderr)
        status = main()
    sys.exit(status)
