// Card updates at boot: housekeeping on the card, then the firmware, audio, package and MCU
// updates. Names found on the card are only ever passed to system calls and to programs'
// argument vectors, never to a shell; archives unpack into a fresh private folder first.
#include "Boot/BootUpdate.h"

#include <dirent.h>
#include <fnmatch.h>
#include <ftw.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "AudioCtrl/AudioCtrl.h"
#include "Boot/FwUpdate.h"
#include "Boot/UpdFiles.h"
#include "Boot/boot.h"
#include "DiskUtil/DiskUtil.h"
#include "Led/Led.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "dashcam/log.h"

// Runs the update part of a boot as one decision chain in BootNormalBranch, where the first kind
// of package found decides and a result of 1 ends the step. Archives are unpacked to "/tmp" by the
// Decompress functions, and the version, checksum and copy functions read them there, so unpacking
// has to come first. Firmware is written by code started through startUpdatePkg and watched
// through update_state and update_result. Settings changes go into bbx_cfg_info_last and are
// stored by CommitSetting, while bbx_cfg_info supplies the values to compare with. Paths that
// install audio or write firmware end in a reboot and do not return.
AudioTarFileList stAudioTarFileList;
int (*boot_update_play_sound)(const AUDIO_SOUND* sound, int audible) = AudioCtrl_PlaySound;

namespace {

constexpr char CARD[] = "/mnt/extsd";
constexpr char MD5_SCRIPT[] = "/usr/bin/md5checkfile.sh";
constexpr char REMOVE_SCRIPT[] = "/usr/bin/remove_binary.sh";
constexpr char MD5_RESULT[] = "/tmp/result.txt";
constexpr char MD5_RESULT_MCU[] = "/tmp/update/result2.txt";
constexpr char MD5_LIST[] = "md5sum.txt";  // the package's checksum list, checked by the script
constexpr const char* AUDIO_DIRS[] = {"beep", "safety", "voice"};
constexpr const char* EXIT_SOUNDS[] = {"/mnt/exUDISK/audio/voice/025.wav",
                                       "/mnt/exUDISK/audio/voice/043.wav",
                                       "/mnt/exUDISK/audio/beep/006.wav"};
constexpr int PROMPT_UPDATE_START = 1604;
constexpr int PROMPT_UPDATE_WAIT = 1605;
constexpr int PROMPT_MCU = 1604;
// Failed writes of one package before it is given up: a flash that keeps failing must not
// reboot the device for ever.
constexpr int FW_UPDATE_TRIES = 3;

// strnlen stops at the array's size, so a model name that fills the field without a terminator is
// still read within bounds.
std::string settings_model() {
  return std::string(bbx_cfg_info.mModelName,
                     strnlen(bbx_cfg_info.mModelName, sizeof bbx_cfg_info.mModelName));
}
std::string card(const std::string& name) { return std::string(CARD) + "/" + name; }

void sleep_s(int s) { boot_hooks.sleep_ms(s * 1000); }

// Moves src over dst; folders are merged into an existing folder, as tar unpacking over
// "/tmp" would do.
void merge_into(const std::string& src, const std::string& dst) {
  struct stat s {}, d {};
  // lstat keeps a symbolic link a link: it is moved as an entry and is not entered as a folder,
  // even if it points to one.
  if (lstat(src.c_str(), &s) != 0) return;
  if (S_ISDIR(s.st_mode) && lstat(dst.c_str(), &d) == 0 && S_ISDIR(d.st_mode)) {
    DIR* dir = opendir(src.c_str());
    if (!dir) return;
    // The names are collected before anything moves, because the recursive calls take entries out
    // of the folder and readdir gives no firm result for a folder that changes under it. The
    // emptied source folder stays behind and goes with the private folder in unpack_to_tmp.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    closedir(dir);
    for (const std::string& n : names) merge_into(src + "/" + n, dst + "/" + n);
    return;
  }
  upd_move(src, dst);
}

// Unpacks an archive into a fresh private folder and moves only the names the update uses
// (exact names or glob patterns) into "/tmp". -1 when the archive could not be unpacked.
int unpack_to_tmp(const std::string& archive, std::initializer_list<const char*> wanted) {
  std::printf("unpack %s -C /tmp\n", archive.c_str());
  const std::string priv = upd_private_dir();
  if (priv.empty()) return -1;
  // A failed extraction does not end the function: what did come out is still matched and moved,
  // the private folder is removed, and -1 is returned last.
  const int rc = upd_tar_extract(archive.c_str(), priv.c_str()) < 0 ? -1 : 0;
  std::vector<std::string> names;
  if (DIR* dir = opendir(priv.c_str())) {
    while (dirent* e = readdir(dir)) names.emplace_back(e->d_name);
    closedir(dir);
  }
  // Only names at the top of the archive are compared, and a matching folder moves with all it
  // holds. "." and ".." are in the list too, but no wanted name matches them, and FNM_PERIOD keeps
  // a wildcard from matching a leading dot. The break matters when two patterns fit one name,
  // since the source is gone after the first move.
  for (const std::string& n : names)
    for (const char* w : wanted)
      if (fnmatch(w, n.c_str(), FNM_PERIOD) == 0) {
        merge_into(priv + "/" + n, "/tmp/" + n);
        break;
      }
  upd_remove_tree(priv);
  return rc;
}

// Both callers come here only after the version check has passed, so a package refused for its
// version leaves the recorder, the watchdog period and the LED as they were.
void prepare() {
  BBX_PRINTF("watch dog will be enable after 60 sec because upgrade usually takes 30~35 sec \n");
  BootRecorderHold();
  boot_hooks.watchdog_period(64);
  updateFlag = 1;
  change_led_status(4, 0);
}

// Holds the closing sounds in memory, because audio_install empties the folders their files lie in
// before it plays them. ok remembers which files loaded, so a missing one is skipped and only
// loaded ones are freed, for instance on the early returns of firmware_update.
struct ExitSounds {
  std::array<AUDIO_SOUND, 3> s{};
  std::array<bool, 3> ok{};
  void load() {
    for (size_t i = 0; i < s.size(); ++i) ok[i] = AudioCtrl_LoadSound(EXIT_SOUNDS[i], &s[i]) > 0;
  }
  // Plays the loaded ones in order; after_each runs after every sound.
  template <typename F>
  void play(F after_each) {
    // The callback also runs for a sound that did not load, so firmware_update sends its message
    // to the power manager three times either way.
    for (size_t i = 0; i < s.size(); ++i) {
      if (ok[i]) boot_update_play_sound(&s[i], 1);
      after_each();
    }
  }
  ~ExitSounds() {
    for (size_t i = 0; i < s.size(); ++i)
      if (ok[i]) AudioCtrl_FreeSound(&s[i]);
  }
};

void announce_install() {
  boot_hooks.play_voice(PROMPT_UPDATE_START, 1);
  boot_hooks.play_voice(PROMPT_UPDATE_WAIT, 1);
}

// Reads the checksum script's result by size alone: a regular file of 0 to 4 bytes counts as no
// complaint, 5 bytes or more as a failure report. A missing file gives 0, so a script that wrote
// nothing does not count as a pass.
int file_small(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4;
}

// "w+" empties an older file first, and a card that can't be written is passed over silently.
// Version 1, 0, 9 comes out as "1.00.009".
void write_ver_txt() {
  FILE* f = std::fopen("/mnt/extsd/ver.txt", "w+");
  if (!f) return;
  std::fprintf(f, "Model=%s\n", BBX_CFG_MODEL_NAME);
  std::fprintf(f, "Version=%d.%02d.%03d\n", BBX_CFG_VERSION_MAJOR, BBX_CFG_VERSION_MINOR,
               BBX_CFG_VERSION_PATCH);
  std::fclose(f);
}

// "find /mnt/extsd -name '*.bin'" without a shell.
std::vector<std::string> g_found_bins;
// nftw takes a plain function pointer with no user argument, so the callback can't capture and has
// to collect through g_found_bins; two searches must not run at once. FTW_PHYS keeps the walk from
// following links off the card, and the list stops growing at 4096 names.
std::vector<std::string> find_bins(const char* root) {
  g_found_bins.clear();
  nftw(
      root,
      [](const char* p, const struct stat*, int flag, struct FTW* ftw) {
        if (flag == FTW_F && fnmatch("*.bin", p + ftw->base, 0) == 0 && g_found_bins.size() < 4096)
          g_found_bins.emplace_back(p);
        return 0;
      },
      16, FTW_PHYS);
  return g_found_bins;
}

// A firmware package's name: any model's "_FW.bin" (the staged "_R_FW.bin" too) or
// "firmware.bin". The MCU package "MCU_FW.bin" is not one.
bool is_firmware_package(std::string_view name) {
  // The size test rejects a bare "_FW.bin" and keeps the start of substr from going below zero.
  // "OTHER_FW.bin" passes, while "speedcam.bin" and "ZR50NET_FW.bin.bin" do not.
  constexpr std::string_view suffix = "_FW.bin";
  if (name == "firmware.bin") return true;
  return name != "MCU_FW.bin" && name.size() > suffix.size() &&
         name.substr(name.size() - suffix.size()) == suffix;
}

// Leftover firmware packages of mode 0: 1 when any was removed.
int remove_leftover_firmware() {
  // Only a successful unlink counts. A file that can't be deleted therefore does not end the step
  // at each boot, and mcu_update still gets its turn.
  int removed = 0;
  for (const std::string& p : find_bins(CARD)) {
    if (!is_firmware_package(std::string_view(p).substr(p.rfind('/') + 1))) continue;
    if (unlink(p.c_str()) == 0) {
      std::printf("File Remove!! - %s \n", p.c_str());
      removed = 1;
    }
  }
  return removed;
}

std::string firmware_package() { return card(std::string(BBX_CFG_MODEL_NAME) + "_FW.bin"); }

void remove_firmware_package() {
  const std::string pkg = firmware_package();
  if (unlink(pkg.c_str()) != 0) return;
  std::printf("rm -rf %s\n", pkg.c_str());
  // The removal is flushed at once, so that a power cut soon afterwards does not bring the package
  // back for another run.
  sync();
  if (fw_update_step) fw_update_step("package removed");
}

// After a failed update: with the flash untouched the package is consumed as a refused one;
// once writing had begun it stays for the next boot's attempt, up to FW_UPDATE_TRIES.
void firmware_update_failed() {
  // A negative value means there is no mark, so writing never began. Otherwise it is the number of
  // failed writes so far: 0 becomes 1 and 1 becomes 2 with the package kept, and at 2 the sum
  // reaches 3 and the package is removed.
  const int failures = fw_update_mark_read();
  if (failures < 0) {
    remove_firmware_package();
    return;
  }
  if (failures + 1 < FW_UPDATE_TRIES) {
    fw_update_mark_write(failures + 1);
    return;
  }
  BBX_ERR("Firmware update failed %d times: package given up\n", failures + 1);
  remove_firmware_package();
  // The flash is still unfinished: the mark stays, ready for a fresh package.
  fw_update_mark_write(0);
}

// The firmware update after its package was found: 1 end step; no return after a reboot.
// The package stays on the card until the update has succeeded or was refused, so a power
// cut during the update leaves it (and the update mark) for the next boot.
int firmware_update() {
  // This path returns or reboots without reaching mcu_update, so the MCU package is copied to
  // "KEEPMCU", which mcu_update renames back at a later boot.
  const std::string mcu = card("MCU_FW.bin");
  if (upd_exists(mcu)) {
    BBX_PRINTF("Kepp Safe MCU_FW\n");
    fileCopy(mcu.c_str(), card("KEEPMCU").c_str(), 512);
  }
  if (fw_update_mark_read() >= 0) BBX_PRINTF("Unfinished firmware update: installing again\n");
  Decompress_UpdateFile();
  if (!CheckFirmwareUpdateVersion()) {
    BBX_PRINTF("Skip Update by Update version problem\n");
    remove_firmware_package();
    return 0;
  }
  prepare();
  BBX_PRINTF("START!!!!\n");
  announce_install();
  ExitSounds sounds;
  sounds.load();
  if (!CheckUpdateFileMd5()) {
    std::printf("Update file crashed\n");
    remove_firmware_package();
    Run_PopupBoot(113);
    return 1;
  }
  BBX_PRINTF("Update Ver : %d %d %d -> %d %d %d\n", bbx_cfg_info.mVersionMajor,
             bbx_cfg_info.mVersionMinor, bbx_cfg_info.mVersionPatch, img_ver[0], img_ver[1],
             img_ver[2]);
  // fileCopy reports failure as 0 or -1, hence the comparison with 1 instead of a plain truth
  // test.
  if (CopyFirmwareFileToSD() != 1) {
    std::printf("Copy Failed\n");
    remove_firmware_package();
    Run_PopupBoot(113);
    return 1;
  }
  if (fw_update_step) fw_update_step("copied");
  startUpdatePkg("/tmp/FIRMWARE.bin");
  int state = update_state, progress = 0;
  Run_PopupBoot(114);

  // Times are compared as unsigned differences, which stay right when the counter wraps: from
  // 4294967000 to 200 gives 496 ms.
  const uint32_t start = boot_hooks.now_ms();
  uint32_t last_kick = start;
  for (;;) {
    ota_get_state_progress(&state, &progress);
    // The writer reports its end: success only after it has finished with the card.
    const int result = update_result;
    // A failure ends the wait at once, whatever the state. Success needs both values: with state
    // above 6 but result still 0 the writer may still be using the card, and unmounting then would
    // disturb it.
    if (result < 0 || (state > 6 && result > 0)) break;
    const uint32_t now = boot_hooks.now_ms();
    // The loop polls about every 100 ms, sends the power manager its message after 1500 ms or
    // more, and gives up after 120 seconds.
    if (now - last_kick > 1499) {
      RequestMsgToPowerManager(0);
      last_kick = now;
    }
    if (now - start > 119999) {
      BBX_PRINTF("Exceed limit time\n");
      break;
    }
    boot_hooks.sleep_ms(100);
  }
  // Evaluated again after the loop, so running out of time counts as a failure unless the writer
  // has reported success by now.
  const bool done = state > 6 && update_result > 0;
  // The package's fate is settled while the card is still mounted.
  if (done)
    remove_firmware_package();
  else
    firmware_update_failed();
  RequestMsgToPowerManager(0);
  // The card is unmounted before the sounds and the reboot; the sounds are already in memory and
  // the package needs no more work.
  UmountDisk(CARD);
  if (done) {
    sounds.play([] { RequestMsgToPowerManager(0); });
    RequestMsgToPowerManager(1);
    BootForcedReboot();
  }
  BBX_ERR("UPDATE FAILED!!!!\n");
  RequestMsgToPowerManager(0);
  RequestMsgToPowerManager(1);
  sleep_s(2);
  BootForcedReboot();
}

// Firmware staged by "_R_FW.bin": its image goes to the card root for the installer outside
// dashctl. 0 nothing staged or refused, 1 end step; no return after the reboot.
int staged_firmware() {
  const std::string staged = card(settings_model() + "_R_FW.bin");
  // -1 tells BootNormalBranch that there is no staged package and the search goes on; 0 or 1 ends
  // the branch.
  if (!upd_exists(staged)) return -1;
  unpack_to_tmp(staged, {"FIRMWARE.bin", "version.info", MD5_LIST});
  sync();
  sleep_s(1);
  std::printf("rm -rf %s\n", staged.c_str());
  // Deleted before its checks, unlike the package in firmware_update: the rest works from "/tmp",
  // and a refused or damaged one is not tried again at the next boot.
  unlink(staged.c_str());
  if (!CheckFirmwareUpdateVersion()) {
    BBX_PRINTF("Skip Update\n");
    return 0;
  }
  prepare();
  Run_PopupBoot(111);
  announce_install();
  if (!CheckUpdateFileMd5()) {
    std::printf("Update file crashed\n");
    Run_PopupBoot(113);
    return 1;
  }
  BBX_PRINTF("time %ld\n", long(time(nullptr)));
  if (CopyFirmwareFileToSD() != 1) {
    std::printf("Copy Failed\n");
    Run_PopupBoot(113);
    return 1;
  }
  sleep_s(1);
  // Unmounting flushes the copied image to the card; the forced reboot that follows could
  // otherwise lose part of it.
  UmountDisk(CARD);
  BootForcedReboot();
}

template <typename Install>
[[noreturn]] void audio_install(Install install, bool audio_archive) {
  announce_install();
  ExitSounds sounds;
  sounds.load();
  BootRecorderHold();
  install();
  // Gives a voice archive five more seconds, with a watchdog kick in each so that the wait itself
  // does not cause a reset.
  if (audio_archive)
    for (int i = 0; i < 5; ++i) {
      boot_hooks.watchdog_kick(0);
      sleep_s(1);
    }
  sounds.play([] {});
  RequestMsgToPowerManager(0);
  RequestMsgToPowerManager(1);
  BootForcedReboot();
}

int mcu_update() {
  const std::string keep = card("KEEPMCU"), mcu = card("MCU_FW.bin");
  if (upd_exists(keep)) {
    BBX_PRINTF("Rename MCU_FW\n");
    // rename replaces an "MCU_FW.bin" that is already there, so the kept package wins. With
    // "mcu.txt" on the card, the factory file is then copied over either of them.
    rename(keep.c_str(), mcu.c_str());
  }
  if (upd_exists("/mnt/extsd/mcu.txt")) {
    std::printf("FACTORY MODE UPDATE\n");
    fileCopy("/mnt/extsd/mcu_factory.dat", mcu.c_str(), 512);
  }
  if (!upd_exists(mcu)) return 0;
  std::printf("MCU Firmware update\n");
  // Moves the package off the card before the checks, so it gets one attempt whether it is
  // accepted or not.
  Decompress_MCU_UpdateFile(mcu.c_str());
  Run_PopupBoot(111);
  if (!getMCUFirmwareUpdateVersion()) {
    std::printf("MCU Firmware version error\n");
    Run_PopupBoot(113);
    return 1;
  }
  boot_hooks.play_voice(PROMPT_MCU, 0);
  if (!CheckUpdateFileMd5()) {
    std::printf("Update file crashed\n");
    Run_PopupBoot(113);
    return 1;
  }
  // getMCUFirmwareUpdateVersion has already put the new version into the working settings. Storing
  // them waits until the checksum has passed, so a damaged package does not get its version saved
  // here.
  CommitSetting();
  boot_hooks.play_voice(PROMPT_UPDATE_WAIT, 1);
  RequestMsgToPowerManager(6);
  Run_PopupBoot(114);
  // 100 waits of 130 ms make 13 seconds between popups 114 and 112; ten more follow before the
  // step ends.
  for (int i = 0; i < 100; ++i) boot_hooks.sleep_ms(130);
  Run_PopupBoot(112);
  sleep_s(10);
  return 1;
}

void replace_audio_folders() {
  for (const char* d : AUDIO_DIRS) {
    const std::string from = std::string("/tmp/") + d, to = std::string("/mnt/exUDISK/audio/") + d;
    // A folder missing from the archive leaves the installed one alone. One that is present is
    // cleared first, so old files without a counterpart in the archive disappear.
    if (!upd_exists(from)) continue;
    std::printf("rm -fr %s/*.*\n", to.c_str());
    upd_dir_clear_dotted(to);
    std::printf("cp %s/*.* %s/\n", from.c_str(), to.c_str());
    upd_dir_copy_dotted(from, to);
  }
}

void replace_package_extras() {
  if (upd_exists("/tmp/sys_config.cfg")) {
    std::printf("cp /tmp/sys_config.cfg /mnt/exUDISK/setting/\n");
    unlink("/mnt/exUDISK/setting/sys_config.cfg");
    fileCopy("/tmp/sys_config.cfg", "/mnt/exUDISK/setting/sys_config.cfg", 512);
  }
  for (const char* f : {"speedcam.tar.gz", "speedcam.bin"}) {
    const std::string from = std::string("/tmp/") + f;
    if (!upd_exists(from)) continue;
    std::printf("rm -fr /mnt/exUDISK/safety/*.*\n");
    // This is the speed-camera folder beside "audio", not the "audio/safety" folder that
    // replace_audio_folders fills.
    upd_dir_clear_dotted("/mnt/exUDISK/safety");
    std::printf("cp %s /mnt/exUDISK/safety/\n", from.c_str());
    fileCopy(from.c_str(), (std::string("/mnt/exUDISK/safety/") + f).c_str(), 512);
  }
}

}  // namespace

// --- update files -----------------------------------------------------------------------------

int check_update_mode(char* name, size_t size) {
  // The order of the tests is the priority when several packages are present. Mode 3 returns a
  // bare name because Update_PackageFile adds the card's path itself; the other modes return a
  // full path. Mode 4 also fills stAudioTarFileList, which updateConfig_AudioResLanguage reads
  // later.
  const std::string fw = card(settings_model() + "_FW.bin");
  if (upd_exists(fw)) {
    std::snprintf(name, size, "%s", fw.c_str());
    return 1;
  }
  if (upd_exists(card("firmware.bin"))) {
    std::snprintf(name, size, "%s", card("firmware.bin").c_str());
    return 2;
  }
  if (upd_exists(card("package.tar"))) {
    std::snprintf(name, size, "%s", "package.tar");
    return 3;
  }
  if (getAudioTarFileList(CARD, name, size) == 0) return 4;
  return 0;
}

int CheckFirmwareUpdateVersion() {
  const std::string text = upd_file_read("/tmp/version.info", 1024);
  if (text.empty()) BBX_SPRINTF("version.info file open failed \n");
  const UpdVersion v = upd_version_parse(text, BBX_CFG_MODEL_NAME);
  for (int i = 0; i < 3; ++i) img_ver[i] = v.v[i];
  const int own[3] = {BBX_CFG_VERSION_MAJOR, BBX_CFG_VERSION_MINOR, BBX_CFG_VERSION_PATCH};
  BBX_SPRINTF(">%d.%d.%d / %d.%d.%d\n", v.v[0], v.v[1], v.v[2], own[0], own[1], own[2]);
  // An equal version passes, so installing 1.0.9 over 1.0.9 is allowed; this also lets an
  // unfinished update of the same version start again.
  return v.found && upd_version_at_least(v.v, own);
}

int getMCUFirmwareUpdateVersion() {
  BBX_SPRINTF("getMCUFirmwareUpdateVersion\n");
  const UpdVersion v = upd_mcu_version_parse(upd_file_read("/tmp/update/version.info", 256));
  const int own[3] = {bbx_cfg_info.mMcuVersion[0], bbx_cfg_info.mMcuVersion[1],
                      bbx_cfg_info.mMcuVersion[2]};
  BBX_SPRINTF(">%d.%d.%d / %d.%d.%d\n", v.v[0], v.v[1], v.v[2], own[0], own[1], own[2]);
  // The settings keep each part in one byte, so anything above 255 is refused: 256 would be stored
  // as 0.
  if (!v.found || !upd_version_at_least(v.v, own) || v.v[0] > 255 || v.v[1] > 255 ||
      v.v[2] > 255)
    return 0;
  for (int i = 0; i < 3; ++i) bbx_cfg_info_last.mMcuVersion[i] = uint8_t(v.v[i]);
  return 1;
}

int CheckUpdateFileMd5() {
  sleep_s(1);
  // A result left from an earlier check must not pass this one.
  unlink(MD5_RESULT);
  unlink(MD5_RESULT_MCU);
  upd_run({MD5_SCRIPT});
  if (file_small(MD5_RESULT)) return 1;
  // The second result counts only when the first file is missing, so it can't override a failure
  // reported there. If neither file exists the check fails, with no names to remove.
  if (!upd_exists(MD5_RESULT) && file_small(MD5_RESULT_MCU)) return 1;
  // Only the update files that failed leave the card; other ".bin" files (the speed-camera
  // database, the user's own) stay.
  const char* result = upd_exists(MD5_RESULT) ? MD5_RESULT : MD5_RESULT_MCU;
  for (const std::string& failed : upd_md5_failed_names(upd_file_read(result, 64 * 1024))) {
    // Only the last part of a listed path is used, so "/tmp/FIRMWARE.bin" leads to "FIRMWARE.bin"
    // in the card's root. Without a slash, rfind gives npos, adding 1 wraps to 0 and the whole
    // name is kept.
    const std::string base = failed.substr(failed.rfind('/') + 1);
    if (base.empty() || base == "." || base == "..") continue;
    const std::string path = card(base);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0)
      std::printf("File Remove!! - %s \n", path.c_str());
  }
  if (FILE* f = std::fopen("/mnt/extsd/FILECRASHED.bin", "w")) {
    std::fputs(" \n", f);
    std::fclose(f);
  }
  return 0;
}

void Decompress_UpdateFile() {
  unpack_to_tmp(firmware_package(), {"FIRMWARE.bin", "version.info", MD5_LIST});
  sync();
  sleep_s(1);
  if (fw_update_step) fw_update_step("unpacked");
}

void Decompress_MCU_UpdateFile(const char* path) {
  std::printf("mv %s /tmp/\n", path);
  upd_move(path, "/tmp/MCU_FW.bin");
  // The "update" folder lands in "/tmp/update", where getMCUFirmwareUpdateVersion looks for
  // "version.info".
  unpack_to_tmp("/tmp/MCU_FW.bin", {"update"});
  sync();
  sleep_s(1);
}

int CopyFirmwareFileToSD() {
  return fileCopy("/tmp/FIRMWARE.bin", "/mnt/extsd/FIRMWARE.bin", 512);
}

int getAudioTarFileList(const char* folder, char* name, size_t size) {
  std::snprintf(stAudioTarFileList.folder, sizeof stAudioTarFileList.folder, "%s", folder);
  // Cleared before the search, so a failed or empty one leaves no old name for
  // updateConfig_AudioResLanguage to use.
  stAudioTarFileList.files.clear();
  const std::string pattern = std::string(folder) + "/Voice*.tar";
  glob_t g{};
  // GLOB_ERR turns an unreadable folder into an error (-1) instead of an empty result (-3). glob
  // sorts its matches, so files[0] is "Voice_EN_002.tar" when "Voice_KR_003.tar" is there too.
  const int rc = glob(pattern.c_str(), GLOB_ERR, nullptr, &g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    std::printf("<%s> fail to scan folder:%s\n", __func__, folder);
    globfree(&g);
    return -1;
  }
  int result = g.gl_pathc ? 0 : -3;
  if (!g.gl_pathc) std::printf("<%s> result count:%d\n", __func__, 0);
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    const std::string path = g.gl_pathv[i];
    stAudioTarFileList.files.push_back(path);
    if (path.find("tar", path.rfind('/') + 1) == std::string::npos) {
      std::printf("<%s> unsupported db file:%s\n", __func__, path.c_str());
      result = -2;
    }
  }
  globfree(&g);
  if (result == 0) {
    std::snprintf(name, size, "%s", stAudioTarFileList.files[0].c_str());
    std::printf("<%s> filename:%s\n", __func__, name);
  }
  return result;
}

void updateConfig_AudioResLanguage() {
  std::string code, version;
  if (!stAudioTarFileList.files.empty() &&
      upd_voice_name_parse(stAudioTarFileList.files[0], &code, &version) == 0) {
    auto& env = bbx_cfg_info_last.Environment_cfg;
    // The fields are zeroed first so that a shorter value leaves no tail of the old one: "KR" is
    // stored as K, R and two zero bytes.
    std::memset(env.mVoiceLanguage, 0, 4);
    std::memcpy(env.mVoiceLanguage, code.data(), code.size());
    std::memset(env.mVoiceVersion, 0, 9);
    std::memcpy(env.mVoiceVersion, version.data(), version.size());
    std::printf("<%s> updateConfing() CountryCode is %s, version is %s\n", __func__, code.c_str(),
                version.c_str());
    CommitSetting();
  } else {
    std::printf("<%s> updateConfing() none\n", __func__);
  }
  // The list is used up here, so a later call without a new search changes no settings.
  stAudioTarFileList.files.clear();
}

void Decompress_AudioResFile(const char* path) {
  unpack_to_tmp(path, {"beep", "safety", "voice"});
  sync();
  sleep_s(1);
}

void Update_AudioResFile(const char* path) {
  // The archive is deleted last. A power cut before that leaves it on the card, and the next boot
  // installs it again from the start.
  Decompress_AudioResFile(path);
  replace_audio_folders();
  updateConfig_AudioResLanguage();
  std::printf("rm %s\n", path);
  unlink(path);
  sync();
  sleep_s(1);
}

void Decompress_PackageFile(const char* name) {
  unpack_to_tmp(card(name), {"beep", "safety", "voice", "sys_config.cfg", "speedcam.tar.gz",
                             "speedcam.bin", "Voice*.tar"});
  sync();
  sleep_s(1);
  char audio[256] = {};
  // Searches "/tmp" for a voice archive that came inside the package, which also sets the name the
  // language settings are taken from. Its folders are merged with those of the package, so "voice"
  // can end up with files from both. Without such an archive the language settings stay as they
  // are.
  const int rc = getAudioTarFileList("/tmp", audio, sizeof audio);
  if (rc == 0 && audio[0])
    unpack_to_tmp(audio, {"beep", "safety", "voice"});
  else if (rc == 0)
    std::printf("[%s] [%d] audiofilename is null\n", __func__, __LINE__);
  else
    std::printf("[%s] [%d] /tmp/audio*.tar doesn't exist\n", __func__, __LINE__);
}

void Update_PackageFile(const char* name) {
  Decompress_PackageFile(name);
  replace_audio_folders();
  replace_package_extras();
  updateConfig_AudioResLanguage();
  std::printf("rm /mnt/extsd/%s\n", name);
  unlink(card(name).c_str());
  sync();
  sleep_s(1);
}

void Update_SettingFile() {
  // The old settings are cleared only when the card holds a file to replace them.
  if (upd_exists("/mnt/extsd/sys_config.cfg")) {
    upd_dir_clear_dotted("/mnt/exUDISK/setting");
    fileCopy("/mnt/extsd/sys_config.cfg", "/mnt/exUDISK/setting/sys_config.cfg", 512);
  }
  sync();
  sleep_s(1);
}

// --- the normal branch ------------------------------------------------------------------------

int BootNormalBranch(void) {
  upd_run({REMOVE_SCRIPT});
  write_ver_txt();
  const std::string keep = card("KEEPFW");
  if (upd_exists(keep)) {
    BBX_PRINTF("Rename UPDATE FILE\n");
    // The kept package gets the model's package name back before the search, so check_update_mode
    // finds it as mode 1 in this same boot.
    rename(keep.c_str(), card(settings_model() + "_FW.bin").c_str());
  }
  if (const int staged = staged_firmware(); staged >= 0) return staged;

  char name[256] = {};
  const int mode = check_update_mode(name, sizeof name);
  if (mode != 1 && mode != 2 && fw_update_mark_read() >= 0)
    BBX_ERR("Unfinished firmware update: no package on the card\n");
  // Cases 3 and 4 need no break because audio_install does not return. Only mode 0 gets past the
  // switch.
  switch (mode) {
    case 1:
    case 2:
      return firmware_update();
    case 3:
      audio_install([&] { Update_PackageFile(name); }, false);
    case 4:
      audio_install([&] { Update_AudioResFile(name); }, true);
    default:
      break;
  }
  // Removing a leftover ends the step, so an MCU package on the same card waits for the next boot.
  if (remove_leftover_firmware()) return 1;
  return mcu_update();
}
