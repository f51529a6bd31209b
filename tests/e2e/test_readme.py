"""The README's examples are the ones that run: its demo transcript (through
tools/demo.py, the program behind `make demo`), its command-port transcript,
its example config.txt and the example of every command in its command table,
each against the real service and the scripted manager peer. Generated values
(ActionIDs, time stamps, free ports) are normalised on both sides."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import (BASE_CONFIG, SOURCE, UNDER_WINE, AmiPeer, Service, addserver_line, binary, block,
                     refused_on_the_port, wait_until)

# The README shows the Linux service. On Windows a connect never completes in
# its first call: the socket layer's connect loop ends on WSAEISCONN and logs
# "Already connected!" (a warning) for every manager link.
WINDOWS_CONNECT = ("on Windows every manager link's connect logs the warning 'Already connected!', "
                   "which the README's Linux transcript and example do not show")

README = os.path.join(SOURCE, "README.md")
VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
ADDED = b"Response:Success\r\nMessage:OK\r\n\r\n"


def readme_lines():
    with open(README, encoding="utf-8") as f:
        return f.read().splitlines()


def fenced_block(marker):
    """The lines of the fenced block that follows the line `marker`."""
    lines = readme_lines()
    start = lines.index(marker)
    opening = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("```"))
    closing = next(i for i in range(opening + 1, len(lines)) if lines[i].startswith("```"))
    return lines[opening + 1:closing]


def table_rows(header_start, stop=None):
    """The cells of the markdown table whose header line starts with header_start."""
    lines = readme_lines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header_start))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = re.split(r"(?<!\\)\|", line)[1:-1]
        rows.append([c.strip().replace("\\|", "|") for c in cells])
    return rows


def quoted(cell):
    """The texts in backquotes of a table cell."""
    return re.findall(r"`([^`]*)`", cell)


def normalise(text):
    """Transcript text with generated values masked and LF line ends."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    text = text.replace("\r\n", "\n")
    text = re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}->", "<time>->", text)
    text = re.sub(r"(?m)^(ActionID|Timestamp): .*$", r"\1: <generated>", text)
    # The server connects in the background: its line may come before or after a prompt.
    text = re.sub(r"<time>->Connected to server [^\n]*\n", "", text)
    text = re.sub(r"(?i)(port[: ]|127\.0\.0\.1[:/])\d+", r"\1<port>", text)
    return text


class DemoTranscriptTest(unittest.TestCase):
    @unittest.skipIf(UNDER_WINE, WINDOWS_CONNECT)
    def test_make_demo_prints_the_readme_transcript(self):
        lines = fenced_block("<!-- transcript: demo -->")
        self.assertEqual(lines[0], "$ make demo")
        typed, expected = [], ""
        for line in lines[1:]:
            if line.startswith("###: "):
                typed.append(line[len("###: "):])
                expected += "###: "
            else:
                expected += line + "\n"
        self.assertEqual(typed[-1], "quit")
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "demo.py"), binary()],
                              input="".join(t + "\n" for t in typed).encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(normalise(done.stdout), normalise(expected))


class PortTranscriptTest(unittest.TestCase):
    def test_the_nc_session(self):
        lines = [line for line in fenced_block("<!-- transcript: port -->") if not line.startswith("$ ")]
        exchanges = []
        while lines:
            request = lines.pop(0)
            end = lines.index("")
            exchanges.append((request, "\n".join(lines[:end]) + "\n\n"))
            del lines[:end + 1]
        self.assertGreaterEqual(len(exchanges), 3)
        with AmiPeer() as peer, Service(BASE_CONFIG + addserver_line(peer.port)) as svc:
            svc.ready()
            with svc.connect() as client:
                for request, reply in exchanges:
                    with self.subTest(request=request):
                        self.assertEqual(normalise(client.request(request)), normalise(reply))


class ConfigExampleTest(unittest.TestCase):
    @unittest.skipIf(UNDER_WINE, WINDOWS_CONNECT)
    def test_the_example_config_runs(self):
        block = fenced_block("<!-- example: config -->")
        # Every key of the reference table has its example in the file.
        rows = table_rows("| Key | Default | Example |")
        keys = [quoted(row[0])[0] for row in rows]
        for want in ("debug_level", "debug_file", "debug_path", "cmd_port", "cmd_bind", "cmd_allow",
                     "cmd_deny", "cmd_pause", "server_wait", "server_max_reply", "server_reconnect", "[server]", "addr",
                     "port", "username", "secret", "events", "addserver", "cmd"):
            self.assertIn(want, keys)
        for row in rows:
            example = quoted(row[2])
            self.assertEqual(len(example), 1, row)
            self.assertIn(example[0], block, "the example of %s is not in the example file" % row[0])

        with AmiPeer() as peer:
            config = "\n".join(block) + "\n"
            config = config.replace("cmd_port = 5001", "cmd_port = {cmd_port}")
            config = re.sub(r"(port = |-p )5038\b", lambda m: m.group(1) + str(peer.port), config)
            with Service(config) as svc:
                svc.ready()
                log = svc.log_text()
                self.assertNotIn("[ERROR]", log)
                self.assertNotIn("[WARNING]", log)
                # Both server names were added and logged in at start-up: the section by
                # itself (with its events switch), the other by its cmd line.
                peer.wait_for_actions(3)
                self.assertEqual(peer.connections(), 2)
                # The two links connect side by side: each session's own order counts.
                sessions = sorted(peer.action_names(conn) for conn in range(peer.connections()))
                self.assertEqual(sessions, [["Login"], ["Login", "Events"]])
                self.assertEqual(sorted(a.count("Username: admin\r\nSecret: secret\r\n") for a in peer.actions()),
                                 [0, 1, 1])
                with svc.connect() as client:
                    self.assertEqual(client.request("version"), VERSION)
                    self.assertIn(b"Ping: Pong", client.request("ping -s localhost"))


class CommandTableTest(unittest.TestCase):
    def test_every_example_reaches_the_server_with_its_action(self):
        rows = table_rows("| Command | What it does |")
        self.assertGreater(len(rows), 20)
        # The addserver example adds a second name (east) for the same server.
        with AmiPeer() as peer, Service(BASE_CONFIG + addserver_line(peer.port)) as svc:
            svc.ready()
            add_again = "addserver -s 127.0.0.1 -p %d" % peer.port
            with svc.connect() as client:
                for row in rows:
                    word, action, example = quoted(row[0])[0], row[4], quoted(row[5])[0]
                    with self.subTest(example=example):
                        self.assertEqual(example.split()[0], word)
                        sent = len(peer.actions())
                        if word == "addserver":
                            example = example.replace("-p 5038", "-p %d" % peer.port)
                        if word == "format":
                            # The connection's form changes with its own Reply: back to text after it.
                            client.send(example + "\r\n")
                            self.assertIn(b'"success":true', client.recv_until(b"}\n"))
                            self.assertEqual(client.request("format -m text"),
                                             b"Response:Success\r\nFormat: text\r\nEndMark: 0\r\n\r\n")
                            continue
                        # A command kept from the port's clients runs at the console.
                        console_only = "console only" in row[1]
                        reply = svc.console(example) if console_only else client.request(example)
                        if action == "none":
                            # The service's own answers.
                            starts = {"version": VERSION, "addserver": ADDED,
                                      "servers": b"Response:Success\r\nServers: 2\r\n\r\nServer: 127.0.0.1\r\n",
                                      "watch": b"Response:Success\r\nMessage:Watching server 127.0.0.1\r\n\r\n",
                                      "unwatch": b"Response:Success\r\nMessage:Stopped watching 1 server(s)\r\n",
                                      "signin": b"Response:Failure\r\nMessage:signing in is off on this port.\r\n",
                                      "stats": b"Response:Success\r\nUptimeSeconds: "}
                            self.assertTrue(reply.startswith(starts[word]), reply)
                            continue
                        name = quoted(action)[0]
                        if name.startswith("-"):  # the action the example's option names
                            name = re.search(re.escape(name) + r' "?([A-Za-z0-9_-]+)', example).group(1)
                        actions = peer.wait_for_actions(sent + 1)
                        self.assertEqual(len(actions), sent + 1)
                        self.assertTrue(actions[-1].startswith("ACTION: %s\r\n" % name), actions[-1])
                        self.assertNotIn(b"Response:Failure", reply)
                        self.assertIn(b"Response: ", reply)
                        if console_only:
                            self.assertEqual(client.request(example), refused_on_the_port(name))
                        if name == "Logoff":  # the server closes the link after it
                            self.assertEqual(client.request(add_again), ADDED)



class ProgramClientsTest(unittest.TestCase):
    """The README's Python and Node clients, run as they are against the service and the peer."""

    HANGUP = block("Event: Hangup", "Privilege: call,all", "Channel: SIP/100-00000001",
                   "CallerIDName: Fran\xe7ois", "Cause: 16")

    def run_client(self, marker, program, name):
        code = "\n".join(fenced_block(marker)) + "\n"
        expected = "\n".join(fenced_block("<!-- client: output -->")) + "\n"
        workdir = tempfile.mkdtemp(prefix="tolvane-client-")
        self.addCleanup(shutil.rmtree, workdir, True)
        path = os.path.join(workdir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(code)
        section = "[server]\naddr = 127.0.0.1\nport = %d\nusername = admin\nsecret = secret\n"
        with AmiPeer() as peer, Service(BASE_CONFIG + section % peer.port) as svc:
            svc.ready()
            peer.wait_for_actions(1)
            client = subprocess.Popen(program + [path, "127.0.0.1", str(svc.port), "1"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=dict(os.environ, PYTHONIOENCODING="utf-8"))
            try:
                # The watch switched the events on: the hangup reaches the watcher.
                self.assertTrue(wait_until(lambda: peer.events_state(0) == "on", 10), peer.action_names())
                self.assertEqual(peer.push_event(self.HANGUP), 1)
                out, err = client.communicate(timeout=20)
            finally:
                if client.poll() is None:
                    client.kill()
                    client.communicate()
            self.assertEqual(client.returncode, 0, err)
            self.assertEqual(out.decode("utf-8"), expected)

    def test_python_client(self):
        self.run_client("<!-- client: python -->", [sys.executable], "client.py")

    def test_node_client(self):
        node = shutil.which("node") or shutil.which("nodejs")
        if node is None:
            self.skipTest("node is not installed: the README's Node client cannot run")
        self.run_client("<!-- client: node -->", [node], "client.js")


if __name__ == "__main__":
    unittest.main()
