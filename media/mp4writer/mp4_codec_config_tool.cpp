// Test tool: reads codec configuration data (Annex B or a finished record) from a file and
// writes the avcC or hvcC record the writer makes of it to stdout.
//   mp4_codec_config_tool avc|hevc <file>     exit 0, 2 on invalid data, 1 on usage/IO
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "media/media_file_writer.h"
#include "mp4writer/mp4_codec_config.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "avc") != 0 && std::strcmp(argv[1], "hevc") != 0)) {
    std::fprintf(stderr, "usage: %s avc|hevc <file>\n", argv[0]);
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) return 1;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  MediaFileWriter* w = media_file_writer_open_memory();
  bool avc = std::strcmp(argv[1], "avc") == 0;
  int rc = avc ? mp4writer::mp4_write_avcc(w, data.data(), data.size())
               : mp4writer::mp4_write_hvcc(w, data.data(), data.size(), 0);
  const auto& out = media_file_writer_memory(w);
  uint32_t size = avc ? mp4writer::mp4_avcc_size(data.data(), data.size())
                      : mp4writer::mp4_hvcc_size(data.data(), data.size(), 0);
  if (size != out.size()) {
    std::fprintf(stderr, "size function says %u, writer wrote %zu\n", size, out.size());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  media_file_writer_destroy(w);
  return rc == 0 ? 0 : 2;
}
