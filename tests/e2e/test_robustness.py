# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: end of input, key floods and a small terminal."""

import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import E2E, MENU, SIM  # noqa: E402


class EndOfInput(unittest.TestCase):
    def run_with_input(self, stdin, *args):
        return subprocess.run([SIM, *args], stdin=stdin, capture_output=True, timeout=5)

    def test_dev_null_on_the_menu_ends_the_program(self):
        r = self.run_with_input(subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Choose:", r.stdout)

    def test_a_pipe_that_ends_during_the_test_ends_the_program(self):
        r = subprocess.run([SIM, "--word", "0x0800"], input=b"1", capture_output=True,
                           timeout=5)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"4.00000V", r.stdout)

    def test_keys_from_a_pipe_are_plain_bytes(self):
        r = subprocess.run([SIM], input=b"x\x1b", capture_output=True, timeout=5)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.endswith(b"Choose:"), "ESC from the pipe ended the menu")


class Floods(E2E):
    def test_random_bytes_and_special_keys_leave_the_menu_untouched(self):
        t = self.open_menu()
        rng = random.Random(1234)
        # Everything but 1, ESC and the keys the terminal turns into signals (Ctrl-C, Ctrl-Z,
        # Ctrl-\): those act, as they should.
        allowed = [b for b in range(256) if b not in (0x31, 0x1B, 0x03, 0x1A, 0x1C)]
        t.raw(bytes(rng.choice(allowed) for _ in range(3000)))
        special = ["Up", "Down", "Left", "Right", "Home", "End", "IC", "DC", "PPage", "NPage",
                   "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
                   "S-F1", "C-F5", "M-F12", "C-Up", "S-Left", "M-Home", "C-DC", "BTab"]
        t.keys(*[rng.choice(special) for _ in range(100)])
        t.settle(1.0)
        self.assertEqual(t.screen(), MENU)
        self.assertEqual(t.cursor(), (29, 11))
        self.assertIsNone(t.status())
        t.keys("Escape")
        self.assert_ended_cleanly(t)


class SmallTerminal(E2E):
    def test_a_40x10_terminal_runs_the_menu_and_the_test(self):
        t = self.start("--word", "0x0800", columns=40, rows=10)
        t.wait_for_text("Choose:")
        t.keys("1")
        t.wait_for_text("4.0000")
        t.settle(0.5)
        t.keys("Escape")
        t.settle(0.3)
        t.keys("x")
        t.wait_for_text("Choose:")
        t.settle(0.3)
        t.keys("Escape")
        self.assert_ended_cleanly(t)


if __name__ == "__main__":
    unittest.main(verbosity=2)
