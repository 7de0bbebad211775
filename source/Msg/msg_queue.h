// The eight System V message queues of dashctl: fixed keys, one message type per queue, and
// the thin transport every unit uses (open, send and receive without waiting, and a wait for a
// message that leaves it queued).
#pragma once

#include <sys/types.h>

#include <cstddef>

// Queue keys and the message type each queue's reader selects.
inline constexpr key_t MSG_KEY_DEVICE_CTRL = 1000;    // BBX_MSG, read by DeviceCtrl_Thread
inline constexpr key_t MSG_KEY_GUI_CTRL = 1001;       // BBX_MSG, read by GUICtrl_Thread
inline constexpr key_t MSG_KEY_AUDIO_CTRL = 1002;     // AUDIO_MSG, read by AudioCtrl_Thread
inline constexpr key_t MSG_KEY_CAPTURE = 1003;        // CAPTURE_MSG, read by CaptureService
inline constexpr key_t MSG_KEY_CLOUD = 1004;          // CLOUD_MSG, read by the cloud agent
inline constexpr key_t MSG_KEY_POWER_MANAGER = 1006;  // PM_MSG, the power manager's inbox
inline constexpr key_t MSG_KEY_WEB_SERVER = 1007;     // WEB_STATUS_MSG, read by the web-app server
inline constexpr key_t MSG_KEY_TMSG = 1008;           // TMSG, read by TmsgCtrl_Thread

inline constexpr long MSG_TYPE_DEVICE_CTRL = 101;
inline constexpr long MSG_TYPE_GUI_CTRL = 102;
inline constexpr long MSG_TYPE_AUDIO_CTRL = 103;
inline constexpr long MSG_TYPE_CAPTURE = 104;
inline constexpr long MSG_TYPE_CLOUD = 105;
inline constexpr long MSG_TYPE_POWER_MANAGER = 107;
inline constexpr long MSG_TYPE_WEB_SERVER = 108;
inline constexpr long MSG_TYPE_TMSG = 109;

// Only the owner's user (and group) may use a queue: the hub obeys format, reboot and reset
// requests from queue 1000, so other local users must not be able to write it.
inline constexpr int MSG_QUEUE_MODE = 0660;

// Opens (creating when missing) the queue with `key`. Returns its identifier, or -1 after
// logging "msgget failed(<unit>)" ("msgget failed" when unit is null). Queues are never removed.
int msg_queue_open(key_t key, const char* unit);

// Sends the message at `msg` (a long message type followed by `body_size` bytes) without
// waiting. Returns msgsnd's result: 0, or -1 when the queue is full, the identifier is bad
// or the type is not positive. Logs nothing; callers log with their own text.
int msg_queue_send(int qid, const void* msg, size_t body_size);

// Takes one message of type `mtype` into `msg` (room for a long and `body_size` bytes) without
// waiting; a longer message is truncated to the body size. Returns the body bytes received, or
// -1 when no message of that type is waiting or the identifier is bad.
ssize_t msg_queue_receive(int qid, void* msg, size_t body_size, long mtype);

// Waits until a message of type `mtype` is on the queue and leaves it there: a reader then takes
// it with msg_queue_receive once it is ready to act on it, so nothing it must do first (claim
// an output, see a doze end) can fall between the take and the act. Returns 0 when a message
// waits, 1 when the message was empty (no body; the wait cannot leave such a one and took it),
// -1 with errno EINTR when a handled signal ends the wait, -1 for a bad queue.
int msg_queue_wait(int qid, long mtype);

// Number of messages waiting on the queue (any type), or -1 when its status cannot be read.
int msg_queue_waiting(int qid);
