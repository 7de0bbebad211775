/* A preload for programs that make a folder of their own for their files (stress-ng's temporary
 * folder "tmp-stress-ng-<stressor>-<pid>-<instance>"), so that they run in a folder that refuses
 * new folders (myfolder): making and removing such a folder succeeds without a call, and every
 * path through it names the file beside it in the folder above. Test equipment only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

static const char MARK[] = "/tmp-stress-ng-";

/* The folder itself: its path ends after the marked component. */
static int is_folder(const char *path) {
  const char *m = path ? strstr(path, MARK) : NULL;
  return m && strchr(m + 1, '/') == NULL;
}

/* The path without the marked component, in buf (or path itself when unmarked). */
static const char *flat(const char *path, char *buf, size_t size) {
  const char *m = path ? strstr(path, MARK) : NULL;
  if (!m) return path;
  const char *rest = strchr(m + 1, '/');
  if (!rest) rest = "";  /* the folder itself: the folder above */
  if ((size_t)(m - path) + strlen(rest) + 1 > size) return path;
  memcpy(buf, path, (size_t)(m - path));
  strcpy(buf + (m - path), rest);
  return buf;
}

#define NEXT(name) \
  static __typeof__(&name) next_##name; \
  if (!next_##name) next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int mkdir(const char *path, mode_t mode) {
  NEXT(mkdir);
  return is_folder(path) ? 0 : next_mkdir(path, mode);
}

int rmdir(const char *path) {
  NEXT(rmdir);
  return is_folder(path) ? 0 : next_rmdir(path);
}

int access(const char *path, int how) {
  NEXT(access);
  char buf[4096];
  return next_access(flat(path, buf, sizeof buf), how);
}

static int open_flat(const char *fn, int dirfd, const char *path, int flags, mode_t mode) {
  static int (*next)(int, const char *, int, ...);
  if (!next) next = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, fn);
  char buf[4096];
  return next(dirfd, flat(path, buf, sizeof buf), flags, mode);
}

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  return open_flat("openat", AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  return open_flat("openat64", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  return open_flat("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  return open_flat("openat64", dirfd, path, flags, mode);
}

int creat(const char *path, mode_t mode) { return open_flat("openat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

int creat64(const char *path, mode_t mode) {
  return open_flat("openat64", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int unlink(const char *path) {
  NEXT(unlink);
  char buf[4096];
  return next_unlink(flat(path, buf, sizeof buf));
}

int truncate(const char *path, off_t len) {
  NEXT(truncate);
  char buf[4096];
  return next_truncate(flat(path, buf, sizeof buf), len);
}

int statfs(const char *path, struct statfs *out) {
  NEXT(statfs);
  char buf[4096];
  return next_statfs(flat(path, buf, sizeof buf), out);
}

int statfs64(const char *path, struct statfs64 *out) {
  NEXT(statfs64);
  char buf[4096];
  return next_statfs64(flat(path, buf, sizeof buf), out);
}

int statvfs(const char *path, struct statvfs *out) {
  NEXT(statvfs);
  char buf[4096];
  return next_statvfs(flat(path, buf, sizeof buf), out);
}

int statvfs64(const char *path, struct statvfs64 *out) {
  NEXT(statvfs64);
  char buf[4096];
  return next_statvfs64(flat(path, buf, sizeof buf), out);
}

int truncate64(const char *path, off64_t len) {
  NEXT(truncate64);
  char buf[4096];
  return next_truncate64(flat(path, buf, sizeof buf), len);
}

int stat(const char *path, struct stat *out) {
  NEXT(stat);
  char buf[4096];
  return next_stat(flat(path, buf, sizeof buf), out);
}

int stat64(const char *path, struct stat64 *out) {
  NEXT(stat64);
  char buf[4096];
  return next_stat64(flat(path, buf, sizeof buf), out);
}
