#!/usr/bin/env python3
"""A real Asterisk server for the tests and the benchmark, private to one run.

Asterisk is the peer the service talks to, not part of it: nothing of it is
shipped here. This module takes an unpacked Asterisk installation (the
`asterisk/` directory with sbin/, lib/, etc/asterisk/ and var/), named by the
environment variable TOLVANE_ASTERISK, and runs it with a configuration of
its own in a temporary directory: the manager interface on a free port of
127.0.0.1 with one account, a small dial plan, and only the modules the tests
use. It never touches a system-wide Asterisk: every directory the server
writes to is inside that temporary directory, and it is stopped by its own
process id.

In a test:

    with AsteriskServer() as ast:            # started, manager interface answering
        ... point the service at ast.port with ast.user / ast.secret ...
        ast.cli("core show channels")        # one console command, its output

The dial plan (context "default"), for calls without phones (channels such as
Local/100@default):

    100   answers at once and stays up for a minute
    2N    rings N seconds (21 to 29), then answers and stays up for a minute
    300   is busy: never answered
    400   answers and parks itself in the default parking lot (701-720)
    500   answers and waits in queue "support" (no members, ringall)
    600   answers and echoes

chan_sip listens on a free UDP port of 127.0.0.1 and knows one peer, "100".

AsteriskServer(tls=("asterisk.crt", "asterisk.key")) also opens the manager
interface's TLS port (manager.conf's tlsenable, tlsbindaddr, tlscertfile,
tlsprivatekey) on another free port of 127.0.0.1, ast.tls_port, with that
certificate chain and key (PEM).

Standalone (the benchmark runs it so):

    TOLVANE_ASTERISK=/path/to/asterisk python3 tools/asterisk_server.py [--stdin] [--tls-cert C --tls-key K]

prints one line "ready <port> <user> <secret> <pid>" (with TLS, then the TLS
port) once the manager interface answers, then keeps the server until SIGTERM or SIGINT (or, with
--stdin, until its standard input ends), and stops it. Exit status 1 when it
cannot start (the reason on standard error), 2 without an installation.

The server needs these Debian packages at run time; missing_packages() names
those that are not installed (.ci/run installs them).
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ports import free_port  # noqa: E402

ENV = "TOLVANE_ASTERISK"
RUNTIME_PACKAGES = ("libedit2", "libjansson4", "libxml2", "libxslt1.1", "libsqlite3-0", "libssl3", "libuuid1",
                    "libicu72")
USER = "tolvane"
SECRET = "tolvane-test-secret"
SIP_PEER = "100"

MODULES = ("pbx_config.so", "app_dial.so", "app_echo.so", "app_playback.so", "app_queue.so", "app_mixmonitor.so",
           "app_userevent.so", "res_parking.so", "res_musiconhold.so", "res_monitor.so", "res_rtp_asterisk.so",
           "func_channel.so", "func_callerid.so", "chan_bridge_media.so", "chan_sip.so", "bridge_simple.so",
           "bridge_holding.so", "bridge_native_rtp.so", "bridge_softmix.so", "codec_ulaw.so", "format_wav.so",
           "format_gsm.so")

DIALPLAN = """\
[general]
static = yes
writeprotect = yes

[default]
exten => 100,1,Answer()
 same => n,Wait(60)
 same => n,Hangup()

exten => _2X,1,Wait(${EXTEN:1})
 same => n,Answer()
 same => n,Wait(60)
 same => n,Hangup()

exten => 300,1,Busy(10)

exten => 400,1,Answer()
 same => n,Park()

exten => 500,1,Answer()
 same => n,Queue(support,r,,,60)
 same => n,Hangup()

exten => 600,1,Answer()
 same => n,Echo()
"""


class StartError(RuntimeError):
    """The server did not start, or its manager interface did not answer in time."""


def install_dir(environ=None):
    """The unpacked installation named by TOLVANE_ASTERISK, or None when the variable is empty."""
    path = (environ if environ is not None else os.environ).get(ENV, "")
    return os.path.abspath(path) if path else None


def binary_of(install):
    return os.path.join(install, "sbin", "asterisk")


def missing_packages():
    """The runtime packages dpkg does not know as installed (none on a system without dpkg)."""
    if shutil.which("dpkg") is None:
        return []
    missing = []
    for pkg in RUNTIME_PACKAGES:
        done = subprocess.run(["dpkg", "-s", pkg], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            missing.append(pkg)
    return missing


def unavailable_reason(environ=None):
    """Why no real server can run here (a text for a skip), or None when one can."""
    install = install_dir(environ)
    if install is None:
        return "%s is not set (the unpacked asterisk/ directory of a build)" % ENV
    if not os.access(binary_of(install), os.X_OK):
        return "%s=%s holds no sbin/asterisk" % (ENV, install)
    return None


def _free_udp_port(attempts=100):
    for _ in range(attempts):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise StartError("no free UDP port for chan_sip")


def read_block(sock, deadline, buffer=b""):
    """Reads from a manager connection until a block (ended by an empty line) is in;
    returns (block, rest). Raises StartError at the deadline or the end of the stream."""
    while b"\r\n\r\n" not in buffer:
        left = deadline - time.monotonic()
        if left <= 0:
            raise StartError("manager interface: no answer in time; got %r" % buffer)
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        if not data:
            raise StartError("manager interface closed the connection; got %r" % buffer)
        buffer += data
    at = buffer.index(b"\r\n\r\n") + 4
    return buffer[:at], buffer[at:]


class AsteriskServer:
    """One Asterisk process with a private configuration; see the module text."""

    def __init__(self, install=None, user=USER, secret=SECRET, start_timeout=30.0, tls=None):
        self.install = os.path.abspath(install) if install else install_dir()
        # tls: (certificate chain, key) as PEM files: the manager interface also
        # listens with TLS on tls_port.
        self.tls = tls
        self.tls_port = None
        if not self.install:
            raise StartError("%s is not set" % ENV)
        self.user = user
        self.secret = secret
        self.start_timeout = start_timeout
        self.host = "127.0.0.1"
        self.port = None
        self.sip_port = None
        self.dir = None
        self.proc = None
        self._out = None

    # ---- configuration -----------------------------------------------------

    def _conf(self, name):
        return os.path.join(self.dir, "etc", name)

    def _write(self, name, text):
        with open(self._conf(name), "w") as f:
            f.write(text)

    def _configure(self):
        self.port = free_port()
        self.sip_port = _free_udp_port()
        tls_lines = []
        if self.tls is not None:
            self.tls_port = free_port()
            tls_lines = ["tlsenable = yes",
                         "tlsbindaddr = 127.0.0.1:%d" % self.tls_port,
                         "tlscertfile = " + os.path.abspath(self.tls[0]),
                         "tlsprivatekey = " + os.path.abspath(self.tls[1])]
        etc = os.path.join(self.dir, "etc")
        # The samples first: several modules decline to load without their file.
        shutil.copytree(os.path.join(self.install, "etc", "asterisk"), etc)
        var = os.path.join(self.install, "var", "lib", "asterisk")
        own = {name: os.path.join(self.dir, name) for name in ("db", "keys", "agi-bin", "spool", "run", "log",
                                                               "cache")}
        for path in own.values():
            os.makedirs(path, exist_ok=True)
        self._write("asterisk.conf", "\n".join([
            "[directories]",
            "astetcdir => " + etc,
            "astmoddir => " + os.path.join(self.install, "lib", "asterisk", "modules"),
            "astvarlibdir => " + var,
            "astdatadir => " + var,
            "astdbdir => " + own["db"],
            "astkeydir => " + own["keys"],
            "astagidir => " + own["agi-bin"],
            "astspooldir => " + own["spool"],
            "astrundir => " + own["run"],
            "astlogdir => " + own["log"],
            "astcachedir => " + own["cache"],
            "astsbindir => " + os.path.join(self.install, "sbin"),
            "",
            "[options]",
            "verbose = 0",
            "debug = 0",
            "nocolor = yes",
            "",
        ]))
        self._write("modules.conf", "[modules]\nautoload = no\n" + "".join("load => %s\n" % m for m in MODULES))
        self._write("logger.conf", "[general]\n[logfiles]\nconsole => warning,error\nmessages => notice,warning,error\n")
        self._write("manager.conf", "\n".join([
            "[general]",
            "enabled = yes",
            "webenabled = no",
            "port = %d" % self.port,
            "bindaddr = 127.0.0.1",
            "displayconnects = no",
        ] + tls_lines + [
            "",
            "[%s]" % self.user,
            "secret = " + self.secret,
            "deny = 0.0.0.0/0.0.0.0",
            "permit = 127.0.0.1/255.255.255.255",
            "read = all",
            "write = all",
            "",
        ]))
        self._write("extensions.conf", DIALPLAN)
        self._write("queues.conf", "[general]\npersistentmembers = no\n\n[support]\nstrategy = ringall\n"
                                   "joinempty = yes\nleavewhenempty = no\n")
        self._write("res_parking.conf", "[general]\n\n[default]\nparkext => 700\nparkpos => 701-720\n"
                                        "context => parkedcalls\nparkingtime => 60\n")
        self._write("musiconhold.conf", "[general]\n\n[default]\nmode = files\ndirectory = moh\n")
        self._write("sip.conf", "\n".join([
            "[general]",
            "udpbindaddr = 127.0.0.1:%d" % self.sip_port,
            "tcpenable = no",
            "tlsenable = no",
            "context = default",
            "",
            "[%s]" % SIP_PEER,
            "type = friend",
            "host = dynamic",
            "secret = sip-peer-secret",
            "context = default",
            "",
        ]))

    # ---- process -------------------------------------------------------------

    def command_line(self, *extra):
        return [binary_of(self.install), "-C", self._conf("asterisk.conf")] + list(extra)

    def start(self):
        """Writes the configuration, starts the server and waits (bounded) until its
        manager interface has booted fully. Raises StartError with the server's output."""
        self.dir = tempfile.mkdtemp(prefix="tolvane-asterisk-")
        try:
            self._configure()
            self._out = open(os.path.join(self.dir, "asterisk.out"), "wb")
            self.proc = subprocess.Popen(self.command_line("-f", "-n"), cwd=self.dir, stdin=subprocess.DEVNULL,
                                         stdout=self._out, stderr=subprocess.STDOUT, start_new_session=True)
            self.wait_ready(self.start_timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def wait_ready(self, timeout=30.0):
        """Waits until the manager interface takes a login and says the server booted fully."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise StartError("asterisk ended with status %s:\n%s" % (self.proc.returncode, self.output()))
            try:
                if self._booted(deadline):
                    return
            except (OSError, StartError) as e:
                last = e
            time.sleep(0.1)
        raise StartError("the manager interface on port %s did not answer within %.0f s (%s):\n%s" % (
            self.port, timeout, last, self.output()))

    def _booted(self, deadline):
        with socket.create_connection((self.host, self.port), timeout=1.0) as s:
            greeting, rest = b"", b""
            s.settimeout(max(0.1, deadline - time.monotonic()))
            while b"\r\n" not in rest:
                data = s.recv(4096)
                if not data:
                    return False
                rest += data
            greeting, rest = rest.split(b"\r\n", 1)
            if not greeting.startswith(b"Asterisk Call Manager/"):
                raise StartError("unexpected greeting %r" % greeting)
            s.sendall(("Action: Login\r\nActionID: boot\r\nUsername: %s\r\nSecret: %s\r\nEvents: system\r\n\r\n"
                       % (self.user, self.secret)).encode())
            answer, rest = read_block(s, deadline, rest)
            if b"Response: Success" not in answer:
                raise StartError("login refused: %r" % answer)
            # A session that takes system events is told FullyBooted right after its
            # login once the server has loaded everything.
            got, rest = read_block(s, min(deadline, time.monotonic() + 1.0), rest)
            booted = b"Event: FullyBooted" in got
            s.sendall(b"Action: Logoff\r\nActionID: bye\r\n\r\n")
            return booted

    def output(self):
        """What the server wrote on its console so far (its warnings and errors)."""
        try:
            with open(os.path.join(self.dir, "asterisk.out"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except (OSError, TypeError):
            return ""

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def cli(self, command, timeout=10.0):
        """Runs one console command through the control socket and returns its output."""
        done = subprocess.run(self.command_line("-rx", command), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout)
        return done.stdout.decode("utf-8", "replace")

    def action(self, name, timeout=10.0, **fields):
        """Sends one action on a manager session of its own (another manager client
        than the service; logged in with events off) and returns the answer's first block."""
        deadline = time.monotonic() + timeout
        with socket.create_connection((self.host, self.port), timeout=timeout) as s:
            s.sendall(("Action: Login\r\nActionID: login\r\nUsername: %s\r\nSecret: %s\r\nEvents: off\r\n\r\n"
                       % (self.user, self.secret)).encode())
            answer, rest = read_block(s, deadline)
            if b"Response: Success" not in answer:
                raise StartError("login refused: %r" % answer)
            text = "Action: %s\r\n" % name + "".join("%s: %s\r\n" % kv for kv in fields.items()) + "\r\n"
            s.sendall(text.encode())
            answer, rest = read_block(s, deadline, rest)
            s.sendall(b"Action: Logoff\r\nActionID: bye\r\n\r\n")
            return answer.decode("utf-8", "replace")

    def stop(self, timeout=10.0):
        """Stops the server (SIGTERM to its own process id, SIGKILL after timeout seconds)
        and removes the temporary directory unless TOLVANE_E2E_KEEP is set."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5.0)
        if self._out is not None:
            self._out.close()
            self._out = None
        if self.dir is not None:
            if os.environ.get("TOLVANE_E2E_KEEP"):
                print("kept the Asterisk directory %s" % self.dir, file=sys.stderr)
            else:
                shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Runs a private Asterisk until stopped.")
    parser.add_argument("--install", help="the unpacked asterisk/ directory (default: $%s)" % ENV)
    parser.add_argument("--stdin", action="store_true", help="also stop when standard input ends")
    parser.add_argument("--tls-cert", help="with --tls-key: also open the manager's TLS port with this certificate")
    parser.add_argument("--tls-key", help="the key of --tls-cert")
    args = parser.parse_args(argv)
    install = args.install or install_dir()
    if not install:
        print("asterisk_server: set %s or --install" % ENV, file=sys.stderr)
        return 2
    missing = missing_packages()
    if missing:
        print("asterisk_server: missing Debian packages: %s (apt-get install -y %s)" % (
            " ".join(missing), " ".join(missing)), file=sys.stderr)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    tls = (args.tls_cert, args.tls_key) if args.tls_cert and args.tls_key else None
    server = AsteriskServer(install, tls=tls)
    try:
        server.start()
    except StartError as e:
        print("asterisk_server: %s" % e, file=sys.stderr)
        return 1
    try:
        # With TLS, the TLS port follows.
        print("ready %d %s %s %d%s" % (server.port, server.user, server.secret, server.pid,
                                       " %d" % server.tls_port if tls else ""), flush=True)
        while not stop and server.alive():
            if args.stdin:
                import select
                readable, _, _ = select.select([sys.stdin], [], [], 0.5)
                if readable and not os.read(sys.stdin.fileno(), 4096):
                    break
            else:
                time.sleep(0.5)
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
