// The box tree of a rebuilt header and the library's internal operations. The tree has the
// fixed shape of the headers trmx writes: ftyp, moov (mvhd, a video and an audio trak), free.
// Every record starts with an mp4_box head whose size is kept exact as entries are added.
#pragma once

#include <cstdint>
#include <cstdio>

#include "trmx/trmx.h"
#include "trmx/trmx_aac.h"
#include "trmx/trmx_h264.h"
#include "trmx/trmx_h265.h"

constexpr uint32_t TRMX_BUFFER_SIZE = 0x100000;
// Entries per table. What a rebuilt header can index is bounded by the header region it must
// fit in (the scan stops there); no table can get beyond this room within it, since the
// cheapest item, an AAC frame, adds 8 bytes to the header (its "stsz" and "stco" entries).
constexpr uint32_t TRMX_TABLE_ROOM = TRMX_BUFFER_SIZE / 8;
constexpr uint32_t TRMX_PARAM_SET_ROOM = 256;  // bytes of one SPS or PPS
constexpr uint32_t TRMX_PCM_CHUNK = 2048;      // bytes of one PCM run in the media data
constexpr uint32_t TRMX_PCM_QUEUE = 50;        // PCM chunks waiting for the next video sample
constexpr uint32_t TRMX_AUDIO_RATE = 16000;
constexpr uint32_t TRMX_ENTRY_ROOM = 512;     // bytes of a copied audio sample entry

struct mp4_box {
  uint32_t size;         // bytes of the box, head included; 0: absent, not written
  uint32_t type;         // four characters as a big-endian number
  uint32_t parsed_size;  // bytes taken in by the header reader
  uint32_t track;        // 1 video, 2 audio, 0 outside the tracks
  mp4_box* parent;       // enclosing record, none for the root
};

struct mp4_ftyp {
  mp4_box head;
  uint32_t major_brand, minor_version, compatible[3];
};
struct mp4_mvhd {
  mp4_box head;
  uint32_t version_flags, creation, modification, timescale, duration, rate;
  uint16_t volume;
  uint32_t matrix[9];
  uint32_t next_track_id;
};
struct mp4_tkhd {
  mp4_box head;
  uint32_t version_flags, creation, modification, track_id, duration;
  uint16_t layer, alternate_group, volume;
  uint32_t matrix[9];
  uint32_t width, height;  // 16.16 fixed point
};
struct mp4_mdhd {
  mp4_box head;
  uint32_t version_flags, creation, modification, timescale, duration;
  uint16_t language, quality;
};
struct mp4_hdlr {
  mp4_box head;
  uint32_t version_flags, handler_type;
  uint8_t name_length;
  char name[255];
};
struct mp4_vmhd {
  mp4_box head;
  uint32_t version_flags;
  uint16_t graphics_mode, opcolor[3];
};
struct mp4_smhd {
  mp4_box head;
  uint32_t version_flags;
  uint16_t balance;
};
struct mp4_url {
  mp4_box head;
  uint32_t version_flags;
};
struct mp4_dref {
  mp4_box head;
  uint32_t version_flags, entry_count;
  mp4_url url;
};
struct mp4_dinf {
  mp4_box head;
  mp4_dref dref;
};
struct mp4_avcc {
  mp4_box head;
  uint8_t config[6];  // version, profile, compatibility, level, 0xFF, 0xE1
  uint16_t sps_length;
  uint8_t sps[TRMX_PARAM_SET_ROOM];
  uint8_t pps_count;
  uint16_t pps_length;
  uint8_t pps[TRMX_PARAM_SET_ROOM];
};
struct mp4_avc1 {
  mp4_box head;
  uint16_t data_reference_index, width, height;
  uint32_t horizontal_resolution, vertical_resolution;
  uint16_t frame_count, depth;
  mp4_avcc avcc;
};
struct mp4_sowt {
  mp4_box head;
  uint16_t data_reference_index, channel_count, sample_size;
  uint32_t sample_rate;  // 16.16 fixed point
};
// A sample entry carried over from the recording's own header as it stands ("hvc1" with its
// "hvcC", "mp4a" with its "esds"): the bytes after the 8-byte head.
struct mp4_raw_entry {
  mp4_box head;
  uint16_t body_length;
  uint8_t body[TRMX_ENTRY_ROOM];
};
struct mp4_stsd {
  mp4_box head;
  uint32_t version_flags, entry_count;
  mp4_avc1 avc1;
  mp4_sowt sowt;
  mp4_raw_entry hvc1;  // H.265 video: the recording's own "hvc1" entry
  mp4_raw_entry mp4a;
};
struct mp4_stts {
  mp4_box head;
  uint32_t version_flags, entry_count;
  struct {
    uint32_t sample_count, sample_delta;
  } entries[TRMX_TABLE_ROOM];
};
struct mp4_stss {
  mp4_box head;
  uint32_t version_flags, entry_count;
  uint32_t sample_number[TRMX_TABLE_ROOM];
};
struct mp4_stsc {
  mp4_box head;
  uint32_t version_flags, entry_count;
  struct {
    uint32_t first_chunk, samples_per_chunk, description_index;
  } entries[TRMX_TABLE_ROOM];
};
struct mp4_stsz {
  mp4_box head;
  uint32_t version_flags, sample_size, sample_count;
  uint32_t entry_size[TRMX_TABLE_ROOM];  // only while sample_size is 0
};
struct mp4_stco {
  mp4_box head;
  uint32_t version_flags, entry_count;
  uint32_t chunk_offset[TRMX_TABLE_ROOM];
};
struct mp4_stbl {
  mp4_box head;
  mp4_stsd stsd;
  mp4_stts stts;
  mp4_stss stss;
  mp4_stsc stsc;
  mp4_stsz stsz;
  mp4_stco stco;
};
struct mp4_minf {
  mp4_box head;
  mp4_vmhd vmhd;
  mp4_smhd smhd;
  mp4_dinf dinf;
  mp4_stbl stbl;
};
struct mp4_mdia {
  mp4_box head;
  mp4_mdhd mdhd;
  mp4_hdlr hdlr;
  mp4_minf minf;
};
struct mp4_trak {
  mp4_box head;
  mp4_tkhd tkhd;
  mp4_mdia mdia;
};
struct mp4_moov {
  mp4_box head;
  mp4_mvhd mvhd;
  mp4_trak trak[2];  // [0] video (track 1), [1] audio (track 2)
  uint32_t track_count;
};
struct mp4_free {
  mp4_box head;
  char note[160];  // written after the head when not empty: what a partial rebuild left out
};
struct mp4_box_tree {
  mp4_box root;  // type "root"; size: running total of the header's bytes
  mp4_ftyp ftyp;
  mp4_moov moov;
  mp4_free free;
};

// The video parameters a rebuilt header carries: from the file's own header when it is
// readable, else from the built-in parameter sets and the caller's settings.
struct trmx_video_config {
  uint8_t profile, compatibility, level;
  uint16_t width, height;
  uint16_t sps_length, pps_length;
  uint8_t sps[TRMX_PARAM_SET_ROOM];
  uint8_t pps[TRMX_PARAM_SET_ROOM];
  bool from_header;
  trmx_h264_config h264;  // the sets parsed; valid when h264_ok
  bool h264_ok;
  bool hevc;  // an H.265 recording: its "hvc1" entry and the sets parsed from its "hvcC"
  trmx_h265_config h265;
  uint16_t entry_length;
  uint8_t entry[TRMX_ENTRY_ROOM];
};

// What the scan takes the audio of the recording for. Without a readable header it is the
// camera's PCM; a readable header says whether there is audio and of which codec.
enum class trmx_audio_kind { PCM, NONE, AAC };
struct trmx_audio_config {
  trmx_audio_kind kind;
  trmx_aac_config aac;
  uint16_t entry_length;  // the "mp4a" entry after its head
  uint8_t entry[TRMX_ENTRY_ROOM];
};

// What a scan of the media data found.
struct trmx_scan_result {
  uint64_t media_end;      // file offset where the media data end
  uint64_t indexed_end;    // file offset after the last indexed sample or chunk
  uint32_t video_samples;  // indexed
  uint32_t audio_chunks;   // indexed (PCM runs or AAC frames)
  uint64_t audio_skipped;  // bytes of audio between indexed samples left unindexed
  bool complete;           // every byte up to media_end is indexed (or a trailer box)
};

// --- trmx_recover.cpp ------------------------------------------------------------------------
// 0 normal, 1 repair needed, -1 not repairable (no mdat head, file not longer than header).
int check_mdat_box(FILE* file, uint8_t* buffer);
void init_mp4_tree(mp4_box_tree* tree);
void grow_box(mp4_box* box, uint32_t n);
// The header's total size (the header size of the parameters), or -1.
int rebuild_mp4_header(FILE* file, uint8_t* buffer, mp4_box_tree* tree);
// The parameter copy that every step reads.
const trmx_recover_params& trmx_params();
// Sets the parameter copy and the media end without the checks of trmx_mp4_recover (tests).
void trmx_set_params(const trmx_recover_params& params);

// --- trmx_scan.cpp ---------------------------------------------------------------------------
// Whether the header still has room for one more item (the scan stops where it has none).
bool header_has_room(const mp4_box_tree& tree);
// 1 video sample, 2 PCM chunk, 3 "free", 4 "MISOUDAT", 5 "GPSR", 6 "SENS". A video sample
// is one whose slice head parses with the built-in parameter sets (the camera's fixed heads).
int classify_mdat_head(const uint8_t head[8]);
// Fills the tables from the media data between the mdat head and media_end; 0 or -1 (read
// error). Never indexes a sample that runs past media_end. A sample is recognised by its
// length, NAL header and slice head parsed with video's parameter sets, and joins only when
// it continues the picture sequence; audio between samples is stepped over as audio says.
// buffer (TRMX_BUFFER_SIZE bytes) is the read window.
int scan_mdat(FILE* file, uint8_t* buffer, mp4_box_tree* tree, uint64_t media_end,
              uint32_t frame_rate, const trmx_video_config& video,
              const trmx_audio_config& audio, trmx_scan_result* result);
// Frame duration in ms of 1-based video sample n at the given rate; the durations of the
// first n samples add up to n * 1000 / rate, rounded.
uint32_t trmx_frame_delta(uint32_t n, uint32_t frame_rate);

// --- trmx_config.cpp -------------------------------------------------------------------------
// Video parameters from the header region in buffer (header_size bytes) when it holds a
// readable H.264 track, else the built-ins for params.
trmx_video_config trmx_video_config_from(const uint8_t* buffer, uint32_t header_size,
                                         const trmx_recover_params& params);
// The audio of the header region in buffer; PCM (the camera's) when there is no readable
// header.
trmx_audio_config trmx_audio_config_from(const uint8_t* buffer, uint32_t header_size);

// --- trmx_save.cpp ---------------------------------------------------------------------------
// Writes the tree over the header region and sets the mdat size to reach the end of the file.
// The header bytes written (the header size), or -1.
int save_mp4_header(FILE* file, uint8_t* buffer, mp4_box_tree* tree);
int write_mdat_size(FILE* file, uint8_t* buffer);
// Serialises the tree into buffer (header size bytes) without touching a file; the bytes
// produced, or -1 when the sizes in the tree disagree with what the writers produce.
int trmx_serialise_header(uint8_t* buffer, mp4_box_tree* tree);

// --- trmx_parse.cpp --------------------------------------------------------------------------
int parse_mp4_header(FILE* file, uint8_t* buffer, mp4_box_tree* tree);
int verify_mp4_tree(const mp4_box_tree* tree);

// --- trmx_os.cpp -----------------------------------------------------------------------------
uint64_t get_tick_us();
uint64_t trmx_tick_diff(uint64_t start, uint64_t end);
int trmx_os_init();
int trmx_os_exit();
#pragma pack(push, 1)
struct trmx_dos_date {
  uint16_t year;  // since 1980, 0 to 127
  uint16_t month, day, hour, minute, second, zero;
};  // 14 bytes
#pragma pack(pop)
static_assert(sizeof(trmx_dos_date) == 14);
void trmx_get_date(trmx_dos_date* date);

// Library log line: tag, milliseconds since boot, function name, message (newline added).
void trmx_log(const char* function, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
#define TRMX_LOG(...) trmx_log(__func__, __VA_ARGS__)
