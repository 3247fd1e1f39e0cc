/*
 * Tests the user limits: when a rule's time range holds, what it blocks, how much download and
 * upload it leaves, how finished requests are counted, and which rate group the client socket
 * gets. Times are passed in as values, so a test can move through a day without waiting for the
 * clock. A request is first checked, which sets the limits on the connection, and then counted,
 * which adds the moved bytes to the rules. The counters live in the built rules, so rebuilding
 * those from the items starts them again at zero.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/connection.h"
#include "engine/net/socket.h"
#include "policy/limits.h"
#include "rules_fixture.h"

namespace {

// The year is given in full but the month counts from 0, as in struct tm: at(2024, 2, 15, 5, 12,
// 30) is 15 March 2024, 12:30. Nothing normalises the result, so the caller must pass the weekday
// that belongs to the date, with Sunday as 0.
struct tm at(int year, int mon, int mday, int wday, int hour, int min) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_wday = wday;
  t.tm_hour = hour;
  t.tm_min = min;
  return t;
}

// 2024-03-15 was a Friday.
const struct tm FRIDAY_NOON = at(2024, 2, 15, 5, 12, 30);

class LimitsTest : public RulesTest {
 protected:
  void SetUp() override {
    // The base is set up first and torn down last, so the section lives entirely within its
    // lifetime.
    RulesTest::SetUp();
    section_ = std::make_unique<LimitSection>();
    // Option 0 switches the section on; with "false" neither checking nor counting has an effect.
    option(*section_, 0, "true");
  }
  void TearDown() override {
    section_.reset();
    RulesTest::TearDown();
  }

  // Adding a rule rebuilds the list and clears the counters of the rules before it, so a test adds
  // its rules before the first request it wants counted.
  void rule(const Fields& fields) { entry(*section_, 0, fields); }
  void rules_clear() {
    section_->subsections.at(0).items.clear();
    SectionWriteGuard guard(*section_);
    section_->update();
  }
  // Rules keep the order in which they were added. The reference is good until the next rebuild,
  // and k is not checked against the number of rules.
  const Limit& rule_at(int k) {
    auto it = section_->rules.begin();
    std::advance(it, k);
    return *it;
  }

  int check(const struct tm& now = FRIDAY_NOON) {
    SectionReadGuard guard(*section_);
    return section_->check_at(conn_, now);
  }
  // One finished request: checked, `down` bytes moved, counted.
  void request_done(uint64_t down, uint64_t up = 0, const struct tm& now = FRIDAY_NOON) {
    // The check comes first because it sets transferred back to 0. It also releases its own read
    // guard before the one below is taken, so the two do not nest.
    check(now);
    conn_->transferred = down;
    // The upload count is taken from the request's content length, not from transferred.
    conn_->content_length = up;
    SectionReadGuard guard(*section_);
    section_->count_at(conn_, now);
  }
  void reset(const struct tm& now) {
    SectionWriteGuard guard(*section_);
    section_->reset(now);
  }
  // Gives 0 when the socket has no group, which stands for a request that is not throttled.
  unsigned client_rate() const {
    LimitGroup* g = conn_->client->write_group;
    return g != nullptr ? g->rate : 0;
  }
  std::string variable(const char* name) {
    // Looks the name up with find, so asking for a variable does not create it.
    auto it = conn_->variables.find(name);
    return it != conn_->variables.end() ? it->second : "(unset)";
  }

  std::unique_ptr<LimitSection> section_;
};

// ---------------------------------------------------------------------------
// Time ranges

struct RangeCase {
  const char* what;
  Fields fields;  // range fields, switched on
  const char* mode;
  struct tm now;
  bool in;
};

class LimitRangeTest : public LimitsTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(LimitRangeTest, InRange) {
  const RangeCase& c = GetParam();
  Fields fields = c.fields;
  // The mode goes in last, so it applies whatever range fields the row has.
  fields[Limit::RANGE_MODE] = c.mode;
  rule(fields);
  EXPECT_EQ(rule_at(0).in_range(c.now), c.in) << c.what;
}

// A window tests its fields one by one, and the upper value counts as a whole: with hours 9,17,
// 17:59 is in and 18:00 is out. Hours 22,6 can never hold, since no hour is both at least 22 and
// at most 6. A span joins the fields into one start and one end: 20:00 on the 15th lies between
// the 15th at 9 and the 16th at 17, although 20 is above 17. Months count from 0, so 2,4 is March
// to May.
INSTANTIATE_TEST_SUITE_P(
    Table, LimitRangeTest,
    ::testing::Values(
        RangeCase{"no field: always", {}, "window", FRIDAY_NOON, true},
        RangeCase{"no field, span: always", {}, "span", FRIDAY_NOON, true},
        // A recurring window: each field on its own.
        RangeCase{"hours 9-17 at 12:30", {{Limit::HOURS, "9,17"}}, "window", FRIDAY_NOON, true},
        RangeCase{"hours 9-17 at 17:59", {{Limit::HOURS, "9,17"}}, "window",
                  at(2024, 2, 15, 5, 17, 59), true},
        RangeCase{"hours 9-17 at 18:00", {{Limit::HOURS, "9,17"}}, "window",
                  at(2024, 2, 15, 5, 18, 0), false},
        RangeCase{"hours 9-17 at 08:59", {{Limit::HOURS, "9,17"}}, "window",
                  at(2024, 2, 15, 5, 8, 59), false},
        RangeCase{"weekdays 1-5 on Friday", {{Limit::WDAYS, "1,5"}}, "window", FRIDAY_NOON,
                  true},
        RangeCase{"weekdays 1-5 on Sunday", {{Limit::WDAYS, "1,5"}}, "window",
                  at(2024, 2, 17, 0, 12, 30), false},
        RangeCase{"8-17 on weekdays, Saturday noon",
                  {{Limit::WDAYS, "1,5"}, {Limit::HOURS, "8,17"}},
                  "window",
                  at(2024, 2, 16, 6, 12, 0),
                  false},
        RangeCase{"minutes 0-15 of every hour", {{Limit::MINUTES, "0,15"}}, "window",
                  FRIDAY_NOON, false},
        RangeCase{"a window over midnight never holds", {{Limit::HOURS, "22,6"}}, "window",
                  at(2024, 2, 15, 5, 23, 0), false},
        // One span: the fields form one date.
        RangeCase{"span 15th 09:00 to 16th 17:00, on the 15th at 20:00",
                  {{Limit::MDAYS, "15,16"}, {Limit::HOURS, "9,17"}},
                  "span",
                  at(2024, 2, 15, 5, 20, 0),
                  true},
        RangeCase{"same span, as a window, 20:00 is outside",
                  {{Limit::MDAYS, "15,16"}, {Limit::HOURS, "9,17"}},
                  "window",
                  at(2024, 2, 15, 5, 20, 0),
                  false},
        RangeCase{"span ends on the 16th at 17:xx",
                  {{Limit::MDAYS, "15,16"}, {Limit::HOURS, "9,17"}},
                  "span",
                  at(2024, 2, 16, 6, 18, 0),
                  false},
        RangeCase{"span March to May, in April", {{Limit::MONTHS, "2,4"}}, "span",
                  at(2024, 3, 1, 1, 0, 0), true},
        RangeCase{"span March to May, in June", {{Limit::MONTHS, "2,4"}}, "span",
                  at(2024, 5, 1, 6, 0, 0), false}));

// ---------------------------------------------------------------------------
// Blocks

TEST_F(LimitsTest, TimeBlockSetsItsVariablesAndLogEntry) {
  rule({{Limit::TYPE, "block"}, {Limit::HOURS, "9,17"}});
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(variable("FILTER"), "User Limits");
  EXPECT_EQ(variable("LIMIT_TYPE"), "Time Limits");
  EXPECT_EQ(conn_->logentry.filter_name, "limit-section");
  EXPECT_EQ(conn_->logentry.filtering_reason, "time limit restrictions");
  EXPECT_EQ(logged_with("blocked: time limit restrictions"), 1);
  // Outside the hours nothing is blocked.
  conn_->variables.clear();
  // The upper hour 17 lasts until 17:59, so 18:00 is the first minute outside the range.
  EXPECT_EQ(check(at(2024, 2, 15, 5, 18, 0)), 0);
}

TEST_F(LimitsTest, MaxRequestsBlocksTheNextOneUntilTheRangeIsOver) {
  rule({{Limit::REQUESTS, "2"}, {Limit::HOURS, "9,17"}});
  request_done(0);
  request_done(0);
  EXPECT_EQ(rule_at(0).requests, 2u);
  // Two requests are counted and the limit is 2, so the third is refused at the check, before it
  // is counted itself.
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(variable("LIMIT_TYPE"), "Max Requests");
  EXPECT_EQ(conn_->logentry.filtering_reason, "max-requests restrictions");
  // A full request count has its own reason and must not be logged as a time block.
  EXPECT_EQ(logged_with("blocked: time limit restrictions"), 0);
  // A reset tick within the range keeps the count; one after it clears it.
  reset(at(2024, 2, 15, 5, 17, 59));
  EXPECT_EQ(rule_at(0).requests, 2u);
  reset(at(2024, 2, 15, 5, 18, 0));
  EXPECT_EQ(rule_at(0).requests, 0u);
  // The check is back at 12:30, inside the range; it passes because the count is 0 again.
  EXPECT_EQ(check(), 0);
}

TEST_F(LimitsTest, RuleWithoutRangeIsNeverReset) {
  rule({{Limit::REQUESTS, "1"}});
  request_done(0);
  // A rule without range fields holds at any time, so even the last minute of the year is not the
  // end of its range.
  reset(at(2024, 11, 31, 2, 23, 59));
  EXPECT_EQ(rule_at(0).requests, 1u);
  EXPECT_EQ(check(), 1);
}

TEST_F(LimitsTest, BlockKeepsWhatEarlierRulesSet) {
  // This rule comes first, so its limit and rate are already on the connection when the block rule
  // ends the check.
  rule({{Limit::DOWNLOAD, "1000"}, {Limit::RATE, "5000"}});
  rule({{Limit::TYPE, "block"}});
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(conn_->transfer_limit, 1000u);
  EXPECT_EQ(client_rate(), 5000u);
}

// ---------------------------------------------------------------------------
// Allowances and counting

TEST_F(LimitsTest, SmallestRemainingDownloadWinsAndNamesItsLimit) {
  rule({{Limit::DOWNLOAD, "10m"}});
  rule({{Limit::DOWNLOAD, "5m"}});
  EXPECT_EQ(check(), 0);
  // The suffix m stands for 1 << 20, so 5m is 5242880 bytes, the number the log line shows.
  EXPECT_EQ(conn_->transfer_limit, 5u << 20);
  EXPECT_EQ(variable("DOWNLOADLIMIT"), std::to_string(5u << 20));
  EXPECT_EQ(conn_->upload_limit, TRANSFER_UNLIMITED);
  EXPECT_EQ(logged_with("transfer download limit: 5242880"), 1);
  // No rule limits uploads, and the log prints that state as 4294967295.
  EXPECT_EQ(logged_with("transfer upload limit: 4294967295"), 1);
  EXPECT_EQ(logged_with("transfer download rate"), 0);

  // 4 MiB later the first rule has 6 MiB left and the second 1 MiB.
  request_done(4u << 20);
  check();
  EXPECT_EQ(conn_->transfer_limit, 1u << 20);
  // The second rule has now counted 4 + 2 = 6 MiB against its 5 MiB. What is left stops at 0 and
  // does not wrap, while the counter keeps the real amount.
  request_done(2u << 20);
  check();
  EXPECT_EQ(conn_->transfer_limit, 0u);
  EXPECT_EQ(rule_at(1).downloaded, 6u << 20);
}

TEST_F(LimitsTest, EachRequestStartsFromZero) {
  rule({{Limit::UPLOAD, "100"}});
  // Values left over from an earlier request, which the check has to replace.
  conn_->transferred = 777;
  conn_->transfer_limit = 5;
  check();
  EXPECT_EQ(conn_->transferred, 0u);
  EXPECT_EQ(conn_->transfer_limit, TRANSFER_UNLIMITED);
  EXPECT_EQ(conn_->upload_limit, 100u);
  EXPECT_EQ(variable("UPLOADLIMIT"), "100");
  request_done(0, 60);
  check();
  EXPECT_EQ(conn_->upload_limit, 40u);
  // 60 + 60 = 120 is past the limit of 100, so nothing remains.
  request_done(0, 60);
  check();
  EXPECT_EQ(conn_->upload_limit, 0u);
}

TEST_F(LimitsTest, CacheAnswersCountOnlyWithTheirOption) {
  rule({{Limit::DOWNLOAD, "1000"}});
  rule({{Limit::DOWNLOAD, "1000"}, {Limit::OPTIONS, "count-cache"}});
  CACHEMAP* stored = reinterpret_cast<CACHEMAP*>(&conn_);  // never read
  check();
  EXPECT_NE(conn_->flags & CONN_LIMITCACHE, 0u);
  // With a cache object set and CONN_CACHING clear, the answer counts as one from the cache, so
  // only the count-cache rule adds the 300 bytes.
  conn_->cachemap = stored;
  conn_->transferred = 300;
  {
    // The inner block releases the guard before the second count takes the lock again.
    SectionWriteGuard guard(*section_);
    section_->count_at(conn_, FRIDAY_NOON);
  }
  EXPECT_EQ(rule_at(0).downloaded, 0u);
  EXPECT_EQ(rule_at(1).downloaded, 300u);
  // Written into the cache by this very request: it came from the server.
  conn_->flags |= CONN_CACHING;
  {
    SectionWriteGuard guard(*section_);
    section_->count_at(conn_, FRIDAY_NOON);
  }
  EXPECT_EQ(rule_at(0).downloaded, 300u);
  // The pointer does not lead to a real cache object, so it is removed before the connection is
  // torn down.
  conn_->cachemap = nullptr;
}

TEST_F(LimitsTest, PerRequestRuleNeverCounts) {
  rule({{Limit::DOWNLOAD, "1000"}, {Limit::REQUESTS, "1"}, {Limit::OPTIONS, "per-request"}});
  // Two requests of 900 bytes would use up both the 1000 bytes and the one request if they were
  // counted.
  request_done(900);
  request_done(900);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(conn_->transfer_limit, 1000u);
  EXPECT_TRUE(rule_at(0).counters_zero());
}

TEST_F(LimitsTest, BypassAndDisabledSectionLeaveEverythingAlone) {
  rule({{Limit::TYPE, "block"}});
  rule({{Limit::REQUESTS, "5"}, {Limit::DOWNLOAD, "10"}, {Limit::RATE, "100"}});
  conn_->bypass = BYPASS_LIMITS;
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(conn_->transfer_limit, TRANSFER_UNLIMITED);
  EXPECT_EQ(client_rate(), 0u);
  request_done(5);
  EXPECT_TRUE(rule_at(1).counters_zero());
  // The bypass is lifted so that the switched-off section alone has to keep the rules from acting.
  conn_->bypass = 0;
  option(*section_, 0, "false");
  EXPECT_EQ(check(), 0);
  request_done(5);
  EXPECT_TRUE(rule_at(1).counters_zero());
  EXPECT_TRUE(logged().empty());
}

TEST_F(LimitsTest, ProfilesChooseTheRules) {
  rule({{Limit::PROFILES, "slow"}, {Limit::DOWNLOAD, "10"}});
  rule({{Limit::PROFILES, "!slow"}, {Limit::DOWNLOAD, "20"}});
  check();
  EXPECT_EQ(conn_->transfer_limit, 20u);
  // With the profile set, "!slow" stops matching and "slow" starts, so the other rule's limit
  // applies.
  conn_->profiles.push_back("slow");
  check();
  EXPECT_EQ(conn_->transfer_limit, 10u);
}

// Requests are counted under the read lock, so many finish at once.
TEST_F(LimitsTest, RequestsFinishingAtOnceAreAllCounted) {
  constexpr int THREADS = 8;
  constexpr int EACH = 5000;
  // The limits are far above what the threads add, and the rule has no time range, so it holds
  // whenever the test runs.
  rule({{Limit::DOWNLOAD, "1g"}, {Limit::UPLOAD, "1g"}, {Limit::REQUESTS, "1000000"}});
  conn_->transferred = 7;
  conn_->content_length = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([this] {
      // With a connection as argument, update counts a request; without one it rebuilds the rules.
      for (int i = 0; i < EACH; i++)
        section_->update(conn_);
    });
  for (std::thread& t : threads)
    t.join();
  // 8 threads with 5000 requests each make 40000 requests, 280000 bytes down and 120000 up. An
  // addition lost between threads would leave a smaller sum.
  EXPECT_EQ(rule_at(0).requests, uint64_t{THREADS * EACH});
  EXPECT_EQ(rule_at(0).downloaded, uint64_t{7 * THREADS * EACH});
  EXPECT_EQ(rule_at(0).uploaded, uint64_t{3 * THREADS * EACH});
}

TEST_F(LimitsTest, UpdateRebuildsWithCountersAtZero) {
  rule({{Limit::REQUESTS, "3"}});
  request_done(0);
  rule({{Limit::REQUESTS, "3"}});
  EXPECT_EQ(rule_at(0).requests, 0u);
}

// ---------------------------------------------------------------------------
// Rates

TEST_F(LimitsTest, SmallestRateWinsInEitherOrder) {
  rule({{Limit::RATE, "2000"}});
  rule({{Limit::RATE, "1000"}});
  check();
  EXPECT_EQ(client_rate(), 1000u);
  // The rate is logged once for the request, with the value that won, not once for each rule.
  EXPECT_EQ(logged_with("transfer download rate: 1000"), 1);
}

TEST_F(LimitsTest, LaterFasterRuleChangesNothing) {
  rule({{Limit::RATE, "1000"}});
  rule({{Limit::RATE, "2000"}});
  check();
  EXPECT_EQ(client_rate(), 1000u);
}

TEST_F(LimitsTest, RuleWithoutRateNeverReplacesAnother) {
  rule({{Limit::RATE, "1000"}});
  rule({{Limit::DOWNLOAD, "50"}});
  check();
  EXPECT_EQ(client_rate(), 1000u);
  rules_clear();
  rule({{Limit::DOWNLOAD, "50"}});
  // The socket still has the 1000 group from the first check, so this check has to take it off
  // again.
  check();
  EXPECT_EQ(client_rate(), 0u) << "a request no rate applies to is not throttled";
}

TEST_F(LimitsTest, SharedRateIsOneGroupForEveryConnection) {
  rule({{Limit::RATE, "4000"}, {Limit::OPTIONS, "shared-rate"}});
  check();
  LimitGroup* first = conn_->client->write_group;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, rule_at(0).group);
  // One reference belongs to the rule and one to the client socket; the second connection below
  // makes it 3.
  EXPECT_EQ(first->count(), 2);

  CONNECTION_T* other = connection_new();
  other->client = new Socket();
  {
    SectionReadGuard guard(*section_);
    section_->check_at(other, FRIDAY_NOON);
  }
  EXPECT_EQ(other->client->write_group, first);
  EXPECT_EQ(first->count(), 3);
  // The section goes; the sockets keep the group alive.
  section_->rules.clear();
  EXPECT_EQ(first->count(), 2);
  net_close(other);
  EXPECT_EQ(first->count(), 1);
  EXPECT_EQ(conn_->client->write_group->rate, 4000u);
}

TEST_F(LimitsTest, OwnRateIsANewGroupPerRequest) {
  rule({{Limit::RATE, "3000"}});
  check();
  LimitGroup* first = conn_->client->write_group;
  ASSERT_NE(first, nullptr);
  // Only the socket holds this group. The rule keeps none, so there is nothing for another
  // connection to share.
  EXPECT_EQ(first->count(), 1);
  EXPECT_EQ(rule_at(0).group, nullptr);
}

// The third argument is the answer when the limit is 0, meaning no limit. It is not a ceiling:
// with a limit of 100 and 30 used the result is 70, although 7 is smaller. Use beyond the limit
// gives 0.
TEST(LimitRemaining, Arithmetic) {
  EXPECT_EQ(Limit::remaining(0, 50, 7), 7u);
  EXPECT_EQ(Limit::remaining(100, 30, 7), 70u);
  EXPECT_EQ(Limit::remaining(100, 130, 7), 0u);
  EXPECT_EQ(Limit::remaining(5ull << 30, 0, TRANSFER_UNLIMITED), 5ull << 30);
  EXPECT_EQ(limit_printed(TRANSFER_UNLIMITED), 4294967295ull);
  // A real limit may be larger than the number printed for unlimited, and it is printed unchanged.
  EXPECT_EQ(limit_printed(6ull << 30), 6ull << 30);
}

}  // namespace
