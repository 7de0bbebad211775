// Serial port of the GPS module: line set-up, opening, speed changes and the baud command.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>

#include "Gps/gps_internal.h"
#include "Gps/gps_link.h"
#include "dashcam/log.h"

// Opens the receiver's serial port, sets its line and changes its speed. gpsFd is 0 while not
// opened, -1 after a failed open and positive when usable; gpsOpenPort acts only on 0, so a failed
// open is tried again only after gpsClosePort. Speed changes keep gpsBaud, the settings byte and
// the port in step.
void gpsSleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // A signal ends nanosleep early with the remaining time in ts, so the loop sleeps just the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

static speed_t gps_speed_code(int baud) {
  switch (baud) {
    case 2400: return B2400;
    case 4800: return B4800;
    case 38400: return B38400;
    case 115200: return B115200;
    default: return B9600;
  }
}

int gpsSetSerial(int fd, int baud) {
  termios old{};
  if (tcgetattr(fd, &old) != 0) return -1;
  termios tio{};
  tio.c_cflag = CLOCAL | CREAD | CS8;
  tio.c_iflag = IGNPAR | ICRNL;  // the module's CR arrives as LF
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  // With VMIN and VTIME both 0 a read returns at once with whatever has arrived, even nothing.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const speed_t code = gps_speed_code(baud);
  cfsetispeed(&tio, code);
  cfsetospeed(&tio, code);
  // Drops input received at the previous speed.
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return -1;
  return 0;
}

void gpsPortSpeed(int baud) {
  gpsSleepMs(100);
  if (gpsSetSerial(gpsFd, baud) != 0) {
    gpsSleepMs(500);
    if (gpsSetSerial(gpsFd, baud) != 0) BBX_ERR("gps port speed %d failed\n", baud);
  }
}

void gpsOpenPort() {
  if (gpsFd != 0) return;
  int fd = open(GPS_PORT_PATH, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd <= 0) {
    // 0 marks "not opened", so a descriptor 0 cannot be kept either.
    if (fd == 0) close(fd);
    BBX_ERR("open fail %s\n", GPS_PORT_PATH);
    gpsFd = -1;
    return;
  }
  gpsFd = fd;
  gpsBaud = gpsLink.baudSettingGet() == 1 ? 38400 : 9600;
  gpsPortSpeed(gpsBaud);
}

void gpsFlushInput() {
  const int fd = gpsFd;
  if (fd > 0) tcflush(fd, TCIFLUSH);
}

void gpsClosePort() {
  int fd = gpsFd.exchange(0);
  if (fd > 0) close(fd);
}

void gpsSendBaudCommand() {
  const int fd = gpsFd;
  if (fd < 0) return;
  // The module's receiver is slow to resynchronise; it is fed one byte per write.
  for (size_t i = 0; i + 1 < sizeof(GPS_BAUD_COMMAND); ++i) {
    if (write(fd, &GPS_BAUD_COMMAND[i], 1) != 1) return;
  }
}

void gpsToggleSpeed() {
  if (gpsBaud == 38400) {
    gpsBaud = 9600;
    gpsLink.baudSettingSet(0);
  } else {
    gpsBaud = 38400;
    gpsLink.baudSettingSet(1);
  }
  gpsPortSpeed(gpsBaud);
}

void gpsFinishSpeedSwitch() {
  gpsBaudSwitchPending = 0;
  if (gpsBaud == 9600) {
    // The command must go out while the port is still at 9600, the speed the module listens at.
    gpsSendBaudCommand();
    gpsBaud = 38400;
    gpsLink.baudSettingSet(1);
    gpsPortSpeed(gpsBaud);
    gpsDataStatus = 0;
    gpsClearAll();
  }
  // Also needed when the port is already at 38400, because gpsToggleSpeed changes only the working
  // record.
  gpsLink.commitSetting();
}
