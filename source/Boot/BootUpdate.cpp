// Card updates at boot.
#include "Boot/boot.h"

int BootNormalBranch(void) { return 0; }
