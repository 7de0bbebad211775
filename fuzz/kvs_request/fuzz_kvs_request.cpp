// A request of the cloud agent as dashctl takes it: the 328-byte session block of message 218
// (first in the input; its texts need not end with a NUL) and the request file's bytes (the
// rest), which land in the agent's folder. The session block also drives message 226 and the
// path check of the upload. Queues, programs and threads go to the stand-ins.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <string>

#include "KvsDevCtrl/KvsDevCtrl.h"
#include "KvsDevCtrl/KvsJson.h"
#include "fuzz_accept.h"
#include "device_stubs.h"

namespace {

const char kPath[] = "/tmp/kvs_fuzz_request.json";

void write_request(const uint8_t* data, size_t size) {
  const int fd = open(kPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  if (size > 0 && write(fd, data, size) < 0) {
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    KvsDevCtrlInit();
    return true;
  }();
  (void)ready;
  FuzzStubbed stubbed;
  KVS_SESSION_BLOCK block{};
  const size_t head = size < sizeof block ? size : sizeof block;
  std::memcpy(&block, data, head);
  char path[sizeof block.path + 1] = {};  // the block's path need not end with a NUL
  std::memcpy(path, block.path, sizeof block.path);
  KvsAgentPathAllowed(path, ".mp4");
  KvsDevCtrl_func(226, &block);
  std::memcpy(block.path, kPath, sizeof kPath);
  write_request(data + head, size - head);
  KvsDevCtrl_func(218, &block);
  // A request that names a known command has passed the framing and the JSON envelope.
  const std::string text(reinterpret_cast<const char*>(data + head), size - head);
  if (parseKvsCommand(text.c_str()) >= 0) fuzz_accepted();
  unlink(kPath);
  return 0;
}
