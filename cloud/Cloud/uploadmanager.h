// The cloud REST client: push events, heartbeats and parking trips as JSON posts, the trip CSV
// and event videos as multipart uploads, and file downloads, each one blocking libcurl transfer
// over HTTPS with the service's certificate verified. Also the event-video upload ring and its
// thread "CLD_EvtFileUp".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cloud/Cloud/cloud_push_data.h"

// 1 while the service accepts this device (set by a 200 to a push event or a heartbeat).
extern std::atomic<int> g_bRegisterDevice;
// Set whenever the service says the device is not registered; the BLE manager clears it.
extern std::atomic<int> g_bResetRegisterDevice;

// 0 when the service took or refused the record for good (2xx, "not registered device", other
// 4xx), the libcurl error code when the transfer failed, the HTTP status when the answer leaves
// the record to be sent again (5xx, 3xx), -1 when the request was not built.
int Cloud_Push_Json_Data_By_Post(int send_time, const CloudPushData* record);
// 1 on HTTP 200, else 0 (also when refused before any transfer).
int Cloud_Heartbeat_Data_By_Post(int time, double latitude, double longitude);
int Cloud_Parking_Trip_Data_By_Post(int start, int end, int latitude, int longitude);
// The trip CSV "/tmp/<name>"; the file is removed whatever the outcome.
int Cloud_CSV_File_Upload_By_Post(const char* name);
int Cloud_Event_File_Upload_By_Post(const char* path);
// Into path (emptied first, kept after a failure); progress in percent to the callback.
// 1 on HTTP 200 with the whole file, else 0. A download ends as failed when it outgrows its
// bound (the announced length, else max_bytes; an announced length above max_bytes is refused
// at once), outlasts its deadline (cloudEndpoint.download_base_s plus that bound at
// cloudEndpoint.download_min_rate) or stays below CLOUD_DOWNLOAD_FLOOR for
// cloudEndpoint.download_floor_window_s.
inline constexpr int64_t CLOUD_DOWNLOAD_MAX = int64_t(128) << 20;  // any kind of file
// Bytes/s. An eighth of the weak mobile link the deadline is made for (8 KiB/s): such a link
// dips for seconds, not for a whole minute at an eighth of its rate, so a real transfer is not
// cut; a peer that sends less for a minute frees the one download slot within that minute
// instead of after hours. Far above libcurl's stall rule (1 byte/s), which a trickle passes.
inline constexpr long CLOUD_DOWNLOAD_FLOOR = 1024;
int Cloud_File_Download(const char* url, const char* path, void (*progress)(int percent));
// The same with a callback that gets its caller's own data, so that transfers running at once
// never report each other's progress, and the bound of the kind of file fetched.
int Cloud_File_Download_With(const char* url, const char* path,
                             void (*progress)(void* user, int percent), void* user,
                             int64_t max_bytes);

// Heap texts (free them) or nullptr when an element cannot be made.
char* Create_Json_Data_By_Push_Data(int send_time, const CloudPushData* record);
char* Create_Json_Data_By_Heartbeat(int time, double latitude, double longitude);
char* Create_Json_Data_By_Parking_Trip_Data(int start, int end, int latitude, int longitude);

// The response of one request: what libcurl delivers, headers included, NUL-terminated. The
// client reads only the status and the refusal text, so at most CLOUD_ANSWER_KEEP bytes are
// kept; the callback then stops the transfer and sets `cut`, and the answer counts as read.
inline constexpr size_t CLOUD_ANSWER_KEEP = 64 * 1024;
struct CloudResponse {
  char* text;
  size_t size;
  bool cut = false;
  size_t capacity = 0;  // bytes allocated at text; grows by doubling, so pieces cost linear time
};
size_t Write_Memory_Callback(void* data, size_t size, size_t count, void* response);
size_t write_data(void* data, size_t size, size_t count, void* file);

// What the client reads from a response text: the status of its last status line (0 when none)
// and whether the service says the device is not registered.
struct CloudAnswer {
  int status;
  bool not_registered;
};
CloudAnswer cloud_answer_parse(const char* text, size_t size);

struct UploadProgress {
  int last_percent;
};
int upload_progress_callback(void* state, int64_t dltotal, int64_t dlnow, int64_t ultotal,
                             int64_t ulnow);
struct DownloadProgress {
  int last_percent;
  long start_sec, start_usec;
  void (*callback)(int percent);
  void (*user_callback)(void* user, int percent) = nullptr;
  void* user = nullptr;
};
int download_progress_callback(void* state, int64_t dltotal, int64_t dlnow, int64_t ultotal,
                               int64_t ulnow);

// --- Event-video ring ---------------------------------------------------------------------------
inline constexpr int EVENT_UPLOAD_RING = 6;  // at most five paths wait
// Copies the path and queues it.
void EventFileUpload(const char* path);
// Takes ownership of a heap path: queues it and starts "CLD_EvtFileUp" when none runs.
void StartEventFileUploadThread(char* path);
int add_EventFileUploadList(char* path);
void* event_file_upload_proc(void* arg);
int EventFileUploadWaiting();
bool EventFileUploadRunning();

// --- Requests nothing calls, in their safe form
// --------------------------------------------------- FTPS upload through libcurl (no shell; the
// password is never logged). 0 or the libcurl error.
int Ftp_File_Upload(const char* server, const char* user, const char* password,
                    const char* local_file);
// A plain HTTPS download into path. Returns 0.
int Http_File_Download(const char* url, const char* path);
// Loads "libcurl.so" at run time. 0, or -1.
int Load_Lib();
void show_other_rate_units(double bytes_per_second);
// The whole content of a file as a new NUL-terminated heap text, or nullptr.
char* cloud_read_file_text(const char* path);
