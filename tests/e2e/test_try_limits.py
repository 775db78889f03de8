# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: a candidate limit set tried on the stored runs (--stats --try-limits).

The runs are written into a store as test_stats does; which runs a candidate turns is worked
out here by hand from their figures, and the capability from test_stats' own computation.
"""

import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pg_server  # noqa: E402
from test_program import SIM  # noqa: E402
from test_stats import Store, capability  # noqa: E402
from test_store import run  # noqa: E402

# Tighter at the top than the set the runs were judged by (30..60), looser at the bottom.
CANDIDATE = """id = "adda-loopback"
version = "4"
part = "P-12"

[humidity]
low = 25
high = 50
unit = "%RH"

[noise]
high = 20
"""


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class TryLimits(Store):
    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def tried(self, *args, status=0):
        r = run("--stats", "--store", self.store, *args)
        self.assertEqual(r.returncode, status, r.stderr)
        return r

    def fill(self):
        # Each unit's humidity mean; its readings lie 1 %RH either side of it.
        self.add(45, serial="A", version="3")                    # 46 at most: stays a pass
        self.add(52, serial="B", version="3")                    # 53 above 50: pass -> fail
        self.add(62, serial="C", verdict="fail", version="3")    # fails both sets
        self.add(45, serial="C", version="3")                    # its retest passes both
        self.add(49.5, serial="D", version="3")                  # 50.5 above 50: pass -> fail
        self.add(55, serial="E", verdict="error", version="3")   # an error stays one
        self.add(29, serial="F", verdict="fail", version="3")    # 28 below 30, not 25: -> pass

    def test_a_tighter_limit_turns_exactly_the_units_it_reaches(self):
        self.fill()
        candidate = self.write("candidate.toml", CANDIDATE)
        before = digest(self.store)
        r = self.tried("--json", "--try-limits", candidate)
        got = json.loads(r.stdout)
        tried = got["try_limits"]
        self.assertEqual(tried["candidate"], "adda-loopback version 4")
        self.assertEqual(tried["units"], 6)
        self.assertAlmostEqual(tried["first_pass_yield_then"], 3 / 6)  # A, B, D
        self.assertEqual(tried["first_pass_yield_then"], got["stats"][0]["first_pass_yield"])
        self.assertAlmostEqual(tried["first_pass_yield_now"], 2 / 6)   # A, F
        # The stats themselves are as --stats alone gives them.
        alone = json.loads(self.tried("--json").stdout)
        self.assertEqual(got["stats"], alone)
        changed = [(c["serial"], c["attempt"], c["then"], c["now"], c["checks"])
                   for c in tried["changed"]]
        self.assertEqual(changed, [("B", 1, "pass", "fail", ["humidity 53"]),
                                   ("D", 1, "pass", "fail", ["humidity 50.5"]),
                                   ("F", 1, "fail", "pass", ["humidity 28"])])
        [judged] = tried["judged_by"]
        self.assertEqual(judged["heading"], "limit set adda-loopback version 3")
        humidity = judged["measurements"]["humidity"]
        self.assertEqual((humidity["then"]["low"], humidity["then"]["high"]), (30, 60))
        self.assertEqual((humidity["now"]["low"], humidity["now"]["high"]), (25, 50))
        # The text gives the same, one line a run.
        text = self.tried("--try-limits", candidate).stdout
        self.assertIn("first-pass yield 50.0 % then, 33.3 % under the candidate", text)
        self.assertIn("  B  attempt 1  pass -> fail  humidity 53\n", text)
        self.assertIn("  F  attempt 1  fail -> pass  humidity 28\n", text)
        # The page has a section of its own.
        page = os.path.join(self.dir, "page.html")
        self.tried("--try-limits", candidate, "--html", page)
        with open(page) as f:
            html = f.read()
        self.assertIn('<section class="try-limits">', html)
        self.assertIn("<td>D</td><td>1</td><td>pass</td><td>fail</td><td>humidity 50.5</td>", html)
        self.assertLess(html.index('class="try-limits"'), html.rindex("</body>"))
        tidy = subprocess.run(["tidy", "-q", "-errors", page], capture_output=True, text=True)
        self.assertEqual(tidy.returncode, 0, tidy.stderr)
        # Nothing was stored: the file's bytes are the same.
        self.assertEqual(digest(self.store), before)

    def test_a_first_attempt_before_the_window_is_judged_where_it_lies(self):
        self.add(52, serial="G", version="3")                    # day 0: a pass, 53 at most
        self.add(45, serial="G", version="3", day=2)             # its retest, day 2
        self.add(45, serial="H", version="3", day=2)
        candidate = self.write("candidate.toml", CANDIDATE)
        since = "2026-03-03"  # day 1 on: G's first attempt is outside
        got = json.loads(self.tried("--json", "--since", since, "--try-limits",
                                    candidate).stdout)
        tried = got["try_limits"]
        self.assertEqual(tried["units"], 2)
        # The yield then is --stats' own, by the same definition.
        [group] = got["stats"]
        self.assertEqual(tried["first_pass_yield_then"], group["first_pass_yield"])
        self.assertAlmostEqual(tried["first_pass_yield_then"], 1.0)
        self.assertAlmostEqual(tried["first_pass_yield_now"], 0.5)  # G's first is a fail now
        # Only the selected runs are listed; G's retest (45) stays a pass.
        self.assertEqual(tried["changed"], [])

    def test_capability_against_both_sets(self):
        points = [40 + (i * 37 % 11) * 0.7 for i in range(32)]
        for i, point in enumerate(points):
            self.add(point, serial="SN%d" % i, version="3")
        candidate = self.write("candidate.toml", CANDIDATE)
        tried = json.loads(self.tried("--json", "--try-limits", candidate).stdout)["try_limits"]
        humidity = tried["judged_by"][0]["measurements"]["humidity"]
        self.assertEqual(humidity["n"], 32)
        for side, low, high in (("then", 30, 60), ("now", 25, 50)):
            expected = capability(points, low, high)
            for figure in ("cpk", "ppk"):
                self.assertAlmostEqual(humidity[side][figure], expected[figure], delta=1e-9,
                                       msg=(side, figure))

    def test_refusals_change_nothing(self):
        self.fill()
        other = self.write("other.toml", CANDIDATE.replace('part = "P-12"', 'part = "P-99"'))
        bad = self.write("bad.toml", 'id = "a"\nversion = "1"\n\n[voltage]\nlow = 3\nhigh = 2\n')
        before = digest(self.store)
        cases = [
            ("a candidate of another part", ["--try-limits", other],
             "--try-limits: the limit set 'adda-loopback' version 4 is for part 'P-99', and "
             "selected runs are of part 'P-12' (--part 'P-99' selects its runs)"),
            ("a file that is no limit set", ["--try-limits", bad],
             "--try-limits: " + bad + ":5: voltage: low 3 is above high 2"),
            ("a file not there", ["--try-limits", os.path.join(self.dir, "none.toml")],
             "none.toml"),
            ("without --stats", None, "give --stats"),
        ]
        for name, args, message in cases:
            with self.subTest(case=name):
                if args is None:
                    r = run("--store", self.store, "--try-limits", other)
                else:
                    r = run("--stats", "--store", self.store, "--json", *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(message, r.stderr)
        self.assertEqual(digest(self.store), before)
        # A candidate for any part (none named) is tried on any runs.
        anyone = self.write("any.toml", CANDIDATE.replace('part = "P-12"\n', ""))
        self.tried("--try-limits", anyone)
        with sqlite3.connect(self.store) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM runs").fetchone()[0], 7)


class ServerTryLimits(pg_server.ServerClass, unittest.TestCase):
    """The same on a real PostgreSQL server: the candidate judged on its runs, none changed."""

    def test_a_candidate_on_the_servers_runs_stores_nothing(self):
        home = tempfile.mkdtemp(prefix="adda-try-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG"))}
        env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf",
                   ADDA_TEST_OUTBOX=os.path.join(home, "outbox.db"))
        target = self.server.socket_target()

        def sim(*args):
            return subprocess.run([SIM, *args, "--store", target], capture_output=True,
                                  text=True, timeout=120, env=env)

        # 1280 counts are 38 %RH, 1288 are 40: a candidate up to 39 fails the second.
        for serial, word in (("SN-38", "1280"), ("SN-40", "1288")):
            r = sim("--samples", "2", "--word", word, "--serial", serial, "--part", "P-12",
                    "--expect-humidity", "30:60")
            self.assertEqual(r.returncode, 0, r.stderr)
        candidate = os.path.join(home, "candidate.toml")
        with open(candidate, "w") as f:
            f.write(CANDIDATE.replace("high = 50", "high = 39"))
        snapshot = ("SELECT * FROM runs ORDER BY uuid",
                    "SELECT * FROM figures ORDER BY run_uuid, position")
        before = [self.server.psql(sql) for sql in snapshot]
        r = sim("--stats", "--json", "--try-limits", candidate)
        self.assertEqual(r.returncode, 0, r.stderr)
        tried = json.loads(r.stdout)["try_limits"]
        self.assertEqual([(c["serial"], c["then"], c["now"], c["checks"])
                          for c in tried["changed"]], [("SN-40", "pass", "fail", ["humidity 40"])])
        self.assertAlmostEqual(tried["first_pass_yield_now"], 0.5)
        self.assertEqual([self.server.psql(sql) for sql in snapshot], before)


if __name__ == "__main__":
    unittest.main()
