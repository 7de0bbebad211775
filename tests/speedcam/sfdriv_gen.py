#!/usr/bin/python3
"""Generator of the grid-indexed speed-camera file, written from the format description alone.

File: 36-byte header ("VEXA", version, camera, school-zone and parking counts, 16 reserved
bytes); 32-byte camera records (type, limit, then camera point, second and first approach
point, each latitude and longitude x 10^7 and a heading); 10-byte school-zone and parking
records; a 28-byte tail (CRC-32 of everything before it, total length, 16 reserved bytes,
"VEXA"). zlib.crc32 is the CRC oracle.

    sfdriv_gen.py scenario.json -o file.bin
    sfdriv_gen.py --library DIR          the files and tracks the tests use
"""
import argparse
import json
import math
import os
import struct
import zlib

EARTH_M = 6366692.0724


def e7(deg):
    return int(round(deg * 1e7))


def point(p):
    lat, lon, hdg = p
    return struct.pack("<iiH", e7(lat), e7(lon), hdg)


def destination(lat, lon, bearing, metres):
    """The point `metres` from (lat, lon) along the initial bearing (degrees)."""
    d = metres / EARTH_M
    p1, l1, b = math.radians(lat), math.radians(lon), math.radians(bearing)
    p2 = math.asin(math.sin(p1) * math.cos(d) + math.cos(p1) * math.sin(d) * math.cos(b))
    l2 = l1 + math.atan2(math.sin(b) * math.sin(d) * math.cos(p1), math.cos(d) - math.sin(p1) * math.sin(p2))
    return math.degrees(p2), math.degrees(l2)


def camera_on_road(lat, lon, heading, type_, limit, first=300, second=150):
    """A camera at (lat, lon) on a straight road travelled along `heading`, with its approach
    points `first` and `second` metres before it."""
    back = (heading + 180) % 360
    a1 = destination(lat, lon, back, first)
    a2 = destination(lat, lon, back, second)
    return dict(type=type_, limit=limit, cam=[lat, lon, heading], approach2=[*a2, heading],
                approach1=[*a1, heading])


def build(scn, counts=None, tail_len=None):
    cams, schools, parks = scn.get("cameras", []), scn.get("schools", []), scn.get("parks", [])
    n = counts or (len(cams), len(schools), len(parks))
    body = struct.pack("<4siiii16s", b"VEXA", scn.get("version", 1), *n, b"\0" * 16)
    for c in cams:
        body += struct.pack("<BB", ord(c["type"]), c["limit"]) + point(c["cam"]) + point(c["approach2"]) + \
            point(c["approach1"])
    for p in schools + parks:
        body += point(p)
    total = len(body) + 28 if tail_len is None else tail_len
    return body + struct.pack("<II16s4s", zlib.crc32(body) & 0xFFFFFFFF, total, b"\0" * 16, b"VEXA")


def approach_scenario():
    return dict(version=2405, cameras=[
        camera_on_road(37.5665, 126.9780, 0, "A", 60),
        camera_on_road(37.6000, 127.0500, 90, "T", 80),
        camera_on_road(35.1796, 129.0756, 180, "S", 50),
        camera_on_road(35.1800, 129.0900, 270, "B", 30),
    ], schools=[[37.4000, 127.1000, 45]], parks=[[37.5000, 127.0000, 10], [37.5001, 127.0001, 200]])


def track(lat, lon, heading, before, after, step=10, speed=60):
    """Query lines along a straight road through (lat, lon): from `before` metres ahead of
    the point to `after` metres past it."""
    back = (heading + 180) % 360
    out = []
    for d in range(-before, after + 1, step):
        p = destination(lat, lon, back, -d) if d < 0 else destination(lat, lon, heading, d)
        out.append([1, round(p[0], 7), round(p[1], 7), heading, speed])
    return out


def library(out):
    os.makedirs(out, exist_ok=True)
    scn = approach_scenario()
    good = build(scn)

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    write("approach.bin", good)
    flipped = bytearray(good)
    flipped[40] ^= 0x01
    write("flipped.bin", bytes(flipped))
    # One camera more in the header, CRC recomputed: only the size equation refuses it.
    inflated = bytearray(build(scn, counts=(len(scn["cameras"]) + 1, 1, 2)))
    body = bytes(inflated[:-28])
    struct.pack_into("<I", inflated, len(inflated) - 28, zlib.crc32(body) & 0xFFFFFFFF)
    write("inflated.bin", bytes(inflated))
    write("huge_count.bin", build(scn, counts=(0x7FFFFFFF, 1, 2)))
    write("tail_length.bin", build(scn, tail_len=len(good) + 1))
    write("empty.bin", build(dict(version=3)))
    with open(os.path.join(out, "approach_track.json"), "w") as f:
        json.dump(dict(camera=scn["cameras"][0], queries=track(37.5665, 126.9780, 0, 500, 400)), f)
    with open(os.path.join(out, "scenario.json"), "w") as f:
        json.dump(scn, f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("scenario", nargs="?")
    ap.add_argument("-o", "--output")
    ap.add_argument("--library", metavar="DIR")
    a = ap.parse_args()
    if a.library:
        library(a.library)
    elif a.scenario and a.output:
        with open(a.scenario) as f:
            data = build(json.load(f))
        with open(a.output, "wb") as f:
            f.write(data)
    else:
        ap.error("nothing to do")


if __name__ == "__main__":
    main()
