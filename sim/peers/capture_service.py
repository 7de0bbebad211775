#!/usr/bin/python3
"""Simulated CaptureService: reads its commands on queue 1003 (mtype 104), logs each with
its decoded CapConfig, and reports back on queue 1000 (mtype 101) as the recorder does.

  capture_service.py [--log FILE] [--answer CMD:MSG ...] [--quiet]

--log appends one JSON line per command (msg_id, decoded CapConfig, request block in hex).
--answer adds or replaces a report: command CMD is answered with message MSG, echoing the
command's request block. Without --answer the recorder reports a recording start (608 ->
60), stops (610 -> 62, 626 -> 76) and the end of event recordings (601, 603 -> 66).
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

running = True


def stop(*_):
    global running
    running = False


def bbx_msg(msg_id, request=b""):
    body = bytearray(BBX_BODY)
    struct.pack_into("<i", body, 0, msg_id)
    body[24:24 + len(request)] = request
    return bytes(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log")
    ap.add_argument("--answer", action="append", default=[])
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()
    answers = dict(DEFAULT_ANSWERS)
    for a in args.answer:
        cmd, msg = a.split(":")
        answers[int(cmd)] = int(msg)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    inbox = sysv_ipc.MessageQueue(QUEUE_CAPTURE, sysv_ipc.IPC_CREAT, mode=0o660)
    hub = sysv_ipc.MessageQueue(QUEUE_HUB, sysv_ipc.IPC_CREAT, mode=0o660)
    while running:
        try:
            body, _ = inbox.receive(block=False, type=MTYPE_CAPTURE)
        except sysv_ipc.BusyError:
            time.sleep(0.01)
            continue
        msg = decode_capture_msg(body)
        cfg = msg["cfg"]
        if not args.quiet:
            print(f"[CaptureService] command {msg['msg_id']} model {cfg['model_name']} cams "
                  f"0x{cfg['camera_bits']:02x} fps {cfg['driving_fps'][0]}/{cfg['parking_fps'][0]}",
                  flush=True)
        if args.log:
            rec = {"msg_id": msg["msg_id"], "request": msg["request"].hex(),
                   "cfg": cfg}
            with open(args.log, "a") as f:
                f.write(json.dumps(rec) + "\n")
        reply = answers.get(msg["msg_id"])
        if reply:
            try:
                hub.send(bbx_msg(reply, msg["request"]), block=False, type=MTYPE_HUB)
            except sysv_ipc.BusyError:
                print("[CaptureService] Send msg - failed", flush=True)


if __name__ == "__main__":
    main()
