#!/usr/bin/python3
"""Recovery of a cut 1080p30 recording of real encoder output (libx264 High at --mbit Mbit/s,
default 8, with ffmpeg's AAC at 16 kHz mono or 16-bit PCM, in the recorded layout; the tests'
own streams), timed as a whole process (trmx_recover_tool, start to exit) next to one read of
the same file by a process of its own (dd, 1 MiB blocks), both cold: before each run the file
is written afresh (a recovery rewrites its header) and its pages are dropped from the page
cache. The recording is cut at 90 % of its media data and the pre-allocated file keeps 8 MiB of
zeros behind the cut. The two take turns, each going first every other round; the figures are
the medians of --rounds rounds (default 5). Goal: recovery <= 0.2 x the cold read.

    bench/trmx/trmx_recover_bench.py [build folder, default build-rel] [--seconds 60]
        [--mbit 8] [--audio aac|pcm] [--rounds 5] [--folder DIR on a disk]
        [--keep]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "mp4"))
import encoded  # noqa: E402
import mp4layout  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build-rel"))
ap.add_argument("--seconds", type=float, default=60)
ap.add_argument("--mbit", type=float, default=8)
ap.add_argument("--audio", default="aac", choices=("aac", "pcm"))
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--folder", default=None, help="on a disk, not tmpfs (default: the build folder)")
ap.add_argument("--keep", action="store_true", help="keep the cut file for a look (NAME.cut.mp4)")
ARGS = ap.parse_args()
TOOL = os.path.join(ARGS.build, "tests", "mp4", "trmx_recover_tool")
GOAL = 0.2


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fresh(path, data):
    """The cut file written afresh, on the disk and out of the page cache."""
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)


def drop(path):
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)


def timed(cmd):
    t0 = time.monotonic()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return time.monotonic() - t0, out


def main():
    fps, seconds = 30, ARGS.seconds
    bitrate = "%dk" % int(ARGS.mbit * 1000)
    sps, pps, nals = encoded.x264("high", 1920, 1080, fps, seconds, bitrate=bitrate)
    kw = {}
    if ARGS.audio == "aac":
        asc, frames = encoded.aac(seconds, 16000, 1)
        kw["aac"] = (asc, frames, 16000, 1)
    else:
        kw["audio"] = mp4layout.sine_pcm(seconds)
    rec = mp4layout.Recording(sps, pps, 1920, 1080, nals, fps, **kw)
    video_bytes = sum(len(v) for v in rec.video)
    cut = len(rec.media) * 9 // 10
    data = rec.cut(cut, "zeros", size=mp4layout.MEDIA_OFFSET + cut + (8 << 20))
    pictures = sum(1 for kind, i in rec.order[:len(rec.order)] if kind == "v")
    folder = ARGS.folder or os.path.join(ARGS.build, "bench-scratch")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "trmx_recover_bench_%d.mp4" % os.getpid())
    print("recording: %.0f s of 1080p30 at %.2f Mbit/s (video), %s audio, %d pictures; cut at 90 %% "
          "of %.1f MiB of media, file %.1f MiB" % (seconds, video_bytes * 8 / seconds / 1e6, ARGS.audio,
                                                   pictures, len(rec.media) / 2**20, len(data) / 2**20))
    print("load at the start: %s" % loadavg())
    read_s, recover_s, results = [], [], set()
    try:
        for r in range(ARGS.rounds):
            for k in range(2):
                fresh(path, data)
                drop(TOOL)
                if (r + k) % 2 == 0:
                    s, _ = timed(["dd", "if=" + path, "of=/dev/null", "bs=1M"])
                    read_s.append(s)
                else:
                    s, out = timed([TOOL, path, "0x100000", "100", "1920", "1080", str(fps)])
                    recover_s.append(s)
                    results.add(out.strip().splitlines()[-1])
            print("round %d: read %.3f s, recovery %.3f s (load %s)" %
                  (r + 1, read_s[-1], recover_s[-1], loadavg()), flush=True)
    finally:
        if os.path.exists(path):
            os.unlink(path)
        if ARGS.keep:
            with open(os.path.join(folder, "trmx_recover_bench.cut.mp4"), "wb") as f:
                f.write(data)
    read, recover = statistics.median(read_s), statistics.median(recover_s)
    mib = len(data) / 2**20
    print("medians of %d rounds (load at the end %s):" % (ARGS.rounds, loadavg()))
    print("  cold read (dd)          %8.3f s  %8.0f MiB/s" % (read, mib / read))
    print("  recovery (whole tool)   %8.3f s  %8.0f MiB/s  %s" % (recover, mib / recover,
                                                                 ", ".join(sorted(results))))
    ratio = recover / read
    print("%-40s %6.2f  (goal <= %.2f): %s" % ("recovery / cold read", ratio, GOAL,
                                               "met" if ratio <= GOAL else "not met"))


if __name__ == "__main__":
    main()
