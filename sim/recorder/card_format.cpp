// card_format: the card formatted by dashctl's own format (FormatSD), for the board stand-in
// and scripts. The tools must be on the PATH, as on the device.
//   card_format [MODEL [MODE]]   exit 0 when the format succeeded, 1 when a step failed
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DiskUtil/DiskUtil.h"

int main(int argc, char **argv) {
  char model[13] = {};
  std::strncpy(model, argc > 1 ? argv[1] : "ZR50NET", 12);
  const int mode = argc > 2 ? std::atoi(argv[2]) : 0;
  if (FormatSD(model, mode) != 1) {
    std::fprintf(stderr, "card_format: the format failed\n");
    return 1;
  }
  return 0;
}
