// Small helpers shared by the layers of the core: bitmaps, wildcard matching, decimal text,
// UTF-16 strings, the block caches' list moves and the drive-letter helpers.
#include "trfs2_core.h"

namespace TRFS_NS {

// ==== bitmaps ===================================================================================

extern "C" int Bitmap_test2(const uint8_t *bitmap, uint32_t n) {
  return (bitmap[n >> 3] >> (n & 7)) & 1;
}

extern "C" void Bitmap_set2(uint8_t *bitmap, uint32_t n) {
  bitmap[n >> 3] = static_cast<uint8_t>(bitmap[n >> 3] | (1u << (n & 7)));
}

extern "C" void Bitmap_clear2(uint8_t *bitmap, uint32_t n) {
  bitmap[n >> 3] = static_cast<uint8_t>(bitmap[n >> 3] & ~(1u << (n & 7)));
}

extern "C" void Bitmap_nbits_set2(uint8_t *bitmap, uint32_t m, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) Bitmap_set2(bitmap, m + i);
}

extern "C" void Bitmap_nbits_clear2(uint8_t *bitmap, uint32_t m, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) Bitmap_clear2(bitmap, m + i);
}

extern "C" void Bitmap_set_all2(uint8_t *bitmap, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; i++) bitmap[i] = 0xFF;
}

extern "C" void Bitmap_clear_all2(uint8_t *bitmap, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; i++) bitmap[i] = 0;
}

// ==== wildcard matching =========================================================================

namespace {

bool same_char(char p, char t, bool nocase) {
  if (p == '?') return true;
  if ((p == '/' && t == '\\') || (p == '\\' && t == '/')) return true;
  if (nocase) return upcase_low(static_cast<u8>(p)) == upcase_low(static_cast<u8>(t));
  return p == t;
}

bool only_stars(const char *p) {
  while (*p == '*') p++;
  return *p == '\0';
}

int match(const char *pattern, const char *text, int n, bool nocase) {
  int i = 0, j = 0;
  bool star = false;
  for (;;) {
    if (pattern[j] == '\0') {
      if (i >= n) return 1;
      return (text[i] == '\0' || star) ? 1 : 0;
    }
    if (text[i] == '\0') {
      if (i >= n) return 1;
      return only_stars(pattern + j) ? 1 : 0;
    }
    if (i >= n) return 1;
    if (pattern[j] == '*') {
      star = true;
      j++;
      continue;
    }
    if (same_char(pattern[j], text[i], nocase)) {
      if (star) {
        if (match(pattern + j + 1, text + i + 1, n - i - 1, nocase)) return 1;
        i++;
      } else {
        i++;
        j++;
      }
    } else if (star) {
      i++;
    } else {
      return 0;
    }
  }
}

}  // namespace

u8 upcase_low(u8 c) { return static_cast<u8>(uni_upcase[c] & 0xFF); }

u8 oal_upcase(u8 c) { return upcase_low(c); }

extern "C" int pattern_match_n2(const char *pattern, const char *text, int n) {
  return match(pattern, text, n, false);
}

extern "C" int pattern_match2(const char *pattern, const char *text) {
  return pattern_match_n2(pattern, text, 10000);
}

extern "C" int pattern_match_nocase_n2(const char *pattern, const char *text, int n) {
  return match(pattern, text, n, true);
}

extern "C" int pattern_match_nocase2(const char *pattern, const char *text) {
  return pattern_match_nocase_n2(pattern, text, 10000);
}

// ==== numbers and text ==========================================================================

void my_itoa(char *buf, u32 value, int width) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 10);
  if (width > 0) {
    for (int k = 0; k < width; k++) buf[k] = k < width - count ? '0' : digits[width - 1 - k];
    buf[width] = '\0';
    return;
  }
  for (int k = 0; k < count; k++) buf[k] = digits[count - 1 - k];
  buf[count] = '\0';
}

u32 my_atoi(const char *text, int length) {
  const int limit = length > 0 ? length : 10;
  u32 value = 0;
  for (int k = 0; k < limit && text[k] >= '0' && text[k] <= '9'; k++)
    value = value * 10 + static_cast<u32>(text[k] - '0');
  return value;
}

int my_log2(u32 x) {
  if (x <= 1) return 0;
  if ((x & (x - 1)) != 0) return -1;
  return __builtin_ctz(x);
}

int __wstrchr(const u16 *str, u16 unit) {
  for (; *str; str++)
    if (*str == unit) return 1;
  return 0;
}

u32 __wstrlen(const u16 *str) {
  u32 n = 0;
  while (str[n]) n++;
  return n;
}

void __wstrcpy(u16 *dst, const u16 *src) {
  while ((*dst++ = *src++) != 0) {
  }
}

void __wstrncpy(u16 *dst, const u16 *src, u32 count) {
  u32 k = 0;
  for (; k < count && src[k]; k++) dst[k] = src[k];
  if (k < count) dst[k] = 0;
}

int __wstrcmp(const u16 *a, const u16 *b) {
  for (; *a && *a == *b; a++, b++) {
  }
  return static_cast<int>(*a) - static_cast<int>(*b);
}

int __wstrncmp(const u16 *a, const u16 *b, u32 count) {
  for (u32 k = 0; k < count; k++) {
    if (a[k] != b[k]) return static_cast<int>(a[k]) - static_cast<int>(b[k]);
    if (a[k] == 0) return 0;
  }
  return 0;
}

void U64_inc(u32 *low, u32 *high) {
  if (++*low == 0) ++*high;
}

int U64_cmp(u32 low_a, u32 high_a, u32 low_b, u32 high_b) {
  if (high_a != high_b) return high_a > high_b ? 1 : -1;
  if (low_a != low_b) return low_a > low_b ? 1 : -1;
  return 0;
}

void *CALLOC(size_t bytes) { return kzalloc(bytes, GFP_KERNEL); }

// ==== lists =====================================================================================

void listout(list_node *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = node;
}

void push_to_mru(list_node *node, list_node *head) {
  node->next = head->next;
  node->prev = head;
  head->next->prev = node;
  head->next = node;
}

void push_to_lru(list_node *node, list_node *head) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

void move_to_mru(list_node *node, list_node *head) {
  listout(node);
  push_to_mru(node, head);
}

void move_to_lru(list_node *node, list_node *head) {
  listout(node);
  push_to_lru(node, head);
}

// ==== drive helpers =============================================================================

namespace {
bool starts_with_mnt(const char *path) {
  return path && path[0] == '/' && path[1] == 'm' && path[2] == 'n' && path[3] == 't';
}
}  // namespace

char DRV_CHR(const char *path) {
  return starts_with_mnt(path) ? static_cast<char>(oal_upcase(TRFS_TARGET_DRIVE)) : 0;
}

const char *GET_PATH_WITHOUT_DRV(const char *path) {
  return starts_with_mnt(path) ? path + 4 : path;
}

char GET_DRV_CHR(int n) { return static_cast<char>('A' + n); }

const char *GET_DRV_STR(int n) {
  static char drive[2];
  drive[0] = GET_DRV_CHR(n);
  drive[1] = '\0';
  return drive;
}

int GET_DEV_NUM(char letter) { return oal_upcase(static_cast<u8>(letter)) - 'A'; }

}  // namespace TRFS_NS
