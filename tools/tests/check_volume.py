#!/usr/bin/python3
"""Independent check of a volume that mkfs.trfs or mkfs.trfs2 wrote.

Recomputes the geometry and the layout from the device size and the format configuration
file alone, then compares every field of the boot sectors, the FAT chains, the directory
entries, the eight system files with their record checksums and the journal block with
what it finds on the volume. Record layouts and checksums come from the independent image
builder (tests/trfs/trfs_image.py); nothing here shares code with the C++ tools.

  check_volume.py IMAGE VARIANT CONFIG      exit 0 when the volume is as expected
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.environ.get("DASHCAM_SOURCE", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..")), "tests", "trfs"))
import trfs_image as ti  # noqa: E402

SECTOR = 512
EOC = 0x0FFFFFFF
CLASS_FILES = [250, 500, 1000, 2000, 4000, 8000, 16000, 32000]
CLASS_USR = [512, 1024, 2048, 4096, 8192, 16384, 32768, 65536]
DEFAULT_DIRS = [("/normal", 0, 50), ("/event", 1, 20), ("/parking", 2, 20), ("/motion", 4, 10),
                ("/camcorder", 5, 0), ("/myfolder", 6, 0)]
SYS_FILES = [("$VXC_LOG.FL$", 4096), ("$VXC_CFG.FL$", 64), ("$VXC_REC.FL$", 2368),
             ("$VXC_SEG.FL$", 288), ("$VXC_FLD.FL$", 2176), ("$VXC_FWI.FL$", 4352),
             ("$VXC_SYS.FL$", 4352), ("$VXC_ERL.FL$", 128)]
SUFFIX = {0: {0: "_F_", 1: "_R_", 4: "_S_"}, 1: {5: "_"}, 2: {0: "_FO_", 5: "_FR_"}}
LETTERS = "NEPIMC"


class Fail(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Fail(what)


def eq(got, want, what):
    if got != want:
        raise Fail("%s: got %r, expected %r" % (what, got, want))


def ceil_div(a, b):
    return -(-a // b)


def round_up(v, unit):
    return ceil_div(v, unit) * unit


def capa_index(nbytes):
    mib, gib = 1 << 20, 1 << 30
    if nbytes <= 512 * mib or nbytes > 1024 * gib:
        raise Fail("capacity %d outside the classes" % nbytes)
    k = 0
    while nbytes > (8 * gib << k):
        k += 1
    return k


def read_config(path):
    """The few values the layout depends on, from a well-formed configuration file."""
    cfg = dict(label="", cluster=65536, usr=None, cam=1024, myf=1024, files=None, errlog="",
               fw=[], sys=[], dirs=[list(d) for d in DEFAULT_DIRS], name_set=0, ext=1,
               cam_files=0, usr_class={}, files_class={})
    shares = {"N": 0, "E": 1, "P": 2, "M": 4, "C": 5}
    for line in open(path):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, _, value = line.partition("=")
        key, value = key.strip().lower(), value.strip()
        if key == "volumelabel":
            cfg["label"] = value[:11]
        elif key == "clustersize":
            cfg["cluster"] = int(value)
        elif key == "segmentsize.user":
            cfg["usr"] = int(value)
        elif key == "segmentsize.camcorder":
            cfg["cam"] = int(value)
        elif key == "segmentsize.myfolder":
            cfg["myf"] = int(value)
        elif key == "maxfilesperdir":
            cfg["files"] = int(value)
        elif key == "errorlogfile":
            cfg["errlog"] = value[:59]
        elif key == "add.fw_file":
            cfg["fw"].append(value)
        elif key == "add.sysfile":
            cfg["sys"].append(value)
        elif key == "add.userdir":
            cfg["dirs"].append([value[:55], 255, 0])
        elif key.startswith("proportion."):
            k = shares[key[-1].upper()]
            for d in cfg["dirs"]:
                if d[1] == k:
                    d[2] = int(value)
        elif key == "select.filenameset":
            cfg["name_set"] = int(value)
        elif key == "select.filenameext":
            cfg["ext"] = int(value)
        elif key == "maxfilesincamcorder":
            cfg["cam_files"] = int(value)
    return cfg


def suffixes(name_set, ext, rtype):
    out = []
    for slot in range(6):
        base = SUFFIX[name_set].get(slot)
        if base is None:
            out.append(("", ""))
        else:
            e = base + LETTERS[rtype]
            out.append((e + (".avi", ".mp4")[ext], e + ".tmp"))
    return out


def expected_layout(sectors, variant, cfg):
    cs = cfg["cluster"]
    spc = cs // SECTOR
    unit = (0x40000 if variant == 1 else 0x20000) // SECTOR
    k = capa_index(sectors * SECTOR)
    fat1 = round_up((4 << 20 if k <= 2 else 16 << 20) // SECTOR, unit)
    fat = ceil_div(sectors - fat1, (256 * spc + 2) // 2)
    fat2 = round_up(fat1 + fat, unit)
    fat = fat2 - fat1
    data = fat2 + fat
    clusters = (sectors - data) // spc + 2
    g = dict(k=k, spc=spc, fat1=fat1, fat2=fat2, fat_sectors=fat, data=data, clusters=clusters)

    dpc = cs // 32
    files = cfg["files"] if cfg["files"] else CLASS_FILES[k]
    usr_mib = cfg["usr"] if cfg["usr"] else CLASS_USR[k]
    epf = []
    for t in range(6):
        longest = max(18 + len(s) for s, _ in suffixes(cfg["name_set"], cfg["ext"], t) if s)
        epf.append((longest + 12) // 13 + 1)
    dclus = [ceil_div(files * e, dpc) for e in epf]
    rows = cfg["dirs"]
    S = sum(dclus[key] for _, key, _ in rows if key < 6)
    n2 = 2 * sum(1 for _, key, _ in rows if key >= 6)
    h = 3 + S + n2
    al = max(8, 131072 // cs)
    A = round_up(h, al)
    U = (usr_mib << 20) // cs
    M = (cfg["myf"] << 20) // cs if any(key == 6 for _, key, _ in rows) else 0
    C = (cfg["cam"] << 20) // cs if any(key == 5 for _, key, _ in rows) else 0
    W = clusters - 2 - A - U - M - C
    sys_first, nxt = {}, A + 2
    for name, size in SYS_FILES:
        sys_first[name] = nxt
        nxt += (size - 1) // cs + 1
    segs = [dict(id=0, type=0, key=255, fld=255, dir=0, fe=-1, le=-1, first=2, last=A + 1,
                 share=0, fc=0, lc=A + 1),
            dict(id=1, type=1, key=255, fld=255, dir=0, fe=-1, le=-1, first=A + 2,
                 last=A + 1 + U, share=0, fc=U - (nxt - A - 2), lc=nxt - 1),
            dict(id=2, type=1, key=6, fld=255, dir=0, fe=-1, le=-1, first=A + 2 + U,
                 last=A + 1 + U + M, share=0, fc=M, lc=A + 1 + U)]
    root_clus = A - h + 2
    flds = [dict(name="/", kind=1, seg=1, groups=(255, 255), dir=2, clus=root_clus),
            dict(name="/system", kind=1, seg=1, groups=(255, 255), dir=3, clus=1)]
    d = A - h + 5
    last = segs[2]["last"]
    for name, key, share in rows:
        fid = len(flds)
        if key == 255:
            flds.append(dict(name=name, kind=1, seg=1, groups=(255, 255), dir=d, clus=2))
            d += 2
        elif key == 6:
            flds.append(dict(name=name, kind=1, seg=2, groups=(255, 255), dir=d, clus=2))
            segs[2].update(fld=fid, dir=d)
            d += 2
        else:
            K = C if key == 5 and share == 0 else W * share // 100
            K = K // al * al
            e = epf[key]
            le = dclus[key] * dpc - 1
            le -= (le - 1) % (5 * e)
            le -= 25 * e
            sid = len(segs)
            segs.append(dict(id=sid, type=2, key=key, fld=fid, dir=d, fe=2, le=le, first=last + 1,
                             last=last + K, share=share, fc=K, lc=last, rec=True))
            last += K
            flds.append(dict(name=name, kind=2, seg=sid,
                             groups=(6 * key, 18 if key == 2 else 255), dir=d, clus=dclus[key]))
            d += dclus[key]
    X = (clusters - segs[-1]["last"] - 1) // al * al
    if X:
        segs[1]["last"] += X
        segs[1]["fc"] += X
        for s in segs[2:]:
            s["first"] += X
            s["last"] += X
            s["lc"] += X
    return g, dict(A=A, h=h, epf=epf, dclus=dclus, segs=segs, flds=flds, sys_first=sys_first,
                   cs=cs, dpc=dpc)


class Volume:
    def __init__(self, path):
        self.f = open(path, "rb")
        self.f.seek(0, 2)
        self.sectors = self.f.tell() // SECTOR

    def read(self, sector, count=1):
        self.f.seek(sector * SECTOR)
        return self.f.read(count * SECTOR)


def check_boot(vol, variant, g, cfg, lay):
    s0 = vol.read(0)
    label = (cfg["label"].upper() if cfg["label"] else "NO NAME").encode().ljust(11)
    cbits = lay["cs"].bit_length() - 1
    if variant == 2:
        eq(s0[0:8], b"TRFS2   ", "marker")
        got = struct.unpack_from("<9I", s0, 8)
        eq(got, (9, cbits, vol.sectors, g["clusters"], 0, g["fat1"], g["fat2"], g["data"],
                 g["fat_sectors"]), "boot record fields")
        eq(s0[44:55], label, "label")
        eq(struct.unpack_from("<H", s0, 510)[0], 0x4992, "end signature")
        expect(not any(s0[55:510]), "boot record: unlisted bytes not zero")
    else:
        expect(s0[0:3] in (b"\xEB\x58\x90",) or s0[0] == 0xE9, "jump")
        eq(s0[3:11], b"MSWIN4.1", "OEM name")
        bps, spc, reserved, nfats = struct.unpack_from("<HBHB", s0, 11)
        eq((bps, spc, reserved, nfats), (512, g["spc"], g["fat1"], 2), "BPB")
        eq(s0[21], 0xF8, "media")
        eq(struct.unpack_from("<III", s0, 28), (0, vol.sectors, g["fat_sectors"]), "sizes")
        eq(struct.unpack_from("<IHH", s0, 44), (2, 1, 6), "root, FSInfo, backup")
        eq((s0[64], s0[66]), (0x80, 0x29), "drive number and signature")
        eq(s0[71:82], label, "label")
        eq(s0[82:90], b"FAT32   ", "type")
        eq(struct.unpack_from("<H", s0, 510)[0], 0xAA55, "end signature")
    info = vol.read(1)
    eq(info[0:4], b"RRaA", "FSInfo lead")
    eq(info[484:488], b"rrAa", "FSInfo struct")
    eq(struct.unpack_from("<II", info, 488), (0xFFFFFFFF, 0xFFFFFFFF), "FSInfo counts")
    eq(struct.unpack_from("<H", info, 510)[0], 0x4992 if variant == 2 else 0xAA55, "FSInfo end")
    expect(not any(vol.read(2, 4)), "sectors 2 to 5 not zero")
    eq(vol.read(6), s0, "backup boot sector")


def fat_entry(vol, g, clu):
    s = vol.read(g["fat1"] + clu * 4 // SECTOR)
    return struct.unpack_from("<I", s, clu * 4 % SECTOR)[0]


def check_chain(vol, g, first, count, what):
    for k in range(count):
        want = first + k + 1 if k + 1 < count else EOC
        eq(fat_entry(vol, g, first + k), want, "%s: FAT[%d]" % (what, first + k))


def cluster(vol, g, clu):
    return vol.read(g["data"] + (clu - 2) * g["spc"], g["spc"])


def entries_of(data):
    return [data[i:i + 32] for i in range(0, len(data), 32)]


def check_short(e, name11, attr, clu, size, what):
    eq(e[0:11], name11, what + ": name")
    eq(e[11], attr, what + ": attribute")
    got_clu = struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
    eq(got_clu, clu, what + ": first cluster")
    eq(struct.unpack_from("<I", e, 28)[0], size, what + ": size")
    eq(e[12] & 0x66, ti.check_byte(e, e[12]) & 0x66, what + ": check byte")
    expect(e[12] & 0x80, what + ": check marker")


def folder_entries(long_name):
    """Short name and the long-name entries the name needs (none for an exact 8.3 name)."""
    base, dot, ext = long_name.partition(".")
    exact = len(base) <= 8 and len(ext) <= 3 and "." not in ext and \
        (long_name == long_name.lower() or long_name == long_name.upper()) and \
        all(c.isalnum() or c in "$_~-" for c in base + ext)
    return exact


def check_dirs(vol, g, lay, cfg):
    # Root: FAT[2] -> 4, chain from 4; entry 0 the label when there is one.
    root_clus = lay["flds"][0]["clus"]
    eq(fat_entry(vol, g, 0), 0x0FFFFFF8, "FAT[0]")
    eq(fat_entry(vol, g, 1), EOC, "FAT[1]")
    eq(fat_entry(vol, g, 2), 4 if root_clus > 1 else EOC, "FAT[2]")
    check_chain(vol, g, 4, root_clus - 1, "root")
    eq(fat_entry(vol, g, 3), EOC, "FAT[3]")
    root = entries_of(cluster(vol, g, 2))
    i = 0
    if cfg["label"]:
        check_short(root[0], cfg["label"].upper().encode().ljust(11), 0x08, 0, 0, "label entry")
        i = 1
    check_short(root[i], b"SYSTEM     ", 0x12, 3, 0, "system entry")
    i += 1
    for f in lay["flds"][2:]:
        leaf = f["name"].rsplit("/", 1)[1]
        while root[i][11] == 0x0F:
            i += 1
        eq(root[i][11], 0x10, "folder %s attribute" % f["name"])
        got = struct.unpack_from("<H", root[i], 26)[0] | struct.unpack_from("<H", root[i], 20)[0] << 16
        eq(got, f["dir"], "folder %s first cluster" % f["name"])
        if folder_entries(leaf):
            eq(root[i][0:11], ti.short_name(leaf), "folder %s short name" % leaf)
        else:
            lfn = ti.lfn_entries(leaf, root[i][0:11])
            n = len(lfn) // 32
            eq(b"".join(root[i - n:i]), lfn, "folder %s long name" % leaf)
        i += 1
        check_chain(vol, g, f["dir"], f["clus"], "folder " + f["name"])
        own = entries_of(cluster(vol, g, f["dir"]))
        check_short(own[0], b".          ", 0x10, f["dir"], 0, f["name"] + " '.'")
        check_short(own[1], b"..         ", 0x10, 0, 0, f["name"] + " '..'")
        if f["kind"] == 2:
            deleted = bytearray(32)
            deleted[0] = 0xE5
            s = 0
            for b in deleted[0:12] + deleted[13:32]:
                s = ((s >> 1) | (s << 7)) & 0xFF
                s = (s + b) & 0xFF
            deleted[12] = s or 255
            for k, e in enumerate(own[2:], 2):
                eq(e, bytes(deleted), "%s entry %d" % (f["name"], k))
    # "system": ".", "..", the eight files, the error log.
    sysd = entries_of(cluster(vol, g, 3))
    check_short(sysd[0], b".          ", 0x10, 3, 0, "system '.'")
    check_short(sysd[1], b"..         ", 0x10, 0, 0, "system '..'")
    for k, (name, size) in enumerate(SYS_FILES):
        first = lay["sys_first"][name]
        check_short(sysd[2 + k], ti.short_name(name), 0x23, first, size, name)
        check_chain(vol, g, first, (size - 1) // lay["cs"] + 1, name)
    rest = sysd[10:]
    if cfg["errlog"]:
        while rest[0][11] == 0x0F:
            rest = rest[1:]
        eq(rest[0][11], 0x23, "error log attribute")
        eq(struct.unpack_from("<I", rest[0], 28)[0], 0, "error log size")
        rest = rest[1:]
    expect(rest[0][0] == 0, "system folder: entry after the last file is not free")


def sys_file(vol, g, lay, name, size):
    return bytes(vol.read(g["data"] + (lay["sys_first"][name] - 2) * g["spc"], ceil_div(size, SECTOR)))[:size]


def check_sys_files(vol, g, lay, cfg):
    cfg_file = sys_file(vol, g, lay, "$VXC_CFG.FL$", 32)
    eq(struct.unpack_from("<H", cfg_file, 2)[0], ti.seg_checksum(cfg_file), "CFG checksum")
    eq(cfg_file[1], 1 if cfg["name_set"] else 0, "CFG combined mode")
    eq(cfg_file[4], cfg["cam_files"], "CFG files in camcorder")
    eq(cfg_file[5:32], ti.FORMAT_VERSION.encode().ljust(27, b"\0"), "CFG format version")

    rec = sys_file(vol, g, lay, "$VXC_REC.FL$", 2368)
    eq(rec[0], 36, "REC count")
    for k in range(36):
        r = rec[64 * (k + 1):64 * (k + 2)]
        t, slot = divmod(k, 6)
        suffix, tmp = suffixes(cfg["name_set"], cfg["ext"], t)[slot]
        eq(struct.unpack_from("<H", r, 2)[0], ti.rec_checksum(r), "REC %d checksum" % k)
        eq((r[0], r[1], r[6], r[7]), (k, len(suffix), t, slot), "REC %d head" % k)
        eq(struct.unpack_from("<I", r, 8)[0], lay["epf"][t], "REC %d entries per file" % k)
        eq(r[16:16 + 2 * len(suffix)], suffix.encode("utf-16-le"), "REC %d suffix" % k)
        eq(r[40:40 + 2 * len(tmp)], tmp.encode("utf-16-le"), "REC %d tmp suffix" % k)

    seg = sys_file(vol, g, lay, "$VXC_SEG.FL$", 288)
    eq(seg[0], len(lay["segs"]), "SEG count")
    for s in lay["segs"]:
        r = seg[32 * (s["id"] + 1):32 * (s["id"] + 2)]
        eq(struct.unpack_from("<H", r, 2)[0], ti.seg_checksum(r), "SEG %d checksum" % s["id"])
        got = (r[0], r[1], r[9], r[10], r[11]) + struct.unpack_from("<5I", r, 12)
        want = (s["id"], s["share"], s["type"], s["key"], s["fld"], s["dir"], s["fe"] & 0xFFFFFFFF,
                s["le"] & 0xFFFFFFFF, s["first"], s["last"])
        eq(got, want, "SEG %d record" % s["id"])

    fld = sys_file(vol, g, lay, "$VXC_FLD.FL$", 2176)
    eq(fld[0], len(lay["flds"]), "FLD count")
    for i, f in enumerate(lay["flds"]):
        r = fld[128 * (i + 1):128 * (i + 2)]
        eq(struct.unpack_from("<H", r, 2)[0], ti.fld_checksum(r), "FLD %d checksum" % i)
        got = (r[0], r[1], r[4], r[5], r[6], r[7]) + struct.unpack_from("<II", r, 8)
        want = (i, len(f["name"]), f["kind"], f["seg"]) + f["groups"] + (f["dir"], f["clus"])
        eq(got, want, "FLD %d record" % i)
        eq(r[16:16 + 2 * len(f["name"])], f["name"].encode("utf-16-le"), "FLD %d name" % i)

    for name, names in (("$VXC_FWI.FL$", cfg["fw"]), ("$VXC_SYS.FL$", cfg["sys"])):
        data = sys_file(vol, g, lay, name, 4352)
        for k, text in enumerate(names + [""]):
            r = data[256 * k:256 * (k + 1)]
            eq((r[0], r[1]), (k, len(text)), "%s entry %d" % (name, k))
            eq(r[4:4 + len(text)], text.encode(), "%s entry %d name" % (name, k))
            eq(struct.unpack_from("<H", r, 2)[0], ti.erl_checksum(r), "%s entry %d checksum" % (name, k))

    erl = sys_file(vol, g, lay, "$VXC_ERL.FL$", 64)
    eq((erl[1], erl[4:4 + len(cfg["errlog"])]), (len(cfg["errlog"]), cfg["errlog"].encode()), "ERL")
    eq(struct.unpack_from("<H", erl, 2)[0], ti.erl_checksum(erl), "ERL checksum")

    blk = sys_file(vol, g, lay, "$VXC_LOG.FL$", 4096)
    ti.parse_journal(blk)  # magic, length and checksum
    segs = [dict(fc=s["fc"], lc=s["lc"], first_ent=s["fe"] if s.get("rec") else 0,
                 first_clu=s["first"]) for s in lay["segs"]]
    eq(blk, ti.fresh_journal(segs), "journal block")


def check(path, variant, cfg_path):
    vol = Volume(path)
    cfg = read_config(cfg_path)
    g, lay = expected_layout(vol.sectors, variant, cfg)
    check_boot(vol, variant, g, cfg, lay)
    # The second FAT stays zero: the core keeps one FAT.
    expect(not any(vol.read(g["fat2"], min(g["fat_sectors"], 64))), "FAT2 not zero")
    check_dirs(vol, g, lay, cfg)
    check_sys_files(vol, g, lay, cfg)
    return g, lay


def main():
    path, variant, cfg_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    try:
        g, lay = check(path, variant, cfg_path)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("OK fat1=%d fat2=%d data=%d clusters=%d A=%d" % (g["fat1"], g["fat2"], g["data"],
                                                            g["clusters"], lay["A"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
