// card_mount: the card's volumes mounted the way dashctl mounts them (its mount seam), for
// tests and scripts.
//   card_mount DEVICE DIR TYPE [OPTIONS]   mount; exit 0, or 1 with the error printed
//                                          (OPTIONS: the file system's, none as dashctl)
//   card_mount --statfs DIR                print the statfs magic as 0x%08lx
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/platform_mount.h"

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--statfs") == 0) {
    struct statfs st;
    if (platform_statfs(argv[2], &st) != 0) {
      std::fprintf(stderr, "card_mount: statfs %s: %s\n", argv[2], std::strerror(errno));
      return 1;
    }
    std::printf("0x%08lx\n", static_cast<unsigned long>(st.f_type));
    return 0;
  }
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: card_mount DEVICE DIR TYPE [OPTIONS] | card_mount --statfs DIR\n");
    return 2;
  }
  // The flags as dashctl passes them: none, with the magic the old mount interface wants.
  if (platform_mount(argv[1], argv[2], argv[3], 0xC0ED0000ul, argc == 5 ? argv[4] : "") != 0) {
    std::fprintf(stderr, "card_mount: mount %s on %s as %s: %s\n", argv[1], argv[2], argv[3], std::strerror(errno));
    return 1;
  }
  return 0;
}
