// What the cloud service answers, as libcurl hands it to the client (status lines, headers and
// body in pieces of any size): gathered by the write callback, which keeps at most
// CLOUD_ANSWER_KEEP bytes and stops the transfer past them, then read for the final status and
// the service's refusal of the device.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cloud/Cloud/uploadmanager.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t(data[0]) + 1;  // the first byte picks the delivery size
  CloudResponse response{nullptr, 0};
  bool stopped = false;
  // Each piece in a block of its own size, so that a read past it is caught; the full pieces
  // share one block (a long answer in small pieces would otherwise spend its time allocating).
  std::vector<uint8_t> full(piece), last;
  for (size_t at = 1; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    std::vector<uint8_t>& copy = n == piece ? full : last;
    copy.assign(data + at, data + at + n);
    if (Write_Memory_Callback(copy.data(), 1, n, &response) != n) {
      stopped = true;
      break;
    }
  }
  // The transfer stops exactly when the answer outgrows the cap, keeping its first bytes.
  const size_t delivered = size - 1;
  const bool over = delivered > CLOUD_ANSWER_KEEP;
  if (stopped != over || response.cut != over || response.size != (over ? CLOUD_ANSWER_KEEP : delivered) ||
      (response.size > 0 && std::memcmp(response.text, data + 1, response.size) != 0))
    std::abort();
  const CloudAnswer a = cloud_answer_parse(response.text, response.size);
  if (a.status < 0 || a.status > 999) std::abort();
  if (a.status > 0) fuzz_accepted();
  std::free(response.text);
  return 0;
}
