r"""What a close costs on the card served by trfs_fuse, beside exfat-fuse (Debian's exfat-fuse and
exfatprogs) on a volume of the same size, in one run, on a machine with and without a crowd of
other processes: open + read 4 KiB + close and open + write 4 KiB + close of one file of
`myfolder` (per call, the median of 300), `cp -r` of 500 files of 64 KiB into `myfolder` and out
of it (seconds; exfat-fuse's copy in is also shown followed by one `sync`, which trfs_fuse's
closes already include). The crowd is 2,000 extra processes holding 20 descriptors each. The
contenders take turns, --rounds times (default 7), and each figure is the median of its rounds.

It runs outside the device box, so that the hosts see the machine's processes (the box's /proc
holds only its own): each volume is a loop device over a sparse 8 GiB image in FOLDER (default
bench-scratch in the build folder), mounted on a folder of its own. --host PATH adds a second
trfs_fuse binary (an older build, say) as a contender.

Goals: a read close within 2 x exfat-fuse's; every figure with the crowd within 1.2 x the same
figure without it; copying out within 1.5 x exfat-fuse's; copying in no slower than 2.8 s (the
host before it looked through other processes' descriptors, measured on the issue's machine),
with its ratio to exfat-fuse's copy followed by a sync printed beside it.
Run as root from the checkout, on the Release build
(cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
    DASHCAM_BUILD=$PWD/build-rel /usr/bin/python3 bench/trfs_fuse/close_bench.py [--rounds N] [--host PATH] [FOLDER]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("DASHCAM_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("DASHCAM_BUILD", os.path.join(SOURCE, "build-rel"))
IMAGE_BYTES = 8 << 30
CALLS = 300
FILES, FILE_BYTES = 500, 64 << 10
CROWD, CROWD_FDS = 2000, 20
sys.path.insert(0, os.path.join(SOURCE, "tests/fuse"))
from close_test import Crowd  # noqa: E402


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True).stdout.strip()


class Volume:
    """A contender: its mount on a fresh loop device, and the folder its files go to."""

    def __init__(self, name, folder, mount, sub):
        self.name, self.folder, self.mount_fn, self.sub = name, folder, mount, sub

    def __enter__(self):
        self.image = os.path.join(self.folder, "".join(c if c.isalnum() else "_" for c in self.name) + ".img")
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_BYTES)
        self.dev = sh("losetup -f --show --direct-io=on %s" % self.image)
        self.mnt = tempfile.mkdtemp(prefix="close-bench-")
        self.mount_fn(self.dev, self.mnt)
        self.dir = os.path.join(self.mnt, self.sub) if self.sub else self.mnt
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", self.mnt], check=False)
        time.sleep(0.5)
        subprocess.run(["losetup", "-d", self.dev], check=False)
        os.rmdir(self.mnt)
        os.unlink(self.image)


def trfs_mount(host):
    def mount(dev, mnt):
        # The format refuses while the device's mount point is mounted: a test outside a box may
        # hold it, so the format runs in a mount namespace of its own without it.
        os.makedirs("/mnt/sdcard", exist_ok=True)
        sh("unshare -m sh -c 'umount -l /mnt/sdcard 2>/dev/null; %s/tools/mkfs.trfs2 -f %s/tools/tests/data/dashctl-v2.cfg %s'"
           % (BUILD, SOURCE, dev))
        proc = tempfile.mkdtemp(prefix="close-bench-proc-")
        log = open(os.path.join(tempfile.gettempdir(), "close-bench-host.log"), "a")
        subprocess.Popen([host, "-t", "trfs2", "--proc", proc, dev, mnt], stdout=log, stderr=subprocess.STDOUT)
        end = time.time() + 60
        while not os.path.ismount(mnt):
            if time.time() > end:
                raise RuntimeError("trfs_fuse did not mount")
            time.sleep(0.05)
    return mount


def exfat_mount(dev, mnt):
    sh("mkfs.exfat %s" % dev)
    sh("mount.exfat-fuse %s %s" % (dev, mnt))


def per_call(fn):
    """The median of CALLS timed calls, in ms."""
    times = []
    for _ in range(CALLS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3


def measure(vol, scratch):
    """The figures of one round on vol: {measure: value}."""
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

    out = {"open+read 4K+close (ms)": per_call(read_close), "open+write 4K+close (ms)": per_call(write_close)}
    os.unlink(path)
    # Folders cannot be made in myfolder: the files are copied into it and out of it.
    src = os.path.join(scratch, "src")
    dst_out = os.path.join(scratch, "out")
    os.makedirs(dst_out)
    t = time.perf_counter()
    subprocess.run(["cp", "-r", src + "/.", vol.dir + "/"], check=True)
    out["cp -r in (s)"] = time.perf_counter() - t
    subprocess.run(["sync"], check=True)
    out["cp -r in + sync (s)"] = time.perf_counter() - t
    t = time.perf_counter()
    subprocess.run(["cp", "-r", vol.dir + "/.", dst_out + "/"], check=True)
    out["cp -r out (s)"] = time.perf_counter() - t
    shutil.rmtree(dst_out)
    for name in os.listdir(src):
        os.unlink(os.path.join(vol.dir, name))
    return out


def verdict(what, ratio, goal):
    print("  %-58s %6.2f  goal <= %.2f  %s" % (what, ratio, goal, "met" if ratio <= goal else "NOT MET"))
    return ratio <= goal


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder", nargs="?", default=os.path.join(BUILD, "bench-scratch"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--host", help="a second trfs_fuse binary to measure beside this build's")
    opt = ap.parse_args()
    os.makedirs(opt.folder, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="close-bench-files-", dir=opt.folder)
    os.makedirs(os.path.join(scratch, "src"))
    for i in range(FILES):
        with open(os.path.join(scratch, "src", "f%03d.bin" % i), "wb") as f:
            f.write(os.urandom(FILE_BYTES))
    hosts = [("trfs_fuse", os.path.join(BUILD, "platform/kernel/fuse/trfs_fuse"))]
    if opt.host:
        hosts.append(("trfs_fuse (%s)" % opt.host, opt.host))
    contenders = [(name, trfs_mount(h), "myfolder") for name, h in hosts] + [("exfat-fuse", exfat_mount, "")]
    figures = {}  # (contender, crowd) -> {measure: [values]}
    try:
        for r in range(opt.rounds):
            for crowd in (False, True):
                for name, mount, sub in contenders:
                    with Volume(name, opt.folder, mount, sub) as vol:
                        if crowd:
                            with Crowd(CROWD, CROWD_FDS):
                                got = measure(vol, scratch)
                        else:
                            got = measure(vol, scratch)
                    for k, v in got.items():
                        figures.setdefault((name, crowd), {}).setdefault(k, []).append(v)
            print("round %d of %d done" % (r + 1, opt.rounds), flush=True)
    finally:
        shutil.rmtree(scratch)
    med = {key: {k: statistics.median(v) for k, v in m.items()} for key, m in figures.items()}
    measures = list(next(iter(med.values())))
    print("\nmedians of %d rounds (crowd: %d processes x %d descriptors)" % (opt.rounds, CROWD, CROWD_FDS))
    print("%-28s" % "" + "".join("%26s" % ("%s%s" % (n, " +crowd" if c else "")) for (n, c) in med))
    for k in measures:
        print("%-28s" % k + "".join("%26.3f" % med[key][k] for key in med))
    print("\ngoals")
    t, x = med[("trfs_fuse", False)], med[("exfat-fuse", False)]
    ok = verdict("read close / exfat-fuse's", t["open+read 4K+close (ms)"] / x["open+read 4K+close (ms)"], 2.0)
    for k in measures:
        ok &= verdict("%s with the crowd / without" % k, med[("trfs_fuse", True)][k] / t[k], 1.2)
    ok &= verdict("cp -r out / exfat-fuse's", t["cp -r out (s)"] / x["cp -r out (s)"], 1.5)
    ok &= verdict("cp -r in, seconds (before the look: 2.8 s)", t["cp -r in (s)"] / 2.8, 1.0)
    print("  %-58s %6.2f" % ("cp -r in / exfat-fuse's cp -r in + sync", t["cp -r in (s)"] / x["cp -r in + sync (s)"]))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
