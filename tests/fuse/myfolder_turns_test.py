"""More writers than write buffers in `myfolder` take only the room their files need: on both
volumes served by the FUSE host (a default mount: four write buffers, six files open for
writing), one process writes four, five and six files in turns, a few KiB to each in turn, and
closes them. Every file holds the allocation units its size needs (st_blocks), statvfs of the
folder counts exactly those units taken, while the files are open, after the close and after a
new mount, and on the card the journal's stored count of the folder equals the image tool's
recount. Six processes writing at once fill the whole folder (128 MiB): what they store is the
folder's room but for the last part-unit of each file. Every file reads back as written and the
volume checks clean. Every program is bounded in time."""
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 300  # seconds for one program on a loaded machine
UNIT = {"trfs": 256 << 10, "trfs2": 128 << 10}  # the allocation unit
IMAGE_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "trfs", "trfs_image.py")
VARIANT = {"trfs": "1", "trfs2": "2"}

# Opens the files (O_CREAT|O_TRUNC) and writes them in turns: for each step [bytes, rounds],
# rounds times that many bytes to each file in turn, the k-th file's bytes all of byte k + 1.
# Before the close, the folder's free blocks and each file's st_blocks, as JSON.
TURNS = r"""
import json, os, sys
folder, files, steps = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
fds = [os.open(os.path.join(folder, "turn%d.bin" % k), os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
       for k in range(files)]
for size, rounds in steps:
    for _ in range(rounds):
        for k, fd in enumerate(fds):
            assert os.write(fd, bytes([k + 1]) * size) == size
free = os.statvfs(folder).f_bfree
blocks = [os.fstat(fd).st_blocks for fd in fds]
for fd in fds:
    os.close(fd)
print(json.dumps([free, blocks]))
"""

# Writes its file in 64 KiB writes (less than a write unit, so that the writers' units fill in
# turns) until one answers an error (a short count goes on); its size.
FILL = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
data = bytes([int(sys.argv[2])]) * (64 << 10)
try:
    while True:
        os.write(fd, data)
except OSError:
    pass
os.close(fd)
print(os.stat(sys.argv[1]).st_size)
"""


def format_card(myfolder_mib):
    """dashctl's partition steps and configuration, with myfolder of that size on both volumes."""
    configs = []
    for name in ("dashctl-v1.cfg", "dashctl-v2.cfg"):
        with open(os.path.join(cf.SOURCE, "tools/tests/data", name)) as f:
            text, n = re.subn(r"SegmentSize\.Myfolder = \d+", "SegmentSize.Myfolder = %d" % myfolder_mib, f.read())
        assert n == 1, name
        configs.append("/tmp/turns-" + name)
        with open(configs[-1], "w") as f:
            f.write(text)
    cf.run("volsize /dev/mmcblk0 > /tmp/volsize.txt")
    with open("/tmp/volsize.txt") as f:
        count = int(f.readline()[4:].split()[0])
    cf.run("volsplit -w 8192 %d /dev/mmcblk0" % (90 * (count // 100)))
    cf.run("volsplit -a 1 1 /dev/mmcblk0")
    cf.partition_settled(1)
    cf.run("mkfs.trfs -f %s /dev/mmcblk0p1" % configs[0])
    cf.run("sync")
    cf.run("volsplit -a 2 0 /dev/mmcblk0")
    cf.partition_settled(2)
    cf.run("mkfs.trfs2 -f %s /dev/mmcblk0p2" % configs[1])


def units(size, unit):
    return -(-size // unit)


def card_counts(dev, fstype):
    """The journal's stored count of the user-folder segment and the image tool's recount
    (its free clusters less those in units not wholly free)."""
    j = cf.run([sys.executable, IMAGE_TOOL, "journal", "--image", dev, "--variant", VARIANT[fstype]]).stdout
    stored = int(dict(l.split("=", 1) for l in j.splitlines() if "=" in l)["fc2"])
    r = cf.run([sys.executable, IMAGE_TOOL, "room", "--image", dev, "--variant", VARIANT[fstype]]).stdout
    free, left_out = (int(x) for x in dict(l.split("=", 1) for l in r.splitlines() if "=" in l)["room2"].split())
    return stored, free - left_out


class MyfolderTurns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def all_of(self, path, byte, size):
        """Whether the file is size bytes, all of the byte (read 8 MiB at a time)."""
        chunk = bytes([byte]) * (8 << 20)
        with open(path, "rb") as f:
            for at in range(0, size, len(chunk)):
                if f.read(len(chunk)) != chunk[:min(len(chunk), size - at)]:
                    return False
            return f.read(1) == b""

    def turns(self, dev, mnt, fstype, files, steps):
        """The files written in turns by one process: their room, open, closed and remounted."""
        unit = UNIT[fstype]
        folder = os.path.join(mnt, "myfolder")
        for name in os.listdir(folder):  # left by a case that failed
            os.unlink(os.path.join(folder, name))
        st = os.statvfs(folder)
        empty, per_unit = st.f_bfree, unit // st.f_frsize
        size = sum(n * r for n, r in steps)
        need = units(size, unit)
        free, blocks = json.loads(cf.run([sys.executable, "-c", TURNS, folder, str(files), json.dumps(steps)],
                                         timeout=BOUND).stdout)
        taken = files * need * per_unit
        self.assertEqual(empty - free, taken, "units taken while the files are open, %d for each" % need)
        self.assertEqual(blocks, [need * unit // 512] * files, "st_blocks of the open files")
        names = [os.path.join(folder, "turn%d.bin" % k) for k in range(files)]
        for when in ("closed", "mounted again"):
            if when == "mounted again":
                cf.unmount(mnt)
                cf.wait_hosts_gone()
                stored, counted = card_counts(dev, fstype)
                self.assertEqual((stored, counted), (empty - taken, empty - taken),
                                 "the journal's count of the folder and the recount from the FAT")
                cf.card_mount(dev, mnt, fstype)
            self.assertEqual(empty - os.statvfs(folder).f_bfree, taken, "units taken, the files %s" % when)
            for k, name in enumerate(names):
                self.assertEqual(os.stat(name).st_blocks * 512, need * unit, "%s %s" % (name, when))
        for k, name in enumerate(names):
            self.assertTrue(self.read(name) == bytes([k + 1]) * size, name)
            os.unlink(name)
        self.assertEqual(os.statvfs(folder).f_bfree, empty)

    def test_files_written_in_turns_take_the_units_their_sizes_need(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            unit = UNIT[fstype]
            # [bytes, rounds] in turns: a first 4 KiB to each file, then the rest of a unit
            # (or more) to each; or 4 KiB turns to 4 MiB a file; or a unit and a part.
            cases = [
                ("four files of one unit", 4, [[4096, 1], [unit - 4096, 1]]),
                ("five files of one unit", 5, [[4096, 1], [unit - 4096, 1]]),
                ("six files of one unit", 6, [[4096, 1], [unit - 4096, 1]]),
                ("six files of a unit and a part", 6, [[12288, 3], [unit - 4096, 1], [5000, 1]]),
                ("six files of 4 MiB in 4 KiB turns", 6, [[4096, 1024]]),
            ]
            cf.card_mount(dev, mnt, fstype)
            try:
                for case, files, steps in cases:
                    with self.subTest(fstype=fstype, case=case):
                        self.turns(dev, mnt, fstype, files, steps)
            finally:
                cf.unmount(mnt)
                cf.wait_hosts_gone()
            cf.fsck(dev, fstype)

    def test_six_writers_fill_the_folder(self):
        format_card(128)  # the v2 volume's myfolder on both, so that filling it is quick
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                unit = UNIT[fstype]
                cf.card_mount(dev, mnt, fstype)
                try:
                    folder = os.path.join(mnt, "myfolder")
                    for name in os.listdir(folder):
                        os.unlink(os.path.join(folder, name))
                    st = os.statvfs(folder)
                    room = st.f_bfree * st.f_frsize
                    names = [os.path.join(folder, "fill%d.bin" % k) for k in range(6)]
                    procs = [subprocess.Popen([sys.executable, "-c", FILL, name, str(k + 1)],
                                              stdout=subprocess.PIPE, text=True)
                             for k, name in enumerate(names)]
                    sizes = []
                    for p in procs:
                        out, _ = p.communicate(timeout=BOUND)
                        self.assertEqual(p.returncode, 0)
                        sizes.append(int(out))
                    self.assertEqual(os.statvfs(folder).f_bfree, 0)
                    self.assertEqual(sum(units(s, unit) for s in sizes), room // unit, sizes)
                    self.assertGreater(sum(sizes), room - 6 * unit, "the writers stored %s of %d" % (sizes, room))
                    for k, name in enumerate(names):
                        self.assertEqual(os.stat(name).st_blocks * 512, units(sizes[k], unit) * unit, name)
                        self.assertTrue(self.all_of(name, k + 1, sizes[k]), name)
                        os.unlink(name)
                    self.assertEqual(os.statvfs(folder).f_bfree * os.statvfs(folder).f_frsize, room)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
