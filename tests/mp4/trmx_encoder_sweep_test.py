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
KIND = None


class EncoderSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trmx_enc_", dir="/tmp")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_cuts_of_real_encoder_output(self):
        for n, (kind, seconds) in enumerate(SHORT):
            if KIND is not None and n != KIND:
                continue
            with self.subTest(kind=kind.name):
                rec = kind.recording(seconds)
                older = kind.recording(seconds, older=True)
                self.assertEqual((rec.sps, rec.pps), (older.sps, older.pps))
                sweep = encoder_sweep.Sweep(TOOL, self.work, kind, rec, older)
                try:
                    sweep.run(seeded=1, seed=n + 1)
                finally:
                    self.assertEqual(sweep.close(), 0, "trmx_recover_tool failed at exit")
                # Every frame written whole before a cut comes back.
                self.assertEqual(sweep.recovered, sweep.complete)


if __name__ == "__main__":
    # One kind (its index in SHORT) per ctest entry, so that each stays short on a busy
    # machine; without an argument, every kind.
    KIND = int(sys.argv.pop(1)) if len(sys.argv) > 1 else None
    assert KIND is None or 0 <= KIND < len(SHORT)
    unittest.main(verbosity=2)
