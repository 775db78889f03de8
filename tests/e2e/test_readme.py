# SPDX-License-Identifier: GPL-2.0-or-later
"""What the developers' document (docs/DEVELOPING.md) says that the source tree can check."""

import os
import re
import shutil
import subprocess
import unittest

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
