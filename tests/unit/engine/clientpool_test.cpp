#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "../shipped_definition.h"
#include "config/definition.h"
#include "engine/core/general.h"
#include "engine/net/clientpool.h"
#include "engine/net/socket.h"
#include "runtime/filebuf.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"
#include "worker_fixture.h"

namespace {

// One accepted loopback connection: the proxy's end wrapped in a
// connection record, the client's end kept by the test.
struct Loopback {
  CONNECTION_T* conn = nullptr;
  int peer = -1;

  ~Loopback() {
    if (peer >= 0)
      close(peer);
  }
  void send(const char* text) { ASSERT_GT(write(peer, text, strlen(text)), 0); }
  // True when the client's end finds its connection closed: the end of the
  // stream, or a reset when the proxy closed with the request unread.
  bool closed_by_proxy() const {
    char byte;
    ssize_t got = read(peer, &byte, 1);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
};

void loopback_open(Loopback& lb, unsigned id, int requests) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  lb.peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(lb.peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(accepted, 0);
  lb.conn = connection_new();
  lb.conn->id = id;
  lb.conn->requests = requests;
  lb.conn->ip = xstrdup("127.0.0.1");
  lb.conn->client = new Socket(accepted);
}

// The pool reads its timeouts from the general section: one entry with a
// first-request timeout of 1 s and a keep-alive timeout of 2 s.
class ClientPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    general_ = std::make_unique<GeneralSection>();
    Subsection& sub = general_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    sub.items.back().fields.at(0).load_text("true");
    sub.items.back().fields.at(4).load_text("1");
    sub.items.back().fields.at(5).load_text("2");
    {
      SectionWriteGuard guard(*general_);
      general_->update();
    }
    saved_general_ = general_section;
    general_section = general_.get();
  }
  void TearDown() override {
    pool_.Clean();
    general_section = saved_general_;
    general_.reset();
  }

  // Runs poll rounds until cond holds; false at the deadline.
  bool rounds_until(const std::function<bool()>& cond, int limit_s = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      pool_.PollOnce();
    }
    return true;
  }

  // Two clients in the pool, the second with completed requests.
  void two_pooled(Loopback& a, Loopback& b, unsigned first_id, int requests) {
    loopback_open(a, first_id, 0);
    loopback_open(b, first_id + 1, requests);
    pool_.Add(a.conn);
    pool_.Add(b.conn);
  }

  ClientPool pool_;
  ShippedDefinition definition_;
  std::unique_ptr<GeneralSection> general_;
  GeneralSection* saved_general_ = nullptr;
};

struct HandOverCase {
  const char* what;
  int requests;
  bool hang_up;  // the client hangs up right after sending
};

class ClientPoolHandOver : public ClientPoolTest,
                           public ::testing::WithParamInterface<HandOverCase> {};

// A client that sends is given to the idle worker, even when it hung up at
// once: input goes before the error conditions.
TEST_P(ClientPoolHandOver, ReadableConnectionGoesToAnIdleWorker) {
  const HandOverCase& c = GetParam();
  expect_no_idle_workers();
  ThreadTimeoutScope timeout(PARKED_TIMEOUT);
  Handed handed;
  ParkedWorker worker(&handed);
  int slot = worker.slot();
  ASSERT_GE(slot, 0);
  Loopback lb;
  loopback_open(lb, 61, c.requests);
  pool_.Add(lb.conn);
  EXPECT_EQ(pool_.Size(), 1);
  lb.send("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
  if (c.hang_up)
    shutdown(lb.peer, SHUT_RDWR);
  ASSERT_TRUE(rounds_until([&] { return pool_.Size() == 0; })) << c.what;
  ASSERT_TRUE(handed.wait_for(1)) << c.what;
  EXPECT_EQ(handed.got[0], std::make_pair(slot, 61u)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientPoolHandOver,
                         ::testing::Values(HandOverCase{"new client", 0, false},
                                           HandOverCase{"kept alive", 2, false},
                                           HandOverCase{"sent and hung up", 1, true}));

struct IdleCase {
  int requests;
  int timeout_s;  // the entry's first-request or keep-alive timeout
};

class ClientPoolIdle : public ClientPoolTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(ClientPoolIdle, SilentConnectionIsClosedAfterItsTimeout) {
  const IdleCase& c = GetParam();
  Loopback lb;
  loopback_open(lb, 63, c.requests);
  uint64_t closed = performance_log.get_connections_closed();
  auto start = std::chrono::steady_clock::now();
  pool_.Add(lb.conn);
  ASSERT_TRUE(rounds_until([&] { return pool_.Size() == 0; }));
  auto waited = std::chrono::steady_clock::now() - start;
  // Idle time is counted in whole seconds from the second it was added.
  EXPECT_GE(waited, std::chrono::seconds(c.timeout_s - 1));
  EXPECT_LT(waited, std::chrono::seconds(c.timeout_s + 2));
  EXPECT_EQ(performance_log.get_connections_closed(), closed + 1);
  EXPECT_TRUE(lb.closed_by_proxy());
}

INSTANTIATE_TEST_SUITE_P(Timeouts, ClientPoolIdle,
                         ::testing::Values(IdleCase{0, 1},    // waiting for a first request
                                           IdleCase{3, 2}));  // kept alive

// A descriptor that only reports an error: the write end of a pipe whose
// reader has gone.
TEST_F(ClientPoolTest, FailedConnectionIsClosed) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  CONNECTION_T* conn = connection_new();
  conn->id = 64;
  conn->client = new Socket(fds[1]);
  uint64_t closed = performance_log.get_connections_closed();
  pool_.Add(conn);
  ASSERT_TRUE(rounds_until([&] { return pool_.Size() == 0; }));
  EXPECT_EQ(performance_log.get_connections_closed(), closed + 1);
}

TEST_F(ClientPoolTest, FullThreadTableClosesAndCountsAThreadingError) {
  expect_no_idle_workers();
  Loopback lb;
  loopback_open(lb, 65, 0);
  pool_.Add(lb.conn);
  lb.send("GET / HTTP/1.1\r\n\r\n");
  uint64_t errors = performance_log.get_threading_error();
  bool emptied;
  {
    FullTableScope full;
    emptied = rounds_until([&] { return pool_.Size() == 0; });
  }
  ASSERT_TRUE(emptied);
  EXPECT_EQ(performance_log.get_threading_error(), errors + 1);
  EXPECT_TRUE(lb.closed_by_proxy());
}

TEST_F(ClientPoolTest, CleanClosesEveryPooledConnection) {
  Loopback a, b;
  two_pooled(a, b, 66, 2);
  uint64_t closed = performance_log.get_connections_closed();
  pool_.Clean();
  EXPECT_EQ(pool_.Size(), 0);
  EXPECT_EQ(performance_log.get_connections_closed(), closed + 2);
  EXPECT_TRUE(a.closed_by_proxy());
  EXPECT_TRUE(b.closed_by_proxy());
  pool_.PollOnce();  // a round after Clean finds nothing left to settle
}

constexpr char TABLE_HEAD[] =
    "<table class=\"list\">\n"
    "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
    "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";

std::string shown(ClientPool& pool) {
  Filebuf out;
  pool.show_connections(&out);
  return std::string(out.data, out.size);
}

TEST_F(ClientPoolTest, StatusTableOfAnEmptyPool) {
  EXPECT_EQ(shown(pool_), std::string(TABLE_HEAD) + "</table>\n");
}

TEST_F(ClientPoolTest, StatusTableRowsAlternate) {
  Loopback a, b;
  two_pooled(a, b, 68, 4);
  EXPECT_EQ(shown(pool_), std::string(TABLE_HEAD) +
                              "<tr class=\"listeven\"><td>68</td><td>127.0.0.1</td><td>0</td>"
                              "<td>0</td></tr>\n"
                              "<tr class=\"listodd\"><td>69</td><td>127.0.0.1</td><td>4</td>"
                              "<td>0</td></tr>\n"
                              "</table>\n");
}

}  // namespace
