"""trfs_fuse -r serves a volume read-only and writes nothing to the card: on both volumes, with
recordings on them, the host mounts the device (its journal replayed in memory only), every
file reads back as recorded, writes answer EROFS, and after the unmount the device holds the same
bytes as before; a plain mount afterwards still finds everything and the volume checks clean."""
import errno
import hashlib
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 900  # seconds for the whole run (it hashes the card, slow on a busy machine): a hang fails instead of waiting for ctest
HOST = os.path.join(cf.BUILD, "platform/kernel/fuse/trfs_fuse")


def device_sha(dev):
    h = hashlib.sha256()
    with open(dev, "rb") as f:
        for block in iter(lambda: f.read(1 << 22), b""):
            h.update(block)
    return h.hexdigest()


def tree(mnt):
    out = {}
    for root, _, files in os.walk(mnt):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.relpath(os.path.join(root, name), mnt)] = hashlib.sha256(f.read()).hexdigest()
    return out


class ReadOnlyMount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        signal.alarm(BOUND)
        cf.install_tools()
        cf.format_card()

    def mount_ro(self, dev, mnt, fstype):
        log = open("/tmp/%s-ro-host.log" % fstype, "w")
        host = subprocess.Popen([HOST, "-t", fstype, "-r", dev, mnt], stdout=log, stderr=subprocess.STDOUT)
        end = time.time() + 30
        while time.time() < end and host.poll() is None and not os.path.ismount(mnt):
            time.sleep(0.05)
        with open("/tmp/%s-ro-host.log" % fstype, errors="replace") as f:
            self.assertTrue(os.path.ismount(mnt), "trfs_fuse -r: exit %s\n%s" % (host.poll(), f.read()[-3000:]))
        return host

    def served_read_only(self, dev, mnt, fstype, want):
        """Mounted with -r: the files read back as want (any, when None), every change answers
        EROFS, and the device's bytes are as they were once the host is gone."""
        before = device_sha(dev)
        host = self.mount_ro(dev, mnt, fstype)
        try:
            got = tree(mnt)
            if want is not None:
                self.assertEqual(got, want)
            for call in (lambda: os.open(os.path.join(mnt, "myfolder", "new.txt"), os.O_CREAT | os.O_WRONLY),
                         lambda: os.mkdir(os.path.join(mnt, "myfolder", "sub")),
                         lambda: os.rename(os.path.join(mnt, "myfolder"), os.path.join(mnt, "other"))):
                with self.assertRaises(OSError) as ctx:
                    call()
                self.assertEqual(ctx.exception.errno, errno.EROFS)
        finally:
            cf.unmount(mnt)
            self.assertEqual(host.wait(timeout=60), 0)
        self.assertEqual(device_sha(dev), before, "the read-only mount wrote to the card")
        return got

    def test_served_and_left_as_it_was(self):
        for dev, mnt, fstype, extra in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                # As the format left it, never mounted yet.
                self.served_read_only(dev, mnt, fstype, None)
                cf.card_mount(dev, mnt, fstype)
                try:
                    cf.run(cf.recorder(mnt, extra, "", 5, "--no-events", "--events", "2", "--file-kib", "512"))
                    with open(os.path.join(mnt, "myfolder", "note.txt"), "wb") as f:
                        f.write(b"note")
                    want = tree(mnt)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                self.assertTrue(any(k.startswith("normal/") for k in want), want)
                self.served_read_only(dev, mnt, fstype, want)
                cf.card_mount(dev, mnt, fstype)
                try:
                    self.assertEqual(tree(mnt), want)
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
