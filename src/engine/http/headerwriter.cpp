#include "engine/http/headerwriter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/net/transfer.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/strings.h"
#include "runtime/url.h"

header_cookie_filter_fn header_cookie_filter = nullptr;
time_t (*header_cachemap_mtime)(CACHEMAP* object) = nullptr;

namespace {

const char* str(const char* s) { return s != nullptr ? s : ""; }

// Two scans of the whole text: find_first_of looks every byte up in the
// set, one call each, and every header line of every answer is checked.
bool has_line_break(std::string_view s) {
  return !s.empty() && (memchr(s.data(), '\r', s.size()) != nullptr ||
                        memchr(s.data(), '\n', s.size()) != nullptr);
}

bool name_is(std::string_view name, const char* prefix, size_t n) {
  return name.size() >= n && strncasecmp(name.data(), prefix, n) == 0;
}

// Collects one block. A value holding CR or LF would end its line early
// and let whoever chose the value add header lines of their own; such a
// line is dropped, and a start line or Host line that cannot be written
// spoils the whole block.
class Block {
 public:
  // Room for a usual block at once: the text is built on every answer,
  // hits included, and growing it line by line costs an allocation a step.
  Block() { text_.reserve(1024); }
  void start(const std::string& line, bool safe) {
    ok_ = ok_ && safe;
    text_.assign(line).append("\r\n");
  }
  // "name: value", dropped when either holds a line break.
  bool line(std::string_view name, std::string_view value) {
    if (has_line_break(name) || has_line_break(value)) {
      putlog(LOG_SECURITY, "header line %.*s dropped: it holds CR or LF",
             static_cast<int>(name.size() > 64 ? 64 : name.size()), name.data());
      return false;
    }
    text_.append(name).append(": ").append(value).append("\r\n");
    return true;
  }
  void optional(const char* name, const char* value) {
    if (value != nullptr)
      line(name, value);
  }
  void required(const char* name, const std::string& value) { ok_ = line(name, value) && ok_; }
  bool ok() const { return ok_; }
  // Ends the block and hands its text over.
  std::string finish() {
    text_.append("\r\n");
    return std::move(text_);
  }

 private:
  std::string text_;
  bool ok_ = true;
};

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  // Most lines fit here, and then nothing is allocated but the result.
  char small[256];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0)
    FATAL_ALLOC(0);
  if (static_cast<size_t>(n) < sizeof small)
    return std::string(small, static_cast<size_t>(n));
  std::string s(static_cast<size_t>(n), '\0');
  va_start(ap, format);
  vsnprintf(&s[0], s.size() + 1, format, ap);
  va_end(ap);
  return s;
}

bool safe(const char* s) { return s == nullptr || !has_line_break(s); }

std::string encoded(const char* s) {
  char* e = url_encode(s, strlen(s));
  std::string out(e);
  free(e);
  return out;
}

void start_line(Block* b, const HEADER* h, int kind) {
  if (h->type == HEADER_TYPE_RESPONSE) {
    // Joined, not formatted: every answer, hits included, starts so.
    b->start("HTTP/1.1 " + std::to_string(h->code) + " " + code_to_error(h->code), true);
  } else if (kind == HEADER_KIND_ORIGIN) {
    b->start(formatted("%s %s HTTP/1.1", str(h->method), str(h->file)),
             safe(h->method) && safe(h->file));
  } else if (h->type == HEADER_TYPE_CONNECT) {
    b->start(formatted("CONNECT %s:%d HTTP/1.1", str(h->host), h->port), safe(h->host));
  } else if (h->username != nullptr && h->password != nullptr) {
    b->start(formatted("%s %s://%s:%s@%s:%d%s HTTP/1.1", str(h->method), str(h->proto),
                       encoded(h->username).c_str(), encoded(h->password).c_str(),
                       str(h->host), h->port, str(h->file)),
             safe(h->method) && safe(h->proto) && safe(h->host) && safe(h->file));
  } else {
    b->start(formatted("%s %s HTTP/1.1", str(h->method), str(h->url)),
             safe(h->method) && safe(h->url));
  }
}

void cookie_blocked_log(const HEADER* h) {
  if (h->type == HEADER_TYPE_RESPONSE)
    putlog(LOG_COOKIEFILTER, "blocked: incoming from %s", str(h->host));
  else
    putlog(LOG_COOKIEFILTER, "blocked: outgoing to %s", str(h->host));
}

// A Set-Cookie or Cookie line (the prefixes also take Set-Cookie2 and
// Cookie2) goes through the cookie filter. Returns true when the filter
// settled the line (written rebuilt, or dropped).
bool cookie_line(Block* b, const HEADER* h, CONNECTION_T* conn, const HTTP_HEADER& line) {
  if (header_cookie_filter == nullptr)
    return false;
  if (!name_is(line.name, "Set-Cookie", 10) && !name_is(line.name, "Cookie", 6))
    return false;
  int direction = h->type == HEADER_TYPE_RESPONSE ? 0 : 1;
  std::string rebuilt;
  if (header_cookie_filter(direction, conn, line.value, &rebuilt) == 0) {
    cookie_blocked_log(h);
    return true;
  }
  if (rebuilt.empty())
    return false;
  b->line(line.name, rebuilt);
  return true;
}

bool is_transfer_encoding(const HTTP_HEADER& line) {
  return name_is(line.name, "Transfer-Encoding", 17) && line.name.size() == 17;
}

// Transfer-Encoding is never passed through, whoever put the line in the
// list: it must name the framing this proxy sends, which entity_lines
// writes.
void passed_lines(Block* b, const HEADER* h, CONNECTION_T* conn) {
  const std::list<HTTP_HEADER>& lines =
      (h->flags & HEADER_FLAG_FILTERED) ? h->filtered : h->headers;
  for (const HTTP_HEADER& line : lines) {
    if (cookie_line(b, h, conn, line) || line.verbatim == 0 || is_transfer_encoding(line))
      continue;
    b->line(line.name, line.value);
  }
}

// A message never leaves with both a length and transfer codings: the next
// hop could frame it either way. Without a length, the codings the body
// still carries come first and the chunks this proxy sends last; a request
// that goes without chunks has no body to carry codings.
void entity_lines(Block* b, const HEADER* h) {
  if (h->content_type != nullptr && h->content_type[0] != '\0')
    b->line("Content-Type", h->content_type);
  if (h->flags & HEADER_FLAG_LENGTH) {
    b->line("Content-Length", std::to_string(static_cast<unsigned long long>(h->content_length)));
    return;
  }
  std::string codings = h->chunked || h->type == HEADER_TYPE_RESPONSE ? str(h->codings) : "";
  if (h->chunked)
    codings += codings.empty() ? "chunked" : ", chunked";
  if (!codings.empty())
    b->line("Transfer-Encoding", codings);
}

// Only the parent credentials configured for this connection go upstream:
// the client's own Proxy-Authorization was meant for us.
void parent_lines(Block* b, const HEADER* h, const CONNECTION_T* conn) {
  b->line("Proxy-Connection", "keep-alive");
  if (conn != nullptr)
    b->optional("Proxy-Authorization", conn->proxy_authorization);
  b->optional("Cache-Control", h->cache_control);
}

std::string host_value(const HEADER* h) {
  if (h->type != HEADER_TYPE_CONNECT && h->port == protocol_port(h->proto))
    return str(h->host);
  return formatted("%s:%d", str(h->host), h->port);
}

void request_lines(Block* b, const HEADER* h) {
  b->optional("Authorization", h->authorization);
  b->optional("If-Modified-Since", h->if_modified_since);
  b->optional("Referer", h->referer);
  b->optional("User-Agent", h->user_agent);
  b->optional("Range", h->range);
  b->optional("Accept-Encoding", h->accept_encoding);
  b->required("Host", host_value(h));
  b->line("Connection", "keep-alive");
  b->optional("X-Forwarded-For", h->x_forwarded_for);
  b->optional("Via", h->via);
  b->optional("Encapsulated", h->encapsulated);
}

void response_lines(Block* b, const HEADER* h, const CONNECTION_T* conn) {
  b->optional("Cache-Control", h->cache_control);
  b->optional("Expires", h->expires);
  b->optional("Last-Modified", h->last_modified);
  b->optional("Location", h->location);
  b->optional("WWW-Authenticate", h->www_authenticate);
  b->optional("Proxy-Authenticate", h->proxy_authenticate);
  b->optional("Content-Encoding", h->content_encoding);
  const char* keep = conn != nullptr && conn->keepalive_client ? "keep-alive" : "close";
  b->line("Connection", keep);
  b->line("Proxy-Connection", keep);
  b->optional("X-Cache", h->x_cache);
  b->optional("Age", h->age);
  b->optional("Warning", h->warning);
}

// "old, entry" or "entry", cut to HEADER_TRACE_MAX characters.
void trace_append(char** member, std::initializer_list<std::string_view> entry) {
  // Joined in place and copied once: every hit appends its X-Cache entry.
  BoundedText<HEADER_TRACE_MAX> text;
  if (*member != nullptr) {
    text.add(*member);
    text.add(", ");
  }
  for (std::string_view piece : entry)
    text.add(piece);
  free(*member);
  *member = xstrndup(text.view().data(), text.view().size());
}

// "old, entry" or "entry" within HEADER_TRACE_MAX characters, the old part
// cut: a mark that falls off the end would let a request circle for ever.
std::string marked_value(const std::string& old, const std::string& entry) {
  if (old.empty())
    return entry.substr(0, HEADER_TRACE_MAX);
  const size_t room = HEADER_TRACE_MAX > entry.size() + 2 ? HEADER_TRACE_MAX - entry.size() - 2 : 0;
  return old.substr(0, room) + ", " + entry;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Calls f on each comma-separated entry of a Via-like value, trimmed; a
// comma inside a comment (parentheses, with backslash escapes) does not
// split.
template <typename F>
void entries_each(std::string_view value, F f) {
  int depth = 0;
  size_t start = 0;
  for (size_t k = 0; k < value.size(); k++) {
    const char c = value[k];
    if (depth > 0 && c == '\\') {
      k++;
    } else if (c == '(') {
      depth++;
    } else if (c == ')' && depth > 0) {
      depth--;
    } else if (c == ',' && depth == 0) {
      f(trimmed(value.substr(start, k - start)));
      start = k + 1;
    }
  }
  if (start <= value.size())
    f(trimmed(value.substr(start)));
}

const char* received_protocol(const HEADER* h) {
  switch (h->version) {
    case 0:
      return "0.9";
    case 2:
      return "1.1";
    default:
      return "1.0";
  }
}

std::string system_host_name() {
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "localhost";
  return name;
}

}  // namespace

std::string proxy_via_name() {
  if (proxyhost[0] != '\0')
    return proxyhost;
  std::string name = general_section != nullptr ? general_section->hostname_get() : "";
  if (name.empty() || strcasecmp(name.c_str(), "localhost") == 0)
    return system_host_name();
  return name;
}

std::string proxy_mark(const CONNECTION_T* conn) {
  return proxy_via_name() + ":" + std::to_string(conn->port);
}

std::vector<std::string_view> via_received_by(std::string_view value) {
  std::vector<std::string_view> names;
  entries_each(value, [&](std::string_view entry) {
    const size_t gap = entry.find_first_of(" \t");
    if (gap == std::string_view::npos)
      return;
    std::string_view rest = trimmed(entry.substr(gap));
    rest = rest.substr(0, rest.find_first_of(" \t("));
    if (!rest.empty())
      names.push_back(rest);
  });
  return names;
}

bool request_carries_mark(const HEADER* request, std::string_view mark) {
  bool found = false;
  for (const HTTP_HEADER& line : request->headers) {
    if (same_name(line.name, "Via")) {
      for (std::string_view name : via_received_by(line.value))
        found = found || same_name(name, mark);
    } else if (same_name(line.name, LOOP_HEADER)) {
      entries_each(line.value, [&](std::string_view entry) {
        found = found || same_name(entry, mark);
      });
    }
  }
  return found;
}

namespace {

}  // namespace

bool header_text(std::string* out, HEADER* header, CONNECTION_T* conn, int kind) {
  Block b;
  start_line(&b, header, kind);
  passed_lines(&b, header, conn);
  entity_lines(&b, header);
  if (kind == HEADER_KIND_PARENT)
    parent_lines(&b, header, conn);
  if (kind == HEADER_KIND_RESPONSE)
    response_lines(&b, header, conn);
  else
    request_lines(&b, header);
  if (!b.ok()) {
    putlog(LOG_SECURITY, "header not sent: its start line or Host holds CR or LF");
    return false;
  }
  if (out->empty())
    *out = b.finish();
  else
    out->append(b.finish());
  return true;
}

bool header_send_filebuf(Filebuf* out, HEADER* header, CONNECTION_T* conn, int kind) {
  std::string text;
  if (!header_text(&text, header, conn, kind))
    return false;
  out->Add(text.data(), text.size());
  return true;
}

void header_send(HEADER* header, CONNECTION_T* conn, int to, int kind) {
  if (to == 0 && (conn->flags & CONN_NOCLIENT))
    return;
  std::string text;
  if (header_text(&text, header, conn, kind))
    net_send(text.data(), text.size(), conn, to == 1 ? NET_SIDE_SERVER : NET_SIDE_CLIENT);
}

void found_send(CONNECTION_T* conn, const std::string& location) {
  HEADER* response = header_new();
  response->type = HEADER_TYPE_RESPONSE;
  response->version = 2;
  response->code = 302;
  response->flags |= HEADER_FLAG_LENGTH;
  response->content_length = 0;
  response->location = xstrdup(location.c_str());
  header_send(response, conn, NET_SIDE_CLIENT, HEADER_KIND_RESPONSE);
  http_header_free(response);
}

void via_header_update(CONNECTION_T* conn) {
  HEADER* h = conn->header;
  const std::string entry =
      formatted("%s %s (Kestrune %s)", received_protocol(h), proxy_mark(conn).c_str(),
                PRODUCT_VERSION);
  const std::string value = marked_value(str(h->via), entry);
  free(h->via);
  h->via = xstrdup(value.c_str());
}

void loop_header_update(CONNECTION_T* conn) {
  HEADER* h = conn->header;
  std::list<HTTP_HEADER>& lines = (h->flags & HEADER_FLAG_FILTERED) ? h->filtered : h->headers;
  std::string old;
  for (auto it = lines.begin(); it != lines.end();) {
    if (!same_name(it->name, LOOP_HEADER)) {
      ++it;
      continue;
    }
    old += (old.empty() ? "" : ", ") + it->value;
    it = lines.erase(it);
  }
  lines.push_back(HTTP_HEADER{1, LOOP_HEADER, marked_value(old, proxy_mark(conn))});
}

void xcache_header_update(CONNECTION_T* conn, int miss) {
  trace_append(&conn->rheader->x_cache,
               {miss ? "MISS" : "HIT", " from Kestrune ", PRODUCT_VERSION});
}

void conditional_header_time(HEADER* request, time_t mtime) {
  free(request->if_modified_since);
  request->if_modified_since = http_date_format(mtime);
}

void conditional_header_etag(HEADER* request, const std::string& etag) {
  if (etag.empty())
    return;
  auto client_own = [](const HTTP_HEADER& line) {
    return line.name.size() == 13 && strncasecmp(line.name.c_str(), "If-None-Match", 13) == 0;
  };
  request->headers.remove_if(client_own);
  request->filtered.remove_if(client_own);
  HTTP_HEADER line{1, "If-None-Match", etag};
  request->headers.push_back(line);
  if (request->flags & HEADER_FLAG_FILTERED)
    request->filtered.push_back(line);
}

void conditional_header(HEADER* request, CACHEMAP* object) {
  if (header_cachemap_mtime != nullptr)
    conditional_header_time(request, header_cachemap_mtime(object));
}

namespace {

// What tolower gives in the C locale the daemon runs in, without a call per
// byte of every header name of every request.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr size_t HEADER_NAME_ROOM = 64;

}  // namespace

void header_variables(CONNECTION_T* conn, std::string_view prefix,
                      const std::list<HTTP_HEADER>& lines) {
  // One buffer for every line's name: the prefix stays, the rest is
  // rewritten. Room for ordinary names; a longer one grows it. (Room for
  // the longest would be an allocation the allocator's fast path never
  // serves, on every call.)
  std::string key;
  key.reserve(prefix.size() + HEADER_NAME_ROOM);
  key.append(prefix).push_back('[');
  const size_t stem = key.size();
  for (const HTTP_HEADER& line : lines) {
    key.resize(stem);
    const size_t length = std::min(line.name.size(), HEADER_TRACE_MAX);
    for (size_t i = 0; i < length; i++)
      key.push_back(ascii_lower(line.name[i]));
    key.push_back(']');
    conn->variables[key] = line.value;
  }
}
