"""make run and make test check for the Debian packages they need first: a
user who is not root gets the exact apt-get line for the missing ones and the
command stops; nothing is installed. (The root side installs packages and is
left to CI, which runs as root on a fresh machine.)"""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import SOURCE


def as_other_user():
    """The command prefix that runs a command as nobody, or None."""
    if os.getuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    return [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]


class PackagesTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("dpkg") is None:
            self.skipTest("no dpkg: not a Debian machine, the package check is off")
        if shutil.which("make") is None:
            self.skipTest("make is not installed")
        self.prefix = as_other_user()
        if self.prefix is None:
            self.skipTest("running as root without setpriv: cannot check the side of a user who is not root")

    def packages(self, names):
        # A copy of the Makefile in a directory every user may read.
        directory = tempfile.mkdtemp(prefix="tolvane-make-")
        self.addCleanup(shutil.rmtree, directory, True)
        os.chmod(directory, 0o755)
        shutil.copy(os.path.join(SOURCE, "Makefile"), directory)
        os.chmod(os.path.join(directory, "Makefile"), 0o644)
        done = subprocess.run(self.prefix + ["make", "-s", "-C", directory, "packages", "DEBIAN_PACKAGES=" + names],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def test_missing_packages_give_the_apt_get_line(self):
        status, out = self.packages("dpkg tolvane-missing-one tolvane-missing-two")
        self.assertNotEqual(status, 0)
        self.assertIn("\n    apt-get install -y tolvane-missing-one tolvane-missing-two\n", out)

    def test_installed_packages_pass_quietly(self):
        self.assertEqual(self.packages("dpkg"), (0, ""))

    def test_run_and_test_check_first(self):
        done = subprocess.run(["make", "-n", "-C", SOURCE, "run", "test"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        out = done.stdout.decode("utf-8", "replace")
        self.assertIn("dpkg -s", out)
        self.assertLess(out.index("dpkg -s"), out.index("ctest"))

    def test_run_builds_the_service_alone(self):
        # What each target builds: make run the service only, make test what
        # the tests run; neither the benchmark.
        def builds(target):
            done = subprocess.run(["make", "-n", "-C", SOURCE, target], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=60)
            lines = [line for line in done.stdout.decode("utf-8", "replace").splitlines() if "cmake --build" in line]
            self.assertEqual(len(lines), 1, lines)
            return lines[0].split("--target", 1)[1].split() if "--target" in lines[0] else ["(all)"]

        self.assertEqual(builds("run"), ["tolvane"])
        self.assertEqual(builds("test"), ["tolvane", "unit_tests"])


if __name__ == "__main__":
    unittest.main()
