// The GATT attribute database and the small main loop the ATT/GATT runtime runs on. One thread
// (the Bluetooth main loop) owns both; nothing here locks.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace gatt {

// A UUID as it travels in ATT PDUs: 2 bytes (16-bit form) or 16 bytes, little-endian.
struct Uuid {
  uint8_t len = 0;
  uint8_t bytes[16] = {};
  bool operator==(const Uuid& o) const;
};
Uuid uuid16(uint16_t v);
// "1112" (up to four hexadecimal digits) or "00006666-0000-1000-8000-00805F9B34FB". A full
// form on the Bluetooth base collapses to its 16-bit form, as peers compare it so.
bool uuid_parse(const char* text, Uuid* out);
// "0x1112" or the full form, for logs.
void uuid_text(const Uuid& u, char* out, size_t size);

inline constexpr uint16_t UUID_PRIMARY = 0x2800;
inline constexpr uint16_t UUID_SECONDARY = 0x2801;
inline constexpr uint16_t UUID_CHARACTERISTIC = 0x2803;

inline constexpr uint32_t PERM_READ = 0x01;
inline constexpr uint32_t PERM_WRITE = 0x02;

// ATT error codes the server answers with.
enum AttError : uint8_t {
  ATT_OK = 0x00,
  ATT_INVALID_HANDLE = 0x01,
  ATT_READ_NOT_PERMITTED = 0x02,
  ATT_WRITE_NOT_PERMITTED = 0x03,
  ATT_INVALID_PDU = 0x04,
  ATT_REQUEST_NOT_SUPPORTED = 0x06,
  ATT_INVALID_OFFSET = 0x07,
  ATT_ATTRIBUTE_NOT_FOUND = 0x0A,
  ATT_INVALID_VALUE_LENGTH = 0x0D,
  ATT_UNLIKELY = 0x0E,
};

struct Attribute;
// A dynamic value's owner answers a read or write later, through Db::read_result or
// Db::write_result with the id it was given.
using ReadFn = std::function<void(Attribute& attr, unsigned id, uint16_t offset, uint8_t opcode)>;
using WriteFn = std::function<void(Attribute& attr, unsigned id, uint16_t offset,
                                   const uint8_t* value, size_t len, uint8_t opcode)>;

struct Attribute {
  uint16_t handle = 0;
  Uuid type;
  std::vector<uint8_t> value;  // static values (declarations)
  uint32_t perms = PERM_READ;
  ReadFn read;                 // set: the value comes from its owner
  WriteFn write;
  uint16_t groupEnd = 0;       // service declarations: the service's last handle
};

struct Service {
  uint16_t start = 0;
  uint16_t end = 0;
  bool active = false;
  std::vector<Attribute> attrs;  // attrs[0] is the declaration; reserved capacity, never moved
};

// Answers of dynamic reads and writes arrive here (the ATT server of the connection).
struct PendingSink {
  virtual ~PendingSink() = default;
  virtual void read_done(unsigned id, uint8_t err, const uint8_t* value, size_t len) = 0;
  virtual void write_done(unsigned id, uint8_t err) = 0;
};

class Db {
 public:
  // The service's first handle, or 0 when its handles do not fit.
  uint16_t add_service(const Uuid& uuid, bool primary, int num_handles);
  Service* find_service(uint16_t start);
  // The characteristic's value attribute, or null when the service is full.
  Attribute* add_char(Service& svc, const Uuid& uuid, uint32_t perms, uint8_t props,
                      ReadFn read, WriteFn write);
  Attribute* add_desc(Service& svc, const Uuid& uuid, uint32_t perms, ReadFn read,
                      WriteFn write);
  bool remove_service(uint16_t start);
  // Attributes of active services only, in handle order.
  Attribute* find(uint16_t handle);
  std::vector<Attribute*> in_range(uint16_t start, uint16_t end);

  // Called by the runtime for each dynamic access; the owner's answer goes back to sink.
  unsigned begin(PendingSink* sink);
  void read_result(unsigned id, uint8_t err, const uint8_t* value, size_t len);
  void write_result(unsigned id, uint8_t err);
  // A connection that ends drops its pending answers.
  void forget(PendingSink* sink);

 private:
  std::vector<std::unique_ptr<Service>> services_;  // ordered by start handle
  unsigned nextId_ = 1;
  struct Pending { unsigned id; PendingSink* sink; };
  std::vector<Pending> pending_;
};

// A poll loop over file descriptors. run() returns after quit().
class MainLoop {
 public:
  using Fn = std::function<void(int fd, short revents)>;
  int add(int fd, short events, Fn fn);
  void remove(int id);
  void run();
  void quit() { quit_ = true; }

 private:
  struct Watch { int id; int fd; short events; std::shared_ptr<Fn> fn; };
  std::vector<Watch> watches_;
  int nextId_ = 1;
  bool quit_ = false;
};

}  // namespace gatt
