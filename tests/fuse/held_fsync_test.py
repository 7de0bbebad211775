"""Another program's fsync and an ended descriptor hold nothing at the write gate, on both volumes
served by the FUSE host, with a separate process per program.

- Another user's fsync of the next event's recording: program R sets the front channel, creates
  recording 1 and writes 256 KiB, keeping it open; it creates recording 2 (the next event's) and
  writes 4 KiB at 8 KiB, whose unit waits for its event. A program of uid 65534 opens recording 2
  read-only and fsyncs it: the kernel holds the file's lock across the fsync. Then one call on
  recording 2: R's next write, a write of another program through its own open, root's unlink,
  or root's rename. The fsync and that call each answer within a bound (R still holds recording
  1), and SIGKILL ends every program at once.
- The urgent close ends program W's recording 1 while W keeps its descriptor open: another
  program's first whole unit of recording 2 answers within a bound, and W's later close answers
  EBADF.
- The urgent close ends six recordings W keeps open (one written past a unit, five of later
  events whose first units wait for the gate): each holds what W's writes answered for, and
  another program creates, writes and closes its next recordings (they found no write buffer).
Each volume checks clean after each part."""
import os
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from control_rights_test import calls, on  # noqa: E402
from gate_order_test import BOUND, CAM_STATUS, Programs, rec  # noqa: E402
from waiting_calls_test import USER, gone_within, stuck  # noqa: E402

KIB = 1024
SEEN = 60  # seconds: the bound for a state to show on a loaded machine

# A log line of a program (TAG, a capital letter) and its number: 10 bytes to 1.4 KiB, so that a
# few hundred of them cross write units.
LOG_LINE = r"""
def log_line(tag, i):
    return ("%s %04d " % (tag, i) + tag.lower() * (i * 37 % 1400) + "\n").encode()
"""
exec(LOG_LINE)  # log_line() here, for the test's checks, and in PROGRAM below

# A program that runs the calls it reads, one a line, as uid argv[3] (0: as root), and answers
# each with "ok <n>" or "err <errno>": "create KEY PATH", "open KEY PATH ro|wo|rw|trunc|new|rwnew|
# append" (new: created and emptied; rwnew: the same for reading and writing; append: O_WRONLY|
# O_APPEND), "write KEY SIZE BYTE", "pwrite KEY SIZE OFFSET BYTE", "fsync KEY [PID]" (PID, when
# given, is sent SIGKILL the moment the fsync returns), "close KEY", "cams FRONT BACK",
# "unlink PATH", "rename FROM TO", "truncate PATH SIZE", "ftruncate KEY SIZE", "stat PATH" and
# "fstat KEY" (n: the size), and "lines KEY TAG FIRST COUNT": log_line(TAG, i) for i from FIRST
# on, one write(2) each, as a logger writes its lines (n: the bytes written).
PROGRAM = r"""
import fcntl, os, signal, struct, sys
mnt, code, uid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if uid:
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
modes = {"ro": os.O_RDONLY, "wo": os.O_WRONLY, "rw": os.O_RDWR, "trunc": os.O_WRONLY | os.O_TRUNC,
         "new": os.O_CREAT | os.O_WRONLY | os.O_TRUNC, "rwnew": os.O_CREAT | os.O_RDWR | os.O_TRUNC,
         "append": os.O_WRONLY | os.O_APPEND}
""" + LOG_LINE + r"""
fds = {}
for line in sys.stdin:
    w = line.split()
    try:
        n = 0
        if w[0] == "fsync":
            os.fsync(fds[w[1]])
            if len(w) > 2:
                os.kill(int(w[2]), signal.SIGKILL)
        elif w[0] == "lines":
            for i in range(int(w[3]), int(w[3]) + int(w[4])):
                n += os.write(fds[w[1]], log_line(w[2], i))
        elif w[0] == "open":
            fds[w[1]] = os.open(w[2], modes[w[3]], 0o644)
        elif w[0] == "create":
            fds[w[1]] = os.open(w[2], os.O_CREAT | os.O_WRONLY, 0o644)
        elif w[0] == "cams":
            d = os.open(mnt + "/normal", os.O_RDONLY)
            fcntl.ioctl(d, code, struct.pack("<5i", int(w[1]), int(w[2]), 0, 0, 0))
            os.close(d)
        elif w[0] == "write":
            data = bytes([int(w[3])]) * int(w[2])
            while n < len(data):
                n += os.write(fds[w[1]], data[n:])
        elif w[0] == "pwrite":
            n = os.pwrite(fds[w[1]], bytes([int(w[4])]) * int(w[2]), int(w[3]))
        elif w[0] == "close":
            os.close(fds.pop(w[1]))
        elif w[0] == "unlink":
            os.unlink(w[1])
        elif w[0] == "rename":
            os.rename(w[1], w[2])
        elif w[0] == "truncate":
            os.truncate(w[1], int(w[2]))
        elif w[0] == "ftruncate":
            os.ftruncate(fds[w[1]], int(w[2]))
        elif w[0] == "stat":
            n = os.stat(w[1]).st_size
        elif w[0] == "fstat":
            n = os.fstat(fds[w[1]]).st_size
        print("ok %d" % n, flush=True)
    except OSError as e:
        print("err %d" % e.errno, flush=True)
"""


class Calls(Programs):
    """Programs of PROGRAM, each as root or as another user."""

    def program(self, uid=0):
        p = subprocess.Popen([sys.executable, "-c", PROGRAM, self.mnt, str(CAM_STATUS[self.fstype]), str(uid)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    @staticmethod
    def ask(proc, line):
        """Sends the call without waiting for it: the answer's holder for answer()."""
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        got = [None]
        reader = threading.Thread(target=lambda: got.__setitem__(0, proc.stdout.readline().strip()), daemon=True)
        reader.start()
        return reader, got

    @staticmethod
    def answer(asked, bound=BOUND):
        asked[0].join(bound)
        return asked[1][0]

    def answered_or_at_the_gate(self, pid, asked):
        """Waits until the asked call of pid has answered or waits at a write gate (the volume's
        waits entry shows it): whether it waits there."""
        end = time.time() + SEEN
        while time.time() < end and asked[0].is_alive():
            with open("/proc/fs/%s/waits" % self.fstype) as f:
                if any(line.startswith("%d " % pid) and "the write gate of" in line for line in f):
                    return True
            time.sleep(0.02)
        return False

    def each_volume(self, part, *cases):
        for dev, mnt, fstype, extra in cf.VOLUMES:
            for case in cases or (None,):
                with self.subTest(fstype=fstype, case=case):
                    self.mnt, self.fstype, self.procs = mnt, fstype, []
                    cf.card_mount(dev, mnt, fstype)
                    try:
                        part(case)
                    finally:
                        if cf.host_pids():
                            self.end()
                        cf.wait_hosts_gone()
                    cf.fsck(dev, fstype)


# The call on the fsynced file.
CASES = ["the writer's write", "another's write", "unlink", "rename"]


class HeldFsync(Calls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def fsync_then(self, then):
        r, syncer = self.program(), self.program(USER)
        # Files of their own for each case: a recording opened again is no file of an event.
        base = 10 * CASES.index(then)
        first, second = rec(self.mnt, base + 1, "F"), rec(self.mnt, base + 2, "F")
        self.ok(r, "cams 1 0")
        self.ok(r, "create f " + first)
        self.ok(r, "write f %d 1" % (256 * KIB), 256 * KIB)
        self.ok(r, "create g " + second)
        self.ok(r, "pwrite g %d %d 2" % (4 * KIB, 8 * KIB), 4 * KIB)
        self.ok(syncer, "open s %s ro" % second)
        synced = self.ask(syncer, "fsync s")
        # The call comes once the fsync holds the file's lock in the kernel: answered, or waiting.
        self.answered_or_at_the_gate(syncer.pid, synced)
        if then == "another's write":
            # (an open takes no lock of the file's in the kernel)
            other = self.program()
            self.ok(other, "open o %s rw" % second)
        if then == "the writer's write":
            who, asked = r, self.ask(r, "pwrite g %d %d 3" % (4 * KIB, 12 * KIB))
        elif then == "another's write":
            who, asked = other, self.ask(other, "pwrite o %d %d 4" % (4 * KIB, 64 * KIB))
        else:
            who = self.program()
            asked = self.ask(who, "unlink " + second if then == "unlink" else
                             "rename %s %s" % (second, rec(self.mnt, base + 3, "F")))
        got, where = self.answer(asked), stuck(who.pid, self.fstype)
        fsynced = self.answer(synced)
        # Every program ends at SIGKILL, whatever it was doing.
        for p in self.procs:
            p.kill()
        left = [p.pid for p in self.procs if not gone_within(p.pid, BOUND)]
        left_where = "\n".join(stuck(pid, self.fstype) for pid in left)
        for p in self.procs:
            if p.pid not in left:
                p.wait()
        self.assertIsNotNone(got, "%s answers while R holds recording 1\n%s" % (then, where))
        self.assertEqual(fsynced, "ok 0", "the fsync answers while R holds recording 1")
        if then in ("the writer's write", "another's write"):
            self.assertEqual(got, "ok %d" % (4 * KIB), then)
        self.assertEqual(left, [], "SIGKILL ends every program\n" + left_where)

    def test_another_users_fsync_of_the_next_event_holds_no_call(self):
        self.each_volume(self.fsync_then, *CASES)

    def ended_descriptor(self, case):
        w, n = self.program(), self.program()
        self.ok(w, "cams 1 0")
        self.ok(w, "create f " + rec(self.mnt, 101, "F"))
        self.ok(w, "write f %d 1" % (256 * KIB), 256 * KIB)
        on(self.mnt + "/normal", calls(self.fstype)["urgent_close"], struct.pack("<i", 1))
        self.ok(n, "create g " + rec(self.mnt, 102, "F"))
        got = self.call(n, "write g %d 2" % (256 * KIB))
        self.assertEqual(got, "ok %d" % (256 * KIB), "the next recording's first unit while W keeps its ended "
                         "descriptor\n%s" % stuck(n.pid, self.fstype))
        self.ok(n, "close g")
        self.assertEqual(self.call(w, "close f"), "err 9", "the ended descriptor's close")

    def test_an_ended_descriptor_holds_no_event(self):
        self.each_volume(self.ended_descriptor)

    def ended_buffers(self, case):
        w, n = self.program(), self.program()
        self.ok(w, "cams 1 0")
        self.ok(w, "create f1 " + rec(self.mnt, 201, "F"))
        self.ok(w, "write f1 %d 1" % (256 * KIB), 256 * KIB)
        # Later events' recordings, whose first units wait in their buffers for the gate.
        for k in range(2, 7):
            self.ok(w, "create f%d %s" % (k, rec(self.mnt, 200 + k, "F")))
            self.ok(w, "pwrite f%d %d %d %d" % (k, 4 * KIB, 8 * KIB, k), 4 * KIB)
        on(self.mnt + "/normal", calls(self.fstype)["urgent_close"], struct.pack("<i", 1))
        self.holds(rec(self.mnt, 201, "F"), b"\1" * (256 * KIB))
        for k in range(2, 7):
            self.holds(rec(self.mnt, 200 + k, "F"), bytes(8 * KIB) + bytes([k]) * (4 * KIB))
        for k in (7, 8):
            self.ok(n, "create g " + rec(self.mnt, 200 + k, "F"))
            got = self.call(n, "write g %d %d" % (256 * KIB, k))
            self.assertEqual(got, "ok %d" % (256 * KIB), "recording %d while W keeps six ended descriptors\n%s"
                             % (200 + k, stuck(n.pid, self.fstype)))
            self.ok(n, "close g")
            self.holds(rec(self.mnt, 200 + k, "F"), bytes([k]) * (256 * KIB))
        for k in range(1, 7):
            self.assertEqual(self.call(w, "close f%d" % k), "err 9", "the ended descriptor's close")

    def test_ended_descriptors_hold_no_write_buffer(self):
        self.each_volume(self.ended_buffers)


if __name__ == "__main__":
    unittest.main()
