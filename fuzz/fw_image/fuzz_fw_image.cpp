// The firmware image reader over any file: open, the download map, and every item the map or
// the boot area names, read into a small buffer.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Boot/FwImage.h"
#include "fuzz_accept.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  static FuzzFile file;
  if (ota_open_firmware(file.put(data, size)) != 0) return 0;
  fuzz_accepted();
  auto map = std::make_unique<FwDlMap>();
  static char buf[64 * 1024];
  if (ota_get_partition_info(map.get()) == 0) {
    fwimg_dump_map(map.get());
    for (uint32_t i = 0; i < map->download_count; ++i) {
      const std::string name(map->one_part_info[i].dl_filename,
                             strnlen(map->one_part_info[i].dl_filename, 16));
      const FwImgItem* item = fwimg_item_open("PARTITIO", name.c_str());
      (void)fwimg_item_length(item);
      fwimg_item_read(item, buf, sizeof buf);
      fwimg_item_close(item);
    }
  }
  for (const char* sub : {FWIMG_SUB_BOOT0, FWIMG_SUB_UBOOT})
    fwimg_item_read(fwimg_item_open("BOOT", sub), buf, sizeof buf);
  ota_close_firmware();
  return 0;
}
