// The test port over the box's queues: each command is relayed once, a short body is not.
#include "Tmsg/TmsgCtrl.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>
#include <vector>

#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"

namespace {

// Receives until no message of the capture type is left, so the same helper clears leftovers
// before the test and collects what was relayed.
std::vector<CAPTURE_MSG_DATA> drain_capture(int qid) {
  std::vector<CAPTURE_MSG_DATA> out;
  CAPTURE_MSG m;
  while (msg_queue_receive(qid, &m, sizeof m.usrData, MSG_TYPE_CAPTURE) >= 0)
    out.push_back(m.usrData);
  return out;
}

// `size` is the body length given to msgsnd, so a value below sizeof(TMSG_DATA) sends a cut-off
// record. The zeroed buffer keeps each copied word terminated.
void send_words(int q, std::initializer_list<const char*> words, size_t size) {
  TMSG m;
  std::memset(&m, 0, sizeof m);
  m.mtype = MSG_TYPE_TMSG;
  int i = 0;
  for (const char* w : words) std::strncpy(m.usrData.word[i++], w, TMSG_WORD_SIZE - 1);
  ASSERT_EQ(msgsnd(q, &m, size, IPC_NOWAIT), 0);
}

TEST(TmsgPort, ShortBodiesAreNotRelayedAgain) {
  const int q = msg_queue_open(MSG_KEY_TMSG, "test");
  const int cap = msg_queue_open(MSG_KEY_CAPTURE, "test");
  // System V queues outlive the process that filled them, so old commands would spoil the count
  // below.
  drain_capture(cap);
  CAPTURE_MSG out;
  std::memset(&out, 0, sizeof out);
  out.mtype = MSG_TYPE_CAPTURE;

  send_words(q, {"rtsp", "vod", "start", "demo_mp4"}, sizeof(TMSG_DATA));
  send_words(q, {"rtsp"}, 14);  // the ID and one word: not a whole command
  send_words(q, {}, 0);
  send_words(q, {"rtsp", "start"}, sizeof(TMSG_DATA));
  // A short body still counts as a message taken, hence four times true; the fifth poll finds the
  // queue empty.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tmsg_pass(q, out)) << i;
  EXPECT_FALSE(tmsg_pass(q, out));

  auto sent = drain_capture(cap);
  ASSERT_EQ(sent.size(), 2u) << "673 once, then 659";
  EXPECT_EQ(sent[0].msg_id, 673);
  EXPECT_EQ(sent[0].app.action, 4);
  // "rtsp start" sets no action itself; the 4 comes from the earlier "demo_mp4".
  EXPECT_EQ(sent[1].msg_id, 659);
  EXPECT_EQ(sent[1].app.action, 4) << "the request block carries over to later commands";
}

}  // namespace
