// Reader of the firmware image: header, item table, item data and the download map. One image
// is open at a time (process-wide), as the update thread is the only user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Boot/fwimg_raw.h"

// Opens the image at path and reads its header and item table. 0, or -1 (logged "fwimg sprite
// error: ...") when the file cannot be opened or read, the magic is bad, or the item table
// does not lie within the file. An image still open is closed first.
int ota_open_firmware(const char* path);
// 0, or -1 when no image is open.
int ota_close_firmware();

// The first item whose 16-character sub-type equals sub_type, or nullptr ("cannot find item"
// with both names). The handle stays valid until the image is closed.
const FwImgItem* fwimg_item_open(const char* main_type, const char* sub_type);
void fwimg_item_close(const FwImgItem* item);
// The item's length (both words), 0 without a handle.
uint64_t fwimg_item_length(const FwImgItem* item);
// 0 when the item can be read into capacity bytes: high length word 0, the rounded length
// within the capacity, the data within the file. -1 otherwise (logged).
int fwimg_item_check(const FwImgItem* item, size_t capacity);
// Reads the item's data into buf (capacity bytes), zero-padded to a multiple of 1024. Returns
// the data bytes read, or 0 when the high length word is set, the rounded length exceeds the
// capacity, the data does not lie within the file, or the read fails. Nothing is read then.
size_t fwimg_item_read(const FwImgItem* item, void* buf, size_t capacity);

// Reads the download map into *map (cleared first). 0, or -1 when the map item is missing or
// unreadable, or its part count does not fit the buffer (the map is left zeroed then).
int ota_get_partition_info(FwDlMap* map);
// Prints the map (its count bounded by the buffer).
void fwimg_dump_map(const FwDlMap* map);
