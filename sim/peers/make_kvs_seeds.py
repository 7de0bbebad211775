#!/usr/bin/python3
"""Writes the seeds of fuzz/kvs_request and fuzz/kvs_command from an independent writer:
Python's json module builds each request as the cloud agent would send it; kvs_request puts
it behind the 328-byte session block (session name, path, length, option) of message 218,
kvs_command takes the bare request of every command, and of the agent's keywords.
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
URL = "https://cloud.test:8443/files/x"
COMMANDS = [
    {"command": "getinformation", "params": [{"ts": "1700000000"}]},
    {"command": "getconfiguration"},
    {"command": "setconfiguration", "params": [{"time_zone": "28", "summer_time": "1"}]},
    {"command": "setconfiguration", "params": [{"audiorec": "0", "time_zone": "3"}]},
    {"command": "setconfiguration", "params": [{"mem_assign": "2"}]},
    {"command": "setconfiguration", "params": [{"low_battery": "4", "cut_off": "2",
                                                "sense_parking_impact": 1}]},
    {"command": "setconfiguration", "params": [{"hdr_r": "1", "wifi_speed": "2",
                                                "overwrite_video": "30"}]},
    {"command": "getfilelist", "params": [{"type": "31", "thumb": "0", "ts": "t"}]},
    {"command": "getfilelist", "params": [{"type": 5, "thumb": 1}]},
    {"command": "filedownload", "params": [{"url": URL}]},
    {"command": "startliveview", "params": [{"video": "1", "audio": "1"}]},
    {"command": "changeliveview", "params": [{"video": "2"}]},
    {"command": "stopliveview"},
    {"command": "startrecordvod"}, {"command": "stoprecordvod"}, {"command": "changevtrack"},
    {"command": "newfirmware", "params": [{"url": URL, "filename": "ZR50NET_FW.bin",
                                           "crc": "0x414FA339", "ts": "a"}]},
    {"command": "newbinaryfile", "params": [{"url": URL, "filename": "speedcam.tar.gz"}]},
    {"command": "newvoicefile", "params": [{"url": URL, "filename": "../Voice.tar", "crc": "12"}]},
    {"command": "setcommand", "params": [{"command": "recstart", "param": "1"}]},
    {"command": "setcommand", "params": [{"command": "recstop", "param": "3"}]},
    {"command": "setcommand", "params": [{"command": "confreset", "param": "5"}]},
    {"command": "setcommand", "params": [{"command": "format"}, {"param": "x"}]},
    {"command": "getstatus", "params": [{"ts": "x"}]},
    {"command": "testvolume", "params": [{"volume": "-12345678901"}]},
    {"command": "ldwslineget"},
    {"command": "ldwslineset", "params": [{"bonnet-y": "700", "center-x": "1280", "width": "1"}]},
    {"command": "sendsignal", "params": [{"signal": "3"}, {"signal": "9"}]},
    {"command": "setvodspeed"}, {"command": "setvodcrop"}, {"command": "setcallcommand"},
    {"command": "setcloudconfiguration", "params": [{"eventupload": "1", "uploadrear": "0"}]},
    {"command": "getcloudconfiguration"},
    {"command": "startemergencyrecord"},
    {"command": "setnetwork", "params": [{"id": "cam", "password": "abcdefgh"}]},
    {"command": "getnetwork", "params": [{"ts": ""}]},
    {"command": "newsession"},
    {"command": "keepalive"},
]
KEYWORDS = ["lon", "loff", "front", "rear", "aoff", "co Hello", "aon", "co"]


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
    out = os.path.join(sys.argv[1], "fuzz/kvs_command/seeds")
    os.makedirs(out, exist_ok=True)
    for i, req in enumerate(COMMANDS):
        with open(os.path.join(out, "%s_%02d" % (req["command"], i)), "wb") as f:
            f.write(json.dumps(req, separators=(",", ":")).encode())
    for i, word in enumerate(KEYWORDS):
        with open(os.path.join(out, "keyword_%d" % i), "wb") as f:
            f.write(word.encode())


if __name__ == "__main__":
    main()
