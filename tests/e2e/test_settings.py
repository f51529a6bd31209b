"""config.txt through the real binary: --check-config and the running service
read it by the same settings table, so the problems the check prints are the
WARNINGs the service logs at start-up; values of server sections, cmd lines
and lines that are not "key = value" show in neither. Also the log file's own
edges: no file when nothing is logged, no link followed, no mode for others."""

import datetime
import os
import re
import subprocess
import unittest

from harness import UNDER_WINE, WRAPPER, Service, binary

SECRET = "Hh55Sec"
PORT_LINES = "cmd_port = {cmd_port}\ncmd_pause = 0\n"

# (name, config.txt before the port lines, the problems both report)
CASES = [
    ("typo", "debug_levle = 3\n", ['unknown key "debug_levle"']),
    ("not a number", "cmd_line_wait = abc\n", ['cmd_line_wait is not a number: "abc"']),
    ("out of range", "server_wait = 0\n", ["server_wait is out of range (1 to 2147483647): 0"]),
    ("silent level", "debug_level = -1\n", []),
    ("server section",
     "[server]\naddr = 127.0.0.1\nport = 70000\nevents = %s\nsecret = part one\n%s\n" % (SECRET, SECRET),
     ["port is not a port number (1 to 65535)", "events is neither on nor off",
      'the line is not "key = value"']),
    ("login pasted into cmd_deny", "cmd_deny = addserver login -p %s\n" % SECRET,
     ["cmd_deny: word 3 names no command", "cmd_deny: word 4 names no command"]),
    ("cmd line", "cmd = logn -u admin -p %s\n" % SECRET, ["cmd runs an unknown command"]),
    ("byte-order mark", "\ufeffcmd_bind = 127.0.0.1\n", []),
]


def check_output(directory):
    done = subprocess.run(WRAPPER + [binary(), "--dir", directory, "--check-config"], cwd="/",
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
    return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def problems_of(text):
    """The problem texts of --check-config output, without "config.txt:<line>: "."""
    return re.findall(r"(?m)^config\.txt:\d+: (.*)$", text)


class CheckAndServiceAgreeTest(unittest.TestCase):
    def test_the_check_prints_what_the_service_warns(self):
        for name, head, expected in CASES:
            with self.subTest(name), Service(head + PORT_LINES) as svc:
                status, checked = check_output(svc.dir)
                self.assertEqual(problems_of(checked), expected, checked)
                self.assertEqual(status, 1 if expected else 0, checked)
                svc.ready()
                self.assertEqual(svc.quit(10), 0)
                log = svc.log_text()
                warned = re.findall(r"\[WARNING\] (config\.txt:\d+: .*)\r\n", log)
                self.assertEqual(warned, re.findall(r"(?m)^(config\.txt:\d+: .*)$", checked))
                for where, text in (("the check", checked), ("the log", log),
                                    ("the console", svc.output().decode("utf-8", "replace"))):
                    self.assertNotIn(SECRET, text, where)
                if name == "byte-order mark":
                    # cmd_bind counted: the port is kept to this machine.
                    self.assertNotIn(b"listens on all interfaces", svc.output())

    def test_an_empty_cmd_port_stops_the_service(self):
        with Service("cmd_port =\n") as svc:
            status, checked = check_output(svc.dir)
            self.assertEqual((status, problems_of(checked)),
                             (1, ['cmd_port is not a port number (1 to 65535): ""']))
            self.assertEqual(svc.wait(10), 2)
            log = svc.log_text()
            self.assertIn('[WARNING] config.txt:1: cmd_port is not a port number (1 to 65535): ""\r\n', log)
            self.assertIn("[ERROR] cmd_port is not a port number (1 to 65535): \r\n", log)


def hour_names(directory):
    """The log file names of this hour and the next (the test may run across the hour)."""
    now = datetime.datetime.now()
    return [os.path.join(directory, (now + datetime.timedelta(hours=h)).strftime("%Y-%m-%d %H") + "_DEBUG.txt")
            for h in (0, 1)]


class LogFileTest(unittest.TestCase):
    def test_a_negative_level_makes_no_log_file(self):
        with Service("debug_level = -1\ndebug_file = 1\n" + PORT_LINES) as svc:
            svc.ready()
            with svc.connect() as client:
                self.assertIn(b"Version:", client.request("version"))
            self.assertEqual(svc.quit(10), 0)
            self.assertEqual(sorted(os.listdir(svc.dir)), ["config.txt"])

    @unittest.skipIf(UNDER_WINE, "links are a POSIX matter here")
    def test_a_link_at_the_log_file_name_is_not_followed(self):
        svc = Service("debug_level = 9\n" + PORT_LINES)
        self.addCleanup(svc.cleanup)
        victim = os.path.join(svc.dir, "victim.txt")
        with open(victim, "w") as f:
            f.write("untouched\n")
        for name in hour_names(svc.dir):
            os.symlink(victim, name)
        svc.start()
        svc.ready()
        self.assertEqual(svc.quit(10), 0)
        with open(victim) as f:
            self.assertEqual(f.read(), "untouched\n")
        self.assertIn(b"Cannot write the log file", svc.output())

    @unittest.skipIf(UNDER_WINE, "file modes are a POSIX matter")
    def test_the_log_file_is_not_for_others(self):
        with Service("debug_level = 9\n" + PORT_LINES) as svc:
            svc.ready()
            self.assertEqual(svc.quit(10), 0)
            names = [n for n in os.listdir(svc.dir) if n.endswith("_DEBUG.txt")]
            self.assertTrue(names)
            for n in names:
                self.assertEqual(os.stat(os.path.join(svc.dir, n)).st_mode & 0o027, 0, n)


if __name__ == "__main__":
    unittest.main()
