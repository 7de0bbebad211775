// The journal block: its words as an independent reader parses them, its read checks (length,
// checksum, byte order, record and snapshot limits), the merge rules, and for each replayed
// kind a power-loss sweep: the record, then the metadata changes, cut after every write,
// remount and replay give the state after the operation (or before it, when the record
// never reached the card), and a second replay changes nothing.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kstub/printk.h"
#include "kstub/time.h"
#include "trfs2_test_syscard.h"


namespace TRFS_NS {
namespace {


// A directory is named by its first cluster throughout, so this constant is passed where the tests
// pass seg3_dir or dir_last for the other folders.
constexpr u32 ROOT = 2;

// --- small helpers on a mounted volume ------------------------------------------------------

u8 Checked(std::array<u8, 32> &e) {
  return e[12] = dentry_calc_checksum(reinterpret_cast<trfs_dentry *>(e.data()), dentry_get_type(
                                          reinterpret_cast<trfs_dentry *>(e.data())));
}

// Builds a 32-byte directory entry from an 11-character name without the dot. The first cluster is
// split into two 16-bit halves: 0x00012345 puts 0x0001 at byte 20 and 0x2345 at byte 26. An
// extension entry starts with 0 in byte 12, other entries with DENTRY_MARK, before the checksum
// goes in.
std::array<u8, 32> Entry(const char *name11, u8 attr, u32 first, u32 size) {
  std::array<u8, 32> e{};
  std::memcpy(e.data(), name11, 11);
  e[11] = attr;
  e[12] = attr == ATTR_EXT ? 0 : DENTRY_MARK;
  le16_store(&e[20], static_cast<u16>(first >> 16));
  le16_store(&e[26], static_cast<u16>(first));
  le32_store(&e[28], size);
  Checked(e);
  return e;
}

// After a power cut the reads fail and the operation goes on writing nothing.
std::array<u8, 32> ReadEntry(SysMount &m, u32 dir, u32 index) {
  std::array<u8, 32> e{};
  u32 block;
  const trfs_dentry *p = dir_get_entry(&m.sb, dir, index, &block);
  if (!p) return e;
  std::memcpy(e.data(), p, 32);
  dir_cache_release_blk(&m.sb, block);
  return e;
}

// The operations' own metadata steps: each one reaches the card before the next.
void Put(SysMount &m, u32 dir, u32 index, const std::array<u8, 32> &e) {
  u32 block;
  trfs_dentry *p = dir_get_entry(&m.sb, dir, index, &block);
  if (!p) return;
  std::memcpy(p, e.data(), 32);
  dir_cache_mark_dirty_and_release_blk(&m.sb, block);
  (void)fs_sync(&m.sb);
}
// The rest of the entry (name tail, first cluster, size) stays as it was, as a FAT deletion leaves
// it. The type is passed as ENTRY_DELETED instead of being derived from the entry, so the checksum
// is that of a deleted one.
void Delete(SysMount &m, u32 dir, u32 index) {
  auto e = ReadEntry(m, dir, index);
  e[0] = 0xE5;
  e[12] = dentry_calc_checksum(reinterpret_cast<trfs_dentry *>(e.data()), ENTRY_DELETED);
  Put(m, dir, index, e);
}
// One FAT link and its sync, so a plan that calls this in a loop can be cut between two links.
void Link(SysMount &m, u32 clu, u32 next) {
  (void)fat_write(&m.sb, clu, next);
  (void)fs_sync(&m.sb);
}
// Links count consecutive clusters: Chain(m, 10, 3) writes 10 to 11, 11 to 12 and 12 to FAT_EOC,
// and a count of 0 writes nothing. There is no sync here; the links reach the card with the next
// Put, Link or fs_sync of the caller.
void Chain(SysMount &m, u32 first, u32 count) {
  for (u32 k = 0; k < count; k++) (void)fat_write(&m.sb, first + k, k + 1 < count ? first + k + 1 : FAT_EOC);
}
// Frees up to max clusters along the chain, and ~0u means up to the chain's end. The walk also
// ends at a value that is no data cluster, so a start of FAT_EOC or 0 frees nothing. One sync
// follows the whole walk, unlike the loops of Link calls.
void FreeChain(SysMount &m, u32 clu, u32 max) {
  for (u32 n = 0; n < max && clu >= FIRST_CLUSTER && clu < FAT_EOC_MIN; n++) {
    // The successor is read before the entry is overwritten, as the link is lost with the write
    // below.
    const u32 next = fat_read(&m.sb, clu);
    // After a failed read the value is of no use, and a free successor means the chain was already
    // released from here on. In both cases the current cluster's entry is left alone.
    if (m.vol->vol_error || next == FAT_FREE) break;
    (void)fat_write(&m.sb, clu, FAT_FREE);
    clu = next;
  }
  (void)fs_sync(&m.sb);
}
// Takes the entry by value, so the caller's copy keeps the old size and cluster. The archive bit
// is set because the content changed, and the checksum is taken last.
std::array<u8, 32> Resized(std::array<u8, 32> e, u32 first, u32 size) {
  le16_store(&e[20], static_cast<u16>(first >> 16));
  le16_store(&e[26], static_cast<u16>(first));
  le32_store(&e[28], size);
  e[11] |= ATTR_ARCHIVE;
  Checked(e);
  return e;
}

// --- the prepared card ------------------------------------------------------------------------

// A card with a few files in the root and the folder "/normal": A (5 clusters), B (an
// extension entry and 2 clusters), C (empty), three lost clusters, a recording file R at the
// ring's first entries and a locked file L in the second locked-file slot; an empty file M
// and a file N (a copy of A under way) in "/myfolder".
struct Prepared {
  SysCard card;
  std::string base;
  u32 cluster_bytes, u, dir3, first_ent3, last_ent3, rec_first;
  // Entries per recording file: two extension entries and the short entry. A file's position in
  // the ring is that of its short entry, so the first file stands at first_ent3 + 2.
  static constexpr u32 EPF = 3;

  Prepared() {
    char name[] = "/tmp/trfs_journalXXXXXX";
    // mkstemp creates the file to reserve the name, and the descriptor is not needed; save(base)
    // fills the file at the end and the destructor removes it.
    close(mkstemp(name));
    base = name;
    cluster_bytes = 1u << card.Get("cluster_bits");
    // The first cluster after the user segment's allocation cursor, so the files laid out from
    // here do not run into what the format already placed.
    u = card.Get("usr_lc") + 1;
    dir3 = card.Get("seg3_dir");
    first_ent3 = card.Get("seg3_first_ent");
    last_ent3 = card.Get("seg3_last_ent");
    rec_first = card.Get("seg3_first");
    SysMount m(card.path);
    u32 flag;
    EXPECT_EQ(m.MountJournal(&flag), TRFS_OK);
    // Chain does not sync; the Put that follows flushes these links together with A's entry.
    Chain(m, u, 5);
    Put(m, ROOT, 4, Entry("A       BIN", 0x20, u, 5 * cluster_bytes));
    // B's size ends 100 bytes short of its two clusters, so its last cluster is partly filled,
    // while A fills its five exactly.
    Chain(m, u + 5, 2);
    Put(m, ROOT, 5, Entry("B       BIN", ATTR_EXT, 0, 0));
    Put(m, ROOT, 6, Entry("B       BIN", 0x20, u + 5, 2 * cluster_bytes - 100));
    Put(m, ROOT, 7, Entry("C       BIN", 0x20, 0, 0));
    Put(m, card.Get("dir_last"), 2, Entry("M       BIN", 0x20, 0, 0));  // empty, in "/myfolder"
    // N in "/myfolder": the first unit of a copy of A, in the segment's third unit.
    const u32 unit = TRFS_ALLOC_UNIT / cluster_bytes, n_first = card.Get("myf_first") + 2 * unit;
    Chain(m, n_first, unit);
    Put(m, card.Get("dir_last"), 4, Entry("N       BIN", 0x20, n_first, unit * cluster_bytes));
    // A chain that no directory entry points to: these are the lost clusters.
    Chain(m, u + 10, 3);
    Chain(m, rec_first, 4);
    Put(m, dir3, first_ent3, Entry("R1         ", 0x0F, 0, 0));
    Put(m, dir3, first_ent3 + 1, Entry("R2         ", 0x0F, 0, 0));
    Put(m, dir3, first_ent3 + 2, Entry("R_000004MP4", 0x20, rec_first, 4 * cluster_bytes));
    // The locked slots follow the ring's last entry in groups of EPF. The first takes last_ent3 +
    // 1 to + 3 and the second + 4 to + 6, so the second slot's short entry is at last_ent3 + 6 and
    // its extension entries are at the two places before it.
    const u32 slot2 = last_ent3 + 2 * EPF;
    Put(m, dir3, slot2 - 2, Entry("L1         ", 0x0F, 0, 0));
    Put(m, dir3, slot2 - 1, Entry("L2         ", 0x0F, 0, 0));
    Put(m, dir3, slot2, Entry("L_000007MP4", 0x21, rec_first + 8, 0));
    // The ring of "/normal" holds R.
    seg_desc &ring = m.vol->seg[3];
    // All four positions name R's short entry, since R is both the first and the last file of the
    // ring and holds clusters.
    ring.oe = ring.le = ring.oen = ring.len = static_cast<s32>(first_ent3 + 2);
    ring.oc = rec_first;
    ring.lc = rec_first + 3;
    // Writes the ring positions set above into the snapshot with an empty record. It has to come
    // after them and before the save, or a mount of the saved card would restore the ring the
    // format left.
    EXPECT_EQ(log_reset(&m.sb, 0), TRFS_OK);
    EXPECT_TRUE(m.dev->save(base));
  }
  ~Prepared() { unlink(base.c_str()); }

  // The FAT and every directory cluster: what a replay may change. Read into `out`, whose
  // buffer the sweeps keep: they take this thousands of times, and under the address
  // sanitizer each fresh buffer of this size is new memory to map and fault in.
  void Metadata(kstub::CrashBlockDevice &dev, std::string *out) const {
    const u64 fat1 = card.Get("fat1"), fat_sectors = card.Get("fat_sectors");
    // dir_end is the sector where the cluster after the last directory cluster starts, so the
    // length is dir_end - dir_first with no correction.
    const u64 dir_first = card.ClusterSector(2), dir_end = card.ClusterSector(card.Get("dir_last") + 1);
    out->resize((fat_sectors + dir_end - dir_first) * 512);
    EXPECT_EQ(dev.read(fat1, out->data(), static_cast<u32>(fat_sectors)), 0);
    EXPECT_EQ(dev.read(dir_first, out->data() + fat_sectors * 512, static_cast<u32>(dir_end - dir_first)), 0);
  }
  // For a single snapshot, where keeping the buffer does not matter.
  std::string Metadata(kstub::CrashBlockDevice &dev) const {
    std::string out;
    Metadata(dev, &out);
    return out;
  }
};

// The bookkeeping a mount restores from the journal and a replay keeps up to date: per
// segment the free counts, the allocation cursor and the ring positions.
struct SegBooks {
  u32 fc, lc, oc, fe;
  s32 oe, le, oen, len;
  bool operator==(const SegBooks &) const = default;
};
using Books = std::vector<SegBooks>;

// Copies the values out of the mounted volume, so they can still be compared after the mount is
// gone.
Books BooksOf(const trfs2_volume &t) {
  Books b;
  for (u32 i = 0; i < t.num_seg; i++) {
    const seg_desc &s = t.seg[i];
    b.push_back({s.fc, s.lc, s.oc, s.fe, s.oe, s.le, s.oen, s.len});
  }
  return b;
}

// One line per segment, so a failed comparison shows which segment and which value differ.
std::string Describe(const Books &b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i++) {
    const SegBooks &s = b[i];
    out += "seg" + std::to_string(i) + " fc=" + std::to_string(s.fc) + " lc=" + std::to_string(s.lc) +
           " oc=" + std::to_string(s.oc) + " fe=" + std::to_string(s.fe) + " oe=" + std::to_string(s.oe) +
           " le=" + std::to_string(s.le) + " oen=" + std::to_string(s.oen) + " len=" + std::to_string(s.len) +
           "\n";
  }
  return out;
}

// Free clusters of a ring whose used run is oc..lc, without locked files: whole allocation
// units of the rest.
u32 RingFree(const seg_desc &s, u32 oc, u32 lc, u32 unit) {
  // With first_clu 100, last_clu 199 and unit 8: a run 100..121 leaves (199 - 121) + (100 - 100) =
  // 78 clusters, and a run that wraps from 150 round to 120 leaves 150 - 120 - 1 = 29. The next
  // line rounds these down to 72 and 24.
  const u32 run = oc > lc ? oc - lc - 1 : (s.last_clu - lc) + (oc - s.first_clu);
  return run - run % unit;
}

// One operation as the sweep runs it. The op fills a record, writes it, and makes its metadata
// changes in separate synced steps; it returns at once when the record write fails, so no change
// goes out without its record. The plan also says what a replay has to leave behind.
struct KindPlan {
  // Becomes the test's name in gtest, so it must be unique among the plans and hold just letters,
  // digits and underscores. A suffix tells apart two plans of the same kind.
  const char *name;
  std::function<void(SysMount &, const Prepared &)> op;
  bool rollback = false;  // the replay undoes the operation
  // The bookkeeping the replay leaves, from what the mount restored before the operation
  // (unchanged when not given). Releasing a chain counts nothing here: the count of a
  // released chain is kept by the release itself.
  std::function<void(Books &, const std::vector<seg_desc> &, const Prepared &)> books = nullptr;
};

// A long name, its 8.3 alias and the entries it takes, as the operations log and write them.
struct Named {
  std::u16string text;
  u8 dos[11];
  u8 lcase;
  // An alias with a numeric tail stands for a long name; an exact 8.3 name needs no extension.
  u32 exts() const { return std::memchr(dos, '~', 11) ? static_cast<u32>((text.size() + 12) / 13) : 0; }
  // The log_name points into this object and copies nothing, so the object must outlive the use of
  // it. The names passed here are namespace constants.
  log_name Log() const {
    return log_name{reinterpret_cast<const u16 *>(text.c_str()), static_cast<u32>(text.size()), exts(), dos,
                    lcase};
  }
  // The short entry at ent and the extension entries below it, one write each.
  void Write(SysMount &m, u32 dir, u32 ent, std::array<u8, 32> short_entry) const {
    std::vector<u16> units(text.begin(), text.end());
    // Pads the name with zeros to 21 entries of 13 units, so the 13 units handed over for the last
    // extension entry are there to read whatever the name's length.
    units.resize(13 * 21, 0);
    for (u32 k = 1; k <= exts(); k++) {
      // The highest entry carries 0x40 as the mark of the last one. For a name of 24 units, k = 1
      // takes units 0 to 12, and k = 2 takes units 13 to 25 with the ordinal 0x42, the last two
      // being padding. Each entry carries the checksum of the 8.3 name, which ties it to its short
      // entry.
      std::array<u8, 32> ext{};
      dentry_init_ext(reinterpret_cast<trfs_dentry *>(ext.data()),
                      static_cast<u8>(k | (k == exts() ? 0x40 : 0)), dos_name_calc_checksum(dos),
                      units.data() + 13 * (k - 1));
      Put(m, dir, ent - k, ext);
    }
    Put(m, dir, ent, short_entry);
  }
  // Keeps the old entry's cluster, size and times and changes just what a rename touches: the 8.3
  // name, the archive bit, the case bits and the checksum.
  std::array<u8, 32> Renamed(std::array<u8, 32> e) const {
    std::memcpy(e.data(), dos, 11);
    // The bits 0x18 mark a directory or a volume label; such an entry does not get the archive
    // bit.
    if ((e[11] & 0x18) == 0) e[11] |= ATTR_ARCHIVE;
    // The two case bits belong to the old name, so they are cleared before those of the new one go
    // in. This comes before Checked, which overwrites the byte with its result.
    e[12] = static_cast<u8>((e[12] & ~0x18) | lcase | DENTRY_MARK);
    Checked(e);
    return e;
  }
};

// 13 units, which fill one extension entry exactly: (13 + 12) / 13 = 1.
const Named kLongName{u"Long File.txt", {'L', 'O', 'N', 'G', 'F', 'I', '~', '1', 'T', 'X', 'T'}, 0};
// 24 units need two extension entries, which with the short entry make the three entries of a
// recording file.
const Named kRecName{u"2024_0101_000001_F_N.mp4", {'2', '0', '2', '4', '_', '0', '~', '1', 'M', 'P', '4'}, 0};
// 16 units, so two extension entries: (16 + 12) / 13 = 2. At short entry 12 it takes entries 10 to
// 12.
const Named kNewName{u"Renamed Name.bin", {'R', 'E', 'N', 'A', 'M', 'E', '~', '1', 'B', 'I', 'N'}, 0};
const Named kCopyName{u"B Copy.bin", {'B', 'C', 'O', 'P', 'Y', '~', '1', ' ', 'B', 'I', 'N'}, 0};
// The alias has no '~', so exts() is 0 and the name is stored in the short entry alone.
const Named kShortName{u"A.BIN", {'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 'B', 'I', 'N'}, 0};

// gtest finds this by the argument's namespace and prints the plan's name; otherwise it would
// print the object's raw bytes.
void PrintTo(const KindPlan &plan, std::ostream *os) { *os << plan.name; }

// The third argument of log_begin is the record length that belongs to the kind. It has to match,
// as log_read refuses a block whose length is that of another kind. Within a plan the order of
// Put, Delete, Link and FreeChain sets the states in which a cut can leave the card.
std::vector<KindPlan> Plans() {
  return {
      {"LOG_MODIFY_ENTRY",
       [](SysMount &m, const Prepared &) {
         auto e = ReadEntry(m, ROOT, 4);
         e[11] |= ATTR_READONLY;
         Checked(e);
         log_begin(&m.sb, LOG_MODIFY_ENTRY, 988, SEG_USR, 0, 0, 0);
         // The record takes the whole new entry, so a replay can store it again whether or not the
         // Put below reached the card.
         if (log_modify_entry_write(&m.sb, 1, ROOT, 4, e.data()) != TRFS_OK) return;
         Put(m, ROOT, 4, e);
       }},
      {"LOG_FSCK_MODIFY_ENTRY",
       [](SysMount &m, const Prepared &) {
         auto a = ReadEntry(m, ROOT, 4), c = ReadEntry(m, ROOT, 7);
         a[13] = 3;
         c = Resized(c, 0, 0);
         log_begin(&m.sb, LOG_FSCK_MODIFY_ENTRY, 988, SEG_USR, 0, 0, 3);
         // Two entries go into one record, so a cut between the two Puts checks that the replay
         // carries out the whole list and not just its head.
         log_append_dentry(m.vol.get(), ROOT, 4, a.data());
         log_append_dentry(m.vol.get(), ROOT, 7, c.data());
         if (log_fsck_modify_entry_write(&m.sb) != TRFS_OK) return;
         Put(m, ROOT, 4, a);
         Put(m, ROOT, 7, c);
       }},
      {"LOG_LOCK_FILE",
       [](SysMount &m, const Prepared &p) {
         // The slot is last_ent3 + 1, the start of the first locked slot, which is still empty; R
         // moves there from the first three ring entries.
         const u32 home = p.first_ent3, slot = p.last_ent3 + Prepared::EPF - 2;
         log_begin(&m.sb, LOG_LOCK_FILE, 996, 3, p.dir3, 0, 0);
         std::array<u8, 32> e[3];
         for (u32 k = 0; k < 3; k++) {
           e[k] = ReadEntry(m, p.dir3, home + k);
           log_append_dentry(m.vol.get(), home + k, slot + k, e[k].data());
         }
         if (log_lock_file_write(&m.sb) != TRFS_OK) return;
         // The copies are written before the originals are deleted, so a cut in between leaves the
         // entries in both places and not in neither.
         for (u32 k = 0; k < 3; k++) Put(m, p.dir3, slot + k, e[k]);
         for (u32 k = 0; k < 3; k++) Delete(m, p.dir3, home + k);
       }},
      {"LOG_UNLOCK_FILE",
       [](SysMount &m, const Prepared &p) {
         // The other direction: L goes from the second locked slot, last_ent3 + 4 to + 6, to the
         // ring entries straight after R's three.
         const u32 home = p.first_ent3 + Prepared::EPF, slot = p.last_ent3 + 2 * Prepared::EPF - 2;
         log_begin(&m.sb, LOG_UNLOCK_FILE, 996, 3, p.dir3, 0, 0);
         std::array<u8, 32> e[3];
         for (u32 k = 0; k < 3; k++) {
           e[k] = ReadEntry(m, p.dir3, slot + k);
           log_append_dentry(m.vol.get(), home + k, slot + k, e[k].data());
         }
         if (log_unlock_file_write(&m.sb, p.rec_first + 8, FAT_EOC) != TRFS_OK) return;
         for (u32 k = 0; k < 3; k++) Put(m, p.dir3, home + k, e[k]);
         for (u32 k = 0; k < 3; k++) Delete(m, p.dir3, slot + k);
       }},
      {"LOG_FSCK_DELETE_ENTRIES",
       [](SysMount &m, const Prepared &) {
         log_begin(&m.sb, LOG_FSCK_DELETE_ENTRIES, 672, SEG_USR, 0, 0, 0);
         // Names the short entry and the number of entries that end there: 6 and 2 stand for
         // entries 6 and 5, as the two deletions below show.
         if (log_fsck_delete_entries_write(&m.sb, ROOT, 6, 2) != TRFS_OK) return;
         Delete(m, ROOT, 6);
         Delete(m, ROOT, 5);
       }},
      {"LOG_FSCK_TRUNC_CLU_CHAIN",
       [](SysMount &m, const Prepared &p) {
         log_begin(&m.sb, LOG_FSCK_TRUNC_CLU_CHAIN, 664, SEG_USR, 0, 0, 0);
         // A's chain is cut behind its third cluster. The clusters u+3 and u+4 keep their links,
         // so they stay allocated without an owner, and no bookkeeping changes.
         if (log_fsck_trunc_clu_chain_write(&m.sb, p.u + 2) != TRFS_OK) return;
         Link(m, p.u + 2, FAT_EOC);
       }},
      {"LOG_FSCK_LOST_CLUSTERS",
       [](SysMount &m, const Prepared &p) {
         log_begin(&m.sb, LOG_FSCK_LOST_CLUSTERS, 2268, SEG_USR, 0, 0, 1);
         // Logged one by one as runs of length 1, although the three clusters are neighbours.
         for (u32 k = 0; k < 3; k++) log_append_clu_chain(m.vol.get(), p.u + 10 + k, 1);
         if (log_fsck_lost_clusters_write(&m.sb) != TRFS_OK) return;
         for (u32 k = 0; k < 3; k++) Link(m, p.u + 10 + k, FAT_FREE);
       },
       false, [](Books &b, const auto &, const Prepared &) { b[SEG_USR].fc += 3; }},
      {"LOG_FSCK_FREE_CLU_CHAIN",
       [](SysMount &m, const Prepared &p) {
         log_begin(&m.sb, LOG_FSCK_FREE_CLU_CHAIN, 4068, SEG_USR, 0, 0, 0);
         log_append_clu_chain(m.vol.get(), p.u + 10, 3);
         if (log_fsck_free_clu_chain_write(&m.sb, p.u + 5) != TRFS_OK) return;
         for (u32 k = 0; k < 3; k++) Link(m, p.u + 10 + k, FAT_FREE);
         // B's chain is released after the logged run. The plan adds 3 to fc for the run u+10 to
         // u+12; B's two clusters are a released chain and add nothing to the expected count.
         FreeChain(m, p.u + 5, ~0u);
       },
       false, [](Books &b, const auto &, const Prepared &) { b[SEG_USR].fc += 3; }},
      {"LOG_FSCK_REMOVE",
       [](SysMount &m, const Prepared &p) {
         log_begin(&m.sb, LOG_FSCK_REMOVE, 688, SEG_USR, 0, 0, 0);
         if (log_fsck_remove_write(&m.sb, ROOT, 6, 2, p.u + 5, SEG_USR) != TRFS_OK) return;
         Delete(m, ROOT, 6);
         Delete(m, ROOT, 5);
         FreeChain(m, p.u + 5, ~0u);
       }},
      {"LOG_FREE_CLU_CHAIN",
       [](SysMount &m, const Prepared &p) {
         log_begin(&m.sb, LOG_FREE_CLU_CHAIN, 4068, SEG_USR, 0, 0, 0);
         log_append_clu_chain(m.vol.get(), p.u, 5);
         // A's clusters stand in the record twice, as the run appended above and as the chain
         // starting here with its length. The expected count rises by 5 and not by 10, so the
         // replay must count them once.
         const u32 clus[] = {p.u}, counts[] = {5};
         if (log_free_clu_chain_write(&m.sb, 1, clus, counts) != TRFS_OK) return;
         for (u32 k = 0; k < 5; k++) Link(m, p.u + k, FAT_FREE);
       },
       false, [](Books &b, const auto &, const Prepared &) { b[SEG_USR].fc += 5; }},
      {"LOG_REMOVE",
       [](SysMount &m, const Prepared &p) {
         log_begin(&m.sb, LOG_REMOVE, 688, SEG_USR, 0, 0, 0);
         if (log_remove_write(&m.sb, ROOT, 4, 1, p.u, 5, SEG_NONE) != TRFS_OK) return;
         Delete(m, ROOT, 4);
         FreeChain(m, p.u, 5);
       }},
      {"LOG_TRUNC_FILE",
       [](SysMount &m, const Prepared &p) {
         // Ten bytes short of two clusters, so the file still needs both: u+1 becomes the last
         // cluster, and the three from u+2 on are released.
         const u32 size = 2 * p.cluster_bytes - 10;
         log_begin(&m.sb, LOG_TRUNC_FILE, 684, SEG_USR, 0, 0, 0);
         if (log_trunc_file_write(&m.sb, ROOT, 4, size, p.u + 1, p.u + 2, 3) != TRFS_OK) return;
         Put(m, ROOT, 4, Resized(ReadEntry(m, ROOT, 4), p.u, size));
         Link(m, p.u + 1, FAT_EOC);
         FreeChain(m, p.u + 2, ~0u);
       }},
      {"LOG_CREATE_FILE_user_folder",
       [](SysMount &m, const Prepared &) {
         log_begin(&m.sb, LOG_CREATE_FILE, 1200, SEG_USR, 0, 0, 0);
         if (log_create_file_write(&m.sb, ROOT, 9, kLongName.Log()) != TRFS_OK) return;
         trfs_tm now;
         // The suite holds the clock still, so these stamps equal those a replay writes when it
         // builds the entry from the logged name.
         tm_current2(&now);
         std::array<u8, 32> e{};
         dentry_init(reinterpret_cast<trfs_dentry *>(e.data()), ENTRY_FILE, &now, 0, 0, kLongName.dos, 0);
         kLongName.Write(m, ROOT, 9, e);
       }},
      {"LOG_CREATE_FILE_recording_folder",
       [](SysMount &m, const Prepared &p) {
         // The short entry of the ring's third group, first_ent3 + 8. The name's two extension
         // entries take + 7 and + 6, which fills the group. The plan is marked as rolled back: the
         // replay has to remove the new file and not complete it.
         const u32 ent = p.first_ent3 + 3 * Prepared::EPF - 1;
         log_begin(&m.sb, LOG_CREATE_FILE, 1200, 3, 0, 0, 0);
         if (log_create_file_write(&m.sb, p.dir3, ent, kRecName.Log()) != TRFS_OK) return;
         trfs_tm now;
         tm_current2(&now);
         std::array<u8, 32> e{};
         dentry_init(reinterpret_cast<trfs_dentry *>(e.data()), ENTRY_FILE, &now, 0, 0, kRecName.dos, 0);
         kRecName.Write(m, p.dir3, ent, e);
       },
       true},
      {"LOG_RENAME",
       [](SysMount &m, const Prepared &) {
         // Read before the record is written, because the record carries the old entry and the
         // renamed one is made from it.
         const auto old = ReadEntry(m, ROOT, 6);
         log_begin(&m.sb, LOG_RENAME, 1248, SEG_USR, 0, 0, 0);
         if (log_rename_write(&m.sb, ROOT, 12, 6, 2, kNewName.Log(), old.data()) != TRFS_OK) return;
         // The new name goes to entries 10 to 12 before entries 6 and 5 are deleted, so at a cut
         // in between both names are there and the record tells the replay which to drop.
         kNewName.Write(m, ROOT, 12, kNewName.Renamed(old));
         Delete(m, ROOT, 6);
         Delete(m, ROOT, 5);
       }},
      {"LOG_MOVE",
       [](SysMount &m, const Prepared &p) {
         const u32 myf = p.card.Get("dir_last");
         const auto old = ReadEntry(m, ROOT, 4);
         log_begin(&m.sb, LOG_MOVE, 1248, SEG_USR, 0, 0, 0);
         if (log_move_write(&m.sb, ROOT, myf, 2, 4, 1, kShortName.Log(), old.data()) != TRFS_OK) return;
         // This name needs no extension entry, so the move comes down to one entry written in the
         // target folder and one deleted in the root.
         kShortName.Write(m, myf, 2, kShortName.Renamed(old));
         Delete(m, ROOT, 4);
       }},
      {"LOG_FSCK_MOVE_FILE",
       [](SysMount &m, const Prepared &p) {
         const u32 old_ent = p.first_ent3 + 2;
         const auto old = ReadEntry(m, p.dir3, old_ent);
         log_begin(&m.sb, LOG_FSCK_MOVE_FILE, 1248, SEG_USR, 0, 0, 0);
         if (log_fsck_move_file_write(&m.sb, p.dir3, 12, old_ent, 3, 3, kNewName.Log(), old.data()) != TRFS_OK)
           return;
         kNewName.Write(m, ROOT, 12, kNewName.Renamed(old));
         // Takes the ring's one file out of its folder. The plan gives no bookkeeping change, so
         // the ring positions are expected to stay as mounted after the check's replay.
         for (u32 k = 0; k < 3; k++) Delete(m, p.dir3, old_ent - k);
       }},
      {"LOG_FSCK_RELOC_FILE",
       [](SysMount &m, const Prepared &p) {
         // Moves A's first cluster to u+30. The record names the old and new cluster and the
         // successor u+1, the three values needed to rebuild the links below.
         const u32 old_clu = p.u, new_clu = p.u + 30;
         log_begin(&m.sb, LOG_FSCK_RELOC_FILE, 1260, SEG_USR, 0, 0, 0);
         if (log_fsck_reloc_file_write(&m.sb, ROOT, 4, old_clu, new_clu, p.u + 1, 0) != TRFS_OK) return;
         const u32 blocks = 1u << m.vol->clu_blk_bits;
         (void)multi_sector_read_n_write(&m.sb, clu_to_block(m.vol.get(), old_clu),
                                         clu_to_block(m.vol.get(), new_clu), blocks);
         // The data was copied first, so freeing the old cluster loses nothing. The entry is
         // switched to the new cluster last; until then it still names the freed one, and a cut
         // there needs the replay.
         Link(m, old_clu, FAT_FREE);
         Link(m, new_clu, p.u + 1);
         const auto e = ReadEntry(m, ROOT, 4);
         Put(m, ROOT, 4, Resized(e, new_clu, le32_load(&e[28])));
       },
       false, [](Books &b, const auto &, const Prepared &p) {
         b[SEG_USR].lc = p.u + 30;
         // The new cluster is counted as taken, while the release of the old one is not counted
         // here, so the net change is -1 although A still has five clusters.
         b[SEG_USR].fc -= 1;
       }},
      {"LOG_FSCK_COPY_CLU_CHAIN",
       [](SysMount &m, const Prepared &p) {
         // A's clusters u+1 and u+2 move to u+40 and u+41, between u and u+3.
         log_begin(&m.sb, LOG_FSCK_COPY_CLU_CHAIN, 3884, SEG_USR, p.u, p.u + 1, 0);
         // After the first source, u+1, given to log_begin, the list goes in pairs: the source
         // that follows with count 1, then the target of the current source with count 0. So u+1
         // goes to u+40 with u+2 next, and u+2 goes to u+41 with u+3 next, where the copying ends.
         log_append_clu_chain(m.vol.get(), p.u + 2, 1);
         log_append_clu_chain(m.vol.get(), p.u + 40, 0);
         log_append_clu_chain(m.vol.get(), p.u + 3, 1);
         log_append_clu_chain(m.vol.get(), p.u + 41, 0);
         if (log_fsck_copy_clu_chain_write(&m.sb, 0) != TRFS_OK) return;
         const u32 blocks = 1u << m.vol->clu_blk_bits;
         // The last cluster already in place. The first round links u to u+40, the second u+40 to
         // u+41, and the line after the loop joins u+41 to u+3, which gives the chain u, u+40,
         // u+41, u+3, u+4.
         u32 prev = p.u;
         for (u32 k = 0; k < 2; k++) {
           (void)multi_sector_read_n_write(&m.sb, clu_to_block(m.vol.get(), p.u + 1 + k),
                                           clu_to_block(m.vol.get(), p.u + 40 + k), blocks);
           Link(m, p.u + 1 + k, FAT_FREE);
           Link(m, prev, p.u + 40 + k);
           prev = p.u + 40 + k;
         }
         Link(m, prev, p.u + 3);
       },
       false, [](Books &b, const auto &, const Prepared &p) {
         b[SEG_USR].lc = p.u + 41;
         b[SEG_USR].fc -= 2;
       }},
      {"LOG_COPY_FILE",
       [](SysMount &m, const Prepared &p) {
         // B (two clusters) copied into "/myfolder" as its first file.
         const u32 myf = p.card.Get("dir_last"), dst = p.card.Get("myf_first");
         const u32 ent = 3;
         const auto src = ReadEntry(m, ROOT, 6);
         // The copy keeps B's size, which comes from the entry on the card and so includes its
         // partly filled last cluster.
         const u32 size = le32_load(&src[28]);
         log_begin(&m.sb, LOG_COPY_FILE, 1260, SEG_MYF, 0, 0, 0);
         if (log_copy_file_write(&m.sb, ROOT, myf, ent, kCopyName.Log(), size, size, p.u + 5, dst,
                                 FAT_EOC, 2, src.data()) != TRFS_OK)
           return;
         (void)multi_sector_read_n_write(&m.sb, clu_to_block(m.vol.get(), p.u + 5),
                                         clu_to_block(m.vol.get(), dst), 2u << m.vol->clu_blk_bits);
         // Not synced on its own; the first Put inside Write sends the chain to the card with the
         // first new entry.
         Chain(m, dst, 2);
         kCopyName.Write(m, myf, ent, kCopyName.Renamed(Resized(src, dst, size)));
       },
       false, [](Books &b, const auto &, const Prepared &p) {
         b[SEG_MYF].lc = p.card.Get("myf_first") + 1;
         // The copy uses two clusters, but this segment hands out space in whole allocation units,
         // so the free count drops by a full unit while lc stops at the second cluster.
         b[SEG_MYF].fc -= TRFS_ALLOC_UNIT / p.cluster_bytes;
       }},
      {"LOG_COPY_CLU_CHAIN",
       [](SysMount &m, const Prepared &p) {
         // The copy of A into N goes on: A's fifth cluster to the unit after N's first.
         const u32 myf = p.card.Get("dir_last"), unit = TRFS_ALLOC_UNIT / p.cluster_bytes;
         // d0 is the start of N's unit as the prepared card has it, d1 the start of the next unit.
         // The link between them leaves from the last cluster of N's unit, d0 + unit - 1.
         const u32 d0 = p.card.Get("myf_first") + 2 * unit, d1 = d0 + unit;
         log_begin(&m.sb, LOG_COPY_CLU_CHAIN, 3884, SEG_MYF, d0, p.u + 4, 0);
         // The source u+4 is A's last cluster, so FAT_EOC stands in the place of the next source.
         log_append_clu_chain(m.vol.get(), FAT_EOC, 1);
         log_append_clu_chain(m.vol.get(), d1, 0);
         if (log_copy_clu_chain_write(&m.sb, myf, 4, 5 * p.cluster_bytes, 5 * p.cluster_bytes, 1) != TRFS_OK)
           return;
         Link(m, d0 + unit - 1, d1);
         (void)multi_sector_read_n_write(&m.sb, clu_to_block(m.vol.get(), p.u + 4),
                                         clu_to_block(m.vol.get(), d1), 1u << m.vol->clu_blk_bits);
         Link(m, d1, FAT_EOC);
         const auto e = ReadEntry(m, myf, 4);
         Put(m, myf, 4, Resized(e, d0, 5 * p.cluster_bytes));
       },
       false, [](Books &b, const auto &, const Prepared &p) {
         const u32 unit = TRFS_ALLOC_UNIT / p.cluster_bytes;
         // Equal to d1: two units up to N's start and one more for N's first unit.
         b[SEG_MYF].lc = p.card.Get("myf_first") + 3 * unit;
         b[SEG_MYF].fc -= unit;
       }},
      {"LOG_WRITE_FILE_recording_folder",
       [](SysMount &m, const Prepared &p) {
         // R (four clusters) grows by two runs of four clusters, eight and sixteen clusters on.
         const u32 r = p.rec_first, size = 12 * p.cluster_bytes;
         // The last two values give the current end of R's chain, r + 3, and the number of runs
         // about to be appended.
         log_begin(&m.sb, LOG_WRITE_FILE, 3900, 3, FAT_EOC, r + 3, 2);
         log_append_clu_chain(m.vol.get(), r + 8, 4);
         log_append_clu_chain(m.vol.get(), r + 16, 4);
         if (log_write_file_write(&m.sb, p.dir3, p.first_ent3 + 2, size, r, 1) != TRFS_OK) return;
         Link(m, r + 3, r + 8);
         // The first run ends by pointing to the second: r+8, r+9 and r+10 go to their neighbours
         // and r+11 goes to r+16. The Chain below closes the second run with FAT_EOC.
         for (u32 k = 0; k < 4; k++) (void)fat_write(&m.sb, r + 8 + k, k < 3 ? r + 9 + k : r + 16);
         Chain(m, r + 16, 4);
         (void)fs_sync(&m.sb);
         Put(m, p.dir3, p.first_ent3 + 2, Resized(ReadEntry(m, p.dir3, p.first_ent3 + 2), r, size));
       },
       false, [](Books &b, const auto &g, const Prepared &p) {
         b[3].lc = p.rec_first + 19;
         // The used run goes from R's first cluster to r + 19, so the gaps at r+4 to r+7 and r+12
         // to r+15 count as used. That is why the count is worked out from the ring and not
         // lowered by the eight clusters written.
         b[3].fc = RingFree(g[3], b[3].oc, b[3].lc, TRFS_ALLOC_UNIT / p.cluster_bytes);
       }},
      {"LOG_REMOVE_recording_folder",
       [](SysMount &m, const Prepared &p) {
         const u32 ent = p.first_ent3 + 2;
         log_begin(&m.sb, LOG_REMOVE, 688, 3, 0, 0, 0);
         if (log_remove_write(&m.sb, p.dir3, ent, 3, p.rec_first, 4, 0) != TRFS_OK) return;
         for (u32 k = 0; k < 3; k++) Delete(m, p.dir3, ent - k);
         FreeChain(m, p.rec_first, 4);
       },
       false, [](Books &b, const auto &g, const Prepared &) {
         // R was the ring's one file, so the ring is empty again: the whole segment is free, and
         // each position stands one below the first cluster or entry, which means none.
         b[3] = {g[3].num_clus, g[3].first_clu - 1, g[3].first_clu - 1, g[3].num_ents,
                 static_cast<s32>(g[3].first_ent) - 1, static_cast<s32>(g[3].first_ent) - 1,
                 static_cast<s32>(g[3].first_ent) - 1, static_cast<s32>(g[3].first_ent) - 1};
       }},
      {"LOG_AUTO_REMOVE_FILE",
       [](SysMount &m, const Prepared &p) {
         // The oldest file is removed to make room. The record carries the file's chain as lists,
         // here with one first cluster and a count of 4, and the ring has to end up as empty as
         // after LOG_REMOVE.
         const u32 ent = p.first_ent3 + 2, clus[] = {p.rec_first}, counts[] = {4};
         log_begin(&m.sb, LOG_AUTO_REMOVE_FILE, 880, 3, 0, 0, 0);
         if (log_auto_remove_file_write(&m.sb, p.dir3, ent, 3, 1, 0, clus, counts) != TRFS_OK) return;
         for (u32 k = 0; k < 3; k++) Delete(m, p.dir3, ent - k);
         FreeChain(m, p.rec_first, 4);
       },
       false, [](Books &b, const auto &g, const Prepared &) {
         b[3] = {g[3].num_clus, g[3].first_clu - 1, g[3].first_clu - 1, g[3].num_ents,
                 static_cast<s32>(g[3].first_ent) - 1, static_cast<s32>(g[3].first_ent) - 1,
                 static_cast<s32>(g[3].first_ent) - 1, static_cast<s32>(g[3].first_ent) - 1};
       }},
      {"LOG_TRUNC_FILE_recording_folder",
       [](SysMount &m, const Prepared &p) {
         // Two full clusters remain, so r + 1 becomes the end and the two from r + 2 are released;
         // the plan expects lc to move back to r + 1 and the free count to follow from the shorter
         // run.
         const u32 ent = p.first_ent3 + 2, r = p.rec_first, size = 2 * p.cluster_bytes;
         log_begin(&m.sb, LOG_TRUNC_FILE, 684, 3, 0, 0, 0);
         if (log_trunc_file_write(&m.sb, p.dir3, ent, size, r + 1, r + 2, 2) != TRFS_OK) return;
         Put(m, p.dir3, ent, Resized(ReadEntry(m, p.dir3, ent), r, size));
         Link(m, r + 1, FAT_EOC);
         FreeChain(m, r + 2, 2);
       },
       false, [](Books &b, const auto &g, const Prepared &p) {
         b[3].lc = p.rec_first + 1;
         b[3].fc = RingFree(g[3], b[3].oc, b[3].lc, TRFS_ALLOC_UNIT / p.cluster_bytes);
       }},
      {"LOG_FREE_CLU_CHAIN_recording_folder",
       [](SysMount &m, const Prepared &p) {
         // R's chain after its entries went: the run is freed in the FAT, then the chain.
         log_begin(&m.sb, LOG_FREE_CLU_CHAIN, 4068, 3, 0, 0, 0);
         log_append_clu_chain(m.vol.get(), p.rec_first, 4);
         const u32 clus[] = {p.rec_first}, counts[] = {4};
         if (log_free_clu_chain_write(&m.sb, 1, clus, counts) != TRFS_OK) return;
         // The plan gives no bookkeeping change. Unlike the user-folder plan of this kind, which
         // adds 5 to fc, releasing a recording run is expected to leave the segment's values as
         // mounted.
         for (u32 k = 0; k < 4; k++) Link(m, p.rec_first + k, FAT_FREE);
       }},
      {"LOG_FSCK_REMOVE_recording_folder",
       [](SysMount &m, const Prepared &p) {
         const u32 ent = p.first_ent3 + 2;
         log_begin(&m.sb, LOG_FSCK_REMOVE, 688, 3, 0, 0, 0);
         // The check's own removal, with the same deletions as LOG_REMOVE in this folder but no
         // bookkeeping change: the ring is expected to keep its positions.
         if (log_fsck_remove_write(&m.sb, p.dir3, ent, 3, p.rec_first, 3) != TRFS_OK) return;
         for (u32 k = 0; k < 3; k++) Delete(m, p.dir3, ent - k);
         FreeChain(m, p.rec_first, ~0u);
       }},
      {"LOG_WRITE_FILE_myfolder",
       [](SysMount &m, const Prepared &p) {
         // An empty file of "/myfolder" grows by two allocation units and ends in the second.
         const u32 myf = p.card.Get("dir_last"), first = p.card.Get("myf_first");
         const u32 unit = TRFS_ALLOC_UNIT / p.cluster_bytes;
         // With a unit of 4 clusters this is 6 clusters less 5 bytes. The file ends in cluster
         // first + 5, and first + 6 and first + 7 are given back at the end.
         const u32 size = (unit + unit / 2) * p.cluster_bytes - 5;
         log_begin(&m.sb, LOG_WRITE_FILE, 3900, SEG_MYF, FAT_EOC, FAT_EOC, 2);
         log_append_clu_chain(m.vol.get(), first, unit);
         log_append_clu_chain(m.vol.get(), first + unit, unit);
         if (log_write_file_write(&m.sb, myf, 2, size, first, 0) != TRFS_OK) return;
         // Both units are chained as a whole first; the link at the last used cluster is then cut,
         // and the rest of the second unit is freed after the entry is written.
         Chain(m, first, 2 * unit);
         (void)fs_sync(&m.sb);
         const u32 last = first + unit + unit / 2 - 1;
         Link(m, last, FAT_EOC);
         Put(m, myf, 2, Resized(ReadEntry(m, myf, 2), first, size));
         FreeChain(m, last + 1, ~0u);
       },
       false, [](Books &b, const auto &, const Prepared &p) {
         const u32 unit = TRFS_ALLOC_UNIT / p.cluster_bytes;
         b[SEG_MYF].lc = p.card.Get("myf_first") + unit + unit / 2 - 1;
         // Both units count as taken, although the tail of the second was released again: a partly
         // used unit is not free for others.
         b[SEG_MYF].fc -= 2 * unit;
       }},
      {"LOG_WRITE_FILE",
       [](SysMount &m, const Prepared &p) {
         const u32 first = p.u + 20, size = 3 * p.cluster_bytes - 7;
         log_begin(&m.sb, LOG_WRITE_FILE, 3900, SEG_USR, FAT_EOC, FAT_EOC, 3);
         // Three neighbouring clusters logged as three runs of one, the way the user segment takes
         // single clusters. C was empty, so there is no old chain end to link from and log_begin
         // gets FAT_EOC.
         for (u32 k = 0; k < 3; k++) log_append_clu_chain(m.vol.get(), first + k, 1);
         if (log_write_file_write(&m.sb, ROOT, 7, size, first, 0) != TRFS_OK) return;
         for (u32 k = 0; k < 3; k++) Link(m, first + k, k < 2 ? first + k + 1 : FAT_EOC);
         Put(m, ROOT, 7, Resized(ReadEntry(m, ROOT, 7), first, size));
       },
       false, [](Books &b, const auto &, const Prepared &p) {
         b[SEG_USR].lc = p.u + 22;
         b[SEG_USR].fc -= 3;
       }},
  };
}

class SUITE(Replay) : public testing::TestWithParam<KindPlan> {
 protected:
  // Shared by the plans, as preparing the card is slow work to repeat. The tests must treat it as
  // read-only and make their changes on devices opened from base.
  static Prepared *prepared;
  static void SetUpTestSuite() {
    kstub_set_clock(1700000000);  // creation stamps of a replayed creation match the operation's
    prepared = new Prepared();
  }
  static void TearDownTestSuite() {
    delete prepared;
    prepared = nullptr;
    kstub_release_clock();
  }
};
Prepared *SUITE(Replay)::prepared = nullptr;

// Runs as the sweep's victim, so a failed mount just ends it; the checks are made afterwards on
// the card it left.
void Operate(kstub::CrashBlockDevice &dev, const Prepared &p, const KindPlan &plan) {
  SysMount m(dev);
  u32 flag;
  if (m.MountJournal(&flag) != TRFS_OK) return;
  plan.op(m, p);
}

// An entry that holds no file, whether never used or deleted, reads as nothing: a creation
// that is undone leaves deleted entries where there were unused ones.
void NoFileAlike(std::string *state, const Prepared &p) {
  // Starts behind the FAT part, whose words must not be touched, and goes through the directory
  // clusters entry by entry. An entry starting with 0 or 0xE5 becomes 32 zero bytes, so what a
  // deletion leaves behind no longer differs from an unused entry.
  for (size_t off = p.card.Get("fat_sectors") * 512u; off + 32 <= state->size(); off += 32)
    if ((*state)[off] == '\0' || static_cast<u8>((*state)[off]) == 0xE5) std::fill_n(&(*state)[off], 32, '\0');
}
std::string NoFileAlike(std::string state, const Prepared &p) {
  NoFileAlike(&state, p);
  return state;
}

// The kind of the record on the card: LOG_NULL (the prepared card's) until the operation's
// record reached it.
u32 KindOnCard(kstub::CrashBlockDevice &dev, const Prepared &p) {
  u8 blk[LOG_BLOCK_SIZE];
  EXPECT_EQ(dev.read(p.card.Get("log_block"), blk, LOG_BLOCK_SIZE / 512), 0);
  return log_word(blk, LOG_W_KIND);
}

// Takes the metadata before and after an undisturbed run as the two permitted results, then checks
// the cards left by the cuts. Without a whole record on the card the state must be the old one;
// with one, the replay must reach the new state and its bookkeeping, and a second replay must
// leave both alone.
TEST_P(SUITE(Replay), PowerLossGivesBeforeOrAfterAndReplayIsIdempotent) {
  const KindPlan &plan = GetParam();
  const Prepared &p = *prepared;
  std::string before, after;
  Books books_before;
  std::vector<seg_desc> geometry;
  {
    kstub::CrashBlockDevice dev(p.base);
    before = p.Metadata(dev);
    {
      SysMount m(dev);
      u32 flag;
      ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
      books_before = BooksOf(*m.vol);
      // Copies of the descriptors, since the mount ends before the plans need the ring's limits to
      // work out the expected values.
      geometry.assign(m.vol->seg, m.vol->seg + m.vol->num_seg);
    }
    Operate(dev, p, plan);
    after = p.Metadata(dev);
  }
  // Guards the sweep itself: if the operation returned early or changed nothing, before and after
  // would be equal and the checks below would prove nothing.
  ASSERT_NE(before, after) << "the operation changes the metadata";
  // An undone operation has the old state as its one permitted result, with unused and deleted
  // entries made equal on both sides.
  if (plan.rollback) {
    before = NoFileAlike(before, p);
    after = before;
  }
  Books books_after = books_before;
  if (plan.books) plan.books(books_after, geometry, p);
  // The operation runs once; each mode's card after each write is laid from its trace. What
  // the checks see is the card alone (the record on it, the mount and replay of it), so each
  // distinct card is checked once: the modes leave the same card at most of their cut points.
  std::set<u64> seen;
  std::string state, again;
  const u64 writes = kstub::run_powerloss_trace(
      p.base, [&](kstub::CrashBlockDevice &dev) { Operate(dev, p, plan); }, PowerLossModes(),
      [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
          const u64 n = cut.after_write;
          SCOPED_TRACE(ModeName(cut) + ", cut after write " + std::to_string(n));
          // Must be read before the mount below, because the mount and replay work on this same
          // card and may write the journal.
          const bool recorded = KindOnCard(dev, p) != LOG_NULL;
          int rc;
          Books books;
          {
            SysMount m(dev);
            rc = m.MountAndReplay();
            // Taken inside the scope while the volume exists; the metadata is read after the
            // scope, when the mount is gone.
            books = BooksOf(*m.vol);
          }
          p.Metadata(dev, &state);
          if (plan.rollback) NoFileAlike(&state, p);
          // Three ways to have no usable record: nothing written yet, a record that was torn and
          // fails its checksum, or the old empty record still in place.
          if (n == 0 || rc == TRFS_E_CHECKSUM || !recorded) {
            // The record never reached the card whole: nothing was changed after it.
            EXPECT_TRUE(state == before) << "rc " << rc << (recorded ? "" : ", no record on the card");
            // With a refused block no snapshot is restored, so the bookkeeping is compared just
            // when the mount went through.
            if (rc == TRFS_OK) {
              EXPECT_EQ(Describe(books), Describe(books_before));
            }
            return;
          }
          EXPECT_EQ(rc, TRFS_OK);
          EXPECT_TRUE(state == after) << "replay completes the operation";
          EXPECT_EQ(Describe(books), Describe(books_after)) << "replay restores the bookkeeping";
          {
            SysMount m(dev);
            EXPECT_EQ(m.MountAndReplay(), TRFS_OK);
            EXPECT_EQ(Describe(BooksOf(*m.vol)), Describe(books)) << "a second replay";
          }
          p.Metadata(dev, &again);
          // The same levelling as for the first state, or the comparison below would differ in
          // deleted entries.
          if (plan.rollback) NoFileAlike(&again, p);
          EXPECT_TRUE(again == state) << "a second replay changes nothing";
      },
      [&](u64 card, const kstub::CrashBlockDevice::Cut &) { return seen.insert(card).second; });
  // The record and at least one metadata write; fewer would mean the trace caught no operation to
  // cut.
  EXPECT_GE(writes, 2u);
}

INSTANTIATE(Kinds, SUITE(Replay), testing::ValuesIn(Plans()),
                         [](const testing::TestParamInfo<KindPlan> &info) { return std::string(info.param.name); });

// --- the block and its independent reader ------------------------------------------------------

// Every word of a block the core wrote, as the Python reader parses it from the card, and
// the reader's fields against the values the writer was given.
TEST(SUITE(JournalBlock), IndependentReaderAgreesOnEveryWord) {
  SysCard card("");
  struct Case {
    const char *name;
    std::function<void(SysMount &)> write;
    std::map<std::string, std::string> fields;
  };
  // Ten units without a terminator; the length in log_name is what ends the name.
  const u16 uni[] = {'2', '0', '2', '4', '_', 'F', '.', 'm', 'p', '4'};
  const u8 dos[11] = {'2', '0', '2', '4', '_', 'F', ' ', ' ', 'M', 'P', '4'};
  const log_name name{uni, 10, 1, dos, 0x08};
  const std::vector<Case> cases = {
      {"write file with runs",
       [](SysMount &m) {
         log_begin(&m.sb, LOG_WRITE_FILE, 3900, 3, FAT_EOC, 1234, 2);
         log_append_clu_chain(m.vol.get(), 500, 4);
         log_append_clu_chain(m.vol.get(), 900, 2);
         // The reader must give num_clus_to_free as 6, the sum of the runs 4 and 2, although no
         // argument says so.
         ASSERT_EQ(log_write_file_write(&m.sb, 4, 8, 123456, 500, 1), TRFS_OK);
       },
       {{"kind_name", "LOG_WRITE_FILE"}, {"seg", "3"}, {"dir", "4"}, {"entry", "8"}, {"size", "123456"},
        {"first_clu", "500"}, {"last_clu", "1234"}, {"num_clus_to_free", "6"}, {"pre_alloc", "1"},
        {"runs", "2"}, {"run_first", "500,900"}, {"run_len", "4,2"}}},
      {"create with a name",
       [&](SysMount &m) {
         log_begin(&m.sb, LOG_CREATE_FILE, 1200, 1, 0, 0, 0);
         ASSERT_EQ(log_create_file_write(&m.sb, 2, 9, name), TRFS_OK);
       },
       {{"kind_name", "LOG_CREATE_FILE"}, {"dir", "2"}, {"entry", "9"}, {"num_exts", "1"},
        {"name", "2024_F.mp4"}, {"dos_name", "2024_F  MP4"}, {"lcase", "8"}}},
      {"lock with entries",
       [](SysMount &m) {
         log_begin(&m.sb, LOG_LOCK_FILE, 996, 3, 4, 0, 0);
         u8 e[32];
         for (u32 k = 0; k < 3; k++) {
           // A different byte for each entry (0x41, 0x42, 0x43), so entries stored in the wrong
           // order or place show up in the word comparison.
           std::memset(e, static_cast<int>(0x41 + k), sizeof e);
           log_append_dentry(m.vol.get(), 2 + k, 26 + k, e);
         }
         ASSERT_EQ(log_lock_file_write(&m.sb), TRFS_OK);
       },
       {{"kind_name", "LOG_LOCK_FILE"}, {"dir", "4"}, {"count", "3"}, {"home", "2,3,4"},
        {"slot", "26,27,28"}}},
      {"lost clusters",
       [](SysMount &m) {
         log_begin(&m.sb, LOG_FSCK_LOST_CLUSTERS, 2268, 1, 0, 0, 1);
         // 77 and 78 are neighbours but must come back as two list items: this list does not merge
         // them into a run.
         for (u32 c : {77u, 78u, 90u}) log_append_clu_chain(m.vol.get(), c, 1);
         ASSERT_EQ(log_fsck_lost_clusters_write(&m.sb), TRFS_OK);
       },
       {{"kind_name", "LOG_FSCK_LOST_CLUSTERS"}, {"lost_pos", "1"}, {"count", "3"}, {"clusters", "77,78,90"}}},
      {"ring state and check flag",
       [](SysMount &m) {
         seg_desc &s = m.vol->seg[3];
         s.oe = static_cast<s32>(s.first_ent) + 3;
         s.le = static_cast<s32>(s.first_ent) + 9;
         s.oen = s.oe;
         s.len = s.le;
         s.oc = s.first_clu + 8;
         s.lc = s.first_clu + 63;
         // Segment 3 is locked, and the reader shows it as bit 3 of one word: 1 << 3 = 8.
         s.dir_locked = 1;
         m.vol->rec[1].newest_ent = 11;
         // Counted in bytes here and kept in mebibytes in the block, so 4321 << 20 reads back as
         // 4321.
         m.vol->write_total = u64{4321} << 20;
         ASSERT_EQ(log_reset(&m.sb, 48), TRFS_OK);
       },
       {{"kind_name", "LOG_NULL"}, {"fsck_flag", "48"}, {"dir_locked", "8"}, {"write_total_mb", "4321"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SysMount m(card.path);
    u32 flag;
    ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
    c.write(m);
    char path[] = "/tmp/trfs_journal_readXXXXXX";
    close(mkstemp(path));
    ASSERT_TRUE(m.dev->save(path));
    auto out = ParseLines(RunTool(std::string("journal --image ") + path + " --variant " +
                                        std::to_string(kVariant)));
    // Removed before the assertions, which would leave the function and the file behind on a
    // failure.
    unlink(path);
    ASSERT_EQ(out.count("w1023"), 1u) << "the reader refused the block";
    for (u32 w = 0; w < LOG_WORDS; w++)
      ASSERT_EQ(out.at(std::string("w").append(std::to_string(w))), std::to_string(log_word(m.vol->log.blk, w)))
          << "word " << w;
    // A field the reader did not print reads as an empty string here and so fails against its
    // expected value.
    for (const auto &[key, value] : c.fields) EXPECT_EQ(out[key], value) << key;
    if (std::string(c.name) == "ring state and check flag") {
      const seg_desc &s = m.vol->seg[3];
      EXPECT_EQ(out["oe3"], std::to_string(s.oe));
      EXPECT_EQ(out["lc3"], std::to_string(s.lc));
      EXPECT_EQ(out["fc1"], std::to_string(m.vol->seg[1].fc));
      EXPECT_EQ(out["g3_0"], "255,0,0,0,0,0");
      EXPECT_EQ(out["newest"].substr(0, 14), "4294967295,11,");
    }
  }
}

// --- reading the block ----------------------------------------------------------------------------

struct BlockEdit {
  SysMount &m;
  u64 sector;
  u8 blk[LOG_BLOCK_SIZE];
  explicit BlockEdit(SysMount &mount, const SysCard &card) : m(mount), sector(card.Get("log_block")) {
    EXPECT_EQ(m.dev->read(sector, blk, 8), 0);
  }
  void Set(u32 w, u32 v) { log_set_word(blk, w, v); }
  // Needed when a test aims at a check beyond the checksum. Changes to the snapshot words, which
  // the checksum does not cover, need no Seal.
  void Seal() { log_set_word(blk, LOG_W_SUM, log_calc_checksum(blk)); }
  void Store() { EXPECT_EQ(m.dev->write(sector, blk, 8), 0); }
};

TEST(SUITE(JournalRead), FreshBlockRestoresTheFormatSnapshot) {
  SysCard card("");
  SysMount m(card.path);
  // A value the journal does not give on this card, so the check below shows that the mount really
  // set the flag.
  u32 flag = 99;
  ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
  EXPECT_EQ(flag, 0u);
  const trfs2_volume &t = *m.vol;
  EXPECT_EQ(t.seg[SEG_USR].fc, card.Get("usr_fc"));
  EXPECT_EQ(t.seg[SEG_USR].lc, card.Get("usr_lc"));
  for (u32 i = SEG_FIRST_REC; i < t.num_seg; i++) {
    const seg_desc &s = t.seg[i];
    // One below the first entry is the ring's "none"; the free counts are then those of the whole
    // segment.
    EXPECT_EQ(s.oe, static_cast<s32>(s.first_ent) - 1);
    EXPECT_EQ(s.fe, s.num_ents);
    EXPECT_EQ(s.fc, s.num_clus) << "empty ring, nothing locked";
    EXPECT_EQ(s.flck.num_groups_used, 0u);
  }
  // -1 stands for no newest entry; the tool test above sees the same value as 4294967295.
  EXPECT_EQ(t.rec[0].newest_ent, -1);
}

// The block with every snapshot word 0, as the format may write it: positions below a
// segment's first entry or cluster mean none, so the rings read as empty and no group is used.
TEST(SUITE(JournalRead), ZeroSnapshotReadsAsEmptyRings) {
  SysCard card("--zero-journal");
  SysMount m(card.path);
  u32 flag = 99;
  ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
  EXPECT_EQ(flag, 0u);
  const trfs2_volume &t = *m.vol;
  EXPECT_EQ(t.seg[SEG_USR].lc, t.seg[SEG_USR].first_clu - 1);
  EXPECT_EQ(t.seg[SEG_MYF].lc, t.seg[SEG_MYF].first_clu - 1);
  for (u32 i = SEG_FIRST_REC; i < t.num_seg; i++) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const seg_desc &s = t.seg[i];
    const s32 none = static_cast<s32>(s.first_ent) - 1;
    EXPECT_EQ(s.oe, none);
    EXPECT_EQ(s.le, none);
    EXPECT_EQ(s.oen, none);
    EXPECT_EQ(s.len, none);
    EXPECT_EQ(s.oc, s.first_clu - 1);
    EXPECT_EQ(s.lc, s.first_clu - 1);
    EXPECT_EQ(s.fe, s.num_ents);
    EXPECT_EQ(s.fc, s.num_clus);
    EXPECT_EQ(s.flck.num_groups_used, 0u);
  }
  // Its empty record replays to nothing.
  SysMount again(*m.dev);
  EXPECT_EQ(again.MountAndReplay(), TRFS_OK);
}

// Damaged blocks give 9 and restore nothing; the record's counts and the snapshot's
// positions are checked before the record is printed or the snapshot used.
TEST(SUITE(JournalRead), DamagedBlocksAreRefusedBeforeUse) {
  SysCard card("");
  struct Case {
    const char *name;
    std::function<void(BlockEdit &)> damage;
    int want;
  };
  const std::vector<Case> cases = {
      {"length 659", [](BlockEdit &b) { b.Set(LOG_W_LEN, 659); b.Seal(); }, TRFS_E_CHECKSUM},
      {"length 4097", [](BlockEdit &b) { b.Set(LOG_W_LEN, 4097); b.Seal(); }, TRFS_E_CHECKSUM},
      {"checksum", [](BlockEdit &b) { b.Set(LOG_W_FSCK, 1); }, TRFS_E_CHECKSUM},
      {"magic", [](BlockEdit &b) { b.Set(LOG_W_MAGIC, 0x55555554); b.Seal(); }, TRFS_E_CHECKSUM},
      {"unknown kind", [](BlockEdit &b) { b.Set(LOG_W_KIND, 14); b.Seal(); }, TRFS_E_CHECKSUM},
      {"length of another kind",
       [](BlockEdit &b) { b.Set(LOG_W_KIND, LOG_WRITE_FILE); b.Set(LOG_W_SEG, 1); b.Seal(); }, TRFS_E_CHECKSUM},
      {"segment beyond the table",
       [](BlockEdit &b) { b.Set(LOG_W_KIND, LOG_FSCK_TRUNC_CLU_CHAIN); b.Set(LOG_W_LEN, 664); b.Set(LOG_W_SEG, 8); b.Seal(); },
       TRFS_E_CHECKSUM},
      {"lock count above 8",
       [](BlockEdit &b) {
         // Kind, length and segment are given values that fit together and the block is sealed, so
         // the count of 9 in word 168 is the one thing left to refuse. The cases with runs and
         // names below work the same way.
         b.Set(LOG_W_KIND, LOG_LOCK_FILE); b.Set(LOG_W_LEN, 996); b.Set(LOG_W_SEG, 3); b.Set(168, 9); b.Seal();
       },
       TRFS_E_CHECKSUM},
      {"runs above 400",
       [](BlockEdit &b) {
         b.Set(LOG_W_KIND, LOG_WRITE_FILE); b.Set(LOG_W_LEN, 3900); b.Set(LOG_W_SEG, 3); b.Set(172, 401); b.Seal();
       },
       TRFS_E_CHECKSUM},
      {"name longer than its field",
       [](BlockEdit &b) {
         b.Set(LOG_W_KIND, LOG_CREATE_FILE); b.Set(LOG_W_LEN, 1200); b.Set(LOG_W_SEG, 3); b.Set(168, 256); b.Seal();
       },
       TRFS_E_CHECKSUM},
      // The snapshot lies outside the checksum: its positions are checked on their own.
      {"ring entry beyond the ring", [](BlockEdit &b) { b.Set(LOG_W_RING + 0, 100000); }, TRFS_E_CHECKSUM},
      {"ring cluster beyond the segment",
       [&](BlockEdit &b) {
         // The ring words lie in six rows of eight, with one column per recording segment: rows 0
         // to 3 hold entries, rows 4 and 5 clusters, and column 1 is segment 4. The other rows get
         // valid values here, so the last cluster is what goes out of range.
         for (u32 r = 0; r < 4; r++) b.Set(LOG_W_RING + 8 * r + 1, card.Get("seg4_first_ent"));
         b.Set(LOG_W_RING + 8 * 4 + 1, card.Get("seg4_first"));
         b.Set(LOG_W_RING + 8 * 5 + 1, 0x0FFFFFF0);
       },
       TRFS_E_CHECKSUM},
      {"newest entry beyond a ring that holds files",
       [&](BlockEdit &b) {
         // The ring must hold a file for this to count: row 0 is set to the first entry, and the
         // position in row 1 is one past the last. In an empty ring the same value would be
         // ignored, as a later case shows.
         b.Set(LOG_W_RING + 0, card.Get("seg3_first_ent"));
         b.Set(LOG_W_RING + 8, card.Get("seg3_last_ent") + 1);
       },
       TRFS_E_CHECKSUM},
      {"group beyond the segment",
       [&](BlockEdit &b) {
         b.blk[LOG_B_ORDER + 15] = 0;
         b.Set(LOG_W_GFIRST + 15, card.Get("seg3_first"));
         b.Set(LOG_W_GLAST + 15, card.Get("seg3_last") + 1);
       },
       TRFS_E_CHECKSUM},
      {"group ending below its start without wrapping",
       [&](BlockEdit &b) {
         b.blk[LOG_B_ORDER + 15] = 0;
         b.Set(LOG_W_GFIRST + 15, card.Get("seg3_first") + 8);
         b.Set(LOG_W_GLAST + 15, card.Get("seg3_first") + 7);
       },
       TRFS_E_CHECKSUM},
      // Below the first entry or cluster is none: an empty ring's other positions and the
      // clusters of a ring whose files hold none are not used, whatever they hold.
      {"empty ring with stale positions",
       [&](BlockEdit &b) {
         // Row 0 is 0, below the first entry, so the ring is empty and the five huge values in the
         // other rows must neither be refused nor restored.
         for (u32 r = 0; r < 6; r++) b.Set(LOG_W_RING + 8 * r, r == 0 ? 0 : 0x7FFFFFFF);
       },
       TRFS_OK},
      {"files without clusters",
       [&](BlockEdit &b) {
         // Rows 0 and 1 say the ring holds a file, while the 0 in row 2 says that none of its
         // files has clusters. The three rows after that are then not used, and the segment counts
         // as wholly free.
         b.Set(LOG_W_RING + 0, card.Get("seg3_first_ent") + 2);
         b.Set(LOG_W_RING + 8, card.Get("seg3_first_ent") + 2);
         b.Set(LOG_W_RING + 16, 0);
         for (u32 r = 3; r < 6; r++) b.Set(LOG_W_RING + 8 * r, 0x7FFFFFFF);
       },
       TRFS_OK},
      {"group order 7",
       [&](BlockEdit &b) {
         // The clusters are valid ones of segment 3, so the order number itself must be what gets
         // the block refused.
         b.blk[LOG_B_ORDER + 15] = 7;
         b.Set(LOG_W_GFIRST + 15, card.Get("seg3_first"));
         b.Set(LOG_W_GLAST + 15, card.Get("seg3_first") + 7);
       },
       TRFS_E_CHECKSUM},
      {"free clusters above the segment", [](BlockEdit &b) { b.Set(LOG_W_FC012 + 1, 0x7FFFFFFF); }, TRFS_E_CHECKSUM},
      {"pending check record",
       [](BlockEdit &b) { b.Set(LOG_W_KIND, LOG_FSCK_TRUNC_CLU_CHAIN); b.Set(LOG_W_LEN, 664); b.Set(LOG_W_SEG, 1); b.Seal(); },
       TRFS_E_PENDING_CHECK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SysMount m(card.path);
    // Mounts the tables without the journal, because the block is damaged after this and log_read
    // is then called directly.
    ASSERT_EQ(m.MountTables(), TRFS_OK);
    BlockEdit edit(m, card);
    c.damage(edit);
    edit.Store();
    u32 flag = 99;
    EXPECT_EQ(log_read(&m.sb, &flag), c.want);
    if (c.want == TRFS_E_CHECKSUM) {
      // A refused block must leave the caller's flag and the volume as they were. The pending
      // check record, in contrast, has a sound snapshot, so it takes the other branch and its
      // values are expected to be restored.
      EXPECT_EQ(flag, 99u) << "no check state given";
      EXPECT_EQ(m.vol->seg[SEG_USR].fc, 0u) << "nothing restored";
    } else {
      EXPECT_EQ(flag, 0u);
      const seg_desc &s = m.vol->seg[3];
      EXPECT_EQ(s.oen, static_cast<s32>(s.first_ent) - 1) << "no file holds clusters";
      EXPECT_EQ(s.oc, s.first_clu - 1);
      EXPECT_EQ(s.lc, s.first_clu - 1);
      EXPECT_EQ(s.fc, s.num_clus);
    }
  }
}

// Any flipped byte of the words the checksum covers (the head and the pending record) is
// refused; the snapshot words outside it are checked by their limits instead.
TEST(SUITE(JournalRead), FlippedByteOfTheRecordIsRefused) {
  SysCard card("");
  u8 good[LOG_BLOCK_SIZE];
  {
    SysMount m(card.path);
    u32 flag;
    ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
    log_begin(&m.sb, LOG_WRITE_FILE, 3900, 3, FAT_EOC, FAT_EOC, 1);
    log_append_clu_chain(m.vol.get(), m.vol->seg[3].first_clu, 4);
    ASSERT_EQ(log_write_file_write(&m.sb, 4, 4, 1000, m.vol->seg[3].first_clu, 1), TRFS_OK);
    std::memcpy(good, m.vol->log.blk, sizeof good);
  }
  std::vector<u32> bytes;
  for (u32 b = 0; b < 20; b++) bytes.push_back(b);
  // The step of 37 is one more than a multiple of four, so successive samples move through the
  // four byte positions of a word, up to the record's length of 3900.
  for (u32 b = 4 * LOG_W_REC; b < 3900; b += 37) bytes.push_back(b);
  // The checksum word itself, whose damage must show as well as that of the words it covers.
  bytes.push_back(4 * LOG_W_SUM + 3);
  for (u32 b : bytes) {
    SCOPED_TRACE("byte " + std::to_string(b));
    SysMount m(card.path);
    ASSERT_EQ(m.MountTables(), TRFS_OK);
    u8 blk[LOG_BLOCK_SIZE];
    std::memcpy(blk, good, sizeof blk);
    // Flips one bit, 0x40; the block is copied afresh from the good one for each byte, so errors
    // do not add up.
    blk[b] ^= 0x40;
    ASSERT_EQ(m.dev->write(card.Get("log_block"), blk, 8), 0);
    u32 flag = 99;
    EXPECT_EQ(log_read(&m.sb, &flag), TRFS_E_CHECKSUM);
  }
}

// A block written by a machine of the other byte order reads as the native one.
TEST(SUITE(JournalRead), OppositeByteOrderReadsAsNative) {
  SysCard card("");
  const u16 uni[] = {'a', 'B', 0x00E9};
  const u8 dos[11] = {'A', 'B', '~', '1', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const std::vector<std::function<void(SysMount &)>> records = {
      [](SysMount &m) {
        log_begin(&m.sb, LOG_WRITE_FILE, 3900, 3, FAT_EOC, 777, 2);
        log_append_clu_chain(m.vol.get(), 600, 3);
        log_append_clu_chain(m.vol.get(), 700, 1);
        ASSERT_EQ(log_write_file_write(&m.sb, 4, 5, 99999, 600, 1), TRFS_OK);
      },
      [&](SysMount &m) {
        log_begin(&m.sb, LOG_CREATE_FILE, 1200, 3, 0, 0, 0);
        ASSERT_EQ(log_create_file_write(&m.sb, 4, 7, log_name{uni, 3, 1, dos, 0}), TRFS_OK);
      },
  };
  for (const auto &record : records) {
    u8 native[LOG_BLOCK_SIZE];
    SysMount m(card.path);
    u32 flag;
    ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
    // Gives the ring four separate values, so a position that is swapped wrongly or mixed up with
    // another is seen when the block is read back.
    m.vol->seg[3].oc = m.vol->seg[3].first_clu + 4;
    m.vol->seg[3].lc = m.vol->seg[3].first_clu + 9;
    m.vol->seg[3].oe = m.vol->seg[3].oen = static_cast<s32>(m.vol->seg[3].first_ent);
    m.vol->seg[3].le = m.vol->seg[3].len = m.vol->seg[3].oe + 3;
    record(m);
    std::memcpy(native, m.vol->log.blk, sizeof native);
    // As a big-endian writer stores it: words swapped; bytes, entries and 8.3 names as
    // they are; UTF-16 units swapped as 16-bit values.
    u8 foreign[LOG_BLOCK_SIZE];
    std::memcpy(foreign, native, sizeof foreign);
    const u32 kind = log_word(native, LOG_W_KIND);
    for (u32 w = 0; w < LOG_WORDS; w++) {
      // Words 90 to 114 hold single bytes, and words 169 to 299 of a creation record hold the two
      // names. Swapping these as 32-bit words would put their bytes in the wrong order.
      const bool group_bytes = w >= 90 && w < 115;
      const bool name_bytes = kind == LOG_CREATE_FILE && w >= 169 && w < 300;
      if (group_bytes || name_bytes) continue;
      // Exchanges byte 0 with 3 and 1 with 2: the stored bytes 78 56 34 12 become 12 34 56 78. The
      // checksum word goes through this too and is not worked out again.
      for (int k = 0; k < 2; k++) std::swap(foreign[4 * w + k], foreign[4 * w + 3 - k]);
    }
    // The long name lies at bytes 676 to 1187 as 16-bit units, so its bytes are swapped in pairs.
    // The bytes from 1188 up to 1200, which hold single-byte data, stay as they are.
    if (kind == LOG_CREATE_FILE)
      for (u32 b = 676; b < 1188; b += 2) std::swap(foreign[b], foreign[b + 1]);
    log_set_word(foreign, LOG_W_MAGIC, LOG_MAGIC_SWAPPED);  // the other order's marker
    ASSERT_EQ(m.dev->write(card.Get("log_block"), foreign, 8), 0);
    SysMount again(*m.dev);
    u32 flag2 = 99;
    ASSERT_EQ(again.MountJournal(&flag2), TRFS_OK);
    EXPECT_EQ(flag2, 0u);
    for (u32 w = 0; w < LOG_WORDS; w++) {
      if (w >= 6 && w <= 8) continue;  // unused
      // The comparison takes in the marker and checksum words, so after the read the block in
      // memory must be wholly in native form.
      ASSERT_EQ(log_word(again.vol->log.blk, w), log_word(native, w)) << "word " << w;
    }
    EXPECT_EQ(again.vol->seg[3].lc, m.vol->seg[3].lc);
    EXPECT_EQ(again.vol->seg[3].oe, m.vol->seg[3].oe);
  }
}

// A replayed recording-file write with a pre-allocation commits its clusters to the empty
// ring: the file holds the oldest and newest clusters, the free count leaves them out.
TEST(SUITE(JournalRead), ReplayedRecordingWriteCommitsTheRing) {
  SysCard card("");
  SysMount m(card.path);
  u32 flag;
  ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
  const seg_desc &s = m.vol->seg[3];
  const u32 unit = TRFS_ALLOC_UNIT >> m.vol->cluster_bits;
  // The third entry of the ring's first group, where a recording file's short entry stands.
  const u32 first = s.first_clu, ent = s.first_ent + 2;
  log_begin(&m.sb, LOG_WRITE_FILE, 3900, 3, FAT_EOC, FAT_EOC, 2);
  log_append_clu_chain(m.vol.get(), first, unit);
  log_append_clu_chain(m.vol.get(), first + unit, unit);
  // The file is 100 bytes long, but the record marks a pre-allocation, so both units stay with it:
  // lc is expected at first + 2 * unit - 1 and not at the one cluster the size needs. Nothing but
  // the record is written, so what is checked below comes from the replay.
  ASSERT_EQ(log_write_file_write(&m.sb, s.dir_clu, ent, 100, first, 1), TRFS_OK);
  SysMount again(*m.dev);
  ASSERT_EQ(again.MountAndReplay(), TRFS_OK);
  const seg_desc &r = again.vol->seg[3];
  EXPECT_EQ(r.oen, static_cast<s32>(ent));
  EXPECT_EQ(r.len, static_cast<s32>(ent));
  EXPECT_EQ(r.oc, first);
  EXPECT_EQ(r.lc, first + 2 * unit - 1);
  EXPECT_EQ(r.fc, r.num_clus - 2 * unit);
  EXPECT_EQ(again.vol->last_rec_dir, s.dir_clu);
  EXPECT_EQ(again.vol->last_rec_ent, ent);
  EXPECT_EQ(fat_read(&again.sb, first + unit - 1), first + unit) << "runs chained";
  EXPECT_EQ(fat_read(&again.sb, first + 2 * unit - 1), FAT_EOC);
}

// Replays keep the ring's bookkeeping: removing the ring's only file empties it, truncating
// it moves the newest cluster.
TEST(SUITE(JournalRead), ReplayedRemovalAndTruncationKeepTheRing) {
  // A card of its own, since the shared one belongs to the replay suite.
  Prepared p;
  for (const u32 kind : {u32{LOG_REMOVE}, u32{LOG_TRUNC_FILE}}) {
    SCOPED_TRACE(log_kind_name(kind));
    SysMount m(p.base);
    u32 flag;
    ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
    const u32 ent = p.first_ent3 + 2;
    // Makes sure the mount restored R's ring; from an empty ring the removal below would pass
    // without testing anything.
    ASSERT_EQ(m.vol->seg[3].oe, static_cast<s32>(ent));
    log_begin(&m.sb, kind, log_kind_length(kind), 3, 0, 0, 0);
    if (kind == LOG_REMOVE)
      ASSERT_EQ(log_remove_write(&m.sb, p.dir3, ent, 3, p.rec_first, 4, 0), TRFS_OK);
    else
      ASSERT_EQ(log_trunc_file_write(&m.sb, p.dir3, ent, 2 * p.cluster_bytes, p.rec_first + 1,
                                     p.rec_first + 2, 2), TRFS_OK);
    SysMount again(*m.dev);
    ASSERT_EQ(again.MountAndReplay(), TRFS_OK);
    const seg_desc &r = again.vol->seg[3];
    if (kind == LOG_REMOVE) {
      EXPECT_EQ(r.oe, static_cast<s32>(r.first_ent) - 1);
      EXPECT_EQ(r.len, static_cast<s32>(r.first_ent) - 1);
      EXPECT_EQ(r.oc, r.first_clu - 1);
      EXPECT_EQ(r.fe, r.num_ents);
      EXPECT_EQ(r.fc, r.num_clus);
      EXPECT_EQ(fat_read(&again.sb, p.rec_first), FAT_FREE);
    } else {
      EXPECT_EQ(r.len, static_cast<s32>(ent));
      EXPECT_EQ(r.lc, p.rec_first + 1);
      EXPECT_EQ(fat_read(&again.sb, p.rec_first + 1), FAT_EOC);
      EXPECT_EQ(fat_read(&again.sb, p.rec_first + 2), FAT_FREE);
    }
  }
}

// A recording file's run that goes over the ring's end is released around the ring: the
// clusters after the segment's last one belong to the next segment and stay as they are.
TEST(SUITE(JournalRead), ReplayedReleaseOfAWrappingRunStaysInTheRing) {
  SysCard card("");
  SysMount m(card.path);
  u32 flag;
  ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
  const u32 first = card.Get("seg3_first"), last = card.Get("seg3_last");
  // Four clusters from last - 1 go over the ring's end: last - 1, last, first, first + 1. A
  // release that just counted upwards would free last + 1 and last + 2, where the next line puts a
  // file of segment 4.
  ASSERT_EQ(fat_chain_alloc(&m.sb, &m.vol->seg[3], last - 1, 4, FAT_EOC), TRFS_OK);
  ASSERT_EQ(fat_chain_alloc(&m.sb, &m.vol->seg[4], last + 1, 2, FAT_EOC), TRFS_OK);  // the next segment's file
  ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);
  log_begin(&m.sb, LOG_FREE_CLU_CHAIN, 4068, 3, 0, 0, 0);
  log_append_clu_chain(m.vol.get(), last - 1, 4);
  // FAT_EOC with a count of 0 names no chain, so the run appended above is the one thing to
  // release.
  const u32 clus[] = {FAT_EOC}, counts[] = {0};
  ASSERT_EQ(log_free_clu_chain_write(&m.sb, 1, clus, counts), TRFS_OK);
  SysMount again(*m.dev);
  ASSERT_EQ(again.MountAndReplay(), TRFS_OK);
  for (u32 c : {last - 1, last, first, first + 1}) EXPECT_EQ(fat_read(&again.sb, c), FAT_FREE) << c;
  EXPECT_EQ(fat_read(&again.sb, last + 1), last + 2);
  EXPECT_EQ(fat_read(&again.sb, last + 2), FAT_EOC);
}

// A replay places logged clusters and entries by their segment's ring: a run, a chain end or
// a ring entry outside the record's segment is an integrity failure that forces the check,
// and nothing but the journal's check flag is written.
TEST(SUITE(JournalRead), ReplayRefusesPositionsOutsideTheRecordsSegment) {
  SysCard card("");
  const u32 s3_first = card.Get("seg3_first"), s3_last = card.Get("seg3_last");
  const u32 dir3 = card.Get("seg3_dir"), ent3 = card.Get("seg3_first_ent") + 2;
  const u32 usr = card.Get("usr_first"), myf = card.Get("myf_first"), myf_dir = card.Get("dir_last");
  const u32 unit = TRFS_ALLOC_UNIT >> card.Get("cluster_bits");
  struct Case {
    const char *name;
    std::function<int(SysMount &)> record;
  };
  // Writes a well-formed file record with one run whose size fits its cluster count. The cases
  // change one position each, so that position is what the replay has to refuse.
  auto write_file = [](SysMount &m, u32 seg, u32 dir, u32 ent, u32 last, u32 run, u32 count) {
    log_begin(&m.sb, LOG_WRITE_FILE, 3900, seg, FAT_EOC, last, 1);
    log_append_clu_chain(m.vol.get(), run, count);
    return log_write_file_write(&m.sb, dir, ent, count << m.vol->cluster_bits, run, 0);
  };
  const std::vector<Case> cases = {
      {"recording write, run below the segment (in the one before)",
       [&](SysMount &m) {
         return write_file(m, 4, card.Get("seg4_dir"), card.Get("seg4_first_ent") + 2, FAT_EOC,
                           card.Get("seg4_first") - 100, 6);
       }},
      {"recording write, run beyond the segment",
       [&](SysMount &m) { return write_file(m, 3, dir3, ent3, FAT_EOC, s3_last + 1, 4); }},
      {"recording write, chain end in another segment",
       [&](SysMount &m) { return write_file(m, 3, dir3, ent3, usr + 3, s3_first, 4); }},
      {"recording write, entry beyond the ring",
       [&](SysMount &m) { return write_file(m, 3, dir3, card.Get("seg3_last_ent") + 1, FAT_EOC, s3_first, 4); }},
      {"myfolder write, unit in the user segment",
       [&](SysMount &m) { return write_file(m, SEG_MYF, myf_dir, 2, FAT_EOC, usr + unit, unit); }},
      {"user-folder write, cluster in myfolder",
       [&](SysMount &m) { return write_file(m, SEG_USR, 2, 7, FAT_EOC, myf, 1); }},
      {"recording removal, entry beyond the ring",
       [&](SysMount &m) {
         log_begin(&m.sb, LOG_REMOVE, 688, 3, 0, 0, 0);
         // Three entries ending at last_ent3 + 3 are the first locked slot, which lies in the same
         // directory but outside the ring. The clusters are given as 0 to keep them out of the
         // test.
         return log_remove_write(&m.sb, dir3, card.Get("seg3_last_ent") + 3, 3, 0, 0, 0);
       }},
      {"recording truncation, new end in another segment",
       [&](SysMount &m) {
         log_begin(&m.sb, LOG_TRUNC_FILE, 684, 3, 0, 0, 0);
         // Nothing is to be released here, so the new chain end in the user segment is the one
         // position out of place.
         return log_trunc_file_write(&m.sb, dir3, ent3, 100, usr + 1, FAT_EOC, 0);
       }},
      {"recording chain release, run beyond the segment",
       [&](SysMount &m) {
         log_begin(&m.sb, LOG_FREE_CLU_CHAIN, 4068, 3, 0, 0, 0);
         log_append_clu_chain(m.vol.get(), s3_last + 1, 4);
         const u32 clus[] = {FAT_EOC}, counts[] = {0};
         return log_free_clu_chain_write(&m.sb, 1, clus, counts);
       }},
      {"myfolder copy, destination in the user segment",
       [&](SysMount &m) {
         log_begin(&m.sb, LOG_COPY_CLU_CHAIN, 3884, SEG_MYF, myf, usr + 1, 0);
         log_append_clu_chain(m.vol.get(), FAT_EOC, 1);
         // The target lies in the user segment while the record belongs to "/myfolder".
         log_append_clu_chain(m.vol.get(), usr + 2 * unit, 0);
         return log_copy_clu_chain_write(&m.sb, myf_dir, 2, 100, 100, 1);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SysMount m(card.path);
    u32 flag;
    ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
    ASSERT_EQ(c.record(m), TRFS_OK);
    const u64 log_sector = card.Get("log_block");
    // Counted after the record was written, so the loop below looks just at writes the replay
    // made. Both mounts share the device, so its list holds the second mount's writes too.
    const size_t writes = m.dev->writes().size();
    SysMount again(*m.dev);
    pr_budget_reset();  // the forced-check line has a budget of one per process
    kstub_printk_capture_begin();
    EXPECT_EQ(again.MountAndReplay(), TRFS_E_IO);
    const std::string console = kstub_printk_capture_end();
    EXPECT_EQ(again.vol->vol_error, 1);
    EXPECT_NE(console.find("FSCK forced at next mount time."), std::string::npos) << console;
    for (size_t k = writes; k < m.dev->writes().size(); k++) {
      const auto &w = m.dev->writes()[k];
      EXPECT_TRUE(w.sector >= log_sector && w.sector < log_sector + LOG_BLOCK_SIZE / 512)
          << "sector " << w.sector << " written";
    }
    u8 blk[LOG_BLOCK_SIZE];
    ASSERT_EQ(m.dev->read(log_sector, blk, LOG_BLOCK_SIZE / 512), 0);
    // The flag must be on the card and not just in memory, as it has to make the next mount run
    // the check.
    EXPECT_EQ(log_word(blk, LOG_W_FSCK), LOG_FSCK_FORCED);
  }
}

// --- record start and its merge rules ---------------------------------------------------------

TEST(SUITE(JournalBegin), GrowingFileKeepsOneRecord) {
  SysCard card("");
  SysMount m(card.path);
  u32 flag;
  ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
  const u8 *blk = m.vol->log.blk;
  log_begin(&m.sb, LOG_WRITE_FILE, 3900, 3, FAT_EOC, FAT_EOC, 1);
  log_append_clu_chain(m.vol.get(), 1000, 4);
  ASSERT_EQ(log_write_file_write(&m.sb, 4, 2, 100, 1000, 0), TRFS_OK);
  const u64 writes = m.dev->writes().size();
  ASSERT_EQ(log_write_file_write(&m.sb, 4, 2, 100, 1000, 0), TRFS_OK);
  EXPECT_EQ(m.dev->writes().size(), writes) << "same first cluster and size: nothing written";
  // The same file grows: runs go on in the same record, the count of clusters to free restarts.
  log_begin(&m.sb, LOG_WRITE_FILE, 3900, 3, 1000, 1003, 1);
  EXPECT_EQ(log_word(blk, 172), 1u);
  EXPECT_EQ(log_word(blk, 170), 0u);
  EXPECT_EQ(log_word(blk, 169), FAT_EOC) << "last_clu kept while runs are logged";
  log_append_clu_chain(m.vol.get(), 1004, 4);
  EXPECT_EQ(log_word(blk, 172), 2u);
  // A growth that would pass 400 runs restarts the list after the FAT cache is flushed.
  ASSERT_EQ(fat_write(&m.sb, 1000, 1001), TRFS_OK);
  ASSERT_EQ(m.vol->fat_cache.dirty, 1);
  // Two runs are logged and 399 more are announced: 401 would pass the limit of 400, so the list
  // starts again. The new list takes 1007, the end of the second run, as last_clu.
  log_begin(&m.sb, LOG_WRITE_FILE, 3900, 3, 1000, 1007, 399);
  EXPECT_EQ(log_word(blk, 172), 0u);
  EXPECT_EQ(log_word(blk, 169), 1007u);
  EXPECT_EQ(m.vol->fat_cache.dirty, 0);
  // Another file: a new record.
  log_begin(&m.sb, LOG_WRITE_FILE, 3900, 3, 2000, 2222, 1);
  EXPECT_EQ(log_word(blk, 168), FAT_EOC);
  EXPECT_EQ(log_word(blk, 169), 2222u);
  // Any other kind after a file write syncs first.
  ASSERT_EQ(fat_write(&m.sb, 1001, FAT_EOC), TRFS_OK);
  log_begin(&m.sb, LOG_REMOVE, 688, 1, 0, 0, 0);
  EXPECT_EQ(m.vol->fat_cache.dirty, 0);
  EXPECT_EQ(log_word(blk, LOG_W_KIND), u32{LOG_REMOVE});
  EXPECT_EQ(log_word(blk, LOG_W_LEN), 688u);
}

// A full entry list restarts only after the entries it listed reached the card: at whatever
// write the power is lost, and whichever unflushed writes the card keeps, a restarted record
// on the card means the eight entries of its predecessor are there too.
TEST(SUITE(JournalBegin), RestartedListFollowsItsEntriesToTheCard) {
  SysCard card("");
  // With 32 bytes per entry, entries 20 to 28 lie at bytes 640 to 927 of the directory, inside the
  // two sectors read below.
  const u32 first = 20;
  auto entry = [](u32 k) {
    char name[24];
    std::snprintf(name, sizeof name, "FIX%05u BIN", k);
    return Entry(name, 0x20, 0, k);
  };
  auto modify = [&](SysMount &m, u32 k) {
    u32 block;
    trfs_dentry *e = dir_get_entry(&m.sb, ROOT, first + k, &block);
    if (!e) return;
    std::memcpy(e, entry(k).data(), 32);
    dir_cache_mark_dirty_and_release_blk(&m.sb, block);
  };
  auto op = [&](kstub::CrashBlockDevice &dev) {
    SysMount m(dev);
    u32 flag;
    if (m.MountJournal(&flag) != TRFS_OK) return;
    // Eight changes fill the list and the ninth makes log_begin restart it, so the order between
    // the flush and the new record is put to the test once per run.
    for (u32 k = 0; k < 9; k++) {
      log_begin(&m.sb, LOG_FSCK_MODIFY_ENTRY, 988, SEG_USR, 0, 0, 4);
      log_append_dentry(m.vol.get(), ROOT, first + k, entry(k).data());
      if (log_fsck_modify_entry_write(&m.sb) != TRFS_OK) return;
      modify(m, k);  // in the cache only, as the check changes entries
    }
    (void)fs_sync(&m.sb);
  };
  for (const auto &settings : PowerLossModes(6)) {
    SCOPED_TRACE(ModeName(settings));
    kstub::run_powerloss_linear(
        card.path, op,
        [&](kstub::CrashBlockDevice &dev, u64 n) {
          u8 blk[LOG_BLOCK_SIZE], dir[1024];
          ASSERT_EQ(dev.read(card.Get("log_block"), blk, LOG_BLOCK_SIZE / 512), 0);
          ASSERT_EQ(dev.read(card.ClusterSector(ROOT), dir, 2), 0);
          // A restarted record is known by a valid checksum, a count of 1 in word 166 and entry
          // first + 8 in word 175. The first record of the run also has a count of 1, but it names
          // entry first, so the last condition tells them apart.
          const bool restarted = log_word(blk, LOG_W_KIND) == LOG_FSCK_MODIFY_ENTRY &&
                                 log_word(blk, LOG_W_SUM) == log_calc_checksum(blk) && log_word(blk, 166) == 1 &&
                                 log_word(blk, 175) == first + 8;
          if (!restarted) return;
          // The entries differ in name and size, so a match shows that this very change arrived
          // and not that of a neighbour.
          for (u32 k = 0; k < 8; k++)
            EXPECT_EQ(std::memcmp(dir + 32 * (first + k), entry(k).data(), 32), 0)
                << "cut after write " << n << ": entry " << first + k << " of the full list";
        },
        settings);
  }
}

TEST(SUITE(JournalBegin), CheckListsRestartWhenFull) {
  SysCard card("");
  SysMount m(card.path);
  u32 flag;
  ASSERT_EQ(m.MountJournal(&flag), TRFS_OK);
  const u8 *blk = m.vol->log.blk;
  u8 e[32] = {};
  log_begin(&m.sb, LOG_FSCK_MODIFY_ENTRY, 988, 1, 0, 0, 4);
  for (u32 k = 0; k < 8; k++) log_append_dentry(m.vol.get(), 2, k, e);
  // Appending does not restart a full list by itself; that is left to the next log_begin, which
  // can flush first. The extra entry is dropped.
  log_append_dentry(m.vol.get(), 2, 9, e);
  EXPECT_EQ(log_word(blk, 166), 8u) << "a ninth entry is not logged over the record";
  log_begin(&m.sb, LOG_FSCK_MODIFY_ENTRY, 988, 1, 0, 0, 4);
  EXPECT_EQ(log_word(blk, 166), 0u) << "full: flushed and restarted";
  log_append_dentry(m.vol.get(), 2, 0, e);
  log_begin(&m.sb, LOG_FSCK_MODIFY_ENTRY, 988, 1, 0, 0, 4);
  EXPECT_EQ(log_word(blk, 166), 1u) << "not full: kept";
  log_begin(&m.sb, LOG_FSCK_LOST_CLUSTERS, 2268, 1, 0, 0, 1);
  // The cluster list has the same rule with a limit of 400: the 401st is dropped and the count
  // stays, until the next log_begin empties the list.
  for (u32 k = 0; k < 401; k++) log_append_clu_chain(m.vol.get(), 100 + k, 1);
  EXPECT_EQ(log_word(blk, 166), 400u);
  log_begin(&m.sb, LOG_FSCK_LOST_CLUSTERS, 2268, 1, 0, 0, 1);
  EXPECT_EQ(log_word(blk, 166), 0u);
}

}  // namespace
}  // namespace TRFS_NS
