// Codec configuration data through both record builders; the size functions must agree with
// what the writers write for every input.
#include <cstdint>
#include <cstdlib>

#include "media/media_file_writer.h"
#include "mp4writer/mp4_codec_config.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MediaFileWriter* w = media_file_writer_open_memory();
  if (mp4writer::mp4_avcc_size(data, size) > 0 || mp4writer::mp4_hvcc_size(data, size, 0) > 0)
    fuzz_accepted();
  mp4writer::mp4_write_avcc(w, data, size);
  if (media_file_writer_memory(w).size() != mp4writer::mp4_avcc_size(data, size)) std::abort();
  media_file_writer_destroy(w);
  w = media_file_writer_open_memory();
  mp4writer::mp4_write_hvcc(w, data, size, 0);
  if (media_file_writer_memory(w).size() != mp4writer::mp4_hvcc_size(data, size, 0)) std::abort();
  media_file_writer_destroy(w);
  return 0;
}
