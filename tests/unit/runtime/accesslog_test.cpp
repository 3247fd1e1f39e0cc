/*
 * Builds access and extended log records from LogEntry objects and checks their exact text, then
 * writes them to real files. The format tests fill an entry, call Build() or apache_Build() and
 * compare the columns. The file tests call Write() and apache_Write(), which open the file named
 * by slogfile or elogfile when needed, start a new one with its legend and rotate it on request.
 * Paths, descriptors and rotation flags are globals, so the LogFiles fixture sets up the paths and
 * resets the rest after each test.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/options.h"
#include "runtime/accesslog.h"
#include "runtime/regexp.h"
#include "runtime/strings.h"

namespace {

// A result of 0 from reg_exec means a match. A pattern that does not compile counts as no match,
// so a mistake in a pattern fails the test that uses it.
bool reg_matches(const std::string& text, const char* pattern) {
  reg_pattern_t* re = reg_compile(pattern, 0);
  bool matched = re != nullptr && reg_exec(re, text.c_str()) == 0;
  if (re != nullptr)
    reg_free(re);
  return matched;
}

enum class Table { Cache, Peer };

// The table member picks the setter and getter to use, since the same number has a different name
// in each table.
struct CodeCase {
  Table table;
  int code;
  const char* name;
};

class CodeName : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeName, Named) {
  const CodeCase& c = GetParam();
  LogEntry entry;
  if (c.table == Table::Cache) {
    entry.set_cachecode(c.code);
    EXPECT_EQ(entry.cachecode(), c.name);
  } else {
    entry.set_peercode(c.code);
    EXPECT_EQ(entry.peercode(), c.name);
  }
}

constexpr Table C = Table::Cache;
constexpr Table P = Table::Peer;

// The codes just past the end, 15 and 20, and the negative ones take the same name as code 0, so a
// code outside its table still gives a printable column.
INSTANTIATE_TEST_SUITE_P(
    Codes, CodeName,
    ::testing::Values(
        CodeCase{C, 0, "UNSPECIFIED"}, CodeCase{C, 1, "TCP_HIT"}, CodeCase{C, 2, "TCP_MISS"},
        CodeCase{C, 3, "TCP_REFRESH_HIT"}, CodeCase{C, 4, "TCP_REF_FAIL_HIT"},
        CodeCase{C, 5, "TCP_REFRESH_MISS"}, CodeCase{C, 6, "TCP_CLIENT_REFRESH"},
        CodeCase{C, 7, "TCP_IMS_HIT"}, CodeCase{C, 8, "TCP_IMS_MISS"},
        CodeCase{C, 9, "TCP_DENIED"}, CodeCase{C, 10, "UDP_HIT"}, CodeCase{C, 11, "UDP_MISS"},
        CodeCase{C, 12, "UDP_HIT_OBJ"}, CodeCase{C, 13, "UDP_DENIED"},
        CodeCase{C, 14, "UDP_INVALID"}, CodeCase{C, 15, "UNSPECIFIED"},
        CodeCase{C, -1, "UNSPECIFIED"},
        CodeCase{P, 0, "NONE"}, CodeCase{P, 1, "DIRECT"}, CodeCase{P, 2, "FIREWALL_IP_DIRECT"},
        CodeCase{P, 3, "FIRST_PARENT_MISS"}, CodeCase{P, 4, "FIRST_UP_PARENT"},
        CodeCase{P, 5, "LOCAL_IP_DIRECT"}, CodeCase{P, 6, "SIBLING_HIT"},
        CodeCase{P, 7, "NO_DIRECT_FAIL"}, CodeCase{P, 8, "NO_PARENT_DIRECT"},
        CodeCase{P, 9, "PARENT_HIT"}, CodeCase{P, 10, "SINGLE_PARENT"},
        CodeCase{P, 11, "SOURCE_FASTEST"}, CodeCase{P, 12, "PARENT_UDP_HIT_OBJ"},
        CodeCase{P, 13, "SIBLING_UDP_HIT_OBJ"}, CodeCase{P, 14, "PASSTHROUGH_PARENT"},
        CodeCase{P, 15, "SSL_PARENT_MISS"}, CodeCase{P, 16, "DEFAULT_PARENT"},
        CodeCase{P, 17, "ROUNDROBIN_PARENT"}, CodeCase{P, 18, "CLOSEST_PARENT_MISS"},
        CodeCase{P, 19, "CLOEST_DIRECT"}, CodeCase{P, 20, "NONE"}, CodeCase{P, -3, "NONE"}));

// A record with every column set, started at a fixed time.
LogEntry filled() {
  LogEntry e;
  // The microseconds are cut to milliseconds, not rounded: 42999 is logged as .042.
  e.start_time = {1700000000, 42999};
  e.cache_code = 9;
  e.peer_code = 1;
  e.client = "127.0.0.9";
  e.status = 403;
  // Too large for 32 bits, so a size narrowed on its way to the record would show.
  e.size = 5000000000ULL;
  e.method = "GET";
  e.url = "http://example.test/a";
  e.username = "alice";
  e.peer = "kestrune";
  e.mime = "text/html";
  e.useragent = "curl/8";
  e.http_referer = "http://ref.test/";
  e.filter_name = "url-filter";
  e.filtering_reason = "-";
  e.profiles = "a,b";
  e.interface_ip = "127.0.0.1";
  e.interface_port = "8080";
  e.client_id = 17;
  return e;
}

// An entry can be reused for the next request on a connection. Reset() returns the codes, status,
// size and the columns that describe the answer to their defaults, but keeps the client, the
// interface and the request columns checked below.
TEST(LogEntryTest, ConstructionAndReset) {
  LogEntry e;
  EXPECT_EQ(e.client, "-");
  EXPECT_EQ(e.username, "-");
  EXPECT_EQ(e.useragent, "-");
  EXPECT_EQ(e.http_referer, "-");
  EXPECT_EQ(e.method, "");
  EXPECT_EQ(e.interface_ip, "");
  EXPECT_EQ(e.url, "-");

  e = filled();
  e.Reset();
  EXPECT_EQ(e.cache_code, 0);
  EXPECT_EQ(e.peer_code, 0);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.size, 0u);
  for (const std::string* dash : {&e.url, &e.peer, &e.mime, &e.filter_name, &e.filtering_reason,
                                  &e.profiles})
    EXPECT_EQ(*dash, "-");
  // What the previous request left stays.
  EXPECT_EQ(e.client, "127.0.0.9");
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.username, "alice");
  EXPECT_EQ(e.useragent, "curl/8");
  EXPECT_EQ(e.http_referer, "http://ref.test/");
  EXPECT_EQ(e.interface_port, "8080");
  EXPECT_EQ(e.client_id, 17u);
  // Reset() must replace the start time; any present-day clock is past the fixed one in filled().
  EXPECT_GT(e.start_time.tv_sec, 1700000000);
}

TEST(LogEntryTest, AccessRecordFormat) {
  LogEntry e = filled();
  std::string record = e.Build();
  // filled() sets no end time, so it is taken from the entry after Build() has run, and the record
  // must show the same number of milliseconds.
  int elapsed = timeval_diff_ms(&e.start_time, &e.end_time);
  EXPECT_EQ(record, "\n1700000000.042 " + std::to_string(elapsed) +
                        " 127.0.0.9 TCP_DENIED/403 5000000000 GET http://example.test/a alice "
                        "DIRECT/kestrune text/html");
}

// The method of a new entry is empty, not a dash, which leaves two spaces in a row after the size.
// 5000 microseconds are padded to .005.
TEST(LogEntryTest, AccessRecordOfAFreshEntry) {
  LogEntry e;
  e.start_time = {1700000000, 5000};
  std::string record = e.Build();
  int elapsed = timeval_diff_ms(&e.start_time, &e.end_time);
  EXPECT_EQ(record, "\n1700000000.005 " + std::to_string(elapsed) +
                        " - UNSPECIFIED/0 0  - - NONE/- -");
}

TEST(LogEntryTest, ExtendedRecordFormat) {
  LogEntry e = filled();
  std::string record = e.apache_Build();
  int elapsed = timeval_diff_ms(&e.start_time, &e.end_time);
  // The time stamp, "[dd/Mon/yyyy:hh:mm:ss]", is the one bracketed part.
  size_t open = record.find('[');
  ASSERT_NE(open, std::string::npos) << record;
  // The stamp depends on the clock and time zone, so its 22 characters are cut out, checked for
  // shape alone and put back into the expected text. That way the rest of the record can be
  // compared exactly.
  std::string stamp = record.substr(open, 22);
  EXPECT_TRUE(reg_matches(stamp, "^\\[\\d\\d/[A-Z][a-z][a-z]/\\d{4}:\\d\\d:\\d\\d:\\d\\d\\]$"))
      << stamp;
  EXPECT_EQ(record, "\n\"1700000000.042-17-127.0.0.1-8080\" " + std::to_string(elapsed) +
                        " 127.0.0.9 \"alice\" \"17\" " + stamp +
                        " \"GET http://example.test/a\" 403 5000000000 \"http://ref.test/\" "
                        "\"curl/8\" text/html \"url-filter -\" \"a,b\" \"127.0.0.1:8080\"");
}

// A quote inside a quoted column is escaped, and so is the backslash that
// escapes it, so that a reader splits the record as it was written.
TEST(LogEntryTest, ExtendedRecordEscapesQuotedColumns) {
  // Each row names a column by member pointer, so one loop can set different columns. A value
  // ending in a backslash needs it doubled, or it would escape the closing quote and the column
  // would run into the next one. The filtering reason shares its quotes with the filter name,
  // hence "url-filter" in front of the expected text.
  const struct {
    std::string LogEntry::*column;
    const char* given;
    const char* logged;
  } cases[] = {
      {&LogEntry::useragent, "agent \"x\" y", "\"agent \\\"x\\\" y\""},
      {&LogEntry::useragent, "ends in \\", "\"ends in \\\\\""},
      {&LogEntry::filtering_reason, "a\"b", "\"url-filter a\\\"b\""},
      {&LogEntry::http_referer, "http://r.test/\"", "\"http://r.test/\\\"\""},
      {&LogEntry::username, "do\\main", "\"do\\\\main\""},
      {&LogEntry::useragent, "plain/1", "\"plain/1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    LogEntry e = filled();
    e.*c.column = c.given;
    const std::string record = e.apache_Build();
    EXPECT_NE(record.find(c.logged), std::string::npos) << record;
  }
  EXPECT_EQ(log_quoted_escape(""), "");
}

struct ClientCase {
  const char* given;
  const char* logged;
};

class ClientColumn : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientColumn, KeepsOnlyAddressCharacters) {
  LogEntry e;
  e.client = GetParam().given;
  EXPECT_EQ(log_client_clean(GetParam().given), GetParam().logged);
  std::string access = e.Build();
  std::string extended = e.apache_Build();
  // The spaces on both sides make the search match the whole column and not a part of it.
  std::string logged = std::string(" ") + GetParam().logged + " ";
  EXPECT_NE(access.find(logged), std::string::npos) << access;
  EXPECT_NE(extended.find(logged), std::string::npos) << extended;
  // A record begins with its own newline at position 0, so the search for a further one starts at
  // 1.
  EXPECT_EQ(access.find('\n', 1), std::string::npos);
  EXPECT_EQ(extended.find('\n', 1), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ClientColumn,
    ::testing::Values(ClientCase{"127.0.0.1", "127.0.0.1"},
                      ClientCase{"127.0.0.1,127.0.0.2", "127.0.0.1,127.0.0.2"},
                      ClientCase{"[::1]", "[::1]"}, ClientCase{"-", "-"},
                      ClientCase{"prefetch", "prefetch"},
                      ClientCase{"127.0.0.1, 127.0.0.2", "127.0.0.1,_127.0.0.2"},
                      ClientCase{"1.2.3.4\n9 TCP_HIT/200", "1.2.3.4_9_TCP_HIT_200"},
                      ClientCase{"x\"y\r", "x_y_"}));

// Points the logs at files in a fresh folder for one test.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "alog-XXXXXX";
    // mkdtemp writes the final name over the X characters in dir_ itself, so the paths below have
    // to be made afterwards.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    snprintf(slogfile, sizeof slogfile, "%s/access.log", dir_.c_str());
    snprintf(elogfile, sizeof elogfile, "%s/extended.log", dir_.c_str());
  }
  // These globals outlive the test. A descriptor left open would send the next test's records to a
  // file in the removed folder, and a leftover flag would rotate its log.
  void TearDown() override {
    for (int* fd : {&slogfd, &elogfd}) {
      if (*fd >= 0)
        close(*fd);
      *fd = -1;
    }
    slogflg = elogflg = 0;
    slogfile[0] = elogfile[0] = '\0';
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Reads the file while the log may still hold it open, so records must have reached the file by
  // the time Write() returns. A file that cannot be opened reads as empty.
  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Skipping names that start with a dot leaves out the folder itself and its parent. readdir
  // promises no order, so callers compare counts or a single name.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    closedir(d);
    return names;
  }

  std::string dir_;
};

TEST_F(LogFiles, NewFilesStartWithTheirLegends) {
  LogEntry first = filled(), second = filled();
  first.Write();
  first.apache_Write();
  second.Write();
  std::string access = contents(slogfile);
  std::string extended = contents(elogfile);
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(access.rfind(access_legend, 0), 0u) << access;
  EXPECT_EQ(std::string(access_legend),
            "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size "
            "method url username peercode/peer mime\n");
  // The legend line, an empty line, then one record a line, the last one
  // without a newline.
  std::string records = access.substr(strlen(access_legend));
  // The newline comes before a record, not after it, which makes the empty line below the legend.
  // The 1 is the first digit of the start time.
  EXPECT_EQ(records.substr(0, 2), "\n1");
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2);
  EXPECT_NE(records.back(), '\n');

  EXPECT_EQ(extended.rfind(apache_legend, 0), 0u);
  EXPECT_EQ(std::string(apache_legend).back(), '\n');
  EXPECT_NE(std::string(apache_legend).find("\"interface_ip:interface_port\n"),
            std::string::npos);

  struct stat st;
  ASSERT_EQ(stat(slogfile, &st), 0);
  // Group read is the one extra right the mask leaves open: mode 0640 gives 0, while 0644 gives 4
  // and fails.
  EXPECT_EQ(st.st_mode & 0137, 0u) << "no execute, no group write, no world access";
}

TEST_F(LogFiles, ExistingFileGetsNoSecondLegend) {
  // The old text has no newline at its end, as after an earlier record; the one that starts the
  // new record completes that line.
  FILE* f = fopen(slogfile, "w");
  fputs("old", f);
  fclose(f);
  filled().Write();
  std::string access = contents(slogfile);
  EXPECT_EQ(access.substr(0, 4), "old\n");
  EXPECT_EQ(access.find('#'), std::string::npos);
}

// An empty path turns off one log without touching the other: no file is opened for the access
// log, while the extended record is still written.
TEST_F(LogFiles, EmptyPathWritesNothing) {
  slogfile[0] = '\0';
  LogEntry e = filled();
  e.Write();
  EXPECT_EQ(slogfd, -1);
  e.apache_Write();
  EXPECT_GE(elogfd, 0);
  EXPECT_EQ(files(), std::vector<std::string>{"extended.log"});
}

TEST_F(LogFiles, RotationMovesTheFileAsideAtTheNextRecord) {
  LogEntry e = filled();
  e.Write();
  e.apache_Write();
  // A flag of -1 asks for rotation. Nothing moves until the next record, which first renames the
  // open file, then goes into a new one, and the flag returns to 0.
  slogflg = elogflg = -1;
  e.Write();
  e.apache_Write();
  EXPECT_EQ(slogflg, 0);
  EXPECT_EQ(elogflg, 0);

  int moved = 0;
  for (const std::string& name : files()) {
    if (name == "access.log" || name == "extended.log")
      continue;
    EXPECT_TRUE(reg_matches(name, "^\\d{14}-(access|extended)\\.log$")) << name;
    std::string old = contents(dir_ + "/" + name);
    // The legend ends in one newline and the record starts with another. A count of 2 here and in
    // the new file shows that the second record went to the new file only.
    EXPECT_EQ(std::count(old.begin(), old.end(), '\n'), 2) << "legend, empty line, one record";
    moved++;
  }
  EXPECT_EQ(moved, 2);
  std::string access = contents(slogfile);
  EXPECT_EQ(access.rfind(access_legend, 0), 0u);
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 2);
  EXPECT_EQ(contents(elogfile).rfind(apache_legend, 0), 0u);
}

// The request is looked at only when a file is already open. The first record opens the log and
// leaves the flag at -1; the second finds it open and rotates it.
TEST_F(LogFiles, RotationRequestedWhileClosedWaitsForTheFile) {
  slogflg = -1;
  filled().Write();
  EXPECT_EQ(slogflg, -1);
  EXPECT_EQ(files().size(), 1u);
  filled().Write();
  EXPECT_EQ(slogflg, 0);
  EXPECT_EQ(files().size(), 2u);
}

}  // namespace

namespace {

// A log named without a directory cannot be moved aside: the rotation
// request is taken and the records go on into the same open file.
TEST_F(LogFiles, PathWithoutDirectoryIsNotRotated) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // With the working folder moved here, the bare file name still lands in the test's own folder.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  snprintf(slogfile, sizeof slogfile, "access.log");
  LogEntry e = filled();
  e.Write();
  slogflg = -1;
  e.Write();
  EXPECT_EQ(slogflg, 0);
  EXPECT_GE(slogfd, 0);
  e.Write();
  std::vector<std::string> names = files();
  std::string access = contents(dir_ + "/access.log");
  // The results are gathered first and the old working folder restored before they are checked, so
  // later tests do not run in a folder that TearDown removes.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(names, std::vector<std::string>{"access.log"});
  EXPECT_EQ(access.rfind(access_legend, 0), 0u);
  // One newline from the legend and one from each of the three records, all in the same file.
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 4) << access;
}

// A file that cannot be opened loses that record only; the next record
// opens it and starts it with the legend.
TEST_F(LogFiles, UnopenableFileDropsTheRecordAndTriesAgain) {
  std::string sub = dir_ + "/later";
  snprintf(slogfile, sizeof slogfile, "%s/access.log", sub.c_str());
  LogEntry e = filled();
  e.Write();
  // The descriptor stays at -1 after the failed open, which is what makes the next record try
  // again.
  EXPECT_EQ(slogfd, -1);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  e.Write();
  EXPECT_GE(slogfd, 0);
  std::string access = contents(slogfile);
  EXPECT_EQ(access.rfind(access_legend, 0), 0u);
  // Legend plus one record: the lost record is not kept and written later.
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 2) << access;
}

}  // namespace
