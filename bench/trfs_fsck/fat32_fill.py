#!/usr/bin/python3
"""Fills a FAT32 image made by mkfs.fat with folders of files of a fixed cluster count, their
chains one after the other and their data left sparse: the peer card of the check benchmark.

  /usr/bin/python3 bench/trfs_fsck/fat32_fill.py IMAGE FOLDERS FILES_PER_FOLDER CLUSTERS_PER_FILE
"""

import struct
import sys

SECTOR = 512
EOC = 0x0FFFFFFF


def entry(name11, attr, clu, size):
    e = bytearray(32)
    e[0:11] = name11
    e[11] = attr
    t, d = 10 << 11, (44 << 9) | (5 << 5) | 23
    struct.pack_into("<HHHHHHHI", e, 14, t, d, d, clu >> 16, t, d, clu & 0xFFFF, size)
    return bytes(e)


def main():
    path, folders, files, clus = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    f = open(path, "r+b")
    b = f.read(SECTOR)
    spc = b[13]
    reserved, nfats = struct.unpack_from("<HB", b, 14)
    fatsz = struct.unpack_from("<I", b, 36)[0]
    root = struct.unpack_from("<I", b, 44)[0]
    fats = [reserved + k * fatsz for k in range(nfats)]
    data = reserved + nfats * fatsz
    csize = spc * SECTOR

    def put_fat(first, values):
        raw = struct.pack("<%dI" % len(values), *values)
        for base in fats:
            f.seek(base * SECTOR + 4 * first)
            f.write(raw)

    def at(clu):
        return (data + (clu - 2) * spc) * SECTOR

    nxt = root + 1
    root_entries = []
    for k in range(folders):
        dir_clus = -(-(files + 2) * 32 // csize)
        dclu = nxt
        nxt += dir_clus
        put_fat(dclu, list(range(dclu + 1, dclu + dir_clus)) + [EOC])
        root_entries.append(entry(b"FOLDER%02d   " % k, 0x10, dclu, 0))
        ents = [entry(b".          ", 0x10, dclu, 0), entry(b"..         ", 0x10, 0, 0)]
        fat = []
        first = nxt
        for n in range(files):
            ents.append(entry(b"F%07dMP4" % n, 0x20, nxt, clus * csize - 1000))
            fat += list(range(nxt + 1, nxt + clus)) + [EOC]
            nxt += clus
        put_fat(first, fat)
        f.seek(at(dclu))
        f.write(b"".join(ents))
    f.seek(at(root))
    f.write(b"".join(root_entries))
    # FSInfo: the free count and the next free cluster after what was taken.
    info = struct.unpack_from("<H", b, 48)[0]
    f.seek(info * SECTOR + 488)
    free, _ = struct.unpack("<II", f.read(8))
    f.seek(info * SECTOR + 488)
    f.write(struct.pack("<II", free - (nxt - root - 1), nxt))
    f.close()


if __name__ == "__main__":
    main()
