#!/usr/bin/python3
"""Queue peer: speaks dashctl's System V message queues the way the outside processes do.

Each record is a table of field name -> (offset, format) of the message body, as the 32-bit
device lays it out (little-endian, packed). The message type in front of the body is handled
by sysv_ipc. Used as a module by tests (encode, decode, send, receive) and as a command line:

  queue_peer.py fields RECORD
  queue_peer.py send KEY name=value ... [--record R] [--type T]
  queue_peer.py recv KEY [--record R] [--type T] [--timeout S]
  queue_peer.py answer KEY [--record R] [--type T] --expect JSON --reply JSON
                 [--reply-key K] [--reply-type T] [--timeout S]

Values on the command line are JSON (numbers, "text", [lists]); a bare word is text. The
name=value fields come right after KEY: argparse takes no positional words after an option.
`answer` takes one message, checks the named fields against --expect (exit 1 and a report
on a mismatch) and sends --reply (other fields zero) back.
"""

import argparse
import json
import struct
import sys
import time

import sysv_ipc

QUEUE_MODE = 0o660

# Formats: struct codes without the byte order; "Ns" is NUL-padded text (decoded up to the
# first NUL), "c" one character, a count before a number code gives a list ("3h").


def _block(prefix, base, fields):
    return [(prefix + "." + name, base + off, fmt) for name, off, fmt in fields]


APP_REQUEST_BLOCK = [
    ("source", 0, "B"),
    ("status_value", 2, "h"),
    ("file_name", 4, "129s"),
    ("voice_flag", 133, "B"),
    ("request_ref", 136, "i"),
    ("rec_value258", 140, "i"),
    ("rec_value262", 144, "i"),
    ("rec_value266", 148, "i"),
    ("rec_value242", 156, "i"),
    ("rec_value246", 160, "i"),
    ("request_value", 164, "i"),
    ("action", 168, "i"),
]

KVS_SESSION_BLOCK = [
    ("session", 0, "64s"),
    ("path", 64, "256s"),
    ("length", 320, "i"),
    ("option", 324, "i"),
]

CAP_CONFIG = [
    ("model_name", 0, "16s"),
    ("version_major", 16, "i"),
    ("version_minor", 20, "i"),
    ("version_patch", 24, "i"),
    ("camera_bits", 30, "B"),
    ("camera_count", 31, "B"),
] + [
    item
    for cam in range(4)
    for item in (
        ("cam%d_value_a" % cam, 32 + 12 * cam, "i"),
        ("cam%d_value_b" % cam, 36 + 12 * cam, "i"),
        ("cam%d_mode" % cam, 40 + 12 * cam, "i"),
    )
] + [
    ("camera_present", 80, "4B"),
    ("video_height", 84, "4H"),
    ("driving_fps", 92, "4B"),
    ("parking_fps", 96, "4B"),
    ("driving_bitrate_cam0", 100, "i"),
    ("driving_bitrate_cam123", 104, "3i"),
    ("parking_bitrate_cam0", 116, "i"),
    ("parking_bitrate_cam123", 120, "3i"),
    ("parking_motion_sense", 132, "4B"),
    ("driving_timelapse_us", 140, "i"),
    ("parking_timelapse_us", 144, "i"),
    ("hdr", 148, "B"),
    ("night_bright_cam2", 149, "B"),
    ("night_bright_cam3", 150, "B"),
    ("gps_speed_hi", 152, "B"),
    ("gps_speed_lo", 153, "B"),
    ("supply_volts", 154, "B"),
    ("supply_hundredths", 155, "B"),
    ("audio_recording", 156, "B"),
    ("gps_status", 157, "B"),
    ("over_temperature", 158, "B"),
    ("hdr_again", 159, "B"),
    ("aux_battery_level", 160, "B"),
    ("osd_speed", 161, "B"),
    ("speed_unit", 162, "B"),
    ("osd_format", 163, "B"),
    ("osd_text", 164, "32s"),
    ("adas_options", 196, "5B"),
    ("option37", 201, "B"),
    ("option38", 202, "B"),
    ("ldws_line_x", 204, "i"),
    ("ldws_line_y", 208, "i"),
    ("record_mode", 212, "B"),
    ("param213", 213, "B"),
    ("param214", 214, "B"),
    ("cam_option56", 215, "B"),
    ("param216", 216, "B"),
    ("rec_value455", 220, "i"),
    ("rec_value463", 224, "i"),
    ("rec_value467", 228, "i"),
    ("rec_mode459", 232, "i"),
    ("param236", 236, "i"),
    ("rear_direction", 240, "B"),
    ("cam_option62", 241, "B"),
    ("timezone_offset_s", 244, "i"),
]

SENSOR_SAMPLE = [
    ("gps_time", 32, "6i"),
    ("gps_status", 56, "c"),
    ("snr_mean", 57, "B"),
    ("snr_max", 58, "B"),
    ("fix_mode", 59, "B"),
    ("latitude", 64, "d"),
    ("longitude", 72, "d"),
    ("speed", 80, "f"),
    ("course", 84, "f"),
    ("accel", 108, "3f"),
    ("local_time", 120, "6i"),
    ("rmc", 144, "128s"),
]

OSD_INFO = [
    ("accel", 0, "3f"),
    ("gps_speed", 12, "i"),
    ("gps_3d_fix", 16, "i"),
    ("gps_state", 24, "d"),
    ("gps_ttff", 32, "i"),
    ("gps_monitor", 36, "i"),
    ("snr_max", 40, "i"),
    ("snr_mean5", 44, "i"),
    ("snr_top", 48, "5i"),
    ("country", 112, "20s"),
    ("mSafeDriveDbVersion", 132, "i"),
    ("mGmtHour", 136, "i"),
    ("mGmtMinute", 140, "i"),
    ("m_Volume", 144, "i"),
]

# record -> (body size, fields)
RECORDS = {
    "BBX_MSG": (
        524,
        [("msg_id", 0, "i")]
        + [("param%d" % n, 4 * n, "i") for n in range(1, 6)]
        + _block("app", 24, APP_REQUEST_BLOCK)
        + _block("kvs", 196, KVS_SESSION_BLOCK),
    ),
    "AUDIO_MSG": (12, [("msg_id", 0, "i")]),
    "CAPTURE_MSG": (
        424,
        [("msg_id", 0, "i")]
        + _block("capconfig", 4, CAP_CONFIG)
        + _block("app", 252, APP_REQUEST_BLOCK),
    ),
    "CLOUD_MSG": (
        756,
        [("msg_id", 0, "i")]
        + _block("sample", 4, SENSOR_SAMPLE)
        + _block("osd", 276, OSD_INFO)
        + _block("kvs", 428, KVS_SESSION_BLOCK),
    ),
    "PM_MSG": (8, [("msg_id", 0, "i"), ("value", 4, "i")]),
    "WEB_STATUS_MSG": (
        52,
        [
            ("code", 0, "i"),
            ("record_state", 4, "B"),
            ("gps_state", 5, "B"),
            ("core_temp", 6, "B"),
            ("marker7", 7, "B"),
            ("cam_present", 8, "3B"),
            ("parking", 11, "B"),
            ("gsensor", 12, "3h"),
            ("battery_volt", 20, "i"),
            ("result", 24, "i"),
            ("aux_battery", 44, "i"),
            ("aux_level", 48, "i"),
        ],
    ),
    "TMSG": (56, [("unused", 0, "i")] + [("word%d" % (n + 1), 4 + 10 * n, "10s") for n in range(5)]),
}

# key -> (record, message type)
QUEUES = {
    1000: ("BBX_MSG", 101),
    1001: ("BBX_MSG", 102),
    1002: ("AUDIO_MSG", 103),
    1003: ("CAPTURE_MSG", 104),
    1004: ("CLOUD_MSG", 105),
    1006: ("PM_MSG", 107),
    1007: ("WEB_STATUS_MSG", 108),
    1008: ("TMSG", 109),
}


def field_table(record):
    """(body size, {name: (offset, format)}) of a record."""
    size, fields = RECORDS[record]
    return size, {name: (off, fmt) for name, off, fmt in fields}


def _is_text(fmt):
    return fmt.endswith("s")


def _is_list(fmt):
    return not _is_text(fmt) and len(fmt) > 1


def field_size(fmt):
    return struct.calcsize("<" + fmt)


def encode(record, fields):
    """The body of `record` with the named fields set and every other byte zero."""
    size, table = field_table(record)
    body = bytearray(size)
    for name, value in fields.items():
        if name not in table:
            raise KeyError("%s has no field %r" % (record, name))
        off, fmt = table[name]
        if _is_text(fmt):
            raw = value.encode("latin-1") if isinstance(value, str) else bytes(value)
            if len(raw) > field_size(fmt):
                raise ValueError("%s.%s: %d bytes do not fit in %s" % (record, name, len(raw), fmt))
            body[off:off + len(raw)] = raw
        elif fmt == "c":
            body[off] = ord(value)
        elif _is_list(fmt):
            struct.pack_into("<" + fmt, body, off, *value)
        else:
            struct.pack_into("<" + fmt, body, off, value)
    return bytes(body)


def decode(record, body):
    """{name: value} of every field of `record` in `body`."""
    size, table = field_table(record)
    if len(body) != size:
        raise ValueError("%s body is %d bytes, expected %d" % (record, len(body), size))
    out = {}
    for name, (off, fmt) in table.items():
        if _is_text(fmt):
            raw = body[off:off + field_size(fmt)]
            out[name] = raw.split(b"\0", 1)[0].decode("latin-1")
        elif fmt == "c":
            out[name] = chr(body[off])
        else:
            values = struct.unpack_from("<" + fmt, body, off)
            out[name] = list(values) if _is_list(fmt) else values[0]
    return out


def open_queue(key):
    return sysv_ipc.MessageQueue(key, sysv_ipc.IPC_CREAT, mode=QUEUE_MODE)


def _defaults(key, record, mtype):
    rec, typ = QUEUES.get(key, (None, None))
    return record or rec, mtype or typ


def send(key, fields, record=None, mtype=None):
    """Sends the record built from `fields` without waiting; raises sysv_ipc.BusyError when
    the queue is full."""
    record, mtype = _defaults(key, record, mtype)
    open_queue(key).send(encode(record, fields), block=False, type=mtype)


def receive(key, record=None, mtype=None, timeout=5.0, poll=0.005):
    """Takes one message of the queue's type, polling every `poll` seconds until `timeout`
    seconds; returns its decoded fields. Raises TimeoutError when none arrives."""
    record, mtype = _defaults(key, record, mtype)
    queue = open_queue(key)
    deadline = time.monotonic() + timeout
    while True:
        try:
            body, _ = queue.receive(block=False, type=mtype)
            return decode(record, body)
        except sysv_ipc.BusyError:
            if time.monotonic() >= deadline:
                raise TimeoutError("no message of type %d on queue %d" % (mtype, key))
            time.sleep(poll)


def _same(expected, actual):
    if isinstance(expected, float) or isinstance(actual, float):
        return struct.pack("<d", float(expected)) == struct.pack("<d", float(actual))
    if isinstance(expected, list):
        return len(expected) == len(actual) and all(_same(e, a) for e, a in zip(expected, actual))
    return expected == actual


def mismatches(expected, decoded):
    """Lines naming each expected field whose decoded value differs."""
    return [
        "%s: expected %r, got %r" % (name, value, decoded.get(name))
        for name, value in expected.items()
        if name not in decoded or not _same(value, decoded[name])
    ]


def _value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def _main(argv):
    parser = argparse.ArgumentParser(description="dashctl queue peer")
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("fields")
    p.add_argument("record", choices=sorted(RECORDS))
    for name in ("send", "recv", "answer"):
        p = sub.add_parser(name)
        p.add_argument("key", type=int)
        p.add_argument("--record", choices=sorted(RECORDS))
        p.add_argument("--type", type=int)
        p.add_argument("--timeout", type=float, default=5.0)
        if name == "send":
            p.add_argument("fields", nargs="*", metavar="name=value")
        if name == "answer":
            p.add_argument("--expect", default="{}")
            p.add_argument("--reply", default="{}")
            p.add_argument("--reply-key", type=int)
            p.add_argument("--reply-type", type=int)
    args = parser.parse_args(argv)

    if args.cmd == "fields":
        size, fields = RECORDS[args.record]
        print("%s %d bytes" % (args.record, size))
        for name, off, fmt in fields:
            print("  %4d %-6s %s" % (off, fmt, name))
        return 0
    if args.cmd == "send":
        pairs = (item.split("=", 1) for item in args.fields)
        send(args.key, {k: _value(v) for k, v in pairs}, args.record, args.type)
        return 0
    decoded = receive(args.key, args.record, args.type, args.timeout)
    if args.cmd == "recv":
        print(json.dumps(decoded, sort_keys=True))
        return 0
    bad = mismatches(json.loads(args.expect), decoded)
    if bad:
        print("queue %d: fields differ:\n  %s" % (args.key, "\n  ".join(bad)), file=sys.stderr)
        return 1
    reply_key = args.reply_key or args.key
    send(reply_key, json.loads(args.reply), args.record if reply_key == args.key else None,
         args.reply_type or (args.type if reply_key == args.key else None))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(_main(sys.argv[1:]))
    except (TimeoutError, KeyError, ValueError, sysv_ipc.BusyError) as err:
        print("queue_peer: %s" % err, file=sys.stderr)
        sys.exit(2)
