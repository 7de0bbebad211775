"""The boot-time file check in a device box, on a card folder tree under "/mnt/extsd": a
finished recording stays byte-identical, a cut-off one is recovered (ffprobe reads it
afterwards), an empty one is removed, files outside the recording folders and files written
since start-up are not touched, and the debug switch is off while the check runs."""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

SOURCE = os.environ["DASHCAM_SOURCE"]
BUILD = os.environ["DASHCAM_BUILD"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "mp4"))
import h264gen  # noqa: E402
import mp4layout  # noqa: E402

TOOL = os.path.join(BUILD, "media", "filecheck", "filecheck_tool")
CARD = "/mnt/extsd"
DEBUG = "/proc/fs/trfs/debug"
OLD = time.time() - 7200  # written before this start


def recording(frames=60, fps=30, seed=1):
    nals = h264gen.frames(176, 144, frames, 10, seed)
    return mp4layout.Recording(h264gen.sps(176, 144), h264gen.PPS, 176, 144, nals, fps,
                               mp4layout.sine_pcm(2.0, 440))


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def put(rel, data, mtime=OLD):
    path = os.path.join(CARD, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mp4layout.write(path, data)
    os.utime(path, (mtime, mtime))
    return path


def probe_errors(path):
    run = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "stream=codec_type,nb_read_packets", "-of", "csv=p=0", path],
                         capture_output=True, text=True)
    return run.stderr.strip(), run.stdout.split()


class FileCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rec = recording()
        cls.finished = cls.rec.finished()
        cls.cut = cls.rec.cut(len(cls.rec.media) * 2 // 3, "zeros",
                              size=len(cls.finished) + 100000)

    def setUp(self):
        for name in os.listdir(CARD):
            shutil.rmtree(os.path.join(CARD, name), ignore_errors=True)
            if os.path.exists(os.path.join(CARD, name)):
                os.remove(os.path.join(CARD, name))
        os.makedirs(os.path.dirname(DEBUG), exist_ok=True)

    def run_check(self, *args):
        run = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def debug_set(self, text):
        with open(DEBUG, "wb") as f:
            f.write(text)

    def debug_get(self):
        with open(DEBUG, "rb") as f:
            return f.read()

    def test_card_tree(self):
        self.debug_set(b"1\n")
        good = put("NORMAL/20260101_120000_F_N.mp4", self.finished)
        cut = put("EVENT/20260101_120100_R_E.mp4", self.cut)
        empty = put("PARKING/20260101_120200_F_P.mp4", b"")
        loose = put("20260101_120300_F_N.mp4", self.cut)
        deep = put("NORMAL/old/20260101_120400_F_N.mp4", self.cut)
        fresh = put("MOTION/20260101_120500_F_M.mp4", self.cut, mtime=time.time() + 5)
        kept = {p: md5(p) for p in (good, loose, deep, fresh)}

        out = self.run_check("1080", "1080", "30", "15")

        for path, digest in kept.items():
            self.assertEqual(md5(path), digest, path)
        self.assertNotIn(good, out)
        self.assertNotIn(loose, out)
        self.assertNotIn(deep, out)
        self.assertNotIn("Remove " + fresh, out)
        self.assertIn("modified since start-up", out)

        # The cut-off rear event file: walk, parameters, recovery, and a playable result.
        self.assertIn("invalid mdat size 8", out)
        self.assertIn("ERR -2, Remove " + cut, out)
        self.assertIn("### [MP4] : Rear Video (FHD) : MP4 Recover", out)
        self.assertIn("### [MP4] : Normal(E) Video (PFS) = 30, Gop = 10", out)
        # 2: the zeros after the cut leave part of the media data unindexed; kept all the same,
        # and said so. The pre-allocated rest is cut off: the file ends within the media data
        # written before the cut.
        self.assertIn("### [MP4] : Recover partial => %s, RecoverReturnValue = 2 (part of the "
                      "media data is not indexed; the file ends after the last indexed sample)\n"
                      % cut, out)
        written = 0x100008 + len(self.rec.media) * 2 // 3
        self.assertLessEqual(os.path.getsize(cut), written)
        self.assertGreater(os.path.getsize(cut), written - 100000)
        self.assertNotIn("Recover OK! => " + cut, out)
        with open(cut, "rb") as f:
            self.assertIn(b"trmx partial recovery: ", f.read(0x100000))
        errors, packets = probe_errors(cut)
        self.assertEqual(errors, "")
        self.assertIn("video", packets[0])
        self.assertGreater(int(packets[0].split(",")[1]), 0)

        # The empty parking file: parking settings of camera 0, removed.
        self.assertIn("ERR 0, Remove " + empty, out)
        self.assertIn("### [MP4] : Parking(P) Video (PFS) = 15, Gop = 5", out)
        self.assertIn("### [MP4] : Recover failed. (Remove File)  => %s, RecoverReturnValue = -2, "
                      "filesize = 0" % empty, out)
        self.assertFalse(os.path.exists(empty))

        # Every recording taken reports progress (main feeds the watchdog from it), the one left
        # alone too; the loose and the deep file are not taken.
        self.assertEqual(out.count("file taken\n"), 4)

        # Off while the check ran, back on after it.
        self.assertIn("getter debug=30000000", out)
        self.assertNotIn("getter debug=31", out)
        self.assertEqual(self.debug_get(), b"1\x00\x00\x00")

    def test_header_faults(self):
        self.debug_set(b"0\n")
        short = bytearray(self.finished)
        struct.pack_into(">II", short, 56, 1000, 999)  # mvhd time scale and duration
        one_second = bytearray(self.finished)
        struct.pack_into(">II", one_second, 56, 1000, 1000)  # not shorter than a second
        small_moov = bytearray(self.finished)
        struct.pack_into(">I", small_moov, 28, 100)
        garbage = self.cut[:0x100008] + bytes(range(256)) * 1000
        paths = {
            "short": put("EVENT/20260101_130000_F_E.mp4", bytes(short)),
            "moov": put("NORMAL/20260101_130100_F_N.mp4", bytes(small_moov)),
            "garbage": put("PARKING/20260101_130200_R_P.mp4", garbage),
            "one second": put("NORMAL/20260101_130300_F_N.mp4", bytes(one_second)),
        }
        before = {k: md5(p) for k, p in paths.items()}

        out = self.run_check("1440", "1440", "30", "15")

        self.assertIn("too short duration 999", out)
        self.assertNotIn("too short duration 1000", out)
        self.assertNotIn(paths["one second"], out)
        self.assertIn("ERR -5, Remove " + paths["short"], out)
        self.assertIn("### [MP4] : Front Video (QHD): MP4 Recover", out)
        self.assertIn("Recover OK! => %s, RecoverReturnValue = 0" % paths["short"], out)
        self.assertIn("Invalid moov size 100", out)
        self.assertNotIn("Remove " + paths["moov"], out)
        # Media data the recovery cannot index: not removed on that answer alone.
        self.assertIn("ERR -2, Remove " + paths["garbage"], out)
        self.assertNotIn("Recover failed. (Remove File)  => " + paths["garbage"], out)
        for k, p in paths.items():
            self.assertEqual(md5(p), before[k], k)
        self.assertEqual(self.debug_get(), b"0\n", "a switch that was off is not written")

    def test_no_files_and_no_switch(self):
        os.remove(DEBUG) if os.path.exists(DEBUG) else None
        put("20260101_140000_F_N.mp4", self.cut)
        out = self.run_check()
        self.assertEqual(out, "")
        self.assertFalse(os.path.exists(DEBUG))


if __name__ == "__main__":
    unittest.main()
