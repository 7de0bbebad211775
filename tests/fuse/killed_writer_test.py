"""Writers killed while their writes wait in the file system leave no cluster outside a chain:
on both volumes served by the FUSE host, rounds of three writer processes, each writing a file of
its own in `myfolder` in chunks of 128 KiB (as the recorder writes), die of SIGKILL at a random
moment while readers, listings and fsyncs keep the volume's locks busy (so that a write is often
waiting for one when the signal comes). Each file is then read back whole, as far as its size
goes, and removed or cut. After a clean unmount the device's check (`fsck.trfs`, `fsck.trfs2`
without repair) finds nothing to correct, and the image tool finds every cluster in use in a
file's or folder's chain."""
import os
import random
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

ROUNDS = int(os.environ.get("KILLED_WRITER_ROUNDS", "25"))
WRITERS = 3
CHUNK = 128 << 10
IMAGE_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "trfs", "trfs_image.py")

# A writer: its file created, "ready", then chunks of 128 KiB until killed (or 4 MiB).
WRITER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644)
chunk = bytes(range(256)) * 512
print("ready", flush=True)
for _ in range(32):
    os.write(fd, chunk)
os.close(fd)
"""

# Keeps the volume's locks busy: reads every file of myfolder, lists, fsyncs a file of its own.
BUSY = r"""
import os, sys, time
folder, own = sys.argv[1], sys.argv[2]
fd = os.open(own, os.O_CREAT | os.O_WRONLY, 0o644)
while True:
    for n in os.listdir(folder):
        try:
            with open(os.path.join(folder, n), "rb") as f:
                while f.read(1 << 16):
                    pass
        except OSError:
            pass
    os.pwrite(fd, b"x" * 4096, 0)
    os.fsync(fd)
"""


class KilledWriter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()
        cf.mount_all()

    def test_killed_writers_lose_no_cluster(self):
        rng = random.Random(int(os.environ.get("KILLED_WRITER_SEED", "5")))
        busy = []
        try:
            for _, mnt, _, _ in cf.VOLUMES:
                for k in range(2):
                    busy.append(subprocess.Popen([sys.executable, "-c", BUSY, mnt + "/myfolder",
                                                  "%s/busy%d.bin" % (mnt, k)]))
            for r in range(ROUNDS):
                for _, mnt, _, _ in cf.VOLUMES:
                    self.round(rng, mnt, r)
        finally:
            for p in busy:
                p.kill()
                p.wait()
        for _, mnt, _, _ in cf.VOLUMES:
            for k in range(2):
                os.unlink("%s/busy%d.bin" % (mnt, k))
            cf.unmount(mnt)
        cf.wait_hosts_gone()
        faults = []
        for dev, _, fstype, _ in cf.VOLUMES:
            r = cf.run(["fsck." + fstype, dev], check=False)
            if r.returncode != 0 or "result = OK" not in r.stdout:
                found = [line for line in r.stdout.splitlines() if "[fsck]" in line or "failed" in line]
                faults.append("fsck.%s exit %d:\n%s" % (fstype, r.returncode, "\n".join(found[-20:])))
            r = cf.run([sys.executable, IMAGE_TOOL, "recount", "--image", dev, "--variant",
                        "1" if fstype == "trfs" else "2"], check=False)
            if r.returncode != 0:
                faults.append("%s recount:\n%s" % (fstype, r.stdout[-2000:]))
        self.assertEqual(faults, [], "\n".join(faults))

    def round(self, rng, mnt, r):
        paths = ["%s/myfolder/kw%d_%d.bin" % (mnt, r, w) for w in range(WRITERS)]
        procs = [subprocess.Popen([sys.executable, "-c", WRITER, p], stdout=subprocess.PIPE, text=True)
                 for p in paths]
        for p in procs:
            self.assertEqual(p.stdout.readline().strip(), "ready")
        time.sleep(rng.uniform(0.02, 0.6))
        for p in procs:
            p.send_signal(signal.SIGKILL)
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.fail("a writer killed in %s lives on" % mnt)
            p.stdout.close()
        chunk = bytes(range(256)) * 512
        for path in paths:
            with open(path, "rb") as f:
                data = f.read()
            whole, part = divmod(len(data), CHUNK)
            self.assertEqual(data, chunk * whole + chunk[:part], "%s: bytes no writer wrote" % path)
            if rng.random() < 0.5:
                os.unlink(path)
            else:
                os.truncate(path, rng.randrange(0, min(len(data), 1 << 20) + 1))  # (the folder keeps room)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
