/*
 * Tests the MIME filter, which decides from a response's content type, host, path and profiles
 * whether it may pass. A test fills the allow and deny lists, sets up a request and its response
 * with exchange, and asks for the decision. The check gives null for a pass, the section's default
 * entry when the default-deny policy finds no allow entry, or the deny entry that matched. Both
 * lists are rebuilt from the items by update() under the write guard, so they have to be filled
 * before the check.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "policy/mime.h"

namespace {

using Values = std::map<int, std::string>;

// These are positions in the section's subsections, used as the first argument of entry.
constexpr int ALLOW = 0;
constexpr int DENY = 1;

class MimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    section_ = std::make_unique<MimeSection>();
    // Global 0 switches the filter on; global 1, set by the tests that need it, is the policy.
    section_->globals.at(0).load_text("true");
    conn_ = connection_new();
  }
  void TearDown() override {
    http_header_free(conn_->header);
    http_header_free(conn_->rheader);
    connection_free(conn_);
    section_.reset();
  }

  // Replaces both headers, so one test can run several exchanges on the same connection. The URL
  // is absolute and gives the host and path that the entries are matched against; a null content
  // type leaves that header line out.
  void exchange(const char* url, const char* content_type) {
    http_header_free(conn_->header);
    http_header_free(conn_->rheader);
    conn_->header =
        http_header_parse_request((std::string("GET ") + url + " HTTP/1.1\r\n\r\n").c_str());
    std::string block = "HTTP/1.1 200 OK\r\n";
    if (content_type != nullptr)
      block += std::string("Content-Type: ") + content_type + "\r\n";
    conn_->rheader = http_header_parse_response((block + "\r\n").c_str());
  }

  // Appends one item with its defaults, overwrites the named fields and rebuilds the lists. Order
  // matters, because the first matching deny entry supplies the result.
  void entry(int subsection, const Values& values) {
    Subsection& sub = section_->subsections.at(subsection);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : values)
      sub.items.back().fields.at(index).load_text(text);
    SectionWriteGuard guard(*section_);
    section_->update();
  }

  // The pointer leads into the section and outlives the read guard, so it should be used before
  // another entry rebuilds the lists.
  const Mime* check() {
    SectionReadGuard guard(*section_);
    return section_->check(conn_);
  }

  // Comes before the section among the members, so it is built earlier and destroyed later.
  ShippedDefinition definition_;
  std::unique_ptr<MimeSection> section_;
  CONNECTION_T* conn_ = nullptr;
};

// What the check gives: pass, the default entry, or the deny entry of that
// template name.
struct DecisionCase {
  const char* what;
  const char* policy;
  std::vector<Values> allow;
  std::vector<Values> deny;
  const char* url;
  const char* content_type;
  const char* profiles;
  const char* expect;  // "pass", "default", or a deny entry's template
};

class MimeDecisions : public MimeTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(MimeDecisions, Decide) {
  const DecisionCase& c = GetParam();
  section_->globals.at(1).load_text(c.policy);
  for (const Values& v : c.allow)
    entry(ALLOW, v);
  for (const Values& v : c.deny)
    entry(DENY, v);
  exchange(c.url, c.content_type);
  conn_->profiles = StringList(c.profiles, ',');
  const Mime* result = check();
  // The null test has to come first, since the last branch reads through the pointer. The default
  // entry is recognised by its address, not by its template name.
  std::string got = result == nullptr                  ? "pass"
                    : result == &section_->default_entry ? "default"
                                                         : result->template_name;
  EXPECT_EQ(got, c.expect) << c.what;
}

// This pattern has no anchors and so matches inside "application/octet-stream". The next one is
// anchored at both ends and fails as soon as parameters follow the type.
const Values DENY_EXE = {{Mime::CONTENT_TYPE, "octet-stream"}, {Mime::TEMPLATE, "exe"}};
const Values DENY_HTML_ONLY = {{Mime::CONTENT_TYPE, "^text/html$"}, {Mime::TEMPLATE, "html"}};
const Values ALLOW_TRUSTED = {{Mime::HOST, "^trusted\\."}};

// The policy decides which list has the last word. Under default-allow, a response on both lists
// passes; under default-deny, the same lists block it with the deny entry's template. With
// default-deny, a response on neither list gets the default entry. An entry matches when all its
// conditions do, so host "h\.test" with path "^/x" does not match /y. A pattern that does not
// compile is no condition, so "(image" applies to text/plain.
INSTANTIATE_TEST_SUITE_P(
    Table, MimeDecisions,
    ::testing::Values(
        DecisionCase{"empty lists pass", "default-allow", {}, {}, "http://h.test/", "text/html",
                     "", "pass"},
        DecisionCase{"empty allow list blocks", "default-deny", {}, {}, "http://h.test/",
                     "text/html", "", "default"},
        DecisionCase{"denied type", "default-allow", {}, {DENY_EXE}, "http://h.test/f",
                     "application/octet-stream", "", "exe"},
        DecisionCase{"other type", "default-allow", {}, {DENY_EXE}, "http://h.test/f",
                     "text/plain", "", "pass"},
        DecisionCase{"denied and allowed passes", "default-allow", {ALLOW_TRUSTED}, {DENY_EXE},
                     "http://trusted.test/f", "application/octet-stream", "", "pass"},
        DecisionCase{"allowed and denied blocks", "default-deny", {ALLOW_TRUSTED}, {DENY_EXE},
                     "http://trusted.test/f", "application/octet-stream", "", "exe"},
        DecisionCase{"allowed", "default-deny", {ALLOW_TRUSTED}, {DENY_EXE},
                     "http://trusted.test/f", "text/plain", "", "pass"},
        DecisionCase{"not allowed", "default-deny", {ALLOW_TRUSTED}, {},
                     "http://other.test/f", "text/plain", "", "default"},
        DecisionCase{"no content type never matches a type pattern", "default-allow", {},
                     {DENY_EXE}, "http://h.test/f", nullptr, "", "pass"},
        DecisionCase{"no content type, entry without type pattern", "default-allow", {},
                     {{{Mime::PATH, "\\.exe$"}, {Mime::TEMPLATE, "path"}}},
                     "http://h.test/setup.exe", nullptr, "", "path"},
        DecisionCase{"anchored pattern does not see past parameters", "default-allow", {},
                     {DENY_HTML_ONLY}, "http://h.test/", "text/html; charset=utf-8", "", "pass"},
        DecisionCase{"anchored pattern matches the bare type", "default-allow", {},
                     {DENY_HTML_ONLY}, "http://h.test/", "TEXT/HTML", "", "html"},
        DecisionCase{"path with query", "default-allow", {},
                     {{{Mime::PATH, "\\?dl=1$"}, {Mime::TEMPLATE, "q"}}}, "http://h.test/a?dl=1",
                     "text/plain", "", "q"},
        DecisionCase{"every field must match", "default-allow", {},
                     {{{Mime::HOST, "h\\.test"}, {Mime::PATH, "^/x"}, {Mime::TEMPLATE, "all"}}},
                     "http://h.test/y", "text/plain", "", "pass"},
        DecisionCase{"first matching deny entry", "default-allow", {},
                     {{{Mime::TEMPLATE, "first"}}, {{Mime::TEMPLATE, "second"}}},
                     "http://h.test/", "text/plain", "", "first"},
        DecisionCase{"disabled entry skipped", "default-allow", {},
                     {{{Mime::ENABLED, "false"}, {Mime::TEMPLATE, "off"}},
                      {{Mime::TEMPLATE, "on"}}},
                     "http://h.test/", "text/plain", "", "on"},
        DecisionCase{"profile matches", "default-allow", {},
                     {{{Mime::PROFILES, "kids"}, {Mime::TEMPLATE, "kids"}}}, "http://h.test/",
                     "text/plain", "kids", "kids"},
        DecisionCase{"profile does not match", "default-allow", {},
                     {{{Mime::PROFILES, "kids"}, {Mime::TEMPLATE, "kids"}}}, "http://h.test/",
                     "text/plain", "staff", "pass"},
        DecisionCase{"pattern that does not compile is no condition", "default-allow", {},
                     {{{Mime::CONTENT_TYPE, "(image"}, {Mime::TEMPLATE, "bad"}}},
                     "http://h.test/", "text/plain", "", "bad"}));

TEST_F(MimeTest, DisabledOrBypassedPassesEverything) {
  section_->globals.at(1).load_text("default-deny");
  exchange("http://h.test/", "text/plain");
  // Shows first that the empty allow list blocks, so the two passes below are due to the bypass
  // and the switch.
  EXPECT_EQ(check(), &section_->default_entry);
  conn_->bypass = BYPASS_MIME;
  EXPECT_EQ(check(), nullptr);
  conn_->bypass = 0;
  section_->globals.at(0).load_text("false");
  EXPECT_EQ(check(), nullptr);
}

TEST_F(MimeTest, BlockSetsVariablesAndLogEntry) {
  // The pattern matches any path that has at least one character.
  entry(DENY, {{Mime::PATH, "."}});
  exchange("http://h.test/a", nullptr);
  // Here 0 means blocked and 1 means passed, the reverse of the keyword filter's check_and_block.
  EXPECT_EQ(section_->check_and_block(conn_), 0);
  EXPECT_EQ(conn_->variables["FILTER"], "MiMe Filter");
  // A missing type is shown in two ways: "(UNKNOWN)" in the variable and "(none)" in the log
  // entry.
  EXPECT_EQ(conn_->variables["MIME"], "(UNKNOWN)");
  EXPECT_EQ(conn_->logentry.filter_name, "mime-filter");
  EXPECT_EQ(conn_->logentry.filtering_reason, "(none)");

  exchange("http://h.test/a", "video/mp4");
  EXPECT_EQ(section_->check_and_block(conn_), 0);
  EXPECT_EQ(conn_->variables["MIME"], "video/mp4");
  EXPECT_EQ(conn_->logentry.filtering_reason, "video/mp4");

  section_->globals.at(0).load_text("false");
  // Removes what the blocks above have set, so FILTER can only come from the next call.
  conn_->variables.clear();
  EXPECT_EQ(section_->check_and_block(conn_), 1);
  EXPECT_EQ(conn_->variables.count("FILTER"), 0u);
}

TEST_F(MimeTest, CopiesCompileTheirOwnPatterns) {
  entry(DENY, {{Mime::CONTENT_TYPE, "^video/"}});
  std::list<Mime> copy(section_->deny_list);
  // Destroys the original entry together with its compiled pattern. The copy must have its own, or
  // the match below would use freed memory.
  section_->deny_list.clear();
  MimeFacts facts;
  facts.content_type = "video/mp4";
  EXPECT_TRUE(copy.front().matches(facts));
}

}  // namespace
