"""Every command word of the catalogue, end to end: the real service binary
driven over its command port (and its console and `cmd` lines), a scripted
manager peer on the other side. Each case asserts the exact action block the
service sent (ActionID masked, its format checked) and the exact Reply.

Tables: session and agent commands (with absolutetimeout), call and channel
commands, recording commands, queue and peer commands; then server selection,
the Replies without a registered server, the list exchanges (a plain or error
answer returns at once, a list when its completion block is complete) and the
three roads a command takes.
"""

import re
import time
import unittest

from harness import BASE_CONFIG, AmiPeer, Service, addserver_line, block, refused_on_the_port

GREETING = "Asterisk Call Manager/7.0.3\r\n"
ACTION_ID = re.compile(r"^ActionID: (.*)\r\n", re.M)
ID_FORMAT = re.compile(r"\A\d{8}[1-9]\d*\.Ast\Z")
ANSWER = object()  # expected Reply: the peer's own built-in answer to the action sent
PONG = "Response: Success\r\nActionID: {actionid}\r\nPing: Pong\r\nTimestamp: 1797340643.220816\r\n\r\n"


def act(name, *fields):
    """An action block as the service must frame it, ActionID masked."""
    return "ACTION: " + name + "\r\n" + "".join(f + "\r\n" for f in fields) + "ActionID: {id}\r\n\r\n"


def resp(status, *lines):
    """The peer's answer block, echoing the ActionID."""
    return block("Response: " + status, "ActionID: {id}", *lines)


def fail(message):
    return "Response:Failure\r\nMessage:" + message + "\r\n\r\n"


NOT_FOUND = fail("server is not found.")
NO_RESPONSE = fail("no response from server.")


def unknown(name):
    return resp("Error", "Message: Invalid/unknown command: %s. Use Action: ListCommands "
                "to show available commands." % name)


def mask(action):
    """The action block with its ActionID value replaced by {id}; and that value."""
    found = ACTION_ID.findall(action)
    aid = found[0] if len(found) == 1 else None
    return ACTION_ID.sub("ActionID: {id}\r\n", action), aid


# ---------------------------------------------------------------------------
# Tables: (command line, expected action or None for "nothing sent", expected Reply)

SESSION_COMMANDS = [
    # login
    ("login -u admin -p secret", act("Login", "Username: admin", "Secret: secret"),
     resp("Success", "Message: Authentication accepted")),
    ("LOGIN -P wrong -U admin", act("Login", "Username: admin", "Secret: wrong"),
     resp("Error", "Message: Authentication failed")),
    ("login -u admin", None, fail("user name or password is not found.")),
    ("login -p secret", None, fail("user name or password is not found.")),
    ("login -u admin -p", None, fail("user name or password is not found.")),
    ("login", None, fail("user name or password is not found.")),
    # agentlogin
    ("agentlogin -a 1001 -x 200 -c agents", act("AgentCallBackLogin", "Agent: 1001", "Exten: 200", "Context: agents"),
     unknown("AgentCallBackLogin")),
    ("agentlogin -a 1001 -x 200 -c agents -ack",
     act("AgentCallBackLogin", "Agent: 1001", "Exten: 200", "Context: agents", "AckCall: true"),
     unknown("AgentCallBackLogin")),
    ("agentlogin -w 30 -ack -c agents -x 200 -a 1001",
     act("AgentCallBackLogin", "Agent: 1001", "Exten: 200", "Context: agents", "AckCall: true", "WrapupTime: 30"),
     unknown("AgentCallBackLogin")),
    ("agentlogin -a 1001 -x 200 -c agents -w 0",
     act("AgentCallBackLogin", "Agent: 1001", "Exten: 200", "Context: agents"), unknown("AgentCallBackLogin")),
    ("agentlogin -a 1001 -x 200 -c agents -w 65536",
     act("AgentCallBackLogin", "Agent: 1001", "Exten: 200", "Context: agents"), unknown("AgentCallBackLogin")),
    ("agentlogin -a 1001 -x 200 -c agents -w -1",
     act("AgentCallBackLogin", "Agent: 1001", "Exten: 200", "Context: agents", "WrapupTime: 65535"),
     unknown("AgentCallBackLogin")),
    ("agentlogin -a 1001 -x 200 -c agents -w 65537",
     act("AgentCallBackLogin", "Agent: 1001", "Exten: 200", "Context: agents", "WrapupTime: 1"),
     unknown("AgentCallBackLogin")),
    ("agentlogin -a 1001 -x 200 -c agents -W 12ab -ACK",
     act("AgentCallBackLogin", "Agent: 1001", "Exten: 200", "Context: agents", "AckCall: true", "WrapupTime: 12"),
     unknown("AgentCallBackLogin")),
    ("agentlogin -a 1001 -x 200 -c agents -w ab",
     act("AgentCallBackLogin", "Agent: 1001", "Exten: 200", "Context: agents"), unknown("AgentCallBackLogin")),
    ("agentlogin -a 1001 -x 200 -ack -w 30", None, fail("agent,exten or context is not found.")),
    ("agentlogin -x 200 -c agents", None, fail("agent,exten or context is not found.")),
    ("agentlogin -a 1001 -c agents", None, fail("agent,exten or context is not found.")),
    ("agentlogin -a -x 200 -c agents", None, fail("agent,exten or context is not found.")),  # agent is "-x"
    # agentloff
    ("agentloff -a 1001", act("AgentLogoff", "Agent: 1001"), resp("Success", "Message: Agent logged out")),
    ("agentloff -x y -a 1001", act("AgentLogoff", "Agent: 1001"), resp("Success", "Message: Agent logged out")),
    ("agentloff -a 1000 -a 1001", act("AgentLogoff", "Agent: 1001"), resp("Success", "Message: Agent logged out")),
    ("agentloff", None, fail("agent is not found.")),
    ("agentloff -a 1001 -a", None, fail("agent is not found.")),
    # events
    ("events", act("Events", "EVENTMASK: OFF"), resp("Success", "Events: Off")),
    ("events -m 1", act("Events", "EVENTMASK: ON"), resp("Success", "Events: On")),
    ("events -m 5", act("Events", "EVENTMASK: ON"), resp("Success", "Events: On")),
    ("events -M -1", act("Events", "EVENTMASK: ON"), resp("Success", "Events: On")),
    ("events -m 0", act("Events", "EVENTMASK: OFF"), resp("Success", "Events: Off")),
    ("events -m on", act("Events", "EVENTMASK: OFF"), resp("Success", "Events: Off")),
    ("events -m", act("Events", "EVENTMASK: OFF"), resp("Success", "Events: Off")),
    # ping, listcommands
    ("ping", act("Ping"), PONG.replace("{actionid}", "{id}")),
    ("ping -c x -m 1 words", act("Ping"), PONG.replace("{actionid}", "{id}")),
    ("listcommands", act("ListCommands"), ANSWER),
    ("LISTCOMMANDS -c sip", act("ListCommands"), ANSWER),
    # command
    ("command -c reload", act("Command", "command: reload"),
     resp("Success", "Message: Command output follows", "Output: ")),
    ("command -c sip show peers", act("Command", "command: sip"),
     resp("Error", "Message: Command output follows",
          "Output: No such command 'sip' (type 'core show help sip' for other possible commands)")),
    ("command", None, fail("command is not found.")),
    ("command -c", None, fail("command is not found.")),
    # absolutetimeout
    ("absolutetimeout -c SIP/100-1 -t 60", act("AbsoluteTimeout", "Channel: SIP/100-1", "Timeout: 60"),
     resp("Success", "Message: Timeout Set")),
    ("absolutetimeout -T -5 -C SIP/100-1", act("AbsoluteTimeout", "Channel: SIP/100-1", "Timeout: -5"),
     resp("Success", "Message: Timeout Set")),
    ("absolutetimeout -c SIP/100-1 -t 0", act("AbsoluteTimeout", "Channel: SIP/100-1", "Timeout: 0"),
     resp("Success", "Message: Timeout Set")),
    ("absolutetimeout -c SIP/100-1 -t 12ab", act("AbsoluteTimeout", "Channel: SIP/100-1", "Timeout: 12"),
     resp("Success", "Message: Timeout Set")),
    ("absolutetimeout -c SIP/100-1 -t ab", act("AbsoluteTimeout", "Channel: SIP/100-1", "Timeout: 0"),
     resp("Success", "Message: Timeout Set")),
    ("absolutetimeout -c SIP/100-1", None, fail("channel or timeout is not found.")),
    ("absolutetimeout -t 60", None, fail("channel or timeout is not found.")),
    ("absolutetimeout -c SIP/100-1 -t", None, fail("channel or timeout is not found.")),
    # logoff last (the peer is scripted not to close the link)
    ("logoff", act("Logoff"), resp("Goodbye", "Message: Thanks for all the fish.")),
    ("logoff -u admin -c x", act("Logoff"), resp("Goodbye", "Message: Thanks for all the fish.")),
]

CHAN1 = "Local/200@default-00000001;1"

CALL_COMMANDS = [
    # originate
    ("originate -c SIP/100 -x 200 -ct default",
     act("Originate", "Channel: SIP/100", "Exten: 200", "Context: default", "Priority: 1"),
     resp("Success", "Message: Originate successfully queued")),
    ("originate -c SIP/100 -a Playback -d demo",
     act("Originate", "Channel: SIP/100", "Application: Playback", "Data: demo"),
     resp("Success", "Message: Originate successfully queued")),
    ("originate -d demo -a Playback -ct default -x 200 -c SIP/100",
     act("Originate", "Channel: SIP/100", "Exten: 200", "Context: default", "Priority: 1",
         "Application: Playback", "Data: demo"),
     resp("Success", "Message: Originate successfully queued")),
    ("ORIGINATE -C SIP/100 -X 200 -CT default -p 5",
     act("Originate", "Channel: SIP/100", "Exten: 200", "Context: default", "Priority: 1"),
     resp("Success", "Message: Originate successfully queued")),
    ("originate -c SIP/100", None, fail("extension or application is not found.")),
    ("originate -c SIP/100 -ct default -d demo", None, fail("extension or application is not found.")),
    ("originate -c SIP/100 -x 200", None, fail("context is not found.")),
    ("originate -c SIP/100 -x 200 -a Playback -d demo", None, fail("context is not found.")),
    ("originate -c SIP/100 -a Playback", None, fail("data is not found.")),
    ("originate -c SIP/100 -x 200 -ct default -a Playback", None, fail("data is not found.")),
    ("originate -x 200 -ct default -a Playback -d demo", None, fail("channel is not found.")),
    ("originate", None, fail("channel is not found.")),
    # hangup (plain answer: back at once)
    ("hangup -c SIP/100-1", act("Hangup", "Channel: SIP/100-1"), resp("Success", "Message: Channel Hungup")),
    ("hangup", None, fail("channel is not found.")),
    ("hangup -c", None, fail("channel is not found.")),
    # redirect
    ("redirect -c SIP/100-1 -x 300 -ct default",
     act("Redirect", "Channel: SIP/100-1", "Exten: 300", "Context: default", "Priority: 1"),
     resp("Success", "Message: Redirect successful")),
    ("redirect -xc SIP/101-2 -x 300 -c SIP/100-1 -ct default",
     act("Redirect", "Channel: SIP/100-1", "ExtraChannel: SIP/101-2", "Exten: 300", "Context: default",
         "Priority: 1"),
     resp("Success", "Message: Redirect successful")),
    ("redirect -c SIP/100-1 -x 300 -ct default -xc SIP/101-2 -p 5",
     act("Redirect", "Channel: SIP/100-1", "ExtraChannel: SIP/101-2", "Exten: 300", "Context: default",
         "Priority: 5"),
     resp("Success", "Message: Redirect successful")),
    ("redirect -c SIP/100-1 -x 300 -ct default -p 0",
     act("Redirect", "Channel: SIP/100-1", "Exten: 300", "Context: default", "Priority: 1"),
     resp("Success", "Message: Redirect successful")),
    ("redirect -c SIP/100-1 -x 300 -ct default -p -1",
     act("Redirect", "Channel: SIP/100-1", "Exten: 300", "Context: default", "Priority: 4294967295"),
     resp("Success", "Message: Redirect successful")),
    ("redirect -c SIP/100-1 -x 300 -ct default -P -2",
     act("Redirect", "Channel: SIP/100-1", "Exten: 300", "Context: default", "Priority: 4294967294"),
     resp("Success", "Message: Redirect successful")),
    ("redirect -c SIP/100-1 -x 300 -ct default -p abc",
     act("Redirect", "Channel: SIP/100-1", "Exten: 300", "Context: default", "Priority: 1"),
     resp("Success", "Message: Redirect successful")),
    ("redirect -c SIP/100-1 -x 300 -ct default -p 7x",
     act("Redirect", "Channel: SIP/100-1", "Exten: 300", "Context: default", "Priority: 7"),
     resp("Success", "Message: Redirect successful")),
    ("redirect -xc SIP/101-2 -x 300 -ct default", None, fail("channel,exten or context is not found.")),
    ("redirect -c SIP/100-1 -xc 300 -ct default", None, fail("channel,exten or context is not found.")),
    ("redirect -c SIP/100-1 -x 300 -c default", None, fail("channel,exten or context is not found.")),
    ("redirect", None, fail("channel,exten or context is not found.")),
    # getvar / setvar: the peer keeps what SetVar set
    ("getvar -c SIP/100-1 -v FOO", act("GetVar", "Channel: SIP/100-1", "Variable: FOO"),
     resp("Success", "Variable: FOO", "Value: ")),
    ("setvar -val bar -v FOO -c SIP/100-1", act("SetVar", "Channel: SIP/100-1", "Variable: FOO", "Value: bar"),
     resp("Success", "Message: Variable Set")),
    ("GETVAR -V FOO -C SIP/100-1", act("GetVar", "Channel: SIP/100-1", "Variable: FOO"),
     resp("Success", "Variable: FOO", "Value: bar")),
    ("setvar -c SIP/100-1 -v FOO", act("SetVar", "Channel: SIP/100-1", "Variable: FOO", "Value: "),
     resp("Success", "Message: Variable Set")),
    ("getvar -c SIP/100-1", None, fail("channel or variable is not found.")),
    ("getvar -v FOO", None, fail("channel or variable is not found.")),
    ("setvar -c SIP/100-1 -val bar", None, fail("channel or variable is not found.")),
    ("setvar -v FOO -val bar", None, fail("channel or variable is not found.")),
    # setcdruserfield
    ("setcdruserfield -c SIP/100-1 -u abc", act("SetCDRUserField", "UserField: abc", "Channel: SIP/100-1"),
     unknown("SetCDRUserField")),
    ("setcdruserfield -a true -u abc -c SIP/100-1",
     act("SetCDRUserField", "UserField: abc", "Channel: SIP/100-1", "Append: true"), unknown("SetCDRUserField")),
    ("setcdruserfield -c SIP/100-1 -a true", None, fail("channel or user field is not found.")),
    ("setcdruserfield -u abc", None, fail("channel or user field is not found.")),
    # status (a list, or an error answer back at once)
    ("status -c " + CHAN1, act("Status", "Channel: " + CHAN1), ANSWER),
    ("status -c nope", act("Status", "Channel: nope"), resp("Error", "Message: No such channel")),
    ("status", None, fail("channel is not found.")),
    # extstate: -c is the context; Context is written before Exten
    ("extstate -x 200 -c default", act("ExtensionState", "Context: default", "Exten: 200"),
     resp("Success", "Message: Extension Status", "Exten: 200", "Context: default", "Hint: ", "Status: -1",
          "StatusText: Unknown")),
    ("EXTSTATE -C default -X 200", act("ExtensionState", "Context: default", "Exten: 200"),
     resp("Success", "Message: Extension Status", "Exten: 200", "Context: default", "Hint: ", "Status: -1",
          "StatusText: Unknown")),
    ("extstate -x 200", None, fail("extension or context is not found.")),
    ("extstate -c default", None, fail("extension or context is not found.")),
    ("extstate -x 200 -ct default", None, fail("extension or context is not found.")),
    # parkcalls: no field, any word dropped
    ("parkcalls", act("ParkedCalls"), ANSWER),
    ("parkcalls -c SIP/100-1 -x 200", act("ParkedCalls"), ANSWER),
]

RECORDING_COMMANDS = [
    # monitor
    ("monitor -c SIP/100 -f rec1", act("Monitor", "Channel: SIP/100", "File: rec1", "Mix: 0"),
     resp("Success", "Message: Started monitoring channel")),
    ("monitor -mix -c SIP/100 -f rec1", act("Monitor", "Channel: SIP/100", "File: rec1", "Mix: 1"),
     resp("Success", "Message: Started monitoring channel")),
    ("monitor -c SIP/100 -f rec1 -MIX", act("Monitor", "Channel: SIP/100", "File: rec1", "Mix: 1"),
     resp("Success", "Message: Started monitoring channel")),
    ("monitor -c SIP/100 -f rec1 -ff gsm", act("Monitor", "Channel: SIP/100", "File: rec1", "Format: gsm", "Mix: 0"),
     resp("Success", "Message: Started monitoring channel")),
    ("monitor -ff MP3 -mix -f rec1 -c SIP/100",
     act("Monitor", "Channel: SIP/100", "File: rec1", "Format: MP3", "Mix: 1"),
     resp("Success", "Message: Started monitoring channel")),
    ("monitor -c SIP/100 -f rec1 -FF WaV", act("Monitor", "Channel: SIP/100", "File: rec1", "Format: WaV", "Mix: 0"),
     resp("Success", "Message: Started monitoring channel")),
    ("monitor -c SIP/100 -f rec1 -ff ulaw", act("Monitor", "Channel: SIP/100", "File: rec1", "Mix: 0"),
     resp("Success", "Message: Started monitoring channel")),
    ("monitor -c SIP/100 -f rec1 -ff wav49", act("Monitor", "Channel: SIP/100", "File: rec1", "Mix: 0"),
     resp("Success", "Message: Started monitoring channel")),
    ("monitor -c SIP/100 -f rec -ff g", act("Monitor", "Channel: SIP/100", "File: rec", "Mix: 0"),
     resp("Success", "Message: Started monitoring channel")),
    ("monitor -c SIP/100 -f -ff -ff wav",  # "-f" takes "-ff" as its value
     act("Monitor", "Channel: SIP/100", "File: -ff", "Format: wav", "Mix: 0"),
     resp("Success", "Message: Started monitoring channel")),
    ("monitor -c SIP/100 -ff wav", None, fail("channel or file is not found.")),
    ("monitor -c SIP/100 -ff rec1 -mix", None, fail("channel or file is not found.")),
    ("monitor -f rec1 -mix", None, fail("channel or file is not found.")),
    ("monitor -c SIP/100 -f", None, fail("channel or file is not found.")),
    # changemonitor
    ("changemonitor -c SIP/100 -f rec2", act("ChangeMonitor", "Channel: SIP/100", "File: rec2"),
     resp("Success", "Message: Changed monitor filename")),
    ("CHANGEMONITOR -F rec2 -mix -C SIP/100", act("ChangeMonitor", "Channel: SIP/100", "File: rec2"),
     resp("Success", "Message: Changed monitor filename")),
    ("changemonitor -c SIP/100", None, fail("channel or file is not found.")),
    ("changemonitor -f rec2", None, fail("channel or file is not found.")),
    ("changemonitor -c SIP/100 -ff rec2", None, fail("channel or file is not found.")),
    # stopmonitor
    ("stopmonitor -c SIP/100", act("StopMonitor", "Channel: SIP/100"),
     resp("Success", "Message: Stopped monitoring channel")),
    ("stopmonitor -f rec1 -C SIP/100", act("StopMonitor", "Channel: SIP/100"),
     resp("Success", "Message: Stopped monitoring channel")),
    ("stopmonitor", None, fail("channel is not found.")),
    ("stopmonitor -f rec1", None, fail("channel is not found.")),
]

QADD = resp("Success", "Message: Added interface to queue")

QUEUE_COMMANDS = [
    # queueadd
    ("queueadd -q support -i SIP/100", act("QueueAdd", "Queue: support", "Interface: SIP/100"), QADD),
    ("queueadd -q support -i SIP/100 -p 5 -paused",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 5", "Paused: 1"), QADD),
    ("queueadd -paused -p 5 -i SIP/100 -q support",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 5", "Paused: 1"), QADD),
    ("queueadd -paused -q support -i SIP/100",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Paused: 1"), QADD),
    ("queueadd -q support -i SIP/100 -p 0", act("QueueAdd", "Queue: support", "Interface: SIP/100"), QADD),
    ("queueadd -q support -i SIP/100 -p -", act("QueueAdd", "Queue: support", "Interface: SIP/100"), QADD),
    ("queueadd -q support -i SIP/100 -p +x1", act("QueueAdd", "Queue: support", "Interface: SIP/100"), QADD),
    ("queueadd -q support -i SIP/100 -p abc", act("QueueAdd", "Queue: support", "Interface: SIP/100"), QADD),
    ("queueadd -q support -i SIP/100 -p 7x",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 7"), QADD),
    ("queueadd -q support -i SIP/100 -p -1",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 4294967295"), QADD),
    ("queueadd -q support -i SIP/100 -p -5",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 4294967291"), QADD),
    ("queueadd -q support -i SIP/100 -p 007",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 7"), QADD),
    ("QUEUEADD -Q support -I SIP/100 -P 3 -PAUSED",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 3", "Paused: 1"), QADD),
    ("queueadd -q support -i SIP/100 -pause -paus",  # shortened option words are passed over
     act("QueueAdd", "Queue: support", "Interface: SIP/100"), QADD),
    ("queueadd -q support -i SIP/100 -p 1 -p 2",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 2"), QADD),
    ("queueadd -q support", None, fail("queue or interface is not found.")),
    ("queueadd -i SIP/100 -p 5 -paused", None, fail("queue or interface is not found.")),
    ("queueadd -i SIP/100 -q", None, fail("queue or interface is not found.")),
    ("queueadd", None, fail("queue or interface is not found.")),
    # queueremove
    ("queueremove -q support -i SIP/100", act("QueueRemove", "Queue: support", "Interface: SIP/100"),
     resp("Success", "Message: Removed interface from queue")),
    ("queueremove -i SIP/100 -p 5 -paused -q support", act("QueueRemove", "Queue: support", "Interface: SIP/100"),
     resp("Success", "Message: Removed interface from queue")),
    ("queueremove -q support", None, fail("queue or interface is not found.")),
    ("queueremove -i SIP/100", None, fail("queue or interface is not found.")),
    # queues, queuestatus, sippeers: any word but -s is passed over
    ("queues", act("Queues"), unknown("Queues")),
    ("queues -q support -p 1", act("Queues"), unknown("Queues")),
    ("queuestatus", act("QueueStatus"), ANSWER),
    ("queuestatus -q support", act("QueueStatus"), ANSWER),
    ("sippeers", act("Sippeers"), ANSWER),
    ("sippeers -p 100", act("Sippeers"), ANSWER),
    # sipshowpeer: -p is text here
    ("sipshowpeer -p 100", act("SIPShowPeer", "Peer: 100"), ANSWER),
    # the server ends this error with one empty line too many: a Reply is whole blocks, without it
    ("sipshowpeer -P 007", act("SIPShowPeer", "Peer: 007"), resp("Error", "Message: Peer 007 not found.")),
    ("sipshowpeer -p -5", act("SIPShowPeer", "Peer: -5"), resp("Error", "Message: Peer -5 not found.")),
    ("sipshowpeer -p abc", act("SIPShowPeer", "Peer: abc"), resp("Error", "Message: Peer abc not found.")),
    ("sipshowpeer", None, fail("peer is not found.")),
    ("sipshowpeer -p", None, fail("peer is not found.")),
    ("sipshowpeer -q 100", None, fail("peer is not found.")),
]

QUEUED = resp("Success", "Message: Originate successfully queued")
EXT = ("Channel: SIP/100", "Exten: 200", "Context: default")

# originate's optional fields: each written only when given, after the fields of before, in one order.
ORIGINATE_OPTIONS = [
    ("originate -c SIP/100 -x 200 -ct default -t 30", act("Originate", *EXT, "Priority: 1", "Timeout: 30000"), QUEUED),
    ("originate -c SIP/100 -x 200 -ct default -t 0", act("Originate", *EXT, "Priority: 1"), QUEUED),
    ("originate -c SIP/100 -x 200 -ct default -cid \"Support <5551234>\"",
     act("Originate", *EXT, "Priority: 1", "CallerID: Support <5551234>"), QUEUED),
    ("originate -c SIP/100 -x 200 -ct default -cid Bob", act("Originate", *EXT, "Priority: 1", "CallerID: Bob"),
     QUEUED),
    ("originate -c SIP/100 -x 200 -ct default -v A=1 -v \"B=two words\" -v C=3",
     act("Originate", *EXT, "Priority: 1", "Variable: A=1", "Variable: B=two words", "Variable: C=3"), QUEUED),
    ("originate -c SIP/100 -x 200 -ct default -acc 4711", act("Originate", *EXT, "Priority: 1", "Account: 4711"),
     QUEUED),
    ("originate -c SIP/100 -x 200 -ct default -pr 3", act("Originate", *EXT, "Priority: 3"), QUEUED),
    ("originate -c SIP/100 -a Playback -d demo -pr 3 -t 10",
     act("Originate", "Channel: SIP/100", "Application: Playback", "Data: demo", "Timeout: 10000"), QUEUED),
    ("originate -c SIP/100 -x 200 -ct default -t 99999999999", None, fail("-t is out of range.")),
    ("originate -c SIP/100 -x 200 -ct default -pr 2147483648", None, fail("-pr is out of range.")),
    ("originate -c SIP/100 -v A=1 -cid Bob", None, fail("extension or application is not found.")),
]

CURRENT_COMMANDS = [
    ("channels", act("CoreShowChannels"), ANSWER),
    ("queuepause -q support -i SIP/100", act("QueuePause", "Queue: support", "Interface: SIP/100", "Paused: true"),
     ANSWER),
    ("queuepause -i SIP/100 -q support -r \"out to lunch\"",
     act("QueuePause", "Queue: support", "Interface: SIP/100", "Paused: true", "Reason: out to lunch"),
     ANSWER),
    ("queuepause -q support -i SIP/100 -OFF",
     act("QueuePause", "Queue: support", "Interface: SIP/100", "Paused: false"), ANSWER),
    ("queuepause -i SIP/100 -off", None, fail("queue or interface is not found.")),
    ("queuepause -q support", None, fail("queue or interface is not found.")),
    ("queuesummary", act("QueueSummary"), ANSWER),
    ("queuesummary -q support", act("QueueSummary", "Queue: support"), ANSWER),
    ("pjsippeers", act("PJSIPShowEndpoints"), ANSWER),
    ("pjsippeer -p 100", act("PJSIPShowEndpoint", "Endpoint: 100"), ANSWER),
    ("pjsippeer", None, fail("endpoint is not found.")),
    ("mixmonitor -c SIP/100-1 -f rec1.wav", act("MixMonitor", "Channel: SIP/100-1", "File: rec1.wav"),
     ANSWER),
    ("mixmonitor -o b -f rec1.wav -c SIP/100-1",
     act("MixMonitor", "Channel: SIP/100-1", "File: rec1.wav", "Options: b"), ANSWER),
    ("mixmonitor -c SIP/100-1", None, fail("channel or file is not found.")),
    ("stopmixmonitor -c SIP/100-1", act("StopMixMonitor", "Channel: SIP/100-1"), ANSWER),
    ("stopmixmonitor", None, fail("channel is not found.")),
    ("blindtransfer -c SIP/100-1 -x 300 -ct default",
     act("BlindTransfer", "Channel: SIP/100-1", "Exten: 300", "Context: default"), ANSWER),
    ("blindtransfer -c SIP/100-1 -x 300", None, fail("channel,exten or context is not found.")),
    ("atxfer -ct default -x 300 -c SIP/100-1",
     act("Atxfer", "Channel: SIP/100-1", "Exten: 300", "Context: default"), ANSWER),
    ("atxfer -x 300 -ct default", None, fail("channel,exten or context is not found.")),
]

BAD_FIELD = fail("field is not NAME=VALUE.")
PONG_ID = PONG.replace("{actionid}", "{id}")
RESERVED = fail("ActionID and Action fields are not allowed.")

# action: any manager action, its fields in the order given, the service's own ActionID.
ACTION_COMMANDS = [
    ("action -a Ping", act("Ping"), PONG_ID),
    ("ACTION -A ListCommands", act("ListCommands"), ANSWER),
    ("action -a Command -f \"Command=core show uptime\"", act("Command", "Command: core show uptime"), ANSWER),
    ("action -f Channel=SIP/100-1 -a SetVar -f Variable=FOO -f \"Value=a b=c\"",
     act("SetVar", "Channel: SIP/100-1", "Variable: FOO", "Value: a b=c"), resp("Success", "Message: Variable Set")),
    ("action -a GetVar -f Channel=SIP/100-1 -f Variable=FOO", act("GetVar", "Channel: SIP/100-1", "Variable: FOO"),
     resp("Success", "Variable: FOO", "Value: a b=c")),
    ("action -a UserEvent -f UserEvent=Mine -f Header_1=x -f Header-2= -f Header_1=y",
     act("UserEvent", "UserEvent: Mine", "Header_1: x", "Header-2: ", "Header_1: y"), unknown("UserEvent")),
    ("action -a Ping -f ActionIDs=x", act("Ping", "ActionIDs: x"), PONG_ID),
    # A CR ends what the command reads: nothing after it reaches the action.
    ("action -a Ping -f \"X=a\rAction: Originate\"", act("Ping", "X: a"), PONG_ID),
    ("action -a Ping\r-f X=1", act("Ping"), PONG_ID),
    # Refused: nothing is sent.
    ("action", None, fail("action is not found.")),
    ("action -f Command=reload", None, fail("action is not found.")),
    ("action -a \"Ping Pong\"", None, fail("action name is not valid.")),
    ("action -a Ping:", None, fail("action name is not valid.")),
    ("action -a Ping -f NoValue", None, BAD_FIELD),
    ("action -a Ping -f =x", None, BAD_FIELD),
    ("action -a Ping -f \"Bad Name=x\"", None, BAD_FIELD),
    ("action -a Ping -f Bad:Name=x", None, BAD_FIELD),
    ("action -a Ping -f A=1 -f", None, BAD_FIELD),
    ("action -a Ping -f ActionID=mine", None, RESERVED),
    ("action -a Ping -f actionid=mine", None, RESERVED),
    ("action -a Ping -f A=1 -f ACTION=Originate", None, RESERVED),
]

# A number past the signed 32-bit range the service reads numbers into: refused, naming the option.
NUMBER_COMMANDS = [
    ("queueadd -q support -i SIP/100 -p 99999999999", None, fail("-p is out of range.")),
    ("queueadd -q support -i SIP/100 -p 2147483648", None, fail("-p is out of range.")),
    ("queueadd -q support -i SIP/100 -p -2147483649", None, fail("-p is out of range.")),
    ("queueadd -q support -i SIP/100 -p 2147483647",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 2147483647"), QADD),
    ("queueadd -q support -i SIP/100 -p -1",
     act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 4294967295"), QADD),
    ("redirect -c SIP/100-1 -x 300 -ct default -p 4294967295", None, fail("-p is out of range.")),
    ("agentlogin -a 1001 -x 200 -c agents -w 99999999999", None, fail("-w is out of range.")),
    ("absolutetimeout -c SIP/100-1 -t -3000000000", None, fail("-t is out of range.")),
    ("events -m 99999999999", None, fail("-m is out of range.")),
    # the required options are tested first
    ("queueadd -q support -p 99999999999", None, fail("queue or interface is not found.")),
]

# One line per command word that passes its required options.
VALID_LINES = [
    "login -u admin -p secret", "logoff", "agentlogin -a 1001 -x 200 -c agents", "agentloff -a 1001", "events -m 1",
    "ping", "listcommands", "command -c reload", "absolutetimeout -c SIP/100-1 -t 60",
    "originate -c SIP/100 -x 200 -ct default", "hangup -c SIP/100-1", "redirect -c SIP/100-1 -x 300 -ct default",
    "getvar -c SIP/100-1 -v FOO", "setvar -c SIP/100-1 -v FOO", "setcdruserfield -c SIP/100-1 -u abc",
    "status -c SIP/100-1", "extstate -x 200 -c default", "parkcalls", "monitor -c SIP/100 -f rec1",
    "changemonitor -c SIP/100 -f rec2", "stopmonitor -c SIP/100", "queueadd -q support -i SIP/100",
    "queueremove -q support -i SIP/100", "queues", "queuestatus", "sippeers", "sipshowpeer -p 100",
    "channels", "queuepause -q support -i SIP/100", "queuesummary", "pjsippeers", "pjsippeer -p 100",
    "mixmonitor -c SIP/100 -f rec1.wav", "stopmixmonitor -c SIP/100", "blindtransfer -c SIP/100 -x 300 -ct default",
    "atxfer -c SIP/100 -x 300 -ct default", "action -a Ping",
]

FAILURE_CASES = [(line, reply) for table in (SESSION_COMMANDS, CALL_COMMANDS, RECORDING_COMMANDS, QUEUE_COMMANDS,
                                              ORIGINATE_OPTIONS, CURRENT_COMMANDS, ACTION_COMMANDS, NUMBER_COMMANDS)
                 for line, action, reply in table if action is None]


def console_only(line):
    """Whether the port keeps the line from its clients (the events switch is the operator's)."""
    return line.split(" ", 1)[0].lower() == "events"


def port_reply(line, reply):
    """The Reply a client of the port gets for a line the console answers with reply."""
    return refused_on_the_port("Events") if console_only(line) else reply


def config(peer=None, extra=""):
    text = BASE_CONFIG + extra
    if peer is not None:
        text += addserver_line(peer.port)
    return text


class CatalogueTest(unittest.TestCase):
    """Helpers shared by the tables."""

    def start(self, peer=None, extra=""):
        svc = Service(config(peer, extra))
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.ready()
        client = svc.connect()
        self.last_seq = None
        self.svc = svc
        return svc, client

    def warm_up(self, peer, client):
        """The first exchange on a link also collects the greeting line the peer sent on connecting."""
        peer.set_rule("ping", reply=PONG)
        reply = client.request("ping")
        sent = peer.actions()
        self.assertEqual(len(sent), 1)
        masked, aid = mask(sent[0])
        self.assertEqual(masked, act("Ping"))
        self.check_id(aid)
        self.assertEqual(reply, (GREETING + PONG.replace("{actionid}", aid)).encode())

    def check_id(self, aid):
        """Eight digits, the sequence number, ".Ast"; each action one number further."""
        self.assertIsNotNone(aid, "not exactly one ActionID line")
        self.assertRegex(aid, ID_FORMAT)
        seq, previous = int(aid[8:-4]), self.last_seq
        self.last_seq = seq
        if previous is not None:
            self.assertEqual(seq, previous + 1, "ActionID sequence")

    def expect(self, peer, client, line, action, reply, conn=None):
        """Sends one command line; asserts what reached the peer and the Reply."""
        before = len(peer.records())
        # A line the port keeps from its clients runs at the console, whose
        # output holds the Reply among the log lines.
        console = console_only(line)
        got = self.svc.console(line) if console else client.request(line)
        records = peer.records()[before:]
        sent = [raw.decode("latin-1") for _, raw in records]
        if console:
            self.assertEqual(client.request(line), refused_on_the_port("Events"))
            self.assertEqual(len(peer.records()), before + len(records), "nothing sent for the client")
        check = self.assertIn if console else self.assertEqual
        if action is None:
            self.assertEqual(sent, [], "nothing may be sent")
            check(reply.encode(), got)
            return None
        self.assertEqual(len(sent), 1, "exactly one action: %r" % sent)
        masked, aid = mask(sent[0])
        self.check_id(aid)
        self.assertEqual(masked, action)
        if conn is not None:
            self.assertEqual(records[0][0], conn, "sent over the wrong link")
        expected = peer.answer(sent[0])[0] if reply is ANSWER else reply.replace("{id}", aid)
        check(expected.encode("latin-1"), got)
        return aid

    def run_table(self, cases, setup=None):
        with AmiPeer() as peer:
            svc, client = self.start(peer)
            self.warm_up(peer, client)
            if setup is not None:
                setup(peer)
            for line, action, reply in cases:
                with self.subTest(line=line):
                    self.expect(peer, client, line, action, reply)
            return svc


class CatalogueTables(CatalogueTest):
    def test_session_and_agent_commands(self):
        def setup(peer):
            peer.set_rule("logoff", reply=resp("Goodbye", "Message: Thanks for all the fish.")
                          .replace("{id}", "{actionid}"))
        svc = self.run_table(SESSION_COMMANDS, setup)
        # The secret of "login" reaches the Secret field only, never the log.
        log = svc.log_text()
        self.assertIn("Cmd: login -u admin", log)
        self.assertNotIn("-p secret", log)
        self.assertNotIn("Secret: secret", log)

    def test_call_and_channel_commands(self):
        self.run_table(CALL_COMMANDS)

    def test_recording_commands(self):
        self.run_table(RECORDING_COMMANDS)

    def test_queue_and_peer_commands(self):
        self.run_table(QUEUE_COMMANDS)

    def test_originate_options(self):
        self.run_table(ORIGINATE_OPTIONS)

    def test_current_actions(self):
        self.run_table(CURRENT_COMMANDS)

    def test_any_action(self):
        self.run_table(ACTION_COMMANDS)

    def test_numbers_past_their_range(self):
        self.run_table(NUMBER_COMMANDS)


class ServerSelection(CatalogueTest):
    """Which link a command takes; "-s" never sent; names matched exactly."""

    def test_selection(self):
        pong = PONG.replace("{actionid}", "{id}")
        with AmiPeer() as peer:
            # conn 0: "localhost", conn 1: "127.0.0.1" (the first in name order);
            # a name is looked up off the loop, so the second is added once the first is in.
            svc, client = self.start(None, addserver_line(peer.port, "localhost"))
            self.assertTrue(peer.wait_for_connections(1))
            self.assertEqual(client.request("addserver -s 127.0.0.1 -p %d" % peer.port),
                             b"Response:Success\r\nMessage:OK\r\n\r\n")
            self.assertTrue(peer.wait_for_connections(2))
            peer.set_rule("ping", reply=PONG)
            cases = [
                ("ping", act("Ping"), GREETING + pong, 1),
                ("ping -s localhost", act("Ping"), GREETING + pong, 0),
                ("ping -S localhost", act("Ping"), pong, 0),
                ("ping -s 127.0.0.1", act("Ping"), pong, 1),
                ("ping -s LOCALHOST", None, NOT_FOUND, None),
                ("ping -s other", None, NOT_FOUND, None),
                ("ping", act("Ping"), pong, 1),
                ("ping -s", act("Ping"), pong, 1),
                ("agentloff -a 1001 -s localhost", act("AgentLogoff", "Agent: 1001"),
                 resp("Success", "Message: Agent logged out"), 0),
                ("monitor -c SIP/100 -f rec -ff g -s localhost",
                 act("Monitor", "Channel: SIP/100", "File: rec", "Mix: 0"),
                 resp("Success", "Message: Started monitoring channel"), 0),
                ("hangup -c SIP/1 -s 127.0.0.1 -s localhost", act("Hangup", "Channel: SIP/1"),
                 resp("Success", "Message: Channel Hungup"), 0),
                ("hangup -c SIP/1\r-s localhost", act("Hangup", "Channel: SIP/1"),
                 resp("Success", "Message: Channel Hungup"), 1),
                ("stopmonitor -s LocalHost", None, fail("channel is not found."), None),
            ]
            for line, action, reply, conn in cases:
                with self.subTest(line=line):
                    self.expect(peer, client, line, action, reply, conn)
            # An unknown server name: every command, nothing sent, nothing registered.
            for line in VALID_LINES:
                with self.subTest(line=line + " -s other"):
                    self.expect(peer, client, line + " -s other", None, NOT_FOUND)
            self.assertEqual(peer.connections(), 2)
            self.expect(peer, client, "ping", act("Ping"), pong, 1)

    def test_no_server_registered(self):
        svc, client = self.start()
        for line, reply in FAILURE_CASES:
            with self.subTest(line=line):
                self.assertEqual(client.request(line), port_reply(line, reply.encode()))
        for line in VALID_LINES:
            for suffix in ("", " -s 127.0.0.1"):
                with self.subTest(line=line + suffix):
                    self.assertEqual(client.request(line + suffix), port_reply(line, NOT_FOUND.encode()))
        self.assertIn(NOT_FOUND.encode(), svc.console("events -m 1"))


LIST_COMMANDS = [
    # command line, action sent, completion event
    ("hangup -c SIP/100-1", act("Hangup", "Channel: SIP/100-1"), "HangupComplete"),
    ("status -c " + CHAN1, act("Status", "Channel: " + CHAN1), "StatusComplete"),
    ("parkcalls", act("ParkedCalls"), "ParkedCallsComplete"),
    ("queuestatus", act("QueueStatus"), "QueueStatusComplete"),
    ("sippeers", act("Sippeers"), "PeerlistComplete"),
]

ERROR = "Response: Error\r\nActionID: {actionid}\r\nMessage: Permission denied\r\n\r\n"
PUSHED = block("Event: Newchannel", "Privilege: call,all", "Channel: SIP/100-00000009", "Uniqueid: 1797339806.9")
STALE = block("Event: StatusComplete", "ActionID: 12345678999.Ast", "EventList: Complete", "ListItems: 0")


HUNGUP = block("Event: Hangup", "Privilege: call,all", "Channel: SIP/100-00000009", "Cause: 16")


def list_with_pushes(complete):
    """A list answer with unasked events between its blocks (one a completion of another action),
    and the Reply it gives: the events without ActionID first, in arrival order, then the list's own
    blocks; the stale completion carries the ActionID of no waiting request and reaches no Reply."""
    tail = "ActionID: {actionid}"
    opening = block("Response: Success", tail, "EventList: start", "Message: Items will follow")
    one, two = block("Event: Item", tail, "Name: one"), block("Event: Item", tail, "Name: two")
    done = block("Event: " + complete, tail, "EventList: Complete", "ListItems: 2")
    return (opening + PUSHED + one + STALE + HUNGUP + two + done,
            PUSHED + PUSHED + HUNGUP + opening + one + two + done)


class ListExchanges(CatalogueTest):
    """Hangup, status, parkcalls, queuestatus and sippeers: a plain or error answer returns at
    once, a list when its completion event's block is complete."""

    WAIT = "server_wait = 2000\n"  # a service that waits for nothing takes 2 s per read

    def timed(self, peer, client, line, action, reply):
        start = time.monotonic()
        self.expect(peer, client, line, action, reply)
        return time.monotonic() - start

    def test_list_plain_error_and_pushed_events(self):
        with AmiPeer(hangup_list=True) as peer:
            svc, client = self.start(peer, self.WAIT)
            self.warm_up(peer, client)
            for line, action, complete in LIST_COMMANDS:
                name = action.split("\r\n")[0][len("ACTION: "):].lower()
                with self.subTest(line=line, answer="list"):
                    self.assertLess(self.timed(peer, client, line, action, ANSWER), 1.0)
                with self.subTest(line=line, answer="list, completion event cut after its first line"):
                    peer.set_rule(name, pieces=["Event: %s\r\n" % complete], pause=0.3, times=1)
                    self.timed(peer, client, line, action, ANSWER)
                with self.subTest(line=line, answer="error"):
                    peer.set_rule(name, reply=ERROR, times=1)
                    self.assertLess(self.timed(peer, client, line, action, ERROR.replace("{actionid}", "{id}")), 1.0)
                with self.subTest(line=line, answer="events pushed before and in between"):
                    text, reply = list_with_pushes(complete)
                    # each read ends right behind a foreign block: the opening, the stale completion, item two
                    peer.set_rule(name, before=[PUSHED, STALE], reply=text, pause=0.1, times=1,
                                  pieces=["will follow\r\n\r\n", "ListItems: 0\r\n\r\n", "Name: two\r\n\r\n"])
                    self.timed(peer, client, line, action, reply.replace("{actionid}", "{id}"))
                with self.subTest(line=line, answer="error after a pushed event"):
                    peer.set_rule(name, before=[PUSHED], reply=ERROR, times=1)
                    self.assertLess(self.timed(peer, client, line, action,
                                               (PUSHED + ERROR).replace("{actionid}", "{id}")), 1.0)
            # A hangup answered plainly (as a real server does) comes back at once.
            peer.hangup_list = False
            with self.subTest(line="hangup", answer="plain"):
                self.assertLess(self.timed(peer, client, "hangup -c SIP/100-1", act("Hangup", "Channel: SIP/100-1"),
                                           resp("Success", "Message: Channel Hungup")), 1.0)
            with self.subTest(line="status", answer="no such channel"):
                self.assertLess(self.timed(peer, client, "status -c nope", act("Status", "Channel: nope"),
                                           resp("Error", "Message: No such channel")), 1.0)

    def test_silent_or_unfinished_answers(self):
        opening = "Response: Success\r\nActionID: {actionid}\r\nEventList: start\r\nMessage: Parked calls will follow\r\n\r\n"
        with AmiPeer() as peer:
            svc, client = self.start(peer, "server_wait = 500\n")
            self.warm_up(peer, client)
            peer.set_rule("ping", silent=True)
            peer.set_rule("status", silent=True)
            peer.set_rule("monitor", silent=True)
            peer.set_rule("parkedcalls", reply=opening)
            cases = [
                ("ping", act("Ping"), NO_RESPONSE),
                ("status -c SIP/100-1", act("Status", "Channel: SIP/100-1"), NO_RESPONSE),
                ("monitor -c SIP/100 -f rec1 -ff wav", act("Monitor", "Channel: SIP/100", "File: rec1", "Format: wav",
                                                           "Mix: 0"), NO_RESPONSE),
                # a list that opens and never completes: what was collected
                ("parkcalls", act("ParkedCalls"), opening.replace("{actionid}", "{id}")),
            ]
            for line, action, reply in cases:
                with self.subTest(line=line):
                    start = time.monotonic()
                    self.expect(peer, client, line, action, reply)
                    self.assertLess(time.monotonic() - start, 3.0)


def list_answer(message, item, complete):
    """A list answer of two items, as the peer sends it with the action's ActionID."""
    tail = "ActionID: {actionid}"
    return (block("Response: Success", tail, "EventList: start", "Message: %s will follow" % message) +
            block("Event: " + item, tail, "Name: one") + block("Event: " + item, tail, "Name: two") +
            block("Event: " + complete, tail, "EventList: Complete", "ListItems: 2"))


# command line, action sent, the name the peer's rule answers, list answer
LIST_ANSWERS = [
    ("channels", act("CoreShowChannels"), "coreshowchannels",
     list_answer("Channels", "CoreShowChannel", "CoreShowChannelsComplete")),
    ("queuesummary -q support", act("QueueSummary", "Queue: support"), "queuesummary",
     list_answer("Queue summary", "QueueSummary", "QueueSummaryComplete")),
    ("pjsippeers", act("PJSIPShowEndpoints"), "pjsipshowendpoints",
     list_answer("A listing of Endpoints", "EndpointList", "EndpointListComplete")),
    ("pjsippeer -p 100", act("PJSIPShowEndpoint", "Endpoint: 100"), "pjsipshowendpoint",
     list_answer("Following are Events for each object associated with the Endpoint", "EndpointDetail",
                 "EndpointDetailComplete")),
    ("action -a CoreShowChannels", act("CoreShowChannels"), "coreshowchannels",
     list_answer("Channels", "CoreShowChannel", "CoreShowChannelsComplete")),
    ("action -a QueueSummary -f Queue=support", act("QueueSummary", "Queue: support"), "queuesummary",
     list_answer("Queue summary", "QueueSummary", "QueueSummaryComplete")),
]


class ListAndPlainAnswers(CatalogueTest):
    """The new list commands and "action" read a list up to its completing event, however it is cut;
    a plain or error answer to the same commands ends them with its response block. The service would
    wait server_wait (far longer than a request waits here) for a list that never comes."""

    WAIT = "server_wait = 600000\n"

    def test_lists_whole_and_plain_answers_at_once(self):
        with AmiPeer() as peer:
            svc, client = self.start(peer, self.WAIT)
            self.warm_up(peer, client)
            for line, action, name, answer in LIST_ANSWERS:
                with self.subTest(line=line, answer="list in pieces"):
                    # a read ends right behind the opening block and behind the first item
                    peer.set_rule(name, reply=answer, times=1, pause=0.1,
                                  pieces=["will follow\r\n\r\n", "Name: one\r\n\r\n"])
                    self.expect(peer, client, line, action, answer.replace("{actionid}", "{id}"))
                with self.subTest(line=line, answer="error"):
                    peer.set_rule(name, reply=ERROR, times=1)
                    self.expect(peer, client, line, action, ERROR.replace("{actionid}", "{id}"))
            plain = [
                ("action -a Ping", act("Ping"), PONG_ID),
                ("action -a Hangup -f Channel=SIP/100-1", act("Hangup", "Channel: SIP/100-1"),
                 resp("Success", "Message: Channel Hungup")),
                ("action -a QueuePause -f Interface=SIP/100 -f Paused=true",
                 act("QueuePause", "Interface: SIP/100", "Paused: true"), ANSWER),
            ]
            for line, action, reply in plain:
                with self.subTest(line=line, answer="plain"):
                    self.expect(peer, client, line, action, reply)


class ActionOnThePort(CatalogueTest):
    """cmd_deny may name one action of the action command; secret-named fields stay out of the log."""

    DENIED = b"Response:Failure\r\nMessage:command is not allowed on this port.\r\n\r\n"

    def test_cmd_deny_names_one_action(self):
        with AmiPeer() as peer:
            svc, client = self.start(peer, "cmd_deny = ACTION:originate, action:DBDel\n")
            self.warm_up(peer, client)
            for line in ("action -a Originate -f Channel=SIP/100 -f Exten=200 -f Context=default",
                         "action -a originate", "ACTION -a \"ORIGINATE\"", "action -a Ping -a Originate",
                         "action -a DBDel -f Family=f -f Key=k"):
                with self.subTest(line=line):
                    self.assertEqual(client.request(line), self.DENIED)
            self.assertEqual(peer.action_names(), ["Ping"])
            # Other actions, and the originate command itself, are served.
            self.expect(peer, client, "action -a Ping", act("Ping"), PONG_ID)
            self.expect(peer, client, "action -a Originate2", act("Originate2"), unknown("Originate2"))
            self.expect(peer, client, "originate -c SIP/100 -x 200 -ct default",
                        act("Originate", *EXT, "Priority: 1"), QUEUED)
            log = svc.wait_for_log('Refused command "action" from 127.0.0.1: in cmd_deny')
            self.assertEqual(log.count('Refused command "action" from 127.0.0.1: in cmd_deny'), 4, log)
            self.assertIn('Refused command "ACTION" from 127.0.0.1: in cmd_deny', log)
            # The console is not restricted.
            out = svc.console("action -a Originate -f Channel=SIP/100 -f Application=Playback -f Data=demo")
            self.assertIn(b"Message: Originate successfully queued", out)
            self.assertEqual(peer.action_names()[-1], "Originate")

    def test_secret_named_fields_are_masked_in_the_log(self):
        with AmiPeer() as peer:
            svc, client = self.start(peer)
            line = ("action -a Login -f Username=admin -f Secret=secret -f \"AuthPassword=pass word\" "
                    "-f md5secret=s3")
            self.expect(peer, client, line,
                        act("Login", "Username: admin", "Secret: secret", "AuthPassword: pass word", "md5secret: s3"),
                        GREETING + resp("Success", "Message: Authentication accepted"))
            log = svc.wait_for_log("Cmd: action -a Login")
            self.assertIn("Cmd: action -a Login -f Username=admin -f Secret=**** -f \"AuthPassword=**** \" "
                          "-f md5secret=****", log)
            for secret in ("secret\r", "Secret=secret", "pass word", "s3"):
                self.assertNotIn(secret, log)


class ThreeRoads(CatalogueTest):
    """The same commands from config.txt `cmd` lines, the console and the command port."""

    def test_cmd_lines_console_and_command_port(self):
        with AmiPeer() as peer:
            extra = (addserver_line(peer.port) +
                     "cmd = originate -c SIP/100 -x 200 -ct default\n"
                     "cmd = hangup\n"
                     "cmd = queueadd -q support -i SIP/100 -p -1 -paused\n"
                     "cmd = sipshowpeer -s other -p 100\n"
                     "cmd = MONITOR -c SIP/100 -f rec1 -ff GSM -mix\n")
            svc = Service(BASE_CONFIG + extra)
            self.addCleanup(svc.cleanup)
            svc.start()
            svc.ready()
            self.last_seq = None
            sent = peer.wait_for_actions(3)
            self.assertEqual(len(sent), 3, sent)
            expected = [act("Originate", "Channel: SIP/100", "Exten: 200", "Context: default", "Priority: 1"),
                        act("QueueAdd", "Queue: support", "Interface: SIP/100", "Penalty: 4294967295", "Paused: 1"),
                        act("Monitor", "Channel: SIP/100", "File: rec1", "Format: GSM", "Mix: 1")]
            for raw, want in zip(sent, expected):
                masked, aid = mask(raw)
                self.assertEqual(masked, want)
                self.check_id(aid)
            self.assertEqual(mask(sent[0])[1][8:], "1.Ast", "the first ActionID of a run carries 1")

            # Console: the Reply is printed before the next prompt.
            before = len(peer.actions())
            out = svc.console("redirect -c SIP/100-1 -x 300 -ct default -p -1")
            sent = peer.actions()[before:]
            self.assertEqual(len(sent), 1, sent)
            masked, aid = mask(sent[0])
            self.assertEqual(masked, act("Redirect", "Channel: SIP/100-1", "Exten: 300", "Context: default",
                                         "Priority: 4294967295"))
            self.check_id(aid)
            reply = resp("Success", "Message: Redirect successful").replace("{id}", aid).encode()
            self.assertEqual(out.count(reply), 1, out)
            out = svc.console("Stopmonitor -f rec1")
            self.assertEqual(out.count(fail("channel is not found.").encode()), 1, out)
            self.assertEqual(len(peer.actions()), before + 1)

            # Command port.
            client = svc.connect()
            self.expect(peer, client, "sipshowpeer -p 101", act("SIPShowPeer", "Peer: 101"), ANSWER)
            self.expect(peer, client, "queueremove -i SIP/100", None, fail("queue or interface is not found."))


if __name__ == "__main__":
    unittest.main()
