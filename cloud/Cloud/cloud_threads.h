// The cloud record threads: the push-event queue "CLD_PushData", the heartbeat
// "CLD_Heartbeat", the one-shot trip and parking-trip uploads, and the ping monitor
// "CLD_PingMonitoring" that decides whether the network is reachable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cloud/Cloud/cloud_network_state.h"
#include "cloud/Cloud/cloud_push_data.h"

// One event assembled by the cloud agent's handlers before they queue it.
extern CloudPushData g_push_data;

inline constexpr int CLOUD_PUSH_RING = 10;  // at most nine records wait

// Copies the record into the ring (dropping the oldest of nine) and starts "CLD_PushData" when
// none runs.
void StartCloudPushDataThread(const CloudPushData* record);
void AddCloudPushData(const CloudPushData* record);
void* Queue_CloudPushDataThread(void* arg);
// -1 for a missing record, else cloud_push_event.
int vexa_cloud_push_data_proc(const CloudPushData* record);
// 0 once the service took the record (or refused it for good), else not sent.
int cloud_push_event(const CloudPushData* record);
// Records waiting in the ring, and whether "CLD_PushData" runs.
int CloudPushWaiting();
bool CloudPushThreadRunning();
// The drive log's push: a record of code, time and position.
void CloudPushFromDriveLog(int code, int time, int latitude, int longitude);
// Binds the drive log's pushes and upload starts (its link table) to these threads.
void CloudBindDriveLog();

// 1 when the device has a cloud registration (set by main from the settings, and by the BLE
// registration reply).
extern std::atomic<uint8_t> CloudRegisterState;
void SetCloudRegisterState(int state);

void StartCloudHeartbeatThread();
void StopCloudHeartbeatThread();
bool CloudHeartbeatRunning();

void StartTripUploadThread();
void StartParkingTripUploadThread();
extern std::atomic<int> trip_upload_thread_flag;
extern std::atomic<int> parkingtrip_upload_thread_flag;

void StartPingMonitoringThread();
void StopPingMonitoringThread();
int IsPingMonitoringRunning();

// One received ICMP datagram (IPv4 header first) judged as the answer to our echo request:
// 1 an echo reply from target (network byte order) with our id and sequence; 0 anything else
// (our own request seen on loopback, another process's reply, a short or malformed datagram);
// -1 a datagram whose checksum is wrong.
int ping_reply_check(const uint8_t* buf, size_t len, uint32_t from, uint32_t target, uint16_t id,
                     uint16_t seq);
// The Internet checksum (RFC 1071) of the bytes.
uint16_t ping_checksum(const uint8_t* data, size_t len);
