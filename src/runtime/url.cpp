/*
 * Splits URL text into a URL whose strings are separate heap copies, and converts back from it to
 * text. url_parse allocates the block and url_parse_into fills it in order: scheme, credentials,
 * host and port, then path, since the default port depends on the scheme. The first failing step
 * gives the status, and url_free then releases whatever was already filled in, so fields not yet
 * set must be null. The remaining functions compare URLs, percent-code text, build directory links
 * and translate the six-number address form of FTP.
 */
#include "runtime/url.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/strings.h"

namespace {

char* hand_out(const std::string& s) { return xstrndup(s.data(), s.size()); }

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// The decoded bytes, NULs included, so that a check can see a "%00" that a
// C string would end at.
std::string decode_bytes(const char* s, size_t n) {
  std::string out;
  // n is only an upper bound: the scan ends at the terminator if that comes first.
  size_t len = strnlen(s, n);
  for (size_t i = 0; i < len; i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 1 < len) {
      // "%" takes the next two bytes whatever they are; their leading hex
      // digits give the value.
      size_t take = len - (i + 1) < 2 ? len - (i + 1) : 2;
      int value = 0;
      // "%41" gives 4 * 16 + 1 = 65, "A". "%4z" stops at 4 and "%zz" gives a NUL, yet both bytes
      // are consumed in each case.
      for (size_t k = 0; k < take; k++) {
        int digit = hex_value(s[i + 1 + k]);
        if (digit < 0)
          break;
        value = value * 16 + digit;
      }
      out += static_cast<char>(value);
      i += take;
    } else {
      // A "%" that is the very last byte also lands here and is copied as it is.
      out += c;
    }
  }
  return out;
}

bool url_encode_keeps(unsigned char c) {
  // strchr would also match the terminator for a zero byte, but url_encode stops before one.
  return c >= 0x80 || isalnum(c) || strchr("+,-./", c) != nullptr;
}

// The credentials before the host: "user:password@". Both parts need at
// least one byte and at most URL_CREDENTIAL_MAX; the user name has no ':',
// and since `at` is the first at sign the password has none either.
bool credentials_split(const char* begin, const char* at, URL* url) {
  // The first colon divides, so "a:b:c@" gives user "a" and password "b:c".
  const char* colon = static_cast<const char*>(memchr(begin, ':', at - begin));
  if (colon == nullptr)
    return false;
  size_t user_len = colon - begin;
  size_t pass_len = at - (colon + 1);
  if (user_len == 0 || user_len > URL_CREDENTIAL_MAX || pass_len == 0 ||
      pass_len > URL_CREDENTIAL_MAX)
    return false;
  // Copied only once both lengths have passed, so a refusal leaves neither field set.
  url->username = xstrndup(begin, user_len);
  url->password = xstrndup(colon + 1, pass_len);
  return true;
}

// Reads the digits of an explicit port, which must fill [p, end). Larger
// values saturate above the valid range instead of overflowing.
url_status port_parse(const char* p, const char* end, int* port) {
  long value = 0;
  // Digits stop counting once the value passes 65535: "99999999" stays at 99999, which
  // url_port_valid then refuses.
  for (; p < end && isdigit(static_cast<unsigned char>(*p)); p++)
    value = value > 65535 ? value : value * 10 + (*p - '0');
  if (p != end)
    return URL_MALFORMED;
  // An empty port, as in "host:", arrives here as 0 and is a bad port rather than malformed.
  if (!url_port_valid(value))
    return URL_BAD_PORT;
  *port = static_cast<int>(value);
  return URL_OK;
}

// Fills host and port from the authority's host part [begin, end).
url_status host_parse(const char* begin, const char* end, URL* url) {
  const char* colon = static_cast<const char*>(memchr(begin, ':', end - begin));
  const char* host_end = colon != nullptr ? colon : end;
  // The scheme's default stands unless a colon follows the host. It is not range-checked, so a
  // scheme other than http or ftp without an explicit port keeps 0.
  url->port = protocol_port(url->proto);
  if (colon != nullptr) {
    url_status st = port_parse(colon + 1, end, &url->port);
    if (st != URL_OK)
      return st;
  }
  url->host = xstrndup(begin, host_end - begin);
  url_strip(url->host);
  string_tolower(url->host);
  return URL_OK;
}

url_status url_parse_into(const char* text, URL* url) {
  const char* colon = strchr(text, ':');
  if (colon == nullptr)
    return URL_MALFORMED;
  url->proto = xstrndup(text, colon - text);
  string_tolower(url->proto);

  // The two bytes after the scheme stand for "//" and are not examined.
  if (strnlen(colon + 1, 2) < 2)
    return URL_MALFORMED;
  // The length check above ensures that this points at the terminator at the furthest.
  const char* authority = colon + 3;
  const char* path = strchr(authority, '/');
  const char* end = path != nullptr ? path : authority + strlen(authority);

  const char* at = static_cast<const char*>(memchr(authority, '@', end - authority));
  const char* host = authority;
  if (at != nullptr) {
    if (!credentials_split(authority, at, url))
      return URL_MALFORMED;
    host = at + 1;
  }
  url_status st = host_parse(host, end, url);
  if (st != URL_OK)
    return st;
  url->file = path != nullptr ? url_path_fix(path) : xstrdup("/");

  // url_strip has already dropped raw bytes below 0x21 from the host, so what can still be refused
  // there is an escape such as "%0a" or a raw 0x7f.
  if (url_field_refused(url->host) ||
      (url->username != nullptr && url_field_refused(url->username)) ||
      (url->password != nullptr && url_field_refused(url->password)))
    return URL_BAD_CHARACTER;
  return URL_OK;
}

bool same_text(const char* a, const char* b) {
  return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

bool same_text_nocase(const char* a, const char* b) {
  return strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

}  // namespace

URL* url_parse(const char* text, url_status* status) {
  auto* url = static_cast<URL*>(xmalloc(sizeof(URL)));
  if (url == nullptr)
    FATAL_ALLOC(sizeof(URL));
  url_status st = url_parse_into(text, url);
  if (status != nullptr)
    *status = st;
  if (st == URL_OK)
    return url;
  url_free(url);
  return nullptr;
}

char* url_create(const URL* url) {
  char text[1024];
  snprintf(text, sizeof text, "%s://%s:%d%s", url->proto, url->host, url->port, url->file);
  return xstrdup(text);
}

void url_free(URL* url) {
  if (url == nullptr)
    return;
  free(url->username);
  free(url->password);
  free(url->proto);
  free(url->host);
  free(url->file);
  free(url);
}

// Returns 1 for a match and 0 for a difference, the reverse of strcmp. Credentials count only when
// both sides have them, so a URL without a user name matches the same URL under any user; matching
// is therefore not transitive.
int urlcmp(const URL* a, const URL* b) {
  if (a->username != nullptr && b->username != nullptr &&
      strcmp(a->username, b->username) != 0)
    return 0;
  if (a->password != nullptr && b->password != nullptr &&
      strcmp(a->password, b->password) != 0)
    return 0;
  return a->port == b->port && same_text_nocase(a->proto, b->proto) &&
         same_text_nocase(a->host, b->host) && same_text(a->file, b->file);
}

namespace {

// A control character of the C locale the daemon runs in, without a call
// per byte.
bool control_byte(char c) {
  // Where char is signed, bytes from 0x80 would be negative and pass for control characters
  // without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

// Without a "%" decoding changes only "+" into a space, so the text is
// checked where it lies: every request's host comes through here.
bool url_field_refused(const char* value) {
  const std::string_view text(value);
  if (text.find('%') == std::string_view::npos)
    return std::any_of(text.begin(), text.end(), control_byte);
  const std::string decoded = decode_bytes(value, text.size());
  return std::any_of(decoded.begin(), decoded.end(), control_byte);
}

// Takes a long so that port_parse can test its saturated value before narrowing it to int.
bool url_port_valid(long port) { return port >= 1 && port <= 65535; }

// Works in place: out never overtakes p, as at most one byte is written for each byte read.
void url_strip(char* s) {
  char* out = s;
  for (const char* p = s; *p != '\0'; p++) {
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x21 && c < 0x80)
      *out++ = *p;
  }
  *out = '\0';
}

char* url_path_fix(const char* path) {
  // The limit applies to the raw text, before the fragment is cut off and unwanted bytes are
  // stripped.
  size_t len = strnlen(path, URL_PATH_MAX);
  const char* hash = static_cast<const char*>(memchr(path, '#', len));
  if (hash != nullptr)
    len = hash - path;
  char* fixed = xstrndup(path, len);
  url_strip(fixed);
  return fixed;
}

char* url_encode(const char* s, size_t n) {
  std::string out;
  size_t len = strnlen(s, n);
  for (size_t i = 0; i < len; i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ') {
      out += '+';
    } else if (url_encode_keeps(c)) {
      out += static_cast<char>(c);
    } else {
      // Room for "%", two lower-case hex digits and the terminator: ";" becomes "%3b".
      char hex[4];
      snprintf(hex, sizeof hex, "%%%.2x", c);
      out += hex;
    }
  }
  return hand_out(out);
}

// A decoded "%00" ends the result for a caller that reads it as a C string.
char* url_decode(const char* s, size_t n) { return hand_out(decode_bytes(s, n)); }

// Links every level of a path to its own prefix: "/a/b" gives links to "/", "/a/" and "/a/b/".
char* path_to_url(const char* path) {
  constexpr size_t prefix_max = 1023;
  constexpr size_t link_max = 511;
  std::string out = "<a href=\"/\">/</a>";
  std::string prefix = "/";
  char** parts = string_break(path, '/');
  for (char** part = parts; *part != nullptr; part++) {
    if (**part == '\0')
      continue;  // the lone empty piece of "/" or ""
    prefix += *part;
    prefix += '/';
    prefix.resize(std::min(prefix.size(), prefix_max));
    char* href = string_to_html(prefix.c_str(), 0);
    char* label = string_to_html(*part, 0);
    std::string link = std::string("<a href=\"") + href + "\">" + label + "/</a>";
    free(href);
    free(label);
    out.append(link, 0, link_max);
  }
  array_free(parts);
  return hand_out(out);
}

char* ftpport_create(const struct sockaddr_in* addr) {
  // The address is stored in network order, so its bytes are already the dotted parts from left to
  // right. Port 2021 is written as 7,229, since 7 * 256 + 229 = 2021.
  const auto* ip = reinterpret_cast<const unsigned char*>(&addr->sin_addr.s_addr);
  unsigned port = ntohs(addr->sin_port);
  char text[64];
  snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", ip[0], ip[1], ip[2], ip[3], port >> 8,
           port & 0xff);
  putlog(LOG_DEBUG, "ftp: ftpport_create: %s", text);
  return xstrdup(text);
}

struct sockaddr_in* ftpport_parse(const char* text) {
  char** pieces = string_break(text, ',');
  // string_break merges repeated commas, so "1,,2" counts as two pieces, not three.
  if (array_length(pieces) != 6) {
    array_free(pieces);
    return nullptr;
  }
  long v[6];
  for (int i = 0; i < 6; i++)
    v[i] = strtol(pieces[i], nullptr, 10);
  array_free(pieces);

  auto* addr = static_cast<sockaddr_in*>(xmalloc(sizeof(sockaddr_in)));
  if (addr == nullptr)
    FATAL_ALLOC(sizeof(sockaddr_in));
  addr->sin_family = AF_INET;
  auto* ip = reinterpret_cast<unsigned char*>(&addr->sin_addr.s_addr);
  for (int i = 0; i < 4; i++)
    ip[i] = static_cast<unsigned char>(v[i]);
  // No range check: unsigned arithmetic keeps absurd replies defined.
  unsigned long port = (static_cast<unsigned long>(v[4]) << 8) + static_cast<unsigned long>(v[5]);
  // Only the low 16 bits are kept: 7 and 229 give 2021, while 256 and 0 give 65536, which becomes
  // 0.
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int protocol_port(const char* scheme) {
  if (strcasecmp(scheme, "http") == 0)
    return 80;
  if (strcasecmp(scheme, "ftp") == 0)
    return 21;
  return 0;
}
