#include "engine/net/clientpool.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <mutex>
#include <vector>

#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/core/threads.h"
#include "engine/net/serverpool.h"
#include "engine/net/socket.h"
#include "runtime/compat.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/perflog.h"
#include "runtime/syscalls.h"

int wakepipe_calls = 0;

void global_pools_clean() {
  if (global.clientpool != nullptr)
    global.clientpool->Clean();
  if (global.serverpool != nullptr)
    global.serverpool->Clean(1);
}

namespace {

// Handed down when the program starts, before any descriptor is opened.
const bool relief_installed = (fd_failure_set_relief(global_pools_clean), true);

// Sets the calling thread's client id to the connection's while it is
// handled, so that its log lines name it, and back to 0 afterwards.
struct ClientIdScope {
  explicit ClientIdScope(const CONNECTION_T* conn) { thread_set_clientid(conn->id); }
  ~ClientIdScope() { thread_set_clientid(0); }
  ClientIdScope(const ClientIdScope&) = delete;
  ClientIdScope& operator=(const ClientIdScope&) = delete;
};

constexpr short WATCHED = POLLIN | POLLERR | POLLHUP | POLLNVAL;

int client_fd(const CONNECTION_T* conn) {
  return conn->client != nullptr ? conn->client->fd : -1;
}

// Seconds a pooled connection may stay silent: a client that has not
// completed a request yet gets the first-request timeout, a kept-alive one
// the keep-alive timeout.
int idle_limit(const CONNECTION_T* conn) {
  if (general_section == nullptr)
    return 60;
  return conn->requests == 0 ? general_section->timeout_get(conn)
                             : general_section->keeptimeout_get(conn);
}

void close_one(CONNECTION_T* conn) {
  ClientIdScope scope(conn);
  net_close(conn);
}

}  // namespace

ClientPool::ClientPool() : wake_read_(-1), wake_write_(-1) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    putlog(LOG_ERROR, "[system: pipe:%d:%s], in %s, client pool failed to create wakepipe",
           errno, strerror(errno), "ClientPool");
    return;
  }
  wake_read_ = fds[0];
  wake_write_ = fds[1];
}

ClientPool::~ClientPool() {
  for (clientpool_t* entry : entries_)
    delete entry;
  if (wake_read_ >= 0)
    close(wake_read_);
  if (wake_write_ >= 0)
    close(wake_write_);
}

void ClientPool::Add(CONNECTION_T* conn) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(new clientpool_t{conn, time(nullptr)});
    wakepipe_calls++;
    // One byte wakes the poll; more would only wake the next round early.
    wake = polling_ && !wake_pending_;
    wake_pending_ = wake_pending_ || wake;
  }
  if (wake)
    Wakeup();
}

void ClientPool::Wakeup() {
  // The pipe is non-blocking: when it is full the poll thread has wake-ups
  // enough waiting, and a writer must never block on it.
  const char byte = 0;
  if (wake_write_ >= 0 && write(wake_write_, &byte, 1) < 0 && errno != EAGAIN)
    putlog(LOG_DEBUG, "client pool: wakeup failed: %s", strerror(errno));
}

int ClientPool::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(entries_.size());
}

void ClientPool::Poll() {
  for (;;)
    PollOnce();
}

// Reads what the wake pipe holds; every byte stands for one addition,
// and all of them are answered by the round that follows.
void ClientPool::WakeDrain(size_t pool_size) {
  char bytes[256];
  ssize_t got = read(wake_read_, bytes, sizeof bytes);
  if (got < 0) {
    putlog(LOG_ERROR, "[system: read:%d:%s], in %s, client pool failed to read from wakepipe",
           errno, strerror(errno), "Poll");
    putlog(LOG_ADVICE, "system unstable, please restart the service");
    return;
  }
  putlog(LOG_DEBUG, "client pool: size:%d poll received wakeup %d signals",
         static_cast<int>(pool_size), static_cast<int>(got));
}

// What this round does with one pooled connection. The caller holds the
// pool's mutex.
ClientPool::Fate ClientPool::Judge(const clientpool_t* entry, short revents, time_t now) {
  // Input first: a client that sent its request and hung up still gets an
  // answer to what it sent.
  if (revents & POLLIN)
    return Fate::READY;
  if ((revents & (POLLERR | POLLHUP | POLLNVAL)) || now - entry->added >= idle_limit(entry->conn))
    return Fate::ENDED;
  return Fate::STAYS;
}

// Acts on a connection that has left the pool; false when a ready one
// found no worker. Runs without the pool's mutex, so that workers giving
// connections back never wait for a hand-over.
bool ClientPool::Dispatch(const Leaving& leaving) {
  CONNECTION_T* conn = leaving.conn;
  // The client id is only set around what is done to a connection: a
  // connection that stays logs nothing.
  ClientIdScope scope(conn);
  if (leaving.fate == Fate::READY) {
    if (conn->client != nullptr)
      conn->client->input_signalled = true;
    if (process_new(conn) >= 0)
      return true;
  }
  net_close(conn);
  return leaving.fate != Fate::READY;
}

void ClientPool::PollOnce() {
  std::vector<pollfd> fds;
  size_t watched = 0;  // the leading entries of the list in this round
  unsigned generation;
  int added;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    performance_log.set_clients_in_pool(entries_.size());
    added = wakepipe_calls;
    if (!entries_.empty())
      wakepipe_calls = 0;
    generation = generation_;
    polling_ = !entries_.empty();
    wake_pending_ = false;
    fds.push_back({wake_read_, WATCHED, 0});
    for (clientpool_t* entry : entries_) {
      fds.push_back({client_fd(entry->conn), WATCHED, 0});
      watched++;
    }
  }
  if (watched == 0) {
    usleep(static_cast<useconds_t>(CLIENT_POOL_TIMEOUT) * 1000);
    return;
  }

  int timeout_ms = added > 0 ? CLIENT_POOL_TIMEOUT * 1000 : 1000;
  if (p_poll(fds.data(), fds.size(), timeout_ms) < 0) {
    if (errno != EINTR) {
      putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, client pool poll failed, socket unavailable",
             errno, strerror(errno), "Poll");
      fd_failure();
      return;
    }
    for (pollfd& p : fds)
      p.revents = 0;
  }
  if (fds[0].revents & POLLIN)
    WakeDrain(watched);

  std::vector<Leaving> leaving;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    polling_ = false;
    // Clean emptied the pool during the poll: the entries of this round are
    // gone, and their descriptors may already belong to new clients.
    // Otherwise the round's entries still lead the list in the same order:
    // Add only appends, and nothing but this loop and Clean removes.
    if (generation == generation_) {
      time_t now = time(nullptr);
      auto it = entries_.begin();
      for (size_t i = 0; i < watched; i++) {
        clientpool_t* entry = *it;
        Fate fate = Judge(entry, fds[i + 1].revents, now);
        if (fate == Fate::STAYS) {
          ++it;
          continue;
        }
        leaving.push_back({entry->conn, fate});
        it = entries_.erase(it);
        delete entry;
      }
    }
  }
  int thread_errors = 0;
  for (const Leaving& l : leaving)
    if (!Dispatch(l))
      thread_errors++;
  if (thread_errors > 0)
    performance_log.set_threading_error(static_cast<uint64_t>(thread_errors));
}

void ClientPool::Clean() {
  putlog(LOG_DEBUG, "client pool: load shedding");
  std::lock_guard<std::mutex> lock(mutex_);
  for (clientpool_t* entry : entries_) {
    close_one(entry->conn);
    delete entry;
  }
  entries_.clear();
  generation_++;
  Wakeup();
}

void ClientPool::show_connections(Filebuf* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out->Addf("<table class=\"list\">\n");
  out->Addf("<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n");
  out->Addf("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
  time_t now = time(nullptr);
  bool even = true;
  for (const clientpool_t* entry : entries_) {
    const CONNECTION_T* conn = entry->conn;
    out->Addf("<tr class=\"%s\"><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
              even ? "listeven" : "listodd", static_cast<int>(conn->id),
              conn->ip != nullptr ? conn->ip : "", conn->requests,
              static_cast<int>(now - entry->added));
    even = !even;
  }
  out->Addf("</table>\n");
}

void* clientpool_thread(void*) {
  global.clientpool->Poll();
}
