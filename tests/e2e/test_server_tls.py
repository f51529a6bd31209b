"""TLS towards the manager servers: the link's sessions (the primary, a
reconnect, an extra session, the outcome session of an async originate) run
the handshake with the scripted peer in its TLS mode before they log in; a
certificate that fails the check (another name, another CA) is an ERROR and
the link stays down, with nothing ever sent in the clear (an expired one
too); tls_verify = off
takes it; addserver takes the same options. The certificates are made for
each run with the openssl program."""

import os
import re
import shutil
import tempfile
import threading
import time
import unittest

from harness import BASE_CONFIG, UNDER_WINE, AmiPeer, Service, wait_until
from test_tls import OPENSSL, make_ca, make_certificate

PING_REPLY = re.compile(rb"^(Asterisk Call Manager/\S+\r\n)?Response: Success\r\nActionID: (\S+)\r\nPing: Pong\r\n")
ORIGINATE = "originate -c Local/400@default -x 200 -ct default"
ASYNC_ORIGINATE = "originate -c SIP/100 -x 200 -ct default -async -t 5"


@unittest.skipIf(OPENSSL is None, "the openssl program is not installed")
@unittest.skipIf(UNDER_WINE, "the Windows build has no TLS")
class ServerTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tolvane-server-tls-")
        make_ca(cls.certs, "ca")
        make_ca(cls.certs, "other-ca")
        make_certificate(cls.certs, "asterisk", "ca")                                  # 127.0.0.1 and localhost
        make_certificate(cls.certs, "elsewhere", "ca", san="DNS:other.example")       # another name
        make_certificate(cls.certs, "stranger", "other-ca")                           # another CA
        make_certificate(cls.certs, "expired", "ca", days="-1")                       # out of date

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, True)

    def cert(self, name):
        return os.path.join(self.certs, name)

    def tls_peer(self, certificate="asterisk", **kwargs):
        peer = AmiPeer(tls=(self.cert(certificate + ".crt"), self.cert(certificate + ".key")), **kwargs)
        self.addCleanup(peer.close)
        return peer

    def service(self, peer, section="", settings="", addr="127.0.0.1"):
        config = (BASE_CONFIG + settings + "[server]\nname = east\naddr = %s\nport = %d\nusername = admin\n"
                  "secret = secret\ntls = on\ntls_ca = %s\n" % (addr, peer.port, self.cert("ca.crt")) + section)
        svc = Service(config)
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.ready()
        return svc

    def assert_link_works(self, svc, peer, sessions=1):
        svc.wait_for_output("Connected to server east", 10)
        with svc.connect() as client:
            self.assertRegex(client.request("ping", timeout=10), PING_REPLY)
        self.assertEqual(peer.cleartext, [])
        self.assertEqual(peer.tls_failures, [])
        self.assertGreaterEqual(len(peer.tls_versions), sessions)
        for version in peer.tls_versions.values():
            self.assertIn(version, ("TLSv1.2", "TLSv1.3"))
        # What the peer read came through TLS: the login first, as over TCP.
        self.assertTrue(peer.actions(0)[0].startswith("ACTION: Login\r\n"), peer.actions(0))

    def test_a_link_over_tls_logs_in_pings_and_reconnects(self):
        for addr in ("127.0.0.1", "localhost"):
            with self.subTest(addr=addr):
                peer = self.tls_peer()
                svc = self.service(peer, settings="server_reconnect = 100\n", addr=addr)
                self.assert_link_works(svc, peer)
                # A reconnect runs the handshake again before its login.
                peer.drop(0)
                svc.wait_for_output("The link to server east is up again", 10)
                self.assertEqual(len(peer.tls_versions), 2)
                with svc.connect() as client:
                    self.assertRegex(client.request("ping", timeout=10), PING_REPLY)
                self.assertEqual(peer.cleartext, [])
                self.assertNotIn("[ERROR]", svc.log_text())

    def test_a_certificate_that_fails_the_check_keeps_the_link_down(self):
        cases = (("elsewhere", "127.0.0.1", "certificate verify failed: IP address mismatch"),
                 ("elsewhere", "localhost", "certificate verify failed: hostname mismatch"),
                 ("stranger", "127.0.0.1", "certificate verify failed: unable to get local issuer certificate"),
                 ("expired", "127.0.0.1", "certificate verify failed: certificate has expired"))
        for certificate, addr, reason in cases:
            with self.subTest(certificate=certificate, addr=addr):
                peer = self.tls_peer(certificate)
                svc = self.service(peer, settings="server_reconnect = 100\n", addr=addr)
                # Several attempts, each refused at the handshake; none falls back to plain.
                self.assertGreaterEqual(peer.wait_for_tls(3, 10), 3)
                error = "TLS with server east at %s:%d failed: %s" % (addr, peer.port, reason)
                svc.wait_for_output(error, 10)
                self.assertEqual(peer.tls_versions, {})
                self.assertEqual(peer.cleartext, [])
                self.assertEqual(peer.actions(), [])
                # The ERROR is told once a minute at most, however often it is tried.
                log = svc.log_text()
                self.assertEqual(log.count("[ERROR]"), 1, log)
                self.assertEqual(log.count("[ERROR] " + error + "\r\n"), 1, log)
                with svc.connect() as client:
                    self.assertEqual(client.request("ping"), b"Response:Failure\r\nMessage:server link is down.\r\n\r\n")
                # addserver with the same options is refused the same way.
                reply = svc.console("addserver -s 127.0.0.1 -p %d -n west -tls on -tlsca %s"
                                    % (peer.port, self.cert("ca.crt")))
                self.assertIn(b"Can not connect to server", reply)
                self.assertEqual(peer.actions(), [])
                self.assertEqual(peer.cleartext, [])

    def test_tls_verify_off_takes_any_certificate(self):
        peer = self.tls_peer("elsewhere")
        svc = self.service(peer, section="tls_verify = off\n")
        self.assert_link_works(svc, peer)

    def test_addserver_opens_a_tls_link(self):
        peer = self.tls_peer()
        svc = self.service(self.tls_peer(), addr="localhost")
        svc.wait_for_output("Connected to server east", 10)
        for line, reply in (
                ("addserver -s localhost -p %d -n west -tls on -tlsca %s" % (peer.port, self.cert("ca.crt")),
                 b"Response:Success\r\nMessage:OK\r\n\r\n"),
                ("addserver -s localhost -p %d -n north -tls maybe" % peer.port,
                 b"Response:Failure\r\nMessage:tls is not on or off.\r\n\r\n"),
                ("addserver -s localhost -p %d -n north -tls on -tlsca %s" % (peer.port, self.cert("missing.crt")),
                 b"Response:Failure\r\nMessage:TLS cannot be set up.\r\n\r\n")):
            with self.subTest(line=line):
                self.assertIn(reply, svc.console(line))
        self.assertIn("Server north: TLS cannot be set up: the CA file", svc.log_text())
        with svc.connect() as client:
            self.assertRegex(client.request("login -s west -u admin -p secret", timeout=10), rb"Response: Success")
            self.assertRegex(client.request("ping -s west", timeout=10), PING_REPLY)
        self.assertEqual(list(peer.tls_versions), [0])
        self.assertEqual(peer.cleartext, [])

    def test_extra_and_outcome_sessions_use_tls(self):
        peer = self.tls_peer()
        release = threading.Event()
        peer.set_rule("originate", until=release)
        svc = self.service(peer, settings="server_sessions = 3\n")
        svc.wait_for_output("Connected to server east", 10)
        with svc.connect() as slow, svc.connect() as fast:
            slow.send(ORIGINATE + "\r\n")
            self.assertTrue(wait_until(lambda: "Originate" in peer.action_names(), 10))
            time.sleep(0.1)  # the primary's request is no longer young: the ping takes a session of its own
            self.assertRegex(fast.request("ping", timeout=10), PING_REPLY)
            self.assertEqual(peer.connections(), 2)
            release.set()
            self.assertIn(b"Originate successfully queued", slow.recv_reply(10))
            # The outcome of an async originate comes on a session of its own.
            self.assertIn(b"Event: OriginateResponse", fast.request(ASYNC_ORIGINATE, timeout=10))
        self.assertEqual(peer.connections(), 3)
        self.assertEqual(sorted(peer.tls_versions), [0, 1, 2])
        for conn in range(3):
            self.assertEqual(peer.action_names(conn)[0], "Login")
        self.assertEqual(peer.cleartext, [])
        self.assertEqual(peer.tls_failures, [])



@unittest.skipUnless(UNDER_WINE, "only the Windows build lacks TLS")
class NoTlsBuildTest(unittest.TestCase):
    def test_a_server_with_tls_is_refused(self):
        with AmiPeer() as peer:
            config = (BASE_CONFIG + "[server]\nname = east\naddr = 127.0.0.1\nport = %d\ntls = on\n"
                      "username = admin\nsecret = secret\n" % peer.port)
            with Service(config) as svc:
                svc.ready()
                svc.wait_for_log("[ERROR] Server east asks for TLS, but this build has no TLS (Windows); the "
                                 "server is not added")
                reply = svc.console("addserver -s 127.0.0.1 -p %d -n west -tls on" % peer.port)
                self.assertIn(b"Response:Failure\r\nMessage:TLS is not available in this build.\r\n\r\n", reply)
                with svc.connect() as client:
                    self.assertEqual(client.request("ping"), b"Response:Failure\r\nMessage:server is not found.\r\n\r\n")
            # Nothing went to the server, in the clear or otherwise.
            self.assertEqual(peer.connections(), 0)


if __name__ == "__main__":
    unittest.main()
