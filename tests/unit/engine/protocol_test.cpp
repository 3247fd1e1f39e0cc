#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ntlm.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/connection.h"
#include "engine/http/fetch.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/protocol.h"
#include "engine/net/network.h"
#include "engine/net/serverpool.h"
#include "engine/net/socket.h"
#include "runtime/base64.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

// ---------------------------------------------------------------------------
// A loopback server that answers each request it receives with the next
// scripted reply and records the exact bytes of every request (header
// block and Content-Length body) with the number of the connection it
// came on. It never logs, so its thread needs no slot.

struct Reply {
  std::string bytes;          // sent as the answer; empty: no answer
  bool close_after = false;   // close the connection after answering
};

struct Received {
  int connection;  // 1 for the first accepted connection, and so on
  std::string bytes;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Reply> replies, std::string greeting = "")
      : replies_(std::move(replies)), greeting_(std::move(greeting)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (Conn& c : conns_)
      if (c.fd >= 0)
        close(c.fd);
    close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(m_);
    return received_;
  }
  int accepted() {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(conns_.size());
  }

  int port = 0;

 private:
  struct Conn {
    int fd;
    int number;
    std::string in;
  };

  // Bytes of one complete request at the front of `in`, or 0.
  static size_t request_length(const std::string& in) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos)
      return 0;
    size_t body = 0;
    const std::string head = in.substr(0, end);
    for (size_t at = 0; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
        body = strtoul(line.c_str() + 15, nullptr, 10);
      at = eol == std::string::npos ? head.size() : eol + 2;
    }
    return in.size() >= end + 4 + body ? end + 4 + body : 0;
  }

  void answer(Conn& c) {
    while (size_t n = request_length(c.in)) {
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(m_);
        received_.push_back({c.number, c.in.substr(0, n)});
        if (next_ < replies_.size())
          reply = replies_[next_++];
        else
          reply.close_after = true;
      }
      c.in.erase(0, n);
      if (!reply.bytes.empty())
        send(c.fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.close_after) {
        close(c.fd);
        c.fd = -1;
        return;
      }
    }
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (Conn& c : conns_)
        fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0)
        continue;
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard<std::mutex> lock(m_);
          conns_.push_back({fd, static_cast<int>(conns_.size()) + 1, ""});
          if (!greeting_.empty()) {
            send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
            close(fd);
            conns_.back().fd = -1;
          }
        }
        continue;  // conns_ may have moved: rebuild the poll set
      }
      for (size_t i = 1; i < fds.size(); i++) {
        Conn& c = conns_[i - 1];
        if (c.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
          continue;
        char buf[4096];
        ssize_t got = recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(got));
        answer(c);
      }
    }
  }

  std::vector<Reply> replies_;
  std::string greeting_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Conn> conns_;  // touched by the server thread; counted under m_
  std::vector<Received> received_;
  size_t next_ = 0;
};

// Checks cond until it holds or ten seconds pass.
template <typename Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const char OK_EMPTY[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  to64frombits(reinterpret_cast<unsigned char*>(&out[0]),
               reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<int>(bytes.size()));
  return out.c_str();
}

std::string unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = from64tobits(&out[0], text.c_str(), out.size());
  return n < 0 ? std::string() : out.substr(0, static_cast<size_t>(n));
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool has_line(const std::string& block, const std::string& line) {
  return block.find("\r\n" + line + "\r\n") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Credentials

struct BasicCase {
  const char* user;
  const char* password;
  const char* expect;
};

class BasicCredentials : public ::testing::TestWithParam<BasicCase> {};

TEST_P(BasicCredentials, EncodeUserColonPassword) {
  const BasicCase& c = GetParam();
  char* value = basic_credentials(c.user, c.password);
  EXPECT_STREQ(value, c.expect);
  free(value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BasicCredentials,
    ::testing::Values(BasicCase{"alice", "secret", "Basic YWxpY2U6c2VjcmV0"},
                      BasicCase{"alice", "", "Basic YWxpY2U6"},      // "alice:"
                      BasicCase{"alice", nullptr, "Basic YWxpY2U6"},  // missing = empty
                      BasicCase{nullptr, "pw", "Basic OnB3"},         // ":pw"
                      BasicCase{nullptr, nullptr, "Basic Og=="}));

TEST(NtlmMessages, NegotiateIsTheLibrarysTypeOneMessage) {
  char* value = ntlm_negotiate_value("alice", "CORP");
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(strncmp(value, "NTLM ", 5), 0);
  tSmbNtlmAuthRequest expect;
  memset(&expect, 0, sizeof expect);
  buildSmbNtlmAuthRequest(&expect, "alice", "CORP");
  const std::string sent = unb64(value + 5);
  ASSERT_EQ(sent.size(), static_cast<size_t>(SmbLength(&expect)));
  EXPECT_EQ(sent, std::string(reinterpret_cast<const char*>(&expect), sent.size()));
  EXPECT_EQ(sent.compare(0, 8, std::string("NTLMSSP\0", 8)), 0);
  EXPECT_EQ(sent[8], 1);  // message type 1
  free(value);
}

// A type-2 message as a parent sends it, in base64.
std::string challenge_text(size_t extra = 0) {
  tSmbNtlmAuthChallenge ch;
  memset(&ch, 0, sizeof ch);
  memcpy(ch.ident, "NTLMSSP\0", 8);
  ch.msgType = 2;
  ch.flags = 0x00008201;
  const unsigned char nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(ch.challengeData, nonce, sizeof nonce);
  std::string bytes(reinterpret_cast<const char*>(&ch), 48);
  bytes.append(extra, 'x');
  return b64(bytes);
}

TEST(NtlmMessages, AuthenticateIsTheLibrarysTypeThreeMessage) {
  const std::string text = challenge_text();
  char* value = ntlm_authenticate_value(text.c_str(), "alice", "secret");
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(strncmp(value, "NTLM ", 5), 0);

  tSmbNtlmAuthChallenge ch;
  memset(&ch, 0, sizeof ch);
  ASSERT_GT(from64tobits(reinterpret_cast<char*>(&ch), text.c_str(), sizeof ch), 0);
  tSmbNtlmAuthResponse expect;
  memset(&expect, 0, sizeof expect);
  buildSmbNtlmAuthResponse(&ch, &expect, "alice", "secret");
  const std::string sent = unb64(value + 5);
  ASSERT_EQ(sent.size(), static_cast<size_t>(SmbLength(&expect)));
  EXPECT_EQ(sent, std::string(reinterpret_cast<const char*>(&expect), sent.size()));
  EXPECT_EQ(sent[8], 3);  // message type 3
  free(value);
}

TEST(NtlmMessages, ChallengesThatDoNotFitOrDecodeAreRefused) {
  const std::string too_long = challenge_text(sizeof(tSmbNtlmAuthChallenge));
  EXPECT_EQ(ntlm_authenticate_value(too_long.c_str(), "alice", "secret"), nullptr);
  EXPECT_EQ(ntlm_authenticate_value("!!not base64!!", "alice", "secret"), nullptr);
}

// ---------------------------------------------------------------------------
// Server connection set-up

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The network layer's DNS cache lives as long as the process.
    if (global.dnscache == nullptr)
      global.dnscache = hash_create(DNSCACHE_BUCKETS);
    saved_pool_ = global.serverpool;
    pool_ = std::make_unique<ServerPool>();
    global.serverpool = pool_.get();
    saved_ring_ = global.logbuffer;
    ring_ = logbuffer_new(1000);
    global.logbuffer = ring_;
  }
  void TearDown() override {
    for (CONNECTION_T* conn : conns_) {
      delete conn->server;
      http_header_free(conn->header);
      http_header_free(conn->rheader);
      connection_free(conn);
    }
    global.serverpool = saved_pool_;
    pool_.reset();
    global.logbuffer = saved_ring_;
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
  }

  // A client-less connection with a GET request for http://host:port/path.
  CONNECTION_T* request(const char* host, int port, const char* method = "GET") {
    CONNECTION_T* conn = connection_new();
    conn->flags |= CONN_NOCLIENT | CONN_NOCALLBACK;
    HEADER* h = header_new();
    h->type = HEADER_TYPE_ABSOLUTE;
    h->version = 2;
    h->method = strdup(method);
    h->proto = strdup("http");
    h->host = strdup(host);
    h->port = port;
    h->file = strdup("/path");
    header_complete(h);
    conn->header = h;
    conns_.push_back(conn);
    return conn;
  }

  void parent_set(CONNECTION_T* conn, int type, int port, const char* user = nullptr,
                  const char* password = nullptr) {
    conn->proxy_type = type;
    conn->proxy_host = strdup("127.0.0.1");
    conn->proxy_port = port;
    conn->proxy_username = user != nullptr ? strdup(user) : nullptr;
    conn->proxy_password = password != nullptr ? strdup(password) : nullptr;
  }

  bool logged(const std::string& text) const {
    for (LOGBUFFER_LIST* line = ring_->newest; line != nullptr; line = line->older)
      if (std::string(line->text).find(text) != std::string::npos)
        return true;
    return false;
  }

  // Reads and parses the next response header into conn->rheader.
  bool response_read(CONNECTION_T* conn) {
    char* block = header_get_reconnect(conn, 5);
    if (block == nullptr)
      return false;
    http_header_free(conn->rheader);
    conn->rheader = http_header_parse_response(block);
    free(block);
    return conn->rheader != nullptr;
  }

  // One exchange whose server closes after answering, though its answer
  // allows keep-alive; then a second request that takes the pooled, dead
  // connection. Null when a step failed.
  CONNECTION_T* request_on_dead_pooled_connection(int port) {
    CONNECTION_T* first = request("127.0.0.1", port);
    if (protocol_start(first) < 0)
      return nullptr;
    header_send(first->header, first, 1, HEADER_KIND_ORIGIN);
    if (!response_read(first))
      return nullptr;
    first->keepalive_server = 1;
    protocol_server_release(first, false);
    CONNECTION_T* second = request("127.0.0.1", port);
    if (protocol_start(second) < 0)
      return nullptr;
    return second;
  }

  std::unique_ptr<ServerPool> pool_;
  ServerPool* saved_pool_ = nullptr;
  LOGBUFFER* ring_ = nullptr;
  LOGBUFFER* saved_ring_ = nullptr;
  std::vector<CONNECTION_T*> conns_;
};

// A port bound on loopback that does not listen: connects are refused.
struct ClosedPort {
  ClosedPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd); }
  int fd;
  int port;
};

TEST_F(ProtocolTest, DirectConnectionToTheRequestsHost) {
  ScriptedServer origin({});
  CONNECTION_T* conn = request("127.0.0.1", origin.port);
  conn->keepalive_server = 1;
  const int fd = protocol_start(conn);
  ASSERT_GE(fd, 0);
  ASSERT_NE(conn->server, nullptr);
  EXPECT_EQ(conn->server->fd, fd);
  EXPECT_EQ(conn->keepalive_server, 0);
  EXPECT_EQ(conn->flags & CONN_REUSED, 0u);
  EXPECT_EQ(conn->logentry.peer_code, PEER_CODE_DIRECT);
  EXPECT_EQ(conn->logentry.peer, "127.0.0.1");
}

struct FailureCase {
  const char* label;
  const char* host;  // null: the closed port on loopback
  int proxy_type;
  int code;
  const char* page;
  const char* log;  // null: none expected
};

class ProtocolFailure : public ProtocolTest, public ::testing::WithParamInterface<FailureCase> {};

const std::string unresolvable = std::string(70, 'x') + ".invalid";

TEST_P(ProtocolFailure, MapsToItsPage) {
  const FailureCase& c = GetParam();
  ClosedPort closed;
  CONNECTION_T* conn = request(c.host != nullptr ? c.host : "127.0.0.1", closed.port);
  if (c.proxy_type == PROXY_TYPE_HTTP)
    parent_set(conn, PROXY_TYPE_HTTP, closed.port);
  const int code = protocol_start(conn);
  EXPECT_EQ(code, c.code) << c.label;
  EXPECT_EQ(conn->server, nullptr) << c.label;
  EXPECT_STREQ(error_to_template(code), c.page) << c.label;
  if (c.log != nullptr) {
    EXPECT_TRUE(logged(c.log)) << c.label;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolFailure,
    ::testing::Values(
        FailureCase{"refused", nullptr, PROXY_TYPE_DIRECT, -2, "noconnect", nullptr},
        FailureCase{"unresolvable", unresolvable.c_str(), PROXY_TYPE_DIRECT, -3, "nodns",
                    nullptr},
        FailureCase{"parent refused", nullptr, PROXY_TYPE_HTTP, -2, "noconnect",
                    "network: connection to proxy server failed"}));

TEST_F(ProtocolTest, TlsFailureLeavesNoSocket) {
  ScriptedServer plain({}, "this is no TLS server\r\n");
  CONNECTION_T* conn = request("127.0.0.1", plain.port);
  conn->flags |= CONN_SSL;
  EXPECT_EQ(protocol_start(conn), -1);
  EXPECT_EQ(conn->server, nullptr);
}

TEST_F(ProtocolTest, ReleasedConnectionIsReusedByTheNextRequest) {
  ScriptedServer origin({});
  CONNECTION_T* first = request("127.0.0.1", origin.port);
  ASSERT_GE(protocol_start(first), 0);
  Socket* socket = first->server;
  first->keepalive_server = 1;
  protocol_server_release(first, true);
  EXPECT_EQ(first->server, nullptr);
  EXPECT_EQ(pool_->Size(), 1);

  CONNECTION_T* second = request("127.0.0.1", origin.port);
  ASSERT_GE(protocol_start(second), 0);
  EXPECT_EQ(second->server, socket);
  EXPECT_NE(second->flags & CONN_REUSED, 0u);
  EXPECT_EQ(second->keepalive_server, 1);
  EXPECT_TRUE(eventually([&] { return origin.accepted() >= 1; }));
  EXPECT_EQ(origin.accepted(), 1);
}

TEST_F(ProtocolTest, ConnectionNotKeptIsClosed) {
  ScriptedServer origin({});
  CONNECTION_T* conn = request("127.0.0.1", origin.port);
  ASSERT_GE(protocol_start(conn), 0);
  conn->keepalive_server = 0;
  protocol_server_release(conn, true);
  EXPECT_EQ(conn->server, nullptr);
  EXPECT_EQ(pool_->Size(), 0);
}

// Requests that must not take the pooled direct connection to the origin.
struct NoReuseCase {
  const char* label;
  void (*shape)(CONNECTION_T* conn, int port);
};

class ProtocolNoReuse : public ProtocolTest, public ::testing::WithParamInterface<NoReuseCase> {};

TEST_P(ProtocolNoReuse, OpensANewConnection) {
  const NoReuseCase& c = GetParam();
  ScriptedServer origin({});
  CONNECTION_T* first = request("127.0.0.1", origin.port);
  ASSERT_GE(protocol_start(first), 0);
  first->keepalive_server = 1;
  protocol_server_release(first, true);
  ASSERT_EQ(pool_->Size(), 1);

  CONNECTION_T* second = request("127.0.0.1", origin.port);
  c.shape(second, origin.port);
  ASSERT_GE(protocol_start(second), 0) << c.label;
  EXPECT_EQ(second->flags & CONN_REUSED, 0u) << c.label;
  EXPECT_EQ(pool_->Size(), 1) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolNoReuse,
    ::testing::Values(
        NoReuseCase{"body with length",
                    [](CONNECTION_T* conn, int) {
                      conn->header->flags |= HEADER_FLAG_LENGTH;
                      conn->header->content_length = 3;
                    }},
        NoReuseCase{"chunked body", [](CONNECTION_T* conn, int) { conn->header->chunked = 1; }},
        NoReuseCase{"CONNECT",
                    [](CONNECTION_T* conn, int) { conn->header->type = HEADER_TYPE_CONNECT; }},
        NoReuseCase{"other credentials",
                    [](CONNECTION_T* conn, int) { conn->header->username = strdup("bob"); }},
        NoReuseCase{"through a parent at the same address",
                    [](CONNECTION_T* conn, int port) {
                      conn->proxy_type = PROXY_TYPE_HTTP;
                      conn->proxy_host = strdup("127.0.0.1");
                      conn->proxy_port = port;
                    }}));

TEST_F(ProtocolTest, DeadPooledConnectionIsReplacedAndTheRequestResent) {
  ScriptedServer origin({{OK_EMPTY, true}, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  CONNECTION_T* second = request_on_dead_pooled_connection(origin.port);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second->flags & CONN_REUSED, 0u);
  header_send(second->header, second, 1, HEADER_KIND_ORIGIN);
  ASSERT_TRUE(response_read(second));
  EXPECT_EQ(second->rheader->code, 200);

  const std::vector<Received> got = origin.received();
  ASSERT_EQ(got.size(), 2u);  // the dead connection took nothing
  EXPECT_EQ(got[0].connection, 1);
  EXPECT_EQ(got[1].connection, 2);
  EXPECT_EQ(got[1].bytes.compare(0, 10, "GET /path "), 0);
}

TEST_F(ProtocolTest, MalformedAnswerOnTheReplacementIsABadResponse) {
  // Oversized: no amount of resending makes it acceptable.
  const std::string huge = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'a') +
                           "\r\nContent-Length: 0\r\n\r\n";
  ScriptedServer origin({{OK_EMPTY, true}, {huge, true}});
  CONNECTION_T* second = request_on_dead_pooled_connection(origin.port);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second->flags & CONN_REUSED, 0u);
  header_send(second->header, second, 1, HEADER_KIND_ORIGIN);
  EXPECT_EQ(header_get_reconnect(second, 5), nullptr);
  EXPECT_TRUE(logged("Bad response from server"));
  EXPECT_EQ(origin.accepted(), 2);
  // The rest of that block is still on the connection: never pooled.
  EXPECT_EQ(second->keepalive_server, 0);
}

TEST_F(ProtocolTest, NewConnectionWithoutAnswerGivesNothing) {
  ScriptedServer origin({{"", true}});
  CONNECTION_T* conn = request("127.0.0.1", origin.port);
  ASSERT_GE(protocol_start(conn), 0);
  header_send(conn->header, conn, 1, HEADER_KIND_ORIGIN);
  EXPECT_EQ(header_get_reconnect(conn, 5), nullptr);
  EXPECT_EQ(origin.accepted(), 1);  // no second try on a new connection
}

TEST_F(ProtocolTest, StreamedBodyIsNotReplayed) {
  ScriptedServer origin({{OK_EMPTY, true}});
  CONNECTION_T* second = request_on_dead_pooled_connection(origin.port);
  ASSERT_NE(second, nullptr);
  second->flags |= CONN_DIRECTPOST;
  second->keepalive_client = 1;
  header_send(second->header, second, 1, HEADER_KIND_ORIGIN);
  EXPECT_EQ(header_get_reconnect(second, 5), nullptr);
  EXPECT_EQ(second->keepalive_client, 0);
  EXPECT_EQ(second->keepalive_server, 0);
  EXPECT_TRUE(logged("request: server dropped connection during direct POST"));
  EXPECT_EQ(origin.accepted(), 1);
}

// ---------------------------------------------------------------------------
// Parent authentication

const char PROXY_AUTH_BASIC[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
    "Content-Length: 6\r\n\r\ndenied";

TEST_F(ProtocolTest, BasicParentGetsTheConfiguredCredentialsOnce) {
  ScriptedServer parent({{PROXY_AUTH_BASIC}, {OK_EMPTY}});
  CONNECTION_T* conn = request("origin.test", 80);
  parent_set(conn, PROXY_TYPE_HTTP, parent.port, "alice", "");
  conn->header->proxy_authorization = strdup("Basic Y2xpZW50Om93bg==");  // the client's own
  ASSERT_GE(protocol_start(conn), 0);
  header_send(conn->header, conn, 1, HEADER_KIND_PARENT);
  ASSERT_TRUE(response_read(conn));
  ASSERT_EQ(conn->rheader->code, 407);
  EXPECT_EQ(proxy_authenticate(conn), 1);
  EXPECT_EQ(conn->proxy_authorization, nullptr);
  ASSERT_TRUE(response_read(conn));
  EXPECT_EQ(conn->rheader->code, 200);

  const std::vector<Received> got = parent.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].connection, 1);  // the 407's body was read: same connection
  EXPECT_TRUE(starts_with(got[1].bytes, "GET http://origin.test:80/path HTTP/1.1\r\n"))
      << got[1].bytes;
  EXPECT_TRUE(has_line(got[1].bytes, "Proxy-Authorization: Basic YWxpY2U6")) << got[1].bytes;
  for (const Received& r : got)
    EXPECT_EQ(r.bytes.find("Y2xpZW50Om93bg=="), std::string::npos) << r.bytes;
}

struct OfferCase {
  const char* offer;  // null: no Proxy-Authenticate
};

class UnansweredOffer : public ProtocolTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(UnansweredOffer, SendsNothing) {
  ScriptedServer parent({});
  CONNECTION_T* conn = request("origin.test", 80);
  parent_set(conn, PROXY_TYPE_HTTP, parent.port, "alice", "secret");
  ASSERT_GE(protocol_start(conn), 0);
  conn->rheader = header_new();
  conn->rheader->type = HEADER_TYPE_RESPONSE;
  conn->rheader->code = 407;
  if (GetParam().offer != nullptr)
    conn->rheader->proxy_authenticate = strdup(GetParam().offer);
  EXPECT_EQ(proxy_authenticate(conn), 0);
  EXPECT_TRUE(parent.received().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnansweredOffer,
                         ::testing::Values(OfferCase{nullptr}, OfferCase{"Digest realm=\"p\""},
                                           OfferCase{"Negotiate"}, OfferCase{"NTLMv2"}));

TEST_F(ProtocolTest, NtlmHandshakeRunsOnOneConnection) {
  const std::string challenge = challenge_text();
  ScriptedServer parent({
      {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 3\r\n\r\nno!"},
      {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + challenge +
       "\r\nContent-Length: 2\r\n\r\nno"},
      {OK_EMPTY},
  });
  CONNECTION_T* conn = request("origin.test", 80, "PUT");
  conn->header->flags |= HEADER_FLAG_LENGTH;
  conn->header->content_length = 0;
  parent_set(conn, PROXY_TYPE_HTTP, parent.port, "alice", "secret");
  conn->proxy_domain = strdup("CORP");
  ASSERT_GE(protocol_start(conn), 0);
  header_send(conn->header, conn, 1, HEADER_KIND_PARENT);
  ASSERT_TRUE(response_read(conn));
  EXPECT_EQ(proxy_authenticate(conn), 1);
  ASSERT_TRUE(response_read(conn));
  EXPECT_EQ(conn->rheader->code, 200);

  // The request is itself again.
  EXPECT_STREQ(conn->header->method, "PUT");
  EXPECT_NE(conn->header->flags & HEADER_FLAG_LENGTH, 0u);
  EXPECT_EQ(conn->keepalive_server, 0);
  EXPECT_EQ(conn->proxy_authorization, nullptr);

  const std::vector<Received> got = parent.received();
  ASSERT_EQ(got.size(), 3u);
  for (const Received& r : got)
    EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(got[1].bytes.compare(0, 4, "GET "), 0) << got[1].bytes;
  EXPECT_EQ(got[1].bytes.find("Content-Length"), std::string::npos) << got[1].bytes;
  EXPECT_NE(got[1].bytes.find("\r\nProxy-Authorization: NTLM TlRMTVNTUAAB"), std::string::npos)
      << got[1].bytes;
  EXPECT_EQ(got[2].bytes.compare(0, 4, "PUT "), 0) << got[2].bytes;
  EXPECT_TRUE(has_line(got[2].bytes, "Content-Length: 0")) << got[2].bytes;
  EXPECT_NE(got[2].bytes.find("\r\nProxy-Authorization: NTLM TlRMTVNTUAAD"), std::string::npos)
      << got[2].bytes;
}

TEST_F(ProtocolTest, NtlmWithoutChallengeGivesUp) {
  ScriptedServer parent({
      {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"},
  });
  CONNECTION_T* conn = request("origin.test", 80, "POST");
  parent_set(conn, PROXY_TYPE_HTTP, parent.port, "alice", "secret");
  ASSERT_GE(protocol_start(conn), 0);
  header_send(conn->header, conn, 1, HEADER_KIND_PARENT);
  ASSERT_TRUE(response_read(conn));
  EXPECT_EQ(proxy_authenticate(conn), 0);
  EXPECT_STREQ(conn->header->method, "POST");
  EXPECT_EQ(conn->keepalive_server, 0);
  EXPECT_EQ(parent.received().size(), 2u);
}

TEST_F(ProtocolTest, NtlmHandshakeForAHeadDoesNotWaitForABodyThe407Lacks) {
  const std::string challenge = challenge_text();
  ScriptedServer parent({
      // Announces a body, as a parent does, but a HEAD's answer has none.
      {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 30\r\n\r\n"},
      {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + challenge +
       "\r\nContent-Length: 2\r\n\r\nno"},
      {OK_EMPTY},
  });
  CONNECTION_T* conn = request("origin.test", 80, "HEAD");
  parent_set(conn, PROXY_TYPE_HTTP, parent.port, "alice", "secret");
  ASSERT_GE(protocol_start(conn), 0);
  header_send(conn->header, conn, 1, HEADER_KIND_PARENT);
  ASSERT_TRUE(response_read(conn));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy_authenticate(conn), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(response_read(conn));
  EXPECT_EQ(conn->rheader->code, 200);
  const std::vector<Received> got = parent.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].bytes.compare(0, 4, "GET "), 0) << got[1].bytes;
  EXPECT_EQ(got[2].bytes.compare(0, 5, "HEAD "), 0) << got[2].bytes;
}

TEST_F(ProtocolTest, NtlmParentThatNeverAnswersLeavesABodyless407) {
  ScriptedServer parent({
      {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 3\r\n\r\nno!"},
      {""},  // silent on the first connection
      {""},  // and on the one opened again
  });
  CONNECTION_T* conn = request("origin.test", 80);
  parent_set(conn, PROXY_TYPE_HTTP, parent.port, "alice", "secret");
  ASSERT_GE(protocol_start(conn), 0);
  header_send(conn->header, conn, 1, HEADER_KIND_PARENT);
  ASSERT_TRUE(response_read(conn));
  conn->keepalive_server = 1;
  EXPECT_EQ(proxy_authenticate(conn), 0);
  // The first 407 is what remains to pass on; its body is gone already.
  ASSERT_NE(conn->rheader, nullptr);
  EXPECT_EQ(conn->rheader->code, 407);
  EXPECT_NE(conn->rheader->flags & HEADER_FLAG_LENGTH, 0u);
  EXPECT_EQ(conn->rheader->content_length, 0u);
  EXPECT_EQ(conn->keepalive_server, 0);
  EXPECT_EQ(conn->proxy_authorization, nullptr);
  EXPECT_STREQ(conn->header->method, "GET");
  const std::vector<Received> got = parent.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].connection, 1);
  EXPECT_EQ(got[2].connection, 2);
  for (size_t i = 1; i < got.size(); i++)
    EXPECT_NE(got[i].bytes.find("\r\nProxy-Authorization: NTLM TlRMTVNTUAAB"), std::string::npos)
        << got[i].bytes;
}

// ---------------------------------------------------------------------------
// Internal fetch client

class FetchTest : public ProtocolTest {
 protected:
  HTTPRESPONSE* fetch(const std::string& url_text) {
    URL* url = url_parse(url_text.c_str());
    EXPECT_NE(url, nullptr) << url_text;
    HTTPRESPONSE* response = http_fetch(url, nullptr);
    url_free(url);
    return response;
  }
  std::string url_of(const ScriptedServer& s, const std::string& rest = "/doc") {
    return "http://127.0.0.1:" + std::to_string(s.port) + rest;
  }
};

const char DOC_REPLY[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST_F(FetchTest, PlainUrlSendsOneRequestWithTheDefaultAgent) {
  ScriptedServer origin({{DOC_REPLY}});
  HTTPRESPONSE* r = fetch(url_of(origin));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->header->code, 200);
  EXPECT_EQ(std::string(r->body->data, r->body->size), "hello");
  httpresponse_free(r);

  const std::vector<Received> got = origin.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes.compare(0, 19, "GET /doc HTTP/1.1\r\n"), 0) << got[0].bytes;
  EXPECT_TRUE(has_line(got[0].bytes,
                       "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"))
      << got[0].bytes;
  EXPECT_EQ(got[0].bytes.find("Authorization"), std::string::npos);
}

TEST_F(FetchTest, UrlCredentialsBecomeBasicAuthorization) {
  ScriptedServer origin({{DOC_REPLY}});
  HTTPRESPONSE* r = fetch("http://al%69ce:p%40ss@127.0.0.1:" + std::to_string(origin.port) + "/doc");
  ASSERT_NE(r, nullptr);
  httpresponse_free(r);
  const std::vector<Received> got = origin.received();
  ASSERT_EQ(got.size(), 1u);
  // base64("alice:p@ss")
  EXPECT_TRUE(has_line(got[0].bytes, "Authorization: Basic YWxpY2U6cEBzcw==")) << got[0].bytes;
}

TEST_F(FetchTest, KeptAliveConnectionServesTheNextFetch) {
  ScriptedServer origin({{DOC_REPLY}, {DOC_REPLY}});
  httpresponse_free(fetch(url_of(origin)));
  EXPECT_EQ(pool_->Size(), 1);
  httpresponse_free(fetch(url_of(origin, "/other")));
  EXPECT_EQ(pool_->Size(), 1);
  const std::vector<Received> got = origin.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].connection, 1);
  EXPECT_EQ(origin.accepted(), 1);
}

struct FetchFailCase {
  const char* label;
  const char* reply;
  int pooled;  // a complete answer leaves a reusable connection behind
};

class FetchFailure : public FetchTest, public ::testing::WithParamInterface<FetchFailCase> {};

TEST_P(FetchFailure, GivesNothing) {
  ScriptedServer origin({{GetParam().reply, true}});
  EXPECT_EQ(fetch(url_of(origin)), nullptr) << GetParam().label;
  EXPECT_EQ(pool_->Size(), GetParam().pooled) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchFailure,
    ::testing::Values(
        FetchFailCase{"no answer", "", 0},
        FetchFailCase{"status 0", "HTTP/1.1 0 Zero\r\nContent-Length: 0\r\n\r\n", 0},
        FetchFailCase{"no body", "HTTP/1.1 204 No Content\r\n\r\n", 1},
        FetchFailCase{"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", 0}));

TEST_F(FetchTest, UnreachableServerGivesNothing) {
  ClosedPort closed;
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(closed.port) + "/"), nullptr);
}

}  // namespace
