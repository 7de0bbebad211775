#!/usr/bin/python3
"""Independent builder and reader of small recording-file-system cards.

Test equipment written from the on-card tables alone (MBR, write-total sector, v2 boot
record, v1 FAT32 boot sector, FSInfo, FAT, 32-byte directory entries); it shares no code
with the C++ core, so the core can be checked against it.

  build --variant {1,2} --out IMAGE [--card-mib N] [--mbr] [--p1-start S] [--p1-mib N]
        [--p2-mib N] [--cluster-kib N] [--label TEXT] [--errlog NAME]
        [--sysfiles] [--file-clus N] [--slot-clus A,B,..] [--files-per-folder N]
        [--combined] [--dump-file] [--errlog-empty] [--rec-files N]
        [--files-in-camcorder N] [--camcorder]
        [--fsck-flag N] [--journal-kind K] [--journal-damaged] [--bad-entry {root,rec}]
        [--zero-journal]
      Writes a sparse card image and prints the intended geometry as key=value lines
      (sector numbers are absolute device sectors of 512 bytes). With --sysfiles the card
      carries the eight system files, the segments and the recording folders, and a fresh
      journal block; their places are printed too (sys_<NAME>=first cluster, ...). The
      journal block may carry another check flag, an empty record of another kind, or a
      broken checksum; one folder entry may carry a wrong check value (in the root, or the
      "." entry of the first recording folder). With --zero-journal the journal block's
      snapshot words are all 0. With --rec-files N the folder "/normal" holds N front-camera
      recordings of --file-clus clusters each, one after the other from the start of its
      segment, and the journal's ring words name them (oldest first). --files-in-camcorder sets
      that byte of the configuration file; --camcorder adds the recording folder
      "/camcorder" (recording type 5) after "/event", the three sharing 50, 30 and 20 percent.
  journal --image IMAGE --variant {1,2}
      Parses the journal block and prints every word ("w<index>=<value>") and the fields
      of the pending record and of the snapshot ("<name>=<value>"), after checking magic,
      length and checksum.
  recount --image IMAGE --variant {1,2} [--bitmap FILE]
      Recounts the clusters in use from the folders and files reached from the root and
      checks the FAT (and a dump of the allocation bitmap) against it; exit 1 on any
      difference, each printed as a problem= line. Also prints used_<FOLDER>=N for each folder
      of the root: the clusters of the files below it.
  ring --image IMAGE --variant {1,2}
      Recounts the ring state of every recording segment from the folders, the locked
      files' slot entries and the journal block's group state (oldest and newest file in
      entry order from the gap of free entries, oldest and newest cluster holders from the
      gap of free clusters) and prints each as the segment table line of the core
      ("ring<id>=<line>").
  room --image IMAGE --variant {1,2}
      The free clusters the free count's rules leave out, from the FAT and the journal block's
      ring words: in a recording segment those inside its used run (oldest .. newest cluster,
      given back by a cut or a removal there and counted once the ring passes them) and the
      free run's part past whole allocation units; in the user-folder segment those in
      allocation units not wholly free. Prints room<id>=<free> <left out> per segment and
      left_out=<total>; exit 1, with a problem= line, when a used run ends on a free cluster.
  write-total --image IMAGE
      Prints the write-total record before partition 1.
  cat --image IMAGE --variant {1,2} NAME
      Writes the content of file NAME of the folder "system" to stdout.
  entries --image IMAGE --variant {1,2} --dir CLUSTER [--first I] [--count N]
      Prints entries I .. I + N - 1 of the folder whose chain starts at CLUSTER, one line
      each: "e<index>=<state> attr=0x.. short=<8.3 text> long=<long name> clu=<first
      cluster> size=<bytes>", the state one of unused, deleted, ext, label, dir, file; the
      long name is spelled by the extension entries below a file or folder entry whose
      ordinals and checksum match it.
"""

import argparse
import hashlib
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


# --- system files ------------------------------------------------------------------------
# Written from the record tables alone: each record's layout and its 16-bit checksum.

def rot16_sum(halves):
    s = halves[0]
    for h in halves[1:]:
        s = (((s >> 1) | (s << 15)) & 0xFFFF) + h & 0xFFFF
    return s or 0xFFFF


def halves_of(rec, first, count):
    return [struct.unpack_from("<H", rec, 2 * (first + i))[0] for i in range(count)]


def seg_checksum(rec):
    return rot16_sum(halves_of(rec, 0, 1) + halves_of(rec, 2, 14))


def rec_checksum(rec):
    n = rec[1]
    return rot16_sum(halves_of(rec, 0, 1) + halves_of(rec, 2, 6) + halves_of(rec, 8, n) +
                     halves_of(rec, 20, n))


def fld_checksum(rec):
    n = rec[1]
    return rot16_sum(halves_of(rec, 0, 1) + halves_of(rec, 2, 6) + halves_of(rec, 8, n))


def erl_checksum(rec):
    ln = rec[1]
    return rot16_sum(halves_of(rec, 0, 1) + halves_of(rec, 2, (ln + 1) // 2))


def sealed(rec, checksum):
    rec = bytearray(rec)
    struct.pack_into("<H", rec, 2, checksum(rec))
    return bytes(rec)


def utf16(text, size):
    return text.encode("utf-16-le").ljust(size, b"\0")


REC_LETTERS = "NEPIMC"
SLOT_SUFFIX = {0: "_F_", 1: "_R_", 4: "_S_"}          # file-name set 0
COMBINED_SUFFIX = {0: "_FO_", 5: "_FR_"}               # file-name set 2
# Recording folders of this card: name, recording type, percent of the rest.
REC_FOLDERS = [("/normal", 0, 60), ("/event", 1, 40)]
# With --camcorder: a third recording folder of recording type 5.
CAM_FOLDERS = [("/normal", 0, 50), ("/event", 1, 30), ("/camcorder", 5, 20)]
FILES_PER_FOLDER = 8
LOCK_SLOTS = 25
SYS_NAMES = ["$VXC_CFG.FL$", "$VXC_REC.FL$", "$VXC_SEG.FL$", "$VXC_FLD.FL$", "$VXC_FWI.FL$",
             "$VXC_SYS.FL$", "$VXC_ERL.FL$", "$VXC_LOG.FL$"]
SYS_SIZES = [64, 2368, 288, 2176, 4352, 4352, 128, 4096]
FORMAT_VERSION_TEXT = FORMAT_VERSION
FWI_PATTERNS = ["/*_FW.bin"]
SYS_PATTERNS = ["/system/parkingevent.txt", "/system/dozeevent.txt", "/system/pimpactgevent.txt"]


def suffix_texts(rtype, slot, combined):
    table = COMBINED_SUFFIX if combined else SLOT_SUFFIX
    if slot not in table:
        return "", ""
    base = table[slot] + REC_LETTERS[rtype]
    return base + ".mp4", base + ".tmp"


def rec_file(file_clus, combined, slot_clus=None):
    out = bytearray(SYS_SIZES[1])
    out[0] = 36
    for k in range(36):
        rtype, slot = divmod(k, 6)
        suffix, tmp = suffix_texts(rtype, slot, combined)
        used = suffix != ""     # every type is sized, as the format's size table does
        epf = epf_of(rtype, combined)   # the type's longest name, on all six slots alike
        r = bytearray(64)
        size = slot_clus[slot] if slot_clus else (file_clus if used else 0)
        struct.pack_into("<BBHHBBII", r, 0, k, len(suffix), 0, 0, rtype, slot, epf, size)
        r[16:40] = utf16(suffix, 24)
        r[40:64] = utf16(tmp, 24)
        out[64 * (k + 1):64 * (k + 2)] = sealed(r, rec_checksum)
    return bytes(out)


def epf_of(rtype, combined):
    longest = max(18 + len(suffix_texts(rtype, slot, combined)[0]) for slot in range(6))
    return (longest + 12) // 13 + 1


def seg_record(sid, percent, seg_type, rtype, fld, dir_clu, first_ent, last_ent, first, last):
    r = bytearray(32)
    struct.pack_into("<BBH5sBBBIIIII", r, 0, sid, percent, 0, b"\0" * 5, seg_type, rtype, fld,
                     dir_clu, first_ent & 0xFFFFFFFF, last_ent & 0xFFFFFFFF, first, last)
    return sealed(r, seg_checksum)


def seg_records(segf):
    """The records of a segment file, as seg_record packs them: (sid, percent, 0, reserved,
    seg_type, rtype, fld, dir_clu, first_ent, last_ent, first, last)."""
    return [struct.unpack_from("<BBH5sBBBIIIII", segf, 32 * (k + 1)) for k in range(segf[0])]


def fld_record(fid, ftype, seg, groups, dir_clu, dir_clus, name):
    r = bytearray(128)
    struct.pack_into("<BBHBBBBII", r, 0, fid, len(name), 0, ftype, seg, groups[0], groups[1],
                     dir_clu, dir_clus)
    r[16:128] = utf16(name, 112)
    return sealed(r, fld_checksum)


def name_list(patterns):
    out = bytearray(SYS_SIZES[4])
    for i, text in enumerate(patterns + [""]):
        r = bytearray(256)
        b = text.encode()
        r[0], r[1] = i, len(b)
        r[4:4 + len(b)] = b
        out[256 * i:256 * (i + 1)] = sealed(r, erl_checksum)
    return bytes(out)


def erl_file(name):
    r = bytearray(64)
    b = name.encode()
    r[1] = len(b)
    r[4:4 + len(b)] = b
    out = bytearray(SYS_SIZES[6])
    out[0:64] = sealed(r, erl_checksum)
    return bytes(out)


def cfg_file(combined, files_in_camcorder):
    r = bytearray(32)
    r[1] = 1 if combined else 0
    r[4] = files_in_camcorder
    r[5:32] = FORMAT_VERSION_TEXT.encode().ljust(27, b"\0")
    out = bytearray(SYS_SIZES[0])
    out[0:32] = sealed(r, seg_checksum)
    return bytes(out)


# --- journal block -------------------------------------------------------------------------

LOG_MAGIC = 0x55555555
LOG_KINDS = {
    0: ("LOG_NULL", 660), 1: ("LOG_CREATE_FILE", 1200), 2: ("LOG_WRITE_FILE", 3900),
    3: ("LOG_TRUNC_FILE", 684), 4: ("LOG_COPY_FILE", 1260), 5: ("LOG_AUTO_REMOVE_FILE", 880),
    6: ("LOG_REMOVE", 688), 7: ("LOG_RENAME", 1248), 8: ("LOG_MOVE", 1248),
    9: ("LOG_LOCK_FILE", 996), 10: ("LOG_UNLOCK_FILE", 996), 11: ("LOG_MODIFY_ENTRY", 988),
    12: ("LOG_FREE_CLU_CHAIN", 4068), 13: ("LOG_COPY_CLU_CHAIN", 3884), 16: ("LOG_FSCK_NULL", 660),
    17: ("LOG_FSCK_REMOVE", 688), 18: ("LOG_FSCK_MOVE_FILE", 1248),
    19: ("LOG_FSCK_RELOC_FILE", 1260), 20: ("LOG_FSCK_MODIFY_ENTRY", 988),
    21: ("LOG_FSCK_DELETE_ENTRIES", 672), 22: ("LOG_FSCK_TRUNC_CLU_CHAIN", 664),
    23: ("LOG_FSCK_FREE_CLU_CHAIN", 4068), 24: ("LOG_FSCK_COPY_CLU_CHAIN", 3884),
    25: ("LOG_FSCK_LOST_CLUSTERS", 2268),
}


def log_checksum(words):
    s = 0
    for w in words[0:5] + words[165:words[2] // 4]:
        s = (((s >> 1) | (s << 31)) & 0xFFFFFFFF) + w & 0xFFFFFFFF
    return s


def fresh_journal(segs, write_total_mb=0, rings=None):
    """The block the format writes: no record, the snapshot of the fresh segments (or of the
    ring positions given per segment id: oe, le, oen, len, oc, lc)."""
    w = [0] * 1024
    w[0], w[1], w[2], w[3] = LOG_MAGIC, 0, 660, 0
    blk = bytearray(4096)
    for i, seg in enumerate(segs):
        if i < 3:
            w[38 + i], w[46 + i] = seg["fc"], seg["lc"]
            continue
        ring = [seg["first_ent"] - 1] * 4 + [seg["first_clu"] - 1] * 2
        if rings and i in rings:
            ring = rings[i]
        for row, value in enumerate(ring):
            w[9 + 8 * row + (i - 3)] = value & 0xFFFFFFFF
    for k in range(36):
        w[54 + k] = 0xFFFFFFFF
    w[1022] = write_total_mb
    w[1023] = log_checksum(w)
    struct.pack_into("<1024I", blk, 0, *w)
    for i in range(3, len(segs)):
        for j in range(5):
            blk[345 + 5 * i + j] = 255      # group unused
    return bytes(blk)


def crafted_journal(blk, fsck_flag=0, kind=0, damaged=False):
    """A fresh block with another check flag or pending kind, or with a broken checksum."""
    w = list(struct.unpack("<1024I", blk))
    w[3] = fsck_flag
    w[1], w[2] = kind, LOG_KINDS[kind][1]
    w[1023] = log_checksum(w) ^ (1 if damaged else 0)
    out = bytearray(blk)
    struct.pack_into("<1024I", out, 0, *w)
    return bytes(out)


def spoil_check_byte(entry):
    """The entry with its 4-bit check value changed (every other bit kept)."""
    e = bytearray(entry)
    e[12] ^= 0x02
    return bytes(e)


def zero_journal():
    """The block in its other form: no record, every snapshot word 0 (an empty ring, no
    clusters, no group in use, free counts 0)."""
    w = [0] * 1024
    w[0], w[1], w[2], w[3] = LOG_MAGIC, 0, 660, 0
    w[1023] = log_checksum(w)
    return struct.pack("<1024I", *w)


def lfn_entries(long_name, short11):
    """Long-name extension entries (last first) of the published FAT layout."""
    csum = 0
    for b in short11:
        csum = (((csum >> 1) | (csum << 7)) & 0xFF) + b & 0xFF
    units = [ord(c) for c in long_name] + [0]
    count = (len(long_name) + 12) // 13
    units += [0xFFFF] * (13 * count - len(units))
    out = []
    for k in range(count, 0, -1):
        part = units[13 * (k - 1):13 * k]
        e = bytearray(32)
        e[0] = k | (0x40 if k == count else 0)
        struct.pack_into("<5H", e, 1, *part[0:5])
        e[11], e[12], e[13] = 0x0F, 0, csum
        struct.pack_into("<6H", e, 14, *part[5:11])
        struct.pack_into("<2H", e, 28, *part[11:13])
        out.append(bytes(e))
    return b"".join(out)


def place_rec_files(card, args, rec_dir, seg, fat, chain, data_of):
    """N front recordings in the first recording folder, contiguous from its first cluster.
    Returns the ring words (oe, le, oen, len, oc, lc) and the folder's entries from index 2,
    or None and nothing without files."""
    n = args.rec_files
    if n == 0:
        return None, b""
    name, rtype, dclu, _, first_ent, last_ent = rec_dir
    epf = epf_of(rtype, args.combined)
    suffix = suffix_texts(rtype, 0, args.combined)[0]
    cluster_bytes = (1 << 10) * args.cluster_kib
    entries = bytearray()
    shorts = []
    for k in range(n):
        long_name = "20260101_%06d_00%s" % (100000 + k, suffix)  # 10:00:k, on six digits past 99
        # A lossy 8.3 name carries its entry index as numeric tail, as the format's creators
        # write it (the locked-file table reads the home entry back from it).
        short11 = ("NRM~%d" % (first_ent + (k + 1) * epf - 1)).ljust(8).encode() + b"MP4"
        first = seg["first"] + k * args.file_clus
        chain(first, args.file_clus)
        lfn = lfn_entries(long_name, short11)
        pad = bytes([0xE5]) + bytes(31)
        entries += pad * (epf - 1 - len(lfn) // 32) + lfn
        entries += dentry(short11, 0x20, first, args.file_clus * cluster_bytes,
                          stamp=(46, 1, 1, 10, 0, 2 * k))
        shorts.append(first_ent + (k + 1) * epf - 1)
    assert shorts[-1] <= last_ent and first_ent == 2  # right behind "." and ".."
    last_clu = seg["first"] + n * args.file_clus - 1
    return [shorts[0], shorts[-1], shorts[0], shorts[-1], seg["first"], last_clu], bytes(entries)


def build_system(card, g, args, cluster_bytes):
    """Lays out the folders, segments and system files; returns (fat dict, info dict)."""
    spc = g["spc"]
    n_clusters = g["num_clusters"]
    epc = cluster_bytes // 32
    data_of = lambda clu: g["data"] + (clu - 2) * spc
    clus_for = lambda size: -(-size // cluster_bytes)
    au = max(1, VARIANTS[args.variant]["alloc_unit"] // cluster_bytes)
    fat = {}

    def chain(first, count):
        for k in range(count - 1):
            fat[first + k] = first + k + 1
        fat[first + count - 1] = EOC

    # Directory segment: root (2), system (3), then the recording folders and /myfolder.
    next_clu = 4
    rec_dirs = []
    folders = CAM_FOLDERS if args.camcorder else REC_FOLDERS
    for name, rtype, _ in folders:
        epf = epf_of(rtype, args.combined)
        first_ent = 2
        last_ent = first_ent + args.files_per_folder * epf - 1
        ents = last_ent + 1 + LOCK_SLOTS * epf
        dclus = -(-ents // epc)
        rec_dirs.append((name, rtype, next_clu, dclus, first_ent, last_ent))
        next_clu += dclus
    myf_dir = next_clu
    next_clu += 1
    dir_last = next_clu - 1
    for clu in (2, 3, myf_dir):
        fat[clu] = EOC
    for _, _, dclu, dclus, _, _ in rec_dirs:
        chain(dclu, dclus)
    # User segment: the system files, then room for plain files; on allocation units.
    usr_first = next_clu
    sys_first = {}
    for name, size in zip(SYS_NAMES, SYS_SIZES):
        sys_first[name] = next_clu
        chain(next_clu, clus_for(size))
        next_clu += clus_for(size)
    errlog_cluster = 0
    if args.errlog and not args.errlog_empty:
        errlog_cluster = next_clu
        fat[next_clu] = EOC
        next_clu += 1
    usr_last = round_up(next_clu - 2 + args.usr_clus, au) + 2 - 1
    myf_first, myf_last = usr_last + 1, usr_last + args.myf_units * au
    # Recording segments share the rest by percent, on allocation units.
    rest_first = myf_last + 1
    rest = (n_clusters - rest_first) // au * au
    segs = [
        dict(id=0, seg_type=0, rtype=255, fld=255, first=2, last=dir_last, fc=0, lc=dir_last),
        dict(id=1, seg_type=1, rtype=255, fld=1, first=usr_first, last=usr_last,
             fc=usr_last - next_clu + 1, lc=next_clu - 1),
        dict(id=2, seg_type=1, rtype=6, fld=2 + len(folders), first=myf_first, last=myf_last,
             fc=myf_last - myf_first + 1, lc=myf_first - 1),
    ]
    start = rest_first
    for k, (name, rtype, dclu, dclus, first_ent, last_ent) in enumerate(rec_dirs):
        percent = folders[k][2]
        size = rest * percent // 100 // au * au
        segs.append(dict(id=3 + k, seg_type=2, rtype=rtype, fld=2 + k, first=start,
                         last=start + size - 1, dir_clu=dclu, first_ent=first_ent,
                         last_ent=last_ent, percent=percent, fc=size, lc=start - 1,
                         first_clu=start))
        start += size
    seg_file = bytearray(SYS_SIZES[2])
    seg_file[0] = len(segs)
    for s in segs:
        rec = seg_record(s["id"], s.get("percent", 0), s["seg_type"], s["rtype"], s["fld"],
                         s.get("dir_clu", 0), s.get("first_ent", -1), s.get("last_ent", -1),
                         s["first"], s["last"])
        seg_file[32 * (s["id"] + 1):32 * (s["id"] + 2)] = rec
    flds = [fld_record(0, 1, 1, (255, 255), 2, 1, "/"),
            fld_record(1, 1, 1, (255, 255), 3, 1, "/system")]
    for k, (name, rtype, dclu, dclus, _, _) in enumerate(rec_dirs):
        flds.append(fld_record(2 + k, 2, 3 + k, (6 * rtype, 255), dclu, dclus, name))
    flds.append(fld_record(len(flds), 1, 2, (255, 255), myf_dir, 1, "/myfolder"))
    fld_file = bytearray(SYS_SIZES[3])
    fld_file[0] = len(flds)
    for i, rec in enumerate(flds):
        fld_file[128 * (i + 1):128 * (i + 2)] = rec
    for s in segs:
        s["first_clu"], s["first_ent"] = s["first"], s.get("first_ent", 0)
    slot_clus = [int(x) for x in args.slot_clus.split(",")] + [0] * 6 if args.slot_clus else None
    rec_files, rec_entries = place_rec_files(card, args, rec_dirs[0], segs[3], fat, chain, data_of)
    contents = [cfg_file(args.combined, args.files_in_camcorder),
                rec_file(args.file_clus, args.combined, slot_clus),
                bytes(seg_file), bytes(fld_file), name_list(FWI_PATTERNS),
                name_list(SYS_PATTERNS), erl_file(args.errlog),
                zero_journal() if args.zero_journal else
                crafted_journal(fresh_journal(segs, rings={3: rec_files} if rec_files else {}),
                                args.fsck_flag, args.journal_kind,
                                args.journal_damaged)]
    for name, data in zip(SYS_NAMES, contents):
        card.write(data_of(sys_first[name]), data)

    # Folder entries.
    root = dentry(short_name("system").ljust(11), 0x12, 3, 0)
    for name, _, dclu, _, _, _ in rec_dirs:
        if len(name) - 1 > 8:    # "camcorder": a long name over its 8.3 alias
            alias = short_name(name[1:7] + "~1")
            root += lfn_entries(name[1:], alias) + dentry(alias, 0x10, dclu, 0)
        else:
            root += dentry(short_name(name[1:]).ljust(11), 0x10, dclu, 0)
    root += dentry(short_name("myfolder").ljust(11), 0x10, myf_dir, 0)
    system = dentry(b".          ", 0x10, 3, 0) + dentry(b"..         ", 0x10, 0, 0)
    for name, size in zip(SYS_NAMES, SYS_SIZES):
        system += dentry(short_name(name), 0x22, sys_first[name], size)
    if args.dump_file:
        alias = b"FILESY~1LOG"
        system += lfn_entries("filesystem_dump.log", alias) + dentry(alias, 0x20, 0, 0)
    if args.bad_entry == "root":
        root = spoil_check_byte(root[0:32]) + root[32:]
    for k, (name, _, dclu, _, _, _) in enumerate(rec_dirs):
        dot = dentry(b".          ", 0x10, dclu, 0)
        if args.bad_entry == "rec" and k == 0:
            dot = spoil_check_byte(dot)
        card.write(data_of(dclu), dot + dentry(b"..         ", 0x10, 0, 0) +
                   (rec_entries if k == 0 else b""))
    card.write(data_of(myf_dir), dentry(b".          ", 0x10, myf_dir, 0) +
               dentry(b"..         ", 0x10, 0, 0))
    info = dict(("sys_" + n[5:8], sys_first[n]) for n in SYS_NAMES)
    info.update(log_block=data_of(sys_first["$VXC_LOG.FL$"]), num_segs=len(segs),
                usr_first=usr_first, usr_last=usr_last, usr_lc=segs[1]["lc"],
                usr_fc=segs[1]["fc"], myf_first=myf_first, myf_last=myf_last, dir_last=dir_last)
    for s in segs[3:]:
        k = s["id"]
        info.update({"seg%d_first" % k: s["first"], "seg%d_last" % k: s["last"],
                     "seg%d_dir" % k: s["dir_clu"], "seg%d_first_ent" % k: s["first_ent"],
                     "seg%d_last_ent" % k: s["last_ent"]})
    return fat, root, system, errlog_cluster, info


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

    data_of = lambda clu: g["data"] + (clu - 2) * g["spc"]
    info = {}
    if args.sysfiles:
        fat_map, root, system, errlog_cluster, info = build_system(card, g, args, cluster_bytes)
        fat = [0x0FFFFFF8, EOC] + [0] * (max(fat_map) - 1)
        for clu, value in fat_map.items():
            fat[clu] = value
    else:
        # FAT: media and reserved entries, the root (2), the folder "system" (3), the log (4).
        fat = [0x0FFFFFF8, EOC, EOC, EOC]
        root = dentry(short_name("system").ljust(11), 0x12, 3, 0)
        system = dentry(b".          ", 0x10, 3, 0) + dentry(b"..         ", 0x10, 0, 0)
        errlog_cluster = 0
        if args.errlog and not args.errlog_empty:
            errlog_cluster = 4
            fat.append(EOC)
    if args.errlog and args.errlog_empty:
        system += dentry(short_name(args.errlog), 0x22, 0, 0)    # as the format leaves it
    elif args.errlog:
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
    out.update(info)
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


def journal(args):
    """Independent reader of the journal block: every word, then the named fields."""
    img = Image(args.image)
    g = geometry(img, args.variant)
    folder = img.sector(g["data"] + (3 - 2) * g["spc"], g["spc"])
    first = None
    for off in range(0, len(folder), 32):
        e = folder[off:off + 32]
        if e[0] == 0:
            break
        if e[0] != 0xE5 and e[11] != 0x0F and e[0:11] == short_name("$VXC_LOG.FL$"):
            first = struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
    if first is None:
        raise SystemExit("no journal file")
    blk = img.sector(g["data"] + (first - 2) * g["spc"], 8)
    for k, v in parse_journal(blk).items():
        print("%s=%s" % (k, v))


def parse_journal(blk):
    w = list(struct.unpack("<1024I", blk))
    out = {}
    if w[0] == 0xAAAAAAAA:
        raise SystemExit("foreign byte order")
    if w[0] != LOG_MAGIC:
        raise SystemExit("bad magic 0x%08x" % w[0])
    if not 660 <= w[2] <= 4096:
        raise SystemExit("bad length %d" % w[2])
    if log_checksum(w) != w[1023]:
        raise SystemExit("bad checksum 0x%08x, computed 0x%08x" % (w[1023], log_checksum(w)))
    kind = w[1]
    name, length = LOG_KINDS[kind]
    out.update(kind=kind, kind_name=name, length=w[2], fsck_flag=w[3], seg=w[4],
               dir_locked=w[5], write_total_mb=w[1022], checksum=w[1023])
    for i in range(3):
        out["fc%d" % i], out["lc%d" % i] = w[38 + i], w[46 + i]
    for i in range(3, 8):
        for row, field in enumerate(("oe", "le", "oen", "len", "oc", "lc")):
            out["%s%d" % (field, i)] = w[9 + 8 * row + (i - 3)]
        for j in range(5):
            out["g%d_%d" % (i, j)] = "%d,%d,%d,%d,%d,%d" % (
                blk[345 + 5 * i + j], blk[370 + 5 * i + j], blk[395 + 5 * i + j],
                blk[420 + 5 * i + j], w[100 + 5 * i + j], w[125 + 5 * i + j])
    out["newest"] = ",".join(str(w[54 + k]) for k in range(36))
    r = lambda a, b: ",".join(str(x) for x in w[a:b])
    name16 = lambda byte, n: blk[byte:byte + 2 * n].decode("utf-16-le")
    if kind == 1:
        out.update(dir=w[165], entry=w[166], num_exts=w[167], name=name16(676, w[168]),
                   dos_name=blk[1188:1199].decode("latin-1"), lcase=blk[1199])
    elif kind == 2:
        out.update(dir=w[165], entry=w[166], size=w[167], first_clu=w[168], last_clu=w[169],
                   num_clus_to_free=w[170], pre_alloc=w[171], runs=w[172],
                   run_first=r(173, 173 + w[172]), run_len=r(574, 574 + w[172]))
    elif kind == 3:
        out.update(dir=w[165], entry=w[166], size=w[167], last_clu=w[168], free_clu=w[169],
                   free_count=w[170])
    elif kind == 5:
        out.update(dir=w[165], ent=w[166], num_ents=w[167], num_files=w[168], rec=w[169],
                   clus=r(170, 170 + w[168]), counts=r(195, 195 + w[168]))
    elif kind in (6, 17):
        out.update(dir=w[165], ent=w[166], num_ents=w[167], clu=w[168], num_clus=w[169],
                   rec=w[171], src_seg=w[170])
    elif kind in (7, 8, 18):
        out.update(old_dir=w[165], new_dir=w[166], entry=w[167], num_exts=w[168],
                   old_entry=w[169], old_count=w[170], name=name16(692, w[172]),
                   dos_name=blk[1204:1215].decode("latin-1"), lcase=blk[1215],
                   old_short=blk[1216:1248].hex())
    elif kind in (9, 10):
        n = w[168]
        out.update(dir=w[165], first_clu=w[166], last_clu=w[167], count=n,
                   home=r(169, 169 + n), slot=r(177, 177 + n),
                   entries=",".join(blk[4 * (185 + 8 * k):4 * (193 + 8 * k)].hex()
                                    for k in range(n)))
    elif kind == 11:
        out.update(what=w[165], dir=w[167], entry=w[175], new_entry=blk[732:764].hex())
    elif kind in (12, 23):
        out.update(num_files=w[165], clu_to_free=w[166], clus=r(166, 166 + min(w[165], 25)),
                   counts=r(191, 191 + min(w[165], 25)), fat_log=w[216],
                   run_first=r(217, 217 + w[216]), run_len=r(617, 617 + w[216]))
    elif kind == 20:
        n = w[166]
        out.update(modify_pos=w[165], count=n, dirs=r(167, 167 + n), ents=r(175, 175 + n))
    elif kind == 21:
        out.update(dir=w[165], ent=w[166], num_ents=w[167])
    elif kind == 22:
        out.update(last_clu=w[165])
    elif kind == 25:
        out.update(lost_pos=w[165], count=w[166], clusters=r(167, 167 + w[166]))
    for k in range(1024):
        out["w%d" % k] = w[k]
    return out


def recount(args):
    """Independent count of the clusters in use: every file and folder reached from the root,
    each file's chain as long as its size asks and ending there (--open-tails: or running on, for
    a recording), no cluster twice; then the
    FAT's used entries (and a bitmap file, bit n for cluster n + 2) must be exactly those."""
    img = Image(args.image)
    g = geometry(img, args.variant)
    b = img.sector(find_volume(img, args.variant))
    if args.variant == 2:
        cbits, ncl = struct.unpack_from("<I", b, 12)[0], struct.unpack_from("<I", b, 20)[0]
    else:
        spc = b[13]
        total = struct.unpack_from("<I", b, 32)[0]
        cbits = (spc * SECTOR).bit_length() - 1
        ncl = (find_volume(img, 1) + total - g["data"]) // spc + 2
    csize = 1 << cbits
    fat_bytes = img.sector(g["fat1"], -(-ncl * 4 // SECTOR))
    fat = struct.unpack_from("<%dI" % ncl, fat_bytes)
    owner = {}
    problems = []
    # Clusters of the recording segments: an open recording's chain may run on past its size
    # there.
    rec_runs = []
    if args.open_tails:
        try:
            rec_runs = [(r[10], r[11]) for r in seg_records(sys_file(img, g, "$VXC_SEG.FL$")) if r[4] == 2]
        except SystemExit:
            pass

    def take(clu, who):
        if not 2 <= clu < ncl:
            problems.append("%s: cluster %d outside the volume" % (who, clu))
            return False
        if clu in owner:
            problems.append("%s: cluster %d also in %s" % (who, clu, owner[clu]))
            return False
        owner[clu] = who
        return True

    def chain(first, count, who):
        # A recording holds its whole pre-allocation while it is written, its entry the size its
        # data reached: its chain runs on past that size while it is open. A mount gives the
        # tail of one cut while written back: with no file open every chain ends with its size.
        tail = any(a <= first <= b for a, b in rec_runs)
        out, clu = [], first
        while len(out) < count or tail:
            if not take(clu, who):
                return out
            out.append(clu)
            nxt = fat[clu]
            if len(out) >= count:
                if tail and 0 < nxt < 0x0FFFFFF8:
                    clu = nxt
                    continue
                if nxt < 0x0FFFFFF8 and (count or tail):
                    problems.append("%s: chain goes on past %d clusters" % (who, len(out)))
                break
            if nxt >= 0x0FFFFFF8 or nxt == 0:
                problems.append("%s: chain ends after %d of %d clusters" % (who, len(out), count))
                break
            clu = nxt
        return out

    def folder(first, path, depth):
        clus, clu = [], first
        while len(clus) < ncl:
            if not take(clu, path):
                break
            clus.append(clu)
            if fat[clu] == 0:
                problems.append("%s: folder chain runs into a free cluster" % path)
                break
            if fat[clu] >= 0x0FFFFFF8:
                break
            clu = fat[clu]
        files = 0
        for clu in clus:
            data = img.sector(g["data"] + (clu - 2) * g["spc"], g["spc"])
            for off in range(0, len(data), 32):
                e = data[off:off + 32]
                # Recording folders keep fixed entry slots: an unused one does not end them.
                if e[0] == 0 or e[0] == 0xE5 or e[11] == 0x0F or e[11] & 0x08 or e[0:1] == b".":
                    continue
                first_clu = struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
                size = struct.unpack_from("<I", e, 28)[0]
                name = path.rstrip("/") + "/" + e[0:11].decode("latin-1").strip()
                if e[11] & 0x10:
                    files += folder(first_clu, name, depth + 1)
                elif first_clu:
                    chain(first_clu, -(-size // csize), name)
                    files += 1
        return files

    files = folder(2, "/", 0)
    used = {c for c in range(2, ncl) if fat[c] != 0}
    for c in sorted(used - set(owner))[:20]:
        problems.append("cluster %d used in the FAT but in no file (value 0x%x)" % (c, fat[c]))
    for c in sorted(set(owner) - used)[:20]:
        problems.append("cluster %d of %s free in the FAT" % (c, owner[c]))
    if args.bitmap:
        bm = open(args.bitmap, "rb").read()
        bits = {n + 2 for n in range(ncl - 2) if bm[n >> 3] >> (n & 7) & 1}
        for c in sorted(bits ^ set(owner))[:20]:
            problems.append("cluster %d: bitmap %d, files %d" % (c, c in bits, c in owner))
    print("files=%d used=%d" % (files, len(owner)))
    tops = sorted({w.split("/")[1] for w in owner.values() if w.count("/") >= 2})
    for top in tops:
        print("used_%s=%d" % (top, sum(1 for w in owner.values() if w.startswith("/" + top + "/"))))
    for p in problems:
        print("problem=" + p)
    sys.exit(1 if problems else 0)



def files(args):
    """Every file reached from the root: "path size md5" with the MD5 of the bytes its chain
    holds up to its size (8.3 names, as the entries keep them)."""
    img = Image(args.image)
    g = geometry(img, args.variant)

    def entries(first):
        clu, seen = first, 0
        while clu < 0x0FFFFFF8 and clu >= 2 and seen < 4096:
            data = img.sector(g["data"] + (clu - 2) * g["spc"], g["spc"])
            for off in range(0, len(data), 32):
                yield data[off:off + 32]
            fat_sector = img.sector(g["fat1"] + clu * 4 // SECTOR)
            clu = struct.unpack_from("<I", fat_sector, clu * 4 % SECTOR)[0]
            seen += 1

    def walk(first, path, depth):
        for e in entries(first):
            if e[0] == 0 or e[0] == 0xE5 or e[11] == 0x0F or e[11] & 0x08 or e[0:1] == b".":
                continue
            first_clu = struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
            size = struct.unpack_from("<I", e, 28)[0]
            base, ext = e[0:8].decode("latin-1").strip(), e[8:11].decode("latin-1").strip()
            name = path + (base + "." + ext if ext else base)
            if e[11] & 0x10:
                if depth < 4:
                    walk(first_clu, name + "/", depth + 1)
                continue
            data = read_chain(img, g, first_clu, size) if size else b""
            print("%s %d %s" % (name, size, hashlib.md5(data).hexdigest()))

    walk(2, "/", 0)


def sys_file(img, g, name):
    folder = img.sector(g["data"] + (3 - 2) * g["spc"], g["spc"])
    for off in range(0, len(folder), 32):
        e = folder[off:off + 32]
        if e[0] == 0:
            break
        if e[0] != 0xE5 and e[11] != 0x0F and e[0:11] == short_name(name):
            first = struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
            return read_chain(img, g, first, struct.unpack_from("<I", e, 28)[0])
    raise SystemExit("no file %s in the folder system" % name)


def ring(args):
    """Independent recount of the ring positions and free counts of the recording segments.
    The used entries are the circular run outside the longest gap of entries that hold no
    file (a locked file's empty home counts while its event is not passed); the used
    clusters likewise, from the circular ranges first..last of those files."""
    img = Image(args.image)
    g = geometry(img, args.variant)
    b = img.sector(find_volume(img, args.variant))
    if args.variant == 2:
        cbits, ncl = struct.unpack_from("<I", b, 12)[0], struct.unpack_from("<I", b, 20)[0]
    else:
        spc = b[13]
        total = struct.unpack_from("<I", b, 32)[0]
        cbits = (spc * SECTOR).bit_length() - 1
        ncl = (find_volume(img, 1) + total - g["data"]) // spc + 2
    fat = struct.unpack_from("<%dI" % ncl, img.sector(g["fat1"], -(-ncl * 4 // SECTOR)))
    unit = max(1, VARIANTS[args.variant]["alloc_unit"] >> cbits)
    segf, recf, fldf = (sys_file(img, g, n) for n in ("$VXC_SEG.FL$", "$VXC_REC.FL$", "$VXC_FLD.FL$"))
    jr = parse_journal(sys_file(img, g, "$VXC_LOG.FL$")[:4096])
    flds = {}
    for k in range(fldf[0]):
        r = fldf[128 * (k + 1):128 * (k + 2)]
        flds[k] = r[16:16 + 2 * r[1]].decode("utf-16-le")

    def last_of(first):
        clu, hops = first, 0
        while 2 <= clu < ncl and fat[clu] < 0x0FFFFFF8 and fat[clu] != 0 and hops < ncl:
            clu, hops = fat[clu], hops + 1
        return clu

    for (sid, _, _, _, stype, rtype, fld, dir_clu, first_ent, last_ent, first, last) in seg_records(segf):
        if stype != 2:
            continue
        epf = max(1, struct.unpack_from("<I", recf, 64 * (6 * rtype + 1) + 8)[0])
        num_ents, num_clus = last_ent - first_ent + 1, last - first + 1
        dirb, clu = bytearray(), dir_clu
        while 2 <= clu < ncl:
            dirb += img.sector(g["data"] + (clu - 2) * g["spc"], g["spc"])
            if fat[clu] >= 0x0FFFFFF8 or fat[clu] == 0:
                break
            clu = fat[clu]

        def file_at(i):
            e = dirb[32 * i:32 * i + 32]
            if len(e) < 32 or e[0] in (0, 0xE5) or e[11] == 0x0F or e[11] & 0x18:
                return None
            first_clu = struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
            size = struct.unpack_from("<I", e, 28)[0]
            return dict(name=e[0:11], size=size, first=first_clu, serial=serial_of(i),
                        last=last_of(first_clu) if 2 <= first_clu < ncl else first_clu)

        def serial_of(i):
            # A full ring has no gap: the recorder's names carry their creation order
            # ("yyyy_mmdd_<serial>_...") in the long name before the short entry.
            units = bytearray()
            for part in range(1, 21):
                e = dirb[32 * (i - part):32 * (i - part) + 32]
                if i - part < 0 or len(e) < 32 or e[11] != 0x0F:
                    break
                units += e[1:11] + e[14:26] + e[28:32]
                if e[0] & 0x40:
                    break
            text = units.decode("utf-16-le", "replace").split("\0")[0]
            fields = text.split("_")
            return int(fields[2]) if len(fields) > 2 and fields[2].isdigit() else 0

        groups = []
        for j in range(5):
            order, passed, _, wraps, gfirst, glast = (int(x) for x in jr["g%d_%d" % (sid, j)].split(","))
            used = order != 255 and gfirst >= first
            groups.append(dict(used=used, passed=passed, wraps=wraps, first=gfirst, last=glast, held=0))
        homes = {}
        for slot in range(25):
            f = file_at(last_ent + (slot + 1) * epf)
            if f is None:
                continue
            tail = f["name"][:8].split(b"~")
            home = int(b"".join(c for c in (bytes([x]) for x in tail[1]) if c.isdigit()) or b"0") \
                if len(tail) > 1 else 0
            grp = groups[slot // 5]
            grp["held"] += ((f["size"] - 1) >> cbits) + 1 if f["size"] else 0
            if grp["used"] and not grp["passed"]:
                homes[home] = f
        files = {}
        for i in range(first_ent, last_ent + 1):
            f = file_at(i) or homes.get(i)
            if f is not None:
                files[i] = f
        positions = sorted(files)
        none_ent = first_ent - 1
        oe = le = oen = len_ = none_ent
        oc = lc = first - 1
        if positions:
            # Oldest and newest in entry order: the ends of the longest gap.
            best, at, ties = -1, 0, 0
            for n, p in enumerate(positions):
                nxt = positions[(n + 1) % len(positions)]
                gap = (nxt - p) % num_ents if len(positions) > 1 else num_ents
                if gap > best:
                    best, at, ties = gap, n, 0
                elif gap == best:
                    ties += 1
            le, oe = positions[at], positions[(at + 1) % len(positions)]
            if ties:
                oe = min(positions, key=lambda p: files[p]["serial"])
                le = max(positions, key=lambda p: files[p]["serial"])
            # Cluster holders: the ends of the longest gap of clusters outside every range.
            used = bytearray(num_clus)
            ranges = [(p, files[p]) for p in positions if files[p]["size"] > 0]
            for p, f in ranges:
                c = f["first"]
                while True:
                    used[c - first] = 1
                    if c == f["last"]:
                        break
                    c = c + 1 if c < last else first
            # A locked event's clusters are no file's: a gap of them alone is no free run.
            locked_clu = bytearray(num_clus)
            for gr in groups:
                if gr["used"] and first <= gr["first"] <= last and first <= gr["last"] <= last:
                    c = gr["first"]
                    while True:
                        locked_clu[c - first] = 1
                        if c == gr["last"]:
                            break
                        c = c + 1 if c < last else first
            if ranges:
                idx = [i for i in range(num_clus) if used[i]]
                best, at = -1, 0
                for n, i in enumerate(idx):
                    nxt = idx[(n + 1) % len(idx)]
                    gap = (nxt - i) % num_clus if len(idx) > 1 else num_clus
                    really = any(not used[(i + d) % num_clus] and not locked_clu[(i + d) % num_clus]
                                 for d in range(1, gap))
                    if really and gap > best:
                        best, at = gap, n
                lc, oc = first + idx[at], first + idx[(at + 1) % len(idx)]
                if best < 0:
                    oc = files[min((p for p, _ in ranges), key=lambda p: files[p]["serial"])]["first"]
                    lc = files[max((p for p, _ in ranges), key=lambda p: files[p]["serial"])]["last"]
                oen = next(p for p, f in ranges if f["first"] == oc)
                len_ = next(p for p, f in ranges if f["last"] == lc)
        if le < first_ent:
            fe = num_ents
        elif oe > le:
            fe = max(0, oe - epf - le)
        else:
            fe = max(0, oe + last_ent - le - first_ent + 1 - epf)
        if oen < first_ent:
            run = num_clus
        elif oc > lc:
            run = oc - lc - 1
        else:
            run = (last - lc) + (oc - first)
        run -= run % unit

        def in_free(a, z):
            return (a < oc and z > lc) if oc > lc else (z < oc or a > lc)
        # A locked event keeps its files' clusters from the free run; the room between them
        # is the ring's.
        locked = sum(gr["held"] for gr in groups if gr["used"] and in_free(gr["first"], gr["last"]))
        fc = max(0, run - locked)
        u = lambda v: v & 0xFFFFFFFF
        print("ring%d= %2d  %-9s  | %8u ~ %8u | %5u %5u %5u %5u | %8u %8u | %8u %8u" % (
            sid, dir_clu, flds.get(fld, "")[:55], first, last, u(oe), u(oen), u(le), u(len_),
            u(oc), u(lc), fe, fc))

def room(args):
    """The free clusters that the segments' free counts leave out by their rules."""
    img = Image(args.image)
    g = geometry(img, args.variant)
    b = img.sector(find_volume(img, args.variant))
    if args.variant == 2:
        cbits, ncl = struct.unpack_from("<I", b, 12)[0], struct.unpack_from("<I", b, 20)[0]
    else:
        spc = b[13]
        total = struct.unpack_from("<I", b, 32)[0]
        cbits = (spc * SECTOR).bit_length() - 1
        ncl = (find_volume(img, 1) + total - g["data"]) // spc + 2
    fat = struct.unpack_from("<%dI" % ncl, img.sector(g["fat1"], -(-ncl * 4 // SECTOR)))
    unit = max(1, VARIANTS[args.variant]["alloc_unit"] >> cbits)
    segf = sys_file(img, g, "$VXC_SEG.FL$")
    jr = parse_journal(sys_file(img, g, "$VXC_LOG.FL$")[:4096])
    total_out = 0
    problems = []
    for k, (sid, _, _, _, stype, _, _, _, _, _, first, last) in enumerate(seg_records(segf)):
        if last < first:
            continue
        free = sum(1 for c in range(first, last + 1) if fat[c] == 0)
        out = 0
        if stype == 2:
            oc, lc = jr["oc%d" % k], jr["lc%d" % k]
            run = []
            if first <= oc <= last and first <= lc <= last:
                run = range(oc, lc + 1) if oc <= lc else list(range(oc, last + 1)) + list(range(first, lc + 1))
                # The run's ends are its oldest file's first cluster and its newest file's last
                # (which a file grown since may have passed): a free one is room given back
                # that the ring counts as used.
                if fat[oc] == 0 or fat[lc] == 0:
                    problems.append("segment %d: its used run %d..%d ends on a free cluster" % (sid, oc, lc))
            out = sum(1 for c in run if fat[c] == 0) + (last - first + 1 - len(run)) % unit
        elif k == 2:
            for u in range(first, last + 1, unit):
                cs = range(u, min(u + unit, last + 1))
                n = sum(1 for c in cs if fat[c] == 0)
                out += n if n < len(cs) or len(cs) < unit else 0
        total_out += out
        print("room%d=%d %d" % (sid, free, out))
    print("left_out=%d" % total_out)
    for p in problems:
        print("problem=" + p)
    sys.exit(1 if problems else 0)


def entries(args):
    """Independent reader of a folder's entries: index, state, attribute, 8.3 text, the long
    name its extension entries spell (checked against the short name's sum), first cluster
    and size, for the entries args.first .. args.first + args.count - 1."""
    img = Image(args.image)
    g = geometry(img, args.variant)
    raw = bytearray()
    clu = args.dir
    want = (args.first + args.count) * 32
    while clu < 0x0FFFFFF8 and len(raw) < want:
        raw += img.sector(g["data"] + (clu - 2) * g["spc"], g["spc"])
        fat_sector = img.sector(g["fat1"] + clu * 4 // SECTOR)
        clu = struct.unpack_from("<I", fat_sector, clu * 4 % SECTOR)[0] & 0x0FFFFFFF

    def ent(i):
        return bytes(raw[32 * i:32 * i + 32])

    for i in range(args.first, min(args.first + args.count, len(raw) // 32)):
        e = ent(i)
        if e[0] == 0:
            state = "unused"
        elif e[0] == 0xE5:
            state = "deleted"
        elif e[11] & 0x3F == 0x0F:
            state = "ext"
        elif e[11] & 0x08:
            state = "label"
        elif e[11] & 0x10:
            state = "dir"
        else:
            state = "file"
        long_name = ""
        if state in ("file", "dir"):
            csum = 0
            for b in e[0:11]:
                csum = (((csum >> 1) | (csum << 7)) & 0xFF) + b & 0xFF
            units, k = [], 1
            while i - k >= 0:
                x = ent(i - k)
                if x[0] == 0xE5 or x[11] & 0x3F != 0x0F or x[13] != csum or x[0] & 0x3F != k:
                    break
                units += list(struct.unpack_from("<5H", x, 1)) + list(struct.unpack_from("<6H", x, 14)) + \
                    list(struct.unpack_from("<2H", x, 28))
                if x[0] & 0x40:
                    break
                k += 1
            if 0 in units:
                units = units[:units.index(0)]
            long_name = "".join(chr(u) for u in units)
        base = e[0:8].decode("latin-1").rstrip()
        ext = e[8:11].decode("latin-1").rstrip()
        hi, lo = struct.unpack_from("<H", e, 20)[0], struct.unpack_from("<H", e, 26)[0]
        print("e%d=%s attr=0x%02x short=%s long=%s clu=%d size=%d" % (
            i, state, e[11], (base + ("." + ext if ext else "")) if e[0] else "", long_name, hi << 16 | lo,
            struct.unpack_from("<I", e, 28)[0]))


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
    b.add_argument("--sysfiles", action="store_true")
    b.add_argument("--file-clus", type=int, default=64)
    b.add_argument("--combined", action="store_true")
    b.add_argument("--dump-file", action="store_true")
    b.add_argument("--errlog-empty", action="store_true")
    b.add_argument("--files-per-folder", type=int, default=FILES_PER_FOLDER)
    b.add_argument("--slot-clus", default="")
    b.add_argument("--fsck-flag", type=int, default=0)
    b.add_argument("--journal-kind", type=int, default=0, choices=sorted(LOG_KINDS))
    b.add_argument("--journal-damaged", action="store_true")
    b.add_argument("--bad-entry", choices=("none", "root", "rec"), default="none")
    b.add_argument("--zero-journal", action="store_true")
    b.add_argument("--rec-files", type=int, default=0)
    b.add_argument("--files-in-camcorder", type=int, default=0)
    b.add_argument("--camcorder", action="store_true")
    b.add_argument("--myf-units", type=int, default=4)
    b.add_argument("--usr-clus", type=int, default=64)  # room for plain files
    w = sub.add_parser("write-total")
    w.add_argument("--image", required=True)
    c = sub.add_parser("cat")
    c.add_argument("--image", required=True)
    c.add_argument("--variant", type=int, choices=(1, 2), required=True)
    c.add_argument("name")
    j = sub.add_parser("journal")
    j.add_argument("--image", required=True)
    j.add_argument("--variant", type=int, choices=(1, 2), required=True)
    r = sub.add_parser("recount")
    r.add_argument("--image", required=True)
    r.add_argument("--variant", type=int, choices=(1, 2), required=True)
    r.add_argument("--bitmap", default="")
    r.add_argument("--open-tails", action="store_true",
                   help="recordings may be open: their chains may run on past their sizes")
    q = sub.add_parser("ring")
    q.add_argument("--image", required=True)
    q.add_argument("--variant", type=int, choices=(1, 2), required=True)
    n = sub.add_parser("entries")
    n.add_argument("--image", required=True)
    n.add_argument("--variant", type=int, choices=(1, 2), required=True)
    n.add_argument("--dir", type=int, required=True)
    n.add_argument("--first", type=int, default=0)
    n.add_argument("--count", type=int, default=64)
    m = sub.add_parser("room")
    m.add_argument("--image", required=True)
    m.add_argument("--variant", type=int, choices=(1, 2), required=True)
    f = sub.add_parser("files")
    f.add_argument("--image", required=True)
    f.add_argument("--variant", type=int, choices=(1, 2), required=True)
    args = p.parse_args()
    {"files": files, "build": build, "write-total": write_total, "cat": cat, "journal": journal,
     "recount": recount, "ring": ring, "entries": entries, "room": room}[args.cmd](args)


if __name__ == "__main__":
    main()
