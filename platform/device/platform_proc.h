// Driver entries under "/proc" that this machine's kernel does not have (the Wi-Fi module's
// "/proc/net/rtl8821cu"). Procfs cannot hold fake entries, so where DASHCAM_PROC_DIR is set
// (the device box's tests) a "/proc/..." path is read from that folder instead.
#pragma once

#include <string>

// The path to open for `path`: `path` itself, or DASHCAM_PROC_DIR + the part after "/proc".
std::string platform_proc_path(const char* path);
