/*
 * Tests how profile rules are matched against the facts of a request and how they change its list
 * of profile names. The fixture adds entries to a section built from the shipped definition, has
 * the section update its rules from them, then applies these to a prepared set of facts. Rules
 * work in order on one shared list, so a rule can depend on what an earlier one added or removed.
 * Later tests cover the response, URL commands, time limits, copying of rules and the connection's
 * log column.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "config/definition.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/request_profiles.h"
#include "engine/http/urlcommand.h"

namespace {

// Field positions of a profile rule.
enum : int {
  // These numbers index Item::fields directly, so they have to follow the order of the rule's
  // fields in the definition. A field inserted there shifts the ones after it, and the tests would
  // then set the wrong conditions.
  ENABLED = 0, LOG = 2, REQUIRED = 3, SCHEME = 4, HOST = 5, PATH = 6, CTYPE = 7, PORTS = 8,
  COMMANDS = 9, PROXYHOST = 10, REQHEADER = 11, RESPHEADER = 12, MONTHS = 13, MDAYS = 14,
  WDAYS = 15, HOURS = 16, MINUTES = 17, TIMEMODE = 18, ADD = 19, REMOVE = 20,
};

using Values = std::map<int, std::string>;

// Years count from 1900 and months from 0, so the date is 12 June 2024. The weekday is passed
// separately and not reconciled with the date: at(0, 3, 0) is a Sunday with the same day of the
// month.
struct tm at(int wday, int hour, int min) {
  struct tm t = {};
  t.tm_year = 124;
  t.tm_mon = 5;
  t.tm_mday = 12;
  t.tm_wday = wday;
  t.tm_hour = hour;
  t.tm_min = min;
  return t;
}

class ProfilesTest : public ::testing::Test {
 protected:
  // The default facts describe a plain request on Wednesday at 10:00 with no response yet; tests
  // change single facts from here.
  void SetUp() override {
    section_ = std::make_unique<ProfileSection>();
    facts_.now = at(3, 10, 0);
    facts_.scheme = "http";
    facts_.host = "www.example.test";
    facts_.path = "/a/b.html?x=1";
    facts_.port = 80;
    facts_.request_raw = "GET /a/b.html HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
  }
  void TearDown() override {
    section_.reset();
  }

  // Appends a rule with the definition's defaults changed by `values`;
  // a time range given a value is switched on.
  void rule_add(const Values& values) {
    // The rules go into the first subsection of the section. The new Item starts with that
    // subsection's template values, so only the fields in `values` differ from the defaults.
    Subsection& sub = section_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : values) {
      Field& f = sub.items.back().fields.at(index);
      f.load_text(text);
      // An optional field takes part only while active, and loading text alone is not relied on to
      // switch it on.
      if (f.optional)
        f.active = true;
    }
    // The update replaces data that readers of the section use, hence the write lock around it.
    SectionWriteGuard guard(*section_);
    section_->update();
  }

  std::string apply(const char* have = "") {
    // Each call starts again from `have`, dropping what an earlier call left in profiles_. The
    // resulting list stays in profiles_ for the test to inspect.
    profiles_ = StringList(have, ',');
    return section_->apply(facts_, profiles_);
  }

  // Declared before section_, so it is constructed first and destroyed last; the section is
  // created from its declaration.
  ShippedDefinition definition_;
  std::unique_ptr<ProfileSection> section_;
  ProfileFacts facts_;
  StringList profiles_;
};

TEST_F(ProfilesTest, RuleWithoutConditionsAddsOnce) {
  rule_add({{ADD, "x"}});
  EXPECT_EQ(apply(), "x");
  // Called directly because the helper would empty profiles_ first. The list still holds x from
  // the first run, and the joined result shows it once.
  EXPECT_EQ(section_->apply(facts_, profiles_), "x");  // not added twice
  EXPECT_EQ(profiles_.size(), 1u);
}

TEST_F(ProfilesTest, LaterRulesSeeEarlierChanges) {
  rule_add({{REQUIRED, "x"}, {ADD, "y"}});  // before x exists: no
  rule_add({{ADD, "x"}});
  rule_add({{REQUIRED, "x"}, {ADD, "z"}});  // chained through x
  // The first rule finds no x and is passed over, the second adds x, the third finds it and adds
  // z. The list is walked once, so y is not added afterwards.
  EXPECT_EQ(apply(), "x,z");
}

TEST_F(ProfilesTest, RemovesEveryOccurrence) {
  rule_add({{REMOVE, "a"}});
  EXPECT_EQ(apply("a,b,a"), "b");
}

TEST_F(ProfilesTest, EmptyListJoinsToNothing) {
  rule_add({{REMOVE, "a"}});
  EXPECT_EQ(apply("a"), "");
}

TEST_F(ProfilesTest, DisabledRuleIsSkipped) {
  rule_add({{ENABLED, "false"}, {ADD, "x"}});
  EXPECT_EQ(apply(), "");
}

struct Condition {
  const char* what;
  Values rule;
  // Whether the rule holds for the fixture's default facts plus the proxy host set in the test
  // body.
  bool fires;
};

class ProfileConditions : public ProfilesTest,
                          public ::testing::WithParamInterface<Condition> {};

TEST_P(ProfileConditions, Decide) {
  // A copy, since the parameter is const and the rule still needs a name to add when it holds.
  Values rule = GetParam().rule;
  rule[ADD] = "hit";
  rule_add(rule);
  facts_.proxy_host = "proxy.test";
  EXPECT_EQ(apply() == "hit", GetParam().fires) << GetParam().what;
}

// Patterns ignore case: ^HTTP$ matches http. Conditions on the response fail while there is no
// response. A pattern that does not compile is dropped instead of failing the rule, so "(" leaves
// a rule without that condition, and it fires. The exclamation mark inverts a required name, so
// "!nobody" holds as long as nobody is absent from the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileConditions,
    ::testing::Values(
        Condition{"scheme", {{SCHEME, "^HTTP$"}}, true},
        Condition{"scheme other", {{SCHEME, "^ftp$"}}, false},
        Condition{"host", {{HOST, "example"}}, true},
        Condition{"host other", {{HOST, "^other"}}, false},
        Condition{"path with query", {{PATH, "x=1$"}}, true},
        Condition{"port in list", {{PORTS, "79-81"}}, true},
        Condition{"port not in list", {{PORTS, "8080"}}, false},
        Condition{"request header", {{REQHEADER, "host: www"}}, true},
        Condition{"request header other", {{REQHEADER, "Cookie:"}}, false},
        Condition{"content type before response", {{CTYPE, "."}}, false},
        Condition{"response header before response", {{RESPHEADER, "."}}, false},
        Condition{"url command absent", {{COMMANDS, "fresh"}}, false},
        Condition{"proxy host", {{PROXYHOST, "^proxy\\.test$"}}, true},
        Condition{"proxy host other", {{PROXYHOST, "^other$"}}, false},
        Condition{"required present", {{REQUIRED, "!nobody"}}, true},
        Condition{"required absent", {{REQUIRED, "somebody"}}, false},
        Condition{"bad pattern is no condition", {{HOST, "("}}, true},
        Condition{"bad content type pattern before response", {{CTYPE, "("}}, true},
        Condition{"bad response header pattern before response", {{RESPHEADER, "("}}, true}));

TEST_F(ProfilesTest, ResponseConditionsOnceTheResponseIsKnown) {
  rule_add({{CTYPE, "^text/html"}, {ADD, "html"}});
  // The leading line break ties the pattern to the start of a header line within the raw response.
  rule_add({{RESPHEADER, "\r\nServer: nginx"}, {ADD, "nginx"}});
  facts_.has_response = true;
  facts_.content_type = "text/html; charset=utf-8";
  facts_.response_raw = "HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n";
  EXPECT_EQ(apply(), "html,nginx");
  facts_.content_type = nullptr;  // a response without Content-Type
  EXPECT_EQ(apply(), "nginx");
}

TEST_F(ProfilesTest, UrlCommandCondition) {
  // One match among the listed commands is enough: the request carries bypass and fresh, the rule
  // names raw and fresh.
  rule_add({{COMMANDS, "raw,fresh"}, {ADD, "cmd"}});
  url_command_t* list[] = {url_command_new("bypass", nullptr), url_command_new("fresh", nullptr),
                           nullptr};
  facts_.url_commands = {list[0]->name, list[1]->name};
  EXPECT_EQ(apply(), "cmd");
  // The commands are released by hand, field by field, and only after apply has run with their
  // names.
  for (url_command_t* c : {list[0], list[1]}) {
    free(c->name);
    free(c->options);
    free(c);
  }
}

struct TimeCase {
  int mode;  // the time-mode choice: 0 one span, 1 each field on its own
  int wday, hour, min;
  bool fires;
};

class ProfileTimes : public ProfilesTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(ProfileTimes, HoursEightToSeventeen) {
  const TimeCase& c = GetParam();
  // Both ranges include their ends. As separate windows, hour 17 admits 17:45 but not 18:00, and
  // weekdays 1 to 5 shut out Sunday. As one span the same values run from Monday to Friday, so
  // Wednesday at 10:00 is inside and Saturday is outside.
  rule_add({{HOURS, "8,17"}, {WDAYS, "1,5"}, {TIMEMODE, c.mode ? "window" : "span"}, {ADD, "t"}});
  facts_.now = at(c.wday, c.hour, c.min);
  EXPECT_EQ(apply() == "t", c.fires) << c.wday << " " << c.hour << ":" << c.min;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileTimes,
                         ::testing::Values(TimeCase{1, 3, 17, 45, true},
                                           TimeCase{1, 3, 18, 0, false},
                                           TimeCase{1, 3, 7, 59, false},
                                           TimeCase{1, 0, 10, 0, false},  // Sunday
                                           TimeCase{0, 3, 10, 0, true},
                                           TimeCase{0, 6, 10, 0, false}));

TEST_F(ProfilesTest, NoTimeFieldAlwaysHolds) {
  rule_add({{TIMEMODE, "span"}, {ADD, "a"}});
  rule_add({{TIMEMODE, "window"}, {ADD, "b"}});
  // Sunday at 3:00 lies outside the ranges used above, but neither rule has an active time field,
  // so both modes hold.
  facts_.now = at(0, 3, 0);
  EXPECT_EQ(apply(), "a,b");
}

TEST_F(ProfilesTest, CopiedRuleOwnsItsPatterns) {
  rule_add({{HOST, "example"}, {ADD, "x"}});
  Profile copy(section_->rules.front());
  // Destroys the original rule. If the copy shared its compiled pattern, matching below would use
  // freed memory.
  section_->rules.clear();
  ProfileFacts facts = facts_;
  StringList none;
  // The rule is asked directly here, without the section's apply, so the facts need a profile list
  // of their own.
  facts.profiles = &none;
  EXPECT_TRUE(copy.matches(facts));
}

TEST_F(ProfilesTest, UpdateWritesTheLogColumn) {
  rule_add({{HOST, "example"}, {ADD, "a,b"}});
  CONNECTION_T* conn = connection_new();
  conn->header = http_header_parse_request("GET http://www.example.test/ HTTP/1.1\r\n\r\n");
  ASSERT_NE(conn->header, nullptr);
  conn->logentry.profiles = "-";
  profiles_update_with(*section_, conn);
  EXPECT_EQ(conn->logentry.profiles, "a,b");
  // With no rules and no names the update has nothing to write, and the column keeps its earlier
  // text instead of being blanked.
  conn->profiles.clear();
  section_->rules.clear();
  profiles_update_with(*section_, conn);  // no profile: the column stays
  EXPECT_EQ(conn->logentry.profiles, "a,b");
  http_header_free(conn->header);
  // The header was freed just above; clearing the pointer keeps a dangling one from reaching
  // connection_free.
  conn->header = nullptr;
  connection_free(conn);
}

}  // namespace
