#include "engine/http/header.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <poll.h>

#include "engine/core/connection.h"
#include "engine/net/socket.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

// ---------------------------------------------------------------------------
// Small text helpers over views

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// tchar of RFC 9110 section 5.6.2: the bytes a field name or method may hold.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9')
    return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
    return true;
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!is_tchar(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// Field names are ASCII tokens, and the daemon runs in the C locale, where
// tolower changes nothing else: this is the same answer without a library
// call per byte on every header line.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  return true;
}

bool istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back()))
    s.remove_suffix(1);
  return s;
}

char* dup_view(std::string_view s) { return xstrndup(s.data(), s.size()); }

void text_set(char** member, std::string_view value) {
  free(*member);
  *member = dup_view(value);
}

char* lower_dup(std::string_view s) {
  char* t = dup_view(s);
  string_tolower(t);
  return t;
}

// ---------------------------------------------------------------------------
// Lines of a block

// One line of the block: its text without the terminator, and where the
// next line starts. A line ends at "\n" or "\r\n" (RFC 9112 section 2.2 lets
// a recipient take a lone LF as the end of a line); a CR anywhere else, or a
// NUL, makes the line malformed: such bytes are how one message is smuggled
// inside another, so they are refused rather than cut away.
struct Line {
  std::string_view text;
  size_t next;
  bool bad;
};

Line line_at(std::string_view block, size_t pos) {
  size_t nl = block.find('\n', pos);
  size_t end = nl == std::string_view::npos ? block.size() : nl;
  Line line{block.substr(pos, end - pos), nl == std::string_view::npos ? block.size() : nl + 1,
            false};
  if (nl != std::string_view::npos && !line.text.empty() && line.text.back() == '\r')
    line.text.remove_suffix(1);
  line.bad = line.text.find('\r') != std::string_view::npos ||
             line.text.find('\0') != std::string_view::npos;
  return line;
}

// Splits a start line at runs of SP and HTAB (RFC 9112 section 3 lets a
// recipient parse on white space). Any other control byte in it is refused.
// The tokens of a start line: the first three, which are all a start line's
// reader looks at, and how many there were. Kept in place, since every
// request and response splits one.
class StartTokens {
 public:
  void push_back(std::string_view token) {
    if (count_ < KEPT)
      kept_[count_] = token;
    count_++;
  }
  size_t size() const { return count_; }
  std::string_view operator[](size_t i) const { return kept_[i]; }

 private:
  static constexpr size_t KEPT = 3;
  std::string_view kept_[KEPT];
  size_t count_ = 0;
};

bool start_line_tokens(std::string_view line, StartTokens* tokens) {
  size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (is_ows(c)) {
      i++;
      continue;
    }
    size_t start = i;
    while (i < line.size() && !is_ows(line[i])) {
      c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c == 0x7f)
        return false;
      i++;
    }
    tokens->push_back(line.substr(start, i - start));
  }
  return true;
}

// Bytes through the '\n' ending the blank line: two '\n' with only '\r'
// between them; stops at max or at a NUL.
size_t block_length(std::string_view text, size_t max) {
  // Jumps from line end to line end: every block read or stored is
  // measured, byte by byte it cost more than the rest of its parse.
  size_t limit = std::min(text.size(), max);
  if (limit == 0)
    return 0;
  if (const void* nul = memchr(text.data(), '\0', limit))
    limit = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
  size_t n = 0;
  while (n < limit) {
    const void* newline = memchr(text.data() + n, '\n', limit - n);
    if (newline == nullptr)
      return limit;
    n = static_cast<size_t>(static_cast<const char*>(newline) - text.data()) + 1;
    while (n < limit && text[n] == '\r')
      n++;
    if (n < limit && text[n] == '\n')
      return n + 1;
  }
  return limit;
}

// ---------------------------------------------------------------------------
// Known header lines

enum class Known {
  CONTENT_LENGTH,
  TRANSFER_ENCODING,
  CONTENT_TYPE,
  TEXT,   // a singleton: the last line wins
  LIST,   // a list field: its lines are one list, joined with ", " in order
  FIRST,  // a singleton of which only the first line counts
  X_CACHE,
  HOP,
  CONNECTION,
  PROXY_CONNECTION,
};

struct KnownHeader {
  std::string_view name;
  Known kind;
  char* HEADER::*member;
};

// In the order names are matched. Every row's line is verbatim 0: the
// writer regenerates it from the member, or drops it as hop-by-hop.
const KnownHeader KNOWN_HEADERS[] = {
    {"Content-length", Known::CONTENT_LENGTH, nullptr},
    {"Transfer-Encoding", Known::TRANSFER_ENCODING, nullptr},
    {"Content-Type", Known::CONTENT_TYPE, &HEADER::content_type},
    {"Content-Encoding", Known::LIST, &HEADER::content_encoding},
    {"Accept-Encoding", Known::LIST, &HEADER::accept_encoding},
    {"Location", Known::TEXT, &HEADER::location},
    {"Host", Known::TEXT, &HEADER::host_header},
    {"WWW-Authenticate", Known::TEXT, &HEADER::www_authenticate},
    {"Authorization", Known::TEXT, &HEADER::authorization},
    {"Proxy-Authenticate", Known::TEXT, &HEADER::proxy_authenticate},
    {"Proxy-Authorization", Known::TEXT, &HEADER::proxy_authorization},
    {"Referer", Known::TEXT, &HEADER::referer},
    {"User-Agent", Known::TEXT, &HEADER::user_agent},
    {"Cache-Control", Known::LIST, &HEADER::cache_control},
    {"Expires", Known::TEXT, &HEADER::expires},
    {"If-Modified-Since", Known::TEXT, &HEADER::if_modified_since},
    {"Last-Modified", Known::TEXT, &HEADER::last_modified},
    {"Range", Known::TEXT, &HEADER::range},
    {"X-Cache", Known::X_CACHE, &HEADER::x_cache},
    {"Via", Known::LIST, &HEADER::via},
    {"Encapsulated", Known::TEXT, &HEADER::encapsulated},
    {"Age", Known::FIRST, &HEADER::age},
    {"X-Forwarded-For", Known::LIST, &HEADER::x_forwarded_for},
    {"TE", Known::HOP, nullptr},
    {"Trailers", Known::HOP, nullptr},
    {"Upgrade", Known::HOP, nullptr},
    {"Keep-Alive", Known::HOP, nullptr},
    {"Connection", Known::CONNECTION, nullptr},
    {"Proxy-Connection", Known::PROXY_CONNECTION, nullptr},
};

// What Content-Length and Transfer-Encoding lines said, settled once the
// whole block has been read, since the two decide the framing together.
struct Framing {
  bool has_length = false;
  uint64_t length = 0;
  bool length_bad = false;
  bool has_coding = false;
  std::vector<std::string> codings;  // lower case, in order
};

// 1*DIGIT that fits in a signed 64-bit count: bodies are moved and
// counted as off_t and long long, where a larger length would read as a
// negative one (-1 meaning "until the sender closes").
bool length_parse(std::string_view text, uint64_t* out) {
  if (text.empty())
    return false;
  const uint64_t most = static_cast<uint64_t>(LLONG_MAX);
  uint64_t v = 0;
  for (char c : text) {
    if (!is_digit(c))
      return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (most - d) / 10)
      return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

void framing_length(Framing* f, std::string_view value) {
  uint64_t v = 0;
  if (!length_parse(trim_ows(value), &v) || (f->has_length && f->length != v))
    f->length_bad = true;
  f->has_length = true;
  f->length = v;
}

// Calls f on every element of a comma list, without the white space around
// it; empty elements count for nothing.
template <typename F>
void list_each(std::string_view value, F f) {
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos)
      comma = value.size();
    std::string_view item = trim_ows(value.substr(pos, comma - pos));
    if (!item.empty())
      f(item);
    pos = comma + 1;
  }
}

// Connection and Proxy-Connection are lists too: "close" anywhere in them
// wins over "keep-alive", whichever line or place it stands in.
void connection_value(int* field, std::string_view value) {
  list_each(value, [&](std::string_view option) {
    if (iequals(option, "close"))
      *field = 0;
    else if (iequals(option, "keep-alive") && *field != 0)
      *field = 1;
  });
}

// A later line of a list field continues the list: dropping all but one
// line would drop directives (a "private" on a line of its own) that the
// sender meant to apply.
void list_append(char** member, std::string_view value) {
  if (*member == nullptr) {
    *member = dup_view(value);
    return;
  }
  std::string joined(*member);
  joined.append(", ").append(value);
  text_set(member, joined);
}

// Transfer codings are a comma list; names compare without regard to case
// and surrounding white space.
void framing_codings(Framing* f, std::string_view value) {
  f->has_coding = true;
  list_each(value, [&](std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    f->codings.push_back(lower);
  });
}

// The rows by name length, each length's in table order: a line's name is
// compared only with the rows it could be, on every line of every block.
constexpr size_t KNOWN_NAME_ROOM = 64;

const std::vector<const KnownHeader*>& known_of_length(size_t length) {
  static const auto rows = [] {
    std::array<std::vector<const KnownHeader*>, KNOWN_NAME_ROOM> by_length;
    for (const KnownHeader& k : KNOWN_HEADERS) {
      ASSERT(k.name.size() < KNOWN_NAME_ROOM);
      by_length[k.name.size()].push_back(&k);
    }
    return by_length;
  }();
  static const std::vector<const KnownHeader*> none;
  return length < rows.size() ? rows[length] : none;
}

const KnownHeader* known_row(std::string_view name) {
  for (const KnownHeader* k : known_of_length(name.size()))
    if (iequals(name, k->name))
      return k;
  return nullptr;
}

const KnownHeader* known_find(std::string_view name, const HEADER* header) {
  const KnownHeader* k = known_row(name);
  // Only the first X-Cache is ours to extend; later ones pass as they are.
  if (k != nullptr && k->kind == Known::X_CACHE && header->x_cache != nullptr)
    return nullptr;
  return k;
}

// Stores one line's value; returns the line's verbatim value.
int known_store(HEADER* header, Framing* framing, const KnownHeader* k,
                std::string_view value) {
  if (k == nullptr)
    return 1;
  switch (k->kind) {
    case Known::CONTENT_LENGTH:
      framing_length(framing, value);
      break;
    case Known::TRANSFER_ENCODING:
      framing_codings(framing, value);
      break;
    case Known::CONTENT_TYPE:
      text_set(&header->content_type, value);
      text_set(&header->mime, value.substr(0, value.find(';')));
      break;
    case Known::TEXT:
    case Known::X_CACHE:
      text_set(&(header->*(k->member)), value);
      break;
    case Known::LIST:
      list_append(&(header->*(k->member)), value);
      break;
    case Known::FIRST:
      if (header->*(k->member) == nullptr)
        text_set(&(header->*(k->member)), value);
      break;
    case Known::HOP:
      break;
    case Known::CONNECTION:
      connection_value(&header->keepalive, value);
      break;
    case Known::PROXY_CONNECTION:
      connection_value(&header->proxy_keepalive, value);
      break;
  }
  return 0;
}

// One header line "name: value". A line without a colon, with an empty
// name or one holding anything but token bytes (white space before the
// colon, a folded continuation line) is malformed (RFC 9112 section 5).
header_status header_line_parse(HEADER* header, Framing* framing, std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
    return HEADER_BAD_LINE;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  const KnownHeader* k = known_find(name, header);
  // The framing headers count even when bare: an empty Content-Length is
  // not a number, and an empty Transfer-Encoding names no chunked coding.
  bool framing_line = k != nullptr && (k->kind == Known::CONTENT_LENGTH ||
                                       k->kind == Known::TRANSFER_ENCODING);
  // Only a line that ends at its colon says nothing; "Name: " carries an
  // empty value, which means something for some headers (an empty
  // Accept-Encoding asks for no coding at all), so it is kept.
  if (value.empty() && !framing_line)
    return HEADER_OK;
  if (!value.empty() && value.front() == ' ')
    value.remove_prefix(1);
  int verbatim = known_store(header, framing, k, value);
  header->headers.push_back(HTTP_HEADER{verbatim, std::string(name), std::string(value)});
  return HEADER_OK;
}

// The codings left on the body once the proxy has taken off a final
// chunked: what the writer may name beside its own framing. A list that
// names chunked again is not passed on at all: a client told of those
// chunks would look for framing in bytes that the proxy reads otherwise.
char* codings_passed_on(std::vector<std::string> codings, bool ends_chunked) {
  if (ends_chunked)
    codings.pop_back();
  std::string joined;
  for (const std::string& name : codings) {
    if (name == "chunked")
      return nullptr;
    joined += (joined.empty() ? "" : ", ") + name;
  }
  return joined.empty() ? nullptr : xstrdup(joined.c_str());
}

// Framing by RFC 9112 section 6.3. Transfer-Encoding wins over
// Content-Length; a request must end its codings with chunked, since
// nothing else tells where its body ends; a response that does not is read
// until the server closes.
header_status framing_settle(HEADER* header, const Framing& f) {
  if (f.length_bad)
    return HEADER_BAD_LENGTH;
  if (!f.has_coding) {
    if (f.has_length) {
      header->content_length = f.length;
      header->flags |= HEADER_FLAG_LENGTH;
    }
    return HEADER_OK;
  }
  bool ends_chunked = !f.codings.empty() && f.codings.back() == "chunked";
  if (!ends_chunked && header->type != HEADER_TYPE_RESPONSE)
    return HEADER_BAD_ENCODING;
  header->chunked = ends_chunked ? 1 : 0;
  free(header->codings);
  header->codings = codings_passed_on(f.codings, ends_chunked);
  if (f.has_length) {
    header->content_length = 0;
    header->flags &= ~HEADER_FLAG_LENGTH;
    header->flags |= HEADER_FLAG_CLOSE;
    header->keepalive = 0;
    header->proxy_keepalive = 0;
  }
  return HEADER_OK;
}

// The lines of the fixed hop-by-hop fields, which the writer drops and
// regenerates as the proxy's own.
bool fixed_hop_by_hop(std::string_view name) {
  static const char* const NAMES[] = {"Connection", "Proxy-Connection", "Keep-Alive", "TE",
                                      "Trailer",    "Trailers",         "Upgrade"};
  for (const char* n : NAMES)
    if (iequals(name, n))
      return true;
  return false;
}

// The fields a message's Connection lines name, "close" and "keep-alive"
// aside (they name options, not fields).
std::vector<std::string_view> connection_named(const HEADER* header) {
  std::vector<std::string_view> names;
  for (const HTTP_HEADER& line : header->headers) {
    if (!iequals(line.name, "Connection"))
      continue;
    list_each(line.value, [&](std::string_view option) {
      if (!iequals(option, "close") && !iequals(option, "keep-alive"))
        names.push_back(option);
    });
  }
  return names;
}

bool named_in(const std::vector<std::string_view>& names, std::string_view name) {
  for (std::string_view n : names)
    if (iequals(n, name))
      return true;
  return false;
}

// Fields that Connection names are meant for this hop alone (RFC 9110
// section 7.6.1): they are neither forwarded nor stored. The framing
// fields, Host and Content-Type stay whatever Connection says: dropping
// them would change how the message is read, not only what travels on.
void connection_named_drop(HEADER* header) {
  const std::vector<std::string_view> names = connection_named(header);
  if (names.empty())
    return;
  for (HTTP_HEADER& line : header->headers) {
    if (!named_in(names, line.name))
      continue;
    const KnownHeader* k = known_row(line.name);
    if (k != nullptr && (k->kind == Known::CONTENT_LENGTH || k->kind == Known::TRANSFER_ENCODING ||
                         k->kind == Known::CONTENT_TYPE || k->member == &HEADER::host_header))
      continue;
    line.verbatim = 0;
    if (k != nullptr && k->member != nullptr) {
      free(header->*(k->member));
      header->*(k->member) = nullptr;
    }
  }
}

// ---------------------------------------------------------------------------
// Request line

// The authority part of an absolute URL or a CONNECT target.
header_status authority_parse(HEADER* header, std::string_view authority, bool connect) {
  size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    size_t colon = credentials.find(':');
    std::string_view user, pass;
    if (colon != std::string_view::npos) {
      user = credentials.substr(0, colon);
      pass = credentials.substr(colon + 1);
    }
    // Credentials count only with both a user name and a password, as in
    // every other URL the proxy reads; "user:@" or ":pw@" names neither.
    if (!user.empty() && !pass.empty()) {
      if (user.size() > URL_CREDENTIAL_MAX || pass.size() > URL_CREDENTIAL_MAX)
        return HEADER_BAD_URL;
      std::string u(user), p(pass);
      if (url_field_refused(u.c_str()) || url_field_refused(p.c_str()))
        return HEADER_BAD_HOST;
      header->username = url_decode(u.c_str(), u.size());
      header->password = url_decode(p.c_str(), p.size());
    }
    authority.remove_prefix(at + 1);
  }
  size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5)
      return HEADER_BAD_PORT;
    long port = 0;
    for (char c : digits) {
      if (!is_digit(c))
        return HEADER_BAD_PORT;
      port = port * 10 + (c - '0');
    }
    if (!url_port_valid(port))
      return HEADER_BAD_PORT;
    header->port = static_cast<int>(port);
    authority = authority.substr(0, colon);
  } else {
    header->flags |= HEADER_FLAG_DEFAULTPORT;
    header->port = connect ? 443 : protocol_port(header->proto);
  }
  if (authority.empty())
    return HEADER_BAD_URL;
  std::string host(authority);
  if (url_field_refused(host.c_str()))
    return HEADER_BAD_HOST;
  header->host = url_decode(host.c_str(), host.size());
  string_tolower(header->host);
  return HEADER_OK;
}

// Scheme, credentials, host, port and path of an absolute-form or
// authority-form (CONNECT) request target.
header_status target_parse(HEADER* header, std::string_view uri) {
  bool connect = header->type == HEADER_TYPE_CONNECT;
  std::string_view rest = uri;
  if (connect) {
    header->proto = xstrdup("connect");
  } else {
    size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        uri.substr(colon + 1, 2) != "//")
      return HEADER_BAD_URL;
    header->proto = lower_dup(uri.substr(0, colon));
    rest = uri.substr(colon + 3);
  }
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    std::string path(rest.substr(slash));
    header->file = url_path_fix(path.c_str());
    rest = rest.substr(0, slash);
  } else {
    header->file = xstrdup("/");
  }
  header_status st = authority_parse(header, rest, connect);
  if (st == HEADER_OK)
    header_complete(header);
  return st;
}

bool version_valid(std::string_view v) {
  return v.size() == 8 && istarts(v, "HTTP/") && is_digit(v[5]) && v[6] == '.' &&
         is_digit(v[7]);
}

header_status request_line_parse(HEADER* header, std::string_view line) {
  StartTokens tokens;
  if (!start_line_tokens(line, &tokens) || tokens.size() < 2 || tokens.size() > 3)
    return HEADER_BAD_LINE;
  std::string_view method = tokens[0], uri = tokens[1];
  if (method.size() > HEADER_METHOD_MAX || !is_token(method) || uri.size() > HEADER_URI_MAX)
    return HEADER_BAD_LINE;
  header->version = 1;
  if (tokens.size() == 3) {
    if (tokens[2].size() > HEADER_VERSION_MAX || !version_valid(tokens[2]))
      return HEADER_BAD_LINE;
    // Another major version is another protocol: read as HTTP/1.1 it
    // would be forwarded as something its sender never said.
    if (tokens[2][5] != '1')
      return HEADER_BAD_VERSION;
    if (iequals(tokens[2], "HTTP/1.1"))
      header->version = 2;
  }
  header->method = dup_view(method);
  if (iequals(method, "CONNECT"))
    header->type = HEADER_TYPE_CONNECT;
  else
    header->type = uri.front() == '/' ? HEADER_TYPE_ORIGIN : HEADER_TYPE_ABSOLUTE;
  if (header->type != HEADER_TYPE_ORIGIN)
    return target_parse(header, uri);
  header->proto = xstrdup("http");
  header->port = 80;
  std::string path(uri);
  header->file = url_path_fix(path.c_str());
  return HEADER_OK;
}

// ---------------------------------------------------------------------------
// Status line

// True when the line reads as NAME/x.y CODE: up to 10 bytes other than '/',
// a '/', a byte, '.', a byte, optional white space and a decimal number.
// Anything else is an HTTP/0.9 answer, which has no status line at all.
bool status_line_like(std::string_view line) {
  size_t slash = line.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash > 10)
    return false;
  if (line.size() < slash + 4 || line[slash + 2] != '.')
    return false;
  size_t i = slash + 4;
  while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
    i++;
  if (i < line.size() && (line[i] == '-' || line[i] == '+'))
    i++;
  return i < line.size() && is_digit(line[i]);
}

header_status status_line_parse(HEADER* header, std::string_view line) {
  StartTokens tokens;
  if (!start_line_tokens(line, &tokens) || tokens.size() < 2 ||
      tokens[0].size() > HEADER_VERSION_MAX)
    return HEADER_BAD_LINE;
  std::string_view code = tokens[1];
  if (code.empty() || code.size() > 3)
    return HEADER_BAD_LINE;
  int status = 0;
  for (char c : code) {
    if (!is_digit(c))
      return HEADER_BAD_LINE;
    status = status * 10 + (c - '0');
  }
  if (status <= 0)
    return HEADER_BAD_LINE;
  header->version = iequals(tokens[0], "HTTP/1.1") ? 2 : 1;
  header->code = status;
  return HEADER_OK;
}

HEADER* refuse(HEADER* header, header_status st, header_status* status) {
  http_header_free(header);
  if (status != nullptr)
    *status = st;
  return nullptr;
}

HEADER* accept(HEADER* header, header_status* status) {
  if (status != nullptr)
    *status = HEADER_OK;
  return header;
}

// The header lines and the raw text, once the start line has been read
// with the result st.
HEADER* block_finish(HEADER* header, std::string_view block, header_status st,
                     header_status* status) {
  if (st == HEADER_OK)
    st = http_header_list_parse(header, block);
  if (st != HEADER_OK)
    return refuse(header, st, status);
  header->raw = dup_view(block.substr(0, block_length(block, block.size())));
  return accept(header, status);
}

const char HTTP09_RAW[] = "HTTP/1.1 200 OK\r\n\r\n";

void text_dup(char** dst, const char* src) { *dst = xstrdup(src); }

// Every text member, for the copy and the release.
char* HEADER::*const TEXT_MEMBERS[] = {
    &HEADER::raw,
    &HEADER::url,
    &HEADER::codings,
    &HEADER::username,
    &HEADER::password,
    &HEADER::method,
    &HEADER::proto,
    &HEADER::host,
    &HEADER::file,
    &HEADER::referer,
    &HEADER::user_agent,
    &HEADER::location,
    &HEADER::content_type,
    &HEADER::content_encoding,
    &HEADER::accept_encoding,
    &HEADER::www_authenticate,
    &HEADER::authorization,
    &HEADER::range,
    &HEADER::proxy_authenticate,
    &HEADER::proxy_authorization,
    &HEADER::host_header,
    &HEADER::mime,
    &HEADER::cache_control,
    &HEADER::expires,
    &HEADER::if_modified_since,
    &HEADER::last_modified,
    &HEADER::warning,
    &HEADER::age,
    &HEADER::x_cache,
    &HEADER::x_forwarded_for,
    &HEADER::via,
    &HEADER::encapsulated,
};

}  // namespace

// ---------------------------------------------------------------------------
// Records

const char* header_status_text(header_status status) {
  switch (status) {
    case HEADER_OK: return "ok";
    case HEADER_EMPTY: return "no header";
    case HEADER_CUT: return "header cut short";
    case HEADER_TOO_LARGE: return "header block too large";
    case HEADER_BAD_LINE: return "malformed header line";
    case HEADER_BAD_URL: return "malformed URL";
    case HEADER_BAD_HOST: return "control character in host or credentials";
    case HEADER_BAD_PORT: return "invalid port";
    case HEADER_BAD_LENGTH: return "invalid Content-Length";
    case HEADER_BAD_ENCODING: return "invalid Transfer-Encoding";
    case HEADER_BAD_VERSION: return "unsupported HTTP version";
  }
  return "unknown";
}

HEADER* header_new() {
  HEADER* h = new HEADER();
  h->code = -1;
  h->keepalive = -1;
  h->proxy_keepalive = -1;
  return h;
}

HEADER* http_header_dup(const HEADER* header) {
  HEADER* h = new HEADER(*header);
  for (char* HEADER::*m : TEXT_MEMBERS)
    text_dup(&(h->*m), header->*m);
  return h;
}

void http_header_free(HEADER* header) {
  if (header == nullptr)
    return;
  for (char* HEADER::*m : TEXT_MEMBERS)
    free(header->*m);
  delete header;
}

namespace {

std::string_view text_of(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// The URL is put together piece by piece, cut at HEADER_URL_MAX bytes:
// every request builds it at least once, and a format's parsing cost more
// than the copying.
void header_complete(HEADER* header) {
  char port[16];
  const auto [port_end, port_error] = std::to_chars(port, port + sizeof port, header->port);
  (void)port_error;
  BoundedText<HEADER_URL_MAX> url;
  for (std::string_view piece :
       {text_of(header->proto), std::string_view("://"), text_of(header->host),
        std::string_view(":"), std::string_view(port, static_cast<size_t>(port_end - port)),
        text_of(header->file)})
    url.add(piece);
  // Completed again after the steps that may change the request: mostly
  // to the same text, which then stays.
  if (header->url != nullptr && url.view() == header->url)
    return;
  free(header->url);
  header->url = xstrndup(url.view().data(), url.view().size());
}

int header_length(const char* text, unsigned max) {
  if (text == nullptr)
    return 0;
  return static_cast<int>(block_length(std::string_view(text, s_strnlen(text, max)), max));
}

int header_type(const char* text, unsigned len) {
  size_t n = len < 5 ? len : 5;
  if (text != nullptr && strncasecmp(text, "HTTP/", n) == 0 && s_strnlen(text, n) == n)
    return HEADER_TYPE_RESPONSE;
  return HEADER_TYPE_ORIGIN;
}

// ---------------------------------------------------------------------------
// Parsers

header_status http_header_list_parse(HEADER* header, std::string_view block) {
  size_t pos = block.find('\n');
  if (pos == std::string_view::npos)
    return HEADER_OK;
  pos++;
  Framing framing;
  while (pos < block.size()) {
    Line line = line_at(block, pos);
    if (line.bad)
      return HEADER_BAD_LINE;
    if (line.text.empty())
      break;
    header_status st = header_line_parse(header, &framing, line.text);
    if (st != HEADER_OK)
      return st;
    pos = line.next;
  }
  connection_named_drop(header);
  return framing_settle(header, framing);
}

bool header_hop_by_hop(const HEADER* header, std::string_view name) {
  return header_hop_by_hop(connection_named(header), name);
}

std::vector<std::string_view> header_connection_named(const HEADER* header) {
  return connection_named(header);
}

bool header_hop_by_hop(const std::vector<std::string_view>& named, std::string_view name) {
  return fixed_hop_by_hop(name) || named_in(named, name);
}

bool header_field_value(const HEADER* header, std::string_view name, std::string* out) {
  for (const KnownHeader& k : KNOWN_HEADERS) {
    if (k.member == nullptr || !iequals(name, k.name))
      continue;
    const char* value = header->*(k.member);
    if (value == nullptr)
      return false;
    *out = trim_ows(value);
    return true;
  }
  const std::list<HTTP_HEADER>& lines =
      (header->flags & HEADER_FLAG_FILTERED) ? header->filtered : header->headers;
  bool present = false;
  for (const HTTP_HEADER& line : lines) {
    if (line.verbatim == 0 || !iequals(line.name, name))
      continue;
    if (present)
      out->append(", ");
    else
      out->clear();
    out->append(trim_ows(line.value));
    present = true;
  }
  return present;
}

HEADER* http_header_parse_request(std::string_view block, header_status* status) {
  HEADER* header = header_new();
  if (block.size() > HEADER_BLOCK_MAX)
    return refuse(header, HEADER_TOO_LARGE, status);
  Line first = line_at(block, 0);
  header_status st = first.bad ? HEADER_BAD_LINE : request_line_parse(header, first.text);
  return block_finish(header, block, st, status);
}

HEADER* http_header_parse_request(const char* block, header_status* status) {
  return http_header_parse_request(std::string_view(block ? block : ""), status);
}

HEADER* http_header_parse_response(std::string_view block, header_status* status) {
  HEADER* header = header_new();
  header->type = HEADER_TYPE_RESPONSE;
  if (block.size() > HEADER_BLOCK_MAX)
    return refuse(header, HEADER_TOO_LARGE, status);
  size_t nl = block.substr(0, HEADER_STATUS_LINE_MAX).find('\n');
  if (nl == std::string_view::npos)
    return refuse(header, HEADER_BAD_LINE, status);
  Line first = line_at(block, 0);
  if (!status_line_like(first.text)) {
    putlog(LOG_DEBUG, "HTTP/0.9 header");
    header->version = 0;
    header->code = 200;
    header->raw = xstrdup(HTTP09_RAW);
    return accept(header, status);
  }
  header_status st = first.bad ? HEADER_BAD_LINE : status_line_parse(header, first.text);
  return block_finish(header, block, st, status);
}

HEADER* http_header_parse_response(const char* block, header_status* status) {
  return http_header_parse_response(std::string_view(block ? block : ""), status);
}

long long chunk_size_parse(std::string_view line) {
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
    line.remove_suffix(2);
  else if (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  size_t digits = 0;
  unsigned long long size = 0;
  while (digits < line.size() && isxdigit(static_cast<unsigned char>(line[digits]))) {
    if (++digits > 16)
      return -1;
    char c = static_cast<char>(tolower(static_cast<unsigned char>(line[digits - 1])));
    size = size * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : c - 'a' + 10);
  }
  if (digits == 0 || size > static_cast<unsigned long long>(LLONG_MAX))
    return -1;
  // chunk-ext = *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] ): white
  // space may only lead into an extension, and no control byte but HTAB may
  // appear in one.
  std::string_view rest = line.substr(digits);
  size_t i = 0;
  while (i < rest.size() && is_ows(rest[i]))
    i++;
  if (i < rest.size() && rest[i] != ';')
    return -1;
  if (i == rest.size() && i != 0)
    return -1;
  for (char c : rest) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f)
      return -1;
  }
  return static_cast<long long>(size);
}

// ---------------------------------------------------------------------------
// Reading a block from a peer

namespace {

constexpr size_t HEADER_BLOCK_START = 1024;

struct BlockReader {
  Socket* in;
  Socket* watched;  // may be null
  bool reading_server;
  time_t start;
  int timeout;
  std::string block;
  header_status status = HEADER_EMPTY;
  // The client pool has just seen input on the socket: the first wait
  // reads without polling again.
  bool input_signalled = false;
};

bool line_buffered(const Socket* s) {
  return s->in_len > 0 && memchr(s->in_buf, '\n', s->in_len) != nullptr;
}

bool tls_pending(const Socket* s) { return s->tls && s->ssl && SSL_pending(s->ssl) > 0; }

enum class Step { GO_ON, DONE, END };

// Takes one whole line already buffered on the socket being read.
Step line_take(BlockReader* r) {
  const char* nl = static_cast<const char*>(memchr(r->in->in_buf, '\n', r->in->in_len));
  size_t len = static_cast<size_t>(nl - r->in->in_buf) + 1;
  // Looked at where it lies and appended from there: a copy of every line
  // of every request would cost an allocation each.
  const std::string_view line(r->in->in_buf, len);
  const bool bad = line.find('\0') != std::string_view::npos;
  const bool blank = line == "\n" || line == "\r\n";
  if (!bad && !blank)
    r->block.append(line);
  r->in->GetLine(nullptr, -1, 0);
  if (bad) {
    r->status = HEADER_BAD_LINE;
    return Step::END;
  }
  if (blank && r->block.empty())
    return Step::GO_ON;
  if (blank) {
    r->block += "\r\n";
    if (r->block.size() > HEADER_BLOCK_MAX) {
      r->status = HEADER_TOO_LARGE;
      return Step::END;
    }
    r->status = HEADER_OK;
    return Step::DONE;
  }
  // Room must stay for the closing blank line.
  if (r->block.size() + 2 > HEADER_BLOCK_MAX) {
    r->status = HEADER_TOO_LARGE;
    return Step::END;
  }
  return Step::GO_ON;
}

// A started line that could never fit is refused without waiting for more.
bool line_too_long(const BlockReader* r) {
  return r->block.size() + static_cast<size_t>(r->in->in_len) + 2 > HEADER_BLOCK_MAX;
}

// The watched socket is read ahead only to keep a pipelined request for
// later and to notice its close; beyond a header block's worth it is left
// unread, so that a peer that keeps sending is not held in memory whole.
short watched_events(const Socket* s) {
  return static_cast<size_t>(s->in_len) < HEADER_BLOCK_MAX ? POLLIN : 0;
}

// The watched socket spoke while we waited: keep its bytes for later.
Step watched_read(BlockReader* r, CONNECTION_T* conn) {
  if (r->watched->Read(nullptr, -1, 0) > 0)
    return Step::GO_ON;
  if (r->reading_server)
    return Step::END;
  // The pooled server went away while the client was still talking; the
  // request will get a new connection.
  delete conn->server;
  conn->server = nullptr;
  r->watched = nullptr;
  return Step::GO_ON;
}

Step wait_once(BlockReader* r, CONNECTION_T* conn) {
  if (line_buffered(r->in))
    return line_take(r);
  if (line_too_long(r)) {
    r->status = HEADER_TOO_LARGE;
    return Step::END;
  }
  if (r->input_signalled) {
    r->input_signalled = false;
    return r->in->Read(nullptr, -1, -1) > 0 ? Step::GO_ON : Step::END;
  }
  long left = r->timeout - static_cast<long>(time(nullptr) - r->start);
  if (left <= 0)
    return Step::END;
  pollfd fds[2] = {{r->in->fd, POLLIN, 0},
                   {r->watched ? r->watched->fd : -1,
                    r->watched ? watched_events(r->watched) : short{0}, 0}};
  int n = tls_pending(r->in) ? 1 : p_poll(fds, r->watched ? 2 : 1, static_cast<int>(left) * 1000);
  if (tls_pending(r->in))
    fds[0].revents = POLLIN;
  if (n < 0) {
    if (errno == EINTR)
      return Step::GO_ON;
    int e = errno;
    putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, poll failed, socket unavailable", e,
           strerror(e), "header_get");
    return Step::END;
  }
  if (fds[0].revents & POLLIN) {
    // The poll above has just found input, so the read-ahead goes straight
    // to the descriptor; a timed one would poll it once more. An error
    // reported with the input ends the block, as that second poll would.
    if ((fds[0].revents & (POLLERR | POLLNVAL)) || r->in->Read(nullptr, -1, -1) <= 0)
      return Step::END;
  } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
    return Step::END;
  }
  if (r->watched != nullptr) {
    if (fds[1].revents & POLLIN)
      return watched_read(r, conn);
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
      return Step::END;
  }
  return Step::GO_ON;
}

}  // namespace

char* header_get(CONNECTION_T* conn, int from, int timeout, header_status* status) {
  BlockReader r;
  r.reading_server = from == 1;
  r.in = r.reading_server ? conn->server : conn->client;
  r.watched = r.reading_server ? conn->client : conn->server;
  r.start = time(nullptr);
  r.timeout = timeout;
  // An ordinary request's block fits without growing it line by line.
  r.block.reserve(HEADER_BLOCK_START);
  Step step = Step::GO_ON;
  if (r.in != nullptr) {
    // Taken here whether or not it is used, so that it never outlives the
    // input it stood for.
    r.input_signalled = r.in->input_signalled;
    r.in->input_signalled = false;
    while (step == Step::GO_ON)
      step = wait_once(&r, conn);
  }
  if (r.status == HEADER_EMPTY && !r.block.empty())
    r.status = HEADER_CUT;
  if (status != nullptr)
    *status = r.status;
  if (r.status != HEADER_OK)
    return nullptr;
  return xstrndup(r.block.data(), r.block.size());
}
