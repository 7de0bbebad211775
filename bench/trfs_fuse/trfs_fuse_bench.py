r"""Recording through the FUSE host: 3 channels x 1 GiB of recordings written by the simulated
recorder to a v2 volume served by trfs_fuse, next to one raw O_DIRECT sequential write of the
same amount, and to exfat-fuse on an exFAT volume (Debian's exfat-fuse and exfatprogs), in one
run, each on a block device of the same size. Each figure runs from the first write to the
end of the unmount and a sync, so that nothing is left in a cache; CPU seconds are the file
system process's own (user + system; the raw write's are the writer's). The contenders run in
turn, --repeat times (default 5), and the ratios are taken between their medians: a PC disk's
speed drifts from one minute to the next (the raw write alone swings by more than half).
Both file systems get the same writer: a thread per channel, each writing its channel's
recordings one after another in 256-KiB writes, as a camera's muxers do. Each contender's
block device is a loop device over a sparse image in FOLDER, doing direct I/O to the image
when the folder's file system allows it (the header says): exfat-fuse run as root takes
nothing but a block device, and all three get the same one, as a card is one on the device.
trfs_fuse writes its device with O_DIRECT, exfat-fuse through the device's page cache, which
the sync at the end empties. trfs_fuse runs twice: mounted as dashctl mounts it (no options),
and with its write scheduler (the io_sched option).
A contender none of whose rounds ran leaves its goals unjudged: the bench says which and ends
with status 1, as it does when any round failed.
Goals: trfs_fuse >= 0.9 x raw, >= 1.3 x exfat-fuse, CPU per GB <= exfat-fuse's.
Run in a device box, from the checkout, on the Release build
(cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel), the images
on a disk-backed folder (FOLDER, default bench-scratch in the build folder):
    build-rel/sim/box/box -- env DASHCAM_BUILD=$PWD/build-rel DASHCAM_SOURCE=$PWD \
        /usr/bin/python3 bench/trfs_fuse/trfs_fuse_bench.py [--events N] [--repeat N] [--only NAME,..] [FOLDER]
--events N writes N recordings of 32 MiB per channel (default 32: 3 x 1 GiB); --only runs some
of the contenders (raw, trfs, exfat) while iterating.
--only mount measures the mount instead: a sparse v2 volume of 32 and of 256 GiB, formatted as
dashctl formats it (its FAT's bytes then written back, so they are on the disk, not a hole),
mounted through the FUSE host
from the start of card_mount to its exit (the mount in place), cold, against one cold read of
the same FAT region in 1-MiB reads; the two take turns at going first. Goal: <= 1.5 x the read.
"""
import argparse
import contextlib
import errno
import fcntl
import os
import stat
import struct
import statistics
import subprocess
import threading
import time

# Named by the command line above; left out, this checkout and its Release build.
SOURCE = os.environ.get("DASHCAM_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("DASHCAM_BUILD", os.path.join(SOURCE, "build-rel"))
ARGS = argparse.ArgumentParser()
ARGS.add_argument("folder", nargs="?", default=os.path.join(BUILD, "bench-scratch"))
ARGS.add_argument("--events", type=int, default=32)
ARGS.add_argument("--only", default="raw,trfs,exfat")
ARGS.add_argument("--repeat", type=int, default=5)
OPT = ARGS.parse_args()
FOLDER = OPT.folder
IMAGE_BYTES = 8 << 30
CHANNELS, FILE_MIB, EVENTS = 3, 32, OPT.events  # 3 x 32 x 32 MiB = 3 GiB by default
TOTAL = CHANNELS * FILE_MIB * EVENTS << 20
CHUNK = 256 << 10
TICK = os.sysconf("SC_CLK_TCK")


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True, **kw).stdout


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def pid_of(name, arg=None):
    """The process running program name (with arg among its arguments): the host of the round
    just mounted, not one of an earlier round still exiting after its unmount."""
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    argv = f.read().split(b"\0")
                if os.path.basename(argv[0]) == name and (arg is None or arg.encode() in argv):
                    return int(p)
            except OSError:
                pass
    raise RuntimeError(name.decode() + " not running")


def wait_gone(pid, seconds=10):
    """Waits for a file system's host to exit after its unmount, so the next round finds its own."""
    end = time.time() + seconds
    while os.path.exists("/proc/%d" % pid) and time.time() < end:
        time.sleep(0.05)


def image(name):
    path = os.path.join(FOLDER, name)
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(IMAGE_BYTES)
    return path


# linux/loop.h
LOOP_CONFIGURE, LOOP_CLR_FD, LOOP_GET_STATUS64, LOOP_CTL_GET_FREE = 0x4C0A, 0x4C01, 0x4C05, 0x4C82
LO_FLAGS_AUTOCLEAR, LO_FLAGS_DIRECT_IO = 4, 16
LOOP_INFO64 = struct.Struct("=5Q4I64s64s32s2Q")  # lo_flags is the 4th of the 4 I


def loop_node(n):
    """The node of loop device n; a device box's /dev has only the nodes that existed when
    the box started, so a later device gets its node here."""
    node = "/dev/loop%d" % n
    if not os.path.exists(node):
        os.mknod(node, 0o660 | stat.S_IFBLK, os.makedev(7, n))
    return node


@contextlib.contextmanager
def loop_device(path):
    """path on a free loop device for the time of the with-block. The device clears itself
    when its last holder closes it, so a bench that dies leaves none behind, and it is
    detached at the end of the block whatever happened in it."""
    img = os.open(path, os.O_RDWR)
    ctl = os.open("/dev/loop-control", os.O_RDWR)
    fd = None
    try:
        for _ in range(100):  # another process may take the free device first
            node = loop_node(fcntl.ioctl(ctl, LOOP_CTL_GET_FREE))
            fd = os.open(node, os.O_RDWR)
            info = LOOP_INFO64.pack(0, 0, 0, 0, 0, 0, 0, 0, LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO,
                                    b"", b"", b"", 0, 0)
            try:
                fcntl.ioctl(fd, LOOP_CONFIGURE, struct.pack("=II", img, 0) + info + bytes(64))
                break
            except OSError as e:
                os.close(fd)
                fd = None
                if e.errno != errno.EBUSY:
                    raise
        if fd is None:
            raise RuntimeError("no free loop device")
        yield node
    finally:
        if fd is not None:
            try:
                fcntl.ioctl(fd, LOOP_CLR_FD)
            except OSError:
                pass  # busy still: it clears itself at its last close
            os.close(fd)
        os.close(ctl)
        os.close(img)


def loop_direct_io(node):
    """Whether the loop device reaches its image with direct I/O (the kernel falls back to the
    page cache when the folder's file system cannot)."""
    fd = os.open(node, os.O_RDONLY)
    try:
        info = LOOP_INFO64.unpack(fcntl.ioctl(fd, LOOP_GET_STATUS64, bytes(LOOP_INFO64.size)))
    finally:
        os.close(fd)
    return bool(info[8] & LO_FLAGS_DIRECT_IO)


def drop_cache(path):
    """Drops one file's pages from the page cache (written back first)."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def row(name, seconds, cpu):
    mbs = TOTAL / seconds / 1e6
    print("%-34s %8.1f MB/s %8.2f s CPU %7.2f CPU s/GB  (load %s)" % (name, mbs, cpu, cpu / (TOTAL / 1e9),
                                                                   loadavg()), flush=True)
    return mbs, cpu


def raw_direct():
    path = image("raw.img")
    buf = bytearray(os.urandom(CHUNK))
    mv = memoryview(buf)
    import mmap
    aligned = mmap.mmap(-1, CHUNK)
    aligned.write(bytes(mv))
    with loop_device(path) as dev:
        start, c0 = time.time(), time.process_time()
        fd = os.open(dev, os.O_WRONLY | os.O_DIRECT)
        for off in range(0, TOTAL, CHUNK):
            os.pwrite(fd, aligned, off)
        os.fsync(fd)
        os.close(fd)
        sh("sync")
        r = row("raw O_DIRECT sequential write", time.time() - start, time.process_time() - c0)
    os.unlink(path)
    return r


def trfs_fuse(options):
    cfg = "/tmp/bench-trfs2.cfg"
    with open(os.path.join(SOURCE, "tools/tests/data/dashctl-v2.cfg")) as src, open(cfg, "w") as dst:
        dst.write(src.read() + "MaxSize.S_N = 32\nMaxSize.S_E = 16\nMaxSize.S_P = 16\nMaxSize.S_M = 16\n"
                  "MaxSize.S_C = 16\n")
    path = image("trfs2.img")
    with loop_device(path) as dev:
        sh("%s/tools/mkfs.trfs2 -f %s %s" % (BUILD, cfg, dev))
        with open("/tmp/bench-host.log", "w") as log:
            subprocess.run([os.path.join(BUILD, "sim/recorder/card_mount"), dev, "/mnt/sdcard", "trfs2", options],
                           check=True, stdout=log, stderr=subprocess.STDOUT)
        pid = pid_of(b"trfs_fuse", dev)
        with open("/proc/fs/trfs2/debug", "w") as f:  # the console lines of every open and close off
            f.write("0")
        start = time.time()
        subprocess.run([os.path.join(BUILD, "sim/recorder/trfs_recorder"), "--mnt", "/mnt/sdcard", "--channels",
                        str(CHANNELS), "--events", str(EVENTS), "--no-events", "--file-kib", str(FILE_MIB << 10),
                        "--chunk-kib", str(CHUNK >> 10), "--parallel"], check=True, stdout=subprocess.DEVNULL)
        cpu = cpu_seconds(pid)
        sh("umount /mnt/sdcard && sync")
        r = row("trfs_fuse (v2, %s)" % (options or "no options"), time.time() - start, cpu)
        wait_gone(pid)
    os.unlink(path)
    return r


def exfat_fuse():
    path = image("exfat.img")
    chunk = os.urandom(CHUNK)
    failed = []

    def channel(ch):
        try:
            for ev in range(EVENTS):
                fd = os.open("/mnt/exfat/ch%d_%03d.mp4" % (ch, ev), os.O_CREAT | os.O_WRONLY)
                for _ in range(0, FILE_MIB << 20, CHUNK):
                    os.write(fd, chunk)
                os.close(fd)
        except OSError as e:  # a round with a channel short of its bytes is no round
            failed.append(e)

    with loop_device(path) as dev:
        sh("mkfs.exfat %s" % dev)
        os.makedirs("/mnt/exfat", exist_ok=True)
        sh("mount.exfat-fuse %s /mnt/exfat" % dev)
        pid = pid_of(b"mount.exfat-fuse", dev)
        start = time.time()
        writers = [threading.Thread(target=channel, args=(ch,)) for ch in range(CHANNELS)]
        for w in writers:
            w.start()
        for w in writers:
            w.join()
        cpu = cpu_seconds(pid)
        sh("umount /mnt/exfat && sync")
        seconds = time.time() - start
        wait_gone(pid)
        if failed:
            raise failed[0]
        r = row("exfat-fuse", seconds, cpu)
    os.unlink(path)
    return r


def fat_region(path):
    """The first FAT's byte offset and length, and the cluster count, from the v2 boot record."""
    with open(path, "rb") as f:
        boot = f.read(512)
    if boot[:8] != b"TRFS2   ":
        raise RuntimeError("no v2 boot record in " + path)
    sector = 1 << struct.unpack_from("<I", boot, 8)[0]
    clusters, fat1, fat_sectors = (struct.unpack_from("<I", boot, o)[0] for o in (20, 28, 40))
    return fat1 * sector, fat_sectors * sector, clusters


def fat_on_disk(path):
    """The FAT region written back as it is: a card's FAT is on the card, not a hole of a sparse
    image that reads as zeros without touching the disk."""
    first, size, _ = fat_region(path)
    fd = os.open(path, os.O_RDWR)
    try:
        for off in range(0, size, 1 << 20):
            os.pwrite(fd, os.pread(fd, min(1 << 20, size - off), first + off), first + off)
        os.fsync(fd)
    finally:
        os.close(fd)


def mount_rows():
    cfg = "/tmp/bench-trfs2.cfg"
    with open(os.path.join(SOURCE, "tools/tests/data/dashctl-v2.cfg")) as src, open(cfg, "w") as dst:
        dst.write(src.read())
    for gib in (32, 256):
        path = os.path.join(FOLDER, "mount.img")
        if os.path.exists(path):
            os.unlink(path)
        with open(path, "wb") as f:
            f.truncate(gib << 30)
        sh("%s/tools/mkfs.trfs2 -f %s %s" % (BUILD, cfg, path))
        fat_on_disk(path)
        first, size, _ = fat_region(path)

        def mount():
            drop_cache(path)
            start = time.time()
            # The host keeps running after card_mount exits: its output must not be a pipe.
            with open("/tmp/bench-host.log", "w") as log:
                subprocess.run([os.path.join(BUILD, "sim/recorder/card_mount"), path, "/mnt/sdcard", "trfs2"],
                               check=True, stdout=log, stderr=subprocess.STDOUT)
            seconds = time.time() - start
            sh("umount /mnt/sdcard")
            return seconds

        def read():
            drop_cache(path)
            start = time.time()
            fd = os.open(path, os.O_RDONLY)
            for off in range(0, size, 1 << 20):
                os.pread(fd, min(1 << 20, size - off), first + off)
            os.close(fd)
            return time.time() - start

        mounts, reads = [], []
        for r in range(max(OPT.repeat, 5)):
            for k in range(2):
                if (k == 0) == (r % 2 == 0):
                    mounts.append(mount())
                else:
                    reads.append(read())
        m, rd = statistics.median(mounts), statistics.median(reads)
        print("%4d GiB, FAT %5.1f MiB: mount %.3f s, cold FAT read %.3f s (medians of %d, load %s)" %
              (gib, size / (1 << 20), m, rd, len(mounts), loadavg()))
        verdict("cold mount %d GiB / cold FAT read" % gib, m / rd, 1.5)
        os.unlink(path)


PROGRAMS = {"raw O_DIRECT write": [], "trfs_fuse (no options)": ["platform/kernel/fuse/trfs_fuse", "tools/mkfs.trfs2"],
            "trfs_fuse (io_sched)": ["platform/kernel/fuse/trfs_fuse", "tools/mkfs.trfs2"],
            "exfat-fuse": ["/usr/sbin/mount.exfat-fuse", "/usr/sbin/mkfs.exfat"]}


def main():
    os.makedirs(FOLDER, exist_ok=True)
    only = OPT.only.split(",")
    if only == ["mount"]:
        mount_rows()
        return 0
    with open(os.path.join(FOLDER, "probe.img"), "wb") as f:
        f.truncate(1 << 20)
    with loop_device(f.name) as dev:
        direct = loop_direct_io(dev)
    os.unlink(f.name)
    print("%d MiB in %d-KiB writes to %d-GiB loop devices over images in %s (%s); load at the start %s" %
          (TOTAL >> 20, CHUNK >> 10, IMAGE_BYTES >> 30, FOLDER,
           "direct I/O" if direct else "through the page cache: no direct I/O on this folder", loadavg()))
    contenders = ([("raw O_DIRECT write", raw_direct)] if "raw" in only else []) + \
        ([("trfs_fuse (no options)", lambda: trfs_fuse("")), ("trfs_fuse (io_sched)", lambda: trfs_fuse("io_sched"))]
         if "trfs" in only else []) + ([("exfat-fuse", exfat_fuse)] if "exfat" in only else [])
    runs = {(name, cache): [] for name, _ in contenders for cache in ("cold", "warm")}
    failures = {key: 0 for key in runs}
    try:
        for r in range(OPT.repeat):
            for k in range(len(contenders)):
                name, run = contenders[(r + k) % len(contenders)]
                for cache in ("cold", "warm"):
                    if cache == "cold":
                        for p in PROGRAMS[name]:
                            drop_cache(p if p.startswith("/") else os.path.join(BUILD, p))
                    print("round %d, %s:" % (r + 1, cache), end=" ", flush=True)
                    try:
                        runs[(name, cache)].append(run())
                    except (subprocess.CalledProcessError, OSError, RuntimeError) as e:
                        print("%s FAILED (%s)" % (name, (getattr(e, "stderr", None) or str(e)).strip()), flush=True)
                        failures[(name, cache)] += 1
                        for m in ("/mnt/sdcard", "/mnt/exfat"):
                            subprocess.run(["umount", m], capture_output=True)
    except KeyboardInterrupt:
        print("interrupted; the medians of the rounds done:")
    med = {key: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs), len(rs))
           for key, rs in runs.items() if rs}
    print("medians (load at the end %s):" % loadavg())
    for (name, cache), (mbs, cpu, n) in med.items():
        print("  %-32s %s %8.1f MB/s %7.2f CPU s/GB  (%d runs)" % (name, cache, mbs, cpu / (TOTAL / 1e9), n))
    unjudged = 0
    for cache in ("cold", "warm"):
        for name in ("trfs_fuse (no options)", "trfs_fuse (io_sched)"):
            t = med.get((name, cache))
            # (what, the other side, its figure: 0 MB/s or 1 CPU, goal, at most)
            goals = [("%s %s / raw" % (cache, name), "raw O_DIRECT write", 0, 0.9, False),
                     ("%s %s / exfat-fuse" % (cache, name), "exfat-fuse", 0, 1.3, False),
                     ("%s %s CPU per GB / exfat-fuse's" % (cache, name), "exfat-fuse", 1, 1.0, True)]
            for what, other, figure, goal, at_most in goals:
                if (name, cache) not in runs or (other, cache) not in runs:
                    continue  # left out by --only
                o = med.get((other, cache))
                if t is None or o is None:
                    print("%-58s NOT JUDGED: no %s round of %s" % (what, cache, name if t is None else other))
                    unjudged += 1
                else:
                    verdict(what, t[figure] / o[figure], goal, at_most)
    failed = sum(failures.values())
    if failed:
        print("FAILED: %d of the rounds (%s)" % (failed, ", ".join("%s %s: %d" % (n, c, f)
                                                                   for (n, c), f in failures.items() if f)))
    if unjudged:
        print("FAILED: %d goals not judged" % unjudged)
    return 1 if failed or unjudged else 0


def verdict(what, ratio, goal, at_most=True):
    met = ratio <= goal if at_most else ratio >= goal
    print("%-58s %6.2f  (goal %s %.2f): %s" % (what, ratio, "<=" if at_most else ">=", goal,
                                               "met" if met else "not met"))


if __name__ == "__main__":
    raise SystemExit(main())
