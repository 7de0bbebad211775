// Reading the port: the line reader used until the data are valid (and in debug mode), and
// the bulk reader of the valid-data state.
#include <unistd.h>

#include <cstring>

#include "Gps/gps_internal.h"
#include "Gps/gps_link.h"
#include "dashcam/log.h"

// A zero byte this far into a line means the port and the module run at different speeds.
constexpr size_t GPS_WRONG_SPEED_LINE = 49;

size_t gpsReadLine(int fd, char* buf) {
  size_t len = 0;
  gpsIdleCount = 0;
  if (fd <= 0) return 0;
  for (;;) {
    char c;
    if (read(fd, &c, 1) != 1) {
      gpsSleepMs(10);
      // Bounded in both states: with no receiver the thread must get back to its loop to
      // see stop requests and doze, so the reader gives up after about a second too.
      if (++gpsIdleCount >= GPS_LINE_IDLE_READS) {
        gpsIdleCount = 0;
        if (gpsPlug == 1) gpsPlug = 0;
        buf[0] = '\0';
        return 0;
      }
      continue;
    }
    gpsIdleCount = 0;
    if (c == '\n') {
      buf[len] = '\0';
      if (len > 0) gpsPlug = 1;
      return len;
    }
    if (c == '\0' && len >= GPS_WRONG_SPEED_LINE) {
      gpsDataStatus = 0;
      gpsClearAll();
      const int hot = gpsLink.coreOverTemp();
      if (hot == 1) {
        std::printf("{DEV} Core Temperature check = %d flag !!!\n", hot);
        return 0;
      }
      gpsBaudSwitchPending = 1;
      gpsToggleSpeed();
      len = 0;
      continue;
    }
    // A line that never ends is cut at the buffer's end and handed on as it is.
    buf[len++] = c;
    if (len == GPS_RX_BUF - 1) {
      buf[len] = '\0';
      return len;
    }
  }
}

static int gps_receive_bulk() {
  const int fd = gpsFd;
  if (fd <= 0) return -1;
  const ssize_t n = read(fd, gpsRxBuf + gpsRxFill, GPS_RX_CHUNK);
  if (n <= 0) {
    if (gpsPlug == 1 && ++gpsIdleCount >= GPS_BULK_IDLE_READS) {
      gpsPlug = 0;
      gpsIdleCount = 0;
    }
    return -1;
  }
  gpsIdleCount = 0;
  gpsPlug = 1;
  gpsRxFill += static_cast<uint32_t>(n);
  if (gpsRxFill >= GPS_RX_CHUNK) {
    gpsRxFill = 0;
    return -1;
  }
  gpsRxBuf[gpsRxFill] = '\0';
  size_t skip = 0;
  while (skip < gpsRxFill && (gpsRxBuf[skip] == '\0' || gpsRxBuf[skip] == '\xff')) ++skip;
  gpsFrameState = 0;
  if (gpsFrameSentence(gpsRxBuf + skip, gpsRxFill - skip, 0, 1) != 0) return -1;
  std::memset(gpsRxBuf, 0, sizeof(gpsRxBuf));
  gpsRxFill = 0;
  return 0;
}

static int gps_receive_line() {
  std::memset(gpsRxBuf, 0, sizeof(gpsRxBuf));
  gpsRxFill = 0;
  const size_t len = gpsReadLine(gpsFd, gpsRxBuf);
  gpsFrameState = 0;
  if (gpsFrameSentence(gpsRxBuf, len, 0, 0) != 0) return -1;
  std::memset(gpsRxBuf, 0, sizeof(gpsRxBuf));
  return 0;
}

int gpsReceive(int mode) {
  gpsTestMode = static_cast<uint8_t>(mode);
  if (gpsDataStatus == 1 && gpsDebugMode == 0) return gps_receive_bulk();
  return gps_receive_line();
}
