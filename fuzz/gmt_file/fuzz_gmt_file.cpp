// "/mnt/extsd/gmt.txt" as the card holds it: any bytes, any length.
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "fuzz_file.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzFile file;
  BBX_ENVIRONMENT_CFG env{};
  if (LoadGmtFile(file.put(data, size), &env) > 0) fuzz_accepted();
  return 0;
}
