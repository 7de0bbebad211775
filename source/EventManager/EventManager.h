// Impact event manager: event_thread samples the accelerometer every 10 ms, turns a sudden
// change while driving or a sustained movement while parked into message 68 for the hub, and
// feeds the cloud agent with g-sensor and GPS samples on queue 1004. The unit also holds the
// small event senders the hub uses and SetOsdGpsInfo, the GPS unit's way into g_osdInfo.
#pragma once

#include <atomic>
#include <cstdint>

struct OSD_INFO;
struct CLOUD_SENSOR_SAMPLE;

// --- Exported state ---------------------------------------------------------------------------
extern std::atomic<uint8_t> g_EventDebugmode;  // "/mnt/extsd/GSENSOR_DEBUG" existed at start
extern std::atomic<uint8_t> g_DebugWriteFlag;  // 0 the debug log is written, 2 it stopped
struct BmaSensitivity {
  float value[4];
};
extern BmaSensitivity g_bma250_sensitivity;   // 700, 60, 1024, 1024 from the thread start
// Detection switches: the thread reads them each pass; other threads write them.
extern std::atomic<uint8_t> event_armed;
extern std::atomic<uint8_t> event_enabled;

// --- Interface --------------------------------------------------------------------------------
// Opens queues 1000 and 1004, creates event_thread detached. 1 when it runs, 0 when the
// thread handle could not be allocated, else the thread creation's error number.
int StartEventManager();
// Message 68 (only the ID set) on queue 1000: 1 sent, 0 after "Send msg - failed".
int Send_Impact_Event_Msg();
// Message 150 (parking impact count) or 151 (parking motion count) with a zeroed body on
// queue 1000; 1 or 0 as above. Any other identifier sends nothing and answers 0.
int Send_Event_Count_Msg(int msg_id);
// a == 1 asks the thread to arm at its next pass; any other value withdraws the request.
void gsensorRequestArm(int a);
// event_enabled := (a > 0).
void gsensorSetEnable(int a);
// Remembers the mode (0 driving, "infinite"; 1 parking) and logs it.
void gsensorSetState(int state);
// Impact threshold of the current mode (see event_threshold); switches the output data rate
// on a change of the parking byte.
int gsensorGetThreshold();
// Writes the accelerometer's output data rate when the parking byte differs from the value
// last seen (0x08 parking, 0x07 driving). Returns the parking byte.
int gsensorUpdateOdr();
// Builds and sends the cloud sample (CLOUD_MSG 1) on queue 1004: 1 sent, 0 not.
int Send_Sensor_Data_To_CloudAgent(float x, float y, float z);
// Copies the GPS fields of a block in g_osdInfo's layout into g_osdInfo: the ints at 12 and
// 16, the double at 24, the ints at 32..44 and the 64 bytes at 48.
void SetOsdGpsInfo(const OSD_INFO* info);
inline constexpr int EVENT_TIMESTAMP_LEN = 40;
// Local time as "%04d%02d%02d-%02dh%02dm%02ds%02ldms" into text (EVENT_TIMESTAMP_LEN bytes); returns
// hour * 1000000 + minute * 10000 + second * 100 + hundredths.
int GetEventTimeStamp(char* text);
// The "hundredths" of a time stamp from the milliseconds of the clock: divided by 10 only
// from 100 on, so 0..99 ms stand as themselves (the device's clock code has it so).
long event_hundredths(long ms);

// --- Rules (pure) -----------------------------------------------------------------------------
// Threshold by mode: driving by mDrivingImpactSense (0 off = -1, 1300, 900, 700, else 900),
// parking by mParkingImpactSense (80, 70, 60, else 70).
int event_threshold(int parking, int driving_sense, int parking_sense);
// The three scaled values for the cloud agent: x / 1024, y / 8192, z / 4096, each in -2..2.
void event_scale(const int16_t raw[3], float out[3]);

// Detection state of the driving and parking rules. Hits are timed in milliseconds of a
// monotonic clock: a pair of hits must lie within 990 ms, and a first hit is forgotten after
// 5 s, whatever the time of day.
struct EventDetect {
  int primed;                // a first sample was taken
  int16_t prev[3];
  double window[50];         // the last 50 change magnitudes of the driving rule
  int count;                 // entries held, 0..50
  int next;                  // slot of the next entry
  double ring[3][5];
  unsigned ringWrites;
  int hits;
  int64_t firstHitMs;        // 0: none
  int flag;                  // the event flag of the last sample
  int cooldown;              // passes until a new report may go out
  int pendingReport;         // a report that the queue refused, retried next pass
};
inline constexpr int64_t EVENT_PAIR_MS = 990;     // second hit at most this long after the first
inline constexpr int64_t EVENT_FORGET_MS = 5000;  // a first hit this old is forgotten
inline constexpr int EVENT_COOLDOWN_PASSES = 100;

void event_detect_reset(EventDetect* d);
// One sample through the rule of the mode; returns the event flag. m and mean (driving) are
// written when not null (for the debug log).
int event_detect_sample(EventDetect* d, const int16_t cur[3], int64_t now_ms, int threshold,
                        int parking, double* m_out = nullptr, double* mean_out = nullptr);

// --- Seam of the thread: its clock and its samples -----------------------------------------
struct EventSeam {
  // Milliseconds of a monotonic clock.
  int64_t (*nowMs)();
  // Reads one axis (0 x, 1 y, 2 z): the raw value, or -1 when the file cannot be read.
  int (*readAxis)(int axis);
};
extern EventSeam eventSeam;
EventSeam eventSeamDefaults();

// One pass of event_thread after its doze check (steps 2 to 10); exposed for tests that
// drive the thread's rules through the seam without the 10-ms sleep.
void event_pass();
// Resets the thread's detection state and counters (as the thread start does).
void event_thread_reset();
