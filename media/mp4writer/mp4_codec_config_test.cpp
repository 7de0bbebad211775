// avcC/hvcC records: the forms the encoder hands over, damaged parameter sets, and the size
// functions against the bytes the writers really write.
#include "mp4writer/mp4_codec_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "media/media_file_writer.h"

using namespace mp4writer;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the avcC and hvcC builders through what they write into an in-memory file, and compares
// each result with the matching size function. The H.264 sets are fixed bytes; the H.265 sets are
// written field by field, so a test can change a level, a flag or a count. Units are joined with
// 3- or 4-byte start codes and passed to a helper that returns both the return code and the
// written bytes. The last tests use randomly damaged streams and shifted buffers.
const Bytes SPS = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x84};
const Bytes PPS = {0x68, 0xCE, 0x3C, 0x80};

Bytes annexb(const std::vector<Bytes>& nals, int code_len) {
  Bytes out;
  for (const Bytes& n : nals) {
    if (code_len == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// What the writer puts into a file for this input, and what it returned.
std::pair<int, Bytes> written_avcc(const Bytes& in) {
  MediaFileWriter* w = media_file_writer_open_memory();
  int rc = mp4_write_avcc(w, in.data(), in.size());
  Bytes out = media_file_writer_memory(w);
  media_file_writer_destroy(w);
  return {rc, out};
}

std::pair<int, Bytes> written_hvcc(const Bytes& in) {
  MediaFileWriter* w = media_file_writer_open_memory();
  // The final 0 leaves the completeness bit clear, so an array's first byte equals its NAL type in
  // the checks below.
  int rc = mp4_write_hvcc(w, in.data(), in.size(), 0);
  Bytes out = media_file_writer_memory(w);
  media_file_writer_destroy(w);
  return {rc, out};
}

// A minimal but complete H.265 parameter-set trio (Main profile, level 3.1, 4:2:0, 8 bit,
// VUI with bitstream restriction min_spatial_segmentation_idc 0), built bit by bit.
class BitWriter {
 public:
  void bits(uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
  }
  // Exp-Golomb: v = 4 gives x = 5, binary 101, so two zeros are written and then 101, the reverse
  // of the reader's ue().
  void ue(uint32_t v) {
    uint64_t x = uint64_t(v) + 1;
    unsigned n = 0;
    while ((x >> n) > 1) ++n;
    bits(0, n);
    bits(x, n + 1);
  }
  // The NAL payload: rbsp trailing bits, then emulation prevention (00 00 0x, x <= 3, gets
  // an 03 after the two zeros), as an encoder writes it.
  Bytes finish() {
    // The stop bit is written even when the data already ends on a byte boundary; it then opens a
    // new byte.
    bit(1);
    while (n_ % 8) bit(0);
    Bytes nal;
    int zeros = 0;
    for (uint8_t c : out_) {
      // Two zeros followed by a byte of 3 or less would look like a start code or an escape, so 00
      // 00 01 is written as 00 00 03 01. The count restarts after the inserted byte.
      if (zeros >= 2 && c <= 3) {
        nal.push_back(3);
        zeros = 0;
      }
      nal.push_back(c);
      zeros = c == 0 ? zeros + 1 : 0;
    }
    return nal;
  }

 private:
  void bit(unsigned b) {
    if (n_ % 8 == 0) out_.push_back(0);
    // Fills each byte from the top: the first bit of a byte is shifted by 7, the eighth by 0.
    out_.back() |= uint8_t(b << (7 - n_ % 8));
    ++n_;
  }
  Bytes out_;
  size_t n_ = 0;
};

// Writes the 96 bits that read_ptl expects when there are no sub-layers, so no sub-layer flags or
// padding follow.
void ptl(BitWriter& b, unsigned tier, unsigned idc, uint32_t compat, unsigned level) {
  b.bits(0, 2);
  b.bits(tier, 1);
  b.bits(idc, 5);
  b.bits(compat, 32);
  b.bits(0x900000000000ull, 48);
  b.bits(level, 8);
}

Bytes hevc_vps(unsigned level = 93) {
  BitWriter b;
  b.bits(0, 4);
  b.bits(3, 2);
  b.bits(0, 6);
  b.bits(0, 3);  // max sub layers - 1
  b.bits(1, 1);
  b.bits(0xFFFF, 16);
  ptl(b, 0, 1, 0x60000000, level);
  Bytes rbsp = b.finish();
  // The two header bytes go in front after escaping, since finish() handles just the payload. 0x40
  // is type 32, a VPS.
  rbsp.insert(rbsp.begin(), {0x40, 0x01});
  return rbsp;
}

// cut_in_rps: the NAL ends right after a first set that claims 20 pictures.
Bytes hevc_sps(unsigned level = 93, unsigned chroma = 1, unsigned n_st_rps = 1,
               uint32_t min_spatial = 0, bool cut_in_rps = false) {
  // The fields must follow the order in which read_sps reads them; one missing bit would shift
  // every later value. The parameters vary what the tests check: level, chroma format, number of
  // reference sets and segmentation.
  BitWriter b;
  b.bits(0, 4);
  b.bits(0, 3);
  b.bits(1, 1);
  ptl(b, 0, 1, 0x60000000, level);
  b.ue(0);       // sps id
  b.ue(chroma);  // chroma_format_idc
  // This bit exists only for chroma format 3, as in the reader.
  if (chroma == 3) b.bits(0, 1);
  b.ue(1280);
  b.ue(720);
  b.bits(0, 1);  // conformance window
  b.ue(0);
  b.ue(0);       // bit depths
  b.ue(4);       // log2_max_poc_lsb - 4
  b.bits(1, 1);  // sub layer ordering info
  b.ue(1);
  b.ue(0);
  b.ue(0);
  b.ue(0);
  b.ue(3);
  b.ue(0);
  b.ue(3);
  b.ue(1);
  b.ue(1);
  b.bits(0, 1);  // scaling list
  b.bits(1, 1);
  b.bits(1, 1);  // amp, sao
  b.bits(0, 1);  // pcm
  b.ue(n_st_rps);
  if (cut_in_rps) {
    // 20 pictures need at least 40 bits, but only the closing bits follow, so read_st_rps must
    // refuse the count.
    b.ue(20);
    b.ue(0);
    Bytes rbsp = b.finish();
    rbsp.insert(rbsp.begin(), {0x42, 0x01});
    return rbsp;
  }
  for (unsigned i = 0; i < n_st_rps; ++i) {
    if (i) b.bits(0, 1);  // no inter-set prediction
    // One negative picture at distance 1, no positive ones, and its usage flag set.
    b.ue(1);
    b.ue(0);
    b.ue(0);
    b.bits(1, 1);
  }
  b.bits(0, 1);  // long term
  b.bits(1, 1);
  b.bits(1, 1);
  b.bits(1, 1);  // vui present
  b.bits(0, 1);
  b.bits(0, 1);
  b.bits(0, 1);
  b.bits(0, 1);
  b.bits(0, 3);
  b.bits(0, 1);  // default display window
  b.bits(1, 1);  // timing
  b.bits(1001, 32);
  b.bits(30000, 32);
  b.bits(0, 1);
  b.bits(0, 1);  // hrd
  b.bits(1, 1);  // bitstream restriction
  b.bits(0, 3);
  b.ue(min_spatial);
  b.ue(2);
  b.ue(1);
  b.ue(15);
  b.ue(15);
  b.bits(0, 1);  // sps extension
  Bytes rbsp = b.finish();
  rbsp.insert(rbsp.begin(), {0x42, 0x01});
  return rbsp;
}

Bytes hevc_pps(bool tiles, bool sync) {
  BitWriter b;
  b.ue(0);
  b.ue(0);
  // Covers the five fields that read_pps skips as 1 + 1 + 3 + 1 + 1 bits.
  b.bits(0, 7);
  b.ue(0);
  b.ue(0);
  b.ue(0);  // se(0)
  b.bits(0, 2);
  b.bits(0, 1);  // cu qp delta
  b.ue(0);
  b.ue(0);
  b.bits(0, 4);
  b.bits(tiles, 1);
  b.bits(sync, 1);
  Bytes rbsp = b.finish();
  rbsp.insert(rbsp.begin(), {0x44, 0x01});
  return rbsp;
}

// 0x4E is type 39, a prefix SEI, which is stored without being parsed.
const Bytes SEI = {0x4E, 0x01, 0x05, 0x02, 0xAA, 0xBB, 0x80};

}  // namespace

TEST(Avcc, StartCodeFormsGiveOneRecordAndTheSizeAgrees) {
  Bytes expect = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, uint8_t(SPS.size())};
  expect.insert(expect.end(), SPS.begin(), SPS.end());
  expect.insert(expect.end(), {1, 0, uint8_t(PPS.size())});
  expect.insert(expect.end(), PPS.begin(), PPS.end());
  // The 11 bytes are 6 fixed ones, a 2-byte SPS length, the PPS count and a 2-byte PPS length.
  ASSERT_EQ(expect.size(), SPS.size() + PPS.size() + 11);
  for (int code : {3, 4}) {
    SCOPED_TRACE(code);
    Bytes in = annexb({SPS, PPS}, code);
    auto [rc, out] = written_avcc(in);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, expect);
    EXPECT_EQ(mp4_avcc_size(in.data(), in.size()), out.size());
  }
  // Mixed codes, an SEI and an access unit delimiter in between; the last SPS wins.
  Bytes sps2 = SPS;
  // Byte 3 of the SPS is the level, which the record repeats at offset 3, so out[3] shows which
  // SPS was used.
  sps2[3] = 0x28;
  Bytes in = annexb({{0x09, 0xF0}, SPS, {0x06, 0x05, 0x01, 0x80}}, 4);
  Bytes tail = annexb({sps2, PPS}, 3);
  in.insert(in.end(), tail.begin(), tail.end());
  auto [rc, out] = written_avcc(in);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out[3], 0x28);
  EXPECT_EQ(mp4_avcc_size(in.data(), in.size()), out.size());
}

// Input without a leading start code is taken as a record, so its inner zeros and ones must not be
// treated as start codes.
TEST(Avcc, FinishedRecordIsWrittenUnchanged) {
  Bytes rec = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 2, 0x68, 0xEE};
  auto [rc, out] = written_avcc(rec);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, rec);
  EXPECT_EQ(mp4_avcc_size(rec.data(), rec.size()), rec.size());
}

TEST(Avcc, InvalidInputWritesNothing) {
  // 70000 bytes do not fit the 16-bit length field; the filler 0x55 holds no zero, so the whole
  // buffer stays one unit.
  Bytes long_sps(70000, 0x55);
  long_sps[0] = 0x67;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"six bytes", {0, 0, 0, 1, 0x67, 0x42}},
      {"no PPS", annexb({SPS}, 4)},
      {"no SPS", annexb({PPS, {0x65, 0x88, 0x80, 0x40}}, 4)},
      {"short SPS", annexb({{0x67, 0x42, 0xC0}, PPS}, 4)},
      {"SPS over 65535", annexb({long_sps, PPS}, 4)},
      {"only start codes", {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    auto [rc, out] = written_avcc(in);
    EXPECT_EQ(rc, MP4_ERR_INVALID_DATA);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(mp4_avcc_size(in.data(), in.size()), 0u);
  }
}

TEST(Hvcc, ArraysInOrderOfFirstAppearance) {
  Bytes in = annexb({hevc_vps(), hevc_sps(), hevc_pps(false, false), SEI}, 4);
  auto [rc, out] = written_hvcc(in);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(out.size(), mp4_hvcc_size(in.data(), in.size(), 0));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0x01);  // space 0, tier 0, Main
  EXPECT_EQ(out[12], 93);   // level
  EXPECT_EQ(out[13], 0xF0);  // min_spatial_segmentation 0 ...
  EXPECT_EQ(out[15], 0xFC);  // ... so parallelismType 0
  EXPECT_EQ(out[16], 0xFD);  // 4:2:0
  EXPECT_EQ(out[21], 0 << 6 | 1 << 3 | 1 << 2 | 3);
  ASSERT_EQ(out[22], 4);
  // The arrays start after 23 fixed bytes. With one unit in it, an array takes 5 bytes plus the
  // unit: type, 2-byte count, 2-byte length.
  size_t p = 23;
  for (uint8_t type : {32, 33, 34, 39}) {
    EXPECT_EQ(out[p], type);
    uint32_t n = uint32_t(out[p + 1]) << 8 | out[p + 2];
    EXPECT_EQ(n, 1u);
    uint32_t len = uint32_t(out[p + 3]) << 8 | out[p + 4];
    p += 5 + len;
  }
  EXPECT_EQ(p, out.size());

  // A second SPS after the PPS joins the one SPS array; the higher level is kept.
  Bytes in2 = annexb({hevc_vps(), hevc_sps(), hevc_pps(false, false), hevc_sps(120)}, 3);
  auto [rc2, out2] = written_hvcc(in2);
  ASSERT_EQ(rc2, 0);
  EXPECT_EQ(out2[12], 120);
  ASSERT_EQ(out2[22], 3);
  // Skips the fixed part and the VPS array to land on the SPS array, whose count must now be 2.
  size_t q = 23 + 5 + hevc_vps().size();
  EXPECT_EQ(out2[q], 33);
  EXPECT_EQ(out2[q + 2], 2);
  EXPECT_EQ(out2.size(), mp4_hvcc_size(in2.data(), in2.size(), 0));
}

TEST(Hvcc, ParallelismAndSegmentationTable) {
  // par is the whole byte, six reserved one bits included: type 2 appears as 0xFE.
  struct Case {
    bool tiles, sync;
    uint32_t min_spatial;
    uint8_t par;
  };
  const Case cases[] = {
      {false, false, 0, 0xFC},    // segmentation 0 forces type 0
      {false, false, 200, 0xFD},  // neither: 1
      {true, false, 200, 0xFE},   // tiles: 2
      {false, true, 200, 0xFF},   // sync: 3
      {true, true, 200, 0xFC},    // both: 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tiles << c.sync << " " << c.min_spatial);
    Bytes in = annexb({hevc_vps(), hevc_sps(93, 1, 1, c.min_spatial), hevc_pps(c.tiles, c.sync)},
                      4);
    auto [rc, out] = written_hvcc(in);
    ASSERT_EQ(rc, 0);
    uint32_t seg = uint32_t(out[13]) << 8 | out[14];
    EXPECT_EQ(seg, 0xF000 | c.min_spatial);
    EXPECT_EQ(out[15], c.par);
  }
}

TEST(Hvcc, InvalidInputWritesNothing) {
  Bytes vps_only_many;
  // 17 is one above the VPS limit; the valid SPS and PPS added below leave that count as the
  // reason for refusal.
  for (int i = 0; i < 17; ++i) {
    Bytes v = annexb({hevc_vps()}, 4);
    vps_only_many.insert(vps_only_many.end(), v.begin(), v.end());
  }
  Bytes more = annexb({hevc_sps(), hevc_pps(false, false)}, 4);
  vps_only_many.insert(vps_only_many.end(), more.begin(), more.end());
  const Bytes cut_sps = hevc_sps(93, 1, 1, 0, true);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"five bytes", {0, 0, 0, 1, 0x40}},
      {"no start code", {2, 3, 4, 5, 6, 7, 8}},
      {"no VPS", annexb({hevc_sps(), hevc_pps(false, false)}, 4)},
      {"no PPS", annexb({hevc_vps(), hevc_sps()}, 4)},
      {"17 VPS", vps_only_many},
      {"65 short-term sets", annexb({hevc_vps(), hevc_sps(93, 1, 65), hevc_pps(0, 0)}, 4)},
      {"set counts past the end", annexb({hevc_vps(), cut_sps, hevc_pps(0, 0)}, 4)},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    auto [rc, out] = written_hvcc(in);
    EXPECT_EQ(rc, MP4_ERR_INVALID_DATA);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(mp4_hvcc_size(in.data(), in.size(), 0), 0u);
  }
}

TEST(Hvcc, EmulationPreventionBytesAreRemovedBeforeParsing) {
  // The zero runs of the compatibility and constraint words carry 03 bytes in the NAL; read
  // escaped, every field after them would shift.
  Bytes vps = hevc_vps();
  const Bytes ep = {0, 0, 3};
  // Makes sure that the input really holds an escape; otherwise the test would pass without
  // exercising the removal.
  ASSERT_NE(std::search(vps.begin(), vps.end(), ep.begin(), ep.end()), vps.end());
  Bytes in = annexb({vps, hevc_sps(), hevc_pps(false, false)}, 4);
  auto [rc, out] = written_hvcc(in);
  ASSERT_EQ(rc, 0);
  // Version, profile byte, four compatibility bytes, six constraint bytes and the level. An escape
  // left in place would move the bytes behind it.
  const Bytes head = {1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 13), head);
  EXPECT_EQ(out[16], 0xFD);  // chroma 4:2:0 read past the escaped words
}

TEST(CodecConfig, SizeFunctionsEqualBytesWrittenOnRandomInput) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(7);
  std::vector<Bytes> pool = {SPS, PPS, {0x06, 0x05, 0x01, 0x80}, {0x09, 0xF0}, hevc_vps(),
                             hevc_sps(), hevc_pps(true, false), SEI, hevc_sps(150, 3, 5, 77)};
  for (int iter = 0; iter < 3000; ++iter) {
    Bytes in;
    int n = int(rng() % 6);
    for (int i = 0; i < n; ++i) {
      Bytes nal = pool[rng() % pool.size()];
      // Flips one bit in about a quarter of the units, header bytes included, so a unit may change
      // its type as well as its content.
      if (rng() % 4 == 0 && nal.size() > 2) nal[rng() % nal.size()] ^= uint8_t(1 << (rng() % 8));
      if (rng() % 2) in.push_back(0);
      in.insert(in.end(), {0, 0, 1});
      in.insert(in.end(), nal.begin(), nal.end());
    }
    // Sometimes cuts the stream at a random point, which may leave it empty or end it inside a
    // start code.
    if (rng() % 8 == 0 && !in.empty()) in.resize(rng() % in.size());
    auto [arc, aout] = written_avcc(in);
    EXPECT_EQ(mp4_avcc_size(in.data(), in.size()), aout.size());
    // An error and an empty output must come together, with neither partial records nor a success
    // without bytes.
    EXPECT_EQ(arc != 0, aout.empty());
    auto [hrc, hout] = written_hvcc(in);
    EXPECT_EQ(mp4_hvcc_size(in.data(), in.size(), 0), hout.size());
    EXPECT_EQ(hrc != 0, hout.empty());
  }
}

TEST(CodecConfig, StartCodeSearchFindsEveryCodeAtAnyAlignment) {
  // Eight shifts take the codes through each position within a 4-byte word, covering both the byte
  // steps and the word skip of the search.
  for (size_t shift = 0; shift < 8; ++shift) {
    Bytes buf(shift, 0xAA);
    Bytes body = annexb({{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, {0x12}, {0x34, 0x56}}, 4);
    Bytes three = annexb({{0x99, 0x98, 0x97, 0x96, 0x95}}, 3);
    buf.insert(buf.end(), body.begin(), body.end());
    buf.insert(buf.end(), three.begin(), three.end());
    std::vector<uint8_t> list = mp4_annexb_to_length_prefixed(buf.data(), buf.size());
    Bytes expect = {0, 0, 0, 7, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0, 0, 0, 1, 0x12,
                    0, 0, 0, 2, 0x34, 0x56, 0, 0, 0, 5, 0x99, 0x98, 0x97, 0x96, 0x95};
    EXPECT_EQ(list, expect) << "shift " << shift;
    // The filler 0xAA is not zero, so the first code's leading zero, right behind it, is the
    // expected position.
    EXPECT_EQ(mp4_find_startcode(buf.data(), buf.size(), 0), shift);
  }
}
