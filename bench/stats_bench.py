#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""--stats over a store of 10^5 runs (each with its 11 figures): in a SQLite file and on a real
PostgreSQL 15 server, each in under 1 s from the program's start to its last line.

    python3 bench/stats_bench.py [BUILD] [--runs N]

The runs are made here straight into the tables (a few units a day over a year, three lots,
two limit versions, a retest now and then), after one real run has made the tables. The server
is one of the benchmark's own (tests/e2e/pg_server.py). Each --stats is timed 5 times; the
median and the slowest are printed. Exit status 1 when a target is missed, 2 when the store
cannot be made (a missing server is reported and the SQLite figures still count).
"""

import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import pg_server  # noqa: E402

START_MS = 1767225600000  # 2026-01-01 UTC
FIGURES = [("sample.min", "counts"), ("sample.max", "counts"), ("sample.mean", "counts"),
           ("sample.stddev", "counts"), ("noise", "counts"), ("voltage.min", "V"),
           ("voltage.max", "V"), ("voltage.mean", "V"), ("humidity.min", "%RH"),
           ("humidity.max", "%RH"), ("humidity.mean", "%RH")]


def made_runs(count):
    rng = random.Random(1)
    runs, figures = [], []
    for i in range(count):
        key = str(uuid.uuid4())
        started = START_MS + i * (365 * 86400000 // count)
        version = "1" if i < count // 2 else "2"
        humidity = 45 + rng.gauss(0, 2)
        verdict = "pass" if rng.random() > 0.03 else "fail"
        attempt = 2 if i % 50 == 1 else 1
        serial = "SN%06d" % (i - 1 if attempt == 2 else i)
        runs.append((key, started, started + 2000, "line-%d" % (i % 3), "host", "adda_test_sim",
                     "1.0", 1, serial, "P-12", "L%d" % (i % 7), attempt, verdict,
                     "adda_test_sim --samples 100", 100, "adda-loopback", version, "0" * 64))
        values = [1200, 1300, 1250, 20, 8 + rng.randint(0, 4), 2.3, 2.6, 2.45, humidity - 3,
                  humidity + 3, humidity]
        for position, ((name, unit), value) in enumerate(zip(FIGURES, values)):
            low, high = None, None
            if name.startswith("humidity.m") and name != "humidity.mean":
                low, high = (30, 60) if version == "1" else (35, 55)
            if name == "noise":
                high = 20
            figures.append((key, position, name, value, low, high, unit))
    return runs, figures


RUN_SQL = ("INSERT INTO runs (uuid, started_unix_ms, ended_unix_ms, station, host, program, "
           "version, simulated, serial, part, lot, attempt, verdict, command, readings, "
           "limit_set_id, limit_set_version, limit_set_hash) VALUES (%s)")
FIGURE_SQL = ("INSERT INTO figures (run_uuid, position, name, value, low, high, unit, outcome) "
              "VALUES (%s, 'pass')")


def timed(command, env, times=5):
    seconds = []
    for _ in range(times):
        start = time.monotonic()
        r = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
        seconds.append(time.monotonic() - start)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.strip())
    return statistics.median(seconds), max(seconds)


def main():
    args = sys.argv[1:]
    count = 100000
    if "--runs" in args:
        i = args.index("--runs")
        count = int(args[i + 1])
        del args[i:i + 2]
    build = args[0] if args else os.path.join(SOURCE, "build")
    sim = os.path.join(build, "adda_test_sim")
    work = tempfile.mkdtemp(prefix="adda-stats-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG"))}
    env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf",
               ADDA_TEST_OUTBOX=os.path.join(work, "outbox.db"))
    runs, figures = made_runs(count)
    missed = False
    try:
        store = os.path.join(work, "runs.db")
        subprocess.run([sim, "--samples", "1", "--word", "1280", "--store", store],
                       capture_output=True, env=env, check=True, timeout=60)
        with sqlite3.connect(store) as db:
            db.execute("DELETE FROM runs")
            db.executemany(RUN_SQL % ", ".join("?" * 18), runs)
            db.executemany(FIGURE_SQL % ", ".join("?" * 7), figures)
        print("| measure | median | slowest | target |")
        print("|---|---|---|---|")
        for name, extra in (("--stats", []), ("--stats --by day", ["--by", "day"])):
            median, slowest = timed([sim, "--stats", "--store", store, "--json", *extra], env)
            print(f"| {name}, {count} runs, SQLite | {median:.3f} s | {slowest:.3f} s | under 1 s |")
            missed = missed or slowest >= 1.0
        server, why = pg_server.start_server()
        if server is None:
            print(f"stats_bench: no server: {why}", file=sys.stderr)
            return 1 if missed else 0
        try:
            target = server.socket_target()
            subprocess.run([sim, "--samples", "1", "--word", "1280", "--store", target],
                           capture_output=True, env=env, check=True, timeout=60)
            server.psql("DELETE FROM runs")
            copy = os.path.join(work, "copy.sql")
            with open(copy, "w") as f:
                f.write("COPY runs (uuid, started_unix_ms, ended_unix_ms, station, host, program, "
                        "version, simulated, serial, part, lot, attempt, verdict, command, "
                        "readings, limit_set_id, limit_set_version, limit_set_hash) FROM STDIN;\n")
                for r in runs:
                    row = list(r)
                    row[7] = "true"
                    f.write("\t".join(str(v) for v in row) + "\n")
                f.write("\\.\n")
                f.write("COPY figures (run_uuid, position, name, value, low, high, unit, "
                        "outcome) FROM STDIN;\n")
                for fig in figures:
                    f.write("\t".join("\\N" if v is None else str(v) for v in fig) + "\tpass\n")
                f.write("\\.\nANALYZE;\n")
            subprocess.run([os.path.join(pg_server.BIN, "psql"), "-X", "-q", "-v",
                            "ON_ERROR_STOP=1", "-h", server.socket_dir, "-p", str(server.port),
                            "-U", pg_server.USER, "-d", pg_server.DATABASE, "-f", copy],
                           check=True, capture_output=True, timeout=600)
            for name, extra in (("--stats", []), ("--stats --by day", ["--by", "day"])):
                median, slowest = timed([sim, "--stats", "--store", target, "--json", *extra],
                                        env)
                print(f"| {name}, {count} runs, PostgreSQL | {median:.3f} s | {slowest:.3f} s "
                      f"| under 1 s |")
                missed = missed or slowest >= 1.0
        finally:
            server.cleanup()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
