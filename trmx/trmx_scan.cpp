// The scan of the media data: steps from sample to sample by the length prefixes, indexes
// H.264 samples and the audio between them, and stops where it can no longer tell media of
// this recording from what the file held before. A sample is recognised by its slice head,
// parsed with the recording's own parameter sets, and joins only when it continues the
// picture sequence (frame_num, IDR spacing) and, after audio, only when the audio before it
// reads as this recording's (for AAC whole frames parsed end to end). What the scan cannot vouch
// for stays in the file, unindexed; nothing is cut.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "media/recorded_mp4_layout.h"
#include "trmx/trmx_tree.h"

namespace L = RecordedMp4Layout;

namespace {

enum MdatClass { VIDEO = 1, PCM = 2, FREE = 3, MISOUDAT = 4, GPSR = 5, SENS = 6 };

constexpr size_t HEAD_BYTES = 64;          // enough for any slice head the scan parses
constexpr size_t READ_CHUNK = 16 * 1024;   // bytes read at a time around a sample head
constexpr uint32_t PCM_GAP_RUNS = TRMX_PCM_QUEUE;  // most PCM runs between two samples
constexpr uint32_t PCM_END_RUNS = 4;       // most PCM runs after the last sample
constexpr uint32_t PCM_RATE = 16000;       // 16-bit mono samples per second
constexpr uint32_t PCM_LEAD_RUNS = 2;      // runs a gap may hold beyond those due
constexpr uint32_t AAC_GAP_FRAMES = 8;     // most AAC frames between two samples
constexpr uint32_t AAC_LEAD_FRAMES = 2;    // frames a gap may hold beyond those due
constexpr uint32_t AAC_CONFORMING_CHANNEL_BYTES = 768;  // a conforming frame's most per channel

enum class ItemKind : uint8_t { VIDEO, PCM, AAC };

struct Item {
  uint64_t position;
  uint32_t size;
  ItemKind kind;
  bool key;
};

// What has been read but not yet indexed: audio between two samples (taken once the next
// sample's head is found), and a last sample that ends in a zero byte (complete only once the
// next head proves the stream goes on).
struct Pending {
  Item items[PCM_GAP_RUNS + AAC_GAP_FRAMES + 2];
  uint32_t count = 0;
};

// The picture sequence so far.
struct Sequence {
  bool started = false;
  uint32_t prev_ref = 0;    // frame_num of the last reference picture
  uint32_t since_idr = 0;   // pictures since the last IDR, that one included
  bool idr_seen = false;
  uint32_t idr_spacing = 0; // pictures from one IDR to the next, once two were seen
  uint32_t prev_poc = 0;    // H.265: picture order count (lsb) of the last picture
  uint32_t poc_step = 0;    // H.265: its step from picture to picture, once seen
};

struct ScanState {
  mp4_box_tree* tree;
  uint32_t frame_rate;
  const trmx_video_config* video;
  const trmx_audio_config* audio;
  uint32_t video_n = 0;  // indexed video samples
  uint32_t audio_k = 0;  // indexed PCM chunks or AAC frames
  uint32_t audio_seen = 0;  // audio items taken (pending or indexed)
  uint64_t audio_skipped = 0;
  bool audio_lost = false;  // an audio gap could not be split: no audio indexed after it
  bool audio_known = false;  // a gap was read as frames: the checks know this encoder's frames
  bool looking_ahead = false;  // a copy that reads ahead of the scan and indexes nothing
  uint64_t indexed_end;
  bool full = false;     // a table ran out of room
  Sequence seq;
};

// Reads the media data through the 1 MiB buffer: the bytes around the current position, in
// file order, never the same byte twice when the scan moves forward.
class Window {
 public:
  Window(FILE* file, uint8_t* buffer, uint64_t end) : file_(file), buf_(buffer), end_(end) {}
  FILE* file() const { return file_; }

  // At least need bytes at pos (fewer only where the media data end); *avail says how many.
  // nullptr on a read error.
  const uint8_t* at(uint64_t pos, size_t need, size_t* avail) {
    need = size_t(std::min<uint64_t>(need, end_ - pos));
    if (pos >= start_ && pos - start_ + need <= len_) {
      *avail = size_t(len_ - (pos - start_));
      return buf_ + (pos - start_);
    }
    size_t keep = 0;
    if (pos >= start_ && pos - start_ < len_) {
      keep = size_t(len_ - (pos - start_));
      memmove(buf_, buf_ + (pos - start_), keep);
    }
    uint64_t want = std::max<uint64_t>(need, READ_CHUNK);
    want = std::min<uint64_t>({want, TRMX_BUFFER_SIZE, end_ - pos});
    size_t got = 0;
    while (got < want - keep) {
      ssize_t n = pread(fileno(file_), buf_ + keep + got, size_t(want - keep - got), off_t(pos + keep + got));
      if (n < 0) return nullptr;
      if (n == 0) break;
      got += size_t(n);
    }
    start_ = pos;
    len_ = keep + got;
    *avail = size_t(len_);
    return buf_;
  }

 private:
  FILE* file_;
  uint8_t* buf_;
  uint64_t end_;
  uint64_t start_ = 0;
  uint64_t len_ = 0;
};

// The most bytes one item adds to the header: a video sample's "stts", "stsc", "stsz", "stco"
// and "stss" entries (an audio item adds less).
constexpr uint32_t ITEM_HEADER_BYTES = 8 + 12 + 4 + 4 + 4;

bool table_room(const ScanState& s, ItemKind kind) {
  if (!header_has_room(*s.tree)) return false;
  const mp4_stbl& v = s.tree->moov.trak[0].mdia.minf.stbl;
  const mp4_stbl& a = s.tree->moov.trak[1].mdia.minf.stbl;
  if (kind == ItemKind::VIDEO) {
    return v.stsz.sample_count < TRMX_TABLE_ROOM && v.stco.entry_count < TRMX_TABLE_ROOM;
  }
  if (kind == ItemKind::AAC) {
    return a.stco.entry_count < TRMX_TABLE_ROOM && a.stsz.sample_count < TRMX_TABLE_ROOM;
  }
  // PCM: "stsz" counts sample frames and holds no entries.
  return a.stco.entry_count < TRMX_TABLE_ROOM && a.stsc.entry_count < TRMX_TABLE_ROOM;
}

uint32_t add32(uint32_t a, uint64_t b) {
  uint64_t v = uint64_t(a) + b;
  return v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
}

void index_video(ScanState& s, const Item& it) {
  mp4_trak& t = s.tree->moov.trak[0];
  mp4_stbl& st = t.mdia.minf.stbl;
  uint32_t n = ++s.video_n;
  uint32_t delta = trmx_frame_delta(n, s.frame_rate);
  st.stts.entries[st.stts.entry_count++] = {1, delta};
  grow_box(&st.stts.head, 8);
  t.mdia.mdhd.duration = add32(t.mdia.mdhd.duration, delta);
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
  t.mdia.mdhd.duration = add32(t.mdia.mdhd.duration, samples);
  st.stsc.entries[st.stsc.entry_count++] = {k, samples, 1};
  grow_box(&st.stsc.head, 12);
  st.stsz.sample_count += samples;
  st.stco.chunk_offset[st.stco.entry_count++] = uint32_t(it.position);
  grow_box(&st.stco.head, 4);
}

// One AAC frame, a chunk of its own; one "stsc" entry says so for every chunk.
void index_aac(ScanState& s, const Item& it) {
  mp4_trak& t = s.tree->moov.trak[1];
  mp4_stbl& st = t.mdia.minf.stbl;
  ++s.audio_k;
  if (st.stts.entry_count == 0) {
    st.stts.entry_count = 1;
    st.stts.entries[0] = {0, TRMX_AAC_FRAME_SAMPLES};
    grow_box(&st.stts.head, 8);
    st.stsc.entry_count = 1;
    st.stsc.entries[0] = {1, 1, 1};
    grow_box(&st.stsc.head, 12);
  }
  st.stts.entries[0].sample_count++;
  t.mdia.mdhd.duration = add32(t.mdia.mdhd.duration, TRMX_AAC_FRAME_SAMPLES);
  st.stsz.entry_size[st.stsz.sample_count++] = it.size;
  grow_box(&st.stsz.head, 4);
  st.stco.chunk_offset[st.stco.entry_count++] = uint32_t(it.position);
  grow_box(&st.stco.head, 4);
}

// Indexes everything pending, in file order; stops (full) when a table has no room left.
void flush(ScanState& s, Pending& p) {
  for (uint32_t i = 0; i < p.count; i++) {
    const Item& it = p.items[i];
    if (!table_room(s, it.kind)) {
      s.full = true;
      break;
    }
    switch (it.kind) {
      case ItemKind::VIDEO: index_video(s, it); break;
      case ItemKind::PCM: index_pcm(s, it); break;
      case ItemKind::AAC: index_aac(s, it); break;
    }
    s.indexed_end = it.position + it.size;
  }
  p.count = 0;
}

void push(Pending& p, const Item& it) {
  if (p.count < sizeof p.items / sizeof p.items[0]) p.items[p.count++] = it;
}

// What the scan keeps of a picture's slice head, H.264 or H.265.
struct Picture {
  bool idr;        // starts a new sequence
  bool key;        // a key frame ("stss"): H.264 IDR, H.265 IRAP
  bool reference;  // H.264: nal_ref_idc not 0
  uint32_t frame_num;  // H.264
  uint32_t poc_lsb;    // H.265
};

// The slice head of a sample at p (avail bytes readable); its length in *length.
bool video_head(const uint8_t* p, size_t avail, const trmx_video_config& v, Picture* pic,
                uint32_t* length) {
  if (avail < 7) return false;
  uint32_t len = L::load_be32(p);
  size_t n = std::min<size_t>({avail - 4, len, HEAD_BYTES});
  if (v.hevc) {
    trmx_h265_slice slice;
    if (len < 3 || !trmx_h265_parse_slice(p + 4, n, v.h265, &slice)) return false;
    *pic = {slice.idr(), slice.irap(), true, 0, slice.poc_lsb};
  } else {
    if (len < 2 || !v.h264_ok) return false;
    uint8_t nal = p[4];
    if ((nal & 0x80) != 0 || ((nal & 0x1F) != 1 && (nal & 0x1F) != 5)) return false;
    trmx_h264_slice slice;
    if (!trmx_h264_parse_slice(p + 4, n, v.h264, &slice)) return false;
    *pic = {slice.idr(), slice.idr(), slice.nal_ref_idc != 0, slice.frame_num, slice.poc_lsb};
  }
  *length = len;
  return true;
}

// Whether a picture continues the sequence: an IDR picture comes at the recording's IDR
// spacing once that is known; any other carries the next frame_num (H.264) or the next
// picture order count at the recording's step (H.265, which has no frame_num).
bool continues(const Sequence& q, const Picture& pic, const trmx_video_config& v) {
  if (!q.started) return true;
  if (pic.idr) return !q.idr_seen || q.idr_spacing == 0 || q.since_idr == q.idr_spacing;
  if (v.hevc) {
    const uint32_t max = 1u << v.h265.log2_max_poc_lsb;
    uint32_t step = (pic.poc_lsb + max - q.prev_poc) % max;
    return q.poc_step != 0 ? step == q.poc_step : step >= 1 && step <= 16;
  }
  const trmx_h264_sps& sps = v.h264.sps;
  if (sps.gaps_allowed) return pic.frame_num != q.prev_ref;
  return pic.frame_num == (q.prev_ref + 1) % (1u << sps.log2_max_frame_num);
}

void advance(Sequence& q, const Picture& pic, const trmx_video_config& v) {
  if (pic.idr) {
    if (q.idr_seen && q.idr_spacing == 0) q.idr_spacing = q.since_idr;
    q.idr_seen = true;
    q.since_idr = 0;
    q.prev_ref = 0;
    q.prev_poc = 0;
  } else if (v.hevc) {
    const uint32_t max = 1u << v.h265.log2_max_poc_lsb;
    if (q.started && q.poc_step == 0) q.poc_step = (pic.poc_lsb + max - q.prev_poc) % max;
    q.prev_poc = pic.poc_lsb;
  } else if (pic.reference) {
    q.prev_ref = pic.frame_num;
  }
  q.since_idr++;
  q.started = true;
}

// A sample at p that continues the sequence, or a trailer box that fits. must_fit: the
// sample must end within the media data too.
bool next_item_at(const ScanState& s, const uint8_t* p, size_t avail, uint64_t room,
                  bool must_fit) {
  Picture pic;
  uint32_t length;
  if (video_head(p, avail, *s.video, &pic, &length)) {
    return (!must_fit || uint64_t(length) + 4 <= room) && continues(s.seq, pic, *s.video);
  }
  if (avail < 8) return false;
  uint32_t type = L::load_be32(p + 4);
  if (type != L::BOX_GPSR && type != L::BOX_SENS) return false;
  uint32_t size = L::load_be32(p);
  return size >= L::BOX_HEAD_SIZE && size <= room;
}

// Whether the picture at p (file offset at) is followed directly by one that continues it:
// the proof a picture needs when what lies before it is not audio the scan can read.
bool confirmed(const ScanState& s, FILE* file, const uint8_t* p, size_t avail, uint64_t at,
               uint64_t media_end) {
  Picture pic;
  uint32_t length;
  if (!video_head(p, avail, *s.video, &pic, &length)) return false;
  uint64_t next = at + 4 + uint64_t(length);
  if (next >= media_end) return false;
  uint8_t head[HEAD_BYTES + 4];
  size_t n = size_t(std::min<uint64_t>(sizeof head, media_end - next));
  if (fseeko(file, off_t(next), SEEK_SET) != 0 || fread(head, 1, n, file) != n) return false;
  Sequence seq = s.seq;
  advance(seq, pic, *s.video);
  Picture after;
  return video_head(head, n, *s.video, &after, &length) && continues(seq, after, *s.video);
}

// AAC frames the writer has put out before the next picture: the audio captured by then.
uint32_t aac_frames_due(const ScanState& s) {
  uint64_t rate = s.audio->aac.sample_rate, fps = s.frame_rate;
  uint64_t due = uint64_t(s.video_n + 1) * rate / (fps * TRMX_AAC_FRAME_SAMPLES);
  return due > s.audio_seen ? uint32_t(due - s.audio_seen) : 0;
}

// PCM runs a gap may hold: those the audio clock makes due by the next picture (the audio
// captured by then, less the runs already seen), and a lead for a writer that puts out audio
// a little before the picture it goes with; never more than the writer queues.
uint32_t pcm_runs_allowed(const ScanState& s) {
  const uint64_t due =
      uint64_t(s.video_n + 1) * PCM_RATE * 2 / (uint64_t(s.frame_rate) * TRMX_PCM_CHUNK);
  const uint64_t behind = due > s.audio_seen ? due - s.audio_seen : 0;
  return uint32_t(std::min<uint64_t>(behind + PCM_LEAD_RUNS, PCM_GAP_RUNS));
}

// AAC frames a gap may hold: those due, and a margin for a writer that puts out audio a little
// early or catches up after writing it late.
uint32_t aac_frames_allowed(const ScanState& s) {
  return std::min(aac_frames_due(s) + AAC_LEAD_FRAMES, AAC_GAP_FRAMES);
}

// The AAC frames of a gap that starts at pos (gap: the avail bytes there), each parsed to its
// exact end: the gap's length when, within `allowed` frames, one of them ends right where the
// next item of the recording starts (a picture that continues the sequence, or a trailer box)
// or where the media data end; 0 when they do not lead there. The frames' sizes go to sizes.
uint64_t aac_frames(const ScanState& s, const uint8_t* gap, size_t avail, uint64_t pos,
                    uint64_t media_end, uint32_t allowed, uint32_t sizes[], uint32_t* count) {
  size_t q = 0;
  for (uint32_t k = 0; k < allowed; k++) {
    const size_t length = trmx_aac_frame_length(gap + q, avail - q, s.audio->aac);
    if (length == 0) return 0;
    sizes[k] = uint32_t(length);
    *count = k + 1;
    q += length;
    if (pos + q == media_end) return q;
    if (q >= avail) return 0;
    if (next_item_at(s, gap + q, avail - q, media_end - pos - q, true)) return q;
  }
  return 0;
}

bool frames_follow(const ScanState& s, Window& w, uint64_t pos, uint64_t media_end);

// The audio between two samples, from pos: where the next item starts (sample or trailer
// box, or media_end when only audio is left). The audio itself is pushed as pending items,
// or counted as skipped when its frames cannot be shown. false when nothing of the
// recording follows.
bool step_over_audio(ScanState& s, Window& w, Pending& p, uint64_t pos, uint64_t media_end,
                     uint64_t* next) {
  const trmx_audio_config& audio = *s.audio;
  if (audio.kind == trmx_audio_kind::NONE) return false;
  if (audio.kind == trmx_audio_kind::PCM) {
    const uint32_t allowed = pcm_runs_allowed(s);
    for (uint32_t runs = 1; runs <= allowed; runs++) {
      uint64_t q = pos + uint64_t(runs) * TRMX_PCM_CHUNK;
      if (q > media_end) return false;
      bool found = q == media_end && runs <= PCM_END_RUNS;
      if (!found && q < media_end) {
        size_t avail;
        const uint8_t* h = w.at(q, HEAD_BYTES + 4, &avail);
        if (h == nullptr) return false;
        found = next_item_at(s, h, avail, media_end - q, false);
      }
      if (!found) continue;
      for (uint32_t r = 0; r < runs; r++) {
        push(p, {pos + uint64_t(r) * TRMX_PCM_CHUNK, TRMX_PCM_CHUNK, ItemKind::PCM, false});
        s.audio_seen++;
      }
      *next = q;
      return true;
    }
    return false;
  }

  // AAC: the next picture lies within the frames due. The gap between must parse as whole
  // frames, one after the other, from the end of the last picture to the start of the next:
  // after a cut, the bytes there are what the file held before, and an older recording's
  // picture with the right frame_num is only told apart by what lies before it.
  const trmx_aac_config& cfg = audio.aac;
  const uint32_t due = aac_frames_due(s);
  const uint32_t allowed = aac_frames_allowed(s);
  const uint64_t room = std::min<uint64_t>(
      media_end - pos, uint64_t(allowed) * TRMX_AAC_CHANNEL_LIMIT * cfg.channels);
  size_t avail;
  const uint8_t* gap = w.at(pos, size_t(room) + HEAD_BYTES + 4, &avail);
  if (gap == nullptr || avail < 2) return false;
  uint32_t sizes[AAC_GAP_FRAMES];
  uint32_t frames = 0;
  uint64_t found = aac_frames(s, gap, avail, pos, media_end, allowed, sizes, &frames);
  const bool frames_shown = found != 0;
  if (found == 0 && !s.audio_known) {
    // Frames the checks do not know (no gap of this recording has been read as frames yet):
    // the next picture must prove itself by the one after it.
    const uint64_t search = std::min<uint64_t>(
        room, uint64_t(allowed) * AAC_CONFORMING_CHANNEL_BYTES * cfg.channels);
    for (uint64_t q = 1; q <= search && q < avail; q++) {
      if (next_item_at(s, gap + q, avail - size_t(q), media_end - pos - q, true) &&
          confirmed(s, w.file(), gap + q, avail - size_t(q), pos + q, media_end)) {
        found = q;
        break;
      }
    }
  }
  if (found == 0) return false;
  s.audio_known = s.audio_known || frames_shown;
  if (!frames_shown || s.audio_lost) {
    // Left in place; the audio clock goes on as if the frames due were there.
    ScanState before = s;
    s.audio_lost = true;
    s.audio_skipped += found;
    s.audio_seen += frames_shown ? frames : due;
    frames = 0;
    // A recording's frames are of one kind: if its next gap reads as frames, this one was
    // not its audio. (Reading ahead moves the window: gap is not used after this.)
    if (!frames_shown && !s.looking_ahead && frames_follow(s, w, pos + found, media_end)) {
      s = before;
      return false;
    }
  }
  uint64_t at = pos;
  for (uint32_t i = 0; i < frames; i++) {
    push(p, {at, sizes[i], ItemKind::AAC, false});
    s.audio_seen++;
    at += sizes[i];
  }
  *next = pos + found;
  return true;
}

// Whether the next audio gap after pos (the picture the scan would take next) reads as
// frames: read ahead on a copy of the scan, which indexes nothing.
bool frames_follow(const ScanState& s, Window& w, uint64_t pos, uint64_t media_end) {
  ScanState a = s;
  a.looking_ahead = true;
  Pending scratch;
  while (pos < media_end) {
    size_t avail;
    const uint8_t* head = w.at(pos, HEAD_BYTES + 4, &avail);
    if (head == nullptr || avail < 8) return false;
    Picture pic;
    uint32_t length;
    if (!video_head(head, avail, *a.video, &pic, &length) || !continues(a.seq, pic, *a.video)) {
      uint64_t next;
      return step_over_audio(a, w, scratch, pos, media_end, &next) && a.audio_known;
    }
    if (uint64_t(length) + 4 > media_end - pos) return false;
    advance(a.seq, pic, *a.video);
    a.video_n++;  // the picture before it would be indexed by now
    pos += uint64_t(length) + 4;
  }
  return false;
}

bool read_error(FILE* file) { return ferror(file) != 0; }

}  // namespace

// Whether the header still has room for one more item: ftyp and moov, the item's entries, and
// behind them the "free" box's head with the note a partial rebuild leaves there, all within
// the header region.
bool header_has_room(const mp4_box_tree& tree) {
  const uint64_t region = uint32_t(trmx_params().header_size);
  // ftyp and moov only: once the header is written, the "free" box fills the rest of the region.
  const uint64_t used = uint64_t(tree.ftyp.head.size) + tree.moov.head.size;
  return used + ITEM_HEADER_BYTES + L::BOX_HEAD_SIZE + sizeof tree.free.note <= region;
}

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
  static const trmx_video_config builtin = [] {
    trmx_recover_params p{};
    p.profile = 100;
    p.width = 1920;
    p.height = 1080;
    return trmx_video_config_from(nullptr, 0, p);
  }();
  // The slice head as far as 8 bytes carry it; the bits after them read as ones (each an
  // Exp-Golomb 0), so a head cut short by the 8 bytes still parses.
  uint8_t padded[16];
  memcpy(padded, h, 8);
  memset(padded + 8, 0xFF, 8);
  Picture pic;
  uint32_t length;
  if (video_head(padded, sizeof padded, builtin, &pic, &length)) return VIDEO;
  uint32_t type = L::load_be32(h + 4);
  if (type == L::BOX_FREE) return FREE;
  if (memcmp(h, "MISOUDAT", 8) == 0) return MISOUDAT;
  if (type == L::BOX_GPSR) return GPSR;
  if (type == L::BOX_SENS) return SENS;
  return PCM;
}

int scan_mdat(FILE* file, uint8_t* buffer, mp4_box_tree* tree, uint64_t media_end,
              uint32_t frame_rate, const trmx_video_config& video,
              const trmx_audio_config& audio, trmx_scan_result* result) {
  const uint64_t start = uint64_t(uint32_t(trmx_params().header_size)) + L::BOX_HEAD_SIZE;
  ScanState s{tree, frame_rate == 0 ? 15 : frame_rate, &video, &audio};
  s.indexed_end = start;
  Pending pending;
  // The scan moves forward only, reading around each sample's head; the pictures are short
  // enough that the heads' pages cover most of the media data, so the kernel reads fastest
  // ahead in large requests (told per page, a card answers far slower).
  (void)posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
  Window w(file, buffer, media_end);
  uint64_t pos = start;
  bool reached_end = false;

  while (!s.full) {
    if (pos >= media_end) {
      reached_end = pos == media_end;
      break;
    }
    size_t avail;
    const uint8_t* head = w.at(pos, HEAD_BYTES + 4, &avail);
    if (head == nullptr) return -1;
    if (avail < 8) break;  // too short for a head: not media we can account for

    Picture pic;
    uint32_t length;
    if (video_head(head, avail, video, &pic, &length) && continues(s.seq, pic, video)) {
      flush(s, pending);  // the stream went on past everything pending: it is whole
      uint64_t size = uint64_t(length) + 4;
      if (s.full || size > media_end - pos) break;  // this sample runs past the media data
      push(pending, {pos, uint32_t(size), ItemKind::VIDEO, pic.key});
      // A sample that continues the sequence and lies inside the file is whole, whatever the
      // file holds after it (a cut leaves older bytes there). Only one that ends in a zero
      // byte waits for the next head: no NAL unit ends in 0x00, so that sample was cut short
      // and its end is what the file held before. (A sample the cut went through whose end
      // holds older bytes that are not zeros cannot be told from a whole one: it is indexed.)
      size_t last_avail;
      const uint8_t* last = w.at(pos + size - 1, 1, &last_avail);
      if (last == nullptr) return -1;
      if (last_avail > 0 && last[0] != 0) flush(s, pending);
      advance(s.seq, pic, video);
      pos += size;
      continue;
    }
    uint32_t type = L::load_be32(head + 4);
    if (type == L::BOX_GPSR || type == L::BOX_SENS) {
      uint32_t size = L::load_be32(head);
      if (size < L::BOX_HEAD_SIZE || size > media_end - pos) break;
      flush(s, pending);  // the trailer follows the last sample of a finished recording
      pos += size;
      s.indexed_end = pos;
      continue;
    }
    if (type == L::BOX_FREE || memcmp(head, "MISOUDAT", 8) == 0) break;  // not this layout
    // Audio, then the next sample of this recording.
    uint64_t next;
    if (!step_over_audio(s, w, pending, pos, media_end, &next)) break;
    pos = next;
  }
  if (read_error(file)) return -1;
  if (reached_end && !s.full) flush(s, pending);  // nothing follows: the last items are whole
  result->media_end = media_end;
  result->indexed_end = s.indexed_end;
  result->video_samples = s.video_n;
  result->audio_chunks = s.audio_k;
  result->audio_skipped = s.audio_skipped;
  result->complete = reached_end && !s.full && pending.count == 0 &&
                     s.indexed_end == media_end && s.audio_skipped == 0;
  return 0;
}
