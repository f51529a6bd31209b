"""Servers by their own names: two manager interfaces on one host side by
side, -s by name or by an address only one server has, a name taken twice in
config.txt, and addserver replacing a configured link with its login kept."""

import os
import re
import unittest

from harness import BASE_CONFIG, ServiceTestCase, block, wait_until
from test_flags import run, temp_dir

OK = b"Response:Success\r\nMessage:OK\r\n\r\n"
NOT_FOUND = b"Response:Failure\r\nMessage:server is not found.\r\n\r\n"
BAD_NAME = b"Response:Failure\r\nMessage:server name is not valid.\r\n\r\n"
AMBIGUOUS = b"Response:Failure\r\nMessage:several servers have address 127.0.0.1; give one's name: east, west.\r\n\r\n"
HANGUP = block("Event: Hangup", "Privilege: call,all", "Channel: SIP/100-0001", "Cause: 16")

CONFIG = BASE_CONFIG + "server_sessions = 1\nserver_reconnect = 100\n"


def section(name, port, addr="127.0.0.1", login=True):
    text = "[server]\n" + ("name = %s\n" % name if name else "") + "addr = %s\nport = %d\n" % (addr, port)
    return text + ("username = admin\nsecret = secret\n" if login else "")


def fields(action):
    """The fields of an action the peer received, by lower-case name."""
    return {k.lower(): v for k, v in re.findall(r"^([^:\r\n]+): ([^\r\n]*)\r$", action, re.M)}


def event(name, channel):
    return block("Event: " + name, "Privilege: call,all", "Channel: " + channel)


class NamesTest(ServiceTestCase):
    def connected(self, svc, *labels):
        for label in labels:
            svc.wait_for_log("Connected to server " + label, 10)

    def test_two_interfaces_on_one_host_by_name(self):
        east, west, third = self.peer(), self.peer(), self.peer()
        svc = self.started_service(CONFIG + section("east", east.port) + section("west", west.port) +
                                   section("third", third.port, addr="localhost"))
        self.connected(svc, "east at 127.0.0.1:%d" % east.port, "west at 127.0.0.1:%d" % west.port,
                       "third at localhost:%d" % third.port)
        peers = {"east": east, "west": west, "third": third}
        client = svc.connect()
        # (line, the peer that gets the Ping, or the Reply when none does)
        cases = [
            ("ping -s east", "east"),
            ("ping -s west", "west"),
            ("ping", "east"),                # the first by name
            ("ping -s localhost", "third"),  # the address of one server only
            ("ping -s LocalHost", NOT_FOUND),  # names and addresses are exact
            ("ping -s 127.0.0.1", AMBIGUOUS),
            ("ping -s East", NOT_FOUND),
            ("ping -s nowhere", NOT_FOUND),
            ("watch -s 127.0.0.1", AMBIGUOUS),
            ("addserver -s 127.0.0.1 -n \"east side\"", BAD_NAME),
            ("addserver -s 127.0.0.1/8", BAD_NAME),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                for peer in peers.values():
                    peer.clear_actions()
                reply = client.request(line)
                if isinstance(expected, bytes):
                    self.assertEqual(reply, expected)
                    expected = None
                else:
                    self.assertIn(b"Ping: Pong", reply)
                for name, peer in peers.items():
                    self.assertEqual(peer.action_names(), ["Ping"] if name == expected else [], name)

        # Each watcher gets its own server's events, and unwatch takes the name or the only address.
        watchers = {}
        for name, line in (("east", "watch -s east"), ("west", "watch -s west"), ("third", "watch -s localhost")):
            watchers[name] = svc.connect()
            self.assertEqual(watchers[name].request(line),
                             b"Response:Success\r\nMessage:Watching server %s\r\n\r\n" % name.encode())
        for name, peer in peers.items():
            self.assertTrue(wait_until(lambda: peer.events_state(0) == "on", 5), name)
            self.assertEqual(peer.push_event(event("Hangup", "SIP/" + name)), 1)
        for name, watcher in watchers.items():
            expected = event("Hangup", "SIP/" + name).encode()
            self.assertEqual(watcher.recv_until(expected), expected)
            self.assertEqual(watcher.recv_quiet(0.3), b"")
        self.assertEqual(watchers["west"].request("unwatch -s 127.0.0.1"), AMBIGUOUS)
        self.assertEqual(watchers["third"].request("unwatch -s localhost"),
                         b"Response:Success\r\nMessage:Stopped watching 1 server(s)\r\n\r\n")
        self.assertTrue(wait_until(lambda: third.events_state(0) == "off", 5))

        reply = client.request("servers")
        for name, peer in peers.items():
            addr = b"localhost" if name == "third" else b"127.0.0.1"
            self.assertIn(b"Server: %s\r\nAddress: %s\r\nPort: %d\r\nState: up\r\n" % (name.encode(), addr, peer.port),
                          reply)

    def test_a_name_taken_twice_is_reported_with_its_lines(self):
        first, second = self.peer(), self.peer()
        # Both sections and the line take the name 127.0.0.1: the first wins.
        config = ("[server]\naddr = 127.0.0.1\nport = %d\n" % first.port +
                  "[server]\naddr = 127.0.0.1\nport = %d\n" % second.port +
                  "addserver = -s 127.0.0.1 -p %d\n" % second.port + CONFIG)
        problems = ["config.txt:4: [server] section's server name is taken by line 1; this server is not added",
                    "config.txt:7: addserver's server name is taken by line 1; this server is not added"]
        self.assertEqual(self.check(config), problems)
        svc = self.started_service(config)
        log = svc.log_text()
        for problem in problems:
            self.assertIn("[WARNING] " + problem, log)
        client = svc.connect()
        self.assertTrue(wait_until(lambda: b"State: up" in client.request("servers"), 10))
        reply = client.request("servers")
        self.assertIn(b"Servers: 1\r\n", reply)
        self.assertIn(b"Port: %d\r\n" % first.port, reply)
        self.assertEqual(second.connections(), 0)

    def check(self, config):
        """The problem lines --check-config prints for this config.txt."""
        workdir = temp_dir(self, "tolvane-check-")
        with open(os.path.join(workdir, "config.txt"), "w") as f:
            f.write(config.replace("{cmd_port}", "5001"))
        status, out, err = run(["--dir", workdir, "--check-config"], "/")
        self.assertEqual((status, err), (1, b""))
        return out.decode().splitlines()


class ReplaceTest(ServiceTestCase):
    def test_addserver_over_a_configured_name_keeps_its_login_and_watchers(self):
        old, new = self.peer(), self.peer()
        svc = self.started_service(CONFIG + section("east", old.port) + "events = off\n")
        svc.wait_for_log("Connected to server east", 10)
        watcher, operator = svc.connect(), svc.connect()
        self.assertEqual(watcher.request("watch -s east -e Hangup"),
                         b"Response:Success\r\nMessage:Watching server east\r\n\r\n")
        self.assertTrue(wait_until(lambda: old.events_state(0) == "on", 5))
        self.assertEqual(operator.request("addserver -s 127.0.0.1 -p %d -n east" % new.port), OK)
        # The new link logged in with the configured account and turned the
        # watcher's events on before the Reply: an event pushed now arrives.
        login, events = [fields(action) for action in new.actions(0)]
        self.assertEqual((login["action"], login["username"], login["secret"]), ("Login", "admin", "secret"))
        self.assertEqual((events["action"], events["eventmask"].lower()), ("Events", "on"))
        self.assertEqual(new.events_state(0), "on")
        self.assertEqual(new.push_event(HANGUP), 1)
        self.assertEqual(watcher.recv_until(HANGUP.encode()), HANGUP.encode())
        self.assertTrue(wait_until(lambda: old.open_connections() == 0, 5))
        reply = operator.request("servers")
        self.assertIn(b"Server: east\r\nAddress: 127.0.0.1\r\nPort: %d\r\n" % new.port, reply)
        self.assertIn(b"User: admin\r\n", reply)
        self.assertIn(b"Watchers: 1\r\n", reply)
        # The last watcher leaves: the configured switch (off) is back.
        self.assertEqual(watcher.request("unwatch"), b"Response:Success\r\nMessage:Stopped watching 1 server(s)\r\n\r\n")
        self.assertTrue(wait_until(lambda: new.events_state(0) == "off", 5))
        self.assertNotIn("without a login", svc.log_text())

    def test_a_replace_that_drops_a_login_is_a_warning(self):
        old, new = self.peer(), self.peer()
        svc = self.started_service(CONFIG + "addserver = -s 127.0.0.1 -p %d -n east\n" % old.port +
                                   "cmd = login -s east -u admin -p secret\n")
        operator = svc.connect()
        self.assertIn(b"User: admin\r\n", operator.request("servers"))
        self.assertEqual(operator.request("addserver -s 127.0.0.1 -p %d -n east" % new.port), OK)
        log = svc.wait_for_log("[WARNING] Server east was replaced by a link without a login "
                               "(the old one logged in as admin)")
        self.assertNotIn("secret", log[log.index("was replaced"):])
        self.assertNotIn(b"User:", operator.request("servers"))
        self.assertEqual(new.action_names(), [])


if __name__ == "__main__":
    unittest.main()
