# SPDX-License-Identifier: GPL-2.0-or-later
"""The install under any prefix: the udev rule runs the script where that install puts it."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "../.."))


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
                        "-DADDA_TESTS=OFF", "-DADDA_BENCH=OFF", *settings],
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
                self.assertNotIn("@", text, "every placeholder filled in")


if __name__ == "__main__":
    unittest.main(verbosity=2)
