// The overlay on the program folders, /etc and /usr/share. Its upper layers hold the stand-ins (hard
// links of one program that records its argument vector) and whatever a test writes there.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "box.h"
#include "box_standin_table.h"

namespace {

void box_overlay(const std::string& dir) {
  std::string base = BOX_DIR;
  std::string upper = base + "/upper" + dir, work = base + "/work" + dir;
  box_mkdirs(upper);
  box_mkdirs(work);
  std::string data = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  box_mount("box", dir, "overlay", 0, data.c_str());
}

void box_standin_link(const std::string& dir, const std::string& name) {
  std::string upper = std::string(BOX_DIR) + "/upper" + dir;
  box_mkdirs(upper);
  std::string path = upper + "/" + name;
  unlink(path.c_str());
  if (link((std::string(BOX_DIR) + "/bin/box-standin").c_str(), path.c_str()) != 0)
    box_die("link stand-in %s", path.c_str());
}

bool box_program_dir_real(const char* dir) {
  struct stat st;
  return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void box_standins_install(const BoxOptions& opt, const std::string& self_dir) {
  std::string base = BOX_DIR;
  box_file_write(base + "/bin/box-standin", box_file_read(self_dir + "/box-standin"), 0755);
  box_file_write(base + "/bin/box", box_file_read(self_dir + "/box"), 0755);
  if (box_file_read(base + "/bin/box-standin").empty()) box_die("no %s/box-standin", self_dir.c_str());

  for (const char* dir : BOX_PROGRAM_DIRS) {
    if (!box_program_dir_real(dir)) continue;  // merged /usr: /bin is a link to usr/bin
    std::string host = std::string(BOX_HOST) + dir;
    box_mkdirs(host);
    box_bind(dir, host, true);
  }
  for (const BoxStandin& s : kBoxStandins) {
    std::string name(s.name);
    box_standin_link("/usr/bin", name);
    if (!s.board) box_standin_link("/usr/sbin", name);
  }
  for (const std::string& name : opt.standins) {
    box_standin_link("/usr/bin", name);
    box_standin_link("/usr/sbin", name);
  }
  box_standin_link("/etc/bluetooth", "bt_init.sh");
  for (const char* dir : BOX_PROGRAM_DIRS)
    if (box_program_dir_real(dir)) box_overlay(dir);
  // Configuration the programs write or tests lay out ("/etc/hostapd.conf",
  // "/usr/share/wpa_supplicant.conf") stays in the box too.
  box_overlay("/etc");
  box_overlay("/usr/share");

  for (const auto& [name, script] : opt.stubs) {
    std::string text = box_file_read(script);
    if (text.empty()) box_die("--stub %s: cannot read %s", name.c_str(), script.c_str());
    box_file_write(std::string(BOX_ANSWERS) + name, text, 0755);
  }
}
