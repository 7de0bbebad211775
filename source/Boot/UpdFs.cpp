// File helpers of the card updates: private folders, moves, the "*.*" removals and copies, and
// running a program without a shell.
#include <dirent.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Boot/UpdFiles.h"
#include "DiskUtil/DiskUtil.h"

// Does the file work of the updates through system calls and library functions instead of shell
// commands. Removal is the common base: a move clears its target first, and when source and target
// lie on different file systems it copies the tree and deletes the source only after a complete
// copy. Clearing and copying by "*.*" share one name test. Those two and the removal report no
// failures to the caller.
extern char** environ;

// --- files -----------------------------------------------------------------------------------

std::string upd_private_dir() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/update.XXXXXX";
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

void upd_remove_tree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  // FTW_DEPTH visits the content before its folder, which rmdir needs to find empty; FTW_PHYS
  // keeps links from being followed. Returning 0 continues the walk even after a failed removal.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int flag, struct FTW*) {
        if (flag == FTW_DP)
          rmdir(p);
        else
          unlink(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

namespace {

// "a.wav" passes, "noext" and ".hidden.wav" do not. "." and ".." fail as well, so the callers need
// no test for them.
bool dotted(const char* name) { return name[0] != '.' && std::strchr(name, '.') != nullptr; }

int copy_tree(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (lstat(src.c_str(), &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return fileCopy(src.c_str(), dst.c_str(), 512) == 1 ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return -1;
  mkdir(dst.c_str(), 0755);
  DIR* d = opendir(src.c_str());
  if (!d) return -1;
  int rc = 0;
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    // One failure does not stop the copy, but the -1 stays and makes upd_move keep the source.
    if (copy_tree(src + "/" + e->d_name, dst + "/" + e->d_name) != 0) rc = -1;
  }
  closedir(d);
  return rc;
}

}  // namespace

int upd_move(const std::string& src, const std::string& dst) {
  upd_remove_tree(dst);
  if (rename(src.c_str(), dst.c_str()) == 0) return 0;
  if (errno != EXDEV) return -1;
  const int rc = copy_tree(src, dst);
  if (rc == 0) upd_remove_tree(src);
  return rc;
}

void upd_dir_clear_dotted(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  // The names are collected first so that the folder does not change while readdir goes through
  // it.
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (dotted(e->d_name)) names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) upd_remove_tree(dir + "/" + n);
}

void upd_dir_copy_dotted(const std::string& src, const std::string& dst) {
  DIR* d = opendir(src.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (!dotted(e->d_name)) continue;
    const std::string from = src + "/" + e->d_name;
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // cp without -r
    fileCopy(from.c_str(), (dst + "/" + e->d_name).c_str(), 512);
  }
  closedir(d);
}

int upd_run(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be the program's path. Each argument arrives
  // unsplit, blanks included.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int upd_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? 1 : 0;
}
