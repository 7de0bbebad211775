"""Recordings muxed from real encoder output (libx264, libx265, PCM, AAC) and read back by
ffprobe and ffmpeg: packet counts, sizes and positions as fed, frames that decode identical
to the raw elementary streams, the header region untouched when the tables fit in place, a
moov rewritten with exact tables when they do not, and write failures reported."""

import os
import struct
import subprocess
import tempfile
import unittest

import muxtest

MDAT_DATA = 0x100008


class Feed:
    """Packets in capture order: two cameras at their frame rate, audio when given."""

    def __init__(self, tmp, seconds, fps=30, audio=None, codec="h264", profile="high"):
        self.tmp = tmp
        self.streams, self.extra, self.cams = [], [], []
        for cam, size in enumerate(["320x240", "176x144"]):
            path = os.path.join(tmp, "cam%d.%s" % (cam, codec))
            raw = muxtest.encode_video(path, codec, profile, size, fps, seconds * fps)
            extra, frames = muxtest.video_packets(raw, codec)
            self.streams.append(path)
            self.extra.append(extra)
            self.cams.append(frames)
        self.audio_kind, self.audio = audio, []
        if audio == "pcm":
            data = muxtest.pcm(seconds)
            self.audio = [data[i:i + 2048] for i in range(0, len(data), 2048)]
            self.audio_ms = 64.0
        elif audio == "aac":
            self.audio, self.asc = muxtest.aac_frames(seconds)
            self.audio_ms = 1024 * 1000 / 48000
        self.fps, self.codec = fps, codec

    def packets(self):
        out, a = [], 0
        n = max(len(c) for c in self.cams)
        for i in range(n):
            t = i * 1000.0 / self.fps
            while a < len(self.audio) and a * self.audio_ms <= t:
                out.append(muxtest.packet(4, self.audio[a]))
                a += 1
            for cam, frames in enumerate(self.cams):
                if i < len(frames):
                    data, key = frames[i]
                    dur = 0 if i == 0 else (i * 1000 // self.fps - (i - 1) * 1000 // self.fps)
                    out.append(muxtest.packet(cam, data, dur, 1 if key else 0))
        out += [muxtest.packet(4, f) for f in self.audio[a:]]
        return out

    def args(self):
        args = []
        for cam, size in enumerate([(320, 240), (176, 144)]):
            path = os.path.join(self.tmp, "extra%d" % cam)
            with open(path, "wb") as f:
                f.write(self.extra[cam])
            args += ["--video", cam, self.codec, size[0], size[1], "--extradata", cam, path]
        if self.audio_kind == "pcm":
            args += ["--audio", "pcm", 1, 16, 1, 16000]
        elif self.audio_kind == "aac":
            path = os.path.join(self.tmp, "asc")
            with open(path, "wb") as f:
                f.write(self.asc)
            args += ["--audio", "aac", 2, 16, 1024, 48000, "--extradata", 4, path]
        seconds = len(self.cams[0]) // self.fps
        return args + ["--planned", seconds * 1000]

    def mux(self, name, extra_args=()):
        out = os.path.join(self.tmp, name)
        snap = os.path.join(self.tmp, name + ".open")
        p = muxtest.run_tool(out, self.packets(), self.args() + ["--snapshot", snap] +
                             list(extra_args), self.tmp)
        return out, snap, p


class MuxedRecordings(unittest.TestCase):
    def check_packets(self, feed, path):
        pk = muxtest.ffprobe_packets(path)
        for cam, frames in enumerate(feed.cams):
            sizes = [int(p["size"]) for p in pk if p["stream_index"] == cam]
            self.assertEqual(sizes, [len(f) for f, _ in frames], "camera %d" % cam)
        audio_index = 2
        sizes = [int(p["size"]) for p in pk if p["stream_index"] == audio_index]
        if feed.audio_kind == "aac":
            self.assertEqual(sizes, [len(f) for f in feed.audio])
        # Positions: the samples follow each other from the first media byte, as fed.
        pos = sorted((int(p["pos"]), int(p["size"])) for p in pk)
        self.assertEqual(pos[0][0], MDAT_DATA)
        if feed.audio_kind != "pcm":
            for (p0, s0), (p1, _) in zip(pos, pos[1:]):
                self.assertEqual(p0 + s0, p1)

    def check_frames(self, feed, path):
        fmt = "h264" if feed.codec == "h264" else "hevc"
        for cam, raw in enumerate(feed.streams):
            self.assertEqual(muxtest.framemd5(path, cam), muxtest.framemd5(raw, fmt=fmt))

    def test_in_place_two_cameras_pcm(self):
        with tempfile.TemporaryDirectory() as tmp:
            feed = Feed(tmp, 60, audio="pcm")
            out, snap, _ = feed.mux("f.mp4")
            with open(out, "rb") as f:
                data = f.read()
            with open(snap, "rb") as f:
                opened = f.read()
            moov_size = struct.unpack(">I", opened[28:32])[0]
            self.assertEqual(data[28 + moov_size:0x100000], opened[28 + moov_size:0x100000])
            self.assertEqual(struct.unpack(">I", data[28:32])[0], moov_size)
            self.check_packets(feed, out)
            self.check_frames(feed, out)

    def test_rewrite_at_two_minutes(self):
        with tempfile.TemporaryDirectory() as tmp:
            feed = Feed(tmp, 120, audio="pcm")
            out, snap, _ = feed.mux("f.mp4")
            with open(out, "rb") as f:
                data = f.read()
            _, (moov_pos, moov_size) = muxtest.tables(data)
            self.assertEqual(moov_pos, 28)
            with open(snap, "rb") as f:
                opened_size = struct.unpack(">I", f.read()[28:32])[0]
            self.assertGreater(moov_size, opened_size)
            self.assertEqual(struct.unpack(">I4s", data[28 + moov_size:36 + moov_size]),
                             (0xFFFE4 - moov_size, b"free"))
            self.assertEqual(moov_size, self.exact_moov_size(data))
            self.check_packets(feed, out)
            self.check_frames(feed, out)

    def exact_moov_size(self, data):
        """What the moov must measure with exact tables, from the entry counts it holds."""
        t, _ = muxtest.tables(data)
        size = 8 + 108
        for tid, tab in t.items():
            fixed, n, _ = tab[b"stsz"]
            stbl_tables = 16 + 12 * len(tab[b"stsc"]) + 20 + (0 if fixed else 4 * n) + \
                16 + 4 * len(tab[b"stco"])
            if tid <= 4:
                stbl_tables += 16 + 8 * len(tab[b"stts"]) + 16 + 4 * len(tab[b"stss"])
            else:
                stbl_tables += 24
            size += self.trak_fixed(data, tid) + stbl_tables
        return size

    def trak_fixed(self, data, tid):
        """Bytes of a trak that are not its tables (sample entry included)."""
        moov = muxtest.boxes(data, 0, 0x100000)
        mp, ms = next((p, s) for t, p, s in moov if t == b"moov")
        for t, p, s in muxtest.boxes(data, mp + 8, mp + ms):
            if t != b"trak":
                continue
            tables = 0
            stack = [(p + 8, p + s)]
            found_id = None
            while stack:
                a, b = stack.pop()
                for bt, bp, bs in muxtest.boxes(data, a, b):
                    if bt in muxtest.CONTAINERS:
                        stack.append((bp + 8, bp + bs))
                    elif bt in (b"stts", b"stss", b"stsc", b"stsz", b"stco"):
                        tables += bs
                    elif bt == b"tkhd":
                        found_id = struct.unpack(">I", data[bp + 20:bp + 24])[0]
            if found_id == tid:
                return s - tables
        raise AssertionError("no trak %d" % tid)

    def test_table_overflow_with_aac(self):
        with tempfile.TemporaryDirectory() as tmp:
            feed = Feed(tmp, 60, audio="aac")
            # 60 s at 48 kHz is 2813 frames; the encoder adds its priming frame.
            self.assertGreaterEqual(len(feed.audio), 2813)
            out, _, _ = feed.mux("f.mp4")
            with open(out, "rb") as f:
                data = f.read()
            t, _ = muxtest.tables(data)
            self.assertEqual(t[5][b"stsz"][1], len(feed.audio))
            self.check_packets(feed, out)
            err = subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"],
                                 capture_output=True, text=True)
            self.assertEqual(err.stderr, "")

    def test_hevc(self):
        with tempfile.TemporaryDirectory() as tmp:
            feed = Feed(tmp, 4, codec="h265")
            out, _, _ = feed.mux("f.mp4")
            self.check_packets(feed, out)
            self.check_frames(feed, out)

    def test_write_failures_are_reported(self):
        with tempfile.TemporaryDirectory() as tmp:
            feed = Feed(tmp, 2, audio="aac")
            for option, offset in [("--fail-at", 0x100008 + 5000), ("--short-at", 0x100008 + 9000),
                                   ("--fail-at", 40), ("--short-at", 0x100000 + 2)]:
                with self.subTest(option=option, offset=offset):
                    out = os.path.join(tmp, "f%s%d.mp4" % (option, offset))
                    p = muxtest.run_tool(out, feed.packets(), feed.args() + [option, offset],
                                         tmp, check=False)
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertNotIn("Sanitizer", p.stderr)

    def test_file_without_samples(self):
        with tempfile.TemporaryDirectory() as tmp:
            feed = Feed(tmp, 1)
            out = os.path.join(tmp, "empty.mp4")
            muxtest.run_tool(out, [], feed.args(), tmp)
            with open(out, "rb") as f:
                data = f.read()
            self.assertEqual(data[0x100000:], struct.pack(">I4s", 8, b"mdat") +
                             struct.pack(">I4s", 8, b"GPSR") + struct.pack(">I4s", 8, b"SENS"))

    def test_invalid_parameter_sets_leave_the_box_empty_and_recording_goes_on(self):
        def without(extra, nal_type):
            return b"".join(muxtest.START + n for n in muxtest.split_annexb(extra)
                            if n[0] not in nal_type)
        cases = [
            ("hevc sets without a VPS", "h265", lambda e: without(e, (0x40,)), b"hvcC"),
            ("six bytes of AVC data", "h264", lambda e: e[:6], b"avcC"),
            ("an SPS with no PPS", "h264", lambda e: without(e, (0x68,)), b"avcC"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            feeds = {codec: Feed(tmp, 1, codec=codec) for codec in ("h264", "h265")}
            for what, codec, damage, box in cases:
                with self.subTest(what):
                    feed = feeds[codec]
                    good = list(feed.extra)
                    feed.extra[0] = damage(feed.extra[0])
                    try:
                        out, _, _ = feed.mux("f.mp4")  # exits 0
                    finally:
                        feed.extra = good
                    with open(out, "rb") as f:
                        data = f.read()
                    at = data.index(box, 0, 0x100000) - 4
                    self.assertEqual(struct.unpack(">I", data[at:at + 4])[0], 8)
                    self.assertEqual(data.count(box, 0, 0x100000), 2)  # camera 1 keeps its own
                    # ffprobe refuses a track without its configuration: the layout's own
                    # walker reads the tables.
                    tables, _ = muxtest.tables(data)
                    for cam, frames in enumerate(feed.cams):
                        self.assertEqual(tables[cam + 1][b"stsz"][2], [len(f) for f, _ in frames])
                    self.assertEqual(struct.unpack(">I", data[0x100000:0x100004])[0],
                                     8 + sum(len(f) for c in feed.cams for f, _ in c))

def load_tests(loader, tests, pattern):
    """DASHCAM_SHARD "i/n" keeps the i-th of every n tests, by name: ctest runs the shards side
    by side."""
    shard = os.environ.get("DASHCAM_SHARD")
    if not shard:
        return tests
    i, n = (int(x) for x in shard.split("/"))
    names = sorted(loader.getTestCaseNames(MuxedRecordings))
    return unittest.TestSuite(MuxedRecordings(name) for k, name in enumerate(names) if k % n == i)


if __name__ == "__main__":
    unittest.main()
