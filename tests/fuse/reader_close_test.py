"""Another program's reader or rewrite never stops the recorder: on both volumes served by the
FUSE host, a recorder process creates a two-channel recording (front and rear open for writing,
channel status for two channels). Before its first write another process reads the front file
and closes it (cat); or, just before the recording is created, another process opens an older
front recording write-only, empties and writes it, and closes it during the recorder's writes or
holds it until the recorder is done. The recorder's writes and closes end at once and every file
reads back whole. Another process that creates a front (or a rear) recording's name and holds it
a second without writing, while the project's recorder records two-channel recordings, delays
the recorder by that second at most."""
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
BYTES = 1 << 20
# Well beyond what these steps take on a loaded machine; a recorder past it waits for good.
BOUND = 60

# The recorder: channel status, both files created, "created"; on "go" from its input it writes
# each file and closes them, "done".
RECORDER = r"""
import fcntl, os, struct, sys
mnt, code, size, serial = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
d = os.open(mnt + "/normal", os.O_RDONLY)
fcntl.ioctl(d, code, struct.pack("<5i", 1, 1, 0, 0, 0))
os.close(d)
fds = [os.open(mnt + "/normal/2024_0101_%06d_A_%s_N.mp4" % (serial, c), os.O_CREAT | os.O_WRONLY, 0o644) for c in "FR"]
print("created", flush=True)
sys.stdin.readline()
for n, fd in enumerate(fds):
    data = bytes([n + 1]) * size
    done = 0
    while done < len(data):
        done += os.write(fd, data[done:])
for fd in fds:
    os.close(fd)
print("done", flush=True)
"""

# The other program's rewrite: opens the file write-only and empty, writes it, "written"; on a
# line from its input it closes it, "closed".
REWRITER = r"""
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
data = bytes([9]) * size
done = 0
while done < len(data):
    done += os.write(fd, data[done:])
print("written", flush=True)
sys.stdin.readline()
os.close(fd)
print("closed", flush=True)
"""


# The other program's created file (a rear name needs the channel status for two channels):
# created empty, "created"; on a line from its input held without writing for the given seconds
# more, closed, "closed".
HOLDER = r"""
import fcntl, os, struct, sys, time
path, hold, code = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
d = os.open(os.path.dirname(path), os.O_RDONLY)
fcntl.ioctl(d, code, struct.pack("<5i", 1, 1, 0, 0, 0))
os.close(d)
fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
print("created", flush=True)
sys.stdin.readline()
time.sleep(hold)
os.close(fd)
print("closed", flush=True)
"""
HOLD = 1.0


def name(mnt, serial, chan):
    return mnt + "/normal/2024_0101_%06d_A_%s_N.mp4" % (serial, chan)


def tell(proc, want):
    """Sends a line and reads the answer, within BOUND (a process that waits for good does not
    hang the test)."""
    proc.stdin.write("go\n")
    proc.stdin.flush()
    out = [None]
    reader = threading.Thread(target=lambda: out.__setitem__(0, proc.stdout.readline().strip()), daemon=True)
    reader.start()
    reader.join(BOUND)
    return out[0] == want


class ReaderClose(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def test_a_readers_close_before_the_first_write(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            with self.subTest(fstype=fstype):
                cf.card_mount(dev, mnt, fstype)
                rec = subprocess.Popen([sys.executable, "-c", RECORDER, mnt, str(CAM_STATUS[fstype]), str(BYTES), "1"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(rec.stdout.readline().strip(), "created")
                    front = mnt + "/normal/2024_0101_000001_A_F_N.mp4"
                    r = cf.run(["cat", front], timeout=BOUND)
                    self.assertEqual(r.stdout, "")
                    rec.stdin.write("go\n")
                    rec.stdin.flush()
                    try:
                        out, _ = rec.communicate(timeout=BOUND)
                    except subprocess.TimeoutExpired:
                        self.fail("the recorder's writes did not end after %d s" % BOUND)
                    self.assertEqual(out.strip(), "done")
                    self.assertEqual(rec.returncode, 0)
                    for n, c in enumerate("FR"):
                        with open(mnt + "/normal/2024_0101_000001_A_%s_N.mp4" % c, "rb") as f:
                            self.assertTrue(f.read() == bytes([n + 1]) * BYTES, c)
                finally:
                    if rec.poll() is None:
                        # Its request waits in the host for good: the connection's abort ends
                        # it, and the host, whose thread waits as well, is killed.
                        rec.send_signal(signal.SIGKILL)
                        cf.abort_connections(mnt)
                        rec.wait()
                        for pid in cf.host_pids():
                            os.kill(pid, signal.SIGKILL)
                    else:
                        cf.unmount(mnt)
                    cf.wait_hosts_gone()
                cf.fsck(dev, fstype)

    def test_another_programs_rewrite_of_an_older_recording(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            for held in (False, True):
                with self.subTest(fstype=fstype, held=held):
                    self.rewrite_beside_a_recording(dev, mnt, fstype, held)

    def rewrite_beside_a_recording(self, dev, mnt, fstype, held):
        cf.card_mount(dev, mnt, fstype)
        procs = []
        first = 20 if held else 10  # serials of its own on the card the other cases share

        def start(*args):
            procs.append(subprocess.Popen([sys.executable, "-c"] + [str(a) for a in args], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True))
            return procs[-1]

        try:
            for n in (first, first + 1):  # the older recording, and one after it
                old = start(RECORDER, mnt, CAM_STATUS[fstype], BYTES, n)
                self.assertEqual(old.stdout.readline().strip(), "created")
                self.assertTrue(tell(old, "done"))
                self.assertEqual(old.wait(BOUND), 0)
            rewriter = start(REWRITER, name(mnt, first, "F"), 65536)
            self.assertEqual(rewriter.stdout.readline().strip(), "written")
            rec = start(RECORDER, mnt, CAM_STATUS[fstype], BYTES, first + 2)
            self.assertEqual(rec.stdout.readline().strip(), "created")
            if not held:
                self.assertTrue(tell(rewriter, "closed"), "the rewrite's close")
            self.assertTrue(tell(rec, "done"), "the recorder's writes did not end after %d s" % BOUND)
            if held:
                self.assertTrue(tell(rewriter, "closed"), "the rewrite's close")
            for p in procs:
                self.assertEqual(p.wait(BOUND), 0)
            with open(name(mnt, first, "F"), "rb") as f:
                self.assertTrue(f.read() == bytes([9]) * 65536, "the rewrite")
            for serial in (first + 1, first + 2):
                for n, c in enumerate("FR"):
                    with open(name(mnt, serial, c), "rb") as f:
                        self.assertTrue(f.read() == bytes([n + 1]) * BYTES, (serial, c))
        finally:
            if any(p.poll() is None for p in procs):
                # A request waits in the host for good: as above.
                for p in procs:
                    if p.poll() is None:
                        p.send_signal(signal.SIGKILL)
                cf.abort_connections(mnt)
                for p in procs:
                    p.wait()
                for pid in cf.host_pids():
                    os.kill(pid, signal.SIGKILL)
            else:
                cf.unmount(mnt)
            for p in procs:
                p.stdin.close()
                p.stdout.close()
            cf.wait_hosts_gone()
        cf.fsck(dev, fstype)

    def test_another_programs_created_file_held_without_writing(self):
        for dev, mnt, fstype, extra in cf.VOLUMES:
            for chan in "FR":
                with self.subTest(fstype=fstype, held=chan):
                    self.held_beside_the_recorder(dev, mnt, fstype, extra, chan)

    def held_beside_the_recorder(self, dev, mnt, fstype, extra, chan):
        """The recorder creates both files of a recording, then writes them in turn and closes
        both: a file of the next event left with the held one's event waited for the close of
        the recorder's other file, for good."""
        cf.card_mount(dev, mnt, fstype)
        first = 100 if chan == "F" else 200  # serials of its own on the card the cases share
        manifest = "/tmp/held-%s-%s.manifest" % (fstype, chan)
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, name(mnt, first - 1, chan), str(HOLD), str(CAM_STATUS[fstype])],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        rec = None
        try:
            self.assertEqual(holder.stdout.readline().strip(), "created")
            rec = subprocess.Popen(cf.recorder(mnt, extra, manifest, 5, "--stamp", "--channels", "2", "--events", "3",
                                               "--no-events", "--file-kib", "512", "--first", str(first)),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # The hold goes on once the recorder has created both files of its first recording.
            until = time.time() + BOUND
            while not os.path.exists(name(mnt, first, "R")) and rec.poll() is None and time.time() < until:
                time.sleep(0.02)
            holder.stdin.write("go\n")
            holder.stdin.flush()
            try:
                out, err = rec.communicate(timeout=BOUND)
            except subprocess.TimeoutExpired:
                self.fail("the recorder still waits %d s after the other program's create" % BOUND)
            self.assertEqual(rec.returncode, 0, out + err)
            self.assertEqual(holder.stdout.readline().strip(), "closed")
            self.assertEqual(holder.wait(BOUND), 0)
            os.unlink(name(mnt, first - 1, chan))
            present, total = cf.manifest_present(manifest)
            self.assertEqual((len(present), total), (6, 6))
            cf.sha_check(manifest)
        finally:
            procs = [p for p in (holder, rec) if p is not None]
            if any(p.poll() is None for p in procs):
                # A request waits in the host for good: as above.
                for p in procs:
                    if p.poll() is None:
                        p.send_signal(signal.SIGKILL)
                cf.abort_connections(mnt)
                for p in procs:
                    p.wait()
                for pid in cf.host_pids():
                    os.kill(pid, signal.SIGKILL)
            else:
                cf.unmount(mnt)
            holder.stdin.close()
            holder.stdout.close()
            cf.wait_hosts_gone()
        cf.fsck(dev, fstype)


if __name__ == "__main__":
    unittest.main()
