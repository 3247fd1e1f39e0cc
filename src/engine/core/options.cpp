/*
 * Turns the command line into the global settings that the rest of the program reads.
 * options_parse lets getopt split the arguments and passes each option to option_take, which first
 * tries two tables of plain text and number options, then a switch for those that need parsing or
 * set several variables. The same tables hold the initial values that options_reset puts back. A
 * repeated option overwrites the earlier one. documents_check and arguments_clear belong after the
 * parse, since the first tests the parsed names and the second wipes the arguments they came from.
 */
#include "engine/core/options.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "config/document.h"
#include "engine/core/threads.h"
#include "runtime/log.h"
#include "runtime/strings.h"

// Initial values shared by the definitions below and options_reset, so that
// the two can never drift apart. The variables are constant-initialised:
// other components may read them from their own static initialisers.
#define MODULEDIR_INITIAL "/opt/kestrune/modules/"
#define PAMFILE_INITIAL "kestrune"

namespace {

constexpr int LOGLEVEL_INITIAL = 134217727;  // every category but debug and verify
constexpr int SYNCINTERVAL_INITIAL = 60;
constexpr int PASSWORD_CACHESIZE_INITIAL = 100;
constexpr int PASSWORD_CACHEXPIRE_INITIAL = 600;
// This is 2^20, the result of the base value 20 that the help text names as the default of -z.
constexpr int MAX_OPT_STACK_INITIAL = 1048576;
constexpr int THREAD_TIMEOUT_INITIAL = 1;
constexpr int CLIENT_POOL_TIMEOUT_INITIAL = 1;
constexpr int OVERLOAD_FACTOR_INITIAL = 1;
constexpr int SND_BUF_INITIAL = 8191;
// BLOCKSIZE starts one above this, at 8192, and buffers_take keeps that distance when -b changes
// the size.
constexpr int RCV_BUF_INITIAL = 8191;
constexpr int TCP_KEEPIDLE_INITIAL = 900;
constexpr int TCP_KEEPINTVL_INITIAL = 60;
constexpr int TCP_KEEPCNT_INITIAL = 6;
// xpow's limit: 2^30 is the largest power of two an int holds.
constexpr int STACK_EXPONENT_MAX = 30;

// A letter followed by ':' takes a value, so h, f and v arrive with a null value. A letter added
// here also needs a table row or a case in option_take, or it is accepted and ignored.
constexpr char OPTION_STRING[] = "hfvp:t:L:H:M:m:S:E:I:c:s:l:d:u:g:r:a:e:x:z:P:T:C:o:b:k:";
constexpr char PRODUCT_TITLE[] = "Kestrune caching and filtering proxy";

}  // namespace

const char PRODUCT_EDITION[] = "Corvane Edition";
const char PRODUCT_VERSION[] = "KT.4.2.2";

// Buffers without an initialiser are zeroed before any code runs, so they read as empty strings
// even before options_reset.
char configfile[256];
char sectionfile[256];
char proxyhost[256];
// Holds 15 characters and the terminator, the longest dotted IPv4 address. -L refuses a longer
// host instead of cutting it.
char listenip[16];
int listenport = 0;
char masterhost[256];
int masterport = 0;
// Set by -M; documents_check then accepts a command line without a config file.
int slave = 0;
char syncsections[256];
char nosyncsections[256];
int syncinterval = SYNCINTERVAL_INITIAL;
char moduledir[256] = MODULEDIR_INITIAL;
char pidfile[256];
char username[256];
char group[256];
char pamfile[256] = PAMFILE_INITIAL;
int password_cachesize = PASSWORD_CACHESIZE_INITIAL;
int password_cachexpire = PASSWORD_CACHEXPIRE_INITIAL;
// -P 0:0 sets this to 1, and a -P with a positive size or age sets it back to 0.
int authflag = 0;
int max_opt_stack = MAX_OPT_STACK_INITIAL;
int THREAD_TIMEOUT = THREAD_TIMEOUT_INITIAL;
int CLIENT_POOL_TIMEOUT = CLIENT_POOL_TIMEOUT_INITIAL;
int overload_factor = OVERLOAD_FACTOR_INITIAL;
int SND_BUF = SND_BUF_INITIAL;
int RCV_BUF = RCV_BUF_INITIAL;
int TCP_KEEPIDLE_TIME = TCP_KEEPIDLE_INITIAL;
int TCP_KEEPINTVL_TIME = TCP_KEEPINTVL_INITIAL;
int TCP_KEEPCNT_COUNTS = TCP_KEEPCNT_INITIAL;

namespace {

// A text option copied as it is; option 0 marks a variable that another
// option fills (-L, -M) or that needs more than a copy (-m).
struct TextOption {
  char option;
  char* value;
  // The whole buffer including the terminator; it is stored because sizeof on `value` would give
  // the size of a pointer.
  size_t size;
  const char* initial;
};

// Each row serves twice: simple_option_take writes through `value`, and options_reset restores
// `initial`. A variable without a row would keep its old value across a reset.
const TextOption text_options[] = {
    {'c', configfile, sizeof configfile, ""},
    {'s', sectionfile, sizeof sectionfile, ""},
    {'l', logfile, sizeof logfile, ""},
    {'a', slogfile, sizeof slogfile, ""},
    {'e', elogfile, sizeof elogfile, ""},
    {'r', plogfile, sizeof plogfile, PLOGFILE_INITIAL},
    {'H', proxyhost, sizeof proxyhost, ""},
    {'S', syncsections, sizeof syncsections, ""},
    {'E', nosyncsections, sizeof nosyncsections, ""},
    {0, moduledir, sizeof moduledir, MODULEDIR_INITIAL},
    {'p', pidfile, sizeof pidfile, ""},
    {'u', username, sizeof username, ""},
    {'g', group, sizeof group, ""},
    {'x', pamfile, sizeof pamfile, PAMFILE_INITIAL},
    {0, listenip, sizeof listenip, ""},
    {0, masterhost, sizeof masterhost, ""},
};

// A number option read as it is; option 0 marks a variable that another
// option sets.
struct NumberOption {
  char option;
  int* value;
  int initial;
};

// Rows with option 0 exist for options_reset alone, because getopt never returns 0 for these
// options. Their variables are set by the handlers of -L, -M, -P, -t, -z, -b, -k and -f.
const NumberOption number_options[] = {
    {'d', &loglevel, LOGLEVEL_INITIAL},
    {'I', &syncinterval, SYNCINTERVAL_INITIAL},
    {'T', &THREAD_TIMEOUT, THREAD_TIMEOUT_INITIAL},
    {'C', &CLIENT_POOL_TIMEOUT, CLIENT_POOL_TIMEOUT_INITIAL},
    {'o', &overload_factor, OVERLOAD_FACTOR_INITIAL},
    {0, &listenport, 0},
    {0, &masterport, 0},
    {0, &slave, 0},
    {0, &password_cachesize, PASSWORD_CACHESIZE_INITIAL},
    {0, &password_cachexpire, PASSWORD_CACHEXPIRE_INITIAL},
    {0, &authflag, 0},
    {0, &MAXTHREADS, MAXTHREADS_LIMIT},
    {0, &max_opt_stack, MAX_OPT_STACK_INITIAL},
    {0, &SND_BUF, SND_BUF_INITIAL},
    {0, &RCV_BUF, RCV_BUF_INITIAL},
    {0, &BLOCKSIZE, RCV_BUF_INITIAL + 1},
    {0, &TCP_KEEPIDLE_TIME, TCP_KEEPIDLE_INITIAL},
    {0, &TCP_KEEPINTVL_TIME, TCP_KEEPINTVL_INITIAL},
    {0, &TCP_KEEPCNT_COUNTS, TCP_KEEPCNT_INITIAL},
    {0, &daemonize, 1},
};

// strtol in base 10: leading digits count, the rest is ignored, no digits
// give 0. Values beyond an int are held at its limits rather than wrapped,
// so that a huge -t is out of range instead of some small thread count.
int option_number(const char* text) {
  // strtol itself stops at the limits of a long, so a number of thirty digits still ends up at
  // INT_MAX below.
  long n = strtol(text, nullptr, 10);
  if (n > INT_MAX)
    return INT_MAX;
  if (n < INT_MIN)
    return INT_MIN;
  return static_cast<int>(n);
}

// Releases the array from string_break on every way out of numbers_split, the early return
// included.
struct ArrayFree {
  void operator()(char** a) const { array_free(a); }
};

// Splits text at ':' (a run of ':' is one separator, no empty parts) into
// exactly `count` numbers; any other number of parts leaves `out` alone.
bool numbers_split(const char* text, int* const* out, int count) {
  std::unique_ptr<char*[], ArrayFree> parts(string_break(text, ':'));
  // Tested before the first write, so a malformed value changes nothing: "8191" for -b has one
  // part instead of two, and both buffer sizes stay as they were.
  if (array_length(parts.get()) != count)
    return false;
  for (int i = 0; i < count; i++)
    *out[i] = option_number(parts[i]);
  return true;
}

// "host:port": the host is the part before the first ':' and must fit into
// `size` - 1 characters.
bool host_port_take(const char* value, char* host, size_t size, int* port) {
  const char* colon = strchr(value, ':');
  // Checked before anything is stored, so a refused value leaves host and port alone. An empty
  // host passes: ":8080" gives "" and port 8080.
  if (colon == nullptr || static_cast<size_t>(colon - value) > size - 1)
    return false;
  // The size counts the terminator: for "proxy:8080" it is 6, so the copy ends just before the
  // ':'.
  s_strncpy(host, value, static_cast<size_t>(colon - value) + 1);
  *port = option_number(colon + 1);
  return true;
}

// Takes "size:age". A positive number on either side stores both, so "200:0" gives size 200 and
// age 0. "0:0" only sets authflag and leaves the stored numbers alone, and "-1:0" changes nothing
// yet still counts as accepted. Only a missing ':' is refused.
bool password_cache_take(const char* value) {
  const char* colon = strchr(value, ':');
  if (colon == nullptr)
    return false;
  // No split is needed, since the number ends at the ':'.
  int size = option_number(value);
  int age = option_number(colon + 1);
  if (size > 0 || age > 0) {
    password_cachesize = size;
    password_cachexpire = age;
    authflag = 0;
  } else if (size == 0 && age == 0) {
    authflag = 1;
  }
  return true;
}

void moduledir_take(const char* value) {
  s_strncpy(moduledir, value, sizeof moduledir);
  // The length is tested for 0 before the last character is looked at, because len - 1 would wrap
  // around for an empty value. "/srv/mods" becomes "/srv/mods/", and an empty value becomes "/".
  size_t len = strlen(moduledir);
  // Plug-in paths are formed by appending file names to the directory.
  if (len == 0 || moduledir[len - 1] != '/')
    s_strncat(moduledir, "/", sizeof moduledir);
}

void buffers_take(const char* value) {
  int* const parts[] = {&SND_BUF, &RCV_BUF};
  // BLOCKSIZE follows only when both numbers were taken: "16383:32767" gives a BLOCKSIZE of 32768.
  // The INT_MAX case avoids a signed overflow.
  if (numbers_split(value, parts, 2))
    BLOCKSIZE = RCV_BUF < INT_MAX ? RCV_BUF + 1 : INT_MAX;
}

void keepalive_take(const char* value) {
  int* const parts[] = {&TCP_KEEPIDLE_TIME, &TCP_KEEPINTVL_TIME, &TCP_KEEPCNT_COUNTS};
  // The result is dropped on purpose of the caller's contract: with a wrong number of parts all
  // three values stay, and the option still counts as handled.
  numbers_split(value, parts, 3);
}

void threads_take(const char* value) {
  // A number outside the range is ignored, not clamped: "0", or text without digits, keeps the
  // previous MAXTHREADS.
  int n = option_number(value);
  if (n >= 1 && n <= MAXTHREADS_LIMIT)
    MAXTHREADS = n;
}

void stack_take(const char* value) {
  int n = option_number(value);
  // Clamped, unlike -t: 99 is treated as 30 and -5 as 0. The exponent 20 gives 1048576 bytes.
  n = n < 0 ? 0 : n > STACK_EXPONENT_MAX ? STACK_EXPONENT_MAX : n;
  max_opt_stack = xpow(n);
}

// Returns false when neither table has the letter, which sends option_take on to its switch. Every
// letter in the tables takes a value in OPTION_STRING, so `value` is not null when a row matches.
bool simple_option_take(int option, const char* value) {
  for (const TextOption& t : text_options)
    if (t.option == option) {
      s_strncpy(t.value, value, t.size);
      return true;
    }
  for (const NumberOption& n : number_options)
    if (n.option == option) {
      *n.value = option_number(value);
      return true;
    }
  return false;
}

// Run means "go on with the next option"; any other result ends the parse. `value` is null for h,
// v and f, whose cases do not touch it.
OptionsResult option_take(int option, const char* value) {
  if (simple_option_take(option, value))
    return OptionsResult::Run;
  switch (option) {
    case 'h':
      return OptionsResult::Help;
    case 'v':
      return OptionsResult::Version;
    case 'f':
      daemonize = 0;
      break;
    case 'L':
      if (!host_port_take(value, listenip, sizeof listenip, &listenport))
        return OptionsResult::Usage;
      break;
    case 'M':
      if (!host_port_take(value, masterhost, sizeof masterhost, &masterport))
        return OptionsResult::Usage;
      // Reached only once host and port have been stored, so slave is never set by a refused -M.
      slave = 1;
      break;
    case 'P':
      if (!password_cache_take(value))
        return OptionsResult::Usage;
      break;
    case 'm':
      moduledir_take(value);
      break;
    case 'b':
      buffers_take(value);
      break;
    case 'k':
      keepalive_take(value);
      break;
    case 't':
      threads_take(value);
      break;
    case 'z':
      stack_take(value);
      break;
    // Returning Run here means that an unknown letter or a missing value is reported but does not
    // end the program.
    default:  // '?': getopt has already reported it
      break;
  }
  return OptionsResult::Run;
}

// Declared apart from the definition because GCC does not accept the attribute there. It makes the
// compiler check the arguments from the third on against the format in the second.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up `args`, so the second pass needs its own copy, taken beforehand.
  va_copy(again, args);
  // With no buffer and size 0, vsnprintf writes nothing and returns the length the text would
  // have.
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    size_t at = out.size();
    // One extra character makes room for the terminator vsnprintf writes, and the last resize
    // drops it. Appending "600" to 10 characters grows the string to 14, then trims it to 13.
    out.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

// The first option that asks for help, version or usage decides: "-v -h" gives Version. Options
// before it have already been stored by then.
OptionsResult options_parse(int argc, char** argv) {
  optind = 0;  // glibc: start a new scan, forgetting any earlier one
  int option;
  while ((option = getopt(argc, argv, OPTION_STRING)) != -1) {
    OptionsResult result = option_take(option, optarg);
    if (result != OptionsResult::Run)
      return result;
  }
  return OptionsResult::Run;
}

// Restores every variable listed in the two tables, including those owned by the log and thread
// components.
void options_reset() {
  for (const TextOption& t : text_options)
    s_strncpy(t.value, t.initial, t.size);
  for (const NumberOption& n : number_options)
    *n.value = n.initial;
}

std::string help_text(const char* argv0) {
  std::string t;
  appendf(t, "\n%s\n%s - VERSION - %s - BUILD - %d", PRODUCT_TITLE, PRODUCT_EDITION,
          PRODUCT_VERSION, get_my_release_build());
  appendf(t, "\nUsage: %s [options]\n\n", argv0 != nullptr ? argv0 : "kestrune");
  t += " -c <file>            : location of config file (required)\n"
       " -s <file>            : location of section file (required)\n"
       " -l <file>            : file to log activity to (native log)\n"
       " -a <file>            : alternate format log file (access log)\n"
       " -e <file>            : alternate format log file (extended log)\n"
       " -H <hostname>        : proxy's hostname (overrides configuration file)\n"
       " -L <ip:port>         : specify address and port to listen on\n"
       " -M <host:port>       : master host and port to syncronize configuration from\n"
       " -S <sections>        : comma separated list of sections to syncronize from master "
       "(default: all sections)\n"
       " -E <sections>        : comma separated list of sections to not syncronize from master "
       "(default: none)\n"
       " -I <seconds>         : time interval between syncronization attempts to master\n"
       " -m <dir>             : module directory\n"
       " -p <file>            : PID file\n"
       " -u <username>        : run as alternate user\n"
       " -g <groupname>       : run in alternate group\n";
  appendf(t, " -x <pam>             : set the file containing PAM directives (default: %s) \n",
          PAMFILE_INITIAL);
  appendf(t,
          " -P <size:age>        : set the maximum size and age of the password_cache "
          "(default: %d:%d)\n",
          PASSWORD_CACHESIZE_INITIAL, PASSWORD_CACHEXPIRE_INITIAL);
  appendf(t,
          " -t <max_threads>     : specify the maximum number of allowed concurrent threads "
          "(less than: %d)\n",
          MAXTHREADS_LIMIT);
  appendf(t,
          " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, "
          "sets the stack size to %d) \n",
          MAX_OPT_STACK_INITIAL);
  // From here on several defaults are read from the variables, not the constants, so options
  // parsed before -h show through: "-T 5 -h" prints 5 as the default.
  appendf(t,
          " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another "
          "connection (default: %d)\n",
          THREAD_TIMEOUT);
  appendf(t,
          " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be "
          "presumed available (default: %d)\n",
          CLIENT_POOL_TIMEOUT);
  appendf(t,
          " -b <SND_BUF:RCV_BUF>  : specify the TCP Send and Recieve Buffer sizes "
          "(default: %d:%d)\n",
          SND_BUF, RCV_BUF);
  appendf(t,
          " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
          "parameters (default: %d:%d:%d)\n",
          TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
  appendf(t, " -o <overload_factor> : overload factor (default: %d)\n", OVERLOAD_FACTOR_INITIAL);
  t += " -f                   : don't daemonize (log written to stdout)\n"
       " -h                   : show this help, message and exit \n"
       " -v                   : show kestrune version, and exit \n";
  appendf(t, " -d <level>           : set log level (default: %d)\n\n", loglevel);
  t += " Add any of the following to specify logging detail:\n";
  // A category without a bit or without a help name is left out. The values are printed as plain
  // decimals so that they can be added up for -d.
  for (int i = 0; i < log_category_count; i++)
    if (log_categories[i].bit != 0 && log_categories[i].help_name != nullptr)
      appendf(t, " %9d = %s\n", log_categories[i].bit, log_categories[i].help_name);
  return t;
}

// Writes to stderr even when help was asked for. A null argv is allowed and makes help_text use
// its built-in program name.
void show_help(char** argv) {
  fputs(help_text(argv != nullptr ? argv[0] : nullptr).c_str(), stderr);
}

// Has no line end; the caller adds it.
std::string version_line() {
  std::string line;
  appendf(line, "%s - VERSION - %s - BUILD - %d", PRODUCT_EDITION, PRODUCT_VERSION,
          get_my_release_build());
  return line;
}

// Reads the compiler's "Mmm dd yyyy" and "hh:mm:ss" texts and returns year * 10000 + month * 100 +
// day, so a later day always gives a larger number. The time is parsed but does not enter the
// result. A text that does not parse gives 0.
int release_build_from(const char* date, const char* time) {
  std::string text = std::string(date) + " " + time + " GMT";
  struct tm built = {};
  if (strptime(text.c_str(), "%b %d %Y %H:%M:%S GMT", &built) == nullptr)
    return 0;
  char number[16];
  strftime(number, sizeof number, "%Y%m%d", &built);
  return static_cast<int>(strtol(number, nullptr, 10));
}

// The macros hold the moment this source file was compiled, so the number stays the same when only
// other files are rebuilt.
int get_my_release_build() { return release_build_from(__DATE__, __TIME__); }

// Overwrites the arguments in place, so a process listing no longer shows them; argv[0] stays. It
// must run after options_parse, since afterwards each argument is an empty string.
void arguments_clear(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    memset(argv[i], 0, strlen(argv[i]));
}

namespace {

// Only tests that stat succeeds, so a directory passes too. Prints the message itself, leaving the
// caller just the status to return.
bool document_missing(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0)
    return false;
  fprintf(stderr, "couldn't stat %s\n", path);
  return true;
}

}  // namespace

// Returns at the first problem, so one message appears per run. The config file may be left out
// when a master is set, but a name that was given is checked even then.
int documents_check() {
  if (configfile[0] != '\0') {
    // A document named by a URL is fetched by config; there is no file to
    // look for here.
    if (!config_names_url(configfile) && document_missing(configfile))
      return 1;
  } else if (!slave) {
    fputs("config file option missing\n", stderr);
    return 1;
  }
  // Required from a slave as well. There is no URL case here: the section file must be found on
  // disk.
  if (sectionfile[0] == '\0') {
    fputs("section file option missing\n", stderr);
    return 1;
  }
  return document_missing(sectionfile) ? 1 : 0;
}
