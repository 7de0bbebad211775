"""Many processes on one card served by the FUSE host: on each volume a writer keeps recordings
coming (trfs_recorder, one or two channels, stamped: every 16 bytes name their recording and
offset) in the ring folders of a small card, while client processes work on the oldest
recordings at random: read to the end, hold one open across a removal and then read, write or
fstat it, shrink and grow, rm, rename within and across folders, chmod, utime, fsync, stat, list;
append to an emptied recording, write past the end, keep a descriptor (dup, fork) past its
opener's close and renames, remove a file another process holds and make it again under its
name, use names longer than 255 bytes, keep such a descriptor in a process
that reaches the card through a bind mount or from a mount namespace of its own, start children
while holding a file opened with O_CLOEXEC; and beside the writer: cut or lock
the recording it writes, hold a created recording open without writing, kill a second writer
that waits behind such a file.

Checked: every read returns only its own recording's bytes, or zeros where a truncate made
room for them; after a shrink nothing past the new end is left and a grow reads as zeros; a
locked recording refuses to be shrunk or removed; an append lands at the end, a write's
reported bytes are in the file once the close answered 0, a kept descriptor reaches its own
file whatever the renames, a file made again under a removed name stays whole after the holder
of the removed one closes it, a long name answers ENAMETOOLONG, a recording locked while written
keeps no pre-allocation after its close, a killed waiting writer ends; no call hangs (a watchdog per call: a hang
fails the run with the wait state of every thread of the hosts, the writers and the clients);
the hosts are alive at the end; every recording left on the card is whole; the volumes check
clean; the independent image tool finds every cluster in use in a chain as long as its file,
and the free count short of the card's free clusters by no more than its rules leave out (room
given back inside a ring's used run counts once the ring passes it). Each fault is reported
with its client, call, recording and bytes, and the calls that changed that recording.

Seeded (--seed, --seconds); ctest runs a short seed, the long run is in tests/fuse/README.md."""
import argparse
import array
import collections
import ctypes
import errno
import fcntl
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

FILE_KIB = 1024
FILE = FILE_KIB << 10
CHUNK_KIB = 128
FOLDERS = ("normal", "event", "myfolder")
NAME = re.compile(r"^2024_0101_(\d{6})_([A-Z])_([FRS])_([NEP])\.mp4$")
STATE = "/tmp/many"
V2_BYTES = 640 << 20  # a partition of more than 512 MiB has a capacity class

# Allowed answers of a call beside success: the ring or another client removed the name, the
# recording is locked or written by another client, a folder or the open-file table is full.
ALLOWED = {errno.ENOENT, errno.EACCES, errno.EPERM, errno.ENOSPC, errno.EEXIST, errno.EMFILE,
           errno.ENOMEM, errno.EBUSY}

# Files a client makes itself carry recordings' names with serials from here on (hours 12 to 17
# of the day, far past the writer's serials): no other client picks them, the writer never
# makes them, and they name their own stamps.
OWN_SERIAL = 120000
# A process killed while it waits in the file system ends within this many seconds.
KILLED_S = 10


# --- The card -------------------------------------------------------------------------------

def small_config(name, share):
    """dashctl's configuration with small recordings, small fixed segments and the given
    shares of the recording folders, so that the recording folders hold a few dozen
    recordings and their rings turn every few seconds."""
    with open(os.path.join(cf.SOURCE, "tools/tests/data", name)) as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        key = line.split(" = ")[0]
        if key.startswith("SegmentSize."):
            line = "%s = 128" % key
        elif key.startswith("Proportion."):
            line = "%s = %d" % (key, share[key[-1]])
        elif key.startswith("MaxSize."):
            line = "%s = %d" % (key, 2 if "_" in key else 4)  # MiB: one channel, and a folder's pair
        out.append(line)
    path = "/tmp/small-" + name
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return path


def format_small_card():
    """dashctl's partition steps, with a v2 partition of 640 MiB and the rest (on a card of
    1536 MiB, 896 MiB) for v1: normal and event folders of about 25 MiB on both."""
    cf.run("volsize /dev/mmcblk0 > /tmp/volsize.txt")
    with open("/tmp/volsize.txt") as f:
        count = int(f.readline()[4:].split()[0])
    cf.run("volsplit -w 8192 %d /dev/mmcblk0" % (count - V2_BYTES // 512))
    cf.run("volsplit -a 1 1 /dev/mmcblk0")
    cf.partition_settled(1)
    cf.run("mkfs.trfs -f %s /dev/mmcblk0p1" % small_config("dashctl-v1.cfg", {"N": 5, "E": 5, "P": 45, "M": 45}))
    cf.run("sync /dev/mmcblk0p1")  # this card only: a sync of every mount waits for any other
    cf.run("volsplit -a 2 0 /dev/mmcblk0")
    cf.partition_settled(2)
    cf.run("mkfs.trfs2 -f %s /dev/mmcblk0p2" % small_config("dashctl-v2.cfg", {"N": 10, "E": 10, "P": 40, "M": 40}))


# --- Stamps ---------------------------------------------------------------------------------

CHANNELS = "FRS"


def rec_id(serial, ch):
    return serial * 4 + CHANNELS.index(ch)


def rec_name(rid):
    return "%06d_%s" % (rid // 4, CHANNELS[rid % 4] if rid % 4 < 3 else "?")


def parse(path):
    m = NAME.match(os.path.basename(path))
    return rec_id(int(m.group(1)), m.group(3)) if m else None


def own_file(rid):
    """A file a client made itself (not the writer's recording)."""
    return rid // 4 >= OWN_SERIAL


def stamps(rid, start, n):
    """The recorder's bytes of recording rid from offset start (a multiple of 16), n units."""
    words = array.array("Q", bytes(16 * n))
    words[0::2] = array.array("Q", [int.from_bytes(b"STMP", "little") | rid << 32]) * n
    words[1::2] = array.array("Q", range(start, start + 16 * n, 16))
    return words.tobytes()


def expected(rid, off, length):
    a = off - off % 16
    n = (off + length - a + 15) // 16
    return stamps(rid, a, n)[off - a:off - a + length]


def describe_at(data, off):
    """What the first whole unit of data, read at off, holds."""
    skip = -off % 16
    if len(data) < skip + 16:
        return "bytes " + data.hex()
    return "the unit at %d holds %s" % (off + skip, describe(data[skip:skip + 16]))


def describe(unit):
    if not any(unit):
        return "zeros"
    if unit[:4] == b"STMP":
        return "recording %s offset %d" % (rec_name(int.from_bytes(unit[4:8], "little")),
                                           int.from_bytes(unit[8:16], "little"))
    return "bytes %s" % unit.hex()


class Log:
    """Lines appended by every process of one volume (O_APPEND: each line lands whole)."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_APPEND, 0o644)

    def add(self, *words):
        os.write(self.fd, (" ".join(str(w) for w in words) + "\n").encode())

    def lines(self):
        with open(self.path) as f:
            return [line.split() for line in f.read().splitlines()]


def zero_floor(log_lines, rid):
    """The lowest offset from which recording rid may read as zeros: a truncate (to its size)
    or a write past its end (from the size the writer saw) logged for it; None when nothing
    has made room for zeros in it."""
    floors = [int(w[2]) for w in log_lines if w[0] == "T" and int(w[1]) == rid]
    return min(floors) if floors else None


def bad_bytes(rid, off, data, floor):
    """None when data, read at off from recording rid, holds only its own stamps and, from
    floor on, zeros; else the first offset that does not and what stands there. Zeros and its
    own bytes may meet anywhere inside a unit: a truncate or a write past the end leaves zeros
    from any offset, and a later write of its own bytes may begin or end at any offset in them."""
    want = expected(rid, off, len(data))
    if data == want:
        return None
    for u in range(off - off % 16, off + len(data), 16):
        lo, hi = max(u, off), min(u + 16, off + len(data))
        got, exp = data[lo - off:hi - off], want[lo - off:hi - off]
        if got == exp:
            continue
        for i, (g, e) in enumerate(zip(got, exp)):
            if g != e and (g or floor is None or lo + i < floor):
                return lo + i, "want %s, got %s" % (describe(expected(rid, u, 16)),
                                                    describe(got) if len(got) == 16 else "bytes " + got.hex())
    return None


def check_the_checker():
    """bad_bytes on cases whose answer is known, before any card is touched."""
    rid, other = rec_id(45, "F"), rec_id(45, "R")
    # Cut to 5000, written past its end at 61440 (zeros between, the rest refused at the end
    # of its one cluster), then 100 bytes written at 50307: zeros, then its own bytes in the
    # unit at 50304.
    cut = bytearray(stamps(rid, 0, 4096))
    cut[5000:] = bytes(65536 - 5000)
    cut[61440:] = expected(rid, 61440, 4096)
    cut[50307:50407] = expected(rid, 50307, 100)
    cases = [
        ("zeros, then its own bytes, past a cut", bytes(cut), 5000, None),
        ("the same where nothing made room for zeros", bytes(cut), None, 5000),
        ("the same with a later cut", bytes(cut), 50400, 5000),
        ("its own bytes, then zeros, past a cut", expected(rid, 0, 5000) + bytes(3192), 4990, None),
        ("another recording's bytes past a cut", expected(rid, 0, 5000) + expected(other, 5000, 3192), 0, 5012),
    ]
    for what, data, floor, bad in cases:
        got = bad_bytes(rid, 0, data, floor)
        if (got and got[0]) != bad:
            sys.exit("the test's own check is wrong: %s: %s, want %s" % (what, got, bad))


# --- Processes ------------------------------------------------------------------------------

class Stop(Exception):
    """The volume can no longer be worked on: its host is gone, or it answers nothing."""


GONE = {errno.ENOTCONN, errno.ECONNABORTED}


class Worker:
    """A client or writer process: its current call is in a file the watchdog reads."""

    def __init__(self, vol, name, seed, deadline):
        self.vol, self.name, self.deadline = vol, name, deadline
        self.dev, self.mnt, self.fstype, self.extra = vol
        self.dir = os.path.join(STATE, self.fstype)
        self.rng = random.Random(seed)
        self.log = Log(os.path.join(self.dir, "log"))
        self.faults = Log(os.path.join(self.dir, "faults"))
        self.cur = os.open(os.path.join(self.dir, "cur-" + name), os.O_CREAT | os.O_RDWR, 0o644)
        self.held = os.open(os.path.join(self.dir, "held-" + name), os.O_CREAT | os.O_RDWR, 0o644)
        self.counts = collections.Counter()

    def mark(self, what):
        line = ("%.3f %s" % (time.monotonic(), what)) if what else ""
        os.ftruncate(self.cur, 0)
        os.pwrite(self.cur, line.encode()[:1000], 0)

    def holding(self, what):
        """What this client keeps between its calls (an open descriptor, a locked recording),
        for the report of a writer that failed meanwhile."""
        os.ftruncate(self.held, 0)
        os.pwrite(self.held, (what or "").encode()[:1000], 0)

    def fault(self, call, path, detail):
        self.counts["FAULT " + call] += 1
        rid = parse(path) if path else None
        os.write(self.faults.fd, (json.dumps({"who": self.name, "call": call, "path": path,
                                              "rec": rec_name(rid) if rid is not None else None,
                                              "detail": detail}) + "\n").encode())

    def call(self, what, path, fn, *args, allowed=ALLOWED):
        """One system call under the watchdog; an answer outside `allowed` is a fault. Returns
        (True, result) or (False, errno)."""
        self.mark("%s %s" % (what, path))
        try:
            r = fn(*args)
            self.counts[what + " ok"] += 1
            self.trace(what, path, args, "ok")
            return True, r
        except OSError as e:
            self.counts["%s %s" % (what, errno.errorcode.get(e.errno, e.errno))] += 1
            self.trace(what, path, args, errno.errorcode.get(e.errno, e.errno))
            if e.errno in GONE:
                self.fault(what, path, "the host is gone (%s)" % e.strerror)
                raise Stop() from e
            if e.errno not in allowed:
                self.fault(what, path, "answered %s (%s)" % (errno.errorcode.get(e.errno, e.errno), e.strerror))
            return False, e.errno
        finally:
            self.mark(None)

    def trace(self, what, path, args, answer):
        """Notes a call that changes a recording (its size, bytes, name or mode), for the history
        printed with a fault of that recording."""
        rid = parse(path) if path else None
        if rid is None or "read" in what or what in ("list", "stat", "hold-stat", "fstat", "held-fstat", "close"):
            return
        # The arguments after the path or descriptor: open flags, a mode, a size, a new name, or
        # a write's length@offset.
        if what.endswith("write"):
            shown = ["%d@%s" % (len(args[1]), args[2] if len(args) > 2 else "end")]
        elif what.startswith("chmod"):
            shown = ["%o" % args[1]]
        else:
            shown = [os.path.join(*a.split("/")[-2:]) if isinstance(a, str) else str(a)
                     for a in args[1:] if isinstance(a, (int, str))]
        self.log.add("H", rid, "%.3f" % time.monotonic(), self.name, what, os.path.basename(path), *shown, answer)

    def save_counts(self):
        path = os.path.join(self.dir, "counts-" + self.name)
        with open(path + ".new", "w") as f:
            json.dump(self.counts, f)
        os.rename(path + ".new", path)  # whole, even when the watchdog kills this process


# Every open for writing of a recording or of a file in myfolder takes one of the glue's six mux
# buffers until its close, the clients' as well as the recorder's: while clients hold them all,
# the recorder's create is refused with ENOMEM. Clients hold a recording for a few seconds at
# most; a refusal that lasts far longer is a buffer that was never given back.
NO_BUFFER = re.compile(r"^trfs_recorder: create \S+: Cannot allocate memory$")
NO_BUFFER_S = 30


class Writer(Worker):
    def run(self):
        serial, failed = 1, 0
        no_buffer_since = None
        while time.time() < self.deadline:
            events, channels = self.rng.randint(1, 3), self.rng.choice((1, 2))
            # The channels recorded until this recorder sets its own, and then: a client's own
            # rear file is refused while the rear channel is off (ownrec).
            with open(os.path.join(self.dir, "channels.new"), "w") as f:
                f.write("%d %d" % (getattr(self, "channels", channels), channels))
            os.rename(os.path.join(self.dir, "channels.new"), os.path.join(self.dir, "channels"))
            self.channels = channels
            self.mark("record %d..%d channels %d" % (serial, serial + events - 1, channels))
            cmd = cf.recorder(self.mnt, self.extra, "", self.rng.randrange(1 << 30), "--stamp", "--events",
                              str(events), "--channels", str(channels), "--first", str(serial),
                              "--file-kib", str(FILE_KIB), "--chunk-kib", str(CHUNK_KIB))
            r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
            self.mark(None)
            self.log.add("W", serial, events, channels, r.returncode)
            self.counts["recordings"] += events * channels
            said = [line for line in r.stderr.splitlines() if line.startswith("trfs_recorder:")]
            if r.returncode and said and NO_BUFFER.match(said[0]):
                no_buffer_since = no_buffer_since or time.monotonic()
                if time.monotonic() - no_buffer_since <= NO_BUFFER_S:
                    self.counts["record ENOMEM"] += 1
                    serial += events
                    time.sleep(0.5)
                    continue
                self.fault("record", None, "no write buffer free for %d s: %s; meanwhile %s" % (
                    NO_BUFFER_S, said[0], self.busy()))
                return
            no_buffer_since = None
            failed = failed + 1 if r.returncode else 0
            if failed > 5:
                self.fault("record", None, "the writer stops after %d failures in a row" % failed)
                return
            if r.returncode != 0:
                if "Transport endpoint is not connected" in r.stderr:
                    self.fault("record", None, "the host is gone")
                    return
                self.fault("record", None, "serials %d..%d, %d channels: %s; meanwhile %s" % (
                    serial, serial + events - 1, channels, said[0] if said else r.stderr[-300:], self.busy()))
                time.sleep(0.2)
            serial += events
            self.save_counts()
        self.save_counts()

    def busy(self):
        """The clients' calls and what they hold, for the report of a failed recording."""
        busy = ["%s in %s (%.1f s)" % (name, what, age) for _, name, age, what in current_calls([self.vol])
                if name != self.name] + ["%s %s" % kv for kv in held([self.vol])]
        return "; ".join(busy) or "no client in a call"


class Client(Worker):
    OPS = {"read": 12, "hold": 10, "shrink": 6, "grow": 4, "write": 4, "rewrite": 1, "rm": 3, "rename": 5,
           "chmod": 4, "utime": 3, "fsync": 3, "stat": 4, "list": 4, "append": 3, "pastend": 3, "keep": 2,
           "longname": 1, "cutlive": 1, "locklive": 1, "idle": 1, "killwait": 1, "killwrite": 1, "view": 2,
           "spawn": 1, "replace": 2}
    OWN_OPS = {"ownrec": 6}  # with --own-recordings
    ops = tuple(OPS)  # the ones this client does

    def run(self):
        self.unlisted = 0
        names, weights = zip(*((op, w) for op, w in {**self.OPS, **self.OWN_OPS}.items() if op in self.ops))
        n = 0
        while time.time() < self.deadline:
            op = self.rng.choices(names, weights)[0]
            path = self.pick(oldest=op in ("hold", "rm"))
            if path is None:  # the ring not yet full, or a volume that answers nothing
                time.sleep(0.2)
                continue
            getattr(self, "op_" + op)(path)
            n += 1
            if n % 20 == 0:
                self.save_counts()
        self.save_counts()

    # Recordings and their names.
    def recordings(self):
        found = []
        for folder in FOLDERS:
            ok, names = self.call("list", self.mnt + "/" + folder, os.listdir, self.mnt + "/" + folder)
            self.unlisted = 0 if ok else self.unlisted + 1
            if self.unlisted > 30:
                self.fault("list", self.mnt, "no folder can be listed any more; the client stops")
                raise Stop()
            for name in names if ok else ():
                rid = parse(name)
                if rid is not None:
                    found.append((rid, os.path.join(self.mnt, folder, name)))
        return sorted(found)

    def pick(self, oldest=False):
        recs = self.recordings()
        if len(recs) < 16:
            return None
        return recs[0][1] if oldest and self.rng.random() < 0.7 else self.rng.choice(recs[:6])[1]

    def locked(self, path):
        """This test's own lock of a recording (a file in /tmp, not on the card), held by the
        calls whose outcome it checks exactly: no other client changes the recording's size,
        bytes or mode meanwhile. The ring may still remove it."""
        fd = os.open(os.path.join(self.dir, "locks", str(parse(path))), os.O_CREAT | os.O_RDWR, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def unlock(self, fd):
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)

    def check(self, call, path, off, data):
        rid = parse(path)
        if data == expected(rid, off, len(data)):
            return True
        bad = bad_bytes(rid, off, data, zero_floor(self.log.lines(), rid))
        if bad:
            want = expected(rid, off, len(data))
            first = off + next(i for i in range(len(data)) if data[i] != want[i])
            self.fault(call, path, "read %d bytes at %d: at offset %d %s%s" % (
                len(data), off, bad[0], bad[1], "" if first == bad[0] else " (its own bytes end at %d)" % first))
            return False
        return True

    def ring_removed(self, path):
        """The ring removed recording path under its holder: its name is gone from every
        folder. No client removed it: an rm of a file open here only marks it for the last close,
        and its name stays listed until then."""
        rid = parse(path)
        return all(r != rid for r, _ in self.recordings())

    def held_call(self, what, path, fn, *args, allowed=ALLOWED):
        """A call through an open descriptor: the ring may remove a recording open only for
        reading, and then its descriptor's calls fail (EIO); any other EIO is a fault."""
        ok, r = self.call(what, path, fn, *args, allowed=allowed | {errno.EIO})
        if not ok and r == errno.EIO:
            if self.ring_removed(path):
                self.counts[what + " EIO after the ring removed it"] += 1
            else:
                self.fault(what, path, "answered EIO (%s) while the recording is still listed" %
                           os.strerror(errno.EIO))
        return ok, r

    def read_to_end(self, fd, path, off=0, call="read"):
        """Reads from off to the end in chunks of random size, checking each."""
        size = self.rng.choice((4096, 65536, 131072, 262144))
        while True:
            ok, data = self.held_call(call, path, os.pread, fd, size, off)
            if not ok or not data:
                return off
            if not self.check(call, path, off, data):
                return off
            off += len(data)
            if off > 64 * FILE:
                self.fault(call, path, "read on past %d bytes" % off)
                return off

    # Operations.
    def op_read(self, path):
        ok, fd = self.call("open", path, os.open, path, os.O_RDONLY)
        if ok:
            self.read_to_end(fd, path)
            self.call("close", path, os.close, fd)

    def op_hold(self, path):
        """Holds the recording open while it is removed (by rm or by the ring), maybe cut by name
        meanwhile, then reads, writes or fstats it through the held descriptor."""
        rid = parse(path)
        mode = self.rng.choice((os.O_RDONLY, os.O_RDONLY, os.O_RDWR))
        ok, fd = self.call("open", path, os.open, path, mode)
        if not ok:
            return
        self.holding("holds %s open %s" % (path, "read-write" if mode == os.O_RDWR else "read-only"))
        first = self.rng.choice((0, 4096, 65536, FILE // 2))
        ok, data = self.held_call("hold-read", path, os.pread, fd, 65536, first)  # pages in the cache
        if ok:
            self.check("hold-read", path, first, data)
        if self.rng.random() < 0.5:
            self.call("hold-rm", path, os.unlink, path)
        if self.rng.random() < 0.4:
            size = self.rng.choice((0, 5000, 8192, 300000))
            lock = self.locked(path)
            ok, st = self.call("fstat", path, os.fstat, fd)
            self.log.add("T", rid, min(size, st.st_size) if ok else 0)  # zeros from there on, were it a grow
            self.call("hold-truncate", path, os.truncate, path, size)
            self.unlock(lock)
        end = time.time() + self.rng.uniform(0.5, 6)
        while time.time() < end and time.time() < self.deadline:
            ok, _ = self.call("hold-stat", path, os.stat, path)
            if not ok:
                self.counts["held across its removal"] += 1
                break
            time.sleep(0.1)
        action = self.rng.choice(("read", "write", "fstat"))
        if action == "read":
            self.read_to_end(fd, path, call="held-read")
        elif action == "write" and mode == os.O_RDWR:
            off = self.rng.randrange(0, FILE, 4096)
            lock = self.locked(path)
            ok, st = self.call("fstat", path, os.fstat, fd)
            self.log.add("T", rid, min(off, st.st_size) if ok else 0)  # a write past the end leaves a hole
            self.held_call("held-write", path, os.pwrite, fd, expected(rid, off, 65536), off)
            # A write past the end of a user-folder file waits in its write buffer and reaches
            # the file (and its size) at the close: the close belongs to the write. A recording
            # gone under its holder answers there what its writes would: EIO. The ring passes
            # over a file open for writing, so only the unlock of a recording it went past while
            # locked takes this one, and this test's lock keeps chmod out until the close: its
            # name is gone before the close, where an rm here leaves it listed until then.
            gone = self.ring_removed(path)
            ok, r = self.call("close", path, os.close, fd, allowed=ALLOWED | {errno.EIO})
            if not ok and r == errno.EIO:
                if gone:
                    self.counts["close EIO after the ring removed it"] += 1
                else:
                    self.fault("close", path, "answered EIO (%s) while the recording is still listed" %
                               os.strerror(errno.EIO))
            fd = None
            self.unlock(lock)
        else:
            ok, st = self.held_call("held-fstat", path, os.fstat, fd)
            if ok and st.st_size > 64 * FILE:
                self.fault("held-fstat", path, "size %d" % st.st_size)
        if fd is not None:
            self.call("close", path, os.close, fd)
        self.holding(None)

    def op_shrink(self, path):
        """Shrinks by name (or through a descriptor) while holding it open: the size is the new
        one and nothing past the new end is read, through the name or the held descriptor."""
        rid = parse(path)
        lock = self.locked(path)
        try:
            by_fd = self.rng.random() < 0.3
            ok, fd = self.call("open", path, os.open, path, os.O_RDWR if by_fd else os.O_RDONLY)
            if not ok:
                return
            size = self.rng.choice((0, 1, 4095, 4096, 5000, 8192, 65536 + 100, 200000, FILE // 2))
            ok, st = self.call("fstat", path, os.fstat, fd)
            self.log.add("T", rid, min(size, st.st_size) if ok else 0)  # (a grow where it was shorter)
            if by_fd:
                ok, _ = self.call("ftruncate", path, os.ftruncate, fd, size)
            else:
                ok, _ = self.call("truncate", path, os.truncate, path, size)
            if ok:
                ok, st = self.call("fstat", path, os.fstat, fd)
                named, _ = self.call("stat", path, os.stat, path)
                if ok and st.st_size != size and (named or st.st_size):
                    self.fault("truncate", path, "cut to %d, fstat says %d" % (size, st.st_size))
                ok, data = self.held_call("read-past-end", path, os.pread, fd, 65536, size)
                if ok and data:
                    self.fault("truncate", path, "cut to %d, read %d bytes past the end: %s" % (
                        size, len(data), describe_at(data, size)))
                start = max(0, size - 8192)
                ok, data = self.held_call("read", path, os.pread, fd, size - start, start)
                if ok:
                    self.check("read", path, start, data)
            self.call("close", path, os.close, fd)
        finally:
            self.unlock(lock)

    def op_grow(self, path):
        """Grows by name: the grown range reads as zeros."""
        rid = parse(path)
        lock = self.locked(path)
        try:
            ok, st = self.call("stat", path, os.stat, path)
            if not ok:
                return
            size = st.st_size + self.rng.choice((1, 4096, 5000, 65536, 300000))
            self.log.add("T", rid, st.st_size)
            ok, _ = self.call("grow", path, os.truncate, path, size)
            if not ok:
                return
            ok, fd = self.call("open", path, os.open, path, os.O_RDONLY)
            if not ok:
                return
            ok, now = self.call("fstat", path, os.fstat, fd)
            if ok and now.st_size != size:
                self.fault("grow", path, "grown from %d to %d, fstat says %d" % (st.st_size, size, now.st_size))
            ok, data = self.held_call("read-grown", path, os.pread, fd, size - st.st_size, st.st_size)
            if ok and any(data):
                i = next(i for i, b in enumerate(data) if b)
                self.fault("grow", path, "grown from %d to %d: byte %d is not zero: %s" % (
                    st.st_size, size, st.st_size + i, describe_at(data[i:], st.st_size + i)))
            self.call("close", path, os.close, fd)
        finally:
            self.unlock(lock)

    def op_write(self, path):
        """Writes the recording's own stamps over a part of it (read-write: the file stays)."""
        rid = parse(path)
        lock = self.locked(path)
        try:
            ok, fd = self.call("open-rw", path, os.open, path, os.O_RDWR)
            if not ok:
                return
            ok, st = self.call("fstat", path, os.fstat, fd)
            if ok:
                off = self.rng.randrange(0, st.st_size + 1)
                off -= off % self.rng.choice((1, 16, 4096))
                self.log.add("T", rid, st.st_size)
                n = self.rng.choice((100, 4096, 65536))
                self.call("write", path, os.pwrite, fd, expected(rid, off, n), off)
                if self.rng.random() < 0.5:
                    self.call("fsync", path, os.fsync, fd)
            self.call("close", path, os.close, fd)
        finally:
            self.unlock(lock)

    def op_rewrite(self, path):
        """Opens write-only, which makes an older recording anew and empty, and writes it."""
        rid = parse(path)
        lock = self.locked(path)
        try:
            self.log.add("T", rid, 0)
            ok, fd = self.call("open-wo", path, os.open, path, os.O_WRONLY)
            if ok:
                self.call("write", path, os.pwrite, fd, expected(rid, 0, 131072), 0)
                self.call("close", path, os.close, fd)
        finally:
            self.unlock(lock)

    def op_rm(self, path):
        self.call("rm", path, os.unlink, path)

    def op_rename(self, path):
        folder, name = os.path.split(path)
        m = NAME.match(name)
        letter = chr(ord("A") + (ord(m.group(2)) - ord("A") + 1) % 26)
        new = name[:17] + letter + name[18:]
        where = self.rng.choice(("normal", "normal", "event", "myfolder"))
        if os.path.basename(folder) == where:
            target = os.path.join(folder, new)
        else:
            target = os.path.join(self.mnt, where, self.rng.choice((name, new)))
        # (EINVAL: a move the folders do not allow, as from the user folder into a ring.)
        self.call("rename", path, os.rename, path, target, allowed=ALLOWED | {errno.EINVAL})

    def op_chmod(self, path):
        """Locks the recording (0444): it can be neither shrunk nor removed; then unlocks it."""
        lock = self.locked(path)
        try:
            self.holding("locked %s (chmod 444)" % path)
            ok, _ = self.call("chmod-444", path, os.chmod, path, 0o444)
            if ok and self.rng.random() < 0.5:
                ok, st = self.call("stat", path, os.stat, path)
                if ok and st.st_mode & 0o222:
                    self.fault("chmod-444", path, "mode %o after chmod 444" % st.st_mode)
                if ok and st.st_size and self.rng.random() < 0.5:
                    size = st.st_size // 2
                    self.log.add("T", parse(path), size)
                    done, err = self.call("truncate-locked", path, os.truncate, path, size,
                                          allowed=ALLOWED | {errno.EIO})
                    if done or err not in (errno.EACCES, errno.ENOENT):
                        self.fault("truncate-locked", path, "shrinking a locked recording of %d bytes to %d "
                                   "answered %s" % (st.st_size, size, "0" if done else errno.errorcode.get(err, err)))
                    named, after = self.call("stat", path, os.stat, path)
                    if named and after.st_size != st.st_size:
                        self.fault("truncate-locked", path, "a locked recording of %d bytes has %d after a "
                                   "refused shrink" % (st.st_size, after.st_size))
                done = ok and not st.st_mode & 0o222 and self.call("rm-locked", path, os.unlink, path)[0]
                if done:
                    self.fault("rm-locked", path, "rm of a locked recording answered 0")
            if self.rng.random() < 0.3:
                time.sleep(self.rng.uniform(0, 0.5))
            self.call("chmod-644", path, os.chmod, path, self.rng.choice((0o644, 0o600)))
            self.holding(None)
        finally:
            self.unlock(lock)

    def op_utime(self, path):
        t = self.rng.choice((None, (1700000000, 1700000000)))
        self.call("utime", path, os.utime, path, t)

    def op_fsync(self, path):
        # Open only for reading, the ring may remove it before the fsync.
        ok, fd = self.call("open", path, os.open, path, self.rng.choice((os.O_RDONLY, os.O_RDWR)))
        if ok:
            self.held_call("fsync", path, os.fsync, fd)
            self.held_call("close", path, os.close, fd)

    def op_stat(self, path):
        ok, st = self.call("stat", path, os.stat, path)
        if ok and st.st_size > 64 * FILE:
            self.fault("stat", path, "size %d" % st.st_size)

    def op_list(self, path):
        folder = os.path.dirname(path)
        ok, names = self.call("list", folder, os.listdir, folder)
        for name in self.rng.sample(names, min(3, len(names))) if ok else ():
            self.call("stat", os.path.join(folder, name), os.stat, os.path.join(folder, name))

    # Calls beside the writer's own recording, and on files a client makes itself.
    def own_path(self, folder, channel="F"):
        """A new name for a file of this client's own, in folder: (path, its recording id)."""
        self.made = getattr(self, "made", 0) + 1
        k = self.made % 3600
        serial = OWN_SERIAL + int(self.name[len("client"):]) % 6 * 10000 + k // 60 * 100 + k % 60
        kind = {"event": "E", "parking": "P"}.get(folder, "N")
        return os.path.join(self.mnt, folder, "2024_0101_%06d_A_%s_%s.mp4" % (serial, channel, kind)), rec_id(serial, channel)

    def make_own(self, path, rid, size):
        """Creates path and writes its own stamps; in a ring folder it joins its folder's events,
        so its first write may wait for the writer's current event. True when it holds them."""
        ok, fd = self.call("create", path, os.open, path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
        if not ok:
            return False
        ok, n = self.call("write", path, os.pwrite, fd, expected(rid, 0, size), 0)
        closed, _ = self.call("close", path, os.close, fd)
        return ok and n == size and closed

    def exact(self, call, path, rid, off, data, want_len=None):
        """data, read at off, must be recording rid's own stamps, want_len bytes of them."""
        want = expected(rid, off, len(data))
        if data != want:
            i = next(i for i in range(len(data)) if data[i] != want[i])
            self.fault(call, path, "read %d bytes at %d: at offset %d want %s, %s" % (
                len(data), off, off + i, describe(expected(rid, off + i - (off + i) % 16, 16)),
                describe_at(data[i:], off + i)))
            return False
        if want_len is not None and len(data) != want_len:
            # The kernel splits a long read; the ring removing the recording between its parts
            # fails the later ones (EIO), and the read answers the bytes it has.
            if len(data) < want_len and self.ring_removed(path):
                self.counts[call + " short after the ring removed it"] += 1
                return False
            self.fault(call, path, "read %d bytes at %d, want %d" % (len(data), off, want_len))
            return False
        return True

    def newest(self):
        """The writer's newest recording in a ring folder: the one it writes, but between two
        of its events."""
        recs = [(rid, p) for rid, p in self.recordings() if not own_file(rid)
                and os.path.basename(os.path.dirname(p)) in ("normal", "event")]
        if not recs:
            return None
        top = recs[-1][0] // 4
        return self.rng.choice([p for rid, p in recs if rid // 4 == top])

    def op_append(self, path):
        """Empties the recording (an open with O_TRUNC, also read-only, or a truncate by name)
        or not, then appends its own stamps through an open with O_APPEND: an append to an empty
        file writes at 0, every append at the end the file had, and the file afterwards holds
        exactly what was appended; its folder goes on answering."""
        rid = parse(path)
        lock = self.locked(path)
        try:
            self.log.add("T", rid, 0)  # (a refused open of a locked recording may leave it anywhere)
            how = self.rng.choice(("truncate", "open-rdonly-trunc", "open-wronly-trunc", "open-append-trunc", "uncut"))
            if how == "truncate":
                self.call("truncate", path, os.truncate, path, 0)
            elif how in ("open-rdonly-trunc", "open-wronly-trunc"):
                ok, fd = self.call(how, path, os.open, path,
                                   os.O_TRUNC | (os.O_RDONLY if how == "open-rdonly-trunc" else os.O_WRONLY))
                if ok:
                    self.call("close", path, os.close, fd)
            # (An open write-only makes an older recording anew: after no cut, one for reading too.)
            flags = os.O_APPEND | (os.O_RDWR if how == "uncut" else self.rng.choice((os.O_WRONLY, os.O_RDWR)))
            if how == "open-append-trunc":
                flags |= os.O_TRUNC
            ok, fd = self.call("open-append", path, os.open, path, flags)
            if not ok:
                return
            ok, st = self.call("fstat", path, os.fstat, fd)
            start = st.st_size if ok else 0
            end = start
            for _ in range(self.rng.choice((1, 2, 3))):
                n = self.rng.choice((3, 100, 4096, 65536))
                ok, w = self.call("append-write", path, os.write, fd, expected(rid, end, n))
                if not ok:
                    break
                end += w
            closed, _ = self.call("close", path, os.close, fd)
            ok, fd = self.call("open", path, os.open, path, os.O_RDONLY)
            if not ok:
                return
            ok, st = self.call("fstat", path, os.fstat, fd)
            if ok and closed and st.st_size != end:
                self.fault("append-write", path, "appended %d bytes at %d (opened %s after %s), the size is %d" % (
                    end - start, start, "O_RDWR" if flags & os.O_RDWR else "O_WRONLY", how, st.st_size))
            if end > start:
                ok, data = self.held_call("read", path, os.pread, fd, end - start, start)
                if ok:
                    self.exact("append-write", path, rid, start, data, end - start if closed else None)
            self.call("close", path, os.close, fd)
            self.call("list", os.path.dirname(path), os.listdir, os.path.dirname(path))
        finally:
            self.unlock(lock)

    def op_pastend(self, path):
        """Writes the recording's own stamps past its end (maybe after a grow to an odd size):
        once the close answers 0, every byte a write reported is in the file; a write that
        cannot be placed answers an error, or the close does."""
        rid = parse(path)
        lock = self.locked(path)
        try:
            ok, fd = self.call("open-rw", path, os.open, path, os.O_RDWR)
            if not ok:
                return
            ok, st = self.call("fstat", path, os.fstat, fd)
            end = st.st_size if ok else 0
            self.log.add("T", rid, end)
            if ok and self.rng.random() < 0.5:
                end += self.rng.choice((100, 4096 + 100, 65536 - 100))
                if not self.call("ftruncate", path, os.ftruncate, fd, end)[0]:
                    end = st.st_size
            written = []
            for _ in range(self.rng.choice((1, 2))):
                off = end + self.rng.choice((0, 1, 100, 4096, 65536, 300000))
                n = self.rng.choice((100, 4096, 65536, 131072))
                ok, w = self.held_call("write-past-end", path, os.pwrite, fd, expected(rid, off, n), off,
                                       allowed=ALLOWED | {errno.EFBIG})
                if not ok:
                    break
                written.append((off, n, w))
                end = off + w
            closed, _ = self.call("close", path, os.close, fd, allowed=ALLOWED | {errno.EIO})
            if not closed:
                return
            ok, fd = self.call("open", path, os.open, path, os.O_RDONLY)
            if not ok:
                return
            for off, n, w in written:
                ok, data = self.held_call("read", path, os.pread, fd, w, off)
                if ok and data != expected(rid, off, w):
                    self.fault("write-past-end", path, "a write of %d bytes at %d answered %d and the close 0, "
                               "but %d bytes of them read back%s" % (
                                   n, off, w, len(data), ": " + describe_at(data, off) if data else ""))
            self.call("close", path, os.close, fd)
        finally:
            self.unlock(lock)

    def op_keep(self, path):
        """A descriptor kept past its opener's close, by a dup or by a forked child, with
        renames in between: A to A2, then B to A. Its reads and writes reach A2's file, never
        the file that now has the name A. On files of the client's own, in the user folder or
        among the recordings of the ring folder the writer leaves alone (its files there wait
        only for each other at its write gate). Front channel only in a ring folder: the writer
        may have switched the rear one off."""
        folder = self.rng.choice(("myfolder", "parking"))
        size = 65536
        (a, ra), (b, rb) = (self.own_path(folder, self.rng.choice("FR" if folder == "myfolder" else "F"))
                            for _ in range(2))
        a2 = a[:-len("A_F_N.mp4")] + "K" + a[-len("_F_N.mp4"):]
        try:
            if not (self.make_own(a, ra, size) and self.make_own(b, rb, size)):
                return
            ok, fd = self.call("open-rw", a, os.open, a, os.O_RDWR)
            if not ok:
                return
            how = self.rng.choice(("dup", "fork"))
            kept, child = None, None
            if how == "dup":
                ok, kept = self.call("dup", a, os.dup, fd)
                if not ok:
                    kept = None
            else:
                go_r, go_w = os.pipe()
                res_r, res_w = os.pipe()
                child = os.fork()
                if child == 0:  # keeps the opener's descriptor; works once the opener has closed it
                    os.close(go_w)
                    if not os.read(go_r, 1):  # the opener failed
                        os._exit(0)
                    self.counts = collections.Counter()
                    try:
                        self.keep_work(fd, a2, ra, size)
                    except Stop:
                        pass
                    except Exception:  # noqa: BLE001 - a crash of the harness itself is reported as such
                        self.fault("harness", None, traceback.format_exc()[-1500:])
                    os.write(res_w, json.dumps(self.counts).encode())
                    os._exit(0)
                self.counts["fork"] += 1
                os.close(go_r)
                os.close(res_w)
            renamed = self.call("rename", a, os.rename, a, a2)[0] and self.call("rename", b, os.rename, b, a)[0]
            self.call("close", a, os.close, fd)  # the opener's close
            if kept is not None:
                self.keep_work(kept, a2, ra, size)
            if child:
                os.write(go_w, b"g")
                os.close(go_w)
                self.gather(child, res_r, "wait for the forked child keeping %s" % a2)
            if not renamed:
                return
            # Through the names: A2 holds A's stamps, the kept writes among them; A holds B's.
            for name, rid in ((a2, ra), (a, rb)):
                ok, f = self.call("open", name, os.open, name, os.O_RDONLY)
                if ok:
                    ok, data = self.held_call("read", name, os.pread, f, 2 * size, 0)
                    if ok:
                        self.exact("keep-by-name", name, rid, 0, data, size)
                    self.call("close", name, os.close, f)
        finally:
            for name in (a, a2, b):
                self.call("rm", name, os.unlink, name)

    def op_replace(self, path):
        """A file of the client's own removed while a forked child holds it open for reading,
        made again under its name (O_CREAT|O_TRUNC), written and closed: the child reads the
        removed file's own bytes, and after its close the name holds the new file whole. The old
        file carries another recording's stamps, so that a mix-up shows. In the user folder or
        the volume's root."""
        folder = self.rng.choice(("myfolder", ""))
        (a, ra), (_, rb) = (self.own_path(folder) for _ in range(2))
        old, new = 65536, 102400
        try:
            if not self.make_own(a, rb, old):
                return
            held_r, held_w = os.pipe()
            go_r, go_w = os.pipe()
            res_r, res_w = os.pipe()
            child = os.fork()
            if child == 0:  # the other client holding the old file
                os.close(held_r)
                os.close(go_w)
                self.counts = collections.Counter()
                try:
                    ok, fd = self.call("open-held", a, os.open, a, os.O_RDONLY)
                    os.write(held_w, b"h" if ok else b"n")
                    if ok:
                        os.read(go_r, 1)
                        ok, data = self.call("held-read", a, os.pread, fd, 2 * old, 0)
                        if ok:
                            self.exact("replace-held-read", a, rb, 0, data, old)
                        self.call("close", a, os.close, fd)
                except Stop:
                    pass
                except Exception:  # noqa: BLE001 - a crash of the harness itself is reported as such
                    self.fault("harness", None, traceback.format_exc()[-1500:])
                os.write(res_w, json.dumps(self.counts).encode())
                os._exit(0)
            self.counts["fork"] += 1
            os.close(held_w)
            os.close(go_r)
            os.close(res_w)
            held = os.read(held_r, 1) == b"h"
            os.close(held_r)
            made = False
            if held and self.call("rm", a, os.unlink, a)[0]:
                ok, fd = self.call("create", a, os.open, a, os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644)
                if ok:
                    ok, n = self.call("write", a, os.pwrite, fd, expected(ra, 0, new), 0)
                    made = self.call("close", a, os.close, fd)[0] and ok and n == new
            os.write(go_w, b"g")
            os.close(go_w)
            self.gather(child, res_r, "wait for the forked child holding the removed %s" % a)
            if made:
                ok, f = self.call("open", a, os.open, a, os.O_RDONLY)
                if not ok:
                    self.fault("replace", a, "the new file is gone after the holder's close")
                else:
                    ok, data = self.call("read", a, os.pread, f, 2 * new, 0)
                    if ok:
                        self.exact("replace-by-name", a, ra, 0, data, new)
                    self.call("close", a, os.close, f)
        finally:
            self.call("rm", a, os.unlink, a)

    def gather(self, child, res_r, what):
        """Waits for a forked child that keeps a descriptor, and adds the counts it sends."""
        self.mark(what)
        got = b""
        while True:
            part = os.read(res_r, 65536)
            if not part:
                break
            got += part
        os.waitpid(child, 0)
        os.close(res_r)
        self.mark(None)
        self.counts.update(json.loads(got) if got else {})

    def keep_work(self, fd, path, rid, size):
        """Reads and writes through the kept descriptor of path's file (recording rid)."""
        ok, data = self.held_call("kept-read", path, os.pread, fd, 4096, 0)
        if ok:
            self.exact("kept-read", path, rid, 0, data, 4096)
        off = self.rng.choice((0, 16, 4096, 20000))
        n = self.rng.choice((100, 4096))
        ok, w = self.held_call("kept-write", path, os.pwrite, fd, expected(rid, off, n), off)
        if ok:
            ok, data = self.held_call("kept-read", path, os.pread, fd, size, 0)
            if ok:
                self.exact("kept-read", path, rid, 0, data, size)
        self.call("close", path, os.close, fd)

    def op_longname(self, path):
        """Names longer than 255 bytes: ENAMETOOLONG (a lookup may also say ENOENT)."""
        folder, name = os.path.split(path)
        n = self.rng.choice((256, 300, 1000))
        long = os.path.join(folder, name[:-4] + "x" * (n - len(name)) + ".mp4")
        shown = os.path.join(folder, "%sx...x.mp4 (%d bytes)" % (name[:-4], n))  # for the reports
        what = self.rng.choice(("create", "stat", "rename", "mkdir", "rm"))
        too_long = {errno.ENAMETOOLONG}
        if what == "create":
            ok, fd = self.call("long-create", shown, os.open, long, os.O_CREAT | os.O_WRONLY, 0o644, allowed=too_long)
            if ok:
                self.call("close", shown, os.close, fd)
        elif what == "stat":
            ok, _ = self.call("long-stat", shown, os.stat, long, allowed=too_long | {errno.ENOENT})
        elif what == "rename":
            ok, _ = self.call("long-rename", path, os.rename, path, long, allowed=too_long | {errno.ENOENT})
            if ok:
                self.call("rename", shown, os.rename, long, path)
        elif what == "mkdir":
            ok, _ = self.call("long-mkdir", shown, os.mkdir, long, allowed=too_long)
        else:
            ok, _ = self.call("long-rm", shown, os.unlink, long, allowed=too_long | {errno.ENOENT})
        if ok:
            self.fault("long-" + what, shown, "a name of %d bytes answered 0" % n)
            if what in ("create", "mkdir"):
                self.call("rm", shown, os.rmdir if what == "mkdir" else os.unlink, long)

    def op_cutlive(self, path):
        """Cuts by name a recording of the writer's newest event, mostly while it is written:
        refused (EACCES) or done, the writer goes on (a recording that stalls its writer past
        --hang is a hang; one that fails is a fault)."""
        live = self.newest()
        if live is None:
            return
        self.log.add("T", parse(live), 0)  # (a cut of a file the writer has just begun may be a grow)
        self.call("truncate-live", live, os.truncate, live, self.rng.choice((0, 0, 0, 4096, 65536)))

    def op_locklive(self, path):
        """Locks (chmod 444) a recording of the writer's newest event, mostly while it is
        written, until the writer has closed it: its close still gives back the rest of its
        pre-allocation (its blocks are its size, rounded up to a cluster)."""
        live = self.newest()
        if live is None:
            return
        lock = self.locked(live)
        try:
            self.holding("locked %s (chmod 444) while it is written" % live)
            ok, _ = self.call("chmod-444-live", live, os.chmod, live, 0o444)
            if not ok:
                return
            # The writer's next event begins after its close of this one's files.
            serial = parse(live) // 4
            end = time.monotonic() + 20
            closed = False
            while not closed and time.monotonic() < end and time.time() < self.deadline + 10:
                closed = any(serial < rid // 4 < OWN_SERIAL for rid, _ in self.recordings())
                time.sleep(0.2)
            if closed:
                ok, st = self.call("stat", live, os.stat, live)
                cluster = os.statvfs(self.mnt).f_bsize
                if ok and st.st_blocks * 512 > (st.st_size + cluster - 1) // cluster * cluster:
                    self.fault("chmod-444-live", live, "locked while written and closed at %d bytes, it keeps %d "
                               "bytes of clusters" % (st.st_size, st.st_blocks * 512))
            else:
                self.counts["chmod-444-live no close seen"] += 1
            self.call("chmod-644", live, os.chmod, live, 0o644)
        finally:
            self.holding(None)
            self.unlock(lock)

    def op_idle(self, path):
        """Creates a file with a recording's name (channel F) in a ring folder and holds it open
        without writing for a few seconds: the writer's next first write there may wait for its
        close (its folder's write gate), no longer (a longer wait is a hang)."""
        own, _ = self.own_path(self.rng.choice(("normal", "normal", "event")))
        ok, fd = self.call("create-idle", own, os.open, own, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
        if not ok:
            return
        self.holding("holds %s open without writing" % own)
        time.sleep(self.rng.uniform(0.2, 4))
        self.call("close", own, os.close, fd)
        self.holding(None)
        self.call("rm", own, os.unlink, own)

    def op_ownrec(self, path):
        """Makes recordings of its own in `normal` as a recorder makes them, beside the writer: a
        front file, a rear file or both, each written (a whole 64 KiB, or 4 KiB at 8 KiB, which
        waits in the glue's write buffer) or not, and the writes and closes in a random order. No
        write or close may wait on this client itself (the watchdog fails such a wait); each file
        written holds its bytes once its event began (a close answers before it)."""
        def rear_off():
            try:
                with open(os.path.join(self.dir, "channels")) as f:
                    return "1" in f.read().split()
            except OSError:
                return True

        files = []
        for ch in self.rng.sample(("F", "R"), self.rng.choice((1, 2))):
            own, rid = self.own_path("normal", ch)
            # A rear file while the writer records the front channel only is refused (EIO).
            ok, fd = self.call("create-own", own, os.open, own, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644,
                               allowed=ALLOWED | ({errno.EIO} if ch == "R" and rear_off() else set()))
            if ok:
                files.append([own, rid, fd, self.rng.choice((None, 0, 8192)), False])
        if not files:
            return
        self.holding("makes %s" % " ".join(os.path.basename(f[0]) for f in files))
        steps = [("write", f) for f in files if f[3] is not None] + [("close", f) for f in files]
        self.rng.shuffle(steps)
        for kind, f in steps:
            own, rid, fd, off, closed = f
            if kind == "close":
                self.call("close", own, os.close, fd)
                f[4] = True
            elif closed:
                f[3] = None  # closed before its write: nothing written
            else:
                size = 64 << 10 if off == 0 else 4096
                ok, n = self.call("own-write", own, os.pwrite, fd, expected(rid, off, size), off)
                if not ok or n != size:
                    f[3] = None  # nothing to look for
        self.holding(None)
        for own, rid, _, off, _ in files:
            if off is None:
                self.call("rm", own, os.unlink, own)
                continue
            size = 64 << 10 if off == 0 else 4096
            want = (bytes(off) if off else b"") + expected(rid, off, size)
            end = time.time() + 20
            while True:
                ok, data = self.call("own-read", own, lambda p: open(p, "rb").read(), own)
                if not ok or data == want or time.time() > end:
                    break
                time.sleep(0.2)
            if ok and data != want:
                self.fault("own-read", own, "%d bytes, not the %d written" % (len(data), len(want)))
            self.call("rm", own, os.unlink, own)

    def op_killwait(self, path):
        """Holds a created channel-F file without writing, and starts a second writer process
        whose first write of its own channel-F file waits behind it at the folder's gate (in
        the ring folder the writer leaves alone, so that it surely waits); SIGKILL ends that
        writer within seconds."""
        (held, _), (second, rid) = self.own_path("parking"), self.own_path("parking")
        go_r, go_w = os.pipe()
        child = os.fork()
        if child == 0:  # forked before the held file's open: it keeps no descriptor of it
            os.close(go_w)
            if os.read(go_r, 1):
                try:  # as the recorder writes: chunks of 128 KiB, past the glue's write buffer
                    f = os.open(second, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
                    for off in range(0, 1 << 20, 128 << 10):
                        os.write(f, expected(rid, off, 128 << 10))
                    os.close(f)
                except OSError as e:
                    os._exit(e.errno)
            os._exit(0)
        os.close(go_r)
        fd = None
        try:
            ok, fd = self.call("create-idle", held, os.open, held, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
            if not ok:
                fd = None
                return
            self.holding("holds %s open without writing" % held)
            os.write(go_w, b"g")
            # Until its first write waits at the gate (the volume's "waits" entry names its
            # file), or it ended without waiting.
            waiting = re.compile(r" %s( |$)" % re.escape("/".join(second.split("/")[-2:])), re.M)
            end = time.monotonic() + 60
            while True:
                done, status = os.waitpid(child, os.WNOHANG)
                if done or time.monotonic() > end:
                    break
                with open("/proc/fs/%s/waits" % self.fstype) as f:
                    if waiting.search(f.read()):
                        break
                time.sleep(0.02)
            if done:
                child = None
                code = os.waitstatus_to_exitcode(status)
                self.counts["killwait: the second writer did not wait (%s)" % (
                    errno.errorcode.get(code, code) if code else "done")] += 1
                return
            os.kill(child, signal.SIGKILL)
            self.mark("SIGKILL of a writer waiting behind %s" % held)
            end = time.monotonic() + KILLED_S
            while time.monotonic() < end and not os.waitpid(child, os.WNOHANG)[0]:
                time.sleep(0.05)
            if time.monotonic() < end:
                child = None
                self.counts["killwait: the killed writer ended"] += 1
            else:
                self.counts["killwait: the killed writer lives on"] += 1
                self.fault("killwait", second, "a writer waiting at its folder's gate behind %s lives on %d s "
                           "after SIGKILL" % (os.path.basename(held), KILLED_S))
        finally:
            os.close(go_w)
            if fd is not None:
                self.call("close", held, os.close, fd)
            if child:
                self.mark("wait for the killed writer after the close of %s" % held)  # (or a hang)
                os.waitpid(child, 0)
                self.mark(None)
            self.holding(None)
            if fd is not None:
                for name in (held, second):
                    self.call("rm", name, os.unlink, name)

    def op_view(self, path):
        """A descriptor kept by dup() past its sibling's close, in a process that sees the card
        another way: through a bind mount of the volume, or from a mount namespace of its own.
        Its write and read reach its own file, its close answers 0, and the file holds the write
        by its name afterwards. On a file of the client's own (myfolder or the ring folder the
        writer leaves alone)."""
        folder = self.rng.choice(("myfolder", "parking"))
        size = 65536
        own, rid = self.own_path(folder, "F")
        how = self.rng.choice(("bind", "namespace"))
        seen = os.path.join(bind_point(self.fstype), os.path.relpath(own, self.mnt)) if how == "bind" else own
        if not self.make_own(own, rid, size):
            self.call("rm", own, os.unlink, own)
            return
        res_r, res_w = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(res_r)
            self.counts = collections.Counter()
            try:
                if how == "namespace":
                    libc = ctypes.CDLL(None, use_errno=True)
                    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
                        raise OSError(ctypes.get_errno(), "unshare")
                ok, fd = self.call("view-open-" + how, seen, os.open, seen, os.O_RDWR)
                if ok:
                    ok, kept = self.call("dup", seen, os.dup, fd)
                    self.call("close", seen, os.close, fd)
                    if ok:
                        self.keep_work(kept, seen, rid, size)
            except Stop:
                pass
            except Exception:  # noqa: BLE001 - a crash of the harness itself is reported as such
                self.fault("harness", None, traceback.format_exc()[-1500:])
            os.write(res_w, json.dumps(self.counts).encode())
            os._exit(0)
        os.close(res_w)
        self.gather(child, res_r, "wait for the child keeping %s through a %s" % (own, how))
        ok, f = self.call("open", own, os.open, own, os.O_RDONLY)
        if ok:
            ok, data = self.held_call("read", own, os.pread, f, 2 * size, 0)
            if ok:
                self.exact("view-by-name", own, rid, 0, data, size)
            self.call("close", own, os.close, f)
        self.call("rm", own, os.unlink, own)

    def op_spawn(self, path):
        """Holds a file of its own open with O_CLOEXEC (as Python, Go and Rust open files) while
        it starts children: each exec closes that descriptor. A spawn that waits for the host is
        counted by how long it took (the watchdog fails one that hangs); the file keeps what was
        written through the held descriptor."""
        own, rid = self.own_path(self.rng.choice(("myfolder", "parking")), "F")
        size = 65536
        ok, fd = self.call("create-cloexec", own, os.open, own, os.O_CREAT | os.O_EXCL | os.O_RDWR | os.O_CLOEXEC,
                           0o644)
        if not ok:
            return
        try:
            self.holding("holds %s open (O_CLOEXEC) while it spawns" % own)
            ok, _ = self.call("write", own, os.pwrite, fd, expected(rid, 0, size), 0)
            for _ in range(self.rng.randint(1, 4)):
                self.mark("spawn with %s held" % own)
                t = time.monotonic()
                child = os.posix_spawn("/bin/true", ["true"], os.environ)
                took = time.monotonic() - t
                os.waitpid(child, 0)
                self.mark(None)
                self.counts["spawn %s" % ("under 0.5 s" if took < 0.5 else "0.5 s or more")] += 1
            if ok:
                # (Open in a ring folder, a recording shows its pre-allocation as its size.)
                ok, data = self.held_call("held-read", own, os.pread, fd, size, 0)
                if ok:
                    self.exact("held-read", own, rid, 0, data, size)
        finally:
            self.call("close", own, os.close, fd)
            self.holding(None)
            self.call("rm", own, os.unlink, own)


    def op_killwrite(self, path):
        """A writer process writes a file of this client's own in myfolder, as the recorder
        writes (chunks of 128 KiB), and dies of SIGKILL at a random moment, often while a write
        waits in the file system. It ends within seconds; the file then holds its own stamps as
        far as its size goes, and is removed or cut (the clusters its last unit was given must
        not stay in use outside its chain: the device's check after the run)."""
        own, rid = self.own_path("myfolder")
        ready_r, ready_w = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(ready_r)
            try:
                f = os.open(own, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
                os.write(ready_w, b"r")
                for off in range(0, 2 << 20, 128 << 10):
                    os.write(f, expected(rid, off, 128 << 10))
                os.close(f)
            except OSError as e:
                os._exit(e.errno)
            os._exit(0)
        os.close(ready_w)
        started = os.read(ready_r, 1)
        os.close(ready_r)
        if started:
            time.sleep(self.rng.uniform(0, 0.3))
            os.kill(child, signal.SIGKILL)
        end = time.monotonic() + KILLED_S
        while time.monotonic() < end and not os.waitpid(child, os.WNOHANG)[0]:
            time.sleep(0.02)
        if time.monotonic() >= end:
            self.fault("killwrite", own, "a writer killed while it writes lives on %d s after SIGKILL" % KILLED_S)
            self.mark("wait for the killed writer of %s" % own)  # (or a hang)
            os.waitpid(child, 0)
            self.mark(None)
        self.counts["killwrite: the writer was killed" if started else "killwrite: no file made"] += 1
        if not started:
            return
        data = b""
        ok, fd = self.call("open", own, os.open, own, os.O_RDONLY)
        if ok:
            while ok:
                ok, part = self.call("read", own, os.read, fd, 1 << 20)
                data += part if ok else b""
                ok = ok and len(part) > 0
            self.call("close", own, os.close, fd)
            bad = bad_bytes(rid, 0, data, None)
            if bad:
                self.fault("read", own, "at offset %d %s (a killed writer's file)" % bad)
        if self.rng.random() < 0.5:
            self.call("rm", own, os.unlink, own)
        else:
            self.call("truncate", own, os.truncate, own, self.rng.randrange(0, len(data) + 1))
            self.call("rm", own, os.unlink, own)


def bind_point(fstype):
    """Where a bind mount shows the volume to the clients that reach it that way."""
    return os.path.join(STATE, "bind-" + fstype)


def start(worker):
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            worker.run()
        except Stop:
            pass
        except Exception:  # noqa: BLE001 - a crash of the harness itself is reported as such
            worker.fault("harness", None, traceback.format_exc()[-1500:])
            code = 1
        finally:
            worker.save_counts()
            os._exit(code)
    return pid


# --- Watchdog -------------------------------------------------------------------------------

def children_of(pids):
    """The given processes and all their descendants."""
    parent = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    parent[int(p)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    out, todo = [], list(pids)
    while todo:
        p = todo.pop()
        out.append(p)
        todo += [c for c, pp in parent.items() if pp == p]
    return out


def wait_states(label, pid):
    """One line per thread: its name, state, kernel wait channel and system call, and its
    kernel stack where this kernel shows it."""
    lines = []
    try:
        tids = sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError:
        return ["%s %d: gone" % (label, pid)]
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)

        def read(name):
            try:
                with open(base + name, errors="replace") as f:
                    return f.read().strip()
            except OSError as e:
                return "(%s)" % e.strerror
        stat = read("stat")
        state = stat.rsplit(")", 1)[1].split()[0] if ")" in stat else "?"
        lines.append("%s %d/%s %s state %s wchan %s syscall %s" % (
            label, pid, tid, read("comm"), state, read("wchan"), read("syscall").split(" ")[0]))
        stack = read("stack")
        if stack and not stack.startswith("("):
            frames = [f.split()[-1].split("+")[0] for f in stack.splitlines()]
            lines.append("    kernel: " + " < ".join(frames[:10]))
    return lines


def host_backtraces(pid):
    """The host's own threads where they wait in user space (its mutexes, its queues), where
    gdb is installed."""
    if not shutil.which("gdb"):
        return ["    (no gdb to show them)"]
    r = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                       capture_output=True, text=True, errors="replace", timeout=120)
    threads = []
    for line in r.stdout.splitlines():
        if line.startswith("Thread "):
            lwp = re.search(r"LWP (\d+)", line)
            threads.append(["thread %s" % (lwp.group(1) if lwp else "?")])
        elif line.startswith("#") and threads:
            # "#3  0x... in ns::function (args...) at path/file.cpp:12": the function and its place
            m = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?((?:[^ (]|\(anonymous namespace\))+)", line)
            at = line.rsplit(" at ", 1)[1] if " at " in line else ""
            name = m.group(1).replace("(anonymous namespace)::", "") if m else "?"
            if not name.startswith(("std::", "__", "??", "clone", "start_thread")) and "/c++/" not in at:
                threads[-1].append(name + (" (%s)" % os.path.basename(at) if at else ""))
    return ["    %s: %s" % (t[0], " < ".join(t[1:8])) for t in threads] or \
        ["    (gdb: %s)" % r.stderr.strip()[-300:]]


def glue_waits(vols, procs):
    """What each call waiting in the glue waits for, from its "waits" entry: a folder's write
    gate (with the files of the event it waits for, their creators, whether they wrote) or a
    write buffer, each thread and creator named as the worker it is. A gate wait behind a file
    that a client holds open without writing is a wait by design; any other is not."""
    names = {}
    for pid, (vol, name) in procs.items():
        for p in children_of([pid]):
            names[p] = "%s%s" % (name, "" if p == pid else " (its child %d)" % p)
    holders = {name for vol in vols for name, _ in held([vol])}
    out = []
    for vol in vols:
        try:
            with open("/proc/fs/%s/waits" % vol[2]) as f:
                text = f.read()
        except OSError as e:
            out.append("  %s: the glue's waits are not known: %s" % (vol[2], e.strerror))
            continue
        for line in text.splitlines():
            who, ms, what = (line.split(" ", 2) + ["", ""])[:3]
            creators = [int(c) for c in re.findall(r"created by (\d+)", what)]
            what = re.sub(r"created by (\d+)", lambda m: "created by " + names.get(int(m.group(1)), "thread " + m.group(1)),
                          what)
            designed = what.startswith("the write gate") and any(names.get(c, "").split(" ")[0] in holders
                                                                  for c in creators)
            out.append("  %s: %s waits %s for %s%s" % (
                vol[2], names.get(int(who), "thread " + who) if who.isdigit() else who, ms, what,
                " (by design: behind a file a client holds open)" if designed else ""))
    return out or ["  (no call waits at a write gate or for a write buffer)"]


def self_waits(vols):
    """Gate waits behind files that only the waiting thread, or only threads that wait at a
    gate themselves, hold: such a wait never ends. One (waiter, text) per such wait."""
    out = []
    for vol in vols:
        try:
            with open("/proc/fs/%s/waits" % vol[2]) as f:
                lines = [l for l in f.read().splitlines() if " the write gate of " in l]
        except OSError:
            continue
        waiting = {l.split(" ", 1)[0] for l in lines}
        for line in lines:
            who = line.split(" ", 1)[0]
            held = re.findall(r"held by ([\d ]+|nobody),", line)
            holders = {h for group in held for h in group.split() if h != "nobody"}
            if "behind no file" not in line and holders <= waiting | {who}:
                out.append((who, "%s: %s" % (vol[2], line)))
    return out


def current_calls(vols):
    """(volume, worker, seconds, call) of each call in progress."""
    now = time.monotonic()
    for vol in vols:
        d = os.path.join(STATE, vol[2])
        for name in sorted(n[4:] for n in os.listdir(d) if n.startswith("cur-")):
            try:
                with open(os.path.join(d, "cur-" + name)) as f:
                    text = f.read()
            except OSError:
                continue
            if text:
                t0, what = text.split(" ", 1)
                yield vol[2], name, now - float(t0), what


def held(vols):
    """(worker, what it holds) of each client holding a recording between its calls."""
    for vol in vols:
        d = os.path.join(STATE, vol[2])
        for name in sorted(n[5:] for n in os.listdir(d) if n.startswith("held-")):
            try:
                with open(os.path.join(d, "held-" + name)) as f:
                    text = f.read()
            except OSError:
                continue
            if text:
                yield name, text


# --- Afterwards -----------------------------------------------------------------------------

def room(mnt):
    """The bytes of the volume in use that no file or folder accounts for: its own structures,
    the room a ring's free count leaves out (below), and room lost (a pre-allocation a close
    kept, clusters nobody holds)."""
    accounted = 0
    for top, dirs, files in os.walk(mnt):
        for name in dirs + files:
            accounted += os.lstat(os.path.join(top, name)).st_blocks * 512
    vf = os.statvfs(mnt)
    return (vf.f_blocks - vf.f_bfree) * vf.f_bsize - accounted, vf.f_bsize


def image_tool(what, dev, fstype):
    variant = "2" if fstype == "trfs2" else "1"
    return cf.run([sys.executable, os.path.join(cf.SOURCE, "tests/trfs/trfs_image.py"), what, "--image", dev,
                   "--variant", variant], check=False, timeout=300)


def left_out(dev, fstype):
    """The free clusters of the unmounted card that the volume's free count leaves out by its
    rules (the image tool's room, with the room a ring's used run keeps past a freed end), and
    its problems (such a run); None and the tool's complaint when it failed."""
    r = image_tool("room", dev, fstype)
    found = [int(line.split("=")[1]) for line in r.stdout.splitlines() if line.startswith("left_out=")]
    problems = [line[len("problem="):] for line in r.stdout.splitlines() if line.startswith("problem=")]
    if not found or r.returncode not in (0, 1) or r.returncode == 1 and not problems:
        return None, [(r.stdout + r.stderr).strip()[-500:]]
    return found[0], problems


def card_check(dev, fstype, now, before):
    """The card after the last unmount, read by the independent image tool: every cluster in
    use is in the chain of a file or folder and every chain is as long as its file's size (a
    cluster nobody holds, or a pre-allocation kept past a close, is room lost). Then the room
    in use that no file accounts for, now (measured on the last mount) and before the run (on
    the fresh card), differ by no more than the free room the free count's rules leave out: a
    ring counts as free only the run outside its oldest and newest cluster, in whole
    allocation units, so the room a cut or a removal gives back inside that run (another
    program's cut of a recording, an emptied one appended to) is counted once the ring passes
    it. More than that is room the volume has lost (as a lock's range kept past its file's
    cut)."""
    cluster = now[1]
    faults = []
    r = image_tool("recount", dev, fstype)
    faults += ["the recount: " + line[len("problem="):] for line in r.stdout.splitlines()
               if line.startswith("problem=")]
    if r.returncode != 0 and not faults:
        faults.append("the recount failed: %s" % (r.stdout + r.stderr).strip()[-500:])
    out, why = left_out(dev, fstype)
    if out is None:
        return faults + ["the free room left out is not known: %s" % why[0]]
    # A run's end on a freed cluster (a cut of the file that held it) counts that room as used
    # until the ring writes past it or removes its oldest files: left out, and shown.
    for w in why:
        print("%s: the ring: %s" % (fstype, w))
    print("%s: %d bytes in use beyond the files' and folders' blocks, %d before the run; %d bytes free that "
          "the free count leaves out by its rules (%d before)" % (fstype, now[0], before[0], out * cluster,
                                                                 before[1] * cluster))
    lost = now[0] - before[0] - (out - before[1]) * cluster
    if lost > cluster:
        faults.append("%d bytes more in use than the files and folders hold and the free count's rules leave "
                      "out" % lost)
    return faults


def whole_check(vol, log_lines):
    """Every recording left: its own stamps throughout; untouched, the full recording."""
    dev, mnt, fstype, _ = vol
    faults, seen = [], {}
    failed = set()
    for w in log_lines:
        if w[0] == "W" and w[4] != "0":
            failed |= {rec_id(s, c) for s in range(int(w[1]), int(w[1]) + int(w[2])) for c in CHANNELS[:int(w[3])]}
    for folder in FOLDERS:
        for name in sorted(os.listdir(os.path.join(mnt, folder))):
            path = os.path.join(mnt, folder, name)
            rid = parse(path)
            if rid is None or own_file(rid):  # (a client's own file is checked by its operation)
                continue
            if rid in seen:
                faults.append("%s: recording %s twice, also as %s" % (path, rec_name(rid), seen[rid]))
            seen[rid] = path
            with open(path, "rb") as f:
                data = f.read()
            floor = zero_floor(log_lines, rid)
            # (A recording whose writing failed, already a fault, may end in its pre-allocation.)
            bad = bad_bytes(rid, 0, data, 0 if rid in failed else floor)
            if bad:
                faults.append("%s: at offset %d %s" % (path, bad[0], bad[1]))
            elif floor is None and rid not in failed and len(data) != FILE:
                faults.append("%s: %d bytes, the recording has %d and nobody cut it" % (path, len(data), FILE))
    return faults, len(seen)


def run_volumes(args, vols):
    deadline = time.time() + args.seconds
    procs = {}
    for v, vol in enumerate(vols):
        d = os.path.join(STATE, vol[2])
        os.makedirs(os.path.join(d, "locks"), exist_ok=True)
        os.makedirs(bind_point(vol[2]), exist_ok=True)
        cf.run(["mount", "--bind", vol[1], bind_point(vol[2])])
        w = Writer(vol, "writer", args.seed * 1000 + v * 100, deadline)
        procs[start(w)] = (vol, w.name)
        for i in range(args.clients):
            c = Client(vol, "client%d" % i, args.seed * 1000 + v * 100 + i + 1, deadline)
            c.ops = args.ops.split(",")
            procs[start(c)] = (vol, c.name)
    hung = []
    running = dict(procs)
    seen_self = {}  # a wait on itself, seen since
    while running:
        for pid in list(running):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                del running[pid]
        hung = [c for c in current_calls(vols) if c[2] > args.hang]
        # A wait behind files only the waiter or waiting calls hold, seen for 2 s (a wait about
        # to look again at a close just made is not one).
        now = time.time()
        selfs = dict(self_waits(vols))
        seen_self = {k: seen_self.get(k, now) for k in selfs}
        hung += [("wait on itself", who, now - t, selfs[who]) for who, t in seen_self.items() if now - t > 2]
        if hung:
            break
        if time.time() > deadline + 10 * args.hang:
            hung = [("all", "?", 0, "the processes did not end")]
            break
        time.sleep(0.2)
    if hung:
        report = ["HANG: %s %s has waited %.0f s in %s" % h for h in hung]
        # Who else is in a call, and what each client keeps between its calls: a wait is
        # often on something another client holds.
        report += ["  in a call: %s %s for %.1f s: %s" % c for c in current_calls(vols)]
        report += ["  %s %s %s" % (vol[2], name, text) for vol in vols for name, text in held([vol])]
        report.append("What the glue says each waiting call waits for:")
        report += glue_waits(vols, procs)
        for pid in cf.host_pids():
            report += wait_states("host", pid)
        for pid in cf.host_pids():
            report.append("host %d, its threads in user space:" % pid)
            report += host_backtraces(pid)
        for pid, (vol, name) in procs.items():
            for p in children_of([pid]):
                report += wait_states("%s %s" % (vol[2], name), p)
        print("\n".join(report), flush=True)
        cf.abort_connections(*[v[1] for v in vols], "/proc/fs/trfs", "/proc/fs/trfs2")
        for pid in running:
            for p in children_of([pid]):
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
        for pid in running:
            os.waitpid(pid, 0)
    for vol in vols:
        cf.run(["umount", "-l", bind_point(vol[2])], check=False)
    return hung


def summary(vol):
    d = os.path.join(STATE, vol[2])
    counts = collections.Counter()
    for name in os.listdir(d):
        if name.startswith("counts-"):
            with open(os.path.join(d, name)) as f:
                counts.update(json.load(f))
    print("%s: %s" % (vol[2], ", ".join("%s %d" % kv for kv in sorted(counts.items()))), flush=True)
    faults = []
    if os.path.exists(os.path.join(d, "faults")):
        with open(os.path.join(d, "faults")) as f:
            faults = [json.loads(line) for line in f.read().splitlines()]
    # In the order they happened; a fault that repeats (a volume that went read-only answers
    # every call alike) is printed once with its count.
    seen = collections.Counter((f["who"], f["call"], f["path"], f["detail"]) for f in faults)
    shown = 0
    # The calls that changed each faulty recording, once, below its first fault.
    history = [w for w in Log(os.path.join(d, "log")).lines() if w[0] == "H"] if faults else []
    told = set()
    for f in faults:
        key = (f["who"], f["call"], f["path"], f["detail"])
        if key not in seen or shown >= 60:
            continue
        shown += 1
        print("FAULT %s: %s %s %s%s: %s%s" % (vol[2], f["who"], f["call"], f["path"] or "",
                                            " (recording %s)" % f["rec"] if f["rec"] else "", f["detail"],
                                            " (%d times)" % seen[key] if seen[key] > 1 else ""))
        del seen[key]
        rid = parse(f["path"]) if f["path"] else None
        if rid is not None and rid not in told:
            told.add(rid)
            calls = [w for w in history if int(w[1]) == rid]
            if len(calls) > 80:
                print("  (%d calls before these)" % (len(calls) - 80))
            for w in calls[-80:]:
                print("  %s" % " ".join(w[2:]))
    if faults:
        print("%s: %d faults: %s" % (vol[2], len(faults), dict(collections.Counter(f["call"] for f in faults))))
    host_log = "/tmp/%s-host.log" % vol[2]
    if faults and os.path.exists(host_log):
        with open(host_log, errors="replace") as f:
            lines = [line.rstrip() for line in f]
        errs = [line for line in lines if "<Err>" in line]
        # The first errors, those that led the volume into its error state, and up to 12 more
        # lines for each recording of a fault (the host's word on a refused call is often further
        # in): those that name it, and, from a little before the first line that gives its entry
        # ("name=X (dir,entry)"), those that give only the entry ("dir=D entry=E": the block
        # mapping, write_begin, the mapping's warnings). One recording's many lines no longer
        # crowd out another's.
        latched = next((k for k, line in enumerate(errs) if "FSCK forced" in line), len(errs))
        named = {m for f in faults for m in re.findall(r"2024_0101_\d{6}_[A-Z]_[FRS]_[NE]\.mp4",
                                                       "%s %s" % (f["path"], f["detail"]))}
        place = {}  # recording: ("dir=D entry=E ", the line from which on that entry is its)
        for i, line in enumerate(lines):
            for n in named:
                m = re.search(re.escape(n) + r" \((\d+),(\d+)\)", line)
                if m and n not in place:  # (the mapping's error comes a few lines before it)
                    place[n] = ("dir=%s entry=%s " % m.groups(), i - 20)
        shown = collections.Counter()
        k = -1
        for i, line in enumerate(lines):
            if "<Err>" not in line and "<Warn>" not in line:
                continue
            said = False
            if "<Err>" in line:
                k += 1
                said = k < 12 or latched - 8 <= k <= latched
                if said:
                    print("%s host: %s" % (vol[2], line))
            for n in sorted(named):
                at = place.get(n)
                if not said and shown[n] < 12 and (n in line or (at and i >= at[1] and at[0] in line)):
                    said = True
                    shown[n] += 1
                    print("%s host: %s" % (vol[2], line))
        died = next((i for i, line in enumerate(lines) if re.search(
            r"AddressSanitizer|runtime error:|Assertion|terminate called|free\(\)|Segmentation", line)), None)
        if died is not None:  # the sanitizer's report, without the host's messages between its lines
            report = [line for line in lines[died:] if re.search(
                r"^\s+#\d+ |==\d+==|Sanitizer|READ of|WRITE of|freed by|previously allocated|SUMMARY|"
                r"created by|runtime error|Assertion|terminate|free\(\)", line)]
            for line in report[:80]:
                print("%s host: %s" % (vol[2], line))
    return faults


def device_check(dev, fstype, when):
    """The device's check without repair on the unmounted volume (fsck.trfs, fsck.trfs2): lost
    clusters, a chain longer or shorter than its file, anything it would correct is a fault."""
    r = cf.run(["fsck." + fstype, dev], check=False, timeout=600)
    if r.returncode == 0 and "result = OK" in r.stdout:
        return 0
    found = [line for line in r.stdout.splitlines() if "[fsck]" in line or "failed" in line]
    print("FAULT %s: fsck %s: exit %d\n%s" % (fstype, when, r.returncode, "\n".join(found[-40:])))
    return 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=73)
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--volumes", default="trfs,trfs2")
    ap.add_argument("--ops", default=",".join(Client.OPS), help="the clients' operations (to narrow a fault down)")
    ap.add_argument("--hang", type=float, default=30, help="seconds a call may take before it counts as hung")
    ap.add_argument("--own-recordings", action="store_true",
                    help="clients also make recordings of their own in normal, closed in any order")
    args = ap.parse_args()
    if args.own_recordings and "--ops" not in sys.argv:
        args.ops += "," + ",".join(Client.OWN_OPS)
    vols = [v for v in cf.VOLUMES if v[2] in args.volumes.split(",")]
    print("many_clients_test --seed %d --seconds %g --clients %d --volumes %s%s" % (
        args.seed, args.seconds, args.clients, args.volumes, " --own-recordings" if args.own_recordings else ""),
        flush=True)
    check_the_checker()
    cf.install_tools()
    format_small_card()
    unaccounted = {}
    for dev, mnt, fstype, _ in vols:
        out, why = left_out(dev, fstype)
        if out is None or why:
            raise AssertionError("%s: the fresh card's free room left out: %s" % (fstype, why))
        cf.card_mount(dev, mnt, fstype)
        unaccounted[fstype] = (room(mnt)[0], out)
    hung = run_volumes(args, vols)
    failures = len(hung)
    for vol in vols:
        failures += len(summary(vol))
    if hung:
        print("FAILED: a call hung; the card is not checked", flush=True)
        sys.exit(1)
    dead = set()
    for dev, mnt, fstype, _ in vols:
        r = cf.run([os.path.join(cf.BUILD, "sim/recorder/card_mount"), "--statfs", mnt], check=False, timeout=60)
        if r.stdout.strip() != cf.MAGIC[fstype]:
            print("FAULT %s: the host does not answer statfs: %s" % (fstype, r.stderr.strip()[-300:]))
            failures += 1
            dead.add(fstype)
    for dev, mnt, fstype, _ in vols:
        cf.run(["umount", mnt], timeout=120)
    cf.wait_hosts_gone()
    for dev, mnt, fstype, _ in vols:
        if fstype in dead:  # the journal is replayed by the next mount, as after a power cut
            cf.card_mount(dev, mnt, fstype)
            cf.run(["umount", mnt], timeout=120)
            cf.wait_hosts_gone()
        failures += device_check(dev, fstype, "after the run")
    rooms = {}
    for vol in vols:
        dev, mnt, fstype, _ = vol
        cf.card_mount(dev, mnt, fstype)
        lines = Log(os.path.join(STATE, fstype, "log")).lines()
        bad, left = whole_check(vol, lines)
        # Every file closed, the room in use beyond the files' and folders' blocks, checked
        # against the card once it is unmounted.
        rooms[fstype] = room(mnt)
        made = sum(int(w[2]) * int(w[3]) for w in lines if w[0] == "W")
        print("%s: %d recordings made, %d left on the card%s" % (fstype, made, left, ", all whole" if not bad else ""))
        for line in bad[:40]:
            print("FAULT %s: left on the card: %s" % (fstype, line))
        failures += len(bad)
        cf.unmount(mnt)
    cf.wait_hosts_gone()
    for dev, mnt, fstype, _ in vols:
        failures += device_check(dev, fstype, "after the read-back")
        bad = card_check(dev, fstype, rooms[fstype], unaccounted[fstype])
        for line in bad[:40]:
            print("FAULT %s: the card: %s" % (fstype, line))
        failures += len(bad)
    if failures:
        print("FAILED: %d faults" % failures, flush=True)
        sys.exit(1)
    print("OK", flush=True)


if __name__ == "__main__":
    main()
