// "/mnt/extsd/gmt.txt" as the card holds it: any bytes, any length.
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzFile file;
  BBX_ENVIRONMENT_CFG env{};
  LoadGmtFile(file.put(data, size), &env);
  return 0;
}
