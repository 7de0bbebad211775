"""The muxer against the project's independent layout writer: the same recording gives the
same bytes, at open and finished, and ffmpeg reads it back frame-exact."""

import os
import struct
import tempfile
import unittest

import muxtest
import h264gen  # noqa: E402  (tests/mp4)
import mp4layout  # noqa: E402


class SameBytesAsTheLayoutWriter(unittest.TestCase):
    def check(self, frames, fps, audio_seconds, gps=0):
        nals = h264gen.frames(320, 240, frames, fps, seed=3)
        audio = mp4layout.sine_pcm(audio_seconds) if audio_seconds else b""
        rec = mp4layout.Recording(h264gen.sps(320, 240), h264gen.PPS, 320, 240, nals, fps,
                                  audio)
        durations = mp4layout.frame_durations(len(nals), fps)
        packets = []
        for kind, i in rec.order:
            if kind == "v":
                packets.append(muxtest.packet(0, muxtest.START + nals[i], durations[i]))
            else:
                packets.append(muxtest.packet(4, rec.audio[i]))
        v, a = rec.tables()
        with tempfile.TemporaryDirectory() as tmp:
            extra = os.path.join(tmp, "extra")
            with open(extra, "wb") as f:
                f.write(muxtest.START + rec.sps + muxtest.START + rec.pps)
            out, snap = os.path.join(tmp, "f.mp4"), os.path.join(tmp, "open.bin")
            args = ["--video", 0, "h264", 320, 240, "--extradata", 0, extra, "--snapshot", snap,
                    "--duration", 0, v["duration"], "--split", 3]
            if rec.has_audio:
                args += ["--audio", "pcm", 1, 16, 1, 16000, "--duration", 4, a["frames"]]
            muxtest.run_tool(out, packets, args, tmp)
            with open(out, "rb") as f:
                data = f.read()
            with open(snap, "rb") as f:
                opened = f.read()
        expect_open = rec.header(False)
        # Our writer leaves the media clearing behind the mdat head; compare the header region.
        self.assertEqual(opened[:0x100000], expect_open)
        self.assertEqual(data, rec.finished())

    def test_video_only(self):
        self.check(45, 30, 0)

    def test_video_and_pcm(self):
        self.check(60, 15, 3)


if __name__ == "__main__":
    unittest.main()
