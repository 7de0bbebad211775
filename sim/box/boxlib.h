// boxlib: what a test running inside the device box uses to prepare and inspect it. The
// box keeps its state under BOX_DIR ("/run/box"): the call log of the stand-in programs,
// their answers, and the records of the FIFO outputs. All functions run inside a box.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* BOX_CARD = "/dev/mmcblk0";
inline constexpr const char* BOX_CARD_P1 = "/dev/mmcblk0p1";
inline constexpr const char* BOX_CARD_P2 = "/dev/mmcblk0p2";

struct BoxCall {
  std::string name;               // the stand-in's program name ("ifconfig")
  std::vector<std::string> args;  // argv[1..], exactly as passed
};

// The box's folder: $BOX_DIR, else "/run/box".
std::string box_dir_get();

// Every stand-in call since the box started (or the last clear), in call order; with a
// name only that program's calls.
std::vector<BoxCall> box_calls_read(std::string_view name = {});
// The calls of one program as command lines: "wlan0 up 192.168.111.1 netmask ..." (the
// arguments joined by single blanks; the name is left out).
std::vector<std::string> box_call_lines_read(std::string_view name);
void box_calls_clear();

// From now on the stand-in `name` prints `output` to its standard output and exits with
// `status`; box_answer_script_set runs the given script text (with its #! line) instead,
// with the call's arguments. box_answer_clear restores the default answer. 0 or -1.
int box_answer_set(std::string_view name, std::string_view output, int status);
int box_answer_script_set(std::string_view name, std::string_view script);
int box_answer_clear(std::string_view name);

// Every byte written so far to a recorded FIFO output ("/sys/class/axp/axp_reg"),
// including writes that completed just before the call. Empty when nothing was written.
std::string box_record_read(std::string_view device_path);
void box_record_clear(std::string_view device_path);

// Sets the content of a fake device input ("/sys/class/gpadc/adc1_val"); 0 or -1.
int box_input_write(std::string_view path, std::string_view text);

// The card image file behind "/dev/mmcblk0", and a flash partition ('a'..'g').
std::string box_card_image_path();
std::string box_flash_path(char letter);

// Re-reads the MBR of "/dev/mmcblk0" (as the kernel would after BLKRRPART): moves the
// partition loop devices to the entries' offsets, creates or removes "/dev/mmcblk0p1"
// and "/dev/mmcblk0p2" and rewrites "/proc/partitions". 0, or -1 with errno and a message
// (EBUSY: the table would move or drop a partition that is mounted or held exclusively).
int box_card_reread();
