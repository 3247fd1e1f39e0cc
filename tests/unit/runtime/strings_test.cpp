/*
 * Pins down the exact behaviour of the string, array, code-text, time and list helpers, mostly
 * with tables of inputs and expected results walked by one loop per test. Helpers that hand out
 * malloc'd strings or arrays are wrapped in take() or take_array(), which copy the result into
 * standard types and release the original, so the comparisons work on values. The expected values
 * cover the edges callers depend on: size limits, null and empty input, truncation and failed
 * parsing. The tests keep no state between them; the one global they change, the line length hook,
 * is put back by the test that sets it.
 */
#include "runtime/strings.h"

#include "config/fields.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Takes ownership of a string handed out by a helper.
std::string take(char* s) {
  // The returned std::string is built before owner goes out of scope, so the bytes are copied
  // while the buffer is still alive. A null result becomes "(null)", which shows up as a mismatch,
  // whereas building a std::string from a null pointer would be undefined.
  std::unique_ptr<char, decltype(&free)> owner(s, &free);
  return s == nullptr ? std::string("(null)") : std::string(s);
}

// Takes ownership of an array of strings handed out by a helper.
std::vector<std::string> take_array(char** a) {
  // The array ends at its first null entry. A null array gives an empty vector and is still passed
  // to array_free, which therefore has to accept null.
  std::vector<std::string> out;
  for (int i = 0; a != nullptr && a[i] != nullptr; i++)
    out.emplace_back(a[i]);
  // Freed only after every entry has been copied into out.
  array_free(a);
  return out;
}

using Words = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Bounded strings

struct CopyCase {
  // size is the whole room in the destination, terminator included, so at most size - 1 characters
  // of src arrive.
  const char* src;
  size_t size;
  const char* expect;
};

TEST(StringsBounded, StrncpyAlwaysTerminates) {
  // With size 4, "hello" gives three characters and a terminator. Size 0 still expects an empty
  // string, so one byte is written even then, and callers must have room for it.
  const CopyCase cases[] = {
      {"hello", 4, "hel"}, {"hello", 1, ""},       {"hello", 0, ""},
      {"hello", 2, "h"},   {"hello", 6, "hello"},  {"hello", 100, "hello"},
      {"", 8, ""},
  };
  for (const auto& c : cases) {
    // The buffer is smaller than the size of 100 passed in one case. That works only because
    // s_strncpy stops after the terminator; padding the rest with zeros, as the standard strncpy
    // does, would overrun the buffer.
    char buf[16];
    // The filler makes stray writes visible: for "hel" the terminator sits in buf[3] and buf[4]
    // must still be 'X'.
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(s_strncpy(buf, c.src, c.size), buf);
    EXPECT_STREQ(buf, c.expect) << c.src << " size " << c.size;
    // Nothing beyond the terminator is touched.
    EXPECT_EQ(buf[strlen(c.expect) + 1], 'X') << c.src << " size " << c.size;
  }
}

TEST(StringsBounded, StrncpyLongSourceNotReadPastSize) {
  // The source need not be terminated within the copied part.
  char src[4] = {'a', 'b', 'c', 'd'};
  // With room for four bytes, three are copied and the fourth is the terminator. Taking strlen of
  // src first would run off the end of the array, so the size has to bound the reading as well as
  // the writing.
  char dst[4];
  s_strncpy(dst, src, sizeof dst);
  EXPECT_STREQ(dst, "abc");
}

// size is the total size of the destination, not the room left after dst as with the standard
// strncat. "abc" plus "def" with size 5 leaves space for four characters, hence "abcd".
struct CatCase {
  const char* dst;
  const char* src;
  size_t size;
  const char* expect;
};

TEST(StringsBounded, StrncatStaysBelowSize) {
  // The limit applies to what is already in the buffer too: "abcdef" with size 4 is cut to "abc",
  // and size 1 leaves an empty string.
  const CatCase cases[] = {
      {"abc", "def", 5, "abcd"},   {"abc", "def", 7, "abcdef"}, {"abc", "def", 100, "abcdef"},
      {"abc", "def", 4, "abc"},    {"abcdef", "x", 4, "abc"},   {"", "def", 3, "de"},
      {"abc", "", 5, "abc"},       {"abc", "def", 1, ""},
  };
  for (const auto& c : cases) {
    char buf[16];
    memset(buf, 0, sizeof buf);
    strcpy(buf, c.dst);
    EXPECT_STREQ(s_strncat(buf, c.src, c.size), c.expect)
        << c.dst << " + " << c.src << " size " << c.size;
  }
}

// Size 0 means there is no room even for a terminator, so nothing is written. This differs from
// s_strncpy, which terminates at size 0.
TEST(StringsBounded, StrncatSizeZeroLeavesDst) {
  char buf[4] = "ab";
  s_strncat(buf, "cd", 0);
  EXPECT_STREQ(buf, "ab");
}

TEST(StringsBounded, Strnlen) {
  EXPECT_EQ(s_strnlen("hello", 3), 3u);
  EXPECT_EQ(s_strnlen("hello", 10), 5u);
  EXPECT_EQ(s_strnlen("", 10), 0u);
}

TEST(StringsBounded, Strcasestr) {
  // An empty needle matches at the start of a non-empty haystack but not in an empty one. "aab"
  // with "ab" checks that the search resumes at the next character after a partial match fails:
  // 'a' fits at 0, the second 'a' does not, and the match is found at 1.
  const struct {
    const char* haystack;
    const char* needle;
    int offset;  // -1: no match
  } cases[] = {
      {"Hello World", "world", 6}, {"Hello World", "HELLO", 0}, {"abc", "", 0},
      {"", "", -1},                {"", "a", -1},                {"abc", "abcd", -1},
      {"aab", "ab", 1},            {"xyz", "q", -1},
  };
  for (const auto& c : cases) {
    // The result points into the haystack itself, so the pointers are compared, not the text.
    const char* found = s_strcasestr(c.haystack, c.needle);
    if (c.offset < 0)
      EXPECT_EQ(found, nullptr) << c.haystack << " / " << c.needle;
    else
      EXPECT_EQ(found, c.haystack + c.offset) << c.haystack << " / " << c.needle;
  }
}

// Only ASCII letters change. The byte 0xC9 is a capital letter in Latin-1, so a locale-aware
// conversion could alter it and damage text in other encodings.
TEST(StringsBounded, TolowerLeavesHighBytes) {
  char s[] = "AbC-\xC9Z";
  string_tolower(s);
  EXPECT_STREQ(s, "abc-\xC9z");
}

TEST(StringsBounded, AppendGrowsFromNull) {
  // Null counts as an empty string to start from. Each call may move the buffer, so the returned
  // pointer replaces the old one, and only the last one is freed.
  char* s = string_append(nullptr, "ab");
  s = string_append(s, "");
  s = string_append(s, "cd");
  EXPECT_EQ(take(s), "abcd");
}

TEST(StringsBounded, Isempty) {
  // n limits how much is looked at: "  a" is blank within its first two bytes but not within
  // three, and with n at 0 even "x" counts as empty.
  const struct {
    const char* s;
    size_t n;
    int expect;
  } cases[] = {
      {"", 5, 1},      {"   ", 5, 1},    {" \t\r\n", 10, 1}, {"  a", 2, 1},
      {"  a", 3, 0},   {"\xE9\xE9", 2, 1}, {"x", 0, 1},       {"x", 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isempty(c.s, c.n), c.expect) << "'" << c.s << "' " << c.n;
}

TEST(StringsBounded, Isip) {
  const struct {
    const char* s;
    int expect;
  } cases[] = {
      {"127.0.0.1", 1}, {"999.1.1.1", 1}, {"...", 1},       {"1.2.3", 0},
      {"1.2.3.4.5", 0}, {"1.2.3.a", 0},   {"", 0},          {" 1.2.3.4", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isip(c.s), c.expect) << c.s;
}

TEST(StringsBounded, Md5) {
  // 32 hexadecimal digits and the terminator.
  char out[33];
  md5_string("", out);
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
  md5_string("abc", out);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

// ---------------------------------------------------------------------------
// HTML escaping

TEST(StringsHtml, EscapesByFlags) {
  // Flags 0 replaces only the special characters by entities; newlines and spaces stay as they are
  // unless their own flags ask for markup.
  const struct {
    const char* s;
    int flags;
    const char* expect;
  } cases[] = {
      {"a<b&c", 0, "a&lt;b&amp;c"},
      {"\"x\" > y", 0, "&quot;x&quot; &gt; y"},
      {"it's", 0, "it&#39;s"},
      {"a\nb c", 0, "a\nb c"},
      {"a\nb c", HTML_BREAK_NEWLINE | HTML_NBSP, "a<br>b&nbsp;c"},
      {"a.b*c", HTML_REGEX_ESCAPE, "a\\.b\\*c"},
      {"';.?/\\[]{}()+*|$", HTML_REGEX_ESCAPE,
       "\\'\\;\\.\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\|\\$"},
      // The regular-expression escape wins over the entities it shares no
      // character with, and entities still apply.
      {"<a.b>", HTML_REGEX_ESCAPE, "&lt;a\\.b&gt;"},
      {"", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(string_to_html(c.s, c.flags, 0)), c.expect) << c.s << " " << c.flags;
}

TEST(StringsHtml, BreaksLongRuns) {
  // The length counts source characters, not output: in "ab<cd" with 3, the "<" is the third
  // character although it is written as four. A run that ends exactly at the limit still gets its
  // break, hence the trailing one after "fghij". In "abc defghij" the space is itself the first of
  // the new five, so the break follows "defg".
  const struct {
    const char* s;
    int flags;
    int linelength;
    const char* expect;
  } cases[] = {
      {"abcdefghij", 1, 5, "abcde<br>fghij<br>"},
      {"abc defghij", 1, 5, "abc defg<br>hij"},  // the space restarts the count
      {"abcdefghij", 1, 0, "abcdefghij"},
      {"abcdefghij", 1, -3, "abcdefghij"},
      {"abcdefghij", 3, 5, "abcdefghij"},  // breaking only with flags exactly 1
      {"ab<cd", 1, 3, "ab&lt;<br>cd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(string_to_html(c.s, c.flags, c.linelength)), c.expect)
        << c.s << " " << c.flags << " " << c.linelength;
}

TEST(StringsHtml, LineLengthComesFromHook) {
  // The hook is a global function pointer, so it is saved here and restored at the end. The checks
  // in between are EXPECTs, which do not leave the function, so the restore is reached even when
  // one fails.
  auto saved = html_linelength_get;
  html_linelength_get = [] { return 4; };
  // Leaving out the third argument is what makes the length come from the hook. Flags 0 ignores
  // it, and with no hook set nothing is broken.
  EXPECT_EQ(take(string_to_html("abcdefgh", 1)), "abcd<br>efgh<br>");
  EXPECT_EQ(take(string_to_html("abcdefgh", 0)), "abcdefgh");
  html_linelength_get = nullptr;
  EXPECT_EQ(take(string_to_html("abcdefgh", 1)), "abcdefgh");
  html_linelength_get = saved;
}

// ---------------------------------------------------------------------------
// Arrays of strings

TEST(StringsArray, Break) {
  // Empty parts are dropped, so "//a//b/" gives two entries. When nothing remains, the result is
  // one empty string and not an empty array, so callers can read the first entry without a check.
  // StringList treats empty parts differently.
  const struct {
    const char* s;
    char sep;
    Words expect;
  } cases[] = {
      {"//a//b/", '/', {"a", "b"}}, {"", '/', {""}},           {"///", '/', {""}},
      {"a", '/', {"a"}},            {"a,b,c", ',', {"a", "b", "c"}},
      {" a b ", ' ', {"a", "b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take_array(string_break(c.s, c.sep)), c.expect) << c.s;
}

TEST(StringsArray, LengthAndMerge) {
  EXPECT_EQ(array_length(nullptr), 0);
  // Merging nothing still hands out an empty string that has to be freed; a null would show up
  // here as "(null)".
  EXPECT_EQ(take(array_merge(nullptr, ',')), "");

  char** a = string_break("x y z", ' ');
  EXPECT_EQ(array_length(a), 3);
  EXPECT_EQ(take(array_merge(a, ',')), "x,y,z");
  array_free(a);

  // Only the end marker, the shortest array there is. It lives on the stack, so it must not go to
  // array_free.
  char* empty[] = {nullptr};
  EXPECT_EQ(array_length(empty), 0);
  EXPECT_EQ(take(array_merge(empty, ',')), "");
  array_free(nullptr);
}

TEST(StringsArray, MergeCutsEachEntry) {
  std::string big(10000, 'a');
  // The joined string is a temporary that dies at the end of this statement, so the entries must
  // be copies of its text and not pointers into it.
  char** a = string_break((big + " b").c_str(), ' ');
  std::string merged = take(array_merge(a, ':'));
  array_free(a);
  // One entry contributes at most 8191 bytes. The cut affects that entry alone: the separator and
  // the next entry follow as usual.
  EXPECT_EQ(merged, std::string(8191, 'a') + ":b");
}

TEST(StringsArray, CmdlineParse) {
  const struct {
    const char* line;
    Words expect;
  } cases[] = {
      {"prog 'x y' \"z w\" p\\ q", {"prog", "x y", "z w", "p q"}},
      {"", {}},
      {"    ", {}},
      {"  a   b  ", {"a", "b"}},
      {"\"\" a ''", {"a"}},  // an empty quoted part makes no word
      {"a\"\"b", {"ab"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"\"a\\b\"", {"a\\b"}},  // backslash is ordinary inside quotes
      {"\\\"x \\'", {"\"x", "'"}},
      {"a\\", {"a"}},        // a trailing backslash takes nothing
      {"'open quote", {"open quote"}},
      {"a\tb", {"a\tb"}},    // only spaces separate
  };
  for (const auto& c : cases)
    EXPECT_EQ(take_array(cmdline_parse(c.line)), c.expect) << c.line;
}

TEST(StringsArray, CmdlineWordsKeep255Bytes) {
  // The 45 bytes beyond the limit are dropped and do not start a word of their own, so "y" is
  // still the second word.
  std::string line = std::string(300, 'x') + " y";
  Words words = take_array(cmdline_parse(line.c_str()));
  // An ASSERT, because the lines below index into words and would read out of bounds if fewer came
  // back.
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], std::string(255, 'x'));
  EXPECT_EQ(words[1], "y");
}

// ---------------------------------------------------------------------------
// Texts for codes

TEST(StringsCodes, ReasonPhrases) {
  const struct {
    int status;
    const char* phrase;
  } cases[] = {
      // The texts the table has always had.
      {200, "OK"}, {301, "Document Moved"}, {302, "Found"}, {304, "Not Modified"},
      {400, "Bad Request"}, {401, "Authentication required"}, {403, "Forbidden"},
      {404, "Not Found"}, {407, "Authentication required"}, {500, "Internal Error"},
      {501, "Not Implemented"}, {502, "Service Temporarily Unavailable"},
      {503, "Connection Failed"},
      // Statuses a server may send that used to go out as "Unknown".
      {100, "Continue"}, {201, "Created"}, {204, "No Content"}, {206, "Partial Content"},
      {303, "See Other"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {413, "Content Too Large"}, {429, "Too Many Requests"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      // Codes without a phrase.
      {0, "Unknown"}, {306, "Unknown"}, {418, "Unknown"}, {599, "Unknown"}, {999, "Unknown"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(code_to_error(c.status), c.phrase) << c.status;
}

TEST(StringsCodes, ErrorTemplates) {
  EXPECT_STREQ(error_to_template(-4), "badauth");
  EXPECT_STREQ(error_to_template(-3), "nodns");
  EXPECT_STREQ(error_to_template(-2), "noconnect");
  EXPECT_STREQ(error_to_template(-1), "unknown");
  EXPECT_STREQ(error_to_template(0), "unknown");
}

TEST(StringsCodes, Filesize) {
  // Units step by 1024 and stop at GB, so 3 << 40 bytes, which is 3 * 1024 GB, prints as "3072.0
  // GB".
  const struct {
    uint64_t bytes;
    const char* expect;
  } cases[] = {
      {0, "0.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {uint64_t(1) << 30, "1.0 GB"},
      {uint64_t(5) << 30, "5.0 GB"},  // no 32-bit wrap
      {uint64_t(3) << 40, "3072.0 GB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(filesize(c.bytes)), c.expect) << c.bytes;
}

TEST(StringsCodes, ModeParse) {
  // The text is the ten-character form of a directory listing, whose first character is the file
  // type and adds no bits; the nine-character "rwxr-xr-x" gives 0. A lower-case 's' or 't' sets
  // both the special bit and execute, so "r-s" for the group is 02000 plus 050. In "-rwSr-Tr-x"
  // the 'S' and 'T' add nothing, which leaves 6, 4 and 5.
  const struct {
    const char* perms;
    int expect;
  } cases[] = {
      {"drwxr-sr-x", 02755}, {"-rw-r--r--", 0644}, {"-rwsr-xr-x", 04755},
      {"drwxrwxrwt", 01777}, {"----------", 0},    {"rwxr-xr-x", 0},
      {"", 0},               {"-rwSr-Tr-x", 0645},  // other letters add nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(mode_parse(c.perms), c.expect) << c.perms;
}

// ---------------------------------------------------------------------------
// Time

TEST(StringsTime, UtcTimeIsTheClock) {
  long out = 0;
  // The clock is read before and after the call, so the test holds even if the second changes in
  // between. The result is shifted by gmtoffset, so both bounds are shifted too.
  time_t before = time(nullptr);
  int now = utc_time(&out);
  time_t after = time(nullptr);
  EXPECT_EQ(out, now);
  EXPECT_GE(now, before + gmtoffset);
  EXPECT_LE(now, after + gmtoffset);
  // The output pointer is optional.
  EXPECT_GE(utc_time(nullptr), now);
}

TEST(StringsTime, TimevalDiffAndCmp) {
  // The difference is b minus a, positive when b is later. 999 microseconds apart is 0 ms, yet
  // timeval_cmp still orders the two, so a zero difference does not mean equal times.
  const struct {
    timeval a, b;
    int diff_ms;
    int cmp_sign;  // sign of timeval_cmp(a, b)
  } cases[] = {
      {{10, 0}, {10, 0}, 0, 0},
      {{10, 0}, {11, 500000}, 1500, -1},
      {{11, 500000}, {10, 0}, -1500, 1},
      {{10, 999}, {10, 1998}, 0, -1},          // truncated toward zero
      {{10, 1998}, {10, 999}, 0, 1},
      {{0, 0}, {2147, 483000}, 2147483, -1},   // exact up to 2147 seconds
      {{0, 0}, {5000000, 0}, 2147483647, -1},  // beyond the int range: clamped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeval_diff_ms(&c.a, &c.b), c.diff_ms) << c.b.tv_sec;
    // Only the sign of the comparison is relied on, so its size is reduced to -1, 0 or 1.
    int cmp = timeval_cmp(&c.a, &c.b);
    EXPECT_EQ((cmp > 0) - (cmp < 0), c.cmp_sign) << c.b.tv_sec;
  }
}

TEST(StringsTime, TimevalToString) {
  // Hours run on past 24, so 360000 seconds is "100:00:00". The fraction is cut, not rounded:
  // 129999 microseconds gives ".12".
  const struct {
    timeval t;
    const char* expect;
  } cases[] = {
      {{0, 0}, "00:00:00.00"},
      {{3661, 129999}, "01:01:01.12"},
      {{360000, 990000}, "100:00:00.99"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(timeval_to_string(&c.t)), c.expect);
}

TEST(StringsTime, Xpow) {
  EXPECT_EQ(xpow(0), 1);
  EXPECT_EQ(xpow(10), 1024);
  // The highest power of two that fits a 32-bit signed int.
  EXPECT_EQ(xpow(30), 1 << 30);
}

// Takes the full year but months from 0, as struct tm does, so mon 2 is March. The weekday is
// stored as given, with 0 for Sunday, and is not worked out from the date; seconds stay 0.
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

// Without min, has_min stays 0 and the bound covers the whole hour. An upper bound of 17 thus
// admits 17:30, while 17:00 with minutes set does not.
tm_partial bound_hm(int hour, int min = -1) {
  tm_partial b{};
  b.has_hour = 1;
  b.hour = hour;
  if (min >= 0) {
    b.has_min = 1;
    b.min = min;
  }
  return b;
}

TEST(StringsTime, AllTimeRange) {
  tm_partial weekday_from = bound_hm(8, 0), weekday_to = bound_hm(17, 0);
  // Both ends carry a weekday, 1 to 5 for Monday to Friday, on top of the hours.
  weekday_from.has_wday = weekday_to.has_wday = 1;
  weekday_from.wday = 1;
  weekday_to.wday = 5;
  // An hour range does not run over midnight: with 22 to 6, 23:00 lies above the upper hour and is
  // outside. Bounds with no field set restrict nothing.
  const struct {
    struct tm now;
    tm_partial from, to;
    bool expect;
  } cases[] = {
      {at(2024, 0, 10, 3, 17, 30), bound_hm(8), bound_hm(17), true},  // minutes not set
      {at(2024, 0, 10, 3, 17, 30), bound_hm(8), bound_hm(17, 0), false},
      {at(2024, 0, 10, 3, 7, 59), bound_hm(8), bound_hm(17), false},
      {at(2024, 0, 10, 3, 12, 0), weekday_from, weekday_to, true},
      {at(2024, 0, 13, 6, 12, 0), weekday_from, weekday_to, false},  // Saturday
      {at(2024, 0, 10, 3, 23, 0), bound_hm(22), bound_hm(6), false},  // wraps midnight
      {at(2024, 0, 10, 3, 12, 0), tm_partial{}, tm_partial{}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_alltimerange(c.now, c.from, c.to), c.expect)
        << c.now.tm_wday << " " << c.now.tm_hour << ":" << c.now.tm_min;
}

// Sets every field but the weekday, and stores the year less 1900 so that it compares directly
// with tm_year. Months count from 0 here too.
tm_partial bound_date(int year, int mon, int mday, int hour, int min) {
  tm_partial b{};
  b.has_year = b.has_month = b.has_mday = b.has_hour = b.has_min = 1;
  b.year = year - 1900;
  b.month = mon;
  b.mday = mday;
  b.hour = hour;
  b.min = min;
  return b;
}

TEST(StringsTime, AbsoluteTimeRange) {
  tm_partial from = bound_date(2024, 2, 10, 8, 30);
  tm_partial to = bound_date(2024, 5, 1, 12, 0);
  // The bounds are single moments, 10 March 2024 08:30 and 1 June 2024 12:00, both included. Hour
  // and minute matter only on the two bounding days, so 11 March 01:00 is inside although 01:00 is
  // earlier in the day than 08:30. The weekday passed to at() plays no part, as the bounds have
  // none.
  const struct {
    struct tm now;
    bool expect;
  } cases[] = {
      {at(2024, 2, 10, 0, 8, 30), true},    // exactly the lower bound
      {at(2024, 2, 10, 0, 8, 29), false},
      {at(2024, 2, 11, 0, 1, 0), true},     // a later day: hour and minute free
      {at(2024, 4, 20, 0, 23, 59), true},
      {at(2024, 5, 1, 0, 12, 0), true},     // exactly the upper bound
      {at(2024, 5, 1, 0, 12, 1), false},
      {at(2023, 11, 31, 0, 12, 0), false},
      {at(2025, 0, 1, 0, 0, 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_absolutetimerange(c.now, from, to), c.expect)
        << c.now.tm_year << "-" << c.now.tm_mon << "-" << c.now.tm_mday << " "
        << c.now.tm_hour << ":" << c.now.tm_min;
  EXPECT_TRUE(in_absolutetimerange(at(1999, 0, 1, 0, 0, 0), tm_partial{}, tm_partial{}));
}

TEST(StringsTime, HttpDateFormat) {
  EXPECT_EQ(take(http_date_format(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(take(http_date_format(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(take(http_date_format(784111777, COOKIE_DATE_FORMAT)),
            "Sun, 06-Nov-1994 08:49:37 GMT");
  // Past 2038: the clock is not cut to 32 bits on the way.
  EXPECT_EQ(take(http_date_format(4102444800)), "Fri, 01 Jan 2100 00:00:00 GMT");
}

TEST(StringsTime, HttpDateParse) {
  // Blanks after the date are accepted but any other trailing text is refused, and the text has to
  // fit the one format given. http_date_read below is stricter about blanks but tries several
  // forms.
  const struct {
    const char* text;
    const char* format;
    bool ok;
    time_t expect;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", HTTP_DATE_FORMAT, true, 784111777},
      {"Sun, 06 Nov 1994 08:49:37 GMT  ", HTTP_DATE_FORMAT, true, 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", HTTP_DATE_FORMAT, true, 0},
      {"Sun, 06-Nov-1994 08:49:37 GMT", COOKIE_DATE_FORMAT, true, 784111777},
      {"Sun, 06-Nov-94 08:49:37 GMT", "%a, %d-%b-%y %H:%M:%S GMT", true, 784111777},
      {"Sun, 06 Nov 1994 08:49:37", HTTP_DATE_FORMAT, false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", HTTP_DATE_FORMAT, false, 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", HTTP_DATE_FORMAT, false, 0},
      {"", HTTP_DATE_FORMAT, false, 0},
      {"garbage", HTTP_DATE_FORMAT, false, 0},
  };
  for (const auto& c : cases) {
    // A value that no case expects, to show that a failed parse leaves the caller's variable
    // untouched.
    time_t out = 12345;
    EXPECT_EQ(http_date_parse(c.text, &out, c.format), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.expect : 12345) << c.text;
  }
}

// The three forms of an HTTP-date and nothing else: what the cache's
// freshness rests on must not be a guess at a malformed date.
TEST(StringsTime, HttpDateReadStrict) {
  // Names are case-sensitive, numbers have fixed widths and no blank may follow. In the form
  // without a comma a one-digit day is padded with a space, so "Nov  6" passes and "Nov 6" does
  // not. Two-digit years are placed in a century: 94 is read as 1994 but 69 as 2069. 1 January
  // 2069 is a Tuesday, so the "Wednesday" case also shows that the day name is not checked against
  // the date.
  const struct {
    const char* text;
    bool ok;
    time_t expect;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
      {"Sun Nov  6 08:49:37 1994", true, 784111777},
      {"Thu Jan  1 01:00:00 2099", true, 4070912400},
      {"Wednesday, 01-Jan-69 00:00:00 GMT", true, 3124224000},
      {"Sun, 06 Nov 1994 8:49:37 GMT", false, 0},
      {"Sun,  06 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
      {"sun, 06 nov 1994 08:49:37 gmt", false, 0},
      {"Sun, 06 Nov 1994 24:49:37 GMT", false, 0},
      {"Sun, 32 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
      {"Sun Nov 6 08:49:37 1994", false, 0},
      {"Sun, 06-Nov-94 08:49:37 GMT", false, 0},
      {"", false, 0},
      {"0", false, 0},
  };
  for (const auto& c : cases) {
    time_t out = 12345;
    EXPECT_EQ(http_date_read(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.expect : 12345) << c.text;
  }
}

TEST(StringsTime, HttpDateRoundTrip) {
  // 951782400 is 29 February 2000, a leap day in a century year, and 4102444799 is the last second
  // of 2099. Both calls use their default format, so this also checks that the two defaults agree.
  for (time_t t : {time_t(0), time_t(951782400), time_t(1700000000), time_t(4102444799)}) {
    time_t back = -1;
    ASSERT_TRUE(http_date_parse(take(http_date_format(t)).c_str(), &back));
    EXPECT_EQ(back, t);
  }
}

// ---------------------------------------------------------------------------
// Lists of strings

TEST(StringsList, Parse) {
  // Each separator ends an entry, and text left after the last one makes a further entry. So "a,"
  // holds one entry, "," one empty entry and the empty text none, while empty parts in the middle
  // are kept.
  const struct {
    const char* text;
    char sep;
    Words expect;
  } cases[] = {
      {"a,,b", ',', {"a", "", "b"}},
      {"a,", ',', {"a"}},
      {"", ',', {}},
      {",", ',', {""}},
      {",a", ',', {"", "a"}},
      {" a , b ", ',', {" a ", " b "}},  // not trimmed
      {"a b", ',', {"a b"}},
  };
  for (const auto& c : cases) {
    StringList l(c.text, c.sep);
    EXPECT_EQ(Words(l.begin(), l.end()), c.expect) << c.text;
  }
}

TEST(StringsList, ParseAppends) {
  StringList l;
  EXPECT_TRUE(l.empty());
  l.parse("a,b", ',');
  l.parse("c", ',');
  EXPECT_EQ(Words(l.begin(), l.end()), (Words{"a", "b", "c"}));
}

TEST(StringsList, HasIsExact) {
  // The trailing comma adds no empty entry, which is why has("") is false below.
  StringList l("admin,Staff,", ',');
  EXPECT_TRUE(l.has("admin"));
  EXPECT_TRUE(l.has("Staff"));
  EXPECT_FALSE(l.has("staff"));
  EXPECT_FALSE(l.has(""));
  EXPECT_FALSE(l.has("admin "));
}

TEST(StringsList, DisplayAndCopy) {
  StringList l;
  char buf[32];
  // The list is empty, so these helpers work from their arguments alone. display writes the text
  // with a comma after it and returns the count without the terminator, 4 for "abc,".
  EXPECT_EQ(l.display("abc", buf), 4);
  EXPECT_STREQ(buf, "abc,");
  l.get_strlist("xyz", buf);
  EXPECT_STREQ(buf, "xyz");
  EXPECT_EQ(l.show_p("matched", "staff"), 1);
}

TEST(StringsList, Couple) {
  Couple c("a,b");
  EXPECT_EQ(c.first(), "a");
  EXPECT_EQ(c.second(), "b");
  Couple blank(",x");  // an empty first part is still a part
  EXPECT_EQ(blank.first(), "");
  EXPECT_EQ(blank.second(), "x");
  // Exactly two parts are required. "a," and "," fail because a trailing separator starts no
  // further part, so each of them holds only one.
  for (const char* bad : {"a", "a,b,c", "", "a,", ","})
    EXPECT_THROW(Couple{bad}, ConfigError) << bad;
}

}  // namespace
