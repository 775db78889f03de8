# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: the operator's panel (--panel) in a real terminal, driven by send-keys.

Four simulated cards: the default one at 01:04.0 reads a good humidity, 02:00.0 a steady
75 %RH that fails the limit 30 to 60, 03:00.0 is held by another program (busy) and 04:00.0 is
removed after its second reading (gone=2). A keyboard-wedge scanner types a line and Enter, as
send-keys does.
"""

import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pg_server  # noqa: E402
from test_program import E2E, SIM  # noqa: E402

FOUR = ["--card", "02:00.0,humidity=75", "--card", "03:00.0,busy", "--card", "04:00.0,gone=2",
        "--humidity", "45", "--expect-humidity", "30:60"]


def process_state(pid):
    """A process's state letter (S, T, Z...), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def process_ends(pid, timeout):
    """Whether the process ends (gone, or a zombie nobody waited for) within timeout seconds."""
    deadline = time.monotonic() + timeout
    while process_state(pid) not in (None, "Z", "X"):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class PanelTest(E2E):
    def station(self, samples="8", **keys):
        """A station's configuration of the test's own, with its store and reports folder."""
        folder = self.scratch()
        self.store = os.path.join(folder, "runs.db")
        self.reports = os.path.join(folder, "reports")
        os.mkdir(self.reports)
        lines = {"store": self.store, "reports": self.reports, "station": "bench-3",
                 "part": "P-100", "lot": "L7", "serial_pattern": "SN[0-9]+",
                 "samples": samples, **keys}
        config = os.path.join(folder, "adda-test.conf")
        with open(config, "w") as f:
            f.writelines(f"{key} = {value}\n" for key, value in lines.items())
        env = {k: v for k, v in os.environ.items() if not k.startswith("ADDA_TEST_")}
        env.update(ADDA_TEST_CONFIG=config, HOME=folder)
        return env

    def panel(self, *args, env, **kw):
        t = self.start("--panel", *FOUR, *args, env=env, **kw)
        return t

    def scan(self, t, serial):
        t.keys("-l", serial)
        t.keys("Enter")

    def rows(self):
        with sqlite3.connect(self.store) as db:
            return db.execute(
                "SELECT serial, verdict, attempt, uuid, operator, station, part, lot FROM runs "
                "ORDER BY started_unix_ms").fetchall()

    def tile(self, t, n, across=4, width=20):
        """Tile n's columns of the screen's tile rows (the tiles of one row of four)."""
        left = (n - 1) * width
        return [row[left:left + width - 1].rstrip() for row in t.screen()[1:22]]


class Panel(PanelTest):
    def test_a_line_of_four_cards_from_sign_in_to_the_next_set(self):
        t = self.panel(env=self.station())
        t.wait_for_text("Operator (type or scan the badge): _")
        self.scan(t, "ana")
        t.wait_for_text("operator ana  part P-100  lot L7")
        self.assertIn("station bench-3", t.screen()[0])
        self.assertEqual(t.screen()[1][:15], " 1 0000:01:04.0")
        self.assertEqual(t.screen()[1][60:75], " 4 0000:04:00.0")

        # Refusals say why on the tile and take nothing.
        self.scan(t, "BAD-1")
        t.wait_for_text("BAD-1 does not")
        self.assertIn("SN[0-9]+", "".join(self.tile(t, 1)))
        for serial in ("SN1", "SN2", "SN3", "SN1"):
            self.scan(t, serial)
        t.wait_for_text("SN1 is already in")
        self.assertIn("slot 1", "".join(self.tile(t, 4)))
        self.scan(t, "SN4")
        t.wait_for(lambda: self.tile(t, 4)[1] == " SN4", "SN4 in slot 4")

        # The set starts on Enter; ESC does not leave while it runs.
        t.keys("Enter")
        t.wait_for_text("testing")
        t.keys("Escape")
        t.wait_for_text("a set is running: the panel can be left once it ends")
        t.wait_for(lambda: all(self.tile(t, n)[2].strip() in ("PASS", "FAIL: humidity", "ERROR")
                               for n in (1, 2, 3, 4)), "every tile's verdict", timeout=30)
        one, two, three, four = (self.tile(t, n) for n in (1, 2, 3, 4))
        self.assertEqual(one[2], " PASS")
        self.assertIn("#", "".join(one[3:]))
        self.assertEqual(two[2], " FAIL: humidity")
        self.assertIn("humidity 75 %RH", "\n".join(two))
        self.assertIn("30 to 60 %RH", "\n".join(two))
        self.assertEqual(three[2], " ERROR")
        self.assertIn("another program", " ".join(three))
        self.assertEqual(four[2], " ERROR")
        self.assertIn("gone", " ".join(four))
        # Each verdict is the store's: the rows were ended before the tiles said so.
        rows = {row[0]: row for row in self.rows()}
        self.assertEqual({s: rows[s][1] for s in rows},
                         {"SN1": "pass", "SN2": "fail", "SN3": "error", "SN4": "error"})
        self.assertEqual({rows[s][4:] for s in rows}, {("ana", "bench-3", "P-100", "L7")})
        uuid = rows["SN1"][3]
        for ext in ("html", "xml"):
            self.assertTrue(os.path.exists(os.path.join(self.reports, f"SN1-{uuid}.{ext}")), ext)
        t.wait_for_text("today: 4 units, 1 passed, first-pass yield 25%")

        # The next set: the failed unit is retested in its slot, the passed one only after a
        # second scan; the busy and the removed cards are tried again with their serials.
        t.keys("2")
        t.keys("Enter")
        self.scan(t, "SN2")
        t.keys("1")
        t.keys("Enter")
        self.scan(t, "SN1")
        t.wait_for_text("SN1 passed before:")
        self.scan(t, "SN1")
        t.wait_for(lambda: self.tile(t, 1)[2] == " waiting", "SN1 waiting for its retest")
        t.keys("Enter")
        t.wait_for(lambda: "attempt 2" in self.tile(t, 2)[1], "the retest's attempt")
        t.wait_for(lambda: self.tile(t, 2)[2] == " FAIL: humidity" and
                   self.tile(t, 1)[2] == " PASS", "the retest's verdicts", timeout=30)
        self.assertIn("attempt 2", self.tile(t, 1)[1])
        t.wait_for(lambda: len(self.rows()) == 8 and "running" not in
                   [r[1] for r in self.rows()], "the second set's rows")

        # A terminal made too small shows the notice, and the panel comes back when enlarged.
        t._tmux("resize-window", "-t", t.target, "-x", "60", "-y", "20")
        t.wait_for_text("adda_test needs an 80x25 terminal; this one is 60x20")
        t._tmux("resize-window", "-t", t.target, "-x", "80", "-y", "25")
        t.wait_for_text("operator ana  part P-100  lot L7")

        # ESC asks; a key other than Y stays, Y leaves, and the terminal is given back.
        t.keys("Escape")
        t.wait_for_text("Leave the panel? Y leaves")
        t.keys("n")
        t.wait_for_text("Scan a serial: _")
        t.keys("Escape")
        t.wait_for_text("Leave the panel? Y leaves")
        t.keys("Y")
        self.assert_ended_cleanly(t)
        self.assertNotIn("Scan a serial", "\n".join(t.screen()))

    def test_start_auto_starts_once_every_card_has_its_serial(self):
        t = self.panel("--operator", "ana", env=self.station(start="auto", samples="2"))
        t.wait_for_text("Scan a serial: _")
        for serial in ("SN1", "SN2", "SN3"):
            self.scan(t, serial)
        t.wait_for(lambda: self.tile(t, 3)[2] == " waiting", "three waiting")
        self.assertNotIn("testing", "\n".join(t.screen()))
        self.scan(t, "SN4")
        t.wait_for(lambda: self.tile(t, 1)[2] == " PASS", "the set started by itself",
                   timeout=30)

    def test_the_verdicts_colours_or_inverse_video_where_no_color_is_set(self):
        for env_extra, wanted, unwanted in (({}, "\x1b[32m", None),
                                            ({"NO_COLOR": "1"}, "\x1b[7m", "\x1b[32m")):
            env = self.station(samples="1")
            env.update(env_extra)
            t = self.panel("--operator", "ana", env=env)
            t.wait_for_text("Scan a serial: _")
            self.scan(t, "SN1")
            t.keys("Enter")
            t.wait_for(lambda: self.tile(t, 1)[2] == " PASS", "a pass", timeout=30)
            shown = t._tmux("capture-pane", "-p", "-e", "-t", t.target)
            self.assertIn(wanted, shown, env_extra)
            if unwanted:
                self.assertNotIn(unwanted, shown)
            t.keys("Escape")
            t.wait_for_text("Leave the panel?")
            t.keys("y")
            self.assert_ended_cleanly(t)


class PanelSignals(PanelTest):
    def test_sigterm_mid_set_ends_the_cards_as_a_batch_and_gives_the_terminal_back(self):
        t = self.panel("--operator", "ana", env=self.station(samples="200"))
        t.wait_for_text("Scan a serial: _")
        self.scan(t, "SN1")
        self.scan(t, "SN2")
        t.keys("Enter")
        t.wait_for(lambda: self.tile(t, 1)[2].startswith(" testing ") and
                   self.tile(t, 1)[2] != " testing 0/200", "readings under way")
        os.kill(t.pid(), signal.SIGTERM)
        self.assert_ended_cleanly(t, 128 + signal.SIGTERM)
        rows = self.rows()
        self.assertEqual(sorted((r[0], r[1]) for r in rows),
                         [("SN1", "incomplete"), ("SN2", "incomplete")])

    def test_a_closed_terminal_ends_the_panel_mid_set_and_with_verdicts_shown(self):
        # The window closed: the shell's end sends SIGHUP and SIGCONT to the panel on a terminal
        # that is hung up, which has no foreground to wait for: the panel ends, never stopped.
        for samples, wait in (("200", "readings under way"), ("1", "the verdicts")):
            with self.subTest(wait):
                t = self.panel("--operator", "ana", env=self.station(samples=samples))
                t.wait_for_text("Scan a serial: _")
                self.scan(t, "SN1")
                self.scan(t, "SN2")
                t.keys("Enter")
                if samples == "1":
                    t.wait_for(lambda: self.tile(t, 1)[2] == " PASS", wait, timeout=30)
                else:
                    t.wait_for(lambda: self.tile(t, 1)[2].startswith(" testing ") and
                               self.tile(t, 1)[2] != " testing 0/200", wait)
                pid = t.pid()
                t.close()

                self.assertTrue(process_ends(pid, 20), f"the panel {pid} still there: "
                                f"{process_state(pid)} after its terminal closed")
                self.assertEqual(sorted((r[0], r[1]) for r in self.rows()),
                                 [("SN1", "incomplete" if samples != "1" else "pass"),
                                  ("SN2", "incomplete" if samples != "1" else "fail")])


class PanelReports(PanelTest):
    def test_a_unit_whose_report_cannot_be_written_is_no_pass(self):
        # The reports' folder is a small disk with room for the started reports alone: the
        # store takes the run's pass, but the unit's report cannot, and says the run did not
        # finish. Its tile says ERROR with the report's line, never PASS.
        env = self.station(samples="3")
        probe = subprocess.run(["unshare", "-rm", "sh", "-c",
                                f"mount -t tmpfs -o size=64k tmpfs {self.reports}"],
                               capture_output=True, text=True, timeout=10)
        if probe.returncode != 0:
            self.skipTest("cannot mount a tmpfs in a private mount namespace here: " +
                          probe.stderr.strip())
        # 52 KiB filled of 64: three pages left, which the started page and JUnit report take.
        script = (f"mount -t tmpfs -o size=64k tmpfs {self.reports} && "
                  f"head -c 53248 /dev/zero > {self.reports}/fill && "
                  f"exec {SIM} --panel --operator ana")
        t = self.start("-rm", "sh", "-c", script, env=env, program="unshare")
        t.wait_for_text("Scan a serial: _")
        self.scan(t, "SN1")
        t.keys("Enter")
        t.wait_for(lambda: self.tile(t, 1)[2] not in (" waiting",) and
                   not self.tile(t, 1)[2].startswith(" testing"), "the tile's end", timeout=30)
        tile = self.tile(t, 1)
        self.assertEqual(tile[2], " ERROR", "\n".join(tile))
        self.assertIn("No space left", " ".join(t.screen()))
        self.assertEqual([r[:2] for r in self.rows()], [("SN1", "pass")])


class PanelStalledServer(PanelTest):
    def test_a_server_that_never_answers_is_not_asked_again_at_each_scan(self):
        # A server that takes connections and never answers costs its timeout each time it is
        # asked: the panel asks it at its start and once a set, never once a scan.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(50)
        self.addCleanup(listener.close)
        held = []

        def take():
            while True:
                try:
                    held.append(listener.accept()[0])
                except OSError:
                    return
        threading.Thread(target=take, daemon=True).start()
        self.addCleanup(lambda: [s.close() for s in held])
        port = listener.getsockname()[1]
        env = self.station(samples="1")
        env["ADDA_TEST_OUTBOX"] = os.path.join(os.path.dirname(self.store), "outbox.db")
        t = self.panel("--operator", "ana", "--store",
                       f"host=127.0.0.1 port={port} dbname=lab user=adda connect_timeout=2",
                       env=env)
        t.wait_for_text("server not reachable", timeout=20)
        asked = len(held)
        self.assertGreaterEqual(asked, 1)
        for n, serial in enumerate(("SN1", "SN2", "SN3"), 1):
            self.scan(t, serial)
            t.wait_for(lambda: self.tile(t, n)[1].startswith(f" {serial}"), serial, timeout=20)
        self.assertEqual(len(held), asked)


class PanelIdle(PanelTest):
    def test_waiting_for_a_scan_is_one_poll_with_no_timeout(self):
        # Once the set's cards have ended, the panel waits on the terminal, the signals and the
        # cards' pipes with no timeout: nothing wakes it until a key comes.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        trace = os.path.join(self.scratch(), "trace")
        env = self.station(samples="2")
        # A leak check cannot stop a traced process's threads: strace holds them.
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        t = self.start("-f", "-qq", "-o", trace, SIM, "--panel", "--operator", "ana",
                       *FOUR[:2], env=env, program="strace")
        t.wait_for_text("Scan a serial: _")
        self.scan(t, "SN1")
        t.keys("Enter")
        t.wait_for(lambda: self.tile(t, 1)[2] == " PASS", "the set's end", timeout=30)
        t.settle(1.5)
        t.keys("Escape")
        t.wait_for_text("Leave the panel?")
        t.keys("y")
        self.assert_ended_cleanly(t)
        with open(trace) as f:
            # Each line is the process's id (padded to a width) and its call.
            calls = [line.split(None, 1) for line in f.read().splitlines()]
        panel = calls[0][0]
        mine = [(i, call) for i, (pid, call) in enumerate(calls) if pid == panel]
        # The set is over once the panel has waited for its last card's process.
        ended = max(i for i, call in mine if call.startswith("wait4("))
        escape = next(i for i, call in mine if i > ended and call.startswith('read(0, "\\33"'))
        polls = [call for i, call in mine if ended < i < escape and call.startswith("poll(")]
        self.assertTrue(polls, calls[ended:escape])
        for call in polls:
            self.assertRegex(call, r"\], \d+, -1(\)| <unfinished)", call)
            self.assertNotIn("Timeout", call)


class PanelBell(PanelTest):
    def test_the_bell_rings_on_a_fail_unless_the_station_silences_it(self):
        cases = (("SN1", {}, "0"),                  # a pass rings nothing
                 ("2\rSN2", {}, "1"),              # a fail rings the bell
                 ("2\rSN2", {"bell": "off"}, "0"))  # bell = off: silent
        for keys, config, rung in cases:
            with self.subTest(keys=keys, config=config):
                t = self.panel("--operator", "ana", env=self.station(samples="1", **config))
                t.wait_for_text("Scan a serial: _")
                for part in keys.split("\r"):
                    self.scan(t, part)
                t.keys("Enter")
                t.wait_for(lambda: any(self.tile(t, n)[2] in (" PASS", " FAIL: humidity")
                                       for n in (1, 2)), "the verdict", timeout=30)
                t.settle(0.3)
                flag = t._tmux("display-message", "-p", "-t", t.target, "#{window_bell_flag}")
                self.assertEqual(flag.strip(), rung)
                t.close()


class PanelOptions(PanelTest):
    def test_what_the_panel_cannot_take_is_refused_before_anything_is_drawn(self):
        env = self.station()
        cases = [
            (["--serial", "SN1"],
             "--panel: takes no --serial (each unit's serial is scanned on the panel)"),
            (["--all-cards"], "--panel: takes no --all-cards"),
            (["--json"], "--panel: takes no --json"),
            (["--junit", "r.xml"], "--panel: takes no --junit"),
            ([], "--panel: needs a terminal on standard input and output"),
        ]
        for args, line in cases:
            r = subprocess.run([SIM, "--panel", *args], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, env=env, timeout=30)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertEqual(r.stderr.splitlines(), ["adda_test_sim: " + line], args)
            self.assertEqual(r.stdout, "")
        self.assertFalse(os.path.exists(self.store))


class PanelServer(pg_server.ServerClass, PanelTest):
    """The lab's server stopped during a set: the tiles still end, the runs wait in the outbox."""

    def test_the_server_stopped_during_a_set(self):
        env = self.station(samples="15")
        env = {k: v for k, v in env.items() if not k.startswith("PG")}
        outbox = os.path.join(os.path.dirname(self.store), "outbox.db")
        env["ADDA_TEST_OUTBOX"] = outbox
        t = self.panel("--operator", "ana", "--store", self.server.socket_target(), env=env)
        t.wait_for_text("Scan a serial: _")
        t.wait_for_text("server reachable, 0 waiting in the outbox")
        self.scan(t, "SN1")
        self.scan(t, "SN2")
        t.keys("Enter")
        t.wait_for(lambda: self.tile(t, 1)[2].startswith(" testing "), "the set under way")
        self.server.stop()
        t.wait_for(lambda: self.tile(t, 1)[2] == " PASS" and
                   self.tile(t, 2)[2] == " FAIL: humidity", "the tiles' verdicts", timeout=60)
        t.wait_for_text("server not reachable, 2 waiting in the outbox", timeout=30)
        with sqlite3.connect(outbox) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM outbox").fetchone()[0], 2)
        self.server.start()


if __name__ == "__main__":
    unittest.main()
