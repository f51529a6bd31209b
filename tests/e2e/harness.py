"""Helpers for the end-to-end tests: run the real service binary in a
temporary working directory, drive its console and its command port, and
talk to the scripted manager-interface peer (tools/ami_peer.py).

Environment: TOLVANE_BIN is the built binary, TOLVANE_SOURCE the project
root (both set by CTest). TOLVANE_E2E_KEEP=1 keeps the working directories.
TOLVANE_WRAPPER, when set, is the program (with its arguments, split at
spaces) that starts the binary: "wine" runs the Windows build, whose console
lines end in CR LF and whose stop signal is Ctrl-C (SIGINT to Wine).

    with AmiPeer() as peer, Service(BASE_CONFIG + addserver_line(peer.port)) as svc:
        svc.ready()
        with svc.connect() as client:
            self.assertEqual(client.request("version"), b"Response:Success\\r\\nVersion:0.0.1\\r\\n\\r\\n")

Every wait is bounded; a wait that runs out raises WaitTimeout (an
AssertionError, so unittest reports a failure showing what did arrive).
"""

import glob
import os
import pty
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("TOLVANE_SOURCE") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from ami_peer import AmiPeer, Chaos, Rule, block  # noqa: E402  (re-exported for the tests)
from ports import free_port  # noqa: E402  (re-exported for the tests)

WRAPPER = shlex.split(os.environ.get("TOLVANE_WRAPPER", ""))
UNDER_WINE = bool(WRAPPER) and os.path.basename(WRAPPER[0]).startswith("wine")
# How the service ends its own console lines (log lines) on this platform.
CONSOLE_EOL = b"\r\n" if UNDER_WINE else b"\n"

PROMPT = b"###: "
BANNER = b"Tolvane 0.0.1\r\n"
REPLY_END = b"\r\n\r\n"

# Settings most tests start from: full logging into the working directory,
# the command port on a free port, no pause after each client receive.
BASE_CONFIG = ("debug_level = 9\n"
               "debug_file = 1\n"
               "debug_path = ./\n"
               "cmd_port = {cmd_port}\n"
               "cmd_pause = 0\n")


def refused_on_the_port(change):
    """The Reply to a client's line that would change what a manager session every client
    shares receives (change: "Events", "Filter", ...)."""
    return ("Response:Failure\r\nMessage:%s changes what every client of this server receives; use watch.\r\n\r\n"
            % change).encode()


def addserver_line(port, host="127.0.0.1"):
    """A config.txt line that connects the service to a manager peer at start-up."""
    return "addserver = -s %s -p %d\n" % (host, port)


# How the sanitizer runtimes begin a report on standard error (a sanitizer
# build of the service prints nothing else there).
SANITIZER_MARKERS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"WARNING: ThreadSanitizer",
                     b"ERROR: ThreadSanitizer", b"runtime error:", b"ERROR: UndefinedBehaviorSanitizer")


class WaitTimeout(AssertionError):
    """A bounded wait ran out."""


def _bytes(data):
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


def wait_until(predicate, timeout=5.0, interval=0.02):
    """Polls predicate until it is true or timeout seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def binary():
    path = os.environ.get("TOLVANE_BIN") or os.path.join(SOURCE, "build", "tolvane")
    if not os.path.isfile(path):
        raise unittest.SkipTest("no service binary (set TOLVANE_BIN): %s" % path)
    return os.path.abspath(path)  # the tests start it in other directories


def port_listening(port):
    """True when some socket of this machine listens on the TCP port (read from /proc, no connection made)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) > 3 and cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


class Client:
    """One TCP connection to 127.0.0.1:port (the command port, usually)."""

    def __init__(self, port, timeout=5.0):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.eof = False

    def send(self, data):
        self.sock.sendall(_bytes(data))

    def _read(self, deadline):
        """One receive within the deadline; False when nothing came (time-out or end of stream)."""
        left = deadline - time.monotonic()
        if left <= 0 or self.eof:
            return False
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        except OSError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buffer += data
        return True

    def recv_until(self, until, timeout=5.0):
        """Reads until `until` is met and returns the bytes taken.
        until as bytes/str: up to and including its first occurrence (the rest stays buffered);
        until as a function of the bytes so far: all of them once it returns true."""
        deadline = time.monotonic() + timeout
        while True:
            if callable(until):
                if until(self.buffer):
                    taken, self.buffer = self.buffer, b""
                    return taken
            else:
                at = self.buffer.find(_bytes(until))
                if at >= 0:
                    end = at + len(_bytes(until))
                    taken, self.buffer = self.buffer[:end], self.buffer[end:]
                    return taken
            if not self._read(deadline) and (self.eof or time.monotonic() >= deadline):
                raise WaitTimeout("waited %.1fs for %r; got %r%s" % (
                    timeout, until, self.buffer, " (connection closed)" if self.eof else ""))

    def recv_reply(self, timeout=5.0):
        """Reads until what arrived ends with an empty line (CR LF CR LF) and returns all of it."""
        return self.recv_until(lambda b: b.endswith(REPLY_END), timeout)

    def request(self, line, timeout=5.0):
        """Sends one command line (CR LF added when missing) and returns its Reply."""
        line = _bytes(line)
        self.send(line if line.endswith(b"\n") else line + b"\r\n")
        return self.recv_reply(timeout)

    def recv_quiet(self, quiet=0.3, timeout=5.0):
        """Everything that arrives until nothing more comes for `quiet` seconds (or the stream ends)."""
        deadline = time.monotonic() + timeout
        while self._read(min(deadline, time.monotonic() + quiet)):
            pass
        taken, self.buffer = self.buffer, b""
        return taken

    def wait_closed(self, timeout=5.0):
        """True once the other side has closed the connection (bytes still arriving are buffered)."""
        deadline = time.monotonic() + timeout
        while not self.eof and time.monotonic() < deadline:
            self._read(deadline)
        return self.eof

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class _Reader(threading.Thread):
    """Copies one pipe of the service into a growing buffer."""

    def __init__(self, pipe, name):
        super().__init__(name=name, daemon=True)
        self.pipe = pipe
        self.data = bytearray()
        self.cond = threading.Condition()
        self.start()

    def run(self):
        fd = self.pipe.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if chunk:
                    self.data += chunk
                self.cond.notify_all()
            if not chunk:
                return

    def snapshot(self):
        with self.cond:
            return bytes(self.data)


class Service:
    """The service binary running in a temporary working directory of its own.

    config: text of config.txt; "{cmd_port}" becomes self.port (a free port
    chosen here) and "{dir}" the working directory. help_text: help.txt, if any.
    files: more files to write, {name: text or bytes}. terminal: standard input
    is a terminal (a pseudo-terminal the console lines are typed into) instead
    of a pipe. args: command-line arguments ("{dir}" becomes the working
    directory); cwd: where the process starts (default: the working directory)."""

    def __init__(self, config="", help_text=None, files=None, binary_path=None, env=None, terminal=False,
                 args=None, cwd=None):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.config = config.replace("{cmd_port}", str(self.port)).replace("{dir}", self.dir)
        self.uses_port = "{cmd_port}" in config
        self.binary = binary_path
        self.env = env
        self.proc = None
        self.terminal = terminal
        self.args = [a.replace("{dir}", self.dir) for a in (args or [])]
        self.cwd = cwd
        self._terminal_fd = None
        self._clients = []
        self._sanitizer_checked = False
        all_files = dict(files or {})
        all_files["config.txt"] = self.config
        if help_text is not None:
            all_files["help.txt"] = help_text
        for name, text in all_files.items():
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(_bytes(text))

    def start(self):
        env = dict(os.environ)
        env.update(self.env or {})
        stdin = subprocess.PIPE
        if self.terminal:
            self._terminal_fd, stdin = pty.openpty()
        try:
            self.proc = subprocess.Popen(WRAPPER + [self.binary or binary()] + self.args, cwd=self.cwd or self.dir, env=env,
                                         stdin=stdin, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
        finally:
            if self.terminal:
                os.close(stdin)
        self._out = _Reader(self.proc.stdout, "tolvane-stdout")
        self._err = _Reader(self.proc.stderr, "tolvane-stderr")
        return self

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.cleanup()
            raise

    def __exit__(self, *exc):
        self.cleanup()

    @property
    def pid(self):
        return self.proc.pid

    # ---- output ----------------------------------------------------------

    def output(self):
        """Everything the service wrote to standard output so far (bytes)."""
        return self._out.snapshot()

    def errors(self):
        """Everything written to standard error so far (bytes)."""
        return self._err.snapshot()

    def wait_for_output(self, text, timeout=5.0, start=0):
        """Waits until text (bytes or str) appears in the output at or after position start;
        returns the position just behind it."""
        needle = _bytes(text)
        deadline = time.monotonic() + timeout
        with self._out.cond:
            while True:
                at = self._out.data.find(needle, start)
                if at >= 0:
                    return at + len(needle)
                left = deadline - time.monotonic()
                if left <= 0 or not self._out.is_alive():
                    raise WaitTimeout("waited %.1fs for %r in the output%s; output from %d: %r; stderr: %r" % (
                        timeout, needle, "" if self._out.is_alive() else " (output closed)",
                        start, bytes(self._out.data[start:]), self.errors()))
                self._out.cond.wait(min(left, 0.2))

    def ready(self, timeout=10.0):
        """Waits for the first console prompt (start-up lines done) and, when the
        configuration asked for {cmd_port}, for the command port to listen."""
        self.wait_for_output(PROMPT, timeout)
        if self.uses_port:
            self.wait_port_open(timeout)
        return self

    # ---- console ---------------------------------------------------------

    def send_console(self, line):
        """Writes one line to the console (LF added when missing)."""
        data = _bytes(line)
        data = data if data.endswith(b"\n") else data + b"\n"
        if self._terminal_fd is not None:
            os.write(self._terminal_fd, data)
            return
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def console(self, line, timeout=5.0):
        """Sends one console line and returns what was printed up to the next prompt (prompt excluded).
        Every console line costs the service's one-second pause."""
        mark = len(self.output())
        self.send_console(line)
        end = self.wait_for_output(PROMPT, timeout, mark)
        return self.output()[mark:end - len(PROMPT)]

    def stdin_close(self):
        if self._terminal_fd is not None:
            os.close(self._terminal_fd)
            self._terminal_fd = None
            return
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    # ---- command port ----------------------------------------------------

    def wait_port_open(self, timeout=5.0):
        if not wait_until(lambda: port_listening(self.port) or self.proc.poll() is not None, timeout):
            raise WaitTimeout("command port %d not listening after %.1fs; output: %r" % (
                self.port, timeout, self.output()))
        if self.proc.poll() is not None:
            raise WaitTimeout("service ended with %s; output: %r; stderr: %r" % (
                self.proc.returncode, self.output(), self.errors()))

    def connect(self, timeout=5.0):
        client = Client(self.port, timeout)
        self._clients.append(client)
        return client

    # ---- process ---------------------------------------------------------

    def log_text(self):
        """All *_DEBUG.txt log files of the working directory, in name order, as one text."""
        parts = []
        for path in sorted(glob.glob(os.path.join(self.dir, "*_DEBUG.txt"))):
            with open(path, "rb") as f:
                parts.append(f.read().decode("utf-8", "replace"))
        return "".join(parts)

    def wait_for_log(self, text, timeout=5.0):
        """Waits until text appears in the log files; returns the whole log text."""
        found = wait_until(lambda: text in self.log_text(), timeout)
        if not found:
            raise WaitTimeout("waited %.1fs for %r in the log; log: %r" % (timeout, text, self.log_text()))
        return self.log_text()

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def terminate(self):
        """Sends the stop signal: SIGTERM, or under Wine SIGINT, which Wine hands
        to the program as Ctrl-C (a SIGTERM would end the Wine process at once)."""
        if self.alive():
            self.proc.send_signal(signal.SIGINT if UNDER_WINE else signal.SIGTERM)

    def wait(self, timeout=5.0):
        """The exit code, or None when the process still runs after timeout seconds.
        Once it ended, what it wrote is all in output() and errors()."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for reader in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if reader is not None:
                reader.join(2.0)
        return code

    def quit(self, timeout=5.0):
        """Types "quit" at the console and returns the exit code (None if still running)."""
        self.send_console("quit")
        return self.wait(timeout)

    def cleanup(self):
        for client in self._clients:
            client.close()
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
                self.wait(5.0)
            self.stdin_close()
            for reader in (getattr(self, "_out", None), getattr(self, "_err", None)):
                if reader is not None:
                    reader.join(2.0)
            for pipe in (self.proc.stdout, self.proc.stderr):
                try:
                    pipe.close()
                except OSError:
                    pass
        if os.environ.get("TOLVANE_E2E_KEEP"):
            print("kept working directory %s" % self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        self.check_sanitizers()

    def sanitizer_report(self):
        """The first sanitizer report on standard error (text from its marker on), or None.
        A service built with -DTOLVANE_SANITIZE writes these when it finds a fault."""
        if getattr(self, "_err", None) is None:
            return None
        err = self.errors()
        for marker in SANITIZER_MARKERS:
            at = err.find(marker)
            if at >= 0:
                return err[at:at + 6000].decode("utf-8", "replace")
        return None

    def check_sanitizers(self):
        """Fails the test when the service reported a sanitizer finding (checked at every cleanup)."""
        report = self.sanitizer_report()
        if report is not None and not self._sanitizer_checked:
            self._sanitizer_checked = True
            raise AssertionError("the service reported a sanitizer finding:\n" + report)


def read_to_end(sock):
    """Everything a socket receives until the other side ends the stream (an
    orderly end: a reset raises)."""
    received = bytearray()
    while True:
        data = sock.recv(1 << 16)
        if not data:
            return bytes(received)
        received += data


class ServiceTestCase(unittest.TestCase):
    """A test case whose services and peers end with it, whatever its outcome."""

    def started_service(self, config):
        """A service on this config.txt, started and ready for clients."""
        svc = Service(config)
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.ready()
        return svc

    def peer(self, **kwargs):
        """A scripted manager peer, closed at the end of the test."""
        peer = AmiPeer(**kwargs)
        self.addCleanup(peer.close)
        return peer
