/*
 * Checks a string-keyed hash table with chained buckets, from the bucket arithmetic to insertion,
 * lookup, removal and expiry by age. Table sizes are picked to steer keys: 8111 spreads them, 650
 * brings upper and lower case together, and 1 forces a single chain. The fixture destroys the
 * table a test made, and the data given to successful inserts belongs to the table from then on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "runtime/hash.h"
#include "runtime/mem.h"

namespace {

// Values worked out by hand: every byte adds 20c + 8111 + (c >> 2) + (c >> 4)
// with c signed, e.g. a (97) adds 10081 and 0xff (-1) adds 8089.
struct KeyCase {
  // The table size; the sum over the key's bytes is reduced modulo this to give the bucket.
  int size;
  std::string key;
  int bucket;
};

// An empty key sums to 0 and lands in bucket 0 at any size. The last case overflows on purpose:
// the sum wraps modulo 2^32 before it is reduced, so the hash needs 32-bit unsigned arithmetic to
// match.
const KeyCase key_cases[] = {
    {8111, "", 0},
    {1, "", 0},
    {16, "", 0},
    {8111, "a", 1970},
    {8111, "ab", 3960},  // 10081 + 10101 = 20182
    {16, "a", 1},
    {8111, "\xff", 8089},   // bytes from 0x80 are negative
    {16, "\xff", 9},
    {8111, "\x80", 5511},   // -2560 + 8111 - 32 - 8
    {8111, "Host", 295},    // 9573 + 10364 + 10446 + 10467 = 40850
    {8111, "host", 945},    // 'h' adds 650 more than 'H'
    {650, "Host", 550},
    {650, "host", 550},
    {8111, std::string(500000, 'a'), 2028},  // 5040500000 wraps to 745532704
};

TEST(HashKey, MatchesTheFixedArithmetic) {
  for (const KeyCase& c : key_cases)
    EXPECT_EQ(hash_key(c.size, c.key.c_str()), c.bucket)
        << "size " << c.size << " key of " << c.key.size() << " bytes";
}

// The table frees its data, so a string literal cannot be passed directly; this makes a heap copy.
char* value(const char* text) { return xstrdup(text); }

const char* data_of(HASH_NODE* node) { return static_cast<const char*>(node->data); }

class HashTest : public testing::Test {
 protected:
  // The null check matters because hash_destroy exits the process on a null table, and some tests
  // never call make.
  void TearDown() override {
    if (table_ != nullptr)
      hash_destroy(table_);
  }
  // Remembers just the latest table, so a test that needs a second one has to create and destroy
  // it by hand.
  HASH_TABLE* make(int size) { return table_ = hash_create(size); }
  HASH_TABLE* table_ = nullptr;
};

TEST_F(HashTest, CreateGivesEmptyBuckets) {
  HASH_TABLE* t = make(8111);
  EXPECT_EQ(t->size, 8111);
  for (int i = 0; i < t->size; i++)
    ASSERT_EQ(t->buckets[i], nullptr);
}

// With size 8111 the constant in each byte's share drops out; the rest of the key sums to 30780,
// and 30780 modulo 8111 is 6447. Upper case lowers the sum by 650 for each of the 13 letters and
// so reaches another bucket.
TEST_F(HashTest, InsertThenSearchAndPurge) {
  HASH_TABLE* t = make(8111);
  HASH_NODE* node = hash_insert(t, "www.example.com", value("127.0.0.1"));
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->key, "www.example.com");
  EXPECT_EQ(node->time, 0);
  EXPECT_EQ(t->buckets[6447], node);
  EXPECT_EQ(hash_search(t, "www.example.com"), node);
  EXPECT_EQ(hash_search(t, "WWW.EXAMPLE.COM"), nullptr);  // other bucket
  EXPECT_EQ(hash_search(t, "other.example.com"), nullptr);

  hash_purge(t, "www.example.com");
  EXPECT_EQ(hash_search(t, "www.example.com"), nullptr);
  EXPECT_EQ(t->buckets[6447], nullptr);
}

TEST_F(HashTest, KeysCompareWithoutCaseWithinABucket) {
  // Host and host share a bucket only when 650 divides the size.
  HASH_TABLE* shared = make(650);
  HASH_NODE* node = hash_insert(shared, "Host", value("x"));
  EXPECT_EQ(hash_search(shared, "host"), node);

  HASH_TABLE* apart = hash_create(8111);
  hash_insert(apart, "Host", value("x"));
  EXPECT_EQ(hash_search(apart, "host"), nullptr);
  hash_destroy(apart);
}

// The caller must not use the new data after this insert, since it is freed at once. The time of
// 42 would reveal an entry that had been replaced or restamped.
TEST_F(HashTest, ExistingKeyKeepsOldEntryAndFreesNewData) {
  HASH_TABLE* t = make(650);
  HASH_NODE* first = hash_insert(t, "Host", value("old"));
  first->time = 42;
  // Under AddressSanitizer a leak of the new data would be reported.
  HASH_NODE* again = hash_insert(t, "host", value("new"));
  EXPECT_EQ(again, first);
  EXPECT_STREQ(data_of(again), "old");
  EXPECT_STREQ(again->key, "Host");
  EXPECT_EQ(again->time, 42);
}

// Size 1 puts all keys in bucket 0. Purging "two" tests unlinking from the middle of a chain, and
// purging "one" tests moving the bucket's head on.
TEST_F(HashTest, NewEntriesGoToTheEndOfTheirChain) {
  HASH_TABLE* t = make(1);
  const char* keys[] = {"one", "two", "three"};
  for (const char* k : keys)
    hash_insert(t, k, value(k));
  HASH_NODE* node = t->buckets[0];
  for (const char* k : keys) {
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->key, k);
    node = node->next;
  }
  EXPECT_EQ(node, nullptr);

  hash_purge(t, "two");
  EXPECT_STREQ(t->buckets[0]->key, "one");
  EXPECT_STREQ(t->buckets[0]->next->key, "three");
  hash_purge(t, "one");
  EXPECT_STREQ(t->buckets[0]->key, "three");
}

// With a null key the insert returns null and the data stays with the caller. Searching or purging
// for a null or absent key does nothing.
TEST_F(HashTest, NullAndAbsentKeys) {
  HASH_TABLE* t = make(16);
  char* data = value("x");
  EXPECT_EQ(hash_insert(t, nullptr, data), nullptr);
  free(data);  // not taken by the table
  EXPECT_EQ(hash_search(t, nullptr), nullptr);
  hash_purge(t, nullptr);
  hash_purge(t, "absent");
  EXPECT_EQ(hash_search(t, "absent"), nullptr);
}

// An age equal to the limit already counts as expired, and time passing during the test only makes
// that entry older. The recent entry has 600 seconds to spare. A time of 0, which insert leaves,
// counts as very old, so the caller must set it on entries that should last.
TEST_F(HashTest, ExpireRemovesEntriesOfAgeOrOlder) {
  HASH_TABLE* t = make(8111);
  time_t now = time(nullptr);
  struct {
    const char* key;
    time_t time;
    bool stays;
  } entries[] = {
      {"never-set", 0, false},
      {"hour-old", now - 3600, false},
      {"older", now - 7200, false},
      {"recent", now - 3000, true},
      {"future", now + 100, true},
  };
  for (const auto& e : entries)
    hash_insert(t, e.key, value(e.key))->time = e.time;

  EXPECT_EQ(hash_expire(t, 3600), 3);
  for (const auto& e : entries)
    EXPECT_EQ(hash_search(t, e.key) != nullptr, e.stays) << e.key;
  EXPECT_EQ(hash_expire(t, 3600), 0);
}

using HashDeathTest = HashTest;

TEST_F(HashDeathTest, NullTableIsFatal) {
  EXPECT_EXIT(hash_search(nullptr, "a"), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(hash_insert(nullptr, "a", nullptr), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(hash_purge(nullptr, "a"), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(hash_expire(nullptr, 1), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(hash_destroy(nullptr), testing::ExitedWithCode(1), "");
}

// The key exists already, so the second insert takes the path that discards the new data, where
// null is fatal.
TEST_F(HashDeathTest, NullDataForAnExistingKeyIsFatal) {
  EXPECT_EXIT(
      {
        HASH_TABLE* t = hash_create(16);
        hash_insert(t, "a", value("x"));
        hash_insert(t, "a", nullptr);
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
