#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "../shipped_definition.h"
#include "config/definition.h"
#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "runtime/global.h"
#include "runtime/hash.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"

namespace {

int local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

in_addr address(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

// A socket bound on loopback that listens (backlog given) or not (-1).
int loopback_socket(int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  if (backlog >= 0)
    listen(fd, backlog);
  return fd;
}

// ---------------------------------------------------------------------------
// DNS cache

class DnsCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (global.dnscache == nullptr)
      global.dnscache = hash_create(DNSCACHE_BUCKETS);
    hash_purge(global.dnscache, "localhost");
  }
  void TearDown() override { hash_purge(global.dnscache, "localhost"); }

  // Resolves and checks the answer; returns whether it was a cache hit.
  bool lookup(const char* host) {
    uint64_t hits = performance_log.get_dns_hit();
    uint64_t misses = performance_log.get_dns_miss();
    HOSTENT* h = net_dns(host);
    EXPECT_NE(h, nullptr) << host;
    if (h == nullptr)
      return false;
    EXPECT_EQ(h->length, 4);
    EXPECT_EQ(memcmp(h->addr, "\x7f\x00\x00\x01", 4), 0);
    hostent_free(h);
    bool hit = performance_log.get_dns_hit() == hits + 1;
    EXPECT_EQ(performance_log.get_dns_miss(), misses + (hit ? 0 : 1));
    return hit;
  }
  HASH_NODE* entry() { return hash_search(global.dnscache, "localhost"); }
};

TEST_F(DnsCache, NamesShareOneEntryWhateverTheirCase) {
  EXPECT_FALSE(lookup("LocalHost"));
  ASSERT_NE(entry(), nullptr);
  EXPECT_STREQ(static_cast<const char*>(entry()->data), "127.0.0.1");
  EXPECT_TRUE(lookup("localhost"));
  EXPECT_TRUE(lookup("LOCALHOST"));
}

TEST_F(DnsCache, AnEntryIsValidForAnHour) {
  struct Case {
    time_t age;
    bool hit;
  };
  for (Case c : {Case{0, true}, Case{3599, true}, Case{3600, true}, Case{3601, false},
                 Case{100000, false}}) {
    ASSERT_FALSE(lookup("localhost")) << "fill";
    entry()->time = time(nullptr) - c.age;
    EXPECT_EQ(lookup("localhost"), c.hit) << "age " << c.age;
    hash_purge(global.dnscache, "localhost");
  }
}

TEST_F(DnsCache, ALookUpAgainRenewsTheEntry) {
  ASSERT_FALSE(lookup("localhost"));
  entry()->time = time(nullptr) - 5000;
  EXPECT_FALSE(lookup("localhost"));
  EXPECT_GE(entry()->time, time(nullptr) - 1);
  EXPECT_TRUE(lookup("localhost"));
}

TEST_F(DnsCache, LiteralsAreNeitherCachedNorCounted) {
  uint64_t hits = performance_log.get_dns_hit();
  uint64_t misses = performance_log.get_dns_miss();
  HOSTENT* h = net_dns("127.0.0.1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(memcmp(h->addr, "\x7f\x00\x00\x01", 4), 0);
  hostent_free(h);
  EXPECT_EQ(hash_search(global.dnscache, "127.0.0.1"), nullptr);
  EXPECT_EQ(performance_log.get_dns_hit(), hits);
  EXPECT_EQ(performance_log.get_dns_miss(), misses);
}

// Dotted literals are converted without the system's look-up, and must come
// out as it gives them: octal and short forms included, and refused alike.
TEST_F(DnsCache, LiteralsConvertAsTheSystemLookUpDoes) {
  auto text = [](HOSTENT* h) {
    if (h == nullptr)
      return std::string("none");
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, h->addr, dotted, sizeof dotted);
    hostent_free(h);
    return std::string(dotted);
  };
  for (const char* literal : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "010.0.0.1",
                              "0377.0.0.1", "1.2.3.04", "256.1.1.1", "1..2.3", "09.1.1.1",
                              "1.2.3.256"})
    EXPECT_EQ(text(net_dns(literal)), text(p_gethostbyname(literal))) << literal;
  EXPECT_EQ(text(net_dns("010.0.0.1")), "8.0.0.1");
  EXPECT_EQ(text(net_dns("256.1.1.1")), "none");
}

// A label longer than 63 bytes cannot be put into a query, so the resolver
// fails without asking any server.
const std::string unresolvable = std::string(70, 'x') + ".invalid";

TEST_F(DnsCache, AnUnresolvableNameIsCountedAndNotCached) {
  uint64_t fails = performance_log.get_dns_fail();
  EXPECT_EQ(net_dns(unresolvable.c_str()), nullptr);
  EXPECT_EQ(performance_log.get_dns_fail(), fails + 1);
  EXPECT_EQ(hash_search(global.dnscache, unresolvable.c_str()), nullptr);
}

TEST_F(DnsCache, TheCleanerDropsOnlyExpiredEntries) {
  time_t now = time(nullptr);
  struct Case {
    const char* key;
    time_t age;
    bool kept;
  };
  const Case cases[] = {{"fresh.test", 10, true},
                        {"hour.test", 3600, true},
                        {"stale.test", 3601, false},
                        {"ancient.test", 90000, false}};
  for (const Case& c : cases)
    hash_insert(global.dnscache, c.key, xstrdup("127.0.0.9"))->time = now - c.age;
  dnscache_clean(nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(hash_search(global.dnscache, c.key) != nullptr, c.kept) << c.key;
    hash_purge(global.dnscache, c.key);
  }
}

// ---------------------------------------------------------------------------
// Listening and accepting

class Listening : public DnsCache {
 protected:
  void SetUp() override {
    DnsCache::SetUp();
    net_init();
  }
  void TearDown() override {
    net_init();
    DnsCache::TearDown();
  }
};

TEST_F(Listening, ConnectAndAcceptOnLoopback) {
  int slot = net_listen(0, "127.0.0.1");
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(socklist[0].in_use, 1);
  EXPECT_STREQ(socklist[0].ip, "127.0.0.1");
  EXPECT_TRUE(close_on_exec(socklist[0].fd));
  int port = local_port(socklist[0].fd);

  uint64_t made = performance_log.get_new_connection();
  int fd = net_connect("localhost", port, 5);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(performance_log.get_new_connection(), made + 1);
  EXPECT_TRUE(close_on_exec(fd));
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);

  CONNECTION_T* conn = net_accept(5);
  ASSERT_NE(conn, nullptr);
  EXPECT_STREQ(conn->ip, "127.0.0.1");
  EXPECT_STREQ(conn->interface, "127.0.0.1");
  EXPECT_EQ(conn->port, 0);  // the slot's port, as configured
  ASSERT_NE(conn->client, nullptr);
  EXPECT_TRUE(close_on_exec(conn->client->fd));

  ASSERT_EQ(write(fd, "ping\n", 5), 5);
  char line[16];
  EXPECT_EQ(conn->client->GetLine(line, sizeof(line), 5), 5);
  EXPECT_STREQ(line, "ping\n");
  close(fd);
  net_close(conn);
}

TEST_F(Listening, AcceptGivesNothingWithoutAClient) {
  ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
  EXPECT_EQ(net_accept(0), nullptr);
}

TEST_F(Listening, AcceptWithoutListeningSocketsTimesOut) { EXPECT_EQ(net_accept(0), nullptr); }

TEST_F(Listening, AddressesThatDoNotParseAreRefused) {
  for (const char* ip : {"127.0.0.256", "localhost", "127.0.0", "127.0.0.1 ", "::1"}) {
    EXPECT_EQ(net_listen(0, ip), -1) << ip;
    EXPECT_EQ(socklist[0].in_use, 0) << ip;
  }
}

TEST_F(Listening, TwentySlotsAtMost) {
  for (int i = 0; i < NET_LISTEN_SLOTS; i++)
    ASSERT_EQ(net_listen(0, "127.0.0.1"), i);
  EXPECT_EQ(net_listen(0, "127.0.0.1"), -1);
}

TEST_F(Listening, KeepAliveSettingsApplyEachOnItsOwn) {
  int intvl = TCP_KEEPINTVL_TIME, cnt = TCP_KEEPCNT_COUNTS, idle = TCP_KEEPIDLE_TIME;
  TCP_KEEPINTVL_TIME = 0;
  TCP_KEEPCNT_COUNTS = 6;
  TCP_KEEPIDLE_TIME = 123;
  int slot = net_listen(0, "127.0.0.1");
  TCP_KEEPINTVL_TIME = intvl;
  TCP_KEEPCNT_COUNTS = cnt;
  TCP_KEEPIDLE_TIME = idle;
  ASSERT_EQ(slot, 0);
  int v = 0;
  socklen_t len = sizeof(v);
  getsockopt(socklist[0].fd, IPPROTO_TCP, TCP_KEEPCNT, &v, &len);
  EXPECT_EQ(v, 6);
  getsockopt(socklist[0].fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
  EXPECT_EQ(v, 123);
  getsockopt(socklist[0].fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
  EXPECT_EQ(v, 1);
}

// ---------------------------------------------------------------------------
// Connecting

struct ConnectCase {
  const char* name;
  const char* host;
  int port;
  bool closed_port;  // use the test's bound but not listening port instead
  int expect;
};

class Connecting : public DnsCache, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(Connecting, GivesTheResultCode) {
  const ConnectCase& c = GetParam();
  int closed = loopback_socket(-1);  // bound, never listening: refused
  int port = c.closed_port ? local_port(closed) : c.port;
  uint64_t fails = performance_log.get_connection_fail();
  uint64_t dns = performance_log.get_dns_fail() + performance_log.get_dns_hit() +
                 performance_log.get_dns_miss();
  EXPECT_EQ(net_connect(c.host, port, 2), c.expect);
  EXPECT_EQ(performance_log.get_connection_fail(), fails + 1);
  if (c.expect == NET_BADARGS) {  // refused before any look-up
    EXPECT_EQ(performance_log.get_dns_fail() + performance_log.get_dns_hit() +
                  performance_log.get_dns_miss(),
              dns);
  }
  close(closed);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Connecting,
    ::testing::Values(ConnectCase{"no_host", nullptr, 80, false, NET_BADARGS},
                      ConnectCase{"empty_host", "", 80, false, NET_BADARGS},
                      ConnectCase{"port_zero", "localhost", 0, false, NET_BADARGS},
                      ConnectCase{"negative_port", "localhost", -5, false, NET_BADARGS},
                      ConnectCase{"refused", "127.0.0.1", 0, true, NET_NOCONNECT},
                      ConnectCase{"unresolvable", unresolvable.c_str(), 80, false,
                                  NET_NODNS}),
    [](const ::testing::TestParamInfo<ConnectCase>& i) { return i.param.name; });

// A listener whose accept queue is full drops new handshakes, so a connect
// to it neither succeeds nor is refused.
TEST_F(DnsCache, ConnectGivesUpAtTheTimeLimit) {
  int server = loopback_socket(0);
  int port = local_port(server);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    fillers.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(net_connect("127.0.0.1", port, 1), NET_NOCONNECT);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 0.9);
  EXPECT_LT(s, 5.0);
  for (int fd : fillers)
    close(fd);
  close(server);
}

TEST_F(DnsCache, OutgoingConnectionsLeaveFromTheSourceAddress) {
  int server = loopback_socket(8);
  int fd = net_connect("127.0.0.1", local_port(server), address("127.0.0.2"), 5);
  ASSERT_GE(fd, 0);
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  int accepted = accept(server, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(accepted, 0);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)), "127.0.0.2");
  close(accepted);
  close(fd);
  close(server);
}

// ---------------------------------------------------------------------------
// The network section, built from the shipped definition document

class NetworkSectionTest : public Listening {
 protected:
  void SetUp() override {
    Listening::SetUp();
    section_ = std::make_unique<NetworkSection>();
  }
  void TearDown() override {
    section_.reset();
    Listening::TearDown();
  }

  // Appends an entry to subsection sub with the given field texts by index.
  void add(int sub, const std::vector<std::pair<int, std::string>>& values) {
    Subsection& s = section_->subsections.at(sub);
    s.items.emplace_back(s, nullptr);
    for (const auto& v : values)
      s.items.back().fields[v.first].load_text(v.second);
  }

  std::string selected(const char* profiles) {
    CONNECTION_T* conn = connection_new();
    conn->profiles = StringList(profiles, ',');
    in_addr a = section_->interface_select(conn);
    connection_free(conn);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof(text));
  }

  ShippedDefinition definition_;
  std::unique_ptr<NetworkSection> section_;
};

TEST_F(NetworkSectionTest, FirstEnabledMatchingInterfaceWins) {
  add(1, {{0, "false"}, {2, ""}, {3, "127.0.0.9"}});
  add(1, {{2, "staff"}, {3, "127.0.0.2"}});
  add(1, {{2, "!guest"}, {3, "127.0.0.3"}});
  section_->update();
  ASSERT_EQ(section_->interface_list.size(), 3u);
  struct Case {
    const char* profiles;
    const char* source;
  };
  for (Case c : {Case{"staff", "127.0.0.2"}, Case{"", "127.0.0.3"},
                 Case{"guest", "0.0.0.0"}, Case{"guest,staff", "127.0.0.2"}})
    EXPECT_EQ(selected(c.profiles), c.source) << c.profiles;
}

TEST_F(NetworkSectionTest, NoInterfaceMeansAnyAddress) {
  section_->update();
  EXPECT_EQ(selected("staff"), "0.0.0.0");
}

TEST_F(NetworkSectionTest, CheckOpensEnabledListenEntriesWithAPort) {
  add(0, {{2, "0"}, {3, "127.0.0.1"}});
  add(0, {{0, "false"}, {2, "0"}, {3, "127.0.0.1"}});
  add(0, {{2, "-1"}, {3, "127.0.0.1"}});
  add(0, {{2, "0"}, {3, "127.0.0.4"}});
  section_->update();
  section_->check();
  EXPECT_EQ(socklist[0].in_use, 1);
  EXPECT_STREQ(socklist[0].ip, "127.0.0.1");
  EXPECT_EQ(socklist[1].in_use, 1);
  EXPECT_STREQ(socklist[1].ip, "127.0.0.4");
  EXPECT_EQ(socklist[2].in_use, 0);
}

}  // namespace
