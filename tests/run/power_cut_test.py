#!/usr/bin/python3
"""Power cuts on the simulated board: the device drives, records events and parks; the power
goes at a random point (every process of the board, the FUSE hosts among them, killed at
once), sometimes again during the boot that follows, and the board boots on the card and the
flash as the cut left them. After each boot, judged with tools the project did not write
(ffprobe, sqlite3) and with the card's fsck tools:

- no format: the card held volumes, so the boot must not format it (the cause is named);
- every recording closed before the cut is still there, by name, with the frame count ffprobe
  counted before the cut;
- each recording the cut went through is recovered, opens and keeps only what it holds, not
  its pre-allocated size (or, when none of its media had reached the card, it is gone with the
  file check's removal line);
- a recording the card's folder ring removed to make room is named, with the reason, by the
  file system's line; such removals are counted by folder, any other disappearance is a loss;
- the settings file on the flash is byte-identical to the one before the cut;
- every drive-log database passes PRAGMA integrity_check;
- after a clean stop both fsck tools report the volumes clean.

Seeded. ctest runs one cut in each of three shards; any number by
hand:
    POWER_CUTS=50 POWER_CUT_SEED=7 box --card 8G -- tests/run/power_cut_test.py
(with DASHCAM_SOURCE and DASHCAM_BUILD set). --summary FILE writes the figures as JSON. All
cuts run even after a fault; the faults are listed at the end and fail the run."""
import argparse
import glob
import hashlib
import json
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import time

SRC = os.environ["DASHCAM_SOURCE"]
BUILD = os.environ["DASHCAM_BUILD"]
sys.path.insert(0, os.path.join(SRC, "tests", "fuse"))
sys.path.insert(0, os.path.join(SRC, "sim", "peers"))
sys.path.insert(0, os.path.join(SRC, "sim", "peers", "power"))
import card_flow as cf  # noqa: E402
import gsensor_peer  # noqa: E402
import power_peer  # noqa: E402

OUT = "/tmp/power-cut-board.log"
SETTINGS = "/dev/nandg"
FOLDERS = ("normal", "event", "parking")
# A recording cut this long after its first write has media on the card: its header unit and
# the first unit of media (about a second of it) went out long before, and the write cache
# does not keep data that waits in it. Room is left for a slow machine.
LOST_WITHIN = 4.0
MIB = 1 << 20
CLUSTER = 64 * 1024  # the recording volume's cluster, as the format makes it
ROOM_SHARE = 0.8
HEADER = MIB  # a recording's header region
# Console lines of the boot's decision to format, and the cause each names.
FORMAT_CAUSES = [
    ("Label Check failed. Set Format", "volume label check"),
    ("SD Critical STATUS", "critical check status"),
    ("FSCK FAILD Set Format", "check status: fsck still running"),
    ("Mount failed. Set Format", "mount failed"),
    ("Remount Failed", "remount failed"),
    ("Set Format\n", None),  # any other "Set Format" line: its own text is the cause
    ("Check folders failed. Set Format", "recording folders"),
    ("Check folders Partition failed. Set Format", "segment shares"),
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
    for mnt in ("/mnt/extsd", "/mnt/sdcard"):
        subprocess.run(["umount", "-l", mnt], check=False, capture_output=True)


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


def digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError as e:
        return "unreadable: %s" % e


def format_cause(log):
    """The boot's reason to format, or None when it did not format."""
    for line, cause in FORMAT_CAUSES:
        if line in log:
            if cause is None:
                at = log.index(line)
                cause = log[log.rfind("\n", 0, at) + 1:at + len(line) - 1].strip()
            return cause
    if re.search(r"\bmkfs\.trfs2? ", log):
        return "a format without a cause line"
    return None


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


class PowerCuts:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.closed = {}     # name -> frames, of every recording known closed and whole
        self.counted = set()  # paths already counted (probed) in the running boot
        self.faults = []
        self.fig = {"cuts": 0, "cuts_in_boot": 0, "boots": 0, "formats": {}, "closed_checked": 0,
                    "closed_lost": 0, "closed_changed": 0, "closed_lost_to_format": 0,
                    "cut_recordings": 0, "cut_recovered": 0, "cut_removed_without_media": 0,
                    "cut_lost": 0, "cut_unopenable": 0, "cut_oversized": 0, "fsck_clean": 0, "fsck_not_clean": 0,
                    "settings_changed": 0, "drive_log_faults": 0, "phases": {}, "ring_removed": {}, "ring_early": {}}
        self.ring_seen = set()
        self.shares = {}  # folder -> its share of the volume in percent, as the boot printed it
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
        self.proc = board(self.args.seconds, self.args.event_seconds, fresh)
        self.counted = set()
        self.started_at = time.monotonic()

    def booted(self, timeout=240):
        """Waits for the recording start that follows the boot's file check."""
        wait_for("the recording start after the boot", timeout, lambda: "[CaptureService] command 608" in text())

    # --- the ways into a cut ---------------------------------------------------------------

    def into_recording(self):
        wait_for("a recording being written after a closed one", 120,
                 lambda: re.search(r"closed /mnt/extsd/normal/", text()) and being_written(text()))
        self.wait_counting(self.rng.uniform(0.2, 0.9) * self.args.seconds)

    def into_event(self):
        wait_for("a recording being written", 120, lambda: being_written(text()))
        self.wait_counting(self.rng.uniform(0.5, 3.0))
        mark = len(text())
        shake = [((6000, 6000, 6000), 1), ((-6000, -6000, -6000), 1)] * 4
        gsensor_peer.play([((0, 0, 0), 60)] + shake + [((0, 0, 0), 60)])
        wait_for("the event command", 30, lambda: "[CaptureService] command 601" in text()[mark:])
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
        self.wait_counting(self.rng.uniform(0.0, 1.5 * self.args.seconds))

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
        settings = digest(SETTINGS)
        cut(self.proc)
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
            cut(self.proc)
            self.fig["cuts"] += 1
            self.fig["cuts_in_boot"] += 1
            self.start()
        try:
            self.booted()
            self.fig["boots"] += 1
        except Timeout as e:
            self.fault(n, "no boot after the cut: %s\n%s" % (e, text()[-5000:]))
            return self.restart(n)
        log = before + text()
        boot_log = before + text().split("[CaptureService] command 608")[0]
        self.ring_removals(precut + log)
        cause = format_cause(log)
        print("cut %d (%s%s): %d closed recordings before it, %d being written" %
              (n, phase, " and in the boot" if in_boot else "", len(self.closed), len(cut_files)),
              flush=True)
        if cause:
            self.fig["formats"][cause] = self.fig["formats"].get(cause, 0) + 1
            self.fig["closed_lost_to_format"] += len(self.closed)
            self.fault(n, "the card was formatted (%s); %d closed recordings gone with it" %
                       (cause, len(self.closed)))
            self.closed = {}
        else:
            self.check_closed(n, log)
            self.check_cut(n, cut_files, young, boot_log)
        if digest(SETTINGS) != settings:
            self.fig["settings_changed"] += 1
            self.fault(n, "the settings file %s changed across the cut" % SETTINGS)
        db = drive_log_faults()
        self.fig["drive_log_faults"] += len(db)
        for f in db:
            self.fault(n, f)
        self.clean_stop(n)

    def ring_removals(self, log):
        """Recordings the card's folder rings removed to make room, each named by the file
        system with its reason: no longer expected on the card, and counted by folder. A ring
        that removes while the folder's recordings and the room it asks for fill less than
        ROOM_SHARE of the folder's share of the volume counts its free room wrongly (what
        the cuts' pre-allocations gave back is not found again): counted apart, and a fault
        with --ring-strict."""
        shares = dict((f, int(p)) for f, p in re.findall(r"^(\w+) share (\d+)$", log, re.M))
        for folder, name, why in re.findall(r"auto_remove : (\S*)/(\S+\.mp4) removed \((.*)\)", log):
            if name in self.ring_seen:
                continue
            if not os.path.ismount("/mnt/extsd"):
                return  # judged once the card is mounted again
            self.ring_seen.add(name)
            self.closed.pop(name, None)
            folder = folder.strip("/")
            self.fig["ring_removed"][folder] = self.fig["ring_removed"].get(folder, 0) + 1
            line = "the ring removed %s/%s (%s)" % (folder, name, why)
            need = re.search(r"(\d+) clusters free of (\d+) needed", why)
            share = shares.get(folder, self.shares.get(folder))
            if share is not None:
                self.shares[folder] = share
            if need and share:
                st = os.statvfs("/mnt/extsd")
                room = st.f_blocks * st.f_frsize * share // 100
                held = sum(os.path.getsize(os.path.join("/mnt/extsd", folder, f))
                           for f in os.listdir(os.path.join("/mnt/extsd", folder)))
                asked = int(need.group(2)) * CLUSTER
                if held + asked < ROOM_SHARE * room:
                    self.fig["ring_early"][folder] = self.fig["ring_early"].get(folder, 0) + 1
                    line += "; the folder holds %d MiB of its %d MiB and asks for %d MiB" % (
                        held // MIB, room // MIB, asked // MIB)
                    if self.args.ring_strict:
                        self.faults.append(line)
                    line = "EARLY " + line
            print("  " + line, flush=True)

    def check_closed(self, n, log):
        self.ring_removals(log)
        for name, want in sorted(self.closed.items()):
            self.fig["closed_checked"] += 1
            path = find(name)
            got = frames(path) if path else None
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

    def check_cut(self, n, cut_files, young, boot_log):
        self.ring_removals(boot_log)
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
                size = os.path.getsize(path)
                print("  recovered %s: %d frames, %d bytes" % (name, got, size), flush=True)
                # A recording is pre-allocated at its largest size; recovered, it keeps what it
                # holds (no picture of these cameras comes near a MiB).
                if size - HEADER > got * MIB:
                    self.fig["cut_oversized"] += 1
                    self.fault(n, "recovered %s keeps %d bytes for %d frames" % (path, size, got))
            else:
                self.fig["cut_unopenable"] += 1
                self.fault(n, "cut recording %s does not open: %s" % (path, got))

    def clean_stop(self, n):
        """Ctrl-C: the board stops its processes, unmounts and checks both volumes."""
        self.wait_counting(1.0)
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            self.proc.wait(timeout=180)
        except subprocess.TimeoutExpired:
            self.fault(n, "the board did not stop")
            return self.restart(n)
        log = text()
        self.ring_removals(log)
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
        cut(self.proc)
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
        cut(self.proc)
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
    ap.add_argument("--cuts", type=int, default=int(os.environ.get("POWER_CUTS", "2")))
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
    ap.add_argument("--summary", help="write the figures and faults there as JSON")
    ap.add_argument("--logs", help="keep each boot's console in this folder")
    args = ap.parse_args()
    # The settings of a device that parks (the doze's g-sensor node among them); the flash's
    # settings file is written once, before the first boot.
    subprocess.run([sys.executable, os.path.join(SRC, "sim", "scenario.py"), "prepare", "drive"], check=True)
    return PowerCuts(args).run()


if __name__ == "__main__":
    sys.exit(main())
