"""Files of the volume's root grow as any file system's do: on both volumes served by the FUSE
host, another program grows a root file by ftruncate and writes past its old end, writes far
past the end of an empty file, and grows one file through two descriptors in turn. Every call
answers in full, the file reads back as a model of the calls says (holes as zeros) before and
after a remount, and the volume stays usable. A write that lies beyond all the room there is
answers ENOSPC, leaves the file empty and the free count as it was, however often it is tried;
a small file still fits afterwards. The volumes check clean and every cluster in use is in a
file's chain. A host killed (the card's power cut) while a write far past a file's end takes
its room in steps leaves, after the next mount alone, a volume that checks clean with every
cluster in a chain or free. Every process is bounded in time."""
import json
import os
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 300  # seconds: a far write takes and gives back the user segment's room in steps
MIB = 1 << 20
IMAGE_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "trfs", "trfs_image.py")

# Runs the calls of the list on descriptors of one file (created empty, opened once per
# descriptor): ["w", fd, offset, length, byte] is a pwrite of that byte, ["t", fd, size] an
# ftruncate. Prints as JSON each call's answer (bytes written, 0, or -errno), the size fstat
# gives afterwards and the closes' answers.
CALLS = r"""
import json, os, sys
path, calls = sys.argv[1], json.loads(sys.argv[2])
fds = [os.open(path, os.O_CREAT | os.O_RDWR | os.O_TRUNC, 0o644)]
while len(fds) <= max(c[1] for c in calls):
    fds.append(os.open(path, os.O_RDWR))
answers = []
for c in calls:
    try:
        if c[0] == "w":
            answers.append(os.pwrite(fds[c[1]], bytes([c[4]]) * c[3], c[2]))
        else:
            os.ftruncate(fds[c[1]], c[2])
            answers.append(0)
    except OSError as e:
        answers.append(-e.errno)
size = os.fstat(fds[0]).st_size
closes = []
for fd in fds:
    try:
        os.close(fd)
        closes.append(0)
    except OSError as e:
        closes.append(-e.errno)
print(json.dumps([answers, size, closes]))
"""

# Each sequence: a name and its calls. The first is the grow of the file system's fault: a
# cluster and a byte, grown past a third cluster, then one byte in a fourth.
GROWS = [
    ("grown_then_past_end", [["w", 0, 0, 65537, 0x11], ["t", 0, 0x20001], ["w", 0, 0x30000, 1, 0x22]]),
    ("grown_then_far_past_end", [["w", 0, 0, 100, 0x11], ["t", 0, 70000], ["w", 0, 0x50000, 1000, 0x22],
                                 ["t", 0, 0x90000], ["w", 0, 0x60000, 10, 0x33], ["w", 0, 0xB0001, 5, 0x44]]),
    ("cut_grown_written", [["w", 0, 0, 0x40000, 0x11], ["t", 0, 0x10000], ["t", 0, 0x30000],
                           ["w", 0, 0x50000, 3, 0x22]]),
    ("two_descriptors", [["w", 0, 0, 0x20000, 0x11], ["w", 1, 0x20000, 0x10000, 0x22],
                         ["w", 0, 0x30000, 0x10000, 0x33], ["t", 1, 0x48000], ["w", 0, 0x50000, 7, 0x44],
                         ["w", 1, 0x70000, 9, 0x55]]),
    ("far_write", [["w", 0, 25 * MIB, 1, 0x66]]),
]

FAR = 2 << 30  # past the root's room on both volumes: their user segments are smaller
STATE_BOUND = 60  # seconds for a state another process brings about

# Writes 1,000 bytes to a new file, says "far" and writes 5,000 bytes at the offset given.
FAR_WRITER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_RDWR | os.O_TRUNC, 0o644)
os.write(fd, bytes([0x11]) * 1000)
print("far", flush=True)
os.pwrite(fd, bytes([0x22]) * 5000, int(sys.argv[2]))
os.close(fd)
"""
PWRITE64 = {"x86_64": 18, "aarch64": 67}[os.uname().machine]
# Where the host is killed: the far write's offset and how long after the writer entered that
# write. The gap is taken in steps of 400 clusters (25 MiB in 64 KiB clusters): the cuts fall
# inside the steps of writes of one, two, three and four steps.
FAR_KILLS = [(20 * MIB, 0.0), (25 * MIB, 0.05), (60 * MIB, 0.0), (60 * MIB, 0.1), (60 * MIB, 0.3),
             (90 * MIB, 0.2), (90 * MIB, 0.5)]


def py(code, *args):
    return cf.run([sys.executable, "-c", code] + [str(a) for a in args], timeout=BOUND).stdout


def model(calls):
    """The file's bytes as POSIX has them after the calls, every call answered in full."""
    data = bytearray()
    for c in calls:
        if c[0] == "w":
            _, _, off, n, byte = c
            if len(data) < off + n:
                data.extend(bytes(off + n - len(data)))
            data[off:off + n] = bytes([byte]) * n
        else:
            size = c[2]
            del data[size:]
            data.extend(bytes(size - len(data)))
    return bytes(data)


def free_clusters(mnt):
    return os.statvfs(mnt).f_bfree


class RootGrow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def read_back(self, mnt, wants):
        for name, want in wants.items():
            with open(os.path.join(mnt, name), "rb") as f:
                got = f.read()
            self.assertEqual(len(got), len(want), name)
            bad = next((i for i in range(len(want)) if got[i] != want[i]), None) if got != want else None
            self.assertIsNone(bad, "%s: byte %s is %s, not %s" % (name, bad, bad is not None and got[bad],
                                                                 bad is not None and want[bad]))

    def check_card(self, dev, fstype):
        cf.fsck(dev, fstype)
        r = cf.run([sys.executable, IMAGE_TOOL, "recount", "--image", dev, "--variant",
                    "1" if fstype == "trfs" else "2"], check=False)
        self.assertEqual(r.returncode, 0, "%s recount:\n%s" % (fstype, r.stdout[-2000:]))

    def grows(self, dev, mnt, fstype):
        wants = {}
        for name, calls in GROWS:
            answers, size, closes = json.loads(py(CALLS, os.path.join(mnt, name), json.dumps(calls)))
            full = [c[3] if c[0] == "w" else 0 for c in calls]
            self.assertEqual(answers, full, name)
            wants[name] = model(calls)
            self.assertEqual(size, len(wants[name]), name)
            self.assertEqual(closes, [0] * len(closes), name)
            # The volume goes on serving other calls.
            self.assertIn(name, os.listdir(mnt))
            os.statvfs(mnt)
        self.read_back(mnt, wants)
        cf.unmount(mnt)
        cf.wait_hosts_gone()
        self.check_card(dev, fstype)
        cf.card_mount(dev, mnt, fstype)
        self.read_back(mnt, wants)
        for name in wants:
            os.unlink(os.path.join(mnt, name))

    def test_a_file_grown_by_truncate_then_written_past_its_old_end(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    self.grows(dev, mnt, fstype)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                self.check_card(dev, fstype)

    def far_beyond_room(self, dev, mnt, fstype):
        path = os.path.join(mnt, "far.bin")
        free = free_clusters(mnt)
        # Each try takes the room up to the position in steps, finds it short and gives it all back.
        for k in range(3):
            answers, size, closes = json.loads(py(CALLS, path, json.dumps([["w", 0, FAR, 1, 0x77]])))
            self.assertEqual([answers, size, closes], [[-28], 0, [0]], "try %d" % k)
            self.assertEqual(free_clusters(mnt), free, "try %d: clusters kept by a refused write" % k)
        os.unlink(path)
        answers, size, closes = json.loads(py(CALLS, os.path.join(mnt, "small.bin"),
                                              json.dumps([["w", 0, 0, 4096, 0x12]])))
        self.assertEqual([answers, size, closes], [[4096], 4096, [0]])
        os.unlink(os.path.join(mnt, "small.bin"))
        self.assertEqual(free_clusters(mnt), free)
        cf.unmount(mnt)
        cf.wait_hosts_gone()
        self.check_card(dev, fstype)
        cf.card_mount(dev, mnt, fstype)
        self.assertEqual(free_clusters(mnt), free, "the count after a remount")

    def test_a_write_beyond_the_room_gives_every_cluster_back(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    self.far_beyond_room(dev, mnt, fstype)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                self.check_card(dev, fstype)

    def kill_during_far_write(self, dev, mnt, fstype, offset, delay):
        """True when the write had not answered when the host died."""
        cf.card_mount(dev, mnt, fstype)
        path = os.path.join(mnt, "killed.bin")
        writer = subprocess.Popen([sys.executable, "-c", FAR_WRITER, path, str(offset)], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([writer.stdout], [], [], STATE_BOUND)
        self.assertTrue(ready and writer.stdout.readline().strip() == "far", "the writer's first write")
        # The far write has arrived in the kernel (its request goes to the host at once).
        end = time.time() + STATE_BOUND
        while writer.poll() is None and time.time() < end:
            try:
                with open("/proc/%d/syscall" % writer.pid) as f:
                    if f.read().split(" ", 1)[0] == str(PWRITE64):
                        break
            except OSError:
                break
            time.sleep(0.002)
        time.sleep(delay)  # a cut point inside the write, not a state
        unanswered = writer.poll() is None
        for pid in cf.host_pids():
            os.kill(pid, signal.SIGKILL)
        try:
            writer.wait(timeout=STATE_BOUND // 4)
        except subprocess.TimeoutExpired:
            cf.abort_connections(mnt, "/proc/fs/" + fstype)
            writer.wait(timeout=STATE_BOUND)
        writer.stdout.close()
        cf.wait_hosts_gone()
        cf.unmount(mnt)  # the dead connection's mount
        # The next mount (the journal's replay) and its unmount, no repair: the check without
        # repair and the recount find every cluster in a chain or free, the counts right.
        cf.card_mount(dev, mnt, fstype)
        cf.unmount(mnt)
        cf.wait_hosts_gone()
        self.check_card(dev, fstype)
        return unanswered

    def test_a_host_killed_during_a_far_write_loses_no_room(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                inside = 0
                for offset, delay in FAR_KILLS:
                    with self.subTest(offset=offset, delay=delay):
                        inside += self.kill_during_far_write(dev, mnt, fstype, offset, delay)
                print("%s: %d of %d kills before the far write answered" % (fstype, inside, len(FAR_KILLS)),
                      flush=True)


if __name__ == "__main__":
    unittest.main()
