"""A reader's close never stops the recorder: on both volumes served by the FUSE host, a recorder
process creates a two-channel recording (front and rear open for writing, channel status for
two channels); before its first write another process reads the front file and closes it
(cat); the recorder's writes and closes then end at once and the recording reads back whole."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

# SET_CAM_STATUS of each variant: _IOW('r', base + 4, 20 bytes).
CAM_STATUS = {"trfs": 0x401472A4, "trfs2": 0x401472B4}
BYTES = 1 << 20
# Well beyond what these steps take on a loaded machine; a recorder past it waits for good.
BOUND = 60

# The recorder: channel status, both files created, "created"; on "go" from its input it writes
# each file and closes them, "done".
RECORDER = r"""
import fcntl, os, struct, sys
mnt, code, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
d = os.open(mnt + "/normal", os.O_RDONLY)
fcntl.ioctl(d, code, struct.pack("<5i", 1, 1, 0, 0, 0))
os.close(d)
fds = [os.open(mnt + "/normal/2024_0101_000001_A_%s_N.mp4" % c, os.O_CREAT | os.O_WRONLY, 0o644) for c in "FR"]
print("created", flush=True)
sys.stdin.readline()
for n, fd in enumerate(fds):
    data = bytes([n + 1]) * size
    done = 0
    while done < len(data):
        done += os.write(fd, data[done:])
for fd in fds:
    os.close(fd)
print("done", flush=True)
"""


class ReaderClose(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def test_a_readers_close_before_the_first_write(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                rec = subprocess.Popen([sys.executable, "-c", RECORDER, mnt, str(CAM_STATUS[fstype]), str(BYTES)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(rec.stdout.readline().strip(), "created")
                    front = mnt + "/normal/2024_0101_000001_A_F_N.mp4"
                    r = cf.run(["cat", front], timeout=BOUND)
                    self.assertEqual(r.stdout, "")
                    rec.stdin.write("go\n")
                    rec.stdin.flush()
                    try:
                        out, _ = rec.communicate(timeout=BOUND)
                    except subprocess.TimeoutExpired:
                        self.fail("the recorder's writes did not end after %d s" % BOUND)
                    self.assertEqual(out.strip(), "done")
                    self.assertEqual(rec.returncode, 0)
                    for n, c in enumerate("FR"):
                        with open(mnt + "/normal/2024_0101_000001_A_%s_N.mp4" % c, "rb") as f:
                            self.assertTrue(f.read() == bytes([n + 1]) * BYTES, c)
                finally:
                    if rec.poll() is None:
                        # Its request waits in the host for good: the connection's abort ends
                        # it, and the host, whose thread waits as well, is killed.
                        rec.send_signal(signal.SIGKILL)
                        cf.abort_connections(mnt)
                        rec.wait()
                        for pid in cf.host_pids():
                            os.kill(pid, signal.SIGKILL)
                    else:
                        cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
