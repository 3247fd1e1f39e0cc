/*
 * Runs real programs through external_exec, then tests the parsing of their output, and last the
 * section that picks programs per pass and applies their answers to a connection. The section
 * tests go through the pass functions, which take only a connection and a body and so depend on
 * the global section pointer that the fixture sets. A program's exit status decides what its
 * output may change. The commands need a Unix system with a shell and the usual tools.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "../shipped_definition.h"
#include "config/processors.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/http/header.h"
#include "policy/external.h"
#include "runtime/filebuf.h"
#include "runtime/mem.h"

namespace {

// A missing buffer and an empty one both give an empty string, so a test that must tell failure
// from silence looks at ProgramRun::ran.
std::string text_of(const Filebuf* buf) {
  return buf != nullptr && buf->data != nullptr ? std::string(buf->data, buf->size) : "";
}

// The caller owns the buffer; run() hands it to a unique_ptr.
Filebuf* buffer_of(const std::string& text) {
  auto* buf = new Filebuf();
  buf->Add(text.data(), text.size());
  return buf;
}

// One run of external_exec with the limits given, its output as text.
struct ProgramRun {
  // False when external_exec returned no buffer, which is how a failed run shows itself.
  bool ran = false;
  // Starts at -1, a value no exit code has, so a status that was never written stands out.
  int status = -1;
  std::string output;
  double seconds = 0;
};

// A null input passes a null buffer, which is not the same as an empty one. The default limits, 20
// seconds and 64 MiB, are wide enough for the ordinary tests; the failure cases pass much smaller
// ones.
ProgramRun run(const std::string& command, const std::string* input = nullptr,
        int mode = External::INPUT_STDIN, CONNECTION_T* conn = nullptr, int limit_s = 20,
        size_t output_max = size_t{64} << 20) {
  std::unique_ptr<Filebuf> in(input != nullptr ? buffer_of(*input) : nullptr);
  const auto begun = std::chrono::steady_clock::now();
  ProgramRun r;
  std::unique_ptr<Filebuf> out(
      external_exec(conn, command.c_str(), in.get(), mode, &r.status, limit_s, output_max));
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  r.ran = out != nullptr;
  r.output = text_of(out.get());
  return r;
}

// ---------------------------------------------------------------------------
// Running one program

TEST(ExternalExec, StandardInputInOutputOutAndTheExitCode) {
  const std::string input = "some input\n";
  ProgramRun r = run("/bin/cat", &input);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, input);
  r = run("/bin/sh -c 'printf out; exit 7'");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.output, "out");
}

// The program writes while it is still being fed. A runner that sent all 3 MiB before reading
// would stop for good once both pipes were full: cat blocked on its output, the runner on its
// input.
TEST(ExternalExec, BothWaysAtOnceBeyondThePipeBuffers) {
  std::string input(3 << 20, 'x');
  // The first byte of each 4096-byte block gets a letter, a for block 0, b for block 1 and a again
  // for block 26, so a lost block or two swapped neighbours change the text.
  for (size_t i = 0; i < input.size(); i += 4096)
    input[i] = static_cast<char>('a' + (i / 4096) % 26);
  const ProgramRun r = run("/bin/cat", &input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, input);
}

TEST(ExternalExec, AProgramThatStopsReadingIsReadToTheEnd) {
  const std::string input(2 << 20, 'y');
  // The shell closes its standard input while most of the 2 MiB is still unsent, so the writer
  // meets a broken pipe. That must neither end the run nor lose the output that comes after the
  // pause.
  const ProgramRun r = run("/bin/sh -c 'exec <&-; sleep 0.2; printf done'", &input);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "done");
}

// The word after a sh -c script becomes $0, so the path that is appended as the last argument
// arrives in the script as $1.
TEST(ExternalExec, InputModes) {
  const std::string input = "in a file\n";
  // Mode 1: a temporary file whose path is the last argument, removed
  // after the run.
  ProgramRun r =
      run("/bin/sh -c 'cat \"$1\"; printf \"%s\" \"$1\"' sh", &input, External::INPUT_FILE);
  // The script prints the file's content and then its path without a separator, so the output is
  // split at the length of the input.
  ASSERT_EQ(r.output.substr(0, input.size()), input);
  const std::string path = r.output.substr(input.size());
  EXPECT_EQ(path.rfind("/tmp/ke", 0), 0u) << path;
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "left behind: " << path;
  // Mode 1 without input: the file exists and is empty, standard input is
  // at its end at once.
  r = run("/bin/sh -c 'wc -c < \"$1\"; cat' sh", nullptr, External::INPUT_FILE);
  EXPECT_EQ(r.output, "0\n");
  // Any other mode: no input at all.
  r = run("/bin/cat", &input, 2);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.output, "");
}

TEST(ExternalExec, TheEnvironmentIsTheRequestVariablesAlone) {
  CONNECTION_T* conn = connection_new();
  conn->variables["HTTP_HOST"] = "example.test";
  conn->variables["CLIENT[user-agent]"] = "tester";
  // An environment string is NAME=VALUE and its name ends at the first equals sign, so a name that
  // contains one, or an empty name, cannot be passed on and is left out.
  conn->variables["bad=name"] = "dropped";
  conn->variables[""] = "dropped";
  ProgramRun r = run("/usr/bin/env", nullptr, External::INPUT_STDIN, conn);
  // The lines are expected in the order of their names, not in the order in which they were set.
  EXPECT_EQ(r.output, "CLIENT[user-agent]=tester\nHTTP_HOST=example.test\n");
  // Without a connection the environment is empty, yet a bare program name
  // is found in the default search path.
  r = run("env");
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  connection_free(conn);
}

TEST(ExternalExec, NoDescriptorOfTheProxyAndNoStandardError) {
  // Deliberately not close-on-exec, and above what the listing opens.
  const int leaky = fcntl(STDOUT_FILENO, F_DUPFD, 50);
  ASSERT_GE(leaky, 50);
  const ProgramRun r = run("/bin/sh -c 'echo oops >&2; ls /proc/self/fd'");
  // The copy is closed before the checks, so a failed one does not leave it open in the test
  // process.
  close(leaky);
  EXPECT_EQ(r.output.find(std::to_string(leaky) + "\n"), std::string::npos) << r.output;
  // Descriptor 2 is expected to be open in the program, so writing to it works, but what is
  // written there must not get into the output.
  EXPECT_NE(r.output.find("2\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("oops"), std::string::npos);
}

// A program that cannot be started still counts as a run, with status 1 and empty output, so a
// caller cannot tell it from a program that exits with 1 in silence. Only a command without words
// gives no buffer.
TEST(ExternalExec, AProgramThatCannotBeRunEndsWithStatusOne) {
  const ProgramRun r = run("/nonexistent/program arg");
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(run("   ").ran) << "a command without words runs nothing";
}

// The name becomes the end of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct FailureCase {
  const char* name;
  const char* command;
};

class ExternalExecFailure : public ::testing::TestWithParam<FailureCase> {};

// Each has failed: no output is taken, and the run ends within its limit
// of 1 second plus the kill.
TEST_P(ExternalExecFailure, GivesNoOutput) {
  const ProgramRun r = run(GetParam().command, nullptr, External::INPUT_STDIN, nullptr, 1, 4096);
  EXPECT_FALSE(r.ran) << r.output;
  EXPECT_LT(r.seconds, 5.0);
}

// In signal, a complete response is written before the kill, and it is still not used. In lingers,
// the output ends at once but the process lives on, so the end of output is not the end of the
// run. In grandchild, the shell exits but the background sleep holds the output pipe open, so
// waiting for the shell alone is not enough. In floods, 1000000 bytes meet a limit of 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExternalExecFailure,
    ::testing::Values(
        FailureCase{"signal", "/bin/sh -c 'printf \"HTTP/1.1 200 OK\\r\\n\\r\\n\"; kill -9 $$'"},
        FailureCase{"hangs", "/bin/sleep 30"},
        FailureCase{"lingers", "/bin/sh -c 'exec >&-; sleep 30'"},
        FailureCase{"grandchild", "/bin/sh -c 'sleep 30 & printf x'"},
        FailureCase{"floods", "/usr/bin/head -c 1000000 /dev/zero"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(ExternalExec, ATemporaryDirectoryTooLongForThePathRunsNothing) {
  ShippedDefinition shipped;
  GeneralSection general;
  // The global is pointed at a local section and put back before the checks; otherwise later tests
  // would follow a pointer to a destroyed object.
  GeneralSection* saved = general_section;
  general_section = &general;
  // The directory alone is 55 characters long, before any file name is added.
  general.globals.at(1).load_text("/tmp/" + std::string(50, 'd'));
  const std::string input = "x";
  const ProgramRun r = run("/bin/cat", &input, External::INPUT_FILE);
  general_section = saved;
  EXPECT_FALSE(r.ran);
}

// ---------------------------------------------------------------------------
// The texts

TEST(ExternalOutput, ResponseRequestAndNeither) {
  // The block runs through the blank line: 17 bytes of start line, 8 of X-A and 2 for the blank
  // line make 27, the offset at which body begins. The caller frees the parsed header.
  ExternalOutput out = external_output_parse("HTTP/1.1 403 No\r\nX-A: 1\r\n\r\nbody");
  ASSERT_NE(out.header, nullptr);
  EXPECT_TRUE(out.response);
  EXPECT_EQ(out.header->code, 403);
  EXPECT_EQ(out.block_length, 27u);
  http_header_free(out.header);

  out = external_output_parse("GET http://h/x HTTP/1.1\r\n\r\n");
  ASSERT_NE(out.header, nullptr);
  EXPECT_FALSE(out.response);
  EXPECT_STREQ(out.header->host, "h");
  http_header_free(out.header);

  // Without a blank line the whole output is the block, and no body.
  out = external_output_parse("http/1.0 200 OK\r\nX: y\r\n");
  // The protocol name is matched without regard to case. Here the block is 17 + 6 = 23 bytes, the
  // length of the whole output.
  EXPECT_TRUE(out.response);
  EXPECT_EQ(out.block_length, 23u);
  http_header_free(out.header);

  // Nothing is a request that does not parse.
  out = external_output_parse("");
  EXPECT_EQ(out.header, nullptr);
  EXPECT_FALSE(out.response);
}

TEST(ExternalBlockClean, DropsOnlyTheAnswerHeaders) {
  // Whole names are compared, ignoring case: x-USERNAME and X-Profiles go, while X-Usernames, one
  // letter longer, stays.
  EXPECT_EQ(external_block_clean("GET / HTTP/1.1\r\nHost: h\r\nx-USERNAME: m\r\n"
                                 "X-Profiles: admin\r\nX-Usernames: kept\r\n\r\n"),
            "GET / HTTP/1.1\r\nHost: h\r\nX-Usernames: kept\r\n\r\n");
  // The start line is never taken for a header line.
  EXPECT_EQ(external_block_clean("X-username: HTTP/1.1\r\n\r\n"), "X-username: HTTP/1.1\r\n\r\n");
}

TEST(ExternalProfilesAdd, EachNameOnce) {
  StringList have;
  have.push_back("a");
  // Starting from a, the list takes b, skips a and the second b, then takes the empty name and c.
  // An empty name counts as a name like the others.
  external_profiles_add(have, "b,a,b,,c");
  EXPECT_EQ(have, StringList("a,b,,c", ','));
}

// ---------------------------------------------------------------------------
// The section

using Fields = std::map<int, std::string>;

class ExternalSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    section_ = std::make_unique<ExternalSection>();
    // The pass functions have no section parameter, so they reach this one through the global.
    external_section = section_.get();
    section_->globals.at(0).load_text("true");
    conn_ = connection_new();
    // The client itself sends an X-Username line, so tests can show that a name in the request
    // does not become the connection's user.
    conn_->header = http_header_parse_request("GET http://h/ HTTP/1.1\r\nX-Username: m\r\n\r\n");
    body_.Add("posted", 6);
  }
  void TearDown() override {
    http_header_free(conn_->header);
    http_header_free(conn_->rheader);
    connection_free(conn_);
    section_.reset();
  }

  // An entry with the definition's defaults changed by `fields`.
  void entry(const Fields& fields) {
    // Adds one more entry at the end, so repeated calls give entries that are tried in the order
    // of the calls. The update comes after the fields are loaded, so that the section works with
    // the finished entry.
    Subsection& sub = section_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : fields)
      sub.items.back().fields.at(index).load_text(text);
    section_->update();
  }
  // The block carries a backslash followed by r or n as plain characters, which the shell's printf
  // turns into line ends. It is pasted into two levels of quotes and used as a printf format, so
  // it must contain neither kind of quote and no percent sign.
  static std::string answer(const std::string& block, int status) {
    return "/bin/sh -c \"printf '" + block + "'; exit " + std::to_string(status) + "\"";
  }

  ShippedDefinition shipped_;
  std::unique_ptr<ExternalSection> section_;
  CONNECTION_T* conn_ = nullptr;
  Filebuf body_;
};

constexpr int COMMAND = External::COMMAND;
constexpr int PASSES = External::PASSES;
constexpr int KIND = External::KIND;
constexpr int INPUT = External::INPUT;
constexpr int PROFILES = External::PROFILES;

TEST_F(ExternalSectionTest, RegistersItsFourProcessors) {
  int found = 0;
  // A processor counts only when function and stage fit together; one that is registered under a
  // different stage adds nothing.
  for (const Processor& p : processors.list)
    found += (p.fn == external_reqmod && p.stage == STAGE_REQMOD) ||
             (p.fn == external_respmod && p.stage == STAGE_RESPMOD) ||
             (p.fn == external_auth && p.stage == STAGE_AUTH) ||
             (p.fn == external_buffcheck && p.stage == STAGE_BUFFCHECK);
  EXPECT_EQ(found, 4);
}

TEST_F(ExternalSectionTest, WhichPassesAnEntryRunsIn) {
  entry({{COMMAND, "/bin/true"}, {PASSES, "request"}});
  // An entry that names only the request pass is matched in the authentication pass too, but not
  // in the response pass.
  EXPECT_EQ(section_->check_match(conn_, EXTERNAL_PASS_AUTH), 1);
  EXPECT_EQ(section_->check_match(conn_, EXTERNAL_PASS_REQUEST), 1);
  EXPECT_EQ(section_->check_match(conn_, EXTERNAL_PASS_RESPONSE), 0);
  // The bypass flag belongs to the connection and the switch to the section; either one is enough
  // to stop a matching entry.
  conn_->bypass = BYPASS_EXTERNAL;
  EXPECT_EQ(section_->check_match(conn_, EXTERNAL_PASS_REQUEST), 0);
  conn_->bypass = 0;
  section_->globals.at(0).load_text("false");
  EXPECT_EQ(section_->check_match(conn_, EXTERNAL_PASS_REQUEST), 0);
}

TEST_F(ExternalSectionTest, EntriesThatNeverRun) {
  // Each entry has its own obstacle: the first has no command although it names three passes, the
  // second needs a profile the connection lacks, and the third is an authentication program asked
  // for in the request pass. Adding the profile frees only the second.
  entry({{COMMAND, ""}, {PASSES, "request,response,authentication"}});
  entry({{COMMAND, "/bin/true"}, {PASSES, "response"}, {PROFILES, "gold"}});
  entry({{COMMAND, "/bin/true"}, {PASSES, "request"}, {KIND, "authentication"}});
  EXPECT_EQ(section_->check_match(conn_, EXTERNAL_PASS_RESPONSE), 0);
  EXPECT_EQ(section_->check_match(conn_, EXTERNAL_PASS_REQUEST), 0);
  conn_->profiles.push_back("gold");
  EXPECT_EQ(section_->check_match(conn_, EXTERNAL_PASS_RESPONSE), 1);
}

TEST_F(ExternalSectionTest, AStatusZeroResponseAnswersTheRequest) {
  entry({{COMMAND, answer("HTTP/1.1 403 No\\r\\n\\r\\npage", 0)},
         {PASSES, "request"},
         {INPUT, "none"}});
  // The result 1 means that the request has been answered: the response header is stored in
  // rheader and the program's body takes the place of the posted one.
  EXPECT_EQ(external_reqmod(conn_, &body_), 1);
  ASSERT_NE(conn_->rheader, nullptr);
  EXPECT_EQ(conn_->rheader->code, 403);
  EXPECT_EQ(text_of(&body_), "page");
}

TEST_F(ExternalSectionTest, AStatusZeroRequestReplacesTheRequestAndKeepsAnEmptyBody) {
  entry({{COMMAND, answer("GET http://other/ HTTP/1.1\\r\\n\\r\\n", 0)},
         {PASSES, "request"},
         {INPUT, "none"}});
  // The result 0 lets the request go on, now with the new header. The program sent no body, so the
  // posted one is kept, not emptied.
  EXPECT_EQ(external_reqmod(conn_, &body_), 0);
  EXPECT_STREQ(conn_->header->host, "other");
  EXPECT_EQ(text_of(&body_), "posted");
}

TEST_F(ExternalSectionTest, AnyOtherStatusLeavesTheMessageAlone) {
  // The output is a well-formed response, so only the status of 2 keeps it from being used.
  entry({{COMMAND, answer("HTTP/1.1 403 No\\r\\nX-username: eve\\r\\n\\r\\npage", 2)},
         {PASSES, "request"},
         {INPUT, "none"}});
  EXPECT_EQ(external_reqmod(conn_, &body_), 0);
  EXPECT_EQ(conn_->rheader, nullptr);
  EXPECT_EQ(text_of(&body_), "posted");
  // A parser's answer headers name nobody.
  EXPECT_EQ(conn_->user, nullptr);
}

TEST_F(ExternalSectionTest, ParsersRunInTurnOnWhatTheOneBeforeLeft) {
  // With no header blocks chosen, the program reads the body alone. Its output is a 200 header
  // followed by posted, and that body is what the second program turns into POSTED. The header of
  // the second, 201, is the one that remains.
  entry({{COMMAND, "/bin/sh -c 'printf \"HTTP/1.1 200 OK\\r\\n\\r\\n\"; cat'"},
         {PASSES, "response"},
         {External::HEADER_BLOCKS, ""}});
  entry({{COMMAND, "/bin/sh -c 'printf \"HTTP/1.1 201 OK\\r\\n\\r\\n\"; tr a-z A-Z'"},
         {PASSES, "response"},
         {External::HEADER_BLOCKS, ""}});
  EXPECT_EQ(external_respmod(conn_, &body_), 1);
  EXPECT_EQ(text_of(&body_), "POSTED");
  ASSERT_NE(conn_->rheader, nullptr);
  EXPECT_EQ(conn_->rheader->code, 201);
}

class ExternalAuthTest : public ExternalSectionTest {
 protected:
  void accepting_program() {
    // Status 1 accepts the login: the names in the header are taken, but the response itself is
    // not sent. The profile gold is listed twice to show that it is added once.
    entry({{COMMAND, answer("HTTP/1.1 200 OK\\r\\nX-username: alice\\r\\n"
                            "X-profiles: gold,silver,gold\\r\\n\\r\\n",
                            1)},
           {KIND, "authentication"},
           {PASSES, "authentication"},
           {INPUT, "none"}});
  }
  // What the request driver does between two requests of a connection.
  void next_request() {
    free(conn_->user);
    conn_->user = xstrdup("anonymous@127.0.0.1");
    conn_->profiles.clear();
  }
};

TEST_F(ExternalAuthTest, AnAcceptedLoginStaysWithTheConnection) {
  accepting_program();
  // Ends the walk of a pass in which it runs: the program after it runs
  // only once the authentication program no longer does.
  entry({{COMMAND, answer("HTTP/1.1 500 No\\r\\n\\r\\n", 0)},
         {PASSES, "authentication"},
         {INPUT, "none"}});
  conn_->user = xstrdup("anonymous@127.0.0.1");
  // The accepting run ends the walk, so the second program does not run; its 500 would otherwise
  // be in rheader and the result would be 1.
  EXPECT_EQ(external_auth(conn_, &body_), 0);
  EXPECT_STREQ(conn_->user, "alice");
  EXPECT_EQ(conn_->profiles, StringList("gold,silver", ','));
  EXPECT_TRUE(conn_->authflags & AUTH_EXTERNAL);
  EXPECT_EQ(conn_->rheader, nullptr);

  next_request();
  // With AUTH_EXTERNAL set the login program is passed over and the second one answers with 500.
  // The name and profiles wiped by next_request() are back, so they come from what the connection
  // remembered.
  EXPECT_EQ(external_auth(conn_, &body_), 1);
  ASSERT_NE(conn_->rheader, nullptr);
  EXPECT_EQ(conn_->rheader->code, 500);
  EXPECT_STREQ(conn_->user, "alice");
  EXPECT_EQ(conn_->profiles, StringList("gold,silver", ','));
}

TEST_F(ExternalAuthTest, AnAnsweringRunKeepsTheProgramRunning) {
  entry({{COMMAND, answer("HTTP/1.1 407 Who\\r\\nX-profiles: trial\\r\\n\\r\\n", 0)},
         {KIND, "authentication"},
         {PASSES, "authentication"},
         {INPUT, "none"}});
  // Status 0 sends the 407 to the client and leaves AUTH_EXTERNAL clear, so the program is still
  // matched for the next attempt, as the check_match call below confirms.
  EXPECT_EQ(external_auth(conn_, &body_), 1);
  EXPECT_EQ(conn_->rheader->code, 407);
  EXPECT_FALSE(conn_->authflags & AUTH_EXTERNAL);
  // X-profiles act whatever the status, for this request only.
  EXPECT_EQ(conn_->profiles, StringList("trial", ','));
  EXPECT_EQ(section_->check_match(conn_, EXTERNAL_PASS_AUTH), 1);
  EXPECT_EQ(section_->check_match(conn_, EXTERNAL_PASS_REQUEST), 0)
      << "an authentication program runs in the authentication pass only";
}

}  // namespace
