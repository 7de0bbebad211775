#!/usr/bin/python3
"""fsck.trfs2 and fsck.trfs end to end, inside a device box (their mount probes look at
"/mnt/sdcard" and "/mnt/extsd").

Volumes are image files made by mkfs.trfs2 / mkfs.trfs, filled and damaged by the independent
corruptor (tests/trfs/trfs_corrupt.py). The damages of the corpus that do not get in each
other's way share one image: a check-only run must report every one of them and leave the
image byte for byte as it was, a run with "-a" must repair them all, and a second check-only
run must find nothing.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("DASHCAM_SOURCE", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "trfs"))
import trfs_corrupt as tc  # noqa: E402
import trfs_image as ti  # noqa: E402

BUILD = os.environ["DASHCAM_BUILD"]
DATA = os.path.join(HERE, "data")
BUILDER = os.path.join(SOURCE, "tests", "trfs", "trfs_image.py")
SCRATCH = "/tmp/fsck_test"

LOST = "[fsck] Lost clusters: clu "
FREED = "[fsck] Corrected (clusters freed)"
FREE_COUNT = "[fsck] Wrong free cluster count: segment %d, stored "

# case: (lines of the check-only run, lines of the repair run)
CORPUS = {
    "cam_mismatch": (["[fsck] Cam type mismatch"], ["[fsck] 5 Corrected (dir entry modified)"]),
    "cross_link": (["[fsck] Cross-linked on clu "], ["[fsck] 3 Corrected (FAT chain truncated)"]),
    "cross_link_first": (["[fsck] Cross-linked on clu "], ["[fsck] Corrected (file size modified)"]),
    "dot_wrong_name": (["[fsck] Wrong file name"], ["[fsck] 2 Corrected (Dot/dot-dot entry modified)"]),
    "dotdot_wrong_cluster": (["[fsck] Wrong first cluster no."],
                             ["[fsck] 2 Corrected (Dot/dot-dot entry modified)"]),
    "empty_file_with_cluster": (["[fsck] Not an empty file"], ["[fsck] Corrected (file truncated)"]),
    "file_too_small": (["[fsck] File too small"], ["[fsck] Corrected (file size modified)"]),
    "foreign_in_rec_folder": (["[fsck] Invalid file: (/normal/, README.TXT)",
                               "[fsck] Located in the wrong directory"],
                              ["[fsck] 2 Corrected (file moved to /)"]),
    "foreign_in_system": (["[fsck] Located in the wrong directory"], ["[fsck] 2 Corrected (file moved to /)"]),
    "foreign_sys_pattern_outside": (["[fsck] Located in the wrong segment"],
                                    ["[fsck] Corrected (file relocated)"]),
    "gap_not_deleted": (["[fsck] Wrong entry type"], ["[fsck] 3 Corrected (dir entry modified)"]),
    "invalid_pointer": (["[fsck] Pointing to invalid clu "], ["[fsck] 3 Corrected (FAT chain truncated)"]),
    "known_folder_twice": (["[fsck] Cross-linked on clu "], ["[fsck] 3 Corrected (dir entry deleted)"]),
    "label_mismatch": (["[fsck] Wrong volume label entry"], ["Corrected (dir entry deleted)"]),
    "locked_in_ring": (["[fsck] Locked file"], ["[fsck] Corrected (file unlocked)"]),
    "lost_chain_user": ([LOST], [FREED]),
    "lost_cluster": ([LOST], [FREED]),
    "lost_runs": ([LOST], [FREED]),
    "no_last_ext_mark": (["[fsck] No last ext entry mark"], ["[fsck] 3 Corrected (dir entry deleted)"]),
    "orphan_ext_at_end": (["[fsck] Not an entry unused or deleted"], ["Corrected (dir entry modified)"]),
    "own_file_wrong_segment": (["[fsck] Located in the wrong segment"], ["[fsck] 7 Corrected (file removed)"]),
    "rec_chain_broken": (["[fsck] Pointing to invalid clu 0"], ["[fsck] 3 Corrected (FAT chain truncated)"]),
    "rec_chain_in_other_segment": (["[fsck] Located in the wrong segment"],
                                   ["[fsck] 7 Corrected (file removed)"]),
    "rec_chain_too_long": (["[fsck] FAT chain too long"], ["[fsck] 3 Corrected (FAT chain truncated)"]),
    "root_folder_twice": (["[fsck] Cross-linked on clu 2\n"], ["[fsck] 3 Corrected (dir entry deleted)"]),
    "same_name_twice": (["[fsck] Same name as another file"], ["[fsck] 10 Corrected (file removed)"]),
    "stored_free_counts": ([FREE_COUNT % 2], [FREE_COUNT % 2, "[fsck] Corrected (free cluster count set)"]),
    "second_label": (["[fsck] Wrong volume label entry"], ["Corrected (dir entry deleted)"]),
    "system_file_too_long": (["[fsck] FAT chain too long"], ["[fsck] 2 Corrected (FAT chain truncated)"]),
    "tail_garbage": (["[fsck] Not an entry unused or deleted"], ["Corrected (dir entry modified)"]),
    "unallowed_folder": (["[fsck] Located in the unallowed directory",
                          "[fsck] User-created directory not allowed"],
                         ["[fsck] 5 Corrected (file removed)", "[fsck] 3 Corrected (directory removed)"]),
    "unlocked_in_lock_area": (["[fsck] Not a locked file"], ["[fsck] Corrected (file locked)"]),
    "user_created_folder": (["[fsck] User-created directory not allowed"],
                            ["[fsck] 1 Corrected (file moved to /)", "[fsck] 3 Corrected (directory removed)"]),
    "user_folder_bad_chain": (["[fsck] Pointing to invalid clu 0"], ["[fsck] 3 Corrected (directory removed)"]),
    "usr_chain_too_long": (["[fsck] FAT chain too long"], ["[fsck] 2 Corrected (FAT chain truncated)"]),
    "wrong_ext_checksum": (["[fsck] Wrong ext checksum"], ["[fsck] 3 Corrected (dir entry deleted)"]),
    "wrong_ext_sequence": (["[fsck] Wrong ext sequence number"], ["[fsck] 3 Corrected (dir entry deleted)"]),
    "wrong_suffix": (["[fsck] Wrong file name suffix"], ["[fsck] 6 Corrected (file removed)"]),
    "wrong_home_entry": (["[fsck] Wrong home entry"], ["[fsck] 6 Corrected (dir entry modified)"]),
    # Nothing the file check reports: the run must still end clean.
    "dir_entry_checksum_only": ([], []),
    "firmware_in_root": ([], []),
    "ring_step_back": ([], []),
}
# Damages that would meet others of the corpus (the same recording, the root's free slots
# after its tail is spoilt) go on a second card, which has no label.
SECOND_CARD = ("rec_chain_broken", "unallowed_folder", "user_created_folder", "user_folder_bad_chain",
               "known_folder_twice", "root_folder_twice")
NO_LABEL = {"label_under_no_name": (["[fsck] Wrong volume label entry"], ["[fsck] 4 Corrected (dir entry deleted)"])}
# On its own card: the damage the repair cannot mend.
FATAL = "missing_known_folder"
V1_SAMPLE = ("cross_link", "lost_runs", "user_created_folder", "wrong_ext_sequence", "label_mismatch",
             "stored_free_counts")

NAMES = {1: ("fsck.trfs", "mkfs.trfs", "TRFS"), 2: ("fsck.trfs2", "mkfs.trfs2", "TRFS2")}


def run(*args):
    p = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return p.returncode, p.stdout.decode(errors="replace")


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def last_lines(text, n):
    return [l for l in text.splitlines() if l.strip()][-n:]


def setUpModule():
    for variant in (1, 2):
        for tool in NAMES[variant][:2]:
            shutil.copy(os.path.join(BUILD, "tools", tool), "/usr/bin/" + tool)
    os.makedirs(SCRATCH, exist_ok=True)


def formatted(variant, name, label=True):
    """A fresh volume image formatted by the variant's mkfs and populated."""
    path = os.path.join(SCRATCH, name)
    with open(path, "wb") as f:
        f.truncate(1 << 30)
    # The v2 sizes for both: the v1 ones (300 MiB recordings, 1 GiB segments) need a card
    # four times as large, and the checks do not depend on the sizes.
    config = os.path.join(DATA, "dashctl-v2.cfg")
    if not label:
        with open(config) as f:
            text = "".join(l for l in f if not l.startswith("VolumeLabel"))
        config = path + ".cfg"
        with open(config, "w") as f:
            f.write(text)
    rc, out = run(NAMES[variant][1], "-f", config, path)
    assert rc == 0, out
    rc, out = run("/usr/bin/python3", os.path.join(SOURCE, "tests", "trfs", "trfs_corrupt.py"), "populate",
                  "--image", path, "--variant", str(variant))
    assert rc == 0, out
    return path


def damage(path, variant, cases):
    for case in cases:
        vol = tc.Vol(path, variant)
        try:
            tc.CASES[case](vol)
        finally:
            vol.f.close()


class FsckCorpus(unittest.TestCase):
    def converges(self, variant, path, cases):
        fsck, _, tag = NAMES[variant]
        before = sha(path)
        rc, out = run(fsck, path)
        self.assertEqual(rc, 255, out)
        self.assertEqual(last_lines(out, 2), [
            "%s file system check failed (err = 20)." % tag,
            "Retry to execute '%s' with '-a' option (auto correction)." % fsck])
        missing = [(case, line) for case, (check, _) in cases.items() for line in check if line not in out]
        self.assertEqual(missing, [], out)
        self.assertNotIn("Corrected", out)
        self.assertEqual(sha(path), before, "a check without -a wrote to the card")

        rc, out = run(fsck, "-a", path)
        self.assertEqual(rc, 0, out)
        self.assertEqual(last_lines(out, 1), ["%s file system check completed (result = OK)." % tag])
        missing = [(case, line) for case, (_, repair) in cases.items() for line in repair if line not in out]
        self.assertEqual(missing, [], out)

        after = sha(path)
        rc, out = run(fsck, path)
        self.assertEqual(rc, 0, out)
        for word in ("Invalid", "Lost", "uncorrected"):
            self.assertNotIn(word, out)
        self.assertEqual(sha(path), after)

    def test_v2_corpus_on_two_cards(self):
        first = {c: v for c, v in CORPUS.items() if c not in SECOND_CARD}
        second = dict({c: CORPUS[c] for c in SECOND_CARD}, **NO_LABEL)
        for name, cases, label in (("corpus_v2_a.img", first, True), ("corpus_v2_b.img", second, False)):
            with self.subTest(card=name):
                path = formatted(2, name, label)
                damage(path, 2, cases)
                self.converges(2, path, cases)

    def test_v1_sample(self):
        path = formatted(1, "corpus_v1.img")
        sample = {c: CORPUS[c] for c in V1_SAMPLE}
        damage(path, 1, sample)
        self.converges(1, path, sample)

    def test_stored_free_counts_alone(self):
        # Only the journal's stored free counts differ from the FAT's: the check without
        # repair fails on them, the repair stores the recount.
        for variant in (1, 2):
            fsck, _, tag = NAMES[variant]
            with self.subTest(variant=variant):
                path = formatted(variant, "counts_v%d.img" % variant)
                right = self.stored_counts(path, variant)
                damage(path, variant, ["stored_free_counts"])
                wrong = self.stored_counts(path, variant)
                self.assertNotEqual(wrong, right)
                rc, out = run(fsck, path)
                self.assertEqual(rc, 255, out)
                # (The mount's error log takes a user-segment cluster of both counts.)
                found = self.reported(out)
                self.assertEqual([found[1][0] - found[1][1], found[2][1] - found[2][0]],
                                 [wrong[1] - right[1], right[2] - wrong[2]], out)
                self.assertEqual(self.stored_counts(path, variant), wrong)
                rc, out = run(fsck, "-a", path)
                self.assertEqual(rc, 0, out)
                self.assertIn("[fsck] Corrected (free cluster count set)", out)
                counted = self.reported(out)
                self.assertEqual(self.stored_counts(path, variant)[1:], [counted[1][1], counted[2][1]])
                rc, out = run(fsck, path)
                self.assertEqual(rc, 0, out)
                self.assertNotIn("Wrong free cluster count", out)

    @staticmethod
    def reported(out):
        """{segment: (stored, counted)} of the check's free-count lines."""
        found = {}
        for line in out.splitlines():
            if "Wrong free cluster count: segment " in line:
                words = line.replace(",", "").split()
                found[int(words[words.index("segment") + 1])] = (int(words[words.index("stored") + 1]),
                                                                 int(words[words.index("counted") + 1]))
        return found

    @staticmethod
    def stored_counts(path, variant):
        vol = tc.Vol(path, variant)
        try:
            return vol.journal_words()[38:41]
        finally:
            vol.f.close()

    def test_damage_beyond_repair(self):
        path = formatted(2, "fatal_v2.img")
        damage(path, 2, [FATAL])
        before = sha(path)
        rc, out = run("fsck.trfs2", path)
        self.assertEqual((rc, last_lines(out, 1)), (255, [
            "Retry to execute 'fsck.trfs2' with '-a' option (auto correction)."]), out)
        self.assertEqual(sha(path), before)
        # The mount finds the folder missing and its own repairing check gives up: the mount
        # fails.
        rc, out = run("fsck.trfs2", "-P", path)
        self.assertEqual(rc, 255, out)
        self.assertIn("[fsck] Cannot be corrected", out)
        self.assertEqual(last_lines(out, 2), ["trfs2_mount_vol() failed (err = 20).",
                                              "TRFS2 file system check aborted."])


class FsckMountWrites(unittest.TestCase):
    """The mount itself writes (journal rewrite, replay, error log); a check-only run keeps
    all of it in memory."""

    def builder_card(self, name, *opts):
        path = os.path.join(SCRATCH, name)
        rc, out = run("/usr/bin/python3", BUILDER, "build", "--variant", "2", "--out", path, "--sysfiles",
                      "--errlog", "filesystem.log", *opts)
        self.assertEqual(rc, 0, out)
        return path

    def test_damaged_journal(self):
        path = self.builder_card("journal.img", "--journal-damaged")
        before = sha(path)
        rc, out = run("fsck.trfs2", path)
        self.assertEqual(rc, 0, out)
        self.assertIn("Start fsck partial check", out)
        self.assertEqual(sha(path), before)
        rc, out = run("fsck.trfs2", "-a", path)
        self.assertEqual(rc, 0, out)
        self.assertIn("Start fsck full check", out)
        self.assertNotEqual(sha(path), before, "the repair run rewrites the journal")

    def test_latched_replay_is_repaired_in_one_run(self):
        # A pending record with a good checksum naming a folder cluster the volume does not
        # have: the replay latches the volume and stores the forced check for the next mount,
        # which the repair run makes itself.
        path = os.path.join(SCRATCH, "latched.img")
        rc, out = run("/usr/bin/python3", BUILDER, "build", "--variant", "2", "--out", path, "--sysfiles",
                      "--errlog", "filesystem.log", "--journal-kind", "3")
        self.assertEqual(rc, 0, out)
        geo = dict(l.split("=", 1) for l in out.split() if "=" in l)
        at = int(geo["log_block"]) * 512
        with open(path, "r+b") as f:
            f.seek(at)
            w = list(struct.unpack("<1024I", f.read(4096)))
            w[165] = 0x0FFFFFF0
            w[1023] = ti.log_checksum(w)
            f.seek(at)
            f.write(struct.pack("<1024I", *w))
        rc, out = run("fsck.trfs2", "-a", path)
        self.assertEqual(rc, 0, out)
        self.assertIn("FSCK forced at next mount time.", out)
        self.assertIn("Start fsck full check", out)
        self.assertEqual(last_lines(out, 1), ["TRFS2 file system check completed (result = OK)."])
        rc, out = run("fsck.trfs2", path)
        self.assertEqual(rc, 0, out)
        self.assertNotIn("Start fsck", out)

    def test_pending_record_is_replayed_in_memory(self):
        path = self.builder_card("pending.img", "--fsck-flag", "2", "--journal-kind", "16")
        before = sha(path)
        rc, out = run("fsck.trfs2", path)
        self.assertIn("Start log replay", out)
        self.assertEqual(rc, 0, out)
        self.assertEqual(sha(path), before)


class FsckCommandLine(unittest.TestCase):
    USAGE = ("fsck.trfs2 v2.42-230420-Vexa\n"
             "Usage: fsck.trfs2 [ -a | -P ] /dev/mmcblk0 \n \n"
             "       -a or -P : automatic repair (if omitted, check with no correction) \n\n\n"
             "TRFS2 file system check aborted.\n")

    def test_word_counts(self):
        for args in ([], ["-x", "/dev/mmcblk0p2"], ["-a"], ["-a", "-P", "/dev/mmcblk0p2"]):
            rc, out = run("fsck.trfs2", *args)
            self.assertEqual((rc, out), (255, self.USAGE), args)

    def test_missing_device(self):
        rc, out = run("fsck.trfs", "/dev/nonexistent")
        self.assertEqual(rc, 255)
        self.assertEqual(last_lines(out, 1), ["TRFS file system check aborted."])


if __name__ == "__main__":
    unittest.main(verbosity=2)
