#!/usr/bin/env python3
"""A scripted Asterisk manager-interface peer for tests and the demo.

It listens on 127.0.0.1 only, serves every connection on a thread of its own
and answers actions the way an Asterisk 18 server does: greeting line,
response blocks that echo the ActionID, event lists closed by a completion
event, unknown actions refused. Every action block it receives is recorded
byte for byte, so a test can assert exactly what the service sent.

In a test:

    with AmiPeer() as peer:
        ... point the service at peer.port ...
        self.assertEqual(peer.wait_for_actions(1), ["ACTION: Ping\\r\\nActionID: ...\\r\\n\\r\\n"])

Behaviour is scripted with rules, per action name or for every action:

    peer.set_rule("ping", silent=True)                 # never answers Ping
    peer.set_rule("status", drop_at="Event: StatusComplete")
    peer.set_rule(None, pieces=[10, 5], pause=0.1)     # every answer in pieces
    peer.set_rule("status", pieces=["Event: StatusComplete\\r\\n"])  # cut right after a text
    peer.set_rule("originate", delay=0.5, detach=True)  # answered after later actions

Standalone: python3 tools/ami_peer.py --port 0 [--user U --secret S]
[--push-after-login] prints the port it listens on, then serves until killed.
"""

import argparse
import signal
import socket
import sys
import threading
import time
from dataclasses import dataclass, field, replace
from typing import List, Optional, Union

GREETING = "Asterisk Call Manager/7.0.3\r\n"
CRLF = "\r\n"


@dataclass
class Rule:
    """How the peer answers an action. Texts may hold "{actionid}"."""
    reply: Optional[str] = None       # fixed answer instead of the built-in one
    before: List[str] = field(default_factory=list)  # event blocks sent ahead of the answer
    after: List[str] = field(default_factory=list)   # event blocks sent behind the answer
    delay: float = 0.0                # seconds to wait before answering
    silent: bool = False              # record the action, answer nothing
    pieces: Optional[List[Union[int, str]]] = None  # send the answer in pieces of these byte counts
                                      # (+ the rest); a text item cuts right after its first occurrence
    pause: float = 0.05               # seconds between pieces
    drop_at: Union[int, str, None] = None  # close after this many bytes / before this text (0: at once)
    close_after: bool = False         # close the connection once the whole answer is sent
    times: Optional[int] = None       # the rule serves this many actions, then falls away
    detach: bool = False              # answer from a thread of its own (after delay), so that later
                                      # actions are read and answered meanwhile: answers out of order


def block(*lines):
    """One manager block: each line ended by CR LF, then the empty line."""
    return "".join(line + CRLF for line in lines) + CRLF


def _fields(raw):
    """Field names (lower case) to values, first occurrence wins."""
    fields = {}
    for line in raw.split(CRLF):
        name, sep, value = line.partition(":")
        if sep and name.strip().lower() not in fields:
            fields[name.strip().lower()] = value.lstrip(" ")
    return fields


class _Conn:
    def __init__(self, index, sock):
        self.index = index
        self.sock = sock
        self.send_lock = threading.Lock()
        self.received = bytearray()
        self.closed = False

    def send(self, data):
        with self.send_lock:
            if self.closed:
                return False
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def close(self):
        with self.send_lock:
            if self.closed:
                return
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


class AmiPeer:
    """The scripted manager-interface server. Starts listening at once."""

    def __init__(self, port=0, user="admin", secret="secret", push_after_login=False,
                 hangup_list=False, refuse=False, greeting=GREETING, verbose=False):
        self.user = user
        self.secret = secret
        self.push_after_login = push_after_login
        self.hangup_list = hangup_list      # answer Hangup as an event list
        self.refuse = refuse                # close every connection at once, no greeting
        self.greeting = greeting
        self.verbose = verbose
        self.channels = ["Local/200@default-00000001;1", "Local/200@default-00000001;2"]
        self.sip_peers = ["100", "101"]
        self.queues = ["support"]
        self.command_outputs = {"reload": [""], "core show uptime": ["System uptime: 8 minutes, 49 seconds"]}
        self.variables = {}                 # (channel, name) -> value, filled by SetVar
        self.login_events = [
            block("Event: FullyBooted", "Privilege: system,all", "Uptime: 529",
                  "LastReload: 529", "Status: Fully Booted"),
            block("Event: SuccessfulAuth", "Privilege: security,all", "Severity: Informational",
                  "Service: AMI", "EventVersion: 1", "AccountID: {user}",
                  "SessionID: 0x7f8f48003600", "LocalAddress: IPV4/TCP/127.0.0.1/{port}",
                  "RemoteAddress: IPV4/TCP/127.0.0.1/37216", "UsingPassword: 0"),
        ]
        self._lock = threading.Condition()
        self._records = []                  # (connection index, raw bytes)
        self._conns = []
        self._threads = []
        self._rules = {}                    # lower-case action name or "*" -> Rule
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(64)
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self._accepter = threading.Thread(target=self._accept_loop, name="ami-peer-accept", daemon=True)
        self._accepter.start()

    # ---- scripting -------------------------------------------------------

    def set_rule(self, action=None, **kwargs):
        """Script the answer to one action name (any case), or to every action (None or "*")."""
        rule = Rule(**kwargs)
        with self._lock:
            self._rules[(action or "*").lower()] = rule
        return rule

    def clear_rules(self):
        with self._lock:
            self._rules.clear()

    def _take_rule(self, name):
        with self._lock:
            key = name.lower() if name.lower() in self._rules else "*"
            rule = self._rules.get(key)
            if rule is None:
                return Rule()
            if rule.times is not None:
                rule.times -= 1
                if rule.times <= 0:
                    del self._rules[key]
            return replace(rule)

    def push(self, text, conn=None):
        """Send text unasked, unchanged, to every open connection (or to the one of index conn).
        Returns the number of connections reached."""
        data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
        with self._lock:
            targets = [c for c in self._conns if not c.closed and conn in (None, c.index)]
        return sum(1 for c in targets if c.send(data))

    def drop_all(self):
        """Close every open connection at once."""
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            c.close()

    # ---- what was received -----------------------------------------------

    def records(self):
        """Every action block received, in order: list of (connection index, raw bytes)."""
        with self._lock:
            return list(self._records)

    def actions(self, conn=None):
        """The raw action blocks received (str, byte for byte), optionally of one connection."""
        return [raw.decode("latin-1") for index, raw in self.records() if conn in (None, index)]

    def action_names(self, conn=None):
        return [_fields(a).get("action", "") for a in self.actions(conn)]

    def received(self, conn=0):
        """All bytes received on one connection so far, including an unfinished block."""
        with self._lock:
            return bytes(self._conns[conn].received) if conn < len(self._conns) else b""

    def clear_actions(self):
        with self._lock:
            self._records.clear()

    def wait_for_actions(self, count, timeout=5.0):
        """Waits until count action blocks have arrived (at most timeout seconds);
        returns the actions received so far, however many."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self._records) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
        return self.actions()

    def connections(self):
        """Number of connections accepted so far."""
        with self._lock:
            return len(self._conns)

    def open_connections(self):
        with self._lock:
            return sum(1 for c in self._conns if not c.closed)

    def wait_for_connections(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self._conns) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
        return True

    # ---- life cycle ------------------------------------------------------

    def close(self):
        """Stops listening, closes every connection, waits (bounded) for the threads."""
        self._stop.set()
        self._accepter.join(2.0)
        try:
            self._listener.close()
        except OSError:
            pass
        self.drop_all()
        for t in list(self._threads):
            t.join(2.0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _log(self, what, data):
        if self.verbose:
            print("ami_peer %s %r" % (what, data), file=sys.stderr, flush=True)

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(0.2)
            with self._lock:
                conn = _Conn(len(self._conns), sock)
                self._conns.append(conn)
                self._lock.notify_all()
            t = threading.Thread(target=self._serve, args=(conn,), name="ami-peer-%d" % conn.index, daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn):
        if self.refuse:
            conn.close()
            return
        if self.greeting:
            conn.send(self.greeting.encode("latin-1"))
        buf = b""
        while not self._stop.is_set() and not conn.closed:
            try:
                data = conn.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            with self._lock:
                conn.received += data
            buf += data
            while b"\r\n\r\n" in buf and not conn.closed:
                end = buf.index(b"\r\n\r\n") + 4
                raw, buf = buf[:end], buf[end:]
                with self._lock:
                    self._records.append((conn.index, raw))
                    self._lock.notify_all()
                self._log("got", raw)
                self._handle(conn, raw.decode("latin-1"))
        conn.close()

    # ---- answers ---------------------------------------------------------

    def _handle(self, conn, raw):
        fields = _fields(raw)
        name = fields.get("action", "")
        aid = fields.get("actionid")
        rule = self._take_rule(name)
        if rule.silent:
            return
        if rule.detach:
            t = threading.Thread(target=self._answer, args=(conn, raw, rule), daemon=True,
                                 name="ami-peer-%d-detached" % conn.index)
            self._threads.append(t)
            t.start()
            return
        self._answer(conn, raw, rule)

    def _answer(self, conn, raw, rule):
        aid = _fields(raw).get("actionid")
        if rule.delay and self._stop.wait(rule.delay):
            return
        sub = lambda text: text.replace("{actionid}", aid or "")
        if rule.reply is not None:
            answer, close = sub(rule.reply), False
        else:
            answer, close = self.answer(raw)
        data = "".join(map(sub, rule.before)) + answer + "".join(map(sub, rule.after))
        self._deliver(conn, data.encode("latin-1"), rule, close or rule.close_after)

    def _deliver(self, conn, data, rule, close):
        if rule.drop_at is not None:
            close = True
            if isinstance(rule.drop_at, str):
                at = data.find(rule.drop_at.encode("latin-1"))
                data = data if at < 0 else data[:at]
            else:
                data = data[:max(rule.drop_at, 0)]
        chunks, rest = [], data
        for size in rule.pieces or []:
            if isinstance(size, str):
                at = rest.find(size.encode("latin-1"))
                size = len(rest) if at < 0 else at + len(size)
            chunks.append(rest[:size])
            rest = rest[size:]
        chunks.append(rest)
        first = True
        for chunk in (c for c in chunks if c):
            if not first and self._stop.wait(rule.pause):
                return
            first = False
            self._log("sent", chunk)
            conn.send(chunk)
        if close:
            conn.close()

    def answer(self, raw):
        """The built-in answer to one raw action block: (text, close the connection after it)."""
        f = _fields(raw)
        name = f.get("action", "")
        aid = f.get("actionid")
        key = name.lower()

        def resp(status, *lines):
            head = ["Response: " + status] + (["ActionID: " + aid] if aid is not None else [])
            return block(*(head + list(lines)))

        def listed(message, events, complete, *extra):
            tail = ["ActionID: " + aid] if aid is not None else []
            text = resp("Success", "EventList: start", "Message: %s will follow" % message)
            text += "".join(block(*(ev + tail)) for ev in events)
            return text + block(*(["Event: " + complete] + tail +
                                  ["EventList: Complete", "ListItems: %d" % len(events)] + list(extra)))

        simple = {
            "originate": "Originate successfully queued", "redirect": "Redirect successful",
            "monitor": "Started monitoring channel", "changemonitor": "Changed monitor filename",
            "stopmonitor": "Stopped monitoring channel", "queueadd": "Added interface to queue",
            "queueremove": "Removed interface from queue", "agentlogoff": "Agent logged out",
            "absolutetimeout": "Timeout Set",
        }
        if not name:
            return resp("Error", "Message: Missing action in request"), False
        if key == "login":
            if f.get("username") == self.user and f.get("secret") == self.secret:
                text = resp("Success", "Message: Authentication accepted")
                if self.push_after_login:
                    text += "".join(e.replace("{user}", self.user).replace("{port}", str(self.port))
                                    for e in self.login_events)
                return text, False
            return resp("Error", "Message: Authentication failed"), False
        if key == "logoff":
            return resp("Goodbye", "Message: Thanks for all the fish."), True
        if key == "ping":
            return resp("Success", "Ping: Pong", "Timestamp: %.6f" % time.time()), False
        if key == "events":
            off = f.get("eventmask", "").strip().lower() in ("off", "false", "no", "0")
            return resp("Success", "Events: " + ("Off" if off else "On")), False
        if key == "command":
            cmd = f.get("command", "")
            if cmd not in self.command_outputs:
                word = cmd.split(" ")[0]
                return resp("Error", "Message: Command output follows",
                            "Output: No such command '%s' (type 'core show help %s' for other possible commands)"
                            % (cmd, word)), False
            return resp("Success", "Message: Command output follows",
                        *["Output: " + line for line in self.command_outputs[cmd]]), False
        if key == "listcommands":
            return resp("Success",
                        "AbsoluteTimeout: Set absolute timeout.  (Priv: system,call,all)",
                        "Command: Execute Asterisk CLI Command.  (Priv: command,all)",
                        "Events: Control Event Flow.  (Priv: <none>)",
                        "Hangup: Hangup channel.  (Priv: system,call,all)",
                        "ListCommands: List available manager commands.  (Priv: <none>)",
                        "Login: Login Manager.  (Priv: <none>)",
                        "Logoff: Logoff Manager.  (Priv: <none>)",
                        "Originate: Originate a call.  (Priv: originate,all)",
                        "Ping: Keepalive command.  (Priv: <none>)",
                        "Status: List channel status.  (Priv: system,call,reporting,all)"), False
        if key == "status":
            chan = f.get("channel", "")
            if chan and chan not in self.channels:
                return resp("Error", "Message: No such channel"), False
            chans = [chan] if chan else self.channels
            events = [["Event: Status", "Privilege: Call", "Channel: " + c, "ChannelState: 6",
                       "ChannelStateDesc: Up", "CallerIDNum: <unknown>", "CallerIDName: <unknown>",
                       "Context: default", "Exten: 300", "Priority: 2", "Uniqueid: 1797339806.%d" % (4 + i),
                       "Application: Wait", "Data: 60", "Seconds: 2"] for i, c in enumerate(chans)]
            return listed("Channel status", events, "StatusComplete", "Items: %d" % len(events)), False
        if key == "parkedcalls":
            return listed("Parked calls", [], "ParkedCallsComplete", "Total: 0"), False
        if key == "queuestatus":
            events = [["Event: QueueParams", "Queue: " + q, "Max: 0", "Strategy: ringall", "Calls: 0",
                       "Holdtime: 0", "TalkTime: 0", "Completed: 0", "Abandoned: 0", "ServiceLevel: 0",
                       "ServicelevelPerf: 0.0", "ServicelevelPerf2: 0.0", "Weight: 0"] for q in self.queues]
            return listed("Queue status", events, "QueueStatusComplete"), False
        if key == "sippeers":
            events = [["Event: PeerEntry", "Channeltype: SIP", "ObjectName: " + p, "ChanObjectType: peer",
                       "IPaddress: -none-", "IPport: 0", "Dynamic: yes", "Status: Unmonitored"]
                      for p in self.sip_peers]
            # PeerEntry carries its ActionID first, unlike the other lists.
            if aid is not None:
                events = [[ev[0], "ActionID: " + aid] + ev[1:] for ev in events]
            tail = ["ActionID: " + aid] if aid is not None else []
            text = resp("Success", "EventList: start", "Message: Peer status list will follow")
            text += "".join(block(*ev) for ev in events)
            return text + block(*(["Event: PeerlistComplete"] + tail +
                                  ["EventList: Complete", "ListItems: %d" % len(events)])), False
        if key == "hangup":
            if self.hangup_list:
                return listed("Channel hangup", [["Event: ChannelHungup", "Channel: " + f.get("channel", "")]],
                              "HangupComplete"), False
            return resp("Success", "Message: Channel Hungup"), False
        if key == "setvar":
            self.variables[(f.get("channel", ""), f.get("variable", ""))] = f.get("value", "")
            return resp("Success", "Message: Variable Set"), False
        if key == "getvar":
            var = f.get("variable", "")
            value = self.variables.get((f.get("channel", ""), var), "")
            return resp("Success", "Variable: " + var, "Value: " + value), False
        if key == "extensionstate":
            return resp("Success", "Message: Extension Status", "Exten: " + f.get("exten", ""),
                        "Context: " + f.get("context", ""), "Hint: ", "Status: -1",
                        "StatusText: Unknown"), False
        if key == "sipshowpeer":
            peer = f.get("peer", "")
            if peer not in self.sip_peers:
                # The real server ends this error with one empty line too many.
                return resp("Error", "Message: Peer %s not found." % peer) + CRLF, False
            return resp("Success", "Channeltype: SIP", "ObjectName: " + peer, "ChanObjectType: peer",
                        "SecretExist: Y", "Context: default", "Dynamic: Y", "Callerid: \"\" <>",
                        "Codecs: (ulaw|alaw|gsm|h263)", "Status: Unmonitored",
                        "QualifyFreq: 60000 ms", "Description: "), False
        if key in simple:
            return resp("Success", "Message: " + simple[key]), False
        return resp("Error", "Message: Invalid/unknown command: %s. Use Action: ListCommands "
                    "to show available commands." % name), False


def main(argv=None):
    ap = argparse.ArgumentParser(description="Scripted Asterisk manager-interface peer on 127.0.0.1.")
    ap.add_argument("--port", type=int, default=5038, help="port to listen on (0: a free one)")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--secret", default="secret")
    ap.add_argument("--push-after-login", action="store_true",
                    help="push FullyBooted and SuccessfulAuth events after a successful Login")
    ap.add_argument("--hangup-list", action="store_true", help="answer Hangup as an event list")
    ap.add_argument("--verbose", action="store_true", help="show every block on standard error")
    args = ap.parse_args(argv)
    peer = AmiPeer(args.port, args.user, args.secret, args.push_after_login,
                   hangup_list=args.hangup_list, verbose=args.verbose)
    print(peer.port, flush=True)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
