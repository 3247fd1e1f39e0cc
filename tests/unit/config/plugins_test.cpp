/*
 * Tests the plug-in loader with real libraries and definitions copied into a temporary directory,
 * and its naming and permission rules on their own. A loader test fills the directory, calls
 * modules_load() and judges the result by the section map, the processor list and the lines in the
 * log ring. These are shared by the whole process, so the fixture saves the registries before a
 * test and puts them back afterwards. The ring is not emptied; most searches therefore include the
 * test's own directory, whose name is unique.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/definition.h"
#include "config/plugins.h"
#include "config/processors.h"
#include "config/section.h"
#include "runtime/global.h"
#include "runtime/log.h"

namespace fs = std::filesystem;

namespace {

// The plug-ins as the build made them, beside this test binary: the unit
// binary exports its symbols as the daemon does, so they load into it.
fs::path built_modules() { return fs::read_symlink("/proc/self/exe").parent_path() / "modules"; }

// The log ring the loader's lines land in; made on first use.
void ring_ensure() {
  if (global.logbuffer == nullptr)
    global.logbuffer = logbuffer_new(1000);
}

// Lines of the log ring that contain text.
int logged(const std::string& text) {
  // Makes sure there is a ring to lock and walk, even if nothing was logged yet.
  ring_ensure();
  LogRingReadLock guard(global.logbuffer);
  // Counts lines, not occurrences: a line holding the text twice adds one.
  int n = 0;
  for (LOGBUFFER_LIST* e = global.logbuffer->newest; e != nullptr; e = e->older)
    n += strstr(e->text, text.c_str()) != nullptr;
  return n;
}

// An empty result means the file is no plug-in. The extension must be last and in lower case, so
// "a.b.so" keeps its inner dot while "httpscan.so.1" is refused. The prefix is cut without regard
// to the word it belongs to: "library.so" becomes "rary", and "lib.so" has nothing left.
TEST(PluginNames, StripLibAndTakeOnlyExactSoExtension) {
  const std::map<std::string, std::string> cases = {
      {"httpscan.so", "httpscan"}, {"libhttpscan.so", "httpscan"}, {"x.so", "x"},
      {"a.b.so", "a.b"},           {"httpscan.so.1", ""},          {"httpscan.SO", ""},
      {"notes.txt", ""},           {"README", ""},                 {".so", ""},
      {"lib.so", ""},              {"so", ""},                     {"library.so", "rary"},
  };
  for (const auto& [file, name] : cases)
    EXPECT_EQ(module_name_get(file), name) << file;
}

// Two conditions must hold: the owner is root or the user the process runs as, and neither group
// nor others may write. 0775 fails on the group bit and 0757 on the one for others. A process
// running as root still refuses a file of user 1000, as that user could change it.
TEST(PluginTrust, RefusesWhatAnotherUserCouldChange) {
  struct Case {
    mode_t mode;
    uid_t owner;
    uid_t own;
    bool trusted;
  };
  const Case cases[] = {
      {0755, 0, 0, true},       {0700, 0, 1000, true},     {0755, 1000, 1000, true},
      {0775, 0, 0, false},      {0757, 0, 0, false},       {0777, 1000, 1000, false},
      {0755, 1000, 0, false},   {0755, 1000, 1001, false}, {0620, 0, 0, false},
  };
  for (const Case& c : cases) {
    // Filling the structure by hand allows any owner to be tried without the rights to change a
    // real file's owner.
    struct stat st {};
    st.st_mode = S_IFREG | c.mode;
    st.st_uid = c.owner;
    EXPECT_EQ(module_trust_problem(st, c.own) == nullptr, c.trusted)
        << std::oct << c.mode << std::dec << " owner " << c.owner << " own " << c.own;
  }
}

// A module directory of the test's own. The registries are put back as
// they were afterwards: a plug-in that loaded stays mapped (plug-ins are
// never closed), but its section and processors must not reach the next
// test.
class PluginLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ensure();
    // mkdtemp() writes the final name over the X's in place, so it needs this modifiable string.
    std::string tmpl = ::testing::TempDir() + "plugins-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Sets a known mode that the loader accepts; the permission test departs from it.
    chmod(dir_.c_str(), 0755);
    sections_ = Section::map;
    processors_ = processors.list;
    hooks_ = hooks.list;
  }
  // Sections are compared by pointer as well as by name, so one that replaced another under the
  // same name is also found. The map is put back before the deletes, so no destroyed section can
  // be reached through it. The lists are restored after them, which overwrites whatever the
  // destructors changed there.
  void TearDown() override {
    std::vector<Section*> added;
    for (const auto& [name, section] : Section::map) {
      auto before = sections_.find(name);
      if (before == sections_.end() || before->second != section)
        added.push_back(section);
    }
    Section::map = sections_;
    for (Section* section : added)
      delete section;
    processors.list = processors_;
    hooks.list = hooks_;
    fs::remove_all(dir_);
  }

  // Ends in a slash because the expected log lines join the directory and the file name directly.
  std::string moduledir() const { return dir_.string() + "/"; }

  // The library and its definition must share a base name. Giving another name in as makes a
  // plug-in whose file name does not fit its code. The modes are set explicitly because
  // copy_file() carries over those of the build, which might be writable by the group.
  void copy_module(const std::string& module, const std::string& as) {
    fs::copy_file(built_modules() / (module + ".so"), dir_ / (as + ".so"));
    fs::copy_file(built_modules() / (module + ".xml"), dir_ / (as + ".xml"));
    chmod((dir_ / (as + ".so")).c_str(), 0755);
    chmod((dir_ / (as + ".xml")).c_str(), 0644);
  }

  void write(const std::string& file, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return.
    std::ofstream(dir_ / file) << text;
  }

  fs::path dir_;
  std::map<std::string, Section*> sections_;
  std::vector<Processor> processors_;
  std::vector<Hook> hooks_;
};

TEST_F(PluginLoaderTest, LoadsAPluginWithItsOwnDefinitionAndRestoresTheMainOne) {
  copy_module("httpscan", "httpscan");
  // The loader switches sectionxml to the plug-in's definition while it loads; the same pointer
  // must be back afterwards.
  TiXmlDocument* main = sectionxml;
  modules_load(moduledir());
  EXPECT_EQ(sectionxml, main);
  ASSERT_EQ(Section::map.count("httpscan"), 1u);
  Section* section = Section::map["httpscan"];
  EXPECT_EQ(section->comment, "HTTP virus scanner");
  ASSERT_EQ(section->subsections.size(), 1u);
  EXPECT_EQ(section->subsections[0].template_.size(), 6u);
  // Its processors come after every one registered before it.
  ASSERT_EQ(processors.list.size(), processors_.size() + 2);
  // The old size is the index of the first new entry, so this also fixes the order of the two.
  EXPECT_EQ(processors.list[processors_.size()].stage, STAGE_RESPCHECK);
  EXPECT_EQ(processors.list[processors_.size() + 1].stage, STAGE_BUFFCHECK);
  // This text has no directory in it, so the count covers the whole ring: another test that
  // initialized httpscan earlier in the same process would raise it.
  EXPECT_EQ(logged("initializing httpscan module"), 1);
  EXPECT_EQ(logged("loaded " + moduledir() + "httpscan.so"), 1);
}

// These entries must be passed over without a log line, not just fail to load. The directory and
// the dangling link have valid plug-in names and are dropped for what they are.
TEST_F(PluginLoaderTest, SkipsEntriesThatAreNoPluginFiles) {
  write("notes.txt", "not a plug-in");
  write("linescan.so.1", "versioned: skipped");
  fs::create_directory(dir_ / "folder.so");
  fs::create_symlink(dir_ / "nowhere", dir_ / "gone.so");
  modules_load(moduledir());
  EXPECT_EQ(Section::map, sections_);
  EXPECT_EQ(processors.list.size(), processors_.size());
  for (const char* name : {"notes", "linescan.so.1", "folder.so", "gone.so"})
    EXPECT_EQ(logged(moduledir() + name), 0) << name;
}

// Three plug-ins fail at different steps: junk.so is no library, wrong.so lacks the entry function
// named after its file, and httpscan has lost its definition. Only linescan gets through, hence
// two new processors and no more.
TEST_F(PluginLoaderTest, EachFailureIsLoggedAndSkipsOnlyThatPlugin) {
  write("junk.so", "this is text, not a library\n");
  copy_module("linescan", "wrong");  // has no wrong_load
  copy_module("httpscan", "httpscan");
  fs::remove(dir_ / "httpscan.xml");
  copy_module("linescan", "linescan");
  TiXmlDocument* main = sectionxml;
  modules_load(moduledir());

  EXPECT_EQ(logged("failed to load " + moduledir() + "junk.so"), 1);
  EXPECT_EQ(logged("loading " + moduledir() + "wrong.so "), 1);
  EXPECT_EQ(logged("when parsing " + moduledir() + "httpscan.xml"), 1);
  EXPECT_EQ(logged("loaded " + moduledir() + "linescan.so"), 1);
  EXPECT_EQ(sectionxml, main);
  // Compared with the saved count and not with 0, as an earlier registration is not this test's
  // concern.
  EXPECT_EQ(Section::map.count("httpscan"), sections_.count("httpscan"));
  EXPECT_EQ(Section::map.count("linescan"), 1u);
  EXPECT_EQ(processors.list.size(), processors_.size() + 2);
}

// The path lies inside the fresh directory, so no earlier line can contain it.
TEST_F(PluginLoaderTest, MissingDirectoryIsLoggedOnce) {
  const std::string missing = moduledir() + "absent/";
  modules_load(missing);
  EXPECT_EQ(logged("error: cannot read module directory " + missing), 1);
  EXPECT_EQ(Section::map, sections_);
}

TEST_F(PluginLoaderTest, RefusesADirectoryOrLibraryOthersCanWrite) {
  copy_module("httpscan", "httpscan");
  // The library itself is acceptable here, so the refusal is due to the directory alone. The
  // expected text has the colon right after the slash and cannot match the later line about the
  // library.
  chmod(dir_.c_str(), 0775);
  modules_load(moduledir());
  EXPECT_EQ(logged("error: refusing " + moduledir() + ": writable by group or others"), 1);
  EXPECT_EQ(Section::map, sections_);

  // The directory must be acceptable again, or the second load would stop there and never reach
  // the library.
  chmod(dir_.c_str(), 0755);
  chmod((dir_ / "httpscan.so").c_str(), 0757);
  modules_load(moduledir());
  EXPECT_EQ(logged("error: refusing " + moduledir() + "httpscan.so: writable by group or others"),
            1);
  EXPECT_EQ(Section::map, sections_);
  EXPECT_EQ(processors.list.size(), processors_.size());
}

}  // namespace
