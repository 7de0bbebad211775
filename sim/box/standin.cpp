// box-standin: every stand-in program of the box is a hard link to this one. It appends
// its argument vector to the box's call log, then answers: with the test's answer script
// when there is one, else as its table entry says.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "box_standin_table.h"

namespace {

// One line per call: the name and each argument, separated by tabs; backslash, tab and
// newline inside an argument are escaped so that a line always splits back exactly.
std::string standin_record_line(const std::string& name, int argc, char** argv) {
  std::string line = name;
  for (int i = 1; i < argc; ++i) {
    line += '\t';
    for (const char* p = argv[i]; *p; ++p) {
      if (*p == '\\') line += "\\\\";
      else if (*p == '\t') line += "\\t";
      else if (*p == '\n') line += "\\n";
      else line += *p;
    }
  }
  return line + '\n';
}

void standin_record(const std::string& line) {
  int fd = open(std::string(BOX_CALLS_LOG).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  // One write of an O_APPEND file: lines of parallel callers never interleave.
  if (write(fd, line.data(), line.size()) < 0) std::perror("box-standin: calls.log");
  close(fd);
}

void standin_put(int fd, std::string_view text) {
  if (!text.empty() && write(fd, text.data(), text.size()) < 0) std::perror("box-standin");
}

int standin_passthru(const std::string& name, char** argv) {
  for (const char* dir : BOX_PROGRAM_DIRS) {
    std::string real = std::string(BOX_HOST) + dir + "/" + name;
    if (access(real.c_str(), X_OK) == 0) {
      execv(real.c_str(), argv);
      break;
    }
  }
  std::fprintf(stderr, "%s: not found\n", name.c_str());
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::string name = slash ? slash + 1 : argv[0];
  standin_record(standin_record_line(name, argc, argv));

  std::string answer = std::string(BOX_ANSWERS) + name;
  if (access(answer.c_str(), X_OK) == 0) {
    execv(answer.c_str(), argv);
    std::perror(answer.c_str());
    return 126;
  }
  for (const BoxStandin& s : kBoxStandins) {
    if (s.name != name) continue;
    if (s.kind == BoxStandinKind::PASSTHRU) return standin_passthru(name, argv);
    // ifconfig only lists when asked to; with an interface it changes it silently.
    bool listing = name != "ifconfig" || argc == 1 || std::strcmp(argv[1], "-a") == 0;
    if (listing) {
      standin_put(1, s.out);
      standin_put(2, s.err);
    }
    if (!s.leaves.empty()) {
      const int fd = open(std::string(s.leaves).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        standin_put(fd, s.leavesText);
        close(fd);
      }
    }
    return s.status;
  }
  return 0;
}
