#!/usr/bin/python3
"""The long cut sweep over real encoder output: libx264 High and Baseline and libx265 at
1080p30, 720p27 and 720p15 with PCM, AAC or no audio, each cut at a table of offsets plus seeded ones over
every kind of stale tail, recovered by trmx and checked with ffprobe and ffmpeg (see
tests/mp4/encoder_sweep.py). Prints, per recording kind, the complete frames before the cuts
and the share recovered; fails when a check fails or a kind keeps less than 99 %.

    bench/trmx/encoder_sweep.py [build folder, default build-release] [seconds, default 20]
                                [seeded cuts per kind, default 12]
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build-release"))
os.environ.setdefault("DASHCAM_BUILD", BUILD)
sys.path.insert(0, os.path.join(SOURCE, "tests", "mp4"))
import encoder_sweep  # noqa: E402
from encoder_sweep import Kind  # noqa: E402

SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 20
SEEDED = int(sys.argv[3]) if len(sys.argv) > 3 else 12
TOOL = os.path.join(BUILD, "tests", "mp4", "trmx_recover_tool")
SIZES = [(1920, 1080, 30), (1280, 720, 27), (1280, 720, 15)]


def main():
    work = tempfile.mkdtemp(prefix="trmx_long_", dir="/tmp")
    failures = 0
    print("%-24s %6s %9s %9s %8s" % ("kind", "cuts", "complete", "recovered", "share"))
    try:
        for n, (profile, (w, h, fps), audio) in enumerate(
                (p, s, a) for p in ("high", "baseline", "hevc") for s in SIZES
                for a in ("pcm", "aac", None)):
            kind = Kind(profile, w, h, fps, audio)
            sweep = encoder_sweep.Sweep(TOOL, work, kind, kind.recording(SECONDS),
                                        kind.recording(SECONDS, older=True))
            try:
                sweep.run(seeded=SEEDED, seed=100 + n)
            except AssertionError as e:
                failures += 1
                print("FAIL", e)
            share = sweep.recovered / sweep.complete if sweep.complete else 1.0
            if share < 0.99:
                failures += 1
            print("%-24s %6d %9d %9d %7.2f%%" % (kind.name, sweep.cuts, sweep.complete,
                                                 sweep.recovered, 100 * share), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
