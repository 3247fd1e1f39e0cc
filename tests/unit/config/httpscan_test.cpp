/*
 * Checks a virus scanner plug-in that talks HTTP on two levels. The request query, the path
 * encoding and the reading of the XML answer are plain functions, tested with literal inputs and
 * no setup. The section tests load the plug-in's own definition first, build the section under it,
 * add rules through rule() and then ask find() and check_match() about a connection whose profiles
 * and bypass bits they change. The last test watches the shared processor list, which the section
 * joins when built and leaves when destroyed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/definition.h"
#include "config/processors.h"
#include "config_fixture.h"
#include "engine/core/connection.h"
#include "httpscan/httpscan.h"

namespace {

// The function fixes the order of the words, not the caller: NOMACRO | PACKED still gives packed
// before nomacro. The depth shows up only as the value of archive, so the first row passes 5 and
// gets just the final word. 0x3f sets the six lowest bits and yields six option words, with
// archive=2 taken from the depth.
TEST(HttpscanQuery, OneWordPerOptionInOrderThenTheFinalWord) {
  struct Case {
    int options;
    int depth;
    const char* query;
  };
  const Case cases[] = {
      {0, 5, "?-remote-dtd%20"},
      {HTTPSCAN_ARCHIVE, 5, "?-archive=5%20-remote-dtd%20"},
      {HTTPSCAN_NOMACRO | HTTPSCAN_PACKED, 3, "?-packed%20-nomacro%20-remote-dtd%20"},
      {0x3f, 2,
       "?-archive=2%20-packed%20-ai%20-noheur%20-nomacro%20-onlymacro%20-remote-dtd%20"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(httpscan_query(c.options, c.depth), c.query) << c.options;
}

// The slash stays, so a path keeps its structure. The percent sign is itself encoded (%25), so a
// literal %20 in a file name cannot be mistaken for an encoded blank, and CR and LF become %0D%0A,
// so a file name cannot break the request line. Hex digits are upper case.
TEST(HttpscanPath, OnlyPlainPathBytesStayAsTheyAre) {
  EXPECT_EQ(httpscan_path_encode("/tmp/keA1b_~.-"), "/tmp/keA1b_~.-");
  EXPECT_EQ(httpscan_path_encode("/var/my dir/ke%?#\r\n"), "/var/my%20dir/ke%25%3F%23%0D%0A");
}

// detected and named are separate because an answer may hold a detected element without a name in
// it: such a row expects true, false and an empty name. The body is a C string and so ends at its
// first NUL; a body with a NUL inside needs a test of its own.
struct AnswerCase {
  const char* body;
  HttpscanVerdict::Kind kind;
  bool detected;
  bool named;
  const char* name;
};

class HttpscanAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HttpscanAnswer, ReadsTheVerdict) {
  const AnswerCase& c = GetParam();
  const HttpscanVerdict v = httpscan_answer_parse(c.body);
  EXPECT_EQ(v.kind, c.kind);
  EXPECT_EQ(v.detected, c.detected);
  EXPECT_EQ(v.named, c.named);
  EXPECT_EQ(v.name, c.name);
}

// Works by joining adjacent literals, so inner must be a string literal and not a variable.
#define RESULTS(inner) "<?xml version=\"1.0\"?><httpscan-results>" inner "</httpscan-results>"

// The summary is compared without regard to case but as a whole: "not infected" reads as CLEAN
// although it contains the other word. In a name, entities are decoded and a line break becomes a
// blank, so "&lt;b&gt;\nA" gives "<b> A". An empty summary, a cut-off document or the right
// element below a foreign root gives FAILED, never CLEAN, so a broken answer cannot pass for a
// verdict.
INSTANTIATE_TEST_SUITE_P(
    Answers, HttpscanAnswer,
    ::testing::Values(
        AnswerCase{RESULTS("<summary>infected</summary><detected><name>Eicar-Test</name>"
                           "</detected>"),
                   HttpscanVerdict::INFECTED, true, true, "Eicar-Test"},
        AnswerCase{RESULTS("<summary>INFECTED</summary><detected><name>X</name></detected>"),
                   HttpscanVerdict::INFECTED, true, true, "X"},
        // Pretty-printed: the blanks around texts are layout.
        AnswerCase{RESULTS("\n  <summary>\n    Infected\n  </summary>\n  <detected>\n"
                           "    <name> Worm.A </name>\n  </detected>\n"),
                   HttpscanVerdict::INFECTED, true, true, "Worm.A"},
        AnswerCase{RESULTS("<summary>infected</summary>"), HttpscanVerdict::INFECTED, false,
                   false, ""},
        AnswerCase{RESULTS("<summary>infected</summary><detected><file>a</file></detected>"),
                   HttpscanVerdict::INFECTED, true, false, ""},
        AnswerCase{RESULTS("<summary>infected</summary><detected><name>&lt;b&gt;\nA</name>"
                           "</detected>"),
                   HttpscanVerdict::INFECTED, true, true, "<b> A"},
        AnswerCase{RESULTS("<summary>clean</summary>"), HttpscanVerdict::CLEAN, false, false,
                   ""},
        AnswerCase{RESULTS("<summary>not infected</summary>"), HttpscanVerdict::CLEAN, false,
                   false, ""},
        // A document-type declaration with an internal subset is dropped.
        AnswerCase{"<?xml version=\"1.0\"?><!DOCTYPE r [ <!ENTITY e \"x\"> ]>"
                   "<httpscan-results><summary>infected</summary></httpscan-results>",
                   HttpscanVerdict::INFECTED, false, false, ""},
        // Not the expected document: the scan failed.
        AnswerCase{"", HttpscanVerdict::FAILED, false, false, ""},
        AnswerCase{"OK clean", HttpscanVerdict::FAILED, false, false, ""},
        AnswerCase{"<html><body>500</body></html>", HttpscanVerdict::FAILED, false, false, ""},
        AnswerCase{RESULTS("<verdict>infected</verdict>"), HttpscanVerdict::FAILED, false, false,
                   ""},
        AnswerCase{RESULTS("<summary/>"), HttpscanVerdict::FAILED, false, false, ""},
        AnswerCase{RESULTS("<summary>infec"), HttpscanVerdict::FAILED, false, false, ""},
        AnswerCase{"<other><httpscan-results><summary>infected</summary></httpscan-results>"
                   "</other>",
                   HttpscanVerdict::FAILED, false, false, ""}));

TEST(HttpscanAnswerBytes, ParsesUpToTheFirstNul) {
  // The NUL is added as a std::string of length one, since a NUL inside a literal would end the
  // conversion from a C string there. The tail after it is malformed on purpose: it would spoil
  // the document if it were parsed.
  const std::string body =
      std::string(RESULTS("<summary>clean</summary>")) + std::string(1, '\0') + "garbage<";
  EXPECT_EQ(httpscan_answer_parse(body).kind, HttpscanVerdict::CLEAN);
}

// The section built from the plug-in's own definition document.
class HttpscanSectionTest : public ::testing::Test {
 protected:
  // The constructor runs before SetUp, so the definition is in place by the time the section is
  // built there.
  HttpscanSectionTest() : definition_(plugin_definition()) {}
  void SetUp() override {
    section_ = std::make_unique<HttpscanSection>();
    conn_ = connection_new();
  }
  void TearDown() override {
    connection_free(conn_);
    section_.reset();
  }

  static std::unique_ptr<TiXmlDocument> plugin_definition() {
    std::string error;
    auto doc = definition_read(KESTRUNE_SOURCE_DIR "modules/httpscan/httpscan.xml", error);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one. After a failure the null document is still handed on.
    EXPECT_NE(doc, nullptr) << error;
    return doc;
  }

  // Appends one rule; the order of the calls is the order in which find() tries them. Fields left
  // out of the map keep their defaults, and an index beyond the item's fields throws through at().
  // update() comes last, so that it sees the finished item.
  void rule(const std::map<size_t, std::string>& fields) {
    Subsection& sub = section_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : fields)
      sub.items.back().fields.at(index).load_text(text);
    section_->update();
  }

  // Declared before section_ and therefore destroyed after it, so the definition outlives the
  // section.
  DefinitionScope definition_;
  std::unique_ptr<HttpscanSection> section_;
  CONNECTION_T* conn_ = nullptr;
};

// ENABLED is not given, so the expected 1 is its default. The parsed option bits and depth then go
// through httpscan_query(), which ties the configuration text "archive,noheur" and "7" to the
// words sent.
TEST_F(HttpscanSectionTest, RulesReadTheirFieldsByIndex) {
  rule({{Httpscan::TEMPLATE, "mypage"}, {Httpscan::ARCHIVE_DEPTH, "7"},
        {Httpscan::OPTIONS, "archive,noheur"}, {Httpscan::PROFILES, "a,!b"}});
  const Httpscan& r = section_->rules.front();
  EXPECT_EQ(r.enabled, 1);
  EXPECT_EQ(r.templ, "mypage");
  EXPECT_EQ(r.archive_depth, 7);
  EXPECT_EQ(r.options, HTTPSCAN_ARCHIVE | HTTPSCAN_NOHEUR);
  EXPECT_EQ(httpscan_query(r.options, r.archive_depth), "?-archive=7%20-noheur%20-remote-dtd%20");
}

// The first rule has no profiles and would match everyone, so it must be passed over for being
// disabled. Without a profile the connection skips "staff" and gets "everyone"; once it has the
// profile, the earlier rule wins although the later one still matches.
TEST_F(HttpscanSectionTest, FindsTheFirstEnabledRuleForTheConnectionsProfiles) {
  rule({{Httpscan::ENABLED, "false"}, {Httpscan::COMMENT, "off"}});
  rule({{Httpscan::PROFILES, "staff"}, {Httpscan::COMMENT, "staff"}});
  rule({{Httpscan::COMMENT, "everyone"}});
  EXPECT_EQ(section_->find(conn_), nullptr) << "scanning is off";

  // Option 0 is the section's main switch; while it is off, no rule is found however well it
  // matches.
  section_->globals.at(0).load_text("true");
  ASSERT_NE(section_->find(conn_), nullptr);
  EXPECT_EQ(section_->find(conn_)->comment, "everyone");
  conn_->profiles.push_back("staff");
  EXPECT_EQ(section_->find(conn_)->comment, "staff");
  EXPECT_TRUE(section_->check_match(conn_));

  // The bypass bit overrides a rule that matched a moment ago.
  conn_->bypass |= BYPASS_ANTIVIRUS;
  EXPECT_EQ(section_->find(conn_), nullptr);
  EXPECT_FALSE(section_->check_match(conn_));
}

// Looks processors up by function pointer, with -1 for not registered. Destroying the section must
// take both entries out, or the list would keep calling into a section that is gone. TearDown
// resets the pointer again, which does nothing on an empty one.
TEST_F(HttpscanSectionTest, RegistersItsProcessorsAndLeavesThemWhenDestroyed) {
  auto registered = [](ProcessorFn fn) {
    for (const Processor& p : processors.list)
      if (p.fn == fn)
        return p.stage;
    return -1;
  };
  EXPECT_EQ(registered(httpscan_respcheck), STAGE_RESPCHECK);
  EXPECT_EQ(registered(httpscan_buffcheck), STAGE_BUFFCHECK);
  section_.reset();
  EXPECT_EQ(registered(httpscan_respcheck), -1);
  EXPECT_EQ(registered(httpscan_buffcheck), -1);
}

}  // namespace
