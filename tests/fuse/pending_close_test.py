"""What fsync and a close that answered promise, on both volumes served by the FUSE host, with a
separate process per program:
- an fsync through any open of a file makes every write of it that returned durable, whoever
  made it: program A writes 4 KiB to a `myfolder` file or a recording and keeps it open; program
  B opens it read-only and calls fsync(2), or write-only (read-only for a recording, whose second
  write-only open is refused) and calls fdatasync(2), or `sync FILE` runs; the host is killed the moment the call answers, and after a new mount the file holds
  A's bytes;
- the same for the first unit of the next front recording (4 KiB at 8 KiB while a holder keeps
  the current one open), whether its writer keeps it open or its close left the unit to the write
  gate: B's fsync answers while the holder holds, without waiting at the gate (the `waits` entry
  never shows it), and the host killed the moment it answers loses nothing;
- the urgent close writes such a pending unit: after it and the unmount the file holds its bytes;
- five such pending closes keep no write buffer from later opens: a recording and a `myfolder`
  file open for writing, and the project's recorder creates its files (its writes wait for the
  holder) and records once the holder closes;
- a recording whose close(2) answered is whole: the host holds the file system's close (the
  release, which the kernel sends without waiting for it; TRFS_FUSE_HOLD_RELEASE) and is killed
  the moment close(2) answers, after an fsync or not, and after the replay the recording reads
  back as written, at its own size (not its pre-allocation's, which held older bytes).
Each volume checks clean after each part."""
import os
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from close_test import pattern, read  # noqa: E402
from control_rights_test import calls, on  # noqa: E402
from gate_order_test import BOUND, Programs, rec  # noqa: E402

SEEN = 60  # seconds: the bound for a state to show on a loaded machine
UNIT = 4096
HELD = ("2024_0101_00006", 60)  # the names' start of recordings whose release the host holds, the first


class PendingClose(Programs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cf.install_tools()
        cf.format_card()

    def ask(self, proc, line):
        """Sends the call without waiting: the answer's holder for answer()."""
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        got = [None]
        reader = threading.Thread(target=lambda: got.__setitem__(0, proc.stdout.readline().strip()), daemon=True)
        reader.start()
        return reader, got

    @staticmethod
    def answer(asked, bound=BOUND):
        asked[0].join(bound)
        return asked[1][0]

    def waits_at_the_gate(self, pid, asked):
        """Whether the volume's waits entry shows a wait of pid at a write gate before the asked
        call answers."""
        end = time.time() + SEEN
        while time.time() < end and asked[0].is_alive():
            try:
                with open("/proc/fs/%s/waits" % self.fstype) as f:
                    if any(line.startswith("%d " % pid) and "the write gate of" in line for line in f):
                        return True
            except OSError:
                return False  # the host is gone: the call answered and killed it
            time.sleep(0.05)
        return False

    def each_volume(self, part, *cases, env=None):
        for dev, mnt, fstype, extra in cf.VOLUMES:
            for case in cases or (None,):
                with self.subTest(fstype=fstype, case=case):
                    self.mnt, self.fstype, self.procs = mnt, fstype, []
                    cf.card_mount(dev, mnt, fstype, env=env)
                    try:
                        part(dev, extra, case)
                    finally:
                        if cf.host_pids():
                            self.end()
                        cf.wait_hosts_gone()
                    cf.fsck(dev, fstype)

    # --- an fsync through any open ---------------------------------------------------------------

    def synced_by_another(self, dev, extra, case):
        kind, how = case
        serial = {"fsync": 1, "fdatasync": 2, "sync": 3}[how]
        a, b = self.program(), self.program()
        if kind == "myfolder":
            path = "%s/myfolder/synced-%s.bin" % (self.mnt, how)
        else:
            path = rec(self.mnt, serial, "F")
            self.ok(a, "cams 1 0")
        data = bytes([serial]) * UNIT
        self.ok(a, "create f " + path)
        self.ok(a, "write f %d %d" % (UNIT, serial), UNIT)
        host = cf.host_pids()[0]
        if how == "sync":
            r = cf.run("sync %s && kill -9 %d" % (path, host), check=False)
            self.assertEqual(r.returncode, 0, r.stderr)
        else:
            self.ok(b, "open g %s %s" % (path, "wo" if how == "fdatasync" and kind == "myfolder" else "ro"))
            self.ok(b, "%s g %d" % (how, host))
        self.after_the_kill(dev)
        back = read(path)
        # A recording open at the kill holds at least what the fsync answered for.
        self.assertTrue(back[:UNIT] == data, "%s: %d bytes, A's %s" % (path, len(back),
                                                                        "there" if data in back else "gone"))

    def test_an_fsync_through_any_open_makes_the_file_durable(self):
        self.each_volume(self.synced_by_another,
                         *[(kind, how) for kind in ("myfolder", "recording") for how in ("fsync", "fdatasync", "sync")])

    def first_unit_synced(self, dev, extra, case):
        holder, writer, syncer = self.program(), self.program(), self.program()
        self.ok(holder, "cams 1 0")
        self.ok(holder, "create h " + rec(self.mnt, 10, "F"))
        path = rec(self.mnt, 11, "F")
        self.ok(writer, "create w " + path)
        self.ok(writer, "pwrite w %d 8192 11" % UNIT, UNIT)
        if case == "pending close":
            self.ok(writer, "close w")
        self.ok(syncer, "open g %s ro" % path)
        asked = self.ask(syncer, "fsync g %d" % cf.host_pids()[0])
        self.assertFalse(self.waits_at_the_gate(syncer.pid, asked), "the fsync waits at the gate")
        self.assertEqual(self.answer(asked), "ok 0", "the fsync answers while the holder holds")
        self.after_the_kill(dev)
        # A recording open at the kill holds at least what the fsync answered for.
        want = bytes(8192) + bytes([11]) * UNIT
        self.assertTrue(read(path)[:len(want)] == want, "the first unit after the fsync")

    def test_an_fsync_answers_for_a_first_unit_without_its_event(self):
        self.each_volume(self.first_unit_synced, "open writer", "pending close")

    # --- a close that answered -------------------------------------------------------------------

    def closed_then_killed(self, dev, extra, case):
        a = self.program()
        self.ok(a, "cams 1 0")
        serial = HELD[1] + ("close", "fsync, close").index(case)
        path = rec(self.mnt, serial, "F")
        size = (1 << 20) + 3000
        self.ok(a, "create w " + path)
        self.ok(a, "write w %d %d" % (size, serial), size)
        if case.startswith("fsync"):
            self.ok(a, "fsync w")
        self.ok(a, "close w %d" % cf.host_pids()[0])
        self.after_the_kill(dev)
        back = read(path)
        self.assertTrue(back == bytes([serial]) * size, "%s: %d bytes, %d of its own" % (
            path, len(back), len(back[:size]) - len(back[:size].strip(bytes([serial])))))

    def test_a_recording_whose_close_answered_is_whole_after_a_kill(self):
        self.each_volume(self.closed_then_killed, "close", "fsync, close", env={"TRFS_FUSE_HOLD_RELEASE": HELD[0]})

    # --- the urgent close ------------------------------------------------------------------------

    def urgent_close(self, dev, extra, case):
        holder, writer = self.program(), self.program()
        self.ok(holder, "cams 1 0")
        self.ok(holder, "create h " + rec(self.mnt, 20, "F"))
        path = rec(self.mnt, 21, "F")
        self.ok(writer, "create w " + path)
        self.ok(writer, "pwrite w %d 8192 21" % UNIT, UNIT)
        self.ok(writer, "close w")
        on(self.mnt + "/normal", calls(self.fstype)["urgent_close"], struct.pack("<i", 1))
        # The holder's file was closed by the urgent close: its descriptor answers EBADF.
        self.assertIn(self.call(holder, "close h"), ("ok 0", "err 9"))
        self.end()
        self.procs = []
        cf.card_mount(dev, self.mnt, self.fstype)
        self.assertTrue(read(path) == bytes(8192) + bytes([21]) * UNIT, "the pending unit after the urgent close")

    def test_the_urgent_close_writes_a_pending_unit(self):
        self.each_volume(self.urgent_close)

    # --- pending closes keep no write buffer -----------------------------------------------------

    def five_pending(self, dev, extra, case):
        holder = self.program()
        self.ok(holder, "cams 1 0")
        self.ok(holder, "create h " + rec(self.mnt, 30, "F"))
        for k in range(1, 6):
            p = self.program()
            self.ok(p, "create w " + rec(self.mnt, 30 + k, "F"))
            self.ok(p, "pwrite w %d 8192 %d" % (UNIT, k), UNIT)
            self.ok(p, "close w")
        other = self.program()
        self.ok(other, "create r " + rec(self.mnt, 40, "F"))
        self.ok(other, "create m %s/myfolder/beside-pending.bin" % self.mnt)
        self.ok(other, "write m %d 9" % UNIT, UNIT)
        self.ok(other, "close m")
        self.ok(other, "close r")
        ours = set(os.listdir(self.mnt + "/normal"))
        manifest = "/tmp/pending-%s.manifest" % self.fstype
        recorder = subprocess.Popen(cf.recorder(self.mnt, extra, manifest, 50, "--events", "1", "--no-events",
                                                "--file-kib", "64", "--chunk-kib", "64", "--first", "50"),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            end = time.time() + SEEN
            while recorder.poll() is None and time.time() < end and set(os.listdir(self.mnt + "/normal")) <= ours:
                time.sleep(0.05)
            self.assertIsNone(recorder.poll(), "the recorder ended before the holder's close")
            self.ok(holder, "close h")
            out = recorder.communicate(timeout=BOUND)[0]
        finally:
            if recorder.poll() is None:
                recorder.kill()
                recorder.communicate()
        self.assertEqual(recorder.returncode, 0, out)
        present, total = cf.manifest_present(manifest)
        self.assertEqual((len(present), total), (2, 2))
        for k in range(1, 6):
            self.holds(rec(self.mnt, 30 + k, "F"), bytes(8192) + bytes([k]) * UNIT)

    def test_pending_closes_keep_no_write_buffer(self):
        self.each_volume(self.five_pending)


if __name__ == "__main__":
    unittest.main()
