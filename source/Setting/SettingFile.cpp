// Settings file writer and readers, commit and reload of the records, and the time-zone file.
#include "Setting/SettingFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "Setting/md5.h"
#include "dashcam/log.h"

namespace {

// Serialises every save: CommitSetting's copy and store, and saves of the card file, whose
// temporary name is fixed. Recursive, because CommitSetting holds it across its copy and the
// SaveSetting it calls (whose console lines name SaveSetting, as on the device).
std::recursive_mutex g_setting_store_mutex;

// --- small I/O helpers ----------------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error may only show here).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Reads up to len bytes, across short reads. Returns the bytes read, or -1 when the first
// read fails.
ssize_t read_full(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Writes all len bytes. Returns 0, or -1 on a failed write (a full device included).
int write_full(int fd, const void* buf, std::size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (len) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // a write that stores nothing and names no error
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void md5_of(const void* data, std::size_t len, uint8_t digest[bbx::BBX_MD5_DIGEST_LENGTH]) {
  bbx::MD5_CTX ctx;
  bbx::MD5_Init(&ctx);
  bbx::MD5_Update(&ctx, data, len);
  bbx::MD5_Final(digest, &ctx);
}

void print_md5(const uint8_t digest[bbx::BBX_MD5_DIGEST_LENGTH]) {
  std::printf("MD5 ");
  for (std::size_t i = 0; i < bbx::BBX_MD5_DIGEST_LENGTH; ++i) std::printf("%02x", digest[i]);
  std::printf(" <<\n");
}

// --- writer ---------------------------------------------------------------------------------

void build_setting_file(const BBX_CONFIG_INFO& cfg, SettingFile* file) {
  std::memcpy(file->magic, SETTING_FILE_MAGIC, sizeof file->magic);
  store_le32(file->digest_size, SETTING_FILE_DIGEST_SIZE);
  // The digest is taken over the private copy, so a record changed meanwhile by another
  // thread cannot end up with a digest of different bytes.
  file->record = cfg;
  md5_of(&file->record, sizeof file->record, file->digest);
  store_le32(file->record_size, sizeof file->record);
}

// Writes, syncs and closes. Returns nullptr, or the step that failed with errno set.
const char* write_sync_close(Fd& fd, const SettingFile& file) {
  if (write_full(fd.get(), &file, sizeof file) != 0) return "write";
  if (::fsync(fd.get()) != 0) return "fsync";
  if (fd.close() != 0) return "close";
  return nullptr;
}

// Makes a rename durable. Some file systems refuse fsync on a folder; the file itself is
// stored by then, so this stays best effort.
void sync_folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

// --- time-zone file -------------------------------------------------------------------------

// atoi over at most len bytes: blanks, an optional sign, digits; anything else ends it.
int parse_int(const char* p, std::size_t len) {
  std::size_t i = 0;
  while (i < len && (p[i] == ' ' || p[i] == '\t')) ++i;
  bool negative = false;
  if (i < len && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  int v = 0;
  for (; i < len && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
  return negative ? -v : v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The hour is the number right before the colon: blanks between it and the colon are
// skipped (as a two-byte atoi of "9 " does), then up to two digits with the sign right before
// them, so that "-12:00" stays negative and "9:30" at the start of the file reads nothing
// before it.
int parse_gmt_hour(const char* buf, std::size_t colon) {
  std::size_t end = colon;
  while (end > 0 && (buf[end - 1] == ' ' || buf[end - 1] == '\t')) --end;
  std::size_t start = end;
  while (start > 0 && end - start < 2 && is_digit(buf[start - 1])) --start;
  if (start > 0 && (buf[start - 1] == '-' || buf[start - 1] == '+')) --start;
  return parse_int(buf + start, end - start);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int SaveSetting(const char* path, const BBX_CONFIG_INFO* cfg) {
  if (path == nullptr || cfg == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lock(g_setting_store_mutex);
  SettingFile file;
  build_setting_file(*cfg, &file);

  // A raw partition cannot be renamed: it is overwritten in place and never created. Any
  // other file is written beside the old one and renamed over it, so a power cut leaves the
  // old or the new file, never a torn one.
  const bool in_place = std::strstr(path, "/dev/nand") != nullptr;
  const std::string target = in_place ? std::string(path) : std::string(path) + ".tmp";
  Fd fd(in_place ? ::open(path, O_WRONLY)
                 : ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664));
  if (fd.get() < 0) {
    BBX_ERR("open fail %s\n", path);
    return -1;
  }
  if (const char* step = write_sync_close(fd, file)) {
    int err = errno;
    BBX_ERR("%s fail %s (%s)\n", step, target.c_str(), std::strerror(err));
    if (!in_place) ::unlink(target.c_str());
    return -1;
  }
  if (!in_place) {
    // The card's file system does not replace a file by rename (EEXIST): the old copy goes
    // first. A power cut in between leaves no card copy, which start-up writes again from the
    // flash master.
    if (::rename(target.c_str(), path) != 0 &&
        (errno != EEXIST || ::unlink(path) != 0 || ::rename(target.c_str(), path) != 0)) {
      int err = errno;
      BBX_ERR("rename fail %s (%s)\n", path, std::strerror(err));
      ::unlink(target.c_str());
      return -1;
    }
    sync_folder_of(path);
  }
  return 1;
}

int _LoadSetting(const char* path, BBX_CONFIG_INFO* dest) {
  if (path == nullptr || dest == nullptr) return SETTING_ERR_OPEN_OR_MAGIC;
  Fd fd(::open(path, O_RDONLY));
  if (fd.get() < 0) {
    BBX_ERR("open fail %s\n", path);
    return SETTING_ERR_OPEN_OR_MAGIC;
  }
  uint8_t word[4];
  if (read_full(fd.get(), word, 4) != 4 || std::memcmp(word, SETTING_FILE_MAGIC, 4) != 0) {
    BBX_ERR("NANDG Setting HEADER ERR\n");
    return SETTING_ERR_OPEN_OR_MAGIC;
  }
  ssize_t n = read_full(fd.get(), word, 4);
  if (n != 4) {
    BBX_ERR("Failed to read size %X\n", static_cast<unsigned>(n));
    return SETTING_ERR_DIGEST_SIZE_SHORT;
  }
  const auto digest_size = static_cast<int32_t>(load_le32(word));
  if (digest_size != static_cast<int32_t>(SETTING_FILE_DIGEST_SIZE)) {
    BBX_ERR("Invalid MD5 Size %d / %d\n", digest_size, static_cast<int>(SETTING_FILE_DIGEST_SIZE));
    return SETTING_ERR_DIGEST_SIZE;
  }
  uint8_t stored[bbx::BBX_MD5_DIGEST_LENGTH];
  if (read_full(fd.get(), stored, sizeof stored) != sizeof stored) {
    BBX_ERR("md5 read failed\n");
    return SETTING_ERR_DIGEST_SHORT;
  }
  if (read_full(fd.get(), word, 4) != 4) {
    BBX_ERR("BBX size err\n");
    return SETTING_ERR_RECORD_SHORT;
  }
  const auto size = static_cast<int32_t>(load_le32(word));
  if (size <= 0) {
    BBX_ERR("settingFileSize wrong %d\n", size);
    return SETTING_ERR_RECORD_SIZE;
  }
  if (size != static_cast<int32_t>(BBX_CONFIG_INFO_SIZE))
    BBX_ERR("Waring, BBX_CONFIG_INFO size diffrent!!!!!!!!!!!!!!!!!!!!! 0x%X : 0x%X\n",
            static_cast<unsigned>(size), static_cast<unsigned>(BBX_CONFIG_INFO_SIZE));
  // Nothing this big is a settings record: stop before reading it.
  if (size > static_cast<int32_t>(SETTING_FILE_MAX_RECORD)) {
    BBX_ERR("BBXCONFIG SIZE is too BIG!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    return SETTING_ERR_TOO_BIG;
  }
  uint8_t record[SETTING_FILE_MAX_RECORD];
  if (read_full(fd.get(), record, static_cast<std::size_t>(size)) != size) {
    BBX_ERR("BBX size err\n");
    return SETTING_ERR_RECORD_SHORT;
  }
  uint8_t computed[bbx::BBX_MD5_DIGEST_LENGTH];
  md5_of(record, static_cast<std::size_t>(size), computed);
  print_md5(computed);
  if (std::memcmp(stored, computed, sizeof computed) != 0) {
    BBX_ERR("Invalid md5\n");
    for (std::size_t i = 0; i < sizeof computed; ++i)
      BBX_ERR("[%d] 0x%X\t0x%X\n", static_cast<int>(i), stored[i], computed[i]);
    return SETTING_ERR_DIGEST;
  }
  if (size > static_cast<int32_t>(BBX_CONFIG_INFO_SIZE)) {
    BBX_ERR("BBXCONFIG SIZE is too BIG!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    return SETTING_ERR_TOO_BIG;
  }
  std::memcpy(dest, record, static_cast<std::size_t>(size));
  return size;
}

int LoadSetting(const char* path, BBX_CONFIG_INFO* dest) {
  if (path == nullptr || dest == nullptr) return 0;
  if (::access(path, F_OK) != 0) {
    BBX_ERR("[%s %d] file not exsist %s\n", __func__, __LINE__, path);
    return 0;
  }
  BBX_CONFIG_INFO loaded{};
  int rc = _LoadSetting(path, &loaded);
  if (rc > 0) std::memcpy(dest, &loaded, static_cast<std::size_t>(rc));
  return rc;
}

int CommitSetting() {
  std::lock_guard<std::recursive_mutex> lock(g_setting_store_mutex);
  bbx_cfg_info = bbx_cfg_info_last;
  BBX_CONFIG_INFO stored = bbx_cfg_info;
  if (stored.mModelName[0] == '\0') {
    std::memset(stored.mModelName, 0, sizeof stored.mModelName);
    std::memcpy(stored.mModelName, BBX_CFG_MODEL_NAME, sizeof BBX_CFG_MODEL_NAME - 1);
  }
  return SaveSetting(SETTING_FLASH_PATH, &stored);
}

int ReloadSetting(const char* path) {
  if (path == nullptr) return -1;
  BBX_CONFIG_INFO loaded{};
  if (LoadSetting(path, &loaded) <= 0) return -1;
  bbx_cfg_info = loaded;
  bbx_cfg_info_last = loaded;
  bbx_cfg_version_force(&bbx_cfg_info);
  bbx_cfg_version_force(&bbx_cfg_info_last);
  if (ValidateSetting() > 0) CommitSetting();
  return 0;
}

int LoadGmtFile(const char* path, BBX_ENVIRONMENT_CFG* env) {
  if (path == nullptr || env == nullptr) return 0;
  Fd fd(::open(path, O_RDONLY));
  if (fd.get() < 0) return 0;
  char buf[512];
  ssize_t n = read_full(fd.get(), buf, sizeof buf);
  if (n <= 0) return static_cast<int>(n);

  const char* colon = static_cast<const char*>(std::memchr(buf, ':', static_cast<std::size_t>(n)));
  if (colon == nullptr || colon == buf) return -1;
  auto at = static_cast<std::size_t>(colon - buf);
  std::size_t after = static_cast<std::size_t>(n) - at - 1;
  env->mGmtHour = parse_gmt_hour(buf, at);
  env->mGmtMinute = parse_int(colon + 1, after < 2 ? after : 2) != 0 ? 1 : 0;
  return static_cast<int>(n);
}
