#!/usr/bin/python3
"""Writes the seeds of the cloud fuzz targets from independent writers, run in a device box:
  - fuzz/cloud_answer/seeds: the raw answers of the simulated service (Python's http.server),
    one per mode, each behind the delivery-size byte the target reads first, and one whose
    body runs past the 64 KiB the client keeps (file_past_cap);
  - fuzz/ping_reply/seeds: the Linux kernel's echo replies to a raw ICMP request on loopback,
    behind the request's id and sequence number, plus the request itself as the raw socket
    sees it.
Usage (as root, in a box): make_fuzz_seeds.py SOURCE_DIR
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

SRC = sys.argv[1]
SERVER = os.path.join(SRC, "sim/peers/cloud/cloud_server.py")
subprocess.run(["/run/box/host/usr/bin/ip", "link", "set", "lo", "up"], check=True)


def answers():
    d = tempfile.mkdtemp()
    script, log, port_file = (os.path.join(d, n) for n in ("script", "log", "port"))
    body = os.path.join(d, "blob")
    with open(body, "wb") as f:
        f.write(b'{"url":"https://cloud.test/x","size":3000}')
    long_body = os.path.join(d, "long")
    with open(long_body, "wb") as f:  # the refusal text lies past the cap
        f.write(b'{"pad":"' + b"x" * (72 << 10) + b'","message":"not registered device"}')
    srv = subprocess.Popen(["/usr/bin/python3", SERVER, "serve", "--dir", d, "--cert", "plain",
                            "--script", script, "--log", log, "--port-file", port_file])
    while not os.path.exists(port_file):
        time.sleep(0.02)
    port = int(open(port_file).read())
    out = os.path.join(SRC, "fuzz/cloud_answer/seeds")
    push = b'{"st_time":1,"body":{"code":101,"data":[{"gps_latitude":0,"gps_longitude":0,' \
           b'"file_name_front":"","file_name_rear":"","file_name_inside":""}],"time":1}}'
    for mode, piece in (("200", 255), ("500nr", 7), ("404", 0), ("503", 31),
                        ("redirect-http", 3), ("file:" + body, 64), ("chunked:" + body, 16),
                        ("file:" + long_body, 255)):
        with open(script, "w") as f:
            json.dump({"default": mode}, f)
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /api/v1/events/Y2xvdWRfaWRfMDE= HTTP/1.1\r\nHost: cloud.test\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(push), push))
        raw = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            raw += chunk
        s.close()
        name = "file_past_cap" if mode.endswith(long_body) else mode.split(":")[0]
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([piece]) + raw)
    srv.terminate()
    srv.wait()


def pings():
    out = os.path.join(SRC, "fuzz/ping_reply/seeds")
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.settimeout(1)
    for ident, seq, size in ((0x1234, 1, 56), (0xBEEF, 77, 8), (0x0001, 65535, 120)):
        hdr = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
        data = bytes(range(size % 256)) if size < 256 else b""
        data = (data * (size // max(len(data), 1) + 1))[:size]
        total = 0
        msg = hdr + data
        for i in range(0, len(msg) - 1, 2):
            total += (msg[i] << 8) | msg[i + 1]
        if len(msg) % 2:
            total += msg[-1] << 8
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        msg = struct.pack("!BBHHH", 8, 0, ~total & 0xFFFF, ident, seq) + data
        s.sendto(msg, ("127.0.0.1", 0))
        seen = 0
        while seen < 2:  # the request as the raw socket sees it, then the kernel's reply
            got = s.recv(4096)
            kind = "reply" if got[(got[0] & 15) * 4] == 0 else "request"
            with open(os.path.join(out, "%s_%04x_%d" % (kind, ident, seq)), "wb") as f:
                f.write(struct.pack("!HH", ident, seq) + got)
            seen += 1


answers()
pings()
