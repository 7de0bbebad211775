// The recording sink: the last stage of one output of the media pipeline. The owner pushes
// encoded packets (up to four video streams, audio, GPS); the sink's thread writes them through
// a record writer into the current file, cuts the recording into files so that every camera's
// file starts with a key frame and all cameras change files together, asks the owner for the
// next file in time and closes each file through the recording file system.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "record_writer.h"

namespace recsink {

constexpr uint32_t RECSINK_OK = 0;
constexpr uint32_t RECSINK_ERR_NOMEM = 0xA066800C;
constexpr uint32_t RECSINK_ERR_BAD_ARG = 0xA0668003;
constexpr uint32_t RECSINK_ERR_SWITCH_PENDING = 0xA0668009;  // also: write packet failed
constexpr uint32_t RECSINK_ERR_SAME_STATE = 0xA0668014;
constexpr uint32_t RECSINK_ERR_STATE = 0xA0668016;

constexpr uint32_t RECSINK_EVENT_STATE = 0;
constexpr uint32_t RECSINK_EVENT_ERROR = 1;
constexpr uint32_t RECSINK_EVENT_FILE_DONE = 0x7F000010;
constexpr uint32_t RECSINK_EVENT_NEED_NEXT_FILE = 0x7F000011;
constexpr uint32_t RECSINK_EVENT_WRITE_ERROR = 0x7F000013;

enum RecSinkState : int { RECSINK_FAILED = 0, RECSINK_STOPPED = 1, RECSINK_RUNNING = 3, RECSINK_PAUSED = 4 };

enum RecSinkMessage : int {
  RECSINK_MSG_SET_STATE = 0,
  RECSINK_MSG_EXIT = 5,
  RECSINK_MSG_SWITCH_NOTICE = 3075,
  RECSINK_MSG_SWITCH_FILE = 3077,
  RECSINK_MSG_DATA = 3078,
};

enum : int { STREAM_AUDIO = 4, STREAM_GPS = 5, RECSINK_STREAMS = 6 };
// Stream mask bits.
enum : uint32_t { MASK_AUDIO = 1, MASK_VIDEO0 = 2, MASK_VIDEO1 = 4, MASK_VIDEO2 = 8, MASK_VIDEO3 = 16, MASK_GPS = 32 };

struct RecSinkPacket {
  uint32_t owner0;
  int32_t stream;
  uint32_t flags;  // bit 0 key frame
  int64_t pts_us;
  const uint8_t* data1;
  uint32_t len1;
  const uint8_t* data2;
  uint32_t len2;
  uint32_t owner1, owner2;
  int32_t gop_index, frame_index, total_index;
  uint32_t owner3;
};

struct RecSink;

struct RecSinkCallback {
  void (*event)(RecSink* sink, void* cookie, uint32_t event, uint32_t data1, uint32_t data2, int zero);
  void (*release)(RecSink* sink, void* cookie, const RecSinkPacket& pkt);
};

struct RecSinkStartInfo {
  int sink_id;
  int writer_index;
  int fd;
  int64_t prealloc;
  int callback_output;
  int event_recording;
};

struct RecSinkVideoExtra {
  const uint8_t* data;
  uint32_t len;
  int index;
};

// What the sink takes from the platform: replaced by tests so that nothing waits in real time,
// a failing descriptor duplicate can be forced and the file system's answer at close chosen.
struct RecSinkPlatform {
  void (*sleep_ms)(int ms);
  int (*dup)(int fd);
  // The close request of the volume the file is on, or 0 for a volume without one.
  uint32_t (*close_request)(int fd);
  // Issues it; ioctl's result, the file system's status in *file_status (1: the file is whole).
  int (*close_ioctl)(int fd, uint32_t request, int32_t* file_status);
};
extern RecSinkPlatform gRecSinkPlatform;

// Shared by every sink of the process.
extern std::atomic<uint8_t> gSinkInfoVideo;
extern std::atomic<uint32_t> RecSinkChannelFrameCounts[12];

// Packet time, in the cache, that the start gate waits for the second camera's first key
// frame before it records the cameras that have delivered.
constexpr int64_t RECSINK_GATE_TIMEOUT_US = 2000000;

struct RecSinkMethods {
  uint32_t (*Start)(RecSink*, const RecSinkStartInfo&);
  uint32_t (*SetCallbacks)(RecSink*, const RecSinkCallback*, void* cookie);
  uint32_t (*PushPacket)(RecSink*, const RecSinkPacket&);
  uint32_t (*SetStreamMask)(RecSink*, uint32_t);
  uint32_t (*SetMediaInfo)(RecSink*, const MediaDescription*);
  uint32_t (*SetVideoExtraData)(RecSink*, const RecSinkVideoExtra*);
  uint32_t (*SetMaxFileDuration)(RecSink*, int64_t ms);
  uint32_t (*SetCutMode)(RecSink*, int);
  uint32_t (*SetMaxFileSize)(RecSink*, int64_t bytes);
  uint32_t (*SetWriteMode)(RecSink*, int);
  uint32_t (*SetCacheSize)(RecSink*, int);
  uint32_t (*SetCallbackWriter)(RecSink*, MediaFileWriter*);
  uint32_t (*SetNextFd)(RecSink*, int fd, int64_t prealloc, int flag);
  uint32_t (*NotifySwitch)(RecSink*, int);
  uint32_t (*SwitchFile)(RecSink*);
  uint32_t (*SetWriteTrailer)(RecSink*, int);
  uint32_t (*Reset)(RecSink*);
  uint32_t (*SetDiscardOnStop)(RecSink*, int);
  uint32_t (*Pause)(RecSink*);
};

struct RecSinkNode {
  RecSinkPacket pkt;
  uint32_t zero;
};

struct RecSink {
  int id = -1;
  int writer_index = 0;
  char* path = nullptr;
  int fd = -1;
  int64_t prealloc = 0;
  int callback_output = 0;
  int event = 0;
  RecordWriter* writer = nullptr;
  void* wctx = nullptr;
  int file_open = 0;
  // per stream, per file
  int started[RECSINK_STREAMS] = {};
  int64_t dur[RECSINK_STREAMS] = {};
  int64_t prev_dur[RECSINK_STREAMS] = {};
  uint32_t count[RECSINK_STREAMS] = {};
  int64_t first_ts[RECSINK_STREAMS] = {};
  int64_t last_rel[RECSINK_STREAMS] = {};
  int first_written[4] = {};
  int keep[4] = {};  // time-lapse keep flags
  int64_t key_total[2] = {-1, -1};
  uint64_t file_size = 0;
  int ended = 0;
  std::mutex out_mutex;
  int next_fd = -1;
  char* next_path = nullptr;
  int64_t next_prealloc = 0;
  int next_pending = 0;
  int need_next = 0;
  int need_next_raised = 0;
  int switch_state = 0;
  int64_t limit = 0;
  int64_t max_duration = -1;
  int64_t max_size = 0;
  uint32_t mask = 0;
  int cut_mode = 0;
  int write_mode = 1;
  int cache_size = 0;
  const MediaDescription* media = nullptr;
  const RecSinkVideoExtra* extra[4] = {};
  MediaFileWriter* callback_writer = nullptr;
  int write_flag = 1;
  const RecSinkCallback* cb = nullptr;
  void* cookie = nullptr;
  int discard_on_stop = 0;
  // messages and the completion semaphore
  std::mutex q_mutex;
  std::condition_variable q_cv;
  std::deque<std::pair<int, int>> queue;
  std::counting_semaphore<64> done{0};
  std::thread thread;
  int switch_pending = 0;
  int reached[4] = {};
  int gate_open = 0;
  std::mutex cache_mutex;
  std::list<RecSinkNode> cache, hold, free_nodes;
  int waiting = 0;
  std::atomic<int> state{RECSINK_FAILED};
  RecSinkMethods m{};
  std::vector<uint32_t> pending_events;  // thread only: raised once no lock is held
};

uint32_t RecSinkInit(RecSink* sink);
uint32_t RecSinkDestroy(RecSink* sink);
int RecSinkStreamCallback(void* sink);

// The slots, also reachable through sink->m.
uint32_t RecSinkStart(RecSink*, const RecSinkStartInfo&);
uint32_t RecSinkPushPacket(RecSink*, const RecSinkPacket&);
uint32_t RecSinkSetNextFd(RecSink*, int fd, int64_t prealloc, int flag);
uint32_t RecSinkSwitchFile(RecSink*);
uint32_t RecSinkPause(RecSink*);
uint32_t RecSinkReset(RecSink*);
// Requests state 1 and waits (the owner's stop).
uint32_t RecSinkStop(RecSink*);

// Number of descriptors waiting in the queue (0 or 1), for tests.
int RecSinkQueuedFd(RecSink*);
// The close adjustment of video 0's duration.
int64_t RecSinkAdjustDuration(int64_t d, int64_t limit, int32_t rate0, int64_t d1);

}  // namespace recsink
