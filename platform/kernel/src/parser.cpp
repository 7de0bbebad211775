// match_token and its number readers, as lib/parser.c behaves for the conversions file
// systems use.
#include "kstub/parser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Matches one pattern against the whole of s.
bool match_one(char *s, const char *p, substring_t args[]) {
  int argc = 0;
  for (;;) {
    const char *meta = std::strchr(p, '%');
    if (!meta) return std::strcmp(p, s) == 0;
    const size_t lit = static_cast<size_t>(meta - p);
    if (std::strncmp(p, s, lit) != 0) return false;
    s += lit;
    p = meta + 1;
    if (*p == '%') {
      if (*s++ != '%') return false;
      p++;
      continue;
    }
    if (argc >= MAX_OPT_ARGS) return false;
    args[argc].from = s;
    char *end = s;
    switch (*p++) {
      case 's': end = s + std::strlen(s); break;
      case 'd': (void)std::strtol(s, &end, 0); break;
      case 'u': (void)std::strtoul(s, &end, 0); break;
      case 'o': (void)std::strtoul(s, &end, 8); break;
      case 'x': (void)std::strtoul(s, &end, 16); break;
      default: return false;
    }
    if (end == s) return false;
    args[argc].to = end;
    s = end;
    argc++;
  }
}

int match_number(substring_t *s, int *result, int base) {
  std::string text(s->from, static_cast<size_t>(s->to - s->from));
  char *end;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, base);
  if (end == text.c_str() || errno) return -EINVAL;
  if (v < INT32_MIN || v > INT32_MAX) return -ERANGE;
  *result = static_cast<int>(v);
  return 0;
}

}  // namespace

int match_token(char *s, const struct match_token *table, substring_t args[]) {
  const struct match_token *p;
  for (p = table; p->pattern; p++)
    if (match_one(s, p->pattern, args)) break;
  return p->token;
}

int match_int(substring_t *s, int *result) { return match_number(s, result, 0); }
int match_octal(substring_t *s, int *result) { return match_number(s, result, 8); }
