// Mount-option parsing: the kernel's match_token on a pattern table, and its number readers.
#pragma once

#define MAX_OPT_ARGS 3

typedef struct {
  char *from;
  char *to;
} substring_t;

struct match_token {
  int token;
  const char *pattern;  // literal text with %s, %d, %u, %o, %x conversions
};
typedef struct match_token match_table_t[];

// The token of the first pattern the whole text matches (its %-arguments in args), else the
// token of the table's end entry (pattern NULL).
int match_token(char *s, const struct match_token *table, substring_t args[]);
// 0 with the number, -EINVAL when it is not one, -ENOMEM.
int match_int(substring_t *s, int *result);
int match_octal(substring_t *s, int *result);
