# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: the selected runs written out (--export csv|jsonl), from a SQLite file and from a
real PostgreSQL server (pg_server.py), each row checked against what the store holds.
"""

import csv
import io
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
import pg_server  # noqa: E402
from test_program import SIM  # noqa: E402
from test_store import clean_env  # noqa: E402

COLUMNS = ["uuid", "started", "ended", "attempt", "waiting", "verdict", "error", "serial",
           "part", "lot", "operator", "station", "host", "program", "version", "simulated",
           "slot", "io_base", "irq", "readings", "batch", "limit_set_id", "limit_set_version",
           "limit_set_sha256", "figure", "value", "low", "high", "marginal_low",
           "marginal_high", "unit", "outcome"]
FIGURES = 11
# Units whose serials a spreadsheet would take for formulas, or that need quoting.
SERIALS = ["SN-1", "=1+2", "+SUM(A1)", "-3", "@cmd", "a,b", 'say "hi"']


# Copies the store's one run, and its figures, to argv[2] runs one after another.
FILL = """
import sqlite3, sys, uuid
with sqlite3.connect(sys.argv[1]) as db:
    [run] = db.execute("SELECT * FROM runs").fetchall()
    figures = db.execute("SELECT * FROM figures").fetchall()
    keys = [str(uuid.UUID(int=i + 1)) for i in range(int(sys.argv[2]))]
    db.executemany("INSERT INTO runs VALUES (%s)" % ",".join("?" * len(run)),
                   ((k, run[1] + i + 1) + run[2:] for i, k in enumerate(keys)))
    db.executemany("INSERT INTO figures VALUES (%s)" % ",".join("?" * len(figures[0])),
                   ((k,) + f[1:] for k in keys for f in figures))
"""


def cell_text(cell):
    """A text cell as it was stored: without the apostrophe that keeps it from being a
    formula."""
    return cell[1:] if cell[:2] in ("'=", "'+", "'-", "'@") else cell


def built_with_sanitizer(path):
    """Whether the program carries a sanitizer's runtime, read a megabyte at a time: the whole
    binary read at once would stay in this process's memory, which the program's own peak,
    forked from it, counts."""
    with open(path, "rb") as f:
        tail = b""
        for chunk in iter(lambda: f.read(1 << 20), b""):
            if b"__asan_init" in tail + chunk:
                return True
            tail = chunk[-16:]
    return False


class Exports:
    """What both backends must give; a subclass gives target(), env() and stored(), and a test
    of its own for each check."""

    def run_sim(self, *args):
        return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=120,
                              env=self.env())

    def fill(self):
        for i, serial in enumerate(SERIALS):
            part = "P-2" if i == len(SERIALS) - 1 else "P-1"
            r = self.run_sim("--samples", "2", "--word", str(1280 + 4 * i), "--serial", serial,
                             "--part", part, "--lot", "L,1", "--expect-humidity", "30:60",
                             "--store", self.target())
            self.assertEqual(r.returncode, 0, r.stderr)

    def export(self, *args):
        # As bytes: the rows end in CR LF, which text mode would read as a line feed.
        r = subprocess.run([SIM, "--export", *args, "--store", self.target()],
                           capture_output=True, timeout=120, env=self.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def csv_rows_are_the_stored_figures(self):
        self.fill()
        runs = self.stored()
        text = self.export("csv")
        self.assertTrue(text.endswith("\r\n"))
        rows = list(csv.reader(io.StringIO(text, newline="")))
        self.assertEqual(rows[0], COLUMNS)
        body = [dict(zip(COLUMNS, row)) for row in rows[1:]]
        self.assertEqual(len(body), len(SERIALS) * FIGURES)
        seen = {}
        for row in body:
            run = runs[row["uuid"]]
            self.assertEqual(cell_text(row["serial"]), run["serial"])
            self.assertEqual((row["part"], row["lot"], row["verdict"], row["attempt"]),
                             (run["part"], "L,1", "pass", "1"))
            stored = run["figures"][row["figure"]]
            self.assertEqual(float(row["value"]), stored)
            seen.setdefault(row["uuid"], []).append(row["figure"])
        self.assertEqual(set(seen), set(runs))
        self.assertTrue(all(len(names) == FIGURES for names in seen.values()))
        # A formula's first character is kept from the spreadsheet; a minus sign of a number
        # is not.
        serials = {cell_text(r["serial"]): r["serial"] for r in body}
        self.assertEqual(serials["=1+2"], "'=1+2")
        self.assertEqual(serials["-3"], "'-3")
        self.assertEqual(serials["SN-1"], "SN-1")
        self.assertIn('"say ""hi"""', text)
        self.assertIn(',"L,1",', text)
        # The same filters as --stats: --part selects one unit's rows.
        only = list(csv.DictReader(io.StringIO(self.export("csv", "--part", "P-2"), newline="")))
        self.assertEqual({r["serial"] for r in only}, {'say "hi"'})
        self.assertEqual(len(only), FIGURES)

    def jsonl_is_a_run_a_line(self):
        self.fill()
        runs = self.stored()
        path = os.path.join(self.dir, "runs.jsonl")
        self.export("jsonl", "--export-to", path)
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), len(SERIALS))
        for line in lines:
            run = json.loads(line)
            stored = runs[run["uuid"]]
            self.assertEqual((run["serial"], run["part"], run["attempt"], run["verdict"]),
                             (stored["serial"], stored["part"], 1, "pass"))
            self.assertEqual({f["name"]: f["value"] for f in run["figures"]}, stored["figures"])
            humidity = [f for f in run["figures"] if f["name"] == "humidity.min"][0]
            self.assertEqual((humidity["low"], humidity["high"]), (30, 60))
        # In the order the runs started, and the --until bound leaves none.
        starts = [json.loads(line)["started"] for line in lines]
        self.assertEqual(starts, sorted(starts))
        self.assertEqual(self.export("jsonl", "--until", "2020-01-01"), "")


class SqliteExport(Exports, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-export-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.store = os.path.join(self.dir, "runs.db")

    def test_csv_rows_are_the_stored_figures(self):
        self.csv_rows_are_the_stored_figures()

    def test_jsonl_is_a_run_a_line(self):
        self.jsonl_is_a_run_a_line()

    def target(self):
        return self.store

    def env(self):
        return clean_env()

    def stored(self):
        with sqlite3.connect(self.store) as db:
            runs = {u: {"serial": s, "part": p, "figures": {}} for u, s, p in
                    db.execute("SELECT uuid, serial, part FROM runs")}
            for u, name, value in db.execute("SELECT run_uuid, name, value FROM figures"):
                runs[u]["figures"][name] = value
        return runs

    def test_refusals(self):
        self.fill()
        cases = [
            (["--export", "xlsx"], 2, "--export: 'xlsx' is not csv or jsonl"),
            (["--export", "csv", "--by", "day"], 2,
             "--by, --include-errors and --try-limits belong to --stats, not --export"),
            (["--export", "csv", "--stats"], 2, "--stats and --export are two commands"),
            (["--export", "csv", "--samples", "1"], 2, "--export runs no test"),
            (["--export-to", "x.csv"], 2, "--export-to names the file of --export"),
            (["--export", "csv", "--export-to", self.store], 2, "--store"),
            (["--export", "csv", "--export-to", os.path.join(self.dir, "no", "x.csv")], 4,
             "does not exist"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = self.run_sim(*args, "--store", self.store)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
        with sqlite3.connect(self.store) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM runs").fetchone()[0], len(SERIALS))

    def test_a_stopped_export_leaves_its_file_as_it_was(self):
        """SIGINT, SIGTERM or SIGHUP while --export-to writes: FILE is as it was, the new file
        beside it removed, and the status says the signal."""
        r = self.run_sim("--samples", "2", "--word", "1280", "--serial", "SN", "--store",
                         self.store)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Enough runs that the export is still reading when its new file is seen.
        fill = subprocess.run([sys.executable, "-c", FILL, self.store, "60000"],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(fill.returncode, 0, fill.stderr)
        out = os.path.join(self.dir, "out.csv")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                with open(out, "w") as f:
                    f.write("the older export\n")
                child = subprocess.Popen([SIM, "--export", "csv", "--export-to", out, "--store",
                                          self.store], stderr=subprocess.PIPE, env=self.env())
                deadline = time.monotonic() + 60
                while not any(n.startswith(".out.csv.") for n in os.listdir(self.dir)):
                    self.assertIsNone(child.poll(), "ended before its new file was seen")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.002)
                child.send_signal(sig)
                _, err = child.communicate(timeout=60)
                self.assertEqual(child.returncode, 128 + sig, err)
                with open(out) as f:
                    self.assertEqual(f.read(), "the older export\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["out.csv", "runs.db"])

    def test_a_large_store_is_written_as_it_is_read(self):
        """A store of 60,000 runs is streamed: the program's peak memory stays far below what
        holding its runs, or its output, would take."""
        if built_with_sanitizer(SIM):
            self.skipTest("a sanitizer's runtime keeps freed memory in quarantine and "
                          "shadows the rest: the peak is the shipped build's, checked there")
        r = self.run_sim("--samples", "2", "--word", "1280", "--serial", "SN", "--store",
                         self.store)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = 60000
        # Made by a process of its own: the memory of this one, forked for the program, would
        # count in the program's peak.
        fill = subprocess.run([sys.executable, "-c", FILL, self.store, str(runs)],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(fill.returncode, 0, fill.stderr)
        for form in ("csv", "jsonl"):
            with self.subTest(form=form):
                out = os.path.join(self.dir, "out." + form)
                with open(out, "wb") as f:
                    child = subprocess.Popen([SIM, "--export", form, "--store", self.store],
                                             stdout=f, stderr=subprocess.PIPE, env=self.env())
                    _, status, usage = os.wait4(child.pid, 0)
                    child.returncode = os.waitstatus_to_exitcode(status)
                    child.stderr.close()
                self.assertEqual(child.returncode, 0)
                size = os.path.getsize(out)
                lines = FIGURES * (runs + 1) + 1 if form == "csv" else runs + 1
                with open(out, "rb") as f:
                    self.assertEqual(sum(1 for _ in f), lines)
                # ru_maxrss is in KiB; the output alone is some 20 times this.
                self.assertGreater(size, 100 * 1024 * 1024 if form == "csv" else 60 * 1024 * 1024)
                self.assertLess(usage.ru_maxrss, 40 * 1024, (usage.ru_maxrss, size))


class ServerExport(pg_server.ServerClass, Exports, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-export-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.outbox = os.path.join(self.dir, "outbox.db")
        # A test that stopped it and failed before it started it again leaves it down.
        ready = subprocess.run([os.path.join(pg_server.BIN, "pg_isready"), "-h",
                                self.server.socket_dir, "-p", str(self.server.port)],
                               capture_output=True)
        if ready.returncode != 0:
            self.server.start()
        self.server.psql("DROP TABLE IF EXISTS readings, figures, runs, adda_store CASCADE")

    def test_csv_rows_are_the_stored_figures(self):
        self.csv_rows_are_the_stored_figures()

    def test_jsonl_is_a_run_a_line(self):
        self.jsonl_is_a_run_a_line()

    def target(self):
        return self.server.socket_target()

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG"))}
        env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf", ADDA_TEST_OUTBOX=self.outbox)
        return env

    def test_with_the_server_down_the_stations_waiting_runs_alone_and_said_so(self):
        target = self.target()
        r = self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-ON", "--store",
                         target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.server.stop()
        r = self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-OFF", "--store",
                         target)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run([SIM, "--export", "jsonl", "--store", target], capture_output=True,
                           text=True, timeout=120, env=self.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        [line] = r.stdout.splitlines()
        run = json.loads(line)
        self.assertEqual((run["serial"], run["waiting"], run["attempt"], len(run["figures"])),
                         ("SN-OFF", True, None, FIGURES))
        [notice] = r.stderr.splitlines()
        self.assertIn("the server could not be reached: given are only the 1 run selected that "
                      "waits in this station's outbox", notice)
        # Back up: the waiting run is forwarded first, and both are the server's.
        self.server.start()
        rows = list(csv.DictReader(io.StringIO(self.export("csv"), newline="")))
        self.assertEqual(sorted({(r["serial"], r["attempt"], r["waiting"]) for r in rows}),
                         [("SN-OFF", "1", "false"), ("SN-ON", "1", "false")])

    def stored(self):
        runs = {u: {"serial": s, "part": p, "figures": {}} for u, s, p in
                self.server.psql("SELECT uuid, serial, part FROM runs")}
        for u, name, value in self.server.psql("SELECT run_uuid, name, value FROM figures"):
            runs[u]["figures"][name] = float(value)
        return runs


if __name__ == "__main__":
    unittest.main()
