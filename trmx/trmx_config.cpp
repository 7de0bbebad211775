// Video parameters of a rebuilt header. The cut-off file's own header was written when the
// recording started and still carries the encoder's parameter sets and picture size; they
// describe the samples exactly. The built-in sets for the caller's settings are the fallback
// for a header that cannot be read.
#include <cstring>
#include <span>

#include "media/mp4_box_reader.h"
#include "media/recorded_mp4_layout.h"
#include "trmx/trmx_tree.h"

namespace L = RecordedMp4Layout;

namespace {

// A row is chosen by profile and by whether the width is exactly 1920; the height plays no part.
// The spans point into the constant arrays below, so a row owns no bytes.
struct BuiltinSets {
  int profile;
  bool width_1920;
  std::span<const uint8_t> sps, pps;
};

constexpr uint8_t SPS_66_1920[] = {0x67, 0x42, 0x00, 0x33, 0x96, 0x54, 0x03, 0xc0,
                                   0x11, 0x2f, 0x2c, 0xd4, 0x04, 0x04, 0x04, 0x08};
constexpr uint8_t SPS_66_OTHER[] = {0x67, 0x42, 0x00, 0x33, 0x96, 0x54, 0x01, 0x40,
                                    0x05, 0xa9, 0x35, 0x01, 0x01, 0x01, 0x02};
constexpr uint8_t SPS_100_1920[] = {0x67, 0x64, 0x00, 0x33, 0xac, 0x2c, 0xa8, 0x07, 0x80,
                                    0x22, 0x5e, 0x59, 0xa8, 0x08, 0x08, 0x08, 0x10};
constexpr uint8_t SPS_100_OTHER[] = {0x67, 0x64, 0x00, 0x33, 0xac, 0x2c, 0xa8, 0x02,
                                     0x80, 0x0b, 0x52, 0x6a, 0x02, 0x02, 0x02, 0x04};
constexpr uint8_t PPS_66[] = {0x68, 0xce, 0x3c, 0x80};
constexpr uint8_t PPS_100[] = {0x68, 0xee, 0x3c, 0xb0};

const BuiltinSets BUILTIN[] = {
    {66, true, SPS_66_1920, PPS_66},
    {66, false, SPS_66_OTHER, PPS_66},
    {100, true, SPS_100_1920, PPS_100},
    {100, false, SPS_100_OTHER, PPS_100},
};

// Takes picture size and profile from the caller and the sets from the matching row. For a profile
// other than 66 or 100 no row matches and both lengths stay 0, which trmx_h264_parse_sps refuses,
// so h264_ok ends up false.
trmx_video_config builtin_config(const trmx_recover_params& params) {
  trmx_video_config cfg{};
  cfg.profile = uint8_t(params.profile);
  cfg.compatibility = 0;
  cfg.level = 0x33;
  cfg.width = uint16_t(params.width);
  cfg.height = uint16_t(params.height);
  for (const BuiltinSets& b : BUILTIN) {
    // Both keys must agree, so at most one row is copied. Profile 100 at width 1280 passes over
    // the first three rows and takes the last.
    if (b.profile != params.profile || b.width_1920 != (params.width == 1920)) continue;
    cfg.sps_length = uint16_t(b.sps.size());
    memcpy(cfg.sps, b.sps.data(), b.sps.size());
    cfg.pps_length = uint16_t(b.pps.size());
    memcpy(cfg.pps, b.pps.data(), b.pps.size());
  }
  return cfg;
}

// The handler type follows 4 bytes of version and flags and 4 reserved bytes in the hdlr body,
// hence offset 8 and the minimum of 12 bytes.
bool is_video_trak(std::span<const uint8_t> trak) {
  auto hdlr = L::mp4_box_path(trak, {L::fourcc("mdia"), L::fourcc("hdlr")});
  return hdlr && hdlr->body.size() >= 12 && L::load_be32(hdlr->body.data() + 8) == L::fourcc("vide");
}

// The first SPS and PPS of an avcC record; false when the record is not a sound one.
bool read_avcc(std::span<const uint8_t> r, trmx_video_config* cfg) {
  // Six fixed bytes and the 2-byte length of the first SPS must be there. The low five bits of
  // byte 5 count the SPS: 0xE1 gives 1, and 0 leaves nothing to copy.
  if (r.size() < 8 || r[0] != 1 || (r[5] & 0x1F) == 0) return false;
  size_t pos = 6;
  uint16_t sps_len = L::load_be16(&r[pos]);
  pos += 2;
  // pos never exceeds r.size(), so the unsigned subtraction cannot wrap. A zero length has to be
  // refused here because the next check reads the first byte of the set, and the room check bounds
  // the copy.
  if (sps_len == 0 || sps_len > TRMX_PARAM_SET_ROOM || r.size() - pos < sps_len) return false;
  if ((r[pos] & 0x1F) != 7) return false;
  // Copied before the rest of the record is checked, so a later false leaves these bytes in cfg.
  // Another avcC that reads well overwrites them; if no track is accepted, trmx_video_config_from
  // replaces the whole cfg.
  memcpy(cfg->sps, &r[pos], sps_len);
  cfg->sps_length = sps_len;
  pos += sps_len;
  // The PPS count comes after the last SPS, so the others must be stepped over by their lengths to
  // find it.
  for (uint32_t i = 1; i < (r[5] & 0x1Fu); i++) {  // further SPS are not carried over
    if (r.size() - pos < 2) return false;
    uint16_t n = L::load_be16(&r[pos]);
    if (r.size() - pos - 2 < n) return false;
    pos += 2u + n;
  }
  // One byte of PPS count and the 2-byte length of the first PPS. Any bytes after that first PPS
  // are not looked at.
  if (r.size() - pos < 3 || r[pos] == 0) return false;
  uint16_t pps_len = L::load_be16(&r[pos + 1]);
  pos += 3;
  if (pps_len == 0 || pps_len > TRMX_PARAM_SET_ROOM || r.size() - pos < pps_len) return false;
  if ((r[pos] & 0x1F) != 8) return false;
  memcpy(cfg->pps, &r[pos], pps_len);
  cfg->pps_length = pps_len;
  cfg->profile = r[1];
  cfg->compatibility = r[2];
  cfg->level = r[3];
  return true;
}

// The first SPS and PPS of an hvcC record, parsed; false when the record is not a sound one.
bool read_hvcc(std::span<const uint8_t> r, trmx_video_config* cfg) {
  // The fixed part is 23 bytes, and its last byte, r[22], counts the arrays that follow.
  if (r.size() < 23 || r[0] != 1 || (r[21] & 3) != 3) return false;  // 4-byte lengths only
  const uint8_t *sps = nullptr, *pps = nullptr;
  size_t sps_n = 0, pps_n = 0, pos = 23;
  // Each array has a type byte, a 2-byte count and then units with 2-byte lengths. The walk goes
  // on after both sets are found, so a record cut off in a later array is still refused.
  for (uint32_t a = 0; a < r[22]; a++) {
    if (r.size() - pos < 3) return false;
    uint32_t type = r[pos] & 0x3F;
    uint32_t count = L::load_be16(&r[pos + 1]);
    pos += 3;
    for (uint32_t i = 0; i < count; i++) {
      if (r.size() - pos < 2) return false;
      size_t n = L::load_be16(&r[pos]);
      if (r.size() - pos - 2 < n) return false;
      // The null checks keep the first unit of each type, 33 for SPS and 34 for PPS. The pointers
      // refer into r and are used only until the parse below returns.
      if (type == 33 && sps == nullptr) sps = &r[pos + 2], sps_n = n;
      if (type == 34 && pps == nullptr) pps = &r[pos + 2], pps_n = n;
      pos += 2 + n;
    }
  }
  return sps != nullptr && pps != nullptr &&
         trmx_h265_parse_config(sps, sps_n, pps, pps_n, &cfg->h265);
}

// An H.265 video track: its "hvc1" entry is carried over whole.
bool hevc_config(std::span<const uint8_t> trak, trmx_video_config* cfg) {
  auto hvc1 = L::mp4_box_path(trak, {L::fourcc("mdia"), L::fourcc("minf"), L::fourcc("stbl"),
                                     L::fourcc("stsd"), L::fourcc("hvc1")});
  // A video sample entry has 78 fixed bytes before the boxes it holds, so hvcC is searched from
  // there. The upper limit guards the copy into cfg->entry.
  if (!hvc1 || hvc1->body.size() < 78 || hvc1->body.size() > TRMX_ENTRY_ROOM) return false;
  auto hvcc = L::mp4_box_find(hvc1->body.subspan(78), L::fourcc("hvcC"));
  if (!hvcc || !read_hvcc(hvcc->body, cfg)) return false;
  // cfg is changed only once hvcC has parsed, so a false from here leaves it as it was for the
  // avc1 attempt in header_config.
  cfg->width = L::load_be16(hvc1->body.data() + 24);
  cfg->height = L::load_be16(hvc1->body.data() + 26);
  cfg->entry_length = uint16_t(hvc1->body.size());
  memcpy(cfg->entry, hvc1->body.data(), hvc1->body.size());
  cfg->hevc = true;
  cfg->from_header = true;
  return true;
}

// Width, height and parameter sets of the first H.264 or H.265 video track of a header region.
bool header_config(std::span<const uint8_t> region, trmx_video_config* cfg) {
  auto moov = L::mp4_box_find(region, L::BOX_MOOV);
  if (!moov) return false;
  size_t pos = 0;
  while (auto box = L::mp4_box_next(moov->body, pos)) {
    // Tracks that are not video, and video tracks whose entry cannot be used, are passed over; the
    // first usable one ends the walk.
    if (box->type != L::fourcc("trak") || !is_video_trak(box->body)) continue;
    if (hevc_config(box->body, cfg)) return true;
    auto avc1 = L::mp4_box_path(box->body, {L::fourcc("mdia"), L::fourcc("minf"),
                                            L::fourcc("stbl"), L::fourcc("stsd"),
                                            L::fourcc("avc1")});
    if (!avc1 || avc1->body.size() < 78) continue;
    auto avcc = L::mp4_box_find(avc1->body.subspan(78), L::fourcc("avcC"));
    uint16_t width = L::load_be16(avc1->body.data() + 24);
    uint16_t height = L::load_be16(avc1->body.data() + 26);
    // The size is tested before read_avcc runs, so a track with a zero width or height does not
    // write its sets into cfg.
    if (!avcc || width == 0 || height == 0 || !read_avcc(avcc->body, cfg)) continue;
    cfg->width = width;
    cfg->height = height;
    cfg->from_header = true;
    return true;
  }
  return false;
}

bool is_sound_trak(std::span<const uint8_t> trak) {
  auto hdlr = L::mp4_box_path(trak, {L::fourcc("mdia"), L::fourcc("hdlr")});
  return hdlr && hdlr->body.size() >= 12 && L::load_be32(hdlr->body.data() + 8) == L::fourcc("soun");
}

// The sample entry of the first sound track; false when the header has no readable moov.
bool header_audio(std::span<const uint8_t> region, trmx_audio_config* cfg) {
  auto moov = L::mp4_box_find(region, L::BOX_MOOV);
  if (!moov) return false;
  // From here the header decides: a moov without a sound track means no audio, while a missing
  // moov leaves the caller's PCM default in place.
  cfg->kind = trmx_audio_kind::NONE;
  size_t pos = 0;
  while (auto box = L::mp4_box_next(moov->body, pos)) {
    if (box->type != L::fourcc("trak") || !is_sound_trak(box->body)) continue;
    auto stsd = L::mp4_box_path(box->body, {L::fourcc("mdia"), L::fourcc("minf"),
                                            L::fourcc("stbl"), L::fourcc("stsd")});
    // The entries start after 4 bytes of version and flags and a 4-byte count. Without those 8
    // bytes the kind stays NONE.
    if (!stsd || stsd->body.size() < 8) return true;
    size_t at = 8;
    auto entry = L::mp4_box_next(stsd->body, at);
    cfg->kind = trmx_audio_kind::PCM;  // the camera's audio unless the entry says AAC
    // A missing entry, another type, or an mp4a entry too short or too long for the room all stay
    // PCM. The boxes inside an mp4a entry start after its 28 fixed bytes.
    if (!entry || entry->type != L::fourcc("mp4a") || entry->body.size() < 28 ||
        entry->body.size() > TRMX_ENTRY_ROOM) {
      return true;
    }
    auto esds = L::mp4_box_find(entry->body.subspan(28), L::fourcc("esds"));
    if (!esds || !trmx_aac_config_from_esds(esds->body.data(), esds->body.size(), &cfg->aac)) {
      cfg->kind = trmx_audio_kind::NONE;  // an audio codec the scan cannot step over
      return true;
    }
    cfg->kind = trmx_audio_kind::AAC;
    cfg->entry_length = uint16_t(entry->body.size());
    memcpy(cfg->entry, entry->body.data(), entry->body.size());
    return true;
  }
  return true;
}

}  // namespace

// Tries the header first and the caller's settings second. When buffer is not null, header_size
// bytes must be readable there.
trmx_video_config trmx_video_config_from(const uint8_t* buffer, uint32_t header_size,
                                         const trmx_recover_params& params) {
  trmx_video_config cfg{};
  if (buffer == nullptr ||
      !header_config(std::span<const uint8_t>(buffer, header_size), &cfg)) {
    // Assigning the whole struct also drops whatever a failed header read left behind.
    cfg = builtin_config(params);
  }
  // H.264 sets are parsed here whether they came from the header or the built-in table, and
  // h264_ok carries the result. H.265 sets were already parsed in read_hvcc.
  if (!cfg.hevc) {
    cfg.h264_ok = trmx_h264_parse_config(cfg.sps, cfg.sps_length, cfg.pps, cfg.pps_length,
                                         &cfg.h264);
  }
  return cfg;
}

// PCM is the answer for a null buffer or a region without a moov; otherwise header_audio sets the
// kind.
trmx_audio_config trmx_audio_config_from(const uint8_t* buffer, uint32_t header_size) {
  trmx_audio_config cfg{};
  cfg.kind = trmx_audio_kind::PCM;
  if (buffer != nullptr) header_audio(std::span<const uint8_t>(buffer, header_size), &cfg);
  return cfg;
}
