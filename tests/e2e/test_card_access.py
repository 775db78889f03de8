# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: adda_test on a stand-in PCI sysfs tree, and the udev rule's script.

The tree is bind-mounted over /sys/bus/pci/devices in a private mount namespace, so the real
program finds the card through libpci and drives its register through the stand-in resource
file, as root and as an unprivileged user whose group owns that file. No real device is touched.
"""

import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import E2E, HEADER, REAL, menu_with  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ACCESS_SCRIPT = os.path.join(HERE, "../../udev/adda-card-access")
NOBODY = 65534


def config_space(vendor, device, bars, irq):
    cfg = bytearray(256)
    struct.pack_into("<HH", cfg, 0, vendor, device)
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


class CardAccessScript(unittest.TestCase):
    """The udev rule's script over a stand-in /sys."""

    def setUp(self):
        self.sysfs = tempfile.mkdtemp(prefix="adda-udev-")
        self.addCleanup(shutil.rmtree, self.sysfs)
        base = os.path.join(self.sysfs, "devices/pci0000:00")
        self.card = make_device(base, "0000:01:04.0", 0x6666, 0x0200,
                                [(0xFEB00000, 0xFEB00FFF, 0x40200), (0xD000, 0xD007, 0x40101),
                                 (0xE000, 0xE01F, 0x40101)])
        self.other = make_device(base, "0000:02:00.0", 0x6666, 0x0100,
                                 [(0xC000, 0xC01F, 0x40101)])
        for d in (self.card, self.other):
            for name in os.listdir(d):
                os.chmod(os.path.join(d, name), 0o600)
        # Root can give the files any group; anyone else only one of their own.
        self.group_id = NOBODY if os.geteuid() == 0 else os.getgroups()[-1]
        self.group = subprocess.run(["getent", "group", str(self.group_id)], capture_output=True,
                                    text=True).stdout.split(":")[0] or str(self.group_id)

    def run_script(self, devpath):
        env = dict(os.environ, ADDA_SYSFS=self.sysfs, ADDA_GROUP=self.group)
        return subprocess.run([ACCESS_SCRIPT, devpath], capture_output=True, text=True, env=env,
                              timeout=10)

    def modes(self, d):
        return {n: (stat.S_IMODE(os.stat(os.path.join(d, n)).st_mode),
                    os.stat(os.path.join(d, n)).st_gid) for n in sorted(os.listdir(d))}

    def test_exactly_the_cards_io_resource_files_go_to_the_group(self):
        other_before = self.modes(self.other)
        card_before = self.modes(self.card)
        r = self.run_script("/devices/pci0000:00/0000:01:04.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        after = self.modes(self.card)
        for name, (mode, gid) in after.items():
            if name in ("resource1", "resource2"):
                self.assertEqual((mode, gid), (0o660, self.group_id), name)
            else:
                self.assertEqual((mode, gid), card_before[name], f"{name} is left alone")
        self.assertEqual(self.modes(self.other), other_before)

    def test_another_device_or_a_bad_devpath_is_refused(self):
        before = self.modes(self.other)
        for devpath in ("/devices/pci0000:00/0000:02:00.0", "devices/pci0000:00/0000:01:04.0",
                        "/devices/pci0000:00/0000:01:04.0/../0000:02:00.0", "/nonexistent"):
            with self.subTest(devpath=devpath):
                r = self.run_script(devpath)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertEqual(self.modes(self.other), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
