#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/processing.h"
#include "engine/http/proto_http.h"
#include "engine/net/socket.h"
#include "engine/net/transfer.h"
#include "header_fixture.h"
#include "runtime/filebuf.h"

namespace {

// A connection whose client and server sockets are socket pairs; the test
// plays both peers. Every peer that sends closes its side, so that no read
// waits for a time-out.
class ProtoHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = connection_new();
    peers_.attach(conn_);
  }
  void TearDown() override {
    http_header_free(conn_->header);
    http_header_free(conn_->rheader);
    delete conn_->postbody;
    peers_.release_sockets(conn_);
    connection_free(conn_);
    peers_.close_peers();
  }

  static void send_to(int fd, const std::string& s) {
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  static std::string received(int fd) { return HeaderPeers::received(fd); }
  void server_sends(const std::string& bytes) {
    send_to(server_peer_, bytes);
    shutdown(server_peer_, SHUT_WR);
  }
  void client_sends(const std::string& bytes) {
    send_to(client_peer_, bytes);
    shutdown(client_peer_, SHUT_WR);
  }
  // The response framing under test, as a server would announce it.
  void response_is(const std::string& head) {
    conn_->rheader = http_header_parse_response(head);
    ASSERT_NE(conn_->rheader, nullptr) << head;
  }
  void request_is(const std::string& head) {
    conn_->header = http_header_parse_request(head);
    ASSERT_NE(conn_->header, nullptr) << head;
  }
  bool failed() const { return (conn_->flags & CONN_FAILED) != 0; }
  // One exchange through the handler: the server answers so and closes;
  // what the client got.
  std::string answered_with(const std::string& answer) {
    server_sends(answer);
    EXPECT_EQ(protocol_http(conn_), 1);
    return received(client_peer_);
  }

  CONNECTION_T* conn_ = nullptr;
  HeaderPeers peers_;
  int& client_peer_ = peers_.client;
  int& server_peer_ = peers_.server;
};

// A test name made of a case's `what`.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p)
    name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// ---------------------------------------------------------------------------
// Relaying a response body to the client

struct RelayCase {
  const char* what;
  const char* framing;  // the response's framing header lines
  const char* sent;     // what the server sends, then closes
  const char* relayed;  // what the client must receive
  bool whole;
};

class HttpTransfer : public ProtoHttpTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(HttpTransfer, RelaysByTheSendersFraming) {
  const RelayCase& c = GetParam();
  response_is(std::string("HTTP/1.1 200 OK\r\n") + c.framing + "\r\n");
  server_sends(c.sent);
  EXPECT_EQ(http_transfer(conn_, NET_SIDE_SERVER), c.whole ? 1 : 0);
  EXPECT_EQ(failed(), !c.whole);
  EXPECT_EQ(received(client_peer_), c.relayed);
}

INSTANTIATE_TEST_SUITE_P(
    Framing, HttpTransfer,
    ::testing::Values(
        RelayCase{"length", "Content-Length: 5\r\n", "helloEXTRA", "hello", true},
        RelayCase{"length cut short", "Content-Length: 10\r\n", "hello", "hello", false},
        RelayCase{"close delimited", "", "all of it", "all of it", true},
        // The client gets the server's chunk sizes, and one line after the
        // last chunk (the trailer is not passed on).
        RelayCase{"chunked", "Transfer-Encoding: chunked\r\n",
                  "3\r\nabc\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: 1\r\n\r\n",
                  "3\r\nabc\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", true},
        RelayCase{"chunked, bad size line", "Transfer-Encoding: chunked\r\n",
                  "3\r\nabc\r\nzz\r\nmore\r\n0\r\n\r\n", "3\r\nabc\r\n", false},
        RelayCase{"chunked, cut inside a chunk", "Transfer-Encoding: chunked\r\n",
                  "10\r\nshort", "10\r\nshort", false},
        // A stream that ends without its last chunk is not a whole body.
        RelayCase{"chunked, no last chunk", "Transfer-Encoding: chunked\r\n",
                  "3\r\nabc\r\n", "3\r\nabc\r\n", false},
        RelayCase{"chunked, data runs past its size", "Transfer-Encoding: chunked\r\n",
                  "3\r\nabcd\r\n0\r\n\r\n", "3\r\nabc", false},
        // Content-Length beside chunked: the chunks frame the body.
        RelayCase{"chunked wins over length",
                  "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n",
                  "3\r\nabc\r\n0\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", true}),
    case_name<RelayCase>);

// ---------------------------------------------------------------------------
// Reading a whole body

struct ReadCase {
  const char* what;
  const char* framing;
  const char* sent;
  const char* body;
  bool whole;
};

class HttpTransferFilebuf : public ProtoHttpTest,
                            public ::testing::WithParamInterface<ReadCase> {};

TEST_P(HttpTransferFilebuf, ReadsTheBodyWithoutFraming) {
  const ReadCase& c = GetParam();
  response_is(std::string("HTTP/1.1 200 OK\r\n") + c.framing + "\r\n");
  server_sends(c.sent);
  Filebuf* buf = http_transfer_filebuf(conn_, NET_SIDE_SERVER);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::string(buf->data ? buf->data : "", buf->size), c.body);
  EXPECT_EQ(failed(), !c.whole);
  EXPECT_EQ(received(client_peer_), "");
  delete buf;
}

INSTANTIATE_TEST_SUITE_P(
    Framing, HttpTransferFilebuf,
    ::testing::Values(
        ReadCase{"length", "Content-Length: 4\r\n", "bodyNEXT", "body", true},
        ReadCase{"zero length", "Content-Length: 0\r\n", "NEXT", "", true},
        ReadCase{"close delimited", "", "to the end", "to the end", true},
        ReadCase{"chunked", "Transfer-Encoding: chunked\r\n",
                 "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", "abcde", true},
        ReadCase{"chunked, broken", "Transfer-Encoding: chunked\r\n", "2\r\nab\r\n-1\r\n",
                 "ab", false},
        ReadCase{"length cut short", "Content-Length: 9\r\n", "abc", "abc", false}),
    case_name<ReadCase>);

// The bound on trailer fields holds for the block as a whole, whatever
// the length of its lines.
TEST_F(ProtoHttpTest, TrailerBlockBeyondItsBoundBreaksTheBody) {
  const std::string line = "X-T: " + std::string(40000, 'a') + "\r\n";
  for (int lines : {1, 2}) {
    SCOPED_TRACE(lines);
    TearDown();
    SetUp();
    response_is("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string trailer;
    for (int i = 0; i < lines; ++i)
      trailer += line;
    server_sends("3\r\nabc\r\n0\r\n" + trailer + "\r\n");
    Filebuf* buf = http_transfer_filebuf(conn_, NET_SIDE_SERVER);
    EXPECT_EQ(std::string(buf->data, buf->size), "abc");
    EXPECT_EQ(failed(), lines == 2);
    delete buf;
  }
}

TEST_F(ProtoHttpTest, DiscardLeavesTheNextResponseInPlace) {
  response_is("HTTP/1.1 407 Auth\r\nTransfer-Encoding: chunked\r\n\r\n");
  server_sends("4\r\ndrop\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n");
  EXPECT_EQ(http_transfer_discard(conn_, NET_SIDE_SERVER), 1);
  char line[64];
  EXPECT_GT(conn_->server->GetLine(line, sizeof line, 1), 0);
  EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(received(client_peer_), "");
}

// ---------------------------------------------------------------------------
// Chunk-size lines

struct SizeCase {
  const char* line;  // nullptr: the peer closes without a line
  long long size;
};

class NextChunksize : public ProtoHttpTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(NextChunksize, ReadsOneLine) {
  server_sends(GetParam().line != nullptr ? GetParam().line : "");
  EXPECT_EQ(next_chunksize(conn_, NET_SIDE_SERVER), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Lines, NextChunksize,
                         ::testing::Values(SizeCase{"1a\r\n", 26}, SizeCase{"0\r\n", 0},
                                           SizeCase{"FF;name=value\r\n", 255},
                                           SizeCase{"zz\r\n", -1}, SizeCase{"\r\n", -1},
                                           SizeCase{"12345678901234567\r\n", -1},
                                           SizeCase{nullptr, -1}));

// ---------------------------------------------------------------------------
// The read callback: bytes counted and the download allowance

TEST_F(ProtoHttpTest, CallbackCountsBodyBytesButNotChunkFraming) {
  response_is("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  server_sends("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(http_transfer(conn_, NET_SIDE_SERVER), 1);
  EXPECT_EQ(conn_->transferred, 11u);
  EXPECT_TRUE(conn_->server->callbacks.empty());
}

TEST_F(ProtoHttpTest, AllowanceOfExactlyTheBodyLetsItThroughAndEndsAtZero) {
  conn_->transfer_limit = 5;
  response_is("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  server_sends("hello");
  EXPECT_EQ(http_transfer(conn_, NET_SIDE_SERVER), 1);
  EXPECT_EQ(conn_->transfer_limit, 0u);
  EXPECT_FALSE(failed());
  EXPECT_EQ(received(client_peer_), "hello");
}

TEST_F(ProtoHttpTest, BlockBeyondTheAllowanceStopsTheTransfer) {
  conn_->transfer_limit = 3;
  EXPECT_EQ(protocol_http_read_callback(conn_, 4, "abcd"), -1);
  EXPECT_TRUE(failed());
  EXPECT_EQ(conn_->transfer_limit, 0u);
  EXPECT_EQ(conn_->transferred, 4u);
}

TEST_F(ProtoHttpTest, UnlimitedAllowanceIsNeverUsedUp) {
  EXPECT_EQ(protocol_http_read_callback(conn_, 4, "abcd"), 0);
  EXPECT_EQ(conn_->transfer_limit, TRANSFER_UNLIMITED);
}

// ---------------------------------------------------------------------------
// Request bodies from the client

TEST_F(ProtoHttpTest, ChunkedRequestBodyIsForwardedChunked) {
  request_is("POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  client_sends("4\r\ndata\r\n0\r\n\r\n");
  EXPECT_EQ(http_transfer(conn_, NET_SIDE_CLIENT), 1);
  EXPECT_EQ(received(server_peer_), "4\r\ndata\r\n0\r\n\r\n");
  EXPECT_EQ(received(client_peer_), "");
}

TEST_F(ProtoHttpTest, RequestWithoutFramingHasNoBody) {
  request_is("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  Filebuf* buf = http_transfer_filebuf(conn_, NET_SIDE_CLIENT);
  EXPECT_EQ(buf->size, 0u);
  EXPECT_FALSE(failed());
  delete buf;
}

TEST_F(ProtoHttpTest, ClientExpectingContinueIsAskedForItsBody) {
  request_is("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  client_sends("abc");
  Filebuf* buf = http_transfer_filebuf(conn_, NET_SIDE_CLIENT);
  EXPECT_EQ(std::string(buf->data, buf->size), "abc");
  EXPECT_EQ(received(client_peer_), "HTTP/1.1 100 Continue\r\n\r\n");
  delete buf;
}

// ---------------------------------------------------------------------------
// Sending a buffered body

TEST_F(ProtoHttpTest, HeadRequestGetsNoBody) {
  Filebuf body;
  body.Add("page", 4);
  conn_->flags |= CONN_HEAD;
  http_send_body(conn_, &body);
  EXPECT_EQ(received(client_peer_), "");
  conn_->flags &= ~CONN_HEAD;
  http_send_body(conn_, &body);
  EXPECT_EQ(received(client_peer_), "page");
}

// ---------------------------------------------------------------------------
// One exchange through protocol_http: the request goes out to the server
// peer, the server peer's answer (sent in full, then closed) comes back to
// the client peer.

struct ExchangeCase {
  const char* what;
  const char* request;
  const char* response;      // what the server sends before it closes
  const char* client_gets;   // the exact bytes, or nullptr for `contains`
  const char* contains;      // a part of what the client gets
  const char* absent;        // not in what the client gets (nullptr: none)
  bool server_reusable;
  bool failed;
};

class Exchange : public ProtoHttpTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(Exchange, ForwardsTheResponseAsFramedForTheClient) {
  const ExchangeCase& c = GetParam();
  request_is(c.request);
  if (strncmp(c.request, "HEAD", 4) == 0)
    conn_->flags |= CONN_HEAD;
  conn_->proxy_type = PROXY_TYPE_DIRECT;
  conn_->flags |= CONN_PROCESS;
  keepalive_check_client(conn_);
  server_sends(c.response);
  EXPECT_EQ(protocol_http(conn_), 1);
  std::string got = received(client_peer_);
  if (c.client_gets != nullptr) {
    EXPECT_EQ(got, c.client_gets);
  }
  if (c.contains != nullptr) {
    EXPECT_NE(got.find(c.contains), std::string::npos) << got;
  }
  if (c.absent != nullptr) {
    EXPECT_EQ(got.find(c.absent), std::string::npos) << got;
  }
  EXPECT_EQ(conn_->keepalive_server == 1, c.server_reusable);
  EXPECT_EQ(failed(), c.failed);
  EXPECT_EQ(conn_->rheader, nullptr);
}

constexpr const char GET11[] = "GET http://origin.test/x HTTP/1.1\r\nHost: origin.test\r\n\r\n";
constexpr const char GET10[] = "GET http://origin.test/x HTTP/1.0\r\nHost: origin.test\r\n\r\n";
constexpr const char HEAD11[] = "HEAD http://origin.test/x HTTP/1.1\r\nHost: origin.test\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Responses, Exchange,
    ::testing::Values(
        ExchangeCase{"length", GET11, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
                     nullptr, "Content-Length: 3\r\n", nullptr, true, false},
        ExchangeCase{"chunked to a 1.1 client keeps its chunks", GET11,
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
                     nullptr, "\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", nullptr, true, false},
        // Framed by the chunks, the length dropped, the server connection
        // not used again.
        ExchangeCase{"length beside chunked", GET11,
                     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "2\r\nab\r\n0\r\n\r\n",
                     nullptr, "2\r\nab\r\n0\r\n\r\n", "Content-Length", false, false},
        ExchangeCase{"chunked to a 1.0 client loses its chunks", GET10,
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
                     nullptr, "\r\n\r\nabc", "chunked", true, false},
        ExchangeCase{"head gets the header only", HEAD11,
                     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
                     nullptr, "Content-Length: 10\r\n", nullptr, false, false},
        ExchangeCase{"not modified passes through", GET11,
                     "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n",
                     nullptr, "HTTP/1.1 304 ", nullptr, false, false},
        ExchangeCase{"interim answer is not passed on", GET11,
                     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                     nullptr, "HTTP/1.1 200 ", "100 Continue", true, false},
        ExchangeCase{"close delimited", GET11, "HTTP/1.1 200 OK\r\n\r\nuntil close",
                     nullptr, "\r\n\r\nuntil close", nullptr, false, false},
        // Answers without a body say nothing of one to the client.
        ExchangeCase{"no content drops its length", GET11,
                     "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
                     nullptr, "HTTP/1.1 204 ", "Content-Length", false, false},
        ExchangeCase{"no content drops its chunks", GET11,
                     "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                     nullptr, "HTTP/1.1 204 ", "Transfer-Encoding", false, false},
        ExchangeCase{"not modified keeps its length", GET11,
                     "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",
                     nullptr, "Content-Length: 7\r\n", nullptr, false, false},
        ExchangeCase{"not modified drops its codings", GET11,
                     "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                     nullptr, "HTTP/1.1 304 ", "Transfer-Encoding", false, false},
        // The Transfer-Encoding the client gets names the framing sent.
        ExchangeCase{"codings until close", GET11,
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxyz",
                     nullptr, "Transfer-Encoding: gzip\r\n", "chunked", false, false},
        ExchangeCase{"codings then chunks", GET11,
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                     "3\r\nxyz\r\n0\r\n\r\n",
                     nullptr, "Transfer-Encoding: gzip, chunked\r\n", nullptr, true, false},
        ExchangeCase{"codings to a 1.0 client end with the close", GET10,
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                     "3\r\nxyz\r\n0\r\n\r\n",
                     nullptr, "Transfer-Encoding: gzip\r\n", "Content-Length", true, false},
        ExchangeCase{"chunked not last is not named", GET11,
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                     "3\r\nxyz\r\n0\r\n\r\n",
                     nullptr, "\r\n\r\n3\r\nxyz\r\n0\r\n\r\n", "Transfer-Encoding", false,
                     false},
        // A body cut short is a failed transfer, and the server connection
        // is not used again.
        ExchangeCase{"length cut short", GET11,
                     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                     nullptr, "abc", nullptr, false, true},
        ExchangeCase{"chunked cut short", GET11,
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                     nullptr, "5\r\nab", "0\r\n\r\n", false, true}),
    case_name<ExchangeCase>);

TEST_F(ProtoHttpTest, RequestAndBufferedBodyReachTheServer) {
  request_is("POST http://origin.test/form HTTP/1.1\r\nHost: origin.test\r\n"
             "Content-Length: 4\r\n\r\n");
  conn_->proxy_type = PROXY_TYPE_DIRECT;
  conn_->postbody = new Filebuf;
  conn_->postbody->Add("a=b&", 4);
  server_sends("HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(protocol_http(conn_), 1);
  std::string sent = received(server_peer_);
  EXPECT_EQ(sent.rfind("POST /form HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\n\r\na=b&"), std::string::npos) << sent;
  EXPECT_EQ(received(client_peer_).rfind("HTTP/1.1 204 ", 0), 0u);
}

// Answers without a body leave the client's keep-alive as it asked, even
// when they carry no length.
TEST_F(ProtoHttpTest, BodilessAnswersKeepTheClient) {
  for (const char* answer : {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                             "HTTP/1.1 304 Not Modified\r\n\r\n"}) {
    SCOPED_TRACE(answer);
    TearDown();
    SetUp();
    request_is(GET11);
    conn_->proxy_type = PROXY_TYPE_DIRECT;
    keepalive_check_client(conn_);
    server_sends(answer);
    EXPECT_EQ(protocol_http(conn_), 1);
    EXPECT_EQ(conn_->keepalive_client, 1);
    EXPECT_NE(received(client_peer_).find("Connection: keep-alive\r\n"), std::string::npos);
  }
}

// The request goes through an HTTP parent with configured credentials.
void through_parent_with_credentials(CONNECTION_T* conn) {
  conn->proxy_type = PROXY_TYPE_HTTP;
  conn->proxy_username = strdup("alice");
  conn->proxy_password = strdup("secret");
  keepalive_check_client(conn);
}

// A parent that drops the handshake after its first step answers with a
// new 407: that one reaches the client, without the offer that the proxy
// could not take up.
TEST_F(ProtoHttpTest, ParentAnswerAfterAFailedHandshakeGoesOnWithoutItsOffer) {
  request_is(GET11);
  through_parent_with_credentials(conn_);
  conn_->proxy_domain = strdup("CORP");
  std::string got =
      answered_with("HTTP/1.1 407 First\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"
                    "HTTP/1.1 407 Second\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                    "Content-Length: 2\r\n\r\nno");
  EXPECT_EQ(got.rfind("HTTP/1.1 407 ", 0), 0u) << got;
  EXPECT_EQ(got.find("Proxy-Authenticate"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 6), "\r\n\r\nno") << got;
  EXPECT_FALSE(failed());
}

// The client's own credentials are for this proxy: without configured
// parent credentials the parent's 407 goes to the client as it came, and
// nothing is sent upstream in answer to it.
TEST_F(ProtoHttpTest, ParentDemandWithoutConfiguredCredentialsReachesTheClient) {
  request_is("GET http://origin.test/x HTTP/1.1\r\nHost: origin.test\r\n"
             "Proxy-Authorization: Basic Ym9iOmJvYnB3\r\n\r\n");
  conn_->proxy_type = PROXY_TYPE_HTTP;
  std::string got = answered_with(
      "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 407 ", 0), 0u) << got;
  EXPECT_NE(got.find("Proxy-Authenticate: Basic realm=\"p\"\r\n"), std::string::npos) << got;
  std::string sent = received(server_peer_);
  EXPECT_EQ(sent.find("GET", 1), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos) << sent;
}

// The parent's 407 to a HEAD request has no body, whatever its length
// says: dropping it before the credentials go out must not eat into the
// answer that follows.
TEST_F(ProtoHttpTest, ParentDemandToAHeadRequestIsAnsweredWithoutReadingABody) {
  request_is(HEAD11);
  conn_->flags |= CONN_HEAD;
  through_parent_with_credentials(conn_);
  std::string got = answered_with(
      "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 20\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Length: 20\r\n"), std::string::npos) << got;
  EXPECT_NE(received(server_peer_).find("Proxy-Authorization: Basic "), std::string::npos);
  EXPECT_FALSE(failed());
}

TEST_F(ProtoHttpTest, UnparsableResponseIsNoResponse) {
  request_is(GET11);
  conn_->proxy_type = PROXY_TYPE_DIRECT;
  server_sends("HTTP/1.1 0 Zero\r\n\r\n");
  EXPECT_EQ(protocol_http(conn_), -1);
  EXPECT_EQ(conn_->keepalive_server, 0);
}

}  // namespace
