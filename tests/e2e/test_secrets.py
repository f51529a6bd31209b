"""A login's password goes to the server in the Login action and nowhere
else: not into the log file, not onto the console, not into any Reply,
whether the login comes from the console, the command port or a `cmd` line
of config.txt, and however its options are arranged."""

import os
import unittest

from harness import BASE_CONFIG, AmiPeer, Service, addserver_line

# How a login line may be written; {pw} is where the password stands. In the
# two after the first three, option words take the word after them as their
# value, "-p" and "-u" included, so the password is the value of the second
# "-p". In the last two the password is quoted and holds spaces.
LOGIN_LINES = [
    "login -u admin -p {pw}",
    "LOGIN -P {pw} -u admin",
    "login -s 127.0.0.1 -p {pw} -u admin",
    "login -u -p -p {pw}",
    "Login -p -u -u admin -p {pw}",
    'login -u admin -p "{pw} and more words"',
    'login -p "two {pw}" -u admin',
]


def secret_of(line, pw):
    """What the Login action's Secret field carries for the line."""
    quoted = line.split('"')
    return (quoted[1] if len(quoted) > 1 else "{pw}").replace("{pw}", pw)
WAYS = ("config", "console", "port")


def password(way, n):
    return "Pw%s%d%s" % (way, n, os.urandom(4).hex())


class SecretsTest(unittest.TestCase):
    def test_password_only_reaches_the_server(self):
        cases = []
        for way in WAYS:
            for n, line in enumerate(LOGIN_LINES):
                pw = password(way, n)
                cases.append((way, n, pw, line.replace("{pw}", pw)))
        with AmiPeer() as peer:
            config = BASE_CONFIG + addserver_line(peer.port)
            config += "".join("cmd = %s\n" % line for way, _, _, line in cases if way == "config")
            replies = []
            with Service(config) as svc:
                svc.ready()
                for way, _, _, line in cases:
                    if way == "console":
                        replies.append(svc.console(line))
                with svc.connect() as client:
                    for way, _, _, line in cases:
                        if way == "port":
                            replies.append(client.request(line))
                self.assertEqual(svc.quit(10), 0)
                log, console, errors = svc.log_text().encode(), svc.output(), svc.errors()
            sent = "".join(peer.actions())

        self.assertIn(b"Cmd: login -u admin ****\r\n", log)
        for way, n, pw, _ in cases:
            with self.subTest(way=way, line=LOGIN_LINES[n]):
                self.assertIn("Secret: %s\r\n" % secret_of(LOGIN_LINES[n], pw), sent)  # it did reach the server
                for where, text in [("the log file", log), ("the console", console), ("stderr", errors)] + \
                        [("a Reply", reply) for reply in replies]:
                    self.assertFalse(pw.encode() in text, "%s shows the password" % where)

    def test_mistyped_login_lines_never_show_the_password(self):
        # Lines the option loop does not read as a login with a password; the
        # log still shows only the command word and the user name.
        mistyped = [
            "login -u admin -p{pw}",
            "login -u admin --p {pw}",
            "login -u admin -password {pw}",
            "login -u admin\v-p\v{pw}",
            'login -u admin -p "" {pw}',
            'login -p"{pw}"',
            "login -u -p{pw}",
        ]
        cases = [(way, pw, line.replace("{pw}", pw))
                 for way in ("console", "port")
                 for n, line in enumerate(mistyped)
                 for pw in [password(way, n)]]
        with AmiPeer() as peer:
            with Service(BASE_CONFIG + addserver_line(peer.port)) as svc:
                svc.ready()
                replies = [svc.console(line) for way, _, line in cases if way == "console"]
                with svc.connect() as client:
                    replies += [client.request(line) for way, _, line in cases if way == "port"]
                self.assertEqual(svc.quit(10), 0)
                log, console, errors = svc.log_text().encode(), svc.output(), svc.errors()
        self.assertIn(b"Cmd: login -u admin ****\r\n", log)
        self.assertIn(b"Cmd: login ****\r\n", log)
        for way, pw, line in cases:
            with self.subTest(way=way, line=line):
                for where, text in [("the log file", log), ("the console", console), ("stderr", errors)] + \
                        [("a Reply", reply) for reply in replies]:
                    self.assertFalse(pw.encode() in text, "%s shows the password" % where)


if __name__ == "__main__":
    unittest.main()
