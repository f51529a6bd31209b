"""Watching a server's events: filters, several watchers, plain clients kept
clean, events switched on for watchers and back, reconnects, slow watchers;
and the servers command."""

import re
import socket
import unittest

from harness import BASE_CONFIG, AmiPeer, Service, block, refused_on_the_port, wait_until

from test_sessions import AsyncOriginateTest, GREETING, start, PING_REPLY

WATCHING = b"Response:Success\r\nMessage:Watching server 127.0.0.1\r\n\r\n"


def event(name, **headers):
    return block("Event: " + name, "Privilege: call,all", *["%s: %s" % kv for kv in headers.items()])


NEW_SUPPORT = event("Newchannel", Channel="SIP/100-0001", Context="support", Exten="200")
NEW_SALES = event("Newchannel", Channel="SIP/200-0002", Context="sales", Exten="300")
HANGUP = event("Hangup", Channel="SIP/100-0001", Cause="16")
ALL = [NEW_SUPPORT, NEW_SALES, HANGUP]


def watch(svc, line):
    client = svc.connect()
    reply = client.request(line)
    assert reply.endswith(WATCHING), reply
    return client


class WatchTest(unittest.TestCase):
    def test_filters(self):
        cases = [
            ("watch", ALL),
            ("watch -s 127.0.0.1 -e newchannel", [NEW_SUPPORT, NEW_SALES]),
            ("watch -e Hangup,NEWCHANNEL", ALL),
            ("watch -f Context=support", [NEW_SUPPORT]),
            ("watch -f context=sup*", [NEW_SUPPORT]),
            ("watch -f Channel=SIP/100*", [NEW_SUPPORT, HANGUP]),
            ("watch -e Newchannel -f Channel=SIP/100* -f Exten=200", [NEW_SUPPORT]),
            ("watch -e Bridge", []),
        ]
        with AmiPeer() as peer, start(peer) as svc:
            watchers = [watch(svc, line) for line, _ in cases]
            for text in ALL:
                self.assertEqual(peer.push_event(text), 1)
            marker = event("Marker")
            peer.push_event(marker)
            for (line, expected), client in zip(cases, watchers):
                with self.subTest(line=line):
                    got = client.recv_until(marker.encode(), 5) if line == "watch" else client.recv_quiet(0.3, 5)
                    if line == "watch":
                        expected = expected + [marker]
                    self.assertEqual(got, "".join(expected).encode())
                client.close()

    def test_plain_clients_get_no_watched_events_and_unwatch_stops(self):
        with AmiPeer() as peer, start(peer) as svc, svc.connect() as plain:
            self.assertRegex(plain.request("ping"), PING_REPLY)
            self.assertEqual(peer.events_state(0), "off")
            watcher = watch(svc, "watch -e Newchannel")
            # Events are on while someone watches; they reach the watcher only.
            self.assertTrue(wait_until(lambda: peer.events_state(0) == "on", 5))
            peer.push_event(NEW_SUPPORT)
            self.assertEqual(watcher.recv_until(NEW_SUPPORT.encode()), NEW_SUPPORT.encode())
            self.assertRegex(plain.request("ping"), rb"^Response: Success\r\n")
            # A watch again changes the filter, and never switches the events off between.
            switches = peer.action_names().count("Events")
            self.assertEqual(watcher.request("watch -e Hangup"), WATCHING)
            self.assertRegex(plain.request("ping"), rb"^Response: Success\r\n")
            self.assertEqual(peer.action_names().count("Events"), switches, peer.action_names())
            self.assertEqual(peer.push_event(NEW_SUPPORT), 1)
            self.assertEqual(peer.push_event(HANGUP), 1)
            self.assertEqual(watcher.recv_until(HANGUP.encode()), HANGUP.encode())
            self.assertEqual(watcher.request("unwatch"),
                             b"Response:Success\r\nMessage:Stopped watching 1 server(s)\r\n\r\n")
            self.assertEqual(watcher.request("unwatch -s 127.0.0.1"),
                             b"Response:Failure\r\nMessage:server is not watched.\r\n\r\n")
            # The last watcher left: events go back to what the operator set.
            self.assertTrue(wait_until(lambda: peer.events_state(0) == "off", 5))
            peer.push_event(NEW_SUPPORT)
            self.assertEqual(watcher.recv_quiet(0.3), b"")
            watcher.close()

    def test_a_watcher_that_leaves_switches_the_events_back(self):
        with AmiPeer() as peer, start(peer) as svc:
            first = watch(svc, "watch")
            second = watch(svc, "watch")
            self.assertTrue(wait_until(lambda: peer.events_state(0) == "on", 5))
            first.close()
            peer.push_event(HANGUP)
            self.assertEqual(second.recv_until(HANGUP.encode()), HANGUP.encode())
            second.close()
            self.assertTrue(wait_until(lambda: peer.events_state(0) == "off", 5))

    def test_the_primary_logs_in_with_the_events_it_is_to_have(self):
        # ([server] events, whether the primary's Login says "Events: off", whether the
        # events the server pushes after a login go ahead of the first Reply)
        for events, login_off, pushed in (("off", True, False), ("on", False, True)):
            with self.subTest(events=events), AmiPeer(push_after_login=True) as peer, \
                    start(peer, "", "events = %s\n" % events) as svc, svc.connect() as client:
                self.assertEqual(peer.action_names(0), ["Login", "Events"])
                self.assertEqual("Events: off\r\n" in peer.actions(0)[0], login_off)
                self.assertEqual(b"Event: FullyBooted" in client.request("ping"), pushed)
                self.assertEqual(peer.events_state(0), events)

    def test_a_reconnect_while_watching_switches_events_on_again(self):
        with AmiPeer() as peer, start(peer, "server_reconnect = 100\n") as svc:
            watcher = watch(svc, "watch")
            self.assertTrue(wait_until(lambda: peer.events_state(0) == "on", 5))
            peer.drop_all()
            self.assertTrue(wait_until(lambda: peer.connections() >= 2 and peer.events_state(peer.connections() - 1) == "on", 10))
            conn = peer.connections() - 1
            self.assertEqual(peer.action_names(conn), ["Login", "Events"])
            peer.push_event(HANGUP)
            self.assertEqual(watcher.recv_until(HANGUP.encode()), HANGUP.encode())
            watcher.close()

    def test_a_watch_follows_its_server_when_addserver_replaces_the_link(self):
        with AmiPeer() as old, AmiPeer() as new, start(old) as svc, svc.connect() as operator:
            watcher = watch(svc, "watch -e Hangup")
            self.assertTrue(wait_until(lambda: old.events_state(0) == "on", 5))
            self.assertEqual(operator.request("addserver -s 127.0.0.1 -p %d" % new.port),
                             b"Response:Success\r\nMessage:OK\r\n\r\n")
            self.assertRegex(operator.request("login -u admin -p secret"), rb"Response: Success\r\n")
            self.assertTrue(wait_until(lambda: new.events_state(0) == "on", 5))
            self.assertEqual(new.push_event(HANGUP), 1)
            self.assertEqual(watcher.recv_until(HANGUP.encode()), HANGUP.encode())
            self.assertEqual(watcher.request("unwatch"),
                             b"Response:Success\r\nMessage:Stopped watching 1 server(s)\r\n\r\n")
            new.push_event(HANGUP)
            self.assertEqual(watcher.recv_quiet(0.3), b"")
            watcher.close()

    def test_a_watcher_that_never_reads_is_disconnected_and_others_go_on(self):
        with AmiPeer() as peer, start(peer, "cmd_send_wait = 300\n") as svc:
            slow = socket.socket()
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            slow.connect(("127.0.0.1", svc.port))
            slow.sendall(b"watch\r\n")
            fast = watch(svc, "watch -e Hangup")
            # More events than every buffer between the service and the watcher holds.
            with open("/proc/sys/net/ipv4/tcp_wmem") as f:
                largest_send_buffer = int(f.read().split()[2])
            big = event("Newchannel", Channel="SIP/100", Data="x" * 16000)
            for _ in range(largest_send_buffer // 16000 + 50):
                peer.push_event(big)
            log = svc.wait_for_log("[WARNING] Client 127.0.0.1 took no Reply for 300 ms", 20)
            self.assertRegex(log, r"bytes not taken\); disconnected, missing \d+ events")
            peer.push_event(HANGUP)
            self.assertEqual(fast.recv_until(HANGUP.encode(), 10), HANGUP.encode())
            fast.close()
            slow.close()

    def test_the_console_shows_watched_events_escaped(self):
        with AmiPeer() as peer, start(peer) as svc:
            self.assertIn(b"Watching server", svc.console("watch -e Hangup"))
            peer.push_event(event("Hangup", Channel="SIP/1\x1b[2J"))
            svc.wait_for_output(b"Channel: SIP/1\\x1b[2J")
            self.assertIn(b"Stopped watching 1", svc.console("unwatch"))


class SharedSessionTest(unittest.TestCase):
    """What the primary session receives is every client's: no client may change it."""

    def test_no_client_blinds_the_watchers_and_the_console_keeps_events(self):
        refused = [
            ('action -a Filter -f Operation=Add -f "Filter=!Event: Hangup"', "Filter"),
            ("action -a Events -f EventMask=off", "Events"),
            ("events -m 0", "Events"),
            ("EVENTS", "Events"),
            ("action -a WaitEvent -f Timeout=1", "WaitEvent"),
            ("action -a Login -f Username=admin -f Secret=secret -f Events=off", "Login with Events"),
        ]
        with AmiPeer() as peer, start(peer) as svc, svc.connect() as other:
            watcher = watch(svc, "watch -e Hangup")
            sent = peer.actions()
            for line, change in refused:
                with self.subTest(line=line):
                    self.assertEqual(other.request(line), refused_on_the_port(change))
                    svc.wait_for_log('Refused command "%s" from 127.0.0.1: %s changes what every client receives'
                                     % (line.split()[0], change))
            # Nothing reached any session; the watcher is served as before.
            self.assertRegex(other.request("ping"), PING_REPLY)
            self.assertEqual(peer.actions()[:len(sent)], sent)
            self.assertEqual(peer.action_names()[len(sent):], ["Ping"])
            self.assertEqual(peer.push_event(HANGUP), 1)
            self.assertEqual(watcher.recv_until(HANGUP.encode()), HANGUP.encode())
            # The console is the operator's: its switch goes to the server; while someone
            # watches, the primary keeps its events on for them all the same.
            self.assertIn(b"Events: Off", svc.console("events -m 0"))
            self.assertTrue(wait_until(lambda: peer.action_names(0)[-2:] == ["Events", "Events"]
                                       and peer.events_state(0) == "on", 5), peer.actions(0))
            self.assertIn("EVENTMASK: OFF\r\n", peer.actions(0)[-2])
            self.assertEqual(peer.push_event(HANGUP), 1)
            self.assertEqual(watcher.recv_until(HANGUP.encode()), HANGUP.encode())
            # Once nobody watches, the operator's switch holds.
            self.assertIn(b"Stopped watching 1", watcher.request("unwatch"))
            self.assertTrue(wait_until(lambda: peer.events_state(0) == "off", 5))
            self.assertIn(b"Events: On", svc.console("events -m 1"))
            self.assertEqual(peer.events_state(0), "on")
            watcher.close()


class OutcomeWatchTest(unittest.TestCase):
    """An async originate's OriginateResponse reaches every session that takes call
    events: the primary (its events on for the watchers) and the link's outcome session."""

    def originate(self, svc):
        """Another client's async originate: its Reply (the Response and the outcome, once)
        and the originate's ActionID."""
        with svc.connect() as caller:
            reply = caller.request(AsyncOriginateTest.LINE, timeout=10)
        if reply.startswith(GREETING):
            reply = reply[len(GREETING):]
        response, outcome, rest = reply.split(b"\r\n\r\n", 2)
        self.assertEqual(rest, b"")
        self.assertIn(b"Message: Originate successfully queued", response)
        self.assertTrue(outcome.startswith(b"Event: OriginateResponse\r\n"), reply)
        aid = re.search(rb"ActionID: (\S+)", response).group(1)
        self.assertIn(b"ActionID: " + aid + b"\r\n", outcome)
        return aid

    def watched_outcomes(self, peer, watcher, sessions):
        """What the watcher got once the outcome reached every one of sessions (and a
        marker after it): the count of OriginateResponse blocks, and the bytes."""
        def reached():
            return all(any("OriginateResponse" in e for e in peer.session_events(c)) for c in sessions)
        self.assertTrue(wait_until(reached, 5), [peer.session_events(c) for c in range(peer.connections())])
        marker = event("Marker")
        self.assertEqual(peer.push_event(marker, event_class="system", conn=0), 1)
        got = watcher.recv_until(marker.encode(), 5) + watcher.recv_quiet(0.3)
        return got.count(b"Event: OriginateResponse"), got

    def test_a_watcher_gets_another_clients_outcome_once_in_either_order(self):
        # (the order the server sends the outcome in: the primary first, the outcome session first)
        for order in ("oldest", "newest"):
            with self.subTest(order=order), AmiPeer() as peer, start(peer, "server_sessions = 1\n") as svc:
                peer.originate_order = order
                peer.originate_gap = 0.1
                watcher = watch(svc, "watch -e OriginateResponse,Marker")
                plain = watch(svc, "watch -e Marker")
                aid = self.originate(svc)
                # The primary (0) and the outcome session (1) both got it.
                count, got = self.watched_outcomes(peer, watcher, (0, 1))
                self.assertEqual(count, 1, got)
                self.assertIn(b"ActionID: " + aid + b"\r\n", got)
                plain_got = plain.recv_until(b"Event: Marker\r\n", 5) + plain.recv_quiet(0.3)
                self.assertNotIn(b"OriginateResponse", plain_got)
                watcher.close()
                plain.close()

    def test_a_watcher_gets_the_outcome_the_primary_never_sees(self):
        with AmiPeer() as peer, start(peer, "server_sessions = 1\n") as svc:
            watcher = watch(svc, "watch -e OriginateResponse,Marker")
            # The operator narrows the primary's events to the system class: only the
            # outcome session takes the call's outcome.
            self.assertIn(b"Response: Success", svc.console("action -a Events -f EventMask=system"))
            self.assertEqual(peer.events_state(0), "system")
            aid = self.originate(svc)
            self.assertFalse(any("OriginateResponse" in e for e in peer.session_events(0)))
            count, got = self.watched_outcomes(peer, watcher, (1,))
            self.assertEqual(count, 1, got)
            self.assertIn(b"ActionID: " + aid + b"\r\n", got)
            watcher.close()


class ServersTest(unittest.TestCase):
    def test_servers_up_and_down(self):
        with AmiPeer() as peer:
            dead = socket.socket()
            dead.bind(("127.0.0.1", 0))
            dead_port = dead.getsockname()[1]
            dead.close()
            config = (BASE_CONFIG + "[server]\naddr = 127.0.0.1\nport = %d\nusername = admin\nsecret = secret\n"
                      % peer.port + "addserver = -s localhost -p %d\n" % dead_port)
            with Service(config) as svc:
                svc.ready()
                peer.wait_for_actions(2)
                with svc.connect() as client:
                    self.assertTrue(wait_until(lambda: b"State: up" in client.request("servers"), 10))
                    reply = client.request("servers")
                blocks = reply.split(b"\r\n\r\n")
                self.assertEqual(blocks[0], b"Response:Success\r\nServers: 2")
                up = [b for b in blocks if b.startswith(b"Server: 127.0.0.1\r\n")][0]
                down = [b for b in blocks if b.startswith(b"Server: localhost\r\n")][0]
                self.assertIn(b"Port: %d\r\nState: up\r\n" % peer.port, up)
                self.assertIn(b"User: admin\r\nEvents: off\r\n", up)
                self.assertNotIn(b"secret", reply)
                self.assertRegex(down, rb"State: (down|connecting)\r\n")
                self.assertNotIn(b"User:", down)


if __name__ == "__main__":
    unittest.main()
