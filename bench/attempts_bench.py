#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Attempt numbers under a race: 50 runs of one serial started at once, on a PostgreSQL server
of the benchmark's own (each run a station with an outbox of its own) and in one SQLite file.

    python3 bench/attempts_bench.py [BUILD] [--runs N]

Each backend must give the N runs the attempts 1 to N, none twice. For each run, the time from
its start to its end, and the time it waited: that time less the median of N runs of the
unit made one after the other on the same store. Exit status 1 when the attempts are not 1 to
N, 2 when no server can be started.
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


def environment(outbox):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG"))}
    env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf", ADDA_TEST_OUTBOX=outbox)
    return env


def timed_runs(sim, work, target, serial, count, at_once):
    """count runs of serial into target, at once or one after the other: each one's seconds."""
    def start(i):
        env = environment(os.path.join(work, f"station-{i}.db"))
        return subprocess.Popen([sim, "--samples", "1", "--word", "1280", "--serial", serial,
                                 "--station", f"station-{i}", "--store", target],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                env=env)
    seconds = []
    if at_once:
        began = time.monotonic()
        runs = [start(i) for i in range(count)]
        for run in runs:
            _, err = run.communicate(timeout=300)
            if run.returncode != 0:
                raise RuntimeError(err.strip())
            seconds.append(time.monotonic() - began)
        return seconds
    for i in range(count):
        began = time.monotonic()
        run = start(i)
        _, err = run.communicate(timeout=300)
        if run.returncode != 0:
            raise RuntimeError(err.strip())
        seconds.append(time.monotonic() - began)
    return seconds


def report(name, attempts, alone, together, count):
    waited = [max(0.0, s - statistics.median(alone)) for s in together]
    distinct = len(set(attempts))
    right = sorted(attempts) == list(range(1, count + 1))
    print(f"| {count} runs of one serial at once, {name}: distinct attempts "
          f"| {distinct:8d} | {count} (1 to {count}) |")
    print(f"| a run alone, {name}, median | {statistics.median(alone) * 1000:8.0f} ms | |")
    print(f"| each run's wait at once, {name}, median | {statistics.median(waited) * 1000:8.0f} ms "
          f"| |")
    print(f"| each run's wait at once, {name}, slowest | {max(waited) * 1000:8.0f} ms | |")
    return right


def main():
    args = sys.argv[1:]
    count = 50
    if "--runs" in args:
        i = args.index("--runs")
        count = int(args[i + 1])
        del args[i:i + 2]
    build = args[0] if args else os.path.join(SOURCE, "build")
    sim = os.path.join(build, "adda_test_sim")
    server, why = pg_server.start_server(fsync=True)
    if server is None:
        print(f"attempts_bench: {why}", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="adda-attempts-bench-")
    try:
        target = server.socket_target()
        alone = timed_runs(sim, work, target, "SN-ALONE", count, False)
        together = timed_runs(sim, work, target, "SN-RACE", count, True)
        attempts = [int(a) for [a] in server.psql("SELECT attempt FROM runs WHERE serial = "
                                                  "'SN-RACE'")]
        right = report("server", attempts, alone, together, count)
        store = os.path.join(work, "runs.db")
        alone = timed_runs(sim, work, store, "SN-ALONE", count, False)
        together = timed_runs(sim, work, store, "SN-RACE", count, True)
        with sqlite3.connect(store) as db:
            attempts = [a for (a,) in db.execute("SELECT attempt FROM runs WHERE serial = "
                                                 "'SN-RACE'")]
        right = report("SQLite", attempts, alone, together, count) and right
        return 0 if right else 1
    except RuntimeError as error:
        print(f"attempts_bench: {error}", file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(work, ignore_errors=True)
        server.cleanup()


if __name__ == "__main__":
    sys.exit(main())
