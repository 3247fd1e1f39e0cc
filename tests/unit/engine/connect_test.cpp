#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/net/connect.h"
#include "engine/net/socket.h"
#include "engine/net/transfer.h"
#include "header_fixture.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/stats.h"

namespace {

constexpr char ESTABLISHED[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
// The client's own credentials, meant for this proxy alone.
constexpr char CLIENT_CONNECT[] =
    "CONNECT secure.test:443 HTTP/1.1\r\nHost: secure.test:443\r\n"
    "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\nUser-Agent: tester\r\n\r\n";
constexpr char BASIC_DEMAND[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
    "Content-Length: 6\r\n\r\ndenied";
constexpr char OPENED[] = "HTTP/1.1 200 Connection established\r\n\r\n";
// base64("alice:secret")
constexpr char PARENT_CREDENTIALS[] = "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n";

uint64_t connect_requests() {
  StatGroup* group = global.stats.Find("requests");
  if (group != nullptr)
    for (const StatCounter& c : group->counters)
      if (c.name == "CONNECT requests")
        return c.value();
  return 0;
}

// A connection whose client and server sockets are socket pairs. Each peer
// writes all it has to say before the code under test runs and then stops
// writing, so that every exchange ends in a close rather than a wait.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = connection_new();
    peers_.attach(conn_);
  }
  void TearDown() override {
    http_header_free(conn_->header);
    http_header_free(conn_->rheader);
    conn_->header = conn_->rheader = nullptr;
    peers_.release_sockets(conn_);
    connection_free(conn_);
    peers_.close_peers();
  }
  void request(const char* block) {
    conn_->header = http_header_parse_request(block);
    ASSERT_NE(conn_->header, nullptr);
  }
  void parent(const char* user, const char* password) {
    conn_->proxy_type = PROXY_TYPE_HTTP;
    conn_->proxy_host = xstrdup("127.0.0.1");
    conn_->proxy_port = 3128;
    conn_->proxy_username = xstrdup(user);
    conn_->proxy_password = xstrdup(password);
  }
  static void says(int fd, const std::string& bytes, bool then_close) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (then_close)
      shutdown(fd, SHUT_WR);
  }
  std::string to_client() { return HeaderPeers::received(peers_.client); }
  std::string to_server() { return HeaderPeers::received(peers_.server); }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      n++;
    return n;
  }

  CONNECTION_T* conn_ = nullptr;
  HeaderPeers peers_;
};

TEST_F(ConnectTest, DirectTunnelRelaysBothWaysAndLogsTheBytes) {
  request(CLIENT_CONNECT);
  conn_->proxy_type = PROXY_TYPE_DIRECT;
  // Bytes sent right behind the CONNECT header wait in the client socket.
  ASSERT_EQ(conn_->client->PushFront("early", 5), 0);
  says(peers_.server, "welcome", true);
  globalstats_init();
  const uint64_t counted = connect_requests();
  EXPECT_EQ(protocol_connect(conn_), 0);
  EXPECT_EQ(connect_requests(), counted + 1);
  EXPECT_EQ(to_client(), std::string(ESTABLISHED) + "welcome");
  EXPECT_EQ(to_server(), "early");
  EXPECT_EQ(conn_->logentry.status, 200);
  EXPECT_EQ(conn_->logentry.size, 12);
  EXPECT_EQ(conn_->keepalive_client, 0);
  EXPECT_EQ(conn_->keepalive_server, 0);
}

// A client's CONNECT forwarded to an HTTP parent, by the parent's answers.
struct ParentCase {
  const char* what;
  std::string answers;  // everything the parent says, then it closes
  bool opened;
  size_t connects;      // CONNECT requests the parent got
  bool credentials;     // whether the last one carried the parent credentials
};

class ForwardedConnect : public ConnectTest, public ::testing::WithParamInterface<ParentCase> {};

TEST_P(ForwardedConnect, TunnelOnlyWhenTheParentOpensIt) {
  const ParentCase& c = GetParam();
  request(CLIENT_CONNECT);
  parent("alice", "secret");
  says(peers_.client, "client-hello", false);
  says(peers_.server, c.answers, true);
  EXPECT_EQ(protocol_connect(conn_), 0);
  const std::string parent_got = to_server();
  EXPECT_EQ(count(parent_got, "CONNECT secure.test:443 HTTP/1.1\r\n"), c.connects) << c.what;
  EXPECT_EQ(count(parent_got, "Host: secure.test:443\r\n"), c.connects) << c.what;
  EXPECT_EQ(count(parent_got, PARENT_CREDENTIALS), c.credentials ? 1u : 0u) << c.what;
  EXPECT_EQ(parent_got.find("Y2xpZW50OnNlY3JldA=="), std::string::npos) << c.what;
  const std::string client_got = to_client();
  if (c.opened) {
    // The parent's own answer is consumed; the client's early bytes follow
    // the last CONNECT, and the parent's bytes behind its answer reach the
    // client.
    EXPECT_EQ(client_got, std::string(ESTABLISHED) + "banner") << c.what;
    EXPECT_EQ(parent_got.substr(parent_got.size() - 12), "client-hello") << c.what;
    EXPECT_EQ(conn_->logentry.status, 200) << c.what;
  } else {
    EXPECT_EQ(client_got.find("Connection Established"), std::string::npos) << c.what;
    EXPECT_EQ(parent_got.find("client-hello"), std::string::npos) << c.what;
  }
  EXPECT_EQ(conn_->rheader, nullptr) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ForwardedConnect,
    ::testing::Values(
        ParentCase{"opened at once", std::string(OPENED) + "banner", true, 1, false},
        ParentCase{"opened after Basic credentials",
                   std::string(BASIC_DEMAND) + OPENED + "banner", true, 2, true},
        ParentCase{"second demand for credentials", std::string(BASIC_DEMAND) + BASIC_DEMAND,
                   false, 2, true},
        ParentCase{"demand for an unknown scheme",
                   "HTTP/1.1 407 No\r\nProxy-Authenticate: Digest x\r\nContent-Length: 0\r\n\r\n",
                   false, 1, false},
        ParentCase{"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, 1,
                   false},
        ParentCase{"another success status", "HTTP/1.1 204 No Content\r\n\r\n", false, 1, false},
        ParentCase{"no answer", "", false, 1, false},
        ParentCase{"answer cut short", "HTTP/1.1 200 Connection established\r\n", false, 1, false},
        ParentCase{"not HTTP at all", "SSH-2.0-OpenSSH\r\n\r\nbanner", false, 1, false}));

// The tunnel the connection set-up opens through a CONNECT parent for an
// ordinary request.
struct TunnelCase {
  const char* what;
  std::string answers;
  int result;
};

class ProxyConnect : public ConnectTest, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(ProxyConnect, OpensTheTunnelAndGivesTheRequestBack) {
  const TunnelCase& c = GetParam();
  request("GET http://origin.test/page HTTP/1.1\r\nHost: origin.test\r\n"
          "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\nCookie: a=b\r\n\r\n");
  parent("alice", "secret");
  conn_->proxy_type = PROXY_TYPE_CONNECT;
  conn_->flags = CONN_SSL;
  HEADER* const own = conn_->header;
  says(peers_.server, c.answers, true);
  EXPECT_EQ(proxy_connect(conn_), c.result) << c.what;
  EXPECT_EQ(conn_->header, own) << c.what;
  EXPECT_EQ(conn_->rheader, nullptr) << c.what;
  EXPECT_EQ(conn_->proxy_type, PROXY_TYPE_CONNECT) << c.what;
  EXPECT_EQ(conn_->flags, static_cast<unsigned>(CONN_SSL)) << c.what;
  // Nothing of the client's request goes to the parent: only the bare
  // CONNECT, with the configured credentials once asked for.
  const std::string bare =
      "CONNECT origin.test:80 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
      "Host: origin.test:80\r\nConnection: keep-alive\r\n\r\n";
  const std::string with_credentials =
      "CONNECT origin.test:80 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n" +
      std::string(PARENT_CREDENTIALS) + "Host: origin.test:80\r\nConnection: keep-alive\r\n\r\n";
  const bool asked = c.answers.rfind("HTTP/1.1 407", 0) == 0;
  EXPECT_EQ(to_server(), asked ? bare + with_credentials : bare) << c.what;
  EXPECT_EQ(to_client(), "") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProxyConnect,
    ::testing::Values(TunnelCase{"opened", OPENED, 1},
                      TunnelCase{"opened after credentials", std::string(BASIC_DEMAND) + OPENED, 1},
                      TunnelCase{"credentials refused", std::string(BASIC_DEMAND) + BASIC_DEMAND,
                                 -1},
                      TunnelCase{"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
                                 -1},
                      TunnelCase{"no answer", "", -1}));

TEST_F(ConnectTest, IdleTunnelEndsAfterItsTimeout) {
  // Neither side speaks nor hangs up.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(net_proxy(conn_, -1, 1), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

TEST_F(ConnectTest, TunnelWithATimeoutStillEndsAtAClose) {
  says(peers_.client, "one", false);
  says(peers_.server, "two", true);
  EXPECT_EQ(net_proxy(conn_, -1, 1), 6);
  EXPECT_EQ(to_server(), "one");
  EXPECT_EQ(to_client(), "two");
}

}  // namespace
