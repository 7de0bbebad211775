"""Access of an unprivileged user (uid 65534) to both volumes served by the FUSE host: the
kernel checks the owner, group and modes that the mount options give the volume's files, as it
does on the device. Mounted as dashctl mounts them (root's, mode 0755 and 0644), the user can
neither create, write, remove, rename, change modes nor set times; mounted with uid=65534 it
can do all of them."""
import errno
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

USER = 65534
ALLOWED = 0


def as_user(steps):
    """Runs each (name, call) as the user in a child; the errno of each step, 0 when it
    succeeded."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        out = []
        try:
            os.setgroups([])
            os.setgid(USER)
            os.setuid(USER)
            for name, call in steps:
                try:
                    call()
                    out.append("%s=0" % name)
                except OSError as e:
                    out.append("%s=%d" % (name, e.errno))
        finally:
            os.write(w, " ".join(out).encode())
            os._exit(0)
    os.close(w)
    text = b""
    while True:
        chunk = os.read(r, 4096)
        if not chunk:
            break
        text += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return dict((k, int(v)) for k, v in (item.split("=") for item in text.decode().split()))


def write_existing(path):
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, b"more")
    finally:
        os.close(fd)


def create_new(path):
    fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
    try:
        os.write(fd, b"new")
    finally:
        os.close(fd)


def steps(mnt):
    theirs = mnt + "/made.txt"  # made by root before the user's turn
    return [
        ("create", lambda: create_new(mnt + "/user.txt")),
        ("write", lambda: write_existing(theirs)),
        ("chmod", lambda: os.chmod(theirs, 0o644)),  # (0444 would lock the file: FAT read-only)
        ("utime_now", lambda: os.utime(theirs)),
        ("utime_set", lambda: os.utime(theirs, (1700000000, 1700000000))),
        ("rename", lambda: os.rename(theirs, mnt + "/moved.txt")),
        ("unlink", lambda: os.unlink(mnt + "/moved.txt" if os.path.exists(mnt + "/moved.txt") else theirs)),
    ]


REFUSED = {"create": errno.EACCES, "write": errno.EACCES, "chmod": errno.EPERM, "utime_now": errno.EACCES,
           "utime_set": errno.EPERM, "rename": errno.EACCES, "unlink": errno.EACCES}


class Permissions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def check_volume(self, options, want):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype, options=options or "dashctl's"):
                cf.card_mount(dev, mnt, fstype, options)
                try:
                    for name in ("made.txt", "user.txt", "moved.txt"):
                        if os.path.exists(os.path.join(mnt, name)):
                            os.unlink(os.path.join(mnt, name))
                    create_new(mnt + "/made.txt")
                    got = as_user(steps(mnt))
                    self.assertEqual(got, want)
                    if want is not REFUSED:
                        self.assertEqual(os.stat(mnt + "/user.txt").st_uid, USER)
                        self.assertFalse(os.path.exists(mnt + "/made.txt") or os.path.exists(mnt + "/moved.txt"))
                    else:
                        self.assertFalse(os.path.exists(mnt + "/user.txt"))
                        with open(mnt + "/made.txt", "rb") as f:
                            self.assertEqual(f.read(), b"new")
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()

    def test_root_owned_volume_refuses_the_user(self):
        self.check_volume("", REFUSED)

    def test_procfs_entries_refuse_the_users_writes(self):
        # root's entries of mode 0644: the user reads them and cannot switch the logging.
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype, "")
                try:
                    debug = "/proc/fs/%s/debug" % fstype
                    self.assertTrue(os.path.exists(debug))
                    got = as_user([("read", lambda: os.close(os.open(debug, os.O_RDONLY))),
                                   ("write", lambda: write_existing(debug))])
                    self.assertEqual(got, {"read": ALLOWED, "write": errno.EACCES})
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()

    def test_volume_owned_by_the_user_through_its_options(self):
        self.check_volume("uid=%d" % USER, {name: ALLOWED for name in REFUSED})


if __name__ == "__main__":
    unittest.main()
