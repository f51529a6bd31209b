"""Several manager sessions per server: a fast request is answered while a
slow one holds a session; logins, logoffs and events act on the sessions as
one link; an async originate waits for its outcome without holding a session."""

import re
import threading
import time
import unittest

from harness import BASE_CONFIG, AmiPeer, Service, block, wait_until

# The greeting the peer sent on connecting goes ahead of the first Reply.
PING_REPLY = re.compile(rb"^(Asterisk Call Manager/\S+\r\n)?Response: Success\r\nActionID: (\S+)\r\nPing: Pong\r\n")
GREETING = b"Asterisk Call Manager/7.0.3\r\n"
ORIGINATE = "originate -c Local/400@default -x 200 -ct default"


def server_section(port, extra=""):
    return ("[server]\naddr = 127.0.0.1\nport = %d\nusername = admin\nsecret = secret\n" % port) + extra


class start:
    """The service with one [server] section for the peer, started and ready."""

    def __init__(self, peer, settings="", section_extra=""):
        self.peer = peer
        self.svc = Service(BASE_CONFIG + settings + server_section(peer.port, section_extra))

    def __enter__(self):
        svc = self.svc.__enter__().ready()
        # The primary session is up once its login and events switch were answered.
        self.peer.wait_for_actions(2)
        wait_until(lambda: b"Connected to server" in svc.output(), 10)
        return svc

    def __exit__(self, *exc):
        self.svc.__exit__(*exc)


class SlowActionTest(unittest.TestCase):
    def test_a_fast_request_is_answered_while_slow_ones_hold_sessions(self):
        # With 4 sessions, up to 3 slow originates in flight still leave one for a ping.
        for slow_count in (1, 3):
            with self.subTest(slow=slow_count), AmiPeer() as peer:
                release = threading.Event()
                peer.set_rule("originate", until=release)
                with start(peer, "server_sessions = 4\n") as svc:
                    slow = send_slowly(peer, svc, slow_count)
                    with svc.connect() as fast:
                        self.assertRegex(fast.request("ping", timeout=10), PING_REPLY)
                    # The originates are still held by the server: no Reply yet.
                    for client in slow:
                        self.assertEqual(client.recv_quiet(0.05, 0.1), b"")
                    release.set()
                    for client in slow:
                        self.assertIn(b"Originate successfully queued", client.recv_reply(10))
                        client.close()
                    self.assertLessEqual(peer.connections(), 4)

    def test_one_session_keeps_the_wait(self):
        with AmiPeer() as peer:
            release = threading.Event()
            peer.set_rule("originate", until=release)
            with start(peer, "server_sessions = 1\n") as svc, svc.connect() as slow, svc.connect() as fast:
                slow.send(ORIGINATE + "\r\n")
                self.assertTrue(wait_for_count(peer, "Originate", 1))
                time.sleep(PAST_YOUNG)
                fast.send("ping\r\n")
                # The ping went out on the same session, behind the originate.
                self.assertEqual(fast.recv_quiet(0.3, 0.5), b"")
                release.set()
                self.assertIn(b"Originate successfully queued", slow.recv_reply(10))
                self.assertRegex(fast.recv_reply(10), PING_REPLY)
                self.assertEqual(peer.connections(), 1)


# A session whose requests in flight are all younger than 50 ms still takes
# more; a request sent later than this finds it busy.
PAST_YOUNG = 0.1


def send_slowly(peer, svc, count):
    """count clients, each with an originate the server holds, sent one after another."""
    clients = []
    for n in range(count):
        client = svc.connect()
        client.send(ORIGINATE + "\r\n")
        assert wait_for_count(peer, "Originate", n + 1)
        time.sleep(PAST_YOUNG)
        clients.append(client)
    return clients


def wait_for_count(peer, name, count, timeout=10.0):
    return wait_until(lambda: peer.action_names().count(name) >= count, timeout)


def open_extra_sessions(peer, svc, count):
    """Holds count originates on the server so that the link opens extra sessions;
    returns the release event and the clients waiting for them."""
    release = threading.Event()
    peer.set_rule("originate", until=release)
    return release, send_slowly(peer, svc, count)


class SessionsAsOneLinkTest(unittest.TestCase):
    def test_events_reach_one_reply_once(self):
        event = block("Event: PeerStatus", "Privilege: system,all", "Peer: SIP/100", "PeerStatus: Reachable")
        with AmiPeer() as peer, start(peer, "server_sessions = 3\n", "events = on\n") as svc:
            release, waiting = open_extra_sessions(peer, svc, 3)
            self.assertEqual(peer.connections(), 3)
            # Only the primary session takes events: the others logged in with them off.
            self.assertEqual(peer.push_event(event, event_class="system"), 1)
            release.set()
            replies = [client.recv_reply(10) for client in waiting]
            with svc.connect() as client:
                replies.append(client.request("ping"))
            self.assertEqual(sum(r.count(event.encode()) for r in replies), 1)
            for client in waiting:
                client.close()

    def test_login_and_logoff_act_on_every_session(self):
        with AmiPeer() as peer, start(peer, "server_sessions = 3\n") as svc:
            release, waiting = open_extra_sessions(peer, svc, 3)
            release.set()
            for client in waiting:
                client.recv_reply(10)
            sessions = peer.connections()
            self.assertEqual(sessions, 3)
            # Extra sessions log in with their events off.
            for conn in range(1, sessions):
                self.assertIn("Events: off\r\n", peer.actions(conn)[0])
                self.assertEqual(peer.events_state(conn), "off")
            with svc.connect() as client:
                self.assertIn(b"Authentication accepted", client.request("login -u admin -p secret"))
                for conn in range(sessions):
                    self.assertTrue(wait_until(lambda: peer.action_names(conn).count("Login") == 2, 10), conn)
                self.assertIn(b"Goodbye", client.request("logoff"))
            for conn in range(sessions):
                self.assertTrue(wait_until(lambda: "Logoff" in peer.action_names(conn), 10), conn)
            for client in waiting:
                client.close()

    def test_a_lost_extra_session_ends_its_own_requests_only(self):
        with AmiPeer() as peer, start(peer, "server_sessions = 2\n") as svc:
            release, waiting = open_extra_sessions(peer, svc, 2)
            # One originate each on the primary and on the extra session.
            self.assertEqual(peer.connections(), 2)
            extra = [conn for conn in range(2) if "Originate" in peer.action_names(conn) and conn != 0]
            self.assertEqual(extra, [1])
            peer.drop(1)
            # The second originate went out on the extra session: it ends with the link-down Reply.
            self.assertTrue(waiting[1].recv_reply(10).endswith(b"Response:Failure\r\nMessage:server link is down.\r\n\r\n"))
            release.set()
            self.assertIn(b"Originate successfully queued", waiting[0].recv_reply(10))
            with svc.connect() as client:
                self.assertRegex(client.request("ping"), PING_REPLY)
                self.assertIn(b"State: up\r\n", client.request("servers"))
            for client in waiting:
                client.close()

    def test_a_server_that_refuses_extra_sessions_keeps_the_link_working(self):
        with AmiPeer(max_sessions=1) as peer, start(peer, "server_sessions = 3\n") as svc:
            release = threading.Event()
            peer.set_rule("originate", until=release)
            slow = send_slowly(peer, svc, 1)[0]
            with svc.connect() as fast:
                fast.send("ping\r\n")
                svc.wait_for_log("refused the login the link sent after connecting", 10)
                # The refused session is not tried again for every request.
                more = svc.connect()
                more.send("ping\r\n")
                time.sleep(0.3)
                release.set()
                self.assertRegex(fast.recv_reply(10), PING_REPLY)
                self.assertRegex(more.recv_reply(10), PING_REPLY)
                more.close()
            self.assertIn(b"Originate successfully queued", slow.recv_reply(10))
            slow.close()
            self.assertEqual(peer.connections(), 2)
            self.assertEqual(svc.log_text().count("[WARNING]"), 1 + svc.log_text().count("listens on all interfaces"))


class AsyncOriginateTest(unittest.TestCase):
    LINE = "originate -c SIP/100 -x 200 -ct default -async -acc 7 -v X=1 -cid \"Bob <100>\" -t 5"

    def test_the_reply_is_the_response_and_the_outcome(self):
        for outcome in ("Success", "Failure"):
            with self.subTest(outcome=outcome), AmiPeer() as peer, start(peer, "server_sessions = 1\n") as svc:
                peer.originate_outcome = outcome
                with svc.connect() as client:
                    reply = client.request(self.LINE, timeout=10)
                if reply.startswith(GREETING):
                    reply = reply[len(GREETING):]
                response, event, rest = reply.split(b"\r\n\r\n", 2)
                self.assertEqual(rest, b"")
                aid = re.search(rb"ActionID: (\S+)", response).group(1)
                self.assertTrue(response.startswith(b"Response: Success\r\nActionID: " + aid))
                self.assertTrue(event.startswith(b"Event: OriginateResponse\r\n"), event)
                self.assertIn(b"ActionID: " + aid + b"\r\n", event)
                self.assertIn(b"Response: " + outcome.encode() + b"\r\n", event)
                originate = [a for a in peer.actions() if a.startswith("ACTION: Originate")]
                self.assertEqual(len(originate), 1)
                self.assertIn("Timeout: 5000\r\nCallerID: Bob <100>\r\nVariable: X=1\r\nAccount: 7\r\n"
                              "Async: true\r\n", originate[0])
                # The outcome came on a session of its own, never the primary, whose events stay off.
                events_session = [c for c in range(peer.connections()) if "Filter" in peer.action_names(c)]
                self.assertEqual(len(events_session), 1)
                self.assertNotEqual(events_session[0], 0)
                self.assertEqual(peer.action_names(events_session[0])[:3], ["Login", "Filter", "Events"])
                self.assertEqual(peer.events_state(0), "off")

    def test_the_event_session_counts_and_closes_when_quiet(self):
        with AmiPeer() as peer, start(peer, "server_sessions = 2\nserver_session_idle = 1500\n") as svc:
            with svc.connect() as client:
                self.assertIn(b"Event: OriginateResponse", client.request(self.LINE, timeout=10))
                self.assertEqual(peer.open_connections(), 2)  # the primary and the event session
                # While the event session is open it takes the second place: a slow
                # action holds the primary and a ping waits behind it.
                release = threading.Event()
                peer.set_rule("originate", until=release)
                with svc.connect() as slow:
                    slow.send("originate -c SIP/100 -x 200 -ct default\r\n")
                    self.assertTrue(wait_for_count(peer, "Originate", 2))
                    client.send("ping\r\n")
                    self.assertEqual(client.recv_quiet(0.3, 1), b"")
                    self.assertEqual(peer.open_connections(), 2)
                    release.set()
                    self.assertIn(b"Originate successfully queued", slow.recv_reply(5))
                    self.assertIn(b"Pong", client.recv_reply(5))
                peer.set_rule("originate")
                # Quiet for server_session_idle: it closes, and the place is free again.
                self.assertTrue(wait_until(lambda: peer.open_connections() == 1, 5))
                self.assertIn(b"Event: OriginateResponse", client.request(self.LINE, timeout=10))

    def test_the_outcome_reaches_no_other_reply(self):
        with AmiPeer() as peer, start(peer, "", "events = on\n") as svc:
            peer.originate_result_delay = 0.5
            with svc.connect() as caller, svc.connect() as other:
                caller.send(self.LINE + "\r\n")
                self.assertTrue(wait_for_count(peer, "Originate", 1))
                # Other traffic before and after the outcome.
                first = other.request("ping")
                reply = caller.recv_reply(10)
                second = other.request("ping")
            self.assertIn(b"Event: OriginateResponse", reply)
            self.assertEqual(reply.count(b"Event: OriginateResponse"), 1)
            for r in (first, second):
                self.assertNotIn(b"OriginateResponse", r)


if __name__ == "__main__":
    unittest.main()
