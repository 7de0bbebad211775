"""A read racing a truncate of the same recording, on both volumes served by the FUSE host:
one process reads a closed recording to its end while another truncates it to 4 KiB by name,
on fresh recordings, a few hundred rounds. Every read gives the recording's first bytes (all
of them, or fewer when the truncation came first; past the cut a block may read as zeros),
every truncation succeeds, the host lives through it all, and the volume then checks clean.
Runs in a device box; the host of make test's build has AddressSanitizer, which ends it at a
use of freed memory (its log has the report)."""
import hashlib
import os
import random
import select
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

ROUNDS = 200  # recordings per volume, each read and truncated once
FILE_KIB = 128
CUT = 4096
SEED = 7
ROUND_BOUND = 20.0  # seconds: a round still running then is a hang
M64 = (1 << 64) - 1


def recorded_bytes(path, n):
    """The first n bytes trfs_recorder writes to the recording at path (its pseudo-random
    stream, from the seed, the serial and the channel in the name)."""
    serial, channel = os.path.basename(path).split("_")[2], os.path.basename(path).split("_")[4]
    x = ((SEED * 0x9E3779B97F4A7C15) ^ (int(serial) * 131 + "FRS".index(channel) + 1)) & M64
    words = []
    for _ in range((n + 7) // 8):
        x ^= (x << 13) & M64
        x ^= x >> 7
        x ^= (x << 17) & M64
        words.append(x)
    return struct.pack("<%dQ" % len(words), *words)[:n]


def read_to_end(path):
    with open(path, "rb", buffering=0) as f:
        out = bytearray()
        while True:
            chunk = f.read(64 * 1024)
            if not chunk:
                return bytes(out)
            out += chunk


def reader(path, _rng):
    """Reads the recording to its end: its first bytes, all of them or fewer. A block past the
    cut may read as zeros: the running kernel fills the rest of a page the host answered short
    (past the new end) and may copy it out under the size it knew before the truncation."""
    data = read_to_end(path)
    if len(data) > FILE_KIB * 1024:
        return "read %d bytes, more than were recorded" % len(data)
    want = recorded_bytes(path, len(data))
    for at in range(0, len(data), 4096):
        block = data[at:at + 4096]
        if block != want[at:at + 4096] and (at < CUT or block.count(0) != len(block)):
            return "read %d bytes: the block at %d is not the recording's" % (len(data), at)
    return "ok %d" % len(data)


def truncator(path, rng):
    time.sleep(rng.uniform(0, 0.002))  # into the read, at a different point each round
    os.truncate(path, CUT)
    return "ok"


class Worker:
    """A process of its own that runs its step on each path it is sent and answers one line."""

    def __init__(self, step, seed):
        cmd_r, self.cmd = os.pipe()
        self.out, out_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self.cmd)
            os.close(self.out)
            rng = random.Random(seed)
            with os.fdopen(cmd_r) as cmds, os.fdopen(out_w, "w") as out:
                for line in cmds:
                    try:
                        answer = step(line.rstrip("\n"), rng)
                    except Exception as e:  # noqa: BLE001 (the round's failure, told to the test)
                        answer = "error %r" % e
                    out.write(answer.replace("\n", " ") + "\n")
                    out.flush()
            os._exit(0)
        os.close(cmd_r)
        os.close(out_w)
        self.pending = b""

    def send(self, path):
        os.write(self.cmd, (path + "\n").encode())

    def answer(self, deadline):
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.out], [], [], left)[0]:
                return None
            chunk = os.read(self.out, 4096)
            if not chunk:
                return "ended"
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def stop(self):
        os.close(self.cmd)
        os.kill(self.pid, 9)  # idle, or stuck in a round that failed
        os.waitpid(self.pid, 0)
        os.close(self.out)


def host_log(fstype):
    with open("/tmp/%s-host.log" % fstype, errors="replace") as f:
        return f.read()[-4000:]


class ReadAgainstTruncate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def race(self, dev, mnt, fstype, extra):
        manifest = "/tmp/%s-rt.manifest" % fstype
        if os.path.exists(manifest):
            os.unlink(manifest)
        cf.card_mount(dev, mnt, fstype)
        workers = []
        start = time.monotonic()
        try:
            cf.run(cf.recorder(mnt, extra, manifest, SEED, "--no-events", "--events", str(ROUNDS // 2),
                               "--file-kib", str(FILE_KIB), "--chunk-kib", "64"))
            with open(manifest) as f:
                recordings = [line.split("  ", 1) for line in f.read().splitlines() if line]
            self.assertEqual(len(recordings), ROUNDS)
            # The test's copy of the recorder's bytes, checked once against what it wrote.
            self.assertEqual(hashlib.sha256(recorded_bytes(recordings[0][1], FILE_KIB * 1024)).hexdigest(),
                             recordings[0][0])
            recorded = time.monotonic()
            workers = [Worker(reader, SEED), Worker(truncator, SEED + 1)]
            short = 0
            for n, (_, path) in enumerate(recordings, 1):
                for w in workers:
                    w.send(path)
                deadline = time.monotonic() + ROUND_BOUND
                read, cut = (w.answer(deadline) for w in workers)
                if read is None or cut is None:
                    cf.abort_connections(mnt)
                    self.fail("round %d (%s) still running after %d s: read %s, truncate %s\n%s" %
                              (n, path, ROUND_BOUND, read, cut, host_log(fstype)))
                self.assertTrue(read.startswith("ok") and cut == "ok",
                                "round %d (%s): read: %s; truncate: %s\n%s" % (n, path, read, cut, host_log(fstype)))
                short += int(read.split()[1]) < FILE_KIB * 1024
            print("%s: recorded in %.1f s; %d rounds in %.1f s, %d reads cut short" %
                  (fstype, recorded - start, ROUNDS, time.monotonic() - recorded, short), flush=True)
            self.assertTrue(cf.host_pids(), "the host is gone")
            for _, path in recordings:
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), recorded_bytes(path, CUT), path)
        finally:
            for w in workers:
                w.stop()
            cf.unmount(mnt)
            cf.wait_hosts_gone()
        cf.fsck(dev, fstype)

    def test_read_racing_truncate(self):
        for dev, mnt, fstype, extra in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                self.race(dev, mnt, fstype, extra)


if __name__ == "__main__":
    unittest.main()
