// An owner's media description (176 bytes) followed by video stream 0's codec configuration
// data, through the MP4 writer's operations in the sink's order: tracks, configuration
// records, header, a few samples and the trailer, into memory.
// Seeds: make_seeds.py, from ffmpeg's x264 and x265 parameter sets.
#include <cstdint>
#include <cstring>

#include "fuzz_accept.h"
#include "media/media_file_writer.h"
#include "recsink/record_writer.h"

using namespace recsink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(MediaDescription)) return 0;
  MediaDescription d;
  std::memcpy(&d, data, sizeof d);
  const uint8_t* config = data + sizeof d;
  const uint32_t config_len = uint32_t(size - sizeof d);
  // One writer for every input, reset between them: a new one allocates (and the sanitizer
  // poisons) 2.5 MB each time.
  static RecordWriter* w = RecordWriterCreate(0);
  static int err = 0;
  static void* c = w->open(&err);
  Mp4WriterReset(c);
  // One output for every input: a fresh 1.3 MB buffer per input would cost more than the run.
  static MediaFileWriter* out = media_file_writer_open_memory();
  media_file_writer_rewind(out);
  w->control(c, RW_CMD_CALLBACK_OUTPUT, 0, out);
  w->control(c, RW_CMD_EVENT_RECORDING, d.unused38 & 1, nullptr);
  if (w->control(c, RW_CMD_ADD_TRACKS, 0, &d) == 0) {
    for (int v = 0; v < 4; ++v) w->write_extra_data(c, config, config_len, v);
    uint8_t asc[8];
    const size_t n = AudioSpecificConfig(d.audio_sample_rate, d.audio_channels, asc, sizeof asc);
    w->write_extra_data(c, asc, uint32_t(n), 4);
    w->write_extra_data(c, nullptr, 0, 5);
    if (w->write_header(c) == 0) {
      fuzz_accepted();
      int one = 1;
      w->control(c, RW_CMD_DURATION, 1000, &one);
      static const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
      static const uint8_t pcm[64] = {};
      for (int i = 0; i < 6; ++i) {
        const int s = i % 6;
        mp4writer::WriterPacket p{int64_t(i) * 33333, s < 4 ? idr : pcm, s < 4 ? uint32_t(sizeof idr) : 64u,
                                  nullptr, 0, s, 1, 33};
        w->write_packet(c, p);
      }
      w->control(c, RW_CMD_DURATION, 200, nullptr);
      w->write_trailer(c);
    }
  }
  return 0;
}
