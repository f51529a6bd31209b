"""stats: the service's live figures move as the service works: commands and
Replies counted by word and outcome, a time-out, a reconnect, a refused
connection, a watcher ended for not reading and the events it lost, round
trips of the last minute; a signed-in user sees only its servers."""

import re
import shutil
import socket
import subprocess
import unittest

from harness import BASE_CONFIG, ServiceTestCase, free_port, wait_until
from test_http import PROMETHEUS, exchange, parse
from test_users import hashed


def server(name, port):
    return "[server]\nname = %s\naddr = 127.0.0.1\nport = %d\nusername = admin\nsecret = secret\n" % (name, port)


def event(name, **fields):
    return "Event: %s\r\nPrivilege: call,all\r\n%s\r\n" % (
        name, "".join("%s: %s\r\n" % item for item in fields.items()))


def figures(reply):
    """The stats Reply as {group: {field: value}}; the service's block is ""."""
    text = reply.decode()
    assert text.startswith("Response:Success\r\n"), text
    groups = {}
    for block in text.split("\r\n\r\n"):
        lines = [line for line in block.split("\r\n") if line]
        if not lines:
            continue
        head = "" if lines[0].startswith("Response:") else lines[0]
        groups[head] = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return groups


class StatsTest(ServiceTestCase):
    def service(self, extra=""):
        self.east = self.peer()
        svc = self.started_service(BASE_CONFIG + "server_wait = 300\nserver_reconnect = 100\n" + extra +
                                   server("east", self.east.port))
        svc.wait_for_log("Connected to server east", 10)
        return svc

    def stats(self, client):
        return figures(client.request("stats"))

    def test_figures_move_with_commands_time_outs_reconnects_and_refusals(self):
        svc = self.service("cmd_max_clients = 2\n")
        client = svc.connect()
        before = self.stats(client)
        self.assertEqual(before[""]["ClientsNow"], "1")
        self.assertEqual(before["Server: east"]["State"], "up")
        self.assertEqual(before["Server: east"]["RoundTripP50Us"], "none")
        for _ in range(5):
            self.assertIn(b"Ping: Pong", client.request("ping -s east"))
        client.request("nonsense")
        client.request("hangup -s east")                 # refused by its own check: a failure
        self.east.set_rule("Ping", silent=True, times=1)
        self.assertIn(b"no response from server", client.request("ping -s east"))
        now = self.stats(client)
        east = now["Server: east"]
        self.assertEqual(now["Command: ping"], {"Count": "6", "Failures": "1"})
        self.assertEqual(now["Command: unknown"], {"Count": "1", "Failures": "1"})
        self.assertEqual(now["Command: hangup"], {"Count": "1", "Failures": "1"})
        self.assertEqual(now["Command: stats"]["Count"], "1")
        self.assertEqual(now["Outcome: Success"]["Count"], "6")   # five pings and the first stats
        self.assertEqual(now["Outcome: Failure"]["Count"], "3")
        self.assertEqual(east["Timeouts"], "1")
        self.assertEqual(int(east["ActionsSent"]) - int(before["Server: east"]["ActionsSent"]), 6)
        self.assertEqual(int(east["Answers"]) - int(before["Server: east"]["Answers"]), 5)
        self.assertNotEqual(east["RoundTripP50Us"], "none")
        self.assertLessEqual(int(east["RoundTripP50Us"]), int(east["RoundTripP99Us"]))
        self.assertGreater(int(now[""]["BytesIn"]), int(before[""]["BytesIn"]))
        self.assertGreater(int(now[""]["BytesOut"]), int(before[""]["BytesOut"]))

        # A third connection is over cmd_max_clients = 2.
        second = svc.connect()
        third = socket.create_connection(("127.0.0.1", svc.port))
        self.addCleanup(third.close)
        svc.wait_for_log("over cmd_max_clients", 5)
        now = self.stats(second)
        self.assertEqual(now[""]["ClientsRefused"], "1")
        self.assertEqual(now[""]["ClientsNow"], "2")
        self.assertEqual(now[""]["ClientsMost"], "2")

        # The server goes away and comes back: one reconnect.
        self.east.drop_all()
        wait_until(lambda: self.stats(second)["Server: east"]["Reconnects"] == "1", 10)
        wait_until(lambda: self.stats(second)["Server: east"]["State"] == "up", 10)
        self.assertIn(b"Ping: Pong", second.request("ping -s east"))

    def test_a_watcher_that_does_not_read_is_counted_with_the_events_it_lost(self):
        svc = self.service("cmd_send_wait = 300\n")
        client = svc.connect()
        slow = socket.socket()
        self.addCleanup(slow.close)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", svc.port))
        slow.sendall(b"watch -s east\r\n")
        wait_until(lambda: self.stats(client)["Server: east"]["Watchers"] == "1", 5)
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            largest_send_buffer = int(f.read().split()[2])
        big = event("Newchannel", Channel="SIP/100", Data="x" * 16000)
        pushed = 0
        for _ in range(largest_send_buffer // 16000 + 50):
            pushed += self.east.push_event(big)
        svc.wait_for_log("took no Reply for 300 ms", 20)
        wait_until(lambda: self.stats(client)[""]["SlowClientsEnded"] == "1", 5)
        wait_until(lambda: self.stats(client)["Server: east"]["EventsReceived"] == str(pushed), 5)
        now = self.stats(client)
        east = now["Server: east"]
        # Every event was offered to the one watcher: queued to it, or
        # dropped once it was being ended; of those queued, some never left.
        self.assertEqual(int(east["EventsRelayed"]) + int(east["EventsDropped"]), pushed)
        self.assertGreater(int(now[""]["EventsLost"]), 0)
        self.assertLessEqual(int(now[""]["EventsLost"]), int(east["EventsRelayed"]))
        # Its watch ends with its connection (after the orderly end's wait).
        slow.close()
        wait_until(lambda: self.stats(client)["Server: east"]["Watchers"] == "0", 5)

    def test_a_user_sees_the_figures_of_its_own_servers(self):
        west = self.peer()
        users = ("[user]\nuser = wallboard\nhash = %s\ncommands = stats watch\nservers = east\n" % hashed("w") +
                 "[user]\nuser = crm\nhash = %s\ncommands = *\nservers = *\n" % hashed("c"))
        svc = self.service("cmd_auth = on\ncmd_auth_delay = 0\n" + users + server("west", west.port))
        svc.wait_for_log("Connected to server west", 10)
        wallboard, crm = svc.connect(), svc.connect()
        self.assertIn(b"Signed in", wallboard.request("signin -u wallboard -p w"))
        self.assertIn(b"Signed in", crm.request("signin -u crm -p c"))
        self.assertEqual(sorted(g for g in self.stats(wallboard) if g.startswith("Server:")), ["Server: east"])
        self.assertEqual(sorted(g for g in self.stats(crm) if g.startswith("Server:")),
                         ["Server: east", "Server: west"])
        # The console is the operator's: every server.
        shown = svc.console("stats")
        reply = shown[shown.index(b"Response:Success\r\nUptimeSeconds"):]
        self.assertIn("Server: west", figures(reply[:reply.index(b"\r\n\r\nServer: west")] + b"\r\n\r\n" +
                                              reply[reply.index(b"Server: west"):].split(b"\r\n\r\n")[0]))


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*",?)*\})? '
                    r'(NaN|[+-]?Inf|-?[0-9]+(?:\.[0-9]+)?(?:e[+-]?[0-9]+)?)$')


def read_metrics(text):
    """The exposition text as {(name, labels): value} and {family: type}; fails
    on a line out of the format: a sample before its family's TYPE, a TYPE
    twice, a counter not named _total."""
    types, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            _, _, family, kind = line.split(" ")
            assert family not in types, "TYPE twice: " + line
            assert kind in ("counter", "gauge", "summary"), line
            assert kind != "counter" or family.endswith("_total"), line
            types[family] = kind
            continue
        match = SAMPLE.match(line)
        assert match, "not a sample line: %r" % line
        name, labels, value = match.group(1), match.group(2) or "", match.group(3)
        family = re.sub(r"_(sum|count)$", "", name) if types.get(re.sub(r"_(sum|count)$", "", name)) == "summary" else name
        assert family in types, "a sample before its TYPE: " + line
        assert (name, labels) not in samples, "a sample twice: " + line
        samples[(name, labels)] = float(value)
    return samples, types


class MetricsTest(ServiceTestCase):
    def test_metrics_are_the_figures_of_stats_in_prometheus_text(self):
        east = self.peer()
        http = free_port()
        svc = self.started_service(BASE_CONFIG + "http_port = %d\n" % http + server("east", east.port))
        svc.wait_for_log("Connected to server east", 10)
        client = svc.connect()
        for _ in range(3):
            client.request("ping -s east")
        client.request("nonsense")
        status, headers, body = parse(exchange(http, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], PROMETHEUS)
        text = body.decode()
        samples, types = read_metrics(text)
        shown = figures(client.request("stats"))
        self.assertEqual(samples[("tolvane_commands_total", '{command="ping"}')], 3)
        self.assertEqual(samples[("tolvane_command_failures_total", '{command="unknown"}')], 1)
        self.assertEqual(samples[("tolvane_server_up", '{server="east"}')], 1)
        self.assertEqual(samples[("tolvane_server_round_trip_seconds_count", '{server="east"}')],
                         float(shown["Server: east"]["Answers"]))
        p50 = samples[("tolvane_server_round_trip_seconds", '{server="east",quantile="0.5"}')]
        self.assertAlmostEqual(p50, int(shown["Server: east"]["RoundTripP50Us"]) / 1e6, places=6)
        self.assertEqual(samples[("tolvane_clients", "")], 1)
        self.assertEqual(types["tolvane_server_round_trip_seconds"], "summary")
        # Prometheus's own check, where promtool is installed (CI installs it).
        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool is not installed (Debian package prometheus): the format was checked here only")
        done = subprocess.run([promtool, "check", "metrics"], input=body, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout.decode())


if __name__ == "__main__":
    unittest.main()
