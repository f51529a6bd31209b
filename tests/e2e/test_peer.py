"""The scripted manager-interface peer itself, over real sockets on 127.0.0.1.
These tests need no service binary."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

from harness import SOURCE, AmiPeer, Client, block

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


if __name__ == "__main__":
    unittest.main()
