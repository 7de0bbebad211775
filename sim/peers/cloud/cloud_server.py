#!/usr/bin/python3
"""A stand-in for the cloud REST service: HTTPS on 127.0.0.1 only, with a test CA made at test
time by openssl.

  cloud_server.py certs DIR
      Writes the test certificates into DIR: ca.pem (the CA the device trusts), server.pem and
      server.key ("cloud.test" signed by that CA), other.pem ("cloud.test" signed by another CA)
      and wrongname.pem ("other.test" signed by the trusted CA); each .pem has its .key.

  cloud_server.py serve --dir DIR --cert good|otherca|wrongname|plain --script FILE --log FILE
                        --port-file FILE
      Serves until killed. The port goes to --port-file once the socket listens.

The script file (JSON, read again for every request) says how each path answers:
  {"routes": {"/api/v1/events/": ["503", "200"]}, "default": "200"}
A route matches when the request path starts with it (the longest match wins); its modes are
used one per request, the last one for every request after. Modes: an HTTP status ("200",
"404", "500", "503" ...), "500nr" (500 with the text "not registered device"), "hang" (no
answer at all), "abort" (the connection closed half-way through the body), "redirect-http"
(302 to an http:// address), "stall:PATH" (answer 200 once PATH exists), "file:PATH" (200 with
the file's bytes), "chunked:PATH" (the same without a length), "slow:PATH" (the file with its
length, 10 bytes every 20 ms), "trickle:PATH" (the file with its length, 2 bytes a second),
"broken:PATH" (the file's length announced, the connection closed after half of its bytes),
"drip:PATH" (the file chunked, without a length, 2 bytes a second), "claim:LENGTH:SENT" (LENGTH
announced, the connection closed after SENT bytes), "endless" (200 without a length, then bytes
until the client goes away).

Every request is one JSON line in the log, written once its body has been read and before the
answer: method, path, headers, the mode used and "check", which is "ok" when the body is exactly
what the service's API takes for that path, else what is wrong.
"""
import argparse
import email.parser
import email.policy
import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time

LOCK = threading.Lock()
COUNTS = {}

# --- certificates ----------------------------------------------------------------------------


def _run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _ca(d, name, cn):
    _run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2",
         "-subj", "/CN=" + cn, "-keyout", os.path.join(d, name + ".key"),
         "-out", os.path.join(d, name + ".pem"),
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def _leaf(d, name, host, ca):
    key, csr = os.path.join(d, name + ".key"), os.path.join(d, name + ".csr")
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n" % host)
    _run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-subj", "/CN=" + host,
         "-keyout", key, "-out", csr)
    _run("openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(d, ca + ".pem"),
         "-CAkey", os.path.join(d, ca + ".key"), "-CAcreateserial", "-days", "2",
         "-extfile", ext, "-out", os.path.join(d, name + ".pem"))


def make_certs(d):
    os.makedirs(d, exist_ok=True)
    _ca(d, "ca", "Dashcam Test CA")
    _ca(d, "other_ca", "Some Other CA")
    _leaf(d, "server", "cloud.test", "ca")
    _leaf(d, "other", "cloud.test", "other_ca")
    _leaf(d, "wrongname", "other.test", "ca")


# --- checks of the bodies --------------------------------------------------------------------

def _keys(pairs, want, where):
    got = [k for k, _ in pairs]
    if got != want:
        raise ValueError("%s keys %s, want %s" % (where, got, want))
    return dict(pairs)


def _int(v, where):
    if type(v) is not int:
        raise ValueError("%s is %r, want an integer" % (where, v))


def _num(v, where):
    if type(v) not in (int, float):
        raise ValueError("%s is %r, want a number" % (where, v))


def _json_body(headers, body):
    if headers.get("Content-Type") != "application/json":
        raise ValueError("Content-Type %r" % headers.get("Content-Type"))
    text = body.decode("utf-8")
    tree = json.loads(text, object_pairs_hook=list)
    compact = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
    if compact != text:
        raise ValueError("not compact JSON: %r" % text)
    return tree


def check_push(headers, body):
    top = _keys(_json_body(headers, body), ["st_time", "body"], "top")
    _int(top["st_time"], "st_time")
    inner = _keys(top["body"], ["code", "data", "time"], "body")
    _int(inner["code"], "code")
    _int(inner["time"], "time")
    if not isinstance(inner["data"], list) or len(inner["data"]) != 1:
        raise ValueError("data is not an array of one object")
    item = _keys(inner["data"][0], ["gps_latitude", "gps_longitude", "file_name_front",
                                    "file_name_rear", "file_name_inside"], "data[0]")
    _int(item["gps_latitude"], "gps_latitude")
    _int(item["gps_longitude"], "gps_longitude")
    for k in ("file_name_front", "file_name_rear", "file_name_inside"):
        if not isinstance(item[k], str):
            raise ValueError("%s is not a string" % k)


def check_heartbeat(headers, body):
    top = _keys(_json_body(headers, body), ["latitude", "longitude", "time"], "top")
    _num(top["latitude"], "latitude")
    _num(top["longitude"], "longitude")
    _int(top["time"], "time")


def check_park(headers, body):
    top = _keys(_json_body(headers, body), ["st_time", "ed_time", "latitude", "longitude"], "top")
    _int(top["st_time"], "st_time")
    _int(top["ed_time"], "ed_time")
    for k in ("latitude", "longitude"):
        if not isinstance(top[k], str) or not re.fullmatch(r"-?\d+\.\d{6}", top[k]):
            raise ValueError("%s is %r, want degrees with six decimals" % (k, top[k]))


def _parts(headers, body):
    ctype = headers.get("Content-Type", "")
    if not ctype.startswith("multipart/form-data"):
        raise ValueError("Content-Type %r" % ctype)
    if "Expect" in headers:
        raise ValueError("Expect header sent: %r" % headers["Expect"])
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
    if not msg.is_multipart():
        raise ValueError("body is not multipart")
    out = []
    for part in msg.iter_parts():
        if part.get_content_disposition() != "form-data":
            raise ValueError("part without form-data disposition")
        payload = part.get_payload(decode=True) or b""
        out.append({"name": part.get_param("name", header="content-disposition"),
                    "filename": part.get_filename(),
                    "type": part.get_content_type() if part.get("Content-Type") else None,
                    "size": len(payload),
                    "text": payload.decode("utf-8", "replace") if len(payload) < 4096 else None})
    return out


def check_trip(headers, body, parts):
    names = [p["name"] for p in parts]
    want = ["files", "fieldname", "originalname", "mimetype", "filename"]
    if names != want:
        raise ValueError("parts %s, want %s" % (names, want))
    p = {x["name"]: x for x in parts}
    if p["fieldname"]["text"] != "":
        raise ValueError("fieldname not empty")
    if p["mimetype"]["text"] != "text/csv":
        raise ValueError("mimetype %r" % p["mimetype"]["text"])
    name = p["filename"]["text"]
    if p["originalname"]["text"] != "/tmp/" + name:
        raise ValueError("originalname %r for %r" % (p["originalname"]["text"], name))
    if p["files"]["filename"] != name:
        raise ValueError("files named %r" % p["files"]["filename"])


def check_event(headers, body, parts):
    if [p["name"] for p in parts] != ["file"]:
        raise ValueError("parts %s, want ['file']" % [p["name"] for p in parts])
    f = parts[0]
    if not (f["filename"] or "").startswith("CLD_"):
        raise ValueError("file named %r" % f["filename"])
    if f["type"] != "video/mp4":
        raise ValueError("file type %r" % f["type"])


def check(method, path, headers, body):
    """("ok" or the fault, parts of a multipart body)."""
    parts = None
    try:
        if method != "POST":
            raise ValueError("method " + method)
        if re.fullmatch(r"/api/v1/events/[^/]{11,}", path):
            check_push(headers, body)
        elif re.fullmatch(r"/api/v1/events/[^/]{11,}/heartbeat", path):
            check_heartbeat(headers, body)
        elif re.fullmatch(r"/api/v1/park-data/[^/]{11,}", path):
            check_park(headers, body)
        elif re.fullmatch(r"/api/v1/trip-data/[^/]{11,}", path):
            parts = _parts(headers, body)
            check_trip(headers, body, parts)
        elif re.fullmatch(r"/api/v1/multipart/contents/[^/]+/temporary", path):
            parts = _parts(headers, body)
            check_event(headers, body, parts)
        else:
            raise ValueError("no such path")
        return "ok", parts
    except (ValueError, UnicodeDecodeError, KeyError, TypeError) as e:
        return str(e), parts


# --- the server ------------------------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # the JSON log is the record
        pass

    def setup(self):
        super().setup()
        self.request.settimeout(60)

    def _mode(self):
        try:
            with open(self.server.script) as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = {}
        routes = script.get("routes", {})
        best = max((r for r in routes if self.path.startswith(r)), key=len, default=None)
        if best is None:
            return script.get("default", "200")
        modes = routes[best]
        with LOCK:
            n = COUNTS.get(best, 0)
            COUNTS[best] = n + 1
        return modes[min(n, len(modes) - 1)]

    def _read_body(self, limit=None):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        if limit is not None:
            length = min(length, limit)
        return self.rfile.read(length)

    def _log(self, entry):
        with LOCK, open(self.server.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _serve(self, method):
        mode = self._mode()
        headers = {k: v for k, v in self.headers.items()}
        if mode == "abort":
            self._read_body(limit=int(headers.get("Content-Length", "0")) // 2)
            self._log({"method": method, "path": self.path, "headers": headers, "mode": mode})
            self.close_connection = True
            self.request.shutdown(socket.SHUT_RDWR)
            return
        body = self._read_body() if method == "POST" else b""
        result, parts = (check(method, self.path, headers, body) if method == "POST"
                         else ("ok", None))
        self._log({"method": method, "path": self.path, "headers": headers, "mode": mode,
                   "check": result, "body": body.decode("utf-8", "replace") if len(body) < 4096
                   else None, "body_len": len(body), "parts": parts})
        if mode == "hang":
            time.sleep(60)
            self.close_connection = True
            return
        if mode.startswith("stall:"):
            deadline = time.time() + 30
            while not os.path.exists(mode[6:]) and time.time() < deadline:
                time.sleep(0.02)
            mode = "200"
        if mode == "redirect-http":
            self._answer(302, b"", [("Location", "http://cloud.test:%d/elsewhere"
                                     % self.server.server_address[1])])
        elif mode == "500nr":
            self._answer(500, b'{"message":"not registered device"}',
                         [("Content-Type", "application/json")])
        elif mode.startswith("file:"):
            with open(mode[5:], "rb") as f:
                self._answer(200, f.read(), [("Content-Type", "application/octet-stream")])
        elif mode == "endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"x" * 65536
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
        elif (mode.startswith("slow:") or mode.startswith("broken:")
              or mode.startswith("trickle:")):
            kind, _, path = mode.partition(":")
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            if kind == "broken":
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                self.request.shutdown(socket.SHUT_RDWR)
            elif kind == "trickle":
                try:
                    for i in range(0, len(data), 2):
                        self.wfile.write(data[i:i + 2])
                        self.wfile.flush()
                        time.sleep(1)
                except OSError:
                    pass
            else:
                for i in range(0, len(data), 10):
                    self.wfile.write(data[i:i + 10])
                    self.wfile.flush()
                    time.sleep(0.02)
            self.close_connection = True
        elif mode.startswith("claim:"):
            _, length, sent = mode.split(":")
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", length)
            self.send_header("Connection", "close")
            self.end_headers()
            left = int(sent)
            try:
                while left > 0:
                    n = min(left, 65536)
                    self.wfile.write(b"c" * n)
                    left -= n
                self.wfile.flush()
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.close_connection = True
        elif mode.startswith("drip:"):
            with open(mode[5:], "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                for i in range(0, len(data), 2):
                    chunk = data[i:i + 2]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.flush()
                    time.sleep(1)
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            self.close_connection = True
        elif mode.startswith("chunked:"):
            with open(mode[8:], "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(data), 1000):
                chunk = data[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
            self.close_connection = True
        else:
            status = int(mode)
            self._answer(status, b'{"result":"ok"}' if status < 300 else b'{"result":"error"}',
                         [("Content-Type", "application/json")])

    def do_POST(self):
        self._serve("POST")

    def do_GET(self):
        self._serve("GET")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.ssl_ctx is not None:
            # The handshake runs on the request's thread, so one stuck client blocks nobody.
            sock = self.ssl_ctx.wrap_socket(sock, server_side=True,
                                            do_handshake_on_connect=False)
        return sock, addr

    def finish_request(self, request, client_address):
        if isinstance(request, ssl.SSLSocket):
            request.settimeout(30)
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError) as e:
                with LOCK, open(self.log, "a") as f:
                    f.write(json.dumps({"tls_error": str(e)}) + "\n")
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-request is part of the tests


def serve(args):
    ctx = None
    if args.cert != "plain":
        leaf = {"good": "server", "otherca": "other", "wrongname": "wrongname"}[args.cert]
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(args.dir, leaf + ".pem"),
                            os.path.join(args.dir, leaf + ".key"))
    srv = Server(("127.0.0.1", 0), Handler)
    srv.ssl_ctx, srv.script, srv.log = ctx, args.script, args.log
    tmp = args.port_file + ".new"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, args.port_file)
    srv.serve_forever()


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("certs")
    c.add_argument("dir")
    s = sub.add_parser("serve")
    s.add_argument("--dir", required=True)
    s.add_argument("--cert", default="good", choices=["good", "otherca", "wrongname", "plain"])
    s.add_argument("--script", required=True)
    s.add_argument("--log", required=True)
    s.add_argument("--port-file", required=True)
    args = ap.parse_args()
    if args.cmd == "certs":
        make_certs(args.dir)
    else:
        serve(args)


if __name__ == "__main__":
    sys.exit(main())
