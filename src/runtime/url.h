// The URL record and the text helpers for URLs: parsing, printing,
// comparing, path clean-up, percent-coding, directory breadcrumbs and the
// FTP PORT argument. Every returned string belongs to the caller (free()).
#pragma once

#include <cstddef>
#include <netinet/in.h>

struct URL {
  char* username;  // as written, not decoded; nullptr when absent
  char* password;  // as written, not decoded; nullptr when absent
  char* proto;     // scheme, lower case
  char* host;      // stripped, lower case
  char* file;      // path with query, without fragment; "/" when absent
  int port;        // explicit port, else protocol_port(proto)
};

// The longest user name and password url_parse takes; a longer one makes
// the URL malformed rather than silently shortening a credential.
constexpr size_t URL_CREDENTIAL_MAX = 128;
// Longest path kept by url_path_fix; the rest is dropped.
constexpr size_t URL_PATH_MAX = 2047;

// Why url_parse gave no record.
enum url_status {
  URL_OK = 0,
  URL_MALFORMED,      // the text is not an absolute URL of the expected form
  URL_BAD_CHARACTER,  // decoded host, user name or password holds a control
  URL_BAD_PORT,       // explicit port outside 1-65535
};

// Parses an absolute URL "scheme://[user:password@]host[:port][/path]".
// Returns nullptr for anything else, and also refuses a URL whose host,
// user name or password holds a control character once URL-decoded, or
// whose explicit port lies outside 1-65535; `status` (when given) says
// which. Logs nothing.
URL* url_parse(const char* text, url_status* status = nullptr);
// "%s://%s:%d%s" of scheme, host, port and path, cut to 1023 bytes; the
// credentials are never written.
char* url_create(const URL* url);
// Frees the strings and the record; nullptr is ignored.
void url_free(URL* url);
// 1 when a and b name the same resource: scheme and host ignoring case,
// port and path exactly, user names and passwords only when both have one.
int urlcmp(const URL* a, const URL* b);

// The request checks: a request driver refuses a host, user name or
// password for which url_field_refused is true, and a port for which
// url_port_valid is false. The check decodes the value itself, so it sees
// "%0d" as the CR it stands for, and a NUL that a C string would hide.
bool url_field_refused(const char* value);
bool url_port_valid(long port);

// Removes in place every byte below 0x21 and every byte from 0x80.
void url_strip(char* s);
// A copy of at most URL_PATH_MAX bytes of path, cut at the first '#', then
// stripped.
char* url_path_fix(const char* path);
// Percent-encoding of at most n bytes of s (stopping at the terminator):
// space -> '+', "+,-./", digits, letters and bytes from 0x80 kept, every
// other byte "%xx" in lower-case hex.
char* url_encode(const char* s, size_t n);
// Decoding of at most n bytes of s: '+' -> space, "%xx" -> byte. A decoded
// NUL ends the text as a C string. Never reads beyond the input.
char* url_decode(const char* s, size_t n);
// HTML breadcrumb links for a directory path: the root, then one link per
// component. Components are HTML-escaped, since the path comes from a
// client's URL.
char* path_to_url(const char* path);
// The FTP PORT argument "h1,h2,h3,h4,p1,p2" of addr.
char* ftpport_create(const struct sockaddr_in* addr);
// Reads "h1,h2,h3,h4,p1,p2" into a new sockaddr_in (free()); nullptr unless
// there are exactly six pieces.
struct sockaddr_in* ftpport_parse(const char* text);
// 80 for "http", 21 for "ftp" (any case), else 0.
int protocol_port(const char* scheme);
