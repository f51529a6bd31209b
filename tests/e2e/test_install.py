"""make install: the binary, the sample config.txt and help.txt and the systemd
unit land under the prefix; the installed binary, started the way the unit
starts it (its own working directory holding the sample configuration,
standard input from /dev/null), serves the command port and stops cleanly on
SIGTERM. No systemd is needed: the test plays its part."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import UNDER_WINE, Client, free_port, port_listening, wait_until

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"


def build_dir():
    path = os.environ.get("TOLVANE_BUILD_DIR")
    if not path or not os.path.isfile(os.path.join(path, "cmake_install.cmake")):
        raise unittest.SkipTest("no build directory to install from (set TOLVANE_BUILD_DIR): %r" % path)
    return path


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@unittest.skipIf(UNDER_WINE, "make install lays out the Linux service (bin/tolvane, a systemd unit); "
                             "on Windows the zip and sc.exe take its place")
class InstallTest(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="tolvane-prefix-")
        self.workdir = tempfile.mkdtemp(prefix="tolvane-service-")
        self.addCleanup(shutil.rmtree, self.prefix, True)
        self.addCleanup(shutil.rmtree, self.workdir, True)
        cmake = os.environ.get("TOLVANE_CMAKE") or "cmake"
        done = subprocess.run([cmake, "--install", build_dir(), "--prefix", self.prefix],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_layout_and_unit(self):
        self.assertTrue(os.access(self.installed("bin", "tolvane"), os.X_OK))
        source = os.environ.get("TOLVANE_SOURCE") or os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__))))
        for name in ("config.txt", "help.txt"):
            with open(self.installed("share", "tolvane", name), "rb") as got, \
                    open(os.path.join(source, "run", name), "rb") as sample:
                self.assertEqual(got.read(), sample.read(), name)
        with open(self.installed("lib", "systemd", "system", "tolvane.service")) as f:
            unit = f.read()
        settings = {}
        for line in unit.splitlines():
            if "=" in line and not line.startswith("#"):
                key, _, value = line.partition("=")
                settings.setdefault(key, value)
        expected = {
            "Type": "simple",
            "ExecStart": self.installed("bin", "tolvane"),
            "WorkingDirectory": "/var/lib/tolvane",
            "StateDirectory": "tolvane",  # makes the working directory, writable under ProtectSystem
            "StandardInput": "null",
            "Restart": "on-failure",
            "DynamicUser": "yes",
            "NoNewPrivileges": "yes",
            "ProtectSystem": "strict",
            "PrivateTmp": "yes",
        }
        for key, value in expected.items():
            self.assertEqual(settings.get(key), value, key)
        self.assertNotIn("@", unit)  # every placeholder filled in
        self.assertIn(self.installed("share", "tolvane", "config.txt"), settings["ExecStartPre"])

    def test_installed_binary_serves_with_the_sample_configuration(self):
        with open(self.installed("share", "tolvane", "config.txt")) as f:
            sample = f.read()
        port = free_port()
        config, count = re.subn(r"(?m)^cmd_port = .*$", "cmd_port = %d" % port, sample)
        self.assertEqual(count, 1, "the sample sets cmd_port once")
        with open(os.path.join(self.workdir, "config.txt"), "w") as f:
            f.write(config)
        with open(os.path.join(self.workdir, "stdout.txt"), "wb") as out:
            proc = subprocess.Popen([self.installed("bin", "tolvane")], cwd=self.workdir,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            self.assertTrue(wait_until(lambda: port_listening(port) or proc.poll() is not None, 10),
                            "the command port never listened")
            self.assertIsNone(proc.poll(), "the service ended at start-up")
            with Client(port) as client:
                self.assertEqual(client.request("version"), VERSION)
            # With no input the console rests: the service does not spin.
            before = cpu_seconds(proc.pid)
            time.sleep(1.0)
            self.assertLess(cpu_seconds(proc.pid) - before, 0.3)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)
        with open(os.path.join(self.workdir, "stdout.txt"), "rb") as f:
            output = f.read()
        self.assertEqual(output.count(b"###: "), 1, output)
        logs = [n for n in os.listdir(self.workdir) if n.endswith("_DEBUG.txt")]
        self.assertEqual(len(logs), 1, logs)
        with open(os.path.join(self.workdir, logs[0]), "rb") as f:
            log = f.read()
        self.assertIn(b"Stop to listen port:%d" % port, log)


if __name__ == "__main__":
    unittest.main()
