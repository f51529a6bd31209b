"""Free TCP ports for the service and the scripted peer on 127.0.0.1.

A port taken from the system's ephemeral range (what binding to port 0
gives) is the kind the system also hands out as the local end of outgoing
connections: once released, the service's own connect to a peer may get it
a moment before the service listens on it. Ports are picked below that range
instead, at random, and only if nothing holds them right now.
"""

import random
import socket

_FALLBACK_RANGE = (32768, 60999)
_LOWEST = 10000


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return _FALLBACK_RANGE


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def free_port(attempts=200):
    """A TCP port nothing holds right now, outside the ephemeral range."""
    low, high = _ephemeral_range()
    if low - _LOWEST >= 1000:
        candidates = (_LOWEST, low - 1)
    else:
        candidates = (high + 1, 65535)
    for _ in range(attempts):
        port = random.randint(*candidates)
        if _bindable(port):
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
