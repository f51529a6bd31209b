"""Manager links with many actions in flight: every answer reaches the command
whose ActionID it carries, late answers reach nobody, pushed events go ahead
of the next Reply, every command ends by its deadline, and a lost link comes
back by itself with its login replayed."""

import re
import threading
import time
import unittest

from harness import BASE_CONFIG, AmiPeer, ServiceTestCase, addserver_line, block, free_port, wait_until

LINK_DOWN = b"Response:Failure\r\nMessage:server link is down.\r\n\r\n"
NO_RESPONSE = b"Response:Failure\r\nMessage:no response from server.\r\n\r\n"
TOO_LARGE = b"Response:Failure\r\nMessage:server reply is too large.\r\n\r\n"
GREETING = b"Asterisk Call Manager/7.0.3\r\n"

# Events the way a real server pushes them: with a Response line but no ActionID,
# and a completion event of no action of ours.
ORIGINATE_RESPONSE = block("Event: OriginateResponse", "Privilege: call,all", "Response: Failure",
                           "Channel: SIP/100", "Context: default", "Exten: 200", "Reason: 0")
AGENT_COMPLETE = block("Event: AgentComplete", "Privilege: agent,all", "Channel: SIP/100-00000001",
                       "Queue: support", "TalkTime: 12", "Reason: caller")

# Short waits by default: a reconnect pause of 50 ms (growing to 1.5 s), a deadline of 1 s.
CONFIG = BASE_CONFIG.replace("debug_level = 9", "debug_level = 5")


def own_id(reply):
    """The ActionID of the Response block of a Reply (the first block whose first line is Response:)."""
    found = re.search(rb"(?:^|\r\n\r\n)Response: [^\r]*\r\nActionID: (\S+)\r\n", reply)
    return found.group(1).decode() if found else None


def sent_id(action):
    return re.search(r"ActionID: (\S+)\r\n", action).group(1)


class LinkTest(ServiceTestCase):
    def service(self, peer, extra="", wait=1000, reconnect=50):
        settings = "server_wait = %d\nserver_reconnect = %d\n" % (wait, reconnect)
        return self.started_service(CONFIG + settings + (addserver_line(peer.port) if peer else "") + extra)

    def wait_answering(self, client, timeout=10.0):
        """Pings until a ping is answered by the server; returns the Reply."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reply = client.request("ping", timeout=5)
            if b"Ping: Pong" in reply:
                return reply
            time.sleep(0.05)
        self.fail("the link did not come back within %.0f s" % timeout)


class RoutingTest(LinkTest):
    def test_a_late_answer_never_reaches_another_reply(self):
        peer = self.peer()
        svc = self.service(peer)
        a, b = svc.connect(), svc.connect()
        self.assertIn(b"Pong", a.request("ping"))
        peer.variables[("SIP/100", "X")] = "1000000018"
        peer.set_rule("getvar", delay=1.5, detach=True, times=1)
        self.assertEqual(a.request("getvar -c SIP/100 -v X", timeout=5), NO_RESPONSE)
        peer.set_rule("originate", reply="Response: Error\r\nActionID: {actionid}\r\nMessage: Originate failed\r\n\r\n",
                      delay=1.5, detach=True, times=1)
        self.assertEqual(a.request("originate -c SIP/100 -x 200 -ct default -p 1", timeout=5), NO_RESPONSE)
        time.sleep(2.2)  # both late answers have arrived by now
        for client in (b, a):
            reply = client.request("ping")
            self.assertNotIn(b"Variable:", reply)
            self.assertNotIn(b"Originate failed", reply)
            self.assertEqual(own_id(reply), sent_id(peer.actions()[-1]))
        self.assertIn("no request waits for it", svc.log_text())

    def test_answers_out_of_order_reach_their_own_commands(self):
        peer = self.peer()
        svc = self.service(peer)
        slow, fast = svc.connect(), svc.connect()
        self.assertIn(b"Pong", fast.request("ping"))
        peer.set_rule("originate", delay=0.8, detach=True, times=1)
        got = {}
        t = threading.Thread(target=lambda: got.setdefault("slow", slow.request(
            "originate -c SIP/100 -x 200 -ct default -p 1", timeout=5)))
        t.start()
        self.assertTrue(wait_until(lambda: "Originate" in peer.action_names(), 5))
        started = time.monotonic()
        ping = fast.request("ping", timeout=5)
        ping_time = time.monotonic() - started
        t.join(5)
        originate = [a for a in peer.actions() if a.startswith("ACTION: Originate")][0]
        self.assertEqual(own_id(ping), sent_id(peer.actions()[-1]))
        self.assertLess(ping_time, 0.7, "the ping waited for the slow answer before it")
        self.assertEqual(own_id(got["slow"]), sent_id(originate))
        self.assertIn(b"Originate successfully queued", got["slow"])

    def test_pushed_events_inside_a_plain_and_a_list_answer(self):
        peer = self.peer()
        svc = self.service(peer)
        client = svc.connect()
        client.request("ping")
        # a plain answer with an OriginateResponse event (Response line, no ActionID) pushed ahead of it
        peer.variables[("SIP/100", "X")] = "1"
        peer.set_rule("getvar", before=[ORIGINATE_RESPONSE], pieces=[len(ORIGINATE_RESPONSE)], pause=0.1, times=1)
        reply = client.request("getvar -c SIP/100 -v X")
        self.assertTrue(reply.startswith(ORIGINATE_RESPONSE.encode()), reply)
        self.assertIn(b"Variable: X\r\nValue: 1\r\n\r\n", reply)
        self.assertEqual(own_id(reply), sent_id(peer.actions()[-1]))
        # a list with an AgentComplete event (no ActionID) between its items
        peer.set_rule("sippeers", pieces=["will follow\r\n\r\n"], pause=0.3, times=1)
        listing = threading.Timer(0.1, lambda: peer.push(AGENT_COMPLETE))
        listing.start()
        reply = client.request("sippeers")
        listing.join()
        self.assertTrue(reply.endswith(b"EventList: Complete\r\nListItems: 2\r\n\r\n"), reply)
        self.assertEqual(reply.count(b"Event: PeerEntry\r\n"), 2)
        self.assertEqual(own_id(reply), sent_id(peer.actions()[-1]))
        # nothing of either answer is left for the next command
        after = client.request("ping")
        self.assertEqual(own_id(after), sent_id(peer.actions()[-1]))
        self.assertNotIn(b"Event: PeerEntry", after)
        self.assertEqual((reply + after).count(AGENT_COMPLETE.encode()), 1)

    def test_events_pushed_throughout_an_exchange_hold_its_deadline_and_a_memory_cap(self):
        peer = self.peer()
        svc = self.service(peer)
        client = svc.connect()
        client.request("ping")
        peer.set_rule("ping", silent=True, times=1)
        event = block("Event: VarSet", "Privilege: dialplan,all", "Channel: SIP/100", "Value: " + "v" * 8000)
        stop = threading.Event()

        def flood():
            deadline = time.monotonic() + 4.0
            while not stop.is_set() and time.monotonic() < deadline:
                peer.push(event * 20)
                time.sleep(0.005)

        pusher = threading.Thread(target=flood)
        pusher.start()
        try:
            started = time.monotonic()
            reply = client.request("ping", timeout=8)
            took = time.monotonic() - started
        finally:
            stop.set()
            pusher.join(5)
        self.assertTrue(reply.endswith(NO_RESPONSE), reply[-200:])
        self.assertLess(took, 3.0, "the deadline counts from the send, not from the last read")
        self.assertLess(len(reply), 1200 * 1024, "blocks of no request are capped")
        svc.wait_for_log("that no request waited for were dropped")
        self.assertIn(b"Ping: Pong", client.request("ping"))

    def test_answers_without_a_response_line_still_reach_their_caller(self):
        peer = self.peer()
        svc = self.service(peer, wait=600)
        client = svc.connect()
        client.request("ping")
        # bare text that carries the ActionID: the command's own, handed out at its deadline
        peer.set_rule("ping", reply="Pong\r\nActionID: {actionid}\r\n\r\n", times=1)
        reply = client.request("ping", timeout=5)
        self.assertEqual(reply, ("Pong\r\nActionID: %s\r\n\r\n" % sent_id(peer.actions()[-1])).encode())
        # bare text without an ActionID: it goes ahead of the Reply, which says nothing answered
        peer.set_rule("ping", reply="Pong\r\n\r\n", times=1)
        self.assertEqual(client.request("ping", timeout=5), b"Pong\r\n\r\n" + NO_RESPONSE)

    def test_an_answer_past_server_max_reply_fails_alone(self):
        peer = self.peer()
        peer.sip_peers = [str(n) for n in range(100, 300)]
        svc = self.service(peer, "server_max_reply = 4000\n")
        client = svc.connect()
        client.request("ping")
        self.assertEqual(client.request("sippeers"), TOO_LARGE)
        reply = client.request("ping")
        self.assertIn(b"Ping: Pong", reply)
        self.assertNotIn(b"Event: PeerEntry", reply)


class LinkLossTest(LinkTest):
    def test_a_link_cut_mid_answer_fails_at_once_and_comes_back(self):
        peer = self.peer()
        svc = self.service(peer, wait=20000)
        client = svc.connect()
        client.request("ping")
        peer.set_rule("sippeers", drop_at="Event: PeerlistComplete", times=1)
        started = time.monotonic()
        self.assertEqual(client.request("sippeers", timeout=10), LINK_DOWN)
        self.assertLess(time.monotonic() - started, 5.0)
        self.wait_answering(client)
        log = svc.wait_for_log("The link to server 127.0.0.1 is up again")
        self.assertIn("[WARNING] Lost the link to server 127.0.0.1", log)

    def test_a_restarted_server_gets_the_login_again_with_no_operator_action(self):
        port = free_port()
        first = AmiPeer(port=port)
        try:
            svc = self.service(first, "cmd = login -u admin -p secret\n")
            self.assertEqual(first.action_names(), ["Login"])
        finally:
            first.close()
        client = svc.connect()
        self.assertEqual(client.request("ping", timeout=5), LINK_DOWN)
        second = self.peer(port=port)
        self.wait_answering(client)
        self.assertEqual(second.action_names()[0], "Login")
        self.assertIn("Username: admin\r\nSecret: secret\r\n", second.actions()[0])
        self.assertNotIn("-p secret", svc.log_text())

    def test_a_service_started_before_its_server_connects_by_itself(self):
        port = free_port()
        section = ("[server]\naddr = 127.0.0.1\nport = %d\nusername = admin\nsecret = s3cret word\nevents = on\n"
                   % port)
        svc = self.service(None, section)
        client = svc.connect()
        self.assertEqual(client.request("ping", timeout=5), LINK_DOWN)
        peer = self.peer(port=port, secret="s3cret word")
        self.wait_answering(client)
        self.assertEqual(peer.action_names()[:3], ["Login", "Events", "Ping"])
        self.assertIn("Secret: s3cret word\r\n", peer.actions()[0])
        self.assertIn("EVENTMASK: ON\r\n", peer.actions()[1])
        self.assertNotIn("s3cret", svc.log_text() + svc.output().decode("utf-8", "replace"))
        svc.wait_for_log("Connected to server 127.0.0.1")

    def test_logoff_ends_what_is_replayed(self):
        peer = self.peer()
        svc = self.service(peer)
        client = svc.connect()
        self.assertIn(b"Authentication accepted", client.request("login -u admin -p secret"))
        self.assertIn(b"Goodbye", client.request("logoff"))  # the server closes the link after it
        self.wait_answering(client)
        self.assertEqual(peer.connections(), 2)
        self.assertEqual(peer.action_names(conn=1)[0], "Ping")

    def test_without_reconnecting_a_lost_link_stays_down_until_added_again(self):
        peer = self.peer()
        svc = self.service(peer, reconnect=0)
        client = svc.connect()
        self.assertIn(b"Pong", client.request("ping"))
        peer.drop_all()
        self.assertEqual(client.request("ping"), LINK_DOWN)
        time.sleep(0.3)
        self.assertEqual(client.request("ping"), LINK_DOWN)
        self.assertEqual(peer.connections(), 1)
        self.assertEqual(client.request("addserver -s 127.0.0.1 -p %d" % peer.port),
                         b"Response:Success\r\nMessage:OK\r\n\r\n")
        self.assertIn(b"Pong", client.request("ping"))

    def test_addserver_replacing_a_link_ends_its_waiting_commands(self):
        old, new = self.peer(), self.peer()
        svc = self.service(old, wait=20000)
        waiting, operator = svc.connect(), svc.connect()
        waiting.request("ping")
        old.set_rule("ping", silent=True)
        waiting.send("ping\r\n")
        self.assertTrue(wait_until(lambda: len(old.actions()) == 2, 5))
        self.assertEqual(operator.request("addserver -s 127.0.0.1 -p %d" % new.port),
                         b"Response:Success\r\nMessage:OK\r\n\r\n")
        self.assertEqual(waiting.recv_reply(timeout=5), LINK_DOWN)
        self.assertTrue(wait_until(lambda: old.open_connections() == 0, 5))
        self.assertIn(b"Pong", waiting.request("ping"))
        self.assertEqual(new.action_names(), ["Ping"])


if __name__ == "__main__":
    unittest.main()
