# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: every printable ASCII character in --serial, in a run and in a record drawn.

Each report stays well formed with the serial in it: the JUnit report checked by xmllint
(well formed, and valid against Ant's schema), the page by tidy, the JSON summary by Python's
parser; and the serial read back from each is the one given.
"""

import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
from test_program import REAL, SIM  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "../fixtures/junit/JUnit.xsd")
SLOT = "0000:01:04.0"

PRINTABLE = "".join(chr(c) for c in range(0x20, 0x7F))
# A serial is 1 to 64 characters: the 95 in two, in their order (the first begins with the
# space); then sequences that mean something to a parser of one report or another.
SERIALS = (PRINTABLE[:48], PRINTABLE[48:], "A]]>Z", "</td></tr><!--", "-->\\\"'&amp;",
           "\\u0022 \\x22 ${x}", "  A  ")


class PageSerial(html.parser.HTMLParser):
    """The text of the page's cell that follows the header cell "Serial"."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.cells = []
        self.inside = None

    def handle_starttag(self, tag, attrs):
        if tag in ("th", "td"):
            self.inside = tag
            self.cells.append([tag, ""])

    def handle_endtag(self, tag):
        if tag == self.inside:
            self.inside = None

    def handle_data(self, data):
        if self.inside:
            self.cells[-1][1] += data

    def serial(self):
        found = [self.cells[i + 1][1] for i, (tag, text) in enumerate(self.cells[:-1])
                 if (tag, text) == ("th", "Serial") and self.cells[i + 1][0] == "td"]
        return found


class EveryPrintableCharacter(unittest.TestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="adda-serial-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def reports(self, program, args, serial):
        """The run's JSON summary, JUnit report and page, each checked by its own parser."""
        folder = self.scratch()
        junit = os.path.join(folder, "r.xml")
        page = os.path.join(folder, "r.html")
        r = subprocess.run([program, *args, "--serial", serial, "--json", "--junit", junit,
                            "--html", page], capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        summary = json.loads(r.stdout.decode("utf-8"))
        for check in (["xmllint", "--noout", junit],
                      ["xmllint", "--noout", "--schema", SCHEMA, junit],
                      ["tidy", "-q", "-errors", page]):
            lint = subprocess.run(check, capture_output=True, text=True)
            self.assertEqual(lint.returncode, 0, f"{check[0]}: {lint.stderr}")
        with open(page, "rb") as f:
            text = f.read().decode("utf-8")
        return summary, ET.parse(junit).getroot(), text

    def test_each_report_is_well_formed_and_holds_the_serial_given(self):
        if shutil.which("xmllint") is None or shutil.which("tidy") is None:
            self.skipTest("needs xmllint (libxml2-utils) and tidy")
        self.assertEqual(len(PRINTABLE), 95)
        self.assertEqual("".join(SERIALS[:2]), PRINTABLE)
        record = os.path.join(self.scratch(), "r.csv")
        ran = subprocess.run([SIM, "--samples", "2", "--word", "1280", "--log", record],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        for what, program, args, name in (
                ("a run", SIM, ["--samples", "1", "--word", "1280"], f"adda_test_sim {SLOT}"),
                # The simulator's record names its card, whose name the report keeps.
                ("a record", REAL, ["--from-record", record], f"adda_test_sim {SLOT}")):
            for serial in SERIALS:
                with self.subTest(what, serial=serial):
                    summary, suite, page = self.reports(program, args, serial)
                    self.assertEqual(summary["serial"], serial)
                    props = {p.get("name"): p.get("value") for p in suite.find("properties")}
                    self.assertEqual(props["serial"], serial)
                    self.assertEqual(suite.get("name"), f"{name} {serial}")
                    self.assertEqual({c.get("classname") for c in suite.iter("testcase")},
                                     {f"{name} {serial}.loopback"})
                    if what == "a run":  # a record's summary names the record instead
                        card_line = suite.find("system-out").text.splitlines()[0]
                        self.assertIn(f"  serial {serial}", card_line)
                    parser = PageSerial()
                    parser.feed(page)
                    parser.close()
                    self.assertEqual(parser.serial(), [serial])


if __name__ == "__main__":
    unittest.main(verbosity=2)
