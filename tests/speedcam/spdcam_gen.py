#!/usr/bin/python3
"""Speed-camera database generator and decoder, written from the format description alone.

A scenario (JSON) names the grid (scale, cell sizes, optional box) and the sites: each site is
one node (camera type, limit, flags) with the polylines of the roads that approach it; every
point of a polyline becomes one link (class, direction code, match radius). The generator turns
coordinates into cells and offsets, places the links in the link table so that every link lies
on the cell chain that starts at its home slot (cell mod link count; coalesced chains), packs
the bit fields, sets the total length and a checksum word that makes the 16-bit sum zero, and
wraps the database in its container. Several containers make a "speedcam.tar.gz".

The decoder reads a container or a bare database back: header, every node and link, each
link's point, every node list and every cell chain (walks bounded by the link count).

    spdcam_gen.py scenario.json -o speedcam.bin         container
    spdcam_gen.py scenario.json --db -o spdcamDB.dat    bare database
    spdcam_gen.py --decode speedcam.bin                 decoder output as JSON
    spdcam_gen.py --library DIR                         fixtures, hostile corpus, archives
    spdcam_gen.py --drive drive.json --replay gps-log.nmea --stream drive.stream
                                                        a drive for the replay file and for the
                                                        GPS receiver simulator

A drive (JSON): {"path": [[lat, lon], ...], "speed_kmh": 120, "start": "2026-03-01T12:00:00",
"cold": 0, "tail_s": 0}: the vehicle moves along the polyline at constant speed, one fix a
second, from the first point to the last (then stands for tail_s seconds). The replay file holds
one "$GPRMC" line a second (speed in whole knots, course in whole degrees); the stream holds one
burst a second ($GPRMC, $GPGGA, $GPGSA with a 3-D fix), bursts separated by a line "#".
"""
import argparse
import datetime as dt
import io
import math
import json
import os
import struct
import sys
import tarfile

NO_LINK = 0x3FFFF
HEADER = 56
CONTAINER = 36
CHECK_WORD_AT = 8  # a reserved header word carries the checksum

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
DRIVES = os.path.join(HERE, "drives")


# --- scenario -> tables ------------------------------------------------------------------------

def coord(deg, scale):
    """Degrees -> database units (minutes x scale), truncated toward zero."""
    return int(deg * 60 * scale)


def point_spec(p, poly):
    if isinstance(p, dict):
        at = p["at"]
        cls, dirc, rad = p.get("class", poly.get("class", 0)), p.get(
            "direction", poly.get("direction", 0)), p.get("radius", poly.get("radius", 4))
    else:
        at, cls, dirc, rad = p, poly.get("class", 0), poly.get("direction", 0), poly.get("radius", 4)
    assert cls in range(0, 29, 4), cls
    assert dirc in (0x00, 0x20, 0x40, 0x60), dirc
    assert 0 <= rad <= 15, rad
    return at, cls, dirc, rad


def build(scn):
    """Scenario dict -> (header dict, node list, link list in table order)."""
    scale = scn.get("scale", 100)
    cell_a, cell_b = scn.get("cell", [200, 200])
    assert 1 <= cell_a <= 256 and 1 <= cell_b <= 256, "offsets are single bytes"
    pts = []  # (site, polyline, A, B, class, dir, radius, poly_end)
    for s, site in enumerate(scn["sites"]):
        polys = site["polylines"]
        for pi, poly in enumerate(polys):
            for k, p in enumerate(poly["points"]):
                at, cls, dirc, rad = point_spec(p, poly)
                end = k == len(poly["points"]) - 1 and pi != len(polys) - 1
                pts.append([s, pi, coord(at[0], scale), coord(at[1], scale), cls, dirc, rad, end])
    if "box" in scn:
        (la0, lo0), (la1, lo1) = scn["box"]
        min_a, min_b, max_a, max_b = coord(la0, scale), coord(lo0, scale), coord(la1, scale), coord(lo1, scale)
    else:
        min_a = min(p[2] for p in pts) - cell_a
        min_b = min(p[3] for p in pts) - cell_b
        max_a = max(p[2] for p in pts) + cell_a
        max_b = max(p[3] for p in pts) + cell_b
    rows = (max_a - min_a) // cell_a + 1
    cols = (max_b - min_b) // cell_b + 1 + 1
    hdr = dict(version=scn.get("db_version", 1), cellA=cell_a, cellB=cell_b, minA=min_a, minB=min_b,
               gridRows=scn.get("grid_rows", rows), gridCols=scn.get("grid_cols", cols),
               maxA=max_a, maxB=max_b, scale=scale)
    links = []
    for s, pi, a, b, cls, dirc, rad, end in pts:
        assert min_a <= a and min_b <= b, "point below the box"
        row, off_a = divmod(a - min_a, cell_a)
        col, off_b = divmod(b - min_b, cell_b)
        cell = row * (hdr["gridCols"] - 1) + col
        assert cell < 1 << 30
        links.append(dict(site=s, cls=cls, dir=dirc, radius=rad, end=end, cell=cell, off_a=off_a, off_b=off_b))
    slots = place(links)
    nodes = []
    for s, site in enumerate(scn["sites"]):
        mine = [i for i, ln in enumerate(links) if ln["site"] == s]
        for j, i in enumerate(mine):
            last = j == len(mine) - 1
            links[i]["last"] = last
            links[i]["next"] = s if last else slots[mine[j + 1]]
        limit = site.get("limit", 0)
        assert limit % 10 == 0 and 0 <= limit // 10 <= 15
        nodes.append(dict(first=slots[mine[0]] if mine else NO_LINK, limit=limit // 10,
                          flag_a=bool(site.get("flag_a")), flag_b=bool(site.get("flag_b")),
                          type=site.get("type", 0), plus5=bool(site.get("plus5"))))
    table = [None] * len(links)
    for i, ln in enumerate(links):
        table[slots[i]] = ln
    return hdr, nodes, table


def place(links):
    """Coalesced chaining: a link takes its home slot (cell mod count) when free, else the
    highest free slot, appended to the end of the chain that passes through its home slot."""
    n = len(links)
    slot_of = [None] * n
    owner = [None] * n
    chain = [NO_LINK] * n
    free = n - 1
    for i, ln in enumerate(links):
        home = ln["cell"] % n
        if owner[home] is None:
            owner[home], slot_of[i] = i, home
            continue
        end = home
        while chain[end] != NO_LINK:
            end = chain[end]
        while owner[free] is not None:
            free -= 1
        owner[free], slot_of[i] = i, free
        chain[end] = free
    for s in range(n):
        links[owner[s]]["chain"] = chain[s]
    return slot_of


# --- packing -----------------------------------------------------------------------------------

def pack_node(n):
    v = n["first"] | n["limit"] << 18 | n["flag_a"] << 22 | n["flag_b"] << 23 | n["type"] << 24 | n["plus5"] << 31
    return struct.pack("<I", v)


def pack_link(ln):
    b = bytearray(12)
    v = ln["next"] & 0x3FFFF
    b[0], b[1], b[2] = v & 0xFF, v >> 8 & 0xFF, v >> 16
    b[2] |= ln["cls"] | ln["dir"] | (0x80 if ln["end"] else 0)
    c = ln["chain"]
    b[3], b[4], b[5] = c & 0xFF, c >> 8 & 0xFF, c >> 16
    b[5] |= ln["radius"] << 2 | (0x40 if ln["last"] else 0)
    cell = ln["cell"]
    b[6], b[7], b[8], b[11] = cell & 0xFF, cell >> 8 & 0xFF, cell >> 16 & 0xFF, cell >> 24 & 0x3F
    b[9], b[10] = ln["off_a"], ln["off_b"]
    return bytes(b)


def pack_header(hdr, total, nodes, links):
    return struct.pack("<Ii12sHHiiIIiiHHI", total, hdr["version"], b"\0" * 12, hdr["cellA"], hdr["cellB"],
                       hdr["minA"], hdr["minB"], hdr["gridRows"], hdr["gridCols"], hdr["maxA"],
                       hdr["maxB"], hdr["scale"], nodes, links)


def sum16(data, words):
    s = 1
    for w in range(words):
        s += data[2 * w] | data[2 * w + 1] << 8
    return s & 0xFFFF


def seal(db, total=None):
    """Sets the checksum word so that 1 + every word below total/2 sums to zero (mod 2^16)."""
    db = bytearray(db)
    total = struct.unpack_from("<I", db, 0)[0] if total is None else total
    struct.pack_into("<H", db, CHECK_WORD_AT, 0)
    s = sum16(db, min(total // 2, len(db) // 2))
    struct.pack_into("<H", db, CHECK_WORD_AT, (-s) & 0xFFFF)
    return bytes(db)


def database(scn, total_delta=0):
    hdr, nodes, links = build(scn)
    total = HEADER + 4 * len(nodes) + 12 * len(links) + total_delta
    body = pack_header(hdr, total, len(nodes), len(links)) + b"".join(map(pack_node, nodes)) + \
        b"".join(map(pack_link, links))
    return seal(body)


def container(db, country="US", unit=0, version=1, payload_len=None):
    head = struct.pack("<4s4siiI16s", b"VEXA", country.encode()[:4], unit, version,
                       len(db) if payload_len is None else payload_len, b"\0" * 16)
    return head + db


def scenario_container(scn, total_delta=0):
    return container(database(scn, total_delta), scn.get("country", "US"), scn.get("speed_unit", 0),
                     scn.get("version", 1))


def archive(members):
    """members: list of (name, bytes) or TarInfo-ready tuples (name, bytes, type, linkname)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.USTAR_FORMAT) as tar:
        for m in members:
            name, data = m[0], m[1]
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if len(m) > 2:
                info.type, info.linkname = m[2], m[3]
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


# --- decoder -----------------------------------------------------------------------------------

class Bad(Exception):
    pass


def decode(data):
    """Container or bare database -> dict of every table, as the reader must see it."""
    out = {}
    if data[:4] == b"VEXA":
        if len(data) < CONTAINER:
            raise Bad("short container")
        country, unit, version, plen = struct.unpack_from("<4siiI", data, 4)
        out["container"] = dict(country=country.rstrip(b"\0").decode("ascii", "replace"), unit=unit,
                                version=version, payload=plen)
        data = data[CONTAINER:CONTAINER + plen]
        if len(data) < plen:
            raise Bad("truncated payload")
    if len(data) < HEADER:
        raise Bad("short header")
    (total, version, _r, cell_a, cell_b, min_a, min_b, rows, cols, max_a, max_b, scale, n_nodes,
     n_links) = struct.unpack_from("<Ii12sHHiiIIiiHHI", data, 0)
    if total // 2 != (HEADER + 4 * n_nodes + 12 * n_links) // 2:
        raise Bad("length")
    if total // 2 * 2 > len(data):
        raise Bad("short data")
    if sum16(data, total // 2) != 0:
        raise Bad("checksum")
    if n_links > NO_LINK or cols < 2 or cell_a == 0 or cell_b == 0:
        raise Bad("header")
    out["header"] = dict(total=total, version=version, cellA=cell_a, cellB=cell_b, minA=min_a, minB=min_b,
                         gridRows=rows, gridCols=cols, maxA=max_a, maxB=max_b, scale=scale,
                         nodeCount=n_nodes, linkCount=n_links)

    def ok(i):
        return i < n_links or i == NO_LINK

    nodes = []
    for k in range(n_nodes):
        v = struct.unpack_from("<I", data, HEADER + 4 * k)[0]
        nodes.append(dict(first=v & 0x3FFFF, limit=v >> 18 & 0xF, flag_a=v >> 22 & 1, flag_b=v >> 23 & 1,
                          type=v >> 24 & 0x7F, plus5=v >> 31))
        if not ok(nodes[-1]["first"]):
            raise Bad("node %d first link" % k)
    base = HEADER + 4 * n_nodes
    links = []
    for i in range(n_links):
        b = data[base + 12 * i: base + 12 * i + 12]
        ln = dict(next=(b[0] | b[1] << 8 | b[2] << 16) & 0x3FFFF, cls=b[2] & 0x1C, dir=b[2] & 0x60,
                  end=b[2] >> 7, chain=(b[3] | b[4] << 8 | b[5] << 16) & 0x3FFFF, radius=b[5] >> 2 & 0xF,
                  last=b[5] >> 6 & 1, cell=b[6] | b[7] << 8 | b[8] << 16 | (b[11] & 0x3F) << 24,
                  off_a=b[9], off_b=b[10])
        if ln["last"]:
            ln["next"] = b[0] | b[1] << 8  # the node index
            if ln["next"] >= n_nodes:
                raise Bad("link %d node" % i)
        elif not ok(ln["next"]):
            raise Bad("link %d next" % i)
        if not ok(ln["chain"]):
            raise Bad("link %d chain" % i)
        ln["a"] = ln["off_a"] + ln["cell"] // (cols - 1) * cell_a + min_a
        ln["b"] = ln["off_b"] + ln["cell"] % (cols - 1) * cell_b + min_b
        links.append(ln)
    for k, nd in enumerate(nodes):
        nd["links"] = node_walk(links, nd["first"])
    out["nodes"], out["links"] = nodes, links
    out["cells"] = {str(c): cell_walk(links, c) for c in sorted({ln["cell"] for ln in links})}
    return out


def node_walk(links, first):
    seq, i = [], first
    while i != NO_LINK and len(seq) < len(links):
        seq.append(i)
        if links[i]["last"]:
            break
        i = links[i]["next"]
    return seq


def cell_walk(links, cell):
    if not links:
        return []
    seq, i, steps = [], cell % len(links), 0
    while i != NO_LINK and steps < len(links):
        if links[i]["cell"] == cell:
            seq.append(i)
        i = links[i]["chain"]
        steps += 1
    return seq


def check_reachable(dec):
    """Every link lies on its own cell's chain and on its node's list."""
    for i, ln in enumerate(dec["links"]):
        if i not in dec["cells"][str(ln["cell"])]:
            raise Bad("link %d not on the chain of cell %d" % (i, ln["cell"]))
    seen = sorted(i for nd in dec["nodes"] for i in nd["links"])
    if seen != list(range(len(dec["links"]))):
        raise Bad("node lists do not cover the link table")


# --- drives ------------------------------------------------------------------------------------

EARTH_M = 6371008.8


def _flat(p, q):
    """(north, east) metres from p to q on a local flat earth."""
    lat0 = math.radians((p[0] + q[0]) / 2)
    north = math.radians(q[0] - p[0]) * EARTH_M
    east = math.radians(q[1] - p[1]) * EARTH_M * math.cos(lat0)
    return north, east


def drive_fixes(drv):
    """[(lat, lon, course degrees, speed km/h)] one a second along the path."""
    path = drv["path"]
    speed = drv["speed_kmh"]
    step = speed / 3.6
    fixes = []
    seg, along = 0, 0.0
    while seg < len(path) - 1:
        p, q = path[seg], path[seg + 1]
        north, east = _flat(p, q)
        length = math.hypot(north, east)
        if along > length:
            along -= length
            seg += 1
            continue
        f = along / length if length else 0.0
        course = math.degrees(math.atan2(east, north)) % 360
        fixes.append((p[0] + (q[0] - p[0]) * f, p[1] + (q[1] - p[1]) * f, course, speed))
        along += step
    last = fixes[-1] if fixes else (path[0][0], path[0][1], 0.0, 0.0)
    for _ in range(drv.get("tail_s", 0)):
        fixes.append((last[0], last[1], last[2], 0.0))
    return fixes


def _nmea_sentence(body):
    value = 0
    for ch in body.encode("ascii"):
        value ^= ch
    return "$%s*%02X" % (body, value)


def _lat(deg):
    h = "N" if deg >= 0 else "S"
    deg = abs(deg)
    d = int(deg)
    return "%02d%07.4f" % (d, (deg - d) * 60), h


def _lon(deg):
    h = "E" if deg >= 0 else "W"
    deg = abs(deg)
    d = int(deg)
    return "%03d%07.4f" % (d, (deg - d) * 60), h


def _start(drv):
    return dt.datetime.strptime(drv.get("start", "2026-03-01T12:00:00"), "%Y-%m-%dT%H:%M:%S")


def replay_text(drv):
    """One $GPRMC line a second: whole knots, whole degrees (the replay file of the alerts)."""
    out = []
    t0 = _start(drv)
    for i, (lat, lon, course, kmh) in enumerate(drive_fixes(drv)):
        when = t0 + dt.timedelta(seconds=i)
        la, lah = _lat(lat)
        lo, loh = _lon(lon)
        body = "GPRMC,%s.000,A,%s,%s,%s,%s,%d,%d,%s,,,A" % (
            when.strftime("%H%M%S"), la, lah, lo, loh, int(kmh / 1.852), int(course),
            when.strftime("%d%m%y"))
        out.append(_nmea_sentence(body))
    return "\n".join(out) + "\n"


def stream_text(drv):
    """One burst a second for the GPS receiver simulator; "cold" seconds without a fix first."""
    bursts = []
    t0 = _start(drv)
    fixes = drive_fixes(drv)
    cold = drv.get("cold", 0)
    prns = ["%02d" % p for p in (3, 6, 9, 12, 15, 18, 21, 24)] + [""] * 4
    for i in range(cold + len(fixes)):
        when = t0 + dt.timedelta(seconds=i)
        hms, date = when.strftime("%H%M%S") + ".000", when.strftime("%d%m%y")
        if i < cold:
            bodies = ["GPRMC,%s,V,,,,,,,%s,,,N" % (hms, date), "GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99"]
        else:
            lat, lon, course, kmh = fixes[i - cold]
            la, lah = _lat(lat)
            lo, loh = _lon(lon)
            bodies = ["GPRMC,%s,A,%s,%s,%s,%s,%.3f,%.2f,%s,,,A" % (
                          hms, la, lah, lo, loh, kmh / 1.852, course, date),
                      "GPGGA,%s,%s,%s,%s,%s,1,08,0.95,35.2,M,18.1,M,," % (hms, la, lah, lo, loh),
                      "GPGSA,A,3,%s,1.80,0.95,1.53" % ",".join(prns)]
        bursts.append("".join(_nmea_sentence(b) + "\r\n" for b in bodies))
    return "#\n".join(bursts) + "#\n"


# --- library -----------------------------------------------------------------------------------

def load_scenario(name):
    with open(os.path.join(FIXTURES, name + ".json")) as f:
        return json.load(f)


def fixture_names():
    return sorted(n[:-5] for n in os.listdir(FIXTURES) if n.endswith(".json"))


def rewrite(db, **fields):
    """Changes header fields of a database and seals it again (a crafted but checksummed file)."""
    offs = dict(total=(0, "I"), nodeCount=(50, "H"), linkCount=(52, "I"), gridCols=(36, "I"),
                cellA=(20, "H"))
    db = bytearray(db)
    for k, v in fields.items():
        at, fmt = offs[k]
        struct.pack_into("<" + fmt, db, at, v)
    return seal(db)


def patch_link(db, index, **fields):
    """Rewrites one link's 18-bit next or chain index and seals the database again."""
    db = bytearray(db)
    n_nodes = struct.unpack_from("<H", db, 50)[0]
    at = HEADER + 4 * n_nodes + 12 * index
    for k, v in fields.items():
        o = 0 if k == "next" else 3
        db[at + o], db[at + o + 1] = v & 0xFF, v >> 8 & 0xFF
        db[at + o + 2] = (db[at + o + 2] & 0xFC) | (v >> 16 & 3)
    return seal(bytes(db[:len(db)]))


def hostile(base_scn):
    """name -> (container bytes, expected SPDCAM_OpenZone result)."""
    db = database(base_scn)
    n_nodes = struct.unpack_from("<H", db, 50)[0]
    good = container(db)
    out = {}
    flipped = bytearray(good)
    flipped[CONTAINER + HEADER + 4 * n_nodes + 5] ^= 0x10
    out["flipped_payload_byte"] = (bytes(flipped), -5)
    odd = database(base_scn, total_delta=1)
    out["odd_total_length"] = (container(odd), 0)
    out["odd_total_length_padded"] = (container(odd + b"\0"), 0)
    out["bad_magic"] = (b"VEXB" + good[4:], -12)
    out["truncated_payload"] = (good[:-7], -14)
    out["short_container_header"] = (good[:20], -11)
    out["huge_payload_length"] = (container(db, payload_len=0xFFFFFFF0), -13)
    out["short_db_header"] = (container(db[:40]), -2)
    out["total_below_tables"] = (container(rewrite(db, total=HEADER)), -3)
    out["total_beyond_payload"] = (container(rewrite(db, total=len(db) + 16)), -3)
    huge = rewrite(db, linkCount=0x40000, total=HEADER + 4 * n_nodes + 12 * 0x40000)
    out["huge_link_count"] = (container(huge), -3)
    short = container(db[:-12])  # one link cut off; the header still counts it
    out["database_shorter_than_total"] = (short, -4)
    out["zero_grid_columns"] = (container(rewrite(db, gridCols=1)), -3)
    n_links = struct.unpack_from("<I", db, 52)[0]
    out["looping_chain"] = (container(patch_link(db, n_links - 1, chain=0)), 0)
    out["chain_out_of_range"] = (container(patch_link(db, 0, chain=n_links)), -3)
    nodes_bad = bytearray(db)
    first = struct.unpack_from("<I", db, HEADER)[0]
    struct.pack_into("<I", nodes_bad, HEADER, (first & ~0x3FFFF) | (n_links + 3))
    out["node_first_out_of_range"] = (container(seal(nodes_bad)), -3)
    # A node's list: a next index past the table, and a last link naming a node that is not there.
    links_at = HEADER + 4 * n_nodes
    last = [i for i in range(n_links) if db[links_at + 12 * i + 5] & 0x40]
    inner = [i for i in range(n_links) if i not in last]
    out["next_out_of_range"] = (container(patch_link(db, inner[0], next=n_links)), -3)
    out["last_link_node_out_of_range"] = (container(patch_link(db, last[0], next=n_nodes)), -3)
    return out


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def library(out):
    os.makedirs(out, exist_ok=True)
    for name in fixture_names():
        scn = load_scenario(name)
        data = scenario_container(scn)
        write(os.path.join(out, name + ".bin"), data)
        with open(os.path.join(out, name + ".json"), "w") as f:
            json.dump(decode(data), f, sort_keys=True)
    hdir = os.path.join(out, "hostile")
    os.makedirs(hdir, exist_ok=True)
    for name, (data, code) in hostile(load_scenario("straight_approach")).items():
        write(os.path.join(hdir, "%s_%d.bin" % (name, code)), data)
    a = scenario_container(load_scenario("straight_approach"))
    b = scenario_container(load_scenario("signal_camera"))
    arch = dict(
        two_zones=[("speedcam_US.bin", a), ("speedcam_GB.bin", b)],
        dot_prefix=[("./speedcam_US.bin", a)],
        with_notes=[("speedcam_US.bin", a), ("notes.txt", b"hello")],
        shell_name=[("a;touch PWNED;bin", a)],
        parent=[("speedcam_US.bin", a), ("../x", a)],
        absolute=[("/tmp/speedcam_US.bin", a)],
        symlink=[("speedcam_US.bin", b"", tarfile.SYMTYPE, "/etc/passwd")],
        hardlink=[("speedcam_US.bin", a), ("speedcam_GB.bin", b"", tarfile.LNKTYPE, "speedcam_US.bin")],
        subfolder=[("sub/speedcam_US.bin", a)],
    )
    ddir = os.path.join(out, "drives")
    os.makedirs(ddir, exist_ok=True)
    for name in sorted(n[:-5] for n in os.listdir(DRIVES) if n.endswith(".json")):
        with open(os.path.join(DRIVES, name + ".json")) as f:
            drv = json.load(f)
        write(os.path.join(ddir, name + ".nmea"), replay_text(drv).encode())
        write(os.path.join(ddir, name + ".stream"), stream_text(drv).encode())
    adir = os.path.join(out, "archives")
    os.makedirs(adir, exist_ok=True)
    for name, members in arch.items():
        write(os.path.join(adir, name + ".tar.gz"), archive(members))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("scenario", nargs="?")
    ap.add_argument("-o", "--output")
    ap.add_argument("--db", action="store_true", help="write the bare database, no container")
    ap.add_argument("--decode", metavar="FILE")
    ap.add_argument("--library", metavar="DIR")
    ap.add_argument("--drive", metavar="DRIVE", help="drive JSON: write --replay and/or --stream")
    ap.add_argument("--replay", metavar="FILE")
    ap.add_argument("--stream", metavar="FILE")
    ap.add_argument("--archive", nargs="+", metavar="SCENARIO",
                    help="write -o as speedcam.tar.gz with one speedcam_<country>.bin per scenario")
    a = ap.parse_args()
    if a.drive:
        with open(a.drive) as f:
            drv = json.load(f)
        if a.replay:
            write(a.replay, replay_text(drv).encode())
        if a.stream:
            write(a.stream, stream_text(drv).encode())
    elif a.decode:
        with open(a.decode, "rb") as f:
            json.dump(decode(f.read()), sys.stdout, sort_keys=True)
        print()
    elif a.library:
        library(a.library)
    elif a.archive:
        members = []
        for path in a.archive:
            with open(path) as f:
                scn = json.load(f)
            members.append(("speedcam_%s.bin" % scn.get("country", "US"), scenario_container(scn)))
        write(a.output, archive(members))
    elif a.scenario and a.output:
        with open(a.scenario) as f:
            scn = json.load(f)
        write(a.output, database(scn) if a.db else scenario_container(scn))
    else:
        ap.error("nothing to do")


if __name__ == "__main__":
    main()
