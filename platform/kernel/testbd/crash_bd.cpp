// Crash-test block device (see crash_bd.h for the durability model).
#include "crash_bd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace kstub {

CrashBlockDevice::CrashBlockDevice(u64 size_bytes) : size_(size_bytes & ~u64{kSectorSize - 1}) {}

CrashBlockDevice::CrashBlockDevice(const std::string &base_image) {
  base_fd_ = ::open(base_image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (base_fd_ < 0 || ::fstat(base_fd_, &st) != 0)
    throw std::runtime_error("cannot open base image " + base_image);
  size_ = static_cast<u64>(st.st_size) & ~u64{kSectorSize - 1};
  // Mapped once: the sweeps read the same base sectors many thousand times.
  if (size_ > 0) {
    void *map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, base_fd_, 0);
    if (map != MAP_FAILED) base_map_ = static_cast<const u8 *>(map);
  }
}

CrashBlockDevice::~CrashBlockDevice() {
  if (base_map_) ::munmap(const_cast<u8 *>(base_map_), size_);
  if (base_fd_ >= 0) ::close(base_fd_);
}

void CrashBlockDevice::read_sector(u64 sector, u8 *out) const {
  if (auto it = volatile_.find(sector); it != volatile_.end()) {
    std::memcpy(out, it->second.data(), kSectorSize);
  } else if (auto d = durable_.find(sector); d != durable_.end()) {
    std::memcpy(out, d->second.data(), kSectorSize);
  } else if (base_map_) {
    std::memcpy(out, base_map_ + sector * kSectorSize, kSectorSize);
  } else if (base_fd_ < 0 ||
             ::pread(base_fd_, out, kSectorSize, static_cast<off_t>(sector * kSectorSize)) !=
                 static_cast<ssize_t>(kSectorSize)) {
    std::memset(out, 0, kSectorSize);
  }
}

bool CrashBlockDevice::hits(const std::set<std::pair<u64, u64>> &ranges, u64 sector,
                            u32 count) const {
  for (auto &[first, end] : ranges)
    if (sector < end && first < sector + count) return true;
  return false;
}

int CrashBlockDevice::read(u64 sector, void *buf, u32 count) {
  std::lock_guard<std::mutex> hold(lock_);
  if (off_ || (sector + count) * kSectorSize > size_ || hits(bad_reads_, sector, count))
    return -EIO;
  reads_++;
  for (u32 i = 0; i < count; i++) read_sector(sector + i, static_cast<u8 *>(buf) + i * kSectorSize);
  return 0;
}

int CrashBlockDevice::write(u64 sector, const void *buf, u32 count) {
  std::lock_guard<std::mutex> hold(lock_);
  if (off_ || (sector + count) * kSectorSize > size_ || hits(bad_writes_, sector, count))
    return -EIO;
  Write w{log_.size() + 1, sector, count, flushes_};
  log_.push_back(w);
  const u8 *src = static_cast<const u8 *>(buf);
  if (tracing_) trace_.push_back({w, std::vector<u8>(src, src + count * kSectorSize)});
  pending_.push_back({w, std::vector<u8>(src, src + count * kSectorSize)});
  if (keep_data_ && sector < keep_end_ && keep_first_ < sector + count) {
    data_.resize(log_.size());
    data_.back() = pending_.back().data;
  }
  for (u32 i = 0; i < count; i++)
    std::memcpy(volatile_[sector + i].data(), src + i * kSectorSize, kSectorSize);
  if (armed_ && w.seq >= armed_->after_write) settle(*armed_);
  return 0;
}

int CrashBlockDevice::flush() {
  std::lock_guard<std::mutex> hold(lock_);
  if (off_) return -EIO;
  for (auto &[sector, data] : volatile_) durable_[sector] = data;
  volatile_.clear();
  pending_.clear();
  flushes_++;
  return 0;
}

void CrashBlockDevice::settle(const Cut &cut) {
  std::mt19937 coin(cut.subset_seed.value_or(0));
  for (size_t i = 0; i < pending_.size(); i++) {
    const Pending &p = pending_[i];
    if (p.w.seq > cut.after_write) break;
    u32 keep = p.w.count;
    if (p.w.seq == cut.after_write && cut.tear_sectors) keep = std::min(keep, *cut.tear_sectors);
    if (cut.subset_seed && (coin() & 1) == 0) keep = 0;
    for (u32 s = 0; s < keep; s++)
      std::memcpy(durable_[p.w.sector + s].data(), p.data.data() + s * kSectorSize, kSectorSize);
  }
  volatile_.clear();
  pending_.clear();
  armed_.reset();
  off_ = true;
}

const std::vector<u8> &CrashBlockDevice::write_data(u64 seq) const {
  static const std::vector<u8> none;
  return seq >= 1 && seq <= data_.size() ? data_[seq - 1] : none;
}

void CrashBlockDevice::arm_cut(const Cut &cut) {
  std::lock_guard<std::mutex> hold(lock_);
  armed_ = cut;
  if (log_.size() >= cut.after_write) settle(cut);
}

void CrashBlockDevice::cut_now(std::optional<u32> subset_seed) {
  std::lock_guard<std::mutex> hold(lock_);
  Cut cut;
  cut.after_write = log_.size();
  cut.subset_seed = subset_seed;
  settle(cut);
}

void CrashBlockDevice::power_on() {
  std::lock_guard<std::mutex> hold(lock_);
  off_ = false;
}

void CrashBlockDevice::fail_reads(u64 first, u64 count) {
  std::lock_guard<std::mutex> hold(lock_);
  bad_reads_.insert({first, first + count});
}

void CrashBlockDevice::fail_writes(u64 first, u64 count) {
  std::lock_guard<std::mutex> hold(lock_);
  bad_writes_.insert({first, first + count});
}

void CrashBlockDevice::clear_failures() {
  std::lock_guard<std::mutex> hold(lock_);
  bad_reads_.clear();
  bad_writes_.clear();
}

namespace {

// A strong hash of one written sector, its number and bytes mixed word by word. A card's
// content hash is the sum over its written sectors: the order they are kept in does not
// matter, and a sweep can add it up from a trace without building the card.
u64 sector_hash(u64 sector, const u8 *d) {
  u64 h = 0x9E3779B97F4A7C15ull ^ sector;
  for (size_t off = 0; off < kSectorSize; off += sizeof(u64)) {
    u64 w;
    std::memcpy(&w, d + off, sizeof w);
    w *= 0x87C37B91114253D5ull;
    w = (w << 31) | (w >> 33);
    w *= 0x4CF5AD432745937Full;
    h ^= w;
    h = ((h << 27) | (h >> 37)) * 5 + 0x52DCE729;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

// The writes up to a cut as it leaves them, in order: fn (index in the trace, sectors kept
// from its start). Those before the last flush whole; those after it (write n's epoch) torn
// and kept by the coin as settle() does; a cut past the last write tears nothing.
template <typename Fn>
void each_settled(const std::vector<CrashBlockDevice::Traced> &trace, const CrashBlockDevice::Cut &cut, Fn fn) {
  const u64 n = std::min<u64>(cut.after_write, trace.size());
  const u64 last_epoch = n > 0 ? trace[n - 1].w.epoch : 0;
  std::mt19937 coin(cut.subset_seed.value_or(0));
  for (u64 i = 0; i < n; i++) {
    u32 keep = trace[i].w.count;
    if (trace[i].w.epoch == last_epoch) {
      if (i + 1 == cut.after_write && cut.tear_sectors) keep = std::min(keep, *cut.tear_sectors);
      if (cut.subset_seed && (coin() & 1) == 0) keep = 0;
    }
    fn(i, keep);
  }
}

}  // namespace

u64 CrashBlockDevice::content_hash() const {
  std::lock_guard<std::mutex> hold(lock_);
  u64 sum = 0;
  for (auto &[s, d] : volatile_) sum += sector_hash(s, d.data());
  for (auto &[s, d] : durable_)
    if (!volatile_.count(s)) sum += sector_hash(s, d.data());
  return sum;
}

bool CrashBlockDevice::save(const std::string &path) const {
  std::lock_guard<std::mutex> hold(lock_);
  // Written beside and renamed over, so that saving over the device's own base image works.
  const std::string tmp = path + ".saving";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size_)) == 0;
  // The base is copied in large pieces, leaving its zero runs as holes (its own holes are
  // skipped unread: the cards are mostly holes, and the sweeps save many of them); then
  // every sector written since is laid over it.
  if (base_fd_ >= 0) {
    // Kept for the next save: under the address sanitizer each fresh buffer of this size is
    // new memory to map and fault in, and the sweeps save thousands of cards.
    thread_local std::vector<u8> chunk(1 << 20);
    static const std::vector<u8> zero(1 << 20);
    for (u64 off = 0; ok && off < size_; off += chunk.size()) {
      const off_t data = ::lseek(base_fd_, static_cast<off_t>(off), SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // nothing but holes up to the end
      if (data >= 0 && static_cast<u64>(data) >= off + chunk.size()) {
        off = (static_cast<u64>(data) & ~u64{chunk.size() - 1}) - chunk.size();
        continue;
      }
      size_t len = static_cast<size_t>(std::min<u64>(chunk.size(), size_ - off));
      ssize_t n = ::pread(base_fd_, chunk.data(), len, static_cast<off_t>(off));
      if (n <= 0) break;
      if (std::memcmp(chunk.data(), zero.data(), static_cast<size_t>(n)) != 0)
        ok = ::pwrite(fd, chunk.data(), static_cast<size_t>(n), static_cast<off_t>(off)) == n;
    }
  }
  for (const auto *layer : {&durable_, &volatile_})
    for (auto &[s, d] : *layer)
      ok = ok && ::pwrite(fd, d.data(), kSectorSize, static_cast<off_t>(s * kSectorSize)) ==
                     static_cast<ssize_t>(kSectorSize);
  ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

u64 run_powerloss_linear(const std::string &base, const std::function<void(CrashBlockDevice &)> &op,
                         const std::function<void(CrashBlockDevice &, u64)> &check,
                         CrashBlockDevice::Cut settings, u64 stride) {
  u64 total;
  std::vector<CrashBlockDevice::Write> dry_writes;
  {
    CrashBlockDevice dry(base);
    op(dry);
    dry_writes = dry.writes();
    total = dry_writes.size();
  }
  for (u64 n = 0; n <= total; n++) {
    if (stride > 1 && n % stride != 0 && n != total) continue;
    // With write n the only one not flushed, losing a chosen subset is a clean cut at n or
    // n - 1: the clean sweep covers it.
    if (settings.subset_seed && n >= 1 &&
        (n == 1 || dry_writes[n - 2].epoch != dry_writes[n - 1].epoch))
      continue;
    CrashBlockDevice dev(base);
    settings.after_write = n;
    dev.arm_cut(settings);
    op(dev);
    if (!dev.powered_off()) dev.cut_now(settings.subset_seed);
    dev.power_on();
    check(dev, n);
  }
  return total;
}

std::unique_ptr<CrashBlockDevice> card_after_cut(const std::string &base,
                                                 const std::vector<CrashBlockDevice::Traced> &trace,
                                                 const CrashBlockDevice::Cut &cut) {
  auto dev = std::make_unique<CrashBlockDevice>(base);
  dev->lay_cut(trace, cut);
  return dev;
}

void CrashBlockDevice::lay_cut(const std::vector<Traced> &trace, const Cut &cut) {
  // What write() and flush() would settle, laid straight into the durable sectors in the same
  // order.
  const u64 epoch0 = trace.empty() ? 0 : trace.front().w.epoch;
  each_settled(trace, cut, [&](u64 i, u32 keep) {
    const Traced &t = trace[i];
    flushes_ = t.w.epoch - epoch0;
    log_.push_back({i + 1, t.w.sector, t.w.count, flushes_});
    for (u32 k = 0; k < keep; k++)
      std::memcpy(durable_[t.w.sector + k].data(), t.data.data() + size_t{k} * kSectorSize, kSectorSize);
  });
}

u64 run_powerloss_trace(const std::string &base, const std::function<void(CrashBlockDevice &)> &op,
                        const std::vector<CrashBlockDevice::Cut> &modes,
                        const std::function<void(CrashBlockDevice &, const CrashBlockDevice::Cut &)> &check,
                        const std::function<bool(u64, const CrashBlockDevice::Cut &)> &wanted) {
  std::vector<CrashBlockDevice::Traced> trace;
  {
    CrashBlockDevice dry(base);
    dry.keep_trace();
    op(dry);
    trace = dry.trace();
  }
  const u64 total = trace.size();
  // For `wanted`: the hash of every traced sector once, and a scratch list of the sectors a
  // cut keeps (sector, order laid) from which the last one laid on each sector counts.
  std::vector<std::vector<u64>> hashes;
  std::vector<std::pair<u64, u64>> laid;
  if (wanted) {
    for (const auto &t : trace) {
      hashes.emplace_back(t.w.count);
      for (u32 k = 0; k < t.w.count; k++)
        hashes.back()[k] = sector_hash(t.w.sector + k, t.data.data() + size_t{k} * kSectorSize);
    }
  }
  auto card_hash = [&](const CrashBlockDevice::Cut &cut) {
    laid.clear();
    each_settled(trace, cut, [&](u64 i, u32 keep) {
      for (u32 k = 0; k < keep; k++) laid.push_back({trace[i].w.sector + k, (i << 32) | k});
    });
    std::sort(laid.begin(), laid.end());
    u64 sum = 0;
    for (size_t j = 0; j < laid.size(); j++)
      if (j + 1 == laid.size() || laid[j + 1].first != laid[j].first)
        sum += hashes[laid[j].second >> 32][laid[j].second & 0xFFFFFFFF];
    return sum;
  };
  for (CrashBlockDevice::Cut cut : modes) {
    for (u64 n = 0; n <= total; n++) {
      // With write n the only one not flushed, losing a chosen subset is a clean cut at n or
      // n - 1: the clean sweep covers it.
      if (cut.subset_seed && n >= 1 && (n == 1 || trace[n - 2].w.epoch != trace[n - 1].w.epoch)) continue;
      cut.after_write = n;
      if (wanted && !wanted(card_hash(cut), cut)) continue;
      auto dev = card_after_cut(base, trace, cut);
      check(*dev, cut);
    }
  }
  return total;
}

}  // namespace kstub
