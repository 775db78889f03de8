# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: a hostile run of the simulator: slow links and floods of keys, closed
descriptors and failing trace files. Signals and job control: test_terminal."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import E2E, MENU, SIM  # noqa: E402
from tmux_session import TmuxSession  # noqa: E402


class Keys(E2E):
    def back_to_menu_after(self, t, gap):
        # The gap is counted from the moment the program has the ESC: on a loaded machine it
        # may read it late, and a key sent a gap after the ESC was sent would then come
        # sooner after it than the gap, as one key with it (Alt+x).
        t.keys_taken("Escape")
        time.sleep(gap)
        t.keys("x")
        try:
            t.wait_for(lambda: t.screen() == MENU, "the menu", timeout=5)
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
        # The rest of the sequence follows once the program has read the ESC alone (a read
        # of its own, as over a slow link), well within the sequence's 100 ms.
        pid = t.pid()
        before = t.bytes_taken(pid)
        t.raw(b"\x1b")
        deadline = time.monotonic() + 10
        while t.bytes_taken(pid) == before and time.monotonic() < deadline:
            time.sleep(0.001)
        self.assertGreater(t.bytes_taken(pid), before, "the ESC read")
        t.raw(b"[A")
        t.settle(0.5)
        self.assertIsNone(t.status(), "Up is no ESC")
        self.assertEqual(t.screen(), MENU)
        t.keys("Escape")
        self.assert_ended_cleanly(t)
        self.assertEqual(t.screen(), MENU)

    def test_a_flood_of_typed_ahead_keys_delays_esc_by_at_most_the_buffer(self):
        # Counted in passes (each one 0081 write in the trace), not in seconds: a loaded
        # machine makes passes and the screen's reading slower, not more of them.
        trace = os.path.join(self.scratch(), "trace")
        t = self.open_menu("--word", "0x0800", "--trace", trace)

        def passes():
            with open(trace) as f:
                return sum(1 for line in f if line.endswith(" W 0081\n"))

        t.keys("1")
        t.wait_for_text("4.00000V")
        pid = t.pid()
        read = t.bytes_taken(pid)
        t.raw(b"a" * 100)
        t.wait_for(lambda: t.bytes_taken(pid) >= read + 100, "the flood read")
        # Two passes on, a key or two is taken: the buffer has room again.
        flooded = passes()
        t.wait_for(lambda: passes() >= flooded + 2, "two passes", timeout=30)
        before = passes()
        t.keys("Escape")
        time.sleep(0.2)
        t.keys("x")
        t.wait_for(lambda: t.screen() == MENU, "the menu", timeout=30)
        # The keys ahead of the ESC (at most 14, since it found room), one a pass, and the
        # pass under way when it came.
        self.assertLessEqual(passes() - before, 15, "ESC waited for no more than the buffer")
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

    def test_a_listing_help_or_version_that_cannot_be_written_ends_with_a_line(self):
        for args in (["--list"], ["--list", "--json"], ["--help"], ["--version"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                r = subprocess.run([SIM] + args, stdin=subprocess.DEVNULL, stdout=full,
                                   stderr=subprocess.PIPE, timeout=10)
                self.assertEqual(r.returncode, 4)
                self.assertEqual(r.stderr, b"adda_test_sim: writing to stdout failed: "
                                           b"No space left on device\n")

    def test_a_stalled_reader_of_a_non_blocking_stdout_loses_nothing(self):
        # stdout is a pipe set O_NONBLOCK and already full, as behind a stalled reader that set
        # the flag: whatever the program prints waits for the reader instead of failing.
        cases = [["--list"], ["--help"], ["--samples", "2", "--log", "-"],
                 ["--samples", "2", "--json"]]
        for args in cases:
            with self.subTest(args=args):
                reader, writer = os.pipe()
                os.set_blocking(writer, False)
                filled = 0
                try:
                    while True:
                        filled += os.write(writer, b"f" * 512)
                except BlockingIOError:
                    pass
                program = subprocess.Popen([SIM] + args, stdin=subprocess.DEVNULL,
                                           stdout=writer, stderr=subprocess.PIPE)
                os.close(writer)
                time.sleep(1.0)
                got = b""
                while chunk := os.read(reader, 65536):
                    got += chunk
                os.close(reader)
                program.wait(timeout=20)
                err = program.stderr.read()
                program.stderr.close()
                self.assertEqual(program.returncode, 0, err)
                self.assertNotIn(b"failed", err)
                with_blocking = subprocess.run([SIM] + args, stdin=subprocess.DEVNULL,
                                               capture_output=True, timeout=20)
                printed = got[filled:]
                self.assertEqual(got[:filled], b"f" * filled)
                if "--samples" in args:
                    # Readings differ from run to run: the same lines, whole.
                    self.assertEqual(printed.count(b"\n"), with_blocking.stdout.count(b"\n"))
                    self.assertTrue(printed.endswith(b"\n"))
                else:
                    self.assertEqual(printed, with_blocking.stdout)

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
