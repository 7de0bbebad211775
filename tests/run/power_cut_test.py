#!/usr/bin/python3
"""Power cuts on the simulated board: the device drives, records events and parks; the power
goes at a random point (every process of the board, the FUSE hosts among them, killed at
once), sometimes again during the boot that follows, and the board boots on the card and the
flash as the cut left them. After each boot, judged with tools the project did not write
(ffprobe, sqlite3) and with the card's fsck tools:

- no format: the card held volumes, so the boot must not format it (the cause is named, with
  the boot's console around its decision); a boot the power cut before its format ran decided
  nothing for the card, which the next boot's check of the closed recordings judges;
- every recording closed before the cut is still there, by name, with the frame count ffprobe
  counted before the cut;
- each recording the cut went through is recovered, opens and keeps only what it holds, not
  its pre-allocated size (or, when none of its media had reached the card, it is gone with the
  file check's removal line);
- a recording the card's folder ring removed to make room is named, with the reason, by the
  file system's line; such removals are counted by folder, any other disappearance is a loss;
- no such removal comes before the repair of the folder's cut recordings: until then they hold
  their whole pre-allocations, room the first recording of the boot must find free;
- the settings file on the flash is byte-identical to the one before the cut, but for what the
  device keeps there of its own (the GPS module's line speed, the BLE key's secret once made),
  and its digest is whole;
- every drive-log database passes PRAGMA integrity_check;
- after a clean stop both fsck tools report the volumes clean.

Seeded. ctest runs one cut in each of three shards; any number by hand, from the checkout
after `make run` (which builds the board into build/; DASHCAM_SOURCE and DASHCAM_BUILD name
another checkout or build):
    POWER_CUTS=50 POWER_CUT_SEED=7 build/sim/box/box --card 8G -- /usr/bin/python3 tests/run/power_cut_test.py
--summary FILE writes the figures as JSON. All cuts run even after a fault; the faults are
listed at the end and fail the run.

--by-hand (or POWER_CUT_BY_HAND=1) is the long run on one card that the folder's ring and the
volume only meet after many cuts: 25 cuts unless told otherwise, each boot recording files of
a length drawn from --seconds-range (5 to 90 s), so that the recording folder fills and its
ring starts removing. On top of the checks above:
- each ring removal is judged against the folder as it was when the removal's line appeared:
  a thread reads the console as the board writes it and, on a removal line, takes the
  folder's listing (allocated bytes of each file) and the volume's statvfs at once; with the
  listing taken about a second before, it bounds the folder's use at the removal from above.
  A removal while the folder's segment (the size the volume reports for it) could still hold the new recording (use, rounded up to
  write units, plus the room asked for and two units of slack), with the folder's entries
  not short, is a fault; so is a batch (the lines of one call, same reason text) whose
  removals before its last recording already covered the shortfall the line names (each file
  less a write unit for rounding);
- each volume must keep answering: a second thread stats, lists and reads a file on each
  mounted volume every 2 s of every boot (the boot's file check included); an EIO, or a call
  that has not returned within 30 s, is a fault;
- a recording the recorder could not write ("closed PATH" with a status other than 1, or
  "failed PATH error") is a fault, named with its error and the count of "Input/output error"
  lines of that boot's console;
- after each boot every closed recording is read back whole through the mount (--read-back,
  on by default here): ffprobe reads each packet, and its bytes must equal those of its first
  read-back, so another recording's clusters never show up in it.
    POWER_CUT_SEED=202 build/sim/box/box --card 8G -- /usr/bin/python3 tests/run/power_cut_test.py \
        --by-hand --summary cut-202.json --logs cut-202-logs"""
import argparse
import fcntl
import glob
import hashlib
import json
import os
import random
import re
import signal
import sqlite3
import struct
import subprocess
import sys
import threading
import time

# ctest names both; by hand they default to this checkout and the build `make run` makes.
SRC = os.environ.get("DASHCAM_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("DASHCAM_BUILD", os.path.join(SRC, "build"))
sys.path.insert(0, os.path.join(SRC, "tests", "fuse"))
sys.path.insert(0, os.path.join(SRC, "sim", "peers"))
sys.path.insert(0, os.path.join(SRC, "sim", "peers", "power"))
sys.path.insert(0, os.path.join(SRC, "sim", "box"))
import boxlib  # noqa: E402
import card_flow as cf  # noqa: E402
import gsensor_peer  # noqa: E402
import power_peer  # noqa: E402

OUT = "/tmp/power-cut-board.log"
SETTINGS = "/dev/nandg"
# What the device writes to the settings partition of its own, apart from the user's settings.
# The GPS module's line speed (the record's byte 499 behind the file's 28-byte header): the
# GPS search flips it in the working record while it tries the other speed, and any commit
# meanwhile stores it, so a boot after the cut may store it back. The BLE key's secret, made
# once when the BLE manager first starts, which a cut in the first boot may come before. The
# flag that the first parking's notice was given (the record's int at 479): set once, from 0
# to 1, by the device as it goes to parking or shows the notice, never cleared.
SETTINGS_DIGEST = slice(8, 24)
SETTINGS_RECORD = slice(28, 1020)
SETTINGS_GPS_SPEED = 28 + 499
SETTINGS_NOTICE_GIVEN = slice(28 + 479, 28 + 483)
SECRET_AT, SECRET_LEN, SECRET_MAGIC = 0x1000, 24, b"BKS1"
FOLDERS = ("normal", "event", "parking")
# A recording cut this long after its first write has media on the card: its header unit and
# the first unit of media (about a second of it) went out long before, and the write cache
# does not keep data that waits in it. Room is left for a slow machine.
LOST_WITHIN = 4.0
MIB = 1 << 20
CLUSTER = 64 * 1024  # the recording volume's cluster, as the format makes it
ROOM_SHARE = 0.8
# The lines of one removal call come together; two calls of one folder are a recording apart.
BATCH_GAP_S = 3.0
STOP_WITHIN = 600  # seconds for a clean stop: the processes, the unmounts and both fscks
HEADER = MIB  # a recording's header region
# Console lines of the boot's decision to format, and the cause each names.
FORMAT_CAUSES = [
    ("Label Check failed. Set Format", "volume label check"),
    ("SD Critical STATUS", "critical check status"),
    ("FSCK FAILD Set Format", "check status: fsck still running"),
    ("Mount failed. Set Format", "mount failed"),
    ("Remount Failed", "remount failed"),
    ("Check folders failed. Set Format", "recording folders"),
    ("Check folders Partition failed. Set Format", "segment shares"),
    ("Set Format\n", None),  # any other "Set Format" line (looked for last): its own text is the cause
]
PHASES = ("recording", "event", "parking")


def board(seconds, event_seconds, fresh=False):
    # Media as dense as a camera's: the file system's write units fill as fast as on the device,
    # so a cut loses only about the last second of a recording.
    args = ["bash", os.path.join(SRC, "sim", "boot.sh"), BUILD, "--seconds", str(seconds),
            "--event-seconds", str(event_seconds), "--grain"]
    if not fresh:
        args.append("--blank")  # the card as the last cut left it
    out = open(OUT, "w")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)


def text():
    with open(OUT, errors="replace") as f:
        return f.read()


class Timeout(Exception):
    pass


def wait_for(what, timeout, pred):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = pred()
        if got:
            return got
        time.sleep(0.2)
    raise Timeout("%s: not within %d s" % (what, timeout))


def closed_paths(log):
    return list(dict.fromkeys(re.findall(r"closed (/mnt/extsd/\S+\.mp4) 1\b", log)))


def being_written(log):
    """Recordings whose first write was seen and whose close was not."""
    started = re.findall(r"name = (\S+\.mp4) \(first write\)", log)
    closed = {os.path.basename(p) for p in closed_paths(log)}
    return [n for n in dict.fromkeys(started) if n not in closed]


def board_pids():
    """Processes of this box that run the project's programs or scripts (a daemon that left the
    board's process group among them), this test and the box excepted."""
    pids = []
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) in (1, os.getpid(), os.getppid()):
            continue
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if (BUILD.encode() in cmd or SRC.encode() in cmd) and b"power_cut_test" not in cmd:
            pids.append(int(p))
    return pids


def cut(proc):
    """The power goes: every process of the board at once, the FUSE hosts too."""
    os.killpg(proc.pid, signal.SIGKILL)
    for pid in cf.host_pids():
        os.kill(pid, signal.SIGKILL)
    proc.wait()
    for pid in board_pids():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    cf.abort_connections("/mnt/extsd", "/mnt/sdcard")
    cf.wait_hosts_gone()
    # A power cut leaves no process behind. A killed one in a call to a host that just died
    # takes a moment to go on a busy machine, and until then it still holds its recording open:
    # the next boot's file check would take it for one being written and leave it unrepaired.
    # One started while the others were killed escaped the kill: every pass kills again.
    end = time.monotonic() + 120
    left = board_pids()
    while left and time.monotonic() < end:
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
        left = board_pids()
    for mnt in ("/mnt/extsd", "/mnt/sdcard"):
        subprocess.run(["umount", "-l", mnt], check=False, capture_output=True)
    return [process_line(pid) for pid in left]


def process_line(pid):
    """A process as a fault names it: its number, state and command line."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "%d (gone)" % pid
    return "%d %s %s" % (pid, state, cmd[:200])


def find(name):
    for folder in FOLDERS:
        path = os.path.join("/mnt/extsd", folder, name)
        if os.path.exists(path):
            return path
    return None


def frames(path, read=False):
    """Video frames of a recording as ffprobe sees them, or an error text: the count its
    header gives; with read, every packet is also read and must agree with it."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0"] + (["-count_packets"] if read else []) +
                       ["-show_entries", "stream=nb_frames,nb_read_packets", "-of", "json", path],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return "ffprobe: " + r.stderr.strip()[:300]
    streams = json.loads(r.stdout).get("streams", [])
    if not streams:
        return "ffprobe: no video stream"
    n = int(streams[0].get("nb_frames", 0) or 0)
    if read and int(streams[0].get("nb_read_packets", 0) or 0) != n:
        return "ffprobe: %s packets read, the header says %d" % (streams[0].get("nb_read_packets"), n)
    return n if n > 0 else "ffprobe: no video frames"


def changed_ranges(old, new, limit=8):
    """The byte ranges where two versions of a file differ, as "offset+length old -> new"."""
    if len(old) != len(new):
        return "size %d -> %d" % (len(old), len(new))
    out, i = [], 0
    while i < len(old) and len(out) < limit:
        if old[i] == new[i]:
            i += 1
            continue
        j = i
        while j < len(old) and old[j] != new[j]:
            j += 1
        out.append("%d+%d %s -> %s" % (i, j - i, old[i:j][:16].hex(), new[i:j][:16].hex()))
        i = j
    return ", ".join(out)


def settings_change(before, after):
    """What changed on the settings partition across a cut, or None. The user's settings must
    be byte-identical; the GPS line speed may differ if the settings file's digest still
    matches its record, a BLE secret that was not there before may have been made, and the
    first parking's notice may have been given."""
    if not isinstance(before, bytes) or not isinstance(after, bytes):
        return None if before == after else "%s -> %s" % (str(before)[:80], str(after)[:80])
    if len(before) != len(after) or len(after) < SECRET_AT + SECRET_LEN:
        return changed_ranges(before, after)
    if hashlib.md5(after[SETTINGS_RECORD]).digest() != after[SETTINGS_DIGEST]:
        return "the settings file's digest does not match its record (%s)" % changed_ranges(before, after)
    old, new = bytearray(before), bytearray(after)
    for b in (old, new):
        b[SETTINGS_DIGEST] = bytes(16)
        b[SETTINGS_GPS_SPEED] = 0
    if old[SETTINGS_NOTICE_GIVEN] == bytes(4) and new[SETTINGS_NOTICE_GIVEN] == b"\x01\0\0\0":
        new[SETTINGS_NOTICE_GIVEN] = bytes(4)
    if before[SECRET_AT:SECRET_AT + len(SECRET_MAGIC)] != SECRET_MAGIC:
        new[SECRET_AT:SECRET_AT + SECRET_LEN] = old[SECRET_AT:SECRET_AT + SECRET_LEN]
    return None if old == new else changed_ranges(before, after)


def contents(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        return "unreadable: %s" % e


def format_decision(log):
    """The boot's reason to format and where in the console it said so, or None when it did
    not decide to."""
    for line, cause in FORMAT_CAUSES:
        if line in log:
            at = log.index(line)
            if cause is None:
                cause = log[log.rfind("\n", 0, at) + 1:at + len(line) - 1].strip()
            return cause, at
    m = re.search(r"\bmkfs\.trfs2? ", log)
    if m:
        return "a format without a cause line", m.start()
    return None


def format_judgment(before, last):
    """Whether the card was formatted across a cut: ((cause, console, where), None) when it was,
    (None, (cause, console, where)) when only a boot the power cut decided to (a note), else
    (None, None). The boot that ran to its end (last) decides for the card. A boot that was cut
    (before) may have decided too, but its format follows half a minute of announcements: only
    when the format's tools ran before the cut did it touch the card."""
    decided = format_decision(last)
    if decided:
        return (decided[0], last, decided[1]), None
    cut = format_decision(before) if before else None
    if not cut:
        return None, None
    if re.search(r"\bmkfs\.trfs2? ", before):
        return (cut[0], before, cut[1]), None
    return None, (cut[0], before, cut[1])


def around(log, at, before=60, after=15):
    """The console's lines around a place in it: what led to a decision, and what followed."""
    lines = log[:at].split("\n")
    head = lines[-before:]
    tail = log[at:].split("\n")[:after + 1]
    return "\n".join("    | " + line for line in head[:-1] + [head[-1] + tail[0]] + tail[1:])


def drive_log_faults():
    faults = []
    for db in sorted(glob.glob("/mnt/extsd/vexaDB/*.db")):
        result = None
        for _ in range(20):  # the device may hold a write lock for a moment
            try:
                con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
                result = con.execute("PRAGMA integrity_check").fetchone()[0]
                con.close()
                break
            except sqlite3.OperationalError as e:
                result = str(e)
                if "locked" not in result and "busy" not in result:
                    break
                time.sleep(0.5)
            except sqlite3.DatabaseError as e:
                result = str(e)
                break
        if result != "ok":
            faults.append("%s: integrity_check %s" % (db, result))
    return faults


REMOVAL = re.compile(r"auto_remove : (\S*)/(\S+\.mp4) removed \((.*)\)")
NEED = re.compile(r"(\d+) entries free of (\d+) needed, (\d+) clusters free of (\d+) needed")
MOUNTS = ("/mnt/extsd", "/mnt/sdcard")


def mounted(mnt):
    """From /proc/mounts: a stat of a volume that fails must not read as "not mounted"."""
    with open("/proc/mounts") as f:
        return any(line.split()[1] == mnt for line in f if len(line.split()) > 1)


def folder_state(folder):
    """The folder's files with the bytes each has allocated (st_blocks), and the volume's
    size and free bytes."""
    path = os.path.join("/mnt/extsd", folder)
    files = {}
    with os.scandir(path) as it:
        for e in it:
            try:
                files[e.name] = e.stat().st_blocks * 512
            except FileNotFoundError:
                pass  # removed since the listing
    st = os.statvfs("/mnt/extsd")
    return {"t": time.monotonic(), "files": files, "size": st.f_blocks * st.f_frsize,
            "free": st.f_bfree * st.f_frsize, "room": folder_room(folder)}


def folder_bytes(path):
    """The bytes the folder's files hold. The ring goes on removing while the folder is read:
    a file gone between the listing and its stat holds nothing."""
    held = 0
    for name in os.listdir(path):
        try:
            held += os.stat(os.path.join(path, name)).st_size
        except FileNotFoundError:
            pass
    return held


def ioctl_code(size, nr):
    """A read code of the volume's ioctls: direction 2, size, type 'r', number."""
    return 2 << 30 | size << 16 | ord("r") << 8 | nr


ROOMS = {}  # folder -> the bytes of its segment (fixed by the format)


def folder_room(folder):
    """The bytes of the folder's segment, as the volume reports them. A share is a part of the
    recording area (the volume less its user, "myfolder" and camcorder segments and the
    directories), not of the volume: on an 8 GB card "normal"'s 70 % is about 3 GB, not 5."""
    if folder in ROOMS:
        return ROOMS[folder]
    try:
        fd = os.open(os.path.join("/mnt/extsd", folder), os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return None
    try:
        for base in (0xB0, 0xA0):  # the two variants' codes
            try:
                vol = fcntl.ioctl(fd, ioctl_code(16, base), bytes(16))
                seg = fcntl.ioctl(fd, ioctl_code(16, base + 1), bytes(16))
            except OSError:
                continue
            ROOMS[folder] = struct.unpack_from("<I", seg)[0] * struct.unpack_from("<I", vol)[0]
            return ROOMS[folder]
        return None
    finally:
        os.close(fd)


class Watch(threading.Thread):
    """Reads the board's console as it is written. On a ring's removal line it takes the
    folder's state at once ("post"); it also keeps each recording folder's state from about
    every second before ("pre"), so that a removal is judged on the folder as it was then, not
    as the end of the round finds it."""

    def __init__(self):
        super().__init__(daemon=True)
        self.lock = threading.Lock()
        self.offset = 0
        self.partial = b""
        self.active = False
        self.last = {}        # folder -> the latest state taken (kept across boots)
        self.known = {}       # folder -> {name: the bytes it had allocated when last listed}
        self.removals = []    # records for the main thread, in the order of their lines
        self.listed_at = 0.0
        self.stuck = False

    def run(self):
        while True:
            if self.lock.acquire(timeout=1):
                try:
                    if self.active:
                        self.step()
                finally:
                    self.lock.release()
            time.sleep(0.1)

    def step(self):
        try:
            with open(OUT, "rb") as f:
                f.seek(self.offset)
                got = f.read()
        except OSError:
            return
        self.offset += len(got)
        lines = (self.partial + got).split(b"\n")
        self.partial = lines.pop()
        lines = [line.decode(errors="replace") for line in lines]
        seen = time.monotonic()
        pending = [m.groups() for m in map(REMOVAL.search, lines) if m]
        if pending:
            post = {}
            if mounted("/mnt/extsd"):
                for folder in dict.fromkeys(f.strip("/") for f, _, _ in pending):
                    try:
                        post[folder] = folder_state(folder)
                    except OSError:
                        pass
            for folder, name, why in pending:
                folder = folder.strip("/")
                self.removals.append({"folder": folder, "name": name, "why": why, "seen": seen,
                                      "pre": self.last.get(folder), "post": post.get(folder),
                                      "alloc": self.known.get(folder, {}).get(name)})
            self.keep(post)
        elif seen - self.listed_at >= 1.0 and mounted("/mnt/extsd"):
            self.listed_at = seen
            states = {}
            for folder in FOLDERS:
                try:
                    states[folder] = folder_state(folder)
                except OSError:
                    pass
            self.keep(states)

    def keep(self, states):
        self.last.update(states)
        for folder, st in states.items():
            self.known.setdefault(folder, {}).update(st["files"])

    def _locked(self, fn):
        if not self.lock.acquire(timeout=30):
            self.stuck = True  # a folder listing that does not return: the probe names it
            return None
        try:
            return fn()
        finally:
            self.lock.release()

    def restart(self):
        """A new console (the board starts again)."""
        def go():
            self.offset, self.partial, self.active = 0, b"", True
        self._locked(go)

    def stop(self):
        """Reads what the console holds now while the volume is still mounted, then stops."""
        def go():
            self.step()
            self.active = False
        self._locked(go)

    def take(self):
        def go():
            got, self.removals = self.removals, []
            return got
        return self._locked(go) or []


class Probe(threading.Thread):
    """Asks each mounted volume every 2 s of a boot what a recorder or viewer would: statvfs,
    a listing, and the first 64 KiB of a file. Results of a boot that was cut meanwhile are
    dropped (the FUSE hosts die with the board)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.gen = 0
        self.active = False
        self.busy = None     # (since, volume, call) while a call is under way
        self.results = {}    # volume -> {"ok": n, "errors": [(seconds into the boot, call, errno text)]}
        self.started = time.monotonic()

    def run(self):
        while True:
            if self.active:
                gen = self.gen
                for mnt in MOUNTS:
                    if not mounted(mnt):
                        continue
                    err = self.probe(mnt)
                    if gen != self.gen or not self.active:
                        break
                    r = self.results.setdefault(mnt, {"ok": 0, "errors": []})
                    if err:
                        r["errors"].append((round(time.monotonic() - self.started, 1),) + err)
                    else:
                        r["ok"] += 1
            time.sleep(2.0)

    def call(self, mnt, what, fn):
        self.busy = (time.monotonic(), mnt, what)
        try:
            fn()
            return None
        except FileNotFoundError:
            return None  # removed between the listing and the read
        except OSError as e:
            return (what, "%s (%d)" % (e.strerror, e.errno))
        finally:
            self.busy = None

    def probe(self, mnt):
        names = []

        def listing():
            for sub in sorted(os.listdir(mnt)):
                path = os.path.join(mnt, sub)
                if os.path.isdir(path):
                    names.extend(os.path.join(path, n) for n in sorted(os.listdir(path))[-3:])
                else:
                    names.append(path)

        def read():
            for path in names:
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        f.read(65536)
                    return

        for what, fn in (("statvfs", lambda: os.statvfs(mnt)), ("listing", listing), ("read", read)):
            err = self.call(mnt, what, fn)
            if err:
                return err
        return None

    def restart(self):
        self.gen += 1
        self.results = {}
        self.started = time.monotonic()
        self.active = True

    def stop(self):
        """The results of the boot now ending."""
        self.active = False
        self.gen += 1
        busy = self.busy
        got = self.results
        self.results = {}
        return got, busy


def recording_failures(log):
    """Recordings the recorder could not write: "closed PATH S" with S other than 1, and
    "failed PATH error"."""
    bad = re.findall(r"closed (/mnt/extsd/\S+\.mp4) (-?\d+)\b", log)
    out = ["%s closed %s" % (p, st) for p, st in bad if st != "1"]
    out += ["%s: %s" % m for m in re.findall(r"failed (/mnt/extsd/\S+\.mp4) ([^\n]*)", log)]
    return out


def stamp(name):
    """A recording's start from its name, in seconds (files of one recording share it)."""
    d = "".join(re.findall(r"\d+", name))[:14]
    if len(d) < 14:
        return None
    return time.mktime(time.strptime(d, "%Y%m%d%H%M%S"))


class PowerCuts:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.lengths = random.Random(args.seed * 7919 + 1)  # recording lengths apart: the cuts stay as seeded
        self.seconds = args.seconds
        self.closed = {}     # name -> frames, of every recording known closed and whole
        self.counted = set()  # paths already counted (probed) in the running boot
        self.faults = []
        self.fig = {"cuts": 0, "cuts_in_boot": 0, "boots": 0, "formats": {}, "closed_checked": 0,
                    "closed_lost": 0, "closed_changed": 0, "closed_lost_to_format": 0,
                    "cut_recordings": 0, "cut_recovered": 0, "cut_removed_without_media": 0,
                    "cut_lost": 0, "cut_unopenable": 0, "cut_oversized": 0, "ring_before_repair": 0, "fsck_clean": 0, "fsck_not_clean": 0,
                    "settings_changed": 0, "drive_log_faults": 0, "phases": {}, "ring_removed": {}, "ring_early": {}}
        if args.by_hand:
            self.fig.update({"recording_seconds": [], "ring_batches": {}, "ring_early_at_removal": {},
                             "ring_oversized_batches": {}, "ring_unjudged": 0, "ring_snapshot_lag_max_s": 0.0,
                             "volume_errors": {}, "volume_eio": {}, "volume_hangs": 0,
                             "recordings_not_written": 0, "io_error_lines": 0, "console_markers": {}})
            self.watch, self.probe = Watch(), Probe()
            self.watch.start()
            self.probe.start()
            self.gone = set()  # names the ring removed, in the order judged
        self.ring_seen = set()
        self.digests = {}  # name -> sha256 of a closed recording at its first read-back
        self.proc = None
        self.first_seen = {}  # recording being written -> when the test first saw it so
        self.stopped = []     # recordings the last clean stop closed, counted at the next boot

    def fault(self, n, what):
        line = "cut %d: %s" % (n, what)
        self.faults.append(line)
        print("FAULT " + line, flush=True)

    def count_closed(self, log=None):
        """ffprobe's frame count of each recording the running boot closed, taken once; the
        moment each recording being written was first seen."""
        log = text() if log is None else log
        self.ring_removals(log)
        now = time.monotonic()
        for name in being_written(log):
            self.first_seen.setdefault(name, now)
        for path in closed_paths(log):
            if path in self.counted:
                continue
            self.counted.add(path)
            got = frames(path)
            if isinstance(got, int):
                self.closed[os.path.basename(path)] = got
                continue
            self.ring_removals(text())  # the ring may have taken it since its close
            if os.path.basename(path) not in self.ring_seen:
                self.faults.append("closed %s does not open before any cut: %s" % (path, got))

    def wait_counting(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.count_closed()
            time.sleep(min(0.2, max(0.0, end - time.monotonic())))

    def start(self, fresh=False):
        self.keep_log()
        if self.args.by_hand:
            self.seconds = self.lengths.randint(*self.args.seconds_range)
            self.fig["recording_seconds"].append(self.seconds)
        self.proc = board(self.seconds, self.args.event_seconds, fresh)
        self.counted = set()
        self.started_at = time.monotonic()
        if self.args.by_hand:
            self.watch.restart()
            self.probe.restart()

    def power_off(self, n, what):
        """The power goes; in the by-hand run the boot's console, its removals and its
        volumes' answers are judged first (while the volumes are still there)."""
        if self.args.by_hand:
            self.end_of_boot(n, what, text())
        left = cut(self.proc)
        if left:
            self.fault(n, "%s: processes of the board still there after the cut: %s" % (what, "; ".join(left)))

    def end_of_boot(self, n, what, log):
        self.watch.stop()
        got, busy = self.probe.stop()
        self.judge_removals(n)
        self.judge_volumes(n, what, got, busy)
        self.scan_console(n, what, log)

    def booted(self, timeout=240):
        """Waits for the recording start that follows the boot's file check."""
        wait_for("the recording start after the boot", timeout, lambda: "[CaptureService] command 608" in text())

    # --- the ways into a cut ---------------------------------------------------------------

    def into_recording(self):
        wait_for("a recording being written after a closed one", self.seconds + 120,
                 lambda: re.search(r"closed /mnt/extsd/normal/", text()) and being_written(text()))
        self.wait_counting(self.rng.uniform(0.2, 0.9) * self.seconds)

    def into_event(self):
        wait_for("a recording being written", 120, lambda: being_written(text()))
        self.wait_counting(self.rng.uniform(0.5, 3.0))
        mark = len(text())
        if not gsensor_peer.shake_until(lambda: "[CaptureService] command 601" in text()[mark:]):
            raise Timeout("the event command: not after three shakes 10 s apart")
        self.wait_counting(self.rng.uniform(0.0, self.args.event_seconds + 3.0))

    def into_parking(self):
        wait_for("a recording being written", 120, lambda: being_written(text()))
        mark = len(text())
        power_peer.run(["acc=1"])  # ACC off: parking follows after about 30 s of off samples
        end = time.monotonic() + 120
        while "Switch Parking Mode" not in text()[mark:]:
            if time.monotonic() > end:
                raise Timeout("parking mode: not within 120 s")
            self.wait_counting(0.3)
        self.wait_counting(self.rng.uniform(0.0, 1.5 * self.seconds))

    # --- one round -----------------------------------------------------------------------------

    def round(self, n):
        phase = self.rng.choice(self.args.phases)
        self.fig["phases"][phase] = self.fig["phases"].get(phase, 0) + 1
        try:
            self.booted()
            self.count_stopped(n)
            getattr(self, "into_" + phase)()
        except Timeout as e:
            self.fault(n, "before the cut (%s): %s\n%s" % (phase, e, text()[-3000:]))
        log = text()
        self.count_closed(log)
        cut_files = being_written(log)
        settings = contents(SETTINGS)
        self.power_off(n, "the boot cut in %s" % phase)
        self.fig["cuts"] += 1
        precut = text()  # its ring removals are judged once the card is mounted again
        # A recording cut soon after its first write may have had no media on the card yet (one
        # being written already when first seen is taken as starting then: its age is never
        # overstated).
        now = time.monotonic()
        young = {name for name in cut_files if now - self.first_seen.get(name, now) < LOST_WITHIN}
        self.first_seen = {}
        self.start()
        in_boot = self.rng.random() < self.args.boot_cuts
        before = ""  # the console of a boot that was cut: its removals and recoveries count
        if in_boot:
            # The boot itself is cut: while it mounts, checks and recovers, or just after.
            time.sleep(self.rng.uniform(0.5, self.args.boot_cut_within))
            before = text()
            self.power_off(n, "the boot cut while booting")
            self.fig["cuts"] += 1
            self.fig["cuts_in_boot"] += 1
            self.start()
        try:
            self.booted()
            self.fig["boots"] += 1
        except Timeout as e:
            self.fault(n, "no boot after the cut: %s\n%s" % (e, text()[-5000:]))
            return self.restart(n)
        last = text()
        log = before + last
        boot_log = before + last.split("[CaptureService] command 608")[0]
        self.ring_removals(precut + log)
        print("cut %d (%s%s): %d closed recordings before it, %d being written" %
              (n, phase, " and in the boot" if in_boot else "", len(self.closed), len(cut_files)),
              flush=True)
        formatted, note = format_judgment(before, last)
        if note:
            # Judged by the card below: were the closed recordings there after the next boot?
            self.fig["formats_decided_in_cut_boot"] = self.fig.get("formats_decided_in_cut_boot", 0) + 1
            print("  the boot cut while booting had decided to format (%s), the cut came first; its "
                  "console around the decision:\n%s" % (note[0], around(note[1], note[2])), flush=True)
        if formatted:
            cause, console, at = formatted
            self.fig["formats"][cause] = self.fig["formats"].get(cause, 0) + 1
            self.fig["closed_lost_to_format"] += len(self.closed)
            self.fault(n, "the card was formatted (%s); %d closed recordings gone with it; the boot's "
                          "console around the decision:\n%s" % (cause, len(self.closed), around(console, at)))
            self.closed = {}
        else:
            self.check_closed(n, log)
            self.check_cut(n, cut_files, young, boot_log)
        what = settings_change(settings, contents(SETTINGS))
        if what is not None:
            self.fig["settings_changed"] += 1
            self.fault(n, "the settings file %s changed across the cut (%s); the consoles since the "
                          "cut:\n%s" % (SETTINGS, what, log[-20000:]))
        db = drive_log_faults()
        self.fig["drive_log_faults"] += len(db)
        for f in db:
            self.fault(n, f)
        self.clean_stop(n)

    def ring_removals(self, log):
        """Recordings the card's folder rings removed to make room, each named by the file
        system with its reason: no longer expected on the card, and counted by folder. A ring
        that removes while the folder's recordings and the room it asks for fill less than
        ROOM_SHARE of the folder's segment counts its free room wrongly (what the cuts'
        pre-allocations gave back is not found again): counted apart, and a fault with
        --ring-strict."""
        for folder, name, why in re.findall(r"auto_remove : (\S*)/(\S+\.mp4) removed \((.*)\)", log):
            if name in self.ring_seen:
                continue
            # Counted in any case: a removal just before a clean stop is read only after the
            # unmount, and the next boot's console does not hold it. Judged only while mounted.
            card = os.path.ismount("/mnt/extsd")
            self.ring_seen.add(name)
            self.closed.pop(name, None)
            folder = folder.strip("/")
            self.fig["ring_removed"][folder] = self.fig["ring_removed"].get(folder, 0) + 1
            line = "the ring removed %s/%s (%s)" % (folder, name, why)
            need = re.search(r"(\d+) clusters free of (\d+) needed", why)
            room = folder_room(folder) if card else None
            if need and room and not self.args.by_hand:  # that run judges at the removal
                held = folder_bytes(os.path.join("/mnt/extsd", folder))
                asked = int(need.group(2)) * CLUSTER
                if held + asked < ROOM_SHARE * room:
                    self.fig["ring_early"][folder] = self.fig["ring_early"].get(folder, 0) + 1
                    line += "; the folder holds %d MiB of its %d MiB and asks for %d MiB" % (
                        held // MIB, room // MIB, asked // MIB)
                    if self.args.ring_strict:
                        self.faults.append(line)
                    line = "EARLY " + line
            print("  " + line, flush=True)

    # --- the by-hand run's judgments -------------------------------------------------------------

    def judge_removals(self, n):
        """Each batch of ring removals (the lines of one call: same folder, same reason text)
        against the folder as the watch found it at the batch's first line. A folder that holds
        about one recording (parking) can give two calls in a row the same reason text: a
        removal of a file the folder's listing before the batch did not hold yet, or one seen
        well after the batch's last line, begins the next call."""
        batches = []
        for r in self.watch.take():
            if batches and (batches[-1][0]["folder"], batches[-1][0]["why"]) == (r["folder"], r["why"]) and \
                    r["seen"] - batches[-1][-1]["seen"] <= BATCH_GAP_S and \
                    r["name"] in ((batches[-1][0]["pre"] or {}).get("files") or {r["name"]: 0}):
                batches[-1].append(r)
            else:
                batches.append([r])
        for b in batches:
            self.judge_batch(n, b)
            self.gone.update(r["name"] for r in b)

    def judge_batch(self, n, b):
        first = b[0]
        folder, pre, post = first["folder"], first["pre"], first["post"]
        fig = self.fig
        fig["ring_batches"][folder] = fig["ring_batches"].get(folder, 0) + 1
        need = NEED.search(first["why"])
        room = post and post.get("room")
        if not need or not post or not room:
            fig["ring_unjudged"] += len(b)
            print("  unjudged: %d removals from %s (%s)" % (len(b), folder, "no folder listing at the line"
                  if not post else "no segment size" if not room else "no needs in the line"), flush=True)
            return
        e_free, e_need, c_free, c_need = map(int, need.groups())
        fig["ring_snapshot_lag_max_s"] = max(fig["ring_snapshot_lag_max_s"], round(post["t"] - first["seen"], 2))
        # The write unit the volume gives a file of the size asked for: the largest of at most
        # 400 units, a power of two of clusters.
        unit = CLUSTER
        while c_need * CLUSTER > 400 * unit:
            unit *= 2
        # The folder's use at the line, bounded from above: every file of the listing before
        # and the one after that the ring had not yet removed, each at the larger of its two
        # sizes, rounded up to whole write units.
        sizes = {}
        for st in (pre, post):
            for name, a in (st or {"files": {}})["files"].items():
                if name not in self.gone:
                    sizes[name] = max(sizes.get(name, 0), a)
        for r in b:  # all there at the first line, though the listing after may miss them
            sizes[r["name"]] = max(sizes.get(r["name"], 0), r["alloc"] or 0)
        held = sum(-(-a // unit) * unit for a in sizes.values())
        asked = c_need * CLUSTER
        when = "listings %s and %.1f s after the line" % (
            "%.1f s before" % (first["seen"] - pre["t"]) if pre else "none before", post["t"] - first["seen"])
        removed = [(r["name"], r["alloc"]) for r in b]
        freed = sum(a or 0 for _, a in removed)
        head = "the ring removed %d recordings (%d MiB) from %s, first %s (%s)" % (
            len(b), freed // MIB, folder, first["name"], first["why"])
        print("  " + head, flush=True)
        if e_free >= e_need and held + asked + 2 * unit <= room:
            fig["ring_early_at_removal"][folder] = fig["ring_early_at_removal"].get(folder, 0) + 1
            self.fault(n, "%s while the folder could hold the new recording: it held at most %d MiB of its "
                       "%d MiB segment (%d %%) and asked for %d MiB; the volume had %d MiB free (%s)" %
                       (head, held // MIB, room // MIB, 100 * held // room, asked // MIB, post["free"] // MIB, when))
        if any(a is None for _, a in removed):
            fig["ring_unjudged"] += len(b)
            print("  unjudged batch size: a removed file was never listed", flush=True)
            return
        # What the files before the batch's last recording gave back (each less a write unit
        # for rounding), against the shortfall the line names.
        last = stamp(removed[-1][0])
        before = [(name, a) for name, a in removed
                  if last is None or stamp(name) is None or abs(stamp(name) - last) > 2]
        short_c, short_e = max(0, c_need - c_free), max(0, e_need - e_free)
        covered = sum(max(0, -(-a // CLUSTER) - unit // CLUSTER) for _, a in before)
        if before and covered >= short_c and len(before) >= short_e:
            fig["ring_oversized_batches"][folder] = fig["ring_oversized_batches"].get(folder, 0) + 1
            self.fault(n, "%s, more than the shortfall of %d clusters (%d MiB) and %d entries: the first %d "
                       "(%d MiB) already gave it back" % (head, short_c, short_c * CLUSTER // MIB, short_e,
                                                          len(before), sum(a for _, a in before) // MIB))

    def judge_volumes(self, n, what, got, busy):
        for mnt, r in sorted(got.items()):
            errs = r["errors"]
            if not errs:
                continue
            eio = [e for e in errs if e[2].endswith("(5)")]
            self.fig["volume_errors"][mnt] = self.fig["volume_errors"].get(mnt, 0) + len(errs)
            line = "%s: %d of %d probes of %s failed, %d with EIO; the first %.1f s into the boot: %s %s" % (
                what, len(errs), len(errs) + r["ok"], mnt, len(eio), errs[0][0], errs[0][1], errs[0][2])
            if eio:
                self.fig["volume_eio"][mnt] = self.fig["volume_eio"].get(mnt, 0) + len(eio)
                self.fault(n, line)
            else:
                print("  " + line, flush=True)  # e.g. a volume unmounted by the board itself
        if busy and time.monotonic() - busy[0] > 30:
            self.fig["volume_hangs"] += 1
            self.fault(n, "%s: %s of %s has not returned for %d s" % (what, busy[2], busy[1], time.monotonic() - busy[0]))
        if self.watch.stuck:
            self.watch.stuck = False
            self.fault(n, "%s: a listing of the recording folders did not return within 30 s" % what)

    MARKERS = ("Input/output error", "map_cluster", "FSCK forced", "auto-delete file list overflow",
               "ret=-28", "err=-28", "ret=-5", "err=-5", "ftyp read failed")

    def scan_console(self, n, what, log):
        for m in self.MARKERS:
            k = log.count(m)
            if k:
                self.fig["console_markers"][m] = self.fig["console_markers"].get(m, 0) + k
        io = log.count("Input/output error")
        self.fig["io_error_lines"] += io
        bad = recording_failures(log)
        if bad:
            self.fig["recordings_not_written"] += len(bad)
            self.fault(n, "%s: %d recordings not written (%d \"Input/output error\" lines): %s" %
                       (what, len(bad), io, "; ".join(bad[:4]) + (" ..." if len(bad) > 4 else "")))
        elif io:
            at = log.index("Input/output error")
            self.fault(n, "%s: %d \"Input/output error\" lines, the first: %s" %
                       (what, io, log[log.rfind("\n", 0, at) + 1:at + 20].strip()))

    def check_closed(self, n, log):
        self.ring_removals(log)
        for name, want in sorted(self.closed.items()):
            self.fig["closed_checked"] += 1
            path = find(name)
            got = frames(path, read=self.args.read_back) if path else None
            if isinstance(got, int) and self.args.read_back:
                got = self.same_bytes(name, path, got)
            if not isinstance(got, int):
                self.ring_removals(text())  # the running device's ring may have taken it just now
                if name in self.ring_seen:
                    continue
            if path is None:
                removal = [l for l in log.splitlines() if name in l and re.search(r"remov|delet", l, re.I)]
                self.fig["closed_lost"] += 1
                self.fault(n, "closed recording %s lost (%s)" %
                           (name, removal[0].strip() if removal else "no line names its removal"))
                del self.closed[name]
                continue
            if got != want:
                self.fig["closed_changed"] += 1
                self.fault(n, "closed recording %s: %s frames before the cut, now %s" % (path, want, got))
                del self.closed[name]

    def same_bytes(self, name, path, got):
        """Reads a closed recording whole through the mount: its bytes must be those of its first
        read-back, or the frame count stands. A recording the ring removes meanwhile is judged by
        its line, as any other."""
        h = hashlib.sha256()
        try:
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
        except FileNotFoundError:
            return "gone during its read-back"
        except OSError as e:
            return "read back: %s" % e
        self.fig["closed_read_back"] = self.fig.get("closed_read_back", 0) + 1
        first = self.digests.setdefault(name, h.hexdigest())
        if first != h.hexdigest():
            return "its bytes changed since its first read-back"
        return got

    def check_cut(self, n, cut_files, young, boot_log):
        self.ring_removals(boot_log)
        self.check_room_given_back(n, cut_files, boot_log)
        for name in cut_files:
            self.fig["cut_recordings"] += 1
            path = find(name)
            if path is None and name in self.ring_seen:
                continue  # closed after all, and the ring removed it (counted there)
            if path is None:
                removed = re.search(r"Recover failed\. \(Remove File\)  => \S*%s" % re.escape(name), boot_log)
                if name in young and (removed or name not in boot_log):
                    self.fig["cut_removed_without_media"] += 1  # its media never reached the card
                else:
                    self.fig["cut_lost"] += 1
                    self.fault(n, "cut recording %s lost (%s)" %
                               (name, "removed by the file check" if removed else "no removal line"))
                continue
            got = frames(path, read=True)
            if isinstance(got, int):
                self.fig["cut_recovered"] += 1
                self.closed[name] = got  # whole from now on
                try:
                    size = os.path.getsize(path)
                except FileNotFoundError:
                    continue  # the ring took it since its read: its line counts it
                print("  recovered %s: %d frames, %d bytes" % (name, got, size), flush=True)
                # A recording is pre-allocated at its largest size; recovered, it keeps what it
                # holds (no picture of these cameras comes near a MiB).
                if size - HEADER > got * MIB:
                    self.fig["cut_oversized"] += 1
                    self.fault(n, "recovered %s keeps %d bytes for %d frames" % (path, size, got))
            else:
                self.ring_removals(text())  # the ring may have taken it since it was found
                if name in self.ring_seen:
                    continue
                self.fig["cut_unopenable"] += 1
                # What the boot said of it (the file check's walk and repair, the recorder).
                said = [line.strip() for line in boot_log.splitlines() if name in line][:12]
                self.fault(n, "cut recording %s does not open: %s%s" % (
                    path, got, "".join("\n    " + line for line in said) or " (the boot never names it)"))

    def check_room_given_back(self, n, cut_files, boot_log):
        """A cut recording holds its whole pre-allocation until its repair: a ring removal in
        its folder before that repair's line removed an older recording for room the cut one
        was about to give back."""
        repaired = {}  # folder -> where in the console its last cut recording was repaired
        for m in re.finditer(r"Recover (?:OK!|partial|failed\. \(Remove File\)) +=> \S*/([^/\s]+)/([^/\s,]+)", boot_log):
            if m.group(2) in cut_files:
                repaired[m.group(1)] = (m.start(), m.group(2))
        for m in re.finditer(r"auto_remove : /([^/\s]+)/(\S+) removed", boot_log):
            at = repaired.get(m.group(1))
            if at and m.start() < at[0]:
                self.fig["ring_before_repair"] += 1
                self.fault(n, "the ring removed %s/%s before the cut recording %s gave its "
                              "pre-allocation back" % (m.group(1), m.group(2), at[1]))

    def clean_stop(self, n):
        """Ctrl-C: the board stops its processes, unmounts and checks both volumes."""
        self.wait_counting(1.0)
        mark = len(text())
        if self.args.by_hand:
            self.end_of_boot(n, "the boot after the cut", text())
        # The stop unmounts and checks both volumes of the 8 GB card: minutes under the
        # sanitizers on a loaded machine. The Ctrl-C is repeated until the script ends: bash can
        # drop one.
        try:
            boxlib.stop_board(self.proc, STOP_WITHIN)
        except subprocess.TimeoutExpired:
            self.fault(n, "the board did not stop within %d s; its console ends:\n%s" % (STOP_WITHIN, text()[-3000:]))
            return self.restart(n)
        log = text()
        self.ring_removals(log)
        if self.args.by_hand:
            self.scan_console(n, "the clean stop", log[mark:])
        for tool, dev in (("fsck.trfs", "/dev/mmcblk0p1"), ("fsck.trfs2", "/dev/mmcblk0p2")):
            if "%s %s: clean" % (tool, dev) in log:
                self.fig["fsck_clean"] += 1
            else:
                self.fig["fsck_not_clean"] += 1
                at = log.find("%s %s: NOT clean" % (tool, dev))
                self.fault(n, "%s %s not clean after the boot\n%s" % (tool, dev, log[at:at + 1500] if at >= 0 else log[-1500:]))
        self.stopped = [p for p in closed_paths(log) if p not in self.counted]
        self.start()

    def count_stopped(self, n):
        for path in self.stopped:
            got = frames(path)
            if isinstance(got, int):
                self.closed[os.path.basename(path)] = got
            else:
                self.fault(n, "recording %s closed by a clean stop does not open: %s" % (path, got))
        self.stopped = []

    def restart(self, n):
        """After a fault that left the board in no known state: power off and on."""
        self.power_off(n, "the boot restarted after a fault")
        self.start()

    def keep_log(self):
        """Each boot's console, kept by number when asked (the box's /tmp goes with it)."""
        if self.proc is None or not self.args.logs:
            return
        self.boot_logs = getattr(self, "boot_logs", 0) + 1
        os.makedirs(self.args.logs, exist_ok=True)
        with open(os.path.join(self.args.logs, "boot-%03d.log" % self.boot_logs), "w") as f:
            f.write(text())

    def run(self):
        self.start(fresh=True)
        for n in range(1, self.args.cuts + 1):
            self.round(n)
        self.power_off(self.args.cuts, "the last boot")
        self.keep_log()
        return self.report()

    def report(self):
        fig = dict(self.fig, faults=self.faults)
        print("figures: " + json.dumps({k: v for k, v in fig.items() if k != "faults"}, sort_keys=True), flush=True)
        if self.args.summary:
            with open(self.args.summary, "w") as f:
                json.dump(fig, f, indent=1, sort_keys=True)
        for line in self.faults:
            print("FAULT " + line.splitlines()[0], flush=True)
        if self.faults:
            return 1
        print("OK")
        return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cuts", type=int, help="default 2, 25 with --by-hand (POWER_CUTS)")
    ap.add_argument("--seed", type=int, default=int(os.environ.get("POWER_CUT_SEED", "45")))
    ap.add_argument("--seconds", type=int, default=10, help="recording length")
    ap.add_argument("--event-seconds", type=int, default=3)
    ap.add_argument("--phases", type=lambda v: v.split(","), default=list(PHASES),
                    help="what the device does when the power goes, picked at random: %s" % ",".join(PHASES))
    ap.add_argument("--boot-cuts", type=float, default=0.3, help="share of boots cut too")
    ap.add_argument("--boot-cut-within", type=float, default=12.0, help="seconds into a boot")
    ap.add_argument("--ring-strict", action="store_true",
                    default=os.environ.get("POWER_CUT_RING_STRICT") == "1",
                    help="a ring removal while the folder is far from full fails the run")
    ap.add_argument("--by-hand", action="store_true", default=os.environ.get("POWER_CUT_BY_HAND") == "1",
                    help="the long run on one card: removals judged when their line appears, volumes "
                         "probed, unwritten recordings faults (see the header)")
    ap.add_argument("--seconds-range", type=lambda v: tuple(int(x) for x in v.split(",")), default=(5, 90),
                    help="with --by-hand: each boot's recording length, drawn from LO,HI seconds")
    ap.add_argument("--read-back", action=argparse.BooleanOptionalAction, default=None,
                    help="after each boot, read every closed recording whole through the mount (its "
                         "packets counted, its bytes those of its first read); on with --by-hand")
    ap.add_argument("--summary", help="write the figures and faults there as JSON")
    ap.add_argument("--logs", help="keep each boot's console in this folder")
    args = ap.parse_args()
    if args.cuts is None:
        args.cuts = int(os.environ.get("POWER_CUTS", "25" if args.by_hand else "2"))
    if args.read_back is None:
        args.read_back = args.by_hand
    # The settings of a device that parks (the doze's g-sensor node among them); the flash's
    # settings file is written once, before the first boot.
    subprocess.run([sys.executable, os.path.join(SRC, "sim", "scenario.py"), "prepare", "drive"], check=True)
    return PowerCuts(args).run()


if __name__ == "__main__":
    sys.exit(main())
