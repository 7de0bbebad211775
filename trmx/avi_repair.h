// Index repair of AVI recordings cut off before their idx1 index and header counts were
// written.
#pragma once

#include <cstdint>

struct avi_repair_stats {
  uint32_t reserved;
  uint32_t rebuilt;  // recordings whose index repairAVI rebuilt
};
static_assert(sizeof(avi_repair_stats) == 8);

// Checks the AVI file at path and rebuilds its index when it was cut off. 0: the file was
// sound and left untouched, or its index was rebuilt (stats->rebuilt counts it). 1: the file
// cannot be opened for update. -1: the file is empty, is no RIFF file, cannot be read or
// written where the repair needs it, or could not be repaired; the failure is logged.
int repairAVI(const char* path, avi_repair_stats* stats);
