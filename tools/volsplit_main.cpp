// volsplit: reads (-r), writes (-w) the card's MBR partition table or changes one
// partition's attribute (-a). Exit status 0 on success, 255 on any failure.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend.h"
#include "trfs_ucore.h"
#include "ubd.h"

using namespace TRFS_NS;

namespace {

enum mode { MODE_READ = 0, MODE_WRITE = 1, MODE_ATTR = 2 };

struct options {
  int mode = MODE_READ;
  int count = 0;  // write mode: starts given
  u32 starts[MBR_MAX_PARTS] = {};
  u8 attrs[MBR_MAX_PARTS] = {};
  int numbers = 0;  // numbers given in the mode in force (read and attribute modes)
  int part_no = 0;
  int attr = -1;
};

options opt;

int fail() {
  std::printf("execution aborted.\n");
  return TOOL_FAIL;
}

int parse_options(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *w = argv[i];
    if (std::strcmp(w, "-r") == 0) {
      opt.mode = MODE_READ;
    } else if (std::strcmp(w, "-w") == 0) {
      opt.mode = MODE_WRITE;
    } else if (std::strcmp(w, "-a") == 0) {
      opt.mode = MODE_ATTR;
    } else if (i == argc - 1) {
      g_dev_path = w;
    } else if (opt.mode == MODE_WRITE) {
      if (opt.count >= static_cast<int>(MBR_MAX_PARTS)) {
        std::printf("Number of partitions should be <= %d.\n", static_cast<int>(MBR_MAX_PARTS));
        return -1;
      }
      opt.starts[opt.count] = static_cast<u32>(std::atoi(w));
      opt.attrs[opt.count] = opt.count == 0 ? 1 : 0;
      opt.count++;
    } else if (opt.mode == MODE_ATTR) {
      const int n = std::atoi(w);
      if (opt.numbers == 0) {
        if (n < 1 || n > static_cast<int>(MBR_MAX_PARTS)) {
          std::printf("Invalid partition number.\n");
          return -1;
        }
        opt.part_no = n;
      } else if (opt.numbers == 1) {
        const int a = n & 0xFF;
        if (a != 0 && a != 1) {
          std::printf("Invalid partition attribute.\n");
          return -1;
        }
        opt.attr = a;
      } else {
        std::printf("Invalid number of parameters.\n");
        return -1;
      }
      opt.numbers++;
    } else {
      std::printf("Invalid parameter.\n");
      return -1;
    }
  }
  if (g_dev_path == nullptr) {
    std::printf("Memory card device filename is not given.\n");
    return -1;
  }
  return 0;
}

// Sizes from the starts: each partition runs to the next start, the last to the card's end.
// Starts must lie on the card and ascend strictly (64-bit), so no size wraps around.
int check_part_params(const dev_info &card, u32 sizes[]) {
  if (opt.mode == MODE_READ) return opt.count == 0 && opt.numbers == 0 ? 0 : -1;
  if (opt.mode == MODE_ATTR) {
    if (opt.part_no == 0 || opt.attr < 0) {
      std::printf("Partition attribute is not properly given.\n");
      return -1;
    }
    return 0;
  }
  if (opt.count == 0) {
    std::printf("New partition info is not given.\n");
    return -1;
  }
  for (int i = 0; i < opt.count; i++) {
    if (opt.starts[i] >= card.num_sectors) return -1;
    if (i > 0 && opt.starts[i] <= opt.starts[i - 1]) return -1;
  }
  for (int i = 0; i < opt.count; i++)
    sizes[i] = (i + 1 < opt.count ? opt.starts[i + 1] : card.num_sectors) - opt.starts[i];
  return 0;
}

int run_read(const dev_info &card) {
  int count = 0;
  u32 starts[4], sizes[4];
  u8 attrs[4];
  const int rc = trfs2_get_partition(TRFS_DRIVE, &count, starts, sizes, attrs);
  if (rc != 0) {
    std::printf("trfs_get_partition() failed (err = %d).\n", rc);
    return -1;
  }
  if (::bd_close(TRFS_DRIVE) != 0 || trfs2_shutdown(1) != 0) return -1;
  if (count == 0) {
    std::printf("No partition info.\n");
    return 0;
  }
  std::printf("# of partitions  = %d\n", count);
  const u32 hundredth = card.num_sectors / 100;
  for (int i = 0; i < count; i++)
    std::printf("     partition-%d : %10d ~ (%6d MB, %2d %%, %s)\n", i + 1, static_cast<int>(starts[i]),
                static_cast<int>(sizes[i] >> 11),
                hundredth ? static_cast<int>(sizes[i] / hundredth) : 0, attrs[i] ? "TRFS" : "TRFS2");
  return 0;
}

int run_write(const u32 sizes[]) {
  const int fd = open(g_dev_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Open failed for %s.\n", g_dev_path);
    return -1;
  }
  int rc = trfs2_set_partition(TRFS_DRIVE, opt.count, opt.starts, sizes, opt.attrs);
  if (rc != 0) {
    std::printf("trfs_set_partition() failed (err = %d).\n", rc);
    close(fd);
    return -1;
  }
  // An image file has no partition table in the kernel to re-read.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    rc = ioctl(fd, BLKRRPART, nullptr);
    if (rc != 0) {
      std::printf("ioctl(BLKRRPART) failed (err = %d).\n", rc);
      close(fd);
      return -1;
    }
  }
  close(fd);
  if (::bd_close(TRFS_DRIVE) != 0 || trfs2_shutdown(1) != 0) return -1;
  std::printf("A new partition info saved successfully.\n");
  return 0;
}

int run_attr() {
  int count = 0;
  u32 starts[4], sizes[4];
  u8 attrs[4];
  int rc = trfs2_get_partition(TRFS_DRIVE, &count, starts, sizes, attrs);
  if (rc != 0) {
    std::printf("trfs_get_partition() failed (err = %d).\n", rc);
    return -1;
  }
  if (opt.part_no > count) {
    std::printf("Given partition number (%d) is invalid.\n", opt.part_no);
    return -1;
  }
  attrs[opt.part_no - 1] = static_cast<u8>(opt.attr);
  rc = trfs2_set_partition(TRFS_DRIVE, count, starts, sizes, attrs);
  if (rc != 0) {
    std::printf("trfs_set_partition() failed (err = %d).\n", rc);
    return -1;
  }
  if (::bd_close(TRFS_DRIVE) != 0 || trfs2_shutdown(1) != 0) return -1;
  std::printf("Partition attribute updated successfully.\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (parse_options(argc, argv) != 0) {
    tool_usage_volsplit(argv[0]);
    return fail();
  }
  if (tool_mount_probe("/mnt/extsd", TOOL_IOCTL_VOL_INFO_V1, g_dev_path) != 0) return fail();
  if (tool_start(trfs2_init, TRFS_STR(trfs2_init)) != 0) return fail();
  dev_info card;
  const int rc = trfs2_get_dev_info(TRFS_DRIVE, &card);
  if (rc != 0) {
    std::printf("trfs_get_dev_info() failed (err = %d).\n", rc);
    return fail();
  }
  u32 sizes[MBR_MAX_PARTS] = {};
  if (check_part_params(card, sizes) != 0) {
    std::printf("Invalid partition info.\n");
    return fail();
  }
  int result = 0;
  if (opt.mode == MODE_READ) result = run_read(card);
  else if (opt.mode == MODE_WRITE) result = run_write(sizes);
  else result = run_attr();
  return result == 0 ? 0 : fail();
}
