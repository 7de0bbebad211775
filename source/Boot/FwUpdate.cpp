// Firmware image writer.
#include "Boot/boot.h"

int startUpdatePkg(const char*) { return -1; }
int update_state(void) { return 0; }
int update_progress(void) { return 0; }
