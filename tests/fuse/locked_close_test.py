"""A recording locked while it is written keeps only what was written: on both volumes served by
the FUSE host, a process writes 1 MiB of a new recording, another locks it by name (chmod 444),
the first writes 1 MiB more and closes it. The volume's free room shrinks by what its unlocked
neighbours take, also after a remount; the lock stays, and the volume checks clean."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 120  # seconds for the whole run: a hang fails instead of waiting for ctest
MIB = 1 << 20


def free_kib(mnt):
    st = os.statvfs(mnt)
    return st.f_bfree * st.f_bsize >> 10


class LockedClose(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        signal.alarm(BOUND)
        cf.install_tools()
        cf.format_card()

    def record(self, path, lock):
        fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
        try:
            self.assertEqual(os.write(fd, b"\x11" * MIB), MIB)
            if lock:
                cf.run(["chmod", "444", path])
            self.assertEqual(os.write(fd, b"\x22" * MIB), MIB)
        finally:
            os.close(fd)

    def test_locked_while_written_is_cut_at_close(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    took = {}
                    for k, lock in ((1, False), (2, True), (3, False)):
                        path = os.path.join(mnt, "normal", "2024_0101_00000%d_A_F_N.mp4" % k)
                        before = free_kib(mnt)
                        self.record(path, lock)
                        took[k] = before - free_kib(mnt)
                        self.assertEqual(os.stat(path).st_size, 2 * MIB)
                    self.assertEqual(took[2], took[1], "locked while written: %s" % took)
                    self.assertEqual(took[3], took[1], took)
                    left = free_kib(mnt)
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                    cf.card_mount(dev, mnt, fstype)
                    self.assertEqual(free_kib(mnt), left, "after a remount")
                    locked = os.path.join(mnt, "normal", "2024_0101_000002_A_F_N.mp4")
                    self.assertEqual(os.stat(locked).st_mode & 0o222, 0, "still locked")
                    with open(locked, "rb") as f:
                        self.assertEqual(f.read(), b"\x11" * MIB + b"\x22" * MIB)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
