// box [options] -- command ...: runs the command as root in a device box: private mount,
// IPC, network, UTS and PID namespaces with the device's paths laid out over the real
// ones (see box.h for the parts). The first process of the box sets it up, runs the
// command, records device writes while it runs and ends the box with the command's
// status; the launcher outside only waits for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "box.h"

namespace {

std::atomic<pid_t> g_child{0};

void box_forward_signal(int sig) {
  pid_t pid = g_child.load();
  if (pid > 0) kill(pid, sig);
}

void box_forward_signals() {
  struct sigaction sa{};
  sa.sa_handler = box_forward_signal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

std::string box_self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) box_die("readlink /proc/self/exe");
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

[[noreturn]] void box_command_exec(const BoxOptions& opt, const std::string& cwd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  box_caps_drop();
  if (chdir(cwd.c_str()) != 0) box_die("chdir %s", cwd.c_str());
  setenv("BOX_DIR", BOX_DIR, 1);
  // The box has no framebuffer: SDL runs its dummy video driver (event queue and timers only).
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  std::vector<char*> argv;
  for (const std::string& a : opt.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  std::fprintf(stderr, "box: exec %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

// The box covers these host folders with its own tmpfs. A checkout or build folder below
// one of them (CI may clone into /tmp) is held open across the covering mount and bound
// back at the same path, so the command and the box's own helpers stay reachable.
struct BoxKeptFolder {
  std::string path;  // e.g. "/tmp/ci" for a command started in "/tmp/ci/main/build"
  int fd = -1;
};

std::string box_covered_top(const std::string& path) {
  for (const char* covered : {"/tmp", "/mnt", "/run"}) {
    size_t len = std::strlen(covered);
    if (path.compare(0, len, covered) != 0 || path.size() <= len + 1 || path[len] != '/')
      continue;
    size_t end = path.find('/', len + 1);
    return path.substr(0, end);
  }
  return {};
}

std::vector<BoxKeptFolder> box_kept_folders_open(const std::vector<std::string>& paths) {
  std::vector<BoxKeptFolder> kept;
  for (const std::string& p : paths) {
    if (p == "/dev" || p.rfind("/dev/", 0) == 0) box_die("%s is hidden inside the box; run from elsewhere", p.c_str());
    std::string top = box_covered_top(p);
    if (top.empty()) continue;
    bool seen = false;
    for (const BoxKeptFolder& k : kept) seen = seen || k.path == top;
    if (seen) continue;
    int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) box_die("open %s", top.c_str());
    kept.push_back({top, fd});
  }
  return kept;
}

void box_kept_folders_bind(const std::vector<BoxKeptFolder>& kept) {
  for (const BoxKeptFolder& k : kept) {
    box_mkdirs(k.path);
    box_bind("/proc/self/fd/" + std::to_string(k.fd), k.path, false);
    close(k.fd);
  }
}

// The first process of the box (PID 1 of its PID namespace).
int box_init_run(const BoxOptions& opt, int keep_fd, BoxJanitor janitor) {
  close(janitor.life_fd);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) box_die("getcwd");
  std::string cwd = buf, self_dir = box_self_dir();
  std::vector<BoxKeptFolder> kept = box_kept_folders_open({cwd, self_dir});

  box_mounts_prepare();
  box_card_create(opt, janitor.report_fd);
  close(janitor.report_fd);
  box_mounts_devices(opt);
  box_kept_folders_bind(kept);
  box_flash_create(opt);
  if (box_card_reread() != 0) _exit(125);
  box_standins_install(opt, self_dir);
  box_recorders_open(box_fifo_paths(opt));
  int watch = box_card_watch_open();
  int rrpart = box_card_rrpart_filter();

  // A signal that arrives while the command starts is held until its pid is known, then
  // forwarded (the command may run, and be waited on, before this process resumes).
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  pid_t pid = fork();
  if (pid < 0) box_die("fork");
  if (pid == 0) box_command_exec(opt, cwd);
  g_child = pid;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  box_recorders_start();
  box_card_watch_start(watch);
  box_card_rrpart_serve(rrpart);

  // PID 1 adopts every orphan of the box; reap them all until the command itself ends.
  int status = 0;
  for (;;) {
    int st;
    pid_t done = wait(&st);
    if (done == pid) {
      status = st;
      break;
    }
    if (done < 0 && errno != EINTR) break;
  }
  box_recorders_stop();
  if (keep_fd >= 0) {
    box_tree_copy(keep_fd, std::string(BOX_DIR) + "/records");
    std::string log = box_file_read(std::string(BOX_DIR) + "/calls.log");
    int fd = openat(keep_fd, "calls.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0 && write(fd, log.data(), log.size()) < 0) std::perror("box: keep calls.log");
    if (fd >= 0) close(fd);
  }
  return box_status_code(status);
}

}  // namespace

// LeakSanitizer cannot stop the launcher's threads once it has entered a new PID namespace
// (its tracer would start inside it); the launcher frees nothing worth checking at exit.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--reread-card") == 0) return box_card_reread() ? 1 : 0;
  BoxOptions opt;
  if (box_options_parse(argc, argv, &opt) != 0) return 2;
  int keep_fd = -1;
  if (!opt.keep_dir.empty()) {
    box_mkdirs(opt.keep_dir);
    keep_fd = open(opt.keep_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (keep_fd < 0) box_die("open %s", opt.keep_dir.c_str());
  }

  // Signals arriving before the box's first process exists are held, then forwarded.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  box_kernel_prepare();
  BoxJanitor janitor = box_janitor_start();
  box_ns_enter();
  pid_t pid = fork();
  if (pid < 0) box_die("fork");
  if (pid == 0) {
    // When the launcher is killed the box goes with it (and every process in it).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    box_forward_signals();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    _exit(box_init_run(opt, keep_fd, janitor));
  }
  close(janitor.report_fd);
  g_child = pid;
  box_forward_signals();
  sigprocmask(SIG_SETMASK, &old, nullptr);
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) box_die("waitpid");
  return box_status_code(status);
}
