#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""--stats over a store of 10^6 runs (each with its 11 figures), in a SQLite file and on a real
PostgreSQL 15 server, each in under 1 s from the program's start to its last line; and
--stats --since 7d in a store of 10^7 runs in under 0.5 s.

    python3 bench/stats_bench.py [BUILD] [--runs N] [--large M] [--times T]
                                 [--sqlite-only | --postgres-only]

The stores are made by the database itself, in one statement a table (SQLite's recursive
WITH, PostgreSQL's generate_series), after one real run has made the tables: N runs (default
10^6) spread over the year that ends now (a larger store over as many years of 10^6 runs as
it holds), three stations, seven lots, two limit versions, a
retest of every 50th unit and some 3 % of fails; each run with the 11 figures a run keeps.
--large M (default 0: none) makes a second store of M runs (10^7 for the target) and times
--stats --since 7d in it. The server is one of the benchmark's own (tests/e2e/pg_server.py).
Each command is timed T times (default 3); the median and the slowest are printed as lines of
a Markdown table. Exit status 1 when a target is missed, 2 when a store cannot be made (a
missing server is reported and the SQLite figures still count).
"""

import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import pg_server  # noqa: E402

YEAR_MS = 365 * 86400000
# A line's year: a store of more runs holds more years of them, the latest ending now.
RUNS_A_YEAR = 1000000
# Each run's 11 figures: position, name, unit, and its value as SQL over the run's own
# humidity (hum), noise and limit version (v).
FIGURES = [
    (0, "sample.min", "counts", "1200"), (1, "sample.max", "counts", "1300"),
    (2, "sample.mean", "counts", "1250"), (3, "sample.stddev", "counts", "20"),
    (4, "noise", "counts", "noise"), (5, "voltage.min", "V", "2.3"),
    (6, "voltage.max", "V", "2.6"), (7, "voltage.mean", "V", "2.45"),
    (8, "humidity.min", "%RH", "hum - 3"), (9, "humidity.max", "%RH", "hum + 3"),
    (10, "humidity.mean", "%RH", "hum")]


def figures_select(gen):
    """The figures of the runs of table gen, as one SELECT of both dialects."""
    parts = []
    for position, name, unit, value in FIGURES:
        low = high = "NULL"
        if name in ("humidity.min", "humidity.max"):
            low = "CASE WHEN v = '1' THEN 30.0 ELSE 35.0 END"
            high = "CASE WHEN v = '1' THEN 60.0 ELSE 55.0 END"
        elif name == "noise":
            high = "20.0"
        parts.append(f"SELECT uuid, {position}, '{name}', CAST({value} AS REAL), "
                     f"CAST({low} AS REAL), CAST({high} AS REAL), '{unit}', 'pass' FROM {gen}")
    return " UNION ALL ".join(parts)


RUN_COLUMNS = ("uuid, started_unix_ms, ended_unix_ms, station, host, program, version, "
               "simulated, serial, part, lot, attempt, verdict, command, readings, "
               "limit_set_id, limit_set_version, limit_set_hash")
FIGURE_COLUMNS = "run_uuid, position, name, value, low, high, unit, outcome"


def span_ms(count):
    return YEAR_MS * max(1, count // RUNS_A_YEAR)


def runs_select(first_ms, step, simulated):
    return (f"SELECT uuid, {first_ms} + i * {step}, {first_ms} + i * {step} + 2000, "
            "'line-' || (i % 3), 'host', 'adda_test_sim', '1.0', " + simulated + ", "
            "'SN' || (CASE WHEN i % 50 = 1 THEN i - 1 ELSE i END), 'P-12', 'L' || (i % 7), "
            "CASE WHEN i % 50 = 1 THEN 2 ELSE 1 END, CASE WHEN fails THEN 'fail' ELSE 'pass' "
            "END, 'adda_test_sim --samples 100', 100, 'adda-loopback', v, '" + "0" * 64 +
            "' FROM gen")


def make_sqlite(path, count, sim, env):
    subprocess.run([sim, "--samples", "1", "--word", "1280", "--store", path],
                   capture_output=True, env=env, check=True, timeout=60)
    first_ms = int(time.time() * 1000) - span_ms(count)
    db = sqlite3.connect(path)
    try:
        db.execute("PRAGMA journal_mode = OFF")
        db.execute("PRAGMA synchronous = OFF")
        db.execute("DELETE FROM figures")
        db.execute("DELETE FROM runs")
        uniform = "(abs(random()) % 1000000) / 1e6"
        db.execute(
            "CREATE TEMP TABLE gen AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
            f"FROM n WHERE i < {count - 1}) SELECT i, printf('%08x-0000-4000-8000-%012x', i, i) "
            f"AS uuid, 45 + 3.4641016 * ({' + '.join([uniform] * 4)} - 2) AS hum, "
            "8 + abs(random()) % 5 AS noise, CASE WHEN i < " + str(count // 2) +
            " THEN '1' ELSE '2' END AS v, abs(random()) % 100 < 3 AS fails FROM n")
        db.execute(f"INSERT INTO runs ({RUN_COLUMNS}) " +
                   runs_select(first_ms, span_ms(count) // count, "1") + " ORDER BY i")
        db.execute(f"INSERT INTO figures ({FIGURE_COLUMNS}) SELECT * FROM ({figures_select('gen')})"
                   " ORDER BY 1, 2")
        db.commit()
        db.execute("PRAGMA journal_mode = WAL")
    finally:
        db.close()


def make_postgres(server, count, sim, env):
    target = server.socket_target()
    subprocess.run([sim, "--samples", "1", "--word", "1280", "--store", target],
                   capture_output=True, env=env, check=True, timeout=60)
    first_ms = int(time.time() * 1000) - span_ms(count)
    sql = ("SET session_replication_role = replica;\n"
           "TRUNCATE figures, readings, runs;\n"
           "CREATE TEMP TABLE gen AS SELECT i, (lpad(to_hex(i), 8, '0') || '-0000-4000-8000-' || "
           "lpad(to_hex(i), 12, '0'))::uuid AS uuid, 45 + 3.4641016 * (random() + random() + "
           "random() + random() - 2) AS hum, 8 + floor(random() * 5) AS noise, CASE WHEN i < " +
           str(count // 2) + " THEN '1' ELSE '2' END AS v, random() < 0.03 AS fails FROM "
           f"generate_series(0::bigint, {count - 1}) AS i;\n"
           f"INSERT INTO runs ({RUN_COLUMNS}) " + runs_select(first_ms, span_ms(count) // count, "true") +
           " ORDER BY i;\n"
           f"INSERT INTO figures ({FIGURE_COLUMNS}) " +
           figures_select("gen").replace("AS REAL", "AS DOUBLE PRECISION") + ";\nANALYZE;\n")
    r = subprocess.run([os.path.join(pg_server.BIN, "psql"), "-X", "-q", "-v",
                        "ON_ERROR_STOP=1", "-h", server.socket_dir, "-p", str(server.port), "-U",
                        pg_server.USER, "-d", pg_server.DATABASE, "-c", sql],
                       capture_output=True, text=True, timeout=7200)
    if r.returncode != 0:
        raise subprocess.SubprocessError(r.stderr.strip())
    return target


def timed(command, env, times):
    seconds = []
    for _ in range(times):
        start = time.monotonic()
        r = subprocess.run(command, capture_output=True, text=True, env=env, timeout=900)
        seconds.append(time.monotonic() - start)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.strip())
    return statistics.median(seconds), max(seconds)


def measure(sim, target, backend, count, cases, env, times):
    """Each case timed; whether all kept their targets."""
    kept = True
    for name, extra, target_s in cases:
        median, slowest = timed([sim, "--stats", "--store", target, "--json", *extra], env, times)
        print(f"| {name}, {count} runs, {backend} | {median:.3f} s | {slowest:.3f} s "
              f"| under {target_s:g} s |", flush=True)
        kept = kept and slowest < target_s
    return kept


def main():
    args = sys.argv[1:]
    options = {"--runs": 1000000, "--large": 0, "--times": 3}
    for name in options:
        if name in args:
            i = args.index(name)
            options[name] = int(args[i + 1])
            del args[i:i + 2]
    sqlite_only = "--sqlite-only" in args
    postgres_only = "--postgres-only" in args
    args = [a for a in args if a not in ("--sqlite-only", "--postgres-only")]
    build = os.path.abspath(args[0] if args else os.path.join(SOURCE, "build"))
    sim = os.path.join(build, "adda_test_sim")
    work = tempfile.mkdtemp(prefix="adda-stats-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG"))}
    env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf",
               ADDA_TEST_OUTBOX=os.path.join(work, "outbox.db"))
    count, large, times = options["--runs"], options["--large"], options["--times"]
    whole = [("--stats", [], 1.0), ("--stats --by day", ["--by", "day"], 1.0),
             ("--stats --since 7d", ["--since", "7d"], 1.0)]
    week = [("--stats --since 7d", ["--since", "7d"], 0.5)]
    kept = True
    print("| measure | median | slowest | target |")
    print("|---|---|---|---|")
    try:
        for n, cases in ((count, whole), (large, week)):
            if n <= 0 or postgres_only:
                continue
            store = os.path.join(work, "runs.db")
            try:
                make_sqlite(store, n, sim, env)
            except (subprocess.SubprocessError, sqlite3.Error) as e:
                print(f"stats_bench: cannot make the store: {e}", file=sys.stderr)
                return 2
            kept = measure(sim, store, "SQLite", n, cases, env, times) and kept
            os.remove(store)
        if sqlite_only:
            return 0 if kept else 1
        server, why = pg_server.start_server()
        if server is None:
            print(f"stats_bench: no server: {why}", file=sys.stderr)
            return 0 if kept else 1
        try:
            for n, cases in ((count, whole), (large, week)):
                if n <= 0:
                    continue
                try:
                    target = make_postgres(server, n, sim, env)
                except subprocess.SubprocessError as e:
                    print(f"stats_bench: cannot make the server's store: {e}", file=sys.stderr)
                    return 2
                kept = measure(sim, target, "PostgreSQL", n, cases, env, times) and kept
        finally:
            server.cleanup()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if kept else 1


if __name__ == "__main__":
    sys.exit(main())
