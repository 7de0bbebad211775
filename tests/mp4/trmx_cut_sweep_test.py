"""Recordings generated here, cut off at many offsets as a power loss leaves them, recovered
by trmx and checked with ffprobe and ffmpeg: the file opens without errors, no packet ends
past the end of the file, the video packets and decoded frames are a prefix of the finished
recording's, the audio is a prefix of its audio, and a second recovery changes nothing."""

import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h264gen  # noqa: E402
import mp4layout  # noqa: E402

BUILD = os.environ.get("DASHCAM_BUILD", os.path.join(os.path.dirname(__file__), "../../build-test"))
TOOL = os.path.join(BUILD, "tests", "mp4", "trmx_recover_tool")
TAILS = ["none", "zeros", "random", "older"]


def recording(width, height, frames, gop, fps, audio_seconds, seed=0, sps=None):
    nals = h264gen.frames(width, height, frames, gop, seed)
    audio = mp4layout.sine_pcm(audio_seconds, 440 + seed * 10) if audio_seconds else b""
    return mp4layout.Recording(sps or h264gen.sps(width, height), h264gen.PPS, width,
                               min(height, 1080), nals, fps, audio)


class Recoverer:
    """One trmx_recover_tool process for many files (its "-" form), recovered one after another
    as the boot-time check recovers a card's files: the tool's start and its exit checks are
    paid once a sweep, not once a cut."""

    def __init__(self, tool=TOOL):
        self.tool, self.proc = tool, None

    def __call__(self, path, fps, profile=100, width=1920, height=1080):
        if self.proc is None:
            self.proc = subprocess.Popen([self.tool, "-"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write("%s 0x100000 %d %d %d %d\n" % (path, profile, width, height, fps))
        self.proc.stdin.flush()
        for line in self.proc.stdout:  # the library's log lines, then the answer
            if line.startswith("result "):
                return int(line.split()[1])
        raise AssertionError("trmx_recover_tool ended with status %s recovering %s"
                             % (self.close(), path))

    def close(self):
        """Ends the tool: its exit status (the sanitizers' checks at exit fail it), 0 when it
        never ran."""
        if self.proc is None:
            return 0
        proc, self.proc = self.proc, None
        proc.stdin.close()
        proc.stdout.read()
        return proc.wait()


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


class Media:
    """What ffprobe and ffmpeg make of one file."""

    def __init__(self, path, workdir):
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries",
             "stream=codec_type:packet=stream_index,pos,size", "-of", "json", path],
            capture_output=True, text=True)
        self.errors = probe.stderr.strip()
        info = json.loads(probe.stdout or "{}")
        kinds = [s["codec_type"] for s in info.get("streams", [])]
        self.packets = [(int(p["stream_index"]), int(p["pos"]), int(p["size"]))
                        for p in info.get("packets", [])]
        out = [os.path.join(workdir, n) for n in ("pk.txt", "fr.txt", "a.raw")]
        cmd = ["ffmpeg", "-v", "error", "-y", "-i", path,
               "-map", "0:v", "-c", "copy", "-f", "framemd5", out[0],
               "-map", "0:v", "-fps_mode", "passthrough", "-f", "framemd5", out[1]]
        if "audio" in kinds:
            cmd += ["-map", "0:a", "-f", "s16le", out[2]]
        run = subprocess.run(cmd, capture_output=True, text=True)
        self.errors += run.stderr.strip()
        self.packet_hashes = self._hashes(out[0])
        self.frame_hashes = self._hashes(out[1])
        self.audio = b""
        if "audio" in kinds:
            with open(out[2], "rb") as f:
                self.audio = f.read()

    @staticmethod
    def _hashes(path):
        with open(path) as f:
            return [line.rsplit(",", 1)[1].strip() for line in f if not line.startswith("#")]


class CutSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trmx_sweep_", dir="/tmp")
        cls.older = recording(208, 160, 40, 7, 25, 1.5, seed=9).finished()
        cls.recordings = {
            "30fps": recording(176, 144, 90, 10, 30, 3.0, seed=1),
            "27fps": recording(160, 128, 54, 27, 27, 2.0, seed=2),
            "15fps-no-audio": recording(176, 144, 30, 15, 15, 0, seed=3),
        }
        cls.originals = {}
        for name, rec in cls.recordings.items():
            path = os.path.join(cls.work, name + "-orig.mp4")
            mp4layout.write(path, rec.finished())
            cls.originals[name] = Media(path, cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.recover = Recoverer()

    def tearDown(self):
        self.assertEqual(self.recover.close(), 0, "trmx_recover_tool failed at exit")

    @staticmethod
    def video_samples(rec):
        """Media offsets where each video sample starts and ends."""
        pos, out = 0, []
        for kind, i in rec.order:
            size = len(rec.video[i] if kind == "v" else rec.audio[i])
            if kind == "v":
                out.append((pos, pos + size))
            pos += size
        return out

    def video_heads(self, rec):
        """Media offsets of the video samples."""
        return [pos for pos, kind in self.items(rec) if kind == "v"]

    @staticmethod
    def items(rec):
        """Media offset and kind of every sample and PCM run, and the end as ("end")."""
        pos, out = 0, []
        for kind, i in rec.order:
            out.append((pos, kind))
            pos += len(rec.video[i] if kind == "v" else rec.audio[i])
        return out + [(pos, "end")]

    def check_cut(self, name, offset, tail, seed):
        rec, orig = self.recordings[name], self.originals[name]
        path = os.path.join(self.work, "cut.mp4")
        data = rec.cut(offset, tail, older=self.older, seed=seed,
                       size=len(rec.finished()) + 200000)
        mp4layout.write(path, data)
        before = md5(path)
        result = self.recover(path, rec.fps)
        samples = self.video_samples(rec)
        complete = sum(1 for pos, end in samples if end <= offset)
        # A sample the cut went through, with older bytes that are not zeros behind it, cannot
        # be told from a whole one: it may be indexed too.
        torn = int(tail in ("random", "older") and any(pos < offset < end for pos, end in samples))
        # A file that ends right after a sample or PCM run is indexed to its last byte.
        whole = tail == "none" and offset in {pos for pos, _ in self.items(rec)}
        if result == -2:
            self.assertEqual(complete, 0, "nothing recovered although samples are whole")
            self.assertEqual(md5(path), before, "a failed recovery must not touch the file")
            return
        self.assertIn(result, (1, 2))
        self.assertEqual(result == 1, whole, "only a file cut after its last sample is whole")
        size = os.path.getsize(path)
        self.assertLessEqual(size, len(data), "the file grew")
        with open(path, "rb") as f:
            after = f.read()
        self.assertEqual(after[0x100004:], data[0x100004:size], "media data must not change")

        got = Media(path, self.work)
        for stream, pos, length in got.packets:
            self.assertLessEqual(pos + length, size, "packet ends past the end of the file")
        # A cut recording is cut back to what it holds: it ends with its last indexed sample.
        if result == 2 and got.packets:
            self.assertEqual(size, max(pos + length for _, pos, length in got.packets),
                             "the file keeps bytes after its last indexed sample")
        n = len(got.packet_hashes)
        self.assertGreaterEqual(n, complete, "every whole sample is indexed")
        self.assertLessEqual(n, complete + torn, "more samples than were written")
        if n > complete:  # the torn one: the samples before it are checked
            n -= 1
            self.assertEqual(got.frame_hashes[:n], orig.frame_hashes[:n])
        else:
            self.assertEqual(got.errors, "")
            self.assertEqual(got.frame_hashes, orig.frame_hashes[:len(got.frame_hashes)])
            self.assertEqual(len(got.frame_hashes), n)
        self.assertEqual(got.packet_hashes[:n], orig.packet_hashes[:n])
        self.assertEqual(got.audio, orig.audio[:len(got.audio)])

        again = md5(path)
        self.assertEqual(self.recover(path, rec.fps), 0)
        self.assertEqual(md5(path), again, "a second recovery changed the file")

    def sweep(self, name, offsets, first_tail=0):
        for k, offset in enumerate(offsets):
            tail = TAILS[(k + first_tail) % len(TAILS)]
            with self.subTest(recording=name, offset=offset, tail=tail):
                self.check_cut(name, offset, tail, seed=k)

    def test_table_of_cuts(self):
        rec = self.recordings["30fps"]
        heads = self.video_heads(rec)
        first_audio = next(i for i, (kind, _) in enumerate(rec.order) if kind == "a")
        audio_pos = sum(len(rec.video[i] if k == "v" else rec.audio[i])
                        for k, i in rec.order[:first_audio])
        end = len(rec.media)
        offsets = [0, 1, 7, heads[1], heads[1] + 7, heads[1] + 8, heads[2] + 8,
                   audio_pos + 100, heads[-1], heads[-1] + 8, end - 1]
        self.sweep("30fps", offsets)
        for tail in TAILS:  # cut after the last sample
            with self.subTest(offset=end, tail=tail):
                self.check_cut("30fps", end, tail, seed=1)

    def test_seeded_random_cuts(self):
        rnd = random.Random(6)
        for name, count in (("30fps", 14), ("27fps", 8), ("15fps-no-audio", 6)):
            media = len(self.recordings[name].media)
            self.sweep(name, sorted(rnd.randrange(media) for _ in range(count)), first_tail=1)

    def test_finished_recording_is_left_untouched(self):
        path = os.path.join(self.work, "finished.mp4")
        mp4layout.write(path, self.recordings["30fps"].finished())
        before = md5(path)
        self.assertEqual(self.recover(path, 30), 0)
        self.assertEqual(md5(path), before)

    def test_unreadable_header_falls_back_to_builtin_parameter_sets(self):
        rec = recording(1920, 1088, 8, 4, 30, 0.4, seed=4, sps=h264gen.BUILTIN_SPS_1920)
        orig_path = os.path.join(self.work, "hd-orig.mp4")
        mp4layout.write(orig_path, rec.finished())
        orig = Media(orig_path, self.work)
        self.assertEqual(orig.errors, "")
        heads = self.video_heads(rec)
        path = os.path.join(self.work, "hd-cut.mp4")
        data = bytearray(rec.cut(heads[4] + 100, "zeros"))  # inside the second IDR
        data[:0x100000] = bytes(0x100000)  # header lost
        mp4layout.write(path, bytes(data))
        self.assertEqual(self.recover(path, 30, profile=66, width=1920, height=1080), 2)
        got = Media(path, self.work)
        self.assertEqual(got.errors, "")
        self.assertEqual(len(got.frame_hashes), 4, "the IDR cut at its 100th byte is left out")
        self.assertEqual(got.frame_hashes, orig.frame_hashes[:4])


if __name__ == "__main__":
    unittest.main(verbosity=2)
