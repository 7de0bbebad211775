// The header writer: turns the box tree into bytes, writes them over the header region and
// sets the mdat size to reach the end of the file. Every number is big-endian.
#include <cstring>

#include "media/recorded_mp4_layout.h"
#include "trmx/trmx_boxes.h"
#include "trmx/trmx_tree.h"

namespace L = RecordedMp4Layout;
using namespace trmx_box;

namespace {

struct Out {
  uint8_t* p;
  void put(uint8_t v) { *p++ = v; }
  void put(char v) { *p++ = uint8_t(v); }
  void put(uint16_t v) {
    L::store_be16(p, v);
    p += 2;
  }
  void put(uint32_t v) {
    L::store_be32(p, v);
    p += 4;
  }
  template <typename T, size_t N>
  void put(const T (&a)[N]) {
    for (const T& v : a) put(v);
  }
  void zeros(size_t n) {
    memset(p, 0, n);
    p += n;
  }
  void bytes(const void* src, size_t n) {
    memcpy(p, src, n);
    p += n;
  }
};

// A writer returns the bytes it wrote; the caller checks them against the box's size.
using Written = uint32_t;

template <typename Rec>
Written write_box(uint8_t* at, const Rec& b);

template <typename Rec, unsigned Width, auto Member>
void write_field(Out& o, const Rec& b, num<Width, Member>) {
  o.put(b.*Member);
}
template <typename Rec, size_t N>
void write_field(Out& o, const Rec&, zeros<N>) {
  o.zeros(N);
}
template <typename Rec, uint16_t Value>
void write_field(Out& o, const Rec&, fixed16<Value>) {
  o.put(Value);
}
template <typename Rec, auto Count, auto Items>
void write_field(Out& o, const Rec& b, counted<Count, Items>) {
  o.bytes(b.*Items, b.*Count);
}
template <typename Rec, auto Count, auto Entries, auto... EntryFields>
void write_field(Out& o, const Rec& b, table<Count, Entries, EntryFields...>) {
  for (uint32_t i = 0; i < b.*Count; i++) {
    if constexpr (sizeof...(EntryFields) == 0) {
      o.put((b.*Entries)[i]);
    } else {
      (o.put((b.*Entries)[i].*EntryFields), ...);
    }
  }
}
template <typename Rec, auto Guard, typename Field>
void write_field(Out& o, const Rec& b, if_zero<Guard, Field>) {
  if (b.*Guard == 0) write_field(o, b, Field{});
}
template <typename Rec, auto Length, auto Body>
void write_field(Out& o, const Rec& b, rest<Length, Body>) {
  o.bytes(b.*Body, b.*Length);
}
template <typename Rec, auto Note>
void write_field(Out& o, const Rec& b, note<Note>) {
  size_t n = strnlen(b.*Note, sizeof(b.*Note));
  if (n <= b.head.size - L::BOX_HEAD_SIZE) o.bytes(b.*Note, n);
}
template <typename Rec, uint32_t Type, auto Member, presence Presence>
void write_field(Out& o, const Rec& b, child<Type, Member, Presence>) {
  o.p += write_box(o.p, b.*Member);
}
template <typename Rec, uint32_t Type, auto Slots, auto Count>
void write_field(Out& o, const Rec& b, children<Type, Slots, Count>) {
  constexpr uint32_t room = std::extent_v<member_type<Slots>>;
  for (uint32_t i = 0; i < b.*Count && i < room; i++) o.p += write_box(o.p, (b.*Slots)[i]);
}

// A box: nothing when its record has size 0, else its head, its fields and the boxes it
// holds in the order its layout gives.
template <typename Rec>
Written write_box(uint8_t* at, const Rec& b) {
  if (b.head.size == 0) return 0;
  Out o{at};
  o.put(b.head.size);
  o.put(b.head.type);
  each(layout_of<Rec>{}, [&](auto field) {
    write_field(o, b, field);
    return true;
  });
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
  Written n = write_box(p, tree->ftyp);
  if (n != tree->ftyp.head.size) return -1;
  p += n;
  n = write_box(p, tree->moov);
  if (n != tree->moov.head.size) return -1;
  p += n;
  // The free box's head (and note); the rest of it is the zeros already in the buffer.
  write_box(p, tree->free);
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
