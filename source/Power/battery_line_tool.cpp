// Test tool: feeds line levels ("0"/"1" characters, one per 50-ms sample, from stdin) to the
// battery-pack decoder and prints what it made of them:
//   accepted STATE CHARGE TEMP POWER     for every word accepted
//   refused                              for every word refused by its checksum
//   aux STATE CHARGE TEMP POWER VALID    the last valid record at the end
//   transmission N                       samples during which a transmission was flagged
#include <cstdio>

#include "Power/BatteryLine.h"

int main() {
  BatteryLineDecoder d;
  int c, transmission = 0;
  bool started = false;
  while ((c = std::getchar()) != EOF) {
    if (c != '0' && c != '1') continue;
    int level = c - '0';
    if (!started) {
      battery_line_reset(&d, level);
      started = true;
    }
    int r = battery_line_step(&d, level);
    transmission += battery_transmission != 0;
    if (r == 1) {
      BatteryRecord a = GetAuxGuiInfo();
      std::printf("accepted %u %u %u %u\n", a.state, a.charge, a.temp, a.power);
    } else if (r == -1) {
      std::printf("refused\n");
    }
  }
  BatteryRecord a = GetAuxGuiInfo();
  std::printf("aux %u %u %u %u %u\n", a.state, a.charge, a.temp, a.power, a.valid);
  std::printf("transmission %d\n", transmission);
  return 0;
}
