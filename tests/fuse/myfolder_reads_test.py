"""A read of a `myfolder` file open for writing sees every write that returned: on both volumes
served by the FUSE host, a table of write patterns (holes, overwrites, rewrites below the unit
being filled, unit boundaries, past the end) is played on one descriptor opened O_RDWR on a new
file. After each write, the writer's own pread of the whole file and its fstat, and another
program's open, read and stat, give exactly the bytes and the size the writes so far make;
the same after an fsync, and after the close. Then fio's sequential 4 KiB write job that
verifies each block as soon as it is written, where fio is installed. Every process is bounded
in time."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 120  # seconds: every pattern on one volume, on a loaded machine
KIB = 1 << 10
MIB = 1 << 20

# Each pattern: its writes as (position, length); the n-th write's bytes are n + 1. The write
# unit is 128 KiB (v2) and 256 KiB (v1).
PATTERNS = [
    ("one 4 KiB write", [(0, 4 * KIB)]),
    ("an overwrite inside the unit", [(0, 200 * KIB), (50 * KIB, 100 * KIB)]),
    ("4 KiB past the end of an empty file", [(MIB, 4 * KIB)]),
    ("a rewrite below the unit being filled", [(0, 300 * KIB), (100 * KIB, 4 * KIB)]),
    ("a hole inside the unit", [(0, 4 * KIB), (64 * KIB, 4 * KIB), (20 * KIB, 1)]),
    ("a write across unit boundaries", [(0, 10 * KIB), (120 * KIB, 300 * KIB)]),
    ("appends of odd sizes", [(0, 1000), (1000, 129 * KIB), (1000 + 129 * KIB, 257 * KIB)]),
    ("rewrites of written and buffered bytes", [(0, 600 * KIB), (10 * KIB, 4 * KIB), (500 * KIB, 150 * KIB),
                                                (0, 1)]),
    ("a write past the end of a written file", [(0, 100 * KIB), (700 * KIB, 3 * KIB)]),
]

# Another program: for each path on its input, the file read through a descriptor of its own
# and its stat: {"len", "size", "sum"}.
READER = r"""
import hashlib, json, os, sys
for line in sys.stdin:
    path = line.strip()
    with open(path, "rb") as f:
        data = f.read()
    print(json.dumps({"len": len(data), "size": os.stat(path).st_size, "sum": hashlib.sha1(data).hexdigest()}),
          flush=True)
"""

# The writer: plays every pattern on a new file of the folder, checks after each write, after
# the fsync and after the close, and prints its findings as JSON (empty: all held).
WRITER = r"""
import hashlib, json, os, subprocess, sys
folder, patterns, reader = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
other = subprocess.Popen([sys.executable, "-c", reader], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
faults = []
def look(label, path, fd, want):
    if fd is not None:
        own = os.pread(fd, len(want) + 4096, 0)
        size = os.fstat(fd).st_size
        if own != want or size != len(want):
            first = next((i for i in range(min(len(own), len(want))) if own[i] != want[i]), min(len(own), len(want)))
            faults.append("%s: own read %d bytes (first wrong at %d), fstat %d, want %d" %
                          (label, len(own), first, size, len(want)))
    other.stdin.write(path + "\n")
    other.stdin.flush()
    got = json.loads(other.stdout.readline())
    if got["sum"] != hashlib.sha1(want).hexdigest() or got["size"] != len(want):
        faults.append("%s: other program read %d bytes, stat %d, want %d" % (label, got["len"], got["size"], len(want)))
for k, (name, writes) in enumerate(patterns):
    path = os.path.join(folder, "pattern%02d.bin" % k)
    fd = os.open(path, os.O_CREAT | os.O_RDWR | os.O_TRUNC, 0o644)
    want = bytearray()
    for n, (pos, length) in enumerate(writes):
        data = bytes([n + 1]) * length
        done = os.pwrite(fd, data, pos)
        if done != length:
            faults.append("%s: write %d answered %d of %d" % (name, n, done, length))
        if len(want) < pos + length:
            want.extend(bytes(pos + length - len(want)))
        want[pos:pos + length] = data
        look("%s, after write %d" % (name, n), path, fd, bytes(want))
    os.fsync(fd)
    look("%s, after fsync" % name, path, fd, bytes(want))
    os.pwrite(fd, b"\xee" * 5000, len(want))
    want.extend(b"\xee" * 5000)
    look("%s, after a write past the fsync" % name, path, fd, bytes(want))
    os.close(fd)
    look("%s, after close" % name, path, None, bytes(want))
other.stdin.close()
other.wait()
print(json.dumps(faults))
"""

FIO = ["fio", "--name=verify", "--rw=write", "--bs=4k", "--size=1m", "--verify=crc32c", "--verify_backlog=1"]


class MyfolderReads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def each_volume(self, check):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    check(mnt)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)

    def test_every_write_that_returned_is_read_back(self):
        def check(mnt):
            out = cf.run([sys.executable, "-c", WRITER, os.path.join(mnt, "myfolder"), json.dumps(PATTERNS), READER],
                         timeout=BOUND).stdout
            faults = json.loads(out)
            self.assertEqual(faults, [], "\n".join(faults))
        self.each_volume(check)

    @unittest.skipIf(shutil.which("fio") is None, "fio is not installed")
    def test_fio_verifies_each_block_as_it_is_written(self):
        def check(mnt):
            r = subprocess.run(FIO + ["--directory=" + os.path.join(mnt, "myfolder")], capture_output=True, text=True,
                               timeout=BOUND)
            self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.each_volume(check)


if __name__ == "__main__":
    unittest.main()
