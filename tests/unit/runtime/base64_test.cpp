/*
 * Checks Base64 encoding with to64frombits and decoding with from64tobits against fixed pairs,
 * round trips and random text. The encode() and decode() helpers size the buffers and turn the
 * results into strings for the tests. Decoding returns the number of bytes written, or -1 for text
 * it refuses or output that does not fit.
 */
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the terminator: 4 bytes need 4 * 2
  // + 1 = 9. The 0xAA filling makes sure a zero in the last place was written by the encoder.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1, 0xAA);
  to64frombits(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<int>(bytes.size()));
  EXPECT_EQ(out.back(), '\0');
  return reinterpret_cast<const char*>(out.data());
}

// Decodes into a buffer of exactly outsize bytes on the heap, so that the
// sanitizer build catches any write past it.
struct Decoded {
  int result;
  std::string bytes;
};
Decoded decode(const std::string& text, size_t outsize) {
  std::vector<char> out(outsize);
  const int n = from64tobits(out.data(), text.c_str(), outsize);
  return {n, n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : ""};
}
Decoded decode(const std::string& text) {
  // Four characters give at most three bytes, so this is enough for the whole text; a started
  // group counts as full.
  return decode(text, 3 * ((text.size() + 3) / 4));
}

TEST(Base64Test, Encodes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"Man", "TWFu"},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"alice:secret", "YWxcN1T6w3LerkR7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode(c.in), c.out) << c.in;
}

TEST(Base64Test, Decodes) {
  // A carriage return is a proper end, even at the very start, where the result is 0. Text that
  // runs out before its first full group gives -1 instead, which is why "" and "+ " are refused.
  const struct {
    const char* in;
    int result;
    std::string bytes;
  } cases[] = {
      {"TWE=", 2, "Ma"},
      {"TQ==", 1, "M"},
      {"Zm9vYmFy", 6, "foobar"},
      {"+ TWE=", 2, "Ma"},  // continuation prompt skipped
      {"YWxcN1T6w3LerkR7", 12, "alice:secret"},
      {"Zm9vYmFy\r\n", 6, "foobar"},  // a carriage return ends it
      {"Zm9v\rYmFy", 3, "foo"},
      {"TQ==Zm9v", 1, "M"},     // '=' fourth ends it
      {"TQ=AZm9v", 4, "Mfoo"},  // '=' third alone does not
      {"//4A", 3, std::string("\xff\xfe\x00", 3)},
      {"\rTWE=", 0, ""},
      {"+ \r", 0, ""},
      {"", -1, ""},
      {"+ ", -1, ""},
      {"TWE", -1, ""},  // group cut short
      {"Zm9vY", -1, ""},
      {"T=Q=", -1, ""},  // '=' only third or fourth
      {"=TQ=", -1, ""},
      {"TWE-", -1, ""},
      {"Zm9v YmFy", -1, ""},
      {"TW\xc3\xa9", -1, ""},  // not 7-bit
      {"+TWE=", -1, ""},       // '+' without the space is data
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Decoded d = decode(c.in);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.bytes, c.bytes);
  }
}

TEST(Base64Test, NeverWritesPastTheOutputBuffer) {
  const struct {
    const char* in;
    size_t outsize;
    int result;
  } cases[] = {
      {"Zm9vYmFy", 6, 6}, {"Zm9vYmFy", 5, -1}, {"Zm9vYmFy", 0, -1},
      {"TWE=", 2, 2},     {"TWE=", 1, -1},     {"\rTWE=", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " into " + std::to_string(c.outsize));
    char out[16];
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(from64tobits(out, c.in, c.outsize), c.result);
    // The array is larger than the size passed in, so a write past the limit shows as a changed
    // 0x55 even without a sanitizer.
    for (size_t i = c.outsize; i < sizeof out; i++)
      EXPECT_EQ(out[i], 0x55) << "byte " << i;
  }
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::mt19937 rng(1234);
  // Starts at 1 because empty input encodes to "", which decodes to -1. The fixed seed repeats the
  // same bytes on each run.
  for (size_t length = 1; length < 200; length++) {
    std::string bytes(length, '\0');
    for (char& b : bytes)
      b = static_cast<char>(rng());
    const Decoded d = decode(encode(bytes));
    EXPECT_EQ(d.result, static_cast<int>(length));
    EXPECT_EQ(d.bytes, bytes);
  }
}

// Random text, mostly from the alphabet so that decoding gets deep, into
// buffers of every size up to what the text could need.
TEST(Base64Test, RandomTextStaysInBounds) {
  // The extra characters after the alphabet bring in padding, line ends, the prompt and bytes the
  // decoder refuses.
  const std::string kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
      "===\r\r +\x80\xff-";
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; round++) {
    std::string text(rng() % 40, '\0');
    for (char& c : text)
      c = rng() % 8 == 0 ? static_cast<char>(1 + rng() % 255)
                         : kChars[rng() % kChars.size()];
    const size_t need = 3 * ((text.size() + 3) / 4);
    // Half the rounds get the full size and the rest anything from 0 up to it, so both success and
    // refusal for lack of room occur.
    const size_t outsize = rng() % 2 ? need : rng() % (need + 1);
    const Decoded d = decode(text, outsize);
    ASSERT_GE(d.result, -1) << text;
    ASSERT_LE(d.result, static_cast<int>(outsize)) << text;
  }
}

}  // namespace
