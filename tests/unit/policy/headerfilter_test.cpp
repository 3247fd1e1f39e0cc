/*
 * Tests which header lines the filter keeps, removes or adds, and what is then sent. A test loads
 * entries into the section, runs the filter over the parsed request or response, and looks at the
 * resulting list of lines, at the log, or at the text from header_text. The filter has to run
 * before the text is written, because the writer takes the filtered lines once the flag on the
 * header is set. The connection, the log and the loading of entries come from the RulesTest base.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "policy/headerfilter.h"
#include "rules_fixture.h"

namespace {

// These are the indexes of the section's lists, passed to add() as its first argument.
constexpr int ALLOW = 0;
constexpr int DENY = 1;
constexpr int INSERT = 2;

// The order of these lines matters, since the expected lists of names are compared in order.
const char REQUEST[] =
    "GET http://www.test/ HTTP/1.1\r\n"
    "Host: www.test\r\n"
    "User-Agent: curl/8\r\n"
    "X-Secret: s3\r\n"
    "X-Trace: t1\r\n"
    "Authorization: Basic dXNlcjpwdw==\r\n"
    "Cookie: id=42\r\n"
    "\r\n";

const char RESPONSE[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 3\r\n"
    "Server: origin\r\n"
    "X-Powered-By: php\r\n"
    "Set-Cookie: s=1\r\n"
    "\r\n";

class HeaderFilterTest : public RulesTest {
 protected:
  void SetUp() override {
    // The base goes first here and last in TearDown, because the section is used together with the
    // connection that the base looks after.
    RulesTest::SetUp();
    section_ = std::make_unique<HeaderSection>();
    option(*section_, 0, "true");
    request(REQUEST);
    conn_->rheader = http_header_parse_response(RESPONSE);
  }
  void TearDown() override {
    section_.reset();
    RulesTest::TearDown();
  }

  // For ALLOW and DENY, name and value are patterns, and an empty one puts no condition on the
  // line; for INSERT they are the literal text to add. The three named arguments overwrite the
  // same fields in more.
  void add(int list, const std::string& name, const std::string& value,
           const std::string& directions = "requests,responses", Fields more = {}) {
    more[Header::NAME] = name;
    more[Header::VALUE] = value;
    more[Header::DIRECTIONS] = directions;
    entry(*section_, list, more);
  }
  // The names of the lines the writer will take, in order.
  std::vector<std::string> names(const HEADER* h) const {
    std::vector<std::string> out;
    for (const HTTP_HEADER& line : h->filtered)
      out.push_back(line.name);
    return out;
  }
  // Each call runs the filter again before writing, so a test that has already filtered exercises
  // a second pass over the same header.
  std::string request_sent() {
    section_->filter(conn_, Header::REQUESTS);
    std::string text;
    EXPECT_TRUE(header_text(&text, conn_->header, conn_, HEADER_KIND_ORIGIN));
    return text;
  }
  std::string response_sent() {
    section_->filter(conn_, Header::RESPONSES);
    std::string text;
    EXPECT_TRUE(header_text(&text, conn_->rheader, conn_, HEADER_KIND_RESPONSE));
    return text;
  }
  // The search moves on by one character after each hit, so overlapping hits count as well.
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      n++;
    return n;
  }

  std::unique_ptr<HeaderSection> section_;
};

using Names = std::vector<std::string>;
const Names ALL_REQUEST_LINES = {"Host", "User-Agent", "X-Secret", "X-Trace", "Authorization",
                                 "Cookie"};

// The policy is applied with the allow and deny entries together; kept lists the surviving names
// in their original order, and what only labels a failure.
struct PolicyCase {
  const char* what;
  const char* policy;
  std::vector<std::pair<std::string, std::string>> allow;  // name, value patterns
  std::vector<std::pair<std::string, std::string>> deny;
  Names kept;
};

class HeaderPolicyTest : public HeaderFilterTest,
                         public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(HeaderPolicyTest, KeptLines) {
  const PolicyCase& c = GetParam();
  option(*section_, 1, c.policy);
  for (const auto& [name, value] : c.allow)
    add(ALLOW, name, value);
  for (const auto& [name, value] : c.deny)
    add(DENY, name, value);
  section_->filter(conn_, Header::REQUESTS);
  EXPECT_EQ(names(conn_->header), c.kept) << c.what;
  // The flag is set even when no line was removed, so it says that the filter ran, not that it
  // changed something.
  EXPECT_NE(conn_->header->flags & HEADER_FLAG_FILTERED, 0u);
}

// Under default-allow a line goes only if a deny entry matches and no allow entry does: with deny
// ^x- and allow secret, X-Secret stays and X-Trace goes. Under default-deny a line needs an allow
// match and must have no deny match, so Cookie goes although an empty allow entry matches it.
// Within one entry both patterns must match. Host survives in each row, even where nothing is
// allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderPolicyTest,
    ::testing::Values(
        PolicyCase{"nothing listed keeps all", "default-allow", {}, {}, ALL_REQUEST_LINES},
        PolicyCase{"deny by name", "default-allow", {}, {{"^x-secret$", ""}},
                   {"Host", "User-Agent", "X-Trace", "Authorization", "Cookie"}},
        PolicyCase{"deny by value", "default-allow", {}, {{"", "^t1$"}},
                   {"Host", "User-Agent", "X-Secret", "Authorization", "Cookie"}},
        PolicyCase{"deny by name and value, value differs", "default-allow", {},
                   {{"^x-", "^zz$"}}, ALL_REQUEST_LINES},
        PolicyCase{"allow rescues a denied line", "default-allow", {{"secret", ""}},
                   {{"^x-", ""}},
                   {"Host", "User-Agent", "X-Secret", "Authorization", "Cookie"}},
        PolicyCase{"entry without patterns matches every line", "default-allow", {},
                   {{"", ""}}, {"Host"}},
        PolicyCase{"deny policy, empty allow list drops all", "default-deny", {}, {}, {"Host"}},
        PolicyCase{"deny policy keeps what is allowed", "default-deny",
                   {{"^(user-agent|x-trace)$", ""}}, {}, {"Host", "User-Agent", "X-Trace"}},
        PolicyCase{"deny policy: a deny match still drops", "default-deny", {{"", ""}},
                   {{"cookie", ""}},
                   {"Host", "User-Agent", "X-Secret", "X-Trace", "Authorization"}},
        PolicyCase{"patterns ignore case", "default-allow", {}, {{"USER-AGENT", "CURL"}},
                   {"Host", "X-Secret", "X-Trace", "Authorization", "Cookie"}}));

TEST_F(HeaderFilterTest, EntriesOnlyForTheirDirectionAndProfiles) {
  // Each entry would remove a line but is held back for its own reason: wrong direction, missing
  // profile, switched off. Once the profile is added, only X-Trace goes.
  add(DENY, "^x-secret$", "", "responses");
  add(DENY, "^x-trace$", "", "requests", {{Header::PROFILES, "tracing"}});
  add(DENY, "^user-agent$", "", "requests", {{Header::ENABLED, "false"}});
  section_->filter(conn_, Header::REQUESTS);
  EXPECT_EQ(names(conn_->header), ALL_REQUEST_LINES);
  conn_->profiles.push_back("tracing");
  section_->filter(conn_, Header::REQUESTS);
  EXPECT_EQ(names(conn_->header),
            Names({"Host", "User-Agent", "X-Secret", "Authorization", "Cookie"}));
}

TEST_F(HeaderFilterTest, RemovedLinesAreLoggedWithoutSecrets) {
  // With nothing allowed, each line that the proxy does not own is removed and logged, which
  // covers both directions in one test.
  option(*section_, 1, "default-deny");
  section_->filter(conn_, Header::REQUESTS);
  section_->filter(conn_, Header::RESPONSES);
  EXPECT_EQ(logged_with("removed: from client: X-Secret: s3"), 1);
  EXPECT_EQ(logged_with("removed: from client: Authorization: *"), 1);
  EXPECT_EQ(logged_with("removed: from client: Cookie: *"), 1);
  EXPECT_EQ(logged_with("removed: from server: Set-Cookie: *"), 1);
  EXPECT_EQ(logged_with("removed: from server: Server: origin"), 1);
  // The masked values are searched for across the whole log, so they may not turn up in some other
  // message either.
  EXPECT_EQ(logged_with("dXNlcjpwdw"), 0);
  EXPECT_EQ(logged_with("id=42"), 0);
  EXPECT_EQ(logged_with("Host"), 0) << "the proxy's own lines are not judged";
}

TEST_F(HeaderFilterTest, RemovingAMemberHeaderRemovesItFromWhatIsSent) {
  add(DENY, "^(user-agent|authorization)$", "");
  std::string text = request_sent();
  EXPECT_EQ(text.find("User-Agent"), std::string::npos) << text;
  EXPECT_EQ(text.find("Authorization"), std::string::npos) << text;
  // These headers are kept in fields of their own besides the list of lines, and both places have
  // to lose them.
  EXPECT_EQ(conn_->header->user_agent, nullptr);
  EXPECT_EQ(conn_->header->authorization, nullptr);
  EXPECT_NE(text.find("X-Secret: s3\r\n"), std::string::npos);
}

TEST_F(HeaderFilterTest, RemovingContentTypeClearsTheMimeType) {
  add(DENY, "^content-type$", "", "responses");
  std::string text = response_sent();
  EXPECT_EQ(text.find("Content-Type"), std::string::npos) << text;
  EXPECT_EQ(conn_->rheader->mime, nullptr);
  EXPECT_NE(text.find("Content-Length: 3\r\n"), std::string::npos) << "framing stays";
}

TEST_F(HeaderFilterTest, InsertedLinesFollowTheKeptOnes) {
  add(DENY, "^x-secret$", "");
  add(INSERT, "X-Added", "one");
  add(INSERT, "X-Trace", "t2");
  add(INSERT, "X-Empty", "");
  add(INSERT, "", "no name");
  add(INSERT, "X-Server-Only", "s", "responses");
  section_->filter(conn_, Header::REQUESTS);
  // X-Added and the second X-Trace come last, in the order of their entries. The entry with an
  // empty value, the one without a name and the one for responses add nothing.
  EXPECT_EQ(names(conn_->header), Names({"Host", "User-Agent", "X-Trace", "Authorization",
                                         "Cookie", "X-Added", "X-Trace"}));
  EXPECT_EQ(logged_with("added: to client: X-Added: one"), 1);
  EXPECT_EQ(logged_with("X-Empty"), 0);
  std::string text;
  header_text(&text, conn_->header, conn_, HEADER_KIND_ORIGIN);
  EXPECT_NE(text.find("X-Trace: t1\r\n"), std::string::npos) << "an insert replaces nothing";
  EXPECT_NE(text.find("X-Trace: t2\r\n"), std::string::npos);
  EXPECT_EQ(text.find("X-Server-Only"), std::string::npos);
}

// Unlike X-Trace above, a header with a field of its own is replaced: the client's curl/8 gives
// way, and one User-Agent line is sent. Referer shows the same for a header the request did not
// have.
TEST_F(HeaderFilterTest, InsertingAMemberHeaderSendsItOnce) {
  add(INSERT, "User-Agent", "corporate/1");
  add(INSERT, "Referer", "http://intranet.test/");
  std::string text = request_sent();
  EXPECT_EQ(count(text, "User-Agent:"), 1) << text;
  EXPECT_NE(text.find("User-Agent: corporate/1\r\n"), std::string::npos) << text;
  EXPECT_EQ(count(text, "Referer: http://intranet.test/\r\n"), 1) << text;
  EXPECT_STREQ(conn_->header->user_agent, "corporate/1");
}

TEST_F(HeaderFilterTest, RemovedThenInsertedMemberHeader) {
  add(DENY, "^user-agent$", "");
  add(INSERT, "user-agent", "mine");
  std::string text = request_sent();
  // Leaving out the first letter and trying both spellings of the second word finds the header in
  // either case, and no line is counted twice.
  EXPECT_EQ(count(text, "ser-Agent:") + count(text, "ser-agent:"), 1) << text;
}

TEST_F(HeaderFilterTest, InsertedContentTypeIsTheResponseType) {
  add(DENY, "^content-type$", "", "responses");
  add(INSERT, "Content-Type", "text/html; charset=utf-8", "responses");
  std::string text = response_sent();
  EXPECT_EQ(count(text, "Content-Type:"), 1) << text;
  // The field holds the bare type; the charset parameter is not part of it.
  EXPECT_STREQ(conn_->rheader->mime, "text/html");
}

// A second length, or a transfer coding the body does not have, would make the receiver misjudge
// where the message ends. Such entries are refused with a log line and the existing lines stay as
// they are.
TEST_F(HeaderFilterTest, FramingLinesAreNeverInserted) {
  add(INSERT, "Content-Length", "0", "responses");
  add(INSERT, "Transfer-Encoding", "chunked", "responses");
  add(INSERT, "Host", "evil.test");
  std::string text = response_sent();
  EXPECT_EQ(count(text, "Content-Length:"), 1) << text;
  EXPECT_EQ(text.find("Transfer-Encoding"), std::string::npos) << text;
  std::string request = request_sent();
  EXPECT_EQ(count(request, "Host:"), 1) << request;
  EXPECT_EQ(request.find("evil"), std::string::npos);
  EXPECT_EQ(logged_with("not added: to server: Content-Length"), 1);
}

TEST_F(HeaderFilterTest, FilteringTwiceInsertsOnce) {
  add(INSERT, "X-Added", "one");
  // The filter runs here and again inside request_sent(); the second run must not add to the lines
  // inserted by the first.
  section_->filter(conn_, Header::REQUESTS);
  std::string text = request_sent();
  EXPECT_EQ(count(text, "X-Added: one"), 1) << text;
}

TEST_F(HeaderFilterTest, HeaderWithoutLinesStillGetsInserts) {
  // The response from SetUp is released before its pointer is overwritten.
  http_header_free(conn_->rheader);
  conn_->rheader = http_header_parse_response("HTTP/1.1 204 No Content\r\n\r\n");
  add(INSERT, "X-Added", "one", "responses");
  section_->filter(conn_, Header::RESPONSES);
  EXPECT_NE(conn_->rheader->flags & HEADER_FLAG_FILTERED, 0u);
  EXPECT_EQ(names(conn_->rheader), Names({"X-Added"}));
}

TEST_F(HeaderFilterTest, BypassAndDisabledLeaveTheFlagClear) {
  // This entry matches every line, so if the filter ran at all X-Secret would be gone. With the
  // flag clear, the writer sends the original lines.
  add(DENY, "", "");
  add(INSERT, "X-Added", "one");
  conn_->bypass = BYPASS_HEADER;
  std::string text = request_sent();
  EXPECT_EQ(conn_->header->flags & HEADER_FLAG_FILTERED, 0u);
  EXPECT_NE(text.find("X-Secret"), std::string::npos);
  EXPECT_EQ(text.find("X-Added"), std::string::npos);
  conn_->bypass = 0;
  option(*section_, 0, "false");
  text = request_sent();
  EXPECT_EQ(conn_->header->flags & HEADER_FLAG_FILTERED, 0u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(HeaderFilterTest, PatternThatDoesNotCompileIsNotTested) {
  // The name pattern is left out, so the entry judges by value alone.
  add(DENY, "x-(", "^s3$");
  section_->filter(conn_, Header::REQUESTS);
  EXPECT_EQ(names(conn_->header),
            Names({"Host", "User-Agent", "X-Trace", "Authorization", "Cookie"}));
  EXPECT_GE(logged_with("failed to compile regular expression"), 1);
}

// Both functions compare whole names and ignore case, so X-Cookie is logged in full and
// X-Connection is not taken for one of the proxy's own lines.
TEST(HeaderFilterPieces, LoggedValuesAndOwnLines) {
  EXPECT_EQ(header_logged_value("proxy-authorization", "Basic x"), "*");
  EXPECT_EQ(header_logged_value("SET-COOKIE", "a=b"), "*");
  EXPECT_EQ(header_logged_value("X-Cookie", "a=b"), "a=b");
  EXPECT_TRUE(header_proxy_owned("transfer-encoding"));
  EXPECT_TRUE(header_proxy_owned("Connection"));
  EXPECT_FALSE(header_proxy_owned("X-Connection"));
}

}  // namespace
