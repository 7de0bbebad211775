#!/usr/bin/python3
"""Writes the seeds of fuzz/ble_request and fuzz/att_pdu from an independent writer: Python's
json module builds the phone app's requests, struct builds the ATT PDUs a central sends.
ble_request seed: one control byte (low 7 bits: the write size, 0 meaning 20; bit 7: the
connection has had its key accepted), then the bytes the app writes.
att_pdu seed: PDUs, each behind its length byte.
Usage: make_ble_seeds.py SOURCE_DIR
"""
import json
import os
import struct
import sys

REQUESTS = [
    {"command": "checkkey", "params": [{"key": "0000"}]},
    {"command": "checkkey", "params": [{"key": ""}]},
    {"command": "getconfigration"},
    {"command": "setconfigration", "params": [{"sense_parking_impact": "2", "osd_custom": "Hi"}]},
    {"command": "connectap", "params": [{"ssid": "home", "password": "pw123456",
                                         "security": "WPA2", "region": "eu-west-1"}]},
    {"command": "setnetwork", "params": [{"id": "x", "password": "secret12"}]},
    {"command": "getnetwork"},
    {"command": "sendregisterresult", "params": [{"result": "fa"}]},
    {"command": "sendregisterresult", "params": [{"result": "ok"}]},
    {"command": "scanwifi"},
    {"command": "reboot", "params": [{"a": 1}]},
    {"params": [{"x": "y"}]},
]


def att_seeds():
    h = lambda *v: struct.pack("<" + "H" * len(v), *v)
    mtu = bytes([0x02]) + h(517)
    pdus = {
        "discover": [mtu, bytes([0x10]) + h(1, 0xFFFF, 0x2800),
                     bytes([0x08]) + h(1, 8, 0x2803), bytes([0x04]) + h(1, 8),
                     bytes([0x06]) + h(1, 0xFFFF, 0x2800) + h(0x1112)],
        "read": [bytes([0x0A]) + h(3), bytes([0x0C]) + h(5, 0), bytes([0x0A]) + h(6)],
        "write": [mtu, bytes([0x12]) + h(3) + json.dumps(REQUESTS[2]).encode(),
                  bytes([0x52]) + h(3) + b'{"command":"scanwifi"}', bytes([0x1E])],
        "errors": [bytes([0x12]) + h(2) + b"x", bytes([0x0A]) + h(99), bytes([0x7F]),
                   bytes([0x04]) + h(0, 0)],
    }
    for name, seq in pdus.items():
        yield name, b"".join(bytes([len(p)]) + p for p in seq)


def main():
    root = sys.argv[1]
    out = os.path.join(root, "fuzz/ble_request/seeds")
    os.makedirs(out, exist_ok=True)
    for i, req in enumerate(REQUESTS):
        text = json.dumps(req, separators=(",", ":")).encode()
        for j, (size, keyed) in enumerate(((20, True), (7, True), (20, False))):
            with open(os.path.join(out, "req_%02d_%d" % (i, j)), "wb") as f:
                f.write(bytes([(size % 128) | (0x80 if keyed else 0)]) + text)
    # A NUL written before a request ends what came before it.
    with open(os.path.join(out, "req_nul_0"), "wb") as f:
        f.write(bytes([0x80]) + b"\0" + json.dumps(REQUESTS[2], separators=(",", ":")).encode())
    out = os.path.join(root, "fuzz/att_pdu/seeds")
    os.makedirs(out, exist_ok=True)
    for name, data in att_seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
