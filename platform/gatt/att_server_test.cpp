// The ATT server's checks, PDU by PDU as a hostile client sends them: permissions, offsets,
// handle ranges and the MTU bound of notifications.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gatt/att_server.h"
#include "gatt/gatt_db.h"

namespace {

using Pdu = std::vector<uint8_t>;
using namespace gatt;

// A service with: a value nobody may read (write only), a value nobody may write (read only),
// a static five-byte value, and one whose owner answers reads with five bytes.
struct Fixture {
  Db db;
  std::vector<Pdu> sent;
  AttServer att{db, 517, [this](const uint8_t* p, size_t n) {
                  sent.emplace_back(p, p + n);
                  return true;
                }};
  uint16_t writeOnly = 0, readOnly = 0, fixed = 0, owned = 0;
  int writes = 0;

  Fixture() {
    const uint16_t start = db.add_service(uuid16(0x1112), true, 12);
    Service* s = db.find_service(start);
    s->active = true;
    auto write = [this](Attribute&, unsigned id, uint16_t, const uint8_t*, size_t, uint8_t) {
      ++writes;
      db.write_result(id, ATT_OK);
    };
    auto read = [this](Attribute&, unsigned id, uint16_t, uint8_t) {
      const uint8_t v[5] = {'o', 'w', 'n', 'e', 'd'};
      db.read_result(id, ATT_OK, v, sizeof v);
    };
    writeOnly = db.add_char(*s, uuid16(0x2001), PERM_WRITE, 0x08, read, write)->handle;
    readOnly = db.add_char(*s, uuid16(0x2002), PERM_READ, 0x02, read, write)->handle;
    Attribute* f = db.add_char(*s, uuid16(0x2003), PERM_READ, 0x02, nullptr, nullptr);
    f->value = {1, 2, 3, 4, 5};
    fixed = f->handle;
    owned = db.add_char(*s, uuid16(0x2004), PERM_READ | PERM_WRITE, 0x0A, read, write)->handle;
  }
  Pdu ask(Pdu req) {
    sent.clear();
    att.handle(req.data(), req.size());
    return sent.size() == 1 ? sent[0] : Pdu{0xEE};
  }
};

Pdu error_rsp(uint8_t req, uint16_t handle, uint8_t code) {
  return {ATT_ERROR_RSP, req, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), code};
}
uint8_t lo(uint16_t h) { return static_cast<uint8_t>(h); }
uint8_t hi(uint16_t h) { return static_cast<uint8_t>(h >> 8); }

TEST(AttServer, PermissionsAreChecked) {
  Fixture f;
  const uint16_t w = f.writeOnly, r = f.readOnly;
  struct {
    const char* what;
    Pdu req, rsp;
  } cases[] = {
      {"read of a write-only value", {ATT_READ_REQ, lo(w), hi(w)},
       error_rsp(ATT_READ_REQ, w, ATT_READ_NOT_PERMITTED)},
      {"blob read of a write-only value", {ATT_READ_BLOB_REQ, lo(w), hi(w), 0, 0},
       error_rsp(ATT_READ_BLOB_REQ, w, ATT_READ_NOT_PERMITTED)},
      {"write of a read-only value", {ATT_WRITE_REQ, lo(r), hi(r), 'x'},
       error_rsp(ATT_WRITE_REQ, r, ATT_WRITE_NOT_PERMITTED)},
      {"read of a read-only value", {ATT_READ_REQ, lo(r), hi(r)}, {ATT_READ_RSP, 'o', 'w', 'n', 'e', 'd'}},
      {"write of a write-only value", {ATT_WRITE_REQ, lo(w), hi(w), 'x'}, {ATT_WRITE_RSP}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.ask(c.req), c.rsp) << c.what;
  EXPECT_EQ(f.writes, 1);
  // A write command to a read-only value: no answer, and the owner never sees it.
  f.ask({ATT_WRITE_CMD, lo(r), hi(r), 'x'});
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.writes, 1);
}

TEST(AttServer, BlobReadsStopAtTheValuesEnd) {
  Fixture f;
  for (const uint16_t h : {f.fixed, f.owned}) {
    SCOPED_TRACE(h);
    const Pdu whole = h == f.fixed ? Pdu{1, 2, 3, 4, 5} : Pdu{'o', 'w', 'n', 'e', 'd'};
    struct {
      uint16_t offset;
      Pdu rsp;
    } cases[] = {
        {0, whole},
        {3, Pdu(whole.begin() + 3, whole.end())},
        {5, {}},  // the end itself: an empty part
        {6, error_rsp(ATT_READ_BLOB_REQ, h, ATT_INVALID_OFFSET)},
        {0xFFFF, error_rsp(ATT_READ_BLOB_REQ, h, ATT_INVALID_OFFSET)},
    };
    for (const auto& c : cases) {
      Pdu want = c.rsp;
      if (c.offset <= 5) want.insert(want.begin(), ATT_READ_BLOB_RSP);
      EXPECT_EQ(f.ask({ATT_READ_BLOB_REQ, lo(h), hi(h), lo(c.offset), hi(c.offset)}), want)
          << c.offset;
    }
  }
}

TEST(AttServer, NotificationsCarryAtMostMtuLessThreeBytes) {
  Fixture f;
  const std::vector<uint8_t> value(600, 0x5A);
  struct {
    uint16_t clientMtu;
    size_t valueBytes;
  } cases[] = {{0, 20}, {100, 97}, {517, 514}, {1000, 514}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientMtu);
    if (c.clientMtu) f.ask({ATT_MTU_REQ, lo(c.clientMtu), hi(c.clientMtu)});
    f.sent.clear();
    ASSERT_TRUE(f.att.notify(f.owned, value.data(), value.size()));
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].size(), 3 + c.valueBytes);
    EXPECT_EQ(f.sent[0][0], ATT_NOTIFY);
    // A short value goes whole.
    f.sent.clear();
    f.att.notify(f.owned, value.data(), 4);
    EXPECT_EQ(f.sent.at(0).size(), 7u);
  }
}

TEST(AttServer, StartHandleZeroIsAnInvalidHandle) {
  Fixture f;
  struct {
    Pdu req;
  } cases[] = {
      {{ATT_FIND_INFO_REQ, 0, 0, 0xFF, 0xFF}},
      {{ATT_FIND_BY_TYPE_REQ, 0, 0, 0xFF, 0xFF, 0x00, 0x28, 0x12, 0x11}},
      {{ATT_READ_BY_TYPE_REQ, 0, 0, 0xFF, 0xFF, 0x03, 0x28}},
      {{ATT_READ_BY_GROUP_REQ, 0, 0, 0xFF, 0xFF, 0x00, 0x28}},
      // An end before the start is refused the same way.
      {{ATT_READ_BY_GROUP_REQ, 5, 0, 4, 0, 0x00, 0x28}},
  };
  for (const auto& c : cases) {
    const uint16_t start = static_cast<uint16_t>(c.req[1] | c.req[2] << 8);
    EXPECT_EQ(f.ask(c.req), error_rsp(c.req[0], start, ATT_INVALID_HANDLE)) << int(c.req[0]);
  }
  // Handle 0 in a read is no attribute either.
  EXPECT_EQ(f.ask({ATT_READ_REQ, 0, 0}), error_rsp(ATT_READ_REQ, 0, ATT_INVALID_HANDLE));
}

}  // namespace
