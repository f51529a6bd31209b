"""Users of the command port (cmd_auth = on): signing in, each user's command
words and servers on every line, failed sign-ins answered late and an
address refused after too many, secrets and hashes kept out of the log and
the console, the [user] sections as --check-config reads them, and
--hash-secret."""

import base64
import hashlib
import os
import subprocess
import time
import unittest

from harness import BASE_CONFIG, ServiceTestCase, WRAPPER, binary, wait_until
from test_flags import run, temp_dir

VERSION = b"Response:Success\r\nVersion:0.0.1\r\n\r\n"
SIGN_IN_FIRST = b"Response:Failure\r\nMessage:sign in first: signin -u NAME -p SECRET.\r\n\r\n"
FAILED = b"Response:Failure\r\nMessage:sign-in failed.\r\n\r\n"
REFUSED = b"Response:Failure\r\nMessage:too many failed sign-ins from this address; try again later.\r\n\r\n"
NO_COMMAND = b"Response:Failure\r\nMessage:command is not allowed for this user.\r\n\r\n"
NO_SERVER = b"Response:Failure\r\nMessage:server is not allowed for this user.\r\n\r\n"
DENIED = b"Response:Failure\r\nMessage:command is not allowed on this port.\r\n\r\n"


def hashed(secret, rounds=1000, salt=b"0123456789abcdef"):
    """A [user] hash made here, with Python's own PBKDF2, in the form the service reads."""
    key = hashlib.pbkdf2_hmac("sha256", secret.encode(), salt, rounds, 32)
    return "pbkdf2-sha256$%d$%s$%s" % (rounds, base64.b64encode(salt).decode(), base64.b64encode(key).decode())


def user(name, secret, commands, servers):
    return "[user]\nuser = %s\nhash = %s\ncommands = %s\nservers = %s\n" % (name, hashed(secret), commands, servers)


def server(name, port):
    return "[server]\nname = %s\naddr = 127.0.0.1\nport = %d\nusername = admin\nsecret = secret\n" % (name, port)


def signed_in(name):
    return ("Response:Success\r\nMessage:Signed in as %s\r\n\r\n" % name).encode()


USERS = (user("crm", "crm-secret", "*", "*") +
         user("wallboard", "wall-secret", "watch unwatch servers", "east") +
         user("ops", "ops-secret", "ping action:Ping", "east"))


class SignInTest(ServiceTestCase):
    def service(self, extra="", delay=0, lockout=300):
        self.east, self.west = self.peer(), self.peer()
        config = (BASE_CONFIG + "cmd_auth = on\ncmd_auth_delay = %d\ncmd_auth_lockout = %d\n" % (delay, lockout) +
                  extra + USERS + server("east", self.east.port) + server("west", self.west.port))
        svc = self.started_service(config)
        svc.wait_for_log("Connected to server east", 10)
        svc.wait_for_log("Connected to server west", 10)
        return svc

    def test_each_user_runs_its_own_words_on_its_own_servers(self):
        svc = self.service(extra="cmd_deny = action:Ping\n")
        clients = {name: svc.connect() for name in ("none", "crm", "wallboard", "ops")}
        for name, secret in (("crm", "crm-secret"), ("wallboard", "wall-secret"), ("ops", "ops-secret")):
            self.assertEqual(clients[name].request("signin -u %s -p %s" % (name, secret)), signed_in(name))
        pong = b"Ping: Pong\r\n"
        # (who, line, the Reply or its start)
        cases = [
            ("none", "version", VERSION),
            ("none", "ping -s east", SIGN_IN_FIRST),
            ("none", "format -m json", SIGN_IN_FIRST),
            ("none", "nonsense", SIGN_IN_FIRST),
            ("crm", "ping -s west", pong),
            ("crm", "ping -s east", pong),
            ("wallboard", "ping -s east", NO_COMMAND),
            ("wallboard", "watch -s west", NO_SERVER),
            ("wallboard", "watch -s east", b"Response:Success\r\nMessage:Watching server east\r\n"),
            ("wallboard", "version", VERSION),
            ("ops", "ping -s east", pong),
            ("ops", "ping", pong),                         # the first server by name: east
            ("ops", "ping -s west", NO_SERVER),
            ("ops", "hangup -s east -c SIP/100-0001", NO_COMMAND),
            ("ops", "action -s east -a Originate", NO_COMMAND),
            ("ops", "action -s east -a Ping", DENIED),     # the user may, cmd_deny still refuses
            ("ops", "addserver -s 127.0.0.1 -n west", NO_COMMAND),
        ]
        for who, line, expected in cases:
            reply = clients[who].request(line)
            # The first Reply of a connection may carry the server's greeting ahead of it.
            self.assertIn(expected, reply, (who, line))
        # The list of servers shows a user those it may reach.
        listing = clients["wallboard"].request("servers")
        self.assertIn(b"Servers: 1\r\n", listing)
        self.assertIn(b"Server: east\r\n", listing)
        self.assertNotIn(b"Server: west", listing)
        self.assertIn(b"Servers: 2\r\n", clients["crm"].request("servers"))
        log = svc.wait_for_log('Refused command "hangup" from 127.0.0.1 (user ops): not among the user\'s commands')
        self.assertIn('Refused command "ping" from 127.0.0.1 (user ops): server west is not among the user\'s servers',
                      log)
        self.assertIn("Signed in: user wallboard from 127.0.0.1", log)

    def test_a_watcher_sees_only_its_servers(self):
        svc = self.service()
        wall = svc.connect()
        self.assertEqual(wall.request("signin -u wallboard -p wall-secret"), signed_in("wallboard"))
        self.assertTrue(wall.request("watch -s east").startswith(b"Response:Success"))
        self.assertEqual(wall.request("watch -s west"), NO_SERVER)
        self.assertTrue(wait_until(lambda: self.east.push_event(
            "Event: Newchannel\r\nPrivilege: call,all\r\nChannel: SIP/east-1\r\n\r\n") == 1, 5))
        self.west.push_event("Event: Newchannel\r\nPrivilege: call,all\r\nChannel: SIP/west-1\r\n\r\n")
        got = wall.recv_until(b"SIP/east-1\r\n\r\n")
        self.assertNotIn(b"west", got)
        self.assertNotIn(b"west", wall.recv_quiet(0.3))

    def test_failed_sign_ins_wait_and_then_refuse_the_address(self):
        svc = self.service(delay=200, lockout=1)
        client = svc.connect()
        started = time.monotonic()
        self.assertEqual(client.request("signin -u crm -p wrong"), FAILED)
        self.assertGreaterEqual(time.monotonic() - started, 0.2)  # answered after the delay, not before
        self.assertEqual(client.request("signin -u nobody -p wrong"), FAILED)
        for _ in range(2):
            self.assertEqual(client.request("signin -u crm -p wrong"), FAILED)
        # The fifth failure within a minute refuses the address, the right secret too.
        self.assertEqual(client.request("signin -u crm -p wrong"), REFUSED)
        other = svc.connect()
        self.assertEqual(other.request("signin -u crm -p crm-secret"), REFUSED)
        self.assertEqual(other.request("ping -s east"), SIGN_IN_FIRST)
        log = svc.wait_for_log("Refused sign-ins from 127.0.0.1 for 1 s: 5 failed sign-ins within a minute")
        self.assertEqual(log.count("Refused sign-ins from"), 1)
        # A while later the address may sign in again.
        self.assertTrue(wait_until(lambda: other.request("signin -u crm -p crm-secret") == signed_in("crm"), 5))

    def test_secrets_and_hashes_stay_out_of_the_log_and_the_console(self):
        svc = self.service()
        client = svc.connect()
        self.assertEqual(client.request("signin -u crm -p wrong-crm-guess"), FAILED)
        self.assertEqual(client.request("signin -u crm -p crm-secret"), signed_in("crm"))
        self.assertEqual(client.request("signin -p ops-secret -u ops"), signed_in("ops"))
        log = svc.wait_for_log("Signed in: user ops")
        seen = log + svc.output().decode("utf-8", "replace")
        for secret in ("crm-secret", "wrong-crm-guess", "ops-secret", hashed("crm-secret").split("$")[3]):
            self.assertNotIn(secret, seen)
        self.assertIn("Cmd: signin -u crm -p ****", log)

    def test_the_console_is_never_asked(self):
        svc = self.service()
        svc.send_console("ping -s west")
        self.assertTrue(wait_until(lambda: b"Ping: Pong" in svc.output(), 5), svc.output()[-300:])


class UserSectionsTest(unittest.TestCase):
    def check(self, config):
        directory = temp_dir(self, "tolvane-users-")
        with open(os.path.join(directory, "config.txt"), "w") as f:
            f.write(config)
        return run(["--check-config"], directory)

    def test_check_config_reads_the_user_sections(self):
        good = hashed("s")
        config = ("cmd_port = 5001\ncmd_auth = on\n"
                  "[user]\nuser = crm\nhash = %s\ncommands = * \nservers = *\n"          # 3
                  "[user]\nuser = crm\nhash = %s\n"                                       # 8
                  "[user]\nuser = nohash\ncommands = ping\n"                              # 11
                  "[user]\nuser = bad\nhash = plain-secret-pasted\n"                      # 14
                  "[user]\nuser = words\nhash = %s\ncommands = ping fly\nservers = a/b\n"  # 17
                  "cmd_pause = 0\n"                                                       # 22: ends it
                  "user = stray\n"                                                        # 23
                  % (good, good, good))
        status, out, _ = self.check(config)
        self.assertEqual(status, 1)
        lines = out.decode().splitlines()
        self.assertEqual(lines, [
            "config.txt:8: [user] section's user name is taken by line 3; this user is not added",
            "config.txt:11: [user] section without hash; user nohash is not added",
            "config.txt:16: hash is not a hash of tolvane --hash-secret; the user is not added",
            "config.txt:20: commands: word 2 names no command; the user is not added",
            "config.txt:21: servers: name 1 is not a server name; the user is not added",
            "config.txt:23: user outside a [user] section",
        ])
        self.assertNotIn("plain-secret-pasted", out.decode())
        status, out, _ = self.check("cmd_port = 5001\ncmd_auth = on\n")
        self.assertEqual(out.decode().splitlines(),
                         ["config.txt:2: cmd_auth is on but no [user] section adds a user: nobody can sign in"])

    def test_hash_secret_prints_a_line_the_service_signs_in_with(self):
        done = subprocess.run(WRAPPER + [binary(), "--hash-secret"], input=b"long enough secret\n",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        line = done.stdout.decode().strip()
        self.assertRegex(line, r"^hash = pbkdf2-sha256\$600000\$[A-Za-z0-9+/=]{24}\$[A-Za-z0-9+/=]{44}$")
        self.assertNotIn("long enough secret", done.stdout.decode() + done.stderr.decode())
        # Python's PBKDF2 agrees with it.
        _, rounds, salt, key = line[len("hash = "):].split("$")
        self.assertEqual(base64.b64decode(key),
                         hashlib.pbkdf2_hmac("sha256", b"long enough secret", base64.b64decode(salt), int(rounds), 32))
        empty = subprocess.run(WRAPPER + [binary(), "--hash-secret"], input=b"", stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(empty.returncode, 1)
        self.assertEqual(empty.stdout, b"")


if __name__ == "__main__":
    unittest.main()
