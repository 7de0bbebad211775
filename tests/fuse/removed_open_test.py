"""A recording removed while a process holds it open keeps its name until the last close, and
the name and the held descriptor are one file to every process: on both volumes served by the
FUSE host, process A opens a recording and reads its start (the kernel caches those pages), B
runs rm on it (answer 0, the name stays) and then cuts it by name; A's size and reads follow
the cut at once, and a cut through A's descriptor shows in a stat by name at once (the kernel
trusts a size it knows for a second: a second kernel inode of the same file would show the
size it had). After the last close the name is gone. A write past the end of a user-folder
file shows its size in a stat by name at once, while its bytes wait in the file's write buffer,
and again as soon as the close returns."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

FILE_KIB = 256


class RemovedOpen(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def held_and_named(self, mnt, extra):
        cf.run(cf.recorder(mnt, extra, "", 3, "--no-events", "--events", "1", "--file-kib", str(FILE_KIB)))
        path = os.path.join(mnt, "normal", sorted(os.listdir(mnt + "/normal"))[0])
        fd = os.open(path, os.O_RDWR)
        try:
            start = os.pread(fd, 65536, 0)
            self.assertEqual(len(start), 65536)
            os.unlink(path)  # another process's rm: the file stays until the last close
            self.assertEqual(os.stat(path).st_size, FILE_KIB << 10, "the name stays while it is open")
            os.truncate(path, 8192)
            data = os.pread(fd, 65536, 0)
            self.assertEqual(len(data), 8192, "the holder reads up to a cut by name")
            self.assertEqual(data, start[:8192])
            self.assertEqual(os.fstat(fd).st_size, 8192, "the holder's size after a cut by name")
            os.ftruncate(fd, 4096)
            self.assertEqual(os.stat(path).st_size, 4096, "a stat by name after a cut through the holder")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), start[:4096])
        finally:
            os.close(fd)
        self.assertFalse(os.path.exists(path), "removed at its last close")

    def deferred_size(self, mnt):
        path = os.path.join(mnt, "myfolder", "deferred.mp4")
        with open(path, "wb") as f:
            f.write(b"\x11" * 131072)
        fd = os.open(path, os.O_RDWR)
        try:
            self.assertEqual(os.pwrite(fd, b"\x22" * 65536, 135168), 65536)
            self.assertEqual(os.stat(path).st_size, 135168 + 65536, "a stat by name while the bytes are buffered")
        finally:
            os.close(fd)
        self.assertEqual(os.stat(path).st_size, 135168 + 65536, "a stat by name after the close")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"\x11" * 131072 + bytes(4096) + b"\x22" * 65536)
        os.unlink(path)

    def test_one_file_to_its_holder_and_its_name(self):
        for dev, mnt, fstype, extra in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    self.held_and_named(mnt, extra)
                    self.deferred_size(mnt)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
