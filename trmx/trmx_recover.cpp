// trmx_mp4_recover and the header rebuild: decides from the mdat head whether a file needs
// repair, builds a new header from the video parameters and a scan of the media data, and
// writes it over the old header region. Media data are never moved or overwritten; what
// follows the last indexed sample (the rest of a pre-allocated file) is cut off.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "media/recorded_mp4_layout.h"
#include "trmx/trmx_tree.h"

namespace L = RecordedMp4Layout;

namespace {

// Static state: one caller, never reentered.
trmx_recover_params g_params;
uint8_t g_buffer[TRMX_BUFFER_SIZE];
uint64_t g_file_length;
uint64_t g_media_end;  // where the media data end: end of file, or the mdat box's own end
trmx_scan_result g_scan;

constexpr uint32_t MATRIX[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
constexpr uint32_t fc(const char (&s)[5]) { return L::fourcc(s); }

void set_box(mp4_box* box, uint32_t type, mp4_box* parent, uint32_t track) {
  box->type = type;
  box->parent = parent;
  box->track = track;
}

void init_track(mp4_trak* t, mp4_moov* moov, uint32_t track) {
  set_box(&t->head, fc("trak"), &moov->head, track);
  set_box(&t->tkhd.head, fc("tkhd"), &t->head, track);
  mp4_mdia* mdia = &t->mdia;
  set_box(&mdia->head, fc("mdia"), &t->head, track);
  set_box(&mdia->mdhd.head, fc("mdhd"), &mdia->head, track);
  set_box(&mdia->hdlr.head, fc("hdlr"), &mdia->head, track);
  mp4_minf* minf = &mdia->minf;
  set_box(&minf->head, fc("minf"), &mdia->head, track);
  set_box(&minf->vmhd.head, fc("vmhd"), &minf->head, track);
  set_box(&minf->smhd.head, fc("smhd"), &minf->head, track);
  set_box(&minf->dinf.head, fc("dinf"), &minf->head, track);
  set_box(&minf->dinf.dref.head, fc("dref"), &minf->dinf.head, track);
  set_box(&minf->dinf.dref.url.head, fc("url "), &minf->dinf.dref.head, track);
  mp4_stbl* stbl = &minf->stbl;
  set_box(&stbl->head, fc("stbl"), &minf->head, track);
  set_box(&stbl->stsd.head, fc("stsd"), &stbl->head, track);
  set_box(&stbl->stsd.avc1.head, fc("avc1"), &stbl->stsd.head, track);
  set_box(&stbl->stsd.avc1.avcc.head, fc("avcC"), &stbl->stsd.avc1.head, track);
  set_box(&stbl->stsd.sowt.head, fc("sowt"), &stbl->stsd.head, track);
  set_box(&stbl->stsd.mp4a.head, fc("mp4a"), &stbl->stsd.head, track);
  set_box(&stbl->stsd.hvc1.head, fc("hvc1"), &stbl->stsd.head, track);
  set_box(&stbl->stts.head, fc("stts"), &stbl->head, track);
  set_box(&stbl->stss.head, fc("stss"), &stbl->head, track);
  set_box(&stbl->stsc.head, fc("stsc"), &stbl->head, track);
  set_box(&stbl->stsz.head, fc("stsz"), &stbl->head, track);
  set_box(&stbl->stco.head, fc("stco"), &stbl->head, track);
}

// --- building the boxes ----------------------------------------------------------------------

void build_ftyp(mp4_ftyp* b) {
  grow_box(&b->head, L::FTYP_SIZE);
  b->major_brand = fc("isom");
  b->minor_version = 512;
  b->compatible[0] = fc("isom");
  b->compatible[1] = fc("iso2");
  b->compatible[2] = fc("mp41");
}

void build_mvhd(mp4_mvhd* b, uint32_t track_count) {
  grow_box(&b->head, 108);
  b->timescale = 1000;
  b->rate = 0x00010000;
  b->volume = 0x0100;
  memcpy(b->matrix, MATRIX, sizeof MATRIX);
  b->next_track_id = track_count + 1;
}

void build_hdlr(mp4_hdlr* b, bool video) {
  grow_box(&b->head, 45);
  b->handler_type = video ? fc("vide") : fc("soun");
  b->name_length = 12;
  memcpy(b->name, video ? "VideoHandler" : "SoundHandler", 12);
}

void build_avc1(mp4_avc1* b, const trmx_video_config& cfg) {
  grow_box(&b->head, 86);
  b->data_reference_index = 1;
  b->width = cfg.width;
  b->height = cfg.height;
  b->horizontal_resolution = 0x00480000;
  b->vertical_resolution = 0x00480000;
  b->frame_count = 1;
  b->depth = 0x0018;
  mp4_avcc* c = &b->avcc;
  grow_box(&c->head, 19u + cfg.sps_length + cfg.pps_length);
  const uint8_t config[6] = {1, cfg.profile, cfg.compatibility, cfg.level, 0xFF, 0xE1};
  memcpy(c->config, config, sizeof config);
  c->sps_length = cfg.sps_length;
  memcpy(c->sps, cfg.sps, cfg.sps_length);
  c->pps_count = 1;
  c->pps_length = cfg.pps_length;
  memcpy(c->pps, cfg.pps, cfg.pps_length);
}

void build_raw_entry(mp4_raw_entry* b, const uint8_t* body, uint16_t length) {
  grow_box(&b->head, 8u + length);
  b->body_length = length;
  memcpy(b->body, body, length);
}

void build_sowt(mp4_sowt* b) {
  grow_box(&b->head, 36);
  b->data_reference_index = 1;
  b->channel_count = 1;
  b->sample_size = 16;
  b->sample_rate = TRMX_AUDIO_RATE << 16;
}

void build_track(mp4_trak* t, bool video, const trmx_video_config& cfg,
                 const trmx_audio_config& audio) {
  const bool aac = !video && audio.kind == trmx_audio_kind::AAC;
  grow_box(&t->head, 8);
  mp4_tkhd* tkhd = &t->tkhd;
  grow_box(&tkhd->head, 92);
  tkhd->version_flags = 0x00000F;
  tkhd->track_id = t->head.track;
  tkhd->volume = video ? 0 : 0x0100;
  memcpy(tkhd->matrix, MATRIX, sizeof MATRIX);
  tkhd->width = video ? uint32_t(cfg.width) << 16 : 0;
  tkhd->height = video ? uint32_t(cfg.height) << 16 : 0;

  mp4_mdia* mdia = &t->mdia;
  grow_box(&mdia->head, 8);
  grow_box(&mdia->mdhd.head, 32);
  mdia->mdhd.timescale = video ? 1000 : aac ? audio.aac.sample_rate : TRMX_AUDIO_RATE;
  build_hdlr(&mdia->hdlr, video);

  mp4_minf* minf = &mdia->minf;
  grow_box(&minf->head, 8);
  if (video) {
    grow_box(&minf->vmhd.head, 20);
    minf->vmhd.version_flags = 1;
  } else {
    grow_box(&minf->smhd.head, 16);
    minf->smhd.version_flags = 1;
  }
  grow_box(&minf->dinf.head, 8);
  grow_box(&minf->dinf.dref.head, 16);
  minf->dinf.dref.entry_count = 1;
  grow_box(&minf->dinf.dref.url.head, 12);
  minf->dinf.dref.url.version_flags = 1;

  mp4_stbl* stbl = &minf->stbl;
  grow_box(&stbl->head, 8);
  grow_box(&stbl->stsd.head, 16);
  stbl->stsd.entry_count = 1;
  if (video && cfg.hevc) {
    build_raw_entry(&stbl->stsd.hvc1, cfg.entry, cfg.entry_length);
  } else if (video) {
    build_avc1(&stbl->stsd.avc1, cfg);
  } else if (aac) {
    build_raw_entry(&stbl->stsd.mp4a, audio.entry, audio.entry_length);
  } else {
    build_sowt(&stbl->stsd.sowt);
  }
  grow_box(&stbl->stts.head, 16);
  if (video) grow_box(&stbl->stss.head, 16);
  grow_box(&stbl->stsc.head, 16);
  grow_box(&stbl->stsz.head, 20);
  stbl->stsz.sample_size = video || aac ? 0 : 2;
  grow_box(&stbl->stco.head, 16);
}

void build_moov(mp4_moov* moov, const trmx_video_config& cfg, const trmx_audio_config& audio) {
  grow_box(&moov->head, 8);
  moov->track_count = 2;
  build_mvhd(&moov->mvhd, moov->track_count);
  build_track(&moov->trak[0], true, cfg, audio);
  build_track(&moov->trak[1], false, cfg, audio);
}

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

// Durations follow the scan: 64-bit sums, stored in the 32-bit fields of version 0 boxes.
void set_durations(mp4_moov* moov) {
  mp4_trak* video = &moov->trak[0];
  mp4_trak* audio = &moov->trak[1];
  video->tkhd.duration = video->mdia.mdhd.duration;
  const uint32_t rate = audio->mdia.mdhd.timescale != 0 ? audio->mdia.mdhd.timescale : 1;
  uint64_t audio_ms = uint64_t(audio->mdia.mdhd.duration) * 1000u / rate;
  audio->tkhd.duration = clamp32(audio_ms);
  moov->mvhd.duration = std::max(video->tkhd.duration, audio->tkhd.duration);
}

bool load_header_region(FILE* file, uint8_t* buffer, uint32_t header_size) {
  static_assert(L::HEADER_SIZE <= TRMX_BUFFER_SIZE);
  if (fseeko(file, 0, SEEK_SET) != 0 || fread(buffer, 1, header_size, file) != header_size) return false;
  // Past the header region the buffer reads as zeros; the region itself was just read in.
  memset(buffer + header_size, 0, TRMX_BUFFER_SIZE - header_size);
  return true;
}

bool params_valid(const trmx_recover_params* p) {
  if (p == nullptr || (p->profile != 66 && p->profile != 100)) {
    TRMX_LOG("Invalid profile given.");
    return false;
  }
  if (uint32_t(p->header_size) > L::HEADER_SIZE) {
    TRMX_LOG("MP4 container header size too big.");
    return false;
  }
  if ((p->width != 1920 && p->width != 2560) || (p->height != 1080 && p->height != 1440)) {
    TRMX_LOG("Invalid resolution given.");
    return false;
  }
  return true;
}

// The length the repaired file keeps: up to the end of the last indexed sample or chunk, and
// when the scan indexed the media data to their end, the "GPSR" and "SENS" boxes right
// behind them. A cut file is pre-allocated to its full size; the rest is what the clusters
// held before (zeros, or an older recording) and no reader can use it.
uint64_t kept_length(FILE* file) {
  uint64_t pos = g_scan.indexed_end;
  if (pos != g_scan.media_end) return pos;
  uint8_t head[L::BOX_HEAD_SIZE];
  while (g_file_length - pos >= L::BOX_HEAD_SIZE && fseeko(file, off_t(pos), SEEK_SET) == 0 &&
         fread(head, 1, sizeof head, file) == sizeof head) {
    uint32_t type = L::load_be32(head + 4);
    uint32_t size = L::load_be32(head);
    if ((type != L::BOX_GPSR && type != L::BOX_SENS) || size < L::BOX_HEAD_SIZE ||
        size > g_file_length - pos) {
      break;
    }
    pos += size;
  }
  return pos;
}

// Whether the header or a table ran out of room: the scan stopped there, inside media data it
// could index.
bool tables_full(const mp4_box_tree& tree) {
  const mp4_stbl& v = tree.moov.trak[0].mdia.minf.stbl;
  const mp4_stbl& a = tree.moov.trak[1].mdia.minf.stbl;
  return !header_has_room(tree) || v.stco.entry_count >= TRMX_TABLE_ROOM || a.stco.entry_count >= TRMX_TABLE_ROOM ||
         a.stsc.entry_count >= TRMX_TABLE_ROOM ||
         (a.stsz.sample_size == 0 && a.stsz.sample_count >= TRMX_TABLE_ROOM);
}

}  // namespace

const trmx_recover_params& trmx_params() { return g_params; }
void trmx_set_params(const trmx_recover_params& params) { g_params = params; }

void grow_box(mp4_box* box, uint32_t n) {
  for (; box != nullptr; box = box->parent) box->size += n;
}

namespace {

// The boxes' heads and links of a tree whose bytes are all zero.
void link_zeroed_tree(mp4_box_tree* tree) {
  tree->root.type = fc("root");
  set_box(&tree->ftyp.head, fc("ftyp"), &tree->root, 0);
  set_box(&tree->moov.head, fc("moov"), &tree->root, 0);
  set_box(&tree->moov.mvhd.head, fc("mvhd"), &tree->moov.head, 0);
  init_track(&tree->moov.trak[0], &tree->moov, 1);
  init_track(&tree->moov.trak[1], &tree->moov, 2);
  set_box(&tree->free.head, fc("free"), &tree->root, 0);
}

struct FreeTree {
  void operator()(mp4_box_tree* tree) const { free(tree); }
};

// A zeroed tree fresh from the allocator: a block this large comes as new pages that are zero
// until touched, so the table room a recording does not use (most of its 8 MiB) costs nothing,
// where clearing it costs more than the whole scan.
std::unique_ptr<mp4_box_tree, FreeTree> new_mp4_tree() {
  std::unique_ptr<mp4_box_tree, FreeTree> tree(static_cast<mp4_box_tree*>(calloc(1, sizeof(mp4_box_tree))));
  if (tree) link_zeroed_tree(tree.get());
  return tree;
}

}  // namespace

void init_mp4_tree(mp4_box_tree* tree) {
  memset(static_cast<void*>(tree), 0, sizeof *tree);
  link_zeroed_tree(tree);
}

int check_mdat_box(FILE* file, uint8_t* buffer) {
  const uint32_t header_size = uint32_t(g_params.header_size);
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(file);
  if (end < 0) return -1;
  g_file_length = uint64_t(end);
  if (header_size >= g_file_length) return -1;
  if (fseeko(file, header_size, SEEK_SET) != 0) return -1;
  if (fread(buffer, 1, 8, file) != 8 || L::load_be32(buffer + 4) != L::BOX_MDAT) return -1;
  uint64_t size = L::load_be32(buffer);
  uint64_t after_header = g_file_length - header_size;
  g_media_end = g_file_length;
  if (size <= L::MDAT_UNFINISHED_SIZE) return 1;
  if (size > after_header) return 1;  // claims more bytes than the file holds
  if (after_header - size > L::HEADER_SIZE) {
    g_media_end = header_size + size;  // the trailer ran; media data end at its own end
    return 1;
  }
  return 0;
}

int rebuild_mp4_header(FILE* file, uint8_t* buffer, mp4_box_tree* tree) {
  const uint32_t header_size = uint32_t(g_params.header_size);
  trmx_video_config cfg{};
  trmx_audio_config audio{};
  if (load_header_region(file, buffer, header_size)) {
    cfg = trmx_video_config_from(buffer, header_size, g_params);
    audio = trmx_audio_config_from(cfg.from_header ? buffer : nullptr, header_size);
  } else {
    cfg = trmx_video_config_from(nullptr, 0, g_params);
    audio = trmx_audio_config_from(nullptr, 0);
  }
  build_ftyp(&tree->ftyp);
  build_moov(&tree->moov, cfg, audio);
  uint32_t frame_rate = g_params.frame_rate > 0 ? uint32_t(g_params.frame_rate) : 15;
  if (scan_mdat(file, buffer, tree, g_media_end, frame_rate, cfg, audio, &g_scan) != 0) {
    return -1;
  }
  set_durations(&tree->moov);
  if (tree->root.size > header_size) return -1;
  uint32_t free_size = header_size - tree->root.size;
  if (free_size > 0 && free_size < L::BOX_HEAD_SIZE) return -1;  // no room for the free head
  grow_box(&tree->free.head, free_size);
  return int(tree->root.size);
}

namespace {

// The recovery of one file. `whole_media`: the media data box is taken as it stands even when
// its head says the file was finished, and the header is rebuilt over it (the header is what
// is broken).
trmx_recover_result recover_file(const char* path, const trmx_recover_params* params, bool whole_media) {
  if (path == nullptr) {
    TRMX_LOG("Invalid filename.");
    return TRMX_RECOVER_NO_FILE;
  }
  if (!params_valid(params)) return TRMX_RECOVER_BAD_PARAMS;
  g_params = *params;
  FILE* file = fopen(path, "rbe");
  if (file == nullptr) {
    TRMX_LOG("File \"%s\" not found.\n", path);
    return TRMX_RECOVER_NO_FILE;
  }
  trmx_recover_result result = TRMX_RECOVER_FAILED;
  std::unique_ptr<mp4_box_tree, FreeTree> tree;
  int state = check_mdat_box(file, g_buffer);
  if (state == 0 && whole_media) {
    // Finished: the media data end where the box says, and the trailer behind them stays.
    g_media_end = uint32_t(g_params.header_size) + uint64_t(L::load_be32(g_buffer));
    state = 1;
  }
  if (state == 0) {
    TRMX_LOG("\"%s\" is a normal MP4 file.\n", path);
    result = TRMX_RECOVER_NORMAL;
  } else if (state == 1) {
    TRMX_LOG("Trying to recover \"%s\" now...\n", path);
    tree = new_mp4_tree();
    if (!tree) {
      TRMX_LOG("No memory for the header of \"%s\".\n", path);
      fclose(file);
      return TRMX_RECOVER_FAILED;
    }
    int total = rebuild_mp4_header(file, g_buffer, tree.get());
    // The new mdat reaches the end of the file; its 32-bit size must hold that.
    bool fits = g_file_length - uint32_t(g_params.header_size) <= UINT32_MAX;
    if (total == g_params.header_size && fits && g_scan.video_samples > 0) {
      if (g_scan.complete) {
        TRMX_LOG("Recovered successfully.");
        result = TRMX_RECOVER_OK;
      } else {
        uint64_t first = uint32_t(g_params.header_size) + uint64_t(L::BOX_HEAD_SIZE);
        // Said in the log and in the file itself (inside its "free" box, which readers skip),
        // so the loss stays visible after the file looks finished.
        snprintf(tree->free.note, sizeof tree->free.note,
                 "trmx partial recovery: %llu of %llu media bytes indexed, %llu bytes of audio "
                 "between them not indexed; the rest cut off",
                 (unsigned long long)(g_scan.indexed_end - first),
                 (unsigned long long)(g_scan.media_end - first),
                 (unsigned long long)g_scan.audio_skipped);
        TRMX_LOG("Recovered partially (%s).", tree->free.note);
        result = TRMX_RECOVER_PARTIAL;
      }
    } else {
      TRMX_LOG("Recovery has failed.");
    }
  }
  fclose(file);
  if (result != TRMX_RECOVER_OK && result != TRMX_RECOVER_PARTIAL) return result;

  file = fopen(path, "r+be");
  if (file == nullptr) return TRMX_RECOVER_NO_FILE;
  // A full table stopped the scan inside media data it could not index: they stay.
  if (!tables_full(*tree)) {
    uint64_t keep = kept_length(file);
    if (keep < g_file_length && ftruncate(fileno(file), off_t(keep)) != 0) {
      TRMX_LOG("Truncating \"%s\" has failed.\n", path);
      fclose(file);
      return TRMX_RECOVER_FAILED;
    }
  }
  if (save_mp4_header(file, g_buffer, tree.get()) < 0) {
    TRMX_LOG("Updating \"%s\" has failed.\n", path);
    result = TRMX_RECOVER_FAILED;
  }
  if (fclose(file) != 0) result = TRMX_RECOVER_FAILED;
  return result;
}

}  // namespace

trmx_recover_result trmx_mp4_recover(const char* path, const trmx_recover_params* params) {
  return recover_file(path, params, false);
}

trmx_recover_result trmx_mp4_rebuild(const char* path, const trmx_recover_params* params) {
  return recover_file(path, params, true);
}
