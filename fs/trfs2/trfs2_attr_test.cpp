// Stat, attribute, locks, rename, move and folder reading through the core's entry points, on
// cards from the independent builder; the entries are read back by the independent reader.
#include <set>
#include <tuple>

#include "kstub/printk.h"
#include "trfs2_stat.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

// The cuts of a sweep whose mount ran the full check instead of the replay: the sweep cannot
// tell there whether the replay would have done its part. A clean cut leaves the journal
// whole, so the replay must carry every one of them; a torn or lost journal write asks for
// the full check only at the few writes of the journal block itself.
void FullCheckBound(const std::string &mode, u32 cuts, u32 full) {
  if (mode == "cut") {
    EXPECT_EQ(full, 0u) << mode;
  } else {
    EXPECT_LE(4 * full, cuts) << mode << ": " << full << " of " << cuts << " cuts ran the full check";
  }
}

// One entry as the independent reader sees it.
struct Ent {
  std::string state;  // unused, deleted, ext, file, dir, label
  u32 attr = 0;
  std::string short_name, long_name;
  u32 clu = 0, size = 0;
};

struct AttrMount : FileCoreMount {
  using FileCoreMount::FileCoreMount;
  seg_desc *Normal() { return &vol->seg[SEG_FIRST_REC]; }
  u32 Epf() const { return vol->rec[0].ents_per_file; }
  inode *NormalDir() { return Folder(Normal()->dir_clu); }
  inode *Root() { return Folder(FIRST_CLUSTER); }
  inode *SystemDir() { return Folder(vol->fld[1].dir_clu); }
  // Entries first .. first + count - 1 of folder dir, from the card after a sync.
  std::map<u32, Ent> Entries(u32 dir, u32 first, u32 count) {
    EXPECT_EQ(fs_sync(&sb), TRFS_OK);
    char name[] = "/tmp/trfs_attrXXXXXX";
    close(mkstemp(name));
    EXPECT_TRUE(dev->save(name));
    const std::string out = RunTool("entries --image " + std::string(name) + " --variant " +
                                    std::to_string(kVariant) + " --dir " + std::to_string(dir) + " --first " +
                                    std::to_string(first) + " --count " + std::to_string(count));
    unlink(name);
    std::map<u32, Ent> m;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      Ent e;
      const u32 index = static_cast<u32>(std::stoul(line.substr(1, line.find('=') - 1)));
      // The long name may hold blanks: it runs up to the cluster field.
      const auto l0 = line.find(" long="), l1 = line.find(" clu=");
      e.long_name = line.substr(l0 + 6, l1 - l0 - 6);
      line.erase(l0, l1 - l0);
      std::istringstream words(line.substr(line.find('=') + 1));
      words >> e.state;
      for (std::string w; words >> w;) {
        const auto eq = w.find('=');
        const std::string k = w.substr(0, eq), v = w.substr(eq + 1);
        if (k == "attr") e.attr = static_cast<u32>(std::stoul(v, nullptr, 16));
        if (k == "short") e.short_name = v;
        if (k == "clu") e.clu = static_cast<u32>(std::stoul(v));
        if (k == "size") e.size = static_cast<u32>(std::stoul(v));
      }
      m[index] = e;
    }
    return m;
  }
};

// A file identity with its inode, as the glue keeps it.
struct Node {
  trfs_inode_pair pair{};
  trfs_fid &fid = pair.fid;
  inode *node() { return &pair.vfs_inode; }
  int Lookup(AttrMount &m, inode *dir, const std::string &name) {
    pair.vfs_inode.i_sb = &m.sb;
    return trfs2_core_lookup_file(dir, name.c_str(), &fid);
  }
  int Create(AttrMount &m, inode *dir, const std::string &name) {
    pair.vfs_inode.i_sb = &m.sb;
    return trfs2_core_create_file(dir, name.c_str(), 0, &fid);
  }
};

// The builder's recordings in "/normal": serial k at entry first_ent + (k + 1) x epf - 1.
std::string Rec(u32 serial, const char *suffix = "F_N") {
  char name[64];
  std::snprintf(name, sizeof name, "20260101_1000%02u_00_%s.mp4", serial, suffix);
  return name;
}

class SUITE(Attr) : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_stand_in = {};
    pr_budget_reset();
  }
};

// Setting and clearing the read-only bit of a recording, row after row on one file: the
// entries move to the channel's slot entry behind the ring and back, the identity follows,
// and the other place is left without a file.
TEST_F(SUITE(Attr), LockAndUnlockMoveTheEntries) {
  SysCard card("--rec-files 3");
  AttrMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Normal();
  const u32 epf = m.Epf();
  const u32 home = seg->first_ent + 2 * epf - 1;
  const u32 slot = seg->last_ent + epf;  // the first group's front slot
  m.FormatRecFolders();
  Node f;
  ASSERT_EQ(f.Lookup(m, m.NormalDir(), Rec(1)), TRFS_OK);
  ASSERT_EQ(f.fid.entry, static_cast<s32>(home));
  const u32 first_clu = m.Entries(seg->dir_clu, home, 1)[home].clu;
  struct Row {
    const char *what;
    u8 attr;
    bool at_slot;
    u32 kind;
    u32 locked;
  };
  const Row rows[] = {
      {"lock", 0x21, true, LOG_LOCK_FILE, 1},
      {"read-only again: only the attribute", 0x23, true, LOG_MODIFY_ENTRY, 1},
      {"unlock", 0x20, false, LOG_UNLOCK_FILE, 0},
      {"a plain attribute stays at home", 0x22, false, LOG_MODIFY_ENTRY, 0},
      {"a folder bit is not taken", 0x30, false, LOG_MODIFY_ENTRY, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(trfs2_core_set_attr(f.node(), r.attr), TRFS_OK);
    EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_KIND), r.kind);
    EXPECT_EQ(seg->flck.num_slots_used, r.locked);
    const u32 at = r.at_slot ? slot : home, away = r.at_slot ? home : slot;
    EXPECT_EQ(f.fid.entry, static_cast<s32>(at));
    trfs_stat st;
    ASSERT_EQ(trfs2_core_read_stat(f.node(), &st), TRFS_OK);
    EXPECT_EQ(st.attr, (r.attr & 0x2F) | 0x20u);
    EXPECT_EQ(std::string(st.name), Rec(1));
    Node by_name;
    ASSERT_EQ(by_name.Lookup(m, m.NormalDir(), Rec(1)), TRFS_OK);
    EXPECT_EQ(by_name.fid.entry, f.fid.entry);
    if (r.kind == LOG_MODIFY_ENTRY) continue;  // nothing moved: the reader saw the place before
    auto here = m.Entries(seg->dir_clu, home - epf + 1, slot - home + epf);
    EXPECT_EQ(here[at].state, "file");
    EXPECT_EQ(here[at].attr, (r.attr & 0x2F) | 0x20u);
    EXPECT_EQ(here[at].long_name, Rec(1));
    EXPECT_EQ(here[at].clu, first_clu);
    for (u32 k = 1; k < epf; k++) EXPECT_EQ(here[at - k].state, k <= 2 ? "ext" : "deleted") << k;
    for (u32 k = 0; k < epf; k++)
      EXPECT_EQ(here[away - k].state, "deleted") << away - k;
  }
}

// Stamps the creation time of a recording in its entry (the locked-file table groups files
// by it).
void Stamp(AttrMount &m, Node &f, u16 ctime) {
  u32 b;
  trfs_dentry *e = dir_get_entry(&m.sb, f.fid.dir, static_cast<u32>(f.fid.entry), &b);
  ASSERT_NE(e, nullptr);
  le16_store(e->ctime, ctime);
  e->check = dentry_calc_checksum(e, ENTRY_FILE);
  dir_cache_mark_dirty_and_release_blk(&m.sb, b);
  f.fid.time = ctime;  // as a lookup of the stamped file gives it
}

// Five locked events at most: a sixth is refused and nothing moves. The lock record of a
// folder: its lock flag, the count of locked files and the first five of them in slot order;
// the folder is named with or without its slash; "/" and plain folders are refused.
TEST_F(SUITE(Attr), FiveEventsAndALockRecordOfFive) {
  SysCard card("--rec-files 7");
  AttrMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels((1u << CH_FRONT) | (1u << CH_BACK));
  const u32 saved_unit = write_unit_size;
  write_unit_size = 0xFFFFFFFF;  // events told apart by their stamps
  Node f[7];
  for (u32 k = 0; k < 7; k++) {
    ASSERT_EQ(f[k].Lookup(m, m.NormalDir(), Rec(k)), TRFS_OK);
    Stamp(m, f[k], static_cast<u16>((10 << 11) | (k * 5) << 5));
  }
  for (u32 k = 0; k < 6; k++) {
    const s32 home = f[k].fid.entry;
    EXPECT_EQ(trfs2_core_set_attr(f[k].node(), 0x21), k < 5 ? TRFS_OK : TRFS_E_ACCESS) << k;
    if (k == 5) {
      EXPECT_EQ(f[k].fid.entry, home);
      auto e = m.Entries(m.Normal()->dir_clu, static_cast<u32>(home), 1);
      EXPECT_EQ(e[static_cast<u32>(home)].attr, 0x20u);
    }
  }
  for (u32 k = 0; k < 5; k++) ASSERT_EQ(trfs2_core_set_attr(f[k].node(), 0x20), TRFS_OK) << k;
  EXPECT_EQ(m.Normal()->flck.num_groups_used, 0u);

  // Seven files of four events: a front and a back file share each of the first three.
  for (u32 k = 0; k < 7; k++) {
    Stamp(m, f[k], static_cast<u16>((11 << 11) | (k / 2 * 5) << 5));
    f[k].fid.rec = &m.vol->rec[k % 2];
    ASSERT_EQ(trfs2_core_set_attr(f[k].node(), 0x21), TRFS_OK) << k;
  }
  write_unit_size = saved_unit;
  EXPECT_EQ(m.Normal()->flck.num_groups_used, 4u);
  ASSERT_EQ(trfs2_core_set_dir_lock(&m.sb, "/normal", 1), TRFS_OK);
  trfs_lock_rec rec;
  ASSERT_EQ(trfs2_core_get_lock_info(&m.sb, "normal", &rec), TRFS_OK);
  EXPECT_EQ(rec.dir_locked, 1u);
  EXPECT_EQ(rec.count, 7u);
  for (u32 k = 0; k < 5; k++) {
    EXPECT_EQ(std::string(rec.name[k]), Rec(k)) << k;
    EXPECT_EQ(rec.ctime[k], (11 << 11) | (k / 2 * 5) << 5) << k;
  }
  EXPECT_EQ(trfs2_core_get_lock_info(&m.sb, "/", &rec), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_core_get_lock_info(&m.sb, "/myfolder", &rec), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_core_get_lock_info(&m.sb, "/nothing", &rec), TRFS_E_INVAL);
  ASSERT_EQ(trfs2_core_get_lock_info(&m.sb, "/EVENT", &rec), TRFS_OK);
  EXPECT_EQ(rec.count, 0u);
  EXPECT_EQ(rec.dir_locked, 0u);
  // A recording without clusters has nothing to keep: refused, nothing moved.
  ASSERT_EQ(trfs2_core_set_dir_lock(&m.sb, "/normal", 0), TRFS_OK);
  Node empty;
  ASSERT_EQ(empty.Create(m, m.NormalDir(), Rec(30)), TRFS_OK);
  const s32 at = empty.fid.entry;
  EXPECT_EQ(trfs2_core_set_attr(empty.node(), 0x21), TRFS_E_ACCESS);
  EXPECT_EQ(empty.fid.entry, at);
}

// A locked recording is never chosen by the ring's auto-removal; once the removal went past its event,
// unlocking it removes it: its slot entries are deleted, its clusters freed and its name is
// handed to the deleted-file query. The card recounts clean.
TEST_F(SUITE(Attr), UnlockAfterTheRingPassedRemovesTheFile) {
  SysCard card("--rec-files 8");
  AttrMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Normal();
  const u32 epf = m.Epf();
  Node locked;
  ASSERT_EQ(locked.Lookup(m, m.NormalDir(), Rec(1)), TRFS_OK);
  ASSERT_EQ(trfs2_core_set_attr(locked.node(), 0x21), TRFS_OK);
  const u32 slot = static_cast<u32>(locked.fid.entry);
  const u32 first_clu = seg->flck.slots[0].first_clu;
  // New recordings until the ring wrapped over the locked file's home.
  for (u32 k = 20; k < 24; k++) {
    Node n;
    ASSERT_EQ(n.Create(m, m.NormalDir(), Rec(k)), TRFS_OK) << k;
  }
  ASSERT_TRUE(seg->flck.slots[0].used);
  EXPECT_TRUE(seg->flck.slots[0].group->passed);
  Node oldest, still;
  EXPECT_EQ(oldest.Lookup(m, m.NormalDir(), Rec(0)), TRFS_E_NOT_FOUND) << "the oldest went";
  ASSERT_EQ(still.Lookup(m, m.NormalDir(), Rec(1)), TRFS_OK) << "the locked one stays";
  EXPECT_EQ(still.fid.entry, static_cast<s32>(slot));
  auto e = m.Entries(seg->dir_clu, slot, 1);
  EXPECT_EQ(e[slot].state, "file");
  EXPECT_EQ(e[slot].long_name, Rec(1));
  EXPECT_NE(fat_read(&m.sb, first_clu), 0u) << "the locked chain was left alone";
  // Drain the names the auto-removal handed out so far.
  char name[DEL_FILE_NAME_BYTES];
  trfs_del_file_rec del{0, 0, name};
  while (trfs2_core_get_del_file_list(m.NormalDir(), &del) == TRFS_OK && del.has_entry) {
  }

  // No deleted-file list to take the name: nothing changes, the file stays locked.
  fdel_list saved[FDEL_LISTS];
  std::memcpy(saved, seg->fdel, sizeof saved);
  for (fdel_list &l : seg->fdel) {
    l.used = 1;
    l.num_names = MAX_DEL_FILES;
  }
  EXPECT_EQ(trfs2_core_set_attr(locked.node(), 0x20), TRFS_E_NOSPC);
  EXPECT_EQ(seg->flck.num_slots_used, 1u);
  std::memcpy(seg->fdel, saved, sizeof saved);

  ASSERT_EQ(trfs2_core_set_attr(locked.node(), 0x20), TRFS_OK);
  EXPECT_EQ(seg->flck.num_slots_used, 0u);
  e = m.Entries(seg->dir_clu, slot - epf + 1, epf);
  for (auto &[i, x] : e) EXPECT_EQ(x.state, "deleted") << i;
  EXPECT_EQ(fat_read(&m.sb, first_clu), 0u);
  ASSERT_EQ(trfs2_core_get_del_file_list(m.NormalDir(), &del), TRFS_OK);
  EXPECT_TRUE(del.has_entry);
  EXPECT_EQ(std::string(name), Rec(1));
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
}

// Power lost at every write of an unlock that removes the passed recording: after the mount's
// replay the file is either still locked at its slot or gone with its clusters, and the card
// recounts clean either way.
TEST_F(SUITE(Attr), PowerLossDuringTheUnlockThatRemoves) {
  SysCard card("--rec-files 8");
  const std::string base = card.path + ".base", image = card.path + ".img";
  u32 first_clu = 0;
  {
    AttrMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels(1u << CH_FRONT);
    m.FormatRecFolders();
    Node locked;
    ASSERT_EQ(locked.Lookup(m, m.NormalDir(), Rec(1)), TRFS_OK);
    ASSERT_EQ(trfs2_core_set_attr(locked.node(), 0x21), TRFS_OK);
    first_clu = m.Normal()->flck.slots[0].first_clu;
    for (u32 k = 20; k < 24; k++) {
      Node n;
      ASSERT_EQ(n.Create(m, m.NormalDir(), Rec(k)), TRFS_OK) << k;
    }
    ASSERT_TRUE(m.Normal()->flck.slots[0].group->passed);
    ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
    ASSERT_TRUE(m.dev->save(base));
  }
  auto unlock = [](kstub::CrashBlockDevice &dev) {
    AttrMount m(dev);
    if (m.CoreMount::Mount() != TRFS_OK) return;
    m.Channels(1u << CH_FRONT);
    Node f;
    if (f.Lookup(m, m.NormalDir(), Rec(1)) == TRFS_OK) (void)trfs2_core_set_attr(f.node(), 0x20);
  };
  std::set<bool> recounted;
  std::map<std::string, std::pair<u32, u32>> full_checks;  // by mode: cuts, cuts whose mount ran the full check
  for (const auto &mode_cut : PowerLossModes(1)) {
    const std::string mode = ModeName(mode_cut);
    // The operations run once per mode, their cards laid from the trace.
    const u64 writes = kstub::run_powerloss_trace(
        base, unlock, {mode_cut},
        [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
          SCOPED_TRACE(mode + " after write " + std::to_string(cut.after_write));
          AttrMount m(dev);
          kstub_printk_capture_begin();
          ASSERT_EQ(m.CoreMount::Mount(), TRFS_OK);  // (no bitmap: only entries are read)
          const std::string text = kstub_printk_capture_end();
          full_checks[mode].first++;
          // The full check rebuilds what it finds; the states below are the replay's.
          if (text.find("Start fsck full check") != std::string::npos) {
            full_checks[mode].second++;
            return;
          }
          Node f;
          const bool there = f.Lookup(m, m.NormalDir(), Rec(1)) == TRFS_OK;
          EXPECT_EQ(m.Normal()->flck.num_slots_used, there ? 1u : 0u);
          if (there) {
            EXPECT_GT(f.fid.entry, static_cast<s32>(m.Normal()->last_ent)) << "still at its slot";
          } else {
            EXPECT_EQ(fat_read(&m.sb, first_clu), 0u) << "its clusters are free";
          }
          u8 info[16];
          if (recounted.insert(there).second && trfs2_core_get_vol_info(&m.sb, info) == TRFS_OK) {
            EXPECT_EQ(m.Recount(image), "");
          }
        });
    EXPECT_GE(writes, 3u) << mode;
  }
  EXPECT_EQ(recounted.size(), 2u) << "both outcomes were reached";
  for (const auto &[mode, counts] : full_checks) FullCheckBound(mode, counts.first, counts.second);
  unlink(base.c_str());
  unlink(image.c_str());
}

// Rename and move, row after row: a longer name in a plain folder takes a new run (its old
// entries deleted), a shorter one stays in place (the surplus extension entries deleted), a
// move to another folder of the segment, a same-length rename of a recording in place, and
// the refusals. Each row's entries are read back by the independent reader.
TEST_F(SUITE(Attr), RenameAndMoveTable) {
  SysCard card("--rec-files 3");
  AttrMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  const u32 root = FIRST_CLUSTER, sys = m.vol->fld[1].dir_clu, normal = m.Normal()->dir_clu;
  Node made;
  ASSERT_EQ(made.Create(m, m.Root(), "short.txt"), TRFS_OK);
  ASSERT_EQ(made.Create(m, m.Root(), "notes.txt"), TRFS_OK);
  ASSERT_EQ(made.Create(m, m.Root(), "kept.txt"), TRFS_OK);
  ASSERT_EQ(trfs2_core_set_attr(made.node(), 0x21), TRFS_OK);
  struct Row {
    const char *what;
    u32 from_dir;
    std::string from;
    u32 to_dir;
    std::string to;
    int rc;
    bool same_index;  // the short entry keeps its index
    u32 exts;         // extension entries of the new name
  };
  const std::string longer = "a_much_longer_name_than_before.txt", mid = "mid_length_name.txt";
  const Row rows[] = {
      {"a longer name takes a new run", root, "short.txt", root, longer, TRFS_OK, false, 3},
      {"a shorter name stays in place", root, longer, root, mid, TRFS_OK, true, 2},
      {"a move into another folder of the segment", root, mid, sys, "Moved File.txt", TRFS_OK, false, 2},
      {"a recording renamed in its slot", normal, Rec(1), normal, Rec(41), TRFS_OK, true, 2},
      {"the new name exists", sys, "Moved File.txt", root, "notes.txt", TRFS_E_EXISTS, true, 0},
      {"no such file", root, "none.txt", root, "other.txt", TRFS_E_NOT_FOUND, true, 0},
      {"a read-only file", root, "kept.txt", root, "other.txt", TRFS_E_ACCESS, true, 0},
      {"a folder", root, "normal", root, "other", TRFS_E_ACCESS, true, 0},
      {"\".\" of a folder", normal, ".", normal, "x", TRFS_E_NAME, true, 0},
      {"into a recording folder", root, "notes.txt", normal, Rec(50), TRFS_E_NAME, true, 0},
      {"into the user folder's segment", root, "notes.txt", m.vol->fld[m.vol->num_flds - 1].dir_clu, "n.txt", TRFS_E_NAME,
       true, 0},
      {"a name no recording type takes", normal, Rec(41), normal, "other.txt", TRFS_E_BAD_FOLDER, true, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Node f;
    const int found = f.Lookup(m, m.Folder(r.from_dir), r.from);
    const s32 old_entry = f.fid.entry;
    const u64 writes = m.dev->writes().size();
    ASSERT_EQ(trfs2_core_move_file(m.Folder(r.from_dir), r.from.c_str(), m.Folder(r.to_dir), r.to.c_str(), &f.fid),
              r.rc);
    if (r.rc != TRFS_OK) {
      EXPECT_EQ(m.dev->writes().size(), writes) << "nothing written";
      continue;
    }
    ASSERT_EQ(found, TRFS_OK);
    EXPECT_EQ(f.fid.dir, r.to_dir);
    EXPECT_EQ(f.fid.entry == old_entry, r.same_index);
    const u32 at = static_cast<u32>(f.fid.entry);
    Node again;
    ASSERT_EQ(again.Lookup(m, m.Folder(r.to_dir), r.to), TRFS_OK);
    EXPECT_EQ(again.fid.entry, f.fid.entry);
    EXPECT_EQ(again.Lookup(m, m.Folder(r.from_dir), r.from), TRFS_E_NOT_FOUND);
    auto e = m.Entries(r.to_dir, at - r.exts, r.exts + 1);
    EXPECT_EQ(e[at].state, "file");
    EXPECT_EQ(e[at].long_name, r.to);
    for (u32 k = 1; k <= r.exts; k++) EXPECT_EQ(e[at - k].state, "ext") << k;
    if (!r.same_index || r.from_dir != r.to_dir) {
      auto old = m.Entries(r.from_dir, static_cast<u32>(old_entry), 1);
      EXPECT_EQ(old[static_cast<u32>(old_entry)].state, "deleted");
    }
    if (r.to_dir == normal) {
      trfs_dentry d;
      u32 b;
      d = *dir_get_entry(&m.sb, normal, at, &b);
      dir_cache_release_blk(&m.sb, b);
      EXPECT_EQ(dos_name_extract_numeric_tail(d.name), at) << "the tail still names the ring slot";
    }
  }
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
}

// In a recording folder a new name never leaves the file's slot of the ring: one that needs
// fewer extension entries deletes the surplus, one that needs more than the shortest name had
// takes the slot's free entries below it, and one that needs more than the slot holds is
// refused with nothing written.
TEST_F(SUITE(Attr), RecordingRenameStaysInItsSlot) {
  SysCard card("--rec-files 3");
  AttrMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Normal();
  const u32 epf = m.Epf(), dir = seg->dir_clu;
  Node f;
  ASSERT_EQ(f.Lookup(m, m.NormalDir(), Rec(1)), TRFS_OK);
  const u32 at = static_cast<u32>(f.fid.entry);
  trfs_file_name name;
  auto rename_to = [&](const std::string &text) {
    std::string t = text;
    EXPECT_EQ(nls_convert_cstr_name_to_file_name(&name, t.data()), TRFS_OK);
    return file_rename(&m.sb, seg, dir, f.fid.entry, &name, &f.fid);
  };
  const std::string too_long(13 * epf, 'x');
  const u64 writes = m.dev->writes().size();
  EXPECT_EQ(rename_to(too_long), TRFS_E_NOSPC);
  EXPECT_EQ(m.dev->writes().size(), writes);
  ASSERT_EQ(rename_to("x_F_N.mp4"), TRFS_OK);
  ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);
  auto e = m.Entries(dir, at - epf + 1, epf);
  EXPECT_EQ(e[at].long_name, "x_F_N.mp4");
  EXPECT_EQ(e[at - 1].state, "ext");
  EXPECT_EQ(e[at - 2].state, "deleted");
  ASSERT_EQ(rename_to(Rec(42)), TRFS_OK);
  EXPECT_EQ(f.fid.entry, static_cast<s32>(at)) << "no run outside the slot";
  ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);
  e = m.Entries(dir, at - epf + 1, epf + 3);
  EXPECT_EQ(e[at].long_name, Rec(42));
  EXPECT_EQ(e[at + 1].state, "ext") << "the next recording's slot is untouched";
  EXPECT_EQ(e[at + 3].long_name, Rec(2)) << "the next recording is untouched";
  Node next;
  EXPECT_EQ(next.Lookup(m, m.NormalDir(), Rec(2)), TRFS_OK);
}

// Stat of files, folders, "." and ".." and the root; write stat keeps the size and write
// stamp; reading a folder gives its files and folders in order and skips deleted entries,
// extension entries and the label, then an empty name for good.
TEST_F(SUITE(Attr), StatAndFolderReading) {
  SysCard card("--rec-files 2");
  AttrMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  const u32 cs = 1u << m.vol->cluster_bits;
  Node normal, dot, dotdot, rec, made, gone;
  ASSERT_EQ(normal.Lookup(m, m.Root(), "normal"), TRFS_OK);
  ASSERT_EQ(dot.Lookup(m, normal.node(), "."), TRFS_OK);
  ASSERT_EQ(dotdot.Lookup(m, normal.node(), ".."), TRFS_OK);
  ASSERT_EQ(rec.Lookup(m, normal.node(), Rec(0)), TRFS_OK);
  ASSERT_EQ(made.Create(m, m.Root(), "Mixed Case Name.txt"), TRFS_OK);
  ASSERT_EQ(gone.Create(m, m.Root(), "gone.txt"), TRFS_OK);
  ASSERT_EQ(trfs2_core_remove_file(m.Root(), "gone.txt"), TRFS_OK);
  struct Row {
    const char *what;
    Node *n;
    const char *name;
    const char *short_name;
    u8 attr;
    u32 size, alloc;
  };
  const std::string rec_name = Rec(0);
  const Row rows[] = {
      {"folder", &normal, "NORMAL", "NORMAL", 0x10, 0, cs},
      {"\".\" is the folder", &dot, "NORMAL", "NORMAL", 0x10, 0, cs},
      {"\"..\" of a folder in the root is the root", &dotdot, ".", ".", 0x10, 0, cs},
      {"recording", &rec, rec_name.c_str(), "NRM~4.MP4", 0x20, 2u << 20, 2u << 20},
      {"plain file", &made, "Mixed Case Name.txt", nullptr, 0x20, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    trfs_stat st;
    std::memset(&st, 0x55, sizeof st);
    ASSERT_EQ(trfs2_core_read_stat(r.n->node(), &st), TRFS_OK);
    EXPECT_EQ(std::string(st.name), r.name);
    if (r.short_name) {
      EXPECT_EQ(std::string(st.short_name), r.short_name);
    }
    EXPECT_EQ(st.attr, r.attr);
    EXPECT_EQ(st.size, r.size);
    EXPECT_EQ(st.alloc_size, r.alloc);
  }
  Node none;
  none.pair.vfs_inode.i_sb = &m.sb;
  none.fid = gone.fid;
  trfs_stat st;
  EXPECT_EQ(trfs2_core_read_stat(none.node(), &st), TRFS_E_NOT_FOUND) << "a removed file";

  // Write stat: size and write stamp, the archive bit; the creation stamp stays.
  st = {};
  st.size = 1234;
  st.mtime = (13 << 11) | (14 << 5) | 15;
  st.mdate = (46 << 9) | (3 << 5) | 4;
  ASSERT_EQ(trfs2_core_write_stat(made.node(), &st), TRFS_OK);
  EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_KIND), static_cast<u32>(LOG_MODIFY_ENTRY));
  EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_REC), 2u);
  trfs_stat back;
  ASSERT_EQ(trfs2_core_read_stat(made.node(), &back), TRFS_OK);
  EXPECT_EQ(back.size, 1234u);
  EXPECT_EQ(back.mtime, st.mtime);
  EXPECT_EQ(back.mdate, st.mdate);
  EXPECT_EQ(back.cdate, made.fid.date);
  EXPECT_EQ(trfs2_core_write_stat(dotdot.node(), &st), TRFS_OK) << "the root has no entry to write";

  // A label entry in the root, then the folder read from its start.
  {
    u32 b, i = 4;
    trfs_dentry *e;
    for (;; i++) {
      e = dir_get_entry(&m.sb, FIRST_CLUSTER, i, &b);
      if (dentry_get_type(e) == ENTRY_UNUSED) break;
      dir_cache_release_blk(&m.sb, b);
    }
    const u8 label[11] = {'V', 'O', 'L', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    trfs_tm now{};
    dentry_init(e, ENTRY_LABEL, &now, 0, 0, label, 0);
    dir_cache_mark_dirty_and_release_blk(&m.sb, b);
  }
  Node rootdir;
  rootdir.pair.vfs_inode.i_sb = &m.sb;
  rootdir.fid.type = FID_DIR;
  rootdir.fid.dir = FIRST_CLUSTER;
  rootdir.fid.entry = -1;
  rootdir.fid.fc = FIRST_CLUSTER;
  rootdir.fid.seg = &m.vol->seg[SEG_DIR];  // as the glue keeps the root
  struct file f {};
  f.f_inode = rootdir.node();
  ASSERT_EQ(trfs2_core_open_dir(rootdir.node(), &f), TRFS_OK);
  std::vector<std::string> names;
  for (int k = 0; k < 20; k++) {
    ASSERT_EQ(trfs2_core_read_dir(&f, &st), TRFS_OK);
    if (st.name[0] == '\0') break;
    names.push_back(st.name);
  }
  const std::vector<std::string> want = {"SYSTEM", "NORMAL", "EVENT", "MYFOLDER", "Mixed Case Name.txt"};
  EXPECT_EQ(names, want);
  ASSERT_EQ(trfs2_core_read_dir(&f, &st), TRFS_OK);
  EXPECT_EQ(st.name[0], '\0') << "the end stays the end";
  struct file not_open {};
  not_open.f_inode = made.node();
  not_open.private_data = reinterpret_cast<void *>(intptr_t{7});
  EXPECT_EQ(trfs2_core_read_dir(&not_open, &st), TRFS_E_NOT_FILE);
  ASSERT_EQ(trfs2_core_close_dir(&f), TRFS_OK);

  // A handle closed twice never closes the handle that took its slot since.
  struct file other {};
  other.f_inode = rootdir.node();
  ASSERT_EQ(trfs2_core_open_dir(rootdir.node(), &other), TRFS_OK);
  ASSERT_EQ(fopn_slot_of(&other), 0);
  EXPECT_EQ(trfs2_core_close_dir(&f), TRFS_E_NOT_FILE);
  EXPECT_EQ(trfs2_core_read_dir(&f, &st), TRFS_E_NOT_FILE);
  ASSERT_EQ(trfs2_core_read_dir(&other, &st), TRFS_OK) << "the other handle is still open";
  EXPECT_EQ(std::string(st.name), "SYSTEM");
  ASSERT_EQ(trfs2_core_close_dir(&other), TRFS_OK);
}

// Reading a folder of two clusters: the walk follows the chain into the second one, and a
// position set back (as the glue sets it from the descriptor) is found again, from the
// remembered cluster or from the folder's start.
TEST_F(SUITE(Attr), FolderReadingFollowsTheChain) {
  SysCard card;
  AttrMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  const u32 per_clu = 1u << m.vol->clu_dentry_bits;
  const u32 more = card.Get("usr_last");  // a free cluster: the root's second one
  ASSERT_EQ(fat_read(&m.sb, more), 0u);
  ASSERT_EQ(fat_write(&m.sb, FIRST_CLUSTER, more), TRFS_OK);
  ASSERT_EQ(fat_write(&m.sb, more, FAT_EOC), TRFS_OK);
  trfs_tm now{};
  const u8 late[11] = {'L', 'A', 'T', 'E', ' ', ' ', ' ', ' ', 'T', 'X', 'T'};
  for (u32 i = 4; i < 2 * per_clu; i++) {
    u32 b;
    trfs_dentry *e = dir_get_entry(&m.sb, FIRST_CLUSTER, i, &b);
    ASSERT_NE(e, nullptr);
    std::memset(e, 0, sizeof *e);
    if (i < per_clu + 5) {
      e->name[0] = 0xE5;
      e->check = dentry_calc_checksum(e, ENTRY_DELETED);
    } else if (i == per_clu + 5) {
      dentry_init(e, ENTRY_FILE, &now, 0, 0, late, 0);
    }
    dir_cache_mark_dirty_and_release_blk(&m.sb, b);
  }
  Node rootdir;
  rootdir.pair.vfs_inode.i_sb = &m.sb;
  rootdir.fid.type = FID_DIR;
  rootdir.fid.dir = rootdir.fid.fc = FIRST_CLUSTER;
  rootdir.fid.entry = -1;
  rootdir.fid.seg = &m.vol->seg[SEG_DIR];
  struct file f {};
  f.f_inode = rootdir.node();
  ASSERT_EQ(trfs2_core_open_dir(rootdir.node(), &f), TRFS_OK);
  fopn_entry &o = m.vol->fopn[fopn_slot_of(&f)];
  trfs_stat st;
  std::vector<std::string> names;
  for (int k = 0; k < 10; k++) {
    ASSERT_EQ(trfs2_core_read_dir(&f, &st), TRFS_OK);
    if (st.name[0] == '\0') break;
    names.push_back(st.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"SYSTEM", "NORMAL", "EVENT", "MYFOLDER", "LATE.TXT"}));
  EXPECT_EQ(o.pos, per_clu + 6);
  o.pos = per_clu + 1;  // back, inside the remembered cluster
  ASSERT_EQ(trfs2_core_read_dir(&f, &st), TRFS_OK);
  EXPECT_EQ(std::string(st.name), "LATE.TXT");
  o.pos = 1;  // back before the remembered cluster: from the start
  ASSERT_EQ(trfs2_core_read_dir(&f, &st), TRFS_OK);
  EXPECT_EQ(std::string(st.name), "NORMAL");
  ASSERT_EQ(trfs2_core_close_dir(&f), TRFS_OK);
}

// The recording that was being written at the power loss, as "/folder/name"; none, or one in
// a folder that is no recording folder, is 12; an unmounted volume 4.
TEST_F(SUITE(Attr), LastRecordingPath) {
  SysCard card("--rec-files 2");
  AttrMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  char path[128];
  EXPECT_EQ(trfs2_core_get_last_rec_file_info(&m.sb, path), TRFS_E_NOT_FOUND) << "nothing replayed";
  const seg_desc *seg = m.Normal();
  m.vol->last_rec_dir = seg->dir_clu;
  m.vol->last_rec_ent = seg->first_ent + 2 * m.Epf() - 1;
  ASSERT_EQ(trfs2_core_get_last_rec_file_info(&m.sb, path), TRFS_OK);
  EXPECT_EQ(std::string(path), "/normal/" + Rec(1));
  m.vol->last_rec_dir = FIRST_CLUSTER;
  EXPECT_EQ(trfs2_core_get_last_rec_file_info(&m.sb, path), TRFS_E_NOT_FOUND);
  ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
  EXPECT_EQ(trfs2_core_get_last_rec_file_info(&m.sb, path), TRFS_E_NOT_MOUNTED);
  trfs_lock_rec rec;
  EXPECT_EQ(trfs2_core_get_lock_info(&m.sb, "/normal", &rec), TRFS_E_NOT_MOUNTED);
}

// mtools, an outside reader of the v1 volume, lists a file of "/myfolder" under the longer
// name it was renamed to, and not under its old one.
TEST_F(SUITE(Attr), RenamedFileListedByMtools) {
  if (TRFS_PICK(false, true)) GTEST_SKIP() << "mtools reads the FAT32-style v1 volume only";
  SysCard card("--cluster-kib 4");  // enough clusters for mtools to take the volume as FAT32
  AttrMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  inode *myf = m.Folder(m.vol->fld[m.vol->num_flds - 1].dir_clu);
  Node f;
  ASSERT_EQ(f.Create(m, myf, "clip.mp4"), TRFS_OK);
  const std::string longer = "Clip Of The Day With A Longer Name.mp4";
  ASSERT_EQ(trfs2_core_move_file(myf, "clip.mp4", myf, longer.c_str(), &f.fid), TRFS_OK);
  ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);
  const std::string image = card.path + ".img";
  ASSERT_TRUE(m.dev->save(image));
  const std::string listing = TRFS_NS::Run("MTOOLS_SKIP_CHECK=1 mdir -a -i " + image + " ::/myfolder 2>&1");
  unlink(image.c_str());
  EXPECT_NE(listing.find(longer), std::string::npos) << listing;
  EXPECT_EQ(listing.find("clip     mp4"), std::string::npos) << listing;
}

// The per-folder file lists are filled by reading the folders and the new files' stat
// through the core: the scan finds the recordings and the root's files, an insert adds a new
// recording with its creation stamp.
TEST_F(SUITE(Attr), FileListsReadTheCore) {
  SysCard card("--rec-files 3");
  AttrMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  Node top;
  ASSERT_EQ(top.Create(m, m.Root(), "top.txt"), TRFS_OK);
  Node root;
  root.pair.vfs_inode.i_sb = &m.sb;
  root.fid.type = FID_DIR;
  root.fid.dir = root.fid.fc = FIRST_CLUSTER;
  root.fid.entry = -1;
  root.fid.seg = m.vol->fld[0].seg;
  files_in_camcorder = 3;
  ASSERT_EQ(trfs2_filelist_init(), 0);
  ASSERT_EQ(trfs2_filelist_scan(root.node()), 0);
  auto names = [](u32 list) {
    auto view = std::make_unique<filelist_view>();
    filelist_peek(list, false, view.get());
    std::string all;
    for (u32 k = 0; k < std::min(view->count, 16u); k++) all += std::string(view->names[k]) + ";";
    return all;
  };
  EXPECT_EQ(names(0), "/top.txt;");
  EXPECT_EQ(names(1), "/normal/" + Rec(0) + ";/normal/" + Rec(1) + ";/normal/" + Rec(2) + ";");
  Node made;
  ASSERT_EQ(made.Create(m, m.NormalDir(), Rec(9)), TRFS_OK);
  ASSERT_EQ(trfs2_filelist_insert(made.node(), "normal", Rec(9).c_str()), 0);
  EXPECT_EQ(names(1).find("/normal/" + Rec(9)), 3 * (Rec(0).size() + 9)) << names(1);
  EXPECT_EQ(trfs2_filelist_shutdown(), 0);
  files_in_camcorder = 0;
  EXPECT_EQ(filelist_nodes_alive(), 0u);
}

// --- power loss -------------------------------------------------------------------------------

const std::string kLonger = "a_much_longer_name_than_before.txt";

// Lock a recording, rename another in its slot, unlock the first, give a plain file a longer
// name (a new run), move it into "/system".
void SweepOps(kstub::CrashBlockDevice &dev) {
  AttrMount m(dev);
  if (m.CoreMount::Mount() != TRFS_OK) return;
  m.Channels(1u << CH_FRONT);
  Node r1, r2, p;
  if (r1.Lookup(m, m.NormalDir(), Rec(1)) != TRFS_OK || trfs2_core_set_attr(r1.node(), 0x21) != TRFS_OK) return;
  if (r2.Lookup(m, m.NormalDir(), Rec(2)) != TRFS_OK ||
      trfs2_core_move_file(m.NormalDir(), Rec(2).c_str(), m.NormalDir(), Rec(43).c_str(), &r2.fid) != TRFS_OK)
    return;
  if (trfs2_core_set_attr(r1.node(), 0x20) != TRFS_OK) return;
  if (p.Lookup(m, m.Root(), "short.txt") != TRFS_OK ||
      trfs2_core_move_file(m.Root(), "short.txt", m.Root(), kLonger.c_str(), &p.fid) != TRFS_OK)
    return;
  (void)trfs2_core_move_file(m.Root(), kLonger.c_str(), m.SystemDir(), "Moved.txt", &p.fid);
}

// After a cut at any write the mount's replay leaves each operation done or not begun, in
// their order, and a card the independent reader accepts.
TEST_F(SUITE(Attr), PowerLossDuringLockRenameUnlockAndMove) {
  SysCard card("--rec-files 3");
  const std::string base = card.path + ".base", image = card.path + ".img";
  {
    AttrMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.FormatRecFolders();
    Node p;
    ASSERT_EQ(p.Create(m, m.Root(), "short.txt"), TRFS_OK);
    ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
    ASSERT_TRUE(m.dev->save(base));
  }
  struct State {
    bool locked, renamed;
    int plain;  // 0 the old name, 1 the longer one, 2 moved
    bool operator<(const State &o) const {
      return std::tie(locked, renamed, plain) < std::tie(o.locked, o.renamed, o.plain);
    }
    bool operator==(const State &o) const = default;
  };
  // The states in the order of the operations.
  const std::vector<State> order = {{false, false, 0}, {true, false, 0}, {true, true, 0},
                                    {false, true, 0},  {false, true, 1}, {false, true, 2}};
  std::set<State> seen, recounted;
  std::map<std::string, std::pair<u32, u32>> full_checks;  // by mode: cuts, cuts whose mount ran the full check
  for (const auto &mode_cut : PowerLossModes(1)) {
    const std::string mode = ModeName(mode_cut);
    // The operations run once per mode, their cards laid from the trace.
    const u64 writes = kstub::run_powerloss_trace(
        base, SweepOps, {mode_cut},
        [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
          SCOPED_TRACE(mode + " after write " + std::to_string(cut.after_write));
          AttrMount m(dev);
          kstub_printk_capture_begin();
          ASSERT_EQ(m.CoreMount::Mount(), TRFS_OK);  // (no bitmap: only entries are read)
          const std::string text = kstub_printk_capture_end();
          full_checks[mode].first++;
          if (text.find("Start fsck full check") != std::string::npos) {
            full_checks[mode].second++;
            return;
          }
          Node r1, r2, r43, a, b, c;
          ASSERT_EQ(r1.Lookup(m, m.NormalDir(), Rec(1)), TRFS_OK);
          const bool r2_there = r2.Lookup(m, m.NormalDir(), Rec(2)) == TRFS_OK;
          const bool r43_there = r43.Lookup(m, m.NormalDir(), Rec(43)) == TRFS_OK;
          EXPECT_NE(r2_there, r43_there) << "the renamed recording under one name";
          const int pa = a.Lookup(m, m.Root(), "short.txt") == TRFS_OK;
          const int pb = b.Lookup(m, m.Root(), kLonger) == TRFS_OK;
          const int pc = c.Lookup(m, m.SystemDir(), "Moved.txt") == TRFS_OK;
          EXPECT_EQ(pa + pb + pc, 1) << "the plain file under one name";
          const State st{r1.fid.entry > static_cast<s32>(m.Normal()->last_ent), r43_there, pb ? 1 : pc ? 2 : 0};
          EXPECT_EQ(m.Normal()->flck.num_slots_used, st.locked ? 1u : 0u);
          EXPECT_NE(std::find(order.begin(), order.end(), st), order.end())
              << st.locked << st.renamed << st.plain << ": operations out of order";
          seen.insert(st);
          // The reader checks the states where entries moved (saving the card for it is the
          // costly part).
          if ((st.locked || st.plain == 2 || (st.renamed && !st.locked && st.plain == 0)) &&
              recounted.insert(st).second) {
            u8 info[16];
            ASSERT_EQ(trfs2_core_get_vol_info(&m.sb, info), TRFS_OK);  // the bitmap the reader compares
            EXPECT_EQ(m.Recount(image), "");
          }
        });
    EXPECT_GE(writes, 10u) << mode;
  }
  EXPECT_EQ(seen.size(), order.size()) << "every state was reached by some cut";
  for (const auto &[mode, counts] : full_checks) FullCheckBound(mode, counts.first, counts.second);
  unlink(base.c_str());
  unlink(image.c_str());
}

}  // namespace
}  // namespace TRFS_NS
