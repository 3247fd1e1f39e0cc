/*
 * Checks the reading of a scanner's line-by-line replies and the section that chooses rules for
 * it. The reply tests build on one another: first the number of a line, then the virus name in it,
 * then whole exchanges fed into one LinescanScan until linescan_reply_take() reports the end. The
 * section tests build the section under the plug-in's own definition, set options by position and
 * ask which rule applies to a connection as its profiles and bypass bits change.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/definition.h"
#include "config/processors.h"
#include "config_fixture.h"
#include "engine/core/connection.h"
#include "linescan/linescan.h"

namespace {

// -1 means no usable number: the line is empty, starts with a blank or a letter, or has more
// digits than an int can hold. An unknown code such as 999 is still returned as it is; judging it
// is left to linescan_reply_take().
TEST(LinescanReply, CodeIsTheNumberAtTheStartOfTheLine) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"220 clean\r\n", 220}, {"322 Worm found\r\n", 322}, {"230\n", 230},
      {"999 what\r\n", 999},  {"hello\r\n", -1},           {" 220\r\n", -1},
      {"", -1},               {"1234567890123\r\n", -1},
  };
  for (const auto& [line, code] : cases)
    EXPECT_EQ(linescan_reply_code(line), code) << line;
}

// One character after the code is skipped, be it a blank or a colon. A tab does not end the name
// but turns into a blank, so "a\tb c" gives "a b". A line with nothing after the code gives an
// empty name, and an overlong name is cut to LINESCAN_NAME_MAX.
TEST(LinescanReply, VirusNameEndsAtTheNextBlankOrLineEnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"322 Eicar-Test-Signature /tmp/keAbc\r\n", "Eicar-Test-Signature"},
      {"322:Worm.A\r\n", "Worm.A"},
      {"322 Worm.B\n", "Worm.B"},
      {"322\r\n", ""},
      {"322", ""},
      {"322 " + std::string(200, 'v') + "\r\n", std::string(LINESCAN_NAME_MAX, 'v')},
      {"322 a\tb c\r\n", "a b"},
  };
  for (const auto& [line, name] : cases)
    EXPECT_EQ(linescan_virus_name(line), name) << line;
}

struct Exchange {
  std::vector<const char*> lines;
  LinescanScan::State state;
  const char* name;
  size_t taken;  // lines read before the final one ended it
};

class LinescanExchange : public ::testing::TestWithParam<Exchange> {};

TEST_P(LinescanExchange, EndsAtTheFinalReply) {
  const Exchange& c = GetParam();
  LinescanScan scan;
  size_t taken = 0;
  for (const char* line : c.lines) {
    // Counted before the call, so the line that ends the exchange is included: a verdict on the
    // third line gives 3. If no line ends it, the loop runs out and the state stays PENDING.
    taken++;
    if (linescan_reply_take(scan, line))
      break;
  }
  EXPECT_EQ(scan.state, c.state);
  EXPECT_EQ(scan.name, c.name);
  EXPECT_EQ(taken, c.taken);
}

// 322 only supplies a name, and a later one replaces it; 230 is what ends the exchange as
// INFECTED, even with no name before it. Lines after the end are left unread, so the 220 behind a
// 230 cannot turn an infection into CLEAN. An unknown code ends it at once as FAILED, even when a
// 220 would follow.
INSTANTIATE_TEST_SUITE_P(
    Replies, LinescanExchange,
    ::testing::Values(
        Exchange{{"201 started\r\n", "321 progress\r\n", "325 scanning\r\n", "220 clean\r\n"},
                 LinescanScan::CLEAN, "", 4},
        Exchange{{"201 s\r\n", "322 Worm.A /tmp/ke1\r\n", "230 infected\r\n", "220 x\r\n"},
                 LinescanScan::INFECTED, "Worm.A", 3},
        Exchange{{"230 infected\r\n"}, LinescanScan::INFECTED, "", 1},
        Exchange{{"322 A x\r\n", "322 B x\r\n", "230\r\n"}, LinescanScan::INFECTED, "B", 3},
        // Anything the protocol does not know is no verdict.
        Exchange{{"201 s\r\n", "999 what\r\n", "220 clean\r\n"}, LinescanScan::FAILED, "", 2},
        Exchange{{"hello world\r\n", "220 clean\r\n"}, LinescanScan::FAILED, "", 1},
        Exchange{{"201 s\r\n", "321 p\r\n"}, LinescanScan::PENDING, "", 2}));

TEST(LinescanReply, KeepsTheUnknownLineForTheLog) {
  LinescanScan scan;
  // True because an unknown line ends the exchange; it is kept whole, line end included.
  EXPECT_TRUE(linescan_reply_take(scan, "599 strange\r\n"));
  EXPECT_EQ(scan.unknown, "599 strange\r\n");
}

class LinescanSectionTest : public ::testing::Test {
 protected:
  // Puts the definition in place before SetUp builds the section.
  LinescanSectionTest() : definition_(plugin_definition()) {}
  void SetUp() override {
    section_ = std::make_unique<LinescanSection>();
    conn_ = connection_new();
  }
  void TearDown() override {
    connection_free(conn_);
    section_.reset();
  }

  static std::unique_ptr<TiXmlDocument> plugin_definition() {
    std::string error;
    auto doc = definition_read(KESTRUNE_SOURCE_DIR "modules/linescan/linescan.xml", error);
    EXPECT_NE(doc, nullptr) << error;
    return doc;
  }

  // Adds a rule behind the existing ones, with defaults for the fields not named, and calls
  // update() once its texts are loaded.
  void rule(const std::map<size_t, std::string>& fields) {
    Subsection& sub = section_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : fields)
      sub.items.back().fields.at(index).load_text(text);
    section_->update();
  }

  // Must stay ahead of section_: members are destroyed in reverse order, so the section goes
  // first.
  DefinitionScope definition_;
  std::unique_ptr<LinescanSection> section_;
  CONNECTION_T* conn_ = nullptr;
};

// Options go by position: 0 is the switch, 1 the block template, 2 the socket path. The values are
// read through pointers right after loading, with no update() in between. A rule's own template is
// held apart from the section's.
TEST_F(LinescanSectionTest, OptionsAndRulesByIndex) {
  section_->globals.at(2).load_text("/run/scanner.sock");
  section_->globals.at(1).load_text("blockpage");
  EXPECT_EQ(*section_->socket_path, "/run/scanner.sock");
  EXPECT_EQ(*section_->block_template, "blockpage");
  rule({{Linescan::TEMPLATE, "rulepage"}, {Linescan::PROFILES, "kids"}});
  EXPECT_EQ(section_->rules.front().templ, "rulepage");
  EXPECT_EQ(section_->rules.front().profiles.size(), 1u);
}

// "!kids" matches connections without that profile, so the two rules complement each other and
// adding the profile moves the connection from the second to the first.
TEST_F(LinescanSectionTest, FindsTheFirstEnabledRuleForTheConnectionsProfiles) {
  rule({{Linescan::PROFILES, "kids"}, {Linescan::COMMENT, "kids"}});
  rule({{Linescan::PROFILES, "!kids"}, {Linescan::COMMENT, "others"}});
  section_->globals.at(0).load_text("true");
  EXPECT_EQ(section_->find(conn_)->comment, "others");
  conn_->profiles.push_back("kids");
  EXPECT_EQ(section_->find(conn_)->comment, "kids");
  section_->globals.at(0).load_text("false");
  EXPECT_EQ(section_->find(conn_), nullptr);
  EXPECT_FALSE(section_->check_match(conn_));
}

// A rule with default fields matches the connection, which shows that the later refusal comes from
// the bypass bit alone. check_and_block() then returns 0 with a null second argument.
TEST_F(LinescanSectionTest, ABypassedConnectionIsNeitherBufferedNorScanned) {
  rule({});
  section_->globals.at(0).load_text("true");
  EXPECT_TRUE(section_->check_match(conn_));
  conn_->bypass |= BYPASS_ANTIVIRUS;
  EXPECT_FALSE(section_->check_match(conn_));
  EXPECT_EQ(section_->check_and_block(conn_, nullptr), 0);
}

}  // namespace
