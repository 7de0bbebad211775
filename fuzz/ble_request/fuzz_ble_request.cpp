// The phone app's writes to the provisioning characteristic as handleBleCommand takes them:
// the first byte is the write size (low 7 bits, 0 meaning 20) and whether the connection has had
// its key accepted (bit 7); the rest are the bytes written, piece by piece. Replies, programs,
// queues and pauses go to the stand-ins.
#include <cstddef>
#include <cstdint>

#include "Ble/BleDevCtrl.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "device_stubs.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    BleLink l = bleLinkDefaults();
    l.shell = [](const char*) { return 0; };
    l.sleepMs = [](int) {};
    l.hwAddr = [](int, uint8_t out[6]) {
      for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(0x10 + i);
      return 0;
    };
    l.ifaceUp = [](const char*) { return true; };
    l.notify = [](int, const uint8_t*, int) { return 1; };
    bleLink = l;
    BleManager_Begin();
    SetDefaultSetting(&bbx_cfg_info_last);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  FuzzStubbed stubbed;
  BleDevCtrl_ResetForTest();
  devicestatus.mBleConnected = 1;
  devicestatus.mCloudConnected = 0;
  if (data[0] & 0x80) BleKeyGateOpenForTest();
  size_t piece = data[0] & 0x7F;
  if (piece == 0) piece = 20;
  for (size_t at = 1; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    // A request that parsed and ran (or was refused by the key gate) passed the framing.
    if (handleBleCommand(data + at, static_cast<int>(n)) == 0) fuzz_accepted();
  }
  return 0;
}
