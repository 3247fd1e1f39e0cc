/*
 * Turns the subject of a request, or the Location of a response, into a new URL with the first
 * rewrite rule that applies. redirect_do takes the read lock, builds the subject and hands it to
 * match, which walks the rules in order and lets Redirect::rewrite test and expand each candidate.
 * The result then replaces the Location, goes out as a 302, or is split into scheme, host, port
 * and path and written into the request. The rule that match returns points into the shared list,
 * which update rebuilds, so it may be used only while that lock is held.
 */
#include "policy/redirect.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/urlcommand.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/regexp.h"
#include "runtime/url.h"

RedirectSection* redirect_section = nullptr;

namespace {

constexpr size_t OPT_ENABLED = 0;
constexpr size_t SUB_RULES = 0;

const char* text_or(const char* s, const char* fallback) {
  return s != nullptr ? s : fallback;
}

// Takes an allocated C string from a helper and hands back its text.
std::string taken(char* s) {
  std::string out(s != nullptr ? s : "");
  free(s);
  return out;
}

std::string decoded(const std::string& s) {
  return taken(url_decode(s.c_str(), s.size()));
}

std::string encoded(const std::string& s) {
  return taken(url_encode(s.c_str(), s.size()));
}

// The old text is freed before the new one is copied, so `value` must own its characters; a
// std::string does, and cannot point into the member.
void text_replace(char** member, const std::string& value) {
  free(*member);
  *member = xstrdup(value.c_str());
}

// "name:port" with a port of 1-65535 digits: the port goes to `port` and
// the name stays in `host`. Anything else stays the host as it is.
void host_port_split(std::string* host, int* port) {
  // The last colon counts: "example.com:8080" becomes host "example.com" and port 8080, while
  // "[::1]" keeps its text because "1]" is not all digits.
  size_t colon = host->rfind(':');
  if (colon == std::string::npos || colon + 1 == host->size())
    return;
  std::string digits = host->substr(colon + 1);
  // At most five digits reach strtol, so the number cannot overflow; 99999 still gets that far and
  // is left to url_port_valid.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return;
  long number = strtol(digits.c_str(), nullptr, 10);
  if (!url_port_valid(number))
    return;
  *port = static_cast<int>(number);
  host->resize(colon);
}

// The subject of a request: its URL without the port, or its path alone
// while an origin-form request has no host yet.
std::string request_subject(const HEADER* request) {
  if (request->host == nullptr)
    return text_or(request->file, "");
  return std::string(text_or(request->proto, "")) + "://" + request->host +
         text_or(request->file, "");
}

// Rewrites the request in place: only scheme, host, path and port change.
void request_rewrite(HEADER* request, const std::string& result, int rule_port) {
  RedirectTarget target = redirect_target_split(result);
  // Must be worked out before the scheme is replaced below, or the two would compare equal every
  // time.
  const bool scheme_changed =
      target.has_scheme && strcasecmp(target.scheme.c_str(), text_or(request->proto, "")) != 0;
  if (target.has_scheme)
    text_replace(&request->proto, target.scheme);
  if (target.has_host)
    text_replace(&request->host, target.host);
  // A result without a scheme or host leaves the request's own in place, but the path is replaced
  // every time: the split supplies "/" when the result has none.
  text_replace(&request->file, target.path);
  // The rule's port wins over one the new URL names; a new scheme without
  // either brings its own default port along.
  int port = rule_port != -1 ? rule_port : target.port;
  if (port != -1) {
    request->port = port;
    // A port named by the rule or the URL no longer counts as the scheme's default, so the flag
    // goes. In the branch below it stays set: a request on its default port moves from http to the
    // https port, while one without the flag keeps its port.
    request->flags &= ~HEADER_FLAG_DEFAULTPORT;
  } else if (scheme_changed && (request->flags & HEADER_FLAG_DEFAULTPORT) != 0 &&
             protocol_port(request->proto) != 0) {
    request->port = protocol_port(request->proto);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers of a rewrite

size_t redirect_path_start(const std::string& result) {
  size_t scheme_end = result.find("://");
  size_t from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  return result.find('/', from);
}

std::string redirect_path_code(const std::string& result, int coding) {
  if ((coding & (Redirect::ENCODE_PATH | Redirect::DECODE_PATH)) == 0)
    return result;
  size_t slash = redirect_path_start(result);
  if (slash == std::string::npos)
    return result;
  std::string rest = result.substr(slash + 1);
  rest = (coding & Redirect::ENCODE_PATH) != 0 ? encoded(rest) : decoded(rest);
  return result.substr(0, slash + 1) + rest;
}

// A line feed becomes "%0a" and a blank "%20". The percent sign passes unchanged, so escapes
// already in the text are not encoded twice.
std::string redirect_controls_encode(const std::string& text) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative, fail the test below and index
    // HEX out of range.
    auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte != 0x7f) {
      out += c;
      continue;
    }
    out += '%';
    out += HEX[byte >> 4];
    out += HEX[byte & 0xf];
  }
  return out;
}

RedirectTarget redirect_target_split(const std::string& result) {
  RedirectTarget target;
  std::string rest = result;
  size_t scheme_end = result.find("://");
  if (scheme_end != std::string::npos) {
    target.has_scheme = true;
    target.scheme = result.substr(0, scheme_end);
    for (char& c : target.scheme)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    rest = result.substr(scheme_end + 3);
  }
  size_t slash = rest.find('/');
  const bool has_path = slash != std::string::npos;
  if (result.empty() || result[0] != '/' || !has_path) {
    target.has_host = true;
    target.host = rest.substr(0, has_path ? slash : std::string::npos);
    for (char& c : target.host)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    host_port_split(&target.host, &target.port);
  }
  target.path = has_path ? rest.substr(slash) : "/";
  return target;
}

std::string redirect_location(const std::string& result, const std::string& labels) {
  if (labels.empty() || (!result.empty() && result[0] == '/'))
    return result;
  size_t scheme_end = result.find("://");
  if (scheme_end == std::string::npos)
    return labels + result;
  return result.substr(0, scheme_end + 3) + labels + result.substr(scheme_end + 3);
}

// ---------------------------------------------------------------------------
// Redirect

Redirect::Redirect(const Item& item) {
  const FieldVector& f = item.fields;
  enabled = f.at(ENABLED).value;
  comment = f.at(COMMENT).text;
  profiles = f.at(PROFILES).list;
  pattern = f.at(PATTERN).text;
  replacement = f.at(REPLACEMENT).text;
  port = f.at(PORT).value;
  send_redirect = f.at(SEND_REDIRECT).value;
  coding = f.at(CODING).value;
  applies_to = f.at(APPLIES_TO).value;
  // A pattern that does not compile is logged there and leaves the rule
  // without one: it never applies.
  if (!pattern.empty())
    re = reg_sub_compile(pattern.c_str(), PATTERN_OPTIONS);
}

// Each object frees its own `re` in the destructor, so copying the pointer would release one
// pattern twice.
Redirect::Redirect(const Redirect& other)
    : enabled(other.enabled),
      comment(other.comment),
      profiles(other.profiles),
      pattern(other.pattern),
      replacement(other.replacement),
      port(other.port),
      send_redirect(other.send_redirect),
      coding(other.coding),
      applies_to(other.applies_to) {
  if (!pattern.empty())
    re = reg_sub_compile(pattern.c_str(), PATTERN_OPTIONS);
}

Redirect::~Redirect() {
  if (re != nullptr)
    reg_sub_free(re);
}

bool Redirect::admits(int mode) const {
  if (applies_to == APPLIES_BOTH)
    return true;
  return mode == MODE_LOCATION ? applies_to == APPLIES_LOCATION : applies_to == APPLIES_REQUEST;
}

bool Redirect::rewrite(const char* subject, VariableMap& variables, std::string* result) const {
  if (re == nullptr)
    return false;
  std::string tested = (coding & MATCH_DECODED) != 0 ? decoded(subject) : subject;
  regmatch_sub_t* found = reg_sub_exec(re, tested.c_str());
  if (found == nullptr)
    return false;
  // The match is needed for the expansion and is freed right after it. Control bytes are encoded
  // last, because decoding the path can turn "%0d%0a" into a raw line break.
  std::string expanded = taken(reg_sub_parse(found, replacement.c_str(), variables));
  reg_sub_match_free(found);
  *result = redirect_controls_encode(redirect_path_code(expanded, coding));
  return true;
}

// ---------------------------------------------------------------------------
// RedirectSection

RedirectSection::RedirectSection()
    : Section("redirect", RWLOCK_MODE), enabled(&globals.at(OPT_ENABLED).value) {}

RedirectSection::~RedirectSection() {
  if (redirect_section == this)
    redirect_section = nullptr;
}

void RedirectSection::update() {
  rules_rebuild(rules, SUB_RULES);
}

const Redirect* RedirectSection::match(CONNECTION_T* conn, int mode, const std::string& subject,
                                       std::string* result) const {
  // The first rule that matches ends the search; its result is not fed to later rules. `result` is
  // written only on a match.
  for (const Redirect& rule : rules) {
    if (rule.enabled == 0 || rule.re == nullptr || !rule.admits(mode) ||
        !profile_find(conn->profiles, rule.profiles))
      continue;
    if (rule.rewrite(subject.c_str(), conn->variables, result))
      return &rule;
  }
  return nullptr;
}

int RedirectSection::redirect_do(CONNECTION_T* conn, int mode) {
  SectionReadGuard guard(*this);
  if ((conn->bypass & BYPASS_REDIRECT) != 0 || *enabled == 0)
    return 0;
  HEADER* header = mode == Redirect::MODE_LOCATION ? conn->rheader : conn->header;
  if (header == nullptr || (mode == Redirect::MODE_LOCATION && header->location == nullptr))
    return 0;
  // A copy, since the rewrite below frees the header strings it was built from and the log lines
  // still print it.
  const std::string subject =
      mode == Redirect::MODE_LOCATION ? std::string(header->location) : request_subject(header);
  std::string result;
  const Redirect* rule = match(conn, mode, subject, &result);
  if (rule == nullptr)
    return 0;

  if (mode == Redirect::MODE_LOCATION) {
    putlog(LOG_REDIRECT, "302 redirect for %s to %s", subject.c_str(), result.c_str());
    text_replace(&header->location, result);
    return 0;
  }
  if (rule->send_redirect == 1) {
    putlog(LOG_REDIRECT, "sent 302 redirect for request for %s to %s", subject.c_str(),
           result.c_str());
    found_send(conn, redirect_location(result, taken(url_command_create(conn->url_command))));
    return 1;
  }
  request_rewrite(header, result, rule->port);
  // The host is still null when an origin-form request was given only a new path, so there is just
  // a path to log.
  if (header->host != nullptr) {
    // A tunnel stays a tunnel; a path-only request that gained a host is
    // now an absolute one.
    if (header->type == HEADER_TYPE_ORIGIN)
      header->type = HEADER_TYPE_ABSOLUTE;
    putlog(LOG_REDIRECT, "request for %s to %s://%s%s", subject.c_str(),
           text_or(header->proto, ""), header->host, text_or(header->file, ""));
  } else {
    putlog(LOG_REDIRECT, "request for %s to %s", subject.c_str(), text_or(header->file, ""));
  }
  return 0;
}
