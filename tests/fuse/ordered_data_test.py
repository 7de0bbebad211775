"""No size on the card covers bytes that are not the file's, on both volumes served by the FUSE
host, in the root and in `vexaDB`, with a separate process per program: program A writes 256 KiB
to `j.bin` and keeps it open without an fsync; program B writes 4 KiB to `k.bin` and fsyncs it,
and the host is killed the moment that fsync answers. After a new mount `j.bin` holds A's bytes
as far as its size goes, or is shorter: never zeros, nor an older file's bytes. Forms: a fresh
`j.bin`; one emptied by an `O_TRUNC` open and written again; one removed and made again (the
clusters of its earlier version hold other bytes); one written far past its end (a gap, which
reads as zeros); and one emptied and grown by ftruncate (it holds only zeros). (Another file's
fsync wrote every file's size and chain to the card while the bytes waited in the page cache.)
Each volume checks clean after each case."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from held_fsync_test import Calls  # noqa: E402

SIZE = 256 << 10
OLD, NEW = 0xEE, 0x5A


class OrderedData(Calls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def earlier_version(self, path):
        """j.bin with the old bytes, durable: its clusters hold them on the card."""
        p = self.program()
        self.ok(p, "create o " + path)
        self.ok(p, "write o %d %d" % (SIZE, OLD), SIZE)
        self.ok(p, "fsync o")
        self.ok(p, "close o")

    def written_by_a(self, a, path, form):
        """A's writes of the form; the bytes j.bin holds once they are done."""
        if form == "fresh":
            self.ok(a, "create j " + path)
        elif form == "refilled":
            self.earlier_version(path)
            self.ok(a, "open j %s new" % path)
        elif form == "remade":
            self.earlier_version(path)
            self.ok(a, "unlink " + path)
            self.ok(a, "create j " + path)
        elif form == "gap":
            self.earlier_version(path)
            self.ok(a, "open j %s new" % path)
            self.ok(a, "pwrite j 4096 %d %d" % (SIZE - 4096, NEW), 4096)
            return bytes(SIZE - 4096) + bytes([NEW]) * 4096
        elif form == "grown":
            self.earlier_version(path)
            self.ok(a, "open j %s new" % path)
            self.ok(a, "ftruncate j %d" % SIZE)
            return bytes(SIZE)
        self.ok(a, "write j %d %d" % (SIZE, NEW), SIZE)
        return bytes([NEW]) * SIZE

    def case(self, dev, folder, form):
        base = self.mnt + folder
        path = base + "/j.bin"
        a, b = self.program(), self.program()
        want = self.written_by_a(a, path, form)
        self.ok(b, "create k %s/k.bin" % base)
        self.ok(b, "write k 4096 7", 4096)
        self.ok(b, "fsync k %d" % cf.host_pids()[0])
        self.after_the_kill(dev)
        try:
            with open(path, "rb") as f:
                got = f.read()
        except FileNotFoundError:
            got = b""  # a remade file whose creation the cut took back
        zeros = len(got) - len(got.lstrip(b"\0"))
        self.assertTrue(len(got) <= len(want) and got == want[:len(got)],
                        "%s: %d bytes, %d of them A's, %d leading zeros, %d of the earlier version's" %
                        (path, len(got), sum(1 for x in got if x == NEW), zeros, got.count(bytes([OLD]))))
        with open(base + "/k.bin", "rb") as f:
            self.assertEqual(f.read(), bytes([7]) * 4096, "the fsynced file")

    def test_another_files_fsync_publishes_no_size_without_its_bytes(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            for folder in ("", "/vexaDB"):
                for form in ("fresh", "refilled", "remade", "gap", "grown"):
                    with self.subTest(fstype=fstype, folder=folder or "/", form=form):
                        self.mnt, self.fstype, self.procs = mnt, fstype, []
                        cf.card_mount(dev, mnt, fstype)
                        try:
                            for name in ("j.bin", "k.bin"):
                                if os.path.exists(mnt + folder + "/" + name):
                                    os.unlink(mnt + folder + "/" + name)
                            self.case(dev, folder, form)
                        finally:
                            if cf.host_pids():
                                self.end()
                            cf.wait_hosts_gone()
                        cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
