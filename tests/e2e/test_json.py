"""JSON lines and the text end mark on the command port: every kind of Reply
parsed with the json module and compared with the text form of the same
command, bytes that are not UTF-8, many pipelined lines, switching forms,
the end mark, cmd_format as the port's default."""

import json
import time
import unittest

from harness import BASE_CONFIG, AmiPeer, Service, ServiceTestCase, block, wait_until

from test_sessions import start

END_MARK = b"--END REPLY--\r\n"
# Values that differ from one run of a command to the next (the peer numbers its calls).
GENERATED = {b"ActionID", b"Timestamp", b"Uniqueid", b"Linkedid", b"DestUniqueid", b"DestLinkedid", b"Channel"}
GREETING = b"Asterisk Call Manager/"


def json_lines(data):
    """Each LF-ended line of data as a parsed object (strict UTF-8, one object a line)."""
    assert data.endswith(b"\n"), data
    objects = []
    for line in data[:-1].split(b"\n"):
        assert b"\r" not in line, line
        objects.append(json.loads(line.decode("utf-8")))
    return objects


def server_bytes(line):
    """The blocks of a JSON line as the server's bytes: [[(key, [values])...]...], key None for the
    lines that are no field line; members listed in "latin1" re-encoded as Latin-1."""
    marked = {(index, key) for index, key in line.get("latin1", [])}
    blocks = []
    for index, obj in enumerate(line["blocks"]):
        members = []
        for key, value in obj.items():
            encoding = "latin-1" if (index, key) in marked else "utf-8"
            values = value if isinstance(value, list) else [value]
            members.append((key.encode(encoding) if key else None, [v.encode(encoding) for v in values]))
        blocks.append(members)
    return blocks


def text_blocks(data):
    """The text form cut as the service's JSON lines cut it: [[(key, [values])...]...]."""
    blocks = []
    if data.startswith(GREETING):
        end = data.index(b"\r\n") + 2
        blocks.append(data[:end])
        data = data[end:]
    blocks += [piece for piece in data.split(b"\r\n\r\n") if piece.strip(b"\r\n")]
    out = []
    for piece in blocks:
        members = {}
        for line in piece.split(b"\r\n"):
            if not line:
                continue
            key, colon, value = line.partition(b":")
            if colon and key and all(b > 0x20 and b != 0x7F for b in key):
                members.setdefault(key, []).append(value.lstrip(b" "))
            else:
                members.setdefault(None, []).append(line)
        out.append(list(members.items()))
    return out


def masked(blocks):
    """Blocks with the values of generated keys (ActionIDs, time stamps) left out."""
    return [[(k, ["<generated>"] if k in GENERATED else v) for k, v in members] for members in blocks]


def read_json_reply(client, timeout=10):
    """The JSON lines up to and including the next Reply line, parsed."""
    deadline = time.monotonic() + timeout
    lines = []
    while not lines or lines[-1]["type"] != "reply":
        lines += json_lines(client.recv_until(b"\n", max(0.1, deadline - time.monotonic())))
    return lines


def event(name, *lines):
    return block("Event: " + name, "Privilege: call,all", *lines)


NEWCHANNEL = event("Newchannel", "Channel: SIP/100-0001", "CallerIDName: Fran\xe7ois", "Context: support")
FULLY_BOOTED = block("Event: FullyBooted", "Privilege: system,all", "Status: Fully Booted")


class JsonTableTest(unittest.TestCase):
    """Each case runs the same command on a text connection and on a JSON one, under the same
    conditions, and checks that the JSON lines hold the text form's blocks, in order."""

    CASES = [
        # (name, command, setup(peer) before each run, success, server named, events ahead)
        ("success", "ping", None, True, True, 0),
        ("server failure", "action -a NoSuchAction", None, False, True, 0),
        ("server failure with an extra empty line", "sipshowpeer -p nobody", None, False, True, 0),
        ("the service's own failure: a required option", "hangup", None, False, False, 0),
        ("the service's own failure: unknown command", "nosuch -x 1", None, False, False, 0),
        ("the service's own failure: server not found", "ping -s nowhere", None, False, False, 0),
        ("the service's own answer", "version", None, True, False, 0),
        ("a list", "queuestatus", None, True, True, 0),
        ("raw output lines", "command -c \"core show uptime\"", None, True, True, 0),
        ("events ahead of a Reply", "getvar -c SIP/1 -v X",
         lambda peer: peer.set_rule("getvar", before=[NEWCHANNEL, FULLY_BOOTED], times=1), True, True, 2),
        ("async originate with its outcome", "originate -c Local/400@default -x 200 -ct default -async", None,
         True, True, 0),
    ]

    def test_every_kind_of_reply(self):
        with AmiPeer() as peer, start(peer) as svc:
            peer.command_outputs["core show uptime"] = ["System uptime: 2 hours", "Last reload: 5 minutes"]
            peer.queues = ["support", "sales"]
            with svc.connect() as text, svc.connect() as js:
                self.assertTrue(text.request("ping").startswith(GREETING))  # the greeting is taken
                js.send("format -m json\r\n")
                first = read_json_reply(js)
                self.assertEqual(first, [{"type": "reply", "seq": 1, "command": "format", "server": None,
                                          "success": True,
                                          "blocks": [{"Response": "Success", "Format": "json", "EndMark": "0"}]}])
                seq = 1
                for name, line, setup, success, named, ahead in self.CASES:
                    with self.subTest(case=name):
                        if setup:
                            setup(peer)
                        text_reply = text.request(line, timeout=10)
                        if setup:
                            setup(peer)
                        js.send(line + "\r\n")
                        seq += 1
                        lines = read_json_reply(js)
                        reply = lines[-1]
                        self.assertEqual(len(lines), ahead + 1, lines)
                        self.assertEqual((reply["type"], reply["seq"], reply["command"], reply["success"]),
                                         ("reply", seq, line.split()[0], success))
                        self.assertEqual(reply["server"], "127.0.0.1" if named else None)
                        for event_line in lines[:-1]:
                            self.assertEqual((event_line["type"], event_line["server"]), ("event", "127.0.0.1"))
                            self.assertNotIn("seq", event_line)
                        got = [b for line_object in lines for b in server_bytes(line_object)]
                        self.assertEqual(masked(got), masked(text_blocks(text_reply)))

    def test_watched_events(self):
        with AmiPeer() as peer, start(peer) as svc, svc.connect() as text, svc.connect() as js:
            self.assertIn(b"Watching server", text.request("watch -e Newchannel"))
            js.send("format -m json\r\nwatch -e Newchannel\r\n")
            read_json_reply(js)
            watching = read_json_reply(js)[-1]
            self.assertEqual((watching["seq"], watching["command"], watching["server"], watching["success"]),
                             (2, "watch", "127.0.0.1", True))
            self.assertEqual(peer.push_event(NEWCHANNEL), 1)
            self.assertEqual(text.recv_until(NEWCHANNEL.encode("latin-1")), NEWCHANNEL.encode("latin-1"))
            lines = json_lines(js.recv_until(b"\n"))
            self.assertEqual(lines[0]["type"], "event")
            self.assertEqual(lines[0]["server"], "127.0.0.1")
            self.assertEqual(lines[0]["latin1"], [[0, "CallerIDName"]])
            self.assertEqual(server_bytes(lines[0]), text_blocks(NEWCHANNEL.encode("latin-1")))


class JsonBytesTest(unittest.TestCase):
    def test_latin1_and_control_bytes_from_the_server(self):
        # (name, the server's answer after its ActionID line)
        value = "Fran\xe7ois \x01\x1b[0m\x7f\ttab \"q\" \\ \u00ff"
        cases = [
            ("a Latin-1 value with control bytes", "Variable: CALLERID(name)\r\nValue: " + value + "\r\n"),
            ("valid UTF-8 passes as it is", "Value: J\xc3\xbcrgen \xe2\x82\xac\r\n"),
            ("a Latin-1 key", "N\xe4me: x\r\n"),
            ("a raw line", "Output follows\r\nM\xfcller \x00 NUL\r\n"),
            ("a bare LF and CR inside a line", "Value: a\nb\rc\r\n"),
        ]
        with AmiPeer() as peer, start(peer) as svc, svc.connect() as client:
            client.request("ping")
            client.send("format -m json\r\n")
            read_json_reply(client)
            for name, tail in cases:
                with self.subTest(case=name):
                    answer = "Response: Success\r\nActionID: {actionid}\r\n" + tail + "\r\n"
                    peer.set_rule("getvar", reply=answer, times=1)
                    client.send("getvar -c SIP/1 -v X\r\n")
                    lines = read_json_reply(client)
                    self.assertEqual(len(lines), 1)
                    sent = answer.replace("{actionid}", lines[0]["blocks"][0]["ActionID"]).encode("latin-1")
                    self.assertEqual(server_bytes(lines[0]), text_blocks(sent))
            # Valid UTF-8 is not marked; Latin-1 is, by block and key.
            peer.set_rule("getvar", reply="Response: Success\r\nActionID: {actionid}\r\nA: \xc3\xbc\r\nB: \xfc\r\n\r\n",
                          times=1)
            client.send("getvar -c SIP/1 -v X\r\n")
            reply = read_json_reply(client)[0]
            self.assertEqual(reply["blocks"][0]["A"], "\u00fc")
            self.assertEqual(reply["latin1"], [[0, "B"]])


class JsonConnectionTest(ServiceTestCase):
    def test_pipelined_lines_give_as_many_json_lines_in_order(self):
        peer = self.peer()
        svc = self.started_service(BASE_CONFIG + "addserver = -s 127.0.0.1 -p %d\n" % peer.port)
        words = ["ping", "version", "nosuch"]
        count = 1000
        with svc.connect(timeout=30) as client:
            client.send("format -m json\r\n" + "".join(words[i % 3] + "\r\n" for i in range(count)))
            data = client.recv_until(lambda b: b.count(b'"type":"reply"') >= count + 1 and b.endswith(b"\n"), 60)
            replies = [line for line in json_lines(data) if line["type"] == "reply"]
            self.assertEqual([r["seq"] for r in replies], list(range(1, count + 2)))
            self.assertEqual([r["command"] for r in replies[1:]], [words[i % 3] for i in range(count)])
            self.assertEqual([r["success"] for r in replies[1:]], [i % 3 != 2 for i in range(count)])
            self.assertTrue(all(len(r["blocks"]) == 1 for r in replies))

    def test_switching_forms_and_the_end_mark(self):
        svc = self.started_service(BASE_CONFIG)
        with svc.connect() as client:
            version = client.request("version")
            self.assertEqual(version, b"Response:Success\r\nVersion:0.0.1\r\n\r\n")
            client.send("format -m json\r\n")
            self.assertEqual(read_json_reply(client)[-1]["seq"], 2)
            client.send("version\r\n")
            line = read_json_reply(client)[-1]
            self.assertEqual((line["seq"], line["blocks"]), (3, [{"Response": "Success", "Version": "0.0.1"}]))
            # Wrong values change nothing and say why.
            for wrong, message in (("format -m xml", "format is not text or json."),
                                   ("format -e 2", "end mark is not 1 or 0.")):
                client.send(wrong + "\r\n")
                line = read_json_reply(client)[-1]
                self.assertEqual((line["success"], line["blocks"][0]["Message"]), (False, message))
            # The end mark is for text: in json each line is whole already.
            client.send("format -e 1\r\nversion\r\n")
            self.assertEqual(read_json_reply(client)[-1]["blocks"][0]["EndMark"], "1")
            self.assertEqual(read_json_reply(client)[-1]["seq"], 7)
            client.send("format -m text\r\n")
            self.assertEqual(client.recv_until(END_MARK),
                             b"Response:Success\r\nFormat: text\r\nEndMark: 1\r\n\r\n" + END_MARK)
            client.send("version\r\nnosuch\r\n")
            self.assertEqual(client.recv_until(b"\r\n\r\n" + END_MARK), version + END_MARK)
            self.assertEqual(client.recv_until(b"\r\n\r\n" + END_MARK),
                             b"Response:Failure\r\nMessage:Unknown command\r\n\r\n" + END_MARK)
            self.assertEqual(client.request("format -e 0"), b"Response:Success\r\nFormat: text\r\nEndMark: 0\r\n\r\n")
            self.assertEqual(client.request("version"), version)
            self.assertEqual(client.recv_quiet(0.2, 1), b"")
            # A line too long is refused in the connection's form, and counted.
            client.send("format -m json\r\n" + "x" * 70000 + "\r\n")
            read_json_reply(client)
            line = read_json_reply(client)[-1]
            self.assertEqual((line["seq"], line["command"], line["blocks"][0]["Message"]),
                             (14, None, "line is too long."))
        # Another connection starts in text, counting from 1.
        with svc.connect() as other:
            other.send("format\r\n")
            self.assertEqual(other.recv_reply(), b"Response:Success\r\nFormat: text\r\nEndMark: 0\r\n\r\n")

    def test_end_mark_follows_lists_and_events_ahead(self):
        peer = self.peer()
        peer.queues = ["support", "sales"]
        svc = self.started_service(BASE_CONFIG + "addserver = -s 127.0.0.1 -p %d\n" % peer.port)
        with svc.connect() as client:
            client.send("format -e 1\r\n")
            self.assertTrue(client.recv_until(END_MARK).endswith(b"EndMark: 1\r\n\r\n" + END_MARK))
            peer.set_rule("ping", before=[FULLY_BOOTED], times=1)
            client.send("queuestatus\r\nping\r\n")
            first = client.recv_until(b"\r\n\r\n" + END_MARK, 10)
            second = client.recv_until(b"\r\n\r\n" + END_MARK, 10)
            self.assertTrue(first.startswith(GREETING), first)
            self.assertIn(b"Event: QueueStatusComplete", first)
            self.assertEqual(first.count(END_MARK), 1)
            self.assertTrue(second.startswith(FULLY_BOOTED.encode()), second)
            self.assertEqual(second.count(END_MARK), 1)

    def test_cmd_format_is_the_ports_default_and_the_console_stays_text(self):
        svc = self.started_service(BASE_CONFIG + "cmd_format = json\n")
        with svc.connect() as client:
            client.send("version\r\n")
            line = read_json_reply(client)[-1]
            self.assertEqual((line["seq"], line["command"], line["success"]), (1, "version", True))
            # The format command's own Reply comes in the new form.
            self.assertEqual(client.request("format -m text"), b"Response:Success\r\nFormat: text\r\nEndMark: 0\r\n\r\n")
            self.assertEqual(client.request("version"), b"Response:Success\r\nVersion:0.0.1\r\n\r\n")
        self.assertIn(b"Response:Success\r\nVersion:0.0.1\r\n\r\n", svc.console("version"))
        self.assertIn(b"Response:Success\r\nFormat: text\r\nEndMark: 0\r\n\r\n", svc.console("format"))
        self.assertIn(b"Message:format applies to command port connections only.", svc.console("format -m json"))


if __name__ == "__main__":
    unittest.main()
