/*
 * Checks how a TemplateSection turns a name into a page: which configured entry or built-in row is
 * chosen, how request variables are put in, and how the result is sent. The fixture loads the
 * shipped definition, creates a section and a connection with known variables, and offers helpers
 * that add entries and write files or scripts to a temporary directory. Most lookups go through
 * get, which returns a buffer with its type and may set a status. The sending tests attach a
 * socket pair as the client and compare the raw response, the log entry and the keepalive setting.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "../config/config_fixture.h"
#include "config/definition.h"
#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/http/templates.h"
#include "engine/net/socket.h"
#include "runtime/filebuf.h"

namespace {

std::string text_of(const Filebuf* buf) { return std::string(buf->data, buf->size); }

// A string shorter than the prefix does not match, and an empty prefix matches anything.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// A template section built from the shipped definition document, a
// connection with a few request variables, and helpers to add entries.
class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    section_ = std::make_unique<TemplateSection>();
    conn_ = connection_new();
    conn_->variables = {
        {"URL", "http://example.test/a"},  {"HTTP_HOST", "example.test"},
        {"HTTP_PORT", "8081"},             {"HTTP_FILE", "/missing.html"},
        {"CATEGORY", "games"},             {"AVSCANNER", "ClamAV"},
        {"VIRUSNAME", "Eicar-Test"},       {"DOWNLOADLIMIT", "1000"},
        {"UPLOADLIMIT", "2000"},           {"IMAGESCORE", "70"},
        {"IMAGETHRESHOLD", "50"},          {"TRANSFERRED", "300"},
        {"SIZE", "900"},                   {"INTERFACE", "127.0.0.1"},
        {"PORT", "8080"},
    };
    dir_ = testing::TempDir() + "tpl-XXXXXX";
    // mkdtemp replaces the X's in dir_ itself, which therefore holds the real path from here on.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    if (conn_->client != nullptr)
      delete conn_->client;
    // A program template leaves the response header it read in rheader, so it is freed here and
    // the pointer cleared before the connection goes.
    http_header_free(conn_->rheader);
    conn_->rheader = nullptr;
    connection_free(conn_);
    section_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Appends an entry: the definition's defaults changed by `values` (field
  // index -> text), then rebuilds the list.
  void entry_add(const std::map<int, std::string>& values) {
    // The first subsection holds the template entries. They add up over a test, so a second call
    // leaves the first entry in place.
    Subsection& sub = section_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : values)
      sub.items.back().fields.at(index).load_text(text);
    // Held until the function returns, so that the list of templates is rebuilt under the guard.
    SectionWriteGuard guard(*section_);
    section_->update();
  }

  std::string file_write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs(content.c_str(), f);
    fclose(f);
    return path;
  }

  // The body of a template, or "(none)".
  std::string body(const char* name, int* status = nullptr) {
    // get hands over a new buffer, or null when there is no page; the text "(none)" keeps that
    // apart from a page that exists but is empty. A null status means the caller does not want
    // one.
    std::unique_ptr<Filebuf> buf(section_->get(conn_, name, status));
    return buf ? text_of(buf.get()) : "(none)";
  }

  std::string mime(const char* name) {
    // Builds the template afresh, so for a program entry this would run the program again. A
    // template without a type also reads "(none)".
    std::unique_ptr<Filebuf> buf(section_->get(conn_, name, nullptr));
    return buf && buf->mime ? buf->mime : "(none)";
  }

  // Connects the connection's client side to a socket pair; returns the
  // peer end, which the test reads.
  int client_attach() {
    int fds[2];
    // Close-on-exec keeps both ends out of the programs that templates start.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn_->client = new Socket(fds[0]);
    return fds[1];
  }

  // Stops at end of file, so the other side must be closed first or the last read would wait.
  static std::string read_all(int fd) {
    std::string got;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
      got.append(chunk, static_cast<size_t>(n));
    return got;
  }

  // Sends a template (through answer, with its page to send instead, when
  // `answering`) and returns what the client received.
  std::string sent(const char* name, int status, int* result, const char* instead = nullptr,
                   bool answering = false) {
    // Nothing is read until the call has returned, so the whole response must fit in the socket's
    // buffer.
    int peer = client_attach();
    *result = answering ? section_->answer(name, conn_, status, instead)
                        : section_->send(name, conn_, status);
    // Deleting the Socket closes its end, which lets read_all finish. The null pointer keeps
    // TearDown from deleting it again.
    delete conn_->client;
    conn_->client = nullptr;
    std::string got = read_all(peer);
    close(peer);
    return got;
  }

  static std::unique_ptr<TiXmlDocument> shipped_definition() {
    std::string error;
    auto doc = definition_read(KESTRUNE_SOURCE_DIR "data/section.xml", error);
    EXPECT_NE(doc, nullptr) << error;
    return doc;
  }

  // Declared before section_, so that the definition is in place when SetUp creates the section
  // and is dropped after it.
  DefinitionScope definition_{shipped_definition()};
  std::unique_ptr<TemplateSection> section_;
  CONNECTION_T* conn_ = nullptr;
  std::string dir_;
};

// ---------------------------------------------------------------------------
// The built-in pages

struct PageCase {
  const char* name;
  const char* title;
  const char* message;  // as shown, with the fixture's variables
};

class BuiltinPage : public TemplatesTest, public ::testing::WithParamInterface<PageCase> {};

// Title and message are searched for with the tags round them, so that the same words elsewhere on
// the page do not count.
TEST_P(BuiltinPage, HasItsTitleAndMessage) {
  const PageCase& c = GetParam();
  std::string page = body(c.name);
  EXPECT_NE(page.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << page;
  EXPECT_NE(page.find(std::string("<font size=\"2\">") + c.message + "</font>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<table class=\"centerdialog\""), std::string::npos);
  EXPECT_NE(page.find("<base href=\"http://kestrune.invalid/\">"), std::string::npos);
  EXPECT_NE(page.find("content=\"text/html; charset=UTF-8\""), std::string::npos);
  EXPECT_NE(page.find("<img src=\"/template/logo\""), std::string::npos);
  EXPECT_NE(page.find(std::string("class=\"header\">") + PRODUCT_EDITION + "<br>Version-" +
                      PRODUCT_VERSION),
            std::string::npos);
  EXPECT_EQ(mime(c.name), "text/html");
}

// The messages are the pages' own texts with variables put in: noconnect joins HTTP_HOST and
// HTTP_PORT into example.test:8081, and downloading takes 300 from TRANSFERRED and 900 from SIZE.
// BLOCKED in capitals must find the same page as blocked. The virus message shows that the page's
// own markup is not escaped, just the values.
INSTANTIATE_TEST_SUITE_P(
    Pages, BuiltinPage,
    ::testing::Values(
        PageCase{"unknown", "Error", "Error"},
        PageCase{"badrequest", "Bad Request", "Bad Request"},
        PageCase{"badresponse", "Bad Response", "Bad Response"},
        PageCase{"nodns", "DNS Lookup failed", "DNS Lookup for example.test failed"},
        PageCase{"nofile", "File not found", "/missing.html not found"},
        PageCase{"nocache", "Cache file not found", "http://example.test/a not found"},
        PageCase{"noconnect", "Connection failed", "Connection to example.test:8081 failed"},
        PageCase{"loop", "Forwarding loop",
                 "http://example.test/a came back to this proxy through its parents"},
        PageCase{"blocked", "Page Blocked", "http://example.test/a is blocked"},
        PageCase{"BLOCKED", "Page Blocked", "http://example.test/a is blocked"},
        PageCase{"blacklisted", "Page blacklisted",
                 "http://example.test/a is in the blacklisted games category"},
        PageCase{"virus", "Virus",
                 "ClamAV detected:<br>\n<font color=\"red\">Eicar-Test</font><br>\nin<br>\n"
                 "http://example.test/a"},
        PageCase{"badprotocol", "Protocol not implemented", "Protocol not implemented"},
        PageCase{"noaccess", "Access denied", "Access denied"},
        PageCase{"badauth", "Authorization failed", "Authorization failed"},
        PageCase{"downloadlimit", "Download transfer limit exceeded",
                 "You have exceeded your download limit of 1000 bytes"},
        PageCase{"uploadlimit", "Upload transfer limit exceeded",
                 "You have exceeded your upload limit of 2000 bytes"},
        PageCase{"maxrequests", "Request limit exceeded", "Request limit exceeded"},
        PageCase{"imgfilter", "Possible pornographic image",
                 "Possible porn detected, scored 70 with a threshold of 50"},
        PageCase{"downloading", "Download in progress", "Transferred 300 of 900 bytes"}));

TEST_F(TemplatesTest, DownloadingPageRefreshesToTheUrl) {
  EXPECT_NE(body("downloading").find("<meta http-equiv=\"Refresh\" content=\"1; "
                                     "URL=http://example.test/a\">"),
            std::string::npos);
}

struct BinaryCase {
  const char* name;
  const char* mime;
  size_t length;
  const char* magic;
};

class BinaryPage : public TemplatesTest, public ::testing::WithParamInterface<BinaryCase> {};

TEST_P(BinaryPage, HasItsTypeAndLength) {
  const BinaryCase& c = GetParam();
  // Calls get directly, as size, type and content must come from the same buffer, and a missing
  // image must end the test before the pointer is used.
  std::unique_ptr<Filebuf> buf(section_->get(conn_, c.name, nullptr));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->size, c.length);
  EXPECT_STREQ(buf->mime, c.mime);
  EXPECT_TRUE(starts_with(text_of(buf.get()), c.magic));
}

// The template called empty has no bytes, yet get must return a buffer of size 0 for it and not
// null.
INSTANTIATE_TEST_SUITE_P(
    Images, BinaryPage,
    ::testing::Values(BinaryCase{"tinygif", "image/gif", 43, "GIF89a\x01\x00\x01\x00"},
                      BinaryCase{"logo1", "image/gif", 4554, "GIF89a\xc3\x00\x2a\x00"},
                      BinaryCase{"logo", "image/gif", 2768, "GIF89a\xc3\x00\x2a\x00"},
                      BinaryCase{"checkeredgif", "image/gif", 64, "GIF89a\x04\x00\x04\x00"},
                      BinaryCase{"tinyswf", "application/x-shockwave", 327, "FWS"},
                      BinaryCase{"empty", "text/plain", 0, ""},
                      BinaryCase{"uparrow", "image/gif", 96, "GIF89a\x1b\x00\x1b\x00"},
                      BinaryCase{"downarrow", "image/gif", 97, "GIF89a\x1b\x00\x1b\x00"}));

TEST_F(TemplatesTest, EveryHtmlPageStartsWithTheStyleSheetOnce) {
  std::string style = body("interface.css");
  ASSERT_TRUE(starts_with(style, "<style type=\"text/css\">")) << style;
  // Position 0 is the opening tag just checked; the search starts behind it to find a second one.
  EXPECT_EQ(style.find("<style", 1), std::string::npos);
  EXPECT_EQ(style.find('@'), std::string::npos) << "substitution would touch it";
  // PAGES ends with a row whose name is null. Rows of other types are passed over, since the style
  // sheet goes in front of HTML.
  for (const TemplatePage* row = PAGES; row->name != nullptr; row++) {
    if (strcmp(row->mime, "text/html") != 0)
      continue;
    std::string page = body(row->name);
    EXPECT_TRUE(starts_with(page, style)) << row->name;
    EXPECT_EQ(page.find("<style", 1), std::string::npos) << row->name;
  }
}

TEST_F(TemplatesTest, StyleSheetDefinesTheClassesOfGeneratedPages) {
  std::string style = body("interface.css");
  // The brace in the search keeps one class from standing in for another: ".list {" is not found
  // in ".listhead {".
  for (const char* cls :
       {"header", "topmenu", "menu", "nav", "warning", "tblcomment", "listhead", "listhead1",
        "listeven", "listodd", "list", "entryfieldeven", "entryfieldodd", "entrydialog",
        "entrydialoghead", "entrydialogfoot", "entryeditdialog", "entryeditdialoghead",
        "entryeditdialogfoot", "sectiondesc", "subsectionheader", "dialog", "dialoghead",
        "dialogfoot", "smalldialog", "bigdialog", "centerdialog", "checklist", "ftphead",
        "diffadded", "diffremoved", "diffline", "tooltiptitle", "tooltipcontent"})
    EXPECT_NE(style.find(std::string(".") + cls + " {"), std::string::npos) << cls;
  EXPECT_NE(style.find("#ToolTip {"), std::string::npos);
}

TEST_F(TemplatesTest, ToolTipIsAScriptWithItsFunctions) {
  std::string script = body("tooltip");
  EXPECT_TRUE(starts_with(script, "<script type=\"text/javascript\">"));
  for (const char* fn : {"overhere", "MoveToolTip", "ReplaceContent", "Activate", "deActivate",
                         "EnterContent"})
    EXPECT_NE(script.find(std::string("function ") + fn + "("), std::string::npos) << fn;
  EXPECT_EQ(mime("tooltip"), "text/plain");
}

TEST_F(TemplatesTest, UnknownNameHasNoTemplate) {
  EXPECT_EQ(body("no-such-page"), "(none)");
  Filebuf out;
  EXPECT_EQ(section_->insert(conn_, &out, "no-such-page"), 0);
  EXPECT_EQ(out.size, 0u);
}

TEST_F(TemplatesTest, InsertAppendsTheBody) {
  Filebuf out;
  out.Add("x", 1);
  EXPECT_EQ(section_->insert(conn_, &out, "proxy.pac"), 1);
  EXPECT_EQ(text_of(&out), "x" + body("proxy.pac"));
}

// ---------------------------------------------------------------------------
// Substitution

TEST_F(TemplatesTest, HtmlPagesEscapeRequestVariables) {
  // The value holds angle brackets, both kinds of quote and an ampersand, each of which must come
  // out as an entity. The page has no script of its own, so a plain script tag in it could come
  // only from the variable.
  conn_->variables["URL"] = "http://x.test/<script>alert('a\"b')</script>&";
  std::string page = body("blocked");
  EXPECT_NE(page.find("http://x.test/&lt;script&gt;alert(&#39;a&quot;b&#39;)&lt;/script&gt;&amp; "
                      "is blocked"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

// The result is a script for the browser and not HTML, so entities would end up in the address it
// returns.
TEST_F(TemplatesTest, ProxyPacGetsTheListeningAddressRaw) {
  EXPECT_EQ(body("proxy.pac"),
            "function FindProxyForURL(url, host) {\n"
            "   return \"PROXY 127.0.0.1:8080;DIRECT\"\n"
            "}\n");
  EXPECT_EQ(mime("proxy.pac"), "application/x-ns-proxy-autoconfig");
  conn_->variables["INTERFACE"] = "a<b&c";
  EXPECT_NE(body("proxy.pac").find("PROXY a<b&c:8080;DIRECT"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Configured entries

enum { F_ENABLED = 0, F_PROFILES = 2, F_NAME = 3, F_FILE = 4, F_MIME = 5, F_STATUS = 6,
       F_TYPE = 7, F_PARSE = 8 };

TEST_F(TemplatesTest, FileEntryReplacesTheBuiltinPage) {
  std::string path = file_write("blocked.html", "<p>no: @URL@</p>");
  // The entry is named Blocked and asked for as blocked, so the match ignores case. No type or
  // parse value is given, and the defaults make it an HTML page with escaped variables: the
  // ampersand and angle brackets of the URL change, the question mark and equals signs do not.
  entry_add({{F_NAME, "Blocked"}, {F_FILE, path}, {F_STATUS, "403"}});
  conn_->variables["URL"] = "http://x.test/?a=1&b=<2>";
  int status = -1;
  EXPECT_EQ(body("blocked", &status), "<p>no: http://x.test/?a=1&amp;b=&lt;2&gt;</p>");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(mime("blocked"), "text/html");
}

TEST_F(TemplatesTest, NonHtmlFileEntryGetsRawValues) {
  std::string path = file_write("page.txt", "@URL@");
  entry_add({{F_NAME, "blocked"}, {F_FILE, path}, {F_MIME, "text/plain"}});
  conn_->variables["URL"] = "a<b>";
  EXPECT_EQ(body("blocked"), "a<b>");
}

TEST_F(TemplatesTest, FileEntryWithoutParseKeepsTheText) {
  std::string path = file_write("page.html", "@URL@");
  entry_add({{F_NAME, "blocked"}, {F_FILE, path}, {F_PARSE, "false"}});
  EXPECT_EQ(body("blocked"), "@URL@");
}

TEST_F(TemplatesTest, EntryForOneProfileLeavesOthersTheBuiltinPage) {
  std::string path = file_write("kids.html", "kids page");
  // An entry with a profile counts only for a connection that has it; otherwise the lookup goes on
  // to the built-in page as if the entry were not there.
  entry_add({{F_NAME, "blocked"}, {F_FILE, path}, {F_PROFILES, "kids"}});
  EXPECT_NE(body("blocked").find("<title>Page Blocked</title>"), std::string::npos);
  conn_->profiles.push_back("kids");
  EXPECT_EQ(body("blocked"), "kids page");
}

TEST_F(TemplatesTest, EntryWithoutFileServesTheBuiltinPageWithItsStatus) {
  entry_add({{F_NAME, "blocked"}, {F_STATUS, "451"}, {F_PARSE, "false"}});
  int status = -1;
  std::string page = body("blocked", &status);
  EXPECT_EQ(status, 451);
  // The row's parse value still applies.
  EXPECT_NE(page.find("http://example.test/a is blocked"), std::string::npos);
}

TEST_F(TemplatesTest, SkippedEntriesLeaveTheBuiltinPageAndTheStatus) {
  std::string path = file_write("x.html", "replaced");
  entry_add({{F_ENABLED, "false"}, {F_NAME, "blocked"}, {F_FILE, path}});
  entry_add({{F_NAME, ""}, {F_FILE, path}});
  // 7 stands for a value the caller set beforehand. A lookup that uses no entry leaves it alone,
  // so callers must give status a start value.
  int status = 7;
  EXPECT_NE(body("blocked", &status).find("<title>Page Blocked</title>"), std::string::npos);
  EXPECT_EQ(status, 7);
}

TEST_F(TemplatesTest, RelativeFileIsFoundInTheTemplateDirectory) {
  file_write("rel.html", "relative");
  // The first global setting is the template directory, against which a relative file name is
  // looked up.
  section_->globals[0].load_text(dir_);
  entry_add({{F_NAME, "blocked"}, {F_FILE, "rel.html"}});
  EXPECT_EQ(body("blocked"), "relative");
}

TEST_F(TemplatesTest, UnreadableFileGivesAnEmptyPageWithTheStatus) {
  // An unreadable file still counts as a page, an empty one with the entry's status, while a
  // program that cannot be run gives no page at all.
  entry_add({{F_NAME, "blocked"}, {F_FILE, dir_ + "/missing"}, {F_STATUS, "410"}});
  int status = -1;
  EXPECT_EQ(body("blocked", &status), "");
  EXPECT_EQ(status, 410);
}

TEST_F(TemplatesTest, ConfiguredStyleSheetIsPutInFrontOfBuiltinPages) {
  std::string path = file_write("style.css", "<style>mine</style>");
  // The sheet in front of HTML pages is itself looked up by name, so an entry for interface.css
  // changes noaccess too. The doctype must follow directly, with nothing left of the built-in
  // sheet.
  entry_add({{F_NAME, "interface.css"}, {F_FILE, path}, {F_MIME, "text/plain"}});
  EXPECT_TRUE(starts_with(body("noaccess"), "<style>mine</style><!DOCTYPE"));
}

TEST_F(TemplatesTest, UnknownEntryTypeGivesNoTemplate) {
  Subsection& sub = section_->subsections.at(0);
  sub.items.push_back(Item(sub, nullptr));
  sub.items.back().fields.at(F_NAME).load_text("blocked");
  sub.items.back().fields.at(F_FILE).load_text("/etc/hostname");
  section_->update();
  // Changed in the built list and after update, because another update would build the list from
  // the fields again. 5 is neither the file nor the program type.
  section_->templates.back().type = 5;
  EXPECT_EQ(body("blocked"), "(none)");
}

// ---------------------------------------------------------------------------
// Template programs

TEST_F(TemplatesTest, ProgramOutputAfterItsHeaderIsThePage) {
  std::string script = file_write(
      "page.sh",
      "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/x-test\\r\\nX-From: program\\r\\n\\r\\n'\n"
      "printf 'url=%s args=%s,%s\\n' \"$URL\" \"$1\" \"$2\"\n"
      "env | sort\n");
  // The quoted words stay one argument, so the script sees "one two" as its first and "three" as
  // its second.
  entry_add({{F_NAME, "blocked"}, {F_FILE, "/bin/sh " + script + " 'one two' three"},
             {F_TYPE, "program"}, {F_PARSE, "false"}, {F_STATUS, "202"}});
  conn_->variables = {{"URL", "http://x.test/<a>"}, {"FILTER", "url filter"}};
  int status = -1;
  std::unique_ptr<Filebuf> buf(section_->get(conn_, "blocked", &status));
  ASSERT_NE(buf, nullptr);
  std::string out = text_of(buf.get());
  // Arguments are split as words, never by a shell; the environment is the
  // request variables and nothing else.
  EXPECT_TRUE(starts_with(out, "url=http://x.test/<a> args=one two,three\n")) << out;
  EXPECT_NE(out.find("FILTER=url filter\n"), std::string::npos) << out;
  EXPECT_NE(out.find("URL=http://x.test/<a>\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("PATH="), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
  // The type comes from the program's own header but the status from the entry: 202, not the 200
  // the program wrote.
  EXPECT_STREQ(buf->mime, "text/x-test");
  EXPECT_EQ(status, 202);
  ASSERT_NE(conn_->rheader, nullptr);
  EXPECT_STREQ(conn_->rheader->content_type, "text/x-test");
}

TEST_F(TemplatesTest, ProgramFoundInTheDefaultPath) {
  entry_add({{F_NAME, "x"}, {F_FILE, "echo"}, {F_TYPE, "program"}});
  // echo's single newline is a header block without a blank line: no page.
  EXPECT_EQ(body("x"), "");
}

TEST_F(TemplatesTest, FailingProgramGivesNoTemplate) {
  entry_add({{F_NAME, "x"}, {F_FILE, dir_ + "/no-such-program"}, {F_TYPE, "program"}});
  EXPECT_EQ(body("x"), "(none)");
}

TEST_F(TemplatesTest, ProgramVariablesAreSubstitutedWhenAsked) {
  std::string script =
      file_write("v.sh", "printf 'HTTP/1.0 200 OK\\r\\nContent-Type: text/html\\r\\n\\r\\n<b>@URL@</b>'\n");
  // Parsing is on by default, and the text/html in the program's header makes the value come out
  // escaped, as it would in a file of that type.
  entry_add({{F_NAME, "x"}, {F_FILE, "/bin/sh " + script}, {F_TYPE, "program"}});
  conn_->variables["URL"] = "<i>";
  EXPECT_EQ(body("x"), "<b>&lt;i&gt;</b>");
}

// A program that failed gives no page, whatever it wrote before it did;
// one that succeeded gives the page it wrote, without its standard error.
TEST_F(TemplatesTest, ProgramsThatFailGiveNoPage) {
  // Ends in a semicolon, so that a case can add what happens after the page has been written.
  const std::string page = "printf 'HTTP/1.0 200 OK\\r\\n\\r\\npage'; ";
  const struct {
    const char* what;
    // In these scripts $$ is the shell that runs them, which is the program the template started,
    // so the kill ends that program itself.
    std::string script;
    const char* body;
  } cases[] = {
      {"succeeds", page, "page"},
      {"writes to standard error too", page + "echo noise >&2", "page"},
      {"exits with a status", page + "exit 3", "(none)"},
      {"is killed", page + "kill -KILL $$", "(none)"},
      {"ends by a signal it raised", page + "kill -TERM $$", "(none)"},
      {"writes nothing", "exit 0", "(none)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case, since the entries of earlier cases stay in the section and must
    // not answer for this one.
    const std::string name = "p" + std::to_string(n++);
    const std::string script = file_write(name + ".sh", c.script + "\n");
    entry_add({{F_NAME, name}, {F_FILE, "/bin/sh " + script}, {F_TYPE, "program"},
               {F_PARSE, "false"}});
    EXPECT_EQ(body(name.c_str()), c.body);
  }
}

// ---------------------------------------------------------------------------
// Sending

TEST_F(TemplatesTest, SendWritesACompleteResponseAndFillsTheLogEntry) {
  int result = 0;
  std::string got = sent("noaccess", 403, &result);
  EXPECT_EQ(result, 1);
  std::string page = body("noaccess");
  ASSERT_TRUE(starts_with(got, "HTTP/1.1 403 ")) << got;
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // Keeps the line end of the last header, so that searches ending in a line break work for it
  // too. The body starts 4 bytes after end, past the blank line.
  std::string head = got.substr(0, end + 2);
  EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(page.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(end + 4), page);

  const LogEntry& log = conn_->logentry;
  EXPECT_EQ(log.cachecode(), "TCP_MISS");
  EXPECT_EQ(log.peercode(), "DIRECT");
  EXPECT_EQ(log.peer, "kestrune");
  EXPECT_EQ(log.status, 403);
  EXPECT_EQ(log.size, page.size());
  EXPECT_EQ(log.mime, "text/html");
  EXPECT_EQ(conn_->rheader, nullptr) << "the previous response record is put back";
}

TEST_F(TemplatesTest, SendUsesTheEntryStatusAndPlainTextForAnUntypedFile) {
  std::string path = file_write("b.txt", "plain");
  // An empty type becomes text/plain when sent, and the entry's 418 wins over the 200 passed to
  // send, in the response and in the log alike.
  entry_add({{F_NAME, "blocked"}, {F_FILE, path}, {F_MIME, ""}, {F_STATUS, "418"}});
  int result = 0;
  std::string got = sent("blocked", 200, &result);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(starts_with(got, "HTTP/1.1 418 ")) << got;
  EXPECT_NE(got.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(got.size() - 5), "plain");
  EXPECT_EQ(conn_->logentry.status, 418);
}

TEST_F(TemplatesTest, SendForHeadHasNoBody) {
  // A HEAD request still gets the headers of the page, but the response must stop right after the
  // blank line.
  conn_->flags |= CONN_HEAD;
  int result = 0;
  std::string got = sent("proxy.pac", 200, &result);
  EXPECT_EQ(result, 1);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");
  EXPECT_NE(got.find("Content-Type: application/x-ns-proxy-autoconfig\r\n"), std::string::npos);
}

TEST_F(TemplatesTest, SendOfAnUnknownNameSendsNothing) {
  // Starts at 1, so that the 0 below must come from send. Nothing is logged either: the status
  // stays 0.
  int result = 1;
  EXPECT_EQ(sent("no-such-page", 404, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(conn_->logentry.status, 0);
}

TEST_F(TemplatesTest, SendWithoutClientSendsNothing) {
  conn_->flags |= CONN_NOCLIENT;
  EXPECT_EQ(section_->send("blocked", conn_, 200), 0);
}

// A caller that must answer gets the page named, else the one it gave
// instead, else "unknown" with 404; with none of them the connection is not
// kept.
TEST_F(TemplatesTest, AnswerFallsBackThenCloses) {
  // Both programs exit with 1 and so give no page. The entry broken applies to every connection,
  // unknown just to the profile nounknown, which lets a case choose whether the last resort works.
  entry_add({{F_NAME, "broken"}, {F_FILE, "/bin/sh -c 'exit 1'"}, {F_TYPE, "program"}});
  entry_add({{F_NAME, "unknown"}, {F_FILE, "/bin/sh -c 'exit 1'"}, {F_TYPE, "program"},
             {F_PROFILES, "nounknown"}});
  // The call passes 403, and that status goes with the page named and with the one given instead,
  // while the last resort goes out with 404. For example, no-such-page with broken instead fails
  // twice and ends at the built-in unknown page, hence 404.
  const struct {
    const char* name;
    const char* instead;
    const char* profile;  // nullptr: none
    const char* status_line;  // "": nothing sent
    int keepalive;
  } cases[] = {
      {"blocked", nullptr, nullptr, "HTTP/1.1 403 ", 1},
      {"no-such-page", nullptr, nullptr, "HTTP/1.1 404 ", 1},
      {"broken", nullptr, nullptr, "HTTP/1.1 404 ", 1},
      {"no-such-page", "blocked", nullptr, "HTTP/1.1 403 ", 1},
      {"no-such-page", "broken", nullptr, "HTTP/1.1 404 ", 1},
      {"broken", nullptr, "nounknown", "", 0},
      {"unknown", nullptr, "nounknown", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " instead " + (c.instead ? c.instead : "-") +
                 (c.profile ? " for " + std::string(c.profile) : ""));
    conn_->profiles.clear();
    if (c.profile != nullptr)
      conn_->profiles.push_back(c.profile);
    // Set anew for each case, as a case that ends with no page clears it.
    conn_->keepalive_client = 1;
    int result = -1;
    const std::string got = sent(c.name, 403, &result, c.instead, true);
    EXPECT_TRUE(starts_with(got, c.status_line)) << got;
    EXPECT_EQ(result, got.empty() ? 0 : 1);
    EXPECT_EQ(conn_->keepalive_client, c.keepalive);
  }
}

TEST_F(TemplatesTest, AnswerWithoutClientKeepsTheConnectionAlone) {
  conn_->flags |= CONN_NOCLIENT;
  // There is no page to send, as in the last cases above, but with no client to answer the
  // keepalive setting must stay as it was.
  conn_->keepalive_client = 1;
  EXPECT_EQ(section_->answer("no-such-page", conn_, 200), 0);
  EXPECT_EQ(conn_->keepalive_client, 1);
}

}  // namespace
