// The REC and Wi-Fi keys as the format request reads them from the input device.
#include <cstdio>
#include <cstring>

#include "Boot/boot.h"

// Turns raw input records into the up or down state of two keys; a release also clears the hold
// count.
BootKeyState boot_keys;

int BootKeyEvents(const uint8_t* buf, size_t n, BootKeyState* st) {
  constexpr uint16_t kRec = 2, kWifi = 3;
  int applied = 0;
  // A record takes 16 bytes, with the code at 10 and the value at 12. A cut-off tail is ignored:
  // 40 bytes give two records.
  for (size_t off = 0; off + 16 <= n; off += 16) {
    uint16_t code;
    int32_t value;
    std::memcpy(&code, buf + off + 10, sizeof code);
    std::memcpy(&value, buf + off + 12, sizeof value);
    if ((code != kRec && code != kWifi) || (value != 0 && value != 1)) continue;
    if (code == kRec) {
      std::printf("EVENT_KEY_REC_CODE PRESSED!\n");
      st->rec_down = value;
    } else {
      std::printf("EVENT_KEY_WIFI_CODE PRESSED\n");
      st->wifi_down = value;
    }
    if (value == 0) st->hold_count = 0;
    ++applied;
  }
  return applied;
}
