#!/usr/bin/python3
"""Key peer: the device's key driver on "/dev/input/event0".

Writes input records as the 32-bit device's kernel lays them out: 16 bytes, little-endian,
seconds u32, microseconds u32, type u16 (1 key), code u16 (2 REC, 3 Wi-Fi), value s32
(1 press, 0 release), each key record followed by a synchronisation record (type 0).
Built from the input record's description, not from dashctl's code.

  key_peer.py [--device PATH] press KEY          KEY: rec, wifi or a number
  key_peer.py [--device PATH] release KEY
  key_peer.py [--device PATH] tap KEY SECONDS     press, hold, release
  key_peer.py [--device PATH] both SECONDS        both keys held together
  key_peer.py [--device PATH] node               the device node only
  key_peer.py seeds DIR                           fuzz seeds of the key and touch input

The device is created as a FIFO when it does not exist. A write to a FIFO waits until the
reader (the key manager) has it open.
"""

import argparse
import os
import stat
import struct
import sys
import time

RECORD = struct.Struct("<IIHHi")
EV_SYN, EV_KEY = 0, 1
KEYS = {"rec": 2, "wifi": 3}


def record(code, value, ev_type=EV_KEY, now=None):
    now = time.time() if now is None else now
    sec = int(now) & 0xFFFFFFFF
    usec = int((now - int(now)) * 1e6)
    return RECORD.pack(sec, usec, ev_type, code, value)


def key_records(code, value, now=None):
    return record(code, value, EV_KEY, now) + record(0, 0, EV_SYN, now)


def key_code(name):
    return KEYS[name] if name in KEYS else int(name)


def make_device(path):
    """The device node as a FIFO, when it does not exist (the key manager opens it at its
    start: it must be there before)."""
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path, 0o600)


def open_device(path, timeout=None):
    """The device for writing; with a timeout, waits at most that long for a reader (None
    when none came)."""
    make_device(path)
    if timeout is None:
        return os.open(path, os.O_WRONLY)
    end = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # no reader yet (ENXIO)
            if time.monotonic() >= end:
                return None
            time.sleep(0.05)
            continue
        os.set_blocking(fd, True)
        return fd


def tap(key, seconds, path="/dev/input/event0", timeout=10):
    """Press KEY, hold it SECONDS, release it; False when no reader had the device open."""
    fd = open_device(path, timeout)
    if fd is None:
        return False
    try:
        os.write(fd, key_records(key_code(key), 1))
        time.sleep(seconds)
        os.write(fd, key_records(key_code(key), 0))
    finally:
        os.close(fd)
    return True


def seed_time(state0=0x00, state1=0x02):
    """A time whose seconds' two low bytes are the key fuzz target's device state (its first
    two input bytes): by default no parking, no Wi-Fi, BLE key generation off, recording."""
    return 0x65530000 + (state1 << 8) + state0 + 0.25


def write_seeds(folder):
    """Inputs that reach every branch of the key reader: presses, releases, unknown keys and
    values, partial records, bursts of more than one read; a REC tap with the BLE key
    generation on (the key is sent, then a second tap records an event), with the recording
    stopped, and a Wi-Fi tap during an emergency recording."""
    os.makedirs(folder, exist_ok=True)
    t = seed_time()

    def tap(code, at, hold=0.4):
        return key_records(code, 1, at) + key_records(code, 0, at + hold)

    seeds = {
        "rec_tap": tap(2, t),
        "wifi_tap": tap(3, t, 0.3),
        "both_press": key_records(2, 1, t) + key_records(3, 1, t),
        "both_release": key_records(2, 1, t) + key_records(3, 1, t) + key_records(3, 0, t + 4)
        + key_records(2, 0, t + 4),
        "other_key": key_records(114, 1, t) + key_records(114, 0, t),
        "repeat_value": record(2, 2, EV_KEY, t),
        "release_unheld": key_records(3, 0, t),
        "partial": key_records(2, 1, t)[:23],
        "burst": b"".join(key_records(2 + (i & 1), (i >> 1) & 1, t + i) for i in range(20)),
        "rec_tap_ble_key": tap(2, seed_time(state1=0x03)) + tap(2, seed_time(state1=0x03) + 2),
        "rec_tap_stopped": tap(2, seed_time(state1=0x00)),
        "wifi_tap_emergency": tap(3, seed_time(0x02, 0x0A), 0.3),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--device", default="/dev/input/event0")
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("press", "release"):
        sub.add_parser(name).add_argument("key")
    tap = sub.add_parser("tap")
    tap.add_argument("key")
    tap.add_argument("seconds", type=float)
    both = sub.add_parser("both")
    both.add_argument("seconds", type=float)
    sub.add_parser("seeds").add_argument("folder")
    sub.add_parser("node")
    args = ap.parse_args()

    if args.cmd == "seeds":
        write_seeds(args.folder)
        return 0
    if args.cmd == "node":
        make_device(args.device)
        return 0
    fd = open_device(args.device)
    try:
        if args.cmd in ("press", "release"):
            os.write(fd, key_records(key_code(args.key), 1 if args.cmd == "press" else 0))
        elif args.cmd == "tap":
            os.write(fd, key_records(key_code(args.key), 1))
            time.sleep(args.seconds)
            os.write(fd, key_records(key_code(args.key), 0))
        else:
            os.write(fd, key_records(2, 1) + key_records(3, 1))
            time.sleep(args.seconds)
            os.write(fd, key_records(3, 0) + key_records(2, 0))
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
