# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: end of input, key floods and a terminal smaller than the screen."""

import os
import random
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import E2E, HEADER, MENU, NOT_FOUND, SIM, read_trace  # noqa: E402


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


def value_line(word):
    """The loopback test's value line for a register word, computed here on its own."""
    def single(x):
        return struct.unpack("f", struct.pack("f", x))[0]
    sample = word & 0x0FFF
    voltage = single(sample / 512.0)
    humidity = int(single((voltage - 2.15) * 1000.0) / 9.0)
    return f"{2:2d} :  {voltage:7.5f}V  {humidity:7d} %RH"


class SmallTerminal(E2E):
    def shows_only(self, t, text):
        """The pane holds text alone, from its top-left corner (wrapped where it is narrow)."""
        t.wait_for(lambda: "".join(t._tmux("capture-pane", "-p", "-t", t.target)
                                   .split("\n")).rstrip() == text, repr(text))

    def held_still(self, t, reads):
        """No reading for longer than two passes take."""
        before = len(reads())
        t.settle(0.5)
        return len(reads()) == before

    def test_a_small_terminal_shows_the_notice_and_the_test_goes_on_underneath(self):
        # Each reading its own word, so that the value line tells which reading it shows.
        words = [0x0400 + 37 * k for k in range(60)]
        for columns, rows in ((40, 10), (79, 25), (80, 24)):
            with self.subTest(size=f"{columns}x{rows}"):
                folder = self.scratch()
                samples = os.path.join(folder, "samples.txt")
                with open(samples, "w") as f:
                    f.write("".join(f"{w}\n" for w in words))
                trace = os.path.join(folder, "trace.txt")
                t = self.start("--sample-file", samples, "--trace", trace, columns=columns,
                               rows=rows)
                notice = (f"adda_test_sim needs an 80x25 terminal; this one is {columns}x{rows}"
                          ": enlarge the window, or press ESC to end")
                self.shows_only(t, notice)
                # Keys are taken as on the screen: 1 starts the test, which samples unseen.
                t.keys("1")
                reads = lambda: [e for e in read_trace(trace) if e[1] == "R"]  # noqa: E731
                t.wait_for(lambda: len(reads()) >= 3, "three readings")
                self.shows_only(t, notice)
                if (columns, rows) == (40, 10):
                    # Every resize draws the notice again, with the new size.
                    t._tmux("resize-window", "-t", t.target, "-x", "30", "-y", "12")
                    self.shows_only(t, notice.replace("40x10", "30x12"))
                t.keys("Space")  # the pause, also unseen
                t.wait_for(lambda: self.held_still(t, reads), "the pause to hold the register")
                last = int(reads()[-1][2], 16)
                t._tmux("resize-window", "-t", t.target, "-x", "80", "-y", "25")
                # The test's screen as it stands: the header and the value of the last reading.
                t.wait_for(lambda: t.screen()[5] == " " * 9 + value_line(last),
                           "the value line of the last reading")
                screen = t.screen()
                self.assertEqual(screen[:5], ["", "", "", HEADER, ""])
                self.assertEqual(screen[6:], [""] * 19)
                self.assertEqual(t.cursor(), (38, 6))
                t.keys("Space")  # sampling goes on, now drawn again
                t.wait_for(lambda: t.screen()[5] != " " * 9 + value_line(last),
                           "a newer value line")
                self.leave_test(t)
                t.keys("Escape")
                self.assert_ended_cleanly(t)

    def test_the_program_ends_with_its_last_screen_in_the_notices_place(self):
        t = self.start("--no-card", columns=40, rows=10)
        self.assert_ended_cleanly(t, status=3)
        self.assertEqual(t.screen()[:3], [NOT_FOUND[:40], NOT_FOUND[40:], ""])


if __name__ == "__main__":
    unittest.main(verbosity=2)
