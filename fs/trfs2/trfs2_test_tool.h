// The image tools (tests/trfs/trfs_image.py, trfs_corrupt.py) run by one server process per
// test process (tests/trfs/trfs_tool_server.py), which runs the reading commands itself and
// forks a child for each writing one: what a power-loss sweep's thousands of recounts would
// otherwise spend starting Python, importing and compiling the tools. A command's output and
// exit status are what popen gives for it; anything but a plain "/usr/bin/python3 <tool> args [2>&1]" line
// (quotes other than "", redirections, pipes), and a forked child of the test, still goes
// through the shell.
#pragma once

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern char **environ;

namespace trfs_test {

class ToolServer {
 public:
  // The tool's words of a command line, or false when the shell must run it.
  static bool Parse(const std::string &cmd, std::string *tool, bool *merge, std::vector<std::string> *args,
                    std::string *dir) {
    static const std::string python = "/usr/bin/python3 ";
    static const std::string both = " 2>&1";
    if (cmd.compare(0, python.size(), python) != 0) return false;
    std::string rest = cmd.substr(python.size());
    *merge = rest.size() > both.size() && rest.compare(rest.size() - both.size(), both.size(), both) == 0;
    if (*merge) rest.resize(rest.size() - both.size());
    if (rest.find_first_of("'\\$`|&;<>(){}*?[]~#\t\n") != std::string::npos) return false;
    std::vector<std::string> words;
    size_t at = 0;
    while (at < rest.size()) {
      if (rest[at] == ' ') {
        at++;
        continue;
      }
      const size_t end = std::min(rest.find(' ', at), rest.size());
      std::string word = rest.substr(at, end - at);
      if (word == "\"\"") {
        word.clear();
      } else if (word.find('"') != std::string::npos) {
        return false;
      }
      words.push_back(word);
      at = end;
    }
    if (words.empty()) return false;
    const std::string &script = words[0];
    const size_t slash = script.rfind('/');
    *tool = script.substr(slash + 1);
    if (*tool != "trfs_image.py" && *tool != "trfs_corrupt.py") return false;
    *dir = script.substr(0, slash == std::string::npos ? 0 : slash);
    args->assign(words.begin() + 1, words.end());
    return true;
  }

  // Runs cmd through the server: its output, and its wait status in *status. False when the
  // caller must run it through the shell.
  bool Run(const std::string &cmd, std::string *out, int *status) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string tool;
    bool merge = false;
    std::vector<std::string> args;
    std::string dir;
    if (owner_ != 0 && getpid() != owner_) return false;
    if (!Parse(cmd, &tool, &merge, &args, &dir)) return false;
    if (dir_.empty()) dir_ = dir;
    if (dir != dir_ || !Start()) return false;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    std::string line = tool + "\t" + cwd + "\t" + (merge ? "merge" : "pass");
    for (const auto &a : args) line += "\t" + a;
    line += "\n";
    if (!WriteAll(line)) return Fail();
    std::string head;
    char c;
    while (ReadAll(&c, 1)) {
      if (c == '\n') break;
      head += c;
    }
    long long len = -1;
    if (std::sscanf(head.c_str(), "%d %lld", status, &len) != 2 || len < 0) return Fail();
    out->assign(static_cast<size_t>(len), '\0');
    if (len > 0 && !ReadAll(out->data(), out->size())) return Fail();
    return true;
  }

  ~ToolServer() { Stop(); }

 private:
  bool Start() {
    if (pid_ > 0) return true;
    if (failed_) return false;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    const std::string server = dir_ + "/trfs_tool_server.py";
    char *argv[] = {const_cast<char *>("/usr/bin/python3"), const_cast<char *>(server.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/usr/bin/python3", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(sv[1]);
    if (rc != 0) {
      close(sv[0]);
      failed_ = true;
      return false;
    }
    pid_ = pid;
    owner_ = getpid();
    sock_ = sv[0];
    return true;
  }
  // A server that stopped answering is an error of the command that met it; later commands
  // go through the shell.
  bool Fail() {
    failed_ = true;
    Stop();
    return false;
  }
  void Stop() {
    if (pid_ <= 0 || getpid() != owner_) return;
    close(sock_);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  bool WriteAll(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = send(sock_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool ReadAll(char *p, size_t len) {
    size_t done = 0;
    while (done < len) {
      const ssize_t n = read(sock_, p + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::mutex mu_;
  std::string dir_;
  pid_t pid_ = -1;
  pid_t owner_ = 0;
  int sock_ = -1;
  bool failed_ = false;
};

// One server a process, shared by both variants' tests.
inline ToolServer &Tools() {
  static ToolServer server;
  return server;
}

}  // namespace trfs_test
