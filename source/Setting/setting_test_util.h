// Helpers shared by the settings tests: whole-file reads and writes, and the independent
// settings-file script (SETTINGS_FILE_PY, set by the build).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace setting_test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline int run_py(const std::string& args) {
  std::string cmd = std::string("/usr/bin/python3 ") + SETTINGS_FILE_PY + " " + args;
  return std::system(cmd.c_str());
}

}  // namespace setting_test
