"""SQLite databases on the card across power cuts of the FUSE host, as the device keeps its drive
logs: several writer processes on one database (rollback journal, `synchronous=FULL`, `BEGIN
IMMEDIATE` with a busy time-out) insert, update and delete rows of their own, and one runs
`VACUUM` now and then; after a random time the host is killed (SIGKILL), the writers go, the
volume is mounted again (the journal's replay) and the database opened (SQLite rolls a hot
journal back): `PRAGMA integrity_check` answers "ok" and every insert whose commit answered is
there (but for rows whose delete had begun). The database lives on over the cuts of a run. Each
writer logs its commits outside the volume, before (a delete's intent) and after they answer.
Both volumes, each journal mode in a folder of the table, checked clean after every cut. (A
truncated or removed journal's size went to the card with another file's sync, over the bytes of
an older journal: its valid header rolled a good database back into a malformed one.)

    --cuts N        cuts per volume and mode (2)
    --seconds A,B   each run lasts a random time between A and B seconds (2,4)
    --writers N     writer processes per database (4)
    --modes M,...   journal modes, each with its folder: delete (root), truncate (vexaDB),
                    persist (myfolder), or MODE@FOLDER (delete@vexaDB, truncate@myfolder, ...)
    --volumes V,... trfs, trfs2 (both)
    --seed N        the run's seed (41)
The long run, from a checkout after `make test`:

    build-test/sim/box/box --card 8G -- env DASHCAM_BUILD=$PWD/build-test DASHCAM_SOURCE=$PWD \\
        /usr/bin/python3 tests/fuse/sqlite_cuts_test.py --cuts 12 --seconds 3,14 \\
        --modes delete,truncate,persist,delete@vexaDB,truncate@myfolder --seed 4101
"""
import argparse
import os
import random
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

FOLDERS = {"delete": "", "truncate": "/vexaDB", "persist": "/myfolder"}

# A writer: database, its number, journal mode, log file, seed. Each commit is logged after it
# answers ("i SEQ" an insert); a delete is logged before it begins ("D SEQ ...") and once it
# answered ("d"). An update changes a row's bytes, not whether it is there.
WRITER = r"""
import os, random, sqlite3, sys, time
db, me, mode, log_path, seed = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
rng = random.Random(seed)
live, seq = [], 0
if os.path.exists(log_path):
    with open(log_path) as f:
        for line in f:
            w = line.split()
            if w and w[0] == "i":
                seq = max(seq, int(w[1]))
                live.append(int(w[1]))
            elif w and w[0] == "D":
                gone = set(int(x) for x in w[1:])
                live = [s for s in live if s not in gone]
log = open(log_path, "a", buffering=1)
con = sqlite3.connect(db, timeout=60, isolation_level=None)
con.execute("PRAGMA journal_mode=%s" % mode)
con.execute("PRAGMA synchronous=FULL")
con.execute("CREATE TABLE IF NOT EXISTS t(w INTEGER, seq INTEGER, body BLOB, PRIMARY KEY(w, seq))")
while True:
    r = rng.random()
    if r < 0.6 or not live:
        seq += 1
        con.execute("BEGIN IMMEDIATE")
        con.execute("INSERT INTO t VALUES(?, ?, randomblob(?))", (me, seq, rng.randint(100, 6000)))
        con.execute("COMMIT")
        live.append(seq)
        log.write("i %d\n" % seq)
    elif r < 0.8:
        con.execute("BEGIN IMMEDIATE")
        con.execute("UPDATE t SET body = randomblob(?) WHERE w = ? AND seq = ?",
                    (rng.randint(100, 9000), me, rng.choice(live)))
        con.execute("COMMIT")
    elif r < 0.98:
        gone = rng.sample(live, min(len(live), rng.randint(1, 12)))
        log.write("D %s\n" % " ".join(str(s) for s in gone))
        con.execute("BEGIN IMMEDIATE")
        con.executemany("DELETE FROM t WHERE w = ? AND seq = ?", [(me, s) for s in gone])
        con.execute("COMMIT")
        live = [s for s in live if s not in gone]
        log.write("d\n")
    else:
        con.execute("VACUUM")
"""


def expected(log_path):
    """The inserts whose commit answered and whose delete never began."""
    rows, gone = set(), set()
    if os.path.exists(log_path):
        with open(log_path) as f:
            for line in f:
                w = line.split()
                if w and w[0] == "i" and line.endswith("\n"):
                    rows.add(int(w[1]))
                elif w and w[0] == "D":
                    gone.update(int(x) for x in w[1:])
    return rows - gone


def check(db, logs):
    """integrity_check, then every answered insert; the faults found."""
    con = sqlite3.connect(db, timeout=60, isolation_level=None)
    try:
        verdict = [r[0] for r in con.execute("PRAGMA integrity_check")]
        if verdict != ["ok"]:
            return ["integrity_check: %s" % "; ".join(verdict[:5])]
        there = {}
        for w, seq in con.execute("SELECT w, seq FROM t"):
            there.setdefault(w, set()).add(seq)
    except sqlite3.DatabaseError as e:
        return ["%s: %s" % (db, e)]
    finally:
        con.close()
    faults = []
    for me, log_path in enumerate(logs):
        missing = sorted(expected(log_path) - there.get(me, set()))
        if missing:
            faults.append("writer %d: %d answered inserts gone (%s)" % (me, len(missing), missing[:8]))
    return faults


def run_cuts(dev, mnt, fstype, mode, folder, args, rng, workdir):
    db = mnt + folder + "/drive-%s.db" % mode
    logs = [os.path.join(workdir, "%s-%s-%s-%d.log" % (fstype, mode, folder.strip("/") or "root", k))
            for k in range(args.writers)]
    faults = []
    for cut in range(args.cuts):
        cf.card_mount(dev, mnt, fstype)
        writers = [subprocess.Popen([sys.executable, "-c", WRITER, db, str(k), mode, logs[k],
                                     str(rng.randrange(1 << 30))], stderr=subprocess.DEVNULL)
                   for k in range(args.writers)]
        time.sleep(rng.uniform(*args.seconds))  # how long the card has power: the test's input
        early = [w.poll() for w in writers]
        cf.kill_hosts(mnt, fstype, cf.host_pids())
        for w in writers:
            w.kill()
            w.wait()
        cf.card_mount(dev, mnt, fstype)
        found = check(db, logs)
        commits = sum(len(expected(p)) for p in logs)
        print("%s %s%s cut %d: %d rows answered%s" % (fstype, mode, folder, cut + 1, commits,
                                                      "" if not found else ": " + "; ".join(found)), flush=True)
        if any(code is not None for code in early):
            found.append("a writer ended before the cut (exit %s)" % early)
        faults += ["%s %s%s cut %d: %s" % (fstype, mode, folder, cut + 1, f) for f in found]
        cf.unmount(mnt)
        cf.wait_hosts_gone()
        cf.fsck(dev, fstype)
        if found:
            break  # the database is damaged: later cuts would only repeat it
    return faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cuts", type=int, default=2)
    ap.add_argument("--seconds", default="2,4")
    ap.add_argument("--writers", type=int, default=4)
    ap.add_argument("--modes", default="delete,truncate")
    ap.add_argument("--volumes", default="trfs,trfs2")
    ap.add_argument("--seed", type=int, default=41)
    args = ap.parse_args()
    args.seconds = [float(x) for x in args.seconds.split(",")]
    rng = random.Random(args.seed)
    cf.install_tools()
    cf.format_card()
    workdir = "/tmp/sqlite-cuts"
    os.makedirs(workdir, exist_ok=True)
    faults = []
    for dev, mnt, fstype, _ in cf.VOLUMES:
        if fstype not in args.volumes.split(","):
            continue
        for given in args.modes.split(","):
            mode, _, folder = given.partition("@")
            folder = "/" + folder if folder else FOLDERS[mode]
            faults += run_cuts(dev, mnt, fstype, mode, folder, args, rng, workdir)
    for f in faults:
        print("FAULT " + f)
    print("%d faults" % len(faults))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
