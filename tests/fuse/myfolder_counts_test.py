"""The free count of `myfolder` is what its writes find, after cuts and after a power cut.

On both volumes served by the FUSE host:
- cuts inside an allocation unit: files are written, cut to a size inside one of their units,
  and removed; after each step statvfs of the folder equals a recount from the files' sizes
  (the folder allocates whole units, so a unit with one cluster in use is not free), and the
  journal's stored count on the card equals the image tool's recount from the FAT after the
  unmount. The folder is then filled with 4 KiB files, one write each: exactly as many fit as
  statvfs promised, the write that finds no room answers ENOSPC, and every close answers 0;
- a host killed while a `myfolder` file is written: the host dies of SIGKILL during the
  writes, the volume is mounted again (the journal's replay) and every file removed: the
  whole folder is free, and the check without repair finds the volume clean.
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 300  # seconds for a program of the test on a loaded machine
STATE_BOUND = 60  # seconds for a state another process brings about
UNIT = {"trfs": 256 << 10, "trfs2": 128 << 10}  # the allocation unit
LEFT = 12  # units the small files of the fill find
IMAGE_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "trfs", "trfs_image.py")
VARIANT = {"trfs": "1", "trfs2": "2"}

# Writes 4 KiB files, one write each, until a write answers less than its count (or the
# creation finds no room); each file's [write's answer or -errno, close's answer] as JSON.
FILL = r"""
import json, os, sys
folder = sys.argv[1]
out = []
for k in range(100000):
    try:
        fd = os.open(os.path.join(folder, "fill%05d.bin" % k), os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
    except OSError as e:
        out.append([-e.errno, 0])
        break
    try:
        w = os.write(fd, bytes([k % 251]) * 4096)
    except OSError as e:
        w = -e.errno
    try:
        os.close(fd)
        c = 0
    except OSError as e:
        c = -e.errno
    out.append([w, c])
    if w < 4096:
        break
print(json.dumps(out))
"""

# Writes one file in chunks of 128 KiB until killed (at most 32 MiB), flushing its size to
# the folder as it goes.
WRITER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644)
chunk = bytes(range(256)) * 512
for _ in range(256):
    os.write(fd, chunk)
os.close(fd)
"""

# (bytes written, bytes kept by the cut) in units: a cut inside the file's first unit, inside
# a later one, and on a unit's last cluster.
CUTS = [(100 << 10, 1000), ("2u+5000", "u+1000"), ("3u", "u+1"), ("2u", "2u-1")]


def size_of(text, unit):
    if isinstance(text, int):
        return text
    total = 0
    for part in text.replace("-", "+-").split("+"):
        if part.endswith("u"):
            total += int(part[:-1] or 1) * unit
        elif part:
            total += int(part)
    return total


def units(size, unit):
    return -(-size // unit)


def folder_free(folder):
    st = os.statvfs(folder)
    return st.f_bfree, st.f_blocks, st.f_frsize


def card_counts(dev, fstype):
    """The journal's stored count of the user-folder segment and the image tool's recount
    (its free clusters less those in units not wholly free)."""
    j = cf.run([sys.executable, IMAGE_TOOL, "journal", "--image", dev, "--variant", VARIANT[fstype]]).stdout
    stored = int(dict(l.split("=", 1) for l in j.splitlines() if "=" in l)["fc2"])
    r = cf.run([sys.executable, IMAGE_TOOL, "room", "--image", dev, "--variant", VARIANT[fstype]]).stdout
    free, left_out = (int(x) for x in dict(l.split("=", 1) for l in r.splitlines() if "=" in l)["room2"].split())
    return stored, free - left_out


class MyfolderCounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()

    def setUp(self):
        cf.format_card()

    def test_cuts_inside_a_unit_count_what_is_free(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                unit = UNIT[fstype]
                cf.card_mount(dev, mnt, fstype)
                try:
                    folder = os.path.join(mnt, "myfolder")
                    empty, blocks, csize = folder_free(folder)
                    per_unit = unit // csize
                    self.assertEqual(empty, blocks)
                    for k, (written, kept) in enumerate(CUTS * 3):
                        written, kept = size_of(written, unit), size_of(kept, unit)
                        path = os.path.join(folder, "cut%02d.bin" % k)
                        with open(path, "wb") as f:
                            f.write(b"\xa5" * written)
                        steps = [("written", written), ("cut", kept), ("removed", 0)]
                        for step, size in steps:
                            if step == "cut":
                                os.truncate(path, kept)
                            elif step == "removed":
                                os.unlink(path)
                            want = blocks - units(size, unit) * per_unit
                            self.assertEqual(folder_free(folder)[0], want,
                                             "file %d %s (%d of %d bytes)" % (k, step, size, written))
                    # A file cut inside a unit stays while a filler takes all but a few units
                    # and small files take the rest.
                    keep = os.path.join(folder, "kept.bin")
                    with open(keep, "wb") as f:
                        f.write(b"\x3c" * (unit + unit // 2))
                    os.truncate(keep, unit + 10)
                    self.assertEqual(folder_free(folder)[0], blocks - 2 * per_unit)
                    filler_units = blocks // per_unit - 2 - LEFT
                    with open(os.path.join(folder, "filler.bin"), "wb") as f:
                        for done in range(0, filler_units * unit, 8 << 20):
                            f.write(b"\x5a" * min(8 << 20, filler_units * unit - done))
                    free = folder_free(folder)[0]
                    self.assertEqual(free, LEFT * per_unit)
                    answers = json.loads(cf.run([sys.executable, "-c", FILL, folder], timeout=BOUND).stdout)
                    self.assertEqual([c for _, c in answers if c != 0], [], "a close answered an error")
                    self.assertEqual(answers[-1][0], -28, "the write that found no room: %s" % answers[-3:])
                    self.assertEqual(len(answers) - 1, free // per_unit)
                    self.assertEqual(folder_free(folder)[0], 0)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                stored, counted = card_counts(dev, fstype)
                self.assertEqual(stored, counted, "the journal's count of the folder on the card")
                cf.fsck(dev, fstype)

    def test_a_host_killed_during_a_write_leaves_the_folder_whole(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                for kill in range(2):
                    self.kill_during_write(dev, mnt, fstype, kill)
                cf.card_mount(dev, mnt, fstype)
                try:
                    folder = os.path.join(mnt, "myfolder")
                    for name in os.listdir(folder):
                        os.unlink(os.path.join(folder, name))
                    free, blocks, _ = folder_free(folder)
                    self.assertEqual(free, blocks, "free clusters of the emptied folder")
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                stored, counted = card_counts(dev, fstype)
                self.assertEqual(stored, counted, "the journal's count of the folder on the card")
                cf.fsck(dev, fstype)

    def kill_during_write(self, dev, mnt, fstype, kill):
        cf.card_mount(dev, mnt, fstype)
        path = os.path.join(mnt, "myfolder", "killed%d.bin" % kill)
        writer = subprocess.Popen([sys.executable, "-c", WRITER, path], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        # The host dies with some units of the file written and more on their way.
        want = (2 + 3 * kill) * UNIT[fstype]
        end = time.time() + STATE_BOUND
        while time.time() < end and writer.poll() is None:
            try:
                if os.stat(path).st_size >= want:
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.005)
        self.assertIsNone(writer.poll(), "the writer ended before the host was killed")
        for pid in cf.host_pids():
            os.kill(pid, signal.SIGKILL)
        try:
            writer.wait(timeout=STATE_BOUND // 4)
        except subprocess.TimeoutExpired:
            cf.abort_connections(mnt, "/proc/fs/" + fstype)
            writer.wait(timeout=STATE_BOUND)
        cf.wait_hosts_gone()
        cf.unmount(mnt)  # the dead connection's mount


if __name__ == "__main__":
    unittest.main()
