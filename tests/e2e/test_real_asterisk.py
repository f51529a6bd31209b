"""The service against a real Asterisk (tools/asterisk_server.py): login and
ping, originates and their outcomes, a ringing call beside other clients,
watching the events of real calls, lists, the catalogue's commands that this
server answers, the live figures and the HTTP port's /metrics and /health,
and the link healing after the server restarts.

Runs when TOLVANE_ASTERISK names an unpacked Asterisk installation (see the
README's Tests section); without it every test here is skipped with the
reason. Each class starts a server of its own on free ports."""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

from harness import (BASE_CONFIG, SOURCE, UNDER_WINE, AmiPeer, Service, addserver_line, block, free_port,
                     refused_on_the_port, wait_until)
from test_tls import OPENSSL, make_ca, make_certificate

sys.path.insert(0, os.path.join(SOURCE, "tools"))
import asterisk_server  # noqa: E402

UNAVAILABLE = asterisk_server.unavailable_reason()
if UNAVAILABLE:
    print("real Asterisk leg: skipped: " + UNAVAILABLE, file=sys.stderr)
else:
    print("real Asterisk leg: using %s" % asterisk_server.install_dir(), file=sys.stderr)

LINK_DOWN = b"Response:Failure\r\nMessage:server link is down.\r\n\r\n"
UNKNOWN_ACTION = "Invalid/unknown command"
# A call that answers at once and stays up; one that rings three seconds first;
# one that is busy.
ANSWERED = "originate -c Local/100@default -x 100 -ct default"
RINGING = "originate -c Local/23@default -x 100 -ct default"
BUSY = "originate -c Local/300@default -x 100 -ct default"


def parse(reply):
    """The blocks of a Reply (the server's text), each as a dict of its fields
    (the first of each name) with the raw text under "_raw"; the greeting line
    that may lead the first Reply of a link is left out."""
    text = reply.decode("utf-8", "replace")
    if text.startswith("Asterisk Call Manager/"):
        text = text.split("\r\n", 1)[1]
    blocks = []
    for raw in text.split("\r\n\r\n"):
        if not raw:
            continue
        fields = {"_raw": raw}
        for line in raw.split("\r\n"):
            name, sep, value = line.partition(": ")
            if sep and name not in fields:
                fields[name] = value
        blocks.append(fields)
    return blocks


def answer(reply):
    """The server's answer in a Reply: its Response block and what follows it
    (events the server pushed before it go ahead and are left out)."""
    blocks = parse(reply)
    for at, fields in enumerate(blocks):
        if "Response" in fields and "ActionID" in fields and "Event" not in fields:
            return blocks[at:]
    raise AssertionError("no answer of the server in %r" % reply)


def server_config(ast, settings=""):
    """config.txt with the server as a [server] section that logs in by itself."""
    return (BASE_CONFIG + "server_reconnect = 200\n" + settings +
            "[server]\naddr = %s\nport = %d\nusername = %s\nsecret = %s\n" % (ast.host, ast.port, ast.user,
                                                                             ast.secret))


def read_events(watcher, done, timeout=10.0):
    """Event blocks a watcher receives until done(their names) is true (bounded)."""
    seen = []
    deadline = time.monotonic() + timeout
    while not done([b.get("Event") for b in seen]):
        if time.monotonic() >= deadline:
            raise AssertionError("waited %.0f s for events; got %r" % (timeout, seen))
        seen += parse(watcher.recv_quiet(0.1, 0.5))
    return seen


def catalogue_actions():
    """The command words of the README's command table (the catalogue) that send a manager action."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    table = text.split("<!-- command reference: begin -->", 1)[1].split("<!-- command reference: end -->", 1)[0]
    words = set()
    for row in table.splitlines():
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) >= 5 and cells[0].startswith("`") and cells[4] != "none":
            words.add(cells[0].strip("`"))
    return words


def hang_up_everything(ast, timeout=10.0):
    """Hangs up every call on the server and waits until none is left."""
    ast.cli("channel request hangup all")
    if not wait_until(lambda: "\n0 active channels" in "\n" + ast.cli("core show channels count"), timeout, 0.1):
        raise AssertionError("calls left on the server: %s" % ast.cli("core show channels"))


class RealServer(unittest.TestCase):
    """One Asterisk for the class; each test its own service."""

    ast = None

    @classmethod
    def setUpClass(cls):
        cls.ast = asterisk_server.AsteriskServer()
        cls.ast.start()

    @classmethod
    def tearDownClass(cls):
        if cls.ast is not None:
            cls.ast.stop()

    def tearDown(self):
        hang_up_everything(self.ast)

    def service(self, config=None, settings=""):
        svc = Service(config if config is not None else server_config(self.ast, settings))
        self.addCleanup(svc.cleanup)
        svc.start().ready()
        return svc

    def client(self, svc):
        """A client of a service whose [server] link is up (its first ping answered)."""
        client = svc.connect()
        self.assertTrue(wait_until(lambda: svc.output().count(b"Connected to server") > 0, 10))
        self.assertEqual(answer(client.request("ping", timeout=10))[0]["Ping"], "Pong")
        return client

    def assertAnswer(self, reply, response, message=None):
        blocks = answer(reply)
        self.assertEqual(blocks[0]["Response"], response, reply)
        if message is not None:
            self.assertEqual(blocks[0].get("Message"), message, reply)
        return blocks


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class RealServerTest(RealServer):
    def test_login_and_ping(self):
        # A link without a login of its own: the client logs in.
        svc = self.service(BASE_CONFIG + "server_reconnect = 200\n" + addserver_line(self.ast.port))
        with svc.connect() as client:
            self.assertAnswer(client.request("ping", timeout=10), "Error", "Permission denied")
            self.assertAnswer(client.request("login -u %s -p wrong" % self.ast.user, timeout=10), "Error",
                              "Authentication failed")
            # The server closes a session whose login failed; the link connects again.
            self.assertTrue(wait_until(lambda: svc.log_text().count("is up again") >= 1, 10), svc.log_text())
            reply = client.request("login -u %s -p %s" % (self.ast.user, self.ast.secret), timeout=10)
            self.assertAnswer(reply, "Success", "Authentication accepted")
            blocks = self.assertAnswer(client.request("ping"), "Success")
            self.assertEqual(blocks[0]["Ping"], "Pong")
            self.assertNotIn(self.ast.secret, svc.log_text())

    def test_server_section_logs_in_and_comes_back_after_logoff(self):
        svc = self.service()
        with self.client(svc) as client:
            servers = client.request("servers")
            for line in (b"State: up", b"User: " + self.ast.user.encode(), b"Sessions: 1"):
                self.assertIn(line + b"\r\n", servers)
            self.assertNotIn(self.ast.secret.encode(), servers)
            self.assertAnswer(client.request("logoff"), "Goodbye")
            # The server ends the session; the link connects and logs in again by itself.
            # A Reply while it reconnects is the link-down one, behind the new
            # session's greeting when that came first.
            def pong():
                reply = client.request("ping", timeout=10)
                return not reply.endswith(LINK_DOWN) and answer(reply)[0].get("Ping") == "Pong"
            self.assertTrue(wait_until(pong, 15, 0.1))

    def test_originate_outcomes(self):
        # (command, Response, Message, OriginateResponse Response and Reason of -async)
        cases = [
            (ANSWERED, "Success", "Originate successfully queued", ("Success", "4")),
            ("originate -c Local/100@default -a Wait -d 20", "Success", "Originate successfully queued",
             ("Success", "4")),
            (BUSY, "Error", "Originate failed", ("Failure", "5")),
            # Rings three seconds, given one: not answered.
            (RINGING + " -t 1", "Error", "Originate failed", ("Failure", "3")),
        ]
        svc = self.service()
        with self.client(svc) as client:
            for line, response, message, (outcome, reason) in cases:
                with self.subTest(line=line):
                    self.assertAnswer(client.request(line, timeout=15), response, message)
                with self.subTest(line=line + " -async"):
                    blocks = self.assertAnswer(client.request(line + " -async", timeout=15), "Success",
                                               "Originate successfully queued")
                    self.assertEqual(len(blocks), 2, blocks)
                    event = blocks[1]
                    self.assertEqual((event.get("Event"), event["ActionID"], event["Response"], event["Reason"]),
                                     ("OriginateResponse", blocks[0]["ActionID"], outcome, reason))
                    if outcome == "Success":
                        self.assertRegex(event["Channel"], r"^Local/100@default-[0-9a-f]+;1$")
                        self.assertAnswer(client.request("hangup -c " + event["Channel"]), "Success",
                                          "Channel Hungup")

    def test_a_ringing_originate_holds_no_other_client(self):
        # (server_sessions, whether a ping sent while the call rings is answered before it)
        for sessions, ping_first in ((4, True), (1, False)):
            with self.subTest(server_sessions=sessions):
                svc = self.service(settings="server_sessions = %d\n" % sessions)
                ringing, others = self.client(svc), [self.client(svc) for _ in range(3)]
                ringing.send(RINGING + "\r\n")
                # Older than 50 ms: the session it went on counts as busy.
                time.sleep(0.3)
                for other in others:
                    other.send("ping\r\n")
                if ping_first:
                    for other in others:
                        self.assertEqual(answer(other.recv_reply(5))[0]["Ping"], "Pong")
                    self.assertEqual(ringing.recv_quiet(0.05, 0.1), b"", "the originate was answered too soon")
                    sessions_up = re.search(rb"Sessions: (\d+)\r\n", others[0].request("servers"))
                    self.assertGreaterEqual(int(sessions_up.group(1)), 2)
                    self.assertAnswer(ringing.recv_reply(15), "Success", "Originate successfully queued")
                else:
                    self.assertAnswer(ringing.recv_reply(15), "Success", "Originate successfully queued")
                    for other in others:
                        self.assertEqual(answer(other.recv_reply(5))[0]["Ping"], "Pong")
                hang_up_everything(self.ast)

    def test_watch_shows_the_events_of_a_real_call(self):
        svc = self.service()
        with self.client(svc) as caller, svc.connect() as everything, svc.connect() as hangups:
            for watcher, line in ((everything, "watch -e Newchannel,Hangup,OriginateResponse -f Channel=Local/1*"),
                                  (hangups, "watch -s 127.0.0.1 -e hangup")):
                self.assertTrue(watcher.request(line, timeout=10).endswith(
                    b"Response:Success\r\nMessage:Watching server 127.0.0.1\r\n\r\n"))
            # A call placed by another manager client, hung up through the service.
            queued = self.ast.action("Originate", ActionID="elsewhere-1", Channel="Local/100@default",
                                     Context="default", Exten="100", Priority="1", Async="true")
            self.assertIn("Originate successfully queued", queued)
            seen = read_events(everything, lambda names: "OriginateResponse" in names)
            channel = seen[-1]["Channel"]
            self.assertAnswer(caller.request("hangup -c " + channel), "Success", "Channel Hungup")
            seen += read_events(everything, lambda names: names.count("Hangup") >= 2)
            names = [b["Event"] for b in seen]
            # The call's two channels, its outcome, then the hang-ups.
            self.assertEqual(names, ["Newchannel", "Newchannel", "OriginateResponse", "Hangup", "Hangup"])
            self.assertEqual((seen[2]["ActionID"], seen[2]["Response"], seen[2]["Reason"]),
                             ("elsewhere-1", "Success", "4"))
            self.assertEqual({b["Channel"] for b in seen}, {channel, channel[:-1] + "2"})
            # The other watcher gets the hang-ups alone; the caller's Replies carry no event.
            got = read_events(hangups, lambda names: len(names) >= 2)
            self.assertEqual(sorted(b["Channel"] for b in got), [channel, channel[:-1] + "2"])
            self.assertEqual([b.get("Event") for b in parse(caller.request("ping"))], [None])
            self.assertEqual(everything.recv_quiet(0.2, 1) + hangups.recv_quiet(0.2, 1), b"")

    def test_two_servers_by_name_one_of_them_real(self):
        with AmiPeer() as peer:
            config = (server_config(self.ast).replace("[server]\n", "[server]\nname = live\n") +
                      "[server]\nname = test\naddr = 127.0.0.1\nport = %d\nusername = admin\nsecret = secret\n"
                      % peer.port)
            svc = self.service(config)
            svc.wait_for_log("Connected to server live at %s:%d" % (self.ast.host, self.ast.port), 10)
            svc.wait_for_log("Connected to server test at 127.0.0.1:%d" % peer.port, 10)
            with svc.connect() as caller, svc.connect() as live, svc.connect() as test:
                peer.clear_actions()
                self.assertEqual(answer(caller.request("ping -s live", timeout=10))[0]["Ping"], "Pong")
                self.assertEqual(peer.action_names(), [])
                self.assertIn(b"Ping: Pong", caller.request("ping -s test"))
                self.assertEqual(peer.action_names(), ["Ping"])
                self.assertEqual(caller.request("ping -s 127.0.0.1"),
                                 b"Response:Failure\r\nMessage:several servers have address 127.0.0.1; "
                                 b"give one's name: live, test.\r\n\r\n")
                for watcher, name in ((live, b"live"), (test, b"test")):
                    self.assertEqual(watcher.request("watch -s %s -e Hangup" % name.decode(), timeout=10),
                                     b"Response:Success\r\nMessage:Watching server %s\r\n\r\n" % name)
                # A real call hung up on the live server reaches its watcher only.
                queued = self.ast.action("Originate", Channel="Local/100@default", Context="default", Exten="100",
                                         Priority="1", Async="true")
                self.assertIn("Originate successfully queued", queued)
                self.assertTrue(wait_until(lambda: "Local/100@default" in self.ast.cli("core show channels"), 10))
                channel = re.search(r"(Local/100@default-\S+;1)", self.ast.cli("core show channels")).group(1)
                self.assertAnswer(caller.request("hangup -s live -c " + channel), "Success", "Channel Hungup")
                got = read_events(live, lambda names: names.count("Hangup") >= 2)
                self.assertEqual(sorted(b["Channel"] for b in got), [channel, channel[:-1] + "2"])
                hangup = block("Event: Hangup", "Privilege: call,all", "Channel: SIP/test-1", "Cause: 16")
                self.assertEqual(peer.push_event(hangup), 1)
                self.assertEqual(test.recv_until(hangup.encode(), 5), hangup.encode())
                self.assertEqual(test.recv_quiet(0.2, 1) + live.recv_quiet(0.2, 1), b"")

    def test_a_watcher_gets_every_async_outcome_of_another_client_once(self):
        svc = self.service()
        with self.client(svc) as caller, svc.connect() as watcher:
            self.assertTrue(watcher.request("watch -e OriginateResponse", timeout=10).endswith(
                b"Message:Watching server 127.0.0.1\r\n\r\n"))
            # The server sends each outcome to the primary (its events on for the
            # watcher) and to the link's outcome session, in either order.
            ids = []
            for _ in range(5):
                blocks = self.assertAnswer(caller.request(ANSWERED + " -async", timeout=15), "Success",
                                           "Originate successfully queued")
                self.assertEqual([b.get("Event") for b in blocks[1:]], ["OriginateResponse"], blocks)
                self.assertEqual(blocks[1]["ActionID"], blocks[0]["ActionID"])
                ids.append(blocks[0]["ActionID"])
            seen = read_events(watcher, lambda names: len(names) >= len(ids))
            seen += parse(watcher.recv_quiet(0.5, 2))
            self.assertEqual([(b["Event"], b["ActionID"], b["Response"]) for b in seen],
                             [("OriginateResponse", aid, "Success") for aid in ids])

    def test_no_client_blinds_a_watcher(self):
        svc = self.service()
        tick = 'action -a UserEvent -f UserEvent=Tick -f "Count=%d"'
        with self.client(svc) as other, svc.connect() as watcher:
            self.assertTrue(watcher.request("watch -e UserEvent", timeout=10).endswith(
                b"Message:Watching server 127.0.0.1\r\n\r\n"))
            refused = [('action -a Filter -f Operation=Add -f "Filter=!Event: UserEvent"', "Filter"),
                       ("action -a Events -f EventMask=off", "Events"), ("events -m 0", "Events")]
            for n, (line, change) in enumerate(refused):
                with self.subTest(line=line):
                    self.assertEqual(other.request(line), refused_on_the_port(change))
                    self.assertAnswer(other.request(tick % n), "Success")
                    got = read_events(watcher, lambda names: "UserEvent" in names)
                    self.assertEqual([(b["UserEvent"], b["Count"]) for b in got], [("Tick", str(n))])

    def test_a_link_with_events_off_brings_no_event_into_the_first_reply(self):
        # The primary logs in with its events off: the server pushes nothing
        # between its login and the events switch.
        svc = self.service(server_config(self.ast) + "events = off\n")
        with svc.connect() as client:
            self.assertTrue(wait_until(lambda: b"Connected to server" in svc.output(), 10))
            blocks = parse(client.request("ping", timeout=10))
            self.assertEqual([b.get("Event") for b in blocks], [None], blocks)
            self.assertEqual(blocks[0]["Ping"], "Pong")
            self.assertIn(b"Events: off\r\n", client.request("servers"))

    def test_action_with_a_list(self):
        svc = self.service()
        with self.client(svc) as client:
            self.assertAnswer(client.request(ANSWERED, timeout=10), "Success")
            for line in ("action -a CoreShowChannels", "channels"):
                with self.subTest(line=line):
                    blocks = self.assertAnswer(client.request(line), "Success", "Channels will follow")
                    self.assertEqual(blocks[0]["EventList"], "start")
                    ids = {b["ActionID"] for b in blocks}
                    self.assertEqual(len(ids), 1, ids)
                    items = blocks[1:-1]
                    self.assertEqual([b["Event"] for b in items], ["CoreShowChannel"] * 2)
                    self.assertEqual({b["Channel"][-2:] for b in items}, {";1", ";2"})
                    self.assertEqual((blocks[-1]["Event"], blocks[-1]["EventList"], blocks[-1]["ListItems"]),
                                     ("CoreShowChannelsComplete", "Complete", "2"))
            blocks = self.assertAnswer(client.request('action -a Command -f "Command=core show channels count"'),
                                       "Success", "Command output follows")
            self.assertIn("Output: 2 active channels", blocks[0]["_raw"])

    def test_json_lines(self):
        """Pipelined commands in JSON against the real server: one parsed line a
        Reply, in order, each the same blocks as the text form; a watcher's event
        line for another client's async outcome."""
        svc = self.service()
        with self.client(svc) as client, svc.connect() as watcher:
            self.assertAnswer(client.request(ANSWERED, timeout=10), "Success")
            texts = {line: client.request(line, timeout=10) for line in ("channels", "queuestatus")}
            watcher.send("format -m json\r\nwatch -e OriginateResponse\r\n")
            for _ in range(2):
                self.assertTrue(json.loads(watcher.recv_until(b"\n", 10))["success"])
            lines = ["format -m json", "channels", "queuestatus", 'action -a Command -f "Command=core show uptime"',
                     "hangup -c SIP/none-0001", "nosuchword", ANSWERED + " -async"]
            client.send("".join(line + "\r\n" for line in lines))
            got = []
            deadline = time.monotonic() + 20
            while len(got) < len(lines) and time.monotonic() < deadline:
                got += [json.loads(raw) for raw in client.recv_until(b"\n", 10).splitlines()]
            replies = [line for line in got if line["type"] == "reply"]
            # The text lines before count too: ping, the originate, channels, queuestatus.
            self.assertEqual([r["seq"] for r in replies], list(range(5, 5 + len(lines))))
            self.assertEqual([r["command"] for r in replies],
                             ["format", "channels", "queuestatus", "action", "hangup", "nosuchword", "originate"])
            self.assertEqual([r["success"] for r in replies], [True, True, True, True, False, False, True])
            self.assertEqual([r["server"] for r in replies], [None, "127.0.0.1", "127.0.0.1", "127.0.0.1",
                                                              "127.0.0.1", None, "127.0.0.1"])
            for (word, text), reply in zip(texts.items(), replies[1:3]):
                with self.subTest(word=word):
                    # The same blocks as the text form, ActionIDs aside.
                    strip = lambda fields: {k: v for k, v in fields.items() if k not in ("_raw", "ActionID")}
                    self.assertEqual([strip(b) for b in reply["blocks"]], [strip(b) for b in answer(text)])
            output = replies[3]["blocks"][0]["Output"]
            self.assertTrue(any(o.startswith("System uptime:") for o in
                                (output if isinstance(output, list) else [output])), output)
            self.assertEqual(replies[4]["blocks"][0]["Message"], "No such channel")
            self.assertEqual(replies[5]["blocks"], [{"Response": "Failure", "Message": "Unknown command"}])
            outcome = replies[6]["blocks"]
            self.assertEqual([b.get("Event") for b in outcome], [None, "OriginateResponse"])
            seen = json.loads(watcher.recv_until(b"\n", 10))
            self.assertEqual((seen["type"], seen["server"]), ("event", "127.0.0.1"))
            self.assertEqual(seen["blocks"][0]["ActionID"], outcome[0]["ActionID"])
            self.assertEqual(watcher.recv_quiet(0.3, 1), b"")

    def test_live_figures_metrics_and_health_of_a_real_server(self):
        from test_http import exchange, parse as parse_http
        from test_stats import figures, read_metrics
        http = free_port()
        svc = self.service(settings="http_port = %d\n" % http)
        with self.client(svc) as client, svc.connect() as watcher:
            self.assertIn(b"Watching server", watcher.request("watch -e Newchannel", timeout=10))
            for _ in range(5):
                self.assertEqual(answer(client.request("ping", timeout=10))[0]["Ping"], "Pong")
            self.assertAnswer(client.request(ANSWERED, timeout=10), "Success", "Originate successfully queued")
            self.assertTrue(wait_until(lambda: b"Event: Newchannel" in watcher.recv_quiet(0.1, 0.5), 10))
            shown = figures(client.request("stats"))
            server = shown["Server: 127.0.0.1"]
            self.assertEqual(server["State"], "up")
            self.assertGreaterEqual(int(server["Answers"]), 7)     # the client's first ping, five, the originate
            self.assertNotEqual(server["RoundTripP50Us"], "none")
            self.assertGreater(int(server["EventsReceived"]), 0)
            self.assertGreater(int(server["EventsRelayed"]), 0)
            self.assertEqual(shown["Command: ping"], {"Count": "6", "Failures": "0"})
            status, _, body = parse_http(exchange(http, b"GET /health HTTP/1.1\r\n\r\n"))
            self.assertEqual((status, body), (200, b"ok\n"))
            status, _, body = parse_http(exchange(http, b"GET /metrics HTTP/1.1\r\n\r\n"))
            self.assertEqual(status, 200)
            samples, _ = read_metrics(body.decode())
            self.assertEqual(samples[("tolvane_server_up", '{server="127.0.0.1"}')], 1)
            self.assertGreater(samples[("tolvane_server_round_trip_seconds_count", '{server="127.0.0.1"}')], 0)
            promtool = shutil.which("promtool")
            if promtool is not None:
                import subprocess
                done = subprocess.run([promtool, "check", "metrics"], input=body, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=60)
                self.assertEqual(done.returncode, 0, done.stdout.decode())

    def test_the_catalogue_against_the_server(self):
        # (command, Response, a line the answer holds, the list's completing event or None);
        # {ch} is a call that is up, {parked} one in the parking lot.
        unknown = ("Error", "Message: " + UNKNOWN_ACTION, None)
        cases = [
            ('command -c "core show uptime"', "Success", "Output: System uptime: ", None),
            ("extstate -x 100 -c default", "Success", "Message: Extension Status", None),
            ("listcommands", "Success", "Originate: Originate a call.", None),
            ("getvar -c {ch} -v EXTEN", "Success", "Value: 100", None),
            ("setvar -c {ch} -v TOLVANE -val yes", "Success", "Message: Variable Set", None),
            ("getvar -c {ch} -v TOLVANE", "Success", "Value: yes", None),
            ("status -c {ch}", "Success", "Channel: {ch}", "StatusComplete"),
            ("absolutetimeout -c {ch} -t 60", "Success", "Message: Timeout Set", None),
            ("monitor -c {ch} -f rec1 -ff wav -mix", "Success", "Message: Started monitoring channel", None),
            ("changemonitor -c {ch} -f rec2", "Success", "Message: Changed monitor filename", None),
            ("stopmonitor -c {ch}", "Success", "Message: Stopped monitoring channel", None),
            ("mixmonitor -c {ch} -f rec3.wav", "Success", "Response: Success", None),
            ("stopmixmonitor -c {ch}", "Success", "Response: Success", None),
            ("parkcalls", "Success", "ParkeeChannel: {parked}", "ParkedCallsComplete"),
            ("queueadd -q support -i SIP/100 -p 1", "Success", "Message: Added interface to queue", None),
            ("queuepause -q support -i SIP/100 -r lunch", "Success", "Message: Interface paused successfully", None),
            ("queuestatus", "Success", "PausedReason: lunch", "QueueStatusComplete"),
            ("queuesummary -q support", "Success", "Queue: support", "QueueSummaryComplete"),
            ("queuepause -q support -i SIP/100 -off", "Success", "Message: Interface unpaused successfully", None),
            ("queueremove -q support -i SIP/100", "Success", "Message: Removed interface from queue", None),
            ("sippeers", "Success", "ObjectName: 100", "PeerlistComplete"),
            ("sipshowpeer -p 100", "Success", "ObjectName: 100", None),
            ("blindtransfer -c {ch} -x 600 -ct default", "Error", "Message: Transfer invalid", None),
            ("atxfer -c {ch} -x 600 -ct default", "Error", "Message: No attended transfer feature code found", None),
            ("redirect -c {ch} -x 100 -ct default", "Success", "Message: Redirect successful", None),
            ("hangup -c {parked}", "Success", "Message: Channel Hungup", None),
            ("hangup -c {ch}", "Success", "Message: Channel Hungup", None),
            ("hangup -c Local/999@default-ffffffff;1", "Error", "Message: No such channel", None),
            # Gone from Asterisk 18, or not in this build (no PJSIP).
            ("queues",) + unknown,
            ("agentlogin -a 1001 -x 200 -c agents",) + unknown,
            ("agentloff -a 1001",) + unknown,
            ("setcdruserfield -c {ch} -u abc",) + unknown,
            ("pjsippeers",) + unknown,
            ("pjsippeer -p 100",) + unknown,
        ]
        svc = self.service()
        with self.client(svc) as client:
            call = self.assertAnswer(client.request(ANSWERED + " -async", timeout=10), "Success")[1]["Channel"]
            parked = self.assertAnswer(client.request("originate -c Local/400@default -x 100 -ct default -async",
                                                      timeout=10), "Success")[1]["Channel"]
            # The parked side is the ;2 half of the Local channel that ran Park().
            parked = parked[:-1] + "2"
            self.assertTrue(wait_until(lambda: parked in self.ast.cli("parking show default"), 10))
            driven = set()
            for line, response, holds, complete in cases:
                line, holds = line.format(ch=call, parked=parked), holds.format(ch=call, parked=parked)
                with self.subTest(line=line):
                    reply = client.request(line, timeout=10)
                    blocks = self.assertAnswer(reply, response)
                    self.assertIn(holds, "\r\n".join(b["_raw"] for b in blocks))
                    if complete:
                        self.assertEqual((blocks[-1].get("Event"), blocks[-1].get("EventList")),
                                         (complete, "Complete"))
                        self.assertEqual({b["ActionID"] for b in blocks}, {blocks[0]["ActionID"]})
                    else:
                        self.assertEqual(len(blocks), 1, blocks)
                    driven.add(line.split()[0])
            # The events switch is the operator's: the console's; the port refuses it.
            self.assertIn(b"Response: Success\r\n", svc.console("events -m 0"))
            self.assertEqual(client.request("events -m 0"), refused_on_the_port("Events"))
        # Every command of the catalogue that sends a manager action is driven here or by the tests above.
        driven |= {"login", "logoff", "ping", "originate", "channels", "action", "events"}
        self.assertEqual(driven, catalogue_actions())


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class RealServerRestartTest(RealServer):
    def test_the_link_heals_after_core_restart_now(self):
        svc = self.service()
        with self.client(svc) as client, svc.connect() as watcher, svc.connect() as ringing:
            self.assertTrue(watcher.request("watch -e Newchannel,Shutdown").endswith(
                b"Message:Watching server 127.0.0.1\r\n\r\n"))
            ringing.send("originate -c Local/25@default -x 100 -ct default\r\n")
            self.assertTrue(wait_until(lambda: "Local/25@" in self.ast.cli("core show channels"), 10))
            pid = self.ast.pid
            self.ast.cli("core restart now")
            # The call in flight ends either way: the server fails it before it closes, or the link goes.
            reply = ringing.recv_reply(15)
            self.assertTrue(reply.endswith(LINK_DOWN) or answer(reply)[0]["Message"] == "Originate failed", reply)
            svc.wait_for_log("Lost the link to server 127.0.0.1", 15)
            # The server restarts in place (same process); the link comes back and logs in again.
            svc.wait_for_log("The link to server 127.0.0.1 is up again", 30)
            self.assertEqual(self.ast.pid, pid)
            self.ast.wait_ready(30)

            # A Reply while it reconnects is the link-down one, behind the new
            # session's greeting when that came first.
            def pong():
                reply = client.request("ping", timeout=10)
                return not reply.endswith(LINK_DOWN) and answer(reply)[0].get("Ping") == "Pong"
            self.assertTrue(wait_until(pong, 15, 0.1))
            # The watch goes on: its events are switched on again on the new session.
            self.assertAnswer(client.request(ANSWERED, timeout=10), "Success", "Originate successfully queued")
            seen = []

            def new_call():
                seen.extend(parse(watcher.recv_quiet(0.1, 0.5)))
                return any(b.get("Event") == "Newchannel" and b.get("Channel", "").startswith("Local/100@")
                           for b in seen)
            self.assertTrue(wait_until(new_call, 10, 0), seen)
            self.assertIn("Shutdown", [b.get("Event") for b in seen])



@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
@unittest.skipIf(OPENSSL is None, "the openssl program is not installed")
@unittest.skipIf(UNDER_WINE, "the Windows build has no TLS")
class RealServerTlsTest(RealServer):
    """The manager interface's TLS port, with a certificate of a CA made for the run."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tolvane-asterisk-tls-")
        make_ca(cls.certs, "ca")
        make_ca(cls.certs, "other-ca")
        make_certificate(cls.certs, "asterisk", "ca")
        cls.ast = asterisk_server.AsteriskServer(tls=(os.path.join(cls.certs, "asterisk.crt"),
                                                      os.path.join(cls.certs, "asterisk.key")))
        cls.ast.start()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.certs, True)

    def tls_config(self, ca):
        return (BASE_CONFIG + "server_reconnect = 200\n[server]\nname = east\naddr = %s\nport = %d\ntls = on\n"
                "tls_ca = %s\nusername = %s\nsecret = %s\n" % (self.ast.host, self.ast.tls_port,
                                                               os.path.join(self.certs, ca), self.ast.user,
                                                               self.ast.secret))

    def test_a_tls_link_logs_in_and_pings(self):
        svc = self.service(self.tls_config("ca.crt"))
        with self.client(svc) as client:
            self.assertAnswer(client.request("ping", timeout=10), "Success")
        self.assertNotIn("[ERROR]", svc.log_text())

    def test_a_certificate_of_another_ca_keeps_the_link_down(self):
        svc = self.service(self.tls_config("other-ca.crt"))
        svc.wait_for_log("TLS with server east at %s:%d failed: certificate verify failed" % (self.ast.host,
                                                                                          self.ast.tls_port), 10)
        with svc.connect() as client:
            self.assertEqual(client.request("ping", timeout=10), LINK_DOWN)


if __name__ == "__main__":
    unittest.main()
