// The cloud record threads.
#include "cloud/Cloud/cloud_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cloud/Cloud/cloud_identity.h"
#include "cloud/Cloud/cloud_link.h"
#include "cloud/Cloud/cloud_trip_store.h"
#include "cloud/Cloud/uploadmanager.h"
#include "cloud/DriveLog/drivelog_link.h"
#include "cloud/DriveLog/vexa_trip.h"
#include "cloud/DriveLog/vexasqlite3.h"
#include "dashcam/log.h"

CloudPushData g_push_data;
std::atomic<uint8_t> CloudRegisterState{0};
std::atomic<int> trip_upload_thread_flag{0};
std::atomic<int> parkingtrip_upload_thread_flag{0};

namespace {

// Starts a detached thread with the given name. 0 or the pthread error.
int start_detached(void* (*body)(void*), void* arg, const char* name) {
  // The thread is created detached because no caller joins it, so its resources are released when
  // it ends. Each caller in this file holds the lock that guards its own running flag across this
  // call.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int ret = pthread_create(&t, &attr, body, arg);
  pthread_attr_destroy(&attr);
  if (ret == 0) pthread_setname_np(t, name);
  return ret;
}

// --- Push ring ---------------------------------------------------------------------------------
// The ring and the thread's existence change under one lock: a record added just as the thread
// finds the ring empty either is seen by it or starts a new thread. Each record carries a serial
// so that a record dropped by a full ring while it was being sent is not advanced over twice.
std::mutex push_lock;
CloudPushData CloudPushDataQueue[CLOUD_PUSH_RING];
unsigned push_serial[CLOUD_PUSH_RING];
unsigned next_serial = 0;
// eventListPush is the next slot to write and eventListPop the oldest waiting record. Equal
// indices mean an empty ring, so one slot stays free to tell full from empty.
int eventListPush = 0, eventListPop = 0;
bool thread_CloudPushData = false;

}  // namespace

// With push at 9 and pop at 0, (9 + 1) % 10 equals pop: the ring is full, pop moves to 1 and the
// record in slot 0 is given up. The new one goes into slot 9, push wraps to 0, and nine records
// wait again.
void AddCloudPushData(const CloudPushData* record) {
  if (record == nullptr) return;
  std::lock_guard l(push_lock);
  if ((eventListPush + 1) % CLOUD_PUSH_RING == eventListPop)
    eventListPop = (eventListPop + 1) % CLOUD_PUSH_RING;
  CloudPushData& slot = CloudPushDataQueue[eventListPush];
  slot = *record;
  slot.latitude = g_gpsLatitude;
  slot.longitude = g_gpsLongitude;
  push_serial[eventListPush] = ++next_serial;
  BBX_FPRINTF("Add Event : PushIndex = %d, Code = %d\n", eventListPush, slot.code);
  eventListPush = (eventListPush + 1) % CLOUD_PUSH_RING;
}

// AddCloudPushData takes and releases push_lock itself, so it must run before the lock below; the
// mutex is not recursive. A null record adds nothing, yet a thread still starts if none runs. If
// the start fails, the record stays in the ring for the next caller's thread.
void StartCloudPushDataThread(const CloudPushData* record) {
  BBX_FPRINTF("start\n");
  AddCloudPushData(record);
  std::lock_guard l(push_lock);
  if (thread_CloudPushData) return;
  const int ret = start_detached(Queue_CloudPushDataThread, nullptr, "CLD_PushData");
  if (ret != 0) {
    BBX_FERR("StartCloudPushDataThread exit! ret[%d]\n", ret);
    return;
  }
  // Setting this after the creation is sound because push_lock is still held: the new thread needs
  // that lock before it can find the ring empty and clear the flag.
  thread_CloudPushData = true;
}

// Sends the ring's records in order, one attempt per second at most, and ends only when the ring
// is empty. While the network is not reachable, the device is not registered or a post fails, the
// head record stays in place and is tried again after the pause.
void* Queue_CloudPushDataThread(void*) {
  BBX_FPRINTF("StartThread\n");
  for (;;) {
    CloudPushData record;
    unsigned serial = 0;
    int index = 0;
    {
      std::lock_guard l(push_lock);
      if (eventListPop == eventListPush) {
        thread_CloudPushData = false;
        BBX_FPRINTF("ExitThread\n");
        return nullptr;
      }
      index = eventListPop;
      // The record is copied out so that the post runs without push_lock; producers could
      // otherwise be held up for a whole network transfer.
      record = CloudPushDataQueue[index];
      serial = push_serial[index];
    }
    if (GetNetworkMonitorState() == 1 && CloudRegisterState == 1) {
      BBX_FPRINTF("SendEvent : PopIndex = %d, Code = %d\n", index, record.code);
      if (vexa_cloud_push_data_proc(&record) == 0) {
        std::lock_guard l(push_lock);
        // The lock was free during the post, so a full ring may have dropped this record and
        // reused its slot. Index and serial must both still match before the slot is wiped and pop
        // advances; otherwise a newer, unsent record would be lost.
        if (eventListPop == index && push_serial[index] == serial) {
          std::memset(&CloudPushDataQueue[index], 0, sizeof(CloudPushData));
          eventListPop = (eventListPop + 1) % CLOUD_PUSH_RING;
        }
      }
    }
    cloudLink.sleepMs(1000);
  }
}

int vexa_cloud_push_data_proc(const CloudPushData* record) {
  if (record == nullptr) {
    BBX_FERR("push data is NULL\n");
    return -1;
  }
  return cloud_push_event(record);
}

// The post gets the time of sending as its own argument, apart from record->time, which the
// producer set. The record must not be null here; vexa_cloud_push_data_proc checks that first.
int cloud_push_event(const CloudPushData* record) {
  const int rc = Cloud_Push_Json_Data_By_Post(static_cast<int>(cloudLink.now()), record);
  if (rc == 0)
    BBX_FPRINTF("@@@@@@@@@@@EventPushSend OK : EventCode = %d\n", record->code);
  else
    BBX_FERR("@@@@@@@@@@@EventPushSend FAIL : EventCode = %d\n", record->code);
  return rc;
}

// The ring size is added before the remainder because a wrapped push index is the smaller one:
// push 2 and pop 8 give (2 - 8 + 10) % 10 = 4, for slots 8, 9, 0 and 1. A record being sent still
// counts until the service has taken it.
int CloudPushWaiting() {
  std::lock_guard l(push_lock);
  return (eventListPush - eventListPop + CLOUD_PUSH_RING) % CLOUD_PUSH_RING;
}

bool CloudPushThreadRunning() {
  std::lock_guard l(push_lock);
  return thread_CloudPushData;
}

// The position given here does not survive queueing: AddCloudPushData replaces it with the current
// GPS values. The time is kept, and the file names are empty because the record starts zeroed.
void CloudPushFromDriveLog(int code, int time, int latitude, int longitude) {
  CloudPushData record{};
  record.code = code;
  record.time = time;
  record.latitude = latitude;
  record.longitude = longitude;
  StartCloudPushDataThread(&record);
}

// Only function pointers are stored; no thread starts until the drive log calls one of them.
void CloudBindDriveLog() {
  driveLogLink.pushEvent = CloudPushFromDriveLog;
  driveLogLink.tripUploadStart = StartTripUploadThread;
  driveLogLink.parkingTripUploadStart = StartParkingTripUploadThread;
}

void SetCloudRegisterState(int state) { CloudRegisterState = static_cast<uint8_t>(state); }

// --- Heartbeat ----------------------------------------------------------------------------------

namespace {

// A start after a stop begins a new generation; the older thread sees it at its next second
// and ends, so a quick stop and start never leaves the device without a heartbeat.
std::mutex heartbeat_lock;
int cloud_heartbeat_thread_flag = 0;
unsigned heartbeat_generation = 0;
bool heartbeat_running = false;  // a thread of the current generation lives

// Asked once per turn by each heartbeat thread. Only a thread of the current generation may clear
// heartbeat_running; an older one that ends late must not mark its successor as gone.
bool heartbeat_goes_on(unsigned generation) {
  std::lock_guard l(heartbeat_lock);
  if (cloud_heartbeat_thread_flag == 1 && generation == heartbeat_generation) return true;
  if (generation == heartbeat_generation) heartbeat_running = false;
  return false;
}

void* vexa_cloud_heartbeat_proc(void* arg) {
  // The generation travels as a number inside the pointer argument, so there is no memory to own
  // or free.
  const auto generation = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  BBX_FPRINTF("start\n");
  // Taken once, so every heartbeat of this thread reports the same start time.
  const int start = static_cast<int>(cloudLink.now());
  for (int second = 0;; ++second) {
    if (!heartbeat_goes_on(generation)) {
      BBX_FPRINTF("end\n");
      return nullptr;
    }
    cloudLink.sleepMs(1000);
    const int lat = g_gpsLatitude, lon = g_gpsLongitude;
    const double latitude = lat == 0 ? 0.0 : lat / 100000.0;
    const double longitude = lon == 0 ? 0.0 : lon / 100000.0;
    // The first heartbeat goes out after the first one-second sleep (second 0), then one every 60
    // turns. Time spent in the post adds to the interval. The result is not used: a failed
    // heartbeat is not repeated before the next one is due.
    if (second % 60 == 0) Cloud_Heartbeat_Data_By_Post(start, latitude, longitude);
  }
}

}  // namespace

void StartCloudHeartbeatThread() {
  BBX_FPRINTF("start\n");
  std::lock_guard l(heartbeat_lock);
  if (heartbeat_running && cloud_heartbeat_thread_flag == 1) return;
  // The new number is stored only once the thread exists, so a failed start leaves the current
  // generation as it was. The new thread cannot read the old number, since its first check waits
  // for heartbeat_lock.
  const unsigned generation = heartbeat_generation + 1;
  const int ret = start_detached(vexa_cloud_heartbeat_proc,
                                 reinterpret_cast<void*>(uintptr_t(generation)), "CLD_Heartbeat");
  if (ret != 0) {
    BBX_FERR("StartCloudHeartbeatThread exit! ret[%d]\n", ret);
    return;
  }
  heartbeat_generation = generation;
  cloud_heartbeat_thread_flag = 1;
  heartbeat_running = true;
}

// Only lowers the flag and returns without waiting. The thread ends at its next check, and
// CloudHeartbeatRunning stays true until then.
void StopCloudHeartbeatThread() {
  BBX_FPRINTF("StopCloudHeartbeatThread start\n");
  {
    std::lock_guard l(heartbeat_lock);
    cloud_heartbeat_thread_flag = 0;
  }
  BBX_FPRINTF("StopCloudHeartbeatThread end\n");
}

bool CloudHeartbeatRunning() {
  std::lock_guard l(heartbeat_lock);
  return heartbeat_running;
}

// --- Trip and parking-trip uploads --------------------------------------------------------------

namespace {

// Guards both upload flags: start_upload tests and sets them under it, and each worker clears its
// own under it as it finishes.
std::mutex upload_lock;

// Uploads one trip, the newest, and ends. The trip is deleted only after both the export (0 is
// success) and the upload (1 is success) went well; otherwise it stays stored for a later start.
void* vexa_trip_upload_proc(void*) {
  const double t0 = vexa_wall_seconds();
  uint8_t mac[6] = {};
  getMACAddressbyTrip(1, mac);
  // Twelve hex digits and the terminator. The file name then looks like
  // AABBCCDDEEFF_1700000000_trip.csv, 32 characters, well within name.
  char mac_text[13];
  std::snprintf(mac_text, sizeof mac_text, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  const int now = static_cast<int>(cloudLink.now());
  int start = 0;
  if (cloud_trip_newest_start(&start) == 0) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%d_trip.csv", mac_text, now);
    // The trip is named by its start from export to delete: a merge during the upload may make
    // another trip the newest.
    if (cloud_trip_export_csv(start, name) == 0 && Cloud_CSV_File_Upload_By_Post(name) == 1)
      cloud_trip_delete(start);
    char path[80];
    std::snprintf(path, sizeof path, "/tmp/%s", name);
    unlink(path);  // an export that failed part-way
  }
  BBX_FPRINTF("elapsed %.3f seconds\n", vexa_wall_seconds() - t0);
  {
    std::lock_guard l(upload_lock);
    trip_upload_thread_flag = 0;
  }
  BBX_FPRINTF("end\n");
  return nullptr;
}

// Sends the last parking trip and deletes it by its start time only if the post returned 1. The
// conditions run left to right, so nothing is posted when the table gives no trip.
void* vexa_parkingtrip_upload_proc(void*) {
  int start = 0, end = 0, latitude = 0, longitude = 0;
  if (vexa_parking_trip_table_last_data(&start, &end, &latitude, &longitude) == 0 &&
      Cloud_Parking_Trip_Data_By_Post(start, end, latitude, longitude) == 1)
    cloud_parking_trip_delete(start);
  {
    std::lock_guard l(upload_lock);
    parkingtrip_upload_thread_flag = 0;
  }
  BBX_FPRINTF("end\n");
  return nullptr;
}

// The flag is taken before the thread exists, so two quick starts cannot both start one.
void start_upload(std::atomic<int>& flag, void* (*body)(void*), const char* name,
                  const char* busy_text, const char* starter) {
  BBX_FPRINTF("start %s\n", name);
  std::lock_guard l(upload_lock);
  // A request made while an upload runs is dropped, not queued; the caller has to ask again later.
  if (flag == 1) {
    BBX_FPRINTF("%s\n", busy_text);
    return;
  }
  flag = 1;
  const int ret = start_detached(body, nullptr, name);
  if (ret != 0) {
    BBX_FERR("%s exit! ret[%d]\n", starter, ret);
    // No worker exists to clear the flag after a failed creation, and leaving it at 1 would block
    // all later uploads of this kind.
    flag = 0;
  }
}

}  // namespace

void StartTripUploadThread() {
  start_upload(trip_upload_thread_flag, vexa_trip_upload_proc, "CLD_TripUpload",
               "already started vexa_trip_upload_proc()", "StartTripUploadThread");
}

void StartParkingTripUploadThread() {
  start_upload(parkingtrip_upload_thread_flag, vexa_parkingtrip_upload_proc,
               "CLD_ParkingTripUpload", "already started vexa_parkingtrip_upload_proc()",
               "StartParkingTripUploadThread");
}

// --- Ping monitor -------------------------------------------------------------------------------

namespace {

// The failures must be consecutive, as a success sets the count back to 0. With the 5 s pause
// after each of the first seven, the verdict takes at least 35 s.
constexpr int PING_FAIL_LIMIT = 8;
// The whole ICMP message: an 8-byte header and 56 zero bytes of data.
constexpr size_t PING_SIZE = 64;

std::mutex ping_lock;
// thread_PingMonitoring_State is the wish that the monitor run, thread_PingMonitoring says that
// its thread exists, and ping_running repeats the latter for readers that do not take ping_lock.
int thread_PingMonitoring_State = 0;
bool thread_PingMonitoring = false;
std::atomic<int> ping_running{0};
std::atomic<unsigned> ping_sequence{0};

bool ping_goes_on() {
  std::lock_guard l(ping_lock);
  return thread_PingMonitoring_State != 0;
}

// One echo request and its answer: 1 success, 0 failure (logged), -1 set-up failure.
int ping_once(const sockaddr_in& target) {
  // A raw ICMP socket needs elevated rights and also receives ICMP messages meant for other
  // processes, each with its IPv4 header in front. That is why replies are matched below.
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) {
    BBX_FERR("Error creating socket\n");
    return -1;
  }
  const int timeout_ms = cloudEndpoint.ping_timeout_ms;
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    BBX_FERR("setsockopt failed\n");
    close(fd);
    return -1;
  }
  // Our own id and a fresh sequence, so that neither our request seen on loopback nor another
  // process's reply counts as an answer.
  const uint16_t id = static_cast<uint16_t>(getpid());
  // The sequence wraps from 65535 to 0; it only has to differ from that of recent probes.
  const uint16_t seq = static_cast<uint16_t>(++ping_sequence);
  uint8_t packet[PING_SIZE] = {};
  // Type 8 is an echo request; the code stays 0. Id and sequence are written high byte first, as
  // ping_reply_check reads them.
  packet[0] = 8;
  packet[4] = uint8_t(id >> 8);
  packet[5] = uint8_t(id);
  packet[6] = uint8_t(seq >> 8);
  packet[7] = uint8_t(seq);
  // The checksum field must still be zero while the sum is formed. The result is copied in without
  // a byte swap because ping_checksum also adds the words in memory order.
  const uint16_t sum = ping_checksum(packet, sizeof packet);
  std::memcpy(packet + 2, &sum, 2);
  const ssize_t sent = sendto(fd, packet, sizeof packet, 0,
                              reinterpret_cast<const sockaddr*>(&target), sizeof target);
  BBX_FPRINTF("Sent %d bytes\n", static_cast<int>(sent));
  int result = 0;
  bool judged = false;
  // One deadline covers the whole probe. Without it, each unrelated message would restart the
  // receive time-out and steady ICMP traffic could hold the probe indefinitely. The steady clock
  // is unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A failed send skips the loop, so it is counted as a failure below without waiting for a reply.
  while (sent > 0 && !judged) {
    uint8_t buf[192];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const int verdict =
        ping_reply_check(buf, size_t(n), from.sin_addr.s_addr, target.sin_addr.s_addr, id, seq);
    if (verdict == 1) {
      result = 1;
      judged = true;
    } else if (verdict == -1) {
      networkMonitorState.failCount++;
      BBX_FERR("Ping Return (BAD CHECKSUM) Count = %d\n", int(networkMonitorState.failCount));
      // The probe is settled, so the block after the loop does not count the same failure a second
      // time.
      judged = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      // Not ours: wait for the rest of the time-out only.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      timeval rest{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
      // For SO_RCVTIMEO a zero time means no limit at all, so a remainder of 0 is raised to 1 us.
      if (rest.tv_sec == 0 && rest.tv_usec == 0) rest.tv_usec = 1;
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rest, sizeof rest);
    }
  }
  if (!judged) {
    networkMonitorState.failCount++;
    BBX_FERR("Ping Return Error in recvmsg Count = %d\n", int(networkMonitorState.failCount));
  }
  if (result == 1) {
    // The value 1 is also what lets the push thread send its waiting records.
    networkMonitorState.networkState = 1;
    networkMonitorState.failCount = 0;
    BBX_FPRINTF("Ping Return SUCCESS\n");
  }
  close(fd);
  return result;
}

void* PingMonitoringProc(void*) {
  BBX_FPRINTF("%s start\n", __func__);
  ping_running = 1;
  networkMonitorState.failCount = 0;
  // A new monitor starts undecided, so an earlier verdict, 1 or -1, no longer holds until a probe
  // has succeeded or the limit is reached.
  networkMonitorState.networkState = 0;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // With a malformed address the thread ends at once and the state stays 0, so queued push events
  // are not sent.
  if (inet_pton(AF_INET, cloudEndpoint.ping_address, &target.sin_addr) != 1) {
    BBX_FERR("pingIpAddress must be an IP address = %s \n", cloudEndpoint.ping_address);
  } else {
    while (ping_goes_on()) {
      // A probe that could not be set up says nothing about the network: it leaves the count alone
      // and is tried again after the pause.
      if (ping_once(target) < 0) {
        cloudLink.sleepMs(5000);
        continue;
      }
      if (networkMonitorState.failCount >= PING_FAIL_LIMIT) {
        networkMonitorState.failCount = 0;
        networkMonitorState.networkState = -1;
        BBX_FPRINTF(
            "===== Ping Reset and PingMonitoringProc() ==> networkMonitorState.networkState = %d\n",
            int(networkMonitorState.networkState));
        // Giving up ends the thread. The state stays -1 until the monitor is started again or
        // ResetNetworkMonitorState is called.
        break;
      }
      cloudLink.sleepMs(5000);
    }
  }
  {
    std::lock_guard l(ping_lock);
    thread_PingMonitoring = false;
    thread_PingMonitoring_State = 0;
    ping_running = 0;
  }
  BBX_FPRINTF("%s end\n", __func__);
  return nullptr;
}

}  // namespace

void StartPingMonitoringThread() {
  std::lock_guard l(ping_lock);
  // If the thread still lives, raising the wish withdraws a stop that its loop has not yet read,
  // and no second thread is made.
  thread_PingMonitoring_State = 1;
  if (thread_PingMonitoring) return;
  // Running from the start: a caller that asks at once sees the monitor alive.
  ping_running = 1;
  const int ret = start_detached(PingMonitoringProc, nullptr, "CLD_PingMonitoring");
  if (ret != 0) {
    BBX_FERR("StartPingMonitoringThread exit! ret[%d]\n", ret);
    thread_PingMonitoring_State = 0;
    ping_running = 0;
    return;
  }
  thread_PingMonitoring = true;
}

// Returns at once. The thread may first finish its probe and its 5 s pause, and the last network
// verdict is left standing.
void StopPingMonitoringThread() {
  std::lock_guard l(ping_lock);
  thread_PingMonitoring_State = 0;
}

int IsPingMonitoringRunning() { return ping_running; }

// Adds 16-bit words, folds the carries back in and inverts. Words 0x8000 and 0x8001 give 0x10001,
// folded 0x0002, inverted 0xFFFD. Adding that checksum to the same words gives 0x1FFFE, folded
// 0xFFFF, inverted 0, which is how a receiver verifies a message.
uint16_t ping_checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) {
    uint16_t word;
    std::memcpy(&word, data + i, 2);
    sum += word;
  }
  // An odd last byte counts as if a zero byte followed it in memory.
  if (len % 2 == 1) {
    uint16_t word = 0;
    std::memcpy(&word, data + len - 1, 1);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

int ping_reply_check(const uint8_t* buf, size_t len, uint32_t from, uint32_t target, uint16_t id,
                     uint16_t seq) {
  if (buf == nullptr || len < 20 || (buf[0] >> 4) != 4) return 0;
  // The low four bits hold the header length in 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46
  // gives 24 with options. The ICMP part starts after that and needs at least its own 8 header
  // bytes.
  const size_t header = size_t(buf[0] & 0x0F) * 4;
  if (header < 20 || len < header + 8) return 0;
  const uint8_t* icmp = buf + header;
  const size_t icmp_len = len - header;
  // This comes before the sender, type and id are looked at, so a damaged message gives -1 whoever
  // sent it.
  if (ping_checksum(icmp, icmp_len) != 0) return -1;
  if (from != target) return 0;
  if (icmp[0] != 0 || icmp[1] != 0) return 0;  // echo reply, code 0
  const uint16_t got_id = uint16_t(icmp[4] << 8 | icmp[5]);
  const uint16_t got_seq = uint16_t(icmp[6] << 8 | icmp[7]);
  return got_id == id && got_seq == seq ? 1 : 0;
}
