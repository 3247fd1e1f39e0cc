#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/global.h"
#include "runtime/log.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether `text` has the shape of `pattern`: '9' stands for any digit,
// '*' at the end for any rest; every other character stands for itself.
bool shaped(const std::string& text, const std::string& pattern) {
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    if (pattern[i] == '*' && i + 1 == pattern.size())
      return true;
    if (i >= text.size())
      return false;
    bool digit = pattern[i] == '9' && isdigit(static_cast<unsigned char>(text[i]));
    if (!digit && pattern[i] != text[i])
      return false;
  }
  return i == text.size();
}

std::vector<std::string> ring_lines(LOGBUFFER* ring) {
  std::vector<std::string> lines;
  for (LOGBUFFER_LIST* e = ring->newest; e != nullptr; e = e->older)
    lines.push_back(e->text);
  return lines;
}

// Points the activity log at a fresh folder and a ring of its own, and puts
// every setting back afterwards.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-log-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/activity.log";
    saved_level_ = loglevel;
    saved_daemonize_ = daemonize;
    saved_ring_ = global.logbuffer;
    snprintf(logfile, sizeof logfile, "%s", path_.c_str());
    daemonize = 1;
    ring_ = logbuffer_new(1000);
    global.logbuffer = ring_;
  }
  void TearDown() override {
    if (logfd >= 0)
      close(logfd);
    logfd = -1;
    logflg = 0;
    logfile[0] = '\0';
    loglevel = saved_level_;
    daemonize = saved_daemonize_;
    global.logbuffer = saved_ring_;
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
    std::string cmd = "rm -rf " + dir_;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string file() { return read_file(path_); }

  std::string dir_, path_;
  LOGBUFFER* ring_ = nullptr;
  LOGBUFFER* saved_ring_ = nullptr;
  int saved_level_ = 0, saved_daemonize_ = 0;
};

}  // namespace

TEST_F(LogTest, LineFormat) {
  putlog(LOG_ERROR, "value %d", 42);
  std::string line = file();
  EXPECT_TRUE(shaped(line, "9999 99 99 99:99:99 [0] error: value 42\n")) << line;
}

TEST_F(LogTest, CategoryFiltering) {
  struct Case {
    int level, category;
    bool to_file, to_ring;
  } cases[] = {
      {0, LOG_ADVICE, true, true},          {0, LOG_ERROR, false, true},
      {LOG_REQUEST, 3, true, true},         {LOG_NETWORK, 3, true, true},
      {LOG_CACHE, 3, false, true},          {134217727, LOG_DEBUG, false, false},
      {134217727 | LOG_DEBUG, LOG_DEBUG, true, false},
      {134217727, LOG_VERIFY, false, true},
  };
  for (const auto& c : cases) {
    truncate(path_.c_str(), 0);
    logbuffer_clear(ring_);
    loglevel = c.level;
    putlog(c.category, "x");
    EXPECT_EQ(!file().empty(), c.to_file) << c.level << " " << c.category;
    EXPECT_EQ(ring_->count == 1, c.to_ring) << c.level << " " << c.category;
  }
}

TEST_F(LogTest, PrefixByExactCategory) {
  putlog(3, "none");
  putlog(LOG_ICP, "icp");
  putlog(LOG_ADVICE, "adv");
  auto lines = ring_lines(ring_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("] none"), std::string::npos);
  EXPECT_NE(lines[1].find("] ICP: icp"), std::string::npos);
  EXPECT_NE(lines[0].find("] advice: adv"), std::string::npos);
}

TEST_F(LogTest, LongLineIsCutTo8192WithNewline) {
  std::string big(10000, 'a');
  putlog(LOG_ERROR, "%s", big.c_str());
  std::string line = file();
  EXPECT_EQ(line.size(), 8192u);
  EXPECT_EQ(line.back(), '\n');
  truncate(path_.c_str(), 0);
  putlog(LOG_ERROR, "ends\n");
  line = file();
  EXPECT_EQ(line.substr(line.size() - 5), "ends\n");
  EXPECT_EQ(line.find("\n\n"), std::string::npos);
}

TEST_F(LogTest, NoFileWhenPathEmpty) {
  logfile[0] = '\0';
  putlog(LOG_ERROR, "ring only");
  EXPECT_EQ(access(path_.c_str(), F_OK), -1);
  EXPECT_EQ(ring_->count, 1);
}

TEST_F(LogTest, RotationMovesFileAsideAndStartsANewOne) {
  putlog(LOG_ERROR, "before");
  logflg = -1;
  putlog(LOG_ERROR, "after");
  logflg = -1;
  putlog(LOG_ERROR, "again");  // same second: must not overwrite the first
  std::vector<std::string> moved;
  DIR* d = opendir(dir_.c_str());
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (shaped(name, "99999999999999-activity.log") || shaped(name, "99999999999999-activity.log.*"))
      moved.push_back(read_file(dir_ + "/" + name));
  }
  closedir(d);
  ASSERT_EQ(moved.size(), 2u);
  std::string all = moved[0] + moved[1];
  EXPECT_NE(all.find("before"), std::string::npos);
  EXPECT_NE(all.find("after"), std::string::npos);
  EXPECT_NE(file().find("again"), std::string::npos);
  EXPECT_EQ(file().find("before"), std::string::npos);
}

TEST_F(LogTest, RotationWaitsForOpenFile) {
  logflg = -1;  // nothing open yet: the request stays pending
  putlog(LOG_ERROR, "first");
  EXPECT_EQ(logflg, -1);
  putlog(LOG_ERROR, "second");
  EXPECT_EQ(logflg, 0);
  EXPECT_EQ(file().find("first"), std::string::npos);
}

TEST(LogRing, KeepsNewestAndResizes) {
  LOGBUFFER* ring = logbuffer_new(1000);
  for (int i = 1; i <= 1001; i++)
    logbuffer_add(ring, std::to_string(i).c_str());
  auto lines = ring_lines(ring);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "1001");
  EXPECT_EQ(lines.back(), "2");
  EXPECT_STREQ(ring->oldest->text, "2");

  logbuffer_resize(ring, -5);
  EXPECT_EQ(ring->size, 1000);
  logbuffer_resize(ring, 2);
  EXPECT_EQ(ring_lines(ring), (std::vector<std::string>{"1001", "1000"}));
  EXPECT_EQ(ring->oldest->older, nullptr);
  logbuffer_resize(ring, 0);
  logbuffer_add(ring, "dropped");
  EXPECT_EQ(ring->count, 0);
  EXPECT_EQ(ring->newest, nullptr);

  logbuffer_resize(ring, 3);
  logbuffer_add(ring, "a");
  logbuffer_clear(ring);
  EXPECT_EQ(ring->count, 0);
  EXPECT_EQ(ring->size, 3);
  pthread_rwlock_destroy(&ring->lock);
  free(ring);
}

namespace {

// The ring's lines newest first, after checking that both directions of the
// list agree with each other and with `count`.
std::vector<std::string> linked_lines(LOGBUFFER* ring) {
  std::vector<std::string> newest_first = ring_lines(ring);
  std::vector<std::string> oldest_first;
  for (LOGBUFFER_LIST* e = ring->oldest; e != nullptr; e = e->newer)
    oldest_first.push_back(e->text);
  EXPECT_EQ(std::vector<std::string>(oldest_first.rbegin(), oldest_first.rend()), newest_first);
  EXPECT_EQ(ring->count, static_cast<int>(newest_first.size()));
  if (ring->newest != nullptr) {
    EXPECT_EQ(ring->newest->newer, nullptr);
    EXPECT_EQ(ring->oldest->older, nullptr);
  }
  return newest_first;
}

std::string numbered(int n, size_t length) {
  std::string text = std::to_string(n) + ":";
  text.resize(length, static_cast<char>('a' + n % 26));
  return text;
}

}  // namespace

// The entries that drop out of a full ring carry the next lines: lengths
// that change from line to line must neither cut a line nor leave the rest
// of an earlier, longer one behind.
TEST(LogRing, RecycledEntriesKeepOrderAndText) {
  const size_t lengths[] = {5, 1000, 3, 127, 128, 129, 8191, 2, 600, 40, 4000, 1};
  LOGBUFFER* ring = logbuffer_new(3);
  std::vector<std::string> added;
  for (int round = 0; round < 3; round++)
    for (size_t length : lengths) {
      added.push_back(numbered(static_cast<int>(added.size()), length));
      logbuffer_add(ring, added.back().c_str());
      std::vector<std::string> expect(added.rbegin(),
                                      added.rbegin() + std::min<size_t>(added.size(), 3));
      ASSERT_EQ(linked_lines(ring), expect) << added.size();
    }
  logbuffer_clear(ring);
  pthread_rwlock_destroy(&ring->lock);
  free(ring);
}

TEST(LogRing, ResizeAndClearBetweenRecycledLines) {
  struct Step {
    const char* what;  // "add", "resize" or "clear"
    int n;             // lines to add, or the new size
    std::vector<std::string> expect;
  } steps[] = {
      {"add", 5, {"4", "3", "2"}},
      {"resize", 5, {"4", "3", "2"}},
      {"add", 3, {"7", "6", "5", "4", "3"}},
      {"resize", 1, {"7"}},
      {"add", 2, {"9"}},
      {"clear", 0, {}},
      {"add", 2, {"11"}},
      {"resize", 0, {}},
      {"add", 1, {}},
      {"resize", 2, {}},
      {"add", 3, {"15", "14"}},
  };
  LOGBUFFER* ring = logbuffer_new(3);
  int next = 0;
  for (const Step& step : steps) {
    std::string what = step.what;
    if (what == "add")
      for (int i = 0; i < step.n; i++)
        logbuffer_add(ring, std::to_string(next++).c_str());
    else if (what == "resize")
      logbuffer_resize(ring, step.n);
    else
      logbuffer_clear(ring);
    EXPECT_EQ(linked_lines(ring), step.expect) << what << " " << step.n;
  }
  logbuffer_clear(ring);
  pthread_rwlock_destroy(&ring->lock);
  free(ring);
}

namespace {

// Sets the TZ variable for one test and puts the old one back.
class ZoneScope {
 public:
  ZoneScope() {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_)
      saved_ = old;
  }
  ~ZoneScope() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

std::string local_stamp(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y %m %d %H:%M:%S", &local);
  return text;
}

// Waits for the clock's next second without spinning.
void next_second() {
  const time_t start = time(nullptr);
  while (time(nullptr) == start)
    usleep(10000);
}

}  // namespace

// Each line is stamped anew in the zone of its own second: the stamp is
// remembered between lines, and both a new second and a new offset must
// show in the next line.
TEST_F(LogTest, StampFollowsTheSecondAndTheZone) {
  logfile[0] = '\0';
  ZoneScope zone;
  for (const char* name : {"UTC0", "XST-5:30", "UTC0", "YST+11", "YST+11"}) {
    zone.set(name);
    next_second();
    std::string stamp, expect;
    do {  // a line that straddles a second is logged again
      logbuffer_clear(ring_);
      const time_t before = time(nullptr);
      putlog(LOG_ERROR, "%s", name);
      if (time(nullptr) != before)
        continue;
      expect = local_stamp(before);
      stamp = ring_lines(ring_).at(0).substr(0, expect.size());
    } while (expect.empty());
    EXPECT_EQ(stamp, expect) << name;
  }
}

namespace {

// Per writer, its line numbers from the newest line to the oldest; each
// line reads "WRITER NUMBER".
std::vector<std::vector<int>> numbers_by_writer(const LOGBUFFER* ring, int writers) {
  std::vector<std::vector<int>> seen(writers);
  for (const LOGBUFFER_LIST* e = ring->newest; e != nullptr; e = e->older) {
    int writer = -1, number = -1;
    if (sscanf(e->text, "%d %d", &writer, &number) == 2 && writer >= 0 && writer < writers)
      seen[writer].push_back(number);
  }
  return seen;
}

bool descending(const std::vector<int>& numbers) {
  return std::is_sorted(numbers.rbegin(), numbers.rend()) &&
         std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
}

}  // namespace

// Writers that find the ring busy leave their lines to the holder: once
// every writer has returned, each line must be linked, in each writer's own
// order, whether readers were looking meanwhile or not.
TEST(LogRing, ConcurrentWritersLoseNoLine) {
  constexpr int WRITERS = 4, LINES = 3000;
  struct Case {
    int size;
    int expect_count;
  } cases[] = {{WRITERS * LINES + 10, WRITERS * LINES}, {50, 50}};
  for (const Case& c : cases) {
    LOGBUFFER* ring = logbuffer_new(c.size);
    std::atomic<bool> writing{true};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
      while (writing.load()) {
        LogRingReadLock guard(ring);
        auto seen = numbers_by_writer(ring, WRITERS);
        size_t total = 0;
        for (const auto& numbers : seen) {
          total += numbers.size();
          bad_reads += !descending(numbers);
        }
        bad_reads += total != static_cast<size_t>(ring->count) || ring->count > ring->size;
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; w++)
      writers.emplace_back([ring, w] {
        for (int i = 0; i < LINES; i++)
          logbuffer_add(ring, (std::to_string(w) + " " + std::to_string(i)).c_str());
      });
    for (auto& t : writers)
      t.join();
    writing = false;
    reader.join();

    EXPECT_EQ(bad_reads.load(), 0) << c.size;
    EXPECT_EQ(ring->incoming.load(), nullptr) << c.size;
    EXPECT_EQ(ring->count, c.expect_count) << c.size;
    auto seen = numbers_by_writer(ring, WRITERS);
    size_t total = 0;
    for (const auto& numbers : seen) {
      total += numbers.size();
      EXPECT_TRUE(descending(numbers)) << c.size;
    }
    EXPECT_EQ(total, static_cast<size_t>(c.expect_count)) << c.size;
    logbuffer_clear(ring);
    pthread_rwlock_destroy(&ring->lock);
    free(ring);
  }
}
