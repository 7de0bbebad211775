// Muxer state, packets, table rings and their spill files, refresh and trailer. The boxes
// themselves are built in mp4_mux_boxes.cpp.
#include "mp4writer/mp4_mux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "media/media_file_writer.h"
#include "mp4writer/mp4_codec_config.h"
#include "mp4writer/mp4_mux_internal.h"

namespace mp4writer {

using namespace RecordedMp4Layout;

int gps_pack_method = 1;

namespace {

constexpr uint32_t RING_SIZE[MP4_TABLES] = {MP4_STSZ_RING, MP4_STTS_RING, MP4_STCO_RING,
                                            MP4_STSC_RING};
constexpr const char* TABLE_NAME[MP4_TABLES] = {"stsz", "stts", "stco", "stsc"};

bool write_bytes(Mp4MuxState* s, const void* p, size_t n) {
  return n == 0 || media_file_writer_write(s->fw, p, n) >= 0;
}

// Spill files left by a power loss belong to no writer of this run: names are
// "mov_<table>_muxer_<slot>[0x<address>].buf".
void remove_stale_spill_files() {
  DIR* d = opendir(MP4_SPILL_DIR);
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view n(e->d_name);
    if (n.starts_with("mov_") && n.find("_muxer_") != std::string_view::npos &&
        n.ends_with(".buf")) {
      std::string path = std::string(MP4_SPILL_DIR) + "/" + e->d_name;
      unlink(path.c_str());
    }
  }
  closedir(d);
}

// The card is mounted on the spill folder: it lies on another device than its parent.
// Without the card, spill files would fill the internal storage.
bool spill_dir_is_mounted() {
  struct stat dir{}, parent{};
  if (stat(MP4_SPILL_DIR, &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  std::string up = std::string(MP4_SPILL_DIR) + "/..";
  if (stat(up.c_str(), &parent) != 0) return false;
  return dir.st_dev != parent.st_dev;
}

void carve_rings(Mp4MuxState* s) {
  auto* p = reinterpret_cast<uint32_t*>(s->table_region);
  for (int slot = 0; slot < MP4_SLOTS; ++slot) {
    for (int t = 0; t < MP4_TABLES; ++t) {
      if (t == MP4_STTS && !slot_is_video(slot)) continue;
      Mp4Ring& r = s->track[slot].ring[t];
      r.start = r.wp = r.rp = p;
      p += RING_SIZE[t];
      r.end = p;
      r.count = 0;
    }
  }
}

void ring_push(Mp4Ring& r, uint32_t v) {
  *r.wp = v;
  if (++r.wp == r.end) r.wp = r.start;
  ++r.count;
}

// Moves the oldest 2048 entries of a ring to its spill file. false on a failed create or
// short write; nothing changes then.
bool spill(Mp4MuxState* s, int slot, Mp4Table t) {
  Mp4TrackState& tr = s->track[slot];
  if (tr.spill_fd[t] < 0 && mp4_mux_create_spill_files(s) != 0) return false;
  Mp4Ring& r = tr.ring[t];
  const size_t bytes = MP4_SPILL_ENTRIES * 4;
  off_t at = off_t(tr.spilled[t]) * off_t(bytes);
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = pwrite(tr.spill_fd[t], reinterpret_cast<const uint8_t*>(r.rp) + done,
                       bytes - done, at + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  ++tr.spilled[t];
  r.count -= MP4_SPILL_ENTRIES;
  r.rp += MP4_SPILL_ENTRIES;
  if (r.rp == r.end) r.rp = r.start;
  return true;
}

// The ring would be full after one more entry: spill before anything of the packet is
// taken, so that a failed spill leaves tables and media data in step.
bool make_room(Mp4MuxState* s, int slot, Mp4Table t) {
  const Mp4Ring& r = s->track[slot].ring[t];
  if (r.count + 1 < RING_SIZE[t]) return true;
  return spill(s, slot, t);
}

// Appends the samples-in-chunk count of the open chunk to its slot's stsc ring.
void close_chunk(Mp4MuxState* s) {
  Mp4TrackState& tr = s->track[s->last_slot];
  ring_push(tr.ring[MP4_STSC], s->samples_in_chunk);
  ++tr.stsc_entries;
}

uint8_t sample_byte(const WriterPacket& p, uint32_t i) {
  return i < p.len1 ? p.data1[i] : p.data2[i - p.len1];
}

// Key-frame rule per codec; -1 for a video codec the rule does not know.
int is_key_frame(Mp4MuxState* s, int slot, const WriterPacket& p, uint32_t c) {
  switch (s->track[slot].par.codec_id) {
    case MP4_CODEC_H264:
      return c > 4 && (sample_byte(p, 4) & 0x1F) == 5;
    case MP4_CODEC_H265:
      return (p.flags & 1) != 0;
    case MP4_CODEC_MPEG4:
      return c > 4 && sample_byte(p, 4) < 64;
    case MP4_CODEC_MJPEG: {
      bool key = s->mjpeg_counter == 0;
      s->mjpeg_counter = (s->mjpeg_counter + 1) % 25;
      return key;
    }
    default:
      return -1;
  }
}

int write_gps_packet(Mp4MuxState* s, const WriterPacket& p, uint32_t c) {
  if (!s->gps_buf || s->gps_count >= s->track[0].samples) return 0;
  if (c < sizeof(GpsSensorPacket) || !p.data1) return 0;  // too short to hold both records
  uint8_t pkt[sizeof(GpsSensorPacket)];
  for (uint32_t i = 0; i < sizeof(pkt); ++i) pkt[i] = sample_byte(p, i);
  if (s->gps_count <= GPS_RECORDS_MAX - 1) {
    std::memcpy(s->gps_buf + size_t(s->gps_count) * GPS_RECORD_SIZE, pkt, GPS_RECORD_SIZE);
    ++s->gps_count;
  }
  if (s->sens_count <= GPS_RECORDS_MAX - 1) {
    std::memcpy(s->sens_buf + size_t(s->sens_count) * SENS_RECORD_SIZE, pkt + GPS_RECORD_SIZE,
                SENS_RECORD_SIZE);
    ++s->sens_count;
  }
  return 0;
}

// The sample's bytes; H.264/H.265 samples get their start code replaced by the length.
bool write_sample(Mp4MuxState* s, int slot, const WriterPacket& p, uint32_t c) {
  int codec = s->track[slot].par.codec_id;
  if (codec == MP4_CODEC_H264 || codec == MP4_CODEC_H265) {
    uint8_t head[4];
    store_be32(head, c - 4);
    uint32_t skip1 = std::min<uint32_t>(4, p.len1);
    uint32_t skip2 = 4 - skip1;
    // One write for the length and the unit: a write per piece cost the recording a second
    // system call per sample.
    const MediaFileWriterPiece pieces[] = {
        {head, 4}, {p.data1 + skip1, p.len1 - skip1}, {p.data2 + skip2, p.len2 - skip2}};
    return media_file_writer_write_pieces(s->fw, pieces, 3) >= 0;
  }
  if (!write_bytes(s, p.data1, p.len1) || !write_bytes(s, p.data2, p.len2)) return false;
  if (codec == MP4_CODEC_MJPEG) {
    static const uint8_t eoi[2] = {0xFF, 0xD9};
    return write_bytes(s, eoi, 2);
  }
  return true;
}

}  // namespace

// --- shared helpers ----------------------------------------------------------------------------

uint32_t ring_at(const Mp4Ring& r, uint32_t i) {
  size_t cap = size_t(r.end - r.start);
  size_t off = size_t(r.rp - r.start) + i;
  return r.start[off % cap];
}

bool read_spill_block(Mp4MuxState* s, int slot, Mp4Table t, uint32_t block, uint32_t* out) {
  int fd = s->track[slot].spill_fd[t];
  const size_t bytes = MP4_SPILL_ENTRIES * 4;
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = pread(fd, reinterpret_cast<uint8_t*>(out) + done, bytes - done,
                      off_t(block) * off_t(bytes) + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool slot_is_video(int slot) { return slot >= 0 && slot < VIDEO_SLOTS; }

bool slot_written(const Mp4MuxState* s, int slot) {
  const Mp4TrackState& tr = s->track[slot];
  if (tr.par.codec_id == MP4_CODEC_NONE) return false;
  if (slot_is_video(slot)) return tr.par.width > 0 && tr.par.height > 0;
  return true;
}

bool slot_is_pcm(const Mp4MuxState* s, int slot) {
  return slot == AUDIO_SLOT && s->track[slot].par.codec_id == MP4_CODEC_PCM;
}

// --- lifecycle ---------------------------------------------------------------------------------

namespace {

// Rings carved out of the table region and every slot numbered, as a new state has them.
void init_tracks(Mp4MuxState* s) {
  carve_rings(s);
  for (int slot = 0; slot < MP4_SLOTS; ++slot) {
    Mp4TrackState& tr = s->track[slot];
    tr.kind = slot;
    tr.track_id = uint32_t(slot + 1);
    tr.par.kind = slot;
  }
}

void close_spill_files(const Mp4MuxState* s, Mp4TrackState& tr) {
  for (int t = 0; t < MP4_TABLES; ++t) {
    if (tr.spill_fd[t] < 0) continue;
    close(tr.spill_fd[t]);
    tr.spill_fd[t] = -1;
    if (!s->keep_spill_files) unlink(tr.spill_path[t]);
  }
}

// Closed states, kept whole with their buffers for the next open: a sink closes its writer
// at every cut and opens a new one at once, and 2.5 MB allocated anew for each file
// fragments the heap (and is faulted in again). As many as the cameras can record at once.
constexpr size_t kMaxSpares = VIDEO_SLOTS;
std::mutex spare_mutex;
// Never destroyed: the buffers stay reachable (not leaks) until the process ends.
std::vector<Mp4MuxState*>& spares = *new std::vector<Mp4MuxState*>;

// A kept state as mp4_mux_open leaves a new one, its buffers kept.
Mp4MuxState* take_spare() {
  Mp4MuxState* s;
  {
    std::lock_guard<std::mutex> g(spare_mutex);
    if (spares.empty()) return nullptr;
    s = spares.back();
    spares.pop_back();
  }
  Mp4MuxState fresh;
  fresh.table_region = s->table_region;
  fresh.header = std::move(s->header);
  for (int slot = 0; slot < VIDEO_SLOTS; ++slot) fresh.track[slot].keyframe_list = s->track[slot].keyframe_list;
  *s = std::move(fresh);
  return s;
}

// Keeps a closed state (spill files closed, configuration data freed, no GPS buffers) when
// it has all its buffers and there is room; false otherwise.
bool keep_spare(Mp4MuxState* s) {
  if (!s->table_region) return false;
  for (int slot = 0; slot < VIDEO_SLOTS; ++slot)
    if (!s->track[slot].keyframe_list) return false;
  std::lock_guard<std::mutex> g(spare_mutex);
  if (spares.size() >= kMaxSpares) return false;
  try {
    spares.push_back(s);
  } catch (...) {
    return false;
  }
  return true;
}

// GPS and sensor record buffers of closed states (200 KB a pair): a recording with GPS
// takes a pair at every file.
std::vector<std::pair<uint8_t*, uint8_t*>>& gps_spares = *new std::vector<std::pair<uint8_t*, uint8_t*>>;

bool take_gps_spare(Mp4MuxState* s) {
  std::lock_guard<std::mutex> g(spare_mutex);
  if (gps_spares.empty()) return false;
  std::tie(s->gps_buf, s->sens_buf) = gps_spares.back();
  gps_spares.pop_back();
  return true;
}

// Takes both buffers when there is room; false otherwise.
bool keep_gps_spare(Mp4MuxState* s) {
  if (!s->gps_buf || !s->sens_buf) return false;
  std::lock_guard<std::mutex> g(spare_mutex);
  if (gps_spares.size() >= kMaxSpares) return false;
  try {
    gps_spares.emplace_back(s->gps_buf, s->sens_buf);
  } catch (...) {
    return false;
  }
  s->gps_buf = s->sens_buf = nullptr;
  return true;
}

}  // namespace

Mp4MuxState* mp4_mux_open() {
  static std::once_flag stale_once;
  std::call_once(stale_once, remove_stale_spill_files);
  if (Mp4MuxState* kept = take_spare()) {
    init_tracks(kept);
    return kept;
  }
  auto* s = new (std::nothrow) Mp4MuxState;
  if (!s) return nullptr;
  // Rings and key-frame lists are read only where they were written: left uncleared, the
  // 2.5 MB a writer holds cost nothing until a recording fills them.
  s->table_region = static_cast<uint8_t*>(std::malloc(MP4_TABLE_REGION_SIZE));
  bool ok = s->table_region != nullptr;
  for (int slot = 0; slot < VIDEO_SLOTS && ok; ++slot) {
    s->track[slot].keyframe_list = static_cast<uint32_t*>(std::malloc(MP4_KEYFRAME_LIST * sizeof(uint32_t)));
    ok = s->track[slot].keyframe_list != nullptr;
  }
  if (!ok) {
    mp4_mux_close(s);
    return nullptr;
  }
  init_tracks(s);
  return s;
}

void mp4_mux_reset(Mp4MuxState* s) {
  Mp4MuxState fresh;
  fresh.table_region = s->table_region;
  fresh.gps_buf = s->gps_buf;
  fresh.sens_buf = s->sens_buf;
  fresh.header = std::move(s->header);
  for (int slot = 0; slot < MP4_SLOTS; ++slot) {
    Mp4TrackState& tr = s->track[slot];
    close_spill_files(s, tr);
    std::free(tr.extradata);
    fresh.track[slot].keyframe_list = tr.keyframe_list;
  }
  *s = std::move(fresh);
  init_tracks(s);
}

void mp4_mux_set_track(Mp4MuxState* s, int slot, const Mp4CodecParams& par) {
  Mp4TrackState& tr = s->track[slot];
  tr.par = par;
  tr.par.kind = slot;
  tr.timescale = slot == AUDIO_SLOT && par.sample_rate > 0 ? uint32_t(par.sample_rate) : 1000;
}

int mp4_mux_set_extradata(Mp4MuxState* s, int slot, const uint8_t* data, uint32_t len) {
  Mp4TrackState& tr = s->track[slot];
  std::free(tr.extradata);
  tr.extradata = nullptr;
  tr.extradata_len = 0;
  if (len == 0) return 0;
  tr.extradata = static_cast<uint8_t*>(std::malloc(len));
  if (!tr.extradata) return -ENOMEM;
  std::memcpy(tr.extradata, data, len);
  tr.extradata_len = len;
  return 0;
}

void mp4_mux_set_duration(Mp4MuxState* s, int64_t ms) {
  for (Mp4TrackState& tr : s->track) tr.duration = uint64_t(ms) * tr.timescale / 1000;
}

int mp4_mux_set_gps(Mp4MuxState* s, int present, int latitude, int longitude) {
  s->gps_present = present;
  s->latitude = latitude;
  s->longitude = longitude;
  if (!present || gps_pack_method != 1) return 0;
  if (!s->gps_buf && !s->sens_buf) take_gps_spare(s);
  if (!s->gps_buf) s->gps_buf = static_cast<uint8_t*>(std::malloc(MP4_GPS_BUFFER_RECORDS * 72));
  if (!s->sens_buf) s->sens_buf = static_cast<uint8_t*>(std::malloc(MP4_GPS_BUFFER_RECORDS * 12));
  if (!s->gps_buf || !s->sens_buf) {
    s->gps_present = 0;
    return -ENOMEM;
  }
  return 0;
}

void mp4_mux_close(Mp4MuxState* s) {
  if (!s) return;
  for (Mp4TrackState& tr : s->track) {
    close_spill_files(s, tr);
    std::free(tr.extradata);
    tr.extradata = nullptr;
  }
  if (!keep_gps_spare(s)) {
    std::free(s->gps_buf);
    std::free(s->sens_buf);
  }
  s->gps_buf = s->sens_buf = nullptr;
  if (keep_spare(s)) return;
  for (Mp4TrackState& tr : s->track) std::free(tr.keyframe_list);
  std::free(s->table_region);
  delete s;
}

int mp4_mux_create_spill_files(Mp4MuxState* s) {
  if (!spill_dir_is_mounted()) return -1;
  for (int slot = 0; slot < MP4_SLOTS; ++slot) {
    Mp4TrackState& tr = s->track[slot];
    if (!slot_written(s, slot)) continue;
    static constexpr Mp4Table order[] = {MP4_STSZ, MP4_STTS, MP4_STCO, MP4_STSC};
    for (Mp4Table t : order) {
      if (tr.spill_fd[t] >= 0) continue;
      std::snprintf(tr.spill_path[t], sizeof tr.spill_path[t], "%s/mov_%s_muxer_%d[0x%p].buf",
                    MP4_SPILL_DIR, TABLE_NAME[t], slot, static_cast<void*>(s));
      tr.spill_fd[t] = open(tr.spill_path[t], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (tr.spill_fd[t] < 0) return -1;
    }
  }
  return 0;
}

// --- packets -----------------------------------------------------------------------------------

int mp4_mux_write_packet(Mp4MuxState* s, const WriterPacket& p) {
  if (s->failed || !s->fw) return -1;
  if (p.stream_index == -1) {
    if (s->track[1].samples > s->track[0].samples) s->track[1].samples = s->track[0].samples;
    if (s->last_slot >= 0) {
      if (!make_room(s, s->last_slot, MP4_STSC)) return s->failed = true, -1;
      close_chunk(s);
      s->samples_in_chunk = 0;
      s->last_slot = -1;  // a closed chunk is never counted twice; the next sample opens one
    }
    return 0;
  }
  const int slot = p.stream_index;
  if (slot < 0 || slot >= MP4_SLOTS || (p.len1 && !p.data1) || (p.len2 && !p.data2)) return -1;
  uint64_t c64 = uint64_t(p.len1) + p.len2;
  Mp4TrackState& tr = s->track[slot];
  if (tr.par.codec_id == MP4_CODEC_MJPEG) c64 += 2;
  if (c64 > UINT32_MAX - 8) return -1;
  const uint32_t c = uint32_t(c64);

  if (slot == TEXT_SLOT && gps_pack_method == 1) return write_gps_packet(s, p, c);
  if (!slot_written(s, slot)) return -1;
  const int codec = tr.par.codec_id;
  if ((codec == MP4_CODEC_H264 || codec == MP4_CODEC_H265) && c < 4) return -1;

  const bool video = slot_is_video(slot);
  const int mjpeg_counter = s->mjpeg_counter;
  int key = 0;
  if (video && (key = is_key_frame(s, slot, p, c)) < 0) return -1;

  // Room in every ring this packet touches, before anything is taken.
  const bool new_chunk = slot != s->last_slot || s->track_count == 4;
  bool room = true;
  if (new_chunk) {
    room = room && make_room(s, slot, MP4_STCO);
    if (s->last_slot >= 0) room = room && make_room(s, s->last_slot, MP4_STSC);
  }
  if (!slot_is_pcm(s, slot)) room = room && make_room(s, slot, MP4_STSZ);
  if (video) room = room && make_room(s, slot, MP4_STTS);
  if (!room) {
    s->mjpeg_counter = mjpeg_counter;
    s->failed = true;
    return -1;
  }

  if (new_chunk) {
    ring_push(tr.ring[MP4_STCO], uint32_t(uint64_t(s->data_offset) + s->media_bytes));
    ++tr.chunks;
    if (s->last_slot >= 0) close_chunk(s);
    s->samples_in_chunk = 0;
  }
  s->last_slot = slot;
  if (slot_is_pcm(s, slot)) {
    // 64-bit: the parameters come from the caller's media description, unchecked.
    const int64_t bytes = int64_t(tr.par.channels) * (tr.par.bits_per_sample / 8);
    const uint32_t frame = bytes >= 1 && bytes <= INT32_MAX ? uint32_t(bytes) : 1;
    tr.samples += c / frame;
    s->samples_in_chunk += c / frame;
  } else {
    ring_push(tr.ring[MP4_STSZ], c);
    ++tr.samples;
    ++s->samples_in_chunk;
  }
  if (video) {
    ring_push(tr.ring[MP4_STTS], p.duration);
    ++tr.stts_entries;
    if (key && tr.keyframes < MP4_KEYFRAME_LIST) tr.keyframe_list[tr.keyframes++] = tr.stts_entries;
  }
  s->media_bytes += c;
  if (!write_sample(s, slot, p, c)) {
    s->failed = true;
    return -1;
  }
  return 0;
}

// --- refresh and trailer -----------------------------------------------------------------------

int mp4_mux_refresh_header(Mp4MuxState* s) {
  if (!s->fw) return -1;
  int64_t pos = media_file_writer_tell(s->fw);
  if (!tables_fit_in_place(s)) return -1;
  update_in_place(s);
  uint8_t size[4];
  store_be32(size, uint32_t(s->media_bytes + 8));
  media_file_writer_seek(s->fw, s->mdat_pos);
  write_bytes(s, size, 4);
  media_file_writer_seek(s->fw, pos);
  media_file_writer_flush(s->fw);
  return media_file_writer_error(s->fw) ? -1 : 0;
}

int mp4_mux_write_trailer(Mp4MuxState* s) {
  if (!s->fw) return -1;
  bool ok = !s->failed;
  // Close the open chunk; a file that received no sample has none.
  if (s->track[1].samples > s->track[0].samples) s->track[1].samples = s->track[0].samples;
  if (s->last_slot >= 0) {
    if (make_room(s, s->last_slot, MP4_STSC))
      close_chunk(s);
    else
      ok = false;
    s->last_slot = -1;
    s->samples_in_chunk = 0;
  }
  int64_t end = media_file_writer_tell(s->fw);
  if (tables_fit_in_place(s)) {
    update_in_place(s);
  } else {
    const uint64_t size = mp4_mux_actual_moov_size(s);
    // A moov too large for the header region goes after the media data; GPSR and SENS then
    // follow it instead of overwriting it.
    int64_t at = size <= MOOV_MAX_SIZE ? int64_t(MOOV_OFFSET) : end;
    std::vector<uint8_t> moov;
    moov.reserve(size + 8);  // built in place: a moov of a long recording is megabytes
    if (!build_exact_moov(s, at, moov)) {
      ok = false;
    } else {
      if (size <= MOOV_MAX_SIZE) {
        uint8_t free_head[8];
        store_be32(free_head, free_size_after(uint32_t(size)));
        std::memcpy(free_head + 4, "free", 4);
        moov.insert(moov.end(), free_head, free_head + 8);
      } else {
        end += int64_t(size);
        // Players take the first moov they meet: the empty pre-sized one becomes free space.
        media_file_writer_seek(s->fw, MOOV_OFFSET + 4);
        write_bytes(s, "free", 4);
      }
      media_file_writer_seek(s->fw, at);
      write_bytes(s, moov.data(), moov.size());
    }
  }
  uint8_t mdat_size[4];
  store_be32(mdat_size, uint32_t(s->media_bytes + 8));
  media_file_writer_seek(s->fw, s->mdat_pos);
  write_bytes(s, mdat_size, 4);
  media_file_writer_seek(s->fw, end);

  std::vector<uint8_t> tail;
  tail.reserve(16 + size_t(s->gps_count) * 80 + size_t(s->sens_count) * 12);
  uint8_t w[8];
  store_be32(w, 80 * s->gps_count + 8);
  std::memcpy(w + 4, "GPSR", 4);
  tail.insert(tail.end(), w, w + 8);
  for (uint32_t i = 0; i < s->gps_count; ++i) {
    store_le32(w, i);
    store_le32(w + 4, GPS_RECORD_SIZE);
    tail.insert(tail.end(), w, w + 8);
    const uint8_t* rec = s->gps_buf + size_t(i) * GPS_RECORD_SIZE;
    tail.insert(tail.end(), rec, rec + GPS_RECORD_SIZE);
  }
  store_be32(w, 12 * s->sens_count + 8);
  std::memcpy(w + 4, "SENS", 4);
  tail.insert(tail.end(), w, w + 8);
  if (s->sens_count)
    tail.insert(tail.end(), s->sens_buf, s->sens_buf + size_t(s->sens_count) * SENS_RECORD_SIZE);
  write_bytes(s, tail.data(), tail.size());
  // A file shorter than the media bytes cleared at open ends after SENS all the same.
  int64_t file_end = end + int64_t(tail.size());
  if (file_end < int64_t(MEDIA_OFFSET + MP4_MEDIA_CLEAR_BYTES))
    media_file_writer_truncate(s->fw, file_end);
  media_file_writer_flush(s->fw);
  return ok && media_file_writer_error(s->fw) == 0 ? 0 : -1;
}

}  // namespace mp4writer
