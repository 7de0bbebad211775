"""The recovery scan's AAC frame parse over ffmpeg's AAC LC encoder: every frame, mono or
stereo, at the camera's rate and others, long and short windows, noise substitution,
intensity and M/S stereo, TNS, parses to exactly its length with the next frame's bytes
after it, and the frame less its last byte never parses as a frame."""

import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encoded  # noqa: E402

BUILD = os.environ.get("DASHCAM_BUILD", os.path.join(os.path.dirname(__file__), "../../build-test"))
TOOL = os.path.join(BUILD, "tests", "mp4", "trmx_aac_tool")
# Clicks every quarter second over a quiet tone (short windows), noise on the other channel.
TRANSIENT = ("aevalsrc=if(lt(mod(t\\,0.25)\\,0.01)\\,random(0)\\,0.1*sin(2*PI*440*t))"
             "|0.3*random(1):s=48000")
NOISE = "anoisesrc=color=pink:sample_rate=48000"
CASES = [
    # (what, rate, channels, source, bit rate, encoder options)
    ("the camera's tone", 16000, 1, None, None, ()),
    ("clicks, mono", 16000, 1, TRANSIENT, 32000, ()),
    ("clicks, stereo, every stereo tool", 32000, 2, TRANSIENT, 64000,
     ("-aac_is", "1", "-aac_ms", "1", "-aac_pns", "1", "-aac_tns", "1")),
    ("noise, stereo, high rate", 44100, 2, NOISE, 192000, ()),
    ("noise, mono, low rate", 8000, 1, NOISE, 16000, ("-aac_coder", "fast")),
    ("clicks, stereo, 22.05 kHz", 22050, 2, TRANSIENT, 48000, ("-aac_coder", "twoloop")),
]


class AacFrames(unittest.TestCase):
    def test_every_frame_parses_to_its_length(self):
        for what, rate, channels, source, bit_rate, options in CASES:
            with self.subTest(what=what):
                asc, frames = encoded.aac(1.5, rate, channels, source=source,
                                          bit_rate=bit_rate, options=options)
                index = encoded.AAC_RATES.index(rate)
                body = b"".join(struct.pack(">H", len(f)) + f for f in frames)
                out = subprocess.run([TOOL, str(index), str(channels)], input=body,
                                     capture_output=True, check=True).stdout.decode()
                rows = [tuple(map(int, line.split())) for line in out.splitlines()]
                self.assertEqual(len(rows), len(frames))
                for n, (length, parsed, cut) in enumerate(rows):
                    self.assertEqual((parsed, cut), (length, 0), "frame %d" % n)


if __name__ == "__main__":
    unittest.main(verbosity=2)
