// The access and extended logs: the per-request record that the engine and
// the policies fill while a request runs, and its two writers. Both files
// share the activity log's mutex and rotation scheme (runtime/log.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/time.h>

// The paths of the access and extended logs, set by the command line
// before any thread starts; an empty path writes nothing.
extern char slogfile[256];
extern char elogfile[256];
// The open access and extended logs (-1 while closed).
extern int slogfd;
extern int elogfd;
// -1 asks for the file to be moved aside at the next record written to it;
// set on SIGUSR1, read by the writers under logfile_lock.
extern volatile int slogflg;
extern volatile int elogflg;

// The first line of a new access log and of a new extended log.
extern const char access_legend[];
extern const char apache_legend[];

// Cache result codes the proxy itself sets.
enum : int {
  CACHE_CODE_HIT = 1,
  CACHE_CODE_MISS = 2,
  CACHE_CODE_REFRESH_HIT = 3,
  CACHE_CODE_REFRESH_MISS = 5,
  CACHE_CODE_DENIED = 9,
};

// Peer code of a server reached directly (or through SOCKS), and of pages
// the proxy makes itself.
constexpr int PEER_CODE_DIRECT = 1;
// Peer name of the pages the proxy makes itself.
constexpr const char LOG_PEER_SELF[] = "kestrune";

struct LogEntry {
  LogEntry();
  ~LogEntry() = default;

  // Starts the record of a new request on the same connection: the clock,
  // codes, status and size, and the per-request columns. client, method,
  // username, useragent, http_referer, the interface columns and client_id
  // stay as the previous request left them.
  void Reset();

  void set_cachecode(int code) { cache_code = code; }
  void set_peercode(int code) { peer_code = code; }
  // The names of the codes; unknown cache codes are "UNSPECIFIED", unknown
  // peer codes (0 included) "NONE".
  std::string cachecode() const;
  std::string peercode() const;

  // The records, each beginning with a newline and ending without one. Both
  // set end_time to now.
  std::string Build();
  std::string apache_Build();
  // Append the records to the access log (slogfile) and the extended log
  // (elogfile), opening, starting with the legend and rotating as needed.
  void Write();
  void apache_Write();

  int cache_code = 0;
  int peer_code = 0;
  std::string client;
  struct timeval start_time = {};
  struct timeval end_time = {};
  int status = 0;
  uint64_t size = 0;
  std::string method;
  std::string url;
  std::string username;
  std::string peer;
  std::string mime;
  std::string useragent;
  std::string http_referer;
  std::string filter_name;
  std::string filtering_reason;
  std::string profiles;
  std::string interface_ip;
  std::string interface_port;
  unsigned client_id = 0;
};

// The client column as written: a value taken from X-Forwarded-For comes
// from the client and is not to be trusted, so anything but the characters
// of addresses, host names and address lists (letters, digits, '.', ':',
// ',', '[', ']', '-', '_') is replaced by '_'. Nothing a client sends can
// start a new log line or split the columns. Both records apply it.
std::string log_client_clean(std::string_view client);

// A text as written between the double quotes of an extended record: '"'
// and '\' get a '\' in front, so that no value (a User-Agent, a
// filter's reason) can end its field early or make up fields of its own.
std::string log_quoted_escape(std::string_view text);
