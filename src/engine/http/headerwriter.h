// The one writer of every header block the proxy sends, the edits made to a
// record before it is written (Via, X-Cache, If-Modified-Since), and the
// copy of header lines into the request variables.
#pragma once

#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http/header.h"

class Filebuf;
struct CONNECTION_T;
struct CACHEMAP;

// Where a block goes (the writer's kind).
enum : int {
  HEADER_KIND_ORIGIN = 0,    // request to an origin server, origin form
  HEADER_KIND_PARENT = 1,    // request to a parent proxy, absolute form
  HEADER_KIND_RESPONSE = 2,  // response to the client
};

// Via and X-Cache values are cut to this many characters.
constexpr size_t HEADER_TRACE_MAX = 1023;

// Appends the block, through its closing blank line, to out. A start line
// or Host value that holds CR or LF makes the whole block unwritable:
// nothing is appended and false returned. Any other line holding CR or LF
// is dropped and logged, so that no value can smuggle a header of its own.
bool header_send_filebuf(Filebuf* out, HEADER* header, CONNECTION_T* conn,
                         int kind);
// The same, appended to a string.
bool header_text(std::string* out, HEADER* header, CONNECTION_T* conn, int kind);
// Writes the block to the server (to 1) or the client socket and flushes
// it; skipped towards a client that is gone (CONN_NOCLIENT). Send failures
// show up on the caller's next read or write.
void header_send(HEADER* header, CONNECTION_T* conn, int to, int kind);
// Answers the client with a 302 to `location` and an empty body.
void found_send(CONNECTION_T* conn, const std::string& location);

// The name this proxy goes by in Via: -H when given, else the general
// section's host name, else (left empty or at "localhost", which every
// proxy would share) the system's host name.
std::string proxy_via_name();
// This proxy's mark on a request that reaches it through conn: its name
// and the port the request came in on ("name:port").
std::string proxy_mark(const CONNECTION_T* conn);
// The header that carries the marks of proxies of this kind whose Via is
// off.
constexpr const char* LOOP_HEADER = "X-Kestrune-Via";
// The received-by part of each entry of a Via value (RFC 9110 section
// 7.6.3, "1.1 name:port (comment)"); commas within comments do not split.
// An entry without one gives nothing.
std::vector<std::string_view> via_received_by(std::string_view value);
// Whether the request came through a proxy whose mark is `mark`: some
// received Via entry, or some entry of LOOP_HEADER, names it (case aside).
bool request_carries_mark(const HEADER* request, std::string_view mark);

// Appends this proxy to the request's Via (conn->header): "1.1 name:port
// (Kestrune version)". Older entries are cut, never this one, so that the
// proxy always finds its own mark when the request comes back.
void via_header_update(CONNECTION_T* conn);
// Appends this proxy's mark to LOOP_HEADER of the request: for requests to
// a parent while Via is off.
void loop_header_update(CONNECTION_T* conn);
// Appends this proxy's HIT (miss 0) or MISS to the response's X-Cache
// (conn->rheader).
void xcache_header_update(CONNECTION_T* conn, int miss);
// Makes the request conditional on the stored copy: If-Modified-Since
// becomes the object's stored time.
void conditional_header(HEADER* request, CACHEMAP* object);
// The same with the stored time given; what conditional_header does once it
// has read the time from the cache.
void conditional_header_time(HEADER* request, time_t mtime);
// Makes the request's If-None-Match the stored response's ETag (nothing
// for an empty one), in place of whatever the client sent: the answer
// revalidates the stored copy, not the client's.
void conditional_header_etag(HEADER* request, const std::string& etag);
// How conditional_header reads CACHEMAP::mtime (through the cache's atomic
// read). The cache sets it when it is built; while it is null a request is
// left as it is.
extern time_t (*header_cachemap_mtime)(CACHEMAP* object);

// Sets prefix[name] (name lower-cased, cut to 1023 characters) to each
// line's value; a later line of the same name wins.
void header_variables(CONNECTION_T* conn, std::string_view prefix,
                      const std::list<HTTP_HEADER>& lines);

// The cookie filter joins the writer here when it is built: it judges one
// cookie line's value with direction 0 (from a server) or 1 (from the
// client) and returns 1 to pass or 0 to drop; on a pass it stores in
// *rebuilt the cookie rebuilt from its pairs, or "" when it has none. While
// the hook is null every cookie passes as received.
typedef int (*header_cookie_filter_fn)(int direction, CONNECTION_T* conn,
                                       const std::string& value,
                                       std::string* rebuilt);
extern header_cookie_filter_fn header_cookie_filter;
