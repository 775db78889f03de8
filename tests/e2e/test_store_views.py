# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: the store's views, as a SQL tool reads them, on one store held twice: in a SQLite
file and on a real PostgreSQL 15 server of the test's own (pg_server.py).

The same rows go to both (put here straight into the tables, after a run of the program made
them); the views must give the same rows on both, the figures of the line's definitions as
worked out here from the rows themselves, and the yields --stats --json gives on each backend.
"""

import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
import pg_server  # noqa: E402
from test_program import SIM  # noqa: E402
from test_store_server import VIEWS  # noqa: E402

DAY_MS = 86400000
START_MS = 1772409600000  # 2026-03-02 00:00 UTC
DAYS = ["2026-03-02", "2026-03-03", "2026-03-04"]

# The runs of the store, oldest first: serial, station, day, verdict and what the run read or
# failed ("humidity" its mean, "noise", "volt" the lowest voltage, "error" its line); attempt
# None is numbered as the store numbers it, 0 is a run still waiting in an outbox.
RUNS = [
    dict(serial="SN-1", station="A", day=0),
    dict(serial="SN-2", station="A", day=0, verdict="fail", humidity=25),
    dict(serial="SN-2", station="A", day=0),
    # Passed at A, tested again at B: a first pass at B too, wherever its first attempt fell.
    dict(serial="SN-3", station="A", day=0),
    dict(serial="SN-3", station="B", day=1),
    dict(serial="SN-4", station="B", day=1, verdict="fail", humidity=65),
    dict(serial="SN-4", station="B", day=2),
    # One serial, two parts: two units.
    dict(serial="SN-5", part="P-13", station="A", day=1, verdict="fail", humidity=649),
    dict(serial="SN-5", station="A", day=1),
    dict(serial="SN-6", station="A", day=1, verdict="error",
         error="adda_test_sim: the card at 0000:01:04.0 stopped answering: read 3 of 10"),
    dict(serial="SN-6", station="B", day=2, verdict="error",
         error="adda_test_sim: the card at 0000:01:04.0 stopped answering: read 7 of 10"),
    dict(serial="SN-7", station="A", day=2, verdict="incomplete"),
    dict(serial=None, station="A", day=2),
    dict(serial="SN-8", station="A", day=2, verdict="running"),
    dict(serial="SN-9", station="A", day=2, attempt=0),
    dict(serial="SN-10", station="B", day=2, verdict="fail", noise=31, volt=1.2),
    # Its first attempt never finished: no first pass, and first tested on no day.
    dict(serial="SN-11", station="A", day=1, verdict="running"),
    dict(serial="SN-11", station="A", day=2),
]

# The Pareto of failures the runs above make: the check, its failed runs and units.
PARETO = [("error: the card at 0000:01:04.0 stopped answering", 2, 1), ("humidity high", 1, 1),
          ("humidity low", 1, 1), ("incomplete", 1, 1), ("noise", 1, 1), ("sensor", 1, 1),
          ("voltage low", 1, 1)]

RUN_COLUMNS = ("uuid", "started_unix_ms", "ended_unix_ms", "station", "host", "program",
               "version", "simulated", "serial", "part", "attempt", "verdict", "error", "command",
               "readings")
FIGURE_COLUMNS = ("run_uuid", "position", "name", "value", "low", "high", "unit", "outcome")


def outcome(value, low, high):
    if low is None and high is None:
        return "skipped"
    return "fail" if (low is not None and value < low) or (high is not None and value > high) \
        else "pass"


def made_rows():
    """The rows of RUNS: runs and figures, as the program would keep them."""
    runs, figures, counted = [], [], {}
    for i, r in enumerate(RUNS):
        key = str(uuid.uuid4())
        started = START_MS + r["day"] * DAY_MS + i * 60000
        unit = (r["serial"], r.get("part", "P-12"))
        attempt = r.get("attempt")
        if attempt is None:
            attempt = 1 if r["serial"] is None else counted.get(unit, 0) + 1
        if r["serial"] is not None and attempt > 0:
            counted[unit] = counted.get(unit, 0) + 1
        runs.append((key, started, started + 2000, r["station"], "h", "adda_test_sim", "1", True,
                     r["serial"], r.get("part", "P-12"), attempt, r.get("verdict", "pass"),
                     r.get("error"), "adda_test_sim", 10))
        humidity, noise, volt = r.get("humidity", 45), r.get("noise", 8), r.get("volt", 2.5)
        values = [("sample.min", 1280, None, None, "counts"),
                  ("sample.max", 1281, None, None, "counts"),
                  ("sample.mean", 1280.5, None, None, "counts"),
                  ("sample.stddev", 0.5, None, None, "counts"),
                  ("noise", noise, None, 20, "counts"),
                  ("voltage.min", volt, 1.5, 3.5, "V"), ("voltage.max", 2.6, 1.5, 3.5, "V"),
                  ("voltage.mean", (volt + 2.6) / 2, None, None, "V"),
                  ("humidity.min", humidity - 1, 30, 60, "%RH"),
                  ("humidity.max", humidity + 1, 30, 60, "%RH"),
                  ("humidity.mean", humidity, None, None, "%RH")]
        for position, (name, value, low, high, unit_name) in enumerate(values):
            figures.append((key, position, name, value, low, high, unit_name,
                            outcome(value, low, high)))
    return runs, figures


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    return "'" + value.replace("'", "''") + "'"


def cell(value):
    """A view's value as both backends' are compared: a number as a float, NULL as None."""
    if value is None or value == "":
        return None
    try:
        return float(value)
    except (TypeError, ValueError):
        return str(value)


def by_definitions(runs):
    """The line's figures worked out here from the rows, by the definitions."""
    kept = [r for r in runs if r[11] != "running" and r[10] > 0]

    def unit(r):
        return (r[8], r[9]) if r[8] is not None else r[0]

    first = {}
    for r in sorted(runs, key=lambda r: r[1]):
        if r[10] == 1:
            first.setdefault(unit(r), r)

    ended = [r for r in runs if r[11] != "running"]

    def yields(selected, station=None):
        last = {}
        for r in sorted(selected, key=lambda r: r[1]):
            last[unit(r)] = r
        units = len(last)
        first_passes = sum(1 for u in last if first.get(u) and first[u][11] == "pass")
        final_passes = sum(1 for r in last.values() if r[11] == "pass")
        # The runs that ended, a run still waiting in an outbox too.
        count = sum(1 for r in ended if station is None or r[3] == station)
        return (count, units, first_passes, first_passes / units, final_passes,
                final_passes / units)

    stations = {s: yields([r for r in kept if r[3] == s], s) for s in sorted({r[3] for r in kept})}
    days = {}
    for u, r in first.items():
        if r in kept:
            day = DAYS[(r[1] - START_MS) // DAY_MS]
            days.setdefault(day, []).append(r[11] == "pass")
    day_runs = {}
    for r in ended:
        day = DAYS[(r[1] - START_MS) // DAY_MS]
        day_runs[day] = day_runs.get(day, 0) + 1
    by_day = {d: (day_runs[d], len(p), sum(p), sum(p) / len(p)) for d, p in days.items()}
    return yields(kept), stations, by_day


class Views(pg_server.ServerClass, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-views-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.store = os.path.join(self.dir, "runs.db")
        self.target = self.server.socket_target()
        self.server.psql("DROP TABLE IF EXISTS readings, figures, runs, adda_store CASCADE")
        # The tables made by a run on each, then emptied.
        for store in (self.store, self.target):
            r = self.sim("--samples", "1", "--word", "1280", "--store", store)
            self.assertEqual(r.returncode, 0, r.stderr)
        with sqlite3.connect(self.store) as db:
            db.execute("DELETE FROM runs")
        self.server.psql("DELETE FROM runs")

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG"))}
        env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf",
                   ADDA_TEST_OUTBOX=os.path.join(self.dir, "outbox.db"))
        return env

    def sim(self, *args):
        return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=60,
                              env=self.env())

    def put(self, runs, figures):
        with sqlite3.connect(self.store) as db:
            db.executemany(f"INSERT INTO runs ({', '.join(RUN_COLUMNS)}) VALUES "
                           f"({', '.join('?' * len(RUN_COLUMNS))})", runs)
            db.executemany(f"INSERT INTO figures ({', '.join(FIGURE_COLUMNS)}) VALUES "
                           f"({', '.join('?' * len(FIGURE_COLUMNS))})", figures)
        statements = []
        for table, columns, rows in (("runs", RUN_COLUMNS, runs),
                                     ("figures", FIGURE_COLUMNS, figures)):
            values = ", ".join("(" + ", ".join(literal(v) for v in row) + ")" for row in rows)
            statements.append(f"INSERT INTO {table} ({', '.join(columns)}) VALUES {values}")
        self.server.psql("; ".join(statements))

    def view(self, backend, name, order):
        sql = f"SELECT * FROM {name} ORDER BY {order}"
        if backend == "SQLite":
            with sqlite3.connect(self.store) as db:
                rows = db.execute(sql).fetchall()
        else:
            rows = self.server.psql(sql)
        return [tuple(cell(v) for v in row) for row in rows]

    def stats(self, store, *args):
        r = self.sim("--stats", "--json", "--store", store, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        [group] = json.loads(r.stdout)
        return group

    def test_the_views_give_the_same_figures_on_both_backends_and_those_of_stats(self):
        runs, figures = made_rows()
        self.put(runs, figures)
        whole, stations, days = by_definitions(runs)
        orders = {"unit_attempts": "last_started_unix_ms",
                  "yield_by_day": "day", "yield_by_station": "station",
                  "failed_checks": "started_unix_ms, failing_check",
                  "failure_pareto": "rank",
                  "measurement_points": "started_unix_ms, measurement"}
        self.assertEqual(sorted(orders), sorted(VIEWS))
        seen = {}
        for backend, store in (("SQLite", self.store), ("PostgreSQL", self.target)):
            with self.subTest(backend=backend):
                got = {name: self.view(backend, name, order) for name, order in orders.items()}
                seen[backend] = got
                units = got["unit_attempts"]
                # serial, part, ..., first_pass (7), ..., last_pass (12)
                self.assertEqual(
                    (len(units), sum(u[7] for u in units), sum(u[12] for u in units)),
                    (whole[1], whole[2], whole[4]))
                self.assertEqual(
                    {s[0]: s[1:] for s in got["yield_by_station"]},
                    {s: tuple(float(x) for x in y) for s, y in stations.items()})
                self.assertEqual({d[0]: d[1:] for d in got["yield_by_day"]},
                                 {d: tuple(float(x) for x in y) for d, y in days.items()})
                pareto = got["failure_pareto"]
                self.assertEqual([(p[0], int(p[1]), int(p[2])) for p in pareto], PARETO)
                total = sum(p[1] for p in PARETO)
                cumulative = [sum(p[1] for p in PARETO[:i + 1]) / total
                              for i in range(len(PARETO))]
                self.assertEqual([p[4] for p in pareto], cumulative)
                self.assertEqual([p[3] for p in pareto], list(range(1, len(PARETO) + 1)))
                # Each completed run's point per measurement: its humidity mean, checked
                # against its limits, the sensor's failure flagged.
                points = [p for p in got["measurement_points"] if p[13] == "humidity"]
                completed = sorted((r for r in runs if r[11] in ("pass", "fail")),
                                   key=lambda r: r[1])
                self.assertEqual([(p[0], p[14], p[15], p[16], p[18]) for p in points],
                                 [(r[0], float(RUNS[runs.index(r)].get("humidity", 45)), 30.0,
                                   60.0, float(RUNS[runs.index(r)].get("humidity", 45) > 100))
                                  for r in completed])
                # --stats over the same store: its yields are the views'.
                group = self.stats(store)
                self.assertEqual((group["units"], group["first_pass_yield"],
                                  group["final_yield"]),
                                 (len(units), sum(u[7] for u in units) / len(units),
                                  sum(u[12] for u in units) / len(units)))
                self.assertEqual([(p["check"], p["runs"], p["units"], p["cumulative_share"])
                                  for p in group["pareto"]],
                                 [(p[0], p[1], p[2], p[4]) for p in pareto])
                self.assertEqual(
                    [(d["day"], d["runs"], d["units"], d["first_pass_yield"])
                     for d in group["yield_by_day"]],
                    [(d[0], d[1], d[2], d[4]) for d in got["yield_by_day"]])
                for station in got["yield_by_station"]:
                    at = self.stats(store, "--station", station[0])
                    self.assertEqual((at["runs"], at["units"], at["first_pass_yield"],
                                      at["final_yield"]),
                                     (station[1], station[2], station[4], station[6]))
                humidity = statistics.fmean(p[14] for p in points if p[18] == 0)
                [measured] = [v["measurements"]["humidity"] for v in group["limit_versions"]]
                self.assertAlmostEqual(measured["mean"], humidity, delta=1e-12)
        self.assertEqual(seen["SQLite"], seen["PostgreSQL"])


if __name__ == "__main__":
    unittest.main()
