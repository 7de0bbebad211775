"""A write that finds room for part of its bytes answers their count, and ENOSPC only when it
took none: on both volumes served by the FUSE host, `myfolder` is filled by one file, which is
then cut by 640 KiB (a partly removed file: less room than one 1 MiB write). Another program
appends 1 MiB writes, each of its own byte, to a file there until one answers ENOSPC: every
count answered is in the file and no more, the answer ENOSPC leaves the file as it was. The
program then frees room (the filler cut by 4 MiB more) and appends the rest of its bytes: the
file reads back as exactly what the writes answered, with no byte twice, and the volume checks
clean. Every process is bounded in time."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 300  # seconds: the filling of the larger volume's user folder, on a loaded machine
MIB = 1 << 20

# Fills the file with 8 MiB writes until one answers an error (a short count goes on); its
# size after the close, whatever the close answers.
FILL = r"""
import os, sys
path = sys.argv[1]
fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
data = b"\x5a" * (8 << 20)
try:
    while True:
        os.write(fd, data)
except OSError:
    pass
try:
    os.close(fd)
except OSError:
    pass
print(os.stat(path).st_size)
"""

# Appends 1 MiB writes (the n-th of byte n) until one answers ENOSPC; with "resume", the
# filler is then cut by 4 MiB and the rest of the short write's bytes and one more MiB are
# appended. Prints the answers and the close's as JSON: [[byte, asked, answer], ...], close.
APPEND = r"""
import errno, json, os, sys
path, filler, resume = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_APPEND, 0o644)
answers = []
def write(byte, size):
    try:
        n = os.write(fd, bytes([byte]) * size)
    except OSError as e:
        n = -e.errno
    answers.append([byte, size, n])
    return n
byte = 1
while byte < 250:
    n = write(byte, 1 << 20)
    if n == -errno.ENOSPC:
        break
    assert n >= 0, n
    byte += 1
if resume:
    os.truncate(filler, os.stat(filler).st_size - (4 << 20))
    short = [a for a in answers if 0 < a[2] < a[1]]
    if short:
        write(short[0][0], short[0][1] - short[0][2])
    write(byte + 1, 1 << 20)
try:
    os.close(fd)
    closed = 0
except OSError as e:
    closed = -e.errno
print(json.dumps([answers, closed]))
"""


def py(code, *args):
    return cf.run([sys.executable, "-c", code] + [str(a) for a in args], timeout=BOUND).stdout


class ShortWrite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def check(self, mnt):
        folder = os.path.join(mnt, "myfolder")
        filler, path = os.path.join(folder, "filler.bin"), os.path.join(folder, "clip.bin")
        size = int(py(FILL, filler))
        os.truncate(filler, size - 640 * 1024)
        answers, closed = json.loads(py(APPEND, path, filler, "1"))
        self.assertEqual(closed, 0, answers)
        failed = [a for a in answers if a[2] < 0]
        self.assertEqual(len(failed), 1, answers)
        self.assertEqual(failed[0][2], -28, answers)
        want = b"".join(bytes([b]) * n for b, _, n in answers if n > 0)
        with open(path, "rb") as f:
            got = f.read()
        self.assertEqual(len(got), len(want), answers)
        self.assertTrue(got == want, "the file is not what the writes answered: %s" % answers)
        self.assertTrue(any(0 < a[2] < a[1] for a in answers), "no write found part of its room: %s" % answers)

    def test_a_write_that_finds_part_of_its_room(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    self.check(mnt)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
