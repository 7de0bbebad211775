#!/usr/bin/python3
r"""The simulated board driving (sim/boot.sh with its default recordings) for --seconds (default
300), measured from outside dashctl:
  - the time from the board's start to the first recording start (the hub's command to the
    recorder, answered at once with message 60);
  - dashctl's CPU share of one core over the driving window (user + system, all its threads;
    the recorder peer is a process of its own and not counted);
  - the hub's message latency (to 1 ms, the answer queue's polling): about once a second a
    web-app status request (180) goes to queue 1000 and its answer is awaited on queue 1007;
    median and p99 of the round trips. The gaps between requests are drawn at random (0.5 to
    1.5 s): at a fixed one-second pace the requests keep one phase of the hub's one-second tick
    for minutes, and then either all or none of them meet the tick's slow steps, so the
    figures would depend on the phase the run happened to start in, not on the hub;
  - the recorder's write rate through the FUSE host (the recorder's written bytes per second).
Goals: dashctl <= 3 % of one core while driving; hub p99 <= 100 ms (each printed with met or not
met, the machine's load beside them).
Run in a device box, from the checkout, on the Release build
(cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
    build-rel/sim/box/box --card 8G -- env DASHCAM_BUILD=$PWD/build-rel DASHCAM_SOURCE=$PWD \
        /usr/bin/python3 bench/run/run_bench.py [--seconds N]
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import time

# Named by the command line above; left out, this checkout and its Release build.
SOURCE = os.environ.get("DASHCAM_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("DASHCAM_BUILD", os.path.join(SOURCE, "build-rel"))
sys.path.insert(0, os.path.join(SOURCE, "sim", "peers"))
sys.path.insert(0, os.path.join(SOURCE, "sim", "box"))
import boxlib  # noqa: E402
import queue_peer  # noqa: E402

CONSOLE = "/tmp/console.log"
TICKS = os.sysconf("SC_CLK_TCK")


def pid_of(pattern):
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    cmd = f.read().split(b"\0")[0]
            except OSError:
                continue
            if cmd.endswith(pattern):
                return int(p)
    return None


def stop_idle_webapp():
    """The board's idle web-app peer takes every answer off queue 1007; the bench is the web app
    while it measures, so that peer goes first."""
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if any(a.endswith(b"webapp_server.py") for a in args) and b"idle" in args:
            os.kill(int(p), signal.SIGTERM)
            # Gone, or a zombie (empty command line) its parent has not reaped yet.
            while True:
                try:
                    with open("/proc/%s/cmdline" % p, "rb") as f:
                        if b"webapp_server.py" not in f.read():
                            break
                except OSError:
                    break
                time.sleep(0.05)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def threads(pid):
    """tid -> (name, cpu seconds, context switches) of every thread of pid."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(base + "status") as f:
                switches = sum(int(l.split()[1]) for l in f if "ctxt_switches" in l)
        except OSError:
            continue
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / TICKS, switches)
    return out


def written(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(next(l for l in f if l.startswith("wchar")).split()[1])


def console():
    try:
        with open(CONSOLE, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=300)
    args = ap.parse_args()
    t0 = time.monotonic()
    board = subprocess.Popen(["bash", os.path.join(SOURCE, "sim", "boot.sh"), BUILD],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        while not any("[CaptureService] command %d" % c in console() for c in (600, 608)):
            if time.monotonic() - t0 > 300:
                raise SystemExit("no recording start within 300 s")
            time.sleep(0.02)
        first = time.monotonic() - t0
        dashctl = pid_of(b"source/dashctl")
        while pid_of(b"capture_recorder") is None:
            time.sleep(0.1)
        recorder = pid_of(b"capture_recorder")
        stop_idle_webapp()
        # Drain stale answers; then one status request a second.
        try:
            while True:
                queue_peer.receive(1007, timeout=0.1)
        except TimeoutError:
            pass
        c0, w0, s0 = cpu_seconds(dashctl), written(recorder), time.monotonic()
        t0s = threads(dashctl)
        lat = []
        gaps = random.Random()
        while time.monotonic() - s0 < args.seconds:
            sent = time.monotonic()
            queue_peer.send(1000, {"msg_id": 180, "app.status_value": 0})
            try:
                queue_peer.receive(1007, timeout=5.0, poll=0.001)
                lat.append((time.monotonic() - sent) * 1000.0)
            except TimeoutError:
                lat.append(5000.0)
            time.sleep(max(0.0, gaps.uniform(0.5, 1.5) - (time.monotonic() - sent)))
        span = time.monotonic() - s0
        t1s = threads(dashctl)
        cpu = (cpu_seconds(dashctl) - c0) / span * 100.0
        rate = (written(recorder) - w0) / span / 1e6
    finally:
        boxlib.stop_board(board, 120)  # repeated: bash can drop a Ctrl-C
    lat.sort()
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else float("nan")
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print("load at the end: %s" % load)
    print("time to the first recording start: %.2f s" % first)
    print("dashctl CPU while driving: %.2f %% of one core (goal <= 3 %%): %s" %
          (cpu, "met" if cpu <= 3 else "not met"))
    print("hub latency (%d status requests): median %.2f ms, p99 %.2f ms (goal p99 <= 100 ms): %s" %
          (len(lat), statistics.median(lat) if lat else float("nan"), p99,
           "met" if p99 <= 100 else "not met"))
    print("recorder write rate through the host: %.2f MB/s" % rate)
    # Where the CPU goes: each thread's share and how often it was switched in (its wakes).
    print("dashctl threads over the window: name, % of one core, wakes/s")
    rows = []
    for tid, (name, cpu1, sw1) in t1s.items():
        _, cpu0, sw0 = t0s.get(tid, (name, 0.0, 0))
        rows.append((name, (cpu1 - cpu0) / span * 100.0, (sw1 - sw0) / span))
    for name, share, wakes in sorted(rows, key=lambda r: (-r[2], r[0])):
        print("  %-16s %6.2f %% %8.1f" % (name, share, wakes))


if __name__ == "__main__":
    main()
