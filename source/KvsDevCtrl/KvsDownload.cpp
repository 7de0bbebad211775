// Firmware, speed-camera database and voice-file downloads for the cloud agent: the request
// is checked and answered at once, a thread fetches the file over HTTPS into a temporary name
// on the card, checks it and only then renames it over the old file, reporting each step.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <strings.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "KvsDevCtrl/KvsCommands.h"
#include "KvsDevCtrl/KvsDevCtrl.h"
#include "KvsDevCtrl/KvsParamsUtil.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "Wifi/WebRequest.h"
#include "cloud/Cloud/uploadmanager.h"
#include "dashcam/log.h"

// Carries a download from request to installed file, one at a time. The three handlers call
// new_download, which collects the parameters, refuses what does not fit, claims the downloading
// flag and starts a detached thread with its own copy of the record. kvs_file_download_proc owns
// that copy: it fetches, checks and renames the file, then frees the copy and clears the flag.
// SendFileDownloadStatus reports to the agent along the way, so the handlers return null instead
// of a reply. kvs_download_data points to the record during the transfer and is null again before
// the record is freed.
std::atomic<KVS_FILE_DOWNLOAD_DATA*> kvs_download_data{nullptr};

namespace {

constexpr char kCardDir[] = "/mnt/extsd";
// Files are checked in pieces of this size, so memory use does not grow with the file.
constexpr size_t kCrcBlock = 64 * 1024;

// One download at a time: set by the handler that starts one, cleared by its thread's end.
std::atomic<bool> downloading{false};

// An empty text passes, so callers test for that themselves.
bool safe_chars(std::string_view s) {
  for (const char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
      return false;
  return true;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool https_url(const char* url) {
  static const char kScheme[] = "https://";
  return strncasecmp(url, kScheme, sizeof kScheme - 1) == 0 && url[sizeof kScheme - 1] != '\0';
}

}  // namespace

bool KvsDownloadNameAllowed(int command, const char* name) {
  if (name == nullptr) return false;
  const std::string_view n = name;
  // 255 is also the limit used when the thread builds the target path, so an accepted name is
  // never cut there. Without a slash the name stays directly in the card's folder.
  if (n.empty() || n.size() > 255 || n.front() == '.' || !safe_chars(n) ||
      n.find("..") != std::string_view::npos)
    return false;
  switch (command) {
    case KVS_CMD_NEWFIRMWARE:
      // "_FW.bin" has 7 characters, so at least one more must stand before it.
      return n == "firmware.bin" || (n.size() > 7 && ends_with(n, "_FW.bin"));
    case KVS_CMD_NEWBINARYFILE: return n == "speedcam.bin" || n == "speedcam.tar.gz";
    case KVS_CMD_NEWVOICEFILE:
      // "Voice" and ".tar" make 9 characters; asking for more than 9 requires something between
      // them.
      return n == "package.tar" || (n.size() > 9 && n.substr(0, 5) == "Voice" && ends_with(n, ".tar"));
    default: return false;
  }
}

// Already true while the start is being reported, before the thread exists.
bool KvsDownloadRunning() { return downloading; }

// Shifting by 20 turns MiB into bytes, so 128 becomes 134217728. A command that is not a download
// gets 0.
int64_t KvsDownloadMaxBytes(int command) {
  // Well above the largest file of each kind, far below what would fill the card.
  switch (command) {
    case KVS_CMD_NEWFIRMWARE: return int64_t(128) << 20;
    case KVS_CMD_NEWBINARYFILE: return int64_t(64) << 20;
    case KVS_CMD_NEWVOICEFILE: return int64_t(32) << 20;
    default: return 0;
  }
}

// Can be chained: start with 0 and pass each result in for the next block, as the inversion on
// entry undoes the one on exit. It is the CRC-32 of zip and gzip; "123456789" gives 0xCBF43926.
uint32_t kvs_crc32(uint32_t crc, const uint8_t* data, size_t size) {
  // Built once, on the first call; C++ makes other threads wait until this static is ready.
  static const auto table = [] {
    struct T {
      uint32_t v[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One step per bit, lowest bit first, which is why the polynomial appears in its reflected
      // form.
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table.v[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Gives 0 when the CRC matches, -1 when the file could not be read and -2 when the CRC differs.
int file_crc_check(const char* path, const char* expected) {
  BBX_PRINTF("<%s> start\n", __func__);
  timeval t0{};
  gettimeofday(&t0, nullptr);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  auto* buffer = static_cast<uint8_t*>(std::malloc(kCrcBlock));
  if (buffer == nullptr) {
    close(fd);
    return -1;
  }
  uint32_t crc = 0;
  bool failed = false;
  for (;;) {
    const ssize_t n = read(fd, buffer, kCrcBlock);
    // A read error is kept apart from the end of the file (0); otherwise a half-read file would be
    // reported as a mismatch.
    if (n < 0) failed = true;
    if (n <= 0) break;
    crc = kvs_crc32(crc, buffer, size_t(n));
  }
  std::free(buffer);
  close(fd);
  if (failed) return -1;
  const char* text = expected != nullptr ? expected : "";
  // The expected value may be written in either base and one match is enough: for a CRC of 16,
  // "16" matches as decimal, "10" and "0x10" as hex.
  const unsigned long decimal = std::strtoul(text, nullptr, 10);
  const unsigned long hex = std::strtoul(text, nullptr, 16);  // takes an optional "0x"
  BBX_PRINTF("CRC 0x%x\n", crc);
  BBX_PRINTF("CrcValue [%s], CrcRecValue [%u]\n", text, crc);
  if (decimal == crc || hex == crc) {
    timeval t1{};
    gettimeofday(&t1, nullptr);
    BBX_PRINTF("CRC OK\n");
    BBX_PRINTF("end_time :%f seconds\n",
               double(t1.tv_sec - t0.tv_sec) + double(t1.tv_usec - t0.tv_usec) / 1e6);
    return 0;
  }
  BBX_PRINTF("CRC error\n");
  return -2;
}

void SendFileDownloadStatus(const KVS_FILE_DOWNLOAD_DATA* req, const char* ret, const char* error,
                            const char* status, int progress) {
  if (req == nullptr || ret == nullptr || error == nullptr || status == nullptr) return;
  // The command is used as an index into KvsCommandNames just below.
  if (req->command < 0 || req->command >= KVS_CMD_COUNT) return;
  cJSON* root = cJSON_CreateObject();
  cJSON_AddItemToObject(root, "respond", cJSON_CreateString(KvsCommandNames[req->command]));
  cJSON_AddItemToObject(root, "return", cJSON_CreateString(ret));
  cJSON_AddItemToObject(root, "error", cJSON_CreateString(error));
  cJSON* array = cJSON_CreateArray();
  cJSON* o = cJSON_CreateObject();
  // The record's texts are NUL-terminated by the handler; bound them all the same.
  auto add = [&](const char* name, const char* text, size_t width) {
    // width must not exceed 256, so that the last byte of buf stays the NUL.
    char buf[257] = {};
    std::memcpy(buf, text, strnlen(text, width));
    cJSON_AddItemToObject(o, name, cJSON_CreateString(buf));
  };
  // The time stamp is echoed only if the request had one; the other fields are sent even when
  // empty.
  if (req->ts[0] != '\0') add("ts", req->ts, sizeof req->ts);
  add("url", req->url, sizeof req->url);
  add("filename", req->filename, sizeof req->filename);
  add("crc", req->crc, sizeof req->crc);
  add("status", status, 64);
  char percent[16];
  std::snprintf(percent, sizeof percent, "%d", progress);
  cJSON_AddItemToObject(o, "progress", cJSON_CreateString(percent));
  cJSON_AddItemToArray(array, o);
  cJSON_AddItemToObject(root, "params", array);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text != nullptr) {
    char session[sizeof req->session + 1] = {};
    std::memcpy(session, req->session, strnlen(req->session, sizeof req->session));
    // Progress steps may be dropped when the agent is behind; a start or an end may not.
    KvsJsonSend(req->command, session, text, std::strcmp(status, "downloading") == 0);
    std::free(text);
  }
  // Spaces the reports by 100 ms. The wait falls on the caller, be it the handler or the
  // transfer's progress callback.
  kvsLink.sleepMs(100);
}

// user is the record that the thread handed to the transfer together with this callback.
void file_download_progress(void* user, int percent) {
  SendFileDownloadStatus(static_cast<const KVS_FILE_DOWNLOAD_DATA*>(user), "success", "",
                         "downloading", percent);
}

namespace {

void download_end_fail(const KVS_FILE_DOWNLOAD_DATA* req, const char* error) {
  SendFileDownloadStatus(req, "fail", error, "downloadend", 0);
}

}  // namespace

// Takes ownership of arg, a malloc'd record, and frees it at the end on success and failure alike.
void* kvs_file_download_proc(void* arg) {
  auto* req = static_cast<KVS_FILE_DOWNLOAD_DATA*>(arg);
  SendFileDownloadStatus(req, "success", "", "downloading", 0);
  char path[300], tmp[300];
  std::snprintf(path, sizeof path, "%s/%.255s", kCardDir, req->filename);
  // A fresh temporary name beside the target: the good file stays as it is until the new one
  // has arrived whole and passed its check.
  std::snprintf(tmp, sizeof tmp, "%s/.kvsdl_XXXXXX", kCardDir);
  // mkstemp creates the file, so the name cannot collide with an existing one. The descriptor is
  // closed at once because the transfer works with the name.
  const int fd = mkstemp(tmp);
  bool ok = fd >= 0;
  if (fd >= 0) close(fd);
  kvs_download_data = req;
  // The URL may carry access tokens: it is not logged.
  if (ok) ok = Cloud_File_Download_With(req->url, tmp, file_download_progress, req,
                                              KvsDownloadMaxBytes(req->command)) > 0;
  // Reached when the temporary file could not be created or the transfer's result was not above 0.
  // The unlink is skipped in the first case, as there is nothing to remove.
  if (!ok) {
    if (fd >= 0) unlink(tmp);
    download_end_fail(req, "download_error");
    BBX_PRINTF("File Download Fail : FilePath[%s]\n", path);
  } else {
    // Firmware and voice files are compared with the request's crc; for the database crc stays 0
    // and the rename follows directly. The same flag decides about the reboot further down.
    const bool checked = req->command == KVS_CMD_NEWFIRMWARE || req->command == KVS_CMD_NEWVOICEFILE;
    const int crc = checked ? file_crc_check(tmp, req->crc) : 0;
    if (crc != 0) {
      unlink(tmp);
      BBX_PRINTF("File Crc FAil : FilePath[%s]: CrcRet[%d]\n", path, crc);
      download_end_fail(req, "crc_error");
    } else if (rename(tmp, path) != 0) {
      unlink(tmp);
      BBX_PRINTF("File Download Fail : FilePath[%s] (rename)\n", path);
      download_end_fail(req, "download_error");
    } else {
      // Flushes the new file and its name to the card before success is reported and a reboot can
      // follow.
      sync();
      SendFileDownloadStatus(req, "success", "", "downloadend", 100);
      BBX_PRINTF("File Download Success : FilePath[%s]\n", path);
      // While parked the file is installed without a reboot.
      if (checked && devicestatus.mParking == 0) {
        SendFileDownloadStatus(req, "success", "", "reboot", 100);
        BBX_PRINTF("<%s> REBOOT!!\n", __func__);
        // Sent after the "reboot" status, so that the agent is told first.
        kvs::to_hub(85);
      } else if (req->command == KVS_CMD_NEWBINARYFILE) {
        webLink.updateSpeedCamDb();
        CommitSetting();
      }
    }
  }
  // The order matters: the shared pointer is cleared before the record is freed, so it never
  // points to freed memory, and the flag falls last, so a new download cannot start while this one
  // still uses either.
  kvs_download_data = nullptr;
  std::free(req);
  downloading = false;
  return nullptr;
}

// The caller must have claimed the downloading flag. When no thread can be started this function
// clears it; otherwise the thread does.
int StartFileDownlooadThread(KVS_FILE_DOWNLOAD_DATA data) {
  BBX_PRINTF("<%s> start\n", __func__);
  auto* copy = static_cast<KVS_FILE_DOWNLOAD_DATA*>(std::malloc(sizeof data));
  if (copy == nullptr) {
    BBX_PRINTF("KVS_FILE_DOWNLOAD_DATA malloc is fail!\n");
    download_end_fail(&data, "download_error");
    downloading = false;
    return -1;
  }
  *copy = data;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins the thread, so it must release its own resources when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, kvs_file_download_proc, copy);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    BBX_PRINTF("<%s> download thread not started (%d)\n", __func__, rc);
    // No thread took the copy over, so it is freed here, and the report uses the caller's data
    // instead.
    std::free(copy);
    download_end_fail(&data, "download_error");
    downloading = false;
    return -1;
  }
  pthread_setname_np(thread, "KVS_Download");
  BBX_PRINTF("<%s> end\n", __func__);
  return 0;
}

namespace {

// The result is null on all paths, because the answers have been sent from here already.
char* new_download(int command, const KvsParams* params, const KVS_SESSION_BLOCK* session) {
  if (!kvs::has_params(params)) {
    kvs::send_reply(command, session,
                    createRespondfromParams(KvsCommandNames[command], "fail",
                                            "Unable to check params item", params));
    return nullptr;
  }
  KVS_FILE_DOWNLOAD_DATA req{};
  bool too_long = false;
  // item_text cuts the text to the field, so the original length is tested as well. A length equal
  // to size is already too long, since the NUL needs a byte.
  auto take = [&](const KvsParamItem& item, char* field, size_t size) {
    kvs::item_text(item, field, size);
    if (item.type == 0 && item.value != nullptr && std::strlen(item.value) >= size)
      too_long = true;
  };
  kvs::each_item(params, [&](const KvsParamItem& item) {
    if (kvs::is(item, "url")) take(item, req.url, sizeof req.url);
    else if (kvs::is(item, "filename")) take(item, req.filename, sizeof req.filename);
    else if (kvs::is(item, "crc")) take(item, req.crc, sizeof req.crc);
    else if (kvs::is(item, "ts")) take(item, req.ts, sizeof req.ts);
    else kvs::log_unknown(__func__, item);
  });
  req.command = command;
  if (session != nullptr)
    std::memcpy(req.session, session->session, strnlen(session->session, sizeof req.session - 1));
  // A cut URL or name would fetch or write something else than was asked for.
  const char* refused = nullptr;
  // The flag is claimed in the last test, so a request refused for another reason leaves it alone.
  // exchange sets it and returns the old value in one step, so of two simultaneous requests just
  // one goes on.
  if (too_long) refused = "parameter too long";
  else if (!https_url(req.url)) refused = "not an https URL";
  else if (!KvsDownloadNameAllowed(command, req.filename)) refused = "file name not allowed";
  else if (downloading.exchange(true)) refused = "a download is running";
  if (refused != nullptr) {
    BBX_PRINTF("<%s> download refused: %s\n", __func__, refused);
    // The agent receives the general "download_error"; the exact reason is in the log.
    SendFileDownloadStatus(&req, "fail", "download_error", "downloadstart", 0);
    return nullptr;
  }
  // Sent before the thread exists, so "downloadstart" comes ahead of the thread's first
  // "downloading".
  SendFileDownloadStatus(&req, "success", "", "downloadstart", 0);
  // The result can be ignored: a failed start has been reported and the flag cleared inside the
  // call.
  StartFileDownlooadThread(req);
  return nullptr;
}

}  // namespace

char* proc_KvsCmdNewFirmware(const KvsParams* params, const KVS_SESSION_BLOCK* session) {
  // Runs before the request is checked, so the app watchdog is stopped for a refused firmware
  // request too.
  StopAppKeepAliveMonitoring();
  return new_download(KVS_CMD_NEWFIRMWARE, params, session);
}

char* proc_KvsCmdNewBinary(const KvsParams* params, const KVS_SESSION_BLOCK* session) {
  return new_download(KVS_CMD_NEWBINARYFILE, params, session);
}

char* proc_KvsCmdNewVoice(const KvsParams* params, const KVS_SESSION_BLOCK* session) {
  return new_download(KVS_CMD_NEWVOICEFILE, params, session);
}
