# SPDX-License-Identifier: GPL-2.0-or-later
"""The table of rooms (docs/DEVELOPING.md) against the tree and the CMake targets, and what the simulator links."""

import ast
import glob
import os
import re
import shutil
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "../.."))
BIN = os.environ.get("ADDA_BIN", os.path.join(SOURCE, "build"))

# Folders of the tree that hold code but are no room: the tests, the benchmark, the fuzz
# targets and the virtual bench's model are built against the whole tree.
NOT_ROOMS = ("tests", "bench", "fuzz", "vm")


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def room_table():
    """{room: (may include, tests)} from the table of rooms in docs/DEVELOPING.md."""
    section = read("docs/DEVELOPING.md").split("\n### Rooms\n", 1)[1].split("\n## ", 1)[0]
    rooms = {}
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 4 or not cells[0].startswith("`"):
            continue
        room = cells[0].strip("`").rstrip("/")
        may = {name.rstrip("/") for name in re.findall(r"`([^`]+)`", cells[2])}
        tests = re.findall(r"`([^`]+)`", cells[3])
        rooms[room] = (may, tests)
    return rooms


def cmake_rooms():
    """{room: [the folders each of its targets may include]} from the adda_room() calls."""
    text = read("CMakeLists.txt")
    calls = {}
    for args in re.findall(r"^adda_room\(([^)]*)\)", text, re.M):
        target, folder, *seen = args.split()
        calls.setdefault(folder, []).append((target, set(seen)))
    return calls


def code_folders():
    """Every folder of the tree (as git knows it) that holds C++ code, but the non-rooms."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "*.cpp", "*.h"], check=True,
                            capture_output=True, text=True).stdout.split("\0")
    return {os.path.dirname(p) for p in listed if p and not p.startswith(NOT_ROOMS)}


class Rooms(unittest.TestCase):
    def test_the_table_names_every_room_of_the_tree_and_its_targets(self):
        if shutil.which("git") is None or subprocess.run(
                ["git", "-C", SOURCE, "rev-parse"], capture_output=True).returncode:
            self.skipTest("needs the source tree's git repository to list its files")
        table = room_table()
        calls = cmake_rooms()
        self.assertEqual(set(table), code_folders(),
                         "the table's rooms are not the folders of the tree that hold code")
        self.assertEqual(set(table), set(calls),
                         "the table's rooms are not the rooms CMakeLists.txt makes targets of")
        for room, (may, tests) in table.items():
            seen = set()
            for target, folders in calls[room]:
                self.assertLessEqual(folders, may | {room},
                                     f"{target} may include more than the table says of {room}/")
                seen |= folders
            self.assertEqual(seen - {room}, may,
                             f"the table's may-include of {room}/ is not what its targets see")
            self.assertTrue(tests, f"the table names no test of {room}/")
            for test in tests:
                self.assertTrue(os.path.isfile(os.path.join(SOURCE, test)),
                                f"the table names {test} for {room}/, which is not there")

    def test_lint_reads_every_room(self):
        """./dev lint's one list of rooms: a room left out of it is never linted."""
        listed = re.search(r"lint_rooms=\(([^)]*)\)", read("dev"))
        self.assertIsNotNone(listed, "./dev lint has no list of rooms")
        linted = set(listed.group(1).split())
        for room in room_table():
            self.assertIn(room.split("/")[0], linted, f"./dev lint leaves out {room}/")

    def test_ctest_runs_every_class_of_the_end_to_end_tests(self):
        """tests/CMakeLists.txt lists the e2e classes by hand: a class left out is never run."""
        block = re.search(r"set\(e2e_classes(.*?)\)", read("tests/CMakeLists.txt"), re.S)
        self.assertIsNotNone(block, "tests/CMakeLists.txt has no list of e2e classes")
        listed = set(block.group(1).split())
        for path in sorted(glob.glob(os.path.join(HERE, "test_*.py"))):
            module = os.path.basename(path)[:-3]
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read())
            for node in tree.body:
                if isinstance(node, ast.ClassDef) and any(
                        isinstance(item, ast.FunctionDef) and item.name.startswith("test")
                        for item in node.body):
                    self.assertTrue(f"{module}.{node.name}" in listed,
                                    f"ctest never runs {module}.{node.name}")

    def test_no_room_includes_a_room_it_may_not(self):
        # The build fails on such an include already (each room sees only its view of the
        # tree); this names the file and the line in one place, for every room at once.
        table = room_table()
        rooms = sorted(table, key=len, reverse=True)
        for room, (may, _) in table.items():
            folder = os.path.join(SOURCE, room)
            for name in sorted(os.listdir(folder)):
                if not name.endswith((".cpp", ".h")):
                    continue
                text = read(os.path.join(room, name))
                for included in re.findall(r'^#include "([^"]+)"', text, re.M):
                    owner = next((r for r in rooms if included.startswith(r + "/")), None)
                    self.assertIn(owner, may | {room},
                                  f"{room}/{name} includes {included}, of a room it may not")

    def test_the_simulator_links_neither_libpci_libcap_nor_zlib(self):
        if shutil.which("ldd") is None:
            self.skipTest("needs ldd")

        def libraries(program):
            out = subprocess.run(["ldd", os.path.join(BIN, program)], check=True,
                                 capture_output=True, text=True).stdout
            return {line.split()[0] for line in out.splitlines() if line.strip()}

        unwanted = ("libpci.so", "libcap.so", "libz.so")
        sim = libraries("adda_test_sim")
        self.assertEqual([lib for lib in sim if lib.startswith(unwanted)], [])
        # The real program does link libpci: the look above reads what it means to.
        real = libraries("adda_test")
        self.assertTrue(any(name.startswith("libpci.so") for name in real), real)


if __name__ == "__main__":
    unittest.main(verbosity=2)
