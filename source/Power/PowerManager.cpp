// The power manager: inputs, state selection, status changes, the voltage watch and the
// thread that ties them together. The battery-pack decoder (BatteryLine.cpp) and the doze
// (Doze.cpp) run beside it.
#include "Power/PowerManager.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Msg/msg_send.h"
#include "Power/BatteryLine.h"
#include "Power/Doze.h"
#include "Power/power_link.h"
#include "Setting/BbxConfig.h"
#include "Startup/Startup.h"
#include "Status/device_flags.h"
#include "Status/status.h"
#include "dashcam/log.h"

// Chooses between driving, parking, low power and power off from the power switch, the ACC line,
// the battery and the settings, and sends the matching requests to the hub. A pass takes at most
// one inbox message, samples the battery, builds a flag word, derives a status from it and applies
// a change. The filters count passes, not time, so the pause a pass returns is part of their
// timing. A lock suspends the evaluation while the hub's answer is awaited, and the camera-mode
// state holds a change back until the hub reports the last switch done. Apart from that state, the
// plain fields have no mutex.
std::atomic<int> pm_status_flags;
std::atomic<uint8_t> pm_lock_flag;
std::atomic<int> mDozeForce;
std::atomic<int> pm_overtemp;
std::atomic<int> pm_underaux;
std::atomic<int> gGPADC;
std::atomic<time_t> start_local_time;
std::mutex camera_mode_change_mutex;

namespace {

int camera_mode_change_state;  // under camera_mode_change_mutex

std::atomic<int> rearCheckOn{1};

// Queues: 1000 for requests, 1006 the inbox (1003 is opened, as the device does, unused).
int q_device = -1, q_capture = -1, q_inbox = -1;

// Switch input.
uint8_t switch_state = 1;
// Readings below 100 since the last good one. An unreadable sample neither adds to it nor clears
// it.
int switch_low_count;

// ACC input.
uint8_t acc_state = 1;
// One window of line samples, 1 for ACC on; the state is decided only when the fifteenth is in.
int acc_history[15];
int acc_index;
// Windows that found ACC off. Twenty windows of 15 passes at 100 ms make the 30 seconds before ACC
// counts as off.
int acc_off_count;
bool test_mode;
std::atomic<int> parking_flag;  // get_pm_parking_flag

// Voltage watch.
int volt_window[10];
// Raw ADC readings, not volts, because the thresholds they are compared with are raw too. 600
// passes of 100 ms cover about a minute.
int raw_window[600];
int power_cut_count;
// 0 is normal, 1 is inside the warning margin, 2 means a power off was requested; 2 holds until
// pm_reset_state.
uint8_t low_voltage_state;

// Thread.
unsigned pass_count;
// Selects the slot in both voltage windows and tells when they are full. It stands still on passes
// that end at a power-cut reading or at the lock.
unsigned volt_count;
int low_power_delay = PM_LOW_POWER_DELAY;
// The flags last applied. A change that has to wait leaves them untouched, so the next pass sees
// it again.
int prev_flags;
pthread_t pm_thread, batt_thread;

int send_fail_count;
// Passes the manager has waited, locked, for the hub to grant the doze (inbox 3) or to report
// the recording of an alarm or g-sensor wake-up (inbox 8); -1 when it waits for neither.
int lock_wait_passes = -1;

void ensure_queues() {
  // A handle that is still negative is tried again at each call, so calling this repeatedly is
  // harmless.
  if (q_device < 0) q_device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "Main");
  if (q_capture < 0) q_capture = msg_queue_open(MSG_KEY_CAPTURE, nullptr);
  if (q_inbox < 0) q_inbox = msg_queue_open(MSG_KEY_POWER_MANAGER, nullptr);
}

int cam_count() { return devicestatus.mCamCount; }

// The rear-camera probe is paused while the device goes down or dozes and resumed when it
// records again.
void rear_check_rule(int msg_id) {
  if (msg_id == MSG_ID_CAM_RESET || msg_id == MSG_ID_POWER_OFF_MODE ||
      msg_id == MSG_ID_SWITCH_POWER_OFF_MODE) {
    // The setter also restarts rear_check_delay, so it is called only when the probe's state
    // really changes.
    if (get_rear_check_onoff()) {
      BBX_PRINTF("[PM] MSG ID %d : set_rear_check_onoff(0)\n", msg_id);
      set_rear_check_onoff(0);
    }
  } else if (msg_id == MSG_ID_WAKEUP_EVENT_RECORD || msg_id == MSG_ID_WAKEUP_TO_DRIVING ||
             msg_id == MSG_ID_PARKING_TO_DRIVING || msg_id == MSG_ID_DRIVING_TO_PARKING) {
    if (!get_rear_check_onoff()) {
      BBX_PRINTF("[PM] MSG ID %d : set_rear_check_onoff(1)\n", msg_id);
      set_rear_check_onoff(1);
    }
  }
}

// Power-off and power-cut requests: without them no shutdown chain runs at all.
bool never_dropped(int msg_id) {
  return msg_id == MSG_ID_POWER_OFF_MODE || msg_id == MSG_ID_SWITCH_POWER_OFF_MODE;
}

// A full queue 1000 is retried for about a second; after that the request is dropped and
// logged. The device is never reset for it: a long boot pop-up can hold the hub that long.
// A power-off or power-cut request is sent again until the hub takes it.
int send_request(int qid, int msg_id, int p3, int p4) {
  // Runs on the caller's thread and blocks it. Ten attempts 100 ms apart make one round; an
  // ordinary request is dropped after the first, while a power-off request goes round after round
  // as long as the queue is merely full.
  BBX_MSG m{};
  m.mtype = MSG_TYPE_DEVICE_CTRL;
  m.usrData.msg_id = msg_id;
  m.usrData.param3 = p3;
  m.usrData.param4 = p4;
  for (int attempt = 1;; ++attempt) {
    if (msg_queue_send(qid, &m, sizeof m.usrData) == 0) {
      send_fail_count = 0;
      return 0;
    }
    // Only a full queue empties again; a queue that is gone never takes the request.
    const bool full = errno == EAGAIN;
    // errno has been read before this pause, which could overwrite it.
    pm_hooks.sleep_ms(100);
    if (full && attempt % 10 != 0) continue;
    ++send_fail_count;
    BBX_ERR("Send msg - failed[id : %d error_cnt : %d]\n", msg_id, send_fail_count);
    if (!full || !never_dropped(msg_id)) return -1;
  }
}

void request(int msg_id, int value) { Request_To_DeviceCtrlThread(q_device, msg_id, value); }

}  // namespace

void set_rear_check_onoff(int on) {
  rearCheckOn = on;
  rear_check_delay = 2;
}

int get_rear_check_onoff() { return rearCheckOn; }

int get_camera_mode_change_state() {
  std::lock_guard<std::mutex> hold(camera_mode_change_mutex);
  return camera_mode_change_state;
}

void set_camera_mode_change_state(int state) {
  std::lock_guard<std::mutex> hold(camera_mode_change_mutex);
  camera_mode_change_state = state;
}

// --- inputs ------------------------------------------------------------------------------------

int read_adc_value(const char* path) {
  // Five bytes hold four digits and the newline, as in "3000\n"; the sixth byte keeps room for the
  // terminator.
  char buf[6] = {};
  ssize_t n = pm_hooks.read_file(path, buf, 5);
  // -1 stands for no sample and callers must keep it apart from 0, which is a real low reading and
  // also what atoi gives for text without digits.
  if (n <= 0) return -1;
  buf[n] = 0;
  return std::atoi(buf);
}

int get_switch_status() {
  int v = read_adc_value(PM_ADC_SWITCH);
  if (v < 0) return switch_state;  // no sample: the state stands
  if (switch_state != 0 && switch_state != 1) {
    BBX_PRINTF("wrong pre_switch_status[%d]\n", switch_state);
    return switch_state;
  }
  // Switching on takes one reading of 100 or more, switching off takes six lower ones without a
  // good one between them. Lows of 50 for 300 ms give about three counts, and the next 3000 clears
  // them.
  if (v >= 100) {
    switch_state = 1;
    switch_low_count = 0;
  } else if (switch_state == 1 && ++switch_low_count >= 6) {
    switch_state = 0;
    switch_low_count = 0;
  }
  return switch_state;
}

void pm_acc_reset_index() { acc_index = 0; }

// Every call consumes one sample, so the filter's timing holds only if it is called once a pass.
// Fourteen calls out of fifteen just store a sample and return the old state.
int get_acc_status() {
  int line = read_acc_gpio();
  if (line >= 0) acc_history[acc_index] = line == 0;  // 1 = ACC on (line low)
  if (battery_transmission) {
    // The pack's pulses share this line, so the window starts over and a full set of fresh samples
    // is needed once the transmission ends.
    acc_index = 0;
    return acc_state;
  }
  if (pm_acc_force_on) {
    // One-shot: it skips the window and works even with an unreadable line, but it stays pending
    // while a transmission runs, because that case returns earlier.
    pm_acc_force_on = 0;
    acc_index = 0;
    acc_state = 1;
    parking_flag = 0;
    return 1;
  }
  if (line < 0) return acc_state;  // an unreadable line is no sample
  if (acc_index < 14) {
    ++acc_index;
    return acc_state;
  }
  acc_index = 0;
  // k counts samples that contradict the current state, and 12 of the 15 must do so. With ACC on,
  // 11 off samples keep it on and, through the branch below, also restart the 30-second count.
  int k = 0;
  for (int s : acc_history) k += s != acc_state;
  int decision = k >= 12 ? !acc_state : acc_state;
  if (decision == 1) {
    acc_state = 1;
    acc_off_count = 0;
  } else if (acc_state == 1) {
    // Off windows do not count while a camera mode change is pending or before the first recording
    // is done, unless factory mode is set. The count is kept, not cleared, in the meantime.
    if ((get_camera_mode_change_state() == 0 && InitFristRecordDone == 1) || gFactoryMode == 1) {
      uint8_t app = devicestatus.mAppLiveState;
      // Live view, or app live state 1 or 2, holds the count where it is, which puts parking off.
      if (devicestatus.mLiveViewState == 0 && app != 1 && app != 2) ++acc_off_count;
      // Test mode goes past the limit at once, so a single off window is enough, even during live
      // view.
      if (test_mode) acc_off_count = 21;
      if (acc_off_count > 19) acc_state = 0;
    }
  }
  // The parking flag follows the debounced state, never the raw line that a battery-pack
  // transmission or a glitch pulls.
  parking_flag = acc_state ? 0 : 1;
  return acc_state;
}

int get_pm_parking_flag() { return parking_flag; }

namespace {

// Calibration tables: raw readings for 37 V down to 8 V.
constexpr int ADC_TABLE[3][30] = {
    {3899, 3793, 3686, 3578, 3475, 3365, 3258, 3152, 3043, 2935, 2828, 2724, 2616, 2507, 2400,
     2294, 2185, 2080, 1972, 1863, 1757, 1648, 1541, 1436, 1326, 1216, 1108, 999, 889, 781},
    {3896, 3792, 3684, 3577, 3471, 3364, 3256, 3150, 3041, 2933, 2825, 2723, 2615, 2505, 2399,
     2291, 2183, 2078, 1970, 1861, 1755, 1646, 1535, 1430, 1320, 1213, 1103, 995, 882, 771},
    {3879, 3768, 3659, 3548, 3442, 3333, 3229, 3119, 3004, 2900, 2798, 2683, 2583, 2473, 2363,
     2258, 2149, 2039, 1929, 1824, 1714, 1600, 1483, 1383, 1263, 1153, 1044, 934, 819, 716},
};

}  // namespace

// Finds the table segment holding the reading and divides that volt into 20 steps of 0.049 V. With
// one camera, 1400 lies between 1436 (14 V) and 1326 (13 V); a step is 5.5 counts, the reading
// falls in the 14th, and the result is 13 + 13 * 0.049 = 13.637 V.
double adc_to_voltage(int raw) {
  const int cams = cam_count();
  const int* t = ADC_TABLE[cams == 3 ? 2 : cams == 2 ? 1 : 0];
  // Clamping guarantees that a segment exists: readings beyond the table give 36.98 V at the top
  // and 8 V at the bottom.
  if (raw > t[0]) raw = t[0];
  if (raw < t[29]) raw = t[29];
  int i = 0;
  // The search needs t[i] strictly above the reading, so the top entry would match no segment and
  // run down to the lowest one.
  if (raw == t[0]) {
    i = 0;
  } else {
    while (i < 28 && !(t[i] > raw && raw >= t[i + 1])) ++i;
  }
  const double base = 37 - (i + 1);
  const double step = double(t[i] - t[i + 1]) / 20;
  for (int j = 0; j <= 18; ++j)
    if (raw <= t[i + 1] + (j + 1) * step) return base + 0.049 * j;
  return base + 0.98;
}

// The levels are raw ADC counts, not volts x 100: 1217 for type 2 is 12 V in the one-camera table,
// and 1212 is its counterpart for two cameras. They may only be compared with raw readings taken
// with the same camera count.
int get_low_voltage_level(int type, int raw, int winter) {
  struct Row {
    int type;
    int v12[2][2];  // [C1/C2][normal/winter]
    int v24[2][2];
  };
  static constexpr Row ROWS[] = {
      {0, {{1176, 1196}, {1170, 1192}}, {{2420, 2442}, {2419, 2439}}},
      {1, {{1196, 1217}, {1192, 1212}}, {{2465, 2486}, {2464, 2485}}},
      {2, {{1217, 1239}, {1212, 1235}}, {{2505, 2527}, {2505, 2528}}},
      {3, {{1239, 1259}, {1235, 1256}}, {{2548, 2570}, {2548, 2569}}},
      {10, {{1259, 1281}, {1256, 1276}}, {{2548, 2570}, {2548, 2569}}},
      {11, {{1281, 1305}, {1276, 1302}}, {{2548, 2570}, {2548, 2569}}},
      {6, {{1305, 1325}, {1302, 1319}}, {{2548, 2570}, {2548, 2569}}},
      {7, {{1325, 1346}, {1319, 1340}}, {{2548, 2570}, {2548, 2569}}},
      {8, {{1346, 1369}, {1340, 1364}}, {{2548, 2570}, {2548, 2569}}},
      {9, {{1369, 1389}, {1364, 1384}}, {{2548, 2570}, {2548, 2569}}},
      {12, {{1389, 1410}, {1384, 1405}}, {{2548, 2570}, {2548, 2569}}},
      {13, {{1410, 1435}, {1405, 1431}}, {{2548, 2570}, {2548, 2569}}},
      {14, {{1435, 1456}, {1431, 1451}}, {{2548, 2570}, {2548, 2569}}},
      {15, {{1456, 1475}, {1451, 1472}}, {{2548, 2570}, {2548, 2569}}},
      {16, {{1475, 1498}, {1472, 1495}}, {{2548, 2570}, {2548, 2569}}},
      {17, {{1498, 1519}, {1495, 1515}}, {{2548, 2570}, {2548, 2569}}},
  };
  // Two cameras have their own column; any other count, three included, uses the first.
  const int c = cam_count() == 2 ? 1 : 0;
  const int w = winter ? 1 : 0;
  for (const Row& r : ROWS)
    if (r.type == type) return raw > 1800 ? r.v24[c][w] : r.v12[c][w];
  // Types without a row, such as 4 and 5, get level 0, which no average can fall below, so neither
  // the warning nor the cut-off of the level check fires.
  return 0;
}

// --- voltage watch -----------------------------------------------------------------------------

namespace {

void power_cut_sequence(int raw) {
  BBX_PRINTF("[PM] Low-Voltage BBX Power off (power cut level : %d, battery_adc : %d\n",
             PM_POWER_CUT_ADC, raw);
  // Set before anything else: with this status later passes return early, and mCheckSuperCap keeps
  // the sequence from running twice.
  bbx_status = BBX_STATUS_POWER_OFF;
  mCheckSuperCap = 1;
  std::system("echo 0 > /sys/class/tp2863_sensor/power");
  std::system("echo 800f > /sys/class/axp/axp_reg");
  std::system("echo 9055 > /sys/class/axp/axp_reg");
  // The supply writes above come first because a request can block for about a second on a full
  // queue. The power-off request comes last since it may block for as long as the queue stays
  // full.
  request(MSG_ID_LED_STOP, 0);
  std::system("echo 0 > /sys/class/gpio/gpio362/value");
  request(MSG_ID_SWITCH_POWER_OFF_MODE, 1);
}

}  // namespace

// Returns 0 for normal, 1 for low voltage while parked and 2 for a power cut or power off. count
// must rise by one per evaluated pass, since it picks the window slots.
int voltage_check_process(unsigned count) {
  const int raw = read_adc_value(PM_ADC_BATTERY);
  // An unreadable channel is no sample: it neither starts a power cut nor moves the means.
  if (raw < 0) return low_voltage_state == 2 ? 2 : low_voltage_state;
  const int volts100 = int(adc_to_voltage(raw) * 100);
  volt_window[count % 10] = volts100;
  raw_window[count % 600] = raw;

  // The first low reading already returns 2, which skips the state logic and shortens the pause to
  // 50 ms; the third in a row starts the shutdown. A single normal reading clears the count.
  if (raw <= PM_POWER_CUT_ADC) {
    ++power_cut_count;
    BBX_PRINTF("current voltage : %d check_count : %d\n", raw, power_cut_count);
    if (power_cut_count >= 3 && mCheckSuperCap != 1) power_cut_sequence(raw);
    return 2;
  }
  power_cut_count = 0;
  if (count % 10 == 0) {
    int shown = volts100;
    // Until ten samples are in, the window still holds old or zero slots, so the single reading is
    // shown instead of the mean.
    if (count >= 10) {
      long sum = 0;
      for (int v : volt_window) sum += v;
      shown = int(sum / 10);
    }
    // Volts x 100: a steady raw 1400 with one camera gives 1363 and is shown as 1368.
    gGPADC = shown + 5;
    web_bbx_status.mBatteryVolt = shown + 5;
    if (cDelayRefreshADC == 0) request(MSG_ID_SUPPLY_CHANGED, 0);
  }
  // The long average is judged only after 600 samples since the last counter reset, and never with
  // ACC on.
  if (count < 600 || (pm_status_flags & PM_FLAG_ACC_ON)) return 0;
  if (low_voltage_state == 2) return 2;
  // The warning is worked out anew at each evaluation, so a recovered battery leaves state 1 by
  // itself.
  low_voltage_state = 0;
  long sum = 0;
  for (int v : raw_window) sum += v;
  const int avg = int(sum / 600);
  const BBX_CONFIG_INFO& c = bbx_cfg_info;
  if (pm_status_flags & PM_FLAG_PROTECTION) {
    // The latest single reading chooses the 12 V or 24 V row, while the one-minute mean is
    // compared with the level.
    const int level = get_low_voltage_level(c.mLowVoltage, raw, c.mWinterSetting != 0);
    if (avg < level) {
      BBX_PRINTF("[PM] Low-Voltage BBX Power off (setting voltage : %d current avg voltage : %d\n",
                 level, avg);
      low_voltage_state = 2;
      bbx_status = BBX_STATUS_POWER_OFF;
      Request_To_DeviceCtrlThread_2(q_device, MSG_ID_POWER_OFF_MODE, 3);
      return 2;
    }
    // With level 1217 the warning covers means from 1217 to 1236; 1216 already powers off. A volt
    // is about 108 counts here, so the margin is under 0.2 V.
    if (avg <= level + 19) {
      BBX_PRINTF("[PM] In Parking Recording, Low-Voltage! (setting voltage : %d + margin : %d, "
                 "current avg voltage : %d\n", level, 20, avg);
      low_voltage_state = 1;
      return 1;
    }
    // Setting 4 has no row in the level table, so this fixed raw limit is its only cut-off.
    if (c.mMemAssign != 3 && c.mLowVoltage == 4 && avg < (cam_count() == 2 ? 829 : 836)) {
      BBX_DBG("[PM] Sub Batt, BBX Power off Under 8.5V (current avg voltage : [%d])\n", avg);
      low_voltage_state = 2;
      bbx_status = BBX_STATUS_POWER_OFF;
      request(MSG_ID_POWER_OFF_MODE, 1);
      return 2;
    }
  }
  return low_voltage_state;
}

// --- state logic -------------------------------------------------------------------------------

void update_power_flags(int cutoff_flag) {
  const BBX_CONFIG_INFO& c = bbx_cfg_info;
  int flags = 0;
  // Both getters advance their filters, so each extra call of this method shortens the filter time
  // by one sample.
  if (get_switch_status() == 1) flags |= PM_FLAG_SWITCH_ON;
  if (get_acc_status() == 1) flags |= PM_FLAG_ACC_ON;
  if (c.mLowVoltage != 5 && c.mMemAssign != 3 && c.mParkingOff != 1) flags |= PM_FLAG_PROTECTION;
  if (cutoff_flag == 1 || c.mParkingMode == 3 || pm_overtemp == 1 || pm_underaux == 1)
    flags |= PM_FLAG_LOW_POWER;
  pm_status_flags = flags;
}

// Priority is switch, then ACC, then low power; low power without voltage protection becomes power
// off. *status is written in every case, and the result only tells whether the flags differ from
// prev.
int select_bbx_status(int prev, int* status) {
  const int f = pm_status_flags;
  if (!(f & PM_FLAG_SWITCH_ON))
    *status = BBX_STATUS_POWER_OFF;
  else if (f & PM_FLAG_ACC_ON)
    *status = BBX_STATUS_DRIVING_REC;
  else if (!(f & PM_FLAG_LOW_POWER))
    *status = BBX_STATUS_PARKING_REC;
  else
    *status = (f & PM_FLAG_PROTECTION) ? BBX_STATUS_LOW_POWER : BBX_STATUS_POWER_OFF;
  if (f == prev) return 0;
  BBX_PRINTF("[PM] STATUS CHANGE! pre 0x%02x --> now 0x%02x \n", prev, f);
  return 1;
}

void print_bbx_status(int new_status) {
  const char* from = bbx_status_name(bbx_status);
  const char* to = bbx_status_name(new_status);
  BBX_PRINTF("[PM] Status : %s -> %s\n", from ? from : "", to ? to : "");
}

// Sends the requests for a new status but leaves bbx_status to the caller, since the old value
// selects the request. Returns 1 only when the caller must set the lock.
int change_bbx_status(int status) {
  const int old = bbx_status;
  const char* name = bbx_status_name(status);
  if (name) BBX_PRINTF("[PM] %s! (pre : %d, doze_enter_flag : %d)\n", name, old, int(doze_enter_flag));
  switch (status) {
    case BBX_STATUS_DRIVING_REC:
      parking_flag = 0;
      // Cleared so that an old over-temperature or low-supply report does not push the next
      // parking straight into low power.
      pm_overtemp = 0;
      pm_underaux = 0;
      SetInputBlock(0);
      peripheral_enable(1);
      // Holds further status changes until the hub's driving-mode-done message sets it back to 0;
      // the parking cases do the same with 2.
      set_camera_mode_change_state(1);
      // With doze_enter_flag at 0, low power never got as far as a doze, so it is left like
      // ordinary parking and not like a wake-up.
      if (old == BBX_STATUS_PARKING_REC || (old == BBX_STATUS_LOW_POWER && doze_enter_flag == 0)) {
        request(MSG_ID_PARKING_TO_DRIVING, 0);
        mCheckBootSwitchParking = 0;
      } else {
        request(MSG_ID_WAKEUP_TO_DRIVING, 0);
      }
      doze_enter_flag = 0;
      return 0;
    case BBX_STATUS_PARKING_REC:
      parking_flag = 1;
      peripheral_enable(1);
      if (old == BBX_STATUS_DRIVING_REC) {
        BBX_PRINTF("----- Switch Parking Mode[BBX_STATUS_DRIVING_REC -> BBX_STATUS_PARKING_REC] -----\n");
        set_camera_mode_change_state(2);
        start_local_time = pm_hooks.now();
        request(MSG_ID_DRIVING_TO_PARKING, 0);
        mCheckBootSwitchParking = 1;
      } else {
        BBX_PRINTF("----- Switch Parking Mode[%d -> BBX_STATUS_PARKING_REC] -----\n", old);
        SetInputBlock(0);
        start_local_time = pm_hooks.now();
        request(MSG_ID_WAKEUP_TO_PARKING, 0);
      }
      doze_enter_flag = 0;
      return 0;
    case BBX_STATUS_LOW_POWER:
      parking_flag = 1;
      // Coming from driving, the hub is first switched to parking; the doze follows later, when
      // the pass counter exceeds the low-power delay.
      if (old == BBX_STATUS_DRIVING_REC) {
        BBX_PRINTF("----- Switch Parking Mode -----\n");
        set_camera_mode_change_state(2);
        start_local_time = pm_hooks.now();
        request(MSG_ID_DRIVING_TO_PARKING, 0);
        mCheckBootSwitchParking = 1;
      } else {
        BBX_PRINTF("---- Switch Low Power Mode ---- mDozeForce!!!\n");
        // 1 and 3 start the doze even during an event, while 2 waits until the event has ended.
        mDozeForce = pm_overtemp ? 1 : pm_underaux ? 3 : 2;
      }
      return 0;
    case BBX_STATUS_POWER_OFF:
      mCheckSuperCap = 1;
      // Read afresh, without the filter: a switch that is still on means another cause, such as
      // low power without protection, and gets the plain power off.
      if (read_adc_value(PM_ADC_SWITCH) > 99) {
        request(MSG_ID_POWER_OFF_MODE, 1);
        return 0;
      }
      request(MSG_ID_LED_STOP, 0);
      request(MSG_ID_SWITCH_POWER_OFF_MODE, 1);
      return 1;
    default:
      BBX_PRINTF("Wrong BBX status value [%d]\n", status);
      return 0;
  }
}

// Measures from start_local_time, set on entering parking. mCutOffTime indexes the table, so 2
// means 9 hours or 32400 seconds, and 6 means no limit.
int CheckCutOffTime() {
  const BBX_CONFIG_INFO& c = bbx_cfg_info;
  if (c.mMemAssign == 3 || c.mLowVoltage == 5 || devicestatus.mParking != 1 ||
      c.mCutOffTime == 6 || bbx_cfg_info_last.mParkingMode == 3)
    return 0;
  static constexpr struct {
    double seconds;
    const char* text;
  } LIMITS[] = {{3 * 3600.0, nullptr},
                {6 * 3600.0, "CUTOFFTIME_6_HOUR_NORMAL"},
                {9 * 3600.0, "CUTOFFTIME_9_HOUR_NORMAL"},
                {12 * 3600.0, "CUTOFFTIME_12_HOUR_NORMAL"},
                {24 * 3600.0, "CUTOFFTIME_24_HOUR_NORMAL"},
                {48 * 3600.0, "CUTOFFTIME_48_HOUR_NORMAL"}};
  if (c.mCutOffTime > 5) return 0;
  const auto& limit = LIMITS[c.mCutOffTime];
  if (limit.text) BBX_PRINTF("%s\n", limit.text);
  if (difftime(pm_hooks.now(), start_local_time) < limit.seconds) return 0;
  request(MSG_ID_POWER_OFF_MODE, 1);
  // Ends the manager's loop after this pass, so the request is not repeated.
  pm_run_flag = 0;
  return 1;
}

// --- queues ------------------------------------------------------------------------------------

int receive_pm_message(std::atomic<uint8_t>* lock, unsigned* passes, int* delay) {
  (void)delay;
  // Takes one message per call and returns 1 only for the doze grant; the other messages act
  // through the lock, the counter or the shared flags.
  ensure_queues();
  PM_MSG m{};
  if (msg_queue_receive(q_inbox, &m, sizeof m.usrData, MSG_TYPE_POWER_MANAGER) < 0) return 0;
  const int id = m.usrData.msg_id;
  const int value = m.usrData.value;
  switch (id) {
    case MSG_ID_PM_DOZEMODE_START:
      BBX_PRINTF("[PM] MSG_ID_PM_DOZEMODE_START\n");
      if (get_rear_check_onoff()) {
        BBX_PRINTF("[PM] set_rear_check_onoff(0)\n");
        set_rear_check_onoff(0);
      }
      *lock = 0;
      return 1;
    case MSG_ID_PM_DOZEMODE_COUNT_RESET:
      BBX_PRINTF("[PM] MSG_ID_PM_DOZEMODE_COUNT_RESET\n");
      *lock = 0;
      *passes = 0;
      return 0;
    case MSG_ID_PM_DOZE_EVENT_RECORD_START_DONE:
      BBX_PRINTF("[PM] MSG_ID_PM_DOZE_EVENT_RECORD_START_DONE\n");
      *lock = 0;
      return 0;
    case MSG_ID_PM_DOZE_EVENT_RECORD_DONE:
      BBX_PRINTF("[PM] MSG_ID_PM_DOZE_EVENT_RECORD_DONE\n");
      return 0;
    case MSG_ID_PM_OVERTEMP:
    case MSG_ID_PM_UNDERAUX:
      if (id == MSG_ID_PM_OVERTEMP) {
        BBX_PRINTF("[PM] MSG_ID_PM_OVERTEMP %d\n", value);
        pm_overtemp = value;
      } else {
        BBX_PRINTF("[PM] MSG_ID_PM_UNDERAUX %d\n", value);
        pm_underaux = value;
      }
      // When the condition ends, the status is recomputed and stored directly, without
      // change_bbx_status, so no request goes to the hub. Passing the current flags as prev makes
      // the selection report no change.
      if (value == 0) {
        int status = bbx_status;
        update_power_flags(0);
        select_bbx_status(pm_status_flags, &status);
        bbx_status = status;
      }
      return 0;
    case MSG_ID_POWER_PARKING_MODE_DONE:
    case MSG_ID_POWER_DRIVING_MODE_DONE:
      BBX_PRINTF("[PM] %s\n", id == MSG_ID_POWER_PARKING_MODE_DONE ? "MSG_ID_POWER_PARKING_MODE_DONE"
                                                                   : "MSG_ID_POWER_DRIVING_MODE_DONE");
      // Blocks the whole pass for a second, during which no input is sampled, before status
      // changes are allowed again.
      pm_hooks.sleep_ms(1000);
      set_camera_mode_change_state(0);
      return 0;
    default:
      BBX_PRINTF("[PM] Unknown message [%d]\n", id);
      return 0;
  }
}

// While upgradeSenarioEnable is 1 nothing is sent, yet 0 is returned and the rear-camera rule has
// already been applied.
int Request_To_DeviceCtrlThread(int qid, int msg_id, int value) {
  rear_check_rule(msg_id);
  if (upgradeSenarioEnable == 1) return 0;
  return send_request(qid, msg_id, value, 0);
}

// Puts the value in param4 with param3 fixed at 1, and sends even while upgradeSenarioEnable is 1.
int Request_To_DeviceCtrlThread_2(int qid, int msg_id, int value) {
  rear_check_rule(msg_id);
  return send_request(qid, msg_id, 1, value);
}

// --- thread ------------------------------------------------------------------------------------

void pm_reset_state() {
  // Call this only while no manager thread runs, as the plain fields have no lock. mCheckSuperCap,
  // test_mode and the queue handles keep their values, so a power cut already handled stays
  // handled.
  bbx_status = 0;
  pm_status_flags = 0;
  pm_lock_flag = 0;
  doze_enter_flag = 0;
  mDozeForce = 0;
  pm_overtemp = pm_underaux = 0;
  gGPADC = 0;
  start_local_time = 0;
  mCheckBootSwitchParking = 0;
  sendLowParkingPowerPushMsg = 0;
  pm_acc_force_on = 0;
  pm_wifi_restart = 0;
  set_camera_mode_change_state(0);
  switch_state = 1;
  switch_low_count = 0;
  acc_state = 1;
  std::memset(acc_history, 0, sizeof acc_history);
  acc_index = acc_off_count = 0;
  parking_flag = 0;
  std::memset(volt_window, 0, sizeof volt_window);
  std::memset(raw_window, 0, sizeof raw_window);
  power_cut_count = 0;
  low_voltage_state = 0;
  pass_count = volt_count = 0;
  low_power_delay = PM_LOW_POWER_DELAY;
  prev_flags = 0;
  send_fail_count = 0;
  lock_wait_passes = -1;
}

void pm_thread_init() {
  ensure_queues();
  pm_acc_force_on = 0;
  pass_count = 0;
  low_power_delay = PM_LOW_POWER_DELAY;
  pm_lock_flag = 0;
  // A single sample cannot move the filters, so after a reset the switch and ACC both count as on
  // and the first status is driving.
  update_power_flags(0);
  int status = BBX_STATUS_NONE;
  select_bbx_status(pm_status_flags, &status);
  bbx_status = status;  // the first status is taken silently
  prev_flags = pm_status_flags;
}

namespace {

// The doze was entered and left: classify the wake-up.
void after_doze() {
  pass_count = 0;
  const bool sw = read_adc_value(PM_ADC_SWITCH) > 99;
  const bool acc = read_acc_gpio() == 0;
  // Someone is using the car or its switch is off. Forcing ACC on skips the 15-sample window, and
  // as no lock is set, the same pass goes on to choose the new status.
  if (!sw || acc || GetInputBlock()) {
    pm_acc_reset_index();
    pm_acc_force_on = 1;
    BBX_PRINTF("[PM] DOZE WAKE UP switch_status : %d acc_status : %d boot_wait_status : %d\n",
               sw ? 1 : 0, 1, GetInputBlock());
  } else {
    pm_acc_reset_index();
    // The value sent tells the hub the cause: 0 for the g-sensor, 1 for the timer alarm.
    if (CheckSensorWakeupSource()) {
      BBX_PRINTF("[PM] DOZE_EVENT_WAKEUP_START (g_sensor)\n");
      Request_To_DeviceCtrlThread_2(q_device, MSG_ID_WAKEUP_EVENT_RECORD, 0);
    } else {
      BBX_PRINTF("[PM] DOZE_WAKEUP_START (30 min) \n");
      Request_To_DeviceCtrlThread_2(q_device, MSG_ID_WAKEUP_EVENT_RECORD, 1);
      sendLowParkingPowerPushMsg = 0;
    }
    // The inputs are not evaluated until the hub reports that recording has started, or until the
    // wait runs out.
    pm_lock_flag = 1;
    lock_wait_passes = 0;
  }
  // Makes the averages start over, so readings from before the doze cannot trigger a low-voltage
  // power off.
  volt_count = 0;
  // A pending restart is left to the start of a later pass, so Wi-Fi is not switched on twice.
  if (bbx_cfg_info.mWifiOnAtBoot == 1 && devicestatus.mWiFiStatus == 0 && !pm_wifi_restart)
    powerLink.wifiOn();
}

}  // namespace

// Returns the pause in milliseconds before the next pass. The inbox comes first because its
// messages can release the lock that would end this same pass early.
int pm_thread_pass() {
  if (pm_wifi_restart && devicestatus.mWiFiStatus == 0) {
    pm_wifi_restart = 0;
    powerLink.wifiOn();
  }
  if (receive_pm_message(&pm_lock_flag, &pass_count, &low_power_delay) == 1 &&
      bbx_status == BBX_STATUS_LOW_POWER) {
    BBX_PRINTF("doze mode start!\n");
    if (start_doze_mode() == 0) after_doze();
  }
  // Power off is final for the loop: the inbox is still read, but no input can bring the status
  // back.
  if (bbx_status == BBX_STATUS_POWER_OFF) return 100;
  const int cutoff = voltage_check_process(volt_count);
  if (pm_lock_flag == 0) lock_wait_passes = -1;
  if (pm_lock_flag == 1 && lock_wait_passes >= 0 &&
      ++lock_wait_passes >= PM_LOCK_WAIT_PASSES) {
    // A hub or recorder that never answers must not leave ACC unanswered: as on the hub's
    // count reset the lock goes and the inputs decide again; a doze still due is asked for
    // again after the full low-power wait, not at once.
    BBX_ERR("[PM] no answer from the hub in %d passes: lock released\n", PM_LOCK_WAIT_PASSES);
    pm_lock_flag = 0;
    pass_count = 0;
    lock_wait_passes = -1;
  }
  if (cutoff == 2 || pm_lock_flag == 1) {
    BBX_PRINTF("cutoff_flag = %d, pm_lock_flag = %d\n", cutoff, int(pm_lock_flag));
    return cutoff == 2 ? 50 : 100;
  }
  ++pass_count;
  ++volt_count;
  // Low power keeps its own flag set. Otherwise a battery recovering from the warning would switch
  // the device back to parking recording.
  update_power_flags(bbx_status == BBX_STATUS_LOW_POWER ? 1 : cutoff);
  if (pm_status_flags & PM_FLAG_ACC_ON) sendLowParkingPowerPushMsg = 1;

  int status = bbx_status;
  if (select_bbx_status(prev_flags, &status) == 1) {
    // prev_flags is not updated here, so the change is found again on each pass until the hub is
    // done.
    if (get_camera_mode_change_state() != 0) return 100;  // applied once the switch is done
    if (status != bbx_status) {
      pass_count = volt_count = 0;
      low_power_delay = PM_LOW_POWER_DELAY;
      if (change_bbx_status(status) == 1) {
        BBX_PRINTF("PowerManager wait for msg... pm_lock_flag set!\n");
        // lock_wait_passes stays at -1, so this lock has no time-out, unlike the two that wait for
        // an answer.
        pm_lock_flag = 1;
      }
    }
    // Must run before bbx_status is overwritten, because it prints that value as the old status.
    print_bbx_status(status);
    prev_flags = pm_status_flags;
    bbx_status = status;
  } else if (bbx_status == BBX_STATUS_LOW_POWER) {
    const bool event = devicestatus.mEventStatus != 0;
    // Events of type 2 or 3 restart the wait, so the delay counts from the end of the last one.
    if (event && (g_event_type == 2 || g_event_type == 3)) pass_count = 0;
    if (int(pass_count) > low_power_delay || mDozeForce > 0) {
      if (!event || mDozeForce == 1 || mDozeForce == 3) {
        BBX_PRINTF("---- Switch Low Power Mode ----\n");
        mDozeForce = 0;
        // Asks for the doze only; it begins when the hub answers with the doze-start message,
        // which a later pass receives.
        request(MSG_ID_CAM_RESET, 1);
        pm_lock_flag = 1;
        lock_wait_passes = 0;
      } else {
        BBX_PRINTF("--- Don't switch low power mode! mEventStatus = %d gDozeEventFlag = %d ---\n",
                   int(devicestatus.mEventStatus), 0);
      }
    }
  }
  CheckCutOffTime();
  return 100;
}

void* PowerManagerThread(void*) {
  pthread_setname_np(pthread_self(), "PowerManager");
  pm_thread_init();
  while (pm_run_flag) pm_hooks.sleep_ms(pm_thread_pass());
  return nullptr;
}

int StartPowerManagerThread() {
  std::system("/usr/bin/gpio_ctrl.sh 364 1");
  std::system("/usr/bin/gpio_ctrl.sh 239 1");
  // Looked up once per start, so adding or removing the file later has no effect on a running
  // manager.
  test_mode = access("/mnt/extsd/test.txt", F_OK) == 0;
  ensure_queues();
  // Must be set before the thread is created, or its loop could end before the first pass.
  pm_run_flag = 1;
  int rc = pthread_create(&pm_thread, nullptr, PowerManagerThread, nullptr);
  if (rc != 0) BBX_ERR("Power Manager Thread exit! ret[%d]\n", rc);
  rc = pthread_create(&batt_thread, nullptr, batterCheckManagerThread, nullptr);
  if (rc != 0) BBX_ERR("batteryCheck Thread exit! ret[%d]\n", rc);
  return 0;
}

// Does not wait for the thread: it finishes its current pass and pause first, so leave time before
// resetting the state or starting again.
void StopPowerManagerThread() { pm_run_flag = 0; }
