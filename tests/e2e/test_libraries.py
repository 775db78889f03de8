# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: the shared libraries each use of the program maps.

The menu and a run that keeps nothing map the C and C++ runtimes alone; a run with a SQLite
store adds SQLite, one checked against a limit set libcrypto, one on a server libpq (and what
libpq brings). A station without libpq (the library hidden in a private mount namespace) keeps
its run in the outbox and says, in one line and status 4, which package to install.
"""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pg_server  # noqa: E402
from test_card_access import RealProgramOnAStandInCard, why_no_namespace  # noqa: E402
from test_limits import SET  # noqa: E402
from test_program import E2E, SIM  # noqa: E402

# What every use maps: the C and C++ runtimes and the loader.
RUNTIMES = {"libc", "libm", "libstdc++", "libgcc_s", "ld-linux-x86-64"}


def library_name(path):
    """libsqlite3 of /usr/lib/x86_64-linux-gnu/libsqlite3.so.0.8.6."""
    return os.path.basename(path).split(".so")[0]


def without_sanitizers(names):
    """The names less a sanitizer's runtime (an asan build's libasan and libubsan)."""
    return {n for n in names if not re.fullmatch(r"lib[a-z]?[a-z]san", n)}


def mapped(pid):
    """The shared libraries the process maps now, by name."""
    with open(f"/proc/{pid}/maps") as f:
        paths = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
    return without_sanitizers(library_name(p) for p in paths if re.search(r"\.so(\.|$)", p))


def env_without_store(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ADDA_TEST_", "PG", "LD_"))}
    env.update(ADDA_TEST_CONFIG="/nonexistent/store.conf", **extra)
    return env


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="adda-libraries-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.set = os.path.join(self.dir, "set.toml")
        with open(self.set, "w") as f:
            f.write(SET)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_loaded(self, *args, env=None):
        """The run's result, and every library the loader mapped into it from start to end
        (LD_DEBUG=files: those it needs and those it opens later)."""
        trace = self.path("loader")
        environment = env or env_without_store()
        environment.update(LD_DEBUG="files", LD_DEBUG_OUTPUT=trace)
        r = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=60,
                           env=environment)
        names = set()
        for name in os.listdir(self.dir):
            if name.startswith("loader."):
                with open(self.path(name)) as f:
                    names |= {library_name(m) for m in re.findall(r"file=(\S+) \[0\];", f.read())}
                os.unlink(self.path(name))
        return r, without_sanitizers(names)


class MappedLibraries(Scratch, E2E):
    def test_the_menu_and_the_loopback_test_map_the_runtimes_alone(self):
        t = self.open_menu()
        self.assertEqual(mapped(t.pid()), RUNTIMES)
        t.keys("1")
        t.wait_for_text("%RH")
        self.assertEqual(mapped(t.pid()), RUNTIMES)

    def test_each_run_maps_only_what_it_uses(self):
        store = self.path("runs.db")
        cases = [
            ((), set()),
            (("--log", self.path("record.csv")), set()),
            (("--store", store, "--serial", "SN1"), {"libsqlite3"}),
            (("--store", store, "--serial", "SN1", "--limits", self.set, "--part", "P-12"),
             {"libsqlite3", "libcrypto"}),
            (("--limits", self.set, "--part", "P-12"), {"libcrypto"}),
        ]
        for args, added in cases:
            with self.subTest(args=args):
                r, loaded = self.run_loaded("--samples", "2", "--humidity", "45", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(loaded - RUNTIMES, added)
        r, loaded = self.run_loaded("--history", "SN1", "--store", store)
        self.assertEqual((r.returncode, loaded - RUNTIMES), (0, {"libsqlite3"}), r.stderr)


class RealProgramLibraries(E2E):
    """The real adda_test's menu and test on a stand-in card (a private mount namespace, as
    test_card_access's): libpci, with the zlib and libudev it links, besides the runtimes."""

    @classmethod
    def setUpClass(cls):
        reason = why_no_namespace()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        RealProgramOnAStandInCard.setUp(self)

    def test_the_real_menu_and_test_map_libpci_and_the_runtimes_alone(self):
        t = RealProgramOnAStandInCard.run_in_namespace(self, "root")
        t.wait_for_text("Choose:")
        expected = RUNTIMES | {"libpci", "libz", "libudev"}
        self.assertEqual(mapped(t.pid()), expected)
        t.keys("1")
        t.wait_for_text("%RH")
        self.assertEqual(mapped(t.pid()), expected)
        self.leave_test(t)
        t.keys("Escape")
        self.assert_ended_cleanly(t)


def libpq_file():
    """The file the loader finds for libpq.so.5, or None."""
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    found = re.search(r"^\s*libpq\.so\.5 \(libc6,x86-64\) => (\S+)$", out, re.M)
    return os.path.realpath(found.group(1)) if found else None


class ServerLibraries(pg_server.ServerClass, Scratch):
    def setUp(self):
        super().setUp()
        self.outbox = self.path("outbox.db")
        self.server.psql("DROP TABLE IF EXISTS readings, figures, runs, adda_store CASCADE")

    def env(self):
        return env_without_store(ADDA_TEST_OUTBOX=self.outbox)

    def without_libpq(self, *args):
        """The simulator with libpq hidden: the loader finds an empty file in its place."""
        if os.geteuid() != 0:
            self.skipTest("hiding libpq in a private mount namespace needs root")
        library = libpq_file()
        if library is None:
            self.skipTest("libpq.so.5 is not installed")
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
             'mount --bind /dev/null "$1" && shift && exec "$@"', "sh", library, SIM, *args],
            capture_output=True, text=True, timeout=60, env=self.env())

    def waiting(self):
        with sqlite3.connect(self.outbox) as db:
            return db.execute("SELECT count(*) FROM outbox").fetchone()[0]

    def test_a_run_on_a_server_maps_libpq(self):
        r, loaded = self.run_loaded("--samples", "2", "--humidity", "45", "--serial", "SN-S",
                                    "--store", self.server.tcp_uri(), env=self.env())
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertLessEqual({"libsqlite3", "libpq"}, loaded)
        self.assertEqual(self.server.psql("SELECT serial FROM runs"), [["SN-S"]])

    def test_without_libpq_the_run_waits_in_the_outbox_and_names_the_package(self):
        target = self.server.tcp_uri()
        r = self.without_libpq("--samples", "2", "--humidity", "45", "--serial", "SN-L",
                               "--store", target)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "PASS")
        [line] = r.stderr.splitlines()
        self.assertRegex(line, rf"^adda_test_sim: the run waits in the outbox {self.outbox}: "
                               r".*libpq\.so\.5 could not be loaded .*install the package libpq5$")
        self.assertNotIn(pg_server.PASSWORD, line)
        self.assertEqual(self.waiting(), 1)
        for args in (["--store-sync"], ["--history", "SN-L"], ["--stats"]):
            with self.subTest(args=args):
                r = self.without_libpq(*args, "--store", target)
                self.assertEqual(r.returncode, 4, r.stderr)
                [line] = r.stderr.splitlines()
                self.assertIn("install the package libpq5", line)
        # libpq installed again: the run that waited goes to the server.
        r = subprocess.run([SIM, "--store-sync", "--store", target], capture_output=True,
                           text=True, timeout=60, env=self.env())
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.server.psql("SELECT serial, verdict FROM runs"), [["SN-L", "pass"]])
        self.assertEqual(self.waiting(), 0)


if __name__ == "__main__":
    unittest.main()
