"""The service under load and under hostile clients, over real sockets on
127.0.0.1 against the scripted manager peer: many clients at once, each
command answered with exactly its own Reply while the peer pushes events; a
link dropped in the middle of a list; clients that send nothing, send a line
of 1 MiB, or connect and leave a thousand times. Other clients are
served throughout, and once everyone has left the service holds no more
descriptors or threads than before.

Every loop here is bounded in count and in time."""

import os
import re
import socket
import threading
import time
import unittest

from harness import BASE_CONFIG, AmiPeer, Client, Service, WaitTimeout, addserver_line, block, wait_until

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
UNKNOWN = b"Response:Failure\r\nMessage:Unknown command\r\n\r\n"
LINK_DOWN = b"Response:Failure\r\nMessage:server link is down.\r\n\r\n"
TOO_LONG = b"Response:Failure\r\nMessage:line is too long.\r\n\r\n"
# An event the peer sends unasked; it names no ActionID and completes no list.
PUSHED = block("Event: PeerStatus", "Privilege: system,all", "Peer: SIP/100", "PeerStatus: Reachable").encode()

CLIENTS = 200
COMMANDS_EACH = 50
# Short reads of a server's answer: a lost answer costs 3 s, not 30.
# Extra manager sessions opened under load close again after a short quiet while.
CONFIG = (BASE_CONFIG.replace("debug_level = 9", "debug_level = 3") + "server_wait = 3000\n" +
          "server_session_idle = 300\n")
AID = rb"(?P<id>[0-9]+\.Ast)"
CHANNEL = "Local/200@default-00000001;1"  # one of the scripted peer's channels


def answer_pattern(kind, token):
    """What the peer answers to one command of the mix, as it must reach the client."""
    t = re.escape(token.encode())
    if kind == "version":
        return re.escape(VERSION)
    if kind == "ping":
        return rb"Response: Success\r\nActionID: " + AID + rb"\r\nPing: Pong\r\nTimestamp: [0-9.]+\r\n\r\n"
    if kind == "command":
        return (rb"Response: Error\r\nActionID: " + AID + rb"\r\nMessage: Command output follows\r\n"
                rb"Output: No such command '" + t + rb"' \(type 'core show help " + t +
                rb"' for other possible commands\)\r\n\r\n")
    if kind == "hangup":  # a list: the channel comes back in its one event
        return (rb"Response: Success\r\nActionID: " + AID + rb"\r\nEventList: start\r\n"
                rb"Message: Channel hangup will follow\r\n\r\nEvent: ChannelHungup\r\nChannel: " + t +
                rb"\r\nActionID: (?P=id)\r\n\r\nEvent: HangupComplete\r\nActionID: (?P=id)\r\n"
                rb"EventList: Complete\r\nListItems: 1\r\n\r\n")
    if kind == "status":  # a list of one of the peer's channels
        return (rb"Response: Success\r\nActionID: " + AID + rb"\r\nEventList: start\r\n"
                rb"Message: Channel status will follow\r\n\r\nEvent: Status\r\nPrivilege: Call\r\n"
                rb"Channel: " + re.escape(CHANNEL.encode()) + rb"\r\n(?:[^\r\n]+\r\n)+\r\n"
                rb"Event: StatusComplete\r\nActionID: (?P=id)\r\nEventList: Complete\r\n"
                rb"ListItems: 1\r\nItems: 1\r\n\r\n")
    raise ValueError(kind)


MIX = ["command", "hangup", "ping", "status", "version"]


def command_line(kind, token):
    return {"version": "version", "ping": "ping", "status": "status -c " + CHANNEL,
            "command": "command -c " + token, "hangup": "hangup -c " + token}[kind]


class Pusher(threading.Thread):
    """Pushes an event to the service's link every few milliseconds until stopped (bounded count)."""

    def __init__(self, peer, every=0.01, at_most=20000):
        super().__init__(name="pusher", daemon=True)
        self.peer, self.every, self.at_most = peer, every, at_most
        self.stop = threading.Event()
        self.pushed = 0

    def run(self):
        while self.pushed < self.at_most and not self.stop.wait(self.every):
            self.pushed += self.peer.push(PUSHED)


class StressBase(unittest.TestCase):
    def setUp(self):
        self.peer = AmiPeer(hangup_list=True)
        self.addCleanup(self.peer.close)
        self.svc = Service(CONFIG + addserver_line(self.peer.port))
        self.addCleanup(self.svc.cleanup)
        self.svc.start().ready(timeout=30)
        self.assertTrue(self.peer.wait_for_connections(1, 10))
        # The resting state: start-up done, the link open, no client.
        self.base_fds = self.svc.fd_count()
        self.base_threads = self.svc.thread_count()
        # The first exchange takes the peer's greeting along; after it the
        # link is quiet, and the service is back at rest once the client left.
        with self.svc.connect(timeout=30) as c:
            self.assertIn(b"Ping: Pong", c.request("ping", timeout=30))
        self.assert_back_to_baseline()

    def assert_back_to_baseline(self, timeout=20):
        settled = wait_until(lambda: (self.svc.fd_count(), self.svc.thread_count()) ==
                             (self.base_fds, self.base_threads), timeout, 0.1)
        self.assertTrue(settled, "descriptors %d (before %d), threads %d (before %d)" % (
            self.svc.fd_count(), self.base_fds, self.svc.thread_count(), self.base_threads))

    def assert_serving(self, timeout=30):
        with self.svc.connect(timeout=timeout) as probe:
            self.assertEqual(probe.request("version", timeout), VERSION)
            self.assertRegex(probe.request("ping", timeout), b"Ping: Pong")


class ManyClientsTest(StressBase):
    def run_client(self, n, start, results):
        """One client: its commands one after the other, each answer looked for in what arrived."""
        stream, ids = b"", []
        try:
            client = Client(self.svc.port, timeout=60)
        except OSError as e:
            results[n] = ("connect failed: %r" % e, b"", [])
            return
        try:
            start.wait(60)
            for i in range(COMMANDS_EACH):
                kind = MIX[(n + i) % len(MIX)]
                token = "c%d-%d" % (n, i)
                pattern = re.compile(answer_pattern(kind, token))
                client.send(command_line(kind, token) + "\r\n")
                # Everything since the last answer: this answer, and pushed
                # events (whole, or cut by the service's reads) around it.
                taken = client.recv_until(lambda buf: pattern.search(buf) is not None, timeout=120)
                stream += taken
                found = pattern.search(taken)
                if "id" in pattern.groupindex:
                    ids.append(found.group("id"))
            stream += client.recv_quiet(0.5, 10)
            results[n] = (None, stream, ids)
        except (WaitTimeout, OSError, threading.BrokenBarrierError) as e:
            results[n] = ("%s after %d bytes" % (str(e)[:300], len(stream)), stream, ids)
        finally:
            client.close()

    def test_200_clients_50_commands_each_get_exactly_their_own_replies(self):
        pusher = Pusher(self.peer)
        start = threading.Barrier(CLIENTS + 1)
        results = [None] * CLIENTS
        threads = [threading.Thread(target=self.run_client, args=(n, start, results), daemon=True)
                   for n in range(CLIENTS)]
        pusher.start()
        for t in threads:
            t.start()
        try:
            start.wait(60)
        except threading.BrokenBarrierError:
            pass
        deadline = time.monotonic() + 600
        for t in threads:
            t.join(max(0.1, deadline - time.monotonic()))
        pusher.stop.set()
        pusher.join(5)
        self.assertFalse(any(t.is_alive() for t in threads), "clients still running after 600 s")

        failures = [(n, r[0]) for n, r in enumerate(results) if r is None or r[0] is not None]
        self.assertEqual(failures[:5], [], "%d of %d clients failed" % (len(failures), CLIENTS))
        all_ids = []
        for n, (_, stream, ids) in enumerate(results):
            # Exactly one Response line per command, and nothing else than the
            # client's own answers and pushed events (whole or cut by the reads).
            self.assertEqual(stream.count(b"Response:"), COMMANDS_EACH, "client %d" % n)
            all_ids += ids
        self.assertEqual(len(all_ids), len(set(all_ids)), "an answer reached two clients")
        self.assertEqual(len(all_ids), CLIENTS * COMMANDS_EACH * 4 // 5)
        self.assertGreater(pusher.pushed, 0)
        self.assertTrue(self.svc.alive())
        self.assert_serving()
        self.assert_back_to_baseline()


class HostileClientsTest(StressBase):
    def test_silent_flooding_and_fleeting_clients_while_others_are_served(self):
        silent = self.svc.connect(timeout=30)
        errors = []
        stop = threading.Event()
        probes = [0]

        def probe():
            # A well-behaved client, served all along (bounded count).
            try:
                with Client(self.svc.port, timeout=30) as c:
                    while not stop.is_set() and probes[0] < 2000:
                        if c.request("version", 30) != VERSION:
                            errors.append("probe: wrong version Reply")
                        self.assertIn(b"Ping: Pong", c.request("ping", 30))
                        probes[0] += 1
            except (AssertionError, OSError) as e:
                errors.append("probe: %r" % e)

        flood_replies = []

        def flood():
            # A line of 1 MiB: refused once, never held whole; the line after
            # it is served.
            data = bytes(b"0123456789#%&*+/<=>?@^_~"[x % 24] for x in os.urandom(1 << 20)) + b"\r\nversion\r\n"
            try:
                with Client(self.svc.port, timeout=30) as c:
                    sender = threading.Thread(target=c.send, args=(data,), daemon=True)
                    sender.start()
                    got = c.recv_until(VERSION, timeout=300)
                    sender.join(60)
                    got += c.recv_quiet(1.0, 30)
                    flood_replies.append(got)
            except (WaitTimeout, OSError) as e:
                errors.append("flood: %s" % str(e)[:300])

        def fleeting():
            # 1000 connections opened and closed as fast as they go.
            opened = 0
            deadline = time.monotonic() + 300
            for _ in range(1000):
                if time.monotonic() > deadline:
                    break
                try:
                    s = socket.create_connection(("127.0.0.1", self.svc.port), timeout=30)
                    s.close()
                    opened += 1
                except OSError as e:
                    errors.append("fleeting: %r" % e)
                    break
            if opened != 1000:
                errors.append("fleeting: only %d connections" % opened)

        workers = [threading.Thread(target=f, daemon=True) for f in (flood, fleeting)]
        prober = threading.Thread(target=probe, daemon=True)
        prober.start()
        for w in workers:
            w.start()
        for w in workers:
            w.join(400)
        stop.set()
        prober.join(60)
        self.assertFalse(any(w.is_alive() for w in workers + [prober]), "a client still runs after 400 s")
        self.assertEqual(errors, [])
        self.assertGreater(probes[0], 0)

        self.assertEqual(flood_replies, [TOO_LONG + VERSION])

        # The silent client is still connected and is served when it speaks.
        self.assertEqual(silent.request("version", 30), VERSION)
        silent.close()
        self.assert_serving()
        self.assert_back_to_baseline()

    def test_link_dropped_in_the_middle_of_a_list(self):
        self.peer.set_rule("status", drop_at="Event: StatusComplete", times=1)
        clients = [self.svc.connect(timeout=30) for _ in range(10)]
        for c in clients:
            c.send("status -c %s\r\n" % CHANNEL)
        replies = []
        for c in clients:
            got = c.recv_until(lambda b: b.endswith(b"\r\n\r\n") and b.count(b"Response:") == 1, 60)
            replies.append(got)
            self.assertEqual(c.recv_quiet(0.3), b"")
        # Every command was in flight when the link broke: each gets the
        # link-down Reply at once, nothing of the cut list.
        self.assertEqual(replies, [LINK_DOWN] * len(clients))
        self.assertEqual(clients[0].request("version", 30), VERSION)
        # Connected again (by hand here, before the link's own reconnect), the
        # same server answers as before.
        add = clients[1].request("addserver -s 127.0.0.1 -p %d" % self.peer.port, 30)
        self.assertEqual(add, b"Response:Success\r\nMessage:OK\r\n\r\n")
        self.assertIn(b"StatusComplete", clients[2].request("status -c " + CHANNEL, 30))
        for c in clients:
            c.close()
        self.assert_back_to_baseline()


if __name__ == "__main__":
    unittest.main()
