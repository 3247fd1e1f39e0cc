/*
 * Tests the URL blacklist from file to verdict: reading lines, splitting URL lines, walking a
 * host's suffixes, the table of one category and the section that applies allow and deny rules.
 * Category folders written to a temporary directory are loaded into tables, rules name those
 * categories, and check() picks a rule for the connection's host and path. A table needs finish()
 * after its last entry and before a lookup. Rules need update() after a change, while the
 * section's switch and policy count at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../shipped_definition.h"
#include "config/section.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "policy/urlblacklist.h"
#include "runtime/mem.h"

namespace {

// A folder of its own under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() fills in the name in place, so this is a writable array and not a literal.
    char name[] = "/tmp/kestrune-urlbl-XXXXXX";
    path_ = mkdtemp(name);
  }
  // The folder lasts as long as the object, so a TempDir has to outlive the loading of the files
  // in it.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

  std::string write(const std::string& relative, const std::string& content) const {
    const std::string full = path_ + "/" + relative;
    // Makes the parent folders, so "adult/domains" needs no mkdir() first. The quotes matter,
    // since some tests use names with spaces.
    std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    // Binary mode keeps carriage returns and zero bytes just as the test gives them.
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
  // Needed just for a folder that stays empty. The member hides the system call, hence the leading
  // colons.
  void mkdir(const std::string& relative) const { ::mkdir((path_ + "/" + relative).c_str(), 0700); }

 private:
  std::string path_;
};

std::vector<std::string> lines_of(const std::string& path, BlacklistFileRead* read = nullptr) {
  std::vector<std::string> lines;
  BlacklistFileRead r =
      blacklist_file_read(path, [&lines](std::string_view line) { lines.emplace_back(line); });
  if (read != nullptr)
    *read = r;
  return lines;
}

// ---------------------------------------------------------------------------
// Reading the category files

TEST(UrlblFileRead, LinesAsTheFileGivesThem) {
  TempDir dir;
  // The limit counts the text without its line end: this line is still kept with CR LF behind it,
  // and one character more makes it skipped.
  const std::string long_ok(URLBL_LINE_MAX, 'a');
  const std::string too_long(URLBL_LINE_MAX + 1, 'b');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
    size_t skipped;
  };
  const std::vector<Case> cases = {
      {"plain", "a.com\nb.com\n", {"a.com", "b.com"}, 0},
      {"no final newline", "a.com\nb.com", {"a.com", "b.com"}, 0},
      {"CR LF ends", "a.com\r\nb.com\r\n", {"a.com", "b.com"}, 0},
      {"CR at the end", "a.com\r", {"a.com"}, 0},
      {"only one CR taken", "a.com\r\r\n", {"a.com\r"}, 0},
      {"nothing else trimmed", " a.com \t\n#x\nA.COM\n", {" a.com \t", "#x", "A.COM"}, 0},
      {"empty lines kept", "\n\na.com\n", {"", "", "a.com"}, 0},
      {"empty file", "", {}, 0},
      {"longest line kept", long_ok + "\nc.com\n", {long_ok, "c.com"}, 0},
      {"longest line with CR LF", long_ok + "\r\n", {long_ok}, 0},
      {"over-long line skipped whole", "a.com\n" + too_long + "\nc.com\n", {"a.com", "c.com"}, 1},
      {"over-long last line", too_long, {}, 1},
      {"NUL ends a line", std::string("a.com") + '\0' + "junk\nb.com\n", {"a.com", "b.com"}, 0},
  };
  for (const Case& c : cases) {
    BlacklistFileRead read;
    // The case's name is also the file's name, so it must not hold a slash or a single quote.
    const auto lines = lines_of(dir.write(c.name, c.content), &read);
    EXPECT_TRUE(read.opened) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(read.skipped, c.skipped) << c.name;
    // lines counts what was handed over, empty lines included; an over-long line counts in skipped
    // instead.
    EXPECT_EQ(read.lines, c.lines.size()) << c.name;
  }
}

TEST(UrlblFileRead, MissingFileIsNotOpened) {
  TempDir dir;
  BlacklistFileRead read;
  EXPECT_TRUE(lines_of(dir.path() + "/none", &read).empty());
  // Tells a missing file from an empty one, since neither gives a line.
  EXPECT_FALSE(read.opened);
}

// The path keeps its slash, so "example.com/" has the path "/" while "example.com" has none.
TEST(UrlblFileRead, UrlLinesSplitAtTheFirstSlash) {
  struct Case {
    const char* line;
    std::string domain;
    std::string path;
  };
  const std::string long_domain(600, 'd');
  for (const Case& c : std::vector<Case>{
           {"example.com", "example.com", ""},
           {"example.com/", "example.com", "/"},
           {"example.com/abc/d?e=f", "example.com", "/abc/d?e=f"},
           {"/abc", "", "/abc"},
           {"", "", ""},
       }) {
    std::string_view domain, path;
    url_line_split(c.line, domain, path);
    EXPECT_EQ(domain, c.domain) << c.line;
    EXPECT_EQ(path, c.path) << c.line;
  }
  std::string_view domain, path;
  // A named string, because domain and path are views into it and are checked after the call.
  const std::string line = long_domain + "/p";
  url_line_split(line, domain, path);
  // The domain is cut to the limit, but the path still starts at the real slash behind all 600
  // characters.
  EXPECT_EQ(domain.size(), URLBL_URL_DOMAIN_MAX);
  EXPECT_EQ(path, "/p");
}

// ---------------------------------------------------------------------------
// The walk over a host's suffixes

TEST(UrlblWalk, SuffixesGrowByOneLabelToTheLeft) {
  using List = std::vector<std::string>;
  // Index 0 holds the last label and each step adds one on the left. Empty labels vanish, so
  // "a..b." has the labels a and b, and a host without labels still gives one empty suffix.
  const std::map<std::string, List> cases = {
      {"www.example.com", {"com", "example.com", "www.example.com"}},
      {"example.com", {"com", "example.com"}},
      {"localhost", {"localhost"}},
      {"a..b.", {"b", "a.b"}},  // a run of dots is one separator
      {".a.b", {"b", "a.b"}},
      {"", {""}},
      {"..", {""}},
  };
  for (const auto& [host, expect] : cases) {
    const HostSuffixes suffixes(host.c_str());
    List got;
    for (size_t i = 0; i < suffixes.size(); i++)
      got.emplace_back(suffixes[i]);
    EXPECT_EQ(got, expect) << host;
  }
}

// One category as a test writes its files: "domains" lines, then "urls"
// lines.
DomainTable table_of(const std::vector<std::string>& domains,
                     const std::vector<std::string>& urls) {
  DomainTable table;
  for (const std::string& d : domains)
    table.domain_add(d);
  for (const std::string& u : urls) {
    // The views point into u, so they are used within the same turn of the loop.
    std::string_view domain, path;
    url_line_split(u, domain, path);
    table.url_add(domain, path);
  }
  // Comes after the last domain and path, since lookups work on the finished table.
  table.finish();
  return table;
}

TEST(UrlblWalk, DomainsAndPathsOfOneCategory) {
  // The domain both.test stands in both lists to show that the whole listing wins. The line
  // "nopath.test/" has the path "/", which is a prefix of every path that starts with a slash.
  const DomainTable table =
      table_of({"bad.test", "Upper.test", "both.test"},
               {"paths.test/abc", "paths.test/x/y", "both.test/abc", "whole.test",
                "deep.paths.test/q", "nopath.test/"});
  struct Case {
    const char* host;
    const char* path;
    bool listed;
  };
  const std::vector<Case> cases = {
      // Whole domains, and every host ending in a dot and the domain.
      {"bad.test", "/", true},
      {"www.bad.test", "/any", true},
      {"a.b.bad.test", "/", true},
      {"notbad.test", "/", false},  // letters, not a dot, before the domain
      {"bad.test.org", "/", false},
      {"test", "/", false},
      // Names are compared exactly: a listed capital never meets a host.
      {"upper.test", "/", false},
      // Paths are prefixes compared without regard to case.
      {"paths.test", "/abc", true},
      {"paths.test", "/ABCdef", true},
      {"paths.test", "/abd", false},
      {"paths.test", "/ab", false},
      {"paths.test", "/", false},
      {"paths.test", "/x/y/z", true},
      {"sub.paths.test", "/abc", true},
      // A suffix whose paths do not fit lets a longer suffix be tried.
      {"deep.paths.test", "/q", true},
      {"deep.paths.test", "/abc", true},
      {"deep.paths.test", "/r", false},
      // Listed whole in "domains": the URL line adds nothing.
      {"both.test", "/zzz", true},
      // A URL line without a path lists every path.
      {"whole.test", "/anything", true},
      {"nopath.test", "/anything", true},
      {"other.test", "/abc", false},
  };
  // For deep.paths.test and /q the walk tries "test", then paths.test, whose /abc and /x/y do not
  // fit, then the full name, whose /q does.
  for (const Case& c : cases)
    EXPECT_EQ(table.lists(HostSuffixes(c.host), c.path), c.listed) << c.host << c.path;
}

TEST(UrlblWalk, TableKeepsDomainsInByteOrderWithTheirPaths) {
  // The doubled b.test becomes one entry, and a.test stands in both lists, so seven different
  // lines end as four domains.
  const DomainTable table = table_of({"b.test", "B.test", "a.test", "b.test"},
                                     {"c.test/2", "a.test/1", "c.test/1", "c.test"});
  ASSERT_EQ(table.size(), 4u);
  std::vector<std::string> domains;
  for (size_t i = 0; i < table.size(); i++)
    domains.emplace_back(table.domain(i));
  // Capital B is 0x42 and comes before a, which is 0x61; names are not folded.
  EXPECT_EQ(domains, (std::vector<std::string>{"B.test", "a.test", "b.test", "c.test"}));
  // No paths means listed whole: the path "/1" from the URL line is gone because the domain list
  // has a.test too.
  EXPECT_EQ(table.path_count(table.find("a.test")), 0u);  // listed whole
  const size_t c = table.find("c.test");
  ASSERT_EQ(table.path_count(c), 3u);  // file order, the empty path too
  EXPECT_EQ(table.path(c, 0), "/2");
  EXPECT_EQ(table.path(c, 1), "/1");
  EXPECT_EQ(table.path(c, 2), "");
  EXPECT_EQ(table.find("d.test"), DomainTable::npos);
  EXPECT_EQ(table.find(""), DomainTable::npos);
}

TEST(UrlblWalk, ManyDomainsStayCompact) {
  DomainTable table;
  const size_t count = 200000;
  for (size_t i = count; i-- > 0;)
    table.domain_add("host" + std::to_string(i * 7919 % count) + ".example-domain.com");
  table.finish();
  ASSERT_EQ(table.size(), count);
  // The limit covers the name too, which takes up to 4 + 6 + 19 = 29 characters, as in
  // host199999.example-domain.com.
  EXPECT_LT(table.bytes() / count, 64u);
  EXPECT_TRUE(table.lists(HostSuffixes("www.host4242.example-domain.com"), "/"));
  // One past the last number that was added.
  EXPECT_FALSE(table.lists(HostSuffixes("host200000.example-domain.com"), "/"));
}

// ---------------------------------------------------------------------------
// The section

class UrlblSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    section_ = std::make_unique<URLBLSection>();
    conn_ = connection_new();
    request("www.bad.test", "/");
  }
  void TearDown() override {
    http_header_free(conn_->header);
    connection_free(conn_);
  }

  // Sets the directory and reads it at once. Rules are not touched, so a test adds them
  // separately.
  void load(const std::string& directory) {
    section_->globals.at(2).load_text(directory);
    section_->load();
  }
  // Counts from the next decision on without update(): the case "deny-policy without allow" sets
  // it and adds no rule.
  void policy(const char* value) { section_->globals.at(1).load_text(value); }
  void enable() { section_->globals.at(0).load_text("true"); }
  // Subsection 0 holds the allow rules and 1 the deny rules. The new rule takes part from the
  // update() at the end.
  void rule(int subsection, const std::string& categories, const std::string& profiles = "") {
    Subsection& sub = section_->subsections.at(subsection);
    sub.items.push_back(Item(sub, nullptr));
    sub.items.back().fields.at(URLBL::CATEGORIES).load_text(categories);
    sub.items.back().fields.at(URLBL::PROFILES).load_text(profiles);
    SectionWriteGuard guard(*section_);
    section_->update();
  }
  void request(const char* host, const char* path) {
    // The connection owns its header, so the old one is freed before it is replaced.
    http_header_free(conn_->header);
    conn_->header = header_new();
    conn_->header->type = HEADER_TYPE_ABSOLUTE;
    conn_->header->host = xstrdup(host);
    conn_->header->file = xstrdup(path);
    // Clears what an earlier decision left, so a test sees only the marks of the next one.
    // Profiles and bypass are kept.
    conn_->variables.clear();
    conn_->logentry.filter_name.clear();
    conn_->logentry.filtering_reason.clear();
  }
  // "pass", "default" or "deny N".
  std::string decision() {
    // check() returns a pointer into the section, so the guard is held until the rule has been
    // identified by its address.
    SectionReadGuard guard(*section_);
    const URLBL* r = section_->check(conn_);
    if (r == nullptr)
      return "pass";
    if (r == &section_->default_rule)
      return "default";
    int k = 0;
    for (const URLBL& d : section_->deny_list) {
      // The number is the position in deny_list, counted from 0.
      if (&d == r)
        return "deny " + std::to_string(k);
      k++;
    }
    // Reached when the rule is neither the default nor in the deny list; no test expects it.
    return "allow?";
  }
  // "(unset)" keeps a variable that was never set apart from one set to empty text.
  std::string variable(const char* name) {
    auto it = conn_->variables.find(name);
    return it != conn_->variables.end() ? it->second : "(unset)";
  }

  ShippedDefinition definition_;
  std::unique_ptr<URLBLSection> section_;
  CONNECTION_T* conn_ = nullptr;
};

TEST_F(UrlblSectionTest, LoadReadsEveryCategoryFolder) {
  TempDir dir;
  dir.write("adult/domains", "bad.test\r\nworse.test\r\n");
  dir.write("adult/urls", "paths.test/abc\n");
  dir.write("ads/urls", "ads.test\n");
  dir.mkdir("empty");
  // A plain file beside the folders must not become a category.
  dir.write("not-a-category", "bad.test\n");
  dir.write("zz/domains", "");
  load(dir.path());
  std::vector<std::string> names;
  for (const auto& [name, table] : section_->categories)
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"ads", "adult", "empty", "zz"}));
  // Two names from "domains" and paths.test from "urls": both files of a folder fill one table.
  EXPECT_EQ(section_->categories.at("adult").size(), 3u);
  EXPECT_NE(section_->categories.at("adult").find("worse.test"), DomainTable::npos);
  EXPECT_EQ(section_->categories.at("ads").size(), 1u);
  EXPECT_TRUE(section_->categories.at("empty").empty());
  EXPECT_TRUE(section_->categories.at("zz").empty());
}

TEST_F(UrlblSectionTest, MissingDirectoryLeavesNoCategory) {
  load("/nonexistent/kestrune-blacklists");
  EXPECT_TRUE(section_->categories.empty());
  enable();
  rule(1, "adult");
  // A category that was not loaded matches no host, so the deny rule has no effect. Under
  // default-deny the same gap makes the allow rule useless and the default applies.
  EXPECT_EQ(decision(), "pass");
  policy("default-deny");
  rule(0, "adult");
  EXPECT_EQ(decision(), "default");
}

TEST_F(UrlblSectionTest, DecisionsUnderBothPolicies) {
  TempDir dir;
  dir.write("adult/domains", "bad.test\n");
  // The host bad.test is in both categories, so the cases can show which rule and which category
  // win.
  dir.write("kids/domains", "bad.test\nfine.test\n");
  load(dir.path());
  enable();
  struct Case {
    const char* name;
    const char* policy;
    std::vector<std::string> allow;  // categories of each rule
    std::vector<std::string> deny;
    const char* host;
    std::string expect;
    std::string category;  // CATEGORY afterwards
  };
  // Under default-allow a matching allow rule ends the search. Under default-deny it just lifts
  // the default, and deny rules still follow: bad.test is allowed by kids, then denied by adult,
  // which also replaces CATEGORY.
  const std::vector<Case> cases = {
      {"deny matches", "default-allow", {}, {"adult"}, "www.bad.test", "deny 0", "adult"},
      {"deny does not match", "default-allow", {}, {"adult"}, "fine.test", "pass", "(unset)"},
      {"unknown category", "default-allow", {}, {"nothing"}, "bad.test", "pass", "(unset)"},
      {"allow outweighs deny", "default-allow", {"kids"}, {"adult"}, "bad.test", "pass", "kids"},
      {"categories in name order", "default-allow", {}, {"kids,adult"}, "bad.test", "deny 0",
       "adult"},
      {"second deny rule", "default-allow", {}, {"nothing", "kids"}, "fine.test", "deny 1",
       "kids"},
      {"deny-policy without allow", "default-deny", {}, {}, "bad.test", "default", "(unset)"},
      {"deny-policy allowed", "default-deny", {"kids"}, {}, "fine.test", "pass", "kids"},
      {"deny-policy not allowed", "default-deny", {"kids"}, {}, "other.test", "default",
       "(unset)"},
      {"deny-policy allowed then denied", "default-deny", {"kids"}, {"adult"}, "bad.test",
       "deny 0", "adult"},
  };
  for (const Case& c : cases) {
    // Both rule lists start empty in each case, so the deny numbers count from 0 again.
    for (Subsection& sub : section_->subsections)
      sub.items.clear();
    policy(c.policy);
    for (const std::string& a : c.allow)
      rule(0, a);
    for (const std::string& d : c.deny)
      rule(1, d);
    request(c.host, "/");
    EXPECT_EQ(decision(), c.expect) << c.name;
    EXPECT_EQ(variable("CATEGORY"), c.category) << c.name;
    // An allow rule that matches leaves the same marks as a deny rule, so these checks also cover
    // some cases that pass.
    if (c.category != "(unset)") {
      EXPECT_EQ(variable("FILTER"), "URL BlackList") << c.name;
      EXPECT_EQ(conn_->logentry.filter_name, "urlbl") << c.name;
      EXPECT_EQ(conn_->logentry.filtering_reason, c.category) << c.name;
    }
  }
}

TEST_F(UrlblSectionTest, DisabledProfilesAndBypass) {
  TempDir dir;
  dir.write("adult/domains", "bad.test\n");
  load(dir.path());
  rule(1, "adult", "kids");
  EXPECT_EQ(decision(), "pass") << "section disabled";
  // No update() follows, yet the rule works further down: the rule list is built while the section
  // is still off.
  enable();
  EXPECT_EQ(decision(), "pass") << "profile missing";
  conn_->profiles.push_back("kids");
  EXPECT_EQ(decision(), "deny 0");
  conn_->bypass = BYPASS_URLBL;
  EXPECT_EQ(decision(), "pass") << "bypass";
  // Taken back so that the last pass can come only from the disabled rule.
  conn_->bypass = 0;
  // Changes just the rule's field; the list used by check() follows with the update() below.
  section_->subsections.at(1).items.back().fields.at(URLBL::ENABLED).load_text("false");
  {
    SectionWriteGuard guard(*section_);
    section_->update();
  }
  EXPECT_EQ(decision(), "pass") << "rule disabled";
}

}  // namespace
