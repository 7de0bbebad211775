"""A full `myfolder` is heard at the write: on both volumes served by the FUSE host, `myfolder`
is filled by one file, which is then cut by a few allocation units. statvfs of the folder
counts that room; another program then writes small files (1-16 KiB, one write each, as tar x
does) until a write answers ENOSPC. Exactly as many files fit as statvfs promised, one
allocation unit each; no close answers an error, every file whose write answered its count
reads back as its bytes, its st_blocks counts its allocation unit, and the volume checks
clean. Nearly full (the filler cut inside a unit): statvfs promises what one large write, or
two past a hole, can use; a write past it answers a short count, and no close answers an
error. Every process is bounded in time."""
import json
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 300  # seconds: the filling of the larger volume's user folder, on a loaded machine
UNIT = {"trfs": 256 << 10, "trfs2": 128 << 10}  # the allocation unit
FREED = 12  # units the filler gives back
FILES = FREED + 8

# Fills the file with 8 MiB writes until one answers an error (a short count goes on); its
# size after the close.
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
os.close(fd)
print(os.stat(path).st_size)
"""

# Writes each file of the list [name, size, byte] with one write and closes it; the answers as
# JSON: [[write's answer or -errno, close's answer], ...]. Stops after the first refused write.
SMALL = r"""
import json, os, sys
folder, files = sys.argv[1], json.loads(sys.argv[2])
out = []
for name, size, byte in files:
    fd = os.open(os.path.join(folder, name), os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
    try:
        w = os.write(fd, bytes([byte]) * size)
    except OSError as e:
        w = -e.errno
    try:
        os.close(fd)
        c = 0
    except OSError as e:
        c = -e.errno
    out.append([w, c])
    if w < size:
        break
print(json.dumps(out))
"""


# Writes [[offset, size, byte], ...] to a new file with pwrite, one call each, and closes it;
# the answers as JSON: [[write's answer or -errno, ...], close's answer].
PWRITES = r"""
import json, os, sys
path, writes = sys.argv[1], json.loads(sys.argv[2])
fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
answers = []
for offset, size, byte in writes:
    try:
        answers.append(os.pwrite(fd, bytes([byte]) * size, offset))
    except OSError as e:
        answers.append(-e.errno)
try:
    os.close(fd)
    c = 0
except OSError as e:
    c = -e.errno
print(json.dumps([answers, c]))
"""


def py(code, *args):
    return cf.run([sys.executable, "-c", code] + [str(a) for a in args], timeout=BOUND).stdout


class MyfolderFull(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def check(self, mnt, unit):
        folder = os.path.join(mnt, "myfolder")
        filler = os.path.join(folder, "filler.bin")
        size = int(py(FILL, filler))
        os.truncate(filler, size - (size % unit or unit) - (FREED - 1) * unit)
        st = os.statvfs(folder)
        promised = st.f_bavail * st.f_frsize
        rng = random.Random(94)
        files = [["small%03d.bin" % k, rng.randint(1 << 10, 16 << 10), k + 1] for k in range(FILES)]
        answers = json.loads(py(SMALL, folder, json.dumps(files)))
        self.assertEqual([c for _, c in answers if c != 0], [], "a close answered an error: %s" % answers)
        fitted = [f for f, (w, _) in zip(files, answers) if w == f[1]]
        self.assertEqual(answers[-1][0], -28, "the write that found no room did not answer ENOSPC: %s" % answers)
        self.assertEqual(len(fitted), FREED, answers)
        self.assertEqual(promised, FREED * unit, "statvfs of the folder promised %d bytes" % promised)
        for name, length, byte in fitted:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                self.assertTrue(f.read() == bytes([byte]) * length, name)
            self.assertEqual(os.stat(path).st_blocks * 512, unit, name)
        refused = os.path.join(folder, files[len(answers) - 1][0])
        self.assertEqual(os.stat(refused).st_size, 0)
        st = os.statvfs(folder)
        self.assertEqual(st.f_bavail, 0)

    def nearly_full(self, mnt, unit):
        """myfolder emptied, filled by one file, and that cut inside a unit, 11 units from its
        end: the unit the cut falls in stays taken. What statvfs of the folder promises."""
        folder = os.path.join(mnt, "myfolder")
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        filler = os.path.join(folder, "filler.bin")
        size = int(py(FILL, filler))
        os.truncate(filler, size - (size % unit or unit) - 10 * unit + 5000)
        st = os.statvfs(folder)
        return st.f_bavail * st.f_frsize

    def test_a_nearly_full_folder_answers_at_the_write(self):
        """What statvfs promises a write can use, in one write, or in two past a hole; a write
        whose bytes find no room answers ENOSPC or a short count, and its close answers 0
        with every byte a write answered in the file."""
        for dev, mnt, fstype, _ in cf.VOLUMES:
            unit = UNIT[fstype]
            cf.card_mount(dev, mnt, fstype)
            try:
                promised = self.nearly_full(mnt, unit)
                self.assertGreater(promised, 0)
                cases = {
                    "one write, a unit's part short of the room": [[0, promised - 27361, 1]],
                    "one write of the room": [[0, promised, 2]],
                    "two writes past a hole": [[0, 1000, 3], [300000, promised - 300000, 4]],
                    "one write past the room": [[0, promised + unit + 27361, 5]],
                }
                for case, writes in cases.items():
                    with self.subTest(fstype=fstype, case=case):
                        path = os.path.join(mnt, "myfolder", "big.bin")
                        answers, closed = json.loads(py(PWRITES, path, json.dumps(writes)))
                        self.assertEqual(closed, 0, "the close answered an error: %s" % answers)
                        want = bytearray()
                        for (offset, size, byte), answer in zip(writes, answers):
                            if answer > 0:
                                want[len(want):offset] = bytes(max(0, offset - len(want)))
                                want[offset:offset + answer] = bytes([byte]) * answer
                        with open(path, "rb") as f:
                            self.assertTrue(f.read() == bytes(want), "%s: the file is not what the writes answered"
                                            % answers)
                        if case != "one write past the room":
                            self.assertEqual(answers, [size for _, size, _ in writes])
                        else:
                            self.assertIn(answers[0], (promised, -28), "statvfs promised %d bytes" % promised)
                        os.unlink(path)
                        st = os.statvfs(os.path.join(mnt, "myfolder"))
                        self.assertEqual(st.f_bavail * st.f_frsize, promised)
            finally:
                cf.unmount(mnt)
                cf.wait_hosts_gone()
            cf.fsck(dev, fstype)

    def test_a_full_folder_is_heard_at_the_write(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    self.check(mnt, UNIT[fstype])
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
