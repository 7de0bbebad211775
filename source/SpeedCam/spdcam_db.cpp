// Zones of the road-geometry database: opening a container into a zone, the integrity checks
// of the database, closing, and the bounded walks over node lists and cell chains.
//
// Everything in a database is outside input. The checks run once, at open, in this order:
// header present, table sizes against the total length (in 64-bit arithmetic, with the link
// count limited to what an 18-bit index can address), total length within the data, the 16-bit
// sum, then the grid and every 18-bit index against its table. After that the lookups may
// follow any index without checking it again; the walks are still bounded by the link count,
// since a chain may loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "SpeedCam/spdcam.h"
#include "SpeedCam/spdcam_io.h"
#include "SpeedCam/spdcam_lookup.h"
#include "dashcam/log.h"

// Keeps a fixed set of zones, each holding a decoded header, the raw tables, and the descriptor
// and path of its database file. Opening a container writes its payload to a file in the given
// folder, then checks the same bytes in memory and installs them as the zone's tables. The
// position and walk functions read entries straight from those tables. The open flag and the
// version sit in parallel arrays under the same zone number; a successful open sets them and a
// close resets them and deletes the file.
SpeedCamZone g_spdcamZones[SPDCAM_ZONE_MAX];
int g_openZones[SPDCAM_ZONE_MAX];
// Version from the database header, not from the container: the test container reports 2401 in its
// info while this holds 7.
int32_t dbVersion[SPDCAM_ZONE_MAX];

namespace {

// Each field is read at its offset as little-endian, so h needs no alignment, only
// sizeof(SpeedCamDb) bytes. Counts stay unsigned, so a huge one cannot pass a limit test as a
// negative number.
SpeedCamDbInfo spdcam_header_decode(const uint8_t* h) {
  SpeedCamDbInfo d{};
  d.totalLen = spdcam_le32(h + offsetof(SpeedCamDb, totalLen));
  d.version = int32_t(spdcam_le32(h + offsetof(SpeedCamDb, version)));
  d.cellA = spdcam_le16(h + offsetof(SpeedCamDb, cellA));
  d.cellB = spdcam_le16(h + offsetof(SpeedCamDb, cellB));
  d.minA = int32_t(spdcam_le32(h + offsetof(SpeedCamDb, minA)));
  d.minB = int32_t(spdcam_le32(h + offsetof(SpeedCamDb, minB)));
  d.gridRows = spdcam_le32(h + offsetof(SpeedCamDb, gridRows));
  d.gridCols = spdcam_le32(h + offsetof(SpeedCamDb, gridCols));
  d.maxA = int32_t(spdcam_le32(h + offsetof(SpeedCamDb, maxA)));
  d.maxB = int32_t(spdcam_le32(h + offsetof(SpeedCamDb, maxB)));
  d.scale = spdcam_le16(h + offsetof(SpeedCamDb, scale));
  d.nodeCount = spdcam_le16(h + offsetof(SpeedCamDb, nodeCount));
  d.linkCount = spdcam_le32(h + offsetof(SpeedCamDb, linkCount));
  return d;
}

// 1 plus every 16-bit word of the header and of the data up to word total/2 - 1.
uint16_t spdcam_sum(const uint8_t* hdr, std::span<const uint8_t> db, uint32_t total) {
  // Overflow does no harm, as only the low 16 bits count: words adding up to 0x1FFFF give 0x20000
  // and so 0, the value the check asks for.
  uint32_t sum = 1;
  // Taken from hdr and not from db, because with a key set db still holds the enciphered header.
  for (size_t i = 0; i < sizeof(SpeedCamDb); i += 2) sum += spdcam_le16(hdr + i);
  // A total of 101 gives 100. The loop does not look at db.size(), so the caller must have
  // compared the two first.
  const size_t end = size_t(total / 2) * 2;
  for (size_t i = sizeof(SpeedCamDb); i < end; i += 2) sum += spdcam_le16(&db[i]);
  return uint16_t(sum);
}

bool spdcam_index_ok(uint32_t index, uint32_t count) {
  return index < count || index == SPDCAM_NO_LINK;
}

// Every 18-bit index against its table, and the node index of each list's last link.
int spdcam_tables_check(const SpeedCamZone& z) {
  const uint32_t n_links = z.hdr.linkCount;
  for (uint32_t n = 0; n < z.hdr.nodeCount; ++n) {
    const uint32_t first = spdcam_node_first_link(spdcam_node_get(z, n));
    if (!spdcam_index_ok(first, n_links)) {
      BBX_PRINTF("node %u: first link %u, link count %u\n", n, first, n_links);
      return -3;
    }
  }
  for (uint32_t i = 0; i < n_links; ++i) {
    const uint8_t* p = spdcam_link_get(z, i);
    // What a link leads to depends on its last flag: the owning node for the last link of a list,
    // the next link otherwise. With 1 node and 5 links, the value 1 passes as a next link but is
    // out of range in a last one.
    if (spdcam_link_last(p) ? spdcam_link_node(p) >= z.hdr.nodeCount
                            : !spdcam_index_ok(spdcam_link_next(p), n_links)) {
      BBX_PRINTF("link %u: next %u out of range (nodes %u, links %u)\n", i,
                 spdcam_link_last(p) ? spdcam_link_node(p) : spdcam_link_next(p),
                 unsigned(z.hdr.nodeCount), n_links);
      return -3;
    }
    if (!spdcam_index_ok(spdcam_link_chain(p), n_links)) {
      BBX_PRINTF("link %u: chain %u, link count %u\n", i, spdcam_link_chain(p), n_links);
      return -3;
    }
  }
  return 0;
}

// The key is kept, since SPDCAM_OpenZone clears the zone just before the check that reads it. With
// fd at -1 a second clear, as on the failing path of the open, closes nothing.
void spdcam_zone_clear(SpeedCamZone* z) {
  if (z->fd >= 0) close(z->fd);
  z->fd = -1;
  z->hdr = {};
  z->data = {};
  z->linksAt = 0;
  z->version = 0;
  z->path.clear();
}

bool spdcam_key_set(const uint8_t key[SPDCAM_KEY_SIZE]) {
  return std::any_of(key, key + SPDCAM_KEY_SIZE, [](uint8_t b) { return b != 0; });
}

// Header, lengths, checksum and grid of a database in memory: 0 with *out, or -2 to -5.
int spdcam_db_check(std::span<const uint8_t> db, const uint8_t key[SPDCAM_KEY_SIZE],
                    SpeedCamDbInfo* out) {
  if (db.size() < sizeof(SpeedCamDb)) {
    BBX_PRINTF("database header: %zu of %zu bytes\n", db.size(), sizeof(SpeedCamDb));
    return -2;
  }
  uint8_t hdr[sizeof(SpeedCamDb)];
  std::memcpy(hdr, db.data(), sizeof hdr);
  if (spdcam_key_set(key)) spdcam_pc1_decipher(key, hdr);
  const SpeedCamDbInfo info = spdcam_header_decode(hdr);
  if (info.linkCount > SPDCAM_LINK_MAX) {
    BBX_PRINTF("link count %u above %u\n", info.linkCount, SPDCAM_LINK_MAX);
    return -3;
  }
  const uint64_t tables = sizeof(SpeedCamDb) + uint64_t(info.nodeCount) * SPDCAM_NODE_SIZE +
                          uint64_t(info.linkCount) * SPDCAM_LINK_SIZE;
  if (info.totalLen / 2 != tables / 2) {
    BBX_PRINTF("total length %u, tables %llu\n", info.totalLen, (unsigned long long)tables);
    return -3;
  }
  // The sum reads whole words up to total/2; an odd total's last byte is not part of it.
  if (size_t(info.totalLen / 2) * 2 > db.size()) {
    BBX_PRINTF("total length %u, data %zu bytes\n", info.totalLen, db.size());
    return -4;
  }
  if (uint16_t sum = spdcam_sum(hdr, db, info.totalLen); sum != 0) {
    BBX_PRINTF("checksum 0x%04x, expected 0\n", unsigned(sum));
    return -5;
  }
  // Positions are worked out by dividing by gridCols - 1 and by the cell sizes, so a single column
  // or a zero size would later divide by zero.
  if (info.gridCols < 2 || info.cellA == 0 || info.cellB == 0) {
    BBX_PRINTF("grid: cols %u, cells %u x %u\n", info.gridCols, unsigned(info.cellA),
               unsigned(info.cellB));
    return -3;
  }
  *out = info;
  return 0;
}

// Takes over data (checked by spdcam_db_check) as the zone's tables and checks every index.
int spdcam_db_install(std::vector<uint8_t>&& data, const SpeedCamDbInfo& info, SpeedCamZone* z) {
  const size_t links_at = sizeof(SpeedCamDb) + size_t(info.nodeCount) * SPDCAM_NODE_SIZE;
  data.resize(links_at + size_t(info.linkCount) * SPDCAM_LINK_SIZE);  // never grows: checked
  z->hdr = info;
  z->data = std::move(data);
  z->linksAt = links_at;
  z->version = info.version;
  // The index check reads through the zone, so the tables go in first and come out again on
  // failure. With the counts back at 0, the walks return nothing instead of following a rejected
  // index.
  if (int rc = spdcam_tables_check(*z); rc != 0) {
    z->hdr = {};
    z->data = {};
    z->linksAt = 0;
    return rc;
  }
  return 0;
}

}  // namespace

int spdcam_db_decode(std::span<const uint8_t> db, SpeedCamZone* z) {
  SpeedCamDbInfo info;
  if (int rc = spdcam_db_check(db, z->key, &info); rc != 0) return rc;
  const size_t end = sizeof(SpeedCamDb) + size_t(info.nodeCount) * SPDCAM_NODE_SIZE +
                     size_t(info.linkCount) * SPDCAM_LINK_SIZE;
  return spdcam_db_install(std::vector<uint8_t>(db.begin(), db.begin() + end), info, z);
}

int spdcam_db_adopt(std::vector<uint8_t>&& db, SpeedCamZone* z) {
  SpeedCamDbInfo info;
  if (int rc = spdcam_db_check(db, z->key, &info); rc != 0) return rc;
  return spdcam_db_install(std::move(db), info, z);
}

int spdcam_db_open(const char* path, SpeedCamZone* z) {
  SpdcamFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    BBX_PRINTF("cannot open %s\n", path);
    return -6;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return -6;
  // A database is never larger than its counts allow; bytes beyond that are not its own.
  const size_t want = std::min<uint64_t>(uint64_t(st.st_size), SPDCAM_DB_MAX_SIZE);
  std::vector<uint8_t> data(want);
  // The file may shrink after fstat, so the buffer is cut to what arrived; fewer bytes than a
  // header then end in -2.
  const ssize_t got = spdcam_read_full(fd.get(), data.data(), want);
  if (got < 0) return -4;
  data.resize(size_t(got));
  const int rc = spdcam_db_adopt(std::move(data), z);
  if (rc != 0) return rc;
  z->fd = fd.release();
  z->path = path;
  return 0;
}

int SPDCAM_OpenZone(const char* path, const char* folder, SpeedCamZoneInfo* info, int zone) {
  if (zone < 0 || zone >= SPDCAM_ZONE_MAX) return -9;
  // Tested before info is written, so a second open of the same zone leaves both the first
  // database and the caller's info as they were.
  if (g_openZones[zone]) return -8;
  if (path == nullptr || folder == nullptr || info == nullptr) return -9;
  SpdcamFd in(open(path, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return -10;
  uint8_t head[sizeof(SpeedCamContainer)];
  // The whole header must be there before the magic is compared. A 5-byte file with a wrong magic
  // therefore gives -11 here, but -12 from checkSpeedCamMagic, which reads only four bytes.
  if (spdcam_read_full(in.get(), head, sizeof head) != ssize_t(sizeof head)) return -11;
  if (std::memcmp(head, SPDCAM_MAGIC, sizeof SPDCAM_MAGIC) != 0) return -12;
  // From here on info is changed even if a later step fails, so it counts only when the result is
  // 0.
  std::memcpy(info->country, head + offsetof(SpeedCamContainer, country), 4);
  info->country[4] = '\0';
  info->speedUnit = int32_t(spdcam_le32(head + offsetof(SpeedCamContainer, speedUnit)));
  info->version = int32_t(spdcam_le32(head + offsetof(SpeedCamContainer, version)));

  const uint32_t len = spdcam_le32(head + offsetof(SpeedCamContainer, payloadLen));
  // The length comes from the file and could ask for almost 4 GiB, so it is limited before the
  // allocation.
  if (len > SPDCAM_DB_MAX_SIZE) {
    BBX_PRINTF("payload length %u above %zu\n", len, SPDCAM_DB_MAX_SIZE);
    return -13;
  }
  std::vector<uint8_t> payload;
  try {
    payload.resize(len);
  } catch (const std::bad_alloc&) {
    return -13;
  }
  if (spdcam_read_full(in.get(), payload.data(), len) != ssize_t(len)) return -14;

  char db_path[256];
  std::snprintf(db_path, sizeof db_path, "%s//spdcamDB_%d.dat", folder, zone);
  // O_TRUNC drops the tail of a longer file left from an earlier run. O_NOFOLLOW makes the open
  // fail if the last part of the path is a symbolic link.
  SpdcamFd out(open(db_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return -15;
  const bool written = spdcam_write_full(out.get(), payload.data(), len) == ssize_t(len);
  // The close stands first so that it runs even after a failed write; the other way round, the
  // released descriptor would stay open. Its result counts too, as a write error may only show up
  // at close.
  if (close(out.release()) != 0 || !written) {
    unlink(db_path);
    return -16;
  }
  // The file now holds exactly the payload, so the payload in hand is what a read would give.
  SpeedCamZone& z = g_spdcamZones[zone];
  spdcam_zone_clear(&z);
  SpdcamFd db_fd(open(db_path, O_RDONLY | O_CLOEXEC));
  const int rc = db_fd.get() < 0 ? -6 : spdcam_db_adopt(std::move(payload), &z);
  if (rc != 0) {
    spdcam_zone_clear(&z);
    unlink(db_path);
    return rc;
  }
  z.fd = db_fd.release();
  z.path = db_path;
  dbVersion[zone] = z.version;
  spdcam_lookup_reset();
  spdcam_memory_clear(zone);
  // Set last, so that each earlier failure leaves the zone marked as not open.
  g_openZones[zone] = 1;
  return 0;
}

int spdcam_zone_close(int zone) {
  if (zone < 0 || zone >= SPDCAM_ZONE_MAX || !g_openZones[zone]) return -1;
  // Copied because clearing the zone empties the path, which is still needed to delete the file.
  const std::string path = g_spdcamZones[zone].path;
  spdcam_zone_clear(&g_spdcamZones[zone]);
  dbVersion[zone] = 0;
  g_openZones[zone] = 0;
  return unlink(path.c_str()) == 0 ? 0 : -1;
}

// Stops at the first zone that is not open: with zones 0 and 2 open, a count of 3 closes zone 0,
// returns -1 at zone 1 and leaves zone 2 open. A count of 0 also gives -1.
int SPDCAM_CloseZones(int count) {
  int rc = -1;
  for (int i = 0; i < count; ++i) {
    if (i >= SPDCAM_ZONE_MAX || !g_openZones[i]) return -1;
    rc = spdcam_zone_close(i);
  }
  return rc;
}

int32_t spdcam_version_get(int zone) {
  return zone >= 0 && zone < SPDCAM_ZONE_MAX ? dbVersion[zone] : 0;
}

int checkSpeedCamMagic(const char* path) {
  if (path == nullptr) return -9;
  SpdcamFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -10;
  char magic[4];
  if (spdcam_read_full(fd.get(), magic, sizeof magic) != ssize_t(sizeof magic)) return -11;
  return std::memcmp(magic, SPDCAM_MAGIC, sizeof magic) == 0 ? 0 : -12;
}

// --- tables --------------------------------------------------------------------------------------

int64_t spdcam_link_a(const SpeedCamZone& z, uint32_t link) {
  // Cells are numbered row by row with gridCols - 1 cells in a row. With gridCols 11, cell 23 is
  // row 2, column 3; with cellA 100, minA 1000 and offset 7, the result is 7 + 200 + 1000 = 1207.
  const uint8_t* p = spdcam_link_get(z, link);
  return int64_t(spdcam_link_off_a(p)) +
         int64_t(spdcam_link_cell(p) / (z.hdr.gridCols - 1)) * z.hdr.cellA + z.hdr.minA;
}

int64_t spdcam_link_b(const SpeedCamZone& z, uint32_t link) {
  const uint8_t* p = spdcam_link_get(z, link);
  return int64_t(spdcam_link_off_b(p)) +
         int64_t(spdcam_link_cell(p) % (z.hdr.gridCols - 1)) * z.hdr.cellB + z.hdr.minB;
}

// Inverse of the two functions above: with 10 cells in a row, row 2 and column 3 give 23. Both
// ends of the box count as inside. The first test also gives -1 for a cleared zone, whose grid is
// all zero, before anything is divided.
int64_t spdcam_cell_of(const SpeedCamZone& z, int64_t a, int64_t b) {
  if (z.hdr.gridCols < 2 || z.hdr.cellA == 0 || z.hdr.cellB == 0) return -1;
  if (a < z.hdr.minA || a > z.hdr.maxA || b < z.hdr.minB || b > z.hdr.maxB) return -1;
  return (a - z.hdr.minA) / z.hdr.cellA * int64_t(z.hdr.gridCols - 1) +
         (b - z.hdr.minB) / z.hdr.cellB;
}

// The link table doubles as a hash table: the chain for a cell starts at slot cell % count. With 5
// links, cells 7 and 12 both start at slot 2, so the stored cell is compared before a link is
// reported.
size_t spdcam_cell_links(const SpeedCamZone& z, uint32_t cell, std::span<uint32_t> out) {
  const uint32_t count = z.hdr.linkCount;
  if (count == 0) return 0;
  size_t n = 0;
  uint32_t i = cell % count;
  // Ends at an index outside the table, after count steps, or when out is full. On a looping chain
  // the same link can be reported more than once.
  for (uint32_t step = 0; i < count && step < count && n < out.size(); ++step) {
    const uint8_t* p = spdcam_link_get(z, i);
    if (spdcam_link_cell(p) == cell) out[n++] = i;
    i = spdcam_link_chain(p);
  }
  return n;
}

size_t spdcam_node_links(const SpeedCamZone& z, uint32_t node, std::span<uint32_t> out) {
  const uint32_t count = z.hdr.linkCount;
  if (node >= z.hdr.nodeCount) return 0;
  size_t n = 0;
  uint32_t i = spdcam_node_first_link(spdcam_node_get(z, node));
  for (uint32_t step = 0; i < count && step < count && n < out.size(); ++step) {
    const uint8_t* p = spdcam_link_get(z, i);
    out[n++] = i;
    if (spdcam_link_last(p)) break;
    i = spdcam_link_next(p);
  }
  return n;
}

// Follows the list to its last link, the one that names the node. Gives -1 if the start is out of
// range, the list leaves the table, or no last link turns up within count steps.
int32_t spdcam_link_node_find(const SpeedCamZone& z, uint32_t link) {
  const uint32_t count = z.hdr.linkCount;
  uint32_t i = link;
  for (uint32_t step = 0; i < count && step < count; ++step) {
    const uint8_t* p = spdcam_link_get(z, i);
    if (spdcam_link_last(p)) return int32_t(spdcam_link_node(p));
    i = spdcam_link_next(p);
  }
  return -1;
}
