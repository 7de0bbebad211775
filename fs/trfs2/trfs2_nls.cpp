// Names: UTF-8 text of the interface to UTF-16 long names and back, 8.3 names with their case
// bits and numeric tails, the validity rules, volume labels and case-insensitive comparison.
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

constexpr u16 REPLACEMENT = '_';

bool illegal_unit(u16 u) {
  return u < 0x20 || u == '\\' || u == '/' || u == ':' || u == '*' || u == '?' || u == '"' ||
         u == '<' || u == '>' || u == '|';
}

bool short_name_replaced(u16 u) {
  return u == '+' || u == ',' || u == ';' || u == '=' || u == '[' || u == ']';
}

bool high_half(u32 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_half(u32 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The character of units[k] and the units it takes: a surrogate pair is one character past
// U+FFFF; a half without its other half stands for itself.
u32 char_at(const u16 *units, u32 k, u32 end, u32 *taken) {
  *taken = 1;
  if (high_half(units[k]) && k + 1 < end && low_half(units[k + 1])) {
    *taken = 2;
    return 0x10000 + ((units[k] - 0xD800u) << 10) + (units[k + 1] - 0xDC00u);
  }
  return units[k];
}

// UTF-8 bytes of one character (1 to 4); a lone surrogate half takes three, as any unit would.
u32 utf8_of(u32 c, u8 out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<u8>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<u8>(0xC0 | c >> 6);
    out[1] = static_cast<u8>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<u8>(0xE0 | c >> 12);
    out[1] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<u8>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<u8>(0xF0 | c >> 18);
  out[1] = static_cast<u8>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<u8>(0x80 | (c & 0x3F));
  return 4;
}

bool continuation(u8 b) { return b >= 0x80 && b <= 0xBF; }

// Decodes the zero-terminated UTF-8 bytes into at most max units, a character past U+FFFF as
// a surrogate pair (two units, or none when only one is left); *more when text is left. -1 for
// bytes that are no UTF-8, so that each stored name has one spelling only: every byte that
// does not start a character would otherwise stand for the same unit. A surrogate half spelled
// on its own is kept (a half stored on a card lists that way), but not a high half followed by
// a low one: those units are the character of four bytes.
s32 decode(const u8 *text, u16 *out, u32 max, bool *more) {
  u32 n = 0;
  while (*text && n < max) {
    u32 used;
    const s32 c = nls_utf8_to_uni_char(text, &used);
    if (c < 0) return -1;
    if (c >= 0x10000) {
      if (n + 2 > max) break;
      out[n++] = static_cast<u16>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<u16>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      if (low_half(static_cast<u32>(c)) && n > 0 && high_half(out[n - 1])) return -1;
      out[n++] = static_cast<u16>(c);
    }
    text += used;
  }
  *more = *text != 0;
  return static_cast<s32>(n);
}

const char *const RESERVED_BASES[] = {"        ", "AUX     ", "CON     ", "NUL     ", "PRN     ",
                                      "COM1    ", "COM2    ", "COM3    ", "COM4    ", "COM5    ",
                                      "COM6    ", "COM7    ", "COM8    ", "COM9    ", "LPT1    ",
                                      "LPT2    ", "LPT3    ", "LPT4    ", "LPT5    ", "LPT6    ",
                                      "LPT7    ", "LPT8    ", "LPT9    "};

bool reserved_base(const u8 dos_name[11]) {
  for (const char *base : RESERVED_BASES)
    if (std::memcmp(dos_name, base, 8) == 0) return true;
  return false;
}

// Extension entries and the lossy-dependent fields, once uni_name and dos_name are set.
void finish_name(trfs_file_name *name) {
  if (name->lossy != 0) {
    name->lcase = 0;
    name->num_exts = (name->uni_len + 12) / 13;
  } else {
    name->num_exts = 0;
  }
}

}  // namespace

void nls_uni_name_to_dos_name(trfs_file_name *name) {
  u8 *dos = name->dos_name;
  std::memset(dos, ' ', 11);
  const u16 *u = name->uni_name;
  const u32 len = name->uni_len;
  name->lcase = 0;
  if (len == 1 && u[0] == '.') {
    dos[0] = '.';
    name->lossy = 0;
    name->dot_kind = DOT_KIND_DOT;
    return;
  }
  if (len == 2 && u[0] == '.' && u[1] == '.') {
    dos[0] = dos[1] = '.';
    name->lossy = 0;
    name->dot_kind = DOT_KIND_DOTDOT;
    return;
  }
  name->dot_kind = DOT_KIND_OTHER;
  name->lossy = 0;
  u32 k = 0;
  while (k < len && u[k] == '.') k++;
  if (k > 0) {
    name->dot_kind = DOT_KIND_LEADING;
    name->lossy = 2;
  }
  s32 last_dot = -1;
  for (u32 j = k; j < len; j++)
    if (u[j] == '.') last_dot = static_cast<s32>(j);

  u8 lower_seen = 0, upper_seen = 0;  // per part: 0x08 base, 0x10 extension
  u32 i = 0;
  // The character at k into the part that ends at `end`, k past it; false when it does not
  // fit there.
  auto store = [&](u32 end, u8 part) {
    const u16 c = u[k];
    if (c == ' ') {
      name->lossy = 2;
    } else if (c == '.') {
      name->lossy = 2;  // a dot other than the last one
    } else if (short_name_replaced(c)) {
      dos[i++] = '_';
      name->lossy = 2;
    } else if (c >= 'a' && c <= 'z') {
      dos[i++] = static_cast<u8>(c - 32);
      lower_seen |= part;
    } else if (c >= 'A' && c <= 'Z') {
      dos[i++] = static_cast<u8>(c);
      upper_seen |= part;
    } else if (c < 0x80) {
      dos[i++] = static_cast<u8>(c);
    } else {
      u32 taken;
      u32 ch = char_at(u, k, len, &taken);
      if (ch >= 0xD800 && ch <= 0xDFFF) ch = REPLACEMENT;  // a lone half has no bytes of its own
      u8 bytes[4];
      const u32 n = utf8_of(ch, bytes);
      name->lossy = 2;
      if (i + n > end) return false;
      std::memcpy(dos + i, bytes, n);
      i += n;
      k += taken;
      return true;
    }
    k++;
    return true;
  };
  const u32 base_end = last_dot >= 0 ? static_cast<u32>(last_dot) : len;
  while (k < base_end && i < 8 && store(8, 0x08)) {
  }
  if (last_dot >= 0) {
    // Base characters that did not fit are lost; the extension follows the last dot.
    if (k < base_end) name->lossy = 2;
    k = base_end + 1;
    i = 8;
    while (k < len && i < 11 && store(11, 0x10)) {
    }
  }
  if (dos[0] == 0xE5) dos[0] = 0x05;
  if (k < len) name->lossy = 2;
  if (lower_seen & upper_seen) name->lossy |= 1;
  name->lcase = lower_seen;
}

int nls_convert_cstr_name_to_file_name(trfs_file_name *name, char *text) {
  const bool dots = std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0;
  if (!dots) {
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '.')) text[--len] = '\0';
  }
  bool more;
  const s32 got = decode(reinterpret_cast<const u8 *>(text), name->uni_name, TRFS_MAX_NAME, &more);
  if (got <= 0 || more) return TRFS_E_NAME;
  const u32 n = static_cast<u32>(got);
  for (u32 k = 0; k < n; k++)
    if (illegal_unit(name->uni_name[k])) return TRFS_E_NAME;
  name->uni_name[n] = 0;
  name->uni_len = n;
  nls_uni_name_to_dos_name(name);
  if (name->lossy == 0 && name->dot_kind == DOT_KIND_OTHER && reserved_base(name->dos_name))
    return TRFS_E_NAME;
  finish_name(name);
  return TRFS_OK;
}

int nls_convert_cstr_name_to_uni_name(u16 *out, const char *text, u32 count) {
  if (count == 0) return TRFS_E_NAME;
  bool more;
  const s32 n = decode(reinterpret_cast<const u8 *>(text), out, count - 1, &more);
  out[n < 0 ? 0 : n] = 0;
  if (n < 0 || more) return TRFS_E_NAME;
  for (s32 k = 0; k < n; k++)
    if (illegal_unit(out[k])) return TRFS_E_NAME;
  return TRFS_OK;
}

u32 nls_convert_uni_name_to_cstr_name(char *out, const u16 *units, u32 count) {
  u32 len = 0;
  const u32 end = count > 0 ? count - 1 : 0;
  for (u32 k = 0; k < end && units[k] != 0;) {
    u32 taken;
    u8 bytes[4];
    const u32 n = utf8_of(char_at(units, k, end, &taken), bytes);
    std::memcpy(out + len, bytes, n);
    len += n;
    k += taken;
  }
  out[len] = '\0';
  return len;
}

u32 nls_convert_dos_name_to_cstr_name(char *out, const u8 dos_name[11], u8 lcase) {
  u32 len = 0;
  auto put = [&](u8 b, bool lower) {
    if (lower && b >= 'A' && b <= 'Z') b = static_cast<u8>(b + 32);
    out[len++] = static_cast<char>(b);
  };
  for (u32 k = 0; k < 8 && dos_name[k] != ' '; k++)
    put(k == 0 && dos_name[0] == 0x05 ? 0xE5 : dos_name[k], lcase & 0x08);
  if (dos_name[8] != ' ') {
    out[len++] = '.';
    for (u32 k = 8; k < 11 && dos_name[k] != ' '; k++) put(dos_name[k], lcase & 0x10);
  }
  out[len] = '\0';
  return len;
}

u32 nls_convert_dos_name_to_uni_name(u16 *out, const u8 dos_name[11], u8 lcase) {
  char text[13];
  const u32 bytes = nls_convert_dos_name_to_cstr_name(text, dos_name, lcase);
  u32 n = 0;
  for (u32 k = 0; k < bytes;) {
    u32 used;
    const s32 c = nls_utf8_to_uni_char(reinterpret_cast<const u8 *>(text) + k, &used);
    if (c >= 0x10000) {
      out[n++] = static_cast<u16>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<u16>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      // A byte that starts no character (another code page's, or one a numeric tail cut off)
      // is shown as one '_'.
      out[n++] = c < 0 ? REPLACEMENT : static_cast<u16>(c);
    }
    k += used;
  }
  out[n] = 0;
  return n;
}

int nls_convert_cstr_name_to_vol_name(u8 out[11], const char *label) {
  u16 units[11];
  bool more;
  const s32 got = decode(reinterpret_cast<const u8 *>(label), units, 11, &more);
  if (got < 0) return TRFS_E_NAME;
  const u32 n = static_cast<u32>(got);
  for (u32 k = 0; k < n; k++)
    if (illegal_unit(units[k]) || units[k] == '.' || short_name_replaced(units[k])) return TRFS_E_NAME;
  std::memset(out, ' ', 11);
  u32 pos = 0;
  for (u32 k = 0; k < n;) {
    u32 taken;
    const u32 c = char_at(units, k, n, &taken);
    if (c >= 0xD800 && c <= 0xDFFF) return TRFS_E_NAME;  // a half of no pair spells no label
    u8 bytes[4];
    u32 len = utf8_of(c, bytes);
    if (len == 1 && bytes[0] >= 'a' && bytes[0] <= 'z') bytes[0] = static_cast<u8>(bytes[0] - 32);
    if (pos + len > 11) break;
    std::memcpy(out + pos, bytes, len);
    pos += len;
    k += taken;
  }
  return TRFS_OK;
}

void nls_concat_uni_names(trfs_file_name *name, const u16 *units) {
  u32 len = name->uni_len;
  for (const u16 *u = units + 4; *u != 0 && len < TRFS_MAX_NAME; u++) name->uni_name[len++] = *u;
  // A pair the limit cut leaves no half behind.
  if (len == TRFS_MAX_NAME && len > name->uni_len && high_half(name->uni_name[len - 1]) &&
      low_half(units[4 + len - name->uni_len]))
    len--;
  name->uni_name[len] = 0;
  name->uni_len = len;
  nls_uni_name_to_dos_name(name);
  finish_name(name);
}

int nls_compare_dos_name(const u8 *a, const u8 *b) { return std::memcmp(a, b, 11); }

int nls_compare_uni_name(const u16 *a, const u16 *b) {
  for (u32 k = 0; k <= TRFS_MAX_NAME; k++) {
    const u16 x = nls_upcase(a[k]), y = nls_upcase(b[k]);
    if (x != y) return x > y ? 1 : -1;
    if (a[k] == 0 || b[k] == 0) return 0;
  }
  return 0;
}

u32 dos_name_attach_numeric_tail(u8 dos_name[11], u32 n) {
  char tail[12];
  tail[0] = '~';
  my_itoa(tail + 1, n, 0);
  const u32 l = static_cast<u32>(std::strlen(tail));
  u32 pos = 0, at = 0;
  while (pos + l <= 8) {
    at = pos;
    if (dos_name[pos] == ' ') break;
    // A character of four bytes is passed whole, so that the tail never lands inside one.
    pos += dos_name[pos] >= 0xF0 ? 4 : dos_name[pos] >= 0x80 ? 2 : 1;
  }
  std::memcpy(dos_name + at, tail, l);
  if (at + l == 7) dos_name[7] = ' ';
  // Nor leaves the end of a character it wrote over behind it.
  for (u32 k = at + l; k < 8 && continuation(dos_name[k]); k++) dos_name[k] = ' ';
  return l;
}

u32 dos_name_extract_numeric_tail(const u8 dos_name[11]) {
  for (u32 pos = 0; pos < 7; pos++) {
    if (dos_name[pos] != '~') continue;
    u32 value = 0;
    for (u32 k = pos + 1; k < 8 && dos_name[k] >= '0' && dos_name[k] <= '9'; k++)
      value = value * 10 + (dos_name[k] - '0');
    return value;
  }
  return 0;
}

}  // namespace TRFS_NS
