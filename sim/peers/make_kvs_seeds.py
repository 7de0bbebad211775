#!/usr/bin/python3
"""Writes the seeds of fuzz/kvs_request from an independent writer: Python's json module
builds each request as the cloud agent would send it, behind the 328-byte session block
(session name, path, length, option) of message 218.
Usage: make_kvs_seeds.py SOURCE_DIR
"""
import json
import os
import sys


REQUESTS = [
    {"command": "testvolume", "params": [{"volume": "3"}]},
    {"command": "keepalive"},
    {"command": "getstatus", "params": [{"ts": "20240101"}]},
    {"command": "reboot", "params": [{"a": 1}]},
    {"params": [{"x": "y", "n": 2, "t": True, "o": {"k": [1, None]}}]},
    {"command": "setconfiguration",
     "params": [{"sense_parking_impact": "2", "osd_custom": "Hello"}, {"audiorec": "1"}]},
    {"command": "newsession", "params": []},
]
KEYWORDS = ["lon", "loff", "front", "rear", "aoff", "co Hello"]


def block(session, length, option):
    raw = bytearray(328)
    raw[0:len(session)] = session.encode()
    raw[320:324] = length.to_bytes(4, "little", signed=True)
    raw[324:328] = option.to_bytes(4, "little", signed=True)
    return bytes(raw)


def main():
    out = os.path.join(sys.argv[1], "fuzz/kvs_request/seeds")
    os.makedirs(out, exist_ok=True)
    n = 0
    for req in REQUESTS:
        for text in (json.dumps(req), json.dumps(req, indent=2, ensure_ascii=True)):
            body = text.encode()
            with open(os.path.join(out, "json_%02d" % n), "wb") as f:
                f.write(block("session-%d" % n, len(body), n % 7) + body)
            n += 1
    for i, word in enumerate(KEYWORDS):
        with open(os.path.join(out, "keyword_%d" % i), "wb") as f:
            f.write(block("kw", len(word), i) + word.encode())


if __name__ == "__main__":
    main()
