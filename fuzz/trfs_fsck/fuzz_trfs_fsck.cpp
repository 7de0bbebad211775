// The volume check on folders and chains as the card holds them. The input is up to three
// blocks of 4096 bytes: the first replaces the start of the root's directory, the second that
// of the first recording folder's, the third is XORed into the FAT's first block (the chains
// of every folder, system file and plain file of the card; zero bytes keep the card's FAT).
// The check runs in check-only mode, which must write nothing; when it found something, it
// repairs, then checks again. A repair that ends well leaves a card the second check calls clean, and no
// entry it kept lost a cluster of its chain to the repair.
#include <cstring>
#include <set>
#include <vector>

#include "trfs_card.h"
#include "fuzz_accept.h"

using namespace fuzz_trfs;

namespace {

constexpr size_t BLOCK = 4096;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "trfs_fsck: %s\n", what);
  std::abort();
}

u32 clusters_of(const trfs2_volume* vol, u32 size) {
  return size == 0 ? 0 : ((size - 1) >> vol->cluster_bits) + 1;
}

// Every file and folder entry reachable from the root after the repair: each chain, for as
// many clusters as the entry's size (a folder's whole chain), runs through clusters the FAT
// holds as used.
void kept_entries_keep_their_clusters(super_block* sb) {
  trfs2_volume* vol = vol_of(sb);
  std::vector<u32> folders{FIRST_CLUSTER};
  std::set<u32> seen{FIRST_CLUSTER};
  const u32 max_slots = 1u << 16;
  while (!folders.empty() && !vol->vol_error) {
    const u32 dir = folders.back();
    folders.pop_back();
    for (u32 i = 0; i < max_slots; i++) {
      trfs_dentry e;
      if (dir_entry_copy(sb, dir, i, &e) != TRFS_OK) break;
      const u8 type = dentry_get_type(&e);
      if (type == ENTRY_UNUSED) break;
      if (type != ENTRY_FILE && type != ENTRY_DIR) continue;
      if (std::memcmp(e.name, ".          ", 11) == 0 || std::memcmp(e.name, "..         ", 11) == 0) continue;
      const u32 first = dentry_get_clu0(&e);
      const u32 want = type == ENTRY_DIR ? ~0u : clusters_of(vol, le32_load(e.size));
      u32 c = first, walked = 0;
      while (walked < want && check_clu_range(vol, c, 1) && walked < vol->num_clusters) {
        const u32 next = fat_read(sb, c);
        if (next == FAT_FREE) finding("a kept entry's chain runs into a cluster the repair freed");
        walked++;
        if (next == FAT_EOC) break;
        c = next;
      }
      if (type == ENTRY_FILE && walked < want) finding("a kept file is shorter than its size after the repair");
      if (type == ENTRY_DIR && check_clu_range(vol, first, 1) && seen.insert(first).second) folders.push_back(first);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BaseCard& card = base_card("--sysfiles --mbr --p2-mib 16");
  if (size > 3 * BLOCK) return 0;
  uint8_t blocks[3 * BLOCK] = {};
  std::memcpy(blocks, data, size);
  Volume v(card);
  const u64 spc = (u64{1} << card.get("cluster_bits")) / 512;
  const u64 root = card.get("data"), normal = card.get("data") + (card.get("seg3_dir") - 2) * spc;
  if (v.dev.write(root, blocks, 8) != 0 || v.dev.write(normal, blocks + BLOCK, 8) != 0) std::abort();
  if (size > 2 * BLOCK) {
    uint8_t fat[BLOCK];
    if (v.dev.read(card.get("fat1"), fat, 8) != 0) std::abort();
    for (size_t k = 0; k < BLOCK; k++) fat[k] ^= blocks[2 * BLOCK + k];
    if (v.dev.write(card.get("fat1"), fat, 8) != 0) std::abort();
  }
  if (v.mount_tables() != TRFS_OK) return 0;
  u32 flag = 0;
  const int j = log_read(&v.sb, &flag);
  if (j == TRFS_OK || j == TRFS_E_PENDING_CHECK) {
    fuzz_accepted();
    v.vol->log_ready = 1;
    const u64 writes = v.dev.writes();
    const int checked = fs_check(&v.sb, FSCK_MODE_CHECK);
    if (v.dev.writes() != writes) finding("the check-only mode wrote to the card");
    // A card the check calls clean gives the repair nothing to do: it walks the same paths.
    if (checked == TRFS_OK && !v.vol->vol_error) {
      v.close();
      return 0;
    }
    const int repaired = fs_check(&v.sb, FSCK_MODE_REPAIR);
    if (repaired == TRFS_OK && !v.vol->vol_error) {
      kept_entries_keep_their_clusters(&v.sb);
      if (fs_check(&v.sb, FSCK_MODE_CHECK) != TRFS_OK && !v.vol->vol_error)
        finding("the check after a repair that ended well is not clean");
    }
  }
  v.close();
  return 0;
}
