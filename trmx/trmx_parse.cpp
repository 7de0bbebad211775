// The header reader: reads a header region back into the box tree, counting the bytes each
// record took in, and the check that every box was read completely. Sizes and counts come
// from the file; anything the tree has no room for ends the read.
#include <cstring>
#include <span>

#include "media/recorded_mp4_layout.h"
#include "trmx/trmx_tree.h"

namespace L = RecordedMp4Layout;

namespace {

using Bytes = std::span<const uint8_t>;
constexpr uint32_t fc(const char (&s)[5]) { return L::fourcc(s); }

mp4_box_tree* g_tree;  // the tree being filled (one reader at a time, like the rest)

int dispatch(Bytes rest, mp4_box* parent);

struct In {
  const uint8_t* p;
  uint8_t u8() { return *p++; }
  uint16_t u16() {
    uint16_t v = L::load_be16(p);
    p += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t v = L::load_be32(p);
    p += 4;
    return v;
  }
  void skip(size_t n) { p += n; }
  void matrix(uint32_t* m) {
    for (int i = 0; i < 9; i++) m[i] = u32();
  }
};

void count_parsed(mp4_box* box, uint32_t n) {
  for (; box != nullptr; box = box->parent) box->parsed_size += n;
}

// Common start of every reader: the enclosing record's type, the box's own fields in
// range. Returns the record's head, filled with size and type, or nullptr.
template <typename Rec>
Rec* take(Bytes box, mp4_box* parent, uint32_t parent_type, Rec* rec, uint32_t fields) {
  if (parent == nullptr || parent->type != parent_type || rec == nullptr) return nullptr;
  if (box.size() < fields) return nullptr;
  rec->head.size = uint32_t(box.size());
  rec->head.type = L::load_be32(box.data() + 4);
  return rec;
}

template <typename Parent>
Parent* as(mp4_box* parent) {
  return reinterpret_cast<Parent*>(parent);  // every record starts with its mp4_box head
}

// Hands the children of a container, from offset first on, to the dispatcher.
int read_children(Bytes box, uint32_t first, mp4_box* self) {
  size_t pos = first;
  while (pos < box.size()) {
    int n = dispatch(box.subspan(pos), self);
    if (n < 0) return -1;
    pos += size_t(n);
  }
  return int(box.size());
}

// Plain containers: head, then children.
template <typename Rec>
int read_container(Bytes box, mp4_box* parent, uint32_t parent_type, Rec* rec) {
  if (!take(box, parent, parent_type, rec, 8)) return -1;
  count_parsed(&rec->head, 8);
  return read_children(box, 8, &rec->head);
}

int read_ftyp(Bytes box, mp4_box* parent) {
  mp4_ftyp* r = take(box, parent, fc("root"), &g_tree->ftyp, 28);
  if (!r) return -1;
  In in{box.data() + 8};
  r->major_brand = in.u32();
  r->minor_version = in.u32();
  for (uint32_t& c : r->compatible) c = in.u32();
  count_parsed(&r->head, 28);
  return int(box.size());
}

int read_moov(Bytes box, mp4_box* parent) {
  return read_container(box, parent, fc("root"), &g_tree->moov);
}

int read_mvhd(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("moov")) return -1;
  mp4_mvhd* r = take(box, parent, fc("moov"), &as<mp4_moov>(parent)->mvhd, 108);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->creation = in.u32();
  r->modification = in.u32();
  r->timescale = in.u32();
  r->duration = in.u32();
  r->rate = in.u32();
  r->volume = in.u16();
  in.skip(10);
  in.matrix(r->matrix);
  in.skip(24);
  r->next_track_id = in.u32();
  count_parsed(&r->head, 108);
  return int(box.size());
}

int read_trak(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("moov")) return -1;
  mp4_moov* moov = as<mp4_moov>(parent);
  if (moov->track_count >= 2) return -1;  // the tree holds two tracks
  mp4_trak* r = &moov->trak[moov->track_count++];
  return read_container(box, parent, fc("moov"), r);
}

int read_tkhd(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("trak")) return -1;
  mp4_tkhd* r = take(box, parent, fc("trak"), &as<mp4_trak>(parent)->tkhd, 92);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->creation = in.u32();
  r->modification = in.u32();
  r->track_id = in.u32();
  in.skip(4);
  r->duration = in.u32();
  in.skip(8);
  r->layer = in.u16();
  r->alternate_group = in.u16();
  r->volume = in.u16();
  in.skip(2);
  in.matrix(r->matrix);
  r->width = in.u32();
  r->height = in.u32();
  count_parsed(&r->head, 92);
  return int(box.size());
}

int read_mdia(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("trak")) return -1;
  return read_container(box, parent, fc("trak"), &as<mp4_trak>(parent)->mdia);
}

int read_mdhd(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("mdia")) return -1;
  mp4_mdhd* r = take(box, parent, fc("mdia"), &as<mp4_mdia>(parent)->mdhd, 32);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->creation = in.u32();
  r->modification = in.u32();
  r->timescale = in.u32();
  r->duration = in.u32();
  r->language = in.u16();
  r->quality = in.u16();
  count_parsed(&r->head, 32);
  return int(box.size());
}

int read_hdlr(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("mdia")) return -1;
  mp4_hdlr* r = take(box, parent, fc("mdia"), &as<mp4_mdia>(parent)->hdlr, 33);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  in.skip(4);
  r->handler_type = in.u32();
  in.skip(12);
  r->name_length = in.u8();
  if (box.size() < 33u + r->name_length) return -1;
  for (uint32_t i = 0; i < r->name_length; i++) r->name[i] = char(in.u8());
  count_parsed(&r->head, 33u + r->name_length);
  return int(box.size());
}

int read_minf(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("mdia")) return -1;
  return read_container(box, parent, fc("mdia"), &as<mp4_mdia>(parent)->minf);
}

int read_vmhd(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("minf")) return -1;
  mp4_vmhd* r = take(box, parent, fc("minf"), &as<mp4_minf>(parent)->vmhd, 20);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->graphics_mode = in.u16();
  for (uint16_t& c : r->opcolor) c = in.u16();
  count_parsed(&r->head, 20);
  return int(box.size());
}

int read_smhd(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("minf")) return -1;
  mp4_smhd* r = take(box, parent, fc("minf"), &as<mp4_minf>(parent)->smhd, 16);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->balance = in.u16();
  count_parsed(&r->head, 16);
  return int(box.size());
}

int read_dinf(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("minf")) return -1;
  return read_container(box, parent, fc("minf"), &as<mp4_minf>(parent)->dinf);
}

int read_dref(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("dinf")) return -1;
  mp4_dref* r = take(box, parent, fc("dinf"), &as<mp4_dinf>(parent)->dref, 16);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->entry_count = in.u32();
  count_parsed(&r->head, 16);
  return read_children(box, 16, &r->head);
}

int read_url(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("dref")) return -1;
  mp4_url* r = take(box, parent, fc("dref"), &as<mp4_dref>(parent)->url, 12);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  count_parsed(&r->head, 12);
  return int(box.size());
}

int read_stbl(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("minf")) return -1;
  return read_container(box, parent, fc("minf"), &as<mp4_minf>(parent)->stbl);
}

int read_stsd(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("stbl")) return -1;
  mp4_stsd* r = take(box, parent, fc("stbl"), &as<mp4_stbl>(parent)->stsd, 16);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->entry_count = in.u32();
  count_parsed(&r->head, 16);
  return read_children(box, 16, &r->head);
}

int read_avc1(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("stsd")) return -1;
  mp4_avc1* r = take(box, parent, fc("stsd"), &as<mp4_stsd>(parent)->avc1, 86);
  if (!r) return -1;
  In in{box.data() + 8};
  in.skip(6);
  r->data_reference_index = in.u16();
  in.skip(16);
  r->width = in.u16();
  r->height = in.u16();
  r->horizontal_resolution = in.u32();
  r->vertical_resolution = in.u32();
  in.skip(4);
  r->frame_count = in.u16();
  in.skip(32);
  r->depth = in.u16();
  count_parsed(&r->head, 86);
  return read_children(box, 86, &r->head);
}

int read_avcc(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("avc1")) return -1;
  mp4_avcc* r = take(box, parent, fc("avc1"), &as<mp4_avc1>(parent)->avcc, 16);
  if (!r) return -1;
  In in{box.data() + 8};
  for (uint8_t& c : r->config) c = in.u8();
  r->sps_length = in.u16();
  size_t used = 16;
  if (r->sps_length > TRMX_PARAM_SET_ROOM || box.size() < used + r->sps_length + 3) return -1;
  for (uint32_t i = 0; i < r->sps_length; i++) r->sps[i] = in.u8();
  r->pps_count = in.u8();
  r->pps_length = in.u16();
  used += r->sps_length + 3;
  if (r->pps_length > TRMX_PARAM_SET_ROOM || box.size() < used + r->pps_length) return -1;
  for (uint32_t i = 0; i < r->pps_length; i++) r->pps[i] = in.u8();
  count_parsed(&r->head, uint32_t(used + r->pps_length));
  return int(box.size());
}

// An AAC or H.265 sample entry is kept as it stands: its bytes after the head.
int read_raw_entry(Bytes box, mp4_box* parent, mp4_raw_entry mp4_stsd::*entry) {
  if (parent == nullptr || parent->type != fc("stsd")) return -1;
  mp4_raw_entry* r = take(box, parent, fc("stsd"), &(as<mp4_stsd>(parent)->*entry), 8);
  if (!r || box.size() - 8 > TRMX_ENTRY_ROOM) return -1;
  r->body_length = uint16_t(box.size() - 8);
  memcpy(r->body, box.data() + 8, r->body_length);
  count_parsed(&r->head, uint32_t(box.size()));
  return int(box.size());
}
int read_mp4a(Bytes box, mp4_box* parent) { return read_raw_entry(box, parent, &mp4_stsd::mp4a); }
int read_hvc1(Bytes box, mp4_box* parent) { return read_raw_entry(box, parent, &mp4_stsd::hvc1); }

int read_sowt(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("stsd")) return -1;
  mp4_sowt* r = take(box, parent, fc("stsd"), &as<mp4_stsd>(parent)->sowt, 36);
  if (!r) return -1;
  In in{box.data() + 8};
  in.skip(6);
  r->data_reference_index = in.u16();
  in.skip(8);
  r->channel_count = in.u16();
  r->sample_size = in.u16();
  in.skip(4);
  r->sample_rate = in.u32();
  count_parsed(&r->head, 36);
  return int(box.size());
}

// Entry tables: version and flags, count, entries of width bytes each (within the room).
template <typename Rec>
Rec* take_table(Bytes box, mp4_box* parent, Rec* rec, uint32_t first, uint32_t count,
                uint32_t width) {
  if (count > TRMX_TABLE_ROOM || box.size() < first + uint64_t(count) * width) return nullptr;
  return take(box, parent, fc("stbl"), rec, first);
}

uint32_t count_at(Bytes box, size_t at) { return box.size() >= at + 4 ? L::load_be32(&box[at]) : 0; }

int read_stts(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("stbl") || box.size() < 16) return -1;
  uint32_t n = count_at(box, 12);
  mp4_stts* r = take_table(box, parent, &as<mp4_stbl>(parent)->stts, 16, n, 8);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->entry_count = in.u32();
  for (uint32_t i = 0; i < n; i++) r->entries[i] = {in.u32(), in.u32()};
  count_parsed(&r->head, 16 + 8 * n);
  return int(box.size());
}

int read_stss(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("stbl") || box.size() < 16) return -1;
  uint32_t n = count_at(box, 12);
  mp4_stss* r = take_table(box, parent, &as<mp4_stbl>(parent)->stss, 16, n, 4);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->entry_count = in.u32();
  for (uint32_t i = 0; i < n; i++) r->sample_number[i] = in.u32();
  count_parsed(&r->head, 16 + 4 * n);
  return int(box.size());
}

int read_stsc(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("stbl") || box.size() < 16) return -1;
  uint32_t n = count_at(box, 12);
  mp4_stsc* r = take_table(box, parent, &as<mp4_stbl>(parent)->stsc, 16, n, 12);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->entry_count = in.u32();
  for (uint32_t i = 0; i < n; i++) r->entries[i] = {in.u32(), in.u32(), in.u32()};
  count_parsed(&r->head, 16 + 12 * n);
  return int(box.size());
}

int read_stsz(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("stbl") || box.size() < 20) return -1;
  uint32_t sample_size = count_at(box, 12);
  uint32_t n = sample_size == 0 ? count_at(box, 16) : 0;
  mp4_stsz* r = take_table(box, parent, &as<mp4_stbl>(parent)->stsz, 20, n, 4);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->sample_size = in.u32();
  r->sample_count = in.u32();
  for (uint32_t i = 0; i < n; i++) r->entry_size[i] = in.u32();
  count_parsed(&r->head, 20 + 4 * n);
  return int(box.size());
}

int read_stco(Bytes box, mp4_box* parent) {
  if (parent == nullptr || parent->type != fc("stbl") || box.size() < 16) return -1;
  uint32_t n = count_at(box, 12);
  mp4_stco* r = take_table(box, parent, &as<mp4_stbl>(parent)->stco, 16, n, 4);
  if (!r) return -1;
  In in{box.data() + 8};
  r->version_flags = in.u32();
  r->entry_count = in.u32();
  for (uint32_t i = 0; i < n; i++) r->chunk_offset[i] = in.u32();
  count_parsed(&r->head, 16 + 4 * n);
  return int(box.size());
}

int read_free(Bytes box, mp4_box* parent) {
  mp4_free* r = take(box, parent, fc("root"), &g_tree->free, 8);
  if (!r) return -1;
  count_parsed(&r->head, uint32_t(box.size()));
  return int(box.size());
}

struct Reader {
  uint32_t type;
  int (*read)(Bytes, mp4_box*);
};
const Reader READERS[] = {
    {fc("ftyp"), read_ftyp}, {fc("moov"), read_moov}, {fc("mvhd"), read_mvhd},
    {fc("trak"), read_trak}, {fc("tkhd"), read_tkhd}, {fc("mdia"), read_mdia},
    {fc("mdhd"), read_mdhd}, {fc("hdlr"), read_hdlr}, {fc("minf"), read_minf},
    {fc("vmhd"), read_vmhd}, {fc("smhd"), read_smhd}, {fc("dinf"), read_dinf},
    {fc("dref"), read_dref}, {fc("url "), read_url},  {fc("stbl"), read_stbl},
    {fc("stsd"), read_stsd}, {fc("avc1"), read_avc1}, {fc("avcC"), read_avcc},
    {fc("sowt"), read_sowt}, {fc("mp4a"), read_mp4a}, {fc("hvc1"), read_hvc1}, {fc("stts"), read_stts}, {fc("stss"), read_stss},
    {fc("stsc"), read_stsc}, {fc("stsz"), read_stsz}, {fc("stco"), read_stco},
    {fc("free"), read_free},
};

// The box at the start of rest: its reader's result, or its size for a type the tree does
// not know (its bytes are then never counted as parsed).
int dispatch(Bytes rest, mp4_box* parent) {
  if (rest.size() < 8) return -1;
  uint32_t size = L::load_be32(rest.data());
  if (size < 8 || size > rest.size()) return -1;  // size 0 would never advance the walk
  uint32_t type = L::load_be32(rest.data() + 4);
  for (const Reader& r : READERS) {
    if (r.type == type) return r.read(rest.first(size), parent);
  }
  return int(size);
}

bool box_ok(const mp4_box& b, bool required) {
  if (required && b.size == 0) return false;
  return b.parsed_size == b.size;
}

bool track_ok(const mp4_trak& t) {
  const mp4_minf& m = t.mdia.minf;
  const mp4_stbl& s = m.stbl;
  const struct {
    const mp4_box* box;
    bool required;
  } order[] = {
      {&t.head, true},          {&t.tkhd.head, true},          {&t.mdia.head, true},
      {&t.mdia.mdhd.head, true}, {&t.mdia.hdlr.head, true},    {&m.head, true},
      {&m.vmhd.head, false},    {&m.smhd.head, false},         {&m.dinf.head, true},
      {&m.dinf.dref.head, true}, {&m.dinf.dref.url.head, true}, {&s.head, true},
      {&s.stsd.head, true},     {&s.stsd.avc1.head, false},    {&s.stsd.avc1.avcc.head, false},
      {&s.stsd.sowt.head, false}, {&s.stsd.mp4a.head, false},    {&s.stsd.hvc1.head, false},    {&s.stts.head, true},
      {&s.stss.head, false},
      {&s.stsc.head, true},     {&s.stsz.head, true},          {&s.stco.head, true},
  };
  for (const auto& o : order) {
    if (!box_ok(*o.box, o.required)) return false;
  }
  return true;
}

}  // namespace

int parse_mp4_header(FILE* file, uint8_t* buffer, mp4_box_tree* tree) {
  const uint32_t header_size = uint32_t(trmx_params().header_size);
  if (fread(buffer, 1, TRMX_BUFFER_SIZE, file) != TRMX_BUFFER_SIZE) {
    TRMX_LOG("File read error.");
    return -1;
  }
  g_tree = tree;
  uint32_t offset = 0;
  while (offset < header_size) {
    uint32_t rest = header_size - offset;
    // A last box that crosses the end of the region fails the read without a message.
    if (rest < 8 || L::load_be32(buffer + offset) > rest) return -1;
    int n = dispatch(Bytes(buffer + offset, rest), &tree->root);
    if (n < 0) {
      TRMX_LOG("File has an invalid MP4 box.");
      return -1;
    }
    offset += uint32_t(n);
  }
  return 0;
}

int verify_mp4_tree(const mp4_box_tree* tree) {
  if (!box_ok(tree->ftyp.head, true) || !box_ok(tree->moov.head, true) ||
      !box_ok(tree->moov.mvhd.head, true)) {
    return -1;
  }
  for (uint32_t i = 0; i < tree->moov.track_count && i < 2; i++) {
    if (!track_ok(tree->moov.trak[i])) return -1;
  }
  return box_ok(tree->free.head, false) ? 0 : -1;
}
