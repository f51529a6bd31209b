"""The HTTP port: /health follows the manager links (200 while every link is
up, 503 naming the servers that are not), /metrics answers with the
Prometheus text type, everything else gets its HTTP error, one request a
connection, closed by the service. The port is off unless http_port is set,
listens on http_bind and serves only the peers of cmd_allow."""

import os
import re
import socket
import time
import unittest

from harness import BASE_CONFIG, UNDER_WINE, AmiPeer, Service, ServiceTestCase, free_port, wait_until
from test_access import listen_addresses

HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
PLAIN = "text/plain; charset=utf-8"
PROMETHEUS = "text/plain; version=0.0.4; charset=utf-8"


def exchange(port, request, source="127.0.0.1", timeout=10.0):
    """Connects from source to 127.0.0.1:port, sends request (bytes; nothing when
    empty) and reads until the service ends the stream: the bytes, or None when it
    reset the connection. Bounded by timeout."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        received = b""
        try:
            if request:
                sock.sendall(request)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                data = sock.recv(65536)
                if not data:
                    return received
                received += data
        except (ConnectionResetError, BrokenPipeError):
            return None
        raise AssertionError("the service did not close the connection within %.0f s: %r" % (timeout, received))
    finally:
        sock.close()


def parse(answer):
    """(status, headers as a dict with lower-case names, body) of one HTTP answer."""
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    version, status, _ = lines[0].split(" ", 2)
    assert version == "HTTP/1.1", lines[0]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers[name.lower()] = value
    return int(status), headers, body


def listening_ports(pid):
    """The TCP ports the process listens on (IPv4), from /proc."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:
                ports.add(int(cols[1].split(":")[1], 16))
    return ports


class HttpTestCase(ServiceTestCase):
    def http_service(self, settings="", port=None):
        """A service with the HTTP port on a free port (self.http) and these settings."""
        self.http = port or free_port()
        return self.started_service(BASE_CONFIG + "http_port = %d\n" % self.http + settings)

    def get(self, request=HEALTH, **kwargs):
        answer = exchange(self.http, request, **kwargs)
        self.assertIsNotNone(answer, "the connection was reset")
        return parse(answer)

    def wait_health(self, status, timeout=10.0):
        """Asks /health until it answers status; returns (headers, body)."""
        last = [None]

        def answered():
            # A connection the service still refuses (its slots not yet freed
            # of closed ones) is asked again, like any other answer.
            answer = exchange(self.http, HEALTH)
            if not answer:
                last[0] = answer
                return False
            last[0] = parse(answer)
            return last[0][0] == status

        if not wait_until(answered, timeout, interval=0.05):
            self.fail("/health did not answer %d within %.0f s: %r" % (status, timeout, last[0]))
        return last[0][1], last[0][2]


class HealthTest(HttpTestCase):
    def test_health_follows_the_links(self):
        port = free_port()
        first = AmiPeer(port=port)
        try:
            svc = self.http_service("server_reconnect = 100\n[server]\nname = east\naddr = 127.0.0.1\nport = %d\n"
                                    % port)
            headers, body = self.wait_health(200)
            self.assertEqual(body, b"ok\n")
            self.assertEqual(headers["content-type"], PLAIN)
        finally:
            first.close()
        headers, body = self.wait_health(503)
        self.assertRegex(body.decode(), r"\Aserver east: (down|connecting)\n\Z")
        self.assertEqual(headers["content-length"], str(len(body)))
        self.peer(port=port)
        _, body = self.wait_health(200)
        self.assertEqual(body, b"ok\n")
        svc.wait_for_log("HTTP GET /health from 127.0.0.1: 503")
        svc.terminate()
        self.assertEqual(svc.wait(10), 0)
        self.assertIn("Stop to listen port:%d" % self.http, svc.log_text())

    def test_health_with_no_server_is_ok(self):
        self.http_service()
        status, headers, body = self.get()
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertEqual(headers["connection"], "close")


class RequestTest(HttpTestCase):
    def test_each_request_gets_one_answer_and_the_connection_ends(self):
        cases = [
            # request, status, content type, body (None: not checked), extra header
            (HEALTH, 200, PLAIN, b"ok\n", None),
            (b"GET /health?from=balancer HTTP/1.0\r\n\r\n", 200, PLAIN, b"ok\n", None),
            (b"GET /health HTTP/1.1\nHost: a\n\n", 200, PLAIN, b"ok\n", None),
            (b"HEAD /health HTTP/1.1\r\nHost: a\r\n\r\n", 200, PLAIN, b"", None),
            (b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 200, PROMETHEUS, None, None),
            (b"GET /other HTTP/1.1\r\nHost: a\r\n\r\n", 404, PLAIN, b"not found\n", None),
            (b"GET /health/ HTTP/1.1\r\nHost: a\r\n\r\n", 404, PLAIN, b"not found\n", None),
            (b"POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 405, PLAIN, b"method not allowed\n",
             ("allow", "GET, HEAD")),
            (b"DELETE /metrics HTTP/1.1\r\n\r\n", 405, PLAIN, b"method not allowed\n", ("allow", "GET, HEAD")),
            (b"POST /health HTTP/1.1\r\nContent-Length: 4\r\n\r\nping", 400, PLAIN, b"bad request\n", None),
            (b"hello\r\n\r\n", 400, PLAIN, b"bad request\n", None),
            (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400, PLAIN, b"bad request\n", None),
            (b"GET /health HTTP/2.0\r\n\r\n", 400, PLAIN, b"bad request\n", None),
        ]
        svc = self.http_service()
        for request, status, content_type, body, header in cases:
            with self.subTest(request=request):
                answer = exchange(self.http, request)
                self.assertIsNotNone(answer, "the connection was reset")
                got_status, headers, got_body = parse(answer)
                self.assertEqual(got_status, status)
                self.assertEqual(headers["content-type"], content_type)
                self.assertEqual(headers["connection"], "close")
                if body is not None:
                    self.assertEqual(got_body, body)
                if not request.startswith(b"HEAD"):
                    self.assertEqual(headers["content-length"], str(len(got_body)))
                else:
                    self.assertEqual(headers["content-length"], "3")  # what a GET would get
                if header is not None:
                    self.assertEqual(headers[header[0]], header[1])
        log = svc.wait_for_log("HTTP bad request from 127.0.0.1: 400")
        for line in ("HTTP GET /health from 127.0.0.1: 200", "HTTP HEAD /health from 127.0.0.1: 200",
                     "HTTP GET /metrics from 127.0.0.1: 200", "HTTP GET /other from 127.0.0.1: 404",
                     "HTTP POST /health from 127.0.0.1: 405"):
            self.assertIn(line, log)
        self.assertNotIn("[ERROR]", log)

    def test_a_head_over_8_kib_is_refused_and_closed(self):
        self.http_service()
        request = b"GET /health HTTP/1.1\r\nX-Pad: " + b"a" * 9000 + b"\r\n\r\n"
        status, _, _ = self.get(request)
        self.assertIn(status, (400, 431))
        # A head of the largest size is still served.
        padding = 8192 - len(b"GET /health HTTP/1.1\r\nX-Pad: \r\n\r\n")
        status, _, body = self.get(b"GET /health HTTP/1.1\r\nX-Pad: " + b"a" * padding + b"\r\n\r\n")
        self.assertEqual((status, body), (200, b"ok\n"))

    def test_a_request_not_whole_within_the_wait_is_closed(self):
        svc = self.http_service("http_request_wait = 200\n")
        for partial in (b"GET /hea", b""):
            with self.subTest(partial=partial):
                answer = exchange(self.http, partial)
                self.assertIsNotNone(answer, "the connection was reset")
                self.assertEqual(parse(answer)[0], 408)
        svc.wait_for_log("HTTP request not whole within 200 ms from 127.0.0.1: 408")
        # The port still serves.
        self.assertEqual(self.get()[0], 200)


class AccessTest(HttpTestCase):
    def test_only_peers_of_cmd_allow_are_served(self):
        cases = [
            # cmd_allow, served from 127.0.0.1
            ("192.0.2.0/24", False),
            ("127.0.0.1 192.0.2.0/24", True),
        ]
        for allow, served in cases:
            with self.subTest(cmd_allow=allow):
                svc = self.http_service("cmd_allow = %s\n" % allow)
                answer = exchange(self.http, HEALTH)
                if served:
                    self.assertEqual(parse(answer)[0], 200)
                    self.assertNotIn("Refused HTTP connection", svc.log_text())
                else:
                    self.assertIn(answer, (b"", None))  # closed (or reset) without a byte
                    svc.wait_for_log("[WARNING] Refused HTTP connection from 127.0.0.1: not in cmd_allow")
                svc.terminate()
                self.assertEqual(svc.wait(10), 0)

    def test_connections_past_64_are_refused(self):
        svc = self.http_service("http_request_wait = 60000\n")
        idle = []
        try:
            for _ in range(64):
                idle.append(socket.create_connection(("127.0.0.1", self.http), timeout=10))
            # The 65th waits behind them in the backlog: when it is accepted, 64 are open.
            self.assertIn(exchange(self.http, HEALTH), (b"", None))
            svc.wait_for_log("[WARNING] Refused 1 HTTP connection(s) over 64 at once, the latest from 127.0.0.1")
        finally:
            for sock in idle:
                sock.close()
        # Once they are gone, requests are answered again.
        self.wait_health(200)


@unittest.skipIf(UNDER_WINE, "the listening sockets are read from the process's /proc entry")
class ListenTest(HttpTestCase):
    def test_the_port_is_off_by_default(self):
        svc = self.started_service(BASE_CONFIG)
        self.assertEqual(listening_ports(svc.pid), {svc.port})
        self.assertNotIn("HTTP", svc.log_text())

    def test_http_bind_chooses_where_it_listens(self):
        cases = [
            # settings, listening addresses, warning
            ("", ["127.0.0.1"], None),
            ("http_bind = 0.0.0.0\n", ["0.0.0.0"], None),
            ("http_bind = 127.0.0.2 \n", ["127.0.0.2"], None),
            ("http_bind = localhost\n", ["127.0.0.1"], 'http_bind is not an IPv4 address: "localhost"'),
        ]
        for settings, addresses, warning in cases:
            with self.subTest(settings=settings):
                svc = self.http_service(settings)
                self.assertEqual(listening_ports(svc.pid), {svc.port, self.http})
                self.assertEqual(listen_addresses(self.http), addresses)
                log = svc.log_text()
                if warning:
                    self.assertRegex(log, r"\[WARNING\] config\.txt:\d+: " + re.escape(warning))
                else:
                    self.assertNotIn("config.txt:", log)
                svc.terminate()
                self.assertEqual(svc.wait(10), 0)

    def test_a_port_that_cannot_listen_stops_the_service(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            svc = self.started_service_no_wait(BASE_CONFIG + "http_port = %d\n" % port)
            self.assertEqual(svc.wait(10), 1)
            self.assertIn("[ERROR] The HTTP port %d cannot listen; the service stops." % port, svc.log_text())

    def started_service_no_wait(self, config):
        svc = Service(config)
        self.addCleanup(svc.cleanup)
        return svc.start()


if __name__ == "__main__":
    unittest.main()
