# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: the udev rule's script for a card whose I/O BAR is any of its six, BAR 5 the
last, and a member of the group on such a card.

The script runs in a copy made for a stand-in /sys (as test_card_access does); the real program
then runs over that tree in a private mount namespace, as an unprivileged user whose group the
script gave the file to. No real device is touched.
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_card_access import (  # noqa: E402
    ACCESS_TEMPLATE, NOBODY, file_states, make_device, make_script, read, why_no_namespace)
from test_program import REAL  # noqa: E402

CARD = "0000:01:04.0"
DEVPATH = "/devices/pci0000:00/" + CARD
MEMORY = (0xFEB00000, 0xFEB00FFF, 0x40200)
IO = (0xE000, 0xE01F, 0x40101)
EMPTY = (0, 0, 0)


def card_resources(io_bar):
    """The card's BARs with its one I/O range at io_bar, and a memory BAR at 0 (or at 1 when
    the I/O range is BAR 0)."""
    bars = [EMPTY] * 6
    bars[1 if io_bar == 0 else 0] = MEMORY
    bars[io_bar] = IO
    return bars


def config_bars(resources):
    """The BAR dwords of configuration space for those ranges: bit 0 set on an I/O BAR."""
    return tuple(start | (1 if flags & 0x100 else 0) for start, _, flags in resources)


class StandInSys:
    """A stand-in /sys under folder: the card at devices/pci0000:00/CARD, reached from
    bus/pci/devices by a link, as sysfs has it. Its resourceN files are root's alone (0600), as
    the kernel makes them; the rest can be read by anyone."""

    def __init__(self, folder, resources):
        self.root = os.path.join(folder, "sys")
        parent = os.path.join(self.root, "devices/pci0000:00")
        self.card = make_device(parent, CARD, 0x6666, 0x0200, resources,
                                bars=config_bars(resources), irq=11)
        for n in range(6):
            path = os.path.join(self.card, f"resource{n}")
            if os.path.exists(path):
                os.chmod(path, 0o600)
        self.devices = os.path.join(self.root, "bus/pci/devices")
        os.makedirs(self.devices)
        os.symlink(os.path.relpath(self.card, self.devices), os.path.join(self.devices, CARD))


def granted_group():
    """A group the script may give files to: root can give any (nogroup's, that of the user
    nobody); anyone else only one of their own."""
    gid = NOBODY if os.geteuid() == 0 else os.getgroups()[-1]
    name = subprocess.run(["getent", "group", str(gid)], capture_output=True,
                          text=True).stdout.split(":")[0]
    return gid, name or str(gid)


class Scratch(unittest.TestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="adda-bars-")
        self.addCleanup(shutil.rmtree, path, True)
        os.chmod(path, 0o755)
        return path

    def grant(self, tree, group):
        script = make_script(ACCESS_TEMPLATE, os.path.join(os.path.dirname(tree.root),
                                                           "adda-card-access"),
                             ADDA_SYSFS_ROOT=tree.root, ADDA_CARD_GROUP=group)
        return subprocess.run([script, DEVPATH], capture_output=True, text=True, timeout=30)


class CardAccessScriptOnEachBar(Scratch):
    def test_the_card_s_io_bar_file_goes_to_the_group_whichever_bar_it_is(self):
        gid, group = granted_group()
        for io_bar in range(6):
            with self.subTest(io_bar=io_bar):
                tree = StandInSys(self.scratch(), card_resources(io_bar))
                before = file_states(tree.card)
                r = self.grant(tree, group)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                after = file_states(tree.card)
                io_file = os.path.join(tree.card, f"resource{io_bar}")
                data, uid, _, _ = before[io_file]
                self.assertEqual(after.pop(io_file), (data, uid, gid, 0o660))
                del before[io_file]
                self.assertEqual(after, before, "every other file is left as it was")


class GroupMemberOnBar5(Scratch):
    """A member of the group, with no capability at all, runs a test on a card whose I/O BAR is
    BAR 5: through the file the script gave the group, and only once it did."""

    @classmethod
    def setUpClass(cls):
        reason = why_no_namespace()
        if reason:
            raise unittest.SkipTest(reason)

    def run_as_member(self, tree):
        # nobody, whose own group the script gives the file to. The stand-in sysfs folders go
        # over the real ones, so that the link from bus/pci/devices reaches the stand-in card.
        command = (f"mount --bind {tree.devices} /sys/bus/pci/devices && "
                   f"mount --bind {os.path.join(tree.root, 'devices')} /sys/devices && "
                   f"exec setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups "
                   f"--inh-caps=-all --bounding-set=-all {REAL} --samples 1 --json")
        return subprocess.run(["unshare", "-m", "sh", "-c", command], capture_output=True,
                              text=True, timeout=30, stdin=subprocess.DEVNULL)

    def test_the_member_reaches_the_register_through_bar_5_once_the_script_gave_it(self):
        _, group = granted_group()
        tree = StandInSys(self.scratch(), card_resources(5))
        register = os.path.join(tree.card, "resource5")
        before = file_states(tree.card)
        refused = self.run_as_member(tree)
        self.assertEqual(refused.returncode, 4, refused.stderr)
        self.assertIn("resource5 refused it (Permission denied)", refused.stderr)
        self.assertEqual(file_states(tree.card), before, "nothing was written before the grant")
        r = self.grant(tree, group)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(stat.S_IMODE(os.stat(register).st_mode), 0o660)
        ran = self.run_as_member(tree)
        # The register read back sample 1, which no humidity sensor gives: the run reached the
        # card and fails on that alone.
        self.assertEqual(ran.returncode, 1, ran.stderr)
        summary = json.loads(ran.stdout)
        self.assertEqual([f["limit"] for f in summary["failures"]], ["sensor"])
        self.assertEqual((summary["card"]["slot"], summary["card"]["io_base"]), (CARD, "E000"))
        self.assertEqual((summary["readings"], summary["sample"]["min"]), (1, 1))
        # The pass's four words end with 0001h at the register, which the read gave back.
        self.assertEqual(read(register), b"\x01\x00" + bytes(30))
        after = file_states(tree.card)
        del after[register], before[register]
        self.assertEqual(after, before, "no other file of the card was written")


if __name__ == "__main__":
    unittest.main(verbosity=2)
