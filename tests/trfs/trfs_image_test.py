#!/usr/bin/python3
"""The image builder's cards read back as intended: mtools (an outside FAT reader) lists the
v1 volume's folders and reads its log file; the v2 record and the MBR carry the table values;
the write-total reader finds nothing on a fresh card (the format never writes it); the file
digests cover each file's chain up to its size; the room the free counts' rules leave out is
the free clusters inside a ring's used run and in a user-folder unit in use."""

import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trfs_image.py")
HEADER = b"Initialized. (v2.42x-240523-Linux-Vexa, v2.42-230420-Vexa)\r\n"


def run(*args, env=None):
    return subprocess.run([sys.executable, TOOL] + list(args), check=True, capture_output=True,
                          env=env).stdout


def build(path, *args):
    out = run("build", "--out", path, *args).decode()
    return dict(line.split("=", 1) for line in out.splitlines())


class ImageBuilderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.img = os.path.join(self.dir.name, "card.img")

    def tearDown(self):
        self.dir.cleanup()

    def test_v1_volume_reads_with_mtools(self):
        g = build(self.img, "--variant", "1", "--cluster-kib", "4", "--errlog", "ERRLOG.TXT",
                  "--label", "DASHCAM")
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        listing = subprocess.run(["mdir", "-a", "-i", self.img, "::/system"], check=True,
                                 capture_output=True, env=env, text=True).stdout
        self.assertRegex(listing, r"ERRLOG\s+TXT\s+%d" % len(HEADER))
        content = subprocess.run(["mtype", "-i", self.img, "::/system/errlog.txt"], check=True,
                                 capture_output=True, env=env).stdout
        self.assertEqual(content, HEADER)
        self.assertEqual(run("cat", "--image", self.img, "--variant", "1", "ERRLOG.TXT"), HEADER)
        with open(self.img, "rb") as f:
            boot = f.read(512)
        self.assertEqual(boot[0:3], b"\xEB\x58\x90")
        self.assertEqual(boot[71:82], b"DASHCAM    ")
        self.assertEqual(struct.unpack_from("<H", boot, 510)[0], 0xAA55)
        self.assertEqual(int(g["fat1"]) * 512 % 0x40000, 0)
        self.assertEqual(int(g["data"]) * 512 % 0x40000, 0)

    def test_v2_record_behind_mbr(self):
        g = build(self.img, "--variant", "2", "--mbr", "--p1-start", "8192", "--p1-mib", "64")
        with open(self.img, "rb") as f:
            mbr = f.read(512)
            f.seek(int(g["part_start"]) * 512)
            rec = f.read(7 * 512)
        p1_start, p1_size = struct.unpack_from("<II", mbr, 454)
        p2_start, p2_size = struct.unpack_from("<II", mbr, 470)
        self.assertEqual((p1_start, p1_size), (8192, 64 * 2048))
        self.assertEqual(p2_start, int(g["part_start"]))
        self.assertEqual(int(g["wt_sector"]), 8191)
        self.assertEqual(rec[0:8], b"TRFS2   ")
        fields = struct.unpack_from("<9I", rec, 8)
        self.assertEqual(fields, (9, 15, p2_size, int(g["num_clusters"]), p2_start,
                                  int(g["fat1"]), int(g["fat2"]), int(g["data"]),
                                  int(g["fat_sectors"])))
        self.assertEqual(rec[44:55], b"NO NAME    ")
        self.assertEqual(struct.unpack_from("<H", rec, 510)[0], 0x4992)
        self.assertEqual(struct.unpack_from("<I", rec, 512)[0], 0x41615252)
        self.assertEqual(struct.unpack_from("<H", rec, 1022)[0], 0x4992)
        self.assertEqual(rec[6 * 512:7 * 512], rec[0:512], "backup copy at volume sector 6")
        # Every cluster fits the FAT, and the clusters fill the partition.
        self.assertLessEqual(int(g["num_clusters"]), int(g["fat_sectors"]) * 128)
        total = int(g["data"]) + (int(g["num_clusters"]) - 2) * 64
        self.assertLessEqual(total, p2_start + p2_size)
        self.assertGreater(total + 64, p2_start + p2_size)
        self.assertIn(b"magic=0x00000000", run("write-total", "--image", self.img))

    def test_v1_system_files_read_with_mtools(self):
        g = build(self.img, "--variant", "1", "--cluster-kib", "4", "--sysfiles")
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        listing = subprocess.run(["mdir", "-a", "-i", self.img, "::/system"], check=True,
                                 capture_output=True, env=env, text=True).stdout
        for name, size in (("CFG", 64), ("REC", 2368), ("SEG", 288), ("FLD", 2176),
                           ("FWI", 4352), ("SYS", 4352), ("ERL", 128), ("LOG", 4096)):
            self.assertRegex(listing, r"\$VXC_%s\s+FL\$\s+%d" % (name, size))
        rec = subprocess.run(["mtype", "-i", self.img, "::/system/$VXC_REC.FL$"], check=True,
                             capture_output=True, env=env).stdout
        self.assertEqual(len(rec), 2368)
        self.assertEqual(rec[0], 36)
        self.assertEqual(rec[64 + 16:64 + 32].decode("utf-16-le"), "_F_N.mp4")
        roots = subprocess.run(["mdir", "-a", "-i", self.img, "::/"], check=True,
                               capture_output=True, env=env, text=True).stdout
        for folder in ("NORMAL", "EVENT", "MYFOLDER"):
            self.assertIn(folder, roots)
        self.assertEqual(int(g["num_segs"]), 5)

    def test_file_digests_cover_each_chain(self):
        g = build(self.img, "--variant", "1", "--sysfiles", "--rec-files", "2", "--file-clus", "3")
        cluster = 1 << int(g["cluster_bits"])
        start = int(g["data"]) * 512 + (int(g["seg3_first"]) - 2) * cluster
        with open(self.img, "r+b") as f:
            for k in range(6):
                f.seek(start + k * cluster)
                f.write(bytes([k + 1]) * 100)
            f.seek(start)
            chains = [f.read(3 * cluster), f.read(3 * cluster)]
        listing = {}
        for line in run("files", "--image", self.img, "--variant", "1").decode().splitlines():
            path, size, digest = line.rsplit(" ", 2)
            listing[path] = (int(size), digest)
        self.assertEqual(listing["/NORMAL/NRM~4.MP4"], (3 * cluster, hashlib.md5(chains[0]).hexdigest()))
        self.assertEqual(listing["/NORMAL/NRM~7.MP4"], (3 * cluster, hashlib.md5(chains[1]).hexdigest()))
        self.assertEqual(listing["/SYSTEM/$VXC_LOG.FL$"][0], 4096)

    def test_fresh_journal_block_parses(self):
        build(self.img, "--variant", "2", "--sysfiles")
        out = dict(line.split("=", 1) for line in
                   run("journal", "--image", self.img, "--variant", "2").decode().splitlines())
        self.assertEqual(out["kind_name"], "LOG_NULL")
        self.assertEqual(out["length"], "660")
        self.assertEqual(out["w0"], str(0x55555555))
        self.assertEqual(out["newest"].split(",")[0], str(0xFFFFFFFF))
        self.assertEqual(out["g3_0"].split(",")[0], "255", "groups unused")

    def test_zero_journal_block_parses(self):
        build(self.img, "--variant", "2", "--sysfiles", "--zero-journal")
        out = dict(line.split("=", 1) for line in
                   run("journal", "--image", self.img, "--variant", "2").decode().splitlines())
        self.assertEqual(out["kind_name"], "LOG_NULL")
        self.assertEqual(out["length"], "660")
        self.assertEqual(out["w0"], str(0x55555555))
        self.assertEqual([out["w%d" % w] for w in range(4, 1023)], ["0"] * 1019,
                         "every snapshot word and the write total 0")
        self.assertNotEqual(out["w1023"], "0", "the checksum covers the head")

    def test_room_left_out_by_the_free_counts_rules(self):
        # Three recordings of 4 clusters (one v2 allocation unit of 32 KiB clusters) from the
        # ring's first cluster, the journal's run over all three.
        g = build(self.img, "--variant", "2", "--sysfiles", "--rec-files", "3", "--file-clus", "4")
        first, myf = int(g["seg3_first"]), int(g["myf_first"])

        def set_fat(clusters, value):
            with open(self.img, "r+b") as f:
                for c in clusters:
                    f.seek(int(g["fat1"]) * 512 + 4 * c)
                    f.write(struct.pack("<I", value))

        def room():
            out = run("room", "--image", self.img, "--variant", "2").decode().splitlines()
            return dict(line.split("=", 1) for line in out)

        self.assertEqual(room()["left_out"], "0", "a run of whole files, a free run of whole units")
        set_fat(range(first + 4, first + 8), 0)  # the middle recording's chain given back
        self.assertEqual(room()["room3"], "%d 4" % (int(g["seg3_last"]) - first + 1 - 8))
        set_fat(range(first + 12, first + 14), 0x0FFFFFFF)  # in use past the run: nothing free left out
        self.assertEqual(room()["left_out"], "4")
        set_fat([myf], 0x0FFFFFFF)  # one cluster of a user-folder unit: the rest of it is left out
        self.assertEqual(room()["left_out"], "7")
        # The newest recording given back while the journal's run still ends on it: a stale end.
        set_fat(range(first + 8, first + 12), 0)
        r = subprocess.run([sys.executable, TOOL, "room", "--image", self.img, "--variant", "2"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("problem=segment 3: its used run %d..%d ends on a free cluster" % (first, first + 11), r.stdout)


if __name__ == "__main__":
    unittest.main()
