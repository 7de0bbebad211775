// The header reader: reads a header region back into the box tree, counting the bytes each
// record took in, and the check that every box was read completely. Sizes and counts come
// from the file; anything the tree has no room for ends the read.
#include <cstring>
#include <span>

#include "media/recorded_mp4_layout.h"
#include "trmx/trmx_boxes.h"
#include "trmx/trmx_tree.h"

namespace L = RecordedMp4Layout;
using namespace trmx_box;

namespace {

using Bytes = std::span<const uint8_t>;

// The bytes of one box after its head; every take checks that the box still holds them.
struct In {
  const uint8_t* p;
  const uint8_t* end;
  bool fits(uint64_t n) const { return n <= uint64_t(end - p); }
  void get(uint8_t& v) { v = *p++; }
  void get(char& v) { v = char(*p++); }
  void get(uint16_t& v) {
    v = L::load_be16(p);
    p += 2;
  }
  void get(uint32_t& v) {
    v = L::load_be32(p);
    p += 4;
  }
  template <typename T, size_t N>
  void get(T (&a)[N]) {
    for (T& v : a) get(v);
  }
};

void count_parsed(mp4_box* box, uint32_t n) {
  for (; box != nullptr; box = box->parent) box->parsed_size += n;
}

template <typename Rec>
int read_box(Bytes box, Rec* r);
template <typename Rec>
int read_child(Bytes rest, Rec* parent);

// Each field reader takes its field from in, or returns false when the box does not hold
// it or the record has no room for it.
template <typename Rec, unsigned Width, auto Member>
bool read_field(In& in, Rec* r, num<Width, Member>) {
  if (!in.fits(sizeof(r->*Member))) return false;
  in.get(r->*Member);
  return true;
}
template <typename Rec, size_t N>
bool read_field(In& in, Rec*, zeros<N>) {
  if (!in.fits(N)) return false;
  in.p += N;
  return true;
}
template <typename Rec, uint16_t Value>
bool read_field(In& in, Rec*, fixed16<Value>) {
  if (!in.fits(2)) return false;
  in.p += 2;
  return true;
}
template <typename Rec, auto Count, auto Items>
bool read_field(In& in, Rec* r, counted<Count, Items>) {
  const uint32_t n = r->*Count;
  if (n > std::extent_v<member_type<Items>> || !in.fits(n)) return false;
  for (uint32_t i = 0; i < n; i++) in.get((r->*Items)[i]);
  return true;
}
template <typename Rec, auto Count, auto Entries, auto... EntryFields>
bool read_field(In& in, Rec* r, table<Count, Entries, EntryFields...>) {
  constexpr uint32_t words = sizeof...(EntryFields) == 0 ? 1 : sizeof...(EntryFields);
  const uint32_t n = r->*Count;
  if (n > std::extent_v<member_type<Entries>> || !in.fits(uint64_t(n) * words * 4)) return false;
  for (uint32_t i = 0; i < n; i++) {
    if constexpr (sizeof...(EntryFields) == 0) {
      in.get((r->*Entries)[i]);
    } else {
      (in.get((r->*Entries)[i].*EntryFields), ...);
    }
  }
  return true;
}
template <typename Rec, auto Guard, typename Field>
bool read_field(In& in, Rec* r, if_zero<Guard, Field>) {
  return r->*Guard != 0 || read_field(in, r, Field{});
}
template <typename Rec, auto Length, auto Body>
bool read_field(In& in, Rec* r, rest<Length, Body>) {
  const size_t n = size_t(in.end - in.p);
  if (n > std::extent_v<member_type<Body>>) return false;
  r->*Length = uint16_t(n);
  memcpy(r->*Body, in.p, n);
  in.p = in.end;
  return true;
}
template <typename Rec, auto Note>
bool read_field(In& in, Rec*, note<Note>) {
  in.p = in.end;  // the whole box counts as taken in; the note is not read back
  return true;
}
// Boxes held are handed over by type (read_child), never in field order.
template <typename Rec, uint32_t Type, auto Member, presence Presence>
bool read_field(In&, Rec*, child<Type, Member, Presence>) {
  return true;
}
template <typename Rec, uint32_t Type, auto Slots, auto Count>
bool read_field(In&, Rec*, children<Type, Slots, Count>) {
  return true;
}

// A box into its record r: size, type and fields, counted as parsed up to the root, then the
// boxes it holds, one after the other from the end of its fields. The box's size, or -1.
template <typename Rec>
int read_box(Bytes box, Rec* r) {
  r->head.size = uint32_t(box.size());
  r->head.type = L::load_be32(box.data() + 4);
  In in{box.data() + L::BOX_HEAD_SIZE, box.data() + box.size()};
  if (!each(layout_of<Rec>{}, [&](auto field) { return read_field(in, r, field); })) return -1;
  size_t pos = size_t(in.p - box.data());
  count_parsed(&r->head, uint32_t(pos));
  if constexpr (holds_boxes<Rec>()) {
    while (pos < box.size()) {
      int n = read_child(box.subspan(pos), r);
      if (n < 0) return -1;
      pos += size_t(n);
    }
  }
  return int(box.size());
}

// A box that parent holds, into its record there.
template <typename Rec, uint32_t Type, auto Member, presence Presence>
int read_held(Bytes box, Rec* parent, child<Type, Member, Presence>) {
  return read_box(box, &(parent->*Member));
}
template <typename Rec, uint32_t Type, auto Slots, auto Count>
int read_held(Bytes box, Rec* parent, children<Type, Slots, Count>) {
  if (parent->*Count >= std::extent_v<member_type<Slots>>) return -1;  // no slot left
  return read_box(box, &(parent->*Slots)[(parent->*Count)++]);
}

// The box at the start of rest, read into its record under parent: its size, or -1 when it
// is malformed, or of a type known in another place. A box of a type the tree does not know
// is stepped over: its size, and its bytes are never counted as parsed.
template <typename Rec>
int read_child(Bytes rest, Rec* parent) {
  if (rest.size() < L::BOX_HEAD_SIZE) return -1;
  uint32_t size = L::load_be32(rest.data());
  if (size < L::BOX_HEAD_SIZE || size > rest.size()) return -1;  // 0 would never advance
  const uint32_t type = L::load_be32(rest.data() + 4);
  const Bytes box = rest.first(size);
  int result = 0;
  bool held = !each(layout_of<Rec>{}, [&]<typename F>(F field) {
    if constexpr (box_field<F>) {
      if (child_type(field) == type) {
        result = read_held(box, parent, field);
        return false;
      }
    }
    return true;
  });
  if (held) return result;
  return holds_type<mp4_box_tree>(type) ? -1 : int(size);
}

// A box is consistent when all its bytes were taken in; a required one must be there too.
bool box_ok(const mp4_box& b, presence p) {
  if (p == REQUIRED && b.size == 0) return false;
  return b.parsed_size == b.size;
}

template <typename Rec>
bool boxes_ok(const Rec& r);

template <typename Rec, typename Field>
bool held_ok(const Rec&, Field) {
  return true;
}
template <typename Rec, uint32_t Type, auto Member, presence Presence>
bool held_ok(const Rec& r, child<Type, Member, Presence>) {
  return box_ok((r.*Member).head, Presence) && boxes_ok(r.*Member);
}
template <typename Rec, uint32_t Type, auto Slots, auto Count>
bool held_ok(const Rec& r, children<Type, Slots, Count>) {
  constexpr uint32_t room = std::extent_v<member_type<Slots>>;
  for (uint32_t i = 0; i < r.*Count && i < room; i++) {
    if (!box_ok((r.*Slots)[i].head, REQUIRED) || !boxes_ok((r.*Slots)[i])) return false;
  }
  return true;
}

// The boxes a record holds, in tree order, down to the last.
template <typename Rec>
bool boxes_ok(const Rec& r) {
  return each(layout_of<Rec>{}, [&](auto field) { return held_ok(r, field); });
}

}  // namespace

int parse_mp4_header(FILE* file, uint8_t* buffer, mp4_box_tree* tree) {
  const uint32_t header_size = uint32_t(trmx_params().header_size);
  if (fread(buffer, 1, TRMX_BUFFER_SIZE, file) != TRMX_BUFFER_SIZE) {
    TRMX_LOG("File read error.");
    return -1;
  }
  uint32_t offset = 0;
  while (offset < header_size) {
    uint32_t rest = header_size - offset;
    // A last box that crosses the end of the region fails the read without a message.
    if (rest < 8 || L::load_be32(buffer + offset) > rest) return -1;
    int n = read_child(Bytes(buffer + offset, rest), tree);
    if (n < 0) {
      TRMX_LOG("File has an invalid MP4 box.");
      return -1;
    }
    offset += uint32_t(n);
  }
  return 0;
}

int verify_mp4_tree(const mp4_box_tree* tree) { return boxes_ok(*tree) ? 0 : -1; }
