"""Who may use the command port: cmd_bind chooses the local address it listens
on, cmd_allow the peers it serves. A refused connection is closed at once
without a Reply and logged with the peer's address; bad values are reported at
start-up and never open the port wider than asked. Every address used here is
a loopback address (127.0.0.0/8 is local on this machine)."""

import socket
import time
import unittest

from harness import BASE_CONFIG, Service

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
OPEN_WARNING = ("[WARNING] Command port %d listens on all interfaces and accepts every connection: "
                "anyone who reaches it can place calls. "
                "Set cmd_bind (e.g. 127.0.0.1) or cmd_allow in config.txt to restrict it")


def listen_addresses(port):
    """The local IPv4 addresses some socket listens on for the TCP port (from /proc)."""
    found = []
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            cols = row.split()
            address, port_hex = cols[1].split(":")
            if cols[3] == "0A" and int(port_hex, 16) == port:
                found.append(socket.inet_ntoa(bytes.fromhex(address)[::-1]))
    return sorted(found)


def ask_version(port, source="127.0.0.1", dest="127.0.0.1", timeout=5.0):
    """Connects from source to dest:port, sends "version" and returns what came
    back before the Reply was complete or the service closed the connection.
    None when the connection itself was refused (nothing listens there)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        sock.bind((source, 0))
        try:
            sock.connect((dest, port))
        except ConnectionRefusedError:
            return None
        got = b""
        deadline = time.monotonic() + timeout
        try:
            sock.sendall(b"version\r\n")
            while not got.endswith(b"\r\n\r\n") and time.monotonic() < deadline:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                data = sock.recv(4096)
                if not data:
                    break
                got += data
        except (ConnectionResetError, BrokenPipeError):
            pass
        return got
    finally:
        sock.close()


class AllowListTest(unittest.TestCase):
    def test_peers_outside_cmd_allow_are_closed_at_once(self):
        cases = [
            # cmd_allow, [(source address, served)]
            ("127.0.0.2", [("127.0.0.1", False), ("127.0.0.2", True), ("127.0.0.3", False)]),
            ("127.0.0.0/8", [("127.0.0.1", True), ("127.0.0.3", True)]),
            ("10.0.0.0/8, 127.0.0.3  192.0.2.0/24", [("127.0.0.1", False), ("127.0.0.3", True)]),
        ]
        for allow, attempts in cases:
            with self.subTest(cmd_allow=allow), Service(BASE_CONFIG + "cmd_allow = %s\n" % allow) as svc:
                svc.ready()
                for source, served in attempts:
                    started = time.monotonic()
                    got = ask_version(svc.port, source=source)
                    if served:
                        self.assertEqual(got, VERSION, source)
                    else:
                        self.assertEqual(got, b"", source)
                        self.assertLess(time.monotonic() - started, 2.0)  # closed at once, no wait
                        svc.wait_for_log("[WARNING] Refused connection from %s: not in cmd_allow" % source)
                log = svc.log_text()
                for source, served in attempts:
                    self.assertEqual("Refused connection from %s:" % source in log, not served, source)
                self.assertNotIn("listens on all interfaces", log)  # cmd_allow closes it: no warning
                svc.terminate()
                self.assertEqual(svc.wait(10), 0)


class BindTest(unittest.TestCase):
    def test_cmd_bind_chooses_where_the_port_listens(self):
        cases = [
            # cmd_bind line, listening addresses, reachable, unreachable, open-port warning
            ("", ["0.0.0.0"], ["127.0.0.1", "127.0.0.2"], [], True),
            ("cmd_bind = 127.0.0.1\n", ["127.0.0.1"], ["127.0.0.1"], ["127.0.0.2"], False),
            ("cmd_bind = 127.0.0.2 \n", ["127.0.0.2"], ["127.0.0.2"], ["127.0.0.1"], False),
            ("cmd_bind = 0.0.0.0\n", ["0.0.0.0"], ["127.0.0.1", "127.0.0.2"], [], True),
        ]
        for line, addresses, reachable, unreachable, warned in cases:
            with self.subTest(cmd_bind=line), Service(BASE_CONFIG + line) as svc:
                svc.ready()
                self.assertEqual(listen_addresses(svc.port), addresses)
                for dest in reachable:
                    self.assertEqual(ask_version(svc.port, dest=dest), VERSION, dest)
                for dest in unreachable:
                    self.assertIsNone(ask_version(svc.port, dest=dest), dest)
                log = svc.log_text()
                self.assertEqual(log.count(OPEN_WARNING % svc.port), 1 if warned else 0, log)
                self.assertNotIn("[ERROR] Bad cmd_", log)
                svc.terminate()
                self.assertEqual(svc.wait(10), 0)


class BadValueTest(unittest.TestCase):
    def test_bad_values_are_reported_and_never_open_the_port(self):
        refuse_all = "cmd_allow is not valid: the command port refuses every connection until it is corrected"
        cases = [
            # settings, ERROR lines, listening addresses, served from 127.0.0.1
            ("cmd_allow = 127.0.0.1 10.0.0.300\n",
             ['Bad cmd_allow entry "10.0.0.300": not an IPv4 address or address/prefix range', refuse_all],
             ["0.0.0.0"], False),
            ("cmd_allow = 127.0.0.0/33\n",
             ['Bad cmd_allow entry "127.0.0.0/33": not an IPv4 address or address/prefix range', refuse_all],
             ["0.0.0.0"], False),
            ("cmd_bind = 127.0.0.999\n",
             ['Bad cmd_bind value "127.0.0.999": not an IPv4 address; the command port listens on 127.0.0.1 only'],
             ["127.0.0.1"], True),
            ("cmd_bind = localhost\ncmd_allow = 127.0.0.0/8\n",
             ['Bad cmd_bind value "localhost": not an IPv4 address; the command port listens on all '
              'interfaces, limited by cmd_allow'],
             ["0.0.0.0"], True),
        ]
        for settings, errors, addresses, served in cases:
            with self.subTest(settings=settings), Service(BASE_CONFIG + settings) as svc:
                svc.ready()
                log = svc.wait_for_log(errors[-1])
                reported = [line.split("[ERROR] ", 1)[1] for line in log.splitlines() if "[ERROR] " in line]
                self.assertEqual([line for line in reported if "cmd_" in line], errors)
                self.assertNotIn("listens on all interfaces and accepts every connection", log)
                self.assertEqual(listen_addresses(svc.port), addresses)
                got = ask_version(svc.port)
                if served:
                    self.assertEqual(got, VERSION)
                else:
                    self.assertEqual(got, b"")
                    svc.wait_for_log("[WARNING] Refused connection from 127.0.0.1: cmd_allow is not valid")
                svc.terminate()
                self.assertEqual(svc.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
