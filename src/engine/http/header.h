// The HTTP message record shared by every subsystem, the reading of a header
// block from a peer, and the parsers of request and response blocks.
//
// Every text member of HEADER is a separately allocated NUL-terminated
// string (xstrdup, released with free) owned by the record, or null. A
// HEADER holds std::lists, so it is made only by header_new, the parsers or
// http_header_dup, and released only by http_header_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;

// HEADER::type
enum : int {
  HEADER_TYPE_CONNECT = 0,
  HEADER_TYPE_RESPONSE = 1,
  HEADER_TYPE_ABSOLUTE = 2,  // request with an absolute URL
  HEADER_TYPE_ORIGIN = 3,    // request with a path beginning with '/'
};

// HEADER::flags
enum : unsigned {
  HEADER_FLAG_FILTERED = 0x1,     // write HEADER::filtered, not ::headers
  HEADER_FLAG_LENGTH = 0x2,       // HEADER::content_length is valid
  HEADER_FLAG_DEFAULTPORT = 0x4,  // the request URL named no port
  // The message carried Content-Length beside Transfer-Encoding. It is
  // framed by Transfer-Encoding and its Content-Length is dropped, but a
  // peer that sends such a message may frame it differently from us, so the
  // connection is closed after this exchange (keepalive and proxy_keepalive
  // are also set to 0).
  HEADER_FLAG_CLOSE = 0x8,
};

// The largest header block read from a peer or parsed. Anything longer is
// refused (HEADER_TOO_LARGE), never cut: a cut block would be parsed as a
// different message than the one sent.
constexpr size_t HEADER_BLOCK_MAX = 65536;
// Token limits of a request line; a longer token makes the line malformed.
constexpr size_t HEADER_METHOD_MAX = 24;
constexpr size_t HEADER_URI_MAX = 2048;
constexpr size_t HEADER_VERSION_MAX = 10;
// A response's status line must end within this many bytes.
constexpr size_t HEADER_STATUS_LINE_MAX = 255;
// HEADER::url is cut to this many characters.
constexpr size_t HEADER_URL_MAX = 2047;

// Why a block was refused. Every value but HEADER_OK means the message
// cannot be handled: for a request the driver answers with the "badrequest"
// page, status 400 (505 for HEADER_BAD_VERSION), and closes; for a response
// the handler sends the "badresponse" page. Otherwise the distinction only
// serves the log.
enum header_status {
  HEADER_OK = 0,
  HEADER_EMPTY,          // header_get: nothing arrived (time-out, close)
  HEADER_CUT,            // header_get: the block ended without its blank
                         // line (time-out, close): never acted on
  HEADER_TOO_LARGE,      // block longer than HEADER_BLOCK_MAX
  HEADER_BAD_LINE,       // malformed start line or header line (bare CR,
                         // NUL, no colon, white space before the colon,
                         // bad token, missing status, status <= 0)
  HEADER_BAD_URL,        // absolute URL without "://"-like part
  HEADER_BAD_HOST,       // decoded host, user name or password holds a
                         // control character
  HEADER_BAD_PORT,       // explicit port not 1-65535 digits
  HEADER_BAD_LENGTH,     // Content-Length not all digits, or two differ
  HEADER_BAD_ENCODING,   // request Transfer-Encoding not ending in chunked
  HEADER_BAD_VERSION,    // request line names an HTTP major version other
                         // than 1: answered with 505, not taken as 1.1
};

// A short fixed text naming a status, for log lines.
const char* header_status_text(header_status status);

// One header line.
struct HTTP_HEADER {
  // 1: written unchanged by the writer; 0: represented by a HEADER member
  // (regenerated from it) or hop-by-hop (dropped).
  int verbatim = 1;
  std::string name;   // as received, without the colon
  std::string value;  // after the colon and one optional space
};

struct HEADER {
  char* raw;  // the block as received, through its blank line
  char* url;  // "%s://%s:%d%s" built by header_complete
  int type;
  int version;  // 0 HTTP/0.9, 1 HTTP/1.0 or other, 2 HTTP/1.1
  int port;
  int code;  // response status; -1 in a new record
  uint64_t content_length;  // valid while HEADER_FLAG_LENGTH is set
  int chunked;  // 1: framed by the chunked transfer coding
  // The transfer codings other than the framing chunked that the body
  // carries, lower case and comma-joined ("gzip"); null when there are
  // none, or when they name chunked again, which frames nothing that could
  // be passed on. The writer regenerates Transfer-Encoding from this and
  // chunked alone: no received Transfer-Encoding line is passed on.
  char* codings;
  int keepalive;        // Connection: -1 absent, 1 keep-alive, 0 close
  int proxy_keepalive;  // Proxy-Connection: likewise
  char* username;  // URL credentials, decoded
  char* password;
  char* method;  // as received
  char* proto;   // scheme, lower case; "http" origin form, "connect"
  char* host;    // decoded, lower case; null for origin form
  char* file;    // path and query, fragment cut; "/" when none
  // The known headers (see the table in header.cpp).
  char* referer;
  char* user_agent;
  char* location;
  char* content_type;
  char* content_encoding;
  char* accept_encoding;
  char* www_authenticate;
  char* authorization;
  char* range;
  char* proxy_authenticate;
  char* proxy_authorization;
  char* host_header;
  char* mime;  // content_type up to its first ';'
  char* cache_control;
  char* expires;
  char* if_modified_since;
  char* last_modified;
  char* warning;  // set only by the cache
  char* age;      // the first Age line; the cache's own on a hit
  char* x_cache;
  char* x_forwarded_for;
  char* via;
  char* encapsulated;
  std::list<HTTP_HEADER> headers;   // every line received, in order
  std::list<HTTP_HEADER> filtered;  // the header filter's result
  unsigned flags;
};

// A new record: lists empty, texts null, code, keepalive and
// proxy_keepalive -1, chunked and flags 0; type, version, port and
// content_length 0 for the creator to set.
HEADER* header_new();
// A deep copy of every member.
HEADER* http_header_dup(const HEADER* header);
// Whether the message asked for its connection to be closed after it
// (Connection or Proxy-Connection: close).
inline bool header_says_close(const HEADER* header) {
  return header->keepalive == 0 || header->proxy_keepalive == 0;
}
// Frees every member and the record; null is ignored.
void http_header_free(HEADER* header);

// Parses a request block (request line, header lines, blank line). Returns
// null, with the reason in *status when status is given, for a block that
// must be refused. The char* form reads up to the terminator.
HEADER* http_header_parse_request(std::string_view block,
                                  header_status* status = nullptr);
HEADER* http_header_parse_request(const char* block,
                                  header_status* status = nullptr);
// Parses a response block. A status line that does not read as
// "NAME/d.d CODE" makes an HTTP/0.9 response (version 0, code 200, no
// header lines, raw "HTTP/1.1 200 OK\r\n\r\n").
HEADER* http_header_parse_response(std::string_view block,
                                   header_status* status = nullptr);
HEADER* http_header_parse_response(const char* block,
                                   header_status* status = nullptr);
// Parses the header lines after the block's first line into the record's
// members and HEADER::headers, then settles the message's framing
// (Content-Length against Transfer-Encoding). HEADER::type must be set
// first: a request's framing is held to stricter rules than a response's.
// Returns HEADER_OK or why the block must be refused; the record then holds
// what was parsed before the fault and is the caller's to free.
header_status http_header_list_parse(HEADER* header, std::string_view block);

// Whether `name` is a hop-by-hop field of the message: one of the fixed
// hop-by-hop fields (Connection, Keep-Alive, TE, Upgrade, ...) or one that
// its Connection lines name. Such lines are never forwarded nor stored.
bool header_hop_by_hop(const HEADER* header, std::string_view name);
// The same with the fields the Connection lines name read once
// (header_connection_named), for a caller that asks about every line.
std::vector<std::string_view> header_connection_named(const HEADER* header);
bool header_hop_by_hop(const std::vector<std::string_view>& named, std::string_view name);
// The value of field `name` as the message would be forwarded: a record
// member's value, or the lines of that name joined with ", " in order,
// each without the white space around it. False when the message does not
// carry the field.
bool header_field_value(const HEADER* header, std::string_view name, std::string* out);

// Parses one chunk-size line (RFC 9112 section 7.1): 1-16 hex digits, then
// optionally white space and ';' extensions, then optionally "\r\n" or
// "\n". Returns the size, or -1 for anything else (also for a size beyond
// the range of long long): the caller ends the exchange, since the framing
// can no longer be trusted.
long long chunk_size_parse(std::string_view line);

// Bytes of a header block up to and including the '\n' that ends its blank
// line; counting stops at max or at the terminator. 0 for "" or max 0.
int header_length(const char* text, unsigned max);
// HEADER_TYPE_RESPONSE when text begins with "HTTP/" (any case, over the
// first min(len, 5) bytes), else HEADER_TYPE_ORIGIN.
int header_type(const char* text, unsigned len);
// Rebuilds HEADER::url from proto, host, port and file.
void header_complete(HEADER* header);

// Reads one header block from the server socket (from 1, watching the
// client) or the client socket (otherwise, watching the server when there
// is one) within timeout seconds. Returns the block (the caller frees it)
// or null. Leading blank lines are skipped. A block cut short by the
// deadline or a close gives null with HEADER_CUT: a message whose header
// never ended must not be acted on; null with HEADER_EMPTY when nothing
// came. A block beyond HEADER_BLOCK_MAX gives null
// with HEADER_TOO_LARGE, a line holding a NUL (which the returned text
// could not carry) null with HEADER_BAD_LINE.
char* header_get(CONNECTION_T* conn, int from, int timeout,
                 header_status* status = nullptr);
