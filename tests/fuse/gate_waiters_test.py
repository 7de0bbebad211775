"""Writers waiting in the write gate leave the write buffers to the file they wait for: on both
volumes served by the FUSE host, a holder creates a front recording in `normal` and holds it
without writing; four (then six) other programs each create a front recording there and write
64 KiB, and each write waits in the gate for the held file's close, as it should. The holder
then writes 64 KiB and closes: both return although the waiters outnumber the glue's four write
buffers. The same with waiters that first write 4 KiB past their start (bytes that wait for
nothing in their write buffer) and then 4 MiB, which waits at its first unit. The waiters'
writes then end whole (a waiter whose open found none of the six mux
buffers free is refused at its open, ENOMEM, and writes nothing), and the volume checks clean.
Every process is bounded in time."""
import errno
import os
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

# SET_CAM_STATUS of each variant: _IOW('r', base + 4, 20 bytes).
CAM_STATUS = {"trfs": 0x401472A4, "trfs2": 0x401472B4}
BYTES = 64 << 10
BOUND = 60    # seconds: well beyond what these steps take on a loaded machine

# A writer of one front recording: the front channel on, its recording created ("open", or
# "refused <errno>"), with `ahead` bytes written at 8 KiB first; on a line from its input (the
# holder) or at once (a waiter) it writes its bytes from the start, "wrote <bytes> <errno>",
# and closes, "closed <errno>".
WRITER = r"""
import fcntl, os, struct, sys
mnt, code, path, size, byte, hold, ahead = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), \
    int(sys.argv[5]), sys.argv[6] == "1", int(sys.argv[7])
d = os.open(mnt + "/normal", os.O_RDONLY)
fcntl.ioctl(d, code, struct.pack("<5i", 1, 0, 0, 0, 0))
os.close(d)
try:
    fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
except OSError as e:
    print("refused %d" % e.errno, flush=True)
    sys.exit(0)
if ahead:
    os.pwrite(fd, bytes([byte]) * ahead, 8192)
print("open", flush=True)
if hold:
    sys.stdin.readline()
data = bytes([byte]) * size
done, err = 0, 0
try:
    while done < size:
        done += os.write(fd, data[done:])
except OSError as e:
    err = e.errno
print("wrote %d %d" % (done, err), flush=True)
try:
    os.close(fd)
    print("closed 0", flush=True)
except OSError as e:
    print("closed %d" % e.errno, flush=True)
"""


def name(mnt, serial):
    return mnt + "/normal/2024_0101_%06d_A_F_N.mp4" % serial


class GateWaiters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def start(self, mnt, fstype, serial, hold, size=BYTES, ahead=0):
        p = subprocess.Popen([sys.executable, "-c", WRITER, mnt, str(CAM_STATUS[fstype]), name(mnt, serial),
                              str(size), str(serial % 256), "1" if hold else "0", str(ahead)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def line(self, proc, bound=BOUND):
        """The process's next line, within the bound (None past it)."""
        got = [None]
        reader = threading.Thread(target=lambda: got.__setitem__(0, proc.stdout.readline().strip()),
                                  daemon=True)
        reader.start()
        reader.join(bound)
        return got[0]

    def finishes(self, proc, path, serial, size=BYTES):
        self.assertEqual(self.line(proc), "wrote %d 0" % size, path)
        self.assertEqual(self.line(proc), "closed 0", path)
        self.assertEqual(proc.wait(BOUND), 0)
        with open(path, "rb") as f:
            self.assertTrue(f.read() == bytes([serial % 256]) * size, "the bytes of " + path)

    def waiters_and_holder(self, mnt, fstype, serial, count, size=BYTES, ahead=0):
        holder = self.start(mnt, fstype, serial, True)
        self.assertEqual(self.line(holder), "open")
        waiters = []
        for i in range(1, count + 1):
            w = self.start(mnt, fstype, serial + i, False, size, ahead)
            first = self.line(w)
            if first == "refused %d" % errno.ENOMEM:
                continue  # the six mux buffers are taken: no part in the gate
            self.assertEqual(first, "open")
            waiters.append((w, serial + i))
        self.assertGreaterEqual(len(waiters), 4)
        cf.glue_waiting(fstype, [name(mnt, s) for _, s in waiters])
        for w, s in waiters:
            self.assertIsNone(w.poll(), "the write of %s waits for the held file's close" % name(mnt, s))
        holder.stdin.write("go\n")
        holder.stdin.flush()
        self.finishes(holder, name(mnt, serial), serial)
        for w, s in waiters:
            self.finishes(w, name(mnt, s), s, size)

    def test_waiters_leave_the_write_buffers_to_the_held_file(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                self.procs = []
                try:
                    for serial, count in ((1, 4), (11, 6)):
                        self.waiters_and_holder(mnt, fstype, serial, count)
                    self.waiters_and_holder(mnt, fstype, 21, 4, 4 << 20, 4096)
                finally:
                    self.end(mnt)
                cf.fsck(dev, fstype)

    def end(self, mnt):
        if any(p.poll() is None for p in self.procs):
            # A write waits in the host for good: the connection's abort ends it, and the host,
            # whose thread waits as well, is killed; the dead mount goes with it.
            for p in self.procs:
                if p.poll() is None:
                    p.kill()
            cf.abort_connections(mnt)
            for p in self.procs:
                p.wait()
            for pid in cf.host_pids():
                os.kill(pid, signal.SIGKILL)
            cf.run(["umount", "-l", mnt], check=False)
        else:
            cf.unmount(mnt)
        for p in self.procs:
            p.stdin.close()
            p.stdout.close()
        cf.wait_hosts_gone()

if __name__ == "__main__":
    unittest.main()
