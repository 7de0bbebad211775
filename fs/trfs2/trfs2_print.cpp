// Print layer: console lines with the coloured tags, error and information text for the
// on-card error log, and the per-call-site print budget. Its state is shared by the core
// (under the core mutex) and the glue (outside it), so it has a lock of its own; the lock is
// never held while text is handed to the error log, whose glue path takes the core mutex.
#include <cstdio>
#include <cstring>
#include <string>

#include "dashcam/log.h"
#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

constexpr size_t PR_LINE_SIZE = 1024;    // one formatted message
constexpr size_t PR_INFO_SIZE = 32768;   // collected information text
constexpr int PR_BUDGET_SITES = 64;
constexpr size_t PR_BUDGET_NAME = 31;

struct budget_entry {
  char name[PR_BUDGET_NAME + 1];
  int site;
  int remaining;
};

struct print_state {
  os_mutex lock;
  char info_buf[PR_INFO_SIZE];
  u32 info_fill;
  u8 info_overflow;
  u8 err_line_ended;   // the last error text ended a line
  u8 info_line_ended;  // the last information text ended a line
  budget_entry budget[PR_BUDGET_SITES];
  int budget_fill;
};

print_state pr;

// Formats "[stamp] <Err> " (when the previous text ended its line) and the message into
// out, and turns a final "\n" not preceded by "\r" into "\r\n". Returns the length; *ended
// tells whether the text ended with "\n". Text longer than the line buffer is cut.
size_t format_line(char *out, size_t size, const char *prefix, const char *fmt, va_list ap,
                   bool *ended) {
  size_t len = 0;
  if (prefix) len = static_cast<size_t>(std::snprintf(out, size, "%s", prefix));
  int n = std::vsnprintf(out + len, size - len - 1, fmt, ap);  // room for the added "\r"
  if (n > 0) len = std::min(len + static_cast<size_t>(n), size - 2);
  *ended = len > 0 && out[len - 1] == '\n';
  if (*ended && (len < 2 || out[len - 2] != '\r')) {
    out[len - 1] = '\r';
    out[len++] = '\n';
    out[len] = '\0';
  }
  return len;
}

// The file lists run outside the core mutex as the glue does.
bool from_glue(const char *src) {
  return pattern_match2(TRFS_SRC_GLUE_SUPER, src) || pattern_match2(TRFS_SRC_GLUE_MUX, src) ||
         pattern_match2(TRFS_SRC_GLUE_PROC, src) || std::strcmp(TRFS_SRC_FILELIST, src) == 0;
}

// The exported wrappers print only when their wait for the core mutex failed: another call
// holds it and may be inside the directory cache that the log's append goes through.
bool from_failed_wait(const char *src) { return std::strcmp(TRFS_SRC_API, src) == 0; }

// Messages of the glue and of a failed wait are written outside the core mutex and take it
// on the way to the log (an interrupted caller's second wait ends at once, and the text stays
// on the console); the core's own already hold it.
void send_to_log(const char *src, const char *text, size_t len) {
  if (len == 0) return;
  if (from_glue(src) || from_failed_wait(src))
    (void)trfs2_print_error(text, static_cast<int>(len));
  else
    errlog_write(text, static_cast<u32>(len));
}

const char *base_name(const char *src) {
  const char *slash = std::strrchr(src, '/');
  return slash ? slash + 1 : src;
}

}  // namespace

int pr_init() {
  os_mutex_init(&pr.lock);
  os_mutex_lock(&pr.lock);
  pr.info_fill = 0;
  pr.info_overflow = 0;
  pr.info_buf[0] = '\0';
  pr.err_line_ended = 1;
  pr.info_line_ended = 1;
  os_mutex_unlock(&pr.lock);
  return 0;
}

int pr_shutdown() { return 0; }
int mm_init() { return 0; }
int mm_shutdown() { return 0; }

int oal_init() { return pr_init(); }

int oal_shutdown() {
  pr_shutdown();
  mm_shutdown();
  return 0;
}

void tm_stamp_text(char *buf, size_t size) {
  trfs_tm now;
  tm_current2(&now);
  // Two digits a field, whatever the clock gives: the stamp's width is fixed.
  std::snprintf(buf, size, "%02u%02u%02u-%02u:%02u:%02u", (now.year + 1980u) % 100u, now.mon % 100u,
                now.day % 100u, now.hour % 100u, now.min % 100u, now.sec % 100u);
}

extern "C" void sys_print_err_backend2(const char *src, int level, const char *fmt, ...) {
  if (!trfs2_errlog_enable) return;
  std::string info;
  char line[PR_LINE_SIZE + 48];
  size_t len;
  {
    os_mutex_lock(&pr.lock);
    if (pr.info_fill > 0) {
      info.assign(pr.info_buf, pr.info_fill);
      pr.info_fill = 0;
      pr.info_overflow = 0;
    }
    char prefix[48] = "";
    if (pr.err_line_ended) {
      char stamp[24];
      tm_stamp_text(stamp, sizeof stamp);
      std::snprintf(prefix, sizeof prefix, "[%s] <%s> ", stamp, level == 1 ? "Err" : "Warn");
    }
    bool ended;
    va_list ap;
    va_start(ap, fmt);
    len = format_line(line, sizeof line, prefix, fmt, ap, &ended);
    va_end(ap);
    pr.err_line_ended = ended;
    os_mutex_unlock(&pr.lock);
  }
  send_to_log(src, info.data(), info.size());
  send_to_log(src, line, len);
}

extern "C" void sys_print_info_backend2(const char *fmt, ...) {
  os_mutex_lock(&pr.lock);
  if (!pr.info_overflow) {
    char prefix[32] = "";
    if (pr.info_line_ended) {
      char stamp[24];
      tm_stamp_text(stamp, sizeof stamp);
      std::snprintf(prefix, sizeof prefix, "[%s] ", stamp);
    }
    char line[PR_LINE_SIZE + 32];
    bool ended;
    va_list ap;
    va_start(ap, fmt);
    size_t len = format_line(line, sizeof line, prefix, fmt, ap, &ended);
    va_end(ap);
    pr.info_line_ended = ended;
    if (pr.info_fill + len < PR_INFO_SIZE) {
      std::memcpy(pr.info_buf + pr.info_fill, line, len);
      pr.info_fill += static_cast<u32>(len);
    } else {
      pr.info_overflow = 1;
    }
  }
  os_mutex_unlock(&pr.lock);
}

extern "C" int should_be_printed2(const char *src, int site, int budget) {
  const char *name = base_name(src);
  os_mutex_lock(&pr.lock);
  budget_entry *entry = nullptr;
  for (int k = 0; k < pr.budget_fill; k++) {
    budget_entry &e = pr.budget[k];
    if (e.site == site && std::strncmp(e.name, name, PR_BUDGET_NAME) == 0) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr && pr.budget_fill < PR_BUDGET_SITES) {
    entry = &pr.budget[pr.budget_fill++];
    std::strncpy(entry->name, name, PR_BUDGET_NAME);
    entry->name[PR_BUDGET_NAME] = '\0';
    entry->site = site;
    entry->remaining = budget;
  }
  int allowed = 0;
  if (entry != nullptr && entry->remaining >= 1) {
    entry->remaining--;
    allowed = 1;
  }
  os_mutex_unlock(&pr.lock);
  return allowed;
}

void pr_budget_reset() {
  os_mutex_lock(&pr.lock);
  pr.budget_fill = 0;
  os_mutex_unlock(&pr.lock);
}

void trfs_vmsg(const char *src, int level, const char *fmt, va_list ap) {
  char text[PR_LINE_SIZE];
  std::vsnprintf(text, sizeof text, fmt, ap);
  const char *tag = level == TRFS_MSG_ERR    ? TRFS_TAG_ERR(TRFS_LOG_NAME)
                    : level == TRFS_MSG_WARN ? TRFS_TAG_WARN(TRFS_LOG_NAME)
                                             : TRFS_TAG_INFO(TRFS_LOG_NAME);
  const char *lead = level == TRFS_MSG_ERR ? " <Err> " : level == TRFS_MSG_WARN ? " <Warn> " : " ";
  // Tag and text are two console writes, as on the device.
  os_console(tag);
  std::string line = std::string(lead) + text;
  os_console(line.c_str());
  if (level == TRFS_MSG_INFO) {
    if (trfs2_force_print_info) sys_print_info_backend2("%s", text);
  } else {
    sys_print_err_backend2(src, level, "%s", text);
  }
}

void trfs_msg(const char *src, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  trfs_vmsg(src, level, fmt, ap);
  va_end(ap);
}

}  // namespace TRFS_NS
