// Internal interface of the device box launcher, grouped by defining file.
// The box runs a command in private namespaces with the device's world laid out
// over the real paths; BOX_DIR holds what it keeps for the test (records, answers).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr const char* BOX_DIR = "/run/box";
inline constexpr uint64_t BOX_SECTOR = 512;

struct BoxPartition {
  uint64_t start;    // sectors of 512 bytes from the card start
  uint64_t sectors;  // 0: the entry is empty
  uint8_t type;
};

struct BoxOptions {
  bool card = true;
  uint64_t card_bytes = 8ull << 30;
  std::vector<BoxPartition> partitions;  // written as the image's MBR when given
  uint64_t flash_bytes = 1ull << 20;
  std::vector<std::pair<std::string, std::string>> stubs;   // stand-in name, answer script
  std::vector<std::string> standins;                        // extra stand-in names
  std::vector<std::string> fifos;                           // extra recorded outputs
  std::vector<std::pair<std::string, std::string>> inputs;  // fake file, content
  std::string keep_dir;
  std::vector<std::string> command;
};

// box_util.cpp: setup steps die with a message; the box is useless half-built.
[[noreturn]] void box_die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void box_mkdirs(const std::string& path, unsigned mode = 0755);
void box_file_write(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string box_file_read(const std::string& path);
void box_mount(const char* src, const std::string& dst, const char* type, unsigned long flags,
               const char* data = nullptr);
void box_bind(const std::string& src, const std::string& dst, bool read_only);
bool box_exists(const std::string& path);
bool box_is_dir(const std::string& path);
uint64_t box_size_parse(const std::string& text);  // "8G", "512M", "4096"; 0 when invalid
void box_tree_copy(int dst_dir_fd, const std::string& src);

// box_options.cpp: 0 with *opt filled, -1 after printing the usage.
int box_options_parse(int argc, char** argv, BoxOptions* opt);

// box_ns.cpp
void box_kernel_prepare();  // loads the loop, fuse and overlay modules when missing
void box_ns_enter();      // new mount, IPC, network, UTS and PID namespaces (parent side)
void box_caps_drop();     // clock, power and module rights leave the command
int box_status_code(int wait_status);

// box_mounts.cpp: the device paths (tmpfs, fake files, /dev, /proc, /sys).
void box_mounts_prepare();    // BOX_DIR itself and the host views the box needs later
void box_mounts_devices(const BoxOptions& opt);
void box_fake_file(const std::string& path, const std::string& content);

// box_standins.cpp: the overlay on the program folders and the stand-ins in it.
void box_standins_install(const BoxOptions& opt, const std::string& self_dir);

// box_card.cpp: card image on loop devices, flash files.
struct BoxJanitor {
  int report_fd;  // the box writes each loop device number it attaches here, then closes
  int life_fd;    // held by the launcher alone; its closing starts the clean-up
};
BoxJanitor box_janitor_start();  // launcher side, before the namespaces
void box_card_create(const BoxOptions& opt, int report_fd);
void box_flash_create(const BoxOptions& opt);
int box_card_reread();  // 0, or -1 with errno and a message; callable inside a box
void box_card_label_refresh();  // "/dev/disk/by-label/<label>" of partition 1, from blkid
// Re-reads the table before each BLKRRPART of the box's processes returns: the filter is
// installed in the box's first process before the command's fork (its listener fd, or -1 when
// the kernel refuses), served once the command runs (no thread across its fork).
int box_card_rrpart_filter();
void box_card_rrpart_serve(int listener);
// Re-reads the table whenever a writer closes the card: open before the command starts
// (no write is missed), start once it runs (no thread across its fork).
int box_card_watch_open();
void box_card_watch_start(int fd);

// box_recorders.cpp: FIFOs whose every write lands in a record file.
std::vector<std::string> box_fifo_paths(const BoxOptions& opt);
void box_recorders_open(const std::vector<std::string>& paths);
void box_recorders_start();
void box_recorders_stop();  // drains what is still in the FIFOs
std::string box_record_path(const std::string& device_path);
