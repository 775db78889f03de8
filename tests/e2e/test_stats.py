# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: a line's yield and capability from the results store (--stats).

The store is made by a run of the program, then filled here with fixed runs through Python's
own sqlite3; the expected figures are worked out below with Python's statistics module, apart
from the program's code: Cpk with sigma from the average moving range over 1.128, Ppk with the
overall standard deviation, the nearer limit (or the one side given).
"""

import contextlib
import json
import os
import random
import re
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
from test_store import run  # noqa: E402

DAY_MS = 86400000
# 2026-03-02 00:00 UTC.
START_MS = 1772409600000


@contextlib.contextmanager
def connected(path):
    """A connection to the store, committed and closed at the end: a connection left to the
    garbage collector would write its log into the file whenever it is collected."""
    db = sqlite3.connect(path)
    try:
        with db:
            yield db
    finally:
        db.close()


def capability(points, low, high):
    """The expected figures of a measurement, computed here from the definitions."""
    n = len(points)
    mean = statistics.fmean(points)
    sd = statistics.stdev(points)
    moving = [abs(b - a) for a, b in zip(points, points[1:])]
    sigma = statistics.fmean(moving) / 1.128

    def index(s):
        sides = []
        if high is not None:
            sides.append((high - mean) / (3 * s))
        if low is not None:
            sides.append((mean - low) / (3 * s))
        return min(sides)

    return {"n": n, "mean": mean, "sd": sd, "min": min(points), "max": max(points),
            "cpk": index(sigma) if n >= 30 else None, "ppk": index(sd) if n >= 30 else None}


class Store(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-stats-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.store = os.path.join(self.dir, "runs.db")
        r = run("--samples", "1", "--word", "1280", "--store", self.store)
        self.assertEqual(r.returncode, 0, r.stderr)
        with connected(self.store) as db:
            db.execute("DELETE FROM runs")
        self.next_ms = START_MS

    def add(self, humidity, serial=None, verdict="pass", limits=(30, 60), noise=5, noise_high=20,
            version=None, station="line-1", day=0, part="P-12", sha256="0" * 64, spread=1):
        """One finished run; its humidity mean is humidity, checked against limits, its
        readings within spread of it."""
        key = str(uuid.uuid4())
        self.next_ms += 60000
        started = self.next_ms + day * DAY_MS
        with connected(self.store) as db:
            # The attempt as the store counts it: 1 + the unit's runs before this one.
            attempt = 1 if serial is None else 1 + db.execute(
                "SELECT count(*) FROM runs WHERE serial = ? AND part IS ?",
                (serial, part)).fetchone()[0]
            db.execute(
                "INSERT INTO runs (uuid, started_unix_ms, ended_unix_ms, station, host, program, "
                "version, simulated, serial, part, attempt, verdict, command, readings, "
                "limit_set_id, limit_set_version, limit_set_hash) VALUES (?, ?, ?, ?, 'h', "
                "'adda_test_sim', '1', 1, ?, ?, ?, ?, 'adda_test_sim', 10, ?, ?, ?)",
                (key, started, started + 1000, station, serial, part, attempt, verdict,
                 None if version is None else "adda-loopback", version,
                 None if version is None else sha256))
            figures = [
                (4, "noise", noise, None, noise_high, "counts"),
                (5, "voltage.min", 2.5, None, None, "V"),
                (7, "voltage.mean", 2.5, None, None, "V"),
                (8, "humidity.min", humidity - spread, limits[0], limits[1], "%RH"),
                (9, "humidity.max", humidity + spread, limits[0], limits[1], "%RH"),
                (10, "humidity.mean", humidity, None, None, "%RH"),
            ]
            for position, name, value, low, high, unit in figures:
                db.execute("INSERT INTO figures (run_uuid, position, name, value, low, high, "
                           "unit, outcome) VALUES (?, ?, ?, ?, ?, ?, ?, 'pass')",
                           (key, position, name, value, low, high, unit))
        return key

    def stats(self, *args):
        r = run("--stats", "--store", self.store, "--json", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def assertFigures(self, got, expected):
        for key, value in expected.items():
            if value is None or isinstance(value, int):
                self.assertEqual(got[key], value, key)
            else:
                self.assertAlmostEqual(got[key], value, delta=1e-9 * max(1, abs(value)),
                                       msg=key)


class Figures(Store):
    def test_the_table_of_cases_against_an_independent_computation(self):
        rng = random.Random(12)
        centred = [round(45 + rng.gauss(0, 2), 3) for _ in range(40)]
        off_centre = [round(55 + rng.gauss(0, 1), 3) for _ in range(35)]
        noise = [rng.randint(4, 12) for _ in range(32)]
        cases = [
            ("a centred process", centred, (30, 60), "humidity", 30, 60),
            ("an off-centre one", off_centre, (30, 60), "humidity", 30, 60),
            ("a one-sided limit", noise, None, "noise", None, 20),
            ("too few runs", centred[:29], (30, 60), "humidity", 30, 60),
        ]
        for name, points, limits, measurement, low, high in cases:
            with self.subTest(case=name):
                with connected(self.store) as db:
                    db.execute("DELETE FROM runs")
                for i, point in enumerate(points):
                    if measurement == "humidity":
                        self.add(point, serial="SN%d" % i, limits=limits)
                    else:
                        self.add(40, serial="SN%d" % i, noise=point)
                [group] = self.stats()
                [version] = group["limit_versions"]
                got = version["measurements"][measurement]
                self.assertFigures(got, capability(points, low, high))
                self.assertEqual(got["low"], low)
                self.assertEqual(got["high"], high)
                self.assertEqual(got["too_few_runs"], len(points) < 30)

    def test_retests_are_not_first_passes(self):
        # Four units: A passes at once; B fails, then passes; C fails twice; D fails, passes,
        # and fails again (its last attempt counts for the final yield).
        for serial, verdict in (("A", "pass"), ("B", "fail"), ("C", "fail"), ("B", "pass"),
                                ("D", "fail"), ("C", "fail"), ("D", "pass"), ("D", "fail")):
            self.add(45, serial=serial, verdict=verdict)
        [group] = self.stats()
        self.assertEqual((group["runs"], group["units"], group["retests"]), (8, 4, 4))
        self.assertAlmostEqual(group["first_pass_yield"], 1 / 4)
        self.assertAlmostEqual(group["final_yield"], 2 / 4)
        # E fails on the first day and passes its retest on the next, as F passes at once:
        # the second day alone holds E's retest, and its first attempt is left out.
        self.add(45, serial="E", verdict="fail")
        self.add(45, serial="E", verdict="pass", day=1)
        self.add(45, serial="F", verdict="pass", day=1)
        [group] = self.stats("--since", "2026-03-03")
        self.assertEqual((group["runs"], group["units"], group["retests"]), (2, 2, 0))
        self.assertAlmostEqual(group["first_pass_yield"], 1 / 2)
        self.assertAlmostEqual(group["final_yield"], 2 / 2)

    def test_runs_that_never_completed_are_left_out_and_counted(self):
        # M's first run never got to its end and its retest passed; N's only run never did.
        for serial, verdict in (("M", "running"), ("M", "pass"), ("N", "running"),
                                ("P", "fail")):
            self.add(45, serial=serial, verdict=verdict)
        [group] = self.stats()
        self.assertEqual((group["runs"], group["units"], group["retests"], group["running"]),
                         (2, 2, 0, 2))
        self.assertEqual((group["first_pass_yield"], group["final_yield"]), (0, 0.5))
        self.assertEqual(group["limit_versions"][0]["measurements"]["humidity"]["n"], 2)
        r = run("--stats", "--store", self.store)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[:2], [
            "runs 2, units 2, retests 0, first-pass yield 0.0 %, final yield 50.0 %",
            "running 2 (runs that never completed, left out of the figures)"])

    def test_runs_that_tell_nothing_of_the_process_are_left_out_of_capability(self):
        # Thirty runs about 45 %RH; a card that did not answer (649 %RH, its sensor check
        # failed) and a run that ended in an error at 59 %RH.
        points = [44 + 2 * (i % 2) for i in range(30)]
        for i, point in enumerate(points):
            self.add(point, serial="S%d" % i)
        self.add(649, serial="DEAD", verdict="fail", spread=0)
        self.add(59, serial="ERR", verdict="error")
        for args, n, mean in (((), 30, 45), (("--include-errors",), 32,
                                             statistics.fmean(points + [649, 59]))):
            with self.subTest(args=args):
                [group] = self.stats(*args)
                self.assertEqual((group["errored"], group["sensor_failed"],
                                  group["errors_in_capability"]), (1, 1, bool(args)))
                self.assertAlmostEqual(group["first_pass_yield"], 30 / 32)
                humidity = group["limit_versions"][0]["measurements"]["humidity"]
                self.assertEqual(humidity["n"], n)
                self.assertAlmostEqual(humidity["mean"], mean)
        r = run("--stats", "--store", self.store)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[1],
                         "errored 1, sensor check failed 1 (fails in the yields, left out of "
                         "capability; --include-errors takes them in)")

    def test_figures_not_finite_are_left_out_and_counted(self):
        # A crafted store: means of +-1.7e308, whose sums overflow, and an infinity, in runs
        # whose readings were those of a sensor.
        for i in range(30):
            self.add(44 + 2 * (i % 2), serial="S%d" % i)
        for crafted in (1.7e308, -1.7e308, float("inf")):
            key = self.add(45)
            with connected(self.store) as db:
                db.execute("UPDATE figures SET value = ? WHERE run_uuid = ? AND "
                           "name = 'humidity.mean'", (crafted, key))
        [group] = self.stats()
        humidity = group["limit_versions"][0]["measurements"]["humidity"]
        self.assertEqual((humidity["n"], humidity["not_finite"]), (30, 3))
        self.assertAlmostEqual(humidity["cpk"], 15 * 1.128 / 6)
        r = run("--stats", "--store", self.store)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("inf", r.stdout)
        self.assertIn("\n  humidity: 3 figures left out (not finite, or beyond 1e+100)\n",
                      r.stdout)

    def test_two_limit_versions_never_mix(self):
        rng = random.Random(7)
        first = [round(45 + rng.gauss(0, 2), 3) for _ in range(30)]
        second = [round(46 + rng.gauss(0, 1), 3) for _ in range(31)]
        for point in first:
            self.add(point, limits=(30, 60), version="1")
        for point in second:
            self.add(point, limits=(35, 55), version="2")
        [group] = self.stats()
        by_version = {v["version"]: v["measurements"]["humidity"]
                      for v in group["limit_versions"]}
        self.assertEqual(sorted(by_version), ["1", "2"])
        self.assertFigures(by_version["1"], capability(first, 30, 60))
        self.assertFigures(by_version["2"], capability(second, 35, 55))
        # --limits-version selects one of them.
        [group] = self.stats("--limits-version", "2")
        self.assertEqual([v["version"] for v in group["limit_versions"]], ["2"])
        self.assertEqual(group["runs"], 31)

    def test_runs_without_a_limit_set_never_mix_limits(self):
        # Runs checked with --expect-humidity 30..60 and with 35..55, taken turn about.
        rng = random.Random(5)
        first = [round(45 + rng.gauss(0, 2), 3) for _ in range(30)]
        second = [round(47 + rng.gauss(0, 1), 3) for _ in range(32)]
        for i in range(len(second)):
            if i < len(first):
                self.add(first[i], limits=(30, 60))
            self.add(second[i], limits=(35, 55))
        headings = ["no limit set, humidity 30..60, noise ..20",
                    "no limit set, humidity 35..55, noise ..20"]
        [group] = self.stats()
        by_heading = {v["heading"]: v for v in group["limit_versions"]}
        self.assertEqual(sorted(by_heading), headings)
        for heading, points, low, high in zip(headings, (first, second), (30, 35), (60, 55)):
            version = by_heading[heading]
            self.assertIsNone(version["limit_set"])
            humidity = version["measurements"]["humidity"]
            self.assertFigures(humidity, capability(points, low, high))
            self.assertEqual((humidity["low"], humidity["high"]), (low, high))
        r = run("--stats", "--store", self.store)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line for line in r.stdout.splitlines()
                          if line.startswith("no limit set")], headings)


    def test_two_files_of_one_version_never_mix(self):
        # The same id and version, but the second file's bytes (and limits) are others.
        rng = random.Random(9)
        first = [round(45 + rng.gauss(0, 2), 3) for _ in range(30)]
        second = [round(46 + rng.gauss(0, 1), 3) for _ in range(30)]
        other = "fedcba987654" + "1" * 52
        for a, b in zip(first, second):
            self.add(a, limits=(30, 60), version="1")
            self.add(b, limits=(35, 55), version="1", sha256=other)
        [group] = self.stats()
        by_hash = {v["sha256"]: v["measurements"]["humidity"] for v in group["limit_versions"]}
        self.assertEqual(sorted(by_hash), ["0" * 64, other])
        self.assertFigures(by_hash["0" * 64], capability(first, 30, 60))
        self.assertFigures(by_hash[other], capability(second, 35, 55))
        r = run("--stats", "--store", self.store)
        self.assertEqual(r.returncode, 0, r.stderr)
        headings = [line for line in r.stdout.splitlines() if line.startswith("limit set")]
        self.assertEqual(headings, ["limit set adda-loopback version 1 (sha256 000000000000)",
                                    "limit set adda-loopback version 1 (sha256 fedcba987654)"])
        groups = self.stats("--by", "limits")
        self.assertEqual([(g["group"], g["runs"]) for g in groups],
                         [("adda-loopback version 1 (sha256 000000000000)", 30),
                          ("adda-loopback version 1 (sha256 fedcba987654)", 30)])


class Selection(Store):
    def test_selection_and_grouping(self):
        self.add(40, serial="A", station="line-1", day=0)
        self.add(41, serial="B", station="line-2", day=1)
        self.add(42, serial="C", station="line-2", day=2, verdict="fail")
        cases = [
            ((), [(None, 3)]),
            (("--station", "line-2"), [(None, 2)]),
            (("--since", "2026-03-03"), [(None, 2)]),
            (("--until", "2026-03-03"), [(None, 2)]),
            (("--since", "2026-03-03", "--until", "2026-03-03"), [(None, 1)]),
            (("--part", "P-13"), []),
            (("--by", "station"), [("line-1", 1), ("line-2", 2)]),
            (("--by", "day"), [("2026-03-02", 1), ("2026-03-03", 1), ("2026-03-04", 1)]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual([(g["group"], g["runs"]) for g in self.stats(*args)], expected)

    def test_since_the_last_days(self):
        # Runs ten, six and one days before now: the last seven days hold the two latest.
        import time
        now_ms = int(time.time() * 1000)
        for serial, days in (("A", 10), ("B", 6), ("C", 1)):
            self.next_ms = now_ms - days * DAY_MS
            self.add(45, serial=serial)
        for args, runs in ((("--since", "7d"), 2), (("--since", "2d"), 1), (("--since", "30d"), 3)):
            with self.subTest(args=args):
                [group] = self.stats(*args)
                self.assertEqual(group["runs"], runs)

    def test_the_text_names_the_figures_and_flags(self):
        for i in range(30):
            self.add(58 + (i % 2), serial="S%d" % i)
        r = run("--stats", "--store", self.store)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "runs 30, units 30, retests 0, first-pass yield 100.0 %, "
                                   "final yield 100.0 %")
        humidity = next(line for line in lines if line.strip().startswith("humidity"))
        self.assertTrue(humidity.endswith("Cpk below 1.33"), humidity)
        # Every run's noise is 5 counts: no spread, and so no Cpk or Ppk, and the line says why.
        noise = next(line for line in lines if line.strip().startswith("noise"))
        self.assertEqual(noise.split(), ["noise", "30", "5", "0", "5", "5", "-", "-", "no",
                                         "spread", "(all", "points", "equal)"])

    def test_refusals(self):
        for args, line in (
                (("--since", "2026-02-30"), "--since: '2026-02-30' is neither a day YYYY-MM-DD "
                                            "nor a number of days from 1d to 36525d"),
                (("--since", "0d"), "--since: '0d' is neither a day YYYY-MM-DD nor a number "
                                    "of days from 1d to 36525d"),
                (("--by", "week"), "--by: 'week' is not day, station, lot, limits or operator"),
                (("--since", "2026-03-04", "--until", "2026-03-03"),
                 "--since is after --until: no run could be selected"),
                (("--html", "-", "--json"),
                 "--html - writes the page to standard output, which --json wants too"),
                (("--samples", "1"), "--stats runs no test: it takes only --store, --since, "
                                     "--until, --station, --part, --lot, --limits-version, --by, "
                                     "--include-errors, --try-limits, --json and --html")):
            with self.subTest(args=args):
                r = run("--stats", "--store", self.store, *args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.splitlines(), ["adda_test_sim: " + line])
        r = run("--by", "day")
        self.assertEqual(r.returncode, 2)
        self.assertIn("give --stats", r.stderr)


def shortest(value):
    """The value as the text output gives a mean: four significant digits."""
    return "%.4g" % value


# A script the tests add to a copy of the page: it writes, as JSON in a <pre id="overlaps">,
# the pairs of text boxes of each chart that the browser laid out over one another, how many
# line labels it measured, the body's width and each chart's, and the page's width against the
# window's.
PROBE = """<script>
(function () {
  var found = [], labels = 0, charts = [];
  document.querySelectorAll('svg.chart').forEach(function (svg, n) {
    charts.push(svg.getBoundingClientRect().width);
    var boxes = [];
    svg.querySelectorAll('text').forEach(function (t) {
      var r = t.getBoundingClientRect();
      if (t.classList.contains('line-label')) { labels++; }
      boxes.push({text: t.textContent, l: r.left, r: r.right, t: r.top, b: r.bottom});
    });
    for (var i = 0; i < boxes.length; i++) {
      for (var j = i + 1; j < boxes.length; j++) {
        var a = boxes[i], b = boxes[j];
        if (a.l < b.r - 0.5 && b.l < a.r - 0.5 && a.t < b.b - 0.5 && b.t < a.b - 0.5) {
          found.push([n, a.text, b.text]);
        }
      }
    }
  });
  var pre = document.createElement('pre');
  pre.id = 'overlaps';
  pre.textContent = JSON.stringify({overlaps: found, labels: labels, charts: charts,
                                    body: document.body.clientWidth,
                                    page: document.documentElement.scrollWidth,
                                    window: window.innerWidth});
  document.body.appendChild(pre);
  if (window.parent !== window) { window.parent.postMessage(pre.textContent, '*'); }
})();
</script>
"""

# The page the probe's copy is opened in: a frame WIDTH px wide (a headless window is never
# narrower than 500 px), whose probe posts what it found here.
FRAME = """<!DOCTYPE html>
<html><body style="margin:0">
<iframe src="probe.html" style="border:0;width:%dpx;height:3000px"></iframe>
<script>
window.addEventListener('message', function (e) {
  var pre = document.createElement('pre');
  pre.id = 'overlaps';
  pre.textContent = e.data;
  document.body.appendChild(pre);
});
</script>
</body></html>
"""


class Page(Store):
    def page_in_chromium(self, page, name):
        """The page checked by tidy, its screenshots at 1200 and 400 px wide kept in the build
        folder (screenshots/NAME-WIDTH.png), and for each width the page with what a copy of
        it, given a script of the test's own and opened in a frame that wide, found of each
        chart's text boxes as the browser laid them out: the pairs that overlap."""
        from test_report_page import SHOTS, chromium
        tidy = subprocess.run(["tidy", "-q", "-errors", page], capture_output=True, text=True)
        self.assertEqual(tidy.returncode, 0, tidy.stderr)
        with open(page, encoding="utf-8") as f:
            html = f.read()
        self.assertNotIn("<script", html)
        self.assertNotIn("http://", html.replace('xmlns="http://www.w3.org/2000/svg"', ""))
        self.assertNotIn("https://", html)
        probe = os.path.join(self.dir, "probe.html")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(html.replace("</body>", PROBE + "</body>"))
        os.makedirs(SHOTS, exist_ok=True)
        doms = {}
        for width in (1200, 400):
            png = os.path.join(SHOTS, "%s-%d.png" % (name, width))
            size = "--window-size=%d,2400" % width
            shot = chromium("file://" + page, self.dir, size, "--hide-scrollbars",
                            f"--screenshot={png}")
            self.assertEqual(shot.returncode, 0, shot.stderr)
            self.assertTrue(os.path.getsize(png) > 0)
            frame = os.path.join(self.dir, "frame.html")
            with open(frame, "w", encoding="utf-8") as f:
                f.write(FRAME % width)
            dom = chromium("file://" + frame, self.dir, "--window-size=1300,3100",
                           "--virtual-time-budget=10000", "--dump-dom")
            self.assertEqual(dom.returncode, 0, dom.stderr)
            found = re.search(r'<pre id="overlaps">(.*?)</pre>', dom.stdout, re.S)
            self.assertIsNotNone(found, "the probe did not run")
            with open(page, encoding="utf-8") as f:
                doms[width] = (f.read(), json.loads(found.group(1)))
            self.assertEqual(doms[width][1]["window"], width)
        return doms

    def test_the_page_in_a_browser_and_tidy(self):
        rng = random.Random(3)
        points = [round(45 + rng.gauss(0, 1), 3) for _ in range(30)]
        points[20] = 59.5  # far beyond 3 sigma of the others
        for i, point in enumerate(points):
            self.add(point, serial="U%d" % i, day=i // 10, verdict="fail" if i == 3 else "pass")
        page = os.path.join(self.dir, "stats.html")
        r = run("--stats", "--store", self.store, "--html", page)
        self.assertEqual(r.returncode, 0, r.stderr)
        text = run("--stats", "--store", self.store).stdout
        doms = self.page_in_chromium(page, "stats")
        for width, (html, probe) in doms.items():
            self.assertEqual(probe["overlaps"], [], width)
            # The charts fit the window, none wider than the page's body, and the page never
            # scrolls sideways (a wide table scrolls in its own box).
            self.assertTrue(all(w <= probe["body"] + 0.5 for w in probe["charts"]), probe)
            self.assertLessEqual(probe["page"], probe["window"], width)
        html = doms[1200][0]
        # An individuals and a moving-range chart for each measurement, titled as such.
        self.assertEqual(html.count('data-kind="individuals"'), 3)
        self.assertEqual(html.count('data-kind="moving-range"'), 3)
        self.assertIn("<h5>I chart of humidity (%RH)</h5>", html)
        self.assertIn("<h5>Moving Range chart of humidity (%RH)</h5>", html)
        humidity = html[html.index('data-name="humidity"'):html.index('data-name="voltage"')]
        individuals = humidity[:humidity.index('data-kind="moving-range"')]
        moving = humidity[humidity.index('data-kind="moving-range"'):]
        # The centre line, the 3-sigma control limits from the average moving range, the limits.
        mean = statistics.fmean(points)
        ranges = [abs(b - a) for a, b in zip(points, points[1:])]
        sigma = statistics.fmean(ranges) / 1.128
        lines = {(c, float(v)) for c, v in re.findall(
            r'<line class="(\w+)" data-value="([-0-9.e+]+)"', individuals)}
        for cls, value in (("centre", mean), ("control", mean + 3 * sigma),
                           ("control", mean - 3 * sigma), ("limit", 30), ("limit", 60)):
            self.assertTrue(any(c == cls and abs(v - value) < 1e-4 * abs(value)
                                for c, v in lines), (cls, value, lines))
        # Their labels at the right edge, rounded as the text output rounds a mean (four
        # significant digits); the limits in a column of their own, right of the control lines.
        labels = {name: (float(x), text) for name, x, text in re.findall(
            r'<text class="line-label \w+" data-line="([^"]+)" x="([0-9.]+)" y="[0-9.]+">'
            r'([^<]*)</text>', individuals)}
        self.assertEqual(labels["UCL"][1], "UCL=%s" % shortest(mean + 3 * sigma))
        self.assertEqual(labels["X\u0304"][1], "X\u0304=%s" % shortest(mean))
        self.assertEqual(labels["LCL"][1], "LCL=%s" % shortest(mean - 3 * sigma))
        self.assertEqual((labels["USL"][1], labels["LSL"][1]), ("USL=60", "LSL=30"))
        self.assertGreater(labels["USL"][0], labels["UCL"][0])
        # A value axis with its numbers, and the runs' places 1 to 30 under the frame.
        ticks = [float(t) for t in re.findall(r'class="tick value-tick"[^>]*>([-0-9.]+)<',
                                              individuals)]
        self.assertTrue(len(ticks) >= 4 and ticks == sorted(ticks) and ticks[0] <= 30
                        and ticks[-1] >= 59.5, ticks)
        places = re.findall(r'class="tick place-tick"[^>]*>(\d+)<', individuals)
        self.assertEqual((places[0], places[-1]), ("1", "30"))
        # Rule 1, worked out here: the points beyond 3 sigma of the centre line.
        beyond = [i for i, x in enumerate(points) if abs(x - mean) > 3 * sigma]
        self.assertEqual(beyond, [20])
        marked = [int(i) for i, rules in re.findall(
            r'data-index="(\d+)" data-value="[^"]*" data-rules="([^"]*)"', individuals)
            if "1" in rules.split()]
        self.assertEqual(marked, beyond)
        self.assertIn('<text class="rule-mark" data-index="20"', individuals)
        # Each point's hover: its run's place, serial, time, station and value.
        self.assertIn("<title>run 21: U20, 2026-03-04T00:21:00 UTC, station line-1: 59.5 %RH; "
                      "breaks rule 1</title>", individuals)
        # The rules broken, listed under the chart with the runs' serials; on the moving
        # ranges, those beyond its upper control limit.
        self.assertIn('<li data-rule="1">Rule 1 (a point more than 3 sigma from the centre '
                      'line): run 21 (U20)</li>', individuals)
        ucl = 3.267 * statistics.fmean(ranges)
        self.assertEqual([i + 2 for i, x in enumerate(ranges) if x > ucl], [21, 22])
        self.assertIn('<li data-rule="1">Rule 1 (a point beyond the control limits): '
                      'run 21 (U20), run 22 (U21)</li>', moving)
        # Cpk and Ppk with two decimals, the yields with one: as the text gives them.
        cpk = re.search(r"humidity .*?(\d+\.\d\d) +(\d+\.\d\d)\n", text)
        self.assertIn("humidity (%%RH): N 30, Cpk %s, Ppk %s</h4>" % cpk.groups(), html)
        self.assertIn("first-pass yield 96.7 %, final yield 96.7 %", text)
        self.assertIn("<td>96.7 %</td><td>96.7 %</td>", html)
        # The legend, and the definitions, once.
        self.assertIn('class="legend"', individuals[:0] + humidity)
        self.assertEqual(html.count('<section class="definitions">'), 1)
        self.assertIn("<dt>First-pass yield</dt><dd>Of the selected units, the share whose "
                      "first attempt ever (attempt 1, wherever it falls, even before the "
                      "selection's window) passed.</dd>", html)
        # The yield by day: ten runs a day, one failed on the first.
        days = re.findall(r'data-day="([0-9-]+)" data-yield="([0-9.]+)"', html)
        self.assertEqual([(d, float(y)) for d, y in days],
                         [("2026-03-02", 0.9), ("2026-03-03", 1.0), ("2026-03-04", 1.0)])

    def test_close_lines_have_labels_apart(self):
        # Cases where the lines' labels would fall on one another: the limits in force on the
        # control limits and the centre line, all the points equal (every line at one height),
        # and limits a hair apart.
        cases = (("on-the-control-limits", [45 + 0.1 * (i % 3) for i in range(30)], (44.9, 45.3)),
                 ("no-spread", [45.0] * 30, (44.999, 45.001)),
                 ("a-hair-apart", [45 + 0.001 * (i % 2) for i in range(30)], (45.0, 45.0005)))
        for name, points, limits in cases:
            with self.subTest(name):
                with sqlite3.connect(self.store) as db:
                    db.execute("DELETE FROM figures")
                    db.execute("DELETE FROM runs")
                for i, point in enumerate(points):
                    self.add(point, serial="C%d" % i, limits=limits, spread=0)
                page = os.path.join(self.dir, name + ".html")
                r = run("--stats", "--store", self.store, "--html", page)
                self.assertEqual(r.returncode, 0, r.stderr)
                for width, (html, probe) in self.page_in_chromium(page, "stats-" + name).items():
                    self.assertEqual(probe["overlaps"], [], width)
                    self.assertGreaterEqual(probe["labels"], 5, width)

    def test_the_page_of_a_large_store_is_bounded(self):
        # 10^5 runs over 400 days, straight into the program's own tables.
        count = 100000
        rng = random.Random(9)
        runs, figures = [], []
        for i in range(count):
            key = str(uuid.uuid4())
            started = START_MS + i * (400 * DAY_MS // count)
            humidity = 45 + rng.gauss(0, 2)
            runs.append((key, started, started + 1000, "line-1", "h", "adda_test_sim", "1", 1,
                         "SN%d" % i, "P-12", 1, "pass", "adda_test_sim", 10))
            figures += [(key, 8, "humidity.min", humidity - 1, 30, 60, "%RH"),
                        (key, 9, "humidity.max", humidity + 1, 30, 60, "%RH"),
                        (key, 10, "humidity.mean", humidity, None, None, "%RH")]
        with connected(self.store) as db:
            db.executemany(
                "INSERT INTO runs (uuid, started_unix_ms, ended_unix_ms, station, host, program, "
                "version, simulated, serial, part, attempt, verdict, command, readings) VALUES "
                "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", runs)
            db.executemany(
                "INSERT INTO figures (run_uuid, position, name, value, low, high, unit, outcome) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, 'pass')", figures)
        for args, note in (((), "charted as 250 batches of 400 consecutive runs"),
                           (("--by", "day"), "The page shows the 31 groups with the latest runs, "
                                             "of 400")):
            with self.subTest(args=args):
                page = os.path.join(self.dir, "large.html")
                r = run("--stats", "--store", self.store, "--html", page, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertLess(os.path.getsize(page), 2000000)
                with open(page, encoding="utf-8") as f:
                    self.assertIn(note, f.read())
                tidy = subprocess.run(["tidy", "-q", "-errors", page], capture_output=True,
                                      text=True)
                self.assertEqual(tidy.returncode, 0, tidy.stderr)


# The table of stores where the line's definitions tell figures apart, each as rows of
# (serial, day, attempt, verdict, failed figure or "marginal:" figure or error text), the
# selection, and what the definitions give: units, first-pass yield, final yield, the yield of
# each day of units first tested on it, marginal passes and the Pareto (check, runs, units).
DEFINITION_CASES = [
    ("a unit retested on a later day",
     [("A", 0, 1, "fail", "humidity.max"), ("A", 1, 2, "pass", None), ("B", 1, 1, "pass", None)],
     (), 2, 1 / 2, 1.0, [("2026-03-02", 1, 0.0), ("2026-03-03", 1, 1.0)], 0,
     [("humidity high", 1, 1)]),
    # C passed before the window and failed a retest in it: its first attempt ever passed.
    ("a unit first tested before the window",
     [("C", 0, 1, "pass", None), ("C", 1, 2, "fail", "noise"), ("D", 1, 1, "fail", "voltage.min")],
     ("--since", "2026-03-03"), 2, 1 / 2, 0.0, [("2026-03-03", 1, 0.0)], 0,
     [("noise", 1, 1), ("voltage low", 1, 1)]),
    ("a marginal pass",
     [("E", 0, 1, "pass", "marginal:humidity.max"), ("F", 0, 1, "pass", None)],
     (), 2, 1.0, 1.0, [("2026-03-02", 2, 1.0)], 1, []),
    # Two runs of twenty: each run's figures are read through their key, on both backends.
    ("a window of a few runs",
     [("W%d" % i, i, 1, "fail" if i == 19 else "pass", "humidity.max" if i == 19 else None)
      for i in range(20)],
     ("--since", "2026-03-20"), 2, 1 / 2, 1 / 2, [("2026-03-20", 1, 1.0), ("2026-03-21", 1, 0.0)],
     0, [("humidity high", 1, 1)]),
    ("errors, by their kind",
     [("G", 0, 1, "error", "adda_test_sim: the card at 0000:01:04.0 is gone"),
      ("H", 0, 1, "error", "adda_test_sim: the card at 0000:01:04.0 is gone: no answer"),
      ("G", 0, 2, "error", "adda_test_sim: the card at 0000:01:04.0 is gone"),
      ("J", 0, 1, "incomplete", None), ("K", 0, 1, "fail", "humidity.min")],
     (), 4, 0.0, 0.0, [("2026-03-02", 4, 0.0)], 0,
     [("error: the card at 0000:01:04.0 is gone", 3, 2), ("humidity low", 1, 1),
      ("incomplete", 1, 1)]),
]


class Definitions(pg_server.ServerClass, unittest.TestCase):
    """The same stores, in a SQLite file and on a server of the test's own: both give the
    figures the definitions give."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-definitions-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG"))}
        self.env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf",
                        ADDA_TEST_OUTBOX=os.path.join(self.dir, "outbox.db"))
        self.sqlite = os.path.join(self.dir, "runs.db")
        for target in (self.sqlite, self.server.socket_target()):
            r = run("--samples", "1", "--word", "1280", "--store", target, env=self.env)
            self.assertEqual(r.returncode, 0, r.stderr)

    def fill(self, rows):
        """Each row as a run and its five checked figures, in both stores."""
        runs, figures = [], []
        for i, (serial, day, attempt, verdict, what) in enumerate(rows):
            key = str(uuid.uuid4())
            started = START_MS + day * DAY_MS + (i + 1) * 60000
            error = what if verdict == "error" else None
            runs.append((key, started, started + 1500 + 100 * i, serial, attempt, verdict, error))
            for position, name, value, low, high in (
                    (4, "noise", 5, None, 20), (5, "voltage.min", 2.5, 1.5, None),
                    (6, "voltage.max", 2.6, 1.5, None), (8, "humidity.min", 44, 30, 60),
                    (9, "humidity.max", 46, 30, 60), (10, "humidity.mean", 45, None, None)):
                outcome = "skipped" if name == "humidity.mean" else "pass"
                if what == name:
                    # Beyond its limit on its own side, as a failed figure is.
                    outcome = "fail"
                    value = low - 1 if name.endswith(".min") else high + 1
                elif what == "marginal:" + name:
                    outcome = "marginal"
                figures.append((key, position, name, value, low, high, outcome))
        run_sql = ("INSERT INTO runs (uuid, started_unix_ms, ended_unix_ms, station, host, "
                   "program, version, simulated, serial, part, attempt, verdict, error, command) "
                   "VALUES ")
        figure_sql = ("INSERT INTO figures (run_uuid, position, name, value, low, high, unit, "
                      "outcome) VALUES ")
        with connected(self.sqlite) as db:
            db.execute("DELETE FROM runs")
            db.executemany(run_sql + "(?, ?, ?, 'line-1', 'h', 'adda_test_sim', '1', 1, ?, "
                           "'P-12', ?, ?, ?, 'x')", runs)
            db.executemany(figure_sql + "(?, ?, ?, ?, ?, ?, 'u', ?)", figures)

        def literal(v):
            return "NULL" if v is None else ("'%s'" % v if isinstance(v, str) else repr(v))
        self.server.psql("DELETE FROM runs")
        self.server.psql(run_sql + ", ".join(
            "(%s, %s, %s, 'line-1', 'h', 'adda_test_sim', '1', true, %s, 'P-12', %s, %s, %s, "
            "'x')" % tuple(literal(v) for v in r) for r in runs))
        self.server.psql(figure_sql + ", ".join(
            "(%s, %s, %s, %s, %s, %s, 'u', %s)" % tuple(literal(v) for v in f)
            for f in figures))
        # The server's count of the runs, which tells it a window's few runs from many.
        self.server.psql("ANALYZE runs")

    def test_both_backends_give_the_definitions_figures(self):
        for (what, rows, args, units, first, final, days, marginal,
             pareto) in DEFINITION_CASES:
            self.fill(rows)
            got = {}
            for backend, target in (("SQLite", self.sqlite),
                                    ("PostgreSQL", self.server.socket_target())):
                with self.subTest(case=what, backend=backend):
                    r = run("--stats", "--store", target, "--json", *args, env=self.env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got[backend] = json.loads(r.stdout)
                    [group] = got[backend]
                    self.assertEqual(group["units"], units)
                    self.assertAlmostEqual(group["first_pass_yield"], first)
                    self.assertAlmostEqual(group["final_yield"], final)
                    self.assertEqual([(d["day"], d["units"], d["first_pass_yield"])
                                      for d in group["yield_by_day"]], days)
                    self.assertEqual(group["marginal"], marginal)
                    self.assertEqual([(p["check"], p["runs"], p["units"])
                                      for p in group["pareto"]], pareto)
                    total = sum(p[1] for p in pareto)
                    self.assertEqual([p["cumulative_share"] for p in group["pareto"]],
                                     [sum(p[1] for p in pareto[:i + 1]) / total
                                      for i in range(len(pareto))])
            with self.subTest(case=what, backends="the same figures"):
                self.assertEqual(got.get("SQLite"), got.get("PostgreSQL"))


if __name__ == "__main__":
    unittest.main()
