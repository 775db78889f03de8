# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: several cards in one unattended run (--all-cards, -s more than once).

The simulator's --card places more cards, each with its own sensor and faults. --word 1280 is
2.5 V, 38 %RH; 1792 is 3.5 V, 136 %RH, which no sensor gives (the sensor check fails it).
"""

import fcntl
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
from test_program import SIM  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "../fixtures/junit/JUnit.xsd")

# The default card at 01:04.0 and two more, each its own sensor.
THREE = ["--word", "1280", "--card", "02:00.0,humidity=50", "--card", "03:00.0,word=1792"]


def run(*args, timeout=60):
    return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=timeout)


class Scratch(unittest.TestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="adda-batch-test-")
        self.addCleanup(shutil.rmtree, path, True)
        return path


class Batch(Scratch):
    def test_a_line_per_card_then_the_batch(self):
        out = run(*THREE, "--all-cards", "--samples", "3", "--serial", "02:00.0=SN-2",
                  "--serial", "0000:01:04.0=SN-1")
        self.assertEqual(out.returncode, 1, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(len(lines), 4, out.stdout)
        self.assertRegex(lines[0], r"^card 0000:01:04\.0  serial SN-1  pass  readings 3  "
                                   r"humidity mean 38\.00 %RH  voltage mean 2\.50000 V")
        self.assertRegex(lines[1], r"^card 0000:02:00\.0  serial SN-2  pass  readings 3  "
                                   r"humidity mean 50\.")
        # A failed card names the check it failed as its own run's summary words it.
        self.assertRegex(lines[2], r"^card 0000:03:00\.0  serial -  fail: 3 of 3 readings "
                                   r"above 100 %RH, which no humidity sensor gives  readings 3")
        self.assertRegex(lines[3], r"^batch fail  3 cards: 2 pass, 1 fail, 0 error  id [0-9a-f-]{36}  "
                                   r"limits no limits$")

    def test_a_marginal_pass_says_so_and_the_page_gives_each_verdict_why_and_a_link(self):
        page = os.path.join(self.scratch(), "batch.html")
        out = run("--word", "1280", "--card", "02:00.0,humidity=58", "--card",
                  "03:00.0,humidity=75", "--all-cards", "--samples", "2",
                  "--expect-humidity", "30:60", "--warn-humidity", "35:55", "--html", page)
        self.assertEqual(out.returncode, 1, out.stderr)
        lines = out.stdout.splitlines()
        self.assertRegex(lines[0], r"^card 0000:01:04\.0  serial -  pass  readings")
        self.assertRegex(lines[1], r"^card 0000:02:00\.0  serial -  pass \(marginal\)  readings")
        self.assertRegex(lines[2], r"^card 0000:03:00\.0  serial -  fail: 2 of 2 readings "
                                   r"above 60 %RH  readings")
        with open(page) as f:
            html = f.read()
        rows = re.findall(r'<tr><td><a href="#(card-\d)">([^<]+)</a></td><td>-</td>'
                          r'<td style="color:(#[0-9a-f]{6});[^"]*">(\w+)</td><td>([^<]*)</td></tr>',
                          html)
        self.assertEqual([(r[0], r[1], r[3], r[4]) for r in rows],
                         [("card-0", "0000:01:04.0", "pass", ""),
                          ("card-1", "0000:02:00.0", "pass", "marginal"),
                          ("card-2", "0000:03:00.0", "fail", "2 of 2 readings above 60 %RH")])
        # Each its own colour, as the card's own verdict box has it.
        self.assertEqual(len({r[2] for r in rows}), 3, rows)
        for n, row in enumerate(rows):
            self.assertIn(f'<section id="{row[0]}">', html)
            box = re.search(rf'id="card-{n}-verdict" style="color:(#[0-9a-f]{{6}})', html)
            self.assertEqual(box.group(1), row[2])

    def test_json_holds_the_batch_and_each_cards_own_run(self):
        out = run(*THREE, "-s", "01:04.0", "-s", "02:", "--samples", "2", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        got = json.loads(out.stdout)
        self.assertEqual(got["batch"]["verdict"], "pass")
        self.assertEqual(got["batch"]["cards"], 2)
        self.assertRegex(got["batch"]["id"], r"^[0-9a-f-]{36}$")
        slots = [card["card"]["slot"] for card in got["cards"]]
        self.assertEqual(slots, ["0000:01:04.0", "0000:02:00.0"])
        self.assertEqual(got["cards"][0]["sample"]["mean"], 1280)
        self.assertEqual(got["cards"][1]["humidity"]["mean"], 50)
        for card in got["cards"]:
            self.assertEqual(card["readings"], 2)
            self.assertEqual(card["verdict"], "pass")

    def test_serials_file(self):
        folder = self.scratch()
        serials = os.path.join(folder, "serials")
        with open(serials, "w") as f:
            f.write("# slot serial\n01:04.0 U-100\n\n0000:03:00.0 U-300\n")
        out = run(*THREE, "--all-cards", "--samples", "1", "--serials", serials, "--json")
        got = json.loads(out.stdout)
        self.assertEqual([c["serial"] for c in got["cards"]], ["U-100", None, "U-300"])

    def test_junit_one_suite_per_card_and_the_page(self):
        folder = self.scratch()
        junit = os.path.join(folder, "batch.xml")
        page = os.path.join(folder, "batch.html")
        out = run(*THREE, "--all-cards", "--samples", "2", "--serial", "02:00.0=B",
                  "--junit", junit, "--html", page)
        self.assertEqual(out.returncode, 1, out.stderr)
        if shutil.which("xmllint"):
            check = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, junit],
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stderr)
        root = ET.parse(junit).getroot()
        self.assertEqual(root.tag, "testsuites")
        suites = root.findall("testsuite")
        self.assertEqual(len(suites), 3)
        names = [s.get("name") for s in suites]
        self.assertEqual(len(set(names)), 3, names)
        self.assertEqual([s.get("id") for s in suites], ["0", "1", "2"])
        self.assertEqual([s.get("failures") for s in suites], ["0", "0", "1"])
        with open(page) as f:
            html = f.read()
        self.assertIn('<table class="batch">', html)
        self.assertEqual(html.count("<section id=\"card-"), 3)
        # Each card's page in its section, its ids its own: none given twice.
        ids = re.findall(r' id="([^"]+)"', html)
        self.assertEqual(len(ids), len(set(ids)), ids)
        for n in range(3):
            self.assertIn(f'card-{n}-verdict', ids)
            self.assertIn(f'card-{n}-humidity-chart', ids)
        self.assertRegex(html, r'<a href="#card-1">0000:02:00\.0</a></td><td>B</td>'
                               r'<td style="[^"]*">pass</td>')
        self.assertRegex(html, r'<a href="#card-2">0000:03:00\.0</a></td><td>-</td>'
                               r'<td style="[^"]*">fail</td><td>2 of 2 readings above 100 %RH')
        if shutil.which("tidy"):
            check = subprocess.run(["tidy", "-q", "-e", page], capture_output=True, text=True)
            self.assertNotIn("already defined", check.stderr)

    def test_each_card_on_its_own_clock_at_once(self):
        # Four cards of ten passes each take the time of one card, not of four.
        args = ["--word", "1280"] + sum(
            (["--card", f"0{n}:00.0"] for n in range(2, 5)), [])
        out = run(*args, "--all-cards", "--samples", "10", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        cards = json.loads(out.stdout)["cards"]
        self.assertEqual(len(cards), 4)
        started = sorted(c["started"] for c in cards)
        ended = sorted(c["ended"] for c in cards)
        # Every card began before any ended.
        self.assertLess(started[-1], ended[0])

    def card_samples(self, *args):
        out = run("--word", "1280", "--noise", "3", "--card", "02:00.0", "--card", "03:00.0",
                  "--all-cards", "--samples", "8", "--stream", *args)
        self.assertEqual(out.returncode, 0, out.stderr)
        by_card = {}
        for line in out.stdout.splitlines():
            reading = json.loads(line)
            if "end" not in reading:
                by_card.setdefault(reading["slot"], []).append(reading["sample"])
        self.assertEqual(len(by_card), 3, out.stdout)
        return by_card

    def test_each_card_reads_its_own_noise_and_a_seed_reproduces_them(self):
        cards = list(self.card_samples().values())
        self.assertEqual(len({tuple(samples) for samples in cards}), 3, cards)
        seeded = self.card_samples("--seed", "7")
        self.assertEqual(seeded, self.card_samples("--seed", "7"))


class BatchFaults(Scratch):
    def test_a_card_that_fails_is_busy_gone_or_hangs_ends_alone(self):
        folder = self.scratch()
        junit = os.path.join(folder, "batch.xml")
        out = run("--word", "1280", "--card", "02:00.0,word=1792", "--card", "03:00.0,busy",
                  "--card", "04:00.0,gone=1", "--card", "05:00.0,hang=1", "--all-cards",
                  "--samples", "3", "--json", "--junit", junit)
        got = json.loads(out.stdout)
        by_slot = {c["card"]["slot"]: c for c in got["cards"]}
        cases = [
            ("0000:01:04.0", "pass", None),
            ("0000:02:00.0", "fail", None),
            ("0000:03:00.0", "error", "busy"),
            ("0000:04:00.0", "error", "gone"),
            ("0000:05:00.0", "error", "did not answer"),
        ]
        for slot, verdict, error in cases:
            with self.subTest(slot=slot):
                self.assertEqual(by_slot[slot]["verdict"], verdict)
                if error is None:
                    self.assertIsNone(by_slot[slot]["error"])
                    self.assertEqual(by_slot[slot]["readings"], 3)
                else:
                    self.assertIn(error, by_slot[slot]["error"])
        self.assertEqual(got["batch"]["verdict"], "error")
        self.assertEqual(got["batch"]["errors"], 3)
        # The first card in error is the busy one: its status is the batch's.
        self.assertEqual(out.returncode, 5, out.stderr)
        self.assertEqual(len(ET.parse(junit).getroot().findall("testsuite")), 5)

    def test_the_worst_status(self):
        cases = [
            (["--card", "02:00.0"], 0),
            (["--card", "02:00.0,word=1792"], 1),
            (["--card", "02:00.0,word=1792", "--card", "03:00.0,gone=0"], 4),
        ]
        for cards, status in cases:
            with self.subTest(cards=cards):
                out = run("--word", "1280", *cards, "--all-cards", "--samples", "1")
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)


class BatchSignals(Scratch):
    def test_sigint_the_lines_say_incomplete(self):
        proc = subprocess.Popen([SIM, "--word", "1280", "--card", "02:00.0", "--all-cards",
                                 "--duration", "60"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        time.sleep(1.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 128 + signal.SIGINT, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        for line in lines[:2]:
            self.assertRegex(line, r"^card 0000:0[12]:0[04]\.0  serial -  incomplete  readings [1-9]")
        self.assertRegex(lines[2], r"^batch incomplete  2 cards: 0 pass, 0 fail, 0 error, "
                                   r"2 incomplete  id ")

    def test_sigterm_ends_every_card_with_a_report_each(self):
        folder = self.scratch()
        junit = os.path.join(folder, "batch.xml")
        proc = subprocess.Popen([SIM, "--word", "1280", "--card", "02:00.0", "--all-cards",
                                 "--duration", "60", "--json", "--junit", junit],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        time.sleep(1.5)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM, err)
        got = json.loads(out)
        self.assertEqual(got["batch"]["verdict"], "incomplete")
        self.assertEqual((got["batch"]["incomplete"], got["batch"]["errors"]), (2, 0))
        for card in got["cards"]:
            self.assertEqual(card["verdict"], "incomplete")
            self.assertGreater(card["readings"], 0)
        suites = ET.parse(junit).getroot().findall("testsuite")
        self.assertEqual(len(suites), 2)
        for suite in suites:
            self.assertEqual(suite.get("errors"), "1")


    def test_a_card_ended_by_a_signal_of_its_own_is_no_pass_of_the_batch(self):
        # Someone ends one card's process, not the batch: the card is incomplete, and so is the
        # batch, whose status is the card's.
        proc = subprocess.Popen([SIM, "--word", "1280", "--card", "02:00.0", "--all-cards",
                                 "--duration", "4", "--json"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        time.sleep(1.5)
        cards = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True)
        os.kill(int(cards.stdout.split()[0]), signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM, err)
        got = json.loads(out)
        self.assertEqual(sorted(card["verdict"] for card in got["cards"]), ["incomplete", "pass"])
        self.assertEqual(got["batch"]["verdict"], "incomplete")

    def test_a_hung_card_ends_by_the_signal_with_what_it_read(self):
        folder = self.scratch()
        store = os.path.join(folder, "runs.db")
        junit = os.path.join(folder, "batch.xml")
        # The second card never answers its sixth read: five readings, then nothing.
        proc = subprocess.Popen([SIM, "--word", "1280", "--card", "02:00.0,hang=5", "--all-cards",
                                 "--duration", "60", "--store", store, "--junit", junit],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        time.sleep(3)
        proc.send_signal(signal.SIGINT)
        # Well before the card's deadline (130 s): a short grace after the signal.
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 128 + signal.SIGINT, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        self.assertRegex(lines[1], r"^card 0000:02:00\.0  serial -  incomplete  readings 5  "
                                   r"humidity mean 38\.00 %RH  voltage mean 2\.50000 V")
        self.assertNotIn("did not answer", out + err)
        self.assertRegex(lines[2], r"^batch incomplete  2 cards: 0 pass, 0 fail, 0 error, "
                                   r"2 incomplete  id ")
        messages = [e.get("message") for e in ET.parse(junit).getroot().iter("error")]
        self.assertEqual(len(messages), 2, messages)
        for message in messages:
            self.assertIn("ended by SIGINT", message)
        with sqlite3.connect(store) as db:
            rows = db.execute("SELECT slot, verdict, error, readings FROM runs "
                              "ORDER BY slot").fetchall()
        self.assertEqual(rows[0][1], "incomplete")
        self.assertEqual(rows[1][:2], ("0000:02:00.0", "error"))
        self.assertIn("SIGINT", rows[1][2])
        self.assertEqual(rows[1][3], 5)


def ended(pid):
    """True once the process is gone or a zombie nobody has reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


class BatchKilled(Scratch):
    def test_sigkill_of_the_batch_ends_its_cards_and_later_runs_say_what_it_left(self):
        folder = self.scratch()
        env = dict(os.environ, TMPDIR=folder)
        store = os.path.join(folder, "runs.db")
        # The second card never answers its third read; the batch wants a page, so it has a
        # folder for the cards' own reports.
        proc = subprocess.Popen([SIM, "--word", "1280", "--card", "02:00.0,hang=2", "--all-cards",
                                 "--duration", "60", "--store", store,
                                 "--html", os.path.join(folder, "batch.html")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                start_new_session=True)
        self.addCleanup(proc.wait)
        cards = []
        for _ in range(100):
            cards = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True,
                                   text=True).stdout.split()
            if len(cards) == 2:
                break
            time.sleep(0.05)
        self.assertEqual(len(cards), 2)
        for pid in cards:
            self.addCleanup(lambda pid=int(pid): ended(pid) or os.kill(pid, signal.SIGKILL))
        time.sleep(2)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        for _ in range(100):
            if all(ended(int(pid)) for pid in cards):
                break
            time.sleep(0.05)
        self.assertEqual([pid for pid in cards if not ended(int(pid))], [])

        left = [name for name in os.listdir(folder) if name.startswith("adda-batch-")]
        self.assertEqual(len(left), 1, left)
        said = (f"an earlier batch (process {proc.pid}) ended before it could tidy up: it left "
                f"{os.path.join(folder, left[0])}, its cards' own reports, which may be removed")
        status = subprocess.run([SIM, "--store-status", "--store", store], capture_output=True,
                                text=True, env=env, timeout=30)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn(said, status.stdout)
        later = subprocess.run([SIM, "--word", "1280", "--card", "02:00.0", "--all-cards",
                                "--samples", "1"], capture_output=True, text=True, env=env,
                               timeout=30)
        self.assertEqual(later.returncode, 0, later.stderr)
        self.assertIn(said, later.stderr)
        # A batch still running is no leftover.
        self.assertEqual(later.stderr.count("an earlier batch"), 1, later.stderr)


class BatchWaits(Scratch):
    def test_a_store_held_or_a_paused_reader_is_not_blamed_on_the_cards(self):
        # One sample each: a card's deadline is 10.4 s. Another writer holds the store, and a
        # reader of --stream reads nothing, for 12 s: each card waits for them, not for its card.
        folder = self.scratch()
        store = os.path.join(folder, "runs.db")
        made = run("--samples", "1", "--store", store)
        self.assertEqual(made.returncode, 0, made.stderr)
        writer = sqlite3.connect(store, isolation_level=None)
        self.addCleanup(writer.close)
        writer.execute("BEGIN EXCLUSIVE")
        held = subprocess.Popen([SIM, "--word", "1280", "--card", "02:00.0", "--all-cards",
                                 "--samples", "1", "--store", store, "--json"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The reader's pipe is full before the batch starts: each card's first line waits.
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        os.set_blocking(write_end, False)
        filled = 0
        try:
            while True:
                filled += os.write(write_end, b"x" * 512)
        except BlockingIOError:
            pass
        paused = subprocess.Popen([SIM, "--word", "1280", "--card", "02:00.0", "--all-cards",
                                   "--samples", "1", "--stream"], stdout=write_end,
                                  stderr=subprocess.PIPE, text=True)
        os.close(write_end)
        time.sleep(12)
        writer.execute("COMMIT")
        with os.fdopen(read_end, "rb") as reader:
            streamed = reader.read()[filled:].decode()
        out, err = held.communicate(timeout=60)
        self.assertEqual(held.returncode, 0, err)
        self.assertNotIn("did not answer", out + err)
        got = json.loads(out)
        self.assertEqual([card["verdict"] for card in got["cards"]], ["pass", "pass"])
        with sqlite3.connect(store) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM runs WHERE verdict = 'pass'")
                             .fetchone()[0], 3)
        err = paused.communicate(timeout=60)[1]
        self.assertEqual(paused.returncode, 0, err)
        self.assertNotIn("did not answer", err)
        # Two readings, each card's end and the batch's.
        self.assertEqual(len(streamed.splitlines()), 5, streamed)
        self.assertRegex(err, r"batch pass  2 cards: 2 pass, 0 fail, 0 error")


class BatchStore(Scratch):
    def test_one_run_per_card_sharing_the_batch_id_with_the_slot_as_socket(self):
        store = os.path.join(self.scratch(), "runs.db")
        out = run(*THREE, "--all-cards", "--samples", "2", "--serial", "01:04.0=S1",
                  "--serial", "02:00.0=S2", "--serial", "03:00.0=S3", "--part", "P",
                  "--store", store, "--json")
        self.assertEqual(out.returncode, 1, out.stderr)
        batch = json.loads(out.stdout)["batch"]["id"]
        with sqlite3.connect(store) as db:
            rows = db.execute("SELECT slot, serial, part, verdict, batch_id FROM runs "
                              "ORDER BY slot").fetchall()
        self.assertEqual(rows, [("0000:01:04.0", "S1", "P", "pass", batch),
                                ("0000:02:00.0", "S2", "P", "pass", batch),
                                ("0000:03:00.0", "S3", "P", "fail", batch)])
        history = run("--history", "S2", "--store", store, "--json")
        self.assertEqual(json.loads(history.stdout)[0]["batch"], batch)

    def test_a_card_given_up_has_its_row_ended_as_an_error(self):
        store = os.path.join(self.scratch(), "runs.db")
        out = run("--word", "1280", "--card", "02:00.0,hang=2", "--all-cards", "--samples", "3",
                  "--store", store)
        self.assertEqual(out.returncode, 4, out.stderr)
        with sqlite3.connect(store) as db:
            rows = db.execute("SELECT slot, verdict, error, readings, io_base FROM runs "
                              "ORDER BY slot").fetchall()
        self.assertEqual(rows[0][:2], ("0000:01:04.0", "pass"))
        self.assertEqual(rows[1][:2], ("0000:02:00.0", "error"))
        self.assertIn("card 0000:02:00.0 did not answer within", rows[1][2])
        self.assertEqual(rows[1][3:], (2, 0xE020))


class Stream(Scratch):
    KEYS = ["slot", "serial", "reading", "time", "sample", "voltage", "humidity"]

    def test_one_json_line_per_reading_and_the_summary_on_stderr(self):
        out = run("--word", "1280", "--samples", "3", "--stream", "--serial", 'S"1')
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual([list(line) for line in lines], [self.KEYS] * 3)
        self.assertEqual([line["reading"] for line in lines], [1, 2, 3])
        for line in lines:
            self.assertEqual((line["slot"], line["serial"], line["sample"], line["voltage"],
                              line["humidity"]), ("0000:01:04.0", 'S"1', 1280, 2.5, 38))
            self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertIn("PASS", out.stderr)

    def test_the_voltage_reads_as_in_the_summary(self):
        # 1352 is 2.640625 V, a tie at the fifth decimal: rounded to even everywhere.
        for word, shown in (("1352", "2.64062"), ("1353", "2.64258")):
            with self.subTest(word=word):
                out = run("--word", word, "--samples", "1", "--stream")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn('"voltage":%s,' % shown, out.stdout)
                summary = [line.split() for line in out.stderr.splitlines()
                           if line.startswith("voltage (V)")]
                self.assertEqual(summary[0][2], shown, out.stderr)

    def test_several_cards_interleave_each_line_whole(self):
        out = run("--word", "1280", "--card", "02:00.0,humidity=60", "--all-cards",
                  "--samples", "4", "--stream", "--serial", "02:00.0=B")
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual(len(lines), 11)
        lines = [line for line in lines if "end" not in line]
        self.assertEqual(len(lines), 8)
        by_card = {}
        for line in lines:
            by_card.setdefault(line["slot"], []).append(line)
        self.assertEqual([x["reading"] for x in by_card["0000:01:04.0"]], [1, 2, 3, 4])
        self.assertEqual({x["humidity"] for x in by_card["0000:02:00.0"]}, {60})
        self.assertEqual({x["serial"] for x in by_card["0000:02:00.0"]}, {"B"})
        self.assertIn("batch pass", out.stderr)

    def test_each_card_says_it_is_done_as_it_ends_then_the_batch(self):
        # The card at 02:00.0 hangs and is given up; the other two are done long before.
        out = run("--word", "1280", "--card", "02:00.0,hang=2", "--card", "03:00.0,word=1792",
                  "--all-cards", "--samples", "3", "--stream")
        self.assertEqual(out.returncode, 4, out.stderr)
        lines = [json.loads(line) for line in out.stdout.splitlines()]
        ends = [(n, line) for n, line in enumerate(lines) if "end" in line]
        self.assertEqual([list(line) for _, line in ends],
                         [["end", "slot", "verdict", "exit"]] * 3 +
                         [["end", "slot", "verdict", "exit", "batch"]])
        self.assertEqual({(e["slot"], e["verdict"], e["exit"]) for _, e in ends[:2]},
                         {("0000:01:04.0", "pass", 0), ("0000:03:00.0", "fail", 1)})
        self.assertEqual([(e["slot"], e["verdict"], e["exit"]) for _, e in ends[2:]],
                         [("0000:02:00.0", "error", 4), (None, "error", 4)])
        self.assertRegex(ends[3][1]["batch"], r"^[0-9a-f-]{36}$")
        self.assertIn("id " + ends[3][1]["batch"], out.stderr)
        for n, end in ends:
            self.assertRegex(end["end"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            # Each after its card's last reading, and no reading of its card after it.
            self.assertFalse([x for x in lines[n + 1:] if "end" not in x
                              and x["slot"] == end["slot"]])
        # The given-up card ended seconds after the others: its end says so.
        self.assertGreater(ends[2][1]["end"], ends[1][1]["end"])
        self.assertEqual(ends[-1][0], len(lines) - 1)

    def test_a_reader_that_goes_away_ends_the_run_with_its_reports(self):
        for cards in ([], ["--card", "02:00.0", "--all-cards"]):
            with self.subTest(cards=cards):
                junit = os.path.join(self.scratch(), "r.xml")
                proc = subprocess.Popen([SIM, "--word", "1280", *cards, "--duration", "20",
                                         "--stream", "--junit", junit],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                proc.stdout.readline()
                proc.stdout.close()
                err = proc.stderr.read().decode()
                proc.wait(timeout=60)
                self.assertEqual(proc.returncode, 4, err)
                self.assertIn("its reader went away", err)
                errors = ET.parse(junit).getroot().iter("error")
                self.assertTrue(all("its reader went away" in e.get("message") for e in errors))

    def test_stream_with_another_user_of_stdout_is_status_2(self):
        for other in (["--json"], ["--log", "-"], ["--junit", "-"]):
            with self.subTest(other=other):
                out = run("--word", "1280", "--samples", "1", "--stream", *other)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn("both want standard output", out.stderr)
                self.assertEqual(out.stdout, "")


class BatchOptions(Scratch):
    def test_misuse_is_status_2(self):
        cases = [
            (["--all-cards"], "needs an unattended run"),
            (["--all-cards", "-s", "1:", "--samples", "1"], "takes no -s"),
            (["--all-cards", "--samples", "1", "--log", "x.csv"], "takes no --log"),
            (["--all-cards", "--samples", "1", "--junit", "-"], "not to standard output"),
            (["--samples", "1", "--serials", "/dev/null"], "--serials: needs a run of several"),
            (["--all-cards", "--samples", "1", "--serial", "09:00.0=X"], "no card of the run"),
            (["--all-cards", "--samples", "1", "--serial", "plain"], "SLOT=SERIAL"),
            (["--card", "02:00.0,humid=3", "--samples", "1"], "is none of"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = run("--card", "02:00.0", *args)
                self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
                self.assertEqual(len(out.stderr.splitlines()), 1, out.stderr)
                self.assertIn(message, out.stderr)
                self.assertEqual(out.stdout, "")

    def test_a_slot_named_with_no_card_there_is_no_pass(self):
        # A station that names two slots expects two units: one of them missing ends the batch
        # as no card, before any card is driven.
        out = run("--samples", "1", "--word", "1280", "-s", "01:04.0", "-s", "09:00.0")
        self.assertEqual(out.returncode, 3, out.stdout + out.stderr)
        self.assertEqual(out.stdout, "")
        self.assertEqual(out.stderr.splitlines(),
                         ["PCI-12 bit AD/DA Test Program: Can not find card!",
                          "adda_test_sim: no card in slot '09:00.0'; see adda_test_sim --list"])

    def test_one_serial_for_two_cards_runs_nothing(self):
        folder = self.scratch()
        store = os.path.join(folder, "runs.db")
        serials = os.path.join(folder, "serials")
        with open(serials, "w") as f:
            f.write("01:04.0 X\n02:00.0 X\n")
        for given in (["--serial", "01:04.0=X", "--serial", "02:00.0=X"], ["--serials", serials]):
            with self.subTest(given=given):
                out = run("--card", "02:00.0", "--all-cards", "--samples", "1", "--store", store,
                          *given)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertEqual(out.stderr.splitlines(),
                                 ["adda_test_sim: serial 'X' is given to two cards: "
                                  "0000:01:04.0 and 0000:02:00.0"])
                self.assertEqual(out.stdout, "")
                self.assertFalse(os.path.exists(store))

    def test_serials_file_errors(self):
        folder = self.scratch()
        cases = [("01:04.0\n", "line 1 has no serial"), ("zz U\n", "line 1: 'zz' is not a slot"),
                 ("01:04.0 A\n01:04.0 B\n", "two serials")]
        for text, message in cases:
            with self.subTest(text=text):
                path = os.path.join(folder, "serials")
                with open(path, "w") as f:
                    f.write(text)
                out = run("--card", "02:00.0", "--all-cards", "--samples", "1",
                          "--serials", path)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn(message, out.stderr)


if __name__ == "__main__":
    unittest.main()
