#include <gtest/gtest.h>

#include <cctype>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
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
