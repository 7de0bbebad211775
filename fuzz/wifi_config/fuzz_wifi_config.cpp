// The Wi-Fi files read from outside: the first byte picks the reader, the rest is the file.
//   0: the card's "wpa_supplicant.conf", reduced to its network blocks;
//   1: the card's "network_ap.cfg", whose first line names the open access point;
//   2: the driver's "linked_ap_num" station count.
// Whatever they give must not break a line of the configuration written from it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Wifi/WebDevCtrl.h"
#include "fuzz_accept.h"

namespace {
std::string input;

int read_input(const char*, char* buf, int n) {
  const int len = static_cast<int>(std::min<size_t>(input.size(), static_cast<size_t>(n - 1)));
  std::memcpy(buf, input.data(), static_cast<size_t>(len));
  buf[len] = 0;
  return len;
}

void check_lines(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) std::abort();  // every line ends
    for (size_t i = start; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) std::abort();
    }
    start = end + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const std::string conf = WifiSupplicantFromCard(input);
      check_lines(conf);
      if (!conf.empty()) fuzz_accepted();
      break;
    }
    case 1: {
      std::string line = input.substr(0, 31);
      line = line.substr(0, line.find_first_of("\r\n")).substr(0, 8);
      if (WifiApSuffixValid(line)) {
        std::string conf;
        for (const auto& l : WifiApProfile(AP_PROFILE_OPEN, WifiApSsid(line), "")) conf += l + "\n";
        check_lines(conf);
        fuzz_accepted();
      }
      break;
    }
    default: {
      WifiLink saved = wifiLink;
      wifiLink.exists = [](const char*) { return true; };
      wifiLink.readFile = read_input;
      char count[4];
      if (ReadLinkedApNum(count) == 0) {
        if (std::strlen(count) > 3) std::abort();
        fuzz_accepted();
      }
      wifiLink = saved;
      break;
    }
  }
  return 0;
}
