// Command line of the box launcher.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "box.h"

// Turns the launcher's arguments into a BoxOptions and the command to run. The parser walks the
// arguments up to "--", hands each option and its value to one function that checks and stores it,
// and splits paired values with a shared helper. A bad option or missing command prints the usage
// and yields -1, possibly with some options already stored.
static void box_usage() {
  std::fputs(
      "usage: box [options] -- command ...\n"
      "  --card SIZE            card image size (default 8G; K, M, G suffixes)\n"
      "  --no-card              no card in the slot\n"
      "  --partition START:N    a card partition in 512-byte sectors (twice at most);\n"
      "                         written as the card's MBR\n"
      "  --flash-size SIZE      size of each of /dev/nanda../dev/nandg (default 1M)\n"
      "  --stub NAME=SCRIPT     the stand-in NAME answers by running SCRIPT\n"
      "  --standin NAME         one more stand-in program in /usr/bin and /usr/sbin\n"
      "  --fifo PATH            PATH is a FIFO whose writes are recorded\n"
      "  --set PATH=TEXT        a fake device file PATH holding TEXT\n"
      "  --keep DIR             copy the box's records to DIR when the command ends\n"
      "inside: BOX_DIR=/run/box holds calls.log, records/, answers/\n",
      stderr);
}

// Splits at the first separator only, so "/x=a=b" gives "/x" and "a=b". An empty left part fails
// and leaves both outputs untouched; an empty right part is accepted.
static bool box_split(const char* arg, char sep, std::string* a, std::string* b) {
  const char* p = std::strchr(arg, sep);
  if (!p || p == arg) return false;
  *a = std::string(arg, p);
  *b = std::string(p + 1);
  return true;
}

static bool box_partition_parse(const char* arg, BoxOptions* opt) {
  std::string s, n;
  if (!box_split(arg, ':', &s, &n) || opt->partitions.size() >= 2) return false;
  char* end = nullptr;
  uint64_t start = std::strtoull(s.c_str(), &end, 10);
  if (*end) return false;
  uint64_t count = std::strtoull(n.c_str(), &end, 10);
  // "2048:" leaves the count text empty; it parses as 0 and is refused here.
  if (*end || count == 0) return false;
  opt->partitions.push_back({start, count, 0x0C});
  return true;
}

// One option with its value; false when the value is malformed.
static bool box_option_take(const std::string& o, const char* v, BoxOptions* opt) {
  std::string a, b;
  if (o == "--card") return (opt->card_bytes = box_size_parse(v)) >= 4096;
  if (o == "--partition") return box_partition_parse(v, opt);
  if (o == "--flash-size") return (opt->flash_bytes = box_size_parse(v)) > 0;
  if (o == "--standin") {
    opt->standins.push_back(v);
    return std::strchr(v, '/') == nullptr;
  }
  if (o == "--fifo") {
    opt->fifos.push_back(v);
    return v[0] == '/';
  }
  if (o == "--keep") {
    opt->keep_dir = v;
    return true;
  }
  if (o == "--stub" && box_split(v, '=', &a, &b)) {
    opt->stubs.emplace_back(a, b);
    return true;
  }
  // The split guarantees a non-empty left part; a relative path falls through to the final false.
  if (o == "--set" && box_split(v, '=', &a, &b) && a[0] == '/') {
    opt->inputs.emplace_back(a, b);
    return true;
  }
  return false;
}

int box_options_parse(int argc, char** argv, BoxOptions* opt) {
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--no-card") == 0) {
      opt->card = false;
      continue;
    }
    // The next argument is taken as the value whatever it is, even "--".
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v || !box_option_take(argv[i], v, opt)) {
      std::fprintf(stderr, "box: bad option %s %s\n", argv[i], v ? v : "");
      box_usage();
      return -1;
    }
    ++i;
  }
  // True both when "--" is absent and when nothing follows it. For "box --card 64M -- ls", i stops
  // at 3 and the command starts at 4.
  if (i + 1 >= argc) {
    box_usage();
    return -1;
  }
  opt->command.assign(argv + i + 1, argv + argc);
  return 0;
}
