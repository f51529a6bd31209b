"""The command line of the real binary: flags that answer and stop without
starting anything, --dir as the working directory, --check-config on good and
bad files, and a running service that cannot leave a core dump."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BASE_CONFIG, SOURCE, UNDER_WINE, WRAPPER, Service, binary, free_port, port_listening

USAGE = b"Usage: tolvane [--dir DIR] [--check-config]"
with open(os.path.join(SOURCE, "run", "help.txt"), "rb") as _help:
    HELP_TXT = _help.read()
VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"


def temp_dir(test, prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    return path


def run(args, cwd, timeout=10):
    """Runs the binary to its end with no input; (status, stdout, stderr)."""
    done = subprocess.run(WRAPPER + [binary()] + args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    out, err = done.stdout, done.stderr
    if UNDER_WINE:
        # Text written by a Windows program ends its lines with CR LF.
        out, err = out.replace(b"\r\n", b"\n"), err.replace(b"\r\n", b"\n")
    return done.returncode, out, err


class FlagsTest(unittest.TestCase):
    def test_flags_that_answer_and_start_nothing(self):
        # (arguments, exit status, expected standard output or None, text expected on standard error)
        cases = [
            (["--version"], 0, b"tolvane 0.0.1\n", b""),
            (["--help"], 0, None, b""),
            (["--help-commands"], 0, HELP_TXT, b""),
            (["--version", "--check-config"], 0, b"tolvane 0.0.1\n", b""),
            (["-c", "/etc/tolvane.conf"], 2, b"", b"tolvane: unknown argument: -c\n" + USAGE),
            (["--bogus"], 2, b"", b"tolvane: unknown argument: --bogus\n" + USAGE),
            (["config.txt"], 2, b"", b"tolvane: unknown argument: config.txt\n" + USAGE),
            (["--help", "--nope"], 2, b"", b"unknown argument: --nope"),
            (["--dir"], 2, b"", b"tolvane: --dir needs a directory\n" + USAGE),
            (["--dir="], 2, b"", b"tolvane: --dir needs a directory\n" + USAGE),
            (["--dir", ".", "--dir", "."], 2, b"", b"tolvane: --dir is given twice\n" + USAGE),
            # The reason is the system's own words: "No such file or directory" on Linux.
            (["--dir", "no-such-directory"], 1, b"", b"tolvane: cannot enter the directory no-such-directory: "),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                workdir = temp_dir(self, "tolvane-flags-")
                port = free_port()
                with open(os.path.join(workdir, "config.txt"), "w") as f:
                    f.write(BASE_CONFIG.format(cmd_port=port))
                got_status, got_out, got_err = run(args, workdir)
                self.assertEqual(got_status, status, (got_out, got_err))
                if out is not None:
                    self.assertEqual(got_out, out)
                self.assertIn(err, got_err)
                # Nothing started: no log file, no banner, nothing listening.
                self.assertEqual(glob.glob(os.path.join(workdir, "*_DEBUG.txt")), [])
                self.assertNotIn(b"Tolvane 0.0.1\r\n", got_out)
                self.assertFalse(port_listening(port))

    def test_help_names_every_flag(self):
        status, out, _ = run(["--help"], temp_dir(self, "tolvane-flags-"))
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith(USAGE), out)
        for flag in (b"--dir DIR", b"--check-config", b"--version", b"--help", b"--help-commands", b"Exit statuses"):
            self.assertIn(flag, out)

    def test_dir_is_the_working_directory(self):
        elsewhere = temp_dir(self, "tolvane-cwd-")
        with Service(BASE_CONFIG, help_text="help of the --dir directory\n", args=["--dir", "{dir}"],
                     cwd=elsewhere) as svc:
            svc.ready()
            with svc.connect() as client:
                self.assertEqual(client.request("version"), VERSION)
            self.assertIn(b"help of the --dir directory", svc.console("help"))
            self.assertEqual(svc.quit(), 0)
            self.assertIn("Stop to listen port:%d" % svc.port, svc.log_text())
        self.assertEqual(os.listdir(elsewhere), [])

    @unittest.skipIf(UNDER_WINE, "Windows writes no core files; the limits in /proc are those of the Wine process")
    def test_a_running_service_leaves_no_core_dump(self):
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            with open("/proc/%d/limits" % svc.pid) as f:
                core = [line.split() for line in f if line.startswith("Max core file size")]
            self.assertEqual(len(core), 1)
            self.assertEqual(core[0][4:6], ["0", "0"], core)  # soft and hard limit
            if os.getuid() != 0:
                # A process that is not dumpable has its /proc files owned by root.
                self.assertEqual(os.stat("/proc/%d/environ" % svc.pid).st_uid, 0)
            self.assertEqual(svc.quit(), 0)


class CheckConfigTest(unittest.TestCase):
    def check(self, config):
        workdir = temp_dir(self, "tolvane-check-")
        if config is not None:
            with open(os.path.join(workdir, "config.txt"), "w") as f:
                f.write(config)
        status, out, err = run(["--dir", workdir, "--check-config"], "/")
        self.assertEqual(err, b"")
        self.assertEqual(sorted(os.listdir(workdir)), [] if config is None else ["config.txt"])
        return status, out.decode("utf-8", "replace")

    def test_bad_files(self):
        # (config.txt, the lines printed)
        cases = [
            ("debug_level = three\n", ["config.txt:1: debug_level is not a number: \"three\""]),
            ("# comment\n\ncmd_port = 70000\n",
             ["config.txt:3: cmd_port is not a port number (1 to 65535): \"70000\""]),
            ("cmd_port = 5001x\n", ["config.txt:1: cmd_port is not a port number (1 to 65535): \"5001x\""]),
            ("cmd_max_clients = 0\nserver_wait = -5\n",
             ["config.txt:1: cmd_max_clients is out of range (1 to 2147483647): 0",
              "config.txt:2: server_wait is out of range (1 to 2147483647): -5"]),
            ("cmd_pause = 99999999999\n", ["config.txt:1: cmd_pause is out of range (0 to 2147483647): 99999999999"]),
            ("cmd_send_wait =\n", ["config.txt:1: cmd_send_wait is not a number: \"\""]),
            ("debug_levle = 3\nCMD_PORT = 5001\n", ["config.txt:1: unknown key \"debug_levle\""]),
            ("cmd_bind = 127.0.0.300\n",
             ["config.txt:1: Bad cmd_bind value \"127.0.0.300\": not an IPv4 address; the command port listens "
              "on 127.0.0.1 only"]),
            ("cmd_allow = 127.0.0.1 10.0.0.0/40\n",
             ["config.txt:1: Bad cmd_allow entry \"10.0.0.0/40\": not an IPv4 address or address/prefix range",
              "config.txt:1: cmd_allow is not valid: the command port refuses every connection until it is "
              "corrected"]),
            ("cmd_deny = addserver, LOGOFF quit\n", ["config.txt:1: cmd_deny: word 3 names no command"]),
            ("cmd_format = xml\n", ["config.txt:1: cmd_format is neither text nor json: \"xml\""]),
            ("[server]\nport = 5038\nusername = admin\nsecret = s3cr3t-value\ncmd_pause = 0\n",
             ["config.txt:1: [server] section without addr"]),
            ("[server]\naddr = 127.0.0.1\nport = 0\nevents = maybe\n",
             ["config.txt:3: port is not a port number (1 to 65535)",
              "config.txt:4: events is neither on nor off"]),
            ("secret = s3cr3t-value\naddr = 127.0.0.1\n",
             ["config.txt:1: secret outside a [server] section", "config.txt:2: addr outside a [server] section"]),
            ("[server]\naddr = 127.0.0.1\nsecret=s3cr3t-value\n",
             ["config.txt:3: \"secret\": a space must stand before \"=\""]),
            ("cmd = logn -u admin -p s3cr3t-value\ncmd = login -u admin -p s3cr3t-value\ncmd =\n",
             ["config.txt:1: cmd runs an unknown command", "config.txt:3: cmd has no command"]),
            ("addserver = -p 5038\n", ["config.txt:1: addserver has no server address (-s)"]),
            ("cmd_pause 0\n", ["config.txt:1: \"cmd_pause\" is not followed by \" = \""]),
            ("debug_level = 3\ndebug_level = 5\n", ["config.txt:2: debug_level is set again; line 1 counts"]),
            # Control bytes of the file are shown escaped, never sent to the terminal.
            ("cmd_port = 50\x1b[2J\x07\r\n", ["config.txt:1: cmd_port is not a port number (1 to 65535): "
                                               "\"50\\x1b[2J\\x07\""]),
        ]
        for config, expected in cases:
            with self.subTest(config=config):
                status, out = self.check(config)
                self.assertEqual(status, 1, out)
                self.assertEqual(out.splitlines(), expected)
                self.assertNotIn("s3cr3t", out)

    def test_good_files(self):
        with open(os.path.join(SOURCE, "run", "config.txt")) as f:
            sample = f.read()
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        example = re.search(r"<!-- example: config -->\n```\n(.*?)```", readme, re.S).group(1)
        for name, config in (("sample", sample), ("README example", example), ("empty", ""),
                             ("server keys in any case", "[Server]\nADDR = h\nPort = 5038\nevents = ON\n")):
            with self.subTest(name=name):
                status, out = self.check(config)
                self.assertEqual(status, 0, out)
                self.assertTrue(out.endswith("config.txt: no problems found\n"), out)

    def test_a_missing_file_is_a_problem(self):
        status, out = self.check(None)
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith("config.txt: cannot be read\n"), out)


if __name__ == "__main__":
    unittest.main()
