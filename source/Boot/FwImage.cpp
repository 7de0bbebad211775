// The firmware image reader. Every count and length comes from the card, so each is bounded
// by the file's size and by the buffer it is read into before anything is allocated or read.
#include "Boot/FwImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dashcam/log.h"

namespace {

// One process-wide object holds the open image: ota_open_firmware fills it, the item functions
// search and read through it, and ota_close_firmware resets it. An fd of -1 means no image is
// open. An item's bytes are reached through the offset and length in its table entry, after both
// are checked against the file size and the caller's buffer.
struct FwImage {
  int fd = -1;
  uint64_t size = 0;
  FwImgHead head{};
  std::vector<FwImgItem> items;
};
FwImage g_img;

// Loops because pread may return fewer bytes than asked. End of file fails just as an error does,
// so true means all len bytes arrived; on false, buf may be partly filled.
bool read_at(int fd, void* buf, size_t len, uint64_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, len - done, off_t(off + done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::string name16(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

}  // namespace

int ota_open_firmware(const char* path) {
  ota_close_firmware();
  std::printf("firmware name %s\n", path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    // g_img does not hold the descriptor yet, so it is closed here; the later failure paths go
    // through ota_close_firmware.
    if (fd >= 0) close(fd);
    std::printf("fwimg sprite error: unable to open firmware file\n");
    return -1;
  }
  g_img.fd = fd;
  g_img.size = uint64_t(st.st_size);
  if (!read_at(fd, &g_img.head, sizeof g_img.head, 0)) {
    std::printf("fwimg sprite error: read iamge head fail\n");
    ota_close_firmware();
    return -1;
  }
  if (std::memcmp(g_img.head.magic, FWIMG_MAGIC, sizeof FWIMG_MAGIC) != 0) {
    std::printf("fwimg sprite error: iamge magic is bad\n");
    ota_close_firmware();
    return -1;
  }
  // The table must lie within the file before it is allocated.
  const uint64_t count = g_img.head.itemcount;
  if (count * FWIMG_ITEM_SIZE > g_img.size - FWIMG_HEAD_SIZE) {
    std::printf("fwimg sprite error: read iamge item table fail (%llu items, %llu bytes)\n",
                (unsigned long long)count, (unsigned long long)g_img.size);
    ota_close_firmware();
    return -1;
  }
  g_img.items.resize(size_t(count));
  // The bytes land directly in the vector, so FwImgItem has to be exactly FWIMG_ITEM_SIZE bytes.
  // An image with no items still opens, and lookups in it find nothing.
  if (count && !read_at(fd, g_img.items.data(), size_t(count) * FWIMG_ITEM_SIZE, FWIMG_HEAD_SIZE)) {
    std::printf("fwimg sprite error: read iamge item table fail\n");
    ota_close_firmware();
    return -1;
  }
  return 0;
}

int ota_close_firmware() {
  if (g_img.fd < 0) return -1;
  close(g_img.fd);
  // This also drops the item table, so pointers from fwimg_item_open dangle from here on.
  g_img = FwImage{};
  return 0;
}

const FwImgItem* fwimg_item_open(const char* main_type, const char* sub_type) {
  // The name as the 16-byte field holds it: zero-padded, not necessarily terminated.
  char want[16] = {};
  // The padding lets memcmp test the whole field: "boot" becomes four letters and twelve zero
  // bytes, so it does not match "boot-res".
  std::memcpy(want, sub_type, strnlen(sub_type, sizeof want));
  for (const FwImgItem& it : g_img.items)
    if (std::memcmp(it.sub_type, want, sizeof want) == 0) return &it;
  std::printf("fwimg sprite error : cannot find item %s %s\n", main_type, sub_type);
  return nullptr;
}

void fwimg_item_close(const FwImgItem*) {}

uint64_t fwimg_item_length(const FwImgItem* item) {
  if (!item) {
    std::printf("fwimg sprite error : item is NULL\n");
    return 0;
  }
  return (uint64_t(item->datalenhi) << 32) | item->datalenlo;
}

int fwimg_item_check(const FwImgItem* item, size_t capacity) {
  if (!item || g_img.fd < 0) return -1;
  if (item->datalenhi != 0) {
    std::printf("fwimg sprite error : the item too big\n");
    return -1;
  }
  // The test below compares the offset first so that the subtraction cannot wrap: in a file of
  // 1000 bytes, offset 900 leaves 100, and a length of 200 is refused.
  const uint64_t len = item->datalenlo;
  // Rounds up: with an alignment of 1024, 1500 becomes 2048 and 1024 stays 1024. The rounded size
  // must fit because fwimg_item_read zero-fills up to it.
  const uint64_t rounded = (len + FWIMG_DATA_ALIGN - 1) / FWIMG_DATA_ALIGN * FWIMG_DATA_ALIGN;
  if (rounded > capacity) {
    std::printf("fwimg sprite error : buffer is smaller than data size\n");
    return -1;
  }
  // The padding up to the next 1024 bytes may be missing at the file's end; the data may not.
  if (item->offset > g_img.size || len > g_img.size - item->offset) {
    std::printf("fwimg sprite error : read item data failed (%llu bytes at %llu)\n",
                (unsigned long long)len, (unsigned long long)item->offset);
    return -1;
  }
  return 0;
}

// An empty item also returns 0, so callers cannot tell it from a failure by the result alone.
size_t fwimg_item_read(const FwImgItem* item, void* buf, size_t capacity) {
  if (fwimg_item_check(item, capacity) != 0) return 0;
  const uint64_t len = item->datalenlo;
  const uint64_t rounded = (len + FWIMG_DATA_ALIGN - 1) / FWIMG_DATA_ALIGN * FWIMG_DATA_ALIGN;
  if (!read_at(g_img.fd, buf, size_t(len), item->offset)) {
    std::printf("fwimg sprite error : read item data failed\n");
    return 0;
  }
  std::memset(static_cast<char*>(buf) + len, 0, size_t(rounded - len));
  return size_t(len);
}

int ota_get_partition_info(FwDlMap* map) {
  std::memset(map, 0, sizeof *map);
  const FwImgItem* item = fwimg_item_open("12345678", FWIMG_SUB_DLINFO);
  if (!item) return -1;
  const size_t n = fwimg_item_read(item, map, sizeof *map);
  fwimg_item_close(item);
  if (n == 0) {
    // A read that failed midway may have left part of the map filled in.
    std::memset(map, 0, sizeof *map);
    return -1;
  }
  // The count must fit both the array and the n bytes actually read; otherwise a short item would
  // pass off zeroed entries as parts.
  if (map->download_count > FWIMG_MAP_MAX_PARTS ||
      FWIMG_MAP_ENTRIES_AT + uint64_t(map->download_count) * sizeof(FwDlEntry) > n) {
    std::printf("fwimg sprite error : download map of %u parts does not fit %zu bytes\n",
                map->download_count, n);
    std::memset(map, 0, sizeof *map);
    return -1;
  }
  return 0;
}

void fwimg_dump_map(const FwDlMap* map) {
  const uint32_t count = std::min<uint32_t>(map->download_count, FWIMG_MAP_MAX_PARTS);
  std::printf("*************DOWNLOAD MAP DUMP************\n");
  std::printf("total download part %ud\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    const FwDlEntry& e = map->one_part_info[i];
    std::printf("download part[%u] name          :%s\n", i, name16(e.name, 16).c_str());
    std::printf("download part[%u] download file :%s\n", i, name16(e.dl_filename, 16).c_str());
    std::printf("download part[%u] verify file   :%s\n", i, name16(e.vf_filename, 16).c_str());
    std::printf("download part[%u] lenlo         :0x%x\n", i, e.lenlo);
    std::printf("download part[%u] addrlo        :0x%x\n", i, e.addrlo);
    std::printf("download part[%u] encrypt       :0x%x\n", i, e.encrypt);
    std::printf("download part[%u] verify        :0x%x\n", i, e.verify);
  }
}
