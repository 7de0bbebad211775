/*
 * Runs a Bluetooth LE GATT server on its own thread and lets other threads drive it by commands.
 * gatt_run() opens the listening socket and a wake-up socket pair, then loops. A CSM_ call fills a
 * GattCommand, submit() queues it and writes a byte, and gatt_cmd_handler() runs it on the loop.
 * Client PDUs go from conn_readable() to the AttServer, whose attribute reads and writes reach the
 * application through gatt_server_cb; send_response() brings answers back. The context belongs to
 * the loop thread, while cmdMutex guards the queue. The advertising functions work separately, on
 * the caller's thread.
 */
#include "gatt/bt_gatt_server.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/l2cap.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gatt/att_server.h"
#include "gatt/gatt_db.h"

BtGattCallbacks* gatt_server_cb = nullptr;
// bt_gatt_server_init() runs its start script through this pointer, so a replacement must be in
// place before that call.
int (*gatt_shell)(const char* cmd) = [](const char* cmd) { return std::system(cmd); };

namespace {

// The upper limit for negotiation; a new connection works with 23 until the client asks for more.
constexpr uint16_t kServerMtu = 517;
constexpr int kCreateWaitS = 5;  // the main loop comes up in milliseconds; give up after this

// --- queued commands ---------------------------------------------------------------------
// Held by its waiter and, while queued or running, by the main loop: the last one frees it, so
// a waiter that gave up never pulls a command out from under the main loop.
struct GattCommand {
  int id = 0;
  uint16_t opcode = 0;
  uint16_t done = 0;
  int result = -1;
  int argc = 0;
  intptr_t argv[8] = {};
  // 1 for a command run directly, 2 for a queued one. Once the command is queued, this count, done
  // and result are touched under cmdMutex.
  int refs = 0;
  // Copies of the caller's texts and bytes, owned with the command.
  std::string text;
  // argv can hold addresses inside text and data, so neither may change after argv is filled.
  std::vector<uint8_t> data;
};

// Guards the queue, its counter and the shared state of queued commands. It is not recursive, so
// it must be free while a handler runs.
std::mutex cmdMutex;
std::condition_variable cmdDone;  // waiters check their own command's done flag
GList* cmdList = nullptr;
int cmdCounter = 0;
// Tells whether mainloopTid means anything; while it is false, submit() refuses commands.
bool tidSet = false;
pthread_t mainloopTid{};
// Index 0 is the loop's reading end; callers write wake-up and exit bytes to index 1.
int commFds[2] = {-1, -1};
GattCmdHandler cmdHandler = nullptr;
// How long a waiter waits before it looks whether its command was taken at all. Atomic, as it is
// set without cmdMutex.
std::atomic<int> waitMs{2000};

void unref(GattCommand* c) {  // cmdMutex held
  if (--c->refs == 0) delete c;
}

int next_id() {  // cmdMutex held; skips 0
  if (++cmdCounter <= 0) cmdCounter = 1;
  return cmdCounter;
}

// --- the server context ----------------------------------------------------------------------
struct GattServerCtx {
  // Its destructor calls into db, so it must be reset while db exists; drop_connection() does this
  // before the context is deleted.
  std::unique_ptr<gatt::AttServer> att;
  gatt::Db db;
  int connFd = -1;
  int connWatch = 0;
  // Room for the 17 characters of a Bluetooth address and the terminator.
  char peer[18] = {};
  int transCounter = 0;
  // The request last handed to the application; -1 matches none, since numbering starts at 0.
  int curTransId = -1;
  unsigned pendingId = 0;
  uint8_t isRead = 0;
  uint8_t opcode = 0;
  gatt::MainLoop loop;
  int listenFd = -1;
};

GattServerCtx* ctx = nullptr;  // the main-loop thread's
std::atomic<bool> mainloopRunning{false};
pthread_t gattThread{};
// True from a successful pthread_create() until the join; meanwhile a second create is refused.
bool gattThreadJoinable = false;
// Posted once by each gatt_run(), whether start-up worked or failed, so the creator wakes either
// way.
sem_t readySem;
bool readySemMade = false;
std::atomic<int> readyResult{0};
std::string localTransport;

void print_uuid(const gatt::Uuid& u) {
  char text[40];
  gatt::uuid_text(u, text, sizeof text);
  std::printf("%s(): %s\n", __func__, text);
}

// --- database callbacks ----------------------------------------------------------------------
void attrib_read(bool isChar, gatt::Attribute& attr, unsigned id, uint16_t offset,
                 uint8_t opcode) {
  // Kept for send_response(), which finds the open request by its transaction id and needs the
  // database ticket and opcode to complete it.
  ctx->pendingId = id;
  ctx->isRead = 1;
  ctx->opcode = opcode;
  GattReadRequest req{};
  req.trans_id = ctx->transCounter++;
  ctx->curTransId = req.trans_id;
  req.handle = attr.handle;
  // For information: AttServer expects the whole value back and cuts the blob's part itself, so an
  // application that applied the offset too would skip bytes twice.
  req.offset = offset;
  // A read by type also arrives as ATT_READ_REQ, because AttServer passes that opcode to the
  // owner.
  if (opcode == gatt::ATT_READ_BLOB_REQ) {
    req.is_blob = true;
  } else if (opcode != gatt::ATT_READ_REQ) {
    std::printf("%s(): Unexpected opcode for read req\n", __func__);
  }
  auto slot = isChar ? gatt_server_cb->char_read_req_cb : gatt_server_cb->desc_read_req_cb;
  // req lives on this stack frame, so the callback must copy what it wants to keep.
  if (gatt_server_cb && slot) slot(&req);
}

// Hands a client's write to the application. The result is given before the callback runs, so the
// callback cannot refuse the value.
void attrib_write(bool isChar, gatt::Attribute& attr, unsigned id, uint16_t offset,
                  const uint8_t* value, size_t len, uint8_t opcode) {
  ctx->pendingId = id;
  ctx->isRead = 0;
  ctx->opcode = opcode;
  auto req = std::make_unique<GattWriteRequest>();
  std::memset(req.get(), 0, sizeof *req);
  req->trans_id = ctx->transCounter++;
  ctx->curTransId = req->trans_id;
  if (opcode == gatt::ATT_WRITE_REQ) req->need_rsp = true;
  else if (opcode != gatt::ATT_WRITE_CMD) std::printf("%s(): Unexpected opcode %d\n", __func__, opcode);
  if (len > sizeof req->data) {
    // Not reachable with an ATT MTU of 517; refused rather than cut.
    ctx->db.write_result(id, gatt::ATT_INVALID_VALUE_LENGTH);
    return;
  }
  // A request is answered so that the client can go on; a command gets no response, but its ticket
  // is finished too.
  if (opcode == gatt::ATT_WRITE_REQ || opcode == gatt::ATT_WRITE_CMD)
    ctx->db.write_result(id, gatt::ATT_OK);
  req->handle = attr.handle;
  req->offset = offset;
  std::memcpy(req->data, value, len);
  req->length = static_cast<int>(len);
  auto slot = isChar ? gatt_server_cb->char_write_req_cb : gatt_server_cb->desc_write_req_cb;
  // The request and its data are freed on return, so the callback has to copy them if it works on
  // them later.
  if (gatt_server_cb && slot) slot(req.get());
}

// --- the command handler ---------------------------------------------------------------------
gatt::Service* find_service_by_handle(int handle) {
  // Checked before the cast, which would turn 0x10001 into handle 1.
  return handle > 0 && handle <= 0xFFFF ? ctx->db.find_service(static_cast<uint16_t>(handle))
                                        : nullptr;
}

// Takes the UUID text, the primary flag and the number of handles. The new handle reaches the
// application through service_added_cb alone, on the loop thread and before the waiting caller
// gets its result.
int add_service(const intptr_t* a) {
  gatt::Uuid u;
  const char* text = reinterpret_cast<const char*>(a[0]);
  if (!gatt::uuid_parse(text, &u)) {
    std::printf("%s() ERROR: add service failed.\n", __func__);
    return -1;
  }
  std::printf("%s(): service uuid: %s\n", __func__, text);
  print_uuid(u);
  std::printf("%s(): num_handle = %d, primary: %s\n", __func__, int(a[2]), a[1] ? "yes" : "no");
  const uint16_t h = ctx->db.add_service(u, a[1] != 0, static_cast<int>(a[2]));
  if (h == 0) {
    std::printf("%s() ERROR: add service failed.\n", __func__);
    return -1;
  }
  if (gatt_server_cb && gatt_server_cb->service_added_cb) gatt_server_cb->service_added_cb(h);
  return 0;
}

// Takes the service handle, UUID text, properties and permissions. The characteristic gets read
// and write functions instead of a static value, so client access ends up in attrib_read() and
// attrib_write().
int add_char(const intptr_t* a) {
  gatt::Service* svc = find_service_by_handle(static_cast<int>(a[0]));
  if (svc == nullptr) {
    std::printf("%s(): no service found by %d\n", __func__, int(a[0]));
    return -1;
  }
  const char* text = reinterpret_cast<const char*>(a[1]);
  gatt::Uuid u;
  if (!gatt::uuid_parse(text, &u)) return -1;
  const auto perms = static_cast<uint32_t>(a[3]);
  // Both functions are set whatever the permissions are; AttServer checks perms before it calls
  // either.
  gatt::Attribute* v = ctx->db.add_char(
      *svc, u, perms, static_cast<uint8_t>(a[2]),
      [](gatt::Attribute& at, unsigned id, uint16_t off, uint8_t op) {
        attrib_read(true, at, id, off, op);
      },
      [](gatt::Attribute& at, unsigned id, uint16_t off, const uint8_t* val, size_t len,
         uint8_t op) { attrib_write(true, at, id, off, val, len, op); });
  if (v == nullptr) return -1;
  std::printf("%s(): Permission of characteristic at handle %u is 0x%08x\n", __func__,
              unsigned(v->handle), perms);
  // text points into the command, so it is valid during the callback and not after it.
  if (gatt_server_cb && gatt_server_cb->char_added_cb) gatt_server_cb->char_added_cb(text, v->handle);
  return 0;
}

// Like add_char(), but without properties, which puts the permissions in slot 2; false sends
// client access to the descriptor callbacks.
int add_desc(const intptr_t* a) {
  gatt::Service* svc = find_service_by_handle(static_cast<int>(a[0]));
  if (svc == nullptr) {
    std::printf("%s(): No service found by %d\n", __func__, int(a[0]));
    return -1;
  }
  gatt::Uuid u;
  if (!gatt::uuid_parse(reinterpret_cast<const char*>(a[1]), &u)) return -1;
  const auto perms = static_cast<uint32_t>(a[2]);
  gatt::Attribute* d = ctx->db.add_desc(
      *svc, u, perms,
      [](gatt::Attribute& at, unsigned id, uint16_t off, uint8_t op) {
        attrib_read(false, at, id, off, op);
      },
      [](gatt::Attribute& at, unsigned id, uint16_t off, const uint8_t* val, size_t len,
         uint8_t op) { attrib_write(false, at, id, off, val, len, op); });
  if (d == nullptr) return -1;
  std::printf("%s(): Permission of desc at handle %u is %08x\n", __func__, unsigned(d->handle),
              perms);
  if (gatt_server_cb && gatt_server_cb->desc_added_cb) gatt_server_cb->desc_added_cb(d->handle);
  return 0;
}

int send_response(const intptr_t* a) {
  const int trans = static_cast<int>(a[0]);
  std::printf("%s(): send rsp for handle: %u\n", __func__, unsigned(a[2]));
  std::printf("%s(): response status: %u\n", __func__, unsigned(a[1]));
  // Without this test an answer to request 7 that comes after request 8 has started would be sent
  // as the value of 8.
  if (trans != ctx->curTransId) {
    std::printf("%s() WARN: Wrong trans id: trans_id = %d, cur_trans_id = %d\n", __func__, trans,
                ctx->curTransId);
    return -1;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(a[3]);
  const int len = static_cast<int>(a[4]);
  switch (ctx->opcode) {
    case gatt::ATT_READ_REQ:
    case gatt::ATT_READ_BLOB_REQ:
      std::printf(ctx->opcode == gatt::ATT_READ_REQ ? "%s(): read rsp\n" : "%s(): read blob rsp\n",
                  __func__);
      // data is the command's own copy and lives until the handler returns. A negative length
      // counts as empty.
      ctx->db.read_result(ctx->pendingId, gatt::ATT_OK, data, len > 0 ? size_t(len) : 0);
      break;
    case gatt::ATT_WRITE_REQ:
      std::printf("%s(): write rsp\n", __func__);
      ctx->db.write_result(ctx->pendingId, gatt::ATT_OK);
      break;
    default:
      std::printf("%s(): Unexpected opcode for response pdu %u\n", __func__, unsigned(ctx->opcode));
  }
  return 0;
}

// Without a client, or when the send fails, the error is printed and the result is still 0, so a
// caller cannot take success for delivery.
int send_indication(const intptr_t* a) {
  const int handle = static_cast<int>(a[0]);
  const bool ind = a[1] != 0;
  const auto* data = reinterpret_cast<const uint8_t*>(a[2]);
  const size_t len = a[3] > 0 ? size_t(a[3]) : 0;
  std::printf("%s(): send %s for handle: %d\n", __func__, ind ? "indication" : "notification",
              handle);
  bool ok = false;
  if (ctx->att) {
    if (ind) {
      // Runs when the client confirms; until then AttServer refuses a further indication.
      ok = ctx->att->indicate(static_cast<uint16_t>(handle), data, len, [] {
        if (gatt_server_cb && gatt_server_cb->ind_conf_cb) gatt_server_cb->ind_conf_cb(nullptr);
      });
    } else {
      ok = ctx->att->notify(static_cast<uint16_t>(handle), data, len);
    }
  }
  if (!ok)
    std::printf(ind ? "%s() ERROR: Failed to initiate indication\n"
                    : "%s() ERROR: Failed to initiate notification\n",
                __func__);
  return 0;
}

// --- connection ------------------------------------------------------------------------------
void drop_connection() {
  // The watch and the AttServer's send function both use connFd, so they go before it is closed
  // and its number can be reused. With no connection, these steps do nothing.
  if (ctx->connWatch) ctx->loop.remove(ctx->connWatch);
  ctx->connWatch = 0;
  ctx->att.reset();
  if (ctx->connFd >= 0) close(ctx->connFd);
  ctx->connFd = -1;
}

void att_disconnect_cb(int err) {
  std::printf("%s(): Device disconnected: %s\n\n", __func__, std::strerror(err));
  // Dropped before the callback, so the application is told when the connection is already gone.
  // The callback's 1 means disconnected, 0 connected.
  drop_connection();
  if (gatt_server_cb && gatt_server_cb->connection_cb) gatt_server_cb->connection_cb(1);
}

void conn_readable(int fd, short revents) {
  // Both transports are SEQPACKET, so one recv() gives one whole PDU, and 1024 bytes hold the
  // largest at MTU 517.
  uint8_t buf[1024];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    ctx->att->handle(buf, static_cast<size_t>(n));
    return;
  }
  // Nothing to read without a hang-up is a false alarm; with one, the connection is finished
  // whatever recv() says.
  if (n < 0 && (errno == EAGAIN || errno == EINTR) && !(revents & (POLLHUP | POLLERR))) return;
  // A return of 0 is the peer closing and sets no errno, so ECONNRESET stands in as the reason.
  att_disconnect_cb(n == 0 ? ECONNRESET : errno);
}

void server_listen_cb(int fd, short revents) {
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    ctx->loop.remove(ctx->listenFd);
    return;
  }
  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  const int conn = accept4(fd, reinterpret_cast<sockaddr*>(&addr), &alen, SOCK_CLOEXEC);
  if (conn < 0) {
    std::printf("%s() ERROR: Accept failed\n", __func__);
    return;
  }
  // A local socket peer has no Bluetooth address, so a zero one is noted.
  if (addr.ss_family == AF_BLUETOOTH) {
    ba2str(&reinterpret_cast<sockaddr_l2*>(&addr)->l2_bdaddr, ctx->peer);
  } else {
    std::snprintf(ctx->peer, sizeof ctx->peer, "00:00:00:00:00:00");
  }
  std::printf("%s(): Connect from %s\n", __func__, ctx->peer);
  // A new connection replaces the one before.
  drop_connection();
  // A replaced client is not reported with 1; the application just sees another 0.
  if (gatt_server_cb && gatt_server_cb->connection_cb) gatt_server_cb->connection_cb(0);
  ctx->connFd = conn;
  // The lambda keeps its own copy of the descriptor. MSG_DONTWAIT stops a slow client from holding
  // up the loop, MSG_NOSIGNAL keeps a vanished one from raising SIGPIPE, and a partial send counts
  // as failed.
  ctx->att = std::make_unique<gatt::AttServer>(
      ctx->db, kServerMtu, [conn](const uint8_t* pdu, size_t len) {
        return send(conn, pdu, len, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(len);
      });
  ctx->connWatch = ctx->loop.add(conn, POLLIN, conn_readable);
}

// --- main loop side of the command queue -------------------------------------------------------
void btgatt_run_command() {
  // The context and database have no lock of their own; running commands on this one thread is
  // what protects them.
  if (!pthread_equal(pthread_self(), mainloopTid)) {
    std::printf("%s() ERROR: Run in the wrong context, mainloop tid:%lu, self:%lu\n", __func__,
                static_cast<unsigned long>(mainloopTid), static_cast<unsigned long>(pthread_self()));
    return;
  }
  GattCommand* c = nullptr;
  {
    // The lock is released before the handler runs, because its callbacks may call CSM_ functions,
    // which take cmdMutex again in submit().
    std::lock_guard<std::mutex> lk(cmdMutex);
    if (cmdList == nullptr) return;  // withdrawn by a waiter that gave up
    c = static_cast<GattCommand*>(cmdList->data);
    cmdList = g_list_delete_link(cmdList, cmdList);
  }
  // The list's reference is the main loop's now.
  const int r = cmdHandler ? cmdHandler(c->opcode, c->argc, c->argv) : -1;
  std::lock_guard<std::mutex> lk(cmdMutex);
  // Written under the lock, so a waiter sees done and result together. All waiters are woken,
  // since one chosen at random might be waiting for another command.
  c->result = r;
  c->done = 1;
  cmdDone.notify_all();
  unref(c);
}

// One byte stands for one queued command, so one is read and one is run. If A was withdrawn and B
// queued after it, A's byte runs B and B's byte finds an empty list.
void gatt_thread_woken_cb(int fd, short revents) {
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    std::printf("%s() ERROR: Events error\n", __func__);
    ctx->loop.quit();
    return;
  }
  char b = 0;
  if (read(fd, &b, 1) != 1) {
    if (errno == EAGAIN) return;
    std::printf("%s() ERROR: Read channel error\n", __func__);
    ctx->loop.quit();
    return;
  }
  // The exit byte queues behind earlier wake-up bytes, so commands sent before it are run first.
  if (b == 'e') {
    std::printf("%s(): Received bta thread exit code\n", __func__);
    ctx->loop.quit();
    return;
  }
  btgatt_run_command();
}

void ready(int result) {
  // Stored before the post, so the creator reads the right result when it wakes.
  readyResult = result;
  sem_post(&readySem);
}

// Owns the context from the moment the thread starts and deletes it on each way out.
void* gatt_run(void* arg) {
  auto* c = static_cast<GattServerCtx*>(arg);
  pthread_setname_np(pthread_self(), "BtMainLoop");
  // exchange() sets the flag and tells whether it was set before, which lets one loop in at a
  // time; ctx and commFds exist once for all.
  if (mainloopRunning.exchange(true)) {
    std::printf("%s() ERROR: mainloop has been alread running\n", __func__);
    delete c;
    ready(-1);
    return nullptr;
  }
  // A failure is noticed further down, where it shares the clean-up of a failed loop.add().
  c->listenFd = l2cap_le_att_listen();
  int fds[2];
  // Non-blocking at both ends: an empty read cannot stall the loop, and a full buffer cannot stall
  // a caller that holds cmdMutex.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0) {
    std::printf("%s() ERROR: Couldn't create paired sockets\n", __func__);
    if (c->listenFd >= 0) close(c->listenFd);
    delete c;
    mainloopRunning = false;
    ready(-1);
    return nullptr;
  }
  ctx = c;
  // Thread id, descriptors and handler are registered before ready(0), so a command sent right
  // after gatt_thread_create() returns finds all three.
  gatt_set_bta_mainloop_id(pthread_self());
  gatt_set_bta_cmd_fd(fds);
  gatt_bta_register_handler(gatt_cmd_handler);
  bool ok = true;
  if (c->listenFd < 0 || c->loop.add(c->listenFd, POLLIN, server_listen_cb) == 0) {
    std::printf("%s() ERROR: Failed to add listen socket\n\n", __func__);
    ok = false;
  }
  if (ok && c->loop.add(fds[0], POLLIN, gatt_thread_woken_cb) == 0) {
    std::printf("%s() ERROR: Failed to install command handler\n\n", __func__);
    ok = false;
  }
  if (ok) {
    std::printf("%s(): wake up main thread\n", __func__);
    // Posted before run(), which does not return until the loop quits. A command arriving in
    // between waits in the list, and its byte in the socket.
    ready(0);
    c->loop.run();
  } else {
    ready(-1);
  }
  {
    // A command still queued at this point is not run; its own waiter withdraws it when its time
    // is up.
    std::lock_guard<std::mutex> lk(cmdMutex);
    tidSet = false;  // callers stop queueing from here on
  }
  close(fds[0]);  // the callers' end is closed after the join (bt_gatt_server_deinit)
  if (c->listenFd >= 0) close(c->listenFd);
  // Works through ctx, so ctx is cleared and deleted afterwards.
  drop_connection();
  ctx = nullptr;
  delete c;
  // Comes after the context is gone, so a new loop cannot have its ctx overwritten by this one.
  mainloopRunning = false;
  return nullptr;
}

// Runs a command on the loop thread and returns the handler's result, or -1. The unique_ptr gives
// the command up, as refs now decides who deletes it. The caller blocks for up to waitMs while the
// command is queued, and without limit once it is running.
int submit(std::unique_ptr<GattCommand> owned) {
  GattCommand* c = owned.release();
  c->refs = 1;
  const int r = [&] {
    {
      std::unique_lock<std::mutex> lk(cmdMutex);
      if (!tidSet) {
        std::printf("%s() ERROR: Please set bluetooth thread id\n", "gatt_bta_submit_command_wait");
        unref(c);
        return -1;
      }
      // Called from a slot callback on the main loop itself: no queue, or it would deadlock.
      if (pthread_equal(pthread_self(), mainloopTid)) {
        // The handler may call back into the application, and that into submit() again; holding
        // the mutex here would deadlock the thread with itself.
        lk.unlock();
        std::printf("%s(): Calling api directly\n", "gatt_bta_submit_command_wait");
        const int res = cmdHandler ? cmdHandler(c->opcode, c->argc, c->argv) : -1;
        lk.lock();
        unref(c);
        return res;
      }
      c->id = next_id();
      // One reference for this waiter and one for the list, which passes to the main loop when it
      // takes the command.
      c->refs = 2;
      cmdList = g_list_append(cmdList, c);
      const char x = 'x';
      // Sent after the append and under the lock: the loop wakes, waits for cmdMutex and then
      // finds the command in the list.
      if (send(commFds[1], &x, 1, MSG_NOSIGNAL) != 1) {
        std::printf("%s() ERROR: Couldn't wake up bluetooth thread\n",
                    "gatt_bta_submit_command_wait");
        cmdList = g_list_remove(cmdList, c);
        // The list's reference and then the waiter's, which deletes the command.
        unref(c);
        unref(c);
        return -1;
      }
      for (;;) {
        // The waiters share cmdDone, so a wake-up may be meant for another command; the predicate
        // sends this one back to waiting for the time left.
        if (cmdDone.wait_for(lk, std::chrono::milliseconds(waitMs.load()),
                             [&] { return c->done == 1; })) {
          const int res = c->result;
          unref(c);
          return res;
        }
        std::printf("%s() ERROR: Poll timeout, %04x\n", "gatt_bta_submit_command_wait",
                    unsigned(c->opcode));
        // Still queued: withdrawn, never run, and -1 says so.
        if (g_list_find(cmdList, c) != nullptr) {
          cmdList = g_list_remove(cmdList, c);
          unref(c);
          unref(c);
          return -1;
        }
        // Taken: the main loop runs it right now. Its result is waited for, so that -1 never
        // stands for a command that ran (a caller may then send it again).
        cmdDone.wait(lk, [&] { return c->done == 1; });
        const int res = c->result;
        unref(c);
        return res;
      }
    }
  }();
  return r;
}

std::unique_ptr<GattCommand> make_cmd(uint16_t opcode, int argc) {
  auto c = std::make_unique<GattCommand>();
  c->opcode = opcode;
  c->argc = argc;
  return c;
}

// Turns the handler's results into the CSM_ convention: 0 or more becomes 1, and a negative result
// becomes 0.
int csm_result(int r, const char* name, uint16_t opcode) {
  if (r >= 0) return 1;
  std::printf("%s() ERROR: Run %04x command failed, %d\n", name, unsigned(opcode), r);
  return 0;
}

}  // namespace

// --- public command API ---------------------------------------------------------------------

void gatt_set_command_wait_ms(int ms) { waitMs = ms; }

// From this call on submit() accepts commands and treats tid as the loop thread. A zero id leaves
// the previous setting in place.
void gatt_set_bta_mainloop_id(pthread_t tid) {
  if (tid == pthread_t{}) {
    std::printf("%s() ERROR: Invalid thread id 0\n", __func__);
    return;
  }
  std::lock_guard<std::mutex> lk(cmdMutex);
  mainloopTid = tid;
  tidSet = true;
}

// Descriptors set earlier are not closed here: gatt_run() closes the reading end and
// gatt_thread_quit() the writing end.
void gatt_set_bta_cmd_fd(const int fds[2]) {
  std::lock_guard<std::mutex> lk(cmdMutex);
  commFds[0] = fds[0];
  commFds[1] = fds[1];
  std::printf("%s(): gatt_commfds %d %d\n", __func__, fds[0], fds[1]);
}

void gatt_bta_register_handler(GattCmdHandler handler) {
  std::lock_guard<std::mutex> lk(cmdMutex);
  cmdHandler = handler;
}

// Pointers in argv are passed on without copying what they point to. The caller need keep that
// alive just until this returns, as submit() leaves no queued or running command behind. Arguments
// after the eighth are dropped.
int gatt_bta_submit_command_wait(uint16_t opcode, int argc, const intptr_t* argv) {
  auto c = make_cmd(opcode, argc);
  for (int i = 0; i < argc && i < 8; ++i) c->argv[i] = argv[i];
  return submit(std::move(c));
}

// Runs on the loop thread, and a negative result means failure. argc is not looked at: each
// command reads the fixed argv slots that its CSM_ function fills, so both sides must change
// together.
int gatt_cmd_handler(uint16_t opcode, int /*argc*/, const intptr_t* a) {
  if (ctx == nullptr) return -1;
  switch (opcode) {
    case GATT_CMD_ADD_SERVICE: return add_service(a);
    case GATT_CMD_ADD_CHAR: return add_char(a);
    case GATT_CMD_ADD_DESC: return add_desc(a);
    case GATT_CMD_START_SERVICE:
    case GATT_CMD_STOP_SERVICE: {
      gatt::Service* svc = find_service_by_handle(static_cast<int>(a[0]));
      if (svc == nullptr) {
        std::printf("%s(): no service found by %d\n", __func__, int(a[0]));
        return -1;
      }
      // Stopping clears the flag and leaves the service and its handles in the database, so it can
      // be started again.
      svc->active = opcode == GATT_CMD_START_SERVICE;
      return 0;
    }
    case GATT_CMD_SEND_RESPONSE: return send_response(a);
    case GATT_CMD_SEND_INDICATION: return send_indication(a);
    case GATT_CMD_DELETE_SERVICE:
      return ctx->db.remove_service(static_cast<uint16_t>(a[0])) ? 0 : -1;
    // This ends the loop but does not join the thread; gatt_thread_quit() is still needed before
    // another gatt_thread_create().
    case GATT_CMD_QUIT:
      if (!mainloopRunning) {
        std::printf("%s(): mainloop is not running\n", __func__);
        return 0;
      }
      ctx->loop.quit();
      return 0;
    default:
      std::printf("%s() ERROR: Unknown bta command %04x\n", __func__, unsigned(opcode));
      return -1;
  }
}

int CSM_addService(const char* uuid, bool primary, int num_handles) {
  auto c = make_cmd(GATT_CMD_ADD_SERVICE, 3);
  c->text = uuid ? uuid : "";
  // Taken after text has its final content, as a later assignment could move the buffer. Handing
  // on the unique_ptr leaves the command at its heap address, so the pointer holds.
  c->argv[0] = reinterpret_cast<intptr_t>(c->text.c_str());
  c->argv[1] = primary;
  c->argv[2] = num_handles;
  return csm_result(submit(std::move(c)), __func__, GATT_CMD_ADD_SERVICE);
}

// service_handle is the one service_added_cb reported. The characteristic's own handle arrives
// through char_added_cb before this returns 1.
int CSM_addChar(int service_handle, const char* uuid, uint8_t props, uint32_t perms) {
  auto c = make_cmd(GATT_CMD_ADD_CHAR, 4);
  c->text = uuid ? uuid : "";
  c->argv[0] = service_handle;
  c->argv[1] = reinterpret_cast<intptr_t>(c->text.c_str());
  c->argv[2] = props;
  // Where intptr_t has 32 bits a set top bit makes this negative; add_char() casts back to
  // uint32_t and gets the same bits.
  c->argv[3] = static_cast<intptr_t>(perms);
  return csm_result(submit(std::move(c)), __func__, GATT_CMD_ADD_CHAR);
}

int CSM_addDesc(int service_handle, const char* uuid, uint32_t perms) {
  auto c = make_cmd(GATT_CMD_ADD_DESC, 3);
  c->text = uuid ? uuid : "";
  c->argv[0] = service_handle;
  c->argv[1] = reinterpret_cast<intptr_t>(c->text.c_str());
  c->argv[2] = static_cast<intptr_t>(perms);
  return csm_result(submit(std::move(c)), __func__, GATT_CMD_ADD_DESC);
}

namespace {
// The name is passed in because __func__ here would put this helper in the error message instead
// of the public function.
int csm_handle_only(uint16_t op, int handle, const char* name) {
  auto c = make_cmd(op, 1);
  c->argv[0] = handle;
  return csm_result(submit(std::move(c)), name, op);
}
}  // namespace

int CSM_startService(int h) { return csm_handle_only(GATT_CMD_START_SERVICE, h, __func__); }
int CSM_stopService(int h) { return csm_handle_only(GATT_CMD_STOP_SERVICE, h, __func__); }
int CSM_deleteService(int h) { return csm_handle_only(GATT_CMD_DELETE_SERVICE, h, __func__); }

int CSM_sendResponse(int trans_id, int status, int handle, const uint8_t* data, int length,
                     int offset) {
  auto c = make_cmd(GATT_CMD_SEND_RESPONSE, 6);
  // Null data or a length of 0 or less leaves the copy empty, and the answer then carries an empty
  // value.
  if (data != nullptr && length > 0) c->data.assign(data, data + length);
  c->argv[0] = trans_id;
  c->argv[1] = status;
  c->argv[2] = handle;
  c->argv[3] = reinterpret_cast<intptr_t>(c->data.data());
  c->argv[4] = static_cast<intptr_t>(c->data.size());
  c->argv[5] = offset;
  return csm_result(submit(std::move(c)), __func__, GATT_CMD_SEND_RESPONSE);
}

int CSM_sendIndication(int handle, bool indication, const uint8_t* data, int length) {
  auto c = make_cmd(GATT_CMD_SEND_INDICATION, 4);
  if (data != nullptr && length > 0) c->data.assign(data, data + length);
  c->argv[0] = handle;
  c->argv[1] = indication;
  c->argv[2] = reinterpret_cast<intptr_t>(c->data.data());
  // The copy's size rather than length: null data with a length of 5 is passed on as 0 bytes.
  c->argv[3] = static_cast<intptr_t>(c->data.size());
  return csm_result(submit(std::move(c)), __func__, GATT_CMD_SEND_INDICATION);
}

// --- life cycle ------------------------------------------------------------------------------

int gatt_thread_create() {
  if (gattThreadJoinable) return -1;
  auto* c = new (std::nothrow) GattServerCtx;
  if (c == nullptr) return -1;
  // Made once and kept for later starts, with a count of 0 so that the creator waits for the new
  // thread's post.
  if (!readySemMade) {
    if (const int r = sem_init(&readySem, 0, 0); r != 0) {
      delete c;
      return r;
    }
    readySemMade = true;
  }
  if (const int r = pthread_create(&gattThread, nullptr, gatt_run, c); r != 0) {
    // No thread took the context over, so it is still this function's to delete. pthread_create()
    // returns its error instead of setting errno, and that code is passed on.
    delete c;
    return r;
  }
  gattThreadJoinable = true;
  timespec until{};
  // sem_timedwait() takes an absolute CLOCK_REALTIME time, so retrying after a signal does not
  // lengthen the wait.
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kCreateWaitS;
  int w;
  while ((w = sem_timedwait(&readySem, &until)) != 0 && errno == EINTR) {
  }
  if (w != 0 || readyResult != 0) {
    // The loop never came up (no socket, no listening socket): the creator is told, not hung.
    if (w != 0) gatt_thread_quit();
    else bt_gatt_server_deinit();
    return -1;
  }
  std::printf("%s(): stack running\n", "bt_gatt_server_init");
  return 0;
}

// Asks the loop to end and waits for its thread. Called on the loop thread itself, from a
// callback, it just sends the exit byte, as a thread cannot join itself; another thread must call
// it again to join.
void gatt_thread_quit() {
  int fd;
  {
    std::lock_guard<std::mutex> lk(cmdMutex);
    fd = commFds[1];
  }
  const char e = 'e';
  // If the loop has already ended, this send fails without raising SIGPIPE, and the join below
  // still collects the thread.
  if (fd >= 0 && send(fd, &e, 1, MSG_NOSIGNAL) != 1)
    std::printf("%s() ERROR: Couldn't send exit code, %s\n", __func__, std::strerror(errno));
  if (gattThreadJoinable && !pthread_equal(pthread_self(), gattThread)) {
    pthread_join(gattThread, nullptr);
    gattThreadJoinable = false;
    // Taken after the join, because the ending thread needs cmdMutex to clear tidSet and would
    // otherwise never finish.
    std::lock_guard<std::mutex> lk(cmdMutex);
    if (commFds[1] >= 0) close(commFds[1]);
    // Index 0 was closed by gatt_run(); with -1 in place, another quit sends and closes nothing.
    commFds[0] = commFds[1] = -1;
  }
}

int bt_gatt_server_init(BtGattCallbacks* callbacks) {
  // Run before the thread starts, since that thread opens the Bluetooth socket straight away.
  gatt_shell("/etc/bluetooth/bt_init.sh ble_start");
  // Set before the loop can call back. The pointer is kept, not the struct's content, so the
  // callbacks must outlive the server.
  gatt_server_cb = callbacks;
  return gatt_thread_create();
}

void bt_gatt_server_deinit() { gatt_thread_quit(); }

// The record forms unpack their fields for the CSM_ functions and return as those do, 1 for
// success and 0 for failure, whereas bt_gatt_server_init() returns 0 for success.
int bt_gatt_server_add_service(const BtGattServiceRec* r) {
  return CSM_addService(r->uuid, r->primary, r->num_handles);
}
int bt_gatt_server_add_char(const BtGattCharRec* r) {
  return CSM_addChar(r->service_handle, r->uuid, r->props, r->perms);
}
int bt_gatt_server_add_desc(const BtGattDescRec* r) {
  return CSM_addDesc(r->service_handle, r->uuid, r->perms);
}
int bt_gatt_server_start_service(int h) { return CSM_startService(h); }
int bt_gatt_server_stop_service(int h) { return CSM_stopService(h); }
int bt_gatt_server_delete_service(int h) { return CSM_deleteService(h); }
int bt_gatt_server_send_response(const BtGattResponseRec* r) {
  return CSM_sendResponse(r->trans_id, r->status, r->handle, r->data, r->length, r->offset);
}
int bt_gatt_server_send_notification(const BtGattNotifyRec* r) {
  return CSM_sendIndication(r->handle, false, r->data, r->length);
}
int bt_gatt_server_send_indication(const BtGattNotifyRec* r) {
  return CSM_sendIndication(r->handle, true, r->data, r->length);
}

// --- transport -------------------------------------------------------------------------------

void gatt_use_local_transport(const char* path) { localTransport = path ? path : ""; }

// Returns a listening descriptor that the caller must close, or -1 with nothing left open. The
// local and the Bluetooth socket are both SEQPACKET, so the code behind them sees the same PDU
// boundaries.
int l2cap_le_att_listen() {
  if (!localTransport.empty()) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too: the copy below leaves out the terminating zero
    // and relies on one remaining from a{}.
    if (fd < 0 || localTransport.size() >= sizeof a.sun_path) {
      std::perror("Failed to create L2CAP socket");
      if (fd >= 0) close(fd);
      return -1;
    }
    std::memcpy(a.sun_path, localTransport.c_str(), localTransport.size());
    // A socket file left by an earlier run would make bind() fail.
    unlink(a.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      std::printf("%s() ERROR: Failed to bind L2CAP socket\n", __func__);
      close(fd);
      return -1;
    }
    if (listen(fd, 10) < 0) {
      std::printf("%s() ERROR: Listening on socket failed\n", __func__);
      close(fd);
      return -1;
    }
    std::printf("%s(): Started listening on ATT channel\n", __func__);
    return fd;
  }
  const int fd = socket(PF_BLUETOOTH, SOCK_SEQPACKET | SOCK_CLOEXEC, BTPROTO_L2CAP);
  if (fd < 0) {
    std::perror("Failed to create L2CAP socket");
    return -1;
  }
  sockaddr_l2 a{};
  a.l2_family = AF_BLUETOOTH;
  a.l2_psm = 0;
  // Channel 4 is the fixed ATT channel of LE links, so no PSM is needed; htobs() gives Bluetooth's
  // little-endian order.
  a.l2_cid = htobs(4);
  a.l2_bdaddr_type = BDADDR_LE_PUBLIC;
  bdaddr_t any{};
  bacpy(&a.l2_bdaddr, &any);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    std::printf("%s() ERROR: Failed to bind L2CAP socket\n", __func__);
    close(fd);
    return -1;
  }
  // Low: the phone app connects without pairing.
  bt_security sec{};
  // Set before listen(), so incoming connections are accepted at this level.
  sec.level = BT_SECURITY_LOW;
  if (setsockopt(fd, SOL_BLUETOOTH, BT_SECURITY, &sec, sizeof sec) != 0) {
    std::printf("%s() ERROR: Failed to set L2CAP security level\n\n", __func__);
    close(fd);
    return -1;
  }
  if (listen(fd, 10) < 0) {
    std::printf("%s() ERROR: Listening on socket failed\n", __func__);
    close(fd);
    return -1;
  }
  std::printf("%s(): Started listening on ATT channel\n", __func__);
  return fd;
}

// --- advertising ------------------------------------------------------------------------------

namespace {

int hci_dev_open(int dev) { return hci_open_dev(dev); }
void hci_dev_close(int dd) { hci_close_dev(dd); }
// Waits up to timeout_ms for the controller. 0 means that it answered, not that it agreed: its
// one-byte verdict is in status, which the caller must check.
int hci_dev_request(int dd, uint16_t ogf, uint16_t ocf, const void* param, int plen,
                    uint8_t* status, int timeout_ms) {
  hci_request rq{};
  rq.ogf = ogf;
  rq.ocf = ocf;
  rq.cparam = const_cast<void*>(param);
  rq.clen = plen;
  rq.rparam = status;
  rq.rlen = 1;
  return hci_send_req(dd, &rq, timeout_ms) < 0 ? -1 : 0;
}
// Does not wait for the controller, so 0 says just that the command was handed over.
int hci_dev_send(int dd, uint16_t ogf, uint16_t ocf, const void* param, int plen) {
  return hci_send_cmd(dd, ogf, ocf, static_cast<uint8_t>(plen), const_cast<void*>(param)) < 0
             ? -1
             : 0;
}
void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

}  // namespace

HciOps hciOpsDefaults() { return {hci_dev_open, hci_dev_close, hci_dev_request, hci_dev_send, sleep_ms}; }
// enableAdv() and setAdvData() reach the adapter through this table; assigning another redirects
// them, and hciOpsDefaults() gives the real functions back.
HciOps hciOps = hciOpsDefaults();

void BleAdvDataBuild(uint8_t flags, const char* name, BleAdvData* out) {
  // setAdvData() sends the whole struct, so the bytes behind a short name must be zero rather than
  // stack leftovers.
  std::memset(out, 0, sizeof *out);
  // A longer name is cut to BLE_ADV_NAME_MAX bytes, and a null one counts as empty.
  size_t n = name ? strnlen(name, BLE_ADV_NAME_MAX) : 0;
  out->length = static_cast<uint8_t>(n + 6);
  out->flagsLen = 0x02;
  out->flagsType = 0x01;
  out->flags = flags;
  // Counts the type byte as well as the name: "CAM" gives 4. flagsLen is 2 by the same rule, for
  // its type and one byte of flags.
  out->nameLen = static_cast<uint8_t>(n + 1);
  out->nameType = 0x09;
  if (n) std::memcpy(out->name, name, n);
}

// Sends the advertising parameters and then, after a pause, the enable byte; the data comes from
// setAdvData(). It returns 0 once the controller has answered both, even if the second status is
// an error, which is just printed, and -1 when the device cannot be opened or a request fails.
int enableAdv(uint8_t enable) {
  const int dd = hciOps.open(0);
  if (dd < 0) {
    std::printf("%s() ERROR: Could not open device\n", __func__);
    return -1;
  }
  BleAdvParams p{};
  p.minInterval = htobs(0x0020);
  p.maxInterval = htobs(0x0020);
  p.channelMap = 0x07;
  uint8_t status = 0;
  if (hciOps.request(dd, OGF_LE_CTL, 0x0006, &p, sizeof p, &status, 1000) < 0) {
    hciOps.close(dd);
    return -1;
  }
  hciOps.sleepMs(100);
  // Cleared so that the first request's status cannot be taken for the second's.
  status = 0;
  if (hciOps.request(dd, OGF_LE_CTL, 0x000A, &enable, 1, &status, 1000) < 0) {
    std::printf("%s() ERROR: cannot send enable advertising\n", __func__);
    hciOps.close(dd);
    return -1;
  }
  if (status == 0) std::printf("%s(): set adv enable\n", __func__);
  else if (status == 0x0C) std::printf("%s(): likely already advertising...\n", __func__);
  else std::printf("%s(): UnExpected status\n", __func__);
  hciOps.close(dd);
  return 0;
}

// A nonzero scan_rsp sends the same layout as scan response data instead of advertising data.
// Returns -1 when the device cannot be opened and -2 when the send fails.
int setAdvData(uint8_t flags, const char* name, int /*unused*/, int scan_rsp) {
  const int dd = hciOps.open(0);
  if (dd < 0) {
    std::printf("%s() ERROR: Could not open device\n", __func__);
    return -1;
  }
  BleAdvData d;
  BleAdvDataBuild(flags, name, &d);
  std::printf("name_len : %d \n", d.nameLen - 1);
  const auto* b = reinterpret_cast<const uint8_t*>(&d);
  for (size_t i = 0; i < sizeof d; ++i) std::printf("%2.2X %s", b[i], (i % 8 == 7) ? "\n" : "");
  std::printf(scan_rsp ? "OPCOODE_RSPDATA " : "OPCOODE_ADVDATA ");
  const int r = hciOps.send(dd, OGF_LE_CTL, scan_rsp ? 0x0009 : 0x0008, &d, sizeof d);
  // Closed before the result is checked, so success and failure both release the device.
  hciOps.close(dd);
  if (r < 0) {
    std::printf("%s(): Send failed\n", __func__);
    return -2;
  }
  return 0;
}
