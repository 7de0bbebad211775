#!/usr/bin/python3
"""Independent builder and reader of small recording-file-system cards.

Test equipment written from the on-card tables alone (MBR, write-total sector, v2 boot
record, v1 FAT32 boot sector, FSInfo, FAT, 32-byte directory entries); it shares no code
with the C++ core, so the core can be checked against it.

  build --variant {1,2} --out IMAGE [--card-mib N] [--mbr] [--p1-start S] [--p1-mib N]
        [--p2-mib N] [--cluster-kib N] [--label TEXT] [--errlog NAME]
      Writes a sparse card image and prints the intended geometry as key=value lines
      (sector numbers are absolute device sectors of 512 bytes).
  write-total --image IMAGE
      Prints the write-total record before partition 1.
  cat --image IMAGE --variant {1,2} NAME
      Writes the content of file NAME of the folder "system" to stdout.
"""

import argparse
import struct
import sys

SECTOR = 512
MIB = 1 << 20
WRITE_TOTAL_MAGIC = 0x2020BAB0
CORE_VERSION = "v2.42x-240523-Linux-Vexa"
FORMAT_VERSION = "v2.42-230420-Vexa"
EOC = 0x0FFFFFFF

VARIANTS = {
    # partition entry index, end signature, allocation unit in bytes
    1: dict(entry=0, end_sig=0xAA55, alloc_unit=0x40000),
    2: dict(entry=1, end_sig=0x4992, alloc_unit=0x20000),
}


def round_up(value, unit):
    return (value + unit - 1) // unit * unit


# --- directory entries -------------------------------------------------------------------

def check_byte(entry, byte12):
    """Byte 12 of a file/folder entry: marker bit, case bits, 4-bit checksum."""
    def rot(x):
        x &= 15
        return ((x >> 1) | (x << 3)) & 15
    s = 0
    for b in list(entry[0:12]) + list(entry[20:22]) + list(entry[26:32]):
        s = rot(s) + (b >> 4)
        s = rot(s) + (b & 15)
    v = s & 15 or 15
    return (byte12 & ~0x66 & 0xFF) | ((v & 3) << 1) | ((v >> 2) << 5)


def dentry(name11, attr, cluster, size, stamp=(44, 5, 23, 2, 21, 48)):
    year, mon, day, hour, minute, sec = stamp
    t = hour << 11 | minute << 5 | sec // 2
    d = year << 9 | mon << 5 | day
    e = bytearray(32)
    e[0:11] = name11
    e[11] = attr
    struct.pack_into("<HHHHHHHI", e, 14, t, d, d, cluster >> 16, t, d, cluster & 0xFFFF, size)
    e[12] = check_byte(e, 0x80)
    return bytes(e)


def short_name(name):
    base, _, ext = name.upper().partition(".")
    return (base.ljust(8) + ext.ljust(3)).encode("ascii")


# --- building ----------------------------------------------------------------------------

class Card:
    def __init__(self, path, size):
        self.f = open(path, "w+b")
        self.f.truncate(size)

    def write(self, sector, data):
        self.f.seek(sector * SECTOR)
        self.f.write(data)

    def close(self):
        self.f.close()


def mbr(p1_start, p1_sectors, p2_start, p2_sectors):
    m = bytearray(SECTOR)
    for i, (start, count) in enumerate(((p1_start, p1_sectors), (p2_start, p2_sectors))):
        struct.pack_into("<B3sB3sII", m, 446 + 16 * i, 0, b"\0\0\0", 0x0C, b"\0\0\0", start, count)
    struct.pack_into("<H", m, 510, 0xAA55)
    return bytes(m)


def layout(start, sectors, cluster_bytes, alloc_unit):
    """FATs and data area on allocation-unit boundaries, FAT sized by the FAT32 rule."""
    spc = cluster_bytes // SECTOR
    au = alloc_unit // SECTOR
    reserved = au
    fat_sectors = -(-(sectors - reserved) // (128 * spc + 1))
    fat_sectors = round_up(fat_sectors, au)
    fat1 = start + reserved
    fat2 = fat1 + fat_sectors
    data = fat2 + fat_sectors
    clusters = (start + sectors - data) // spc
    return dict(reserved=reserved, fat1=fat1, fat2=fat2, data=data, fat_sectors=fat_sectors,
                num_clusters=clusters + 2, spc=spc)


def v2_boot_record(g, start, sectors, cluster_bits, label):
    r = bytearray(SECTOR)
    r[0:8] = b"TRFS2   "
    struct.pack_into("<IIIIIIIII", r, 8, 9, cluster_bits, sectors, g["num_clusters"], start,
                     g["fat1"], g["fat2"], g["data"], g["fat_sectors"])
    r[44:55] = label
    struct.pack_into("<H", r, 510, 0x4992)
    return bytes(r)


def v1_boot_sector(g, start, sectors, label):
    b = bytearray(SECTOR)
    b[0:3] = b"\xEB\x58\x90"
    b[3:11] = b"MSWIN4.1"
    struct.pack_into("<HBHBHHBHHHII", b, 11, 512, g["spc"], g["reserved"], 2, 0, 0, 0xF8, 0,
                     0, 0, start, sectors)
    struct.pack_into("<IHHIHH", b, 36, g["fat_sectors"], 0, 0, 2, 1, 6)
    b[64] = 0x80
    b[66] = 0x29
    b[71:82] = label
    b[82:90] = b"FAT32   "
    struct.pack_into("<H", b, 510, 0xAA55)
    return bytes(b)


def fsinfo(end_sig):
    s = bytearray(SECTOR)
    struct.pack_into("<I", s, 0, 0x41615252)
    struct.pack_into("<IIII", s, 484, 0x61417272, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    struct.pack_into("<H", s, 510, end_sig)
    return bytes(s)


def build(args):
    v = VARIANTS[args.variant]
    card_sectors = args.card_mib * MIB // SECTOR
    cluster_bytes = args.cluster_kib * 1024
    cluster_bits = cluster_bytes.bit_length() - 1
    label = args.label.encode("ascii")[:11].ljust(11)
    card = Card(args.out, card_sectors * SECTOR)
    if args.mbr:
        p1_start = args.p1_start
        p1_sectors = args.p1_mib * MIB // SECTOR
        p2_start = p1_start + p1_sectors
        p2_sectors = args.p2_mib * MIB // SECTOR if args.p2_mib else card_sectors - p2_start
        card.write(0, mbr(p1_start, p1_sectors, p2_start, p2_sectors))
        start, sectors = (p1_start, p1_sectors) if v["entry"] == 0 else (p2_start, p2_sectors)
        wt_sector = p1_start - 1
    else:
        start, sectors, wt_sector = 0, card_sectors, 0
    g = layout(start, sectors, cluster_bytes, v["alloc_unit"])
    if args.variant == 2:
        first = v2_boot_record(g, start, sectors, cluster_bits, label)
    else:
        first = v1_boot_sector(g, start, sectors, label)
    card.write(start, first + fsinfo(v["end_sig"]) + bytes(4 * SECTOR) + first[:SECTOR])

    # FAT: media and reserved entries, the root (2), the folder "system" (3), the log (4).
    fat = [0x0FFFFFF8, EOC, EOC, EOC]
    data_of = lambda clu: g["data"] + (clu - 2) * g["spc"]
    root = dentry(short_name("system").ljust(11), 0x12, 3, 0)
    system = dentry(b".          ", 0x10, 3, 0) + dentry(b"..         ", 0x10, 0, 0)
    errlog_cluster = 0
    if args.errlog:
        errlog_cluster = 4
        fat.append(EOC)
        header = ("Initialized. (%s, %s)\r\n" % (CORE_VERSION, FORMAT_VERSION)).encode()
        card.write(data_of(errlog_cluster), header)
        system += dentry(short_name(args.errlog), 0x22, errlog_cluster, len(header))
    card.write(g["fat1"], struct.pack("<%dI" % len(fat), *fat))
    card.write(data_of(2), root)
    card.write(data_of(3), system)
    card.close()

    out = dict(variant=args.variant, part_start=start, part_sectors=sectors, wt_sector=wt_sector,
               sector_bits=9, cluster_bits=cluster_bits, fat1=g["fat1"], fat2=g["fat2"],
               data=g["data"], fat_sectors=g["fat_sectors"], num_clusters=g["num_clusters"],
               label=label.decode(), errlog_cluster=errlog_cluster)
    for k, val in out.items():
        print("%s=%s" % (k, val))


# --- reading -----------------------------------------------------------------------------

class Image:
    def __init__(self, path):
        self.f = open(path, "rb")

    def sector(self, n, count=1):
        self.f.seek(n * SECTOR)
        return self.f.read(count * SECTOR)


def find_volume(img, variant):
    s0 = img.sector(0)
    if s0[0] in (0xE9, 0xEB) or (variant == 2 and s0[0:8] == b"TRFS2   "):
        return 0
    entry = VARIANTS[variant]["entry"]
    start, count = struct.unpack_from("<II", s0, 446 + 16 * entry + 8)
    if struct.unpack_from("<H", s0, 510)[0] != 0xAA55 or count == 0:
        raise SystemExit("no volume of variant %d" % variant)
    return start


def geometry(img, variant):
    start = find_volume(img, variant)
    b = img.sector(start)
    if variant == 2:
        _, cbits, _, ncl, _, fat1, _, data, _ = struct.unpack_from("<9I", b, 8)
        spc = (1 << cbits) // SECTOR
    else:
        bps, spc, reserved, nfats = struct.unpack_from("<HBHB", b, 11)
        fatsz = struct.unpack_from("<I", b, 36)[0]
        fat1 = start + reserved
        data = fat1 + 2 * fatsz
    return dict(fat1=fat1, data=data, spc=spc)


def read_chain(img, g, first, size):
    out = bytearray()
    clu = first
    while clu < 0x0FFFFFF8 and len(out) < size:
        out += img.sector(g["data"] + (clu - 2) * g["spc"], g["spc"])
        fat_sector = img.sector(g["fat1"] + clu * 4 // SECTOR)
        clu = struct.unpack_from("<I", fat_sector, clu * 4 % SECTOR)[0]
    return bytes(out[:size])


def cat(args):
    img = Image(args.image)
    g = geometry(img, args.variant)
    folder = img.sector(g["data"] + (3 - 2) * g["spc"], g["spc"])
    want = short_name(args.name)
    for off in range(0, len(folder), 32):
        e = folder[off:off + 32]
        if e[0] == 0:
            break
        if e[0] == 0xE5 or e[11] == 0x0F or e[0:11] != want:
            continue
        hi, lo, size = struct.unpack_from("<H", e, 20)[0], struct.unpack_from("<H", e, 26)[0], \
            struct.unpack_from("<I", e, 28)[0]
        sys.stdout.buffer.write(read_chain(img, g, hi << 16 | lo, size))
        return
    raise SystemExit("no file %s in the folder system" % args.name)


def write_total(args):
    img = Image(args.image)
    s0 = img.sector(0)
    p1_start = struct.unpack_from("<I", s0, 446 + 8)[0]
    rec = img.sector(p1_start - 1)
    print("magic=0x%08x" % struct.unpack_from("<I", rec, 0)[0])
    print("end_signature=0x%04x" % struct.unpack_from("<H", rec, 510)[0])
    for i, off in enumerate((432, 448)):
        count, log, mb, reserved = struct.unpack_from("<4I", rec, off)
        print("slot%d=%d,%d,%d,%d" % (i, count, log, mb, reserved))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("--variant", type=int, choices=(1, 2), required=True)
    b.add_argument("--out", required=True)
    b.add_argument("--card-mib", type=int, default=640)
    b.add_argument("--mbr", action="store_true")
    b.add_argument("--p1-start", type=int, default=8192)
    b.add_argument("--p1-mib", type=int, default=64)
    b.add_argument("--p2-mib", type=int, default=0)
    b.add_argument("--cluster-kib", type=int, default=32)
    b.add_argument("--label", default="NO NAME")
    b.add_argument("--errlog", default="")
    w = sub.add_parser("write-total")
    w.add_argument("--image", required=True)
    c = sub.add_parser("cat")
    c.add_argument("--image", required=True)
    c.add_argument("--variant", type=int, choices=(1, 2), required=True)
    c.add_argument("name")
    args = p.parse_args()
    {"build": build, "write-total": write_total, "cat": cat}[args.cmd](args)


if __name__ == "__main__":
    main()
