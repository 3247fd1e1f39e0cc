/*
 * Tests the statistics sets, from single counters up to the functions that count requests. A Stats
 * set holds named groups, a StatGroup holds counters and a running total, and a counter either
 * stores its count or gets its value from a callback. A group with a limit evicts a counter to
 * make room for a new name, and several tests check that rule alone and under threads. The request
 * functions count in the process-wide global.stats and, where the connection has one, in its
 * rule's set. Since global.stats keeps its counts from test to test, checks on it compare against
 * values read beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/connection.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/stats.h"

namespace {

// A set created in a test holds its creator's reference; this drops it so
// that the set is destroyed the way every shared set is.
struct OwnedStats {
  Stats* s = new Stats;
  // Gives up the reference that new Stats starts with; the last one destroys the set.
  ~OwnedStats() { stats_unref(s); }
  Stats* operator->() { return s; }
};

std::string display(Stats* s) {
  Filebuf out;
  s->Display(&out);
  // Built from data and size, so call this with a set that has at least one group to show.
  return std::string(out.data, out.size);
}

std::string text_of(const StatCounter& c) {
  // Get returns a malloc'd string that the caller must free, so it is copied first.
  char* t = c.Get();
  std::string s = t;
  free(t);
  return s;
}

// Keeps the group's own order, in which new counters go to the back; the eviction tests rely on
// it.
std::vector<std::string> counter_names(StatGroup* g) {
  std::vector<std::string> names;
  for (const StatCounter& c : g->counters)
    names.push_back(c.name);
  return names;
}

// Larger than 32 bits can hold, so a narrowed value would show in the text.
uint64_t fixed_value() { return 5000000000ull; }
// Returns allocated memory because the text is freed after use.
char* fixed_text() { return strdup("some text"); }

TEST(StatsTest, AddGroupKeepsOrderAndIgnoresDuplicates) {
  OwnedStats s;
  EXPECT_EQ(0, s->AddGroup("b", STAT_LIST));
  EXPECT_EQ(0, s->AddGroup("a", STAT_COUNTED));
  // A duplicate also returns 0, but the group keeps its first type and its place.
  EXPECT_EQ(0, s->AddGroup("b", STAT_COUNTED));
  ASSERT_EQ(2u, s->groups().size());
  EXPECT_EQ("b", s->groups()[0]->name);
  EXPECT_EQ(STAT_LIST, s->groups()[0]->type);
  EXPECT_EQ("a", s->groups()[1]->name);
  // Group names are compared with case.
  EXPECT_EQ(nullptr, s->Find("B"));
}

TEST(StatsTest, AddCounterForms) {
  struct Case {
    const char* name;
    int form;  // 0 stored, 1 value callback, 2 text callback
    int flags;
    bool added;
    int stored_flags;
  };
  // A number callback can be shown as a decimal or a size but not as text, and a text callback
  // only as text. AddCounter sets STAT_CALLBACK itself, so callers pass just the display flag.
  const Case cases[] = {
      {"stored", 0, STAT_DECIMAL, true, STAT_DECIMAL},
      {"value decimal", 1, STAT_DECIMAL, true, STAT_DECIMAL | STAT_CALLBACK},
      {"value size", 1, STAT_SIZE, true, STAT_SIZE | STAT_CALLBACK},
      {"value as text", 1, STAT_TEXT, false, 0},
      {"text", 2, STAT_TEXT, true, STAT_TEXT | STAT_CALLBACK},
      {"text as decimal", 2, STAT_DECIMAL, false, 0},
  };
  OwnedStats s;
  s->AddGroup("g", STAT_LIST);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The form picks the overload: none, a function returning a number, or one returning text.
    bool added = c.form == 0   ? s->AddCounter("g", c.name, c.flags)
                 : c.form == 1 ? s->AddCounter("g", c.name, fixed_value, c.flags)
                               : s->AddCounter("g", c.name, fixed_text, c.flags);
    EXPECT_EQ(c.added, added);
    // A refused counter is not in the group, so back() would be the one from an earlier case.
    if (!added)
      continue;
    const StatCounter& counter = s->Find("g")->counters.back();
    EXPECT_EQ(c.name, counter.name);
    EXPECT_EQ(c.stored_flags, counter.flags);
  }
  // A missing group is refused, not created.
  EXPECT_FALSE(s->AddCounter("missing", "x", STAT_DECIMAL));
}

TEST(StatsTest, DuplicateCounterLeavesValue) {
  OwnedStats s;
  s->AddGroup("g", STAT_COUNTED);
  ASSERT_TRUE(s->AddCounter("g", "c", STAT_DECIMAL));
  s->Increment("g", "c", 7);
  EXPECT_FALSE(s->AddCounter("g", "c", STAT_DECIMAL));
  // 7 + 1 = 8: the refused duplicate did not reset the stored count.
  EXPECT_EQ(8u, s->Increment("g", "c"));
  EXPECT_EQ(1u, s->Find("g")->counters.size());
}

TEST(StatsTest, IncrementDecrementAndTotals) {
  OwnedStats s;
  s->AddGroup("g", STAT_COUNTED);
  s->AddCounter("g", "a", STAT_DECIMAL);
  s->AddCounter("g", "b", STAT_DECIMAL);
  EXPECT_EQ(1u, s->Increment("g", "a"));
  EXPECT_EQ(6u, s->Increment("g", "a", 5));
  EXPECT_EQ(5u, s->Decrement("g", "a"));
  EXPECT_EQ(1u, s->Increment("g", "b"));
  // 64-bit counts do not wrap at 4 GiB.
  EXPECT_EQ(5000000001ull, s->Increment("g", "b", 5000000000ull));
  StatGroup* g = s->Find("g");
  // a went 1, 6, 5 and b went 1, 5000000001, which add up to 5000000006.
  EXPECT_EQ(5000000006ll, g->total());
  // The group's change time is that of its latest change, here the one to b.
  EXPECT_EQ(g->changed(), g->counters[1].changed());
}

TEST(StatsTest, UnknownNamesChangeNothing) {
  OwnedStats s;
  s->AddGroup("g", STAT_LIST);
  // An unknown name returns 0 and adds neither counter nor group. A group therefore needs its
  // names added before Increment can count them.
  EXPECT_EQ(0u, s->Increment("g", "nobody"));
  EXPECT_EQ(0u, s->Decrement("g", "nobody"));
  EXPECT_EQ(0u, s->Increment("none", "nobody", 3));
  s->Limit("none", 5, 1);
  EXPECT_TRUE(s->Find("g")->counters.empty());
  EXPECT_EQ(0, s->Find("g")->total());
}

TEST(StatsTest, IncrementsFromSeveralThreads) {
  OwnedStats s;
  s->AddGroup("g", STAT_COUNTED);
  s->AddCounter("g", "a", STAT_DECIMAL);
  s->AddCounter("g", "b", STAT_DECIMAL);
  const int kThreads = 8, kRounds = 5000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++)
    workers.emplace_back([&s, t] {
      // Odd threads count in a and even ones in b, so four threads meet on each counter: 4 * 5000
      // = 20000 apiece and 40000 in the total.
      for (int i = 0; i < kRounds; i++)
        s->Increment("g", t % 2 ? "a" : "b");
    });
  for (auto& w : workers)
    w.join();
  StatGroup* g = s->Find("g");
  EXPECT_EQ(uint64_t(kThreads / 2 * kRounds), g->counters[0].value());
  EXPECT_EQ(uint64_t(kThreads / 2 * kRounds), g->counters[1].value());
  EXPECT_EQ(int64_t(kThreads * kRounds), g->total());
}

// Fills a limited group with counters h0..h(n-1) whose changed times and
// values are set by the caller's functions.
void fill(StatGroup* g, int n, long (*seconds)(int), uint64_t (*value)(int)) {
  for (int i = 0; i < n; i++) {
    // A fatal assertion returns from this function only, and gtest allows it just in functions
    // that return void.
    ASSERT_TRUE(g->Add("h" + std::to_string(i), STAT_DECIMAL));
    // Change times are in microseconds, hence the factor. Set writes the counter directly, so a
    // test can choose exact ages and values.
    g->counters.back().counts.Set(value(i), seconds(i) * 1000000);
  }
}

TEST(StatsTest, PruneChoosesTheCounterToEvict) {
  struct Case {
    const char* name;
    // 0 evicts the counter that changed longest ago, 1 the one with the smallest value.
    int mode;
    long (*seconds)(int);
    uint64_t (*value)(int);
    const char* evicted;
  };
  // On a tie the counter nearest the front goes. In the last case h7 and h57 both have the value
  // 1, and h7 is evicted.
  const Case cases[] = {
      {"oldest goes", 0, [](int i) { return i == 40 ? 5L : 1000L + i; },
       [](int) { return uint64_t(1); }, "h40"},
      {"tie on time: front goes", 0,
       [](int i) { return i == 30 || i == 60 ? 5L : 1000L; },
       [](int) { return uint64_t(1); }, "h30"},
      {"smallest goes", 1, [](int) { return 1000L; },
       [](int i) { return i == 70 ? uint64_t(2) : uint64_t(9); }, "h70"},
      {"tie on value: front goes", 1, [](int) { return 1000L; },
       [](int i) { return uint64_t(i % 50 == 7 ? 1 : 8); }, "h7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatGroup g("hosts", STAT_COUNTED);
    g.Limit(STAT_LIMIT, c.mode);
    // A limited group is full at one below its maximum. These 99 counters fit without an eviction,
    // and the next name pushes one out, which leaves 99 again.
    fill(&g, 99, c.seconds, c.value);
    ASSERT_TRUE(g.Add("new", STAT_DECIMAL));
    std::vector<std::string> names = counter_names(&g);
    EXPECT_EQ(99u, names.size());
    EXPECT_EQ("new", names.back());
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), c.evicted));
  }
}

// A count given back before the shard that took it is read shows as
// nothing, not as a wrapped-around number; the change time is the latest.
TEST(StatsTest, ShardsNeverReadBelowZero) {
  // The methods take an amount and then a time. Taking 1 from nothing reads as 0, but the debt is
  // remembered: adding 3 gives 2. Set replaces the count and the time, so the sum becomes 4, not
  // 6.
  StatShards shards(5);
  shards.Subtract(1, 7);
  EXPECT_EQ(0u, shards.Sum());
  shards.Add(3, 6);
  EXPECT_EQ(2u, shards.Sum());
  EXPECT_LE(6, shards.Changed());
  shards.Set(4, 9);
  EXPECT_EQ(4u, shards.Sum());
  EXPECT_EQ(9, shards.Changed());
}

// A deep check may hold the read side of as many locks as a thread can;
// counting then still adds and counts.
TEST(StatsTest, CountsWhileTheThreadHoldsAllTheReadLocksItMay) {
  std::vector<std::unique_ptr<RwLock>> held;
  for (unsigned i = 0; i < RwLock::MAX_HELD; i++) {
    held.push_back(std::make_unique<RwLock>());
    // After this loop the thread has no place left to hold another lock for reading, so the group
    // has to count without one.
    ASSERT_EQ(0, held.back()->read_lock());
  }
  StatGroup g("hosts", STAT_COUNTED);
  g.Limit(STAT_LIMIT, 0);
  // Count adds a name it does not know and starts it at 1; Increment below finds the name already
  // there.
  EXPECT_EQ(1u, g.Count("a.test", stat_now()));
  EXPECT_EQ(2u, g.Count("a.test", stat_now()));
  EXPECT_EQ(3u, g.Increment("a.test"));
  // Released before the vector destroys the locks.
  for (auto& lock : held)
    lock->unlock();
  EXPECT_EQ(4u, g.Count("a.test", stat_now()));
}

TEST(StatsTest, PruneLeavesRoomyAndUnlimitedGroups) {
  StatGroup limited("g", STAT_COUNTED);
  limited.Limit(STAT_LIMIT, 0);
  fill(&limited, 98, [](int) { return 1L; }, [](int) { return uint64_t(0); });
  ASSERT_TRUE(limited.Add("99th", STAT_DECIMAL));  // 98 < max - 1: no room lost
  EXPECT_EQ(99u, limited.counters.size());
  // The oldest counter is still at the front, so nothing was evicted.
  EXPECT_EQ("h0", limited.counters.front().name);

  // Without a call to Limit a group grows freely.
  StatGroup open("g", STAT_COUNTED);
  fill(&open, 150, [](int) { return 1L; }, [](int) { return uint64_t(0); });
  EXPECT_EQ(150u, open.counters.size());
}

TEST(StatsTest, HundredthHostEvictsTheLeastRecentlyIncremented) {
  OwnedStats s;
  s->AddGroup("hosts", STAT_COUNTED);
  s->Limit("hosts", STAT_LIMIT, 0);
  for (int i = 0; i < 99; i++) {
    std::string host = "host" + std::to_string(i) + ".test";
    s->AddCounter("hosts", host, STAT_DECIMAL);
    s->Increment("hosts", host);
  }
  // Every host but host0 is touched again, so host0 is the oldest however
  // coarse the clock is.
  StatGroup* g = s->Find("hosts");
  // Moves the change time ten seconds on and writes the value back unchanged. Indexes follow the
  // order of adding, so index 0, left out here, is host0.
  for (int i = 1; i < 99; i++)
    g->counters[i].counts.Set(g->counters[i].value(), g->counters[i].changed() + 10000000);
  ASSERT_TRUE(s->AddCounter("hosts", "host99.test", STAT_DECIMAL));
  EXPECT_EQ(99u, g->counters.size());
  EXPECT_EQ("host1.test", g->counters.front().name);
  // The name has left the group, so it counts as unknown and returns 0.
  EXPECT_EQ(0u, s->Increment("hosts", "host0.test"));
  // The 99 increments stay counted although one of their counters is gone, and the new counter has
  // added nothing yet.
  EXPECT_EQ(99, g->total());  // the evicted count stays in the total
}

TEST(StatsTest, CounterText) {
  struct Case {
    const char* name;
    StatCounter counter;
    uint64_t value;
    const char* text;
  };
  // A callback's result takes the place of the stored value, so the 3 in those rows must not
  // appear. Sizes are divided by powers of 1024 and rounded to one decimal: 1536 gives 1.5 KB and
  // 5000000000 gives 4.7 GB.
  Case cases[] = {
      {"decimal", StatCounter("c", STAT_DECIMAL), 42, "42"},
      {"decimal beyond 32 bits", StatCounter("c", STAT_DECIMAL),
       5000000000ull, "5000000000"},
      {"size", StatCounter("c", STAT_SIZE), 1536, "1.5 KB"},
      {"value callback", StatCounter("c", fixed_value, STAT_DECIMAL), 3,
       "5000000000"},
      {"size callback", StatCounter("c", fixed_value, STAT_SIZE), 3,
       "4.7 GB"},
      {"text callback", StatCounter("c", fixed_text, STAT_TEXT), 3,
       "some text"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.counter.counts.Set(c.value, stat_now());
    EXPECT_EQ(c.text, text_of(c.counter));
  }
}

TEST(StatsDeathTest, CounterWithoutOneDisplayBitIsFatal) {
  // A counter needs exactly one display flag. With two, Get ends the process, so the call runs in
  // a child process.
  EXPECT_EXIT(text_of(StatCounter("c", STAT_DECIMAL | STAT_SIZE)),
              testing::ExitedWithCode(1), "");
}

TEST(StatsTest, DisplayShowsGroupsAsTables) {
  OwnedStats s;
  s->AddGroup("values", STAT_LIST);
  s->AddCounter("values", "<b>", STAT_DECIMAL);
  s->AddCounter("values", "size", STAT_SIZE);
  s->Increment("values", "<b>", 3);
  s->Increment("values", "size", 2048);
  s->AddGroup("shares", STAT_COUNTED);
  s->AddCounter("shares", "hit", STAT_DECIMAL);
  s->AddCounter("shares", "miss", STAT_DECIMAL);
  s->Increment("shares", "hit");
  s->Increment("shares", "miss", 2);

  std::string html = display(s.s);
  // Rows alternate between two classes, starting with listeven in each table, and names are
  // escaped for HTML. A STAT_LIST group shows plain values, while a STAT_COUNTED one adds each
  // counter's share of the total, cut to whole percent: 1 of 3 is 33 and 2 of 3 is 66.
  const char* expected =
      "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
      "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">values"
      "</td></tr>\n"
      "<tr class=\"listeven\"><td width=\"40%\">&lt;b&gt;</td><td>3</td></tr>\n"
      "<tr class=\"listodd\"><td width=\"40%\">size</td><td>2.0 KB</td></tr>\n"
      "</table></td></tr>\n<tr><td>&nbsp;</td></tr>\n"
      "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
      "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">shares"
      "</td></tr>\n"
      "<tr class=\"listeven\"><td width=\"40%\">hit</td><td>1 (33%)</td>"
      "</tr>\n"
      "<tr class=\"listodd\"><td width=\"40%\">miss</td><td>2 (66%)</td>"
      "</tr>\n"
      "</table></td></tr>\n<tr><td>&nbsp;</td></tr>\n";
  EXPECT_EQ(expected, html);
}

TEST(StatsTest, SharesOfAnEmptyOrPrunedGroup) {
  OwnedStats s;
  s->AddGroup("g", STAT_COUNTED);
  s->AddCounter("g", "idle", STAT_DECIMAL);
  // With a total of 0 the share is given as 0 instead of dividing by it.
  EXPECT_NE(std::string::npos, display(s.s).find("<td>0 (0%)</td>"));

  // A maximum of 2 leaves room for one counter, so the next name evicts "idle".
  s->Limit("g", 2, 1);
  s->Increment("g", "idle", 3);
  s->AddCounter("g", "a", STAT_DECIMAL);  // evicts "idle", total stays 3
  s->Increment("g", "a", 1);
  // The total is 3 + 1 = 4 and a has 1 of it. The shares of a pruned group need not add up to 100.
  EXPECT_NE(std::string::npos, display(s.s).find("<td>1 (25%)</td>"));
}

TEST(StatsTest, ReferenceCounting) {
  Stats* s = userstats_init();
  EXPECT_EQ(1, s->count());
  // stats_ref returns its argument, so a reference can be taken while the pointer is stored. Both
  // functions accept null.
  EXPECT_EQ(s, stats_ref(s));
  EXPECT_EQ(2, s->count());
  stats_unref(s);
  EXPECT_EQ(1, s->count());
  EXPECT_EQ(nullptr, stats_ref(nullptr));
  stats_unref(nullptr);
  stats_unref(s);  // the last reference: destroyed (the sanitizer checks)
}

struct GroupShape {
  const char* name;
  int type;
  // 0 means the group has no limit.
  unsigned max;
  std::vector<std::string> counters;
};

void expect_shape(Stats* s, const std::vector<GroupShape>& shape) {
  // A fatal failure ends this function before the loop can index past the end of the groups.
  ASSERT_EQ(shape.size(), s->groups().size());
  for (size_t i = 0; i < shape.size(); i++) {
    StatGroup* g = s->groups()[i].get();
    SCOPED_TRACE(shape[i].name);
    EXPECT_EQ(shape[i].name, g->name);
    EXPECT_EQ(shape[i].type, g->type);
    EXPECT_EQ(shape[i].max, g->max);
    EXPECT_EQ(0, g->prune_mode);
    // Names are compared only in groups without a limit. The limited groups of global.stats fill
    // up as hosts and users are counted, so their contents depend on which tests ran before.
    if (shape[i].max == 0) {
      EXPECT_EQ(shape[i].counters, counter_names(g));
    }
  }
}

const std::vector<std::string> kRequestNames = {
    "HTTP requests", "FTP requests", "CONNECT requests"};
const std::vector<std::string> kHitMiss = {"hit", "miss"};

TEST(StatsTest, GlobalSetGroups) {
  globalstats_init();
  globalstats_init();  // a second fill adds nothing
  expect_shape(&global.stats,
               {
                   {"system", STAT_LIST, 0,
                    {"user time", "system time", "memory resident",
                     "memory size", "memory shared", "minor pagefaults",
                     "major pagefaults"}},
                   {"requests", STAT_LIST, 0, kRequestNames},
                   {"network", STAT_LIST, 0,
                    {"successful connections", "failed connections",
                     "DNS failures", "bytes in", "bytes out",
                     "ICP queries refused"}},
                   {"DNS cache", STAT_COUNTED, 0, kHitMiss},
                   {"cache", STAT_COUNTED, 0, kHitMiss},
                   {"cache refresh", STAT_COUNTED, 0, kHitMiss},
                   {"connection pool", STAT_COUNTED, 0, kHitMiss},
                   {"hosts", STAT_COUNTED, STAT_LIMIT, {}},
                   {"mimes", STAT_COUNTED, STAT_LIMIT, {}},
                   {"users", STAT_COUNTED, STAT_LIMIT, {}},
                   {"ip addresses", STAT_COUNTED, STAT_LIMIT, {}},
               });
  std::vector<int> flags;
  for (const StatCounter& c : global.stats.Find("system")->counters)
    flags.push_back(c.flags);
  // Written as numbers, so the check also fails if the values of the flag constants change.
  EXPECT_EQ((std::vector<int>{12, 12, 10, 10, 10, 9, 9}), flags);
  // Index 3 is "bytes in", which is shown as a size.
  EXPECT_EQ(STAT_SIZE, global.stats.Find("network")->counters[3].flags);
}

TEST(StatsTest, RuleSetGroups) {
  Stats* s = userstats_init();
  // A rule's set has fewer groups than the global one; without "ip addresses", for example,
  // addresses are counted globally only.
  expect_shape(s, {
                      {"requests", STAT_LIST, 0, kRequestNames},
                      {"cache", STAT_COUNTED, 0, kHitMiss},
                      {"cache refresh", STAT_COUNTED, 0, kHitMiss},
                      {"hosts", STAT_COUNTED, STAT_LIMIT, {}},
                      {"mimes", STAT_COUNTED, STAT_LIMIT, {}},
                  });
  stats_unref(s);
}

// Returns 0 both for a count of 0 and for a group or name that does not exist, so a 0 alone does
// not prove the counter is there.
uint64_t value_of(Stats* s, const char* group, const char* name) {
  StatGroup* g = s->Find(group);
  if (!g)
    return 0;
  for (const StatCounter& c : g->counters)
    if (c.name == name)
      return c.value();
  return 0;
}

// Counting a host in a full group: a new name evicts by the group's mode
// before it comes in with 1; a name the group holds evicts nothing.
TEST(StatsTest, CountAtTheLimitAddsOrIncrements) {
  struct Case {
    const char* name;
    int mode;
    const char* counted;
    const char* evicted;  // nullptr: nothing
    uint64_t value;       // the counted name's value afterwards
  };
  const Case cases[] = {
      {"new name, oldest goes", 0, "new", "h40", 1},
      {"new name, smallest goes", 1, "new", "h70", 1},
      {"held name, oldest stays", 0, "h40", nullptr, 10},
      {"held name, smallest stays", 1, "h70", nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatGroup g("hosts", STAT_COUNTED);
    g.Limit(STAT_LIMIT, c.mode);
    // One filling serves both modes: h40 is the oldest and h70 has the smallest value. For the
    // held names, 9 becomes 10 and 2 becomes 3.
    fill(&g, 99, [](int i) { return i == 40 ? 5L : 1000L + i; },
         [](int i) { return i == 70 ? uint64_t(2) : uint64_t(9); });
    // Read after the filling, since only the step from here matters: one count adds 1, whether or
    // not a counter is evicted.
    int64_t before = g.total();
    EXPECT_EQ(c.value, g.Count(c.counted, stat_now()));
    std::vector<std::string> names = counter_names(&g);
    EXPECT_EQ(99u, names.size());
    EXPECT_EQ(before + 1, g.total());
    // Exactly one entry, so a held name was not added a second time.
    EXPECT_EQ(1, std::count(names.begin(), names.end(), c.counted));
    if (c.evicted) {
      EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), c.evicted));
      EXPECT_EQ(c.counted, names.back());
    }
  }
}

// Many threads bring new names into full groups at once: every count lands
// in the total and in the counter it named, and the limit holds.
TEST(StatsTest, ConcurrentCountsWhileEvicting) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    StatGroup g("hosts", STAT_COUNTED);
    g.Limit(STAT_LIMIT, mode);
    const int kThreads = 4, kRounds = 3000;
    std::vector<std::thread> workers;
    std::vector<int> misses(kThreads, 0);
    for (int t = 0; t < kThreads; t++)
      workers.emplace_back([&g, &misses, t] {
        for (int i = 0; i < kRounds; i++) {
          // Each thread cycles through 150 names of its own. That makes 600 names for 99 places,
          // so evictions go on all the time.
          std::string name = "t" + std::to_string(t) + "-" + std::to_string(i % 150);
          // Count returns the counter's new value, so 0 would mean that the call counted nowhere.
          if (g.Count(name, stat_now()) == 0)
            misses[t]++;
        }
      });
    for (auto& w : workers)
      w.join();
    // 4 * 3000 = 12000 counts, including those of counters that have since been evicted.
    EXPECT_EQ(int64_t(kThreads * kRounds), g.total());
    EXPECT_GE(99u, g.counters.size());
    EXPECT_EQ(std::vector<int>(kThreads, 0), misses);
  }
}

// Threads that meet the same new names at once add each name once, and no
// count is lost between finding it missing and adding it.
TEST(StatsTest, ConcurrentCountsOfTheSameNewNames) {
  StatGroup g("hosts", STAT_COUNTED);
  g.Limit(STAT_LIMIT, 0);
  // 50 names stay below the limit, so nothing is evicted and each counter must reach 4 * 200 =
  // 800.
  const int kThreads = 4, kNames = 50, kRounds = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++)
    workers.emplace_back([&g] {
      for (int r = 0; r < kRounds; r++)
        for (int i = 0; i < kNames; i++)
          g.Count("host" + std::to_string(i), stat_now());
    });
  for (auto& w : workers)
    w.join();
  ASSERT_EQ(size_t(kNames), g.counters.size());
  for (const StatCounter& c : g.counters)
    EXPECT_EQ(uint64_t(kThreads * kRounds), c.value()) << c.name;
}

// The fixed counters are counted without their group's lock: several
// threads still reach the exact sums, in the rule's set and the global one.
TEST(StatsTest, ConcurrentFixedCountsAreExact) {
  globalstats_init();
  CONNECTION_T* conn = connection_new();
  conn->stats = userstats_init();
  // The global counts from earlier tests are still there, so the checks below look at the
  // difference.
  uint64_t global_hits = value_of(&global.stats, "cache", "hit");
  uint64_t global_requests = value_of(&global.stats, "requests", "HTTP requests");
  const int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++)
    workers.emplace_back([conn, t] {
      for (int i = 0; i < kRounds; i++) {
        statincr_httprequests(conn);
        statincr_cachehit(conn);
        if (t % 2 == 0) {  // a revalidated object that had changed
          // Takes back the hit just counted and books a miss, so these threads end with misses
          // only.
          statdecr_cachehit(conn);
          statincr_cachemiss(conn);
        }
      }
    });
  for (auto& w : workers)
    w.join();
  // Two of the four threads, 2 * 20000 = 40000. 80000 hits less 40000 taken back leave 40000, with
  // 40000 misses beside them.
  const uint64_t half = kThreads / 2 * kRounds;
  Stats* rule = conn->stats;
  EXPECT_EQ(2 * half, value_of(rule, "requests", "HTTP requests"));
  EXPECT_EQ(half, value_of(rule, "cache", "hit"));
  EXPECT_EQ(half, value_of(rule, "cache", "miss"));
  // Taking back a hit lowers the group's total too: 120000 counted less 40000 gives 80000.
  EXPECT_EQ(int64_t(2 * half), rule->Find("cache")->total());
  EXPECT_EQ(global_hits + half, value_of(&global.stats, "cache", "hit"));
  EXPECT_EQ(global_requests + 2 * half,
            value_of(&global.stats, "requests", "HTTP requests"));
  connection_free(conn);
}

TEST(StatsTest, RequestCountingReachesGlobalAndRuleSets) {
  globalstats_init();
  struct Case {
    void (*count)(CONNECTION_T*);
    const char* group;
    const char* name;
    int delta;
    // Whether the function also counts in the rule's set.
    bool rule;
  };
  const Case cases[] = {
      {statincr_httprequests, "requests", "HTTP requests", 1, true},
      {statincr_ftprequests, "requests", "FTP requests", 1, true},
      {statincr_connectrequests, "requests", "CONNECT requests", 1, true},
      {statincr_cachehit, "cache", "hit", 1, true},
      {statincr_cachemiss, "cache", "miss", 1, true},
      {statincr_cacherefreshhit, "cache refresh", "hit", 1, true},
      {statincr_cacherefreshmiss, "cache refresh", "miss", 1, true},
      {statincr_ipaddresses, "ip addresses", "127.0.0.9", 1, false},
  };
  CONNECTION_T* conn = connection_new();
  // The address that statincr_ipaddresses counts under.
  conn->ip = xstrdup("127.0.0.9");
  conn->stats = userstats_init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = value_of(&global.stats, c.group, c.name);
    c.count(conn);
    EXPECT_EQ(before + c.delta, value_of(&global.stats, c.group, c.name));
    // The rule's set is new and each row has its own counter, so the value is exactly 1. It is 0
    // for the address, whose group the rule's set lacks.
    EXPECT_EQ(c.rule ? 1u : 0u, value_of(conn->stats, c.group, c.name));
  }
  statdecr_cachehit(conn);
  EXPECT_EQ(0u, value_of(conn->stats, "cache", "hit"));

  statincr_hosts(conn, "origin.test");
  statincr_hosts(conn, "origin.test");
  statincr_mimes(conn, "text/html");
  EXPECT_EQ(2u, value_of(conn->stats, "hosts", "origin.test"));
  EXPECT_EQ(1u, value_of(conn->stats, "mimes", "text/html"));
  // A lower bound, because other tests in the process may have counted the same host globally.
  EXPECT_LE(2u, value_of(&global.stats, "hosts", "origin.test"));

  // A connection without a rule's set counts in the global set only.
  Stats* rule = conn->stats;
  // The set is detached, not released: rule keeps the pointer so that it can be checked and put
  // back.
  conn->stats = nullptr;
  uint64_t before = value_of(&global.stats, "requests", "HTTP requests");
  statincr_httprequests(conn);
  EXPECT_EQ(before + 1, value_of(&global.stats, "requests", "HTTP requests"));
  EXPECT_EQ(1u, value_of(rule, "requests", "HTTP requests"));
  // Put back so that connection_free releases it.
  conn->stats = rule;
  connection_free(conn);  // drops the rule's set with the last reference
}

TEST(StatsTest, SystemCallbacks) {
  // These are process-wide figures, so they are saved here and restored after the callbacks have
  // been checked.
  int saved[] = {global.utime_sec, global.utime_usec, global.minflt};
  global.utime_sec = 3661;
  global.utime_usec = 500000;
  global.minflt = 77;
  char* text = stat_usertime();
  // 3661 seconds are 1 hour, 1 minute and 1 second, and 500000 microseconds are 50 hundredths.
  EXPECT_STREQ("01:01:01.50", text);
  free(text);
  EXPECT_EQ(77u, stat_minflt());
  global.utime_sec = saved[0];
  global.utime_usec = saved[1];
  global.minflt = saved[2];

  statm_t m;
  ASSERT_TRUE(statm_load(&m));
  EXPECT_GT(m.resident, 0u);
  // The kernel counts statm in pages; statm_load gives bytes, so the value is a multiple of the
  // page size.
  EXPECT_EQ(0u, m.resident % pagesize);
  EXPECT_GT(stat_size(), 0u);
  // Resident memory is the part of the address space that is in RAM, so it cannot exceed the size.
  EXPECT_GE(stat_size(), stat_resident());
}

}  // namespace
