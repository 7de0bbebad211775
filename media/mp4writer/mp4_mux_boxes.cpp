// The boxes of the header region: the pre-sized moov written at open, the in-place update
// of its tables, and the moov with exact tables that the trailer writes when they outgrow
// their slots. Boxes are built in memory and written in one piece; every size is known
// before the first byte, so the sizes computed here must equal what the builders append.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "media/media_file_writer.h"
#include "mp4writer/mp4_codec_config.h"
#include "mp4writer/mp4_mux.h"
#include "mp4writer/mp4_mux_internal.h"

namespace mp4writer {

using namespace RecordedMp4Layout;

namespace {

// --- byte building -----------------------------------------------------------------------------

struct Out {
  // A reference, so a caller can clear the vector and go on with the same Out, as
  // update_slot_tables does between its runs.
  std::vector<uint8_t>& v;
  int64_t base;  // file offset of v[0]
  int64_t pos() const { return base + int64_t(v.size()); }
  // Values are stored into room made for them at once, not pushed byte by byte: a header
  // has thousands, a table update as many as its entries.
  uint8_t* grow(size_t n) {
    // The returned pointer is good only until the next append, since resizing may move the bytes.
    // That is why positions inside the buffer are kept as indexes.
    const size_t at = v.size();
    v.resize(at + n);
    return v.data() + at;
  }
  void u8(uint32_t x) { *grow(1) = uint8_t(x); }
  void u16(uint32_t x) {
    uint8_t* p = grow(2);
    p[0] = uint8_t(x >> 8);
    p[1] = uint8_t(x);
  }
  void u24(uint32_t x) {
    uint8_t* p = grow(3);
    p[0] = uint8_t(x >> 16);
    p[1] = uint8_t(x >> 8);
    p[2] = uint8_t(x);
  }
  void u32(uint32_t x) { store_be32(grow(4), x); }
  void tag(const char* t) { v.insert(v.end(), t, t + 4); }
  void bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
  }
  void zeros(size_t n) { v.insert(v.end(), n, 0); }
  // Opens a box; close() patches its size.
  size_t open(const char* t) {
    // The result is an index into v for close(), not a pointer, because the contents of the box
    // may make the vector move. The size stays 0 until close().
    size_t at = v.size();
    u32(0);
    tag(t);
    return at;
  }
  // The word after the tag holds the version in its top byte and the flags below it, so passing
  // plain flags gives version 0. The head of such a box is 12 bytes, which the size functions
  // count on.
  size_t open_full(const char* t, uint32_t flags) {
    size_t at = open(t);
    u32(flags);
    return at;
  }
  // The size runs from the box's own head to the current end of v, so inner boxes must be closed
  // before outer ones and nothing of a later box may be appended before this call.
  void close(size_t at) { store_be32(v.data() + at, uint32_t(v.size() - at)); }
  // Appends through a cursor: room for at most `most` bytes is made at once, fill(p) writes
  // from p and returns where it stopped, the rest is given back. A table of a long recording
  // has hundreds of thousands of entries, and a resize for each cost more than the entries.
  template <typename Fill>
  void run(size_t most, Fill fill) {
    // `most` must be a true upper limit: fill writes through a raw pointer with no check, so one
    // entry too many would land beyond the vector. fill must not append to v itself, or its
    // pointer goes stale.
    const size_t at = v.size();
    v.resize(at + most);
    uint8_t* const start = v.data() + at;
    const uint8_t* const end = fill(start);
    v.resize(at + size_t(end - start));
  }
};

// Entries for_each_entry hands over for a table of a slot.
size_t entries_of(const Mp4TrackState& tr, Mp4Table t) {
  // Spilled blocks are full ones, so 2 blocks and 100 entries in the ring make 2 x 2048 + 100 =
  // 4196.
  return size_t(tr.spilled[t]) * MP4_SPILL_ENTRIES + tr.ring[t].count;
}

// The row is picked by rotation: 0, 90 and 180 degrees. 0xFFFF0000 is 0x10000 negated in two's
// complement, so the 270 degree matrix below is the 90 degree one with the two signs exchanged.
constexpr uint32_t MATRIX[3][9] = {
    {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000},
    {0, 0x10000, 0, 0xFFFF0000, 0, 0, 0, 0, 0x40000000},
    {0xFFFF0000, 0, 0, 0, 0xFFFF0000, 0, 0, 0, 0x40000000},
};
constexpr uint32_t MATRIX_270[9] = {0, 0xFFFF0000, 0, 0x10000, 0, 0, 0, 0, 0x40000000};

// Only slot 0 is ever rotated. An angle other than 90, 180 or 270, such as -90 or 450, falls back
// to the unrotated matrix. Callers read nine values from the result.
const uint32_t* matrix_for(int slot, int rotation) {
  if (slot != 0) return MATRIX[0];
  switch (rotation) {
    case 90: return MATRIX[1];
    case 180: return MATRIX[2];
    case 270: return MATRIX_270;
    default: return MATRIX[0];
  }
}

// The first character goes into the lowest byte, and write_sample_entry stores the value
// little-endian, so the characters reach the file in reading order. Exactly four bytes are read
// with no stop at a zero byte, which the ADPCM type needs.
uint32_t fourcc_le(const char* t) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

// --- sizes -------------------------------------------------------------------------------------

uint32_t descriptor_len_bytes(uint32_t len) {
  // Each length byte carries 7 bits: 127 takes one byte, 128 takes two, 16384 takes three. Four
  // bytes is the upper limit, whatever the length.
  uint32_t n = 1;
  while (len >= (1u << (7 * n)) && n < 4) ++n;
  return n;
}

// "esds": ES_Descriptor > DecoderConfigDescriptor (> DecoderSpecificInfo) , SLConfig.
uint32_t esds_size(uint32_t config_len) {
  // Built from the inside out because each length field depends on what it encloses. With 2
  // configuration bytes: dsi 4, dcd_body 17, dcd 19, es_body 25, and the box is 12 + 1 + 1 + 25 =
  // 39 bytes. write_config_box repeats these sums, so both have to change together.
  uint32_t dsi = config_len ? 1 + descriptor_len_bytes(config_len) + config_len : 0;
  uint32_t dcd_body = 13 + dsi;
  uint32_t dcd = 1 + descriptor_len_bytes(dcd_body) + dcd_body;
  uint32_t es_body = 3 + dcd + 3;
  return 12 + 1 + descriptor_len_bytes(es_body) + es_body;
}

struct TableCounts {  // entries (or slots) per table
  uint32_t stts, stss, stsc, stsz, stco;
};

bool is_text(int slot) { return slot == TEXT_SLOT; }

// These constants are the bytes write_sample_entry appends, box head included. 52 for ADPCM is the
// 36 of a plain audio entry plus four extra words; a field added there must be added here.
uint32_t sample_entry_size(const Mp4MuxState* s, int slot) {
  const Mp4TrackState& tr = s->track[slot];
  const uint32_t cfg = config_box_size(s, slot);
  if (slot_is_video(slot)) return 86 + cfg;
  if (is_text(slot)) return 75;
  if (tr.par.codec_id == MP4_CODEC_ADPCM) return 52;
  return 36 + cfg;
}

// 76 is the 8-byte "gmhd" head, 24 bytes of "gmin" and 44 bytes of "text", as write_media_header
// builds them.
uint32_t media_header_size(int slot) {
  if (slot_is_video(slot)) return 20;
  return is_text(slot) ? 76 : 16;
}

// 33 fixed bytes, including the length byte before the name, plus the name: 12 characters for the
// video and sound handlers, 11 for "TextHandler". Renaming a handler changes this sum.
uint32_t hdlr_size(int slot) { return is_text(slot) ? 44 : 45; }

// Table bytes of a slot for the given counts (pre-sized slots or exact entries).
uint32_t tables_size(const Mp4MuxState* s, int slot, const TableCounts& n) {
  // The 16 is a full box head plus the entry count; "stsz" has 20 because the fixed sample size
  // stands before its count. Audio and text have no "stss", and their "stts" is one entry, hence
  // 24. PCM stores one fixed size and no entries.
  uint32_t size = 0;
  if (slot_is_video(slot))
    size += 16 + 8 * n.stts + 16 + 4 * n.stss;
  else
    size += 24;
  size += is_text(slot) ? 28 : 16 + 12 * n.stsc;
  size += slot_is_pcm(s, slot) ? 20 : 20 + 4 * n.stsz;
  size += 16 + 4 * n.stco;
  return size;
}

// Added up from the inside out, with the fixed boxes folded into constants: 16 is the "stsd" head
// and count, 36 the whole "dinf", 40 the "mdia" head plus "mdhd", and 100 the "trak" head plus
// "tkhd".
uint32_t trak_size(const Mp4MuxState* s, int slot, const TableCounts& n) {
  uint32_t stbl = 8 + 16 + sample_entry_size(s, slot) + tables_size(s, slot, n);
  uint32_t minf = 8 + media_header_size(slot) + 36 + stbl;
  uint32_t mdia = 40 + hdlr_size(slot) + minf;
  return 100 + mdia;
}

TableCounts presized_counts(const Mp4MuxState* s, int slot) {
  if (slot_is_video(slot))
    return {VIDEO_TABLE_SLOTS, VIDEO_STSS_SLOTS, VIDEO_TABLE_SLOTS, VIDEO_TABLE_SLOTS,
            VIDEO_TABLE_SLOTS};
  uint32_t stsz = slot_is_pcm(s, slot) ? 0 : AUDIO_TABLE_SLOTS;
  return {1, 0, is_text(slot) ? 1 : AUDIO_STSC_SLOTS, stsz, AUDIO_TABLE_SLOTS};
}

// Uses the same fixed values as presized_counts where a table does not grow with the recording, so
// that the two can be compared field by field in tables_fit_in_place.
TableCounts actual_counts(const Mp4MuxState* s, int slot) {
  const Mp4TrackState& tr = s->track[slot];
  if (slot_is_video(slot)) return {tr.stts_entries, tr.keyframes, tr.stsc_entries, tr.samples,
                                   tr.chunks};
  return {1, 0, is_text(slot) ? 1 : tr.stsc_entries, slot_is_pcm(s, slot) ? 0 : tr.samples,
          tr.chunks};
}

// Both moov size functions and write_moov ask this, and 38 bytes depend on the answer. It must
// therefore not change between the computing of a size and the building of the moov.
bool udta_written(const Mp4MuxState* s) { return gps_pack_method == 0 && s->gps_present; }

// --- boxes -------------------------------------------------------------------------------------

void write_config_box(const Mp4MuxState* s, int slot, Out& o) {
  // Must append exactly config_box_size bytes. Codecs without a configuration box append nothing,
  // and an empty record still leaves the 8-byte box head.
  const Mp4TrackState& tr = s->track[slot];
  const int codec = tr.par.codec_id;
  std::vector<uint8_t> rec;
  if (codec == MP4_CODEC_H264 || codec == MP4_CODEC_H265) {
    size_t at = o.open(codec == MP4_CODEC_H264 ? "avcC" : "hvcC");
    if (codec == MP4_CODEC_H264)
      mp4_build_avcc(tr.extradata, tr.extradata_len, rec);
    else
      mp4_build_hvcc(tr.extradata, tr.extradata_len, 0, rec);
    o.bytes(rec.data(), rec.size());
    o.close(at);
    return;
  }
  if (codec != MP4_CODEC_AAC && codec != MP4_CODEC_MPEG4) return;
  const bool audio = codec == MP4_CODEC_AAC;
  const uint32_t cfg = tr.extradata_len;
  // Writes the tag and then the length in 7-bit groups, highest first, with the top bit set on all
  // but the last byte. A length of 300 becomes 0x82 0x2C, since 300 = 2 x 128 + 44.
  auto desc = [&](uint32_t tag, uint32_t len) {
    o.u8(tag);
    uint32_t n = descriptor_len_bytes(len);
    for (uint32_t i = n; i-- > 0;) o.u8(((len >> (7 * i)) & 0x7F) | (i ? 0x80 : 0));
  };
  uint32_t dsi = cfg ? 1 + descriptor_len_bytes(cfg) + cfg : 0;
  uint32_t dcd_body = 13 + dsi;
  uint32_t dcd = 1 + descriptor_len_bytes(dcd_body) + dcd_body;
  size_t at = o.open_full("esds", 0);
  desc(0x03, 3 + dcd + 3);
  o.u16(tr.track_id);
  o.u8(0);
  desc(0x04, dcd_body);
  o.u8(audio ? 0x40 : 0x20);
  o.u8(audio ? 0x15 : 0x11);
  o.u24(0);
  o.u32(0);
  o.u32(0);
  if (cfg) {
    desc(0x05, cfg);
    o.bytes(tr.extradata, cfg);
  }
  desc(0x06, 1);
  o.u8(2);
  o.close(at);
}

void write_sample_entry(const Mp4MuxState* s, int slot, Out& o) {
  const Mp4TrackState& tr = s->track[slot];
  // The size is patched by hand at the end because the type comes from the track as a number and
  // not as a string for open().
  size_t at = o.v.size();
  o.u32(0);
  uint8_t type[4];
  store_le32(type, tr.entry_type);
  o.bytes(type, 4);
  o.zeros(6);
  // Index of the data reference, counted from 1: it names the single "url " entry that write_trak
  // puts into "dref".
  o.u16(1);
  if (slot_is_video(slot)) {
    o.u16(0);
    o.u16(0);
    o.u32(0);
    o.u32(0);
    o.u32(0);
    o.u16(uint32_t(tr.par.width));
    o.u16(uint32_t(tr.par.height));
    o.u32(0x00480000);
    o.u32(0x00480000);
    o.u32(0);
    o.u16(1);
    o.zeros(32);
    o.u16(24);
    o.u16(0xFFFF);
    write_config_box(s, slot, o);
  } else if (is_text(slot)) {
    // Cuts off the six zeros and the index appended above, back to the bare size and type. What
    // follows adds 16 + 35 + 16 bytes, which gives the 75 of sample_entry_size.
    o.v.resize(at + 8);  // the text entry has no data_reference fields of its own
    o.u32(0);
    o.u32(1);
    o.u32(0x6000);
    o.u32(1);
    o.zeros(32 + 3);
    o.bytes("Platform  custom", 16);
  } else {
    const bool adpcm = tr.par.codec_id == MP4_CODEC_ADPCM;
    o.u16(adpcm ? 1 : 0);
    o.u16(0);
    o.u32(0);
    o.u16(uint32_t(tr.par.channels));
    o.u16(uint32_t(tr.par.bits_per_sample));
    o.u16(0);
    o.u16(0);
    // The rate sits in the upper 16 bits, the fraction below is 0, so it has to be under 65536:
    // 48000 is stored as 0xBB800000.
    o.u32(uint32_t(tr.par.sample_rate) << 16);
    if (adpcm) {
      uint32_t bytes_per_packet = uint32_t(tr.par.frame_size) * 2;
      o.u32(uint32_t(tr.par.frame_size));
      o.u32(bytes_per_packet);
      o.u32(bytes_per_packet * uint32_t(tr.par.channels));
      o.u32(2);
    }
    write_config_box(s, slot, o);
  }
  store_be32(o.v.data() + at, uint32_t(o.v.size() - at));
}

void write_tkhd(Mp4MuxState* s, int slot, Out& o) {
  Mp4TrackState& tr = s->track[slot];
  size_t at = o.open_full("tkhd", 0xF);
  o.u32(uint32_t(s->creation_time));
  o.u32(uint32_t(s->creation_time));
  o.u32(tr.track_id);
  o.u32(0);
  // Position of the duration field, taken just before the field is written, so that
  // update_in_place can overwrite it while recording. pos() adds the base, making this a file
  // offset and not a buffer index.
  tr.tkhd_duration_pos = o.pos();
  // Converts the track's units to milliseconds, rounded up so the end of a track is not cut: 16001
  // units at 16000 per second give 1001. The time scale must not be 0, and update_in_place uses
  // the same formula.
  o.u32(uint32_t((tr.duration * 1000 + tr.timescale - 1) / tr.timescale));
  o.zeros(8);
  o.u32(0);
  o.u16(slot == AUDIO_SLOT ? 0x0100 : 0);
  o.u16(0);
  for (uint32_t m : std::span(matrix_for(slot, tr.par.rotation), 9)) o.u32(m);
  bool video = slot_is_video(slot);
  o.u32(video ? uint32_t(tr.par.width) << 16 : 0);
  o.u32(video ? uint32_t(tr.par.height) << 16 : 0);
  o.close(at);
}

void write_media_header(int slot, Out& o) {
  if (slot_is_video(slot)) {
    size_t at = o.open_full("vmhd", 1);
    o.zeros(8);
    o.close(at);
  } else if (is_text(slot)) {
    size_t at = o.open("gmhd");
    size_t gmin = o.open_full("gmin", 0);
    o.u16(64);
    o.u16(0x8000);
    o.u16(0x8000);
    o.u16(0x8000);
    o.u16(0);
    o.u16(0);
    o.close(gmin);
    size_t text = o.open("text");
    for (uint32_t w : {0x01000000u, 0u, 0u, 0u, 0x01000000u, 0u, 0u, 0u, 0x00400000u}) o.u32(w);
    o.close(text);
    o.close(at);
  } else {
    size_t at = o.open_full("smhd", 0);
    o.u32(0);
    o.close(at);
  }
}

// Writes one table box; entries come from fill(o), which must append exactly `entries`
// entries of `width` bytes; the rest of `slots` is zeros. Saves the count and next-slot
// positions when `save` is set.
template <typename Fill>
void write_table(Out& o, Mp4TrackState& tr, int index, const char* type, uint32_t count,
                 uint32_t slots, uint32_t width, bool save, Fill fill, int64_t lead = -1) {
  // For a pre-sized table, count is 0 while the zero slots behind it are part of the box, so a
  // reader ignores them until the count is raised. `lead` is the extra word of "stsz" before the
  // count; -1 leaves it out.
  size_t at = o.open_full(type, 0);
  if (lead >= 0) o.u32(uint32_t(lead));
  // Taken after the lead word, so an update of "stsz" hits its count and not its fixed sample
  // size.
  if (save) tr.count_pos[index] = o.pos();
  o.u32(count);
  if (save) tr.next_pos[index] = o.pos();
  size_t start = o.v.size();
  fill(o);
  size_t used = o.v.size() - start;
  // An exact table passes 0 slots and gets no padding, so its box ends with the last entry.
  if (slots * width > used) o.zeros(slots * width - used);
  o.close(at);
}

// The tables of a slot. exact: every entry (spilled ones read back); otherwise the
// pre-sized empty slots. false when a spill file cannot be read.
bool write_tables(Mp4MuxState* s, int slot, Out& o, bool exact) {
  Mp4TrackState& tr = s->track[slot];
  // Positions are recorded only for the header's tables. The exact moov must leave them alone,
  // since they refer to places inside the header region.
  const bool save = !exact;
  const TableCounts n = exact ? actual_counts(s, slot) : presized_counts(s, slot);
  bool ok = true;
  auto none = [](Out&) {};
  if (slot_is_video(slot)) {
    write_table(o, tr, MP4_STTS, "stts", exact ? tr.stts_entries : 0, exact ? 0 : n.stts, 8,
                save, [&](Out& out) {
                  // A packet's duration is the time since the previous packet, so it describes the
                  // sample before it. Durations 0, 33, 34 become entries of 33, 34 and a closing
                  // 0: still three entries for three samples. The run asks for one entry more than
                  // the table holds, which covers the closing one.
                  if (!exact || tr.stts_entries == 0) return;
                  out.run(8 * (entries_of(tr, MP4_STTS) + 1), [&](uint8_t* p) {
                    bool first = true;
                    ok &= for_each_entry(s, slot, MP4_STTS, [&](uint32_t d) {
                      if (first) {  // the first duration belongs to no entry
                        first = false;
                        return;
                      }
                      store_be32(p, 1);
                      store_be32(p + 4, d);
                      p += 8;
                    });
                    store_be32(p, 1);
                    store_be32(p + 4, 0);
                    return p + 8;
                  });
                });
    // Key frames sit in a plain array rather than a ring and have no spill file, so they are
    // indexed directly and cannot fail to be read.
    write_table(o, tr, MP4_STSS, "stss", exact ? tr.keyframes : 0, exact ? 0 : n.stss, 4, save,
                [&](Out& out) {
                  if (!exact) return;
                  out.run(4 * size_t(tr.keyframes), [&](uint8_t* p) {
                    for (uint32_t i = 0; i < tr.keyframes; ++i, p += 4) store_be32(p, tr.keyframe_list[i]);
                    return p;
                  });
                });
  } else {
    // Audio and text samples have a constant duration, so one entry covers the track: 100 AAC
    // frames of 1024 samples become the pair 100, 1024.
    uint32_t delta = is_text(slot) ? 1000 : slot_is_pcm(s, slot) ? 1 : uint32_t(tr.par.frame_size);
    write_table(o, tr, MP4_STTS, "stts", exact ? 1 : 0, exact ? 0 : 1, 8, save, [&](Out& out) {
      if (!exact) return;
      out.u32(tr.samples);
      out.u32(delta);
    });
  }
  if (is_text(slot)) {
    // One constant entry says that each chunk holds one sample. It is complete when the header is
    // written and its positions are not saved, so update_slot_tables leaves this table out for
    // text.
    write_table(o, tr, MP4_STSC, "stsc", 1, 0, 12, false, [](Out& out) {
      out.u32(1);
      out.u32(1);
      out.u32(1);
    });
  } else {
    write_table(o, tr, MP4_STSC, "stsc", exact ? tr.stsc_entries : 0, exact ? 0 : n.stsc, 12,
                save, [&](Out& out) {
                  if (!exact) return;
                  out.run(12 * entries_of(tr, MP4_STSC), [&](uint8_t* p) {
                    // The ring keeps only the samples per chunk; the chunk number is counted here
                    // from 1. Ring values 3, 1 become the entries 1, 3, 1 and 2, 1, 1.
                    uint32_t chunk = 0;
                    ok &= for_each_entry(s, slot, MP4_STSC, [&](uint32_t k) {
                      store_be32(p, ++chunk);
                      store_be32(p + 4, k);
                      store_be32(p + 8, 1);
                      p += 12;
                    });
                    return p;
                  });
                });
  }
  if (slot_is_pcm(s, slot)) {
    // Bytes of one PCM sample over the channels: 2 channels of 16 bits give 4. It goes into the
    // box as the fixed size, which is why no entries follow.
    uint32_t fixed = uint32_t(int64_t(tr.par.channels) * (tr.par.bits_per_sample / 8));
    write_table(o, tr, MP4_STSZ, "stsz", exact ? tr.samples : 0, 0, 4, save, none, fixed);
  } else {
    write_table(o, tr, MP4_STSZ, "stsz", exact ? tr.samples : 0, exact ? 0 : n.stsz, 4, save,
                [&](Out& out) {
                  if (!exact) return;
                  uint32_t left = tr.samples;  // slot 1 may have been cut to slot 0's count
                  out.run(4 * size_t(left), [&](uint8_t* p) {
                    ok &= for_each_entry(s, slot, MP4_STSZ, [&](uint32_t z) {
                      // Surplus entries are still visited but not stored. Room was made for
                      // tr.samples entries only, so storing them would run past the buffer.
                      if (left) --left, store_be32(p, z), p += 4;
                    });
                    return p;
                  });
                },
                0);
  }
  write_table(o, tr, MP4_STCO, "stco", exact ? tr.chunks : 0, exact ? 0 : n.stco, 4, save,
              [&](Out& out) {
                if (!exact) return;
                out.run(4 * entries_of(tr, MP4_STCO), [&](uint8_t* p) {
                  ok &= for_each_entry(s, slot, MP4_STCO, [&](uint32_t c) { store_be32(p, c), p += 4; });
                  return p;
                });
              });
  // A failed read does not stop the building: the remaining tables are still appended. The bytes
  // alone do not show the failure, so callers have to pass this result on.
  return ok;
}

bool write_trak(Mp4MuxState* s, int slot, Out& o, bool exact) {
  Mp4TrackState& tr = s->track[slot];
  size_t trak = o.open("trak");
  write_tkhd(s, slot, o);
  size_t mdia = o.open("mdia");
  size_t mdhd = o.open_full("mdhd", 0);
  o.u32(uint32_t(s->creation_time));
  o.u32(uint32_t(s->creation_time));
  o.u32(tr.timescale);
  tr.mdhd_duration_pos = o.pos();
  o.u32(uint32_t(tr.duration));
  o.u16(0);
  o.u16(0);
  o.close(mdhd);
  size_t hdlr = o.open_full("hdlr", 0);
  o.u32(0);
  const char* handler = slot_is_video(slot) ? "vide" : is_text(slot) ? "text" : "soun";
  const char* name = slot_is_video(slot) ? "VideoHandler" : is_text(slot) ? "TextHandler"
                                                                           : "SoundHandler";
  o.tag(handler);
  o.zeros(12);
  o.u8(uint32_t(std::strlen(name)));
  o.bytes(name, std::strlen(name));
  o.close(hdlr);
  size_t minf = o.open("minf");
  write_media_header(slot, o);
  size_t dinf = o.open("dinf");
  size_t dref = o.open_full("dref", 0);
  o.u32(1);
  size_t url = o.open_full("url ", 1);
  o.close(url);
  o.close(dref);
  o.close(dinf);
  size_t stbl = o.open("stbl");
  size_t stsd = o.open_full("stsd", 0);
  o.u32(1);
  write_sample_entry(s, slot, o);
  o.close(stsd);
  bool ok = write_tables(s, slot, o, exact);
  o.close(stbl);
  o.close(minf);
  o.close(mdia);
  o.close(trak);
  return ok;
}

// ISO 6709 "+DD.DDDD+DDD.DDDD/" from 1/10000 degree.
void write_udta(const Mp4MuxState* s, Out& o) {
  char loc[32];
  auto part = [](char* p, int v, int deg_digits) {
    // Widened before negating, because the lowest int value has no positive counterpart in 32
    // bits.
    unsigned a = unsigned(v < 0 ? -int64_t(v) : v);
    return std::snprintf(p, 12, "%c%0*u.%04u", v < 0 ? '-' : '+', deg_digits, a / 10000,
                         a % 10000);
  };
  // The two parts and the slash must come to 18 characters, the length stored below: 123456 and
  // -78901 give "+12.3456-007.8901/". This holds while latitude stays below 100 degrees and
  // longitude below 1000.
  int n = part(loc, s->latitude, 2);
  n += part(loc + n, s->longitude, 3);
  loc[n++] = '/';
  size_t at = o.open("udta");
  // The inner box's size is written directly: 4 + 4 + 2 + 2 + 18 = 30. With the "udta" head that
  // makes the 38 bytes the size functions add.
  o.u32(30);
  o.bytes("\xA9xyz", 4);
  o.u16(18);
  o.u16(0x15C7);
  o.bytes(loc, 18);
  o.close(at);
}

bool write_moov(Mp4MuxState* s, Out& o, bool exact) {
  size_t moov = o.open("moov");
  if (udta_written(s)) write_udta(s, o);
  size_t mvhd = o.open_full("mvhd", 0);
  o.u32(uint32_t(s->creation_time));
  o.u32(uint32_t(s->creation_time));
  o.u32(s->movie_timescale);
  s->mvhd_duration_pos = o.pos();
  o.u32(uint32_t(s->track[0].duration));
  o.u32(0x00010000);
  o.u16(0x0100);
  o.zeros(10);
  for (uint32_t m : MATRIX[0]) o.u32(m);
  o.zeros(24);
  // The next free track ID is one above the highest in use. Only slots below the track count are
  // looked at.
  uint32_t next_id = 0;
  for (int slot = 0; slot < MP4_SLOTS && slot < s->track_count; ++slot)
    next_id = std::max(next_id, s->track[slot].track_id);
  o.u32(next_id + 1);
  o.close(mvhd);
  bool ok = true;
  for (int slot = 0; slot < MP4_SLOTS; ++slot) {
    if (!slot_written(s, slot)) continue;
    // A track without samples is left out of the exact moov, just as mp4_mux_actual_moov_size
    // leaves it out. In the header it stays, since no track has samples yet at open.
    if (exact && s->track[slot].samples == 0) continue;
    ok &= write_trak(s, slot, o, exact);
  }
  o.close(moov);
  return ok;
}

// --- in-place update ---------------------------------------------------------------------------

void put32_at(Mp4MuxState* s, int64_t pos, uint32_t v) {
  // A negative position marks a field that was not written into this header, so callers can pass
  // the positions of unused slots. The file position is left behind the written word; whoever goes
  // on appending media has to seek back.
  if (pos < 0) return;
  uint8_t b[4];
  store_be32(b, v);
  media_file_writer_seek(s->fw, pos);
  media_file_writer_write(s->fw, b, 4);
}

void put_run_at(Mp4MuxState* s, int64_t pos, const std::vector<uint8_t>& run) {
  if (pos < 0 || run.empty()) return;
  media_file_writer_seek(s->fw, pos);
  media_file_writer_write(s->fw, run.data(), run.size());
}

void update_slot_tables(Mp4MuxState* s, int slot) {
  // Writes only what was added since the last update: the written_ counters say where to go on in
  // memory, the next_pos values where in the file. With 100 chunk offsets written and 130 present,
  // 30 go out and next_pos moves by 120 bytes. Needs tables_fit_in_place to hold, because entries
  // are read from the rings alone.
  Mp4TrackState& tr = s->track[slot];
  std::vector<uint8_t> run;
  // Room for the longest run (the tables fit their pre-sized slots here): no regrowing.
  run.reserve(12 * size_t(std::max({tr.stts_entries, tr.stsc_entries, tr.samples, tr.chunks, tr.keyframes, 1u})));
  Out o{run, 0};
  if (!slot_is_video(slot)) {
    uint32_t delta = is_text(slot) ? 1000 : slot_is_pcm(s, slot) ? 1 : uint32_t(tr.par.frame_size);
    // Count, samples and delta lie side by side in the file, so the whole single-entry table goes
    // out as one 12-byte run from the count position.
    o.u32(1);
    o.u32(tr.samples);
    o.u32(delta);
    put_run_at(s, tr.count_pos[MP4_STTS], run);
  } else {
    put32_at(s, tr.count_pos[MP4_STTS], tr.stts_entries);
    run.clear();
    for (uint32_t i = tr.written_stts; i < tr.stts_entries; ++i) {
      if (i == 0) continue;  // the first duration of the file is never an entry
      o.u32(1);
      o.u32(ring_at(tr.ring[MP4_STTS], i));
    }
    put_run_at(s, tr.next_pos[MP4_STTS], run);
    // Moved before the closing entry is written and not moved for it, so the next update starts on
    // top of that entry. Durations a, b, c leave b, c, 0 in the file; when d arrives it replaces
    // the 0 and a new 0 follows.
    tr.next_pos[MP4_STTS] += int64_t(run.size());
    tr.written_stts = tr.stts_entries;
    run.clear();
    o.u32(1);
    o.u32(0);  // closing entry, overwritten by the next update
    put_run_at(s, tr.next_pos[MP4_STTS], run);

    put32_at(s, tr.count_pos[MP4_STSS], tr.keyframes);
    run.clear();
    for (uint32_t i = tr.written_stss; i < tr.keyframes; ++i) o.u32(tr.keyframe_list[i]);
    put_run_at(s, tr.next_pos[MP4_STSS], run);
    tr.next_pos[MP4_STSS] += int64_t(run.size());
    tr.written_stss = tr.keyframes;
  }
  if (!is_text(slot)) {
    put32_at(s, tr.count_pos[MP4_STSC], tr.stsc_entries);
    run.clear();
    for (uint32_t i = tr.written_stsc; i < tr.stsc_entries; ++i) {
      o.u32(i + 1);
      o.u32(ring_at(tr.ring[MP4_STSC], i));
      o.u32(1);
    }
    put_run_at(s, tr.next_pos[MP4_STSC], run);
    tr.next_pos[MP4_STSC] += int64_t(run.size());
    tr.written_stsc = tr.stsc_entries;
  }
  // For PCM the count is all that changes, as the fixed size was already written with the header.
  put32_at(s, tr.count_pos[MP4_STSZ], tr.samples);
  if (!slot_is_pcm(s, slot)) {
    run.clear();
    for (uint32_t i = tr.written_stsz; i < tr.samples; ++i) o.u32(ring_at(tr.ring[MP4_STSZ], i));
    put_run_at(s, tr.next_pos[MP4_STSZ], run);
    tr.next_pos[MP4_STSZ] += int64_t(run.size());
    // The sample count can be cut below what was already written. The mark must not follow it
    // down, because next_pos does not go back and entries would then be written a second time in
    // later slots.
    tr.written_stsz = std::max(tr.written_stsz, tr.samples);
  }
  put32_at(s, tr.count_pos[MP4_STCO], tr.chunks);
  run.clear();
  for (uint32_t i = tr.written_stco; i < tr.chunks; ++i) o.u32(ring_at(tr.ring[MP4_STCO], i));
  put_run_at(s, tr.next_pos[MP4_STCO], run);
  tr.next_pos[MP4_STCO] += int64_t(run.size());
  tr.written_stco = tr.chunks;
}

}  // namespace

// --- shared ------------------------------------------------------------------------------------

uint32_t entry_type_for(const Mp4CodecParams& par) {
  switch (par.codec_id) {
    case MP4_CODEC_H264: return fourcc_le("avc1");
    case MP4_CODEC_H265: return fourcc_le("hvc1");
    case MP4_CODEC_MPEG4: return fourcc_le("mp4v");
    case MP4_CODEC_AAC: return fourcc_le("mp4a");
    case MP4_CODEC_PCM: return fourcc_le("sowt");
    case MP4_CODEC_ADPCM: return fourcc_le("ms\x00\x11");
    case MP4_CODEC_MJPEG: return fourcc_le("mjpa");
    case MP4_CODEC_TEXT: return fourcc_le("text");
    default: return 0;
  }
}

uint32_t config_box_size(const Mp4MuxState* s, int slot) {
  // The sizes given here must match what write_config_box appends for the same codec; the default
  // case stands for codecs that have no such box.
  const Mp4TrackState& tr = s->track[slot];
  // Parameter sets that make no record leave the box empty (8 bytes): the recording goes on.
  switch (tr.par.codec_id) {
    case MP4_CODEC_H264:
      return 8 + mp4_avcc_size(tr.extradata, tr.extradata_len);
    case MP4_CODEC_H265:
      return 8 + mp4_hvcc_size(tr.extradata, tr.extradata_len, 0);
    case MP4_CODEC_AAC:
    case MP4_CODEC_MPEG4:
      return esds_size(tr.extradata_len);
    default:
      return 0;
  }
}

uint32_t mp4_mux_presized_moov_size(const Mp4MuxState* s) {
  // 8 is the "moov" head and 108 the whole "mvhd".
  uint32_t size = 8 + 108 + (udta_written(s) ? 38 : 0);
  for (int slot = 0; slot < MP4_SLOTS; ++slot)
    if (slot_written(s, slot)) size += trak_size(s, slot, presized_counts(s, slot));
  return size;
}

uint64_t mp4_mux_actual_moov_size(const Mp4MuxState* s) {
  uint64_t size = 8 + 108 + (udta_written(s) ? 38 : 0);
  for (int slot = 0; slot < MP4_SLOTS; ++slot)
    if (slot_written(s, slot) && s->track[slot].samples)
      size += trak_size(s, slot, actual_counts(s, slot));
  return size;
}

bool tables_fit_in_place(const Mp4MuxState* s) {
  // A fitting total is not enough: a long table could hide behind the spare slots of another. The
  // loop therefore compares each table with its own room as well.
  if (mp4_mux_actual_moov_size(s) > s->presized_moov) return false;
  for (int slot = 0; slot < MP4_SLOTS; ++slot) {
    if (!s->track[slot].samples) continue;
    if (!slot_written(s, slot)) continue;
    const TableCounts room = presized_counts(s, slot);
    const TableCounts n = actual_counts(s, slot);
    const Mp4TrackState& tr = s->track[slot];
    if (n.stts > room.stts || n.stss > room.stss || n.stsc > room.stsc || n.stsz > room.stsz ||
        n.stco > room.stco)
      return false;
    // Once a block has been spilled, its entries are no longer in the ring, which is the only
    // place the in-place update reads from.
    for (int t = 0; t < MP4_TABLES; ++t)
      if (tr.spilled[t]) return false;
  }
  return true;
}

void update_in_place(Mp4MuxState* s) {
  put32_at(s, s->mvhd_duration_pos, uint32_t(s->track[0].duration));
  for (int slot = 0; slot < MP4_SLOTS; ++slot) {
    // Runs over unused slots too: their positions are -1, so put32_at skips them, and their
    // default time scale of 1000 keeps the division valid.
    Mp4TrackState& tr = s->track[slot];
    put32_at(s, tr.tkhd_duration_pos,
             uint32_t((tr.duration * 1000 + tr.timescale - 1) / tr.timescale));
    put32_at(s, tr.mdhd_duration_pos, uint32_t(tr.duration));
    if (slot_written(s, slot) && tr.samples && tr.count_pos[MP4_STCO] >= 0)
      update_slot_tables(s, slot);
  }
}

void build_header(Mp4MuxState* s, std::vector<uint8_t>& out) {
  // Base 0 makes the positions saved during the build true file offsets, which requires this
  // buffer to be written at the start of the file.
  Out o{out, 0};
  size_t ftyp = o.open("ftyp");
  o.tag("isom");
  o.u32(512);
  o.tag("isom");
  o.tag("iso2");
  o.tag("mp41");
  o.close(ftyp);
  s->moov_pos = MOOV_OFFSET;
  write_moov(s, o, false);
  const uint32_t m = uint32_t(out.size() - FTYP_SIZE);
  if (m <= MOOV_MAX_SIZE) {
    // Only the head of the "free" box is appended. Its body is the rest of the header region,
    // which mp4_mux_write_header has already cleared. A moov above the limit gets no such box.
    o.u32(free_size_after(m));
    o.tag("free");
  }
}

bool build_exact_moov(Mp4MuxState* s, int64_t base, std::vector<uint8_t>& out) {
  // The header's saved positions stay as they are: the pre-sized tables are not used again.
  int64_t saved_mvhd = s->mvhd_duration_pos;
  // Only the two duration positions need saving, as write_tkhd and write_trak set them on each
  // call. The table positions are protected by the save flag in write_tables.
  Mp4TrackState saved[MP4_SLOTS];
  for (int i = 0; i < MP4_SLOTS; ++i) {
    saved[i].tkhd_duration_pos = s->track[i].tkhd_duration_pos;
    saved[i].mdhd_duration_pos = s->track[i].mdhd_duration_pos;
  }
  Out o{out, base};
  bool ok = write_moov(s, o, true);
  s->mvhd_duration_pos = saved_mvhd;
  for (int i = 0; i < MP4_SLOTS; ++i) {
    s->track[i].tkhd_duration_pos = saved[i].tkhd_duration_pos;
    s->track[i].mdhd_duration_pos = saved[i].mdhd_duration_pos;
  }
  return ok;
}

int mp4_mux_write_header(Mp4MuxState* s, MediaFileWriter* fw) {
  for (int slot = 0; slot < MP4_SLOTS; ++slot) {
    Mp4TrackState& tr = s->track[slot];
    if (!slot_written(s, slot)) continue;
    tr.entry_type = entry_type_for(tr.par);
    // A state is reused from file to file, so positions left by the previous recording are dropped
    // before the new header sets its own.
    for (int t = 0; t <= MP4_TABLES; ++t) tr.count_pos[t] = tr.next_pos[t] = -1;
    tr.tkhd_duration_pos = tr.mdhd_duration_pos = -1;
  }
  s->fw = fw;
  s->mvhd_duration_pos = -1;
  // Must follow the setup of the slots and their configuration data. tables_fit_in_place later
  // measures the growing tables against this value.
  s->presized_moov = mp4_mux_presized_moov_size(s);

  // The card file is reused: clear the first media bytes before anything refers to them.
  // The clearing starts at the file's start: the recording file system takes a recording's
  // whole pre-sized space at its first write only when that write is at position 0 (a first
  // write further on leaves the file outside its ring, and the next recording's allocation
  // fails).
  // One zero block for every file: filling 1.3 MB anew per file costs more than the header.
  static const std::vector<uint8_t> zeros(MEDIA_OFFSET + MP4_MEDIA_CLEAR_BYTES);
  media_file_writer_seek(fw, 0);
  media_file_writer_write(fw, zeros.data(), zeros.size());
  media_file_writer_flush(fw);

  std::vector<uint8_t>& head = s->header;
  // Clearing keeps the capacity, so the reserve below allocates only when this header is larger
  // than the earlier ones. The extra 8 bytes are for the "free" head.
  head.clear();
  head.reserve(FTYP_SIZE + s->presized_moov + 8);
  build_header(s, head);
  // The region is all zeros now and the header's empty tables are mostly zero slots: only
  // the 4 KiB blocks that hold something else are written, so the card gets the megabyte
  // once rather than twice.
  constexpr size_t kBlock = 4096;
  // The last block may be shorter than 4 KiB, so only the bytes present are compared.
  auto blank = [&head, kBlock](size_t at) {
    return std::memcmp(head.data() + at, zeros.data(), std::min(kBlock, head.size() - at)) == 0;
  };
  for (size_t at = 0; at < head.size();) {
    if (blank(at)) {
      at += kBlock;
      continue;
    }
    // Neighbouring filled blocks are joined into one write. With blocks 0, 1 and 3 filled, 8192
    // bytes go to offset 0 and up to 4096 to offset 12288. The end moves in whole blocks, so it is
    // cut back to the header's size afterwards.
    size_t end = at + kBlock;
    while (end < head.size() && !blank(end)) end += kBlock;
    end = std::min(end, head.size());
    media_file_writer_seek(fw, int64_t(at));
    media_file_writer_write(fw, head.data() + at, end - at);
    at = end;
  }
  media_file_writer_flush(fw);
  uint8_t mdat[8];
  // Size 0 means that the box reaches to the end of the file, so the media data is covered however
  // far the recording gets before a final size is known.
  store_be32(mdat, 0);
  std::memcpy(mdat + 4, "mdat", 4);
  media_file_writer_seek(fw, s->mdat_pos);
  media_file_writer_write(fw, mdat, 8);
  // The results of the single calls are not looked at; the writer's error state is asked once here
  // for the clearing, the header and the "mdat" head together.
  return media_file_writer_error(fw) ? -1 : 0;
}

}  // namespace mp4writer
