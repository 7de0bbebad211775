// Bounds-checked walk over the boxes of a header region.
#include "media/mp4_box_reader.h"

#include "media/recorded_mp4_layout.h"

namespace RecordedMp4Layout {

// Steps through size-prefixed boxes in a byte span and finds them by type or by a path of nested
// types. A path is resolved level by level: the type search repeats the single-box step, and a
// match's body becomes the span for the next level. Nothing is kept between calls; the caller owns
// the position and the bytes, which a returned body still points into.
std::optional<Mp4BoxView> mp4_box_next(std::span<const uint8_t> bytes, std::size_t& pos) {
  if (pos > bytes.size() || bytes.size() - pos < BOX_HEAD_SIZE) return std::nullopt;
  const uint8_t* p = bytes.data() + pos;
  uint32_t size = load_be32(p);
  if (size < BOX_HEAD_SIZE || size > bytes.size() - pos) return std::nullopt;
  Mp4BoxView box;
  box.size = size;
  box.type = load_be32(p + 4);
  box.body = bytes.subspan(pos + BOX_HEAD_SIZE, size - BOX_HEAD_SIZE);
  pos += size;
  return box;
}

std::optional<Mp4BoxView> mp4_box_find(std::span<const uint8_t> bytes, uint32_t type) {
  std::size_t pos = 0;
  while (auto box = mp4_box_next(bytes, pos)) {
    if (box->type == type) return box;
  }
  return std::nullopt;
}

std::optional<Mp4BoxView> mp4_box_path(std::span<const uint8_t> bytes,
                                       std::initializer_list<uint32_t> path) {
  std::optional<Mp4BoxView> box;
  std::span<const uint8_t> level = bytes;
  for (uint32_t type : path) {
    if (box) {
      // Children start after the parent's own fields: inside an avc1 body the search begins at
      // byte 78.
      uint32_t skip = mp4_box_child_offset(box->type);
      if (skip > box->body.size()) return std::nullopt;
      level = box->body.subspan(skip);
    }
    box = mp4_box_find(level, type);
    if (!box) return std::nullopt;
  }
  return box;
}

uint32_t mp4_box_child_offset(uint32_t type) {
  switch (type) {
    case fourcc("stsd"):
    case fourcc("dref"):
      return 8;
    case fourcc("avc1"):
    case fourcc("hvc1"):
      return 78;
    default:
      return 0;
  }
}

}  // namespace RecordedMp4Layout
