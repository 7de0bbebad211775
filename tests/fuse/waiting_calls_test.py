"""Calls that wait in the file system stop nothing else, on both volumes served by the FUSE host.

A holder creates a front recording in `normal` and keeps it open without writing, so that the
next front recording's first write waits in the folder's write gate (as it should).
- Calls behind a waiting write: 70 processes that share the waiting writer's descriptor each
  make an ioctl on it. Another user's lookup is answered, the 70 end at SIGKILL, the holder's
  close returns, and the waiting write then ends whole.
- A second close: a process writes 24 MiB to a file in `myfolder` and forks; the parent closes
  it (or fsyncs it) and the child closes it 5 ms later; the host is killed the moment the
  child's close returns 0. After a new mount the file holds every byte (one round of each
  on each volume; WAITING_CALLS_RUNS sets more).
- A pending close: a writer of the next event recording with bytes of its own in the write
  buffer (no write waited yet) is killed while the holder holds; its close writes them, which
  takes the gate's token. While that close is pending, another program's lookup is answered.
- SIGTERM: with one and with four writes waiting at the gate, the host exits within a few
  seconds, also after a lazy unmount with the callers killed; the volume then checks clean.
"""
import errno
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from close_test import pattern, read  # noqa: E402
from control_rights_test import calls  # noqa: E402
from killable_wait_test import HOLDER, WRITER  # noqa: E402

# Rounds of each two-closes sequence (ctest runs one; three by hand: WAITING_CALLS_RUNS=3).
RUNS = int(os.environ.get("WAITING_CALLS_RUNS", "1"))
BOUND = 60   # seconds: well beyond what these steps take on a loaded machine
USER = 65534
MIB = 1 << 20

# The writer of the calls behind it: the writer's recording created, CALLERS children forked,
# each waiting for SIGUSR1 to make one ioctl (the file's status) on the shared descriptor;
# "callers <pids>", then a 4 MiB write from libc: "wrote <bytes> <errno>".
SHARED = r"""
import ctypes, fcntl, os, signal, sys
path, count, code = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
pids = []
for _ in range(count):
    pid = os.fork()
    if pid == 0:
        signal.sigwait({signal.SIGUSR1})
        try:
            fcntl.ioctl(fd, code, bytes(64))
        except OSError:
            pass
        os._exit(0)
    pids.append(pid)
print("callers " + " ".join(map(str, pids)), flush=True)
libc = ctypes.CDLL(None, use_errno=True)
size = 4 << 20
data = ctypes.create_string_buffer(b"\x07" * size, size)
done, err = 0, 0
while done < size:
    n = libc.write(fd, ctypes.byref(data, done), ctypes.c_size_t(size - done))
    if n < 0:
        err = ctypes.get_errno()
        break
    done += n
print("wrote %d %d" % (done, err), flush=True)
os.close(fd)
"""

# Two closes of one open file: 24 MiB written, a fork; the parent closes (or fsyncs) and the
# child closes 5 ms later and, the moment its close returns 0, kills the host. "closed <errno>"
# from the child.
TWO_CLOSES = r"""
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
from close_test import pattern
path, first, host = sys.argv[2], sys.argv[3], int(sys.argv[4])
data = pattern(9, 24 << 20)
fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
for at in range(0, len(data), 1 << 20):
    os.write(fd, data[at:at + (1 << 20)])
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(r, 1)  # the parent's close (or fsync) begins
    time.sleep(0.005)
    try:
        os.close(fd)
        err = 0
    except OSError as e:
        err = e.errno
    if err == 0:
        os.kill(host, signal.SIGKILL)
    print("closed %d" % err, flush=True)
    os._exit(0)
try:
    os.write(w, b"g")
    if first == "fsync":
        os.fsync(fd)
    os.close(fd)
except OSError:
    pass  # the host may be gone by then
os.waitpid(pid, 0)
"""


# A writer whose first bytes (4 KiB at 8 KiB) wait in the write buffer: "buffered", then it
# sleeps until killed.
BUFFERED = r"""
import os, sys, time
fd = os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, 0o644)
os.pwrite(fd, b"\x06" * 4096, 8192)
print("buffered", flush=True)
time.sleep(3600)
"""


def name(mnt, serial, folder="normal"):
    return "%s/%s/2024_0101_%06d_A_F_%s.mp4" % (mnt, folder, serial, folder[0].upper())


def lookup_as_user(mnt):
    """A lookup of a name no one has looked up (none is cached) by another user, in a process of
    its own, which exits with the errno (ENOENT: answered)."""
    path = "%s/myfolder/absent-%d-%d" % (mnt, os.getpid(), time.monotonic_ns())
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(USER)
            os.setuid(USER)
            os.stat(path)
            code = 0
        except OSError as e:
            code = e.errno if e.errno < 256 else 255
        os._exit(code)
    return pid


def gone_within(pid, seconds):
    """Whether the process pid (not a child of this one) has ended (a zombie or reaped) within
    seconds."""
    end = time.time() + seconds
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return True
        if state in ("Z", "X"):
            return True
        if time.time() > end:
            return False
        time.sleep(0.02)


def stuck(pid, fstype):
    """Where a process waits (its kernel stack) and what the file system's calls wait for."""
    out = []
    for path in ("/proc/%d/stack" % pid, "/proc/%d/wchan" % pid, "/proc/fs/%s/waits" % fstype):
        try:
            with open(path) as f:
                out.append("%s:\n%s" % (path, f.read()))
        except OSError as e:
            out.append("%s: %s" % (path, e))
    return "\n".join(out)


# ioctl(2)'s number, as /proc/PID/syscall gives the call a process is in.
IOCTL_NR = {"x86_64": 16, "aarch64": 29}[os.uname().machine]


def called(pid):
    """Whether the process pid (not a child of this one) has made its ioctl: it is in it, or it
    has ended."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            nr = f.read().split()[0]
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return True
    return state in ("Z", "X") or nr == str(IOCTL_NR)


def ended_within(pid, seconds):
    """The exit code of the child pid, or None when it is still running after seconds."""
    end = time.time() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.time() > end:
            return None
        time.sleep(0.02)


class WaitingCalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def setUp(self):
        self.procs = []

    def start(self, *args):
        p = subprocess.Popen([sys.executable, "-c"] + [str(a) for a in args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def line(self, proc, bound=BOUND):
        """The process's next line, within bound (None after it)."""
        got = [None]
        reader = threading.Thread(target=lambda: got.__setitem__(0, proc.stdout.readline().strip()), daemon=True)
        reader.start()
        reader.join(bound)
        return got[0]

    def hold(self, mnt, fstype, serial, folder="normal"):
        holder = self.start(HOLDER, mnt, calls(fstype)["cam_status"], name(mnt, serial, folder))
        self.assertEqual(self.line(holder), "held")
        return holder

    def release(self, holder):
        holder.stdin.write("go\n")
        holder.stdin.flush()
        self.assertEqual(self.line(holder), "closed", "the holder's close returns")
        self.assertEqual(holder.wait(BOUND), 0)

    def waiting_writer(self, mnt, serial):
        writer = self.start(WRITER, name(mnt, serial), 4 * MIB, 0)
        self.assertEqual(self.line(writer), "writing")
        return writer

    def cleanup(self, mnt):
        """Ends whatever a failed step left: a request waiting for good is ended by the
        connection's abort, and the host by SIGKILL."""
        if any(p.poll() is None for p in self.procs):
            for p in self.procs:
                if p.poll() is None:
                    p.kill()
            cf.abort_connections(mnt)
            for pid in cf.host_pids():
                os.kill(pid, signal.SIGKILL)
            for p in self.procs:
                p.wait()
            cf.run(["umount", "-l", mnt], check=False)
        for p in self.procs:
            p.stdin.close()
            p.stdout.close()
        self.procs = []
        cf.wait_hosts_gone()

    def each_volume(self, part):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            cf.card_mount(dev, mnt, fstype)
            try:
                with self.subTest(fstype=fstype):
                    part(dev, mnt, fstype)
            finally:
                if cf.host_pids() and all(p.poll() is not None for p in self.procs):
                    cf.unmount(mnt)
                self.cleanup(mnt)
            cf.fsck(dev, fstype)

    # --- calls behind a waiting write ----------------------------------------------------------

    def behind_a_write(self, dev, mnt, fstype):
        holder = self.hold(mnt, fstype, 1)
        writer = self.start(SHARED, name(mnt, 2), 70, calls(fstype)["file_status"])
        got = self.line(writer)
        self.assertTrue(got and got.startswith("callers "), got)
        callers = [int(p) for p in got.split()[1:]]
        cf.glue_waiting(fstype, [name(mnt, 2)])
        self.assertIsNone(writer.poll(), "the write waits for the held recording's close")
        for pid in callers:
            os.kill(pid, signal.SIGUSR1)
        end = time.time() + BOUND
        while not all(called(pid) for pid in callers) and time.time() < end:
            time.sleep(0.02)
        self.assertTrue(all(called(pid) for pid in callers), "the callers' ioctls were made")
        looker = lookup_as_user(mnt)
        self.assertEqual(ended_within(looker, BOUND), errno.ENOENT, "another user's lookup is answered")
        for pid in callers:
            os.kill(pid, signal.SIGKILL)
        end = time.time() + BOUND
        for pid in callers:
            self.assertTrue(gone_within(pid, max(0.0, end - time.time())),
                            "a killed caller %d ended; %s" % (pid, stuck(pid, fstype)))
        self.release(holder)
        self.assertEqual(self.line(writer), "wrote %d 0" % (4 * MIB), "the waiting write ends whole")
        self.assertEqual(writer.wait(BOUND), 0)
        self.assertTrue(read(name(mnt, 2)) == b"\x07" * (4 * MIB), "the writer's recording")

    def test_calls_behind_a_waiting_write_stop_nothing(self):
        self.each_volume(self.behind_a_write)

    # --- a second close waits for the sync that covers it --------------------------------------

    def second_close(self, dev, mnt, fstype):
        path = os.path.join(mnt, "myfolder", "shared.bin")
        for first in ("close", "fsync"):
            for run in range(RUNS):
                with self.subTest(first=first, run=run):
                    hosts = cf.host_pids()
                    self.assertEqual(len(hosts), 1)
                    p = self.start(TWO_CLOSES, os.path.dirname(os.path.abspath(__file__)), path, first, hosts[0])
                    self.assertEqual(self.line(p), "closed 0")
                    p.wait(BOUND)
                    cf.abort_connections(mnt, "/proc/fs/" + fstype)
                    cf.wait_hosts_gone()
                    cf.run(["umount", "-l", mnt], check=False)
                    cf.card_mount(dev, mnt, fstype)
                    back = read(path)
                    self.assertEqual(len(back), 24 * MIB, "the file's size after a close answered 0")
                    self.assertTrue(back == pattern(9, 24 * MIB), "the file's bytes after a close answered 0")
                    os.unlink(path)

    def test_a_second_close_waits_for_the_running_sync(self):
        self.each_volume(self.second_close)

    # --- a pending close holds no other program's call -----------------------------------------

    def pending_close(self, dev, mnt, fstype):
        # An event recording: its close writes what its write buffer holds, which for a first
        # write takes the gate's token.
        holder = self.hold(mnt, fstype, 11, "event")
        writer = self.start(BUFFERED, name(mnt, 12, "event"))
        self.assertEqual(self.line(writer), "buffered")
        writer.kill()
        writer.wait(BOUND)
        cf.glue_waiting(fstype, [name(mnt, 12, "event")])  # its close, pending at the gate
        looker = lookup_as_user(mnt)
        self.assertEqual(ended_within(looker, BOUND), errno.ENOENT, "another program's lookup beside a pending close")
        self.release(holder)

    def test_a_pending_close_holds_no_lookup(self):
        self.each_volume(self.pending_close)

    # --- SIGTERM ends every wait ---------------------------------------------------------------

    def terminated(self, dev, mnt, fstype, waiters, lazy):
        serial = 20 + 10 * waiters + (5 if lazy else 0)
        hosts = cf.host_pids()
        self.assertEqual(len(hosts), 1)
        holder = self.hold(mnt, fstype, serial)
        writers = [self.waiting_writer(mnt, serial + 1 + k) for k in range(waiters)]
        cf.glue_waiting(fstype, [name(mnt, serial + 1 + k) for k in range(waiters)])
        for w in writers:
            self.assertIsNone(w.poll(), "the write waits for the held recording's close")
        if lazy:
            cf.run(["umount", "-l", mnt])
            for w in writers:
                w.kill()
        os.kill(hosts[0], signal.SIGTERM)
        end = time.time() + BOUND
        while hosts[0] in cf.host_pids() and time.time() < end:
            time.sleep(0.05)
        self.assertNotIn(hosts[0], cf.host_pids(), "the host exits after SIGTERM")
        for p in self.procs:
            p.kill()
            p.wait()
        cf.run(["umount", "-l", mnt], check=False)
        cf.fsck(dev, fstype)

    def test_sigterm_ends_every_wait(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            for waiters, lazy in ((1, False), (4, False), (1, True), (4, True)):
                with self.subTest(fstype=fstype, waiters=waiters, lazy=lazy):
                    cf.card_mount(dev, mnt, fstype)
                    try:
                        self.terminated(dev, mnt, fstype, waiters, lazy)
                    finally:
                        self.cleanup(mnt)


if __name__ == "__main__":
    unittest.main()
