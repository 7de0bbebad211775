"""A name removed while another program holds its file is free at once, and a file made again
under it is a new file that stays: on both volumes served by the FUSE host, in myfolder and in
the volume's root, program A opens X read-only and keeps it; program B removes X, makes X again
(O_CREAT|O_TRUNC, or O_CREAT|O_EXCL, which must not answer EEXIST), writes 100 KiB and closes; a
third program opens X without O_CREAT and finds B's bytes while A still reads its own (and
fstat tells A its size). A's close
leaves B's file whole, the listing shows X once, the removed file's room comes back, and the
device's check finds nothing. Where stress-ng is installed, its hdd stressor (whose every round
creates its file again under the name it removed while open, and cuts it by name) runs clean in
myfolder: a preload (flat_temp_dir.c, built here) lets it keep its files in myfolder itself,
which takes no folder of its own."""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

BOUND = 240  # seconds for the whole run: a hang fails instead of waiting for ctest
OLD = b"\x5a" * (64 << 10)
NEW = bytes(range(256)) * 400  # 100 KiB

# Program A: opens the file read-only, "held"; on a line from its input reads it whole through
# the held descriptor, prints its length, whether it is the old content and the size fstat
# tells, closes, "closed".
HOLDER = r"""
import os, sys
path, old_len, old_byte = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open(path, os.O_RDONLY)
print("held", flush=True)
sys.stdin.readline()
data = b""
while True:
    part = os.pread(fd, 1 << 16, len(data))
    if not part:
        break
    data += part
print(len(data), data == bytes([old_byte]) * old_len, os.fstat(fd).st_size, flush=True)
os.close(fd)
print("closed", flush=True)
"""

# Program B: removes the file, makes it again with the given flags, writes 100 KiB, closes.
REPLACER = r"""
import os, sys
path, how = sys.argv[1], sys.argv[2]
os.unlink(path)
flags = os.O_WRONLY | os.O_CREAT | (os.O_EXCL if how == "excl" else os.O_TRUNC)
fd = os.open(path, flags, 0o644)
data = bytes(range(256)) * 400
done = 0
while done < len(data):
    done += os.write(fd, data[done:])
os.close(fd)
"""

# A third program: opens the name without O_CREAT and prints the size and a digest of the bytes.
READER = r"""
import hashlib, os, sys
with open(sys.argv[1], "rb") as f:
    data = f.read()
print(len(data), hashlib.sha1(data).hexdigest())
"""


def py(script, *args):
    return [sys.executable, "-c", script] + [str(a) for a in args]


class ReplacedName(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        signal.alarm(BOUND)
        cf.install_tools()
        cf.format_card()

    def replace_while_held(self, folder, how):
        path = os.path.join(folder, "settings.ini")
        with open(path, "wb") as f:
            f.write(OLD)
        holder = subprocess.Popen(py(HOLDER, path, len(OLD), OLD[0]), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            r = cf.run(py(REPLACER, path, how), check=False)
            self.assertEqual(r.returncode, 0, "the remove, create, write and close: " + r.stderr[-2000:])
            self.assertEqual(os.stat(path).st_size, len(NEW))
            want = "%d %s" % (len(NEW), hashlib.sha1(NEW).hexdigest())
            self.assertEqual(cf.run(py(READER, path)).stdout.strip(), want, "an open of the name finds the new file")
            holder.stdin.write("read\n")
            holder.stdin.flush()
            held_read = holder.stdout.readline().split()
            self.assertEqual(holder.stdout.readline().strip(), "closed")
        finally:
            holder.kill()
            holder.wait()
        self.assertEqual(cf.run(py(READER, path), check=False).stdout.strip(), want,
                         "the holder's close left the new file")
        self.assertEqual(held_read, [str(len(OLD)), "True", str(len(OLD))],
                         "the holder read the removed file's own bytes and size")
        self.assertEqual(sorted(os.listdir(folder)).count("settings.ini"), 1)
        self.assertEqual([n for n in os.listdir(folder) if n.startswith("~")], [], "nothing else listed")
        os.unlink(path)

    def test_a_name_made_again_keeps_its_new_file(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            cf.card_mount(dev, mnt, fstype)
            try:
                for sub in ("myfolder", ""):
                    for how in ("trunc", "excl"):
                        with self.subTest(fstype=fstype, folder=sub or "/", how=how):
                            folder = os.path.join(mnt, sub) if sub else mnt
                            before = os.statvfs(mnt).f_bfree
                            self.replace_while_held(folder, how)
                            self.assertEqual(os.statvfs(mnt).f_bfree, before, "both files' room came back")
            finally:
                cf.unmount(mnt)
                cf.wait_hosts_gone()
            cf.fsck(dev, fstype)

    @unittest.skipUnless(shutil.which("stress-ng") and shutil.which("cc"), "stress-ng or cc is not installed")
    def test_stress_ng_hdd_in_myfolder(self):
        preload = "/tmp/flat_temp_dir.so"
        cf.run(["cc", "-shared", "-fPIC", "-O1", "-o", preload,
                os.path.join(os.path.dirname(os.path.abspath(__file__)), "flat_temp_dir.c"), "-ldl"])
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                try:
                    r = cf.run(["stress-ng", "--hdd", "4", "--hdd-bytes", "16m", "--hdd-opts", "wr-rnd,rd-rnd,fsync",
                                "--temp-path", os.path.join(mnt, "myfolder"), "--timeout", "20s", "--verify"],
                               check=False, env=dict(os.environ, LD_PRELOAD=preload))
                    self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
                    self.assertEqual(os.listdir(os.path.join(mnt, "myfolder")), [], "stress-ng's files are gone")
                finally:
                    cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
