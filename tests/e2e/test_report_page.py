# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: the --html page of a run and of a record, opened in headless Chromium.

The test reads what the browser made of the page (its DOM after loading) and checks the SVG it
drew against the run's own JSON summary: one mark per reading outside a limit, each band at its
limit's value, the verdict word. A screenshot of each page goes to the build folder
(screenshots/) for a person to look at; tidy checks that the page is valid HTML.
"""

import html.parser
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import REAL, SIM  # noqa: E402

SHOTS = os.path.join(os.environ.get("ADDA_BIN", os.path.join(os.path.dirname(__file__),
                                                             "../../build")), "screenshots")

# 1132 to 1382 counts: 2.21 to 2.70 V, 6 to 61 %RH; the limits below leave 3 readings
# beyond the humidity limit (2 above, 1 below) and 2 beyond the voltage limit.
WORDS = "1280\n1292\n1332\n1132\n1262\n1382\n1284\n1232\n1272\n1302\n"
LIMITS = ("--expect-humidity", "20:45", "--warn-humidity", "25:43",
          "--expect-voltage", "2.3:2.65", "--warn-voltage", "2.4:2.6")


def chromium(url, folder, *args):
    """Runs Debian's chromium headless on url with a profile of its own, no network chatter."""
    command = ["chromium", "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={folder}/profile", "--window-size=1000,1500", *args, url]
    if os.geteuid() == 0:
        # Chromium's sandbox refuses to start as root; only then is it switched off.
        command.insert(1, "--no-sandbox")
    env = dict(os.environ, HOME=folder)
    return subprocess.run(command, capture_output=True, text=True, timeout=120, env=env,
                          cwd=folder)


class Svg(html.parser.HTMLParser):
    """The page's charts as the browser left them: each svg's attributes and its elements."""

    def __init__(self):
        super().__init__()
        self.charts = {}
        self.verdict = None
        self._chart = None
        self._in_verdict = False
        self.text = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "svg":
            self._chart = {"svg": a, "rect": [], "circle": [], "polyline": []}
            self.charts[a["id"]] = self._chart
        elif self._chart is not None and tag in ("rect", "circle", "polyline"):
            self._chart[tag].append(a)
        if a.get("id") == "verdict":
            self._in_verdict = True

    def handle_endtag(self, tag):
        if tag == "svg":
            self._chart = None
        if tag == "span":
            self._in_verdict = False

    def handle_data(self, data):
        self.text.append(data)
        if self._in_verdict:
            self.verdict = (self.verdict or "") + data


class PageTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="adda-page-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.makedirs(SHOTS, exist_ok=True)

    def words(self):
        path = os.path.join(self.folder, "words")
        with open(path, "w") as f:
            f.write(WORDS)
        return path

    def look(self, page, shot):
        """What the browser drew of the page; its screenshot is saved as shot."""
        tidy = subprocess.run(["tidy", "-q", "-errors", page], capture_output=True, text=True)
        self.assertEqual(tidy.returncode, 0, tidy.stderr)
        url = "file://" + page
        dom = chromium(url, self.folder, "--dump-dom")
        self.assertEqual(dom.returncode, 0, dom.stderr)
        png = os.path.join(SHOTS, shot)
        if os.path.exists(png):
            os.unlink(png)
        taken = chromium(url, self.folder, f"--screenshot={png}")
        self.assertEqual(taken.returncode, 0, taken.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(png), 10000)
        parsed = Svg()
        parsed.feed(dom.stdout)
        parsed.dom = dom.stdout
        return parsed

    def check_checks(self, drawn, summary):
        """The table of checks opens the page, one row per measurement of the JSON, and the
        word PASS stands at most once in what the page shows: the verdict's own."""
        dom = drawn.dom
        self.assertLess(dom.index('id="checks"'), dom.index('id="facts"'))
        self.assertLess(dom.index('id="checks"'), dom.index('id="humidity-chart"'))
        rows = re.findall(r'<tr data-check="(\w+)" data-outcome="([a-z ]+)">', dom)
        self.assertEqual(rows, [(m["name"], m["outcome"]) for m in summary["measurements"]])
        body = re.sub(r"<[^>]*>", " ", dom[dom.index("<body"):])
        self.assertEqual(body.count("PASS"), 1 if summary["verdict"] == "pass" else 0, body)

    def check_chart(self, chart, limit, warn, outside):
        """Bands at the limits' values, and one mark per reading outside a limit."""
        svg = chart["svg"]
        top, bottom = float(svg["data-top"]), float(svg["data-bottom"])
        low, high = float(svg["data-low"]), float(svg["data-high"])

        def at(value):
            return bottom + (value - low) / (high - low) * (top - bottom)

        # The axis takes in every limit and band, however far from the readings.
        self.assertLess(low, min(limit[0], warn[0]))
        self.assertGreater(high, max(limit[1], warn[1]))
        bands = {(r["class"], r["data-side"]): r for r in chart["rect"] if "data-side" in r}
        expected = {("limit", "below"): limit[0], ("limit", "above"): limit[1],
                    ("marginal", "below"): warn[0], ("marginal", "above"): warn[1]}
        self.assertEqual(set(bands), set(expected))
        for (kind, side), value in expected.items():
            rect = bands[(kind, side)]
            self.assertEqual(float(rect["data-value"]), value)
            # A band above a bound ends at the bound's height, one below it starts there.
            edge = float(rect["y"]) + float(rect["height"]) if side == "above" else float(rect["y"])
            self.assertAlmostEqual(edge, at(value), delta=0.11, msg=(kind, side))
        marks = chart["circle"]
        self.assertEqual(sum(int(m["data-readings"]) for m in marks), outside)
        self.assertEqual(len(marks), outside, "one mark per reading in a short run")
        for m in marks:
            value = float(m["data-value"])
            self.assertTrue(value < limit[0] or value > limit[1], m)
            self.assertAlmostEqual(float(m["cy"]), at(value), delta=0.11)
        self.assertEqual(len(chart["polyline"]), 1)


class RunPage(PageTest):
    def test_the_page_of_a_run(self):
        page = os.path.join(self.folder, "run.html")
        r = subprocess.run([SIM, "--samples", "10", "--sample-file", self.words(), *LIMITS,
                            "--json", "--html", page], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        summary = json.loads(r.stdout)
        failed = {f["limit"]: f["readings"] for f in summary["failures"]}
        self.assertEqual(failed, {"humidity": 3, "voltage": 2})
        drawn = self.look(page, "run.png")
        self.assertEqual(drawn.verdict, "FAIL")
        self.check_chart(drawn.charts["humidity-chart"], (20, 45), (25, 43), 3)
        self.check_chart(drawn.charts["voltage-chart"], (2.3, 2.65), (2.4, 2.6), 2)
        text = " ".join(drawn.text)
        for shown in ("0000:01:04.0", "E000", "10 of 10", summary["started"], summary["ended"],
                      summary["version"], "--sample-file"):
            self.assertIn(shown, text)
        self.check_checks(drawn, summary)
        # The three readings outside a limit (the humidity's and the voltage's), with their
        # times as the record has them.
        listed = re.findall(r'<tr><td class="t">[^<]* \((\d{4}-[^<]*Z)\)</td>', drawn.dom)
        self.assertEqual(len(listed), 3, drawn.dom)
        self.assertNotIn('id="outside-more"', drawn.dom)

    def test_a_passing_marginal_run_and_the_started_page_it_replaces(self):
        page = os.path.join(self.folder, "run.html")
        with open(page, "w") as f:
            f.write("an older page\n")
        r = subprocess.run([SIM, "--samples", "2", "--word", "1280", "--expect-humidity",
                            "20:45", "--warn-humidity", "25:37", "--html", page],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(self.folder)), ["run.html"], "no temporary file left")
        drawn = self.look(page, "marginal.png")
        self.assertEqual(drawn.verdict, "PASS (marginal)")
        self.assertIn("Marginal: 2 of 2 readings above 37 %RH", " ".join(drawn.text))
        body = re.sub(r"<[^>]*>", " ", drawn.dom[drawn.dom.index("<body"):])
        self.assertEqual(body.count("PASS"), 1, body)


    def test_limits_far_from_the_readings_are_on_the_chart(self):
        page = os.path.join(self.folder, "far.html")
        r = subprocess.run([SIM, "--samples", "3", "--humidity", "43", "--expect-humidity",
                            "30:60", "--warn-humidity", "35:55", "--expect-voltage", "1:4",
                            "--warn-voltage", "2:3", "--expect-noise", "0", "--json", "--html",
                            page], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        drawn = self.look(page, "far-limits.png")
        self.check_checks(drawn, json.loads(r.stdout))
        noise = drawn.charts["noise-chart"]["svg"]
        self.assertEqual((noise["data-value"], noise["data-limit"]), ("0", "0"))
        self.check_chart(drawn.charts["humidity-chart"], (30, 60), (35, 55), 0)
        self.check_chart(drawn.charts["voltage-chart"], (1, 4), (2, 3), 0)

    def test_a_started_page_stands_during_the_run_and_a_signal_replaces_it(self):
        page = os.path.join(self.folder, "run.html")
        proc = subprocess.Popen([SIM, "--samples", "50", "--word", "1280", "--html", page],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + 10
        while not os.path.exists(page) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(page) as f:
            started = f.read()
        self.assertIn(">RUNNING</span>", started)
        self.assertIn("this page is replaced when it ends", started)
        tidy = subprocess.run(["tidy", "-q", "-errors"], input=started, capture_output=True,
                              text=True)
        self.assertEqual(tidy.returncode, 0, tidy.stderr)
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM, err)
        drawn = self.look(page, "incomplete.png")
        self.assertEqual(drawn.verdict, "INCOMPLETE")
        self.assertIn("INCOMPLETE: ended by SIGTERM after", " ".join(drawn.text))


    def test_no_card_gives_a_page_that_says_so(self):
        page = os.path.join(self.folder, "run.html")
        with open(page, "w") as f:
            f.write("an older page that passed\n")
        r = subprocess.run([SIM, "--samples", "2", "--no-card", "--html", page],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 3, r.stderr)
        drawn = self.look(page, "no-card.png")
        self.assertEqual(drawn.verdict, "NO CARD")
        self.assertIn("PCI-12 bit AD/DA Test Program: Can not find card!", " ".join(drawn.text))

    def test_links_folders_and_fifos_are_refused_as_for_the_junit_report(self):
        target = os.path.join(self.folder, "target.html")
        with open(target, "w") as f:
            f.write("not ours to replace\n")
        link = os.path.join(self.folder, "link.html")
        os.symlink(target, link)
        folder = os.path.join(self.folder, "folder.html")
        os.mkdir(folder)
        fifo = os.path.join(self.folder, "fifo.html")
        os.mkfifo(fifo)
        for path in (link, folder, fifo):
            with self.subTest(path=path):
                r = subprocess.run([SIM, "--samples", "3", "--word", "1280", "--html", path],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout), (4, ""), r.stderr)
                self.assertTrue(r.stderr.startswith("adda_test_sim: --html: "), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        with open(target) as f:
            self.assertEqual(f.read(), "not ours to replace\n")
        self.assertTrue(os.path.islink(link) and os.path.isdir(folder))
        # No temporary page is left beside them.
        self.assertEqual(sorted(os.listdir(self.folder)),
                         ["fifo.html", "folder.html", "link.html", "target.html"])


class RecordPage(PageTest):
    def test_the_page_of_a_record_in_both_programs(self):
        record = os.path.join(self.folder, "r.csv")
        r = subprocess.run([SIM, "--samples", "10", "--sample-file", self.words(), "--log",
                            record], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        for program, name in ((SIM, "record-sim"), (REAL, "record")):
            with self.subTest(program=program):
                page = os.path.join(self.folder, name + ".html")
                r = subprocess.run([program, "--from-record", record, *LIMITS, "--html", page],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                drawn = self.look(page, name + ".png")
                self.assertEqual(drawn.verdict, "FAIL")
                self.check_chart(drawn.charts["humidity-chart"], (20, 45), (25, 43), 3)
                self.check_chart(drawn.charts["voltage-chart"], (2.3, 2.65), (2.4, 2.6), 2)
                self.assertIn(record, " ".join(drawn.text))

    def test_an_empty_record_says_so(self):
        record = os.path.join(self.folder, "empty.csv")
        open(record, "w").close()
        page = os.path.join(self.folder, "empty.html")
        r = subprocess.run([SIM, "--from-record", record, "--html", page], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        drawn = self.look(page, "empty-record.png")
        self.assertEqual(drawn.verdict, "FAIL")
        text = " ".join(drawn.text)
        self.assertIn("the record holds no readings", text)
        self.assertIn("no readings", text)
        self.assertEqual(drawn.charts["humidity-chart"]["polyline"], [])


if __name__ == "__main__":
    unittest.main()
