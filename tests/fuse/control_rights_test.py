"""The volume's control calls that change its state are the administrator's: on both volumes
served by the FUSE host, mounted as dashctl mounts them, an unprivileged user (uid 65534) that
opens a folder and a recording read-only gets EPERM for a folder lock, the channel status, the
urgent close, and the close of a recording root writes (also as root of a user namespace of its
own); nothing changes (root's recording stays
open and takes writes, the folder stays unlocked, the rear channel records). The user's queries
still answer, and root's calls work."""
import ctypes
import errno
import fcntl
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from permissions_test import as_user  # noqa: E402

BASE = {"trfs": 0xA0, "trfs2": 0xB0}


def code(fstype, direction, size, nr):
    """An ioctl code of the variant: _IOC(direction, 'r', base + nr, size); 1 write, 2 read."""
    return (direction << 30) | (size << 16) | (ord("r") << 8) | (BASE[fstype] + nr)


def calls(fstype):
    return {
        "vol_info": code(fstype, 2, 16, 0),
        "file_status": code(fstype, 3, 64, 3),
        "cam_status": code(fstype, 1, 20, 4),
        "lock_info": code(fstype, 2, 348, 7),
        "dir_lock": code(fstype, 1, 4, 8),
        "urgent_close": code(fstype, 1, 4, 9),
        "file_close": code(fstype, 2, 4, 10),
    }


def on(path, cmd, arg, flags=os.O_RDONLY):
    """The call on a descriptor of path opened just for it; the record that comes back."""
    fd = os.open(path, flags)
    try:
        return fcntl.ioctl(fd, cmd, arg)
    finally:
        os.close(fd)


def unshare_user():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x10000000) != 0:  # CLONE_NEWUSER
        raise OSError(ctypes.get_errno(), "unshare")


def file_status(c, folder, name):
    rec = on(folder, c["file_status"], name.encode().ljust(60, b"\0") + struct.pack("<i", -1))
    return struct.unpack_from("<i", rec, 60)[0]


def dir_locked(c, folder):
    return struct.unpack_from("<I", on(folder, c["lock_info"], bytes(348)))[0]


class ControlRights(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def rights(self, mnt, fstype):
        c = calls(fstype)
        normal = mnt + "/normal"
        front = "2024_0101_000001_A_F_N.mp4"
        on(normal, c["cam_status"], struct.pack("<5i", 1, 1, 0, 0, 0))
        fd = os.open(os.path.join(normal, front), os.O_CREAT | os.O_WRONLY, 0o644)
        try:
            self.assertEqual(os.write(fd, b"\x01" * 65536), 65536)
            got = as_user([
                ("dir_lock", lambda: on(normal, c["dir_lock"], struct.pack("<i", 1))),
                ("cam_status", lambda: on(normal, c["cam_status"], struct.pack("<5i", 1, 0, 0, 0, 0))),
                ("urgent_close", lambda: on(normal, c["urgent_close"], struct.pack("<i", 1))),
                ("file_close", lambda: on(os.path.join(normal, front), c["file_close"], bytes(4))),
                ("vol_info", lambda: on(normal, c["vol_info"], bytes(16))),
                ("lock_info", lambda: on(normal, c["lock_info"], bytes(348))),
                ("file_status", lambda: file_status(c, normal, front)),
                # Root of a user namespace of its own, with every capability there.
                ("own_namespace_dir_lock", lambda: (unshare_user(), on(normal, c["dir_lock"], struct.pack("<i", 1)))),
            ])
            self.assertEqual(got, {"dir_lock": errno.EPERM, "cam_status": errno.EPERM, "urgent_close": errno.EPERM,
                                   "file_close": errno.EPERM, "vol_info": 0, "lock_info": 0, "file_status": 0,
                                   "own_namespace_dir_lock": errno.EPERM})
            # Nothing changed: root's recording is open and takes writes, the folder is not
            # locked, and the rear channel is still on.
            self.assertEqual(file_status(c, normal, front), 2, "root's recording is still open")
            self.assertEqual(os.write(fd, b"\x02" * 65536), 65536)
            self.assertEqual(dir_locked(c, normal), 0)
            rear = os.path.join(normal, "2024_0101_000001_A_R_N.mp4")
            with open(rear, "wb") as f:
                f.write(b"\x03" * 65536)
            # Root's own calls.
            status = struct.unpack("<i", fcntl.ioctl(fd, c["file_close"], bytes(4)))[0]
            self.assertEqual(status, 1, "root's close of its recording")
        finally:
            os.close(fd)
        with open(os.path.join(normal, front), "rb") as f:
            self.assertTrue(f.read() == b"\x01" * 65536 + b"\x02" * 65536)
        on(normal, c["dir_lock"], struct.pack("<i", 1))
        self.assertEqual(dir_locked(c, normal), 1)
        on(normal, c["dir_lock"], struct.pack("<i", 0))
        self.assertEqual(dir_locked(c, normal), 0)
        on(normal, c["urgent_close"], struct.pack("<i", 1))

    def test_state_changing_calls_are_the_administrators(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    self.rights(mnt, fstype)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
