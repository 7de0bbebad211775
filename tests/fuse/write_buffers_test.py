"""No program waits for a write buffer that only it would give back: on both volumes served by
the FUSE host (a default mount: four write buffers for six files open for writing), in
`myfolder`, `seq 1 100000 | tee a b c d e` ends, and one process that writes 4 KiB to each of
five or six files (or five descriptors of one file) in turn, several rounds, ends. Every file
reads back as its writes, and the volume checks clean. Each program is bounded in time: a
writer that waits for good fails the test (and is killed) instead of holding ctest."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 60  # seconds for one program; the four-file case takes well under one
ROUNDS = 40  # 160 KiB a file: more than one write unit on either volume
CHUNK = 4096

# Opens the names (O_CREAT|O_TRUNC), then writes 4 KiB to each descriptor in turn, ROUNDS
# times, the k-th descriptor's chunk of round r all of byte 1 + (k * ROUNDS + r) % 250; closes.
TURNS = r"""
import os, sys
folder, rounds, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
fds = [os.open(os.path.join(folder, n), os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644) for n in names]
for r in range(rounds):
    for k, fd in enumerate(fds):
        assert os.write(fd, bytes([1 + (k * rounds + r) % 250]) * 4096) == 4096
for fd in fds:
    os.close(fd)
"""


def chunk(k, r):
    return bytes([1 + (k * ROUNDS + r) % 250]) * CHUNK


class WriteBuffers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def bounded(self, cmd, what):
        """Runs the program in a process group of its own, killed whole when it outlives BOUND."""
        p = subprocess.Popen(cmd, shell=isinstance(cmd, str), stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        try:
            _, err = p.communicate(timeout=BOUND)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            self.fail("%s still waits after %d s" % (what, BOUND))
        self.assertEqual(p.returncode, 0, "%s: %s" % (what, err[-2000:]))

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def tee(self, folder):
        names = [os.path.join(folder, n) for n in "abcde"]
        self.bounded("seq 1 100000 | tee %s > /dev/null" % " ".join(names), "tee to five files")
        want = "".join("%d\n" % i for i in range(1, 100001)).encode()
        for name in names:
            self.assertTrue(self.read(name) == want, name)
            os.unlink(name)

    def turns(self, folder, files):
        names = ["turn%d.bin" % k for k in range(files)]
        self.bounded([sys.executable, "-c", TURNS, folder, str(ROUNDS)] + names, "%d files in turn" % files)
        for k, name in enumerate(names):
            want = b"".join(chunk(k, r) for r in range(ROUNDS))
            self.assertTrue(self.read(os.path.join(folder, name)) == want, name)
            os.unlink(os.path.join(folder, name))

    def one_file(self, folder):
        # Every descriptor writes the same offsets: each chunk is one of theirs, whole.
        self.bounded([sys.executable, "-c", TURNS, folder, str(ROUNDS)] + ["same.bin"] * 5,
                     "five descriptors of one file in turn")
        data = self.read(os.path.join(folder, "same.bin"))
        self.assertEqual(len(data), ROUNDS * CHUNK)
        for r in range(ROUNDS):
            self.assertIn(data[r * CHUNK:(r + 1) * CHUNK], [chunk(k, r) for k in range(5)], "chunk %d" % r)
        os.unlink(os.path.join(folder, "same.bin"))

    def test_a_writer_never_waits_for_its_own_buffers(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                folder = os.path.join(mnt, "myfolder")
                try:
                    for case, call in (("tee", lambda: self.tee(folder)),
                                       ("five files", lambda: self.turns(folder, 5)),
                                       ("six files", lambda: self.turns(folder, 6)),
                                       ("five descriptors of one file", lambda: self.one_file(folder))):
                        with self.subTest(fstype=fstype, case=case):
                            call()
                    self.assertEqual(sorted(os.listdir(folder)), [])
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
