#include "cache/stored.h"

#include <cctype>
#include <cstring>
#include <strings.h>
#include <vector>

#include "cache/cache.h"
#include "engine/http/header.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

// The request values that a response's Vary names travel in the stored
// header block under a hop-by-hop name, behind this marker. Every build
// drops that name's lines before it sends a header, so a build that does
// not know the record never passes one client's values on to another.
constexpr char VARY_RECORD_FIELD[] = "Keep-Alive";
constexpr std::string_view VARY_RECORD_MARK = "kestrune-vary ";

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Every element of the response's Vary lines, in order, each once (lower
// case); false when one of them is "*".
bool vary_names(const HEADER* response, std::vector<std::string>* names) {
  bool any = false;
  for (const HTTP_HEADER& line : response->headers) {
    if (!iequal(line.name, "Vary"))
      continue;
    cache_control_each(line.value.c_str(), [&](std::string_view item) {
      if (item == "*") {
        any = true;
        return;
      }
      std::string name(item);
      for (char& c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      for (const std::string& known : *names)
        if (known == name)
          return;
      names->push_back(name);
    });
  }
  return !any;
}

bool unreserved(unsigned char c) {
  return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Percent-encodes the value, so that the record's separators and the line
// it travels in hold no byte of it.
void record_value_append(std::string* out, std::string_view value) {
  static const char HEX[] = "0123456789ABCDEF";
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out->push_back(ch);
    } else {
      out->push_back('%');
      out->push_back(HEX[c >> 4]);
      out->push_back(HEX[c & 15]);
    }
  }
}

// One entry of a record: "name" for a field the request did not carry,
// "name=value" for one it did.
void record_entry_append(std::string* out, std::string_view name, const HEADER* request,
                         std::string* scratch) {
  if (!out->empty())
    out->push_back('&');
  out->append(name);
  if (request != nullptr && header_field_value(request, name, scratch)) {
    out->push_back('=');
    record_value_append(out, *scratch);
  }
}

// Calls f(name, entry) on each '&'-separated entry of a record.
template <typename F>
bool record_each(std::string_view record, F f) {
  while (!record.empty()) {
    size_t amp = record.find('&');
    std::string_view entry = record.substr(0, amp);
    record = amp == std::string_view::npos ? std::string_view() : record.substr(amp + 1);
    if (!f(entry.substr(0, entry.find('=')), entry))
      return false;
  }
  return true;
}

// The message's first line as received, with CRLF.
void status_line_copy(const HEADER* message, std::string* out) {
  const char* raw = message->raw != nullptr ? message->raw : "";
  const char* eol = strchr(raw, '\n');
  out->assign(raw, eol != nullptr ? static_cast<size_t>(eol - raw) : strlen(raw));
  if (!out->empty() && out->back() == '\r')
    out->pop_back();
  out->append("\r\n");
}

time_t date_or_past(const char* text) {
  time_t t = 0;
  return http_date_read(trimmed(text), &t) ? t : DATE_UNPARSEABLE;
}

int expires_lines(const HEADER* stored) {
  int n = 0;
  for (const HTTP_HEADER& line : stored->headers)
    n += iequal(line.name, "Expires") ? 1 : 0;
  return n;
}

void cache_control_read(StoredFacts* f, const char* value) {
  cache_control_each(value, [&](std::string_view d) {
    std::string_view arg;
    if (directive_arg(d, "max-age=", &arg))
      f->max_age = directive_number(arg, false);
    else if (directive_arg(d, "s-maxage=", &arg))
      f->s_maxage = directive_number(arg, false);
    else if (directive_is(d, "must-revalidate"))
      f->must_revalidate = true;
    else if (directive_is(d, "proxy-revalidate"))
      f->proxy_revalidate = true;
    else if (directive_is(d, "no-cache") || directive_is(d, "no-store"))
      f->no_cache = true;
  });
}

// The received Age: a non-negative number of seconds; anything else is
// no Age at all (RFC 9111 section 5.1).
int64_t age_read(const char* value) {
  std::string_view v = trimmed(value);
  if (v.empty())
    return 0;
  for (char c : v)
    if (c < '0' || c > '9')
      return 0;
  return directive_number(v, false);
}

void vary_read(StoredFacts* f, const HEADER* stored) {
  std::vector<std::string> names;
  f->vary_any = !vary_names(stored, &names);
  f->varies = f->vary_any || !names.empty();
  for (const HTTP_HEADER& line : stored->headers) {
    if (iequal(line.name, VARY_RECORD_FIELD) &&
        std::string_view(line.value).substr(0, VARY_RECORD_MARK.size()) == VARY_RECORD_MARK) {
      f->vary_record = line.value.substr(VARY_RECORD_MARK.size());
    }
  }
}

}  // namespace

bool directive_is(std::string_view directive, std::string_view name) {
  return iequal(directive, name);
}

bool directive_arg(std::string_view directive, std::string_view prefix, std::string_view* arg) {
  if (directive.size() < prefix.size() ||
      strncasecmp(directive.data(), prefix.data(), prefix.size()) != 0)
    return false;
  *arg = directive.substr(prefix.size());
  return true;
}

int64_t directive_number(std::string_view s, bool sign_allowed) {
  bool negative = false;
  if (sign_allowed && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      break;
    int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) {
      value = INT64_MAX;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

StoredFacts stored_facts_read(const HEADER* stored) {
  StoredFacts f;
  if (stored == nullptr)
    return f;
  if (stored->expires != nullptr) {
    putlog(LOG_DEBUG, "cache: file expires header: %s", stored->expires);
    // Two Expires lines contradict each other, or one repeats the other;
    // either way no single time can be taken from them.
    f.expires = expires_lines(stored) > 1 ? DATE_UNPARSEABLE : date_or_past(stored->expires);
  }
  if (stored->last_modified != nullptr) {
    putlog(LOG_DEBUG, "cache: file last-modified header: %s", stored->last_modified);
    f.lastmodified = date_or_past(stored->last_modified);
  }
  if (stored->cache_control != nullptr) {
    putlog(LOG_DEBUG, "cache: file cache-control header: %s", stored->cache_control);
    cache_control_read(&f, stored->cache_control);
  }
  if (stored->age != nullptr)
    f.age = age_read(stored->age);
  vary_read(&f, stored);
  return f;
}

bool stored_header_text(const HEADER* response, const HEADER* request, std::string* out) {
  std::vector<std::string> names;
  if (!vary_names(response, &names) || (!names.empty() && request == nullptr))
    return false;
  status_line_copy(response, out);
  const std::vector<std::string_view> hop = header_connection_named(response);
  for (const HTTP_HEADER& line : response->headers) {
    if (header_hop_by_hop(hop, line.name))
      continue;
    out->append(line.name).append(": ").append(line.value).append("\r\n");
  }
  if (!names.empty()) {
    std::string record;
    std::string scratch;
    for (const std::string& name : names)
      record_entry_append(&record, name, request, &scratch);
    out->append(VARY_RECORD_FIELD).append(": ");
    out->append(VARY_RECORD_MARK).append(record).append("\r\n");
  }
  out->append("\r\n");
  return true;
}

std::string stored_header_updated(const HEADER* stored, const HEADER* fresh) {
  const std::vector<std::string_view> hop = header_connection_named(fresh);
  auto updatable = [&](const HTTP_HEADER& line) {
    return !header_hop_by_hop(hop, line.name) && !iequal(line.name, "Content-Length") &&
           !iequal(line.name, "Transfer-Encoding");
  };
  auto replaced = [&](std::string_view name) {
    if (iequal(name, "Age"))
      return true;
    for (const HTTP_HEADER& line : fresh->headers)
      if (iequal(line.name, name) && updatable(line))
        return true;
    return false;
  };
  std::string out;
  status_line_copy(stored, &out);
  auto line_append = [&](const HTTP_HEADER& line) {
    out.append(line.name).append(": ").append(line.value).append("\r\n");
  };
  for (const HTTP_HEADER& line : stored->headers)
    if (!replaced(line.name))
      line_append(line);
  for (const HTTP_HEADER& line : fresh->headers)
    if (updatable(line))
      line_append(line);
  out.append("\r\n");
  return out;
}

bool vary_matches(const StoredFacts& facts, const HEADER* request) {
  if (!facts.varies)
    return true;
  if (facts.vary_any || facts.vary_record.empty() || request == nullptr)
    return false;
  // The request's own entry is built field by field into one buffer and
  // compared with the stored one, so a hit allocates nothing once the
  // buffers have grown.
  thread_local std::string mine;
  thread_local std::string scratch;
  return record_each(facts.vary_record, [&](std::string_view name, std::string_view entry) {
    mine.clear();
    record_entry_append(&mine, name, request, &scratch);
    return mine == entry;
  });
}
