// The cloud agent's reports: device information, settings, status, recordings of the card's
// folders, cloud upload switches, the access point and the lane calibration. Each is a
// success reply whose "params" holds one object of string members.
#include <cjson/cJSON.h>
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Gps/gps.h"
#include "KvsDevCtrl/KvsCommands.h"
#include "KvsDevCtrl/KvsDevCtrl.h"
#include "KvsDevCtrl/KvsDataProtocol.h"
#include "KvsDevCtrl/KvsParamsUtil.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "Wifi/WebRequest.h"
#include "cloud/DriveLog/vexa_ai.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "dashcam/log.h"

using kvs::each_item;
using kvs::is;

namespace {

// The readers below address settings by byte offset into bbx_cfg_info, so moving or resizing a
// field of that struct silently changes what every fixed offset in these reports returns.
const uint8_t* record_bytes() { return reinterpret_cast<const uint8_t*>(&bbx_cfg_info); }

// Copies the four bytes out because an offset need not be a multiple of four (car_type sits at
// 483), where reading through an int32_t pointer would be undefined.
int32_t record_int(int offset) {
  int32_t v;
  std::memcpy(&v, record_bytes() + offset, sizeof v);
  return v;
}

// The text at offset, at most width bytes (it need not end with a NUL inside them).
void record_text(int offset, size_t width, char* out, size_t size) {
  const char* p = reinterpret_cast<const char*>(record_bytes() + offset);
  size_t n = strnlen(p, width);
  // Leaves room for the terminator, so the result always ends with a NUL. The size must be at
  // least 1, since size - 1 would wrap around at 0.
  if (n >= size) n = size - 1;
  std::memcpy(out, p, n);
  out[n] = '\0';
}

// cJSON copies the text, so callers may pass stack buffers and reuse them straight away. The new
// item belongs to the object and is freed with it.
void add_text(cJSON* o, const char* name, const char* text) {
  cJSON_AddItemToObject(o, name, cJSON_CreateString(text));
}

// Numbers go out as JSON strings, so 12 becomes "12". The longest long long takes 20 characters
// and a NUL, which fits the 24 bytes.
void add_int(cJSON* o, const char* name, long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", value);
  add_text(o, name, text);
}

// A reply under construction: {"respond","return":"success","error":"","params":[{...}]}.
struct Reply {
  cJSON* root;
  cJSON* object;
};

// Builds the common frame, and the handler then fills r.object. The command indexes
// KvsCommandNames directly, so it must be below KVS_CMD_COUNT.
Reply start(int command, const KvsParams* params) {
  Reply r{cJSON_CreateObject(), cJSON_CreateObject()};
  add_text(r.root, "respond", KvsCommandNames[command]);
  add_text(r.root, "return", "success");
  add_text(r.root, "error", "");
  cJSON* array = cJSON_CreateArray();
  // The object is hung into the tree while still empty. The root owns it from here on, so members
  // added later show up in the printed reply and it must not be deleted on its own.
  cJSON_AddItemToArray(array, r.object);
  cJSON_AddItemToObject(r.root, "params", array);
  char ts[64] = {};
  // Echoes the request's "ts" in the reply. If it occurs more than once the last one wins, it is
  // cut to 63 characters, and an empty or absent one adds no member.
  each_item(params, [&](const KvsParamItem& item) {
    if (is(item, "ts")) kvs::item_text(item, ts, sizeof ts);
  });
  if (ts[0] != '\0') add_text(r.object, "ts", ts);
  return r;
}

// Ends the reply's life: the whole tree is deleted whether or not printing worked, so neither
// r.root nor r.object may be used afterwards. The caller owns the returned text, which is null
// when printing failed.
char* finish(Reply& r) {
  char* text = cJSON_PrintUnformatted(r.root);
  cJSON_Delete(r.root);
  if (text == nullptr) BBX_PRINTF("Failed to print error\n");
  return text;
}

// Parameters other than "ts" are only logged (names only: values may be secrets).
void log_params(const char* func, const KvsParams* params) {
  each_item(params, [&](const KvsParamItem& item) {
    if (!is(item, "ts")) BBX_PRINTF("<%s> key=%s\n", func, item.name);
  });
}

// "VexaCam_<model>_<MAC suffix>".
void ap_name(char* out, size_t size, char* mac = nullptr) {
  char model[12] = {};
  record_text(0, 11, model, sizeof model);
  char mac_text[18] = {}, suffix[7] = {};
  kvsLink.macId(mac_text, suffix);
  // Copies the full 18 bytes whatever the length of the text, so a caller that passes mac must
  // provide a buffer of at least that size.
  if (mac != nullptr) std::memcpy(mac, mac_text, sizeof mac_text);
  std::snprintf(out, size, "VexaCam_%s_%s", model, suffix);
}

// The stored password may fill all 16 bytes without a NUL; the 17th byte of out holds the
// terminator.
void ap_password(char out[17]) { record_text(226, 16, out, 17); }

// Adds five slots read from two parallel tables: 4-byte codes from 314 and 4-byte integers from
// 334. Slot 2, for example, takes its code from 322 and its version from 342. Unused slots are
// still listed, so the array always has five entries.
void speedcam_info(cJSON* o) {
  cJSON* array = cJSON_CreateArray();
  for (int i = 0; i < 5; ++i) {
    cJSON* slot = cJSON_CreateObject();
    char code[5] = {};
    record_text(314 + 4 * i, 4, code, sizeof code);
    add_text(slot, "countrycode", code);
    add_int(slot, "version", record_int(334 + 4 * i));
    cJSON_AddItemToArray(array, slot);
  }
  cJSON_AddItemToObject(o, "speedcaminfo", array);
}

// The 12 bytes start at 354, directly behind the last version integer read by speedcam_info (350
// to 353).
void voice_version(cJSON* o) {
  char text[13] = {};
  record_text(354, 12, text, sizeof text);
  add_text(o, "voicever", text);
}

}  // namespace

// Works in thousandths of an hour, 183 per level, and rounds to the nearest hour by adding 1000
// when the remainder is 500 or more; the divisions then drop the rest. Level 100 gives 18300 and
// "00D 18H"; level 3 gives 549, raised to 1549, and "00D 01H". From 24000 on, one day is split
// off: level 200 gives 36600, raised to 37600, and "01D 13H".
void KvsAuxBattDuration(int level, char out[16]) {
  int a = 183 * level;
  if (a % 1000 >= 500) a += 1000;
  if (a > 23999)
    std::snprintf(out, 16, "01D %d%dH", (a - 24000) / 10000, ((a - 24000) % 10000) / 1000);
  else
    std::snprintf(out, 16, "00D %d%dH", a / 10000, (a % 10000) / 1000);
}

char* proc_KvsGetInformation(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  {
    // Under the settings lock: a reload between another writer's edit and its commit would
    // throw that edit away.
    std::lock_guard lock(kvsSettingMutex);
    ReloadSetting(SETTING_FLASH_PATH);
  }
  log_params(__func__, params);
  Reply r = start(KVS_CMD_GETINFORMATION, params);
  cJSON* o = r.object;
  add_text(o, "name", "zariv");
  add_text(o, "company", "VEXA");
  add_text(o, "model", "ZR50NET_(EN)");
  // Exactly fits one major digit, two minor and three patch digits with the dots and the NUL, as
  // in "1.02.003". Longer numbers are cut at the end by snprintf.
  char version[9];
  std::snprintf(version, sizeof version, "%01d.%02d.%03d", int(bbx_cfg_info.mVersionMajor),
                int(bbx_cfg_info.mVersionMinor), int(bbx_cfg_info.mVersionPatch));
  add_text(o, "version", version);
  char language[5] = {};
  record_text(310, 4, language, sizeof language);
  add_text(o, "language", language);
  add_text(o, "osversion", "Linux 4.9.118");
  int channels = 0;
  // Counts presence flags rather than adding them up, so any nonzero flag value counts as one
  // channel.
  for (int i = 0; i < 3; ++i) channels += devicestatus.mCamPresent[i] != 0 ? 1 : 0;
  add_int(o, "vchannels", channels);
  add_text(o, "protocol", "WebRTC");
  char ssid[64], mac[18];
  ap_name(ssid, sizeof ssid, mac);
  add_text(o, "macaddress", mac);
  add_int(o, "speedcamver", record_int(334));
  add_text(o, "ssid", ssid);
  char password[17];
  ap_password(password);
  add_text(o, "netpasswd", password);
  int start_time = 0, end_time = 0;
  AiEventCounts counts{};
  // Zero means the park times were found. The events between them are counted only while mParking
  // is 0; during parking the times are reported with all counts at zero. A failed count is reset
  // so that no partly filled values are reported, and without park times both times are sent as 0.
  if (kvsLink.parkTimes(&start_time, &end_time) == 0) {
    if (devicestatus.mParking == 0 && kvsLink.aiEventCounts(start_time, end_time, &counts) != 0)
      counts = AiEventCounts{};
  } else {
    start_time = end_time = 0;
  }
  add_int(o, "startparktime", start_time);
  add_int(o, "endparktime", end_time);
  cJSON* events = cJSON_CreateArray();
  // Regroups the flat count array into nine objects of three values: entry j takes indexes j * 3
  // to j * 3 + 2, so the last one reads 24 to 26.
  for (int j = 0; j < 9; ++j) {
    cJSON* dir = cJSON_CreateObject();
    add_int(dir, "val0", counts.count[j * 3 + 0]);
    add_int(dir, "val1", counts.count[j * 3 + 1]);
    add_int(dir, "val2", counts.count[j * 3 + 2]);
    cJSON_AddItemToArray(events, dir);
  }
  cJSON_AddItemToObject(o, "aievtval", events);
  speedcam_info(o);
  voice_version(o);
  add_int(o, "car_type", record_int(483));
  return finish(r);
}

char* proc_KvsCmdGetConfigration(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  log_params(__func__, params);
  Reply r = start(KVS_CMD_GETCONFIGURATION, params);
  // The settings are added to the same object that start has already placed in "params", next to
  // an echoed "ts".
  KvsReadAllCloud(r.object);
  return finish(r);
}

char* proc_KvsCmdGetStatus(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  log_params(__func__, params);
  WEB_STATUS_MSG_DATA web{};
  // Takes the web interface's status values once, so the members below that come from web belong
  // to the same snapshot.
  Fill_Web_Status(&web);
  Reply r = start(KVS_CMD_GETSTATUS, params);
  cJSON* o = r.object;
  add_int(o, "recmode", web.record_state);
  add_int(o, "gpsstatus", gGpsData.status);
  add_int(o, "voltage", web.battery_volt);
  add_int(o, "temperature", web.core_temp);
  add_int(o, "g_sensor_x", web.gsensor[0]);
  add_int(o, "g_sensor_y", web.gsensor[1]);
  add_int(o, "g_sensor_z", web.gsensor[2]);
  add_int(o, "rearcam", devicestatus.mCamPresent[1]);
  add_int(o, "degree", 99);
  add_int(o, "speedcamver", record_int(24));
  char ssid[64];
  ap_name(ssid, sizeof ssid);
  add_text(o, "ssid", ssid);
  add_int(o, "drivemode", devicestatus.mParking);
  speedcam_info(o);
  voice_version(o);
  add_int(o, "auxbatt_status", web.aux_battery);
  // Without an auxiliary battery the level is forced to 0, here and for the duration below, which
  // then reads "00D 00H".
  add_int(o, "auxbatt_level", web.aux_battery != 0 ? web.aux_level : 0);
  char duration[16];
  KvsAuxBattDuration(web.aux_battery != 0 ? web.aux_level : 0, duration);
  add_text(o, "auxbatt_duration", duration);
  // Coordinates are sent as whole hundred-thousandths, with further digits cut off rather than
  // rounded: 37.123456 becomes "3712345".
  add_int(o, "gps_latitude", static_cast<long long>(gGpsData.latitude * 100000));
  add_int(o, "gps_longitude", static_cast<long long>(gGpsData.longitude * 100000));
  add_int(o, "gps_speed", gGpsData.speed);
  // One buffer serves both 32-byte fields plus a NUL; reusing it is fine because add_text has
  // copied the first value by then.
  char text[33];
  record_text(500, 32, text, sizeof text);
  add_text(o, "connect_ap_id", text);
  record_text(532, 32, text, sizeof text);
  add_text(o, "connect_ap_password", text);
  return finish(r);
}

char* proc_KvsCmdGetFileList(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  static const char* const folders[5] = {"/mnt/extsd/normal/", "/mnt/extsd/event/",
                                         "/mnt/extsd/motion/", "/mnt/extsd/parking/",
                                         "/mnt/extsd/camcorder/"};
  // Without a single item there is no folder choice to act on, so the request gets a "fail" reply
  // that echoes its params.
  if (!kvs::has_params(params))
    return createRespondfromParams(KvsCommandNames[KVS_CMD_GETFILELIST], "fail",
                                   "Unable to check params item", params);
  // The type is a bit mask over folders, bit i selecting folders[i]: 5 lists normal (bit 0) and
  // motion (bit 2) as path0, list0, path2 and list2. If it is missing or 0, the reply is still a
  // success but carries no paths or lists.
  int type = 0, thumb = 0;
  each_item(params, [&](const KvsParamItem& item) {
    if (is(item, "type")) type = kvs::item_int(item) & 0xFF;
    else if (is(item, "thumb")) thumb = kvs::item_int(item) & 0xFF;
    else if (!is(item, "ts")) kvs::log_unknown(__func__, item);
  });
  Reply r = start(KVS_CMD_GETFILELIST, params);
  for (int i = 0; i < 5; ++i) {
    if ((type >> i & 1) == 0) {
      BBX_PRINTF("[%s] [%d] Directory type is not applicable!\n", __func__, i);
      continue;
    }
    char name[16];
    std::snprintf(name, sizeof name, "path%d", i);
    add_text(r.object, name, folders[i]);
    cJSON* list = cJSON_CreateArray();
    // A folder that cannot be opened lists nothing.
    if (DIR* dir = opendir(folders[i]); dir != nullptr) {
      // Lists every entry by its bare name, subdirectories included, without descending into them
      // and in whatever order the file system returns them.
      while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        cJSON* entry = cJSON_CreateObject();
        add_text(entry, "filename", e->d_name);
        if (thumb == 0) {
          add_text(entry, "thumbsize", "0");
          add_text(entry, "thumbdata", "");
        } else {
          BBX_PRINTF("[%s] [%d]  <Exception!> ThumbType = 1 \n", __func__, i);
        }
        cJSON_AddItemToArray(list, entry);
      }
      closedir(dir);
    }
    std::snprintf(name, sizeof name, "list%d", i);
    // Added even when the folder could not be opened, so each selected path has a matching list,
    // possibly empty.
    cJSON_AddItemToObject(r.object, name, list);
  }
  char* text = finish(r);
  // finish has already freed the tree, so this falls back to a much smaller reply without params.
  if (text == nullptr)
    return createRespondfromParams(KvsCommandNames[KVS_CMD_GETFILELIST], "fail", "", nullptr);
  BBX_PRINTF("json message size :%zu\n", std::strlen(text));
  return text;
}

char* proc_KvsCmdGetCloudConfigreation(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  log_params(__func__, params);
  static const char* const names[7] = {"eventupload", "driveeventupload", "parkeventupload",
                                       "usereventupload", "uploadfront", "uploadrear",
                                       "uploadinside"};
  Reply r = start(KVS_CMD_GETCLOUDCONFIGURATION, params);
  // Names and switches are paired by position, so names must keep the order of mCloudUpload; index
  // 2, for instance, is "parkeventupload".
  for (int i = 0; i < 7; ++i) add_int(r.object, names[i], bbx_cfg_info.mCloudUpload[i]);
  return finish(r);
}

char* proc_KvsCmdGetNetwork(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  log_params(__func__, params);
  Reply r = start(KVS_CMD_GETNETWORK, params);
  // Uses the same helpers as the device information reply, so both report the same access point
  // name and password.
  char ssid[64], password[17];
  ap_name(ssid, sizeof ssid);
  ap_password(password);
  add_text(r.object, "id", ssid);
  add_text(r.object, "password", password);
  return finish(r);
}

char* proc_KvsCmdLDWSCalibreationGet(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  log_params(__func__, params);
  Reply r = start(KVS_CMD_LDWSLINEGET, params);
  add_text(r.object, "width", "2560");
  add_text(r.object, "height", "1440");
  add_text(r.object, "horizon-y", "0");
  // Only bonnet-y and center-x come from the settings record; the frame size and horizon above are
  // fixed texts.
  add_int(r.object, "bonnet-y", record_int(44));
  add_int(r.object, "center-x", record_int(40));
  return finish(r);
}
