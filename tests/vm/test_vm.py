# SPDX-License-Identifier: GPL-2.0-or-later
"""The real program on a real Linux kernel (Debian's, under QEMU), against our model of the card
on the guest's PCI bus. Each class boots one guest; the card's protocol log says what the card
saw, and the program is judged by that.

    python3 test_vm.py CLASS    runs one class; exit status 77 when the bench cannot be made or
                                started on this machine (the reason on stderr)
    python3 test_vm.py --setup  only makes the bench (QEMU with the model, the kernel)
Environment: ADDA_BUILD, the build folder that holds adda_test and udev/.
"""

import base64
import json
import os
import shutil
import sqlite3
import struct
import sys
import tempfile
import time
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "vm"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import bench  # noqa: E402
import cuts  # noqa: E402
from tmux_session import TmuxSession  # noqa: E402

BUILD = os.environ.get("ADDA_BUILD", os.path.join(ROOT, "build"))
SLOT = "0000:00:04.0"
SLOT2 = "0000:00:05.0"
AS_TECH = "/usr/bin/setpriv --reuid=tech --regid=tech --init-groups "
AS_OTHER = "/usr/bin/setpriv --reuid=other --regid=other --init-groups "
PASS_WORDS = [0x0081, 0x0001, 0x1001, 0x0001]
# Samples with what the value line shows for them: voltage, %RH.
TABLE = {8: ("0.01562", -237), 640: ("1.25000", -100), 1096: ("2.14062", -1),
         1097: ("2.14258", 0), 1105: ("2.15820", 0), 1216: ("2.37500", 25),
         1331: ("2.59961", 49), 1561: ("3.04883", 99), 1562: ("3.05078", 100),
         4095: ("7.99805", 649), 2048: ("4.00000", 205)}


class BenchUnavailable(unittest.SkipTest):
    pass


class GuestTest(unittest.TestCase):
    """One guest for the class; cards() gives its cards' properties, by slot 00:04.0 onwards."""

    terminal = False
    kernel_args = ""

    @classmethod
    def cards(cls, work):
        return [{}]

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="adda-vm-")
        cls.logs = []
        devices = []
        for i, props in enumerate(cls.cards(cls.work)):
            log = os.path.join(cls.work, f"card{i}.log")
            cls.logs.append(bench.CardLog(log))
            devices.append(bench.card_device(i, log=log, **props))
        start = None
        if cls.terminal:
            def start(cmd):
                cls.tmux = TmuxSession(cmd)
        try:
            cls.guest = bench.Guest(BUILD, devices, cls.work, terminal=start,
                                    kernel_args=cls.kernel_args)
        except bench.Unavailable as e:
            cls.tearDownClass()
            raise BenchUnavailable(str(e))
        except BaseException:
            cls.tearDownClass()
            raise
        print(f"guest booted in {cls.guest.boot_seconds:.1f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "guest", None):
            cls.guest.close()
        if getattr(cls, "tmux", None):
            cls.tmux.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_in_guest(self, script, timeout=120):
        return self.guest.run(script, timeout)

    def assertClean(self, log):
        self.assertEqual(log.violations(), [], "the card saw the protocol broken")

    def bar(self, slot, n):
        """The kernel's start of BAR n of the device, from its resource file."""
        rc, out = self.run_in_guest(f"cat /sys/bus/pci/devices/{slot}/resource")
        self.assertEqual(rc, 0, out)
        return int(out.splitlines()[n].split()[0], 16)


class OneCard(GuestTest):
    """One card with samples from a file, udevd run at boot with the package's rule."""

    # Humidities a sensor gives, from its 0 %RH to its 100 %RH, so that every run passes.
    SAMPLES = [1097, 1105, 1216, 1331, 1561, 1562]

    @classmethod
    def cards(cls, work):
        path = os.path.join(work, "samples.txt")
        with open(path, "w") as f:
            f.write("".join(f"{s}\n" for s in cls.SAMPLES))
        return [{"sensor": "file", "samples": path}]

    def setUp(self):
        self.card = self.logs[0]
        self.card.mark()

    def test_unattended_run_as_root(self):
        n = len(self.SAMPLES)
        rc, out = self.run_in_guest(f"adda_test --samples {n} --json --log /tmp/run.csv 2>&1 && "
                                    "echo @@CSV && cat /tmp/run.csv")
        self.assertEqual(rc, 0, out)
        report, csv = out.split("@@CSV\n")
        summary = json.loads(report)
        seen = self.card.samples()
        # The card gave the file's samples in turn (from where earlier runs left it), with status
        # bits set above them, one per pass.
        self.assertIn(seen, [self.SAMPLES[i:] + self.SAMPLES[:i] for i in range(n)])
        self.assertEqual(self.card.writes(), PASS_WORDS * n)
        self.assertClean(self.card)
        self.assertEqual(summary["readings"], n)
        self.assertEqual(summary["verdict"], "pass")
        self.assertEqual(summary["card"]["slot"], SLOT)
        self.assertEqual(int(summary["card"]["io_base"], 16), self.bar(SLOT, 2))
        self.assertEqual(summary["sample"]["min"], min(seen))
        self.assertEqual(summary["sample"]["max"], max(seen))
        self.assertAlmostEqual(summary["sample"]["mean"], sum(seen) / n, places=9)
        rows = [r.split(",") for r in csv.splitlines()[1:]]
        self.assertEqual([int(r[1]) for r in rows], seen)
        self.assertEqual([(r[2], int(r[3])) for r in rows], [TABLE[s] for s in seen])

    def test_a_run_stored_in_a_sqlite_file_holds_the_cards_samples(self):
        n = len(self.SAMPLES)
        rc, out = self.run_in_guest(
            "rm -f /tmp/runs.db && ADDA_TEST_CONFIG=/nonexistent "
            f"adda_test --samples {n} --serial SN-VM --store /tmp/runs.db --store-readings "
            ">/dev/null 2>&1; echo rc=$? && base64 /tmp/runs.db")
        status, encoded = out.split("\n", 1)
        self.assertEqual(status, "rc=0", out)
        seen = self.card.samples()
        self.assertEqual(len(seen), n)
        self.assertClean(self.card)
        work = tempfile.mkdtemp(prefix="adda-vm-store-")
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.join(work, "runs.db")
        with open(path, "wb") as f:
            f.write(base64.b64decode(encoded))
        with sqlite3.connect(path) as db:
            [(run_uuid, verdict, readings, slot, simulated)] = db.execute(
                "SELECT uuid, verdict, readings, slot, simulated FROM runs WHERE serial = "
                "'SN-VM'").fetchall()
            figures = dict(db.execute("SELECT name, value FROM figures WHERE run_uuid = ?",
                                      (run_uuid,)).fetchall())
            data = b"".join(row[0] for row in db.execute(
                "SELECT data FROM readings WHERE run_uuid = ? ORDER BY first", (run_uuid,)))
        self.assertEqual((verdict, readings, slot, simulated), ("pass", n, SLOT, 0))
        self.assertEqual(figures["sample.min"], min(seen))
        self.assertEqual(figures["sample.max"], max(seen))
        self.assertAlmostEqual(figures["sample.mean"], sum(seen) / n, places=9)
        self.assertEqual(figures["noise"], max(seen) - min(seen))
        values = struct.unpack(f"<{2 * n}h", data)
        self.assertEqual(list(values[0::2]), seen)
        self.assertEqual(list(values[1::2]), [TABLE[s][1] for s in seen])

    def test_the_card_as_the_kernel_sees_it(self):
        rc, out = self.run_in_guest(
            f"cd /sys/bus/pci/devices/{SLOT} && cat vendor device && "
            f"setpci -s {SLOT} INTERRUPT_PIN && head -n 3 resource")
        self.assertEqual(rc, 0, out)
        vendor, device, pin, bar0, bar1, bar2 = out.splitlines()
        self.assertEqual((vendor, device, pin), ("0x6666", "0x0200", "01"))
        start, end, flags = (int(v, 16) for v in bar0.split())
        self.assertEqual((end - start + 1, flags & 0x200), (4096, 0x200), "BAR0: 4 KiB memory")
        self.assertEqual(bar1.split()[:2], ["0x0000000000000000"] * 2)
        start, end, flags = (int(v, 16) for v in bar2.split())
        self.assertEqual((end - start + 1, flags & 0x100), (16, 0x100), "BAR2: 16 I/O ports")

    def test_list_text_and_json(self):
        io_base = self.bar(SLOT, 2)
        rc, irq = self.run_in_guest(f"cat /sys/bus/pci/devices/{SLOT}/irq")
        register = f"/sys/bus/pci/devices/{SLOT}/resource2"
        rc, text = self.run_in_guest("adda_test --list")
        self.assertEqual(rc, 0, text)
        self.assertEqual(text, f"Slot:\t{SLOT}\nIOBase:\t{io_base:04X}\nIRQ:\t{int(irq)}\n"
                               f"Register:\t{register}\nAccess:\tyes\n\n")
        rc, out = self.run_in_guest(AS_OTHER + "adda_test --list --json")
        self.assertEqual(rc, 0, out)
        [entry] = json.loads(out)
        self.assertEqual(entry["slot"], SLOT)
        self.assertEqual(entry["io_base"], f"{io_base:04X}")
        self.assertEqual(entry["irq"], int(irq))
        self.assertEqual(entry["register"], register)
        self.assertIs(entry["access"], False)
        self.assertIn("adda", entry["reason"])
        self.assertEqual(self.card.accesses(), [], "a listing touched the register")

    def file_modes(self):
        """Owner, group and mode of every file of every PCI device, by path."""
        rc, out = self.run_in_guest("stat -c '%n %U:%G %a' /sys/bus/pci/devices/*/*")
        self.assertEqual(rc, 0, out)
        return dict(line.rsplit(" ", 2)[0:1] + [" ".join(line.rsplit(" ", 2)[1:])]
                    for line in out.splitlines())

    def test_udev_rule_and_a_member_of_adda(self):
        modes = self.file_modes()
        self.assertEqual(modes[f"/sys/bus/pci/devices/{SLOT}/resource2"], "root:adda 660")
        changed = {p: m for p, m in modes.items() if not m.startswith("root:root ")}
        self.assertEqual(changed, {f"/sys/bus/pci/devices/{SLOT}/resource2": "root:adda 660"})
        self.assertEqual(modes[f"/sys/bus/pci/devices/{SLOT}/resource0"], "root:root 600")
        rc, out = self.run_in_guest(AS_TECH + "adda_test --samples 2 --json")
        self.assertEqual(rc, 0, out)
        self.assertEqual(json.loads(out)["readings"], 2)
        self.assertEqual(self.card.writes(), PASS_WORDS * 2)
        self.assertEqual(len(self.card.samples()), 2)
        self.assertClean(self.card)

    def test_a_user_outside_the_group(self):
        rc, out = self.run_in_guest(AS_OTHER + "adda_test --samples 2")
        self.assertEqual(rc, 4, out)
        self.assertIn("resource2", out)
        self.assertIn("adda", out)
        self.assertEqual(self.card.accesses(), [], "the card was touched")

    def test_a_bar_moved_with_setpci(self):
        start = self.bar(SLOT, 2)
        moved = 0xD000
        self.assertNotEqual(start, moved)
        rc, out = self.run_in_guest(
            f"setpci -s {SLOT} BASE_ADDRESS_2={moved | 1:x} && "
            f"adda_test --samples 1; rc=$?; setpci -s {SLOT} BASE_ADDRESS_2={start | 1:x}; "
            f"setpci -s {SLOT} BASE_ADDRESS_2; exit $rc")
        self.assertEqual(rc, 4, out)
        self.assertIn(f"I/O port {moved:04X}h is not reached for the card at {SLOT}: the "
                      f"kernel placed the card's BAR 2 at {start:04X}, not {moved:04X}; nothing "
                      "was written to the port", out)
        self.assertEqual(out.splitlines()[-1], f"{start | 1:08x}")
        self.assertEqual(self.card.accesses(), [], "the card was touched at its moved BAR")

    def test_removed_and_rescanned_during_a_run(self):
        dev = f"/sys/bus/pci/devices/{SLOT}"
        rc, out = self.run_in_guest(
            f"{AS_TECH} adda_test --samples 50 --json > /tmp/gone 2>&1 & "
            f"sleep 1.5; echo 1 > {dev}/remove && udevadm settle && "
            f"if [ -e {dev} ]; then echo still there; exit 1; fi; "
            "echo 1 > /sys/bus/pci/rescan && udevadm settle; "
            "wait $!; echo status $?; cat /tmp/gone; "
            f"stat -c '%U:%G %a' {dev}/resource2")
        self.assertEqual(rc, 0, out)
        lines = out.splitlines()
        # The route held the removed card's own file: the run ended there, and the card that
        # the rescan made in the same slot was never reached through it.
        self.assertEqual(lines[0], "status 4", out)
        self.assertRegex(lines[1], r"^adda_test: the card is gone: write of I/O port [0-9A-F]{4}h "
                         rf"through {dev}/resource2 failed \(No such device\)$")
        passes = len(self.card.samples())
        self.assertTrue(0 < passes < 50, passes)
        self.assertClean(self.card)
        summary = json.loads(lines[2])
        self.assertEqual((summary["readings"], summary["complete"]), (passes, False))
        self.assertEqual(lines[-1], "root:adda 660", "the rule did not run on the new add event")
        self.card.mark()
        rc, out = self.run_in_guest(AS_TECH + "adda_test --samples 1 --json")
        self.assertEqual(rc, 0, out)
        self.assertEqual(int(json.loads(out)["card"]["io_base"], 16), self.bar(SLOT, 2))
        self.assertEqual(self.card.writes(), PASS_WORDS)
        self.assertClean(self.card)

    def test_two_programs_on_one_card(self):
        """The lock on the card's real sysfs folder: a second program is refused while the
        first runs, waits for it with --wait, and the card sees the two runs one after the
        other, never mixed."""
        rc, out = self.run_in_guest(
            f"{AS_TECH} adda_test --samples 20 --json > /tmp/first 2>&1 & first=$!; sleep 1; "
            "echo pid $first; adda_test --samples 2 > /tmp/refused 2>&1; echo status $?; "
            "adda_test --list | grep '^Lock:'; "
            "adda_test --samples 2 --wait 20 --json > /tmp/second 2>&1; echo status $?; "
            "wait $first; echo status $?; cat /tmp/first /tmp/second /tmp/refused")
        self.assertEqual(rc, 0, out)
        lines = out.splitlines()
        pid = lines[0].split()[1]
        self.assertEqual(lines[1:5], ["status 5", f"Lock:\tin use by process {pid}",
                                      "status 0", "status 0"], out)
        self.assertIn(f"adda_test: card {SLOT} is in use by process {pid} (adda_test, user tech)",
                      lines[7:])
        first, second = json.loads(lines[5]), json.loads(lines[6])
        self.assertEqual((first["readings"], second["readings"]), (20, 2))
        # The second run began once it held the card, after the first had ended; the time it
        # waited is told apart (the first's 20 passes, about 4 s, leave it seconds to wait
        # however slowly the guest runs the refused run and the listing before it).
        self.assertGreaterEqual(second["started"], first["ended"])
        self.assertGreater(second["waited_s"], 0.5)
        self.assertLess(first["waited_s"], 0.5, "the first took the card at once")
        seen = self.card.samples()
        self.assertEqual(len(seen), 22)
        self.assertEqual((first["sample"]["min"], first["sample"]["max"]),
                         (min(seen[:20]), max(seen[:20])))
        self.assertEqual((second["sample"]["min"], second["sample"]["max"]),
                         (min(seen[20:]), max(seen[20:])))
        self.assertEqual(self.card.writes(), PASS_WORDS * 22)
        self.assertClean(self.card)

    def test_two_users_on_two_routes_share_the_cards_one_lock(self):
        """One lock on the card whatever the route: a member of adda drives it through the
        resource file, a user outside the group given CAP_SYS_RAWIO (whom the file refuses)
        through the x86 port fallback; whichever comes second is refused with status 5 before
        it touches the card, and the card sees the first's passes alone."""
        by_file = AS_TECH
        by_ports = AS_OTHER + "--inh-caps=+sys_rawio --ambient-caps=+sys_rawio "
        for what, first, second, holder in (("file, then ports", by_file, by_ports, "tech"),
                                            ("ports, then file", by_ports, by_file, "other")):
            with self.subTest(what):
                self.card.mark()
                rc, out = self.run_in_guest(
                    f"{first} adda_test --samples 8 --json > /tmp/first 2>&1 & first=$!; "
                    f"sleep 1; echo pid $first; {second} adda_test --samples 2 > /tmp/second "
                    "2>&1; echo status $?; adda_test --list | grep '^Lock:'; wait $first; "
                    "echo status $?; cat /tmp/second /tmp/first")
                self.assertEqual(rc, 0, out)
                lines = out.splitlines()
                pid = lines[0].split()[1]
                self.assertEqual(lines[1:4], ["status 5", f"Lock:\tin use by process {pid}",
                                              "status 0"], out)
                self.assertEqual(lines[4], f"adda_test: card {SLOT} is in use by process {pid} "
                                           f"(adda_test, user {holder})")
                self.assertEqual(json.loads(lines[-1])["readings"], 8)
                self.assertEqual(len(self.card.samples()), 8)
                self.assertEqual(self.card.writes(), PASS_WORDS * 8)
                self.assertClean(self.card)
        # The user outside the group reaches the card through the ports alone: without the
        # capability the file is all there is, and it refuses that user.
        rc, out = self.run_in_guest(f"{by_ports} adda_test --samples 1 --json")
        self.assertEqual(rc, 0, out)

    def test_a_card_plugged_in_and_pulled_out(self):
        """ACPI hot-plug: QEMU adds a second card to the running machine, the kernel finds it,
        udevd runs the rule on its add event; pulled out, it is gone from the bus."""
        slot = "0000:00:06.0"
        log = bench.CardLog(os.path.join(self.work, "plugged.log"))
        self.guest.qmp("device_add", driver="adda-card", id="plugged", addr="6.0",
                       log=log.path, sensor="humidity", humidity="30")
        # No driver takes the card, so the kernel leaves its I/O decoding off (the firmware
        # turned it on for the cards there at boot): every read would give FFFF. The program
        # refuses such a card, and --list says so, with the fix; it is turned on here through
        # the function's enable file, as no part of the program or the rule does.
        rc, out = self.run_in_guest(
            f"for i in $(seq 100); do [ -e /sys/bus/pci/devices/{slot}/resource2 ] && break; "
            f"sleep 0.1; done; udevadm settle; stat -c '%U:%G %a' "
            f"/sys/bus/pci/devices/{slot}/resource2 /sys/bus/pci/devices/{slot}/resource0; "
            f"setpci -s {slot} COMMAND; "
            f"{AS_TECH} adda_test -s 00:06 --samples 2 --json > /tmp/off 2>&1; "
            "echo status $?; cat /tmp/off; echo @@; "
            f"{AS_TECH} adda_test -s 00:06 --list; echo @@; "
            f"adda_test -s 00:06 --list --json")
        self.assertEqual(rc, 0, out)
        refused, text, listed = out.split("@@\n")
        lines = refused.splitlines()
        self.assertEqual(lines[:2], ["root:adda 660", "root:root 600"], out)
        command = int(lines[2], 16)
        self.assertEqual(command & 1, 0, "the kernel enabled the hot-plugged card's decoding")
        why = (f"the card does not decode its I/O ports (its PCI command register reads "
               f"{command:04X}h, I/O space bit 0 clear), so every read would give FFFFh")
        fix = f"turn its I/O decoding on as root with setpci -s {slot} COMMAND=0x1:0x1"
        io_base = self.bar(slot, 2)
        self.assertEqual(lines[3], "status 4", out)
        self.assertIn(f"adda_test: I/O port {io_base:04X}h is not reached for the card at "
                      f"{slot}: {why}; {fix}; nothing was written to the port", lines[4:])
        self.assertIn(f"Access:\tno: {why}; {fix}\n", text)
        [entry] = json.loads(listed)
        self.assertEqual((entry["access"], entry["reason"], entry["fix"]), (False, why, fix))
        self.assertEqual(log.accesses(), [], "the card was driven with its decoding off")
        rc, out = self.run_in_guest(
            f"echo 1 > /sys/bus/pci/devices/{slot}/enable; "
            f"{AS_TECH} adda_test -s 00:06 --samples 2 --json")
        self.assertEqual(rc, 0, out)
        summary = json.loads(out)
        self.assertEqual(summary["card"]["slot"], slot)
        self.assertEqual(summary["humidity"]["min"], 29)  # 30 %RH: sample 1239, 29.99 %RH
        self.assertEqual(log.writes(), PASS_WORDS * 2)
        self.assertClean(log)
        self.assertEqual(self.card.accesses(), [], "the first card was touched")
        self.guest.qmp("device_del", id="plugged")
        rc, out = self.run_in_guest(
            f"for i in $(seq 100); do [ -e /sys/bus/pci/devices/{slot} ] || break; sleep 0.1; "
            "done; udevadm settle; adda_test -s 00:06 --samples 1")
        self.assertEqual(rc, 3, out)
        self.assertIn("Can not find card!", out)

    def test_the_card_sees_a_broken_protocol(self):
        """The checker itself: words out of turn, a wrong size, a read with no conversion and
        a touch of the memory BAR, each driven through the kernel's own files."""
        dev = f"/sys/bus/pci/devices/{SLOT}"
        mem = self.bar(SLOT, 0)
        rc, out = self.run_in_guest(
            f"w() {{ printf \"$1\" | dd of={dev}/resource2 bs=${{#2}} count=1 seek=$3 "
            "conv=notrunc 2>/dev/null; }; "
            "w '\\001\\020' xx 0; w '\\101' x 1; "
            f"dd if={dev}/resource2 bs=2 count=1 2>/dev/null | od -An -x; "
            f"devmem {mem} 32")
        self.assertEqual(rc, 0, out)
        self.assertEqual([v.split(":")[0] for v in self.card.violations()],
                         ["violation order", "violation access", "violation read",
                          "violation memory"])

    def test_port_fallback_where_the_kernel_made_no_resource_file(self):
        """In a mount namespace whose /sys shows the card without its resource files: the
        program falls back to ioperm on the real kernel, with CAP_SYS_RAWIO only."""
        dev = f"/sys/bus/pci/devices/{SLOT}"
        stand_in = ("mkdir -p /tmp/sys/bus/pci/devices/" + SLOT + " && "
                    f"for f in vendor device class config irq resource subsystem_vendor "
                    f"subsystem_device revision; do cat {dev}/$f > "
                    f"/tmp/sys/bus/pci/devices/{SLOT}/$f; done && "
                    "mount --bind /tmp/sys /sys && ")
        rc, out = self.run_in_guest(
            f"unshare -m sh -c '{stand_in} adda_test --samples 2 --json'")
        self.assertEqual(rc, 0, out)
        self.assertEqual(json.loads(out)["readings"], 2)
        self.assertEqual(self.card.writes(), PASS_WORDS * 2)
        self.assertClean(self.card)
        self.card.mark()
        rc, out = self.run_in_guest(
            f"unshare -m sh -c '{stand_in} /usr/bin/setpriv --bounding-set=-sys_rawio "
            "adda_test --samples 2 --json'")
        self.assertEqual(rc, 4, out)
        self.assertIn("setcap cap_sys_rawio+ep", out)
        self.assertEqual(self.card.accesses(), [], "the card was touched without the grant")


class Lockdown(GuestTest):
    """A kernel locked down (integrity): the resource file opens, but the kernel refuses the
    write, and ioperm is refused too."""

    kernel_args = "lockdown=integrity"

    def test_refused_with_the_reason_and_the_card_untouched(self):
        self.logs[0].mark()
        rc, out = self.run_in_guest("cat /sys/kernel/security/lockdown; adda_test --samples 1")
        self.assertEqual(rc, 4, out)
        self.assertIn("[integrity]", out.splitlines()[0])
        self.assertIn("the kernel is locked down", out)
        self.assertEqual(self.logs[0].accesses(), [], "the card was touched")
        rc, out = self.run_in_guest("adda_test --list")
        self.assertIn("locked down", out)


class TwoCards(GuestTest):
    """Two cards whose I/O BARs are BAR 4 and BAR 5: the BAR scan on real configuration space."""

    @classmethod
    def cards(cls, work):
        return [{"io_bar": 4, "humidity": 20},
                {"io_bar": 5, "humidity": 70, "sensor": "noise", "seed": 7}]

    def test_each_card_by_slot(self):
        bars = {SLOT: self.bar(SLOT, 4), SLOT2: self.bar(SLOT2, 5)}
        # 20 %RH reads as sample 1193 and shows 20; the other card's samples are noisy.
        for slot, option, mine, other, rh in ((SLOT, "", 0, 1, 20), (SLOT2, "-s 00:05", 1, 0, None),
                                              (SLOT, "-s 4", 0, 1, 20)):
            with self.subTest(option=option):
                for log in self.logs:
                    log.mark()
                rc, out = self.run_in_guest(f"adda_test {option} --samples 4 --json")
                self.assertEqual(rc, 0, out)
                summary = json.loads(out)
                self.assertEqual(summary["card"]["slot"], slot)
                self.assertEqual(int(summary["card"]["io_base"], 16), bars[slot])
                seen = self.logs[mine].samples()
                if rh is not None:
                    self.assertEqual(summary["humidity"]["min"], rh)
                else:
                    self.assertGreater(max(seen) - min(seen), 0, "the noise is missing")
                self.assertEqual((summary["sample"]["min"], summary["sample"]["max"]),
                                 (min(seen), max(seen)))
                self.assertAlmostEqual(summary["sample"]["mean"], sum(seen) / 4, places=9)
                self.assertEqual(self.logs[mine].writes(), PASS_WORDS * 4)
                self.assertEqual(self.logs[other].accesses(), [], "the other card was touched")
                self.assertClean(self.logs[mine])
        rc, out = self.run_in_guest("adda_test --list --json")
        self.assertEqual([(e["slot"], int(e["io_base"], 16)) for e in json.loads(out)],
                         sorted(bars.items()))

    def test_the_rule_gives_each_io_bar_and_a_member_of_adda_runs_on_bar_5(self):
        """udevd's rule on the kernel's own files: each card's I/O BAR file (BAR 4, BAR 5) goes
        to the group adda, and no other file; a member of the group tests the card whose I/O BAR
        is BAR 5, and the other card is never touched."""
        rc, out = self.run_in_guest("stat -c '%n %U:%G %a' /sys/bus/pci/devices/*/resource*")
        self.assertEqual(rc, 0, out)
        granted = {}
        for line in out.splitlines():
            path, owner, mode = line.rsplit(" ", 2)
            if owner != "root:root":
                granted[path] = f"{owner} {mode}"
        self.assertEqual(granted, {f"/sys/bus/pci/devices/{SLOT}/resource4": "root:adda 660",
                                   f"/sys/bus/pci/devices/{SLOT2}/resource5": "root:adda 660"})
        for log in self.logs:
            log.mark()
        rc, out = self.run_in_guest(AS_TECH + "adda_test -s 00:05 --samples 2 --json")
        self.assertEqual(rc, 0, out)
        summary = json.loads(out)
        self.assertEqual(summary["card"]["slot"], SLOT2)
        self.assertEqual(int(summary["card"]["io_base"], 16), self.bar(SLOT2, 5))
        self.assertEqual(summary["readings"], 2)
        self.assertEqual(self.logs[1].writes(), PASS_WORDS * 2)
        self.assertClean(self.logs[1])
        self.assertEqual(self.logs[0].accesses(), [], "the other card was touched")


    def times(self, log):
        """The guest clock's times (ns) of the card's first and last register access."""
        stamps = [int(line.split(" ")[0]) for line in log.accesses()]
        return stamps[0], stamps[-1]

    def test_both_cards_at_once_each_on_its_own(self):
        for log in self.logs:
            log.mark()
        n = 10
        rc, out = self.run_in_guest(f"adda_test --all-cards --samples {n} --json "
                                    f"--serial 00:04.0=SN-A --serial 00:05.0=SN-B")
        self.assertEqual(rc, 0, out)
        batch = json.loads(out)
        self.assertEqual(batch["batch"]["verdict"], "pass")
        cards = {c["card"]["slot"]: c for c in batch["cards"]}
        self.assertEqual(sorted(cards), [SLOT, SLOT2])
        self.assertEqual((cards[SLOT]["serial"], cards[SLOT2]["serial"]), ("SN-A", "SN-B"))
        for slot, log in ((SLOT, self.logs[0]), (SLOT2, self.logs[1])):
            with self.subTest(slot=slot):
                seen = log.samples()
                summary = cards[slot]
                # Only whole passes, bit 7 held 1 ms or more in each (the card's own check).
                self.assertEqual(log.writes(), PASS_WORDS * n)
                self.assertClean(log)
                self.assertEqual(summary["readings"], n)
                self.assertEqual((summary["sample"]["min"], summary["sample"]["max"]),
                                 (min(seen), max(seen)))
                self.assertAlmostEqual(summary["sample"]["mean"], sum(seen) / n, places=9)
        first_a, last_a = self.times(self.logs[0])
        first_b, last_b = self.times(self.logs[1])
        self.assertLess(first_a, last_b, "the two runs did not overlap")
        self.assertLess(first_b, last_a, "the two runs did not overlap")

    def test_one_card_pulled_out_in_the_middle(self):
        dev = f"/sys/bus/pci/devices/{SLOT2}"
        for log in self.logs:
            log.mark()
        rc, out = self.run_in_guest(
            "adda_test --all-cards --samples 20 --json > /tmp/batch 2>/tmp/batch.err & "
            f"sleep 1.5; echo 1 > {dev}/remove; wait $!; echo status $?; cat /tmp/batch; "
            "echo 1 > /sys/bus/pci/rescan && udevadm settle")
        self.assertEqual(rc, 0, out)
        lines = out.splitlines()
        self.assertEqual(lines[0], "status 4", out)
        cards = {c["card"]["slot"]: c for c in json.loads(lines[1])["cards"]}
        self.assertEqual(cards[SLOT]["verdict"], "pass")
        self.assertEqual(cards[SLOT]["readings"], 20)
        self.assertEqual(cards[SLOT2]["verdict"], "error")
        self.assertIn("the card is gone", cards[SLOT2]["error"])
        self.assertLess(cards[SLOT2]["readings"], 20)
        self.assertEqual(self.logs[0].writes(), PASS_WORDS * 20)
        for log in self.logs:
            self.assertClean(log)


class Interactive(GuestTest):
    """The menu and the loopback test on the guest's serial console, in a real terminal."""

    terminal = True

    @classmethod
    def cards(cls, work):
        return [{"humidity": 50}]

    def screen(self):
        return self.tmux.screen()

    def settled(self, card):
        """The card's pass count once no pass has come for 0.6 s (three passes' time): the key
        that stops sampling has arrived, however slowly the guest took it."""
        deadline = time.monotonic() + 10
        count, since = len(card.samples()), time.monotonic()
        while time.monotonic() - since < 0.6:
            self.assertLess(time.monotonic(), deadline, "the card was still driven")
            time.sleep(0.05)
            if len(card.samples()) != count:
                count, since = len(card.samples()), time.monotonic()
        return count

    def test_menu_loopback_pause_and_exit(self):
        t, card = self.tmux, self.logs[0]
        io_base = self.bar(SLOT, 2)
        rc, irq = self.run_in_guest(f"cat /sys/bus/pci/devices/{SLOT}/irq")
        t.wait_for_text("adda-bench#", timeout=30)
        rc, before = self.run_in_guest("stty -g < /dev/ttyS0")
        card.mark()
        t.line("clear")
        t.line("adda_test")
        t.wait_for_text("Choose:", timeout=30)
        menu = [
            "", "", "",
            "                PCI-12 bit AD/DA CARD Test Program V1.1",
            "                ==========================================",
            "                     PCI 12 bit AD/DA card found.",
            f"                     I/O Address: {io_base:04X}   IRQ: {int(irq)}",
            "",
            "                     (1): Humidity Sensor Loopback test",
            "                     ESC: EXIT",
            "                     Choose:",
        ] + [""] * 14
        t.wait_for(lambda: t.screen() == menu, "the menu", timeout=10)
        self.assertEqual(card.accesses(), [], "the menu touched the register")
        t.keys("1")
        # 50 %RH: 2.6 V, sample 1331.
        value = "          2 :  2.59961V       49 %RH"
        t.wait_for(lambda: t.screen()[5] == value, "the value line", timeout=20)
        self.assertEqual(t.screen()[3], "       Channel   voltage  hunidity sensor")
        # The card sets some of bits 12 to 15 in every word read, differently each pass: the
        # line stays the same only where they are masked off.
        first = len(card.samples())
        while len(card.samples()) < first + 4:
            self.assertEqual(t.screen()[5], value)
            time.sleep(0.05)
        t.keys("Space")
        paused = self.settled(card)
        time.sleep(1.0)
        self.assertEqual(len(card.samples()), paused, "the card was driven during the pause")
        t.keys("x")
        t.wait_for(lambda: len(card.samples()) > paused + 2, "sampling again", timeout=10)
        t.keys("Escape")
        left = self.settled(card)
        t.keys("x")
        t.wait_for_text("Choose:", timeout=10)
        self.assertEqual(len(card.samples()), left, "the card was driven after ESC")
        t.keys("Escape")
        t.wait_for_text("adda-bench#", timeout=10)
        self.assertEqual(card.samples(), [1331] * left)
        self.assertEqual(card.writes(), PASS_WORDS * left)
        self.assertClean(card)
        rc, after = self.run_in_guest("stty -g < /dev/ttyS0")
        self.assertEqual(after, before, "the terminal was not given back as it was")


class PowerCuts(unittest.TestCase):
    """The station's power cut at moments spread over a run's life, a hundred times, in four
    series of guests side by side, each series on a disk of its own (vm/cuts.py): nothing the
    disk held, or the console showed, is lost; nothing is invented; no report is torn; the
    outboxes, copied off the disks, reach a real PostgreSQL server, each run once."""

    CUTS = 100

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="adda-vm-cuts-")
        started = time.monotonic()
        # The lab's server first: the guests' runs wait in their outboxes for its target.
        cls.server, cls.why = cuts.start_lab()
        lab = cuts.lab_target(cls.server.port) if cls.server is not None else cuts.UNREACHABLE
        try:
            cls.tally, cls.series = cuts.cut_series(BUILD, cls.CUTS, 4, work=cls.work, lab=lab)
        except bench.Unavailable as e:
            cls.tearDownClass()
            raise BenchUnavailable(str(e))
        except BaseException:
            cls.tearDownClass()
            raise
        print(f"{cls.tally.text()}\nin {time.monotonic() - started:.0f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        if cls.server is not None:
            cls.server.cleanup()

    def test_nothing_lost_invented_or_torn(self):
        t = self.tally
        self.assertEqual(t.faults, [])
        self.assertEqual((t.cuts, t.lost, t.invented, t.torn, t.damaged),
                         (self.CUTS, 0, 0, 0, 0))
        self.assertGreater(t.batches, 0)
        # The reports of every run but those cut before them, each looked at on the disk.
        self.assertGreater(t.reports, t.cuts)

    def test_the_cuts_cover_a_runs_life(self):
        hit = {m: self.tally.moments[m] + self.tally.batch_moments[m] for m in cuts.MOMENTS}
        m = cuts.MOMENTS
        self.assertGreater(hit[m[0]] + hit[m[1]], 0, "no cut before the started row")
        self.assertGreater(hit[m[2]] + hit[m[3]] + hit[m[4]], 0, "no cut of a started run")
        self.assertGreater(hit[m[5]] + hit[m[6]], 0, "no cut between the end and the verdict")
        self.assertGreater(hit[m[7]], 0, "no cut after the verdict")

    def test_the_outboxes_reach_a_server_each_run_once(self):
        if self.server is None:
            self.skipTest(self.why)
        faults, waited, finished = cuts.forward_to_a_server(BUILD, self.series, self.server)
        self.assertEqual(faults, [])
        self.assertGreater(finished, 0)


class Console(unittest.TestCase):
    """What ./dev vm gives the user: the guest's console in the terminal, the real program at
    the prompt, and Ctrl-A X to leave."""

    def test_a_run_at_the_prompt_then_ctrl_a_x(self):
        t = TmuxSession([sys.executable, os.path.join(ROOT, "vm", "bench.py"), "shell", BUILD,
                         "sensor=humidity", "humidity=40"])
        self.addCleanup(t.close)
        t.wait_for(lambda: t.status() is not None or any("adda-bench#" in r for r in t.screen()),
                   "the guest's prompt", timeout=60)
        if t.status() is not None and any("qemu-system-x86_64:" in r for r in t.screen()):
            raise BenchUnavailable("QEMU did not start: " + " ".join(t.screen()).strip())
        t.line("clear; adda_test --samples 3")
        t.wait_for_text("PASS", timeout=20)
        # 40 %RH: 2.51 V, sample 1285, which shows 40 %RH.
        self.assertIn("sample               1285        1285    1285.000       0.000             0",
                      t.screen())
        t.keys("C-a", "x")
        t.wait_for_end(timeout=20)
        self.assertEqual(t.status(), 0)
        self.assertEqual(t.stty("after"), t.stty("before"))


if __name__ == "__main__":
    try:
        started = time.monotonic()
        print(f"the bench is in {bench.setup()} ({time.monotonic() - started:.0f} s)")
    except bench.Unavailable as e:
        print(f"SKIP: the virtual bench cannot be made here: {e}", file=sys.stderr)
        sys.exit(77)
    if sys.argv[1:] == ["--setup"]:
        sys.exit(0)
    result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
    unavailable = [r for _, r in result.skipped if "QEMU" in r]
    if unavailable and not result.failures and not result.errors:
        print(f"SKIP: {unavailable[0]}", file=sys.stderr)
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
