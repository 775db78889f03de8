# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: what the programs find out about a name before they open it.

Stand-in devices are made with mknod in a tmpfs mounted in a private mount namespace (root
only); the real /dev is never named. strace shows every open the program makes.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_card_access import WITHOUT_LEAK_CHECK  # noqa: E402
from test_program import REAL, SIM  # noqa: E402


def why_no_stand_in_devices():
    if os.geteuid() != 0:
        return "needs root to mount a tmpfs and make a stand-in device in a mount namespace"
    for tool in ("unshare", "strace"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    return None


class Scratch(unittest.TestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="adda-open-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def in_namespace(self, folder, setup, argv, timeout=20):
        """Runs argv under strace in a private mount namespace, after mounting a tmpfs over
        folder and running the shell lines of setup there. Returns the result and the opens
        strace saw, as lines."""
        trace = os.path.join(self.scratch(), "strace")
        script = (f"mount -t tmpfs -o mode=755 none {folder} && cd {folder} && {setup} && "
                  f"strace -f -qq -o {trace} -e trace=open,openat,openat2,creat "
                  + " ".join(f"'{a}'" for a in argv)
                  + f"; s=$?; ls -ln --time-style=+ {folder} >&2; exit $s")
        # Under strace a sanitizer build's leak check cannot run: it is off there.
        r = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL, env=WITHOUT_LEAK_CHECK)
        with open(trace) as f:
            opens = f.read().splitlines()
        self.assertTrue(any("openat(" in line or "open(" in line for line in opens),
                        "strace saw the program's opens")
        return r, opens


def program_lines(stderr):
    """The program's own lines of stderr, without the listing the test script adds."""
    return [x for x in stderr.splitlines() if x.startswith("adda_test")]


def opened_for_writing(opens, path):
    return [x for x in opens if f'"{path}"' in x and ("O_WRONLY" in x or "O_RDWR" in x)]


class OutputNames(Scratch):
    @classmethod
    def setUpClass(cls):
        cls.no_devices = why_no_stand_in_devices()

    def test_a_device_is_refused_before_any_open_for_writing(self):
        if self.no_devices:
            self.skipTest(self.no_devices)
        folder = self.scratch()
        # A character device where a terminal or a serial port would be; its numbers are those
        # of the null device, so that a faulty open could do nothing.
        tty = os.path.join(folder, "tty0")
        for program, option in ((SIM, "--log"), (SIM, "--trace"), (REAL, "--log")):
            with self.subTest(program=os.path.basename(program), option=option):
                r, opens = self.in_namespace(folder, "mknod tty0 c 1 3",
                                             [program, "--samples", "1", option, tty])
                self.assertEqual(r.returncode, 4, r.stderr)
                self.assertEqual(program_lines(r.stderr),
                                 [f"{os.path.basename(program)}: {option}: '{tty}' is a device, "
                                  "not a file"])
                self.assertEqual(opened_for_writing(opens, tty), [])
                self.assertEqual(r.stdout, "", "no reading, no summary")

    def test_a_junit_file_that_is_a_device_or_a_link_is_refused_and_left_as_it_was(self):
        if self.no_devices:
            self.skipTest(self.no_devices)
        folder = self.scratch()
        cases = (
            ("a device", "null", "mknod null c 1 3", "is a device, not a file"),
            ("a link to a file", "link", "echo kept > file && ln -s file link",
             "is a symbolic link: name the file itself"),
            ("a link to a device", "link", "mknod null c 1 3 && ln -s null link",
             "is a symbolic link: name the file itself"),
            ("a FIFO", "fifo", "mkfifo fifo", "is a FIFO, not a file"),
        )
        for what, name, setup, says in cases:
            with self.subTest(what):
                report = os.path.join(folder, name)
                r, _ = self.in_namespace(
                    folder, setup,
                    [SIM, "--samples", "3", "--trace", os.path.join(folder, "trace"), "--junit",
                     report])
                self.assertEqual(r.returncode, 4, r.stderr)
                self.assertEqual(program_lines(r.stderr),
                                 [f"adda_test_sim: --junit: '{report}' {says}"])
                listing = r.stderr.splitlines()
                # What the folder held when the program had ended: the entry as it was made,
                # no report beside it, and an empty trace (no reading was taken).
                entry = next(x for x in listing if x.endswith(" " + name)
                             or f" {name} -> " in x)
                self.assertEqual(entry[0], {"a device": "c", "a FIFO": "p"}.get(what, "l"))
                self.assertFalse(any(".XXXXXX" in x or f".{name}." in x for x in listing),
                                 listing)
                trace = next(x for x in listing if x.endswith(" trace"))
                self.assertEqual(trace.split()[4], "0", "no register access before the refusal")


class SameFile(Scratch):
    def test_two_outputs_naming_one_file_end_with_status_2_before_anything_runs(self):
        folder = self.scratch()
        kept = os.path.join(folder, "kept.csv")
        with open(kept, "w") as f:
            f.write("time,sample,voltage,humidity\n")
        os.link(kept, os.path.join(folder, "hard.csv"))
        # A link is refused when its output opens; the other output must not replace its file.
        link = os.path.join(folder, "link.csv")
        os.symlink(kept, link)
        new = os.path.join(folder, "new.csv")
        cases = (
            ("--log", new, "--junit", new),
            ("--log", new, "--trace", os.path.join(folder, ".", "new.csv")),
            ("--junit", new, "--trace", new),
            ("--log", kept, "--junit", os.path.join(folder, "hard.csv")),
            ("--log", link, "--junit", kept),
            ("--log", link, "--html", kept),
            ("--junit", kept, "--trace", link),
        )
        for first, a, second, b in cases:
            with self.subTest(first=first, second=second, b=b):
                before = sorted(os.listdir(folder))
                r = subprocess.run([SIM, "--samples", "2", first, a, second, b],
                                   capture_output=True, text=True, timeout=20,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                names = f"'{a}'" if a == b else f"('{a}', '{b}')"
                self.assertEqual(r.stderr,
                                 f"adda_test_sim: {first} and {second} name the same file "
                                 f"{names}: give each a file of its own\n")
                self.assertEqual(r.stdout, "")
                self.assertEqual(sorted(os.listdir(folder)), before, "nothing made")
        with open(kept) as f:
            self.assertEqual(f.read(), "time,sample,voltage,humidity\n")
        r = subprocess.run([REAL, "--samples", "1", "--log", new, "--junit", new],
                           capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--log and --junit name the same file", r.stderr)

    def test_no_output_writes_over_or_removes_the_sample_file(self):
        # The simulator's --sample-file is read, as a record is: an output that names it by
        # any name is refused before anything is opened, and a misuse removes no file of it.
        folder = self.scratch()
        words = os.path.join(folder, "words.txt")
        with open(words, "w") as f:
            f.write("0x1234\n0x1235\n")
        os.link(words, os.path.join(folder, "hard.txt"))
        os.symlink(words, os.path.join(folder, "link.txt"))
        cases = (("--trace", words), ("--log", words), ("--junit", words), ("--html", words),
                 ("--junit", os.path.join(folder, "hard.txt")),
                 ("--html", os.path.join(folder, "link.txt")),
                 ("--trace", os.path.join(folder, "sub", "..", "words.txt")))
        os.mkdir(os.path.join(folder, "sub"))
        for option, name in cases:
            with self.subTest(option=option, name=name):
                before = sorted(os.listdir(folder))
                r = subprocess.run([SIM, "--samples", "1", "--sample-file", words, option, name],
                                   capture_output=True, text=True, timeout=20,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                names = f"'{name}'" if name == words else f"('{name}', '{words}')"
                self.assertEqual(r.stderr, f"adda_test_sim: {option} and --sample-file name the "
                                           f"same file {names}: give each a file of its own\n")
                self.assertEqual(sorted(os.listdir(folder)), before, "nothing made")
        for option in ("--junit", "--html"):
            with self.subTest(misuse=option):
                r = subprocess.run([SIM, "--samples", "0", "--sample-file", words, option, words],
                                   capture_output=True, text=True, timeout=20,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
        with open(words) as f:
            self.assertEqual(f.read(), "0x1234\n0x1235\n")


class SampleFile(Scratch):
    def max_rss(self, argv):
        """The exit status, stderr and peak resident memory in bytes of one run."""
        with tempfile.TemporaryFile() as err:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=err)
            timer = threading.Timer(60, p.kill)
            timer.start()
            _, status, usage = os.wait4(p.pid, 0)
            timer.cancel()
            p.returncode = os.waitstatus_to_exitcode(status)
            err.seek(0)
            return p.returncode, err.read().decode(), usage.ru_maxrss * 1024

    def test_a_device_is_refused_and_an_endless_fifo_is_bounded(self):
        folder = self.scratch()
        small = os.path.join(folder, "small")
        with open(small, "w") as f:
            f.write("1280\n")
        # The memory of a run that reads one word: what the program needs anyway.
        status, err, base = self.max_rss([SIM, "--samples", "1", "--sample-file", small])
        self.assertEqual(status, 0, err)

        # A FIFO that never ends, fed by a writer as fast as it can: the words taken stop at
        # their limit, with a line and status 2, and memory stays bounded.
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        writer = subprocess.Popen(["sh", "-c", f"exec yes 0x0800 > {fifo}"],
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(writer.kill)
        status, err, peak = self.max_rss([SIM, "--samples", "1", "--sample-file", fifo])
        writer.kill()
        self.assertEqual(status, 2, err)
        self.assertEqual(err, f"adda_test_sim: --sample-file: '{fifo}' line 1048577: more "
                         "than 1048576 words\n")
        self.assertLess(peak - base, 16 << 20, "memory held for the words of an endless FIFO")

        # One line of 200 MB is never held whole: it is named, cut to 60 characters.
        long_line = os.path.join(folder, "long")
        with open(long_line, "wb") as f:
            f.write(b"1\n")
            f.truncate(200 << 20)
        status, err, peak = self.max_rss([SIM, "--samples", "1", "--sample-file", long_line])
        self.assertEqual(status, 2, err)
        self.assertEqual(err, f"adda_test_sim: --sample-file: '{long_line}' line 2: '"
                         + "\\x00" * 60 + "...' is longer than 256 bytes: no 16-bit word\n")
        self.assertLess(peak - base, 16 << 20, "memory held for one long line")

        if why_no_stand_in_devices():
            self.skipTest(why_no_stand_in_devices())
        # A stand-in for /dev/zero, in a namespace of its own.
        r, _ = self.in_namespace(folder, "mknod zero c 1 5",
                                 [SIM, "--samples", "1", "--sample-file", f"{folder}/zero"])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(program_lines(r.stderr),
                         [f"adda_test_sim: --sample-file: '{folder}/zero' is not a file or a "
                          "FIFO"])


if __name__ == "__main__":
    unittest.main()
