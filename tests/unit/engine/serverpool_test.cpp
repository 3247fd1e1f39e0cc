#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "config/definition.h"
#include "engine/core/general.h"
#include "engine/net/clientpool.h"
#include "engine/net/serverpool.h"
#include "engine/net/socket.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/perflog.h"
#include "runtime/stats.h"

namespace {

// One end of a socket pair wrapped for the pool; the test keeps the other
// end to see whether the pool closed its side.
struct PooledEnd {
  PooledEnd() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    socket = new Socket(fds[0]);
    peer = fds[1];
  }
  ~PooledEnd() { close(peer); }
  PooledEnd(const PooledEnd&) = delete;
  PooledEnd& operator=(const PooledEnd&) = delete;

  // True once the pooled side was closed (the peer reads end of stream).
  bool closed() const {
    char byte;
    return recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }

  Socket* socket;  // owned by the pool once added, or by whoever found it
  int peer;
};

class ServerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    doc_ = definition_read(KESTRUNE_SOURCE_DIR "data/section.xml", error);
    ASSERT_NE(doc_, nullptr) << error;
    saved_xml_ = sectionxml;
    sectionxml = doc_.get();
    general_ = std::make_unique<GeneralSection>();
    saved_general_ = general_section;
    general_section = general_.get();
    saved_ring_ = global.logbuffer;
    ring_ = logbuffer_new(1000);
    global.logbuffer = ring_;
    saved_level_ = loglevel;
    loglevel |= LOG_DEBUG;
    saved_daemonize_ = daemonize;
    daemonize = 0;
    globalstats_init();
    pool_ = std::make_unique<ServerPool>();
    warn_level = 0;
    // Debug lines skip the log ring; they reach standard output.
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    pool_.reset();
    testing::internal::GetCapturedStdout();
    loglevel = saved_level_;
    daemonize = saved_daemonize_;
    global.logbuffer = saved_ring_;
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
    general_section = saved_general_;
    general_.reset();
    sectionxml = saved_xml_;
  }

  void capacity_set(int size, int timeout) {
    general_->globals.at(3).load_text(std::to_string(size));
    general_->globals.at(4).load_text(std::to_string(timeout));
  }

  // Lines logged so far that contain text.
  int lines_with(const std::string& text) {
    printed_ += testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    int n = 0;
    for (size_t at = printed_.find(text); at != std::string::npos;
         at = printed_.find(text, at + 1))
      n++;
    return n;
  }

  uint64_t counter(const char* name) {
    StatGroup* group = global.stats.Find("connection pool");
    if (group == nullptr)
      return 0;
    for (const StatCounter& c : group->counters)
      if (c.name == name)
        return c.value();
    return 0;
  }

  void add(PooledEnd& end, const char* host = "example.test", int port = 80) {
    pool_->Add(end.socket, "http", host, port, nullptr, nullptr);
  }

  std::unique_ptr<TiXmlDocument> doc_;
  TiXmlDocument* saved_xml_ = nullptr;
  std::unique_ptr<GeneralSection> general_;
  GeneralSection* saved_general_ = nullptr;
  LOGBUFFER* ring_ = nullptr;
  LOGBUFFER* saved_ring_ = nullptr;
  int saved_level_ = 0;
  int saved_daemonize_ = 1;
  std::unique_ptr<ServerPool> pool_;
  std::string printed_;
};

TEST_F(ServerPoolTest, FindHandsOutWhatAddStoredOnce) {
  PooledEnd end;
  add(end);
  EXPECT_EQ(pool_->Size(), 1);
  Socket* found = pool_->Find("http", "example.test", 80, nullptr, nullptr);
  EXPECT_EQ(found, end.socket);
  EXPECT_EQ(pool_->Size(), 0);
  // Two requests never share one pooled socket.
  EXPECT_EQ(pool_->Find("http", "example.test", 80, nullptr, nullptr), nullptr);
  EXPECT_FALSE(end.closed());
  delete found;
}

TEST_F(ServerPoolTest, OldestMatchComesFirst) {
  PooledEnd first, second;
  add(first);
  add(second);
  Socket* a = pool_->Find("http", "example.test", 80, nullptr, nullptr);
  Socket* b = pool_->Find("http", "example.test", 80, nullptr, nullptr);
  EXPECT_EQ(a, first.socket);
  EXPECT_EQ(b, second.socket);
  delete a;
  delete b;
}

TEST_F(ServerPoolTest, HitsAndMissesAreCounted) {
  const uint64_t hits = counter("hit"), misses = counter("miss");
  const uint64_t perf_hits = performance_log.get_connection_pool_hit();
  PooledEnd end;
  add(end);
  delete pool_->Find("http", "example.test", 80, nullptr, nullptr);
  EXPECT_EQ(pool_->Find("http", "example.test", 80, nullptr, nullptr), nullptr);
  EXPECT_EQ(counter("hit"), hits + 1);
  EXPECT_EQ(counter("miss"), misses + 1);
  EXPECT_EQ(performance_log.get_connection_pool_hit(), perf_hits + 1);
  EXPECT_EQ(lines_with("Connection Pool: hit: http://:*@example.test:80 "), 1);
  EXPECT_EQ(lines_with("Connection Pool: miss: http://:*@example.test:80 "), 1);
}

// What a pooled connection was opened with, against what a request asks
// for: scheme and host case aside, port, credentials (user name case aside,
// password exactly), TLS, and the route.
struct KeyCase {
  const char* label;
  const char* proto;
  const char* host;
  int port;
  const char* user;
  const char* password;
  bool tls;
  int route_type;
  const char* route_host;
  const char* route_user;
  bool hit;
};

class ServerPoolKey : public ServerPoolTest, public ::testing::WithParamInterface<KeyCase> {};

ServerRoute route_of(int type, const char* host, const char* user) {
  ServerRoute route;
  route.type = type;
  if (type != PROXY_TYPE_DIRECT) {
    route.host = host;
    route.port = 3128;
    route.username = user;
    route.password = "pw";
  }
  return route;
}

TEST_P(ServerPoolKey, MatchesOnlyTheSameWay) {
  const KeyCase& c = GetParam();
  PooledEnd end;
  // Pooled: http://alice:secret@example.test:80 without TLS, through the
  // HTTP parent parent.test:3128 with user "p".
  pool_->Add(end.socket, "http", "example.test", 80, "alice", "secret", false,
             route_of(PROXY_TYPE_HTTP, "parent.test", "p"));
  Socket* found = pool_->Find(c.proto, c.host, c.port, c.user, c.password, c.tls,
                              route_of(c.route_type, c.route_host, c.route_user));
  EXPECT_EQ(found != nullptr, c.hit) << c.label;
  delete found;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerPoolKey,
    ::testing::Values(
        KeyCase{"same", "http", "example.test", 80, "alice", "secret", false, PROXY_TYPE_HTTP,
                "parent.test", "p", true},
        KeyCase{"case of scheme, host, user", "HTTP", "Example.TEST", 80, "ALICE", "secret",
                false, PROXY_TYPE_HTTP, "PARENT.test", "P", true},
        KeyCase{"other scheme", "ftp", "example.test", 80, "alice", "secret", false,
                PROXY_TYPE_HTTP, "parent.test", "p", false},
        KeyCase{"other host", "http", "other.test", 80, "alice", "secret", false,
                PROXY_TYPE_HTTP, "parent.test", "p", false},
        KeyCase{"other port", "http", "example.test", 81, "alice", "secret", false,
                PROXY_TYPE_HTTP, "parent.test", "p", false},
        KeyCase{"password case", "http", "example.test", 80, "alice", "Secret", false,
                PROXY_TYPE_HTTP, "parent.test", "p", false},
        KeyCase{"other user", "http", "example.test", 80, "bob", "secret", false,
                PROXY_TYPE_HTTP, "parent.test", "p", false},
        KeyCase{"no credentials", "http", "example.test", 80, nullptr, nullptr, false,
                PROXY_TYPE_HTTP, "parent.test", "p", false},
        KeyCase{"user without password", "http", "example.test", 80, "alice", nullptr, false,
                PROXY_TYPE_HTTP, "parent.test", "p", false},
        KeyCase{"TLS", "http", "example.test", 80, "alice", "secret", true, PROXY_TYPE_HTTP,
                "parent.test", "p", false},
        KeyCase{"direct", "http", "example.test", 80, "alice", "secret", false,
                PROXY_TYPE_DIRECT, "", "", false},
        KeyCase{"other parent", "http", "example.test", 80, "alice", "secret", false,
                PROXY_TYPE_HTTP, "parent2.test", "p", false},
        KeyCase{"other parent user", "http", "example.test", 80, "alice", "secret", false,
                PROXY_TYPE_HTTP, "parent.test", "q", false},
        KeyCase{"SOCKS 5 at the parent's address", "http", "example.test", 80, "alice",
                "secret", false, PROXY_TYPE_SOCKS5, "parent.test", "p", false}));

TEST_F(ServerPoolTest, AnonymousEntryServesOnlyAnonymousRequests) {
  PooledEnd end;
  add(end);
  EXPECT_EQ(pool_->Find("http", "example.test", 80, "alice", "secret"), nullptr);
  Socket* found = pool_->Find("http", "example.test", 80, nullptr, nullptr);
  EXPECT_EQ(found, end.socket);
  delete found;
}

TEST_F(ServerPoolTest, FullPoolClosesTheOldestAndWarnsOncePerSize) {
  capacity_set(2, 30);
  PooledEnd a, b, c, d;
  add(a, "a.test");
  add(b, "b.test");
  EXPECT_EQ(lines_with("is inadequate"), 0);
  add(c, "c.test");
  EXPECT_TRUE(a.closed());
  EXPECT_FALSE(b.closed());
  EXPECT_EQ(pool_->Size(), 2);
  EXPECT_EQ(lines_with("Connection Pool: size:2 is inadequate, consider increasing this, else "
                       "reduce Connection Pool Timeout"),
            1);
  add(d, "d.test");
  EXPECT_TRUE(b.closed());
  EXPECT_EQ(lines_with("is inadequate"), 1);
  EXPECT_EQ(pool_->Find("http", "a.test", 80, nullptr, nullptr), nullptr);

  // A clean forgets the warning: the next overflow warns again.
  pool_->Clean(0);
  EXPECT_EQ(warn_level, 0);
  PooledEnd e;
  add(e, "e.test");
  EXPECT_EQ(lines_with("is inadequate"), 2);
}

TEST_F(ServerPoolTest, CleanDropsExpiredEntriesOnly) {
  capacity_set(10, 30);
  PooledEnd old_end, fresh_end;
  add(old_end, "old.test");
  add(fresh_end, "fresh.test");
  {
    std::lock_guard<AdaptiveMutex> lock(pool_->mutex);
    pool_->pool.front()->added -= 30;  // exactly the timeout old
  }
  pool_->Clean(0);
  EXPECT_TRUE(old_end.closed());
  EXPECT_FALSE(fresh_end.closed());
  EXPECT_EQ(pool_->Find("http", "old.test", 80, nullptr, nullptr), nullptr);
  EXPECT_EQ(lines_with("connection pool: deleted: 1 of 2 connections"), 1);
  EXPECT_EQ(performance_log.get_connection_pool_size(), 2u);
}

TEST_F(ServerPoolTest, CleanDropsEntriesNumberedBeyondTheSize) {
  capacity_set(5, 30);
  PooledEnd ends[4];
  for (PooledEnd& end : ends)
    add(end);
  capacity_set(1, 30);
  pool_->Clean(0);
  // Entries are numbered from 0; those numbered above the size go.
  EXPECT_FALSE(ends[0].closed());
  EXPECT_FALSE(ends[1].closed());
  EXPECT_TRUE(ends[2].closed());
  EXPECT_TRUE(ends[3].closed());
  EXPECT_EQ(pool_->Size(), 2);
}

TEST_F(ServerPoolTest, CleanAllEmptiesThePool) {
  PooledEnd a, b;
  add(a);
  add(b);
  pool_->Clean(1);
  EXPECT_TRUE(a.closed());
  EXPECT_TRUE(b.closed());
  EXPECT_EQ(pool_->Size(), 0);
}

TEST_F(ServerPoolTest, ResourceReliefClosesPooledServerConnections) {
  PooledEnd end;
  add(end);
  ServerPool* saved = global.serverpool;
  global.serverpool = pool_.get();
  global_pools_clean();
  global.serverpool = saved;
  EXPECT_TRUE(end.closed());
  EXPECT_EQ(pool_->Size(), 0);
}

TEST_F(ServerPoolTest, DestructionClosesWhatIsPooled) {
  PooledEnd end;
  add(end);
  pool_.reset();
  EXPECT_TRUE(end.closed());
}

TEST_F(ServerPoolTest, LogLinesNeverShowThePassword) {
  PooledEnd end;
  pool_->Add(end.socket, "http", "example.test", 8080, "alice", "s3cr3t");
  delete pool_->Find("http", "example.test", 8080, "alice", "s3cr3t");
  EXPECT_EQ(lines_with("Connection Pool: added: http://alice:*@example.test:8080 "), 1);
  EXPECT_EQ(lines_with("Connection Pool: hit: http://alice:*@example.test:8080 "), 1);
  EXPECT_EQ(lines_with("s3cr3t"), 0);
}

}  // namespace
