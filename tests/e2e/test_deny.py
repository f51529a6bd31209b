"""cmd_deny: the command words the command port refuses. A client gets a
failure Reply and nothing reaches the server; the refusal is logged as a
WARNING with the client's address. The console and cmd lines are never
restricted, and without the setting every word is served."""

import unittest

from harness import BASE_CONFIG, AmiPeer, Service, addserver_line

DENIED = b"Response:Failure\r\nMessage:command is not allowed on this port.\r\n\r\n"
ADDED = b"Response:Success\r\nMessage:OK\r\n\r\n"


class DenyTest(unittest.TestCase):
    def test_denied_words_are_refused_on_the_port_only(self):
        with AmiPeer() as peer:
            # A cmd line may use a denied word: it adds a second name for the peer.
            config = (BASE_CONFIG + addserver_line(peer.port) + "cmd_deny = addserver, LogOff\n" +
                      "cmd = addserver -s localhost -p %d\n" % peer.port)
            with Service(config) as svc:
                svc.ready()
                peer.wait_for_connections(2)
                with svc.connect() as client:
                    for line in ("addserver -s 127.0.0.2 -p %d" % peer.port, "ADDSERVER -s localhost",
                                 "logoff", "Logoff -s localhost", "logoff -s 127.0.0.1"):
                        with self.subTest(line=line):
                            self.assertEqual(client.request(line), DENIED)
                    # Other words are served, on the same connection.
                    self.assertIn(b"Ping: Pong", client.request("ping -s localhost"))
                log = svc.wait_for_log('Refused command "Logoff" from 127.0.0.1')
                self.assertIn('[WARNING] Refused command "addserver" from 127.0.0.1: in cmd_deny', log)
                self.assertIn('[WARNING] Refused command "ADDSERVER" from 127.0.0.1: in cmd_deny', log)
                self.assertEqual(peer.action_names(), ["Ping"])
                self.assertEqual(peer.connections(), 2)  # no link to 127.0.0.2, localhost not replaced
                # The console is not restricted.
                self.assertIn(b"Goodbye", svc.console("logoff"))
                self.assertIn(ADDED, svc.console("addserver -s 127.0.0.1 -p %d" % peer.port))
                peer.wait_for_connections(3)
                self.assertEqual(peer.action_names(), ["Ping", "Logoff"])
                self.assertEqual(svc.quit(), 0)

    def test_without_cmd_deny_every_word_is_served(self):
        with AmiPeer() as peer, Service(BASE_CONFIG + addserver_line(peer.port)) as svc:
            svc.ready()
            with svc.connect() as client:
                self.assertIn(b"Goodbye", client.request("logoff"))
                self.assertEqual(client.request("addserver -s localhost -p %d" % peer.port), ADDED)
            self.assertEqual(peer.action_names(), ["Logoff"])
            self.assertNotIn("Refused command", svc.log_text())


if __name__ == "__main__":
    unittest.main()
