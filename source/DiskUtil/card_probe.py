#!/usr/bin/python3
"""Independent readers of a formatted card, for the card-management tests.

  card_probe.py mbr DEVICE       checks the two-volume partition table (exit 1 with the reason)
  card_probe.py share FOLDER     prints the folder's share (segment-information ioctl)
  card_probe.py locked FOLDER    prints the folder's DirLocked (lock-information ioctl)
"""
import fcntl
import json
import os
import struct
import subprocess
import sys

SEG_INFO_V1 = 0x801072A1
LCK_INFO_V1 = 0x815C72A7


def fail(msg):
    print("card_probe: " + msg)
    sys.exit(1)


def check_mbr(dev):
    fd = os.open(dev, os.O_RDONLY)
    try:
        sectors = os.lseek(fd, 0, os.SEEK_END) // 512
        os.lseek(fd, 0, os.SEEK_SET)
        mbr = os.read(fd, 512)
    finally:
        os.close(fd)
    if mbr[510:512] != b"\x55\xaa":
        fail("no 0x55AA at byte 510: %r" % mbr[510:512])
    entries = []
    for i in range(2):
        e = mbr[446 + 16 * i: 462 + 16 * i]
        entries.append({"type": e[4], "start": struct.unpack_from("<I", e, 8)[0],
                        "size": struct.unpack_from("<I", e, 12)[0]})
    e1, e2 = entries
    start2 = 90 * (sectors // 100)
    if e1["start"] != 8192 or e1["type"] != 0x0C:
        fail("entry 1: %r" % e1)
    if e2["start"] != start2 or e2["type"] != 0x00:
        fail("entry 2: %r, expected start %d" % (e2, start2))
    if e1["start"] + e1["size"] - 1 != start2 - 1:
        fail("entry 1 ends at %d, not %d" % (e1["start"] + e1["size"] - 1, start2 - 1))
    if e2["start"] + e2["size"] != sectors:
        fail("entry 2 ends at %d of %d sectors" % (e2["start"] + e2["size"], sectors))
    out = subprocess.run(["sfdisk", "-J", dev], capture_output=True, text=True)
    if out.returncode != 0:
        fail("sfdisk: " + out.stderr)
    parts = json.loads(out.stdout)["partitiontable"]["partitions"]
    seen = [(p["start"], p["size"], int(p["type"], 16)) for p in parts]
    want = [(e["start"], e["size"], e["type"]) for e in entries]
    if seen != want:
        fail("sfdisk sees %r, the MBR holds %r" % (seen, want))
    print("mbr ok: %d sectors, %r" % (sectors, want))


def folder_ioctl(folder, code, size):
    fd = os.open(folder, os.O_RDONLY)
    try:
        return fcntl.ioctl(fd, code, bytes(size))
    finally:
        os.close(fd)


def main():
    what, arg = sys.argv[1], sys.argv[2]
    if what == "mbr":
        check_mbr(arg)
    elif what == "share":
        print(struct.unpack_from("<4I", folder_ioctl(arg, SEG_INFO_V1, 16))[3])
    elif what == "locked":
        print(struct.unpack_from("<I", folder_ioctl(arg, LCK_INFO_V1, 348))[0])
    else:
        fail("unknown request " + what)


if __name__ == "__main__":
    main()
