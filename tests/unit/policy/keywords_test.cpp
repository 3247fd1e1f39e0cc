/*
 * Tests the keyword filter: which table entries add to a response's score, when the body has to be
 * buffered, and when the total blocks the response. The fixture builds a section and a connection
 * with parsed headers; a test adds entries, sets the content type and the body, and then calls the
 * section or the callbacks it registers. The callbacks take no section argument, so the fixture
 * also sets the global keyword_section. Added items are followed by update() under the write guard
 * before a check runs.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "cache/cache.h"
#include "config/processors.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/processing.h"
#include "engine/http/urlcommand.h"
#include "policy/keywords.h"
#include "runtime/filebuf.h"
#include "runtime/mem.h"

namespace {

using Values = std::map<int, std::string>;

class KeywordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    section_ = std::make_unique<KeywordSection>();
    keyword_section = section_.get();
    // Global 0 is the filter's switch. With "false" here, check and check_match give 0 whatever
    // the entries say.
    section_->globals.at(0).load_text("true");
    conn_ = connection_new();
    conn_->header = http_header_parse_request("GET http://host.test/page HTTP/1.1\r\n\r\n");
    content_type("text/html; charset=utf-8");
  }
  void TearDown() override {
    http_header_free(conn_->header);
    http_header_free(conn_->rheader);
    // The headers and the URL command are reached through conn_, so they have to go before the
    // connection does.
    url_command_free(conn_->url_command);
    connection_free(conn_);
    section_.reset();
  }

  // Replaces the response header, so a test can change the type halfway. A null type leaves the
  // header line out, which is a different case from an empty value.
  void content_type(const char* type) {
    http_header_free(conn_->rheader);
    std::string block = "HTTP/1.1 200 OK\r\n";
    if (type != nullptr)
      block += std::string("Content-Type: ") + type + "\r\n";
    conn_->rheader = http_header_parse_response((block + "\r\n").c_str());
    // In a helper this ends only the helper; the calling test runs on with the failure recorded.
    ASSERT_NE(conn_->rheader, nullptr);
  }

  // An entry with the definition's defaults changed by `values`.
  void entry(const Values& values) {
    Subsection& sub = section_->subsections.at(0);
    // Fields that values does not name keep their defaults. WORD_10 gives just a pattern and a
    // score, so its default content-type pattern still decides whether it applies.
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : values)
      sub.items.back().fields.at(index).load_text(text);
    // The write lock is held until entry returns, so a test can go straight on to a check.
    SectionWriteGuard guard(*section_);
    section_->update();
  }

  // The size is passed along with the data, so NUL bytes in the body do not cut it short.
  void body(const std::string& bytes) {
    body_ = std::make_unique<Filebuf>();
    body_->Add(bytes.data(), bytes.size());
  }

  // Declared first, so the definition is in place before the section is built and is destroyed
  // after it.
  ShippedDefinition definition_;
  std::unique_ptr<KeywordSection> section_;
  std::unique_ptr<Filebuf> body_;
  CONNECTION_T* conn_ = nullptr;
};

// ---------------------------------------------------------------------------
// The sum over a table

struct SumCase {
  const char* what;
  std::vector<Values> entries;
  const char* content_type;  // null: the response has none
  std::string body;
  const char* profiles;
  int expect;
};

class KeywordSum : public KeywordTest, public ::testing::WithParamInterface<SumCase> {};

TEST_P(KeywordSum, Scores) {
  const SumCase& c = GetParam();
  for (const Values& v : c.entries)
    entry(v);
  content_type(c.content_type);
  conn_->profiles = StringList(c.profiles, ',');
  body(c.body);
  EXPECT_EQ(section_->check(conn_, body_.get()), c.expect) << c.what;
  // The body is left as it was, in content and size.
  ASSERT_EQ(body_->size, c.body.size()) << c.what;
  // The size was asserted above, so memcmp cannot run past the shorter buffer. An empty body has
  // nothing to compare.
  if (!c.body.empty()) {
    EXPECT_EQ(memcmp(body_->data, c.body.data(), c.body.size()), 0) << c.what;
  }
}

const Values WORD_10 = {{Keyword::PATTERN, "casino"}, {Keyword::SCORE, "10"}};
const Values WORD_5 = {{Keyword::PATTERN, "poker"}, {Keyword::SCORE, "5"}};
const Values MINUS_7 = {{Keyword::PATTERN, "news"}, {Keyword::SCORE, "-7"}};
// The length is given because a plain literal would end at the first NUL and leave an empty
// string: 2 NULs, "binary", a NUL, "casino" and a NUL make 16.
const std::string NUL_BODY("\0\0binary\0casino\0", 16);

// An entry adds its score once however often its word occurs: "casino casino poker" gives 10 + 5 =
// 15, not 25. Case is ignored, and a pattern that is empty or does not compile sets no condition.
// In the last row 2147483647 is added twice, which would overflow an int, so the sum stays at
// INT_MAX.
INSTANTIATE_TEST_SUITE_P(
    Table, KeywordSum,
    ::testing::Values(
        SumCase{"no entries", {}, "text/html", "casino", "", 0},
        SumCase{"one match", {WORD_10}, "text/html", "a Casino here", "", 10},
        SumCase{"every matching entry counts once", {WORD_10, WORD_5}, "text/html",
                "casino casino poker", "", 15},
        SumCase{"negative scores lower the total", {WORD_10, MINUS_7}, "text/html",
                "casino news", "", 3},
        SumCase{"a total of zero", {WORD_10, {{Keyword::PATTERN, "x"}, {Keyword::SCORE, "-10"}}},
                "text/html", "casino x", "", 0},
        SumCase{"no match", {WORD_10}, "text/html", "nothing", "", 0},
        SumCase{"keyword behind NUL bytes", {WORD_10}, "text/html", NUL_BODY, "", 10},
        SumCase{"empty body", {WORD_10}, "text/html", "", "", 0},
        SumCase{"content type not text", {WORD_10}, "image/png", "casino", "", 0},
        SumCase{"no content type against ^text/", {WORD_10}, nullptr, "casino", "", 0},
        SumCase{"no content-type pattern, no content type",
                {{{Keyword::CONTENT_TYPE, ""}, {Keyword::PATTERN, "casino"},
                  {Keyword::SCORE, "4"}}},
                nullptr, "casino", "", 4},
        SumCase{"content-type pattern sees parameters",
                {{{Keyword::CONTENT_TYPE, "charset=utf-8"}, {Keyword::PATTERN, "casino"}}},
                "text/html; charset=utf-8", "casino", "", 10},
        SumCase{"entry without a body pattern scores every body",
                {{{Keyword::PATTERN, ""}, {Keyword::SCORE, "3"}}}, "text/plain", "anything", "",
                3},
        SumCase{"body pattern that does not compile scores every body",
                {{{Keyword::PATTERN, "(casino"}, {Keyword::SCORE, "2"}}}, "text/plain", "none",
                "", 2},
        SumCase{"content-type pattern that does not compile applies to every type",
                {{{Keyword::CONTENT_TYPE, "[text"}, {Keyword::PATTERN, "casino"}}},
                "image/gif", "casino", "", 10},
        SumCase{"disabled entry", {{{Keyword::ENABLED, "false"}, {Keyword::PATTERN, "casino"}}},
                "text/html", "casino", "", 0},
        SumCase{"profile present",
                {{{Keyword::PROFILES, "kids"}, {Keyword::PATTERN, "casino"}}}, "text/html",
                "casino", "kids", 10},
        SumCase{"profile absent",
                {{{Keyword::PROFILES, "kids"}, {Keyword::PATTERN, "casino"}}}, "text/html",
                "casino", "staff", 0},
        SumCase{"sum held to the int range",
                {{{Keyword::PATTERN, "a"}, {Keyword::SCORE, "2147483647"}},
                 {{Keyword::PATTERN, "a"}, {Keyword::SCORE, "2147483647"}}},
                "text/html", "a", "", INT_MAX}));

TEST_F(KeywordTest, FilterThatDoesNotApplyScoresZero) {
  entry(WORD_10);
  body("casino");
  conn_->bypass = BYPASS_KEYWORD;
  EXPECT_EQ(section_->check(conn_, body_.get()), 0);
  EXPECT_EQ(section_->check_match(conn_), 0);
  // The bypass is lifted before the filter is switched off, so each of the two is shown to be
  // enough alone.
  conn_->bypass = 0;
  section_->globals.at(0).load_text("false");
  EXPECT_EQ(section_->check(conn_, body_.get()), 0);
  EXPECT_EQ(section_->check_match(conn_), 0);
}

TEST_F(KeywordTest, BufferingOnlyForBodyPatterns) {
  // This entry scores without looking at the body, so there is no reason to hold the body back.
  entry({{Keyword::PATTERN, ""}, {Keyword::SCORE, "3"}});
  EXPECT_EQ(section_->check_match(conn_), 0);
  EXPECT_EQ(keyword_buffcheck(conn_, nullptr), 0);
  entry(WORD_10);
  EXPECT_EQ(section_->check_match(conn_), 1);
  // Going through the processor list shows that the callback is registered and gives the same
  // answer as check_match.
  EXPECT_EQ(processors.Execute(STAGE_BUFFCHECK, conn_, nullptr), 1);
  content_type("image/png");  // the entry does not apply
  EXPECT_EQ(section_->check_match(conn_), 0);
}

// ---------------------------------------------------------------------------
// Blocking

struct BlockCase {
  int threshold;
  const char* body;
  int blocked;
  const char* score;  // SCORE afterwards, null: not set
};

class KeywordBlock : public KeywordTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(KeywordBlock, AgainstTheThreshold) {
  const BlockCase& c = GetParam();
  // Global 1 is the threshold the total is compared with.
  section_->globals.at(1).load_text(std::to_string(c.threshold));
  entry(WORD_10);
  entry(MINUS_7);
  body(c.body);
  EXPECT_EQ(section_->check_and_block(conn_, body_.get()), c.blocked);
  auto& vars = conn_->variables;
  // Absence is tested with count, because operator[] would insert the missing variable.
  if (c.score == nullptr) {
    EXPECT_EQ(vars.count("SCORE"), 0u);
    EXPECT_EQ(vars.count("THRESHOLD"), 0u);
  } else {
    EXPECT_EQ(vars["SCORE"], c.score);
    EXPECT_EQ(vars["THRESHOLD"], std::to_string(c.threshold));
  }
  if (c.blocked) {
    EXPECT_EQ(vars["FILTER"], "KeyWord Filter");
    EXPECT_EQ(vars["REASON"], std::string("score: ") + c.score +
                                  " exceeded threshold: " + std::to_string(c.threshold));
    EXPECT_EQ(conn_->logentry.filter_name, "keyword-filter");
    EXPECT_EQ(conn_->logentry.filtering_reason, c.score);
  } else {
    EXPECT_EQ(vars.count("FILTER"), 0u);
    EXPECT_NE(conn_->logentry.filter_name, "keyword-filter");
  }
}

// The total blocks when it is at least the threshold: -7 passes against -5 and blocks against -8,
// and 10 - 7 = 3 blocks at 3. A total of zero is an exception: against -100 it still passes, and
// SCORE is not set.
INSTANTIATE_TEST_SUITE_P(Table, KeywordBlock,
                         ::testing::Values(BlockCase{10, "casino", 1, "10"},  // equal blocks
                                           BlockCase{11, "casino", 0, "10"},  // one below
                                           BlockCase{-100, "nothing", 0, nullptr},  // zero
                                           BlockCase{-5, "news", 0, "-7"},
                                           BlockCase{-8, "news", 1, "-7"},
                                           BlockCase{3, "casino news", 1, "3"}));

TEST_F(KeywordTest, ScorePageHookOnlyForItsCommand) {
  entry(WORD_10);
  body("casino");
  // No URL command is set yet, so the hook leaves the response alone.
  EXPECT_EQ(hooks.Execute(HOOK_PRERESPMOD, conn_, body_.get()), 0);
  std::string text = "xx--score.host.test";
  conn_->url_command = url_command_parse(text.data());
  // No client: the page goes nowhere, but the hook has answered.
  EXPECT_EQ(keyword_prerespmod(conn_, body_.get()), 1);
}

// Buffering a body for keywords says nothing about viruses: a response that
// the filter scored and passed leaves its cache object as unscanned as it
// was.
TEST_F(KeywordTest, ScoredBodyNeverMarksTheObjectClean) {
  entry(WORD_10);
  // 10 is well below 100, so the response is scored and let through.
  section_->globals.at(1).load_text("100");
  body("casino");
  CACHEMAP object;
  object.flags = CACHE_WRITING;
  conn_->cachemap = &object;
  EXPECT_EQ(process_response(conn_, body_.get()), 1);
  EXPECT_EQ(conn_->variables["SCORE"], "10");
  EXPECT_EQ(object.flags & CACHE_CLEAN, 0u);
  // The cache object lives on this test's stack, so the connection must drop it before TearDown
  // frees the connection.
  conn_->cachemap = nullptr;
}

TEST_F(KeywordTest, RegistersItsCallbacksInOrderAndLeavesThem) {
  // Gives -1 for a callback that is not in the list, which is how its removal is seen below.
  auto stage_of = [](ProcessorFn fn) {
    for (const Processor& p : processors.list)
      if (p.fn == fn)
        return p.stage;
    return -1;
  };
  EXPECT_EQ(stage_of(keyword_respcheck), STAGE_RESPCHECK);
  EXPECT_EQ(stage_of(keyword_buffcheck), STAGE_BUFFCHECK);
  section_.reset();
  // The global is a raw pointer and would otherwise still point at the destroyed section.
  keyword_section = nullptr;
  EXPECT_EQ(stage_of(keyword_respcheck), -1);
  EXPECT_FALSE(hooks.has(HOOK_PRERESPMOD));
  section_ = std::make_unique<KeywordSection>();
  keyword_section = section_.get();
}

}  // namespace
