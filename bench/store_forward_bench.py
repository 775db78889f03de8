#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Forwarding the station's outbox to a real PostgreSQL server: 10^4 waiting runs (each with its
11 figures) forwarded by one adda_test_sim --store-sync, at least 5000 runs a second.

    python3 bench/store_forward_bench.py [BUILD] [--runs N]

The server is one of the benchmark's own (tests/e2e/pg_server.py: initdb and pg_ctl as an
unprivileged user, its socket in a temporary folder), with fsync on, as a lab's would have it.
Exit status 1 when the target is missed, 2 when no server can be started.
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import pg_server  # noqa: E402


def main():
    args = sys.argv[1:]
    runs = 10000
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    build = args[0] if args else os.path.join(SOURCE, "build")
    sim = os.path.join(build, "adda_test_sim")
    server, why = pg_server.start_server(fsync=True)
    if server is None:
        print(f"store_forward_bench: {why}", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="adda-forward-bench-")
    try:
        outbox = os.path.join(work, "outbox.db")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG"))}
        env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf", ADDA_TEST_OUTBOX=outbox)
        target = server.socket_target()
        # One real run that waits (the server stopped), then copies of it under new UUIDs.
        server.stop()
        subprocess.run([sim, "--samples", "1", "--humidity", "45", "--serial", "SN-B", "--store",
                        target], capture_output=True, env=env, check=True, timeout=60)
        server.start()
        with sqlite3.connect(outbox) as db:
            [original] = [row[0] for row in db.execute("SELECT uuid FROM runs")]
            # Every column as the outbox's schema has it, whatever its version adds.
            def columns(table, first):
                names = [row[1] for row in db.execute(f"PRAGMA table_info({table})")]
                return [n for n in names if n != first]
            run_columns = columns("runs", "uuid")
            figure_columns = columns("figures", "run_uuid")
            outbox_columns = columns("outbox", "run_uuid")
            shifted = {"started_unix_ms": "started_unix_ms + ?",
                       "ended_unix_ms": "ended_unix_ms + ?"}
            copy_run = (f"INSERT INTO runs (uuid, {', '.join(run_columns)}) SELECT ?, "
                        f"{', '.join(shifted.get(c, c) for c in run_columns)} FROM runs "
                        "WHERE uuid = ?")
            copy_figures = (f"INSERT INTO figures (run_uuid, {', '.join(figure_columns)}) "
                            f"SELECT ?, {', '.join(figure_columns)} FROM figures "
                            "WHERE run_uuid = ?")
            copy_outbox = (f"INSERT INTO outbox (run_uuid, {', '.join(outbox_columns)}) "
                           f"SELECT ?, {', '.join(outbox_columns)} FROM outbox "
                           "WHERE run_uuid = ?")
            for i in range(runs - 1):
                new = str(uuid.uuid4())
                shifts = [i + 1] * sum(1 for c in run_columns if c in shifted)
                db.execute(copy_run, (new, *shifts, original))
                db.execute(copy_figures, (new, original))
                db.execute(copy_outbox, (new, original))
        start = time.monotonic()
        r = subprocess.run([*os.environ.get("ADDA_BENCH_WRAP", "").split(), sim, "--store-sync", "--store", target], capture_output=True,
                           text=True, env=env, timeout=600)
        seconds = time.monotonic() - start
        if r.returncode != 0:
            print(f"store_forward_bench: {r.stderr.strip()}", file=sys.stderr)
            return 2
        [[count]] = server.psql("SELECT count(*) FROM runs")
        [[figures]] = server.psql("SELECT count(*) FROM figures")
        rate = runs / seconds
        print(f"| forwarding {runs} waiting runs ({count} runs, {figures} figures on the server) "
              f"| {seconds:8.3f} s | |")
        print(f"| forwarding, runs a second | {rate:8.0f} | at least 5000 |")
        return 0 if rate >= 5000 and int(count) == runs else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
        server.cleanup()


if __name__ == "__main__":
    sys.exit(main())
