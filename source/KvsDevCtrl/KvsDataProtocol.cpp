// The settings key table and its write and read forms.
#include "KvsDevCtrl/KvsDataProtocol.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KvsDevCtrl/KvsJson.h"
#include "Setting/BbxConfig.h"
#include "dashcam/log.h"

namespace {

// Gives a row the same offset for reading and writing. The entry keeps the two apart so that one
// can be KVS_NO_LOCATION: write_item then skips the key, and read_row answers "-1".
#define KVS_ROW(kind, name, off, width) {kind, name, off, off, width}
// Includes the closing NUL that write_item keeps, so a written text holds at most 31 bytes.
constexpr int kOsdCustomWidth = 32;

}  // namespace

// Maps each key to a byte offset in BBX_CONFIG_INFO. The order of the rows is the order of keys in
// the replies. Rows may share a field, as hdr_f and hdr_r do at 91 and the two bit rates at 100:
// the key written last wins, and both read the same.
const KvsDataProtocolEntry KVS_Data_Protocol_Struct[KVS_DATA_PROTOCOL_COUNT] = {
    KVS_ROW(KVS_DATA_INT8, "speakervolume", 150, 1),
    KVS_ROW(KVS_DATA_INT8, "audiorec", 151, 1),
    KVS_ROW(KVS_DATA_INT32, "videobitrate_f", 100, 4),
    KVS_ROW(KVS_DATA_INT32, "videobitrate_r", 100, 4),
    KVS_ROW(KVS_DATA_INT8, "adas_ldws", 35, 1),
    KVS_ROW(KVS_DATA_INT8, "adas_fvma", 34, 1),
    KVS_ROW(KVS_DATA_INT8, "speedcam", 33, 1),
    KVS_ROW(KVS_DATA_INT32, "time_alarm", 210, 4),
    KVS_ROW(KVS_DATA_INT32, "daw_alert", 48, 4),
    KVS_ROW(KVS_DATA_INT8, "adas_spk", 32, 1),
    KVS_ROW(KVS_DATA_INT8, "speed_unit", 52, 1),
    KVS_ROW(KVS_DATA_INT8, "mem_assign", 29, 1),
    KVS_ROW(KVS_DATA_INT8, "fps_driving", 76, 1),
    KVS_ROW(KVS_DATA_INT8, "fps_parking", 77, 1),
    KVS_ROW(KVS_DATA_INT8, "sense_driving_impact", 78, 1),
    KVS_ROW(KVS_DATA_INT8, "sense_parking_impact", 79, 1),
    KVS_ROW(KVS_DATA_INT8, "sense_parking_motion_f", 80, 1),
    KVS_ROW(KVS_DATA_INT8, "sense_parking_motion_r", 81, 1),
    KVS_ROW(KVS_DATA_INT8, "low_battery", 145, 1),
    KVS_ROW(KVS_DATA_INT8, "cut_off", 147, 1),
    KVS_ROW(KVS_DATA_INT32, "security_led", 162, 4),
    KVS_ROW(KVS_DATA_INT32, "time_zone", 298, 4),
    KVS_ROW(KVS_DATA_INT32, "summer_time", 170, 4),
    KVS_ROW(KVS_DATA_INT8, "hdr_f", 91, 1),
    KVS_ROW(KVS_DATA_INT8, "hdr_r", 91, 1),
    KVS_ROW(KVS_DATA_INT8, "winter_setting", 146, 1),
    KVS_ROW(KVS_DATA_INT8, "wifi_speed", 215, 1),
    KVS_ROW(KVS_DATA_INT8, "overwrite_video", 306, 1),
    KVS_ROW(KVS_DATA_INT8, "osd_speed", 108, 1),
    KVS_ROW(KVS_DATA_INT32, "car_type", 483, 4),
    KVS_ROW(KVS_DATA_INT8, "drive_safety", 36, 1),
    KVS_ROW(KVS_DATA_INT32, "status_led", 166, 4),
    KVS_ROW(KVS_DATA_INT8, "mobilecam", 53, 1),
    KVS_ROW(KVS_DATA_INT8, "direction_r", 64, 1),
    KVS_ROW(KVS_DATA_INT32, "voice_connect_wifi", 366, 4),
    KVS_ROW(KVS_DATA_INT32, "voice_angle", 370, 4),
    KVS_ROW(KVS_DATA_INT32, "voice_record_status", 378, 4),
    KVS_ROW(KVS_DATA_INT32, "voice_event_p", 382, 4),
    KVS_ROW(KVS_DATA_INT8, "motor_type", 144, 1),
    KVS_ROW(KVS_DATA_INT8, "osd_format", 141, 1),
    KVS_ROW(KVS_DATA_INT8, "night_bright_r", 95, 1),
    KVS_ROW(KVS_DATA_STRING, "osd_custom", 109, kOsdCustomWidth),
};

// Moving or resizing mOsdCustom stops the build here; otherwise a string write could run into the
// neighbouring fields.
static_assert(offsetof(BBX_CONFIG_INFO, mOsdCustom) == 109 &&
              sizeof(BBX_CONFIG_INFO::mOsdCustom) == kOsdCustomWidth);

// Held by a writer from its edit of bbx_cfg_info_last until the commit, so that a reload cannot
// drop the edit. The functions in this file do not take it themselves.
std::mutex kvsSettingMutex;

int GetKvsDataProtocolCount() { return KVS_DATA_PROTOCOL_COUNT; }

// Reads optional spaces, one sign and then digits up to the first other character: " -12ab" gives
// -12. Null, empty and non-numeric texts give 0, so a caller cannot tell them from "0".
int32_t kvs_text_int(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t value = 0;  // wraps as a 32-bit field would
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + uint32_t(*p - '0');
  // Negated while still unsigned, so that "-2147483648" comes out right without a signed overflow.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

namespace {

uint8_t* field(BBX_CONFIG_INFO& rec, int32_t off) { return reinterpret_cast<uint8_t*>(&rec) + off; }

// Puts the value together byte by byte, low byte first, because offsets such as 483 are not
// aligned for an int32_t. store_i32 is the exact reverse.
int32_t load_i32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

void store_i32(uint8_t* p, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Exact, case-sensitive search; null for a missing name or one outside the table.
const KvsDataProtocolEntry* find_row(const char* name) {
  if (name == nullptr) return nullptr;
  for (const auto& row : KVS_Data_Protocol_Struct)
    if (std::strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

bool is_row(const KvsDataProtocolEntry& row, const char* name) {
  return std::strcmp(row.name, name) == 0;
}

// Type 1 items carry a number, the others a text. The range check and the write both go through
// here, so they judge the same value.
int32_t item_number(const KvsParamItem& item) {
  return item.type == 1 ? item.number : kvs_text_int(item.value);
}

// Keys whose value must name an entry the device knows: the zone picks the clock offset, and a
// zone outside the table would be stored beside the offset of the zone before it.
bool item_refused(const KvsParamItem& item) {
  // An item without a name is no reason to refuse the request, as write_item passes over it.
  if (item.name == nullptr) return false;
  const int32_t v = item_number(item);
  if (std::strcmp(item.name, "time_zone") == 0) return v < 0 || v > 38;
  if (std::strcmp(item.name, "summer_time") == 0) return v < 0 || v > 1;
  return false;
}

void write_item(const KvsParamItem& item) {
  const KvsDataProtocolEntry* row = find_row(item.name);
  // Unknown keys, such as a ts sent along, are skipped silently and the request still counts as
  // successful.
  if (row == nullptr || row->write_location == KVS_NO_LOCATION) return;
  uint8_t* p = field(bbx_cfg_info_last, row->write_location);
  // A number item carries no text: its value is used as the text's integer would be.
  const int32_t number = item_number(item);
  switch (row->kind) {
    case KVS_DATA_INT32:
      store_i32(p, number);
      BBX_PRINTF("<%s> ERROR! key=%s value=%d \n", __func__, row->name, load_i32(p));
      break;
    // Only the low byte is kept, so 257 is stored as 1. sense_parking_impact is stored one higher
    // than sent, "2" as 3, and read_row takes the one off again for the cloud.
    case KVS_DATA_INT8:
      // Unsigned: the integer's limit plus one is the byte's wrap, not an overflow.
      *p = uint8_t(is_row(*row, "sense_parking_impact") ? uint32_t(number) + 1u : uint32_t(number));
      BBX_PRINTF("<%s> ERROR! key=%s value=%d \n", __func__, row->name, *p);
      break;
    case KVS_DATA_STRING: {
      // Longer texts are cut to the field; the field always ends with its NUL after a write.
      const char* text = item.type == 1 || item.value == nullptr ? "" : item.value;
      const size_t n = strnlen(text, size_t(row->width - 1));
      // Clears the whole field first, so that nothing of a longer earlier text stays behind the
      // new one.
      std::memset(p, 0, size_t(row->width));
      std::memcpy(p, text, n);
      BBX_PRINTF("<%s> ERROR! key=%s value=%.*s \n", __func__, row->name, int(n), text);
      break;
    }
    default: break;
  }
}

// cJSON copies the text, so callers may pass a buffer on their stack; the new item then belongs to
// object.
void add_text(cJSON* object, const char* name, const char* text) {
  cJSON_AddItemToObject(object, name, cJSON_CreateString(text));
}

// Numbers go out as JSON strings. Sixteen bytes are enough for the longest, "-2147483648".
void add_int(cJSON* object, const char* name, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  add_text(object, name, text);
}

void read_row(cJSON* object, const KvsDataProtocolEntry& row, bool cloud) {
  if (row.read_location == KVS_NO_LOCATION) {
    add_text(object, row.name, "-1");
    return;
  }
  // Reads the committed record, while write_item changes bbx_cfg_info_last, so a new value shows
  // up only after a commit.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&bbx_cfg_info) + row.read_location;
  switch (row.kind) {
    case KVS_DATA_INT32: add_int(object, row.name, load_i32(p)); break;
    case KVS_DATA_INT8: {
      int value = *p;
      // Three keys have a cloud form that differs from the stored byte. Without the cloud flag
      // they go out as stored.
      if (cloud && is_row(row, "sense_parking_impact")) value -= 1;
      else if (cloud && is_row(row, "low_battery")) value = ChangeVoltageValue_to_app(value);
      else if (cloud && is_row(row, "cut_off")) value = ChangeCutOffTimeValue_to_app(value);
      add_int(object, row.name, value);
      break;
    }
    case KVS_DATA_STRING: {
      // A text may fill its whole field without a NUL: read it bounded by the field.
      char text[64] = {};
      // The copy is at most 32 bytes into a zeroed buffer of 64, so the text always ends with a
      // NUL.
      std::memcpy(text, p, strnlen(reinterpret_cast<const char*>(p), size_t(row.width)));
      add_text(object, row.name, text);
      break;
    }
    default: break;
  }
}

}  // namespace

// Works in two passes, first checking every item and then writing, so a refused value leaves
// bbx_cfg_info_last untouched. Returns -1 for a refusal or when the first object has no items. The
// commit to flash is left to the caller.
int set_WebValue_from_kvs(const KvsParams* params) {
  if (params == nullptr || params->objectNum < 1 || params->objects == nullptr ||
      params->objects[0].itemNum < 1)
    return -1;
  // A refused value refuses the whole request before anything is written.
  for (int o = 0; o < params->objectNum; ++o) {
    const KvsParamObject& obj = params->objects[o];
    for (int i = 0; i < obj.itemNum; ++i) {
      if (!item_refused(obj.items[i])) continue;
      BBX_PRINTF("<%s> refused: key=%s value=%d\n", __func__, obj.items[i].name,
                 item_number(obj.items[i]));
      return -1;
    }
  }
  // Items are written in the order sent, so of two keys for one field the later one stays: hdr_f
  // "0" followed by hdr_r "1" leaves 1.
  for (int o = 0; o < params->objectNum; ++o) {
    const KvsParamObject& obj = params->objects[o];
    for (int i = 0; i < obj.itemNum; ++i) write_item(obj.items[i]);
  }
  return 0;
}

void KvsReadAllCloud(cJSON* object) {
  for (int i = 0; i < GetKvsDataProtocolCount(); ++i)
    read_row(object, KVS_Data_Protocol_Struct[i], true);
}

// The same keys in the same order as for the cloud, but with the stored values unconverted: a
// sense_parking_impact of 3 is sent as "3" here and as "2" to the cloud.
void KvsReadAllBle(cJSON* object) {
  for (const auto& row : KVS_Data_Protocol_Struct) read_row(object, row, false);
}
