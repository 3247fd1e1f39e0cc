#include "config/document.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "config_fixture.h"
#include "engine/core/options.h"
#include "runtime/global.h"
#include "runtime/log.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::set<std::string> dir_entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
    return names;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
      names.insert(e->d_name);
  closedir(d);
  return names;
}

// Everything a field holds as its value, in one comparable text.
std::string field_state(const Field& f) {
  std::ostringstream s;
  s << f.name << " text=[" << f.text << "] active=" << f.active << " value=" << f.value << ","
    << f.value2 << " u=" << f.uvalue << " l=" << f.lvalue << " d=" << f.dvalue << " list=";
  for (const std::string& item : f.list)
    s << "[" << item << "]";
  s << " ip=" << f.iprange.text << ":";
  for (const IpRange& r : f.iprange)
    s << r.from << "-" << r.to << ";";
  s << " ports=";
  for (const PortRange& r : f.portrange)
    s << r.from << "-" << r.to << ";";
  s << " selected=";
  for (const StringSelect& c : f.select)
    s << c.selected;
  s << "/";
  for (const StringSelect& c : f.select2)
    s << c.selected;
  return s.str();
}

std::vector<std::string> section_state(const Section& section) {
  std::vector<std::string> state;
  for (const Field& f : section.globals)
    state.push_back(field_state(f));
  for (const Subsection& sub : section.subsections) {
    state.push_back(sub.name + ": " + std::to_string(sub.items.size()) + " entries");
    for (const Item& item : sub.items)
      for (const Field& f : item.fields)
        state.push_back(field_state(f));
  }
  return state;
}

std::vector<std::string> patterns(const Section& section, const std::string& sub) {
  std::vector<std::string> found;
  for (const Subsection& s : section.subsections)
    if (s.name == sub)
      for (const Item& item : s.items)
        found.push_back(item.fields[1].text);
  return found;
}

const Field& option(const Section& section, const std::string& name) {
  for (const Field& f : section.globals)
    if (f.name == name)
      return f;
  ADD_FAILURE() << "no option " << name;
  return section.globals.front();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

bool lock_is_free(Section& s) {
  if (s.rwlock.try_write_lock() != 0)
    return false;
  s.rwlock.unlock();
  return true;
}

// The sections "docs" and "extra" of the definition fixture, a folder for
// documents, a log ring to read, and every global of the document put back
// afterwards. A death test's child runs SetUp again: it finds the folder
// through the environment, so that its files land where the parent looks.
class DocumentTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* inherited = getenv(kDirVariable);
    if (inherited != nullptr) {
      dir_ = inherited;
    } else {
      char tmpl[] = "/tmp/kestrune-document-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      setenv(kDirVariable, dir_.c_str(), 1);
    }
    saved_ring_ = global.logbuffer;
    ring_ = logbuffer_new(1000);
    global.logbuffer = ring_;
    saved_synctime_ = documentsynctime;
    document_setup(false, nullptr);
    config_starting = false;
    document.swap(saved_document_);
    sections_new();
  }

  void TearDown() override {
    first_.reset();
    docs_.reset();
    extra_.reset();
    document.swap(saved_document_);
    saved_document_.reset();
    documentsynctime = saved_synctime_;
    document_setup(false, nullptr);
    config_starting = false;
    global.logbuffer = saved_ring_;
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
    unsetenv(kDirVariable);
    std::string cmd = "rm -rf " + dir_;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // Sections as constructed: every field at its declared default.
  void sections_new() {
    docs_.reset();
    extra_.reset();
    docs_ = std::make_unique<DocSection>("docs");
    extra_ = std::make_unique<DocSection>("extra");
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string file(const std::string& name, const std::string& content) const {
    write_file(path(name), content);
    return path(name);
  }
  static std::string fixture_text() { return read_file(config_data("document.xml")); }
  static std::string fixture() { return config_data("document.xml"); }

  bool logged(const std::string& text) const {
    for (LOGBUFFER_LIST* line = ring_->newest; line != nullptr; line = line->older)
      if (std::string(line->text).find(text) != std::string::npos)
        return true;
    return false;
  }

  // In a death test: every update leaves a mark in the folder, which the
  // parent then looks for. The section "a-first" comes before every other
  // in name order, so its update would be the first to run.
  void updates_marked() {
    std::string mark = path("updated");
    auto probe = [mark](DocSection& s) { write_file(mark, s.name); };
    first_ = std::make_unique<DocSection>("a-first", SectionDeclaration());
    for (DocSection* s : {first_.get(), docs_.get(), extra_.get()})
      s->probe = probe;
  }
  bool update_marked() const { return !read_file(path("updated")).empty(); }

  // Loading "docs" from the document in memory throws, releases the lock
  // and leaves the section as it was.
  void load_refused(const std::vector<std::string>& state) {
    std::lock_guard<std::mutex> guard(documentlock);
    EXPECT_THROW(docs_->load(document.get(), 1), ConfigError);
    EXPECT_TRUE(lock_is_free(*docs_));
    EXPECT_EQ(section_state(*docs_), state);
  }

  static constexpr const char* kDirVariable = "KESTRUNE_DOCUMENT_TEST_DIR";
  DefinitionScope definitions_;
  std::string dir_;
  std::unique_ptr<DocSection> docs_;
  std::unique_ptr<DocSection> extra_;
  std::unique_ptr<DocSection> first_;
  LOGBUFFER* ring_ = nullptr;
  LOGBUFFER* saved_ring_ = nullptr;
  std::unique_ptr<TiXmlDocument> saved_document_;
  time_t saved_synctime_ = 0;
};

const char kBanner[] = "  first line\nsecond line & <more>\n\ttabbed line   ";

}  // namespace

TEST_F(DocumentTest, LoadsEveryTypeFromTheDocument) {
  config_starting = true;  // a sound document passes the start-up checks
  ASSERT_EQ(config_load(3, fixture()), 1);
  const Section& s = *docs_;
  struct Case {
    const char* option;
    const char* text;
  } texts[] = {
      {"number", "-12"},      {"count", "4000000000"},
      {"flag", "FALSE"},      {"host", "  spaced host  "},
      {"level", "high"},      {"colours", "red,blue,other"},
      {"names", "x,,y"},      {"span", "LOW,High"},
      {"hours", "23,0"},      {"buffer", "10 kb"},
      {"banner", kBanner},    {"cache-size", "6g"},
      {"ratio", "2.25"},      {"retries", "9"},
      {"secret", "kept"},  // disabled: never loaded
      {"nolist", "anything"},
  };
  for (const Case& c : texts)
    EXPECT_EQ(option(s, c.option).text, c.text) << c.option;
  EXPECT_EQ(option(s, "number").value, -12);
  EXPECT_EQ(option(s, "count").uvalue, 4000000000u);
  EXPECT_EQ(option(s, "flag").value, 0);
  EXPECT_EQ(option(s, "level").value, 2);
  EXPECT_EQ(option(s, "colours").value, 0b101);
  EXPECT_EQ(option(s, "names").list, StringList("x,,y", ','));
  EXPECT_TRUE(option(s, "clients").iprange.has("192.168.7.7"));
  EXPECT_FALSE(option(s, "clients").iprange.has("127.0.0.1"));
  EXPECT_TRUE(option(s, "ports").portrange.has(8080));
  EXPECT_EQ(option(s, "span").value, 0);
  EXPECT_EQ(option(s, "span").value2, 2);
  EXPECT_EQ(option(s, "hours").value, 23);
  EXPECT_EQ(option(s, "buffer").uvalue, 10240u);
  EXPECT_EQ(option(s, "cache-size").lvalue, uint64_t{6} << 30);
  EXPECT_DOUBLE_EQ(option(s, "ratio").dvalue, 2.25);
  // Switched off: the stored text, the value as declared.
  EXPECT_FALSE(option(s, "retries").active);
  EXPECT_EQ(option(s, "retries").value, 3);
  EXPECT_EQ(option(*extra_, "word").text, "  two words  ");
  EXPECT_EQ(docs_->updates, 1);
  EXPECT_EQ(extra_->updates, 1);
  EXPECT_NE(document, nullptr);
}

TEST_F(DocumentTest, EntriesKeepDocumentOrderAndTheirOptionalFields) {
  ASSERT_EQ(config_load(1, fixture()), 1);
  // allow, deny, allow in the document: allow keeps its two in order.
  EXPECT_EQ(patterns(*docs_, "allow"), (std::vector<std::string>{"^first", "^second"}));
  EXPECT_EQ(patterns(*docs_, "deny"), (std::vector<std::string>{"   "}));
  // A disabled subsection is loaded all the same.
  EXPECT_EQ(patterns(*docs_, "hidden"), (std::vector<std::string>{"hidden"}));

  const ItemList& allow = docs_->subsections[0].items;
  const Field& on = allow.front().fields[4];
  EXPECT_TRUE(on.active);
  EXPECT_EQ(on.value, 45);
  EXPECT_EQ(allow.back().fields[2].text, "crlf\r\nkept");
  // No element: off, the template's value, the empty text.
  const Field& missing = allow.back().fields[4];
  EXPECT_FALSE(missing.active);
  EXPECT_EQ(missing.value, 30);
  EXPECT_EQ(missing.text, "");
  const Field& off = docs_->subsections[1].items.front().fields[4];
  EXPECT_FALSE(off.active);
  EXPECT_EQ(off.value, 30);
  EXPECT_EQ(off.text, "5");

  std::set<int> ids;
  for (const Subsection& sub : docs_->subsections)
    for (const Item& item : sub.items)
      ids.insert(item.id_get());
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(DocumentTest, ClearReplacesEntriesAndZeroAddsThem) {
  std::string three = fixture_text();
  std::string entry =
      "<allow><enabled>true</enabled><pattern>P</pattern><limit>1,1</limit></allow>";
  for (const char* p : {"a", "b", "c"})
    three = replaced(three, "<unknown>", replaced(entry, "P", p) + "<unknown>");
  three =
      replaced(replaced(three, "<pattern>^first", "<pattern>d"), "<pattern>^second", "<pattern>e");

  struct Step {
    std::string file;
    int mode;
    std::vector<std::string> allow;
  } steps[] = {
      {fixture(), 1, {"^first", "^second"}},
      {file("three.xml", three), 1, {"a", "b", "c", "d", "e"}},
      {fixture(), 0, {"a", "b", "c", "d", "e", "^first", "^second"}},
      {fixture(), 1, {"^first", "^second"}},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(config_load(step.mode, step.file), 1);
    EXPECT_EQ(patterns(*docs_, "allow"), step.allow) << step.file << " " << step.mode;
  }
}

TEST_F(DocumentTest, SaveAndLoadAgainKeepsEveryValue) {
  ASSERT_EQ(config_load(1, fixture()), 1);
  {
    // Texts of white space alone are values too. (A carriage return in
    // such a text reads back as a line feed, as the XML line-end rule has
    // it; in any other text it is kept.)
    SectionWriteGuard guard(*docs_);
    docs_->globals[3].text = "   ";
    docs_->subsections[0].items.front().fields[2].text = "\n \t";
  }
  std::vector<std::string> before = section_state(*docs_);
  std::vector<std::string> extra_before = section_state(*extra_);
  ASSERT_TRUE(config_save(path("first.xml")));

  sections_new();
  ASSERT_EQ(config_load(1, path("first.xml")), 1);
  EXPECT_EQ(section_state(*docs_), before);
  EXPECT_EQ(section_state(*extra_), extra_before);
  EXPECT_EQ(option(*docs_, "banner").text, kBanner);

  ASSERT_TRUE(config_save(path("second.xml")));
  EXPECT_EQ(read_file(path("second.xml")), read_file(path("first.xml")));
}

TEST_F(DocumentTest, SaveWritesEveryFieldDisabledAndSwitchedOffOnes) {
  ASSERT_EQ(config_load(1, fixture()), 1);
  ASSERT_TRUE(config_save(path("saved.xml")));
  std::string saved = read_file(path("saved.xml"));
  for (const char* element : {
           "<secret>kept</secret>",                  // disabled: its default
           "<retries active=\"false\">9</retries>",  // off: with its text
           "<timeout active=\"false\"></timeout>",   // entry field without element
           "<timeout active=\"true\">45</timeout>",
           "<nolist>anything</nolist>",
       })
    EXPECT_NE(saved.find(element), std::string::npos) << element << "\n" << saved;
  // Elements that name nothing are not kept.
  EXPECT_EQ(saved.find("<unknown>"), std::string::npos);

  std::string error;
  auto doc = document_read(path("saved.xml"), error);
  ASSERT_NE(doc, nullptr) << error;
  // The extra section has no subsections: only its option.
  const TiXmlElement* extra = doc->RootElement()->FirstChildElement("extra");
  ASSERT_NE(extra, nullptr);
  int children = 0;
  for (const TiXmlElement* e = extra->FirstChildElement(); e != nullptr;
       e = e->NextSiblingElement())
    children++;
  EXPECT_EQ(children, 1);
}

TEST_F(DocumentTest, SavedDocumentIsPrivateAndReplacedWhole) {
  ASSERT_EQ(config_load(1, fixture()), 1);
  std::string target = file("kestrune.xml", "old");
  chmod(target.c_str(), 0644);
  mode_t saved_umask = umask(0);
  bool saved = config_save(target);
  umask(saved_umask);
  ASSERT_TRUE(saved);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir_entries(dir_), (std::set<std::string>{"kestrune.xml"}));
  EXPECT_NE(read_file(target).find("<kestrune>"), std::string::npos);
}

TEST_F(DocumentTest, FailedSaveLeavesNothingBehind) {
  ASSERT_EQ(config_load(1, fixture()), 1);
  mkdir(path("folder").c_str(), 0700);
  struct Case {
    const char* label;
    std::string target;
  } cases[] = {
      {"folder missing", path("missing/kestrune.xml")},
      {"target is a folder", path("folder")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(config_save(c.target)) << c.label;
    EXPECT_TRUE(logged("configuration document " + c.target + " cannot be written")) << c.label;
    EXPECT_EQ(dir_entries(dir_), (std::set<std::string>{"folder"})) << c.label;
    EXPECT_TRUE(dir_entries(path("folder")).empty()) << c.label;
  }
}

TEST_F(DocumentTest, NothingToSaveWithoutADocument) {
  EXPECT_FALSE(config_save(path("kestrune.xml")));
  EXPECT_TRUE(dir_entries(dir_).empty());
  config_xml_build();
  EXPECT_EQ(document, nullptr);
}

TEST_F(DocumentTest, SaveAppendsAMissingSectionAtTheEnd) {
  ASSERT_EQ(config_load(1, file("docs-only.xml", "<kestrune><other/><docs/></kestrune>")), 1);
  std::lock_guard<std::mutex> guard(documentlock);
  config_xml_build();
  const TiXmlElement* root = document->RootElement();
  std::vector<std::string> order;
  for (const TiXmlElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
    order.push_back(e->ValueStr());
  EXPECT_EQ(order, (std::vector<std::string>{"other", "docs", "extra"}));
}

TEST_F(DocumentTest, RefusedDocumentChangesNothing) {
  ASSERT_EQ(config_load(1, fixture()), 1);
  ASSERT_TRUE(config_load(1, file("changed.xml", replaced(fixture_text(), "-12", "99"))));
  TiXmlDocument* loaded = document.get();
  std::vector<std::string> before = section_state(*docs_);
  time_t stamp = documentsynctime = 1;

  struct Case {
    const char* label;
    std::string name;
    const char* reason;
  } cases[] = {
      {"not XML", file("text.xml", "plain text, no markup"), "Error"},
      {"empty", file("empty.xml", ""), "Error document empty"},
      {"cut short", file("cut.xml", "<kestrune><docs><number>1</number>"), "Error"},
      {"wrong root", file("root.xml", "<proxy><docs><number>1</number></docs></proxy>"),
       "the root element is not \"kestrune\""},
      {"no file", path("absent.xml"), "No such file or directory"},
      {"a folder", dir_, "not a regular file"},
  };
  for (bool starting : {false, true}) {
    config_starting = starting;
    for (const Case& c : cases) {
      EXPECT_EQ(config_load(1, c.name), 0) << c.label;
      EXPECT_TRUE(logged("configuration document " + c.name + " refused: " + c.reason)) << c.label;
      EXPECT_EQ(document.get(), loaded) << c.label;
      EXPECT_EQ(section_state(*docs_), before) << c.label;
      EXPECT_EQ(docs_->updates, 2) << c.label;
      EXPECT_EQ(documentsynctime, stamp) << c.label;
    }
  }
}

TEST_F(DocumentTest, MissingSectionKeepsItsValues) {
  config_starting = true;
  std::vector<std::string> defaults = section_state(*docs_);
  ASSERT_EQ(
      config_load(3, file("extra-only.xml", "<kestrune><extra><word>x</word></extra></kestrune>")),
      1);
  EXPECT_EQ(section_state(*docs_), defaults);
  EXPECT_EQ(docs_->updates, 0);
  EXPECT_EQ(option(*extra_, "word").text, "x");

  load_refused(defaults);
}

TEST_F(DocumentTest, SectionsLoadInByteOrderUnderTheDocumentLock) {
  std::vector<std::unique_ptr<DocSection>> more;
  for (const char* name : {"order-b", "order-B", "order-a"})
    more.push_back(std::make_unique<DocSection>(name, SectionDeclaration()));
  std::vector<std::string> order;
  bool document_lock_held = true;
  auto probe = [&](DocSection& s) {
    order.push_back(s.name);
    if (documentlock.try_lock()) {
      document_lock_held = false;
      documentlock.unlock();
    }
  };
  for (DocSection* s : {docs_.get(), extra_.get()})
    s->probe = probe;
  for (auto& s : more)
    s->probe = probe;
  std::string doc =
      replaced(fixture_text(), "</kestrune>", "<order-b/><order-a/><order-B/></kestrune>");
  ASSERT_EQ(config_load(1, file("order.xml", doc)), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"docs", "extra", "order-B", "order-a", "order-b"}));
  EXPECT_TRUE(document_lock_held);
}

TEST_F(DocumentTest, LoadFromAFileStampsTheTimeUnlessSlave) {
  documentsynctime = 0;
  time_t before = time(nullptr);
  ASSERT_EQ(config_load(1, fixture()), 1);
  EXPECT_GE(documentsynctime.load(), before);
  EXPECT_LE(documentsynctime.load(), time(nullptr));

  document_setup(true, nullptr);
  documentsynctime = 0;
  ASSERT_EQ(config_load(1, fixture()), 1);
  EXPECT_EQ(documentsynctime.load(), 0);
}

TEST_F(DocumentTest, NamesWithTwoPartsAroundAColonAreUrls) {
  ASSERT_EQ(config_load(1, fixture()), 1);
  TiXmlDocument* loaded = document.get();
  struct Case {
    std::string name;
    bool url;
  } cases[] = {
      {"http://127.0.0.1:1/kestrune.xml", true},
      {"a:b", true},  // not a URL that parses: refused before any fetch
      {path("c:"), false},
      {":" + path("x"), false},
      {path("plain.xml"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config_load(1, c.name), 0) << c.name;
    EXPECT_EQ(logged("configuration document " + c.name + " refused"), !c.url) << c.name;
    EXPECT_EQ(document.get(), loaded) << c.name;
  }
  EXPECT_TRUE(logged("configuration document http://127.0.0.1:1/kestrune.xml cannot be fetched"));
}

TEST_F(DocumentTest, OptionalGlobalSwitchedOffKeepsItsValue) {
  ASSERT_EQ(config_load(1, file("on.xml", replaced(fixture_text(), "<retries active=\"false\">9",
                                                   "<retries>7"))),
            1);
  EXPECT_TRUE(option(*docs_, "retries").active);
  EXPECT_EQ(option(*docs_, "retries").value, 7);
  ASSERT_EQ(config_load(1, fixture()), 1);
  EXPECT_FALSE(option(*docs_, "retries").active);
  EXPECT_EQ(option(*docs_, "retries").value, 7);
  EXPECT_EQ(option(*docs_, "retries").text, "9");
}

// ---------------------------------------------------------------------------
// Flaws: values that do not convert, optional options that do not say
// whether they are on, entries the section refuses.

namespace {

struct Flaw {
  const char* label;
  const char* from;  // in the fixture document
  const char* to;
  const char* line;  // the line logged
};

const Flaw kValueFlaws[] = {
    {"INT", "<number>-12", "<number>12a",
     "flawed XML file, section docs, element : number must be an integer, but it is given "
     "value 12a"},
    {"UINT", "<count>4000000000", "<count>many",
     "flawed XML file, section docs, element : count must be a positive integer, but it is "
     "given value many"},
    {"BOOL", "<flag>FALSE", "<flag>1",
     "flawed XML file, section docs, element : flag must be true or false, but it is given "
     "value 1"},
    {"IP_RANGE_LIST", "<clients>10.0.0.1,", "<clients>10.0.0.300,",
     "flawed XML file, section docs, element : clients must be an IP range list (see manual), "
     "but it is given value 10.0.0.300,192.168.0.0-192.168.255.255"},
    {"PORT_RANGE_LIST", "<ports>8000-8100,21", "<ports>0",
     "flawed XML file, section docs, element : ports must be a port range list (see manual), "
     "but it is given value 0"},
    {"STRING_RANGE", "<span>LOW,High", "<span>low",
     "flawed XML file, section docs, element : span must be a couple of strings among these "
     "values : low,mid,high, but it is given value low"},
    {"INT_RANGE", "<hours>23,0", "<hours>5,30",
     "flawed XML file, section docs, element : hours must be a couple of integers between 0 "
     "and 23 inclusive, but it is given value 5,30"},
    {"FILE_SIZE", "<buffer>10 kb", "<buffer>10kilo",
     "flawed XML file, section docs, element : buffer must be a file size (for example 120, "
     "10K, 1M), but it is given value 10kilo"},
    {"LONG_FILE_SIZE", "<cache-size>6g", "<cache-size>",
     "flawed XML file, section docs, element : cache-size must be a file size (for example "
     "120, 10K, 1M), but it is given value "},
    {"DOUBLE", "<ratio>2.25", "<ratio>2,25",
     "flawed XML file, section docs, element : ratio must be a floating point number, but it "
     "is given value 2,25"},
    {"entry BOOL", "<enabled>TRUE", "<enabled>yes",
     "flawed XML file, section docs, element allow: enabled must be true or false, but it is "
     "given value yes"},
    {"entry BOOL missing", "<enabled>TRUE</enabled>", "",
     "flawed XML file, section docs, element allow: enabled must be true or false, but it is "
     "given value \n"},
};

const Flaw kSectionFlaws[] = {
    {"optional option missing", "<retries active=\"false\">9</retries>", "",
     "flawed XML file, section docs: option retries is missing"},
    {"optional option with a bad switch", "<retries active=\"false\">", "<retries active=\"no\">",
     "flawed XML file, section docs: option retries must be active=\"true\" or "
     "active=\"false\", but it is given active=\"no\""},
};

void PrintTo(const Flaw& flaw, std::ostream* out) {
  *out << flaw.label;
}

std::string flaw_label(const testing::TestParamInfo<Flaw>& info) {
  std::string name;
  for (const char* p = info.param.label; *p != '\0'; p++)
    name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// The line as the log ring holds it: without the newline that marks where
// an empty value ends.
std::string ring_line(const char* line) {
  std::string text = line;
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

class ValueFlaw : public DocumentTest, public testing::WithParamInterface<Flaw> {
 protected:
  // The fixture with the flaw, and the host changed so that a load that
  // goes on past the flaw shows.
  std::string flawed_text() {
    std::string text = replaced(fixture_text(), GetParam().from, GetParam().to);
    text = replaced(text, "</kestrune>", "<a-first/></kestrune>");
    return replaced(text, "  spaced host  ", "changed");
  }
  std::string flawed() { return file("flawed.xml", flawed_text()); }

  // Loaded at start-up, the flawed document ends the program with its line
  // before any section's update has run.
  void start_up_ends() {
    std::string expected = "error: " + regex_quote(ring_line(GetParam().line)) + "\n.*" +
                           fatal_lines("src/config/document");
    std::string name = flawed();
    EXPECT_EXIT(
        {
          log_to_stderr();
          updates_marked();
          config_starting = true;
          config_load(3, name);
          _exit(0);
        },
        testing::ExitedWithCode(1), expected);
    EXPECT_FALSE(update_marked());
  }
};

class SectionFlaw : public ValueFlaw {};

}  // namespace

TEST_P(ValueFlaw, LaterLoadKeepsTheOldValueAndGoesOn) {
  ASSERT_EQ(config_load(1, fixture()), 1);
  std::vector<std::string> before = section_state(*docs_);
  ASSERT_EQ(config_load(1, flawed()), 1);
  EXPECT_TRUE(logged(ring_line(GetParam().line)));
  EXPECT_EQ(option(*docs_, "host").text, "changed");
  EXPECT_EQ(docs_->updates, 2);
  // Only the host differs; the flawed field kept text and value. An entry
  // with a flawed field is still added, that field as in the template.
  std::vector<std::string> after = section_state(*docs_);
  ASSERT_EQ(after.size(), before.size());
  int differing = 0;
  for (size_t i = 0; i < after.size(); i++)
    differing += after[i] != before[i];
  std::string label = GetParam().label;
  bool entry_flaw = label.rfind("entry", 0) == 0;
  EXPECT_EQ(differing, entry_flaw ? 2 : 1);
  if (entry_flaw) {
    const Field& enabled = docs_->subsections[0].items.back().fields[0];
    EXPECT_EQ(enabled.value, 1);
    EXPECT_EQ(enabled.text, "true");
  }
}

TEST_P(ValueFlaw, StartUpEndsBeforeAnySectionIsLoaded) {
  start_up_ends();
}

INSTANTIATE_TEST_SUITE_P(Table, ValueFlaw, testing::ValuesIn(kValueFlaws), flaw_label);

TEST_P(SectionFlaw, LaterLoadLeavesTheSectionAsItWas) {
  ASSERT_EQ(config_load(1, fixture()), 1);
  std::vector<std::string> before = section_state(*docs_);
  ASSERT_EQ(config_load(1, file("extra.xml", replaced(flawed_text(), "two words", "other words"))),
            1);
  EXPECT_TRUE(logged(GetParam().line));
  EXPECT_EQ(section_state(*docs_), before);
  EXPECT_EQ(docs_->updates, 1);
  EXPECT_EQ(option(*extra_, "word").text, "  other words  ");

  load_refused(before);
}

TEST_P(SectionFlaw, StartUpEndsBeforeAnySectionIsLoaded) {
  start_up_ends();
}

INSTANTIATE_TEST_SUITE_P(Table, SectionFlaw, testing::ValuesIn(kSectionFlaws), flaw_label);

TEST_F(DocumentTest, RefusedEntryIsLoggedAndStopsTheStart) {
  ASSERT_EQ(config_load(1, fixture()), 1);
  docs_->refuse = true;
  ASSERT_EQ(config_load(1, file("changed.xml", replaced(fixture_text(), "two words", "x"))), 1);
  EXPECT_TRUE(logged("flawed XML file, section docs: an entry is refused by the section"));
  EXPECT_EQ(option(*extra_, "word").text, "  x  ");
  EXPECT_TRUE(lock_is_free(*docs_));

  EXPECT_EXIT(
      {
        log_to_stderr();
        docs_->refuse = true;
        config_starting = true;
        config_load(3, fixture());
        _exit(0);
      },
      testing::ExitedWithCode(1),
      "error: flawed XML file, section docs: an entry is refused by the section\n.*" +
          fatal_lines("src/config/document"));
}

TEST_F(DocumentTest, DocumentWithoutItsRootIsAProgrammingError) {
  TiXmlDocument wrong;
  wrong.Parse("<proxy><docs/></proxy>");
  EXPECT_EXIT(
      {
        log_to_stderr();
        section_select(&wrong, "docs");
      },
      testing::ExitedWithCode(1), fatal_lines("src/config/document"));
  EXPECT_EXIT(
      {
        log_to_stderr();
        section_select(nullptr, "docs");
      },
      testing::ExitedWithCode(1), fatal_lines("src/config/document"));
}

TEST_F(DocumentTest, ElementCursorWalksEntriesAndReadsTexts) {
  std::string error;
  auto doc = document_parse(
      "<kestrune><s><a><x>1</x><y active=\"FALSE\"/></a><b/><a><x/><y active=\"True\">2</y></a>"
      "<a><y active=\"on\"/></a></s></kestrune>",
      error);
  ASSERT_NE(doc, nullptr) << error;
  XmlElement e(doc.get(), "s", "a");
  EXPECT_EQ(e.section_get(), "s");
  EXPECT_EQ(e.element_get(), "a");
  struct Step {
    const char* x;
    int active;  // -1: refused
  } steps[] = {{"1", 0}, {"", 1}, {"", -1}};
  for (const Step& step : steps) {
    ASSERT_TRUE(e.full());
    EXPECT_EQ(e.string_read("x"), step.x);
    if (step.active < 0)
      EXPECT_THROW(e.check_active("y"), ConfigError);
    else
      EXPECT_EQ(e.check_active("y"), step.active == 1);
    EXPECT_THROW(e.check_active("missing"), ConfigError);
    e.next();
  }
  EXPECT_FALSE(e.full());
  EXPECT_FALSE(e.next());
  EXPECT_THROW(XmlElement(doc.get(), "t"), ConfigError);
  EXPECT_FALSE(XmlElement(doc.get(), "s", "c").full());
}
