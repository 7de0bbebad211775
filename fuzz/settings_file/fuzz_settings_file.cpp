// The settings file as flash or the card hands it over: the loader's header, size and digest
// checks on the bytes as they are, then, with the digest made right by the harness (so the
// fuzzer gets past it), the loaded record through the range check.
#include <cstring>

#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Setting/md5.h"
#include "fuzz_file.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzFile file;
  BBX_CONFIG_INFO loaded{};
  LoadSetting(file.put(data, size), &loaded);

  // Header 28 bytes: magic, digest size, digest, record size (taken from the input).
  constexpr size_t kHeader = 28;
  if (size < kHeader) return 0;
  std::string fixed(reinterpret_cast<const char*>(data), size);
  std::memcpy(&fixed[0], "VEXA", 4);
  const uint32_t sixteen = 16;
  std::memcpy(&fixed[4], &sixteen, 4);
  bbx::MD5_CTX ctx;
  bbx::MD5_Init(&ctx);
  bbx::MD5_Update(&ctx, fixed.data() + kHeader, size - kHeader);
  bbx::MD5_Final(reinterpret_cast<unsigned char*>(&fixed[8]), &ctx);
  std::memset(&loaded, 0, sizeof loaded);
  if (LoadSetting(file.put(reinterpret_cast<const uint8_t*>(fixed.data()), size), &loaded) > 0) {
    fuzz_accepted();
    bbx_cfg_info_last = loaded;
    ValidateSetting();
  }
  return 0;
}
