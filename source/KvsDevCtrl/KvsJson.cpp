// Requests and replies of the cloud agent: JSON shapes, reply files and message 650.
#include "KvsDevCtrl/KvsJson.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KvsDevCtrl/kvs_link.h"
#include "KvsDevCtrl/kvs_send.h"
#include "Msg/msg_queue.h"
#include "cloud/Cloud/cloud_identity.h"
#include "dashcam/log.h"

// Turns a request text from the cloud agent into a command number and a parameter tree, runs the
// handler registered for that number and sends back its JSON reply. handleKvsCommand drives this
// path; KvsJsonSend ends it by writing the reply to a file under /tmp and queueing message 650
// with the file's path. A reply can also be kept in a single slot and sent later. The position of
// a name in this table is its command number ("newfirmware" is 11), which also picks the handler
// and the reply file's name, so the order must not change.
const char* const KvsCommandNames[KVS_CMD_COUNT] = {
    "getinformation", "getconfiguration", "setconfiguration", "getfilelist",
    "filedownload", "startliveview", "changeliveview", "stopliveview",
    "startrecordvod", "stoprecordvod", "changevtrack", "newfirmware",
    "newbinaryfile", "newvoicefile", "setcommand", "getstatus",
    "testvolume", "ldwslineget", "ldwslineset", "sendsignal",
    "setvodspeed", "setvodcrop", "setcloudconfiguration", "getcloudconfiguration",
    "setcallcommand", "startemergencyrecord", "setnetwork", "getnetwork",
    "newsession", "keepalive",
};

// Indexed like KvsCommandNames. A command whose slot is null is logged and gets no reply. The text
// a handler returns is released with std::free by handleKvsCommand, so it must be heap memory that
// nobody else frees.
KvsCommandHandler kvsCommandHandlers[KVS_CMD_COUNT] = {};

namespace {

// The copy comes from malloc so that freeParams can release every name and value the same way; it
// is null if the allocation fails.
char* dup_text(const char* s) {
  const size_t n = std::strlen(s) + 1;
  char* out = static_cast<char*>(std::malloc(n));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}

// Strings are kept as type 0 and numbers as type 1. Any other member, such as true, null or a
// nested object, is kept as type 0 with its compact JSON text as the value. The item must arrive
// zeroed, because a number leaves value unset and freeParams frees it regardless.
void fill_item(KvsParamItem& item, const cJSON* member) {
  item.name = dup_text(member->string != nullptr ? member->string : "");
  if (cJSON_IsString(member)) {
    item.type = 0;
    item.value = dup_text(member->valuestring);
  } else if (cJSON_IsNumber(member)) {
    item.type = 1;
    // valueint is cJSON's integer view of the number, so a fraction is lost: 3.7 is stored as 3
    // and is also echoed as 3.
    item.number = member->valueint;
  } else {
    item.type = 0;
    char* compact = cJSON_PrintUnformatted(member);
    item.value = dup_text(compact != nullptr ? compact : "");
    // The printed text belongs to cJSON's allocator and goes back to it; the item keeps its own
    // copy.
    cJSON_free(compact);
  }
}

}  // namespace

// Gives the command number, or -3 for text that is not JSON, -2 if "command" is missing or not a
// string, and -1 for an unknown name. handleKvsCommand answers these three differently, so they
// must stay distinct.
int parseKvsCommand(const char* text) {
  cJSON* root = text != nullptr ? cJSON_Parse(text) : nullptr;
  if (root == nullptr) {
    BBX_PRINTF("cjson load error: maybe reqeust is not json format\n");
    return -3;
  }
  const cJSON* command = cJSON_GetObjectItemCaseSensitive(root, "command");
  int result = -1;
  if (!cJSON_IsString(command)) {
    BBX_PRINTF("invalid item!!\n");
    result = -2;
  } else {
    for (int i = 0; i < KVS_CMD_COUNT && result < 0; ++i)
      if (std::strcmp(command->valuestring, KvsCommandNames[i]) == 0) result = i;
    if (result < 0) BBX_PRINTF("Invalid API Request\n");
  }
  cJSON_Delete(root);
  return result;
}

// Null stands for text that is not JSON as well as for "params" that is missing, not an array or
// empty, so handlers must expect null. Otherwise the caller owns the tree and releases it with
// freeParams.
KvsParams* parseParams(const char* text) {
  cJSON* root = text != nullptr ? cJSON_Parse(text) : nullptr;
  if (root == nullptr) return nullptr;
  const cJSON* array = cJSON_GetObjectItemCaseSensitive(root, "params");
  const int num = cJSON_IsArray(array) ? cJSON_GetArraySize(array) : 0;
  if (array == nullptr) BBX_PRINTF("invalid item!! cJSON_GetObjectItem\n");
  else if (num == 0) BBX_PRINTF("num = 0 \n");
  if (num == 0) {
    cJSON_Delete(root);
    return nullptr;
  }
  auto* params = static_cast<KvsParams*>(std::calloc(1, sizeof(KvsParams)));
  params->objects = static_cast<KvsParamObject*>(std::calloc(size_t(num), sizeof(KvsParamObject)));
  params->objectNum = num;
  int o = 0;
  // The index also advances past skipped elements, so objects keep their array positions:
  // [5,{"url":"x"}] gives an empty objects[0] and one item in objects[1].
  for (const cJSON* element = array->child; element != nullptr; element = element->next, ++o) {
    // An element that is not an object holds no named members: it gives an empty object.
    if (!cJSON_IsObject(element)) continue;
    const int items = cJSON_GetArraySize(element);
    KvsParamObject& obj = params->objects[o];
    // The spare entry keeps the requested size above zero for an empty object {}.
    obj.items = static_cast<KvsParamItem*>(std::calloc(size_t(items) + 1, sizeof(KvsParamItem)));
    obj.itemNum = items;
    int i = 0;
    for (const cJSON* m = element->child; m != nullptr; m = m->next) fill_item(obj.items[i++], m);
  }
  cJSON_Delete(root);
  return params;
}

// Logs names and types but no values, since a request may carry passwords.
void printParmas(const KvsParams* params) {
  if (params == nullptr) return;
  for (int o = 0; o < params->objectNum; ++o) {
    BBX_PRINTF("JSON_Object[%d]:\n", o);
    const KvsParamObject& obj = params->objects[o];
    for (int i = 0; i < obj.itemNum; ++i)
      BBX_PRINTF("Item[%d] key:%s, type:%s\n", i, obj.items[i].name,
                 obj.items[i].type == 1 ? "number" : "text");
  }
}

void freeParams(KvsParams* params) {
  if (params == nullptr) return;
  for (int o = 0; o < params->objectNum; ++o) {
    KvsParamObject& obj = params->objects[o];
    for (int i = 0; i < obj.itemNum; ++i) {
      std::free(obj.items[i].name);
      std::free(obj.items[i].value);
    }
    std::free(obj.items);
  }
  std::free(params->objects);
  std::free(params);
}

// Echoes the request's parameters under "params", which is an empty array when there are none. The
// caller owns the returned text, which is null on failure.
char* createRespondfromParams(const char* command, const char* ret, const char* error,
                              const KvsParams* params) {
  BBX_PRINTF("command:%s\n", command);
  BBX_PRINTF("return:%s\n", ret);
  BBX_PRINTF("error:%s\n", error);
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return nullptr;
  cJSON_AddItemToObject(root, "respond", cJSON_CreateString(command));
  cJSON_AddItemToObject(root, "return", cJSON_CreateString(ret));
  cJSON_AddItemToObject(root, "error", cJSON_CreateString(error));
  cJSON* array = cJSON_CreateArray();
  cJSON_AddItemToObject(root, "params", array);
  if (params != nullptr && params->objectNum > 0 && array != nullptr) {
    BBX_PRINTF("params->objectNum:%d\n", params->objectNum);
    for (int o = 0; o < params->objectNum; ++o) {
      const KvsParamObject& obj = params->objects[o];
      BBX_PRINTF("object.itemNum:%d\n", obj.itemNum);
      cJSON* out = cJSON_CreateObject();
      if (out == nullptr) break;
      cJSON_AddItemToArray(array, out);
      for (int i = 0; i < obj.itemNum; ++i) {
        const KvsParamItem& item = obj.items[i];
        BBX_PRINTF("item.name:%s\n", item.name);
        cJSON_AddItemToObject(out, item.name,
                              item.type == 1 ? cJSON_CreateNumber(item.number)
                                             : cJSON_CreateString(item.value ? item.value : ""));
      }
    }
  }
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text == nullptr) BBX_PRINTF("Failed to print monitor.\n");
  return text;
}

// Returns 0 once the command is known, even if it has no handler or the reply could not be sent.
// Text that is not JSON returns -1 without a reply; a missing or unknown command returns -1 after
// an error reply.
int handleKvsCommand(const char* text, const KVS_SESSION_BLOCK* session, int length) {
  // The request text may carry passwords: only its length is logged.
  BBX_PRINTF("Receive SessionName[%.*s] MsgLen[%d]\n", int(sizeof session->session),
             session->session, length);
  const int command = parseKvsCommand(text);
  if (command == -3) {
    BBX_PRINTF("ParseCommand error\n");
    BBX_PRINTF("reqeust is not json format\n");
    return -1;
  }
  // Parsed before the command number is judged, so that error replies can echo the parameters too.
  KvsParams* params = parseParams(text);
  if (command < 0) {
    char* reply = nullptr;
    if (command == -2) {
      BBX_PRINTF("Unable to check command item\n");
      reply = createRespondfromParams("error", "fail", "Unable to check command item", params);
    } else {
      BBX_PRINTF("command does not match\n");
      // parseKvsCommand returns only a number, so the text is parsed again to quote the unknown
      // name. A result of -1 already proves that "command" is a string.
      cJSON* root = cJSON_Parse(text);
      const cJSON* name = cJSON_GetObjectItemCaseSensitive(root, "command");
      reply = createRespondfromParams(name->valuestring, "fail", "command does not match", params);
      cJSON_Delete(root);
    }
    if (reply != nullptr) KvsJsonSend(KVS_CMD_ERROR, session->session, reply);
    std::free(reply);
    freeParams(params);
    return -1;
  }
  printParmas(params);
  BBX_PRINTF("command: %s\n", KvsCommandNames[command]);
  char* reply = nullptr;
  if (kvsCommandHandlers[command] != nullptr) reply = kvsCommandHandlers[command](params, session);
  else BBX_PRINTF("no handler for %s\n", KvsCommandNames[command]);
  if (reply != nullptr) KvsJsonSend(command, session->session, reply);
  std::free(reply);
  freeParams(params);
  return 0;
}

// Command 11 at 250000 gives /tmp/newfirmware_250000_json.txt. Numbers outside the table share one
// fixed name, so a later error reply replaces the earlier file.
void KvsReplyPath(int command, long usec, char* out, size_t size) {
  if (command < 0 || command >= KVS_CMD_COUNT) std::snprintf(out, size, "/tmp/error_json.txt");
  else std::snprintf(out, size, "/tmp/%s_%ld_json.txt", KvsCommandNames[command], usec);
}

// The file is complete and closed before message 650 names it, so the receiver does not find half
// a reply. The reply text stays the caller's.
int KvsJsonSend(int command, const char* session, const char* reply, bool droppable) {
  KVS_SESSION_BLOCK block{};
  KvsReplyPath(command, kvsLink.usecNow(), block.path, sizeof block.path);
  // A fresh file every time: whatever stands at the path (an old reply, or a link planted in
  // the shared /tmp) is unlinked, never written through.
  unlink(block.path);
  // O_EXCL makes the open fail if something takes the path again after the unlink; mode 0600 keeps
  // the reply readable by its owner only.
  const int fd = open(block.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    BBX_PRINTF("File Open Error!\n");
    return -1;
  }
  const size_t n = std::strlen(reply);
  // A short write counts as a failure, and then no message is sent.
  const bool written = write(fd, reply, n) == ssize_t(n);
  close(fd);
  if (!written) {
    BBX_PRINTF("File Write Error!\n");
    return -1;
  }
  if (session != nullptr) std::snprintf(block.session, sizeof block.session, "%s", session);
  block.length = int32_t(std::strlen(block.path));
  block.option = 0;
  if (droppable) return KvsDataSend(650, &block);
  if (KvsDataSendSure(650, &block) == 0) return 0;
  unlink(block.path);  // nobody will be told of it
  return -1;
}

namespace {

// A null reply marks the slot as empty.
struct PendingReply {
  int command = -1;
  char session[64] = {};
  char* reply = nullptr;
};
PendingReply pending;

}  // namespace

// Takes over the reply, which must come from malloc and must not be freed by the caller. The
// session is copied, cut to 63 characters.
void KvsSetPendingReply(int command, const char* session, char* reply) {
  std::free(pending.reply);  // a newer reply replaces the kept one, unsent
  pending.command = command;
  std::snprintf(pending.session, sizeof pending.session, "%s", session ? session : "");
  pending.reply = reply;
}

// Returns -1 if nothing is kept. Otherwise the slot is emptied and 0 returned whatever the send
// gave, so a reply is tried once.
int KvsSendPendingReply() {
  if (pending.reply == nullptr) return -1;
  KvsJsonSend(pending.command, pending.session, pending.reply);
  std::free(pending.reply);
  pending = PendingReply{};
  return 0;
}

bool KvsHasPendingReply() { return pending.reply != nullptr; }

// Sets mtype itself, so callers fill only usrData; the size passed on counts usrData alone.
int KvsSendMsgToDeviceCtrl(BBX_MSG* msg) {
  const int qid = msg_queue_open(MSG_KEY_DEVICE_CTRL, nullptr);
  if (qid < 0) {
    BBX_PRINTF("<%s> msgget failed\n", __func__);
    return -1;
  }
  msg->mtype = MSG_TYPE_DEVICE_CTRL;
  BBX_PRINTF("<%s> send_msg->usrData.msg_id=%d\n", __func__, msg->usrData.msg_id);
  if (msg_queue_send(qid, msg, sizeof msg->usrData) != 0) {
    BBX_PRINTF("<%s> Send msg - failed. msg_id=%d\n", __func__, msg->usrData.msg_id);
    return -1;
  }
  return 0;
}

// Failure leaves the all-zero placeholder in mac and does not touch suffix, so callers must not
// rely on suffix after -1.
int GetMacID(char mac[18], char suffix[7]) {
  std::snprintf(mac, 18, "00:00:00:00:00:00");
  if (system("ifconfig | grep HWaddr | awk '{print $5}' > /tmp/mac_address.txt") == -1) {
    // The file below tells whether anything was written.
  }
  FILE* f = std::fopen("/tmp/mac_address.txt", "r");
  if (f == nullptr) {
    BBX_PRINTF("<%s> fail to read mac_address\n", __func__);
    return -1;
  }
  char line[64] = {};
  // Only the first line is read, so the first interface listed decides.
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (system("rm -rf /tmp/mac_address.txt") == -1) unlink("/tmp/mac_address.txt");
  line[std::strcspn(line, "\r\n")] = '\0';
  if (!got || line[0] == '\0') {
    BBX_PRINTF("<%s> fail to get mac_address_temp : %s\n", __func__, line);
    return -1;
  }
  std::snprintf(mac, 18, "%.17s", line);
  if (std::strlen(mac) == 17) {
    // Positions of the last six hex digits, skipping the colons: AA:BB:CC:12:34:56 gives 123456.
    const int at[6] = {9, 10, 12, 13, 15, 16};
    for (int i = 0; i < 6; ++i) suffix[i] = mac[at[i]];
    suffix[6] = '\0';
  }
  return 0;
}

// Returns the buffer size including the NUL, not the text length: 5 bytes give 4 * (7 / 3) + 1 = 9
// for 8 characters. 0 means failure; empty input gives an empty text and 1. The caller frees *out.
int base64_encode(const unsigned char* data, int length, char** out) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (out == nullptr || length < 0) return 0;
  const int size = 4 * ((length + 2) / 3) + 1;
  char* text = static_cast<char*>(std::malloc(size_t(size)));
  if (text == nullptr) return 0;
  int o = 0;
  for (int i = 0; i < length; i += 3) {
    const uint32_t b0 = data[i], b1 = i + 1 < length ? data[i + 1] : 0,
                   b2 = i + 2 < length ? data[i + 2] : 0;
    // Three bytes form 24 bits, read as four 6-bit indexes. The single byte 0x4D gives 0x4D0000,
    // indexes 19 and 16, hence "TQ==".
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    text[o++] = abc[v >> 18 & 63];
    text[o++] = abc[v >> 12 & 63];
    text[o++] = i + 1 < length ? abc[v >> 6 & 63] : '=';
    text[o++] = i + 2 < length ? abc[v & 63] : '=';
  }
  text[o] = '\0';
  *out = text;
  return size;
}

// Characters outside the alphabet, such as line breaks and '=', are skipped. Output stops at
// capacity, no NUL is added, and the result is the number of bytes written.
int base64_decode(const char* text, unsigned char* out, int capacity) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  int written = 0, bits = 0;
  uint32_t acc = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    const int v = value(*p);
    if (v < 0) continue;
    acc = (acc << 6 | uint32_t(v)) & 0xFFFFFF;
    bits += 6;
    // A byte leaves as soon as 8 bits are pending. For "TQ==", 19 and 16 make 1232 with 12 bits;
    // 1232 >> 4 is 0x4D, and the 4 bits left over are dropped.
    if (bits >= 8) {
      bits -= 8;
      if (written >= capacity) return written;
      out[written++] = uint8_t(acc >> bits);
    }
  }
  return written;
}

// The id is the start of the text's SHA-256 in hex, so equal texts give equal ids. An odd size is
// rounded down (15 gives 14 characters), and 64 is the most.
int createDeviceId(char* out, const char* text, int size) {
  if (out == nullptr || text == nullptr || size <= 0) return -1;
  Sha256Context ctx;
  uint8_t digest[32];
  sha256_init(&ctx);
  sha256_update(&ctx, text, std::strlen(text));
  sha256_final(&ctx, digest);
  char hex[65];
  sha256_hex_text(digest, hex, sizeof hex);
  // size / 2 digest bytes as hex: size characters and the NUL (out holds size + 1).
  const int n = (size / 2 < 32 ? size / 2 : 32) * 2;
  std::snprintf(out, size_t(n) + 1, "%.*s", n, hex);
  BBX_PRINTF("createDeviceId = %s\n", out);
  return 0;
}
