/*
 * Tests the site grade cache from its smallest parts up: the bucket sum of a key, the base64 and
 * tab-separated line formats, then the cache object together with its files. The cache tests share
 * one path: create the memory table, run sitegrade_init() on a hints directory, look scores up and
 * append learnt scores to sitegrade.cache. Results are judged by lookups, by the bytes in the file
 * and by exact log lines. The fixture swaps global.logbuffer for a ring of its own, so its tests
 * must not run side by side in one process.
 */
#include "policy/sitegrade_cache.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/base64.h"
#include "runtime/global.h"
#include "runtime/log.h"

namespace {

// Makes the expected file contents through to64frombits() and not through
// sitegrade_record_encode(), which is the function under test.
std::string base64(const std::string& text) {
  // Four characters for each started group of three bytes, plus a terminator: 1 byte needs 4 * 1 +
  // 1 = 5, 4 bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  to64frombits(reinterpret_cast<unsigned char*>(out.data()),
               reinterpret_cast<const unsigned char*>(text.data()),
               static_cast<int>(text.size()));
  // Base64 text holds no zero byte, so the first one marks the end and the spare room behind the
  // text is cut off.
  out.resize(strlen(out.c_str()));
  return out;
}

// ---------------------------------------------------------------------------
// The bucket of a key

TEST(SitegradeCacheKey, SumsSignedBytesWithTheSize) {
  // The table size is added once per byte, so a key without bytes sums to 0 for either size.
  EXPECT_EQ(sitegrade_cache_key(8111, ""), 0);
  EXPECT_EQ(sitegrade_cache_key(7, ""), 0);
  // Each byte adds 20 times itself, its quarter and its sixteenth, both rounded down, and the
  // table size: 10081 for a, 10101 for b, 10121 for c. Together 30303, less 3 * 8111, leaves 5970.
  EXPECT_EQ(sitegrade_cache_key(8111, "abc"), 5970);
  // 97: 1940 + 24 + 6 + 8111.
  EXPECT_EQ(sitegrade_cache_key(8111, "a"), 10081 % 8111);
  // A byte from 0x80 up counts negative: -1 gives -20 - 1 - 1 + 8111.
  EXPECT_EQ(sitegrade_cache_key(8111, "\xff"), 8089);
  // The sum wraps at 32 bits before the modulo.
  std::string long_key(300000, '\x80');
  uint32_t sum = 0;
  for (size_t i = 0; i < long_key.size(); ++i)
    sum += static_cast<uint32_t>(-128 * 20 - 32 - 8 + 8111);
  EXPECT_EQ(sitegrade_cache_key(8111, long_key.c_str()), static_cast<int>(sum % 8111));
  // Case is not folded: "a" falls into 10081 - 8111 = 1970, while "A" is 65 and gives 1300 + 16 +
  // 4 + 8111 = 9431, so bucket 1320.
  EXPECT_NE(sitegrade_cache_key(8111, "a"), sitegrade_cache_key(8111, "A"));
}

// ---------------------------------------------------------------------------
// Line formats

TEST(SitegradeLines, Base64Blocks) {
  // Four characters are compared as a C string, so the zeroed fifth byte has to stay as the
  // terminator.
  char out[5] = {};
  encodeblock(reinterpret_cast<const unsigned char*>("Man"), out, 3);
  EXPECT_STREQ(out, "TWFu");
  encodeblock(reinterpret_cast<const unsigned char*>("Ma"), out, 2);
  EXPECT_STREQ(out, "TWE=");
  encodeblock(reinterpret_cast<const unsigned char*>("M"), out, 1);
  EXPECT_STREQ(out, "TQ==");
  // decodeblock() takes positions in the base64 alphabet, not characters: T is 19, W is 22, F is 5
  // and u is 46.
  const unsigned char values[4] = {19, 22, 5, 46};  // "TWFu"
  unsigned char bytes[3];
  decodeblock(values, bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "Man");
}

TEST(SitegradeLines, RecordsEncodeAsStandardBase64Lines) {
  // The keys and scores together reach each padding form: "a\t0" has 3 bytes and needs none,
  // "ab\t0" has 4 and ends in "==", "\t0" has 2 and ends in "=".
  for (const char* key : {"a", "ab", "example.test.news.categories.kestrune.invalid", ""}) {
    for (int score : {0, 7, 65535, -3}) {
      const std::string text = std::string(key) + "\t" + std::to_string(score);
      EXPECT_EQ(sitegrade_record_encode(key, score), base64(text) + "\n");
      std::string decoded;
      // The return value counts decoded bytes; the newline that ends the encoded line adds nothing
      // to it.
      EXPECT_EQ(decode64(sitegrade_record_encode(key, score).c_str(), decoded),
                static_cast<int>(text.size()));
      EXPECT_EQ(decoded, text);
    }
  }
}

// Characters outside the alphabet are dropped before bits are joined, and bits that do not fill a
// byte are lost. The last case keeps Y and Q, 011000 and 010000, whose first eight bits are
// 01100001, the letter a.
TEST(SitegradeLines, DecodingSkipsWhatIsNotInTheAlphabet) {
  const struct {
    const char* line;
    const char* expect;
  } cases[] = {
      {"TWFu\n", "Man"},
      {"TW Fu\r\n", "Man"},
      {"TWE=\n", "Ma"},
      {"TWE\n", "Ma"},  // the padding is not needed
      {"TQ==", "M"},
      {"T\n", ""},      // one character carries no byte
      {"!!!!\n", ""},
      {"", ""},
      {"AAAA", ""},                    // a zero byte ends the text
      {"TQBN", "M"},                   // "M", zero, "M"
      {"Y\xc3\xa9Q=", "a"},            // bytes outside ASCII are skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Filled beforehand to show that decode64() replaces the old text and does not append, also
    // when it decodes nothing.
    std::string out = "left over";
    EXPECT_EQ(decode64(c.line, out), static_cast<int>(strlen(c.expect)));
    EXPECT_EQ(out, c.expect);
  }
}

// A run of tabs is one separator and leading tabs are skipped, so fields are never empty. The
// score is read as a leading number: text without digits gives 0 and a number too large stops at
// 2147483647.
TEST(SitegradeLines, RecordIsExactlyTwoTabSeparatedFields) {
  const struct {
    const char* text;
    bool record;
    const char* key;
    int score;
  } cases[] = {
      {"host.news.zone\t10\n", true, "host.news.zone", 10},
      {"host.news.zone\t\t\t10\r\n", true, "host.news.zone", 10},
      {"\thost.news.zone\t10", true, "host.news.zone", 10},
      {"k\t-5", true, "k", -5},
      {"k\tabc", true, "k", 0},
      {"k\t99999999999", true, "k", 2147483647},
      {"k\t10\tmore\n", false, "", 0},
      {"k 10\n", false, "", 0},
      {"k\n", false, "", 0},
      {"\n", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string key;
    // None of the records has the score -1, so a score left unset would be noticed.
    int score = -1;
    ASSERT_EQ(sitegrade_record_parse(c.text, key, score), c.record);
    if (c.record) {
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(score, c.score);
    }
  }
  std::string key;
  int score = 0;
  // An over-long key is cut to SITEGRADE_LINE_ROOM characters, and the line still counts as a
  // record.
  ASSERT_TRUE(sitegrade_record_parse((std::string(2000, 'k') + "\t1").c_str(), key, score));
  EXPECT_EQ(key.size(), SITEGRADE_LINE_ROOM);
}

// ---------------------------------------------------------------------------
// Memory cache, hint files and cache file

// A hints directory of its own and the log ring to read what was logged.
class SitegradeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name into its argument, so this has to be an array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kestrune-sitegrade-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the name is set here. The directory is made by write(), by a test or by
    // sitegrade_init(), which lets a test start without one.
    hints_ = dir_ + "/hints";
    saved_ring_ = global.logbuffer;
    ring_ = logbuffer_new(1000);
    global.logbuffer = ring_;
  }
  void TearDown() override {
    // The old ring goes back first, so that nothing logs into the private ring once it is being
    // taken apart.
    global.logbuffer = saved_ring_;
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // Every line logged since the last call, oldest first, from the
  // category prefix on.
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    // The list runs from the newest line to the oldest, so inserting at the front restores the
    // order of logging. The text up to the first "] " is cut off because it would differ from run
    // to run.
    for (LOGBUFFER_LIST* e = ring_->newest; e != nullptr; e = e->older) {
      const std::string text = e->text;
      lines.insert(lines.begin(), text.substr(text.find("] ") + 2));
    }
    logbuffer_clear(ring_);
    return lines;
  }
  // Empties the ring like logged() does, so a second call cannot find a line that was logged
  // before the first.
  bool logged_line(const std::string& line) {
    for (const std::string& l : logged())
      if (l == line)
        return true;
    return false;
  }

  void write(const std::string& name, const std::string& text) {
    // The result is ignored because the directory exists already from the second file on.
    mkdir(hints_.c_str(), 0700);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the cache reads it.
    std::ofstream(hints_ + "/" + name) << text;
  }
  // A missing file reads as empty text, the same as a file without content.
  std::string read(const std::string& name) {
    std::ifstream in(hints_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The score cached for key, or "none".
  static std::string score(const SitegradeCache& cache, const char* key) {
    // "none" keeps a key that is not cached apart from one cached with the score 0, which gives
    // "0".
    const SITEGRADE_CACHE_NODE* node = cache.sitegrade_cache_search(key);
    return node != nullptr ? std::to_string(node->score) : "none";
  }

  std::string dir_, hints_;
  LOGBUFFER* ring_ = nullptr;
  LOGBUFFER* saved_ring_ = nullptr;
};

TEST_F(SitegradeCacheTest, InitialisationLogsTheTable) {
  std::string option;
  SitegradeCache cache(&option);
  EXPECT_EQ(cache.cache_init(), 1);
  // Comparing the whole list also proves that nothing else was logged.
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "advice: siteGrade: cache initialized for 8111 records and is ready to use"});
}

TEST_F(SitegradeCacheTest, KeysKeepTheirFirstScore) {
  std::string option;
  SitegradeCache cache(&option);
  ASSERT_EQ(cache.sitegrade_cache_create(SITEGRADE_CACHE_BUCKETS), 1);
  EXPECT_EQ(score(cache, "a.news.zone"), "none");
  EXPECT_EQ(cache.update_sitegrade_cache("a.news.zone", 10), 1);
  // 1 means stored and 0 means the key was there already; the later score is dropped, which the
  // lookup below confirms with 10.
  EXPECT_EQ(cache.update_sitegrade_cache("a.news.zone", 20), 0);
  EXPECT_EQ(cache.update_sitegrade_cache("a", 1), 1);
  EXPECT_EQ(score(cache, "a.news.zone"), "10");
  EXPECT_EQ(score(cache, "a"), "1");
  // Another case lands in another bucket: normally not found, and stored
  // beside the first.
  EXPECT_EQ(score(cache, "A"), "none");
  EXPECT_EQ(cache.update_sitegrade_cache("A", 2), 1);
  EXPECT_EQ(score(cache, "A"), "2");
  EXPECT_EQ(score(cache, "a"), "1");
  // Many keys share each chain, every one found in insertion order.
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ(cache.update_sitegrade_cache(("h" + std::to_string(i)).c_str(), i), 1);
  // Looked up only after the last insert, so a node lost from a chain by a later insert would
  // show.
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ(score(cache, ("h" + std::to_string(i)).c_str()), std::to_string(i));
}

TEST_F(SitegradeCacheTest, WithoutAMemoryCacheNothingIsFoundNorStored) {
  std::string option;
  SitegradeCache cache(&option);
  EXPECT_EQ(cache.sitegrade_cache_create(0), -1);
  EXPECT_TRUE(logged_line(
      "advice: error: siteGrade: System failed to allocate memory, size: 0 is too large for "
      "cache, please reduce it"));
  // After the failed create there is no table, and both calls must cope with that: the update
  // reports 0 and the search finds nothing.
  EXPECT_EQ(cache.update_sitegrade_cache("k", 1), 0);
  EXPECT_EQ(cache.sitegrade_cache_search("k"), nullptr);
}

TEST_F(SitegradeCacheTest, HintFilesWinOverTheCacheFile) {
  write("a.sitegrade",
        "one.news.zone\t10\n"
        "zero.news.zone\t0\n"           // counted, not loaded
        "three.news.zone\t1\t2\n"       // three fields: ignored
        "none\n"                        // one field: ignored
        "both.news.zone\t\t30\n");
  // Neither name ends in ".sitegrade". The key other.news.zone stands in these two files only, so
  // finding it would mean that one of them was read.
  write("notes.txt", "other.news.zone\t5\n");
  write("b.sitegrade.bak", "other.news.zone\t6\n");
  write("sitegrade.cache",
        base64("both.news.zone\t99") + "\n" +        // the hint file's score stays
        base64("cached.news.zone\t0") + "\n" +       // a score of 0 is loaded from here
        "!!!!\n" +                                   // decodes to nothing: logged, skipped
        base64("no tab here") + "\n" +               // no record: ignored
        base64("late.news.zone\t7") + "\n");
  std::string option = hints_;
  SitegradeCache cache(&option);
  ASSERT_EQ(cache.sitegrade_cache_create(SITEGRADE_CACHE_BUCKETS), 1);
  cache.sitegrade_init();

  EXPECT_EQ(score(cache, "one.news.zone"), "10");
  EXPECT_EQ(score(cache, "zero.news.zone"), "none");
  EXPECT_EQ(score(cache, "three.news.zone"), "none");
  EXPECT_EQ(score(cache, "both.news.zone"), "30");
  EXPECT_EQ(score(cache, "other.news.zone"), "none");
  EXPECT_EQ(score(cache, "cached.news.zone"), "0");
  EXPECT_EQ(score(cache, "late.news.zone"), "7");
  // The counts are of well-formed records, not of stored scores: the hint file has one, zero and
  // both, although zero is not loaded, and the cache file has both, cached and late, although both
  // keeps its 30.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "advice: siteGrade: read from " + hints_ + "/a.sitegrade, records: 3",
                          "error: siteGrade: failed to decode: !!!!",
                          "advice: siteGrade: read from " + hints_ + "/sitegrade.cache, records: 3",
                      }));
  EXPECT_TRUE(cache.file_usable());
}

TEST_F(SitegradeCacheTest, TheFirstHintFileReadWins) {
  write("a.sitegrade", "k.news.zone\t1\n");
  write("b.sitegrade", "k.news.zone\t2\n");
  std::string option = hints_;
  SitegradeCache cache(&option);
  ASSERT_EQ(cache.sitegrade_cache_create(SITEGRADE_CACHE_BUCKETS), 1);
  cache.sitegrade_init();
  // Directory order decides; whichever came first keeps its score.
  const std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  // The first line logged names the file that was read first, which tells the score to expect
  // without relying on directory order.
  const std::string first = lines[0].find("/a.sitegrade") != std::string::npos ? "1" : "2";
  EXPECT_EQ(score(cache, "k.news.zone"), first);
}

TEST_F(SitegradeCacheTest, ScoresLearntAreAppendedAndReadBackAfterARestart) {
  std::string option = hints_;
  {
    // The inner scope ends this cache and so stands for the shutdown, while option lives on for
    // the second cache.
    SitegradeCache cache(&option);
    ASSERT_EQ(cache.sitegrade_cache_create(SITEGRADE_CACHE_BUCKETS), 1);
    cache.sitegrade_init();
    // The directory did not exist: logged, then made.
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"error: siteGrade: hints directory: " + hints_ +
                                        ", does not exist"}));
    ASSERT_TRUE(cache.file_usable());
    struct stat st;
    ASSERT_EQ(stat((hints_ + "/sitegrade.cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    cache.sitegrade_dnstofile_insert("a.news.zone", 10);
    cache.sitegrade_dnstofile_insert("a.shop.zone", 0);
    // Read while the cache is still open: each insert reaches the file at once, a score of 0
    // included.
    EXPECT_EQ(read("sitegrade.cache"),
              base64("a.news.zone\t10") + "\n" + base64("a.shop.zone\t0") + "\n");
    // Opened once: a second init neither reads nor reopens.
    cache.sitegrade_init();
    EXPECT_EQ(logged(), std::vector<std::string>{});
  }
  SitegradeCache again(&option);
  ASSERT_EQ(again.sitegrade_cache_create(SITEGRADE_CACHE_BUCKETS), 1);
  again.sitegrade_init();
  EXPECT_EQ(score(again, "a.news.zone"), "10");
  EXPECT_EQ(score(again, "a.shop.zone"), "0");
  // The reopened file is extended and not truncated, so the two earlier lines stay in front.
  again.sitegrade_dnstofile_insert("b.news.zone", 3);
  EXPECT_EQ(read("sitegrade.cache"), base64("a.news.zone\t10") + "\n" +
                                         base64("a.shop.zone\t0") + "\n" +
                                         base64("b.news.zone\t3") + "\n");
}

TEST_F(SitegradeCacheTest, WithoutAHintsDirectoryNothingIsTouched) {
  std::string option;
  SitegradeCache cache(&option);
  ASSERT_EQ(cache.sitegrade_cache_create(SITEGRADE_CACHE_BUCKETS), 1);
  cache.sitegrade_init();
  cache.sitegrade_dnstofile_insert("k", 1);
  // No file is opened, so the insert above has nowhere to write and passes without a log line.
  EXPECT_FALSE(cache.file_usable());
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(SitegradeCacheTest, AHintFileThatCannotBeOpenedIsLoggedAndPassedOver) {
  write("b.sitegrade", "k.news.zone\t4\n");
  // A dangling link fails to open for any user, whereas a file without read permission would still
  // open for root.
  ASSERT_EQ(symlink("/nonexistent/file", (hints_ + "/a.sitegrade").c_str()), 0);
  std::string option = hints_;
  SitegradeCache cache(&option);
  ASSERT_EQ(cache.sitegrade_cache_create(SITEGRADE_CACHE_BUCKETS), 1);
  cache.sitegrade_init();
  EXPECT_EQ(score(cache, "k.news.zone"), "4");
  bool refused = false;
  for (const std::string& line : logged())
    refused |= line == "error: [system: open_1:2:No such file or directory], in "
                       "sitegrade_filetocache_insert, failed to open private cache: " +
                           hints_ + "/a.sitegrade";
  EXPECT_TRUE(refused);
}

TEST_F(SitegradeCacheTest, ACacheFileThatCannotBeOpenedCostsOnlyThePersistence) {
  mkdir(hints_.c_str(), 0700);
  // A directory in the place of the file makes opening it for writing fail, also for root.
  ASSERT_EQ(mkdir((hints_ + "/sitegrade.cache").c_str(), 0700), 0);
  std::string option = hints_;
  SitegradeCache cache(&option);
  ASSERT_EQ(cache.sitegrade_cache_create(SITEGRADE_CACHE_BUCKETS), 1);
  cache.sitegrade_init();
  EXPECT_FALSE(cache.file_usable());
  bool refused = false;
  for (const std::string& line : logged())
    refused |= line == "error: [system: open64:21:Is a directory], in sitegrade_cache_file_setup, "
                       "failed to open file: " +
                           hints_ + "/sitegrade.cache";
  EXPECT_TRUE(refused);
  cache.sitegrade_dnstofile_insert("k", 1);
  // The result 1 means the key was new, so the memory cache still works and the insert above had
  // not stored the key there.
  EXPECT_EQ(cache.update_sitegrade_cache("k", 1), 1);
}

// A write the file system refuses closes the file without leaving a piece
// of a line behind; the next init reads the files again and reopens it.
TEST_F(SitegradeCacheTest, AFailedWriteClosesTheFileUntilTheNextInit) {
  std::string option = hints_;
  SitegradeCache cache(&option);
  ASSERT_EQ(cache.sitegrade_cache_create(SITEGRADE_CACHE_BUCKETS), 1);
  cache.sitegrade_init();
  ASSERT_TRUE(cache.file_usable());
  cache.sitegrade_dnstofile_insert("a.news.zone", 1);
  const std::string first = read("sitegrade.cache");

  // The file may grow by 5 more bytes only: the next line is cut short.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that the cache can handle.
  auto saved_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The line for b.news.zone has 13 bytes of text, so 20 characters and a newline, of which 5 fit.
  // Just the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = first.size() + 5;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  cache.sitegrade_dnstofile_insert("b.news.zone", 2);
  // The limit holds for each file the process writes, so it is lifted before the checks, which may
  // have to print.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, saved_handler);

  EXPECT_FALSE(cache.file_usable());
  EXPECT_EQ(read("sitegrade.cache"), first);
  // With the file closed this insert is dropped; nothing is queued for the time after the
  // reopening.
  cache.sitegrade_dnstofile_insert("c.news.zone", 3);
  EXPECT_EQ(read("sitegrade.cache"), first);
  // Drops the lines about the failure, so the next comparison sees just what the second init logs.
  logged();

  cache.sitegrade_init();
  EXPECT_TRUE(cache.file_usable());
  EXPECT_EQ(logged(), (std::vector<std::string>{"advice: siteGrade: read from " + hints_ +
                                                "/sitegrade.cache, records: 1"}));
  // The new line follows the first one directly: the scores for b and c were never written, and no
  // fragment lies between.
  cache.sitegrade_dnstofile_insert("d.news.zone", 4);
  EXPECT_EQ(read("sitegrade.cache"), first + base64("d.news.zone\t4") + "\n");
}

}  // namespace
