/*
 * Feeds made-up command lines to the option parser and checks the process-wide settings it leaves
 * behind, then checks the help and version texts, the start-up checks on documents and PID file,
 * the user and group lookups, and the connection counter. Most parsing checks are tables: a row
 * holds the arguments and either the expected return value or the address of one setting with its
 * expected value. Because the settings are globals, the fixtures call options_reset around a test,
 * and the parsing tables call it again before each row. Other tests write the globals directly and
 * skip the parser.
 */
#include "engine/core/options.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <initializer_list>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/core/daemon.h"
#include "engine/core/mainloop.h"
#include "engine/core/threads.h"
#include "runtime/log.h"

namespace {

// A mutable argv, as getopt wants one.
class Argv {
 public:
  // Delegates to the vector constructor, so a braced list, even an empty one, gets the same
  // program name and the same closing null pointer.
  explicit Argv(std::initializer_list<std::string> args) : Argv(std::vector<std::string>(args)) {}
  explicit Argv(const std::vector<std::string>& args) {
    // The scan for options begins at index 1, so index 0 has to hold a program name or the first
    // real argument would be skipped.
    storage_.push_back("kestrune");
    storage_.insert(storage_.end(), args.begin(), args.end());
    // Addresses are taken only once storage_ is complete. Growing the vector afterwards could move
    // the strings and leave these pointers dangling.
    for (std::string& s : storage_)
      pointers_.push_back(&s[0]);
    // argv ends with a null pointer by convention. argc counts storage_, so the null is not part
    // of it.
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  // pointers_ refers into these strings, so they must not be added to or replaced after
  // construction. A copied Argv would still point into the strings of its source.
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// The argument strings are destroyed when this returns, so the settings that callers read
// afterwards must not depend on them.
OptionsResult parse(const std::vector<std::string>& args) {
  Argv a(args);
  return options_parse(a.argc(), a.argv());
}

// A file that is missing or can't be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces earlier content. The temporary stream is closed at the end of the statement, so the
// text can be read back as soon as this returns.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Resetting before the test gives it known defaults whatever ran earlier, and resetting after it
// keeps its values from tests that don't use this fixture.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { options_reset(); }
  void TearDown() override { options_reset(); }
};

// ---------------------------------------------------------------------------
// Parsing

struct NumberCase {
  const char* name;
  std::vector<std::string> args;
  // Address of the global to read after parsing. A row looks at one setting, so an option that
  // changes several, such as -b, appears in several rows with the same arguments.
  int* variable;
  int expected;
};

// Longer than the 255 characters that configfile and moduledir keep. It must stay above the tables
// that copy it, since objects in one source file are initialized in order of definition.
const std::string kLong300(300, 'x');

// Thread counts of 0, above 16384 or beyond an int all end as 16384. For -b, empty parts between
// colons are skipped and exactly two must remain: "::100::200:" gives 100 and 200, and BLOCKSIZE
// becomes 200 + 1 = 201, while one or three parts leave 8191, 8191 and 8192. For -z the number is
// a power of two: 10 gives 1024, 0 or less gives 1, and 40 is held at 2^30 so that it fits an int.
const NumberCase kNumberCases[] = {
    {"threads in range", {"-t", "100"}, &MAXTHREADS, 100},
    {"threads above the table", {"-t", "20000"}, &MAXTHREADS, 16384},
    {"threads zero", {"-t", "0"}, &MAXTHREADS, 16384},
    {"threads beyond an int", {"-t", "99999999999"}, &MAXTHREADS, 16384},
    {"buffers send", {"-b", "16383:32767"}, &SND_BUF, 16383},
    {"buffers receive", {"-b", "16383:32767"}, &RCV_BUF, 32767},
    {"buffers blocksize", {"-b", "16383:32767"}, &BLOCKSIZE, 32768},
    {"buffers runs of colons", {"-b", "::100::200:"}, &BLOCKSIZE, 201},
    {"buffers one part", {"-b", "100"}, &BLOCKSIZE, 8192},
    {"buffers one part send", {"-b", "100"}, &SND_BUF, 8191},
    {"buffers three parts", {"-b", "1:2:3"}, &BLOCKSIZE, 8192},
    {"buffers three parts receive", {"-b", "1:2:3"}, &RCV_BUF, 8191},
    {"keepalive idle", {"-k", "10:20:30"}, &TCP_KEEPIDLE_TIME, 10},
    {"keepalive interval", {"-k", "10:20:30"}, &TCP_KEEPINTVL_TIME, 20},
    {"keepalive count", {"-k", "10:20:30"}, &TCP_KEEPCNT_COUNTS, 30},
    {"keepalive two parts", {"-k", "10:20"}, &TCP_KEEPIDLE_TIME, 900},
    {"password cache off", {"-P", "0:0"}, &authflag, 1},
    {"password cache off keeps size", {"-P", "0:0"}, &password_cachesize, 100},
    {"password cache off keeps age", {"-P", "0:0"}, &password_cachexpire, 600},
    {"password cache size", {"-P", "50:0"}, &password_cachesize, 50},
    {"password cache age", {"-P", "50:0"}, &password_cachexpire, 0},
    {"password cache on again", {"-P", "0:0", "-P", "50:0"}, &authflag, 0},
    {"password cache negative", {"-P", "-1:-1"}, &password_cachesize, 100},
    {"password cache negative flag", {"-P", "-1:-1"}, &authflag, 0},
    {"stack power", {"-z", "10"}, &max_opt_stack, 1024},
    {"stack zero", {"-z", "0"}, &max_opt_stack, 1},
    {"stack negative", {"-z", "-3"}, &max_opt_stack, 1},
    {"stack beyond an int", {"-z", "40"}, &max_opt_stack, 1 << 30},
    {"log level", {"-d", "5"}, &loglevel, 5},
    {"log level trailing text", {"-d", "12abc"}, &loglevel, 12},
    {"log level not decimal", {"-d", "0x10"}, &loglevel, 0},
    {"log level no digits", {"-d", "abc"}, &loglevel, 0},
    {"later overrides earlier", {"-T", "5", "-T", "9"}, &THREAD_TIMEOUT, 9},
    {"client pool timeout", {"-C", "3"}, &CLIENT_POOL_TIMEOUT, 3},
    {"overload factor", {"-o", "4"}, &overload_factor, 4},
    {"sync interval", {"-I", "30"}, &syncinterval, 30},
    {"listen port", {"-L", "192.168.100.200:3128"}, &listenport, 3128},
    {"listen port empty", {"-L", "127.0.0.1:"}, &listenport, 0},
    {"master port", {"-M", "master.invalid:8080"}, &masterport, 8080},
    {"master makes a slave", {"-M", "master.invalid:8080"}, &slave, 1},
    {"foreground", {"-f"}, &daemonize, 0},
    {"unknown option ignored", {"-q", "-d", "7"}, &loglevel, 7},
};

// The -P rows show that "0:0" only raises authflag and keeps size 100 and age 600, that a later
// "50:0" lowers the flag again and stores both numbers, and that negative numbers change nothing.
// The -d rows show that leading decimal digits count and the rest is dropped: "12abc" gives 12,
// "0x10" gives 0.
TEST_F(OptionsTest, NumberOptions) {
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, not once per row. Without this reset "buffers one
    // part", which expects the default 8192, could find the 201 left by the row before it.
    options_reset();
    // Keeps the complaint about the unknown -q out of the test output. The text itself is checked
    // in another test.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(c.args), OptionsResult::Run);
    // The capture has to end within the row, as GoogleTest allows only one stderr capture at a
    // time.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(*c.variable, c.expected);
  }
}

struct TextCase {
  const char* name;
  std::vector<std::string> args;
  // Points at the global buffer itself, so it shows whatever text the buffer holds when the row is
  // compared, not what it held when the table was built.
  const char* variable;
  std::string expected;
};

// Overlong paths are cut, not refused: configfile keeps 255 characters and plogfile 511. A module
// directory gets a closing slash unless it has one, so an empty name becomes "/". With 300
// characters the cut to 255 fills the buffer and the slash is left out.
const TextCase kTextCases[] = {
    {"config", {"-c", "/etc/k.xml"}, configfile, "/etc/k.xml"},
    {"config cut", {"-c", kLong300}, configfile, std::string(255, 'x')},
    {"performance log cut", {"-r", std::string(600, 'p')}, plogfile, std::string(511, 'p')},
    {"pam service", {"-x", "other"}, pamfile, "other"},
    {"listen address, 15 characters", {"-L", "192.168.100.200:3128"}, listenip, "192.168.100.200"},
    {"master host", {"-M", "master.invalid:8080"}, masterhost, "master.invalid"},
    {"master host, 255 characters", {"-M", std::string(255, 'm') + ":1"}, masterhost,
     std::string(255, 'm')},
    {"module dir gets a slash", {"-m", "/usr/lib/kestrune"}, moduledir, "/usr/lib/kestrune/"},
    {"module dir with a slash", {"-m", "/usr/lib/kestrune/"}, moduledir, "/usr/lib/kestrune/"},
    {"module dir empty", {"-m", ""}, moduledir, "/"},
    {"module dir cut, no room for the slash", {"-m", kLong300}, moduledir, std::string(255, 'x')},
    {"sections", {"-S", "cache,access", "-E", "limits"}, syncsections, "cache,access"},
    {"user", {"-u", "nobody", "-g", "nogroup"}, username, "nobody"},
    {"group", {"-u", "nobody", "-g", "nogroup"}, group, "nogroup"},
    {"proxy host", {"-H", "proxy.invalid"}, proxyhost, "proxy.invalid"},
    {"pid file", {"-p", "/run/k.pid"}, pidfile, "/run/k.pid"},
    {"activity log", {"-l", "a.log", "-a", "b.log", "-e", "c.log"}, logfile, "a.log"},
    {"access log", {"-l", "a.log", "-a", "b.log", "-e", "c.log"}, slogfile, "b.log"},
    {"extended log", {"-l", "a.log", "-a", "b.log", "-e", "c.log"}, elogfile, "c.log"},
};

TEST_F(OptionsTest, TextOptions) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    options_reset();
    EXPECT_EQ(parse(c.args), OptionsResult::Run);
    EXPECT_EQ(std::string(c.variable), c.expected);
  }
}

struct ResultCase {
  const char* name;
  std::vector<std::string> args;
  OptionsResult expected;
};

// The first option that decides the outcome ends the scan: -h before a bad -L gives Help, and a
// bad -L before -h gives Usage. Unlike paths, addresses and hosts that are too long are refused: a
// listen address may have 15 characters but not 16, a master host 255 but not 256.
const ResultCase kResultCases[] = {
    {"documents", {"-c", "a", "-s", "b"}, OptionsResult::Run},
    {"help", {"-h"}, OptionsResult::Help},
    {"version", {"-v"}, OptionsResult::Version},
    {"help stops the scan", {"-c", "a", "-h", "-L", "bad"}, OptionsResult::Help},
    {"listen without a colon", {"-L", "127.0.0.1"}, OptionsResult::Usage},
    {"listen address of 16 characters", {"-L", "1921.168.100.200:3128"}, OptionsResult::Usage},
    {"master without a colon", {"-M", "master.invalid"}, OptionsResult::Usage},
    {"master host of 256 characters", {"-M", std::string(256, 'm') + ":1"}, OptionsResult::Usage},
    {"password cache without a colon", {"-P", "100"}, OptionsResult::Usage},
    {"usage before help", {"-L", "bad", "-h"}, OptionsResult::Usage},
};

TEST_F(OptionsTest, Results) {
  for (const ResultCase& c : kResultCases) {
    SCOPED_TRACE(c.name);
    options_reset();
    EXPECT_EQ(parse(c.args), c.expected);
  }
}

TEST_F(OptionsTest, UnknownAndIncompleteOptionsAreReportedAndIgnored) {
  testing::internal::CaptureStderr();
  // -s stands last so that no argument is left for it, while the valid -c between the two faulty
  // options must still take effect.
  EXPECT_EQ(parse({"-q", "-c", "a", "-s"}), OptionsResult::Run);
  std::string err = testing::internal::GetCapturedStderr();
  // Only part of the message is searched for, because getopt puts the program name in front of it.
  EXPECT_NE(err.find("invalid option -- 'q'"), std::string::npos) << err;
  EXPECT_NE(err.find("option requires an argument -- 's'"), std::string::npos) << err;
  EXPECT_STREQ(configfile, "a");
  EXPECT_STREQ(sectionfile, "");
}

// getopt keeps its position in globals between calls. The first scan stops at -h with two
// arguments unread, so the second has to start afresh on its own argv.
TEST_F(OptionsTest, ParsingCanBeRepeated) {
  // A scan stopped half-way must not leak into the next one.
  EXPECT_EQ(parse({"-h", "-c", "first"}), OptionsResult::Help);
  EXPECT_EQ(parse({"-c", "second", "-T", "3"}), OptionsResult::Run);
  EXPECT_STREQ(configfile, "second");
  EXPECT_EQ(THREAD_TIMEOUT, 3);
}

TEST_F(OptionsTest, ResetRestoresInitialValues) {
  // Moves the settings away from their defaults first, so that the reset has something to undo.
  // slave has no option of its own here; -M sets it to 1.
  ASSERT_EQ(parse({"-f", "-d", "1", "-r", "p", "-m", "/m", "-x", "x", "-t", "5", "-b", "1:2",
                   "-k", "1:2:3", "-z", "3", "-P", "0:0", "-M", "h:1", "-L", "1.2.3.4:5", "-T",
                   "4", "-C", "4", "-o", "4", "-I", "4", "-l", "l", "-c", "c"}),
            OptionsResult::Run);
  options_reset();
  EXPECT_EQ(daemonize, 1);
  // This is 2^27 - 1, the sum of all the levels listed in the help below debug, which is
  // 134217728. By default everything but debug is logged.
  EXPECT_EQ(loglevel, 134217727);
  EXPECT_STREQ(plogfile, "/opt/kestrune/kestrune/logs/performance/performance.log");
  EXPECT_STREQ(moduledir, "/opt/kestrune/modules/");
  EXPECT_STREQ(pamfile, "kestrune");
  EXPECT_STREQ(logfile, "");
  EXPECT_STREQ(configfile, "");
  EXPECT_STREQ(listenip, "");
  EXPECT_STREQ(masterhost, "");
  EXPECT_EQ(MAXTHREADS, 16384);
  EXPECT_EQ(SND_BUF, 8191);
  EXPECT_EQ(RCV_BUF, 8191);
  EXPECT_EQ(BLOCKSIZE, 8192);
  EXPECT_EQ(TCP_KEEPIDLE_TIME, 900);
  EXPECT_EQ(TCP_KEEPINTVL_TIME, 60);
  EXPECT_EQ(TCP_KEEPCNT_COUNTS, 6);
  // 2^20, which matches the default power of 20 named in the help text for -z.
  EXPECT_EQ(max_opt_stack, 1048576);
  EXPECT_EQ(password_cachesize, 100);
  EXPECT_EQ(password_cachexpire, 600);
  EXPECT_EQ(authflag, 0);
  EXPECT_EQ(slave, 0);
  EXPECT_EQ(masterport, 0);
  EXPECT_EQ(listenport, 0);
  EXPECT_EQ(THREAD_TIMEOUT, 1);
  EXPECT_EQ(CLIENT_POOL_TIMEOUT, 1);
  EXPECT_EQ(overload_factor, 1);
  EXPECT_EQ(syncinterval, 60);
}

TEST_F(OptionsTest, ArgumentsAreZeroed) {
  Argv a({"-c", "/secret/path.xml", "-f"});
  // The lengths must be taken before clearing, because strlen gives 0 for a zeroed string.
  std::vector<size_t> lengths;
  for (int i = 0; i < a.argc(); i++)
    lengths.push_back(strlen(a.argv()[i]));
  arguments_clear(a.argc(), a.argv());
  EXPECT_STREQ(a.argv()[0], "kestrune");
  // Starts at 1 because the program name is kept. Building the string with an explicit length
  // compares each byte, so all 16 characters of the path must be zero, not just the first.
  for (int i = 1; i < a.argc(); i++)
    EXPECT_EQ(std::string(a.argv()[i], lengths[i]), std::string(lengths[i], '\0'));
}

// ---------------------------------------------------------------------------
// Help and version

std::string expected_help(const char* argv0, int thread_timeout, int loglevel_shown) {
  // Follows the build date, so it is asked for at run time and not written into the expected text.
  const int build = get_my_release_build();
  std::string t = "\nKestrune caching and filtering proxy\nCorvane Edition - VERSION - KT.4.2.2 - BUILD - " +
                  std::to_string(build) + "\nUsage: " + argv0 + " [options]\n\n";
  // The comparison is exact down to spelling and trailing spaces, so a change to the help text has
  // to be repeated here. Only the thread timeout and the log level are filled in from current
  // values; the other defaults are fixed text.
  const std::string lines[] = {
      " -c <file>            : location of config file (required)",
      " -s <file>            : location of section file (required)",
      " -l <file>            : file to log activity to (native log)",
      " -a <file>            : alternate format log file (access log)",
      " -e <file>            : alternate format log file (extended log)",
      " -H <hostname>        : proxy's hostname (overrides configuration file)",
      " -L <ip:port>         : specify address and port to listen on",
      " -M <host:port>       : master host and port to syncronize configuration from",
      " -S <sections>        : comma separated list of sections to syncronize from master (default: all sections)",
      " -E <sections>        : comma separated list of sections to not syncronize from master (default: none)",
      " -I <seconds>         : time interval between syncronization attempts to master",
      " -m <dir>             : module directory",
      " -p <file>            : PID file",
      " -u <username>        : run as alternate user",
      " -g <groupname>       : run in alternate group",
      " -x <pam>             : set the file containing PAM directives (default: kestrune) ",
      " -P <size:age>        : set the maximum size and age of the password_cache (default: 100:600)",
      " -t <max_threads>     : specify the maximum number of allowed concurrent threads (less than: 16384)",
      " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, sets the stack size to 1048576) ",
      " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another connection (default: " +
          std::to_string(thread_timeout) + ")",
      " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be presumed available (default: 1)",
      " -b <SND_BUF:RCV_BUF>  : specify the TCP Send and Recieve Buffer sizes (default: 8191:8191)",
      " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive parameters (default: 900:60:6)",
      " -o <overload_factor> : overload factor (default: 1)",
      " -f                   : don't daemonize (log written to stdout)",
      " -h                   : show this help, message and exit ",
      " -v                   : show kestrune version, and exit ",
      " -d <level>           : set log level (default: " + std::to_string(loglevel_shown) + ")",
      "",
      " Add any of the following to specify logging detail:",
      "         1 = requests",
      "         2 = network",
      "         4 = url filtering",
      "         8 = header filtering",
      "        16 = mime filtering",
      "        32 = cookie filtering",
      "        64 = redirections",
      "       128 = templates",
      "       256 = keyword filtering",
      "       512 = rewriting",
      "      1024 = limits",
      "      2048 = caching",
      "      4096 = prefetching",
      "      8192 = ICP",
      "     16384 = forwarding",
      "     32768 = config syncronization",
      "     65536 = antivirus",
      "    131072 = external parsers",
      "    262144 = ICAP",
      "    524288 = DNS blacklist",
      "   1048576 = URL blacklist",
      "   2097152 = URL commands",
      "   4194304 = modules",
      "   8388608 = security",
      "  16777216 = warnings",
      "  33554432 = errors",
      "  67108864 = profiles",
      " 134217728 = debug",
  };
  // Each entry gets its newline here, so the empty entry becomes the blank line before the logging
  // levels.
  for (const std::string& line : lines)
    t += line + "\n";
  return t;
}

TEST_F(OptionsTest, HelpTextIsExact) {
  EXPECT_EQ(help_text("kestrune"), expected_help("kestrune", 1, 134217727));
}

TEST_F(OptionsTest, HelpShowsValuesReadBeforeIt) {
  // -T 9 comes after -h and is never reached, so the help must show 7 and 3.
  ASSERT_EQ(parse({"-T", "7", "-d", "3", "-h", "-T", "9"}), OptionsResult::Help);
  // An empty list still leaves the program name, which the usage line prints.
  Argv a({});
  testing::internal::CaptureStderr();
  show_help(a.argv());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_help("kestrune", 7, 3));
}

TEST_F(OptionsTest, VersionLine) {
  EXPECT_EQ(version_line(),
            "Corvane Edition - VERSION - KT.4.2.2 - BUILD - " + std::to_string(get_my_release_build()));
}

// The day is padded with a space in this date format, and the result is year * 10000 + month * 100
// + day: "Aug  4 2009" gives 20090804. An unknown month or an empty text gives 0. No settings are
// touched, so no fixture is needed.
TEST(OptionsReleaseBuildTest, CompilerDateTexts) {
  struct Case {
    const char* date;
    const char* time;
    int expected;
  };
  const Case cases[] = {
      {"Aug  4 2009", "20:23:34", 20090804},
      {"Dec 31 2023", "23:59:59", 20231231},
      {"Jan  1 2030", "00:00:00", 20300101},
      {"Foo  1 2030", "00:00:00", 0},
      {"", "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(release_build_from(c.date, c.time), c.expected) << c.date;
  // The real value changes with the day of the build, so only a lower bound can be checked.
  EXPECT_GE(get_my_release_build(), 20240101);
}

// ---------------------------------------------------------------------------
// Existence checks

class OptionsFileTest : public OptionsTest {
 protected:
  void SetUp() override {
    OptionsTest::SetUp();
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = testing::TempDir() + "options_test_" + std::to_string(getpid());
    // A directory left over from an earlier run with the same process id is accepted. Any other
    // failure ends the setup, and the test body does not run.
    ASSERT_TRUE(mkdir(dir_.c_str(), 0700) == 0 || errno == EEXIST);
    existing_ = dir_ + "/exists.xml";
    write_file(existing_, "<kestrune/>");
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file goes first. A test that creates further
    // files here has to delete them itself.
    unlink(existing_.c_str());
    rmdir(dir_.c_str());
    OptionsTest::TearDown();
  }
  std::string dir_, existing_;
};

TEST_F(OptionsFileTest, ChecksAndMessages) {
  const std::string missing = dir_ + "/missing.xml";
  struct Case {
    const char* name;
    std::string config;
    std::string section;
    int is_slave;
    int expected;
    std::string message;
  };
  // A slave may do without a config file, but a path that is given is checked there too. The
  // checks stop at the first problem, so with both names empty only the config message appears.
  const Case cases[] = {
      {"both there", existing_, existing_, 0, 0, ""},
      {"config missing", missing, existing_, 0, 1, "couldn't stat " + missing + "\n"},
      {"no config", "", existing_, 0, 1, "config file option missing\n"},
      {"no config on a slave", "", existing_, 1, 0, ""},
      {"config checked on a slave too", missing, existing_, 1, 1,
       "couldn't stat " + missing + "\n"},
      {"no section file", existing_, "", 0, 1, "section file option missing\n"},
      {"section file missing", existing_, missing, 0, 1, "couldn't stat " + missing + "\n"},
      {"config first", "", "", 0, 1, "config file option missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the globals directly, so only the check is tested and not the parser. Each row sets
    // all three inputs, which is why no reset is needed between rows.
    strcpy(configfile, c.config.c_str());
    strcpy(sectionfile, c.section.c_str());
    slave = c.is_slave;
    testing::internal::CaptureStderr();
    EXPECT_EQ(documents_check(), c.expected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

// ---------------------------------------------------------------------------
// PID file

pid_t dead_pid() {
  pid_t child = fork();
  // _exit leaves without flushing the stdio buffers inherited from the parent, which could
  // otherwise print the same output twice.
  if (child == 0)
    _exit(0);
  // Until it is waited for, an exited child remains as a zombie and its id still answers a signal
  // probe as if it were running.
  waitpid(child, nullptr, 0);
  return child;
}

// A child that lives until the test ends.
class LiveChild {
 public:
  // The child stays in this loop and never returns from the constructor, so it can't go on to run
  // the test a second time. pause returns after a handled signal, hence the loop.
  LiveChild() : pid_(fork()) {
    if (pid_ == 0) {
      for (;;)
        pause();
    }
  }
  // SIGKILL can't be caught or ignored, so the wait that follows is sure to end and no zombie is
  // left.
  ~LiveChild() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST_F(OptionsFileTest, PidCheck) {
  LiveChild live;
  // The exact content expected after pid_check takes over the file: the id of this process and a
  // newline.
  const std::string own = std::to_string(getpid()) + "\n";
  struct Case {
    const char* name;
    bool exists;
    std::string content;
    int expected;       // -1: the live child's id
    bool replaced;
  };
  // A usable number must name another running process. To kill, 0 means the caller's process group
  // and -1 every process it may signal, so probing either could look like a running instance. The
  // caller's own id doesn't count as a conflict either. In all these rows the result is 0 and the
  // file is rewritten.
  const Case cases[] = {
      {"no file", false, "", 0, true},
      {"stale process", true, std::to_string(dead_pid()) + "\n", 0, true},
      {"no number", true, "hello\n", 0, true},
      {"empty", true, "", 0, true},
      {"zero would name the process group", true, "0\n", 0, true},
      {"negative would name every process", true, "-1\n", 0, true},
      {"own id", true, own, 0, true},
      {"live process", true, std::to_string(live.pid()) + "\n", -1, false},
      {"live process, no newline", true, std::to_string(live.pid()), -1, false},
  };
  const std::string path = dir_ + "/kestrune.pid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the row before left, since a row without a file must really start without one.
    unlink(path.c_str());
    if (c.exists)
      write_file(path, c.content);
    int expected = c.expected == -1 ? live.pid() : c.expected;
    EXPECT_EQ(pid_check(path.c_str()), expected);
    // When a live process is found the file must stay as it was, byte for byte, including the row
    // that lacks a newline.
    EXPECT_EQ(read_file(path), c.replaced ? own : c.content);
  }
  // Has to go before TearDown, which can only remove an empty directory.
  unlink(path.c_str());
}

TEST_F(OptionsFileTest, PidFileThatCannotBeWritten) {
  // The parent directories don't exist, so the file can't be created. The result is nonzero, as it
  // is for a live process, where it is that process's id.
  EXPECT_EQ(pid_check((dir_ + "/no/such/dir/kestrune.pid").c_str()), 1);
}

// ---------------------------------------------------------------------------
// Group and user

std::string group_name(gid_t gid) {
  // The struct keyword is needed because group is also the name of the global text buffer, which
  // hides the type. Ids without an entry in the database fall back to their decimal form.
  struct group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string user_name(uid_t uid) {
  struct passwd* p = getpwuid(uid);
  return p != nullptr ? p->pw_name : std::to_string(uid);
}

TEST_F(OptionsTest, WithoutNamesTheCurrentOnesAreRecorded) {
  // The group comes before the user because a process that has given up root may no longer change
  // its group. Here both names are empty, so the calls only record the current ones.
  fix_gid();
  fix_uid();
  EXPECT_EQ(std::string(group), group_name(getgid()));
  EXPECT_EQ(std::string(username), user_name(getuid()));
}

TEST_F(OptionsTest, UserWithoutGroupRecordsTheUsersGroup) {
  // Already that user: nothing needs changing, only the group is recorded.
  struct passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  strcpy(username, self->pw_name);
  // Copied before fix_gid runs, because the record behind self lives in static storage that later
  // lookups may overwrite.
  const std::string expected = group_name(self->pw_gid);
  fix_gid();
  EXPECT_EQ(std::string(group), expected);
}

TEST_F(OptionsTest, UnknownNamesEndTheProcess) {
  // The block runs in a child process, so neither its exit nor the name it copies into the global
  // reaches this process or the next block.
  EXPECT_EXIT(
      {
        strcpy(group, "kestrune-no-such-group");
        fix_gid();
      },
      testing::ExitedWithCode(1), "getgrnam: unknown group");
  EXPECT_EXIT(
      {
        strcpy(username, "kestrune-no-such-user");
        fix_uid();
      },
      testing::ExitedWithCode(1), "getpwnam: unknown user");
  // With a user but no group, fix_gid looks the user up to find the group, so it is the user
  // lookup that fails here.
  EXPECT_EXIT(
      {
        strcpy(username, "kestrune-no-such-user");
        fix_gid();
      },
      testing::ExitedWithCode(1), "getpwnam: unknown user");
}

// ---------------------------------------------------------------------------
// Connection ids

TEST(OptionsClientIdTest, StartsAtOneAndNeverGivesZero) {
  // The counter is a global that no fixture resets, so it is put back by hand at the end.
  const unsigned saved = clientid;
  clientid = 1;
  EXPECT_EQ(clientid_next(), 1u);
  EXPECT_EQ(clientid_next(), 2u);
  // The largest 32-bit value, 2^32 - 1, is still handed out. Adding one wraps to 0, which is
  // skipped, so the next id is 1.
  clientid = 4294967295u;
  EXPECT_EQ(clientid_next(), 4294967295u);
  EXPECT_EQ(clientid_next(), 1u);
  EXPECT_EQ(clientid_next(), 2u);
  clientid = saved;
}

}  // namespace
