# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: a hostile run of the simulator: job control, odd signals, slow links and
floods of keys, closed descriptors and failing trace files."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import E2E, HEADER, MENU, SIM  # noqa: E402
from tmux_session import TmuxSession  # noqa: E402


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


class Shell(E2E):
    """The simulator under an interactive bash with job control, as a user runs it."""

    def shell(self):
        t = TmuxSession([], interactive_shell=True)
        self.addCleanup(t.close)
        t.wait_for_text("$")
        t.line(f"stty -g > {t.path('before')}")
        t.wait_for(lambda: os.path.exists(t.path("before")) and os.path.getsize(t.path("before")),
                   "stty")
        return t

    def program_pid(self, t):
        return t.wait_for(lambda: self._find(t), "the program's process")

    @staticmethod
    def _find(t):
        # The shell's own child: other tests run their simulators at the same time.
        shell = t._tmux("display-message", "-p", "-t", t.target, "#{pane_pid}").strip()
        r = subprocess.run(["pgrep", "-P", shell, "-f", "adda_test_sim"], capture_output=True,
                           text=True)
        out = r.stdout.split()
        return int(out[0]) if out else None

    def shell_stty_is_as_before(self, t, name):
        t.line(f"stty -g > {t.path(name)}")
        t.wait_for(lambda: os.path.exists(t.path(name)) and os.path.getsize(t.path(name)), name)
        with open(t.path("before")) as a, open(t.path(name)) as b:
            self.assertEqual(b.read(), a.read())

    def reach(self, t, state):
        t.line(f"{SIM} --word 0x0800")
        t.wait_for(lambda: t.cursor() == (29, 11) and "Choose:" in t.screen()[10], "the menu")
        if state in ("test", "pause"):
            t.keys("1")
            t.wait_for_text("4.00000V")
        if state == "pause":
            t.keys("Space")
            t.settle(0.3)

    def test_a_stopped_program_ends_on_kill_in_each_state(self):
        for state in ("menu", "test", "pause"):
            with self.subTest(state=state):
                t = self.shell()
                self.reach(t, state)
                pid = self.program_pid(t)
                t.keys("C-z")
                t.wait_for_text("Stopped")
                t.line("kill %1")
                t.wait_for(lambda: not alive(pid), "the stopped program to end", timeout=5)
                self.shell_stty_is_as_before(t, "after")

    def test_after_an_outside_stop_and_fg_the_programs_mode_is_back_and_the_screen_redrawn(self):
        for sig in (signal.SIGSTOP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGTSTP):
            with self.subTest(signal=sig.name):
                t = self.shell()
                self.reach(t, "menu")
                pid = self.program_pid(t)
                os.kill(pid, sig)
                t.wait_for_text("Stopped")
                t.line("fg")
                # The shell's lines are gone: the menu is drawn again as it was.
                t.wait_for(lambda: t.screen() == MENU, "the menu redrawn")
                self.assertEqual(t.cursor(), (29, 11))
                t.keys("1")  # one key, no Enter: no line mode
                t.wait_for_text("4.00000V")
                t.keys("Escape")
                t.settle(0.3)
                t.keys("x")  # with echo on, "x[" would show
                t.wait_for(lambda: t.screen() == MENU, "the menu")
                t.keys("Escape")
                t.wait_for(lambda: not alive(pid), "the end")
                self.shell_stty_is_as_before(t, "after")

    def test_timeout_ends_a_program_started_in_the_background(self):
        t = self.shell()
        t.line(f"timeout 1 {SIM}; echo status=$?")
        t.wait_for_text("status=124", timeout=6)
        self.shell_stty_is_as_before(t, "after")


class Signals(E2E):
    def test_term_among_a_burst_of_conts_gives_the_terminal_back(self):
        for attempt in range(8):
            with self.subTest(attempt=attempt):
                t = self.open_menu("--word", "0x0800")
                pid = t.pid()
                for _ in range(20):
                    os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGTERM)
                for _ in range(20):
                    try:
                        os.kill(pid, signal.SIGCONT)
                    except ProcessLookupError:
                        break
                self.assert_ended_cleanly(t, status=128 + signal.SIGTERM)

    def test_every_ending_signal_gives_the_terminal_back(self):
        for sig in (signal.SIGIO, signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN,
                    signal.SIGRTMAX, signal.SIGUSR1, signal.SIGPROF):
            with self.subTest(signal=sig):
                t = self.open_menu()
                os.kill(t.pid(), sig)
                self.assert_ended_cleanly(t, status=128 + sig)

    def test_a_signal_ignored_by_the_parent_stays_ignored(self):
        t = self.start("-c", f"trap '' INT HUP; exec {SIM}", program="sh")
        t.wait_for_text("Choose:")
        t.keys("C-c")
        os.kill(t.pid(), signal.SIGHUP)
        t.settle(0.5)
        self.assertIsNone(t.status(), "Ctrl-C and SIGHUP are ignored, as the parent had them")
        t.keys("Escape")
        self.assert_ended_cleanly(t)

    def test_a_resize_redraws_the_screen(self):
        t = self.open_menu()
        tty = t._tmux("display-message", "-p", "-t", t.target, "#{pane_tty}").strip()
        with open(tty, "w") as pane:
            pane.write("\x1b[15;1Hsomething else wrote here")
        t.wait_for_text("something else")
        t._tmux("resize-window", "-t", t.target, "-x", "81", "-y", "25")
        t.wait_for(lambda: t.screen()[:25] == [r[:81] for r in MENU], "the menu redrawn")
        self.assertEqual(t.cursor(), (29, 11))
        t.keys("Escape")
        self.assert_ended_cleanly(t)


class Keys(E2E):
    def back_to_menu_after(self, t, gap):
        t.keys("Escape")
        time.sleep(gap)
        t.keys("x")
        try:
            t.wait_for(lambda: t.screen() == MENU, "the menu", timeout=1.5)
            return True
        except AssertionError:
            return False

    def test_esc_then_a_key_a_human_gap_later_returns_to_the_menu_every_time(self):
        t = self.open_menu("--word", "0x0800")
        for gap in (0.1,) * 6 + (0.2,) * 4:
            t.keys("1")
            t.wait_for_text("4.00000V")
            time.sleep(0.05)
            self.assertTrue(self.back_to_menu_after(t, gap), f"ESC, {gap} s, x")
        t.keys("Escape")
        self.assert_ended_cleanly(t)

    def test_a_sequence_split_by_a_slow_link_is_one_key(self):
        t = self.open_menu()
        t.raw(b"\x1b")
        time.sleep(0.05)
        t.raw(b"[A")
        t.settle(0.5)
        self.assertIsNone(t.status(), "Up is no ESC")
        self.assertEqual(t.screen(), MENU)
        t.keys("Escape")
        self.assert_ended_cleanly(t)
        self.assertEqual(t.screen(), MENU)

    def test_a_flood_of_typed_ahead_keys_delays_esc_by_at_most_the_buffer(self):
        t = self.open_menu("--word", "0x0800")
        t.keys("1")
        t.wait_for_text("4.00000V")
        t.raw(b"a" * 100)
        time.sleep(0.5)  # a key or two is taken: the buffer has room again
        start = time.monotonic()
        t.keys("Escape")
        time.sleep(0.2)
        t.keys("x")
        t.wait_for(lambda: t.screen() == MENU, "the menu", timeout=6)
        self.assertLess(time.monotonic() - start, 4.5, "15 keys of 201 ms at most")
        t.keys("Escape")
        self.assert_ended_cleanly(t)

    def test_an_x10_mouse_report_on_the_menu_is_ignored(self):
        t = self.open_menu()
        t.raw(b"\x1b[M 11\x1b[M#!1")
        t.settle(0.5)
        self.assertEqual(t.screen(), MENU, "the mouse's bytes started nothing")
        t.keys("Escape")
        self.assert_ended_cleanly(t)


class Descriptors(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-fd-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_with_stdout_closed_the_trace_holds_trace_lines_only(self):
        trace = os.path.join(self.dir, "trace")
        r = subprocess.run(["sh", "-c", f"printf 1 | {SIM} --word 0x0800 --trace {trace} >&-"],
                           capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(trace, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^\d+ [WR] [0-9A-F]{4}$")

    def test_a_trace_that_cannot_be_written_ends_the_program_with_a_line(self):
        # The trace may not grow past 4 KiB (SIGXFSZ at its default): a few seconds of passes.
        trace = os.path.join(self.dir, "trace")
        t = TmuxSession(["sh", "-c",
                         f"ulimit -f 4; trap - XFSZ; exec {SIM} --word 0x0800 --trace {trace}"])
        self.addCleanup(t.close)
        t.wait_for_text("Choose:")
        t.keys("1")
        t.wait_for(lambda: t.status() is not None, "the end", timeout=20)
        self.assertEqual(t.status(), 4)
        self.assertEqual(t.stty("after"), t.stty("before"))
        # The line may wrap at the 80th column: the rows are read as the one text they show.
        self.assertIn(f"--trace: writing '{trace}' failed: File too large",
                      "".join(row.ljust(80) for row in t.screen()))

    def test_a_trace_fifo_whose_reader_leaves_ends_with_a_line_not_a_signal(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        # The reader is there before the program opens the FIFO, and leaves after 10 bytes.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        # The keys stay open: the program ends by the trace, not by the end of its input.
        program = subprocess.Popen([SIM, "--word", "0x0800", "--trace", fifo],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        program.stdin.write(b"1")
        program.stdin.flush()
        try:
            # Nothing to read (EAGAIN) or no writer yet (b""): wait for the program's first lines.
            deadline = time.monotonic() + 10
            got = b""
            while not got and time.monotonic() < deadline:
                try:
                    got = os.read(reader, 10)
                except BlockingIOError:
                    pass
                time.sleep(0.02)
            os.close(reader)
            self.assertTrue(got, "the program wrote into the FIFO")
            program.wait(timeout=10)
        finally:
            program.kill()
            program.stdin.close()
        err = program.stderr.read()
        program.stderr.close()
        self.assertEqual(program.returncode, 4)
        self.assertIn(b"failed: Broken pipe", err)

    def test_control_characters_in_an_argument_are_shown_escaped(self):
        r = subprocess.run([SIM, "--bar", "2=\x1b[2J"], capture_output=True, timeout=10,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2)
        self.assertNotIn(b"\x1b", r.stderr)
        self.assertIn(b"\\x1b[2J", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
