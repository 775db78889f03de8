# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: signals, job control, end of input, key floods and a small terminal."""

import os
import random
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import E2E, MENU, HEADER, SIM  # noqa: E402
from tmux_session import TmuxSession  # noqa: E402


class Signals(E2E):
    def reach(self, state):
        t = self.open_menu("--word", "0x0800")
        if state in ("test", "pause"):
            t.keys("1")
            t.wait_for_text("4.00000V")
        if state == "pause":
            t.keys("Space")
            t.settle(0.4)
        return t

    def test_each_ending_signal_in_each_state_gives_the_terminal_back(self):
        for state in ("menu", "test", "pause"):
            for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
                with self.subTest(state=state, signal=sig.name):
                    t = self.reach(state)
                    if sig == signal.SIGINT:
                        t.keys("C-c")
                    else:
                        os.kill(t.pid(), sig)
                    self.assert_ended_cleanly(t, status=128 + sig)

    def test_a_closed_output_pipe_gives_the_terminal_back(self):
        # head takes the first byte and goes; the program's next redraw meets a closed pipe.
        t = self.start("-c", f"{SIM} --word 0x0800 | head -c 1 >/dev/null", program="sh")
        t.settle(1.0)
        self.assertIsNone(t.status(), "the program waits on the menu, keys from the terminal")
        t.keys("1")
        self.assert_ended_cleanly(t)

    def test_ctrl_z_gives_the_shell_its_settings_and_fg_gives_the_program_its_keys(self):
        t = TmuxSession([], interactive_shell=True)
        self.addCleanup(t.close)
        t.wait_for_text("$")
        t.line(f"stty -g > {t.path('before')}; {SIM} --word 0x0800")
        t.wait_for(lambda: t.cursor() == (29, 11) and "Choose:" in t.screen()[10], "the menu")
        t.keys("C-z")
        t.wait_for_text("Stopped")
        t.line(f"stty -g > {t.path('stopped')}")
        t.wait_for(lambda: os.path.exists(t.path("stopped")) and os.path.getsize(t.path("stopped")) > 0, "the stty of the stopped job")
        with open(t.path("before")) as a, open(t.path("stopped")) as b:
            self.assertEqual(b.read(), a.read(), "the shell has its own settings while stopped")
        t.line("fg")
        t.settle(0.5)
        t.keys("1")  # one key, no Enter, no echo: the program's mode is back
        t.wait_for_text("4.00000V")
        self.assertEqual(t.screen()[3], HEADER)
        t.keys("Escape")
        t.settle(0.3)
        t.keys("x")
        t.wait_for_text("Choose:")
        t.keys("Escape")
        t.settle(0.3)
        t.line(f"stty -g > {t.path('after')}")
        t.wait_for(lambda: os.path.exists(t.path("after")) and os.path.getsize(t.path("after")) > 0, "the stty after the end")
        with open(t.path("before")) as a, open(t.path("after")) as b:
            self.assertEqual(b.read(), a.read())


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
