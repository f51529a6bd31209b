"""make install: the binary, the sample config.txt and help.txt, the manual
page and the systemd unit land under the prefix, and the unit's configuration
directory (<prefix>/etc/tolvane for a prefix of one's own) gets config.txt
(logging to /var/log/tolvane) and help.txt; the installed binary, started the
way the unit starts it (--dir naming that directory, standard input from
/dev/null), serves the command port and stops cleanly on SIGTERM. No running
systemd is needed: the test plays its part; systemd-analyze and man check the
unit and the page where they exist."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import SOURCE, UNDER_WINE, Client, free_port, port_listening, wait_until

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
DENIED = b"Response:Failure\r\nMessage:command is not allowed on this port.\r\n\r\n"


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
        config_dir = self.installed("etc", "tolvane")
        expected = {
            "Type": "simple",
            # config.txt (with its manager passwords) is root's alone: systemd
            # hands it to the service as a credential, in the service's own directory
            "ExecStart": self.installed("bin", "tolvane") + " --dir %d",
            "LoadCredential": "config.txt:" + os.path.join(config_dir, "config.txt"),
            "LogsDirectory": "tolvane",  # makes /var/log/tolvane, writable under ProtectSystem
            "LimitNOFILE": "65536",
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
        self.assertNotIn("StateDirectory", settings)
        self.assertNotIn("ExecStartPre", settings)
        # A fixed few threads, whatever the number of clients.
        self.assertGreaterEqual(int(settings["TasksMax"]), 16)
        # The unit's own configuration: the sample, logging into the unit's LogsDirectory.
        with open(os.path.join(source, "run", "config.txt")) as f:
            sample = f.read()
        with open(os.path.join(config_dir, "config.txt")) as f:
            unit_config = f.read()
        self.assertEqual(unit_config, re.sub(r"(?m)^debug_path = .*$", "debug_path = /var/log/tolvane/", sample))
        self.assertIn("\ndebug_path = /var/log/tolvane/\n", unit_config)
        self.assertEqual(os.stat(os.path.join(config_dir, "config.txt")).st_mode & 0o777, 0o600)
        self.assertIn("LoadCredential=help.txt:" + os.path.join(config_dir, "help.txt"), unit)
        self.assertNotIn("WorkingDirectory", settings)
        with open(os.path.join(config_dir, "help.txt"), "rb") as got, \
                open(os.path.join(source, "run", "help.txt"), "rb") as sample_help:
            self.assertEqual(got.read(), sample_help.read())
        with open(self.installed("share", "man", "man8", "tolvane.8"), "rb") as got, \
                open(os.path.join(source, "packaging", "tolvane.8"), "rb") as page:
            self.assertEqual(got.read(), page.read())

    def test_unit_passes_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed: the unit is not verified")
        unit = self.installed("lib", "systemd", "system", "tolvane.service")
        done = subprocess.run([analyze, "verify", unit], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=60)
        output = done.stdout.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, output)
        self.assertNotIn("tolvane.service:", output)  # no complaint about a line of the unit

    def test_manual_page_renders_without_warnings(self):
        man = shutil.which("man")
        if man is None:
            self.skipTest("man is not installed: the manual page is not rendered")
        page = self.installed("share", "man", "man8", "tolvane.8")
        env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
        done = subprocess.run([man, "--warnings", "-l", page], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, b"")
        text = done.stdout.decode("utf-8", "replace")
        for heading in ("NAME", "SYNOPSIS", "OPTIONS", "FILES", "SETTINGS", "SIGNALS", "EXIT STATUS", "COMMANDS"):
            self.assertRegex(text, r"(?m)^%s$" % heading)
        for words in ("--check-config", "cmd_deny", "LogsDirectory", "hangup -c SIP/100-00000001"):
            self.assertIn(words, text)

    def test_install_keeps_the_operators_configuration(self):
        config = self.installed("etc", "tolvane", "config.txt")
        with open(config, "w") as f:
            f.write("cmd_port = 5001\n")
        cmake = os.environ.get("TOLVANE_CMAKE") or "cmake"
        done = subprocess.run([cmake, "--install", build_dir(), "--prefix", self.prefix],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))
        with open(config) as f:
            self.assertEqual(f.read(), "cmd_port = 5001\n")

    def test_installed_binary_serves_with_the_installed_configuration(self):
        # The unit's configuration directory, with a free port and the log files
        # in the test's directory in place of /var/log/tolvane.
        config_dir = self.installed("etc", "tolvane")
        path = os.path.join(config_dir, "config.txt")
        with open(path) as f:
            installed = f.read()
        port = free_port()
        config, count = re.subn(r"(?m)^cmd_port = .*$", "cmd_port = %d" % port, installed)
        self.assertEqual(count, 1, "the sample sets cmd_port once")
        config, count = re.subn(r"(?m)^debug_path = /var/log/tolvane/$", "debug_path = %s/" % self.workdir, config)
        self.assertEqual(count, 1, "the installed config.txt logs to /var/log/tolvane")
        with open(path, "w") as f:
            f.write(config)
        with open(os.path.join(self.workdir, "stdout.txt"), "wb") as out:
            proc = subprocess.Popen([self.installed("bin", "tolvane"), "--dir", config_dir], cwd="/",
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            self.assertTrue(wait_until(lambda: port_listening(port) or proc.poll() is not None, 10),
                            "the command port never listened")
            self.assertIsNone(proc.poll(), "the service ended at start-up")
            with Client(port) as client:
                self.assertEqual(client.request("version"), VERSION)
                # The installed sample keeps addserver and logoff away from clients.
                self.assertEqual(client.request("logoff"), DENIED)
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


@unittest.skipIf(UNDER_WINE, "make install lays out the Linux service")
class PackagingTest(unittest.TestCase):
    """What packagers use: DESTDIR, a stripped binary, the docs, and make uninstall."""

    def test_destdir_install_is_stripped_has_the_docs_and_uninstalls(self):
        dest = tempfile.mkdtemp(prefix="tolvane-destdir-")
        self.addCleanup(shutil.rmtree, dest, True)
        prefix = "/opt/tolvane-%d" % os.getpid()
        cmake = os.environ.get("TOLVANE_CMAKE") or "cmake"
        # The command make install runs (see test_make_install_uses_destdir_and_strip).
        done = subprocess.run([cmake, "--install", build_dir(), "--prefix", prefix, "--strip"],
                              env=dict(os.environ, DESTDIR=dest), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))
        self.assertFalse(os.path.exists(prefix), "installed outside DESTDIR")
        root = dest + prefix
        with open(os.path.join(root, "bin", "tolvane"), "rb") as f:
            self.assertNotIn(b".symtab", f.read(), "the installed binary is not stripped")
        for name, source in (("README.md", "README.md"), ("config.txt", os.path.join("run", "config.txt"))):
            with open(os.path.join(root, "share", "doc", "tolvane", name), "rb") as got, \
                    open(os.path.join(SOURCE, source), "rb") as want:
                self.assertEqual(got.read(), want.read(), name)

        done = subprocess.run(["make", "-s", "-C", SOURCE, "uninstall", "BUILD=" + build_dir(), "DESTDIR=" + dest],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))
        left = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files)
        # The operator's configuration stays.
        self.assertEqual(left, [os.path.join("etc", "tolvane", "config.txt"), os.path.join("etc", "tolvane", "help.txt")])

    def test_make_install_uses_destdir_and_strip(self):
        done = subprocess.run(["make", "-n", "-C", SOURCE, "install", "DESTDIR=/tmp/tolvane-pkg", "PREFIX=/usr"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        out = done.stdout.decode("utf-8", "replace")
        self.assertRegex(out, r'DESTDIR="/tmp/tolvane-pkg" cmake --install \S+ --prefix /usr --strip')


if __name__ == "__main__":
    unittest.main()
