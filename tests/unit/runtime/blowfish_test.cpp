#include "runtime/blowfish.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string hex_bytes(const char* hex) {
  std::string bytes;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return bytes;
}

unsigned hex_word(const char* hex) {
  return static_cast<unsigned>(std::stoul(std::string(hex, 8), nullptr, 16));
}

std::string token(const std::string& key, const std::string& text) {
  char* t = blowfish_encrypt(key.c_str(), text.c_str());
  std::string s(t);
  free(t);
  return s;
}

// Published test vectors; they pin down the initial tables, the key
// schedule and the rounds.
struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};
const Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    // A key longer than the 18 P words' four bytes each need cycling.
    {"6162636465666768696a6b6c6d6e6f707172737475767778797a", "424C4F5746495348",
     "324ED0FEF413A203"},
};

TEST(BlowfishTest, PublishedVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.key);
    const std::string key = hex_bytes(v.key);
    blowfish_init(key.data(), static_cast<int>(key.size()), 0);
    unsigned left = hex_word(v.plain);
    unsigned right = hex_word(v.plain + 8);
    blowfish_encipher(&left, &right);
    EXPECT_EQ(left, hex_word(v.cipher));
    EXPECT_EQ(right, hex_word(v.cipher + 8));
  }
}

TEST(BlowfishTest, TokenWritesRightWordThenLeftLowBitsFirst) {
  // 1111111111111111 under 1111111111111111 is 2466DD87 8B963C9D.
  EXPECT_EQ(token(std::string(8, '\x11'), std::string(8, '\x11')),
            "RmXZ905qhNY.");
}

TEST(BlowfishTest, TokenLengthIsTwelvePerBlock) {
  const struct {
    size_t text_length;
    size_t token_length;
  } cases[] = {{0, 0}, {1, 12}, {7, 12}, {8, 12}, {9, 24}, {16, 24}, {17, 36}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_length);
    const std::string t = token("user:secret", std::string(c.text_length, 'x'));
    EXPECT_EQ(t.size(), c.token_length);
    EXPECT_EQ(t.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "abcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
  }
}

TEST(BlowfishTest, TokenDependsOnKeyAndText) {
  const std::string a = token("alice:one", "alice:one");
  EXPECT_EQ(token("alice:one", "alice:one"), a);
  EXPECT_NE(token("alice:two", "alice:one"), a);
  EXPECT_NE(token("alice:one", "alice:onf"), a);
  // The last block is zero-padded, so a text and the same text with a NUL
  // run appended cannot be told apart; a different byte can.
  EXPECT_NE(token("k", "abcdefgh1"), token("k", "abcdefgh2"));
}

TEST(BlowfishTest, FourthKeyReplacesTheFirstSlot) {
  // Three new keys leave every slot filled, whatever earlier tests cached.
  for (int i = 0; i < BLOWFISH_SLOTS; i++) {
    const std::string filler = "filler-" + std::to_string(i);
    blowfish_init(filler.c_str(), static_cast<int>(filler.size()), i);
  }
  const std::string keys[] = {"first:key", "second:key", "third:key"};
  for (int i = 0; i < 3; i++)
    blowfish_init(keys[i].c_str(), static_cast<int>(keys[i].size()), i);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(
        blowfish_cached(keys[i].c_str(), static_cast<int>(keys[i].size())), i);

  const std::string fourth = "fourth:key";
  const std::string t = token(fourth, "text");
  EXPECT_EQ(blowfish_cached(fourth.c_str(), static_cast<int>(fourth.size())),
            0);
  EXPECT_EQ(blowfish_cached(keys[0].c_str(), static_cast<int>(keys[0].size())),
            -1);
  EXPECT_EQ(blowfish_cached(keys[1].c_str(), static_cast<int>(keys[1].size())),
            1);
  EXPECT_EQ(blowfish_cached(keys[2].c_str(), static_cast<int>(keys[2].size())),
            2);

  // Selecting a cached key keeps the cache as it is.
  EXPECT_EQ(token(keys[1], "text"), token(keys[1], "text"));
  EXPECT_EQ(blowfish_cached(keys[2].c_str(), static_cast<int>(keys[2].size())),
            2);
  EXPECT_EQ(token(fourth, "text"), t);
}

TEST(BlowfishTest, LongKeysAreCachedWhole) {
  // A 300-byte key and its first 44 bytes: a cache that kept 80 bytes of key
  // and a one-byte length (300 is 44 modulo 256) would hand the second key
  // the first one's schedule. The schedule cycles a short key, so the two
  // schedules differ from the 45th key byte on.
  std::string long_key;
  for (int i = 0; i < 300; i++)
    long_key += static_cast<char>('a' + i % 26);
  const std::string short_key = long_key.substr(0, 44);
  const std::string t_long = token(long_key, "text");
  const std::string t_short = token(short_key, "text");
  EXPECT_NE(t_long, t_short);
  EXPECT_EQ(token(long_key, "text"), t_long);
}

TEST(BlowfishTest, ConcurrentEncryptionsDoNotDisturbEachOther) {
  const int kThreads = 6;
  std::vector<std::string> keys, expected;
  for (int i = 0; i < kThreads; i++) {
    keys.push_back("user" + std::to_string(i) + ":password");
    expected.push_back(token(keys.back(), keys.back()));
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i]() {
      for (int round = 0; round < 40; round++)
        if (token(keys[i], keys[i]) != expected[i])
          mismatches[i]++;
    });
  }
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < kThreads; i++)
    EXPECT_EQ(mismatches[i], 0) << keys[i];
}

}  // namespace
