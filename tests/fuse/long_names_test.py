"""A name longer than an entry holds (255 UTF-16 units) is refused with ENAMETOOLONG by every
call that takes one, on both volumes served by the FUSE host, and nothing changes: lookups,
creates and folders, renames to and from such a name, removals, in a user folder and in a
recording folder. A name of 255 characters still works, also one of 506 bytes; bytes of 0xF0
or above that start no character are refused with EILSEQ, characters of four bytes are kept."""
import errno
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 120  # seconds for the whole run: a hang fails instead of waiting for ctest


class LongNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        signal.alarm(BOUND)
        cf.install_tools()
        cf.format_card()

    def refusals(self, mnt):
        myf = os.path.join(mnt, "myfolder")
        kept = os.path.join(myf, "kept.txt")
        with open(kept, "wb") as f:
            f.write(b"kept")
        for folder in (myf, os.path.join(mnt, "normal")):
            long_name = os.path.join(folder, "n" * 250 + "é" * 3 + ".mp4")  # 260 bytes, 257 characters
            calls = {
                "stat": lambda: os.stat(long_name),
                "open": lambda: os.open(long_name, os.O_RDONLY),
                "create": lambda: os.open(long_name, os.O_CREAT | os.O_WRONLY, 0o644),
                "mkdir": lambda: os.mkdir(long_name),
                "rename to": lambda: os.rename(kept, long_name),
                "rename from": lambda: os.rename(long_name, kept + ".2"),
                "unlink": lambda: os.unlink(long_name),
                "rmdir": lambda: os.rmdir(long_name),
                "chmod": lambda: os.chmod(long_name, 0o444),
            }
            for what, call in calls.items():
                with self.subTest(folder=folder, call=what):
                    with self.assertRaises(OSError) as ctx:
                        call()
                    self.assertEqual(ctx.exception.errno, errno.ENAMETOOLONG, what)
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), b"kept")
        self.assertEqual(sorted(os.listdir(myf)), ["kept.txt"])
        # An entry holds 255 UTF-16 units: 255 bytes of ASCII, or 506 bytes of two-byte characters.
        for longest in ("x" * 251 + ".txt", "é" * 251 + ".txt"):
            with self.subTest(longest=len(longest.encode())):
                path = os.path.join(myf, longest)
                with open(path, "wb") as f:
                    f.write(b"255")
                self.assertIn(longest, os.listdir(myf))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"255")
                os.unlink(path)
        os.unlink(kept)

    def lone_high_bytes(self, mnt):
        # Bytes of 0xF0 or above that start no character are no name, whatever their count:
        # refused with EILSEQ. Characters of four bytes are kept, each as two UTF-16 units.
        myf = os.path.join(mnt, "myfolder").encode()
        for name in (bytes([0xF0]) * 128, bytes([0xF5]) * 200 + b".txt", bytes([0xFF]) * 255):
            with self.subTest(name=name[:8], length=len(name)):
                with self.assertRaises(OSError) as ctx:
                    open(os.path.join(myf, name), "wb")
                self.assertEqual(ctx.exception.errno, errno.EILSEQ)
                self.assertEqual(os.listdir(myf), [])
        name = b"\xf0\x9f\x98\x80" * 63 + b"abc"  # 129 units
        path = os.path.join(myf, name)
        with open(path, "wb") as f:
            f.write(b"high")
        self.assertEqual(os.listdir(myf), [name])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"high")
        os.unlink(path)
        self.assertEqual(os.listdir(myf), [])

    def test_names_longer_than_255_bytes(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    self.refusals(mnt)
                    self.lone_high_bytes(mnt)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
