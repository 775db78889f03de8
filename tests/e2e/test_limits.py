# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: a run checked against a limit set in a TOML file (--limits, --check-limits, the
station's "limits = FILE"), and the set's id, version and fingerprint in every result."""

import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
from test_program import SIM  # noqa: E402
from test_store import clean_env, run  # noqa: E402

# 1280, 1284 and 1288 counts: 38, 39 and 40 %RH.
KNOWN = "1280\n0x504\n1288\n"

SET = """id = "adda-loopback"
version = "3"
part = "P-12"

[humidity]
low = 30
high = 60
warn_low = 35
warn_high = 55
unit = "%RH"

[noise]
high = 20
"""


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-limits-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.samples = self.write("samples", KNOWN)
        self.set = self.write("set.toml", SET)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def sha256(self, path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()


class LimitSets(Scratch):
    def test_the_set_checks_the_run_and_is_named_in_every_result(self):
        store = self.path("runs.db")
        junit = self.path("r.xml")
        page = self.path("r.html")
        r = run("--samples", "3", "--sample-file", self.samples, "--limits", self.set,
                "--store", store, "--serial", "SN1", "--junit", junit, "--html", page, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        summary = json.loads(r.stdout)
        digest = self.sha256(self.set)
        self.assertEqual(summary["limits"]["set"],
                         {"id": "adda-loopback", "version": "3", "sha256": digest})
        self.assertEqual(summary["limits"]["humidity"], [30, 60])
        self.assertEqual(summary["limits"]["warn_humidity"], [35, 55])
        self.assertEqual(summary["limits"]["noise"], 20)
        # The set is for one part number: the run's, when --part names none.
        self.assertEqual(summary["part"], "P-12")
        properties = {p.get("name"): p.get("value")
                      for p in ET.parse(junit).getroot().iter("property")}
        self.assertEqual(properties["limit.set.id"], "adda-loopback")
        self.assertEqual(properties["limit.set.version"], "3")
        self.assertEqual(properties["limit.set.sha256"], digest)
        self.assertEqual(properties["limit.humidity"], "30:60")
        with open(page) as f:
            html = f.read()
        self.assertIn("<tr><th>Limit set</th><td>adda-loopback version 3 (SHA-256 " + digest,
                      html)
        with sqlite3.connect(store) as db:
            self.assertEqual(
                db.execute("SELECT limit_set_id, limit_set_version, limit_set_hash, part FROM "
                           "runs").fetchall(),
                [("adda-loopback", "3", digest, "P-12")])

    def test_a_reading_outside_the_sets_limit_fails_the_run(self):
        tight = self.write("tight.toml", 'id = "t"\nversion = "1"\n[humidity]\nhigh = 39\n')
        r = run("--samples", "3", "--sample-file", self.samples, "--limits", tight, "--json")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(json.loads(r.stdout)["limits"]["humidity"], [None, 39])

    def test_without_a_set_the_results_name_none(self):
        store = self.path("runs.db")
        r = run("--samples", "1", "--sample-file", self.samples, "--expect-humidity", "30:60",
                "--store", store, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(json.loads(r.stdout)["limits"]["set"])
        with sqlite3.connect(store) as db:
            self.assertEqual(
                db.execute("SELECT limit_set_id, limit_set_version, limit_set_hash FROM "
                           "runs").fetchall(), [(None, None, None)])

    def test_check_limits_prints_the_set_as_understood(self):
        r = run("--check-limits", self.set)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout.splitlines(), [
            "limit set adda-loopback version 3",
            "part      P-12",
            "sha256    " + self.sha256(self.set),
            "humidity  limit 30 to 60 %RH, marginal band 35 to 55 %RH",
            "voltage   limit none, marginal band none",
            "noise     limit at most 20 counts, marginal band none"])

    def test_the_stations_configuration_names_its_set(self):
        config = self.write("store.conf", "limits = " + self.set + "\n")
        env = clean_env(ADDA_TEST_CONFIG=config)
        r = run("--samples", "1", "--sample-file", self.samples, "--json", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        summary = json.loads(r.stdout)
        self.assertEqual(summary["limits"]["set"]["id"], "adda-loopback")
        self.assertEqual(summary["limits_name"], "limit set adda-loopback version 3")
        # A set the configuration names that is wrong is one line naming both files.
        self.write("set.toml", 'id = "x"\n')
        r = run("--samples", "1", "--sample-file", self.samples, env=env)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.splitlines(), [
            "adda_test_sim: " + self.set + ": the limit set has no version (the limit set named "
            "in " + config + ")"])

    def test_limits_on_the_command_line_never_drop_the_stations_set(self):
        config = self.write("store.conf", "limits = " + self.set + "\n")
        env = clean_env(ADDA_TEST_CONFIG=config)
        out = self.path("r.xml")
        refused = ("adda_test_sim: --expect-* and --warn-* are refused while the limit set "
                   "'adda-loopback' version 3 named in " + config + " is in force; give --limits "
                   "none to judge the run by the command line's limits alone (an engineering run)")
        for extra in (["--expect-noise", "30"], ["--expect-humidity", "10:90", "--warn-humidity",
                                                 "20:70"],
                      ["--expect-voltage", "0:5", "--expect-noise", "30", "--warn-noise", "3"]):
            with self.subTest(extra=extra):
                r = run("--humidity", "75", "--samples", "1", "--junit", out, *extra, env=env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.splitlines(), [refused])
                self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(out))
        # The unit at 75 %RH is judged by the station's set, and fails it.
        r = run("--humidity", "75", "--samples", "1", "--junit", out, env=env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("\nlimits    limit set adda-loopback version 3\n", r.stdout)
        properties = {p.get("name"): p.get("value")
                      for p in ET.parse(out).getroot().iter("property")}
        self.assertEqual(properties["limits"], "limit set adda-loopback version 3")
        # --limits none: an engineering run, by the command line's limits or by none at all.
        for extra, name in ((["--expect-noise", "30"], "command-line limits"), ([], "no limits")):
            with self.subTest(extra=extra):
                page = self.path("r.html")
                r = run("--humidity", "75", "--samples", "1", "--limits", "none", *extra,
                        "--json", "--html", page, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                summary = json.loads(r.stdout)
                self.assertIsNone(summary["limits"]["set"])
                self.assertEqual(summary["limits_name"], name)
                with open(page) as f:
                    self.assertIn("<tr><th>Limits</th><td>" + name + "</td></tr>", f.read())

    def test_a_batch_names_the_limits_its_cards_were_judged_by(self):
        config = self.write("store.conf", "limits = " + self.set + "\n")
        env = clean_env(ADDA_TEST_CONFIG=config)
        page = self.path("b.html")
        cards = ["--word", "1280", "--card", "02:00.0,humidity=75", "--all-cards"]
        r = run(*cards, "--samples", "2", "--html", page, env=env)
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stdout.splitlines()
        # Failed by the set's humidity limit, as the card's line says.
        self.assertRegex(lines[1], r"^card 0000:02:00\.0  serial -  fail: 2 of 2 readings above "
                                   r"60 %RH  readings 2 ")
        self.assertRegex(lines[-1], r"  limits limit set adda-loopback version 3$")
        with open(page) as f:
            self.assertIn("<p>Limits: limit set adda-loopback version 3</p>", f.read())
        r = run(*cards, "--samples", "2", "--expect-noise", "30", env=env)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--expect-* and --warn-* are refused while the limit set", r.stderr)
        r = run(*cards, "--samples", "2", "--limits", "none", "--expect-noise", "30", "--json",
                env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout)
        self.assertEqual(got["batch"]["limits_name"], "command-line limits")
        self.assertEqual([c["limits_name"] for c in got["cards"]], ["command-line limits"] * 2)


class Refusals(Scratch):
    def fifo(self):
        """A FIFO that nothing writes: a read of it would wait for good."""
        path = self.path("fifo.toml")
        if not os.path.exists(path):
            os.mkfifo(path)
        return path

    def test_each_refusal_is_status_2_with_one_line_and_no_output(self):
        bad = self.write("bad.toml", 'id = "a"\nversion = "1"\n\n[voltage]\nlow = 3\nhigh = 2\n')
        other = self.write("other.toml", 'id = "a"\nversion = "1"\npart = "P-12"\n')
        out = self.path("r.xml")
        cases = [
            (["--limits", bad], bad + ":5: voltage: low 3 is above high 2"),
            (["--limits", self.path("none.toml")],
             self.path("none.toml") + ": No such file or directory"),
            (["--limits", self.dir], self.dir + ": is a folder, not a limit file"),
            # A FIFO is never waited on, a device never read into memory.
            (["--limits", self.fifo()], self.fifo() + ": is a FIFO, not a limit file"),
            (["--limits", "/dev/zero"], "/dev/zero: is not a regular file, not a limit file"),
            (["--limits", self.set, "--expect-humidity", "30:40"],
             "--limits gives the run's limits: give no --expect-* or --warn-* with it"),
            (["--warn-noise", "3", "--limits", self.set],
             "--limits gives the run's limits: give no --expect-* or --warn-* with it"),
            (["--limits", other, "--part", "P-13"],
             "--part 'P-13' is not the part the limit set 'a' version 1 is for ('P-12')"),
        ]
        for extra, line in cases:
            with self.subTest(extra=extra):
                r = run("--samples", "1", "--sample-file", self.samples, "--junit", out, *extra)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.splitlines(), ["adda_test_sim: " + line])
                self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(out))

    def test_check_limits_refuses_a_bad_file_and_other_options(self):
        bad = self.write("bad.toml", 'id = "a"\nversion = "1"\nsize = 3\n')
        r = run("--check-limits", bad)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.splitlines(), [
            "adda_test_sim: " + bad + ":3: unknown key 'size' (the keys are id, version, part, "
            "humidity, voltage and noise)"])
        r = run("--check-limits", self.dir)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr.splitlines(),
                         ["adda_test_sim: " + self.dir + ": is a folder, not a limit file"])
        r = run("--check-limits", self.fifo())
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr.splitlines(),
                         ["adda_test_sim: " + self.fifo() + ": is a FIFO, not a limit file"])
        for other in (("--samples", "1"), ("--stats",), ("--json",)):
            r = run("--check-limits", self.set, *other)
            self.assertEqual(r.returncode, 2)
            self.assertEqual(r.stdout, "")
            self.assertIn("--check-limits checks a file and runs no test", r.stderr)

    def test_limits_belong_to_a_run(self):
        for given in (self.set, "none"):
            r = run("--limits", given)
            self.assertEqual(r.returncode, 2)
            self.assertEqual(r.stderr.splitlines(), [
                "adda_test_sim: --limits belongs to an unattended run: give --samples, "
                "--duration or --from-record"])
        r = run("--stats", "--limits", "none")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--stats runs no test", r.stderr)


if __name__ == "__main__":
    unittest.main()
