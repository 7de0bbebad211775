// The file writer's cache: the file must end up byte for byte as direct writes leave it,
// whatever mix of appends, patches behind the write position, flushes and truncates, and
// a recording's many small writes must reach the descriptor as few large ones.
#include "media/media_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct TempFile {
  char path[64] = "/tmp/media_file_writer_XXXXXX";
  int fd = -1;
  TempFile() { fd = mkstemp(path); }
  ~TempFile() {
    if (fd >= 0) close(fd);
    unlink(path);
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(size_t(lseek(fd, 0, SEEK_END)));
    if (!out.empty() && pread(fd, out.data(), out.size(), 0) != ssize_t(out.size())) out.clear();
    return out;
  }
};

// write(2) calls of this process so far.
long write_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return -1;
}

// The same operations on both writers: appends of any size, patches behind the position,
// flushes and a truncate now and then.
void drive(std::mt19937& rng, MediaFileWriter* a, MediaFileWriter* b, int ops) {
  std::vector<uint8_t> data(40000);
  for (auto& x : data) x = uint8_t(rng());
  int64_t end = 0;
  for (int i = 0; i < ops; ++i) {
    const unsigned pick = rng() % 100;
    if (pick < 70) {
      const size_t n = rng() % 4 == 0 ? 1 + rng() % 40000 : 1 + rng() % 1200;
      const size_t from = rng() % (data.size() - n + 1);
      media_file_writer_seek(a, end);
      media_file_writer_seek(b, end);
      ASSERT_EQ(media_file_writer_write(a, &data[from], n), int64_t(n));
      ASSERT_EQ(media_file_writer_write(b, &data[from], n), int64_t(n));
      end += int64_t(n);
    } else if (pick < 92 && end > 8) {
      const int64_t at = int64_t(rng() % uint64_t(end - 8));  // may fall in the cached bytes
      const uint8_t patch[8] = {uint8_t(i), 1, 2, 3, 4, 5, 6, uint8_t(i >> 8)};
      media_file_writer_seek(a, at);
      media_file_writer_seek(b, at);
      ASSERT_EQ(media_file_writer_write(a, patch, 8), 8);
      ASSERT_EQ(media_file_writer_write(b, patch, 8), 8);
    } else if (pick < 98) {
      ASSERT_EQ(media_file_writer_flush(a), 0);
      ASSERT_EQ(media_file_writer_flush(b), 0);
    } else if (end > 0) {
      end -= int64_t(rng() % uint64_t(std::min<int64_t>(end, 5000)));
      ASSERT_EQ(media_file_writer_truncate(a, end), 0);
      ASSERT_EQ(media_file_writer_truncate(b, end), 0);
    }
    ASSERT_EQ(media_file_writer_tell(a), media_file_writer_tell(b));
  }
}

TEST(MediaFileWriter, CachedFileMatchesDirectWrites) {
  struct Case {
    const char* name;
    size_t cache;
    bool caller_buffer;
  } cases[] = {
      {"own cache, one page", 4096, false},
      {"own cache, size rounded up to 12 KiB", 9000, false},
      {"caller's buffer, size rounded down to 8 KiB", 10000, true},
      {"own cache larger than most writes", 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(42);
    TempFile cached, direct;
    ASSERT_GE(cached.fd, 0);
    ASSERT_GE(direct.fd, 0);
    std::vector<uint8_t> buffer(c.cache);
    MediaFileWriter* a = media_file_writer_open_fd(cached.fd);
    MediaFileWriter* b = media_file_writer_open_fd(direct.fd);
    ASSERT_EQ(media_file_writer_set_cache(a, c.cache, c.caller_buffer ? buffer.data() : nullptr), 0);
    drive(rng, a, b, 3000);
    // The last bytes are only in the cache until the writer goes.
    media_file_writer_destroy(a);
    media_file_writer_destroy(b);
    const std::vector<uint8_t> want = direct.bytes();
    ASSERT_GT(want.size(), 100000u);
    EXPECT_TRUE(cached.bytes() == want);
  }
}

TEST(MediaFileWriter, SmallWritesReachTheDescriptorInCacheSizedRuns) {
  TempFile f;
  ASSERT_GE(f.fd, 0);
  MediaFileWriter* w = media_file_writer_open_fd(f.fd);
  ASSERT_EQ(media_file_writer_set_cache(w, 65536, nullptr), 0);
  std::vector<uint8_t> part(1000, 7);
  const long before = write_calls();
  ASSERT_GE(before, 0);
  size_t total = 0;
  for (int i = 0; i < 500; ++i) {  // a sample's 4-byte length, then its body
    media_file_writer_write(w, part.data(), 4);
    media_file_writer_write(w, part.data(), part.size());
    total += 4 + part.size();
  }
  ASSERT_EQ(media_file_writer_flush(w), 0);
  // Eight runs; the count also takes in the flush's own calls. Direct writes make 1000.
  const long calls = write_calls() - before;
  EXPECT_LE(calls, long(total / 65536) + 4);
  EXPECT_EQ(f.bytes().size(), total);
  media_file_writer_destroy(w);
}

TEST(MediaFileWriter, CachedWriteErrorsShowAtTheFlushAndStay) {
  TempFile f;
  ASSERT_GE(f.fd, 0);
  const int ro = open(f.path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  MediaFileWriter* w = media_file_writer_open_fd(ro);
  ASSERT_EQ(media_file_writer_set_cache(w, 8192, nullptr), 0);
  const uint8_t b[100] = {};
  EXPECT_EQ(media_file_writer_write(w, b, sizeof b), int64_t(sizeof b));  // only cached so far
  EXPECT_EQ(media_file_writer_flush(w), -1);
  EXPECT_EQ(media_file_writer_error(w), -EBADF);
  EXPECT_EQ(media_file_writer_write(w, b, sizeof b), -1);
  media_file_writer_destroy(w);
  close(ro);

  // A run the cache fills is written at once: the failure is that write's.
  const int ro2 = open(f.path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro2, 0);
  w = media_file_writer_open_fd(ro2);
  ASSERT_EQ(media_file_writer_set_cache(w, 4096, nullptr), 0);
  std::vector<uint8_t> big(5000);
  EXPECT_EQ(media_file_writer_write(w, big.data(), big.size()), -1);
  EXPECT_NE(media_file_writer_error(w), 0);
  media_file_writer_destroy(w);
  close(ro2);
}

}  // namespace

namespace {

// Pieces written together leave what the same writes one by one leave, in one system call on
// an uncached descriptor; on the memory writer and its failure hooks they act as single writes.
TEST(MediaFileWriter, PiecesWriteAsSingleWritesInOneCall) {
  std::vector<uint8_t> unit(50000);
  for (size_t i = 0; i < unit.size(); ++i) unit[i] = uint8_t(i * 13 + 7);
  const uint8_t head[4] = {0, 0, 0xC3, 0x4C};
  const MediaFileWriterPiece pieces[] = {{head, 4}, {unit.data(), 30000}, {nullptr, 0},
                                         {unit.data() + 30000, 20000}};
  TempFile single, together;
  MediaFileWriter* a = media_file_writer_open_fd(single.fd);
  MediaFileWriter* b = media_file_writer_open_fd(together.fd);
  for (MediaFileWriter* w : {a, b}) media_file_writer_seek(w, 100);
  for (const auto& p : pieces)
    if (p.len) {
      ASSERT_EQ(media_file_writer_write(a, p.data, p.len), int64_t(p.len));
    }
  const long before = write_calls();
  ASSERT_EQ(media_file_writer_write_pieces(b, pieces, 4), 50004);
  EXPECT_EQ(write_calls() - before, 1);
  EXPECT_EQ(media_file_writer_tell(b), media_file_writer_tell(a));
  EXPECT_EQ(media_file_writer_bytes_written(b), media_file_writer_bytes_written(a));
  media_file_writer_destroy(a);
  media_file_writer_destroy(b);
  EXPECT_EQ(together.bytes(), single.bytes());

  // A failure inside the second piece: the first reaches the file, the error is latched.
  MediaFileWriter* m = media_file_writer_open_memory();
  media_file_writer_fail_at(m, 10);
  EXPECT_EQ(media_file_writer_write_pieces(m, pieces, 4), -1);
  EXPECT_EQ(media_file_writer_bytes_written(m), 4u);
  EXPECT_EQ(media_file_writer_error(m), -EIO);
  EXPECT_EQ(media_file_writer_write_pieces(m, pieces, 1), -1) << "nothing more once latched";
  media_file_writer_destroy(m);
}

}  // namespace
