# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: adda_test on a stand-in PCI sysfs tree, and the udev rule's script.

The tree is bind-mounted over /sys/bus/pci/devices in a private mount namespace, so the real
program finds the card through libpci and drives its register through the stand-in resource
file, as root and as an unprivileged user whose group owns that file. No real device is touched.
"""

import json
import os
import pwd
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import BIN, E2E, HEADER, REAL, SIM, menu_with  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "../..")
# The scripts as the build makes them for the install (/sys, the group adda), and the templates
# the tests make their own copies from, for a stand-in tree.
INSTALLED_ACCESS = os.path.join(BIN, "udev/adda-card-access")
INSTALLED_POSTRM = os.path.join(BIN, "packaging/postrm")
ACCESS_TEMPLATE = os.path.join(SOURCE, "udev/adda-card-access.in")
POSTRM_TEMPLATE = os.path.join(SOURCE, "packaging/postrm.in")
NOBODY = 65534


def configured(template, **values):
    """The template's text as the build fills it in (CMake's configure_file @ONLY)."""
    with open(template) as f:
        text = f.read()
    for name, value in values.items():
        text = text.replace(f"@{name}@", value)
    return text


def make_script(template, path, **values):
    with open(path, "w") as f:
        f.write(configured(template, **values))
    os.chmod(path, 0o755)
    return path


def config_space(vendor, device, bars, irq):
    cfg = bytearray(256)
    struct.pack_into("<HH", cfg, 0, vendor, device)
    struct.pack_into("<H", cfg, 4, 0x0003)  # I/O and memory decoding on, as firmware leaves it
    struct.pack_into("<I", cfg, 8, 0x11800001)
    for n, bar in enumerate(bars):
        struct.pack_into("<I", cfg, 0x10 + 4 * n, bar)
    cfg[0x3C] = irq
    cfg[0x3D] = 1
    return bytes(cfg)


def make_device(root, name, vendor, device, resources, bars=(), irq=11):
    """resources: up to 6 (start, end, flags) tuples; a resourceN file for each nonzero one."""
    d = os.path.join(root, name)
    os.makedirs(d)
    with open(os.path.join(d, "config"), "wb") as f:
        f.write(config_space(vendor, device, bars, irq))
    lines = []
    for n in range(13):
        start, end, flags = resources[n] if n < len(resources) else (0, 0, 0)
        lines.append(f"0x{start:016x} 0x{end:016x} 0x{flags:016x}\n")
        if n < 6 and flags:
            with open(os.path.join(d, f"resource{n}"), "wb") as f:
                f.write(bytes(end - start + 1))
    with open(os.path.join(d, "resource"), "w") as f:
        f.writelines(lines)
    for attr, value in (("vendor", f"0x{vendor:04x}"), ("device", f"0x{device:04x}"),
                        ("class", "0x118000"), ("irq", str(irq))):
        with open(os.path.join(d, attr), "w") as f:
            f.write(value + "\n")
    return d


def read(path):
    with open(path, "rb") as f:
        return f.read()


def why_no_namespace():
    if os.geteuid() != 0:
        return "needs root to make a mount namespace with a bind mount over /sys/bus/pci/devices"
    if shutil.which("unshare") is None or shutil.which("setpriv") is None:
        return "needs unshare and setpriv (util-linux)"
    if not os.path.isdir("/sys/bus/pci/devices"):
        return "this machine has no /sys/bus/pci/devices to mount over"
    probe = tempfile.mkdtemp(prefix="adda-ns-")
    try:
        r = subprocess.run(["unshare", "-m", "sh", "-c",
                            f"mount --bind {probe} /sys/bus/pci/devices && "
                            "ls -A /sys/bus/pci/devices | wc -l"],
                           capture_output=True, text=True, timeout=10)
    finally:
        os.rmdir(probe)
    if r.returncode != 0 or r.stdout.strip() != "0":
        return "cannot bind-mount in a private mount namespace here: " + r.stderr.strip()
    return None


class RealProgramOnAStandInCard(E2E):
    @classmethod
    def setUpClass(cls):
        reason = why_no_namespace()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        # Everything under one folder that an unprivileged user may enter.
        self.dir = tempfile.mkdtemp(prefix="adda-card-")
        self.addCleanup(shutil.rmtree, self.dir)
        os.chmod(self.dir, 0o755)
        self.devices = os.path.join(self.dir, "devices")
        os.makedirs(self.devices)
        make_device(self.devices, "0000:00:00.0", 0x1234, 0x0001, [])
        self.card = make_device(self.devices, "0000:01:04.0", 0x6666, 0x0200,
                                [(0xFEB00000, 0xFEB00FFF, 0x40200), (0, 0, 0),
                                 (0xE000, 0xE01F, 0x40101)],
                                bars=(0xFEB00000, 0, 0xE001), irq=11)
        self.binary = os.path.join(self.dir, "adda_test")
        shutil.copy(REAL, self.binary)
        os.chmod(self.binary, 0o755)
        self.config_before = read(os.path.join(self.card, "config"))

    def run_in_namespace(self, user):
        # Root without CAP_SYS_RAWIO: should the resource file ever be missed, the fallback's
        # ioperm is refused rather than reaching this machine's real ports.
        drop = "setpriv --inh-caps=-sys_rawio --bounding-set=-sys_rawio "
        if user == "unprivileged":
            drop = (f"setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups "
                    "--inh-caps=-all --bounding-set=-all ")
        command = (f"mount --bind {self.devices} /sys/bus/pci/devices && "
                   f"exec {drop}{self.binary}")
        return self.start("-m", "sh", "-c", command, program="unshare")

    def drive_one_test_run(self, t):
        t.wait_for_text("Choose:")
        self.assertEqual(t.screen(), menu_with("E000", "11"))
        t.keys("1")
        # The four words end with 0x0001 at offset 0, which the read then gives back.
        t.wait_for_text("0.00195V")
        screen = t.screen()
        self.assertEqual(screen[3], HEADER)
        self.assertEqual(screen[5], "          2 :  0.00195V     -238 %RH")
        status = read(f"/proc/{t.pid()}/status").decode()
        for field in ("CapInh", "CapPrm", "CapEff"):
            line = next(x for x in status.splitlines() if x.startswith(field + ":"))
            self.assertEqual(int(line.split()[1], 16), 0, line)
        self.leave_test(t)
        t.keys("Escape")
        self.assert_ended_cleanly(t)
        self.assertEqual(read(os.path.join(self.card, "resource2")), b"\x01\x00" + bytes(30))
        self.assertEqual(read(os.path.join(self.card, "config")), self.config_before,
                         "nothing is written to configuration space")

    def test_as_root(self):
        self.drive_one_test_run(self.run_in_namespace("root"))

    def test_as_a_user_whose_group_owns_the_resource_file(self):
        resource = os.path.join(self.card, "resource2")
        os.chown(resource, 0, NOBODY)
        os.chmod(resource, 0o660)
        self.drive_one_test_run(self.run_in_namespace("unprivileged"))

    def test_a_refused_resource_file_ends_with_one_line_naming_both_ways_in(self):
        os.chmod(os.path.join(self.card, "resource2"), 0o600)
        t = self.run_in_namespace("unprivileged")
        t.wait_for_text("Choose:")
        t.keys("1")
        t.wait_for_end()
        self.assertEqual(t.status(), 4)
        self.assertEqual(t.stty("after"), t.stty("before"))
        text = " ".join(t.screen())
        self.assertIn("no access to the card's register at I/O port E000h", text)
        self.assertIn("resource2 refused it (Permission denied)", text)
        self.assertIn("join the group 'adda'", text)
        self.assertIn("or run as root", text)

    def test_a_card_held_by_a_shared_flock_is_busy_and_listed_with_its_holder(self):
        # Another program holds the card's folder with a shared lock: flock -s, which runs sleep
        # with the descriptor inherited. Both are root's with every capability, whose
        # descriptors the program (which keeps none) may not look at: the one that took the
        # lock, and is still there, is named.
        drop = "setpriv --inh-caps=-sys_rawio --bounding-set=-sys_rawio "
        script = (f"mount --bind {self.devices} /sys/bus/pci/devices || exit 99; "
                  f"flock -s {self.card} sleep 3 > /dev/null 2>&1 & holder=$!; "
                  f"until ! flock -n {self.card} true; do sleep 0.02; done; "
                  f"echo holder $holder; {drop}{self.binary} --samples 1 2>&1 >/dev/null; "
                  "echo status $?; "
                  f"{drop}{self.binary} --list | grep '^Lock:'; "
                  f"{drop}{self.binary} --list --json; wait $holder")
        r = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True,
                           timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        holder = lines[0].split()[1]
        user = pwd.getpwuid(os.getuid()).pw_name
        self.assertEqual(lines[1:4], [f"adda_test: card 0000:01:04.0 is in use by process {holder}"
                                      f" (flock, user {user})",
                                      "status 5", f"Lock:\tin use by process {holder}"],
                         r.stdout)
        [entry] = json.loads("\n".join(lines[4:]))
        self.assertEqual((entry["in_use"], entry["locked"]), (int(holder), True))
        self.assertEqual(read(os.path.join(self.card, "resource2")), bytes(32),
                         "the card was touched")


def tree_state(root):
    """Every file under root: its bytes, owner, group and mode."""
    state = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            state[os.path.relpath(path, root)] = (read(path), st.st_uid, st.st_gid,
                                                  stat.S_IMODE(st.st_mode))
    return state


def capabilities(pid):
    """The capability sets of a process, from /proc/PID/status."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(x.split(":\t", 1) for x in f.read().splitlines() if ":\t" in x)
    return {k: int(fields[k], 16) for k in ("CapInh", "CapPrm", "CapEff", "CapAmb")}


class OnlyTheCardsOwnRegister(E2E):
    """The register is reached through an I/O BAR of the card itself, as the kernel lists it, or
    not at all: whatever configuration space says, another device's file is never written."""

    @classmethod
    def setUpClass(cls):
        reason = why_no_namespace()
        if reason:
            raise unittest.SkipTest(reason)

    def run_case(self, card_resources, card_bars, other_resources, card="0000:01:04.0",
                 args="", odd_entries=False, while_the_menu_waits=None):
        root = tempfile.mkdtemp(prefix="adda-card-")
        self.addCleanup(shutil.rmtree, root)
        os.chmod(root, 0o755)
        devices = os.path.join(root, "devices")
        os.makedirs(devices)
        make_device(devices, "0000:00:00.0", 0x1234, 0x0001, [])
        make_device(devices, card, 0x6666, 0x0200, card_resources, bars=card_bars, irq=11)
        make_device(devices, "0000:02:00.0", 0x1234, 0x0002, other_resources, irq=10)
        if odd_entries:
            os.makedirs(os.path.join(devices, "stray"))
            os.remove(os.path.join(make_device(devices, "0000:00:1f.0", 0x1234, 0x0003, []),
                                   "irq"))
        before = tree_state(devices)
        # As root, who could open any file of the tree; without CAP_SYS_RAWIO, so that the
        # port fallback can never reach this machine's real ports.
        command = (f"mount --bind {devices} /sys/bus/pci/devices && exec setpriv "
                   f"--inh-caps=-sys_rawio --bounding-set=-sys_rawio {REAL} {args}")
        t = self.start("-m", "sh", "-c", command, program="unshare")
        t.wait_for_text("Choose:")
        self.assertEqual(t.screen(), menu_with("E000", "11"),
                         "discovery shows the I/O base the BIOS rule gives")
        if while_the_menu_waits:
            while_the_menu_waits(devices)
            before = tree_state(devices)
        t.keys("1")
        return t, devices, before

    def test_each_case_reaches_the_card_or_nothing(self):
        io, mem = 0x40101, 0x40200
        another_at_e000 = [(0xE000, 0xE01F, io)]
        cases = (
            ("the kernel moved the card's BAR 2 to D000 after a conflict; E000 is another's",
             [(0xFEB00000, 0xFEB00FFF, mem), (0, 0, 0), (0xD000, 0xD01F, io)],
             (0xFEB00000, 0, 0xE001), another_at_e000,
             "I/O port E000h is not reached for the card at 0000:01:04.0: the kernel placed "
             "the card's BAR 2 at D000, not E000; nothing was written to the port"),
            ("the card has only a memory BAR whose low word reads E000; E000 is another's",
             [(0, 0, 0), (0, 0, 0), (0xFEB0E000, 0xFEB0EFFF, mem)],
             (0, 0, 0xFEB0E000), another_at_e000,
             "I/O port E000h is not reached for the card at 0000:01:04.0: the card's BAR 2 "
             "is a memory range; nothing was written to the port"),
            ("the card's own I/O BAR",
             [(0xFEB00000, 0xFEB00FFF, mem), (0, 0, 0), (0xE000, 0xE01F, io)],
             (0xFEB00000, 0, 0xE001), [(0xD000, 0xD01F, io)], None),
        )
        for what, card_resources, card_bars, other_resources, refusal in cases:
            with self.subTest(what):
                t, devices, before = self.run_case(card_resources, card_bars, other_resources)
                expected = dict(before)
                if refusal:
                    t.wait_for_end()
                    self.assertEqual(t.status(), 4)
                    self.assertEqual(t.stty("after"), t.stty("before"))
                    self.assertIn(refusal, "".join(t.screen()))
                else:
                    t.wait_for_text("0.00195V")
                    self.leave_test(t)
                    t.keys("Escape")
                    self.assert_ended_cleanly(t)
                    name = "0000:01:04.0/resource2"
                    expected[name] = (b"\x01\x00" + bytes(30),) + before[name][1:]
                self.assertEqual(tree_state(devices), expected)


    def test_a_device_that_takes_the_cards_slot_while_the_menu_waits_gets_nothing(self):
        io, mem = 0x40101, 0x40200
        own = [(0xFEB00000, 0xFEB00FFF, mem), (0, 0, 0), (0xE000, 0xE01F, io)]

        def replaced(devices):
            # As a remove and rescan would leave it: another device, with an I/O BAR at the
            # card's base, in the card's slot.
            os.rename(os.path.join(devices, "0000:01:04.0"), os.path.join(devices, "..", "old"))
            make_device(devices, "0000:01:04.0", 0x1234, 0x0005, own, bars=(0, 0, 0xE001))

        def removed(devices):
            shutil.rmtree(os.path.join(devices, "0000:01:04.0"))

        cases = (
            ("another device in the slot", replaced,
             "the card in 0000:01:04.0 is now another device (1234:0005)"),
            ("the card removed", removed, "the card in 0000:01:04.0 is no longer there"),
        )
        for what, change, line in cases:
            with self.subTest(what):
                t, devices, before = self.run_case(own, (0xFEB00000, 0, 0xE001), [],
                                                   while_the_menu_waits=change)
                t.wait_for_end()
                self.assertEqual(t.status(), 4)
                self.assertEqual(t.stty("after"), t.stty("before"))
                self.assertIn("adda_test: " + line, "".join(t.screen()))
                self.assertEqual(tree_state(devices), before,
                                 "the device now in the slot keeps every byte")

    def test_a_card_beyond_domain_0_among_odd_entries_is_found_and_reached(self):
        own = [(0, 0, 0), (0, 0, 0), (0xE000, 0xE01F, 0x40101)]
        for args in ("", "-s 3:0", "-s '*:3:0.0'", "-s 0001:03:00.0"):
            with self.subTest(args=args):
                t, devices, before = self.run_case(own, (0, 0, 0xE001), [], card="0001:03:00.0",
                                                   args=args, odd_entries=True)
                t.wait_for_text("0.00195V")
                self.leave_test(t)
                t.keys("Escape")
                self.assert_ended_cleanly(t)
                name = "0001:03:00.0/resource2"
                expected = dict(before)
                expected[name] = (b"\x01\x00" + bytes(30),) + before[name][1:]
                self.assertEqual(tree_state(devices), expected)


# LeakSanitizer cannot stop the threads of a process under ptrace; in a sanitizer build such
# children run with the leak check off (the option is read only by sanitizer builds).
WITHOUT_LEAK_CHECK = dict(
    os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                     "detect_leaks=0"])))


def program_lines(stderr):
    """The program's own lines: in a set-group-ID process a sanitizer build ignores its options,
    and LeakSanitizer adds lines of its own (beginning "==") when it cannot run there."""
    return [line for line in stderr.splitlines() if not line.startswith("==")]


class Privilege(E2E):
    """What the program may keep, and what it must refuse to be."""

    def copy_of(self, program, mode, caps=None):
        folder = self.scratch()
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(program))
        shutil.copy(program, copy)
        os.chown(copy, 0, 0)
        os.chmod(copy, mode)
        if caps:
            r = subprocess.run(["setcap", caps, copy], capture_output=True, text=True)
            if r.returncode != 0:
                self.skipTest("setcap failed here (no extended attributes?): " + r.stderr.strip())
        return copy

    def as_nobody(self, *argv):
        return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                               "--clear-groups", *argv], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=10, env=WITHOUT_LEAK_CHECK)

    def test_a_setuid_or_setgid_copy_ends_at_once_and_makes_no_file(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to install a setuid copy and run it as nobody")
        if self.as_nobody(self.copy_of("/usr/bin/id", 0o4755), "-u").stdout.strip() != "0":
            self.skipTest("the set-user-ID bit has no effect here (a nosuid mount?)")
        private = self.scratch()
        os.chmod(private, 0o700)
        log = os.path.join(private, "readings.csv")
        for program in (REAL, SIM):
            for mode in (0o4755, 0o2755):
                with self.subTest(program=os.path.basename(program), mode=oct(mode)):
                    r = self.as_nobody(self.copy_of(program, mode), "--log", log)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(len(program_lines(r.stderr)), 1, r.stderr)
                    self.assertIn("must not be installed setuid or setgid", r.stderr)
                    self.assertIn("'adda'", r.stderr)
                    # The real user by name, as the user database has it.
                    self.assertIn(f"sudo adduser {pwd.getpwuid(NOBODY).pw_name} adda", r.stderr)
                    self.assertIn("setcap", r.stderr)
                    self.assertEqual(os.listdir(private), [])

    def test_a_setcap_copy_has_no_effective_capability_at_the_menu(self):
        reason = why_no_namespace()
        if reason:
            self.skipTest(reason)
        if shutil.which("setcap") is None:
            self.skipTest("setcap (libcap2-bin) is not installed")
        copy = self.copy_of(REAL, 0o755, caps="cap_sys_rawio+ep")
        devices = os.path.join(os.path.dirname(copy), "devices")
        os.makedirs(devices)
        card = make_device(devices, "0000:01:04.0", 0x6666, 0x0200,
                           [(0, 0, 0), (0, 0, 0), (0xE000, 0xE01F, 0x40101)],
                           bars=(0, 0, 0xE001), irq=11)
        os.chown(os.path.join(card, "resource2"), 0, NOBODY)
        os.chmod(os.path.join(card, "resource2"), 0o660)
        command = (f"mount --bind {devices} /sys/bus/pci/devices && exec setpriv "
                   f"--reuid={NOBODY} --regid={NOBODY} --clear-groups {copy}")
        t = self.start("-m", "sh", "-c", command, program="unshare")
        t.wait_for_text("Choose:")
        caps = capabilities(t.pid())
        if caps["CapPrm"] == 0:
            self.skipTest("file capabilities are not honoured here (a nosuid mount?)")
        self.assertEqual(caps["CapEff"], 0, "nothing effective at the menu")
        self.assertEqual(caps["CapPrm"], 1 << 17, "CAP_SYS_RAWIO alone, for the port fallback")
        self.assertEqual(caps["CapAmb"], 0)
        t.keys("1")
        t.wait_for_text("0.00195V")
        self.assertEqual(capabilities(t.pid()),
                         {"CapInh": 0, "CapPrm": 0, "CapEff": 0, "CapAmb": 0},
                         "every set is empty once the card's file is open")
        self.leave_test(t)
        t.keys("Escape")
        self.assert_ended_cleanly(t)

    def test_cap_sys_rawio_leaves_the_effective_set_right_after_a_refused_ioperm(self):
        reason = why_no_namespace()
        if reason:
            self.skipTest(reason)
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        # A card whose BAR has no resource file: the route falls back to x86 port I/O. strace
        # answers every ioperm and iopl with EPERM itself, so no port is ever granted, whatever
        # this kernel has.
        folder = self.scratch()
        os.chmod(folder, 0o755)
        devices = os.path.join(folder, "devices")
        card = make_device(devices, "0000:01:04.0", 0x6666, 0x0200,
                           [(0, 0, 0), (0, 0, 0), (0xE000, 0xE01F, 0x40101)],
                           bars=(0, 0, 0xE001))
        os.remove(os.path.join(card, "resource2"))
        trace = os.path.join(folder, "trace")
        command = (f"mount --bind {devices} /sys/bus/pci/devices && "
                   f"exec strace -f -qq -o {trace} -e trace=ioperm,iopl,capset,prctl "
                   f"-e inject=ioperm,iopl:error=EPERM {REAL} --samples 1")
        r = subprocess.run(["unshare", "-m", "sh", "-c", command], capture_output=True,
                           text=True, timeout=30, stdin=subprocess.DEVNULL,
                           env=WITHOUT_LEAK_CHECK)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn("no access to I/O port E000h-E001h (Operation not permitted)", r.stderr)
        with open(trace) as f:
            calls = [x for x in f.read().splitlines() if "(" in x]
        self.assertTrue(any("PR_SET_DUMPABLE, SUID_DUMP_DISABLE" in x or "PR_SET_DUMPABLE, 0" in x
                            for x in calls),
                        "undumpable while CAP_SYS_RAWIO is permitted")
        at = next(i for i, x in enumerate(calls) if x.split(None, 1)[-1].startswith("ioperm("))
        self.assertIn("INJECTED", calls[at])
        self.assertFalse(any("iopl(" in x for x in calls))
        after = [x for x in calls[at + 1:] if "capset(" in x]
        self.assertTrue(after, calls)
        self.assertIn("effective=0,", after[0], "the next capability change empties CapEff")

    def test_no_port_access_is_asked_for_without_a_pci_tree(self):
        reason = why_no_namespace()
        if reason:
            self.skipTest(reason)
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        trace = os.path.join(self.scratch(), "trace")
        # /sys/bus/pci and /proc/bus/pci unreadable to the user: libpci's automatic choice would
        # go on to its methods that reach the configuration ports directly.
        hide = "mount -t tmpfs -o mode=000 none /sys/bus/pci"
        if os.path.isdir("/proc/bus/pci"):
            hide += " && mount -t tmpfs -o mode=000 none /proc/bus/pci"
        command = (f"{hide} && exec strace -f -qq -o {trace} -e trace=ioperm,iopl setpriv "
                   f"--reuid={NOBODY} --regid={NOBODY} --clear-groups --inh-caps=-all "
                   f"--bounding-set=-all {REAL}")
        t = self.start("-m", "sh", "-c", command, program="unshare", env=WITHOUT_LEAK_CHECK)
        self.assert_ended_cleanly(t, status=3)
        self.assertEqual(t.screen()[0], "PCI-12 bit AD/DA Test Program: Can not find card!")
        with open(trace) as f:
            self.assertEqual([x for x in f.read().splitlines() if "ioperm" in x or "iopl" in x],
                             [])


def file_states(*folders):
    """Every file of the folders: bytes, owner, group and mode."""
    states = {}
    for d in folders:
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            st = os.lstat(path)
            data = read(path) if stat.S_ISREG(st.st_mode) else os.readlink(path)
            states[path] = (data, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
    return states


class StandInTree(unittest.TestCase):
    """A stand-in /sys: the card with a memory BAR and two I/O BARs, and another device of the
    card's vendor, both also under bus/pci/devices."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-udev-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.sysfs = os.path.join(self.dir, "sys")
        base = os.path.join(self.sysfs, "devices/pci0000:00")
        self.card = make_device(base, "0000:01:04.0", 0x6666, 0x0200,
                                [(0xFEB00000, 0xFEB00FFF, 0x40200), (0xD000, 0xD007, 0x40101),
                                 (0xE000, 0xE01F, 0x40101)])
        self.other = make_device(base, "0000:02:00.0", 0x6666, 0x0100,
                                 [(0xC000, 0xC01F, 0x40101)])
        devices = os.path.join(self.sysfs, "bus/pci/devices")
        os.makedirs(devices)
        for d in (self.card, self.other):
            os.symlink(os.path.relpath(d, devices), os.path.join(devices, os.path.basename(d)))
            for name in os.listdir(d):
                os.chmod(os.path.join(d, name), 0o600)
        # Root can give the files any group; anyone else only one of their own.
        self.group_id = NOBODY if os.geteuid() == 0 else os.getgroups()[-1]
        self.group = subprocess.run(["getent", "group", str(self.group_id)], capture_output=True,
                                    text=True).stdout.split(":")[0] or str(self.group_id)


class CardAccessScript(StandInTree):
    """The udev rule's script, in a copy made for the stand-in tree."""

    DEVPATH = "/devices/pci0000:00/0000:01:04.0"

    def setUp(self):
        super().setUp()
        self.script = make_script(ACCESS_TEMPLATE, os.path.join(self.dir, "adda-card-access"),
                                  ADDA_SYSFS_ROOT=self.sysfs, ADDA_CARD_GROUP=self.group)

    def run_script(self, *args, script=None, env=None):
        return subprocess.run([script or self.script, *args], capture_output=True, text=True,
                              env=env, timeout=10)

    def modes(self, d):
        return {n: (stat.S_IMODE(os.stat(os.path.join(d, n)).st_mode),
                    os.stat(os.path.join(d, n)).st_gid) for n in sorted(os.listdir(d))}

    def assert_granted_exactly(self, card_before):
        for name, (mode, gid) in self.modes(self.card).items():
            if name in ("resource1", "resource2"):
                self.assertEqual((mode, gid), (0o660, self.group_id), name)
            else:
                self.assertEqual((mode, gid), card_before[name], f"{name} is left alone")

    def test_exactly_the_cards_io_resource_files_go_to_the_group(self):
        other_before = self.modes(self.other)
        card_before = self.modes(self.card)
        r = self.run_script(self.DEVPATH)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assert_granted_exactly(card_before)
        self.assertEqual(self.modes(self.other), other_before)

    def test_the_installed_copy_works_on_sys_and_the_group_adda_alone(self):
        with open(INSTALLED_ACCESS) as f:
            self.assertEqual(f.read(), configured(ACCESS_TEMPLATE, ADDA_SYSFS_ROOT="/sys",
                                                  ADDA_CARD_GROUP="adda"))
        # The variables that once moved it elsewhere are ignored: the devpath is looked for in
        # /sys, where no device has this name, and the stand-in tree is left as it was.
        before = file_states(self.card, self.other)
        env = dict(os.environ, ADDA_SYSFS=self.sysfs, ADDA_GROUP=self.group)
        r = self.run_script("/devices/pci0000:00/adda-stand-in-0000:01:04.0",
                            script=INSTALLED_ACCESS, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "adda-card-access: /sys/devices/pci0000:00/"
                         "adda-stand-in-0000:01:04.0 has no resource table\n")
        self.assertEqual(file_states(self.card, self.other), before)

    def test_a_hostile_environment_changes_nothing_of_what_it_does(self):
        # Commands of the same names first in PATH, a word splitter of its own, the old
        # variables aimed at another tree and at an option.
        trap = os.path.join(self.dir, "trap")
        os.makedirs(trap)
        marker = os.path.join(self.dir, "trapped")
        for name in ("chgrp", "chmod", "cat", "sleep", "printf"):
            make_script_text = f"#!/bin/sh\necho {name} >> {marker}\n"
            with open(os.path.join(trap, name), "w") as f:
                f.write(make_script_text)
            os.chmod(os.path.join(trap, name), 0o755)
        card_before = self.modes(self.card)
        env = {"PATH": trap + ":" + os.environ["PATH"], "IFS": "/x0", "ADDA_SYSFS": "/nonexistent",
               "ADDA_GROUP": "--reference=/etc/shadow", "ENV": marker, "LC_ALL": "C"}
        r = self.run_script(self.DEVPATH, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertFalse(os.path.exists(marker), "no command was taken from PATH")
        self.assert_granted_exactly(card_before)

    def test_the_callers_ld_preload_and_environment_reach_no_command(self):
        compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("g++")
        if compiler is None:
            self.skipTest("needs a C compiler to build the library to preload")
        # A library that notes each program it is loaded into, and a variable that a command
        # run with the caller's environment would show.
        marker = os.path.join(self.dir, "loaded")
        source = os.path.join(self.dir, "preload.c")
        with open(source, "w") as f:
            f.write('#include <fcntl.h>\n#include <unistd.h>\n'
                    '__attribute__((constructor)) static void noted(void) {\n'
                    '    char exe[256]; ssize_t n = readlink("/proc/self/exe", exe, 255);\n'
                    f'    int fd = open("{marker}", O_WRONLY | O_CREAT | O_APPEND, 0644);\n'
                    '    if (n > 0 && fd >= 0) { exe[n++] = 10; write(fd, exe, n); }\n'
                    '}\n')
        library = os.path.join(self.dir, "preload.so")
        subprocess.run([compiler, "-x", "c", "-shared", "-fPIC", "-o", library, source],
                       check=True, capture_output=True)
        card_before = self.modes(self.card)
        # Neither a variable that once said the environment was clean nor the argument that
        # marks the clean start, given by the caller, lets the library reach a command.
        for variables, args in (({"ADDA_CARD_ACCESS_CLEAN": "0"}, [self.DEVPATH]),
                                ({"ADDA_CARD_ACCESS_CLEAN": "1"}, [self.DEVPATH]),
                                ({}, ["--started-clean", self.DEVPATH])):
            with self.subTest(variables=variables, args=args):
                if os.path.exists(marker):
                    os.remove(marker)
                env = dict(os.environ, LD_PRELOAD=library, ENV=marker, BASH_ENV=marker,
                           **variables)
                r = self.run_script(*args, env=env)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assert_granted_exactly(card_before)
                with open(marker) as f:
                    loaded = f.read().splitlines()
                # The kernel starts the script's shell with the caller's environment, before
                # any line of the script can run; env and every command after it start without
                # the library.
                self.assertEqual(loaded, [os.path.realpath("/bin/sh")])

    def test_the_callers_shell_functions_reach_no_command_under_bash(self):
        # bash, which some systems have as /bin/sh, takes functions from its environment
        # (BASH_FUNC_name%%): one named after a command, or after [, would run in place of it,
        # as root, from the script's first line, with or without the mark of the clean start.
        if not os.path.exists("/bin/bash"):
            self.skipTest("needs /bin/bash, which takes functions from its environment")
        script = os.path.join(self.dir, "access-bash")
        with open(script, "w") as f:
            f.write(configured(ACCESS_TEMPLATE, ADDA_SYSFS_ROOT=self.sysfs,
                               ADDA_CARD_GROUP=self.group).replace("/bin/sh", "/bin/bash"))
        os.chmod(script, 0o755)
        marker = os.path.join(self.dir, "function-ran")
        card_before = self.modes(self.card)
        for args in ([self.DEVPATH], ["--started-clean", self.DEVPATH]):
            for name in ("[", "cat", "chgrp", "env"):
                with self.subTest(args=args, name=name):
                    if os.path.exists(marker):
                        os.remove(marker)
                    env = dict(os.environ, **{f"BASH_FUNC_{name}%%": f"() {{ echo {name} >> "
                                              f"{marker}; command {name} \"$@\"; }}"})
                    r = self.run_script(*args, script=script, env=env)
                    self.assertFalse(os.path.exists(marker), f"the caller's {name} ran")
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    self.assert_granted_exactly(card_before)

    def test_a_crafted_resource_line_runs_nothing_and_changes_nothing(self):
        # A shell that evaluates a variable's text in $((...)) (bash) would run the command in
        # a subscript; each number must be 0x and hexadecimal digits before any arithmetic.
        shells = ["/bin/sh"] + (["/bin/bash"] if os.path.exists("/bin/bash") else [])
        pwned = os.path.join(self.dir, "pwned")
        table = os.path.join(self.card, "resource")
        with open(table) as f:
            lines = f.readlines()
        for shell in shells:
            script = os.path.join(self.dir, "access-" + os.path.basename(shell))
            with open(script, "w") as f:
                f.write(configured(ACCESS_TEMPLATE, ADDA_SYSFS_ROOT=self.sysfs,
                                   ADDA_CARD_GROUP=self.group).replace("/bin/sh", shell))
            os.chmod(script, 0o755)
            for flags in (f"a[$(touch {pwned})]", f"0x$(touch {pwned})",
                          f"x[$(touch {pwned})]+0x100", f"0x40101 $(touch {pwned})",
                          f"0x100+a[$(touch {pwned})]", "-0x100", "0x", "", "257",
                          "0x" + "1" * 17, "0x40101 0x0"):
                with self.subTest(shell=shell, flags=flags):
                    crafted = list(lines)
                    start, end, _ = crafted[2].split()
                    crafted[2] = f"{start} {end} {flags}\n"
                    with open(table, "w") as f:
                        f.writelines(crafted)
                    before = file_states(self.card, self.other)
                    r = self.run_script(self.DEVPATH, script=script)
                    self.assertFalse(os.path.exists(pwned), "the crafted line ran a command")
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stderr, f"adda-card-access: line 3 of {table} is not "
                                     "start, end and flags in hexadecimal\n")
                    self.assertEqual(file_states(self.card, self.other), before)

    def test_a_group_that_looks_like_an_option_is_a_group_name(self):
        # chgrp -- takes it as a name, which no group has; without -- it would copy the group
        # of the file it names.
        reference = os.path.join(self.dir, "reference")
        with open(reference, "w"):
            pass
        os.chown(reference, -1, self.group_id)
        script = make_script(ACCESS_TEMPLATE, os.path.join(self.dir, "hostile-group"),
                             ADDA_SYSFS_ROOT=self.sysfs,
                             ADDA_CARD_GROUP="--reference=" + reference)
        before = file_states(self.card)
        r = self.run_script(self.DEVPATH, script=script)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(file_states(self.card), before)

    def test_another_device_or_a_bad_devpath_is_refused_in_one_plain_line(self):
        before = file_states(self.card, self.other)
        for args in (["/devices/pci0000:00/0000:02:00.0"], ["devices/pci0000:00/0000:01:04.0"],
                     ["/devices/pci0000:00/0000:01:04.0/../0000:02:00.0"], ["/nonexistent"],
                     [], [self.DEVPATH, self.DEVPATH], [""], ["-n"], ["--help"],
                     ["/devices/\\033[2J\\c"], ["/devices/\x1b[2J"], ["/devices/a\nb"],
                     ["/devices/pci0000:00/0000:01:04.0 /x"], ["/devices/*"]):
            with self.subTest(args=args):
                r = self.run_script(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("adda-card-access: "), r.stderr)
                self.assertTrue(all(c.isprintable() for c in r.stderr.rstrip("\n")), r.stderr)
        self.assertEqual(file_states(self.card, self.other), before)

    def test_a_resource_file_the_kernel_makes_late_is_waited_for(self):
        late = os.path.join(self.card, "resource2")
        os.rename(late, late + ".later")
        threading.Timer(0.5, os.rename, (late + ".later", late)).start()
        card_before = self.modes(self.card) | {"resource2": (0o600, os.stat(self.card).st_gid)}
        r = self.run_script(self.DEVPATH)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assert_granted_exactly(card_before)

    def test_a_resource_file_that_never_comes_is_named_after_a_bounded_wait(self):
        missing = os.path.join(self.card, "resource2")
        os.remove(missing)
        started = time.monotonic()
        r = self.run_script(self.DEVPATH)
        waited = time.monotonic() - started
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"adda-card-access: {missing} of the card's I/O BAR 2 did "
                         "not appear within 2 s\n")
        self.assertGreaterEqual(waited, 1.5)
        self.assertLess(waited, 8)
        self.assertEqual(self.modes(self.card)["resource1"], (0o660, self.group_id),
                         "the BAR that is there is still given")


class PackageRemoval(StandInTree):
    """The package's postrm, in a copy made for the stand-in tree."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the postrm gives the files back to root")
        super().setUp()
        self.postrm = make_script(POSTRM_TEMPLATE, os.path.join(self.dir, "postrm"),
                                  ADDA_SYSFS_ROOT=self.sysfs)
        # As the udev rule leaves them: the card's I/O files for the group; the rest as made,
        # with the other device's file given to the group by hand.
        for d, name in ((self.card, "resource1"), (self.card, "resource2"),
                        (self.other, "resource0"), (self.card, "resource0")):
            os.chown(os.path.join(d, name), 0, NOBODY)
            os.chmod(os.path.join(d, name), 0o660)

    def test_the_installed_copy_works_on_sys(self):
        with open(INSTALLED_POSTRM) as f:
            self.assertEqual(f.read(), configured(POSTRM_TEMPLATE, ADDA_SYSFS_ROOT="/sys"))

    def test_remove_and_purge_give_the_cards_io_files_back_to_root_alone(self):
        for action in ("remove", "purge"):
            with self.subTest(action=action):
                for name in ("resource1", "resource2"):
                    os.chown(os.path.join(self.card, name), 0, NOBODY)
                    os.chmod(os.path.join(self.card, name), 0o660)
                before = file_states(self.card, self.other)
                r = subprocess.run([self.postrm, action], capture_output=True, text=True,
                                   timeout=10)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                after = file_states(self.card, self.other)
                for path, state in after.items():
                    if path in (os.path.join(self.card, "resource1"),
                                os.path.join(self.card, "resource2")):
                        self.assertEqual(state, (before[path][0], 0, 0, 0o600), path)
                    else:
                        self.assertEqual(state, before[path], f"{path} is left alone")

    def test_an_upgrade_leaves_the_grant(self):
        before = file_states(self.card, self.other)
        for action in ("upgrade", "failed-upgrade", "abort-install", "disappear"):
            r = subprocess.run([self.postrm, action, "1.1.0"], capture_output=True, text=True,
                               timeout=10)
            self.assertEqual((r.returncode, r.stderr), (0, ""), action)
        self.assertEqual(file_states(self.card, self.other), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
