"""The command port: every line a client sends gets exactly one Reply on the
same connection, whatever way TCP cuts or joins the bytes; the service logs
each command and Reply, never a password, and leaks no descriptor."""

import socket
import time
import unittest

from harness import BASE_CONFIG, Client, Service, port_listening, wait_until

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
UNKNOWN = b"Response:Failure\r\nMessage:Unknown command\r\n\r\n"
NO_SERVER = b"Response:Failure\r\nMessage:server is not found.\r\n\r\n"


class RequestFramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service(BASE_CONFIG).start()
        cls.svc.ready()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def exchange(self, data, replies, pause_between=None):
        with self.svc.connect() as client:
            if pause_between is None:
                client.send(data)
            else:
                for i, piece in enumerate(data):
                    client.send(piece)
                    client.recv_until(replies[i])
                return
            expected = b"".join(replies)
            got = client.recv_until(lambda buf: len(buf) >= len(expected), timeout=5)
            self.assertEqual(got, expected)
            self.assertEqual(client.recv_quiet(0.3), b"")

    def test_one_send_any_number_of_lines(self):
        cases = [
            (b"version\r\n", [VERSION]),
            (b"version", [VERSION]),
            (b"version\n", [VERSION]),
            (b"ping\r\nversion\r\n", [NO_SERVER, VERSION]),
            (b"version\r\nnonsense\nversion", [VERSION, UNKNOWN, VERSION]),
            (b"\r\n", [UNKNOWN]),
            (b"version\x00ping\r\n", [VERSION]),
            (b"help\r\nquit\r\ncls\r\n", [UNKNOWN, UNKNOWN, UNKNOWN]),
            (b"   VERSION   extra\r\n", [VERSION]),
        ]
        for data, replies in cases:
            with self.subTest(data=data):
                self.exchange(data, replies)

    def test_a_line_in_two_receives_is_two_requests(self):
        self.exchange([b"ver", b"sion\r\n"], [UNKNOWN, UNKNOWN], pause_between=True)

    def test_more_than_one_read_of_bytes_without_line_end(self):
        # 1500 bytes with no line end arrive in reads of at most 1023 bytes,
        # each read one request.
        with self.svc.connect() as client:
            client.send(b"version" + b" " * 1493)
            got = client.recv_until(lambda buf: buf.count(b"\r\n\r\n") >= 2, timeout=5)
            self.assertEqual(got, VERSION + UNKNOWN)

    def test_many_lines_in_one_send_all_answered_in_order(self):
        with self.svc.connect() as client:
            client.send(b"version\r\nnonsense\r\n" * 40)  # 760 bytes: one read
            expected = (VERSION + UNKNOWN) * 40
            got = client.recv_until(lambda buf: len(buf) >= len(expected), timeout=10)
            self.assertEqual(got, expected)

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
        self.assertIn("Cmd: login -u admin -P **** -x y", log)
        self.assertIn("Cmd: LOGIN -p **** -u admin", log)
        self.assertNotIn("s3cr3t", log)
        self.svc.wait_for_output(b"Cmd: LOGIN")  # the console comes a little later
        self.assertNotIn(b"s3cr3t", self.svc.output())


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

    def test_a_busy_port_fails_at_once_and_the_console_still_works(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            with Service(BASE_CONFIG.replace("{cmd_port}", str(port))) as svc:
                svc.ready()
                log = svc.wait_for_log("listen failed.")
                self.assertNotIn("Cannot bind to port", log)
                self.assertEqual(svc.console("version"), VERSION)
                self.assertEqual(svc.quit(), 0)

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


if __name__ == "__main__":
    unittest.main()
