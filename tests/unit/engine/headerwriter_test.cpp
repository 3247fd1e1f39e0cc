#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/net/socket.h"
#include "header_fixture.h"
#include "runtime/filebuf.h"

namespace {

class HeaderWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = connection_new();
    conn_->interface = strdup("127.0.0.1");
    conn_->port = 8080;
  }
  void TearDown() override {
    http_header_free(conn_->header);
    http_header_free(conn_->rheader);
    header_cookie_filter = nullptr;
    header_cachemap_mtime = nullptr;
    connection_free(conn_);
  }

  static HEADER* request(const std::string& block) {
    header_status st;
    HEADER* h = http_header_parse_request(block, &st);
    EXPECT_NE(h, nullptr) << header_status_text(st);
    return h;
  }
  static HEADER* response(const std::string& block) {
    header_status st;
    HEADER* h = http_header_parse_response(block, &st);
    EXPECT_NE(h, nullptr) << header_status_text(st);
    return h;
  }
  std::string write(HEADER* h, int kind, bool expect_ok = true) {
    Filebuf out;
    EXPECT_EQ(header_send_filebuf(&out, h, conn_, kind), expect_ok);
    return std::string(out.data != nullptr ? out.data : "", out.size);
  }
  // A response the proxy makes itself.
  static HEADER* made_response(int code) {
    HEADER* h = header_new();
    h->type = HEADER_TYPE_RESPONSE;
    h->code = code;
    return h;
  }
  // The client's request, kept as the connection's request.
  HEADER* client_request(const std::string& block) {
    conn_->header = request(block);
    return conn_->header;
  }

  CONNECTION_T* conn_ = nullptr;
};

const char CLIENT_REQUEST[] =
    "GET http://e.com/p?q HTTP/1.0\r\n"
    "Host: e.com\r\n"
    "X-Custom: 1\r\n"
    "Proxy-Authorization: Basic Y2xpZW50\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "TE: trailers\r\n"
    "Cache-Control: no-cache\r\n"
    "User-Agent: ua\r\n"
    "Accept-Encoding: gzip\r\n"
    "Connection: close\r\n"
    "\r\n";

TEST_F(HeaderWriter, ResponseDropsHopByHopAndServerOnlyLines) {
  HEADER* h = response(
      "HTTP/1.0 200 OK\r\n"
      "Keep-Alive: timeout=5\r\n"
      "Upgrade: h2c\r\n"
      "Via: 1.1 far\r\n"
      "X-Forwarded-For: 127.0.0.7\r\n"
      "X-Custom: c\r\n"
      "Content-Type: text/html\r\n"
      "Content-Length: 5\r\n"
      "Cache-Control: max-age=1\r\n"
      "Connection: close\r\n"
      "\r\n");
  conn_->keepalive_client = 1;
  EXPECT_EQ(write(h, HEADER_KIND_RESPONSE),
            "HTTP/1.1 200 OK\r\n"
            "X-Custom: c\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 5\r\n"
            "Cache-Control: max-age=1\r\n"
            "Connection: keep-alive\r\n"
            "Proxy-Connection: keep-alive\r\n"
            "\r\n");
  conn_->keepalive_client = 0;
  EXPECT_NE(write(h, HEADER_KIND_RESPONSE).find("Connection: close\r\nProxy-Connection: close\r\n"),
            std::string::npos);
  http_header_free(h);
}

TEST_F(HeaderWriter, ResponseLinesInOrder) {
  HEADER* h = made_response(404);
  h->content_type = strdup("");
  h->expires = strdup("e");
  h->last_modified = strdup("m");
  h->location = strdup("http://l/");
  h->www_authenticate = strdup("Basic");
  h->proxy_authenticate = strdup("NTLM");
  h->content_encoding = strdup("gzip");
  h->x_cache = strdup("HIT from a");
  h->age = strdup("3");
  h->warning = strdup("110 stale");
  h->chunked = 1;
  EXPECT_EQ(write(h, HEADER_KIND_RESPONSE),
            "HTTP/1.1 404 Not Found\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Expires: e\r\n"
            "Last-Modified: m\r\n"
            "Location: http://l/\r\n"
            "WWW-Authenticate: Basic\r\n"
            "Proxy-Authenticate: NTLM\r\n"
            "Content-Encoding: gzip\r\n"
            "Connection: close\r\n"
            "Proxy-Connection: close\r\n"
            "X-Cache: HIT from a\r\n"
            "Age: 3\r\n"
            "Warning: 110 stale\r\n"
            "\r\n");
  http_header_free(h);
}

TEST_F(HeaderWriter, RequestToOrigin) {
  HEADER* h = client_request(CLIENT_REQUEST);
  EXPECT_EQ(write(h, HEADER_KIND_ORIGIN),
            "GET /p?q HTTP/1.1\r\n"
            "X-Custom: 1\r\n"
            "User-Agent: ua\r\n"
            "Accept-Encoding: gzip\r\n"
            "Host: e.com\r\n"
            "Connection: keep-alive\r\n"
            "\r\n");
}

TEST_F(HeaderWriter, EmptyValuesTravel) {
  HEADER* h = request("GET http://e.com/ HTTP/1.1\r\nX-Blank: \r\nAccept-Encoding: \r\n\r\n");
  EXPECT_EQ(write(h, HEADER_KIND_ORIGIN),
            "GET / HTTP/1.1\r\n"
            "X-Blank: \r\n"
            "Accept-Encoding: \r\n"
            "Host: e.com\r\n"
            "Connection: keep-alive\r\n"
            "\r\n");
  http_header_free(h);
}

TEST_F(HeaderWriter, RequestToParentCarriesOnlyConfiguredCredentials) {
  HEADER* h = client_request(CLIENT_REQUEST);
  const std::string tail =
      "Cache-Control: no-cache\r\n"
      "User-Agent: ua\r\n"
      "Accept-Encoding: gzip\r\n"
      "Host: e.com\r\n"
      "Connection: keep-alive\r\n"
      "\r\n";
  // The client's own Proxy-Authorization was for this proxy, never for the
  // parent.
  EXPECT_EQ(write(h, HEADER_KIND_PARENT),
            "GET http://e.com:80/p?q HTTP/1.1\r\n"
            "X-Custom: 1\r\n"
            "Proxy-Connection: keep-alive\r\n" +
                tail);
  conn_->proxy_authorization = strdup("Basic cGFyZW50");
  EXPECT_EQ(write(h, HEADER_KIND_PARENT),
            "GET http://e.com:80/p?q HTTP/1.1\r\n"
            "X-Custom: 1\r\n"
            "Proxy-Connection: keep-alive\r\n"
            "Proxy-Authorization: Basic cGFyZW50\r\n" +
                tail);
}

TEST_F(HeaderWriter, RequestLinesInOrder) {
  HEADER* h = request(
      "POST http://e.com:8080/f HTTP/1.1\r\n"
      "Encapsulated: enc\r\n"
      "Via: 1.1 v\r\n"
      "X-Forwarded-For: 127.0.0.3\r\n"
      "Accept-Encoding: br\r\n"
      "Range: bytes=1-\r\n"
      "User-Agent: ua\r\n"
      "Referer: http://r/\r\n"
      "If-Modified-Since: d\r\n"
      "Authorization: Basic o\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 4\r\n"
      "\r\n");
  EXPECT_EQ(write(h, HEADER_KIND_ORIGIN),
            "POST /f HTTP/1.1\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 4\r\n"
            "Authorization: Basic o\r\n"
            "If-Modified-Since: d\r\n"
            "Referer: http://r/\r\n"
            "User-Agent: ua\r\n"
            "Range: bytes=1-\r\n"
            "Accept-Encoding: br\r\n"
            "Host: e.com:8080\r\n"
            "Connection: keep-alive\r\n"
            "X-Forwarded-For: 127.0.0.3\r\n"
            "Via: 1.1 v\r\n"
            "Encapsulated: enc\r\n"
            "\r\n");
  http_header_free(h);
}

struct StartCase {
  const char* request_line;
  int kind;
  const char* start;
  const char* host;
};

class HeaderWriterStart : public HeaderWriter, public ::testing::WithParamInterface<StartCase> {};

TEST_P(HeaderWriterStart, StartAndHostLines) {
  const StartCase& c = GetParam();
  HEADER* h = request(std::string(c.request_line) + "\r\n\r\n");
  std::string out = write(h, c.kind);
  EXPECT_EQ(out.substr(0, out.find("\r\n") + 2), std::string(c.start) + "\r\n");
  EXPECT_NE(out.find(std::string("\r\nHost: ") + c.host + "\r\n"), std::string::npos) << out;
  http_header_free(h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderWriterStart,
    ::testing::Values(
        StartCase{"GET http://e.com:8080/x HTTP/1.0", 0, "GET /x HTTP/1.1", "e.com:8080"},
        StartCase{"GET http://e.com:80/x HTTP/1.0", 0, "GET /x HTTP/1.1", "e.com"},
        StartCase{"GET ftp://e.com/x HTTP/1.0", 1, "GET ftp://e.com:21/x HTTP/1.1", "e.com"},
        StartCase{"GET ftp://e.com:80/x HTTP/1.0", 1, "GET ftp://e.com:80/x HTTP/1.1",
                  "e.com:80"},
        StartCase{"CONNECT e.com HTTP/1.1", 1, "CONNECT e.com:443 HTTP/1.1", "e.com:443"},
        StartCase{"CONNECT e.com:80 HTTP/1.1", 1, "CONNECT e.com:80 HTTP/1.1", "e.com:80"},
        StartCase{"GET http://u%40x:p%20w@e.com/ HTTP/1.1", 1,
                  "GET http://u%40x:p+w@e.com:80/ HTTP/1.1", "e.com"},
        StartCase{"GET http://u%40x:p%20w@e.com/ HTTP/1.1", 0, "GET / HTTP/1.1", "e.com"}));

TEST_F(HeaderWriter, ChunkedWinsOverLengthOnTheWayOut) {
  HEADER* h = request(
      "POST http://e.com/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string out = write(h, HEADER_KIND_ORIGIN);
  EXPECT_EQ(out.find("Content-Length"), std::string::npos);
  EXPECT_NE(out.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  http_header_free(h);
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    n++;
  return n;
}

// Transfer-Encoding is one line naming the codings left on the body, then
// the chunks this proxy sends: whatever lines arrived, and whatever framing
// the body leaves with.
TEST_F(HeaderWriter, TransferEncodingNamesTheFramingSent) {
  HEADER* h = response(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: GZIP\r\nTransfer-Encoding: Chunked\r\n\r\n");
  std::string out = write(h, HEADER_KIND_RESPONSE);
  EXPECT_NE(out.find("\r\nTransfer-Encoding: gzip, chunked\r\n"), std::string::npos);
  EXPECT_EQ(count_of(out, "Transfer-Encoding"), 1u);
  // De-chunked for a client that takes no chunks: the close ends it.
  h->chunked = 0;
  out = write(h, HEADER_KIND_RESPONSE);
  EXPECT_NE(out.find("\r\nTransfer-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(count_of(out, "Transfer-Encoding"), 1u);
  // Given a length, no codings line may go out beside it.
  h->flags |= HEADER_FLAG_LENGTH;
  h->content_length = 9;
  out = write(h, HEADER_KIND_RESPONSE);
  EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(out.find("\r\nContent-Length: 9\r\n"), std::string::npos);
  http_header_free(h);
}

// A request body read whole goes on with its length; an empty one with
// neither length nor codings, which would make the server wait for chunks
// or refuse the request.
TEST_F(HeaderWriter, RequestCodingsGoOnlyWithChunks) {
  HEADER* h = request(
      "POST http://e.com/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
  EXPECT_NE(write(h, HEADER_KIND_ORIGIN).find("\r\nTransfer-Encoding: gzip, chunked\r\n"),
            std::string::npos);
  h->chunked = 0;
  EXPECT_EQ(write(h, HEADER_KIND_ORIGIN).find("Transfer-Encoding"), std::string::npos);
  http_header_free(h);
}

TEST_F(HeaderWriter, ChunkedNotLastIsNeverPassedOn) {
  HEADER* h = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n");
  EXPECT_EQ(write(h, HEADER_KIND_RESPONSE).find("Transfer-Encoding"), std::string::npos);
  http_header_free(h);
}

// A Transfer-Encoding line added to the list (a header filter insertion)
// would contradict the framing sent: it never goes out.
TEST_F(HeaderWriter, ListedTransferEncodingLinesAreDropped) {
  HEADER* h = response("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
  h->headers.push_back(HTTP_HEADER{1, "Transfer-Encoding", "chunked"});
  std::string out = write(h, HEADER_KIND_RESPONSE);
  EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(out.find("\r\nContent-Length: 3\r\n"), std::string::npos);
  http_header_free(h);
}

// A cookie filter that drops "blocked" cookies and rebuilds the rest.
int test_cookie_filter(int direction, CONNECTION_T* conn, const std::string& value,
                       std::string* rebuilt) {
  conn->variables["direction"] += std::to_string(direction);
  if (value.find("blocked") != std::string::npos)
    return 0;
  *rebuilt = value.find('=') == std::string::npos ? "" : "rebuilt(" + value + ")";
  return 1;
}

TEST_F(HeaderWriter, CookiesGoThroughTheFilter) {
  header_cookie_filter = test_cookie_filter;
  HEADER* h = response(
      "HTTP/1.1 200 OK\r\n"
      "Set-Cookie: a=b; Path=/\r\n"
      "Set-Cookie: HttpOnly\r\n"
      "set-cookie2: blocked=1\r\n"
      "\r\n");
  EXPECT_EQ(write(h, HEADER_KIND_RESPONSE),
            "HTTP/1.1 200 OK\r\n"
            "Set-Cookie: rebuilt(a=b; Path=/)\r\n"
            "Set-Cookie: HttpOnly\r\n"
            "Connection: close\r\n"
            "Proxy-Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(conn_->variables["direction"], "000");
  http_header_free(h);

  conn_->variables.clear();
  h = request("GET / HTTP/1.1\r\nCookie2: x=1\r\nCookie: blocked=2\r\n\r\n");
  std::string out = write(h, HEADER_KIND_ORIGIN);
  EXPECT_NE(out.find("\r\nCookie2: rebuilt(x=1)\r\n"), std::string::npos);
  EXPECT_EQ(out.find("blocked"), std::string::npos);
  EXPECT_EQ(conn_->variables["direction"], "11");
  http_header_free(h);
}

TEST_F(HeaderWriter, CookiesPassUnchangedWithoutFilter) {
  HEADER* h = response("HTTP/1.1 200 OK\r\nSet-Cookie: a=b; Path=/\r\n\r\n");
  EXPECT_NE(write(h, HEADER_KIND_RESPONSE).find("\r\nSet-Cookie: a=b; Path=/\r\n"),
            std::string::npos);
  http_header_free(h);
}

TEST_F(HeaderWriter, FilteredListReplacesReceivedLines) {
  HEADER* h = response("HTTP/1.1 200 OK\r\nX-Removed: 1\r\nX-Kept: 2\r\n\r\n");
  h->filtered.push_back(HTTP_HEADER{1, "X-Kept", "2"});
  h->filtered.push_back(HTTP_HEADER{1, "X-Added", "3"});
  h->filtered.push_back(HTTP_HEADER{0, "X-Hidden", "4"});
  h->flags |= HEADER_FLAG_FILTERED;
  EXPECT_EQ(write(h, HEADER_KIND_RESPONSE),
            "HTTP/1.1 200 OK\r\n"
            "X-Kept: 2\r\n"
            "X-Added: 3\r\n"
            "Connection: close\r\n"
            "Proxy-Connection: close\r\n"
            "\r\n");
  http_header_free(h);
}

TEST_F(HeaderWriter, LineBreaksInValuesNeverReachTheWire) {
  HEADER* h = made_response(302);
  h->location = strdup("http://a/\r\nSet-Cookie: evil=1");
  h->filtered.push_back(HTTP_HEADER{1, "X-Ok", "fine"});
  h->filtered.push_back(HTTP_HEADER{1, "X-Bad", "a\nb"});
  h->filtered.push_back(HTTP_HEADER{1, "X-Bad\r\nX-Evil", "c"});
  h->flags |= HEADER_FLAG_FILTERED;
  EXPECT_EQ(write(h, HEADER_KIND_RESPONSE),
            "HTTP/1.1 302 Found\r\n"
            "X-Ok: fine\r\n"
            "Connection: close\r\n"
            "Proxy-Connection: close\r\n"
            "\r\n");
  http_header_free(h);
}

TEST_F(HeaderWriter, BrokenStartOrHostSpoilsTheBlock) {
  struct {
    const char* method;
    const char* file;
    const char* host;
    int kind;
  } cases[] = {
      {"GET\r\nX: y", "/", "e.com", HEADER_KIND_ORIGIN},
      {"GET", "/\n", "e.com", HEADER_KIND_ORIGIN},
      {"GET", "/", "e.com\r\nX: y", HEADER_KIND_ORIGIN},
      {"GET", "/", "e.com\n", HEADER_KIND_PARENT},
  };
  for (const auto& c : cases) {
    HEADER* h = header_new();
    h->type = HEADER_TYPE_ABSOLUTE;
    h->method = strdup(c.method);
    h->proto = strdup("http");
    h->file = strdup(c.file);
    h->host = strdup(c.host);
    h->port = 80;
    header_complete(h);
    EXPECT_EQ(write(h, c.kind, false), "") << c.method << c.file << c.host;
    http_header_free(h);
  }
}

// The proxy's name for Via is -H here.
class HeaderWriterNamed : public HeaderWriter {
 protected:
  void SetUp() override {
    HeaderWriter::SetUp();
    strcpy(saved_proxyhost_, proxyhost);
    strcpy(proxyhost, "proxy.test");
  }
  void TearDown() override {
    strcpy(proxyhost, saved_proxyhost_);
    HeaderWriter::TearDown();
  }
  char saved_proxyhost_[sizeof proxyhost] = "";
};

TEST_F(HeaderWriterNamed, ViaAndXCacheOfTwoProxies) {
  client_request("GET http://e.com/ HTTP/1.1\r\nVia: 1.1 far\r\n\r\n");
  via_header_update(conn_);
  EXPECT_STREQ(conn_->header->via, "1.1 far, 1.1 proxy.test:8080 (Kestrune KT.4.2.2)");
  free(conn_->header->via);
  conn_->header->via = nullptr;
  conn_->header->version = 1;
  via_header_update(conn_);
  via_header_update(conn_);
  EXPECT_STREQ(conn_->header->via,
               "1.0 proxy.test:8080 (Kestrune KT.4.2.2), 1.0 proxy.test:8080 (Kestrune KT.4.2.2)");

  conn_->rheader = response("HTTP/1.1 200 OK\r\nX-Cache: MISS from Kestrune KT.4.2.2\r\n\r\n");
  xcache_header_update(conn_, 0);
  EXPECT_STREQ(conn_->rheader->x_cache,
               "MISS from Kestrune KT.4.2.2, HIT from Kestrune KT.4.2.2");
  free(conn_->rheader->x_cache);
  conn_->rheader->x_cache = nullptr;
  xcache_header_update(conn_, 1);
  EXPECT_STREQ(conn_->rheader->x_cache, "MISS from Kestrune KT.4.2.2");
}

TEST_F(HeaderWriterNamed, TraceValuesAreCutBeforeTheOwnEntry) {
  client_request("GET http://e.com/ HTTP/1.1\r\nVia: " + std::string(1020, 'v') + "\r\n\r\n");
  via_header_update(conn_);
  const std::string own = ", 1.1 proxy.test:8080 (Kestrune KT.4.2.2)";
  const std::string via = conn_->header->via;
  EXPECT_EQ(via.size(), HEADER_TRACE_MAX);
  EXPECT_EQ(via.substr(via.size() - own.size()), own);
}

TEST_F(HeaderWriterNamed, XCacheIsCutAtTheTraceLimit) {
  conn_->rheader = response("HTTP/1.1 200 OK\r\nX-Cache: " + std::string(1020, 'x') + "\r\n\r\n");
  xcache_header_update(conn_, 0);
  const std::string value = conn_->rheader->x_cache;
  EXPECT_EQ(value.size(), HEADER_TRACE_MAX);
  EXPECT_EQ(value, (std::string(1020, 'x') + ", HIT from Kestrune KT.4.2.2").substr(0, HEADER_TRACE_MAX));
}

struct ReceivedByCase {
  const char* value;
  std::vector<std::string> names;
};

class ViaReceivedBy : public ::testing::TestWithParam<ReceivedByCase> {};

TEST_P(ViaReceivedBy, Names) {
  std::vector<std::string> got;
  for (std::string_view name : via_received_by(GetParam().value))
    got.emplace_back(name);
  EXPECT_EQ(got, GetParam().names) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViaReceivedBy,
    ::testing::Values(
        ReceivedByCase{"1.1 a.test:3128 (Kestrune KT.4.2.2)", {"a.test:3128"}},
        ReceivedByCase{"1.0 fred, 1.1 p.example.net", {"fred", "p.example.net"}},
        ReceivedByCase{"HTTP/1.1 a(x, y), 1.1 b", {"a", "b"}},
        ReceivedByCase{"1.1 a (one, (two, three) \\) four), 1.1 b", {"a", "b"}},
        ReceivedByCase{"  1.1\tgw  ,, lonely, 1.0 c", {"gw", "c"}},
        // The form without a protocol names nobody.
        ReceivedByCase{"127.0.0.1:8080 (Kestrune KT.4.2.2)", {}},
        ReceivedByCase{"", {}}));

struct MarkCase {
  const char* lines;
  bool carries;
};

class RequestMark : public HeaderWriter, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(RequestMark, FoundInViaOrTheOwnHeader) {
  client_request(std::string("GET http://e.com/ HTTP/1.1\r\n") + GetParam().lines + "\r\n");
  EXPECT_EQ(request_carries_mark(conn_->header, "me.test:8080"), GetParam().carries)
      << GetParam().lines;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestMark,
    ::testing::Values(MarkCase{"", false}, MarkCase{"Via: 1.1 me.test:8080\r\n", true},
                      MarkCase{"Via: 1.1 ME.test:8080 (Kestrune x)\r\n", true},
                      MarkCase{"Via: 1.1 me.test:8081, 1.1 me.test\r\n", false},
                      MarkCase{"Via: 1.1 a\r\nVia: 1.0 me.test:8080\r\nVia: 1.1 b\r\n", true},
                      MarkCase{"Via: 1.1 x (me.test:8080)\r\n", false},
                      MarkCase{"X-Kestrune-Via: other:1, me.test:8080\r\n", true},
                      MarkCase{"X-Kestrune-Via: me.test:80800\r\n", false}));

TEST_F(HeaderWriterNamed, LoopHeaderGathersTheMarksOfEveryLine) {
  client_request(
      "GET http://e.com/ HTTP/1.1\r\nX-Kestrune-Via: a:1\r\nX-Other: o\r\n"
      "x-kestrune-via: b:2\r\n\r\n");
  loop_header_update(conn_);
  const std::string out = write(conn_->header, HEADER_KIND_PARENT);
  EXPECT_NE(out.find("\r\nX-Kestrune-Via: a:1, b:2, proxy.test:8080\r\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("x-kestrune-via"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Other: o\r\n"), std::string::npos);
  EXPECT_TRUE(request_carries_mark(conn_->header, "proxy.test:8080"));
}

TEST_F(HeaderWriter, ConditionalHeader) {
  HEADER* h = client_request("GET http://e.com/ HTTP/1.1\r\nIf-Modified-Since: old\r\n\r\n");
  conditional_header(h, nullptr);
  EXPECT_STREQ(h->if_modified_since, "old");
  header_cachemap_mtime = [](CACHEMAP*) -> time_t { return 784111777; };
  conditional_header(h, nullptr);
  EXPECT_STREQ(h->if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
  conditional_header_time(h, 0);
  EXPECT_STREQ(h->if_modified_since, "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_F(HeaderWriter, HeaderVariables) {
  HEADER* h = client_request(
      "GET http://e.com/ HTTP/1.1\r\nUser-Agent: one\r\nX-Thing: a\r\nx-thing: b\r\n"
      "Proxy-Connection: close\r\n" +
      std::string("X-") + std::string(1100, 'L') + ": long\r\n\r\n");
  header_variables(conn_, "CLIENT", h->headers);
  EXPECT_EQ(conn_->variables["CLIENT[user-agent]"], "one");
  EXPECT_EQ(conn_->variables["CLIENT[x-thing]"], "b");
  // Every received line is seen, hop-by-hop ones too.
  EXPECT_EQ(conn_->variables["CLIENT[proxy-connection]"], "close");
  std::string long_name = "CLIENT[x-" + std::string(HEADER_TRACE_MAX - 2, 'l') + "]";
  EXPECT_EQ(conn_->variables[long_name], "long");
}

class HeaderSend : public HeaderWriter {
 protected:
  void SetUp() override {
    HeaderWriter::SetUp();
    peers_.attach(conn_);
  }
  void TearDown() override {
    peers_.release_sockets(conn_);
    peers_.close_peers();
    HeaderWriter::TearDown();
  }
  std::string received(int fd) { return HeaderPeers::received(fd); }
  HeaderPeers peers_;
  int& client_peer_ = peers_.client;
  int& server_peer_ = peers_.server;
};

TEST_F(HeaderSend, GoesToTheChosenSide) {
  HEADER* h = client_request("GET http://e.com/ HTTP/1.1\r\n\r\n");
  const std::string block = "GET / HTTP/1.1\r\nHost: e.com\r\nConnection: keep-alive\r\n\r\n";
  header_send(h, conn_, 1, HEADER_KIND_ORIGIN);
  EXPECT_EQ(received(server_peer_), block);
  header_send(h, conn_, 0, HEADER_KIND_ORIGIN);
  EXPECT_EQ(received(client_peer_), block);
  conn_->flags |= CONN_NOCLIENT;
  header_send(h, conn_, 0, HEADER_KIND_ORIGIN);
  EXPECT_EQ(received(client_peer_), "");
  header_send(h, conn_, 1, HEADER_KIND_ORIGIN);
  EXPECT_EQ(received(server_peer_), block);
}

}  // namespace
