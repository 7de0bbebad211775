// Walks the boxes of a RecordedMp4Layout header held in memory. The bytes come off the card
// and are untrusted: every box is checked against the bytes around it before it is handed
// out, so a reader never steps outside the span it was given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace RecordedMp4Layout {

struct Mp4BoxView {
  uint32_t type = 0;
  uint32_t size = 0;                 // whole box, head included
  std::span<const uint8_t> body;     // the bytes after the 8-byte head
};

// Reads the box at pos in bytes and moves pos past it. Returns nothing at the end of the
// span, for a box smaller than its head (size 0 included: the 64-bit and to-end forms are
// not used by this layout) and for a box that runs past the span.
std::optional<Mp4BoxView> mp4_box_next(std::span<const uint8_t> bytes, std::size_t& pos);

// The first child of the given type inside bytes (a box body, or a whole header region
// walked from 0), or nothing.
std::optional<Mp4BoxView> mp4_box_find(std::span<const uint8_t> bytes, uint32_t type);

// Follows a path of box types from bytes downwards, first match at each level.
std::optional<Mp4BoxView> mp4_box_path(std::span<const uint8_t> bytes,
                                       std::initializer_list<uint32_t> path);

// Number of bytes of a container's own fields before its children ("stsd" and "dref":
// version, flags and entry count; "avc1": the visual sample entry), 0 for plain containers.
uint32_t mp4_box_child_offset(uint32_t type);

}  // namespace RecordedMp4Layout
