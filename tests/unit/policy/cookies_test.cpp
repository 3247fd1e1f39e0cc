/*
 * Tests how cookie headers are parsed, rebuilt and filtered. CookieHeader splits a header value
 * into pairs, flags and known attributes, and Build() writes them back in a fixed order; one table
 * checks both steps. A second table fills the allow and deny lists of a CookieSection and asks
 * judge() for a verdict, where 1 passes the cookie and 0 drops it. The last tests go through
 * check(), which also honours the section's switch and the connection's bypass, and through
 * cookie_header_filter, which hands back the rebuilt text.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../shipped_definition.h"
#include "engine/core/connection.h"
#include "policy/cookies.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Flags = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Parsing and building

struct ParseCase {
  const char* what;
  const char* value;
  // Also holds attributes without a member of their own, such as SameSite and Max-Age, and an
  // expiry that could not be read.
  Pairs pairs;
  Flags flags;
  const char* domain;
  const char* path;
  int version;
  const char* expires;  // rebuilt form, or null for no parsed expiry
  // Build() puts pairs first, then flags, then the known attributes in lower case, whatever their
  // order in `value`.
  const char* built;
};

class CookieParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CookieParse, ParsesAndBuilds) {
  const ParseCase& c = GetParam();
  CookieHeader cookie(c.value);
  EXPECT_EQ(cookie.pairs, c.pairs) << c.what;
  EXPECT_EQ(cookie.flags, c.flags) << c.what;
  EXPECT_EQ(cookie.domain, c.domain) << c.what;
  EXPECT_EQ(cookie.path, c.path) << c.what;
  EXPECT_EQ(cookie.version, c.version) << c.what;
  EXPECT_EQ(cookie.hasexpires, c.expires != nullptr) << c.what;
  if (c.expires != nullptr && cookie.hasexpires) {
    EXPECT_EQ(cookie_expires_format(cookie.expires), c.expires) << c.what;
  }
  EXPECT_EQ(cookie.Build(), c.built) << c.what;
  // What was built reads back as the same cookie.
  CookieHeader again(cookie.Build());
  // Compares two built forms, not the input: the first parse may reorder attributes or widen a
  // year, and from then on the text has to stay the same.
  EXPECT_EQ(again.Build(), cookie.Build()) << c.what;
}

// Spaces are dropped only at the front of a part, so `  b=2 ` gives the value `2 ` with its space.
// The first = splits a pair: `q=a=b=c` has the value `a=b=c`. Two-digit years fall in both
// centuries, 70 becoming 1970 and 21 becoming 2021. A date that fails, by hour 25 or by text after
// GMT, stays as a pair, so its text survives unchanged. Without any pair Build() returns an empty
// string, even if flags or a path were read.
INSTANTIATE_TEST_SUITE_P(
    Table, CookieParse,
    ::testing::Values(
        ParseCase{"attributes rebuilt in lower case and in order",
                  "id=7; Path=/docs; Domain=.example.test; expires=Wed, 09-Jun-2021 10:18:14 GMT",
                  {{"id", "7"}}, {}, ".example.test", "/docs", 0,
                  "Wed, 09-Jun-2021 10:18:14 GMT",
                  "id=7; domain=.example.test; path=/docs; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
        ParseCase{"client cookie with $ attributes", "$Version=1; a=b; $Path=/x",
                  {{"a", "b"}}, {}, "", "", 0, nullptr, "a=b"},
        ParseCase{"several pairs, runs of ; and leading spaces", "a=1;;  b=2 ;;;c=3",
                  {{"a", "1"}, {"b", "2 "}, {"c", "3"}}, {}, "", "", 0, nullptr,
                  "a=1; b=2 ; c=3"},
        ParseCase{"two-digit year", "a=1; expires=Thu, 01-Jan-70 00:00:01 GMT", {{"a", "1"}},
                  {}, "", "", 0, "Thu, 01-Jan-1970 00:00:01 GMT",
                  "a=1; expires=Thu, 01-Jan-1970 00:00:01 GMT"},
        ParseCase{"two-digit year of this century", "a=1; expires=Wed, 09-Jun-21 10:18:14 GMT",
                  {{"a", "1"}}, {}, "", "", 0, "Wed, 09-Jun-2021 10:18:14 GMT",
                  "a=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
        ParseCase{"RFC 1123 date", "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT", {{"a", "1"}},
                  {}, "", "", 0, "Wed, 21-Oct-2037 07:28:00 GMT",
                  "a=1; expires=Wed, 21-Oct-2037 07:28:00 GMT"},
        ParseCase{"unreadable expiry kept as a pair", "a=1; expires=tomorrow",
                  {{"a", "1"}, {"expires", "tomorrow"}}, {}, "", "", 0, nullptr,
                  "a=1; expires=tomorrow"},
        ParseCase{"hour out of range", "a=1; expires=Wed, 21 Oct 2037 25:28:00 GMT",
                  {{"a", "1"}, {"expires", "Wed, 21 Oct 2037 25:28:00 GMT"}}, {}, "", "", 0,
                  nullptr, "a=1; expires=Wed, 21 Oct 2037 25:28:00 GMT"},
        ParseCase{"text after the date", "a=1; expires=Wed, 21 Oct 2037 07:28:00 GMT x",
                  {{"a", "1"}, {"expires", "Wed, 21 Oct 2037 07:28:00 GMT x"}}, {}, "", "", 0,
                  nullptr, "a=1; expires=Wed, 21 Oct 2037 07:28:00 GMT x"},
        ParseCase{"empty expiry", "a=1; expires=", {{"a", "1"}, {"expires", ""}}, {}, "", "",
                  0, nullptr, "a=1; expires="},
        ParseCase{"security attributes survive", "sid=x; Secure; HttpOnly; SameSite=Lax; "
                  "Max-Age=60; Partitioned",
                  {{"sid", "x"}, {"SameSite", "Lax"}, {"Max-Age", "60"}},
                  {"Secure", "HttpOnly", "Partitioned"}, "", "", 0, nullptr,
                  "sid=x; SameSite=Lax; Max-Age=60; Secure; HttpOnly; Partitioned"},
        ParseCase{"a deletion keeps its name", "id=; Max-Age=0; Path=/",
                  {{"id", ""}, {"Max-Age", "0"}}, {}, "", "/", 0, nullptr,
                  "id=; Max-Age=0; path=/"},
        ParseCase{"version", "a=b; Version=1", {{"a", "b"}}, {}, "", "", 1, nullptr,
                  "a=b; version=1"},
        ParseCase{"value holding =", "q=a=b=c", {{"q", "a=b=c"}}, {}, "", "", 0, nullptr,
                  "q=a=b=c"},
        ParseCase{"only attributes", "Path=/; Secure", {}, {"Secure"}, "", "/", 0, nullptr, ""},
        ParseCase{"empty", "", {}, {}, "", "", 0, nullptr, ""},
        ParseCase{"only separators", ";; ;", {}, {}, "", "", 0, nullptr, ""}));

// The input is already in built form, `c0=v0; c1=v1` and so on, so Build() must return it byte for
// byte, with no pair lost or reordered.
TEST(CookieBuild, ManyPairs) {
  std::string value;
  for (int i = 0; i < 500; i++)
    value += (i ? "; c" : "c") + std::to_string(i) + "=v" + std::to_string(i);
  CookieHeader cookie(value);
  ASSERT_EQ(cookie.pairs.size(), 500u);
  EXPECT_EQ(cookie.Build(), value);
}

TEST(CookieBuild, ParseReplacesEarlierContents) {
  // Sets a pair, a flag, a path, a version and an expiry, so anything Parse() failed to reset
  // would show up in the built text, for example as `b=2; path=/p`.
  CookieHeader cookie("a=1; Secure; path=/p; version=2; expires=Wed, 21 Oct 2037 07:28:00 GMT");
  cookie.Parse("b=2");
  EXPECT_EQ(cookie.Build(), "b=2");
  EXPECT_TRUE(cookie.flags.empty());
  EXPECT_FALSE(cookie.hasexpires);
}

TEST(CookieExpires, FormsAndRefusals) {
  struct tm t = {};
  EXPECT_TRUE(cookie_expires_parse("Sun, 06 Nov 1994 08:49:37 GMT", &t));
  // struct tm counts years from 1900 and months from 0, so 1994 is 94 and November is 10.
  EXPECT_EQ(t.tm_year, 94);
  EXPECT_EQ(t.tm_mon, 10);
  EXPECT_EQ(t.tm_mday, 6);
  EXPECT_EQ(t.tm_hour, 8);
  // The refused forms include a two-digit year between spaces, although the table above accepts
  // one between dashes, an unknown month, day 32, a zone other than GMT and the asctime layout.
  for (const char* bad : {"", "GMT", "Sun, 06 Nov 94 08:49:37 GMT",
                          "Sun, 06-Foo-1994 08:49:37 GMT", "Sun, 32-Nov-1994 08:49:37 GMT",
                          "Sun, 06-Nov-1994 08:49:37 UTC", "Sun Nov  6 08:49:37 1994"}) {
    struct tm u = {};
    // A marker value: a refused date must leave the caller's struct as it was.
    u.tm_year = 42;
    EXPECT_FALSE(cookie_expires_parse(bad, &u)) << bad;
    EXPECT_EQ(u.tm_year, 42) << bad;
  }
}

// ---------------------------------------------------------------------------
// Decisions

using Values = std::map<int, std::string>;

// Holds a section that is switched on. cookie_section is not set here, so a test that calls
// cookie_header_filter has to point that global at section_ itself.
class CookieFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    section_ = std::make_unique<CookieSection>();
    section_->globals.at(0).load_text("true");
  }

  // With default-allow a cookie is dropped only if a deny entry matches and no allow entry does;
  // with default-deny it passes only if an allow entry matches and no deny entry does. The same
  // two catch-all entries therefore give 1 under the first and 0 under the second.
  void policy(const char* value) { section_->globals.at(1).load_text(value); }

  // An entry of both directions with the definition's defaults changed by
  // `values`; a time range given a value is switched on.
  void entry(int subsection, Values values) {
    // emplace leaves an existing key alone, so a direction given by the caller wins over this
    // default.
    values.emplace(Cookie::DIRECTION, "both");
    Subsection& sub = section_->subsections.at(subsection);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : values) {
      Field& f = sub.items.back().fields.at(index);
      f.load_text(text);
      if (f.optional)
        f.active = true;
    }
    SectionWriteGuard guard(*section_);
    section_->update();
  }

  int judge(int direction, const char* value, const char* have = "") {
    StringList profiles(have, ',');
    SectionReadGuard guard(*section_);
    return section_->judge(direction, profiles, CookieHeader(value));
  }

  ShippedDefinition definition_;
  std::unique_ptr<CookieSection> section_;
};

// ALLOW and DENY are subsection indices for entry(), not verdicts.
constexpr int ALLOW = 0;
constexpr int DENY = 1;
constexpr int SERVER = COOKIE_FROM_SERVER;
constexpr int CLIENT = COOKIE_FROM_CLIENT;
// The expiry is a Tuesday, the 15th, at 13:45; the range cases below count on those parts.
constexpr char EXPIRING_2030[] = "a=1; domain=.ads.test; path=/track; "
                                 "expires=Tue, 15-Jan-2030 13:45:00 GMT";

struct DecisionCase {
  const char* what;
  const char* policy;
  // One map per entry: `{}` is an empty list, while `{{}}` is a single entry without conditions,
  // which matches cookies of both directions.
  std::vector<Values> allow;
  std::vector<Values> deny;
  int direction;
  const char* cookie;
  const char* profiles;
  int expect;
};

// CookieFilter is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CookieDecisions : public CookieFilter, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(CookieDecisions, Decide) {
  const DecisionCase& c = GetParam();
  policy(c.policy);
  for (const Values& v : c.allow)
    entry(ALLOW, v);
  for (const Values& v : c.deny)
    entry(DENY, v);
  EXPECT_EQ(judge(c.direction, c.cookie, c.profiles), c.expect) << c.what;
}

const Values FROM_SERVERS = {{Cookie::DIRECTION, "from-servers"}};
const Values FROM_CLIENTS = {{Cookie::DIRECTION, "from-clients"}};

// In the default span mode the fields form one stretch of time: hours 13,14 with minutes 0,30 run
// from 13:00 to 14:30, and 13:45 lies inside, so the deny entry drops the cookie. In window mode
// each field is tested alone; minute 45 is outside 0 to 30 and the cookie passes. Months count
// from 0, and weekday 2 is Tuesday. A server cookie with no readable expiry matches no range, be
// it in a deny or an allow entry. Client cookies skip patterns and ranges, so such entries still
// match them.
INSTANTIATE_TEST_SUITE_P(
    Table, CookieDecisions,
    ::testing::Values(
        DecisionCase{"empty lists pass", "default-allow", {}, {}, SERVER, "a=1", "", 1},
        DecisionCase{"empty lists drop", "default-deny", {}, {}, SERVER, "a=1", "", 0},
        DecisionCase{"deny everything", "default-allow", {}, {{}}, CLIENT, "a=1", "", 0},
        DecisionCase{"deny and allow: pass", "default-allow", {{}}, {{}}, SERVER, "a=1", "", 1},
        DecisionCase{"allow and deny: drop", "default-deny", {{}}, {{}}, SERVER, "a=1", "", 0},
        DecisionCase{"allowed", "default-deny", {{}}, {}, CLIENT, "a=1", "", 1},
        // Directions.
        DecisionCase{"server entry, server cookie", "default-allow", {}, {FROM_SERVERS}, SERVER,
                     "a=1", "", 0},
        DecisionCase{"server entry, client cookie", "default-allow", {}, {FROM_SERVERS}, CLIENT,
                     "a=1", "", 1},
        DecisionCase{"client entry, client cookie", "default-allow", {}, {FROM_CLIENTS}, CLIENT,
                     "a=1", "", 0},
        DecisionCase{"client entry, server cookie", "default-allow", {}, {FROM_CLIENTS}, SERVER,
                     "a=1", "", 1},
        // Profiles.
        DecisionCase{"profile present", "default-allow", {}, {{{Cookie::PROFILES, "kids"}}},
                     SERVER, "a=1", "kids", 0},
        DecisionCase{"profile absent", "default-allow", {}, {{{Cookie::PROFILES, "kids"}}},
                     SERVER, "a=1", "staff", 1},
        DecisionCase{"negated profile", "default-allow", {}, {{{Cookie::PROFILES, "!staff"}}},
                     CLIENT, "a=1", "staff", 1},
        DecisionCase{"disabled entry", "default-allow", {}, {{{Cookie::ENABLED, "false"}}},
                     SERVER, "a=1", "", 1},
        // Domain and path, case-insensitive, only for cookies from servers.
        DecisionCase{"domain matches", "default-allow", {}, {{{Cookie::DOMAIN, "ADS\\.test$"}}},
                     SERVER, EXPIRING_2030, "", 0},
        DecisionCase{"domain differs", "default-allow", {}, {{{Cookie::DOMAIN, "^shop"}}},
                     SERVER, EXPIRING_2030, "", 1},
        DecisionCase{"no domain to match", "default-allow", {}, {{{Cookie::DOMAIN, "ads"}}},
                     SERVER, "a=1", "", 1},
        DecisionCase{"path matches", "default-allow", {}, {{{Cookie::PATH, "^/track"}}}, SERVER,
                     EXPIRING_2030, "", 0},
        DecisionCase{"path differs", "default-allow", {}, {{{Cookie::PATH, "^/shop"}}}, SERVER,
                     EXPIRING_2030, "", 1},
        DecisionCase{"client cookie ignores patterns", "default-allow", {},
                     {{{Cookie::DOMAIN, "^shop"}, {Cookie::PATH, "^/shop"}}}, CLIENT, "a=1", "",
                     0},
        DecisionCase{"a pattern that does not compile is no condition", "default-allow", {},
                     {{{Cookie::DOMAIN, "(unclosed"}}}, SERVER, "a=1", "", 0},
        // Time ranges on the expiry.
        DecisionCase{"year in range", "default-allow", {}, {{{Cookie::YEARS, "2025,2035"}}},
                     SERVER, EXPIRING_2030, "", 0},
        DecisionCase{"year out of range", "default-allow", {}, {{{Cookie::YEARS, "2031,2035"}}},
                     SERVER, EXPIRING_2030, "", 1},
        DecisionCase{"no expiry lies in no range", "default-allow", {},
                     {{{Cookie::YEARS, "1970,9999"}}}, SERVER, "a=1", "", 1},
        DecisionCase{"no expiry, allow with a range", "default-deny",
                     {{{Cookie::HOURS, "0,23"}}}, {}, SERVER, "a=1", "", 0},
        DecisionCase{"unreadable expiry lies in no range", "default-allow", {},
                     {{{Cookie::YEARS, "1970,9999"}}}, SERVER, "a=1; expires=soon", "", 1},
        DecisionCase{"client cookie ignores ranges", "default-allow", {},
                     {{{Cookie::YEARS, "2031,2035"}}}, CLIENT, "a=1", "", 0},
        DecisionCase{"span: January 2030 to March 2030", "default-allow", {},
                     {{{Cookie::YEARS, "2030,2030"}, {Cookie::MONTHS, "0,2"}}}, SERVER,
                     EXPIRING_2030, "", 0},
        DecisionCase{"each field: hours 13 to 14 and minutes 0 to 30", "default-allow", {},
                     {{{Cookie::HOURS, "13,14"}, {Cookie::MINUTES, "0,30"},
                       {Cookie::RANGEMODE, "window"}}},
                     SERVER, EXPIRING_2030, "", 1},
        DecisionCase{"span: 13:00 to 14:30", "default-allow", {},
                     {{{Cookie::HOURS, "13,14"}, {Cookie::MINUTES, "0,30"}}}, SERVER,
                     EXPIRING_2030, "", 0},
        DecisionCase{"weekday Tuesday", "default-allow", {}, {{{Cookie::WEEKDAYS, "2,2"}}},
                     SERVER, EXPIRING_2030, "", 0},
        DecisionCase{"day of the month", "default-allow", {}, {{{Cookie::DAYS, "1,14"}}},
                     SERVER, EXPIRING_2030, "", 1}));

TEST_F(CookieFilter, DisabledSectionAndBypassPassEverything) {
  entry(DENY, {});
  CONNECTION_T* conn = connection_new();
  CookieHeader cookie("a=1");
  EXPECT_EQ(section_->check(SERVER, conn, cookie), 0);
  conn->bypass = BYPASS_COOKIE;
  EXPECT_EQ(section_->check(SERVER, conn, cookie), 1);
  // Bypass is cleared again before the section is switched off, so the last 1 can come only from
  // the switch.
  conn->bypass = 0;
  section_->globals.at(0).load_text("false");
  EXPECT_EQ(section_->check(CLIENT, conn, cookie), 1);
  connection_free(conn);
}

TEST_F(CookieFilter, WriterHookRebuildsOrDrops) {
  cookie_section = section_.get();
  entry(DENY, {{Cookie::DOMAIN, "ads"}});
  // A dropped cookie must leave the output string alone, which this marker shows.
  std::string rebuilt = "unchanged";
  EXPECT_EQ(cookie_header_filter(SERVER, nullptr, "a=1; Domain=ads.test", &rebuilt), 0);
  EXPECT_EQ(rebuilt, "unchanged");
  // `ads` does not match shop.test, so the cookie passes and is rebuilt: Secure came last in the
  // input but goes before the domain.
  EXPECT_EQ(cookie_header_filter(SERVER, nullptr, "a=1; Domain=shop.test; Secure", &rebuilt), 1);
  EXPECT_EQ(rebuilt, "a=1; Secure; domain=shop.test");
  // Without a domain the entry cannot match, so the result is 1, yet there is no pair to write. A
  // pass can therefore come with an empty text, which differs from a drop only by the return
  // value.
  EXPECT_EQ(cookie_header_filter(SERVER, nullptr, "Path=/", &rebuilt), 1);
  EXPECT_EQ(rebuilt, "");
  // The fixture destroys the section after the test, so the global must not keep pointing to it.
  cookie_section = nullptr;
}

}  // namespace
