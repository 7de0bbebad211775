// The ATT server of one connection: takes request PDUs, answers from the GATT database, and
// sends notifications and indications. The transport (socket) is the caller's; PDUs leave
// through `send`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "gatt/gatt_db.h"

namespace gatt {

enum AttOpcode : uint8_t {
  ATT_ERROR_RSP = 0x01,
  ATT_MTU_REQ = 0x02,
  ATT_MTU_RSP = 0x03,
  ATT_FIND_INFO_REQ = 0x04,
  ATT_FIND_INFO_RSP = 0x05,
  ATT_FIND_BY_TYPE_REQ = 0x06,
  ATT_FIND_BY_TYPE_RSP = 0x07,
  ATT_READ_BY_TYPE_REQ = 0x08,
  ATT_READ_BY_TYPE_RSP = 0x09,
  ATT_READ_REQ = 0x0A,
  ATT_READ_RSP = 0x0B,
  ATT_READ_BLOB_REQ = 0x0C,
  ATT_READ_BLOB_RSP = 0x0D,
  ATT_READ_BY_GROUP_REQ = 0x10,
  ATT_READ_BY_GROUP_RSP = 0x11,
  ATT_WRITE_REQ = 0x12,
  ATT_WRITE_RSP = 0x13,
  ATT_NOTIFY = 0x1B,
  ATT_INDICATE = 0x1D,
  ATT_CONFIRM = 0x1E,
  ATT_WRITE_CMD = 0x52,
};

inline constexpr uint16_t ATT_DEFAULT_MTU = 23;

class AttServer : public PendingSink {
 public:
  using SendFn = std::function<bool(const uint8_t* pdu, size_t len)>;
  AttServer(Db& db, uint16_t mtu, SendFn send);
  ~AttServer() override;

  // One PDU from the client.
  void handle(const uint8_t* pdu, size_t len);
  // Value notifications (no answer) and indications (confirmed later; `confirmed` runs then).
  bool notify(uint16_t handle, const uint8_t* value, size_t len);
  bool indicate(uint16_t handle, const uint8_t* value, size_t len, std::function<void()> confirmed);
  uint16_t mtu() const { return mtu_; }

  void read_done(unsigned id, uint8_t err, const uint8_t* value, size_t len) override;
  void write_done(unsigned id, uint8_t err) override;

 private:
  void run(const std::vector<uint8_t>& pdu);
  void error(uint8_t req, uint16_t handle, uint8_t code);
  void out(const std::vector<uint8_t>& pdu);
  void next();
  void find_info(const uint8_t* p, size_t n);
  void find_by_type(const uint8_t* p, size_t n);
  void read_by_type(const uint8_t* p, size_t n);
  void read_by_group(const uint8_t* p, size_t n);
  void read(const uint8_t* p, size_t n, bool blob);
  void write(const uint8_t* p, size_t n, bool cmd);

  Db& db_;
  uint16_t serverMtu_;
  uint16_t mtu_ = ATT_DEFAULT_MTU;
  SendFn send_;
  // The request being answered by an attribute's owner; later requests wait behind it.
  struct Waiting { unsigned id = 0; uint8_t opcode = 0; uint16_t handle = 0; uint16_t offset = 0; };
  Waiting wait_;
  bool busy_ = false;
  std::deque<std::vector<uint8_t>> backlog_;
  std::function<void()> confirmed_;
  bool indicating_ = false;
};

}  // namespace gatt
