"""What the one event loop makes new: pipelined lines answered in order, a
thread count that does not grow
with clients, and the waits as timers (cmd_pause, cmd_line_wait, server_wait)."""

import re
import socket
import time
import unittest

from harness import BASE_CONFIG, UNDER_WINE, AmiPeer, Service, addserver_line, wait_until

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"


class PipelineTest(unittest.TestCase):
    def test_a_thousand_lines_in_one_write_get_a_thousand_replies_in_order(self):
        with AmiPeer() as peer, Service(BASE_CONFIG + addserver_line(peer.port)) as svc:
            svc.ready()
            with svc.connect() as client:
                client.request("ping")  # takes the greeting along
                lines = []
                for n in range(1000):
                    lines.append("version" if n % 3 == 0 else "getvar -c C -v V%04d" % n)
                client.send("".join(line + "\r\n" for line in lines))
                got = client.recv_until(lambda b: b.count(b"\r\n\r\n") >= 1000, 60)
            replies = got.split(b"\r\n\r\n")[:-1]
            self.assertEqual(len(replies), 1000)
            for n, reply in enumerate(replies):
                if n % 3 == 0:
                    self.assertEqual(reply + b"\r\n\r\n", VERSION)
                else:
                    self.assertIn(b"Variable: V%04d\r\n" % n, reply + b"\r\n")


class ThreadsTest(unittest.TestCase):
    def test_the_thread_count_does_not_grow_with_clients(self):
        if UNDER_WINE:
            self.skipTest("threads are counted from /proc")
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            with svc.connect() as first:
                first.request("version")
                before = svc.thread_count()
                clients = [svc.connect() for _ in range(200)]
                for client in clients[::20]:
                    self.assertEqual(client.request("version"), VERSION)
                self.assertEqual(svc.thread_count(), before)
                for client in clients:
                    client.close()


class TimersTest(unittest.TestCase):
    def test_cmd_pause_holds_the_next_lines(self):
        with Service(BASE_CONFIG.replace("cmd_pause = 0", "cmd_pause = 400")) as svc:
            svc.ready()
            with svc.connect() as client:
                client.request("version")
                start = time.monotonic()
                self.assertEqual(client.request("version"), VERSION)
                self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_cmd_line_wait_takes_an_unended_line_of_a_client_that_never_sent_lf(self):
        with Service(BASE_CONFIG + "cmd_line_wait = 100\n") as svc:
            svc.ready()
            with svc.connect() as client:
                client.send(b"version")
                self.assertEqual(client.recv_reply(5), VERSION)

    def test_server_wait_ends_a_request_without_answer(self):
        with AmiPeer() as peer, Service(BASE_CONFIG + "server_wait = 200\n" + addserver_line(peer.port)) as svc:
            svc.ready()
            peer.set_rule("ping", silent=True)
            with svc.connect() as client:
                reply = client.request("ping", 5)
                self.assertTrue(reply.endswith(b"Response:Failure\r\nMessage:no response from server.\r\n\r\n"))
                peer.clear_rules()
                self.assertIn(b"Ping: Pong", client.request("ping", 5))


class OperatorEdgesTest(unittest.TestCase):
    def test_a_server_that_accepts_and_closes_is_not_hammered(self):
        with AmiPeer(refuse=True) as peer, Service(BASE_CONFIG + "server_reconnect = 100\n" +
                                                   addserver_line(peer.port)) as svc:
            svc.ready()
            time.sleep(3)
            # 100, 200, 400, 800, 1600 ms: the pause grows, since the link never really came up.
            self.assertLessEqual(peer.connections(), 8)
            self.assertGreaterEqual(peer.connections(), 3)
            self.assertEqual(svc.log_text().count("[WARNING] Lost the link to server 127.0.0.1"), 1)

    def test_keystrokes_wait_for_their_line_end(self):
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            with svc.connect() as client:
                self.assertEqual(client.request("version"), VERSION)
                for c in b"version":
                    client.send(bytes([c]))
                    time.sleep(0.08)  # slower than cmd_line_wait: each key a receive of its own
                self.assertEqual(client.recv_quiet(0.2), b"")
                client.send(b"\r\n")
                self.assertEqual(client.recv_reply(), VERSION)
                self.assertEqual(client.recv_quiet(0.3), b"")

    def test_an_accept_without_descriptors_is_logged_and_serving_goes_on(self):
        if UNDER_WINE:
            self.skipTest("descriptor limits are POSIX")
        import os
        import tempfile
        from harness import binary
        with open(binary(), "rb") as f:
            if b"__ubsan_handle" in f.read():
                # Its runtime checks a pointer with a pipe of its own: with no
                # descriptor left, it reports a type fault that is none.
                self.skipTest("UndefinedBehaviorSanitizer needs descriptors of its own")
        wrapper = tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False)
        wrapper.write("#!/bin/sh\nulimit -n 40\nexec '%s' \"$@\"\n" % os.path.abspath(binary()))
        wrapper.close()
        os.chmod(wrapper.name, 0o755)
        self.addCleanup(os.unlink, wrapper.name)
        with Service(BASE_CONFIG, binary_path=wrapper.name) as svc:
            svc.ready()
            clients = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(60)]
            log = svc.wait_for_log("Cannot accept a connection on the command port (no descriptor left)", 10)
            self.assertEqual(log.count("Cannot accept a connection"), 1)
            for c in clients:
                c.close()
            with svc.connect() as client:
                self.assertEqual(client.request("version", 10), VERSION)


class StartTest(unittest.TestCase):
    def test_a_port_that_cannot_listen_sends_nothing_to_any_server(self):
        with socket.socket() as taken, AmiPeer() as peer:
            taken.bind(("0.0.0.0", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            config = (BASE_CONFIG.replace("{cmd_port}", str(port)) + addserver_line(peer.port) +
                      "cmd = originate -c SIP/100 -x 200 -ct default\n")
            with Service(config) as svc:
                self.assertEqual(svc.wait(10), 1)
            self.assertEqual(peer.actions(), [])

    def test_silent_servers_keep_neither_the_port_nor_a_stop_waiting(self):
        silent = []
        for _ in range(3):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(4)
            silent.append(s)
        config = BASE_CONFIG + "server_wait = 30000\n" + "".join(
            "[server]\naddr = 127.0.0.1\nport = %d\nusername = admin\nsecret = secret\n" % s.getsockname()[1]
            for s in silent[:1])
        config += "".join(addserver_line(s.getsockname()[1], "localhost") for s in silent[1:2])
        with Service(config) as svc:
            svc.ready(5)
            with svc.connect() as client:
                self.assertEqual(client.request("version"), VERSION)
            start = time.monotonic()
            svc.terminate()
            self.assertEqual(svc.wait(10), 0)
            self.assertLess(time.monotonic() - start, 5)
        for s in silent:
            s.close()


if __name__ == "__main__":
    unittest.main()
