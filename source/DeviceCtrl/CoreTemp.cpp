// Core temperature check of the hub.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "DeviceCtrl/DevHelpers.h"

namespace {

constexpr int CORETEMP_HOT = 110;   // degrees: six readings in a row set the flag
constexpr int CORETEMP_COUNT = 6;

std::atomic<int> core_over_temp;  // read by the GPS and Wi-Fi units
uint8_t hot_count;
uint8_t cool_count;

}  // namespace

void coretemp_feed(int celsius) {
  if (celsius < CORETEMP_HOT) {
    hot_count = 0;
    if (cool_count < CORETEMP_COUNT) ++cool_count;
    if (cool_count == CORETEMP_COUNT) {
      core_over_temp = 0;
    }
  } else {
    cool_count = 0;
    if (hot_count < CORETEMP_COUNT) ++hot_count;
    if (hot_count == CORETEMP_COUNT) core_over_temp = 1;
  }
}

void coretemp_reset() {
  core_over_temp = 0;
  hot_count = 0;
  cool_count = 0;
}

int GetCoreOverTempFlag() { return core_over_temp; }
