#!/usr/bin/python3
"""Simulated CaptureService: reads its commands on queue 1003 (mtype 104), logs each with
its decoded CapConfig, and reports back on queue 1000 (mtype 101) as the recorder does.

  capture_service.py [--log FILE] [--answer CMD:MSG ...] [--source CMD:SRC ...]
                     [--param1 CMD:P1 ...] [--delay CMD:SECONDS ...] [--hold CMD ...] [--quiet]
                     [--record RECORDER [--seconds S] [--event-seconds S] [--grain]]

--log appends one JSON line per command (msg_id, decoded CapConfig, request block in hex).
--answer adds or replaces a report: command CMD is answered with message MSG, echoing the
command's request block. Without --answer the recorder reports a recording start (600, 605,
608 -> 60; 633 -> 61), the start of a parking recording (606, 647 -> 75), stops (610 -> 62,
626 -> 76), the end of event recordings (601, 603, 124, 651, 652 -> 66, with param1 5: the
event folder) and the stop of the recording for Wi-Fi (670 -> 78); the wake-up recordings
after a doze (651, 652) are also reported started at once (653). --source sets the `source` byte of the request block in the report of CMD (1
web app, 2 cloud), as when the command answered an app's request. --param1 sets param1 of
that report. --delay holds the report of CMD for SECONDS (an event recording takes its time);
commands that come meanwhile are served as usual. --hold holds the reports of CMD until the
peer gets SIGUSR1 (a test lets the recording start once it has seen what comes before it);
after that signal CMD is reported as any other.

--record makes it record: the program RECORDER (capture_recorder) writes the camera channels
of the CapConfig through recording sinks onto the card mounted on "/mnt/extsd", named as the
card's format configuration names them, from a start command on, in files of
--seconds (default 60), into "parking" after a parking start; a stop command ends it and is
reported once its files are closed; an event command makes it record an event of
--event-seconds (default 10) into "event", reported once those files are closed. The media
are generated once with ffmpeg: a test picture per channel, small so that the card image
stays small (about 0.1 MB/s a channel). With --grain the pictures carry grain, which compresses
as little as a camera's picture does: about 1 MB/s a channel, so that the file system's write
units fill as fast as on the device (a power cut then finds as much of a recording on the card). Without a mounted card nothing is recorded (the reports still come).
"""
import argparse
import json
import os
import signal
import struct
import subprocess
import sys
import time

import sysv_ipc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capconfig import decode_capture_msg  # noqa: E402

QUEUE_HUB, QUEUE_CAPTURE = 1000, 1003
MTYPE_HUB, MTYPE_CAPTURE = 101, 104
BBX_BODY = 524
START = {600: 60, 605: 60, 608: 60, 633: 61}
PARKING_START = {606: 75, 647: 75}
STOP = {610: 62, 626: 76}
EVENT = {601: 66, 603: 66, 124: 66, 651: 66, 652: 66}
WIFI_STOP = {670: 78}  # the Wi-Fi tear-down waits for this confirmation
# The wake-up recording after a doze has started: the hub passes the notice on to the power
# manager, which waits for it before it decides again.
WAKE_RECORD_STARTED = {651: 653, 652: 653}
DEFAULT_ANSWERS = {**START, **PARKING_START, **STOP, **EVENT, **WIFI_STOP}
DEFAULT_PARAM1 = {cmd: 5 for cmd in EVENT}
MEDIA = "/tmp/capture-media"
STOP_BOUND_S = 45
# Letters of the channels in the names, by camera bit; the picture of each (width, height).
CHANNELS = [("F", 320, 180), ("R", 256, 144)]

running = True
released = False  # SIGUSR1 came: the held reports go out


def stop(*_):
    global running
    running = False


def release(*_):
    global released
    released = True


def is_due(due, now):
    return released if due is None else due <= now


def bbx_msg(msg_id, request=b"", param1=0, source=None):
    body = bytearray(BBX_BODY)
    struct.pack_into("<ii", body, 0, msg_id, param1)
    body[24:24 + len(request)] = request
    if source is not None:
        body[24] = source
    return bytes(body)


def card_mounted():
    with open("/proc/mounts") as f:
        return any(line.split()[1:2] == ["/mnt/extsd"] for line in f)


class Recorder:
    """The running capture_recorder, started and stopped by the commands."""

    def __init__(self, program, seconds, event_seconds, grain=False):
        self.program, self.seconds, self.event_seconds = program, seconds, event_seconds
        self.grain = grain
        self.proc = None
        self.parking = False
        self.events = []  # reports held until the running event's files are closed
        self.buf = b""

    def media(self, fps):
        os.makedirs(MEDIA, exist_ok=True)
        streams = []
        for letter, w, h in CHANNELS:
            path = os.path.join(MEDIA, "%s-%d%s.h264" % (letter, fps, "-grain" if self.grain else ""))
            if not os.path.exists(path):
                grain = ["-vf", "noise=alls=60:allf=t"] if self.grain else []
                subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=%dx%d:rate=%d" % (w, h, fps), "-frames:v",
                                str(2 * fps)] + grain + ["-c:v", "libx264", "-preset", "ultrafast",
                                "-bf", "0", "-g", str(fps), "-keyint_min", str(fps),
                                "-sc_threshold", "0", "-f", "h264", path + ".part"],
                               check=True)
                os.rename(path + ".part", path)
            streams.append("%s:%s:%d:%d" % (letter, path, w, h))
        return streams

    def start(self, cfg, parking):
        if self.proc and self.parking == parking:
            return
        self.stop()
        if not card_mounted():
            print("[CaptureService] no card on /mnt/extsd: not recording", flush=True)
            return
        fps = cfg["parking_fps" if parking else "driving_fps"][0] or 30
        streams = self.media(fps)[:max(1, min(len(CHANNELS), cfg["camera_count"]))]
        args = [self.program, "--mnt", "/mnt/extsd", "--fps", str(fps),
                "--seconds", str(self.seconds), "--event-seconds", str(self.event_seconds)]
        for stream in streams:
            args += ["--stream", stream]
        if parking:
            args.append("--parking")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.parking = parking

    def stop(self):
        if not self.proc:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            # The recorder closes its files within its own bound; past it, it is ended.
            self.proc.wait(timeout=STOP_BOUND_S)
        except subprocess.TimeoutExpired:
            print("[CaptureService] recorder did not stop: killed", flush=True)
            self.proc.kill()
            self.proc.wait()
        self.proc.returncode = 0  # ended as asked
        self.read()
        self.proc = None

    def event(self, report):
        """True when the recorder takes the event (its report then waits for the files)."""
        if not self.proc or self.proc.poll() is not None:
            return False
        self.events.append(report)
        if len(self.events) == 1:
            self.proc.send_signal(signal.SIGUSR1)
        return True

    def read(self):
        """Reports whose event files are closed now."""
        done = []
        if not self.proc:
            return done
        try:
            self.buf += self.proc.stdout.read() or b""
        except (BlockingIOError, ValueError):
            pass
        while b"\n" in self.buf:
            line, _, self.buf = self.buf.partition(b"\n")
            text = line.decode(errors="replace")
            print("[CaptureService] %s" % text, flush=True)
            if text == "event done":
                done += self.events  # an event that came during another ends with it
                self.events = []
        if self.proc.poll() is not None:
            print("[CaptureService] recorder ended with %d" % self.proc.returncode, flush=True)
            done += self.events
            self.events = []
            self.proc = None
        return done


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
    ap.add_argument("--hold", action="append", type=int, default=[])
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--record")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--event-seconds", type=int, default=10)
    ap.add_argument("--grain", action="store_true")
    args = ap.parse_args()
    recorder = Recorder(args.record, args.seconds, args.event_seconds, args.grain) if args.record else None
    answers = dict(DEFAULT_ANSWERS)
    answers.update(pairs(args.answer))
    sources = pairs(args.source)
    param1 = dict(DEFAULT_PARAM1)
    param1.update(pairs(args.param1))
    delays = pairs(args.delay)
    pending = []  # (due time, report body), in the order the commands came; None: held

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGUSR1, release)
    inbox = sysv_ipc.MessageQueue(QUEUE_CAPTURE, sysv_ipc.IPC_CREAT, mode=0o660)
    hub = sysv_ipc.MessageQueue(QUEUE_HUB, sysv_ipc.IPC_CREAT, mode=0o660)
    while running:
        now = time.monotonic()
        for item in [p for p in pending if is_due(p[0], now)]:
            pending.remove(item)
            send(hub, item[1])
        if recorder:
            for report in recorder.read():
                send(hub, report)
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
                   "cfg": {k: v for k, v in cfg.items() if not k.endswith("_raw")},
                   "raw": body.hex()}
            with open(args.log, "a") as f:
                f.write(json.dumps(rec) + "\n")
        cmd = msg["msg_id"]
        if recorder and cmd in STOP:
            recorder.stop()  # reported once the files are closed
        if cmd in WAKE_RECORD_STARTED:
            pending.append((time.monotonic(), bbx_msg(WAKE_RECORD_STARTED[cmd], msg["request"])))
        reply = answers.get(cmd)
        report = bbx_msg(reply, msg["request"], param1.get(cmd, 0), sources.get(cmd)) if reply else None
        if recorder and cmd in EVENT and report and recorder.event(report):
            continue
        if recorder and (cmd in START or cmd in PARKING_START):
            recorder.start(cfg, cmd in PARKING_START)
        if report:
            held = cmd in args.hold and not released
            pending.append((None if held else time.monotonic() + delays.get(cmd, 0), report))
    if recorder:
        recorder.stop()


def send(hub, body):
    try:
        hub.send(body, block=False, type=MTYPE_HUB)
    except sysv_ipc.BusyError:
        print("[CaptureService] Send msg - failed", flush=True)


if __name__ == "__main__":
    main()
