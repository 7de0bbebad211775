// The scan of the media data: steps from sample to sample by the length prefixes, indexes
// H.264 samples and the PCM runs between them, and stops where it can no longer tell media
// of this recording from what the file held before. What it cannot vouch for stays in the
// file, unindexed; nothing is cut.
#include <cstring>

#include "media/recorded_mp4_layout.h"
#include "trmx/trmx_tree.h"

namespace L = RecordedMp4Layout;

namespace {

enum MdatClass { VIDEO = 1, PCM = 2, FREE = 3, MISOUDAT = 4, GPSR = 5, SENS = 6 };

struct Item {
  uint64_t position;
  uint32_t size;
  bool video, key;
};

// What has been read but not yet indexed: the last video sample (complete only once the next
// head proves the stream goes on) and the PCM chunks after it.
struct Pending {
  Item items[TRMX_PCM_QUEUE + 1];
  uint32_t count = 0;
  uint32_t pcm = 0;  // PCM chunks among the items
};

struct ScanState {
  mp4_box_tree* tree;
  uint32_t frame_rate;
  uint32_t video_n = 0;  // indexed video samples
  uint32_t audio_k = 0;  // indexed PCM chunks
  uint64_t indexed_end;
  bool full = false;     // a table ran out of room
};

// frame_num of a slice head as the camera's encoder writes it (8-bit frame_num, P slices
// numbered 1, 2, ... after each IDR picture, which has 0).
int frame_num(const uint8_t head[8]) { return head[4] == 0x65 ? 0 : head[6] >> 1; }

bool table_room(const ScanState& s, bool video) {
  const mp4_stbl& v = s.tree->moov.trak[0].mdia.minf.stbl;
  const mp4_stbl& a = s.tree->moov.trak[1].mdia.minf.stbl;
  if (video) return v.stsz.sample_count < TRMX_TABLE_ROOM && v.stco.entry_count < TRMX_TABLE_ROOM;
  return a.stco.entry_count < TRMX_TABLE_ROOM;
}

void index_video(ScanState& s, const Item& it) {
  mp4_trak& t = s.tree->moov.trak[0];
  mp4_stbl& st = t.mdia.minf.stbl;
  uint32_t n = ++s.video_n;
  uint32_t delta = trmx_frame_delta(n, s.frame_rate);
  st.stts.entries[st.stts.entry_count++] = {1, delta};
  grow_box(&st.stts.head, 8);
  uint64_t duration = uint64_t(t.mdia.mdhd.duration) + delta;
  t.mdia.mdhd.duration = duration > UINT32_MAX ? UINT32_MAX : uint32_t(duration);
  if (it.key) {
    st.stss.sample_number[st.stss.entry_count++] = n;
    grow_box(&st.stss.head, 4);
  }
  st.stsc.entries[st.stsc.entry_count++] = {n, 1, 1};
  grow_box(&st.stsc.head, 12);
  st.stsz.entry_size[st.stsz.sample_count++] = it.size;
  grow_box(&st.stsz.head, 4);
  st.stco.chunk_offset[st.stco.entry_count++] = uint32_t(it.position);
  grow_box(&st.stco.head, 4);
}

void index_pcm(ScanState& s, const Item& it) {
  mp4_trak& t = s.tree->moov.trak[1];
  mp4_stbl& st = t.mdia.minf.stbl;
  const uint32_t samples = it.size / 2;
  uint32_t k = ++s.audio_k;
  if (st.stts.entry_count == 0) {
    st.stts.entry_count = 1;
    st.stts.entries[0] = {0, 1};
    grow_box(&st.stts.head, 8);
  }
  st.stts.entries[0].sample_count += samples;
  uint64_t duration = uint64_t(t.mdia.mdhd.duration) + samples;
  t.mdia.mdhd.duration = duration > UINT32_MAX ? UINT32_MAX : uint32_t(duration);
  st.stsc.entries[st.stsc.entry_count++] = {k, samples, 1};
  grow_box(&st.stsc.head, 12);
  st.stsz.sample_count += samples;
  st.stco.chunk_offset[st.stco.entry_count++] = uint32_t(it.position);
  grow_box(&st.stco.head, 4);
}

// Indexes everything pending, in file order; stops (full) when a table has no room left.
void flush(ScanState& s, Pending& p) {
  for (uint32_t i = 0; i < p.count; i++) {
    const Item& it = p.items[i];
    if (!table_room(s, it.video)) {
      s.full = true;
      break;
    }
    it.video ? index_video(s, it) : index_pcm(s, it);
    s.indexed_end = it.position + it.size;
  }
  p.count = 0;
  p.pcm = 0;
}

bool read_head(FILE* file, uint64_t position, uint8_t* head) {
  return fseeko(file, off_t(position), SEEK_SET) == 0 && fread(head, 1, 8, file) == 8;
}

}  // namespace

uint32_t trmx_frame_delta(uint32_t n, uint32_t frame_rate) {
  if (frame_rate == 0) frame_rate = 15;
  // At 30 fps the camera's timing runs 34, 33, 33 ms; other rates take the floor of the
  // running time (15 fps: 66, 67, 67; 27 fps: 37, 37, 37, ... 38 now and then).
  uint64_t before = n - 1, upto = n;
  if (frame_rate == 30) {
    return uint32_t((upto * 1000 + 29) / 30 - (before * 1000 + 29) / 30);
  }
  return uint32_t(upto * 1000 / frame_rate - before * 1000 / frame_rate);
}

int classify_mdat_head(const uint8_t h[8]) {
  static const uint8_t IDR_HEAD[4] = {0x65, 0x88, 0x80, 0x40};
  if (memcmp(h + 4, IDR_HEAD, 4) == 0) return VIDEO;
  if (h[4] == 0x41 && h[5] == 0x9A && h[6] < 0x80 && h[7] == 2 * h[6]) return VIDEO;
  uint32_t type = L::load_be32(h + 4);
  if (type == L::BOX_FREE) return FREE;
  if (memcmp(h, "MISOUDAT", 8) == 0) return MISOUDAT;
  if (type == L::BOX_GPSR) return GPSR;
  if (type == L::BOX_SENS) return SENS;
  return PCM;
}

int scan_mdat(FILE* file, uint8_t* buffer, mp4_box_tree* tree, uint64_t media_end,
              uint32_t frame_rate, trmx_scan_result* result) {
  const uint64_t start = uint64_t(uint32_t(trmx_params().header_size)) + L::BOX_HEAD_SIZE;
  ScanState s{tree, frame_rate};
  s.indexed_end = start;
  Pending pending;
  uint8_t* head = buffer;
  int last_frame = -1;  // frame_num of the last accepted video head, -1 before the first
  uint64_t pos = start;
  bool reached_end = false;

  while (!s.full) {
    if (pos == media_end) {
      reached_end = true;
      break;
    }
    if (media_end - pos < 8) break;  // too short for a head: not media we can account for
    if (!read_head(file, pos, head)) {
      if (ferror(file)) return -1;
      break;
    }
    int cls = classify_mdat_head(head);
    if (cls == VIDEO) {
      uint64_t size = uint64_t(L::load_be32(head)) + 4;
      int fn = frame_num(head);
      // A P picture continues the last picture's frame_num; an IDR picture may come at any
      // point. A head that breaks the chain belongs to an older recording.
      if (last_frame >= 0 && fn != 0 && fn != last_frame + 1) break;
      flush(s, pending);  // the stream went on past everything pending: it is whole
      if (s.full || size > media_end - pos) break;  // this sample runs past the media data
      pending.items[pending.count++] = {pos, uint32_t(size), true, head[4] == 0x65};
      last_frame = fn;
      pos += size;
    } else if (cls == PCM) {
      if (TRMX_PCM_CHUNK > media_end - pos) break;
      if (pending.pcm == TRMX_PCM_QUEUE) break;  // a long run without video: not this stream
      pending.items[pending.count++] = {pos, TRMX_PCM_CHUNK, false, false};
      pending.pcm++;
      pos += TRMX_PCM_CHUNK;
    } else if (cls == GPSR || cls == SENS) {
      uint32_t size = L::load_be32(head);
      if (size < L::BOX_HEAD_SIZE || size > media_end - pos) break;
      flush(s, pending);  // the trailer follows the last sample of a finished recording
      pos += size;
      s.indexed_end = pos;
    } else {
      break;  // "free" or "MISOUDAT" inside the media data: not this layout
    }
  }
  if (reached_end && !s.full) flush(s, pending);  // nothing follows: the last items are whole
  result->media_end = media_end;
  result->indexed_end = s.indexed_end;
  result->video_samples = s.video_n;
  result->audio_chunks = s.audio_k;
  result->complete = reached_end && !s.full && pending.count == 0 && s.indexed_end == media_end;
  return 0;
}
