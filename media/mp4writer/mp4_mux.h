// The MP4 muxer core: turns the packets of one recording into one file of the recorded
// layout. The header region with empty pre-sized tables is written at open, samples are
// appended from 0x100008 while their table entries are kept in rings in memory (the oldest
// 2048 at a time moving to spill files on the card when a ring fills), and the trailer fills
// the pre-sized tables in place or, when any table has outgrown its slots, rewrites "moov".
// One state per file, used by one thread; nothing here locks.
#pragma once

#include <cstdint>
#include <vector>

#include "recorded_mp4_layout.h"

struct MediaFileWriter;

namespace mp4writer {

// Codec of a slot, as the writer's media description selects it.
enum Mp4CodecId : int32_t {
  MP4_CODEC_NONE = 0,
  MP4_CODEC_H264 = 1,
  MP4_CODEC_H265 = 2,
  MP4_CODEC_MPEG4 = 3,
  MP4_CODEC_MJPEG = 4,
  MP4_CODEC_AAC = 5,
  MP4_CODEC_PCM = 6,
  MP4_CODEC_ADPCM = 7,
  MP4_CODEC_TEXT = 8,
};

// Exported switch of the GPS storage: 1 the GPSR/SENS boxes, 0 a text track.
extern int gps_pack_method;

constexpr int MP4_SLOTS = 6;
constexpr uint32_t MP4_TABLE_REGION_SIZE = 0x202000;  // rings of every slot + 8 KiB scratch
constexpr uint32_t MP4_STCO_RING = 16384;
constexpr uint32_t MP4_STSC_RING = 16384;
constexpr uint32_t MP4_STSZ_RING = 32768;
constexpr uint32_t MP4_STTS_RING = 32768;
constexpr uint32_t MP4_KEYFRAME_LIST = 32768;
constexpr uint32_t MP4_SPILL_ENTRIES = 2048;  // one 8192-byte block of a spill file
constexpr uint32_t MP4_GPS_BUFFER_RECORDS = 2400;
// Media bytes cleared at open so that a file cut before its first media flush can never
// show the older recording that the reused card file still holds there.
constexpr uint32_t MP4_MEDIA_CLEAR_BYTES = 256 * 1024;
constexpr const char* MP4_SPILL_DIR = "/mnt/extsd";

struct Mp4CodecParams {
  int32_t width;
  int32_t height;
  int32_t kind;             // 0-3 video, 4 audio, 5 text
  int32_t rotation;         // degrees, video slot 0
  int32_t codec_id;         // Mp4CodecId
  int32_t channels;
  int32_t bits_per_sample;
  int32_t frame_size;       // samples per audio frame
  int32_t sample_rate;
};

// A ring of 32-bit table entries carved from the table region.
struct Mp4Ring {
  uint32_t* start = nullptr;
  uint32_t* end = nullptr;   // one past the last slot
  uint32_t* wp = nullptr;
  uint32_t* rp = nullptr;
  uint32_t count = 0;        // entries held in memory
};

enum Mp4Table { MP4_STSZ = 0, MP4_STTS = 1, MP4_STCO = 2, MP4_STSC = 3, MP4_TABLES = 4 };

struct Mp4TrackState {
  int32_t kind = 0;
  uint32_t track_id = 0;
  uint32_t timescale = 1000;
  uint64_t creation_time = 0;
  uint64_t duration = 0;          // in the track time scale
  uint32_t entry_type = 0;        // sample-entry type, four characters
  Mp4CodecParams par{};
  uint8_t* extradata = nullptr;   // codec configuration data, a private copy
  uint32_t extradata_len = 0;
  // counts
  uint32_t samples = 0;
  uint32_t chunks = 0;
  uint32_t stsc_entries = 0;
  uint32_t stts_entries = 0;
  uint32_t keyframes = 0;
  // entries already written into the header by the in-place update
  uint32_t written_stts = 0, written_stss = 0, written_stsc = 0, written_stsz = 0,
           written_stco = 0;
  uint32_t spilled[MP4_TABLES] = {};  // blocks of 2048 entries moved to each spill file
  Mp4Ring ring[MP4_TABLES];
  uint32_t* keyframe_list = nullptr;
  int spill_fd[MP4_TABLES] = {-1, -1, -1, -1};
  char spill_path[MP4_TABLES][128] = {};
  // saved header positions, -1 while not written
  int64_t tkhd_duration_pos = -1, mdhd_duration_pos = -1;
  int64_t count_pos[MP4_TABLES + 1] = {-1, -1, -1, -1, -1};  // + stss
  int64_t next_pos[MP4_TABLES + 1] = {-1, -1, -1, -1, -1};
};

constexpr int MP4_STSS = MP4_TABLES;  // index of stss in count_pos/next_pos

struct Mp4MuxState {
  uint64_t creation_time = 0;
  int32_t track_count = 0;
  int64_t mdat_pos = RecordedMp4Layout::HEADER_SIZE;
  int64_t data_offset = RecordedMp4Layout::MEDIA_OFFSET;
  uint64_t media_bytes = 0;  // D
  uint32_t movie_timescale = 1000;
  int32_t gps_present = 0;
  int32_t latitude = 0, longitude = 0;  // 1/10000 degree
  Mp4TrackState track[MP4_SLOTS];
  uint8_t* table_region = nullptr;      // MP4_TABLE_REGION_SIZE bytes
  int64_t mvhd_duration_pos = -1;
  int64_t moov_pos = RecordedMp4Layout::MOOV_OFFSET;
  uint32_t presized_moov = 0;           // R
  int32_t mjpeg_counter = 0;
  uint32_t samples_in_chunk = 0;
  int32_t last_slot = -1;
  uint8_t* gps_buf = nullptr;  // 2400 x 72
  uint32_t gps_count = 0;
  uint8_t* sens_buf = nullptr;  // 2400 x 12
  uint32_t sens_count = 0;
  MediaFileWriter* fw = nullptr;
  bool keep_spill_files = false;
  bool failed = false;  // a spill or a media write failed: the file is ended as it stands
  // The header region as built for the current file; its megabyte is kept from file to
  // file rather than allocated (and faulted in) anew for each.
  std::vector<uint8_t> header;
};

struct WriterPacket {
  int64_t pts_us;
  const uint8_t* data1;
  uint32_t len1;
  const uint8_t* data2;
  uint32_t len2;
  int32_t stream_index;  // 0-3 video, 4 audio, 5 GPS, -1 close the open chunk
  uint32_t flags;        // bit 0: key frame
  uint32_t duration;     // ms since the previous packet of the stream
};

// Allocates a state with its table region, rings, key-frame lists and (with GPS) the GPS
// and sensor buffers. The first call after start-up removes spill files that a power loss
// left on the card. nullptr when memory runs out.
Mp4MuxState* mp4_mux_open();
// Sets up a slot (the media description's values); the track count is the caller's.
void mp4_mux_set_track(Mp4MuxState* s, int slot, const Mp4CodecParams& par);
// Keeps a private copy of a slot's codec configuration data. 0, or -ENOMEM.
int mp4_mux_set_extradata(Mp4MuxState* s, int slot, const uint8_t* data, uint32_t len);
// GPS presence and position of the recording; with GPS and the GPSR/SENS mode the record
// buffers are allocated (GPS presence drops to 0 when they cannot be). 0, or -ENOMEM.
int mp4_mux_set_gps(Mp4MuxState* s, int present, int latitude, int longitude);
// Every track's duration from milliseconds (ms x time scale / 1000).
void mp4_mux_set_duration(Mp4MuxState* s, int64_t ms);
// Closes and (unless kept) removes the spill files, frees everything. The file writer is
// the caller's.
void mp4_mux_close(Mp4MuxState* s);
// The state as mp4_mux_open leaves it, keeping its buffers (spill files closed as by
// mp4_mux_close): a run of many small files without allocating 2.5 MB for each.
void mp4_mux_reset(Mp4MuxState* s);

// Writes the header region with empty tables and the mdat head through fw, after clearing
// the first media bytes. A video slot whose parameter sets make no decodable configuration
// gets an empty "avcC"/"hvcC" box. 0, or -1 on a write error.
int mp4_mux_write_header(Mp4MuxState* s, MediaFileWriter* fw);
// Appends one sample or GPS packet. 0; -1 on a failed spill or media write (the packet is
// not taken and the tables stay in step with the media data), an unknown video codec, or
// once the state has failed.
int mp4_mux_write_packet(Mp4MuxState* s, const WriterPacket& pkt);
// In-place update while recording, then back to the write position. 0, or -1 when the
// tables no longer fit their slots.
int mp4_mux_refresh_header(Mp4MuxState* s);
// Finishes the file. 0, or -1 when a write failed (now or earlier).
int mp4_mux_write_trailer(Mp4MuxState* s);
// Opens the four spill files of every slot that lacks them, on the mounted card only.
int mp4_mux_create_spill_files(Mp4MuxState* s);

// Sizes the trailer compares: the pre-sized moov and the moov with exact tables.
uint32_t mp4_mux_presized_moov_size(const Mp4MuxState* s);
uint64_t mp4_mux_actual_moov_size(const Mp4MuxState* s);

}  // namespace mp4writer
