// Decoder configuration records of the "avcC" and "hvcC" boxes, built from the encoder's
// parameter sets (Annex B, 3- or 4-byte start codes) or taken as a finished record. The moov
// of a recording is sized before it is written, so each writer has a size function that
// returns, for the same input, exactly the bytes the writer writes (0 where it writes none).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

struct MediaFileWriter;

namespace mp4writer {

// The one error of these functions: the parameter sets cannot make a decodable record.
constexpr int MP4_ERR_INVALID_DATA = -EINVAL;

// Position of the next start code at or after from: the 00 00 01, or the zero before it for
// a 4-byte code. len when there is none.
size_t mp4_find_startcode(const uint8_t* data, size_t len, size_t from);

// Annex B to a list of NAL units each behind a 4-byte big-endian length.
std::vector<uint8_t> mp4_annexb_to_length_prefixed(const uint8_t* data, size_t len);

// Builds the AVCDecoderConfigurationRecord into out. 0, or MP4_ERR_INVALID_DATA with out
// empty (six bytes or fewer, no SPS or PPS, SPS shorter than 4 bytes, a set over 65535).
int mp4_build_avcc(const uint8_t* data, size_t len, std::vector<uint8_t>& out);
// Builds the HEVCDecoderConfigurationRecord into out. 0, or MP4_ERR_INVALID_DATA with out
// empty (no start code, a parameter-set count outside VPS 1-16, SPS 1-32, PPS 1-256, or an
// SPS whose syntax cannot be followed).
int mp4_build_hvcc(const uint8_t* data, size_t len, int array_completeness,
                   std::vector<uint8_t>& out);

// Writers: write the record through w. 0, MP4_ERR_INVALID_DATA (nothing written), or
// -ENOMEM. A failed write of the file writer is latched by the writer, not returned.
int mp4_write_avcc(MediaFileWriter* w, const uint8_t* data, size_t len);
int mp4_write_hvcc(MediaFileWriter* w, const uint8_t* data, size_t len, int array_completeness);
// Bytes the writers above write for the same input.
uint32_t mp4_avcc_size(const uint8_t* data, size_t len);
uint32_t mp4_hvcc_size(const uint8_t* data, size_t len, int array_completeness);

}  // namespace mp4writer
