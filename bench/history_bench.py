#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""--history of one unit in a store of 10^7 runs, in a SQLite file and on a real PostgreSQL 15
server: each under 10 ms (the median of 20), from the store's opening to the last figure read
(bench/store_bench --history-in); and the program's whole --history --json beside it, from its
start (the dynamic loader, libpq and its libraries for the server) to its last line.

    python3 bench/history_bench.py [BUILD] [--runs N] [--dir DIR]

The store is made in one statement on each, after one real run made the tables: a recursive
query in one transaction in the file, generate_series on the server. N runs (default 10^7) over
a year, in the order they started, of N / 10 units (10 runs each, spread over the year, as a
line's retests are); the runs of every tenth unit keep their 11 figures (10^6 runs' figures,
1.1 * 10^7 rows, at the default size), and the unit looked at is one of those. The indexes are
taken away while the rows go in and made again after, as the schema has them. The SQLite file
is made in DIR (default: the current folder); the server is one of the benchmark's own
(tests/e2e/pg_server.py). Exit status 1 when a target is missed, 2 when a store cannot be made.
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

START_MS = 1767225600000  # 2026-01-01 UTC
YEAR_MS = 365 * 86400000
FIGURES = [("sample.min", "counts"), ("sample.max", "counts"), ("sample.mean", "counts"),
           ("sample.stddev", "counts"), ("noise", "counts"), ("voltage.min", "V"),
           ("voltage.max", "V"), ("voltage.mean", "V"), ("humidity.min", "%RH"),
           ("humidity.max", "%RH"), ("humidity.mean", "%RH")]


def figure_values():
    return ", ".join(f"({i}, '{name}', '{unit}')" for i, (name, unit) in enumerate(FIGURES))


def runs_select(runs, number, uuid, false):
    """The runs' columns from number (0 to runs - 1), as SQL both backends read; uuid the run's
    uuid made from its number (ordered as the numbers), false the backend's false."""
    units = runs // 10
    return (f"{uuid}, {START_MS} + {number} * ({YEAR_MS} / {runs}), "
            f"{START_MS} + {number} * ({YEAR_MS} / {runs}) + 5000, "
            f"'line-' || ({number} % 20), 'host', 'adda_test', '1.1.0', {false}, "
            f"'SN' || ({number} % {units}), 'P-12', 'L1', {number} / {units} + 1, "
            f"CASE WHEN {number} % 37 = 0 THEN 'fail' ELSE 'pass' END, 'adda_test', 25")


RUN_COLUMNS = ("uuid, started_unix_ms, ended_unix_ms, station, host, program, version, "
               "simulated, serial, part, lot, attempt, verdict, command, readings")


def make_sqlite(path, runs, sim, env):
    r = subprocess.run([sim, "--samples", "1", "--word", "1280", "--store", path],
                       capture_output=True, text=True, env=env, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip())
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA cache_size = -1000000")
    indexes = [sql for (sql,) in db.execute(
        "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")]
    names = [name for (name,) in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")]
    db.execute("BEGIN")
    db.execute("DELETE FROM runs")
    for name in names:
        db.execute(f"DROP INDEX {name}")
    uuid = "printf('%08x-0000-4000-8000-%012x', n / 1000000, n % 1000000)"
    db.execute(f"WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n + 1 < "
               f"{runs}) INSERT INTO runs ({RUN_COLUMNS}) SELECT "
               f"{runs_select(runs, 'n', uuid, '0')} FROM s")
    db.execute(f"WITH f(position, name, unit) AS (VALUES {figure_values()}) "
               "INSERT INTO figures (run_uuid, position, name, value, low, high, unit, outcome) "
               "SELECT r.uuid, f.position, f.name, 45.0, 30.0, 60.0, f.unit, 'pass' FROM runs r "
               f"CROSS JOIN f WHERE CAST(substr(r.serial, 3) AS INTEGER) % 10 = 0 "
               "ORDER BY r.uuid, f.position")
    for sql in indexes:
        db.execute(sql)
    db.execute("COMMIT")
    db.execute("ANALYZE")
    db.close()


def psql(server, sql):
    """sql run on the server, for as long as it takes."""
    subprocess.run([os.path.join(pg_server.BIN, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                    "-h", server.socket_dir, "-p", str(server.port), "-U", pg_server.USER, "-d",
                    pg_server.DATABASE, "-c", sql], check=True, capture_output=True, text=True,
                   timeout=3600)


def make_server(server, runs):
    indexes = server.psql("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'runs' "
                          "AND indexname <> 'runs_pkey'")
    uuid = ("CAST(lpad(to_hex(n / 1000000), 8, '0') || '-0000-4000-8000-' || "
            "lpad(to_hex(n % 1000000), 12, '0') AS uuid)")
    psql(server,
         "SET session_replication_role = replica; "
        + "".join(f"DROP INDEX {name}; " for name, _ in indexes)
        + "DELETE FROM runs; "
        f"INSERT INTO runs ({RUN_COLUMNS}) SELECT {runs_select(runs, 'n', uuid, 'FALSE')} "
        f"FROM generate_series(0, {runs - 1}) AS n; "
        f"WITH f(position, name, unit) AS (VALUES {figure_values()}) "
        "INSERT INTO figures (run_uuid, position, name, value, low, high, unit, outcome) "
        "SELECT r.uuid, f.position, f.name, 45.0, 30.0, 60.0, f.unit, 'pass' FROM runs r "
        "CROSS JOIN f WHERE CAST(substr(r.serial, 3) AS INTEGER) % 10 = 0; "
        + "".join(f"{definition}; " for _, definition in indexes)
        + "ANALYZE")


def in_process(build, target, serial, outbox):
    """store_bench's --history of serial in target, from the store's opening to its last
    figure: runs and figures read, the median and the slowest of 20, in ms."""
    r = subprocess.run([os.path.join(build, "bench", "store_bench"), "--history-in", target,
                        serial, outbox], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip())
    runs, figures, median, slowest = r.stdout.split()
    return int(runs), int(figures), float(median), float(slowest)


def timed(command, env, times=20):
    seconds = []
    out = ""
    for _ in range(times):
        start = time.monotonic()
        r = subprocess.run(command, capture_output=True, text=True, env=env, timeout=60)
        seconds.append(time.monotonic() - start)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.strip())
        out = r.stdout
    return statistics.median(seconds) * 1000, max(seconds) * 1000, out.count('"uuid"')


def report(backend, build, target, serial, env, sim, runs):
    """The lines of one backend; whether it kept to the target."""
    found, figures, median, slowest = in_process(build, target, serial,
                                                 env["ADDA_TEST_OUTBOX"])
    whole, whole_slowest, listed = timed([sim, "--history", serial, "--store", target, "--json"],
                                         env)
    print(f"| --history of one unit ({found} runs, {figures} figures) in {runs} runs, "
          f"{backend}, median | {median:8.2f} ms | under 10 ms |")
    print(f"| the same, slowest of 20 | {slowest:8.2f} ms | |")
    print(f"| the program's whole --history --json, {backend}, median / slowest | "
          f"{whole:8.2f} / {whole_slowest:.2f} ms | |")
    return median < 10 and found == 10 and figures == 110 and listed == 10


def main():
    args = sys.argv[1:]
    runs = 10 ** 7
    folder = "."
    for option in ("--runs", "--dir"):
        if option in args:
            i = args.index(option)
            if option == "--runs":
                runs = int(args[i + 1])
            else:
                folder = args[i + 1]
            del args[i:i + 2]
    build = args[0] if args else os.path.join(SOURCE, "build")
    sim = os.path.join(build, "adda_test_sim")
    work = tempfile.mkdtemp(prefix="adda-history-bench-", dir=folder)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG"))}
    env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf",
               ADDA_TEST_OUTBOX=os.path.join(work, "outbox.db"))
    # A unit with figures, its runs spread over the year.
    serial = "SN%d" % (runs // 10 * 4 // 100 * 10 + 420)
    ok = True
    server = None
    try:
        path = os.path.join(work, "runs.db")
        start = time.monotonic()
        try:
            make_sqlite(path, runs, sim, env)
        except (RuntimeError, sqlite3.Error) as e:
            print(f"history_bench: {e}", file=sys.stderr)
            return 2
        made = time.monotonic() - start
        print(f"| {runs} runs made in the SQLite file | {made:8.1f} s | |")
        ok = report("SQLite", build, path, serial, env, sim, runs) and ok
        os.remove(path)
        server, why = pg_server.start_server(fsync=True)
        if server is None:
            print(f"history_bench: {why}", file=sys.stderr)
            return 2
        target = server.socket_target()
        r = subprocess.run([sim, "--samples", "1", "--word", "1280", "--store", target],
                           capture_output=True, text=True, env=env, timeout=60)
        if r.returncode != 0:
            print(f"history_bench: {r.stderr.strip()}", file=sys.stderr)
            return 2
        start = time.monotonic()
        make_server(server, runs)
        made = time.monotonic() - start
        print(f"| {runs} runs made on the server | {made:8.1f} s | |")
        ok = report("PostgreSQL", build, target, serial, env, sim, runs) and ok
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if server is not None:
            server.cleanup()


if __name__ == "__main__":
    sys.exit(main())
