// GPS receiver driver and the GPS thread: NMEA 0183 from the module on "/dev/ttyS4", the
// shared GPS records, the fix-state messages to DeviceCtrl_Thread and the clock from GPS time.
// Everything runs in the GPS thread except gpsCheckTimeDiff and updateOsdGpsInfo (hub thread),
// gpsGetSample (speed-camera thread) and the start/stop calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Gps/gps_raw.h"
#include "Status/status_raw.h"

// --- shared records (read by other threads without locks; torn values are accepted) -------
extern GpsState gpsInfo;
extern GpsSample gGpsData;
extern GpsMonitor gMonitorData;
extern GpsSentence gpsValidInfo;
extern GpsUserData gUserData;

// $GPGSV accumulators of the current cycle.
extern int snr[16];
extern float snr_avr;
extern int snr_cnt;
extern int snr_max;
extern int msg_num;
extern int gsv_num;

// --- driver flags, written by the GPS thread and read by others ----------------------------
extern std::atomic<int> gpsFd;          // 0 not opened, -1 open failed
extern std::atomic<int> gpsDataStatus;  // 1 while the last publication saw status 'A'
extern std::atomic<int> gpsPlug;        // 1 while a receiver delivers bytes

// --- thread control -------------------------------------------------------------------------
extern std::atomic<int> gps_thread_flag;     // non-zero while the thread is to run
extern std::atomic<uint8_t> gpsDebugMode;    // "/mnt/extsd/GPS_DEBUG" existed at start
extern std::atomic<uint8_t> gpsLog_Stop;     // 0 logging, 1 stop asked, 2 stopped, 3 restart asked

// Module commands and framing limits.
constexpr char GPS_PORT_PATH[] = "/dev/ttyS4";
constexpr char GPS_BAUD_COMMAND[] = "$PGKC147,38400*3E\r\n";
constexpr int GPS_TYPE_MAX = 7;      // characters of a sentence type
constexpr int GPS_BODY_MAX = 255;    // characters of the fields of a sentence
constexpr int GPS_FIELDS_MAX = 25;   // fields handed to the parser
constexpr size_t GPS_RX_BUF = 4096;  // receive buffer
constexpr size_t GPS_RX_CHUNK = 1024;  // bulk read size and discard limit
constexpr int GPS_LINE_IDLE_READS = 100;  // empty reads of the line reader (about 1 s)
constexpr int GPS_BULK_IDLE_READS = 180;  // empty passes of the bulk reader (about 1.8 s)

// --- port (gps_port.cpp) --------------------------------------------------------------------
// Programs the line: raw 8N1, CR read as LF, non-blocking reads, the given speed (2400, 4800,
// 38400 or 115200; anything else 9600), pending input flushed. 0, or -1 on failure.
int gpsSetSerial(int fd, int baud);
// Opens "/dev/ttyS4" once (gpsFd 0 -> descriptor, or -1 for good) at the speed the settings
// name and programs it.
void gpsOpenPort();
// Writes the 38400-baud command to the module, one byte per write.
void gpsSendBaudCommand();
// Closes the port; gpsFd becomes 0.
void gpsClosePort();

// --- reading and framing (gps_reader.cpp, gps_frame.cpp) -----------------------------------
// Reads one line into buf (GPS_RX_BUF bytes, zero-terminated) and returns its length; 0 when
// about a second passed without a byte, the receiver was declared absent, the port is closed,
// or the over-temperature flag stopped the speed detection. Never waits longer than that.
size_t gpsReadLine(int fd, char* buf);
// One read-and-frame step of the thread. 0 when a sentence was parsed, -1 otherwise.
int gpsReceive(int mode);
// Frames one sentence out of buf[0..size) (zero-terminated) and hands it to the parser.
// lineMode 1: bulk data, a line feed must follow the chosen start. 0 when one sentence was
// parsed, -1 otherwise.
int gpsFrameSentence(char* buf, size_t size, int mode, int lineMode);

// --- parsing (gps_parse.cpp) ---------------------------------------------------------------
// Parses one sentence: type ("GPRMC") and body (the fields, cut in place). Returns 0.
int gpsParseSentence(const char* type, char* body);
// Cuts body at every ',' and fills at most GPS_FIELDS_MAX pointers; missing ones point to "".
// Returns the number of fields found.
int gpsSplitFields(char* body, const char* fields[GPS_FIELDS_MAX]);
// Decimal reader of NMEA numbers: blanks, one sign, digits, one point; empty reads 0.
double gpsReadNumber(const char* text);

// --- state and publication (gps_state.cpp) --------------------------------------------------
void gpsResetInfo();
void gpsInit();
void gpsClearAll();
int gpsTimeValid();
// Copies the current position and motion into sample (status from gGpsData).
void gpsGetSample(GpsSample* sample);
// Sets the status byte of gGpsData (0 no receiver, 1 no fix, 2 fix) from another thread.
void gpsSampleStatusSet(uint8_t status);
// Publishes the parsed $GPRMC and runs the clock steps. 0, or -1 when a stored length is 128
// or more.
int gpsUpdateData();
// One publication pass of the thread: gpsUpdateData, speed, status messages, drive-log feed.
void gpsPublish();
// Compares the GPS time with the clock (hub, message 83): -1 status not 'A', 0 no 3-D fix,
// 1 measured (a clock update is requested when 2 s or more apart).
int gpsCheckTimeDiff();
// Sends one BBX_MSG with the id to the queue; returns the msgsnd result.
int Gps_Send_Msg_To_DeviceCtrl(int queue, int msgId);
// Forgets the last reported status and the fix timing (thread start).
void gpsPublishReset(int queue);
// The status last reported to DeviceCtrl_Thread, for the thread's no-receiver path.
int gpsLastStatusGet();
void gpsReportNone();
// The UTC time of the GPS date and time fields (timegm-style, never the local zone).
int64_t gpsFieldsToUtc();
// Absolute difference of the last measurement, seconds.
double gpsTimeDiffGet();

// --- thread (gps_thread.cpp) ----------------------------------------------------------------
void StartGpsManager();
void* GpsThread(void* arg);
void StopGpsManager();
void setGpsStopFlag(int on);
void updateOsdGpsInfo();
// Builds the OSD GPS block (the OSD record's layout, GPS fields only) from the shared records.
void gpsOsdBuild(OSD_INFO* block);

// --- debug log (gps_log.cpp) ----------------------------------------------------------------
// Starts a new log under "/tmp" (thread start and control 3).
void gpsLogStart();
// Runs the log control (1: end and move, 2: move); called once per framing call.
void gpsLogControl();
// Appends the bytes handed to the framer while logging.
void gpsLogAppend(const char* data, size_t size);
// Ends the log with its end line and moves it to the card (StopGpsManager).
void gpsLogFinish();
// Copies the log to dest: 0 copied, 1 log not readable, 2 destination not writable, 3 write
// error (destination removed), 4 destination is the log, 10 no memory.
int gpsLogMove(const char* dest);
// Path of the open log, empty when none.
const char* gpsLogPath();
