#!/usr/bin/python3
r"""What the user waits for after a power cut: the time from dashctl's start to the first
recording start (the hub's command 600 to the recorder, answered at once with message 60) on a
card holding recordings the cut left unfinished, beside the sum of the waits the start-up path
prescribes.

The board (sim/boot.sh, formatted card) drives until its recordings are --record seconds long;
then the power is cut: the recorder and dashctl are killed at once (SIGKILL), which leaves the
open recordings cut, and the board starts dashctl again, which checks and recovers them before
the first recording start. --cuts cuts (default 5), the median of their times, with the load
beside each figure. The path (start-up of `main`, the boot scenario's normal branch without an
update file, the boot-time file check, the hub thread's start up to command 600) prescribes no
sleep or timed wait of its own: its sum is 0 s, and every second measured is work (the file
check's recoveries first among it).
Run in a device box, from the checkout, on the Release build
(cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
    build-rel/sim/box/box --card 8G -- env DASHCAM_BUILD=$PWD/build-rel DASHCAM_SOURCE=$PWD \
        /usr/bin/python3 bench/run/start_bench.py [--cuts N] [--record S]
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

# Named by the command line above; left out, this checkout and its Release build.
SOURCE = os.environ.get("DASHCAM_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("DASHCAM_BUILD", os.path.join(SOURCE, "build-rel"))
sys.path.insert(0, os.path.join(SOURCE, "sim", "box"))
import boxlib  # noqa: E402

CONSOLE = "/tmp/console.log"
PRESCRIBED = 0.0  # seconds of waits the start-up path prescribes up to command 600
TICKS = os.sysconf("SC_CLK_TCK")


def console():
    try:
        with open(CONSOLE, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def pids_of(suffix):
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.endswith(suffix) for a in args[:2]):
                out.append(int(p))
    return out


def started_at(pid):
    """The process's start on the monotonic clock (seconds since boot, as time.monotonic)."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19]) / TICKS


def wait_for(predicate, limit, what):
    t0 = time.monotonic()
    while not predicate():
        if time.monotonic() - t0 > limit:
            raise SystemExit("no %s within %d s" % (what, limit))
        time.sleep(0.02)


def recordings():
    n = 0
    for d in ("normal", "event", "parking"):
        try:
            n += sum(1 for f in os.listdir("/mnt/extsd/" + d) if f.endswith(".mp4"))
        except OSError:
            pass
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cuts", type=int, default=5)
    ap.add_argument("--record", type=float, default=20, help="seconds of recording before each cut")
    args = ap.parse_args()
    board = subprocess.Popen(["bash", os.path.join(SOURCE, "sim", "boot.sh"), BUILD],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    times = []
    try:
        mark = 0
        wait_for(lambda: "[CaptureService] command 600" in console(), 300, "first recording start")
        for cut in range(args.cuts):
            time.sleep(args.record)
            old = set(pids_of(b"source/dashctl"))
            for name in (b"capture_recorder", b"capture_service.py", b"source/dashctl"):
                for pid in pids_of(name):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            mark = len(console())
            wait_for(lambda: set(pids_of(b"source/dashctl")) - old, 120, "dashctl started again")
            pid = (set(pids_of(b"source/dashctl")) - old).pop()
            start = started_at(pid)
            wait_for(lambda: "[CaptureService] command 600" in console()[mark:], 300, "recording start")
            seconds = time.monotonic() - start
            times.append(seconds)
            print("cut %d: %.2f s from dashctl's start to the first recording start (%d recordings on the "
                  "card; load %s)" % (cut + 1, seconds, recordings(), loadavg()), flush=True)
    finally:
        boxlib.stop_board(board, 120)  # repeated: bash can drop a Ctrl-C
    # dashctl's console lines reach the file in blocks: counted once the board has stopped.
    text = console()
    print("file check over the cuts: %d recordings recovered, %d removed" %
          (text.count("Recover OK"), text.count("Recover failed")))
    med = statistics.median(times)
    print("median of %d cuts: %.2f s; the waits the start-up path prescribes: %.2f s; the rest is work "
          "(load %s)" % (len(times), med, PRESCRIBED, loadavg()))


if __name__ == "__main__":
    main()
