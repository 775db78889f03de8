# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: both executables in an 80x25 tmux terminal, keys typed, the screen read back."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tmux_session import TmuxSession  # noqa: E402

BIN = os.environ.get("ADDA_BIN", os.path.join(os.path.dirname(__file__), "../../build"))
SIM = os.path.join(BIN, "adda_test_sim")
REAL = os.path.join(BIN, "adda_test")

NOT_FOUND = "PCI-12 bit AD/DA Test Program: Can not find card!"
MENU = [
    "",
    "",
    "",
    "                PCI-12 bit AD/DA CARD Test Program V1.1",
    "                ==========================================",
    "                     PCI 12 bit AD/DA card found.",
    "                     I/O Address: E000   IRQ: 11",
    "",
    "                     (1): Humidity Sensor Loopback test",
    "                     ESC: EXIT",
    "                     Choose:",
] + [""] * 14
HEADER = "       Channel   voltage  hunidity sensor"


def menu_with(io="E000", irq="11"):
    rows = list(MENU)
    rows[6] = f"                     I/O Address: {io}   IRQ: {irq}"
    return rows


class E2E(unittest.TestCase):
    def start(self, *args, program=SIM, **kw):
        session = TmuxSession([program, *args], **kw)
        self.addCleanup(session.close)
        return session

    def scratch(self):
        """A folder of the test's own, removed after it."""
        path = tempfile.mkdtemp(prefix="adda-e2e-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def assert_ended_cleanly(self, t, status=0):
        t.wait_for_end()
        self.assertEqual(t.status(), status)
        self.assertEqual(t.stty("after"), t.stty("before"))

    def leave_test(self, t):
        """ESC, then one more key a human moment later: back to the menu."""
        t.keys("Escape")
        t.settle(0.3)  # ESC and x at once would be Alt+x, as from any terminal
        t.keys("x")
        t.wait_for_text("Choose:")

    def open_menu(self, *args):
        t = self.start(*args)
        t.wait_for_text("Choose:")
        t.wait_for(lambda: t.cursor() == (29, 11), "the cursor after Choose:")
        return t


class Menu(E2E):
    def test_not_found_screens(self):
        for args in (["--no-card"], ["--no-bios"], ["--bar", "2=0"]):
            with self.subTest(args=args):
                t = self.start(*args)
                self.assert_ended_cleanly(t, status=3)
                self.assertEqual(t.screen(), [NOT_FOUND] + [""] * 24)
                self.assertEqual(t.cursor(), (1, 2))

    def test_menu_exactly_then_esc_ends_with_it_on_screen(self):
        t = self.open_menu()
        self.assertEqual(t.screen(), MENU)
        t.keys("Escape")
        self.assert_ended_cleanly(t)
        self.assertEqual(t.screen(), MENU)
        self.assertEqual(t.cursor(), (29, 11))

    def test_other_keys_leave_screen_and_cursor_untouched(self):
        t = self.open_menu("--bar", "2=0x301", "--irq", "0")
        expected = menu_with("0300", "0")
        self.assertEqual(t.screen(), expected)
        for key in ["a", "2", "0", "Space", "Enter", "Tab", "BSpace", "Up", "Down", "Left",
                    "Right", "Home", "End", "IC", "DC", "PPage", "NPage", "F1", "F5", "F10",
                    "F12", "S-F3", "C-Up", "M-Left", "M-x", "M-1", "M-[", "M-O", "C-a", "C-@"]:
            t.keys(key)
        t.settle(0.5)
        self.assertEqual(t.screen(), expected)
        self.assertEqual(t.cursor(), (29, 11))
        self.assertIsNone(t.status(), "still on the menu")
        t.keys("Escape")
        self.assert_ended_cleanly(t)

    def test_real_program_without_the_card_says_so(self):
        # This machine has no such card (CI machines neither); the program must find that out
        # through libpci, unprivileged or not, and never touch a port.
        t = self.start(program=REAL)
        self.assert_ended_cleanly(t, status=3)
        self.assertEqual(t.screen(), [NOT_FOUND] + [""] * 24)
        self.assertEqual(t.cursor(), (1, 2))


def read_trace(path):
    with open(path) as f:
        lines = f.read().splitlines()
    entries = []
    for line in lines:
        m = re.fullmatch(r"(\d+) ([WR]) ([0-9A-F]{4})", line)
        if m is None:
            raise AssertionError(f"bad trace line {line!r}")
        entries.append((int(m.group(1)), m.group(2), m.group(3)))
    return entries


class Loopback(E2E):
    def test_word_shows_its_value_line_and_the_trace_follows_the_protocol(self):
        trace = os.path.join(self.scratch(), "trace.txt")
        t = self.open_menu("--word", "0x0800", "--trace", trace)
        t.keys("1")
        t.wait_for_text("4.00000V")
        screen = t.screen()
        self.assertEqual(screen[3], HEADER)
        self.assertEqual(screen[5], "          2 :  4.00000V      205 %RH")
        self.assertEqual(screen[4], "")
        self.assertEqual(t.cursor(), (38, 6))
        t.settle(1.0)
        t.keys("Escape")
        t.settle(0.3)  # ESC and x at once would be Alt+x, as from any terminal
        t.keys("x")
        t.wait_for_text("Choose:")
        t.keys("Escape")
        self.assert_ended_cleanly(t)

        entries = read_trace(trace)
        self.assertGreaterEqual(len(entries), 15)
        self.assertEqual(len(entries) % 5, 0, "whole passes only")
        pattern = [("W", "0081"), ("W", "0001"), ("W", "1001"), ("W", "0001"), ("R", "0800")]
        for i, (us, kind, word) in enumerate(entries):
            self.assertEqual((kind, word), pattern[i % 5])
        for p in range(0, len(entries), 5):
            hold = entries[p + 1][0] - entries[p][0]
            self.assertGreaterEqual(hold, 1000, "bit 7 held for at least 1 ms")
            if p + 5 < len(entries):
                self.assertGreaterEqual(entries[p + 5][0] - entries[p + 4][0], 200000)
        times = [e[0] for e in entries]
        self.assertEqual(times, sorted(times))

    def test_samples(self):
        for word, line in (("0", "0.00000V     -238 %RH"), ("0xFFFF", "7.99805V      649 %RH"),
                           ("1097", "2.14258V        0 %RH"), ("8", "0.01562V     -237 %RH")):
            with self.subTest(word=word):
                t = self.open_menu("--word", word)
                t.keys("1")
                t.wait_for_text(line)
                self.assertEqual(t.screen()[5], "          2 :  " + line)

    def test_pause_holds_the_register_still_and_esc_with_a_key_returns_to_a_fresh_menu(self):
        trace = os.path.join(self.scratch(), "trace.txt")
        t = self.open_menu("--trace", trace)
        t.keys("1")
        t.wait_for(lambda: re.search(r"\d\.\d{5}V", t.screen()[5]), "a value line")
        t.keys("Space")
        t.settle(0.5)  # the pass under way finishes
        held = read_trace(trace)
        line = t.screen()[5]
        t.settle(1.0)
        self.assertEqual(read_trace(trace), held, "no register access in a pause")
        self.assertEqual(t.screen()[5], line)
        t.keys("Escape")  # ends the pause only
        t.wait_for(lambda: len(read_trace(trace)) > len(held), "sampling to go on")
        t.settle(0.5)
        self.assertIsNone(t.status())
        self.assertEqual(t.screen()[3], HEADER)
        t.keys("Escape")
        t.settle(0.6)
        left = read_trace(trace)
        self.assertEqual(t.screen()[3], HEADER, "after ESC the test waits for one more key")
        t.settle(0.5)
        self.assertEqual(read_trace(trace), left, "nothing touches the register on the way out")
        t.keys("Escape")  # the key after ESC: back to the menu, not the end
        t.wait_for(lambda: t.screen() == MENU, "the menu again")
        self.assertEqual(t.cursor(), (29, 11))
        t.keys("Escape")
        self.assert_ended_cleanly(t)


class Options(unittest.TestCase):
    def run_sim(self, *args):
        return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=10,
                              stdin=subprocess.DEVNULL)

    def test_bad_options_give_one_line_naming_them_and_status_2(self):
        for args, named in ((["--frob"], "--frob"), (["--irq", "300"], "--irq"),
                            (["--bar", "7=1"], "--bar"), (["--word"], "--word"),
                            (["--humidity", "x"], "--humidity"),
                            (["--trace", "/nonexistent/dir/t"], "/nonexistent/dir/t")):
            with self.subTest(args=args):
                r = self.run_sim(*args)
                # A trace file that cannot be made is a file not written, not a bad option.
                self.assertEqual(r.returncode, 4 if args[0] == "--trace" else 2)
                self.assertEqual(r.stdout, "", "nothing is drawn")
                self.assertEqual(len(r.stderr.splitlines()), 1)
                self.assertIn(named, r.stderr)

    def test_help(self):
        r = self.run_sim("--help")
        self.assertEqual(r.returncode, 0)
        for option in ("--no-bios", "--no-card", "--bar", "--irq", "--word", "--humidity",
                       "--trace"):
            self.assertIn(option, r.stdout)

    def test_real_program_rejects_an_unknown_option(self):
        r = subprocess.run([REAL, "--frob"], capture_output=True, text=True, timeout=10,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.stderr.splitlines()), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
