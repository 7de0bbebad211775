// The power manager: decides whether the dashcam records while driving, records while
// parked, dozes or switches off, from the power switch (ADC channel 3), the ACC line
// (GPIO 360) and the battery voltage (ADC channel 1) together with the power settings, and
// asks DeviceCtrl_Thread for every change on queue 1000. Its inbox is queue 1006.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "Boot/boot.h"
#include "Power/Doze.h"
#include "Power/power_state.h"

// Bits of pm_status_flags.
constexpr int PM_FLAG_SWITCH_ON = 1;
constexpr int PM_FLAG_ACC_ON = 2;
constexpr int PM_FLAG_PROTECTION = 4;
constexpr int PM_FLAG_LOW_POWER = 8;

constexpr int PM_LOW_POWER_DELAY = 600;  // evaluated passes before the doze is requested
constexpr int PM_POWER_CUT_ADC = 650;    // battery reading of a power cut
// Passes (of 100 ms) the manager waits, locked, for the hub's answer to the doze request
// (120 -> inbox 3) or to an alarm or g-sensor wake-up (136 -> inbox 8); then it acts as on the
// hub's count reset and the inputs decide again. As long as the hub gives a power off its
// recording start.
constexpr int PM_LOCK_WAIT_PASSES = 150;

constexpr const char* PM_ADC_SWITCH = "/sys/class/gpadc/adc3_val";
constexpr const char* PM_ADC_BATTERY = "/sys/class/gpadc/adc1_val";

// --- state shared with other threads ---------------------------------------------------------
extern std::atomic<int> pm_status_flags;
extern std::atomic<uint8_t> pm_lock_flag;
extern std::atomic<int> mDozeForce;        // 0 none, 1 over-temperature, 2 other, 3 aux supply
extern std::atomic<int> pm_overtemp;
extern std::atomic<int> pm_underaux;
extern std::atomic<int> gGPADC;            // displayed battery voltage, volts x 100
extern std::atomic<time_t> start_local_time;
// upgradeSenarioEnable, cDelayRefreshADC (read here) and mCheckBootSwitchParking (written
// here) belong to the boot unit.
// 0 none, 1 switching to driving, 2 switching to parking. Written and read under
// camera_mode_change_mutex only: use the accessors.
extern std::mutex camera_mode_change_mutex;
int get_camera_mode_change_state();
void set_camera_mode_change_state(int state);

// The switch of the hub tick's rear-camera probe, which only this manager turns: switching it
// either way also makes the probe wait two ticks.
void set_rear_check_onoff(int on);
int get_rear_check_onoff();

// --- inputs ----------------------------------------------------------------------------------
// The reading of an ADC file, or -1 when it cannot be read (no sample).
int read_adc_value(const char* path);
// 1 on, 0 off; six consecutive low readings switch it off, one high reading on. An
// unreadable channel keeps the state.
int get_switch_status();
// The debounced ACC state, one evaluation per pass: 1 on.
int get_acc_status();
// Restarts the ACC sample window (a doze wake-up).
void pm_acc_reset_index();
// Battery voltage in volts for a raw reading, by the camera count's calibration table.
double adc_to_voltage(int raw);
// Raw cut-off threshold of a low-voltage setting; 0 for no cut-off by level.
int get_low_voltage_level(int type, int raw, int winter);
// One battery sample: 0 normal, 1 near the cut-off, 2 power cut or power off requested.
int voltage_check_process(unsigned count);

// --- state logic -----------------------------------------------------------------------------
void update_power_flags(int cutoff_flag);
// The status the flags select into *status; 1 when the flags differ from prev_flags.
int select_bbx_status(int prev_flags, int* status);
// Performs a change to status; 1 only for a power off by a lost power switch.
int change_bbx_status(int status);
void print_bbx_status(int new_status);
// Parking cut-off: 1 when the parking time limit is reached (power off requested).
int CheckCutOffTime();
// The parking flag: 0 after a change to driving, 1 after parking or low power, otherwise
// the debounced ACC state (1 = ACC off).
int get_pm_parking_flag();

// --- queues ----------------------------------------------------------------------------------
// Takes at most one PM_MSG from queue 1006; 1 only for MSG_ID_PM_DOZEMODE_START.
int receive_pm_message(std::atomic<uint8_t>* lock, unsigned* pass_count, int* delay);
// A request on queue 1000 with value in param3 (_2: param3 1 and value in param4). A full
// queue is retried for a second, then the request is dropped and logged; a power-off (85)
// or power-cut (86) request is retried until the hub takes it.
int Request_To_DeviceCtrlThread(int qid, int msg_id, int value);
int Request_To_DeviceCtrlThread_2(int qid, int msg_id, int value);

// --- thread ----------------------------------------------------------------------------------
int StartPowerManagerThread();
void StopPowerManagerThread();
void* PowerManagerThread(void* arg);
// The thread's start and one pass without its sleep (the pass returns the milliseconds to
// sleep), for tests that drive it pass by pass.
void pm_thread_init();
int pm_thread_pass();
// Resets every state of this unit to its load value (tests).
void pm_reset_state();
