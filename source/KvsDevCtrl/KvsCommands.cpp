// The cloud agent's commands that change the camera: settings, cloud upload switches, the
// access-point pass phrase, lane calibration, recording, reboot, format and reset, the
// speaker test, the manual event, the app's signals and the live view.
#include "KvsDevCtrl/KvsCommands.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AudioCtrl/AudioCtrl.h"
#include "Gui/LiveView.h"
#include "KvsDevCtrl/KvsDataProtocol.h"
#include "KvsDevCtrl/AppKeepAlive.h"
#include "KvsDevCtrl/kvs_link.h"
#include "KvsDevCtrl/kvs_send.h"
#include "KvsDevCtrl/KvsParamsUtil.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "Wifi/WebRequest.h"
#include "dashcam/log.h"

using kvs::each_item;
using kvs::has_params;
using kvs::is;
using kvs::item_int;
using kvs::item_text;
using kvs::send_reply;
using kvs::to_hub;

namespace {

constexpr int kPromptNotice = 1659;
constexpr int kPromptSaved = 1811;

// GMT hour and minute code by time-zone index.
constexpr int8_t kTimeZones[39][2] = {
    {14, 0}, {13, 0}, {12, 2}, {12, 0}, {11, 1}, {11, 0}, {10, 1}, {10, 0}, {9, 1},  {9, 0},
    {8, 2},  {8, 0},  {7, 0},  {6, 1},  {6, 0},  {5, 2},  {5, 1},  {5, 0},  {4, 1},  {4, 0},
    {3, 1},  {3, 0},  {2, 0},  {1, 0},  {0, 0},  {-1, 0}, {-2, 0}, {-3, 0}, {-3, -1}, {-4, 0},
    {-5, 0}, {-6, 0}, {-7, 0}, {-8, 0}, {-9, 0}, {-9, -1}, {-10, 0}, {-11, 0}, {-12, 0},
};

// Builds the success reply with the request's params repeated in it. The result is heap text that
// either goes to a sending function or is returned for the caller to send; it can be null, which
// the pending-reply code below checks for.
char* echo(int command, const KvsParams* params) {
  return createRespondfromParams(KvsCommandNames[command], "success", "", params);
}

// "fail" / "Unable to check params item" with the params echoed, sent under the command.
void refuse_params(int command, const KvsParams* params, const KVS_SESSION_BLOCK* session) {
  send_reply(command, session,
             createRespondfromParams(KvsCommandNames[command], "fail",
                                     "Unable to check params item", params));
}

// The same refusal as refuse_params, but returned instead of sent. It is for handlers that leave
// sending to their caller; sending here and returning a text as well would answer the agent twice.
char* refused_params(int command, const KvsParams* params) {
  return createRespondfromParams(KvsCommandNames[command], "fail", "Unable to check params item",
                                 params);
}

void prompts_saved() {
  AudioCtrl_PlayVoice(kPromptNotice, 1);
  AudioCtrl_PlayVoice(kPromptSaved, 1);
}

// Tells whether the request names the item at all. This differs from comparing values: an item
// sent with its old value still counts as carried.
bool carried(const KvsParams* params, const char* name) {
  bool found = false;
  each_item(params, [&](const KvsParamItem& item) { found = found || is(item, name); });
  return found;
}

// The GMT fields of the working copy follow its time zone; both zone fields keep their low
// 8 bits.
void apply_time_zone(BBX_CONFIG_INFO& cfg) {
  BBX_ENVIRONMENT_CFG& env = cfg.Environment_cfg;
  // The mask comes before the table lookup, so the index stored and the index looked up are the
  // same. 265, for example, becomes 9.
  env.mTimeZoneIndex = env.mTimeZoneIndex & 0xFF;
  env.mSummerTime = env.mSummerTime & 0xFF;
  // The locals start from the present GMT fields, and the fields are written only if the lookup
  // succeeds. An index such as 200 passes the mask but is outside the table, so the old hour and
  // minute stay.
  int32_t hour = env.mGmtHour, minute = env.mGmtMinute;
  if (KvsTimeZoneGmt(env.mTimeZoneIndex, &hour, &minute)) {
    env.mGmtHour = hour;
    env.mGmtMinute = minute;
  }
}

// Turns the numeric param into a phrase for the log. "3" gives reasons[2], the firmware update;
// numbers outside 1 to 5 give an empty text. The phrase does not affect what is done.
const char* stop_reason(const char* param) {
  static const char* const reasons[] = {
      "Because VOD is going to be started ", "Because Setting is going to be started ",
      "Because Firmware Update is going to be started ",
      "Because Setting [Init] is going to be started ",
      "Because Factory Reset is going to be started "};
  const int n = kvs_text_int(param);
  return n >= 1 && n <= 5 ? reasons[n - 1] : "";
}

// Sends a message that carries just an option. The zeroed block leaves path and session empty, and
// the result is ignored: when the queue is full, the message is dropped without a retry.
void send_option(int msg_id, int option) {
  KVS_SESSION_BLOCK block{};
  block.option = option;
  KvsDataSend(msg_id, &block);
}

}  // namespace

// Looks up the GMT pair for a zone index from 0 to 38 and leaves both outputs untouched for any
// other. Index 24 gives 0 and 0; index 28 gives hour -3 and minute code -1. The second number is a
// code, not a number of minutes.
bool KvsTimeZoneGmt(int index, int32_t* hour, int32_t* minute) {
  if (index < 0 || index > 38) return false;
  *hour = kTimeZones[index][0];
  *minute = kTimeZones[index][1];
  return true;
}

// Writes the items into the working copy, compares it with the stored configuration, and lets the
// first matching difference choose the branch: microphone, memory assignment, time zone, sensors
// and bitrate, then the rest. A request that changes several things therefore takes one branch,
// and the order of the tests matters. Each path sends its own reply and returns null, so the
// caller has nothing to send.
char* proc_KvsCmdSetConfigration(const KvsParams* params, const KVS_SESSION_BLOCK* session) {
  // Held from the first write to the commit, so that another thread using the same mutex cannot
  // change the working copy between comparison and commit. Each path releases it before sending,
  // so that the mutex is not held during a send.
  std::unique_lock lock(kvsSettingMutex);
  if (set_WebValue_from_kvs(params) == -1) {
    lock.unlock();
    BBX_PRINTF("<%s> set_WebValue_from_kvs Fail!\n", __func__);
    refuse_params(KVS_CMD_SETCONFIGURATION, params, session);
    return nullptr;
  }
  BBX_CONFIG_INFO& last = bbx_cfg_info_last;
  const BBX_CONFIG_INFO& cur = bbx_cfg_info;
  // The two adjustments run only for items the request carried; otherwise an unrelated request
  // would convert the stored value again.
  if (carried(params, "low_battery")) {
    uint8_t low = last.mLowVoltage;
    // The call can change the parking setting as well as the voltage, so one item may alter two
    // fields. The voltage goes through a local copy and is then written back.
    ChangeVoltageValue(low, &low, &last.mParkingOff);
    last.mLowVoltage = low;
  }
  if (carried(params, "cut_off")) {
    uint8_t cut = last.mCutOffTime;
    ChangeCutOffTimeValue(cut, &cut);
    last.mCutOffTime = cut;
  }
  const BBX_ENVIRONMENT_CFG& le = last.Environment_cfg;
  const BBX_ENVIRONMENT_CFG& ce = cur.Environment_cfg;
  // A zone change rides along with the sound-recording and card cases too: otherwise the
  // stored zone and the clock offset would disagree.
  const bool zone = le.mTimeZoneIndex != ce.mTimeZoneIndex || le.mSummerTime != ce.mSummerTime;
  // Built once, before the branches, because each of them sends it. The branch must pass it on
  // exactly once.
  char* reply = echo(KVS_CMD_SETCONFIGURATION, params);

  if (le.m_MicMute != ce.m_MicMute) {
    // The hub's handler of 37 commits the working copy.
    if (zone) apply_time_zone(last);
    // Copied while the mutex is held, since the working copy may change as soon as it is released.
    const int mic = le.m_MicMute;
    lock.unlock();
    to_hub(37, mic);
    send_reply(KVS_CMD_SETCONFIGURATION, session, reply);
    if (zone) to_hub(176);
    return nullptr;
  }
  if (last.mMemAssign != cur.mMemAssign) {
    if (zone) apply_time_zone(last);
    // Commits before the reply, so that the agent hears "success" when the new values are already
    // in force.
    CommitSetting();
    lock.unlock();
    send_reply(KVS_CMD_SETCONFIGURATION, session, reply);
    to_hub(161, 0, 4);
    if (zone) to_hub(176);
    // Message 160, which the format command also sends, goes out last and after a pause, behind
    // the reply and the other notices. Sent earlier, it could overtake the work those start.
    kvsLink.sleepMs(300);
    to_hub(160);
    return nullptr;
  }
  // Reached when neither the microphone nor the memory assignment changed; those branches deal
  // with a zone change themselves.
  if (zone) {
    apply_time_zone(last);
    CommitSetting();
    lock.unlock();
    send_reply(KVS_CMD_SETCONFIGURATION, session, reply);
    to_hub(161, 0, 0);
    to_hub(176);
    return nullptr;
  }
  if (last.mDrivingImpactSense != cur.mDrivingImpactSense ||
      last.mParkingImpactSense != cur.mParkingImpactSense ||
      last.mParkingMotionSense[0] != cur.mParkingMotionSense[0] ||
      last.mParkingMotionSense[1] != cur.mParkingMotionSense[1] ||
      last.mVideoBitrate != cur.mVideoBitrate) {
    // Set before the commit so that it is stored together with the changed sensor or bitrate
    // value.
    last.mOption84 = 3;
    CommitSetting();
    lock.unlock();
    send_reply(KVS_CMD_SETCONFIGURATION, session, reply);
    to_hub(161, 0, 0);
    return nullptr;
  }
  // Stays 0 unless the Wi-Fi speed, HDR or rear direction changed; any of these makes it 2, and
  // several together still give a single message. A request that changes nothing also arrives here
  // and is committed and answered.
  int action = 0;
  if (le.mWifiSpeed != ce.mWifiSpeed) {
    BBX_PRINTF("Wifi Speed Change!! %d - %d\n", ce.mWifiSpeed, le.mWifiSpeed);
    action = 2;
  }
  if (last.mHdr != cur.mHdr) {
    BBX_PRINTF("HDR Status Change!! %d - %d\n", cur.mHdr, last.mHdr);
    action = 2;
  }
  if (last.mRearDirection != cur.mRearDirection) {
    BBX_PRINTF("Change rear camera recording direction!! %d - %d\n", cur.mRearDirection,
               last.mRearDirection);
    action = 2;
  }
  if (le.mOverWriteVideo != ce.mOverWriteVideo) {
    BBX_PRINTF("overwrite_video %d -> %d\n", ce.mOverWriteVideo, le.mOverWriteVideo);
    // Runs before the commit and does not raise the action, so a change of overwriting alone is
    // reported to the hub with 0.
    ApplyDirLockSettings();
  }
  CommitSetting();
  lock.unlock();
  send_reply(KVS_CMD_SETCONFIGURATION, session, reply);
  to_hub(161, 0, action);
  return nullptr;
}

char* proc_KvsCmdSetCloudConfigreation(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  if (!has_params(params)) return refused_params(KVS_CMD_SETCLOUDCONFIGURATION, params);
  // The position in this list is the index in mCloudUpload: "uploadfront" is entry 4 and sets
  // mCloudUpload[4]. Reordering the names would move the switches of a stored configuration.
  static const char* const names[7] = {"eventupload", "driveeventupload", "parkeventupload",
                                       "usereventupload", "uploadfront", "uploadrear",
                                       "uploadinside"};
  {
    std::lock_guard lock(kvsSettingMutex);
    each_item(params, [&](const KvsParamItem& item) {
      for (int i = 0; i < 7; ++i) {
        if (is(item, names[i])) {
          // The value is narrowed to 8 bits, so 1 stays 1 and 256 would become 0. The return
          // leaves the lambda for this item; the remaining items are still visited.
          bbx_cfg_info_last.mCloudUpload[i] = uint8_t(item_int(item));
          return;
        }
      }
      kvs::log_unknown(__func__, item);
    });
    // One commit after the whole list, so that the switches of a request take effect together.
    CommitSetting();
  }
  // Played after the inner scope has released the mutex, so the prompts do not hold up other users
  // of the settings.
  prompts_saved();
  return echo(KVS_CMD_SETCLOUDCONFIGURATION, params);
}

// Checks the phrase completely before anything is stored. A refusal leaves the configuration, the
// prompts and the running access point as they were; a success stores, announces, replies and then
// asks for the reboot, in that order.
char* proc_KvsCmdSetNetwork(const KvsParams* params, const KVS_SESSION_BLOCK* session) {
  if (!has_params(params)) {
    refuse_params(KVS_CMD_SETNETWORK, params, session);
    return nullptr;
  }
  char id[16] = {};
  char password[64] = {};
  bool too_long = false;
  each_item(params, [&](const KvsParamItem& item) {
    if (is(item, "id")) {
      item_text(item, id, sizeof id);
    } else if (is(item, "password")) {
      // An item of type 1 or one without a value counts as an empty phrase, which then goes
      // through the same validity check as any other.
      const char* text = item.type == 1 ? "" : (item.value != nullptr ? item.value : "");
      // The length is taken from the original text, before snprintf cuts it. 63 characters fit
      // with the terminator; 64 set the flag, and the cut copy is not used.
      too_long = std::strlen(text) >= sizeof password;
      std::snprintf(password, sizeof password, "%s", text);
    } else {
      kvs::log_unknown(__func__, item);
    }
  });
  char* const field = bbx_cfg_info_last.Environment_cfg.mApPassword;
  // A phrase the field cannot hold whole would be stored cut, and the phone would then fail to
  // join with the one it was given.
  if (too_long || !BbxApPassPhraseValid(password)) {
    BBX_PRINTF("<%s> pass phrase refused\n", __func__);
    // The params are left out of the refusal, so the rejected phrase is not sent back either.
    send_reply(KVS_CMD_SETNETWORK, session,
               createRespondfromParams(KvsCommandNames[KVS_CMD_SETNETWORK], "fail",
                                       "Invalid password", nullptr));
    return nullptr;
  }
  {
    std::lock_guard lock(kvsSettingMutex);
    // memcpy below brings no terminator, so the field is zeroed first. Otherwise an 8-character
    // phrase stored over one of 12 would keep the last 4 old characters.
    std::memset(field, 0, sizeof bbx_cfg_info_last.Environment_cfg.mApPassword);
    std::memcpy(field, password, std::strlen(password));
    // Logs the number of characters and not the phrase; the log test sends a phrase through this
    // command and searches the log for it.
    BBX_PRINTF("<%s> new pass phrase stored (%zu characters)\n", __func__, std::strlen(password));
    CommitSetting();
  }
  prompts_saved();
  // The reply does not carry the pass phrase back.
  send_reply(KVS_CMD_SETNETWORK, session,
             createRespondfromParams(KvsCommandNames[KVS_CMD_SETNETWORK], "success", "", nullptr));
  BBX_PRINTF("<%s> REBOOT!!\n", __func__);
  // Last on purpose: a reboot requested before the reply was sent could take the reply with it.
  to_hub(85);
  return nullptr;
}

char* proc_KvsCmdLDWSCalibreationSet(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  if (!has_params(params)) return refused_params(KVS_CMD_LDWSLINESET, params);
  {
    std::lock_guard lock(kvsSettingMutex);
    each_item(params, [&](const KvsParamItem& item) {
      // These three are accepted without being stored. Naming them here keeps them from being
      // logged as unknown.
      if (is(item, "width") || is(item, "height") || is(item, "horizon-y")) return;
      if (is(item, "bonnet-y")) bbx_cfg_info_last.mLdwsLineY = item_int(item);
      else if (is(item, "center-x")) bbx_cfg_info_last.mLdwsLineX = item_int(item);
      else kvs::log_unknown(__func__, item);
    });
    CommitSetting();
  }
  prompts_saved();
  // The hub is told after the commit and outside the lock, so when it handles the message the new
  // line position is already stored.
  to_hub(175);
  return echo(KVS_CMD_LDWSLINESET, params);
}

char* proc_KvsCmdSetCommand(const KvsParams* params, const KVS_SESSION_BLOCK* session) {
  if (!has_params(params)) {
    refuse_params(KVS_CMD_SETCOMMAND, params, session);
    return nullptr;
  }
  // Both values are collected before anything is decided, because the items may come in either
  // order.
  char command[32] = {}, param[32] = {};
  each_item(params, [&](const KvsParamItem& item) {
    if (is(item, "command")) item_text(item, command, sizeof command);
    else if (is(item, "param")) item_text(item, param, sizeof param);
    else kvs::log_unknown(__func__, item);
  });
  const char* name = KvsCommandNames[KVS_CMD_SETCOMMAND];
  // The pending reply needs a session text even when there is no session block, so an empty one
  // stands in.
  const char* sess = session != nullptr ? session->session : "";
  if (std::strcmp(command, "recstart") == 0) {
    BBX_PRINTF("RECORD START!!\n");
    to_hub(155);
    StopAppKeepAliveMonitoring();
    char* reply = echo(KVS_CMD_SETCOMMAND, params);
    // If recording already runs, no change is to be expected and the reply goes out now. Otherwise
    // it is parked until KvsSendPendingReply is called. The slot holds one reply and takes over
    // the text, so a newer command replaces a reply still waiting.
    if (devicestatus.mRecording == DEVICE_REC_RECORDING) send_reply(KVS_CMD_SETCOMMAND, session, reply);
    else if (reply != nullptr) KvsSetPendingReply(KVS_CMD_SETCOMMAND, sess, reply);
  } else if (std::strcmp(command, "recstop") == 0) {
    BBX_PRINTF("RECORD STOP!! %s\n", stop_reason(param));
    // The mirror image of recstart: app keep-alive monitoring begins when recording is stopped and
    // ends when it is started again, so the two commands must stay paired.
    StartAppKeepAliveMonitoring();
    // The param goes to the hub as a number in the last argument; the log line above shows the
    // phrase for the same number.
    to_hub(156, 0, 0, kvs_text_int(param));
    char* reply = echo(KVS_CMD_SETCOMMAND, params);
    if (devicestatus.mRecording == DEVICE_REC_STOPPED) send_reply(KVS_CMD_SETCOMMAND, session, reply);
    else if (reply != nullptr) KvsSetPendingReply(KVS_CMD_SETCOMMAND, sess, reply);
  } else if (std::strcmp(command, "reboot") == 0) {
    BBX_PRINTF("REBOOT!!\n");
    // Replies before the hub message, as the format and reset branches do, because the action
    // itself may end the connection the reply needs.
    send_reply(KVS_CMD_SETCOMMAND, session, echo(KVS_CMD_SETCOMMAND, params));
    to_hub(85);
  } else if (std::strcmp(command, "format") == 0) {
    BBX_PRINTF("FORMAT!!\n");
    send_reply(KVS_CMD_SETCOMMAND, session, echo(KVS_CMD_SETCOMMAND, params));
    to_hub(160);
  } else if (std::strcmp(command, "confreset") == 0) {
    BBX_PRINTF("CONF RESET!! %s\n", stop_reason(param));
    send_reply(KVS_CMD_SETCOMMAND, session, echo(KVS_CMD_SETCOMMAND, params));
    to_hub(59);
  } else {
    BBX_PRINTF("<%s> %s: unknown command\n", __func__, name);
  }
  return nullptr;
}

// Each volume item causes its own message 36, so two items ask the hub twice. The reply is
// returned and not sent here; it confirms the request and does not wait for the hub.
char* proc_KvsCmdTestVolume(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  if (!has_params(params)) return refused_params(KVS_CMD_TESTVOLUME, params);
  each_item(params, [&](const KvsParamItem& item) {
    if (!is(item, "volume")) {
      kvs::log_unknown(__func__, item);
      return;
    }
    char volume[12] = {};
    item_text(item, volume, sizeof volume);
    to_hub(36, kvs_text_int(volume));
  });
  return echo(KVS_CMD_TESTVOLUME, params);
}

char* proc_KvsCmdStartEmergencyRecord(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  RequestEmrRecord();
  return echo(KVS_CMD_STARTEMERGENCYRECORD, params);
}

char* proc_KvsCmdSendSignal(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  if (!has_params(params)) return refused_params(KVS_CMD_SENDSIGNAL, params);
  int signal = -1;
  // Separates a missing signal from one that holds -1: the first logs nothing, the second is
  // logged as unknown.
  bool seen = false;
  each_item(params, [&](const KvsParamItem& item) {
    if (is(item, "signal")) {
      signal = item_int(item);
      seen = true;
    } else {
      kvs::log_unknown(__func__, item);
    }
  });
  if (seen) {
    static const char* const states[] = {"working", "closed", "going to the background",
                                         "coming to the foreground", "has an error"};
    // The range check guards the index into the five texts. The signal is just logged; no state
    // changes with it.
    if (signal >= 0 && signal <= 4) BBX_PRINTF("APP state: %s\n", states[signal]);
    else BBX_PRINTF("APP unknown signal: %d\n", signal);
  }
  return echo(KVS_CMD_SENDSIGNAL, params);
}

char* proc_KvsCmdLiveViewStart(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  if (!has_params(params)) return refused_params(KVS_CMD_STARTLIVEVIEW, params);
  each_item(params, [&](const KvsParamItem& item) {
    // Only the item names are checked. The values of video and audio do not influence the message,
    // which asks for the live view with option 1 in any case.
    if (!is(item, "video") && !is(item, "audio")) kvs::log_unknown(__func__, item);
  });
  send_option(653, 1);
  return echo(KVS_CMD_STARTLIVEVIEW, params);
}

char* proc_KvsCmdLiveViewChange(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  if (!has_params(params)) return refused_params(KVS_CMD_CHANGELIVEVIEW, params);
  int option = 0;
  each_item(params, [&](const KvsParamItem& item) {
    // The agent's numbering is turned round: video 1 becomes option 0, which the "fr" keyword also
    // sends, and any other value becomes 1, as for "rear". Without a video item the option stays
    // 0.
    if (is(item, "video")) option = item_int(item) == 1 ? 0 : 1;
    else kvs::log_unknown(__func__, item);
  });
  send_option(654, option);
  return echo(KVS_CMD_CHANGELIVEVIEW, params);
}

char* proc_KvsCmdLiveViewStop(const KvsParams* params, const KVS_SESSION_BLOCK*) {
  // Puts the camera choice back to option 0 before switching the live view off, so the next start
  // does not inherit the last choice. The pause between the two messages is 100 microseconds.
  send_option(654, 0);
  usleep(100);
  send_option(653, 0);
  return echo(KVS_CMD_STOPLIVEVIEW, params);
}

namespace {

// Refreshes the monitor that recstop starts. Null means that the agent gets no reply to it.
char* keepalive(const KvsParams*, const KVS_SESSION_BLOCK*) {
  AppKeepAliveRefresh();
  return nullptr;
}

}  // namespace

void KvsRegisterCommands() {
  // The table shares its indexes with KvsCommandNames, so a new command needs its entry in both. A
  // handler either returns a heap text for the caller to send, or sends its own reply and returns
  // null; doing both would answer twice.
  KvsCommandHandler* h = kvsCommandHandlers;
  h[KVS_CMD_GETINFORMATION] = proc_KvsGetInformation;
  h[KVS_CMD_GETCONFIGURATION] = proc_KvsCmdGetConfigration;
  h[KVS_CMD_SETCONFIGURATION] = proc_KvsCmdSetConfigration;
  h[KVS_CMD_GETFILELIST] = proc_KvsCmdGetFileList;
  h[KVS_CMD_STARTLIVEVIEW] = proc_KvsCmdLiveViewStart;
  h[KVS_CMD_CHANGELIVEVIEW] = proc_KvsCmdLiveViewChange;
  h[KVS_CMD_STOPLIVEVIEW] = proc_KvsCmdLiveViewStop;
  h[KVS_CMD_NEWFIRMWARE] = proc_KvsCmdNewFirmware;
  h[KVS_CMD_NEWBINARYFILE] = proc_KvsCmdNewBinary;
  h[KVS_CMD_NEWVOICEFILE] = proc_KvsCmdNewVoice;
  h[KVS_CMD_SETCOMMAND] = proc_KvsCmdSetCommand;
  h[KVS_CMD_GETSTATUS] = proc_KvsCmdGetStatus;
  h[KVS_CMD_TESTVOLUME] = proc_KvsCmdTestVolume;
  h[KVS_CMD_LDWSLINEGET] = proc_KvsCmdLDWSCalibreationGet;
  h[KVS_CMD_LDWSLINESET] = proc_KvsCmdLDWSCalibreationSet;
  h[KVS_CMD_SENDSIGNAL] = proc_KvsCmdSendSignal;
  h[KVS_CMD_SETCLOUDCONFIGURATION] = proc_KvsCmdSetCloudConfigreation;
  h[KVS_CMD_GETCLOUDCONFIGURATION] = proc_KvsCmdGetCloudConfigreation;
  h[KVS_CMD_STARTEMERGENCYRECORD] = proc_KvsCmdStartEmergencyRecord;
  h[KVS_CMD_SETNETWORK] = proc_KvsCmdSetNetwork;
  h[KVS_CMD_GETNETWORK] = proc_KvsCmdGetNetwork;
  h[KVS_CMD_KEEPALIVE] = keepalive;
}
