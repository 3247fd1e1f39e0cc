// The record of one client connection and of the request being served on it.
//
// No lock guards a connection: it belongs to exactly one owner at a time (the
// accept loop, the client pool, or one worker), and ownership passes with
// the pointer.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "runtime/accesslog.h"
#include "runtime/strings.h"
#include "runtime/variables.h"

class Socket;
class Filebuf;
class HTMLStream;
class Stats;
struct HEADER;
struct CACHEMAP;
struct CacheHit;

// One URL command of a request: its name and the text between its brackets
// (nullptr without brackets), both owned. Lives here until the URL-command
// component takes it over with its parser.
struct url_command_t {
  char* name;
  char* options;
};

// Bits of CONNECTION_T::flags, all per request.
enum : unsigned {
  CONN_BUFFERING = 0x1,
  CONN_VALIDATE = 0x2,
  CONN_VALIDATED = 0x4,
  CONN_CACHING = 0x8,
  CONN_PROXYAUTH = 0x10,
  CONN_OFFLINE = 0x20,
  CONN_PROCESS = 0x40,
  CONN_REUSED = 0x80,
  CONN_LIMITCACHE = 0x100,
  CONN_PREFETCH = 0x200,
  CONN_ENCODING = 0x400,
  CONN_FAILED = 0x800,
  CONN_HTTPS = 0x1000,
  CONN_SSL = 0x2000,
  CONN_NOCLIENT = 0x4000,
  CONN_NOCALLBACK = 0x8000,
  CONN_HEAD = 0x10000,
  CONN_CARP = 0x20000,
  CONN_DIRECTPOST = 0x40000,
};

// Bits of CONNECTION_T::authflags.
enum : unsigned {
  AUTH_EXTERNAL = 0x1,
  AUTH_REQUIRED = 0x2,
};

// Bits of CONNECTION_T::access: the rights of the matching access rule.
enum : int {
  ACCESS_INTERFACE = 0x1,
  ACCESS_PROXY = 0x2,
  ACCESS_TRANSPARENT = 0x4,
  ACCESS_HOSTHEADER = 0x8,
  ACCESS_CONNECT = 0x10,
  ACCESS_BYPASS = 0x20,
  ACCESS_URLCOMMAND = 0x40,
};

// Bits of CONNECTION_T::bypass: the checks a request skips.
enum : unsigned {
  BYPASS_URLFILTER = 0x1,
  BYPASS_HEADER = 0x2,
  BYPASS_MIME = 0x4,
  BYPASS_REDIRECT = 0x8,
  BYPASS_COOKIE = 0x10,
  BYPASS_LETTER_W = 0x20,
  BYPASS_EXTERNAL = 0x40,
  BYPASS_FORWARD = 0x80,
  BYPASS_KEYWORD = 0x100,
  BYPASS_DNSBL = 0x200,
  BYPASS_LIMITS = 0x400,
  BYPASS_ANTIVIRUS = 0x800,
  BYPASS_LETTER_I = 0x1000,
  BYPASS_URLBL = 0x2000,
};

// How the server of a request is reached (CONNECTION_T::proxy_type).
enum : int {
  PROXY_TYPE_HTTP = 0,
  PROXY_TYPE_SOCKS4 = 1,
  PROXY_TYPE_SOCKS5 = 2,
  PROXY_TYPE_CONNECT = 3,
  PROXY_TYPE_DIRECT = 4,
};

// An allowance of this value is no limit at all.
constexpr uint64_t TRANSFER_UNLIMITED = UINT64_MAX;

struct CONNECTION_T {
  int slot;
  unsigned id;
  unsigned flags;
  unsigned authflags;
  Socket* client;
  Socket* server;
  int prefetch_depth;
  char* ip;
  int port;
  char* interface;
  int requests;
  int keepalive_client;
  int keepalive_server;
  time_t buffer_timeout;
  uint64_t transferred;
  uint64_t transfer_limit;
  uint64_t content_length;
  uint64_t upload_limit;
  char* proxy_authorization;
  char* proxy_host;
  int proxy_port;
  int proxy_type;
  char* user;
  // The user and profiles an external authentication program accepted: they
  // stay with the connection, since the program does not run on it again
  // (AUTH_EXTERNAL), while everything else about the user is settled anew
  // for every request.
  std::string external_user;
  StringList external_profiles;
  char* proxy_username;
  char* proxy_password;
  char* proxy_domain;
  // A parent proxy asked this connection's requests for credentials. The
  // credentials themselves are settled anew for every request, but this
  // stays: a later request's body too large to buffer is then held whole
  // all the same, so that it can be sent again with the credentials.
  bool parent_asked_credentials;
  std::string interface_username;
  std::string interface_password;
  int access;
  unsigned bypass;
  url_command_t** url_command;
  StringList profiles;
  CACHEMAP* cachemap;
  // What the open that found `cachemap` for this request read of it (a
  // buffer of the worker thread's); null when `cachemap` was not found so.
  CacheHit* cachehit;
  HEADER* header;
  HEADER* rheader;
  Filebuf* postbody;
  HTMLStream* htmlstream;
  VariableMap variables;
  // The request's access-log record, reset at the start of every request.
  LogEntry logentry;
  Stats* stats;
};

// A record with no client yet: every number, pointer and right zero, both
// allowances unlimited, the server reached directly. The creator fills
// slot, id, ip, port, interface and client.
CONNECTION_T* connection_new();
// Frees the owned strings, drops the statistics reference and frees the
// record. Sockets, headers, body, parser and cache object are the caller's
// to release first. nullptr is ignored.
void connection_free(CONNECTION_T* conn);
// Counts one closed connection (also for nullptr); for a record, logs its
// end, deletes the client socket and frees the record.
void net_close(CONNECTION_T* conn);

// Turns the URL command "bypass" into bypass bits when the client's rights
// allow it.
void bypass_check(CONNECTION_T* conn);
// Applies one "bypass" option text to a set of bypass bits: '+' and '-'
// switch between setting and clearing, each known letter sets or clears
// its bit, anything else is ignored. nullptr (the command without options)
// sets every bit.
unsigned bypass_apply(unsigned bits, const char* options);

// Forgets what a kept-alive connection's previous request settled about who
// the client is and where the request goes: the bypass bits, the parent
// and SOCKS credentials with the Proxy-Authorization meant for a parent,
// and the authenticated user. Each request must earn them again, or one
// request's login or bypass would carry over to the next.
void connection_request_reset(CONNECTION_T* conn);

// The request's host and path, "" when there is none (yet).
const char* request_host(const CONNECTION_T* conn);
const char* request_path(const CONNECTION_T* conn);
bool request_is_connect(const CONNECTION_T* conn);
