// ATT PDUs from a central as the server of one connection takes them, over the provisioning
// service's attribute layout: each PDU behind its length byte. Owners answer reads with a byte
// and writes with success at once, as the GATT layer does.
#include <cstddef>
#include <cstdint>

#include "fuzz_accept.h"
#include "gatt/att_server.h"
#include "gatt/gatt_db.h"

namespace {

gatt::Db* make_db() {
  auto* db = new gatt::Db;
  gatt::Uuid u;
  gatt::uuid_parse("1112", &u);
  const uint16_t h = db->add_service(u, true, 8);
  gatt::Service* svc = db->find_service(h);
  auto read = [db](gatt::Attribute&, unsigned id, uint16_t, uint8_t) {
    static const uint8_t v[3] = {1, 2, 3};
    db->read_result(id, gatt::ATT_OK, v, sizeof v);
  };
  auto write = [db](gatt::Attribute&, unsigned id, uint16_t, const uint8_t*, size_t, uint8_t) {
    db->write_result(id, gatt::ATT_OK);
  };
  gatt::uuid_parse("2223", &u);
  db->add_char(*svc, u, gatt::PERM_READ | gatt::PERM_WRITE, 0x0A, read, write);
  gatt::uuid_parse("3334", &u);
  db->add_char(*svc, u, gatt::PERM_READ | gatt::PERM_WRITE, 0x3A, read, write);
  gatt::uuid_parse("00006666-0000-1000-8000-00805F9B34FB", &u);
  db->add_desc(*svc, u, gatt::PERM_READ | gatt::PERM_WRITE, read, write);
  svc->active = true;
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static gatt::Db* db = make_db();
  bool answered = false;
  gatt::AttServer server(*db, 517, [&](const uint8_t* pdu, size_t len) {
    if (len > 0 && pdu[0] != gatt::ATT_ERROR_RSP) answered = true;
    return true;
  });
  for (size_t at = 0; at < size;) {
    const size_t n = data[at++];
    if (n > size - at) break;
    server.handle(data + at, n);
    at += n;
  }
  server.notify(5, data, size);
  // Only inputs with a request the server answered without an error passed the PDU checks.
  if (answered) fuzz_accepted();
  return 0;
}
