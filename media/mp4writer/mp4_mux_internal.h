// Helpers shared by the muxer's files: ring access, slot predicates and table limits.
#pragma once

#include <cstdint>
#include <vector>

#include "mp4writer/mp4_mux.h"

namespace mp4writer {

// --- mp4_mux.cpp -----------------------------------------------------------------------------
// Entry i (0 = oldest held in memory) of a ring.
uint32_t ring_at(const Mp4Ring& r, uint32_t i);
// Calls fn(entry) for every entry of a table from the first: the spilled blocks read back
// through the scratch block, then the ring. false when a spill file cannot be read.
template <typename Fn>
bool for_each_entry(Mp4MuxState* s, int slot, Mp4Table t, Fn fn);
bool read_spill_block(Mp4MuxState* s, int slot, Mp4Table t, uint32_t block, uint32_t* out);

bool slot_is_video(int slot);
// A slot that writes a "trak": video with a picture size, audio and text once set up.
bool slot_written(const Mp4MuxState* s, int slot);
bool slot_is_pcm(const Mp4MuxState* s, int slot);

// --- mp4_mux_boxes.cpp -----------------------------------------------------------------------
uint32_t entry_type_for(const Mp4CodecParams& par);
// The header's boxes: ftyp, the pre-sized moov and the free head, with every saved position
// set relative to file offset 0.
void build_header(Mp4MuxState* s, std::vector<uint8_t>& out);
// The moov with exact tables, placed at file offset base. false when a spill file cannot be
// read back.
bool build_exact_moov(Mp4MuxState* s, int64_t base, std::vector<uint8_t>& out);
// Fills the pre-sized tables and durations where they stand.
void update_in_place(Mp4MuxState* s);
// Every written table of every slot fits its pre-sized slots.
bool tables_fit_in_place(const Mp4MuxState* s);
// Size of a configuration box ("avcC", "hvcC", "esds") of a slot; 8 (the box without a
// record) for parameter sets that make no decodable record.
uint32_t config_box_size(const Mp4MuxState* s, int slot);

template <typename Fn>
bool for_each_entry(Mp4MuxState* s, int slot, Mp4Table t, Fn fn) {
  Mp4TrackState& tr = s->track[slot];
  uint32_t* scratch = reinterpret_cast<uint32_t*>(s->table_region + 0x200000);
  for (uint32_t b = 0; b < tr.spilled[t]; ++b) {
    if (!read_spill_block(s, slot, t, b, scratch)) return false;
    for (uint32_t i = 0; i < MP4_SPILL_ENTRIES; ++i) fn(scratch[i]);
  }
  // The ring in its order, stepping over the wrap rather than dividing for each entry.
  const Mp4Ring& r = tr.ring[t];
  const uint32_t* p = r.rp;
  for (uint32_t i = 0; i < r.count; ++i) {
    fn(*p);
    if (++p == r.end) p = r.start;
  }
  return true;
}

}  // namespace mp4writer
