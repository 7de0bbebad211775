// The cloud agent's JSON requests and replies: parsing, reply building, the reply files and
// message 650, the reply that waits for a recording state, and small helpers of the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Msg/msg_raw.h"

// Index of a command name in KvsCommandNames; KVS_CMD_ERROR and above stand for the error reply.
enum KvsCommand : int {
  KVS_CMD_GETINFORMATION = 0,
  KVS_CMD_SETCOMMAND = 14,
  KVS_CMD_TESTVOLUME = 16,
  KVS_CMD_NEWSESSION = 28,
  KVS_CMD_KEEPALIVE = 29,
  KVS_CMD_COUNT = 30,
  KVS_CMD_ERROR = 30,
};
extern const char* const KvsCommandNames[KVS_CMD_COUNT];

struct KvsParamItem {
  int type;      // 0 text, 1 number
  char* name;
  char* value;   // type 0: the text (strings as they are, other values as compact JSON)
  int number;    // type 1
};

struct KvsParamObject {
  int itemNum;
  KvsParamItem* items;
};

struct KvsParams {
  int objectNum;
  KvsParamObject* objects;
};

// 0..29, -1 unknown name, -2 no "command" member (or not a string), -3 not JSON.
int parseKvsCommand(const char* text);
// The parsed "params", or null when the text is not JSON, has no "params" or it is empty.
// The caller frees the result with freeParams.
KvsParams* parseParams(const char* text);
// Logs the names and types of the items; values are never logged (they may be passwords).
void printParmas(const KvsParams* params);
void freeParams(KvsParams* params);
// The reply {"respond","return","error","params"} printed compactly, params echoed; the caller
// frees it with free(). Null when it cannot be printed.
char* createRespondfromParams(const char* command, const char* ret, const char* error,
                              const KvsParams* params);

// A command handler: returns the reply text (malloc'd, sent by the caller) or null when it
// replied by itself or has no reply.
using KvsCommandHandler = char* (*)(const KvsParams* params, const KVS_SESSION_BLOCK* session);
// The handlers by command index; a null entry is a command without a handler (no reply).
extern KvsCommandHandler kvsCommandHandlers[KVS_CMD_COUNT];

// Parses and runs one request. 0 when a command ran, -1 on a parse error.
int handleKvsCommand(const char* text, const KVS_SESSION_BLOCK* session, int length);

// Writes the reply file (mode 0600, never over an existing file or link except the error file,
// which is replaced) and sends CLOUD_MSG 650 with its path on queue 1004. 0 when sent. A reply
// waits for room in a full queue (KvsDataSendSure) unless it is droppable (a progress step).
int KvsJsonSend(int command, const char* session, const char* reply, bool droppable = false);
// Builds the reply path for a command index and a microseconds value into out (256 bytes).
void KvsReplyPath(int command, long usec, char* out, size_t size);

// The reply kept until a recording has started or stopped; a newer one replaces it.
void KvsSetPendingReply(int command, const char* session, char* reply);
int KvsSendPendingReply();
bool KvsHasPendingReply();

// Queue 1000, mtype 101, without waiting. 0 or -1.
int KvsSendMsgToDeviceCtrl(BBX_MSG* msg);

int GetMacID(char mac[18], char suffix[7]);
// Standard Base64 into a new buffer (*out, released with free()); returns its size with the NUL.
int base64_encode(const unsigned char* data, int length, char** out);
// Decodes, skipping characters outside the alphabet; never writes beyond capacity.
int base64_decode(const char* text, unsigned char* out, int capacity);
int createDeviceId(char* out, const char* text, int size);
