/*
 * Turns the LogEntry filled during a request into one text record and appends it to the access
 * log, the extended log or both. Write and apache_Write each format their record first and then
 * hand it to record_append, which takes the log lock, handles rotation, opens the file when needed
 * and writes. The descriptors and rotation flags are global and are used there under that lock.
 * Reset must run between two requests on one connection, or the second record keeps the first
 * one's start time and columns.
 */
#include "runtime/accesslog.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "runtime/compat.h"
#include "runtime/log.h"
#include "runtime/strings.h"

char slogfile[256];
char elogfile[256];
int slogfd = -1;
int elogfd = -1;
volatile int slogflg = 0;
volatile int elogflg = 0;

const char access_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
// The last quote is missing in the legend readers have always parsed; it
// stays so.
const char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

namespace {

// Indexed by code; an empty slot has no name.
const char* const CACHE_CODE_NAMES[] = {
    nullptr,           "TCP_HIT",         "TCP_MISS",         "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT", "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT",
    "TCP_IMS_MISS",    "TCP_DENIED",      "UDP_HIT",          "UDP_MISS",
    "UDP_HIT_OBJ",     "UDP_DENIED",      "UDP_INVALID",
};

// The position is the peer code, so PEER_CODE_DIRECT (1) gives "DIRECT"; an insertion in the
// middle would rename the codes after it.
const char* const PEER_CODE_NAMES[] = {
    nullptr,
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
};

template <size_t N>
const char* code_name(const char* const (&names)[N], int code, const char* fallback) {
  // The sign is tested before the cast, which would turn a negative code into a huge index. With
  // the 15 cache names, codes 0, 15 and -1 all give the fallback.
  if (code < 0 || static_cast<size_t>(code) >= N || names[code] == nullptr)
    return fallback;
  return names[code];
}

// printf into a string that is always big enough, so no record is cut.
std::string format_record(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_record(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
  va_list again;
  va_copy(again, args);
  // Most records fit the first try; a longer one is formatted again at its
  // full length.
  char first[1024];
  int len = vsnprintf(first, sizeof first, format, args);
  va_end(args);
  std::string out;
  // vsnprintf returns the full length without the terminator, so 1023 characters fit the buffer
  // and 1024 take the second pass. An error or an empty result gives an empty string.
  if (len > 0 && static_cast<size_t>(len) < sizeof first) {
    out.assign(first, static_cast<size_t>(len));
  } else if (len > 0) {
    // The string gets exactly the record's length; the extra byte in the size passed on is for the
    // terminator, which falls on the string's own.
    out.assign(static_cast<size_t>(len), '\0');
    vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  return out;
}

// Whole milliseconds, cut and not rounded: 45678 microseconds give 45, which the records print as
// "045".
int start_ms(const struct timeval& t) { return static_cast<int>(t.tv_usec / 1000); }

// The parameter is unsigned because isalnum is undefined for negative values other than EOF, which
// a plain char above 127 may be.
bool address_char(unsigned char c) {
  return isalnum(c) || c == '.' || c == ':' || c == ',' || c == '[' || c == ']' || c == '-' ||
         c == '_';
}

}  // namespace

std::string log_quoted_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

namespace {

// One record into one of the two logs, under logfile_lock: a pending
// rotation first, then the legend into a file that is new or empty.
void record_append(const char* path, int* fd, volatile int* flag, const char* legend,
                   const std::string& record) {
  if (path[0] == '\0')
    return;
  LogFileLock lock;
  // Rotation comes before the descriptor test, so that a descriptor it leaves closed is opened
  // again below and this record goes to the new file.
  log_rotate_locked(path, fd, flag);
  if (*fd < 0) {
    if (!log_open_locked(path, fd))
      return;
    // The end offset is 0 only for an empty file, so reopening a log that already has records adds
    // no second legend.
    if (lseek(*fd, 0, SEEK_END) == 0) {
      ssize_t ignored = write(*fd, legend, strlen(legend));
      (void)ignored;
    }
  }
  // The record goes out in one write call. Its result is dropped, so a failed write does not reach
  // the request.
  ssize_t ignored = write(*fd, record.data(), record.size());
  (void)ignored;
}

}  // namespace

std::string log_client_clean(std::string_view client) {
  std::string clean(client);
  for (char& c : clean)
    if (!address_char(static_cast<unsigned char>(c)))
      c = '_';
  return clean;
}

// These four columns are given "-" here because Reset leaves them alone.
LogEntry::LogEntry() : client("-"), username("-"), useragent("-"), http_referer("-") {
  Reset();
}

void LogEntry::Reset() {
  gettimeofday(&start_time, nullptr);
  cache_code = 0;
  peer_code = 0;
  status = 0;
  size = 0;
  // An unset column holds "-" and not an empty text, so that a record split at spaces keeps its
  // number of columns.
  for (std::string* column : {&url, &peer, &mime, &filter_name, &filtering_reason, &profiles})
    *column = "-";
}

std::string LogEntry::cachecode() const {
  return code_name(CACHE_CODE_NAMES, cache_code, "UNSPECIFIED");
}

std::string LogEntry::peercode() const { return code_name(PEER_CODE_NAMES, peer_code, "NONE"); }

std::string LogEntry::Build() {
  gettimeofday(&end_time, nullptr);
  return format_record("\n%u.%.3d %d %s %s/%d %llu %s %s %s %s/%s %s",
                       static_cast<unsigned>(start_time.tv_sec), start_ms(start_time),
                       timeval_diff_ms(&start_time, &end_time), log_client_clean(client).c_str(),
                       cachecode().c_str(), status, static_cast<unsigned long long>(size),
                       method.c_str(), url.c_str(), username.c_str(), peercode().c_str(),
                       peer.c_str(), mime.c_str());
}

std::string LogEntry::apache_Build() {
  gettimeofday(&end_time, nullptr);
  time_t now = time(nullptr);
  struct tm local;
  p_localtime(now, &local);
  char date[64];
  strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &local);
  return format_record(
      "\n\"%u.%.3d-%u-%s-%s\" %d %s \"%s\" \"%u\" %s \"%s %s\" %d %llu \"%s\" \"%s\" %s "
      "\"%s %s\" \"%s\" \"%s:%s\"",
      static_cast<unsigned>(start_time.tv_sec), start_ms(start_time), client_id,
      interface_ip.c_str(), interface_port.c_str(), timeval_diff_ms(&start_time, &end_time),
      log_client_clean(client).c_str(), log_quoted_escape(username).c_str(), client_id, date,
      log_quoted_escape(method).c_str(), log_quoted_escape(url).c_str(), status,
      static_cast<unsigned long long>(size), log_quoted_escape(http_referer).c_str(),
      log_quoted_escape(useragent).c_str(), mime.c_str(), log_quoted_escape(filter_name).c_str(),
      log_quoted_escape(filtering_reason).c_str(), log_quoted_escape(profiles).c_str(),
      interface_ip.c_str(), interface_port.c_str());
}

// A record is only formatted for a log that has a file.
void LogEntry::Write() {
  if (slogfile[0] == '\0')
    return;
  // Formatting happens before record_append takes the lock, so other threads wait only for the
  // file work.
  std::string record = Build();
  record_append(slogfile, &slogfd, &slogflg, access_legend, record);
}

void LogEntry::apache_Write() {
  if (elogfile[0] == '\0')
    return;
  // Building sets end_time anew, so the elapsed times of one request may differ slightly between
  // the two logs.
  std::string record = apache_Build();
  record_append(elogfile, &elogfd, &elogflg, apache_legend, record);
}
