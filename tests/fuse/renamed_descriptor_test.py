"""A descriptor kept past its opener's close reaches the file it opened, whatever renames came
between: on both volumes served by the FUSE host, a process opens file A for reading and
writing (a recording in `normal`, or a file in `myfolder`), keeps a second descriptor of it (a
dup(), or a forked child's inherited one), and another process renames A to A2 and then B to A.
The opener closes its own descriptor; the descriptor left reads A2's bytes, writes over its
start and closes (answer 0, the file keeps its size). A2 holds the bytes written, and B (now
named A) is untouched. Both volumes check clean."""
import fcntl
import hashlib
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

# SET_CAM_STATUS of each variant: _IOW('r', base + 4, 20 bytes).
CAM_STATUS = {"trfs": 0x401472A4, "trfs2": 0x401472B4}
SIZE = 131072
BOUND = 60  # seconds; far beyond what these steps take on a loaded machine

# The opener: opens the file, keeps a second descriptor (dup, or a forked child's), "ready"; on
# a line from its input closes its own descriptor, and the one left reads the whole file, writes
# over its first part and closes: "done <the bytes read> <close answer>".
OPENER = r"""
import hashlib, os, sys
path, keep, size = sys.argv[1], sys.argv[2], int(sys.argv[3])

def finish(fd):
    back = os.pread(fd, size + 1, 0)
    os.pwrite(fd, b"\x02" * (size // 2), 0)
    try:
        os.close(fd)
        rc = 0
    except OSError as e:
        rc = e.errno
    return "%s %d" % (hashlib.sha256(back).hexdigest(), rc)

fd = os.open(path, os.O_RDWR)
if keep == "dup":
    kept = os.dup(fd)
else:
    go_r, go_w = os.pipe()
    out_r, out_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(go_w)
        os.read(go_r, 1)
        os.write(out_w, finish(fd).encode())
        os._exit(0)
    os.close(go_r)
    os.close(out_w)
print("ready", flush=True)
sys.stdin.readline()
os.close(fd)
if keep == "dup":
    result = finish(kept)
else:
    os.write(go_w, b"g")
    result = os.read(out_r, 128).decode()
    os.waitpid(child, 0)
print("done " + result, flush=True)
"""


class RenamedDescriptor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def kept_past_rename(self, mnt, fstype, folder, keep, serial):
        if folder == "normal":
            d = os.open(mnt + "/normal", os.O_RDONLY)
            try:
                fcntl.ioctl(d, CAM_STATUS[fstype], struct.pack("<5i", 1, 0, 0, 0, 0))
            finally:
                os.close(d)
            names = ["2024_0101_%06d_A_F_N.mp4" % (serial + i) for i in range(3)]
        else:
            names = ["%s%d.bin" % (n, serial) for n in ("b", "a", "a2")]
        b, a, a2 = (os.path.join(mnt, folder, n) for n in names)
        mine, other = b"\x01" * SIZE, b"\x03" * SIZE
        for path, data in ((a, mine), (b, other)):
            with open(path, "wb") as f:
                f.write(data)
        opener = subprocess.Popen([sys.executable, "-c", OPENER, a, keep, str(SIZE)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(opener.stdout.readline().strip(), "ready")
            os.rename(a, a2)
            os.rename(b, a)
            opener.stdin.write("go\n")
            opener.stdin.flush()
            out, _ = opener.communicate(timeout=BOUND)
        finally:
            if opener.poll() is None:
                opener.kill()
                opener.wait()
        self.assertEqual(out.split(), ["done", hashlib.sha256(mine).hexdigest(), "0"],
                         "the descriptor left reads its own file and closes")
        self.assertEqual(os.stat(a2).st_size, SIZE, "the size after the last close")
        with open(a2, "rb") as f:
            self.assertTrue(f.read() == b"\x02" * (SIZE // 2) + mine[SIZE // 2:], "A2 holds what was written")
        with open(a, "rb") as f:
            self.assertTrue(f.read() == other, "B (now A) is untouched")

    def test_a_kept_descriptor_reaches_its_own_file(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            cf.card_mount(dev, mnt, fstype)
            try:
                serial = 1
                for folder in ("normal", "myfolder"):
                    for keep in ("dup", "fork"):
                        with self.subTest(fstype=fstype, folder=folder, keep=keep):
                            self.kept_past_rename(mnt, fstype, folder, keep, serial)
                        serial += 3
            finally:
                cf.unmount(mnt)
                cf.wait_hosts_gone()
            cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
