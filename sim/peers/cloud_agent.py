#!/usr/bin/python3
"""Cloud agent peer: the cloud/WebRTC agent as dashctl sees it.

It hands requests over as the agent does: the JSON (or keyword) text goes into a file under
/tmp, written under a temporary name and renamed into place, then message 218 on queue 1000
carries its path and length. It sends the lifecycle messages 219..227, and drains queue 1004:
each 650 names a reply file, which it reads, checks (path form, length field, a regular file
of mode 0600) and deletes.

  cloud_agent.py request TEXT [--session S] [--length N] [--count N] [--timeout S] [--path P]
                 [--gone-wait S]
  cloud_agent.py message ID [--session S] [--path P] [--option N] [--count N] [--timeout S]
  cloud_agent.py keepalive [--session S]
  cloud_agent.py drain [--count N] [--timeout S] [--idle S] [--until STATUS[,STATUS...]]
  cloud_agent.py idle       not connected: takes what comes on queue 1004, sends nothing
  cloud_agent.py car --commands FILE [--events DIR]
                            the agent of a device whose station link reaches the service
                            through the driver's phone (below)

Every command prints one JSON object: the messages taken from queue 1004 (at most --count,
waiting at most --timeout seconds, and with --idle no longer than that after the last message),
each with its reply text and the problems found, and for `request` whether the request file is
gone. --until ends the drain after a reply whose status is one of those named, or that failed:
a request's replies are then read from its hand-over to its end by one process, without the
gap of a new one's start, in which the device's queue can fill.
"""

import argparse
import json
import os
import re
import signal
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import queue_peer  # noqa: E402

SENSOR_SAMPLES = 1  # the event manager's g-sensor samples on queue 1004
REPLY_PATH = re.compile(r"^/tmp/(error_json\.txt|[a-z]+_[0-9]{1,6}_json\.txt)$")
_serial = [0]


def write_request(text, path=None):
    """Writes the request under a temporary name and renames it into place; returns the path."""
    if path is None:
        _serial[0] += 1
        path = "/tmp/kvs_req_%d_%d.json" % (os.getpid(), _serial[0])
    tmp = os.path.join(os.path.dirname(path), ".kvs_tmp_%d" % os.getpid())
    with open(tmp, "wb") as f:
        f.write(text.encode("utf-8"))
    os.rename(tmp, path)
    return path


def send_message(msg_id, session="", path="", length=0, option=0):
    queue_peer.send(1000, {
        "msg_id": msg_id,
        "kvs.session": session,
        "kvs.path": path,
        "kvs.length": length,
        "kvs.option": option,
    })


def take_reply(msg):
    """The reply file of a 650: its text and the problems found; the file is deleted."""
    kvs = msg["kvs.path"], msg["kvs.length"]
    path, length = kvs
    problems = []
    if not REPLY_PATH.match(path):
        problems.append("path form: %r" % path)
    if length != len(path):
        problems.append("length %d for a path of %d" % (length, len(path)))
    text = None
    try:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode):
            problems.append("not a regular file")
        elif stat.S_IMODE(st.st_mode) != 0o600:
            problems.append("mode %o" % stat.S_IMODE(st.st_mode))
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        os.unlink(path)
    except OSError as e:
        problems.append("reply file: %s" % e)
    return text, problems


def ends(text, until):
    """Whether a reply text ends the drain: its status is one of until, or it failed."""
    try:
        reply = json.loads(text)
        params = reply.get("params") or [{}]
        status = params[0].get("status") if isinstance(params[0], dict) else None
    except (TypeError, ValueError, AttributeError):
        return False
    return status in until or reply.get("return") == "fail"


def drain(count, timeout, idle=None, until=()):
    out = []
    deadline = time.monotonic() + timeout
    while len(out) < count:
        left = deadline - time.monotonic()
        if idle is not None and out:
            left = min(left, last + idle - time.monotonic())
        if left <= 0:
            break
        try:
            msg = queue_peer.receive(1004, timeout=left)
        except TimeoutError:
            break
        entry = {
            "msg_id": msg["msg_id"],
            "session": msg["kvs.session"],
            "path": msg["kvs.path"],
            "length": msg["kvs.length"],
            "option": msg["kvs.option"],
        }
        if msg["msg_id"] == 650:
            entry["reply"], entry["problems"] = take_reply(msg)
        out.append(entry)
        last = time.monotonic()
        if until and entry.get("reply") is not None and ends(entry["reply"], until):
            break
    return out


def take_message(msg, samples):
    """A message from queue 1004 as the agent takes it: one line each (the g-sensor samples
    only at their start), reply files read and deleted. Returns the samples taken so far."""
    if msg["msg_id"] == SENSOR_SAMPLES:
        # Many a second while the event manager runs: only their start is worth a line.
        if samples == 0:
            print("[CloudAgent] sensor samples coming", flush=True)
        return samples + 1
    text, problems = take_reply(msg) if msg["msg_id"] == 650 else (None, [])
    print("[CloudAgent] message %d %s %s" % (msg["msg_id"], text or "", problems or ""), flush=True)
    return samples


def idle():
    """The agent while no viewer or cloud command comes: it sends nothing (no 219: the device
    is not connected to the service) and takes whatever dashctl sends on queue 1004, deleting
    the reply files. Runs until it is ended."""
    record, mtype = queue_peer.QUEUES[1004]
    queue = queue_peer.open_queue(1004)
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # ended quietly with the board
    print("[CloudAgent] idle: not connected", flush=True)
    samples = 0
    while True:
        body, _ = queue.receive(type=mtype)
        samples = take_message(queue_peer.decode(record, body), samples)


# What the recorder is asked on queue 1003 that concerns the agent: the station link is up
# (683, with the cloud channel), the link goes down while the agent is connected (684), and the
# event recordings while driving, by the option of message 224 (0 an impact, 2 the user's REC
# key; the rear camera's file is 3 more).
LINK_UP, LINK_DOWN = 683, 684
EVENT_OPTION = {601: 0, 603: 2}
EVENT_FILE_WAIT_S = 10


def recorder_commands(path, seen):
    """The commands logged on queue 1003 since the `seen` first ones."""
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return [], seen
    out = []
    for line in lines[seen:]:
        try:
            out.append(json.loads(line)["msg_id"])
        except (ValueError, KeyError):
            pass
    return out, max(seen, len(lines))


def file_size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return -1


def event_files(folder):
    try:
        return set(n for n in os.listdir(folder) if n.endswith(".mp4"))
    except OSError:
        return set()


def car(commands_log, events_dir):
    """The agent in a car whose driver's phone shares its connection: idle (as `idle`) until
    the device's station link is up and the recorder is given the cloud channel (683); then
    it connects to the service (219). While connected it tells of each event recording (224
    with the front camera's file, then the rear camera's), and it disconnects (220) when the
    device takes the link down (684). Takes queue 1004 as `idle` does. Runs until ended."""
    record, mtype = queue_peer.QUEUES[1004]
    queue = queue_peer.open_queue(1004)
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # ended quietly with the board
    samples, seen, connected = 0, 0, False
    # The event folder is listed before each read of the command log: the recorder is asked
    # (and the command logged) before it opens an event's files, so the files of a command read
    # now are missing from the listing taken before the previous read, however late this
    # agent reads the log. A listing taken after the read may already hold them. The log is
    # read (and the folder listed) only when it has grown.
    size = file_size(commands_log)
    listing = event_files(events_dir)
    _, seen = recorder_commands(commands_log, 0)  # what came before this start is past
    print("[CloudAgent] idle: not connected", flush=True)
    pending = []  # (option, files before the event, until)
    told = set()  # front files already told of: each event's files go with one command only
    while True:
        while True:
            try:
                body, _ = queue.receive(block=False, type=mtype)
            except queue_peer.sysv_ipc.BusyError:
                break
            samples = take_message(queue_peer.decode(record, body), samples)
        cmds = []
        if file_size(commands_log) != size:
            size = file_size(commands_log)
            earlier, listing = listing, event_files(events_dir)
            cmds, seen = recorder_commands(commands_log, seen)
        for cmd in cmds:
            if cmd == LINK_UP and not connected:
                connected = True
                send_message(219)
                print("[CloudAgent] connected", flush=True)
            elif cmd == LINK_DOWN and connected:
                connected = False
                pending = []
                send_message(220)
                print("[CloudAgent] disconnected", flush=True)
            elif cmd in EVENT_OPTION and connected:
                pending.append((EVENT_OPTION[cmd], earlier, time.monotonic() + EVENT_FILE_WAIT_S))
        still = []
        for option, before, until in pending:
            now = event_files(events_dir)
            # The channel's letter in the name: F front, R rear; one event's files share the
            # rest of the name.
            front = sorted(n for n in now - before - told if "_F_" in n)
            rear = [n.replace("_F_", "_R_", 1) for n in front[:1]]
            rear = [n for n in rear if n in now]
            # Both cameras' files, or the front one alone once the rear has not come in time
            # (a device without a rear camera waits for no rear file).
            if front and (rear or time.monotonic() >= until):
                told.add(front[0])
                send_message(224, path=os.path.join(events_dir, front[0]), option=option)
                if rear:
                    send_message(224, path=os.path.join(events_dir, rear[0]), option=option + 3)
                print("[CloudAgent] event %d: %s" % (option, " ".join(front[:1] + rear[:1])), flush=True)
            elif time.monotonic() < until:
                still.append((option, before, until))
        pending = still
        time.sleep(0.2)


def main(argv):
    parser = argparse.ArgumentParser(description="cloud agent peer")
    sub = parser.add_subparsers(dest="cmd", required=True)
    for name in ("request", "message", "keepalive", "drain"):
        p = sub.add_parser(name)
        if name == "request":
            p.add_argument("text")
            p.add_argument("--length", type=int)
        if name == "message":
            p.add_argument("id", type=int)
            p.add_argument("--option", type=int, default=0)
        p.add_argument("--path")
        p.add_argument("--session", default="agent-session")
        p.add_argument("--count", type=int, default=1)
        p.add_argument("--timeout", type=float, default=5.0)
        p.add_argument("--gone-wait", type=float, default=2.0)
        p.add_argument("--idle", type=float)
        p.add_argument("--until", type=lambda v: tuple(v.split(",")), default=())
    sub.add_parser("idle")
    p = sub.add_parser("car")
    p.add_argument("--commands", required=True)
    p.add_argument("--events", default="/mnt/extsd/event")
    args = parser.parse_args(argv)
    if args.cmd == "idle":
        idle()
    if args.cmd == "car":
        car(args.commands, args.events)
    result = {}
    if args.cmd in ("request", "keepalive"):
        text = args.text if args.cmd == "request" else json.dumps({"command": "keepalive"})
        path = write_request(text, args.path)
        length = args.length if getattr(args, "length", None) is not None else len(text.encode())
        send_message(218, args.session, path, length)
        result["request_path"] = path
        if args.cmd == "keepalive":
            args.count, args.timeout = 0, 0
    elif args.cmd == "message":
        send_message(args.id, args.session, args.path or "", 0, args.option)
    result["messages"] = drain(args.count, args.timeout, args.idle, args.until)
    if "request_path" in result:
        # dashctl removes the request once it has read it; give it the drain time to do so.
        deadline = time.monotonic() + max(args.timeout, args.gone_wait)
        while os.path.exists(result["request_path"]) and time.monotonic() < deadline:
            time.sleep(0.01)
        result["request_gone"] = not os.path.exists(result["request_path"])
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
