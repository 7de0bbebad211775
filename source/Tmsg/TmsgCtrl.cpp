// TmsgCtrl_Thread: relays the test tool's commands of queue 1008 to CaptureService.
#include "Tmsg/TmsgCtrl.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Status/status.h"
#include "Tmsg/tmsg_command.h"
#include "dashcam/log.h"

static_assert(TMSG_WORD_LEN == TMSG_WORD_SIZE);

namespace {

// The port polls; a short sleep between empty polls keeps it from taking a whole core.
constexpr useconds_t TMSG_POLL_SLEEP_US = 10 * 1000;

void tmsg_act(CAPTURE_MSG& out, const TMSG_DATA& in) {
  char words[TMSG_WORDS][TMSG_WORD_LEN];
  std::memcpy(words, in.word, sizeof words);
  if (!tmsg_words_valid(words)) {
    BBX_ERR("Tmsg malformed message ignored\n");
    return;
  }
  std::printf("Tmsg [%s] [%s] [%s] [%s] [%s]\n", words[0], words[1], words[2], words[3],
              words[4]);
  const TmsgAction a = tmsg_decode(words);
  if (a.command == 0) return;
  const int capture = msg_queue_open(MSG_KEY_CAPTURE, "TmsgCtrl");
  if (a.request_value) out.usrData.app.request_value = a.request_value;
  if (a.request_action) out.usrData.app.action = a.request_action;
  if (a.wifi_stop) devicestatus.mWiFiStatus = 0;
  out.usrData.msg_id = a.command;
  if (msg_queue_send(capture, &out, sizeof out.usrData) < 0) BBX_ERR("Send msg - failed\n");
}

}  // namespace

bool tmsg_pass(int q, CAPTURE_MSG& out) {
  // A fresh buffer per message, and only a whole record is acted on: a short body would
  // otherwise repeat the words of the previous command.
  TMSG in;
  std::memset(&in, 0, sizeof in);
  const ssize_t n = msg_queue_receive(q, &in, sizeof in.usrData, MSG_TYPE_TMSG);
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof in.usrData) {
    BBX_ERR("Tmsg short message ignored (%d bytes)\n", static_cast<int>(n));
    return true;
  }
  tmsg_act(out, in.usrData);
  return true;
}

void* TmsgCtrl_Thread(void*) {
  const int q = msg_queue_open(MSG_KEY_TMSG, "TmsgCtrl");
  // One command buffer for the life of the thread: its CapConfig stays zero and the values
  // written into its request block carry over to later commands.
  CAPTURE_MSG out;
  std::memset(&out, 0, sizeof out);
  out.mtype = MSG_TYPE_CAPTURE;
  for (;;) {
    if (!tmsg_pass(q, out)) usleep(TMSG_POLL_SLEEP_US);
  }
  return nullptr;
}

int StartTmsgCtrl() {
  pthread_t tid;
  int rc = pthread_create(&tid, nullptr, TmsgCtrl_Thread, nullptr);
  if (rc != 0)
    std::printf("Error TmsgCtrl Thread creation - failed [%d]\n", rc);
  else
    pthread_detach(tid);
  return 0;
}
