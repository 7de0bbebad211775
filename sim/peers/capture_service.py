#!/usr/bin/python3
"""Simulated CaptureService: reads its commands on queue 1003 (mtype 104), logs each with
its decoded CapConfig, and reports back on queue 1000 (mtype 101) as the recorder does.

  capture_service.py [--log FILE] [--answer CMD:MSG ...] [--source CMD:SRC ...]
                     [--param1 CMD:P1 ...] [--delay CMD:SECONDS ...] [--quiet]

--log appends one JSON line per command (msg_id, decoded CapConfig, request block in hex).
--answer adds or replaces a report: command CMD is answered with message MSG, echoing the
command's request block. Without --answer the recorder reports a recording start (608 ->
60), stops (610 -> 62, 626 -> 76) and the end of event recordings (601, 603 -> 66, with
param1 5: the event folder). --source sets the `source` byte of the request block in the
report of CMD (1 web app, 2 cloud), as when the command answered an app's request.
--param1 sets param1 of that report. --delay holds the report of CMD for SECONDS (an event
recording takes its time); commands that come meanwhile are served as usual.
"""
import argparse
import json
import os
import signal
import struct
import sys
import time

import sysv_ipc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capconfig import decode_capture_msg  # noqa: E402

QUEUE_HUB, QUEUE_CAPTURE = 1000, 1003
MTYPE_HUB, MTYPE_CAPTURE = 101, 104
BBX_BODY = 524
DEFAULT_ANSWERS = {608: 60, 610: 62, 626: 76, 601: 66, 603: 66}
DEFAULT_PARAM1 = {601: 5, 603: 5}

running = True


def stop(*_):
    global running
    running = False


def bbx_msg(msg_id, request=b"", param1=0, source=None):
    body = bytearray(BBX_BODY)
    struct.pack_into("<ii", body, 0, msg_id, param1)
    body[24:24 + len(request)] = request
    if source is not None:
        body[24] = source
    return bytes(body)


def pairs(items):
    out = {}
    for a in items:
        key, value = a.split(":")
        out[int(key)] = float(value) if "." in value else int(value)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log")
    ap.add_argument("--answer", action="append", default=[])
    ap.add_argument("--source", action="append", default=[])
    ap.add_argument("--param1", action="append", default=[])
    ap.add_argument("--delay", action="append", default=[])
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()
    answers = dict(DEFAULT_ANSWERS)
    answers.update(pairs(args.answer))
    sources = pairs(args.source)
    param1 = dict(DEFAULT_PARAM1)
    param1.update(pairs(args.param1))
    delays = pairs(args.delay)
    pending = []  # (due time, report body), in the order the commands came

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    inbox = sysv_ipc.MessageQueue(QUEUE_CAPTURE, sysv_ipc.IPC_CREAT, mode=0o660)
    hub = sysv_ipc.MessageQueue(QUEUE_HUB, sysv_ipc.IPC_CREAT, mode=0o660)
    while running:
        now = time.monotonic()
        for item in [p for p in pending if p[0] <= now]:
            pending.remove(item)
            send(hub, item[1])
        try:
            body, _ = inbox.receive(block=False, type=MTYPE_CAPTURE)
        except sysv_ipc.BusyError:
            time.sleep(0.01)
            continue
        msg = decode_capture_msg(body)
        cfg = msg["cfg"]
        if not args.quiet:
            print(f"[CaptureService] command {msg['msg_id']} model {cfg['model']} cams "
                  f"0x{cfg['cam_bits']:02x} fps {cfg['normal_fps'][0]}/{cfg['parking_fps'][0]}",
                  flush=True)
        if args.log:
            rec = {"msg_id": msg["msg_id"], "request": msg["request"].hex(),
                   "cfg": {k: v for k, v in cfg.items() if not k.endswith("_raw")},
                   "raw": body.hex()}
            with open(args.log, "a") as f:
                f.write(json.dumps(rec) + "\n")
        cmd = msg["msg_id"]
        reply = answers.get(cmd)
        if reply:
            report = bbx_msg(reply, msg["request"], param1.get(cmd, 0), sources.get(cmd))
            pending.append((time.monotonic() + delays.get(cmd, 0), report))


def send(hub, body):
    try:
        hub.send(body, block=False, type=MTYPE_HUB)
    except sysv_ipc.BusyError:
        print("[CaptureService] Send msg - failed", flush=True)


if __name__ == "__main__":
    main()
