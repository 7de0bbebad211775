// The type of the running drive: written by the drive records when a drive starts, read by
// the trip logger (uploads wait for a normal drive). Its own header, so that the trip logger
// reads it without including the drive records that start and stop it.
#pragma once

#include <atomic>

inline std::atomic<int> gDriveType{1};  // 1 normal, 2 parking; 1 at process start
