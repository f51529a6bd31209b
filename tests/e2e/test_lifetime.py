"""Lifetimes on the loop: requests, sessions, links, watchers and clients
that end while code of theirs (or code holding them) is still on the stack,
and a client connection that must not keep the loop busy. Each test drives
the real service into one such moment through the scripted manager peer and
then checks that the service answered what it owed and goes on; a build with
AddressSanitizer also fails the test on any use of freed memory."""

import os
import re
import socket
import threading
import time
import unittest

from harness import BASE_CONFIG, ServiceTestCase, block, free_port, wait_until

LINK_DOWN = b"Response:Failure\r\nMessage:server link is down.\r\n\r\n"
NO_RESPONSE = b"Response:Failure\r\nMessage:no response from server.\r\n\r\n"
VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
ADDED = b"Response:Success\r\nMessage:OK\r\n\r\n"
WATCHING = b"Response:Success\r\nMessage:Watching server 127.0.0.1\r\n\r\n"
GREETING = b"Asterisk Call Manager/7.0.3\r\n"

ORIGINATE = "originate -c SIP/100 -x 200 -ct default"
ORIGINATE_ASYNC = ORIGINATE + " -async"

# Full detail would log every receive of the large transfers below.
CONFIG = BASE_CONFIG.replace("debug_level = 9", "debug_level = 5")
# A session whose requests in flight are all younger than 50 ms still takes
# more; a request sent later than this finds it busy.
PAST_YOUNG = 0.1


def server_section(port, login=True, events="off"):
    text = "[server]\naddr = 127.0.0.1\nport = %d\n" % port
    if login:
        text += "username = admin\nsecret = secret\nevents = %s\n" % events
    return text


def event(name, **headers):
    return block("Event: " + name, "Privilege: call,all", *["%s: %s" % kv for kv in headers.items()])


def cpu_seconds(pid):
    """User and system CPU time the process has used so far, in seconds (from /proc/<pid>/stat)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command name: state is field 3, utime field 14 and stime field 15.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def runnable_seconds(pid):
    """Time the process's threads have spent running or ready to run, in seconds (from each
    thread's schedstat): a thread that never blocks counts the whole wall time, however
    busy the machine is, where its CPU time shrinks with the load."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                on_cpu, waiting = f.read().split()[:2]
        except OSError:
            continue  # a thread that just ended
        total += int(on_cpu) + int(waiting)
    return total / 1e9


class LifetimeTest(ServiceTestCase):
    def service(self, config):
        return self.started_service(config)

    def slow_reader(self, svc):
        """A client of the command port with a small receive buffer, that reads
        only when the test does; closed at the end of the test."""
        lazy = socket.socket()
        self.addCleanup(lazy.close)
        lazy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        lazy.connect(("127.0.0.1", svc.port))
        return lazy

    def release_on_cleanup(self, *events):
        """Held answers are let go before the peer closes, whatever the test's outcome."""
        for e in events:
            self.addCleanup(e.set)

    def connected(self, svc, peer, conns=1):
        """Waits until the link's primary session is logged in."""
        self.assertTrue(wait_until(lambda: b"Connected to server" in svc.output(), 10), svc.output())
        self.assertTrue(wait_until(lambda: peer.logged_in(0), 5))

    def link_count(self, svc, field):
        """A count the `servers` Reply shows for the link (InFlight: the requests it holds now,
        sent or held for a session that is not up; Watchers). The Reply also proves that
        what the loop queued before it was sent."""
        with svc.connect() as client:
            reply = client.request("servers")
        found = re.search(field.encode() + rb": (\d+)\r\n", reply)
        return int(found.group(1)) if found else -1

    def in_flight(self, svc):
        return self.link_count(svc, "InFlight")

    def assert_serving(self, svc):
        """The service still runs and a fresh client gets its version."""
        self.assertTrue(svc.alive(), "the service ended: %s" % (svc.sanitizer_report() or svc.errors())[:800])
        with svc.connect() as client:
            self.assertEqual(client.request("version", timeout=10), VERSION)


class AsyncOriginateTest(LifetimeTest):
    def test_two_async_originates_in_one_send_while_the_server_refuses_connections(self):
        """Two async originates arrive in one receive while nothing listens on the
        server's port: the session for their outcomes fails to connect, which ends
        the first with the link-down Reply; that Reply runs the second line at once,
        which opens a new outcome session in place of the one still failing. Both
        get the link-down Reply and the service goes on."""
        port = free_port()  # nothing listens there: every connect is refused
        svc = self.service(CONFIG + "server_reconnect = 100\n" + server_section(port, login=False))
        with svc.connect() as client:
            client.send("%s\r\n%s\r\n" % (ORIGINATE_ASYNC, ORIGINATE_ASYNC))
            self.assertEqual(client.recv_until(LINK_DOWN, 10), LINK_DOWN)
            self.assertEqual(client.recv_until(LINK_DOWN, 10), LINK_DOWN)
            self.assertEqual(client.request("ping", timeout=10), LINK_DOWN)
        self.assert_serving(svc)


class LogoffTest(LifetimeTest):
    def test_logoff_while_a_request_waits_on_an_extra_session_that_logs_in(self):
        """A logoff closes the extra sessions. A request held on an extra session
        whose login the server has not answered yet ends then, or at its deadline;
        either way it gets one Reply and the service goes on."""
        peer = self.peer()
        wait_ms = 2000
        svc = self.service(CONFIG + "server_wait = %d\nserver_sessions = 2\nserver_reconnect = 100\n" % wait_ms +
                           server_section(peer.port))
        self.connected(svc, peer)
        release, login_hold = threading.Event(), threading.Event()
        self.release_on_cleanup(release, login_hold)
        peer.set_rule("originate", until=release)
        peer.set_rule("login", until=login_hold)
        slow, waiting, operator = svc.connect(), svc.connect(), svc.connect()
        # The primary is busy with an originate the server holds ...
        slow.send(ORIGINATE + "\r\n")
        self.assertTrue(wait_until(lambda: "Originate" in peer.action_names(0), 5))
        time.sleep(PAST_YOUNG)
        # ... so a ping opens an extra session and waits there for its login.
        waiting.send("ping\r\n")
        self.assertTrue(wait_until(lambda: "Login" in peer.action_names(1), 5), peer.action_names())
        # The logoff goes out on the primary behind the originate (the server reads
        # it once the originate is done).
        operator.send("logoff\r\n")
        self.assertTrue(wait_until(lambda: self.in_flight(svc) == 3, 5))
        release.set()
        self.assertIn(b"Originate successfully queued", slow.recv_reply(5))
        self.assertIn(b"Goodbye", operator.recv_reply(5))
        # One Reply (the server's greeting after the reconnect may go ahead of it).
        reply = waiting.recv_reply(wait_ms / 1000 + 5)
        self.assertTrue(reply.endswith((LINK_DOWN, NO_RESPONSE)) and reply.count(b"Response:") == 1, reply)
        self.assertNotIn("Ping", peer.action_names(1))
        self.assert_serving(svc)


class AddserverTest(LifetimeTest):
    SESSIONS = 8
    PINGS = 40

    def fill(self, svc, peer, hold):
        """Pings the server holds, spread over SESSIONS sessions, then a logoff on the
        primary behind them; returns the clients that wait, the logoff's last."""
        peer.set_rule("ping", until=hold)
        clients = []

        def ping():
            client = svc.connect()
            client.send("ping\r\n")
            clients.append(client)

        # One at a time, past the young time, until every session is open and
        # holds one (the server reads no more of a session until it answers) ...
        answered = peer.action_names(0).count("Ping")  # on the primary before
        for n in range(self.SESSIONS):
            ping()
            before = answered if n == 0 else 0
            self.assertTrue(wait_until(lambda: peer.action_names(n).count("Ping") > before, 5), peer.action_names())
            time.sleep(PAST_YOUNG)
        self.assertEqual(peer.connections(), self.SESSIONS)
        # ... then the rest at once, to the least busy sessions.
        for _ in range(self.PINGS - self.SESSIONS):
            ping()
        self.assertTrue(wait_until(lambda: self.in_flight(svc) == self.PINGS, 5))
        operator = svc.connect()
        operator.send("logoff\r\n")
        self.assertTrue(wait_until(lambda: self.in_flight(svc) == self.PINGS + 1, 5))
        return clients + [operator]

    def test_addserver_replaces_a_link_while_a_logoff_and_pings_on_extra_sessions_wait(self):
        """Replacing a link ends every request that waits on it with the link-down
        Reply. Among them a logoff, whose end closes the extra sessions and ends
        their requests too: each still gets exactly one Reply. Done twice, as the
        order the requests end in varies from run to run."""
        peers = [self.peer() for _ in range(3)]
        hold = threading.Event()
        self.release_on_cleanup(hold)
        svc = self.service(CONFIG + "server_wait = 20000\nserver_sessions = %d\n" % self.SESSIONS +
                           "server_session_idle = 60000\n" + server_section(peers[0].port, login=False))
        self.assertTrue(wait_until(lambda: b"Connected to server" in svc.output(), 10))
        with svc.connect() as operator:
            for old, new in zip(peers, peers[1:]):
                waiting = self.fill(svc, old, hold)
                self.assertEqual(operator.request("addserver -s 127.0.0.1 -p %d" % new.port, timeout=10), ADDED)
                for client in waiting:
                    # The new server's greeting may go ahead of the first Reply.
                    reply = client.recv_reply(10)
                    self.assertTrue(reply.endswith(LINK_DOWN) and reply.count(b"Response:") == 1, reply)
                    client.close()
                self.assertIn(b"Pong", operator.request("ping", timeout=10))
        hold.set()
        self.assert_serving(svc)


class WatcherTest(LifetimeTest):
    def test_a_half_closed_watcher_that_never_reads_passes_the_output_cap(self):
        """A watcher that shut its sending side and reads nothing falls behind while
        the server pushes events: past the output cap it is disconnected, in the
        middle of handing it an event, and the other watchers go on."""
        peer = self.peer()
        # Only the cap ends this watcher, not the wait for it to take a Reply.
        svc = self.service(CONFIG + "cmd_send_wait = 600000\nserver_sessions = 1\n" + server_section(peer.port))
        self.connected(svc, peer)
        lazy = self.slow_reader(svc)
        lazy.sendall(b"watch\r\n")
        got = b""
        lazy.settimeout(5)
        while not got.endswith(b"\r\n\r\n"):
            chunk = lazy.recv(4096)
            self.assertTrue(chunk, got)
            got += chunk
        self.assertTrue(got.endswith(WATCHING), got)
        other = svc.connect()
        self.assertEqual(other.request("watch -e Hangup"), WATCHING)
        self.assertTrue(wait_until(lambda: peer.events_state(0) == "on", 5))
        big = event("Newchannel", Channel="SIP/100", Data="x" * 16000)
        cap = 64 * 1024 * 1024  # the client output cap

        def push(total):
            for _ in range(total // len(big) + 1):
                self.assertEqual(peer.push_event(big), 1)

        with svc.connect() as pinger:
            # Enough that the service stops reading the watcher (a Reply behind the
            # events on the one session proves it took them all) ...
            push(16 * 1024 * 1024)
            self.assertIn(b"Pong", pinger.request("ping", timeout=30))
            # ... then it shuts its side, and the events go on past the cap.
            lazy.shutdown(socket.SHUT_WR)
            push(cap)
            self.assertIn(b"Pong", pinger.request("ping", timeout=60))
        # The lazy watcher is gone; the other one still gets what comes.
        self.assertTrue(wait_until(lambda: self.link_count(svc, "Watchers") == 1, 10))
        hangup = event("Hangup", Channel="SIP/100")
        self.assertEqual(peer.push_event(hangup), 1)
        self.assertEqual(other.recv_until(hangup.encode(), 10), hangup.encode())
        other.close()
        self.assert_serving(svc)

    def test_a_watch_given_while_the_link_logs_in_gets_the_events(self):
        """A watch given while the link still waits for the answer to its own login
        (events off configured) is answered at once; the link's login and events
        switch must leave the events on for it: an event pushed after the Reply
        reaches the watcher."""
        peer = self.peer()
        login_hold = threading.Event()
        self.release_on_cleanup(login_hold)
        peer.set_rule("login", until=login_hold, times=1)
        svc = self.service(CONFIG + "server_sessions = 1\n" + server_section(peer.port, events="off"))
        self.assertTrue(wait_until(lambda: "Login" in peer.action_names(0), 10))
        with svc.connect() as watcher:
            self.assertEqual(watcher.request("watch -e Hangup"), WATCHING)
            login_hold.set()
            self.assertTrue(wait_until(lambda: b"Connected to server" in svc.output(), 10))
            # Whatever the link switches, it has sent it before this ping's answer.
            with svc.connect() as other:
                self.assertIn(b"Pong", other.request("ping"))
            wait_until(lambda: peer.events_state(0) != "off", 2)
            hangup = event("Hangup", Channel="SIP/100")
            peer.push_event(hangup)
            self.assertEqual(watcher.recv_until(hangup.encode(), 5), hangup.encode())
        self.assert_serving(svc)


class HalfClosedClientTest(LifetimeTest):
    def test_a_half_closed_client_with_replies_pending_leaves_the_loop_idle(self):
        """A client with megabytes of Replies not taken shuts its sending side and
        reads nothing: the service waits for it without using the processor
        (a loop that turned on the hang-up alone would use a whole core)."""
        peer = self.peer()
        line = "x" * 1000
        peer.command_outputs["big"] = [line] * 1000  # an answer of about 1 MB
        svc = self.service(CONFIG + "cmd_send_wait = 60000\nserver_sessions = 1\n" + server_section(peer.port))
        self.connected(svc, peer)
        lazy = self.slow_reader(svc)
        lazy.sendall(b"command -c big\r\n" * 12)
        # The service runs lines until more than 1 MiB waits for the client, then
        # stops reading it: the count of commands sent stops growing.
        counts = []

        def settled():
            counts.append(peer.action_names(0).count("Command"))
            return len(counts) > 10 and counts[-1] >= 2 and counts[-1] == counts[-10]

        self.assertTrue(wait_until(settled, 20, 0.05), counts)
        lazy.shutdown(socket.SHUT_WR)
        time.sleep(0.2)
        cpu, runnable = cpu_seconds(svc.pid), runnable_seconds(svc.pid)
        time.sleep(2.0)
        cpu, runnable = cpu_seconds(svc.pid) - cpu, runnable_seconds(svc.pid) - runnable
        what = "in 2 s of waiting the service used %.2f CPU seconds and was ready to run for %.2f s" % (cpu, runnable)
        self.assertLess(cpu, 0.5, what)
        self.assertLess(runnable, 1.0, what)
        lazy.close()
        self.assert_serving(svc)


if __name__ == "__main__":
    unittest.main()
