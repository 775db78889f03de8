# SPDX-License-Identifier: GPL-2.0-or-later
"""What README.md and the documents in docs/ say that the source tree can check."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_program import SIM  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "../.."))


def layout_folders():
    """The folders that the layout picture names, at the start of its lines."""
    with open(os.path.join(SOURCE, "docs", "DEVELOPING.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Layout\n", 1)[1]
    picture = section.split("```", 2)[1]
    folders = []
    for line in picture.splitlines():
        # A line that names folders begins with them ("bench/ fuzz/   ..."); the others go on
        # with the text of the line above.
        for name in re.match(r"^((?:[.\w/-]+/ )*[.\w/-]+/)?", line).group(0).split():
            folders.append(name.rstrip("/"))
    return folders


def tree_folders():
    """Every folder that holds a file of the source tree (as git knows it: a scratch folder of
    one's own is none)."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], check=True,
                            capture_output=True, text=True).stdout.split("\0")
    folders = set()
    for path in listed:
        folder = os.path.dirname(path)
        while folder:
            folders.add(folder)
            folder = os.path.dirname(folder)
    return folders


class Layout(unittest.TestCase):
    def test_the_layout_names_every_folder_of_the_tree_and_no_other(self):
        if shutil.which("git") is None or subprocess.run(
                ["git", "-C", SOURCE, "rev-parse"], capture_output=True).returncode:
            self.skipTest("needs the source tree's git repository to list its files")
        named = layout_folders()
        tree = tree_folders()
        self.assertEqual(len(named), len(set(named)), "a folder named twice")
        for folder in named:
            self.assertIn(folder, tree, f"the layout picture names {folder}/, which is not there")
        for folder in sorted(tree):
            # A folder is named itself, or lies inside one that is (fuzz/corpus in fuzz/), or
            # holds named ones (tests/ holds tests/unit/).
            parts = folder.split("/")
            covered = any("/".join(parts[:n]) in named for n in range(1, len(parts) + 1))
            below = any(name.startswith(folder + "/") for name in named)
            self.assertTrue(covered or below, f"the layout picture does not name {folder}/")


def documents():
    """README.md and every Markdown document of docs/, as paths from the source tree."""
    docs = sorted(name for name in os.listdir(os.path.join(SOURCE, "docs"))
                  if name.endswith(".md"))
    return ["README.md"] + [os.path.join("docs", name) for name in docs]


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def anchors(text):
    """The anchors a Markdown viewer gives the headings: lower case, spaces to hyphens, the
    other punctuation dropped."""
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"^#+ (.*)$", text, re.M)}


class Documents(unittest.TestCase):
    def test_every_link_between_the_documents_reaches_its_file_and_heading(self):
        for doc in documents():
            text = re.sub(r"```.*?```", "", read(doc), flags=re.S)
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"^[a-z]+:", target):
                    continue
                with self.subTest(doc=doc, link=target):
                    path, _, anchor = target.partition("#")
                    linked = doc
                    if path:
                        linked = os.path.normpath(os.path.join(os.path.dirname(doc), path))
                    self.assertTrue(os.path.isfile(os.path.join(SOURCE, linked)),
                                    f"{doc} links to {linked}, which is not there")
                    if anchor:
                        self.assertIn(anchor, anchors(read(linked)),
                                      f"{doc} links to a heading {linked} does not have")

    def test_the_readmes_first_screen_is_a_newcomers(self):
        # What a newcomer needs before scrolling: the two commands, the keys, and where the
        # manual and the administrator's and developers' documents are.
        screen = " ".join(" ".join(read("README.md").splitlines()[:40]).split())
        for needed in ("./dev sim ", "./dev test ", "`1`", "`ESC`", "`Space`", "`-s ", "`--log ",
                       "`--list`", "`--samples ", "`--store ", "ADDA_TEST_STORE", "store.conf",
                       "man adda_test", "(docs/ADMINISTRATION.md)",
                       "(docs/DEVELOPING.md)"):
            self.assertIn(needed, screen)

    def test_the_production_example_passes_on_the_simulators_defaults(self):
        # The example names adda_test; adda_test_sim takes the same options, and its default
        # sensor (which drifts, with noise of its own) must pass the example's limits.
        examples = re.findall(r"^adda_test (--samples .* --junit report\.xml)$",
                              read("README.md"), re.M)
        self.assertEqual(len(examples), 1, "README's production example")
        scratch = tempfile.mkdtemp(prefix="adda-readme-")
        self.addCleanup(shutil.rmtree, scratch, True)
        report = os.path.join(scratch, "report.xml")
        args = examples[0].split()
        args[-1] = report
        ran = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=60,
                             stdin=subprocess.DEVNULL)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(ran.stdout.splitlines()[-1], "PASS")
        with open(report, encoding="utf-8") as f:
            self.assertNotIn("<failure", f.read())

if __name__ == "__main__":
    unittest.main(verbosity=2)
