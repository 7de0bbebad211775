// The settings keys that the phone app (BLE) and the cloud agent read and write by name: one
// table of 42 rows, each naming one field of the settings record.
#pragma once

#include <cstdint>
#include <mutex>

struct KvsParams;
struct cJSON;

enum : uint8_t { KVS_DATA_INT32 = 0, KVS_DATA_INT8 = 1, KVS_DATA_STRING = 2 };

inline constexpr int KVS_NO_LOCATION = -1;

// One key. Locations are byte offsets into bbx_cfg_info (read) and bbx_cfg_info_last (write);
// width is the field's size in bytes (4, 1, or the text field's size with its NUL).
struct KvsDataProtocolEntry {
  uint8_t kind;
  char name[35];
  int32_t read_location;
  int32_t write_location;
  int32_t width;
};

inline constexpr int KVS_DATA_PROTOCOL_COUNT = 42;
extern const KvsDataProtocolEntry KVS_Data_Protocol_Struct[KVS_DATA_PROTOCOL_COUNT];

int GetKvsDataProtocolCount();

// Held by every writer of this unit across "change the working copy + CommitSetting", so that
// one writer's commit never stores another's half-written change.
extern std::mutex kvsSettingMutex;

// Writes every known key of every object of *params into bbx_cfg_info_last, in request order;
// unknown keys are ignored. -1 without params, when the first object has no item, or when a
// value is refused (a time zone outside the table, summer time other than 0 or 1): nothing is
// written then. Else 0.
// Does not commit; the caller holds kvsSettingMutex across the write and its commit.
int set_WebValue_from_kvs(const KvsParams* params);

// Adds the 42 keys, in table order, as JSON strings read from bbx_cfg_info. The cloud form
// shows "sense_parking_impact" one lower than stored and converts "low_battery" and "cut_off"
// to the app's numbering; the BLE form shows every stored value as it is.
void KvsReadAllCloud(cJSON* object);
void KvsReadAllBle(cJSON* object);

// The leading decimal integer of a text (blanks and a sign allowed), 0 when there is none;
// wraps to 32 bits as the record's fields do.
int32_t kvs_text_int(const char* text);
