# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: the results store on a real PostgreSQL 15 server, through the station's outbox.

The tests start their own server (pg_server.py) and stop and start it under the runs: down at
a run's start, stopped in the middle of a forward, refusing a login. They are skipped, with the
reason, only where no server can be started.
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
import pg_server  # noqa: E402
from test_program import SIM  # noqa: E402

FIGURES = 11
# The store's views, dependent ones first.
VIEWS = ("failure_pareto", "failed_checks", "yield_by_day", "unit_attempts", "yield_by_station",
         "measurement_points")


class ServerTest(pg_server.ServerClass, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-station-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.outbox = os.path.join(self.dir, "outbox.db")
        self.server.start() if not self.running() else None
        self.server.psql("DROP TABLE IF EXISTS readings, figures, runs, adda_store CASCADE")

    def running(self):
        r = subprocess.run([os.path.join(pg_server.BIN, "pg_isready"), "-h",
                            self.server.socket_dir, "-p", str(self.server.port)],
                           capture_output=True)
        return r.returncode == 0

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG"))}
        env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf", ADDA_TEST_OUTBOX=self.outbox)
        return env

    def run_sim(self, *args, timeout=60):
        return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=timeout,
                              env=self.env())

    def server_runs(self):
        return self.server.psql(
            "SELECT uuid, verdict, (SELECT count(*) FROM figures WHERE run_uuid = uuid), serial "
            "FROM runs ORDER BY started_unix_ms")

    def tries(self):
        with sqlite3.connect(self.outbox) as db:
            [tries] = db.execute("SELECT tries FROM outbox").fetchone()
            return tries

    def waiting(self):
        if not os.path.exists(self.outbox):
            return 0
        with sqlite3.connect(self.outbox) as db:
            return db.execute("SELECT count(*) FROM outbox").fetchone()[0]


class Forwarding(ServerTest):
    def test_the_limit_set_goes_to_the_server_with_the_run(self):
        limits = os.path.join(self.dir, "set.toml")
        with open(limits, "w") as f:
            f.write('id = "adda-loopback"\nversion = "4"\n[humidity]\nlow = 30\nhigh = 60\n')
        with open(limits, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        r = self.run_sim("--samples", "2", "--word", "1280", "--serial", "SN-L", "--limits",
                         limits, "--store", self.server.socket_target())
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(
            self.server.psql("SELECT limit_set_id, limit_set_version, limit_set_hash FROM runs"),
            [["adda-loopback", "4", digest]])
        # --stats reads the server's runs, by limit version.
        r = self.run_sim("--samples", "2", "--word", "1280", "--serial", "SN-L",
                         "--expect-noise", "3", "--store", self.server.socket_target())
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = self.run_sim("--stats", "--store", self.server.socket_target(), "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        [group] = json.loads(r.stdout)
        self.assertEqual((group["runs"], group["units"], group["retests"]), (2, 1, 1))
        self.assertEqual([(v["version"], v["measurements"]["humidity"]["n"],
                           v["measurements"]["humidity"]["mean"], v["measurements"]["noise"]["high"])
                          for v in group["limit_versions"]], [("4", 1, 38.0, None), (None, 1, 38.0, 3.0)])
        self.assertEqual([v["sha256"] for v in group["limit_versions"]], [digest, None])

    def test_a_run_goes_to_the_server_and_history_reads_it_there(self):
        target = self.server.socket_target()
        for serial in ("SN-1", "SN-1", "SN-2"):
            r = self.run_sim("--samples", "2", "--word", "1280", "--serial", serial, "--part",
                             "P-1", "--store", target)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
        stored = self.server.psql("SELECT serial, attempt, verdict, part FROM runs ORDER BY "
                                  "started_unix_ms")
        self.assertEqual(stored, [["SN-1", "1", "pass", "P-1"], ["SN-1", "2", "pass", "P-1"],
                                  ["SN-2", "1", "pass", "P-1"]])
        self.assertEqual(self.waiting(), 0)
        r = self.run_sim("--history", "SN-1", "--store", target, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = json.loads(r.stdout)
        self.assertEqual([(x["attempt"], x["verdict"]) for x in runs], [(1, "pass"), (2, "pass")])
        self.assertEqual(len(runs[0]["figures"]), FIGURES)
        sample_min = [f for f in runs[0]["figures"] if f["name"] == "sample.min"]
        self.assertEqual(sample_min[0]["value"], 1280)

    def test_the_readings_go_to_the_server_as_they_were_taken(self):
        samples = os.path.join(self.dir, "samples")
        with open(samples, "w") as f:
            f.write("1280\n1284\n1288\n")
        r = self.run_sim("--samples", "3", "--sample-file", samples, "--serial", "SN-R",
                         "--store", self.server.socket_target(), "--store-readings")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        [[first, data]] = self.server.psql("SELECT first, encode(data, 'hex') FROM readings")
        values = struct.unpack("<6h", bytes.fromhex(data))
        self.assertEqual((first, list(zip(values[0::2], values[1::2]))),
                         ("0", [(1280, 38), (1284, 39), (1288, 40)]))

    def test_the_server_down_at_the_start_then_up_then_store_sync_is_exactly_one_row(self):
        self.server.stop()
        target = self.server.tcp_uri()
        r = self.run_sim("--samples", "2", "--word", "1280", "--serial", "SN-D", "--store",
                         target, "--expect-noise", "0")
        # The verdict and status are the run's own; the line says it waits, and where.
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "PASS")
        [line] = r.stderr.splitlines()
        self.assertRegex(line, rf"^adda_test_sim: the run waits in the outbox {self.outbox}: "
                               rf"the server .*host=127\.0\.0\.1 port={self.server.port}: ")
        r = self.run_sim("--store-status", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, rf"^1 run waits in the outbox {self.outbox} to be forwarded "
                                   r"to .*\n  1 run: the server .*Connection refused")
        tries = self.tries()
        self.assertGreaterEqual(tries, 1)
        r = self.run_sim("--store-sync", "--store", target)
        self.assertEqual(r.returncode, 4)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("0 runs forwarded", r.stderr)
        self.assertEqual(self.tries(), tries + 1, "each failed forward is one more try")

        self.server.start()
        r = self.run_sim("--store-sync", "--store", target)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"^1 run forwarded to .*; none waits\n$")
        r = self.run_sim("--store-sync", "--store", target)
        self.assertRegex(r.stdout, r"^0 runs forwarded to .*; none waits\n$")
        [(run_uuid, verdict, figures, serial)] = self.server_runs()
        self.assertEqual((verdict, figures, serial), ("pass", str(FIGURES), "SN-D"))
        self.assertEqual(self.waiting(), 0)

    def test_the_outbox_is_under_the_users_state_folder_by_default(self):
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        env = {k: v for k, v in self.env().items() if k not in ("ADDA_TEST_OUTBOX",
                                                                "XDG_STATE_HOME")}
        env["HOME"] = home
        self.server.stop()
        r = subprocess.run([SIM, "--samples", "1", "--word", "1280", "--store",
                            self.server.socket_target()], capture_output=True, text=True,
                           timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        outbox = os.path.join(home, ".local/state/adda-test/outbox.db")
        self.assertIn(f"the run waits in the outbox {outbox}: ", r.stderr)
        with sqlite3.connect(outbox) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM outbox").fetchone()[0], 1)

    def test_every_later_run_forwards_what_waits_first(self):
        self.server.stop()
        target = self.server.socket_target()
        self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-A", "--store", target)
        self.assertEqual(self.waiting(), 1)
        self.server.start()
        r = self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-B", "--store", target)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual([row[3] for row in self.server_runs()], ["SN-A", "SN-B"])
        self.assertEqual(self.waiting(), 0)

    def test_a_wrong_password_the_run_waits_and_no_output_holds_the_password(self):
        secret = "Wr0ng-Pa55"
        target = self.server.tcp_uri(password=secret)
        junit = os.path.join(self.dir, "r.xml")
        page = os.path.join(self.dir, "r.html")
        r = self.run_sim("--samples", "2", "--word", "1280", "--serial", "SN-P", "--store",
                         target, "--junit", junit, "--html", page, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        [line] = r.stderr.splitlines()
        self.assertIn(f"host=127.0.0.1 port={self.server.port}", line)
        self.assertIn("password authentication failed", line)
        summary = json.loads(r.stdout)
        self.assertIn("--store", summary["command"])
        r2 = self.run_sim("--store-status", "--store", target)
        with sqlite3.connect(self.outbox) as db:
            stored_command = db.execute("SELECT command FROM runs").fetchone()[0]
        outputs = [("stderr", r.stderr), ("stdout", r.stdout), ("outbox", stored_command),
                   ("status", r2.stdout + r2.stderr)]
        for name, path in (("junit", junit), ("page", page)):
            with open(path, encoding="utf-8") as f:
                outputs.append((name, f.read()))
        for name, text in outputs:
            self.assertNotIn(secret, text, name)
        self.assertIn("user=adda", stored_command)
        self.assertEqual(self.waiting(), 1)
        # Forwarded with the right password later, the stored command still has none.
        r = self.run_sim("--store-sync", "--store", self.server.tcp_uri())
        self.assertEqual(r.returncode, 0, r.stderr)
        [[command]] = self.server.psql("SELECT command FROM runs")
        self.assertNotIn(secret, command)
        self.assertNotIn(pg_server.PASSWORD, command + r.stdout)

    def test_no_secret_libpq_keeps_is_shown_or_kept(self):
        # sslpassword is as secret as the password: libpq shows both as stars.
        ssl_secret = "ssl-Pa55-9"
        target = self.server.tcp_uri() + f"?sslpassword={ssl_secret}&connect_timeout=10"
        page = os.path.join(self.dir, "r.html")
        r = self.run_sim("--samples", "2", "--word", "1280", "--serial", "SN-S", "--store",
                         target, "--html", page, "--json")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        [[command]] = self.server.psql("SELECT command FROM runs")
        with open(page, encoding="utf-8") as f:
            shown = f.read()
        for name, text in (("stdout", r.stdout), ("page", shown), ("server", command)):
            for secret in (pg_server.PASSWORD, ssl_secret):
                self.assertNotIn(secret, text, name)
            self.assertIn("connect_timeout=10", text, name)

    def test_the_command_line_holds_no_password_while_a_run_waits_for_a_card(self):
        # Any local user reads /proc/PID/cmdline: neither the batch's process nor a card's
        # (forked after the start) shows the password, while the second card never answers.
        ssl_secret = "ssl-Pa55-10"
        target = self.server.tcp_uri() + f"?sslpassword={ssl_secret}"
        p = subprocess.Popen([SIM, "--word", "1280", "--card", "02:00.0,hang=0", "--all-cards",
                              "--samples", "2", "--store", target], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env())
        self.addCleanup(p.kill)
        # The first card's process ends after its two readings; the hung card's stays.
        deadline = time.monotonic() + 20
        children, most = [], 0
        while not (most == 2 and len(children) == 1) and time.monotonic() < deadline:
            time.sleep(0.02)
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                children = f.read().split()
            most = max(most, len(children))
        self.assertEqual(len(children), 1, "the hung card's process")
        for pid in [p.pid, *children]:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().decode().split("\0")
            self.assertNotIn(pg_server.PASSWORD, " ".join(words), pid)
            self.assertNotIn(ssl_secret, " ".join(words), pid)
            self.assertIn(f"postgresql://{pg_server.USER}@127.0.0.1:{self.server.port}/"
                          f"{pg_server.DATABASE}", words[words.index("--store") + 1], pid)
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=20)

    def test_libpqs_service_file_and_password_file_name_the_server(self):
        services = os.path.join(self.dir, "pg_service.conf")
        with open(services, "w") as f:
            f.write(f"[lab]\nhost=127.0.0.1\nport={self.server.port}\n"
                    f"dbname={pg_server.DATABASE}\nuser={pg_server.USER}\n")
        passwords = os.path.join(self.dir, "pgpass")
        with open(passwords, "w") as f:
            f.write(f"127.0.0.1:{self.server.port}:*:{pg_server.USER}:{pg_server.PASSWORD}\n")
        os.chmod(passwords, 0o600)
        env = dict(self.env(), PGSERVICEFILE=services, PGPASSFILE=passwords)
        r = subprocess.run([SIM, "--samples", "1", "--word", "1280", "--serial", "SN-S",
                            "--store", "service=lab"], capture_output=True, text=True,
                           timeout=60, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual([row[3] for row in self.server_runs()], ["SN-S"])
        env["PGSERVICE"] = "lab"
        r = subprocess.run([SIM, "--history", "SN-S", "--store", "sslmode=disable"],
                           capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^attempt 1  .*  pass  1 readings")

    def test_a_run_killed_mid_way_is_on_the_server_as_did_not_finish(self):
        target = self.server.socket_target()
        p = subprocess.Popen([SIM, "--samples", "20", "--word", "1280", "--serial", "SN-K",
                              "--store", target], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=self.env())
        # Killed once its started row is on the server (the tables are made by its start).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if self.server_runs():
                    break
            except RuntimeError:
                pass
            time.sleep(0.05)
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=10)
        r = self.run_sim("--store-sync", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        [(_, verdict, figures, _)] = self.server_runs()
        self.assertEqual((verdict, figures), ("running", "0"))
        r = self.run_sim("--history", "SN-K", "--store", target)
        self.assertRegex(r.stdout, r"^attempt 1  \S+  did not finish  station ")
        # The killed run's row stays in the outbox, and the server holds it too: it is
        # counted once in the next run's attempt.
        r = self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-K", "--store",
                         target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.server.psql("SELECT attempt FROM runs ORDER BY started_unix_ms"),
                         [["1"], ["2"]])

    def test_eight_runs_at_once_into_the_server_are_eight_complete_rows(self):
        target = self.server.socket_target()
        runs = [subprocess.Popen([SIM, "--samples", "3", "--word", "1280", "--serial",
                                  f"SN-{i}", "--store", target], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=self.env())
                for i in range(8)]
        for p in runs:
            _, err = p.communicate(timeout=120)
            self.assertEqual((p.returncode, err), (0, ""))
        stored = self.server_runs()
        self.assertEqual(len(stored), 8)
        self.assertEqual({(v, n) for _, v, n, _ in stored}, {("pass", str(FIGURES))})
        self.assertEqual(sorted(s for *_, s in stored), [f"SN-{i}" for i in range(8)])
        self.assertEqual(self.waiting(), 0)


# The first and last milliseconds of 2026-03-03 (UTC), and those on either side.
DAY_MS = 1772496000000
EDGES_MS = (DAY_MS - 1, DAY_MS, DAY_MS + 86400000 - 1, DAY_MS + 86400000)


class Edges(ServerTest):
    """What the server's side reads and writes at its edges, each as the SQLite file has it."""

    def test_until_a_day_ends_before_the_next_days_first_millisecond(self):
        target = self.server.socket_target()
        r = self.run_sim("--samples", "1", "--word", "1280", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.server.psql("DELETE FROM runs")
        for ms in EDGES_MS:
            self.server.psql(
                "INSERT INTO runs (uuid, started_unix_ms, ended_unix_ms, station, host, program, "
                f"version, simulated, attempt, verdict, command) VALUES ('{uuid.uuid4()}', {ms}, "
                f"{ms + 1000}, 'line-1', 'h', 'adda_test_sim', '1', true, 1, 'pass', 'x')")
        for args, runs in ((("--since", "2026-03-03", "--until", "2026-03-03"), 2),
                           (("--until", "2026-03-03"), 3), (("--since", "2026-03-04"), 1)):
            with self.subTest(args=args):
                r = self.run_sim("--stats", "--store", target, "--json", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([g["runs"] for g in json.loads(r.stdout)], [runs])

    def test_stats_reads_the_servers_runs_in_the_order_they_started_with_their_limits(self):
        target = self.server.socket_target()
        r = self.run_sim("--samples", "1", "--word", "1280", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.server.psql("DELETE FROM runs")
        # A unit failed, then passed on its retest: its keys sort the other way round.
        for key, started, attempt, verdict, humidity in (
                ("ffffffff-0000-4000-8000-000000000000", 1000, 1, "fail", 70),
                ("00000000-0000-4000-8000-000000000000", 2000, 2, "pass", 40)):
            self.server.psql(
                "INSERT INTO runs (uuid, started_unix_ms, ended_unix_ms, station, host, program, "
                "version, simulated, serial, attempt, verdict, command) VALUES "
                f"('{key}', {started}, {started + 500}, 'line-1', 'h', 'adda_test_sim', '1', "
                f"true, 'SN-O', {attempt}, '{verdict}', 'x')")
            for position, name in ((0, "humidity.min"), (1, "humidity.mean")):
                self.server.psql(
                    "INSERT INTO figures (run_uuid, position, name, value, low, high, unit, "
                    f"outcome) VALUES ('{key}', {position}, '{name}', {humidity}, 30, 60, '%RH', "
                    f"'{verdict}')")
        r = self.run_sim("--stats", "--store", target, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        [group] = json.loads(r.stdout)
        self.assertEqual((group["first_pass_yield"], group["final_yield"]), (0.0, 1.0))
        [version] = group["limit_versions"]
        humidity = version["measurements"]["humidity"]
        self.assertEqual((humidity["low"], humidity["high"], humidity["n"], humidity["mean"]),
                         (30.0, 60.0, 2, 55.0))

    def test_stats_groups_the_servers_runs_by_what_each_was_kept_with(self):
        target = self.server.socket_target()
        for lot, name in (("L-1", "ada"), ("L-2", "ada"), ("L-2", "bob")):
            r = self.run_sim("--samples", "1", "--word", "1280", "--lot", lot, "--operator",
                             name, "--station", "line-" + name, "--store", target)
            self.assertEqual(r.returncode, 0, r.stderr)
        for by, groups in (("lot", [("L-1", 1), ("L-2", 2)]),
                           ("operator", [("ada", 2), ("bob", 1)]),
                           ("station", [("line-ada", 2), ("line-bob", 1)])):
            with self.subTest(by=by):
                r = self.run_sim("--stats", "--store", target, "--json", "--by", by)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([(g["group"], g["runs"]) for g in json.loads(r.stdout)], groups)

    def test_a_stale_forward_of_the_started_row_never_takes_a_finished_run_back(self):
        target = self.server.socket_target()
        r = self.run_sim("--samples", "2", "--word", "1280", "--serial", "SN-S", "--store",
                         target)
        self.assertEqual(r.returncode, 0, r.stderr)
        [(key, verdict, figures, _)] = self.server_runs()
        self.assertEqual((verdict, figures), ("pass", str(FIGURES)))
        # The started row, waiting again, as an outbox copied before the run's end holds it.
        with sqlite3.connect(self.outbox) as db:
            db.execute("INSERT INTO runs (uuid, started_unix_ms, station, host, program, version, "
                       "simulated, serial, attempt, verdict, command) VALUES (?, 1, 's', 'h', "
                       "'adda_test_sim', '1', 1, 'SN-S', 1, 'running', 'x')", (key,))
            db.execute("INSERT INTO outbox (run_uuid) VALUES (?)", (key,))
        r = self.run_sim("--store-sync", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.server_runs(), [[key, "pass", str(FIGURES), "SN-S"]])
        [[ended, readings]] = self.server.psql("SELECT ended_unix_ms IS NOT NULL, readings "
                                               "FROM runs")
        self.assertEqual((ended, readings), ("t", "2"))

    def test_each_figure_reaches_the_server_to_its_last_digit(self):
        # Three samples whose standard deviation, the square root of 19, takes all 17 digits.
        samples = os.path.join(self.dir, "samples")
        with open(samples, "w") as f:
            f.write("1280\n1281\n1288\n")
        self.server.stop()
        target = self.server.socket_target()
        r = self.run_sim("--samples", "3", "--sample-file", samples, "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        with sqlite3.connect(self.outbox) as db:
            kept = dict(db.execute("SELECT name, value FROM figures"))
        self.assertEqual(kept["sample.stddev"], 19 ** 0.5)
        self.server.start()
        r = self.run_sim("--store-sync", "--store", target)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        # The server's text of a double is the shortest that reads back as it.
        stored = {name: float(value) if value else None for name, value in
                  self.server.psql("SELECT name, value::text FROM figures")}
        self.assertEqual(stored, kept)

    def test_history_reads_the_server_as_it_was_written(self):
        target = self.server.socket_target()
        r = self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-H", "--station",
                         "line-9", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_sim("--history", "SN-H", "--store", target, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        [run] = json.loads(r.stdout)
        self.assertEqual((run["simulated"], run["station"], run["readings"], run["verdict"]),
                         (True, "line-9", 1, "pass"))

    def test_a_server_of_version_1_is_migrated_once_and_its_version_written(self):
        target = self.server.socket_target()
        r = self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-V", "--store",
                         target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.server.psql("DROP VIEW " + ", ".join(VIEWS) + "; DROP INDEX runs_of_batch; "
                         "ALTER TABLE runs DROP COLUMN batch_id; "
                         "UPDATE adda_store SET value = '1' WHERE key = 'schema_version'")
        # Opened twice: the second finds it up to date, and migrates nothing again.
        for attempt in (2, 3):
            r = self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-V", "--store",
                             target)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertEqual(self.waiting(), 0)
            self.assertEqual(self.server.psql("SELECT value FROM adda_store WHERE key = "
                                              "'schema_version'"), [["5"]])
            self.assertEqual(self.server.psql("SELECT max(attempt) FROM runs"), [[str(attempt)]])
            # Its views made by the migration read the runs it held before.
            self.assertEqual(self.server.psql("SELECT serial, runs FROM unit_attempts"),
                             [["SN-V", str(attempt)]])

    def test_a_server_of_a_newer_version_or_of_something_else_is_refused_and_left_alone(self):
        target = self.server.socket_target()
        cases = [
            ("UPDATE adda_store SET value = '6' WHERE key = 'schema_version'",
             "is of schema version 6, newer than this program's 5: use a newer adda_test"),
            # A crafted version is read within bounds and named, never a number of steps.
            ("UPDATE adda_store SET value = '-3' WHERE key = 'schema_version'",
             "is of schema version '-3', which no adda_test writes"),
            ("UPDATE adda_store SET value = '-100000000' WHERE key = 'schema_version'",
             "is of schema version '-100000000', which no adda_test writes"),
            ("DROP TABLE readings, figures, runs, adda_store CASCADE; CREATE TABLE runs (id integer)",
             "holds a table runs of something else: it is no results store"),
        ]
        for sql, expected in cases:
            with self.subTest(expected=expected):
                self.server.psql("DROP TABLE IF EXISTS readings, figures, runs, adda_store CASCADE")
                r = self.run_sim("--samples", "1", "--word", "1280", "--store", target)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.server.psql(sql)
                before = self.server.psql("SELECT count(*) FROM runs")
                r = self.run_sim("--store-sync", "--store", target)
                self.assertEqual(r.returncode, 4, r.stderr)
                [line] = r.stderr.splitlines()
                self.assertIn(expected, line)
                self.assertEqual(self.server.psql("SELECT count(*) FROM runs"), before)

    def test_readings_of_more_than_one_row_are_numbered_by_reading(self):
        self.server.stop()
        target = self.server.socket_target()
        r = self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-R", "--store",
                         target, "--store-readings")
        self.assertEqual(r.returncode, 0, r.stderr)
        # The waiting run given 4100 readings, in two rows as the outbox keeps them.
        data = b"".join(struct.pack("<hh", i % 4096, 38) for i in range(4100))
        with sqlite3.connect(self.outbox) as db:
            db.execute("DELETE FROM readings")
            db.execute("UPDATE runs SET readings = 4100")
            for first in (0, 4096):
                [key] = db.execute("SELECT uuid FROM runs").fetchone()
                db.execute("INSERT INTO readings (run_uuid, first, data) VALUES (?, ?, ?)",
                           (key, first, data[first * 4:(first + 4096) * 4]))
        self.server.start()
        r = self.run_sim("--store-sync", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        stored = self.server.psql("SELECT first, length(data) FROM readings ORDER BY first")
        self.assertEqual(stored, [["0", "16384"], ["4096", "16"]])
        [[whole]] = self.server.psql("SELECT encode(string_agg(data, '' ORDER BY first), 'hex') "
                                     "FROM readings")
        self.assertEqual(bytes.fromhex(whole), data)


class Attempts(ServerTest):
    """The server numbers each run's attempt when it takes it, where every station's runs meet."""

    def station(self, name):
        env = self.env()
        env["ADDA_TEST_OUTBOX"] = os.path.join(self.dir, name + ".db")
        return env

    def run_at(self, station, *args):
        """A run of station, or a command of its (--history, --stats, --store-sync)."""
        command = args[0] in ("--history", "--store-sync", "--stats")
        return subprocess.run([SIM, *([] if command else ["--station", station]), *args],
                              capture_output=True, text=True, timeout=60,
                              env=self.station(station))

    def test_a_retest_made_while_the_server_was_down_is_numbered_when_the_server_takes_it(self):
        target = self.server.socket_target()
        r = self.run_at("A", "--samples", "2", "--word", "1280", "--serial", "SN-X",
                        "--expect-humidity", "50:60", "--store", target)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.server.stop()
        r = self.run_at("B", "--samples", "2", "--word", "1280", "--serial", "SN-X",
                        "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Waiting, the retest has no number of the server's: it is in no yield.
        r = self.run_at("B", "--history", "SN-X", "--store", target, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([(x["attempt"], x["waiting"]) for x in json.loads(r.stdout)],
                         [(None, True)])
        r = self.run_at("B", "--stats", "--station", "B", "--store", target, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        [group] = json.loads(r.stdout)
        self.assertEqual((group["runs"], group["units"], group["first_pass_yield"]), (1, 0, None))
        self.server.start()
        r = self.run_at("B", "--store-sync", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.server.psql("SELECT station, attempt, verdict FROM runs ORDER BY "
                                          "started_unix_ms"),
                         [["A", "1", "fail"], ["B", "2", "pass"]])
        # B's retest is no first pass, at B nor over the line.
        for selection in (["--station", "B"], []):
            r = self.run_at("B", "--stats", *selection, "--store", target, "--json")
            self.assertEqual(r.returncode, 0, r.stderr)
            [group] = json.loads(r.stdout)
            self.assertEqual((group["first_pass_yield"], group["final_yield"]), (0, 1))

    def test_a_run_the_server_numbered_at_its_start_keeps_that_number_while_its_end_waits(self):
        target = self.server.socket_target()
        r = self.run_at("A", "--samples", "1", "--word", "1280", "--serial", "SN-K", "--store",
                        target)
        self.assertEqual(r.returncode, 0, r.stderr)
        run = subprocess.Popen([SIM, "--station", "A", "--duration", "30", "--word", "1280",
                                "--serial", "SN-K", "--store", target],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               env=self.station("A"))
        self.addCleanup(run.kill)
        deadline = time.monotonic() + 20
        while self.server.psql("SELECT count(*) FROM runs") != [["2"]]:
            self.assertLess(time.monotonic(), deadline, "the run's start never reached the server")
            time.sleep(0.05)
        self.server.stop()
        run.send_signal(signal.SIGINT)
        run.communicate(timeout=30)
        r = self.run_at("A", "--history", "SN-K", "--store", target, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([(x["attempt"], x["waiting"]) for x in json.loads(r.stdout)],
                         [(2, True)])
        # A retest while the server is down goes with that end in one batch: the end is of a
        # run the server holds, and so is no new attempt.
        r = self.run_at("A", "--samples", "1", "--word", "1280", "--serial", "SN-K", "--store",
                        target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.server.start()
        r = self.run_at("A", "--store-sync", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.server.psql("SELECT attempt FROM runs ORDER BY started_unix_ms"),
                         [["1"], ["2"], ["3"]])

    def test_runs_that_waited_together_are_numbered_in_the_order_they_started(self):
        self.server.stop()
        target = self.server.socket_target()
        for limit in ("50:60", "30:60", "30:60"):
            r = self.run_at("A", "--samples", "1", "--word", "1280", "--serial", "SN-W",
                            "--expect-humidity", limit, "--store", target)
            self.assertIn(r.returncode, (0, 1), r.stderr)
        self.server.start()
        r = self.run_at("A", "--store-sync", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.server.psql("SELECT attempt, verdict FROM runs ORDER BY "
                                          "started_unix_ms"),
                         [["1", "fail"], ["2", "pass"], ["3", "pass"]])

    def test_fifty_runs_of_one_serial_at_once_are_attempts_1_to_50(self):
        target = self.server.socket_target()
        # One run first, so that the others race over a store whose tables are made.
        r = self.run_at("S0", "--samples", "1", "--word", "1280", "--serial", "SN-Z", "--store",
                        target)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = [subprocess.Popen([SIM, "--station", f"S{i}", "--samples", "1", "--word", "1280",
                                  "--serial", "SN-Z", "--store", target],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                 env=self.station(f"S{i % 25 + 1}")) for i in range(49)]
        for run in runs:
            _, err = run.communicate(timeout=120)
            self.assertEqual((run.returncode, err), (0, ""))
        attempts = self.server.psql("SELECT attempt FROM runs WHERE serial = 'SN-Z'")
        self.assertEqual(sorted(int(a) for [a] in attempts), list(range(1, 51)))


class Targets(ServerTest):
    """Each waiting run keeps the server it was made for, and goes there alone."""

    def other_target(self):
        self.server.psql("DROP DATABASE IF EXISTS other")
        self.server.psql("CREATE DATABASE other")
        return (f"host=127.0.0.1 port={self.server.port} dbname=other user={pg_server.USER} "
                f"password={pg_server.PASSWORD}")

    def test_a_run_made_for_another_server_waits_for_it_and_goes_there_alone(self):
        target = self.server.socket_target()
        other = self.other_target()
        self.server.stop()
        for store, serial in ((other, "SN-O"), (target, "SN-T")):
            r = self.run_sim("--samples", "1", "--word", "1280", "--serial", serial, "--store",
                             store)
            self.assertEqual(r.returncode, 0, r.stderr)
        with sqlite3.connect(self.outbox) as db:
            kept = [t for [t] in db.execute("SELECT target FROM outbox ORDER BY target")]
        self.assertEqual(len(kept), 2)
        self.assertFalse([t for t in kept if pg_server.PASSWORD in t], kept)
        self.server.start()
        r = self.run_sim("--store-sync", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("1 run forwarded to", r.stdout)
        self.assertIn("1 run waits for another server", r.stdout)
        self.assertEqual([row[3] for row in self.server_runs()], ["SN-T"])
        r = self.run_sim("--store-status", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertRegex(lines[0], r"^0 runs wait in the outbox .* to be forwarded to .*dbname=lab")
        self.assertRegex(lines[1], r"^1 run waits in the outbox .* to be forwarded to .*"
                                   r"dbname=other")
        self.assertNotIn(pg_server.PASSWORD, r.stdout)
        r = self.run_sim("--store-sync", "--store", other)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.server.psql("SELECT serial, attempt FROM runs", database="other"),
                         [["SN-O", "1"]])
        self.assertEqual([row[3] for row in self.server_runs()], ["SN-T"])
        self.assertEqual(self.waiting(), 0)


class Outage(ServerTest):
    """With the server down, what the station's outbox holds is shown, and said to be so."""

    def test_history_and_stats_show_the_stations_runs_and_say_what_is_missing(self):
        target = self.server.socket_target()
        r = self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-U", "--store",
                         target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.server.stop()
        r = self.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-U", "--store",
                         target)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_sim("--history", "SN-U", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        [line] = r.stdout.splitlines()
        self.assertRegex(line, r"^waiting \(not yet on the server\)  .*  pass")
        [notice] = r.stderr.splitlines()
        self.assertIn("the server could not be reached: shown are only the 1 run of SN-U that "
                      "waits in this station's outbox", notice)
        self.assertIn("missing: the server's runs of SN-U", notice)
        r = self.run_sim("--history", "SN-U", "--store", target, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([(x["attempt"], x["waiting"]) for x in json.loads(r.stdout)],
                         [(None, True)])
        r = self.run_sim("--stats", "--store", target, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        [group] = json.loads(r.stdout)
        # Not numbered by the server yet, the waiting run is in no yield.
        self.assertEqual((group["runs"], group["units"], group["first_pass_yield"]), (1, 0, None))
        self.assertIn("missing: the server's runs selected", r.stderr)
        # A unit the station holds nothing of is the server's alone: not shown, an error.
        r = self.run_sim("--history", "SN-NONE", "--store", target)
        self.assertEqual((r.returncode, r.stdout), (4, ""))
        self.assertIn("this station's outbox holds no run of SN-NONE", r.stderr)
        # Back up: the server's runs with the station's, each numbered there.
        self.server.start()
        r = self.run_sim("--history", "SN-U", "--store", target, "--json")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual([(x["attempt"], x["waiting"]) for x in json.loads(r.stdout)],
                         [(1, False), (2, False)])


class Stalls(ServerTest):
    def lock_runs(self):
        """Another connection holds the table runs locked, until the test ends."""
        locker = subprocess.Popen(
            [os.path.join(pg_server.BIN, "psql"), "-X", "-q", "-h", self.server.socket_dir, "-p",
             str(self.server.port), "-U", pg_server.USER, "-d", pg_server.DATABASE, "-c",
             "BEGIN; LOCK TABLE runs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60); COMMIT"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(locker.wait)
        self.addCleanup(locker.kill)
        # Its server process, which would hold the lock until its sleep ends.
        self.addCleanup(self.server.psql, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                        "WHERE query LIKE '%pg_sleep(60)%' AND pid <> pg_backend_pid()")

    def test_a_table_another_connection_locks_times_out_and_the_run_waits_in_the_outbox(self):
        target = self.server.socket_target()
        made = self.run_sim("--samples", "1", "--store", target)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.lock_runs()
        for _ in range(100):
            if self.server.psql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON "
                                "c.oid = l.relation WHERE c.relname = 'runs' AND "
                                "l.mode = 'AccessExclusiveLock' AND l.granted") == [["1"]]:
                break
            time.sleep(0.1)
        started = time.monotonic()
        r = self.run_sim("--samples", "1", "--serial", "SN-L", "--store", target, "--json")
        took = time.monotonic() - started
        # The server's statements give up within their timeout: the run's verdict is its own,
        # and the run waits in the station's outbox.
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["verdict"], "pass")
        self.assertIn("statement timeout", r.stderr)
        self.assertLess(took, 30, r.stderr)
        self.assertEqual(self.waiting(), 1)

    def test_the_verdict_is_out_before_the_server_is_waited_for(self):
        made = self.run_sim("--samples", "1", "--store", self.server.socket_target())
        self.assertEqual(made.returncode, 0, made.stderr)
        # Statements that wait for the lock as long as it is held.
        target = self.server.socket_target() + " options='-c statement_timeout=120000'"
        proc = subprocess.Popen([SIM, "--samples", "10", "--serial", "SN-V", "--store", target,
                                 "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=self.env())
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        for _ in range(300):
            if self.server.psql("SELECT verdict FROM runs WHERE serial = 'SN-V'") == [["running"]]:
                break
            time.sleep(0.02)
        else:
            self.fail("the run's started row never reached the server")
        self.lock_runs()
        summary = json.loads(proc.stdout.readline())
        self.assertEqual(summary["verdict"], "pass")
        # The verdict is out while the run's end still waits for the server's lock.
        waiting = "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'adda_test' " \
                  "AND wait_event_type = 'Lock'"
        for _ in range(300):
            if self.server.psql(waiting) == [["1"]]:
                break
            self.assertIsNone(proc.poll(), "the run ended without waiting for the server")
            time.sleep(0.02)
        else:
            self.fail("the run's end never waited for the server after its verdict")
        self.server.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE query LIKE '%pg_sleep(60)%' AND pid <> pg_backend_pid()")
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(self.server.psql("SELECT verdict FROM runs WHERE serial = 'SN-V'"),
                         [["pass"]])

    def ended_by_sigterm_within_a_second(self, target, waiting):
        """A run whose wait for the server the test sees begin (waiting()), then SIGTERM."""
        proc = subprocess.Popen([SIM, "--samples", "3", "--serial", "SN-T", "--store", target],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env())
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        for _ in range(200):
            if waiting():
                break
            time.sleep(0.02)
        else:
            self.fail("the run never waited for the server")
        time.sleep(0.3)
        proc.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=30)
        took = time.monotonic() - sent
        self.assertLess(took, 1.5, err)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM, err)
        self.assertIn("ended by a signal", err)
        return out, err

    def test_sigterm_ends_a_wait_for_a_silent_server_within_a_second(self):
        # A listener on the loopback that takes the connection and never says a word.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        accepted = []

        def taken():
            listener.settimeout(0)
            try:
                accepted.append(listener.accept()[0])
            except BlockingIOError:
                pass
            return bool(accepted)

        self.addCleanup(lambda: [c.close() for c in accepted])
        self.ended_by_sigterm_within_a_second(f"postgresql://adda@127.0.0.1:{port}/lab", taken)

    def test_a_silent_server_is_waited_for_once_a_run(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        r = self.run_sim("--samples", "3", "--serial", "SN-S", "--store",
                         f"postgresql://adda@127.0.0.1:{port}/lab")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("no answer within 5 s", r.stderr)
        self.assertEqual(self.waiting(), 1)
        # Every connection the run made is in the listener's queue, never taken: one alone.
        listener.settimeout(0)
        connections = []
        try:
            while True:
                connections.append(listener.accept()[0])
        except BlockingIOError:
            pass
        for each in connections:
            each.close()
        self.assertEqual(len(connections), 1)

    def test_sigterm_ends_a_statement_waiting_for_a_lock_within_a_second(self):
        target = self.server.socket_target()
        made = self.run_sim("--samples", "1", "--store", target)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.lock_runs()

        def blocked():
            return self.server.psql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON "
                                    "c.oid = l.relation WHERE c.relname = 'runs' AND "
                                    "NOT l.granted") != [["0"]]

        self.ended_by_sigterm_within_a_second(target, blocked)
        self.assertEqual(self.waiting(), 1)


def fill_outbox(test, count):
    """count finished runs waiting in the test's outbox: one real run, and copies of it."""
    test.server.stop()
    r = test.run_sim("--samples", "1", "--word", "1280", "--serial", "SN-F", "--store",
                     test.server.socket_target())
    test.assertEqual(r.returncode, 0, r.stderr)
    with sqlite3.connect(test.outbox) as db:
        [original] = [row[0] for row in db.execute("SELECT uuid FROM runs")]
        for i in range(count - 1):
            new = str(uuid.uuid4())
            db.execute("INSERT INTO runs SELECT ?, started_unix_ms + ?, ended_unix_ms + ?, "
                       "station, host, operator, program, version, simulated, slot, io_base, "
                       "irq, serial, part, lot, attempt, verdict, error, command, readings, "
                       "limit_set_id, limit_set_version, limit_set_hash, batch_id FROM runs "
                       "WHERE uuid = ?",
                       (new, i + 1, i + 1, original))
            db.execute("INSERT INTO figures SELECT ?, position, name, value, low, high, "
                       "marginal_low, marginal_high, unit, outcome FROM figures "
                       "WHERE run_uuid = ?", (new, original))
            db.execute("INSERT INTO outbox (run_uuid) VALUES (?)", (new,))
    test.assertEqual(test.waiting(), count)
    test.server.start()


class CutOff(ServerTest):
    def check_whole(self, expected=None):
        # A sync killed before it made the server's tables left nothing there: whole too.
        made = self.server.psql("SELECT to_regclass('runs') IS NOT NULL")[0][0] == "t"
        counts = self.server.psql("SELECT (SELECT count(*) FROM figures f WHERE f.run_uuid = "
                                  "r.uuid) FROM runs r") if made else []
        self.assertEqual({c for [c] in counts} - {str(FIGURES)}, set(), "half a run")
        if expected is not None:
            self.assertEqual(len(counts), expected)
        return len(counts)

    def test_the_server_stopped_in_the_middle_of_a_forward_leaves_no_half_run(self):
        fill_outbox(self, 3000)
        target = self.server.socket_target()
        sync = subprocess.Popen([SIM, "--store-sync", "--store", target], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.env())
        # Stopped once some of the runs are there, before all are.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if int(self.server.psql("SELECT count(*) FROM runs")[0][0]) > 0:
                    break
            except RuntimeError:
                pass
            time.sleep(0.01)
        self.server.stop("immediate")
        out, err = sync.communicate(timeout=60)
        self.assertEqual(sync.returncode, 4, out + err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.server.start()
        there = self.check_whole()
        self.assertLess(there, 3000, "the server was stopped after the whole forward")
        self.assertEqual(self.waiting(), 3000 - there)
        r = self.run_sim("--store-sync", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_whole(3000)
        self.assertEqual(self.waiting(), 0)

    def test_a_sync_killed_mid_way_then_forwarded_twice_is_one_row_a_run(self):
        fill_outbox(self, 1000)
        saved = self.outbox + ".saved"
        shutil.copy(self.outbox, saved)
        target = self.server.socket_target()
        sync = subprocess.Popen([SIM, "--store-sync", "--store", target],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=self.env())
        time.sleep(0.05)
        sync.send_signal(signal.SIGKILL)
        sync.wait(timeout=10)
        self.check_whole()
        r = self.run_sim("--store-sync", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_whole(1000)
        # The same runs once more, as a copy of the outbox from before would send them.
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(self.outbox + suffix):
                os.unlink(self.outbox + suffix)
        shutil.copy(saved, self.outbox)
        r = self.run_sim("--store-sync", "--store", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_whole(1000)


class PanelAnswers(ServerTest):
    """What the operator's panel asks of the store, on this server: the unit tests' cases of
    both backends (tests/unit/store_answers_test.cpp), run here with the server named."""

    def test_the_store_answers_the_panel_from_the_server_and_the_outbox(self):
        unit_tests = os.path.join(os.path.dirname(SIM), "tests", "unit_tests")
        env = self.env()
        env["ADDA_TEST_ANSWERS_SERVER"] = self.server.socket_target()
        listed = subprocess.run([unit_tests, "--gtest_list_tests",
                                 "--gtest_filter=*StoreAnswers.*/Server"],
                                capture_output=True, text=True, timeout=60, env=env)
        cases = [line.split()[0] for line in listed.stdout.splitlines() if line.startswith("  ")]
        self.assertEqual(len(cases), 3, listed.stdout)
        for case in cases:
            with self.subTest(case=case):
                # Each case on an empty server of its own.
                self.server.psql("DROP TABLE IF EXISTS readings, figures, runs, adda_store CASCADE")
                r = subprocess.run([unit_tests, f"--gtest_filter=*StoreAnswers.{case}"],
                                   capture_output=True, text=True, timeout=120, env=env)
                self.assertEqual(r.returncode, 0, r.stdout[-4000:] + r.stderr)
                # It ran on the server: it was not skipped.
                self.assertIn("[  PASSED  ] 1 test.", r.stdout)
                self.assertNotIn("SKIPPED", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
