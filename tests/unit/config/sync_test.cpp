/*
 * Tests a slave taking its configuration from a master, without a network. A fake fetch function
 * returns a prepared answer, and the tests then look at the sections loaded, the log lines, the
 * saved file and the remembered time of the master's document. That time is the key to the flow:
 * equal times load nothing, and it moves forward only after sections and file are both dealt with,
 * so an incomplete run is repeated. The fixture swaps process-wide state for its own and puts it
 * back.
 */
#include "config/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/document.h"
#include "config/section.h"
#include "config_fixture.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/url.h"

namespace {

// What the master answers, and what it was asked.
struct FakeMaster {
  // False stands for no response at all, as opposed to an answer with an error status.
  bool answers = true;
  SyncAnswer answer;
  // Counts requests, which tells "not asked" from "asked, but nothing to load".
  int asked = 0;
  std::string url;
};
FakeMaster master;

// Stands in for the real fetch through the settings. It records the address even when it goes on
// to fail, and then leaves the caller's answer untouched. The text from url_create belongs to the
// caller, so it is freed once copied.
bool fake_fetch(URL* url, SyncAnswer& answer) {
  master.asked++;
  char* text = url_create(url);
  master.url = text;
  free(text);
  if (!master.answers)
    return false;
  answer = master.answer;
  return true;
}

constexpr char kMasterTime[] = "Tue, 15 Nov 1994 08:12:31 GMT";
// The same instant as kMasterTime, in seconds since the epoch; the two have to be changed
// together.
constexpr time_t kMasterSeconds = 784887151;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The master's document: the fixture with the number 77 in "docs", with or
// without the section "extra".
std::string master_document(bool with_extra = true) {
  std::string text = read_file(config_data("document.xml"));
  const std::string number = "<number>-12</number>";
  // The fixture has to contain this exact element: if find fails, replace throws out_of_range. The
  // changed number lets a test tell the master's values from the fixture's own.
  text.replace(text.find(number), number.size(), "<number>77</number>");
  if (!with_extra) {
    const size_t from = text.find("<extra>");
    const std::string end = "</extra>";
    // The length runs from the opening tag to the end of the closing one: the position of the
    // closing tag, plus its size, minus the start.
    text.erase(from, text.find(end) + end.size() - from);
  }
  return text;
}

const Field& option(const Section& section, const std::string& name) {
  for (const Field& f : section.globals)
    if (f.name == name)
      return f;
  ADD_FAILURE() << "no option " << name;
  // A reference has to be returned even after the failure is recorded, so the first option serves;
  // the section needs at least one.
  return section.globals.front();
}

// Two sections of the definition fixture, a log ring to read, a folder for
// the slave's file, and the document's globals put back afterwards.
class SyncTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-sync-XXXXXX";
    // mkdtemp replaces the X characters in place, so the array has to be writable and tmpl holds
    // the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ring_ = global.logbuffer;
    ring_ = logbuffer_new(1000);
    global.logbuffer = ring_;
    saved_synctime_ = documentsynctime;
    // Differs from the master's time, so a run has a reason to load.
    documentsynctime = 0;
    // saved_document_ is still null here, so the swap both keeps the old document and leaves the
    // global one empty.
    document.swap(saved_document_);
    docs_ = std::make_unique<DocSection>("docs");
    extra_ = std::make_unique<DocSection>("extra");
    // The fake is a global, so its counters and answer are reset for each test.
    master = FakeMaster();
    master.answer.status = 200;
    master.answer.has_last_modified = true;
    master.answer.last_modified = kMasterTime;
    master.answer.body = master_document();
    settings_.slave = true;
    settings_.masterhost = "master.test";
    settings_.masterport = 8080;
    settings_.configfile = path("slave.xml");
    settings_.interface_host = "kestrune.invalid";
    settings_.fetch = fake_fetch;
    sync_setup(settings_);
  }

  void TearDown() override {
    // Default settings replace the test's own, so neither the fake fetch nor the path of the
    // temporary file stays installed.
    sync_setup(SyncSettings());
    docs_.reset();
    extra_.reset();
    // Swapping back restores the original document; what saved_document_ then holds is the test's
    // one, released next.
    document.swap(saved_document_);
    saved_document_.reset();
    documentsynctime = saved_synctime_;
    // The global has to point elsewhere before the ring is freed, or a later log line would be
    // written into freed memory.
    global.logbuffer = saved_ring_;
    // Lines first, then the lock, then the ring that contains both.
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
    std::string cmd = "rm -rf " + dir_;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The ring's lines, oldest first, without their time stamps.
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    for (LOGBUFFER_LIST* line = ring_->oldest; line != nullptr; line = line->newer)
      found.push_back(line->text);
    return found;
  }
  // Matches any part of a line, so callers can leave out what surrounds the text they look for.
  bool logged(const std::string& text) const {
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }
  // Changing settings_ alone has no effect on a run; sync_setup has to be called again to hand the
  // new values over.
  void settings(const std::string& take, const std::string& skip) {
    settings_.syncsections = take;
    settings_.nosyncsections = skip;
    sync_setup(settings_);
  }
  bool saved() const { return access(settings_.configfile.c_str(), F_OK) == 0; }

  SyncSettings settings_;
  // Declared before the sections, which are created from these definitions and have to go first.
  DefinitionScope definitions_;
  std::string dir_;
  std::unique_ptr<DocSection> docs_;
  std::unique_ptr<DocSection> extra_;
  LOGBUFFER* ring_ = nullptr;
  LOGBUFFER* saved_ring_ = nullptr;
  std::unique_ptr<TiXmlDocument> saved_document_;
  time_t saved_synctime_ = 0;
};

TEST_F(SyncTest, NotSlaveDoesNothing) {
  settings_.slave = false;
  sync_setup(settings_);
  config_sync(nullptr);
  EXPECT_EQ(master.asked, 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(SyncTest, TakesTheMastersDocumentSavesItAndItsTime) {
  config_sync(nullptr);
  EXPECT_EQ(master.url, "http://master.test:8080/kestrune.invalid/xml");
  EXPECT_EQ(option(*docs_, "number").value, 77);
  EXPECT_EQ(option(*extra_, "word").text, "  two words  ");
  EXPECT_EQ(docs_->updates, 1);
  EXPECT_EQ(documentsynctime, kMasterSeconds);
  for (const char* line :
       {"syncronizing with master.test:8080", "syncronized section: docs",
        "syncronized section: extra"})
    EXPECT_TRUE(logged(line)) << line;
  EXPECT_TRUE(logged("synchronized local configuration file " + settings_.configfile));
  EXPECT_FALSE(logged("failed"));
  // The slave's file holds passwords of the master: it is its owner's alone.
  struct stat st;
  ASSERT_EQ(stat(settings_.configfile.c_str(), &st), 0);
  // The mask keeps just the permission bits, dropping the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(settings_.configfile).find("<number>77</number>"), std::string::npos);
}

TEST_F(SyncTest, SameTimeAsTheMasterLoadsNothing) {
  // The master is still asked, as its time is known only from the answer, but equal times end the
  // run quietly and without a file.
  documentsynctime = kMasterSeconds;
  config_sync(nullptr);
  EXPECT_EQ(master.asked, 1);
  EXPECT_EQ(docs_->updates, 0);
  EXPECT_FALSE(saved());
  EXPECT_FALSE(logged("syncronizing"));
  EXPECT_FALSE(logged("failed"));
}

// Every answer that cannot be taken: its own line, then the run's failure
// line; nothing loaded, nothing saved, the time unchanged.
TEST_F(SyncTest, AnswersThatCannotBeTaken) {
  struct Case {
    const char* what;
    bool answers;
    int status;
    bool has_last_modified;
    const char* last_modified;
    const char* body;
    const char* line;
  } cases[] = {
      {"no answer", false, 0, false, "", "", "sync: No Response from master.test:8080"},
      {"404", true, 404, true, kMasterTime, "", "sync: master.test:8080 responded with 404"},
      {"no Last-Modified", true, 200, false, "", "",
       "sync: Cannot estimate last configuration update of master.test"},
      {"Last-Modified no date", true, 200, true, "yesterday", "",
       "sync: Cannot estimate last configuration update of master.test"},
      {"not XML", true, 200, true, kMasterTime, "<html><body>oops",
       "sync: invalid data recieved from master.test:8080"},
      {"empty body", true, 200, true, kMasterTime, "",
       "sync: invalid data recieved from master.test:8080"},
      {"other root", true, 200, true, kMasterTime, "<other><docs/></other>",
       "sync: invalid data recieved from master.test:8080"},
  };
  std::string error;
  // A document is put in place first, so that comparing pointers shows a refused answer leaves the
  // very same object standing.
  document = document_parse(master_document(), error);
  const TiXmlDocument* before = document.get();
  for (const Case& c : cases) {
    // The ring is emptied for each case, so the count of two lines below belongs to this run
    // alone.
    logbuffer_clear(ring_);
    master.answers = c.answers;
    master.answer.status = c.status;
    master.answer.has_last_modified = c.has_last_modified;
    master.answer.last_modified = c.last_modified;
    master.answer.body = c.body;
    config_sync(nullptr);
    EXPECT_EQ(lines().size(), 2u) << c.what;
    EXPECT_TRUE(logged(c.line)) << c.what;
    EXPECT_TRUE(logged("sync: failed to syncronize with master")) << c.what;
    EXPECT_EQ(docs_->updates, 0) << c.what;
    EXPECT_EQ(document.get(), before) << c.what;
    EXPECT_EQ(documentsynctime, 0) << c.what;
    EXPECT_FALSE(saved()) << c.what;
  }
}

// A section the master lacks fails the run: the others are loaded, the
// file is not written and the next run loads again.
TEST_F(SyncTest, MissingSectionFailsTheRunAndTheNextTriesAgain) {
  master.answer.body = master_document(false);
  config_sync(nullptr);
  EXPECT_TRUE(logged("sync: failed to syncronize section: extra "));
  EXPECT_TRUE(logged("sync: failed to synchronize local configuration file " +
                     settings_.configfile));
  EXPECT_TRUE(logged("sync: failed to syncronize with master"));
  EXPECT_EQ(option(*docs_, "number").value, 77);
  EXPECT_FALSE(saved());
  // The time stays at 0, so the second run does not take the master's document for one already
  // loaded, and docs is updated twice in all.
  EXPECT_EQ(documentsynctime, 0);
  config_sync(nullptr);
  EXPECT_EQ(docs_->updates, 2);
}

TEST_F(SyncTest, SectionListsChooseWhatIsTaken) {
  struct Case {
    const char* take;
    const char* skip;
    int docs_updates;
    int extra_updates;
  } cases[] = {
      {"", "", 1, 1},
      {"DOCS", "", 1, 0},
      {"docs,extra", "extra", 1, 0},
      {"docs", "Docs", 0, 0},  // the exclusion wins
      {"", "docs", 0, 1},
  };
  for (const Case& c : cases) {
    // Each round has to start afresh. With the time left from the round before, the master would
    // look unchanged and nothing would load; with the old file left in place, saved() would prove
    // nothing.
    docs_->updates = extra_->updates = 0;
    documentsynctime = 0;
    unlink(settings_.configfile.c_str());
    settings(c.take, c.skip);
    config_sync(nullptr);
    EXPECT_EQ(docs_->updates, c.docs_updates) << c.take << "/" << c.skip;
    EXPECT_EQ(extra_->updates, c.extra_updates) << c.take << "/" << c.skip;
    // Taking no section still writes the file and takes the master's time.
    EXPECT_TRUE(saved()) << c.take << "/" << c.skip;
    EXPECT_EQ(documentsynctime, kMasterSeconds);
  }
}

TEST_F(SyncTest, SectionTakenTable) {
  // An empty list of wanted sections means all of them. Names are compared without regard to case
  // in both lists, and an entry in the second overrides the first.
  EXPECT_TRUE(sync_section_taken("access", "", ""));
  EXPECT_TRUE(sync_section_taken("access", "access,CACHE", ""));
  EXPECT_TRUE(sync_section_taken("cache", "access,CACHE", ""));
  EXPECT_FALSE(sync_section_taken("general", "access,CACHE", ""));
  EXPECT_FALSE(sync_section_taken("access", "access", "access"));
  EXPECT_FALSE(sync_section_taken("access", "", "ACCESS"));
  // A list of separators alone names one empty section: none is taken.
  EXPECT_FALSE(sync_section_taken("access", ",,", ""));
}

// Loaded but not written: the time stays, so the next run saves again; the
// run itself is not a failure with the master.
TEST_F(SyncTest, FailedSaveKeepsTheTime) {
  // The folder "missing" is not created, so the file cannot be written although the answer itself
  // is good.
  settings_.configfile = path("missing/slave.xml");
  sync_setup(settings_);
  config_sync(nullptr);
  EXPECT_EQ(option(*docs_, "number").value, 77);
  EXPECT_TRUE(logged("sync: failed to synchronize local configuration file " +
                     settings_.configfile));
  EXPECT_FALSE(logged("sync: failed to syncronize with master"));
  EXPECT_EQ(documentsynctime, 0);
}

TEST_F(SyncTest, MasterAddressThatFormsNoUrlEndsTheProgram) {
  // Above 65535, the highest port number, so no URL can be formed from the address.
  settings_.masterport = 70000;
  sync_setup(settings_);
  // The block runs in a child process. Logging is turned to stderr inside it, because the expected
  // fatal lines are matched against the child's stderr and would otherwise not appear there.
  EXPECT_DEATH(
      {
        log_to_stderr();
        config_sync(nullptr);
      },
      fatal_lines("src/config/sync"));
}

}  // namespace
