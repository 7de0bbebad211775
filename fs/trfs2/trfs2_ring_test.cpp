// Segment accounting and auto-removal: the ring positions and free counts after creation,
// writing, closing and auto-removal against an independent recount from the image; the
// deleted-file lists handed out newest first; locked events stepped over; a locked folder;
// the list room checked before anything is removed; the rebuild after a check.
#include <cstdarg>

#include "kstub/printk.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

struct RingMount : FileCoreMount {
  using FileCoreMount::FileCoreMount;
  seg_desc *Seg(u32 i) { return &vol->seg[i]; }
};

// One recording file through the core, as the glue drives it.
struct Fh {
  trfs_inode_pair pair{};
  struct file f{};
  trfs_fid &fid = pair.fid;
  int Create(RingMount &m, inode *dir, const std::string &name) {
    pair.vfs_inode.i_sb = &m.sb;
    return trfs2_core_create_file(dir, name.c_str(), 0, &fid);
  }
  int Open() {
    f.f_inode = &pair.vfs_inode;
    return trfs2_core_open_file(&pair.vfs_inode, &f, FOPN_WRITE);
  }
  // Allocates and commits n bytes (no data), as a recording that fills its file.
  int Fill(u32 n, int first) {
    fopn_entry &oe = vol_of(pair.vfs_inode.i_sb)->fopn[fopn_slot_of(&f)];
    u32 pos = 0;
    while (pos < n) {
      oe.pos = pos;
      u32 g = 0;
      int rc = trfs2_core_alloc_clusters(&f, first, n - pos, &g);
      if (rc != TRFS_OK) return rc;
      if ((rc = trfs2_core_commit_alloc_clusters(&f, g, g)) != TRFS_OK) return rc;
      pos += g;
      first = 0;
    }
    return TRFS_OK;
  }
  int Close() { return trfs2_core_close_file(&f, nullptr); }
};

std::string RecName(u32 serial, const char *suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "2024_0101_%06u_A_%s.mp4", serial, suffix);
  return name;
}

// The lines the core's segment table writes, by segment id.
std::string g_table;
void Capture(const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  g_table += line;
}
std::string CoreLine(RingMount &m, u32 seg) {
  g_table.clear();
  seg_table(m.vol.get(), Capture);
  char head[16];
  std::snprintf(head, sizeof head, " %2d  ", static_cast<int>(m.vol->seg[seg].dir_clu));
  std::istringstream lines(g_table);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(head, 0) == 0 && line.find(" | ") != std::string::npos &&
        line.find("~") != std::string::npos && std::count(line.begin(), line.end(), '|') == 4)
      if (line.find(std::string(" ") + "/") != std::string::npos) {
        char name[64] = {};
        if (std::sscanf(line.c_str() + 5, "%63s", name) == 1 && m.vol->seg[seg].fld) {
          std::string want;
          for (const u16 *u = m.vol->seg[seg].fld->name; *u; u++) want += static_cast<char>(*u);
          if (want == name) return line;
        }
      }
  return "(no line)";
}
// The independent recount of every recording segment from the image.
std::map<std::string, std::string> ToolLines(RingMount &m, const std::string &image) {
  EXPECT_EQ(fs_sync(&m.sb), TRFS_OK);
  EXPECT_TRUE(m.dev->save(image));
  auto lines = ParseLines(RunTool("ring --image " + image + " --variant " + std::to_string(kVariant)));
  unlink(image.c_str());
  return lines;
}

class SUITE(Ring) : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_stand_in = {};
    pr_budget_reset();
  }
  void TearDown() override { gate_stand_in = {}; }
};

// Creation, commit and the deleted-file lists on their own.
TEST_F(SUITE(Ring), CreationListsAndLockedRuns) {
  SysCard card;
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  const u32 epf = seg_ents_per_file(m.vol.get(), seg);
  const s32 none = static_cast<s32>(seg->first_ent) - 1;
  ASSERT_EQ(seg->oe, none);
  ASSERT_EQ(seg->fe, seg->num_ents);
  rec_desc *rec = &m.vol->rec[0];
  const s32 first = none + static_cast<s32>(epf);
  seg_decrease_free_ents(&m.sb, seg, first, 0x5821, 0x1000, rec);
  EXPECT_EQ(seg->oe, first);
  EXPECT_EQ(seg->le, first);
  EXPECT_EQ(rec->newest_ent, first);
  EXPECT_EQ(seg->fe, seg->num_ents - epf) << "the first file of an empty ring";
  // An entry inside the used part is no new newest file.
  seg_decrease_free_ents(&m.sb, seg, first, 0x5821, 0x1002, rec);
  EXPECT_EQ(seg->fe, seg->num_ents - epf);

  // Deleted-file lists: names come back newest first; a partly filled list is reused.
  fdel_list *l = fdel_alloc(seg);
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l->folder, "/normal");
  EXPECT_EQ(l->ring_pos, -1);
  for (u32 k = 0; k < 3; k++) EXPECT_TRUE(fdel_add(l, 100 + k, 1, RecName(k, "F_N").c_str()));
  EXPECT_EQ(fdel_alloc2(seg), l) << "room left in the used list";
  EXPECT_EQ(l->first_new, 3u);
  EXPECT_TRUE(fdel_add(l, 200, 1, RecName(3, "F_N").c_str()));
  std::vector<std::string> got;
  char name[64];
  bool more = true;
  while (fdel_pop(seg, name, sizeof name, &more)) got.push_back(name);
  EXPECT_EQ(got, (std::vector<std::string>{RecName(3, "F_N"), RecName(2, "F_N"), RecName(1, "F_N"),
                                           RecName(0, "F_N")}));
  EXPECT_FALSE(more);
  EXPECT_EQ(fdel_find(seg), nullptr) << "an emptied list is freed";
  for (u32 k = 0; k < FDEL_LISTS; k++) EXPECT_NE(fdel_alloc(seg), nullptr);
  EXPECT_EQ(fdel_alloc(seg), nullptr) << "four lists per segment";
  for (auto &list : seg->fdel) fdel_free(&list);
  const std::string long_name(80, 'x');
  l = fdel_alloc(seg);
  EXPECT_TRUE(fdel_add(l, 5, 1, long_name.c_str()));
  EXPECT_EQ(std::strlen(l->names[0].name), FDEL_NAME_SIZE - 1);
  for (u32 k = 1; k < MAX_DEL_FILES; k++) EXPECT_TRUE(fdel_add(l, 5, 1, "n"));
  EXPECT_FALSE(fdel_add(l, 5, 1, "n")) << "25 names a list";
  fdel_free(l);

  // Locked runs: the allocator's skip takes a group out of the free range; unlock orders.
  const u32 u = std::max(1u, TRFS_ALLOC_UNIT >> m.vol->cluster_bits);
  struct Lock {
    u32 first, last;
    u16 time;
  };
  const Lock locks[] = {{seg->first_clu + 4 * u, seg->first_clu + 4 * u + 3, 0x1000},
                        {seg->first_clu + 8 * u, seg->first_clu + 8 * u + 1, 0x1100},
                        {seg->first_clu + 12 * u, seg->first_clu + 12 * u + 1, 0x1200}};
  flck_slot *slots[3];
  for (u32 k = 0; k < 3; k++) {
    slots[k] = flck_alloc(m.vol.get(), seg, 100, locks[k].first, locks[k].last, 0x5821, locks[k].time, rec);
    ASSERT_NE(slots[k], nullptr);
    slots[k]->home_ent = static_cast<u32>(first) + 10 * k;
    slots[k]->used = 1;
    slots[k]->num_clus = locks[k].last + 1 - locks[k].first;
  }
  EXPECT_EQ(slots[2]->group->last_clu, seg->first_clu + 13 * u - 1) << "rounded up to its unit's end";
  flck_calc(seg);
  EXPECT_EQ(seg->flck.total_free_range_clus, 8u) << "the files' clusters, not their units";
  u32 skipped = 0;
  EXPECT_EQ(flck_skip(seg, locks[1].first + 1, &skipped), seg->first_clu + 9 * u);
  EXPECT_EQ(skipped, u);
  EXPECT_EQ(seg->flck.total_free_range_clus, 6u);
  EXPECT_EQ(flck_skip(seg, seg->first_clu + 6 * u, &skipped), FAT_EOC) << "not in a locked run";
  EXPECT_EQ(flck_find(seg, static_cast<u32>(first) + 10, 0), slots[1]);
  EXPECT_EQ(flck_find(seg, slots[1]->slot_ent, 1), slots[1]);
  flck_sort(seg, slots[1]);
  flck_free(seg, slots[1]);
  EXPECT_EQ(slots[0]->group->order, 0);
  EXPECT_EQ(slots[2]->group->order, 1) << "the middle event unlocked";
  EXPECT_EQ(seg->flck.num_groups_used, 2u);
  EXPECT_EQ(seg->flck.num_slots_used, 2u);
  EXPECT_EQ(flck_find(seg, static_cast<u32>(first) + 10, 0), nullptr);
}

// Loop recording with 1 to 3 channels into both folders until every ring (entries and
// clusters) wrapped three times; after sampled events the core's table line equals the
// independent recount, the FAT the file recount, and the deleted names come back newest
// first.
class SUITE(RingLoop) : public SUITE(Ring), public ::testing::WithParamInterface<u32> {};

TEST_P(SUITE(RingLoop), RecountMatchesUntilEveryRingWrappedThreeTimes) {
  const u32 channels = GetParam();
  // A small volume (v2 lives in the second partition) so that the cluster rings wrap soon.
  SysCard card(std::string(TRFS_PICK("--mbr --p1-mib 16", "--mbr --p2-mib 16")) + " --cluster-kib " +
               std::to_string(TRFS_PICK(8, 4)) +
               " --files-per-folder 8 --file-clus 128");
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  const u32 masks[] = {0, 1u << CH_FRONT, (1u << CH_FRONT) | (1u << CH_BACK),
                       (1u << CH_FRONT) | (1u << CH_BACK) | (1u << CH_USB)};
  const char *suffix[2][3] = {{"F_N", "R_N", "S_N"}, {"F_E", "R_E", "S_E"}};
  m.Channels(masks[channels]);
  const u32 file_bytes = 128u << m.vol->cluster_bits;
  u32 wraps[2][2] = {};  // per folder: entry wraps, cluster wraps
  u32 used_ents[2] = {}, used_clus[2] = {};
  const std::string image = card.path + ".ring";
  u32 serial = 0, drained = 0;
  for (u32 event = 0; event < 400; event++) {
    const u32 folder = event % 3 == 2 ? 1 : 0;  // the event folder every third event
    seg_desc *seg = m.Seg(SEG_FIRST_REC + folder);
    // The recorder's order: every channel's file created and opened, filled, then closed.
    Fh h[3];
    for (u32 ch = 0; ch < channels; ch++) {
      gate_stand_in.open[seg->rec_type] = static_cast<u8>(ch);
      gate_stand_in.next[seg->rec_type] = 0;
      ASSERT_EQ(h[ch].Create(m, m.Folder(seg->dir_clu), RecName(++serial, suffix[folder][ch])), TRFS_OK)
          << "event " << event << " channel " << ch;
      ASSERT_EQ(h[ch].Open(), TRFS_OK);
    }
    for (u32 ch = 0; ch < channels; ch++)
      ASSERT_EQ(h[ch].Fill(file_bytes - 100 * ch, ch == 0), TRFS_OK) << "event " << event << " channel " << ch;
    for (u32 ch = 0; ch < channels; ch++) ASSERT_EQ(h[ch].Close(), TRFS_OK);
    // Each ring has wrapped as often as its entries and clusters were used over.
    used_ents[folder] += channels * seg_ents_per_file(m.vol.get(), seg);
    used_clus[folder] += channels * 128;
    for (u32 f = 0; f < 2; f++) {
      wraps[f][0] = used_ents[f] / m.Seg(SEG_FIRST_REC + f)->num_ents;
      wraps[f][1] = used_clus[f] / m.Seg(SEG_FIRST_REC + f)->num_clus;
    }
    // The glue fetches the removed names after each event: newest first, serials falling.
    for (u32 f = 0; f < 2; f++) {
      char name[64];
      bool more = true;
      u32 prev = ~0u;
      while (fdel_pop(m.Seg(SEG_FIRST_REC + f), name, sizeof name, &more)) {
        const u32 s = static_cast<u32>(std::atoi(name + 10));
        EXPECT_LT(s, prev) << name;
        prev = s;
        drained++;
      }
    }
    if (event % 16 == 15) {
      auto tool = ToolLines(m, image);
      for (u32 f = 0; f < 2; f++) {
        const u32 id = SEG_FIRST_REC + f;
        EXPECT_EQ(tool["ring" + std::to_string(id)], CoreLine(m, id)) << "event " << event << " folder " << f;
      }
      if (HasFailure()) break;
    }
    if (std::min({wraps[0][0], wraps[0][1], wraps[1][0], wraps[1][1]}) >= 3) break;
  }
  EXPECT_GE(std::min({wraps[0][0], wraps[0][1], wraps[1][0], wraps[1][1]}), 3u)
      << wraps[0][0] << " " << wraps[0][1] << " " << wraps[1][0] << " " << wraps[1][1];
  EXPECT_GT(drained, 0u);
  EXPECT_EQ(m.Recount(image), "");
  unlink(image.c_str());
}


// A recording of `clus` clusters (0: created only) through the core.
int Record(RingMount &m, seg_desc *seg, u32 serial, u32 clus) {
  Fh h;
  int rc = h.Create(m, m.Folder(seg->dir_clu), RecName(serial, seg->rec_type ? "F_E" : "F_N"));
  if (rc != TRFS_OK || clus == 0) return rc;
  if ((rc = h.Open()) != TRFS_OK) return rc;
  if ((rc = h.Fill(clus << m.vol->cluster_bits, 1)) != TRFS_OK) return rc;
  return h.Close();
}

// Every ring entry's 32 bytes, to show that nothing of a folder changed.
std::vector<trfs_dentry> Entries(RingMount &m, seg_desc *seg) {
  std::vector<trfs_dentry> out;
  for (u32 i = 0; i <= seg->last_ent + FLCK_SLOTS * seg_ents_per_file(m.vol.get(), seg); i++) {
    u32 block;
    const trfs_dentry *e = dir_get_entry(&m.sb, seg->dir_clu, i, &block);
    if (!e) break;
    out.push_back(*e);
    dir_cache_release_blk(&m.sb, block);
  }
  return out;
}
bool Same(const std::vector<trfs_dentry> &a, const std::vector<trfs_dentry> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(trfs_dentry)) == 0;
}

// Batches of 25 names per list and journal record; the room of the lists is checked before
// anything is removed; a locked folder gives up at once; an open oldest file is not passed.
TEST_F(SUITE(Ring), AutoRemovalBatchesRoomAndLockedFolder) {
  SysCard card("--files-per-folder 40");
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  rec_desc *rec = &m.vol->rec[0];
  const u32 epf = seg_ents_per_file(m.vol.get(), seg);
  // Files without clusters: the second walk (the rest of an event, by its clusters) stays out.
  for (u32 k = 1; k <= 30; k++) ASSERT_EQ(Record(m, seg, k, 0), TRFS_OK);
  ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);
  const auto before = Entries(m, seg);
  const s32 oe0 = seg->oe;
  const u32 fe0 = seg->fe;

  // Three names of room left: five files to remove is refused before any is touched.
  for (u32 l = 0; l < FDEL_LISTS; l++) {
    fdel_list *list = fdel_alloc(seg);
    for (u32 k = 0; k < (l == 3 ? 22u : MAX_DEL_FILES); k++) ASSERT_TRUE(fdel_add(list, 0, 0, "old"));
  }
  u64 writes = m.dev->writes().size();
  kstub_printk_capture_begin();
  EXPECT_EQ(seg_secure_free_ents_and_clus(&m.sb, seg, seg->dir_clu, fe0 + 5 * epf, 0, rec), TRFS_E_NOSPC);
  std::string text = kstub_printk_capture_end();
  EXPECT_NE(text.find("seg_secure_free_ents_and_clus : 1 auto-delete file list overflow (MAX_DEL_FILES=25)"),
            std::string::npos)
      << text;
  EXPECT_EQ(m.dev->writes().size(), writes);
  EXPECT_EQ(seg->oe, oe0);
  EXPECT_TRUE(Same(Entries(m, seg), before)) << "nothing removed";
  for (auto &list : seg->fdel) fdel_free(&list);

  // A locked folder: the creation that needs room fails with no space, the folder unchanged.
  for (u32 k = 31; k <= 40; k++) ASSERT_EQ(Record(m, seg, k, 0), TRFS_OK);
  ASSERT_EQ(seg->fe, 0u);
  ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);
  const auto full = Entries(m, seg);
  seg->dir_locked = 1;
  writes = m.dev->writes().size();
  EXPECT_EQ(Record(m, seg, 41, 0), TRFS_E_NOSPC);
  EXPECT_EQ(m.dev->writes().size(), writes);
  EXPECT_TRUE(Same(Entries(m, seg), full));
  seg->dir_locked = 0;

  // The oldest file open for writing: the creation that needs its place fails with no space
  // and nothing is removed; a new file there would be written over the open one.
  Fh oldest;
  oldest.pair.vfs_inode.i_sb = &m.sb;
  oldest.f.f_inode = &oldest.pair.vfs_inode;
  ASSERT_EQ(trfs2_core_lookup_file(m.Folder(seg->dir_clu), RecName(1, "F_N").c_str(), &oldest.fid), TRFS_OK);
  ASSERT_EQ(trfs2_core_open_file(&oldest.pair.vfs_inode, &oldest.f, FOPN_READ | FOPN_WRITE), TRFS_OK);
  writes = m.dev->writes().size();
  kstub_printk_capture_begin();
  EXPECT_EQ(Record(m, seg, 41, 0), TRFS_E_NOSPC);
  text = kstub_printk_capture_end();
  EXPECT_NE(text.find("seg_secure_free_ents_and_clus : the oldest file is open"), std::string::npos) << text;
  EXPECT_EQ(m.dev->writes().size(), writes);
  EXPECT_TRUE(Same(Entries(m, seg), full));
  ASSERT_EQ(oldest.Close(), TRFS_OK);

  // 26 files: the first 25 go in one batch and list, the 26th in a second. Each is named in
  // a line of its own, with the reason.
  kstub_printk_capture_begin();
  ASSERT_EQ(seg_secure_free_ents_and_clus(&m.sb, seg, seg->dir_clu, 26 * epf, 0, rec), TRFS_OK);
  text = kstub_printk_capture_end();
  for (u32 k = 1; k <= 26; k++) {
    const std::string line = "/" + RecName(k, "F_N") + " removed (the folder's ring makes room for a new recording: ";
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  size_t lines = 0;
  for (size_t at = text.find("auto_remove : "); at != std::string::npos; at = text.find("auto_remove : ", at + 1)) lines++;
  EXPECT_EQ(lines, 26u) << text;
  EXPECT_EQ(text.find("/" + RecName(27, "F_N") + " removed"), std::string::npos) << "the newer files stay";
  EXPECT_EQ(seg->fe, 26 * epf);
  EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_KIND), static_cast<u32>(LOG_AUTO_REMOVE_FILE));
  ASSERT_TRUE(seg->fdel[0].used && seg->fdel[1].used);
  EXPECT_EQ(seg->fdel[0].num_names, 25u);
  EXPECT_EQ(seg->fdel[1].num_names, 1u);
  EXPECT_EQ(seg->fdel[0].ents_freed, 25 * epf);
  EXPECT_EQ(std::string(seg->fdel[1].names[0].name), RecName(26, "F_N"));
  auto tool = ToolLines(m, card.path + ".r");
  EXPECT_EQ(tool["ring3"], CoreLine(m, SEG_FIRST_REC));
  EXPECT_EQ(m.Recount(card.path + ".r"), "");
  unlink((card.path + ".r").c_str());
  char name[64];
  bool more;
  ASSERT_TRUE(fdel_pop(seg, name, sizeof name, &more));
  EXPECT_EQ(std::string(name), RecName(25, "F_N")) << "each list hands out its newest name first";
}

// A need larger than the four lists hold, with the lists empty: a call removes as many files as
// they hold and answers no space with the overflow line; once the names are fetched, the next
// call goes on from the oldest file left and gets the room.
TEST_F(SUITE(Ring), AutoRemovalPastTheListsGoesOnAfterTheFetch) {
  const u32 total = FDEL_LISTS * MAX_DEL_FILES + 20;
  SysCard card("--files-per-folder " + std::to_string(total));
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  rec_desc *rec = &m.vol->rec[0];
  const u32 epf = seg_ents_per_file(m.vol.get(), seg);
  for (u32 k = 1; k <= total; k++) ASSERT_EQ(Record(m, seg, k, 0), TRFS_OK);
  ASSERT_EQ(seg->fe, 0u);
  const u32 want = (FDEL_LISTS * MAX_DEL_FILES + 10) * epf;
  kstub_printk_capture_begin();
  EXPECT_EQ(seg_secure_free_ents_and_clus(&m.sb, seg, seg->dir_clu, want, 0, rec), TRFS_E_NOSPC);
  std::string text = kstub_printk_capture_end();
  EXPECT_NE(text.find("seg_secure_free_ents_and_clus : 1 auto-delete file list overflow (MAX_DEL_FILES=25)"),
            std::string::npos)
      << text;
  EXPECT_EQ(seg->fe, FDEL_LISTS * MAX_DEL_FILES * epf) << "as many as the lists hold";
  std::vector<std::string> names;
  char name[64];
  bool more;
  while (fdel_pop(seg, name, sizeof name, &more)) names.push_back(name);
  ASSERT_EQ(names.size(), FDEL_LISTS * MAX_DEL_FILES);
  EXPECT_EQ(fdel_find(seg), nullptr);
  ASSERT_EQ(seg_secure_free_ents_and_clus(&m.sb, seg, seg->dir_clu, want, 0, rec), TRFS_OK);
  EXPECT_EQ(seg->fe, want);
  while (fdel_pop(seg, name, sizeof name, &more)) names.push_back(name);
  ASSERT_EQ(names.size(), FDEL_LISTS * MAX_DEL_FILES + 10);
  std::sort(names.begin(), names.end());
  for (u32 k = 1; k <= names.size(); k++) EXPECT_EQ(names[k - 1], RecName(k, "F_N")) << "the oldest, each once";
  EXPECT_EQ(m.Recount(card.path + ".r"), "");
  unlink((card.path + ".r").c_str());
}

// The oldest recording has one cluster: its run neither wraps nor stands for the whole ring,
// so the walk goes on to the next recording until the clusters asked for are free, in one
// call, as the recount sees it.
TEST_F(SUITE(Ring), AutoRemovalWhoseFirstVictimHasOneCluster) {
  SysCard card("--files-per-folder 8 --file-clus 64");
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  ASSERT_EQ(Record(m, seg, 1, 1), TRFS_OK);
  for (u32 k = 2; k <= 4; k++) ASSERT_EQ(Record(m, seg, k, 64), TRFS_OK);
  ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);
  const u32 need = seg->fc + 1 + 32;  // more than the oldest frees, less than the two oldest
  ASSERT_EQ(seg_secure_free_ents_and_clus(&m.sb, seg, seg->dir_clu, 0, need, &m.vol->rec[0]), TRFS_OK);
  EXPECT_GE(seg->fc, need);
  ASSERT_TRUE(seg->fdel[0].used);
  EXPECT_EQ(seg->fdel[0].num_names, 2u) << "the one-cluster recording and the next";
  EXPECT_EQ(m.Recount(card.path + ".r"), "");
  unlink((card.path + ".r").c_str());
}

// The oldest recording is locked (as the lock operation leaves it: its entry in the first
// slot entry behind the ring, its home empty); recording goes on until the cluster ring has
// wrapped twice more: the auto-removal passes the event, the allocator steps over its
// clusters, and the locked file's chain stays whole.
TEST_F(SUITE(Ring), LockedEventSurvivesTheWrap) {
  SysCard card(std::string(TRFS_PICK("--mbr --p1-mib 16", "--mbr --p2-mib 16")) + " --cluster-kib " +
               std::to_string(TRFS_PICK(8, 4)) + " --files-per-folder 8 --file-clus 128");
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  rec_desc *rec = &m.vol->rec[0];
  u32 serial = 0;
  for (; serial < 3; serial++) ASSERT_EQ(Record(m, seg, serial + 1, 128), TRFS_OK);
  const s32 home = seg->oe;
  u32 block;
  trfs_dentry *e = dir_get_entry(&m.sb, seg->dir_clu, static_cast<u32>(home), &block);
  ASSERT_NE(e, nullptr);
  const trfs_dentry locked = *e;
  dentry_set_type(e, ENTRY_DELETED);
  e->check = dentry_calc_checksum(e, ENTRY_DELETED);
  dir_cache_mark_dirty_and_release_blk(&m.sb, block);
  const u32 first = dentry_get_clu0(&locked), size = le32_load(locked.size);
  const u32 last = cluster_find_last_clu(&m.sb, first, 128);
  flck_slot *slot = flck_alloc(m.vol.get(), seg, size, first, last, le16_load(locked.cdate),
                               le16_load(locked.ctime), rec);
  ASSERT_NE(slot, nullptr);
  *slot = {1, locked.attr, static_cast<u32>(home), slot->slot_ent, first, last, 128, size,
           le16_load(locked.cdate), le16_load(locked.ctime), dentry_get_cam0(&locked), slot->group};
  e = dir_get_entry(&m.sb, seg->dir_clu, slot->slot_ent, &block);
  ASSERT_NE(e, nullptr);
  *e = locked;
  dir_cache_mark_dirty_and_release_blk(&m.sb, block);
  flck_calc(seg);
  seg->fc = seg_calc_num_free_clus(m.vol.get(), seg);
  ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);

  const u32 laps = 2 * seg->num_clus / 128 + 2;
  bool passed_seen = false;
  for (u32 k = 0; k < laps; k++) {
    ASSERT_EQ(Record(m, seg, ++serial, 128), TRFS_OK) << "recording " << serial;
    passed_seen |= slot->group->passed != 0;
    if (k % 8 == 7 || k + 1 == laps) {
      auto tool = ToolLines(m, card.path + ".r");
      EXPECT_EQ(tool["ring3"], CoreLine(m, SEG_FIRST_REC)) << "recording " << serial;
    }
    char name[64];
    bool more;
    while (fdel_pop(seg, name, sizeof name, &more)) {
    }
  }
  EXPECT_TRUE(passed_seen) << "the auto-removal walked past the locked event";
  EXPECT_EQ(cluster_find_last_clu(&m.sb, first, 128), last) << "the locked chain is whole";
  EXPECT_EQ(m.Recount(card.path + ".r"), "") << "no cluster in two chains, none lost";
  unlink((card.path + ".r").c_str());
}


// The rebuild after a check: from the positions the journal kept (a stale free count is
// recomputed, a kept position that no longer holds a file moves on), and from the check's
// ring marks. Both give the line of the independent recount.
TEST_F(SUITE(Ring), RebuildAfterACheck) {
  SysCard card(std::string(TRFS_PICK("--mbr --p1-mib 16", "--mbr --p2-mib 16")) + " --cluster-kib " +
               std::to_string(TRFS_PICK(8, 4)) + " --files-per-folder 8 --file-clus 128");
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  for (u32 k = 1; k <= 11; k++) ASSERT_EQ(Record(m, seg, k, 128), TRFS_OK);
  auto tool = ToolLines(m, card.path + ".r");
  const std::string want = tool["ring3"];
  ASSERT_EQ(want, CoreLine(m, SEG_FIRST_REC));

  // Kept positions: the oldest cluster holder lost (a removed file's entry), a stale fc.
  const seg_desc kept = *seg;
  seg->oen = static_cast<s32>(seg->first_ent) + 1;
  seg->fc = 7;
  m.vol->seg_rebuild = 0;
  seg_reconfig_rec_seg_after_fsck(&m.sb);
  EXPECT_EQ(CoreLine(m, SEG_FIRST_REC), want);
  EXPECT_EQ(m.vol->seg_rebuild, 1) << "the locked-file load of the mount is skipped";

  // The check's marks, every other value spoiled.
  fsck_ring_mark *marks = m.vol->fsck_ring_marks[SEG_FIRST_REC];
  const s32 ents[4] = {kept.oe, kept.le, kept.oen, kept.len};
  for (u32 r = 0; r < 4; r++) {
    marks[r] = {};
    marks[r].entry = ents[r];
    u32 block;
    const trfs_dentry *e = dir_get_entry(&m.sb, seg->dir_clu, static_cast<u32>(ents[r]), &block);
    ASSERT_NE(e, nullptr);
    marks[r].date = le16_load(e->cdate);
    marks[r].time = le16_load(e->ctime);
    marks[r].first_clu = dentry_get_clu0(e);
    marks[r].size = le32_load(e->size);
    dir_cache_release_blk(&m.sb, block);
    marks[r].last_clu = cluster_find_last_clu(&m.sb, marks[r].first_clu, 0);
  }
  seg->oe = seg->le = seg->oen = seg->len = 3;
  seg->oc = seg->lc = seg->first_clu + 5;
  seg->fe = seg->fc = 1;
  m.vol->seg_rebuild = 1;
  seg_reconfig_rec_seg_after_fsck(&m.sb);
  EXPECT_EQ(CoreLine(m, SEG_FIRST_REC), want);
  // No oe row: the ring is empty.
  seg_desc *ev = m.Seg(SEG_FIRST_REC + 1);
  EXPECT_EQ(ev->oe, static_cast<s32>(ev->first_ent) - 1);
  EXPECT_EQ(ev->fe, ev->num_ents);
  EXPECT_EQ(ev->oc, ev->first_clu - 1);

  // The segment table on the console: the rules and the channel count.
  kstub_printk_capture_begin();
  seg_print(m.vol.get());
  const std::string text = kstub_printk_capture_end();
  EXPECT_NE(text.find(" No.  Folder    |        Range        |           Ents          |        Clus       |        Free"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(want.substr(0, 40)), std::string::npos) << text;
  EXPECT_NE(text.find(" Number of Recording Channels = 1 "), std::string::npos) << text;
}

// The first cluster the ring's free run (outside oldest..newest) holds, or 0: the allocator
// takes the free run for free, so no cluster of a recording may lie there.
u32 UsedOutsideTheRun(RingMount &m, seg_desc *seg) {
  if (seg->len < static_cast<s32>(seg->first_ent)) return 0;
  for (u32 c = seg->lc == seg->last_clu ? seg->first_clu : seg->lc + 1; c != seg->oc;
       c = c == seg->last_clu ? seg->first_clu : c + 1)
    if (alloc_bitmap_test(&m.sb, c)) return c;
  return 0;
}

// Two-channel events whose next event starts writing before the last one is closed (the
// recorder's channels switch files on their own): the last event's pre-allocations are cut
// back only after the next event took its room behind them. The ring must find that room
// again before it removes any recording: while the folder's recordings fill less than half of
// it, nothing is removed.
TEST_F(SUITE(Ring), RoomGivenBackBehindTheNewestEventIsFoundBeforeAnyRemoval) {
  SysCard card(std::string(TRFS_PICK("--mbr --p1-mib 128", "--mbr --p2-mib 64")) + " --cluster-kib " +
               std::to_string(TRFS_PICK(8, 4)) + " --files-per-folder 100 --file-clus 256");
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels((1u << CH_FRONT) | (1u << CH_BACK));
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  // Each recording holds one write unit; two events at a time hold their whole room.
  const u32 w = write_unit_size >> m.vol->cluster_bits;
  const u32 bytes = write_unit_size, reserved = 2 * m.vol->rec[0].event_clus;
  const char *suffix[2] = {"F_N", "R_N"};
  u32 serial = 0, held = 0;
  auto open_event = [&](Fh *h) {
    for (u32 ch = 0; ch < 2; ch++) {
      gate_stand_in.open[seg->rec_type] = static_cast<u8>(ch);
      gate_stand_in.next[seg->rec_type] = 0;
      if (h[ch].Create(m, m.Folder(seg->dir_clu), RecName(++serial, suffix[ch])) != TRFS_OK) return false;
      if (h[ch].Open() != TRFS_OK) return false;
    }
    return true;
  };
  auto removed = [&] {
    char name[64];
    bool more = true;
    u32 n = 0;
    while (fdel_pop(seg, name, sizeof name, &more)) n++;
    return n;
  };
  auto prev = std::make_unique<Fh[]>(2);
  ASSERT_TRUE(open_event(prev.get()));
  ASSERT_EQ(prev[0].Fill(bytes, 1), TRFS_OK);
  ASSERT_EQ(prev[1].Fill(bytes, 0), TRFS_OK);
  // Each round: the next event's lead writes first, then the last event closes.
  const u32 slots = seg->num_ents / seg_ents_per_file(m.vol.get(), seg);
  for (u32 round = 0; w * (held + 4) + reserved < seg->num_clus / 2 && held + 4 < slots / 2; round++) {
    auto next = std::make_unique<Fh[]>(2);
    ASSERT_TRUE(open_event(next.get())) << "round " << round;
    ASSERT_EQ(next[0].Fill(bytes, 1), TRFS_OK) << "round " << round;
    ASSERT_EQ(prev[0].Close(), TRFS_OK);
    ASSERT_EQ(prev[1].Close(), TRFS_OK);
    held += 2;
    ASSERT_EQ(next[1].Fill(bytes, 0), TRFS_OK) << "round " << round;
    ASSERT_EQ(removed(), 0u) << "round " << round << ": " << held << " recordings of " << w * held
                             << " clusters in a folder of " << seg->num_clus << " (fc=" << seg->fc << ")";
    EXPECT_EQ(UsedOutsideTheRun(m, seg), 0u) << "round " << round;
    if (HasFailure()) break;
    prev = std::move(next);
  }
  ASSERT_EQ(prev[0].Close(), TRFS_OK);
  ASSERT_EQ(prev[1].Close(), TRFS_OK);
  EXPECT_EQ(UsedOutsideTheRun(m, seg), 0u);
  EXPECT_EQ(m.Recount(card.path + ".r"), "");
  unlink((card.path + ".r").c_str());
}

// A ring of one-channel recordings of 128 clusters, the last one shorter, so that a write unit
// is left free: less than any one recording holds. Nothing removed.
class SUITE(RingUnitFree) : public SUITE(Ring) {
 protected:
  void SetUp() override {
    SUITE(Ring)::SetUp();
    card_ = std::make_unique<SysCard>(std::string(TRFS_PICK("--mbr --p1-mib 16", "--mbr --p2-mib 16")) +
                                      " --cluster-kib " + std::to_string(TRFS_PICK(8, 4)) +
                                      " --files-per-folder 64 --file-clus 128");
    m_ = std::make_unique<RingMount>(card_->path);
    ASSERT_EQ(m_->Mount(), TRFS_OK);
    m_->Channels(1u << CH_FRONT);
    seg_ = m_->Seg(SEG_FIRST_REC);
    const u32 w = write_unit_size >> m_->vol->cluster_bits;
    ASSERT_LT(w, 128u);
    while (seg_->fc >= 256) ASSERT_NO_FATAL_FAILURE(Add(128));
    ASSERT_GE(seg_->fc, 128u);
    ASSERT_NO_FATAL_FAILURE(Add(seg_->fc - w));
    ASSERT_EQ(seg_->oe, files_[0]->fid.entry) << "nothing was removed";
    ASSERT_EQ(UsedOutsideTheRun(*m_, seg_), 0u);
  }
  void Add(u32 clus) {
    files_.push_back(std::make_unique<Fh>());
    Fh &h = *files_.back();
    ASSERT_EQ(h.Create(*m_, m_->Folder(seg_->dir_clu), RecName(++serial_, "F_N")), TRFS_OK);
    ASSERT_EQ(h.Open(), TRFS_OK);
    ASSERT_EQ(h.Fill(clus << m_->vol->cluster_bits, 1), TRFS_OK);
    ASSERT_EQ(h.Close(), TRFS_OK);
  }
  int Mode(u32 k, u8 attr) { return trfs2_core_set_attr(&files_[k]->pair.vfs_inode, attr); }
  // One more recording: no forced check, the volume usable, nothing used outside the run.
  void RecordsOn() {
    kstub_printk_capture_begin();
    EXPECT_EQ(Record(*m_, seg_, ++serial_, 128), TRFS_OK);
    const std::string text = kstub_printk_capture_end();
    EXPECT_EQ(text.find("FSCK forced"), std::string::npos) << text;
    EXPECT_EQ(m_->vol->vol_error, 0);
    EXPECT_EQ(UsedOutsideTheRun(*m_, seg_), 0u);
  }
  std::unique_ptr<SysCard> card_;
  std::unique_ptr<RingMount> m_;
  seg_desc *seg_ = nullptr;
  std::vector<std::unique_ptr<Fh>> files_;
  u32 serial_ = 0;
};

// The run's newest end re-picked short of the newest recordings, as a cut of a recording whose
// chain ends inside the run leaves it, and a locked event larger than the free room: the fit
// that follows must take the free room for the free stretch, not the locked event. Taken, the
// event's clusters lay outside the run once it was unlocked, and the next recording's search
// met them there and latched the volume.
TEST_F(SUITE(RingUnitFree), FitAfterAShortNewestEndKeepsALockedEventInTheRun) {
  const u32 newest = seg_->lc, oldest = seg_->oc;
  ASSERT_EQ(Mode(1, 0x21), TRFS_OK);
  seg_->len = files_[0]->fid.entry;
  seg_->lc = cluster_find_last_clu(&m_->sb, files_[0]->fid.fc, 128);
  ASSERT_EQ(cluster_free_clu_chain_for_rec_seg(&m_->sb, seg_, 0, nullptr, nullptr), TRFS_OK);
  EXPECT_EQ(seg_->lc, newest);
  EXPECT_EQ(seg_->oc, oldest);
  ASSERT_EQ(Mode(1, 0x20), TRFS_OK);
  EXPECT_EQ(UsedOutsideTheRun(*m_, seg_), 0u);
  RecordsOn();
}

// The run's newest end re-picked short of the newest recordings, as the few candidates a
// removal or a cut looks at leave it when the recordings lie scattered (placed in room given
// back, grown, pre-sized again by another program's write): the next search meets their
// clusters in what it takes for the free run. That is the ring's own bookkeeping, not damage
// on the card: the search fits the run to the bitmap and goes on. Before, it latched the
// volume into I/O errors and forced a check.
TEST_F(SUITE(RingUnitFree), SearchThatMeetsTheRingOutsideItsRunFitsTheRun) {
  ASSERT_GE(files_.size(), 3u);
  const u32 newest = seg_->lc;
  const size_t k = files_.size() - 3;
  seg_->len = files_[k]->fid.entry;
  seg_->lc = cluster_find_last_clu(&m_->sb, files_[k]->fid.fc, 128);
  flck_calc(seg_);
  seg_->fc = seg_calc_num_free_clus(m_->vol.get(), seg_);
  ASSERT_NE(UsedOutsideTheRun(*m_, seg_), 0u);
  RecordsOn();
  EXPECT_NE(seg_->lc, newest) << "the run reaches the new recording";
  EXPECT_EQ(m_->Recount(card_->path + ".r"), "");
  unlink((card_->path + ".r").c_str());
}

// A locked event the used run left outside (its range, from a scattered chain's first cluster
// to its last, can reach over the free room): the search steps over it while it is locked, and
// once unlocked, not passed by the ring, its clusters are the ring's again and the run takes
// them in.
TEST_F(SUITE(RingUnitFree), UnlockedEventOutsideTheRunComesBackIntoIt) {
  ASSERT_EQ(Mode(0, 0x21), TRFS_OK);
  seg_->oen = files_[1]->fid.entry;
  seg_->oc = files_[1]->fid.fc;
  flck_calc(seg_);
  seg_->fc = seg_calc_num_free_clus(m_->vol.get(), seg_);
  ASSERT_EQ(Mode(0, 0x20), TRFS_OK);
  EXPECT_EQ(UsedOutsideTheRun(*m_, seg_), 0u);
  RecordsOn();
}

// ---- the room the ring can reach ---------------------------------------------------------------

// The units a recording's pre-allocation takes when it asks for n: the room inside the used
// run first, the rest from the free run (as the allocation does). The units taken, or empty
// when they are not all there.
std::vector<u32> Take(RingMount &m, seg_desc *seg, u32 n) {
  static u32 got[ALLOC_SCRATCH];
  const u32 k = cluster_alloc_inside_rec_seg(&m.sb, seg, n, nullptr);
  if (k > 0 && cluster_alloc_inside_rec_seg(&m.sb, seg, k, got) != k) return {};
  if (k < n && cluster_alloc_for_rec_seg(&m.sb, seg, n - k, got + k) != n - k) return {};
  return std::vector<u32>(got, got + n);
}

// The first cluster of a recording, 0 when it is not there.
u32 FirstCluster(RingMount &m, seg_desc *seg, u32 serial) {
  trfs_fid fid{};
  if (trfs2_core_lookup_file(m.Folder(seg->dir_clu), RecName(serial, "F_N").c_str(), &fid) != TRFS_OK) return 0;
  return fid.fc == FAT_EOC ? 0 : fid.fc;
}

// The names the ring removed (oldest first).
std::vector<std::string> Removed(seg_desc *seg) {
  std::vector<std::string> out;
  char name[64];
  bool more = true;
  while (fdel_pop(seg, name, sizeof name, &more)) out.insert(out.begin(), name);
  return out;
}

// The clusters full, the oldest recording and the third held open for reading and writing by
// other programs, the second locked between them. The ring passes the held ones and the locked
// event's home and takes the recordings behind them. Once passed, the home is an empty entry:
// counted again as a locked home, every round planned that home alone, stopped at the second
// held recording and removed nothing, until the rounds ran out and the new recording found no
// room in a folder full of recordings nobody held.
TEST_F(SUITE(RingUnitFree), LockedHomeBetweenTwoHeldRecordingsIsPassedOnce) {
  ASSERT_GE(files_.size(), 5u);
  auto hold = [&](u32 k, Fh *h) {
    h->pair.vfs_inode.i_sb = &m_->sb;
    h->f.f_inode = &h->pair.vfs_inode;
    ASSERT_EQ(trfs2_core_lookup_file(m_->Folder(seg_->dir_clu), RecName(k + 1, "F_N").c_str(), &h->fid), TRFS_OK);
    ASSERT_EQ(trfs2_core_open_file(&h->pair.vfs_inode, &h->f, FOPN_READ | FOPN_WRITE), TRFS_OK);
  };
  Fh oldest, third;
  ASSERT_NO_FATAL_FAILURE(hold(0, &oldest));
  ASSERT_EQ(oldest.fid.entry, seg_->oe);
  ASSERT_EQ(Mode(1, 0x21), TRFS_OK);
  ASSERT_NO_FATAL_FAILURE(hold(2, &third));
  const flck_slot *locked = flck_find(seg_, seg_ents_per_file(m_->vol.get(), seg_) + static_cast<u32>(seg_->oe), 0);
  ASSERT_NE(locked, nullptr) << "the second recording's home follows the oldest";
  RecordsOn();
  RecordsOn();
  EXPECT_NE(locked->group->passed, 0);
  EXPECT_EQ(Removed(seg_), (std::vector<std::string>{RecName(4, "F_N"), RecName(5, "F_N")}));
  EXPECT_EQ(oldest.Close(), TRFS_OK);
  EXPECT_EQ(third.Close(), TRFS_OK);
  EXPECT_EQ(m_->Recount(card_->path + ".r"), "");
  unlink((card_->path + ".r").c_str());
}

// The oldest recording grown by another program (its new clusters come from the free run, so
// its chain runs from the ring's oldest cluster to past its newest), then locked: the event's
// range, from its first cluster to its last, spans the whole ring. The event keeps its own
// clusters; the room between them is the ring's. Before, the search stepped over the whole
// range and the free count left it out: the ring removed every recording and the next one
// still found no room on a card all but empty.
TEST_F(SUITE(RingUnitFree), LockedRecordingScatteredOverTheRingLeavesTheRestToTheRing) {
  const u32 w = write_unit_size >> m_->vol->cluster_bits;
  Fh &grown = *files_[0];
  ASSERT_EQ(grown.Open(), TRFS_OK);
  fopn_entry &oe = m_->vol->fopn[fopn_slot_of(&grown.f)];
  oe.pos = 128u << m_->vol->cluster_bits;
  u32 g = 0;
  ASSERT_EQ(trfs2_core_alloc_clusters(&grown.f, 0, w << m_->vol->cluster_bits, &g), TRFS_OK);
  ASSERT_EQ(trfs2_core_commit_alloc_clusters(&grown.f, g, g), TRFS_OK);
  ASSERT_EQ(grown.Close(), TRFS_OK);
  const u32 first = grown.fid.fc, clus = 128 + g / (1u << m_->vol->cluster_bits);
  const u32 last = cluster_find_last_clu(&m_->sb, first, clus);
  ASSERT_EQ(Mode(0, 0x21), TRFS_OK);
  const flck_slot *slot = flck_find(seg_, static_cast<u32>(grown.fid.entry), 1);
  ASSERT_NE(slot, nullptr);
  ASSERT_GT(slot->group->num_clus, seg_->num_clus / 2) << "the range spans the ring";

  const u32 laps = 2 * seg_->num_clus / 128 + 2;
  for (u32 k = 0; k < laps && !HasFailure(); k++) {
    kstub_printk_capture_begin();
    EXPECT_EQ(Record(*m_, seg_, ++serial_, 128), TRFS_OK) << "recording " << serial_;
    const std::string text = kstub_printk_capture_end();
    EXPECT_EQ(text.find("FSCK forced"), std::string::npos) << text;
    EXPECT_EQ(m_->vol->vol_error, 0);
    if (k % 8 == 7 || k + 1 == laps) {
      auto tool = ToolLines(*m_, card_->path + ".t");
      EXPECT_EQ(tool["ring3"], CoreLine(*m_, SEG_FIRST_REC)) << "recording " << serial_;
    }
    (void)Removed(seg_);
  }
  EXPECT_EQ(cluster_find_last_clu(&m_->sb, first, clus), last) << "the locked chain is whole";
  EXPECT_EQ(m_->Recount(card_->path + ".r"), "");
  unlink((card_->path + ".r").c_str());
}

// A folder of six one-channel recordings of 128 clusters, the third removed: room
// given back inside the used run (I0 units), and the free run behind the newest (F0 units).
// Each case starts from that card, changes one thing and checks what the ring counts as
// reachable, what the searches hand out and what the auto-removal takes.
class SUITE(RingRoom) : public SUITE(Ring) {
 protected:
  static constexpr u32 kFiles = 6, kClus = 128;
  void SetUp() override {
    SUITE(Ring)::SetUp();
    card = std::make_unique<SysCard>(std::string(TRFS_PICK("--mbr --p1-mib 32 --cluster-kib 8",
                                                           "--mbr --p2-mib 32 --cluster-kib 4")) +
                                     " --files-per-folder 12 --file-clus 128");
    base = card->path + ".room";
    RingMount m(card->path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels(1u << CH_FRONT);
    seg_desc *seg = m.Seg(SEG_FIRST_REC);
    for (u32 k = 1; k <= kFiles; k++) ASSERT_EQ(Record(m, seg, k, kClus), TRFS_OK);
    inside_first = FirstCluster(m, seg, 3);
    ASSERT_NE(inside_first, 0u);
    ASSERT_EQ(trfs2_core_remove_file(m.Folder(seg->dir_clu), RecName(3, "F_N").c_str()), TRFS_OK);
    ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
    ASSERT_TRUE(m.dev->save(base));
  }
  void TearDown() override {
    unlink(base.c_str());
    SUITE(Ring)::TearDown();
  }
  // The card of the case, mounted with one channel.
  std::unique_ptr<RingMount> Open() {
    auto m = std::make_unique<RingMount>(base);
    EXPECT_EQ(m->Mount(), TRFS_OK);
    m->Channels(1u << CH_FRONT);
    seg = m->Seg(SEG_FIRST_REC);
    w = write_unit_size >> m->vol->cluster_bits;
    return m;
  }
  // A list an event's lead handed to the back channel, which has not written yet.
  void HandOut(RingMount &m, u32 first) {
    ffcl *l = ffcl_alloc(m.vol.get());
    ASSERT_NE(l, nullptr);
    ASSERT_GE(ffcl_append(l, seg, first, w, false), 0);
    l->num_pa = l->num_fat_log;
    m.vol->rec[CH_BACK].clu_list = l;
  }
  // Units the free run's search alone hands out, counted by asking for more until it fails.
  u32 FreeRunUnits(RingMount &m) {
    u32 n = 0;
    static u32 out[ALLOC_SCRATCH];
    while (n < ALLOC_SCRATCH && cluster_alloc_for_rec_seg(&m.sb, seg, n + 1, out) == n + 1) n++;
    return n;
  }
  std::unique_ptr<SysCard> card;
  std::string base;
  u32 inside_first = 0, w = 0;
  seg_desc *seg = nullptr;
};

// The count: the free run as its search walks it and the room inside the run, each unit once,
// none of a locked event or of a list handed out, none past the run's newest cluster.
TEST_F(SUITE(RingRoom), ReachableRoomIsWhatTheSearchesHandOut) {
  auto m = Open();
  const u32 i0 = kClus / w, f0 = FreeRunUnits(*m);
  ASSERT_GT(f0, 2u);
  const u32 big = 100000;
  EXPECT_EQ(cluster_alloc_inside_rec_seg(&m->sb, seg, big, nullptr), i0) << "only the room given back inside";
  EXPECT_EQ(cluster_count_reachable_for_rec_seg(&m->sb, seg, big), f0 + i0);
  EXPECT_EQ(cluster_count_reachable_for_rec_seg(&m->sb, seg, 2), 2u) << "up to the limit";
  // Every unit of a take of all of it lies on its own, the inside ones within oldest..newest.
  const std::vector<u32> all = Take(*m, seg, f0 + i0);
  ASSERT_EQ(all.size(), f0 + i0);
  EXPECT_TRUE(Take(*m, seg, f0 + i0 + 1).empty());
  for (u32 k = 0; k < i0; k++) {
    EXPECT_GE(all[k], inside_first) << k;
    EXPECT_LE(all[k] + w - 1, inside_first + kClus - 1) << "inside unit " << k << " ends in the given-back room";
  }
  std::set<u32> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size());
  for (u32 k = i0; k < all.size(); k++) EXPECT_GT(all[k], seg->lc) << "free-run unit " << k;
}

// The room inside is whole units that end at or before the run's newest cluster. The ring
// keeps that cluster, the bitmap what is used: a used newest cluster keeps its unit from the
// search anyway, so the bound shows only with the newest cluster moved half a unit into the
// free run. The unit that holds it is free then, but lies across the run's end: handed out
// as room inside, a file's clusters would begin in the run and end behind it, and with write
// units longer than allocation units (v1) the free run's search, which begins at the
// allocation unit after the newest cluster, would hand its tail out again.
TEST_F(SUITE(RingRoom), NoRoomInsideReachesPastTheNewestCluster) {
  auto m = Open();
  const u32 i0 = kClus / w, u = std::max(1u, TRFS_ALLOC_UNIT >> m->vol->cluster_bits);
  const u32 edge = seg->lc + 1;  // the first cluster behind the newest recording
  ASSERT_EQ((edge - FIRST_CLUSTER) % u, 0u) << "the newest recording ends with an allocation unit";
  ASSERT_FALSE(alloc_bitmap_test_nbits(&m->sb, seg, edge, w));
  seg->lc = edge + w / 2 - 1;
  seg->fc = seg_calc_num_free_clus(m->vol.get(), seg);
  EXPECT_EQ(cluster_alloc_inside_rec_seg(&m->sb, seg, 100000, nullptr), i0)
      << "the unit across the newest cluster counted as room inside";
  const u32 reach = cluster_count_reachable_for_rec_seg(&m->sb, seg, 100000);
  const std::vector<u32> all = Take(*m, seg, reach);
  ASSERT_EQ(all.size(), reach);
  std::set<u32> clusters;
  u32 across = 0, twice = 0;
  for (u32 start : all) {
    across += start <= seg->lc && start + w - 1 > seg->lc;
    for (u32 c = start; c < start + w; c++) twice += !clusters.insert(c).second;
  }
  EXPECT_EQ(across, 0u) << "units handed out that begin in the run and end behind it";
  EXPECT_EQ(twice, 0u) << "clusters handed out twice";
}

TEST_F(SUITE(RingRoom), ListHandedToAChannelIsNeverHandedOutAgain) {
  const u32 big = 100000;
  {
    // Inside the run: the lead took it there for the back channel.
    auto m = Open();
    const u32 i0 = kClus / w, f0 = FreeRunUnits(*m);
    HandOut(*m, inside_first);
    EXPECT_EQ(cluster_alloc_inside_rec_seg(&m->sb, seg, big, nullptr), i0 - 1);
    EXPECT_EQ(cluster_count_reachable_for_rec_seg(&m->sb, seg, big), f0 + i0 - 1);
    const std::vector<u32> all = Take(*m, seg, f0 + i0 - 1);
    ASSERT_EQ(all.size(), f0 + i0 - 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), inside_first), 0) << "two files would share these clusters";
    EXPECT_TRUE(Take(*m, seg, f0 + i0).empty());
  }
  {
    // In the free run, right at the cursor: fc counts it, the search steps over it.
    auto m = Open();
    const u32 i0 = kClus / w, f0 = FreeRunUnits(*m);
    const u32 cursor = seg->lc + 1;
    HandOut(*m, cursor);
    EXPECT_EQ(FreeRunUnits(*m), f0 - 1);
    EXPECT_EQ(cluster_count_reachable_for_rec_seg(&m->sb, seg, big), f0 - 1 + i0);
    const std::vector<u32> all = Take(*m, seg, f0 - 1 + i0);
    ASSERT_EQ(all.size(), f0 - 1 + i0);
    EXPECT_EQ(std::count(all.begin(), all.end(), cursor), 0);
  }
}

// A list another folder's event lead handed to a channel lies in that folder's segment: it
// takes nothing of this one, wherever it lies there.
TEST_F(SUITE(RingRoom), AnotherFoldersListTakesNoRoomHere) {
  auto m = Open();
  const u32 big = 100000, i0 = kClus / w, f0 = FreeRunUnits(*m);
  seg_desc *other = nullptr;
  for (u32 i = SEG_FIRST_REC + 1; i < m->vol->num_seg && !other; i++)
    if (m->vol->seg[i].first_clu > seg->last_clu) other = &m->vol->seg[i];
  ASSERT_NE(other, nullptr);
  // Placed so that, measured in this segment's ring, it would reach past the room given back.
  const u32 at = other->first_clu + (inside_first + kClus - seg->first_clu) / w * w;
  ASSERT_LE(at + w - 1, other->last_clu);
  ffcl *l = ffcl_alloc(m->vol.get());
  ASSERT_NE(l, nullptr);
  ASSERT_GE(ffcl_append(l, other, at, w, false), 0);
  l->num_pa = l->num_fat_log;
  m->vol->rec[SEG_CH_SLOTS * other->rec_type + CH_BACK].clu_list = l;
  EXPECT_EQ(cluster_alloc_inside_rec_seg(&m->sb, seg, big, nullptr), i0);
  EXPECT_EQ(FreeRunUnits(*m), f0);
  EXPECT_EQ(cluster_count_reachable_for_rec_seg(&m->sb, seg, big), f0 + i0);
  EXPECT_EQ(Take(*m, seg, f0 + i0).size(), f0 + i0);
}

// The second and fourth recordings locked as one event: its range spans the third's room. The
// event keeps its own clusters; the room between them is the ring's, found and handed out as
// before the lock.
TEST_F(SUITE(RingRoom), LockedEventLeavesTheRoomBetweenItsFilesToTheRing) {
  auto m = Open();
  const u32 f0 = FreeRunUnits(*m);
  const u32 i0 = cluster_alloc_inside_rec_seg(&m->sb, seg, 100000, nullptr);
  ASSERT_EQ(i0, kClus / w);
  const u32 second = FirstCluster(*m, seg, 2), fourth = FirstCluster(*m, seg, 4);
  const u32 first = second, last = fourth + kClus - 1;
  ASSERT_LT(first, inside_first);
  ASSERT_GT(last, inside_first + kClus - 1);
  flck_slot *slot = flck_alloc(m->vol.get(), seg, kClus << m->vol->cluster_bits, first, last, 0x5821, 0x1000,
                               &m->vol->rec[0]);
  ASSERT_NE(slot, nullptr);
  slot->used = 1;
  slot->num_clus = 2 * kClus;
  flck_calc(seg);
  EXPECT_EQ(cluster_alloc_inside_rec_seg(&m->sb, seg, 100000, nullptr), i0);
  EXPECT_EQ(cluster_count_reachable_for_rec_seg(&m->sb, seg, 100000), f0 + i0);
  const std::vector<u32> all = Take(*m, seg, f0 + i0);
  ASSERT_EQ(all.size(), f0 + i0);
  for (u32 c : all)
    for (u32 held : {second, fourth})
      EXPECT_TRUE(c > held + kClus - 1 || c + w - 1 < held) << c << " lies in a locked recording";
}

// A channel's file made after its event's lead handed the channel its list: that list is the
// file's room, and the ring removes no recording for it, however little else is free.
TEST_F(SUITE(RingRoom), AChannelsFileMadeAfterItsListWasHandedOutRemovesNothing) {
  auto m = Open();
  const u32 i0 = kClus / w;
  m->Channels((1u << CH_FRONT) | (1u << CH_BACK));
  rec_desc *back = &m->vol->rec[CH_BACK];
  const u32 file = back->file_clus;
  ASSERT_GT(file, 0u);
  ASSERT_LE(file, i0 * w) << "the room given back holds the back channel's file";
  // A long one-channel recording behind the newest leaves less than that file in the free run.
  m->Channels(1u << CH_FRONT);
  const u32 f0 = FreeRunUnits(*m);
  ASSERT_GT(f0 * w, file + kClus);
  ASSERT_EQ(Record(*m, seg, kFiles + 1, f0 * w - file + w), TRFS_OK);
  ASSERT_LT(FreeRunUnits(*m) * w, file);
  ASSERT_TRUE(Removed(seg).empty()) << "the folder held them all";
  ASSERT_EQ(cluster_alloc_inside_rec_seg(&m->sb, seg, 100000, nullptr), i0) << "the room given back is untouched";
  m->Channels((1u << CH_FRONT) | (1u << CH_BACK));
  // The lead took the room given back and handed the back channel its file's units of it.
  ffcl *l = ffcl_alloc(m->vol.get());
  ASSERT_NE(l, nullptr);
  for (u32 u = 0; u * w < file; u++) ASSERT_GE(ffcl_append(l, seg, inside_first + u * w, w, false), 0);
  l->num_pa = l->num_fat_log;
  back->clu_list = l;
  ASSERT_LT(cluster_count_reachable_for_rec_seg(&m->sb, seg, 100000) * w, file) << "the rest alone is short";
  trfs_file_name name{};
  ASSERT_EQ(uni_name_resolve_name(m->vol.get(), RecName(50, "R_N").c_str(), &name), 0);
  trfs_fid fid{};
  EXPECT_EQ(file_create_for_rec_seg(&m->sb, seg, seg->dir_clu, &name, 0, 0, back, &fid), TRFS_OK);
  EXPECT_EQ(Removed(seg), std::vector<std::string>{}) << "recordings removed for room the channel holds";
  EXPECT_EQ(back->clu_list, l) << "the file takes its list at its first write";
  back->clu_list = nullptr;
  ffcl_free(l);
}

// The auto-removal: nothing while the reachable room holds the new recording; else the oldest
// recordings until it does, and no more; whatever the count, the allocation after it gets its
// units; a removed file's whole chain is freed.
TEST_F(SUITE(RingRoom), AutoRemovalTakesOnlyTheShortfall) {
  struct Case {
    const char *name;
    u32 short_recs, short_units;  // asked for beyond what is reachable: recordings' room, units
    bool listed;                  // a list handed out at the free run's cursor
    u32 removed;                  // recordings the ring must remove
  };
  const Case cases[] = {
      {"room inside and the free run hold it", 0, 0, false, 0},
      {"one unit short", 0, 1, false, 1},
      {"one recording and one unit short", 1, 1, false, 2},
      {"a list in the free run that its count would take for room", 0, 1, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Open();
    if (c.listed) HandOut(*m, seg->lc + 1);
    // What the searches hand out, found by asking them: the room given back and the free run.
    const u32 reach = kClus / w + FreeRunUnits(*m);
    ASSERT_EQ(Take(*m, seg, reach).size(), reach);
    const u32 need = reach + c.short_recs * (kClus / w) + c.short_units;
    ASSERT_EQ(fs_sync(&m->sb), TRFS_OK);
    const auto before = Entries(*m, seg);
    ASSERT_EQ(seg_secure_free_ents_and_clus(&m->sb, seg, seg->dir_clu, 0, need * w, &m->vol->rec[0]), TRFS_OK);
    std::vector<std::string> want;
    for (u32 k = 1; k <= c.removed; k++) want.push_back(RecName(k, "F_N"));
    EXPECT_EQ(Removed(seg), want);
    if (c.removed == 0) {
      EXPECT_TRUE(Same(Entries(*m, seg), before)) << "nothing of the folder changed";
    }
    EXPECT_GE(cluster_count_reachable_for_rec_seg(&m->sb, seg, 100000), need);
    EXPECT_EQ(Take(*m, seg, need).size(), need) << "the allocation after the removal gets its units";
    m->vol->rec[CH_BACK].clu_list = nullptr;
    EXPECT_EQ(m->Recount(card->path + ".r"), "");
    unlink((card->path + ".r").c_str());
  }
}

// The rest of the oldest recording's event goes with it, and nothing else: the second
// recording, made two minutes later, lies among the clusters the oldest frees (its chain ends
// in the room given back behind the second), but is another event and stays.
TEST_F(SUITE(RingRoom), AutoRemovalLeavesTheNextEventAmongTheFreedClusters) {
  auto m = Open();
  for (u32 k = 1; k <= kFiles; k++) {
    if (k == 3) continue;
    trfs_fid fid{};
    ASSERT_EQ(trfs2_core_lookup_file(m->Folder(seg->dir_clu), RecName(k, "F_N").c_str(), &fid), TRFS_OK);
    u32 block;
    trfs_dentry *e = dir_get_entry(&m->sb, seg->dir_clu, static_cast<u32>(fid.entry), &block);
    ASSERT_NE(e, nullptr);
    le16_store(e->ctime, static_cast<u16>(10u << 11 | (2 * k) << 5));
    e->check = dentry_calc_checksum(e, ENTRY_FILE);
    dir_cache_mark_dirty_and_release_blk(&m->sb, block);
  }
  u32 last = 0, count = 0;
  ASSERT_EQ(fat_chain_walk(&m->sb, FirstCluster(*m, seg, 1), &last, &count), TRFS_OK);
  ASSERT_LT(FirstCluster(*m, seg, 2), inside_first);
  ASSERT_EQ(fat_write(&m->sb, last, inside_first), TRFS_OK);
  ASSERT_EQ(fat_write(&m->sb, inside_first, FAT_EOC), TRFS_OK);
  ASSERT_EQ(alloc_bitmap_set(&m->sb, inside_first, 1), TRFS_OK);
  ASSERT_EQ(fs_sync(&m->sb), TRFS_OK);
  const u32 need = cluster_count_reachable_for_rec_seg(&m->sb, seg, 100000) + 1;
  ASSERT_EQ(seg_secure_free_ents_and_clus(&m->sb, seg, seg->dir_clu, 0, need * w, &m->vol->rec[0]), TRFS_OK);
  EXPECT_EQ(Removed(seg), std::vector<std::string>{RecName(1, "F_N")});
  EXPECT_NE(FirstCluster(*m, seg, 2), 0u);
  EXPECT_GE(cluster_count_reachable_for_rec_seg(&m->sb, seg, 100000), need);
  EXPECT_EQ(m->Recount(card->path + ".r"), "") << "no cluster lost";
  unlink((card->path + ".r").c_str());
}

// A cut recording's entry can name fewer clusters than its chain holds (its pre-allocation
// kept): the removal frees the whole chain, no cluster stays used without a file.
TEST_F(SUITE(RingRoom), RemovalFreesTheWholeChainOfAShortEntry) {
  auto m = Open();
  u32 block;
  trfs_fid fid{};
  ASSERT_EQ(trfs2_core_lookup_file(m->Folder(seg->dir_clu), RecName(1, "F_N").c_str(), &fid), TRFS_OK);
  trfs_dentry *e = dir_get_entry(&m->sb, seg->dir_clu, static_cast<u32>(fid.entry), &block);
  ASSERT_NE(e, nullptr);
  le32_store(e->size, 1000);
  e->check = dentry_calc_checksum(e, ENTRY_FILE);
  dir_cache_mark_dirty_and_release_blk(&m->sb, block);
  const u32 need = cluster_count_reachable_for_rec_seg(&m->sb, seg, 100000) + 1;
  ASSERT_EQ(seg_secure_free_ents_and_clus(&m->sb, seg, seg->dir_clu, 0, need * w, &m->vol->rec[0]), TRFS_OK);
  EXPECT_EQ(Removed(seg), std::vector<std::string>{RecName(1, "F_N")});
  EXPECT_EQ(m->Recount(card->path + ".r"), "") << "no cluster lost";
  unlink((card->path + ".r").c_str());
}

// A long stretch of empty entries between the two oldest recordings and no room behind them:
// files moved out of the folder (to a user's folder, by another program) take their clusters
// along. A round that needs both recordings walks the stretch. Before, each empty entry took a
// step of the round's plan, and past 126 of them the round gave up with a list overflow and
// removed nothing: the folder took no new recording until the stretch was gone.
TEST_F(SUITE(Ring), LongStretchOfEmptyEntriesIsWalkedInOneRound) {
  SysCard card(std::string(TRFS_PICK("--mbr --p1-mib 16", "--mbr --p2-mib 16")) + " --cluster-kib " +
               std::to_string(TRFS_PICK(8, 4)) + " --files-per-folder 300 --file-clus 128");
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  constexpr u32 kEmpty = 140;
  const u32 w = write_unit_size >> m.vol->cluster_bits;
  ASSERT_EQ(Record(m, seg, 1, w), TRFS_OK);
  for (u32 k = 0; k < kEmpty; k++) ASSERT_EQ(Record(m, seg, 2 + k, 0), TRFS_OK);
  ASSERT_EQ(Record(m, seg, 2 + kEmpty, w), TRFS_OK);
  for (u32 k = 0; k < kEmpty; k++)
    ASSERT_EQ(trfs2_core_remove_file(m.Folder(seg->dir_clu), RecName(2 + k, "F_N").c_str()), TRFS_OK);
  const u32 reach = cluster_count_reachable_for_rec_seg(&m.sb, seg, 100000);
  kstub_printk_capture_begin();
  const int rc = seg_secure_free_ents_and_clus(&m.sb, seg, seg->dir_clu, 0, (reach + 2) * w, &m.vol->rec[0]);
  const std::string text = kstub_printk_capture_end();
  ASSERT_EQ(rc, TRFS_OK) << text;
  EXPECT_EQ(Removed(seg), (std::vector<std::string>{RecName(1, "F_N"), RecName(2 + kEmpty, "F_N")}));
  EXPECT_GE(cluster_count_reachable_for_rec_seg(&m.sb, seg, 100000), reach + 2);
  EXPECT_EQ(m.Recount(card.path + ".r"), "");
  unlink((card.path + ".r").c_str());
}

// Gives the recording's entry a creation stamp of 10:mm:00.
void Stamp(RingMount &m, seg_desc *seg, u32 serial, u32 minute, const char *suffix = "F_N") {
  trfs_fid fid{};
  ASSERT_EQ(trfs2_core_lookup_file(m.Folder(seg->dir_clu), RecName(serial, suffix).c_str(), &fid), TRFS_OK);
  u32 block;
  trfs_dentry *e = dir_get_entry(&m.sb, seg->dir_clu, static_cast<u32>(fid.entry), &block);
  ASSERT_NE(e, nullptr);
  le16_store(e->ctime, static_cast<u16>(10u << 11 | minute << 5));
  e->check = dentry_calc_checksum(e, ENTRY_FILE);
  dir_cache_mark_dirty_and_release_blk(&m.sb, block);
}

// The oldest recording holds one cluster and each recording is its own event, with write units
// of two allocation units: the oldest one's allocation unit is half of a write unit whose other
// half the next recording holds. A round counts a unit for the oldest one, and its removal frees
// none (and no event takes the next recording with it); the next round measures again and
// removes the next one. The room asked for is there when the call returns.
TEST_F(SUITE(Ring), AutoRemovalGoesOnInRoundsUntilTheRoomIsThere) {
  // Clusters of 32 KiB: v1 allocates units of 8 and writes units of 16; v2 allocates 4, and the
  // back channel's files of 2400 clusters (75 MiB) make its write unit 8.
  SysCard card("--files-per-folder 8 --slot-clus 64,2400");
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  const u32 w = write_unit_size >> m.vol->cluster_bits, u = std::max(1u, TRFS_ALLOC_UNIT >> m.vol->cluster_bits);
  ASSERT_EQ(w, 2 * u);
  ASSERT_EQ(Record(m, seg, 1, 1), TRFS_OK);
  for (u32 k = 2; k <= 4; k++) ASSERT_EQ(Record(m, seg, k, 64), TRFS_OK);
  for (u32 k = 1; k <= 4; k++) Stamp(m, seg, k, 2 * k);
  ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);
  ASSERT_EQ(FirstCluster(m, seg, 2), FirstCluster(m, seg, 1) + u) << "the two share a write unit";
  const u32 need = cluster_count_reachable_for_rec_seg(&m.sb, seg, 100000) + 1;
  ASSERT_EQ(seg_secure_free_ents_and_clus(&m.sb, seg, seg->dir_clu, 0, need * w, &m.vol->rec[0]), TRFS_OK);
  EXPECT_EQ(Removed(seg), (std::vector<std::string>{RecName(1, "F_N"), RecName(2, "F_N")}));
  EXPECT_GE(cluster_count_reachable_for_rec_seg(&m.sb, seg, 100000), need) << "the room asked for";
  EXPECT_EQ(m.Recount(card.path + ".r"), "");
  unlink((card.path + ".r").c_str());
}

// The cluster ring is full (the entries are not) and the oldest recording is held open for
// reading and writing. Recording goes on: the ring passes the held file, removes the ones
// behind it, and each new recording takes their room. The held file keeps its entry and its
// chain whole meanwhile; the names the ring removed never include it. Closed, it goes when the
// ring comes round to it again, and the card recounts clean at each step.
TEST_F(SUITE(Ring), HeldOldestRecordingIsPassedForClusters) {
  SysCard card(std::string(TRFS_PICK("--mbr --p1-mib 32 --cluster-kib 8", "--mbr --p2-mib 32 --cluster-kib 4")) +
               " --files-per-folder 64 --file-clus 256");
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  // The clusters run out long before the entries.
  const u32 clus = 256;
  u32 serial = 0;
  std::vector<std::string> gone;
  while (gone.empty()) {
    ASSERT_EQ(Record(m, seg, ++serial, clus), TRFS_OK) << serial;
    gone = Removed(seg);
  }
  ASSERT_GT(seg->fe, 0u) << "the entries are no limit here";
  const u32 ring = serial;  // more recordings than the folder holds at a time

  // The oldest recording (the ring removes in the order of making), held for reading and
  // writing.
  const std::string held_rec = RecName(static_cast<u32>(gone.size()) + 1, "F_N");
  Fh held;
  held.pair.vfs_inode.i_sb = &m.sb;
  held.f.f_inode = &held.pair.vfs_inode;
  ASSERT_EQ(trfs2_core_lookup_file(m.Folder(seg->dir_clu), held_rec.c_str(), &held.fid), TRFS_OK);
  const s32 held_ent = held.fid.entry;
  ASSERT_EQ(held_ent, seg->oe) << "the oldest recording";
  ASSERT_EQ(trfs2_core_open_file(&held.pair.vfs_inode, &held.f, FOPN_READ | FOPN_WRITE), TRFS_OK);
  u32 block;
  const trfs_dentry *e = dir_get_entry(&m.sb, seg->dir_clu, static_cast<u32>(held_ent), &block);
  ASSERT_NE(e, nullptr);
  const trfs_dentry held_entry = *e;
  dir_cache_release_blk(&m.sb, block);
  auto chain = [&](u32 first) {
    std::vector<u32> out;
    for (u32 c = first; check_clu_range(m.vol.get(), c, 1) && out.size() <= seg->num_clus; c = fat_read(&m.sb, c))
      out.push_back(c);
    return out;
  };
  const std::vector<u32> held_chain = chain(held.fid.fc);
  ASSERT_EQ(held_chain.size(), clus);

  // Twice round the ring while it is held.
  gone.clear();
  for (u32 k = 0; k < 2 * ring && !HasFailure(); k++) {
    ASSERT_EQ(Record(m, seg, ++serial, clus), TRFS_OK) << "recording " << serial << " with the oldest held";
    for (const std::string &name : Removed(seg)) gone.push_back(name);
    EXPECT_EQ(UsedOutsideTheRun(m, seg), 0u) << serial;
  }
  EXPECT_EQ(std::count(gone.begin(), gone.end(), held_rec), 0) << "the held recording stays";
  EXPECT_GE(gone.size(), ring) << "the ring went on behind it";
  e = dir_get_entry(&m.sb, seg->dir_clu, static_cast<u32>(held_ent), &block);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::memcmp(e, &held_entry, sizeof held_entry), 0) << "its entry as it was";
  dir_cache_release_blk(&m.sb, block);
  EXPECT_EQ(chain(held.fid.fc), held_chain) << "its chain as it was";
  EXPECT_EQ(seg->oe, held_ent) << "still the oldest entry";
  EXPECT_EQ(m.Recount(card.path + ".r"), "");

  // Closed, it goes when the ring next needs room, and the ring turns on.
  ASSERT_EQ(held.Close(), TRFS_OK);
  for (u32 k = 0; k < 2 * ring && !HasFailure(); k++) {
    ASSERT_EQ(Record(m, seg, ++serial, clus), TRFS_OK) << serial;
    for (const std::string &name : Removed(seg)) gone.push_back(name);
    EXPECT_EQ(UsedOutsideTheRun(m, seg), 0u) << serial;
  }
  EXPECT_EQ(std::count(gone.begin(), gone.end(), held_rec), 1) << "removed once";
  auto tool = ToolLines(m, card.path + ".t");
  EXPECT_EQ(tool["ring" + std::to_string(SEG_FIRST_REC)], CoreLine(m, SEG_FIRST_REC));
  EXPECT_EQ(m.Recount(card.path + ".r"), "");
  unlink((card.path + ".r").c_str());
}

// A two-channel event whose front file is twice the back's: the front file takes the event's
// last unit, so it holds the run's newest cluster while the back file, made after it, is the
// newer entry. Here the front file also outgrew its pre-allocation until the free run held
// less than an event, and the next event took the room of an event the user removed, inside
// the run, leaving it the holder. The oldest event is short, so the removal for one more event
// takes it and the holder's event in one batch that ends on the back file. The newest cluster
// must move to a recording left: kept on the freed chain, the run would hold the freed
// clusters as its own, the free run's count would shrink to what lies behind that chain, and a
// recording that outgrows its pre-allocation would stop early in a folder with room.
TEST_F(SUITE(Ring), NewestClusterHolderRemovedBeforeTheBatchsLastFile) {
  SysCard card(std::string(TRFS_PICK("--mbr --p1-mib 32 --cluster-kib 8", "--mbr --p2-mib 32 --cluster-kib 4")) +
               " --files-per-folder 12 --slot-clus 256,128");
  RingMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels((1u << CH_FRONT) | (1u << CH_BACK));
  seg_desc *seg = m.Seg(SEG_FIRST_REC);
  rec_desc *g = &m.vol->rec[0];
  const u32 w = write_unit_size >> m.vol->cluster_bits, units = g[0].event_clus / w;
  ASSERT_EQ(g[CH_FRONT].unit_share, 2 * g[CH_BACK].unit_share);
  const char *suffix[2] = {"F_N", "R_N"};
  // An event of both channels (serials s and s + 1), filled to the sizes given and closed.
  auto event = [&](u32 s, u32 front_clus, u32 back_clus) {
    Fh h[2];
    const u32 clus[2] = {front_clus, back_clus};
    int rc = TRFS_OK;
    for (u32 ch = 0; ch < 2 && rc == TRFS_OK; ch++) {
      gate_stand_in.open[seg->rec_type] = static_cast<u8>(ch);
      gate_stand_in.next[seg->rec_type] = 0;
      rc = h[ch].Create(m, m.Folder(seg->dir_clu), RecName(s + ch, suffix[ch]));
      if (rc == TRFS_OK) rc = h[ch].Open();
    }
    for (u32 ch = 0; ch < 2 && rc == TRFS_OK; ch++) rc = h[ch].Fill(clus[ch] << m.vol->cluster_bits, ch == 0);
    for (u32 ch = 0; ch < 2; ch++) {
      const int closed = h[ch].Close();
      if (rc == TRFS_OK) rc = closed;
    }
    return rc;
  };
  auto entry_of = [&](u32 s, u32 ch) {
    trfs_fid fid{};
    const int rc = trfs2_core_lookup_file(m.Folder(seg->dir_clu), RecName(s, suffix[ch]).c_str(), &fid);
    return rc == TRFS_OK ? fid.entry : -1;
  };
  // Events a minute apart: a short one, a whole one, one whose front file fills the free run.
  ASSERT_EQ(event(1, 1, 1), TRFS_OK);
  ASSERT_EQ(event(3, g[CH_FRONT].file_clus, g[CH_BACK].file_clus), TRFS_OK);
  const u32 free_units = cluster_count_reachable_for_rec_seg(&m.sb, seg, 100000);
  ASSERT_GT(free_units, units + 1);
  ASSERT_EQ(event(5, g[CH_FRONT].file_clus + (free_units - units - 1) * w, g[CH_BACK].file_clus), TRFS_OK);
  for (u32 s = 1; s <= 6; s++) Stamp(m, seg, s, (s + 1) / 2, suffix[(s + 1) % 2]);
  ASSERT_EQ(seg->len, entry_of(5, CH_FRONT)) << "the front file holds the newest cluster";
  ASSERT_LT(cluster_count_reachable_for_rec_seg(&m.sb, seg, 100000), units);
  for (u32 ch = 0; ch < 2; ch++)
    ASSERT_EQ(trfs2_core_remove_file(m.Folder(seg->dir_clu), RecName(3 + ch, suffix[ch]).c_str()), TRFS_OK);
  ASSERT_EQ(event(7, g[CH_FRONT].file_clus, g[CH_BACK].file_clus), TRFS_OK);
  for (u32 s = 7; s <= 8; s++) Stamp(m, seg, s, (s + 1) / 2, suffix[(s + 1) % 2]);
  ASSERT_EQ(seg->len, entry_of(5, CH_FRONT)) << "the event after it lies inside the run";
  ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);

  ASSERT_EQ(seg_secure_free_ents_and_clus(&m.sb, seg, seg->dir_clu, 0, units * w, g), TRFS_OK);
  ASSERT_EQ(Removed(seg), (std::vector<std::string>{RecName(1, "F_N"), RecName(2, "R_N"), RecName(5, "F_N"),
                                                    RecName(6, "R_N")}));
  EXPECT_TRUE(alloc_bitmap_test(&m.sb, seg->lc)) << "the newest cluster " << seg->lc << " was freed";
  auto tool = ToolLines(m, card.path + ".r");
  EXPECT_EQ(tool["ring3"], CoreLine(m, SEG_FIRST_REC));
  // The next event's front file outgrows its pre-allocation by a few units: the free run holds
  // them, nothing is removed.
  EXPECT_EQ(event(9, g[CH_FRONT].file_clus + 4 * w, g[CH_BACK].file_clus), TRFS_OK);
  EXPECT_EQ(Removed(seg), std::vector<std::string>{});
  EXPECT_EQ(m.Recount(card.path + ".r"), "");
  unlink((card.path + ".r").c_str());
}

// The scenario above, built for the oldest end: two-channel events a minute apart whose front
// files are twice the back's. A short event, a whole one, one whose front file fills the free
// run; the user removed the whole one and the next event took its room, inside the used run.
class SUITE(RingInside) : public SUITE(Ring) {
 protected:
  static constexpr const char *kSuffix[2] = {"F_N", "R_N"};
  void SetUp() override {
    SUITE(Ring)::SetUp();
    card = std::make_unique<SysCard>(
        std::string(TRFS_PICK("--mbr --p1-mib 32 --cluster-kib 8", "--mbr --p2-mib 32 --cluster-kib 4")) +
        " --files-per-folder 12 --slot-clus 256,128");
    Remount(card->path);
    w = write_unit_size >> m->vol->cluster_bits;
    units = g[0].event_clus / w;
    ASSERT_EQ(Event(1, 1, 1), TRFS_OK);
    ASSERT_EQ(Event(3, g[CH_FRONT].file_clus, g[CH_BACK].file_clus), TRFS_OK);
    const u32 free_units = cluster_count_reachable_for_rec_seg(&m->sb, seg, 100000);
    ASSERT_GT(free_units, units + 1);
    ASSERT_EQ(Event(5, g[CH_FRONT].file_clus + (free_units - units - 1) * w, g[CH_BACK].file_clus), TRFS_OK);
    RemoveEvent(3);
    ASSERT_EQ(Event(7, g[CH_FRONT].file_clus, g[CH_BACK].file_clus), TRFS_OK);
    for (u32 s = 1; s <= 8; s++)
      if (s < 3 || s > 4) Stamp(*m, seg, s, (s + 1) / 2, kSuffix[(s + 1) % 2]);
    ASSERT_EQ(fs_sync(&m->sb), TRFS_OK);
    ASSERT_LT(FirstClusterOf(7, CH_FRONT), FirstClusterOf(5, CH_FRONT)) << "the event lies inside the run";
  }
  void Remount(const std::string &image) {
    m = std::make_unique<RingMount>(image);
    ASSERT_EQ(m->Mount(), TRFS_OK);
    m->Channels((1u << CH_FRONT) | (1u << CH_BACK));
    seg = m->Seg(SEG_FIRST_REC);
    g = &m->vol->rec[0];
  }
  // An event of both channels (serials s and s + 1), filled to the sizes given and closed.
  int Event(u32 s, u32 front_clus, u32 back_clus) {
    Fh h[2];
    const u32 clus[2] = {front_clus, back_clus};
    int rc = TRFS_OK;
    for (u32 ch = 0; ch < 2 && rc == TRFS_OK; ch++) {
      gate_stand_in.open[seg->rec_type] = static_cast<u8>(ch);
      gate_stand_in.next[seg->rec_type] = 0;
      rc = h[ch].Create(*m, m->Folder(seg->dir_clu), RecName(s + ch, kSuffix[ch]));
      if (rc == TRFS_OK) rc = h[ch].Open();
    }
    for (u32 ch = 0; ch < 2 && rc == TRFS_OK; ch++) rc = h[ch].Fill(clus[ch] << m->vol->cluster_bits, ch == 0);
    for (u32 ch = 0; ch < 2; ch++) {
      const int closed = h[ch].Close();
      if (rc == TRFS_OK) rc = closed;
    }
    return rc;
  }
  void RemoveEvent(u32 s) {
    for (u32 ch = 0; ch < 2; ch++)
      ASSERT_EQ(trfs2_core_remove_file(m->Folder(seg->dir_clu), RecName(s + ch, kSuffix[ch]).c_str()), TRFS_OK);
  }
  u32 FirstClusterOf(u32 s, u32 ch) {
    trfs_fid fid{};
    if (trfs2_core_lookup_file(m->Folder(seg->dir_clu), RecName(s, kSuffix[ch]).c_str(), &fid) != TRFS_OK) return 0;
    return fid.fc == FAT_EOC ? 0 : fid.fc;
  }
  std::unique_ptr<SysCard> card;
  std::unique_ptr<RingMount> m;
  seg_desc *seg = nullptr;
  rec_desc *g = nullptr;
  u32 w = 0, units = 0;
};

// The removal of the short oldest event leaves the oldest clusters to the event inside the run,
// a newer entry than the one the removal picked among the ring's oldest files: the run's end
// moves there, and so must the holder. Kept on the older entry, the holder would not be
// re-picked when the user removes the inside event; the end would stay on its freed chain, the
// room behind it counted as used on the card too, and a recording outgrowing its
// pre-allocation would stop early in a folder with room.
TEST_F(SUITE(RingInside), OldestClusterHolderFollowsTheRunsOldestEnd) {
  const std::string image = card->path + ".r";
  const u32 reach = cluster_count_reachable_for_rec_seg(&m->sb, seg, 100000);
  ASSERT_EQ(seg_secure_free_ents_and_clus(&m->sb, seg, seg->dir_clu, 0, (reach + 1) * w, g), TRFS_OK);
  ASSERT_EQ(Removed(seg), (std::vector<std::string>{RecName(1, "F_N"), RecName(2, "R_N")}));
  ASSERT_EQ(seg->oc, FirstClusterOf(7, CH_FRONT));
  trfs_fid holder{};
  ASSERT_EQ(trfs2_core_lookup_file(m->Folder(seg->dir_clu), RecName(7, "F_N").c_str(), &holder), TRFS_OK);
  EXPECT_EQ(seg->oen, holder.entry);
  EXPECT_EQ(ToolLines(*m, image)["ring3"], CoreLine(*m, SEG_FIRST_REC));

  RemoveEvent(7);
  EXPECT_EQ(seg->oc, FirstClusterOf(5, CH_FRONT)) << "the oldest recording left";
  const std::string line = CoreLine(*m, SEG_FIRST_REC);
  EXPECT_EQ(ToolLines(*m, image)["ring3"], line);
  // The card's journal keeps the line for the next mount.
  ASSERT_EQ(trfs2_core_umount_vol(&m->sb), TRFS_OK);
  ASSERT_TRUE(m->dev->save(card->path + ".m"));
  Remount(card->path + ".m");
  EXPECT_EQ(CoreLine(*m, SEG_FIRST_REC), line);

  // A one-channel recording outgrows its pre-allocation by four write units: the free run
  // holds them, nothing is removed.
  gate_stand_in = {};
  m->Channels(1u << CH_FRONT);
  EXPECT_EQ(Record(*m, seg, 9, g[CH_FRONT].file_clus + 4 * w), TRFS_OK);
  EXPECT_EQ(Removed(seg), std::vector<std::string>{});
  EXPECT_EQ(ToolLines(*m, image)["ring3"], CoreLine(*m, SEG_FIRST_REC));
  EXPECT_EQ(m->Recount(image), "");
  unlink(image.c_str());
  unlink((card->path + ".m").c_str());
}

// Power lost at any write of an auto-removal of the oldest recording: the next mount and its
// replay give the ring before or after, its line equals the recount's, and no cluster is in
// two chains or lost.
TEST_F(SUITE(Ring), PowerLossDuringAutoRemoval) {
  SysCard card(std::string(TRFS_PICK("--mbr --p1-mib 16", "--mbr --p2-mib 16")) + " --cluster-kib " +
               std::to_string(TRFS_PICK(8, 4)) + " --files-per-folder 8 --file-clus 128");
  const std::string base = card.path + ".base", image = card.path + ".r";
  std::string before, after;
  {
    RingMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels(1u << CH_FRONT);
    for (u32 k = 1; k <= 6; k++) ASSERT_EQ(Record(m, m.Seg(SEG_FIRST_REC), k, 128), TRFS_OK);
    before = CoreLine(m, SEG_FIRST_REC);
    ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
    ASSERT_TRUE(m.dev->save(base));
  }
  auto remove_oldest = [&](kstub::CrashBlockDevice &dev) {
    RingMount m(dev);
    if (m.Mount() != TRFS_OK) return;
    seg_desc *seg = m.Seg(SEG_FIRST_REC);
    (void)seg_secure_free_ents_and_clus(&m.sb, seg, seg->dir_clu, seg->fe + seg_ents_per_file(m.vol.get(), seg),
                                        0, &m.vol->rec[0]);
    if (after.empty() && !m.dev->powered_off()) after = CoreLine(m, SEG_FIRST_REC);
  };
  // Every write, cut cleanly, torn, or with the unflushed writes before it kept by two draws;
  // the independent readers see each state once.
  std::set<size_t> seen;
  std::map<std::string, u32> n_after;
  const u64 w = kstub::run_powerloss_trace(
      base, remove_oldest, PowerLossModes(2),
      [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
        SCOPED_TRACE(ModeName(cut) + " after write " + std::to_string(cut.after_write));
        RingMount m(dev);
        kstub_printk_capture_begin();
        ASSERT_EQ(m.Mount(), TRFS_OK);
        const std::string text = kstub_printk_capture_end();
        const std::string line = CoreLine(m, SEG_FIRST_REC);
        // A torn journal block asks for the full check, which rebuilds the ring and gathers
        // what a broken-off removal left: the ring may then be neither, but the readers
        // must agree with it.
        if (text.find("full check is required") == std::string::npos) {
          EXPECT_TRUE(line == before || line == after) << line << "\n" << before << "\n" << after;
          n_after[ModeName(cut)] += line == after;
        }
        if (m.NewState(&seen, line)) {
          auto tool = ToolLines(m, image);
          EXPECT_EQ(tool["ring3"], line);
          EXPECT_EQ(m.Recount(image), "");
          unlink(image.c_str());
        }
      });
  EXPECT_GT(w, 0u);
  for (const auto &cut : PowerLossModes(2)) EXPECT_GT(n_after[ModeName(cut)], 0u) << ModeName(cut);
  EXPECT_NE(before, after);
  unlink(base.c_str());
}

// Closes that add runs to a recording's chain after its pre-allocation, synced before the
// close:
// - it outgrew its pre-allocation: the journal already holds the file's first cluster and the
//   size within the pre-allocation;
// - it was written to exactly its pre-allocated size and a further write was granted clusters
//   but failed before it committed any (a bad buffer): size and first cluster are those the
//   journal already holds, and only the runs are new.
// Either way the close's record must reach the card with those runs. Cut at every write, the
// mount's replay leaves the file with a chain that holds its size and a card the independent
// recount accepts.
TEST_F(SUITE(Ring), PowerLossDuringTheCloseOfARecordingThatAddsRuns) {
  struct Case {
    const char *name;
    u32 committed, granted_only;  // clusters
  };
  for (const Case c : {Case{"outgrew its pre-allocation", 32 + 20, 0}, Case{"same size, runs added", 32, 20}}) {
    SCOPED_TRACE(c.name);
    SysCard card("--files-per-folder 8 --file-clus 32");
    const std::string base = card.path + ".base", image = card.path + ".r";
    {
      RingMount m(card.path);
      ASSERT_EQ(m.Mount(), TRFS_OK);
      ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
      ASSERT_TRUE(m.dev->save(base));
    }
    auto record = [&c](kstub::CrashBlockDevice &dev) {
      RingMount m(dev);
      if (m.Mount() != TRFS_OK) return;
      m.Channels(1u << CH_FRONT);
      Fh h;
      if (h.Create(m, m.Folder(m.Seg(SEG_FIRST_REC)->dir_clu), RecName(1, "F_N")) != TRFS_OK || h.Open() != TRFS_OK ||
          h.Fill(c.committed << m.vol->cluster_bits, 1) != TRFS_OK)
        return;
      if (c.granted_only) {
        // The write that fails after its grant: nothing committed, the close settles the runs.
        vol_of(&m.sb)->fopn[fopn_slot_of(&h.f)].pos = c.committed << m.vol->cluster_bits;
        u32 g = 0;
        if (trfs2_core_alloc_clusters(&h.f, 0, c.granted_only << m.vol->cluster_bits, &g) != TRFS_OK || g == 0)
          return;
      }
      (void)trfs2_core_sync_vol(&m.sb);
      (void)h.Close();
    };
    std::set<size_t> seen;
    u32 whole = 0;
    for (const auto &mode_cut : PowerLossModes(1)) {
      const std::string mode = ModeName(mode_cut);
      // The close runs once per mode, its cards laid from the trace.
      const u64 writes = kstub::run_powerloss_trace(
          base, record, {mode_cut},
          [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
            SCOPED_TRACE(mode + " after write " + std::to_string(cut.after_write));
            RingMount m(dev);
            ASSERT_EQ(m.Mount(), TRFS_OK);
            Fh f;
            f.pair.vfs_inode.i_sb = &m.sb;
            if (trfs2_core_lookup_file(m.Folder(m.Seg(SEG_FIRST_REC)->dir_clu), RecName(1, "F_N").c_str(), &f.fid) ==
                TRFS_OK) {
              u32 block;
              const trfs_dentry *e = dir_get_entry(&m.sb, f.fid.dir, static_cast<u32>(f.fid.entry), &block);
              ASSERT_NE(e, nullptr);
              const u32 size = le32_load(e->size), first = dentry_get_clu0(e);
              dir_cache_release_blk(&m.sb, block);
              u32 last = first, count = 0;
              if (size > 0) {
                ASSERT_EQ(fat_chain_walk(&m.sb, first, &last, &count), TRFS_OK);
              }
              EXPECT_GE(u64{count} << m.vol->cluster_bits, size) << "the chain holds the file's size";
              whole += size >= (u64{c.committed} << m.vol->cluster_bits);
            }
            if (m.NewState(&seen)) {
              EXPECT_EQ(m.Recount(image), "");
            }
            unlink(image.c_str());
          });
      EXPECT_GT(writes, 3u) << mode;
    }
    EXPECT_GT(whole, 0u) << "some cuts kept the whole recording";
    unlink(base.c_str());
  }
}

INSTANTIATE(Channels, SUITE(RingLoop), ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace TRFS_NS
