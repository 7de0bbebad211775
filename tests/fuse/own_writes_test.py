"""What one program does with a recording reaches that recording only, and never stops the
recorder: on both volumes served by the FUSE host, each step in a process of its own.

- An append to an emptied recording (a fresh one from touch, or one cut to nothing by an open
  with O_TRUNC, with O_RDONLY|O_TRUNC or by truncate(2)) writes at offset 0: the file reads
  back as the appended bytes, the folder lists and takes new recordings, the other recordings
  keep their bytes and the volume checks clean.
- A write past the end of a closed recording that the file has no room for: every byte the
  write answered is in the file after the close, or the close answers an error.
- A cut by name (to nothing or to a smaller size) of a recording being written, and one through
  another descriptor, is refused with EACCES, as a second write-only open of it is; the
  recorder writes on and closes, and its recordings read back whole. The same beside the
  project's recorder.
Every process is bounded in time: a recorder that waits for good fails the test."""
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
# Well beyond what these steps take on a loaded machine; a process past it waits for good.
BOUND = 60
MIB = 1 << 20


def name(mnt, serial, chan="F"):
    return mnt + "/normal/2024_0101_%06d_A_%s_N.mp4" % (serial, chan)


def py(code, *args):
    """Runs code in a process of its own, bounded in time; its output."""
    return cf.run([sys.executable, "-c", code] + [str(a) for a in args], timeout=BOUND).stdout


WRITE = r"""
import os, sys
path, size, byte = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
data = bytes([byte]) * size
done = 0
while done < size:
    done += os.write(fd, data[done:])
os.close(fd)
"""

# Opens the file with the given flags and closes it: a cut by an open.
OPEN_CLOSE = r"""
import os, sys
os.close(os.open(sys.argv[1], int(sys.argv[2])))
"""

# Two appends through one descriptor; each answer, then the close's.
APPEND = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
out = [os.write(fd, b"ho\n"), os.write(fd, b"hum\n")]
os.close(fd)
print(out)
"""

# pwrite of the given bytes at the given position: "<answer> <close's answer>", where an error
# is its errno name.
PWRITE = r"""
import errno, os, sys
path, pos, size, flags = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
fd = os.open(path, flags)
try:
    w = str(os.pwrite(fd, bytes([0x5A]) * size, pos))
except OSError as e:
    w = errno.errorcode[e.errno]
try:
    os.close(fd)
    c = "0"
except OSError as e:
    c = errno.errorcode[e.errno]
print(w, c)
"""

# The recorder: channel status, its files created and 1 MiB written to each, "written"; on "go"
# from its input another 1 MiB each, then the closes, "done".
RECORDER = r"""
import fcntl, os, struct, sys
mnt, code, serial, channels = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
d = os.open(mnt + "/normal", os.O_RDONLY)
fcntl.ioctl(d, code, struct.pack("<5i", 1, 1 if channels > 1 else 0, 0, 0, 0))
os.close(d)
fds = [os.open(mnt + "/normal/2024_0101_%06d_A_%s_N.mp4" % (serial, c), os.O_CREAT | os.O_WRONLY, 0o644)
       for c in "FR"[:channels]]
def write_all(fd, data):
    done = 0
    while done < len(data):
        done += os.write(fd, data[done:])
for n, fd in enumerate(fds):
    write_all(fd, bytes([n + 1]) * (1 << 20))
print("written", flush=True)
sys.stdin.readline()
for n, fd in enumerate(fds):
    write_all(fd, bytes([n + 1]) * (1 << 20))
for fd in fds:
    os.close(fd)
print("done", flush=True)
"""

# A cut by name (truncate(2)), or through another descriptor opened for reading and writing:
# the errno name or "0".
CUT = r"""
import errno, os, sys
path, size, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
try:
    if how == "name":
        os.truncate(path, size)
    else:
        fd = os.open(path, os.O_RDWR)
        try:
            os.ftruncate(fd, size)
        finally:
            os.close(fd)
    print("0")
except OSError as e:
    print(errno.errorcode[e.errno])
"""


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_line(proc, want):
    """The next line of the process, within BOUND."""
    out = [None]
    reader = threading.Thread(target=lambda: out.__setitem__(0, proc.stdout.readline().strip()), daemon=True)
    reader.start()
    reader.join(BOUND)
    return out[0] == want


def end_all(procs, mnt):
    """Unmounts, or, when a process still waits in the host, kills it and the host (its
    request waits for good: the connection's abort ends it)."""
    if any(p.poll() is None for p in procs):
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
        cf.abort_connections(mnt)
        for p in procs:
            p.wait()
        for pid in cf.host_pids():
            os.kill(pid, signal.SIGKILL)
        cf.wait_hosts_gone()
        cf.run(["umount", "-l", mnt], check=False)  # the dead host's mount
    else:
        cf.unmount(mnt)
    for p in procs:
        for s in (p.stdin, p.stdout):
            if s:
                s.close()
    cf.wait_hosts_gone()


class OwnWrites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def on_each_volume(self, body):
        for dev, mnt, fstype, extra in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                procs = []
                try:
                    body(mnt, fstype, extra, procs)
                finally:
                    end_all(procs, mnt)
                cf.fsck(dev, fstype)

    def test_an_append_to_an_emptied_recording(self):
        cuts = [
            ("touch", lambda p: cf.run(["touch", p], timeout=BOUND)),
            ("open O_WRONLY|O_TRUNC", lambda p: py(OPEN_CLOSE, p, os.O_WRONLY | os.O_TRUNC)),
            ("open O_RDONLY|O_TRUNC", lambda p: py(OPEN_CLOSE, p, os.O_RDONLY | os.O_TRUNC)),
            ("truncate(2)", lambda p: py(CUT, p, 0, "name")),
        ]

        def body(mnt, fstype, extra, procs):
            py(WRITE, name(mnt, 1), 256 << 10, 1)
            for n, (how, cut) in enumerate(cuts, start=2):
                path = name(mnt, n)
                if how != "touch":
                    py(WRITE, path, 256 << 10, n)
                cut(path)
                self.assertEqual(os.stat(path).st_size, 0, how)
                cf.run(["sh", "-c", "echo hi >> " + path], timeout=BOUND)
                self.assertEqual(py(APPEND, path).strip(), "[3, 4]", how)
                self.assertEqual(read(path), b"hi\nho\nhum\n", how)
                self.assertIn(os.path.basename(path), os.listdir(mnt + "/normal"), how)
                py(WRITE, name(mnt, 100 + n), 65536, 7)  # the folder takes new recordings
                self.assertEqual(read(name(mnt, 100 + n)), bytes([7]) * 65536, how)
            self.assertEqual(read(name(mnt, 1)), bytes([1]) * (256 << 10), "a recording nobody touched")
            # The recorder goes on in the folder.
            cf.run(cf.recorder(mnt, extra, "", 3, "--no-events", "--events", "2", "--file-kib", "1024",
                               "--first", "200"), timeout=BOUND)

        self.on_each_volume(body)

    def test_a_write_past_the_end_is_in_the_file_or_an_error(self):
        size = MIB + 100

        def body(mnt, fstype, extra, procs):
            for n, flags in ((1, os.O_RDWR), (3, os.O_WRONLY)):
                path = name(mnt, n)
                py(WRITE, path, size, n)
                py(WRITE, name(mnt, n + 1), MIB, 9)  # the next recording
                at = size + 65536
                w, c = py(PWRITE, path, at, 65536, flags).split()
                with self.subTest(flags=flags, write=w, close=c):
                    data = read(path)
                    self.assertEqual(data[:size], bytes([n]) * size, "the recording's own bytes")
                    if w.isdigit() and c == "0":
                        self.assertGreaterEqual(len(data), at + int(w), "what the write answered is in the file")
                        self.assertEqual(data[at:at + int(w)], bytes([0x5A]) * int(w))
                        self.assertEqual(data[size:at], bytes(at - size), "the gap reads as zeros")
                    else:
                        self.assertEqual(data[size:], bytes(len(data) - size), "nothing but zeros past the end")
                    self.assertEqual(read(name(mnt, n + 1)), bytes([9]) * MIB, "the next recording")

        self.on_each_volume(body)

    def test_a_cut_of_the_recording_being_written(self):
        def body(mnt, fstype, extra, procs):
            for serial, channels in ((1, 1), (2, 2)):
                rec = subprocess.Popen([sys.executable, "-c", RECORDER, mnt] + [str(a) for a in (CAM_STATUS[fstype], serial, channels)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                procs.append(rec)
                self.assertTrue(wait_line(rec, "written"), "the recorder's first writes")
                front = name(mnt, serial)
                cuts = {(size, how): py(CUT, front, size, how).strip()
                        for size in (0, 4096) for how in ("name", "descriptor")}
                rec.stdin.write("go\n")
                rec.stdin.flush()
                self.assertTrue(wait_line(rec, "done"), "the recorder's writes did not end after %d s" % BOUND)
                self.assertEqual(rec.wait(BOUND), 0)
                self.assertEqual(cuts, {k: "EACCES" for k in cuts}, "cuts to 0 and 4096, by name and descriptor")
                for n, c in enumerate("FR"[:channels]):
                    self.assertTrue(read(name(mnt, serial, c)) == bytes([n + 1]) * (2 * MIB), c)
            # Closed, the recording is anybody's to cut.
            self.assertEqual(py(CUT, name(mnt, 1), 4096, "name").strip(), "0")
            self.assertEqual(read(name(mnt, 1)), bytes([1]) * 4096)

        self.on_each_volume(body)

    def test_a_cut_beside_the_projects_recorder(self):
        def body(mnt, fstype, extra, procs):
            manifest = "/tmp/%s-cut.manifest" % fstype
            rec = subprocess.Popen(cf.recorder(mnt, extra, manifest, 5, "--no-events", "--events", "2",
                                               "--file-kib", "8192", "--first", "10"),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            procs.append(rec)
            front = name(mnt, 11)  # the second event's: written while the first is closed
            deadline = time.time() + BOUND
            while time.time() < deadline and rec.poll() is None:
                try:
                    if os.stat(front).st_size > 0:
                        break
                except FileNotFoundError:
                    pass
                time.sleep(0.005)
            self.assertIsNone(rec.poll(), "the recorder ended before its second event was written")
            # Held in the middle of the recording (a busy machine may start the cut's program
            # only after the recorder closed it), then let go.
            rec.send_signal(signal.SIGSTOP)
            # A link may say " (deleted)" of a name the host had the kernel forget (its entry
            # is looked up again): the file is still there.
            held = [os.readlink("/proc/%d/fd/%s" % (rec.pid, fd)).removesuffix(" (deleted)")
                    for fd in os.listdir("/proc/%d/fd" % rec.pid)]
            cut = py(CUT, front, 0, "name").strip()
            rec.send_signal(signal.SIGCONT)
            self.assertIn(front, held, "the recorder had closed the recording when it was held")
            try:
                out, _ = rec.communicate(timeout=BOUND)
            except subprocess.TimeoutExpired:
                self.fail("the recorder did not end %d s after the cut" % BOUND)
            self.assertEqual(rec.returncode, 0, out)
            self.assertEqual(cut, "EACCES", "a cut by name of the recording being written")
            present, total = cf.sha_check(manifest)
            self.assertEqual((present, total), (4, 4))

        self.on_each_volume(body)


if __name__ == "__main__":
    unittest.main()
