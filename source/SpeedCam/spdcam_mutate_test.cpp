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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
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
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    const Seed& s = seeds[rng() % seeds.size()];
    Bytes d = s.data;
    mutate(d, rng);
    const bool seal = rng() % 2;
    switch (s.kind) {
      case Kind::Db:
        if (seal) spdcam_seal_db(d);
        accepted[0] += spdcam_exercise_db(d);
        break;
      case Kind::Archive:
        if (seal) seal_tar(d);
        accepted[1] += spdcam_exercise_archive(d);
        break;
      case Kind::Grid:
        if (seal) spdcam_seal_grid(d);
        accepted[2] += spdcam_exercise_grid(d);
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
  // The sealing must carry a good share past the checks, or the run tests only the refusals.
  EXPECT_GT(accepted[0], count / 500);
  EXPECT_GT(accepted[1], count / 500);
  EXPECT_GT(accepted[2], count / 500);
}

}  // namespace
