// The BLE GATT server layer: one Bluetooth main-loop thread owns the attribute database and the
// connection; other threads reach it through the synchronous command API (CSM_*). Advertising
// goes out as raw HCI commands.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// --- application callbacks -----------------------------------------------------------------
struct GattReadRequest {
  int trans_id;
  int handle;
  int offset;
  bool is_blob;
};

struct GattWriteRequest {
  int trans_id;
  int handle;
  int offset;
  uint8_t data[600];
  int length;
  bool need_rsp;  // 1 for a write request, 0 for a write command
};

inline constexpr int GATT_CALLBACK_SLOTS = 11;
struct BtGattCallbacks {
  void (*service_added_cb)(int service_handle);                  // 0
  void (*char_added_cb)(const char* uuid, int value_handle);     // 1
  void (*desc_added_cb)(int handle);                             // 2
  void (*connection_cb)(int event);                              // 3: 0 connect, 1 disconnect
  void (*reserved_cb)();                                         // 4: never called
  void (*char_read_req_cb)(const GattReadRequest* req);          // 5
  void (*char_write_req_cb)(const GattWriteRequest* req);        // 6
  void (*unused_cb)();                                           // 7: never called
  void (*desc_read_req_cb)(const GattReadRequest* req);          // 8
  void (*desc_write_req_cb)(const GattWriteRequest* req);        // 9
  void (*ind_conf_cb)(void* user);                               // 10
};
static_assert(sizeof(BtGattCallbacks) == GATT_CALLBACK_SLOTS * sizeof(void*));

extern BtGattCallbacks* gatt_server_cb;

// --- the queued command API ------------------------------------------------------------------
enum GattOpcode : uint16_t {
  GATT_CMD_ADD_SERVICE = 0,
  GATT_CMD_ADD_CHAR = 1,
  GATT_CMD_ADD_DESC = 2,
  GATT_CMD_START_SERVICE = 3,
  GATT_CMD_STOP_SERVICE = 4,
  GATT_CMD_SEND_RESPONSE = 5,
  GATT_CMD_SEND_INDICATION = 6,
  GATT_CMD_DELETE_SERVICE = 7,
  GATT_CMD_QUIT = 8,
};

// Each returns 1 when the command's result was 0 or more, else 0.
int CSM_addService(const char* uuid, bool primary, int num_handles);
int CSM_addChar(int service_handle, const char* uuid, uint8_t props, uint32_t perms);
int CSM_addDesc(int service_handle, const char* uuid, uint32_t perms);
int CSM_startService(int service_handle);
int CSM_stopService(int service_handle);
int CSM_sendResponse(int trans_id, int status, int handle, const uint8_t* data, int length,
                     int offset);
int CSM_sendIndication(int handle, bool indication, const uint8_t* data, int length);
int CSM_deleteService(int service_handle);

using GattCmdHandler = int (*)(uint16_t opcode, int argc, const intptr_t* argv);
int gatt_cmd_handler(uint16_t opcode, int argc, const intptr_t* argv);
// Runs a command on the main loop and waits for its result: the handler's result, or -1.
// The argument words must stay valid until it returns; the CSM_* calls pass copies the main
// loop owns, so a waiter that gives up leaves nothing dangling.
int gatt_bta_submit_command_wait(uint16_t opcode, int argc, const intptr_t* argv);
void gatt_set_bta_mainloop_id(pthread_t tid);
void gatt_set_bta_cmd_fd(const int fds[2]);
void gatt_bta_register_handler(GattCmdHandler handler);
// Milliseconds of one wait round of a CSM_* caller (2000; tests shorten it).
void gatt_set_command_wait_ms(int ms);

// --- life cycle ------------------------------------------------------------------------------
// 0, -1 when the context or database cannot be made, or the failed sem_init/pthread_create
// result. Waits (bounded) until the main loop runs; -1 when it never came up.
int gatt_thread_create();
void gatt_thread_quit();
int bt_gatt_server_init(BtGattCallbacks* callbacks);
void bt_gatt_server_deinit();

// Record wrappers of the provisioning service.
struct BtGattServiceRec { const char* uuid; bool primary; int num_handles; };
struct BtGattCharRec { const char* uuid; uint8_t props; uint32_t perms; int service_handle; };
struct BtGattDescRec { const char* uuid; int unused; uint32_t perms; int service_handle; };
struct BtGattResponseRec {
  int trans_id; int status; int handle; const uint8_t* data; int length; int offset;
};
struct BtGattNotifyRec { int handle; const uint8_t* data; int length; };
int bt_gatt_server_add_service(const BtGattServiceRec* rec);
int bt_gatt_server_add_char(const BtGattCharRec* rec);
int bt_gatt_server_add_desc(const BtGattDescRec* rec);
int bt_gatt_server_start_service(int service_handle);
int bt_gatt_server_stop_service(int service_handle);
int bt_gatt_server_delete_service(int service_handle);
int bt_gatt_server_send_response(const BtGattResponseRec* rec);
int bt_gatt_server_send_notification(const BtGattNotifyRec* rec);
int bt_gatt_server_send_indication(const BtGattNotifyRec* rec);

// --- transport -------------------------------------------------------------------------------
// The listening ATT socket: an L2CAP LE socket on CID 4 on the device; an AF_UNIX
// SEQPACKET socket at `path` once gatt_use_local_transport(path) was called (tests).
void gatt_use_local_transport(const char* path);
int l2cap_le_att_listen();

// The shell command runner of the layer ("/etc/bluetooth/bt_init.sh ble_start").
extern int (*gatt_shell)(const char* cmd);

// --- advertising ----------------------------------------------------------------------------
inline constexpr size_t BLE_ADV_DATA_SIZE = 32;
inline constexpr size_t BLE_ADV_NAME_MAX = 25;  // 6 bytes of headers + name fill 31
struct __attribute__((packed)) BleAdvData {
  uint8_t length;     // name length + 6: the significant bytes after this one
  uint8_t flagsLen;   // 0x02
  uint8_t flagsType;  // 0x01
  uint8_t flags;
  uint8_t nameLen;    // name length + 1
  uint8_t nameType;   // 0x09 complete local name
  char name[26];      // no terminator; zero-filled
};
static_assert(sizeof(BleAdvData) == BLE_ADV_DATA_SIZE);
static_assert(offsetof(BleAdvData, name) == 6);

struct __attribute__((packed)) BleAdvParams {
  uint16_t minInterval;
  uint16_t maxInterval;
  uint8_t type;
  uint8_t ownAddrType;
  uint8_t peerAddrType;
  uint8_t peerAddr[6];
  uint8_t channelMap;
  uint8_t filterPolicy;
};
static_assert(sizeof(BleAdvParams) == 15);
static_assert(offsetof(BleAdvParams, peerAddr) == 7);

// Fills the 32-byte advertising or scan-response parameter; the name is cut to 25 bytes.
void BleAdvDataBuild(uint8_t flags, const char* name, BleAdvData* out);

// The HCI calls of the layer: libbluetooth on the device; tests put in a recorder.
struct HciOps {
  int (*open)(int dev_id);
  void (*close)(int dd);
  // Sends a command and waits (timeout ms) for its 1-byte status. 0 or -1.
  int (*request)(int dd, uint16_t ogf, uint16_t ocf, const void* param, int plen,
                 uint8_t* status, int timeout_ms);
  // Sends without waiting. 0 or -1.
  int (*send)(int dd, uint16_t ogf, uint16_t ocf, const void* param, int plen);
  void (*sleepMs)(int ms);
};
extern HciOps hciOps;
HciOps hciOpsDefaults();

int enableAdv(uint8_t enable);
int setAdvData(uint8_t flags, const char* name, int unused, int scan_rsp);
