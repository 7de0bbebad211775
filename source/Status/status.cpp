// The three shared status records; zero at start (static storage).
#include "Status/status.h"

DEVICE_STATUS devicestatus;
WEB_BBX_STATUS web_bbx_status;
OSD_INFO g_osdInfo;
