/*
 * Redirects paths under /proc by text replacement; an unset or empty DASHCAM_PROC_DIR changes
 * nothing.
 */
#include "device/platform_proc.h"

#include <cstdlib>
#include <cstring>

std::string platform_proc_path(const char* path) {
  const char* dir = std::getenv("DASHCAM_PROC_DIR");
  if (!dir || !*dir || std::strncmp(path, "/proc/", 6) != 0) return path;
  // Skipping five characters keeps the slash: with /tmp/p, "/proc/net/x" becomes "/tmp/p/net/x".
  return std::string(dir) + (path + 5);
}
