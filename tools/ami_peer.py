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
    peer.set_rule("originate", until=go)               # held until the test sets go (an Event)

Sessions, as on a real server:

- One connection's actions are worked through one after another: an action
  that takes time (a rule's delay, or peer.slow_actions = {"originate": 2.0})
  holds the answers of that connection's later actions, never another
  connection's. Only a rule with detach=True answers out of order. Like a
  server's session thread, the peer reads (and records) a connection's next
  action only once it has answered the one before: actions sent behind a
  held one wait in the socket and are not in peer.actions() yet.
- What the peer sends waits for a service that reads slowly (up to
  SEND_LIMIT seconds, then the connection closes), so a large push arrives
  whole or not at all.
- Each connection has its own events state: off before Login; after a
  successful Login on for every class, or what Login's "Events:" field says
  ("on", "off", or classes such as "call,system"); push_after_login's events
  follow the Login's answer only when the session takes their class. The
  Events action
  ("EventMask: on|off|<classes>") changes it, the Filter action
  ("Operation: Add", "Filter: Event: Newchannel", a regular expression
  matched against the event's text; "!" in front excludes) narrows it.
  peer.push_event(text, event_class="call") sends an event block only to the
  logged-in sessions that take it; peer.push(text) still sends raw bytes to
  every open connection, whatever their state.
- Originate with "Async: true" is answered at once ("Originate successfully
  queued"); peer.originate_result_delay seconds later an OriginateResponse
  event (peer.originate_outcome "Success" or "Failure") carrying the
  originate's ActionID goes, as a call-class event, to every session that
  takes it, one session after another: oldest first (the primary session of
  a link first), or with peer.originate_order = "newest" the newest first, or
  a list of connection indexes served first; peer.originate_gap seconds
  between two sessions. With peer.originate_events = True the call's channel
  events go too (after the answer of a synchronous Originate as well). A
  synchronous Originate answers "Originate failed" when the outcome is
  "Failure".
- AmiPeer(max_sessions=N): a connection accepted while N others are open is
  refused: its Login fails ("Authentication failed"), or with
  session_limit="close" it is closed at once, before the greeting.
- peer.logged_in(conn), peer.events_state(conn) ("on", "off", or the classes
  as "call,system") and peer.session_events(conn) (the event blocks
  push_event delivered there) show one connection's state.

Misbehaving on purpose (for chaos tests), from a seeded random generator of
its own: peer.start_chaos(Chaos(seed=7)) answers actions that no rule names
late, in pieces, cut (the connection closes inside the answer), not at all,
out of order (from a thread of their own), closes sessions before answering,
refuses logins, and from a thread of its own pushes storms of events (only to
the sessions that take them) and drops a session now and then;
peer.stop_chaos() makes it well-behaved again. A session's actions are still
worked through one after another, but for the ones answered out of order.

TLS, as a server's manager TLS port: AmiPeer(tls=("peer.crt", "peer.key"))
wraps each accepted connection with Python's ssl (the certificate chain and
its key, PEM) before it sends the greeting. peer.tls_versions maps a
connection's index to the TLS version it agreed on; peer.tls_failures lists
(index, reason) for handshakes that failed; peer.cleartext lists (index,
bytes) for connections whose first bytes were no TLS handshake at all (a
client that spoke plain to the TLS port). Actions and answers are the same
as over TCP. In this mode a connection reads under its send lock, so events
pushed from other threads never meet a read inside the TLS library.

Standalone: python3 tools/ami_peer.py --port 0 [--user U --secret S]
[--push-after-login] [--max-sessions N] [--chaos SEED] [--tls-cert F
--tls-key F] prints the port it listens on, then serves until killed.
"""

import argparse
import random
import re
import select
import signal
import socket
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field, replace
from typing import List, Optional, Union

GREETING = "Asterisk Call Manager/7.0.3\r\n"
CRLF = "\r\n"
# The longest a send waits for the service to read (events pushed faster than it takes them).
SEND_LIMIT = 30.0

# The event classes a session can ask for by name (Login's Events field, the Events action).
EVENT_CLASSES = ("system", "call", "log", "verbose", "command", "agent", "user", "config", "dtmf",
                 "reporting", "cdr", "dialplan", "originate", "agi", "cc", "aoc", "test", "security",
                 "message")
ALL_EVENTS = frozenset(EVENT_CLASSES)
NO_EVENTS = frozenset()
_TRUE = ("on", "yes", "true", "y", "t", "1")
_FALSE = ("off", "no", "false", "n", "f", "0")


def event_mask(value):
    """The classes an Events / EventMask value turns on: all for nothing or a true word, none for
    a false word, a number as a bit mask (bit 0 system, bit 1 call, ... in EVENT_CLASSES order),
    else the known class names of a comma list ("all" among them: all)."""
    value = value.strip().lower()
    if not value:
        return ALL_EVENTS
    if value.isdigit():
        return frozenset(c for i, c in enumerate(EVENT_CLASSES) if int(value) >> i & 1)
    if value in _TRUE:
        return ALL_EVENTS
    if value in _FALSE:
        return NO_EVENTS
    names = {n.strip() for n in value.split(",")}
    return ALL_EVENTS if "all" in names else frozenset(names & ALL_EVENTS)


def _classes_of(event_class, text):
    """The classes an event belongs to: event_class ("call" or "call,all"), or when it is None
    the event's own Privilege line. "all" there is a permission, not a class."""
    if event_class is None:
        event_class = _fields(text).get("privilege", "")
    return {n.strip().lower() for n in event_class.split(",")} - {"all", ""}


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
    until: Optional[threading.Event] = None  # answer only once this is set (after delay), holding the
                                      # session meanwhile like an action that takes long


@dataclass
class Chaos:
    """How often a chaotic peer misbehaves. Shares are of the actions no rule names."""
    seed: int = 1
    late: float = 0.15            # held a while before the answer (the session waits meanwhile)
    max_delay: float = 0.8        # seconds at most of such a hold
    out_of_order: float = 0.04    # answered after a while from a thread of its own: later ones overtake it
    pieces: float = 0.1           # answered in small pieces
    cut: float = 0.03             # the connection closes a few bytes into the answer
    missing: float = 0.04         # never answered
    drop: float = 0.02            # the connection closes instead of answering
    refuse_login: float = 0.15    # a Login answered "Authentication failed" (whatever it says)
    storm_every: float = 0.5      # seconds between storms of events (0: none)
    storm_size: int = 40          # events in one storm at most
    drop_every: float = 3.0       # seconds between sessions dropped unasked (0: none)


def block(*lines):
    """One manager block: each line ended by CR LF, then the empty line."""
    return "".join(line + CRLF for line in lines) + CRLF


def _true(value):
    return value.strip().lower() in _TRUE


def _caller_id(value):
    """(number, name) of a CallerID field such as '"Desk" <200>', '<200>' or '200'."""
    m = re.match(r'\s*"?([^"<]*?)"?\s*<([^>]*)>', value)
    num, name = (m.group(2), m.group(1)) if m else (value.strip(), "")
    return num or "<unknown>", name or "<unknown>"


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
        self.released = False         # the socket itself closed
        # Held while one answer (or one event) goes out, so that events never land inside a block;
        # it also guards the session state below.
        self.answer_lock = threading.RLock()
        self.over_limit = False       # accepted beyond the session limit
        self.logged_in = False
        self.events = NO_EVENTS       # classes this session takes
        self.filters = []             # (exclude, compiled expression) from the Filter action
        self.events_got = []          # event blocks push_event delivered here
        self.followups = []           # what to do once the current answer is out

    def takes(self, classes, text):
        """Whether this session, as it stands, gets an event of these classes with this text."""
        if self.closed or not self.logged_in or not self.events:
            return False
        if classes and not classes & self.events:
            return False
        wanted = [rx for exclude, rx in self.filters if not exclude]
        if wanted and not any(rx.search(text) for rx in wanted):
            return False
        return not any(rx.search(text) for exclude, rx in self.filters if exclude)

    def send(self, data):
        """Sends all of data; False when the connection is (or gets) closed. A service that reads
        slowly is waited for, up to SEND_LIMIT seconds; then the connection is closed, as its
        stream would end inside a block."""
        with self.send_lock:
            if self.closed:
                return False
            view = memoryview(data)
            deadline = time.monotonic() + SEND_LIMIT
            while view:
                try:
                    view = view[self.sock.send(view):]
                except socket.timeout:  # the socket's short time-out, there for the reader
                    if not self.closed and time.monotonic() < deadline:
                        continue
                except OSError:
                    pass
                else:
                    continue
                self.closed = True
                self._shut()
                return False
            return True

    def _shut(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        # Shut first, outside the lock: a send that waits for a slow reader ends at once.
        self.closed = True
        self._shut()
        with self.send_lock:
            if not self.released:
                self.released = True
                self.sock.close()


class AmiPeer:
    """The scripted manager-interface server. Starts listening at once."""

    def __init__(self, port=0, user="admin", secret="secret", push_after_login=False,
                 hangup_list=False, refuse=False, greeting=GREETING, verbose=False,
                 max_sessions=None, session_limit="login", slow_actions=None, tls=None):
        self.user = user
        self.secret = secret
        self.push_after_login = push_after_login
        self.hangup_list = hangup_list      # answer Hangup as an event list
        self.refuse = refuse                # close every connection at once, no greeting
        self.greeting = greeting
        self.verbose = verbose
        self.max_sessions = max_sessions    # open connections served; None: no limit
        self.session_limit = session_limit  # beyond it: "login" fails, "close" closes at once
        self.slow_actions = dict(slow_actions or {})  # action name (any case) -> seconds it takes
        self.tls_context = None             # TLS mode: the server side of each connection
        if tls is not None:
            self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls_context.load_cert_chain(tls[0], tls[1])
        self.tls_versions = {}              # connection index -> TLS version agreed
        self.tls_failures = []              # (connection index, reason) of failed handshakes
        self.cleartext = []                 # (connection index, first bytes) of plain talk on the TLS port
        self.originate_result_delay = 0.2   # seconds from an async Originate to its OriginateResponse
        self.originate_outcome = "Success"  # or "Failure"
        self.originate_events = False       # push the call's channel events as well
        self.originate_order = "oldest"     # which sessions get an OriginateResponse first (see above)
        self.originate_gap = 0.0            # seconds between two sessions' copies of an OriginateResponse
        self.channels = ["Local/200@default-00000001;1", "Local/200@default-00000001;2"]
        self.sip_peers = ["100", "101"]
        self.queues = ["support"]
        self.pjsip_endpoints = ["100", "101"]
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
        self._chaos = None                  # a Chaos while misbehaving on purpose
        self._chaos_rng = None
        self._chaos_lock = threading.Lock()
        self._chaos_stop = threading.Event()
        self._chaos_thread = None
        self._calls = 0                     # originated calls, for channel names and unique ids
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
                return None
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

    def push_event(self, text, event_class="call", conn=None):
        """Send an event block, as the server's event system does, to every logged-in session
        (or to the one of index conn) whose events take its class and whose filters let it pass.
        event_class None: the classes of the block's own Privilege line.
        Returns the number of sessions reached."""
        classes = _classes_of(event_class, text)
        data = text.encode("latin-1")
        with self._lock:
            targets = [c for c in self._conns if not c.closed and conn in (None, c.index)]
        reached = 0
        for c in targets:
            with c.answer_lock:
                if c.takes(classes, text) and c.send(data):
                    c.events_got.append(text)
                    reached += 1
        if reached:
            self._log("event", data)
        return reached

    def drop(self, conn):
        """Close one connection (by index) at once."""
        with self._lock:
            target = self._conns[conn] if 0 <= conn < len(self._conns) else None
        if target is not None:
            target.close()

    def drop_all(self):
        """Close every open connection at once."""
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            c.close()

    def start_chaos(self, chaos=None):
        """Misbehave from now on as chaos (a Chaos) says, from its seed."""
        self.stop_chaos()
        chaos = chaos or Chaos()
        with self._chaos_lock:
            self._chaos = chaos
            self._chaos_rng = random.Random(chaos.seed)
        self._chaos_stop.clear()
        if chaos.storm_every > 0 or chaos.drop_every > 0:
            self._chaos_thread = threading.Thread(target=self._chaos_loop, args=(chaos,), daemon=True,
                                                  name="ami-peer-chaos")
            self._chaos_thread.start()

    def stop_chaos(self):
        """Behave again (answers already held or out of order still come)."""
        with self._chaos_lock:
            self._chaos = None
        self._chaos_stop.set()
        if self._chaos_thread is not None:
            self._chaos_thread.join(5.0)
            self._chaos_thread = None

    def _chaos_rule(self, name):
        """The misbehaviour for one action, drawn from the chaos generator."""
        with self._chaos_lock:
            chaos, rng = self._chaos, self._chaos_rng
            if chaos is None:
                return Rule()
            if name.lower() == "login" and rng.random() < chaos.refuse_login:
                return Rule(reply=block("Response: Error", "ActionID: {actionid}",
                                        "Message: Authentication failed"))
            draw = rng.random()
            for share, make in (
                    (chaos.drop, lambda: Rule(drop_at=0)),
                    (chaos.cut, lambda: Rule(drop_at=rng.randint(1, 60))),
                    (chaos.missing, lambda: Rule(silent=True)),
                    (chaos.out_of_order, lambda: Rule(detach=True, delay=rng.uniform(0.0, chaos.max_delay))),
                    (chaos.late, lambda: Rule(delay=rng.uniform(0.0, chaos.max_delay))),
                    (chaos.pieces, lambda: Rule(pieces=[rng.randint(1, 40) for _ in range(rng.randint(1, 4))],
                                                pause=rng.uniform(0.0, 0.05)))):
                if draw < share:
                    return make()
                draw -= share
            return Rule()

    def _chaos_loop(self, chaos):
        """Storms of events and sessions dropped unasked, until stop_chaos or close."""
        kinds = [("Newchannel", "call"), ("Hangup", "call"), ("Newstate", "call"), ("PeerStatus", "system"),
                 ("VarSet", "dialplan")]
        next_storm = next_drop = time.monotonic()
        count = 0
        while not self._chaos_stop.is_set() and not self._stop.is_set():
            now = time.monotonic()
            with self._chaos_lock:
                rng = self._chaos_rng
                size = rng.randint(1, chaos.storm_size)
                picks = [rng.choice(kinds) for _ in range(size)]
                victim = rng.random()
            if chaos.storm_every > 0 and now >= next_storm:
                for name, cls in picks:
                    count += 1
                    self.push_event(block("Event: " + name, "Privilege: %s,all" % cls,
                                          "Channel: SIP/%d-%08x" % (100 + count % 7, count), "Storm: %d" % count),
                                    event_class=cls)
                next_storm = now + chaos.storm_every
            if chaos.drop_every > 0 and now >= next_drop:
                with self._lock:
                    open_conns = [c for c in self._conns if not c.closed]
                if open_conns:
                    open_conns[int(victim * len(open_conns))].close()
                next_drop = now + chaos.drop_every
            self._chaos_stop.wait(0.05)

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

    def _conn(self, conn):
        with self._lock:
            return self._conns[conn] if 0 <= conn < len(self._conns) else None

    def logged_in(self, conn=0):
        """Whether the connection of this index is open and logged in."""
        c = self._conn(conn)
        if c is None:
            return False
        with c.answer_lock:
            return c.logged_in and not c.closed

    def events_state(self, conn=0):
        """The events one connection takes: "off", "on" (every class) or its classes,
        sorted, as "call,system". A closed or logged-off connection takes none."""
        c = self._conn(conn)
        if c is None:
            return "off"
        with c.answer_lock:
            events = c.events if c.logged_in and not c.closed else NO_EVENTS
        if not events:
            return "off"
        return "on" if events == ALL_EVENTS else ",".join(sorted(events))

    def session_events(self, conn=0):
        """The event blocks push_event (and originates) delivered to one connection, in order."""
        c = self._conn(conn)
        if c is None:
            return []
        with c.answer_lock:
            return list(c.events_got)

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
        self.stop_chaos()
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
                if self.max_sessions is not None:
                    conn.over_limit = sum(1 for c in self._conns if not c.closed) >= self.max_sessions
                self._conns.append(conn)
                self._lock.notify_all()
            t = threading.Thread(target=self._serve, args=(conn,), name="ami-peer-%d" % conn.index, daemon=True)
            self._threads.append(t)
            t.start()

    def _start_tls(self, conn):
        """Wraps the connection's socket in TLS; False (recorded) when the client's first bytes
        are no TLS handshake or the handshake fails."""
        raw = conn.sock
        raw.settimeout(5.0)
        try:
            first = raw.recv(16, socket.MSG_PEEK)
        except OSError:
            first = b""
        if first[:1] != b"\x16":  # a TLS record of the handshake begins with 22
            with self._lock:
                self.cleartext.append((conn.index, first))
            return False
        try:
            wrapped = self.tls_context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            with self._lock:
                self.tls_failures.append((conn.index, str(e)))
                self._lock.notify_all()
            return False
        wrapped.settimeout(0.2)
        with self._lock:
            conn.sock = wrapped
            self.tls_versions[conn.index] = wrapped.version()
            self._lock.notify_all()
        return True

    def _receive(self, conn):
        """One read of the connection (socket.timeout when nothing came)."""
        if self.tls_context is None:
            return conn.sock.recv(65536)
        # The TLS library is not entered by two threads at once: a read goes
        # under the send lock, once the socket (or the library) has bytes.
        if conn.sock.pending() == 0:
            ready, _, _ = select.select([conn.sock], [], [], 0.2)
            if not ready:
                raise socket.timeout()
        with conn.send_lock:
            if conn.closed:
                return b""
            try:
                return conn.sock.recv(65536)
            except ssl.SSLWantReadError:
                raise socket.timeout()

    def wait_for_tls(self, count, timeout=5.0):
        """Waits until count handshakes ended (done or failed); returns their number."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self.tls_versions) + len(self.tls_failures) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
            return len(self.tls_versions) + len(self.tls_failures)

    def _serve(self, conn):
        if self.refuse or (conn.over_limit and self.session_limit == "close"):
            conn.close()
            return
        if self.tls_context is not None and not self._start_tls(conn):
            conn.close()
            return
        if self.greeting:
            conn.send(self.greeting.encode("latin-1"))
        buf = b""
        while not self._stop.is_set() and not conn.closed:
            try:
                data = self._receive(conn)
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
        name = _fields(raw).get("action", "")
        rule = self._take_rule(name)
        if rule is None:
            rule = self._chaos_rule(name) if self._chaos is not None else Rule()
        if rule.silent:
            return
        if rule.detach:
            t = threading.Thread(target=self._answer, args=(conn, raw, rule), daemon=True,
                                 name="ami-peer-%d-detached" % conn.index)
            self._threads.append(t)
            t.start()
            return
        self._answer(conn, raw, rule)

    def _takes_time(self, f):
        """Seconds an action keeps its session busy by itself (slow_actions); an async
        Originate is answered at once whatever it says."""
        key = f.get("action", "").lower()
        if key == "originate" and _true(f.get("async", "")):
            return 0.0
        return next((t for name, t in self.slow_actions.items() if name.lower() == key), 0.0)

    def _answer(self, conn, raw, rule):
        f = _fields(raw)
        aid = f.get("actionid")
        hold = rule.delay + self._takes_time(f)
        if hold and self._stop.wait(hold):
            return
        while rule.until is not None and not rule.until.wait(0.05):
            if self._stop.is_set():
                return
        sub = lambda text: text.replace("{actionid}", aid or "")
        with conn.answer_lock:
            if rule.reply is not None:
                answer, close = sub(rule.reply), False
            else:
                answer, close = self.answer(raw, conn)
            data = "".join(map(sub, rule.before)) + answer + "".join(map(sub, rule.after))
            self._deliver(conn, data.encode("latin-1"), rule, close or rule.close_after)
            followups, conn.followups = conn.followups, []
        for step in followups:  # outside the lock: they reach other sessions
            step()

    def _later(self, delay, step):
        """Runs step after delay seconds on a thread of its own (not at all once the peer stops)."""
        def run():
            if not self._stop.wait(delay):
                step()
        t = threading.Thread(target=run, daemon=True, name="ami-peer-later")
        self._threads.append(t)
        t.start()

    def _originate(self, f, with_response):
        """Pushes what a call that an Originate started makes the server tell its sessions: its
        channel events (when originate_events is set) and, for an async one, OriginateResponse."""
        with self._lock:
            self._calls += 1
            n = self._calls
        ok = self.originate_outcome == "Success"
        requested = f.get("channel", "")
        base = "%s-%08x" % (requested, n)
        chans = [base + ";1", base + ";2"] if requested.lower().startswith("local/") else [base]
        uids = ["1797384720.%d" % (2 * n + i) for i in range(len(chans))]
        num, name = _caller_id(f.get("callerid", ""))
        app = f.get("application")
        party = ["CallerIDNum: " + num, "CallerIDName: " + name, "ConnectedLineNum: <unknown>",
                 "ConnectedLineName: <unknown>", "Language: en", "AccountCode: ", "Context: default",
                 "Exten: " + requested.split("/", 1)[-1].split("@")[0], "Priority: 1"]

        def channel_event(event, i, state, desc):
            return block("Event: " + event, "Privilege: call,all", "Channel: " + chans[i],
                         "ChannelState: %d" % state, "ChannelStateDesc: " + desc, *party,
                         "Uniqueid: " + uids[i], "Linkedid: " + uids[0])

        def dial_event(event, *tail):
            return block("Event: " + event, "Privilege: call,all", "DestChannel: " + chans[0],
                         *["Dest" + line for line in party], "DestUniqueid: " + uids[0],
                         "DestLinkedid: " + uids[0], *tail)

        first, last = [], []
        if ok and self.originate_events:
            first = [channel_event("Newchannel", i, 4 if i else 0, "Ring" if i else "Down")
                     for i in range(len(chans))]
            first.append(dial_event("DialBegin", "DialString: " + requested.split("/", 1)[-1]))
            first += [channel_event("Newstate", i, 6, "Up") for i in reversed(range(len(chans)))]
            last = [dial_event("DialEnd", "DialStatus: ANSWER")]
        response = []
        if with_response:
            aid = f.get("actionid")
            where = (["Application: " + app, "Data: " + f.get("data", "")] if app is not None else
                     ["Context: " + f.get("context", ""), "Exten: " + f.get("exten", "")])
            response = [block("Event: OriginateResponse", "Privilege: call,all",
                              *(["ActionID: " + aid] if aid is not None else []),
                              "Response: " + ("Success" if ok else "Failure"),
                              "Channel: " + (chans[0] if ok else requested), *where,
                              "Reason: " + ("4" if ok else "0"), "Uniqueid: " + (uids[0] if ok else "<null>"),
                              "CallerIDNum: " + num, "CallerIDName: " + name)]
        for event in first:
            self.push_event(event, "call")
        for event in response:
            for i, index in enumerate(self._outcome_order()):
                if i and self.originate_gap and self._stop.wait(self.originate_gap):
                    return
                self.push_event(event, "call", conn=index)
        for event in last:
            self.push_event(event, "call")

    def _outcome_order(self):
        """The open connections, in the order an OriginateResponse reaches them."""
        with self._lock:
            indexes = [c.index for c in self._conns if not c.closed]
        order = self.originate_order
        if order == "newest":
            return indexes[::-1]
        if isinstance(order, (list, tuple)):
            return [i for i in order if i in indexes] + [i for i in indexes if i not in order]
        return indexes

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

    def answer(self, raw, conn=None):
        """The built-in answer to one raw action block: (text, close the connection after it).
        Given the connection (a _Conn), it also changes that session's state (login, events,
        filters) and queues what follows the answer (an async Originate's events); the caller
        holds conn.answer_lock."""
        f = _fields(raw)
        name = f.get("action", "")
        aid = f.get("actionid")
        key = name.lower()

        def resp(status, *lines):
            head = ["Response: " + status] + (["ActionID: " + aid] if aid is not None else [])
            return block(*(head + list(lines)))

        tail = ["ActionID: " + aid] if aid is not None else []

        def listed(message, events, complete, *extra, id_first=False, follow=" will follow"):
            """A list answer; its items carry the ActionID last, or right after their Event line."""
            text = resp("Success", "EventList: start", "Message: " + message + follow)
            items = [ev[:1] + tail + ev[1:] if id_first else ev + tail for ev in events]
            text += "".join(block(*ev) for ev in items)
            return text + block(*(["Event: " + complete] + tail +
                                  ["EventList: Complete", "ListItems: %d" % len(events)] + list(extra)))

        def on_channel(message=None):
            """The answer of an action on one live channel: an error unless it names one."""
            chan = f.get("channel", "")
            if not chan:
                return resp("Error", "Message: No channel specified")
            if chan not in self.channels:
                return resp("Error", "Message: No such channel")
            return resp("Success", *(["Message: " + message] if message else []))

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
            refused = conn is not None and conn.over_limit
            if f.get("username") == self.user and f.get("secret") == self.secret and not refused:
                if conn is not None:
                    conn.logged_in = True
                    conn.events = event_mask(f["events"]) if "events" in f else ALL_EVENTS
                    conn.filters = []
                text = resp("Success", "Message: Authentication accepted")
                if self.push_after_login:
                    pushed = (e.replace("{user}", self.user).replace("{port}", str(self.port))
                              for e in self.login_events)
                    # Like the server's, only to a session that takes their class.
                    text += "".join(e for e in pushed
                                    if conn is None or conn.takes(_classes_of(None, e), e))
                return text, False
            return resp("Error", "Message: Authentication failed"), False
        if key == "logoff":
            if conn is not None:
                conn.logged_in, conn.events = False, NO_EVENTS
            return resp("Goodbye", "Message: Thanks for all the fish."), True
        if key == "ping":
            return resp("Success", "Ping: Pong", "Timestamp: %.6f" % time.time()), False
        if key == "events":
            mask = event_mask(f.get("eventmask", ""))
            if conn is not None:
                conn.events = mask
            return resp("Success", "Events: " + ("On" if mask else "Off")), False
        if key == "filter":
            if f.get("operation", "").strip().lower() != "add":
                return resp("Error", "Message: Unknown operation"), False
            text = f.get("filter", "")
            exclude = text.startswith("!")
            try:
                rx = re.compile(text[1:] if exclude else text)
            except re.error:
                return resp("Error", "Message: Filter did not compile.  Check the syntax of the filter given."), False
            if conn is not None:
                conn.filters.append((exclude, rx))
            return resp("Success", "Message: Filter Added Successfully"), False
        if key == "originate":
            if _true(f.get("async", "")):
                if conn is not None:
                    conn.followups.append(lambda: self._later(self.originate_result_delay,
                                                              lambda: self._originate(f, True)))
                return resp("Success", "Message: " + simple[key]), False
            if self.originate_outcome != "Success":
                return resp("Error", "Message: Originate failed"), False
            if conn is not None and self.originate_events:
                conn.followups.append(lambda: self._originate(f, False))
            return resp("Success", "Message: " + simple[key]), False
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
        if key == "coreshowchannels":
            events = [["Event: CoreShowChannel", "Channel: " + c, "ChannelState: 6", "ChannelStateDesc: Up",
                       "CallerIDNum: <unknown>", "CallerIDName: <unknown>", "ConnectedLineNum: <unknown>",
                       "ConnectedLineName: <unknown>", "Language: en", "AccountCode: ", "Context: default",
                       "Exten: 300", "Priority: 2", "Uniqueid: 1797339806.%d" % (4 + i),
                       "Linkedid: 1797339806.4", "Application: Wait", "ApplicationData: 60",
                       "Duration: 00:00:02", "BridgeId: "] for i, c in enumerate(self.channels)]
            return listed("Channels", events, "CoreShowChannelsComplete", id_first=True), False
        if key == "queuepause":
            if not f.get("interface") or "paused" not in f:
                return resp("Error", "Message: Need 'Interface' and 'Paused' parameters."), False
            return resp("Success", "Message: Interface %spaused successfully"
                        % ("" if _true(f["paused"]) else "un")), False
        if key == "queuesummary":
            wanted = f.get("queue", "")
            events = [["Event: QueueSummary", "Queue: " + q, "LoggedIn: 0", "Available: 0", "Callers: 0",
                       "HoldTime: 0", "TalkTime: 0", "LongestHoldTime: 0"]
                      for q in self.queues if wanted in ("", q)]
            return listed("Queue summary", events, "QueueSummaryComplete", id_first=True), False
        if key == "pjsipshowendpoints":
            if not self.pjsip_endpoints:
                return resp("Error", "Message: No endpoints found"), False
            events = [["Event: EndpointList", "ObjectType: endpoint", "ObjectName: " + e, "Transport: ",
                       "Aor: " + e, "Auths: " + e, "OutboundAuths: ", "Contacts: ",
                       "DeviceState: Unavailable", "ActiveChannels: "] for e in self.pjsip_endpoints]
            return listed("A listing of Endpoints follows, presence/status", events, "EndpointListComplete",
                          id_first=True), False
        if key == "pjsipshowendpoint":
            endpoint = f.get("endpoint", "")
            if not endpoint:
                return resp("Error", "Message: Endpoint parameter missing."), False
            if endpoint not in self.pjsip_endpoints:
                return resp("Error", "Message: Unable to retrieve endpoint %s" % endpoint), False
            events = [["Event: EndpointDetail", "ObjectType: endpoint", "ObjectName: " + endpoint,
                       "Context: default", "Disallow: ", "Allow: (ulaw|alaw)", "Aors: " + endpoint,
                       "Auth: " + endpoint, "OutboundAuth: ", "CallerId: <unknown>",
                       "DeviceState: Unavailable", "ActiveChannels: "],
                      ["Event: AuthDetail", "ObjectType: auth", "ObjectName: " + endpoint,
                       "Username: " + endpoint, "Password: ", "AuthType: userpass", "EndpointName: " + endpoint],
                      ["Event: AorDetail", "ObjectType: aor", "ObjectName: " + endpoint, "MaxContacts: 1",
                       "Contacts: ", "TotalContacts: 0", "ContactsRegistered: 0", "EndpointName: " + endpoint]]
            return listed("Following are Events for each object associated with the Endpoint", events,
                          "EndpointDetailComplete", id_first=True, follow=""), False
        if key in ("mixmonitor", "stopmixmonitor"):
            return on_channel(), False
        if key == "blindtransfer":
            return on_channel("Transfer succeeded"), False
        if key == "atxfer":
            return on_channel("Atxfer successfully queued"), False
        if key == "coresettings":
            return resp("Success", "AMIversion: 7.0.3", "AsteriskVersion: 18.26.4", "SystemName: ",
                        "CoreMaxCalls: 0", "CoreMaxLoadAvg: 0.000000", "CoreRunUser: ", "CoreRunGroup: ",
                        "CoreMaxFilehandles: 0", "CoreRealTimeEnabled: No", "CoreCDRenabled: Yes",
                        "CoreHTTPenabled: No"), False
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
    ap.add_argument("--max-sessions", type=int, default=None,
                    help="refuse the Login of a connection opened while this many others are open")
    ap.add_argument("--chaos", type=int, default=None, metavar="SEED",
                    help="misbehave on purpose (late, cut, missing answers, dropped sessions, event storms)")
    ap.add_argument("--verbose", action="store_true", help="show every block on standard error")
    ap.add_argument("--tls-cert", default=None, help="TLS: the certificate chain (PEM); with --tls-key")
    ap.add_argument("--tls-key", default=None, help="TLS: the certificate's key (PEM)")
    args = ap.parse_args(argv)
    if (args.tls_cert is None) != (args.tls_key is None):
        ap.error("--tls-cert and --tls-key go together")
    peer = AmiPeer(args.port, args.user, args.secret, args.push_after_login,
                   hangup_list=args.hangup_list, verbose=args.verbose, max_sessions=args.max_sessions,
                   tls=(args.tls_cert, args.tls_key) if args.tls_cert else None)
    if args.chaos is not None:
        peer.start_chaos(Chaos(seed=args.chaos))
    # The stop signals are taken before the port is told: whoever reads it may stop the peer at once.
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    print(peer.port, flush=True)
    while not stop.wait(0.5):
        pass
    peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
