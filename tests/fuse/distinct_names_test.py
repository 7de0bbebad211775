"""Two different names never reach one file, on both volumes served by the FUSE host, in
`myfolder` and in the root. Names of characters past U+FFFF (stored as surrogate pairs) are
files of their own, with an exclusive create of a second one as well; bytes that are no UTF-8
(stray and cut bytes, lone high bytes, overlong forms) are refused with EILSEQ by every call and
leave nothing behind. After a remount every name lists as itself, opens its own bytes and
removes its own file; the volume checks clean. Where stress-ng is installed, its filename
stressor (which probes the bytes a name may hold, then makes and removes names of them) passes
in both folders; flat_temp_dir.c, built with `cc` and preloaded, keeps its files in the folder
itself."""
import errno
import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 240  # seconds for the whole run: a hang fails instead of waiting for ctest

EMOJI = "\U0001F601"
# (first, second, how the second is made): both names are kept, each with its own bytes.
KEPT = [
    ("x\U0001F601.bin", "x\U0001F602.bin", os.O_TRUNC),
    ("y\U0001F600.bin", "y\U0001F603.bin", os.O_EXCL),
    (EMOJI * 127 + "z", EMOJI * 126 + "zz", os.O_EXCL),  # 255 UTF-16 units each
    ("\U0010FFFF", "\U00010000", os.O_EXCL),
    ("w____.bin", "w\U0001F601.bin", os.O_EXCL),  # an older card's spelling of it stays a name of its own
]
# Bytes that are no UTF-8: each refused alike, the pairs that used to reach one file included.
REFUSED = [b"a\x80b", b"a\xf8b", b"c\xf0d", b"c\xf5d", b"\xf0" * 128, b"\xf5" * 200 + b".txt",
           b"\xff" * 255, b"\xc0", b"\x80", b"a\xc0\xae\xc0\xae", b"\xc0\xae\xc0\xae\xc0\xae",
           b"\xe0\x80\xae", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"x\xf0\x9f\x98",
           b"\xed\xa0\xbd\xed\xb8\x81"] + [bytes([0xC0, b]) for b in range(0x80, 0xA0)]
# A surrogate half on its own: found by that name where a card holds one, never made anew.
LONE_HALVES = [b"\xed\xa0\x80", b"a\xed\xb0\x80.txt"]


class DistinctNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        signal.alarm(BOUND)
        cf.install_tools()
        cf.format_card()

    def make(self, folder):
        """Every pair made in folder; the names and bytes that must be there afterwards."""
        want = {}
        for first, second, how in KEPT:
            with self.subTest(folder=folder, first=first[:4], second=second[:4]):
                a, b = os.path.join(folder, first), os.path.join(folder, second)
                with open(a, "wb") as f:
                    f.write(b"A" * 4096)
                fd = os.open(b, os.O_CREAT | os.O_WRONLY | how, 0o644)
                os.write(fd, b"BB")
                os.close(fd)
                with open(a, "rb") as f:
                    self.assertEqual(f.read(), b"A" * 4096, "the first file kept its bytes")
                want[first], want[second] = b"A" * 4096, b"BB"
        kept = os.path.join(folder, "kept.txt")
        with open(kept, "wb") as f:
            f.write(b"kept")
        want["kept.txt"] = b"kept"
        raw = os.fsencode(folder)
        for name in REFUSED:
            path = os.path.join(raw, name)
            calls = {
                "create": lambda: os.open(path, os.O_CREAT | os.O_WRONLY, 0o644),
                "exclusive create": lambda: os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644),
                "stat": lambda: os.stat(path),
                "open": lambda: os.open(path, os.O_RDONLY),
                "unlink": lambda: os.unlink(path),
                "rename to": lambda: os.rename(os.fsencode(kept), path),
            }
            for what, call in calls.items():
                with self.subTest(folder=folder, name=name[:8], length=len(name), call=what):
                    with self.assertRaises(OSError) as ctx:
                        call()
                    self.assertEqual(ctx.exception.errno, errno.EILSEQ, what)
        for name in LONE_HALVES:
            path = os.path.join(raw, name)
            with self.subTest(folder=folder, name=name):
                for call in (lambda: os.open(path, os.O_CREAT | os.O_WRONLY, 0o644),
                             lambda: os.rename(os.fsencode(kept), path)):
                    with self.assertRaises(OSError) as ctx:
                        call()
                    self.assertEqual(ctx.exception.errno, errno.EILSEQ)
                self.assertFalse(os.path.exists(path))
        return want

    def check(self, folder, before, want):
        listed = set(os.listdir(folder)) - before
        self.assertEqual(listed, set(want), folder)
        for name, data in want.items():
            with self.subTest(folder=folder, name=name[:4]):
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertEqual(f.read(), data)

    def test_each_name_reaches_its_own_file(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                folders = [os.path.join(mnt, "myfolder"), mnt]
                cf.card_mount(dev, mnt, fstype)
                try:
                    before = {f: set(os.listdir(f)) for f in folders}
                    want = {f: self.make(f) for f in folders}
                    for f in folders:
                        self.check(f, before[f], want[f])
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.card_mount(dev, mnt, fstype)
                try:
                    for f in folders:
                        self.check(f, before[f], want[f])
                        for name in want[f]:
                            os.unlink(os.path.join(f, name))
                        self.assertEqual(set(os.listdir(f)), before[f], "each name removed its own file")
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)

    @unittest.skipUnless(shutil.which("stress-ng") and shutil.which("cc"), "stress-ng or cc is not installed")
    def test_stress_ng_filename(self):
        preload = "/tmp/flat_temp_dir.so"
        cf.run(["cc", "-shared", "-fPIC", "-O1", "-o", preload,
                os.path.join(os.path.dirname(os.path.abspath(__file__)), "flat_temp_dir.c"), "-ldl"])
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    for folder in (os.path.join(mnt, "myfolder"), mnt):
                        before = set(os.listdir(folder))
                        # One instance: the preload gives every instance the same folder.
                        r = cf.run(["stress-ng", "--filename", "1", "--temp-path", folder, "--timeout", "5s",
                                    "--verify"], check=False, env=dict(os.environ, LD_PRELOAD=preload))
                        out = r.stdout[-3000:] + r.stderr[-3000:]
                        self.assertEqual(r.returncode, 0, out)
                        self.assertNotIn(" fail: ", out)  # this stressor's failures leave the status 0
                        self.assertEqual(set(os.listdir(folder)), before, "stress-ng's files are gone")
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
