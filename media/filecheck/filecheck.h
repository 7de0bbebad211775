// The boot-time check of recorded files: every ".mp4" in the recording folders of
// "/mnt/extsd" is walked through its fixed layout; a file cut off by a power loss goes to the
// recovery library, and only a file the recovery finds beyond repair is removed.
#pragma once

#include <ctime>

// The recording settings the recovery parameters come from (the recording configuration's
// getters). Set by main before the check; a check without them repairs nothing.
struct filecheck_cap_getters {
  int (*video_height)(int cam);           // recording height of camera 0 (front) or 1 (rear)
  int (*normal_fps)(int cam);             // driving frame rate
  int (*parking_fps)(int cam);            // parking frame rate
  int (*normal_gop)(int cam, int mode);   // driving GOP (mode 0 normal, 1 event/camcorder)
  int (*parking_gop)(int cam, int mode);  // parking GOP (mode 0 motion, 1 other)
};
void filecheck_cap_getters_set(const filecheck_cap_getters* getters);

// Called in the checking thread once for every recording the check has taken (checked,
// repaired, removed or left alone). A check of a full card outlasts the watchdog's period, so
// main feeds the watchdog from here. nullptr: nothing is called.
void filecheck_progress_set(void (*on_file)());

// Checks every recording one folder level below "/mnt/extsd", blocking until all are done;
// with no card the list is empty. The file system's debug output is off meanwhile (when it
// was on). Each file is held open while it is checked and repaired, so that its folder's ring
// keeps it; one removed meanwhile is passed over as gone. A file that fails the walk is left
// alone while another process holds it open (the recorder writing it), and so is an empty
// one new since this process started (a recording just created). Returns 0; nobody reads it.
int StartFileCheck();

// The same check for the newest recordings of each folder only: those a power cut left. Run
// before the recorder starts, so that they are repaired before the first recording's folder
// might need their room. Returns 0.
int RepairCutRecordings();

// Writes the file system's debug switch "/proc/fs/trfs/debug": '1' or '0' and three zero
// bytes. Nothing happens when the file cannot be opened.
void set_trfs_debug(int on);

// Appends "[yymmddHHMMSS] " and `length` bytes of `data` as one line to
// "/mnt/extsd/FILECHECK.txt". Returns fclose's result, or 0 when the file cannot be opened.
int dump_log(const char* data, int length);

// Wall-clock time at which this process started (empty files modified from then on are
// skipped).
time_t filecheck_startup_time();
