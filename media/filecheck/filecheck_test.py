"""The boot-time file check in a device box, on a card folder tree under "/mnt/extsd": a
finished recording stays byte-identical, a cut-off one is recovered (ffprobe reads it
afterwards), an empty one is removed, files outside the recording folders and files a recorder
is writing are not touched, a cut one is recovered however recent its time stamp, each file is
dealt with once (a second check finds nothing to do), the newest recordings of each folder
(those a power cut left) are repaired before the older ones, and alone by the pass that runs
before the recorder starts, the check holds a file open while it
repairs it and passes over one removed meanwhile, and the debug switch is off while the check
runs."""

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

    def run_check(self, *args, env=None):
        run = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=300,
                             env=dict(os.environ, **(env or {})))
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
        # Being written: a recorder holds it open (its time stamp says nothing either way).
        writing = put("MOTION/20260101_120500_F_M.mp4", self.cut)
        # Cut by a power loss a moment before this start: nobody writes it, it is recovered.
        recent = put("NORMAL/20260101_120700_R_N.mp4", self.cut, mtime=time.time())
        # Created by a recorder that has not opened it yet: empty and new.
        created = put("MOTION/20260101_120600_R_M.mp4", b"", mtime=time.time() + 5)
        kept = {p: md5(p) for p in (good, loose, deep, writing, created)}

        with open(writing, "r+b") as held:
            recorder = subprocess.Popen(["sleep", "60"], pass_fds=(held.fileno(),))
        try:
            out = self.run_check("1080", "1080", "30", "15")
        finally:
            recorder.kill()
            recorder.wait()

        for path, digest in kept.items():
            self.assertEqual(md5(path), digest, path)
        self.assertNotIn(good, out)
        self.assertNotIn(loose, out)
        self.assertNotIn(deep, out)
        self.assertNotIn("Remove " + writing, out)
        self.assertIn("%s open in process %d [sleep] (being written), not checked" % (writing, recorder.pid),
                      out)
        self.assertNotIn("Remove " + created, out)
        self.assertIn("%s empty and new since start-up, not checked" % created, out)
        self.assertIn("ERR -2, Remove " + recent, out)
        self.assertIn("Recover partial => " + recent, out)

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

        # Every recording taken reports progress (main feeds the watchdog from it), those left
        # alone too; the loose and the deep file are not taken.
        self.assertEqual(out.count("file taken\n"), 6)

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

        # Shorter than a second but whole: nothing to repair (it would fail again at every
        # start otherwise).
        self.assertNotIn(paths["short"], out)
        self.assertNotIn("too short duration", out)
        self.assertNotIn(paths["one second"], out)
        self.assertIn("### [MP4] : Front Video (QHD): MP4 Recover", out)
        self.assertIn("Invalid moov size 100", out)
        self.assertNotIn("Remove " + paths["moov"], out)
        # Media data the recovery cannot index: not removed on that answer alone.
        self.assertIn("ERR -2, Remove " + paths["garbage"], out)
        self.assertNotIn("Recover failed. (Remove File)  => " + paths["garbage"], out)
        for k, p in paths.items():
            self.assertEqual(md5(p), before[k], k)
        self.assertEqual(self.debug_get(), b"0\n", "a switch that was off is not written")

    def test_each_file_is_dealt_with_once(self):
        # What the walk finds faulty, the recovery repairs, so the next start finds nothing: a
        # file the walk fails while its media data box is finished has a broken header.
        self.debug_set(b"0\n")
        rec = self.rec
        finished = bytearray(self.finished)
        mdat_end = 0x100000 + 8 + len(rec.media)
        no_duration = bytearray(finished)
        struct.pack_into(">I", no_duration, 60, 0)  # mvhd duration 0
        # The trailer's box size reached the card, its tables did not.
        unfilled = rec.header(False) + bytes(finished[0x100000:])
        short_cut = bytearray(self.cut)
        struct.pack_into(">II", short_cut, 56, 1000, 500)  # cut, and its header says 0.5 s
        paths = {
            "no duration": put("NORMAL/20260101_150000_F_N.mp4", bytes(no_duration)),
            "unfilled": put("NORMAL/20260101_150100_R_N.mp4", unfilled),
            "cut": put("EVENT/20260101_150200_F_E.mp4", self.cut),
            "short cut": put("EVENT/20260101_150300_R_E.mp4", bytes(short_cut)),
        }

        first = self.run_check("1080", "1080", "30", "15")
        self.assertIn("ERR -4, Remove " + paths["no duration"], first)
        self.assertIn("ERR -1, Remove " + paths["unfilled"], first)
        self.assertIn("ERR -2, Remove " + paths["cut"], first)
        self.assertIn("ERR -5, Remove " + paths["short cut"], first)
        for name in ("no duration", "unfilled"):
            self.assertIn("Recover OK! => %s, RecoverReturnValue = 1" % paths[name], first)
            # The media data and what follows them are as they were.
            with open(paths[name], "rb") as f:
                data = f.read()
            self.assertEqual(data[0x100008:mdat_end], bytes(finished[0x100008:mdat_end]), name)
            self.assertEqual(data[mdat_end:], bytes(finished[mdat_end:]), name)
        for name, path in paths.items():
            errors, packets = probe_errors(path)
            self.assertEqual(errors, "", name)
            kind, count = packets[0].split(",")
            self.assertEqual(kind, "video", name)
            if name in ("no duration", "unfilled"):
                self.assertEqual(int(count), len(rec.video), name)
            else:
                self.assertGreater(int(count), 0, name)
        before = {k: md5(p) for k, p in paths.items()}

        second = self.run_check("1080", "1080", "30", "15")
        for name, path in paths.items():
            self.assertNotIn(path, second, name)
            self.assertEqual(md5(path), before[name], name)
        self.assertEqual(second.count("file taken\n"), len(paths))

    def test_a_file_is_held_while_repaired_and_passed_over_once_removed(self):
        self.debug_set(b"0\n")
        held = put("NORMAL/20260101_160000_F_N.mp4", self.cut)
        out = self.run_check("1080", "1080", "30", "15")
        # The check's own descriptor is open while the recovery runs, so that a file removed
        # meanwhile is told from a damaged one.
        self.assertIn("getter open=" + held, out)
        self.assertIn("Recover partial => " + held, out)

        # Removed between the walk and the recovery (the folder's ring takes a recording open
        # only for reading): gone, not an error, and nothing is written in its place.
        removed = put("NORMAL/20260101_160100_F_N.mp4", self.cut)
        run = subprocess.run([TOOL, "1080", "1080", "30", "15"], capture_output=True, text=True,
                             timeout=300, env=dict(os.environ, FILECHECK_TOOL_REMOVE=removed))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("getter removed %s: 0" % removed, run.stdout)
        self.assertIn("%s removed while it was checked" % removed, run.stdout)
        self.assertNotIn("not done", run.stdout)
        self.assertNotIn("kept", run.stdout)
        self.assertFalse(os.path.exists(removed))

    def test_a_process_started_during_the_repair_inherits_no_recording(self):
        # Another thread's shell, started while the check and the recovery hold the file,
        # would otherwise hold it too, and the check would take that shell for its recorder.
        self.debug_set(b"0\n")
        held = put("NORMAL/20260101_165000_F_N.mp4", self.cut)
        run = subprocess.run([TOOL, "1080", "1080", "30", "15"], capture_output=True, text=True,
                             timeout=300, env=dict(os.environ, FILECHECK_TOOL_CHILD="1"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("getter open=" + held, run.stdout)
        self.assertNotIn("child open=", run.stdout)
        self.assertIn("Recover partial => " + held, run.stdout)

    def test_the_recordings_a_cut_left_are_repaired_before_the_older_ones(self):
        # The cut pair ends its folder, behind more closed recordings than the walk takes
        # first; an older cut file lies at the folder's start, and another folder has one too.
        self.debug_set(b"0\n")
        oldest = put("NORMAL/20260101_170000_F_N.mp4", self.cut)
        good = [put("NORMAL/20260101_17%02d00_F_N.mp4" % (k + 1), self.finished) for k in range(11)]
        pair = [put("NORMAL/20260101_172000_%s_N.mp4" % c, self.cut) for c in "FR"]
        event = put("EVENT/20260101_171000_F_E.mp4", self.cut)

        def removes(out):
            return [line.split("Remove ")[1] for line in out.splitlines() if "ERR -2, Remove " in line]

        # The pass before the recorder starts: each folder's newest alone, in the listing's
        # order; the older cut file waits for the whole check.
        before = md5(oldest)
        out = self.run_check("1080", "1080", "30", "15", env={"FILECHECK_TOOL_CUT_ONLY": "1"})
        self.assertEqual(removes(out), [event] + pair)
        self.assertEqual(out.count("file taken\n"), 2 + 8 + 1)
        self.assertEqual(md5(oldest), before)
        for path in pair + [event]:
            self.assertEqual(probe_errors(path)[0], "", path)

        # The whole check then repairs the rest, and what the pass repaired is whole.
        out = self.run_check("1080", "1080", "30", "15")
        self.assertEqual(removes(out), [oldest])
        self.assertEqual(out.count("file taken\n"), 2 + len(good) + 2)
        for path in good:
            self.assertNotIn(path, out)

        # Without the pass, the whole check still takes each folder's newest first.
        for path in pair + [event, oldest]:
            put(os.path.relpath(path, CARD), self.cut)
        out = self.run_check("1080", "1080", "30", "15")
        self.assertEqual(removes(out), [event] + pair + [oldest])

    def test_no_files_and_no_switch(self):
        os.remove(DEBUG) if os.path.exists(DEBUG) else None
        put("20260101_140000_F_N.mp4", self.cut)
        out = self.run_check()
        self.assertEqual(out, "")
        self.assertFalse(os.path.exists(DEBUG))


if __name__ == "__main__":
    unittest.main()
