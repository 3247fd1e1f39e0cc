/*
 * Checks how configuration entries are chosen for a connection and what their options then yield.
 * profile_find is tested first by itself, because it decides whether an entry applies to a
 * connection's profiles. The fixture then builds the sections from the shipped definition, adds
 * entries as text and has the section rebuild its list. After that the getters are asked with a
 * connection, whose profiles select the entry that answers.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "config/definition.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"

namespace {

// ---------------------------------------------------------------------------
// profile_find

struct ProfileCase {
  const char* have;
  // The condition: names to look for, where a leading '!' turns a name into an exclusion.
  const char* want;
  bool expect;
};

class ProfileFind : public ::testing::TestWithParam<ProfileCase> {};

// The wanted names are tried from left to right, and the first one present in "have" decides: true
// if plain, false if negated. With "b" against "!a,b", a is absent and b decides, giving true. If
// none is present, the answer is true only when the condition is empty or contains a negation.
TEST_P(ProfileFind, Decides) {
  const ProfileCase& c = GetParam();
  EXPECT_EQ(profile_find(StringList(c.have, ','), StringList(c.want, ',')), c.expect)
      << "have=" << c.have << " want=" << c.want;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileFind,
    ::testing::Values(ProfileCase{"", "", true},               // no condition
                      ProfileCase{"a,b", "", true},
                      ProfileCase{"b", "a,b", true},           // any of the names
                      ProfileCase{"c", "a,b", false},
                      ProfileCase{"", "a", false},
                      ProfileCase{"a", "!a", false},           // none of the names
                      ProfileCase{"b", "!a", true},
                      ProfileCase{"", "!a", true},
                      ProfileCase{"b", "!a,b", true},          // first present name decides
                      ProfileCase{"a,b", "!a,b", false},
                      ProfileCase{"a,b", "b,!a", true},
                      ProfileCase{"c", "a,!b", true},          // a negation, nothing present
                      ProfileCase{"A", "a", false},            // case counts
                      ProfileCase{"!a", "!a", true}));         // "!a" in have is not "a"

// ---------------------------------------------------------------------------
// The sections, built from the shipped definition document.

class GeneralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    general_ = std::make_unique<GeneralSection>();
    ftp_ = std::make_unique<FtpSection>();
    conn_.reset(connection_new());
  }
  void TearDown() override {
    // release empties the pointer first, so its own deleter does not free the connection a second
    // time.
    connection_free(conn_.release());
    general_.reset();
    ftp_.reset();
  }

  // Appends an entry with the definition's defaults changed by `values`
  // (field index -> text) and rebuilds the entry list.
  void entry_add(const std::map<int, std::string>& values) {
    // Changing the items alone has no effect on the getters. They answer from the entries, which
    // update builds anew from the items while the write guard is held.
    Subsection& sub = general_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : values)
      sub.items.back().fields.at(index).load_text(text);
    SectionWriteGuard guard(*general_);
    general_->update();
  }

  void profiles_set(const char* list) { conn_->profiles = StringList(list, ','); }

  // Declared first, so it is constructed before the other members and destroyed after them; SetUp
  // builds the sections from it.
  ShippedDefinition definition_;
  std::unique_ptr<GeneralSection> general_;
  std::unique_ptr<FtpSection> ftp_;
  struct ConnFree {
    void operator()(CONNECTION_T* c) const { connection_free(c); }
  };
  std::unique_ptr<CONNECTION_T, ConnFree> conn_;
};

TEST_F(GeneralTest, ProcessWideOptionsFromTheDefinition) {
  EXPECT_EQ(general_->hostname_get(), "localhost");
  EXPECT_EQ(general_->tempdir_get(), "/tmp");
  EXPECT_EQ(general_->linelength_get(), 100);
  EXPECT_EQ(general_->poolsize_get(), 64);
  EXPECT_EQ(general_->pooltimeout_get(), 30);
}

// The defaults differ in kind: timeouts fall back to 60, buffering, compression and added headers
// are off, but the port check allows the port.
TEST_F(GeneralTest, NoEntryGivesTheFallbacks) {
  const CONNECTION_T* c = conn_.get();
  EXPECT_EQ(general_->ctimeout_get(c), 60);
  EXPECT_EQ(general_->timeout_get(c), 60);
  EXPECT_EQ(general_->keeptimeout_get(c), 60);
  EXPECT_EQ(general_->maxdbuffer_get(c), 0u);
  EXPECT_EQ(general_->maxubuffer_get(c), 0u);
  EXPECT_EQ(general_->bufferwait_get(c), 0);
  EXPECT_EQ(general_->compressout_get(c), 0);
  EXPECT_EQ(general_->compressin_get(c), 0);
  EXPECT_EQ(general_->xforwardedfor_get(c), 0);
  EXPECT_EQ(general_->via_get(c), 0);
  EXPECT_EQ(general_->cportrange_check(c, 25), 1);
  EXPECT_EQ(general_->encodemime_check(c, "text/html"), 0);
}

TEST_F(GeneralTest, EntryValuesReachTheGetters) {
  // Keys are field positions in the definition, so reordering fields there breaks these tests.
  // "5g" is 5 * 2^30 = 5368709120, more than 32 bits can hold, and "2k" is 2048.
  entry_add({{3, "11"}, {4, "12"}, {5, "13"}, {6, "5g"}, {7, "2k"}, {8, "4"},
             {11, "true"}, {12, "true"}, {13, "true"}, {14, "false"}});
  const CONNECTION_T* c = conn_.get();
  EXPECT_EQ(general_->ctimeout_get(c), 11);
  EXPECT_EQ(general_->timeout_get(c), 12);
  EXPECT_EQ(general_->keeptimeout_get(c), 13);
  EXPECT_EQ(general_->maxdbuffer_get(c), 5ull << 30);  // sizes never wrap
  EXPECT_EQ(general_->maxubuffer_get(c), 2048u);
  EXPECT_EQ(general_->bufferwait_get(c), 4);
  EXPECT_EQ(general_->compressout_get(c), 1);
  EXPECT_EQ(general_->compressin_get(c), 1);
  EXPECT_EQ(general_->xforwardedfor_get(c), 1);
  EXPECT_EQ(general_->via_get(c), 0);
}

struct SelectCase {
  const char* profiles;
  int timeout;
};

TEST_F(GeneralTest, FirstEnabledMatchingEntryWins) {
  // If the disabled entry were considered, every case below would give 1.
  entry_add({{0, "false"}, {4, "1"}});                  // disabled, matches all
  entry_add({{2, "staff"}, {4, "2"}});                  // staff only
  entry_add({{2, "!guest"}, {4, "3"}});                 // everybody but guests
  entry_add({{4, "4"}});                                // catch-all
  const SelectCase cases[] = {
      {"staff", 2}, {"guest,staff", 2}, {"", 3}, {"other", 3}, {"guest", 4},
  };
  // "guest,staff" gets 2 because the staff entry comes before the one that shuts guests out.
  // Without profiles the staff entry fails and "!guest" holds, giving 3. "guest" alone fails both
  // and falls through to 4.
  for (const SelectCase& k : cases) {
    profiles_set(k.profiles);
    EXPECT_EQ(general_->timeout_get(conn_.get()), k.timeout) << k.profiles;
  }
}

TEST_F(GeneralTest, ConnectPorts) {
  // Both ends of a range belong to it: 8010 is allowed and 8011 is not.
  entry_add({{9, "443,8000-8010"}});
  const std::pair<int, int> cases[] = {{443, 1}, {8000, 1}, {8010, 1}, {8011, 0}, {80, 0}};
  for (const auto& [port, expect] : cases)
    EXPECT_EQ(general_->cportrange_check(conn_.get(), port), expect) << port;
}

// An empty list means no restriction, whereas an empty pattern for compressed types matches
// nothing.
TEST_F(GeneralTest, EmptyPortListAllowsEveryPort) {
  entry_add({{9, ""}});
  EXPECT_EQ(general_->cportrange_check(conn_.get(), 1), 1);
  EXPECT_EQ(general_->cportrange_check(conn_.get(), 65535), 1);
}

struct MimeCase {
  const char* pattern;
  const char* mime;
  int expect;
};

TEST_F(GeneralTest, CompressedTypes) {
  const MimeCase cases[] = {
      {"^text/", "text/html", 1}, {"^text/", "TEXT/plain", 1},  // ignores case
      {"^text/", "image/png", 0}, {"", "text/html", 0},         // empty: never
      {"([", "text/html", 0},                                   // refused pattern
  };
  for (const MimeCase& k : cases) {
    // Without this the entry from the first case would stay in front and answer for all later
    // ones.
    general_->subsections.at(0).items.clear();
    entry_add({{10, k.pattern}, {11, "true"}});
    EXPECT_EQ(general_->encodemime_check(conn_.get(), k.mime), k.expect)
        << k.pattern << " " << k.mime;
  }
}

TEST_F(GeneralTest, CopiedEntryOwnsItsPattern) {
  entry_add({{10, "^text/"}});
  // The copies outlive their originals: the items are cleared and the entries rebuilt, yet the
  // copy must still hold a compiled pattern of its own.
  std::vector<General> copies(general_->entries.begin(), general_->entries.end());
  general_->subsections.at(0).items.clear();
  {
    SectionWriteGuard guard(*general_);
    general_->update();
  }
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_NE(copies[0].encodemime_re, nullptr);
  // No entry is left in the section, so the check is back to its fallback.
  EXPECT_EQ(general_->encodemime_check(conn_.get(), "text/html"), 0);
}

TEST_F(GeneralTest, FtpOptionsFromTheDefinition) {
  EXPECT_EQ(ftp_->passive_get(), 1);
  EXPECT_EQ(ftp_->timeout_get(), 60);
  EXPECT_EQ(ftp_->sortorder_get(), 0);
  EXPECT_EQ(ftp_->sortfield_get(), 0);
  // A section-wide option is seen by its getter at once, with no update call as entries need.
  // "size" is stored as its number, 2.
  ftp_->globals.at(5).load_text("size");
  EXPECT_EQ(ftp_->sortfield_get(), 2);
}

}  // namespace
