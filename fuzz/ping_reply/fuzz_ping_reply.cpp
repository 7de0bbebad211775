// A datagram read from the ping monitor's raw ICMP socket (IPv4 header first), judged as the
// answer to the echo request whose id and sequence number lead the input (4 bytes, network
// order); the sender is the target.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>

#include "cloud/Cloud/cloud_threads.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint16_t id = uint16_t(data[0] << 8 | data[1]);
  const uint16_t seq = uint16_t(data[2] << 8 | data[3]);
  const uint32_t target = htonl(0x7F000001);
  const int verdict = ping_reply_check(data + 4, size - 4, target, target, id, seq);
  if (verdict < -1 || verdict > 1) std::abort();
  if (verdict == 1) fuzz_accepted();
  return 0;
}
