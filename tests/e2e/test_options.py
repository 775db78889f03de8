# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: -s among two simulated cards, --help and --version, bad values, and --log."""

import csv
import datetime
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import BIN, E2E, HEADER, REAL, SIM, menu_with  # noqa: E402


def run(program, *args):
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=10,
                          stdin=subprocess.DEVNULL)


class Slot(E2E):
    def test_s_picks_each_of_two_cards(self):
        # The default card (bus 1, device 4) at D000; one more at bus 2, device 0 at E000.
        cards = ["--bar", "2=0xD001", "--irq", "5", "--card", "2:0.0"]
        for slot, io, irq in (("1:4", "D000", "5"), ("2:", "E000", "11"), (".0", "D000", "5"),
                              ("02:00.0", "E000", "11"), ("", "D000", "5")):
            with self.subTest(slot=slot):
                t = self.open_menu(*cards, "-s", slot)
                self.assertEqual(t.screen(), menu_with(io, irq))
                t.keys("1")
                t.wait_for_text(HEADER.strip())
                t.wait_for(lambda: re.search(r"\d\.\d{5}V", t.screen()[5]), "a value line")
                self.leave_test(t)
                t.keys("Escape")
                self.assert_ended_cleanly(t)

    def test_a_slot_that_matches_no_card_is_the_not_found_line_and_one_naming_the_slot(self):
        for slot in ("3:", "1:4.1", "0001:01:04.0"):
            hint = f"adda_test_sim: no card in slot '{slot}'; see adda_test_sim --list"
            with self.subTest(slot=slot):
                t = self.start("-s", slot)
                self.assert_ended_cleanly(t, status=3)
                self.assertEqual(t.screen()[:3], [
                    "PCI-12 bit AD/DA Test Program: Can not find card!", hint, ""])
            with self.subTest(slot=slot, run="--samples 1"):
                r = run(SIM, "--samples", "1", "-s", slot)
                self.assertEqual(r.returncode, 3)
                self.assertEqual(r.stderr.splitlines(), [
                    "PCI-12 bit AD/DA Test Program: Can not find card!", hint])


DEV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../dev")
SOURCE = os.path.normpath(os.path.dirname(DEV))


class DevCommands(unittest.TestCase):
    """./dev's commands over stand-ins for cmake and python3 that record how they were called:
    nothing is configured, built or booted."""

    def stand_ins(self):
        folder = tempfile.mkdtemp(prefix="adda-dev-")
        self.addCleanup(shutil.rmtree, folder)
        for tool in ("cmake", "python3"):
            path = os.path.join(folder, tool)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\n" "{tool} $*" >> "{folder}/calls"\n')
            os.chmod(path, 0o755)
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"],
                   ADDA_PRESET="stand-in")
        return folder, env

    def calls(self, folder):
        with open(os.path.join(folder, "calls")) as f:
            return f.read().splitlines()

    def test_sim_builds_the_simulator_alone(self):
        folder, env = self.stand_ins()
        # The stand-in builds nothing, so the program it would start is not there.
        subprocess.run([DEV, "sim", "--version"], env=env, capture_output=True, timeout=30,
                       stdin=subprocess.DEVNULL)
        builds = [c for c in self.calls(folder) if c.startswith("cmake --build")]
        self.assertEqual(builds, ["cmake --build --preset stand-in --target adda_test_sim"])

    def test_vm_takes_a_samples_file_from_the_callers_folder(self):
        folder, env = self.stand_ins()
        caller = os.path.join(folder, "bench day")
        os.mkdir(caller)
        for props, passed in (
                (["samples=readings.txt", "sensor=file"],
                 [f"samples={caller}/readings.txt", "sensor=file"]),
                (["samples=../up.txt"], [f"samples={caller}/../up.txt"]),
                (["samples=/srv/s.txt", "humidity=30"], ["samples=/srv/s.txt", "humidity=30"]),
                (["humidity=30"], ["humidity=30"])):
            with self.subTest(props=props):
                open(os.path.join(folder, "calls"), "w").close()
                subprocess.run([DEV, "vm", *props], env=env, cwd=caller, capture_output=True,
                               timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(
                    [c for c in self.calls(folder) if c.startswith("python3")],
                    [" ".join(["python3 vm/bench.py shell build-stand-in", *passed])])

    def test_the_benchs_own_lines_fit_80_columns(self):
        sys.path.insert(0, os.path.join(SOURCE, "vm"))
        try:
            import bench
        finally:
            sys.path.pop(0)
        for line in bench.MOTD.splitlines():
            self.assertLessEqual(len(line), 80, line)
        here = os.getcwd()
        os.chdir(SOURCE)
        try:
            lines = bench.banner(os.path.join(SOURCE, "build", "vm-card.log")).splitlines()
        finally:
            os.chdir(here)
        self.assertEqual(lines[-1], "vm: the card's log: build/vm-card.log")
        for line in lines:
            self.assertLessEqual(len(line), 80, line)


class HelpVersionAndBadValues(unittest.TestCase):
    def test_help_and_version(self):
        for program in (REAL, SIM):
            with self.subTest(program=os.path.basename(program)):
                name = os.path.basename(program)
                r = run(program, "--help")
                self.assertEqual(r.returncode, 0)
                for option in ("-s ", "--log", "-h, --help", "--version"):
                    self.assertIn(option, r.stdout)
                lines = r.stdout.splitlines()
                self.assertLessEqual(max(map(len, lines)), 80, r.stdout)
                # A build that is not installed names the page it made; before it, where to
                # report bugs.
                page = os.path.join(BIN, "man", name + ".1")
                # A deep build folder puts the command on a line of its own.
                wrapped = lines[-1].startswith("  ")
                manual = lines[-2] + " " + lines[-1].strip() if wrapped else lines[-1]
                self.assertTrue(manual.startswith("The manual: man -l /"), manual)
                self.assertEqual(os.path.realpath(manual.split(" -l ", 1)[1]),
                                 os.path.realpath(page))
                self.assertTrue(os.path.isfile(page), page)
                self.assertTrue(any(re.fullmatch(r"Report bugs to: \S+@\S+", line)
                                    for line in lines[-3 - wrapped:-1]), r.stdout)
                for same in (["-h"], ["--hel"], ["--he", "--"]):
                    self.assertEqual(run(program, *same).stdout, r.stdout, same)
                for args in (["--version"], ["--vers"]):
                    r = run(program, *args)
                    self.assertEqual(r.returncode, 0)
                    self.assertEqual(r.stdout.splitlines()[0], f"{name} 1.1.0")
                    self.assertEqual(r.stdout.splitlines()[2:], [
                        "License GPL-2.0-or-later"
                        " <https://gnu.org/licenses/old-licenses/gpl-2.0.html>.",
                        "This is free software: you are free to change and redistribute it.",
                        "There is NO WARRANTY, to the extent permitted by law."])
                    self.assertRegex(r.stdout.splitlines()[1], r"^Copyright \(C\) \d{4} \S")
                with open("/dev/full", "w") as full:
                    r = subprocess.run([program, "--help"], stdout=full,
                                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 4, "help that cannot be written is a failure")

    def test_bad_values_give_one_line_and_status_2_before_anything_is_drawn(self):
        for program in (REAL, SIM):
            for args, named in ((["-s", "20"], "'20'"), (["-s", "1:4.8"], "'8'"),
                                (["-s", "100:0"], "'100'"),
                                (["-s", "100000000:0:0"], "'100000000'"),
                                (["-s", "g"], "'g'"), (["-s", "1:2:3:4"], "too many colons"),
                                (["-s"], "-s"), (["--log"], "--log"), (["--frob"], "--frob"),
                                (["stray"], "stray"), (["--version=1"], "--version"),
                                (["--", "--help"], "unexpected argument '--help'"),
                                (["-h", "stray"], "unexpected argument 'stray'"),
                                (["-x"], "unknown option '-x'"), (["--lo"], "'--lo' is ambiguous")):
                with self.subTest(program=os.path.basename(program), args=args):
                    r = run(program, *args)
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(named, r.stderr)
                    self.assertTrue(r.stderr.startswith(os.path.basename(program) + ": "))

    def test_the_dev_script_lists_its_commands(self):
        dev = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../dev")
        r = run(dev, "--help")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        for command in ("sim", "test", "build", "lint", "package", "deps"):
            self.assertIn(f"./dev {command} ", r.stdout)
        self.assertEqual(run(dev, "-h").stdout, r.stdout)
        r = run(dev, "frob")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr.splitlines()[0], "dev: unknown command 'frob'")

    def test_card_option_of_the_simulator(self):
        for args, named in ((["--card", "1:4.0"], "taken"), (["--card", "2:0"], "--card"),
                            (["--card", "2:0.0", "--card", "2:0.0"], "taken"),
                            (["--card", "0001:02:00.0"], "--card")):
            with self.subTest(args=args):
                r = run(SIM, *args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(named, r.stderr)


def expected_numbers(sample):
    """The value line's numbers for a sample, from the exact line in integers."""
    nanovolts = sample * 1953125
    q, r = divmod(nanovolts, 10000)
    if r > 5000 or (r == 5000 and q % 2 == 1):
        q += 1
    humidity = int((1000 * sample - 1100800) / 4608)
    return f"{q // 100000}.{q % 100000:05d}", str(humidity)


class Log(E2E):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-log-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.path = os.path.join(self.dir, "readings.csv")

    def one_test_run(self, t, passes, pause=False):
        passes += self.count()
        t.keys("1")
        t.wait_for(lambda: re.search(r"\d\.\d{5}V", t.screen()[5]), "a value line")
        if pause:
            t.keys("Space")
            t.settle(1.0)
            t.keys("Space")
        t.wait_for(lambda: self.count() >= passes, f"{passes} readings", timeout=20)
        self.leave_test(t)

    def count(self):
        try:
            with open(self.path) as f:
                return max(0, len(f.read().splitlines()) - 1)
        except FileNotFoundError:
            return 0

    def test_a_file_name_is_shown_in_the_users_character_set(self):
        # A UTF-8 name reads as typed in a UTF-8 locale; in C its bytes are escaped. A byte that
        # is no UTF-8, and a control character, are escaped in both.
        name = os.path.join(os.fsencode(self.dir), b"nonexist",
                            "r\u00e9\x1b".encode() + b"\xff.csv")
        shown = {"C.UTF-8": "r\u00e9\\x1b\\xff.csv", "C": "r\\xc3\\xa9\\x1b\\xff.csv"}
        for program in (REAL, SIM):
            for locale, expected in shown.items():
                with self.subTest(program=os.path.basename(program), locale=locale):
                    env = dict(os.environ, LC_ALL=locale)
                    r = subprocess.run([program, "--log", name], capture_output=True,
                                       stdin=subprocess.DEVNULL, timeout=10, env=env)
                    self.assertEqual(r.returncode, 4)
                    line = r.stderr.decode("utf-8")
                    self.assertIn(f"cannot open '{os.path.join(self.dir, 'nonexist', expected)}'",
                                  line)
                    self.assertNotIn("\x1b", line)

    def test_a_record_on_standard_output_is_refused_where_the_screen_is(self):
        for program in (REAL, SIM):
            with self.subTest(program=os.path.basename(program)):
                r = subprocess.run([program, "--log", "-"], capture_output=True, text=True,
                                   cwd=self.dir, stdin=subprocess.DEVNULL, timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "", "nothing is drawn")
                self.assertEqual(len(r.stderr.splitlines()), 1)
                self.assertIn("--log -", r.stderr)
                self.assertEqual(os.listdir(self.dir), [], "no file named -")

    def test_a_run_with_a_pause_and_two_test_runs_leaves_one_line_per_reading(self):
        t = self.open_menu("--log", self.path)
        self.assertTrue(os.path.exists(self.path), "opened before the first screen")
        self.one_test_run(t, 5, pause=True)
        self.one_test_run(t, 10)
        t.keys("Escape")
        self.assert_ended_cleanly(t)
        with open(self.path) as f:
            text = f.read()
        lines = text.splitlines()
        self.assertEqual(lines[0], "time,sample,voltage,humidity,slot,serial,simulated")
        self.assertEqual(text.count("time,"), 1)
        self.assertEqual(oct(os.stat(self.path).st_mode & 0o777), "0o644")
        times = []
        for row in csv.reader(lines[1:]):
            stamp, sample, voltage, humidity, slot, serial, simulated = row
            self.assertEqual((slot, serial, simulated), ("0000:01:04.0", "", "true"))
            self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            times.append(datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ"))
            self.assertEqual((voltage, humidity), expected_numbers(int(sample)))
        steps = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
        self.assertGreaterEqual(len(steps), 12)
        self.assertTrue(sum(0.19 <= s <= 0.25 for s in steps) >= len(steps) - 3,
                        f"most readings 201 ms apart (pause and menu excepted): {steps}")
        # A second run adds to the file.
        t = self.open_menu("--log", self.path)
        t.keys("Escape")
        self.assert_ended_cleanly(t)
        with open(self.path) as f:
            self.assertEqual(f.read(), text, "a run without a test adds nothing, keeps all")

    def test_a_file_that_cannot_be_opened_ends_before_the_first_screen(self):
        # Only a file of its own, or a FIFO that has a reader: a link is not followed, a FIFO
        # with no reader does not hold the program up, a folder, device or socket is refused.
        folder = os.path.join(self.dir, "folder")
        os.makedirs(folder)
        target = os.path.join(self.dir, "root-only")
        with open(target, "w") as f:
            f.write("kept\n")
        link = os.path.join(self.dir, "link")
        os.symlink(target, link)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        missing = os.path.join(self.dir, "missing", "r.csv")
        cases = ((missing, "cannot open"), (folder, "is a directory, not a file"),
                 (link, "is a symbolic link: name the file itself"),
                 (fifo, "is a FIFO with no reader"), ("/dev/full", "is a device, not a file"))
        for option in ("--log", "--trace"):
            for path, says in cases:
                with self.subTest(option=option, path=path):
                    r = run(SIM, option, path)
                    self.assertEqual(r.returncode, 4)
                    self.assertEqual(r.stdout, "", "nothing is drawn")
                    self.assertEqual(len(r.stderr.splitlines()), 1)
                    self.assertIn(f"{option}: '{path}' {says}" if says[0] == "i"
                                  else f"{option}: {says} '{path}'", r.stderr)
        with open(target) as f:
            self.assertEqual(f.read(), "kept\n", "nothing written or cut through the link")

    def test_a_refused_device_ends_with_the_terminal_given_back(self):
        t = self.start("--log", "/dev/full")
        self.assert_ended_cleanly(t, status=4)
        self.assertIn("--log: '/dev/full' is a device, not a file", " ".join(t.screen()))

    def test_a_write_that_fails_during_the_test_ends_it_at_once(self):
        # A file that may grow only 6 bytes more, with SIGXFSZ at its default: the first
        # reading's line is cut short by EFBIG, and what of it went in is taken out again.
        text = "time,sample,voltage,humidity\n" + "x" * 4061 + "\n"
        with open(self.path, "w") as f:
            f.write(text)
        t = self.start("-c", f"ulimit -f 4; trap - XFSZ; exec {SIM} --log {self.path}",
                       program="sh")
        t.wait_for_text("Choose:")
        t.keys("1")
        t.wait_for_end()
        self.assertEqual(t.status(), 4, "a line and status 4, not SIGXFSZ's 153")
        self.assertEqual(t.stty("after"), t.stty("before"))
        # The line may wrap at the 80th column: the rows are read as the one text they show.
        self.assertIn(f"writing '{self.path}' failed: File too large",
                      "".join(row.ljust(80) for row in t.screen()))
        with open(self.path) as f:
            self.assertEqual(f.read(), text, "no torn line")

    def test_programs_started_together_on_a_new_file_write_one_header(self):
        # Eight first runs on one new file, as from xargs -P8, let go at the same moment from a
        # shared lock, again and again: each file gets one header, and every reading a whole
        # line of its own.
        gate = os.path.join(self.dir, "gate")
        run_one = f'flock -s "$0" true; printf 1 | exec {SIM} --log "$1" >/dev/null'
        for attempt in range(10):
            path = os.path.join(self.dir, f"h{attempt}.csv")
            with open(gate, "w") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                runs = [subprocess.Popen(["sh", "-c", run_one, gate, path]) for _ in range(8)]
                time.sleep(0.2)  # all eight wait at the gate
            for r in runs:
                self.assertEqual(r.wait(timeout=30), 0)
            with open(path) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0], "time,sample,voltage,humidity,slot,serial,simulated")
            self.assertEqual(lines.count(lines[0]), 1, f"one header: {lines}")
            self.assertEqual(len(lines), 1 + 8, "one reading from each run")
            for line in lines[1:]:
                self.assertRegex(line, r"^\d{4}-\d\d-\d\dT[\d:.]{12}Z,\d+,\d\.\d{5},-?\d+,"
                                       r"0000:01:04\.0,,true$")

if __name__ == "__main__":
    unittest.main(verbosity=2)
