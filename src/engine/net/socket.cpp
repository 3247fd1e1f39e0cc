#include "engine/net/socket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/core/options.h"
#include "engine/net/ssl.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"
#include "runtime/stats.h"
#include "runtime/strings.h"

namespace {

constexpr unsigned BUFFER_STEP = 65536;
constexpr int WINDOW_MS = 100;

// Sets a buffer's length to n: the allocation grows in 64 KiB steps, is
// kept while less than 64 KiB of it would be spare, and is given back on
// emptying only when it is larger than one step, so that a keep-alive
// connection reuses it from request to request.
void Resize(char** buf, unsigned* size, int n) {
  unsigned want = static_cast<unsigned>(n);
  if (want == 0) {
    if (*size > BUFFER_STEP) {
      free(*buf);
      *buf = nullptr;
      *size = 0;
    }
    return;
  }
  if (*size >= want && *size - want < BUFFER_STEP)
    return;
  unsigned rounded = (want + BUFFER_STEP - 1) / BUFFER_STEP * BUFFER_STEP;
  void* p = xrealloc(*buf, rounded);
  if (p == nullptr)
    FATAL_ALLOC(rounded);
  *buf = static_cast<char*>(p);
  *size = rounded;
}

void socket_report_bytes(unsigned in, unsigned out) {
  performance_log.set_bytes_in(in);
  performance_log.set_bytes_out(out);
  if (out != 0)
    global.stats.Increment("network", "bytes out", out);
  if (in != 0)
    global.stats.Increment("network", "bytes in", in);
}

}  // namespace

// ---------------------------------------------------------------------------
// LimitGroup

LimitGroup::LimitGroup(unsigned r) : rate(r), used(0), quota(r / 10) {
  window_start = timeval{0, 0};
  pthread_mutex_init(&lock, nullptr);
}

LimitGroup::~LimitGroup() { pthread_mutex_destroy(&lock); }

unsigned LimitGroup::Incr(int n) {
  MutexGuard guard(lock);
  used += n;
  return used;
}

LimitGroup* limitgroup_ref(LimitGroup* group) {
  if (group != nullptr) {
    MutexGuard guard(atomlock);
    group->New();
  }
  return group;
}

void limitgroup_unref(LimitGroup* group) {
  if (group == nullptr)
    return;
  MutexGuard guard(atomlock);
  if (group->Delete())
    delete group;
}

// ---------------------------------------------------------------------------
// Socket: construction and teardown

Socket::Socket() : Socket(-1) {}

Socket::Socket(int descriptor)
    : tls(0),
      next_callback_id(0),
      in_size(0),
      out_size(0),
      in_buf(nullptr),
      out_buf(nullptr),
      ssl(nullptr),
      ssl_ctx(nullptr),
      read_group(nullptr),
      write_group(nullptr),
      fd(descriptor),
      in_len(0),
      out_len(0),
      bytes_in(0),
      bytes_out(0),
      hold(false),
      line_scanned(0) {}

Socket::~Socket() {
  Flush();
  // The close notification must go out over the descriptor before it is
  // closed, or the peer cannot tell a complete stream from a cut one.
  if (tls)
    tls_shutdown();
  if (fd != -1)
    close(fd);
  free(in_buf);
  free(out_buf);
  limitgroup_unref(write_group);
  limitgroup_unref(read_group);
  socket_report_bytes(bytes_in, bytes_out);
  callbacks.clear();
}

void Socket::tls_shutdown() {
  tls_client_end(ssl, ssl_ctx, !lost_, peer_wait_s);
  ssl = nullptr;
  ssl_ctx = nullptr;
  tls = 0;
}

bool Socket::Encrypt(int mode, const char* host) {
  if (mode != 1 || tls)
    return false;
  if (!tls_client_start(fd, host, peer_wait_s, &ssl, &ssl_ctx))
    return false;
  tls = 1;
  return true;
}

void Socket::Blocking(bool block) {
  nonblocking_ = !block;
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1)
    return;
  flags = block ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  fcntl(fd, F_SETFL, flags);
}

void Socket::SetRate(LimitGroup* read, LimitGroup* write) {
  limitgroup_unref(read_group);
  limitgroup_unref(write_group);
  read_group = limitgroup_ref(read);
  write_group = limitgroup_ref(write);
}

// ---------------------------------------------------------------------------
// Buffers

void Socket::in_resize(int n) {
  Resize(&in_buf, &in_size, n);
  in_len = n;
}

void Socket::out_append(const char* src, int n) {
  // The sent front is reclaimed once it is at least as large as what is
  // still queued, so every queued byte is moved at most once for each byte
  // sent before it.
  if (out_start_ > 0 && out_start_ >= out_len) {
    memmove(out_buf, out_buf + out_start_, out_len);
    out_start_ = 0;
  }
  Resize(&out_buf, &out_size, out_start_ + out_len + n);
  memcpy(out_buf + out_start_ + out_len, src, n);
  out_len += n;
}

void Socket::out_consume(int n) {
  out_start_ += n;
  out_len -= n;
  if (out_len == 0) {
    out_start_ = 0;
    Resize(&out_buf, &out_size, 0);
  }
}

void Socket::in_append(const char* src, int n) {
  int old = in_len;
  in_resize(old + n);
  memcpy(in_buf + old, src, n);
}

void Socket::in_consume(int n) {
  memmove(in_buf, in_buf + n, in_len - n);
  in_resize(in_len - n);
  line_scanned = std::max(0, line_scanned - n);
}

int Socket::PushFront(const char* src, int len) {
  int old = in_len;
  if (len <= 0)
    return old;
  in_resize(old + len);
  memmove(in_buf + len, in_buf, old);
  memcpy(in_buf, src, len);
  line_scanned = 0;
  return old;
}

// ---------------------------------------------------------------------------
// Reading

namespace {
// The smallest read that bypasses the input buffer.
constexpr int DIRECT_READ_MIN = 1024;
}  // namespace

// 0 when input (or the end of the stream) can be read, -1 otherwise. Data
// that arrived together with a hang-up is still read: the peer sent it
// before it went away.
int Socket::wait_input(int timeout_s) {
  if (tls && SSL_pending(ssl) > 0)
    return 0;
  pollfd p = {fd, POLLIN, 0};
  int r = p_poll(&p, 1, timeout_s * 1000);
  if (r <= 0 || (p.revents & (POLLERR | POLLNVAL)))
    return -1;
  if (p.revents & POLLIN)
    return 0;
  return -1;
}

void Socket::receive_timeout_set(int timeout_s) {
  if (timeout_s == receive_timeout_s_)
    return;
  timeval tv = {timeout_s, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0)
    receive_timeout_s_ = timeout_s;
}

int Socket::raw_read(char* dst, int len, int flags) {
  if (tls) {
    int r = SSL_read(ssl, dst, len);
    if (r > 0)
      return r;
    return SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  ssize_t r;
  do {
    r = recv(fd, dst, len, flags);
  } while (r < 0 && errno == EINTR);
  return static_cast<int>(r);
}

int Socket::Read(char* dst, int len, int timeout_s) {
  const bool ahead = dst == nullptr && len == -1;
  const bool must_wait = timeout_s != -1 && (ahead || in_len < len);
  // A wait of no time on a plain socket is one read that must not block:
  // it answers what a poll and a read would, in one system call.
  const bool read_now = must_wait && timeout_s == 0 && !tls;
  // So is a bounded wait on a plain blocking socket: a receive that gives up
  // when the bound has passed. Every kept-alive request starts with such a
  // wait, and the poll before the read was a second system call and a
  // second timer for each of them.
  const bool timed = must_wait && timeout_s > 0 && !tls && !nonblocking_;
  if (timed)
    receive_timeout_set(timeout_s);
  else if (timeout_s == -1 && !tls)
    receive_timeout_set(0);  // a read without a bound blocks until input comes
  if (must_wait && !read_now && !timed && wait_input(timeout_s) < 0) {
    // Bytes already buffered are the caller's even when nothing more comes.
    if (ahead || in_len == 0)
      return -1;
    len = in_len;
  }

  int delivered = 0;
  if (!ahead && in_len > 0) {
    int n = std::min(len, in_len);
    memcpy(dst, in_buf, n);
    in_consume(n);
    if (n == len)
      return CallBackEvent(SOCKET_EVENT_READ, len, dst) == -1 ? -1 : len;
    delivered = n;
  }

  int want = BLOCKSIZE > 0 ? BLOCKSIZE : 4096;
  int allowed = Throttle(0);
  if (allowed > 0)
    want = std::min(want, allowed);
  // With nothing buffered, a read of a body's worth goes straight to the
  // caller: no copy through the buffer, and nothing read past what was
  // asked. Small reads (protocol messages of a few bytes) still read a
  // block ahead into the buffer, so that the next ones need no system call.
  const bool direct = !ahead && in_len == 0 && len - delivered >= DIRECT_READ_MIN;
  int old = in_len;
  char* into;
  if (direct) {
    want = std::min(want, len - delivered);
    into = dst + delivered;
  } else {
    in_resize(old + want);
    into = in_buf + old;
  }
  int r = raw_read(into, want, read_now ? MSG_DONTWAIT : 0);
  const bool nothing_yet =
      (read_now || timed) && r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (!direct)
    in_resize(old + std::max(r, 0));
  if (nothing_yet) {
    // Nothing has arrived: what was buffered is the caller's, as after a
    // wait that ran out.
    if (delivered == 0)
      return -1;
    r = 0;
  }
  if (r > 0) {
    if (read_group != nullptr)
      read_group->Incr(r);
    bytes_in += r;
    if (direct) {
      delivered += r;
    } else if (!ahead) {
      int n = std::min(r, len - delivered);
      memcpy(dst + delivered, in_buf + old, n);
      memmove(in_buf + old, in_buf + old + n, r - n);
      in_resize(in_len - n);
      delivered += n;
    }
  }

  if (delivered == 0)
    return r;
  if (CallBackEvent(SOCKET_EVENT_READ, delivered, dst) == -1)
    return -1;
  if (r < 0)
    CallBackEvent(SOCKET_EVENT_ERROR, 0, nullptr);
  return delivered;
}

int Socket::GetLine(char* dst, int size, int timeout_s) {
  char* nl;
  while ((nl = in_len > line_scanned
                   ? static_cast<char*>(memchr(in_buf + line_scanned, '\n',
                                               in_len - line_scanned))
                   : nullptr) == nullptr) {
    line_scanned = in_len;
    if (in_len >= GETLINE_MAX)
      return -1;
    int r = Read(nullptr, -1, timeout_s);
    if (r <= 0)
      return r;
  }
  int line = static_cast<int>(nl - in_buf) + 1;
  if (line > GETLINE_MAX)
    return -1;
  int copied = line;
  if (size != -1) {
    copied = std::min(line, size - 1);
    memcpy(dst, in_buf, copied);
    dst[copied] = '\0';
  }
  in_consume(line);
  line_scanned = 0;
  return copied;
}

// ---------------------------------------------------------------------------
// Writing

int Socket::raw_send(const char* src, int len, short* wanted) {
  if (tls)
    return tls_send_attempt(ssl, src, len, wanted);
  ssize_t r;
  do {
    r = send(fd, src, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    *wanted = POLLOUT;
    return 0;
  }
  return static_cast<int>(r);
}

// A send that would block waits for the descriptor, but only so long: a
// peer that takes nothing for peer_wait_s would otherwise hold the thread
// for as long as it likes. False when it did: the connection is lost.
bool Socket::room_wait(short events) {
  const int ms = peer_wait_s < 0 ? -1
                                 : static_cast<int>(std::min<long long>(peer_wait_s * 1000LL,
                                                                        INT_MAX));
  if (p_wait_fd(fd, events, ms))
    return true;
  lost_ = true;
  putlog(LOG_ERROR, "network: socket lost while sending data, the peer took nothing for %d seconds",
         peer_wait_s);
  return false;
}

// Sends at most len bytes within the write group's allowance and counts
// what went out. A blocking descriptor sends them all, waiting for room as
// a blocking send would, within the bound; a non-blocking one sends what it
// takes now.
int Socket::send_counted(const char* src, int len) {
  if (lost_)
    return -1;
  int allowed = Throttle(1);
  if (allowed > 0)
    len = std::min(len, allowed);
  int sent = 0;
  while (sent < len) {
    short wanted = POLLOUT;
    const int s = raw_send(src + sent, len - sent, &wanted);
    if (s < 0) {
      lost_ = true;
      return -1;
    }
    if (s > 0) {
      if (write_group != nullptr)
        write_group->Incr(s);
      bytes_out += s;
      sent += s;
    }
    if (sent == len || nonblocking_)
      break;
    if (!room_wait(wanted))
      return -1;
  }
  return sent;
}

int Socket::Write(const char* buf, int len) {
  if (len > 0 && out_len > 0 && !hold && out_len + len <= WRITE_MERGE_MAX)
    return write_merged(buf, len);
  int sent = 0;
  if (out_len > 0 && !hold) {
    int s = send_counted(out_data(), out_len);
    if (s < 0) {
      CallBackEvent(SOCKET_EVENT_ERROR, 0, nullptr);
      return -1;
    }
    out_consume(s);
    sent = s;
  }
  if (len == -1)
    return sent;

  int now = 0;
  if (out_len == 0 && !hold && len > 0) {
    now = send_counted(buf, len);
    if (now < 0) {
      CallBackEvent(SOCKET_EVENT_ERROR, 0, nullptr);
      return -1;
    }
  }
  if (now < len)
    out_append(buf + now, len - now);
  if (CallBackEvent(SOCKET_EVENT_WRITE, len, buf) == -1)
    return -1;
  return now;
}

// What is queued and the new bytes leave in one send: a header queued
// ahead of its body's first block reaches the peer as one segment, and the
// peer is woken once.
int Socket::write_merged(const char* buf, int len) {
  const int queued = out_len;
  out_append(buf, len);
  int s = send_counted(out_data(), out_len);
  if (s < 0) {
    CallBackEvent(SOCKET_EVENT_ERROR, 0, nullptr);
    return -1;
  }
  out_consume(s);
  if (CallBackEvent(SOCKET_EVENT_WRITE, len, buf) == -1)
    return -1;
  return std::max(0, s - queued);
}

int Socket::Queue(const char* buf, int len) {
  if (len > 0)
    out_append(buf, len);
  return CallBackEvent(SOCKET_EVENT_WRITE, len, buf) == -1 ? -1 : 0;
}

int Socket::Flush() {
  hold = false;
  int r = 0;
  while (out_len > 0 && (r = Write(nullptr, -1)) >= 0) {
    // A non-blocking descriptor that takes nothing now is waited for
    // rather than spun on.
    if (r == 0 && !room_wait(POLLOUT))
      break;
  }
  return 0;
}

int Socket::WriteFilebuf(const Filebuf* fb) {
  int r = Write(fb->data, static_cast<int>(fb->size));
  Flush();
  return r;
}

int Socket::PutSock(const char* fmt, ...) {
  char text[8192];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  if (n < 0)
    return -1;
  return Write(text, std::min(n, static_cast<int>(sizeof(text)) - 1));
}

// ---------------------------------------------------------------------------
// Rate limits

int Socket::Throttle(int write) {
  LimitGroup* g = write ? write_group : read_group;
  if (g == nullptr)
    return 0;
  timeval now;
  // The group's mutex stays held through a sleep, so that every socket of
  // the group waits out the same used-up window.
  pthread_mutex_lock(&g->lock);
  gettimeofday(&now, nullptr);
  if (g->used == 0) {
    g->window_start = now;
    int q = static_cast<int>(g->quota);
    pthread_mutex_unlock(&g->lock);
    return q;
  }
  int elapsed = timeval_diff_ms(&g->window_start, &now);
  int allowed;
  if (elapsed >= 0 && elapsed < WINDOW_MS && g->used < g->quota) {
    allowed = static_cast<int>(g->quota - g->used);
  } else {
    if (elapsed >= 0 && elapsed < WINDOW_MS) {
      usleep(static_cast<useconds_t>(WINDOW_MS - elapsed) * 1000);
      gettimeofday(&now, nullptr);
    }
    g->window_start = now;
    g->used = 0;
    allowed = static_cast<int>(g->quota);
  }
  pthread_mutex_unlock(&g->lock);
  sched_yield();
  return allowed;
}

// ---------------------------------------------------------------------------
// Callbacks

SocketCallBack& Socket::callback_find(int id) {
  for (SocketCallBack& cb : callbacks)
    if (cb.id == id)
      return cb;
  FATAL();
}

int Socket::CallBackAdd(SocketCallBackFn fn, void* data, int mask) {
  callbacks.push_back(SocketCallBack{fn, data, next_callback_id, mask});
  return next_callback_id++;
}

int Socket::CallBackRemove(int id) {
  SocketCallBack* cb = &callback_find(id);
  callbacks.remove_if([cb](const SocketCallBack& c) { return &c == cb; });
  return 1;
}

int Socket::CallBackMaskGet(int id) { return callback_find(id).mask; }

int Socket::CallBackMaskSet(int id, int mask) {
  callback_find(id).mask = mask;
  return mask;
}

int Socket::CallBackEvent(int event, int len, const char* buf) {
  for (SocketCallBack& cb : callbacks)
    if ((cb.mask & event) && cb.fn(cb.data, len, buf) == -1)
      return -1;
  return 0;
}
