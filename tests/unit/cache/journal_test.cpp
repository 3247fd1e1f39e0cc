/*
 * Exercises the on-disk side of the cache: the text lines of a store's journal, the index rebuilt
 * from them, and the object files they describe. The first tests call journal_line_parse and
 * journal_line_format directly on strings and a stack object. The rest go through the CacheStore
 * fixture, which puts stores in a temporary directory: items are added, update() replays the
 * journals, objects are written or read through cache_open, and section_new() followed by update()
 * plays a restart. The last part holds a reader inside its file open by means of a FIFO and
 * changes the cache around it from the test thread.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../shipped_definition.h"
#include "cache/cache.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

namespace fs = std::filesystem;

// --- journal_line_parse ------------------------------------------------------

const char SUM[] = "0123456789abcdef0123456789abcdef";

// One line without its newline and what the parser must make of it. When ok is false the remaining
// values are placeholders, because the test compares nothing further for a refused line.
struct ParseCase {
  const char* name;
  std::string line;
  bool ok;
  int columns;
  int flags;
  const char* key;
  uint64_t size;
  time_t mtime;
  time_t atime;
  unsigned minage, maxage, validateage, lmfactor;
  std::string md5;
};

// The number of columns decides what is taken. Five are the minimum, and the four freshness values
// count together or not at all: eight columns leave all four at 0 although three were written.
// Numbers are read up to the first character that does not fit, so "6e3" gives 6 and "34 5" gives
// 34. A sign is accepted for the flags (-1) but makes a time read as 0. The NUL case passes its
// length, 13, since the string would otherwise end at the first NUL.
const ParseCase PARSE_CASES[] = {
    {"ten columns",
     std::string("128\thttp://a.test:80/x\t1234\t1700000000\t1700000100\t1\t2\t3\t4\t") + SUM, true,
     10, 128, "http://a.test:80/x", 1234, 1700000000, 1700000100, 1, 2, 3, 4, SUM},
    {"nine columns: freshness without a sum", "128\tk\t5\t6\t7\t1\t2\t3\t4", true, 9, 128, "k", 5,
     6, 7, 1, 2, 3, 4, ""},
    {"eight columns: no freshness values", "128\tk\t5\t6\t7\t1\t2\t3", true, 8, 128, "k", 5, 6, 7,
     0, 0, 0, 0, ""},
    {"five columns", "128\tk\t5\t6\t7", true, 5, 128, "k", 5, 6, 7, 0, 0, 0, 0, ""},
    {"four columns", "128\tk\t5\t6", false, 0, 0, "", 0, 0, 0, 0, 0, 0, 0, ""},
    {"empty", "", false, 0, 0, "", 0, 0, 0, 0, 0, 0, 0, ""},
    {"runs of tabs are one separator", "\t128\t\t\tk\t5\t\t6\t7\t", true, 5, 128, "k", 5, 6, 7, 0,
     0, 0, 0, ""},
    {"non-numeric columns read as 0", "x\tk\tabc\t-6\t+7", true, 5, 0, "k", 0, 0, 0, 0, 0, 0, 0,
     ""},
    {"numbers as far as they are decimal", "12x\tk\t34 5\t6e3\t7.9", true, 5, 12, "k", 34, 6, 7, 0,
     0, 0, 0, ""},
    {"negative flags", "-1\tk\t5\t6\t7", true, 5, -1, "k", 5, 6, 7, 0, 0, 0, 0, ""},
    {"numbers saturate", "99999999999\tk\t99999999999999999999999\t5\t6\t99999999999\t1\t2\t3",
     true, 9, INT_MAX, "k", UINT64_MAX, 5, 6, UINT_MAX, 1, 2, 3, ""},
    {"extra columns: the first ten count",
     std::string("128\tk\t5\t6\t7\t1\t2\t3\t4\t") + SUM + "\textra\t99", true, 12, 128, "k", 5, 6,
     7, 1, 2, 3, 4, SUM},
    {"sum column kept as written for the reader to judge", "128\tk\t5\t6\t7\t1\t2\t3\t4\tZZ", true,
     10, 128, "k", 5, 6, 7, 1, 2, 3, 4, "ZZ"},
    {"a NUL makes the line damaged", std::string("128\tk\t5\0\0\t6\t7", 13), false, 0, 0, "", 0, 0,
     0, 0, 0, 0, 0, ""},
    {"a control character in the key", "128\tk\x01y\t5\t6\t7", false, 0, 0, "", 0, 0, 0, 0, 0, 0, 0,
     ""},
};

class JournalLineParse : public ::testing::TestWithParam<ParseCase> {};

// The verdict is asserted first, so that the fields of a line the parser refused are not looked
// at. The column count is that of the whole line, 12 in the case with two extra columns, even
// though the fields come from the first ten.
TEST_P(JournalLineParse, Columns) {
  const ParseCase& c = GetParam();
  JournalLine line;
  ASSERT_EQ(journal_line_parse(c.line, &line), c.ok);
  if (!c.ok)
    return;
  EXPECT_EQ(line.columns, c.columns);
  EXPECT_EQ(line.flags, c.flags);
  EXPECT_EQ(line.key, c.key);
  EXPECT_EQ(line.size, c.size);
  EXPECT_EQ(line.mtime, c.mtime);
  EXPECT_EQ(line.atime, c.atime);
  EXPECT_EQ(line.minage, c.minage);
  EXPECT_EQ(line.maxage, c.maxage);
  EXPECT_EQ(line.validateage, c.validateage);
  EXPECT_EQ(line.lmfactor, c.lmfactor);
  EXPECT_EQ(line.md5, c.md5);
}

INSTANTIATE_TEST_SUITE_P(Journal, JournalLineParse, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so "nine
                           // columns: freshness" becomes "nine_columns__freshness". Two case names
                           // that differ only in punctuation would collide here and be rejected as
                           // duplicates.
                           for (const char* p = info.param.name; *p != '\0'; p++)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// --- journal_line_format -----------------------------------------------------

CACHEMAP sample_object(char* key) {
  CACHEMAP obj;
  // The object borrows the caller's buffer. The tests set key back to null before the object goes
  // out of scope, so that its destruction does not meet a pointer to stack or vector memory.
  obj.key = key;
  obj.flags = CACHE_DISK | CACHE_CLEAN;
  obj.size = 4321;
  obj.mtime = 1700000000;
  obj.atime = 1700000500;
  obj.minage = 1;
  obj.maxage = 604800;
  obj.validateage = 3600;
  obj.lmfactor = 20;
  // The 32 digits and their terminator need 33 bytes in md5.
  strcpy(obj.md5, SUM);
  return obj;
}

TEST(JournalLineFormat, ExactText) {
  char key[] = "http://a.test:80/x?y=1";
  CACHEMAP obj = sample_object(key);
  // The flags are printed in decimal: CACHE_DISK is 128 and CACHE_CLEAN 1024, which gives the 1152
  // at the start. The line comes with its newline, ready to be appended to a journal.
  EXPECT_EQ(
      journal_line_format(&obj),
      std::string(
          "1152\thttp://a.test:80/x?y=1\t4321\t1700000000\t1700000500\t1\t604800\t3600\t20\t") +
          SUM + "\n");
  obj.key = nullptr;
}

TEST(JournalLineFormat, SizesBeyond32BitsPrintWhole) {
  char key[] = "http://a.test:80/big";
  CACHEMAP obj = sample_object(key);
  // 5 * 2^30 is 5368709120. Cut to 32 bits it would print as 1073741824, so a narrow conversion
  // anywhere on the way shows in the text.
  obj.size = uint64_t{5} << 30;
  strcpy(obj.md5, "0");
  EXPECT_EQ(
      journal_line_format(&obj),
      "1152\thttp://a.test:80/big\t5368709120\t1700000000\t1700000500\t1\t604800\t3600\t20\t0\n");
  obj.key = nullptr;
}

TEST(JournalLineFormat, RoundTrip) {
  char key[] = "http://a.test:8080/path with space/%41";
  CACHEMAP obj = sample_object(key);
  obj.size = (uint64_t{1} << 40) + 7;
  std::string text = journal_line_format(&obj);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  JournalLine line;
  // The formatter ends its line with a newline and the parser takes a line without one, so the
  // last character is cut off between the two. The key has spaces and a percent escape, which must
  // come back unchanged because tabs alone separate columns.
  ASSERT_TRUE(journal_line_parse(std::string_view(text).substr(0, text.size() - 1), &line));
  EXPECT_EQ(line.columns, 10);
  EXPECT_EQ(static_cast<unsigned>(line.flags), obj.flags);
  EXPECT_EQ(line.key, obj.key);
  EXPECT_EQ(line.size, obj.size);
  EXPECT_EQ(line.mtime, obj.mtime);
  EXPECT_EQ(line.atime, obj.atime);
  EXPECT_EQ(line.minage, obj.minage);
  EXPECT_EQ(line.maxage, obj.maxage);
  EXPECT_EQ(line.validateage, obj.validateage);
  EXPECT_EQ(line.lmfactor, obj.lmfactor);
  EXPECT_EQ(line.md5, obj.md5);
  obj.key = nullptr;
}

TEST(JournalLineFormat, KeysTheJournalCannotHoldAreRefused) {
  // A tab or newline in a key would shift the columns or split the line, and the parser refuses
  // control characters anyway. The formatter therefore answers with an empty string, which callers
  // must take as "this object has no journal line".
  const std::string refused[] = {
      "http://a.test:80/x\ty",
      "http://a.test:80/x\ny",
      "http://a.test:80/x\ry",
      "http://a.test:80/x\x01y",
      "http://a.test:80/x\x7fy",
      "",
      // A line longer than the reader takes.
      "http://a.test:80/" + std::string(8200, 'a'),
  };
  for (const std::string& k : refused) {
    // The object's key is a plain char pointer, so each text is copied to a writable buffer with
    // its own terminator. The buffer must outlive the object's use of it.
    std::vector<char> key(k.begin(), k.end());
    key.push_back('\0');
    CACHEMAP obj = sample_object(key.data());
    EXPECT_EQ(journal_line_format(&obj), "") << k.size();
    obj.key = nullptr;
  }
  CACHEMAP none = sample_object(nullptr);
  EXPECT_EQ(journal_line_format(&none), "");
}

// --- Stores on disk ----------------------------------------------------------

enum : int { STORE_PATH = 3, STORE_SIZE = 4, STORE_FREEEXTRA = 5, STORE_MD5 = 6 };
// Positions of the fields within a refresh item, as the STORE_ values above are positions within a
// store item. item_add() hands them to fields.at(), so they have to follow the order in which the
// section defines its fields.
enum : int {
  FRESH_CACHE = 3,
  FRESH_MINAGE = 4,
  FRESH_MAXAGE = 5,
  FRESH_VALIDATE = 6,
  FRESH_LM = 7
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Missing parent directories are made first, so a test can place an object file in a bucket that
// the cache has not created yet. An existing file is replaced, and the text is on disk when the
// function returns because the stream is closed there.
void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Works out on its own where the cache keeps a key's file: a bucket directory named by two hex
// digits of the key's hash, then the MD5 sum of the key. A hash of 10 gives "0a". The hash is
// asked for modulo 256, so two digits and a terminator fill the three bytes. Since the name is a
// sum, even a key of several thousand characters gives a short path.
std::string object_path(const std::string& store, const std::string& key) {
  char sum[33];
  md5_string(key.c_str(), sum);
  char bucket[3];
  snprintf(bucket, sizeof bucket, "%.2x", hash_key(256, key.c_str()));
  return store + "/" + bucket + "/" + sum;
}

// Sums the text up to its first NUL, which covers the whole of it for the heads and bodies used
// here.
std::string md5_of(const std::string& data) {
  char sum[33];
  md5_string(data.c_str(), sum);
  return sum;
}

// The lines come back sorted, so two journals can be compared without regard to the order in which
// objects were written. An empty text gives no lines, and a missing final newline makes no
// difference.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The announced length is whatever the caller passes, so a test can pair the head with a body of
// another length. The head is 64 bytes long for a one-digit n and 65 for a two-digit one, figures
// that the byte counts below include.
std::string head_with_length(size_t n) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(n) +
         "\r\n\r\n";
}

// Gives each test its own directory, connection and cache section. The items added so far are
// remembered outside the section, so section_new() can build an equal one while the files stay on
// disk. Every pointer got from find(), store() or cache_open() belongs to the current section and
// is stale once section_new() has run.
class CacheStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kestrune-store-XXXXXX";
    // mkdtemp writes the final name into its argument, which is why the template is a local array
    // and not a literal.
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    // This value lives outside the section and would carry over into other tests, so the one found
    // here is kept and put back in TearDown.
    saved_next_cache_ = next_cache_get();
    next_cache_set(cache_now() - 1000);
    conn_ = connection_new();
    section_new();
  }

  void TearDown() override {
    // The section goes first, while the connection and the directory with its journals still
    // exist.
    cache_.reset();
    connection_free(conn_);
    next_cache_set(saved_next_cache_);
    fs::remove_all(root_);
  }

  // A fresh section, as after a restart, with the stores and rules given
  // so far.
  void section_new() {
    // Without this reset the new section would be constructed while the old one was still alive,
    // since the assignment destroys the old one last. A restart has no such overlap.
    cache_.reset();
    cache_ = std::make_unique<CacheSection>();
    cache_->globals.at(2).load_text("64M");
    for (const auto& values : store_items_)
      item_add(0, values);
    for (const auto& values : refresh_items_)
      item_add(1, values);
  }

  // Records the item for later sections and adds it to the current one as well. The tests call
  // update() after this and before they use store(), and write any prepared journal in between.
  // The path given back is the store's directory; a STORE_PATH among the values is overwritten.
  std::string store_add(const std::string& name, std::map<int, std::string> values = {}) {
    std::string path = root_ + "/" + name;
    fs::create_directories(path);
    values[STORE_PATH] = path;
    store_items_.push_back(values);
    item_add(0, values);
    return path;
  }

  void refresh_add(const std::map<int, std::string>& values) {
    refresh_items_.push_back(values);
    item_add(1, values);
  }

  // Loads the configured items under the section's write guard, replays the journals of the stores
  // and rewrites them. Running it a second time on the same section plays a configuration reload
  // rather than a restart.
  void update() {
    SectionWriteGuard guard(*cache_);
    cache_->update();
  }

  // Stores stand in the order in which they were added. There is no range check, so k must be
  // below the number of stores, and update() must have run.
  Store& store(size_t k) {
    auto it = cache_->stores.begin();
    std::advance(it, k);
    return *it;
  }

  // Takes no lock. Where other threads use the section, the caller has to hold a CacheGuard for
  // the lookup and for as long as it looks at the object. An unknown key gives null.
  CACHEMAP* find(const std::string& key) { return cache_->find_unlocked(key.c_str()); }

  bool queued(const std::string& path) {
    const auto& q = cache_->unlink_list;
    return std::find(q.begin(), q.end(), path) != q.end();
  }

  // A complete object written through the cache; closed.
  void store_object(const std::string& key, const std::string& head, const std::string& body) {
    // A head together with CACHE_WRITING opens the object for a writer; the head is stored by this
    // call, and add() then brings the body alone. The assertions leave only this helper when they
    // fail, not the test that called it, so a test that depends on the object looks it up again.
    CACHEMAP* obj = cache_->cache_open(conn_, key.c_str(), head.c_str(), CACHE_WRITING);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(cache_->add(obj, body.data(), body.size()), static_cast<int64_t>(body.size()));
    cache_->cache_close(obj, true);
  }

  // The body a reader gets, or "(miss)".
  std::string read_object(const std::string& key) {
    CACHEMAP* obj = cache_->cache_open(conn_, key.c_str(), nullptr, 0);
    if (obj == nullptr)
      return "(miss)";
    // The mapping holds head and body together: offset is where the body starts and size counts
    // both. The body is copied out before the close, because the mapping may not be used once the
    // object is let go.
    std::string body(obj->map + obj->offset, obj->size - obj->offset);
    cache_->cache_close(obj, false);
    return body;
  }

  // Declared ahead of cache_, so that it exists before the first section is built and is destroyed
  // after the last one.
  ShippedDefinition definition_;
  std::string root_;
  std::unique_ptr<CacheSection> cache_;
  CONNECTION_T* conn_ = nullptr;

 private:
  // Subsection 0 takes stores and 1 takes refresh rules. Fields that are not named keep what a new
  // item starts with, and an index beyond the item's fields throws from at().
  void item_add(size_t subsection, const std::map<int, std::string>& values) {
    Subsection& sub = cache_->subsections.at(subsection);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : values)
      sub.items.back().fields.at(index).load_text(text);
  }

  // What section_new() adds again to each new section; the order here becomes the order of the
  // stores.
  std::vector<std::map<int, std::string>> store_items_;
  std::vector<std::map<int, std::string>> refresh_items_;
  time_t saved_next_cache_ = 0;
};

// One key's lines in a journal replayed at once with the others, and what
// the replay must make of them.
struct ReplayCase {
  const char* name;
  std::vector<std::string> lines;  // "K" stands for the case's key
  // When false, the object must be absent after the replay and the figures that follow are not
  // compared. file_queued is checked either way.
  bool kept;
  uint64_t size;
  unsigned flags;
  unsigned minage, maxage, validateage, lmfactor;
  // Whether the object's file must be waiting for deletion after the replay. It is for lines that
  // name a file but leave no usable object, and not for lines that were skipped or whose flags
  // name no file.
  bool file_queued;
};

// These differ from the rule the test sets up (5, 600, 60, 15), so the result shows whether the
// values came from the line or from the rule.
const char RULE_FROM_LINE[] = "\t1\t2\t3\t4";

// All cases go into one journal, each under its own key. 128 is CACHE_DISK; 129, 130 and 4224 add
// one further bit for the state in the case's name, and each of them costs the object its place
// and queues its file. A later line replaces an earlier one, but a damaged line changes nothing,
// so the 500 before it stands. The NULs are joined on as a counted string because a literal would
// end at the first. The last case must stay last, since the test strips the journal's final
// newline.
const std::vector<ReplayCase> REPLAY_CASES = {
    {"ten columns",
     {std::string("128\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t") + SUM},
     true,
     500,
     CACHE_DISK,
     1,
     2,
     3,
     4,
     false},
    {"nine columns",
     {std::string("128\tK\t500\t1700000000\t1700000100") + RULE_FROM_LINE},
     true,
     500,
     CACHE_DISK,
     1,
     2,
     3,
     4,
     false},
    {"six columns take the rule",
     {"128\tK\t500\t1700000000\t1700000100\t9"},
     true,
     500,
     CACHE_DISK,
     5,
     600,
     60,
     15,
     false},
    {"five columns take the rule",
     {"128\tK\t500\t1700000000\t1700000100"},
     true,
     500,
     CACHE_DISK,
     5,
     600,
     60,
     15,
     false},
    {"four columns are ignored", {"128\tK\t500\t1700000000"}, false, 0, 0, 0, 0, 0, 0, false},
    {"a later line supersedes",
     {"130\tK\t100\t1700000000\t1700000000\t1\t1\t1\t1\t0",
      "128\tK\t700\t1700000001\t1700000001\t1\t2\t3\t4\t0"},
     true,
     700,
     CACHE_DISK,
     1,
     2,
     3,
     4,
     false},
    {"still being written",
     {"129\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t0"},
     false,
     0,
     0,
     0,
     0,
     0,
     0,
     true},
    {"invalidated",
     {"128\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t0",
      "130\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t0"},
     false,
     0,
     0,
     0,
     0,
     0,
     0,
     true},
    {"a throw-away buffer",
     {"4224\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t0"},
     false,
     0,
     0,
     0,
     0,
     0,
     0,
     true},
    {"without a file",
     {"0\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t0"},
     false,
     0,
     0,
     0,
     0,
     0,
     0,
     false},
    {"runs of tabs",
     {"128\t\tK\t\t500\t1700000000\t\t1700000100\t1\t2\t3\t4\t\t0"},
     true,
     500,
     CACHE_DISK,
     1,
     2,
     3,
     4,
     false},
    {"extra columns",
     {std::string("128\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t") + SUM + "\tx\ty"},
     true,
     500,
     CACHE_DISK,
     1,
     2,
     3,
     4,
     false},
    {"a damaged sum drops the object",
     {"128\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t0123456789abcdef"},
     false,
     0,
     0,
     0,
     0,
     0,
     0,
     true},
    {"a damaged line leaves the one before",
     {"128\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t0",
      "128\tK\t9" + std::string(3, '\0') + "\t1700000000\t1700000100\t1\t2\t3\t4\t0"},
     true,
     500,
     CACHE_DISK,
     1,
     2,
     3,
     4,
     false},
    {"a run's passing state is cleared",
     {std::to_string(CACHE_DISK | CACHE_CLEAN | CACHE_FORCE | CACHE_EXPIRED | CACHE_VALIDATE |
                     CACHE_PREFETCHED | CACHE_VIOLATION | CACHE_MEM | CACHE_CONDVAR |
                     CACHE_BUFFERWAIT) +
      "\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t0"},
     true,
     500,
     CACHE_DISK | CACHE_CLEAN | CACHE_FORCE,
     1,
     2,
     3,
     4,
     false},
    {"a non-numeric size reads as 0",
     {"128\tK\tabc\t1700000000\t1700000100\t1\t2\t3\t4\t0"},
     true,
     0,
     CACHE_DISK,
     1,
     2,
     3,
     4,
     false},
    {"a line too long for the reader",
     {"128\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t0\t" + std::string(8200, '7')},
     false,
     0,
     0,
     0,
     0,
     0,
     0,
     false},
    // Last in the journal, without its newline.
    {"the last line without newline",
     {"128\tK\t500\t1700000000\t1700000100\t1\t2\t3\t4\t0"},
     true,
     500,
     CACHE_DISK,
     1,
     2,
     3,
     4,
     false},
};

std::string case_key(size_t k) {
  return "http://replay.test:80/case" + std::to_string(k);
}

TEST_F(CacheStore, ReplayRebuildsTheIndexFromTheJournal) {
  std::string path = store_add("s");
  refresh_add(
      {{FRESH_MINAGE, "5"}, {FRESH_MAXAGE, "600"}, {FRESH_VALIDATE, "60"}, {FRESH_LM, "15"}});
  std::string journal;
  for (size_t k = 0; k < REPLAY_CASES.size(); k++) {
    for (std::string line : REPLAY_CASES[k].lines) {
      // The match includes the tabs on both sides, so neither a K elsewhere nor a neighbouring tab
      // is touched: "128\t\tK\t\t500" keeps its doubled tabs. The line is a copy, which leaves the
      // table as it is. A case without this pattern would throw.
      line.replace(line.find("\tK\t"), 3, "\t" + case_key(k) + "\t");
      journal += line + "\n";
    }
  }
  journal.pop_back();
  write_file(path + "/journal", journal);

  update();

  uint64_t bytes = 0;
  int entries = 0;
  for (size_t k = 0; k < REPLAY_CASES.size(); k++) {
    const ReplayCase& c = REPLAY_CASES[k];
    SCOPED_TRACE(c.name);
    CACHEMAP* obj = find(case_key(k));
    EXPECT_EQ(queued(object_path(path, case_key(k))), c.file_queued);
    ASSERT_EQ(obj != nullptr, c.kept);
    if (!c.kept)
      continue;
    EXPECT_EQ(obj->store, &store(0));
    EXPECT_EQ(obj->size, c.size);
    EXPECT_EQ(obj->flags, c.flags);
    EXPECT_EQ(obj->minage, c.minage);
    EXPECT_EQ(obj->maxage, c.maxage);
    EXPECT_EQ(obj->validateage, c.validateage);
    EXPECT_EQ(obj->lmfactor, c.lmfactor);
    // None of these objects has a file on disk. The replay goes by the lines alone and leaves the
    // mapping to the first open.
    EXPECT_EQ(obj->map, nullptr);
    bytes += c.size;
    entries++;
  }
  // Eleven cases are kept: nine with 500 bytes, one with 700 and one with 0, which makes 5200
  // bytes. The superseded line's 100 must not be in the sum.
  EXPECT_EQ(store(0).entries, entries);
  EXPECT_EQ(store(0).bytes, bytes);

  // Rewritten in compact form: one line per kept object.
  std::vector<std::string> expected;
  // Formatting the objects in the index gives the lines the rewritten journal must hold, without
  // their newlines, as lines_of() returns them. Superseded, damaged and refused lines are thereby
  // shown to be gone.
  cache_->for_each_object([&](CACHEMAP* obj) {
    std::string line = journal_line_format(obj);
    expected.push_back(line.substr(0, line.size() - 1));
  });
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines_of(read_file(path + "/journal")), expected);
  EXPECT_EQ(static_cast<int>(expected.size()), entries);
  EXPECT_FALSE(fs::exists(path + "/journal.new"));
  EXPECT_EQ(fs::status(path + "/journal").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A missing journal is not an error: the store begins with zero counts and update() leaves an
// empty journal behind for later appends.
TEST_F(CacheStore, AStoreWithoutJournalStartsEmpty) {
  std::string path = store_add("s");
  update();
  EXPECT_EQ(store(0).entries, 0);
  EXPECT_EQ(store(0).bytes, 0u);
  EXPECT_TRUE(fs::exists(path + "/journal"));
  EXPECT_EQ(read_file(path + "/journal"), "");
}

TEST_F(CacheStore, TheNewJournalStandsInForAMissingOne) {
  std::string path = store_add("s");
  // No file named journal is written here, so the object can come only from journal.new.
  write_file(path + "/journal.new", "128\thttp://a.test:80/x\t10\t5\t5\t1\t2\t3\t4\t0\n");
  update();
  ASSERT_NE(find("http://a.test:80/x"), nullptr);
  EXPECT_EQ(store(0).entries, 1);
}

// The stored time is the fourth column. For the first key store a has 2000 against 1000, so its
// 100 bytes stay; for the second b has 2000 and its 400 bytes win. The loser has to be taken off
// its store's counts again: otherwise a would report two entries and 400 bytes, and b two entries
// and 600 bytes.
TEST_F(CacheStore, TwoStoresListingOneKeyTheLaterStoredTimeWins) {
  std::string a = store_add("a");
  std::string b = store_add("b");
  write_file(a + "/journal",
             "128\thttp://k.test:80/older-in-b\t100\t2000\t2000\t0\t0\t0\t0\t0\n"
             "128\thttp://k.test:80/newer-in-b\t300\t1000\t1000\t0\t0\t0\t0\t0\n");
  write_file(b + "/journal",
             "128\thttp://k.test:80/older-in-b\t200\t1000\t1000\t0\t0\t0\t0\t0\n"
             "128\thttp://k.test:80/newer-in-b\t400\t2000\t2000\t0\t0\t0\t0\t0\n");
  update();
  CACHEMAP* stays = find("http://k.test:80/older-in-b");
  CACHEMAP* moves = find("http://k.test:80/newer-in-b");
  ASSERT_NE(stays, nullptr);
  ASSERT_NE(moves, nullptr);
  EXPECT_EQ(stays->store, &store(0));
  EXPECT_EQ(stays->size, 100u);
  EXPECT_EQ(moves->store, &store(1));
  EXPECT_EQ(moves->size, 400u);
  // Each store counts only what it holds.
  EXPECT_EQ(store(0).entries, 1);
  EXPECT_EQ(store(0).bytes, 100u);
  EXPECT_EQ(store(1).entries, 1);
  EXPECT_EQ(store(1).bytes, 400u);
}

TEST_F(CacheStore, WrittenObjectsLiveInTheStoreAndSurviveARestart) {
  std::string path = store_add("s");
  update();
  const std::string key = "http://w.test:80/page";
  const std::string body(100000, 'w');
  const std::string head = head_with_length(body.size());
  store_object(key, head, body);

  const std::string file = object_path(path, key);
  EXPECT_EQ(read_file(file), head + body);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(file).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  CACHEMAP* obj = find(key);
  ASSERT_NE(obj, nullptr);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The times in the object are shifted by gmtoffset against those of the file system, so the
  // shift is taken off before comparing. The file carries the object's own times, not the moment
  // of writing.
  EXPECT_EQ(st.st_mtime, obj->mtime - gmtoffset);
  EXPECT_EQ(st.st_atime, obj->atime - gmtoffset);
  EXPECT_EQ(store(0).entries, 1);
  // The store counts the head as well: 69 bytes of head and 100000 of body make 100069.
  EXPECT_EQ(store(0).bytes, head.size() + body.size());

  // After the restart the object is known but not mapped. The read maps it, which adds CACHE_MEM
  // to CACHE_DISK; it remains an object of its store.
  section_new();
  update();
  ASSERT_NE(find(key), nullptr);
  EXPECT_EQ(find(key)->map, nullptr);
  EXPECT_EQ(read_object(key), body);
  EXPECT_EQ(find(key)->flags & (CACHE_DISK | CACHE_MEM), CACHE_DISK | CACHE_MEM);
}

TEST_F(CacheStore, AnUpdateKeepsMappedObjectsInTheirStore) {
  store_add("s");
  update();
  const std::string key = "http://m.test:80/page";
  store_object(key, head_with_length(5), "hello");
  // The second update meets an object that is already mapped. It must find its store again and be
  // counted once, not once from memory and once more from the journal.
  update();
  CACHEMAP* obj = find(key);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->store, &store(0));
  EXPECT_EQ(obj->flags & (CACHE_DISK | CACHE_MEM), CACHE_DISK | CACHE_MEM);
  EXPECT_EQ(store(0).entries, 1);
  EXPECT_EQ(read_object(key), "hello");
}

TEST_F(CacheStore, RecreatingAnObjectKeepsItsNewFile) {
  std::string path = store_add("s");
  update();
  const std::string key = "http://r.test:80/page";
  store_object(key, head_with_length(3), "old");
  // The invalid line is replayed too: the path is queued a second time.
  CACHEMAP* obj = cache_->cache_open(conn_, key.c_str(), nullptr, 0);
  ASSERT_NE(obj, nullptr);
  // The object leaves the index with this call and its file is queued for deletion. obj is not
  // used or closed afterwards.
  cache_->invalidate(obj);
  ASSERT_TRUE(queued(object_path(path, key)));
  cache_->unlink_list_add(object_path(path, key));
  store_object(key, head_with_length(3), "new");
  // Both entries of the path must be gone when the key is written again. One that stayed behind
  // would later delete the new file, which has the same name as the old one.
  EXPECT_FALSE(queued(object_path(path, key)));
  EXPECT_EQ(cache_->unlinkcount, 0);
  EXPECT_EQ(read_file(object_path(path, key)), head_with_length(3) + "new");
}

TEST_F(CacheStore, AKeyTheJournalCannotHoldStaysInMemory) {
  std::string path = store_add("s");
  update();
  // A file that no line lists would outlive a restart unseen and never be
  // removed.
  const std::string keys[] = {
      "http://c.test:80/a\x01z",
      "http://c.test:80/" + std::string(8180, 'l'),  // no line of it fits
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.substr(0, 40));
    store_object(key, head_with_length(2), "hi");
    // The object is stored and found all the same, but without a store: no file is made and no
    // line is written for it.
    CACHEMAP* obj = find(key);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->store, nullptr);
    EXPECT_FALSE(fs::exists(object_path(path, key)));
    EXPECT_TRUE(read_file(path + "/journal").empty());
  }
  // The longest key whose line always fits is kept on disk.
  const std::string longest = "http://c.test:80/" + std::string(8191 - 153 - 17, 'f');
  // The address takes 17 of the key's characters and 153 are set aside for the other columns,
  // which leaves 8191 - 153 - 17 = 8021 to fill and a key of 8038.
  store_object(longest, head_with_length(2), "hi");
  ASSERT_NE(find(longest), nullptr);
  EXPECT_NE(find(longest)->store, nullptr);
  EXPECT_TRUE(fs::exists(object_path(path, longest)));
}

// A stored file against its journal line: only an intact object is a hit.
struct FileCase {
  const char* name;
  std::string file;       // "(none)": no file
  // With the 75 bytes of HEAD + BODY, -4 puts 71 in the journal and 4 puts 79.
  int64_t journal_delta;  // journaled size minus the file's length
  bool hit;
};

// BODY, HEAD, CHUNKED_HEAD and FILE_CASES are built at start-up in the order they stand here, each
// from the ones before, so this order has to be kept.
const std::string BODY = "0123456789";
const std::string HEAD = head_with_length(BODY.size());
const std::string CHUNKED_HEAD = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A file shorter than its journal line is taken as cut off, while a longer one is served and the
// recorded size corrected. The body must also match the announced length exactly, too long being
// refused like too short. A chunked head announces no length, so there the journal's size is the
// only measure. For "(none)" the journal names the 6 bytes of that word, and no file is written.
const FileCase FILE_CASES[] = {
    {"journal and file agree", HEAD + BODY, 0, true},
    {"chunked at the origin, journal and file agree", CHUNKED_HEAD + BODY, 0, true},
    {"file longer than journaled", HEAD + BODY, -4, true},
    {"file shorter than journaled", HEAD + BODY, 4, false},
    {"chunked at the origin, file shorter", CHUNKED_HEAD + BODY, 1, false},
    {"body shorter than announced", HEAD + BODY.substr(0, 6), 0, false},
    {"body longer than announced", HEAD + BODY + "xx", 0, false},
    {"empty file", "", 10, false},
    {"no file", "(none)", 0, false},
};

TEST_F(CacheStore, StoredFilesAreServedOnlyWhole) {
  std::string path = store_add("s");
  std::string journal;
  for (size_t k = 0; k < std::size(FILE_CASES); k++) {
    const FileCase& c = FILE_CASES[k];
    const std::string key = "http://f.test:80/case" + std::to_string(k);
    if (c.file != "(none)")
      write_file(object_path(path, key), c.file);
    journal += "128\t" + key + "\t" +
               std::to_string(static_cast<int64_t>(c.file.size()) + c.journal_delta) +
               "\t1700000000\t1700000000\t0\t999999\t999999\t0\t0\n";
  }
  write_file(path + "/journal", journal);
  update();
  for (size_t k = 0; k < std::size(FILE_CASES); k++) {
    const FileCase& c = FILE_CASES[k];
    SCOPED_TRACE(c.name);
    const std::string key = "http://f.test:80/case" + std::to_string(k);
    const std::string got = read_object(key);
    if (!c.hit) {
      EXPECT_EQ(got, "(miss)");
      // A file that fails the check does not just cause a miss: the object leaves the index too,
      // and the counts below no longer include it.
      EXPECT_EQ(find(key), nullptr);
      continue;
    }
    size_t offset = c.file.find("\r\n\r\n") + 4;
    EXPECT_EQ(got, c.file.substr(offset));
    ASSERT_NE(find(key), nullptr);
    EXPECT_EQ(find(key)->size, c.file.size());
  }
  // The store's count follows the files, not the journal.
  EXPECT_EQ(store(0).entries, 3);
  // Three cases remain, two with 75 bytes and the chunked one with 57, so the store holds 207
  // bytes.
  EXPECT_EQ(store(0).bytes, (HEAD + BODY).size() * 2 + (CHUNKED_HEAD + BODY).size());
  // The corrected size reached the journal.
  EXPECT_NE(read_file(path + "/journal")
                .find("http://f.test:80/case2\t" + std::to_string((HEAD + BODY).size())),
            std::string::npos);
}

TEST_F(CacheStore, SumsAreCheckedInStoresThatKeepThem) {
  std::string path = store_add("s", {{STORE_MD5, "true"}});
  // A body whose sum starts with the digit 0 is checked like any other.
  std::string zero_body;
  // A lone "0" in the sum column means that no sum is known, as in the last case below. A real sum
  // beginning with 0 must not be mistaken for that, so bodies are tried until one has such a sum,
  // about one in sixteen.
  for (int i = 0; zero_body.empty(); i++) {
    std::string body = "body " + std::to_string(i);
    if (md5_of(head_with_length(body.size()) + body)[0] == '0')
      zero_body = body;
  }
  struct SumCase {
    std::string body;
    std::string sum;  // "=": the right one
    bool hit;
  } cases[] = {
      {"right", "=", true},
      {zero_body, "=", true},
      {"wrong", "0123456789abcdef0123456789abcdef", false},
      {"none", "0", true},
  };
  std::string journal;
  for (size_t k = 0; k < std::size(cases); k++) {
    const std::string key = "http://m.test:80/case" + std::to_string(k);
    const std::string file = head_with_length(cases[k].body.size()) + cases[k].body;
    write_file(object_path(path, key), file);
    const std::string sum = cases[k].sum == "=" ? md5_of(file) : cases[k].sum;
    journal += "128\t" + key + "\t" + std::to_string(file.size()) +
               "\t1700000000\t1700000000\t0\t999999\t999999\t0\t" + sum + "\n";
  }
  write_file(path + "/journal", journal);
  update();
  for (size_t k = 0; k < std::size(cases); k++) {
    SCOPED_TRACE(cases[k].body);
    const std::string key = "http://m.test:80/case" + std::to_string(k);
    EXPECT_EQ(read_object(key), cases[k].hit ? cases[k].body : "(miss)");
    if (cases[k].hit) {
      // This holds for the case without a sum as well: reading the file has supplied the sum that
      // its journal line lacked.
      EXPECT_EQ(find(key)->md5, md5_of(head_with_length(cases[k].body.size()) + cases[k].body));
    }
  }
}

TEST_F(CacheStore, TheWriterStoresTheSumOfTheWholeObject) {
  std::string path = store_add("s", {{STORE_MD5, "true"}});
  update();
  const std::string key = "http://sum.test:80/x";
  store_object(key, head_with_length(4), "data");
  ASSERT_NE(find(key), nullptr);
  // The sum covers head and body together, exactly the bytes of the file, and it reaches both the
  // object and its journal line when the writer closes.
  EXPECT_EQ(find(key)->md5, md5_of(head_with_length(4) + "data"));
  EXPECT_NE(read_file(path + "/journal").find(md5_of(head_with_length(4) + "data")),
            std::string::npos);
}

TEST_F(CacheStore, ARewriteWithin30SecondsIsHeldBack) {
  std::string path = store_add("s");
  update();
  // update() has just rewritten the journal, so the time is that of a moment ago and the first
  // journal_write() below falls within the 30 seconds.
  const time_t rewritten = store(0).journaltime;
  ASSERT_NE(rewritten, 0);
  store_object("http://j.test:80/a", head_with_length(1), "a");
  const std::string appended = read_file(path + "/journal");
  ASSERT_NE(appended, "");
  cache_->journal_write(&store(0));
  EXPECT_EQ(read_file(path + "/journal"), appended);
  EXPECT_EQ(store(0).journaltime, rewritten);
  // Setting the time back by 31 seconds stands in for waiting. The rewrite then goes ahead, leaves
  // one line for the one object and ends with no journal descriptor open.
  store(0).journaltime = rewritten - 31;
  cache_->journal_write(&store(0));
  EXPECT_EQ(lines_of(read_file(path + "/journal")).size(), 1u);
  EXPECT_EQ(store(0).journalfd, -1);
}

TEST_F(CacheStore, ReadersAccessesReachTheJournalInABatch) {
  std::string path = store_add("s");
  update();
  const std::string key = "http://b.test:80/page";
  store_object(key, head_with_length(4), "body");
  const size_t before = lines_of(read_file(path + "/journal")).size();
  const int reads = 5;
  for (int i = 0; i < reads; i++)
    ASSERT_EQ(read_object(key), "body");
  // A line a second at most, not one per read.
  EXPECT_LE(lines_of(read_file(path + "/journal")).size(), before + 2);
  cache_->touches_save();
  EXPECT_TRUE(cache_->touched.empty());
  // The last line is the waiting access's.
  const std::string text = read_file(path + "/journal");
  // The search starts before the final newline, so it finds the one that ends the line before. In
  // "a\nbc\n" that is position 1, and the last line runs from 2. If there is a single line, npos +
  // 1 wraps to 0, the start of the text.
  const size_t start = text.rfind('\n', text.size() - 2) + 1;
  JournalLine line;
  ASSERT_TRUE(journal_line_parse(text.substr(start, text.size() - 1 - start), &line));
  EXPECT_EQ(line.key, key);
  EXPECT_EQ(line.atime, find(key)->atime);
  struct stat st;
  ASSERT_EQ(stat(object_path(path, key).c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, find(key)->atime - gmtoffset);
}

TEST_F(CacheStore, EveryAccessOfABatchReachesItsFile) {
  std::string path = store_add("s");
  update();
  std::vector<std::string> keys;
  for (int i = 0; i < 50; i++) {
    keys.push_back("http://batch.test:80/" + std::to_string(i));
    store_object(keys.back(), head_with_length(1), "x");
  }
  section_new();
  update();
  for (const std::string& key : keys)
    ASSERT_EQ(read_object(key), "x");
  // The offset is added because the file's time is written without it; the files must then show
  // exactly 1700000000.
  for (const std::string& key : keys)
    find(key)->atime = 1700000000 + gmtoffset;
  // Fills the waiting list by hand under the cache mutex, so that touches_save() has the whole set
  // to write. touchslot must be the object's index in touched, which is why it is set straight
  // after the push.
  for (const std::string& key : keys) {
    CacheGuard guard(*cache_);
    cache_->touched.push_back(find(key));
    find(key)->touchslot = static_cast<int>(cache_->touched.size()) - 1;
  }
  cache_->touches_save();
  for (const std::string& key : keys) {
    struct stat st;
    ASSERT_EQ(stat(object_path(path, key).c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1700000000) << key;
    // A reader's access leaves the stored time as the file has it.
    EXPECT_EQ(st.st_mtime, find(key)->mtime - gmtoffset) << key;
  }
}

TEST_F(CacheStore, AnObjectFreedWhileItsAccessWaitsLeavesTheBatch) {
  store_add("s");
  update();
  const std::vector<std::string> keys = {"http://f.test:80/a", "http://f.test:80/b",
                                         "http://f.test:80/c"};
  for (const std::string& key : keys) {
    store_object(key, head_with_length(1), "x");
    ASSERT_EQ(read_object(key), "x");
  }
  CACHEMAP* gone = cache_->cache_open(conn_, keys[0].c_str(), nullptr, 0);
  ASSERT_NE(gone, nullptr);
  // The address is kept as a number because the object is gone after the next call, and a pointer
  // to it may then not even be compared.
  const uintptr_t gone_address = reinterpret_cast<uintptr_t>(gone);
  cache_->invalidate(gone);
  ASSERT_EQ(find(keys[0]), nullptr);
  // Taking an object out of the middle must leave every remaining one with a touchslot that
  // matches its place. A stale slot would make a later removal take out the wrong object.
  for (size_t i = 0; i < cache_->touched.size(); i++) {
    EXPECT_NE(reinterpret_cast<uintptr_t>(cache_->touched[i]), gone_address);
    EXPECT_EQ(cache_->touched[i]->touchslot, static_cast<int>(i));
  }
  cache_->touches_save();
  EXPECT_TRUE(cache_->touched.empty());
}

// With the limit set to 4, the first store brings the journal to two lines and the second to four,
// which sets off a rewrite down to one line for each of the two objects. The line count begins
// again at 0. The rewrite time is moved far back so that the 30-second hold does not apply.
TEST_F(CacheStore, TheThresholdRewritesTheJournal) {
  std::string path = store_add("s");
  cache_->globals.at(10).load_text("4");
  update();
  store(0).journaltime = 1;                                      // long ago
  store_object("http://t.test:80/a", head_with_length(1), "a");  // created and touched: 2 lines
  EXPECT_EQ(lines_of(read_file(path + "/journal")).size(), 2u);
  store_object("http://t.test:80/b", head_with_length(1), "b");  // the 4th line rewrites
  EXPECT_EQ(lines_of(read_file(path + "/journal")).size(), 2u);
  EXPECT_EQ(store(0).journallines, 0u);
}

TEST_F(CacheStore, AnAppendNeverRunsOnFromALineCutShort) {
  std::string path = store_add("s");
  update();
  // A crash cut the journal's last line; the next run appends to it.
  write_file(path + "/journal", "128\thttp://cut.test:80/x\t12");
  store_object("http://n.test:80/a", head_with_length(1), "a");
  section_new();
  update();
  EXPECT_EQ(find("http://cut.test:80/x"), nullptr);
  ASSERT_NE(find("http://n.test:80/a"), nullptr);
  EXPECT_EQ(find("http://n.test:80/a")->size, head_with_length(1).size() + 1);
}

// The same path may wait more than once, and removing it takes out all its entries, lowering the
// count by two here. A path that is not in the list changes nothing.
TEST_F(CacheStore, ZapRemovesEveryWaitingEntryOfThePath) {
  cache_->unlink_list_add("/x/a");
  cache_->unlink_list_add("/x/b");
  cache_->unlink_list_add("/x/a");
  EXPECT_EQ(cache_->unlinkcount, 3);
  cache_->unlink_list_zap("/x/a");
  EXPECT_EQ(cache_->unlinkcount, 1);
  EXPECT_EQ(cache_->unlink_list, std::list<std::string>{"/x/b"});
  cache_->unlink_list_zap("/x/none");
  EXPECT_EQ(cache_->unlinkcount, 1);
}

TEST_F(CacheStore, TheUnlinkThreadDeletesEveryQueuedFile) {
  // The thread never returns, so its section is never destroyed.
  CacheSection* owner = new CacheSection();
  std::vector<std::string> files;
  for (int i = 0; i < 3; i++) {
    files.push_back(root_ + "/doomed" + std::to_string(i));
    write_file(files.back(), "x");
    owner->unlink_list_add(files.back());
  }
  // A path without a file must leave the list as well; if it were kept for another try, the list
  // would not become empty.
  owner->unlink_list_add(root_ + "/never-existed");
  // Detached because the thread cannot be joined. It works on its own section, so the fixture can
  // take down cache_ while it goes on.
  std::thread([owner] { owner->unlink_thread(); }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // The list and its count are read under the thread's own lock, so they belong to the same
    // moment and an empty list must go with a count of 0.
    pthread_mutex_lock(&owner->unlink_lock);
    const bool done = owner->unlink_list.empty();
    const int count = owner->unlinkcount;
    pthread_mutex_unlock(&owner->unlink_lock);
    if (done) {
      EXPECT_EQ(count, 0);
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const std::string& f : files)
    EXPECT_FALSE(fs::exists(f)) << f;
  // The section outlives the test with its thread, but later tests must not
  // find it among the registered sections.
  auto entry = Section::map.find("cache");
  // Erased only if the entry is this section, since the name may be registered to another one.
  if (entry != Section::map.end() && entry->second == owner)
    Section::map.erase(entry);
}


// --- A stored file mapped without the cache mutex ----------------------------

// What happens to an object while its first reader has the mutex let go to
// open its file. The file is a FIFO, so that the reader's open waits until
// the test opens the other end; the FIFO then reads as an empty file, which
// cannot be served, so every reader ends with a miss.
class CacheMappingRace;

// during runs on the test's thread while both readers are inside cache_open. It takes whatever
// locks it needs itself and has let them go when it returns, or the readers could not finish.
struct MappingRace {
  const char* name;
  // Done while the reader waits in the open; true when it went as it should.
  std::function<bool(CacheMappingRace&, const std::string& key)> during;
  bool file_queued;  // the object's file is queued for deletion at the end
};

// The actions in the table are plain functions outside the fixture, so the protected members they
// need are passed on here as public ones.
class CacheMappingRace : public CacheStore, public ::testing::WithParamInterface<MappingRace> {
 public:
  CacheSection& cache() { return *cache_; }
  CONNECTION_T* conn() { return conn_; }
  CACHEMAP* object(const std::string& key) { return find(key); }
  Store& first_store() { return store(0); }
  void reload() { update(); }

  // True when the object is being mapped and exactly that many callers hold it. The readers change
  // both from their own threads, so the lookup is done under the cache mutex.
  bool held_by(const std::string& key, int users) {
    CacheGuard guard(*cache_);
    CACHEMAP* obj = find(key);
    return obj != nullptr && obj->mapping && obj->refcount == users;
  }
};

// Waits for a condition that another thread brings about.
template <typename F>
bool eventually(F f) {
  // The limit turns a wait that would not end into a false result after 20 seconds. The condition
  // is called again and again with no lock held, so it has to take its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An object that is being mapped must stay in the index whatever happens: invalidating it only
// marks it, a writer is turned away, and a sweep leaves it alone. At the end its file is queued
// for deletion because the FIFO cannot be served. The exception is the update, which takes the
// object out of its store, so that its file is not queued.
const MappingRace MAPPING_RACES[] = {
    {"nothing else happens", [](CacheMappingRace&, const std::string&) { return true; }, true},
    {"the object is invalidated",
     [](CacheMappingRace& t, const std::string& key) {
       t.cache().invalidate_key(key.c_str());
       CacheGuard guard(t.cache());
       return (t.object(key)->flags & CACHE_INVALID) != 0;
     },
     true},
    {"a writer may not replace it",
     [](CacheMappingRace& t, const std::string& key) {
       return t.cache().cache_open(t.conn(), key.c_str(), head_with_length(1).c_str(),
                                   CACHE_WRITING) == nullptr;
     },
     true},
    {"a sweep passes it by",
     [](CacheMappingRace& t, const std::string& key) {
       CacheGuard guard(t.cache());
       // The store is full: every idle object of it goes.
       t.first_store().size = 1;
       t.first_store().diskfull = true;
       // Together with the full store this makes the sweep run now. The idle object shows that it
       // did: that one must be gone, while the one with readers is still there.
       t.cache().lastclean = 0;
       t.cache().clean();
       return t.object(key) != nullptr && t.object("http://race.test:80/idle") == nullptr;
     },
     true},
    {"an update lets it go from its store",
     [](CacheMappingRace& t, const std::string& key) {
       // reload() takes the section's write guard itself, so the cache mutex is taken only
       // afterwards, for the look at the object.
       t.reload();
       CacheGuard guard(t.cache());
       return t.object(key)->store == nullptr;
     },
     false},
};

TEST_P(CacheMappingRace, TheObjectIsLeftAloneUntilTheReaderIsBack) {
  const MappingRace& race = GetParam();
  const std::string path = store_add("s");
  update();
  const std::string key = "http://race.test:80/object";
  store_object(key, head_with_length(1), "x");
  store_object("http://race.test:80/idle", head_with_length(1), "y");
  section_new();  // as after a restart: known from the journal, not mapped
  update();
  const std::string file = object_path(path, key);
  // The journal line still describes an ordinary file; only what stands under its name is
  // exchanged. The FIFO needs the same path, so the file has to go first.
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);

  CACHEMAP* first = nullptr;
  CACHEMAP* second = nullptr;
  // Threads outside the thread table log without a client id.
  std::thread reader([&] {
    log_bypass_thread_table();
    first = cache_->cache_open(nullptr, key.c_str(), nullptr, 0);
  });
  ASSERT_TRUE(eventually([&] { return held_by(key, 1); }));
  // A second reader waits for the first one's mapping.
  std::thread waiter([&] {
    log_bypass_thread_table();
    second = cache_->cache_open(nullptr, key.c_str(), nullptr, 0);
  });
  ASSERT_TRUE(eventually([&] { return held_by(key, 2); }));
  // The result is only noted here. It is judged after both threads have been joined, so that a
  // failure does not leave the test while they still run.
  const bool went = race.during(*this, key);
  // Lets the first reader's open through.
  int end = open(file.c_str(), O_WRONLY);
  ASSERT_GE(end, 0);
  close(end);
  reader.join();
  waiter.join();

  EXPECT_TRUE(went);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  CacheGuard guard(*cache_);
  EXPECT_EQ(find(key), nullptr);
  EXPECT_EQ(queued(file), race.file_queued);
}

INSTANTIATE_TEST_SUITE_P(Table, CacheMappingRace, ::testing::ValuesIn(MAPPING_RACES),
                         [](const ::testing::TestParamInfo<MappingRace>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

TEST_F(CacheStore, AFileIsMappedOnceWithItsHeaderTellingTheLengthItHolds) {
  std::string path = store_add("s");
  update();
  const std::string key = "http://share.test:80/object";
  store_object(key, head_with_length(5), "hello");
  section_new();
  update();
  CACHEMAP* first = cache_->cache_open(nullptr, key.c_str(), nullptr, 0);
  ASSERT_NE(first, nullptr);
  // The open returns when the mapping is complete, so the mark that held_by() looks for is already
  // cleared.
  EXPECT_FALSE(first->mapping);
  CACHEMAP* second = cache_->cache_open(nullptr, key.c_str(), nullptr, 0);
  // The second reader shares the first one's object and mapping, and the count of 2 records that.
  // Each open needs a close of its own, hence the two at the end.
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->refcount, 2);
  EXPECT_EQ(std::string(first->map + first->offset, first->size - first->offset), "hello");
  // The header was read with the mapping, with the length the file holds.
  ASSERT_NE(first->header, nullptr);
  EXPECT_EQ(first->header->content_length, 5u);
  cache_->cache_close(first, false);
  cache_->cache_close(second, false);
}

}  // namespace
