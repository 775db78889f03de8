# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: an unattended run under a locale whose decimal mark is a comma (de_DE.UTF-8,
built with localedef into a folder of the test's own, reached through LOCPATH) writes the same
record, summary and reports as under the C locale, and reads its record back to the same figures.

The programs take only the character set from the user's locale; every number they write or
read keeps a decimal point.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import REAL, SIM  # noqa: E402

LOCALE_SOURCES = "/usr/share/i18n/locales"
COMMA_LOCALE = "de_DE.UTF-8"
# 1280 to 1288 counts: 2.5 to 2.515625 V, 38 to 40 %RH.
SAMPLES = "1280\n0x504\n1288\n1283\n"
# Limits and a voltage band of whole numbers, which read the same whatever the decimal mark, and
# with decimals, so that the option values and the messages carry decimal marks too; with the
# verdict each gives.
WHOLE = ("--expect-voltage", "2:3", "--warn-voltage", ":2.5", "--expect-humidity", "30:45")
DECIMAL = ("--expect-voltage", "2.4:2.6", "--warn-voltage", ":2.5125", "--expect-humidity",
           "30.5:45")
VERDICTS = {WHOLE: "PASS (marginal: 3 of 4 readings above 2.5 V)",
            DECIMAL: "PASS (marginal: 1 of 4 readings above 2.5125 V)"}
# A time of day as the record and the reports write it, in UTC or in local time.
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?Z?")


def without_times(name, data):
    """The report's text with every time in it replaced by TIME: the times of day, the JUnit
    report's durations, and on the page the chart's time axis (where each point stands across,
    the axis' end and its ticks). What is left does not depend on when the run ran."""
    text = TIMESTAMP.sub("TIME", data.decode("utf-8"))
    if name.endswith(".csv"):
        return text
    if name.endswith(".xml"):
        return re.sub(r'\btime="[^"]*"', 'time="TIME"', text)
    if name.endswith(".html"):
        text = re.sub(r'points="([^"]*)"', lambda m: 'points="' + " ".join(
            "TIME," + point.split(",", 1)[-1] for point in m.group(1).split()) + '"', text)
        text = re.sub(r'data-end="[^"]*"', 'data-end="TIME"', text)
        return "".join(line for line in text.splitlines(True) if 'class="tick-mark"' not in line)
    return text


class CommaDecimalLocale(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        localedef = shutil.which("localedef")
        if localedef is None:
            raise unittest.SkipTest("needs localedef (libc-bin) to build a comma-decimal locale")
        if not os.path.isfile(os.path.join(LOCALE_SOURCES, "de_DE")):
            raise unittest.SkipTest(f"needs the locale sources in {LOCALE_SOURCES} (the "
                                    "package locales) to build de_DE.UTF-8")
        cls.locales = tempfile.mkdtemp(prefix="adda-locale-")
        built = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8",
                                os.path.join(cls.locales, COMMA_LOCALE)],
                               capture_output=True, text=True, timeout=120)
        if not os.path.isfile(os.path.join(cls.locales, COMMA_LOCALE, "LC_NUMERIC")):
            shutil.rmtree(cls.locales, True)
            raise unittest.SkipTest("localedef could not build de_DE.UTF-8: "
                                    + built.stderr.strip())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.locales, True)

    def env(self, name):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "LANG"))}
        env.update(LOCPATH=self.locales, LC_ALL=name)
        return env

    def run_in(self, folder, locale, *args, program=SIM):
        return subprocess.run([program, *args], cwd=folder, env=self.env(locale),
                              capture_output=True, timeout=60)

    def scratch(self):
        path = tempfile.mkdtemp(prefix="adda-locale-run-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_the_locale_built_has_a_comma_for_its_decimal_mark(self):
        # Else every comparison below would hold for want of a comma.
        probe = subprocess.run(
            [sys.executable, "-c", "import locale; locale.setlocale(locale.LC_ALL, ''); "
             "print(locale.localeconv()['decimal_point'])"],
            env=self.env(COMMA_LOCALE), capture_output=True, text=True, timeout=10)
        self.assertEqual((probe.returncode, probe.stdout), (0, ",\n"), probe.stderr)

    def unattended_run(self, locale, limits):
        """A run in a folder of its own, under locale: the record, the JSON summary, the JUnit
        report and the page, then the same run again for the summary's table. Each file by name,
        with the two outputs as stdout.json and stdout.txt."""
        folder = self.scratch()
        with open(os.path.join(folder, "samples"), "w") as f:
            f.write(SAMPLES)
        common = ("--samples", "4", "--sample-file", "samples", *limits)
        ran = self.run_in(folder, locale, *common, "--log", "record.csv", "--json", "--junit",
                          "report.xml", "--html", "page.html")
        self.assertEqual((ran.returncode, ran.stderr), (0, b""), locale)
        table = self.run_in(folder, locale, *common)
        self.assertEqual((table.returncode, table.stderr), (0, b""), locale)
        files = {}
        for name in ("record.csv", "report.xml", "page.html"):
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = f.read()
        files["stdout.json"] = ran.stdout
        files["stdout.txt"] = table.stdout
        return folder, files

    def test_a_run_writes_what_the_c_locale_writes(self):
        for limits, verdict in VERDICTS.items():
            with self.subTest(limits=limits):
                _, in_c = self.unattended_run("C", limits)
                _, in_comma = self.unattended_run(COMMA_LOCALE, limits)
                # The run is what it should be at all: a pass, marginal on the voltage band.
                summary = json.loads(in_c["stdout.json"])
                self.assertEqual((summary["readings"], summary["verdict"]), (4, "pass"))
                self.assertEqual(in_c["stdout.txt"].decode().splitlines()[-1], verdict)
                self.assertIn(b",1284,2.50781,39,", in_c["record.csv"])
                for name in in_c:
                    with self.subTest(name=name):
                        self.assertEqual(without_times(name, in_comma[name]),
                                         without_times(name, in_c[name]))

    def test_a_record_read_back_gives_the_run_s_figures_and_the_same_reports(self):
        for limits in VERDICTS:
            with self.subTest(limits=limits):
                self.read_back(limits)

    def read_back(self, limits):
        folder, run = self.unattended_run(COMMA_LOCALE, limits)
        ran = json.loads(run["stdout.json"])
        record = os.path.join(folder, "record.csv")
        figures = ("readings", "complete", "sample", "voltage", "humidity", "limits",
                   "failures", "marginal", "verdict")
        for program in (SIM, REAL):
            drawn = {}
            for locale in ("C", COMMA_LOCALE):
                with self.subTest(program=os.path.basename(program), locale=locale):
                    # In a folder of its own, with the same names: the same command line.
                    out = self.scratch()
                    r = self.run_in(out, locale, "--from-record", record, *limits, "--json",
                                    "--junit", "report.xml", "--html", "page.html",
                                    program=program)
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    summary = json.loads(r.stdout)
                    self.assertEqual({k: summary[k] for k in figures},
                                     {k: ran[k] for k in figures})
                    table = self.run_in(out, locale, "--from-record", record, *limits,
                                        program=program)
                    self.assertEqual((table.returncode, table.stderr), (0, b""))
                    # The table and the verdict as the run gave them; the record stands where
                    # the card was, its start and its count of readings in its own words.
                    self.assertEqual(table.stdout.splitlines()[3:],
                                     run["stdout.txt"].splitlines()[3:])
                    drawn[locale] = {"stdout.json": r.stdout, "stdout.txt": table.stdout}
                    for name in ("report.xml", "page.html"):
                        with open(os.path.join(out, name), "rb") as f:
                            drawn[locale][name] = f.read()
            # Drawn from one record, the reports hold the record's own times: byte for byte
            # the same under either locale.
            if len(drawn) == 2:
                for name, data in drawn["C"].items():
                    with self.subTest(program=os.path.basename(program), name=name):
                        self.assertEqual(drawn[COMMA_LOCALE][name], data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
