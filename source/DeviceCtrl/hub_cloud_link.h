// The hub's calls into the cloud agent unit, filled by that unit when it starts. Null entries
// are skipped, so the hub runs without the unit (and its tests without a cloud).
#pragma once

#include "Msg/msg_raw.h"

struct HubCloudLink {
  int (*kvsDevCtrl)(int msg_id, const KVS_SESSION_BLOCK* block);  // messages 218..227
  int (*sendPendingReply)();     // a recording started or stopped for a relayed app request
  void (*stopAppKeepAlive)();    // the app's session ends on the camera's side
};
extern HubCloudLink hubCloudLink;
