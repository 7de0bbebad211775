#!/usr/bin/python3
"""Fills an exFAT image made by mkfs.exfat with folders of files of a fixed cluster count: each
file and folder one contiguous run (no FAT chain), marked in the allocation bitmap, the data
left sparse. The exFAT peer card of the check benchmark.

  /usr/bin/python3 bench/trfs_fsck/exfat_fill.py IMAGE FOLDERS FILES_PER_FOLDER CLUSTERS_PER_FILE
"""

import struct
import sys

ENTRY = 32
TIMESTAMP = (44 << 25) | (5 << 21) | (23 << 16) | (10 << 11)  # 2024-05-23 10:00:00


def chained(words):
    """The 16-bit rotate-and-add sum of exFAT's set checksum and name hash."""
    s = 0
    for b in words:
        s = (((s << 15) | (s >> 1)) + b) & 0xFFFF
    return s


def entry_set(name, attr, first, clusters, cluster_bytes):
    units = name.encode("utf-16-le")
    names = [units[k:k + 30] for k in range(0, len(units), 30)]
    size = clusters * cluster_bytes
    f = bytearray(ENTRY)
    f[0] = 0x85
    f[1] = 1 + len(names)
    struct.pack_into("<HHIII", f, 4, attr, 0, TIMESTAMP, TIMESTAMP, TIMESTAMP)
    s = bytearray(ENTRY)
    s[0] = 0xC0
    s[1] = 0x03  # allocation possible, no FAT chain
    s[3] = len(name)
    struct.pack_into("<H", s, 4, chained(name.upper().encode("utf-16-le")))
    struct.pack_into("<QIIQ", s, 8, size, 0, first, size)
    out = f + s
    for part in names:
        n = bytearray(ENTRY)
        n[0] = 0xC1
        n[2:2 + len(part)] = part
        out += n
    checksum = chained(b for k, b in enumerate(out) if k not in (2, 3))
    struct.pack_into("<H", out, 2, checksum)
    return bytes(out)


def main():
    path, folders, files, clus = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    f = open(path, "r+b")
    boot = f.read(512)
    fat_off, fat_len, heap, count, root = struct.unpack_from("<IIIII", boot, 80)
    sector = 1 << boot[108]
    cluster_bytes = sector << boot[109]

    def at(cluster):
        return heap * sector + (cluster - 2) * cluster_bytes

    f.seek(at(root))
    root_bytes = bytearray(f.read(cluster_bytes))
    bitmap_first = bitmap_len = None
    free_slot = None
    for k in range(0, cluster_bytes, ENTRY):
        kind = root_bytes[k]
        if kind == 0x81:
            bitmap_first, bitmap_len = struct.unpack_from("<IQ", root_bytes, k + 20)
        if kind == 0x00:
            free_slot = k
            break
    f.seek(at(bitmap_first))
    bitmap = bytearray(f.read(bitmap_len))
    used = max(i * 8 + b for i, byte in enumerate(bitmap) if byte for b in range(8) if byte >> b & 1)
    cursor = used + 3  # the first cluster after the last one mkfs.exfat used

    def take(n):
        nonlocal cursor
        first = cursor
        for c in range(first, first + n):
            bitmap[(c - 2) // 8] |= 1 << ((c - 2) % 8)
        cursor += n
        return first

    per_file = 3 * ENTRY
    for d in range(folders):
        dir_clusters = (files * per_file + cluster_bytes - 1) // cluster_bytes
        dir_first = take(dir_clusters)
        body = bytearray(dir_clusters * cluster_bytes)
        for i in range(files):
            body[i * per_file:(i + 1) * per_file] = entry_set("REC%06u.MP4" % i, 0x20, take(clus), clus,
                                                             cluster_bytes)
        f.seek(at(dir_first))
        f.write(body)
        s = entry_set("FOLDER%d" % d, 0x10, dir_first, dir_clusters, cluster_bytes)
        root_bytes[free_slot:free_slot + len(s)] = s
        free_slot += len(s)
    if cursor - 2 > count:
        sys.exit("the files do not fit")
    f.seek(at(root))
    f.write(root_bytes)
    f.seek(at(bitmap_first))
    f.write(bitmap)
    f.close()


if __name__ == "__main__":
    main()
