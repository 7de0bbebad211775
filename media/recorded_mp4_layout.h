// RecordedMp4Layout: the one fixed layout of every recording on the card. A 1 MiB header
// region (ftyp, a moov with pre-sized tables, a free box closing the region), the mdat box
// at 0x100000, then on finished files the GPSR and SENS boxes. Writers and readers share
// these values and records; box integers are big-endian, the two words of a GpsrRecord
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace RecordedMp4Layout {

// --- regions ---------------------------------------------------------------------------------
constexpr uint32_t HEADER_SIZE = 0x100000;   // header region; offset of the mdat head
constexpr uint32_t MEDIA_OFFSET = 0x100008;  // first media byte; first stco entry of a file
constexpr uint32_t FTYP_SIZE = 28;
constexpr uint32_t MOOV_OFFSET = 28;
constexpr uint32_t BOX_HEAD_SIZE = 8;
constexpr uint32_t MOOV_MAX_SIZE = 0xFFFDC;  // leaves room for the 8-byte free head
constexpr uint32_t MDAT_UNFINISHED_SIZE = 8; // mdat size while the file is being recorded

// Size of the free box that closes the header region after a moov of moov_size bytes.
constexpr uint32_t free_size_after(uint32_t moov_size) { return 0xFFFE4 - moov_size; }

// --- pre-sized tables (slots) ----------------------------------------------------------------
constexpr uint32_t VIDEO_TABLE_SLOTS = 1900;   // stts, stsc, stsz, stco of a video slot
constexpr uint32_t VIDEO_STSS_SLOTS = 1000;
constexpr uint32_t AUDIO_STSC_SLOTS = 1000;
constexpr uint32_t AUDIO_TABLE_SLOTS = 1900;   // stsz (not PCM) and stco of the audio slot

// --- tracks ----------------------------------------------------------------------------------
constexpr int VIDEO_SLOTS = 4;   // slots 0-3
constexpr int AUDIO_SLOT = 4;
constexpr int TEXT_SLOT = 5;
constexpr uint32_t MOVIE_TIMESCALE = 1000;

// --- trailer boxes ---------------------------------------------------------------------------
constexpr uint32_t GPS_RECORDS_MAX = 2399;    // most GPSR records and most SENS records
constexpr uint32_t GPS_RECORD_SIZE = 72;
constexpr uint32_t SENS_RECORD_SIZE = 12;
// After the media data of a finished file: at most a full GPSR and a full SENS box.
constexpr uint32_t TRAILER_MAX_SIZE = (8 + 80 * GPS_RECORDS_MAX) + (8 + 12 * GPS_RECORDS_MAX);

// Box types as big-endian numbers ("ftyp" is 0x66747970).
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}
constexpr uint32_t BOX_FTYP = fourcc("ftyp");
constexpr uint32_t BOX_MOOV = fourcc("moov");
constexpr uint32_t BOX_FREE = fourcc("free");
constexpr uint32_t BOX_MDAT = fourcc("mdat");
constexpr uint32_t BOX_GPSR = fourcc("GPSR");
constexpr uint32_t BOX_SENS = fourcc("SENS");

// --- records ---------------------------------------------------------------------------------
#pragma pack(push, 1)

// Head of every box: u32 size (head included), four-character type. Both big-endian.
struct Mp4BoxHead {
  uint8_t size[4];
  uint8_t type[4];
};  // 8 bytes
static_assert(sizeof(Mp4BoxHead) == 8);

// "ftyp" at offset 0: isom, minor 512, compatible isom iso2 mp41.
struct Mp4FtypBox {
  Mp4BoxHead head;
  uint8_t major_brand[4];
  uint8_t minor_version[4];
  uint8_t compatible[3][4];
};  // 28 bytes
static_assert(sizeof(Mp4FtypBox) == FTYP_SIZE);
static_assert(offsetof(Mp4FtypBox, compatible) == 16);

// One record of the GPSR box.
struct GpsrRecord {
  uint8_t index_le[4];   // 0, 1, 2 ... little-endian
  uint8_t length_le[4];  // 72, little-endian
  uint8_t gps[GPS_RECORD_SIZE];
};  // 80 bytes
static_assert(sizeof(GpsrRecord) == 80);
static_assert(offsetof(GpsrRecord, gps) == 8);

// One record of the SENS box: bytes 72 to 83 of a GPS packet, stored as received.
struct SensRecord {
  uint8_t data[SENS_RECORD_SIZE];
};  // 12 bytes
static_assert(sizeof(SensRecord) == 12);

// The packet both records come from (at least 84 bytes; the rest is the producer's).
struct GpsSensorPacket {
  uint8_t gps[GPS_RECORD_SIZE];
  uint8_t sens[SENS_RECORD_SIZE];
};  // 84 bytes
static_assert(sizeof(GpsSensorPacket) == 84);
static_assert(offsetof(GpsSensorPacket, sens) == 72);

#pragma pack(pop)

// --- byte order helpers ----------------------------------------------------------------------
inline uint16_t load_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
}
inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace RecordedMp4Layout
