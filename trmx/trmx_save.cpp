// The header writer: turns the box tree into bytes, writes them over the header region and
// sets the mdat size to reach the end of the file. Every number is big-endian.
#include <cstring>

#include "media/recorded_mp4_layout.h"
#include "trmx/trmx_tree.h"

namespace L = RecordedMp4Layout;

namespace {

struct Out {
  uint8_t* p;
  void u8(uint8_t v) { *p++ = v; }
  void u16(uint16_t v) {
    L::store_be16(p, v);
    p += 2;
  }
  void u32(uint32_t v) {
    L::store_be32(p, v);
    p += 4;
  }
  void zeros(size_t n) {
    memset(p, 0, n);
    p += n;
  }
  void bytes(const void* src, size_t n) {
    memcpy(p, src, n);
    p += n;
  }
  void head(const mp4_box& b) {
    u32(b.size);
    u32(b.type);
  }
  void matrix(const uint32_t* m) {
    for (int i = 0; i < 9; i++) u32(m[i]);
  }
};

// A writer returns the bytes it wrote; a container checks them against its size.
using Written = uint32_t;

Written write_ftyp(uint8_t* at, const mp4_ftyp& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.major_brand);
  o.u32(b.minor_version);
  for (uint32_t c : b.compatible) o.u32(c);
  return uint32_t(o.p - at);
}

Written write_mvhd(uint8_t* at, const mp4_mvhd& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(b.creation);
  o.u32(b.modification);
  o.u32(b.timescale);
  o.u32(b.duration);
  o.u32(b.rate);
  o.u16(b.volume);
  o.zeros(10);
  o.matrix(b.matrix);
  o.zeros(24);
  o.u32(b.next_track_id);
  return uint32_t(o.p - at);
}

Written write_tkhd(uint8_t* at, const mp4_tkhd& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(b.creation);
  o.u32(b.modification);
  o.u32(b.track_id);
  o.u32(0);
  o.u32(b.duration);
  o.zeros(8);
  o.u16(b.layer);
  o.u16(b.alternate_group);
  o.u16(b.volume);
  o.zeros(2);
  o.matrix(b.matrix);
  o.u32(b.width);
  o.u32(b.height);
  return uint32_t(o.p - at);
}

Written write_mdhd(uint8_t* at, const mp4_mdhd& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(b.creation);
  o.u32(b.modification);
  o.u32(b.timescale);
  o.u32(b.duration);
  o.u16(b.language);
  o.u16(b.quality);
  return uint32_t(o.p - at);
}

Written write_hdlr(uint8_t* at, const mp4_hdlr& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(0);
  o.u32(b.handler_type);
  o.zeros(12);
  o.u8(b.name_length);
  o.bytes(b.name, b.name_length);
  return uint32_t(o.p - at);
}

Written write_vmhd(uint8_t* at, const mp4_vmhd& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u16(b.graphics_mode);
  for (uint16_t c : b.opcolor) o.u16(c);
  return uint32_t(o.p - at);
}

Written write_smhd(uint8_t* at, const mp4_smhd& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u16(b.balance);
  o.zeros(2);
  return uint32_t(o.p - at);
}

Written write_url(uint8_t* at, const mp4_url& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  return uint32_t(o.p - at);
}

Written write_dref(uint8_t* at, const mp4_dref& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(b.entry_count);
  o.p += write_url(o.p, b.url);
  return uint32_t(o.p - at);
}

Written write_dinf(uint8_t* at, const mp4_dinf& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.p += write_dref(o.p, b.dref);
  return uint32_t(o.p - at);
}

Written write_avcc(uint8_t* at, const mp4_avcc& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.bytes(b.config, sizeof b.config);
  o.u16(b.sps_length);
  o.bytes(b.sps, b.sps_length);
  o.u8(b.pps_count);
  o.u16(b.pps_length);
  o.bytes(b.pps, b.pps_length);
  return uint32_t(o.p - at);
}

Written write_avc1(uint8_t* at, const mp4_avc1& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.zeros(6);
  o.u16(b.data_reference_index);
  o.zeros(2 + 2 + 12);  // version, revision, vendor and both qualities
  o.u16(b.width);
  o.u16(b.height);
  o.u32(b.horizontal_resolution);
  o.u32(b.vertical_resolution);
  o.u32(0);
  o.u16(b.frame_count);
  o.zeros(32);
  o.u16(b.depth);
  o.u16(0xFFFF);
  o.p += write_avcc(o.p, b.avcc);
  return uint32_t(o.p - at);
}

Written write_sowt(uint8_t* at, const mp4_sowt& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.zeros(6);
  o.u16(b.data_reference_index);
  o.zeros(2 + 2 + 4);  // version, revision, vendor
  o.u16(b.channel_count);
  o.u16(b.sample_size);
  o.zeros(2 + 2);  // compression id, packet size
  o.u32(b.sample_rate);
  return uint32_t(o.p - at);
}

Written write_raw_entry(uint8_t* at, const mp4_raw_entry& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.bytes(b.body, b.body_length);
  return uint32_t(o.p - at);
}

Written write_stsd(uint8_t* at, const mp4_stsd& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(b.entry_count);
  o.p += write_avc1(o.p, b.avc1);
  o.p += write_raw_entry(o.p, b.hvc1);
  o.p += write_sowt(o.p, b.sowt);
  o.p += write_raw_entry(o.p, b.mp4a);
  return uint32_t(o.p - at);
}

Written write_stts(uint8_t* at, const mp4_stts& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(b.entry_count);
  for (uint32_t i = 0; i < b.entry_count; i++) {
    o.u32(b.entries[i].sample_count);
    o.u32(b.entries[i].sample_delta);
  }
  return uint32_t(o.p - at);
}

Written write_stss(uint8_t* at, const mp4_stss& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(b.entry_count);
  for (uint32_t i = 0; i < b.entry_count; i++) o.u32(b.sample_number[i]);
  return uint32_t(o.p - at);
}

Written write_stsc(uint8_t* at, const mp4_stsc& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(b.entry_count);
  for (uint32_t i = 0; i < b.entry_count; i++) {
    o.u32(b.entries[i].first_chunk);
    o.u32(b.entries[i].samples_per_chunk);
    o.u32(b.entries[i].description_index);
  }
  return uint32_t(o.p - at);
}

Written write_stsz(uint8_t* at, const mp4_stsz& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(b.sample_size);
  o.u32(b.sample_count);
  if (b.sample_size == 0) {
    for (uint32_t i = 0; i < b.sample_count; i++) o.u32(b.entry_size[i]);
  }
  return uint32_t(o.p - at);
}

Written write_stco(uint8_t* at, const mp4_stco& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.u32(b.version_flags);
  o.u32(b.entry_count);
  for (uint32_t i = 0; i < b.entry_count; i++) o.u32(b.chunk_offset[i]);
  return uint32_t(o.p - at);
}

Written write_stbl(uint8_t* at, const mp4_stbl& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.p += write_stsd(o.p, b.stsd);
  o.p += write_stts(o.p, b.stts);
  o.p += write_stss(o.p, b.stss);
  o.p += write_stsc(o.p, b.stsc);
  o.p += write_stsz(o.p, b.stsz);
  o.p += write_stco(o.p, b.stco);
  return uint32_t(o.p - at);
}

Written write_minf(uint8_t* at, const mp4_minf& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.p += write_vmhd(o.p, b.vmhd);
  o.p += write_smhd(o.p, b.smhd);
  o.p += write_dinf(o.p, b.dinf);
  o.p += write_stbl(o.p, b.stbl);
  return uint32_t(o.p - at);
}

Written write_mdia(uint8_t* at, const mp4_mdia& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.p += write_mdhd(o.p, b.mdhd);
  o.p += write_hdlr(o.p, b.hdlr);
  o.p += write_minf(o.p, b.minf);
  return uint32_t(o.p - at);
}

Written write_trak(uint8_t* at, const mp4_trak& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.p += write_tkhd(o.p, b.tkhd);
  o.p += write_mdia(o.p, b.mdia);
  return uint32_t(o.p - at);
}

Written write_moov(uint8_t* at, const mp4_moov& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.head(b.head);
  o.p += write_mvhd(o.p, b.mvhd);
  for (uint32_t i = 0; i < b.track_count && i < 2; i++) o.p += write_trak(o.p, b.trak[i]);
  return uint32_t(o.p - at);
}

// A track without samples is left out; its bytes go to the free box.
void drop_empty_tracks(mp4_box_tree* tree) {
  for (uint32_t i = 0; i < tree->moov.track_count && i < 2; i++) {
    mp4_trak* t = &tree->moov.trak[i];
    if (t->head.size == 0 || t->mdia.minf.stbl.stsz.sample_count != 0) continue;
    tree->moov.head.size -= t->head.size;
    tree->free.head.size += t->head.size;
    t->head.size = 0;
  }
}

}  // namespace

int trmx_serialise_header(uint8_t* buffer, mp4_box_tree* tree) {
  const uint32_t header_size = uint32_t(trmx_params().header_size);
  memset(buffer, 0, TRMX_BUFFER_SIZE);
  drop_empty_tracks(tree);
  uint64_t total = uint64_t(tree->ftyp.head.size) + tree->moov.head.size + tree->free.head.size;
  if (total != header_size || header_size > TRMX_BUFFER_SIZE) return -1;
  uint8_t* p = buffer;
  Written n = write_ftyp(p, tree->ftyp);
  if (n != tree->ftyp.head.size) return -1;
  p += n;
  n = write_moov(p, tree->moov);
  if (n != tree->moov.head.size) return -1;
  p += n;
  if (tree->free.head.size != 0) {
    Out o{p};
    o.head(tree->free.head);
    size_t note = strnlen(tree->free.note, sizeof tree->free.note);
    if (note <= tree->free.head.size - L::BOX_HEAD_SIZE) o.bytes(tree->free.note, note);
  }
  return int(total);
}

int write_mdat_size(FILE* file, uint8_t* buffer) {
  const uint32_t header_size = uint32_t(trmx_params().header_size);
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(file);
  if (end < off_t(header_size) || uint64_t(end) - header_size > UINT32_MAX) return -1;
  L::store_be32(buffer, uint32_t(uint64_t(end) - header_size));
  if (fseeko(file, header_size, SEEK_SET) != 0) return -1;
  if (fwrite(buffer, 1, 4, file) != 4) return -1;
  return fflush(file) == 0 ? 0 : -1;
}

int save_mp4_header(FILE* file, uint8_t* buffer, mp4_box_tree* tree) {
  const uint32_t header_size = uint32_t(trmx_params().header_size);
  int total = trmx_serialise_header(buffer, tree);
  if (total < 0) return -1;
  // Only the header region is written, so a smaller header size leaves the media intact.
  if (fseeko(file, 0, SEEK_SET) != 0 || fwrite(buffer, 1, header_size, file) != header_size ||
      fflush(file) != 0) {
    TRMX_LOG("File write error.");
    return -1;
  }
  if (write_mdat_size(file, buffer) != 0) return -1;
  return total;
}
