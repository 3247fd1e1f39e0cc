/*
 * Runs redirect rules against a connection, after checking the string helpers on their own. rule()
 * adds a rule and rebuilds the section; on_request() or on_location() then puts a header on the
 * connection and lets redirect_do() rewrite it. The outcome is read back from that header, from
 * the bytes sent to the client and from the log. In request mode redirect_do() returns 1 when it
 * has answered the client itself and 0 when the request goes on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "policy/redirect.h"
#include "rules_fixture.h"

namespace {

class RedirectTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    section_ = std::make_unique<RedirectSection>();
    option(*section_, 0, "true");
  }
  void TearDown() override {
    section_.reset();
    RulesTest::TearDown();
  }

  void rule(const std::string& pattern, const std::string& replacement, Fields more = {}) {
    more[Redirect::PATTERN] = pattern;
    more[Redirect::REPLACEMENT] = replacement;
    // emplace() leaves a value that is already there, so a test can pass its own APPLIES_TO; the
    // pattern and replacement above overwrite theirs.
    more.emplace(Redirect::APPLIES_TO, "requests");
    entry(*section_, 0, more);
  }
  void rules_clear() {
    section_->subsections.at(0).items.clear();
    // The rules in use are built from the items by update(), so emptying the list is not enough.
    // The write guard is held during the rebuild, as in entry().
    SectionWriteGuard guard(*section_);
    section_->update();
  }
  int on_request(const std::string& url) {
    request("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return section_->redirect_do(conn_, Redirect::MODE_REQUEST);
  }
  std::string on_location(const std::string& location, int code = 302) {
    http_header_free(conn_->rheader);
    std::string block = "HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + location +
                        "\r\n\r\n";
    conn_->rheader = http_header_parse_response(block.c_str());
    EXPECT_EQ(section_->redirect_do(conn_, Redirect::MODE_LOCATION), 0);
    return conn_->rheader->location;
  }
  // The port is written out even when it is the default, so expected strings carry :80 or :21. A
  // null host gets a placeholder, as building a std::string from null is undefined.
  std::string request_url() const {
    const HEADER* h = conn_->header;
    return std::string(h->proto) + "://" + (h->host ? h->host : "(none)") + ":" +
           std::to_string(h->port) + h->file;
  }

  std::unique_ptr<RedirectSection> section_;
};

// ---------------------------------------------------------------------------
// The pieces of a rewrite

TEST(RedirectPieces, PathCoding) {
  EXPECT_EQ(redirect_path_code("http://h/a b/c?d=1", Redirect::ENCODE_PATH),
            "http://h/a+b/c%3fd%3d1");
  EXPECT_EQ(redirect_path_code("http://h/a%20b", Redirect::DECODE_PATH), "http://h/a b");
  // With both flags the result is the encoded form alone: % turns into %25, giving %2520. Decoding
  // first would have led to a+b.
  EXPECT_EQ(redirect_path_code("http://h/a%20b", Redirect::ENCODE_PATH | Redirect::DECODE_PATH),
            "http://h/a%2520b");
  EXPECT_EQ(redirect_path_code("/x%41", Redirect::DECODE_PATH), "/xA");
  EXPECT_EQ(redirect_path_code("http://h", Redirect::ENCODE_PATH), "http://h");
  EXPECT_EQ(redirect_path_code("http://h/a b", 0), "http://h/a b");
}

// Blanks become %20 here, not + as in the path coding. Bytes from 0x80 up are left as they are,
// although they compare below a blank where char is signed.
TEST(RedirectPieces, ControlsAndBlanksAreEncodedAgain) {
  EXPECT_EQ(redirect_controls_encode("http://h/a\r\nSet-Cookie: x"),
            "http://h/a%0d%0aSet-Cookie:%20x");
  EXPECT_EQ(redirect_controls_encode(std::string("a\tb\x7f") + "\x01"), "a%09b%7f%01");
  EXPECT_EQ(redirect_controls_encode("http://h/\xc3\xa9"), "http://h/\xc3\xa9");
}

struct SplitCase {
  const char* result;
  bool has_scheme;
  const char* scheme;
  bool has_host;
  const char* host;
  int port;
  const char* path;
};

// The host runs up to the first slash after the scheme, or from the start without one, and is
// lower-cased; a leading slash means no host at all. A missing path becomes /. 99999 is above
// 65535, so it is not taken as a port and stays in the host text.
TEST(RedirectPieces, TargetSplit) {
  const SplitCase cases[] = {
      {"http://Example.TEST/a/b", true, "http", true, "example.test", -1, "/a/b"},
      {"ftp://files.test", true, "ftp", true, "files.test", -1, "/"},
      {"http://h.test:8081/x", true, "http", true, "h.test", 8081, "/x"},
      {"http://h.test:99999/x", true, "http", true, "h.test:99999", -1, "/x"},
      {"/only/path", false, "", false, "", -1, "/only/path"},
      {"other.test/p", false, "", true, "other.test", -1, "/p"},
      {"bare", false, "", true, "bare", -1, "/"},
  };
  for (const SplitCase& c : cases) {
    RedirectTarget t = redirect_target_split(c.result);
    EXPECT_EQ(t.has_scheme, c.has_scheme) << c.result;
    EXPECT_EQ(t.scheme, c.scheme) << c.result;
    EXPECT_EQ(t.has_host, c.has_host) << c.result;
    EXPECT_EQ(t.host, c.host) << c.result;
    EXPECT_EQ(t.port, c.port) << c.result;
    EXPECT_EQ(t.path, c.path) << c.result;
  }
}

// The labels go directly in front of the host, with or without a scheme. A bare path has no host
// to carry them and stays unchanged.
TEST(RedirectPieces, LocationCarriesTheLabels) {
  EXPECT_EQ(redirect_location("http://h.test/x", "xx--fresh."), "http://xx--fresh.h.test/x");
  EXPECT_EQ(redirect_location("h.test/x", "xx--fresh."), "xx--fresh.h.test/x");
  EXPECT_EQ(redirect_location("/x", "xx--fresh."), "/x");
  EXPECT_EQ(redirect_location("http://h.test/x", ""), "http://h.test/x");
}

// ---------------------------------------------------------------------------
// Requests

TEST_F(RedirectTest, CapturesRebuildTheRequestInPlace) {
  rule(R"(^http://([^/]+)/old/(.*)$)", "http://$1/new/$2");
  EXPECT_EQ(on_request("http://www.test:8000/old/a/b.html?q=1"), 0);
  EXPECT_EQ(request_url(), "http://www.test:8000/new/a/b.html?q=1");
  EXPECT_EQ(conn_->header->type, HEADER_TYPE_ABSOLUTE);
  EXPECT_EQ(logged_with("request for http://www.test/old/a/b.html?q=1 to "
                        "http://www.test/new/a/b.html?q=1"),
            1);
  EXPECT_EQ(sent(), "") << "nothing goes to the client";
}

TEST_F(RedirectTest, SendRedirectAnswersWith302) {
  rule(R"(^http://([^/]+)/old/(.*)$)", "http://$1/new/$2", {{Redirect::SEND_REDIRECT, "true"}});
  EXPECT_EQ(on_request("http://www.test/old/x"), 1);
  std::string answer = sent();
  EXPECT_EQ(answer.rfind("HTTP/1.1 302 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nLocation: http://www.test/new/x\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(logged_with("sent 302 redirect for request for http://www.test/old/x to "
                        "http://www.test/new/x"),
            1);
  EXPECT_STREQ(conn_->header->file, "/old/x") << "the request itself is left alone";
}

TEST_F(RedirectTest, RedirectKeepsTheUrlCommands) {
  rule("^http://a.test/", "http://b.test/", {{Redirect::SEND_REDIRECT, "true"}});
  request("GET http://a.test/ HTTP/1.1\r\n\r\n");
  char labels[] = "xx--fresh.xx--template[x].";
  conn_->url_command = url_command_parse(labels);
  EXPECT_EQ(section_->redirect_do(conn_, Redirect::MODE_REQUEST), 1);
  EXPECT_NE(sent().find("\r\nLocation: http://xx--fresh.xx--template[x].b.test/\r\n"),
            std::string::npos);
}

TEST_F(RedirectTest, ReplacementWithOnlyAPathKeepsHostAndScheme) {
  rule("/images/(.*)", "/img/$1");
  on_request("http://www.test/images/a.png");
  EXPECT_EQ(request_url(), "http://www.test:80/img/a.png");
}

TEST_F(RedirectTest, PortFieldAndPortInTheResult) {
  rule("^http://a.test/p", "http://b.test:8081/q", {{Redirect::PORT, "-1"}});
  on_request("http://a.test/p");
  EXPECT_EQ(request_url(), "http://b.test:8081/q");
  // The first matching rule wins, so the old rule has to go before the second can be tried. A port
  // field of -1 leaves the choice to the result's 8081; 9090 overrides it.
  rules_clear();
  rule("^http://a.test/p", "http://b.test:8081/q", {{Redirect::PORT, "9090"}});
  on_request("http://a.test/p");
  EXPECT_EQ(request_url(), "http://b.test:9090/q");
}

TEST_F(RedirectTest, OriginFormSubjectIsThePath) {
  // An origin-form request has no host in its parsed header, even with a Host line, so the pattern
  // sees /old/x alone and the header keeps its type.
  rule("^/old(.*)$", "/new$1");
  request("GET /old/x HTTP/1.1\r\nHost: www.test\r\n\r\n");
  EXPECT_EQ(section_->redirect_do(conn_, Redirect::MODE_REQUEST), 0);
  EXPECT_STREQ(conn_->header->file, "/new/x");
  EXPECT_EQ(conn_->header->host, nullptr);
  EXPECT_EQ(conn_->header->type, HEADER_TYPE_ORIGIN);
  EXPECT_EQ(logged_with("request for /old/x to /new/x"), 1);
}

TEST_F(RedirectTest, BlanksAndCommentsInThePatternAreIgnored) {
  rule("^http:// www \\. test   # the host\n / a", "http://other.test/b");
  on_request("http://WWW.TEST/a");
  EXPECT_EQ(request_url(), "http://other.test:80/b");
}

TEST_F(RedirectTest, DotMatchesNewlineInTheDecodedSubject) {
  rule("^http://a.test/x.y$", "http://a.test/z", {{Redirect::CODING, "match-decoded"}});
  on_request("http://a.test/x%0ay");
  EXPECT_EQ(request_url(), "http://a.test:80/z");
}

TEST_F(RedirectTest, DecodedCapturesAreEncodedAgain) {
  // $1 holds a real CR, LF and blank after decoding. Sent raw, they would end the Location line
  // and make Set-Cookie a header of its own, so they are coded again before the answer is written.
  rule("^http://a.test/go/(.*)$", "$1",
       {{Redirect::CODING, "match-decoded"}, {Redirect::SEND_REDIRECT, "true"}});
  EXPECT_EQ(on_request("http://a.test/go/http://b.test/%0d%0aSet-Cookie:%20x=1"), 1);
  std::string answer = sent();
  EXPECT_NE(answer.find("\r\nLocation: http://b.test/%0d%0aSet-Cookie:%20x=1\r\n"),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos);
}

TEST_F(RedirectTest, DecodePathOfTheResult) {
  // %2f becomes a plain slash and stays one, while the decoded blank is coded again as %20, since
  // it would split the URL in a request line.
  rule("^http://a.test/(.*)$", "http://b.test/$1", {{Redirect::CODING, "decode-path"}});
  on_request("http://a.test/a%2fb%20c");
  EXPECT_EQ(request_url(), "http://b.test:80/a/b%20c");
}

TEST_F(RedirectTest, LongResultIsNeverCut) {
  std::string tail(1500, 'q');
  // The capture is used twice: 14 characters up to the first path slash plus 2 * 1500 make a URL
  // of 3014.
  rule("^http://a.test/(.*)$", "http://b.test/$1$1", {{Redirect::SEND_REDIRECT, "true"}});
  EXPECT_EQ(on_request("http://a.test/" + tail), 1);
  EXPECT_NE(sent().find("Location: http://b.test/" + tail + tail + "\r\n"), std::string::npos);
}

TEST_F(RedirectTest, VariablesInTheReplacement) {
  conn_->variables["IP"] = "127.0.0.9";
  rule("^http://a.test/", "http://b.test/from/@IP@");
  on_request("http://a.test/");
  EXPECT_EQ(request_url(), "http://b.test:80/from/127.0.0.9");
}

// ---------------------------------------------------------------------------
// Which rules, where

TEST_F(RedirectTest, AppliesToChoosesRequestsOrLocations) {
  rule("^http://loc.test/(.*)", "http://loc2.test/$1", {{Redirect::APPLIES_TO, "locations"}});
  rule("^http://req.test/(.*)", "http://req2.test/$1", {{Redirect::APPLIES_TO, "requests"}});
  rule("^http://both.test/(.*)", "http://both2.test/$1", {{Redirect::APPLIES_TO, "both"}});
  EXPECT_EQ(on_location("http://loc.test/a"), "http://loc2.test/a");
  EXPECT_EQ(on_location("http://req.test/a"), "http://req.test/a");
  EXPECT_EQ(on_location("http://both.test/a", 301), "http://both2.test/a");
  on_request("http://loc.test/a");
  EXPECT_STREQ(conn_->header->host, "loc.test");
  on_request("http://req.test/a");
  EXPECT_STREQ(conn_->header->host, "req2.test");
  on_request("http://both.test/a");
  EXPECT_STREQ(conn_->header->host, "both2.test");
  EXPECT_EQ(logged_with("302 redirect for http://loc.test/a to http://loc2.test/a"), 1);
}

TEST_F(RedirectTest, LocationKeepsControlsOut) {
  // decode-path turns the codes into a real line break, and the coding that follows restores them,
  // so the location comes back equal to what went in.
  rule("^(.*)$", "$1", {{Redirect::APPLIES_TO, "locations"}, {Redirect::CODING, "decode-path"}});
  EXPECT_EQ(on_location("http://a.test/x%0d%0aSet-Cookie:%20y"),
            "http://a.test/x%0d%0aSet-Cookie:%20y");
}

TEST_F(RedirectTest, FirstMatchingRuleWinsAndSkippedRulesDoNot) {
  rule("^http://a.test/", "http://disabled.test/", {{Redirect::ENABLED, "false"}});
  rule("^http://a.test/", "http://profiled.test/", {{Redirect::PROFILES, "p"}});
  rule("^http://a.test/", "http://first.test/");
  rule("^http://a.test/", "http://second.test/");
  on_request("http://a.test/");
  EXPECT_STREQ(conn_->header->host, "first.test");
  // The rule for profile p stands earlier in the list, so once the connection has that profile it
  // wins over first.test.
  conn_->profiles.push_back("p");
  on_request("http://a.test/");
  EXPECT_STREQ(conn_->header->host, "profiled.test");
}

TEST_F(RedirectTest, BypassDisabledAndBadPatternsRewriteNothing) {
  rule("^http://a.test/(", "http://broken.test/");
  rule("", "http://empty.test/");
  on_request("http://a.test/");
  EXPECT_STREQ(conn_->header->host, "a.test");
  // At least one, as each rule() call rebuilds the section and may log the broken pattern again.
  EXPECT_GE(logged_with("failed to compile regular expression"), 1);

  rule("^http://a.test/", "http://b.test/");
  conn_->bypass = BYPASS_REDIRECT;
  on_request("http://a.test/");
  EXPECT_STREQ(conn_->header->host, "a.test");
  conn_->bypass = 0;
  option(*section_, 0, "false");
  on_request("http://a.test/");
  EXPECT_STREQ(conn_->header->host, "a.test");
  option(*section_, 0, "true");
  // The same rule rewrites once nothing holds it back, which shows that the bypass and the option
  // stopped it above.
  on_request("http://a.test/");
  EXPECT_STREQ(conn_->header->host, "b.test");
}

// Port 21 replaces 80 only because the client named no port; 8080 is carried over to the new
// scheme.
TEST_F(RedirectTest, NewSchemeBringsItsDefaultPort) {
  rule("^http://a.test/(.*)", "ftp://files.test/$1");
  on_request("http://a.test/pub/x");
  EXPECT_EQ(request_url(), "ftp://files.test:21/pub/x");
  on_request("http://a.test:8080/pub/x");
  EXPECT_EQ(request_url(), "ftp://files.test:8080/pub/x") << "a port the client named stays";
}

}  // namespace
