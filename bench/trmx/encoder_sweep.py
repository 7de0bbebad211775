#!/usr/bin/python3
"""The long cut sweep over real encoder output: libx264 High and Baseline and libx265 at
1080p30, 720p27 and 720p15 with PCM, AAC or no audio, each cut at a table of offsets plus seeded
ones over every kind of stale tail, recovered by trmx and checked with ffprobe and ffmpeg (see
tests/mp4/encoder_sweep.py). Prints, per recording kind, the cuts, the complete frames before
the cuts, the share recovered and the failing cuts (each with what runs it again); fails when a
check fails or a kind keeps less than 99 %.

    bench/trmx/encoder_sweep.py [build folder, default build-rel] [--seconds 20]
        [--seeded 12] [--first-seed 100] [--audio pcm,aac,silent] [--profiles high,baseline,hevc]
    bench/trmx/encoder_sweep.py [build folder] [--seconds S] --cut <kind> <offset> <tail> <seed>
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))

parser = argparse.ArgumentParser()
parser.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build-rel"))
parser.add_argument("--seconds", type=float, default=20)
parser.add_argument("--seeded", type=int, default=12, help="seeded cuts per kind")
parser.add_argument("--first-seed", type=int, default=100)
parser.add_argument("--audio", default="pcm,aac,silent")
parser.add_argument("--profiles", default="high,baseline,hevc")
parser.add_argument("--cut", nargs=4, metavar=("KIND", "OFFSET", "TAIL", "SEED"))
ARGS = parser.parse_args()

BUILD = os.path.abspath(ARGS.build)
os.environ.setdefault("DASHCAM_BUILD", BUILD)
sys.path.insert(0, os.path.join(SOURCE, "tests", "mp4"))
import encoder_sweep  # noqa: E402
from encoder_sweep import Kind  # noqa: E402

TOOL = os.path.join(BUILD, "tests", "mp4", "trmx_recover_tool")
SIZES = [(1920, 1080, 30), (1280, 720, 27), (1280, 720, 15)]
AUDIO = {"pcm": "pcm", "aac": "aac", "silent": None}


def kind_named(name):
    """The Kind of a name such as "hevc-720p27-aac"."""
    profile, size, audio = name.split("-")
    height, fps = (int(x) for x in size.split("p"))
    width = {1080: 1920, 720: 1280}[height]
    return Kind(profile, width, height, fps, AUDIO[audio])


def one_cut(name, offset, tail, seed):
    """Runs one cut of the sweep again."""
    work = tempfile.mkdtemp(prefix="trmx_cut_", dir="/tmp")
    try:
        kind = kind_named(name)
        sweep = encoder_sweep.Sweep(TOOL, work, kind, kind.recording(ARGS.seconds),
                                    kind.recording(ARGS.seconds, older=True))
        sweep.check(int(offset), tail, int(seed))
        assert sweep.close() == 0, "trmx_recover_tool failed at exit"
        print("ok: %d of %d complete frames recovered" % (sweep.recovered, sweep.complete))
        return 0
    except AssertionError as e:
        print("FAIL", e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if ARGS.cut:
        return one_cut(*ARGS.cut)
    work = tempfile.mkdtemp(prefix="trmx_long_", dir="/tmp")
    failures = 0
    total = 0
    profiles = ARGS.profiles.split(",")
    audios = ARGS.audio.split(",")
    print("%-24s %6s %9s %9s %8s %6s" % ("kind", "cuts", "complete", "recovered", "share",
                                         "failed"))
    try:
        for n, (profile, (w, h, fps), audio) in enumerate(
                (p, s, a) for p in ("high", "baseline", "hevc") for s in SIZES
                for a in ("pcm", "aac", "silent")):
            if profile not in profiles or audio not in audios:
                continue
            kind = Kind(profile, w, h, fps, AUDIO[audio])
            sweep = encoder_sweep.Sweep(TOOL, work, kind, kind.recording(ARGS.seconds),
                                        kind.recording(ARGS.seconds, older=True))
            failed = []
            sweep.run(seeded=ARGS.seeded, seed=ARGS.first_seed + n, failures=failed)
            if sweep.close() != 0:
                failed.append(AssertionError("%s: trmx_recover_tool failed at exit" % kind.name))
            share = sweep.recovered / sweep.complete if sweep.complete else 1.0
            failures += len(failed) + (1 if share < 0.99 else 0)
            total += sweep.cuts
            print("%-24s %6d %9d %9d %7.2f%% %6d" % (kind.name, sweep.cuts, sweep.complete,
                                                     sweep.recovered, 100 * share, len(failed)),
                  flush=True)
            for e in failed:
                print("  FAIL", e, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d cuts, %d failed" % (total, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
