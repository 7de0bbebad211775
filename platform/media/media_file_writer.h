// The media platform's file writer as the MP4 writer uses it: absolute seek, tell, write and
// flush with 64-bit offsets, over a POSIX descriptor or (for tests) a growable memory buffer.
// Writes never report per call; the first failure is latched and read with
// media_file_writer_error(), as the platform reports card errors once through its owner.
// A descriptor writer may cache: sequential writes gather in a buffer that goes to the file
// in runs ending on multiples of its size, so that a recording reaches the card (through a
// FUSE mount, a request per write) in large aligned writes rather than a small one per
// sample part. A write elsewhere, a flush, a truncate and destroy write the cache out first,
// so the file sees the same bytes in the same order as without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct MediaFileWriter;

// Opens a writer over fd (not owned; the caller closes it after destroy). nullptr when out
// of memory.
MediaFileWriter* media_file_writer_open_fd(int fd);
// A writer over memory: the bytes are read back with media_file_writer_memory().
MediaFileWriter* media_file_writer_open_memory();
// Writes out what the cache holds (a failure is lost: the owner learns of card errors at
// the file's close), then frees the writer.
void media_file_writer_destroy(MediaFileWriter* w);
// Gives a descriptor writer a cache: in `buffer` (the caller's, kept until destroy) of
// `bytes` rounded down to a multiple of 4096, or, when buffer is null, one of its own of
// `bytes` rounded up. A cache under 4096 bytes means direct writes. Before the first write
// only; memory writers ignore it. 0, or -ENOMEM.
int media_file_writer_set_cache(MediaFileWriter* w, size_t bytes, void* buffer);

// Writes len bytes at the current position. Returns len, or -1 (and latches the error) on a
// failed or short write; nothing more is written once an error is latched.
int64_t media_file_writer_write(MediaFileWriter* w, const void* data, size_t len);
// Writes the count pieces one after the other at the current position, as that many writes
// would: the same bytes and results, with one system call for an uncached descriptor rather
// than one a piece. Returns the bytes of all pieces, or -1 (and latches the error).
struct MediaFileWriterPiece {
  const void* data;
  size_t len;
};
int64_t media_file_writer_write_pieces(MediaFileWriter* w, const MediaFileWriterPiece* pieces, int count);
// Moves to the absolute offset pos. Returns pos, or -1.
int64_t media_file_writer_seek(MediaFileWriter* w, int64_t pos);
int64_t media_file_writer_tell(const MediaFileWriter* w);
// Writes out the cache and pushes written bytes to the device (fdatasync for a descriptor).
// 0, or -1.
int media_file_writer_flush(MediaFileWriter* w);
// Cuts the file to size bytes (the writer's clearing ahead of the data must not outlive a
// short file). 0, or -1.
int media_file_writer_truncate(MediaFileWriter* w, int64_t size);
// The first failure seen (a negative errno), or 0.
int media_file_writer_error(const MediaFileWriter* w);
// Bytes handed to write() so far, whatever the position.
uint64_t media_file_writer_bytes_written(const MediaFileWriter* w);
const std::vector<uint8_t>& media_file_writer_memory(const MediaFileWriter* w);

// Test hook: a memory writer starts a new file (position, counters, latched error and hooks
// cleared) in the buffer it has, so that a long run of small files costs no allocations.
void media_file_writer_rewind(MediaFileWriter* w);

// Test hooks: the write that would cover byte `offset` fails with EIO, or is cut short there
// (only the bytes before `offset` reach the file). Negative offsets switch the hook off.
void media_file_writer_fail_at(MediaFileWriter* w, int64_t offset);
void media_file_writer_short_at(MediaFileWriter* w, int64_t offset);
