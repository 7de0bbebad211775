// AI events and thumbnails: the pending AI event and the rename of its recording, the AIEVENT
// rows and their counts per direction and type, and the thumbnail store.
#pragma once

#include <cstddef>
#include <cstdint>

// One pending AI event (160 bytes as the device lays it out).
struct AiEventData {
  int time;        // Unix seconds of the detection; identifies the AIEVENT row
  char name[128];  // path of the recording that follows, NUL-terminated
  int type;
  int direction;  // 0..8
  int strength;
  int latitude, longitude;  // degrees x 100000, 0 without a fix
  int nAIFlag;         // 0 none, 1 detected, 2 confirmed (row written)
  int recording_done;  // 1 once the event recording has completed
};
static_assert(sizeof(AiEventData) == 160);
static_assert(offsetof(AiEventData, name) == 4 && offsetof(AiEventData, type) == 132 &&
              offsetof(AiEventData, nAIFlag) == 152 &&
              offsetof(AiEventData, recording_done) == 156);

// [0] the pending event, [1] the one behind it. Touched by DeviceCtrl_Thread (messages 153 and
// 66) and once by the GpsInsert thread at its start.
extern AiEventData g_ai_event_data[2];

// One byte per (direction, type): byte direction x 3 + (type - 2), directions 0..8, types 2..4.
struct AiEventCounts {
  uint8_t count[27];
};
static_assert(sizeof(AiEventCounts) == 27);

struct ThumbnailRequest {
  char name[128];
  int ch;
  int flag;
  char path[128];
};
extern ThumbnailRequest g_thumbnail_data;

// Message 153: the recording's path goes into [0] when that is empty, else into [1]. A path
// that does not fit 127 characters is refused.
void vexa_ai_set_recording_file_name(const char* name);
// Message 66 after an impact or manual event recording.
void vexa_ai_set_recording_complete();
void vexa_ai_event_first_set();
int vexa_ai_event_second_set(int status, int type, int direction, int strength, uint8_t mode);
void vexa_ai_event_data_table_insert(AiEventData data);
void vexa_ai_event_data_table_update(int time, const char* file_name);
// TYPE of the row with that FILENAME in ai-event.db, 5 when there is none or on failure.
int vexa_ai_event_data_table_filename_search(const char* file_name);
// Counts of ai-event.db rows with start <= TIME <= end into counts: 0, or -1 (no rows, failure).
int vexa_last_ai_event_data(int start, int end, AiEventCounts* counts);
int vexa_ai_counts_read(const char* db_path, int start, int end, AiEventCounts* counts);
// The rename target of a recording path: the same folder and the file name with its first
// capital P turned into I. False when the path has fewer than four parts or does not fit.
bool vexa_ai_new_path(const char* old_path, char* new_path, size_t new_size, char* file_name,
                      size_t file_size);

// --- Thumbnails ------------------------------------------------------------------------------
int vexa_thumbnail_insert(const char* name, const char* image_path, int ch, int flag);
int vexa_thumbnail_insert_proc();
int vexa_temp_thumbnail_read(const char* name, const char* output_path);
int vexa_thumbnail_read(const char* name, const char* output_path);
int vexa_thumbnail_read_from(const char* db_path, const char* name, const char* output_path);
int vexa_temp_thumbnail_count(const char* name);
int vexa_origin_thumbnail_count(const char* name);
int vexa_thumbnail_count(const char* name);
int vexa_thumbnail_count_in(const char* db_path, const char* name);
int vexa_thumbnail_delete(const char* name);
