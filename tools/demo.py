#!/usr/bin/env python3
"""Try the service against a scripted manager-interface server.

    python3 tools/demo.py build/tolvane

Starts the scripted peer on a free port of 127.0.0.1 (account admin/secret),
runs the service in a temporary working directory whose config.txt connects
to it, hands the terminal to the service, and stops the peer when the
service ends.
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from ami_peer import AmiPeer  # noqa: E402
from ports import free_port  # noqa: E402


def main(argv):
    if len(argv) != 2:
        print("usage: %s <path-to-tolvane-binary>" % argv[0], file=sys.stderr)
        return 2
    binary = os.path.abspath(argv[1])
    if not os.path.isfile(binary):
        print("no such binary: %s" % binary, file=sys.stderr)
        return 2
    workdir = tempfile.mkdtemp(prefix="tolvane-demo-")
    peer = AmiPeer(user="admin", secret="secret", push_after_login=True)
    try:
        cmd_port = free_port()
        with open(os.path.join(workdir, "config.txt"), "w") as f:
            f.write("debug_level = 3\n"
                    "debug_file = 1\n"
                    "debug_path = ./\n"
                    "cmd_port = %d\n"
                    "addserver = -s 127.0.0.1 -p %d\n" % (cmd_port, peer.port))
        help_file = os.path.join(ROOT, "run", "help.txt")
        if os.path.isfile(help_file):
            shutil.copy(help_file, workdir)
        print("Demo: scripted Asterisk on 127.0.0.1:%d, command port %d. Type: login -u admin -p secret, "
              "then ping, then quit." % (peer.port, cmd_port), flush=True)
        # TOLVANE_WRAPPER (e.g. "wine") starts a binary built for another system.
        wrapper = shlex.split(os.environ.get("TOLVANE_WRAPPER", ""))
        proc = subprocess.Popen(wrapper + [binary], cwd=workdir)
        while True:
            try:
                return proc.wait()
            except KeyboardInterrupt:
                pass  # Ctrl-C reaches the service too; wait for it to end
    finally:
        peer.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
