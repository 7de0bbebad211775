// The drive-log files across crashes: a writer process runs the drive log as the device does
// (the GpsInsert thread with its track batches and periodic merges, the trip logger with its
// minute rows and merges, the hub's drive changes with their final writes and full merges)
// and is killed with SIGKILL at a random moment, over and over on the same files. After each
// kill the sqlite3 program finds every file intact, and every row it saw committed before the
// kill is still there, in the main file or in its temp twin.
//
// DRIVELOG_KILLS sets the number of kills (default 40).
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cloud/DriveLog/drivelog_test_util.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "cloud/DriveLog/vexa_trip.h"
#include "cloud/DriveLog/vexasqlite3.h"

namespace {

const std::string D = "/mnt/extsd/vexaDB/";

// Runs the sqlite3 program with a script on stdin and returns its output; *ok is cleared when
// the program reports an error.
std::string sqlite3_script(const std::string& args, const std::string& script, bool* ok) {
  char path[] = "/tmp/drivelog_kill_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *ok = false;
    return "";
  }
  if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) *ok = false;
  close(fd);
  const std::string cmd = "sqlite3 " + args + " < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *ok = pclose(p) == 0 && *ok;
  } else {
    *ok = false;
  }
  unlink(path);
  return out;
}

const char* const PAIRS[][3] = {{"history-gps.db", "temp-history-gps.db", "GPS"},
                                {"history-drive.db", "temp-history-drive.db", "DRIVE"},
                                {"trip.db", "temp-trip.db", "TRIP"},
                                {"parktrip.db", "temp-parktrip.db", "PARKINGTRIP"}};

// A select of every committed row of the four written tables in both files of each pair
// (attached as p0 to p7), one key a line: a track point whole, a drive by its start and type
// (its other columns are updated), a trip row by its start and time, a parking trip whole.
std::string rows_script() {
  const char* keys[] = {"'G|' || TIME || '|' || LATITUDE || '|' || LONGITUDE",
                        "'D|' || START || '|' || TYPE", "'T|' || STARTTIME || '|' || TIME",
                        "'P|' || STARTTIME || '|' || ENDTIME || '|' || LATITUDE"};
  std::string attach, select;
  for (int i = 0, n = 0; i < 4; ++i)
    for (int f = 0; f < 2; ++f, ++n) {
      const std::string alias = "p" + std::to_string(n);
      attach += "ATTACH '" + D + PAIRS[i][f] + "' AS " + alias + ";\n";
      if (!select.empty()) select += " UNION ALL ";
      select += "SELECT " + std::string(keys[i]) + " FROM " + alias + "." + PAIRS[i][2];
    }
  // One statement: its read locks are held together, so a merge that commits meanwhile cannot
  // hide a row from both files.
  return attach + ".print --rows\nBEGIN;\n" + select + ";\nCOMMIT;\n";
}

std::set<std::string> rows_after_marker(const std::string& out) {
  std::set<std::string> rows;
  const size_t at = out.find("--rows\n");
  if (at == std::string::npos) return rows;
  std::istringstream in(out.substr(at + 7));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) rows.insert(line);
  return rows;
}

// The rows the running writer has committed (empty when they cannot be read). The reader
// opens read-only: it creates nothing and waits for the writer's locks.
std::set<std::string> committed_rows_live() {
  bool ok = true;
  const std::string out =
      sqlite3_script("-readonly :memory:", ".timeout 10000\n" + rows_script(), &ok);
  return ok ? rows_after_marker(out) : std::set<std::string>{};
}

// After a kill, in one run of the sqlite3 program: "PRAGMA integrity_check" of every database
// file of the folder (the first read of each rolls back what a journal left), then the rows.
// Returns the files that did not answer "ok", with their answers.
std::string state_after_kill(bool want_rows, std::set<std::string>* rows) {
  glob_t g{};
  const int found = glob((D + "*.db").c_str(), 0, nullptr, &g);
  if (found == GLOB_NOMATCH) return "";  // killed before its start-up made the first file
  if (found != 0) return "cannot list the database folder";
  std::string script;
  std::vector<std::string> names;
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    names.push_back(g.gl_pathv[i]);
    script += ".print ==" + names.back() + "\nATTACH '" + names.back() +
              "' AS c;\nPRAGMA c.integrity_check;\nDETACH c;\n";
  }
  globfree(&g);
  if (want_rows) script += rows_script();
  bool ok = true;
  const std::string out = sqlite3_script(":memory:", script, &ok);
  std::string failures;
  // Each file's answer runs from its marker to the next marker (or to the rows).
  for (const std::string& name : names) {
    const size_t at = out.find("==" + name + "\n");
    std::string answer = "no answer";
    if (at != std::string::npos) {
      const size_t from = at + name.size() + 3;
      const size_t end = std::min(out.find("\n==", from), out.find("\n--rows\n", from));
      answer = out.substr(from, end == std::string::npos ? end : end - from);
      while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    }
    if (answer != "ok") failures += name + ": " + answer + "\n";
  }
  if (!ok && failures.empty()) failures = "sqlite3 failed:\n" + out;
  if (want_rows) *rows = rows_after_marker(out);
  return failures;
}

// Kills at a chosen write of a merge: SQLite's own system-call table leads its file writes
// through these, and the writer kills itself before the write to a main file (only merges
// and the pruning write those) that uses up the budget. So kills also land between two writes
// of one merge's commit, a window too narrow for a timer to hit often.
std::atomic<long> write_budget{0};
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
PwriteFn real_pwrite = nullptr, real_pwrite64 = nullptr;
WriteFn real_write = nullptr;

bool main_file(int fd) {
  char link[64], path[256];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const std::string name = path;
  return name.starts_with(D) && name.find("/temp-") == std::string::npos;
}

void spend_one_write(int fd) {
  if (write_budget.load() > 0 && main_file(fd) && write_budget.fetch_sub(1) == 1) raise(SIGKILL);
}
ssize_t budget_pwrite(int fd, const void* buf, size_t n, off_t at) {
  spend_one_write(fd);
  return real_pwrite(fd, buf, n, at);
}
ssize_t budget_pwrite64(int fd, const void* buf, size_t n, off_t at) {
  spend_one_write(fd);
  return real_pwrite64(fd, buf, n, at);
}
ssize_t budget_write(int fd, const void* buf, size_t n) {
  spend_one_write(fd);
  return real_write(fd, buf, n);
}

void kill_at_write(long n) {
  write_budget = n;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  auto hook = [vfs](const char* name, auto* real, auto replacement) {
    using Fn = std::remove_reference_t<decltype(*real)>;
    *real = reinterpret_cast<Fn>(vfs->xGetSystemCall(vfs, name));
    if (*real != nullptr)
      vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement));
  };
  hook("pwrite", &real_pwrite, &budget_pwrite);
  hook("pwrite64", &real_pwrite64, &budget_pwrite64);
  hook("write", &real_write, &budget_write);
}

void drive_change(int off_type, int next_type) {
  vexa_drive_table_off_type_set(off_type);
  vexa_drive_table_update();
  SyncDBFiles();
  if (next_type != 0) vexa_drive_table_insert(next_type);
}

// The writer: the drive log of a device driving at 40 km/h, started as main starts it, with
// a drive change every few seconds of the fake clock. Tells the parent through ready once its
// start-up is done; kills itself before its kill_write-th write to a main file when that is
// not 0; never returns.
[[noreturn]] void writer(int round, int ready, long kill_write) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
  if (kill_write > 0) kill_at_write(kill_write);
  dl_test::install_fakes();
  {
    std::lock_guard l(dl_test::fake_clock().m);
    // Each life of the writer has times of its own, so that no key repeats across kills.
    dl_test::fake_clock().now = 1700000000 + static_cast<time_t>(round) * 1000000;
  }
  dl_test::start_up();
  const char byte = 1;
  if (write(ready, &byte, 1) != 1) _exit(2);
  close(ready);
  dl_test::fake_clock().on_second = [](time_t t) {
    SetGpsData(2, 3756650 + static_cast<int>(t % 1000000) * 11, 12697800, 40, 90);
  };
  SetGpsData(2, 3756650, 12697800, 40, 90);
  StartGpsInsertThread();
  vexa_drive_table_insert(1);
  dl_test::set_free_run(true);
  // Off type, then the next drive: to parking, back to driving, low voltage (its marker row)
  // and a power-off, each followed by a new drive as the device does at its next start.
  const int changes[][2] = {{1, 2}, {2, 1}, {3, 1}, {0, 1}};
  for (int i = 0;; ++i) {
    const time_t t = dl_test::fake_now();
    while (dl_test::fake_now() < t + 3 + i % 50) usleep(100);
    drive_change(changes[i % 4][0], changes[i % 4][1]);
  }
}

int kills_wanted() {
  const char* env = std::getenv("DRIVELOG_KILLS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 40;
}

bool ended_within(pid_t pid, int ms, int* status) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    usleep(5000);
  }
  return false;
}

// Four kinds of kill take turns: a timer from the writer's start (its start-up included), a
// timer after a look at what it has committed (twice), and a chosen write of a merge to a main
// file, the look coming before or after it.
TEST(DriveLogCrash, KilledWritersLeaveIntactFilesAndEveryCommittedRow) {
  dl_test::fresh_db_dir();
  // Files of small pages (as another SQLite build may have made them) and a GPS history deep
  // enough that a merge rewrites interior pages of its trees, not only their last leaves:
  // most commits then write several pages that depend on each other.
  for (const auto& pair : PAIRS)
    for (int f = 0; f < 2; ++f)
      dl_test::sql(D + pair[f], "PRAGMA page_size = 512; CREATE TABLE x(a); DROP TABLE x;");
  dl_test::start_up();
  dl_test::sql(D + "history-gps.db",
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<5000) "
               "INSERT INTO GPS SELECT x, 3000000 + x, 12000000 FROM c;");
  const int kills = kills_wanted();
  std::mt19937 rng(20261213);
  int compared = 0, at_write = 0;
  size_t rows_compared = 0, rows_max = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const int kind = round % 4;
    const long kill_write = kind == 2 ? std::uniform_int_distribution<long>(1, 60)(rng) : 0;
    int pipe_fd[2];
    ASSERT_EQ(pipe2(pipe_fd, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fd[0]);
      writer(round, pipe_fd[1], kill_write);
    }
    close(pipe_fd[1]);
    std::set<std::string> seen;
    if (kind == 0) {
      usleep(std::uniform_int_distribution<useconds_t>(0, 150000)(rng));
    } else {
      char byte;
      if (read(pipe_fd[0], &byte, 1) == 1) {
        usleep(std::uniform_int_distribution<useconds_t>(0, 200000)(rng));
        seen = committed_rows_live();
        usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(rng));
      } else {
        ASSERT_NE(kill_write, 0) << "the writer died in its start-up";
      }
    }
    close(pipe_fd[0]);
    int status = 0;
    if (kill_write != 0 && ended_within(pid, 3000, &status)) {
      ++at_write;
    } else {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself, status " << status;

    std::set<std::string> after;
    const std::string damaged = state_after_kill(!seen.empty(), &after);
    ASSERT_EQ(damaged, "") << "after kill " << round;
    if (seen.empty()) continue;
    std::vector<std::string> lost;
    std::set_difference(seen.begin(), seen.end(), after.begin(), after.end(),
                        std::back_inserter(lost));
    ASSERT_TRUE(lost.empty()) << lost.size() << " committed rows lost after kill " << round
                              << ", the first: " << lost.front();
    ++compared;
    rows_compared += seen.size();
    rows_max = std::max(rows_max, after.size());
  }
  std::printf(
      "%d kills (%d at a chosen write); %d compared %zu committed rows; files held up to "
      "%zu rows\n",
      kills, at_write, compared, rows_compared, rows_max);
  EXPECT_GT(compared, kills / 3);
}

}  // namespace
