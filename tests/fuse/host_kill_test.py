"""The FUSE hosts killed with SIGKILL at a random point while a recorder records on each volume
(both at once), then the volumes mounted again: the check tool finds each clean, every recording
closed before the kill reads back as written (sha256), the closed recordings that are gone are
the oldest of their folders (the ring's removal), and each recording that was being written at
the kill holds a prefix of its own bytes, never the older recordings' bytes its reservation's
clusters held. The recordings are stamped (every 16 bytes name their recording and offset): a
recording that does not read back as written is reported with whose bytes each stretch of it
holds. Seeded; ctest runs two kills, the full run is `host_kill_test.py --runs 50` in a device
box (see tests/fuse/README.md)."""
import argparse
import hashlib
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402
from many_clients_test import describe, parse, rec_name, stamps  # noqa: E402

MANIFEST = "/tmp/kill-%s.manifest"  # of a volume type
BLOCK = 4096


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


def source(block):
    """Whose stamps a block holds: (recording id, the offset its first unit names), or what else."""
    unit = block[:16]
    if unit[:4] == b"STMP":
        rid, at = int.from_bytes(unit[4:8], "little"), int.from_bytes(unit[8:16], "little")
        if block == stamps(rid, at, len(block) // 16)[:len(block)]:
            return rid, at
    return describe(unit) + ("" if block == unit * (len(block) // 16) else ", mixed"), None


def stretches(path, size_written):
    """Whose bytes each stretch of the recording holds, one line a stretch of like blocks."""
    with open(path, "rb") as f:
        data = f.read()
    own = parse(path)
    lines, start, last = [], 0, None
    for off in range(0, len(data), BLOCK):
        who, at = source(data[off:off + BLOCK])
        # A stretch goes on while its blocks are the same recording's at consecutive offsets.
        key = (who, None if at is None else at - off)
        if key != last and off > 0:
            lines.append(stretch(start, off, last, own))
            start = off
        last = key
    if data:
        lines.append(stretch(start, len(data), last, own))
    head = "%s: %d bytes (%d written)" % (path, len(data), size_written)
    return "\n".join([head] + ["  " + line for line in lines[:20]] + (["  ..."] if len(lines) > 20 else []))


def stretch(a, b, key, own):
    who, shift = key
    if shift is None:
        return "[%d, %d): %s" % (a, b, who)
    if who == own and shift == 0:
        return "[%d, %d): its own bytes" % (a, b)
    where = "at their own offsets" if shift == 0 else "from its offset %d" % (a + shift)
    return "[%d, %d): recording %s's bytes %s" % (a, b, rec_name(who), where)


def check_closed(manifest, size_written):
    """Every closed recording still there reads back as written; those that do not are reported
    with their stretches. (present, total)."""
    present, total = cf.manifest_present(manifest) if os.path.exists(manifest) else ([], 0)
    bad = []
    for line in present:
        digest, path = line.split("  ", 1)
        with open(path, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != digest:
                bad.append(stretches(path, size_written))
    assert not bad, "closed recordings that do not read back as written:\n" + "\n".join(bad)
    return len(present), total


def check_cut(mnt, manifest_lines):
    """The recordings on the volume that no manifest line names (being written at the kill): each
    holds a prefix of its own bytes. (count, those holding any)."""
    closed = {line.split("  ", 1)[1] for line in manifest_lines}
    bad, count, holding = [], 0, 0
    for folder, _, names in os.walk(mnt):
        for name in names:
            path = os.path.join(folder, name)
            own = parse(path)
            if own is None or path in closed:
                continue
            with open(path, "rb") as f:
                data = f.read()
            count += 1
            holding += len(data) > 0
            if data != stamps(own, 0, (len(data) + 15) // 16)[:len(data)]:
                bad.append(stretches(path, len(data)))
    assert not bad, "recordings cut while written that hold bytes not their own:\n" + "\n".join(bad)
    return count, holding


def kill_run(rng, serial, file_kib):
    for dev, mnt, fstype, _ in cf.VOLUMES:
        cf.card_mount(dev, mnt, fstype)
    recs = [subprocess.Popen(cf.recorder(mnt, extra, MANIFEST % fstype, serial, "--events", "100000", "--first",
                                         str(serial), "--file-kib", str(file_kib), "--chunk-kib", "128", "--stamp"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _, mnt, fstype, extra in cf.VOLUMES]
    time.sleep(rng.uniform(0.3, 2.5))
    for pid in cf.host_pids():
        os.kill(pid, signal.SIGKILL)
    for rec in recs:
        try:
            rec.wait(timeout=5)
        except subprocess.TimeoutExpired:
            cf.abort_connections(*[mnt for _, mnt, _, _ in cf.VOLUMES], "/proc/fs/trfs", "/proc/fs/trfs2")
            rec.wait(timeout=60)
    cf.wait_hosts_gone()
    results, serials = [], [serial]
    for dev, mnt, fstype, _ in cf.VOLUMES:
        cf.unmount(mnt)  # the dead connection's mount
        # The mount replays what the journal holds; then the volume must check clean.
        cf.card_mount(dev, mnt, fstype)
        cf.unmount(mnt)
        cf.wait_hosts_gone()
        cf.fsck(dev, fstype)
        # (A kill before the first close leaves no manifest.)
        manifest = MANIFEST % fstype
        lines = []
        if os.path.exists(manifest):
            with open(manifest) as f:
                lines = [l for l in f.read().splitlines() if l]
        cf.card_mount(dev, mnt, fstype)
        try:
            results.append((fstype,) + check_closed(manifest, file_kib << 10) + check_cut(mnt, lines))
            gone_in_age_order(lines)
        finally:
            cf.unmount(mnt)
            cf.wait_hosts_gone()
        serials += [parse(l.split("  ", 1)[1]) // 4 for l in lines]
    # Past the recordings that were being written at the kill (left on the card as far as their
    # data reached).
    return results, max(serials) + 10


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--seed", type=int, default=21)
    ap.add_argument("--file-kib", type=int, default=1024)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    cf.install_tools()
    cf.format_card()
    for fstype in ("trfs", "trfs2"):
        if os.path.exists(MANIFEST % fstype):
            os.remove(MANIFEST % fstype)
    serial = 1
    for run in range(args.runs):
        results, serial = kill_run(rng, serial, args.file_kib)
        print("run %d: %s" % (run + 1, ", ".join("%s %d of %d closed recordings on the card, all intact; "
                                                 "%d cut while written, %d of them holding bytes, all their own" % r
                                                 for r in results)), flush=True)
    print("OK")


if __name__ == "__main__":
    main()
