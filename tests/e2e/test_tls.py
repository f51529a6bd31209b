"""The TLS command port: clients with Python's ssl and openssl s_client, a
client that trusts another CA, a plain client on the TLS port, a handshake
that stalls, cmd_plain = off, and certificates that cannot be used. The
certificates are made for each run with the openssl program."""

import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness import BASE_CONFIG, UNDER_WINE, Service, free_port, port_listening, wait_until

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
OPENSSL = shutil.which("openssl")


def openssl(*args, cwd):
    subprocess.run([OPENSSL] + list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)


def make_ca(directory, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
            "-keyout", name + ".key", "-out", name + ".crt", cwd=directory)


def make_certificate(directory, name, ca, san="IP:127.0.0.1,DNS:localhost", days="2"):
    """days "-1": a certificate that expired a day ago."""
    with open(os.path.join(directory, name + ".ext"), "w") as f:
        f.write("subjectAltName = %s\n" % san)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key",
            "-out", name + ".csr", cwd=directory)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
            "-days", days, "-extfile", name + ".ext", "-out", name + ".crt", cwd=directory)


@unittest.skipIf(OPENSSL is None, "the openssl program is not installed")
@unittest.skipIf(UNDER_WINE, "the Windows build has no TLS")
class TlsPortTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tolvane-tls-")
        make_ca(cls.certs, "ca")
        make_ca(cls.certs, "other-ca")
        make_certificate(cls.certs, "service", "ca")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, True)

    def service(self, extra=""):
        self.tls_port = free_port()
        config = (BASE_CONFIG + "cmd_tls_port = %d\ncmd_tls_cert = %s\ncmd_tls_key = %s\n"
                  "cmd_tls_handshake_wait = 500\n" % (self.tls_port, os.path.join(self.certs, "service.crt"),
                                                      os.path.join(self.certs, "service.key")) + extra)
        svc = Service(config)
        self.addCleanup(svc.cleanup)
        svc.uses_port = "cmd_plain = off" not in extra  # ready() waits for the plain port only when it listens
        svc.start()
        svc.ready()
        self.assertTrue(wait_until(lambda: port_listening(self.tls_port), 5))
        return svc

    def tls_client(self, ca="ca.crt"):
        context = ssl.create_default_context(cafile=os.path.join(self.certs, ca))
        raw = socket.create_connection(("127.0.0.1", self.tls_port), timeout=5)
        conn = context.wrap_socket(raw, server_hostname="localhost")
        self.addCleanup(conn.close)
        return conn

    def request(self, conn, line):
        conn.sendall(line.encode() + b"\r\n")
        data = b""
        deadline = time.monotonic() + 5
        while b"\r\n\r\n" not in data and time.monotonic() < deadline:
            piece = conn.recv(65536)
            if not piece:
                break
            data += piece
        return data

    def test_a_tls_client_is_served_like_a_plain_one(self):
        svc = self.service()
        conn = self.tls_client()
        self.assertIn(conn.version(), ("TLSv1.2", "TLSv1.3"))
        self.assertEqual(self.request(conn, "version"), VERSION)
        # Lines pipelined in one record each get their Reply, in order.
        conn.sendall(b"version\r\nnonsense\r\nversion\r\n")
        data = b""
        deadline = time.monotonic() + 5
        while data.count(b"\r\n\r\n") < 3 and time.monotonic() < deadline:
            data += conn.recv(65536)
        self.assertEqual(data, VERSION + b"Response:Failure\r\nMessage:Unknown command\r\n\r\n" + VERSION)
        # The plain port still serves beside it.
        with svc.connect() as plain:
            self.assertEqual(plain.request("version"), VERSION)
        # Ending the TLS connection ends it in the service too.
        conn.close()
        svc.wait_for_log("Cmd: nonsense")

    def test_the_two_ports_count_their_clients_as_one(self):
        from test_stats import figures
        svc = self.service()
        plain = svc.connect()
        conn = self.tls_client()
        self.assertEqual(self.request(conn, "version"), VERSION)
        shown = figures(self.request(conn, "stats"))[""]
        self.assertEqual((shown["ClientsNow"], shown["ClientsMost"], shown["ClientsAccepted"]), ("2", "2", "2"))
        # One leaves, another comes on the plain port: never more than two at once.
        conn.close()
        wait_until(lambda: figures(plain.request("stats"))[""]["ClientsNow"] == "1", 5)
        second = svc.connect()
        shown = figures(second.request("stats"))[""]
        self.assertEqual((shown["ClientsNow"], shown["ClientsMost"], shown["ClientsAccepted"]), ("2", "2", "3"))
        self.assertGreater(int(shown["BytesIn"]), len("version\r\nstats\r\n"))

    def test_openssl_s_client_gets_its_reply(self):
        self.service()
        client = subprocess.Popen([OPENSSL, "s_client", "-connect", "127.0.0.1:%d" % self.tls_port, "-CAfile",
                                   os.path.join(self.certs, "ca.crt"), "-verify_return_error", "-quiet", "-crlf"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(client.kill)
        client.stdin.write(b"version\n")
        client.stdin.flush()
        data = b""
        deadline = time.monotonic() + 10
        while VERSION not in data and time.monotonic() < deadline:
            ready, _, _ = select.select([client.stdout], [], [], 0.5)
            if ready:
                piece = os.read(client.stdout.fileno(), 65536)
                if not piece:
                    break
                data += piece
        client.kill()
        client.wait(5)
        self.assertIn(VERSION, data)

    def test_clients_that_fail_the_handshake_are_closed_with_a_log_line(self):
        svc = self.service()
        # A client that trusts another CA refuses the service's certificate.
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.tls_client(ca="other-ca.crt")
        svc.wait_for_log("TLS handshake with 127.0.0.1 failed")
        # A plain client on the TLS port is closed, not left hanging.
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=5) as raw:
            raw.sendall(b"version\r\n")
            try:
                rest = raw.recv(65536)
                while rest and b"Version" not in rest:
                    rest = raw.recv(65536)
            except ConnectionResetError:
                rest = b""
            self.assertNotIn(b"Version", rest)
        # A client that says nothing is ended by the handshake's timer.
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=5) as stalled:
            self.assertEqual(stalled.recv(100), b"")
        svc.wait_for_log("TLS handshake with 127.0.0.1 took over 500 ms; disconnected")
        # The service goes on.
        self.assertEqual(self.request(self.tls_client(), "version"), VERSION)

    def test_a_reload_takes_a_rotated_certificate(self):
        # The service's certificate and key are files of its own directory, rotated in place.
        svc = Service(BASE_CONFIG + "cmd_tls_port = {tls}\ncmd_tls_cert = service.crt\ncmd_tls_key = service.key\n"
                      .replace("{tls}", str(free_port())))
        self.addCleanup(svc.cleanup)
        self.tls_port = int(svc.config.split("cmd_tls_port = ")[1].split()[0])
        make_certificate(self.certs, "rotated", "other-ca")
        for name in ("service.crt", "service.key"):
            shutil.copy(os.path.join(self.certs, name), os.path.join(svc.dir, name))
        svc.start()
        svc.ready()
        self.assertTrue(wait_until(lambda: port_listening(self.tls_port), 5))
        before = self.tls_client()
        self.assertEqual(self.request(before, "version"), VERSION)
        shutil.copy(os.path.join(self.certs, "rotated.crt"), os.path.join(svc.dir, "service.crt"))
        shutil.copy(os.path.join(self.certs, "rotated.key"), os.path.join(svc.dir, "service.key"))
        svc.proc.send_signal(signal.SIGHUP)
        svc.wait_for_log("Reloaded the TLS port's certificate and key")
        # New handshakes show the new certificate; the open connection goes on.
        self.assertEqual(self.request(self.tls_client(ca="other-ca.crt"), "version"), VERSION)
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.tls_client(ca="ca.crt")
        self.assertEqual(self.request(before, "version"), VERSION)
        # A key that does not fit keeps the certificate the port has.
        shutil.copy(os.path.join(self.certs, "service.key"), os.path.join(svc.dir, "service.key"))
        svc.proc.send_signal(signal.SIGHUP)
        svc.wait_for_log("Reload of the TLS port's certificate failed")
        self.assertEqual(self.request(self.tls_client(ca="other-ca.crt"), "version"), VERSION)

    def test_the_plain_port_can_be_closed(self):
        svc = self.service("cmd_plain = off\n")
        self.assertEqual(self.request(self.tls_client(), "version"), VERSION)
        self.assertFalse(port_listening(svc.port))

    def test_a_certificate_that_cannot_be_used_stops_the_start(self):
        cases = [
            ("cmd_tls_cert = missing.crt\ncmd_tls_key = %s\n" % os.path.join(self.certs, "service.key"),
             "the certificate file"),
            ("cmd_tls_cert = %s\ncmd_tls_key = %s\n" % (os.path.join(self.certs, "service.crt"),
                                                       os.path.join(self.certs, "other-ca.key")),
             "the key file"),
            ("cmd_plain = off\n", "no command port would listen"),
        ]
        for settings, reason in cases:
            with self.subTest(reason=reason):
                port = free_port() if "cmd_plain" not in settings else 0
                svc = Service(BASE_CONFIG + ("cmd_tls_port = %d\n" % port if port else "") + settings)
                self.addCleanup(svc.cleanup)
                svc.start()
                self.assertEqual(svc.wait(10), 2)
                self.assertIn(reason, svc.log_text())


if __name__ == "__main__":
    unittest.main()
