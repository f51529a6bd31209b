"""Talking to manager-interface servers: addserver and its failures, server
choice, the session and agent commands over console, command port and start-up
lines, and the answers that real servers give (pushed events, lists, errors,
silence, dropped links) each ending up with its own command."""

import re
import threading
import time
import unittest

from harness import BASE_CONFIG, AmiPeer, Service, addserver_line, block, free_port, wait_until

OK = b"Response:Success\r\nMessage:OK\r\n\r\n"
NO_NAME = b"Response:Failure\r\nMessage:Server name is not found\r\n\r\n"
NO_CONNECT = b"Response:Failure\r\nMessage:Can not connect to server\r\n\r\n"
NO_SERVER = b"Response:Failure\r\nMessage:server is not found.\r\n\r\n"
NO_RESPONSE = b"Response:Failure\r\nMessage:no response from server.\r\n\r\n"
LINK_DOWN = b"Response:Failure\r\nMessage:server link is down.\r\n\r\n"
GREETING = b"Asterisk Call Manager/7.0.3\r\n"


def action_id(action):
    return re.search(r"ActionID: (\S+)\r\n", action).group(1)


def reply_id(reply):
    found = re.findall(rb"^Response: .*\r\nActionID: (\S+)\r\n", reply, re.M)
    return found[0].decode() if found else None


class AddServerTest(unittest.TestCase):
    def test_addserver_replies(self):
        with AmiPeer() as peer, Service(BASE_CONFIG) as svc:
            svc.ready()
            closed = free_port()
            cases = [
                ("addserver -p 5038", NO_NAME),
                ("addserver -p 5038 -s", NO_NAME),
                ("addserver", NO_NAME),
                ("addserver -s 127.0.0.1 -p %d" % closed, NO_CONNECT),
                ("addserver -s no-such-host.invalid -p %d" % peer.port, NO_CONNECT),
                ("addserver -s 127.0.0.1 -p none", NO_CONNECT),
                ("addserver -S 127.0.0.1 -P %d" % peer.port, OK),
                ("addserver -x y -s 127.0.0.1 -p 1 -p %d" % (peer.port + 65536), OK),  # later wins, 16 bits
            ]
            with svc.connect() as client:
                for line, reply in cases:
                    with self.subTest(line=line):
                        self.assertEqual(client.request(line, timeout=15), reply)
            self.assertTrue(peer.wait_for_connections(2))
            # A connect that addserver waits for fails with the service's own ERROR lines.
            log = svc.log_text()
            self.assertRegex(log, r"\[ERROR\] Host ip find error\. error code: -?\d+\r\n")
            self.assertRegex(log, r"\[ERROR\] Connect to host failed \(\d+\)\.\r\n")

    def test_a_second_addserver_replaces_the_link_only_when_it_connects(self):
        with AmiPeer() as first, AmiPeer() as second, Service(BASE_CONFIG + addserver_line(first.port)) as svc:
            svc.ready()
            with svc.connect() as client:
                self.assertTrue(client.request("ping").startswith(GREETING))
                self.assertEqual(client.request("addserver -s 127.0.0.1 -p %d" % free_port()), NO_CONNECT)
                self.assertIn(b"Ping: Pong", client.request("ping"))
                self.assertEqual(len(first.actions()), 2)
                self.assertEqual(client.request("addserver -s 127.0.0.1 -p %d" % second.port), OK)
                self.assertIn(b"Ping: Pong", client.request("ping"))
                self.assertEqual(len(second.actions()), 1)
                # the replaced link was shut down and closed
                self.assertTrue(wait_until(lambda: first.open_connections() == 0, 5))

    def test_server_sections_and_addserver_lines_connect_at_start_up(self):
        with AmiPeer() as a, AmiPeer() as b:
            config = BASE_CONFIG + "[server]\naddr = 127.0.0.1\nport = %d\n" % a.port + \
                "addserver = -s localhost -p %d\n" % b.port + "cmd = ping\ncmd = ping -s localhost\n"
            with Service(config) as svc:
                svc.ready()
                self.assertEqual(a.action_names(), ["Ping"])
                self.assertEqual(b.action_names(), ["Ping"])


class ServerChoiceTest(unittest.TestCase):
    def test_first_name_by_default_and_exact_names_with_s(self):
        with AmiPeer() as a, AmiPeer() as b:
            # "127.0.0.1" sorts before "localhost" whatever the order of adding.
            config = BASE_CONFIG + addserver_line(b.port, "localhost") + addserver_line(a.port)
            with Service(config) as svc:
                svc.ready()
                with svc.connect() as client:
                    client.request("listcommands")
                    self.assertEqual(a.action_names(), ["ListCommands"])
                    client.request("ping -S localhost")
                    self.assertEqual(b.action_names(), ["Ping"])
                    self.assertEqual(client.request("ping -s LOCALHOST"), NO_SERVER)
                    self.assertEqual(client.request("ping -s other"), NO_SERVER)
                    client.request("agentloff -a 1001 -s")  # "-s" last: the first server
                    self.assertEqual(a.action_names(), ["ListCommands", "AgentLogoff"])

    def test_without_servers_required_options_come_first(self):
        with Service(BASE_CONFIG) as svc:
            svc.ready()
            with svc.connect() as client:
                cases = [
                    ("agentloff", b"Response:Failure\r\nMessage:agent is not found.\r\n\r\n"),
                    ("agentloff -a 1001 -a", b"Response:Failure\r\nMessage:agent is not found.\r\n\r\n"),
                    ("agentloff -a 1001", NO_SERVER),
                    ("login -u admin", b"Response:Failure\r\nMessage:user name or password is not found.\r\n\r\n"),
                    ("login -u admin -p secret", NO_SERVER),
                    ("ping", NO_SERVER),
                ]
                for line, reply in cases:
                    with self.subTest(line=line):
                        self.assertEqual(client.request(line), reply)


class SessionCommandsTest(unittest.TestCase):
    def test_commands_over_console_and_command_port_get_the_servers_text(self):
        # debug_level 3 keeps the socket detail out of the console output
        config = BASE_CONFIG.replace("debug_level = 9", "debug_level = 3")
        with AmiPeer(push_after_login=True) as peer, Service(config + addserver_line(peer.port)) as svc:
            svc.ready()
            # A server of the start-up lines connects in the background: its
            # SUCCESS line must not land inside the login's output.
            svc.wait_for_output(b"Connected to server 127.0.0.1")
            login = svc.console("login -u admin -p secret")
            self.assertTrue(login.startswith(GREETING + b"Response: Success\r\n"), login)
            self.assertNotIn(b"secret", login)
            # the events the server pushed after its answer go ahead of the next Reply
            ping = svc.console("ping")
            self.assertTrue(ping.startswith(b"Event: FullyBooted"), ping)
            self.assertEqual(reply_id(ping), action_id(peer.actions()[-1]))
            # The events switch is the operator's: the console's alone.
            events = svc.console("events -m 0")
            self.assertEqual(reply_id(events), action_id(peer.actions()[-1]), events)
            with svc.connect() as client:
                lines = ["ping", "listcommands", "command -c reload",
                         "agentlogin -a 1001 -x 200 -c agents", "agentloff -a 1001", "logoff"]
                for line in lines:
                    with self.subTest(line=line):
                        reply = client.request(line)
                        self.assertEqual(reply_id(reply), action_id(peer.actions()[-1]), reply)
            self.assertEqual(peer.action_names(), ["Login", "Ping", "Events", "Ping", "ListCommands", "Command",
                                                   "AgentCallBackLogin", "AgentLogoff", "Logoff"])
            self.assertNotIn("secret", svc.log_text())

    def test_events_pushed_at_any_time_never_shift_answers(self):
        with AmiPeer(push_after_login=True) as peer, Service(BASE_CONFIG + addserver_line(peer.port)) as svc:
            svc.ready()
            event = block("Event: PeerStatus", "Privilege: system,all", "Peer: SIP/100", "PeerStatus: Reachable")
            peer.set_rule("ping", before=[event], after=[event])
            with svc.connect() as client:
                self.assertIn(b"Authentication accepted", client.request("login -u admin -p secret"))
                for i in range(20):
                    reply = client.request("ping")
                    self.assertEqual(reply_id(reply), action_id(peer.actions()[-1]), reply)
                    if i % 5 == 0:
                        peer.push(event)

    def test_wrong_password_gives_the_servers_error(self):
        with AmiPeer() as peer, Service(BASE_CONFIG + addserver_line(peer.port)) as svc:
            svc.ready()
            with svc.connect() as client:
                reply = client.request("login -u admin -p wrong")
                self.assertIn(b"Response: Error\r\n", reply)
                self.assertIn(b"Message: Authentication failed", reply)


class UnusualServersTest(unittest.TestCase):
    def service(self, peer, wait_ms=400):
        return Service(BASE_CONFIG + addserver_line(peer.port) + "server_wait = %d\n" % wait_ms)

    def test_a_silent_server_gives_the_no_response_reply(self):
        with AmiPeer() as peer, self.service(peer) as svc:
            svc.ready()
            peer.set_rule("ping", silent=True, times=1)
            with svc.connect() as client:
                self.assertIn(b"Authentication accepted", client.request("login -u admin -p secret"))
                self.assertEqual(client.request("ping"), NO_RESPONSE)
                self.assertIn("something seriouse wrong or no response (like the events on command", svc.log_text())

    def test_a_list_answered_with_an_error_returns_at_once(self):
        with AmiPeer() as peer, self.service(peer, wait_ms=20000) as svc:
            svc.ready()
            with svc.connect() as client:
                started = time.monotonic()
                reply = client.request("status -c Local/none-0;1", timeout=15)
                self.assertIn(b"Message: No such channel", reply)
                self.assertLess(time.monotonic() - started, 10)

    def test_a_list_split_into_pieces_ends_with_its_completion_block(self):
        with AmiPeer() as peer, self.service(peer, wait_ms=20000) as svc:
            svc.ready()
            peer.set_rule("status", pieces=["Event: StatusComplete\r\n", 5], pause=0.1)
            with svc.connect() as client:
                reply = client.request("status -c " + peer.channels[0], timeout=15)
                self.assertIn(b"Event: StatusComplete", reply)
                self.assertTrue(reply.endswith(b"\r\n\r\n"))
                # nothing of the list is left on the link for the next command
                self.assertEqual(reply_id(client.request("ping")), action_id(peer.actions()[-1]))

    def test_a_dropped_link_gives_link_down_until_it_is_back(self):
        with AmiPeer() as peer, self.service(peer) as svc:
            svc.ready()
            with svc.connect() as client:
                self.assertIn(b"Pong", client.request("ping"))
                peer.drop_all()
                self.assertEqual(client.request("ping"), LINK_DOWN)
                self.assertEqual(client.request("addserver -s 127.0.0.1 -p %d" % peer.port), OK)
                self.assertIn(b"Pong", client.request("ping"))

    def test_two_clients_on_one_server_never_get_each_others_answers(self):
        with AmiPeer() as peer, self.service(peer, wait_ms=5000) as svc:
            svc.ready()
            peer.set_rule("ping", delay=0.01)
            errors = []

            def run(client):
                for _ in range(25):
                    reply = client.request("ping", timeout=10)
                    rid = reply_id(reply)
                    if rid is None or reply.count(b"Response:") != 1:
                        errors.append(reply)
                    replies.append(rid)

            replies = []
            clients = [svc.connect() for _ in range(2)]
            threads = [threading.Thread(target=run, args=(c,)) for c in clients]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertEqual(errors, [])
            self.assertEqual(sorted(replies), sorted(action_id(a) for a in peer.actions()))
            self.assertEqual(len(set(replies)), 50)


if __name__ == "__main__":
    unittest.main()
