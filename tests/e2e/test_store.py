# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: the results store (--store, --history) in real SQLite files.

Each run is written when it starts and completed at its end; the files are read back here with
Python's own sqlite3, as another program of the line would read them.
"""

import json
import os
import random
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
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
from test_program import SIM  # noqa: E402

# 1280, 1284 and 1288 counts: 2.5, 2.5078125 and 2.515625 V, 38, 39 and 40 %RH.
KNOWN = "1280\n0x504\n1288\n"


# No store from the machine's own configuration or the caller's environment.
NO_CONFIG = "/nonexistent/adda-test/store.conf"


def clean_env(**values):
    env = {k: v for k, v in os.environ.items() if k not in ("ADDA_TEST_STORE", "ADDA_TEST_CONFIG")}
    env["ADDA_TEST_CONFIG"] = NO_CONFIG
    env.update(values)
    return env


def run(*args, timeout=60, env=None):
    return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=timeout,
                          env=clean_env() if env is None else env)


def rows(path, sql, *params):
    with sqlite3.connect(path) as db:
        return db.execute(sql, params).fetchall()


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-store-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.store = os.path.join(self.dir, "runs.db")
        self.samples = os.path.join(self.dir, "samples")
        with open(self.samples, "w") as f:
            f.write(KNOWN)

    def path(self, name):
        return os.path.join(self.dir, name)


class Keeping(Scratch):
    def test_a_run_is_kept_with_its_identity_figures_and_verdict(self):
        serial = "SN'; DROP TABLE runs; --\"x"
        junit = self.path("r.xml")
        r = run("--samples", "3", "--sample-file", self.samples, "--store", self.store,
                "--serial", serial, "--part", "P-1", "--lot", "L 7", "--operator", "ann",
                "--station", "line-2", "--expect-humidity", "30:45", "--junit", junit,
                "--html", self.path("r.html"), "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        summary = json.loads(r.stdout)
        for key, value in (("serial", serial), ("part", "P-1"), ("lot", "L 7"),
                           ("operator", "ann"), ("station", "line-2")):
            self.assertEqual(summary[key], value)
        properties = {p.get("name"): p.get("value")
                      for p in ET.parse(junit).getroot().iter("property")}
        self.assertEqual(properties["part"], "P-1")
        self.assertEqual(properties["lot"], "L 7")
        self.assertEqual(properties["operator"], "ann")
        self.assertEqual(properties["station"], "line-2")
        with open(self.path("r.html"), encoding="utf-8") as f:
            page = f.read()
        for name, value in (("Part", "P-1"), ("Lot", "L 7"), ("Operator", "ann"),
                            ("Station", "line-2")):
            self.assertIn(f"<tr><th>{name}</th><td>{value}</td></tr>", page)

        [(uuid, verdict, stored_serial, part, lot, operator, station, attempt, readings,
          simulated, slot, command)] = rows(
            self.store, "SELECT uuid, verdict, serial, part, lot, operator, station, attempt, "
            "readings, simulated, slot, command FROM runs")
        self.assertEqual((verdict, stored_serial, part, lot, operator, station, attempt,
                          readings, simulated, slot),
                         ("pass", serial, "P-1", "L 7", "ann", "line-2", 1, 3, 1,
                          summary["card"]["slot"]))
        self.assertRegex(uuid, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                               r"[0-9a-f]{12}$")
        self.assertIn("--serial '", command)
        figures = dict((name, (value, low, high, outcome)) for name, value, low, high, outcome in
                       rows(self.store, "SELECT name, value, low, high, outcome FROM figures "
                            "WHERE run_uuid = ?", uuid))
        self.assertEqual(figures["humidity.min"], (38.0, 30.0, 45.0, "pass"))
        self.assertEqual(figures["humidity.max"], (40.0, 30.0, 45.0, "pass"))
        self.assertEqual(figures["sample.min"][0], 1280.0)
        self.assertEqual(figures["sample.max"][0], 1288.0)
        self.assertEqual(figures["noise"], (8.0, None, None, "skipped"))

    def test_the_readings_themselves_only_when_asked(self):
        for serial, extra in (("SN-R", ["--store-readings"]), ("SN-N", [])):
            r = run("--samples", "3", "--sample-file", self.samples, "--store", self.store,
                    "--serial", serial, *extra)
            self.assertEqual(r.returncode, 0, r.stderr)
        stored = rows(self.store, "SELECT r.serial, d.first, d.data FROM readings d JOIN runs r "
                      "ON r.uuid = d.run_uuid")
        self.assertEqual(len(stored), 1, "only the run that asked for them")
        serial, first, data = stored[0]
        self.assertEqual((serial, first), ("SN-R", 0))
        values = struct.unpack("<6h", data)
        self.assertEqual(list(zip(values[0::2], values[1::2])),
                         [(1280, 38), (1284, 39), (1288, 40)])

    def test_history_lists_the_units_runs_oldest_first_with_their_attempts(self):
        for limit in ("30:45", ":39", "30:45"):
            r = run("--samples", "3", "--sample-file", self.samples, "--store", self.store,
                    "--serial", "SN-1", "--expect-humidity", limit)
            self.assertIn(r.returncode, (0, 1), r.stderr)
        run("--samples", "1", "--word", "1280", "--store", self.store, "--serial", "SN-2")
        r = run("--history", "SN-1", "--store", self.store)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 3, r.stdout)
        for number, (line, verdict) in enumerate(zip(lines, ("pass", "fail", "pass")), 1):
            self.assertRegex(line, rf"^attempt {number}  \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d  "
                                   rf"{verdict}  3 readings  humidity 38 to 40 %RH")
        self.assertIn("humidity 38 to 40 %RH (fail)", lines[1])
        # What failed, and the voltages with the value line's five decimals.
        self.assertIn("  failed: humidity above 39 %RH, the highest 40  station ", lines[1])
        self.assertNotIn("failed:", lines[0] + lines[2])
        self.assertRegex(lines[0], r"  voltage \d\.\d{5} to \d\.\d{5} V  ")

        r = run("--history", "SN-1", "--store", self.store, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = json.loads(r.stdout)
        self.assertEqual([(x["attempt"], x["verdict"]) for x in runs],
                         [(1, "pass"), (2, "fail"), (3, "pass")])
        self.assertEqual(runs[0]["started"] <= runs[1]["started"] <= runs[2]["started"], True)
        humidity_max = [f for f in runs[1]["figures"] if f["name"] == "humidity.max"]
        self.assertEqual(humidity_max[0]["outcome"], "fail")
        self.assertEqual(humidity_max[0]["high"], 39)
        self.assertEqual([x["failure"] for x in runs],
                         [None, "humidity above 39 %RH, the highest 40", None])
        self.assertEqual([x["limit_set"] for x in runs], [None] * 3)

        r = run("--history", "SN-9", "--store", self.store)
        self.assertEqual((r.returncode, r.stdout), (0, "no run of SN-9 in the store\n"))
        # Only read: a store that is not there is not made.
        missing = self.path("none/runs.db")
        for args in (["--history", "SN-1"], ["--store-status"]):
            r = run(*args, "--store", missing)
            self.assertEqual((r.returncode, r.stdout), (4, ""))
            self.assertRegex(r.stderr, f"^adda_test_sim: the store {missing}: unable to open "
                                       r"database file \(No such file or directory\)\n$")
        self.assertFalse(os.path.exists(self.path("none")))
        r = run("--history", "SN-9", "--store", self.store, "--json")
        self.assertEqual((r.returncode, r.stdout), (0, "[]\n"))

    def test_history_and_identity_options_are_checked_as_serial_is(self):
        cases = [
            (["--history", "SN-1"], "--history needs a results store: give --store TARGET, or "
                                    f"set ADDA_TEST_STORE or the store in {NO_CONFIG}"),
            (["--store", self.store], "--store belongs to an unattended run, --history, "
                                      "--store-sync or --store-status"),
            (["--from-record", self.samples, "--store", self.store],
             "--from-record reads no card, so it keeps nothing in the store: it takes no "
             "--store"),
            (["--history", "SN-1", "--store", self.store, "--samples", "2"],
             "--history runs no test: it takes only --store, --part and --json"),
            (["--history", "x" * 65, "--store", self.store],
             f"--history: '{'x' * 64}'... is not 1 to 64 printable characters"),
            (["--samples", "2", "--operator", "a\tb"],
             "--operator: 'a\\x09b' is not 1 to 64 printable characters"),
            (["--samples", "2", "--part", ""], "--part: '' is not 1 to 64 printable characters"),
            (["--samples", "1", "--store-readings"], "--store-readings needs a results store: "
             f"give --store TARGET, or set ADDA_TEST_STORE or the store in {NO_CONFIG}"),
            (["--from-record", self.samples, "--store-readings"],
             "--store-readings belongs to an unattended run of a card: give --samples or "
             "--duration"),
            (["--lot", "L1"], "--lot belongs to an unattended run: give --samples, --duration "
                              "or --from-record"),
            (["--station", "s"], "--station belongs to an unattended run: give --samples, "
                                 "--duration or --from-record"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertEqual(r.stderr, f"adda_test_sim: {line}\n")
        self.assertFalse(os.path.exists(self.store), "nothing was stored")


class Configuration(Scratch):
    def config(self, text):
        path = self.path("store.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def stored(self, path):
        return rows(path, "SELECT serial FROM runs") if os.path.exists(path) else []

    def test_the_file_then_the_environment_then_the_command_line(self):
        home = self.path("home")
        os.mkdir(home)
        os.makedirs(os.path.join(home, ".local/share"))
        config = self.config("# the station's store\nstore = ~/.local/share/adda-test/runs.db\n")
        in_file = os.path.join(home, ".local/share/adda-test/runs.db")
        in_env = self.path("env.db")
        on_line = self.path("line.db")
        cases = [
            ("file", {}, []),
            ("env", {"ADDA_TEST_STORE": in_env}, []),
            ("line", {"ADDA_TEST_STORE": in_env}, ["--store", on_line]),
            ("none", {"ADDA_TEST_STORE": ""}, []),
        ]
        for serial, env, args in cases:
            r = run("--samples", "1", "--word", "1280", "--serial", serial, *args,
                    env=clean_env(ADDA_TEST_CONFIG=config, HOME=home, **env))
            self.assertEqual((r.returncode, r.stderr), (0, ""), serial)
        self.assertEqual(self.stored(in_file), [("file",)])
        self.assertEqual(self.stored(in_env), [("env",)])
        self.assertEqual(self.stored(on_line), [("line",)])
        r = run("--history", "file", env=clean_env(ADDA_TEST_CONFIG=config, HOME=home))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^attempt 1  .*  pass  1 readings")

    def test_a_configuration_not_understood_ends_the_run_before_it_begins(self):
        config = self.config("store: /tmp/x.db\n")
        trace = self.path("trace")
        r = run("--samples", "1", "--word", "1280", "--trace", trace,
                env=clean_env(ADDA_TEST_CONFIG=config))
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, f"adda_test_sim: {config} line 1: not KEY = VALUE\n")
        self.assertFalse(os.path.exists(trace), "nothing ran")
        # The menu and --list keep no run: they do not read it.
        r = run("--list", env=clean_env(ADDA_TEST_CONFIG=config))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_the_panels_keys_are_checked_but_a_run_takes_its_own_command_line(self):
        db = self.path("runs.db")
        config = self.config(f"store = {db}\nstation = bench-9\noperator = ann\npart = P-1\n"
                             "lot = L-1\nsamples = 50\nstart = auto\nbell = off\n"
                             "serial_pattern = SN[0-9]+\n")
        r = run("--samples", "1", "--word", "1280", "--serial", "any",
                env=clean_env(ADDA_TEST_CONFIG=config))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(rows(db, "SELECT serial, station = ?, operator, part, lot, readings "
                                  "FROM runs", socket.gethostname()),
                         [("any", 1, None, None, None, 1)])
        trace = self.path("trace")
        for line, error in (("bell = yes", "bell: 'yes' is not on or off"),
                            ("samples = 0", "samples: '0' is not a count from 1 to 1000000"),
                            ("serial_pattern = (SN", "serial_pattern '(SN': Unmatched ( or \\(")):
            with self.subTest(line=line):
                config = self.config(f"store = {db}\n{line}\n")
                r = run("--samples", "1", "--word", "1280", "--trace", trace,
                        env=clean_env(ADDA_TEST_CONFIG=config))
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (2, "", f"adda_test_sim: {config} line 2: {error}\n"))
                self.assertFalse(os.path.exists(trace), "nothing ran")

    def test_a_fifo_or_a_device_as_the_file_ends_the_run_at_once(self):
        fifo = self.path("fifo.conf")
        os.mkfifo(fifo)
        for config, line in ((fifo, f"{fifo}: is a FIFO, not a file"),
                             ("/dev/zero", "/dev/zero: is a device, not a file")):
            with self.subTest(config=config):
                r = run("--samples", "1", "--word", "1280", timeout=20,
                        env=clean_env(ADDA_TEST_CONFIG=config))
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (4, "", f"adda_test_sim: {line}\n"))

    def test_a_quoted_value_is_the_text_in_the_quotes_and_a_key_is_given_once(self):
        config = self.config(f'store = "{self.store}"\n')
        r = run("--samples", "1", "--word", "1280", "--serial", "Q1",
                env=clean_env(ADDA_TEST_CONFIG=config))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.stored(self.store), [("Q1",)])
        config = self.config(f"store = {self.store}\nstore = {self.path('other.db')}\n")
        r = run("--samples", "1", "--word", "1280", env=clean_env(ADDA_TEST_CONFIG=config))
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, f"adda_test_sim: {config} line 2: store is given again "
                                   "(first on line 1): give it once\n")
        self.assertFalse(os.path.exists(self.path("other.db")))

    def test_the_installed_file_names_no_store(self):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "../../packaging/store.conf")
        with open(source) as f:
            lines = [line for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(lines, [])
        r = run("--samples", "1", "--word", "1280", env=clean_env(ADDA_TEST_CONFIG=source))
        self.assertEqual((r.returncode, r.stderr), (0, ""))


class Concurrency(Scratch):
    def test_fifty_runs_of_one_serial_at_once_are_fifty_complete_rows_attempts_1_to_50(self):
        runs = [subprocess.Popen([SIM, "--samples", "3", "--sample-file", self.samples,
                                  "--store", self.store, "--serial", "SN-8",
                                  "--expect-humidity", "30:45"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=clean_env())
                for _ in range(50)]
        for p in runs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(err, "")
        stored = rows(self.store, "SELECT verdict, readings, attempt, "
                      "(SELECT count(*) FROM figures WHERE run_uuid = uuid) FROM runs")
        self.assertEqual(len(stored), 50)
        self.assertEqual({(v, n, f) for v, n, _, f in stored}, {("pass", 3, 11)})
        self.assertEqual(sorted(a for _, _, a, _ in stored), list(range(1, 51)))


class Until(Scratch):
    def test_until_a_day_ends_before_the_next_days_first_millisecond(self):
        r = run("--samples", "1", "--word", "1280", "--store", self.store)
        self.assertEqual(r.returncode, 0, r.stderr)
        day = 1772496000000  # 2026-03-03, UTC
        with sqlite3.connect(self.store) as db:
            db.execute("DELETE FROM runs")
            for i, ms in enumerate((day - 1, day, day + 86400000 - 1, day + 86400000)):
                db.execute("INSERT INTO runs (uuid, started_unix_ms, ended_unix_ms, station, "
                           "host, program, version, simulated, attempt, verdict, command) "
                           "VALUES (?, ?, ?, 'line-1', 'h', 'adda_test_sim', '1', 1, 1, 'pass', "
                           "'x')", (f"run-{i}", ms, ms + 1000))
        for args, runs in ((("--since", "2026-03-03", "--until", "2026-03-03"), 2),
                           (("--until", "2026-03-03"), 3), (("--since", "2026-03-04"), 1)):
            with self.subTest(args=args):
                r = run("--stats", "--store", self.store, "--json", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([g["runs"] for g in json.loads(r.stdout)], [runs])


class Killed(Scratch):
    def test_a_run_killed_at_any_moment_is_never_a_pass_nor_half_a_run(self):
        rng = random.Random(8)
        for attempt in range(12):
            p = subprocess.Popen([SIM, "--samples", "4", "--sample-file", self.samples,
                                  "--store", self.store, "--serial", "SN-K",
                                  "--expect-humidity", "30:45"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=clean_env())
            time.sleep(rng.uniform(0.0, 1.0))
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=10)
        if not os.path.exists(self.store):
            self.fail("no run got as far as the store in 12 tries")
        stored = rows(self.store, "SELECT verdict, ended_unix_ms, readings, "
                      "(SELECT count(*) FROM figures WHERE run_uuid = uuid) FROM runs")
        self.assertTrue(stored)
        for verdict, ended, readings, figures in stored:
            if verdict == "running":
                self.assertEqual((ended, readings, figures), (None, None, 0))
            else:
                # Killed after its end was written: the whole run, as it ended.
                self.assertEqual((verdict, readings, figures), ("pass", 4, 11))
        r = run("--history", "SN-K", "--store", self.store)
        for line, (verdict, *_rest) in zip(r.stdout.splitlines(), stored):
            self.assertIn("did not finish" if verdict == "running" else "  pass  ", line)
        self.assertIn("running", {v for v, *_ in stored}, "no run was killed mid-way")


class Refusals(Scratch):
    """A store that cannot keep the run: status 4 with one line, and the other reports."""

    def test_no_report_replaces_the_store_or_a_limit_set_by_any_name(self):
        self.assertEqual(run("--samples", "1", "--word", "1280", "--store", self.store).returncode,
                         0)
        limits = self.path("limits.toml")
        with open(limits, "w") as f:
            f.write('id = "adda-loopback"\nversion = "1"\n')
        kept = {path: open(path, "rb").read() for path in (self.store, limits)}
        spelt = os.path.join(self.dir, ".", "runs.db")
        one = ["--samples", "1", "--word", "1280"]
        for args, env, pair in (
                ([*one, "--store", self.store, "--junit", self.store], None, "--junit and --store"),
                ([*one, "--store", self.store, "--html", spelt], None, "--html and --store"),
                (["--stats", "--store", self.store, "--html", spelt], None, "--html and --store"),
                ([*one, "--html", self.store], clean_env(ADDA_TEST_STORE=self.store),
                 "--html and --store"),
                ([*one, "--limits", limits, "--junit", limits], None, "--junit and --limits"),
                # The files SQLite keeps beside the store and the outbox, by any name.
                ([*one, "--store", self.store, "--junit", self.store + "-wal"], None,
                 "--junit and --store"),
                ([*one, "--store", self.store, "--log", spelt + "-shm"], None,
                 "--log and --store"),
                (["--stats", "--store", self.store, "--html", spelt + "-journal"], None,
                 "--html and --store"),
                ([*one, "--junit", self.path("outbox.db-wal")],
                 clean_env(ADDA_TEST_OUTBOX=self.path("outbox.db")),
                 "--junit and the store's outbox")):
            with self.subTest(args=args):
                r = run(*args, env=env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(f"{pair} name the same file", r.stderr)
                for path, data in kept.items():
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), data, f"{path} was written over")

    def check_refused(self, args, expected, prefix=()):
        junit = self.path("r.xml")
        r = subprocess.run([*prefix, SIM, "--samples", "2", "--word", "1280", "--junit", junit,
                            *args], capture_output=True, text=True, timeout=60,
                           env=clean_env())
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertRegex(r.stderr, "^adda_test_sim: the store .*" + expected)
        suite = ET.parse(junit).getroot()
        self.assertEqual(suite.get("errors"), "1")
        self.assertRegex(ET.tostring(suite, encoding="unicode"), expected)
        return r

    def test_a_connection_string_that_does_not_parse_is_refused_and_never_shown(self):
        # An '=' before any '/' is a server's target: a typo is no file's name.
        for target in ("host=127.0.0.1 password=pw-8 user", "host='127.0.0.1 password=pw-8"):
            for given in (["--store", target], ["--store=" + target], []):
                with self.subTest(target=target, given=given[:1]):
                    env = dict(clean_env(), ADDA_TEST_STORE=target)
                    r = subprocess.run([SIM, "--samples", "1", "--json", *given],
                                       capture_output=True, text=True, timeout=60, env=env,
                                       cwd=self.dir)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    [line] = r.stderr.splitlines()
                    self.assertIn("looks like a connection string libpq cannot read", line)
                    self.assertNotIn("pw-8", r.stdout + r.stderr)
                    self.assertEqual(sorted(os.listdir(self.dir)), ["samples"], "no file made")

    def test_a_corrupt_file(self):
        with open(self.store, "wb") as f:
            f.write(os.urandom(16384))
        with open(self.store, "rb") as f:
            before = f.read()
        self.check_refused(["--store", self.store], "file is not a database")
        with open(self.store, "rb") as f:
            self.assertEqual(f.read(), before, "the file is left as it was")

    def test_a_store_of_a_newer_schema(self):
        self.assertEqual(run("--samples", "1", "--word", "1280", "--store",
                             self.store).returncode, 0)
        with sqlite3.connect(self.store) as db:
            db.execute("UPDATE adda_store SET value = '6' WHERE key = 'schema_version'")
        self.check_refused(["--store", self.store],
                           "is of schema version 6, newer than this program's 5")
        r = run("--history", "x", "--store", self.store)
        self.assertEqual(r.returncode, 4)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertEqual(rows(self.store, "SELECT count(*) FROM runs"), [(1,)])

    def test_a_crafted_schema_version_is_named_and_refused_in_every_command(self):
        junit, page = self.path("r.xml"), self.path("r.html")
        for version in ("-3", "-100000000", "99999999999"):
            store = self.path(f"runs{version}.db")
            with self.subTest(version=version):
                # A unit that passed, its reports in place; then the file's version is crafted.
                r = run("--samples", "1", "--word", "1280", "--store", store, "--junit",
                        junit, "--html", page, "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                with sqlite3.connect(store) as db:
                    db.execute("UPDATE adda_store SET value = ? WHERE key = 'schema_version'",
                               (version,))
                named = f"is of schema version '{version}', which no adda_test writes"
                r = run("--samples", "1", "--word", "1280", "--store", store, "--junit",
                        junit, "--html", page, "--json")
                self.assertEqual(r.returncode, 4, r.stderr)
                [line] = r.stderr.splitlines()
                self.assertIn(named, line)
                self.assertEqual(ET.parse(junit).getroot().get("errors"), "1", "no stale PASS")
                with open(page) as f:
                    self.assertNotIn("PASS", f.read())
                for args in (["--history", "SN"], ["--stats"]):
                    r = run(*args, "--store", store)
                    self.assertEqual(r.returncode, 4, r.stderr)
                    [line] = r.stderr.splitlines()
                    self.assertIn(named, line)
                self.assertEqual(rows(store, "SELECT count(*) FROM runs"), [(1,)])

    def test_history_and_stats_need_only_read_access(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run as a user who may only read the store")
        nobody = 65534
        os.chmod(self.dir, 0o755)
        binary = self.path("adda_test_sim")
        shutil.copy(SIM, binary)
        os.chmod(binary, 0o755)
        for serial in ("SN-1", "SN-1", "SN-2"):
            self.assertEqual(run("--samples", "1", "--word", "1280", "--store", self.store,
                                 "--serial", serial).returncode, 0)
        os.chmod(self.store, 0o644)
        with open(self.store, "rb") as f:
            before = f.read()
        # The folder may not be written (no -shm can be made), then the file alone may not be.
        for folder_mode in (0o755, 0o777):
            os.chmod(self.dir, folder_mode)
            for args, expected in ((["--history", "SN-1"], "attempt 2"),
                                   (["--stats", "--json"], '"runs"')):
                with self.subTest(folder=oct(folder_mode), args=args):
                    r = subprocess.run(["setpriv", f"--reuid={nobody}", f"--regid={nobody}",
                                        "--clear-groups", binary, *args, "--store", self.store],
                                       capture_output=True, text=True, timeout=60,
                                       env=clean_env(HOME="/nonexistent"), cwd="/")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn(expected, r.stdout)
                    self.assertEqual(r.stderr, "")
        os.chmod(self.dir, 0o755)
        with open(self.store, "rb") as f:
            self.assertEqual(f.read(), before, "the store is only read")
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("runs.db")),
                         ["runs.db"])

    def test_a_planted_link_or_another_users_file_is_no_store(self):
        other = self.path("other.db")
        self.assertEqual(run("--samples", "1", "--word", "1280", "--store", other).returncode, 0)
        with open(other, "rb") as f:
            before = f.read()
        link = self.path("link.db")
        os.symlink(other, link)
        self.check_refused(["--store", link], "is a symbolic link: name the file itself")
        for args in (["--history", "SN"], ["--stats"]):
            r = run(*args, "--store", link)
            self.assertEqual(r.returncode, 4, r.stderr)
            self.assertIn("is a symbolic link", r.stderr)
        with open(other, "rb") as f:
            self.assertEqual(f.read(), before, "the file the link leads to is left alone")
        if os.geteuid() != 0:
            self.skipTest("needs root to plant a file of another user")
        # Another user's file in a sticky or world-writable folder: refused for root too.
        for mode in (0o1777, 0o1770, 0o777):
            with self.subTest(folder=oct(mode)):
                shared = self.path(f"shared{mode:o}")
                os.mkdir(shared)
                os.chmod(shared, mode)
                planted = os.path.join(shared, "runs.db")
                with open(planted, "w"):
                    pass
                os.chown(planted, 65534, 65534)
                self.check_refused(["--store", planted], r"belongs to another user \(uid 65534\) "
                                   "in a sticky or world-writable folder: not opened")
                self.assertEqual(os.path.getsize(planted), 0, "nothing is written into it")

    def test_a_new_store_and_its_folders_are_this_users_alone(self):
        store = self.path("station/runs/runs.db")
        r = subprocess.run([SIM, "--samples", "1", "--word", "1280", "--store", store],
                           capture_output=True, text=True, timeout=60, env=clean_env(),
                           umask=0o022)
        self.assertEqual(r.returncode, 0, r.stderr)
        for path, mode in ((self.path("station"), 0o700), (self.path("station/runs"), 0o700),
                           (store, 0o600)):
            self.assertEqual(os.stat(path).st_mode & 0o7777, mode, path)

    def test_an_end_the_store_cannot_take_is_an_error_everywhere_and_waits_beside_it(self):
        one = ["--samples", "1", "--word", "1280", "--store", self.store]
        self.assertEqual(run(*one).returncode, 0)
        with sqlite3.connect(self.store) as db:
            db.execute("CREATE TRIGGER no_end BEFORE UPDATE ON runs BEGIN "
                       "SELECT RAISE(ABORT, 'database or disk is full'); END")
        junit, page = self.path("r.xml"), self.path("r.html")
        r = run(*one, "--serial", "SN-9", "--junit", junit, "--html", page, "--json")
        self.assertEqual(r.returncode, 4, r.stderr)
        summary = json.loads(r.stdout)
        self.assertEqual(summary["verdict"], "error")
        self.assertIn("database or disk is full", summary["error"])
        self.assertIn(f"the run's end is kept in {self.store}-ends", summary["error"])
        self.assertEqual(ET.parse(junit).getroot().get("errors"), "1")
        with open(page) as f:
            self.assertIn("database or disk is full", f.read())
        self.assertEqual(rows(self.store, "SELECT verdict FROM runs WHERE serial = 'SN-9'"),
                         [("running",)])
        with sqlite3.connect(self.store) as db:
            db.execute("DROP TRIGGER no_end")
        # The next run writes the end that waited: no finished run stays running.
        self.assertEqual(run(*one).returncode, 0)
        self.assertEqual(rows(self.store, "SELECT verdict, ended_unix_ms IS NOT NULL FROM runs "
                              "WHERE serial = 'SN-9'"), [("pass", 1)])
        self.assertFalse(os.path.exists(self.store + "-ends"))

    def namespace(self):
        if shutil.which("unshare") is None:
            self.skipTest("needs unshare (util-linux)")
        probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a private mount namespace here: " + probe.stderr.strip())
        # Root in a user namespace of its own: the mounts below are this test's alone, and no
        # permission check is passed over by the real root's privilege.
        return ["unshare", "-rm", "sh", "-c"]

    def test_a_read_only_store(self):
        ns = self.namespace()
        folder = self.path("ro")
        os.mkdir(folder)
        store = os.path.join(folder, "runs.db")
        self.assertEqual(run("--samples", "1", "--word", "1280", "--store", store).returncode, 0)
        self.check_refused(["--store", store], "Read-only file system",
                           prefix=[*ns, f'mount --bind {folder} {folder} && '
                                   f'mount -o remount,bind,ro {folder} && exec "$0" "$@"'])

    def test_a_full_disk(self):
        ns = self.namespace()
        folder = self.path("full")
        os.mkdir(folder)
        store = os.path.join(folder, "runs.db")
        self.check_refused(["--store", store], "database or disk is full",
                           prefix=[*ns, f'mount -t tmpfs -o size=64k tmpfs {folder} && '
                                   f'head -c 65536 /dev/zero > {folder}/filler 2>/dev/null; '
                                   f'exec "$0" "$@"'])


if __name__ == "__main__":
    unittest.main(verbosity=2)
