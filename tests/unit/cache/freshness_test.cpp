/*
 * Checks how the cache judges a stored response's freshness and what it does with the verdict. Two
 * tables feed freshness_compute and request_demands_validation with hand-filled CACHEMAP objects
 * and a chosen clock, so those results do not depend on the real time. The FreshnessSection
 * fixture then builds a CacheSection with a memory size and one freshness rule, and stores objects
 * by opening, adding and closing them. On these it runs check_header, check, hit_open, validated
 * and clean, and reads the outcome from flags, counters and look-ups. The time until which caching
 * is paused lives outside the section, so the fixture saves and restores it around each test.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "cache/cache.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "runtime/strings.h"

namespace {

namespace fs = std::filesystem;

constexpr time_t T = 1700000000;                               // when the object was stored
// Both markers sit at the very bottom of the range, where no real offset in the tables, such as
// -3600, can be mistaken for them.
constexpr int64_t NONE = std::numeric_limits<int64_t>::min();  // the field stays 0
constexpr int64_t PAST = NONE + 1;  // set, and before the object was stored

// The formatted text is heap memory that the caller has to free, so it is copied into a string
// first.
std::string date(time_t t) {
  char* text = http_date_format(t);
  std::string s = text;
  free(text);
  return s;
}

// "{+N}" and "{-N}" in a header line stand for the HTTP date N seconds
// after or before T.
std::string with_dates(std::string text) {
  // Each pass replaces the first brace pair left. A formatted date holds no brace, so the search
  // can restart from the front and still end. stoll reads the sign too: "{+600}" becomes the date
  // of 1700000600.
  for (size_t at; (at = text.find('{')) != std::string::npos;) {
    size_t end = text.find('}', at);
    text.replace(at, end - at + 1, date(T + std::stoll(text.substr(at + 1, end - at - 1))));
  }
  return text;
}

// The caller owns the header and frees it with http_header_free. A failed parse is reported here
// but cannot end the test, because ASSERT macros need a function that returns void; a caller must
// be ready for null.
HEADER* response(const std::string& lines) {
  HEADER* h = http_header_parse_response("HTTP/1.1 200 OK\r\n" + with_dates(lines) + "\r\n");
  EXPECT_NE(h, nullptr) << lines;
  return h;
}

// The freshness rule a case runs under; "{}" in the table takes these defaults. The ages are
// seconds and lmfactor is a percentage: a document last modified 3600 s before storing counts as
// fresh for 360 s with a factor of 10.
struct Rule {
  unsigned minage = 0;
  unsigned maxage = 86400;
  unsigned validateage = 3600;
  unsigned lmfactor = 10;
};

// The expected fields are independent of one another. expires holds what the response itself
// stated, even where the rule ends freshness sooner: with maxage 60 and max-age=86400 the object
// is expired at 61 s while expires stays at 86400.
struct FreshCase {
  const char* name;
  const char* lines;  // header lines, each ended by "\r\n"
  Rule rule;
  int64_t now;  // seconds after T
  bool expired;
  bool violation;
  int64_t expires;     // seconds after T, NONE or PAST
  int64_t freshuntil;  // seconds after T or NONE
};

// Most limits are tried from both sides, as with 59 and 61 for max-age=60. Age is taken off either
// kind of lifetime: Last-Modified an hour back gives 360 s, and an Age of 60 leaves 300. With
// Last-Modified 36000 s back the heuristic reaches 3600 s, yet a validateage of 600 makes the
// object stale at 700, since nothing explicit was stated. The minage pair shares one rule of 3600
// s: a document changed 100 s before storing is expired in spite of max-age=600, one changed 7200
// s before is not.
const FreshCase FRESH_CASES[] = {
    {"max-age, within", "Cache-Control: max-age=60\r\n", {}, 59, false, false, 60, NONE},
    {"max-age, after", "Cache-Control: max-age=60\r\n", {}, 61, true, false, 60, NONE},
    {"max-age after another directive",
     "Cache-Control: public, max-age=60\r\n",
     {},
     30,
     false,
     false,
     60,
     NONE},
    {"max-age with blanks and capitals",
     "Cache-Control: private,\t MAX-AGE=60 \r\n",
     {},
     30,
     false,
     false,
     60,
     NONE},
    {"max-age read as far as it is decimal",
     "Cache-Control: max-age=60abc\r\n",
     {},
     30,
     false,
     false,
     60,
     NONE},
    // This cache is shared: s-maxage rules over max-age and Expires.
    {"s-maxage alone", "Cache-Control: s-maxage=600\r\n", {}, 10, false, false, 600, NONE},
    {"s-maxage before a longer max-age", "Cache-Control: s-maxage=1, max-age=3600\r\n", {}, 2,
     true, false, 1, NONE},
    {"s-maxage after a longer max-age", "Cache-Control: max-age=3600, s-maxage=1\r\n", {}, 2,
     true, false, 1, NONE},
    {"s-maxage over Expires", "Expires: {+3600}\r\nCache-Control: s-maxage=60\r\n", {}, 61,
     true, false, 60, NONE},
    // The Age the response arrived with counts against its lifetime.
    {"Age shortens max-age", "Age: 30\r\nCache-Control: max-age=60\r\n", {}, 29, false, false,
     30, NONE},
    {"Age shortens max-age: after", "Age: 30\r\nCache-Control: max-age=60\r\n", {}, 31, true,
     false, 30, NONE},
    {"an Age beyond max-age is stale on arrival", "Age: 7200\r\nCache-Control: max-age=3600\r\n",
     {}, 0, true, false, -3600, NONE},
    {"the first of several Age lines counts",
     "Age: 30\r\nAge: 0\r\nCache-Control: max-age=60\r\n", {}, 31, true, false, 30, NONE},
    {"an Age that is not a number is none", "Age: soon\r\nCache-Control: max-age=60\r\n", {}, 59,
     false, false, 60, NONE},
    {"Age shortens the heuristic", "Age: 60\r\nLast-Modified: {-3600}\r\n", {}, 299, false,
     false, NONE, 300},
    {"Cache-Control on two lines is one list",
     "Cache-Control: max-age=600\r\nCache-Control: no-cache\r\n", {}, 10, true, true, 600,
     NONE},
    {"Expires ahead", "Expires: {+600}\r\n", {}, 300, false, false, 600, NONE},
    {"Expires passed", "Expires: {+600}\r\n", {}, 601, true, false, 600, NONE},
    {"max-age overrides Expires",
     "Expires: {+6000}\r\nCache-Control: max-age=60\r\n",
     {},
     120,
     true,
     false,
     60,
     NONE},
    {"two Expires lines lie in the past", "Expires: {+600}\r\nExpires: {+600}\r\n", {}, 10, true,
     false, PAST, NONE},
    {"an Expires with a one-digit hour lies in the past",
     "Expires: Thu, 01 Jan 2099 1:00:00 GMT\r\n", {}, 10, true, false, PAST, NONE},
    {"an Expires with a stray space lies in the past",
     "Expires: Thu,  01 Jan 2099 01:00:00 GMT\r\n", {}, 10, true, false, PAST, NONE},
    {"an unparseable Expires lies in the past",
     "Expires: soon\r\n",
     {},
     1,
     true,
     false,
     PAST,
     NONE},
    {"Last-Modified an hour back, lmfactor 10: 360 s",
     "Last-Modified: {-3600}\r\n",
     {},
     359,
     false,
     false,
     NONE,
     360},
    {"Last-Modified an hour back, lmfactor 10: stale after",
     "Last-Modified: {-3600}\r\n",
     {},
     361,
     true,
     false,
     NONE,
     360},
    {"Last-Modified after storing gives no heuristic",
     "Last-Modified: {+100}\r\n",
     {},
     10,
     true,
     false,
     NONE,
     NONE},
    {"minage: modified too recently",
     "Last-Modified: {-100}\r\nCache-Control: max-age=600\r\n",
     {3600, 86400, 3600, 10},
     10,
     true,
     false,
     600,
     10},
    {"minage: modified long enough ago",
     "Last-Modified: {-7200}\r\nCache-Control: max-age=600\r\n",
     {3600, 86400, 3600, 10},
     10,
     false,
     false,
     600,
     720},
    {"maxage caps max-age: within",
     "Cache-Control: max-age=86400\r\n",
     {0, 60, 3600, 10},
     59,
     false,
     false,
     86400,
     NONE},
    {"maxage caps max-age: after",
     "Cache-Control: max-age=86400\r\n",
     {0, 60, 3600, 10},
     61,
     true,
     false,
     86400,
     NONE},
    {"validateage without explicit expiry",
     "Last-Modified: {-36000}\r\n",
     {0, 86400, 600, 10},
     700,
     true,
     false,
     NONE,
     3600},
    {"validateage does not apply with explicit expiry",
     "Cache-Control: max-age=3600\r\n",
     {0, 86400, 600, 10},
     700,
     false,
     false,
     3600,
     NONE},
    {"nothing to go by", "", {}, 0, true, false, NONE, NONE},
    {"no-cache", "Cache-Control: no-cache, max-age=600\r\n", {}, 10, true, true, 600, NONE},
    {"no-store", "Cache-Control: No-Store\r\n", {}, 10, true, true, NONE, NONE},
    {"must-revalidate",
     "Cache-Control: must-revalidate, max-age=600\r\n",
     {},
     10,
     true,
     false,
     600,
     NONE},
};

class FreshnessCompute : public ::testing::TestWithParam<FreshCase> {};

// Runs one row: the rule goes into the object, the header lines are parsed, and the clock is set
// to T plus the row's offset.
TEST_P(FreshnessCompute, Table) {
  const FreshCase& c = GetParam();
  HEADER* stored = response(c.lines);
  ASSERT_NE(stored, nullptr);
  CACHEMAP obj;
  obj.mtime = T;
  obj.minage = c.rule.minage;
  obj.maxage = c.rule.maxage;
  obj.validateage = c.rule.validateage;
  obj.lmfactor = c.rule.lmfactor;
  // The result is a value of its own, so the header can be freed before the fields are compared.
  Freshness f = freshness_compute(stored, &obj, T + c.now);
  http_header_free(stored);
  EXPECT_EQ(f.expired, c.expired);
  EXPECT_EQ(f.violation, c.violation);
  // NONE and PAST are markers and not offsets, so they are handled before T is added. For PAST the
  // exact time is left open: it has to be set, which 0 would not be, and lie before T.
  if (c.expires == NONE)
    EXPECT_EQ(f.expires, 0);
  else if (c.expires == PAST)
    EXPECT_TRUE(f.expires != 0 && f.expires < T) << f.expires;
  else
    EXPECT_EQ(f.expires, T + c.expires);
  if (c.freshuntil == NONE)
    EXPECT_EQ(f.freshuntil, 0);
  else
    EXPECT_EQ(f.freshuntil, T + c.freshuntil);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "max-age,
// within" becomes "max_age__within". Names must still differ after this replacement, or the suite
// cannot be registered. The cast is needed because isalnum is undefined for negative char values.
std::string case_name(const char* text) {
  std::string name;
  for (const char* p = text; *p != '\0'; p++)
    name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Freshness, FreshnessCompute, ::testing::ValuesIn(FRESH_CASES),
                         [](const auto& info) { return case_name(info.param.name); });

TEST(FreshnessHeuristic, AFarPastLastModifiedDoesNotWrap) {
  const char* far = "Mon, 01 Jan 1000 00:00:00 GMT";
  time_t lm = 0;
  // The parsed time is used in the expectation, so both sides start from the same second.
  ASSERT_TRUE(http_date_parse(far, &lm));
  HEADER* stored = response(std::string("Last-Modified: ") + far + "\r\n");
  CACHEMAP obj;
  obj.mtime = T;
  // Both limits are lifted out of the way. The clock stands 100000 s after storing, and a smaller
  // limit could expire the object whatever the heuristic says.
  obj.maxage = obj.validateage = UINT_MAX;
  obj.lmfactor = UINT_MAX;
  Freshness f = freshness_compute(stored, &obj, T + 100000);
  http_header_free(stored);
  // The product of age and factor is beyond 64 bits; the result is not.
  const __int128 expected =
      static_cast<__int128>(T) + (static_cast<__int128>(T) - lm) * UINT_MAX / 100;
  // Makes sure the expected value fits time_t, since the cast below would otherwise cut it off and
  // compare the wrong number.
  ASSERT_LT(expected, static_cast<__int128>(std::numeric_limits<time_t>::max()));
  EXPECT_EQ(f.freshuntil, static_cast<time_t>(expected));
  EXPECT_FALSE(f.expired);
}

// The max-age does not fit in 64 bits. The expiry has to stop at the largest time_t; a sum that
// wrapped would land in the past and make the object expired.
TEST(FreshnessHeuristic, AnExpiryBeyondTheClockIsHeldAtItsEnd) {
  HEADER* stored = response("Cache-Control: max-age=99999999999999999999999\r\n");
  CACHEMAP obj;
  obj.mtime = T;
  obj.maxage = obj.validateage = UINT_MAX;
  Freshness f = freshness_compute(stored, &obj, T + 10);
  http_header_free(stored);
  EXPECT_EQ(f.expires, std::numeric_limits<time_t>::max());
  EXPECT_FALSE(f.expired);
}

// --- request_demands_validation ---------------------------------------------

constexpr int64_t AGE = 600;  // now - mtime in every case

// expired is an input here and is not worked out from the two times, so a row states the verdict
// that freshness_compute would have reached beforehand.
struct DemandCase {
  const char* name;
  const char* cache_control;  // nullptr: none
  bool expired;
  int64_t expires;     // seconds after now, or NONE
  int64_t freshuntil;  // seconds after now, or NONE
  bool validate;
};

// The age is 600 in each row, so max-age=599 asks for validation and max-age=600 does not.
// min-fresh=600 needs that much life left: 300 s is too little, 900 s is enough. max-stale works
// the other way: 600 s past the expiry is covered by 3600 but not by 60, and with neither time set
// there is nothing to measure from. no-cache and max-stale act in the order written, so the later
// one decides.
const DemandCase DEMAND_CASES[] = {
    {"none, fresh", nullptr, false, 300, NONE, false},
    {"none, expired", nullptr, true, -300, NONE, true},
    {"no-cache on a fresh object", "no-cache", false, 300, NONE, true},
    {"no-store on a fresh object", "no-store", false, 300, NONE, true},
    {"max-age below the age", "max-age=599", false, 300, NONE, true},
    {"max-age at the age", "max-age=600", false, 300, NONE, false},
    {"a negative max-age", "max-age=-1", false, 300, NONE, true},
    {"min-fresh beyond Expires", "min-fresh=600", false, 300, NONE, true},
    {"min-fresh within Expires", "min-fresh=600", false, 900, NONE, false},
    {"min-fresh beyond the heuristic", "min-fresh=600", false, NONE, 300, true},
    {"min-fresh within the heuristic", "min-fresh=600", false, NONE, 900, false},
    {"max-stale 3600, Expires 10 minutes past", "max-stale=3600", true, -600, NONE, false},
    {"max-stale 60, Expires 10 minutes past", "max-stale=60", true, -600, NONE, true},
    {"max-stale 3600, heuristic 10 minutes past", "max-stale=3600", true, NONE, -600, false},
    {"max-stale without any expiry", "max-stale=3600", true, NONE, NONE, true},
    {"max-stale without a value is ignored", "max-stale", true, -600, NONE, true},
    {"a later max-stale overrides no-cache", "no-cache, max-stale=3600", true, -600, NONE, false},
    {"a later no-cache overrides max-stale", "max-stale=3600, no-cache", true, -600, NONE, true},
    {"blanks and capitals", " \tMAX-STALE=3600\t , Foo", true, -600, NONE, false},
};

class RequestDemands : public ::testing::TestWithParam<DemandCase> {};

TEST_P(RequestDemands, Table) {
  const DemandCase& c = GetParam();
  const time_t now = T + AGE;
  CACHEMAP obj;
  obj.mtime = T;
  // Zero is how the object says that a time is not set, so NONE must become 0 and must not be
  // added to now.
  obj.expires = c.expires == NONE ? 0 : now + c.expires;
  obj.freshuntil = c.freshuntil == NONE ? 0 : now + c.freshuntil;
  EXPECT_EQ(request_demands_validation(c.cache_control, &obj, c.expired, now), c.validate);
}

INSTANTIATE_TEST_SUITE_P(Freshness, RequestDemands, ::testing::ValuesIn(DEMAND_CASES),
                         [](const auto& info) { return case_name(info.param.name); });

// --- The section: check_header, check, validated, clean ---------------------

std::string head(const std::string& lines) {
  // The lines passed in each carry their own line end, so the last "\r\n" forms the empty line
  // that closes the header. With no lines given, the result is still a complete header.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + lines + "\r\n";
}

// Gives each test a cache section with 64M of memory, one freshness rule and no disk store. Tests
// that need a store add it themselves, set root_ and call update() again.
class FreshnessSection : public ::testing::Test {
 protected:
  void SetUp() override {
    // This time is not part of cache_ and would carry over into later tests. Setting it 1000 s
    // back means that no caching pause is in force at the start, and TearDown puts the old value
    // back.
    saved_next_cache_ = next_cache_get();
    next_cache_set(cache_now() - 1000);
    cache_.globals.at(2).load_text("64M");
    conn_ = connection_new();
    item_add(1, {{5, "86400"}, {6, "3600"}});  // a freshness rule for everybody
    // Items only take effect with update(); the disk tests likewise find their store in
    // cache_.stores after calling it.
    cache_.update();
  }

  void TearDown() override {
    connection_free(conn_);
    next_cache_set(saved_next_cache_);
    // root_ is filled only by tests that made a directory, so remove_all is not called with an
    // empty path.
    if (!root_.empty())
      fs::remove_all(root_);
  }

  // Appends an item to a subsection and loads its fields from text, by field index. Fields not
  // named keep what the Item constructor gave them, and update() has to follow.
  void item_add(size_t subsection, const std::map<int, std::string>& values) {
    Subsection& sub = cache_.subsections.at(subsection);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : values)
      sub.items.back().fields.at(index).load_text(text);
  }

  // Takes an object through a writer's whole life: open with a header, add the body, close. The
  // test gets no reference along with the pointer, so a sweep may drop the object and leave the
  // pointer dangling. Tests that sweep therefore look objects up by key again, hold them open, or
  // use those that are expected to stay.
  CACHEMAP* store_object(const std::string& key, const std::string& lines, size_t body_size,
                         unsigned flags = CACHE_WRITING) {
    const std::string h = head(lines);
    CACHEMAP* obj = cache_.cache_open(conn_, key.c_str(), h.c_str(), flags);
    EXPECT_NE(obj, nullptr) << key;
    if (obj == nullptr)
      return nullptr;
    const std::string body(body_size, 'b');
    EXPECT_EQ(cache_.add(obj, body.data(), body.size()), static_cast<int64_t>(body.size()));
    cache_.cache_close(obj, true);
    // The key is looked up again after the close, so the test works with what the index holds, and
    // gets null if the object did not stay.
    return cache_.find_unlocked(key.c_str());
  }

  // Members are built in this order and destroyed in reverse, so the definition exists before
  // cache_ is constructed and outlives it.
  ShippedDefinition definition_;
  CacheSection cache_;
  CONNECTION_T* conn_ = nullptr;
  std::string root_;
  time_t saved_next_cache_ = 0;
};

// The same object is checked twice with different headers. The second pass shows that flags set by
// no-cache are taken away again and do not just pile up.
TEST_F(FreshnessSection, CheckHeaderSetsAndClearsTheFlags) {
  CACHEMAP obj;
  // The object counts as stored just now, so max-age=600 in the second header is still running
  // when check_header judges it.
  obj.mtime = cache_now();
  obj.maxage = 86400;
  obj.validateage = 3600;
  // The facts are read whenever the header is parsed into the object.
  obj.header = response("Transfer-Encoding: chunked\r\nCache-Control: no-cache\r\n");
  obj.facts = stored_facts_read(obj.header);
  ASSERT_EQ(obj.header->chunked, 1);
  cache_.check_header(&obj);
  EXPECT_EQ(obj.flags & (CACHE_EXPIRED | CACHE_VIOLATION), CACHE_EXPIRED | CACHE_VIOLATION);
  EXPECT_EQ(obj.header->chunked, 0);
  // The test owns the header of this local object, so it frees the old one before putting the next
  // in place.
  http_header_free(obj.header);
  obj.header = response("Cache-Control: max-age=600\r\nLast-Modified: {-3600}\r\n");
  obj.facts = stored_facts_read(obj.header);
  cache_.check_header(&obj);
  EXPECT_EQ(obj.flags & (CACHE_EXPIRED | CACHE_VIOLATION), 0u);
  EXPECT_EQ(obj.expires, obj.mtime + 600);
  EXPECT_EQ(obj.lastmodified, T - 3600);
  http_header_free(obj.header);
  obj.header = nullptr;
}

// One stored response, one request for it, and whether that request must lead to a revalidation.
// flags lets a case store its object as prefetched.
struct CheckCase {
  const char* name;
  std::string stored;  // the stored response's extra lines
  unsigned flags;      // of the writer's open
  const char* request_cache_control;
  bool validate;
};

// In the prefetched case the client's no-cache does not force a revalidation, though it does for
// an ordinary object. The large max-stale reaches from the 2015 expiry, 1420070400, to 3420070400,
// which is in the year 2078, so it covers the staleness whenever the test runs before then.
const std::vector<CheckCase> CHECK_CASES = {
    {"fresh", "Cache-Control: max-age=600\r\n", CACHE_WRITING, nullptr, false},
    {"fresh, request no-cache", "Cache-Control: max-age=600\r\n", CACHE_WRITING, "no-cache", true},
    {"prefetched, request no-cache", "Cache-Control: max-age=600\r\n",
     CACHE_WRITING | CACHE_PREFETCHED, "no-cache", false},
    {"expired", "Expires: Thu, 01 Jan 2015 00:00:00 GMT\r\n", CACHE_WRITING, nullptr, true},
    {"expired, request max-stale covering it", "Expires: Thu, 01 Jan 2015 00:00:00 GMT\r\n",
     CACHE_WRITING, "max-stale=2000000000", false},
    // The origin's demand outranks the client's tolerance.
    {"must-revalidate, request max-stale",
     "Expires: Thu, 01 Jan 2015 00:00:00 GMT\r\nCache-Control: must-revalidate\r\n", CACHE_WRITING,
     "max-stale=2000000000", true},
};

// The request of case k, for its own URL on host.
HEADER* check_request(const std::string& host, size_t k, const CheckCase& c) {
  // The case number in the path gives each case an object of its own, so none finds the flags that
  // an earlier one left.
  std::string line = "GET http://" + host + "/case" + std::to_string(k) + " HTTP/1.1\r\n";
  if (c.request_cache_control != nullptr)
    line += std::string("Cache-Control: ") + c.request_cache_control + "\r\n";
  return http_header_parse_request(line + "\r\n");
}

TEST_F(FreshnessSection, CheckDecidesRevalidation) {
  for (size_t k = 0; k < CHECK_CASES.size(); k++) {
    const CheckCase& c = CHECK_CASES[k];
    SCOPED_TRACE(c.name);
    HEADER* request = check_request("check.test", k, c);
    ASSERT_NE(request, nullptr);
    // The key is the URL as the request parser left it, so the object is stored under the name
    // that check will look for.
    CACHEMAP* obj = store_object(request->url, c.stored, 10, c.flags);
    ASSERT_NE(obj, nullptr);
    cache_.check(request);
    http_header_free(request);
    EXPECT_EQ((obj->flags & CACHE_VALIDATE) != 0, c.validate);
    // check has to give back whatever reference it takes; one left over would keep the object from
    // ever being swept.
    EXPECT_EQ(obj->refcount, 0);
  }
}

// A client's hit takes one open: it decides as check does, and hands back
// what the answer needs; an offline request is never sent to revalidate.
TEST_F(FreshnessSection, HitOpenDecidesAsCheckAndReadsTheView) {
  for (size_t k = 0; k < CHECK_CASES.size(); k++) {
    const CheckCase& c = CHECK_CASES[k];
    SCOPED_TRACE(c.name);
    conn_->header = check_request("hit.test", k, c);
    ASSERT_NE(conn_->header, nullptr);
    CACHEMAP* obj = store_object(conn_->header->url, c.stored + "ETag: \"v1\"\r\n", 10, c.flags);
    ASSERT_NE(obj, nullptr);
    char* stored = cache_.header_text(obj);
    // The offline pass comes first, before the plain pass can set CACHE_VALIDATE on the same
    // object.
    for (unsigned flags : {unsigned{CACHE_OFFLINE}, 0u}) {
      CacheHit hit;
      // The old text has to be gone after the call even when no validation is due, so hit_open
      // must write etag in both cases.
      hit.etag = "left over";
      ASSERT_EQ(cache_.hit_open(conn_, flags, &hit), obj);
      const bool validate = flags == 0 && c.validate;
      EXPECT_EQ((obj->flags & CACHE_VALIDATE) != 0, validate);
      EXPECT_EQ(hit.flags, obj->flags);
      EXPECT_EQ(hit.etag, validate ? "\"v1\"" : "");
      EXPECT_EQ(hit.header, stored);
      EXPECT_TRUE(hit.whole);
      EXPECT_EQ(hit.mtime, obj->mtime);
      // Each successful hit_open holds a reference. It is returned here, and the count must be
      // back at 0 after both passes.
      cache_.cache_close(obj, false);
    }
    EXPECT_EQ(obj->refcount, 0);
    free(stored);
    http_header_free(conn_->header);
    // The connection lives on until TearDown, so it must not keep a pointer to the freed header.
    conn_->header = nullptr;
  }
}

TEST_F(FreshnessSection, ValidatedEndsTheRevalidation) {
  CACHEMAP* obj = store_object("http://v.test:80/x", "Cache-Control: max-age=600\r\n", 10);
  ASSERT_NE(obj, nullptr);
  obj->flags |= CACHE_VALIDATE;
  // Old times make the change visible. The clock is read before the call, so the new mtime may
  // equal that reading but not lie before it.
  obj->mtime = obj->atime = 1000;
  const time_t before = cache_now();
  cache_.validated(obj);
  EXPECT_EQ(obj->flags & CACHE_VALIDATE, 0u);
  EXPECT_GE(obj->mtime, before);
  EXPECT_EQ(obj->atime, obj->mtime);
}

// Five idle objects, one of them opened again, and two throw-away buffers go through one sweep.
// What remains is the object in use and the buffer that is still young.
TEST_F(FreshnessSection, ASweepDropsIdleMemoryObjectsAndSparesUsedOnes) {
  for (int i = 0; i < 5; i++)
    store_object("http://m.test:80/" + std::to_string(i), "", 1000);
  // Opening with no header and no flags is a reader's open. Its reference is what protects object
  // 0 from the sweep.
  CACHEMAP* held = cache_.cache_open(conn_, "http://m.test:80/0", nullptr, 0);
  ASSERT_NE(held, nullptr);
  CACHEMAP* young =
      store_object("http://m.test:80/buffer", "", 10, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
  CACHEMAP* old = store_object("http://m.test:80/old-buffer", "", 10,
                               CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
  ASSERT_NE(young, nullptr);
  ASSERT_NE(old, nullptr);
  old->mtime = cache_now() - 61;
  // A last sweep at time 0 is long enough ago for clean to do its work at once and not put it off.
  cache_.lastclean = 0;
  cache_.cleanstate = 1;
  cache_.clean();
  EXPECT_FALSE(cache_.cleaning);
  EXPECT_EQ(cache_.cleanstate, 0);
  EXPECT_NE(cache_.find_unlocked("http://m.test:80/0"), nullptr);
  for (int i = 1; i < 5; i++)
    EXPECT_EQ(cache_.find_unlocked(("http://m.test:80/" + std::to_string(i)).c_str()), nullptr);
  // A throw-away buffer leaves only once it is over a minute old.
  EXPECT_NE(cache_.find_unlocked("http://m.test:80/buffer"), nullptr);
  EXPECT_EQ(cache_.find_unlocked("http://m.test:80/old-buffer"), nullptr);
  // The counters must match the two survivors exactly, so each dropped object has to be subtracted
  // once.
  EXPECT_EQ(cache_.memobjects, 2);
  EXPECT_EQ(cache_.membytes, held->size + young->size);
  cache_.cache_close(held, false);
}

// With the last sweep just done, clean drops nothing. It moves cleanstate from 0 to 1 and pauses
// caching for 30 + 120 seconds.
TEST_F(FreshnessSection, ASweepTooSoonOnlyPausesCachingOnce) {
  store_object("http://p.test:80/x", "", 100);
  const time_t now = cache_now();
  cache_.lastclean = now;
  cache_.cleanstate = 0;
  cache_.clean();
  EXPECT_EQ(cache_.cleanstate, 1);
  EXPECT_EQ(next_cache_get(), now + 30 + 120);
  EXPECT_NE(cache_.find_unlocked("http://p.test:80/x"), nullptr);
  // The value 5 is a mark: the second call finds cleanstate at 1 already and must leave the pause
  // as it is.
  next_cache_set(5);
  cache_.clean();
  EXPECT_EQ(cache_.cleanstate, 1);
  EXPECT_EQ(next_cache_get(), 5);
}

// The section is empty, so a sweep that is due can free nothing. It still records that it ran and
// pauses caching. The pause is checked against clock readings from both sides of the call, since
// the second may change in between.
TEST_F(FreshnessSection, ASweepWithNothingToCleanPausesCaching) {
  cache_.lastclean = 0;
  cache_.cleanstate = 0;
  next_cache_set(0);
  const time_t before = cache_now();
  cache_.clean();
  EXPECT_GE(next_cache_get(), before + 30 + 120);
  EXPECT_LE(next_cache_get(), cache_now() + 30 + 120);
  EXPECT_EQ(cache_.cleanstate, 0);
  EXPECT_NE(cache_.lastclean, 0);
}

// The memory size is 1000 bytes while an open object holds 5000. The sweep can drop the idle
// object but not the one in use, so memory stays short, caching is paused and cleanstate becomes
// 2.
TEST_F(FreshnessSection, MemoryStillShortAfterASweepPausesCaching) {
  cache_.globals.at(2).load_text("1000");
  cache_.globals.at(3).load_text("100");
  store_object("http://s.test:80/idle", "", 10);
  CACHEMAP* held = cache_.cache_open(conn_, "http://s.test:80/x", head("").c_str(), CACHE_WRITING);
  ASSERT_NE(held, nullptr);
  const std::string body(5000, 'x');
  cache_.add(held, body.data(), body.size());
  cache_.lastclean = 0;
  // The sweep reads the clock between these two, however long it takes.
  const time_t before = cache_now();
  cache_.clean();
  const time_t after = cache_now();
  EXPECT_EQ(cache_.cleanstate, 2);
  EXPECT_EQ(cache_.find_unlocked("http://s.test:80/idle"), nullptr);
  EXPECT_GE(next_cache_get(), before + 30 + 120);
  EXPECT_LE(next_cache_get(), after + 30 + 120);
  // The object is closed only after the checks, because its reference is what kept the memory
  // short.
  cache_.cache_close(held, true);
}

// Both the memory size and the store size are 0. An integer division by either would end the
// process, so reaching the last line is a large part of the test.
TEST_F(FreshnessSection, NoSizeDividesByZero) {
  cache_.globals.at(2).load_text("0");
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a literal.
  char templ[] = "/tmp/kestrune-fresh-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  root_ = templ;
  item_add(0, {{3, root_}, {4, "0"}});
  cache_.update();
  // A store of size 0 that claims to hold bytes is the case in which a fill percentage would
  // divide by zero.
  cache_.stores.front().bytes = 12345;
  cache_.lastclean = 0;
  store_object("http://z.test:80/x", "", 100);
  cache_.clean();
  // The first sweep was due and ran in full; this one comes too soon, so the other branch of clean
  // meets the zero sizes as well.
  cache_.lastclean = cache_now();
  cache_.cleanstate = 0;
  cache_.clean();
  EXPECT_EQ(cache_.cleanstate, 1);
}

// Twelve objects of 1000000 bytes overfill a store of 5M. The sweep frees at least 10000000 bytes,
// though the configured extra is just a tenth of that, so about ten of the twelve go.
TEST_F(FreshnessSection, AStoreOverItsSizeFreesItsOldestObjects) {
  char templ[] = "/tmp/kestrune-fresh-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  root_ = templ;
  // Over its size, with a free extra below the least a sweep frees.
  item_add(0, {{3, root_}, {4, "5M"}, {5, "1000000"}});
  cache_.update();
  const int count = 12;
  std::vector<std::string> keys;
  for (int i = 0; i < count; i++) {
    keys.push_back("http://d.test:80/" + std::to_string(i));
    CACHEMAP* obj = store_object(keys.back(), "", 1000000);
    ASSERT_NE(obj, nullptr);
    ASSERT_NE(obj->flags & CACHE_DISK, 0u);
    // The objects are written within moments of each other, so distinct access times are set by
    // hand to fix the order in which they are dropped.
    obj->atime = 1000 + i;  // the first is the oldest
  }
  Store& store = cache_.stores.front();
  const uint64_t before = store.bytes;
  ASSERT_GT(before, store.size);
  cache_.lastclean = 0;
  cache_.clean();
  EXPECT_GE(before - store.bytes, 10000000u);
  // The oldest went; the newest stayed on disk, and in memory too, which
  // holds far less than half its size.
  EXPECT_EQ(cache_.find_unlocked(keys.front().c_str()), nullptr);
  CACHEMAP* newest = cache_.find_unlocked(keys.back().c_str());
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->flags & (CACHE_DISK | CACHE_MEM), CACHE_DISK | CACHE_MEM);
  // The store keeps its own count of entries. It is compared with a walk over the index, so an
  // object dropped from one but not the other would show.
  int left = 0;
  cache_.for_each_object([&](CACHEMAP*) { left++; });
  EXPECT_EQ(store.entries, left);
  EXPECT_FALSE(store.diskfull);
}

TEST_F(FreshnessSection, ASweepKeepsTheMappingsReadLastUpToHalfTheMemory) {
  char templ[] = "/tmp/kestrune-fresh-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  root_ = templ;
  // The disk is far larger than the 1.2 MB stored, so only the shortage of memory drives this
  // sweep.
  item_add(0, {{3, root_}, {4, "1G"}});
  cache_.update();
  std::vector<CACHEMAP*> objects;  // the first read longest ago
  for (int i = 0; i < 4; i++) {
    objects.push_back(store_object("http://k.test:80/" + std::to_string(i), "", 300000));
    ASSERT_NE(objects.back(), nullptr);
    ASSERT_EQ(objects.back()->flags & (CACHE_DISK | CACHE_MEM), CACHE_DISK | CACHE_MEM);
    objects.back()->atime = 1000 + i;
  }
  // 1.2 MB mapped in a memory of 1 MB: the sweep unmaps the oldest until
  // at most 500 KB are left.
  cache_.globals.at(2).load_text("1M");
  // The memory is cut down after the objects are stored. With the fixture's 64M they were all
  // mapped, as the assertion in the loop made sure.
  cache_.globals.at(3).load_text("0");
  cache_.lastclean = 0;
  cache_.clean();
  // Two mappings would still take 600000 bytes, more than half of the memory, so three have to go
  // and one of 300000 stays. Unmapping clears CACHE_MEM alone: the objects remain on disk and in
  // the index, so the saved pointers are still good.
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(objects[i]->flags & (CACHE_DISK | CACHE_MEM), i < 3 ? CACHE_DISK : CACHE_DISK | CACHE_MEM)
        << i;
  EXPECT_EQ(cache_.membytes, objects[3]->size);
  EXPECT_EQ(cache_.memobjects, 1);
}

}  // namespace
