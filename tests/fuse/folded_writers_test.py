"""Programs writing one `myfolder` file at once through names the volume folds together (it
ignores case: `w.bin`, `W.BIN`, `w.Bin`, `W.bin`), on both volumes served by the FUSE host. The
host answers every name with the file's one node, so the kernel puts their writes in a row (when
it gave each name a node of its own, their writes reached the file system together), and they
wait for a write buffer while the pool is short.
The pool is kept short as on a slow card: the volume mounted with `io_sched`, the device slowed
to a few MiB/s (the host's TRFS_FUSE_WRITE_KIBPS) and a recorder writing two channels into
`normal` (256 KiB writes, one recording after another on each), whose units queued for the
device hold the buffers.

Program A writes runs of 16 to 100 stamped 4 KiB blocks at the file's end; B (and C and D in the
four-program form) rewrite runs of 1 to 4 blocks at random places below the end that A's
answered writes made, each in block groups of its own: every block's last write is known from
the writes' logs, whatever their timing. Each block says whose write it is (program, block,
the program's write number). After WRITE_SECONDS each program fsyncs and closes (both answer
0). Then a new program reads every block as its last write left it (no zeros, no older write,
nothing missing past the end); the unmount ends within a bound (a write buffer that never came
back held it for good: the host is killed and the test fails) and the host's log names no write
buffer left taken; after a new mount the blocks are the same, and the volume checks clean. The
programs' writes must have waited for a write buffer at least once: a run where the pool was
never short shows nothing, and fails.

The appending form, on the same slowed card (no recorder): programs A and B each open the file
`O_APPEND`, A through `a.log` and B through `A.LOG`, and append records of 4 KiB to 600 KiB
(one write(2) a record, most of them not whole pages), each record stamped throughout with its
program, number and length, for APPEND_SECONDS. After each program's fsync and close, a new
program must read a row of whole records, each program's in its order and none missing, and
nothing else; after a new mount the same. (A record reaches the host as several writes, each
placed at the file's end: with a node of its own for each name the kernel let the other name's
appends land between them, and a hundred stretches of each file were no whole record.)"""
import collections
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from waiting_calls_test import gone_within, stuck  # noqa: E402

WRITE_SECONDS = float(os.environ.get("FOLDED_WRITERS_SECONDS", "20"))
CARD_KIBPS = 4096  # the slowed card: well below what the recorder alone writes
# The recorder's files: each close waits until the card has its units, which leaves the pool
# free for a while; large files keep it short most of the time (32 MiB is what dashctl's
# configuration lets the v2 volume's front and rear recordings grow to).
RECORDING_KIB = 32768
SEEN = 60  # seconds: the bound for a state to show, and for an unmount, on a loaded machine
# A program's bound: its writes, then its fsync behind every unit queued for the slow card (the
# pool and the device's write cache: some 50 MiB).
PROGRAM_BOUND = WRITE_SECONDS + 120
MOST_BLOCKS = 16384  # A stops growing the file at 64 MiB (the folder has room for more)
TAGS = "ABCD"
# Each form: the programs' names of the file, A's first.
FORMS = [
    ("two programs", ["w.bin", "W.BIN"]),
    ("four programs", ["w.bin", "W.BIN", "w.Bin", "W.bin"]),
]
LEFT_TAKEN = "still taken at the unmount"  # the glue's line for a write buffer never given back
SHARED = "/tmp/folded-end"  # A's answered end in blocks, for the others

# A block of a program's write: 16 bytes (program, block, the program's write number) repeated.
STAMP = r"""
import struct
BLOCK, GROUP = 4096, 4
def stamp(tag, block, seq):
    return struct.pack("<4sIII", b"FOLD", tag, block, seq) * (BLOCK // 16)
"""
exec(STAMP)

# One program: "grow" (A) writes runs at the file's end and publishes each answered end;
# "rewrite" writes runs inside the groups of GROUP blocks it owns (group % owners == own) below
# the published end. Each answered write is logged "seq first count"; at the deadline it
# prints "wrote WRITES", fsyncs and closes, and prints "ok"; or "err CALL ERRNO" at a failure.
WRITER = STAMP + r"""
import mmap, os, random, sys, time
path, role, tag, owners, own, seconds, log, most = sys.argv[1:9]
tag, owners, own, most = int(tag), int(owners), int(own), int(most)
deadline = time.monotonic() + float(seconds)
rnd = random.Random(tag * 7919 + int(sys.argv[10]))
with open(sys.argv[9], "r+b") as f:
    end_of_a = mmap.mmap(f.fileno(), 4)
out, seq, call = open(log, "w"), 0, "open"

def put(first, count):
    global seq
    data = b"".join(stamp(tag, first + i, seq) for i in range(count))
    got = os.pwrite(fd, data, first * BLOCK)
    if got != len(data):
        print("err short-pwrite %d of %d at block %d" % (got, len(data), first), flush=True)
        sys.exit(1)
    out.write("%d %d %d\n" % (seq, first, count))
    seq += 1

try:
    fd = os.open(path, os.O_RDWR)
    call = "pwrite"
    if role == "grow":
        end = 0
        while time.monotonic() < deadline and end + 100 <= most:
            count = rnd.randint(16, 100)
            put(end, count)
            end += count
            end_of_a[:4] = struct.pack("<I", end)  # only blocks of answered writes
    else:
        while time.monotonic() < deadline:
            groups = struct.unpack("<I", end_of_a[:4])[0] // GROUP
            mine = (groups - own + owners - 1) // owners if groups > own else 0
            if mine == 0:
                time.sleep(0.005)  # A's first run has not answered yet
                continue
            at = rnd.randrange(GROUP)
            put((own + owners * rnd.randrange(mine)) * GROUP + at, rnd.randint(1, GROUP - at))
    print("wrote %d" % seq, flush=True)
    call = "fsync"
    os.fsync(fd)
    call = "close"
    os.close(fd)
except OSError as e:
    print("err %s %d" % (call, e.errno), flush=True)
    sys.exit(1)
out.close()
print("ok", flush=True)
"""

BUFFER_WAIT = re.compile(r"a free write buffer for (\S+)/", re.I)


def buffer_waits(fstype):
    """The folders whose calls wait for a free write buffer now (the volume's waits entry)."""
    with open("/proc/fs/%s/waits" % fstype) as f:
        return {m.group(1).lower() for m in BUFFER_WAIT.finditer(f.read())}


def model(logs, owners):
    """Each block's last write, (program, write number), from the programs' logs: A wrote each
    block once; a rewrite came after A's write of its blocks had answered, and each group of
    blocks is one rewriting program's, whose own writes are in order."""
    want = []
    for seq, first, count in logs[0]:
        assert first == len(want), "A's log is no run of appends"
        want.extend((0, seq) for _ in range(count))
    for tag in range(1, owners + 1):
        for seq, first, count in logs[tag]:
            for b in range(first, first + count):
                assert b < len(want) and (b // GROUP) % owners == tag - 1, "%s wrote block %d" % (TAGS[tag], b)
                want[b] = (tag, seq)
    return want


def what(block, data, want):
    """What a block read back holds instead of its last write `want` (program, write number):
    its kind, and in words."""
    if len(data) < BLOCK:
        return ("past the file's end", "nothing") if not data else ("cut short", "%d bytes" % len(data))
    if data == bytes(BLOCK):
        return "zeros", "zeros"
    head = data[:16]
    if head[:4] != b"FOLD" or data != head * (BLOCK // 16):
        return "a mix", "a mix of bytes, first %r" % head
    tag, at, seq = struct.unpack("<III", head[4:])
    words = "%s's write %d%s" % (TAGS[tag] if tag < len(TAGS) else "?", seq, "" if at == block else " of block %d" % at)
    if at != block:
        return "another block's", words
    return ("an older write" if (tag, seq) < want else "another write"), words


def faults_in(data, want):
    """The blocks that are not their last write, counted by what they hold and whose write was
    lost, and the first few; None when every block is right."""
    kinds, shown = collections.Counter(), []
    if len(data) != len(want) * BLOCK:
        shown.append("the file holds %d bytes, the writes made %d" % (len(data), len(want) * BLOCK))
    for b in range(max(len(want), -(-len(data) // BLOCK))):
        got = data[b * BLOCK:(b + 1) * BLOCK]
        if b >= len(want):
            kinds["bytes past the written end"] += 1
            continue
        tag, seq = want[b]
        if got == stamp(tag, b, seq):
            continue
        kind, words = what(b, got, want[b])
        kinds["%s in place of %s's" % (kind, TAGS[tag])] += 1
        if len(shown) < 8:
            shown.append("block %d (at %#x): %s, wants %s's write %d" % (b, b * BLOCK, words, TAGS[tag], seq))
    if not kinds and not shown:
        return None
    return "%s blocks of %d wrong: %s; %s" % (sum(kinds.values()), len(want),
                                              ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items())),
                                              "; ".join(shown))


APPEND_SECONDS = float(os.environ.get("FOLDED_APPENDS_SECONDS", "8"))
RECORD = r"""
import random, struct
# The record of a program's write: 4 KiB to 600 KiB, its 16-byte stamp repeated.
def record(tag, seq, seed):
    n = random.Random(seed * 1000003 + tag * 7919 + seq).randint(4096, 600 * 1024)
    return (struct.pack("<4sIII", b"FREC", tag, seq, n) * (n // 16 + 1))[:n]
"""
exec(RECORD)

# A program appending records through its name until the deadline; it prints "wrote N", fsyncs
# and closes, and prints "ok"; or "err CALL ERRNO", or "err short ..." for a short write.
APPENDER = RECORD + r"""
import os, sys, time
path, tag, seconds, seed = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
deadline, seq, call = time.monotonic() + seconds, 0, "open"
try:
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    call = "write"
    while time.monotonic() < deadline:
        data = record(tag, seq, seed)
        got = os.write(fd, data)
        if got != len(data):
            print("err short write %d of %d, record %d" % (got, len(data), seq), flush=True)
            sys.exit(1)
        seq += 1
    print("wrote %d" % seq, flush=True)
    call = "fsync"
    os.fsync(fd)
    call = "close"
    os.close(fd)
except OSError as e:
    print("err %s %d" % (call, e.errno), flush=True)
    sys.exit(1)
print("ok", flush=True)
"""


def records_faults(data, counts, seed):
    """Whether the file is a row of whole records, each program's (counts[tag] of them) in its
    order and none missing: None, or what is wrong."""
    at, bad = 0, []
    nexts, whole = [0] * len(counts), [0] * len(counts)  # each program's next record, and its whole ones
    while at < len(data):
        head = data[at:at + 16]
        fields = struct.unpack("<4sIII", head) if len(head) == 16 else None
        if not fields or fields[0] != b"FREC" or fields[1] >= len(counts):
            bad.append("at %#x: no record begins (%s)" % (at, "zeros" if not head.strip(b"\0") else repr(head)))
        else:
            _, tag, seq, n = fields
            want = record(tag, seq, seed)
            if seq != nexts[tag]:
                bad.append("at %#x: %s's record %d, after its record %d" % (at, TAGS[tag], seq, nexts[tag] - 1))
            elif data[at:at + n] != want:
                k = 0
                if len(bad) < 4:  # where it first differs, for the faults shown
                    k = next((i for i in range(min(n, len(data) - at)) if data[at + i] != want[i]), n)
                bad.append("at %#x: %s's record %d (%d bytes) differs from byte %d on" % (at, TAGS[tag], seq, n, k))
            else:
                nexts[tag], whole[tag] = seq + 1, whole[tag] + 1
                at += n
                continue
        # Past a fault: the next whole record (a stamp not the same as the 16 bytes before it), to
        # go on counting.
        nxt = data.find(b"FREC", at + 1)
        while nxt >= 0:
            f = struct.unpack("<4sIII", data[nxt:nxt + 16]) if nxt + 16 <= len(data) else None
            if f and f[1] < len(counts) and data[nxt - 16:nxt] != data[nxt:nxt + 16] and \
                    data[nxt:nxt + f[3]] == record(f[1], f[2], seed):
                nexts[f[1]] = f[2]
                break
            nxt = data.find(b"FREC", nxt + 1)
        at = nxt if nxt >= 0 else len(data)
    missing = ["%s's records: %d of %d whole in their places" % (TAGS[t], whole[t], c) for t, c in enumerate(counts)
               if whole[t] != c]
    if not bad and not missing:
        return None
    return "%d stretches are no whole record in its place%s%s" % (
        len(bad), ": " + "; ".join(bad[:4]) if bad else "", "; " + ", ".join(missing) if missing else "")


class FoldedWriters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def end_programs(self, fstype):
        """SIGKILL to every program still running (a step failed), each of which must end."""
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                if not gone_within(p.pid, SEEN):
                    self.faults.append("a program did not end at SIGKILL\n" + stuck(p.pid, fstype))
                    continue
            p.wait()
            if p.stdout:
                p.stdout.close()
        self.procs = []

    def unmount_within(self, mnt, fstype):
        """umount(2), which waits for the host to write the volume out: whether it ended within
        SEEN. A host that never ends it is killed (its connection aborted). The host's log must
        name no write buffer left taken (one that no call gave back)."""
        log_from = os.path.getsize(cf.HOST_LOG % fstype)
        umount = subprocess.Popen(["umount", mnt], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            out, _ = umount.communicate(timeout=SEEN)
        except subprocess.TimeoutExpired:
            cf.kill_hosts(mnt, fstype, cf.host_pids())
            umount.communicate()
            self.faults.append("the unmount did not end within %d s (the host was killed)" % SEEN)
            return False
        if umount.returncode != 0:
            self.faults.append("the unmount failed: %s" % out)
            cf.kill_hosts(mnt, fstype, cf.host_pids())
            return False
        cf.wait_hosts_gone()
        with open(cf.HOST_LOG % fstype, errors="replace") as f:
            f.seek(log_from)
            left = [re.sub(r"\x1b\[[0-9;]*m", "", line).strip() for line in f if LEFT_TAKEN in line]
        if left:
            self.faults.append("write buffers left taken at the unmount:\n    " + "\n    ".join(left))
        return True

    def check(self, dev, fstype, when):
        try:
            cf.fsck(dev, fstype)
        except AssertionError as e:
            self.faults.append("%s: %s" % (when, e))

    def read_by_another(self, path):
        """The file's bytes as a new program reads them, within the bound."""
        copy = "/tmp/folded-copy.bin"
        with open(copy, "wb") as out:
            r = subprocess.run(["cat", path], stdout=out, stderr=subprocess.PIPE, timeout=SEEN)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(copy, "rb") as f:
            return f.read()

    def look(self, path, want, when):
        fault = faults_in(self.read_by_another(path), want)
        if fault:
            self.faults.append("%s: %s" % (when, fault))

    def start(self, cmd, log, answers=True):
        """A program in a process group of its own, its errors to the log; its answers to a pipe."""
        with open(log, "w") as out:
            p = subprocess.Popen(cmd, stdout=subprocess.PIPE if answers else out, stderr=out, text=True,
                                 start_new_session=True)
        self.procs.append(p)
        return p

    def write_at_once(self, mnt, fstype, extra, names, serial):
        """The recorder keeps the pool short while the programs write; the file's blocks as
        their writes left them, by the model of their logs."""
        folder = os.path.join(mnt, "myfolder")
        os.close(os.open(os.path.join(folder, names[0]), os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644))
        with open(SHARED, "wb") as f:
            f.write(bytes(4))
        rec = self.start(cf.recorder(mnt, extra, "/tmp/folded.manifest", serial, "--channels", "2", "--parallel",
                                     "--no-events", "--events", "100000", "--first", str(serial),
                                     "--file-kib", str(RECORDING_KIB)),
                         "/tmp/folded-recorder.log", answers=False)
        # Units queued for the card hold every write buffer: the recorder's next ones wait.
        end = time.time() + SEEN
        while "normal" not in buffer_waits(fstype):
            self.assertIsNone(rec.poll(), "the recorder ended")
            self.assertLess(time.time(), end, "the recorder never waited for a write buffer")
            time.sleep(0.02)
        owners, seed = len(names) - 1, int(time.time())
        writers = [self.start([sys.executable, "-c", WRITER, os.path.join(folder, name),
                               "grow" if tag == 0 else "rewrite", str(tag), str(owners), str(tag - 1),
                               str(WRITE_SECONDS), "/tmp/folded-%d.log" % tag, str(MOST_BLOCKS), SHARED, str(seed)],
                              "/tmp/folded-%d.err" % tag)
                   for tag, name in enumerate(names)]
        # Whether the programs' writes waited for a write buffer: the fault's condition.
        waited, stop = [False], threading.Event()

        def watch():
            while not stop.is_set():
                waited[0] = waited[0] or "myfolder" in buffer_waits(fstype)
                stop.wait(0.05)

        answers = [[] for _ in writers]

        def answers_of(p, got):
            for line in p.stdout:
                got.append(line.strip())

        readers = [threading.Thread(target=answers_of, args=(p, got), daemon=True) for p, got in zip(writers, answers)]
        for t in readers + [threading.Thread(target=watch, daemon=True)]:
            t.start()
        # The recorder goes once every program has written (or ended): the fsyncs then wait only
        # for what is queued.
        end = time.time() + PROGRAM_BOUND
        while time.time() < end and not all(got or not t.is_alive() for t, got in zip(readers, answers)):
            time.sleep(0.05)
        rec.kill()
        if not gone_within(rec.pid, SEEN):
            self.faults.append("the recorder did not end at SIGKILL\n" + stuck(rec.pid, fstype))
        for t in readers:
            t.join(max(0, end - time.time()))
        stop.set()
        for tag, p in enumerate(writers):
            if readers[tag].is_alive():
                answers[tag].append("still waiting after %d s\n%s" % (PROGRAM_BOUND, stuck(p.pid, fstype)))
            with open("/tmp/folded-%d.err" % tag) as f:
                err = f.read()[-2000:]
            self.assertEqual(answers[tag][-1:], ["ok"], "program %s through %s: %s\n%s" % (
                TAGS[tag], names[tag], "; ".join(answers[tag]), err))
        self.assertTrue(waited[0], "no write of the programs waited for a write buffer: the pool was never short")
        logs = []
        for tag in range(len(names)):
            with open("/tmp/folded-%d.log" % tag) as f:
                logs.append([tuple(int(x) for x in line.split()) for line in f])
        want = model(logs, owners)
        print("%s, %s (seed %d): %d blocks, writes %s" % (
            fstype, "/".join(names), seed, len(want), ", ".join("%s %d" % (TAGS[t], len(l)) for t, l in enumerate(logs))),
            file=sys.stderr, flush=True)
        return want

    def append_at_once(self, mnt, names, seed):
        """The programs append records through their names; each one's count of records."""
        path = os.path.join(mnt, "myfolder", names[0])
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644))
        programs = [self.start([sys.executable, "-c", APPENDER, os.path.join(mnt, "myfolder", name), str(tag),
                                str(APPEND_SECONDS), str(seed)], "/tmp/folded-append-%d.err" % tag)
                    for tag, name in enumerate(names)]
        counts = []
        for tag, p in enumerate(programs):
            try:
                out, _ = p.communicate(timeout=PROGRAM_BOUND)
            except subprocess.TimeoutExpired:
                out = "still running after %d s" % PROGRAM_BOUND
            lines = out.split("\n")
            with open("/tmp/folded-append-%d.err" % tag) as f:
                err = f.read()[-2000:]
            self.assertIn("ok", lines, "program %s through %s: %s\n%s" % (TAGS[tag], names[tag], out.strip(), err))
            counts.append(int(lines[0].split()[1]))
        return counts

    def test_appends_through_folded_names_tear_no_record(self):
        names = ["a.log", "A.LOG"]
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                began, self.faults, counts, seed = time.time(), [], None, int(time.time())
                path = os.path.join(mnt, "myfolder", names[0])
                cf.card_mount(dev, mnt, fstype, "io_sched", env={"TRFS_FUSE_WRITE_KIBPS": str(CARD_KIBPS)})
                self.procs = []
                try:
                    counts = self.append_at_once(mnt, names, seed)
                    print("%s (seed %d): records %s" % (fstype, seed, ", ".join(
                        "%s %d" % (TAGS[t], c) for t, c in enumerate(counts))), file=sys.stderr, flush=True)
                    fault = records_faults(self.read_by_another(path), counts, seed)
                    if fault:
                        self.faults.append("read by a new program after every fsync and close: " + fault)
                except AssertionError as e:
                    self.faults.append(str(e))
                finally:
                    self.end_programs(fstype)
                    clean = self.unmount_within(mnt, fstype)
                if clean:
                    self.check(dev, fstype, "after the unmount")
                if counts is not None:
                    cf.card_mount(dev, mnt, fstype)
                    try:
                        fault = records_faults(self.read_by_another(path), counts, seed)
                        if fault:
                            self.faults.append("after a new mount: " + fault)
                        os.unlink(path)
                    except (AssertionError, OSError) as e:
                        self.faults.append("after a new mount: %s" % e)
                    finally:
                        self.unmount_within(mnt, fstype)
                    self.check(dev, fstype, "after the second unmount")
                print("%s, appends: %.0f s" % (fstype, time.time() - began), file=sys.stderr, flush=True)
                if self.faults:
                    self.fail("appends through %s:\n  %s" % (", ".join(names), "\n  ".join(self.faults)))

    def test_writers_through_folded_names_lose_nothing(self):
        for dev, mnt, fstype, extra in cf.VOLUMES:
            for k, (form, names) in enumerate(FORMS):
                with self.subTest(fstype=fstype, form=form):
                    began, self.faults, want = time.time(), [], None
                    path = os.path.join(mnt, "myfolder", names[0])
                    cf.card_mount(dev, mnt, fstype, "io_sched", env={"TRFS_FUSE_WRITE_KIBPS": str(CARD_KIBPS)})
                    self.procs = []
                    try:
                        want = self.write_at_once(mnt, fstype, extra, names, 1 + 10000 * k)
                        self.look(path, want, "read by a new program after every fsync and close")
                    except AssertionError as e:  # a step that failed: after what was seen so far
                        self.faults.append(str(e))
                    finally:
                        self.end_programs(fstype)
                        clean = self.unmount_within(mnt, fstype)
                    if clean:
                        self.check(dev, fstype, "after the unmount")
                    if want is not None:
                        cf.card_mount(dev, mnt, fstype)
                        try:
                            self.look(path, want, "after a new mount")
                            os.unlink(os.path.join(mnt, "myfolder", names[0].upper()))
                        except (AssertionError, OSError) as e:
                            self.faults.append("after a new mount: %s" % e)
                        finally:
                            self.unmount_within(mnt, fstype)
                        self.check(dev, fstype, "after the second unmount")
                    print("%s, %s: %.0f s" % (fstype, form, time.time() - began), file=sys.stderr, flush=True)
                    if self.faults:
                        self.fail("%s through %s:\n  %s" % (form, ", ".join(names), "\n  ".join(self.faults)))


if __name__ == "__main__":
    unittest.main()
