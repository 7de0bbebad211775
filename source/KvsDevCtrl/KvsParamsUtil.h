// Small helpers of the command handlers: walking the parsed params, reading an item as text,
// and sending a message to the hub on behalf of an app request relayed by the cloud.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KvsDevCtrl/KvsDataProtocol.h"
#include "KvsDevCtrl/KvsJson.h"
#include "dashcam/log.h"

namespace kvs {

// At least one object whose first object has an item: what every handler that needs
// parameters asks for.
inline bool has_params(const KvsParams* params) {
  return params != nullptr && params->objectNum >= 1 && params->objects != nullptr &&
         params->objects[0].itemNum >= 1;
}

// Calls f(item) for every item of every object, in request order.
template <class F>
void each_item(const KvsParams* params, F f) {
  if (params == nullptr || params->objects == nullptr) return;
  for (int o = 0; o < params->objectNum; ++o) {
    const KvsParamObject& obj = params->objects[o];
    for (int i = 0; i < obj.itemNum; ++i)
      if (obj.items[i].name != nullptr) f(obj.items[i]);
  }
}

// The item's value as text, cut to size - 1 characters; a number item gives its decimal text.
inline void item_text(const KvsParamItem& item, char* out, size_t size) {
  if (item.type == 1) std::snprintf(out, size, "%d", item.number);
  else std::snprintf(out, size, "%s", item.value != nullptr ? item.value : "");
}

// The item's value as the leading decimal integer of its text.
inline int item_int(const KvsParamItem& item) {
  return item.type == 1 ? item.number : kvs_text_int(item.value);
}

inline bool is(const KvsParamItem& item, const char* name) {
  return std::strcmp(item.name, name) == 0;
}

// Unknown names are logged without their value: values may be pass phrases.
inline void log_unknown(const char* func, const KvsParamItem& item) {
  BBX_PRINTF("<%s> unknown name: %s\n", func, item.name);
}

// Message msg_id to the hub with source 1 (an app request relayed by the cloud).
inline int to_hub(int msg_id, int param1 = 0, int action = 0, int voice = 0) {
  BBX_MSG msg{};
  msg.usrData.msg_id = msg_id;
  msg.usrData.param1 = param1;
  msg.usrData.app.source = 1;
  msg.usrData.app.action = action;
  msg.usrData.app.voice_flag = uint8_t(voice);
  return KvsSendMsgToDeviceCtrl(&msg);
}

// Sends the reply (if any) under the command's index and frees it.
inline void send_reply(int command, const KVS_SESSION_BLOCK* session, char* reply) {
  if (reply == nullptr) {
    BBX_PRINTF("Failed to print error\n");
    return;
  }
  KvsJsonSend(command, session != nullptr ? session->session : "", reply);
  std::free(reply);
}

}  // namespace kvs
