# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: the terminal is the user's. Every ending signal gives it back; under job control
(Ctrl-Z, fg, bg, kill, a start in the background) the program sets and draws nothing while it
is not in the foreground; a terminal that is not the controlling one is given back too; a
resize draws the screen again."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import E2E, HEADER, MENU, NOT_FOUND, REAL, SIM  # noqa: E402
from tmux_session import TmuxSession  # noqa: E402


def state(pid):
    """The process's state letter (R, S, T, Z ...), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def alive(pid):
    return state(pid) not in (None, "Z")


class EndingSignals(E2E):
    """Every signal whose default ends the program gives the terminal back on its way."""

    def reach(self, where):
        t = self.open_menu("--word", "0x0800")
        if where in ("test", "pause"):
            t.keys("1")
            t.wait_for_text("4.00000V")
        if where == "pause":
            t.keys("Space")
            t.settle(0.4)
        return t

    def test_each_ending_signal_in_each_state_gives_the_terminal_back(self):
        for where in ("menu", "test", "pause"):
            for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
                with self.subTest(state=where, signal=sig.name):
                    t = self.reach(where)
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


class JobControl(E2E):
    """The simulator under an interactive bash with job control, as a user runs it."""

    SHELL = "bash"
    # The stops sent from outside after which the shell gets its terminal in line mode.
    OUTSIDE_STOPS = (signal.SIGSTOP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGTSTP)

    def shell(self):
        t = TmuxSession([], interactive_shell=self.SHELL)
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

    def reach(self, t, where):
        t.line(f"{SIM} --word 0x0800")
        t.wait_for(lambda: t.cursor() == (29, 11) and "Choose:" in t.screen()[10], "the menu")
        if where in ("test", "pause"):
            t.keys("1")
            t.wait_for_text("4.00000V")
        if where == "pause":
            t.keys("Space")
            t.settle(0.3)

    def test_ctrl_z_gives_the_shell_its_settings_and_fg_gives_the_program_its_keys(self):
        t = TmuxSession([], interactive_shell=self.SHELL)
        self.addCleanup(t.close)
        t.wait_for_text("$")
        t.line(f"stty -g > {t.path('before')}; {SIM} --word 0x0800")
        t.wait_for(lambda: t.cursor() == (29, 11) and "Choose:" in t.screen()[10], "the menu")
        t.keys("C-z")
        t.wait_for_text("Stopped")
        # A line typed now is echoed as typed and ends at Enter only when the terminal is back
        # in the shell's line mode; the shell answers with the sum, which the line does not hold.
        t.line("echo typed-$((6*7))")
        t.wait_for(lambda: any(r.endswith("$ echo typed-$((6*7))") for r in t.screen()) and
                   "typed-42" in t.screen(), "the typed line echoed and run", timeout=5)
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

    def test_a_stopped_program_ends_on_kill_in_each_state(self):
        for where in ("menu", "test", "pause"):
            with self.subTest(state=where):
                t = self.shell()
                self.reach(t, where)
                pid = self.program_pid(t)
                t.keys("C-z")
                t.wait_for_text("Stopped")
                t.line("kill %1")
                t.wait_for(lambda: not alive(pid), "the stopped program to end", timeout=5)
                self.shell_stty_is_as_before(t, "after")

    def test_a_stopped_program_ends_at_once_on_a_plain_kill_with_no_continue(self):
        # bash's kill %1 sends SIGCONT too; a kill from another shell sends the signal alone.
        for where, sig in (("menu", signal.SIGTERM), ("test", signal.SIGTERM),
                           ("menu", signal.SIGHUP), ("pause", signal.SIGINT)):
            with self.subTest(state=where, signal=sig.name):
                t = self.shell()
                self.reach(t, where)
                pid = self.program_pid(t)
                t.keys("C-z")
                t.wait_for_text("Stopped")
                t.wait_for(lambda: state(pid) == "T", "the stopped state")
                os.kill(pid, sig)
                t.wait_for(lambda: not alive(pid), "the stopped program to end", timeout=1)
                self.shell_stty_is_as_before(t, "after")

    def test_after_bg_nothing_is_drawn_and_fg_draws_the_screen_again(self):
        t = self.shell()
        self.reach(t, "test")
        pid = self.program_pid(t)
        t.keys("C-z")
        t.wait_for_text("Stopped")
        t.line("bg")
        t.wait_for(lambda: t.screen()[-1].startswith("$") or
                   any(r.startswith("$ bg") for r in t.screen()), "bg")
        t.wait_for(lambda: state(pid) == "T", "the program stopped until fg")
        shown = t.screen()
        time.sleep(1.0)  # five passes of the test, had it gone on
        self.assertEqual(t.screen(), shown, "nothing is drawn in the background")
        self.assertTrue(any(r.startswith("$ bg") for r in shown), "the shell's lines stay")
        self.assertEqual(state(pid), "T")
        t.line("fg")
        t.wait_for(lambda: t.screen()[3] == HEADER and "4.00000V" in t.screen()[5],
                   "the test's screen drawn again")
        t.keys("Escape")
        t.settle(0.3)
        t.keys("x")
        t.wait_for(lambda: t.screen() == MENU, "the menu")
        t.keys("Escape")
        t.wait_for(lambda: not alive(pid), "the end")
        self.shell_stty_is_as_before(t, "after")

    def test_started_in_the_background_it_sets_nothing_and_waits_for_fg(self):
        # With SIGTTOU ignored the terminal would let a background program set it.
        for trap in ("", "trap '' TTOU; "):
            with self.subTest(trap=trap):
                t = self.shell()
                t.line(f"{trap}{SIM} --word 0x0800 &")
                pid = self.program_pid(t)
                t.wait_for(lambda: state(pid) == "T", "the program waiting, stopped")
                time.sleep(0.3)
                self.shell_stty_is_as_before(t, "waiting")
                self.assertFalse(any("Choose:" in r for r in t.screen()), "nothing drawn")
                if trap:
                    t.line("kill %1")
                    t.wait_for(lambda: not alive(pid), "the end", timeout=2)
                else:
                    t.line("fg")
                    t.wait_for(lambda: t.screen() == MENU, "the menu")
                    t.keys("Escape")
                    t.wait_for(lambda: not alive(pid), "the end")
                self.shell_stty_is_as_before(t, "after")

    def test_after_an_outside_stop_and_fg_the_programs_mode_is_back_and_the_screen_redrawn(self):
        for sig in self.OUTSIDE_STOPS:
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


    def test_a_run_in_the_background_draws_no_progress_line_until_fg(self):
        t = self.shell()

        def ended(name):
            def read():
                try:
                    with open(t.path(name)) as f:
                        return "PASS" in f.read()
                except FileNotFoundError:
                    return False
            return read

        # With tostop, a background job that writes to the terminal is stopped: a run that
        # drew its progress line would never end.
        t.line("stty tostop; clear")
        t.line(f"{SIM} --samples 6 --word 1280 > {t.path('bg')} &")
        t.wait_for(ended("bg"), "the background run's summary", timeout=15)
        self.assertNotIn("reading", "\n".join(t.screen()))
        t.line("stty -tostop")
        t.line(f"{SIM} --samples 15 --word 1280 > {t.path('fg')} &")
        t.line("fg")
        t.wait_for_text("reading ", timeout=10)
        t.wait_for(ended("fg"), "the run's summary after fg", timeout=15)

class JobControlUnderDash(JobControl):
    """The same under dash, which, unlike bash, does not put its own terminal settings back
    when a job stops: what the shell then has is what the program gave back. Its kill %1
    sends the signal to the whole job and no continue."""

    SHELL = "dash"
    # SIGSTOP cannot be caught, and SIGTTIN and SIGTTOU sent by hand stop the program as the
    # kernel does, with no handler: the program's mode stays on the terminal, which bash puts
    # back in line mode for itself and dash does not.
    OUTSIDE_STOPS = (signal.SIGTSTP,)


class NotTheControllingTerminal(E2E):
    """setsid: the pane's terminal belongs to another session. The program may take it, as
    no job control guards it, and gives it back as found on every way out."""

    def test_the_real_program_without_the_card(self):
        t = self.start("-w", REAL, program="setsid")
        self.assert_ended_cleanly(t, status=3)
        self.assertEqual(t.screen()[0], NOT_FOUND)

    def test_the_menu_and_the_test_then_esc(self):
        t = self.start("-w", SIM, "--word", "0x0800", program="setsid")
        t.wait_for_text("Choose:")
        t.keys("1")  # one key, no Enter: the program's mode
        t.wait_for_text("4.00000V")
        self.leave_test(t)
        t.keys("Escape")
        self.assert_ended_cleanly(t)

    def test_sigterm(self):
        t = self.start("-w", SIM, program="setsid")
        t.wait_for_text("Choose:")
        os.kill(t.pid(), signal.SIGTERM)
        self.assert_ended_cleanly(t, status=128 + signal.SIGTERM)


class Resize(E2E):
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


class PassCost(E2E):
    """A loopback pass on a terminal costs its three waits and the redraw when it draws
    something new: the 1 ms hold one ppoll with its timeout, each 100 ms wait the clock's
    timer armed to its deadline and one ppoll (a ppoll's own 100 ms timeout would be late by
    up to 0.1 % of it); the key check after the second 100 ms wait answers from that wait's
    own look at the terminal."""

    TIMEOUT = re.compile(r"^ppoll\(.*\{tv_sec=(\d+), tv_nsec=(\d+)\}")

    def passes(self, *args):
        """The system calls of each whole pass of a short run under strace, each from its 1 ms
        wait (a ppoll with a timeout of at most 1 ms, the hold of bit 7, which the first 100 ms
        wait's arming of the timer follows) to the next."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        with open(SIM, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer's runtime makes system calls of its own in a pass; "
                              "the pass's cost is the shipped build's, checked there")
        trace = os.path.join(self.scratch(), "trace")
        t = self.start("-f", "-qq", "-o", trace, SIM, *args, program="strace",
                       env={"ASAN_OPTIONS": "detect_leaks=0"})
        t.wait_for_text("Choose:")
        t.keys("1")
        t.wait_for_text("%RH")
        t.settle(1.5)
        self.leave_test(t)
        t.keys("Escape")
        self.assert_ended_cleanly(t)
        with open(trace) as f:
            lines = [line.split(None, 1)[1] for line in f.read().splitlines()]
        names = [line.split("(", 1)[0] for line in lines]

        def timeout_ns(line):
            m = self.TIMEOUT.match(line)
            return int(m.group(1)) * 1000000000 + int(m.group(2)) if m else None

        # A hold is a wait of at most 1 ms that the first 100 ms wait, on the timer, follows.
        # On a loaded machine the program may lose the processor between setting the hold's
        # deadline and its ppoll: the 1 ms is then over, and the ppoll only looks at what is
        # ready, with a timeout of 0. It is still the hold, one call of its own pass.
        holds = [i for i, line in enumerate(lines[:-1])
                 if names[i] == "ppoll" and timeout_ns(line) is not None
                 and timeout_ns(line) <= 1000000 and names[i + 1] == "timerfd_settime"]
        # Each pass from the second on (the first draws the line for the first time), but
        # none that read a key.
        pairs = list(zip(holds, holds[1:]))[1:]
        # The key check answers from the last wait's look at the terminal when it comes at
        # once; where the redraw took longer (strace and a loaded machine slow it), it looks
        # again, with a ppoll that waits for nothing: that one is named apart. The pass's
        # first call is its hold, whatever its timeout.
        return [["ppoll"] + ["look" if n == "ppoll" and timeout_ns(line) == 0 else n
                             for n, line in zip(names[a + 1:b], lines[a + 1:b])]
                for a, b in pairs
                if not any(line.startswith("read(0,") for line in lines[a:b])]

    def test_each_wait_ends_at_its_deadline_in_the_fewest_calls_and_a_redraw_is_one_write(self):
        samples = os.path.join(self.scratch(), "samples")
        with open(samples, "w") as f:
            f.write("0x0800\n0x0801\n")
        waits = ["ppoll"] + ["timerfd_settime", "ppoll"] * 2
        for args, expected in ((["--sample-file", samples], waits + ["write"]),
                               (["--word", "0x0800"], waits)):
            with self.subTest(args=args):
                passes = self.passes(*args)
                self.assertGreaterEqual(len(passes), 4, "some seven passes in 1.5 s")
                for p in passes:
                    # At most one look, after the pass's waits and redraw.
                    if p[-1:] == ["look"]:
                        p = p[:-1]
                    self.assertEqual(p, expected, "a steady reading draws nothing new: no write"
                                     if "--word" in args else "a new reading: one write")

if __name__ == "__main__":
    unittest.main()
