// The media platform's file writer as the MP4 writer uses it: absolute seek, tell, write and
// flush with 64-bit offsets, over a POSIX descriptor or (for tests) a growable memory buffer.
// Writes never report per call; the first failure is latched and read with
// media_file_writer_error(), as the platform reports card errors once through its owner.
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
void media_file_writer_destroy(MediaFileWriter* w);

// Writes len bytes at the current position. Returns len, or -1 (and latches the error) on a
// failed or short write; nothing more is written once an error is latched.
int64_t media_file_writer_write(MediaFileWriter* w, const void* data, size_t len);
// Moves to the absolute offset pos. Returns pos, or -1.
int64_t media_file_writer_seek(MediaFileWriter* w, int64_t pos);
int64_t media_file_writer_tell(const MediaFileWriter* w);
// Pushes written bytes to the device (fdatasync for a descriptor). 0, or -1.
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
