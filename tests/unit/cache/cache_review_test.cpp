// The cache as the HTTP handler uses it: objects shared by a writer and its
// readers, what readers see when the writer fails, and the bounds a
// response from a server cannot get around.
#include <gtest/gtest.h>

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "../engine/header_fixture.h"
#include "../shipped_definition.h"
#include "cache/cache.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/http/header.h"
#include "engine/http/proto_http.h"
#include "engine/http/request.h"
#include "engine/net/socket.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"

namespace {

const char KEY[] = "http://review.test:80/object";

std::string body_of(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; i++)
    body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Everything that reached fd within a generous time, until its peer closes.
std::string read_to_end(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0)
      break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Reads from fd until `got` holds `wanted` somewhere, or a long time passed.
bool read_until(int fd, std::string* got, const std::string& wanted) {
  char buf[65536];
  while (got->find(wanted) == std::string::npos) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0)
      return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return false;
    got->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// How a client reads a response: its body as framed, and whether the
// framing says that the body is complete. A body that ends with the
// connection always looks complete.
struct ClientView {
  bool parsed = false;
  bool whole = false;
  std::string body;
};

std::string header_value(const std::string& head, const char* name) {
  const std::string wanted = std::string("\r\n") + name + ":";
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) {
    if (strncasecmp(head.c_str() + at, wanted.c_str(), wanted.size()) != 0)
      continue;
    size_t start = at + wanted.size();
    while (start < head.size() && head[start] == ' ')
      start++;
    return head.substr(start, head.find("\r\n", start) - start);
  }
  return "";
}

ClientView client_view(const std::string& response) {
  ClientView view;
  const size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos)
    return view;
  view.parsed = true;
  const std::string head = response.substr(0, end + 2);
  std::string rest = response.substr(end + 4);
  const std::string length = header_value(head, "Content-Length");
  if (!length.empty()) {
    const size_t n = std::stoul(length);
    view.whole = rest.size() >= n;
    view.body = rest.substr(0, n);
    return view;
  }
  if (strcasecmp(header_value(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
    size_t at = 0;
    for (;;) {
      const size_t eol = rest.find("\r\n", at);
      if (eol == std::string::npos)
        return view;
      const size_t n = strtoul(rest.substr(at, eol - at).c_str(), nullptr, 16);
      if (n == 0) {
        view.whole = rest.compare(eol + 2, 2, "\r\n") == 0;
        return view;
      }
      if (rest.size() < eol + 2 + n + 2)
        return view;
      view.body += rest.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
  }
  view.whole = true;
  view.body = rest;
  return view;
}

// A general section for the test's scope whose buffer wait is over at
// once, with the download buffer given.
class GeneralFor {
 public:
  explicit GeneralFor(const char* download_buffer) : section_(new GeneralSection()) {
    Subsection& sub = section_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    sub.items.back().fields.at(0).load_text("true");
    sub.items.back().fields.at(6).load_text(download_buffer);
    sub.items.back().fields.at(8).load_text("-1");
    {
      SectionWriteGuard guard(*section_);
      section_->update();
    }
    saved_ = general_section;
    general_section = section_.get();
  }
  ~GeneralFor() { general_section = saved_; }

 private:
  std::unique_ptr<GeneralSection> section_;
  GeneralSection* saved_;
};

class CacheReview : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_next_cache_ = next_cache_get();
    next_cache_set(cache_now() - 1000);
    cache_.globals.at(2).load_text("64M");
    saved_section_ = cache_section;
    cache_section = &cache_;
    writer_conn_ = connection_new();
  }

  void TearDown() override {
    connection_free(writer_conn_);
    cache_section = saved_section_;
    next_cache_set(saved_next_cache_);
  }

  void set_option(int index, const std::string& text) { cache_.globals.at(index).load_text(text); }

  // What the request driver does with the object when a request ends.
  static void settle(CONNECTION_T* conn) { cache_object_settle(conn); }

  ShippedDefinition definition_;
  CacheSection cache_;
  CacheSection* saved_section_ = nullptr;
  CONNECTION_T* writer_conn_ = nullptr;
  time_t saved_next_cache_ = 0;
};

// A connection of the HTTP handler whose client and server are socket
// pairs played by the test.
struct HandlerConn {
  explicit HandlerConn(const std::string& request) {
    conn = connection_new();
    peers.attach(conn);
    conn->header = http_header_parse_request(request);
    EXPECT_NE(conn->header, nullptr) << request;
  }
  ~HandlerConn() {
    http_header_free(conn->header);
    http_header_free(conn->rheader);
    conn->header = conn->rheader = nullptr;
    peers.release_sockets(conn);
    connection_free(conn);
    peers.close_peers();
  }
  // What the client got, once our end is closed.
  std::string client_got() {
    delete conn->client;
    conn->client = nullptr;
    return read_to_end(peers.client);
  }

  CONNECTION_T* conn;
  HeaderPeers peers;
};

const char REQUEST[] = "GET http://review.test/object HTTP/1.1\r\nHost: review.test\r\n\r\n";

// --- Readers joining a writer ------------------------------------------------

struct JoinCase {
  const char* what;
  const char* framing;  // the stored response's framing lines
  bool buffered;        // the reader holds the body whole before sending it
};

const JoinCase JOIN_CASES[] = {
    {"streamed, length announced", "Content-Length: 6000\r\n", false},
    {"streamed, chunked at the origin", "Transfer-Encoding: chunked\r\n", false},
    {"streamed, ended by the close", "", false},
    {"buffered, length announced", "Content-Length: 6000\r\n", true},
    {"buffered, chunked at the origin", "Transfer-Encoding: chunked\r\n", true},
    {"buffered, ended by the close", "", true},
};

void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << c.what;
}

// How the writer ends: it completes the object, or fails before the
// reader's handler starts, or after the handler has sent what it found.
enum class Writer { COMPLETES, FAILS_EARLY, FAILS_LATE };

class CacheReviewJoin : public CacheReview, public ::testing::WithParamInterface<JoinCase> {
 protected:
  // A reader's exchange with the object being written: the first part is
  // stored before it joins, the second after; then the writer ends as
  // `how` says. What the reader's client got.
  std::string reader_exchange(Writer how, HandlerConn* reader) {
    const JoinCase& c = GetParam();
    // A coding the client does not take makes the reader buffer the body.
    const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n") +
                             (c.buffered ? "Content-Encoding: x-review\r\n" : "") + c.framing +
                             "\r\n";
    const std::string body = body_of(6000);
    CACHEMAP* writer = cache_.cache_open(writer_conn_, KEY, head.c_str(), CACHE_WRITING);
    EXPECT_NE(writer, nullptr);
    if (writer == nullptr)
      return "";
    EXPECT_EQ(cache_.add(writer, body.data(), 2000), 2000);
    CONNECTION_T* conn = reader->conn;
    conn->cachemap = cache_.cache_open(nullptr, KEY, nullptr, 0);
    EXPECT_EQ(conn->cachemap, writer);
    if (c.buffered)
      conn->flags |= CONN_PROCESS;
    delete conn->server;  // answered from the cache: no server
    conn->server = nullptr;
    if (how == Writer::FAILS_EARLY) {
      EXPECT_EQ(cache_.add(writer, body.data() + 2000, 2000), 2000);
      cache_.invalidate(writer);
    }
    int result = 0;
    std::thread handler([&] {
      log_bypass_thread_table();
      result = protocol_http(conn);
    });
    std::string got;
    if (!c.buffered) {  // the first part reaches the client while writing goes on
      EXPECT_TRUE(read_until(reader->peers.client, &got, body.substr(0, 2000)));
    }
    if (how != Writer::FAILS_EARLY) {
      EXPECT_EQ(cache_.add(writer, body.data() + 2000, 2000), 2000);
    }
    if (how == Writer::COMPLETES) {
      EXPECT_EQ(cache_.add(writer, body.data() + 4000, 2000), 2000);
      cache_.cache_close(writer, true);
    } else if (how == Writer::FAILS_LATE) {
      cache_.invalidate(writer);
    }
    handler.join();
    EXPECT_EQ(result, 1);
    return got + reader->client_got();
  }
};

TEST_P(CacheReviewJoin, AReaderOfAFailedWriterNeverGetsAWholeLookingBody) {
  for (Writer how : {Writer::FAILS_EARLY, Writer::FAILS_LATE}) {
    SCOPED_TRACE(how == Writer::FAILS_EARLY ? "fails before the reader starts"
                                            : "fails while the reader sends");
    HandlerConn reader(REQUEST);
    const ClientView view = client_view(reader_exchange(how, &reader));
    ASSERT_TRUE(view.parsed);
    EXPECT_FALSE(view.whole) << "a body cut short went out as complete";
    EXPECT_EQ(view.body, body_of(4000).substr(0, view.body.size()));
    EXPECT_EQ(reader.conn->keepalive_client, 0);
    settle(reader.conn);
    // The reader was the last user of the dead object.
    EXPECT_FALSE(cache_.exists(KEY));
    EXPECT_EQ(cache_.memobjects, 0);
  }
}

TEST_P(CacheReviewJoin, AReaderOfACompletedObjectGetsItWhole) {
  HandlerConn reader(REQUEST);
  const ClientView view = client_view(reader_exchange(Writer::COMPLETES, &reader));
  ASSERT_TRUE(view.parsed);
  EXPECT_TRUE(view.whole);
  EXPECT_TRUE(view.body == body_of(6000));
  EXPECT_FALSE(reader.conn->flags & CONN_FAILED);
  settle(reader.conn);
  EXPECT_TRUE(cache_.exists(KEY));
}

INSTANTIATE_TEST_SUITE_P(CacheReview, CacheReviewJoin, ::testing::ValuesIn(JOIN_CASES),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != '\0'; p++)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// A reader that joined while the writer's client had given up waiting (it
// got the "downloading" page) must not keep the object alive once the
// writer failed: its key would stay dead for every later request.
TEST_F(CacheReview, AWaitingReaderLeavesNoDeadObjectBehind) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  CACHEMAP* writer = cache_.cache_open(writer_conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(cache_.add(writer, "01234", 5), 5);
  cache_.flag_set(writer, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
  CACHEMAP* waiting = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_EQ(waiting, writer);
  cache_.invalidate(writer);  // the download failed
  cache_.cache_close(waiting, false);
  EXPECT_FALSE(cache_.exists(KEY));
  EXPECT_EQ(cache_.memobjects, 0);
  EXPECT_EQ(cache_.membytes, 0u);
  CACHEMAP* again = cache_.cache_open(writer_conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(again, nullptr);
  cache_.invalidate(again);
}

// --- What a server's response can do ----------------------------------------

// The stored body is kept without its chunked framing only; a body under
// any other transfer coding would later go out as a plain body.
TEST_F(CacheReview, OnlyAPlainChunkedTransferCodingIsStored) {
  struct {
    const char* framing;
    bool stored;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: Chunked \r\n", true},
      {"Content-Length: 4\r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: gzip\r\n", false},
      {"Transfer-Encoding: chunked, chunked\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framing);
    const std::string head = std::string("HTTP/1.1 200 OK\r\n") + c.framing + "\r\n";
    HEADER* h = http_header_parse_response(head);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(cacheable2(h), c.stored);
    http_header_free(h);
    CACHEMAP* obj = cache_.cache_open(writer_conn_, KEY, head.c_str(), CACHE_WRITING);
    EXPECT_EQ(obj != nullptr, c.stored);
    if (obj != nullptr)
      cache_.invalidate(obj);
  }
}

const char CODED_CHUNKED[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: x-review\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

// A body buffered for processing is kept whatever the maximum object size
// says, since the download buffer bounds it; once it is too long to hold
// and streams on, nothing bounds it but the maximum.
TEST_F(CacheReview, ABodyTooLongToBufferIsBoundByTheMaximumSizeAgain) {
  set_option(5, "1000");
  HandlerConn h("GET http://review.test/long HTTP/1.1\r\nHost: review.test\r\n\r\n");
  h.conn->flags |= CONN_PROCESS;
  const std::string body = body_of(5000);
  const std::string answer = std::string(CODED_CHUNKED) + chunked(body, 700);
  ASSERT_EQ(write(h.peers.server, answer.data(), answer.size()),
            static_cast<ssize_t>(answer.size()));
  shutdown(h.peers.server, SHUT_WR);
  EXPECT_EQ(protocol_http(h.conn), 1);
  ASSERT_NE(h.conn->cachemap, nullptr);
  EXPECT_TRUE(h.conn->flags & CONN_CACHING);
  EXPECT_TRUE(cache_.flag_get(h.conn->cachemap) & CACHE_INVALID);
  EXPECT_LE(h.conn->cachemap->size, 1000u + 700u);
  EXPECT_TRUE(client_view(h.client_got()).body == body);
  settle(h.conn);
  EXPECT_FALSE(cache_.exists("http://review.test:80/long"));
}

// A client detached while its body was buffered leaves the download to
// the cache, which must get all of it or nothing.
TEST_F(CacheReview, ADetachedClientsDownloadIsStoredWhole) {
  HandlerConn h("GET http://review.test/detached HTTP/1.1\r\nHost: review.test\r\n\r\n");
  h.conn->flags |= CONN_PROCESS | CONN_NOCLIENT;
  delete h.conn->client;
  h.conn->client = nullptr;
  const std::string body = body_of(5000);
  const std::string answer = std::string(CODED_CHUNKED) + chunked(body, 700);
  ASSERT_EQ(write(h.peers.server, answer.data(), answer.size()),
            static_cast<ssize_t>(answer.size()));
  shutdown(h.peers.server, SHUT_WR);
  EXPECT_EQ(protocol_http(h.conn), 1);
  ASSERT_NE(h.conn->cachemap, nullptr);
  settle(h.conn);
  CACHEMAP* obj = cache_.cache_open(nullptr, "http://review.test:80/detached", nullptr, 0);
  if (obj != nullptr) {
    EXPECT_TRUE(std::string(obj->map + obj->offset, obj->size - obj->offset) == body);
    cache_.cache_close(obj, false);
  }
  EXPECT_NE(obj, nullptr);
}

// A reader that buffers an object still being written reads it whole when
// it ends; that must not lift the bound the maximum object size sets on
// the writer.
TEST_F(CacheReview, AReaderThatBuffersLeavesTheWritersBoundAlone) {
  set_option(5, "3000");
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Encoding: x-review\r\nTransfer-Encoding: chunked\r\n\r\n";
  CACHEMAP* writer = cache_.cache_open(writer_conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(writer, nullptr);
  const std::string body = body_of(20000);
  ASSERT_EQ(cache_.add(writer, body.data(), 1000), 1000);
  HandlerConn reader(REQUEST);
  reader.conn->cachemap = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_EQ(reader.conn->cachemap, writer);
  reader.conn->flags |= CONN_PROCESS;
  delete reader.conn->server;
  reader.conn->server = nullptr;
  std::thread handler([&] {
    log_bypass_thread_table();
    EXPECT_EQ(protocol_http(reader.conn), 1);
  });
  // The reader has chosen to buffer while the object is still being written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(__atomic_load_n(&reader.conn->flags, __ATOMIC_ACQUIRE) & CONN_BUFFERING) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  size_t stored = 1000;
  while (stored < body.size() && cache_.add(writer, body.data() + stored, 1000) == 1000)
    stored += 1000;
  cache_.cache_close(writer, true);
  handler.join();
  EXPECT_FALSE(cache_.flag_get(writer) & CACHE_FORCE);
  EXPECT_LT(stored, body.size());
  reader.client_got();
  settle(reader.conn);
}

// A buffered download too long to hold goes on to the client as a stream;
// its client is no longer waiting for the buffer, so the buffer's wait
// must not cut it off or put a progress page into the body.
TEST_F(CacheReview, AStreamedRestIsNotCutByTheBufferWait) {
  GeneralFor general("0");  // nothing is held
  HandlerConn h("GET http://review.test/streamed HTTP/1.1\r\nHost: review.test\r\n\r\n");
  h.conn->flags |= CONN_PROCESS;
  const std::string body = body_of(5000);
  const std::string answer = std::string(CODED_CHUNKED) + chunked(body, 700);
  ASSERT_EQ(write(h.peers.server, answer.data(), answer.size()),
            static_cast<ssize_t>(answer.size()));
  shutdown(h.peers.server, SHUT_WR);
  EXPECT_EQ(protocol_http(h.conn), 1);
  EXPECT_FALSE(h.conn->flags & CONN_NOCLIENT);
  const ClientView view = client_view(h.client_got());
  EXPECT_TRUE(view.whole);
  EXPECT_TRUE(view.body == body);
  settle(h.conn);
}

// The client of a buffered download that has waited too long is let go
// while its download goes on into the cache: the transfer in progress must
// not use the socket it let go of.
TEST_F(CacheReview, AClientLetGoForTheBufferWaitLeavesTheDownloadGoing) {
  GeneralFor general("1M");
  HandlerConn h("GET http://review.test/waited HTTP/1.1\r\nHost: review.test\r\n\r\n");
  h.conn->flags |= CONN_PROCESS;
  const std::string body = body_of(300000);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Encoding: x-review\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::thread server([&] {
    for (size_t at = 0; at < answer.size();) {
      ssize_t n = write(h.peers.server, answer.data() + at, std::min<size_t>(answer.size() - at, 4096));
      if (n <= 0)
        break;
      at += static_cast<size_t>(n);
    }
    shutdown(h.peers.server, SHUT_WR);
  });
  EXPECT_EQ(protocol_http(h.conn), 1);
  server.join();
  EXPECT_TRUE(h.conn->flags & CONN_NOCLIENT);
  EXPECT_FALSE(h.conn->flags & CONN_FAILED);
  settle(h.conn);
  CACHEMAP* obj = cache_.cache_open(nullptr, "http://review.test:80/waited", nullptr, 0);
  ASSERT_NE(obj, nullptr);
  EXPECT_TRUE(std::string(obj->map + obj->offset, obj->size - obj->offset) == body);
  cache_.cache_close(obj, false);
}

// A client over its download allowance gets the limit page; the stored
// object that would have answered it stays for everybody else.
TEST_F(CacheReview, AnAllowanceRefusalLeavesTheStoredObject) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  CACHEMAP* writer = cache_.cache_open(writer_conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(cache_.add(writer, "0123456789", 10), 10);
  cache_.cache_close(writer, true);
  HandlerConn h(REQUEST);
  h.conn->cachemap = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_NE(h.conn->cachemap, nullptr);
  h.conn->flags |= CONN_LIMITCACHE;
  h.conn->transfer_limit = 5;
  EXPECT_EQ(protocol_http(h.conn), 1);
  settle(h.conn);
  EXPECT_TRUE(cache_.exists(KEY));
  CACHEMAP* again = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_NE(again, nullptr);
  cache_.cache_close(again, false);
}

}  // namespace
