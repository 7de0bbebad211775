"""Recording goes on while other processes use the card: on the v2 volume as dashctl formats and
mounts it, served by the FUSE host, the normal folder's ring is filled first, then the
recorder the board runs (capture_recorder: two channels, short recordings, each closed through
the file system's close ioctl) records while separate processes list the folders and stat every
file, read the oldest recordings (the ones the ring removes) to their end, count their frames
with ffprobe, and read the start of the newest ones with statvfs, as a viewer and the power-cut
test's probe do. Each creation and first write then makes the ring remove recordings that a
reader may hold or be looking up.

A watchdog fails the run when no recording is closed for a while (the host, the recorder and
the readers are then printed with each thread's state, wait channel and kernel stack), or when
a reader's call fails with anything but "gone". Afterwards the volume unmounts and checks
clean."""
import argparse
import collections
import glob
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

DEV, MNT, FSTYPE, EXTRA = cf.VOLUMES[1]
MEDIA = "/tmp/ring-readers-media"
STALL = 90  # seconds without a closed recording: the recorder is stuck (a busy machine closes one
# within seconds; a hang never does)

# One reader process: its kind of work on both recording folders, over and over, until told
# to stop. A call that finds its file gone (the ring removed it) is fine, and so is EIO from a
# read of a recording the ring removed while it was open (its clusters may hold the next one by
# then) once its name is gone; any other error is printed and ends the reader with status 1.
READER = r'''
import errno, os, subprocess, sys, time
mnt, kind, stop = sys.argv[1], sys.argv[2], sys.argv[3]
GONE = (errno.ENOENT, errno.ESTALE)
def gone_soon(path):
    # The kernel learns of the ring's removal from the host's invalidation, which comes a moment
    # after the removal itself (a minute at most, on a loaded machine).
    for _ in range(600):
        if not os.path.exists(path):
            return True
        time.sleep(0.1)
    return False
def call(what, fn, *a):
    try:
        return fn(*a)
    except OSError as e:
        if e.errno in GONE:
            return None
        if e.errno == errno.EIO and what == "read" and gone_soon(a[0]):
            return None
        print("%s %s %s: %s" % (kind, what, a[:1], e), flush=True)
        sys.exit(1)
def read_all(path, limit=None):
    with open(path, "rb") as f:
        got = 0
        while True:
            b = f.read(1 << 16)
            got += len(b)
            if not b or (limit and got >= limit):
                return got
while not os.path.exists(stop):
    for folder in ("normal", "event"):
        d = os.path.join(mnt, folder)
        names = sorted(call("list", os.listdir, d) or [])
        if kind == "list":
            for n in names:
                call("stat", os.stat, os.path.join(d, n))
        elif kind == "oldest":
            for n in names[:6]:
                call("read", read_all, os.path.join(d, n))
        elif kind == "probe":
            for n in names[:8]:
                subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_frames", "-of", "json", os.path.join(d, n)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        elif kind == "newest":
            for n in names[-3:]:
                call("read", read_all, os.path.join(d, n), 65536)
            call("statvfs", os.statvfs, mnt)
'''
KINDS = ["list", "list", "oldest", "probe", "newest", "newest"]


def media():
    """Two camera streams for the recorder, as the board's capture service makes them."""
    os.makedirs(MEDIA, exist_ok=True)
    streams = []
    for letter, w, h in (("F", 320, 180), ("R", 256, 144)):
        path = os.path.join(MEDIA, letter + ".h264")
        cf.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=30" % (w, h),
                "-frames:v", "60", "-vf", "noise=alls=60:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
                "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-f", "h264", path])
        streams += ["--stream", "%s:%s:%d:%d" % (letter, path, w, h)]
    return streams


def threads_of(pids):
    """Each thread's state, wait channel and kernel stack, for the watchdog's report."""
    out = []
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                out.append("--- %d %s" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace")[:160]))
        except OSError:
            continue
        for task in sorted(glob.glob("/proc/%d/task/*" % pid)):
            try:
                with open(task + "/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(task + "/wchan") as f:
                    wchan = f.read()
                try:
                    with open(task + "/stack") as f:
                        stack = [line.split()[-1] for line in f.read().splitlines()][:8]
                except OSError:
                    stack = []
            except OSError:
                continue
            out.append("  %s %s %s %s" % (os.path.basename(task), state, wchan, " < ".join(stack)))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=45, help="how long the recorder records beside the readers")
    args = ap.parse_args()
    cf.install_tools()
    cf.format_card()
    cf.card_mount(DEV, MNT, FSTYPE)
    # The normal folder's ring full: from here on every new recording makes room.
    r = cf.run(cf.recorder(MNT, EXTRA, "/tmp/fill.manifest", 1, "--file-kib", "1024", "--chunk-kib", "128",
                           "--until-wrap"))
    print("filled:", r.stdout.strip(), flush=True)
    streams = media()
    shutil.copy(os.path.join(cf.SOURCE, "tools/tests/data/dashctl-v2.cfg"), "/tmp/ring-readers.cfg")
    stop = "/tmp/ring-readers.stop"
    if os.path.exists(stop):
        os.unlink(stop)
    rec = subprocess.Popen([os.path.join(cf.BUILD, "sim/recorder/capture_recorder"), "--mnt", MNT, "--v2",
                            "--seconds", "1", "--event-seconds", "1", "--format-config", "/tmp/ring-readers.cfg"] +
                           streams, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    closed = {"ok": 0, "bad": [], "at": time.monotonic()}
    recent = collections.deque(maxlen=40)

    def follow():
        for line in rec.stdout:
            recent.append(line.rstrip())
            if line.startswith("closed "):
                if line.split()[-1] == "1":
                    closed["ok"] += 1
                else:
                    # What the recorder said before it, for the report.
                    closed["bad"].append(line.strip() + "\n    " + "\n    ".join(recent))
                closed["at"] = time.monotonic()
            elif line.startswith("failed "):
                closed["bad"].append(line.strip())
    follower = threading.Thread(target=follow, daemon=True)
    follower.start()
    readers = [subprocess.Popen([sys.executable, "-c", READER, MNT, kind, stop], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True) for kind in KINDS]
    end = time.monotonic() + args.seconds
    stalled = None
    # Past the end, until one more recording closes: the recorder still goes on.
    while time.monotonic() < end or closed["at"] < end:
        time.sleep(0.5)
        if time.monotonic() - closed["at"] > STALL:
            stalled = threads_of(cf.host_pids() + [rec.pid] + [p.pid for p in readers])
            break
    if stalled:
        # Ends the requests the stuck host would never answer, and with them the clients.
        cf.abort_connections(MNT, "/proc/fs/" + FSTYPE)
    with open(stop, "w"):
        pass
    rec.terminate()
    try:
        rec.wait(timeout=60)
    except subprocess.TimeoutExpired:
        rec.kill()
        rec.wait()
    follower.join(timeout=10)
    failures = []
    for kind, p in zip(KINDS, readers):
        try:
            out, _ = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
        if p.returncode not in (0, -9) and not stalled:
            failures.append("reader %s: exit %s %s" % (kind, p.returncode, out.strip()[-500:]))
    if stalled:
        raise AssertionError("no recording closed for %d s (%d closed before): the recorder is stuck\n%s" %
                             (STALL, closed["ok"], stalled))
    assert not failures, "\n".join(failures)
    if closed["bad"]:
        # What the file system said of the first one.
        name = os.path.basename(closed["bad"][0].split()[1])
        try:
            with open("/tmp/%s-host.log" % FSTYPE, errors="replace") as f:
                lines = [line.rstrip() for line in f]
            at = [i for i, line in enumerate(lines) if name in line]
            said = lines[max(0, at[0] - 10):at[0] + 40] if at else []
        except OSError as e:
            said = [str(e)]
        raise AssertionError("recordings not closed whole:\n%s\nthe host's log of %s:\n%s" %
                             ("\n".join(closed["bad"][:3]), name, "\n".join(said)))
    assert closed["ok"] >= 4, "only %d recordings closed" % closed["ok"]
    print("%d recordings closed beside %d readers" % (closed["ok"], len(KINDS)), flush=True)
    cf.unmount(MNT)
    cf.wait_hosts_gone()
    cf.fsck(DEV, FSTYPE)
    print("OK")


if __name__ == "__main__":
    main()
