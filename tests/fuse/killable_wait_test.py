"""A program waiting in the file system can be killed: on both volumes served by the FUSE host,
one process creates a front recording in `normal` and holds it open without writing; a writer
process then creates the next front recording and writes, and its write waits in the folder's
write gate until the held file closes (as it should). SIGKILL ends the writer within seconds,
also after a signal it handles came first (the kernel tells the host of a request's signal
once); the holder still holds. A signal the writer handles (installed without SA_RESTART, so an
EINTR would reach it) does not fail its write: the write ends, whole, once the holder closes.
A writer killed with bytes of its own in the glue's write buffer (a first write past its start,
which waits for nothing) dies as soon, and its close, the host's once the holder closes, leaves
the volume sound. After each case the holder closes, a new recording is made, and the volume
checks clean."""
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
BYTES = 4 << 20
BOUND = 60   # seconds: well beyond what these steps take on a loaded machine
GONE = 60    # seconds a killed writer may take to end, on a loaded machine

# The holder: the front channel on, its recording created, "held"; on a line from its input it
# closes it, "closed".
HOLDER = r"""
import fcntl, os, struct, sys
mnt, code, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
d = os.open(mnt + "/normal", os.O_RDONLY)
fcntl.ioctl(d, code, struct.pack("<5i", 1, 0, 0, 0, 0))
os.close(d)
fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
print("held", flush=True)
sys.stdin.readline()
os.close(fd)
print("closed", flush=True)
"""

# The writer: a handler for SIGUSR1 (Python installs it without SA_RESTART), its recording
# created (with `ahead` bytes written at 8 KiB first, which stay in the write buffer),
# "writing"; then write(2) straight from libc, so that an EINTR is seen and not retried:
# "wrote <bytes> <errno>", "closed <errno>".
WRITER = r"""
import ctypes, os, signal, sys
path, size, ahead = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seen = []
signal.signal(signal.SIGUSR1, lambda *a: seen.append(1))
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
if ahead:
    os.pwrite(fd, b"\x06" * ahead, 8192)
data = ctypes.create_string_buffer(b"\x05" * size, size)
print("writing", flush=True)
done, err = 0, 0
while done < size:
    n = libc.write(fd, ctypes.byref(data, done), ctypes.c_size_t(size - done))
    if n < 0:
        err = ctypes.get_errno()
        break
    done += n
print("wrote %d %d" % (done, err), flush=True)
try:
    os.close(fd)
    print("closed 0", flush=True)
except OSError as e:
    print("closed %d" % e.errno, flush=True)
"""


def signal_reached(proc, sig):
    """Waits until the signal is pending on the process, which waits in its write (a handler runs
    only once the call returns): the kernel has told the host of it. False past BOUND."""
    end = time.monotonic() + BOUND
    while time.monotonic() < end and proc.poll() is None:
        with open("/proc/%d/status" % proc.pid) as f:
            masks = [int(line.split()[1], 16) for line in f if line.startswith(("SigPnd:", "ShdPnd:"))]
        if any(m >> (sig - 1) & 1 for m in masks):
            return True
        time.sleep(0.02)
    return False


def name(mnt, serial):
    return mnt + "/normal/2024_0101_%06d_A_F_N.mp4" % serial


class KillableWait(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def start(self, *args):
        p = subprocess.Popen([sys.executable, "-c"] + [str(a) for a in args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def line(self, proc):
        """The process's next line, within BOUND."""
        got = [None]
        reader = threading.Thread(target=lambda: got.__setitem__(0, proc.stdout.readline().strip()),
                                             daemon=True)
        reader.start()
        reader.join(BOUND)
        return got[0]

    def waiting_writer(self, mnt, fstype, serial, ahead=0):
        holder = self.start(HOLDER, mnt, CAM_STATUS[fstype], name(mnt, serial))
        self.assertEqual(self.line(holder), "held")
        writer = self.start(WRITER, name(mnt, serial + 1), BYTES, ahead)
        self.assertEqual(self.line(writer), "writing")
        cf.glue_waiting(fstype, [name(mnt, serial + 1)])
        self.assertIsNone(writer.poll(), "the write waits for the held recording's close")
        return holder, writer

    def release(self, holder):
        holder.stdin.write("go\n")
        holder.stdin.flush()
        self.assertEqual(self.line(holder), "closed")
        self.assertEqual(holder.wait(BOUND), 0)

    def killed(self, mnt, fstype, serial, handled_first, ahead=0):
        holder, writer = self.waiting_writer(mnt, fstype, serial, ahead)
        if handled_first:
            writer.send_signal(signal.SIGUSR1)
            self.assertTrue(signal_reached(writer, signal.SIGUSR1), "a handled signal ended the wait")
        writer.send_signal(signal.SIGKILL)
        try:
            writer.wait(GONE)
        except subprocess.TimeoutExpired:
            self.fail("the killed writer still waits after %d s" % GONE)
        self.assertEqual(writer.returncode, -signal.SIGKILL)
        self.assertIsNone(holder.poll(), "the holder still holds")
        self.release(holder)

    def handled(self, mnt, fstype, serial):
        holder, writer = self.waiting_writer(mnt, fstype, serial)
        writer.send_signal(signal.SIGUSR1)
        self.assertTrue(signal_reached(writer, signal.SIGUSR1), "a handled signal ended the wait")
        self.release(holder)
        self.assertEqual(self.line(writer), "wrote %d 0" % BYTES)
        self.assertEqual(self.line(writer), "closed 0")
        self.assertEqual(writer.wait(BOUND), 0)
        with open(name(mnt, serial + 1), "rb") as f:
            self.assertTrue(f.read() == b"\x05" * BYTES, "the writer's recording")

    def recording_goes_on(self, mnt, serial):
        writer = self.start(WRITER, name(mnt, serial), 1 << 20, 0)
        self.assertEqual(self.line(writer), "writing")
        self.assertEqual(self.line(writer), "wrote %d 0" % (1 << 20))
        self.assertEqual(self.line(writer), "closed 0")
        self.assertEqual(writer.wait(BOUND), 0)

    def test_a_waiting_writer_is_killed_and_a_handled_signal_waits_on(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            cf.card_mount(dev, mnt, fstype)
            self.procs = []
            try:
                for serial, case in ((1, "killed"), (4, "killed after a handled signal"), (7, "handled"),
                                     (10, "killed with buffered bytes")):
                    with self.subTest(fstype=fstype, case=case):
                        if case == "handled":
                            self.handled(mnt, fstype, serial)
                        else:
                            self.killed(mnt, fstype, serial, case == "killed after a handled signal",
                                        4096 if case == "killed with buffered bytes" else 0)
                        self.recording_goes_on(mnt, serial + 2)
            finally:
                if any(p.poll() is None for p in self.procs):
                    # A request waits in the host for good: the connection's abort ends it, and
                    # the host, whose thread waits as well, is killed.
                    for p in self.procs:
                        if p.poll() is None:
                            p.kill()
                    cf.abort_connections(mnt)
                    for p in self.procs:
                        p.wait()
                    for pid in cf.host_pids():
                        os.kill(pid, signal.SIGKILL)
                else:
                    cf.unmount(mnt)
                for p in self.procs:
                    p.stdin.close()
                    p.stdout.close()
                cf.wait_hosts_gone()
            cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
