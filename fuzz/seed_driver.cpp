// Feeds every file named on the command line (folders are walked) to the fuzz target once,
// so that a target's seeds are exercised under the sanitizers without libFuzzer. Fails when no
// seed reaches the target's accept path (fuzz_accept.h).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// 1 when the file cannot be read; *accepted counts the files that reached the accept path.
int run_file(const std::filesystem::path& p, int* accepted) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const unsigned long before = fuzz_accept_count.load();
  LLVMFuzzerTestOneInput(data.data(), data.size());
  *accepted += fuzz_accept_count.load() != before;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int count = 0;
  int accepted = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) {
          failures += run_file(e.path(), &accepted);
          ++count;
        }
      }
    } else {
      failures += run_file(p, &accepted);
      ++count;
    }
  }
  std::printf("%d inputs, %d reached the accept path\n", count, accepted);
  if (count > 0 && accepted == 0) std::fprintf(stderr, "no seed reached the accept path\n");
  return failures == 0 && count > 0 && accepted > 0 ? 0 : 1;
}
