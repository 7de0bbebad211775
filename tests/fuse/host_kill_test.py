"""The FUSE host killed with SIGKILL at a random point while a recorder records on the v2
volume, then the volume mounted again: the check tool finds it clean, every recording closed
before the kill reads back as written (sha256), and the closed recordings that are gone are the
oldest of their folders (the ring's removal). Seeded; ctest runs two kills, the
full run is `host_kill_test.py --runs 50` in a device box (see tests/fuse/README.md)."""
import argparse
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

DEV, MNT, FSTYPE, EXTRA = cf.VOLUMES[1]
MANIFEST = "/tmp/kill.manifest"


def gone_in_age_order(lines):
    """A closed recording that is gone was removed by its folder's ring, which takes the oldest
    first: in each folder every gone recording is older (closed earlier) than every one still
    there."""
    by_folder = {}
    for line in lines:
        path = line.split("  ", 1)[1]
        by_folder.setdefault(os.path.dirname(path), []).append((path, os.path.exists(path)))
    for folder, recs in by_folder.items():
        first_kept = next((i for i, (_, there) in enumerate(recs) if there), len(recs))
        late = [path for path, there in recs[first_kept:] if not there]
        assert not late, "%s: gone although older recordings stay: %s" % (folder, late[:5])


def kill_run(rng, serial):
    cf.card_mount(DEV, MNT, FSTYPE)
    rec = subprocess.Popen(cf.recorder(MNT, EXTRA, MANIFEST, serial, "--events", "100000", "--first", str(serial),
                                       "--file-kib", "1024", "--chunk-kib", "128"),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(rng.uniform(0.3, 2.5))
    for pid in cf.host_pids():
        os.kill(pid, signal.SIGKILL)
    try:
        rec.wait(timeout=5)
    except subprocess.TimeoutExpired:
        cf.abort_connections(MNT, "/proc/fs/trfs2")
        rec.wait(timeout=60)
    cf.wait_hosts_gone()
    cf.unmount(MNT)  # the dead connection's mount
    # The mount replays what the journal holds; then the volume must check clean.
    cf.card_mount(DEV, MNT, FSTYPE)
    cf.unmount(MNT)
    cf.wait_hosts_gone()
    cf.fsck(DEV, FSTYPE)
    # (A kill before the first close leaves no manifest.)
    lines = []
    if os.path.exists(MANIFEST):
        with open(MANIFEST) as f:
            lines = [l for l in f.read().splitlines() if l]
    cf.card_mount(DEV, MNT, FSTYPE)
    present, total = cf.sha_check(MANIFEST) if lines else (0, 0)
    gone_in_age_order(lines)
    cf.unmount(MNT)
    cf.wait_hosts_gone()
    serials = [int(os.path.basename(l.split("  ", 1)[1]).split("_")[2]) for l in lines]
    # Past the recording that was being written at the kill (left as the kill left it).
    return present, total, max(serials + [serial], default=serial) + 10


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--seed", type=int, default=21)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    cf.install_tools()
    cf.format_card()
    serial = 1
    for run in range(args.runs):
        present, total, serial = kill_run(rng, serial)
        print("run %d: %d of %d closed recordings on the card, all intact" % (run + 1, present, total), flush=True)
    print("OK")


if __name__ == "__main__":
    main()
