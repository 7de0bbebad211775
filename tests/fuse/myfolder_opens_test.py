"""Writes through two opens of one file land as they answered, on both volumes served by the FUSE
host, in `myfolder` and in the volume's root, with a separate process per open: program A opens
the file (created and emptied, for reading and writing) and program B opens it again; their
writes follow a table (writes inside one write unit, a later write over an earlier one and
under it, write(2) beside pwrite(2), writes in different units, appends in turns through two
`O_APPEND` opens), and the file must hold what a model of the writes in their order has: no
write-out of one open's buffer puts zeros or older bytes over another's. Another program reads
the file while both opens are open, after an fsync through one of them and after both closes;
after the unmount the volume checks clean and the next mount reads the same. The host is also
killed (a power cut) the moment an fsync through B answers, with A still open: after the
journal's replay the file holds every write. And two programs append 200 log lines each through
`O_APPEND` opens each keeps across its lines, in turns or at once: all 400 lines are in the
file, each whole, each program's in its order."""
import os
import re
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from close_test import read  # noqa: E402
from held_fsync_test import SEEN, Calls, log_line  # noqa: E402

FOLDERS = ["myfolder", ""]  # the root: written through at once, the control
READ = "read"  # a step: another program reads the file
CUT = " and cut the power"  # ends a step: the host is killed the moment the call answers
A, B = 65, 66  # the bytes of program A's and program B's writes
OPEN = ["a open f {p} rwnew", "b open f {p} rw"]
LATER_OVER_EARLIER = OPEN + ["a pwrite f 4096 4096 %d" % A, "b pwrite f 65536 0 %d" % B]

# Each case: what it shows and the steps, "a ..." or "b ..." a call of program A or B (one
# descriptor each, "f"), READ another program's read, checked against the model.
CASES = [
    ("a write of each inside one unit",
     OPEN + ["a pwrite f 10 0 %d" % A, "b pwrite f 10 100 %d" % B, READ, "a close f", "b close f"]),
    ("a later write over an earlier one", LATER_OVER_EARLIER + [READ, "b close f", "a close f"]),
    ("an earlier write under a later one",
     OPEN + ["b pwrite f 65536 0 %d" % B, "a pwrite f 4096 4096 %d" % A, READ, "b close f", "a close f"]),
    ("an fsync through one open", LATER_OVER_EARLIER + ["b fsync f", READ, "b close f", "a close f"]),
    ("a power cut after an fsync through one open", LATER_OVER_EARLIER + ["b fsync f" + CUT]),
    ("appends in turns",
     ["a open f {p} new", "a close f", "a open f {p} append", "b open f {p} append"] +
     ["a write f 100 %d" % A, "b write f 100 %d" % B] * 3 + [READ, "a close f", "b close f"]),
    ("write(2) at 0 and pwrite(2) at 4 KiB",
     OPEN + ["a write f 4096 %d" % A, "b pwrite f 4096 4096 %d" % B, READ, "a close f", "b close f"]),
    # Each open's bytes in a unit of its own.
    ("writes 0x50000 apart",
     OPEN + ["a write f 4096 %d" % A, "b pwrite f 4096 %d %d" % (0x50000, B), READ, "a close f", "b close f"]),
]

LINES = 200  # each program's log lines
LOG_CASES = ["in turns", "at once"]


def runs(data, most=8):
    """The bytes as runs of one value: "'A' x0xa, zeros x0x5a, ..."."""
    out, k = [], 0
    while k < len(data) and len(out) < most:
        end = k
        while end < len(data) and data[end] == data[k]:
            end += 1
        out.append("%s x%#x" % ("zeros" if data[k] == 0 else repr(chr(data[k])), end - k))
        k = end
    if k < len(data):
        out.append("...")
    return ", ".join(out) or "nothing"


def same_as(want):
    want = bytes(want)
    return lambda got: None if got == want else "%d bytes: %s; the writes made %d: %s" % (
        len(got), runs(got), len(want), runs(want))


def log_of(count):
    """What a log file of two programs' lines must hold: every line of each whole, in its order."""
    def check(got):
        pieces = got.split(b"\n")
        rest = pieces.pop()
        seen = {"A": [], "B": []}
        broken, at = [], 0
        for piece in pieces:
            m = re.match(rb"([AB]) (\d{4}) ", piece)
            if m and piece + b"\n" == log_line(m.group(1).decode(), int(m.group(2))):
                seen[m.group(1).decode()].append(int(m.group(2)))
            else:
                broken.append((at, piece))
            at += len(piece) + 1
        faults = ["%s: %d of %d lines%s" % (tag, len(nums), count, "" if nums == sorted(nums) else ", out of order")
                  for tag, nums in sorted(seen.items()) if nums != list(range(count))]
        if broken:
            faults.append("%d pieces that are no line, the first at %#x: %d bytes, %r..." % (
                len(broken), broken[0][0], len(broken[0][1]), broken[0][1][:16]))
        if rest:
            faults.append("%d bytes after the last line: %s" % (len(rest), runs(rest)))
        if got.count(0):
            faults.append("%d zero bytes" % got.count(0))
        return "; ".join(faults) or None
    return check


def read_back(path, bound=SEEN):
    """The file's bytes through a new open of this program, within the bound."""
    got = [None]

    def reader():
        try:
            got[0] = read(path)
        except OSError as e:
            got[0] = e

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    t.join(bound)
    if t.is_alive():
        raise AssertionError("a read of %s takes more than %d s" % (path, bound))
    if isinstance(got[0], OSError):
        raise AssertionError("a read of %s: %s" % (path, got[0]))
    return got[0]


class Cases(Calls):
    """Cases played on new mounts of each volume, for a unittest.TestCase."""

    def each_case(self, part, cases):
        """Each case in each folder of each volume: part(case) plays it on a new mount (the file
        self.path) and gives the check of the file's bytes; after the unmount the volume must
        check clean and the next mount read the same. The faults of a case come together."""
        for dev, mnt, fstype, _ in cf.VOLUMES:
            for folder in FOLDERS:
                for k, case in enumerate(cases):
                    name = case[0] if isinstance(case, tuple) else case
                    with self.subTest(fstype=fstype, folder=folder or "root", case=name):
                        self.dev, self.mnt, self.fstype, self.procs = dev, mnt, fstype, []
                        self.path = os.path.join(mnt, folder, "%s%02d.bin" % (part.__name__, k))
                        self.faults, check = [], None
                        cf.card_mount(dev, mnt, fstype)
                        try:
                            check = part(case)
                        except AssertionError as e:  # a call that failed: after what was seen so far
                            self.faults.append(str(e))
                        finally:
                            if cf.host_pids():
                                self.end()
                            cf.wait_hosts_gone()
                        try:
                            cf.fsck(dev, fstype)
                        except AssertionError as e:
                            self.faults.append(str(e))
                        if check:
                            cf.card_mount(dev, mnt, fstype)
                            try:
                                self.look(check, "after a new mount")
                            finally:
                                cf.unmount(mnt)
                                cf.wait_hosts_gone()
                        if self.faults:
                            self.fail("%s in %s:\n  %s" % (name, self.path, "\n  ".join(self.faults)))

    def look(self, check, when):
        fault = check(read_back(self.path))
        if fault:
            self.faults.append("%s: %s" % (when, fault))


class MyfolderOpens(Cases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    # --- two opens writing by a table ----------------------------------------------------------

    def writes(self, case):
        _, steps = case
        progs = {"a": self.program(), "b": self.program()}
        model, pos, appends = bytearray(), {}, {}
        last = "the writes"
        for step in steps:
            if step == READ:
                self.look(same_as(model), "read by another program after %r, both opens open" % last)
                continue
            cut = step.endswith(CUT)
            who, line = (step[:-len(CUT)] if cut else step).replace("{p}", self.path).split(" ", 1)
            w = line.split()
            n = int(w[2]) if w[0] in ("write", "pwrite") else 0
            if cut:
                line += " %d" % cf.host_pids()[0]
            self.ok(progs[who], line, n)
            last = step
            if w[0] == "open":
                pos[who], appends[who] = 0, w[3] == "append"
                if w[3] in ("new", "rwnew"):
                    del model[:]
            elif w[0] in ("write", "pwrite"):
                at = int(w[3]) if w[0] == "pwrite" else len(model) if appends[who] else pos[who]
                if at > len(model):
                    model.extend(bytes(at - len(model)))
                model[at:at + n] = bytes([int(w[-1])]) * n
                if w[0] == "write":
                    pos[who] = at + n
            if cut:
                self.after_the_kill(self.dev)
                self.look(same_as(model), "after the power cut and the journal's replay")
        if not steps[-1].endswith(CUT):
            self.look(same_as(model), "after the closes")
        return same_as(model)

    def test_two_opens_write_one_file(self):
        self.each_case(self.writes, CASES)

    # --- two programs appending log lines ------------------------------------------------------

    def log(self, how):
        a, b = self.program(), self.program()
        self.ok(a, "open f %s new" % self.path)
        self.ok(a, "close f")
        self.ok(a, "open f %s append" % self.path)
        self.ok(b, "open f %s append" % self.path)
        size = {tag: sum(len(log_line(tag, i)) for i in range(LINES)) for tag in "AB"}
        if how == "in turns":
            for i in range(LINES):
                self.ok(a, "lines f A %d 1" % i, len(log_line("A", i)))
                self.ok(b, "lines f B %d 1" % i, len(log_line("B", i)))
        else:
            asked = [(tag, self.ask(p, "lines f %s 0 %d" % (tag, LINES))) for p, tag in ((a, "A"), (b, "B"))]
            for tag, q in asked:
                self.assertEqual(self.answer(q, SEEN), "ok %d" % size[tag], "program %s's lines" % tag)
        check = log_of(LINES)
        self.look(check, "read by another program, both opens open")
        self.ok(a, "close f")
        self.look(check, "after A's close")
        self.ok(b, "close f")
        self.look(check, "after both closes")
        return check

    def test_two_programs_append_to_one_log(self):
        self.each_case(self.log, LOG_CASES)


if __name__ == "__main__":
    unittest.main()
