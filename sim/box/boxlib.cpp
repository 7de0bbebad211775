// Test side of the device box (see boxlib.h).
#include "boxlib.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "box.h"

namespace {

int boxlib_write(const std::string& path, std::string_view text, mode_t mode) {
  std::string tmp = path + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the expression so that it runs even after a short write.
  ok = close(fd) == 0 && ok;
  // Renamed into place: a stand-in running at this moment sees the old or the new answer.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

std::string boxlib_answer_path(std::string_view name) {
  return box_dir_get() + "/answers/" + std::string(name);
}

// Undoes the escapes of the call log: \\ \t \n.
std::string boxlib_unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A lone backslash at the end of a field has nothing to escape and is kept.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    char c = field[++i];
    // Other characters stand for themselves, which covers the doubled backslash.
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return out;
}

BoxCall boxlib_call_parse(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // Splitting comes before unescaping: a raw tab is a separator, while an escaped one belongs to
    // the argument. On the last field tab is npos, and substr cuts the huge length to what is
    // left.
    fields.push_back(boxlib_unescape(line.substr(start, tab - start)));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // The loop pushes a field before it can break, so fields[0] exists even for an empty line.
  BoxCall call{fields[0], {}};
  call.args.assign(fields.begin() + 1, fields.end());
  return call;
}

}  // namespace

std::string box_dir_get() {
  const char* dir = std::getenv("BOX_DIR");
  // An empty BOX_DIR counts as unset.
  return dir && *dir ? dir : "/run/box";
}

std::vector<BoxCall> box_calls_read(std::string_view name) {
  std::string log = box_file_read(box_dir_get() + "/calls.log");
  std::vector<BoxCall> calls;
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    if (nl == std::string::npos) break;  // a line being written
    BoxCall call = boxlib_call_parse(std::string_view(log).substr(start, nl - start));
    if (name.empty() || call.name == name) calls.push_back(std::move(call));
    start = nl + 1;
  }
  return calls;
}

std::vector<std::string> box_call_lines_read(std::string_view name) {
  std::vector<std::string> lines;
  for (const BoxCall& call : box_calls_read(name)) {
    std::string line;
    // Empty arguments at the front leave no blank: "" and "up" give "up".
    for (const std::string& a : call.args) line += (line.empty() ? "" : " ") + a;
    lines.push_back(line);
  }
  return lines;
}

void box_calls_clear() { truncate((box_dir_get() + "/calls.log").c_str(), 0); }

int box_answer_set(std::string_view name, std::string_view output, int status) {
  std::string out = boxlib_answer_path(name) + ".out";
  // The output goes in before the script that prints it, and being a file of its own it needs no
  // shell quoting.
  if (boxlib_write(out, output, 0644) != 0) return -1;
  std::string script =
      "#!/bin/sh\ncat '" + out + "'\nexit " + std::to_string(status) + "\n";
  return boxlib_write(boxlib_answer_path(name), script, 0755);
}

int box_answer_script_set(std::string_view name, std::string_view script) {
  return boxlib_write(boxlib_answer_path(name), script, 0755);
}

int box_answer_clear(std::string_view name) {
  std::string path = boxlib_answer_path(name);
  unlink((path + ".out").c_str());
  // No answer to remove is success too, so clearing twice is fine.
  return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

// The recorder holds a record's lock from reading the FIFO until the bytes are written;
// holding the lock with the FIFO empty means every earlier write is in the record.
std::string box_record_read(std::string_view device_path) {
  std::string path(device_path);
  std::string record = box_dir_get() + "/records" + path;
  // Opened only to ask how many bytes wait; nothing is read from the FIFO here, as that would take
  // data from the recorder.
  int fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int rec = open(record.c_str(), O_RDONLY | O_CLOEXEC);
  std::string out;
  if (fifo < 0 || rec < 0) {
    if (fifo >= 0) close(fifo);
    if (rec >= 0) close(rec);
    return out;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    flock(rec, LOCK_SH);
    int pending = 0;
    ioctl(fifo, FIONREAD, &pending);
    // After ten seconds the record is returned as it stands, so a stalled recorder cannot hang the
    // test.
    if (pending == 0 || std::chrono::steady_clock::now() > deadline) {
      out = box_file_read(record);
      flock(rec, LOCK_UN);
      break;
    }
    // The lock is released before sleeping, or the recorder could never drain the FIFO.
    flock(rec, LOCK_UN);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(fifo);
  close(rec);
  return out;
}

void box_record_clear(std::string_view device_path) {
  box_record_read(device_path);  // let the recorder catch up first
  truncate((box_dir_get() + "/records" + std::string(device_path)).c_str(), 0);
}

int box_input_write(std::string_view path, std::string_view text) {
  // Without O_CREAT a mistyped path gives -1 instead of a new file.
  int fd = open(std::string(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok ? 0 : -1;
}

std::string box_card_image_path() { return box_dir_get() + "/card.img"; }

std::string box_flash_path(char letter) { return std::string("/dev/nand") + letter; }
