#!/usr/bin/python3
"""The power-cut test's judgment of the settings partition across a cut: a changed user
setting, a digest that no longer matches and a changed BLE secret are faults; what the device
stores of its own after the cut (the GPS line speed the search settled on, a BLE secret made
for the first time) is not. And its reading of a folder the ring removes from meanwhile."""
import hashlib
import os
import sys
import tempfile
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
