/*
 * Answers a client's ATT requests one at a time. handle() takes a PDU and run() picks the handler
 * by opcode; static values are answered at once from the database, while an attribute with its own
 * read or write function gets a ticket from db_.begin() and is answered through read_done() or
 * write_done(). In between busy_ is set, wait_ remembers what was asked, and further requests
 * collect in backlog_ until next() replays them in order of arrival. Nothing here locks, so all
 * calls must come from one thread.
 */
#include "gatt/att_server.h"

#include <algorithm>
#include <cstring>

namespace gatt {

namespace {

// ATT integers are little-endian on the wire: the bytes 34 12 give 0x1234 on a host of either byte
// order.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
// Accepts just the two UUID sizes that ATT carries; with 5 type bytes, say, it returns false and
// leaves u untouched.
bool parse_uuid(const uint8_t* p, size_t n, Uuid* u) {
  if (n != 2 && n != 16) return false;
  u->len = static_cast<uint8_t>(n);
  std::memcpy(u->bytes, p, n);
  if (n == 16) {  // a full form on the base compares as its 16-bit form
    Uuid probe;
    char text[40];
    uuid_text(*u, text, sizeof text);
    if (uuid_parse(text, &probe)) *u = probe;
  }
  return true;
}

}  // namespace

AttServer::AttServer(Db& db, uint16_t mtu, SendFn send)
    : db_(db), serverMtu_(mtu), send_(std::move(send)) {}

// Tickets from begin(this) can still be open when the connection ends, so the database has to be
// told before this object goes away.
AttServer::~AttServer() { db_.forget(this); }

// An answer longer than the MTU is cut here, and long values rely on it: at MTU 23 a 50-byte value
// gives a read response of the opcode and 22 bytes, and the client fetches the rest with blob
// reads from offset 22.
void AttServer::out(const std::vector<uint8_t>& pdu) {
  if (send_) send_(pdu.data(), std::min<size_t>(pdu.size(), mtu_));
}

void AttServer::error(uint8_t req, uint16_t handle, uint8_t code) {
  std::vector<uint8_t> p{ATT_ERROR_RSP, req};
  put16(p, handle);
  p.push_back(code);
  out(p);
}

void AttServer::handle(const uint8_t* pdu, size_t len) {
  if (len == 0) return;
  std::vector<uint8_t> p(pdu, pdu + len);
  // Confirmations and write commands pass even while a request is open: neither gets a response,
  // and neither touches wait_.
  if (busy_ && pdu[0] != ATT_CONFIRM && pdu[0] != ATT_WRITE_CMD) {
    backlog_.push_back(std::move(p));
    return;
  }
  run(p);
}

void AttServer::next() {
  // A replayed request may set busy_ again, which ends the loop; its own completion then calls
  // next() for the rest.
  while (!busy_ && !backlog_.empty()) {
    std::vector<uint8_t> p = std::move(backlog_.front());
    backlog_.pop_front();
    run(p);
  }
}

void AttServer::run(const std::vector<uint8_t>& pdu) {
  const uint8_t op = pdu[0];
  const uint8_t* p = pdu.data() + 1;
  const size_t n = pdu.size() - 1;
  switch (op) {
    case ATT_MTU_REQ: {
      if (n != 2) return error(op, 0, ATT_INVALID_PDU);
      const uint16_t client = le16(p);
      // The smaller of both sides, but at least 23: against a server MTU of 517, a client's 100
      // gives 100, 1000 gives 517 and 10 gives 23.
      mtu_ = std::max<uint16_t>(ATT_DEFAULT_MTU, std::min(client, serverMtu_));
      std::vector<uint8_t> r{ATT_MTU_RSP};
      // The client is told the server's own limit, not the agreed value; it takes the minimum
      // itself.
      put16(r, serverMtu_);
      // The answer goes out with the old MTU's bound (it is 3 bytes anyway).
      return out(r);
    }
    case ATT_FIND_INFO_REQ: return find_info(p, n);
    case ATT_FIND_BY_TYPE_REQ: return find_by_type(p, n);
    case ATT_READ_BY_TYPE_REQ: return read_by_type(p, n);
    case ATT_READ_BY_GROUP_REQ: return read_by_group(p, n);
    case ATT_READ_REQ: return read(p, n, false);
    case ATT_READ_BLOB_REQ: return read(p, n, true);
    case ATT_WRITE_REQ: return write(p, n, false);
    case ATT_WRITE_CMD: return write(p, n, true);
    case ATT_CONFIRM:
      if (indicating_) {
        indicating_ = false;
        // Moved out and cleared before the call, so the callback can start the next indication
        // without having its new confirmed_ wiped afterwards.
        auto done = std::move(confirmed_);
        confirmed_ = nullptr;
        if (done) done();
      }
      return;
    // The unknown opcode 0x16 is even with bit 6 clear, so it gets an error; the odd 0x0B is a
    // response and gets none.
    default:
      // Commands (bit 6) and responses the server does not expect are dropped silently.
      if ((op & 0x40) == 0 && op != ATT_ERROR_RSP && (op & 1) == 0)
        error(op, 0, ATT_REQUEST_NOT_SUPPORTED);
      return;
  }
}

void AttServer::find_info(const uint8_t* p, size_t n) {
  if (n != 4) return error(ATT_FIND_INFO_REQ, 0, ATT_INVALID_PDU);
  const uint16_t s = le16(p), e = le16(p + 2);
  if (s == 0 || s > e) return error(ATT_FIND_INFO_REQ, s, ATT_INVALID_HANDLE);
  std::vector<uint8_t> r{ATT_FIND_INFO_RSP, 0};
  uint8_t len = 0;
  for (Attribute* a : db_.in_range(s, e)) {
    if (len == 0) len = a->type.len;
    // One format byte describes the whole response, so the list ends at the first UUID of the
    // other size; the client asks again from the next handle.
    if (a->type.len != len || r.size() + 2 + len > mtu_) break;
    put16(r, a->handle);
    r.insert(r.end(), a->type.bytes, a->type.bytes + len);
  }
  if (len == 0) return error(ATT_FIND_INFO_REQ, s, ATT_ATTRIBUTE_NOT_FOUND);
  r[1] = len == 2 ? 1 : 2;
  out(r);
}

void AttServer::find_by_type(const uint8_t* p, size_t n) {
  if (n < 6) return error(ATT_FIND_BY_TYPE_REQ, 0, ATT_INVALID_PDU);
  const uint16_t s = le16(p), e = le16(p + 2);
  if (s == 0 || s > e) return error(ATT_FIND_BY_TYPE_REQ, s, ATT_INVALID_HANDLE);
  const Uuid type = uuid16(le16(p + 4));
  std::vector<uint8_t> r{ATT_FIND_BY_TYPE_RSP};
  for (Attribute* a : db_.in_range(s, e)) {
    if (!(a->type == type) || a->read) continue;  // only static values compare
    if (a->value.size() != n - 6 || std::memcmp(a->value.data(), p + 6, n - 6) != 0) continue;
    if (r.size() + 4 > mtu_) break;
    put16(r, a->handle);
    // An attribute that heads no group reports itself as the group's end.
    put16(r, a->groupEnd ? a->groupEnd : a->handle);
  }
  if (r.size() == 1) return error(ATT_FIND_BY_TYPE_REQ, s, ATT_ATTRIBUTE_NOT_FOUND);
  out(r);
}

void AttServer::read_by_type(const uint8_t* p, size_t n) {
  Uuid type;
  // The length test comes first, as n - 4 would wrap around for a shorter request.
  if (n < 4 || !parse_uuid(p + 4, n - 4, &type))
    return error(ATT_READ_BY_TYPE_REQ, 0, ATT_INVALID_PDU);
  const uint16_t s = le16(p), e = le16(p + 2);
  if (s == 0 || s > e) return error(ATT_READ_BY_TYPE_REQ, s, ATT_INVALID_HANDLE);
  std::vector<uint8_t> r{ATT_READ_BY_TYPE_RSP, 0};
  size_t len = 0;
  for (Attribute* a : db_.in_range(s, e)) {
    if (!(a->type == type)) continue;
    if (!(a->perms & PERM_READ)) {
      // An unreadable attribute is an error only as the first match; after others, the collected
      // entries go out and the client meets the refusal when it asks on from here.
      if (len == 0) return error(ATT_READ_BY_TYPE_REQ, a->handle, ATT_READ_NOT_PERMITTED);
      break;
    }
    if (a->read) {
      // An owner's value answers alone, as the first entry.
      if (len != 0) break;
      // Set before the owner is called, because it may answer inside the call, and read_done()
      // ignores an answer while busy_ is false or the id differs.
      busy_ = true;
      wait_ = {db_.begin(this), ATT_READ_BY_TYPE_REQ, a->handle, 0};
      a->read(*a, wait_.id, 0, ATT_READ_REQ);
      return;
    }
    // Four bytes go to the opcode, the entry length and the handle, and 253 keeps len + 2 within
    // one byte: MTU 23 allows 19 value bytes, MTU 517 allows 253.
    const size_t vlen = std::min<size_t>(a->value.size(), std::min<size_t>(mtu_ - 4, 253));
    if (len == 0) len = vlen;
    if (vlen != len || r.size() + 2 + len > mtu_) break;
    put16(r, a->handle);
    r.insert(r.end(), a->value.begin(), a->value.begin() + static_cast<long>(len));
  }
  if (r.size() == 2) return error(ATT_READ_BY_TYPE_REQ, s, ATT_ATTRIBUTE_NOT_FOUND);
  r[1] = static_cast<uint8_t>(len + 2);
  out(r);
}

void AttServer::read_by_group(const uint8_t* p, size_t n) {
  Uuid type;
  if (n < 4 || !parse_uuid(p + 4, n - 4, &type))
    return error(ATT_READ_BY_GROUP_REQ, 0, ATT_INVALID_PDU);
  const uint16_t s = le16(p), e = le16(p + 2);
  if (s == 0 || s > e) return error(ATT_READ_BY_GROUP_REQ, s, ATT_INVALID_HANDLE);
  if (!(type == uuid16(UUID_PRIMARY)) && !(type == uuid16(UUID_SECONDARY)))
    return error(ATT_READ_BY_GROUP_REQ, s, 0x10);  // unsupported group type
  std::vector<uint8_t> r{ATT_READ_BY_GROUP_RSP, 0};
  size_t len = 0;
  for (Attribute* a : db_.in_range(s, e)) {
    if (!(a->type == type)) continue;
    const size_t vlen = a->value.size();
    if (len == 0) len = vlen;
    // Entries share one length byte, so services with 2-byte and 16-byte UUIDs never mix. At MTU
    // 23, three 6-byte entries fit (20 bytes) and a fourth would not.
    if (vlen != len || r.size() + 4 + len > mtu_) break;
    put16(r, a->handle);
    put16(r, a->groupEnd);
    r.insert(r.end(), a->value.begin(), a->value.end());
  }
  if (r.size() == 2) return error(ATT_READ_BY_GROUP_REQ, s, ATT_ATTRIBUTE_NOT_FOUND);
  r[1] = static_cast<uint8_t>(len + 4);
  out(r);
}

void AttServer::read(const uint8_t* p, size_t n, bool blob) {
  const uint8_t op = blob ? ATT_READ_BLOB_REQ : ATT_READ_REQ;
  if (n != (blob ? 4u : 2u)) return error(op, 0, ATT_INVALID_PDU);
  const uint16_t h = le16(p);
  const uint16_t off = blob ? le16(p + 2) : 0;
  Attribute* a = db_.find(h);
  if (a == nullptr) return error(op, h, ATT_INVALID_HANDLE);
  if (!(a->perms & PERM_READ)) return error(op, h, ATT_READ_NOT_PERMITTED);
  if (a->read) {
    busy_ = true;
    wait_ = {db_.begin(this), op, h, off};
    a->read(*a, wait_.id, off, op);
    return;
  }
  // An offset equal to the size is allowed and yields an empty part, which tells the client it has
  // reached the end.
  if (off > a->value.size()) return error(op, h, ATT_INVALID_OFFSET);
  std::vector<uint8_t> r{blob ? ATT_READ_BLOB_RSP : ATT_READ_RSP};
  r.insert(r.end(), a->value.begin() + off, a->value.end());
  out(r);
}

void AttServer::write(const uint8_t* p, size_t n, bool cmd) {
  const uint8_t op = cmd ? ATT_WRITE_CMD : ATT_WRITE_REQ;
  if (n < 2) {
    if (!cmd) error(op, 0, ATT_INVALID_PDU);
    return;
  }
  const uint16_t h = le16(p);
  Attribute* a = db_.find(h);
  uint8_t err = ATT_OK;
  if (a == nullptr) err = ATT_INVALID_HANDLE;
  else if (!(a->perms & PERM_WRITE) || !a->write) err = ATT_WRITE_NOT_PERMITTED;
  // A command is dropped without a word, since ATT gives it no error response.
  if (err != ATT_OK) {
    if (!cmd) error(op, h, err);
    return;
  }
  if (cmd) {
    // Nobody waits for a command's answer: the owner's result is dropped.
    const unsigned id = db_.begin(this);
    // The command has its own ticket, so its write_done() cannot close a request that is open in
    // wait_ at the same time.
    a->write(*a, id, 0, p + 2, n - 2, op);
    return;
  }
  busy_ = true;
  wait_ = {db_.begin(this), op, h, 0};
  a->write(*a, wait_.id, 0, p + 2, n - 2, op);
}

// An answer with an old or foreign id is ignored. next() comes last, so this response leaves
// before those of the queued requests.
void AttServer::read_done(unsigned id, uint8_t err, const uint8_t* value, size_t len) {
  if (!busy_ || id != wait_.id) return;
  busy_ = false;
  if (err != ATT_OK) {
    error(wait_.opcode, wait_.handle, err);
  } else if (wait_.opcode == ATT_READ_BY_TYPE_REQ) {
    const size_t vlen = std::min<size_t>(len, std::min<size_t>(mtu_ - 4, 253));
    std::vector<uint8_t> r{ATT_READ_BY_TYPE_RSP, static_cast<uint8_t>(vlen + 2)};
    put16(r, wait_.handle);
    r.insert(r.end(), value, value + vlen);
    out(r);
  } else {
    // The owner answers with the whole value; a blob read gets the part from its offset.
    const bool blob = wait_.opcode == ATT_READ_BLOB_REQ;
    if (blob && wait_.offset > len) {
      error(wait_.opcode, wait_.handle, ATT_INVALID_OFFSET);
    } else {
      std::vector<uint8_t> r{blob ? ATT_READ_BLOB_RSP : ATT_READ_RSP};
      const size_t from = blob ? wait_.offset : 0;
      if (value != nullptr) r.insert(r.end(), value + from, value + len);
      out(r);
    }
  }
  next();
}

void AttServer::write_done(unsigned id, uint8_t err) {
  if (!busy_ || id != wait_.id) return;  // write commands: nothing to answer
  busy_ = false;
  if (err != ATT_OK) error(wait_.opcode, wait_.handle, err);
  else out({ATT_WRITE_RSP});
  next();
}

// Three bytes go to the opcode and handle: at MTU 517 a 600-byte value is cut to 514, and the rest
// is not sent later.
bool AttServer::notify(uint16_t handle, const uint8_t* value, size_t len) {
  std::vector<uint8_t> r{ATT_NOTIFY};
  put16(r, handle);
  r.insert(r.end(), value, value + std::min<size_t>(len, mtu_ - 3u));
  return send_ && send_(r.data(), r.size());
}

bool AttServer::indicate(uint16_t handle, const uint8_t* value, size_t len,
                         std::function<void()> confirmed) {
  if (indicating_) return false;  // one outstanding indication at a time
  std::vector<uint8_t> r{ATT_INDICATE};
  put16(r, handle);
  r.insert(r.end(), value, value + std::min<size_t>(len, mtu_ - 3u));
  if (!send_ || !send_(r.data(), r.size())) return false;
  // Set after the send has succeeded, as a failed one will bring no confirmation and would block
  // later indications.
  indicating_ = true;
  confirmed_ = std::move(confirmed);
  return true;
}

}  // namespace gatt
