// Crash-test block device: a BlockStore that keeps the card in memory (over an optional
// read-only base image, usually a sparse file), records every write in order, and can lose
// power: stop the write stream after write N, tear the last write at a 512-byte boundary,
// drop a random subset of the writes not yet flushed, and fail chosen sectors with EIO.
//
// Durability model: a write is visible to reads at once but durable only after the next
// flush; at a power cut every unflushed write reaches the card (subset mode: a random
// choice of them does), and a torn last write reaches it only up to its cut.
//
// The file system's calls come one at a time (the block layer's lock), but a test may save,
// hash or cut the card while a thread of the file system still writes: each call that reads or
// changes the card takes the device's own lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kstub/blkdev.h"

namespace kstub {

class CrashBlockDevice final : public BlockStore {
 public:
  struct Write {
    u64 seq;       // 1 for the first write since creation
    u64 sector;    // first 512-byte sector
    u32 count;     // sectors
    u64 epoch;     // number of flushes before it
  };

  // How the next power cut happens.
  struct Cut {
    u64 after_write = 0;               // writes 1..N reach the card; later ones do not
    std::optional<u32> tear_sectors;   // write N keeps only its first k sectors
    std::optional<u32> subset_seed;    // unflushed writes survive by a seeded coin each
  };

  // An empty (zeroed) card of the given size.
  explicit CrashBlockDevice(u64 size_bytes);
  // A card whose initial content is the image file (read, never written). Throws
  // std::runtime_error when the file cannot be opened.
  explicit CrashBlockDevice(const std::string &base_image);
  ~CrashBlockDevice() override;

  u64 size_bytes() const override { return size_; }
  int read(u64 sector, void *buf, u32 count) override;
  int write(u64 sector, const void *buf, u32 count) override;
  int flush() override;

  // Arms a power cut. Once write N has been accepted the device is off: that write and
  // every earlier one are settled on the card as the Cut says, and every later access
  // (writes, reads, flushes) fails with -EIO.
  void arm_cut(const Cut &cut);
  // Cuts power now, as if armed at the last accepted write.
  void cut_now(std::optional<u32> subset_seed = std::nullopt);
  bool powered_off() const { return off_; }
  // Power comes back: the card holds what survived; the write log goes on.
  void power_on();

  // Sectors in [first, first + count) fail reads (or writes) with -EIO until cleared.
  void fail_reads(u64 first, u64 count);
  void fail_writes(u64 first, u64 count);
  void clear_failures();

  const std::vector<Write> &writes() const { return log_; }
  // A write with its bytes. Once keep_trace() is called every write accepted from then on is
  // also kept with its bytes: the trace a sweep builds its cut cards from.
  struct Traced {
    Write w;
    std::vector<u8> data;
  };
  void keep_trace() { tracing_ = true; }
  const std::vector<Traced> &trace() const { return trace_; }
  u64 flushes() const { return flushes_; }
  u64 reads_done() const { return reads_; }
  // Keeps the data of every later write that touches sectors [first, first + count), so that
  // a few records can be read back (a whole trace for cut cards is keep_trace's).
  void keep_write_data(u64 first = 0, u64 count = ~u64{0}) {
    keep_data_ = true;
    keep_first_ = first;
    keep_end_ = count > ~u64{0} - first ? ~u64{0} : first + count;
  }
  // The data of write seq (1 for the first); empty when it was not kept.
  const std::vector<u8> &write_data(u64 seq) const;

  // A hash of what the card holds over its base: every sector written since creation (settled
  // or pending) with its bytes. Devices over one base whose written sectors hold the same
  // bytes hash alike, so that a sweep checks each distinct card once.
  u64 content_hash() const;

  // Writes the card content (durable and pending) to a sparse image file (which may be the
  // base image).
  bool save(const std::string &path) const;

 private:
  using Sector = std::array<u8, kSectorSize>;
  struct Pending {
    Write w;
    std::vector<u8> data;
  };
  friend std::unique_ptr<CrashBlockDevice> card_after_cut(const std::string &base, const std::vector<Traced> &trace,
                                                          const Cut &cut);
  void lay_cut(const std::vector<Traced> &trace, const Cut &cut);
  void read_sector(u64 sector, u8 *out) const;
  void settle(const Cut &cut);
  bool hits(const std::set<std::pair<u64, u64>> &ranges, u64 sector, u32 count) const;

  mutable std::mutex lock_;
  u64 size_;
  int base_fd_ = -1;
  const u8 *base_map_ = nullptr;
  std::unordered_map<u64, Sector> durable_;   // sectors written and settled
  std::unordered_map<u64, Sector> volatile_;  // sectors written since the last flush
  std::vector<Pending> pending_;              // the writes since the last flush, in order
  std::vector<Write> log_;
  bool keep_data_ = false;
  u64 keep_first_ = 0, keep_end_ = 0;
  std::vector<std::vector<u8>> data_;  // data of each write while kept (by seq - 1)
  std::optional<Cut> armed_;
  bool off_ = false;
  u64 flushes_ = 0;
  u64 reads_ = 0;
  bool tracing_ = false;
  std::vector<Traced> trace_;
  std::set<std::pair<u64, u64>> bad_reads_;   // [first, end)
  std::set<std::pair<u64, u64>> bad_writes_;
};

// Power-loss sweep: runs `op` on a fresh device over `base` to count its writes W, then for
// every cut point n = 0..W runs it again on a fresh device armed to cut after write n (with
// the given tear or subset settings), brings power back and calls `check` (device, n). The
// operation sees failing I/O after the cut, as on a card that lost power. With a subset seed,
// cut points whose write is the only one not yet flushed are left out (a clean cut at n or
// n - 1 gives the same card). With a stride k above 1 only every k-th cut point and the
// last one are visited (a sampled sweep). Returns W.
u64 run_powerloss_linear(const std::string &base, const std::function<void(CrashBlockDevice &)> &op,
                         const std::function<void(CrashBlockDevice &, u64)> &check,
                         CrashBlockDevice::Cut settings = {}, u64 stride = 1);

// The card a power cut leaves: a device over `base` that receives the writes of `trace` (kept
// by a device that started over the same base, flushes where their epochs change) until the
// cut fires as `cut` says, then comes back on. The same card as running the traced operation
// again on a device armed with `cut`, without running it.
std::unique_ptr<CrashBlockDevice> card_after_cut(const std::string &base,
                                                 const std::vector<CrashBlockDevice::Traced> &trace,
                                                 const CrashBlockDevice::Cut &cut);

// Power-loss sweep from one run: runs `op` once on a device over `base`, keeping its trace of
// W writes; then for every mode and every cut point n = 0..W builds the card that mode's cut
// after write n leaves (card_after_cut) and calls `check` (device, cut with after_write = n).
// Subset modes leave out the cut points whose write is the only one not yet flushed, as
// run_powerloss_linear does. When `wanted` is given it first sees the cut card's content hash
// (what its content_hash() gives, added up from the trace) and the cut: false skips the cut
// without building its card, so a sweep can check each distinct card once. Returns W.
u64 run_powerloss_trace(const std::string &base, const std::function<void(CrashBlockDevice &)> &op,
                        const std::vector<CrashBlockDevice::Cut> &modes,
                        const std::function<void(CrashBlockDevice &, const CrashBlockDevice::Cut &)> &check,
                        const std::function<bool(u64, const CrashBlockDevice::Cut &)> &wanted = nullptr);

}  // namespace kstub
