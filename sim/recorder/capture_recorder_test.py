#!/usr/bin/python3
"""capture_recorder on a plain folder: the names, folders and pre-allocation sizes of its files
follow the format configuration it is given, event and parking recordings go to their folders,
and a configuration the format would refuse records nothing."""
import os
import select
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ["DASHCAM_BUILD"]
RECORDER = os.path.join(BUILD, "sim", "recorder", "capture_recorder")
FPS = 10

# The keys the card's format writes, with small sizes (MiB) that differ per slot.
SIZES = {"F_N": 2, "R_N": 3, "N": 5, "F_E": 1, "R_E": 1, "E": 2, "F_P": 4, "R_P": 1, "P": 5,
         "F_M": 1, "R_M": 1, "M": 2, "F_C": 1, "R_C": 1, "C": 2}


def config(name_set, ext):
    lines = ["VolumeLabel = ZR50NET", "ClusterSize = 65536"]
    lines += ["MaxSize.%s = %d" % kv for kv in SIZES.items()]
    lines += ["Proportion.N = 50", "Proportion.E = 20", "Proportion.P = 20", "Proportion.M = 10",
              "MaxFilesPerDir = 2000", "Add.UserDir = /vexaDB",
              "Select.FileNameSet = %d" % name_set, "Select.FileNameExt = %d" % ext,
              "ErrorLogFile = filesystem.log"]
    return "\n".join(lines) + "\n"


class CaptureRecorder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.h264 = os.path.join(cls.tmp.name, "v.h264")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=64x48:rate=%d" % FPS, "-frames:v", str(FPS), "-c:v", "libx264",
                        "-preset", "ultrafast", "-bf", "0", "-g", str(FPS), "-f", "h264", cls.h264],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def card(self, name_set=0, ext=1):
        mnt = tempfile.mkdtemp(dir=self.tmp.name)
        for d in ("normal", "event", "parking"):
            os.mkdir(os.path.join(mnt, d))
        cfg = os.path.join(mnt, "format.cfg")
        with open(cfg, "w") as f:
            f.write(config(name_set, ext))
        return mnt, cfg

    def start(self, mnt, cfg, *extra):
        args = [RECORDER, "--mnt", mnt, "--format-config", cfg, "--fps", str(FPS), "--seconds", "1",
                "--event-seconds", "1"]
        for letter in "FR":
            args += ["--stream", "%s:%s:64:48" % (letter, self.h264)]
        return subprocess.Popen(args + list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def closed_until(self, proc, want):
        """Lines of the recorder until want(lines) holds; then it is stopped."""
        lines = []
        end = time.monotonic() + 30
        buf = b""
        fd = proc.stdout.fileno()
        while not want(lines):
            # Never a read that waits past the bound: a recorder that hangs fails the test.
            ready, _, _ = select.select([fd], [], [], max(0, end - time.monotonic()))
            self.assertTrue(ready, "no line within 30 s: %s" % lines)
            chunk = os.read(fd, 65536)
            self.assertTrue(chunk, "the recorder ended: %s" % lines)
            buf += chunk
            while b"\n" in buf:
                line, _, buf = buf.partition(b"\n")
                line = line.decode(errors="replace")
                if line.startswith("closed ") or line.startswith("event done"):
                    lines.append(line.split())
        proc.send_signal(signal.SIGTERM)
        try:
            proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.fail("the recorder did not end within 30 s of its stop: %s" % lines)
        self.assertEqual(proc.returncode, 0)
        return lines

    def test_names_follow_the_name_set_and_extension(self):
        # (set, extension) -> the endings of the front and rear channels' normal files.
        cases = [(0, 1, "_F_N.mp4", "_R_N.mp4"),
                 (0, 0, "_F_N.avi", "_R_N.avi"),
                 (1, 1, "_N.mp4", None),       # one file a recording: the first channel's
                 (2, 1, "_FO_N.mp4", None)]
        for name_set, ext, front, rear in cases:
            with self.subTest(name_set=name_set, ext=ext):
                mnt, cfg = self.card(name_set, ext)
                lines = self.closed_until(self.start(mnt, cfg), lambda got: len(got) >= 1)
                names = sorted(os.listdir(os.path.join(mnt, "normal")))
                endings = {n[18:] for n in names}
                self.assertEqual(endings, {front} | ({rear} if rear else set()), names)
                for n in names:
                    self.assertRegex(n[:18], r"^\d{8}-\d\dh\d\dm\d\ds$")
                self.assertTrue(all(status == "1" for _, _, status in lines), lines)

    def test_files_are_preallocated_at_their_slot_size(self):
        # Seen while the files are written: the finished file gives back what it did not use.
        mnt, cfg = self.card()
        proc = self.start(mnt, cfg)
        folder = os.path.join(mnt, "normal")
        end = time.monotonic() + 10
        sizes = {}
        while len(sizes) < 2 and time.monotonic() < end:
            for n in os.listdir(folder):
                blocks = os.stat(os.path.join(folder, n)).st_blocks
                if blocks:
                    sizes[n[18:]] = blocks * 512
            time.sleep(0.02)
        self.closed_until(proc, lambda got: True)
        self.assertEqual(set(sizes), {"_F_N.mp4", "_R_N.mp4"}, sizes)
        self.assertGreaterEqual(sizes["_F_N.mp4"], SIZES["F_N"] << 20, sizes)
        self.assertGreaterEqual(sizes["_R_N.mp4"], SIZES["R_N"] << 20, sizes)

    def test_event_and_parking_recordings_use_their_folders(self):
        mnt, cfg = self.card()
        proc = self.start(mnt, cfg, "--parking")
        # The signal once the recording runs (before, it would end the program).
        end = time.monotonic() + 10
        while not os.listdir(os.path.join(mnt, "parking")) and time.monotonic() < end:
            time.sleep(0.02)
        proc.send_signal(signal.SIGUSR1)
        lines = self.closed_until(proc, lambda got: ["event", "done"] in got)
        paths = [words[1] for words in lines if words[0] == "closed"]
        event = sorted(os.path.basename(p) for p in paths if "/event/" in p)
        self.assertEqual([n[18:] for n in event], ["_F_E.mp4", "_R_E.mp4"], paths)
        parking = sorted(os.listdir(os.path.join(mnt, "parking")))
        self.assertEqual({n[18:] for n in parking}, {"_F_P.mp4", "_R_P.mp4"}, parking)
        self.assertEqual(os.listdir(os.path.join(mnt, "normal")), [])
        for p in paths:
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                    "-of", "csv=p=0", p], capture_output=True, text=True)
            self.assertEqual(probe.stdout.strip(), "h264", p)

    def test_a_recording_never_goes_into_a_file_that_exists(self):
        # Recordings under the names of the seconds around the start (as a power cut leaves
        # them, and a boot within the same second names its first recording alike).
        mnt, cfg = self.card()
        folder = os.path.join(mnt, "normal")
        now = time.time()
        planted = {}
        for second in range(-2, 8):
            stamp = time.strftime("%Y%m%d-%Hh%Mm%Ss", time.localtime(now + second))
            for ending in ("_F_N.mp4", "_R_N.mp4"):
                path = os.path.join(folder, stamp + ending)
                data = ("cut recording %s" % path).encode() * 100
                with open(path, "wb") as f:
                    f.write(data)
                planted[path] = data
        lines = self.closed_until(self.start(mnt, cfg), lambda got: len(got) >= 4)
        for path, data in planted.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, path)
        closed = [words[1] for words in lines if words[0] == "closed"]
        self.assertTrue(closed)
        for path in closed:
            self.assertNotIn(path, planted)
            self.assertRegex(os.path.basename(path), r"^\d{8}-\d\dh\d\dm\d\ds_[FR]_N\.mp4$")
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                    "-of", "csv=p=0", path], capture_output=True, text=True)
            self.assertEqual(probe.stdout.strip(), "h264", path)

    def test_a_refused_configuration_records_nothing(self):
        mnt, cfg = self.card()
        with open(cfg, "a") as f:
            f.write("Select.FileNameSet = 3\n")
        proc = self.start(mnt, cfg)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("Invalid filename set number", out + err)
        self.assertEqual(os.listdir(os.path.join(mnt, "normal")), [])


if __name__ == "__main__":
    unittest.main()
