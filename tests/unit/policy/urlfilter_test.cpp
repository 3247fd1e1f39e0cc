/*
 * Runs requests through a FilterSection holding allow and deny rules and checks which rule, if
 * any, decides them. The fixture prepares the DNS cache, the section and a connection; rules()
 * fills the subsections and calls update() to rebuild the lists that check() consults, request()
 * swaps the header, and decision() turns the result of check() into text. The DNS cache belongs to
 * the whole process, so its one entry is added before a test and removed after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/net/network.h"
#include "policy/urlfilter.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/hash.h"
#include "runtime/mem.h"

namespace {

using Fields = std::map<size_t, std::string>;

// The section built from the shipped definition; names resolve from
// answers placed in the DNS cache, so that no resolver is asked.
class UrlFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache table outlives the test, so later tests find it in place and only add their entry.
    if (global.dnscache == nullptr)
      global.dnscache = hash_create(DNSCACHE_BUCKETS);
    HASH_NODE* node = hash_insert(global.dnscache, "cached.test", xstrdup("10.1.2.3"));
    node->time = time(nullptr);
    section_ = std::make_unique<FilterSection>();
    // Global 0 switches the section on. With "false" there check() passes the request, as
    // ProfilesDisabledSectionAndBypass expects.
    section_->globals.at(0).load_text("true");
    conn_ = connection_new();
    request("www.example.com", "/index.html");
  }
  void TearDown() override {
    hash_purge(global.dnscache, "cached.test");
    // The header is reached through the connection, so it has to be freed first.
    http_header_free(conn_->header);
    connection_free(conn_);
  }

  void request(const char* host, const char* path) {
    http_header_free(conn_->header);
    conn_->header = header_new();
    conn_->header->type = HEADER_TYPE_ABSOLUTE;
    conn_->header->host = xstrdup(host);
    conn_->header->file = xstrdup(path);
  }
  // Subsection 0 takes the allow rules and subsection 1 the deny rules. Clearing them first makes
  // each call replace what an earlier call loaded, so one table row cannot affect the next.
  void rules(const std::vector<Fields>& allow, const std::vector<Fields>& deny) {
    for (Subsection& sub : section_->subsections)
      sub.items.clear();
    for (size_t s = 0; s < 2; s++) {
      Subsection& sub = section_->subsections.at(s);
      for (const Fields& fields : s == 0 ? allow : deny) {
        // The item is built before its fields are loaded, because they are reached by index and
        // at() throws for an index the item does not have.
        sub.items.push_back(Item(sub, nullptr));
        for (const auto& [index, text] : fields)
          sub.items.back().fields.at(index).load_text(text);
      }
    }
    // The write guard is released when rules() returns, before decision() takes its read guard.
    SectionWriteGuard guard(*section_);
    section_->update();
  }
  // "pass", "default", "deny N".
  std::string decision() {
    // The result points into the section, so the guard is held until the comparisons below are
    // done.
    SectionReadGuard guard(*section_);
    const Filter* r = section_->check(conn_);
    if (r == nullptr)
      return "pass";
    if (r == &section_->default_rule)
      return "default";
    int k = 0;
    // The rule is recognised by its address, not its content, so two equal deny rules would still
    // give different numbers. Counting starts at 0 in list order.
    for (const Filter& d : section_->deny_list) {
      if (&d == r)
        return "deny " + std::to_string(k);
      k++;
    }
    return "allow?";
  }

  // Declared before section_, so it exists before the section is built and is destroyed after it.
  ShippedDefinition definition_;
  std::unique_ptr<FilterSection> section_;
  CONNECTION_T* conn_ = nullptr;
};

const Fields HOST_EXAMPLE = {{Filter::HOST, "EXAMPLE\\.com$"}};
// Anchored at the start: /INDEX.html matches, /x/index does not.
const Fields PATH_INDEX = {{Filter::PATH, "^/index"}};
const Fields TEN_NET = {{Filter::SERVER_ADDRESSES, "10.0.0.0-10.255.255.255"}};

TEST_F(UrlFilterTest, DecisionsUnderBothPolicies) {
  struct Case {
    const char* name;
    const char* policy;
    std::vector<Fields> allow;
    std::vector<Fields> deny;
    const char* host;
    const char* path;
    const char* expect;
  };
  // The policy decides which list has the last word. When a request matches both lists,
  // default-allow lets the allow rule win and gives "pass", while default-deny still applies the
  // deny rule and gives "deny 0". "default" appears only under default-deny, when no allow rule
  // matches.
  const std::vector<Case> cases = {
      {"empty lists pass", "default-allow", {}, {}, "a.test", "/", "pass"},
      {"empty allow list blocks", "default-deny", {}, {}, "a.test", "/", "default"},
      {"host pattern, any case", "default-allow", {}, {HOST_EXAMPLE}, "www.example.com", "/",
       "deny 0"},
      {"host pattern misses", "default-allow", {}, {HOST_EXAMPLE}, "example.org", "/", "pass"},
      {"path pattern", "default-allow", {}, {PATH_INDEX}, "a.test", "/INDEX.html", "deny 0"},
      {"path pattern misses", "default-allow", {}, {PATH_INDEX}, "a.test", "/x/index", "pass"},
      {"both patterns must hold", "default-allow", {},
       {{{Filter::HOST, "example"}, {Filter::PATH, "^/secret"}}}, "example.com", "/public",
       "pass"},
      {"first deny rule wins", "default-allow", {}, {PATH_INDEX, HOST_EXAMPLE}, "example.com",
       "/index", "deny 0"},
      {"second deny rule", "default-allow", {}, {PATH_INDEX, HOST_EXAMPLE}, "example.com", "/",
       "deny 1"},
      {"allow outweighs deny", "default-allow", {PATH_INDEX}, {HOST_EXAMPLE}, "example.com",
       "/index", "pass"},
      {"allowed", "default-deny", {HOST_EXAMPLE}, {}, "example.com", "/", "pass"},
      {"not allowed", "default-deny", {HOST_EXAMPLE}, {}, "example.org", "/", "default"},
      {"allowed, then denied", "default-deny", {HOST_EXAMPLE}, {PATH_INDEX}, "example.com",
       "/index", "deny 0"},
      {"disabled rule", "default-allow", {}, {{{Filter::ENABLED, "false"}}}, "a.test", "/",
       "pass"},
      {"pattern that does not compile tests nothing", "default-allow", {},
       {{{Filter::HOST, "("}, {Filter::PATH, "^/x"}}}, "a.test", "/x", "deny 0"},
      {"literal address in range", "default-allow", {}, {TEN_NET}, "10.9.9.9", "/", "deny 0"},
      {"literal address out of range", "default-allow", {}, {TEN_NET}, "192.168.1.1", "/",
       "pass"},
      {"resolved name in range", "default-allow", {}, {TEN_NET}, "cached.test", "/", "deny 0"},
      {"allowed by address", "default-deny", {TEN_NET}, {}, "cached.test", "/", "pass"},
      {"not allowed by address", "default-deny", {TEN_NET}, {}, "127.0.0.1", "/", "default"},
  };
  for (const Case& c : cases) {
    section_->globals.at(1).load_text(c.policy);
    rules(c.allow, c.deny);
    request(c.host, c.path);
    EXPECT_EQ(decision(), c.expect) << c.name;
  }
}

TEST_F(UrlFilterTest, OfflineSkipsTheAddressTest) {
  rules({}, {TEN_NET});
  request("192.168.1.1", "/");
  EXPECT_EQ(decision(), "pass");
  conn_->flags |= CONN_OFFLINE;
  EXPECT_EQ(decision(), "deny 0");
}

TEST_F(UrlFilterTest, ProfilesDisabledSectionAndBypass) {
  section_->globals.at(1).load_text("default-deny");
  // Without a profile the allow rule misses and the answer is "default", although the "!staff"
  // deny rule would fit: under default-deny a request that is not allowed never gets as far as the
  // deny list. With "staff" the allow rule matches and the deny rule does not.
  rules({{{Filter::PROFILES, "staff"}}}, {{{Filter::PROFILES, "!staff"}}});
  EXPECT_EQ(decision(), "default");
  conn_->profiles.push_back("staff");
  EXPECT_EQ(decision(), "pass");
  conn_->profiles.clear();
  conn_->bypass = BYPASS_URLFILTER;
  EXPECT_EQ(decision(), "pass");
  // Cleared so that the last "pass" can come only from the switched-off section.
  conn_->bypass = 0;
  section_->globals.at(0).load_text("false");
  EXPECT_EQ(decision(), "pass");
}

TEST_F(UrlFilterTest, UnparsableAddressesRefuseTheUpdate) {
  rules({}, {HOST_EXAMPLE});
  // One good rule is in force beforehand, so the empty lists below show that a failed update drops
  // the earlier rules as well.
  ASSERT_EQ(section_->deny_list.size(), 1u);
  Subsection& deny = section_->subsections.at(1);
  deny.items.push_back(Item(deny, nullptr));
  deny.items.back().fields.at(Filter::SERVER_ADDRESSES).load_text("10.0.0.1-nowhere");
  // update() is called directly here, so the test takes the write guard itself; the one in rules()
  // is already released.
  SectionWriteGuard guard(*section_);
  EXPECT_THROW(section_->update(), ConfigError);
  EXPECT_TRUE(section_->deny_list.empty());
  EXPECT_TRUE(section_->allow_list.empty());
}

TEST_F(UrlFilterTest, EntryRowsShowTheSetFieldsEscaped) {
  rules({}, {{{Filter::HOST, "<b>&x"}, {Filter::COMMENT, "why"}}});
  Filebuf out;
  section_->deny_list.front().item->display(&out, 0);
  const std::string page(out.data, out.size);
  EXPECT_NE(page.find("<td>Option</td><td>Value</td>"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;&amp;x"), std::string::npos);
  EXPECT_EQ(page.find("<b>&x"), std::string::npos);
  EXPECT_NE(page.find(">why<"), std::string::npos);
  // Fields left empty are not shown: enabled, comment, host and nothing else.
  size_t rows = 0;
  // Stepping one past each hit keeps find() from returning the same row again.
  for (size_t at = 0; (at = page.find("entryfield", at)) != std::string::npos; at++)
    rows++;
  EXPECT_EQ(rows, 3u);
}

}  // namespace
