#!/usr/bin/python3
"""Independent populator and corruptor of recording-file-system cards.

Works on cards of trfs_image.py (built with --sysfiles) from the on-card tables alone (boot
record, FAT, 32-byte entries, the segment system file); it shares no code with the C++ core.

  populate --image IMAGE --variant {1,2} [--recordings N] [--user-files N] [--file-clus N]
           [--no-data]
      Writes N recordings into each recording folder (own entries with long names, their
      chains in the folder's segment, creation times one minute apart) and N plain files into
      the root (chains in the user segment), as the core would have left them; the other
      slots of a recording folder hold deleted entries, as the format leaves them.
  corrupt --image IMAGE --variant {1,2} --case NAME
      Damages the card in one way (see CASES) and prints affected=<path> for every file whose
      bytes or place the damage or its repair may change.
  manifest --image IMAGE --variant {1,2}
      Prints <path>=<md5 of the file's bytes> for every file reached from the root (size
      bytes along its chain), and dirs=<n> files=<n>.
  cases
      Prints the case names, one a line.
"""

import argparse
import hashlib
import struct
import sys
import os

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trfs_image as ti  # noqa: E402  (entry layout and check byte of the builder)

SECTOR = 512
EOC = 0x0FFFFFFF
DELETED = 0xE5


# --- the card ------------------------------------------------------------------------------

class Vol:
    def __init__(self, path, variant):
        self.f = open(path, "r+b")
        self.variant = variant
        start = ti.find_volume(self, variant)
        b = self.sector(start)
        if variant == 2:
            _, self.cbits, _, self.ncl, _, self.fat1, self.fat2, self.data, self.fat_sectors = \
                struct.unpack_from("<9I", b, 8)
            self.label = bytes(b[44:55])
        else:
            spc = b[13]
            reserved = struct.unpack_from("<H", b, 14)[0]
            total = struct.unpack_from("<I", b, 32)[0]
            self.fat_sectors = struct.unpack_from("<I", b, 36)[0]
            self.cbits = (spc * SECTOR).bit_length() - 1
            self.fat1 = start + reserved
            self.fat2 = self.fat1 + self.fat_sectors
            self.data = self.fat2 + self.fat_sectors
            self.ncl = (start + total - self.data) // spc + 2
            self.label = bytes(b[71:82])
        self.csize = 1 << self.cbits
        self.spc = self.csize // SECTOR
        self.epc = self.csize // 32
        self.segs = self.read_segs()

    # raw access
    def sector(self, n, count=1):
        self.f.seek(n * SECTOR)
        return self.f.read(count * SECTOR)

    def write_at(self, byte, data):
        self.f.seek(byte)
        self.f.write(data)

    def clu_byte(self, clu):
        return (self.data + (clu - 2) * self.spc) * SECTOR

    def fat(self, clu):
        self.f.seek(self.fat1 * SECTOR + 4 * clu)
        return struct.unpack("<I", self.f.read(4))[0] & 0x0FFFFFFF

    def set_fat(self, clu, value):
        for base in (self.fat1, self.fat2):
            self.write_at(base * SECTOR + 4 * clu, struct.pack("<I", value))

    def chain(self, first, limit=None):
        out, clu = [], first
        limit = limit or self.ncl
        while 2 <= clu < self.ncl and len(out) < limit and clu not in out:
            out.append(clu)
            nxt = self.fat(clu)
            if nxt >= 0x0FFFFFF8 or nxt == 0:
                break
            clu = nxt
        return out

    # folders
    def slots(self, first):
        """(entry number, byte position, 32 bytes) of every slot of a folder's chain."""
        out, n = [], 0
        for clu in self.chain(first):
            base = self.clu_byte(clu)
            self.f.seek(base)
            data = self.f.read(self.csize)
            for off in range(0, self.csize, 32):
                out.append((n, base + off, data[off:off + 32]))
                n += 1
        return out

    def entry_pos(self, folder, n):
        return self.slots(folder)[n][1]

    def write_entry(self, folder, n, entry):
        self.write_at(self.entry_pos(folder, n), entry)

    def read_segs(self):
        root = self.slots(2)
        system = next(e for _, _, e in root if e[0:11] == ti.short_name("system").ljust(11))
        sys_clu = clu_of(system)
        seg_entry = next(e for _, _, e in self.slots(sys_clu) if e[0:11] == b"$VXC_SEGFL$")
        self.f.seek(self.clu_byte(clu_of(seg_entry)))
        raw = self.f.read(struct.unpack_from("<I", seg_entry, 28)[0])
        segs = []
        for k in range(raw[0]):
            sid, _, _, _, seg_type, rtype, fld, dir_clu, first_ent, last_ent, first, last = \
                struct.unpack_from("<BBH5sBBBIIIII", raw, 32 * (k + 1))
            segs.append(dict(id=sid, type=seg_type, rtype=rtype, dir=dir_clu, first_ent=first_ent,
                             last_ent=last_ent, first=first, last=last))
        return segs

    # the journal block: the first 4096 bytes of the system folder's "$VXC_LOG.FL$"
    def journal_at(self):
        root = self.slots(2)
        system = next(e for _, _, e in root if e[0:11] == ti.short_name("system").ljust(11))
        log = next(e for _, _, e in self.slots(clu_of(system)) if e[0:11] == b"$VXC_LOGFL$")
        return self.clu_byte(clu_of(log))

    def journal_words(self):
        self.f.seek(self.journal_at())
        return list(struct.unpack("<1024I", self.f.read(4096)))

    def set_journal_words(self, w):
        w[1023] = ti.log_checksum(w)
        self.write_at(self.journal_at(), struct.pack("<1024I", *w))

    def take_free_clusters(self, seg_index, count):
        """The journal's stored free count of segment 0, 1 or 2 lowered by clusters a file now
        holds, as the core's allocation lowers it (a damaged block, which no mount reads, stays
        as it is)."""
        w = self.journal_words()
        if w[0] != ti.LOG_MAGIC or ti.log_checksum(w) != w[1023]:
            return
        w[38 + seg_index] -= min(w[38 + seg_index], count)
        self.set_journal_words(w)

    def used(self, clu):
        return self.fat(clu) != 0

    def free_run(self, first, last, count):
        """First run of count free clusters inside [first, last]."""
        run = 0
        for c in range(first, last + 1):
            run = run + 1 if not self.used(c) else 0
            if run == count:
                return c - count + 1
        raise SystemExit("no free run of %d clusters" % count)

    def write_file_data(self, clus, size, seed):
        data = hashlib.sha256(seed.encode()).digest() * (size // 32 + 1)
        for k, c in enumerate(clus):
            part = data[k * self.csize:min(size, (k + 1) * self.csize)]
            if part:
                self.write_at(self.clu_byte(c), part)


def clu_of(e):
    return struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]


def with_clu_size(e, clu=None, size=None):
    e = bytearray(e)
    if clu is not None:
        struct.pack_into("<H", e, 20, clu >> 16)
        struct.pack_into("<H", e, 26, clu & 0xFFFF)
    if size is not None:
        struct.pack_into("<I", e, 28, size)
    return resealed(e)


def resealed(e):
    e = bytearray(e)
    e[12] = ti.check_byte(e, e[12])
    return bytes(e)


def foreign(e):
    """The entry as another system writes it: no marker bit."""
    e = bytearray(e)
    e[12] &= 0x7F
    return resealed(e)


def stamp_of(k):
    minute = 10 * 60 + k
    return (44, 5, 23, minute // 60 % 24, minute % 60, 0)


def own_file(vol, long_name, short11, clus, size, stamp, cam=0):
    e = bytearray(ti.dentry(short11, 0x20, clus[0] if clus else 0, size, stamp))
    e[13] = cam
    return ti.lfn_entries(long_name, short11) + resealed(e)


def with_tail(base, n):
    """An 8.3 base of 8 characters with the numeric tail ~n (the entry a recording was created
    at, which its lossy 8.3 name carries), written over its end as the core writes it."""
    tail = b"~%d" % n
    return base[:8 - len(tail)] + tail


def link(vol, clus):
    for a, b in zip(clus, clus[1:]):
        vol.set_fat(a, b)
    if clus:
        vol.set_fat(clus[-1], EOC)


# --- populating ------------------------------------------------------------------------------

REC_SUFFIX = {3: "_F_N.mp4", 4: "_F_E.mp4"}


def rec_name(seg_id, k):
    return "20240523_%06d_%02d%s" % (100000 + k, k % 100, REC_SUFFIX.get(seg_id, "_F_N.mp4"))


def deleted_entry():
    e = bytearray(32)
    e[0] = DELETED
    c = 0
    for k in range(32):
        if k != 12:
            c = ((((c >> 1) | (c << 7)) & 0xFF) + e[k]) & 0xFF
    e[12] = c or 0xFF
    return bytes(e)


def populate(args):
    vol = Vol(args.image, args.variant)
    for s in vol.segs[3:]:
        epf = 3
        ent = s["first_ent"]
        nxt = s["first"]
        pos = [p for _, p, _ in vol.slots(s["dir"])]
        # The format leaves a recording folder's slots deleted: its ring starts from them.
        blank = deleted_entry()
        vol.write_at(pos[2], blank * (len(pos) - 2))
        fat = bytearray()
        fat_first = nxt
        for k in range(args.recordings):
            if ent + epf - 1 > s["last_ent"] or nxt + args.file_clus - 1 > s["last"]:
                break
            clus = list(range(nxt, nxt + args.file_clus))
            size = args.file_clus * vol.csize - 1000
            fat += struct.pack("<%dI" % len(clus), *(clus[1:] + [EOC]))
            name = rec_name(s["id"], k)
            if not args.no_data:
                vol.write_file_data(clus, size, name)
            blob = own_file(vol, name, with_tail(b"R%07d" % k, ent + epf - 1) + b"MP4", clus, size,
                            stamp_of(k))
            for j in range(epf):
                vol.write_at(pos[ent + j], blob[32 * j:32 * j + 32])
            ent += epf
            nxt += args.file_clus
        # The chains lie one after the other: one write per FAT.
        for base in (vol.fat1, vol.fat2):
            vol.write_at(base * SECTOR + 4 * fat_first, bytes(fat))
    usr = vol.segs[1]
    root = vol.slots(2)
    n = next(i for i, _, e in root if e[0] == 0)
    taken = 0
    for k in range(args.user_files):
        size = (k + 1) * 5000
        count = -(-size // vol.csize)
        first = vol.free_run(usr["first"], usr["last"], count)
        clus = list(range(first, first + count))
        link(vol, clus)
        name = "notes number %d.txt" % k
        vol.write_file_data(clus, size, name)
        blob = own_file(vol, name, b"NOTES~%02dTXT" % k, clus, size, stamp_of(k))
        for j in range(len(blob) // 32):
            vol.write_entry(2, n + j, blob[32 * j:32 * j + 32])
        n += len(blob) // 32
        taken += count
    vol.take_free_clusters(1, taken)


# --- reading the tree ------------------------------------------------------------------------

def long_name(slots, i):
    units = []
    j = i - 1
    while j >= 0 and slots[j][2][11] == 0x0F and slots[j][2][0] != DELETED:
        e = slots[j][2]
        part = struct.unpack_from("<5H", e, 1) + struct.unpack_from("<6H", e, 14) + \
            struct.unpack_from("<2H", e, 28)
        units += part
        if e[0] & 0x40:
            break
        j -= 1
    text = "".join(chr(u) for u in units if u not in (0, 0xFFFF))
    return text


def tree(vol):
    """(path, entry number, entry, folder cluster) of every file and folder reached."""
    out = []

    def walk(first, path, depth):
        if depth > 8:
            return
        slots = vol.slots(first)
        for i, _, e in slots:
            if e[0] == 0:
                continue
            if e[0] == DELETED or e[11] == 0x0F or e[11] & 0x08 or e[0:1] == b".":
                continue
            name = long_name(slots, i) or short_text(e)
            p = path + name
            out.append((p, i, e, first))
            if e[11] & 0x10:
                walk(clu_of(e), p + "/", depth + 1)

    walk(2, "/", 0)
    return out


def short_text(e):
    base = e[0:8].decode("latin-1").rstrip()
    ext = e[8:11].decode("latin-1").rstrip()
    if e[12] & 0x08:
        base = base.lower()
    if e[12] & 0x10:
        ext = ext.lower()
    return base + ("." + ext if ext else "")


def file_bytes(vol, e):
    size = struct.unpack_from("<I", e, 28)[0]
    out = bytearray()
    for c in vol.chain(clu_of(e), -(-size // vol.csize) if size else 1):
        vol.f.seek(vol.clu_byte(c))
        out += vol.f.read(vol.csize)
    return bytes(out[:size])


def manifest(args):
    vol = Vol(args.image, args.variant)
    dirs = files = 0
    for p, _, e, _ in tree(vol):
        if e[11] & 0x10:
            dirs += 1
            continue
        files += 1
        print("%s=%s" % (p.lower(), hashlib.md5(file_bytes(vol, e)).hexdigest()))
    print("dirs=%d files=%d" % (dirs, files))


# --- corruptions -----------------------------------------------------------------------------

def find(vol, path):
    for p, i, e, folder in tree(vol):
        if p.lower() == path.lower():
            return i, e, folder
    raise SystemExit("no %s" % path)


def rec_path(vol, seg_index, k):
    folder = {3: "/normal/", 4: "/event/"}[seg_index]
    return folder + rec_name(vol.segs[seg_index]["id"], k)


def first_free_slot(vol, folder, room=4):
    """First of room free (unused or deleted) slots after the folder's dot entries."""
    slots = vol.slots(folder)
    start = 0 if folder == 2 else 2
    for i in range(start, len(slots) - room + 1):
        if all(slots[j][2][0] in (0, DELETED) for j in range(i, i + room)):
            return i
    raise SystemExit("no free slots")


def add_foreign_file(vol, folder, name, short11, seg_index, size=7000, attr=0x20):
    seg = vol.segs[seg_index]
    count = -(-size // vol.csize)
    first = vol.free_run(seg["first"], seg["last"], count)
    clus = list(range(first, first + count))
    link(vol, clus)
    vol.write_file_data(clus, size, name)
    e = bytearray(ti.dentry(short11, attr, first, size))
    blob = (ti.lfn_entries(name, short11) if name != short_text(e) else b"") + foreign(e)
    n = first_free_slot(vol, folder)
    for j in range(len(blob) // 32):
        vol.write_entry(folder, n + j, blob[32 * j:32 * j + 32])
    return n + len(blob) // 32 - 1


def add_foreign_folder(vol, name, files, parent=2):
    usr = vol.segs[1]
    dclu = vol.free_run(usr["first"], usr["last"], 1)
    vol.set_fat(dclu, EOC)
    vol.write_at(vol.clu_byte(dclu), bytes(vol.csize))
    d = foreign(ti.dentry(b".          ", 0x10, dclu, 0)) + \
        foreign(ti.dentry(b"..         ", 0x10, 0 if parent == 2 else parent, 0))
    vol.write_at(vol.clu_byte(dclu), d)
    short11 = ti.short_name(name[:8]).ljust(11)[:11]
    blob = ti.lfn_entries(name, short11) + foreign(ti.dentry(short11, 0x10, dclu, 0))
    n = first_free_slot(vol, parent)
    for j in range(len(blob) // 32):
        vol.write_entry(parent, n + j, blob[32 * j:32 * j + 32])
    for f in files:
        add_foreign_file(vol, dclu, f, ti.short_name(f.split(".")[0][:8] + "." + f.split(".")[-1][:3]), 1)
    return dclu


def chain_grown(vol, p, seg_index, after=-1):
    """The file's chain, one free cluster of the segment linked in after its cluster `after`
    and ended there."""
    _, e, _ = find(vol, p)
    c = vol.chain(clu_of(e))
    s = vol.segs[seg_index]
    extra = vol.free_run(s["first"], s["last"], 1)
    vol.set_fat(c[after], extra)
    vol.set_fat(extra, EOC)
    return [p]


def entry_rewritten(vol, p, change):
    """The file's short entry replaced by change(entry)."""
    i, e, folder = find(vol, p)
    vol.write_entry(folder, i, change(e))
    return [p]


def case_rec_chain_broken(vol):
    p = rec_path(vol, 3, 1)
    i, e, _ = find(vol, p)
    c = vol.chain(clu_of(e))
    vol.set_fat(c[1], 0)
    return [p]


def case_rec_chain_too_long(vol):
    return chain_grown(vol, rec_path(vol, 3, 2), 3)


def case_usr_chain_too_long(vol):
    return chain_grown(vol, "/notes number 1.txt", 1)


def case_cross_link(vol):
    a = rec_path(vol, 3, 0)
    b = rec_path(vol, 3, 3)
    _, ea, _ = find(vol, a)
    _, eb, _ = find(vol, b)
    cb = vol.chain(clu_of(eb))
    vol.set_fat(cb[0], vol.chain(clu_of(ea))[1])
    return [b]


def case_cross_link_first(vol):
    a = "/notes number 0.txt"
    b = "/notes number 2.txt"
    _, ea, _ = find(vol, a)
    return entry_rewritten(vol, b, lambda eb: with_clu_size(eb, clu=clu_of(ea), size=1000))


def case_lost_cluster(vol):
    u = vol.segs[1]
    vol.set_fat(vol.free_run(u["first"], u["last"], 1), EOC)
    return []


def case_lost_runs(vol):
    s = vol.segs[4]
    base = vol.free_run(s["first"], s["last"], 8)
    for c in (base, base + 1, base + 2, base + 5):
        vol.set_fat(c, EOC)
    vol.set_fat(base, base + 1)
    return []


def case_lost_chain_user(vol):
    u = vol.segs[1]
    base = vol.free_run(u["first"], u["last"], 3)
    link(vol, [base, base + 1, base + 2])
    return []


def case_invalid_pointer(vol):
    p = rec_path(vol, 4, 1)
    _, e, _ = find(vol, p)
    c = vol.chain(clu_of(e))
    vol.set_fat(c[2], vol.ncl + 5)
    return [p]


def case_empty_file_with_cluster(vol):
    return entry_rewritten(vol, "/notes number 0.txt", lambda e: with_clu_size(e, size=0))


def case_file_too_small(vol):
    return entry_rewritten(vol, "/notes number 2.txt",
                           lambda e: with_clu_size(e, size=struct.unpack_from("<I", e, 28)[0] + 2 * vol.csize))


def ext_case(vol, k, change):
    p = rec_path(vol, 3, k)
    i, e, folder = find(vol, p)
    ext = bytearray(vol.slots(folder)[i - 1][2])
    change(ext)
    vol.write_entry(folder, i - 1, bytes(ext))
    return [p]


def case_wrong_ext_sequence(vol):
    return ext_case(vol, 4, lambda x: x.__setitem__(0, 3))


def case_wrong_ext_checksum(vol):
    return ext_case(vol, 5, lambda x: x.__setitem__(13, x[13] ^ 0x5A))


def case_no_last_ext_mark(vol):
    p = rec_path(vol, 3, 6)
    i, e, folder = find(vol, p)
    ext = bytearray(vol.slots(folder)[i - 2][2])
    ext[0] &= 0x3F
    vol.write_entry(folder, i - 2, bytes(ext))
    return [p]


def rename_rec(vol, seg_index, k, new_name):
    p = rec_path(vol, seg_index, k)
    i, e, folder = find(vol, p)
    blob = ti.lfn_entries(new_name, bytes(e[0:11]))
    for j in range(2):
        vol.write_entry(folder, i - 2 + j, blob[32 * j:32 * j + 32])
    return [p, p.rsplit("/", 1)[0] + "/" + new_name]


def case_wrong_suffix(vol):
    return rename_rec(vol, 3, 7, rec_name(3, 7).replace("_F_", "_X_"))


def case_cam_mismatch(vol):
    return entry_rewritten(vol, rec_path(vol, 4, 2), lambda e: resealed(e[:13] + b"\x01" + e[14:]))


def case_locked_in_ring(vol):
    p = rec_path(vol, 4, 3)
    i, e, folder = find(vol, p)
    e = bytearray(e)
    e[11] |= 0x01
    vol.write_entry(folder, i, resealed(e))
    return [p]


def case_unlocked_in_lock_area(vol):
    s = vol.segs[4]
    p = rec_path(vol, 4, 4)
    i, e, folder = find(vol, p)
    slots = vol.slots(folder)
    blob = b"".join(slots[j][2] for j in (i - 2, i - 1, i))
    dst = s["last_ent"] + 1
    for j in range(3):
        vol.write_entry(folder, dst + j, blob[32 * j:32 * j + 32])
    for j in (i - 2, i - 1, i):
        d = bytearray(slots[j][2])
        d[0] = DELETED
        vol.write_entry(folder, j, bytes(d))
    return [p]


def case_foreign_in_rec_folder(vol):
    add_foreign_file(vol, vol.segs[3]["dir"], "readme.txt", b"README  TXT", 1)
    return ["/normal/readme.txt"]


def case_foreign_in_system(vol):
    add_foreign_file(vol, 3, "junk notes.txt", b"JUNKNO~1TXT", 1)
    return ["/system/junk notes.txt"]


def case_own_file_wrong_segment(vol):
    # An own entry in /normal whose chain lies in the user segment.
    s = vol.segs[3]
    u = vol.segs[1]
    clus = [vol.free_run(u["first"], u["last"], 1)]
    link(vol, clus)
    name = rec_name(s["id"], 40)
    size = 3000
    vol.write_file_data(clus, size, name)
    n = first_free_slot(vol, s["dir"])
    blob = own_file(vol, name, with_tail(b"R0000040", n + 2) + b"MP4", clus, size, stamp_of(40))
    for j in range(3):
        vol.write_entry(s["dir"], n + j, blob[32 * j:32 * j + 32])
    return ["/normal/" + name]


def case_user_created_folder(vol):
    add_foreign_folder(vol, "photos", ["holiday.jpg", "beach.jpg"])
    return ["/photos", "/photos/holiday.jpg", "/photos/beach.jpg"]


def case_nested_user_folders(vol):
    # A folder another system made inside another that holds nothing else: both go, the file
    # reaches the root.
    dclu = add_foreign_folder(vol, "photos", [])
    add_foreign_folder(vol, "summer 2024", ["beach.jpg"], dclu)
    return ["/photos", "/photos/summer 2024", "/photos/summer 2024/beach.jpg"]


def case_unallowed_folder(vol):
    add_foreign_folder(vol, "LOST.DIR", ["found.000"])
    return ["/LOST.DIR", "/LOST.DIR/found.000"]


def case_user_folder_bad_chain(vol):
    dclu = add_foreign_folder(vol, "camera roll", [])
    vol.set_fat(dclu, 0)
    return ["/camera roll"]


def case_user_folder_chain_in_circle(vol):
    dclu = add_foreign_folder(vol, "camera roll", [])
    vol.set_fat(dclu, dclu)
    return ["/camera roll"]


def dot_case(vol, n, change):
    folder = vol.segs[3]["dir"]
    e = bytearray(vol.slots(folder)[n][2])
    change(e)
    vol.write_entry(folder, n, resealed(e))
    return []


def case_dotdot_wrong_cluster(vol):
    return dot_case(vol, 1, lambda e: (e.__setitem__(20, 0), e.__setitem__(21, 0),
                                       e.__setitem__(26, 5), e.__setitem__(27, 0)))


def case_dot_wrong_name(vol):
    return dot_case(vol, 0, lambda e: e.__setitem__(slice(0, 11), b"DOT        "))


def case_missing_known_folder(vol):
    i, e, folder = find(vol, "/event")
    d = bytearray(e)
    d[0] = DELETED
    vol.write_entry(folder, i, bytes(d))
    return ["/event"]


def case_known_folder_twice(vol):
    # A second root entry names the cluster of /normal (a cross-linked folder entry): the
    # folder is walked once, its files are nobody else's.
    i, e, folder = find(vol, "/normal")
    n = first_free_slot(vol, 2, 1)
    twin = bytearray(e)
    twin[0:11] = b"NORMAL2    "
    vol.write_entry(2, n, resealed(twin))
    return ["/normal2"]


def case_known_folder_twice_first(vol):
    # The stray entry comes before the folder's own one: the entry that names /normal is kept.
    slots = vol.slots(2)
    i, e, _ = find(vol, "/normal")
    assert slots[i - 1][2][11] != 0x0F, "the folder's entry has no long name"
    n = next(j for j in range(i + 1, len(slots)) if slots[j][2][0] in (0, DELETED))
    vol.write_entry(2, n, e)
    twin = bytearray(e)
    twin[0:11] = b"NORMAL2    "
    vol.write_entry(2, i, resealed(twin))
    return ["/normal2"]


def case_root_folder_twice(vol):
    # A folder entry naming the root's own cluster.
    n = first_free_slot(vol, 2, 1)
    vol.write_entry(2, n, foreign(ti.dentry(b"LOOP       ", 0x10, 2, 0)))
    return ["/loop"]


def case_known_folder_in_user_folder(vol):
    # A folder another system made holds an entry naming /event's cluster: the folder is taken
    # apart, /event keeps every cluster.
    dclu = add_foreign_folder(vol, "photos", ["holiday.jpg"])
    _, e, _ = find(vol, "/event")
    vol.write_entry(dclu, first_free_slot(vol, dclu, 1), foreign(e))
    return ["/photos", "/photos/holiday.jpg", "/photos/event"]


def case_label_under_no_name(vol):
    n = first_free_slot(vol, 2)
    vol.write_entry(2, n, ti.dentry(b"MYCARD     ", 0x08, 0, 0))
    return []


def case_second_label(vol):
    n = first_free_slot(vol, 2)
    vol.write_entry(2, n, ti.dentry(vol.label, 0x08, 0, 0))
    vol.write_entry(2, n + 1, ti.dentry(vol.label, 0x08, 0, 0))
    return []


def case_label_mismatch(vol):
    n = first_free_slot(vol, 2)
    vol.write_entry(2, n, ti.dentry(b"OTHERNAME  ", 0x08, 0, 0))
    return []


def case_missing_root_label(vol):
    return []


def case_gap_not_deleted(vol):
    # A stray extension entry in front of the last recording, which moves one slot on.
    p = rec_path(vol, 3, 11)
    i, e, folder = find(vol, p)
    slots = vol.slots(folder)
    # Move the recording one slot on and leave a foreign extension entry in front of it.
    blob = b"".join(slots[j][2] for j in (i - 2, i - 1, i))
    stray = bytearray(slots[i - 1][2])
    stray[13] ^= 0xFF
    vol.write_entry(folder, i - 2, bytes(stray))
    for j in range(3):
        vol.write_entry(folder, i - 1 + j, blob[32 * j:32 * j + 32])
    return [p]


def case_tail_garbage(vol):
    last = len(vol.slots(2)) - 1
    vol.write_entry(2, last, ti.dentry(b"GARBAGE BIN", 0x20, 0, 0))
    return []


def case_orphan_ext_at_end(vol):
    n = first_free_slot(vol, 2)
    stray = bytearray(ti.lfn_entries("orphan", b"ORPHAN     ")[0:32])
    vol.write_entry(2, n + 3, bytes(stray))
    return []


def case_system_file_too_long(vol):
    return chain_grown(vol, "/system/$VXC_FWI.FL$", 1)


def case_foreign_sys_pattern_outside(vol):
    # A file another system wrote under a system name, its clusters in a recording segment.
    add_foreign_file(vol, 3, "parkingevent.txt", b"PARKIN~1TXT", 4, size=2 * 32768 + 100)
    return ["/system/parkingevent.txt"]


def case_rec_chain_in_other_segment(vol):
    # A recording of /normal whose chain continues into the /event segment.
    return chain_grown(vol, rec_path(vol, 3, 9), 4, after=-2)


def case_dir_entry_checksum_only(vol):
    # A wrong check value alone: the file check does not look at it (the mount's
    # directory-segment check does); nothing to find.
    entry_rewritten(vol, rec_path(vol, 3, 10), ti.spoil_check_byte)
    return []


def case_firmware_in_root(vol):
    add_foreign_file(vol, 2, "CAM_FW.bin", b"CAM_FW  BIN", 1)
    return ["/cam_fw.bin"]


def case_ring_step_back(vol):
    # The last four recordings of /normal were created before the first: the ring's oldest
    # file is the first of them (no damage).
    for k in range(8, 12):
        p = rec_path(vol, 3, k)
        i, e, folder = find(vol, p)
        e = bytearray(e)
        struct.pack_into("<HH", e, 14, (9 << 11) | ((50 + k - 8) << 5), (44 << 9) | (5 << 5) | 23)
        vol.write_entry(folder, i, resealed(e))
    return []


def case_stored_free_counts(vol):
    # The journal's stored free counts of the user segment and the user folder off the
    # FAT's: the user segment's too high by three clusters, the user folder's too low by one
    # allocation unit (as a power loss in the middle of a write could leave them).
    w = vol.journal_words()
    unit = max(1, (0x40000 if vol.variant == 1 else 0x20000) >> vol.cbits)
    w[39] += 3
    w[40] -= min(w[40], unit)
    vol.set_journal_words(w)
    return []


def case_same_name_twice(vol):
    # A second entry of a root file's name in other case, empty (size 0 at cluster 0), in the
    # root's first free slots: the whole file stays, the twin's entries go.
    i, e, _ = find(vol, "/notes number 1.txt")
    twin = own_file(vol, "Notes Number 1.TXT", b"NOTES~09TXT", [], 0, stamp_of(1))
    n = first_free_slot(vol, 2, len(twin) // 32)
    for j in range(len(twin) // 32):
        vol.write_entry(2, n + j, twin[32 * j:32 * j + 32])
    return []


def case_wrong_home_entry(vol):
    # A recording of /event whose 8.3 name carries the tail of the entry after its own (its
    # extension entries agree with that name): the repair gives it back its own entry.
    p = rec_path(vol, 4, 6)
    i, e, folder = find(vol, p)
    short11 = with_tail(bytes(e[0:8]).split(b"~")[0].ljust(8, b"0"), i + 3) + bytes(e[8:11])
    blob = own_file(vol, rec_name(vol.segs[4]["id"], 6), short11, [], 0, stamp_of(6))
    slots = vol.slots(folder)
    for j in range(len(blob) // 32 - 1):
        ext = bytearray(slots[i - len(blob) // 32 + 1 + j][2])
        ext[13] = blob[32 * j + 13]
        vol.write_entry(folder, i - len(blob) // 32 + 1 + j, bytes(ext))
    e = bytearray(e)
    e[0:11] = short11
    vol.write_entry(folder, i, resealed(e))
    return [p]


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


def corrupt(args):
    vol = Vol(args.image, args.variant)
    for p in CASES[args.case](vol):
        print("affected=" + p.lower())


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("populate")
    a.add_argument("--image", required=True)
    a.add_argument("--variant", type=int, choices=(1, 2), required=True)
    a.add_argument("--recordings", type=int, default=12)
    a.add_argument("--user-files", type=int, default=3)
    a.add_argument("--file-clus", type=int, default=4)
    a.add_argument("--no-data", action="store_true", help="chains only, the data left sparse")
    c = sub.add_parser("corrupt")
    c.add_argument("--image", required=True)
    c.add_argument("--variant", type=int, choices=(1, 2), required=True)
    c.add_argument("--case", required=True, choices=sorted(CASES))
    m = sub.add_parser("manifest")
    m.add_argument("--image", required=True)
    m.add_argument("--variant", type=int, choices=(1, 2), required=True)
    sub.add_parser("cases")
    args = p.parse_args()
    if args.cmd == "cases":
        for name in CASES:
            print(name)
        return
    {"populate": populate, "corrupt": corrupt, "manifest": manifest}[args.cmd](args)


if __name__ == "__main__":
    main()
