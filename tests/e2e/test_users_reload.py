"""SIGHUP reads config.txt again and takes its users and sign-in settings
(POSIX only): connections of removed users end, the others go on with their
new rights from their next line, a new user may sign in; a file with a
broken [user] section changes nothing."""

import os
import signal
import unittest

from harness import BASE_CONFIG, UNDER_WINE, ServiceTestCase, wait_until
from test_users import FAILED, NO_COMMAND, NO_SERVER, SIGN_IN_FIRST, VERSION, hashed, server, signed_in, user

PONG = b"Ping: Pong\r\n"
RELOADED = "Reloaded config.txt: "
RELOAD_FAILED = "Reload of config.txt failed: the users and sign-in settings stay as they were"


@unittest.skipIf(UNDER_WINE, "Windows has no SIGHUP: the users are reloaded on POSIX only")
class ReloadTest(ServiceTestCase):
    def service(self, users):
        self.east, self.west = self.peer(), self.peer()
        svc = self.started_service(self.config(users))
        svc.wait_for_log("Connected to server east", 10)
        svc.wait_for_log("Connected to server west", 10)
        return svc

    def config(self, users):
        return (BASE_CONFIG + "cmd_auth = on\ncmd_auth_delay = 0\n" + users +
                server("east", self.east.port) + server("west", self.west.port))

    def reload(self, svc, users, logged):
        """Rewrites config.txt with these users, sends SIGHUP and waits for the log line."""
        with open(os.path.join(svc.dir, "config.txt"), "w") as f:
            f.write(self.config(users).replace("{cmd_port}", str(svc.port)))
        before = svc.log_text().count(logged)
        os.kill(svc.pid, signal.SIGHUP)
        self.assertTrue(wait_until(lambda: svc.log_text().count(logged) > before, 5), svc.log_text()[-2000:])
        return svc.log_text()

    def test_removed_users_end_the_others_go_on_with_their_new_rights(self):
        svc = self.service(user("crm", "crm-secret", "*", "*") +
                           user("wallboard", "wall-secret", "watch unwatch servers", "east"))
        crm, wall, nobody = svc.connect(), svc.connect(), svc.connect()
        self.assertEqual(crm.request("signin -u crm -p crm-secret"), signed_in("crm"))
        self.assertEqual(wall.request("signin -u wallboard -p wall-secret"), signed_in("wallboard"))
        self.assertIn(PONG, crm.request("ping -s west"))
        self.assertTrue(wall.request("watch -s east").startswith(b"Response:Success"))
        self.assertEqual(nobody.request("version"), VERSION)

        log = self.reload(svc, user("crm", "crm-secret", "ping", "east") + user("ops", "ops-secret", "ping", "*"),
                          RELOADED + "2 users")
        # wallboard is gone: its connection ends, with a WARNING naming it.
        self.assertTrue(wall.wait_closed(5))
        log = svc.wait_for_log("Ended the connection of 127.0.0.1: user wallboard was removed")
        self.assertNotIn(hashed("ops-secret").split("$")[3], log)
        # The others go on; crm with its new rights, nobody still unsigned.
        ops = svc.connect()
        cases = [
            (crm, "ping -s east", PONG),
            (crm, "ping -s west", NO_SERVER),
            (crm, "hangup -s east -c SIP/100-0001", NO_COMMAND),
            (crm, "servers", NO_COMMAND),
            (nobody, "ping -s east", SIGN_IN_FIRST),
            (nobody, "signin -u wallboard -p wall-secret", FAILED),
            (ops, "ping -s west", SIGN_IN_FIRST),
            (ops, "signin -u ops -p ops-secret", signed_in("ops")),
            (ops, "ping -s west", PONG),
        ]
        for client, line, expected in cases:
            self.assertIn(expected, client.request(line), line)
        self.assertTrue(svc.alive())

    def test_a_broken_user_section_keeps_the_users_as_they_were(self):
        svc = self.service(user("crm", "crm-secret", "*", "*"))
        crm = svc.connect()
        self.assertEqual(crm.request("signin -u crm -p crm-secret"), signed_in("crm"))
        broken = "[user]\nuser = newcomer\nhash = pasted-by-mistake\ncommands = *\nservers = *\n"
        log = self.reload(svc, broken, RELOAD_FAILED)
        self.assertIn("config.txt:10: hash is not a hash of tolvane --hash-secret; the user is not added", log)
        self.assertNotIn("pasted-by-mistake", log)
        self.assertNotIn(RELOADED, log)
        # crm, not in the file any more, still signs in and keeps its rights.
        self.assertIn(PONG, crm.request("ping -s west"))
        again = svc.connect()
        self.assertEqual(again.request("signin -u crm -p crm-secret"), signed_in("crm"))
        self.assertEqual(svc.connect().request("signin -u newcomer -p anything"), FAILED)


if __name__ == "__main__":
    unittest.main()
