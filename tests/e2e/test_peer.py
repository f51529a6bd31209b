"""The scripted manager-interface peer itself, over real sockets on 127.0.0.1.
These tests need no service binary."""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

from harness import SOURCE, AmiPeer, Chaos, Client, block, wait_until

GREETING = b"Asterisk Call Manager/7.0.3\r\n"
TRANSCRIPTS = os.environ.get("TOLVANE_TRANSCRIPTS") or os.path.join(
    SOURCE, "tests", "fixtures", "ami-transcripts")


def action(name, *fields, aid="4027185617.Ast"):
    """An action block framed the way the service frames it."""
    lines = ["ACTION: " + name] + list(fields) + (["ActionID: " + aid] if aid else [])
    return block(*lines).encode("latin-1")


def heads(data):
    """First line of each block of data."""
    return [b.split(b"\r\n")[0] for b in data.split(b"\r\n\r\n") if b]


def fields(block_bytes):
    """(name, value) pairs of one block, in order."""
    return [tuple(line.split(b": ", 1)) for line in block_bytes.split(b"\r\n") if line]


def until_blocks(count):
    """recv_until condition: count whole blocks have arrived."""
    return lambda b: b.count(b"\r\n\r\n") >= count


class PeerTest(unittest.TestCase):
    def setUp(self):
        self.peer = AmiPeer()
        self.addCleanup(self.peer.close)

    def client(self):
        c = Client(self.peer.port, timeout=2.0)
        self.addCleanup(c.close)
        self.assertEqual(c.recv_until(GREETING, 2.0), GREETING)
        return c

    def test_greeting_alone_on_connect(self):
        c = self.client()
        self.assertEqual(c.recv_quiet(0.2), b"")
        self.assertTrue(self.peer.wait_for_connections(1, 1.0))
        self.assertEqual(self.peer.connections(), 1)

    def test_login_answers_and_echoes_actionid(self):
        ok = b"Response: Success\r\nActionID: %s\r\nMessage: Authentication accepted\r\n\r\n"
        bad = b"Response: Error\r\nActionID: %s\r\nMessage: Authentication failed\r\n\r\n"
        cases = [("admin", "secret", ok), ("admin", "wrong", bad), ("root", "secret", bad),
                 ("admin", "", bad), ("Admin", "secret", bad)]
        c = self.client()
        for n, (user, secret, expected) in enumerate(cases):
            with self.subTest(user=user, secret=secret):
                aid = "1234567%d.Ast" % n
                c.send(action("Login", "Username: " + user, "Secret: " + secret, aid=aid))
                self.assertEqual(c.recv_reply(), expected % aid.encode())

    def test_login_pushes_boot_events_when_asked(self):
        self.peer.push_after_login = True
        c = self.client()
        c.send(action("Login", "Username: admin", "Secret: secret", aid="9.Ast"))
        got = c.recv_until(lambda b: b.count(b"\r\n\r\n") == 3)
        self.assertTrue(got.startswith(b"Response: Success\r\nActionID: 9.Ast\r\n"
                                       b"Message: Authentication accepted\r\n\r\nEvent: FullyBooted\r\n"))
        self.assertEqual(heads(got), [b"Response: Success", b"Event: FullyBooted", b"Event: SuccessfulAuth"])
        self.assertIn(b"AccountID: admin\r\n", got)
        self.assertEqual(c.recv_quiet(0.2), b"")
        # Only to a session that takes their class (FullyBooted: system, SuccessfulAuth: security).
        for events, pushed in (("off", []), ("system", [b"Event: FullyBooted"]),
                               ("security,call", [b"Event: SuccessfulAuth"])):
            with self.subTest(events=events):
                c = self.client()
                c.send(action("Login", "Username: admin", "Secret: secret", "Events: " + events, aid="9.Ast"))
                self.assertEqual(heads(c.recv_quiet(0.2)), [b"Response: Success"] + pushed)

    def test_transcripts_replayed_byte_for_byte(self):
        # Exchanges whose answer carries nothing that changes with time, in transcript order
        # (13 sets the variable that 14 reads).
        numbers = ["04", "07", "08", "09", "12", "13", "14", "15", "16", "17", "18", "19", "20",
                   "23", "24", "25", "26", "28", "29", "31", "32", "34", "37"]
        if not os.path.isdir(TRANSCRIPTS):
            self.skipTest("no transcripts at " + TRANSCRIPTS)
        files = {n: [f for f in os.listdir(TRANSCRIPTS) if f.startswith(n + "-")] for n in numbers}
        c = self.client()
        for n in numbers:
            stem = os.path.join(TRANSCRIPTS, files[n][0].rsplit(".", 1)[0])
            with open(stem + ".request", "rb") as f:
                request = f.read()
            with open(stem + ".response", "rb") as f:
                expected = f.read()
            with self.subTest(transcript=os.path.basename(stem)):
                c.send(request)
                self.assertEqual(c.recv_until(expected, 2.0), expected)
        self.assertTrue(c.wait_closed(2.0))  # 37 is Logoff
        self.assertEqual(c.buffer, b"")

    def test_ping_answer(self):
        c = self.client()
        c.send(action("Ping", aid="55.Ast"))
        self.assertRegex(c.recv_reply(), rb"\AResponse: Success\r\nActionID: 55\.Ast\r\nPing: Pong\r\n"
                                         rb"Timestamp: \d+\.\d{6}\r\n\r\n\Z")

    def test_status_list_sequence(self):
        c = self.client()
        c.send(action("Status", "Channel: ", aid="77.Ast"))
        got = c.recv_until(b"Event: StatusComplete\r\nActionID: 77.Ast\r\nEventList: Complete\r\n"
                           b"ListItems: 2\r\nItems: 2\r\n\r\n")
        self.assertEqual(heads(got), [b"Response: Success", b"Event: Status", b"Event: Status",
                                      b"Event: StatusComplete"])
        self.assertTrue(got.startswith(b"Response: Success\r\nActionID: 77.Ast\r\nEventList: start\r\n"
                                       b"Message: Channel status will follow\r\n\r\n"))
        self.assertEqual(got.count(b"ActionID: 77.Ast\r\n"), 4)
        c.send(action("Status", "Channel: " + self.peer.channels[1], aid="78.Ast"))
        got = c.recv_until(b"ListItems: 1\r\nItems: 1\r\n\r\n")
        self.assertEqual(heads(got), [b"Response: Success", b"Event: Status", b"Event: StatusComplete"])
        self.assertIn(b"Channel: " + self.peer.channels[1].encode() + b"\r\n", got)

    def test_list_answers(self):
        # action, its completion head, number of listed events
        cases = [("Sippeers", b"Event: PeerlistComplete", 2), ("QueueStatus", b"Event: QueueStatusComplete", 1),
                 ("ParkedCalls", b"Event: ParkedCallsComplete", 0)]
        c = self.client()
        for name, complete, items in cases:
            with self.subTest(action=name):
                c.send(action(name, aid="L.Ast"))
                got = c.recv_until(lambda b: b"EventList: Complete\r\n" in b and b.endswith(b"\r\n\r\n"))
                self.assertIn(b"EventList: Complete\r\nListItems: %d\r\n" % items, got)
                self.assertEqual(heads(got)[0], b"Response: Success")
                self.assertEqual(heads(got)[-1], complete)
                self.assertEqual(len(heads(got)), items + 2)
                self.assertEqual(got.count(b"ActionID: L.Ast\r\n"), items + 2)

    def test_hangup_single_block_or_list(self):
        c = self.client()
        c.send(action("Hangup", "Channel: SIP/100-1", aid="h1"))
        self.assertEqual(c.recv_reply(), b"Response: Success\r\nActionID: h1\r\nMessage: Channel Hungup\r\n\r\n")
        self.peer.hangup_list = True
        c.send(action("Hangup", "Channel: SIP/100-1", aid="h2"))
        got = c.recv_until(b"EventList: Complete\r\nListItems: 1\r\n\r\n")
        self.assertEqual(heads(got), [b"Response: Success", b"Event: ChannelHungup", b"Event: HangupComplete"])

    def test_records_every_block_byte_for_byte(self):
        a, b = self.client(), self.client()
        first = b"action: ping\r\nactionid: x1\r\n\r\n"
        second = b"ACTION: Events\r\nEVENTMASK: OFF\r\nActionID: x2\r\n\r\n"
        third = b"ACTION: Ping\r\nActionID: x3\r\n\r\n"
        a.send(first + second)                  # two blocks in one send
        b.send(third[:9])                       # one block in three sends
        time.sleep(0.1)
        b.send(third[9:20])
        time.sleep(0.1)
        b.send(third[20:])
        self.assertRegex(a.recv_until(b"\r\n\r\n"), rb"\AResponse: Success\r\nActionID: x1\r\nPing: Pong\r\n")
        self.assertEqual(a.recv_reply(), b"Response: Success\r\nActionID: x2\r\nEvents: Off\r\n\r\n")
        self.assertIn(b"ActionID: x3\r\n", b.recv_reply())
        self.assertEqual(self.peer.records(), [(0, first), (0, second), (1, third)])
        self.assertEqual(self.peer.actions(conn=1), [third.decode()])
        self.assertEqual(self.peer.action_names(), ["ping", "Events", "Ping"])
        self.assertEqual(self.peer.received(1), third)

    def test_wait_for_actions_is_bounded(self):
        start = time.monotonic()
        self.assertEqual(self.peer.wait_for_actions(1, timeout=0.2), [])
        self.assertLess(time.monotonic() - start, 1.0)

    def test_answer_in_pieces(self):
        self.peer.set_rule("ping", pieces=[7, 12], pause=0.25)
        c = self.client()
        c.send(action("Ping", aid="p.Ast"))
        reads = []
        c.sock.settimeout(2.0)
        for _ in range(3):
            reads.append(c.sock.recv(4096))
        whole = b"".join(reads)
        self.assertEqual([len(r) for r in reads], [7, 12, len(whole) - 19])
        self.assertRegex(whole, rb"\AResponse: Success\r\nActionID: p\.Ast\r\nPing: Pong\r\nTimestamp: .*\r\n\r\n\Z")

    def test_answer_cut_after_text(self):
        self.peer.set_rule("status", pieces=["Event: StatusComplete\r\n", "no such text"], pause=0.25)
        c = self.client()
        c.send(action("Status", "Channel: ", aid="t.Ast"))
        c.sock.settimeout(2.0)
        first = c.sock.recv(65536)
        self.assertTrue(first.endswith(b"\r\n\r\nEvent: StatusComplete\r\n"), first)
        second = c.sock.recv(65536)  # a text not found takes the whole rest
        self.assertEqual(second, b"ActionID: t.Ast\r\nEventList: Complete\r\nListItems: 2\r\nItems: 2\r\n\r\n")

    def test_silence_and_delay(self):
        self.peer.set_rule("ping", silent=True)
        self.peer.set_rule("events", delay=0.3)
        c = self.client()
        c.send(action("Ping", aid="s1"))
        self.assertEqual(c.recv_quiet(0.3), b"")
        start = time.monotonic()
        c.send(action("Events", "EVENTMASK: ON", aid="s2"))
        self.assertEqual(c.recv_reply(), b"Response: Success\r\nActionID: s2\r\nEvents: On\r\n\r\n")
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(self.peer.action_names(), ["Ping", "Events"])

    def test_a_detached_answer_comes_after_later_ones(self):
        self.peer.set_rule("events", delay=0.3, detach=True)
        c = self.client()
        c.send(action("Events", "EVENTMASK: ON", aid="e1") + action("Ping", aid="p2"))
        self.assertIn(b"ActionID: p2\r\n", c.recv_reply(2.0))
        self.assertEqual(c.recv_reply(2.0), b"Response: Success\r\nActionID: e1\r\nEvents: On\r\n\r\n")

    def test_connections_are_served_concurrently(self):
        self.peer.set_rule("ping", delay=1.0)
        slow, quick = self.client(), self.client()
        slow.send(action("Ping", aid="slow"))
        self.assertEqual(self.peer.wait_for_actions(1, 1.0)[0], action("Ping", aid="slow").decode())
        quick.send(action("Logoff", aid="q"))
        self.assertEqual(quick.recv_reply(0.5),
                         b"Response: Goodbye\r\nActionID: q\r\nMessage: Thanks for all the fish.\r\n\r\n")
        self.assertTrue(quick.wait_closed(1.0))
        self.assertIn(b"ActionID: slow\r\n", slow.recv_reply(3.0))

    def test_drops(self):
        status = action("Status", "Channel: ", aid="d.Ast")
        whole, _ = self.peer.answer(status.decode())
        cut = whole.index("Event: StatusComplete")
        # drop_at, bytes that arrive before the connection closes
        cases = [(0, b""), (10, b"Response: "), ("Event: StatusComplete", whole[:cut].encode()),
                 ("no such text", whole.encode())]
        for drop_at, expected in cases:
            with self.subTest(drop_at=drop_at):
                self.peer.set_rule("status", drop_at=drop_at)
                c = self.client()
                c.send(status)
                self.assertTrue(c.wait_closed(2.0))
                self.assertEqual(c.buffer, expected)

    def test_chaos_misbehaves_as_its_shares_say_and_stops(self):
        ping = action("Ping", aid="c.Ast")
        login = action("Login", "Username: admin", "Secret: secret", aid="l.Ast")
        quiet = dict(late=0, out_of_order=0, pieces=0, cut=0, missing=0, drop=0, refuse_login=0,
                     storm_every=0, drop_every=0)
        # share set to 1, what the client sees: the answer (None: nothing), and whether it closes
        head = b"Response: Success\r\nActionID: c.Ast\r\nPing: Pong\r\nTimestamp: "
        cases = [({}, b"Ping: Pong", False), ({"missing": 1}, None, False), ({"drop": 1}, b"", True),
                 ({"cut": 1}, head, True), ({"refuse_login": 1}, b"Authentication failed", False)]
        for share, expected, closes in cases:
            with self.subTest(share=share):
                self.peer.start_chaos(Chaos(seed=3, **dict(quiet, **share)))
                c = self.client()
                c.send(login if "refuse_login" in share else ping)
                if closes:
                    self.assertTrue(c.wait_closed(2.0))
                    # Nothing, or a piece of the answer that stops short of its end.
                    got = c.buffer
                    self.assertTrue(bool(got) == bool(expected) and not got.endswith(b"\r\n\r\n") and
                                    (expected.startswith(got) or got.startswith(expected)), got)
                elif expected is None:
                    self.assertEqual(c.recv_quiet(0.3), b"")
                else:
                    self.assertIn(expected, c.recv_reply(2.0))
                self.peer.stop_chaos()
                c.send(ping)
                if not closes:
                    self.assertIn(b"Ping: Pong", c.recv_reply(2.0))

    def test_chaos_storms_reach_only_sessions_taking_events(self):
        on, off = self.client(), self.client()
        on.send(action("Login", "Username: admin", "Secret: secret", aid="1"))
        off.send(action("Login", "Username: admin", "Secret: secret", "Events: off", aid="2"))
        on.recv_reply(2.0)
        off.recv_reply(2.0)
        self.peer.start_chaos(Chaos(seed=5, storm_every=0.05, storm_size=5, drop_every=0))
        self.assertIn(b"Storm: ", on.recv_until(b"Storm: ", 2.0))
        self.peer.stop_chaos()
        self.assertEqual(off.recv_quiet(0.2), b"")

    def test_a_slow_reader_gets_every_byte_pushed(self):
        reader = socket.socket()
        self.addCleanup(reader.close)
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        reader.connect(("127.0.0.1", self.peer.port))
        self.assertTrue(self.peer.wait_for_connections(1, 2.0))
        # The greeting first: the push goes out on another thread and may not overtake it.
        got = bytearray()
        reader.settimeout(5.0)
        while len(got) < len(GREETING):
            chunk = reader.recv(len(GREETING) - len(got))
            self.assertTrue(chunk)
            got += chunk
        big = b"x" * (4 * 1024 * 1024)
        pushed = []
        pusher = threading.Thread(target=lambda: pushed.append(self.peer.push(big, conn=0)), daemon=True)
        pusher.start()
        time.sleep(0.5)  # longer than the peer's socket time-out: the send must wait, not give up
        while len(got) < len(GREETING) + len(big):
            chunk = reader.recv(65536)
            self.assertTrue(chunk)
            got += chunk
        pusher.join(5.0)
        self.assertEqual(pushed, [1])
        self.assertEqual(bytes(got), GREETING + big)

    def test_fixed_reply_events_around_and_times(self):
        self.peer.set_rule("queues", reply="Response: Follows\r\nActionID: {actionid}\r\n\r\n",
                           before=[block("Event: Before", "ActionID: {actionid}")],
                           after=[block("Event: After")], times=1)
        c = self.client()
        c.send(action("Queues", aid="f1"))
        self.assertEqual(c.recv_until(b"Event: After\r\n\r\n"),
                         b"Event: Before\r\nActionID: f1\r\n\r\nResponse: Follows\r\nActionID: f1\r\n\r\n"
                         b"Event: After\r\n\r\n")
        c.send(action("Queues", aid="f2"))       # the rule has served its one time
        self.assertEqual(c.recv_reply(), b"Response: Error\r\nActionID: f2\r\nMessage: Invalid/unknown command: "
                                         b"Queues. Use Action: ListCommands to show available commands.\r\n\r\n")

    def test_default_rule_applies_to_every_action(self):
        self.peer.set_rule(None, close_after=True)
        c = self.client()
        c.send(action("Originate", "Channel: Local/200@default", aid="o"))
        self.assertEqual(c.recv_reply(),
                         b"Response: Success\r\nActionID: o\r\nMessage: Originate successfully queued\r\n\r\n")
        self.assertTrue(c.wait_closed(2.0))

    def test_push_reaches_every_open_connection(self):
        a, b = self.client(), self.client()
        event = block("Event: Newchannel", "Channel: SIP/100-1")
        self.assertEqual(self.peer.push(event), 2)
        self.assertEqual(a.recv_reply(), event.encode())
        self.assertEqual(b.recv_reply(), event.encode())
        self.assertEqual(self.peer.push("x", conn=1), 1)
        self.assertEqual(b.recv_until(b"x"), b"x")
        self.assertEqual(a.recv_quiet(0.2), b"")

    def test_refuse_and_close(self):
        self.peer.refuse = True
        c = Client(self.peer.port, timeout=2.0)
        self.addCleanup(c.close)
        self.assertTrue(c.wait_closed(2.0))
        self.assertEqual(c.buffer, b"")
        self.peer.refuse = False
        d = self.client()
        self.peer.close()
        self.assertTrue(d.wait_closed(2.0))
        with self.assertRaises(OSError):
            Client(self.peer.port, timeout=1.0)

    def test_standalone_prints_port_and_serves(self):
        tool = os.path.join(SOURCE, "tools", "ami_peer.py")
        proc = subprocess.Popen([sys.executable, tool, "--port", "0", "--push-after-login"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(5)))
        port = int(proc.stdout.readline())
        with Client(port, timeout=2.0) as c:
            self.assertEqual(c.recv_until(GREETING), GREETING)
            c.send(action("Login", "Username: admin", "Secret: secret", aid="a"))
            self.assertEqual(heads(c.recv_until(lambda b: b.count(b"\r\n\r\n") == 3)),
                             [b"Response: Success", b"Event: FullyBooted", b"Event: SuccessfulAuth"])
        proc.terminate()
        self.assertEqual(proc.wait(5), 0)
        proc.stdout.close()
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0)



class SessionTest(unittest.TestCase):
    """What a real server keeps per manager session: the order of its actions, its events
    state and filters, its login, and how many sessions it serves."""

    def setUp(self):
        self.peer = AmiPeer()
        self.addCleanup(self.peer.close)

    def client(self, login=False, events=None):
        c = Client(self.peer.port, timeout=2.0)
        self.addCleanup(c.close)
        self.assertEqual(c.recv_until(GREETING, 2.0), GREETING)
        if login:
            extra = ["Events: " + events] if events is not None else []
            c.send(action("Login", "Username: admin", "Secret: secret", *extra, aid="login"))
            self.assertEqual(c.recv_reply(), b"Response: Success\r\nActionID: login\r\n"
                                             b"Message: Authentication accepted\r\n\r\n")
        return c

    def quiet_until_marker(self, c, conn):
        """Everything c received before a marker pushed now behind anything already sent to it."""
        self.assertEqual(self.peer.push("Event: Marker\r\n\r\n", conn=conn), 1)
        return c.recv_until(b"Event: Marker\r\n\r\n")[:-len(b"Event: Marker\r\n\r\n")]

    def test_a_slow_action_holds_its_own_session_only(self):
        go = threading.Event()
        ways = [("held until released", lambda: self.peer.set_rule("originate", until=go, times=1), go.set),
                ("rule delay", lambda: self.peer.set_rule("originate", delay=1.5, times=1), None),
                ("slow_actions", lambda: setattr(self.peer, "slow_actions", {"ORIGINATE": 1.5}), None)]
        for n, (way, make_slow, release) in enumerate(ways):
            with self.subTest(way=way):
                self.peer.slow_actions = {}
                make_slow()
                slow, quick = self.client(), self.client()
                slow_index, quick_index = 2 * n, 2 * n + 1
                originate = action("Originate", "Channel: Local/200@default", "Exten: 300", aid="o%d" % n)
                slow.send(originate + action("Ping", aid="after%d" % n))
                wait_until(lambda: self.peer.actions(slow_index), 2.0)
                quick.send(action("Ping", aid="q%d" % n))
                self.assertIn(b"ActionID: q%d\r\n" % n, quick.recv_reply(1.0))
                # The held session has not even taken its next action in yet.
                self.assertEqual(self.peer.actions(slow_index), [originate.decode()])
                self.assertEqual(self.peer.actions(quick_index), [action("Ping", aid="q%d" % n).decode()])
                if release:
                    release()
                got = slow.recv_until(until_blocks(2), 4.0)
                self.assertEqual(re.findall(rb"ActionID: (\S+)\r\n", got), [b"o%d" % n, b"after%d" % n])

    def test_an_async_originate_is_never_held(self):
        self.peer.slow_actions = {"originate": 30.0}
        self.peer.originate_result_delay = 0.0
        c = self.client(login=True)
        c.send(action("Originate", "Channel: Local/200@default", "Async: true", aid="a1"))
        self.assertEqual(c.recv_reply(2.0),
                         b"Response: Success\r\nActionID: a1\r\nMessage: Originate successfully queued\r\n\r\n")

    def test_events_state_per_session(self):
        # Login's Events field (None: none given), then an Events action's mask (None: none sent),
        # the class of the pushed event, whether it arrives, the state shown.
        cases = [(None, None, "call", True, "on"),
                 ("off", None, "call", False, "off"),
                 ("on", None, "dialplan", True, "on"),
                 ("call,system", None, "call", True, "call,system"),
                 ("call,system", None, "dialplan", False, "call,system"),
                 ("off", "on", "security", True, "on"),
                 ("off", "call", "call", True, "call"),
                 ("on", "off", "call", False, "off"),
                 ("on", "system", "call", False, "system"),
                 ("on", "2", "call", True, "call"),
                 ("off", "call,all", "agent", True, "on"),
                 ("on", "bogus", "call", False, "off")]
        for n, (login_events, mask, event_class, arrives, state) in enumerate(cases):
            with self.subTest(login=login_events, mask=mask, event_class=event_class):
                c = self.client(login=True, events=login_events)
                if mask is not None:
                    c.send(action("Events", "EventMask: " + mask, aid="m"))
                    self.assertEqual(c.recv_reply(), b"Response: Success\r\nActionID: m\r\nEvents: %s\r\n\r\n"
                                     % (b"Off" if state == "off" else b"On"))
                self.assertEqual(self.peer.events_state(n), state)
                self.assertTrue(self.peer.logged_in(n))
                event = block("Event: Probe", "Privilege: %s,all" % event_class, "Case: %d" % n)
                self.assertEqual(self.peer.push_event(event, event_class, conn=n), int(arrives))
                self.assertEqual(self.quiet_until_marker(c, n), event.encode() if arrives else b"")
                self.assertEqual(self.peer.session_events(n), [event] if arrives else [])

    def test_no_events_without_login_or_after_logoff(self):
        anon, member = self.client(), self.client(login=True)
        event = block("Event: Newchannel", "Privilege: call,all", "Channel: SIP/100-1")
        self.assertEqual((self.peer.logged_in(0), self.peer.events_state(0)), (False, "off"))
        self.assertEqual(self.peer.push_event(event), 1)
        self.assertEqual(self.quiet_until_marker(anon, 0), b"")
        self.assertEqual(member.recv_reply(), event.encode())
        anon.send(action("Events", "EventMask: on", aid="e"))  # answered, yet no login: still no events
        self.assertEqual(anon.recv_reply(), b"Response: Success\r\nActionID: e\r\nEvents: On\r\n\r\n")
        self.assertEqual(self.peer.push_event(event, conn=0), 0)
        member.send(action("Logoff", aid="bye"))
        self.assertTrue(member.wait_closed(2.0))
        self.assertEqual((self.peer.logged_in(1), self.peer.events_state(1)), (False, "off"))
        self.assertEqual(self.peer.push_event(event), 0)
        # push() still reaches every open connection, events state or not
        self.assertEqual(self.peer.push(event), 1)
        self.assertEqual(anon.recv_reply(), event.encode())

    def test_an_event_never_lands_inside_an_answer(self):
        self.peer.set_rule("status", pieces=["EventList: start\r\n"], pause=0.3)
        c = self.client(login=True)
        c.send(action("Status", "Channel: ", aid="s"))
        first = c.recv_until(b"EventList: start\r\n")
        event = block("Event: Newchannel", "Privilege: call,all")
        self.assertEqual(self.peer.push_event(event), 1)  # waits for the answer to be out
        rest = c.recv_until(event.encode())
        whole, _ = self.peer.answer(action("Status", "Channel: ", aid="s").decode())
        self.assertEqual(first + rest, whole.encode() + event.encode())

    def test_event_class_taken_from_privilege(self):
        c = self.client(login=True, events="system")
        booted = block("Event: FullyBooted", "Privilege: system,all", "Status: Fully Booted")
        call = block("Event: Newstate", "Privilege: call,all")
        self.assertEqual([self.peer.push_event(e, None) for e in (booted, call)], [1, 0])
        self.assertEqual(self.quiet_until_marker(c, 0), booted.encode())

    def test_filters(self):
        response = block("Event: OriginateResponse", "Privilege: call,all", "Channel: SIP/100-1")
        newchannel = block("Event: Newchannel", "Privilege: call,all", "Channel: Local/200@default-1;1")
        hangup = block("Event: Hangup", "Privilege: call,all", "Channel: SIP/100-1")
        # filters added in order, the events that pass
        cases = [([], [response, newchannel, hangup]),
                 (["Event: OriginateResponse"], [response]),
                 (["Event: OriginateResponse", "Event: Hangup"], [response, hangup]),
                 (["Event: (Hangup|Newchannel)"], [newchannel, hangup]),
                 (["!Channel: SIP/"], [newchannel]),
                 (["Event: Hangup", "!Channel: SIP/"], []),
                 (["^Event: New"], [newchannel])]
        for n, (filters, passing) in enumerate(cases):
            with self.subTest(filters=filters):
                c = self.client(login=True)
                for rx in filters:
                    c.send(action("Filter", "Operation: Add", "Filter: " + rx, aid="f"))
                    self.assertEqual(c.recv_reply(), b"Response: Success\r\nActionID: f\r\n"
                                                     b"Message: Filter Added Successfully\r\n\r\n")
                reached = [self.peer.push_event(e, conn=n) for e in (response, newchannel, hangup)]
                self.assertEqual(reached, [int(e in passing) for e in (response, newchannel, hangup)])
                self.assertEqual(self.quiet_until_marker(c, n), "".join(passing).encode())

    def test_filter_errors(self):
        cases = [(["Operation: Add", "Filter: Event: (unclosed"],
                  b"Filter did not compile.  Check the syntax of the filter given."),
                 (["Operation: Remove", "Filter: Event: Hangup"], b"Unknown operation"),
                 (["Filter: Event: Hangup"], b"Unknown operation")]
        c = self.client(login=True)
        for lines, message in cases:
            with self.subTest(lines=lines):
                c.send(action("Filter", *lines, aid="fe"))
                self.assertEqual(c.recv_reply(), b"Response: Error\r\nActionID: fe\r\nMessage: " + message + b"\r\n\r\n")
        event = block("Event: Newchannel", "Privilege: call,all")
        self.assertEqual(self.peer.push_event(event), 1)  # no filter was added

    def test_async_originate_response_reaches_sessions_taking_call_events(self):
        self.peer.originate_result_delay = 0.01
        origin = self.client(login=True)                      # 0
        deaf = self.client(login=True, events="off")          # 1
        system = self.client(login=True, events="system")     # 2
        filtered = self.client(login=True)                    # 3
        filtered.send(action("Filter", "Operation: Add", "Filter: Event: Hangup", aid="f"))
        filtered.recv_reply()
        anon = self.client()                                  # 4: never logged in
        listener = self.client(login=True, events="call")     # 5
        origin.send(b"ACTION: Originate\r\nChannel: Local/200@default\r\nExten: 300\r\nContext: default\r\n"
                    b"Priority: 1\r\nAsync: true\r\nActionID: 4817259902.Ast\r\n\r\n")
        self.assertEqual(origin.recv_reply(), b"Response: Success\r\nActionID: 4817259902.Ast\r\n"
                                              b"Message: Originate successfully queued\r\n\r\n")
        event = origin.recv_reply()
        # the field names and order of a real server's OriginateResponse
        self.assertEqual([name for name, _ in fields(event)],
                         [b"Event", b"Privilege", b"ActionID", b"Response", b"Channel", b"Context", b"Exten",
                          b"Reason", b"Uniqueid", b"CallerIDNum", b"CallerIDName"])
        values = dict(fields(event))
        self.assertEqual({k: values[k] for k in (b"Event", b"Privilege", b"ActionID", b"Response", b"Context",
                                                   b"Exten", b"Reason", b"CallerIDNum")},
                         {b"Event": b"OriginateResponse", b"Privilege": b"call,all", b"ActionID": b"4817259902.Ast",
                          b"Response": b"Success", b"Context": b"default", b"Exten": b"300", b"Reason": b"4",
                          b"CallerIDNum": b"<unknown>"})
        self.assertRegex(values[b"Channel"], rb"\ALocal/200@default-[0-9a-f]{8};1\Z")
        self.assertEqual(listener.recv_reply(), event)  # the last session in line: the others are done
        for c, n in ((deaf, 1), (system, 2), (filtered, 3), (anon, 4)):
            with self.subTest(session=n):
                self.assertEqual(self.quiet_until_marker(c, n), b"")
                self.assertEqual(self.peer.session_events(n), [])
        self.assertEqual(self.peer.session_events(0), [event.decode()])

    def test_the_outcome_goes_session_by_session_in_the_order_asked(self):
        # (originate_order, the session that gets the outcome first)
        for order, first in (("oldest", 0), ("newest", 1), ([1], 1), ([0, 1], 0)):
            with self.subTest(order=order):
                self.peer = AmiPeer()
                self.addCleanup(self.peer.close)
                self.peer.originate_result_delay = 0.01
                self.peer.originate_gap = 0.5
                self.peer.originate_order = order
                sessions = (self.client(login=True, events="call"), self.client(login=True, events="call"))
                sessions[0].send(action("Originate", "Channel: Local/200@default", "Exten: 300", "Async: true",
                                        aid="o"))
                self.assertIn(b"Message: Originate successfully queued", sessions[0].recv_reply())
                event = sessions[first].recv_reply()
                self.assertTrue(event.startswith(b"Event: OriginateResponse\r\n"), event)
                self.assertEqual(self.peer.session_events(1 - first), [])  # its copy waits out the gap
                self.assertEqual(sessions[1 - first].recv_reply(), event)

    def test_originate_outcomes(self):
        # async, outcome -> the answer's message line, the OriginateResponse's Response and Reason
        cases = [(True, "Success", b"Response: Success\r\nActionID: x\r\nMessage: Originate successfully queued",
                  (b"Success", b"4")),
                 (True, "Failure", b"Response: Success\r\nActionID: x\r\nMessage: Originate successfully queued",
                  (b"Failure", b"0")),
                 (False, "Success", b"Response: Success\r\nActionID: x\r\nMessage: Originate successfully queued",
                  None),
                 (False, "Failure", b"Response: Error\r\nActionID: x\r\nMessage: Originate failed", None)]
        self.peer.originate_result_delay = 0.01
        for n, (is_async, outcome, answer, result) in enumerate(cases):
            with self.subTest(is_async=is_async, outcome=outcome):
                self.peer.originate_outcome = outcome
                c = self.client(login=True)
                c.send(action("Originate", "Channel: SIP/100", "Application: Wait", "Data: 1",
                              "CallerID: \"Desk\" <200>", *(["Async: yes"] if is_async else []), aid="x"))
                self.assertEqual(c.recv_reply(), answer + b"\r\n\r\n")
                if result is None:
                    self.assertEqual(self.quiet_until_marker(c, n), b"")
                    continue
                values = dict(fields(c.recv_reply()))
                self.assertEqual((values[b"Response"], values[b"Reason"]), result)
                self.assertEqual((values[b"Application"], values[b"Data"], values[b"CallerIDNum"],
                                  values[b"CallerIDName"]), (b"Wait", b"1", b"200", b"Desk"))
                self.assertEqual(values[b"Channel"] == b"SIP/100", outcome == "Failure")

    def test_originate_call_events(self):
        self.peer.originate_result_delay = 0.01
        self.peer.originate_events = True
        c, deaf = self.client(login=True), self.client(login=True, events="off")
        c.send(action("Originate", "Channel: Local/200@default", "Exten: 300", "Async: true", aid="ev"))
        got = c.recv_until(lambda b: b"Event: DialEnd" in b and b.endswith(b"\r\n\r\n"))
        self.assertEqual(heads(got), [b"Response: Success", b"Event: Newchannel", b"Event: Newchannel",
                                      b"Event: DialBegin", b"Event: Newstate", b"Event: Newstate",
                                      b"Event: OriginateResponse", b"Event: DialEnd"])
        self.assertEqual(got.count(b"Privilege: call,all\r\n"), 7)
        self.assertEqual(self.quiet_until_marker(deaf, 1), b"")
        # a synchronous one: its call's events come behind its answer
        c.send(action("Originate", "Channel: SIP/100", "Exten: 300", aid="sync"))
        got = c.recv_until(lambda b: b"Event: DialEnd" in b and b.endswith(b"\r\n\r\n"))
        self.assertEqual(heads(got), [b"Response: Success", b"Event: Newchannel", b"Event: DialBegin",
                                      b"Event: Newstate", b"Event: DialEnd"])

    def test_session_limit(self):
        refused_login = b"Response: Error\r\nActionID: login\r\nMessage: Authentication failed\r\n\r\n"
        for mode in ("login", "close"):
            with self.subTest(mode=mode):
                peer = AmiPeer(max_sessions=2, session_limit=mode)
                self.addCleanup(peer.close)
                self.peer = peer
                first, second = self.client(login=True), self.client(login=True)
                extra = Client(peer.port, timeout=2.0)
                self.addCleanup(extra.close)
                if mode == "close":
                    self.assertTrue(extra.wait_closed(2.0))
                    self.assertEqual(extra.buffer, b"")
                else:
                    self.assertEqual(extra.recv_until(GREETING), GREETING)
                    extra.send(action("Login", "Username: admin", "Secret: secret", aid="login"))
                    self.assertEqual(extra.recv_reply(), refused_login)
                    self.assertFalse(peer.logged_in(2))
                    extra.close()
                # once a session has gone, a new one is served again
                first.close()
                self.assertTrue(wait_until(lambda: peer.open_connections() == 1, 2.0))
                self.client(login=True)
                self.assertEqual([peer.logged_in(n) for n in range(4)], [False, True, False, True])

    def test_current_actions_plain_answers(self):
        live = self.peer.channels[0]
        cases = [(("QueuePause", "Interface: SIP/100", "Paused: true"),
                  b"Response: Success\r\nActionID: c\r\nMessage: Interface paused successfully\r\n\r\n"),
                 (("QueuePause", "Queue: support", "Interface: SIP/100", "Paused: false"),
                  b"Response: Success\r\nActionID: c\r\nMessage: Interface unpaused successfully\r\n\r\n"),
                 (("QueuePause", "Interface: SIP/100"),
                  b"Response: Error\r\nActionID: c\r\nMessage: Need 'Interface' and 'Paused' parameters.\r\n\r\n"),
                 (("MixMonitor", "Channel: " + live, "File: call.wav"), b"Response: Success\r\nActionID: c\r\n\r\n"),
                 (("MixMonitor", "Channel: SIP/999-1"), b"Response: Error\r\nActionID: c\r\nMessage: No such channel\r\n\r\n"),
                 (("StopMixMonitor", "Channel: " + live), b"Response: Success\r\nActionID: c\r\n\r\n"),
                 (("StopMixMonitor",), b"Response: Error\r\nActionID: c\r\nMessage: No channel specified\r\n\r\n"),
                 (("BlindTransfer", "Channel: " + live, "Exten: 201", "Context: default"),
                  b"Response: Success\r\nActionID: c\r\nMessage: Transfer succeeded\r\n\r\n"),
                 (("Atxfer", "Channel: " + live, "Exten: 201", "Context: default"),
                  b"Response: Success\r\nActionID: c\r\nMessage: Atxfer successfully queued\r\n\r\n"),
                 (("PJSIPShowEndpoint", "Endpoint: 999"),
                  b"Response: Error\r\nActionID: c\r\nMessage: Unable to retrieve endpoint 999\r\n\r\n")]
        c = self.client(login=True)
        for (name, *lines), expected in cases:
            with self.subTest(action=name, fields=lines):
                c.send(action(name, *lines, aid="c"))
                self.assertEqual(c.recv_reply(), expected)
        c.send(action("CoreSettings", aid="c"))
        self.assertIn(b"\r\nAMIversion: 7.0.3\r\n", c.recv_reply())

    def test_current_actions_lists(self):
        # action and fields, the item events, the completion event, the start message
        cases = [(("CoreShowChannels",), [b"CoreShowChannel"] * 2, b"CoreShowChannelsComplete",
                  b"Channels will follow"),
                 (("QueueSummary",), [b"QueueSummary"], b"QueueSummaryComplete", b"Queue summary will follow"),
                 (("QueueSummary", "Queue: nosuch"), [], b"QueueSummaryComplete", b"Queue summary will follow"),
                 (("PJSIPShowEndpoints",), [b"EndpointList"] * 2, b"EndpointListComplete",
                  b"A listing of Endpoints follows, presence/status will follow"),
                 (("PJSIPShowEndpoint", "Endpoint: 100"), [b"EndpointDetail", b"AuthDetail", b"AorDetail"],
                  b"EndpointDetailComplete", b"Following are Events for each object associated with the Endpoint")]
        c = self.client(login=True)
        for (name, *lines), items, complete, message in cases:
            with self.subTest(action=name, fields=lines):
                c.send(action(name, *lines, aid="L"))
                got = c.recv_until(lambda b: b"EventList: Complete\r\n" in b and b.endswith(b"\r\n\r\n"))
                self.assertTrue(got.startswith(b"Response: Success\r\nActionID: L\r\nEventList: start\r\n"
                                               b"Message: " + message + b"\r\n\r\n"), got)
                self.assertEqual(heads(got), [b"Response: Success"] + [b"Event: " + i for i in items] +
                                 [b"Event: " + complete])
                self.assertEqual(got.count(b"ActionID: L\r\n"), len(items) + 2)
                self.assertTrue(got.endswith(b"Event: %s\r\nActionID: L\r\nEventList: Complete\r\nListItems: %d\r\n\r\n"
                                             % (complete, len(items))), got)


if __name__ == "__main__":
    unittest.main()
