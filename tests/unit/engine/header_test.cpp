#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/net/socket.h"
#include "header_fixture.h"

namespace {

using namespace std::string_literals;

// Owns a parsed record for the length of a test.
struct Parsed {
  HEADER* h = nullptr;
  header_status status = HEADER_OK;
  ~Parsed() { http_header_free(h); }
};

void parse_request(Parsed* p, std::string_view block) {
  p->h = http_header_parse_request(block, &p->status);
}
void parse_response(Parsed* p, std::string_view block) {
  p->h = http_header_parse_response(block, &p->status);
}

std::string s(const char* t) { return t != nullptr ? t : "(null)"; }

const HTTP_HEADER* line_named(const HEADER* h, const std::string& name, int nth = 0) {
  for (const HTTP_HEADER& l : h->headers)
    if (l.name == name && nth-- == 0)
      return &l;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Request targets

struct TargetCase {
  const char* line;
  int type;
  const char* proto;
  const char* host;
  int port;
  const char* file;
  const char* url;
  const char* username;
  const char* password;
  bool default_port;
  int version;
};

class HeaderRequestTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(HeaderRequestTarget, Parses) {
  const TargetCase& c = GetParam();
  Parsed p;
  parse_request(&p, std::string(c.line) + "\r\nAccept: */*\r\n\r\n");
  ASSERT_NE(p.h, nullptr) << header_status_text(p.status);
  EXPECT_EQ(p.h->type, c.type);
  EXPECT_EQ(s(p.h->proto), s(c.proto));
  EXPECT_EQ(s(p.h->host), s(c.host));
  EXPECT_EQ(p.h->port, c.port);
  EXPECT_EQ(s(p.h->file), s(c.file));
  EXPECT_EQ(s(p.h->url), s(c.url));
  EXPECT_EQ(s(p.h->username), s(c.username));
  EXPECT_EQ(s(p.h->password), s(c.password));
  EXPECT_EQ((p.h->flags & HEADER_FLAG_DEFAULTPORT) != 0, c.default_port);
  EXPECT_EQ(p.h->version, c.version);
  EXPECT_EQ(p.h->code, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderRequestTarget,
    ::testing::Values(
        TargetCase{"GET http://al%69ce:p%40ss@WWW.Example.COM:8080/a/b?q=1#frag HTTP/1.1",
                   HEADER_TYPE_ABSOLUTE, "http", "www.example.com", 8080, "/a/b?q=1",
                   "http://www.example.com:8080/a/b?q=1", "alice", "p@ss", false, 2},
        TargetCase{"GET http://example.com/ HTTP/1.0", HEADER_TYPE_ABSOLUTE, "http",
                   "example.com", 80, "/", "http://example.com:80/", nullptr, nullptr, true, 1},
        TargetCase{"GET FTP://example.com HTTP/1.1", HEADER_TYPE_ABSOLUTE, "ftp", "example.com",
                   21, "/", "ftp://example.com:21/", nullptr, nullptr, true, 2},
        TargetCase{"get http://bob@example.com/x http/1.1", HEADER_TYPE_ABSOLUTE, "http",
                   "example.com", 80, "/x", "http://example.com:80/x", nullptr, nullptr, true, 2},
        // Credentials need both parts; the part before the '@' goes anyway.
        TargetCase{"GET http://user:@e.com/ HTTP/1.1", HEADER_TYPE_ABSOLUTE, "http", "e.com", 80,
                   "/", "http://e.com:80/", nullptr, nullptr, true, 2},
        TargetCase{"GET http://:pw@e.com/ HTTP/1.1", HEADER_TYPE_ABSOLUTE, "http", "e.com", 80,
                   "/", "http://e.com:80/", nullptr, nullptr, true, 2},
        TargetCase{"CONNECT example.com HTTP/1.1", HEADER_TYPE_CONNECT, "connect",
                   "example.com", 443, "/", "connect://example.com:443/", nullptr, nullptr, true,
                   2},
        TargetCase{"CONNECT example.com:8443 HTTP/1.0", HEADER_TYPE_CONNECT, "connect",
                   "example.com", 8443, "/", "connect://example.com:8443/", nullptr, nullptr,
                   false, 1},
        TargetCase{"GET /index.html?x=1#top HTTP/1.1", HEADER_TYPE_ORIGIN, "http", nullptr, 80,
                   "/index.html?x=1", nullptr, nullptr, nullptr, false, 2},
        TargetCase{"GET /", HEADER_TYPE_ORIGIN, "http", nullptr, 80, "/", nullptr, nullptr,
                   nullptr, false, 1},
        // Another minor version of 1 is still HTTP/1.
        TargetCase{"GET / HTTP/1.9", HEADER_TYPE_ORIGIN, "http", nullptr, 80, "/", nullptr,
                   nullptr, nullptr, false, 1},
        TargetCase{"GET  \t http://e.com:65535/  HTTP/1.1 ", HEADER_TYPE_ABSOLUTE, "http",
                   "e.com", 65535, "/", "http://e.com:65535/", nullptr, nullptr, false, 2}));

TEST(HeaderRequestParse, KeepsMethodAndRawBlock) {
  Parsed p;
  std::string block = "PoSt /x HTTP/1.1\r\nHost: a\r\n\r\n";
  parse_request(&p, block + "body bytes");
  ASSERT_NE(p.h, nullptr);
  EXPECT_STREQ(p.h->method, "PoSt");
  EXPECT_EQ(s(p.h->raw), block);
  EXPECT_STREQ(p.h->host_header, "a");
}

TEST(HeaderRequestParse, CStringEntryPointMatchesView) {
  HEADER* h = http_header_parse_request("GET http://a.b/ HTTP/1.1\r\n\r\n");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->host, "a.b");
  http_header_free(h);
  EXPECT_EQ(http_header_parse_request(static_cast<const char*>(nullptr)), nullptr);
}

// ---------------------------------------------------------------------------
// Refused requests: each reason the driver must answer with 400

struct RefusedCase {
  std::string block;
  header_status status;
};

class HeaderRequestRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HeaderRequestRefused, GivesReason) {
  Parsed p;
  parse_request(&p, GetParam().block);
  EXPECT_EQ(p.h, nullptr);
  EXPECT_EQ(p.status, GetParam().status) << header_status_text(p.status);
}

const std::string GET = "GET http://e.com/ HTTP/1.1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderRequestRefused,
    ::testing::Values(
        // request line
        RefusedCase{"GET\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{"\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{"GET / HTTP/1.1 extra\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{"GET / HTTP/1.1x\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{"GET / FOO\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{"GET /\ra HTTP/1.1\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{"GET /\0 HTTP/1.1\r\n\r\n"s, HEADER_BAD_LINE},
        RefusedCase{"GET /\x01 HTTP/1.1\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{"G(T / HTTP/1.1\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{std::string(25, 'M') + " / HTTP/1.1\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{"GET /" + std::string(2048, 'a') + " HTTP/1.1\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{"GET / HTTP/10.0\r\n\r\n", HEADER_BAD_LINE},
        // another major version: 505, never forwarded as HTTP/1.1
        RefusedCase{"GET http://e.com/ HTTP/2.0\r\n\r\n", HEADER_BAD_VERSION},
        RefusedCase{"GET / HTTP/0.9\r\n\r\n", HEADER_BAD_VERSION},
        RefusedCase{"CONNECT e.com:443 HTTP/3.1\r\n\r\n", HEADER_BAD_VERSION},
        // URL
        RefusedCase{"GET example.com HTTP/1.1\r\n\r\n", HEADER_BAD_URL},
        RefusedCase{"GET http:/e.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_URL},
        RefusedCase{"GET http: HTTP/1.1\r\n\r\n", HEADER_BAD_URL},
        RefusedCase{"GET ://e.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_URL},
        RefusedCase{"GET http:///x HTTP/1.1\r\n\r\n", HEADER_BAD_URL},
        RefusedCase{"GET http://u:p@:80/ HTTP/1.1\r\n\r\n", HEADER_BAD_URL},
        RefusedCase{"GET http://" + std::string(129, 'u') + ":p@e.com/ HTTP/1.1\r\n\r\n",
                    HEADER_BAD_URL},
        RefusedCase{"CONNECT /x HTTP/1.1\r\n\r\n", HEADER_BAD_URL},
        // host and credentials holding control characters once decoded
        RefusedCase{"GET http://e%0d.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        RefusedCase{"GET http://e%00.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        RefusedCase{"GET http://u%0a:p@e.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        RefusedCase{"GET http://u:p%0d%0a@e.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        RefusedCase{"CONNECT e%09.com:443 HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        // ports
        RefusedCase{"GET http://e.com:0/ HTTP/1.1\r\n\r\n", HEADER_BAD_PORT},
        RefusedCase{"GET http://e.com:65536/ HTTP/1.1\r\n\r\n", HEADER_BAD_PORT},
        RefusedCase{"GET http://e.com:/ HTTP/1.1\r\n\r\n", HEADER_BAD_PORT},
        RefusedCase{"GET http://e.com:80a/ HTTP/1.1\r\n\r\n", HEADER_BAD_PORT},
        RefusedCase{"GET http://e.com:-1/ HTTP/1.1\r\n\r\n", HEADER_BAD_PORT},
        RefusedCase{"CONNECT e.com:999999 HTTP/1.1\r\n\r\n", HEADER_BAD_PORT},
        // header lines
        RefusedCase{GET + "Host: a\rb\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{GET + "Host: a\0b\r\n\r\n"s, HEADER_BAD_LINE},
        RefusedCase{GET + "Host : a\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{GET + "Host\t: a\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{GET + "X-A: 1\r\n  folded\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{GET + "no colon here\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{GET + ": no name\r\n\r\n", HEADER_BAD_LINE},
        RefusedCase{GET + "X-A: 1\r\r\n\r\n", HEADER_BAD_LINE},
        // framing
        RefusedCase{GET + "Content-Length: +5\r\n\r\n", HEADER_BAD_LENGTH},
        RefusedCase{GET + "Content-Length: 5, 6\r\n\r\n", HEADER_BAD_LENGTH},
        RefusedCase{GET + "Content-Length: 5, 5\r\n\r\n", HEADER_BAD_LENGTH},
        RefusedCase{GET + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", HEADER_BAD_LENGTH},
        RefusedCase{GET + "Content-Length: -1\r\n\r\n", HEADER_BAD_LENGTH},
        RefusedCase{GET + "Content-Length: 0x10\r\n\r\n", HEADER_BAD_LENGTH},
        RefusedCase{GET + "Content-Length:\r\n\r\n", HEADER_BAD_LENGTH},
        RefusedCase{GET + "Content-Length: 99999999999999999999\r\n\r\n", HEADER_BAD_LENGTH},
        RefusedCase{GET + "Content-Length: 9223372036854775808\r\n\r\n", HEADER_BAD_LENGTH},
        RefusedCase{GET + "Content-Length: 18446744073709551615\r\n\r\n", HEADER_BAD_LENGTH},
        RefusedCase{GET + "Transfer-Encoding: gzip\r\n\r\n", HEADER_BAD_ENCODING},
        RefusedCase{GET + "Transfer-Encoding: chunked, gzip\r\n\r\n", HEADER_BAD_ENCODING},
        RefusedCase{GET + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n",
                    HEADER_BAD_ENCODING},
        RefusedCase{GET + "Transfer-Encoding: xchunked\r\n\r\n", HEADER_BAD_ENCODING},
        RefusedCase{GET + "Transfer-Encoding:\r\n\r\n", HEADER_BAD_ENCODING},
        // size
        RefusedCase{GET + "X-Big: " + std::string(HEADER_BLOCK_MAX, 'x') + "\r\n\r\n",
                    HEADER_TOO_LARGE}));

// ---------------------------------------------------------------------------
// Header lines

TEST(HeaderLines, KnownHeadersFillMembersAndVerbatimFlags) {
  Parsed p;
  parse_request(&p,
                GET +
                    "Referer: http://r/\r\n"
                    "User-Agent: ua\r\n"
                    "Accept-Encoding: gzip\r\n"
                    "Authorization: Basic x\r\n"
                    "Proxy-Authorization: Basic y\r\n"
                    "Range: bytes=0-1\r\n"
                    "Cache-Control: no-cache\r\n"
                    "If-Modified-Since: d\r\n"
                    "Via: 1.1 a\r\n"
                    "X-Forwarded-For: 127.0.0.9\r\n"
                    "Encapsulated: e\r\n"
                    "TE: trailers\r\n"
                    "Upgrade: h2c\r\n"
                    "Keep-Alive: 300\r\n"
                    "Trailers: x\r\n"
                    "Cookie: a=b\r\n"
                    "X-Custom:  two spaces\r\n"
                    "Empty:\r\n"
                    "\r\n");
  ASSERT_NE(p.h, nullptr);
  const HEADER* h = p.h;
  EXPECT_STREQ(h->referer, "http://r/");
  EXPECT_STREQ(h->user_agent, "ua");
  EXPECT_STREQ(h->accept_encoding, "gzip");
  EXPECT_STREQ(h->authorization, "Basic x");
  EXPECT_STREQ(h->proxy_authorization, "Basic y");
  EXPECT_STREQ(h->range, "bytes=0-1");
  EXPECT_STREQ(h->cache_control, "no-cache");
  EXPECT_STREQ(h->if_modified_since, "d");
  EXPECT_STREQ(h->via, "1.1 a");
  EXPECT_STREQ(h->x_forwarded_for, "127.0.0.9");
  EXPECT_STREQ(h->encapsulated, "e");
  ASSERT_EQ(h->headers.size(), 17u);  // "Empty:" is neither stored nor kept
  for (const char* hop : {"TE", "Upgrade", "Keep-Alive", "Trailers", "Via"})
    EXPECT_EQ(line_named(h, hop)->verbatim, 0) << hop;
  EXPECT_EQ(line_named(h, "Cookie")->verbatim, 1);
  EXPECT_EQ(line_named(h, "X-Custom")->verbatim, 1);
  EXPECT_EQ(line_named(h, "X-Custom")->value, " two spaces");
  EXPECT_EQ(line_named(h, "Empty"), nullptr);
}

TEST(HeaderLines, EmptyValueAfterSpaceIsKept) {
  Parsed p;
  parse_request(&p, GET + "X-Blank: \r\nAccept-Encoding: \r\nBare:\r\n\r\n");
  ASSERT_NE(p.h, nullptr) << header_status_text(p.status);
  ASSERT_NE(line_named(p.h, "X-Blank"), nullptr);
  EXPECT_EQ(line_named(p.h, "X-Blank")->value, "");
  EXPECT_EQ(line_named(p.h, "X-Blank")->verbatim, 1);
  EXPECT_STREQ(p.h->accept_encoding, "");
  EXPECT_EQ(line_named(p.h, "Bare"), nullptr);
  EXPECT_EQ(p.h->headers.size(), 2u);
}

TEST(HeaderLines, ResponseMembers) {
  Parsed p;
  parse_response(&p,
                 "HTTP/1.1 302 Found\r\n"
                 "Location: http://l/\r\n"
                 "WWW-Authenticate: Basic\r\n"
                 "Proxy-Authenticate: NTLM\r\n"
                 "Content-Encoding: gzip\r\n"
                 "Expires: e\r\n"
                 "Last-Modified: m\r\n"
                 "Set-Cookie: a=b\r\n"
                 "Age: 5\r\n"
                 "Warning: w\r\n"
                 "\r\n");
  ASSERT_NE(p.h, nullptr);
  EXPECT_STREQ(p.h->location, "http://l/");
  EXPECT_STREQ(p.h->www_authenticate, "Basic");
  EXPECT_STREQ(p.h->proxy_authenticate, "NTLM");
  EXPECT_STREQ(p.h->content_encoding, "gzip");
  EXPECT_STREQ(p.h->expires, "e");
  EXPECT_STREQ(p.h->last_modified, "m");
  // The received Age is the member the cache corrects; Warning comes only
  // from the cache.
  EXPECT_STREQ(p.h->age, "5");
  EXPECT_EQ(p.h->warning, nullptr);
  EXPECT_EQ(line_named(p.h, "Age")->verbatim, 0);
  EXPECT_EQ(line_named(p.h, "Set-Cookie")->verbatim, 1);
}

TEST(HeaderLines, SecondContentTypeWinsAndMimeDropsParameters) {
  Parsed p;
  parse_response(&p,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                 "content-type: text/html; charset=utf-8\r\n\r\n");
  ASSERT_NE(p.h, nullptr);
  EXPECT_STREQ(p.h->content_type, "text/html; charset=utf-8");
  EXPECT_STREQ(p.h->mime, "text/html");
  EXPECT_EQ(p.h->headers.size(), 2u);
}

TEST(HeaderLines, FirstXCacheIsStoredLaterOnesPass) {
  Parsed p;
  parse_response(&p, "HTTP/1.1 200 OK\r\nX-Cache: HIT from a\r\nX-Cache: MISS from b\r\n\r\n");
  ASSERT_NE(p.h, nullptr);
  EXPECT_STREQ(p.h->x_cache, "HIT from a");
  EXPECT_EQ(line_named(p.h, "X-Cache", 0)->verbatim, 0);
  EXPECT_EQ(line_named(p.h, "X-Cache", 1)->verbatim, 1);
}

// A list field's lines are one list; a singleton keeps its last line, Age
// its first.
struct MemberLinesCase {
  const char* lines;
  char* HEADER::*member;
  const char* value;
};

class HeaderMemberLines : public ::testing::TestWithParam<MemberLinesCase> {};

TEST_P(HeaderMemberLines, Joined) {
  Parsed p;
  parse_response(&p, std::string("HTTP/1.1 200 OK\r\n") + GetParam().lines + "\r\n");
  ASSERT_NE(p.h, nullptr);
  EXPECT_STREQ(p.h->*GetParam().member, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderMemberLines,
    ::testing::Values(
        MemberLinesCase{"Cache-Control: private\r\nCache-Control: max-age=3600\r\n",
                        &HEADER::cache_control, "private, max-age=3600"},
        MemberLinesCase{"Cache-Control: a\r\nX: 1\r\ncache-control: b, c\r\n",
                        &HEADER::cache_control, "a, b, c"},
        MemberLinesCase{"Content-Encoding: gzip\r\nContent-Encoding: br\r\n",
                        &HEADER::content_encoding, "gzip, br"},
        MemberLinesCase{"Via: 1.1 a\r\nVia: 1.1 b\r\n", &HEADER::via, "1.1 a, 1.1 b"},
        MemberLinesCase{"Expires: a\r\nExpires: b\r\n", &HEADER::expires, "b"},
        MemberLinesCase{"WWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic\r\n",
                        &HEADER::www_authenticate, "Basic"},
        MemberLinesCase{"Age: 30\r\nAge: 0\r\n", &HEADER::age, "30"}));

// Fields that Connection names belong to this hop: their lines are not
// passed on and their members are cleared; framing and Host stay.
TEST(HeaderLines, ConnectionNamedFieldsAreHopByHop) {
  Parsed p;
  parse_request(&p, GET +
                        "Connection: keep-alive, X-Secret\r\nConnection: Cache-Control, Host, "
                        "Content-Length\r\nX-Secret: 1\r\nx-secret: 2\r\nCache-Control: "
                        "no-cache\r\nX-Kept: 3\r\nContent-Length: 0\r\nHost: h\r\n\r\n");
  ASSERT_NE(p.h, nullptr);
  EXPECT_EQ(line_named(p.h, "X-Secret", 0)->verbatim, 0);
  EXPECT_EQ(line_named(p.h, "x-secret", 0)->verbatim, 0);
  EXPECT_EQ(line_named(p.h, "X-Kept")->verbatim, 1);
  EXPECT_EQ(p.h->cache_control, nullptr);
  EXPECT_STREQ(p.h->host_header, "h");
  EXPECT_TRUE(p.h->flags & HEADER_FLAG_LENGTH);
  EXPECT_EQ(p.h->keepalive, 1);
  EXPECT_TRUE(header_hop_by_hop(p.h, "x-SECRET"));
  EXPECT_TRUE(header_hop_by_hop(p.h, "Keep-Alive"));
  EXPECT_FALSE(header_hop_by_hop(p.h, "X-Kept"));
}

TEST(HeaderLines, FieldValueAsForwarded) {
  Parsed p;
  parse_request(&p, GET + "Accept-Language:  de \r\nX-List: a\r\nX-List: b \r\n"
                          "Accept-Encoding: gzip\r\n\r\n");
  ASSERT_NE(p.h, nullptr);
  std::string v;
  EXPECT_TRUE(header_field_value(p.h, "accept-language", &v));
  EXPECT_EQ(v, "de");
  EXPECT_TRUE(header_field_value(p.h, "X-List", &v));
  EXPECT_EQ(v, "a, b");
  EXPECT_TRUE(header_field_value(p.h, "Accept-Encoding", &v));
  EXPECT_EQ(v, "gzip");
  EXPECT_FALSE(header_field_value(p.h, "Cookie", &v));
}

struct KeepaliveCase {
  const char* lines;
  int keepalive;
  int proxy_keepalive;
};

class HeaderKeepaliveLines : public ::testing::TestWithParam<KeepaliveCase> {};

TEST_P(HeaderKeepaliveLines, SetFromPrefixes) {
  Parsed p;
  parse_request(&p, GET + GetParam().lines + "\r\n");
  ASSERT_NE(p.h, nullptr);
  EXPECT_EQ(p.h->keepalive, GetParam().keepalive);
  EXPECT_EQ(p.h->proxy_keepalive, GetParam().proxy_keepalive);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderKeepaliveLines,
    ::testing::Values(KeepaliveCase{"", -1, -1},
                      KeepaliveCase{"Connection: Keep-Alive\r\n", 1, -1},
                      KeepaliveCase{"Connection: close\r\n", 0, -1},
                      KeepaliveCase{"Connection: CLOSE, TE\r\n", 0, -1},
                      KeepaliveCase{"Connection: upgrade\r\n", -1, -1},
                      KeepaliveCase{"Proxy-Connection: keep-alive\r\n", -1, 1},
                      KeepaliveCase{"Connection: close\r\nProxy-Connection: close\r\n", 0, 0},
                      // Options anywhere in the list, on any line; close wins.
                      KeepaliveCase{"Connection: Upgrade, close\r\n", 0, -1},
                      KeepaliveCase{"Connection: TE, keep-alive\r\n", 1, -1},
                      KeepaliveCase{"Connection: close\r\nConnection: keep-alive\r\n", 0, -1}));

TEST(HeaderLines, LoneLineFeedsEndLines) {
  Parsed p;
  parse_request(&p, "GET /x HTTP/1.1\nHost: h\nX-A: 1\n\n");
  ASSERT_NE(p.h, nullptr);
  EXPECT_STREQ(p.h->host_header, "h");
  EXPECT_EQ(line_named(p.h, "X-A")->value, "1");
}

TEST(HeaderLines, ListParseReportsFaultOnOwnRecord) {
  HEADER* h = header_new();
  h->type = HEADER_TYPE_ABSOLUTE;
  EXPECT_EQ(http_header_list_parse(h, "X\r\nA: 1\r\nB : 2\r\n\r\n"), HEADER_BAD_LINE);
  EXPECT_EQ(h->headers.size(), 1u);
  http_header_free(h);
  h = header_new();
  EXPECT_EQ(http_header_list_parse(h, "only a first line"), HEADER_OK);
  EXPECT_TRUE(h->headers.empty());
  http_header_free(h);
}

// ---------------------------------------------------------------------------
// Framing: Content-Length against Transfer-Encoding

struct FramingCase {
  bool response;
  const char* lines;
  bool has_length;
  uint64_t length;
  int chunked;
  bool close;
  const char* codings;  // HEADER::codings; null: none
};

class HeaderFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(HeaderFraming, Settles) {
  const FramingCase& c = GetParam();
  Parsed p;
  if (c.response)
    parse_response(&p, "HTTP/1.1 200 OK\r\n"s + c.lines + "\r\n");
  else
    parse_request(&p, GET + c.lines + "\r\n");
  ASSERT_NE(p.h, nullptr) << header_status_text(p.status);
  EXPECT_EQ((p.h->flags & HEADER_FLAG_LENGTH) != 0, c.has_length);
  if (c.has_length) {
    EXPECT_EQ(p.h->content_length, c.length);
  }
  EXPECT_EQ(p.h->chunked, c.chunked);
  EXPECT_EQ((p.h->flags & HEADER_FLAG_CLOSE) != 0, c.close);
  if (c.close) {
    EXPECT_EQ(p.h->keepalive, 0);
    EXPECT_EQ(p.h->proxy_keepalive, 0);
  }
  if (c.codings == nullptr) {
    EXPECT_EQ(p.h->codings, nullptr);
  } else {
    ASSERT_NE(p.h->codings, nullptr);
    EXPECT_STREQ(p.h->codings, c.codings);
  }
  // The writer regenerates Transfer-Encoding; no received line goes on.
  const HTTP_HEADER* te = line_named(p.h, "Transfer-Encoding");
  if (te != nullptr) {
    EXPECT_EQ(te->verbatim, 0);
  }
  const HTTP_HEADER* cl = line_named(p.h, "Content-Length");
  if (cl != nullptr) {
    EXPECT_EQ(cl->verbatim, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderFraming,
    ::testing::Values(
        FramingCase{false, "", false, 0, 0, false, nullptr},
        FramingCase{false, "Content-Length: 5\r\n", true, 5, 0, false, nullptr},
        FramingCase{false, "Content-Length: 007\r\n", true, 7, 0, false, nullptr},
        FramingCase{false, "Content-Length:  12 \r\n", true, 12, 0, false, nullptr},
        FramingCase{false, "Content-Length: 5\r\ncontent-length: 05\r\n", true, 5, 0, false,
                    nullptr},
        FramingCase{false, "Content-Length: 9223372036854775807\r\n", true,
                    9223372036854775807ull, 0, false, nullptr},
        FramingCase{false, "Transfer-Encoding: chunked\r\n", false, 0, 1, false, nullptr},
        FramingCase{false, "Transfer-Encoding: Chunked\r\n", false, 0, 1, false, nullptr},
        FramingCase{false, "Transfer-Encoding:  CHUNKED \t\r\n", false, 0, 1, false, nullptr},
        FramingCase{false, "Transfer-Encoding: gzip, chunked\r\n", false, 0, 1, false, "gzip"},
        FramingCase{false, "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false,
                    0, 1, false, "gzip"},
        FramingCase{false, "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", false, 0, 1,
                    true, nullptr},
        FramingCase{false, "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", false, 0, 1,
                    true, nullptr},
        FramingCase{true, "Transfer-Encoding: chunked\r\n", false, 0, 1, false, nullptr},
        FramingCase{true, "Transfer-Encoding: gzip\r\n", false, 0, 0, false, "gzip"},
        FramingCase{true, "Transfer-Encoding: gzip\r\nContent-Length: 9\r\n", false, 0, 0, true,
                    "gzip"},
        FramingCase{true, "Transfer-Encoding: GZip ,, Deflate, chunked\r\n", false, 0, 1, false,
                    "gzip, deflate"},
        // chunked anywhere but last frames nothing: such a list is not
        // passed on, and neither is chunked named twice.
        FramingCase{true, "Transfer-Encoding: chunked, gzip\r\n", false, 0, 0, false, nullptr},
        FramingCase{true, "Transfer-Encoding: chunked, chunked\r\n", false, 0, 1, false,
                    nullptr}));

TEST(HeaderFraming, ResponseLengthFaultsAreRefused) {
  for (const char* line : {"Content-Length: abc\r\n", "Content-Length: 1\r\nContent-Length: 2\r\n",
                           "Content-Length: 18446744073709551615\r\n"}) {
    Parsed p;
    parse_response(&p, "HTTP/1.1 200 OK\r\n"s + line + "\r\n");
    EXPECT_EQ(p.h, nullptr) << line;
    EXPECT_EQ(p.status, HEADER_BAD_LENGTH) << line;
  }
}

// ---------------------------------------------------------------------------
// Status lines

struct StatusCase {
  std::string block;
  bool parses;
  int version;
  int code;
  header_status status;
};

class HeaderStatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HeaderStatusLine, Reads) {
  const StatusCase& c = GetParam();
  Parsed p;
  parse_response(&p, c.block);
  EXPECT_EQ(p.status, c.status) << header_status_text(p.status);
  if (!c.parses) {
    EXPECT_EQ(p.h, nullptr);
    return;
  }
  ASSERT_NE(p.h, nullptr);
  EXPECT_EQ(p.h->type, HEADER_TYPE_RESPONSE);
  EXPECT_EQ(p.h->version, c.version);
  EXPECT_EQ(p.h->code, c.code);
  if (c.version == 0) {
    EXPECT_STREQ(p.h->raw, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(p.h->headers.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderStatusLine,
    ::testing::Values(
        StatusCase{"HTTP/1.1 200 OK\r\n\r\n", true, 2, 200, HEADER_OK},
        StatusCase{"http/1.1 404 Not Found\r\n\r\n", true, 2, 404, HEADER_OK},
        StatusCase{"HTTP/1.0 304 Not Modified\r\n\r\n", true, 1, 304, HEADER_OK},
        StatusCase{"HTTP/1.1 204\r\n\r\n", true, 2, 204, HEADER_OK},
        StatusCase{"HTTP/1.1 200 OK\n\n", true, 2, 200, HEADER_OK},
        // Not a status line: the bytes are an HTTP/0.9 body.
        StatusCase{"<html>hello</html>\n", true, 0, 200, HEADER_OK},
        StatusCase{"ICY 200 OK\r\n\r\n", true, 0, 200, HEADER_OK},
        StatusCase{"HTTP/1.1 OK\r\n\r\n", true, 0, 200, HEADER_OK},
        StatusCase{"HTTP/1.1\r\n\r\n", true, 0, 200, HEADER_OK},
        // Refused.
        StatusCase{"HTTP/1.1 0 Zero\r\n\r\n", false, 0, 0, HEADER_BAD_LINE},
        StatusCase{"HTTP/1.1 -200 OK\r\n\r\n", false, 0, 0, HEADER_BAD_LINE},
        StatusCase{"HTTP/1.1 2000 OK\r\n\r\n", false, 0, 0, HEADER_BAD_LINE},
        StatusCase{"HTTP/1.1 20x OK\r\n\r\n", false, 0, 0, HEADER_BAD_LINE},
        StatusCase{"HTTP/1.1 200 O\rK\r\n\r\n", false, 0, 0, HEADER_BAD_LINE},
        StatusCase{"HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", false, 0, 0, HEADER_BAD_LINE},
        StatusCase{"HTTP/1.1 200 OK\r\nX : a\r\n\r\n", false, 0, 0, HEADER_BAD_LINE},
        StatusCase{"HTTP/1.1 200 " + std::string(300, 'x') + "\r\n\r\n", false, 0, 0,
                   HEADER_BAD_LINE},
        StatusCase{"", false, 0, 0, HEADER_BAD_LINE},
        StatusCase{"HTTP/1.1 200 OK\r\nX: " + std::string(HEADER_BLOCK_MAX, 'x') + "\r\n\r\n",
                   false, 0, 0, HEADER_TOO_LARGE}));

TEST(HeaderStatusLine, RawStopsAtBlankLine) {
  Parsed p;
  parse_response(&p, "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\n");
  ASSERT_NE(p.h, nullptr);
  EXPECT_STREQ(p.h->raw, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
}

// ---------------------------------------------------------------------------
// Chunk sizes

struct ChunkCase {
  std::string line;
  long long size;
};

class HeaderChunkSize : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(HeaderChunkSize, Parses) { EXPECT_EQ(chunk_size_parse(GetParam().line), GetParam().size); }

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderChunkSize,
    ::testing::Values(ChunkCase{"0", 0}, ChunkCase{"0\r\n", 0}, ChunkCase{"a\n", 10},
                      ChunkCase{"1F\r\n", 31}, ChunkCase{"00000000000000ff", 255},
                      ChunkCase{"7fffffffffffffff", 0x7fffffffffffffffll},
                      ChunkCase{"5;name=value\r\n", 5}, ChunkCase{"5 ; ext\r\n", 5},
                      ChunkCase{"5\t;ext", 5}, ChunkCase{"5;", 5},
                      // refused
                      ChunkCase{"", -1}, ChunkCase{"\r\n", -1}, ChunkCase{" 5\r\n", -1},
                      ChunkCase{"5 \r\n", -1}, ChunkCase{"+5", -1}, ChunkCase{"-5", -1},
                      ChunkCase{"0x5", -1}, ChunkCase{"5g", -1}, ChunkCase{"5\r", -1},
                      ChunkCase{"5\r\r\n", -1}, ChunkCase{"5;a\rb\r\n", -1},
                      ChunkCase{"5;a\0b"s, -1}, ChunkCase{"00000000000000001", -1},
                      ChunkCase{"8000000000000000", -1}, ChunkCase{"ffffffffffffffff", -1}));

// ---------------------------------------------------------------------------
// Small helpers

TEST(HeaderLength, CountsThroughBlankLine) {
  struct {
    const char* text;
    unsigned max;
    int length;
  } cases[] = {
      {"", 100, 0},
      {"abc", 0, 0},
      {"A\r\n\r\nbody", 100, 5},
      {"A\n\nbody", 100, 3},
      {"A\n\r\r\nb", 100, 5},
      {"A\r\nB\r\n", 100, 6},
      {"A\r\n\r\n", 3, 3},
      {"A\n\r", 100, 3},
      {"\n\n", 100, 2},
      {"A\nb\r\n\r\r\nc", 100, 8},
      {"A\r\n\rB\r\n\r\n", 100, 9},
      {"A\r\n\r\n", 4, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(header_length(c.text, c.max), c.length) << c.text;
}

TEST(HeaderType, TellsResponsesFromRequests) {
  EXPECT_EQ(header_type("HTTP/1.1 200", 12), HEADER_TYPE_RESPONSE);
  EXPECT_EQ(header_type("http/", 5), HEADER_TYPE_RESPONSE);
  EXPECT_EQ(header_type("HTT", 3), HEADER_TYPE_RESPONSE);
  EXPECT_EQ(header_type("GET / HTTP/1.1", 14), HEADER_TYPE_ORIGIN);
  EXPECT_EQ(header_type("HTTPX", 5), HEADER_TYPE_ORIGIN);
}

TEST(HeaderRecord, NewDupFree) {
  HEADER* h = header_new();
  EXPECT_EQ(h->code, -1);
  EXPECT_EQ(h->keepalive, -1);
  EXPECT_EQ(h->proxy_keepalive, -1);
  EXPECT_EQ(h->chunked, 0);
  EXPECT_EQ(h->flags, 0u);
  EXPECT_EQ(h->url, nullptr);
  http_header_free(h);
  http_header_free(nullptr);

  Parsed p;
  parse_request(&p, "GET http://u:p@e.com:81/x HTTP/1.1\r\nCookie: a=b\r\nVia: v\r\n"
                    "Content-Length: 3\r\nConnection: close\r\n\r\n");
  ASSERT_NE(p.h, nullptr);
  p.h->filtered.push_back(HTTP_HEADER{1, "X-F", "1"});
  p.h->flags |= HEADER_FLAG_FILTERED;
  HEADER* d = http_header_dup(p.h);
  EXPECT_NE(d->url, p.h->url);
  EXPECT_STREQ(d->url, p.h->url);
  EXPECT_STREQ(d->username, "u");
  EXPECT_STREQ(d->via, "v");
  EXPECT_STREQ(d->raw, p.h->raw);
  EXPECT_EQ(d->headers.size(), 4u);
  EXPECT_EQ(d->filtered.size(), 1u);
  EXPECT_EQ(d->flags, p.h->flags);
  EXPECT_EQ(d->content_length, 3u);
  EXPECT_EQ(d->keepalive, 0);
  EXPECT_EQ(d->port, 81);
  EXPECT_EQ(d->version, 2);
  free(d->via);
  d->via = nullptr;
  EXPECT_STREQ(p.h->via, "v");
  http_header_free(d);
}

TEST(HeaderRecord, CompleteRebuildsUrl) {
  HEADER* h = header_new();
  h->proto = strdup("http");
  h->host = strdup("a.b");
  h->port = 8080;
  h->file = strdup(("/" + std::string(3000, 'x')).c_str());
  header_complete(h);
  EXPECT_EQ(strlen(h->url), HEADER_URL_MAX);
  EXPECT_EQ(std::string(h->url, 20), "http://a.b:8080/xxxx");
  http_header_free(h);
}

TEST(HeaderRecord, CompleteAgainFollowsTheChanges) {
  HEADER* h = header_new();
  h->proto = strdup("http");
  h->host = strdup("a.b");
  h->port = 80;
  h->file = strdup("/x");
  header_complete(h);
  header_complete(h);
  EXPECT_STREQ(h->url, "http://a.b:80/x");
  h->port = 8080;
  header_complete(h);
  EXPECT_STREQ(h->url, "http://a.b:8080/x");
  free(h->file);
  h->file = nullptr;
  header_complete(h);
  EXPECT_STREQ(h->url, "http://a.b:8080");
  http_header_free(h);
}

// ---------------------------------------------------------------------------
// Reading a block from a peer

class HeaderGet : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = connection_new();
    peers_.attach(conn_);
  }
  void TearDown() override {
    peers_.release_sockets(conn_);
    if (writer_.joinable())
      writer_.join();
    connection_free(conn_);
    peers_.close_peers();
  }
  // Sends the bytes from another thread, one write per byte when
  // byte_by_byte, then closes that peer when asked.
  void feed(int* fd, std::string bytes, bool byte_by_byte, bool close_after) {
    int peer = *fd;
    if (close_after)
      *fd = -1;
    writer_ = std::thread([peer, bytes, byte_by_byte, close_after] {
      size_t step = byte_by_byte ? 1 : bytes.size();
      for (size_t i = 0; i < bytes.size(); i += step)
        if (send(peer, bytes.data() + i, std::min(step, bytes.size() - i), MSG_NOSIGNAL) < 0)
          break;
      if (close_after)
        close(peer);
    });
  }
  std::string get(int from, int timeout) {
    char* block = header_get(conn_, from, timeout, &status_);
    std::string out = block != nullptr ? block : "(null)";
    free(block);
    return out;
  }

  CONNECTION_T* conn_ = nullptr;
  HeaderPeers peers_;
  int& client_peer_ = peers_.client;
  int& server_peer_ = peers_.server;
  header_status status_ = HEADER_OK;
  std::thread writer_;
};

struct GetCase {
  std::string sent;
  std::string block;
  std::string left;  // what stays in the socket's input
};

class HeaderGetBlocks : public HeaderGet,
                        public ::testing::WithParamInterface<std::tuple<GetCase, bool>> {};

TEST_P(HeaderGetBlocks, WholeAndByteByByte) {
  const GetCase& c = std::get<0>(GetParam());
  feed(&client_peer_, c.sent, std::get<1>(GetParam()), false);
  EXPECT_EQ(get(0, 10), c.block);
  EXPECT_EQ(status_, HEADER_OK);
  writer_.join();
  if (c.left.empty())
    return;
  char rest[256] = {};
  int n = conn_->client->Read(rest, static_cast<int>(c.left.size()), 0);
  EXPECT_EQ(std::string(rest, n > 0 ? n : 0), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderGetBlocks,
    ::testing::Combine(
        ::testing::Values(
            GetCase{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
            GetCase{"\r\n\n\r\nGET / HTTP/1.1\r\n\r\nbody", "GET / HTTP/1.1\r\n\r\n", "body"},
            GetCase{"GET / HTTP/1.1\nHost: a\n\nXY", "GET / HTTP/1.1\nHost: a\n\r\n", "XY"}),
        ::testing::Bool()));

// A header that never ended is never acted on: a server would read the
// block differently, and a cut response would be passed on (and cached)
// as if the server had finished it.
TEST_F(HeaderGet, HalfBlockIsRefusedAtTimeout) {
  send(client_peer_, "GET / HTTP/1.1\r\nHost: a\r\nX-Part", 31, MSG_NOSIGNAL);
  EXPECT_EQ(get(0, 1), "(null)");
  EXPECT_EQ(status_, HEADER_CUT);
}

TEST_F(HeaderGet, HalfBlockIsRefusedAtClose) {
  feed(&client_peer_, "GET / HTTP/1.1\r\nHost: a\r\n", true, true);
  EXPECT_EQ(get(0, 10), "(null)");
  EXPECT_EQ(status_, HEADER_CUT);
}

TEST_F(HeaderGet, NothingBeforeCloseOrDeadline) {
  EXPECT_EQ(get(0, 0), "(null)");
  EXPECT_EQ(status_, HEADER_EMPTY);
  feed(&client_peer_, "\r\n", false, true);
  EXPECT_EQ(get(0, 10), "(null)");
  EXPECT_EQ(status_, HEADER_EMPTY);
}

TEST_F(HeaderGet, OversizedBlockIsRefused) {
  std::string big = "GET / HTTP/1.1\r\n";
  while (big.size() < HEADER_BLOCK_MAX)
    big += "X-Filler: " + std::string(100, 'f') + "\r\n";
  feed(&client_peer_, big + "\r\n", false, false);
  EXPECT_EQ(get(0, 10), "(null)");
  EXPECT_EQ(status_, HEADER_TOO_LARGE);
}

TEST_F(HeaderGet, LongLineIsRefusedBeforeItEnds) {
  // The line never ends: the reader must not wait for the rest of it.
  feed(&client_peer_, "GET / HTTP/1.1\r\nX: " + std::string(HEADER_BLOCK_MAX, 'x'), false, false);
  EXPECT_EQ(get(0, 10), "(null)");
  EXPECT_EQ(status_, HEADER_TOO_LARGE);
}

TEST_F(HeaderGet, BlockOfExactlyTheLimitIsTaken) {
  std::string head = "GET / HTTP/1.1\r\nX: ";
  std::string block = head + std::string(HEADER_BLOCK_MAX - head.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(block.size(), HEADER_BLOCK_MAX);
  feed(&client_peer_, block, false, false);
  EXPECT_EQ(get(0, 10).size(), HEADER_BLOCK_MAX);
  EXPECT_EQ(status_, HEADER_OK);
}

TEST_F(HeaderGet, NulInLineIsRefused) {
  feed(&client_peer_, "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, false, false);
  EXPECT_EQ(get(0, 10), "(null)");
  EXPECT_EQ(status_, HEADER_BAD_LINE);
}

TEST_F(HeaderGet, ReadsServerAndKeepsClientBytes) {
  send(client_peer_, "next", 4, MSG_NOSIGNAL);
  feed(&server_peer_, "HTTP/1.1 200 OK\r\n\r\n", true, false);
  EXPECT_EQ(get(1, 10), "HTTP/1.1 200 OK\r\n\r\n");
  char buf[8] = {};
  EXPECT_EQ(conn_->client->Read(buf, 4, 0), 4);
  EXPECT_STREQ(buf, "next");
}

TEST_F(HeaderGet, ClientGoneEndsServerRead) {
  close(client_peer_);
  client_peer_ = -1;
  EXPECT_EQ(get(1, 10), "(null)");
  EXPECT_EQ(status_, HEADER_EMPTY);
}

TEST_F(HeaderGet, ServerGoneWhileReadingClientIsDropped) {
  close(server_peer_);
  server_peer_ = -1;
  feed(&client_peer_, "GET / HTTP/1.1\r\n\r\n", true, false);
  EXPECT_EQ(get(0, 10), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(conn_->server, nullptr);
}

TEST_F(HeaderGet, BufferedLinesNeedNoWait) {
  conn_->client->PushFront("GET / HTTP/1.1\r\n\r\n", 18);
  EXPECT_EQ(get(0, 0), "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(HeaderGet, NoSocketGivesNothing) {
  delete conn_->server;
  conn_->server = nullptr;
  EXPECT_EQ(get(1, 1), "(null)");
  EXPECT_EQ(status_, HEADER_EMPTY);
}

}  // namespace
