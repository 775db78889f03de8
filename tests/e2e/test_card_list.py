# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: --list, on a stand-in PCI sysfs tree and on the simulator.

The real adda_test lists the cards of a tree bind-mounted over /sys/bus/pci/devices in a private
mount namespace, run as nobody; a tmpfs over /sys/kernel/security holds the lockdown state it
reads. Every file of the tree must be left exactly as it was.
"""

import grp
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_card_access import (NOBODY, WITHOUT_LEAK_CHECK, make_device,  # noqa: E402
                              why_no_namespace)
from test_program import REAL, SIM  # noqa: E402

DEVICES = "/sys/bus/pci/devices"
IO = 0x40101   # IORESOURCE_IO, as the kernel lists an I/O BAR
MEM = 0x40200  # IORESOURCE_MEM


def other_group():
    """A group that nobody is not in: its name (or number) and id."""
    for name in ("adm", "daemon", "users", "staff"):
        try:
            g = grp.getgrnam(name)
        except KeyError:
            continue
        if g.gr_gid != NOBODY and "nobody" not in g.gr_mem:
            return g.gr_name, g.gr_gid
    gid = 4242
    while True:
        try:
            grp.getgrgid(gid)
            gid += 1
        except KeyError:
            return str(gid), gid


def snapshot(root):
    """Every file and folder under root: bytes, owner, group and mode."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
            seen[path] = (data, st.st_uid, st.st_gid, st.st_mode)
    return seen


def no_access(reason, fix):
    return f"no: {reason}; {fix}"


class ListOnAStandInTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = why_no_namespace()
        if not reason and not os.path.isdir("/sys/kernel/security"):
            reason = "no /sys/kernel/security to mount a stand-in lockdown state over"
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-list-")
        self.addCleanup(shutil.rmtree, self.dir)
        os.chmod(self.dir, 0o755)
        self.devices = os.path.join(self.dir, "devices")
        os.makedirs(self.devices)
        self.binary = os.path.join(self.dir, "adda_test")
        shutil.copy(REAL, self.binary)
        os.chmod(self.binary, 0o755)

    def build_four_cards(self):
        d = self.devices
        make_device(d, "0000:00:00.0", 0x1234, 0x0001, [])
        # The card's vendor, another device: not a card.
        make_device(d, "0000:01:00.0", 0x6666, 0x0100, [(0xB000, 0xB01F, IO)],
                    bars=(0xB001,), irq=10)
        ours = make_device(d, "0000:01:04.0", 0x6666, 0x0200,
                           [(0xFEB00000, 0xFEB00FFF, MEM), (0, 0, 0), (0xE000, 0xE01F, IO)],
                           bars=(0xFEB00000, 0, 0xE001), irq=11)
        os.chown(os.path.join(ours, "resource2"), 0, NOBODY)
        os.chmod(os.path.join(ours, "resource2"), 0o660)
        roots = make_device(d, "0000:03:00.0", 0x6666, 0x0200, [(0, 0, 0), (0, 0, 0),
                                                                (0xD000, 0xD01F, IO)],
                            bars=(0, 0, 0xD001), irq=5)
        os.chmod(os.path.join(roots, "resource2"), 0o600)
        make_device(d, "0000:05:00.0", 0x6666, 0x0200,
                    [(0, 0, 0), (0, 0, 0), (0xFEB0E000, 0xFEB0EFFF, MEM)],
                    bars=(0, 0, 0xFEB0E000), irq=9)
        self.group, gid = other_group()
        other = make_device(d, "0001:00:02.0", 0x6666, 0x0200,
                            [(0, 0, 0), (0, 0, 0), (0xC000, 0xC01F, IO)],
                            bars=(0, 0, 0xC001), irq=255)
        os.chown(os.path.join(other, "resource2"), 0, gid)
        os.chmod(os.path.join(other, "resource2"), 0o660)
        # Odd entries: none may hide a card.
        os.makedirs(os.path.join(d, "not-a-slot"))
        with open(os.path.join(d, "0000:07:00.0"), "w") as f:
            f.write("a file where a folder should be\n")
        unreadable = make_device(d, "0000:06:00.0", 0x6666, 0x0200, [(0xA000, 0xA01F, IO)],
                                 bars=(0, 0, 0xA001))
        os.chmod(os.path.join(unreadable, "config"), 0o000)
        os.makedirs(os.path.join(d, "0000:08:00.0"))  # a function folder with nothing in it

    def run_list(self, *args, user="nobody", lockdown="[none] integrity confidentiality",
                 trace=None, setup="", timeout=30):
        drop = "setpriv --inh-caps=-sys_rawio --bounding-set=-sys_rawio "
        if user == "nobody":
            drop = (f"setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups "
                    "--inh-caps=-all --bounding-set=-all ")
        watch = f"strace -f -qq -o {trace} -e trace=ioperm,iopl " if trace else ""
        state = os.path.join(self.dir, "lockdown")
        with open(state, "w") as f:
            f.write(lockdown + "\n")
        command = (f"mount --bind {self.devices} {DEVICES} && "
                   "mount -t tmpfs -o size=64k adda-security /sys/kernel/security && "
                   f"cp {state} /sys/kernel/security/lockdown && {setup}"
                   f"exec {watch}{drop}{self.binary} --list " + " ".join(args))
        # Under strace, a sanitizer build's leak check cannot run (see WITHOUT_LEAK_CHECK).
        return subprocess.run(["unshare", "-m", "sh", "-c", command], capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                              env=WITHOUT_LEAK_CHECK if trace else None)

    def test_a_fifo_in_place_of_the_kernel_configuration_is_unknown_not_a_hang(self):
        # A card whose BAR has no resource file: the listing asks the kernel's configuration
        # whether the port fallback could serve it. Both places it looks are FIFOs with no
        # writer, in this namespace only (a tmpfs over /boot; a FIFO bound over
        # /proc/config.gz).
        card = make_device(self.devices, "0000:01:04.0", 0x6666, 0x0200,
                           [(0, 0, 0), (0, 0, 0), (0xE000, 0xE01F, IO)], bars=(0, 0, 0xE001))
        os.remove(os.path.join(card, "resource2"))
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        os.chmod(fifo, 0o644)
        setup = (f"mount -t tmpfs -o size=64k adda-boot /boot && mkfifo -m 644 "
                 f"/boot/config-$(uname -r) && if [ -e /proc/config.gz ]; then mount --bind "
                 f"{fifo} /proc/config.gz; fi && ")
        r = self.run_list(setup=setup, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("which its configuration, unreadable here, does not say", r.stdout)

    def expected_records(self):
        root_fix = (f"sudo udevadm trigger --action=add {DEVICES}/0000:03:00.0 (the adda-test "
                    "package installs the rule and the group adda)")
        return [
            {"Slot": "0000:01:04.0", "IOBase": "E000", "IRQ": "11",
             "Register": f"{DEVICES}/0000:01:04.0/resource2", "Access": "yes"},
            {"Slot": "0000:03:00.0", "IOBase": "D000", "IRQ": "5",
             "Register": f"{DEVICES}/0000:03:00.0/resource2",
             "Access": no_access(f"{DEVICES}/0000:03:00.0/resource2 is root's alone (mode 0600, "
                                 "root:root): the udev rule has not run for it", root_fix)},
            {"Slot": "0000:05:00.0", "IOBase": "E000", "IRQ": "9", "Register": "none",
             "Access": no_access("the card's BAR 2 is a memory range",
                                 "the port is in none of the card's own I/O ranges, so no route "
                                 "to it is taken: look at the card's resources with lspci -v -s "
                                 "0000:05:00.0 and for a resource conflict in the kernel log "
                                 "(dmesg)")},
            {"Slot": "0001:00:02.0", "IOBase": "C000", "IRQ": "255",
             "Register": f"{DEVICES}/0001:00:02.0/resource2",
             "Access": no_access(f"{DEVICES}/0001:00:02.0/resource2 belongs to the group "
                                 f"{self.group}, which nobody is not in",
                                 f"sudo adduser nobody {self.group}, then log in again")},
        ]

    @staticmethod
    def text_of(records):
        return "".join("".join(f"{key}:\t{value}\n" for key, value in r.items()) + "\n"
                       for r in records)

    def test_every_card_in_slot_order_with_every_field(self):
        self.build_four_cards()
        before = snapshot(self.devices)
        r = self.run_list()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.text_of(self.expected_records()))
        self.assertEqual(r.stderr, f"adda_test: {DEVICES}/0000:06:00.0: the card's configuration "
                         "header cannot be read (Permission denied), so it is not listed\n")
        self.assertEqual(snapshot(self.devices), before, "the tree is left exactly as it was")

    def test_json_has_the_same_cards_with_exactly_the_keys(self):
        self.build_four_cards()
        before = snapshot(self.devices)
        r = self.run_list("--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = json.loads(r.stdout)
        expected = []
        for rec in self.expected_records():
            access = rec["Access"] == "yes"
            reason = fix = None
            if not access:
                reason, fix = rec["Access"][len("no: "):].split("; ")
            expected.append({"slot": rec["Slot"], "io_base": rec["IOBase"],
                             "irq": int(rec["IRQ"]),
                             "register": None if rec["Register"] == "none" else rec["Register"],
                             "access": access, "reason": reason, "fix": fix,
                             "in_use": None, "locked": False, "simulated": False})
        self.assertEqual(listed, expected)
        for entry in listed:
            self.assertEqual(list(entry), ["slot", "io_base", "irq", "register", "access",
                                           "reason", "fix", "in_use", "locked", "simulated"])
        self.assertEqual(snapshot(self.devices), before)

    def test_s_lists_only_the_matching_slots(self):
        self.build_four_cards()
        records = self.expected_records()
        for slot, shown in (("1:", [0]), ("0001:00:02.0", [3]), ("*:*.0", [0, 1, 2, 3]),
                            (".0", [0, 1, 2, 3]), ("5:0", [2])):
            with self.subTest(slot=slot):
                r = self.run_list("-s", slot)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, self.text_of([records[i] for i in shown]))
        for slot in ("7:", "0002:01:04.0", "1:4.1"):
            with self.subTest(slot=slot):
                r = self.run_list("-s", slot)
                self.assertEqual((r.returncode, r.stdout), (3, ""))

    def test_a_tree_without_a_card_is_status_3_and_one_line_that_says_where_it_looked(self):
        make_device(self.devices, "0000:00:00.0", 0x1234, 0x0001, [])
        make_device(self.devices, "0000:01:00.0", 0x6666, 0x0100, [(0xB000, 0xB01F, IO)],
                    bars=(0xB001,))
        line = ("adda_test: no card with vendor 6666, device 0200{} in any PCI domain under "
                f"{DEVICES}\n")
        for args, out, slot in (((), "", ""), (("--json",), "[]\n", ""),
                                (("-s", "1:"), "", " that -s matches")):
            with self.subTest(args=args):
                r = self.run_list(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (3, out, line.format(slot)))

    def test_a_device_folder_that_cannot_be_read_is_said_not_taken_for_no_card(self):
        self.build_four_cards()
        os.chmod(self.devices, 0o700)  # root's alone: nobody cannot look in
        r = self.run_list()
        self.assertEqual((r.returncode, r.stdout), (3, ""))
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn(f"{DEVICES} cannot be read (Permission denied)", r.stderr)

    def test_a_locked_down_kernel_refuses_every_register(self):
        self.build_four_cards()
        before = snapshot(self.devices)
        r = self.run_list("-s", "1:4", lockdown="none [integrity] confidentiality")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Access:\tno: the kernel is locked down (integrity); a locked-down kernel "
                      "refuses port I/O from user space", r.stdout)
        self.assertEqual(snapshot(self.devices), before)

    def test_no_resource_file_says_what_the_port_fallback_needs(self):
        self.build_four_cards()
        os.unlink(os.path.join(self.devices, "0000:01:04.0", "resource2"))
        before = snapshot(self.devices)
        trace = os.path.join(self.dir, "trace") if shutil.which("strace") else None
        r = self.run_list("-s", "1:4", trace=trace)
        self.assertEqual(r.returncode, 0, r.stderr)
        reason = (f"the kernel made no resource file for the card's BAR 2 "
                  f"({DEVICES}/0000:01:04.0/resource2)")
        # Which fix depends on what this machine's kernel configuration says of ioperm; nobody
        # has no CAP_SYS_RAWIO either way.
        with_ioperm = (f"Access:\tno: {reason}; the x86 port fallback can serve it with "
                       f"CAP_SYS_RAWIO: run as root, or sudo setcap cap_sys_rawio+ep "
                       f"{self.binary}\n")
        without = (f"Access:\tno: {reason}; the x86 port fallback cannot serve either: the "
                   "running kernel has no ioperm (CONFIG_X86_IOPL_IOPERM)\n")
        unknown = (f"Access:\tno: {reason}; the x86 port fallback can serve it only if the "
                   "running kernel has ioperm (CONFIG_X86_IOPL_IOPERM), which its "
                   "configuration, unreadable here, does not say, and only with CAP_SYS_RAWIO: "
                   f"run as root, or sudo setcap cap_sys_rawio+ep {self.binary}\n")
        self.assertIn("Register:\tnone\n", r.stdout)
        self.assertTrue(any(x in r.stdout for x in (with_ioperm, without, unknown)), r.stdout)
        self.assertEqual(snapshot(self.devices), before)
        # The listing learns what the fallback could do without asking for any port.
        if trace:
            with open(trace) as f:
                self.assertEqual([x for x in f.read().splitlines()
                                  if "ioperm" in x or "iopl" in x], [])

    def test_root_may_open_a_file_that_is_roots_alone(self):
        self.build_four_cards()
        before = snapshot(self.devices)
        r = self.run_list("-s", "3:", user="root")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Access:\tyes\n", r.stdout)
        self.assertEqual(snapshot(self.devices), before)


class ListOnTheSimulator(unittest.TestCase):
    def run_sim(self, *args):
        return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)

    def test_the_simulated_cards(self):
        r = self.run_sim("--list", "--card", "2:0.1", "--card", "0:9.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        # Each card its own I/O base and line, given in the order of the slots: no conflict.
        self.assertEqual(r.stdout, "".join(
            f"Slot:\t{slot}\nIOBase:\t{io}\nIRQ:\t{irq}\nRegister:\tnone (simulated card)\n"
            "Access:\tyes\n\n"
            for slot, io, irq in (("0000:00:09.0", "E020", 10), ("0000:01:04.0", "E000", 11),
                                  ("0000:02:00.1", "E040", 9))))
        r = self.run_sim("--list", "--json", "-s", "1:4", "--bar", "2=0xD001", "--irq", "7")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), [
            {"slot": "0000:01:04.0", "io_base": "D000", "irq": 7, "register": None,
             "access": True, "reason": None, "fix": None, "in_use": None,
             "locked": False, "simulated": True}])

    def test_no_card_is_status_3_with_one_line(self):
        line = ("adda_test_sim: no card with vendor 6666, device 0200{} in any PCI domain on the "
                "simulated PCI bus\n")
        for args, out, slot in ((("--no-card",), "", ""), (("--no-bios",), "", ""),
                                (("-s", "0001:01:04.0"), "", " that -s matches"),
                                (("--json", "-s", "3:"), "[]\n", " that -s matches")):
            with self.subTest(args=args):
                r = self.run_sim("--list", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (3, out, line.format(slot)))

    def test_options_that_do_not_go_with_list_change_nothing(self):
        folder = tempfile.mkdtemp(prefix="adda-list-")
        self.addCleanup(shutil.rmtree, folder)
        for args, line in (
                (("--list", "--log", f"{folder}/x.csv"), "--list runs no test, so it takes no --log"),
                (("--list", "--trace", f"{folder}/x.trace"),
                 "--list runs no test, so it takes no --trace"),
                (("--list", "--samples", "3"),
                 "--list runs no test, so it takes no --samples, --duration, --junit, --html or "
                 "--from-record"),
                (("--json",), "--json goes with --list, --history, --samples, --duration or "
                 "--from-record")):
            with self.subTest(args=args):
                r = self.run_sim(*args)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertEqual(r.stderr, f"adda_test_sim: {line}\n")
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
