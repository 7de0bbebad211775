"""Random operations on one file at a time, each answer checked against a model of the file, in
the spirit of fsx: on both volumes served by the FUSE host, in the root and in `myfolder`, a
file gets seeded random pwrites (a few bytes to 2 MiB, past the end and far past it), cuts and
grows by ftruncate (a grow answers EACCES in `myfolder`), reads through the page cache and
through an O_DIRECT descriptor (which reaches the file system), mapped writes and reads,
fsyncs, and closes and reopens. Every byte read is the model's (zeros in holes and in what a
grow added), fstat and stat give the model's size, and the tail of the last page of a mapping
reads as zeros.

Room: the card's user segments are small (64 MiB), and half of the sessions first fill the
folder's segment with a file and cut it to leave a little room, so that writes run out of it.
A write may then answer a short count or ENOSPC (a refused write past the end may keep the
zeros of the gap it filled), but a close, an fsync or an msync never fails; in the root the
model knows the room (the segment's free clusters, recounted from the card) and expects
exactly the bytes that fit; in `myfolder` a write refused while statvfs of the folder showed
room for it is a fault. At checkpoints (and at each session's end) the file is closed and the
volume unmounted: the device's check finds nothing, the image tool finds every cluster in use
in a file's chain, and statvfs of the root and of `myfolder` before the unmount and after the
next mount count exactly the free room the card holds (the image tool's recount, less what the
free count's rules leave out: free clusters in a partly used allocation unit of `myfolder`).
Once the file and the filler are removed, both counts are what they were before.

The sessions of the kind `myfolder-turns` write six files of `myfolder` in turns instead (more
files than write buffers): after every round, after the close and after the next mount,
statvfs of the folder and each file's st_blocks count exactly the allocation units the files'
sizes need.

The sessions of the kinds `myfolder-opens` and `root-opens` (not in the default turn) keep one
file open through two or three descriptors at once, one of them sometimes O_APPEND, and make
every call through one of them: after an fsync or a close the file system's bytes are the
model's, so no descriptor's write-out puts zeros or older bytes over another's writes.

A fault prints the seed, the session, the operation's number and the operations before it,
and the command that replays the session."""
import argparse
import collections
import ctypes
import errno
import mmap
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

IMAGE_TOOL = os.path.join(cf.SOURCE, "tests/trfs/trfs_image.py")
UNIT = {"trfs": 256 << 10, "trfs2": 128 << 10}  # the allocation unit of myfolder
SEGMENT_MIB = 64  # the user segment and myfolder: small, so that filling one is quick
KINDS = ("root", "myfolder", "root-tight", "myfolder-tight", "myfolder-turns")
OPEN_KINDS = ("myfolder-opens", "root-opens")  # not run by default: ctest runs them apart
TURN_FILES = 6  # more than the four write buffers, as many as may be open for writing
MIB = 1 << 20
PAGE = mmap.PAGESIZE
MAX_FILE = 4 * MIB  # the usual reach of offsets and cuts
FAR = 40 * MIB  # writes far past the end reach this (past the 400 clusters of one allocation)
PATTERN = bytes(range(1, 256)) * (4 * MIB // 255 + 2)  # no zero byte: a hole read back shows

libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
libc.msync.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
MAP_FAILED = ctypes.c_void_p(-1).value
MS_SYNC = 4


class Fault(Exception):
    pass


def small_config(name):
    """dashctl's configuration file with user segments of SEGMENT_MIB."""
    with open(os.path.join(cf.SOURCE, "tools/tests/data", name)) as f:
        text = f.read()
    text, n = re.subn(r"SegmentSize\.(User|Myfolder) = \d+", r"SegmentSize.\1 = %d" % SEGMENT_MIB, text)
    assert n == 2, name
    path = "/tmp/fsx-" + name
    with open(path, "w") as f:
        f.write(text)
    return path


def format_card():
    """dashctl's partition steps and configuration, with small user segments."""
    cf.run("volsize /dev/mmcblk0 > /tmp/volsize.txt")
    with open("/tmp/volsize.txt") as f:
        count = int(f.readline()[4:].split()[0])
    cf.run("volsplit -w 8192 %d /dev/mmcblk0" % (90 * (count // 100)))
    cf.run("volsplit -a 1 1 /dev/mmcblk0")
    cf.partition_settled(1)
    cf.run("mkfs.trfs -f %s /dev/mmcblk0p1" % small_config("dashctl-v1.cfg"))
    cf.run("sync")
    cf.run("volsplit -a 2 0 /dev/mmcblk0")
    cf.partition_settled(2)
    cf.run("mkfs.trfs2 -f %s /dev/mmcblk0p2" % small_config("dashctl-v2.cfg"))


def clusters(size, csize):
    return -(-size // csize)


def free_counts(mnt):
    """statvfs's free clusters of the root and of myfolder."""
    a, b = os.statvfs(mnt), os.statvfs(os.path.join(mnt, "myfolder"))
    for s in (a, b):
        if s.f_bavail != s.f_bfree:
            raise Fault("statvfs: f_bavail %d, f_bfree %d" % (s.f_bavail, s.f_bfree))
    return a.f_bfree, b.f_bfree


def card_counts(dev, fstype):
    """The unmounted card read by the device's check and the image tool: every cluster in use in
    a chain as long as its file; the free clusters the volume and myfolder must count (the free
    ones less those the free count's rules leave out) and the user segment's free clusters."""
    r = cf.run(["fsck." + fstype, dev], check=False, timeout=600)
    if r.returncode != 0 or "result = OK" not in r.stdout:
        found = [line for line in r.stdout.splitlines() if "[fsck]" in line or "failed" in line or "ost" in line]
        raise Fault("fsck.%s: exit %d\n%s" % (fstype, r.returncode, "\n".join(found[-30:])))
    variant = "1" if fstype == "trfs" else "2"
    r = cf.run([sys.executable, IMAGE_TOOL, "recount", "--image", dev, "--variant", variant], check=False, timeout=600)
    if r.returncode != 0:
        raise Fault("the image tool's recount:\n%s" % (r.stdout + r.stderr)[-2000:])
    r = cf.run([sys.executable, IMAGE_TOOL, "room", "--image", dev, "--variant", variant], check=False, timeout=600)
    rooms = {int(m.group(1)): (int(m.group(2)), int(m.group(3)))
             for m in re.finditer(r"^room(\d+)=(\d+) (\d+)$", r.stdout, re.M)}
    if r.returncode != 0 or 1 not in rooms or 2 not in rooms:
        raise Fault("the image tool's room:\n%s" % (r.stdout + r.stderr)[-2000:])
    volume = sum(free - out for free, out in rooms.values())
    return (volume, rooms[2][0] - rooms[2][1]), rooms[1][0] - rooms[1][1]


class Session:
    """One file's life in one folder, with its model."""

    def __init__(self, args, vol, kind, number):
        self.args, self.vol, self.kind, self.number = args, vol, kind, number
        self.dev, self.mnt, self.fstype, _ = vol
        self.rng = random.Random("%d/%s/%s/%d" % (args.seed, self.fstype, kind, number))
        self.myf = kind.startswith("myfolder")
        self.folder = os.path.join(self.mnt, "myfolder") if self.myf else self.mnt
        self.path = os.path.join(self.folder, "fsx%d.bin" % number)
        self.filler = os.path.join(self.folder, "fsxfill.bin")
        self.csize = os.statvfs(self.mnt).f_frsize
        self.unit = UNIT[self.fstype] if self.myf else self.csize
        self.data = bytearray()
        self.fd = self.dfd = -1
        self.opno = 0
        self.recent = collections.deque(maxlen=20)
        self.counts = collections.Counter()
        self.user_free = None  # the user segment's free clusters with the file empty (root)
        self.full_write_since_sync = False

    # --- the steps around the operations --------------------------------------------------

    def replay(self):
        a = self.args
        return ("%s --seed %d --volumes %s --kinds %s --from %d --sessions 1 --ops %d --checkpoints %g%s" % (
            os.path.basename(__file__), a.seed, self.fstype, self.kind, self.number, a.ops, a.checkpoints,
            " --skip " + ",".join(sorted(a.skip)) if a.skip else ""))

    def log(self, text):
        self.recent.append("%6d  %s" % (self.opno, text))
        if self.args.verbose:
            print("%s %s %6d  %s" % (self.fstype, self.kind, self.opno, text), flush=True)

    def fill(self):
        """The folder's segment filled by a file, then cut to leave a little room: in myfolder
        at an allocation unit's end (a cut inside one is the operations' part)."""
        fd = os.open(self.filler, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
        chunk = b"\x5a" * (8 * MIB)
        try:
            while True:
                os.write(fd, chunk)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise Fault("filling %s: %s" % (self.filler, e))
        os.close(fd)
        size = os.stat(self.filler).st_size
        leave = self.rng.choice([self.unit, 3 * self.unit, self.rng.randrange(1, 48) * self.unit])
        os.truncate(self.filler, max(0, size - size % self.unit - leave))

    def checkpoint(self, why):
        """The file closed, the volume unmounted: the card checked and its free room recounted;
        statvfs before the unmount and after the mount must count it."""
        was_open = self.fd >= 0
        if was_open:
            self.close()
        mounted = free_counts(self.mnt)
        cf.unmount(self.mnt)
        cf.wait_hosts_gone()
        card, user_free = card_counts(self.dev, self.fstype)
        cf.card_mount(self.dev, self.mnt, self.fstype)
        remounted = free_counts(self.mnt)
        self.counts["checkpoint"] += 1
        self.log("checkpoint (%s): free %s mounted, %s on the card, %s remounted" % (why, mounted, card, remounted))
        if mounted != card:
            raise Fault("statvfs counted %d free clusters of the volume and %d of myfolder; the card has %d and %d"
                        % (mounted + card))
        if remounted != card:
            raise Fault("after a new mount statvfs counts %d free clusters of the volume and %d of myfolder; the "
                        "card has %d and %d" % (remounted + card))
        held = clusters(len(self.data), self.csize) if not self.myf and os.path.exists(self.path) else 0
        if self.user_free is None:
            self.user_free = user_free + held
        elif user_free + held != self.user_free:
            raise Fault("the user segment has %d free clusters and the file holds %d: %d clusters of the segment "
                        "are lost" % (user_free, held, self.user_free - held - user_free))
        if was_open:
            self.open()
            self.verify_all("after the checkpoint")
        return card

    def open(self, flags=0):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | flags, 0o644)
        self.dfd = os.open(self.path, os.O_RDONLY | os.O_DIRECT)

    def close_fd(self, fd):
        try:
            os.close(fd)
        except OSError as e:
            raise Fault("close answered %s%s" % (
                errno.errorcode.get(e.errno, e.errno),
                " after writes answered in full" if self.full_write_since_sync else ""))

    def close(self):
        for name in ("dfd", "fd"):
            fd = getattr(self, name)
            setattr(self, name, -1)
            self.close_fd(fd)
        self.full_write_since_sync = False

    def drop(self):
        """After a fault: the descriptors closed, whatever they answer."""
        for fd in (self.fd, self.dfd):
            try:
                os.close(fd)
            except OSError:
                pass
        self.fd = self.dfd = -1

    def run(self):
        """The session: returns its operation counts; raises Fault."""
        before = free_counts(self.mnt)
        if self.kind.endswith("tight"):
            self.fill()
        start = self.checkpoint("start")
        self.open(os.O_TRUNC)
        self.log("open %s" % self.path)
        deadline = time.time() + self.args.seconds_per_session if self.args.seconds_per_session else None
        while self.opno < self.args.ops and (deadline is None or time.time() < deadline):
            self.opno += 1
            self.step()
            self.check_size()
        self.close()
        self.verify_closed()
        os.unlink(self.path)
        self.log("removed")
        now = free_counts(self.mnt)
        if now != start:
            raise Fault("the file removed, statvfs counts %d free clusters of the volume and %d of myfolder; "
                        "before it, %d and %d" % (now + start))
        if os.path.exists(self.filler):
            if not self.myf:
                self.user_free += clusters(os.stat(self.filler).st_size, self.csize)
            os.unlink(self.filler)
            now = free_counts(self.mnt)
            if now != before:
                raise Fault("the filler removed, statvfs counts %d free clusters of the volume and %d of "
                            "myfolder; before it, %d and %d" % (now + before))
        self.checkpoint("end")
        return self.counts

    # --- the model's room -----------------------------------------------------------------

    def root_room(self, end):
        """In the root: the bytes the file can reach, or None when the room is enough for end."""
        have = clusters(len(self.data), self.csize)
        free = self.user_free - have
        if clusters(max(end, len(self.data)), self.csize) - have <= free:
            return None
        return (have + free) * self.csize

    def myf_room(self, end):
        """In myfolder: False when statvfs of the folder shows room for a write to end (whole
        allocation units past the size, and one for the unit the size ends in)."""
        if end <= len(self.data):
            return False
        st = os.statvfs(self.folder)
        need = clusters(end - len(self.data), self.unit) * self.unit + self.unit
        return st.f_bavail * st.f_frsize < need

    # --- the operations -------------------------------------------------------------------

    OPS = (("write", 30), ("truncate", 12), ("read", 18), ("mapread", 8), ("mapwrite", 10), ("fsync", 6),
           ("reopen", 6))

    def step(self):
        if self.rng.random() < self.args.checkpoints / max(1, self.args.ops):
            self.checkpoint("op")
            return
        skip = self.args.skip | ({"truncate"} if {"grow", "cut"} <= self.args.skip else set())
        ops = [(name, w) for name, w in self.OPS if name not in skip]
        name = self.rng.choices([n for n, _ in ops], [w for _, w in ops])[0]
        getattr(self, "op_" + name)()

    def length(self):
        r = self.rng.random()
        if r < 0.55:
            return self.rng.randint(1, 4096)
        if r < 0.9:
            return self.rng.randint(1, 256 << 10)
        return self.rng.randint(1, 2 * MIB)

    def offset(self, n):
        size = len(self.data)
        r = self.rng.random()
        if r < 0.7 or size > MAX_FILE:
            return self.rng.randint(0, max(0, min(size, MAX_FILE) - 1)) if size else 0
        if r < 0.95 or "far" in self.args.skip:
            return size + self.rng.randint(0, 256 << 10)
        return size + self.rng.randint(0, FAR - size - n)

    def op_write(self):
        n = self.length()
        pos = self.offset(n)
        start = (self.opno * 101) % 255
        buf = PATTERN[start:start + n]
        end = pos + n
        if self.myf:
            tight = self.myf_room(end)
            reach = None
        else:
            reach = self.root_room(end)
            tight = reach is not None
        try:
            got = os.pwrite(self.fd, buf, pos)
        except OSError as e:
            got = -e.errno
        self.log("pwrite %#x+%#x (size %#x) -> %s" % (pos, n, len(self.data), answer(got)))
        if got == n:
            self.counts["write full"] += 1
            self.full_write_since_sync = True
        elif tight and (got == -errno.ENOSPC or 0 < got < n):
            self.counts["write short" if got > 0 else "write ENOSPC"] += 1
        elif got == -errno.ENOSPC:
            raise Fault("pwrite answered ENOSPC though %s" % self.room_text(end))
        else:
            raise Fault("pwrite of %d bytes answered %s" % (n, answer(got)))
        if reach is not None and got == n:
            raise Fault("pwrite answered %d, all its bytes, though the segment's room reaches %#x" % (n, reach))
        if reach is not None:
            want = min(n, max(0, reach - pos))
            if max(got, 0) != want:
                raise Fault("pwrite answered %s; the segment's room reaches %#x, so %s" % (
                    answer(got), reach, "%d bytes fit" % want if want else "ENOSPC"))
        if got < 0 and pos > len(self.data):
            # A refused write past the end may leave the file grown by the zeros of the gap it
            # filled before the room ran out (as Linux's FAT does), never past its position.
            after = os.fstat(self.fd).st_size
            if not len(self.data) <= after <= pos:
                raise Fault("pwrite answered %s, and the size went from %#x to %#x" % (
                    answer(got), len(self.data), after))
            if after > len(self.data):
                self.counts["write ENOSPC, the gap kept"] += 1
                self.data.extend(bytes(after - len(self.data)))
        if got > 0:
            if pos > len(self.data):
                self.data.extend(bytes(pos - len(self.data)))
            self.data[pos:pos + got] = buf[:got]
            self.check_read(self.dfd, pos - min(pos, 64), got + 128, "the written bytes")

    def room_text(self, end):
        if self.myf:
            st = os.statvfs(self.folder)
            return "statvfs of the folder shows %d bytes free and the file grows by %d" % (
                st.f_bavail * st.f_frsize, end - len(self.data))
        have = clusters(len(self.data), self.csize)
        return "the user segment has %d free clusters and the file needs %d more" % (
            self.user_free - have, clusters(end, self.csize) - have)

    def op_truncate(self):
        size = len(self.data)
        grow = "cut" in self.args.skip or "grow" not in self.args.skip and self.rng.random() < 0.5
        if grow:
            new = size + self.rng.randint(1, 2 * MIB if self.rng.random() < 0.9 else 24 * MIB)
        else:
            new = self.rng.randint(0, max(0, min(size, MAX_FILE)))
        self.truncate(new)

    def truncate(self, new):
        size = len(self.data)
        reach = self.root_room(new) if not self.myf and new > size else None
        try:
            os.ftruncate(self.fd, new)
            got = 0
        except OSError as e:
            got = -e.errno
        after = os.fstat(self.fd).st_size
        self.log("ftruncate %#x (size %#x) -> %s, size %#x" % (new, size, answer(got), after))
        if new <= size:
            if got:
                raise Fault("a cut answered %s" % answer(got))
            self.counts["cut"] += 1
            del self.data[new:]
            return
        if self.myf:
            if got != -errno.EACCES or after != size:
                raise Fault("a grow in myfolder answered %s, size %#x: EACCES and the size kept were due" % (
                    answer(got), after))
            self.counts["grow EACCES"] += 1
            return
        if reach is None:
            if got:
                raise Fault("a grow answered %s though %s" % (answer(got), self.room_text(new)))
            self.counts["grow"] += 1
        else:
            if got not in (0, -errno.ENOSPC) or not size <= after <= min(new, reach):
                raise Fault("a grow past the room (it reaches %#x) answered %s, size %#x" % (reach, answer(got), after))
            self.counts["grow ENOSPC" if got else "grow"] += 1
            new = after if got else new
            # (An O_DIRECT read that starts below the size the kernel knows asks the host for
            # more, so it finds a size the kernel was not told.)
            if got and len(os.pread(self.dfd, 128, max(0, after - 64))) > min(after, 64):
                raise Fault("a grow answered ENOSPC and fstat gives size %#x, but an O_DIRECT read finds bytes "
                            "past it: the file grew where the kernel does not see it" % after)
        self.data.extend(bytes(new - size))
        self.check_read(self.dfd, max(0, size - 64), min(new - size, 1 << 20) + 128, "the grown part")

    def op_read(self):
        size = len(self.data)
        n = self.length()
        pos = self.rng.randint(0, size + 4096) if self.rng.random() < 0.1 else \
            self.rng.randint(0, max(0, size - 1))
        direct = self.rng.random() < 0.5
        self.log("pread%s %#x+%#x (size %#x)" % (" O_DIRECT" if direct else "", pos, n, size))
        self.check_read(self.dfd if direct else self.fd, pos, n, "a read")
        self.counts["read"] += 1

    def check_read(self, fd, pos, n, what):
        try:
            got = os.pread(fd, n, pos)
        except OSError as e:
            raise Fault("%s: pread %#x+%#x answered %s" % (what, pos, n, errno.errorcode.get(e.errno, e.errno)))
        want = bytes(self.data[pos:pos + n])
        if got != want:
            raise Fault("%s: pread %#x+%#x (%s) gave %s" % (
                what, pos, n, "O_DIRECT" if fd == self.dfd else "cached", differ(got, want, pos)))

    def mapping(self, pos, end, write):
        base = pos - pos % PAGE
        length = end - base
        addr = libc.mmap(None, length, mmap.PROT_READ | (mmap.PROT_WRITE if write else 0), mmap.MAP_SHARED,
                         self.fd, base)
        if addr in (None, MAP_FAILED):
            raise Fault("mmap %#x+%#x: errno %d" % (base, length, ctypes.get_errno()))
        return addr, base, length

    def op_mapread(self):
        size = len(self.data)
        if not size:
            return
        pos = self.rng.randint(0, size - 1)
        end = min(size, pos + self.length())
        # Reaching the last page, the mapping covers it whole: past the size it reads zeros.
        tail = -(-size // PAGE) * PAGE if -(-end // PAGE) * PAGE >= size else end
        addr, base, length = self.mapping(pos, tail, False)
        try:
            got = ctypes.string_at(addr + pos - base, tail - pos)
        finally:
            libc.munmap(addr, length)
        self.log("mapread %#x+%#x (size %#x, to %#x)" % (pos, end - pos, size, tail))
        want = bytes(self.data[pos:tail]) + bytes(max(0, tail - size))
        if got != want:
            raise Fault("mapped read %#x..%#x gave %s" % (pos, tail, differ(got, want, pos)))
        self.counts["mapread"] += 1

    def op_mapwrite(self):
        n = self.length()
        pos = self.offset(n)
        if pos + n > len(self.data) and not self.myf and "grow" not in self.args.skip:
            self.truncate(pos + n)  # a mapping reaches no further than the size (as fsx does)
        end = min(pos + n, len(self.data))
        if pos >= end:
            return
        start = (self.opno * 101) % 255
        buf = PATTERN[start:start + end - pos]
        addr, base, length = self.mapping(pos, end, True)
        sync = self.rng.random() < 0.5
        try:
            ctypes.memmove(addr + pos - base, buf, end - pos)
            rc = libc.msync(addr, length, MS_SYNC) if sync else 0
            err = ctypes.get_errno()
        finally:
            libc.munmap(addr, length)
        self.log("mapwrite %#x+%#x (size %#x)%s -> %s" % (pos, end - pos, len(self.data), " msync" if sync else "",
                                                         rc and errno.errorcode.get(err, err)))
        if rc:
            raise Fault("msync after a mapped write answered %s" % errno.errorcode.get(err, err))
        self.data[pos:end] = buf
        self.counts["mapwrite"] += 1
        self.check_read(self.dfd, max(0, pos - 64), end - pos + 128, "the mapped write")

    def op_fsync(self):
        try:
            os.fsync(self.fd)
            rc = 0
        except OSError as e:
            rc = -e.errno
        self.log("fsync -> %s" % answer(rc))
        if rc:
            raise Fault("fsync answered %s%s" % (answer(rc), " after writes answered in full"
                                                  if self.full_write_since_sync else ""))
        self.full_write_since_sync = False
        self.counts["fsync"] += 1

    def op_reopen(self):
        self.close()
        self.log("close, open")
        self.open()
        self.counts["reopen"] += 1
        if len(self.data) <= 8 * MIB:
            self.verify_all("after a reopen")
        else:
            for _ in range(4):
                pos = self.rng.randrange(len(self.data))
                self.check_read(self.fd, pos, 1 << 16, "after a reopen")
            self.check_read(self.fd, len(self.data) - 4096, 8192, "after a reopen")

    # --- checks ---------------------------------------------------------------------------

    def check_size(self):
        if self.fd < 0:
            return
        a, b = os.fstat(self.fd), os.stat(self.path)
        if a.st_size != len(self.data) or b.st_size != len(self.data):
            raise Fault("fstat gives size %#x, stat %#x; the model %#x" % (a.st_size, b.st_size, len(self.data)))
        if not self.myf and a.st_blocks * 512 != clusters(len(self.data), self.csize) * self.csize:
            raise Fault("st_blocks %d: the file of %#x bytes holds %d clusters" % (
                a.st_blocks, len(self.data), clusters(len(self.data), self.csize)))

    def verify_all(self, what):
        for pos in range(0, len(self.data) + 1, 4 * MIB):
            self.check_read(self.fd, pos, 4 * MIB + 1, what)

    def verify_closed(self):
        fd = os.open(self.path, os.O_RDONLY)
        try:
            got = bytearray()
            while True:
                part = os.read(fd, 4 * MIB)
                if not part:
                    break
                got += part
        finally:
            os.close(fd)
        if got != self.data:
            raise Fault("the closed file reads %s" % differ(bytes(got), bytes(self.data), 0))


class Turns(Session):
    """Six files of myfolder open at once, written in turns: appends of a few bytes to 300 KiB,
    rewrites of earlier bytes, writes a little past the end, and reads through both descriptors.
    After every round, statvfs of the folder counts exactly the allocation units the files'
    sizes need, and so does each file's st_blocks; after the close, the unmount and the next
    mount as well. (No fsync, cut or reopen: each of them ends a file's data inside a unit on
    the card, and the folder allocates whole units past it.)"""

    def __init__(self, args, vol, kind, number):
        super().__init__(args, vol, kind, number)
        self.paths = [os.path.join(self.folder, "fsx%d-%d.bin" % (number, k)) for k in range(TURN_FILES)]
        self.files = [bytearray() for _ in self.paths]
        self.fds = [-1] * TURN_FILES
        self.dfds = [-1] * TURN_FILES
        self.k = 0
        self.empty = None

    def run(self):
        before = free_counts(self.mnt)
        start = self.checkpoint("start")
        self.empty = before[1]
        for k, path in enumerate(self.paths):
            self.fds[k] = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
            self.dfds[k] = os.open(path, os.O_RDONLY | os.O_DIRECT)
        self.log("open %d files" % TURN_FILES)
        while self.opno < self.args.ops:
            self.opno += 1
            self.k = (self.opno - 1) % TURN_FILES
            self.step()
            if self.k == TURN_FILES - 1:
                self.check_room("after a round")
        self.close()
        self.check_room("the files closed")
        self.checkpoint("the files closed")
        self.check_room("after a new mount")
        for k, path in enumerate(self.paths):
            self.fd, self.data, self.path = -1, self.files[k], path
            self.verify_closed()
            os.unlink(path)
        self.log("removed")
        now = free_counts(self.mnt)
        if now != start or now != before:
            raise Fault("the files removed, statvfs counts %d free clusters of the volume and %d of myfolder; "
                        "before them, %d and %d" % (now + before))
        self.checkpoint("end")
        return self.counts

    def close(self):
        fds, self.fds, self.dfds = self.fds + self.dfds, [-1] * TURN_FILES, [-1] * TURN_FILES
        self.fd = self.dfd = -1
        for fd in fds:
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError as e:
                    raise Fault("close answered %s" % errno.errorcode.get(e.errno, e.errno))

    def drop(self):
        for fd in self.fds + self.dfds:
            try:
                os.close(fd)
            except OSError:
                pass
        self.fds, self.dfds = [-1] * TURN_FILES, [-1] * TURN_FILES
        self.fd = self.dfd = -1

    def check_room(self, when):
        need = [clusters(len(d), self.unit) for d in self.files]
        per_unit = self.unit // self.csize
        free = os.statvfs(self.folder).f_bfree
        if self.empty - free != sum(need) * per_unit:
            raise Fault("%s: the files of %s bytes need %d allocation units; statvfs of the folder counts %s "
                        "clusters taken (%d a unit)" % (when, [len(d) for d in self.files], sum(need),
                                                         self.empty - free, per_unit))
        for k, path in enumerate(self.paths):
            st = os.fstat(self.fds[k]) if self.fds[k] >= 0 else os.stat(path)
            if st.st_size != len(self.files[k]) or st.st_blocks * 512 != need[k] * self.unit:
                raise Fault("%s: file %d of %#x bytes (%d units): size %#x, st_blocks %d" % (
                    when, k, len(self.files[k]), need[k], st.st_size, st.st_blocks))

    OPS = (("append", 60), ("rewrite", 15), ("past", 5), ("read", 20))

    def step(self):
        self.fd, self.dfd, self.data, self.path = self.fds[self.k], self.dfds[self.k], self.files[self.k], \
            self.paths[self.k]
        ops = [(name, w) for name, w in self.OPS if name not in self.args.skip]
        name = self.rng.choices([n for n, _ in ops], [w for _, w in ops])[0]
        getattr(self, "turn_" + name)()

    def turn_write(self, pos, n):
        start = (self.opno * 101) % 255
        buf = PATTERN[start:start + n]
        try:
            got = os.pwrite(self.fd, buf, pos)
        except OSError as e:
            got = -e.errno
        self.log("file %d: pwrite %#x+%#x (size %#x) -> %s" % (self.k, pos, n, len(self.data), answer(got)))
        if got != n:
            raise Fault("pwrite of %d bytes answered %s" % (n, answer(got)))
        self.counts["turns write"] += 1
        if pos > len(self.data):
            self.data.extend(bytes(pos - len(self.data)))
        self.data[pos:pos + n] = buf
        self.check_size()

    def turn_append(self):
        r = self.rng.random()
        n = self.rng.randint(1, 16 << 10) if r < 0.8 else self.rng.randint(1, 300 << 10)
        self.turn_write(len(self.data), n)

    def turn_rewrite(self):
        if not self.data:
            return self.turn_append()
        pos = self.rng.randrange(len(self.data))
        self.turn_write(pos, self.rng.randint(1, min(64 << 10, len(self.data) - pos)))

    def turn_past(self):
        self.turn_write(len(self.data) + self.rng.randint(1, 64 << 10), self.rng.randint(1, 8 << 10))

    def turn_read(self):
        pos = self.rng.randint(0, len(self.data))
        direct = self.rng.random() < 0.5
        self.log("file %d: pread%s %#x (size %#x)" % (self.k, " O_DIRECT" if direct else "", pos, len(self.data)))
        self.check_read(self.dfd if direct else self.fd, pos, self.rng.randint(1, 256 << 10), "a read")
        self.counts["turns read"] += 1


class Opens(Session):
    """One file open through two or three descriptors at once, each for reading and writing (one
    of them O_APPEND in about a third of its opens), every call through one of them at random:
    pwrites as in Session, appends (write(2) through the O_APPEND descriptor, else a pwrite at
    the end), cuts through any descriptor, by path and by an O_TRUNC open (another descriptor
    opened with it and closed, or one of the session's reopened with it), grows by ftruncate,
    reads through any descriptor, fsyncs through any, and closes of one descriptor or of all.
    Every descriptor's fstat and a stat by path give the model's size; after an fsync or a close
    the file as the file system has it (O_DIRECT) is the model's: no descriptor's write-out may
    put zeros or older bytes over what another wrote."""

    OPS = (("write", 28), ("append", 10), ("truncate", 12), ("read", 18), ("fsync", 8), ("reopen", 8))

    def __init__(self, args, vol, kind, number):
        super().__init__(args, vol, kind, number)
        self.fds, self.appending = [], []
        self.via = None

    def log(self, text):
        super().log("%s: %s" % (self.via, text) if self.via else text)

    def name(self, k):
        return "descriptor %d%s" % (k, " (O_APPEND)" if self.appending[k] else "")

    def open(self, flags=0):
        self.fds, self.appending = [], []
        for k in range(self.rng.choice((2, 3))):
            self.open_one(k, flags if k == 0 else 0)
        self.dfd = os.open(self.path, os.O_RDONLY | os.O_DIRECT)

    def open_one(self, k, flags=0):
        """Descriptor k opened (again); from the second on, one at a time may append."""
        others = [a for j, a in enumerate(self.appending) if j != k]
        append = k > 0 and not any(others) and self.rng.random() < 0.35
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | flags | (os.O_APPEND if append else 0), 0o644)
        if k < len(self.fds):
            self.fds[k], self.appending[k] = fd, append
        else:
            self.fds.append(fd)
            self.appending.append(append)
        self.fd = self.fds[0]

    def close(self):
        fds = [self.dfd] + self.fds
        self.fds, self.appending, self.fd, self.dfd = [], [], -1, -1
        for fd in fds:
            self.close_fd(fd)
        self.full_write_since_sync = False

    def drop(self):
        for fd in [self.dfd] + self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        self.fds, self.appending, self.fd, self.dfd = [], [], -1, -1

    def through(self, k, op):
        """Session's operation op through descriptor k."""
        self.fd, self.via = self.fds[k], self.name(k)
        try:
            op(self)
        finally:
            self.fd, self.via = self.fds[0] if self.fds else -1, None

    def op_write(self):
        self.through(self.rng.choice([k for k, a in enumerate(self.appending) if not a]), Session.op_write)

    def op_append(self):
        n = self.length()
        start = (self.opno * 101) % 255
        buf = PATTERN[start:start + n]
        pos = len(self.data)
        tight = self.myf_room(pos + n) if self.myf else self.root_room(pos + n) is not None
        appenders = [k for k, a in enumerate(self.appending) if a]
        k = self.rng.choice(appenders or range(len(self.fds)))
        try:
            got = os.write(self.fds[k], buf) if appenders else os.pwrite(self.fds[k], buf, pos)
        except OSError as e:
            got = -e.errno
        self.log("%s: %s +%#x (size %#x) -> %s" % (self.name(k), "append" if appenders else "pwrite at the end",
                                                  n, pos, answer(got)))
        if got == n:
            self.counts["append full"] += 1
            self.full_write_since_sync = True
        elif tight and (got == -errno.ENOSPC or 0 < got < n):
            self.counts["append short" if got > 0 else "append ENOSPC"] += 1
        else:
            raise Fault("an append of %d bytes answered %s%s" % (n, answer(got), " though " + self.room_text(pos + n)
                                                                 if got == -errno.ENOSPC else ""))
        if got > 0:
            self.data += buf[:got]
            self.check_read(self.dfd, pos - min(pos, 64), got + 128, "the appended bytes")

    def op_truncate(self):
        how = self.rng.choices(("ftruncate", "path", "O_TRUNC"), (3, 2, 1))[0]
        if how == "ftruncate" or "cut" in self.args.skip:
            return self.through(self.rng.randrange(len(self.fds)), Session.op_truncate)
        size = len(self.data)
        if how == "path":
            new = self.rng.randint(0, max(0, min(size, MAX_FILE)))
            try:
                os.truncate(self.path, new)
                got = 0
            except OSError as e:
                got = -e.errno
            self.log("truncate by path %#x (size %#x) -> %s" % (new, size, answer(got)))
            if got:
                raise Fault("a cut by path answered %s" % answer(got))
        else:
            new = 0
            k = self.rng.randrange(len(self.fds) + 1)
            if k == len(self.fds):
                self.close_fd(os.open(self.path, os.O_WRONLY | os.O_TRUNC))
                self.log("open O_WRONLY|O_TRUNC, close (size %#x)" % size)
            else:
                self.close_fd(self.fds[k])
                self.open_one(k, os.O_TRUNC)
                self.log("close %d, open it again with O_TRUNC as %s (size %#x)" % (k, self.name(k), size))
        self.counts["cut by " + how] += 1
        del self.data[new:]
        self.check_read(self.dfd, max(0, new - 4096), 8192, "the cut")

    def op_read(self):
        self.through(self.rng.randrange(len(self.fds)), Session.op_read)

    def op_fsync(self):
        self.through(self.rng.randrange(len(self.fds)), Session.op_fsync)
        self.verify_direct("after an fsync")

    def op_reopen(self):
        if self.rng.random() < 0.3:
            return Session.op_reopen(self)
        k = self.rng.randrange(len(self.fds))
        self.close_fd(self.fds[k])
        self.open_one(k)
        self.log("close %d, open it again as %s" % (k, self.name(k)))
        self.counts["reopen one"] += 1
        self.verify_direct("after the close of one descriptor")

    def verify_direct(self, what):
        """The file as the file system has it: whole up to 8 MiB, else its end and a few parts."""
        if len(self.data) <= 8 * MIB:
            for pos in range(0, len(self.data) + 1, 4 * MIB):
                self.check_read(self.dfd, pos, 4 * MIB + 1, what)
            return
        for _ in range(4):
            self.check_read(self.dfd, self.rng.randrange(len(self.data)), 1 << 16, what)
        self.check_read(self.dfd, len(self.data) - 4096, 8192, what)

    def check_size(self):
        if not self.fds:
            return
        sizes = [os.fstat(fd).st_size for fd in self.fds]
        by_path = os.stat(self.path).st_size
        if sizes != [len(self.data)] * len(sizes) or by_path != len(self.data):
            raise Fault("fstat of the descriptors gives sizes %s, stat %#x; the model %#x" % (
                ", ".join("%#x" % s for s in sizes), by_path, len(self.data)))
        blocks = os.fstat(self.fds[0]).st_blocks
        if not self.myf and blocks * 512 != clusters(len(self.data), self.csize) * self.csize:
            raise Fault("st_blocks %d: the file of %#x bytes holds %d clusters" % (
                blocks, len(self.data), clusters(len(self.data), self.csize)))


def answer(v):
    return errno.errorcode.get(-v, str(v)) if v < 0 else str(v)


def differ(got, want, base):
    if len(got) != len(want):
        first = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
        return "%d bytes for %d (first difference at %#x)" % (len(got), len(want), base + first)
    first = next(i for i in range(len(got)) if got[i] != want[i])
    last = max(i for i in range(len(got)) if got[i] != want[i])
    return "other bytes at %#x..%#x: %s for %s" % (base + first, base + last, got[first:first + 8].hex(),
                                                     want[first:first + 8].hex())


def run_volume(args, vol, totals):
    """Every session of the run on one volume; the faults."""
    dev, mnt, fstype, _ = vol
    cf.card_mount(dev, mnt, fstype)
    end = time.time() + args.seconds if args.seconds else None
    kinds = args.kinds.split(",")
    n = 0
    faults = []
    while True:
        number = args.start + n // len(kinds)
        kind = kinds[n % len(kinds)]
        if args.sessions:
            if n >= args.sessions:
                break
        elif n >= len(kinds) and (not end or time.time() >= end):
            break
        s = {"myfolder-turns": Turns, "myfolder-opens": Opens, "root-opens": Opens}.get(kind, Session)(
            args, vol, kind, number)
        try:
            counts = s.run()
            totals[fstype].update(counts)
            totals[fstype]["session " + kind] += 1
            totals[fstype]["operations"] += s.opno
        except (Fault, OSError) as e:
            totals[fstype]["operations"] += s.opno
            faults.append("%s, session %s %d, operation %d: %s" % (fstype, kind, number, s.opno, e))
            print("FAULT %s: seed %d, session %s %d, operation %d: %s" % (fstype, args.seed, kind, number, s.opno, e))
            print("  the operations before it:\n" + "\n".join("  " + line for line in s.recent))
            print("  replay: " + s.replay(), flush=True)
            s.drop()
            break
        n += 1
    if faults:  # the volume may be stopped: leave it to the next mount's replay and the check
        if cf.run(["umount", mnt], check=False, timeout=120).returncode:
            cf.abort_connections(mnt)
            cf.run(["umount", "-l", mnt], check=False, timeout=120)
        cf.wait_hosts_gone()
        cf.card_mount(dev, mnt, fstype)
        cf.run(["umount", mnt], check=False, timeout=120)
        cf.wait_hosts_gone()
        r = cf.run(["fsck." + fstype, dev], check=False, timeout=600)
        if r.returncode != 0 or "result = OK" not in r.stdout:
            print("%s: after the fault, the device's check: exit %d\n%s" % (fstype, r.returncode, r.stdout[-1500:]))
    else:
        cf.unmount(mnt)
        cf.wait_hosts_gone()
    return faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=97)
    ap.add_argument("--ops", type=int, default=400, help="operations per session")
    ap.add_argument("--seconds", type=float, default=0,
                    help="sessions go on (each kind in turn) until this much time has passed")
    ap.add_argument("--seconds-per-session", type=float, default=0, help="a session ends after --ops or this long")
    ap.add_argument("--checkpoints", type=float, default=2, help="checkpoints per session besides its start and end")
    ap.add_argument("--volumes", default="trfs,trfs2")
    ap.add_argument("--kinds", default=",".join(KINDS), help="sessions in turn: " + ", ".join(KINDS + OPEN_KINDS))
    ap.add_argument("--from", dest="start", type=int, default=0, help="the first session's number (replays one)")
    ap.add_argument("--sessions", type=int, default=0, help="sessions per volume (0: each kind once, or --seconds)")
    ap.add_argument("--skip", default="", help="operations left out, to narrow a fault down: write, truncate, "
                    "read, mapread, mapwrite, fsync, reopen, append (the kinds of operation), grow, cut (truncates), "
                    "far (writes far past the end)")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    args.skip = set(filter(None, args.skip.split(",")))
    print("fsx_model_test --seed %d --ops %d --seconds %g --volumes %s --kinds %s" % (
        args.seed, args.ops, args.seconds, args.volumes, args.kinds), flush=True)
    cf.install_tools()
    format_card()
    totals = collections.defaultdict(collections.Counter)
    faults = []
    for vol in cf.VOLUMES:
        if vol[2] in args.volumes.split(","):
            t = time.time()
            faults += run_volume(args, vol, totals)
            print("%s: %.0f s, %s" % (vol[2], time.time() - t, ", ".join(
                "%s %d" % kv for kv in sorted(totals[vol[2]].items()))), flush=True)
    if faults:
        print("FAILED: %d faults\n%s" % (len(faults), "\n".join(faults)), flush=True)
        sys.exit(1)
    print("OK", flush=True)


if __name__ == "__main__":
    main()
