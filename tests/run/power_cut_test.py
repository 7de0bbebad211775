#!/usr/bin/python3
"""Power cuts on the simulated board: the device records driving, the power goes at a random
point (every process of the board, the FUSE hosts among them, killed at once), and the board
boots again on the card as the cut left it. Each time: the settings load from the flash, and
dashctl's file check leaves only recordings that open: the recording that was being written is
recovered (ffprobe opens it) or, when none of its media had reached the card, removed; a
recording whose first write came LOST_WITHIN seconds or more before the cut is always recovered
(the card holds all but about its last second). At the end both volumes check clean. Seeded; ctest runs two cuts, more by hand:
    box --card 8G -- tests/run/power_cut_test.py --rounds 10 --seed N
(with DASHCAM_SOURCE and DASHCAM_BUILD set)."""
import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import time

SRC = os.environ["DASHCAM_SOURCE"]
BUILD = os.environ["DASHCAM_BUILD"]
sys.path.insert(0, os.path.join(SRC, "tests", "fuse"))
import card_flow as cf  # noqa: E402

OUT = "/tmp/power-cut-board.log"
# A recording cut this long after its first write has media on the card: its header unit and
# the first unit of media (about a second of it) went out long before, and the write cache
# does not keep data that waits in it. Room is left for a slow machine.
LOST_WITHIN = 4.0


def board(blank, seconds):
    # Media as dense as a camera's: the file system's write units fill as fast as on the device,
    # so a cut loses only about the last second of a recording.
    args = ["bash", os.path.join(SRC, "sim", "boot.sh"), BUILD, "--seconds", str(seconds), "--event-seconds", "2",
            "--grain"]
    if blank:
        args.append("--blank")  # the card as the last cut left it
    out = open(OUT, "w")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)


def text():
    with open(OUT, errors="replace") as f:
        return f.read()


def wait_for(what, timeout, pred):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = pred()
        if got:
            return got
        time.sleep(0.2)
    raise AssertionError("%s: not within %d s\n%s" % (what, timeout, text()[-5000:]))


def being_written(log):
    """Recordings whose first write was seen and whose close was not."""
    started = re.findall(r"name = (\S+\.mp4) \(first write\)", log)
    closed = {os.path.basename(p) for p in re.findall(r"closed (/mnt/extsd/\S+\.mp4) 1\b", log)}
    return [n for n in dict.fromkeys(started) if n not in closed]


def board_pids():
    """Processes of this box that run the project's programs or scripts (a daemon that left the
    board's process group among them), this test and the box excepted."""
    pids = []
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) in (1, os.getpid(), os.getppid()):
            continue
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if (BUILD.encode() in cmd or SRC.encode() in cmd) and b"power_cut_test" not in cmd:
            pids.append(int(p))
    return pids


def cut(proc):
    """The power goes: every process of the board at once, the FUSE hosts too."""
    os.killpg(proc.pid, signal.SIGKILL)
    for pid in cf.host_pids():
        os.kill(pid, signal.SIGKILL)
    proc.wait()
    for pid in board_pids():
        os.kill(pid, signal.SIGKILL)
    cf.abort_connections("/mnt/extsd", "/mnt/sdcard")
    cf.wait_hosts_gone()
    for mnt in ("/mnt/extsd", "/mnt/sdcard"):
        subprocess.run(["umount", "-l", mnt], check=False, capture_output=True)


def find(name):
    for folder in ("normal", "event", "parking"):
        path = os.path.join("/mnt/extsd", folder, name)
        if os.path.exists(path):
            return path
    return None


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", path],
                       capture_output=True, text=True)
    assert r.returncode == 0, "%s: %s" % (path, r.stderr)
    assert any(s["codec_type"] == "video" for s in json.loads(r.stdout)["streams"]), path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--seed", type=int, default=45)
    ap.add_argument("--seconds", type=int, default=10, help="recording length")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    proc = board(False, args.seconds)
    for n in range(args.rounds):
        # Into driving: a round of recordings closed, the next being written.
        wait_for("a recording being written after a closed one", 120,
                 lambda: re.search(r"closed /mnt/extsd/normal/", text()) and being_written(text()))
        # Until the cut, when each recording's first write shows (one being written already is
        # taken as starting now: its age is never overstated).
        first_seen = {}
        end = time.monotonic() + rng.uniform(0.2, 0.9) * args.seconds
        while True:
            now = time.monotonic()
            for name in being_written(text()):
                first_seen.setdefault(name, now)
            if now >= end:
                break
            time.sleep(min(0.1, end - now))
        cut_files = being_written(text())
        ages = {name: time.monotonic() - first_seen.get(name, time.monotonic()) for name in cut_files}
        cut_at = time.time() - 1
        cut(proc)
        proc = board(True, args.seconds)
        # The file check runs before the boot message, and so before the recording start that
        # follows it (608); then the cut files open. A cut file without media data is removed.
        wait_for("the recording start after the cut", 120, lambda: "[CaptureService] command 608" in text())
        log = text()
        assert ">success access Sys Config File" in log and "RESET CFG" not in log, log[-5000:]
        recovered = 0
        for name in cut_files:
            path = find(name)
            if path is None:
                # Its media never reached the card: the check removed it, or it was never made.
                assert re.search(r"Recover failed\. \(Remove File\)  => \S*%s" % re.escape(name), log) or \
                    name not in log.split("command 608")[0], "%s: gone without the check's removal" % name
                assert ages[name] < LOST_WITHIN, "%s: lost, though cut %.1f s after its first write" % (name, ages[name])
                continue
            probe(path)
            recovered += 1
        # The check leaves no recording that does not open.
        for folder in ("normal", "event", "parking"):
            d = os.path.join("/mnt/extsd", folder)
            for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
                path = os.path.join(d, name)
                # (Recordings of the new boot, and the recovered ones, are newer than the cut.)
                if name.endswith(".mp4") and os.stat(path).st_mtime < cut_at:
                    probe(path)
        print("cut %d: %d of %d recordings being written recovered and open (cut %s s after their first write)"
              % (n + 1, recovered, len(cut_files), ", ".join("%.1f" % ages[name] for name in cut_files)), flush=True)
    # A clean stop after the last boot: both volumes check clean.
    wait_for("a recording after the last boot", 60, lambda: re.search(r"closed /mnt/extsd/normal/", text()))
    os.killpg(proc.pid, signal.SIGINT)
    proc.wait(timeout=120)
    log = text()
    assert "fsck.trfs /dev/mmcblk0p1: clean" in log and "fsck.trfs2 /dev/mmcblk0p2: clean" in log, log[-5000:]
    print("OK")


if __name__ == "__main__":
    main()
