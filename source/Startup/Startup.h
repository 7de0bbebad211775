// The steps of dashctl's start-up that main runs in order, and the one-second tick.
#pragma once

#include <atomic>

// 1 when partition 1 ("mmcblk0p1") or 2 ("mmcblk0p2") of the card was present at start.
extern std::atomic<int> sdcardExit;
extern std::atomic<int> sdcard2Exit;
// Queue 1000 as opened by main; the tick sends on it.
extern std::atomic<int> s_msgQueueKey;

// Sets up SDL (video, timers, event thread), SDL_image for PNG and SDL_ttf; a failure is
// logged and start-up goes on.
void InitSDL();
// The input block: 1 while SDL's touch and key events are held back (the hub sets it when
// the device powers down, the power manager clears it). Clearing it enables those events.
void SetInputBlock(int value);
int GetInputBlock();
// Settings reconcile between the flash copy "/dev/nandg" and the card copy
// "/mnt/extsd/sys_config.cfg", ending with the committed and working records loaded and the
// model name checked. Missing or damaged copies are replaced (flash wins over the card).
void startup_settings_reconcile();
// The optional time-zone file "/mnt/extsd/gmt.txt": applied and committed when it reads, the
// previous zone kept otherwise. The file stays on the card.
void startup_load_gmt();
// 1 when a line of "/proc/partitions" names exactly this partition, else 0.
int startup_partition_present(const char* name);
// Sets sdcardExit and sdcard2Exit from "/proc/partitions".
void startup_check_card();
// Opens queue 1000 into s_msgQueueKey and sends message 1 (boot done) to the hub.
void startup_send_boot_done();
// Starts the tick: a timer thread that sends message 87 on s_msgQueueKey once a second on an
// absolute schedule. A full queue loses that tick ("Send msg - failed"); the next one follows
// on time.
void StartSystemTick();
