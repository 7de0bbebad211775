r"""Small-file work on `myfolder` of a v2 volume served by trfs_fuse, beside exfat-fuse (Debian's
exfat-fuse and exfatprogs) on a volume of the same size, in one run: the steps a user's shell and
tools take on a folder of photos or logs. Per call (the median of 300): open + read 4 KiB + close
and open + write 4 KiB + close of one file. In seconds: `cp -r` of 500 files of 64 KiB in and out;
then for 900 files of 1-16 KiB: `tar x`, `rm` of all, `cp -r` in, `ls -lR`, `sha256sum` of all,
`cp -r` out, `find`, `du`, and `rsync -a` in. exfat-fuse's copy in of the 500 files is also shown
followed by one `sync`, which trfs_fuse's closes already include, and that is the figure its goal
is judged against. Folders cannot be made in `myfolder`: every set of files is flat.

The contenders take turns, --rounds times (default 3), each round on a fresh volume, the one going
first alternating; each figure is the median of its rounds. Each volume is a loop device (direct
I/O) over a sparse 8 GiB image in FOLDER (default bench-scratch in the build folder).

Beside them, the floor of a change of the volume's names: trfs_fuse writes its journal's block to
the card at once, and empties the card's cache, for each create, remove or rename, so such a step
costs at least one synchronous write. Its figure here is a 4 KiB O_DIRECT write + fdatasync on a
loop device like the volumes' (median of 200).

Goal: each step within 3 x exfat-fuse's. Each figure is printed as trfs_fuse / exfat-fuse, with
the command that was timed (run in the volume's folder) and met / NOT MET. --steps runs some of the
steps only (their names as printed, comma-separated; the first word will do, e.g. tar,rm).
Run as root from the checkout, outside the device box, on the Release build
(cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build --target trfs_fuse mkfs.trfs2):
    DASHCAM_BUILD=$PWD/build /usr/bin/python3 bench/trfs_fuse/small_files_bench.py [--rounds N] [--steps A,B] [--host PATH] [FOLDER]
--host PATH adds a second trfs_fuse binary (an older build, say) as a contender.
"""
import argparse
import mmap
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from close_bench import BUILD, Volume, exfat_mount, sh, trfs_mount  # noqa: E402

CALLS = 300
BIG_FILES, BIG_BYTES = 500, 64 << 10
SMALL_FILES, SMALL_MIN, SMALL_MAX = 900, 1 << 10, 16 << 10
GOAL = 3.0
FLOOR_CALLS = 200


def per_call(fn):
    """The median of CALLS timed calls, in ms."""
    times = []
    for _ in range(CALLS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3


def timed(cmd, cwd):
    """Seconds that the shell command cmd takes, run in cwd."""
    t = time.perf_counter()
    subprocess.run(["bash", "-c", cmd], cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def empty(folder):
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))


class Files:
    """The sets of files the steps copy: in the bench's scratch folder, made once."""

    def __init__(self, scratch):
        rnd = random.Random(93)
        self.big = os.path.join(scratch, "big")
        self.small = os.path.join(scratch, "small")
        self.tar = os.path.join(scratch, "small.tar")
        self.out = os.path.join(scratch, "out")
        os.makedirs(self.big)
        os.makedirs(self.small)
        for i in range(BIG_FILES):
            with open(os.path.join(self.big, "f%03d.bin" % i), "wb") as f:
                f.write(os.urandom(BIG_BYTES))
        for i in range(SMALL_FILES):
            with open(os.path.join(self.small, "s%03d.dat" % i), "wb") as f:
                f.write(os.urandom(rnd.randint(SMALL_MIN, SMALL_MAX)))
        sh("tar cf %s -C %s ." % (self.tar, self.small))


# (name, unit, command). The command runs in the volume's folder; {big}, {small}, {tar}, {out}
# are the scratch's. A step may need the one before it (the files it left).
STEPS = [
    ("cp -r in, 500 x 64 KiB", "s", "cp -r {big}/. ."),
    ("cp -r out, 500 x 64 KiB", "s", "cp -r . {out}/"),
    ("tar x, 900 x 1-16 KiB", "s", "tar xf {tar} --no-same-owner"),
    ("rm of all, 900", "s", "rm -f -- *"),
    ("cp -r in, 900", "s", "cp -r {small}/. ."),
    ("ls -lR, 900", "s", "ls -lR . >/dev/null"),
    ("sha256sum of all, 900", "s", "sha256sum -- * >/dev/null"),
    ("cp -r out, 900", "s", "cp -r . {out}/"),
    ("find, 900", "s", "find . >/dev/null"),
    ("du, 900", "s", "du -s . >/dev/null"),
    ("rsync -a in, 900", "s", "rsync -a {small}/ ./"),
]


def chosen(name, steps):
    return steps is None or any(name == s or name.split()[0] == s or name.startswith(s) for s in steps)


def measure(vol, files, steps):
    """The figures of one round on vol: {step: value}."""
    out = {}
    if chosen("open+read 4K+close", steps) or chosen("open+write 4K+close", steps):
        path = os.path.join(vol.dir, "one.bin")
        block = os.urandom(4096)
        with open(path, "wb") as f:
            f.write(block)

        def read_close():
            fd = os.open(path, os.O_RDONLY)
            os.read(fd, 4096)
            os.close(fd)

        def write_close():
            fd = os.open(path, os.O_WRONLY)
            os.write(fd, block)
            os.close(fd)

        out["open+read 4K+close (ms)"] = per_call(read_close)
        out["open+write 4K+close (ms)"] = per_call(write_close)
        os.unlink(path)
    where = {"big": files.big, "small": files.small, "tar": files.tar, "out": files.out}
    for name, _, cmd in STEPS:
        if name.startswith("cp -r out"):
            os.makedirs(files.out, exist_ok=True)
        if name.startswith("cp -r in") or name.startswith("tar") or name.startswith("rsync"):
            empty(vol.dir)  # each copy in starts from an empty folder
        if not chosen(name, steps):
            if name.startswith("cp -r in") or name.startswith("tar"):
                subprocess.run(["bash", "-c", cmd.format(**where)], cwd=vol.dir, check=True)  # what later steps read
            continue
        out[name + " (s)"] = timed(cmd.format(**where), vol.dir)
        if name == "cp -r in, 500 x 64 KiB":
            t = time.perf_counter()
            subprocess.run(["sync"], check=True)
            out[name + " + sync (s)"] = out[name + " (s)"] + time.perf_counter() - t
        if name.startswith("cp -r out"):
            shutil.rmtree(files.out)
    empty(vol.dir)
    return out


def journal_floor(folder):
    """A synchronous 4 KiB write (O_DIRECT + fdatasync) to a loop device over a sparse image in
    folder, as the volumes are: the median in ms."""
    path = os.path.join(folder, "floor.img")
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    dev = sh("losetup -f --show --direct-io=on %s" % path)
    buf = mmap.mmap(-1, 4096)
    buf.write(os.urandom(4096))
    times = []
    try:
        fd = os.open(dev, os.O_RDWR | os.O_DIRECT)
        try:
            for k in range(FLOOR_CALLS):
                t = time.perf_counter()
                os.pwrite(fd, buf, (k % 64) * 4096)
                os.fdatasync(fd)
                times.append(time.perf_counter() - t)
        finally:
            os.close(fd)
    finally:
        subprocess.run(["losetup", "-d", dev], check=False)
        os.unlink(path)
    return statistics.median(times) * 1e3


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder", nargs="?", default=os.path.join(BUILD, "bench-scratch"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--steps", help="some steps only, comma-separated")
    ap.add_argument("--host", help="a second trfs_fuse binary to measure beside this build's")
    opt = ap.parse_args()
    steps = opt.steps.split(",") if opt.steps else None
    os.makedirs(opt.folder, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="small-files-bench-", dir=opt.folder)
    hosts = [("trfs_fuse", os.path.join(BUILD, "platform/kernel/fuse/trfs_fuse"))]
    if opt.host:
        hosts.append(("trfs_fuse (%s)" % opt.host, opt.host))
    contenders = [(name, trfs_mount(h), "myfolder") for name, h in hosts] + [("exfat-fuse", exfat_mount, "")]
    figures = {}  # contender -> {measure: [values]}
    print("load at the start %s" % loadavg(), flush=True)
    floors = []
    try:
        files = Files(scratch)
        for r in range(opt.rounds):
            floors.append(journal_floor(opt.folder))
            for k in range(len(contenders)):
                name, mount, sub = contenders[(r + k) % len(contenders)]
                with Volume(name, opt.folder, mount, sub) as vol:
                    got = measure(vol, files, steps)
                for m, v in got.items():
                    figures.setdefault(name, {}).setdefault(m, []).append(v)
                # Each round's figures as they come: a run cut short still tells something.
                print("  %s: %s" % (name, ", ".join("%s %.4f" % (m, v) for m, v in got.items())), flush=True)
            print("round %d of %d done (load %s)" % (r + 1, opt.rounds, loadavg()), flush=True)
    finally:
        shutil.rmtree(scratch)
    med = {name: {m: statistics.median(v) for m, v in ms.items()} for name, ms in figures.items()}
    names = [n for n, _, _ in contenders]
    print("\nmedians of %d rounds (load at the end %s)" % (opt.rounds, loadavg()))
    print("%-38s" % "" + "".join("%24s" % n[:23] for n in names))
    for m in med["exfat-fuse"]:
        print("%-38s" % m + "".join("%24.4f" % med[n][m] for n in names))
    floor = statistics.median(floors)
    print("\nsynchronous 4 KiB write + fdatasync on a loop device: %.3f ms (the floor of a create or a"
          " remove); x 900: %.2f s" % (floor, floor * SMALL_FILES / 1e3))
    print("\ngoals: trfs_fuse / exfat-fuse <= %.1f (commands run in the volume's folder)" % GOAL)
    x = med["exfat-fuse"]
    ok = True
    for n in names[:-1]:
        t = med[n]
        for m in t:
            if m.endswith("+ sync (s)"):
                continue
            other = m[:-4] + " + sync (s)" if m[:-4] + " + sync (s)" in x else m
            ratio = t[m] / x[other]
            met = ratio <= GOAL
            ok &= met
            cmd = next((c for s, _, c in STEPS if m.startswith(s)), "(per call, in Python)")
            print("  %-20s %-38s %6.2f  %-7s  %s%s" % (n[:20], m, ratio, "met" if met else "NOT MET", cmd,
                                                     "  [exfat-fuse + sync]" if other != m else ""))
    print("\nreproduce one step: DASHCAM_BUILD=%s /usr/bin/python3 %s --steps NAME (e.g. --steps tar)" %
          (BUILD, os.path.abspath(__file__)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
