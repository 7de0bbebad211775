// repairAVI: walks the movi list of a cut-off AVI recording chunk by chunk, writes a fresh
// idx1 behind the last sound chunk, and corrects the list, file, frame and stream counts.
// Every chunk it indexes lies wholly inside the file; a damaged last chunk is left out.
#include "trmx/avi_repair.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "dashcam/log.h"

namespace {

// Red error line carrying the function name repairAVI, whichever helper prints it.
#define AVI_ERR(fmt, ...)                                                                     \
  std::printf(BBX_COLOR_ERR "[FUN]%s [LINE]%d  " fmt "\n" BBX_COLOR_END, "repairAVI", __LINE__ \
                  __VA_OPT__(, ) __VA_ARGS__)

constexpr uint32_t ENTRIES_PER_STREAM = 2000;
constexpr uint32_t MAX_STREAMS = 100;  // identifiers have two decimal digits
constexpr uint32_t INVALID_SIZE = 0xFFFFFFFF;

enum StreamType { VIDEO = 0, AUDIO = 1, TEXT = 2, UNKNOWN = 3 };

struct Stream {
  char id[4];
  StreamType type = UNKNOWN;
  uint32_t chunks = 0;
  uint64_t bytes = 0;
  uint64_t length_pos = 0;  // file position of the stream length field
};

#pragma pack(push, 1)
struct IndexEntry {
  char id[4];
  uint8_t flags[4];   // 0x10 key frame
  uint8_t offset[4];  // chunk head from the "movi" identifier
  uint8_t size[4];
};  // 16 bytes
#pragma pack(pop)
static_assert(sizeof(IndexEntry) == 16);

uint32_t le32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

struct Avi {
  FILE* f;
  uint64_t size;
  std::vector<Stream> streams;
  std::vector<IndexEntry> index;
  uint64_t movi_pos;     // "LIST" of the movi list
  uint64_t junk_pos = 0; // "JUNK" after the stream lists, 0 when absent
};

bool read_at(FILE* f, uint64_t pos, void* out, size_t n) {
  return fseeko(f, off_t(pos), SEEK_SET) == 0 && fread(out, 1, n, f) == n;
}
bool write_at(FILE* f, uint64_t pos, const void* data, size_t n) {
  return fseeko(f, off_t(pos), SEEK_SET) == 0 && fwrite(data, 1, n, f) == n;
}
bool read_u32(FILE* f, uint64_t pos, uint32_t* v) {
  uint8_t b[4];
  if (!read_at(f, pos, b, 4)) return false;
  *v = le32(b);
  return true;
}
bool write_u32(FILE* f, uint64_t pos, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  return write_at(f, pos, b, 4);
}

// Reads the stream lists from pos on; false on a read failure or a broken list.
bool read_streams(Avi& avi, uint64_t pos, uint32_t count, bool* needs_repair) {
  for (uint32_t i = 0; i < count; i++) {
    uint8_t head[8];
    if (!read_at(avi.f, pos, head, 8)) {
      AVI_ERR("LIST strl read failed %d", int(i));
      return false;
    }
    if (memcmp(head, "LIST", 4) != 0) {
      AVI_ERR("NO LIST %d", int(i));
      break;
    }
    uint32_t list_size = le32(head + 4);
    if (list_size == 0 || list_size == INVALID_SIZE) {
      AVI_ERR("LIST strl %d invalid", int(i));
      return false;
    }
    uint8_t tag[8];
    if (!read_at(avi.f, pos + 8, tag, 8)) {
      AVI_ERR("strlstrh read failed %d", int(i));
      return false;
    }
    if (memcmp(tag, "strlstrh", 8) != 0) {
      AVI_ERR("NO strlstrh %d", int(i));
      break;
    }
    uint8_t type[4];
    uint32_t length = 0;
    if (!read_at(avi.f, pos + 20, type, 4) || !read_u32(avi.f, pos + 52, &length)) {
      AVI_ERR("strlstrh read failed %d", int(i));
      return false;
    }
    Stream s;
    static const struct {
      const char* fourcc;
      StreamType type;
      const char* suffix;
    } KINDS[] = {{"vids", VIDEO, "dc"}, {"auds", AUDIO, "wb"}, {"txts", TEXT, "tx"}};
    s.id[0] = char('0' + i / 10);
    s.id[1] = char('0' + i % 10);
    s.id[2] = s.id[3] = '?';
    for (const auto& k : KINDS) {
      if (memcmp(type, k.fourcc, 4) != 0) continue;
      s.type = k.type;
      memcpy(s.id + 2, k.suffix, 2);
    }
    if (s.type == UNKNOWN) AVI_ERR("invalid fourcc %X %X %X %X", type[0], type[1], type[2], type[3]);
    if (length == 0) {
      AVI_ERR("invalid length");
      *needs_repair = true;
    }
    s.length_pos = pos + 52;
    avi.streams.push_back(s);
    pos += 8 + uint64_t(list_size);
  }
  uint8_t junk[4];
  if (read_at(avi.f, pos, junk, 4) && memcmp(junk, "JUNK", 4) == 0) avi.junk_pos = pos;
  return true;
}

Stream* stream_of(Avi& avi, const uint8_t* id) {
  for (Stream& s : avi.streams) {
    if (s.type != UNKNOWN && memcmp(s.id, id, 4) == 0) return &s;
  }
  return nullptr;
}

// Packet counters after video chunks: stream x0 steps by -10..+20 from its own previous
// counter; other video streams stay within 30 of stream x0's counter before its latest chunk.
struct Counters {
  int first = 0, first_before = 0;
  bool accept(const Stream& s, uint16_t counter) {
    if (s.id[1] == '0') {
      int step = int16_t(uint16_t(counter - first));
      if (step < -10 || step > 20) return false;
      first_before = first;
      first = counter;
      return true;
    }
    int diff = int16_t(uint16_t(counter - first_before));
    return diff >= -30 && diff <= 30;
  }
};

// Walks the chunks of the movi list; the end of the last sound chunk, or 0 on a failure.
uint64_t walk_movi(Avi& avi) {
  const uint64_t movi_id = avi.movi_pos + 8;
  uint64_t pos = avi.movi_pos + 12;
  Counters counters;
  for (;;) {
    uint8_t head[8];
    if (!read_at(avi.f, pos, head, 8)) {
      AVI_ERR("read failed %d", 0);
      break;
    }
    Stream* s = stream_of(avi, head);
    if (s == nullptr) {
      AVI_ERR("no fourcc 0x%lX, readlen 0x%X, found packet count %d, newfilesz 0x%llX",
              (unsigned long)le32(head), le32(head + 4), int(avi.index.size()),
              (unsigned long long)pos);
      break;
    }
    uint32_t size = le32(head + 4);
    uint64_t end = pos + 8 + size + (size & 1);
    if (s->type == VIDEO) end += 2;
    if (end > avi.size) {  // cut inside this chunk: it is left out
      AVI_ERR("prevpos 0x%X, newfilesz 0x%llX", unsigned(pos), (unsigned long long)pos);
      break;
    }
    bool key = false;
    if (s->type == VIDEO) {
      uint8_t counter[2];
      if (!read_at(avi.f, end - 2, counter, 2)) {
        AVI_ERR("packet count read failed");
        return 0;
      }
      if (!counters.accept(*s, uint16_t(counter[0] | counter[1] << 8))) {
        AVI_ERR("prevpos 0x%X, newfilesz 0x%llX", unsigned(pos), (unsigned long long)pos);
        break;
      }
      uint8_t nal = 0;
      if (size > 33 && !read_at(avi.f, pos + 8 + 33, &nal, 1)) {
        AVI_ERR("read failed");
        return 0;
      }
      key = size > 4 && (nal & 0x1F) == 5;
    }
    if (avi.index.size() == avi.index.capacity()) {
      AVI_ERR("packet count exceed bufcount %d %u", int(avi.index.size()), unsigned(size));
      return 0;
    }
    IndexEntry e{};
    memcpy(e.id, head, 4);
    put_le32(e.flags, key ? 0x10 : 0);
    put_le32(e.offset, uint32_t(pos - movi_id));
    put_le32(e.size, size);
    avi.index.push_back(e);
    s->chunks++;
    s->bytes += size;
    pos = end;
  }
  AVI_ERR("readlen, movilen %X %X", unsigned(pos - movi_id), unsigned(pos - movi_id));
  return pos;
}

void stamp_junk(Avi& avi) {
  uint32_t junk_size = 0;
  if (avi.junk_pos == 0 || !read_u32(avi.f, avi.junk_pos + 4, &junk_size)) {
    AVI_ERR("junk read failed");
    return;
  }
  char stamp[32] = "repair";
  time_t now = time(nullptr);
  tm local{};
  char when[16];
  if (localtime_r(&now, &local) != nullptr && strftime(when, sizeof when, "%y%m%d%H%M%S", &local) > 0) {
    snprintf(stamp, sizeof stamp, "repair%s", when);
  }
  size_t n = strlen(stamp);
  if (junk_size >= n) write_at(avi.f, avi.junk_pos + 8 + junk_size - n, stamp, n);
}

// Writes the index and the counts behind movi_end; false on a failed write.
bool write_index(Avi& avi, uint64_t movi_end) {
  const uint64_t movi_id = avi.movi_pos + 8;
  if (!write_u32(avi.f, avi.movi_pos + 4, uint32_t(movi_end - movi_id))) {
    AVI_ERR("LIST movi length write %X", unsigned(movi_end - movi_id));
    return false;
  }
  uint8_t head[8];
  memcpy(head, "idx1", 4);
  put_le32(head + 4, uint32_t(avi.index.size() * sizeof(IndexEntry)));
  if (!write_at(avi.f, movi_end, head, 8)) {
    AVI_ERR("idx1 write failed");
    return false;
  }
  if (!write_at(avi.f, movi_end + 8, avi.index.data(), avi.index.size() * sizeof(IndexEntry))) {
    AVI_ERR("idx1 %d write failed", int(avi.index.size()));
    return false;
  }
  uint64_t file_end = movi_end + 8 + avi.index.size() * sizeof(IndexEntry);
  bool ok = write_u32(avi.f, 4, uint32_t(file_end - 8));
  uint32_t frames = 0;
  for (const Stream& s : avi.streams) {
    if (s.type == UNKNOWN) continue;
    uint32_t length = s.type == AUDIO ? uint32_t(s.bytes / 2) : s.chunks;
    ok = ok && write_u32(avi.f, s.length_pos, length);
    if (s.type == VIDEO && s.chunks > frames) frames = s.chunks;
  }
  ok = ok && write_u32(avi.f, 48, frames);
  if (!ok) AVI_ERR("header write failed");
  return ok;
}

}  // namespace

int repairAVI(const char* path, avi_repair_stats* stats) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "r+e"));
  if (!file) return 1;
  Avi avi{file.get(), 0, {}, {}, 0};
  if (fseeko(avi.f, 0, SEEK_END) != 0) return -1;
  avi.size = uint64_t(ftello(avi.f));
  if (avi.size == 0) {
    printf("[%s %d] %s file size 0\n", "repairAVI", __LINE__, path);
    return -1;
  }
  uint8_t riff[8];
  if (!read_at(avi.f, 0, riff, 8)) {
    printf("[%s %d] %s RIFF read failed\n", "repairAVI", __LINE__, path);
    return -1;
  }
  if (memcmp(riff, "RIFF", 4) != 0) {
    printf("[%s %d] %s No RIFF\n", "repairAVI", __LINE__, path);
    return -1;
  }
  bool needs_repair = false;
  uint32_t riff_size = le32(riff + 4);
  if (riff_size == 0 || riff_size == INVALID_SIZE) {
    AVI_ERR("RIFF size wrong %X", riff_size);
    needs_repair = true;
  }
  uint32_t hdrl_size, avih_len, total_frames, stream_count;
  if (!read_u32(avi.f, 16, &hdrl_size)) {
    AVI_ERR("LIST Hdlr len failed %d", 0);
    return -1;
  }
  if (!read_u32(avi.f, 28, &avih_len)) {
    AVI_ERR("avih len failed %d", 0);
    return -1;
  }
  if (!read_u32(avi.f, 48, &total_frames)) {
    AVI_ERR("avih totalframe failed %d", 0);
    return -1;
  }
  if (total_frames == 0) {
    AVI_ERR("avih total frames empty");
    needs_repair = true;
  }
  if (!read_u32(avi.f, 56, &stream_count)) {
    AVI_ERR("avih streams failed %d", 0);
    return -1;
  }
  if (stream_count == 0 || stream_count > MAX_STREAMS) {
    AVI_ERR("no streams!! %d %X %X %X %X", int(stream_count), hdrl_size, avih_len, total_frames,
            riff_size);
    return -1;
  }
  avi.index.reserve(size_t(stream_count) * ENTRIES_PER_STREAM);
  if (!read_streams(avi, 32 + uint64_t(avih_len), stream_count, &needs_repair)) return -1;

  avi.movi_pos = 20 + uint64_t(hdrl_size);
  uint8_t movi_head[12];
  if (!read_at(avi.f, avi.movi_pos, movi_head, 12) || memcmp(movi_head, "LIST", 4) != 0 ||
      memcmp(movi_head + 8, "movi", 4) != 0) {
    AVI_ERR("movi len read failed %d", 0);
    return -1;
  }
  uint32_t movi_size = le32(movi_head + 4);
  uint8_t idx1[4] = {};
  if (movi_size == 0 || movi_size == INVALID_SIZE) needs_repair = true;
  if (!read_at(avi.f, avi.movi_pos + 8 + uint64_t(movi_size), idx1, 4) ||
      memcmp(idx1, "idx1", 4) != 0) {
    AVI_ERR("empty Index1");
    needs_repair = true;
  }
  if (!needs_repair) return 0;

  uint64_t movi_end = walk_movi(avi);
  if (movi_end == 0) return -1;
  if (avi.index.empty()) {
    AVI_ERR("no chunk found");
    return -1;
  }
  if (!write_index(avi, movi_end)) return -1;
  stamp_junk(avi);
  uint64_t new_end = movi_end + 8 + avi.index.size() * sizeof(IndexEntry);
  if (fflush(avi.f) != 0) return -1;
  if (new_end < avi.size && ftruncate(fileno(avi.f), off_t(new_end)) != 0) {
    AVI_ERR("failed to ftruncate %s", strerror(errno));
    return -1;
  }
  if (stats != nullptr) stats->rebuilt++;
  AVI_ERR("%s repair success", path);
  return 0;
}
