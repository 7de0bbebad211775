// LED brightness level by the sunrise/sunset table, and the hourly time announcement.
#include <ctime>

#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "Led/Led.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"

std::atomic<uint8_t> gBackLightCurrStatus{1};

// Days are month * 100 + day, times are hour * 100 + minute. A row holds until the next row's
// first day, so the rows must stay in ascending order.
const SunsetRow sunsetTable[24] = {
    {101, 747, 1724},  {116, 746, 1738},  {201, 736, 1755},  {216, 721, 1811},
    {301, 703, 1826},  {316, 642, 1840},  {401, 618, 1855},  {416, 556, 1908},
    {501, 537, 1922},  {516, 522, 1935},  {601, 512, 1948},  {616, 510, 1955},
    {701, 514, 1957},  {716, 523, 1952},  {801, 536, 1940},  {816, 549, 1923},
    {901, 602, 1901},  {916, 615, 1838},  {1001, 627, 1815}, {1016, 641, 1754},
    {1101, 657, 1734}, {1116, 713, 1720}, {1201, 728, 1714}, {1216, 740, 1715},
};

constexpr int LED_LEVEL_DAY = 100;
constexpr int LED_LEVEL_NIGHT = 200;

int sunset_level(int mmdd, int hhmm) {
  // Stops at row 22 because each pass reads row i + 1; dates from 1216 on match nothing and fall
  // through. Example: 115 at 1730 uses row 101 (sunset 1724) and gives 200, while 116 at 1730 uses
  // the next row (sunset 1738) and gives 100.
  for (int i = 0; i < 23; ++i) {
    const SunsetRow& r = sunsetTable[i];
    if (mmdd >= r.first_day && mmdd < sunsetTable[i + 1].first_day)
      return (hhmm >= r.sunrise && hhmm < r.sunset) ? LED_LEVEL_DAY : LED_LEVEL_NIGHT;
  }
  // The last half of December keeps its own bounds, the sunset minute included.
  return (hhmm >= 740 && hhmm <= 1714) ? LED_LEVEL_DAY : LED_LEVEL_NIGHT;
}

void SetLedBright(int value) {
  if (value == LED_LEVEL_DAY)
    g_brightness_value = 2;
  else if (value == LED_LEVEL_NIGHT)
    g_brightness_value = 0;
  else
    g_brightness_value = 1;
}

int GetLedBright() { return g_brightness_value; }

// Maps 24 hours onto twelve consecutive prompts: 1 and 13 give 1775, 0 and 12 give 1786, 23 gives
// 1785.
int hourly_prompt(int hour) {
  int n;
  if (hour == 0)
    n = 11;
  else if (hour <= 12)
    n = hour - 1;
  else
    n = hour - 13;
  return 1775 + n;
}

int hourly_announce_at(time_t local_now, int reset) {
  static int last_hour = -1;
  if (reset) {
    last_hour = -1;
    return 0;
  }
  tm t;
  gmtime_r(&local_now, &t);
  // A call must fall within the first second of the hour, or that hour stays silent; last_hour
  // mutes further calls in the same second. Zero means nothing to announce.
  if (t.tm_min != 0 || t.tm_sec != 0 || t.tm_hour == last_hour) return 0;
  last_hour = t.tm_hour;
  return hourly_prompt(t.tm_hour);
}

// --- Settings-dependent forms ------------------------------------------------------------------
// The clock runs in UTC; the table and the announcement are in local time.
static time_t system_now() { return time(nullptr); }
time_t (*hub_clock_now)() = system_now;

static time_t local_now() {
  const auto& env = bbx_cfg_info_last.Environment_cfg;
  return hub_clock_now() + cfg_tz_offset(env.mGmtHour, env.mSummerTime,
                                       bbx_cfg_info.Environment_cfg.mGmtMinute);
}

void SetLedBrightByTime() {
  const time_t now = local_now();
  tm t;
  // The offset is already added, so the UTC breakdown yields local fields; localtime_r could shift
  // them twice.
  gmtime_r(&now, &t);
  // tm_mon counts from 0: 16 June, 05:11 becomes 616 and 511, just past that row's sunrise of 510,
  // hence day level.
  SetLedBright(sunset_level((t.tm_mon + 1) * 100 + t.tm_mday, t.tm_hour * 100 + t.tm_min));
}

int HourlyAnnounce(int reset) { return hourly_announce_at(local_now(), reset); }

// --- Flags kept for other units --------------------------------------------------------
std::atomic<int> isRearCamReboot;

void SetRearCamReboot(int value) { isRearCamReboot = value; }

int GetRearCamReboot() { return isRearCamReboot; }

