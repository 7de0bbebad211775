// A seeded run of mutations of the fuzz seeds (fixtures of the independent generators) through
// every parser of the unit, in memory: 100,000 by default, SPDCAM_MUTATIONS for a longer run,
// SPDCAM_MUTATION_SEED for another sequence. Most mutated files would die at their checksum,
// CRC or header sum, so about half are sealed again after mutating, to reach the table checks,
// walks and lookups behind them. Sanitizers catch what a crash or hang would not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "SpeedCam/spdcam_exercise.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

enum class Kind { Db, Archive, Grid };

struct Seed {
  Kind kind;
  Bytes data;
};

std::vector<Seed> load_seeds() {
  std::vector<Seed> seeds;
  const std::pair<const char*, Kind> dirs[] = {
      {"spdcam_db", Kind::Db}, {"spdcam_stage", Kind::Archive}, {"sfdriv", Kind::Grid}};
  for (auto [dir, kind] : dirs) {
    for (const auto& e : fs::directory_iterator(fs::path(SPDCAM_SEEDS) / dir / "seeds")) {
      std::ifstream in(e.path(), std::ios::binary);
      Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // Archives are mutated unpacked: a mutated gzip stream rarely reaches the tar reader.
      if (kind == Kind::Archive && data.size() > 2 && data[0] == 0x1F) {
        Bytes tar;
        if (spdcam_gunzip(data, &tar) != 0) continue;
        data.swap(tar);
      }
      seeds.push_back({kind, std::move(data)});
    }
  }
  return seeds;
}

void seal_tar(Bytes& d) {
  for (size_t at = 0; at + 512 <= d.size() && at < 2048; at += 512) {
    uint8_t* h = &d[at];
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += h[i];
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
  }
}

uint32_t le32_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// What the format asks of a road-geometry database before it is used, written from the format
// and not from the reader: the total length matches the tables (56 header bytes, 4 a node, 12 a
// link, as halfwords) and is there to read, and the 16-bit sum of 1 and every halfword up to
// the total is 0.
bool db_sound(std::span<const uint8_t> d) {
  if (d.size() >= sizeof(SpeedCamContainer) && std::memcmp(d.data(), SPDCAM_MAGIC, 4) == 0)
    d = d.subspan(sizeof(SpeedCamContainer));
  if (d.size() < 56) return false;
  const uint64_t total = le32_at(&d[0]);
  const uint64_t nodes = uint64_t(d[50] | d[51] << 8), links = le32_at(&d[52]);
  if (total / 2 != (12 * links + 4 * nodes + 56) / 2 || total / 2 * 2 > d.size()) return false;
  uint16_t sum = 1;
  for (uint64_t w = 0; w < total / 2; ++w) sum = uint16_t(sum + (d[2 * w] | d[2 * w + 1] << 8));
  return sum == 0;
}

// A grid-indexed file is used only with its tail intact: the CRC-32 of everything before the
// 28-byte tail, the file's length and the magic "VEXA".
bool grid_sound(std::span<const uint8_t> d) {
  if (d.size() < 28) return false;
  const uint8_t* tail = &d[d.size() - 28];
  return le32_at(tail) == uint32_t(crc32(0, d.data(), uInt(d.size() - 28))) &&
         le32_at(tail + 4) == d.size() && std::memcmp(tail + 24, "VEXA", 4) == 0;
}

// Every member of a listed archive is a plain name (no folder, nothing above) whose data lies
// inside the archive, each name once.
bool archive_sound(std::span<const uint8_t> in) {
  std::vector<uint8_t> tar;
  if (in.size() >= 2 && in[0] == 0x1F && in[1] == 0x8B) {
    if (spdcam_gunzip(in, &tar, 256u << 10) != 0) return false;
    in = tar;
  }
  std::vector<SpdcamTarMember> members;
  if (spdcam_tar_list(in, &members) != 0 || members.empty()) return false;
  for (size_t i = 0; i < members.size(); ++i) {
    const SpdcamTarMember& m = members[i];
    if (m.name.empty() || m.name.find('/') != std::string::npos || m.name == "." || m.name == "..")
      return false;
    if (m.offset > in.size() || m.size > in.size() - m.offset) return false;
    for (size_t j = 0; j < i; ++j)
      if (members[j].name == m.name) return false;
  }
  return true;
}

void mutate(Bytes& d, std::mt19937& rng) {
  static const uint32_t interesting[] = {0,          1,          2,         0x7F,    0x80,
                                         0xFF,       0xFFFF,     0x3FFFE,   0x3FFFF, 0x40000,
                                         0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  const int steps = 1 + int(rng() % 6);
  for (int s = 0; s < steps; ++s) {
    if (d.empty()) d.push_back(0);
    const size_t at = rng() % d.size();
    switch (rng() % 7) {
      case 0:
        d[at] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        d[at] = uint8_t(rng());
        break;
      case 2:
        if (d.size() >= 4)
          spdcam_put_le32(&d[rng() % (d.size() - 3)], interesting[rng() % std::size(interesting)]);
        break;
      case 3:
        d.resize(at);
        break;
      case 4:
        d.insert(d.begin() + long(at), size_t(1 + rng() % 16), uint8_t(rng()));
        break;
      case 5:
        d.erase(d.begin() + long(at), d.begin() + long(std::min(d.size(), at + 1 + rng() % 16)));
        break;
      case 6:  // a header-sized field: counts, lengths and grid values sit in the first 64 bytes
        if (d.size() >= 68)
          spdcam_put_le32(&d[rng() % 64], interesting[rng() % std::size(interesting)]);
        break;
    }
  }
}

TEST(SpeedCamMutations, SeededRunEndsCleanly) {
  const std::vector<Seed> seeds = load_seeds();
  ASSERT_GE(seeds.size(), 10u);
  const long count =
      std::getenv("SPDCAM_MUTATIONS") ? std::atol(std::getenv("SPDCAM_MUTATIONS")) : 100000;
  const unsigned seed = std::getenv("SPDCAM_MUTATION_SEED")
                            ? unsigned(std::atol(std::getenv("SPDCAM_MUTATION_SEED")))
                            : 1;
  std::mt19937 rng(seed);
  // The parsers report each refusal on the console; a hundred thousand of them are noise here.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(saved >= 0 && null >= 0);
  dup2(null, 1);
  close(null);
  long accepted[3] = {};
  // Accepted inputs that break their format's rules; the first of each kind is kept to show.
  long unsound[3] = {};
  Bytes firstUnsound[3];
  auto judge = [&](int kind, bool ok, bool sound, const Bytes& d) {
    accepted[kind] += ok;
    if (ok && !sound && unsound[kind]++ == 0) firstUnsound[kind] = d;
  };
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    const Seed& s = seeds[rng() % seeds.size()];
    Bytes d = s.data;
    mutate(d, rng);
    const bool seal = rng() % 2;
    switch (s.kind) {
      case Kind::Db:
        if (seal) spdcam_seal_db(d);
        judge(0, spdcam_exercise_db(d), db_sound(d), d);
        break;
      case Kind::Archive:
        if (seal) seal_tar(d);
        judge(1, spdcam_exercise_archive(d), archive_sound(d), d);
        break;
      case Kind::Grid:
        if (seal) spdcam_seal_grid(d);
        judge(2, spdcam_exercise_grid(d), grid_sound(d), d);
        break;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::printf("%ld mutations in %.1f s; accepted: %ld databases, %ld archives, %ld grid files\n",
              count, secs, accepted[0], accepted[1], accepted[2]);
  // Nothing a reader accepts breaks its format's rules: a database with a wrong sum or length,
  // a grid file with a wrong tail, an archive member outside the archive or with a path.
  const char* kinds[3] = {"databases", "archives", "grid files"};
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(unsound[k], 0) << unsound[k] << " " << kinds[k] << " accepted against the format, the first "
                             << firstUnsound[k].size() << " bytes long";
  // The sealing must carry a good share past the checks, or the run tests only the refusals.
  EXPECT_GT(accepted[0], count / 500);
  EXPECT_GT(accepted[1], count / 500);
  EXPECT_GT(accepted[2], count / 500);
}

}  // namespace
