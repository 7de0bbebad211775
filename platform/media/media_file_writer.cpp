// File writer stand-in: pwrite on a descriptor, direct or through a write cache, or a memory
// buffer, with the failure hooks the writer's tests need.
#include "media/media_file_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/uio.h>
#include <unistd.h>

// Writes bytes at a movable position to a descriptor, directly or through a cache, or to a growing
// memory buffer. A write passes the failure hooks and then store, which calls put_bytes or
// collects bytes that drain hands to it later. The first failure stays in error, and further
// writes, flushes and truncates return -1 until a rewind. Cached bytes may not have reached the
// file when a write succeeds, so a caller that must know flushes before destroy, which reports
// nothing. The descriptor is not closed here.
struct MediaFileWriter {
  int fd = -1;  // -1: memory
  std::vector<uint8_t> mem;
  int64_t pos = 0;
  int error = 0;
  uint64_t written = 0;
  int64_t fail_at = -1;
  int64_t short_at = -1;
  // The cache: `cached` bytes for the file from cache_pos on, never past the next multiple of
  // cache_size.
  uint8_t* cache = nullptr;
  size_t cache_size = 0;
  bool own_cache = false;
  int64_t cache_pos = 0;
  size_t cached = 0;
};

MediaFileWriter* media_file_writer_open_fd(int fd) {
  auto* w = new (std::nothrow) MediaFileWriter;
  if (w) w->fd = fd;
  return w;
}

MediaFileWriter* media_file_writer_open_memory() { return new (std::nothrow) MediaFileWriter; }

namespace {

constexpr size_t kCacheAlign = 4096;

// Writes all of [data, data + len) at pos; a short count is a failure.
int put_bytes(MediaFileWriter* w, const uint8_t* data, size_t len, int64_t pos) {
  if (w->fd < 0) {
    // After a seek past the end, resize fills the gap with zeros, as a hole in a file reads.
    size_t end = size_t(pos) + len;
    if (w->mem.size() < end) w->mem.resize(end);
    std::memcpy(w->mem.data() + pos, data, len);
    return 0;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(w->fd, data + done, len - done, pos + int64_t(done));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as -EIO, since retrying it could loop for ever.
    if (n <= 0) return n < 0 ? -errno : -EIO;
    done += size_t(n);
  }
  return 0;
}

// The cache's bytes to the file; a failure is latched.
int drain(MediaFileWriter* w) {
  if (!w->cached) return 0;
  const int rc = put_bytes(w, w->cache, w->cached, w->cache_pos);
  // Cleared on failure too: these bytes are not tried again.
  w->cached = 0;
  if (rc && !w->error) w->error = rc;
  return rc;
}

// Bytes for the file at pos, through the cache when there is one.
int store(MediaFileWriter* w, const uint8_t* p, size_t n, int64_t pos) {
  if (!w->cache) return put_bytes(w, p, n, pos);
  // The cache holds one contiguous run, so after a seek elsewhere the old run goes out first.
  if (w->cached && pos != w->cache_pos + int64_t(w->cached)) {
    if (int rc = drain(w)) return rc;
  }
  const size_t size = w->cache_size;
  // With a 4096-byte cache, 10000 bytes at position 5000 go as 3192 through the cache up to 8192,
  // then 4096 straight from the caller's data, and the last 2712 stay cached from 12288 on.
  while (n > 0) {
    if (!w->cached) {
      w->cache_pos = pos;
      // Whole aligned runs need no copy.
      if (size_t(pos) % size == 0 && n >= size) {
        const size_t run = n - n % size;
        if (int rc = put_bytes(w, p, run, pos)) return rc;
        p += run, pos += int64_t(run), n -= run;
        continue;
      }
    }
    const size_t end = size_t(w->cache_pos) % size + w->cached;  // offset in the aligned run
    const size_t take = std::min(n, size - end);
    std::memcpy(w->cache + w->cached, p, take);
    w->cached += take;
    p += take, pos += int64_t(take), n -= take;
    if (end + take == size) {
      if (int rc = drain(w)) return rc;
    }
  }
  return 0;
}

}  // namespace

void media_file_writer_destroy(MediaFileWriter* w) {
  if (!w) return;
  if (!w->error) (void)drain(w);
  if (w->own_cache) std::free(w->cache);
  delete w;
}

int media_file_writer_set_cache(MediaFileWriter* w, size_t bytes, void* buffer) {
  // Memory writers, and those already written to, keep what they have and still return 0.
  if (w->fd < 0 || w->written || w->cached) return 0;
  if (w->own_cache) std::free(w->cache);
  w->cache = nullptr;
  w->own_cache = false;
  w->cache_size = 0;
  // A caller's buffer is rounded down, 10000 to 8192, and must outlive the writer, as destroy
  // drains from it. Without one the size is rounded up, 5000 to 8192, because aligned_alloc is
  // given a multiple of the alignment; below 4096 there is no cache.
  if (buffer) {
    bytes -= bytes % kCacheAlign;
  } else if (bytes >= kCacheAlign) {
    bytes = (bytes + kCacheAlign - 1) / kCacheAlign * kCacheAlign;
    buffer = std::aligned_alloc(kCacheAlign, bytes);
    if (!buffer) return -ENOMEM;
    w->own_cache = true;
  }
  if (bytes < kCacheAlign) {
    if (w->own_cache) std::free(buffer);
    w->own_cache = false;
    return 0;
  }
  w->cache = static_cast<uint8_t*>(buffer);
  w->cache_size = bytes;
  return 0;
}

int64_t media_file_writer_write(MediaFileWriter* w, const void* data, size_t len) {
  if (w->error) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  int64_t end = w->pos + int64_t(len);
  size_t keep = len;
  int fault = 0;
  // A hook fires when its file offset lies in [pos, end). fail_at is tested first and stores
  // nothing; short_at keeps the bytes before it. 50 bytes at 100 with short_at 120 store 20, move
  // pos to 120 and return -1 with -ENOSPC latched.
  if (w->fail_at >= 0 && w->fail_at >= w->pos && w->fail_at < end) {
    keep = 0;
    fault = -EIO;
  } else if (w->short_at >= 0 && w->short_at >= w->pos && w->short_at < end) {
    keep = size_t(w->short_at - w->pos);
    fault = -ENOSPC;
  }
  if (keep) {
    int rc = store(w, p, keep, w->pos);
    if (rc) fault = rc, keep = 0;
  }
  w->pos += int64_t(keep);
  w->written += keep;
  if (fault) {
    w->error = fault;
    return -1;
  }
  return int64_t(len);
}

int64_t media_file_writer_write_pieces(MediaFileWriter* w, const MediaFileWriterPiece* pieces, int count) {
  if (w->error) return -1;
  size_t total = 0;
  for (int i = 0; i < count; i++) total += pieces[i].len;
  const bool hooked = w->fail_at >= 0 || w->short_at >= 0;
  // Only a bare descriptor without hooks takes the vectored path below. Here, pieces before a
  // failed one stay counted in pos and written.
  if (w->fd < 0 || w->cache || hooked || count > 8) {
    for (int i = 0; i < count; i++)
      if (pieces[i].len && media_file_writer_write(w, pieces[i].data, pieces[i].len) < 0) return -1;
    return int64_t(total);
  }
  iovec iov[8];
  int n = 0;
  for (int i = 0; i < count; i++)
    if (pieces[i].len) iov[n++] = {const_cast<void*>(pieces[i].data), pieces[i].len};
  size_t done = 0;
  int first = 0;
  while (done < total) {
    const ssize_t put = pwritev(w->fd, iov + first, n - first, w->pos + int64_t(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // What reached the file counts, as with single writes that failed part way.
      w->pos += int64_t(done);
      w->written += done;
      w->error = put < 0 ? -errno : -EIO;
      return -1;
    }
    done += size_t(put);
    // Step over the pieces written; a piece written in part keeps its rest.
    for (size_t left = size_t(put); left > 0 && first < n;) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        // After 15 bytes of pieces sized 10 and 20, the first is stepped over and the second goes
        // on 5 bytes in, with 15 left.
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  w->pos += int64_t(total);
  w->written += total;
  return int64_t(total);
}

int64_t media_file_writer_seek(MediaFileWriter* w, int64_t pos) {
  if (pos < 0) return -1;
  w->pos = pos;
  return pos;
}

int64_t media_file_writer_tell(const MediaFileWriter* w) { return w->pos; }

int media_file_writer_flush(MediaFileWriter* w) {
  if (w->error || drain(w)) return -1;
  // EINVAL says the descriptor does not support syncing, which is not treated as a failure.
  if (w->fd >= 0 && fdatasync(w->fd) != 0 && errno != EINVAL) {
    w->error = -errno;
    return -1;
  }
  return 0;
}

int media_file_writer_truncate(MediaFileWriter* w, int64_t size) {
  if (w->error || size < 0) return -1;
  if (w->fd < 0) {
    if (w->mem.size() > size_t(size)) w->mem.resize(size_t(size));
    return 0;
  }
  // Cached bytes go out before the cut; drained after it, they could lengthen the file again.
  if (drain(w)) return -1;
  if (ftruncate(w->fd, size) != 0) {
    w->error = -errno;
    return -1;
  }
  return 0;
}

int media_file_writer_error(const MediaFileWriter* w) { return w->error; }
uint64_t media_file_writer_bytes_written(const MediaFileWriter* w) { return w->written; }
const std::vector<uint8_t>& media_file_writer_memory(const MediaFileWriter* w) { return w->mem; }
// Clears the latched error and both hooks. Memory contents stay, and new writes overwrite them
// from the start.
void media_file_writer_rewind(MediaFileWriter* w) {
  w->pos = 0;
  w->error = 0;
  w->written = 0;
  w->fail_at = w->short_at = -1;
}
void media_file_writer_fail_at(MediaFileWriter* w, int64_t offset) { w->fail_at = offset; }
void media_file_writer_short_at(MediaFileWriter* w, int64_t offset) { w->short_at = offset; }
