"""Another program's opens and closes of a file never cost the bytes of a writer that keeps
appending to it, on both volumes served by the FUSE host, in the volume's root and in
`myfolder`, with a separate process for the writer: program A opens the file O_WRONLY|O_APPEND
and appends stamped lines without pause, noting the offset its descriptor gives each line;
meanwhile program B opens the file O_WRONLY|O_APPEND and closes it, again and again, appending
a line of its own before each close or writing nothing (each close makes the host write the
file's dirty pages out while A's appends go on). Then A's fsync must answer 0, and a new open
must read every line of A at its offset and every line of B, each whole, and nothing else;
after the unmount the volume checks clean and the next mount reads the same. The host is also
killed (a power cut) the moment A's fsync answers: after the journal's replay the file holds
every line. And B opens the file through another spelling of its name (the volume ignores
case): the kernel must see one file, so that B's appends land between A's, never inside one of
A's lines (a line that crosses a page reaches the host as two writes; with a node of its own a
name's appends came between them, and a few lines of each program in a thousand were torn)."""
import json
import os
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from held_fsync_test import SEEN  # noqa: E402
from myfolder_opens_test import Cases, runs  # noqa: E402

# B's opens and closes in each case. Each close writes the file's dirty pages out while A
# appends; when that write-out cleared the pages past a size it had read before their latest
# append, a thousand closes lost a few of A's lines in each case in the root.
CLOSES = 1000
# B's closes in a loaded box take a few seconds; past this bound they wait for good.
CLOSES_BOUND = 10 * SEEN

# A's lines at most (25 MiB): in myfolder A appends far faster than in the root, and a slow run
# of B's closes must not see it fill the folder.
A_MOST = 20000

# A line of a program (TAG, a capital letter) and its number: 100 bytes to 2.4 KiB, so that
# most of A's writes reach into a page no write has dirtied yet and many cross two pages.
LINE = r"""
def line(tag, i):
    return ("%s %07d " % (tag, i)).ljust(100 + i * 37 % 2400 - 1, tag.lower()).encode() + b"\n"
"""
exec(LINE)  # line() here, for the checks, and in APPENDER below

# Program A: appends line("A", i) for i from 0 on, one write(2) each, from the first line it
# reads ("go", answered "ok 0" once the first line is in) until the next (or up to A_MOST
# lines); then fsyncs and, when given a host's pid, SIGKILLs it the moment the fsync answers
# (no close then: the host is gone), else closes. It answers with a JSON object: the offset of
# each line (the descriptor's position after the write, less the line), "fsync" and "close" (0
# or the errno), and "fault", the first write that failed or fell short. It holds on until its
# input ends.
APPENDER = r"""
import json, os, select, signal, sys
path, host, MOST = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
""" + LINE + r"""
fd = os.open(path, os.O_WRONLY | os.O_APPEND)
sys.stdin.readline()
offsets, fault, first = [], None, True
while len(offsets) < MOST and (first or not select.select([sys.stdin], [], [], 0)[0]):
    data = line("A", len(offsets))
    try:
        n = os.write(fd, data)
    except OSError as e:
        fault = "line %d: write: %s" % (len(offsets), e)
        break
    if n != len(data):
        fault = "line %d: write answered %d of %d bytes" % (len(offsets), n, len(data))
        break
    offsets.append(os.lseek(fd, 0, os.SEEK_CUR) - n)
    if first:
        print("ok 0", flush=True)
        first = False
sys.stdin.readline()
report = {"offsets": offsets, "fault": fault, "fsync": 0, "close": None}
try:
    os.fsync(fd)
except OSError as e:
    report["fsync"] = e.errno
if host:
    if report["fsync"] == 0:
        os.kill(host, signal.SIGKILL)
else:
    try:
        os.close(fd)
        report["close"] = 0
    except OSError as e:
        report["close"] = e.errno
print(json.dumps(report), flush=True)
sys.stdin.read()
"""

CUT = "cut"  # the host is killed the moment A's fsync answers
# Each form of B's opens: its name, whether B appends a line before each close, whether the
# power is cut after A's fsync, and whether B opens the file through another spelling.
FORMS = [
    ("B appends a line, then closes", True, None, False),
    ("B closes without writing", False, None, False),
    ("B appends a line, then closes, and the power is cut after A's fsync", True, CUT, False),
    ("B appends a line through the name in capitals, then closes", True, None, True),
]

STAMP = re.compile(rb"B (\d{7}) ")


def lines_of(a_offsets, b_count):
    """The check of the file: A's lines each whole at the offset A's descriptor gave it, between
    them B's lines 0 to b_count - 1, each whole and in B's order, and nothing more."""
    a_lines = [(i, off, line("A", i)) for i, off in enumerate(a_offsets)]

    def check(got):
        faults, spans, at = [], [], 0
        for i, off, want in a_lines:
            if off < at:
                faults.append("A's line %d at %#x overlaps the line before, which ends at %#x" % (i, off, at))
            spans.append((at, off))
            at = off + len(want)
        spans.append((at, max(at, len(got))))
        bad = [(i, off, got[off:off + len(want)]) for i, off, want in a_lines if got[off:off + len(want)] != want]
        if bad:
            faults.append("%d of A's %d lines are not whole at their offsets (%d of them all zeros): %s" % (
                len(bad), len(a_lines), sum(1 for _, _, have in bad if not have.strip(b"\0")), "; ".join(
                    "line %d at %#x, %d bytes: %s" % (i, off, len(have), runs(have)) for i, off, have in bad[:3])))
        seen, stray = [], []
        for start, end in spans:
            k = start
            while k < end:
                m = STAMP.match(got, k)
                want = line("B", int(m.group(1))) if m else b""
                if not want or k + len(want) > end or got[k:k + len(want)] != want:
                    stray.append((k, got[k:end]))
                    break
                seen.append(int(m.group(1)))
                k += len(want)
        if stray:
            faults.append("%d stretches between A's lines are no lines of B, the first at %#x: %s" % (
                len(stray), stray[0][0], runs(stray[0][1])))
        if seen != list(range(b_count)):
            faults.append("B's lines: %d of %d%s" % (
                len(seen), b_count, "" if seen == sorted(seen) else ", out of order"))
        if len(got) < at:
            faults.append("%d bytes, A's last line ends at %#x" % (len(got), at))
        return "; ".join(faults) or None
    return check


def closes(path, writes, count, errors):
    """Program B's opens and closes; the first call that failed goes to errors."""
    for i in range(count):
        data = line("B", i) if writes else b""
        fd, n = None, 0
        try:
            fd = os.open(path, os.O_WRONLY | os.O_APPEND)
            n = os.write(fd, data) if data else 0
            if n != len(data):
                errors.append("B's write %d answered %d of %d bytes" % (i, n, len(data)))
        except OSError as e:
            errors.append("B's %s %d: %s" % ("open" if fd is None else "write", i, e))
        if fd is not None:
            try:
                os.close(fd)
            except OSError as e:
                errors.append("B's close %d: %s" % (i, e))
        if errors:
            return


class AppendClose(Cases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def appends(self, form):
        _, writes, cut, folded = form
        # The earlier cases' files go: A fills myfolder quickly.
        folder = os.path.dirname(self.path)
        for name in os.listdir(folder):
            if name.startswith(self.appends.__name__):
                os.unlink(os.path.join(folder, name))
        os.close(os.open(self.path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644))
        host = cf.host_pids()[0] if cut else 0
        a = subprocess.Popen([sys.executable, "-c", APPENDER, self.path, str(host), str(A_MOST)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(a)
        self.ok(a, "go")
        errors = []
        b_path = os.path.join(folder, os.path.basename(self.path).upper()) if folded else self.path
        b = threading.Thread(target=closes, args=(b_path, writes, CLOSES, errors), daemon=True)
        b.start()
        b.join(CLOSES_BOUND)
        if b.is_alive():
            raise AssertionError("B's %d opens and closes take more than %d s" % (CLOSES, CLOSES_BOUND))
        if errors:
            raise AssertionError(errors[0])
        answer = self.call(a, "stop", SEEN)
        if not answer:
            raise AssertionError("A's fsync does not answer within %d s" % SEEN)
        report = json.loads(answer)
        for what in ("fault", "fsync", "close"):
            if report[what] not in (0, None):
                self.faults.append("A's %s: %s" % (what, report[what]))
        check = lines_of(report["offsets"], CLOSES if writes else 0)
        if cut:
            self.after_the_kill(self.dev)
            self.look(check, "after the power cut and the journal's replay")
        else:
            self.look(check, "read by another open after A's fsync")
        return check

    def test_opens_and_closes_beside_an_appending_writer(self):
        self.each_case(self.appends, FORMS)


if __name__ == "__main__":
    unittest.main()
