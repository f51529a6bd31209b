"""The logger as the running service shows it: a console nobody reads holds
up no client, outside text cannot act on a terminal or forge a record, the
journal gets one priority per line, a log file that was removed or renamed is
made anew, a log directory that cannot be written is reported once, and a
login's password is masked however its words are parted."""

import os
import re
import subprocess
import time
import unittest

from harness import (BASE_CONFIG, CONSOLE_EOL, PROMPT, UNDER_WINE, WRAPPER, AmiPeer, Service, _Reader, addserver_line, binary, block,
                     wait_until)

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
DROPPED = re.compile(rb"->(\d+) console lines? w(?:as|ere) dropped")
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"
STAMPED_CONSOLE = re.compile(STAMP + rb"->")
STAMPED_RECORD = re.compile(rb"(?:^|\r\n)" + STAMP + rb" -> \[")


def raw_control_bytes(data):
    """The control bytes of data that could act on a terminal: all below 0x20
    but TAB and LF, with a CR only when no LF follows it, and DEL."""
    found = []
    for i, c in enumerate(data):
        if c == 0x0D and data[i + 1:i + 2] == b"\n":
            continue
        if (c < 0x20 and c not in (0x09, 0x0A)) or c == 0x7F:
            found.append((i, c))
    return found


class PipeService(Service):
    """The service with standard output on a pipe made here: read from the
    start (drain=True) or left unread until drain() is called. journal=True
    names that pipe in JOURNAL_STREAM, as the service manager does."""

    def __init__(self, config, drain=True, journal=None, **kwargs):
        super().__init__(config, **kwargs)
        self.drain_at_start = drain
        self.journal = journal

    def start(self):
        read_end, write_end = os.pipe()
        env = dict(os.environ)
        env.update(self.env or {})
        env.pop("JOURNAL_STREAM", None)
        if self.journal is True:
            st = os.fstat(write_end)
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        elif self.journal is not None:
            env["JOURNAL_STREAM"] = self.journal
        try:
            self.proc = subprocess.Popen(WRAPPER + [self.binary or binary()], cwd=self.dir, env=env,
                                         stdin=subprocess.PIPE, stdout=write_end, stderr=subprocess.PIPE)
        finally:
            os.close(write_end)
        self.proc.stdout = os.fdopen(read_end, "rb")
        self._err = _Reader(self.proc.stderr, "tolvane-stderr")
        if self.drain_at_start:
            self.drain()
        return self

    def drain(self):
        self._out = _Reader(self.proc.stdout, "tolvane-stdout")


class ConsoleQueueTest(unittest.TestCase):
    def test_a_console_nobody_reads_holds_up_no_client(self):
        # Every version request makes about eight console lines at
        # debug_level 9: the pipe fills within a few hundred requests, the
        # console queue within some more, and the rest is dropped.
        requests = 2500
        with PipeService(BASE_CONFIG, drain=False) as svc:
            svc.wait_port_open(10)
            with svc.connect() as client:
                for n in range(requests):
                    self.assertEqual(client.request("version", timeout=5), VERSION, "request %d" % n)
            with svc.connect() as late:
                self.assertEqual(late.request("version", timeout=5), VERSION)
            # The file log was not held up either (its writer thread writes
            # the last batch a few milliseconds later).
            logged = lambda: svc.log_text().count("Cmd: version")
            self.assertTrue(wait_until(lambda: logged() >= requests + 1, 5), logged())

            # The prompt may be among the lines dropped: only the note is sure to come.
            svc.drain()
            self.assertTrue(wait_until(lambda: DROPPED.search(svc.output()), 10), svc.output()[-300:])
            out = svc.output()
            dropped = [int(n) for n in DROPPED.findall(out)]
            self.assertEqual(len(dropped), 1, out[-300:])
            self.assertGreater(dropped[0], 0)
            self.assertLess(out.count(b"->Cmd: version"), requests + 1)
            self.assertTrue(out.startswith(b"Tolvane 0.0.1\r\n"), out[:100])
            # Once all is quiet, the lines on the console and those counted as
            # dropped are the records of the file and the one prompt: none went
            # missing unnoticed.
            def accounted():
                out = svc.output()
                return (self._console_lines(svc) + dropped[0], self._file_records(svc) + 1 - out.count(PROMPT))
            self.assertTrue(wait_until(lambda: accounted()[0] == accounted()[1], 5), accounted())
            # Lines keep flowing after the note.
            with svc.connect() as client:
                mark = len(svc.output())
                self.assertEqual(client.request("version"), VERSION)
                self.assertTrue(wait_until(lambda: b"->Result: " in svc.output()[mark:], 5))
            self.assertEqual(svc.quit(10), 0)

    @staticmethod
    def _console_lines(svc):
        """Stamped console lines, the note on dropped lines left out."""
        out = svc.output()
        return len(STAMPED_CONSOLE.findall(out)) - len(DROPPED.findall(out))

    @staticmethod
    def _file_records(svc):
        return len(STAMPED_RECORD.findall(svc.log_text().encode()))

    def test_quit_and_sigterm_write_out_what_is_queued(self):
        # A flood at debug_level 3: every command and its Reply are records
        # that wait in the batch; all of them are in the file once the
        # process ended, and the last record of the stop is on the console.
        clients, lines = 4, 1500
        config = BASE_CONFIG.replace("debug_level = 9", "debug_level = 3")
        for how in ("quit", "sigterm"):
            with self.subTest(how=how), PipeService(config) as svc:
                svc.ready()
                conns = [svc.connect() for _ in range(clients)]
                try:
                    for conn in conns:
                        conn.send(b"version\r\n" * lines)
                    for conn in conns:
                        conn.recv_until(lambda b: b.count(VERSION) >= lines, timeout=30)
                finally:
                    for conn in conns:
                        conn.close()
                if how == "quit":
                    self.assertEqual(svc.quit(10), 0)
                else:
                    svc.terminate()
                    self.assertEqual(svc.wait(10), 0)
                svc._out.join(5)
                log = svc.log_text()
                self.assertEqual(log.count("] Cmd: version\r\n"), clients * lines)
                self.assertEqual(log.count("] Result: Response:Success"), clients * lines)
                self.assertIn("Stop to listen port:%d\r\n" % svc.port, log)
                self.assertIn(b"->Stop to listen port:%d" % svc.port + CONSOLE_EOL, svc.output())

class EscapingTest(unittest.TestCase):
    # Client lines, what their "Cmd: " record must show, in file and console.
    CASES = [
        (b"originate -c SIP/evil -e 100\r2026-12-16 00:00:00.000->Cmd: ping",
         b"Cmd: originate -c SIP/evil -e 100\\r2026-12-16 00:00:00.000->Cmd: ping"),
        (b"\x1b]0;title\x07\x1b[2J", b"Cmd: \\x1b]0;title\\x07\\x1b[2J"),
        (b"version\x7f\x08\x08\x08\x08\x08\x08\x08ping", b"Cmd: version\\x7f\\x08\\x08\\x08\\x08\\x08\\x08\\x08ping"),
        (b"ping -s \xc2\x9b2J\x9b2J", b"Cmd: ping -s \\xc2\\x9b2J\\x9b2J"),
        (b"tab\there \xc5\x9fe\xc4\x9fi", b"Cmd: tab\there \xc5\x9fe\xc4\x9fi"),
    ]
    # A server's answer with a caller name that outside callers choose.
    EVIL_NAME = "\x1b]0;owned\x07\x1b[2J\rFake"

    def test_outside_bytes_are_escaped_in_file_and_console(self):
        with AmiPeer() as peer:
            peer.set_rule("ping", reply=block("Response: Success", "ActionID: {actionid}", "Ping: Pong",
                                              "CallerIDName: " + self.EVIL_NAME))
            with Service(BASE_CONFIG + addserver_line(peer.port)) as svc:
                svc.ready()
                with svc.connect() as client:
                    for line, _ in self.CASES:
                        client.request(line)
                    reply = client.request("ping")
                # The Reply itself stays byte for byte what the server sent.
                self.assertIn(b"CallerIDName: " + self.EVIL_NAME.encode() + b"\r\n", reply)
                svc.wait_for_log("CallerIDName")
                # The same answer to a ping typed at the console is shown escaped too.
                typed = svc.console("ping")
                self.assertIn(b"CallerIDName: \\x1b]0;owned\\x07\\x1b[2J\\rFake\r\n", typed)
                self.assertEqual(svc.quit(10), 0)
                with open(self._log_file(svc), "rb") as f:
                    log = f.read()
                console = svc.output()
        for where, text in (("file", log), ("console", console)):
            with self.subTest(where=where):
                self.assertEqual(raw_control_bytes(text), [], where)
                for _, shown in self.CASES:
                    self.assertIn(shown, text)
                self.assertIn(b"CallerIDName: \\x1b]0;owned\\x07\\x1b[2J\\rFake\r\n", text)
        # The file's records: each starts with a stamp; a forged one has none of its own.
        records = log.split(b"\r\n")
        self.assertEqual([r for r in records if r.startswith(b"2026-12-16 00:00:00.000")], [])

    @staticmethod
    def _log_file(svc):
        names = sorted(n for n in os.listdir(svc.dir) if n.endswith("_DEBUG.txt"))
        return os.path.join(svc.dir, names[-1])


@unittest.skipIf(UNDER_WINE, "there is no systemd journal on Windows")
class JournalTest(unittest.TestCase):
    PRIORITY = re.compile(rb"^<([0-7])>")

    def test_lines_carry_their_priority_when_stdout_is_the_journal(self):
        # A bad cmd_allow is an ERROR, the open port a WARNING; the rest INFO.
        config = BASE_CONFIG + "cmd_allow = nonsense\n"
        with PipeService(config, journal=True) as svc:
            svc.ready()
            self.assertEqual(svc.console("version"), b"<6>Response:Success\n<6>Version:0.0.1\n<6>")
            self.assertEqual(svc.quit(10), 0)
            svc._out.join(5)
            out = svc.output()
        self.assertNotIn(b"\r", out)
        self.assertNotIn(b"\x1b", out)
        lines = out.split(b"\n")
        self.assertEqual(lines[-1], b"")
        for line in lines[:-1]:
            self.assertRegex(line, self.PRIORITY)
        self.assertIn(b"<6>Tolvane 0.0.1\n", out)
        self.assertIn(b"<6>###: \n", out)
        self.assertRegex(out, rb"\n<3>[0-9 :.-]+->[^\n]*cmd_allow")
        self.assertRegex(out, rb"\n<6>[0-9 :.-]+->WSA starting up\.\.\.\n")

    def test_a_multi_line_record_gets_one_prefix_per_line(self):
        with PipeService(BASE_CONFIG, journal=True) as svc:
            svc.ready()
            with svc.connect() as client:
                self.assertEqual(client.request("version"), VERSION)
            svc.wait_for_output(b"Version:0.0.1\n")
            out = svc.output()
            self.assertRegex(out, rb"\n<6>[0-9 :.-]+->Result: Response:Success\n<6>Version:0.0.1\n")
            self.assertRegex(out, rb"\n<4>[0-9 :.-]+->Command port \d+ listens on all interfaces")
            svc.quit(10)

    def test_a_stream_that_is_not_standard_output_changes_nothing(self):
        for value in ("0:0", "nonsense", "12:", ""):
            with self.subTest(value=value), PipeService(BASE_CONFIG, journal=value) as svc:
                svc.ready()
                self.assertTrue(svc.output().startswith(b"Tolvane 0.0.1\r\n"))
                self.assertNotIn(b"<6>", svc.output())
                svc.quit(10)


class LogFileTest(unittest.TestCase):
    @unittest.skipIf(UNDER_WINE, "Windows keeps the name of a removed file until its last handle is closed "
                                 "(delete pending): the open log file cannot be removed from under the logger")
    def test_a_removed_or_renamed_file_is_made_anew(self):
        # The service asks once a second whether the name still leads to its
        # open file: records go on until one lands in the new file.
        for how in ("remove", "rename"):
            with self.subTest(how=how), Service(BASE_CONFIG) as svc:
                svc.ready()
                with svc.connect() as client:
                    client.request("version -n first")
                    svc.wait_for_log("version -n first")
                    names = [n for n in os.listdir(svc.dir) if n.endswith("_DEBUG.txt")]
                    path = os.path.join(svc.dir, names[-1])
                    if how == "remove":
                        os.remove(path)
                    else:
                        os.rename(path, os.path.join(svc.dir, "old.log"))
                    sent = []
                    landed = []

                    def one_lands_in_a_new_file():
                        # Detail records reach the file a few milliseconds
                        # after their Reply: any of those sent may be the one.
                        sent.append("version -n later%03d" % len(sent))
                        client.request(sent[-1])
                        log = svc.log_text()
                        landed[:] = [line for line in sent if line in log]
                        return bool(landed)

                    self.assertTrue(wait_until(one_lands_in_a_new_file, 5, 0.05), svc.log_text()[:500])
                log = svc.log_text()
                self.assertNotIn("version -n first", log)
                self.assertTrue(log.startswith(time.strftime("%Y-")), log[:100])
                if how == "rename":
                    with open(os.path.join(svc.dir, "old.log"), "rb") as f:
                        old = f.read()
                    self.assertIn(b"version -n first", old)
                    self.assertNotIn(landed[0].encode(), old)
                svc.quit(10)

    def test_a_log_directory_that_cannot_be_written_is_reported_once(self):
        # A path through a regular file: no user, root included, can make a file there.
        config = BASE_CONFIG.replace("debug_path = ./", "debug_path = ./config.txt/")
        with Service(config) as svc:
            svc.ready()
            with svc.connect() as client:
                for _ in range(3):
                    self.assertEqual(client.request("version"), VERSION)
            svc.wait_for_output(b"->Result: ")
            out = svc.output()
            self.assertEqual(out.count(b"Cannot write the log file"), 1, out)
            # The reason is the system's own words ("Not a directory", "Path not found", ...).
            self.assertRegex(out, rb"->Cannot write the log file \./config\.txt/[^\n]*_DEBUG\.txt: [^\r\n]+; ")
            self.assertEqual(svc.quit(10), 0)


class LoginMaskTest(unittest.TestCase):
    LINES = [
        "login\t-u\tadmin\t-p\t{pw}",
        "\tLogIn -u admin\t-p {pw}",
        "  login -u admin -p\t{pw}\t",
        "LOGIN\t-p {pw} -u admin",
    ]

    def test_tabs_do_not_uncover_the_password(self):
        cases = [(way, line.replace("{pw}", "Pw%s%d%s" % (way, n, os.urandom(4).hex())))
                 for way in ("config", "port") for n, line in enumerate(self.LINES)]
        with AmiPeer() as peer:
            config = BASE_CONFIG + addserver_line(peer.port)
            config += "".join("cmd = %s\n" % line for way, line in cases if way == "config")
            with Service(config) as svc:
                svc.ready()
                with svc.connect() as client:
                    for way, line in cases:
                        if way == "port":
                            client.request(line)
                svc.wait_for_log("Result: ")
                self.assertEqual(svc.quit(10), 0)
                log, console = svc.log_text().encode(), svc.output()
        self.assertIn(b"Cmd: login ****\r\n", log)  # a login line shows no more than its word and user
        for way, line in cases:
            pw = re.search(r"Pw\w+", line).group(0).encode()
            with self.subTest(way=way, line=line):
                self.assertNotIn(pw, log)
                self.assertNotIn(pw, console)


if __name__ == "__main__":
    unittest.main()
