#!/usr/bin/python3
"""The four tools as dashctl runs them, inside a device box with a 16 GiB card.

The tools are installed under "/usr/bin" of the box (its overlay keeps the host clean);
every result is read back with independent readers: sfdisk -J for the partition table,
check_volume.py for both volumes, fsck.fat and mtools for the v1 volume.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_volume  # noqa: E402

BUILD = os.environ["DASHCAM_BUILD"]
DATA = os.path.join(HERE, "data")
CARD = "/dev/mmcblk0"
TOOLS = ("volsize", "volsplit", "mkfs.trfs", "mkfs.trfs2", "fsck.trfs", "fsck.trfs2")
P2_START = 8192 + 12 * 1024 * 1024  # partition 1 of 6 GiB, as dashctl splits a card
FAT_DEVIATIONS = [
    # The second FAT is left zero: the core keeps one FAT.
    r"FATs differ - using first FAT\.",
    # FSInfo carries no counts.
    r"Free cluster summary uninitialized \(should be \d+\)",
    # Byte 12 of every entry is the core's check byte (marker and checksum bits), which FAT
    # readers take for case flags: some names and the dot entries look odd to them.
    r"/.*", r"  Bad short file name \(.*\)\.", r"  Auto-renaming it\.", r"  Renamed to FSCK\d+\.\d+",
    r"  Is a dot with no 8\.3 name flag set, clearing\.",
    r"  Has a large number of bad entries\. \(\d+/\d+\)",
    r"  Not dropping (root directory|it in auto-mode)\.",
    r"  File size is 0 bytes, cluster chain length is > 0 bytes\.", r"  Truncating file to 0 bytes\.",
    r"fsck\.fat .*", r"", r"Leaving filesystem unchanged\.", r".*: \d+ files, \d+/\d+ clusters",
]


def run(*args):
    # Bytes decoded as they are: the tools' "\r\n" line ends must stay visible.
    p = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return p.returncode, p.stdout.decode()


def sectors_of(dev):
    return int(run("blockdev", "--getsz", dev)[1])


def sector0(dev):
    with open(dev, "rb") as f:
        return f.read(512)


def sfdisk(dev):
    import json
    rc, out = run("sfdisk", "-J", dev)
    assert rc == 0, out
    return [(p["start"], p["size"], p["type"]) for p in json.loads(out)["partitiontable"]["partitions"]]


def setUpModule():
    for tool in TOOLS:
        shutil.copy(os.path.join(BUILD, "tools", tool), "/usr/bin/" + tool)


class VolSizeTest(unittest.TestCase):
    def test_prints_one_line(self):
        rc, out = run("volsize", CARD)
        self.assertEqual((rc, out), (0, "512 %d\n" % sectors_of(CARD)))

    def test_word_count_and_missing_device(self):
        rc, out = run("volsize")
        self.assertEqual(rc, 255)
        self.assertEqual(out, "Usage: volsize /dev/mmcblk0 \n \n\nexecution aborted.\n")
        rc, out = run("volsize", "/dev/nonexistent")
        self.assertEqual(rc, 255)
        self.assertIn("cannot open the device.", out)
        self.assertIn("bd_open() failed.\nexecution aborted.\n", out)


class VolSplitTest(unittest.TestCase):
    def test_write_read_and_attributes(self):
        total = sectors_of(CARD)
        # Each new table is in place once volsplit ends (it asks for the re-read), as
        # dashctl's format takes it: the partition devices follow at once.
        self.assertEqual(run("volsplit", "-w", "8192", CARD)[0], 0)
        self.assertFalse(os.path.exists(CARD + "p2"))
        rc, out = run("volsplit", "-w", "8192", str(P2_START), CARD)
        self.assertEqual((rc, out), (0, "A new partition info saved successfully.\n"))
        self.assertEqual((sectors_of(CARD + "p1"), sectors_of(CARD + "p2")),
                         (P2_START - 8192, total - P2_START))
        self.assertEqual(sfdisk(CARD), [(8192, P2_START - 8192, "c"), (P2_START, total - P2_START, "0")])
        rc, out = run("volsplit", "-a", "2", "1", CARD)
        self.assertEqual((rc, out), (0, "Partition attribute updated successfully.\n"))
        self.assertEqual([p[2] for p in sfdisk(CARD)], ["c", "c"])
        rc, out = run("volsplit", "-a", "2", "0", CARD)
        self.assertEqual(rc, 0)
        rc, out = run("volsplit", "-r", CARD)
        self.assertEqual(rc, 0)
        p1, p2 = P2_START - 8192, total - P2_START
        self.assertEqual(out, "# of partitions  = 2\n"
                         "     partition-1 : %10d ~ (%6d MB, %2d %%, TRFS)\n"
                         "     partition-2 : %10d ~ (%6d MB, %2d %%, TRFS2)\n"
                         % (8192, p1 >> 11, p1 // (total // 100), P2_START, p2 >> 11,
                            p2 // (total // 100)))

    def test_refusals_leave_the_table(self):
        run("volsplit", "-w", "8192", str(P2_START), CARD)
        before = sector0(CARD)
        total = sectors_of(CARD)
        usage = "Usage: volsplit "
        cases = [
            (["-a", "5", "1"], "Invalid partition number.\n" + usage),
            (["-a", "1", "2"], "Invalid partition attribute.\n" + usage),
            (["-a", "1", "1", "1"], "Invalid number of parameters.\n" + usage),
            (["-r", "7"], "Invalid parameter.\n" + usage),
            (["-w", "1", "2", "3", "4", "5"], "Number of partitions should be <= 4.\n" + usage),
            (["-w", str(P2_START), "8192"], "Invalid partition info.\n"),
            (["-w", "8192", str(total)], "Invalid partition info.\n"),
            (["-w"], "New partition info is not given.\nInvalid partition info.\n"),
            (["-a", "1"], "Partition attribute is not properly given.\nInvalid partition info.\n"),
            (["-a", "3", "1"], "Given partition number (3) is invalid.\n"),
            (["-w", "0", "8192"], "trfs_set_partition() failed (err = 23).\n"),
            (["-w", "1", "8192"], "trfs_set_partition() failed (err = 23).\n"),
        ]
        for words, text in cases:
            with self.subTest(words=words):
                rc, out = run("volsplit", *words, CARD)
                self.assertEqual(rc, 255, out)
                self.assertTrue(out.startswith(text), out)
                self.assertTrue(out.endswith("execution aborted.\n"), out)
                self.assertEqual(sector0(CARD), before)
        rc, out = run("volsplit")
        self.assertTrue(out.startswith("Memory card device filename is not given.\n"), out)

    def test_image_file(self):
        with tempfile.NamedTemporaryFile(dir=BUILD) as img:
            img.truncate(4 << 30)
            rc, out = run("volsplit", "-w", "8192", "4000000", img.name)
            self.assertEqual(rc, 0, out)
            self.assertEqual(sfdisk(img.name), [(8192, 4000000 - 8192, "c"),
                                                (4000000, (4 << 21) - 4000000, "0")])
            self.assertEqual(run("volsize", img.name), (0, "512 %d\n" % (4 << 21)))


class CardSizeTest(unittest.TestCase):
    """Sizes at the ends of what the tools meet, on sparse image files."""

    def test_volsize_prints_the_whole_count(self):
        # 1 TiB (2^31 sectors), a 2 TB card, 2 TiB (2^32) and 6 TiB: never negative or cut.
        for sectors in (1 << 31, 3906250000, 1 << 32, 3 << 32):
            with self.subTest(sectors=sectors), tempfile.NamedTemporaryFile(dir=BUILD) as img:
                img.truncate(sectors * 512)
                self.assertEqual(run("volsize", img.name), (0, "512 %d\n" % sectors))

    def test_volume_the_layout_cannot_hold_is_refused_untouched(self):
        # At most 512 MiB or above 1 TiB (no capacity class), or too small for the fixed
        # segments (v1: 3 GiB of them): 23, before a byte is written.
        cases = [("mkfs.trfs", "dashctl-v1.cfg", 16 << 20), ("mkfs.trfs", "dashctl-v1.cfg", 512 << 20),
                 ("mkfs.trfs", "dashctl-v1.cfg", 2 << 30), ("mkfs.trfs", "dashctl-v1.cfg", (1 << 40) + (1 << 20)),
                 ("mkfs.trfs2", "dashctl-v2.cfg", 64 << 20), ("mkfs.trfs2", "dashctl-v2.cfg", 1800 * 10 ** 9)]
        pattern = bytes(range(256)) * 4096
        for tool, cfg, size in cases:
            with self.subTest(tool=tool, size=size), tempfile.NamedTemporaryFile(dir=BUILD) as img:
                img.truncate(size)
                for off in range(0, min(size, 8 << 20), len(pattern)):
                    img.seek(off)
                    img.write(pattern)
                img.flush()
                rc, out = run(tool, "-f", os.path.join(DATA, cfg), img.name)
                self.assertEqual(rc, 255, out)
                self.assertTrue(out.endswith("_format_vol() failed (err = 23).\n%s format aborted.\n"
                                             % ("TRFS" if tool == "mkfs.trfs" else "TRFS2")), out)
                img.seek(0)
                for off in range(0, min(size, 8 << 20), len(pattern)):
                    self.assertEqual(img.read(len(pattern)), pattern, "changed at %d" % off)


class FormatTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # dashctl's sequence for a new card.
        for cmd in (["volsplit", "-w", "8192", str(P2_START), CARD], ["volsplit", "-a", "1", "1", CARD],
                    ["mkfs.trfs", "-f", os.path.join(DATA, "dashctl-v1.cfg"), CARD + "p1"],
                    ["volsplit", "-a", "2", "0", CARD],
                    ["mkfs.trfs2", "-f", os.path.join(DATA, "dashctl-v2.cfg"), CARD + "p2"]):
            rc, out = run(*cmd)
            assert rc == 0, (cmd, out)
            cls.last_out = out

    def test_both_volumes_check_out(self):
        for dev, variant, cfg in ((CARD + "p1", 1, "dashctl-v1.cfg"), (CARD + "p2", 2, "dashctl-v2.cfg")):
            with self.subTest(dev=dev):
                check_volume.check(dev, variant, os.path.join(DATA, cfg))

    def test_success_output(self):
        self.assertTrue(self.last_out.endswith("TRFS2 format completed successfully.\n"))
        self.assertIn("\x1b[42;30m[TRFS]\x1b[0m FAT1=8192\r\n", self.last_out)

    def test_fsck_fat_reports_only_known_deviations(self):
        rc, out = run("fsck.fat", "-n", CARD + "p1")
        self.assertIn(rc, (0, 1), out)
        for line in out.splitlines():
            self.assertTrue(any(re.fullmatch(p, line) for p in FAT_DEVIATIONS), line)

    def test_fsck_finds_the_fresh_volumes_sound(self):
        # (fsck_box_test.py shows on image files that a check without -a writes nothing.)
        for fsck, dev, tag in (("fsck.trfs", CARD + "p1", "TRFS"), ("fsck.trfs2", CARD + "p2", "TRFS2")):
            for words in ([dev], ["-a", dev]):
                rc, out = run(fsck, *words)
                self.assertEqual(rc, 0, out)
                self.assertTrue(out.endswith("%s file system check completed (result = OK).\n" % tag), out)

    def test_mtools_lists_folders_and_system_files(self):
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        root = subprocess.run(["mdir", "-i", CARD + "p1", "::/"], env=env, stdout=subprocess.PIPE,
                              text=True).stdout
        for name in ("normal", "event", "parking", "motion", "camcorder", "myfolder", "vexaDB"):
            self.assertRegex(root, r"(?m)\b%s\b" % name)
        system = subprocess.run(["mdir", "-a", "-i", CARD + "p1", "::/system"], env=env,
                                stdout=subprocess.PIPE, text=True).stdout
        for name in ("LOG", "CFG", "REC", "SEG", "FLD", "FWI", "SYS", "ERL"):
            self.assertRegex(system, r"\$VXC_%s FL\$" % name)
        self.assertIn("filesystem.log", system)


class MkfsFrontEndTest(unittest.TestCase):
    CFG = os.path.join(DATA, "dashctl-v2.cfg")

    def test_command_line_errors(self):
        version = "mkfs.trfs2 (Format Version: v2.42-230420-Vexa)\nUsage: mkfs.trfs2 [ -f format-config-file ]"
        cases = [
            (["-f", self.CFG], "Memory card device filename is not given.\n" + version),
            ([CARD + "p2", "-f", self.CFG], "Invalid option : %sp2\n" % CARD + version),
            (["-f"], "Format config filename is not given.\n" + version),
        ]
        for words, text in cases:
            with self.subTest(words=words):
                rc, out = run("mkfs.trfs2", *words)
                self.assertEqual(rc, 255)
                self.assertTrue(out.startswith(text), out)
                self.assertTrue(out.endswith("TRFS2 format aborted.\n"), out)

    def test_bad_configuration_leaves_the_card(self):
        run("volsplit", "-w", "8192", str(P2_START), CARD)
        before = sector0(CARD + "p2")
        with tempfile.NamedTemporaryFile("w", suffix=".cfg") as f:
            f.write("# comment\n\nClusterSize = 3000\n")
            f.flush()
            rc, out = run("mkfs.trfs2", "-f", f.name, CARD + "p2")
        self.assertEqual((rc, out), (255, "Invalid cluster size (line 3).\nFormat config file error.\n"
                                          "TRFS2 format aborted.\n"))
        rc, out = run("mkfs.trfs2", "-f", "/nonexistent.cfg", CARD + "p2")
        self.assertEqual((rc, out), (255, "Format config file error.\nTRFS2 format aborted.\n"))
        self.assertEqual(sector0(CARD + "p2"), before)

    def test_label_refused_leaves_no_boot_record(self):
        run("mkfs.trfs2", "-f", self.CFG, CARD + "p2")
        with tempfile.NamedTemporaryFile("w", suffix=".cfg") as f:
            with open(self.CFG) as src:
                f.write(src.read().replace("VolumeLabel = ZX710", "VolumeLabel = A*B"))
            f.flush()
            rc, out = run("mkfs.trfs2", "-f", f.name, CARD + "p2")
        self.assertEqual(rc, 255)
        self.assertTrue(out.endswith("trfs2_format_vol() failed (err = 10).\nTRFS2 format aborted.\n"), out)
        self.assertEqual(sector0(CARD + "p2"), bytes(512))  # the earlier boot record is gone

    def test_mounted_device_is_refused(self):
        # A device mounted anywhere, not only on the probe's path, is refused: here an ext4
        # volume on partition 1 (this kernel may lack vfat), found through the mount table.
        run("volsplit", "-w", "8192", str(P2_START), CARD)
        self.assertEqual(run("mkfs.ext4", "-q", "-F", CARD + "p1")[0], 0)
        os.makedirs("/mnt/elsewhere", exist_ok=True)
        rc, out = run("mount", CARD + "p1", "/mnt/elsewhere")
        self.assertEqual(rc, 0, out)
        try:
            rc, out = run("mkfs.trfs", "-f", os.path.join(DATA, "dashctl-v1.cfg"), CARD + "p1")
            self.assertEqual((rc, out), (255, "File system should be unmounted first from "
                                              "/mnt/elsewhere.\nTRFS format aborted.\n"))
        finally:
            run("umount", "/mnt/elsewhere")

    def test_missing_mount_point_stops_before_the_device(self):
        os.rmdir("/mnt/sdcard")
        try:
            rc, out = run("mkfs.trfs2", "-f", self.CFG, CARD + "p2")
            self.assertEqual((rc, out), (255, 'statfs() failed for "/mnt/sdcard".\nTRFS2 format aborted.\n'))
        finally:
            os.makedirs("/mnt/sdcard")


class FatProbeTest(unittest.TestCase):
    """Its own ctest entry (trfs_tools_box_fat): a kernel without vfat cannot show it, and the
    entry then reports itself skipped instead of passing."""

    def test_fat_on_the_probe_path_is_refused(self):
        run("volsplit", "-w", "8192", str(P2_START), CARD)
        self.assertEqual(run("mkfs.fat", "-F", "32", CARD + "p1")[0], 0)
        self.assertEqual(run("mount", "-t", "vfat", CARD + "p1", "/mnt/extsd")[0], 0)
        try:
            self.assertEqual(run("volsize", CARD), (255, "File system should be unmounted first "
                                                         "from /mnt/extsd.\nexecution aborted.\n"))
        finally:
            run("umount", "/mnt/extsd")


# The exit status by which the FAT entry tells ctest that it was skipped.
SKIPPED = 77


def main():
    if sys.argv[1:] == ["fat"]:
        if "vfat" not in open("/proc/filesystems").read():
            print("no vfat in this kernel: skipped")
            sys.exit(SKIPPED)
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(FatProbeTest)
    else:
        suite = unittest.TestSuite(t for t in unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
                                   if not any(isinstance(x, FatProbeTest) for x in t))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
