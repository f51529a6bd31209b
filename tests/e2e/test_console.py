"""The operator console and the service's life: banner, prompt, console words,
commands, help, the end of input, quit and stop signals."""

import os
import time
import unittest

from harness import BANNER, BASE_CONFIG, CONSOLE_EOL, PROMPT, UNDER_WINE, Service, wait_until
from test_http import listening_ports

HINT = b'Yardim icin "help" komutunu kullanin!\r\n'
VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
UNKNOWN = b"Response:Failure\r\nMessage:Unknown command\r\n\r\n"
TOO_LONG = b"Response:Failure\r\nMessage:line is too long.\r\n\r\n"


class ConsoleTest(unittest.TestCase):
    def test_banner_hint_then_prompt(self):
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            out = svc.output()
            self.assertTrue(out.startswith(BANNER + HINT), out)
            self.assertTrue(out.endswith(PROMPT), out)
            self.assertEqual(svc.quit(), 0)

    def test_console_lines_and_their_replies(self):
        cases = [
            ("version", VERSION),
            ("VERSION -s x", VERSION),
            ("   Version", VERSION),
            ("nonsense", UNKNOWN),
            ("", UNKNOWN),
            ("     ", UNKNOWN),
            ("queue", UNKNOWN),
            ("ping", b"Response:Failure\r\nMessage:server is not found.\r\n\r\n"),
            ("agentloff", b"Response:Failure\r\nMessage:agent is not found.\r\n\r\n"),
        ]
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            for line, reply in cases:
                with self.subTest(line=line):
                    self.assertEqual(svc.console(line), reply)
            self.assertEqual(svc.quit(), 0)

    def test_long_lines_are_read_whole(self):
        longest = 64 * 1024
        cases = [
            ("version" + " " * 248 + "x" * 45, VERSION),
            ("version" + " " * (longest - 7), VERSION),
            ("version" + " " * (longest - 7) + "\r", VERSION),
            ("version" + " " * (longest - 6), TOO_LONG),
            ("nonsense" + "x" * (3 * longest), TOO_LONG),
        ]
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            for line, reply in cases:
                with self.subTest(length=len(line)):
                    self.assertEqual(svc.console(line), reply)
            self.assertEqual(svc.console("version"), VERSION)
            self.assertEqual(svc.quit(), 0)

    def test_help_shows_the_file_unchanged_or_nothing(self):
        long_line = "L" * 300 + "\n"
        text = "Commands:\n" + long_line + "  ping  -s server\n"
        with Service(BASE_CONFIG, help_text=text) as svc:
            svc.ready()
            self.assertEqual(svc.console("HELP me"), text.encode())
            svc.quit()
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            self.assertEqual(svc.console("help"), b"")
            svc.quit()

    def test_cls_writes_the_banner_again_without_escape_codes_on_a_pipe(self):
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            self.assertEqual(svc.console("cLs"), BANNER + HINT)
            self.assertNotIn(b"\x1b", svc.output())
            svc.quit()

    def test_quit_in_any_case_ends_with_status_zero(self):
        for word in ("quit", "Quit now"):
            with self.subTest(word=word), Service(BASE_CONFIG) as svc:
                svc.ready()
                started = time.monotonic()
                svc.send_console(word)
                self.assertEqual(svc.wait(10), 0)
                # The stop takes its fixed pauses (about 1.5 s), not more.
                self.assertLess(time.monotonic() - started, 8)
                self.assertIn("Stop to listen port:%d" % svc.port, svc.log_text())

    def test_end_of_input_stops_reading_but_keeps_serving(self):
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            svc.stdin_close()
            time.sleep(2.5)
            out = svc.output()
            # No flood of prompts and unknown-command Replies.
            self.assertEqual(out.count(PROMPT), 1, out)
            self.assertNotIn(UNKNOWN, out)
            self.assertTrue(svc.alive())
            with svc.connect() as client:
                self.assertEqual(client.request("version"), VERSION)
            svc.terminate()
            self.assertEqual(svc.wait(10), 0)
            self.assertIn("Stop to listen port:%d" % svc.port, svc.log_text())

    def test_sigterm_while_idle_stops_cleanly(self):
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            svc.terminate()
            self.assertEqual(svc.wait(10), 0)
            self.assertIn("Stop to listen port:%d" % svc.port, svc.log_text())


class StartupTest(unittest.TestCase):
    def test_cmd_lines_run_before_the_prompt_and_show_nothing(self):
        config = BASE_CONFIG + "cmd = version\ncmd = nonsense\n"
        with Service(config) as svc:
            svc.ready()
            out = svc.output()
            self.assertNotIn(b"Response:", out)
            self.assertEqual(svc.quit(), 0)

    def test_debug_level_filters_console_and_file(self):
        config = BASE_CONFIG.replace("debug_level = 9", "debug_level = 0")
        with Service(config) as svc:
            svc.ready()
            with svc.connect() as client:
                client.request("version")
            self.assertEqual(svc.quit(), 0)
            log = svc.log_text()
            self.assertIn("[INFO] WSA starting up...", log)
            self.assertNotIn("Cmd: ", log)  # verbosity 3
            self.assertNotIn(b"Cmd: ", svc.output())

    def test_log_file_records_and_console_lines(self):
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            with svc.connect() as client:
                client.request("version")
            svc.wait_for_log("Result: ")
            names = [n for n in os.listdir(svc.dir) if n.endswith("_DEBUG.txt")]
            self.assertEqual(len(names), 1)
            self.assertRegex(names[0], r"^\d{4}-\d\d-\d\d \d\d_DEBUG\.txt$")
            with open(os.path.join(svc.dir, names[0]), "rb") as f:
                raw = f.read()
            self.assertRegex(raw, rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} -> \[INFO\] Cmd: version\r\n")
            self.assertNotIn(b"\r\n\n", raw.replace(b"\r\n\r\n", b""))
            # The console writes its lines on a thread of its own, a little later.
            svc.wait_for_output(b"->Cmd: version" + CONSOLE_EOL)
            self.assertRegex(svc.output(), rb"\d\d:\d\d:\d\d\.\d{3}->Cmd: version" + CONSOLE_EOL)
            svc.quit()

    @unittest.skipIf(UNDER_WINE, "a pseudo-terminal is no Windows console: under Wine standard input is never a terminal")
    def test_no_config_file_means_defaults(self):
        # Without config.txt the port is 5001, which may be taken here: at a
        # terminal the service keeps its console either way. Only check that
        # it starts, answers and stops.
        svc = Service("", terminal=True)
        os.remove(os.path.join(svc.dir, "config.txt"))
        with svc:
            svc.ready()
            # The log's lines about the port reach the console from its writer
            # thread: they come before the version Reply is asked for.
            svc.wait_for_output(b"Starting to listen port:5001")
            # Either this service listens on 5001, or another process holds
            # it and the service says so (someone else listening is no sign).
            wait_until(lambda: b"console only" in svc.output() or 5001 in listening_ports(svc.pid), 5)
            self.assertEqual(svc.console("version"), VERSION)
            self.assertEqual(svc.quit(), 0)


if __name__ == "__main__":
    unittest.main()
