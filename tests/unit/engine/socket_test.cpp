#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/core/options.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "../loopback_listener.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/perflog.h"

namespace {

// A Socket on one end of a connected pair; the test plays the peer.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sock_ = new Socket(fds[0]);
    peer_ = fds[1];
  }
  void TearDown() override {
    delete sock_;
    if (peer_ != -1)
      close(peer_);
  }

  void peer_send(const std::string& s) {
    ASSERT_EQ(write(peer_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Everything the peer can read without waiting.
  std::string peer_drain() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
      got.append(buf, n);
    return got;
  }
  void peer_close() {
    close(peer_);
    peer_ = -1;
  }

  Socket* sock_ = nullptr;
  int peer_ = -1;
};

// Records every event a socket fires.
struct EventLog {
  struct Event {
    int len;
    std::string bytes;
  };
  std::vector<Event> events;
  int answer = 0;

  static int record(void* data, int len, const char* buf) {
    auto* self = static_cast<EventLog*>(data);
    self->events.push_back({len, buf != nullptr && len > 0 ? std::string(buf, len) : ""});
    return self->answer;
  }
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(SocketPair, ReadTakesBufferedBytesFirstAndKeepsTheRest) {
  EventLog log;
  sock_->CallBackAdd(EventLog::record, &log, SOCKET_EVENT_READ);
  sock_->PushFront("abcd", 4);
  peer_send("0123456789ABCDEFGHIJ");
  char dst[10];
  ASSERT_EQ(sock_->Read(dst, 10), 10);
  EXPECT_EQ(std::string(dst, 10), "abcd012345");
  EXPECT_EQ(sock_->in_len, 14);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].len, 10);
  EXPECT_EQ(log.events[0].bytes, "abcd012345");
}

TEST_F(SocketPair, ReadAheadOnlyFillsTheBuffer) {
  peer_send("abc");
  EXPECT_EQ(sock_->Read(nullptr, -1, 1), 3);
  EXPECT_EQ(sock_->in_len, 3);
  EXPECT_EQ(sock_->bytes_in, 3u);
}

TEST_F(SocketPair, ReadTimesOutWithoutInput) {
  char dst[4];
  EXPECT_EQ(sock_->Read(dst, 4, 0), -1);
  EXPECT_EQ(sock_->Read(nullptr, -1, 0), -1);
}

// Reads served from the input buffer alone, the peer sending nothing.
struct BufferedCase {
  const char* name;
  const char* buffered;
  int len;
  const char* delivered;
  int rest;
};

class BufferedRead : public SocketPair,
                     public ::testing::WithParamInterface<BufferedCase> {};

TEST_P(BufferedRead, DeliversWithoutTheDescriptor) {
  const BufferedCase& c = GetParam();
  sock_->PushFront(c.buffered, static_cast<int>(strlen(c.buffered)));
  char dst[16];
  ASSERT_EQ(sock_->Read(dst, c.len, 0), static_cast<int>(strlen(c.delivered)));
  EXPECT_EQ(std::string(dst, strlen(c.delivered)), c.delivered);
  EXPECT_EQ(sock_->in_len, c.rest);
  EXPECT_EQ(sock_->bytes_in, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, BufferedRead,
    ::testing::Values(BufferedCase{"part", "hello world", 5, "hello", 6},
                      BufferedCase{"all", "hello", 5, "hello", 0},
                      // Bytes already buffered belong to the caller even when
                      // no more come in time; a time-out must not hide them.
                      BufferedCase{"short_after_timeout", "xy", 8, "xy", 0}),
    [](const ::testing::TestParamInfo<BufferedCase>& i) { return i.param.name; });

TEST_F(SocketPair, DataWaitingWithHangUpIsReadBeforeTheEnd) {
  peer_send("last words");
  peer_close();
  char dst[64];
  ASSERT_EQ(sock_->Read(dst, sizeof(dst), 1), 10);
  EXPECT_EQ(std::string(dst, 10), "last words");
  EXPECT_LE(sock_->Read(dst, sizeof(dst), 1), 0);
}

TEST_F(SocketPair, EndOfStreamGivesZero) {
  peer_close();
  char dst[8];
  EXPECT_EQ(sock_->Read(dst, 8), 0);
}

TEST_F(SocketPair, RefusingReadCallbackFailsTheRead) {
  EventLog log;
  log.answer = -1;
  sock_->CallBackAdd(EventLog::record, &log, SOCKET_EVENT_READ);
  peer_send("data");
  char dst[4];
  EXPECT_EQ(sock_->Read(dst, 4), -1);
}

TEST_F(SocketPair, ReadsAtMostOneBlock) {
  std::string big(BLOCKSIZE * 3, 'z');
  std::thread writer([&] { peer_send(big); });
  EXPECT_EQ(sock_->Read(nullptr, -1, 5), BLOCKSIZE);
  writer.join();
}

// ---------------------------------------------------------------------------
// Lines

struct LineCase {
  const char* name;
  std::vector<std::string> sent;  // pieces, each read before the next is sent
  int size;
  int expect;        // result once the last piece is in
  const char* line;  // what dst holds
  int rest;          // bytes left buffered
};

class GetLineCases : public SocketPair,
                     public ::testing::WithParamInterface<LineCase> {};

// Each piece but the last leaves the line open: the read-ahead finds no more
// input at once and the partial line stays buffered for the next call.
TEST_P(GetLineCases, CopiesAndConsumes) {
  const LineCase& c = GetParam();
  char dst[64] = "untouched";
  char* out = c.size == -1 ? nullptr : dst;
  for (size_t i = 0; i + 1 < c.sent.size(); i++) {
    peer_send(c.sent[i]);
    ASSERT_EQ(sock_->GetLine(out, c.size, 0), -1) << "piece " << i;
  }
  peer_send(c.sent.back());
  EXPECT_EQ(sock_->GetLine(out, c.size, 0), c.expect);
  EXPECT_STREQ(dst, c.line);
  EXPECT_EQ(sock_->in_len, c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, GetLineCases,
    ::testing::Values(
        LineCase{"whole", {"GET / HTTP/1.0\r\n"}, 64, 16, "GET / HTTP/1.0\r\n", 0},
        LineCase{"cut_to_size", {"abcdefgh\nnext\n"}, 5, 4, "abcd", 5},
        LineCase{"pieces", {"ab", "cd", "e\nf"}, 64, 6, "abcde\n", 1},
        LineCase{"skip", {"skipped line\nrest"}, -1, 13, "untouched", 4},
        LineCase{"empty_line", {"\n"}, 64, 1, "\n", 0}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return i.param.name; });

TEST_F(SocketPair, GetLineAtEndOfStreamGivesZero) {
  peer_send("no newline");
  peer_close();
  char dst[64];
  EXPECT_EQ(sock_->GetLine(dst, sizeof(dst), 1), 0);
}

TEST_F(SocketPair, GetLineTimesOut) {
  peer_send("partial");
  char dst[64];
  EXPECT_EQ(sock_->GetLine(dst, sizeof(dst), 0), -1);
}

// A peer may not make the proxy buffer a line without bound.
struct CapCase {
  int length;  // the line's bytes, newline included
  int expect;
};

class GetLineCap : public SocketPair, public ::testing::WithParamInterface<CapCase> {};

TEST_P(GetLineCap, LimitsOneLineTo64KiB) {
  std::string line(GetParam().length - 1, 'x');
  line += '\n';
  line += "after\n";
  std::thread writer([&] { peer_send(line); });
  int r = sock_->GetLine(nullptr, -1, 5);
  // The peer's write finishes once the reader drains it.
  while (sock_->Read(nullptr, -1, 0) > 0) {
  }
  writer.join();
  EXPECT_EQ(r, GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Cap, GetLineCap,
                         ::testing::Values(CapCase{Socket::GETLINE_MAX, Socket::GETLINE_MAX},
                                           CapCase{Socket::GETLINE_MAX + 1, -1},
                                           CapCase{200000, -1}));

// ---------------------------------------------------------------------------
// Buffers

TEST_F(SocketPair, BuffersGrowAndShrinkIn64KiBSteps) {
  std::string small(10, 'a');
  sock_->PushFront(small.data(), 10);
  EXPECT_EQ(sock_->in_size, 65536u);
  std::string big(70000, 'b');
  sock_->PushFront(big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(sock_->in_size, 131072u);
  std::vector<char> dst(70000);
  ASSERT_EQ(sock_->Read(dst.data(), 70000), 70000);
  EXPECT_EQ(sock_->in_len, 10);
  EXPECT_EQ(sock_->in_size, 65536u);  // more than 64 KiB would be spare
  ASSERT_EQ(sock_->Read(dst.data(), 10), 10);
  EXPECT_EQ(sock_->in_size, 65536u);  // kept for the next request
  EXPECT_NE(sock_->in_buf, nullptr);
}

TEST_F(SocketPair, EmptyingALargeBufferFreesIt) {
  std::string big(70000, 'b');
  sock_->PushFront(big.data(), static_cast<int>(big.size()));
  std::vector<char> dst(70000);
  ASSERT_EQ(sock_->Read(dst.data(), 70000), 70000);
  EXPECT_EQ(sock_->in_size, 0u);
  EXPECT_EQ(sock_->in_buf, nullptr);
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(SocketPair, WriteSendsAtOnceAndFiresTheEvent) {
  EventLog log;
  sock_->CallBackAdd(EventLog::record, &log, SOCKET_EVENT_WRITE);
  EXPECT_EQ(sock_->Write("hello", 5), 5);
  EXPECT_EQ(peer_drain(), "hello");
  EXPECT_EQ(sock_->bytes_out, 5u);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].bytes, "hello");
}

TEST_F(SocketPair, HoldQueuesUntilFlush) {
  EventLog log;
  sock_->CallBackAdd(EventLog::record, &log, SOCKET_EVENT_WRITE);
  sock_->hold = true;
  EXPECT_EQ(sock_->Write("queued", 6), 0);
  EXPECT_EQ(sock_->out_len, 6);
  EXPECT_EQ(peer_drain(), "");
  EXPECT_EQ(log.events.size(), 1u);
  EXPECT_EQ(sock_->Flush(), 0);
  EXPECT_FALSE(sock_->hold);
  EXPECT_EQ(sock_->out_len, 0);
  EXPECT_EQ(peer_drain(), "queued");
}

TEST_F(SocketPair, PendingOutputGoesFirst) {
  sock_->hold = true;
  sock_->Write("first ", 6);
  sock_->hold = false;
  sock_->Write("second", 6);
  sock_->Flush();
  EXPECT_EQ(peer_drain(), "first second");
}

TEST_F(SocketPair, QueuedBytesWaitForTheNextWriteAndLeadIt) {
  EventLog log;
  sock_->CallBackAdd(EventLog::record, &log, SOCKET_EVENT_WRITE);
  EXPECT_EQ(sock_->Queue("header ", 7), 0);
  EXPECT_EQ(peer_drain(), "");
  EXPECT_EQ(sock_->Write("body", 4), 4);
  EXPECT_EQ(sock_->out_len, 0);
  EXPECT_EQ(peer_drain(), "header body");
  EXPECT_EQ(sock_->bytes_out, 11u);
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].bytes, "header ");
  EXPECT_EQ(log.events[1].bytes, "body");
}

TEST_F(SocketPair, QueuedBytesLeaveWithAFlushOrALargeWrite) {
  sock_->Queue("alone", 5);
  sock_->Flush();
  EXPECT_EQ(peer_drain(), "alone");
  // Too large to merge: the queue still goes first.
  std::string large(Socket::WRITE_MERGE_MAX, 'L');
  sock_->Queue("head:", 5);
  sock_->Write(large.data(), static_cast<int>(large.size()));
  sock_->Flush();
  std::string got;
  while (got.size() < large.size() + 5)
    got += peer_drain();
  EXPECT_EQ(got, "head:" + large);
}

// A send that takes only part of the queued bytes and the new ones, at any
// point of either, leaves the rest queued in order.
struct QueueCase {
  const char* name;
  size_t queued;
  size_t body;
};

class QueuedThenWritten : public SocketPair, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueuedThenWritten, PartialSendsKeepTheOrder) {
  const QueueCase& c = GetParam();
  sock_->Blocking(false);
  const std::string head(c.queued, 'h');
  std::string body(c.body, 'b');
  for (size_t i = 0; i < body.size(); i += 4093)
    body[i] = static_cast<char>('0' + i % 10);
  sock_->Queue(head.data(), static_cast<int>(head.size()));
  const int now = sock_->Write(body.data(), static_cast<int>(body.size()));
  ASSERT_GE(now, 0);
  EXPECT_EQ(static_cast<size_t>(sock_->out_len), head.size() + body.size() - sock_->bytes_out);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(peer_, buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
  });
  sock_->Flush();
  EXPECT_EQ(sock_->out_len, 0);
  shutdown(sock_->fd, SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == head + body) << "received " << got.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueuedThenWritten,
    ::testing::Values(QueueCase{"small", 100, 1000},
                      QueueCase{"body_larger_than_the_socket_takes", 200, 4 << 20},
                      QueueCase{"queue_larger_than_the_socket_takes", 4 << 20, 300}),
    [](const ::testing::TestParamInfo<QueueCase>& i) { return i.param.name; });

TEST_F(SocketPair, WriteToAClosedPeerFailsAndFiresTheErrorEvent) {
  EventLog log;
  sock_->CallBackAdd(EventLog::record, &log, SOCKET_EVENT_ERROR);
  peer_close();
  EXPECT_EQ(sock_->Write("x", 1), -1);
  EXPECT_EQ(log.events.size(), 1u);
  EXPECT_EQ(sock_->out_len, 0);
}

TEST_F(SocketPair, PutSockFormatsAndCuts) {
  EXPECT_EQ(sock_->PutSock("%s %d\r\n", "PORT", 1234), 11);
  EXPECT_EQ(peer_drain(), "PORT 1234\r\n");
  std::string huge(9000, 'h');
  EXPECT_EQ(sock_->PutSock("%s", huge.c_str()), 8191);
  EXPECT_EQ(peer_drain(), huge.substr(0, 8191));
}

TEST_F(SocketPair, WriteFilebufSendsEverything) {
  Filebuf fb;
  fb.Add("body bytes", 10);
  EXPECT_EQ(sock_->WriteFilebuf(&fb), 10);
  EXPECT_EQ(peer_drain(), "body bytes");
}

TEST_F(SocketPair, BlockingTogglesNonBlockingMode) {
  sock_->Blocking(false);
  EXPECT_TRUE(fcntl(sock_->fd, F_GETFL) & O_NONBLOCK);
  sock_->Blocking(true);
  EXPECT_FALSE(fcntl(sock_->fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(SocketPair, DestructionCountsTheBytes) {
  peer_send("12345");
  char dst[5];
  ASSERT_EQ(sock_->Read(dst, 5), 5);
  sock_->Write("abc", 3);
  uint64_t in = performance_log.get_bytes_in();
  uint64_t out = performance_log.get_bytes_out();
  delete sock_;
  sock_ = nullptr;
  EXPECT_EQ(performance_log.get_bytes_in() - in, 5u);
  EXPECT_EQ(performance_log.get_bytes_out() - out, 3u);
}

// ---------------------------------------------------------------------------
// Callbacks

TEST_F(SocketPair, CallbacksByIdAndMask) {
  EventLog a, b;
  int ia = sock_->CallBackAdd(EventLog::record, &a, SOCKET_EVENT_WRITE);
  int ib = sock_->CallBackAdd(EventLog::record, &b, SOCKET_EVENT_READ);
  EXPECT_EQ(ia, 0);
  EXPECT_EQ(ib, 1);
  EXPECT_EQ(sock_->CallBackMaskGet(ib), SOCKET_EVENT_READ);
  EXPECT_EQ(sock_->CallBackMaskSet(ib, SOCKET_EVENT_WRITE), SOCKET_EVENT_WRITE);
  EXPECT_EQ(sock_->CallBackEvent(SOCKET_EVENT_WRITE, 1, "x"), 0);
  EXPECT_EQ(a.events.size(), 1u);
  EXPECT_EQ(b.events.size(), 1u);
  EXPECT_EQ(sock_->CallBackRemove(ia), 1);
  sock_->CallBackEvent(SOCKET_EVENT_WRITE, 1, "x");
  EXPECT_EQ(a.events.size(), 1u);
  EXPECT_EQ(b.events.size(), 2u);
  EXPECT_EQ(sock_->CallBackAdd(EventLog::record, &a, 0), 2);  // ids never reused
}

TEST_F(SocketPair, FirstRefusingCallbackStopsTheEvent) {
  EventLog a, b;
  a.answer = -1;
  sock_->CallBackAdd(EventLog::record, &a, SOCKET_EVENT_READ);
  sock_->CallBackAdd(EventLog::record, &b, SOCKET_EVENT_READ);
  EXPECT_EQ(sock_->CallBackEvent(SOCKET_EVENT_READ, 1, "x"), -1);
  EXPECT_EQ(b.events.size(), 0u);
}

TEST(SocketDeathTest, UnknownCallbackIdIsFatal) {
  EXPECT_EXIT(
      {
        daemonize = 0;
        dup2(2, 1);  // the fatal lines go to standard output
        Socket s;
        s.CallBackMaskGet(7);
      },
      ::testing::ExitedWithCode(1), "ASSERTION: src/engine/net/socket:[0-9]+");
}

// ---------------------------------------------------------------------------
// Rate limits

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
      .count();
}

TEST(LimitGroupTest, QuotaIsATenthOfTheRate) {
  struct Case {
    unsigned rate, quota;
  };
  for (Case c : {Case{10000, 1000}, Case{9, 0}, Case{10, 1}, Case{0, 0}}) {
    auto* g = new LimitGroup(c.rate);
    EXPECT_EQ(g->quota, c.quota) << c.rate;
    EXPECT_EQ(g->used, 0u);
    EXPECT_EQ(g->count(), 1);
    EXPECT_EQ(g->Incr(7), 7u);
    EXPECT_EQ(g->Incr(3), 10u);
    limitgroup_unref(g);
  }
}

TEST(LimitGroupTest, SocketsOfOneGroupShareTheWindow) {
  auto* g = new LimitGroup(10000);
  Socket a, b;
  a.SetRate(nullptr, g);
  b.SetRate(nullptr, g);
  EXPECT_EQ(a.Throttle(0), 0);  // no read group: no limit
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(a.Throttle(1), 1000);
  g->Incr(600);
  EXPECT_EQ(b.Throttle(1), 400);
  g->Incr(400);
  EXPECT_EQ(a.Throttle(1), 1000);  // sleeps out the window
  EXPECT_GE(ms_since(t0), 99.0);
  EXPECT_EQ(g->used, 0u);
  limitgroup_unref(g);
}

TEST(LimitGroupTest, ASlowRateHasNoSizeLimitButWaitsOutTheWindow) {
  auto* g = new LimitGroup(5);
  Socket a;
  a.SetRate(g, nullptr);
  EXPECT_EQ(a.Throttle(0), 0);
  g->Incr(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(a.Throttle(0), 0);
  EXPECT_GE(ms_since(t0), 50.0);  // part of the window may have passed
  limitgroup_unref(g);
}

TEST_F(SocketPair, WriteRateSpreadsOutput) {
  auto* g = new LimitGroup(10000);
  sock_->SetRate(nullptr, g);
  limitgroup_unref(g);
  std::string data(2500, 'd');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sock_->Write(data.data(), 2500), 1000);
  EXPECT_EQ(sock_->out_len, 1500);
  sock_->Flush();
  EXPECT_GE(ms_since(t0), 199.0);  // two more windows of 1000 bytes
  EXPECT_EQ(peer_drain(), data);
}

TEST(LimitGroupTest, AGroupLivesWhileASocketHoldsIt) {
  auto* g = new LimitGroup(1000);
  auto* a = new Socket();
  auto* b = new Socket();
  a->SetRate(g, g);
  b->SetRate(g, nullptr);
  EXPECT_EQ(g->count(), 4);
  limitgroup_unref(g);  // the limits section lets go
  a->SetRate(nullptr, nullptr);
  EXPECT_EQ(g->count(), 1);
  EXPECT_EQ(b->read_group, g);
  EXPECT_EQ(b->Throttle(0), 100);
  delete a;
  delete b;  // the last reference: the sanitizer build sees it freed
}

// ---------------------------------------------------------------------------
// Sends bounded by the peer wait

// The log lines of a test, in a ring of its own.
class LogRing {
 public:
  LogRing() : saved_(global.logbuffer), ring_(logbuffer_new(100)) { global.logbuffer = ring_; }
  ~LogRing() {
    global.logbuffer = saved_;
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
  }
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;
  bool has(const std::string& part) const {
    for (LOGBUFFER_LIST* l = ring_->newest; l != nullptr; l = l->older)
      if (strstr(l->text, part.c_str()) != nullptr)
        return true;
    return false;
  }

 private:
  LOGBUFFER* saved_;
  LOGBUFFER* ring_;
};

constexpr char SEND_LOST[] = "network: socket lost while sending data, the peer took nothing for";

// Small socket buffers, so that a few megabytes fill them.
void buffers_shrink(int sender, int receiver) {
  int size = 4096;
  setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// How a send meets a peer that takes nothing: a plain write, a write merged
// with a queued header, and a flush of a queue on a non-blocking socket.
struct StalledCase {
  const char* name;
  bool nonblocking;
  int queued;
  bool flush;
};

class SendToAStalledPeer : public SocketPair, public ::testing::WithParamInterface<StalledCase> {};

TEST_P(SendToAStalledPeer, FailsAfterTheWaitAndForGood) {
  const StalledCase& c = GetParam();
  LogRing ring;
  EventLog errors;
  const int id = sock_->CallBackAdd(EventLog::record, &errors, SOCKET_EVENT_ERROR);
  buffers_shrink(sock_->fd, peer_);
  sock_->peer_wait_s = 1;
  sock_->Blocking(!c.nonblocking);
  const std::string head(c.queued, 'h');
  const std::string big(8 << 20, 'x');
  if (!head.empty())
    sock_->Queue(head.data(), static_cast<int>(head.size()));
  auto t0 = std::chrono::steady_clock::now();
  const int r = sock_->Write(big.data(), static_cast<int>(big.size()));
  if (c.flush) {
    ASSERT_GE(r, 0);
    sock_->Flush();
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errors.events.size(), 1u);
  }
  EXPECT_GE(ms_since(t0), 900.0);
  EXPECT_TRUE(sock_->Lost());
  EXPECT_TRUE(ring.has(SEND_LOST));
  // Nothing more is waited for: a wait now would last 30 s.
  sock_->peer_wait_s = 30;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sock_->Write("more", 4), -1);
  sock_->Flush();
  EXPECT_LT(ms_since(t0), 20000.0);
  sock_->CallBackRemove(id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendToAStalledPeer,
    ::testing::Values(StalledCase{"blocking", false, 0, false},
                      StalledCase{"behind_a_queued_header", false, 100, false},
                      StalledCase{"flushed_without_blocking", true, 0, true}),
    [](const ::testing::TestParamInfo<StalledCase>& i) { return i.param.name; });

TEST_F(SocketPair, ASlowReaderGetsEverythingInOrder) {
  buffers_shrink(sock_->fd, peer_);
  // Far longer than any pause of the reader below.
  sock_->peer_wait_s = 30;
  std::string big(2 << 20, 'b');
  for (size_t i = 0; i < big.size(); i += 4093)
    big[i] = static_cast<char>('0' + i % 10);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(peer_, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      poll(nullptr, 0, 1);
    }
  });
  EXPECT_EQ(sock_->Write(big.data(), static_cast<int>(big.size())),
            static_cast<int>(big.size()));
  EXPECT_FALSE(sock_->Lost());
  shutdown(sock_->fd, SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == big) << "received " << got.size() << " bytes";
}

// ---------------------------------------------------------------------------
// TLS against a local server whose certificates the test makes

int run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kestrune-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string d = dir_ + "/";
    for (const char* ca : {"ca", "other"})
      ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                    std::string(ca) + " -keyout " + d + ca + ".key -out " + d + ca + ".pem"),
                0);
    ASSERT_EQ(run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d +
                  "server.key -out " + d + "server.csr"),
              0);
    {
      FILE* f = fopen((d + "ext.cnf").c_str(), "w");
      fputs("subjectAltName=DNS:localhost\n", f);
      fclose(f);
    }
    ASSERT_EQ(run("openssl x509 -req -days 2 -in " + d + "server.csr -CA " + d +
                  "ca.pem -CAkey " + d + "ca.key -CAcreateserial -extfile " + d +
                  "ext.cnf -out " + d + "server.pem"),
              0);
    port_ = free_port();
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string accept = "127.0.0.1:" + std::to_string(port_);
      std::string cert = d + "server.pem", key = d + "server.key";
      execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(),
             "-cert", cert.c_str(), "-key", key.c_str(), "-www", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready when it accepts a connection; the deadline only guards a broken
    // server.
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      int fd = net_connect("127.0.0.1", port_, 1);
      if (fd >= 0) {
        close(fd);
        break;
      }
      ASSERT_EQ(waitpid(server_, nullptr, WNOHANG), 0) << "openssl s_server exited";
      ASSERT_LT(ms_since(t0), 20000.0) << "openssl s_server does not listen";
      poll(nullptr, 0, 20);
    }
  }

  static void TearDownTestSuite() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    if (!dir_.empty())
      run("rm -rf " + dir_);
    unsetenv("SSL_CERT_FILE");
  }

  void trust(const char* ca) { setenv("SSL_CERT_FILE", (dir_ + "/" + ca + ".pem").c_str(), 1); }

  static std::string dir_;
  static int port_;
  static pid_t server_;
};

std::string TlsTest::dir_;
int TlsTest::port_ = 0;
pid_t TlsTest::server_ = -1;

TEST_F(TlsTest, VerifiedServerCarriesData) {
  trust("ca");
  int fd = net_connect("127.0.0.1", port_, 5);
  ASSERT_GE(fd, 0);
  Socket s(fd);
  ASSERT_TRUE(s.Encrypt(1, "localhost"));
  EXPECT_EQ(s.tls, 1);
  ASSERT_GT(s.PutSock("GET / HTTP/1.0\r\n\r\n"), 0);
  char line[256];
  ASSERT_GT(s.GetLine(line, sizeof(line), 5), 0);
  EXPECT_STREQ(line, "HTTP/1.0 200 ok\r\n");
}

struct RefusedCase {
  const char* name;
  const char* ca;    // the authority trusted
  const char* host;  // the name asked for
};

class TlsRefused : public TlsTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TlsRefused, HandshakeFails) {
  trust(GetParam().ca);
  int fd = net_connect("127.0.0.1", port_, 5);
  ASSERT_GE(fd, 0);
  Socket s(fd);
  EXPECT_FALSE(s.Encrypt(1, GetParam().host));
  EXPECT_EQ(s.tls, 0);
  EXPECT_EQ(s.ssl, nullptr);
  EXPECT_EQ(s.ssl_ctx, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefused,
    ::testing::Values(RefusedCase{"untrusted", "other", "localhost"},
                      RefusedCase{"wrong_host", "ca", "wrong.example"},
                      RefusedCase{"address_not_named", "ca", "127.0.0.1"}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return i.param.name; });

// A server that accepts and never says a word: the handshake ends with the
// peer wait, and the descriptor is left blocking for the reads that follow.
TEST(TlsWait, HandshakeWithASilentServerEndsWithTheWait) {
  LogRing ring;
  int port = 0;
  int listener = loopback_listen(1, &port);
  ASSERT_GE(listener, 0);
  int fd = net_connect("127.0.0.1", port, 5);
  ASSERT_GE(fd, 0);
  {
    Socket s(fd);
    s.peer_wait_s = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Encrypt(1, "localhost"));
    EXPECT_GE(ms_since(t0), 900.0);
    EXPECT_LT(ms_since(t0), 20000.0);
    EXPECT_EQ(s.tls, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(ring.has("handshake failed timed out"));
  }
  close(listener);
}

// A TLS server that completes the handshake and then reads nothing, until
// it is destroyed.
class StalledTlsServer {
 public:
  explicit StalledTlsServer(const std::string& dir) {
    listener_ = loopback_listen(1, &port);
    // Accepted connections take it over: a small window fills at once.
    int small = 4096;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ready = listener_ >= 0 && pipe(wake_) == 0;
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { serve(); });
  }
  ~StalledTlsServer() {
    close(wake_[1]);
    thread_.join();
    close(wake_[0]);
    SSL_CTX_free(ctx_);
    close(listener_);
  }
  StalledTlsServer(const StalledTlsServer&) = delete;
  StalledTlsServer& operator=(const StalledTlsServer&) = delete;

  int port = 0;
  bool ready = false;

 private:
  void serve() {
    pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1)
      return;
    int fd = accept(listener_, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);
    // Until the test is over; the destructor's close wakes it.
    char byte;
    while (read(wake_[0], &byte, 1) > 0) {
    }
    SSL_free(ssl);
    close(fd);
  }

  int wake_[2] = {-1, -1};
  int listener_ = -1;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

TEST_F(TlsTest, SendToAServerThatStopsReadingFailsAfterTheWait) {
  trust("ca");
  LogRing ring;
  StalledTlsServer server(dir_);
  ASSERT_TRUE(server.ready);
  int fd = net_connect("127.0.0.1", server.port, 5);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto* s = new Socket(fd);
  ASSERT_TRUE(s->Encrypt(1, "localhost"));
  s->peer_wait_s = 1;
  const std::string big(16 << 20, 't');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->Write(big.data(), static_cast<int>(big.size())), -1);
  EXPECT_GE(ms_since(t0), 900.0);
  EXPECT_TRUE(s->Lost());
  EXPECT_TRUE(ring.has(SEND_LOST));
  // No close notification is owed to a peer that took nothing: the end
  // does not wait.
  s->peer_wait_s = 30;
  t0 = std::chrono::steady_clock::now();
  delete s;
  EXPECT_LT(ms_since(t0), 20000.0);
}

}  // namespace
