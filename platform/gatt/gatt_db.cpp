/*
 * Holds a GATT attribute table, matches asynchronous read and write results to whoever waits for
 * them, and runs a poll loop that dispatches descriptor events. Services sit sorted by start
 * handle, and a service's attributes sit in handle order, so a handle minus the service start is
 * an index. A service is added first, then filled with characteristics and descriptors, which take
 * the next free handles. For a deferred access, begin issues an id, and the later result call
 * carries that id back to the sink. Nothing here locks, so table and loop calls must be serialised
 * by the caller.
 */
#include "gatt/gatt_db.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace gatt {

namespace {

// 0000xxxx-0000-1000-8000-00805F9B34FB, little-endian, without the 16-bit part.
constexpr uint8_t kBase[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                               0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The unsigned char cast matters: tolower is undefined for negative char values other than EOF.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool Uuid::operator==(const Uuid& o) const {
  // Length is part of equality, so a 16-bit UUID never equals its own 128-bit spelling; uuid_parse
  // shortens such spellings to make the two match.
  return len == o.len && std::memcmp(bytes, o.bytes, len) == 0;
}

Uuid uuid16(uint16_t v) {
  Uuid u;
  u.len = 2;
  u.bytes[0] = static_cast<uint8_t>(v);
  u.bytes[1] = static_cast<uint8_t>(v >> 8);
  return u;
}

bool uuid_parse(const char* text, Uuid* out) {
  if (text == nullptr || out == nullptr) return false;
  const size_t n = std::strlen(text);
  if (n >= 1 && n <= 4) {
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      const int h = hexval(text[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    *out = uuid16(static_cast<uint16_t>(v));
    return true;
  }
  if (n != 36) return false;
  uint8_t big[16];
  int k = 0;
  // The groups have even lengths, so a digit pair never straddles a dash and i + 1 stays within
  // the 36 characters; a misplaced dash fails in hexval. A full pass fills exactly 16 bytes.
  for (size_t i = 0; i < n;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = hexval(text[i]), lo = hexval(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    big[k++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  Uuid u;
  u.len = 16;
  for (int i = 0; i < 16; ++i) u.bytes[i] = big[15 - i];
  // Bytes are stored reversed, so the first 12 are the tail of the text.
  // 0000180f-0000-1000-8000-00805f9b34fb becomes the 16-bit 0x180f, while a nonzero leading 16
  // bits keeps the long form.
  if (big[0] == 0 && big[1] == 0 && std::memcmp(u.bytes, kBase, 12) == 0) {
    *out = uuid16(static_cast<uint16_t>(big[2] << 8 | big[3]));
    return true;
  }
  *out = u;
  return true;
}

void uuid_text(const Uuid& u, char* out, size_t size) {
  if (u.len == 2) {
    std::snprintf(out, size, "0x%04x", unsigned(u.bytes[0] | u.bytes[1] << 8));
    return;
  }
  char buf[40];
  int p = 0;
  for (int i = 15; i >= 0; --i) {
    p += std::snprintf(buf + p, sizeof buf - static_cast<size_t>(p), "%02x", u.bytes[i]);
    if (i == 12 || i == 10 || i == 8 || i == 6) buf[p++] = '-';
  }
  buf[p] = 0;
  std::snprintf(out, size, "%s", buf);
}

// Reserves num_handles consecutive handles, the service declaration included, and returns the
// start handle, or 0 on failure. With services at 1-4 and 10-12, a request for 4 skips to 5, finds
// that 8 is below 10, and takes 5-8.
uint16_t Db::add_service(const Uuid& uuid, bool primary, int num_handles) {
  if (num_handles < 1 || num_handles > 0xFFFE) return 0;
  // First gap that holds the service, from handle 1.
  unsigned start = 1;
  for (const auto& s : services_) {
    if (start + static_cast<unsigned>(num_handles) - 1 < s->start) break;
    start = s->end + 1u;
  }
  const unsigned end = start + static_cast<unsigned>(num_handles) - 1;
  if (end > 0xFFFF) return 0;
  auto svc = std::make_unique<Service>();
  svc->start = static_cast<uint16_t>(start);
  svc->end = static_cast<uint16_t>(end);
  // add_char and add_desc refuse to go past the end handle, so the vector never outgrows this
  // reservation and the attribute pointers they return survive later additions.
  svc->attrs.reserve(static_cast<size_t>(num_handles));
  Attribute decl;
  decl.handle = svc->start;
  decl.type = uuid16(primary ? UUID_PRIMARY : UUID_SECONDARY);
  decl.value.assign(uuid.bytes, uuid.bytes + uuid.len);
  decl.groupEnd = svc->end;
  svc->attrs.push_back(std::move(decl));
  auto at = std::find_if(services_.begin(), services_.end(),
                         [&](const auto& s) { return s->start > start; });
  // Inserting in start order keeps the gap search above valid and lets in_range return ascending
  // handles.
  services_.insert(at, std::move(svc));
  return static_cast<uint16_t>(start);
}

Service* Db::find_service(uint16_t start) {
  for (auto& s : services_)
    if (s->start == start) return s.get();
  return nullptr;
}

Attribute* Db::add_char(Service& svc, const Uuid& uuid, uint32_t perms, uint8_t props,
                        ReadFn read, WriteFn write) {
  const size_t used = svc.attrs.size();
  // In a service at 5-8 holding just its declaration, the characteristic takes 6 and its value 7.
  // A descriptor can then take 8, but a second characteristic would need 8 and 9 and gets null.
  if (svc.start + used + 1 > svc.end) return nullptr;  // declaration and value
  const uint16_t h = static_cast<uint16_t>(svc.start + used);
  Attribute decl;
  decl.handle = h;
  decl.type = uuid16(UUID_CHARACTERISTIC);
  // {properties, value handle, uuid}
  decl.value.assign(3u + uuid.len, 0);
  decl.value[0] = props;
  decl.value[1] = static_cast<uint8_t>((h + 1) & 0xFF);
  decl.value[2] = static_cast<uint8_t>((h + 1) >> 8);
  std::memcpy(decl.value.data() + 3, uuid.bytes, uuid.len);
  svc.attrs.push_back(std::move(decl));
  Attribute val;
  val.handle = static_cast<uint16_t>(h + 1);
  val.type = uuid;
  val.perms = perms;
  val.read = std::move(read);
  val.write = std::move(write);
  svc.attrs.push_back(std::move(val));
  return &svc.attrs.back();
}

Attribute* Db::add_desc(Service& svc, const Uuid& uuid, uint32_t perms, ReadFn read,
                        WriteFn write) {
  const size_t used = svc.attrs.size();
  if (svc.start + used > svc.end) return nullptr;
  Attribute d;
  d.handle = static_cast<uint16_t>(svc.start + used);
  d.type = uuid;
  d.perms = perms;
  d.read = std::move(read);
  d.write = std::move(write);
  svc.attrs.push_back(std::move(d));
  return &svc.attrs.back();
}

bool Db::remove_service(uint16_t start) {
  auto at = std::find_if(services_.begin(), services_.end(),
                         [&](const auto& s) { return s->start == start; });
  if (at == services_.end()) return false;
  // Destroys the service with its attributes, so pointers obtained earlier from find, in_range or
  // the add calls dangle afterwards.
  services_.erase(at);
  return true;
}

Attribute* Db::find(uint16_t handle) {
  for (auto& s : services_) {
    if (!s->active || handle < s->start || handle > s->end) continue;
    const size_t i = handle - s->start;
    // A handle that is reserved but not yet filled yields null, as does one in an inactive
    // service.
    return i < s->attrs.size() ? &s->attrs[i] : nullptr;
  }
  return nullptr;
}

std::vector<Attribute*> Db::in_range(uint16_t start, uint16_t end) {
  std::vector<Attribute*> out;
  for (auto& s : services_) {
    if (!s->active) continue;
    for (auto& a : s->attrs)
      if (a.handle >= start && a.handle <= end) out.push_back(&a);
  }
  return out;
}

unsigned Db::begin(PendingSink* sink) {
  const unsigned id = nextId_++;
  // Skips 0 when the counter wraps.
  if (nextId_ == 0) nextId_ = 1;
  pending_.push_back({id, sink});
  return id;
}

void Db::read_result(unsigned id, uint8_t err, const uint8_t* value, size_t len) {
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].id != id) continue;
    PendingSink* sink = pending_[i].sink;
    // The entry goes before the callback runs, so the sink may call begin or forget from inside
    // it, and a second result for the same id is ignored.
    pending_.erase(pending_.begin() + static_cast<long>(i));
    sink->read_done(id, err, value, len);
    return;
  }
}

void Db::write_result(unsigned id, uint8_t err) {
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].id != id) continue;
    PendingSink* sink = pending_[i].sink;
    pending_.erase(pending_.begin() + static_cast<long>(i));
    sink->write_done(id, err);
    return;
  }
}

void Db::forget(PendingSink* sink) {
  // Pending entries hold raw sink pointers, so a sink must be forgotten before it is destroyed;
  // late results for its ids then find no entry and are dropped.
  std::erase_if(pending_, [&](const Pending& p) { return p.sink == sink; });
}

int MainLoop::add(int fd, short events, Fn fn) {
  const int id = nextId_++;
  // Shared ownership lets the snapshot in run keep a function alive while that function removes
  // its own watch.
  watches_.push_back({id, fd, events, std::make_shared<Fn>(std::move(fn))});
  return id;
}

void MainLoop::remove(int id) {
  std::erase_if(watches_, [&](const Watch& w) { return w.id == id; });
}

void MainLoop::run() {
  quit_ = false;
  while (!quit_) {
    std::vector<pollfd> fds;
    // Callbacks may add or remove watches, so the round works on a copy whose indexes match fds. A
    // watch added during a round is first polled in the next one.
    std::vector<Watch> snap = watches_;
    for (const auto& w : snap) fds.push_back({w.fd, w.events, 0});
    // The one-second timeout bounds how long an idle loop goes without rechecking quit_; timeouts
    // and errors such as EINTR both just start another round.
    const int n = ::poll(fds.data(), fds.size(), 1000);
    if (n <= 0) continue;
    for (size_t i = 0; i < fds.size() && !quit_; ++i) {
      if (fds[i].revents == 0) continue;
      // A callback may have removed this watch (or others) meanwhile.
      const bool alive = std::any_of(watches_.begin(), watches_.end(),
                                     [&](const Watch& w) { return w.id == snap[i].id; });
      // Liveness goes by watch id, not descriptor, because a callback may close a descriptor and
      // have its number reused by a new watch.
      if (alive) (*snap[i].fn)(fds[i].fd, fds[i].revents);
    }
  }
}

}  // namespace gatt
