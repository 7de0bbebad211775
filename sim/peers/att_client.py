#!/usr/bin/python3
"""A small ATT client (standard library only) for the camera's GATT server over the test
transport, an AF_UNIX SEQPACKET socket: service discovery, reads, writes in 20-byte pieces and
the reassembly of notification pieces into JSON replies.

As a program: att_client.py SOCKET SCRIPT, where SCRIPT is a JSON list of operations; it
prints one JSON list with the result of each. Operations:
  {"op": "mtu", "mtu": 517}            -> the server's MTU
  {"op": "discover"}                   -> {"services", "chars", "descs"}
  {"op": "read", "handle": h}          -> hex value, or {"error": code}
  {"op": "write", "handle": h, "hex": "..", "cmd": false} -> "ok" or {"error": code}
  {"op": "request", "json": "..", "replies": n, "timeout": s}
        -> the request written in 20-byte write requests to handle 3, then the first n
           JSON replies reassembled from notifications on handle 5
  {"op": "collect", "replies": n, "timeout": s} -> more replies
"""
import json
import socket
import struct
import sys
import time

# Each answer's bound: the server is a test's device, which at a load of 50 on eight cores
# took more than 5 s for a reply that runs a helper process (the scan). Replies that come
# end the wait at once.
TIMEOUT_S = 30.0

BASE = "-0000-1000-8000-00805F9B34FB"


def uuid_text(raw):
    if len(raw) == 2:
        return "%08X%s" % (struct.unpack("<H", raw)[0], BASE)
    h = raw[::-1].hex().upper()
    return "%s-%s-%s-%s-%s" % (h[0:8], h[8:12], h[12:16], h[16:20], h[20:32])


class AttError(Exception):
    def __init__(self, req, handle, code):
        super().__init__("ATT error 0x%02x for 0x%02x at %d" % (code, req, handle))
        self.code = code


class AttClient:
    def __init__(self, path, timeout=TIMEOUT_S):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.notes = []  # (handle, value) not yet consumed
        self.text = ""

    def close(self):
        self.sock.close()

    def _recv(self, timeout):
        self.sock.settimeout(timeout)
        pdu = self.sock.recv(1024)
        if not pdu:
            raise ConnectionError("server closed the link")
        if pdu[0] == 0x1B:
            self.notes.append((struct.unpack("<H", pdu[1:3])[0], pdu[3:]))
            return None
        if pdu[0] == 0x1D:
            self.notes.append((struct.unpack("<H", pdu[1:3])[0], pdu[3:]))
            self.sock.send(b"\x1e")
            return None
        return pdu

    def transact(self, pdu, expect, timeout=TIMEOUT_S):
        self.sock.send(pdu)
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer to 0x%02x" % pdu[0])
            r = self._recv(left)
            if r is None:
                continue
            if r[0] == 0x01:
                req, handle, code = struct.unpack("<BHB", r[1:5])
                raise AttError(req, handle, code)
            if r[0] != expect:
                raise ValueError("unexpected PDU 0x%02x" % r[0])
            return r

    def exchange_mtu(self, mtu):
        r = self.transact(struct.pack("<BH", 0x02, mtu), 0x03)
        return struct.unpack("<H", r[1:3])[0]

    def services(self):
        out, start = [], 1
        while start <= 0xFFFF:
            try:
                r = self.transact(struct.pack("<BHHH", 0x10, start, 0xFFFF, 0x2800), 0x11)
            except AttError as e:
                if e.code == 0x0A:
                    break
                raise
            n = r[1]
            for i in range(2, len(r), n):
                s, e = struct.unpack("<HH", r[i:i + 4])
                out.append({"start": s, "end": e, "uuid": uuid_text(r[i + 4:i + n])})
                start = e + 1
        return out

    def characteristics(self, s, e):
        out, start = [], s
        while start <= e:
            try:
                r = self.transact(struct.pack("<BHHH", 0x08, start, e, 0x2803), 0x09)
            except AttError as err:
                if err.code == 0x0A:
                    break
                raise
            n = r[1]
            for i in range(2, len(r), n):
                h, props, vh = struct.unpack("<HBH", r[i:i + 5])
                out.append({"handle": h, "props": props, "value_handle": vh,
                            "uuid": uuid_text(r[i + 5:i + n])})
                start = h + 1
        return out

    def find_information(self, s, e):
        out, start = [], s
        while start <= e:
            try:
                r = self.transact(struct.pack("<BHH", 0x04, start, e), 0x05)
            except AttError as err:
                if err.code == 0x0A:
                    break
                raise
            size = 2 if r[1] == 1 else 16
            for i in range(2, len(r), 2 + size):
                h = struct.unpack("<H", r[i:i + 2])[0]
                out.append({"handle": h, "uuid": uuid_text(r[i + 2:i + 2 + size])})
                start = h + 1
        return out

    def discover(self):
        services = self.services()
        chars, descs = [], []
        for svc in services:
            cs = self.characteristics(svc["start"], svc["end"])
            chars += cs
            decl = {c["handle"] for c in cs} | {c["value_handle"] for c in cs}
            for info in self.find_information(svc["start"], svc["end"]):
                if info["handle"] not in decl and info["handle"] != svc["start"]:
                    descs.append(info)
        return {"services": services, "chars": chars, "descs": descs}

    def read(self, handle):
        return self.transact(struct.pack("<BH", 0x0A, handle), 0x0B)[1:]

    def write(self, handle, value, cmd=False):
        if cmd:
            self.sock.send(struct.pack("<BH", 0x52, handle) + value)
            return
        self.transact(struct.pack("<BH", 0x12, handle) + value, 0x13)

    def write_chunks(self, handle, value, size=20):
        for i in range(0, len(value), size):
            self.write(handle, value[i:i + size])

    def replies(self, count, timeout, handle=5):
        """The next `count` JSON objects that the notifications on `handle` carry."""
        out = []
        end = time.monotonic() + timeout
        dec = json.JSONDecoder()
        while len(out) < count:
            while self.notes:
                h, v = self.notes.pop(0)
                if h == handle:
                    self.text += v.decode("utf-8", "replace")
            while self.text:
                self.text = self.text.lstrip()
                try:
                    obj, used = dec.raw_decode(self.text)
                except ValueError:
                    break
                out.append(obj)
                self.text = self.text[used:]
            if len(out) >= count:
                break
            left = end - time.monotonic()
            if left <= 0:
                break
            try:
                self._recv(left)
            except (socket.timeout, TimeoutError):
                break
        return out


def run(path, script):
    cli = AttClient(path)
    results = []
    try:
        for op in script:
            kind = op["op"]
            try:
                if kind == "mtu":
                    results.append(cli.exchange_mtu(op.get("mtu", 517)))
                elif kind == "discover":
                    results.append(cli.discover())
                elif kind == "read":
                    results.append(cli.read(op["handle"]).hex())
                elif kind == "write":
                    cli.write(op["handle"], bytes.fromhex(op["hex"]), op.get("cmd", False))
                    results.append("ok")
                elif kind == "request":
                    cli.write_chunks(op.get("handle", 3), op["json"].encode())
                    results.append(cli.replies(op.get("replies", 1), op.get("timeout", TIMEOUT_S)))
                elif kind == "collect":
                    results.append(cli.replies(op.get("replies", 1), op.get("timeout", TIMEOUT_S)))
                else:
                    results.append({"error": "unknown op"})
            except AttError as e:
                results.append({"error": e.code})
    finally:
        cli.close()
    return results


if __name__ == "__main__":
    print(json.dumps(run(sys.argv[1], json.loads(sys.argv[2]))))
