"""The service in a storm of everything at once, from one seed: many clients
with a random mix of commands (pings, originates plain and async, lists,
watch and unwatch, login and logoff, addserver replacing the link), clients
that vanish in the middle of a request, shut their side or read slowly,
while two misbehaving manager peers answer late, out of order, in pieces,
cut, or not at all, drop sessions, refuse logins and push storms of events.
Afterwards the service still runs, a fresh client gets its version and a
ping answered by the server, and a sanitizer build found nothing.

Settings (environment): TOLVANE_CHAOS_SEED (printed at the start, so that a
failing run can be repeated), TOLVANE_CHAOS_SECONDS (how long the storm
lasts), TOLVANE_CHAOS_CLIENTS. Every loop is bounded in count and time."""

import os
import random
import socket
import sys
import threading
import time
import unittest

from harness import BASE_CONFIG, AmiPeer, Chaos, Client, Service, WaitTimeout, wait_until

SEED = int(os.environ.get("TOLVANE_CHAOS_SEED", "7150"))
SECONDS = float(os.environ.get("TOLVANE_CHAOS_SECONDS", "15"))
CLIENTS = int(os.environ.get("TOLVANE_CHAOS_CLIENTS", "20"))

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
# Short waits everywhere: an unanswered action costs 0.7 s, a lost session
# comes back after 50 ms, quiet extra sessions close after 0.3 s, a client
# that takes no Reply for 1 s is disconnected. Start-up at detail 3: every
# command and Reply is logged, which the storm makes many.
CONFIG = (BASE_CONFIG.replace("debug_level = 9", "debug_level = 3") +
          "server_wait = 700\nserver_reconnect = 50\nserver_sessions = 4\nserver_session_idle = 300\n"
          "cmd_send_wait = 1000\n")
# Longest a client waits for one Reply: server_wait, an async originate's
# ring time (-t 1), and room for a loaded machine.
REPLY_WAIT = 4.0
MAX_STEPS = 5000  # per client, whatever the time

ORIGINATE = "originate -c SIP/100 -x 200 -ct default"
ORIGINATE_ASYNC = ORIGINATE + " -async -t 1"


def section(port):
    return ("[server]\naddr = 127.0.0.1\nport = %d\nusername = admin\nsecret = secret\nevents = off\n" % port)


class Gone(Exception):
    """The service closed this client's connection."""


class Actor(threading.Thread):
    """One client doing random things until the deadline."""

    def __init__(self, index, port, peer_ports, deadline):
        super().__init__(name="chaos-client-%d" % index, daemon=True)
        self.rng = random.Random(SEED * 1000 + index)
        self.port, self.peer_ports, self.deadline = port, peer_ports, deadline
        self.client = None
        self.steps = 0
        self.replies = 0
        self.failure = None  # an error of the test itself, not of the service

    # ---- connection ------------------------------------------------------

    def fresh(self):
        self.drop()
        self.client = Client(self.port, timeout=REPLY_WAIT)

    def drop(self):
        if self.client is not None:
            self.client.close()
            self.client = None

    def request(self, *lines):
        """Sends the lines in one write and waits (bounded) for as many Replies; events that
        arrive meanwhile (watching) count as well, it is the waiting that matters here."""
        if self.client is None:
            self.fresh()
        try:
            self.client.send("".join(line + "\r\n" for line in lines))
            for _ in lines:
                self.client.recv_reply(REPLY_WAIT)
                self.replies += 1
        except WaitTimeout:
            if self.client.eof:
                raise Gone()
        except OSError:
            raise Gone()

    # ---- what a client may do --------------------------------------------

    def ping(self):
        self.request("ping")

    def version(self):
        self.request("version")

    def originate(self):
        self.request(ORIGINATE)

    def originate_async(self):
        self.request(ORIGINATE_ASYNC)

    def two_async(self):
        self.request(ORIGINATE_ASYNC, ORIGINATE_ASYNC)

    def listing(self):
        self.request(self.rng.choice(["channels", "action -a CoreShowChannels", "status -c Local/200@default-00000001;1",
                                      "queuestatus", "sippeers"]))

    def watch(self):
        self.request(self.rng.choice(["watch", "watch -e Hangup,Newchannel", "watch -f Channel=SIP/10*"]))

    def unwatch(self):
        self.request("unwatch")

    def login(self):
        self.request("login -u admin -p secret")

    def logoff(self):
        self.request("logoff")

    def addserver(self):
        self.request("addserver -s 127.0.0.1 -p %d" % self.rng.choice(self.peer_ports))

    def servers(self):
        self.request("servers")

    def abrupt(self):
        """A request, then gone at once: closed, or reset."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=REPLY_WAIT)
        try:
            if self.rng.random() < 0.5:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            sock.sendall(self.rng.choice([b"ping\r\n", b"channels\r\n", b"watch\r\n",
                                          (ORIGINATE_ASYNC + "\r\n").encode(), b"ping\r\nping\r\nping\r\n"]))
            if self.rng.random() < 0.5:
                time.sleep(self.rng.uniform(0.0, 0.3))
        finally:
            sock.close()

    def half_close(self):
        """Lines, then the sending side shut; the Replies are read until the service closes."""
        with Client(self.port, timeout=REPLY_WAIT) as c:
            lines = [self.rng.choice(["ping", "channels", "watch", ORIGINATE_ASYNC, "version"])
                     for _ in range(self.rng.randint(1, 3))]
            c.send("".join(line + "\r\n" for line in lines))
            c.sock.shutdown(socket.SHUT_WR)
            if self.rng.random() < 0.7:
                c.wait_closed(REPLY_WAIT * 2)
            else:
                time.sleep(self.rng.uniform(0.0, 1.5))  # and reads nothing

    def slow_reader(self):
        """Many Replies (and events, watching) into a small receive buffer, read late or never."""
        sock = socket.socket()
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            sock.settimeout(REPLY_WAIT)
            sock.connect(("127.0.0.1", self.port))
            sock.sendall(b"watch\r\n" + b"channels\r\n" * self.rng.randint(5, 60))
            time.sleep(self.rng.uniform(0.2, 1.5))
            if self.rng.random() < 0.5:
                sock.shutdown(socket.SHUT_WR)
                time.sleep(self.rng.uniform(0.0, 0.5))
            if self.rng.random() < 0.5:
                end = time.monotonic() + 1.0
                while time.monotonic() < end and sock.recv(512):
                    pass
        except OSError:
            pass
        finally:
            sock.close()

    ACTS = [("ping", 12), ("version", 2), ("originate", 6), ("originate_async", 6), ("two_async", 3),
            ("listing", 8), ("watch", 4), ("unwatch", 3), ("login", 3), ("logoff", 2), ("addserver", 2),
            ("servers", 2), ("abrupt", 4), ("half_close", 3), ("slow_reader", 1)]

    def run(self):
        names = [name for name, _ in self.ACTS]
        weights = [weight for _, weight in self.ACTS]
        try:
            while time.monotonic() < self.deadline and self.steps < MAX_STEPS:
                self.steps += 1
                act = self.rng.choices(names, weights)[0]
                try:
                    getattr(self, act)()
                except (Gone, OSError):
                    self.drop()
                if self.rng.random() < 0.05:
                    self.drop()  # a new connection now and then
                time.sleep(self.rng.uniform(0.0, 0.03))
        except Exception as e:  # the test's own fault: reported, never hidden
            self.failure = "%s: %r" % (self.name, e)
        finally:
            self.drop()


class ChaosTest(unittest.TestCase):
    def test_the_service_survives_a_storm_of_everything(self):
        """Clients and servers misbehaving in every way at once for a while: the
        service stays up and answers a fresh client as before."""
        print("chaos seed %d (TOLVANE_CHAOS_SEED), %.0f s, %d clients" % (SEED, SECONDS, CLIENTS),
              file=sys.stderr, flush=True)
        with AmiPeer() as first, AmiPeer() as second:
            svc = Service(CONFIG + section(first.port))
            self.addCleanup(svc.cleanup)
            svc.start()
            svc.ready()
            self.assertTrue(wait_until(lambda: b"Connected to server" in svc.output(), 10))
            for n, peer in enumerate((first, second)):
                peer.originate_result_delay = 0.1
                peer.start_chaos(Chaos(seed=SEED + n))
            deadline = time.monotonic() + SECONDS
            actors = [Actor(i, svc.port, [first.port, second.port], deadline) for i in range(CLIENTS)]
            for actor in actors:
                actor.start()
            for actor in actors:
                actor.join(SECONDS + 4 * REPLY_WAIT + 10)
            self.assertFalse([a.name for a in actors if a.is_alive()], "clients still running")
            self.assertEqual([a.failure for a in actors if a.failure], [])
            print("chaos: %d steps, %d Replies" % (sum(a.steps for a in actors), sum(a.replies for a in actors)),
                  file=sys.stderr, flush=True)
            for peer in (first, second):
                peer.stop_chaos()
            self.assertTrue(svc.alive(), "the service ended: %s" % (svc.sanitizer_report() or svc.errors())[:800])
            # Once the servers behave, a fresh client is served as ever.
            with svc.connect() as client:
                self.assertEqual(client.request("version", timeout=10), VERSION)
                self.assertTrue(wait_until(lambda: b"Ping: Pong" in client.request("ping", timeout=10), 20, 0.1),
                                "no ping answered once the servers behaved")
            self.assertTrue(svc.alive(), "the service ended: %s" % (svc.sanitizer_report() or svc.errors())[:800])


if __name__ == "__main__":
    unittest.main()
