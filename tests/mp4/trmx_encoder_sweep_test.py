"""The short cut sweep over real encoder output (see encoder_sweep.py): High and Baseline
x264 streams at 1080p30, 720p27 and 720p15 and an x265 stream, with AAC, PCM or no audio,
each cut at a table of offsets and a seeded one over every kind of stale tail. The long sweep
is bench/trmx/encoder_sweep.py."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encoder_sweep  # noqa: E402
from encoder_sweep import Kind  # noqa: E402
from trmx_cut_sweep_test import TOOL  # noqa: E402

SHORT = [
    (Kind("high", 1920, 1080, 30, "aac"), 1),
    (Kind("baseline", 1280, 720, 27, "pcm"), 2),
    (Kind("high", 1280, 720, 15, None), 2),
    (Kind("baseline", 1280, 720, 15, "aac"), 2.2),
    (Kind("hevc", 1280, 720, 30, "aac"), 1.2),
]


class EncoderSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trmx_enc_", dir="/tmp")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_cuts_of_real_encoder_output(self):
        for n, (kind, seconds) in enumerate(SHORT):
            with self.subTest(kind=kind.name):
                rec = kind.recording(seconds)
                older = kind.recording(seconds, older=True)
                self.assertEqual((rec.sps, rec.pps), (older.sps, older.pps))
                sweep = encoder_sweep.Sweep(TOOL, self.work, kind, rec, older)
                sweep.run(seeded=1, seed=n + 1)
                # All but the one last frame before a stale tail come back.
                self.assertGreaterEqual(sweep.recovered, sweep.complete - sweep.cuts)


if __name__ == "__main__":
    unittest.main(verbosity=2)
