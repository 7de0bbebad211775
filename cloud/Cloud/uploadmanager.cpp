// The cloud REST client.
#include "cloud/Cloud/uploadmanager.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>

#include "cloud/Cloud/cloud_identity.h"
#include "cloud/Cloud/cloud_link.h"
#include "cloud/Cloud/cloud_network_state.h"
#include "dashcam/log.h"

std::atomic<int> g_bRegisterDevice{0};
std::atomic<int> g_bResetRegisterDevice{0};

namespace {

constexpr curl_off_t PARKING_SEND_LIMIT = 1280000;  // bytes/s
constexpr curl_off_t FILE_SEND_LIMIT = 384000;
constexpr curl_off_t DOWNLOAD_LIMIT = 1280000;
constexpr size_t URL_SIZE = 256;
constexpr char NOT_REGISTERED[] = "not registered device";

double wall_seconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// libcurl's global state is set up once for the process, before any thread's first request.
void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// "https://host[:port]" followed by the path with the cloud id filled in.
bool build_url(char (&url)[URL_SIZE], const char* path_fmt, const char* cloud_id) {
  char path[URL_SIZE];
  std::snprintf(path, sizeof path, path_fmt, cloud_id);
  int n;
  if (cloudEndpoint.port == 443)
    n = std::snprintf(url, sizeof url, "https://%s%s", cloudEndpoint.host, path);
  else
    n = std::snprintf(url, sizeof url, "https://%s:%d%s", cloudEndpoint.host, cloudEndpoint.port,
                      path);
  return n > 0 && size_t(n) < sizeof url;
}

// One request's libcurl handle with its lists; released on every path out.
struct Request {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  curl_mime* mime = nullptr;
  CloudResponse response{nullptr, 0};
  char error[CURL_ERROR_SIZE] = {};
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_mime_free(mime);
    std::free(response.text);
  }
};

// The options every transfer shares: HTTPS only (also for redirects), the service's certificate
// and name verified, a connect time-out and a stall abort so a silent peer cannot hold a thread.
void secure_transport(Request& r, const char* url) {
  curl_easy_setopt(r.curl, CURLOPT_URL, url);
  curl_easy_setopt(r.curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(r.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(r.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(r.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (cloudEndpoint.ca_file[0] != '\0')
    curl_easy_setopt(r.curl, CURLOPT_CAINFO, cloudEndpoint.ca_file);
  if (cloudEndpoint.resolve[0] != '\0') {
    r.resolve = curl_slist_append(nullptr, cloudEndpoint.resolve);
    curl_easy_setopt(r.curl, CURLOPT_RESOLVE, r.resolve);
  }
  curl_easy_setopt(r.curl, CURLOPT_CONNECTTIMEOUT, long(cloudEndpoint.connect_timeout_s));
  curl_easy_setopt(r.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(r.curl, CURLOPT_LOW_SPEED_TIME, long(cloudEndpoint.stall_timeout_s));
  curl_easy_setopt(r.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(r.curl, CURLOPT_ERRORBUFFER, r.error);
}

// The whole request may take the time to send its body at the send limit, twice over, plus the
// set-up and one stall.
void total_timeout(Request& r, curl_off_t body_bytes, curl_off_t limit) {
  const long seconds = long(cloudEndpoint.connect_timeout_s + cloudEndpoint.stall_timeout_s +
                            2 * body_bytes / limit + 1);
  curl_easy_setopt(r.curl, CURLOPT_TIMEOUT, seconds);
}

bool request_open(Request& r, const char* url) {
  curl_global_once();
  r.curl = curl_easy_init();
  if (r.curl == nullptr) {
    BBX_FERR("Error: curl_easy_init failed.\n");
    return false;
  }
  secure_transport(r, url);
  curl_easy_setopt(r.curl, CURLOPT_DEFAULT_PROTOCOL, "https");
  curl_easy_setopt(r.curl, CURLOPT_HEADER, 1L);
  curl_easy_setopt(r.curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(r.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(r.curl, CURLOPT_WRITEFUNCTION, Write_Memory_Callback);
  curl_easy_setopt(r.curl, CURLOPT_WRITEDATA, &r.response);
  return true;
}

// A JSON post: "Content-Type: application/json" and the text as the posted fields.
void json_body(Request& r, const char* json) {
  r.headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(r.curl, CURLOPT_HTTPHEADER, r.headers);
  curl_easy_setopt(r.curl, CURLOPT_CUSTOMREQUEST, "POST");
  curl_easy_setopt(r.curl, CURLOPT_POSTFIELDS, json);
}

// One part of a multipart form: the content of a file, or a text.
struct FormPart {
  const char* name;
  const char* file = nullptr;
  const char* text = nullptr;
  const char* filename = nullptr;  // nullptr: libcurl's own (a file part's base name)
  const char* type = nullptr;
};

// A multipart form; the empty "Expect:" header spares the 100-continue round trip that libcurl
// would make before a large body.
void form_body(Request& r, std::span<const FormPart> form) {
  r.mime = curl_mime_init(r.curl);
  for (const FormPart& p : form) {
    curl_mimepart* part = curl_mime_addpart(r.mime);
    curl_mime_name(part, p.name);
    if (p.file != nullptr)
      curl_mime_filedata(part, p.file);
    else
      curl_mime_data(part, p.text, CURL_ZERO_TERMINATED);
    if (p.filename != nullptr) curl_mime_filename(part, p.filename);
    if (p.type != nullptr) curl_mime_type(part, p.type);
  }
  r.headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(r.curl, CURLOPT_HTTPHEADER, r.headers);
  curl_easy_setopt(r.curl, CURLOPT_MIMEPOST, r.mime);
}

void upload_progress_on(Request& r, UploadProgress* progress) {
  curl_easy_setopt(
      r.curl, CURLOPT_XFERINFOFUNCTION,
      +[](void* p, curl_off_t dt, curl_off_t dn, curl_off_t ut, curl_off_t un) {
        return upload_progress_callback(p, dt, dn, ut, un);
      });
  curl_easy_setopt(r.curl, CURLOPT_XFERINFODATA, progress);
  curl_easy_setopt(r.curl, CURLOPT_NOPROGRESS, 0L);
}

// Performs the transfer: CURLE_OK with the HTTP status, or the libcurl error (logged).
CURLcode perform(Request& r, long* status) {
  CURLcode rc = curl_easy_perform(r.curl);
  *status = 0;
  if (rc == CURLE_WRITE_ERROR && r.response.cut) {
    BBX_FPRINTF("answer cut after %zu bytes\n", r.response.size);
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    BBX_FERR("curl_easy_perform() failed: %s\n", r.error[0] ? r.error : curl_easy_strerror(rc));
    return rc;
  }
  if (r.response.size > 0) BBX_FPRINTF("Response MSG : %s\n", r.response.text);
  curl_easy_getinfo(r.curl, CURLINFO_RESPONSE_CODE, status);
  if (*status != 200) BBX_FERR("Error: HTTP response code is %ld.\n", *status);
  return CURLE_OK;
}

// A 200 to a push event or a heartbeat registers the device; a refusal that names the device as
// not registered withdraws it.
void registration_from(long status, bool not_registered) {
  if (status == 200) {
    g_bRegisterDevice = 1;
  } else if (not_registered) {
    g_bRegisterDevice = 0;
    g_bResetRegisterDevice = 1;
  }
}

void log_end(double start) { BBX_FPRINTF("end_time :%f seconds\n", wall_seconds() - start); }

off_t file_size(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_size : 0;
}

void log_upload_result(Request& r, long status, double start) {
  curl_off_t speed = 0;
  curl_easy_getinfo(r.curl, CURLINFO_SPEED_UPLOAD_T, &speed);
  BBX_FPRINTF("Response code: %ld\n", status);
  BBX_FPRINTF("Upload speed: %.2f KB/s\n", double(speed) / 1024);
  BBX_FPRINTF("Elapsed: %.3f seconds\n", wall_seconds() - start);
}

// --- Request kinds ------------------------------------------------------------------------------
//
// Every request but the downloads goes one way: its preconditions, the URL from the kind's path
// and the cloud id, the body, one transfer, the answer. What sets the kinds apart is data.

constexpr char UNREGISTERED[] = "Device is Not Register.\n";
constexpr char NO_CLOUD_ID[] = "Error: g_CloudDeviceID is NULL.\n";

struct RestKind {
  const char* path;                         // after the host; "%s" takes the cloud id
  int refused = 0;                          // the result when nothing reached the network
  bool registered_only = true;              // refused until the service has taken the device,
  const char* unregistered = UNREGISTERED;  // logging this (nullptr: nothing)
  size_t min_id = 11;                       // the shortest cloud id it goes with, else it
  const char* no_id = NO_CLOUD_ID;          // logs this
  const char* no_arg = nullptr;             // logged when the caller's file is missing
  curl_off_t rate = FILE_SEND_LIMIT;        // bytes/s the time-out allows for the body
  bool throttled = false;                   // sends no faster than `rate`
  bool progress = false;                    // logs the upload's progress
  bool registers = false;                   // the answer registers the device or withdraws it
};

constexpr RestKind PUSH_EVENT{
    .path = "/api/v1/events/%s", .refused = -1, .registered_only = false, .registers = true};
constexpr RestKind HEARTBEAT{.path = "/api/v1/events/%s/heartbeat",
                             .no_id = "Error: g_CloudDeviceID is null.\n",
                             .registers = true};
constexpr RestKind PARKING_TRIP{.path = "/api/v1/park-data/%s",
                                .rate = PARKING_SEND_LIMIT,
                                .throttled = true,
                                .progress = true};
constexpr RestKind TRIP_CSV{.path = "/api/v1/trip-data/%s",
                            .no_arg = "Error: post_data_filename parameter is missing.\n",
                            .throttled = true,
                            .progress = true};
constexpr RestKind EVENT_VIDEO{.path = "/api/v1/multipart/contents/%s/temporary",
                               .unregistered = nullptr,
                               .min_id = 1,
                               .no_id = "filepath or deviceid is null\n",
                               .no_arg = "filepath or deviceid is null\n",
                               .throttled = true,
                               .progress = true};

// What came of one request.
struct RestAnswer {
  bool tried = false;           // it passed its preconditions (its end is logged)
  bool sent = false;            // the transfer ran
  CURLcode rc = CURLE_OK;       // its result
  long status = 0;              // the HTTP status; 0 without an answer
  bool not_registered = false;  // a refusal that names the device as not registered
};

// The checks before any traffic, then the URL: false (logged) when the request may not go.
bool rest_ready(const RestKind& k, bool have_arg, char (&url)[URL_SIZE]) {
  if (k.registered_only && g_bRegisterDevice != 1) {
    if (k.unregistered != nullptr) BBX_FERR("%s", k.unregistered);
    return false;
  }
  char id[CLOUD_ID_SIZE];
  CloudDeviceIdRead(id);
  const bool have_id = std::strlen(id) >= k.min_id;
  if (!have_id || !have_arg) {
    BBX_FERR("%s", have_id ? k.no_arg : k.no_id);
    return false;
  }
  if (!build_url(url, k.path, id)) return false;
  BBX_FPRINTF("URL : %s\n", url);
  return true;
}

// A request's body: JSON text sent as the posted fields, or a multipart form.
struct RestBody {
  const char* json = nullptr;
  std::span<const FormPart> form;
  curl_off_t bytes = 0;  // what the time-out allows for
};

// The one request builder: the kind's options around the body, the transfer, the answer read.
RestAnswer rest_send(const RestKind& k, const char* url, const RestBody& body, double start) {
  RestAnswer a;
  a.tried = true;
  Request r;
  if (!request_open(r, url)) return a;
  if (body.json != nullptr)
    json_body(r, body.json);
  else
    form_body(r, body.form);
  if (k.throttled) curl_easy_setopt(r.curl, CURLOPT_MAX_SEND_SPEED_LARGE, k.rate);
  total_timeout(r, body.bytes, k.rate);
  UploadProgress progress{0};
  if (k.progress) upload_progress_on(r, &progress);
  a.sent = true;
  a.rc = perform(r, &a.status);
  if (a.rc != CURLE_OK) return a;
  a.not_registered =
      a.status != 200 && cloud_answer_parse(r.response.text, r.response.size).not_registered;
  if (body.json == nullptr) log_upload_result(r, a.status, start);
  if (k.registers) registration_from(a.status, a.not_registered);
  return a;
}

// A JSON post of a kind; the body is made only once the request may go.
template <class MakeJson>
RestAnswer rest_post(const RestKind& k, double start, MakeJson make) {
  char url[URL_SIZE];
  if (!rest_ready(k, true, url)) return {};
  char* json = make();
  if (json == nullptr) {
    BBX_FERR("Error: create json data fail.\n");
    return {};
  }
  const RestAnswer a =
      rest_send(k, url, RestBody{.json = json, .bytes = curl_off_t(std::strlen(json))}, start);
  std::free(json);
  return a;
}

// A multipart upload of a kind; the time-out allows for the file and the form around it.
RestAnswer rest_upload(const RestKind& k, bool have_file, std::span<const FormPart> form,
                       const char* file, double start) {
  char url[URL_SIZE];
  if (!rest_ready(k, have_file, url)) return {};
  return rest_send(k, url, RestBody{.form = form, .bytes = file_size(file) + 1024}, start);
}

// Only an answer that settles the record ends its life: a success, the service's word that the
// device is unknown, or a request it will never take. A server fault or an unfollowed redirect
// leaves it queued.
int push_result(const RestAnswer& a, int code) {
  if (!a.sent) return -1;
  if (a.rc != CURLE_OK) return a.rc;
  if (a.status >= 200 && a.status < 300) return 0;
  if (a.status >= 400 && a.status < 500) {
    BBX_FERR("push event code %d dropped: HTTP %ld\n", code, a.status);
    return 0;
  }
  if (a.not_registered) {
    BBX_FERR("push event code %d dropped: device not registered\n", code);
    return 0;
  }
  return int(a.status);
}

// The end of a request that a 200 answers: its time logged once it was tried; 1 or 0.
int ended_on_200(const RestAnswer& a, double start) {
  if (a.tried) log_end(start);
  return a.status == 200 ? 1 : 0;
}

}  // namespace

// --- Responses ----------------------------------------------------------------------------------

size_t Write_Memory_Callback(void* data, size_t size, size_t count, void* response) {
  auto* r = static_cast<CloudResponse*>(response);
  size_t n = size * count;
  // Past the cap the rest is not wanted: keep what fits and stop the transfer.
  const bool over = n > CLOUD_ANSWER_KEEP - r->size;
  if (over) n = CLOUD_ANSWER_KEEP - r->size;
  if (r->size + n + 1 > r->capacity) {
    const size_t want = std::min(std::max({r->size + n + 1, 2 * r->capacity, size_t(256)}),
                                 CLOUD_ANSWER_KEEP + 1);
    char* grown = static_cast<char*>(std::realloc(r->text, want));
    if (grown == nullptr) {
      BBX_FERR("not enough memory (realloc returned NULL)\n");
      return 0;
    }
    r->text = grown;
    r->capacity = want;
  }
  std::memcpy(r->text + r->size, data, n);
  r->size += n;
  r->text[r->size] = '\0';
  if (over) {
    r->cut = true;
    return 0;
  }
  return n;
}

size_t write_data(void* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file));
}

CloudAnswer cloud_answer_parse(const char* text, size_t size) {
  CloudAnswer a{0, false};
  if (text == nullptr) return a;
  const std::string_view all(text, size);
  a.not_registered = all.find(NOT_REGISTERED) != std::string_view::npos;
  // Each header block (an interim 1xx, a followed redirect, the final answer) starts with a
  // status line; after the final block's blank line the rest is body, whatever it looks like.
  size_t pos = 0;
  bool in_headers = false;
  while (pos < all.size()) {
    size_t eol = all.find('\n', pos);
    if (eol == std::string_view::npos) eol = all.size();
    const std::string_view line = all.substr(pos, eol - pos);
    if (!in_headers) {
      const size_t sp = line.find(' ');
      if (line.substr(0, 5) != "HTTP/" || sp == std::string_view::npos || sp + 4 > line.size())
        break;
      int st = 0;
      for (size_t k = sp + 1; k < sp + 4; ++k) {
        if (line[k] < '0' || line[k] > '9') return CloudAnswer{0, a.not_registered};
        st = st * 10 + (line[k] - '0');
      }
      if (sp + 4 < line.size() && line[sp + 4] != ' ' && line[sp + 4] != '\r') break;
      a.status = st;
      in_headers = true;
    } else if (line.empty() || line == "\r") {
      in_headers = false;
      if (a.status >= 200 && (a.status < 300 || a.status >= 400)) break;  // the final answer
    }
    pos = eol + 1;
  }
  return a;
}

// --- JSON bodies --------------------------------------------------------------------------------

namespace {

// The compact text of a body whose every element was made (ok), else nullptr; root is freed.
char* printed(cJSON* root, bool ok) {
  char* text = ok ? cJSON_PrintUnformatted(root) : nullptr;
  cJSON_Delete(root);
  return text;
}

}  // namespace

char* Create_Json_Data_By_Push_Data(int send_time, const CloudPushData* record) {
  if (record == nullptr) return nullptr;
  char front[257], rear[257], inside[257];
  std::snprintf(front, sizeof front, "%.*s", 256, record->file_name_front);
  std::snprintf(rear, sizeof rear, "%.*s", 256, record->file_name_rear);
  std::snprintf(inside, sizeof inside, "%.*s", 256, record->file_name_inside);
  // Each element is attached as soon as it is made, so one delete of the root frees all.
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return nullptr;
  cJSON* body = nullptr;
  cJSON* data = nullptr;
  cJSON* item = nullptr;
  if (cJSON_AddNumberToObject(root, "st_time", send_time) != nullptr)
    body = cJSON_AddObjectToObject(root, "body");
  if (body != nullptr && cJSON_AddNumberToObject(body, "code", record->code) != nullptr)
    data = cJSON_AddArrayToObject(body, "data");
  if (data != nullptr) item = cJSON_CreateObject();
  if (item != nullptr && !cJSON_AddItemToArray(data, item)) {
    cJSON_Delete(item);
    item = nullptr;
  }
  const bool ok = item != nullptr && cJSON_AddNumberToObject(body, "time", record->time) &&
                  cJSON_AddNumberToObject(item, "gps_latitude", record->latitude) &&
                  cJSON_AddNumberToObject(item, "gps_longitude", record->longitude) &&
                  cJSON_AddStringToObject(item, "file_name_front", front) &&
                  cJSON_AddStringToObject(item, "file_name_rear", rear) &&
                  cJSON_AddStringToObject(item, "file_name_inside", inside);
  return printed(root, ok);
}

char* Create_Json_Data_By_Heartbeat(int time, double latitude, double longitude) {
  cJSON* root = cJSON_CreateObject();
  const bool ok = root && cJSON_AddNumberToObject(root, "latitude", latitude) &&
                  cJSON_AddNumberToObject(root, "longitude", longitude) &&
                  cJSON_AddNumberToObject(root, "time", time);
  return printed(root, ok);
}

char* Create_Json_Data_By_Parking_Trip_Data(int start, int end, int latitude, int longitude) {
  char lat[48], lon[48];
  std::snprintf(lat, sizeof lat, "%f", latitude / 100000.0);
  std::snprintf(lon, sizeof lon, "%f", longitude / 100000.0);
  cJSON* root = cJSON_CreateObject();
  const bool ok = root && cJSON_AddNumberToObject(root, "st_time", start) &&
                  cJSON_AddNumberToObject(root, "ed_time", end) &&
                  cJSON_AddStringToObject(root, "latitude", lat) &&
                  cJSON_AddStringToObject(root, "longitude", lon);
  return printed(root, ok);
}

// --- Requests -----------------------------------------------------------------------------------

int Cloud_Push_Json_Data_By_Post(int send_time, const CloudPushData* record) {
  BBX_FPRINTF("start\n");
  const double start = wall_seconds();
  const RestAnswer a = rest_post(
      PUSH_EVENT, start, [&] { return Create_Json_Data_By_Push_Data(send_time, record); });
  const int result = push_result(a, record != nullptr ? record->code : 0);
  if (a.tried) log_end(start);
  return result;
}

int Cloud_Heartbeat_Data_By_Post(int time, double latitude, double longitude) {
  BBX_FPRINTF("start\n");
  const double start = wall_seconds();
  const auto json = [&] { return Create_Json_Data_By_Heartbeat(time, latitude, longitude); };
  return ended_on_200(rest_post(HEARTBEAT, start, json), start);
}

int Cloud_Parking_Trip_Data_By_Post(int st, int ed, int latitude, int longitude) {
  BBX_FPRINTF("start\n");
  const double start = wall_seconds();
  const auto json = [&] {
    return Create_Json_Data_By_Parking_Trip_Data(st, ed, latitude, longitude);
  };
  return ended_on_200(rest_post(PARKING_TRIP, start, json), start);
}

int Cloud_CSV_File_Upload_By_Post(const char* name) {
  BBX_FPRINTF("start\n");
  const double start = wall_seconds();
  char local[URL_SIZE] = {};
  const bool named = name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
                     std::snprintf(local, sizeof local, "/tmp/%s", name) < int(sizeof local);
  const FormPart form[] = {{.name = "files", .file = local},
                           {.name = "fieldname", .text = ""},
                           {.name = "originalname", .text = local},
                           {.name = "mimetype", .text = "text/csv"},
                           {.name = "filename", .text = name}};
  const RestAnswer a = rest_upload(TRIP_CSV, named, form, local, start);
  // The export is a one-off: it goes whatever became of the upload.
  if (named) unlink(local);
  log_end(start);
  return a.status == 200 ? 1 : 0;
}

int Cloud_Event_File_Upload_By_Post(const char* path) {
  BBX_FPRINTF("start\n");
  const double start = wall_seconds();
  const bool have_path = path != nullptr && path[0] != '\0';
  char remote[URL_SIZE] = {};
  if (have_path) {
    const char* slash = std::strrchr(path, '/');
    std::snprintf(remote, sizeof remote, "CLD_%s", slash != nullptr ? slash + 1 : path);
  }
  const FormPart form[] = {
      {.name = "file", .file = path, .filename = remote, .type = "video/mp4"}};
  return ended_on_200(rest_upload(EVENT_VIDEO, have_path, form, path, start), start);
}

int upload_progress_callback(void* state, int64_t, int64_t, int64_t ultotal, int64_t ulnow) {
  auto* p = static_cast<UploadProgress*>(state);
  if (p == nullptr || ulnow <= 0 || ultotal <= 0) return 0;
  const double percent = double(ulnow) / double(ultotal) * 100.0;
  const int target = percent >= 100.0 ? 100 : int(percent) / 10 * 10;
  if (target != p->last_percent) {
    BBX_FPRINTF("upload progress: %.2f%%, last_progress : %d%%, target_progress : %d%%\n", percent,
                p->last_percent, target);
    p->last_percent = target;
  }
  return 0;
}

// --- Download -----------------------------------------------------------------------------------

int download_progress_callback(void* state, int64_t dltotal, int64_t dlnow, int64_t, int64_t) {
  auto* p = static_cast<DownloadProgress*>(state);
  if (p == nullptr || dlnow <= 0) return 0;
  // Without a length (chunked answer, or not yet known) there is no share to report.
  if (dltotal > 0) {
    const double share = double(dlnow) / double(dltotal) * 100.0;
    const int percent = share >= 100.0 ? 100 : int(share);
    if (percent != p->last_percent) {
      BBX_FPRINTF("download progress: %d%%\n", percent);
      p->last_percent = percent;
      if (p->callback != nullptr) p->callback(percent);
      if (p->user_callback != nullptr) p->user_callback(p->user, percent);
    }
  }
  timeval now{};
  gettimeofday(&now, nullptr);
  const double elapsed =
      double(now.tv_sec - p->start_sec) + double(now.tv_usec - p->start_usec) / 1e6;
  BBX_FPRINTF("received %lld bytes\n", static_cast<long long>(dlnow));
  // No rate before any time has passed.
  if (elapsed > 0) {
    const double rate = double(dlnow) / elapsed;
    BBX_FPRINTF("speed %.2f KB/s\n", rate / 1024);
    if (dltotal > dlnow) BBX_FPRINTF("remaining %.1f s\n", double(dltotal - dlnow) / rate);
  }
  return 0;
}

namespace {

// One download's file and its bounds, shared by the write and the progress callbacks.
struct DownloadSink {
  FILE* file;
  CURL* curl;
  int64_t max_bytes;
  int64_t written = 0;
  timespec start{};
  DownloadProgress progress;
};

double monotonic_since(const timespec& t0) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec - t0.tv_sec) + double(t.tv_nsec - t0.tv_nsec) / 1e9;
}

// The file may grow to the announced length, or to the kind's bound when none is announced.
size_t download_write(void* data, size_t size, size_t count, void* sink) {
  auto* d = static_cast<DownloadSink*>(sink);
  const size_t n = size * count;
  curl_off_t announced = -1;
  curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const int64_t bound = announced >= 0 && announced < d->max_bytes ? announced : d->max_bytes;
  if (int64_t(n) > bound - d->written) {
    BBX_FERR("download stopped: more than %lld bytes\n", static_cast<long long>(bound));
    return 0;
  }
  d->written += int64_t(n);
  return std::fwrite(data, 1, n, d->file);
}

// The deadline grows with the announced length (the bound when none is known yet).
int download_watch(void* sink, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                   curl_off_t ulnow) {
  auto* d = static_cast<DownloadSink*>(sink);
  download_progress_callback(&d->progress, dltotal, dlnow, ultotal, ulnow);
  const int64_t length = dltotal > 0 ? int64_t(dltotal) : d->max_bytes;
  const double deadline = double(cloudEndpoint.download_base_s) +
                          double(length) / double(std::max(cloudEndpoint.download_min_rate, 1));
  if (monotonic_since(d->start) <= deadline) return 0;
  BBX_FERR("download stopped: over its %.0f s\n", deadline);
  return 1;
}

int file_download(const char* url, const char* path, DownloadProgress state, int64_t max_bytes) {
  BBX_FPRINTF("start\n");
  if (url == nullptr || path == nullptr || url[0] == '\0' || path[0] == '\0') {
    BBX_FERR("filepath or filedownurl is null\n");
    return 0;
  }
  curl_global_once();
  Request r;
  r.curl = curl_easy_init();
  if (r.curl == nullptr) {
    BBX_FERR("Error: curl_easy_init failed.\n");
    return 0;
  }
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    BBX_FERR("Error: file open error.\n");
    return 0;
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  state.start_sec = tv.tv_sec;
  state.start_usec = tv.tv_usec;
  DownloadSink sink{file, r.curl, max_bytes};
  sink.progress = state;
  clock_gettime(CLOCK_MONOTONIC, &sink.start);
  secure_transport(r, url);
  // In place of the stall rule: libcurl ends the transfer once its rate has stayed below the
  // floor for the whole window (a silent peer included).
  curl_easy_setopt(r.curl, CURLOPT_LOW_SPEED_LIMIT, CLOUD_DOWNLOAD_FLOOR);
  curl_easy_setopt(r.curl, CURLOPT_LOW_SPEED_TIME, long(cloudEndpoint.download_floor_window_s));
  curl_easy_setopt(r.curl, CURLOPT_WRITEFUNCTION, download_write);
  curl_easy_setopt(r.curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(r.curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_bytes));
  curl_easy_setopt(r.curl, CURLOPT_MAX_RECV_SPEED_LARGE, DOWNLOAD_LIMIT);
  curl_easy_setopt(r.curl, CURLOPT_XFERINFOFUNCTION, download_watch);
  curl_easy_setopt(r.curl, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(r.curl, CURLOPT_NOPROGRESS, 0L);
  const double start = wall_seconds();
  const CURLcode rc = curl_easy_perform(r.curl);
  long status = 0;
  if (rc != CURLE_OK) {
    BBX_FERR("%s\n", r.error[0] ? r.error : curl_easy_strerror(rc));
  } else {
    curl_easy_getinfo(r.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) BBX_FERR("Error: HTTP response code is %ld.\n", status);
    curl_off_t speed = 0;
    curl_easy_getinfo(r.curl, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    BBX_FPRINTF("Download speed: %.2f KB/s, %.3f seconds\n", double(speed) / 1024,
                wall_seconds() - start);
  }
  std::fclose(file);
  return rc == CURLE_OK && status == 200 ? 1 : 0;
}

}  // namespace

int Cloud_File_Download(const char* url, const char* path, void (*progress)(int percent)) {
  return file_download(url, path, DownloadProgress{0, 0, 0, progress}, CLOUD_DOWNLOAD_MAX);
}

int Cloud_File_Download_With(const char* url, const char* path,
                             void (*progress)(void* user, int percent), void* user,
                             int64_t max_bytes) {
  return file_download(url, path, DownloadProgress{0, 0, 0, nullptr, progress, user}, max_bytes);
}

// --- Event-video ring ---------------------------------------------------------------------------

namespace {

// The ring and the thread's existence change together under one lock: the adder may drop the
// oldest path while the thread works, and the thread decides "empty, end" where no path can
// slip in unseen.
std::mutex event_lock;
char* pEventFileUploadListQuee[EVENT_UPLOAD_RING];
int listPush = 0, listPop = 0;
bool thread_FileUpload = false;

// Under event_lock: drops the oldest path when five wait.
void event_make_room() {
  if ((listPush + 1) % EVENT_UPLOAD_RING != listPop) return;
  BBX_FPRINTF("Event File Upload : List Quee FULL!! => List Del = %s\n",
              pEventFileUploadListQuee[listPop] ? pEventFileUploadListQuee[listPop] : "");
  std::free(pEventFileUploadListQuee[listPop]);
  pEventFileUploadListQuee[listPop] = nullptr;
  listPop = (listPop + 1) % EVENT_UPLOAD_RING;
}

}  // namespace

void EventFileUpload(const char* path) {
  if (path == nullptr) {
    BBX_FERR("filepath is NULL!!\n");
    return;
  }
  char* copy = strdup(path);
  if (copy == nullptr) {
    BBX_FERR("memory alloc fail!\n");
    return;
  }
  StartEventFileUploadThread(copy);
}

int add_EventFileUploadList(char* path) {
  std::lock_guard l(event_lock);
  event_make_room();
  BBX_FPRINTF("Event File Upload : Add File - Push Index = %d, Pop Index = %d, FileName = %s\n",
              listPush, listPop, path);
  pEventFileUploadListQuee[listPush] = path;
  listPush = (listPush + 1) % EVENT_UPLOAD_RING;
  return 0;
}

void StartEventFileUploadThread(char* path) {
  if (path == nullptr) {
    BBX_FERR("event data is NULL\n");
    return;
  }
  add_EventFileUploadList(path);
  std::lock_guard l(event_lock);
  if (thread_FileUpload) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int ret = pthread_create(&t, &attr, event_file_upload_proc, nullptr);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    BBX_FERR("StartEventFileUploadThread exit! ret[%d]\n", ret);
    return;
  }
  pthread_setname_np(t, "CLD_EvtFileUp");
  thread_FileUpload = true;
}

void* event_file_upload_proc(void*) {
  for (;;) {
    char* path = nullptr;
    {
      std::lock_guard l(event_lock);
      if (listPop == listPush) {
        BBX_FPRINTF("end\n");
        thread_FileUpload = false;
        return nullptr;
      }
      // Taken out while it uploads, so a full ring cannot free it under the transfer.
      if (GetNetworkMonitorState() == 1) {
        path = pEventFileUploadListQuee[listPop];
        pEventFileUploadListQuee[listPop] = nullptr;
        listPop = (listPop + 1) % EVENT_UPLOAD_RING;
      }
    }
    if (path != nullptr) {
      if (Cloud_Event_File_Upload_By_Post(path) == 1) {
        std::free(path);
      } else {
        // Back to the front for the next pass; when five newer paths took the room meanwhile it
        // is the oldest, and dropped.
        std::lock_guard l(event_lock);
        const int front = (listPop + EVENT_UPLOAD_RING - 1) % EVENT_UPLOAD_RING;
        if (front == listPush) {
          BBX_FPRINTF("Event File Upload : List Quee FULL!! => List Del = %s\n", path);
          std::free(path);
        } else {
          listPop = front;
          pEventFileUploadListQuee[listPop] = path;
        }
      }
    }
    cloudLink.sleepMs(GetNetworkMonitorState() == 1 ? 100 : 10000);
  }
}

int EventFileUploadWaiting() {
  std::lock_guard l(event_lock);
  return (listPush - listPop + EVENT_UPLOAD_RING) % EVENT_UPLOAD_RING;
}

bool EventFileUploadRunning() {
  std::lock_guard l(event_lock);
  return thread_FileUpload;
}

// --- Requests nothing calls ---------------------------------------------------------------------

int Ftp_File_Upload(const char* server, const char* user, const char* password,
                    const char* local_file) {
  if (server == nullptr || user == nullptr || password == nullptr || local_file == nullptr)
    return -1;
  const char* slash = std::strrchr(local_file, '/');
  char url[URL_SIZE];
  const int n = std::snprintf(url, sizeof url, "ftp://%s/%s", server,
                              slash != nullptr ? slash + 1 : local_file);
  if (n <= 0 || size_t(n) >= sizeof url) return -1;
  // What the command line would have been, without the password.
  BBX_FPRINTF("Ftp_File_Upload CMD : curl --user %s:**** -T %s %s \n", user, local_file, url);
  FILE* file = std::fopen(local_file, "rb");
  if (file == nullptr) return -1;
  curl_global_once();
  Request r;
  r.curl = curl_easy_init();
  int result = -1;
  if (r.curl != nullptr) {
    secure_transport(r, url);
    curl_easy_setopt(r.curl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(r.curl, CURLOPT_REDIR_PROTOCOLS_STR, "");
    curl_easy_setopt(r.curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    curl_easy_setopt(r.curl, CURLOPT_USERNAME, user);
    curl_easy_setopt(r.curl, CURLOPT_PASSWORD, password);
    curl_easy_setopt(r.curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(r.curl, CURLOPT_READDATA, file);
    curl_easy_setopt(r.curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(file_size(local_file)));
    result = curl_easy_perform(r.curl);
    if (result != CURLE_OK)
      BBX_FERR("%s\n", r.error[0] ? r.error : curl_easy_strerror(CURLcode(result)));
  }
  std::fclose(file);
  return result;
}

int Http_File_Download(const char* url, const char* path) {
  if (url == nullptr || path == nullptr) return 0;
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 0;
  curl_global_once();
  Request r;
  r.curl = curl_easy_init();
  if (r.curl != nullptr) {
    secure_transport(r, url);
    curl_easy_setopt(r.curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(r.curl, CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(r.curl, CURLOPT_WRITEDATA, file);
    const CURLcode rc = curl_easy_perform(r.curl);
    if (rc != CURLE_OK) {
      BBX_FERR("HttpFileDownload response Fail\n");
      BBX_FERR("%s\n", r.error[0] ? r.error : curl_easy_strerror(rc));
    }
  }
  std::fclose(file);
  return 0;
}

int Load_Lib() {
  static void* handle = nullptr;
  if (handle == nullptr) handle = dlopen("libcurl.so", RTLD_LAZY);
  if (handle == nullptr) {
    BBX_FERR("libcurl Load error \n");
    return -1;
  }
  return 0;
}

void show_other_rate_units(double rate) {
  struct Unit {
    double divisor;
    const char* name;
  };
  static constexpr Unit UNITS[] = {{125000, "Mbps"}, {125, "kbps"},  {1048576, "MiB/s"},
                                   {1024, "KiB/s"},  {1000, "kB/s"}, {1, "B/s"}};
  BBX_FPRINTF("Other data rate units:\n");
  for (const Unit& u : UNITS) BBX_FPRINTF("%22.2f %s\n", rate / u.divisor, u.name);
}

char* cloud_read_file_text(const char* path) {
  if (path == nullptr) return nullptr;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return nullptr;
  char* text = nullptr;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
    text = static_cast<char*>(std::malloc(size_t(size) + 1));
    if (text != nullptr && std::fread(text, 1, size_t(size), f) != size_t(size)) {
      std::free(text);
      text = nullptr;
    }
    if (text != nullptr) text[size] = '\0';
  }
  std::fclose(f);
  return text;
}
