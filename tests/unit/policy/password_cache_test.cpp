/*
 * Checks the password cache at three levels: the hash that picks a bucket, a table built fresh for
 * each table test, and the functions that work on global.password_cache. An entry carries a digest
 * of its key, a result and a time stamp, and tests write to that stamp to make an entry old
 * instead of waiting. Inserting leaves an existing entry as it is, while updating through the
 * global table replaces its result and time. Age counts when expiry or cleaning runs, not on
 * lookup.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "../config/config_fixture.h"
#include "engine/core/options.h"
#include "policy/access.h"
#include "policy/password_cache.h"
#include "runtime/global.h"

namespace {

// ---------------------------------------------------------------------------
// The bucket index

struct KeyCase {
  const char* name;
  int size;
  const char* key;
  int expect;
};

class PasswordCacheKey : public ::testing::TestWithParam<KeyCase> {};

// The sum over the bytes is reduced modulo the size: 2070 gives 70 for 100 buckets and 5 for 7, as
// 7 * 295 is 2065. Two such bytes make 4140, hence 40. A null key gets bucket 0, like an empty
// one.
TEST_P(PasswordCacheKey, Index) {
  const KeyCase& c = GetParam();
  ASSERT_EQ(password_cachesize, 100);
  EXPECT_EQ(password_cache_key(c.size, c.key), c.expect);
}

// 'a' is 97: 20 * 97 + (97 >> 2) + (97 >> 4) + 100 = 2070. 0xff is -1 as a
// signed byte, and the shifts keep the sign: -20 - 1 - 1 + 100 = 78.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordCacheKey,
    ::testing::Values(KeyCase{"EmptyKey", 100, "", 0}, KeyCase{"EmptyKeyAnySize", 7, "", 0},
                      KeyCase{"OneByte", 100, "a", 70}, KeyCase{"OneByteSmallTable", 7, "a", 5},
                      KeyCase{"TwoBytes", 100, "aa", 40},
                      KeyCase{"SignedByte", 100, "\xff", 78},
                      KeyCase{"NullKey", 100, nullptr, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The table

class PasswordCacheTable : public ::testing::Test {
 protected:
  void SetUp() override { table_ = password_cache_create(16); }
  void TearDown() override { password_cache_free(table_); }

  int entries() const {
    int n = 0;
    for (int k = 0; k < table_->size; k++)
      for (PASSWORD_CACHE_ENTRY* e = table_->buckets[k]; e != nullptr; e = e->next)
        n++;
    return n;
  }

  PASSWORD_CACHE_TABLE* table_ = nullptr;
};

TEST_F(PasswordCacheTable, InsertThenSearch) {
  EXPECT_EQ(password_cache_search(table_, "alice:secret"), nullptr);
  time_t before = time(nullptr);
  PASSWORD_CACHE_ENTRY* entry = password_cache_insert(table_, "alice:secret", PASSWORD_ACCEPTED);
  time_t after = time(nullptr);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(password_cache_search(table_, "alice:secret"), entry);
  EXPECT_EQ(entry->result, PASSWORD_ACCEPTED);
  // Stamped with the time of its insertion, however long the test was
  // held up around it.
  EXPECT_GE(entry->time, before);
  EXPECT_LE(entry->time, after);
}

TEST_F(PasswordCacheTable, KeysDifferingInCaseAreDifferentEntries) {
  password_cache_insert(table_, "alice:secret", PASSWORD_ACCEPTED);
  EXPECT_EQ(password_cache_search(table_, "Alice:secret"), nullptr);
  EXPECT_EQ(password_cache_search(table_, "alice:Secret"), nullptr);
}

TEST_F(PasswordCacheTable, InsertKeepsAnExistingEntry) {
  PASSWORD_CACHE_ENTRY* first = password_cache_insert(table_, "bob:pw", PASSWORD_REFUSED);
  // A stamp no real insertion could produce, so a refreshed time would show up below.
  first->time = 5;
  PASSWORD_CACHE_ENTRY* second = password_cache_insert(table_, "bob:pw", PASSWORD_ACCEPTED);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->result, PASSWORD_REFUSED);
  EXPECT_EQ(second->time, 5);
  EXPECT_EQ(entries(), 1);
}

TEST_F(PasswordCacheTable, PasswordsAreNeverStored) {
  PASSWORD_CACHE_ENTRY* entry = password_cache_insert(table_, "carol:hunter2", PASSWORD_ACCEPTED);
  EXPECT_EQ(strstr(entry->key, "hunter2"), nullptr);
  EXPECT_EQ(strstr(entry->key, "carol"), nullptr);
  EXPECT_EQ(std::string(entry->key), password_cache_digest("carol:hunter2"));
  EXPECT_EQ(strlen(entry->key), 64u);
}

// Equal keys must give equal digests within one process, or a stored entry could not be found
// again; the salt only sets them apart from a plain hash.
TEST_F(PasswordCacheTable, DigestsAreSaltedPerProcess) {
  // A plain SHA-256 of the key would be a dictionary look-up away from it.
  EXPECT_NE(password_cache_digest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(password_cache_digest("x:y"), password_cache_digest("x:y"));
  EXPECT_NE(password_cache_digest("x:y"), password_cache_digest("x:Y"));
}

// Whichever end of the chain takes new entries, b:2 sits in the middle. The purges remove it, then
// one end, and at last the sole entry left, which must reset the bucket head to null. An unknown
// key and a null key change nothing.
TEST_F(PasswordCacheTable, PurgeRemovesOnlyThatKey) {
  // One bucket: every entry shares the chain, head, middle and tail.
  PASSWORD_CACHE_TABLE* single = password_cache_create(1);
  for (const char* key : {"a:1", "b:2", "c:3"})
    password_cache_insert(single, key, PASSWORD_ACCEPTED);
  password_cache_purge(single, "b:2");
  EXPECT_EQ(password_cache_search(single, "b:2"), nullptr);
  EXPECT_NE(password_cache_search(single, "a:1"), nullptr);
  EXPECT_NE(password_cache_search(single, "c:3"), nullptr);
  password_cache_purge(single, "a:1");
  password_cache_purge(single, "missing:0");
  password_cache_purge(single, nullptr);
  EXPECT_NE(password_cache_search(single, "c:3"), nullptr);
  password_cache_purge(single, "c:3");
  EXPECT_EQ(single->buckets[0], nullptr);
  password_cache_free(single);
}

TEST_F(PasswordCacheTable, NullKeys) {
  EXPECT_EQ(password_cache_search(table_, nullptr), nullptr);
  EXPECT_EQ(password_cache_insert(table_, nullptr, PASSWORD_ACCEPTED), nullptr);
  EXPECT_EQ(entries(), 0);
}

TEST_F(PasswordCacheTable, SizeBelowOneGivesOneBucket) {
  for (int size : {0, -5}) {
    PASSWORD_CACHE_TABLE* t = password_cache_create(size);
    EXPECT_EQ(t->size, 1);
    password_cache_insert(t, "u:p", PASSWORD_ACCEPTED);
    EXPECT_NE(password_cache_search(t, "u:p"), nullptr);
    password_cache_free(t);
  }
}

struct ExpireCase {
  const char* name;
  time_t age_of_entry;
  bool kept;
};

// The table fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class PasswordCacheExpire : public PasswordCacheTable,
                            public ::testing::WithParamInterface<ExpireCase> {};

TEST_P(PasswordCacheExpire, ByAge) {
  const ExpireCase& c = GetParam();
  PASSWORD_CACHE_ENTRY* entry = password_cache_insert(table_, "dave:pw", PASSWORD_ACCEPTED);
  password_cache_insert(table_, "fresh:pw", PASSWORD_ACCEPTED);
  entry->time = time(nullptr) - c.age_of_entry;
  // The return value counts the entries removed. The limit itself is already too old: with 600, an
  // entry aged 599 stays and one aged 600 goes. The fresh entry stays in each case, so the count
  // is 1 at most.
  EXPECT_EQ(password_cache_expire(table_, 600), c.kept ? 0 : 1);
  EXPECT_EQ(password_cache_search(table_, "dave:pw") != nullptr, c.kept);
  EXPECT_NE(password_cache_search(table_, "fresh:pw"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordCacheExpire,
                         ::testing::Values(ExpireCase{"Young", 10, true},
                                           ExpireCase{"JustUnderTheAge", 599, true},
                                           ExpireCase{"AtTheAge", 600, false},
                                           ExpireCase{"Older", 5000, false}),
                         [](const ::testing::TestParamInfo<ExpireCase>& info) {
                           return info.param.name;
                         });

// An entry stamped this very second has age 0, which already reaches a limit of 0.
TEST_F(PasswordCacheTable, ExpireWithAgeZeroRemovesEverything) {
  for (const char* key : {"a:1", "b:2", "c:3"})
    password_cache_insert(table_, key, PASSWORD_ACCEPTED);
  EXPECT_EQ(password_cache_expire(table_, 0), 3);
  EXPECT_EQ(entries(), 0);
}

using PasswordCacheDeathTest = PasswordCacheTable;

// The alias gives the same fixture a name ending in DeathTest, which makes GoogleTest run these
// tests before the others.
TEST_F(PasswordCacheDeathTest, NullTableIsFatal) {
  const std::function<void()> calls[] = {
      [] { password_cache_search(nullptr, "k"); },
      [] { password_cache_insert(nullptr, "k", PASSWORD_ACCEPTED); },
      [] { password_cache_purge(nullptr, "k"); },
      [] { password_cache_expire(nullptr, 1); },
  };
  // EXPECT_DEATH runs the block in a child process and matches the pattern against what that child
  // writes to stderr. The log is therefore turned to stderr inside the block, which leaves the
  // parent's logging as it was.
  for (const auto& call : calls)
    EXPECT_DEATH(
        {
          log_to_stderr();
          call();
        },
        fatal_lines("src/policy/password_cache"));
}

// ---------------------------------------------------------------------------
// The glue the access section uses, on the global table

class PasswordCacheGlue : public ::testing::Test {
 protected:
  // Puts an empty table in the global and keeps the former pointer, so the tests store and clean
  // without touching entries that were there before.
  void SetUp() override {
    saved_ = global.password_cache;
    global.password_cache = password_cache_create(password_cachesize);
  }
  void TearDown() override {
    password_cache_free(global.password_cache);
    global.password_cache = saved_;
  }

  PASSWORD_CACHE_TABLE* saved_ = nullptr;
};

TEST_F(PasswordCacheGlue, UnknownUntilStored) {
  EXPECT_EQ(check_password_cache("erin:pw"), PASSWORD_UNKNOWN);
  update_password_cache("erin:pw", PASSWORD_REFUSED);
  EXPECT_EQ(check_password_cache("erin:pw"), PASSWORD_REFUSED);
}

// Unlike password_cache_insert, an update overwrites what it finds. The stamp is set to 1 so that
// the new time is clearly later even if both updates fall in the same second.
TEST_F(PasswordCacheGlue, UpdateReplacesResultAndTime) {
  update_password_cache("erin:pw", PASSWORD_REFUSED);
  password_cache_search(global.password_cache, "erin:pw")->time = 1;
  update_password_cache("erin:pw", PASSWORD_ACCEPTED);
  EXPECT_EQ(check_password_cache("erin:pw"), PASSWORD_ACCEPTED);
  EXPECT_GT(password_cache_search(global.password_cache, "erin:pw")->time, 1);
}

TEST_F(PasswordCacheGlue, LookupsIgnoreAgeUntilTheCleaning) {
  update_password_cache("old:pw", PASSWORD_ACCEPTED);
  // Puts the entry 100 seconds past the expiry age; the lookup still answers with it until the
  // cleaning drops it.
  password_cache_search(global.password_cache, "old:pw")->time =
      time(nullptr) - password_cachexpire - 100;
  EXPECT_EQ(check_password_cache("old:pw"), PASSWORD_ACCEPTED);
  password_cache_clean(nullptr);
  EXPECT_EQ(check_password_cache("old:pw"), PASSWORD_UNKNOWN);
}

TEST_F(PasswordCacheGlue, NoTableIsUnknown) {
  password_cache_free(global.password_cache);
  // TearDown frees whatever the global points to, so without this line the table would be freed
  // twice. With it, password_cache_free gets null there.
  global.password_cache = nullptr;
  update_password_cache("x:y", PASSWORD_ACCEPTED);
  password_cache_clean(nullptr);
  EXPECT_EQ(check_password_cache("x:y"), PASSWORD_UNKNOWN);
}

}  // namespace
