# SPDX-License-Identifier: GPL-2.0-or-later
"""What is installed: the udev rule under any prefix, man pages a user can act on, and the
package's changelog of this version."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "../.."))
# The build whose programs are tested, and the man pages it made.
BIN = os.environ.get("ADDA_BIN", os.path.join(SOURCE, "build"))


def why_no_cmake():
    for tool in ("cmake", "ninja"):
        if shutil.which(tool) is None:
            return f"needs {tool} to configure a build of its own"
    return None


class InstallPrefixes(unittest.TestCase):
    def setUp(self):
        reason = why_no_cmake()
        if reason:
            self.skipTest(reason)
        self.dir = tempfile.mkdtemp(prefix="adda-install-")
        self.addCleanup(shutil.rmtree, self.dir)

    def install(self, prefix, *settings):
        """Configures a build with this prefix and installs its udev part under DESTDIR."""
        build = os.path.join(self.dir, "build" + prefix.replace("/", "-"))
        root = os.path.join(self.dir, "root" + prefix.replace("/", "-"))
        subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja",
                        f"-DCMAKE_INSTALL_PREFIX={prefix}", "-DBUILD_TESTING=OFF",
                        "-DADDA_BENCH=OFF", *settings],
                       check=True, capture_output=True, timeout=120)
        subprocess.run(["cmake", "--install", build, "--component", "udev"], check=True,
                       capture_output=True, timeout=60, env=dict(os.environ, DESTDIR=root))
        return root

    def test_the_rule_names_the_installed_script_under_each_prefix(self):
        for prefix, settings, script in (
                ("/usr", [], "/usr/libexec/adda-test/adda-card-access"),
                ("/opt/adda", [], "/opt/adda/libexec/adda-test/adda-card-access"),
                ("/usr/local", ["-DCMAKE_INSTALL_LIBEXECDIR=lib/helpers"],
                 "/usr/local/lib/helpers/adda-test/adda-card-access")):
            with self.subTest(prefix=prefix, settings=settings):
                root = self.install(prefix, *settings)
                with open(os.path.join(root, prefix.lstrip("/"),
                                       "lib/udev/rules.d/60-adda-test.rules")) as f:
                    rule = f.read()
                runs = re.findall(r'RUN\+="([^" ]+) %p"', rule)
                self.assertEqual(runs, [script], rule)
                installed = root + script
                self.assertTrue(os.access(installed, os.X_OK), installed)
                with open(installed) as f:
                    text = f.read()
                self.assertIn("\nsysfs='/sys'\n", text)
                self.assertIn("\ngroup='adda'\n", text)
                self.assertIsNone(re.search(r"@[A-Z_]+@", text), "every placeholder filled in")


def exit_statuses():
    """The statuses of the one table both programs end with."""
    with open(os.path.join(SOURCE, "services/exit_status.h")) as f:
        return [int(n) for n in re.findall(r"inline constexpr int k\w+ = (\d+);", f.read())]


class RenderedPages(unittest.TestCase):
    """The pages the build made, rendered as a reader sees them."""

    def setUp(self):
        if shutil.which("groff") is None:
            self.skipTest("needs groff to render the pages")

    def render(self, page):
        """The page as plain text, with every warning groff has."""
        r = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-P-cbou", page],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "", "no groff warning")
        return r.stdout

    def sections(self, text, raw=False):
        """The sections by their headings; each line stripped, or as rendered (raw)."""
        found = {}
        name = None
        for line in text.splitlines():
            if line and not line[0].isspace():
                name = line
                found[name] = []
            elif name:
                found[name].append(line if raw else line.strip())
        return found

    def subsections(self, lines):
        """The subsections (.SS) of one section's raw lines, by their headings, in order."""
        found = {}
        name = None
        for line in lines:
            if re.match(r"^   \S", line):
                name = line.strip()
                found[name] = []
            elif name:
                found[name].append(line.strip())
        return found


class ManPages(RenderedPages):
    def test_both_pages_have_the_sections_a_user_looks_for(self):
        self.assertEqual(exit_statuses(), [0, 1, 2, 3, 4, 5])
        for page in ("adda_test.1", "adda_test_sim.1"):
            with self.subTest(page=page):
                sections = self.sections(self.render(os.path.join(BIN, "man", page)))
                for name in ("EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"):
                    self.assertIn(name, sections)
                statuses = [line.split()[0] for line in sections["EXIT STATUS"]
                            if re.match(r"^(\d+|128\+n)\s", line)]
                self.assertEqual(statuses, [str(n) for n in exit_statuses()] + ["128+n"])
                see_also = " ".join(sections["SEE ALSO"])
                for ref in ("adda-test.conf(5)", "adda-test-limits(5)", "lspci(8)", "setpci(8)",
                            "udev(7)", "setcap(8)"):
                    self.assertIn(ref, see_also)
                examples = "\n".join(sections["EXAMPLES"])
                for used in ("-s ", "--log ", "--samples 25 --expect-humidity 30:60", "--list"):
                    self.assertIn(used, examples)
                environment = " ".join(sections["ENVIRONMENT"]).replace("\u2010 ", "")
                for name in ("ADDA_TEST_STORE", "ADDA_TEST_OUTBOX", "ADDA_TEST_CONFIG", "NO_COLOR",
                             "PG", "TZ", "TMPDIR"):
                    self.assertIn(name, environment)

    def test_every_variable_the_programs_read_is_in_the_environment_section(self):
        # A getenv in the product's code, or a variable named in the store's configuration,
        # that the manual does not name is a variable a user cannot know of.
        read = set()
        # Every room of the product, whatever rooms it has: all but the tests, the benchmarks,
        # the fuzzers, the virtual bench and the build folders.
        rooms = [name for name in os.listdir(SOURCE)
                 if os.path.isdir(os.path.join(SOURCE, name)) and not name.startswith((".", "build"))
                 and name not in ("tests", "bench", "fuzz", "vm")]
        for room in rooms:
            for folder, _, names in os.walk(os.path.join(SOURCE, room)):
                for name in names:
                    if name.endswith((".cpp", ".h")) and not name.endswith("_test.cpp"):
                        with open(os.path.join(folder, name)) as f:
                            text = f.read()
                        read.update(re.findall(r'getenv\("([A-Z_]+)"\)', text))
                        read.update(re.findall(r'environment\("([A-Z_]+)"\)', text))
                        read.update(re.findall(r'Variable = "([A-Z_]+)"', text))
        self.assertTrue({"ADDA_TEST_STORE", "ADDA_TEST_CONFIG", "HOME"} <= read, read)
        text = self.render(os.path.join(BIN, "man", "adda_test.1"))
        environment = " ".join(self.sections(text)["ENVIRONMENT"]).replace("\u2010 ", "")
        for name in sorted(read):
            self.assertRegex(environment, r"(?<![A-Z_])" + name + r"(?![A-Z_])", name)

    def option_entries(self, text):
        """Each entry of OPTIONS by its option (the tag's first word), as one line of text."""
        entries = {}
        option = None
        inside = False
        for line in text.splitlines():
            if line and not line[0].isspace():
                inside = line == "OPTIONS"
                continue
            if not inside or not line.strip():
                continue
            if re.match(r"^ {7}-", line):
                option = line.split()[0].rstrip(",")
                entries[option] = line.split(None, 1)[1] if " " in line.strip() else ""
            elif option:
                entries[option] += " " + line.strip()
        return entries

    def test_a_technician_reads_the_runs_and_statuses_first_and_the_file_rules_near_the_end(self):
        # man-pages(7)'s sections, in its order; the page's own topics are subsections of the
        # sections they belong to.
        order = {
            "adda_test.1": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                            "ENVIRONMENT", "FILES", "NOTES", "EXAMPLES", "REPORTING BUGS",
                            "COPYRIGHT", "SEE ALSO"],
            "adda_test_sim.1": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                "ENVIRONMENT", "FILES", "NOTES", "EXAMPLES", "REPORTING BUGS",
                                "COPYRIGHT", "SEE ALSO"],
        }
        topics = {
            "adda_test.1": {"DESCRIPTION": ["Screens and keys", "Unattended run", "Several cards",
                                            "Operator's panel", "Reports", "Results store"],
                            "NOTES": ["Card lock", "Privileges", "Terminal", "Files and safety"]},
            "adda_test_sim.1": {"NOTES": ["Files and safety"]},
        }
        # The options that name a file point to the rules instead of carrying them; the rules
        # are all in that one section.
        pointing = {"adda_test.1": ("--log", "--junit", "--html", "--from-record"),
                    "adda_test_sim.1": ("--trace",)}
        rules = {"adda_test.1": ("lstat(2)", "O_NOFOLLOW", "flock(2)", "sticky folder",
                                 "symbolic link", "hard link", "renamed over FILE"),
                 "adda_test_sim.1": ("adda_test(1)", "symbolic link", "status 4")}
        for page in order:
            with self.subTest(page=page):
                text = self.render(os.path.join(BIN, "man", page))
                sections = self.sections(text)
                self.assertEqual([name for name in sections if re.fullmatch(r"[A-Z ]+", name)],
                                 order[page])
                raw = self.sections(text, raw=True)
                for section, names in topics[page].items():
                    self.assertEqual(list(self.subsections(raw[section])), names, section)
                # One line each, with the words groff broke at a line's end joined again.
                def flat(words):
                    return " ".join(words.split()).replace("\u2010 ", "")
                entries = {option: flat(entry)
                           for option, entry in self.option_entries(text).items()}
                for option in pointing[page]:
                    self.assertIn("see Files and safety", entries[option], option)
                    for detail in ("lstat", "O_NOFOLLOW", "flock", "symbolic link", "sticky"):
                        self.assertNotIn(detail, entries[option], option)
                safety = flat(" ".join(self.subsections(raw["NOTES"])["Files and safety"]))
                for rule in rules[page]:
                    self.assertIn(rule, safety)

    def test_the_footer_bug_address_and_copyright_are_those_of_the_programs(self):
        for program in ("adda_test", "adda_test_sim"):
            with self.subTest(program=program):
                run = [os.path.join(BIN, program)]
                version = subprocess.run(run + ["--version"], capture_output=True, text=True,
                                         timeout=10).stdout.splitlines()
                bugs = [line for line in subprocess.run(run + ["--help"], capture_output=True,
                                                        text=True, timeout=10).stdout.splitlines()
                        if line.startswith("Report bugs to: ")]
                text = self.render(os.path.join(BIN, "man", program + ".1"))
                footer = text.rstrip("\n").splitlines()[-1].split()
                self.assertEqual(footer[:2], ["adda_test", version[0].split()[1]])
                self.assertEqual(footer[-1], program.upper() + "(1)")
                sections = self.sections(text)
                self.assertEqual(" ".join(" ".join(sections["REPORTING BUGS"]).split()),
                                 "Report bugs to " + bugs[0].split(": ", 1)[1] + ".")
                self.assertIn(version[1].replace("(C)", "\u00a9"),
                              " ".join(" ".join(sections["COPYRIGHT"]).split()))

    def test_the_real_programs_files_are_named(self):
        files = "\n".join(self.sections(self.render(os.path.join(BIN, "man/adda_test.1")))
                          ["FILES"])
        for name in ("/usr/lib/udev/rules.d/60-adda-test.rules",
                     "/usr/libexec/adda-test/adda-card-access", "adda ",
                     "/sys/bus/pci/devices/DDDD:BB:DD.F/resourceN"):
            self.assertIn(name, files)


def listed_keys(line):
    """The keys a program's line lists in its parentheses ("(the keys are a, b and c)")."""
    inside = re.search(r"\(([^()]*)\)$", line.strip())
    words = re.findall(r"[a-z_]+", inside.group(1) if inside else "")
    return [w for w in words if w not in ("the", "keys", "are", "and", "has")]


class SectionFivePages(RenderedPages):
    """The files the programs read, each on a page of its own, that says what they read."""

    def page(self, name):
        return self.render(os.path.join(BIN, "man", name))

    def program(self, *args, **env):
        clean = {k: v for k, v in os.environ.items() if not k.startswith("ADDA_TEST_")}
        return subprocess.run([os.path.join(BIN, "adda_test"), *args], capture_output=True,
                              text=True, timeout=10, env=dict(clean, **env))

    def test_the_pages_have_man_pages_sections_in_order_and_link_back(self):
        for page in ("adda-test.conf.5", "adda-test-limits.5"):
            with self.subTest(page=page):
                text = self.page(page)
                self.assertRegex(text.splitlines()[0], r"^ADDA-TEST[-.A-Z]*\(5\) +File Formats")
                names = [name for name in self.sections(text) if re.fullmatch(r"[A-Z ]+", name)]
                standard = ["NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES", "EXAMPLES",
                            "REPORTING BUGS", "COPYRIGHT", "SEE ALSO"]
                self.assertEqual(names, [n for n in standard if n in names])
                for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXAMPLES", "SEE ALSO"):
                    self.assertIn(name, names)
                self.assertIn("adda_test(1)", " ".join(self.sections(text)["SEE ALSO"]))

    def test_the_configuration_page_names_the_file_the_program_reads_and_every_key(self):
        # The file a build reads, as its --help names it, its manual names it, and its own line
        # about a missing store names it.
        help_lines = self.program("--help").stdout.splitlines()
        at = [i for i, line in enumerate(help_lines)
              if line.startswith("The station's configuration file:")]
        self.assertEqual(len(at), 1, help_lines)
        config = help_lines[at[0]].split(":", 1)[1].strip() or help_lines[at[0] + 1].strip()
        self.assertTrue(config.endswith("/adda-test/store.conf"), config)
        missing = self.program("--history", "SN1")
        if os.path.exists(config):
            self.skipTest(f"{config} is there on this machine: it may name a store")
        self.assertIn("the store in " + config, missing.stderr)
        text = self.page("adda-test.conf.5")
        sections = self.sections(text)
        self.assertEqual([line for line in sections["SYNOPSIS"] if line], [config])
        self.assertIn(config, " ".join(sections["FILES"]))
        files = self.sections(self.page("adda_test.1"))["FILES"]
        self.assertIn(config, files)
        # Every key the reader knows has its entry under Keys.
        folder = tempfile.mkdtemp(prefix="adda-conf-")
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "store.conf"), "w") as f:
            f.write("no_such_key = 1\n")
        refused = self.program("--history", "SN1",
                               ADDA_TEST_CONFIG=os.path.join(folder, "store.conf"))
        self.assertEqual(refused.returncode, 2, refused.stderr)
        keys = listed_keys(refused.stderr)
        self.assertEqual(sorted(keys),
                         sorted(["store", "outbox", "limits", "station", "part", "lot", "operator",
                                 "serial_pattern", "reports", "start", "bell", "samples",
                                 "duration"]), refused.stderr)
        entries = self.subsections(self.sections(text, raw=True)["DESCRIPTION"])["Keys"]
        tags = [line.split()[0] for line in entries if re.match(r"^\S+ = ", line)]
        self.assertEqual(sorted(tags), sorted(keys))

    def test_the_limits_page_names_every_key_the_reader_takes(self):
        folder = tempfile.mkdtemp(prefix="adda-limits-")
        self.addCleanup(shutil.rmtree, folder)
        text = " ".join(" ".join(self.page("adda-test-limits.5").split()).split("\u2010 "))
        for table, body in (("", "no_such_key = 1\n"),
                            ("humidity", "[humidity]\nno_such_key = 1\n"),
                            ("voltage", "[voltage]\nno_such_key = 1\n"),
                            ("noise", "[noise]\nno_such_key = 1\n")):
            with self.subTest(table=table or "top"):
                path = os.path.join(folder, "set.toml")
                with open(path, "w") as f:
                    f.write('id = "a"\nversion = "1"\n' + body)
                refused = self.program("--check-limits", path)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                keys = [k for k in listed_keys(refused.stderr) if k != table]
                self.assertGreater(len(keys), 2, refused.stderr)
                for key in keys:
                    self.assertRegex(text, r"(?<![a-z_])" + key + r"(?![a-z_])", key)
        with open(os.path.join(folder, "set.toml"), "w") as f:
            f.write('id = "a"\nversion = "1"\n[humidity]\nunit = "%"\n')
        unit = self.program("--check-limits", os.path.join(folder, "set.toml"))
        self.assertIn("is not %RH", unit.stderr)
        for unit in ('"%RH"', '"V"', '"counts"'):
            self.assertIn(unit, text)


class Changelog(unittest.TestCase):
    def test_the_changelogs_newest_entry_is_the_version_cmake_sets(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            cmake = re.search(r"^project\(adda_test VERSION (\S+)", f.read(), re.M)
        self.assertIsNotNone(cmake, "CMakeLists.txt sets the project's version")
        with open(os.path.join(SOURCE, "packaging", "changelog")) as f:
            first = f.readline()
        entry = re.match(r"adda-test \(([^)]+)\) ", first)
        self.assertIsNotNone(entry, first)
        self.assertEqual(entry.group(1), cmake.group(1),
                         "packaging/changelog's newest entry is of the version CMake builds")


if __name__ == "__main__":
    unittest.main(verbosity=2)
