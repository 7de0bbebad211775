"""Writers killed while their writes wait in the file system leave no cluster outside a chain:
on both volumes served by the FUSE host, rounds of three writer processes, each writing a file of
its own in `myfolder` in chunks of 128 KiB (as the recorder writes), die of SIGKILL at a random
moment while readers, listings and fsyncs keep the volume's locks busy (so that a write is often
waiting for one when the signal comes). Each file is then read back whole, as far as its size
goes, and removed or cut. After a clean unmount the device's check (`fsck.trfs`, `fsck.trfs2`
without repair) finds nothing to correct, and the image tool finds every cluster in use in a
file's or folder's chain.

A writer killed again and again beside programs that share its file costs them nothing: on each
volume, with `io_sched` and without, the card slowed (the host's TRFS_FUSE_WRITE_KIBPS) and
another program appending to a file of its own (so that the file system's locks are often
waited for), programs B and C and the killed program K write stamped 4 KiB blocks into one
`myfolder` file, each in block groups of its own: rewrites below the write unit (the update
buffer, which the next program's rewrite displaces), writes in and past it (the write buffer,
which fills). K is SIGKILLed every 0.3 to 1.5 s and started again, so that its write is often
the one that flushes the others' bytes when the signal comes. B's and C's calls never fail (no
EINTR for a signal they did not get, at a write, fsync or close), and every block holds its
last answered write (K's unanswered last write may be there or not) through a new open after
the closes and after a new mount; the volume checks clean. Some of the kills must have ended a
flush's wait (the host's log says so), or the run showed nothing, and fails."""
import os
import random
import re
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from waiting_calls_test import gone_within, stuck  # noqa: E402

ROUNDS = int(os.environ.get("KILLED_WRITER_ROUNDS", "25"))
WRITERS = 3
CHUNK = 128 << 10
IMAGE_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "trfs", "trfs_image.py")

# A writer: its file created, "ready", then chunks of 128 KiB until killed (or 4 MiB).
WRITER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644)
chunk = bytes(range(256)) * 512
print("ready", flush=True)
for _ in range(32):
    os.write(fd, chunk)
os.close(fd)
"""

# Keeps the volume's locks busy: reads every file of myfolder, lists, fsyncs a file of its own.
BUSY = r"""
import os, sys, time
folder, own = sys.argv[1], sys.argv[2]
fd = os.open(own, os.O_CREAT | os.O_WRONLY, 0o644)
while True:
    for n in os.listdir(folder):
        try:
            with open(os.path.join(folder, n), "rb") as f:
                while f.read(1 << 16):
                    pass
        except OSError:
            pass
    os.pwrite(fd, b"x" * 4096, 0)
    os.fsync(fd)
"""


SHARED_SECONDS = float(os.environ.get("KILLED_WRITER_SHARED_SECONDS", "11"))  # each volume, each mode
SHARED_KIBPS = 1024  # the slowed card: a unit of the appender holds s_lock for 1/8 s or more
BLOCK, GROUP, BLOCKS = 4096, 4, 512  # the shared file: 2 MiB at most, in groups of 4 blocks
TAGS = "BCK"
BOUND = 60  # seconds: a program's end, its fsync and close behind the slowed card, an unmount

# A program of the shared file: runs of 1 to 4 stamped blocks inside its own groups (group %
# owners == own), an fsync after a write now and then (`fsyncs`: its chance), a pause of up to
# `pause` seconds after each. Each write is logged "try SEQ FIRST COUNT" before the
# call and "done SEQ BYTES" once it answered (for K, killed at any moment, the log says which
# writes answered). After `seconds` (none: until killed) it fsyncs and closes: "ok", or "err
# CALL ERRNO" at the first failure.
SHARING = r"""
import os, random, struct, sys, time
BLOCK, GROUP, BLOCKS = 4096, 4, %d
path, tag, owners, own, seconds, log, seq, seed, pause, fsyncs = sys.argv[1:11]
tag, owners, own, seconds, seq = int(tag), int(owners), int(own), float(seconds), int(seq)
pause, fsyncs = float(pause), float(fsyncs)
rnd = random.Random(int(seed))
mine = [g for g in range(BLOCKS // GROUP) if g %% owners == own]
out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
call = "open"
try:
    fd = os.open(path, os.O_RDWR)
    print("ready", flush=True)
    deadline = time.monotonic() + seconds
    while seconds <= 0 or time.monotonic() < deadline:
        at = rnd.randrange(GROUP)
        first, count = rnd.choice(mine) * GROUP + at, rnd.randint(1, GROUP - at)
        data = b"".join(struct.pack("<4sIII", b"SHRD", tag, first + i, seq) * (BLOCK // 16) for i in range(count))
        os.write(out, b"try %%d %%d %%d\n" %% (seq, first, count))
        call = "pwrite"
        got = os.pwrite(fd, data, first * BLOCK)
        os.write(out, b"done %%d %%d\n" %% (seq, got))
        if got != len(data):
            print("err short-pwrite %%d of %%d" %% (got, len(data)), flush=True)
            sys.exit(1)
        seq += 1
        if rnd.random() < fsyncs:
            call = "fsync"
            os.fsync(fd)
        if pause:
            time.sleep(rnd.uniform(0, pause))
    call = "fsync"
    os.fsync(fd)
    call = "close"
    os.close(fd)
except OSError as e:
    print("err %%s %%d" %% (call, e.errno), flush=True)
    sys.exit(1)
print("ok", flush=True)
""" % BLOCKS

# Another program's appends, 128 KiB at a time, to a file of its own (started anew every 4 MiB):
# its units keep s_lock busy on the slowed card.
APPENDER = r"""
import os, sys
chunk = b"n" * (128 << 10)
while True:
    fd = os.open(sys.argv[1], os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644)
    for _ in range(32):
        os.write(fd, chunk)
    os.close(fd)
"""

# The glue's lines for a killed caller's wait in a flush of a myfolder unit: for s_lock (the
# unit write's, or a write buffer's own), for the core's lock (its allocation), for the write
# queue's lock.
FLUSH_KILLED = re.compile(r"(__trfs2?_sync_write|mux_buf_flush_wbuf|trfs2?_alloc_clusters) : "
                          r"mutex_lock_killable\(\) failed")


def allowed_values(logs):
    """Each block's allowed contents, a set of (program, write number), None for zeros: its last
    answered write; an unanswered write of it since (K killed in the call) may be there too."""
    allowed = [{None} for _ in range(BLOCKS)]
    for tag, lines in logs:
        tried = {}
        for line in lines:
            f = line.split()
            if f[0] == "try":
                tried[int(f[1])] = (int(f[2]), int(f[3]))
                continue
            if f[0] != "done" or int(f[1]) not in tried:
                continue
            seq = int(f[1])
            first, count = tried.pop(seq)
            whole = int(f[2]) // BLOCK
            for b in range(first, first + count):
                if b < first + whole:
                    allowed[b] = {(tag, seq)}
                else:
                    allowed[b].add((tag, seq))
        for seq, (first, count) in tried.items():
            for b in range(first, first + count):
                allowed[b].add((tag, seq))
    return allowed


def write_name(v):
    return "nothing" if v is None else "%s's write %d" % (TAGS[v[0]] if 0 <= v[0] < len(TAGS) else "junk", v[1])


def shared_faults(data, allowed):
    """The blocks that hold what no answered write left there, in words."""
    faults = []
    zero = bytes(16)
    for b in range(BLOCKS):
        block = data[b * BLOCK:(b + 1) * BLOCK]
        seen = set()
        for i in range(0, BLOCK, 16):
            piece = block[i:i + 16]
            if len(piece) < 16 or piece == zero:
                seen.add(None)
                continue
            magic, tag, blk, seq = struct.unpack("<4sIII", piece)
            seen.add((tag, seq) if magic == b"SHRD" and blk == b else (-1, 0))
        wrong = seen - allowed[b]
        if wrong:
            faults.append("block %d: want %s, got %s" % (b, " or ".join(sorted(write_name(v) for v in allowed[b])),
                                                         ", ".join(sorted(write_name(v) for v in wrong))))
    return faults


class KilledWriter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()
        cf.mount_all()

    def test_a_killed_writer_costs_the_programs_sharing_its_file_nothing(self):
        rng = random.Random(int(os.environ.get("KILLED_WRITER_SEED", "5")))
        faults, flush_kills = [], {}
        # One volume at a time: a host's end is waited for before its card is mounted again.
        for _, mnt, _, _ in cf.VOLUMES:
            cf.unmount(mnt)
        cf.wait_hosts_gone()
        for dev, mnt, fstype, _ in cf.VOLUMES:
            for options in ("io_sched", None):
                mode = "%s%s" % (fstype, ", io_sched" if options else "")
                log_from = os.path.getsize(cf.HOST_LOG % fstype) if os.path.exists(cf.HOST_LOG % fstype) else 0
                cf.card_mount(dev, mnt, fstype, options, env={"TRFS_FUSE_WRITE_KIBPS": str(SHARED_KIBPS)})
                path = "%s/myfolder/shared.bin" % mnt
                allowed, step_faults = self.share(rng, mnt, fstype, path)
                faults += ["%s: %s" % (mode, f) for f in step_faults]
                with open(path, "rb") as f:
                    faults += ["%s, after the closes: %s" % (mode, f) for f in shared_faults(f.read(), allowed)[:10]]
                cf.unmount(mnt)
                cf.wait_hosts_gone()
                with open(cf.HOST_LOG % fstype, errors="replace") as f:
                    f.seek(log_from)
                    log = f.read()
                flush_kills[mode] = len(FLUSH_KILLED.findall(log))
                if "still taken at the unmount" in log:
                    faults.append("%s: a write buffer left taken at the unmount" % mode)
                cf.card_mount(dev, mnt, fstype)
                with open(path, "rb") as f:
                    faults += ["%s, after a new mount: %s" % (mode, f) for f in shared_faults(f.read(), allowed)[:10]]
                os.unlink(path)
                os.unlink("%s/myfolder/appender.bin" % mnt)
                cf.unmount(mnt)
                cf.wait_hosts_gone()
                try:
                    cf.fsck(dev, fstype)
                except AssertionError as e:
                    faults.append("%s: %s" % (mode, e))
        cf.mount_all()
        print("kills that ended a flush's wait: %s" % flush_kills, flush=True)
        self.assertEqual(faults, [], "\n".join(faults))
        # Where a kill lands is the machine's timing: on a loaded one a volume's runs may see none
        # (the glue test plays each variant's case at a hook), but the run as a whole must.
        self.assertGreater(sum(flush_kills.values()), 0, "no kill ended a flush's wait: the run showed nothing")

    def share(self, rng, mnt, fstype, path):
        """B, C and K write the shared file for SHARED_SECONDS, K killed again and again beside
        the appender: each block's allowed contents, and the faults seen."""
        faults = []
        fd = os.open(path, os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644)
        os.close(fd)
        logs = ["/tmp/shared-%s.log" % t for t in TAGS]
        for log in logs:
            if os.path.exists(log):
                os.unlink(log)
        appender = subprocess.Popen([sys.executable, "-c", APPENDER, "%s/myfolder/appender.bin" % mnt])

        def start(tag, seconds, seq):
            return subprocess.Popen([sys.executable, "-c", SHARING, path, str(tag), "3", str(tag), str(seconds),
                                     logs[tag], str(seq), str(rng.randrange(1 << 30)),
                                     # B and C pause between their writes and fsync now and
                                     # then: the kernel lets one write of a file's node at a
                                     # time through, and K's must often be the one the file
                                     # system holds when it is killed.
                                     "0" if tag == 2 else "0.4", "0" if tag == 2 else "0.1"],
                                    stdout=subprocess.PIPE, text=True)
        others = [start(0, SHARED_SECONDS, 0), start(1, SHARED_SECONDS, 0)]
        end = time.monotonic() + SHARED_SECONDS
        kills = 0
        try:
            while time.monotonic() < end:
                k = start(2, 0, kills * 1000000)
                if k.stdout.readline().strip() != "ready":
                    faults.append("K did not start")
                time.sleep(rng.uniform(0.3, 1.5))
                k.send_signal(signal.SIGKILL)
                kills += 1
                if not gone_within(k.pid, BOUND):
                    faults.append("K did not end at SIGKILL\n" + stuck(k.pid, fstype))
                k.wait()
                k.stdout.close()
            for tag, p in enumerate(others):
                try:
                    out, _ = p.communicate(timeout=BOUND)
                except subprocess.TimeoutExpired:
                    faults.append("%s still runs after %d s\n%s" % (TAGS[tag], BOUND, stuck(p.pid, fstype)))
                    p.kill()
                    out, _ = p.communicate()
                if "ok" not in out.split():
                    faults.append("%s: %s" % (TAGS[tag], out.strip().splitlines()[-1:] or "no answer"))
        finally:
            for p in others + [appender]:
                if p.poll() is None:
                    p.kill()
                p.wait()
        lines = []
        for tag, log in enumerate(logs):
            with open(log) as f:
                lines.append((tag, f.read().splitlines()))
        return allowed_values(lines), faults

    def test_killed_writers_lose_no_cluster(self):
        rng = random.Random(int(os.environ.get("KILLED_WRITER_SEED", "5")))
        busy = []
        try:
            for _, mnt, _, _ in cf.VOLUMES:
                for k in range(2):
                    busy.append(subprocess.Popen([sys.executable, "-c", BUSY, mnt + "/myfolder",
                                                  "%s/busy%d.bin" % (mnt, k)]))
            for r in range(ROUNDS):
                for _, mnt, _, _ in cf.VOLUMES:
                    self.round(rng, mnt, r)
        finally:
            for p in busy:
                p.kill()
                p.wait()
        for _, mnt, _, _ in cf.VOLUMES:
            for k in range(2):
                os.unlink("%s/busy%d.bin" % (mnt, k))
            cf.unmount(mnt)
        cf.wait_hosts_gone()
        faults = []
        for dev, _, fstype, _ in cf.VOLUMES:
            r = cf.run(["fsck." + fstype, dev], check=False)
            if r.returncode != 0 or "result = OK" not in r.stdout:
                found = [line for line in r.stdout.splitlines() if "[fsck]" in line or "failed" in line]
                faults.append("fsck.%s exit %d:\n%s" % (fstype, r.returncode, "\n".join(found[-20:])))
            r = cf.run([sys.executable, IMAGE_TOOL, "recount", "--image", dev, "--variant",
                        "1" if fstype == "trfs" else "2"], check=False)
            if r.returncode != 0:
                faults.append("%s recount:\n%s" % (fstype, r.stdout[-2000:]))
        self.assertEqual(faults, [], "\n".join(faults))

    def round(self, rng, mnt, r):
        paths = ["%s/myfolder/kw%d_%d.bin" % (mnt, r, w) for w in range(WRITERS)]
        procs = [subprocess.Popen([sys.executable, "-c", WRITER, p], stdout=subprocess.PIPE, text=True)
                 for p in paths]
        for p in procs:
            self.assertEqual(p.stdout.readline().strip(), "ready")
        time.sleep(rng.uniform(0.02, 0.6))
        for p in procs:
            p.send_signal(signal.SIGKILL)
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.fail("a writer killed in %s lives on" % mnt)
            p.stdout.close()
        chunk = bytes(range(256)) * 512
        for path in paths:
            with open(path, "rb") as f:
                data = f.read()
            whole, part = divmod(len(data), CHUNK)
            self.assertEqual(data, chunk * whole + chunk[:part], "%s: bytes no writer wrote" % path)
            if rng.random() < 0.5:
                os.unlink(path)
            else:
                os.truncate(path, rng.randrange(0, min(len(data), 1 << 20) + 1))  # (the folder keeps room)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
