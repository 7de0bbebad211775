// LEDs: the REC, Wi-Fi and GPS LEDs of the LED driver ("/sys/class/leds_et6326_control/")
// and the camera board's LED ("/sys/class/tp2863_sensor/led"). Other units express wishes
// as LED events (change_led_status); the status-LED manager blinks the LEDs in software and
// follows the recording, Wi-Fi and GPS states; a second thread keeps the camera LED in line
// with the security-LED setting.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// One LED's blink state; every field changes under led_mng_change_mutex.
struct LedBlinkState {
  int on;         // 1 while the LED was last switched on
  int countdown;  // ticks to the next toggle; -1 idle
  int remaining;  // toggles left
  int phase;      // 0 switch on next, 1 switch off next
  int period;
};
extern std::mutex led_mng_change_mutex;
extern LedBlinkState led0_status, led1_status, led2_status;

// --- Status memory (written by several threads; each a single atomic) ------------------------
extern std::atomic<uint8_t> recLedStatus;       // option last given to event 5 (or the manager)
extern std::atomic<uint8_t> wifiLedStatus;      // 0 off, 1 blink 5, 2 on, 3 blink 3
extern std::atomic<uint8_t> recLedOldStatus;    // 255: unknown, set again at the next pass
extern std::atomic<uint8_t> wifiLedOldStatus;
extern std::atomic<uint8_t> gpsLedOldStatus;
extern std::atomic<uint8_t> bootOk;             // 0 until boot finished (event 1 or 4)
extern std::atomic<int32_t> fwUpdate;           // 1 during a firmware update
extern std::atomic<int32_t> ledAllOffForSetting;  // 1 while the setting switches all LEDs off
extern std::atomic<int32_t> ledBrightnessSetValue;   // mStatusLed last applied, -1 none
extern std::atomic<int32_t> ledBrightnessAutoValue;  // brightness of the automatic setting
extern std::atomic<uint8_t> rearCamLedOnOffStatus;
extern std::atomic<uint8_t> rearCamLedOnOffOldStatus;
extern std::atomic<uint8_t> security_led_init;
extern std::atomic<uint8_t> security_led_blink;
// The LED level of the brightness table: 0 night, 1 middle, 2 day. The hub writes it (the
// sunrise/sunset table, the brightness setting); the camera-LED thread follows it.
extern std::atomic<int> g_brightness_value;

// LED ids of ChangeLedStatus and its options.
inline constexpr int LED_ID_REC = 0;
inline constexpr int LED_ID_REC_BURST = 1;
inline constexpr int LED_ID_WIFI = 2;
inline constexpr int LED_ID_GPS = 3;
inline constexpr int LED_ID_SECURITY = 4;
inline constexpr int LED_OPT_OFF = 0;
inline constexpr int LED_OPT_ON = 1;
inline constexpr int LED_OPT_BLINK_20 = 2;
inline constexpr int LED_OPT_BLINK_5 = 3;
inline constexpr int LED_OPT_BLINK_3 = 4;

// LED events 0..10 (0 boot, 1 boot done, 3 blink all, 4 firmware update, 5 REC, 6 security
// burst, 7 Wi-Fi, 8 GPS, 10 LED test); others log an error. Event 10 blocks for about 3 s.
void change_led_status(int message_id, int option);
// Sets one LED: id 0 REC, 1 REC burst, 2 Wi-Fi, 3 GPS, 4 security request; option 0 off,
// 1 on, 2..4 blink with period 20, 5 or 3 ticks.
void ChangeLedStatus(int id, int option);
uint8_t GetWifiLedStatus();
// Applies the mStatusLed setting of the working record to the driver's brightness.
void led_brightness_apply();
// Writes a value to the camera board's LED ("/sys/class/tp2863_sensor/led"), then waits
// 100 ms; the shell's status.
int CamLed(int value);

// Sends event 0 and notes the test mode ("/mnt/extsd/test.txt").
void vexa_led_init();
// Status-LED manager (100 ms) and camera-LED thread (50 ms): start unless running; stop
// joins the thread and switches all LEDs off.
int StartStatusLedManagerThread(void* arg);
void StopStatusLedManagerThread();
int StartLedManagerThread(void* arg);
void StopLedManagerThread();

// One pass of the status-LED manager after its doze check (steps 2 to 7), and one pass of
// the camera-LED thread: exposed so tests can step the managers tick by tick.
void led_status_pass();
void led_camera_pass();
// Forgets the status memory and blink states (as at process start).
void led_reset();
