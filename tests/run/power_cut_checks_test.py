#!/usr/bin/python3
"""The power-cut test's judgment of the settings partition across a cut: a changed user
setting, a digest that no longer matches and a changed BLE secret are faults; what the device
stores of its own after the cut (the GPS line speed the search settled on, a BLE secret made
for the first time) is not. Its reading of a folder the ring removes from meanwhile, and its
clean stop of a board script that drops a Ctrl-C."""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

SRC = os.environ["DASHCAM_SOURCE"]
sys.path.insert(0, os.path.join(SRC, "tests", "run"))
sys.path.insert(0, os.path.join(SRC, "source", "Setting"))
import power_cut_test as pct  # noqa: E402
import settings_file  # noqa: E402

PARTITION = 1 << 20
GPS_SPEED = 499  # the record's byte
SPEED_UNIT = 52  # a user's setting: 0 km/h, 1 mph


def partition(fields=(), secret=None):
    record = settings_file.build_record(list(fields))
    head = settings_file.HEADER.pack(b"VEXA", 16, hashlib.md5(record).digest(), len(record))
    data = bytearray(PARTITION)
    data[:len(head) + len(record)] = head + record
    if secret is not None:
        data[pct.SECRET_AT:pct.SECRET_AT + pct.SECRET_LEN] = b"BKS1" + secret + b"\x01\x02\x03\x04"
    return bytes(data)


class SettingsAcrossACut(unittest.TestCase):
    def test_judgments(self):
        base = partition(["%d:u8:0" % GPS_SPEED], secret=bytes(range(16)))
        stale = bytearray(partition(["%d:u8:1" % GPS_SPEED], secret=bytes(range(16))))
        stale[pct.SETTINGS_DIGEST] = base[pct.SETTINGS_DIGEST]
        cases = [
            ("unchanged", base, base, None),
            ("the GPS line speed stored again, digest whole", base,
             partition(["%d:u8:1" % GPS_SPEED], secret=bytes(range(16))), None),
            ("a user's setting changed", base,
             partition(["%d:u8:0" % GPS_SPEED, "%d:u8:1" % SPEED_UNIT], secret=bytes(range(16))), "80+1"),
            ("the GPS byte changed but the digest is the old one", base, bytes(stale), "digest"),
            ("the BLE secret made after the cut", partition(["%d:u8:0" % GPS_SPEED]), base, None),
            ("the BLE secret replaced", base,
             partition(["%d:u8:0" % GPS_SPEED], secret=bytes(16)), "4101+"),
            ("the first parking's notice given", base,
             partition(["%d:u8:0" % GPS_SPEED, "479:i32:1"], secret=bytes(range(16))), None),
            ("the first parking's notice taken back", partition(["%d:u8:0" % GPS_SPEED, "479:i32:1"],
                                                                secret=bytes(range(16))), base, "507+1"),
            ("the notice flag set to another value", base,
             partition(["%d:u8:0" % GPS_SPEED, "479:i32:2"], secret=bytes(range(16))), "507+1"),
            ("the partition unreadable", base, "unreadable: EIO", "unreadable"),
            ("the partition shorter", base, base[:4096], "size"),
        ]
        for name, before, after, want in cases:
            with self.subTest(name):
                got = pct.settings_change(before, after)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertIsNotNone(got)
                    self.assertIn(want, got)


class FolderReadWhileTheRingRemoves(unittest.TestCase):
    def test_a_file_removed_after_the_listing_holds_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            for name, size in (("a_F_P.mp4", 10), ("a_R_P.mp4", 20)):
                with open(os.path.join(d, name), "wb") as f:
                    f.write(b"x" * size)
            listed = sorted(os.listdir(d)) + ["b_R_P.mp4"]  # listed, then removed by the ring
            with mock.patch("os.listdir", return_value=listed):
                self.assertEqual(pct.folder_bytes(d), 30)


# A board script whose first Ctrl-C goes unanswered, as bash's can when it lands while a
# foreground command of the script ends; the next one stops it, volumes checked.
DROPS_ONE = """
n=0
on_int() {
  n=$((n + 1))
  [ $n -ge 2 ] || return
  echo "[boot] fsck.trfs /dev/mmcblk0p1: clean"; echo "[boot] fsck.trfs2 /dev/mmcblk0p2: clean"
  exit 0
}
trap on_int INT
echo ready
while :; do sleep 0.1; done
"""


class CleanStopOfABoardThatDropsACtrlC(unittest.TestCase):
    def test_the_stop_is_repeated_until_the_board_ends(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "board.log")
            with open(out, "w") as f:
                proc = subprocess.Popen(["bash", "-c", DROPS_ONE], stdout=f, start_new_session=True)
            self.addCleanup(proc.wait)
            self.addCleanup(lambda: proc.poll() is None and proc.kill())
            cuts = pct.PowerCuts.__new__(pct.PowerCuts)
            cuts.args = argparse.Namespace(by_hand=False)
            cuts.proc, cuts.faults, cuts.counted = proc, [], set()
            cuts.fig = {"fsck_clean": 0, "fsck_not_clean": 0}
            deadline = time.monotonic() + 30
            while "ready" not in open(out).read() and time.monotonic() < deadline:
                time.sleep(0.05)
            with mock.patch.object(pct, "OUT", out), mock.patch.object(pct, "STOP_WITHIN", 30), \
                    mock.patch.multiple(pct.PowerCuts, wait_counting=mock.DEFAULT,
                                        ring_removals=mock.DEFAULT, start=mock.DEFAULT,
                                        restart=mock.DEFAULT):
                cuts.clean_stop(1)
            self.assertEqual(cuts.faults, [])
            self.assertEqual(proc.returncode, 0)
            self.assertEqual(cuts.fig["fsck_clean"], 2)


class FormatAcrossACut(unittest.TestCase):
    """A boot cut while booting may have printed its decision to format: the card is formatted
    only when the boot that ran to its end decided so, or the cut boot's format tools ran."""
    BOOT = "[boot] partition 1 mounted on /mnt/extsd\nRUN_BOOT(0)\n[CaptureService] command 608\n"
    DECIDED = ("[DiskUtil.c:261] access Failed (/mnt/extsd/motion)\n"
               "Check folders failed. Set Format\nPopupBoot 107\n")
    MKFS = "mkfs.trfs -f /tmp/trfs-format.cfg /dev/mmcblk0p1\n"

    def test_judgments(self):
        cases = [
            ("no decision", "", self.BOOT, None, None),
            ("the cut boot decided, the cut came before its format", self.DECIDED, self.BOOT, None,
             "recording folders"),
            ("the cut boot's format tools ran", self.DECIDED + self.MKFS, self.BOOT, "recording folders", None),
            ("the boot after the cut decided", "", self.DECIDED + self.BOOT, "recording folders", None),
            ("both decided", self.DECIDED, self.DECIDED, "recording folders", None),
            ("a boot that was not cut formats without a cause line", "", self.MKFS + self.BOOT,
             "a format without a cause line", None),
        ]
        for what, before, last, formatted, note in cases:
            with self.subTest(what):
                got, got_note = pct.format_judgment(before, last)
                self.assertEqual(got and got[0], formatted)
                self.assertEqual(got_note and got_note[0], note)
                for j in (got, got_note):
                    if j:  # the console shown names the failing check before the decision
                        shown = pct.around(j[1], j[2])
                        self.assertIn("access Failed (/mnt/extsd/motion)" if j[0] == "recording folders"
                                      else "mkfs.trfs", shown)


if __name__ == "__main__":
    unittest.main(verbosity=2)
