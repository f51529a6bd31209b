"""The command port: every line a client sends gets exactly one Reply on the
same connection, whatever way TCP cuts or joins the bytes, and reaches the
server whole; blank lines get none. Quoted option values, a client that does
not read its Replies, the session limit, start-up order and the exit statuses
of a port that cannot listen. The service logs each command and Reply, never
a password, and leaks no descriptor."""

import os
import re
import socket
import struct
import threading
import time
import unittest

from harness import (BASE_CONFIG, CONSOLE_EOL, UNDER_WINE, AmiPeer, Client, Service, addserver_line, port_listening,
                     read_to_end, wait_until)

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
UNKNOWN = b"Response:Failure\r\nMessage:Unknown command\r\n\r\n"
NO_SERVER = b"Response:Failure\r\nMessage:server is not found.\r\n\r\n"
TOO_LONG = b"Response:Failure\r\nMessage:line is too long.\r\n\r\n"
MISSING_VARIABLE = b"Response:Failure\r\nMessage:channel or variable is not found.\r\n\r\n"
ACTION_ID = re.compile(rb"ActionID: [^\r\n]*\r\n")
LONGEST = 64 * 1024  # the longest line taken, without its line end


def masked(data):
    """Bytes with every ActionID value replaced by {id}."""
    return ACTION_ID.sub(b"ActionID: {id}\r\n", data)


def action(name, *fields):
    """An action block as the peer must receive it, ActionID masked."""
    return ("ACTION: " + name + "\r\n" + "".join(f + "\r\n" for f in fields) + "ActionID: {id}\r\n\r\n").encode()


def answer(status, *lines):
    """The peer's answer block, ActionID masked."""
    return ("Response: " + status + "\r\nActionID: {id}\r\n" + "".join(l + "\r\n" for l in lines) + "\r\n").encode()


def setvar(channel, variable, value):
    return action("SetVar", "Channel: " + channel, "Variable: " + variable, "Value: " + value)


SET = answer("Success", "Message: Variable Set")
REDIRECTED = answer("Success", "Message: Redirect successful")


def no_such_command(command):
    return answer("Error", "Message: Command output follows",
                  "Output: No such command '%s' (type 'core show help %s' for other possible commands)"
                  % (command, command.split(" ")[0]))


def nodelay_client(port):
    client = Client(port)
    client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


class PeerBackedTest(unittest.TestCase):
    """One service with a scripted peer for the whole class; `config` is added to its configuration."""
    config = ""

    @classmethod
    def setUpClass(cls):
        cls.peer = AmiPeer()
        cls.svc = Service(BASE_CONFIG + cls.config + addserver_line(cls.peer.port)).start()
        cls.svc.ready()
        with cls.svc.connect() as client:  # takes the peer's greeting along
            client.request("ping")

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        cls.peer.close()

    def run_case(self, writes, replies, actions, after=None):
        """Writes each piece on its own (a short gap lets them arrive as separate
        receives), then checks the exact Replies (ActionIDs masked) and the
        exact actions the peer received. after(client) runs once the writes are out."""
        self.peer.clear_actions()
        expected = b"".join(replies)
        with nodelay_client(self.svc.port) as client:
            for n, piece in enumerate(writes):
                if n:
                    time.sleep(0.005)
                client.send(piece)
            if after is not None:
                after(client)
            got = client.recv_until(lambda b: len(masked(b)) >= len(expected), timeout=10) if expected else b""
            self.assertEqual(masked(got), expected)
            self.assertEqual(client.recv_quiet(0.3), b"")
        sent = self.peer.wait_for_actions(len(actions), 5)
        self.assertEqual([masked(a.encode("latin-1")) for a in sent], actions)


class RequestFramingTest(PeerBackedTest):
    # A line without its end waits for it as long as the test may take: how
    # the bytes are cut into receives cannot matter.
    config = "cmd_line_wait = 60000\n"

    def test_framings(self):
        setvar_line = b"setvar -c SIP/100-00000001 -v N -val 1000000018\r\n"
        head = b"version\r\n" * 113  # 1017 bytes: the next line crosses byte 1023
        long_name = "V" * (1122 - len("getvar -c SIP/1 -v \r\n"))
        longest_name = "V" * (LONGEST - len("getvar -c SIP/1 -v "))
        cases = [
            ("forty lines in one write", [setvar_line * 40], [SET] * 40,
             [setvar("SIP/100-00000001", "N", "1000000018")] * 40),
            ("cut mid-word", [b"redirect -c SIP/1 -x 30", b"01 -ct default\r\n"], [REDIRECTED],
             [action("Redirect", "Channel: SIP/1", "Exten: 3001", "Context: default", "Priority: 1")]),
            ("cut inside the value", [b"setvar -c SIP/1 -v N -val 10000000", b"18\r\n"], [SET],
             [setvar("SIP/1", "N", "1000000018")]),
            ("cut between CR and LF", [b"setvar -c SIP/1 -v A -val 1\r", b"\nversion\r\n"], [SET, VERSION],
             [setvar("SIP/1", "A", "1")]),
            ("a line across byte 1023", [head + setvar_line], [VERSION] * 113 + [SET],
             [setvar("SIP/100-00000001", "N", "1000000018")]),
            ("a 1122-byte line", [("getvar -c SIP/1 -v %s\r\n" % long_name).encode()],
             [answer("Success", "Variable: " + long_name, "Value: ")],
             [action("GetVar", "Channel: SIP/1", "Variable: " + long_name)]),
            ("one byte per write", [bytes([b]) for b in b"setvar -c SIP/1 -v B -val 42\r\n"], [SET],
             [setvar("SIP/1", "B", "42")]),
            ("many lines, blank lines between", [b"\r\nversion\r\n\r\nsetvar -c S -v C -val 3\r\n\n   \r\n\r\n"],
             [VERSION, SET], [setvar("S", "C", "3")]),
            ("blank lines alone", [b"\r\n", b"\n\n", b"    \r\n"], [], []),
            ("a NUL ends its line's text only", [b"setvar -c S -v D -val 5\x00 -val 6\r\nversion\r\n"],
             [SET, VERSION], [setvar("S", "D", "5")]),
            ("a NUL at the line start", [b"\x00version\r\nversion\r\n"], [VERSION], []),
            ("a lone CR ends the text", [b"setvar -c S -v E -val a\rb -val c\r\n"], [SET], [setvar("S", "E", "a")]),
            ("a lone CR inside quotes", [b'setvar -c S -v E -val "a\rb"\r\n'], [SET], [setvar("S", "E", "a")]),
            ("the longest line, in pieces", [b"getvar -c SIP/1 -v ", longest_name.encode()[:40000],
                                             longest_name.encode()[40000:] + b"\r", b"\n"],
             [answer("Success", "Variable: " + longest_name, "Value: ")],
             [action("GetVar", "Channel: SIP/1", "Variable: " + longest_name)]),
            ("one byte over the longest, then a line",
             [b"setvar -c S -v F -val " + b"x" * (LONGEST - 21) + b"\r\nversion\r\n"], [TOO_LONG, VERSION], []),
            ("far over the longest, in pieces", [b"setvar -c S -v G -val "] + [b"y" * 30000] * 10 +
             [b"\r\nsetvar -c S -v G -val 7\r\n"], [TOO_LONG, SET], [setvar("S", "G", "7")]),
        ]
        for name, writes, replies, actions in cases:
            with self.subTest(name):
                self.run_case(writes, replies, actions)

    def test_the_end_of_the_stream_ends_the_last_line(self):
        def half_close(client):
            client.sock.shutdown(socket.SHUT_WR)

        def reset(client):
            # Closing with SO_LINGER 0 resets the connection.
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.sock.close()

        cases = [
            ("half-close after a line without its end", [b"version"], half_close, [VERSION], []),
            ("half-close after whole lines and an unended one", [b"version\r\nsetvar -c S -v H -val 8"],
             half_close, [VERSION, SET], [setvar("S", "H", "8")]),
            ("half-close after a blank start", [b"   "], half_close, [], []),
        ]
        for name, writes, end, replies, actions in cases:
            with self.subTest(name):
                self.run_case(writes, replies, actions, after=end)
        # The end of the stream is logged at detail 5 as a read that ended.
        self.svc.wait_for_log("[INFO] Read data 'read' call failed (0)\r\n")
        # A reset ends the session at once: the unended line never runs.
        if UNDER_WINE:
            self.skipTest("Wine ends a connection closed with SO_LINGER 0 without a reset")
        self.peer.clear_actions()
        with nodelay_client(self.svc.port) as client:
            client.request("version")
            client.send(b"setvar -c S -v I -val 9")
            time.sleep(0.05)
            reset(client)
        self.assertEqual(self.peer.wait_for_actions(1, 0.5), [])
        with nodelay_client(self.svc.port) as client:
            self.assertEqual(client.request("version"), VERSION)

    def test_a_login_cut_after_its_option_word(self):
        self.run_case([b"login -u admin -p ", b"secret\r\n"], [answer("Success", "Message: Authentication accepted")],
                      [action("Login", "Username: admin", "Secret: secret")])
        log = self.svc.wait_for_log("Cmd: login -u admin ****\r\n")
        self.assertNotIn("secret", log)

    def test_quoted_values(self):
        cases = [
            (b'command -c "core show channels"', [no_such_command("core show channels")],
             [action("Command", "command: core show channels")]),
            (b'originate -c SIP/100 -x 200 -ct "my context"', [answer("Success", "Message: Originate successfully queued")],
             [action("Originate", "Channel: SIP/100", "Exten: 200", "Context: my context", "Priority: 1")]),
            (b'command -c "core show', [no_such_command("core show")], [action("Command", "command: core show")]),
            (b'setvar -c SIP/1 -v ab"cd -val "x  y" -s 127.0.0.1', [SET], [setvar("SIP/1", 'ab"cd', "x  y")]),
            (b'setvar -c "SIP/1" -v "" -val x', [MISSING_VARIABLE], []),
            (b'COMMAND -C "reload"', [answer("Success", "Message: Command output follows", "Output: ")],
             [action("Command", "command: reload")]),
        ]
        for line, replies, actions in cases:
            with self.subTest(line=line):
                self.run_case([line + b"\r\n"], replies, actions)

    def test_each_command_and_reply_is_logged(self):
        with self.svc.connect() as client:
            client.request("version")
        log = self.svc.wait_for_log("Result: Response:Success\r\nVersion:0.0.1")
        self.assertIn("[INFO] Cmd: version\r\n", log)

    def test_login_password_is_masked_in_the_log(self):
        with self.svc.connect() as client:
            client.request("login -u admin -P s3cr3t-word -x y")
            client.request("LOGIN -p other-s3cr3t -u admin")
        log = self.svc.wait_for_log("Cmd: LOGIN")
        self.assertIn("Cmd: login -u admin ****\r\n", log)
        self.assertIn("Cmd: LOGIN -u admin ****\r\n", log)
        self.assertNotIn("s3cr3t", log)
        self.svc.wait_for_output(b"Cmd: LOGIN")  # the console comes a little later
        self.assertNotIn(b"s3cr3t", self.svc.output())


class LineWaitTest(unittest.TestCase):
    """Clients that send a command without a line end: the line is taken once no
    further byte comes for cmd_line_wait milliseconds (0: each receive's tail at once)."""

    def test_lines_without_their_end(self):
        cases = [
            ("", [b"version"], [VERSION]),
            # Once a connection ended a line with LF, an unended line waits for its LF.
            ("", [b"version\r\nver", b"sion\r\n"], [VERSION, VERSION]),
            ("", [b"version" + b" " * 1493], [VERSION]),
            ("cmd_line_wait = 0\n", [b"ver", b"sion\r\n"], [UNKNOWN, UNKNOWN]),
        ]
        for setting, writes, replies in cases:
            with self.subTest(setting=setting, writes=writes), Service(BASE_CONFIG + setting) as svc:
                svc.ready()
                with svc.connect() as client:
                    # Each piece is answered before the next is written.
                    for piece, reply in zip(writes, replies):
                        client.send(piece)
                        client.recv_until(reply)
                    for reply in replies[len(writes):]:
                        client.recv_until(reply)
                    self.assertEqual(client.recv_quiet(0.3), b"")


class SlowReaderTest(unittest.TestCase):
    def test_a_client_that_does_not_read_loses_no_reply_and_is_disconnected(self):
        # Each Reply is the peer's answer naming its command twice (about 60 KB);
        # more of them than the largest send buffer holds fill every buffer
        # between the service and the client.
        size = 30000
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            largest_send_buffer = int(f.read().split()[2])
        count = largest_send_buffer // (2 * size) + 20
        lines = ["command -c T%04d%s" % (n, "x" * size) for n in range(count)]
        config = BASE_CONFIG.replace("debug_level = 9", "debug_level = 3") + "cmd_send_wait = 300\n"
        with AmiPeer() as peer, Service(config + addserver_line(peer.port)) as svc:
            svc.ready()
            client = socket.socket()
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect(("127.0.0.1", svc.port))
            client.settimeout(30)

            def send_all():
                try:
                    client.sendall("".join(line + "\r\n" for line in lines).encode())
                except OSError:
                    pass  # disconnected before it took everything

            sender = threading.Thread(target=send_all, daemon=True)
            sender.start()
            log = svc.wait_for_log("[WARNING] Client 127.0.0.1 took no Reply for 300 ms", 60)
            # What was handed over arrives, then an orderly end: a reset would raise here.
            received = read_to_end(client)
            client.close()
            sender.join(30)
            self.assertFalse(sender.is_alive())
            # The Replies arrived in order, each whole, none left out; only the
            # last may be cut by the disconnection.
            blocks = received.split(b"\r\n\r\n")
            whole = [b for b in blocks[:-1]]
            numbers = [int(re.search(rb"No such command 'T(\d{4})", b).group(1)) for b in whole]
            self.assertEqual(numbers, list(range(len(numbers))))
            for block in whole:
                self.assertTrue(block.startswith(b"Response: Error\r\nActionID: ") or
                                block.startswith(b"Asterisk Call Manager/"), block[:80])
            # "Result:" is logged for the Replies that went out, never for the one that did not.
            log = svc.log_text()
            commands = re.findall(r"Cmd: command -c T(\d{4})", log)
            results = re.findall(r"Result: [^\r]*\r\n(?:[^\r]*\r\n)*?Output: No such command 'T(\d{4})", log)
            self.assertEqual(results, ["%04d" % n for n in range(len(results))])
            self.assertGreaterEqual(len(results), len(numbers))
            self.assertLess(len(results), len(commands))
            self.assertLess(len(commands), count)
            # Others are served all along.
            with svc.connect() as other:
                self.assertEqual(other.request("version"), VERSION)


def cpu_seconds(pid):
    """The user and system CPU time the process used so far, from /proc/<pid>/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HalfClosedReaderTest(unittest.TestCase):
    def test_a_half_closed_client_with_replies_pending_waits_without_cost(self):
        # A client that reads nothing sends its lines and ends its side while
        # more than the read-ahead of Replies (1 MiB) waits for it: the
        # service stops reading it, and must not spin on its hang-up.
        reply_lines = 250  # about 250 KB a Reply
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            largest_send_buffer = int(f.read().split()[2])
        count = (largest_send_buffer + 4 * 1024 * 1024) // (reply_lines * 1000) + 8
        config = BASE_CONFIG.replace("debug_level = 9", "debug_level = 0")
        with AmiPeer() as peer, Service(config + addserver_line(peer.port)) as svc:
            peer.command_outputs["big"] = ["%04d" % n + "x" * 990 for n in range(reply_lines)]
            svc.ready()
            client = socket.socket()
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect(("127.0.0.1", svc.port))
            client.settimeout(30)
            client.sendall(b"command -c big\r\n" * count)

            def ran():
                return sum(1 for a in peer.actions() if "\r\ncommand: big\r\n" in a.lower())

            # The lines run until the Replies it has not taken pass the read-ahead.
            last, stable_since, deadline = -1, time.monotonic(), time.monotonic() + 20
            while time.monotonic() < deadline and time.monotonic() - stable_since < 1.0:
                now = ran()
                if now != last:
                    last, stable_since = now, time.monotonic()
                time.sleep(0.05)
            self.assertGreater(last, 0)
            self.assertLess(last, count, "the service should stop running lines of a client that takes no Reply")

            # An idle service uses next to nothing in 2 s; one that spins on
            # the hang-up uses most of a core.
            client.shutdown(socket.SHUT_WR)
            time.sleep(0.3)
            before = cpu_seconds(svc.pid)
            time.sleep(2.0)
            used = cpu_seconds(svc.pid) - before
            self.assertLess(used, 0.25, "the service used %.2f s of CPU in 2 s while the client waited" % used)

            # Its Replies still go out once it reads, every line answered, then an orderly end.
            received = read_to_end(client)
            client.close()
            self.assertEqual(received.count(b"\r\n\r\n"), count)
            self.assertEqual(ran(), count)


class ConnectionLifeTest(unittest.TestCase):
    def test_ended_sessions_close_their_sockets(self):
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            with svc.connect() as client:
                client.request("version")
            time.sleep(0.3)
            baseline_fds, baseline_threads = svc.fd_count(), svc.thread_count()
            for _ in range(200):
                with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as s:
                    s.sendall(b"version\r\n")
                    s.recv(100)
            for _ in range(100):
                socket.create_connection(("127.0.0.1", svc.port), timeout=5).close()
            self.assertTrue(wait_until(lambda: svc.fd_count() <= baseline_fds, 10),
                            "descriptors: %d, baseline %d" % (svc.fd_count(), baseline_fds))
            self.assertTrue(wait_until(lambda: svc.thread_count() <= baseline_threads, 10))
            with svc.connect() as client:
                self.assertEqual(client.request("version"), VERSION)

    def test_client_connections_use_keep_alive(self):
        def timer_of(local_port, remote_port):
            """The timer column of the connection in /proc/net/tcp: 02 is the keep-alive timer."""
            with open("/proc/net/tcp") as f:
                for row in f.read().splitlines()[1:]:
                    cols = row.split()
                    if (int(cols[1].split(":")[1], 16), int(cols[2].split(":")[1], 16)) == (local_port, remote_port):
                        return cols[5].split(":")[0]
            return None

        with Service(BASE_CONFIG) as svc:
            svc.ready()
            with svc.connect() as client:
                self.assertEqual(client.request("version"), VERSION)
                client_port = client.sock.getsockname()[1]
                # The service's end of the connection runs the keep-alive timer; the client's does not.
                self.assertTrue(wait_until(lambda: timer_of(svc.port, client_port) == "02", 5),
                                timer_of(svc.port, client_port))
                self.assertEqual(timer_of(client_port, svc.port), "00")

    def test_past_the_client_limit_connections_are_closed_at_once(self):
        with Service(BASE_CONFIG + "cmd_max_clients = 2\n") as svc:
            svc.ready()
            served = [svc.connect(), svc.connect()]
            for client in served:
                self.assertEqual(client.request("version"), VERSION)
            for _ in range(3):
                with Client(svc.port) as refused:
                    refused.send(b"version\r\n")
                    self.assertTrue(refused.wait_closed(5))
                    self.assertEqual(refused.buffer, b"")
            log = svc.wait_for_log("over cmd_max_clients = 2")
            self.assertEqual(log.count("over cmd_max_clients"), 1, "one warning a minute at most")
            self.assertIn("[WARNING] Refused 1 connection(s) over cmd_max_clients = 2, the latest from 127.0.0.1", log)
            # The served clients go on; once one leaves, a new client is served.
            self.assertEqual(served[1].request("version"), VERSION)
            served[0].close()
            self.assertTrue(wait_until(lambda: _served(svc.port), 10))

    def test_quit_and_sigterm_with_clients_connected(self):
        for how in ("quit", "sigterm"):
            with self.subTest(how=how), Service(BASE_CONFIG) as svc:
                svc.ready()
                clients = [svc.connect() for _ in range(5)]
                for client in clients:
                    self.assertEqual(client.request("version"), VERSION)
                if how == "quit":
                    svc.send_console("quit")
                else:
                    svc.terminate()
                for client in clients:
                    self.assertTrue(client.wait_closed(5))
                self.assertEqual(svc.wait(10), 0)
                self.assertIn("Stop to listen port:%d" % svc.port, svc.log_text())

    def test_a_restart_right_after_a_stop_listens_again(self):
        first = Service(BASE_CONFIG)
        with first:
            first.ready()
            with first.connect() as client:
                client.request("version")
            self.assertEqual(first.quit(), 0)
        with Service(BASE_CONFIG.replace("{cmd_port}", str(first.port))) as second:
            second.ready()
            self.assertTrue(wait_until(lambda: port_listening(first.port), 5))
            with Client(first.port) as client:
                self.assertEqual(client.request("version"), VERSION)


def _served(port):
    """True when a new client on the port gets its version Reply."""
    try:
        with Client(port, timeout=2) as client:
            return client.request("version", 2) == VERSION
    except (OSError, AssertionError):
        return False


class StartupTest(unittest.TestCase):
    def test_start_up_lines_run_before_the_port_opens(self):
        # The second server is added after a login that takes a second: a
        # client that connects as soon as the port listens finds both.
        with AmiPeer() as peer:
            peer.set_rule("login", delay=1.0, times=1)
            config = (BASE_CONFIG + addserver_line(peer.port) + "cmd = login -u admin -p secret\n" +
                      addserver_line(peer.port, "localhost"))
            with Service(config) as svc:
                self.assertTrue(wait_until(lambda: port_listening(svc.port) or not svc.alive(), 15, 0.005))
                with svc.connect() as client:
                    self.assertIn(b"Ping: Pong", client.request("ping -s localhost"))
                self.assertEqual(peer.action_names()[:2], ["Login", "Ping"])

    def test_a_bad_cmd_port_stops_the_service(self):
        for value in ("abc", "0", "65536", "-1", "5001x", "1 2"):
            with self.subTest(value=value), Service(BASE_CONFIG.replace("{cmd_port}", value)) as svc:
                self.assertEqual(svc.wait(10), 2)
                self.assertIn(b"cmd_port is not a port number (1 to 65535): " + value.encode() + CONSOLE_EOL,
                              svc.output())
                self.assertIn("[ERROR] cmd_port is not a port number (1 to 65535): %s\r\n" % value, svc.log_text())

    def test_a_port_that_cannot_listen(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            # Without a terminal the service stops with status 1.
            with Service(BASE_CONFIG.replace("{cmd_port}", str(port))) as svc:
                self.assertEqual(svc.wait(10), 1)
                log = svc.log_text()
                self.assertIn("[ERROR] listen failed.\r\n", log)
                self.assertIn("[ERROR] The command port %d cannot listen; the service stops.\r\n" % port, log)
                self.assertNotIn("Cannot bind to port", log)
            # At a terminal the operator keeps the console.
            if UNDER_WINE:
                self.skipTest("a pseudo-terminal is no Windows console: under Wine standard input is never a terminal")
            with Service(BASE_CONFIG.replace("{cmd_port}", str(port)), terminal=True) as svc:
                svc.ready()
                self.assertIn("[ERROR] listen failed.", svc.wait_for_log("listen failed."))
                # The console's own line about it comes before the version Reply is asked for.
                svc.wait_for_output(b"the service runs with the console only")
                self.assertEqual(svc.console("version"), VERSION)
                self.assertEqual(svc.quit(), 0)


if __name__ == "__main__":
    unittest.main()
