"""A size change of a `myfolder` file through any open holds against the bytes another program's
open still buffers, on both volumes served by the FUSE host, with a separate process per
program: program W opens the file (created and emptied) and writes to it at 0, keeping it open;
program C then cuts it by path, through a descriptor of its own, or by an O_TRUNC open. The cut
answers 0; a stat by path and W's fstat give the new size at once; after W's close the file holds
what the cut left, and a write of W past the cut lands at its offset with zeros before it. Each
volume checks clean after each case."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from close_test import read  # noqa: E402
from held_fsync_test import Calls  # noqa: E402

KIB = 1024

# What W writes at 0, how C cuts, to what size, and where W writes one byte afterwards (None:
# nowhere).
CASES = [
    ("by path", 64 * KIB, "truncate", 0, None),
    ("through another open", 64 * KIB, "ftruncate", 0, None),
    ("by an O_TRUNC open", 64 * KIB, "otrunc", 0, None),
    ("by path inside the bytes", 64 * KIB, "truncate", 256, None),
    ("through another open, then a write past it", 0x30000, "ftruncate", 0, 0x30000),
]


class MyfolderCuts(Calls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def cut(self, case):
        what, written, how, size, then = case
        w, c = self.program(), self.program()
        path = "%s/myfolder/cut-%s.bin" % (self.mnt, how)
        self.ok(w, "open w %s new" % path)
        self.ok(w, "pwrite w %d 0 7" % written, written)
        if how == "truncate":
            self.ok(c, "truncate %s %d" % (path, size))
        else:
            self.ok(c, "open c %s %s" % (path, "wo" if how == "ftruncate" else "trunc"))
            if how == "ftruncate":
                self.ok(c, "ftruncate c %d" % size)
            self.ok(c, "close c")
        self.assertEqual(os.stat(path).st_size, size, "%s: the size by path right after the cut" % what)
        self.ok(w, "fstat w", size)
        want = bytes([7]) * size
        if then is not None:
            self.ok(w, "pwrite w 1 %d 5" % then, 1)
            want += bytes(then - size) + b"\x05"
        self.ok(w, "close w")
        got = read(path)
        self.assertEqual(len(got), len(want), "%s: the size after W's close" % what)
        self.assertTrue(got == want, "%s: the file's bytes after W's close (%d of them W's cut ones)"
                        % (what, sum(1 for b in got[size:] if b == 7)))
        os.unlink(path)

    def test_a_cut_through_any_open_holds_against_buffered_bytes(self):
        self.each_volume(self.cut, *CASES)


if __name__ == "__main__":
    unittest.main()
