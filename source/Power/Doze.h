// Doze mode: in low power the dashcam suspends to RAM and wakes up on ACC, a g-sensor
// movement or a 30-minute RTC alarm. Runs on the power manager's thread.
#pragma once

#include <atomic>
#include <cstdint>

// Seconds the entry waits for Wi-Fi to report off before it gives the doze up.
constexpr int DOZE_WIFI_OFF_TIMEOUT_S = 10;

// 1 while the doze entry waits for Wi-Fi to go off (the cloud voice prompts hold back).
extern std::atomic<uint8_t> bStopCloudeVoice;

// Enters the doze, suspends and resumes. 0 after a wake-up; -1 when the entry was given up
// (ACC came back or Wi-Fi did not go off), with everything left awake.
int start_doze_mode();
// Peripherals off / on, each once per cycle. With start_leds the LED threads start again.
void peripheral_disable();
void peripheral_enable(int start_leds);
// 1 when the g-sensor reports a motion interrupt, else 0 (also when it cannot be read).
int CheckSensorWakeupSource();
// The RTC wake-alarm file the doze uses, resolved once: the class path when it exists.
const char* doze_wakealarm_path();
