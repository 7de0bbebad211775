"""What a close(2) on the card costs and promises, through the FUSE host, on both volumes:

- a close answered 0 has put the file's bytes on the card: the host killed right after it, on a
  machine where many processes hold many descriptors, loses none of them (a `myfolder` file and
  a recording of 1 MiB each);
- a program that holds a card file opened with O_CLOEXEC starts children (each exec closes that
  descriptor) without stalling, and another program's open and close of another file beside
  those starts does not wait for them;
- a descriptor kept by dup() after its sibling's close writes its own file and closes with 0,
  whatever view of the card its process has: through a bind mount, from its own mount
  namespace, after unshare(CLONE_FILES), and with the volume mounted through a symlinked mount
  point;
- on a volume served read-only (`trfs_fuse -r`) the calls that change the volume's state answer
  EROFS, and no lock shows.

Each volume checks clean after each part."""
import ctypes
import errno
import fcntl
import os
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from control_rights_test import calls, dir_locked, on  # noqa: E402

HOST = os.path.join(cf.BUILD, "platform/kernel/fuse/trfs_fuse")
MIB = 1 << 20
# The crowd of processes that hold descriptors while the card is used: a close must cost the
# same beside them (the box's /proc holds only its own processes, so the crowd is made here).
CROWD = int(os.environ.get("CLOSE_TEST_CROWD", "2000"))
CROWD_FDS = int(os.environ.get("CLOSE_TEST_CROWD_FDS", "300"))
# A spawn that waited for the host looking through other processes took 2 s or more; one that
# did not takes milliseconds even on a loaded machine.
STALL_S = 1.5


def pattern(seed, size):
    block = bytes((seed * 31 + i) & 0xFF for i in range(4096))
    return (block * (size // 4096 + 1))[:size]


def cameras_on(mnt, fstype):
    on(mnt + "/normal", calls(fstype)["cam_status"], struct.pack("<5i", 1, 0, 0, 0, 0))


class Crowd:
    """`count` processes holding `fds` descriptors each (of /dev/null) until the block ends."""

    def __init__(self, count=CROWD, fds=CROWD_FDS):
        self.count, self.fds = count, fds

    def __enter__(self):
        r, w = os.pipe()
        fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(self.fds)]
        self.pids = []
        for _ in range(self.count):
            pid = os.fork()
            if pid == 0:
                os.close(w)
                os.read(r, 1)  # until the parent's end closes
                os._exit(0)
            self.pids.append(pid)
        for fd in fds:
            os.close(fd)
        os.close(r)
        self.stop = w
        return self

    def __exit__(self, *exc):
        os.close(self.stop)
        for pid in self.pids:
            os.waitpid(pid, 0)


def write_and_close(path, data):
    fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
    for at in range(0, len(data), 128 << 10):
        os.write(fd, data[at:at + (128 << 10)])
    os.close(fd)  # raises on a failed close


def read(path):
    with open(path, "rb") as f:
        return f.read()


def dup_write_close(path, data):
    """Opens path, dup()s it, closes the first and writes and closes through the second; the
    errno of the first call that failed, or 0."""
    try:
        fd = os.open(path, os.O_CREAT | os.O_RDWR, 0o644)
        kept = os.dup(fd)
        os.close(fd)
        os.pwrite(kept, data, 0)
        os.close(kept)
        return 0
    except OSError as e:
        return e.errno


# Run as a child so that its mount namespace or descriptor table is its own: prints the errno.
VIEW = r"""
import ctypes, os, subprocess, sys, threading
sys.path.insert(0, sys.argv[1])
from close_test import dup_write_close, pattern
how, path, seed = sys.argv[2], sys.argv[3], int(sys.argv[4])
libc = ctypes.CDLL(None, use_errno=True)
if how == "namespace":
    assert libc.unshare(0x00020000) == 0  # CLONE_NEWNS
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    print(dup_write_close(path, pattern(seed, 65536)), flush=True)
else:
    # A thread with a descriptor table of its own: /proc/PID/fd shows the main thread's.
    def own_table():
        assert libc.unshare(0x00000400) == 0  # CLONE_FILES
        print(dup_write_close(path, pattern(seed, 65536)), flush=True)
    t = threading.Thread(target=own_table)
    t.start()
    t.join()
"""


class Close(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def each_volume(self, part):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                part(dev, mnt, fstype)
            cf.fsck(dev, fstype)

    # --- a close answered 0 is on the card -----------------------------------------------------

    def durable(self, dev, mnt, fstype):
        cf.card_mount(dev, mnt, fstype)
        cameras_on(mnt, fstype)
        mine = os.path.join(mnt, "myfolder", "kept.bin")
        rec = os.path.join(mnt, "normal", "2024_0101_000001_A_F_N.mp4")
        hosts = cf.host_pids()
        with Crowd():
            write_and_close(rec, pattern(2, MIB))
            write_and_close(mine, pattern(1, MIB))
            cf.kill_hosts(mnt, fstype, hosts)  # at once: the next call after the close
        cf.card_mount(dev, mnt, fstype)
        try:
            self.assertTrue(read(mine) == pattern(1, MIB), "the myfolder file lost bytes of an answered close")
            back = read(rec)
            # The recording keeps its bytes; its size is cut at its close in the file system, which
            # the kill may have come before (the boot's file check cuts it as after a power cut).
            self.assertTrue(back[:MIB] == pattern(2, MIB), "the recording lost bytes of an answered close")
        finally:
            cf.unmount(mnt)
            cf.wait_hosts_gone()

    def test_a_close_answered_zero_survives_a_host_kill(self):
        self.each_volume(self.durable)

    # --- a spawn does not stall the volume -----------------------------------------------------

    def spawns(self, dev, mnt, fstype):
        cf.card_mount(dev, mnt, fstype)
        cameras_on(mnt, fstype)
        other = os.path.join(mnt, "myfolder", "other.bin")
        write_and_close(other, pattern(3, 4096))
        # The other program: opens and closes another file until told to stop, and prints the
        # longest open + close it saw.
        watcher = subprocess.Popen([sys.executable, "-c", r"""
import os, select, sys, time
path, worst = sys.argv[1], 0.0
while not select.select([sys.stdin], [], [], 0)[0]:
    t = time.monotonic()
    fd = os.open(path, os.O_RDONLY)
    os.read(fd, 4096)
    os.close(fd)
    worst = max(worst, time.monotonic() - t)
print(worst, flush=True)
""", other], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            held = []
            for name, flags in (("myfolder/held.bin", os.O_CREAT | os.O_RDWR),
                                ("normal/2024_0101_000002_A_F_N.mp4", os.O_CREAT | os.O_WRONLY)):
                fd = os.open(os.path.join(mnt, name), flags | os.O_CLOEXEC, 0o644)
                os.write(fd, pattern(4, 65536))
                held.append(fd)
            slowest = 0.0
            for _ in range(10):
                # posix_spawn returns once the child's exec has closed the held descriptors.
                t = time.monotonic()
                child = os.posix_spawn("/bin/true", ["true"], os.environ)
                slowest = max(slowest, time.monotonic() - t)
                os.waitpid(child, 0)
            for fd in held:
                os.close(fd)
            out, _ = watcher.communicate("stop\n", timeout=60)
            self.assertLess(slowest, STALL_S, "a spawn with a card file open waited for the host")
            self.assertLess(float(out), STALL_S, "another file's open and close waited for the spawns")
        finally:
            if watcher.poll() is None:
                watcher.kill()
                watcher.wait()
            cf.unmount(mnt)
            cf.wait_hosts_gone()

    def test_a_spawn_beside_an_open_file_does_not_stall(self):
        self.each_volume(self.spawns)

    # --- a kept descriptor, whatever the view -------------------------------------------------

    def views(self, dev, mnt, fstype):
        link = "/tmp/card-link-" + fstype
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(mnt, link)
        bind = "/tmp/card-bind-" + fstype
        os.makedirs(bind, exist_ok=True)
        serial = 10
        for how in ("bind", "namespace", "files", "symlink"):
            if how == "symlink":
                # The host is given the link as its mount point (the mount seam's statfs, which
                # card_mount checks, names the volume by the real one).
                with open("/tmp/%s-host.log" % fstype, "a") as log:  # the host keeps it: no pipe
                    subprocess.run([os.path.join(cf.BUILD, "sim/recorder/card_mount"), dev, link, fstype],
                                   stdout=log, stderr=subprocess.STDOUT, check=True)
            else:
                cf.card_mount(dev, mnt, fstype)
            try:
                cameras_on(mnt, fstype)
                if how == "bind":
                    cf.run(["mount", "--bind", mnt, bind])
                top = bind if how == "bind" else mnt
                for folder in ("myfolder", "normal"):
                    serial += 1
                    name = ("view%d.bin" % serial if folder == "myfolder" else
                            "2024_0101_%06d_A_F_N.mp4" % serial)
                    path = os.path.join(top, folder, name)
                    with self.subTest(view=how, folder=folder):
                        if how in ("namespace", "files"):
                            r = cf.run([sys.executable, "-c", VIEW, os.path.dirname(os.path.abspath(__file__)),
                                        how, path, str(serial)])
                            err = int(r.stdout.split()[-1])
                        else:
                            err = dup_write_close(path, pattern(serial, 65536))
                        self.assertEqual(err, 0, "the kept descriptor failed: %s" % errno.errorcode.get(err, err))
                        back = read(os.path.join(mnt, folder, name))
                        self.assertTrue(back[:65536] == pattern(serial, 65536), "the file lacks the kept descriptor's bytes")
            finally:
                if how == "bind":
                    cf.run(["umount", bind], check=False)
                cf.unmount(mnt)
                cf.wait_hosts_gone()
        os.unlink(link)

    def test_a_kept_descriptor_writes_its_file_from_any_view(self):
        self.each_volume(self.views)

    # --- a read-only volume keeps its state ---------------------------------------------------

    def read_only(self, dev, mnt, fstype):
        cf.card_mount(dev, mnt, fstype)
        cameras_on(mnt, fstype)
        rec = "2024_0101_000050_A_F_N.mp4"
        write_and_close(os.path.join(mnt, "normal", rec), pattern(5, 65536))
        cf.unmount(mnt)
        cf.wait_hosts_gone()
        host = subprocess.Popen([HOST, "-t", fstype, "-r", dev, mnt], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            end = time.time() + 30
            while time.time() < end and host.poll() is None and not os.path.ismount(mnt):
                time.sleep(0.05)
            self.assertTrue(os.path.ismount(mnt), "trfs_fuse -r did not mount")
            c = calls(fstype)
            normal = mnt + "/normal"
            for what, call in (
                    ("dir_lock", lambda: on(normal, c["dir_lock"], struct.pack("<i", 1))),
                    ("cam_status", lambda: on(normal, c["cam_status"], struct.pack("<5i", 1, 1, 0, 0, 0))),
                    ("urgent_close", lambda: on(normal, c["urgent_close"], struct.pack("<i", 1))),
                    ("file_close", lambda: on(os.path.join(normal, rec), c["file_close"], bytes(4)))):
                with self.subTest(call=what):
                    with self.assertRaises(OSError) as ctx:
                        call()
                    self.assertEqual(ctx.exception.errno, errno.EROFS)
            self.assertEqual(dir_locked(c, normal), 0, "a lock shows on a read-only volume")
        finally:
            cf.run(["umount", mnt], check=False)
            host.wait(timeout=60)

    def test_a_read_only_volume_refuses_state_changes(self):
        self.each_volume(self.read_only)


if __name__ == "__main__":
    unittest.main()
