#include "engine/net/transfer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <vector>

#include "cache/cache.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/net/socket.h"
#include "runtime/compat.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"

namespace {

constexpr short FAILED = POLLERR | POLLHUP | POLLNVAL;
constexpr short WATCHED = POLLIN | FAILED;
// Bytes of the other side read ahead at most while a body moves.
constexpr int READ_AHEAD_MAX = 65536;

Socket* side(const CONNECTION_T* conn, int which) {
  return which == NET_SIDE_SERVER ? conn->server : conn->client;
}

Socket* other_side(const CONNECTION_T* conn, int which) {
  return which == NET_SIDE_SERVER ? conn->client : conn->server;
}

int connect_timeout_s(const CONNECTION_T* conn) {
  return general_section != nullptr ? general_section->ctimeout_get(conn)
                                    : Socket::PEER_WAIT_DEFAULT;
}

int wait_ms(const CONNECTION_T* conn) { return connect_timeout_s(conn) * 1000; }

pollfd watch(const Socket* sock, short events) {
  return {sock != nullptr ? sock->fd : -1, events, 0};
}

// Polls, repeating after an interruption; -1 on any other failure.
int poll_retry(pollfd* fds, nfds_t count, int timeout_ms) {
  for (;;) {
    int ready = p_poll(fds, count, timeout_ms);
    if (ready >= 0 || errno != EINTR)
      return ready;
  }
}

// How much one read may take: a block, no more than is still wanted, and no
// more than is buffered when something is, so that a read served from the
// buffer never waits on the descriptor for the rest.
int read_size(const Socket* src, long long wanted) {
  long long n = BLOCKSIZE;
  if (wanted >= 0)
    n = std::min(n, wanted);
  if (src->in_len > 0)
    n = std::min<long long>(n, src->in_len);
  return static_cast<int>(n);
}

// The other side is read ahead only to keep a pipelined request for later
// and to notice its close; past a bound it is left unread, so that a peer
// that keeps sending is not held in memory whole.
short watched_events(const Socket* sock) {
  return sock != nullptr && sock->in_len >= READ_AHEAD_MAX ? FAILED : WATCHED;
}

// Input on the watched side is read ahead into its buffer (a pipelined next
// request waits there); false when that side has gone.
bool watched_side_alive(Socket* sock, short revents) {
  if (revents & POLLIN)
    return sock->Read(nullptr, -1, 0) > 0;
  return (revents & FAILED) == 0;
}

// Whether other clients hold the connection's cache object open, so that
// a download must go on for them when its own client has gone. Asking marks
// an object nobody else waits for invalid: its download ends unfinished.
bool cache_shared(const CONNECTION_T* conn) {
  if ((conn->flags & CONN_CACHING) == 0 || conn->cachemap == nullptr || cache_section == nullptr)
    return false;
  return cache_section->refcount(conn->cachemap) > 1;
}

// The client of a download has gone. When the cache still needs the body
// the client is dropped and the download goes on; false ends the transfer.
bool client_detach(CONNECTION_T* conn) {
  if (!cache_shared(conn))
    return false;
  putlog(LOG_ERROR, "network: allowing transfer with no client to continue");
  delete conn->client;
  conn->client = nullptr;
  conn->flags |= CONN_NOCLIENT;
  return true;
}

// The block a body moves through. Each thread keeps one and reuses it for
// every body it moves, one body at a time: a fresh zeroed block per body
// cost a small response more than its whole relay.
class Block {
 public:
  Block() {
    ASSERT(!in_use_);
    in_use_ = true;
    if (kept_.size() < static_cast<size_t>(BLOCKSIZE))
      kept_.resize(static_cast<size_t>(BLOCKSIZE));
  }
  ~Block() { in_use_ = false; }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  char* data() const { return kept_.data(); }

 private:
  static thread_local std::vector<char> kept_;
  static thread_local bool in_use_;
};

thread_local std::vector<char> Block::kept_;
thread_local bool Block::in_use_ = false;

// Reads one body, counted or up to the sender's close, from the source
// side, block by block.
class BodyReader {
 public:
  BodyReader(CONNECTION_T* conn, int from, long long len)
      : src(side(conn, from)), conn_(conn), len_(len), remaining_(len) {}

  bool wanted() const { return src != nullptr && (len_ == -1 || remaining_ > 0); }
  // Polls the source (for `events`) and the other side, which may be
  // absent; false when the loop ends: a poll failure, or a wait that ran
  // out with nothing buffered. Bytes the source already holds need no
  // poll: they are moved first, and a side that went meanwhile shows at
  // the next poll or when a write to it fails.
  bool wait(pollfd fds[2], short events, Socket* other, short other_events) {
    fds[0] = watch(src, events);
    fds[1] = watch(other, other_events);
    if (src->in_len > 0)
      return true;
    return poll_retry(fds, other != nullptr ? 2 : 1, wait_ms(conn_)) > 0;
  }
  // Whether the source has something to read now.
  bool readable(const pollfd& fd) const { return src->in_len > 0 || (fd.revents & POLLIN); }
  // Reads one block into block(); 0 or less when the source closed or
  // failed.
  int read() {
    int got = src->Read(block_.data(), read_size(src, remaining_));
    if (got <= 0)
      sender_closed_ = got == 0;
    else if (len_ != -1)
      remaining_ -= got;
    return got;
  }
  const char* block() const { return block_.data(); }
  // A body is complete when its count was met, or, without a count, when
  // the sender closed. Anything else (an error, a lost side, a silent peer)
  // cut it short, and a short body must never pass for a whole one.
  bool complete() const { return len_ == -1 ? sender_closed_ : remaining_ == 0; }

  Socket* const src;

 private:
  CONNECTION_T* conn_;
  long long len_;
  long long remaining_;
  bool sender_closed_ = false;
  Block block_;
};

// The relay's wait in milliseconds for a time limit in seconds (-1: none).
int idle_ms(int idle_s) {
  if (idle_s < 0)
    return -1;
  return static_cast<int>(std::min<long long>(idle_s * 1000LL, INT_MAX));
}

// One direction of the tunnel: moves a block from `from` to `to` when
// `from` has something. 1 moved, 0 nothing to do, -1 the relay ends.
int relay_step(Socket* from, Socket* to, short revents, long long room, const char* lost,
               std::vector<char>& block, long long& moved) {
  if (from->in_len > 0 || (revents & POLLIN)) {
    int got = from->Read(block.data(), read_size(from, room));
    if (got <= 0)
      return -1;
    if (to->Write(block.data(), got) < 0)
      return -1;
    moved += got;
    return 1;
  }
  if (revents & FAILED) {
    putlog(LOG_ERROR, "%s", lost);
    return -1;
  }
  return 0;
}

}  // namespace

void net_peer_waits_set(CONNECTION_T* conn) {
  const int seconds = connect_timeout_s(conn);
  for (Socket* sock : {conn->client, conn->server})
    if (sock != nullptr)
      sock->peer_wait_s = seconds;
}

int net_send(const char* data, size_t len, CONNECTION_T* conn, int to) {
  if (to != NET_SIDE_SERVER && (conn->flags & CONN_NOCLIENT))
    return static_cast<int>(len);
  Socket* dst = side(conn, to);
  if (dst == nullptr)
    return -1;
  int r = dst->Write(data, static_cast<int>(len));
  dst->Flush();
  return r;
}

int net_filebuf_send(Filebuf* buf, CONNECTION_T* conn, int to) {
  return net_send(buf->data, buf->size, conn, to);
}

int net_filebuf_read(Filebuf* buf, CONNECTION_T* conn, int from, long long len) {
  BodyReader body(conn, from, len);
  Socket* watched = other_side(conn, from);
  pollfd fds[2];
  while (body.wanted() && body.wait(fds, WATCHED, watched, watched_events(watched))) {
    if (!body.readable(fds[0])) {
      if (fds[0].revents & FAILED) {
        putlog(LOG_ERROR,
               "network: sock1 lost while reading data, system overloaded or network disrupted");
        break;
      }
      if (watched != nullptr && (fds[1].revents & POLLIN)) {
        if (watched->Read(nullptr, -1, 0) <= 0)
          break;
      } else if (watched != nullptr && (fds[1].revents & FAILED)) {
        putlog(LOG_ERROR,
               "network: sock2 lost while reading data, system overloaded or network disrupted");
        break;
      }
      continue;
    }
    int got = body.read();
    if (got <= 0)
      break;
    if (buf != nullptr)
      buf->Add(body.block(), static_cast<size_t>(got));
  }
  if (body.complete())
    return 1;
  conn->flags |= CONN_FAILED;
  return 0;
}

long long net_transfer(CONNECTION_T* conn, int from, long long len) {
  BodyReader body(conn, from, len);
  Socket* dst = other_side(conn, from);
  long long moved = 0;
  pollfd fds[2];
  while (body.wanted() && body.wait(fds, POLLIN, dst, watched_events(dst))) {
    if (dst != nullptr && !watched_side_alive(dst, fds[1].revents)) {
      if (dst != conn->client || !client_detach(conn))
        break;
      dst = nullptr;
    }
    if (!body.readable(fds[0])) {
      if (fds[0].revents & FAILED) {
        putlog(LOG_ERROR,
               "network: client socket lost while transferring data between sockets, system "
               "overloaded or network disrupted");
        break;
      }
      continue;
    }
    int got = body.read();
    if (got <= 0)
      break;
    moved += got;
    // A write that fails has lost that side, as a poll would have shown.
    if (dst != nullptr && dst->Write(body.block(), got) < 0) {
      if (dst != conn->client || !client_detach(conn))
        break;
      dst = nullptr;
    }
  }
  if (dst != nullptr)
    dst->Flush();
  // A destination that stopped taking bytes failed the transfer as much as
  // a source that stopped giving them, though what was read may be whole.
  const bool delivered = dst == nullptr || !dst->Lost();
  if (!body.complete() || !delivered)
    putlog(LOG_DEBUG, "network: transfer failed");
  if (!body.complete())
    conn->flags |= CONN_FAILED;
  return moved;
}

long long net_proxy(CONNECTION_T* conn, long long limit, int idle_s) {
  Socket* client = conn->client;
  Socket* server = conn->server;
  std::vector<char> block(static_cast<size_t>(BLOCKSIZE));
  long long moved = 0;
  if (client == nullptr || server == nullptr)
    return 0;
  while (limit == -1 || moved < limit) {
    pollfd fds[2] = {watch(client, POLLIN), watch(server, POLLIN)};
    bool buffered = client->in_len > 0 || server->in_len > 0;
    int ready = poll_retry(fds, 2, buffered ? 0 : idle_ms(idle_s));
    if (ready < 0 || (ready == 0 && !buffered))
      break;
    long long room = limit == -1 ? -1 : limit - moved;
    if (relay_step(client, server, fds[0].revents, room,
                   "network: active client socket lost while trying to make a connection, "
                   "system overloaded or network disrupted",
                   block, moved) < 0)
      break;
    if (limit != -1 && moved >= limit)
      break;
    room = limit == -1 ? -1 : limit - moved;
    if (relay_step(server, client, fds[1].revents, room,
                   "network: active outgoing socket lost while trying to reach a network "
                   "host, system overloaded or network disrupted",
                   block, moved) < 0)
      break;
  }
  return moved;
}
