// The push event record that the record threads queue and the REST client posts: its own
// header, so that the client takes the record without the threads that carry it.
#pragma once

#include <cstddef>
#include <cstdint>

// Push codes: the "code" of a push event.
enum CloudPushCode : int {
  CLOUD_PUSH_REGISTRATION = 1,
  CLOUD_PUSH_DRIVE_NORMAL = 101,
  CLOUD_PUSH_DRIVE_PARKING = 111,
  CLOUD_PUSH_DRIVE_PARKING_LOW_POWER = 121,
  CLOUD_PUSH_EVENT_DRIVING = 202,
  CLOUD_PUSH_EVENT_PARKING = 203,
  CLOUD_PUSH_EVENT_USER = 204,
  CLOUD_PUSH_POWER_OFF = 301,
  CLOUD_PUSH_LOW_VOLTAGE = 302,
  CLOUD_PUSH_HIGH_TEMPERATURE = 303,
  CLOUD_PUSH_SYSTEM_RESET = 304,
};

// One push event, laid out as the device lays it out (32-bit time).
#pragma pack(push, 1)
struct CloudPushData {
  int32_t code;
  int32_t time;      // Unix seconds, set by the producer
  int32_t latitude;  // degrees x 100000, replaced by the current position when queued
  int32_t longitude;
  char file_name_front[256];
  char file_name_rear[256];
  char file_name_inside[256];
};
#pragma pack(pop)
static_assert(sizeof(CloudPushData) == 784);
static_assert(offsetof(CloudPushData, time) == 4);
static_assert(offsetof(CloudPushData, latitude) == 8);
static_assert(offsetof(CloudPushData, longitude) == 12);
static_assert(offsetof(CloudPushData, file_name_front) == 16);
static_assert(offsetof(CloudPushData, file_name_rear) == 272);
static_assert(offsetof(CloudPushData, file_name_inside) == 528);
