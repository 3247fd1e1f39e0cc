/*
 * Tests the section that turns site scores into profile changes, from parsing a score range to the
 * two request passes. Each fixture test caches scores under their query names, adds rules as text
 * fields, has update() build the rule list and runs check_profiles() or a registered pass on one
 * connection. The outcome is read from the connection's profiles and from the log. The fixture
 * points the process-wide sitegrade_section and global.logbuffer at its own objects, so scores
 * must be cached before a check and tests cannot overlap in one process.
 */
#include "policy/sitegrade.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "config/processors.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"

namespace {

using Fields = std::map<int, std::string>;

// Positions of a rule's fields in the shipped definition. rule() uses them as indexes, so the
// order must follow the definition.
enum : int { ENABLED, COMMENT, LOG, PROFILES, CATEGORIES, RANGE, ADD, REMOVE };

const char HOST[] = "example.test";

// The name under which a score is cached: host, category, then a fixed suffix. Caching under any
// other name would leave the category to a DNS question.
std::string key(const char* category) {
  return std::string(HOST) + "." + category + ".categories.kestrune.invalid";
}

// Each side is read as a leading number, and a side without one counts as 0. "1-2-3" splits into
// "1-2" and "3", which read as 1 and 3, and "5-" becomes 5 to 0.
TEST(SitegradeRange, SplitsAtTheLastHyphen) {
  const struct {
    const char* text;
    int lo, hi;
  } cases[] = {
      {"10", 10, 10},   {"10-20", 10, 20}, {"-5", 0, 5},    {"5-", 5, 0},
      {"abc", 0, 0},    {"-", 0, 0},       {"1-2-3", 1, 3}, {" 7- 9", 7, 9},
      {"30x-40y", 30, 40}, {"0-65535", 0, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const SitegradeRange range(c.text);
    EXPECT_EQ(range.lo, c.lo);
    EXPECT_EQ(range.hi, c.hi);
  }
  // Both ends belong to the range, and a single number is both ends at once. With the ends
  // reversed, as in 5-1, nothing lies between them.
  EXPECT_TRUE(SitegradeRange("10").has(10));
  EXPECT_FALSE(SitegradeRange("10").has(11));
  EXPECT_TRUE(SitegradeRange("-5").has(0));
  EXPECT_FALSE(SitegradeRange("5-1").has(3));
}

// The section from the shipped definition, enabled, with no hints
// directory; the connection asks for HOST with the given profiles. Every
// category the tests name is cached beforehand, so no case asks the DNS.
class SitegradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ring_ = global.logbuffer;
    ring_ = logbuffer_new(1000);
    global.logbuffer = ring_;
    section_ = std::make_unique<SITEGRADE_Section>();
    // sitegrade_first() and sitegrade_second() take no section argument, so they have to find this
    // one through the global pointer.
    sitegrade_section = section_.get();
    section_->globals.at(0).load_text("true");
    conn_ = connection_new();
    conn_->header = header_new();
    conn_->header->host = xstrdup(HOST);
    update();
    // Discards what the set-up logged, so that tests can compare the complete log.
    logged();
  }
  void TearDown() override {
    http_header_free(conn_->header);
    connection_free(conn_);
    // The section goes while the private ring is still in place, so a line logged during its
    // destruction has somewhere to go.
    section_.reset();
    global.logbuffer = saved_ring_;
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
  }

  void update() {
    // update() rebuilds the rules, so it runs under the section's write guard.
    SectionWriteGuard guard(*section_);
    section_->update();
  }
  // A rule with the definition's defaults changed by `fields`.
  void rule(const Fields& fields) {
    Subsection& sub = section_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : fields)
      sub.items.back().fields.at(index).load_text(text);
    // The fields are mere text until update() turns them into an entry of section_->rules.
    update();
  }
  void cached(const char* category, int score) {
    // Expects 1, so caching the same category twice in one test fails here instead of silently
    // keeping the first score.
    ASSERT_EQ(section_->update_sitegrade_cache(key(category).c_str(), score), 1);
  }
  void profiles(const std::string& names) {
    conn_->profiles.clear();
    conn_->profiles.parse(names, ',');
  }
  // Joins the names in the order the connection holds them, so comparisons also cover the order of
  // adding.
  std::string profiles() const {
    std::string joined;
    for (const std::string& name : conn_->profiles)
      joined += (joined.empty() ? "" : ",") + name;
    return joined;
  }
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    // Walks from newest to oldest and inserts at the front, giving the order of logging; the ring
    // is then emptied, so each call returns new lines only.
    for (LOGBUFFER_LIST* e = ring_->newest; e != nullptr; e = e->older) {
      const std::string text = e->text;
      lines.insert(lines.begin(), text.substr(text.find("] ") + 2));
    }
    logbuffer_clear(ring_);
    return lines;
  }

  // Built with the fixture and so before SetUp() makes the section, which takes its fields and
  // defaults from it.
  ShippedDefinition definition_;
  std::unique_ptr<SITEGRADE_Section> section_;
  CONNECTION_T* conn_ = nullptr;
  LOGBUFFER* ring_ = nullptr;
  LOGBUFFER* saved_ring_ = nullptr;
};

TEST_F(SitegradeTest, RegistersItsPassesAtStagesSevenAndOne) {
  // A pass that is not in the list leaves its -1, which fails the comparison below.
  int first = -1, second = -1;
  for (const Processor& p : processors.list) {
    if (p.fn == sitegrade_first)
      first = p.stage;
    if (p.fn == sitegrade_second)
      second = p.stage;
  }
  EXPECT_EQ(first, STAGE_AUTH);
  EXPECT_EQ(second, STAGE_REQMOD);
}

TEST_F(SitegradeTest, CachedScoresChangeProfilesByRange) {
  cached("news", 30);
  cached("adult", 80);
  // News has 30 and adult has 80. One category in range is enough: 70-90 misses news but takes
  // adult, while 40-60 lies between the two. Without a match the rule neither adds nor removes, so
  // "adult" stays.
  const struct {
    const char* name;
    const char* categories;
    const char* range;
    const char* before;
    const char* after;
  } cases[] = {
      {"in range", "news", "0-50", "adult", "newsreader"},
      {"bounds included", "news", "30-30", "", "newsreader"},
      {"single number", "news", "30", "", "newsreader"},
      {"single number missed", "news", "31", "adult", "adult"},
      {"below", "news", "31-100", "adult", "adult"},
      {"hyphen first means from 0", "news", "-30", "", "newsreader"},
      {"second category in range", "news,adult", "70-90", "adult", "newsreader"},
      {"neither category", "news,adult", "40-60", "adult", "adult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must be judged by its own rule alone; rule() then rebuilds the list without the
    // earlier ones.
    section_->subsections.at(0).items.clear();
    rule({{CATEGORIES, c.categories}, {RANGE, c.range}, {ADD, "newsreader"}, {REMOVE, "adult"}});
    profiles(c.before);
    section_->check_profiles(conn_, 0);
    EXPECT_EQ(profiles(), c.after);
  }
}

TEST_F(SitegradeTest, PassesTakeRulesByTheirProfiles) {
  cached("news", 10);
  rule({{CATEGORIES, "news"}, {RANGE, "0-20"}, {ADD, "first"}});
  rule({{PROFILES, "staff"}, {CATEGORIES, "news"}, {RANGE, "0-20"}, {ADD, "second"}});
  rule({{PROFILES, "!staff"}, {CATEGORIES, "news"}, {RANGE, "0-20"}, {ADD, "guest"}});
  rule({{ENABLED, "false"}, {CATEGORIES, "news"}, {RANGE, "0-20"}, {ADD, "disabled"}});

  profiles("staff");
  // Pass 0 takes just the rules without profiles, so "second" is not added although the connection
  // has staff.
  section_->check_profiles(conn_, 0);
  EXPECT_EQ(profiles(), "staff,first");
  section_->check_profiles(conn_, 1);
  EXPECT_EQ(profiles(), "staff,first,second");

  profiles("");
  // Pass 1 takes the rules whose profiles fit, those without profiles included. That is why
  // "first" appears here although pass 0 did not run, and why it was not doubled above.
  section_->check_profiles(conn_, 1);
  EXPECT_EQ(profiles(), "first,guest");
}

TEST_F(SitegradeTest, AppliedRulesLogWhatTheyAddAndRemove) {
  cached("news", 10);
  cached("shop", 90);
  rule({{LOG, "true"}, {CATEGORIES, "shop,news"}, {RANGE, "0-20"}, {ADD, "a,b"},
        {REMOVE, "c,x"}});
  // The profile a is there already, so it is neither doubled nor logged. Both copies of c go with
  // one log line, and x gets its line although the connection never had it.
  profiles("a,c,c");
  section_->check_profiles(conn_, 0);
  EXPECT_EQ(profiles(), "a,b");
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "profiles: sitegrade: cache hit! site: example.test scored: 90 in category: "
                "shop, Does Not Match required range",
                "profiles: sitegrade: cache hit! site: example.test scored: 10 in category: "
                "news, matches required range",
                "profiles: siteGrade: Added:  Profile: b",
                "profiles: siteGrade: Removed:  Profile: c",
                "profiles: siteGrade: Removed:  Profile: x",
            }));
}

TEST_F(SitegradeTest, AHitEndsTheRuleBeforeItsOtherCategories) {
  cached("news", 10);
  // "uncached" would need a DNS question, which a hit before it must spare.
  rule({{LOG, "true"}, {CATEGORIES, "news,uncached"}, {RANGE, "0-20"}, {ADD, "a"}});
  // Categories are tried in the order written, and news with 10 lies in 0-20, so the rule is
  // decided at its first one.
  section_->check_profiles(conn_, 0);
  EXPECT_EQ(profiles(), "a");
  for (const std::string& line : logged())
    EXPECT_EQ(line.find("failed to lookup"), std::string::npos) << line;
}

TEST_F(SitegradeTest, MalformedRulesAreSkippedAndLoggedOnlyWithLog) {
  cached("news", 10);
  rule({{LOG, "true"}, {CATEGORIES, ""}, {RANGE, "0-20"}, {ADD, "a"}});
  rule({{LOG, "true"}, {CATEGORIES, "news"}, {RANGE, ""}, {ADD, "b"}});
  rule({{CATEGORIES, ""}, {RANGE, "0-20"}, {ADD, "c"}});
  rule({{LOG, "true"}, {CATEGORIES, ",news"}, {RANGE, "0-20"}, {ADD, "d"}});
  section_->check_profiles(conn_, 0);
  // An empty list or range drops the rule as a whole, but an empty entry in a list is just passed
  // over: the last rule goes on to news and applies.
  EXPECT_EQ(profiles(), "d");
  const std::vector<std::string> lines = logged();
  // Two malformed rules and one empty category are logged, then the cache hit and the added
  // profile of the last rule. The third rule has no LOG and stays silent.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "error: sitegrade: malformed entry: category or score range not specified.");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], "error: sitegrade: malformed entry: empty category");
}

TEST_F(SitegradeTest, DisabledSectionHasNoRulesAndLooksNothingUp) {
  cached("news", 10);
  rule({{CATEGORIES, "news"}, {RANGE, "0-20"}, {ADD, "a"}});
  ASSERT_EQ(section_->rules.size(), 1u);
  section_->globals.at(0).load_text("false");
  // The rule list is built by update(), so the changed switch needs it to empty the list.
  update();
  EXPECT_TRUE(section_->rules.empty());
  section_->check_profiles(conn_, 0);
  EXPECT_EQ(profiles(), "");
}

TEST_F(SitegradeTest, ProcessorsPassOverRequestsWithoutHostAndForTheWebInterface) {
  cached("news", 10);
  rule({{CATEGORIES, "news"}, {RANGE, "0-20"}, {ADD, "a"}});
  // Shows first that the rule does apply through the pass, so the unchanged profiles below come
  // from the host.
  EXPECT_EQ(sitegrade_first(conn_, nullptr), 0);
  EXPECT_EQ(profiles(), "a");

  profiles("");
  free(conn_->header->host);
  conn_->header->host = xstrdup("kestrune.invalid");
  // Spelt out because key() works with HOST. With this score the rule would match, so only the
  // check for the web interface's host keeps the profile away.
  ASSERT_EQ(section_->update_sitegrade_cache("kestrune.invalid.news.categories.kestrune.invalid",
                                              10),
            1);
  EXPECT_EQ(sitegrade_first(conn_, nullptr), 0);
  EXPECT_EQ(sitegrade_second(conn_, nullptr), 0);
  EXPECT_EQ(profiles(), "");

  free(conn_->header->host);
  // The header owns its host, so the old string is freed before the pointer is cleared.
  conn_->header->host = nullptr;
  EXPECT_EQ(sitegrade_second(conn_, nullptr), 0);
  EXPECT_EQ(profiles(), "");
}

TEST_F(SitegradeTest, OwnZoneCategoryIsCachedUnderItsQueryName) {
  // A category ending in a dot is a complete zone: it follows the host without the fixed suffix,
  // and the cached name loses the final dot. cached() would add the suffix and so cannot be used.
  ASSERT_EQ(section_->update_sitegrade_cache("example.test.adult.example.org", 70), 1);
  rule({{CATEGORIES, "adult.example.org."}, {RANGE, "50-100"}, {ADD, "a"}});
  section_->check_profiles(conn_, 0);
  EXPECT_EQ(profiles(), "a");
  EXPECT_TRUE(sitegrade_own_zone("adult.example.org."));
  EXPECT_FALSE(sitegrade_own_zone("news"));
  // A dot alone names no zone, although it ends in one.
  EXPECT_FALSE(sitegrade_own_zone("."));
}

}  // namespace
