#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/http/fetch.h"
#include "engine/net/network.h"
#include "engine/net/serverpool.h"
#include "engine/net/socket.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/url.h"
#include "../loopback_listener.h"

namespace {

// A loopback origin that serves one connection: it reads one request
// header block, keeps its bytes, sends the reply and closes. It never
// logs, so its thread needs no slot.
class OneRequestOrigin {
 public:
  explicit OneRequestOrigin(std::string reply)
      : reply_(std::move(reply)), listener_(loopback_listen(4, &port)) {
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneRequestOrigin() {
    if (thread_.joinable())
      thread_.join();
    close(listener_);
  }
  OneRequestOrigin(const OneRequestOrigin&) = delete;
  OneRequestOrigin& operator=(const OneRequestOrigin&) = delete;

  // What the origin received; read after the fetch has returned.
  const std::string& request() {
    if (thread_.joinable())
      thread_.join();
    return request_;
  }

  int port = 0;

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
      return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      pollfd c{fd, POLLIN, 0};
      if (poll(&c, 1, 10000) != 1)
        break;
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0)
        break;
      request_.append(buf, static_cast<size_t>(got));
    }
    send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    close(fd);
  }

  std::string reply_;
  std::string request_;
  int listener_ = -1;
  std::thread thread_;
};

// A pooled connection whose server side the test holds; what that side
// already sent waits for the fetch to read it.
struct PooledPeer {
  explicit PooledPeer(const std::string& sent) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    socket = new Socket(fds[0]);
    peer = fds[1];
    if (!sent.empty()) {
      EXPECT_EQ(send(peer, sent.data(), sent.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(sent.size()));
    }
  }
  ~PooledPeer() {
    if (peer >= 0)
      close(peer);
  }
  void hang_up() {
    close(peer);
    peer = -1;
  }
  // True once the pooled side was closed: end of stream, or a reset when it
  // went with bytes unread.
  bool closed() const {
    char bytes[256];
    ssize_t got;
    while ((got = recv(peer, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
    }
    return got == 0 || errno == ECONNRESET;
  }
  PooledPeer(const PooledPeer&) = delete;
  PooledPeer& operator=(const PooledPeer&) = delete;

  Socket* socket;  // the pool's once added
  int peer;
};

// Points a process-wide pointer elsewhere for the scope's lifetime.
template <typename T>
class Swapped {
 public:
  Swapped(T*& slot, T* value) : slot_(slot), saved_(slot) { slot_ = value; }
  ~Swapped() { slot_ = saved_; }
  Swapped(const Swapped&) = delete;
  Swapped& operator=(const Swapped&) = delete;

 private:
  T*& slot_;
  T* saved_;
};

// A log ring of the test's own, so that the engine's lines land somewhere.
struct OwnRing {
  OwnRing() : ring(logbuffer_new(1000)), in_use(global.logbuffer, ring) {}
  ~OwnRing() {
    logbuffer_clear(ring);
    pthread_rwlock_destroy(&ring->lock);
    free(ring);
  }
  LOGBUFFER* ring;
  Swapped<LOGBUFFER> in_use;
};

class FetchClientTest : public ::testing::Test {
 protected:
  FetchClientTest() {
    // The network layer's DNS cache lives as long as the process.
    if (global.dnscache == nullptr)
      global.dnscache = hash_create(DNSCACHE_BUCKETS);
  }

  static HTTPRESPONSE* fetch(const std::string& url_text) {
    URL* url = url_parse(url_text.c_str());
    EXPECT_NE(url, nullptr) << url_text;
    HTTPRESPONSE* response = http_fetch(url, nullptr);
    url_free(url);
    return response;
  }
  static std::string url_at(int port, const std::string& credentials = "") {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port) + "/doc";
  }

  OwnRing ring_;
  ServerPool pool_;
  Swapped<ServerPool> pool_in_use_{global.serverpool, &pool_};
};

const char DOC[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

bool has_line(const std::string& block, const std::string& line) {
  return block.find("\r\n" + line + "\r\n") != std::string::npos;
}

// A pooled connection the server had closed is replaced and the request
// sent again: the second copy must carry the credentials as the first did.
TEST_F(FetchClientTest, RequestSentAgainOnANewConnectionKeepsItsCredentials) {
  OneRequestOrigin origin(DOC);
  PooledPeer dead("");
  dead.hang_up();
  pool_.Add(dead.socket, "http", "127.0.0.1", origin.port, "alice", "p@ss");

  HTTPRESPONSE* r = fetch(url_at(origin.port, "alice:p%40ss@"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->body->data, r->body->size), "hello");
  httpresponse_free(r);
  // base64("alice:p@ss")
  EXPECT_TRUE(has_line(origin.request(), "Authorization: Basic YWxpY2U6cEBzcw=="))
      << origin.request();
}

// An answer that cannot be read leaves the connection in an unknown state:
// it is closed, not pooled for the next fetch.
struct UnreadableCase {
  const char* label;
  std::string answer;
};

const char NUL_LINE[] = "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n";

class FetchUnreadableAnswer : public FetchClientTest,
                              public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(FetchUnreadableAnswer, ClosesThePooledConnection) {
  PooledPeer pooled(GetParam().answer);
  pool_.Add(pooled.socket, "http", "127.0.0.1", 9, nullptr, nullptr);

  EXPECT_EQ(fetch(url_at(9)), nullptr) << GetParam().label;
  EXPECT_EQ(pool_.Size(), 0);
  EXPECT_TRUE(pooled.closed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchUnreadableAnswer,
    ::testing::Values(
        UnreadableCase{"NUL in a header line", std::string(NUL_LINE, sizeof NUL_LINE - 1)},
        UnreadableCase{"header block too large",
                       "HTTP/1.1 200 OK\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n"}));

// Interim answers are passed over; the document is the final answer's.
struct InterimCase {
  const char* label;
  const char* interim;
};

class FetchInterimAnswer : public FetchClientTest,
                           public ::testing::WithParamInterface<InterimCase> {};

TEST_P(FetchInterimAnswer, GivesTheFinalAnswer) {
  OneRequestOrigin origin(std::string(GetParam().interim) + DOC);
  HTTPRESPONSE* r = fetch(url_at(origin.port));
  ASSERT_NE(r, nullptr) << GetParam().label;
  EXPECT_EQ(r->header->code, 200);
  EXPECT_EQ(std::string(r->body->data, r->body->size), "hello");
  httpresponse_free(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchInterimAnswer,
    ::testing::Values(InterimCase{"continue", "HTTP/1.1 100 Continue\r\n\r\n"},
                      InterimCase{"two early hints",
                                  "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                                  "HTTP/1.1 103 Early Hints\r\nLink: </b.css>\r\n\r\n"}));

}  // namespace
