"""The write gate never leaves a program waiting on itself, and no close waits at it: on both
volumes served by the FUSE host, with a separate process per program, in `normal`:
- another program's rear recording, closed (written or not) while the recorder's front file of
  the current recording is open, does not send the recorder's rear file behind its own front
  file: both of the recorder's writes answer;
- a program that closes its next recording (4 KiB buffered at 8 KiB) before its current one,
  which it still holds, gets its close answered, and the bytes land once it closes the current;
- a close whose first unit waits for another program's held file answers at once; a program
  killed while it holds such a file ends; the bytes of both land once the holder closes.
Also the test recorder keeps its files' names whole under a mount point of 125 bytes.
Every process is bounded in time; the volume checks clean."""
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

# SET_CAM_STATUS of each variant: _IOW('r', base + 4, 20 bytes).
CAM_STATUS = {"trfs": 0x401472A4, "trfs2": 0x401472B4}
BOUND = 30  # seconds: well beyond what one call takes on a loaded machine
KIB = 1024

# A program that runs the calls it reads, one a line, and answers each with "ok <n>" or
# "err <errno>": "create KEY PATH", "open KEY PATH ro|wo", "write KEY SIZE BYTE",
# "pwrite KEY SIZE OFFSET BYTE", "close KEY [PID]", "cams FRONT BACK", "fsync KEY [PID]" and
# "fdatasync KEY [PID]" (PID, when given, is sent SIGKILL the moment the call returns 0).
PROGRAM = r"""
import fcntl, os, signal, struct, sys
mnt, code = sys.argv[1], int(sys.argv[2])
fds = {}
for line in sys.stdin:
    w = line.split()
    try:
        if w[0] in ("fsync", "fdatasync"):
            (os.fsync if w[0] == "fsync" else os.fdatasync)(fds[w[1]])
            if len(w) > 2:
                os.kill(int(w[2]), signal.SIGKILL)
            n = 0
        elif w[0] == "open":
            fds[w[1]] = os.open(w[2], os.O_RDONLY if w[3] == "ro" else os.O_WRONLY)
            n = 0
        elif w[0] == "cams":
            d = os.open(mnt + "/normal", os.O_RDONLY)
            fcntl.ioctl(d, code, struct.pack("<5i", int(w[1]), int(w[2]), 0, 0, 0))
            os.close(d)
            n = 0
        elif w[0] == "create":
            fds[w[1]] = os.open(w[2], os.O_CREAT | os.O_WRONLY, 0o644)
            n = 0
        elif w[0] == "write":
            data, n = bytes([int(w[3])]) * int(w[2]), 0
            while n < len(data):
                n += os.write(fds[w[1]], data[n:])
        elif w[0] == "pwrite":
            n = os.pwrite(fds[w[1]], bytes([int(w[4])]) * int(w[2]), int(w[3]))
        elif w[0] == "close":
            os.close(fds.pop(w[1]))
            if len(w) > 2:
                os.kill(int(w[2]), signal.SIGKILL)
            n = 0
        print("ok %d" % n, flush=True)
    except OSError as e:
        print("err %d" % e.errno, flush=True)
"""


def rec(mnt, serial, chan):
    return mnt + "/normal/2024_0101_%06d_A_%s_N.mp4" % (serial, chan)


class Programs:
    """Programs of PROGRAM on the volume self.mnt of type self.fstype (self.procs holds them),
    for a unittest.TestCase."""

    def program(self):
        p = subprocess.Popen([sys.executable, "-c", PROGRAM, self.mnt, str(CAM_STATUS[self.fstype])],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def call(self, proc, line, bound=BOUND):
        """The program's answer to the call, within the bound (None past it)."""
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        got = [None]
        reader = threading.Thread(target=lambda: got.__setitem__(0, proc.stdout.readline().strip()), daemon=True)
        reader.start()
        reader.join(bound)
        return got[0]

    def after_the_kill(self, dev):
        """The host is killed (a power cut): the programs go, the dead mount goes, the volume is
        mounted again (the journal's replay)."""
        for p in self.procs:
            p.kill()
            p.wait()
            p.stdin.close()
            p.stdout.close()
        self.procs = []
        cf.kill_hosts(self.mnt, self.fstype, cf.host_pids())
        cf.card_mount(dev, self.mnt, self.fstype)

    def ok(self, proc, line, n=0):
        self.assertEqual(self.call(proc, line), "ok %d" % n, line)

    def holds(self, path, data, bound=BOUND):
        """The file holds the bytes (a close handed on writes them a moment after the close)."""
        end = time.time() + bound
        while True:
            with open(path, "rb") as f:
                got = f.read()
            if got == data or time.time() > end:
                break
            time.sleep(0.05)
        self.assertTrue(got == data, "%s: %d bytes" % (path, len(got)))

    @staticmethod
    def wait(proc):
        try:
            return proc.wait(BOUND)
        except subprocess.TimeoutExpired:
            return None

    def end(self):
        for p in self.procs:
            if p.poll() is None:
                p.stdin.close()
        if any(self.wait(p) is None for p in self.procs):
            # A call waits in the host for good: the connection's abort ends it, and the host,
            # whose thread waits as well, is killed; the dead mount goes with it.
            for p in self.procs:
                if p.poll() is None:
                    p.kill()
            cf.abort_connections(self.mnt)
            for p in self.procs:
                p.wait()
            for pid in cf.host_pids():
                os.kill(pid, signal.SIGKILL)
            cf.run(["umount", "-l", self.mnt], check=False)
        else:
            cf.unmount(self.mnt)
        for p in self.procs:
            if not p.stdin.closed:
                p.stdin.close()
            p.stdout.close()
        cf.wait_hosts_gone()


class GateOrder(Programs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def another_programs_rear_closed_in_the_event(self, base, write):
        a, b = self.program(), self.program()
        self.ok(a, "cams 1 1")
        self.ok(b, "create r " + rec(self.mnt, base + 500000, "R"))
        self.ok(a, "create f " + rec(self.mnt, base, "F"))
        if write:
            self.ok(b, "write r %d 7" % (64 * KIB), 64 * KIB)
        self.ok(b, "close r")
        self.ok(a, "create r " + rec(self.mnt, base, "R"))
        self.ok(a, "write f %d 1" % (64 * KIB), 64 * KIB)
        self.ok(a, "write r %d 2" % (64 * KIB), 64 * KIB)
        self.ok(a, "close f")
        self.ok(a, "close r")
        self.holds(rec(self.mnt, base, "R"), bytes([2]) * 64 * KIB)

    def own_next_closed_first(self, base):
        p = self.program()
        self.ok(p, "cams 1 0")
        self.ok(p, "create a " + rec(self.mnt, base, "F"))
        self.ok(p, "write a %d 3" % (64 * KIB), 64 * KIB)
        self.ok(p, "create b " + rec(self.mnt, base + 1, "F"))
        self.ok(p, "pwrite b 4096 8192 4", 4096)
        self.ok(p, "close b")
        self.ok(p, "close a")
        self.holds(rec(self.mnt, base + 1, "F"), bytes(8192) + bytes([4]) * 4096)
        self.holds(rec(self.mnt, base, "F"), bytes([3]) * 64 * KIB)

    def close_behind_a_held_file(self, base):
        holder, writer, killed = self.program(), self.program(), self.program()
        self.ok(holder, "cams 1 0")
        self.ok(holder, "create h " + rec(self.mnt, base, "F"))
        self.ok(writer, "create w " + rec(self.mnt, base + 1, "F"))
        self.ok(writer, "pwrite w 4096 8192 5", 4096)
        self.ok(writer, "close w")
        self.ok(killed, "create k " + rec(self.mnt, base + 2, "F"))
        self.ok(killed, "pwrite k 4096 8192 6", 4096)
        killed.kill()
        self.assertIsNotNone(self.wait(killed), "a program killed holding a file behind the gate ends")
        self.ok(holder, "close h")
        self.holds(rec(self.mnt, base + 1, "F"), bytes(8192) + bytes([5]) * 4096)
        self.holds(rec(self.mnt, base + 2, "F"), bytes(8192) + bytes([6]) * 4096)

    def test_the_recorder_keeps_its_names_under_a_long_mount_point(self):
        # The test recorder names its files in full whatever the length of the path to the card.
        dev, mnt, fstype, extra = cf.VOLUMES[1]
        cf.card_mount(dev, mnt, fstype)
        try:
            longer = "/tmp/" + "m" * 120
            if os.path.lexists(longer):
                os.unlink(longer)
            os.symlink(mnt, longer)
            try:
                r = cf.run(cf.recorder(longer, extra, "/tmp/long-mount.manifest", 5, "--events", "1",
                                       "--no-events", "--file-kib", "64", "--chunk-kib", "64"), check=False)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                present, total = cf.manifest_present("/tmp/long-mount.manifest")
                self.assertEqual((len(present), total), (2, 2))
                self.assertTrue(all(line.endswith(".mp4") for line in present), present)
            finally:
                os.unlink(longer)
        finally:
            cf.unmount(mnt)
            cf.wait_hosts_gone()
        cf.fsck(dev, fstype)

    def test_no_program_waits_on_itself_and_no_close_waits(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            for case in ("rear written", "rear not written", "own next first", "close behind held"):
                with self.subTest(fstype=fstype, case=case):
                    self.mnt, self.fstype, self.procs = mnt, fstype, []
                    cf.card_mount(dev, mnt, fstype)
                    try:
                        if case.startswith("rear"):
                            self.another_programs_rear_closed_in_the_event(10, case == "rear written")
                        elif case == "own next first":
                            self.own_next_closed_first(20)
                        else:
                            self.close_behind_a_held_file(30)
                    finally:
                        self.end()
                    cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
