# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: the unattended run (--samples, --duration) of both programs.

Each pass takes about 201 ms, so every run here is a few passes long. The simulator's
--sample-file gives readings whose figures are known exactly.
"""

import csv
import datetime
import fcntl
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
from test_card_access import (  # noqa: E402
    NOBODY, WITHOUT_LEAK_CHECK, make_device, why_no_namespace)
from test_program import E2E, NOT_FOUND, REAL, SIM  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "../fixtures/junit/JUnit.xsd")

# 1280, 1284 and 1288 counts: 2.5, 2.5078125 and 2.515625 V, 38, 39 and 40 %RH.
KNOWN = "1280\n0x504\n1288\n"


def run(*args, program=SIM, timeout=30):
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=timeout)


class Scratch(unittest.TestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="adda-run-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def sample_file(self, text=KNOWN):
        path = os.path.join(self.scratch(), "samples")
        with open(path, "w") as f:
            f.write(text)
        self.last_sample_file = path
        return path


class ExitStatus(Scratch):
    def test_each_exit_status(self):
        samples = self.sample_file()
        missing = os.path.join(self.scratch(), "no/such/folder")
        cases = [
            (["--samples", "2", "--word", "1280"], 0, "PASS"),
            (["--samples", "3", "--sample-file", samples, "--expect-humidity", "38:40"], 0,
             "PASS"),
            (["--samples", "3", "--sample-file", samples, "--expect-humidity", ":39"], 1,
             "FAIL: 1 of 3 readings above 39 %RH"),
            (["--samples", "3", "--sample-file", samples, "--expect-voltage", "2.50782:"], 1,
             "FAIL: 2 of 3 readings below 2.50782 V"),
            (["--samples", "3", "--sample-file", samples, "--expect-noise", "7"], 1,
             "FAIL: noise of 8 counts above 7 counts in 1 of 3 readings"),
            # A card that does not answer, or readings no humidity sensor gives, never pass.
            (["--samples", "3", "--word", "0xFFFF"], 1,
             "FAIL: 3 of 3 readings above 100 %RH, which no humidity sensor gives: the card does "
             "not seem to answer (every reading is sample 4095, all bits set)"),
            (["--samples", "3", "--word", "0"], 1,
             "FAIL: 3 of 3 readings below 0 %RH, which no humidity sensor gives"),
            (["--samples", "2", "--no-card"], 3, None),
            (["--samples", "2", "--bar", "2=0"], 3, None),
            (["--samples", "1", "--junit", os.path.join(missing, "r.xml")], 4, None),
            (["--samples", "1", "--log", os.path.join(missing, "r.csv")], 4, None),
        ]
        for args, status, verdict in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertNotIn("\x1b", r.stdout)
                if verdict:
                    self.assertEqual(r.stdout.splitlines()[-1], verdict)
                if status == 3:
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(r.stderr, NOT_FOUND + "\n")

    def test_a_summary_that_cannot_be_written_is_status_4(self):
        with open("/dev/full", "w") as full:
            r = subprocess.run([SIM, "--samples", "1", "--word", "1280"], stdout=full,
                               stderr=subprocess.PIPE, text=True, timeout=10)
        self.assertEqual(r.returncode, 4)
        self.assertEqual(r.stderr, "adda_test_sim: writing the summary to stdout failed: "
                                   "No space left on device\n")

    def test_bad_values_end_with_one_line_before_anything_runs(self):
        bad = self.sample_file("1\n2\n0x10000\n")
        cases = [
            (["--samples", "0"], "--samples: '0' is not a count from 1 to 1000000"),
            (["--samples", "1000001"], "--samples: '1000001' is not a count from 1 to 1000000"),
            (["--samples", "many"], "--samples: 'many' is not a count from 1 to 1000000"),
            (["--duration", "0"],
             "--duration: '0' is not a time above 0 and at most 168h: seconds, or a number with"
             " s, m or h"),
            (["--duration", "604801"],
             "--duration: '604801' is not a time above 0 and at most 168h: seconds, or a number"
             " with s, m or h"),
            (["--samples", "2", "--duration", "1"], "give only one of --samples and --duration"),
            (["--samples", "2", "--expect-humidity", "60:30"],
             "--expect-humidity: '60:30' has its low bound above its high bound"),
            (["--samples", "2", "--expect-voltage", "low:3"],
             "--expect-voltage: 'low:3' has a low bound that is not a number"),
            (["--samples", "2", "--expect-noise", "-1"],
             "--expect-noise: '-1' is not a number of counts (0 or more)"),
            (["--expect-noise", "3"],
             "--expect-noise belongs to an unattended run: give --samples, --duration or "
             "--from-record"),
            (["--samples", "2", "--sample-file", bad],
             f"--sample-file: '{bad}' line 3: '0x10000' is not a 16-bit word (0 to 0xFFFF)"),
            (["--samples", "2", "--junit", "-", "--json"],
             "--junit - writes the report to standard output, which --json wants too"),
            (["--serial", "SN1"],
             "--serial belongs to an unattended run: give --samples, --duration or "
             "--from-record"),
            (["--wait", "5"], "--wait belongs to an unattended run: give --samples, --duration "
             "or --from-record"),
            (["--samples", "2", "--wait", "86401"],
             "--wait: '86401' is not a number of seconds from 0 to 86400"),
            (["--samples", "2", "--serial", "x" * 65],
             f"--serial: '{'x' * 64}'... is not 1 to 64 printable characters"),
            (["--samples", "2", "--serial", " "],
             "--serial: ' ' is only spaces: give the unit's serial"),
            (["--samples", "2", "--serial", ""],
             "--serial: '' is not 1 to 64 printable characters"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                # Neither file is made: nothing ran (no register access, no reading).
                trace = os.path.join(self.scratch(), "trace")
                record = os.path.join(self.scratch(), "record")
                r = run(*args, "--trace", trace, "--log", record)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, f"adda_test_sim: {line}\n")
                self.assertFalse(os.path.exists(trace), "nothing ran")
                self.assertFalse(os.path.exists(record), "nothing ran")

    def test_the_report_on_stdout_wants_stdout_to_itself(self):
        r = run("--samples", "2", "--word", "1280", "--junit", "-", "--log", "-")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, "adda_test_sim: --junit - writes the report to standard "
                                   "output, which --log - wants too\n")
        r = run("--samples", "2", "--word", "1280", "--junit", "-", "--expect-noise", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        suite = ET.fromstring(r.stdout)
        self.assertEqual((suite.get("name"), suite.get("tests")),
                         ("adda_test_sim 0000:01:04.0", "3"))
        self.assertEqual(r.stderr.splitlines()[-1], "PASS", "the summary goes to stderr")

    def test_a_signal_mid_run_gives_the_summary_so_far_then_128_plus_n(self):
        # SIGALRM sent from outside too: the program's own ticker never swallows it.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
            with self.subTest(signal=sig.name):
                p = subprocess.Popen([SIM, "--samples", "50", "--word", "1280", "--json"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                time.sleep(0.5)  # two passes and a half
                p.send_signal(sig)
                out, err = p.communicate(timeout=5)
                self.assertEqual(p.returncode, 128 + sig, err)
                summary = json.loads(out)
                self.assertFalse(summary["complete"])
                self.assertEqual(summary["verdict"], "incomplete")
                self.assertIn(summary["readings"], (2, 3))
                self.assertEqual(summary["sample"]["mean"], 1280)

    def test_signals_the_parent_left_ignored_stay_ignored(self):
        def ignore():  # as nohup and trap '' leave them
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
                signal.signal(sig, signal.SIG_IGN)

        p = subprocess.Popen([SIM, "--samples", "5", "--word", "1280", "--json"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=ignore)
        time.sleep(0.5)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
            p.send_signal(sig)
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 0, err)
        summary = json.loads(out)
        self.assertTrue(summary["complete"])
        self.assertEqual(summary["readings"], 5)

    def full_pipe(self, room):
        """The writing end of a pipe whose reader stopped reading, full but for room bytes."""
        r, w = os.pipe()
        os.set_blocking(w, False)
        try:
            os.write(w, b"x" * (65536 - room))
            while not room:
                os.write(w, b"x" * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(w, True)
        self.addCleanup(os.close, r)
        return w

    def test_a_signal_ends_the_run_whatever_its_outputs_do(self):
        # Outputs whose reader stopped reading: a pipe filled to the brim. Without giving up
        # the write that waits, the run would never end; it has about 0.3 s (the pass under
        # way and a tenth of a second), and the bound here leaves room for a loaded machine.
        # Full but for room bytes: the record's header and a line or two still go in.
        full_pipe = self.full_pipe

        cases = (("the record on stdout", ["--log", "-"], "stdout"),
                 ("the summary on stdout", [], "stdout"),
                 ("stdout and stderr", [], "both"))
        for name, args, blocked in cases:
            with self.subTest(name):
                folder = self.scratch()
                report = os.path.join(folder, "report.xml")
                out = full_pipe(100 if args else 0)
                err = out if blocked == "both" else subprocess.PIPE
                p = subprocess.Popen([SIM, "--samples", "50", "--word", "1280", "--json",
                                      "--junit", report, *args], stdout=out, stderr=err)
                os.close(out)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not (
                        os.path.exists(report) and "did not finish" in open(report).read()):
                    time.sleep(0.02)
                time.sleep(0.5)
                sent = time.monotonic()
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=10)
                self.assertLess(time.monotonic() - sent, 3.0)
                if p.stderr:
                    p.stderr.close()
                self.assertEqual(p.returncode, 128 + signal.SIGTERM)
                suite = ET.parse(report).getroot()
                self.assertRegex(suite.find("testcase").find("error").get("message"),
                                 r"^INCOMPLETE: ended by SIGTERM after \d+ readings$")

    def test_a_summary_given_up_by_a_signal_is_no_pass(self):
        # Every reading was taken, but the summary waits on a stdout nobody reads when the stop
        # comes: the summary is given up, and the status is the signal's, not the verdict's.
        folder = self.scratch()
        record = os.path.join(folder, "r.csv")
        with open(record, "w") as f:
            f.write("time,sample,voltage,humidity\n2026-12-23T21:05:03.123Z,2048,4.00000,205\n")
        for name, args in (("a run", ["--samples", "1", "--word", "2048"]),
                           ("a record", ["--from-record", record])):
            with self.subTest(name):
                out = self.full_pipe(0)
                p = subprocess.Popen([SIM, *args, "--json"], stdout=out, stderr=subprocess.PIPE)
                os.close(out)
                deadline = time.monotonic() + 10
                syscall = ""
                while time.monotonic() < deadline and syscall != "1":  # blocked in write(2)
                    time.sleep(0.02)
                    with open(f"/proc/{p.pid}/syscall") as f:
                        syscall = f.read().split(" ")[0]
                self.assertEqual(syscall, "1", "the summary's write blocks")
                p.send_signal(signal.SIGTERM)
                _, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)

    def test_a_signal_ends_a_run_whose_records_header_waits_on_stdout(self):
        # The record's header is the first write; a stdout already full blocks it. The run's
        # signals are its own by then: the stop gives the write up, and the run ends as any
        # run cut short does, with its report and summary.
        folder = self.scratch()
        report = os.path.join(folder, "report.xml")
        out = self.full_pipe(0)
        p = subprocess.Popen([SIM, "--samples", "5", "--word", "1280", "--log", "-",
                              "--junit", report], stdout=out, stderr=subprocess.PIPE, text=True)
        os.close(out)
        deadline = time.monotonic() + 10
        syscall = ""
        while time.monotonic() < deadline and syscall != "1":  # blocked in write(2)
            time.sleep(0.02)
            try:
                with open(f"/proc/{p.pid}/syscall") as f:
                    syscall = f.read().split(" ")[0]
            except OSError:
                break
        self.assertEqual(syscall, "1", "the header's write blocks")
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)
        line = "INCOMPLETE: ended by SIGTERM after 0 readings"
        self.assertEqual(err.splitlines()[-1], line, "the summary, on stderr")
        self.assertNotIn("--log", err)
        suite = ET.parse(report).getroot()
        self.assertEqual(suite.find("testcase").find("error").get("message"), line)

    def test_a_signal_stops_the_human_summary_too(self):
        p = subprocess.Popen([SIM, "--samples", "50", "--word", "1280"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=5)
        self.assertEqual(p.returncode, 130)
        self.assertRegex(out.splitlines()[-1],
                         r"^INCOMPLETE: ended by SIGINT after [23] readings$")


class Figures(Scratch):
    def test_figures_of_readings_known_exactly(self):
        r = run("--samples", "6", "--sample-file", self.sample_file(), "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        summary = json.loads(r.stdout)
        self.assertEqual(summary["readings"], 6)
        # Each word twice: deviations of 4, 0 and 4 counts, twice, over n - 1 = 5.
        self.assertEqual(summary["sample"]["min"], 1280)
        self.assertEqual(summary["sample"]["max"], 1288)
        self.assertEqual(summary["sample"]["mean"], 1284)
        self.assertAlmostEqual(summary["sample"]["stddev"], (16 * 4 / 5) ** 0.5, places=12)
        self.assertEqual(summary["sample"]["peak_to_peak"], 8)
        self.assertEqual(summary["voltage"]["mean"], 2.5078125)
        self.assertAlmostEqual(summary["voltage"]["stddev"], (16 * 4 / 5) ** 0.5 / 512, places=15)
        humidity = summary["humidity"]
        self.assertAlmostEqual(humidity.pop("stddev"), (4 / 5) ** 0.5, places=12)
        self.assertEqual(humidity, {"min": 38, "max": 40, "mean": 39, "peak_to_peak": 2})

    def test_the_json_summary_has_exactly_its_keys(self):
        r = run("--samples", "3", "--sample-file", self.sample_file(), "--json",
                "--expect-humidity", "38:", "--expect-voltage", ":2.51", "--expect-noise", "8")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.count("\n"), 1)
        summary = json.loads(r.stdout)
        self.assertEqual(list(summary), ["program", "version", "simulated", "card", "serial",
                                         "operator", "station", "part", "lot",
                                         "host", "command", "started", "ended", "waited_s",
                                         "readings", "complete",
                                         "sample", "voltage", "humidity", "limits",
                                         "limits_name", "failures", "marginal", "measurements", "verdict", "error"])
        self.assertEqual(summary["command"][1:], [
            "--samples", "3", "--sample-file", self.last_sample_file, "--json",
            "--expect-humidity", "38:", "--expect-voltage", ":2.51", "--expect-noise", "8"])
        self.assertEqual((summary["serial"], summary["error"]), (None, None))
        self.assertEqual(summary["host"], socket.gethostname())
        self.assertEqual(summary["program"], "adda_test_sim")
        self.assertIs(summary["simulated"], True)
        self.assertEqual(summary["card"], {"slot": "0000:01:04.0", "io_base": "E000", "irq": 11})
        self.assertRegex(summary["started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertRegex(summary["ended"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertGreater(summary["ended"], summary["started"])
        self.assertEqual(summary["waited_s"], 0, "the simulator's card is never held elsewhere")
        self.assertEqual(summary["limits"],
                         {"humidity": [38, None], "voltage": [None, 2.51], "noise": 8,
                          "warn_humidity": None, "warn_voltage": None, "warn_noise": None,
                          "set": None})
        self.assertEqual(summary["marginal"], [])
        self.assertEqual(summary["failures"], [
            {"limit": "voltage", "readings": 1, "message": "1 of 3 readings above 2.51 V"}])
        self.assertEqual(summary["verdict"], "fail")
        self.assertEqual(summary["measurements"], [
            {"name": "sensor", "value": 38, "low": 0, "high": 100, "warn_low": None,
             "warn_high": None, "unit": "%RH", "outcome": "pass"},
            {"name": "humidity", "value": 38, "low": 38, "high": None, "warn_low": None,
             "warn_high": None, "unit": "%RH", "outcome": "pass"},
            {"name": "voltage", "value": 2.51562, "low": None, "high": 2.51, "warn_low": None,
             "warn_high": None, "unit": "V", "outcome": "fail"},
            {"name": "noise", "value": 8, "low": None, "high": 8, "warn_low": None,
             "warn_high": None, "unit": "counts", "outcome": "pass"}])
        for key in ("sample", "voltage", "humidity"):
            self.assertEqual(list(summary[key]),
                             ["min", "max", "mean", "stddev", "peak_to_peak"])

    def test_every_whole_humidity_reads_back_as_given(self):
        values = list(range(101))
        shown = {}
        for start in range(0, len(values), 20):
            batch = {n: subprocess.Popen([SIM, "--humidity", str(n), "--samples", "1", "--json"],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                     for n in values[start:start + 20]}
            for n, p in batch.items():
                out, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 0, err)
                shown[n] = json.loads(out)["humidity"]["min"]
        self.assertEqual(shown, {n: n for n in values})

    def test_the_summary_has_the_start_in_local_time_and_in_utc(self):
        for tz, zone, hours in (("UTC0", "UTC", 0), ("CET-1", "CET", 1), ("EST5", "EST", -5)):
            with self.subTest(tz=tz):
                r = subprocess.run([SIM, "--samples", "1", "--word", "1280"],
                                   capture_output=True, text=True, timeout=30,
                                   env=dict(os.environ, TZ=tz))
                self.assertEqual(r.returncode, 0, r.stderr)
                line = r.stdout.splitlines()[1]
                local, utc = line.removeprefix("started   ").split(" (")
                when = datetime.datetime.strptime(utc, "%Y-%m-%dT%H:%M:%S.%fZ)")
                shown = (when + datetime.timedelta(hours=hours)).strftime("%Y-%m-%d %H:%M:%S")
                self.assertEqual(local, f"{shown} {zone}")

    def test_the_slot_is_the_one_discovery_read(self):
        r = run("--samples", "1", "--card", "2:0.0", "-s", "2:", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["card"]["slot"], "0000:02:00.0")

    def test_noise_is_the_same_for_the_same_seed(self):
        def figures(*seed):
            r = run("--samples", "4", "--word", "1280", "--noise", "5", *seed, "--json")
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)["sample"]
        first = figures()
        self.assertEqual(first, figures(), "a fixed default seed")
        self.assertEqual(figures("--seed", "9"), figures("--seed", "9"))
        self.assertNotEqual(figures("--seed", "9"), figures("--seed", "10"))
        self.assertGreaterEqual(first["min"], 1275)
        self.assertLessEqual(first["max"], 1285)

    def test_the_same_seed_and_options_read_the_same_samples(self):
        # The simulated room's humidity drifts; with a seed it drifts the same in every run.
        def samples(*args):
            r = run("--samples", "6", "--log", "-", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0], "time,sample,voltage,humidity,slot,serial,simulated")
            return [line.split(",")[1] for line in lines[1:]]
        for options in ([], ["--noise", "20"]):
            with self.subTest(options=options):
                first = samples("--seed", "9", *options)
                self.assertEqual(len(first), 6)
                self.assertEqual(first, samples("--seed", "9", *options))
                self.assertNotEqual(first, samples("--seed", "10", *options))

    def test_a_duration_runs_the_passes_that_begin_within_it(self):
        start = time.monotonic()
        r = run("--duration", "0.5", "--word", "1280", "--json")
        took = time.monotonic() - start
        self.assertEqual(r.returncode, 0, r.stderr)
        # Passes begin at 0, 201 and 402 ms; the third ends at 603 ms.
        self.assertEqual(json.loads(r.stdout)["readings"], 3)
        self.assertGreater(took, 0.6)


class Reports(Scratch):
    def junit(self, *args):
        folder = self.scratch()
        path = os.path.join(folder, "report.xml")
        with open(path, "w") as f:
            f.write("an older report\n")
        r = run(*args, "--junit", path)
        self.assertEqual(os.listdir(folder), ["report.xml"], "no temporary file is left")
        lint = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, path],
                              capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        return r, ET.parse(path).getroot()

    def test_the_junit_report_validates_and_counts_its_cases(self):
        samples = self.sample_file()
        r, suite = self.junit("--samples", "3", "--sample-file", samples,
                              "--expect-humidity", ":39", "--expect-noise", "8")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(suite.tag, "testsuite")
        # The simulator's report is never taken for a card's.
        self.assertEqual(suite.get("name"), "adda_test_sim 0000:01:04.0")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")),
                         ("4", "1", "0"))
        cases = suite.findall("testcase")
        self.assertEqual([c.get("name") for c in cases],
                         ["readings", "sensor", "humidity", "noise"])
        self.assertEqual(len(cases), int(suite.get("tests")))
        failed = [c for c in cases if c.find("failure") is not None]
        self.assertEqual(len(failed), int(suite.get("failures")))
        # The failure names the value measured.
        self.assertEqual(failed[0].find("failure").get("message"),
                         "1 of 3 readings above 39 %RH, the highest 40")
        props = {p.get("name"): p.get("value") for p in suite.find("properties")}
        self.assertEqual(props["slot"], "0000:01:04.0")
        self.assertEqual(props["simulated"], "true")
        self.assertEqual(props["io_base"], "E000")
        self.assertEqual(props["irq"], "11")
        self.assertEqual(props["limit.humidity"], ":39")
        self.assertEqual(props["limit.noise"], "8")
        # Each check's case has its measured value, limits and unit beside it, named after it.
        measured = {name: value for name, value in props.items()
                    if name.split(".")[0] in ("sensor", "humidity", "noise")}
        self.assertEqual(measured, {
            "sensor.value": "38", "sensor.low": "0", "sensor.high": "100", "sensor.unit": "%RH",
            "humidity.value": "40", "humidity.high": "39", "humidity.unit": "%RH",
            "noise.value": "8", "noise.high": "8", "noise.unit": "counts"})
        version = subprocess.run([SIM, "--version"], capture_output=True, text=True).stdout
        self.assertEqual(props["version"], version.split("\n")[0].split(" ")[-1])
        self.assertIn("FAIL: 1 of 3 readings above 39 %RH", suite.find("system-out").text)

    def test_a_passing_run_and_a_run_without_limits(self):
        for args, tests in ((["--expect-voltage", "2.5:2.51563"], "3"), ([], "2")):
            with self.subTest(args=args):
                r, suite = self.junit("--samples", "3", "--sample-file", self.sample_file(),
                                      *args)
                self.assertEqual(r.returncode, 0)
                self.assertEqual((suite.get("tests"), suite.get("failures")), (tests, "0"))

    def test_a_run_cut_short_is_an_error_in_the_report(self):
        folder = self.scratch()
        path = os.path.join(folder, "report.xml")
        p = subprocess.Popen([SIM, "--samples", "50", "--word", "1280", "--expect-noise", "0",
                              "--junit", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=5)
        self.assertEqual(p.returncode, 130)
        lint = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, path],
                              capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        suite = ET.parse(path).getroot()
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")),
                         ("3", "0", "1"))
        error = suite.find("testcase").find("error")
        self.assertRegex(error.get("message"), r"^INCOMPLETE: ended by SIGINT after [23] readings$")

    def test_no_card_is_an_error_in_a_report_that_replaces_the_older_one(self):
        r, suite = self.junit("--samples", "3", "--no-card")
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, NOT_FOUND + "\n")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")),
                         ("2", "0", "1"))
        self.assertEqual(suite.find("testcase").find("error").get("message"), NOT_FOUND)

    def test_a_report_that_cannot_be_put_in_place_ends_the_run_before_its_first_reading(self):
        # A folder that takes no new file, and a FILE that is a folder, which no report can
        # be renamed over: both are known before the first reading.
        for case in ("missing folder", "FILE is a folder"):
            with self.subTest(case):
                folder = self.scratch()
                trace = os.path.join(folder, "trace")
                if case == "missing folder":
                    report = os.path.join(folder, "missing", "report.xml")
                else:
                    report = os.path.join(folder, "report.xml")
                    os.mkdir(report)
                before = sorted(os.listdir(folder))
                r = run("--samples", "1000", "--trace", trace, "--junit", report, timeout=10)
                self.assertEqual(r.returncode, 4)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(report, r.stderr)
                with open(trace) as f:
                    self.assertEqual(f.read(), "", "no register access")
                self.assertEqual(sorted(os.listdir(folder)), sorted(before + ["trace"]))

    def test_every_end_replaces_an_older_pass_report(self):
        # A report that says PASS from an earlier run must never stand for a run that ended
        # otherwise: killed, or ended by a record that cannot be written (status 4).
        for end in ("SIGKILL", "status 4"):
            with self.subTest(end):
                folder = self.scratch()
                path = os.path.join(folder, "report.xml")
                r = run("--samples", "1", "--word", "1280", "--junit", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(path) as f:
                    self.assertIn("PASS", f.read())
                args = [SIM, "--samples", "50", "--word", "1280", "--expect-noise", "3",
                        "--json", "--junit", path]
                if end == "SIGKILL":
                    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline:
                        with open(path) as f:
                            if "did not finish" in f.read():
                                break
                        time.sleep(0.02)
                    p.kill()
                    p.communicate(timeout=5)
                    message = "the run did not finish"
                    self.assertEqual(p.returncode, -signal.SIGKILL)
                else:
                    # The trace goes to a FIFO whose reader leaves after the first pass.
                    fifo = os.path.join(folder, "trace")
                    os.mkfifo(fifo)
                    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                    p = subprocess.Popen(args + ["--trace", fifo], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
                    got = b""
                    deadline = time.monotonic() + 10
                    while b" R " not in got and time.monotonic() < deadline:
                        try:
                            got += os.read(reader, 4096)
                        except BlockingIOError:
                            time.sleep(0.01)
                    os.close(reader)
                    out, err = p.communicate(timeout=10)
                    self.assertEqual(p.returncode, 4, err)
                    message = err.splitlines()[0]
                    self.assertRegex(message, r"^adda_test_sim: --trace: writing '.*trace' failed")
                    summary = json.loads(out)
                    self.assertEqual((summary["verdict"], summary["error"], summary["complete"]),
                                     ("error", message, False))
                    self.assertGreaterEqual(summary["readings"], 1)
                lint = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, path],
                                      capture_output=True, text=True)
                self.assertEqual(lint.returncode, 0, lint.stderr)
                suite = ET.parse(path).getroot()
                readings, sensor, noise = suite.findall("testcase")
                self.assertEqual(readings.find("error").get("message"), message)
                for check in (sensor, noise):
                    self.assertEqual(check.find("skipped").get("message"),
                                     "not checked over the whole run: " + message)
                self.assertEqual((suite.get("errors"), suite.get("skipped")), ("1", "2"))
                self.assertNotIn("PASS", ET.tostring(suite, encoding="unicode"))
                self.assertEqual(os.listdir(folder).count("report.xml"), 1)
                self.assertEqual([n for n in os.listdir(folder) if n.startswith(".")], [])

    def test_a_record_that_cannot_be_opened_replaces_an_older_pass_report_too(self):
        folder = self.scratch()
        path = os.path.join(folder, "report.xml")
        r = run("--samples", "1", "--word", "1280", "--junit", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        record = os.path.join(folder, "record")
        os.mkdir(record)
        r = run("--samples", "3", "--word", "1280", "--log", record, "--json", "--junit", path,
                "--expect-noise", "0")
        self.assertEqual((r.returncode, r.stdout), (4, ""), "no reading, no summary")
        line = r.stderr.splitlines()[0]
        self.assertRegex(line, r"^adda_test_sim: --log: ")
        suite = ET.parse(path).getroot()
        readings, sensor, noise = suite.findall("testcase")
        self.assertEqual(readings.find("error").get("message"), line)
        for check in (sensor, noise):
            self.assertEqual(check.find("skipped").get("message"),
                             "not checked over the whole run: " + line)

    def test_another_users_report_in_a_sticky_folder_ends_the_run_before_its_first_reading(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run as a user who does not own the report")
        folder = self.scratch()
        os.chmod(folder, 0o1777)
        binary = os.path.join(folder, "adda_test_sim")
        shutil.copy(SIM, binary)
        os.chmod(binary, 0o755)
        report = os.path.join(folder, "report.xml")
        with open(report, "w") as f:
            f.write("another user's report\n")
        os.chown(report, NOBODY, NOBODY)
        other = NOBODY - 1
        # A third user, and root, who could rename over it: refused alike.
        for user in (["setpriv", f"--reuid={other}", f"--regid={other}", "--clear-groups"], []):
            with self.subTest(user=user):
                trace = os.path.join(folder, "trace")
                if os.path.exists(trace):
                    os.remove(trace)
                r = subprocess.run([*user, binary, "--samples", "1000", "--trace", trace,
                                    "--junit", report],
                                   capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 4, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, f"adda_test_sim: --junit: cannot write '{report}': "
                                           "Operation not permitted\n")
                with open(trace) as f:
                    self.assertEqual(f.read(), "", "no register access")
                with open(report) as f:
                    self.assertEqual(f.read(), "another user's report\n")
                self.assertEqual(os.stat(report).st_uid, NOBODY)
                self.assertEqual(sorted(os.listdir(folder)),
                                 ["adda_test_sim", "report.xml", "trace"])

    def passed_report(self, folder, name="old.xml", option="--junit"):
        """An earlier run's PASS report at folder/name."""
        path = os.path.join(folder, name)
        r = run("--samples", "1", "--word", "1280", option, path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path, "rb") as f:
            return path, f.read()

    def test_a_misuse_leaves_no_older_report_it_could_have_replaced(self):
        # Refused before anything ran: no report, and no older PASS for a run that never
        # happened. A file no report would have replaced stays as it is.
        cases = [
            # (name, program, option, arguments around FILE, the older file stays)
            ("a bad limit", SIM, "--junit", ["--samples", "1", "--expect-humidity", "60:30"],
             False),
            ("the card's program", REAL, "--junit",
             ["--samples", "1", "--expect-humidity", "60:30"], False),
            ("the report named after the bad option", SIM, "--html",
             ["--expect-humidity", "60:30", "--samples", "1"], False),
            ("an unknown option", SIM, "--junit", ["--samples", "1", "--no-such-option"], False),
            ("options that do not fit", SIM, "--junit", ["--samples", "1", "--duration", "1"],
             False),
            ("the report is the record", SIM, "--junit", ["--samples", "1", "--log", "FILE"],
             True),
            ("a symbolic link", SIM, "--junit", ["--samples", "1", "--duration", "1"], True),
        ]
        for name, program, option, args, stays in cases:
            with self.subTest(name):
                folder = self.scratch()
                path, before = self.passed_report(folder, "old.xml", option)
                named = path
                if name == "a symbolic link":
                    named = os.path.join(folder, "link.xml")
                    os.symlink("old.xml", named)
                args = [named if a == "FILE" else a for a in args]
                r = run(*args, option, named, program=program)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                if stays:
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertEqual(os.path.lexists(named), True)
                else:
                    self.assertFalse(os.path.lexists(path), "the older report is gone")

    def test_another_users_older_report_stays_after_a_misuse(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run as a user who does not own the report")
        folder = self.scratch()
        os.chmod(folder, 0o1777)
        path, before = self.passed_report(folder)
        os.chown(path, NOBODY, NOBODY)
        other = NOBODY - 1
        r = subprocess.run(["setpriv", f"--reuid={other}", f"--regid={other}", "--clear-groups",
                            SIM, "--samples", "1", "--expect-humidity", "60:30", "--junit",
                            path], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 2, r.stderr)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_record_that_cannot_be_drawn_replaces_an_older_pass_report(self):
        for case, status in (("a bad line", 2), ("a missing record", 4)):
            with self.subTest(case):
                folder = self.scratch()
                record = os.path.join(folder, "r.csv")
                if case == "a bad line":
                    with open(record, "w") as f:
                        f.write("time,sample,voltage,humidity\nnot a reading\n")
                for option in ("--junit", "--html"):
                    self.passed_report(folder, "old" + option, option)
                r = run("--from-record", record, "--junit", os.path.join(folder, "old--junit"),
                        "--html", os.path.join(folder, "old--html"))
                self.assertEqual((r.returncode, r.stdout), (status, ""), r.stderr)
                line = r.stderr.splitlines()[0]
                self.assertRegex(line, r"^adda_test_sim: --from-record: ")
                suite = ET.parse(os.path.join(folder, "old--junit")).getroot()
                self.assertEqual(suite.find("testcase").find("error").get("message"), line)
                self.assertNotIn("PASS", ET.tostring(suite, encoding="unicode"))
                with open(os.path.join(folder, "old--html")) as f:
                    page = f.read()
                self.assertIn("ERROR", page)
                self.assertNotIn(">PASS<", page)

    def test_a_full_disk_at_the_start_leaves_no_older_report(self):
        if shutil.which("unshare") is None:
            self.skipTest("needs unshare (util-linux)")
        folder = self.scratch()
        probe = subprocess.run(["unshare", "-rm", "sh", "-c",
                                f"mount -t tmpfs -o size=64k tmpfs {folder}"],
                               capture_output=True, text=True, timeout=10)
        if probe.returncode != 0:
            self.skipTest("cannot mount a tmpfs in a private mount namespace here: " +
                          probe.stderr.strip())
        # A small tmpfs, an earlier run's PASS on it, then the disk filled to the brim.
        script = f"""
            mount -t tmpfs -o size=64k tmpfs {folder} || exit 99
            {SIM} --samples 1 --word 1280 --junit {folder}/old.xml >/dev/null || exit 98
            grep -q '<testcase name="readings"[^>]*/>' {folder}/old.xml || exit 97
            cat /dev/zero > {folder}/fill 2>/dev/null
            {SIM} --samples 3 --word 1280 --junit {folder}/old.xml
            echo "status $?"
            ls -A {folder}
        """
        r = subprocess.run(["unshare", "-rm", "sh", "-c", script], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["status 4", "fill"], "no report stands")
        self.assertEqual(r.stderr, f"adda_test_sim: --junit: cannot write '{folder}/old.xml': "
                                   "No space left on device (the older report there was "
                                   "removed)\n")

    def test_two_cards_reports_stay_apart_when_merged(self):
        folder = self.scratch()
        reports = []
        for slot, serial in (("1:4", "SN-A1"), ("2:", "SN B2")):
            path = os.path.join(folder, f"{serial}.xml")
            r = run("--samples", "1", "--word", "1280", "--card", "2:0.0", "-s", slot,
                    "--serial", serial, "--expect-noise", "0", "--junit", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            reports.append(path)
        suites = [ET.parse(path).getroot() for path in reports]
        self.assertEqual([s.get("name") for s in suites],
                         ["adda_test_sim 0000:01:04.0 SN-A1", "adda_test_sim 0000:02:00.0 SN B2"])
        for suite, serial in zip(suites, ("SN-A1", "SN B2")):
            props = {p.get("name"): p.get("value") for p in suite.find("properties")}
            self.assertEqual((props["serial"], props["host"]), (serial, socket.gethostname()))
        python = next((exe for exe in (sys.executable, "/usr/bin/python3")
                       if subprocess.run([exe, "-c", "import junitparser"],
                                         capture_output=True).returncode == 0), None)
        if python is None:
            self.skipTest("needs python3-junitparser")
        merged = os.path.join(folder, "merged.xml")
        m = subprocess.run([python, "-m", "junitparser", "merge", *reports, merged],
                           capture_output=True, text=True)
        self.assertEqual(m.returncode, 0, m.stderr)
        root = ET.parse(merged).getroot()
        self.assertEqual(root.get("tests"), "6")
        cases = {(c.get("classname"), c.get("name")) for c in root.iter("testcase")}
        self.assertEqual(cases, {
            ("adda_test_sim 0000:01:04.0 SN-A1.loopback", "readings"),
            ("adda_test_sim 0000:01:04.0 SN-A1.loopback", "sensor"),
            ("adda_test_sim 0000:01:04.0 SN-A1.loopback", "noise"),
            ("adda_test_sim 0000:02:00.0 SN B2.loopback", "readings"),
            ("adda_test_sim 0000:02:00.0 SN B2.loopback", "sensor"),
            ("adda_test_sim 0000:02:00.0 SN B2.loopback", "noise")})
        # A viewer in Jenkins' way: the package is the classname up to its last dot, and each
        # card and unit is a package of its own.
        packages = {c.get("classname").rsplit(".", 1)[0] for c in root.iter("testcase")}
        self.assertEqual(packages, {"adda_test_sim 0000:01:04.0 SN-A1",
                                    "adda_test_sim 0000:02:00.0 SN B2"})

    def test_the_record_on_stdout_and_the_summary_on_stderr(self):
        r = run("--samples", "3", "--sample-file", self.sample_file(), "--log", "-", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "time,sample,voltage,humidity,slot,serial,simulated")
        self.assertEqual([line.split(",", 1)[1] for line in lines[1:]],
                         [f"{reading},0000:01:04.0,,true" for reading in (
                             "1280,2.50000,38", "1284,2.50781,39", "1288,2.51562,40")])
        self.assertEqual(json.loads(r.stderr)["readings"], 3)

    def test_the_record_in_a_file(self):
        path = os.path.join(self.scratch(), "run.csv")
        r = run("--samples", "2", "--word", "1280", "--log", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path) as f:
            self.assertEqual(len(f.read().splitlines()), 3)


class Progress(E2E):
    def test_the_progress_line_is_redrawn_in_place_and_cleared(self):
        out = os.path.join(self.scratch(), "summary")
        t = self.start("-c", f"{SIM} --samples 6 --word 1280 > {out}", program="sh")
        t.wait_for_text("reading 2 of 6: 2.50000 V  38 %RH")
        screen = t.screen()
        self.assertEqual([row for row in screen if row], ["reading 2 of 6: 2.50000 V  38 %RH"])
        t.wait_for_end()
        self.assertEqual(t.status(), 0)
        self.assertEqual(t.screen(), [""] * 25, "the line is cleared before the end")
        with open(out) as f:
            summary = f.read()
        self.assertNotIn("\x1b", summary)
        self.assertEqual(summary.splitlines()[-1], "PASS")

    def test_the_summary_follows_a_cleared_line(self):
        t = self.start("--duration", "0.5", "--word", "1280")
        t.wait_for_text("reading 1, 0 s left")
        t.wait_for_end()
        self.assertEqual(t.status(), 0)
        screen = t.screen()
        self.assertEqual(screen[0], "card      0000:01:04.0  I/O base E000  IRQ 11  (simulated)")
        self.assertRegex(screen[1], r"^started   \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ "
                                    r"\(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\)$")
        self.assertEqual(screen[2], "readings  3 in " + screen[2].split(" in ")[1])
        self.assertEqual(screen[3], "limits    no limits")
        self.assertEqual(screen[8], "PASS")
        self.assertNotIn("reading 3", "\n".join(screen))
        self.assertEqual(t.stty("after"), t.stty("before"))

    def test_a_terminal_narrower_than_the_line_still_has_one_line(self):
        out = os.path.join(self.scratch(), "summary")
        t = self.start("-c", f"{SIM} --samples 4 --word 1280 > {out}", program="sh",
                       columns=30, rows=10)
        t.wait_for_text("reading 2 of 4")
        rows = [row for row in t.screen() if row]
        self.assertEqual(rows, ["reading 2 of 4: 2.50000 V  38"], "cut to the width, less one")
        t.wait_for_end()
        self.assertEqual(t.status(), 0)
        self.assertEqual(t.screen(), [""] * 10, "the line is cleared before the end")

    def test_a_record_on_the_same_terminal_keeps_lines_of_its_own(self):
        t = self.start("--samples", "3", "--word", "1280", "--log", "-")
        t.wait_for_end()
        self.assertEqual(t.status(), 0)
        screen = [row for row in t.screen() if row]
        self.assertEqual(screen[0], "time,sample,voltage,humidity,slot,serial,simulated")
        for row in screen[1:4]:
            self.assertRegex(row, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,1280,2\.50000,38,"
                                  r"0000:01:04\.0,,true$")
        self.assertEqual(screen[4], "card      0000:01:04.0  I/O base E000  IRQ 11  (simulated)")
        self.assertEqual(screen[-1], "PASS")

    def test_no_progress_line_when_stderr_is_not_a_terminal(self):
        r = run("--samples", "2", "--word", "1280")
        self.assertEqual(r.stderr, "")


class RealProgramRun(unittest.TestCase):
    """The real adda_test over a stand-in card in a private mount namespace."""

    @classmethod
    def setUpClass(cls):
        reason = why_no_namespace()
        if reason:
            raise unittest.SkipTest(reason)

    def test_a_run_over_the_stand_in_card(self):
        folder = tempfile.mkdtemp(prefix="adda-run-card-")
        self.addCleanup(shutil.rmtree, folder)
        os.chmod(folder, 0o755)
        devices = os.path.join(folder, "devices")
        os.makedirs(devices)
        make_device(devices, "0000:00:00.0", 0x1234, 0x0001, [])
        card = make_device(devices, "0000:01:04.0", 0x6666, 0x0200,
                           [(0xFEB00000, 0xFEB00FFF, 0x40200), (0, 0, 0),
                            (0xE000, 0xE01F, 0x40101)],
                           bars=(0xFEB00000, 0, 0xE001), irq=10)
        resource = os.path.join(card, "resource2")
        os.chown(resource, 0, NOBODY)
        os.chmod(resource, 0o660)
        junit = os.path.join(folder, "report.xml")
        binary = os.path.join(folder, "adda_test")
        shutil.copy(REAL, binary)
        os.chmod(binary, 0o755)
        # Unprivileged, in the group that owns the resource file: no real port is reachable.
        drop = (f"setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups "
                "--inh-caps=-all --bounding-set=-all ")
        os.chmod(folder, 0o777)  # the report is written there as the user
        command = (f"mount --bind {devices} /sys/bus/pci/devices && "
                   f"exec {drop}{binary} --samples 2 --json --expect-humidity -200: "
                   f"--junit {junit}")
        r = subprocess.run(["unshare", "-m", "sh", "-c", command], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        summary = json.loads(r.stdout)
        self.assertEqual(summary["program"], "adda_test")
        self.assertIs(summary["simulated"], False, "a card's readings")
        self.assertEqual(summary["card"], {"slot": "0000:01:04.0", "io_base": "E000", "irq": 10})
        self.assertEqual(summary["readings"], 2)
        # The last word written, 0x0001, is what the stand-in file gives back.
        self.assertEqual(summary["sample"]["min"], 1)
        # Sample 1 is -237 %RH, which no sensor gives: that fails beside the limit given.
        self.assertEqual([f["message"] for f in summary["failures"]],
                         ["2 of 2 readings below 0 %RH, which no humidity sensor gives",
                          "2 of 2 readings below -200 %RH"])
        with open(resource, "rb") as f:
            self.assertEqual(f.read(), b"\x01\x00" + bytes(30))
        lint = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, junit],
                              capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        suite = ET.parse(junit).getroot()
        self.assertEqual(suite.get("name"), "adda_test 0000:01:04.0")
        props = {p.get("name"): p.get("value") for p in suite.find("properties")}
        self.assertEqual(props["simulated"], "false")
        self.assertTrue(suite.find("system-out").text.startswith(
            "card      0000:01:04.0  I/O base E000  IRQ 10\n"), "no mark on a card's summary")

    def held_stand_in_card(self):
        """A stand-in card whose folder this process holds locked, as another program on the
        card would, and a command that runs a copy of adda_test on it, unprivileged."""
        folder = tempfile.mkdtemp(prefix="adda-run-held-")
        self.addCleanup(shutil.rmtree, folder)
        devices = os.path.join(folder, "devices")
        os.makedirs(devices)
        card = make_device(devices, "0000:01:04.0", 0x6666, 0x0200,
                           [(0xFEB00000, 0xFEB00FFF, 0x40200), (0, 0, 0),
                            (0xE000, 0xE01F, 0x40101)],
                           bars=(0xFEB00000, 0, 0xE001), irq=10)
        resource = os.path.join(card, "resource2")
        os.chown(resource, 0, NOBODY)
        os.chmod(resource, 0o660)
        binary = os.path.join(folder, "adda_test")
        shutil.copy(REAL, binary)
        os.chmod(binary, 0o755)
        os.chmod(folder, 0o777)
        held = [os.open(card, os.O_RDONLY | os.O_DIRECTORY)]
        fcntl.flock(held[0], fcntl.LOCK_EX)

        def let_go():
            if held:
                os.close(held.pop())

        self.addCleanup(let_go)

        drop = (f"setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups "
                "--inh-caps=-all --bounding-set=-all")

        def command(args):
            return ["unshare", "-m", "sh", "-c",
                    f"mount --bind {devices} /sys/bus/pci/devices && exec {drop} {binary} "
                    + args]

        return folder, command, let_go

    def wait_for_started_report(self, path):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(path) and "did not finish" in open(path).read():
                return
            time.sleep(0.02)
        self.fail("no started report")

    def test_a_signal_that_ends_the_wait_for_a_busy_card_says_the_card_was_busy(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                folder, command, _ = self.held_stand_in_card()
                junit = os.path.join(folder, "report.xml")
                p = subprocess.Popen(command(f"--samples 2 --wait 60 --json --junit {junit}"),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.wait_for_started_report(junit)
                time.sleep(0.3)  # into the wait
                p.send_signal(sig)
                out, err = p.communicate(timeout=20)
                with open("/proc/self/comm") as f:
                    comm = f.read().strip()
                user = pwd.getpwuid(os.getuid()).pw_name
                line = (f"adda_test: card 0000:01:04.0 is in use by process {os.getpid()} "
                        f"({comm}, user {user}); "
                        f"the wait for it was ended by {sig.name}")
                self.assertEqual(p.returncode, 5, err)
                self.assertEqual(err, line + "\n")
                summary = json.loads(out)
                self.assertEqual((summary["verdict"], summary["error"], summary["readings"]),
                                 ("error", line, 0))
                suite = ET.parse(junit).getroot()
                self.assertEqual(suite.find("testcase").find("error").get("message"), line)

    def test_a_duration_is_the_time_on_the_card_and_the_wait_is_reported_apart(self):
        folder, command, let_go = self.held_stand_in_card()
        junit = os.path.join(folder, "report.xml")
        record = os.path.join(folder, "record.csv")
        p = subprocess.Popen(command(f"--duration 2 --wait 30 --json --junit {junit} "
                                     f"--log {record}"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.wait_for_started_report(junit)
        time.sleep(2.5)  # the card held by another program all the while
        released = time.time()
        let_go()
        out, err = p.communicate(timeout=30)
        # The stand-in file gives back sample 1, which no sensor gives: the run completes and
        # fails on that alone.
        self.assertEqual(p.returncode, 1, err)
        summary = json.loads(out)
        self.assertEqual([f["limit"] for f in summary["failures"]], ["sensor"])
        self.assertIs(summary["complete"], True)

        def utc(text):
            return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()

        # The run began once the card was its own: all of its readings, its start and its time
        # lie after the release; the wait stands apart.
        self.assertGreater(summary["readings"], 1, "the wait did not use up the duration")
        self.assertGreaterEqual(utc(summary["started"]), released - 0.001)
        self.assertGreaterEqual(summary["waited_s"], 1.5)
        with open(record) as f:
            first = f.readline() and f.readline().split(",")[0]
        self.assertGreaterEqual(utc(first), released - 0.001)
        suite = ET.parse(junit).getroot()
        self.assertLessEqual(float(suite.get("time")), utc(summary["ended"]) - released + 0.001)
        self.assertGreaterEqual(float(suite.get("time")), 2.0)

    def test_two_programs_on_one_card_take_turns(self):
        """A second adda_test on the card is refused with status 5 before it touches the
        register; a third that waits runs once the first has ended. The card's file sees the
        first program's words alone while it runs."""
        if shutil.which("strace") is None:
            self.skipTest("needs strace")
        folder = tempfile.mkdtemp(prefix="adda-run-lock-")
        self.addCleanup(shutil.rmtree, folder)
        devices = os.path.join(folder, "devices")
        os.makedirs(devices)
        card = make_device(devices, "0000:01:04.0", 0x6666, 0x0200,
                           [(0xFEB00000, 0xFEB00FFF, 0x40200), (0, 0, 0),
                            (0xE000, 0xE01F, 0x40101)],
                           bars=(0xFEB00000, 0, 0xE001), irq=10)
        resource = os.path.join(card, "resource2")
        os.chown(resource, 0, NOBODY)
        os.chmod(resource, 0o660)
        binary = os.path.join(folder, "adda_test")
        shutil.copy(REAL, binary)
        os.chmod(binary, 0o755)
        os.chmod(folder, 0o777)
        drop = (f"setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups "
                "--inh-caps=-all --bounding-set=-all")
        f = lambda name: os.path.join(folder, name)  # noqa: E731
        trace = "strace -f -ttt -qq -e trace=pwrite64,pread64 -o"
        script = f"""
            mount --bind {devices} /sys/bus/pci/devices || exit 99
            {trace} {f('t1')} {drop} {binary} --samples 8 --json > {f('o1')} 2> {f('e1')} &
            first=$!
            until grep -q pwrite64 {f('t1')} 2>/dev/null; do sleep 0.02; done
            {drop} {binary} --list > {f('list')}
            {drop} {binary} --list --json > {f('list.json')}
            {trace} {f('t2')} {drop} {binary} --samples 2 --json --junit {f('r2.xml')} \
                > {f('o2')} 2> {f('e2')}
            echo $? > {f('s2')}
            {trace} {f('t3')} {drop} {binary} --samples 1 --wait 20 --json > {f('o3')} 2> {f('e3')}
            echo $? > {f('s3')}
            wait $first
            echo $? > {f('s1')}
        """
        # Under strace a sanitizer build's leak check cannot run: it is off there.
        r = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True,
                           timeout=60, env=WITHOUT_LEAK_CHECK)
        self.assertEqual(r.returncode, 0, r.stderr)
        def text(name):
            with open(f(name)) as opened:
                return opened.read()

        def accesses(name):
            # The register's transfers: two bytes through the card's resource file, whose
            # descriptor is the one the first write goes to. Other reads are the route's look
            # at the card's config and resource table.
            calls = []
            for line in text(name).splitlines():
                pid, when, call = line.split(None, 2)
                calls.append((int(pid), float(when), call.split("(")[0],
                              call.split("(")[1].split(",")[0]))
            fds = {fd for _, _, c, fd in calls if c == "pwrite64"}
            return [(pid, when, c) for pid, when, c, fd in calls if fd in fds]

        first, second, third = accesses("t1"), accesses("t2"), accesses("t3")
        # The stand-in file gives back the last word written: sample 1, -237 %RH, which no
        # humidity sensor gives, so each run that gets to its end fails.
        self.assertEqual(text("s1").strip(), "1", text("e1"))
        self.assertEqual(json.loads(text("o1"))["readings"], 8)
        self.assertEqual([c for _, _, c in first],
                         ["pwrite64"] * 4 + ["pread64"] + (["pwrite64"] * 4 + ["pread64"]) * 7)
        holder = first[0][0]
        # Refused before its first access, with the line, status 5 and its report saying so.
        # The holder by number, command and the user who ran it.
        line = (f"adda_test: card 0000:01:04.0 is in use by process {holder}"
                f" (adda_test, user {pwd.getpwuid(NOBODY).pw_name})")
        self.assertEqual(text("s2").strip(), "5")
        self.assertEqual(text("e2").splitlines()[0], line)
        self.assertEqual(second, [], "the second program never wrote to the card's file")
        summary = json.loads(text("o2"))
        self.assertEqual((summary["verdict"], summary["error"], summary["readings"]),
                         ("error", line, 0))
        suite = ET.parse(f("r2.xml")).getroot()
        self.assertEqual(suite.find("testcase").find("error").get("message"), line)
        # The listing saw the holder, and took no lock itself.
        self.assertIn(f"Lock:\tin use by process {holder}\n", text("list"))
        self.assertEqual(json.loads(text("list.json"))[0]["in_use"], holder)
        # The one that waited began only after the first's last read.
        self.assertEqual(text("s3").strip(), "1", text("e3"))
        self.assertEqual([c for _, _, c in third], ["pwrite64"] * 4 + ["pread64"])
        self.assertGreater(third[0][1], first[-1][1])


if __name__ == "__main__":
    unittest.main()


class Marginal(Scratch):
    def test_a_reading_in_the_band_passes_and_says_so(self):
        samples = self.sample_file()
        junit = os.path.join(self.scratch(), "r.xml")
        r = run("--samples", "3", "--sample-file", samples, "--expect-humidity", "33:43",
                "--warn-humidity", "33:39", "--junit", junit)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1],
                         "PASS (marginal: 1 of 3 readings above 39 %RH)")
        check = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, junit],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)
        suite = ET.parse(junit).getroot()
        self.assertEqual(suite.get("failures"), "0")
        props = {p.get("name"): p.get("value") for p in suite.iter("property")}
        self.assertEqual(props["marginal"], "1 of 3 readings above 39 %RH")
        self.assertIn("PASS (marginal: 1 of 3", suite.find("system-out").text)
        r = run("--samples", "3", "--sample-file", samples, "--expect-humidity", "33:43",
                "--warn-humidity", "33:39", "--json")
        summary = json.loads(r.stdout)
        self.assertEqual(summary["verdict"], "pass")
        self.assertEqual(summary["limits"]["warn_humidity"], [33, 39])
        self.assertEqual(summary["marginal"], [
            {"limit": "humidity", "readings": 1, "message": "1 of 3 readings above 39 %RH"}])

    def test_a_band_outside_its_limit_is_a_misuse(self):
        for args, line in (
                (["--warn-humidity", "35:65", "--expect-humidity", "30:60"],
                 "--warn-humidity: '35:65' is not inside --expect-humidity '30:60'"),
                (["--warn-voltage", "1:2"],
                 "--warn-voltage marks readings close to a limit: give --expect-voltage too"),
                (["--warn-noise", "9", "--expect-noise", "8"],
                 "--warn-noise: '9' is not inside --expect-noise '8'"),
                (["--warn-noise", "x", "--expect-noise", "8"],
                 "--warn-noise: 'x' is not a number of counts (0 or more)")):
            with self.subTest(args=args):
                r = run("--samples", "1", *args)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertEqual(r.stderr, f"adda_test_sim: {line}\n")


class ReportsOfAnyName(Scratch):
    """A host name, a record's name or an argument with a byte that is no UTF-8, or with a
    control character: each report stays valid UTF-8 and well formed, and shows such a byte the
    same way (\\xHH, as the terminal does)."""

    def reports(self, *args, before=()):
        folder = self.scratch()
        junit = os.path.join(folder, "r.xml")
        page = os.path.join(folder, "r.html")
        r = subprocess.run([*before, SIM, *args, "--json", "--junit", junit, "--html", page],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        summary = json.loads(r.stdout.decode("utf-8"))  # strict: no byte that is no UTF-8
        lint = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, junit],
                              capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        suite = ET.parse(junit).getroot()
        with open(page, "rb") as f:
            text = f.read().decode("utf-8")
        props = {p.get("name"): p.get("value") for p in suite.find("properties")}
        return summary, suite, props, text

    def test_a_host_name_that_is_no_utf8(self):
        if shutil.which("unshare") is None:
            self.skipTest("needs unshare (util-linux) to make a UTS namespace")
        probe = subprocess.run(["unshare", "-ru", "--uts", "true"], capture_output=True,
                               text=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a user and UTS namespace here to set a host name: "
                          + probe.stderr.strip())
        host = b"bench-\xe9<&\x01\xc2\x9b\xef\xbf\xbe"
        shown = "bench-\\xe9<&\\x01\\xc2\\x9b\\xef\\xbf\\xbe"
        # The host name is set in a namespace of its own, then the simulator takes its place.
        set_host = ["unshare", "-ru", "--uts", sys.executable, "-c",
                    "import os, socket, sys; socket.sethostname(bytes.fromhex(sys.argv[1])); "
                    "os.execv(sys.argv[2], sys.argv[2:])", host.hex()]
        summary, suite, props, page = self.reports("--samples", "2", "--word", "1280",
                                                   before=set_host)
        self.assertEqual(summary["host"], shown)
        self.assertEqual(suite.get("hostname"), shown)
        self.assertEqual(props["host"], shown)
        self.assertIn("<td>bench-\\xe9&lt;&amp;\\x01\\xc2\\x9b\\xef\\xbf\\xbe</td>", page)

    def test_a_record_name_that_is_no_utf8(self):
        folder = self.scratch()
        # A Latin-1 byte, ESC, and a UTF-8 letter, which stands as it is.
        record = os.fsencode(folder) + b"/r\xe9\x1b\xc3\xa9.csv"
        shown = folder + "/r\\xe9\\x1b\u00e9.csv"
        ran = subprocess.run([SIM, "--samples", "2", "--word", "1280", "--log", record],
                             capture_output=True, timeout=30)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        summary, suite, props, page = self.reports("--from-record", record)
        self.assertEqual(summary["record"], shown)
        self.assertEqual(summary["command"][2], shown, "an argument reads the same")
        self.assertEqual(props["record"], shown)
        self.assertIn("record    " + shown, suite.find("system-out").text)
        self.assertIn("<td>" + shown + "</td>", page)


class FromRecord(Scratch):
    LIMITS = ("--expect-humidity", "38:39", "--warn-humidity", ":38")

    def test_the_summary_and_status_the_run_gave(self):
        folder = self.scratch()
        record = os.path.join(folder, "r.csv")
        ran = run("--samples", "4", "--sample-file", self.sample_file(), "--log", record,
                  *self.LIMITS)
        self.assertEqual(ran.returncode, 1, ran.stderr)
        for program in (SIM, REAL):
            with self.subTest(program=program):
                drawn = run("--from-record", record, *self.LIMITS, program=program)
                self.assertEqual(drawn.returncode, 1, drawn.stderr)
                # The same table and verdict; the record stands where the card was, with the
                # card its lines name.
                self.assertEqual(drawn.stdout.splitlines()[0],
                                 "record    " + record + "  card 0000:01:04.0  (simulated)")
                # The record started with its first reading, a pass after the run began.
                with open(record) as f:
                    first = f.read().splitlines()[1].split(",")[0]
                self.assertTrue(drawn.stdout.splitlines()[1].endswith(f" ({first})"))
                self.assertEqual(drawn.stdout.splitlines()[2], "readings  4")
                self.assertEqual(drawn.stdout.splitlines()[3:], ran.stdout.splitlines()[3:])
        passed = run("--from-record", record, "--json")
        self.assertEqual(passed.returncode, 0, passed.stderr)
        summary = json.loads(passed.stdout)
        self.assertEqual((summary["card"], summary["record"], summary["readings"]),
                         ({"slot": "0000:01:04.0", "io_base": None, "irq": None}, record, 4))
        self.assertTrue(summary["simulated"])

    def test_a_record_of_a_card_that_did_not_answer_fails(self):
        folder = self.scratch()
        record = os.path.join(folder, "r.csv")
        with open(record, "w") as f:
            f.write("time,sample,voltage,humidity\n"
                    "2026-12-23T21:05:03.123Z,4095,7.99805,649\n"
                    "2026-12-23T21:05:03.324Z,4095,7.99805,649\n")
        r = run("--from-record", record)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1],
                         "FAIL: 2 of 2 readings above 100 %RH, which no humidity sensor gives: the "
                         "card does not seem to answer (every reading is sample 4095, all bits "
                         "set)")
        summary = json.loads(run("--from-record", record, "--json").stdout)
        self.assertEqual((summary["verdict"], summary["measurements"][0]["outcome"]),
                         ("fail", "fail"))

    def test_a_bad_line_an_empty_record_and_misuses(self):
        folder = self.scratch()
        bad = os.path.join(folder, "bad.csv")
        with open(bad, "w") as f:
            f.write("time,sample,voltage,humidity\n2026-12-23T21:05:03.123Z,1280,2.50000,38\n"
                    "2026-12-23T21:05:03.324Z,1280,2.6,38\n")
        r = run("--from-record", bad, "--html", os.path.join(folder, "p.html"))
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, f"adda_test_sim: --from-record: '{bad}' line 3 is not a "
                                   "reading (time,sample,voltage,humidity)\n")
        with open(os.path.join(folder, "p.html")) as f:
            self.assertIn("ERROR", f.read(), "the page says the record could not be drawn")
        # Sample 0 is -238 %RH: a line that says 50 %RH is no reading, whatever the limits.
        with open(bad, "w") as f:
            f.write("time,sample,voltage,humidity\n2026-12-23T21:05:03.123Z,0,0.00000,50\n")
        r = run("--from-record", bad, "--expect-humidity", "30:60")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, f"adda_test_sim: --from-record: '{bad}' line 2: humidity 50 "
                                   "%RH is not what sample 0 gives (-238 %RH)\n")
        empty = os.path.join(folder, "empty.csv")
        open(empty, "w").close()
        r = run("--from-record", empty)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "FAIL: the record holds no readings")
        summary = json.loads(run("--from-record", empty, "--json").stdout)
        self.assertEqual((summary["readings"], summary["started"], summary["ended"],
                          summary["verdict"]), (0, None, None, "fail"))
        self.assertEqual(summary["failures"], [
            {"limit": "readings", "readings": 0, "message": "the record holds no readings"}])
        for args, status, line in (
                (["--from-record", os.path.join(folder, "none.csv")], 4,
                 "--from-record: cannot open"),
                (["--from-record", empty, "--samples", "2"], 2,
                 "--from-record draws a record, it runs no test"),
                (["--from-record", empty, "--log", os.path.join(folder, "x.csv")], 2,
                 "--from-record reads no card, so it takes no --log or -s"),
                (["--html", os.path.join(folder, "p.html")], 2,
                 "--html belongs to an unattended run"),
                # The page would be renamed over the record it was drawn from.
                (["--from-record", empty, "--html", empty], 2,
                 "--html and --from-record name the same file"),
                (["--from-record", empty, "--html", "-", "--json"], 2,
                 "--html - writes the page to standard output, which --json wants too")):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual((r.returncode, r.stdout), (status, ""))
                self.assertIn(line, r.stderr)

    def night_record(self):
        """A folder with night.csv, a record of two readings, and the names that lead to it:
        a link, ./night.csv, sub/../night.csv and a hard link."""
        folder = self.scratch()
        record = os.path.join(folder, "night.csv")
        with open(record, "w") as f:
            f.write("time,sample,voltage,humidity\n2026-12-23T21:05:03.123Z,1280,2.50000,38\n"
                    "2026-12-23T21:05:03.324Z,1280,2.50000,38\n")
        os.symlink("night.csv", os.path.join(folder, "link.csv"))
        os.mkdir(os.path.join(folder, "sub"))
        os.link(record, os.path.join(folder, "hard.csv"))
        names = {"link": os.path.join(folder, "link.csv"),
                 "dot": os.path.join(folder, ".", "night.csv"),
                 "up": os.path.join(folder, "sub", "..", "night.csv"),
                 "hard": os.path.join(folder, "hard.csv"),
                 "same": record}
        return folder, record, names

    def test_no_report_replaces_the_record_by_any_of_its_names(self):
        folder, record, names = self.night_record()
        with open(record) as f:
            kept = f.read()
        # Read through one name, written through another: the record is one file.
        pairs = [(read, written) for read in ("same", "link", "hard")
                 for written in names if written != read]
        for option in ("--junit", "--html"):
            for read, written in pairs:
                with self.subTest(option=option, read=read, written=written):
                    before = sorted(os.listdir(folder))
                    r = run("--from-record", names[read], option, names[written])
                    self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                    self.assertIn(f"{option} and --from-record name the same file", r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertEqual(sorted(os.listdir(folder)), before, "nothing made")
                    with open(record) as f:
                        self.assertEqual(f.read(), kept)
        # Standard input is the record too.
        with open(record) as stdin:
            r = subprocess.run([SIM, "--from-record", "-", "--junit", names["link"]],
                               stdin=stdin, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--junit and --from-record name the same file", r.stderr)
        with open(record) as f:
            self.assertEqual(f.read(), kept)
        # A report of a name of its own is written, and the record stays.
        report = os.path.join(folder, "report.xml")
        r = run("--from-record", names["link"], "--junit", report)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(report))

    def test_no_card_option_goes_with_a_record(self):
        folder, record, names = self.night_record()
        with open(record) as f:
            kept = f.read()
        samples = self.sample_file()
        cases = [
            # Nothing to trace: the register is never reached, and the record is not emptied.
            (SIM, ["--trace", names["link"]], "--trace"),
            (SIM, ["--trace", os.path.join(folder, "t.txt")], "--trace"),
            (SIM, ["--wait", "5"], "--wait"),
            (REAL, ["--wait", "5"], "--wait"),
            (SIM, ["--no-card"], "--no-card"),
            (SIM, ["--no-bios"], "--no-bios"),
            (SIM, ["--humidity", "50"], "--humidity"),
            (SIM, ["--word", "1280"], "--word"),
            (SIM, ["--sample-file", samples], "--sample-file"),
            (SIM, ["--noise", "0"], "--noise"),
            (SIM, ["--seed", "7"], "--seed"),
            (SIM, ["--bar", "2=0xE001"], "--bar"),
            (SIM, ["--irq", "5"], "--irq"),
            (SIM, ["--card", "02:00.0"], "--card"),
        ]
        for program, args, option in cases:
            for order in ("after", "before"):
                argv = (["--from-record", record, *args] if order == "after"
                        else [*args, "--from-record", record])
                with self.subTest(program=program, argv=argv):
                    before = sorted(os.listdir(folder))
                    r = run(*argv, program=program)
                    self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                    name = os.path.basename(program)
                    self.assertEqual(
                        r.stderr,
                        f"{name}: --from-record reads no card, so it takes no {option}\n")
                    self.assertEqual(sorted(os.listdir(folder)), before, "nothing made")
                    with open(record) as f:
                        self.assertEqual(f.read(), kept)

    def peak(self, argv, stdin=subprocess.DEVNULL):
        """The exit status, stdout, stderr and peak resident memory in bytes of one run."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err)
            timer = threading.Timer(60, p.kill)
            timer.start()
            _, status, usage = os.wait4(p.pid, 0)
            timer.cancel()
            out.seek(0)
            err.seek(0)
            return (os.waitstatus_to_exitcode(status), out.read().decode(), err.read().decode(),
                    usage.ru_maxrss * 1024)

    def test_a_line_without_end_stops_at_its_bound(self):
        folder, record, _ = self.night_record()
        status, _, err, base = self.peak([SIM, "--from-record", record])
        self.assertEqual(status, 0, err)
        # The readings, then a tail of NUL bytes with no line end: a sparse file of 512 MiB,
        # and a FIFO fed as much.
        sparse = os.path.join(folder, "sparse.csv")
        shutil.copy(record, sparse)
        os.truncate(sparse, 512 << 20)
        fifo = os.path.join(folder, "fifo.csv")
        os.mkfifo(fifo)

        def feed():
            try:
                with open(fifo, "wb") as f:
                    f.write(open(record, "rb").read())
                    for _ in range(512):
                        f.write(bytes(1 << 20))
            except BrokenPipeError:
                pass

        for name in (sparse, fifo):
            with self.subTest(record=name):
                writer = threading.Thread(target=feed) if name == fifo else None
                if writer:
                    writer.start()
                status, out, err, peak = self.peak([SIM, "--from-record", name])
                if writer:
                    writer.join()
                self.assertLess(peak, base + (64 << 20), "memory stays bounded")
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(err, f"adda_test_sim: --from-record: '{name}' line 4 is longer "
                                      "than 256 bytes: not a line of a record\n")

    def test_standard_input_and_a_read_that_fails(self):
        folder, record, _ = self.night_record()
        by_name = run("--from-record", record, "--json")
        self.assertEqual(by_name.returncode, 0, by_name.stderr)
        for kind in ("file", "pipe"):
            with self.subTest(stdin=kind):
                if kind == "file":
                    with open(record) as stdin:
                        r = subprocess.run([SIM, "--from-record", "-", "--json"], stdin=stdin,
                                           capture_output=True, text=True, timeout=30)
                else:
                    with open(record) as f:
                        r = subprocess.run([SIM, "--from-record", "-", "--json"], input=f.read(),
                                           capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                drawn = json.loads(r.stdout)
                expected = json.loads(by_name.stdout)
                self.assertEqual(drawn["record"], "-")
                for key in ("readings", "started", "ended", "verdict", "sample", "humidity"):
                    self.assertEqual(drawn.get(key), expected.get(key), key)
        # Standard input open for writing only: its read fails, which is status 4 with a line,
        # never an empty record.
        with open(os.path.join(folder, "out"), "w") as stdin:
            r = subprocess.run([SIM, "--from-record", "-"], stdin=stdin, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (4, ""), r.stderr)
        self.assertEqual(r.stderr, "adda_test_sim: --from-record: reading standard input failed "
                                   "at line 1: Bad file descriptor\n")
        # A terminal or any other device is no record.
        with open("/dev/null") as stdin:
            r = subprocess.run([SIM, "--from-record", "-"], stdin=stdin, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr),
                         (4, "adda_test_sim: --from-record: standard input is not a file\n"))

    def test_a_signal_ends_a_record_whose_writer_has_not_ended_it(self):
        # The record comes through a pipe whose writer keeps it open: a stop ends the reading
        # there, as it ends a run, instead of waiting for the record's end and passing.
        folder, record, _ = self.night_record()
        with open(record, "rb") as f:
            text = f.read()
        # The writer keeps the pipe open until the program ends, or closes it at once after the
        # signal: the record's end that comes with the stop is no end of the record.
        for sig, writer in ((signal.SIGTERM, "open"), (signal.SIGHUP, "open"),
                            (signal.SIGALRM, "open"), (signal.SIGTERM, "closed")):
            with self.subTest(signal=sig.name, writer=writer):
                report = os.path.join(folder, "report.xml")
                p = subprocess.Popen([SIM, "--from-record", "-", "--junit", report],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                p.stdin.write(text)
                p.stdin.flush()
                deadline = time.monotonic() + 10
                waiting = False
                while time.monotonic() < deadline and not waiting:
                    time.sleep(0.02)
                    # The pipe emptied and the program blocked in read(2).
                    unread = fcntl.ioctl(p.stdin, termios.FIONREAD, b"\0\0\0\0")
                    with open(f"/proc/{p.pid}/syscall") as f:
                        waiting = (f.read().split(" ")[0] == "0" and
                                   int.from_bytes(unread, sys.byteorder) == 0)
                self.assertTrue(waiting, "the reading waits on the pipe")
                p.send_signal(sig)
                try:
                    if writer == "open":
                        p.wait(timeout=10)
                    out, err = p.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.communicate()
                    self.fail("the signal did not end the reading")
                line = f"INCOMPLETE: ended by {sig.name} after 2 readings"
                self.assertEqual(p.returncode, 128 + sig, err)
                self.assertEqual(out.decode().splitlines()[-1], line)
                suite = ET.parse(report).getroot()
                self.assertEqual(suite.find("testcase").find("error").get("message"), line)


class RecordSource(Scratch):
    HEADER = "time,sample,voltage,humidity,slot,serial,simulated"

    def test_a_simulated_record_stays_simulated_in_every_result(self):
        folder = self.scratch()
        record = os.path.join(folder, "sim.csv")
        serial = 'SN "7", bench 2'
        r = run("--samples", "2", "--word", "1280", "--serial", serial, "--log", record)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(record, newline="") as f:
            rows = list(csv.reader(f))
        # What a spreadsheet or any CSV reader takes: one table, the source on every line.
        self.assertEqual(rows[0], self.HEADER.split(","))
        self.assertEqual([row[4:] for row in rows[1:]], [["0000:01:04.0", serial, "true"]] * 2)
        report = os.path.join(folder, "r.xml")
        page = os.path.join(folder, "r.html")
        for program in (REAL, SIM):
            with self.subTest(program=program):
                drawn = run("--from-record", record, "--json", "--junit", report, "--html",
                            page, program=program)
                self.assertEqual(drawn.returncode, 0, drawn.stderr)
                summary = json.loads(drawn.stdout)
                self.assertEqual((summary["simulated"], summary["card"]["slot"],
                                  summary["serial"], summary["record"]),
                                 (True, "0000:01:04.0", serial, record))
                suite = ET.parse(report).getroot()
                suite = suite if suite.tag == "testsuite" else suite.find("testsuite")
                self.assertEqual(suite.get("name"), f"adda_test_sim 0000:01:04.0 {serial}")
                properties = {p.get("name"): p.get("value") for p in suite.iter("property")}
                self.assertEqual((properties["simulated"], properties["slot"],
                                  properties["serial"]), ("true", "0000:01:04.0", serial))
                with open(page, encoding="utf-8") as f:
                    self.assertIn("0000:01:04.0 (simulated)", f.read())
                human = run("--from-record", record, program=program)
                self.assertEqual(human.stdout.splitlines()[0],
                                 f"record    {record}  card 0000:01:04.0  serial {serial}  "
                                 "(simulated)")

    def test_two_cards_in_one_record_stay_apart_and_a_record_of_four_columns_stays_so(self):
        folder = self.scratch()
        record = os.path.join(folder, "two.csv")
        for args in (["--serial", "B1"], ["--card", "02:00.0", "-s", "02:00.0", "--serial", "B2"]):
            r = run("--samples", "2", "--word", "1280", "--log", record, *args)
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(record, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual([tuple(row[4:6]) for row in rows[1:]],
                         [("0000:01:04.0", "B1")] * 2 + [("0000:02:00.0", "B2")] * 2)
        r = run("--from-record", record)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, f"adda_test_sim: --from-record: '{record}' line 4 is from the "
                                   "card in 0000:02:00.0 (serial B2, simulated), line 2 from the "
                                   "card in 0000:01:04.0 (serial B1, simulated): give each "
                                   "card's readings a record of its own\n")

        # A record begun before its lines named their source keeps its four columns, and is
        # read as before: no card named, nothing simulated.
        older = os.path.join(folder, "older.csv")
        with open(older, "w") as f:
            f.write("time,sample,voltage,humidity\n2026-12-23T21:05:03.123Z,1280,2.50000,38\n")
        r = run("--samples", "1", "--word", "1280", "--log", older)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(older) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 3)
        self.assertRegex(lines[2], r"^\d{4}-\d\d-\d\dT[\d:.]{12}Z,1280,2\.50000,38$")
        summary = json.loads(run("--from-record", older, "--json").stdout)
        self.assertEqual((summary["readings"], summary["simulated"], summary["card"]), (2, False, None))
