// The buffered stream over one connected descriptor, with optional TLS,
// shared rate limits and event callbacks; every protocol talks through it.
#pragma once

#include <cstdarg>
#include <list>
#include <pthread.h>
#include <sys/time.h>

#include "runtime/compat.h"

class Filebuf;
struct ssl_st;
struct ssl_ctx_st;

// A byte rate shared by every socket the limits section puts under it. The
// Atom base is the reference count, taken and dropped under atomlock.
class LimitGroup : public Atom {
 public:
  explicit LimitGroup(unsigned rate);
  ~LimitGroup();
  LimitGroup(const LimitGroup&) = delete;
  LimitGroup& operator=(const LimitGroup&) = delete;

  // Adds n to the bytes of the current window; returns the new count.
  unsigned Incr(int n);

  unsigned rate;   // bytes per second
  unsigned used;   // bytes counted in the current window
  unsigned quota;  // rate / 10: bytes per 100-ms window
  struct timeval window_start;
  pthread_mutex_t lock;
};

// Takes one more reference on group (NULL allowed) under atomlock.
LimitGroup* limitgroup_ref(LimitGroup* group);
// Drops one reference under atomlock and destroys the group with the last.
void limitgroup_unref(LimitGroup* group);

// Callback events.
enum : int {
  SOCKET_EVENT_READ = 1,   // bytes were delivered to a reader
  SOCKET_EVENT_WRITE = 2,  // bytes were handed to Write
  SOCKET_EVENT_ERROR = 4,  // a read or send failed
};

// Returns -1 to make the operation that fired it fail.
typedef int (*SocketCallBackFn)(void* data, int len, const char* buf);

struct SocketCallBack {
  SocketCallBackFn fn;
  void* data;
  int id;
  int mask;
};

class Socket {
 public:
  Socket();
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Bytes delivered, 0 at end of stream, -1 on error or time-out
  // (timeout_s -1: no limit). Read(NULL, -1, t) only fills the input buffer.
  int Read(char* dst, int len, int timeout_s);
  int Read(char* dst, int len) { return Read(dst, len, -1); }
  // One line with its '\n', cut to size - 1 bytes and terminated (size -1:
  // the line is consumed, nothing copied). Returns the length copied, or the
  // read result (0 or less). A line longer than GETLINE_MAX fails with -1:
  // a peer must not make us buffer without bound.
  int GetLine(char* dst, int size, int timeout_s);
  int GetLine(char* dst, int size) { return GetLine(dst, size, -1); }
  // Puts bytes back in front of the input; returns the previous input length.
  int PushFront(const char* src, int len);
  // Bytes sent now, 0 when queued, -1 on failure; len -1 sends only what is
  // pending. On a blocking descriptor everything allowed now is sent before
  // it returns: a send waits for the peer to make room, but never longer
  // than peer_wait_s at a time.
  int Write(const char* buf, int len);
  // Queues bytes without sending them: they leave with the next Write or
  // Flush. 0, or -1 when a write callback refused them.
  int Queue(const char* buf, int len);
  int Flush();
  int WriteFilebuf(const Filebuf* fb);
  int PutSock(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Blocking(bool block);
  void SetRate(LimitGroup* read, LimitGroup* write);
  // Bytes the group allows now, 0 for no limit; may sleep out the window.
  int Throttle(int write);
  // Mode 1: TLS client session that verifies the server's chain and `host`;
  // the handshake takes at most peer_wait_s.
  bool Encrypt(int mode, const char* host);
  // Whether a send failed: the peer has gone, or took nothing for
  // peer_wait_s. Every later send fails at once, and the connection must
  // not be used again.
  bool Lost() const { return lost_; }

  int CallBackAdd(SocketCallBackFn fn, void* data, int mask);
  int CallBackRemove(int id);
  int CallBackMaskGet(int id);
  int CallBackMaskSet(int id, int mask);
  int CallBackEvent(int event, int len, const char* buf);

  // The longest line GetLine accepts from a peer.
  static constexpr int GETLINE_MAX = 65536;
  // Queued bytes up to this much are sent together with a new write.
  static constexpr int WRITE_MERGE_MAX = 65536;
  // The peer wait of a socket nobody has set one for: the connect timeout
  // of a connection that no general entry applies to.
  static constexpr int PEER_WAIT_DEFAULT = 60;

  int tls;
  int next_callback_id;
  unsigned in_size, out_size;
  char* in_buf;
  char* out_buf;
  std::list<SocketCallBack> callbacks;
  ssl_st* ssl;
  ssl_ctx_st* ssl_ctx;
  LimitGroup* read_group;
  LimitGroup* write_group;
  int fd;
  int in_len;
  int out_len;
  unsigned bytes_in, bytes_out;
  bool hold;
  // Set by the client pool when it hands over a connection it saw input
  // on; the header reader takes it.
  bool input_signalled = false;
  // How long, in seconds, a send waits for the peer to take more bytes, and
  // how long the TLS handshake may take (-1: no limit). Whoever serves the
  // connection sets its connect timeout here; reads take their bound per
  // call.
  int peer_wait_s = PEER_WAIT_DEFAULT;

 private:
  SocketCallBack& callback_find(int id);
  void in_resize(int n);
  void out_append(const char* src, int n);
  void out_consume(int n);
  void in_append(const char* src, int n);
  void in_consume(int n);
  int wait_input(int timeout_s);
  // Makes a blocking receive on the descriptor give up after timeout_s
  // seconds (0: never); a system call only when the bound changes.
  void receive_timeout_set(int timeout_s);
  // flags: MSG_DONTWAIT for a read that must not block (plain sockets).
  int raw_read(char* dst, int len, int flags = 0);
  // One attempt that never blocks: bytes sent, 0 when the descriptor must
  // first be ready for *wanted, -1 on failure.
  int raw_send(const char* src, int len, short* wanted);
  int send_counted(const char* src, int len);
  bool room_wait(short events);
  // The first queued byte.
  const char* out_data() const { return out_buf + out_start_; }
  int write_merged(const char* buf, int len);
  void tls_shutdown();
  int line_scanned;  // bytes of the input already searched for '\n'
  // Bytes at the front of out_buf already sent: the queue is consumed from
  // the front without moving the rest, so sending it in many pieces costs
  // no more than sending it at once.
  int out_start_ = 0;
  bool nonblocking_ = false;  // set by Blocking(false): sends never wait
  bool lost_ = false;
  int receive_timeout_s_ = 0;  // the descriptor's SO_RCVTIMEO, 0 for none
};
