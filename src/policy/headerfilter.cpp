/*
 * Applies the configured allow, deny and insert entries to the header lines of one request or
 * response. The section rebuilds its three entry lists on update. A filter call takes the read
 * lock, copies the lines that pass into the header's second list, and then appends the inserted
 * ones. A table links header names to record members, so that removing or inserting such a header
 * also changes the member the writer reads. The parsed lines themselves are only read.
 */
#include "policy/headerfilter.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/regexp.h"

HeaderSection* header_section = nullptr;

namespace {

// Positions in the section's global options and, for the SUB_ values, in its subsections; they
// must follow the order in which the configuration declares them.
constexpr size_t OPT_ENABLED = 0;
constexpr size_t OPT_POLICY = 1;
constexpr size_t SUB_ALLOW = 0;
constexpr size_t SUB_DENY = 1;
constexpr size_t SUB_INSERT = 2;

bool name_is(const std::string& name, const char* other) {
  return strcasecmp(name.c_str(), other) == 0;
}

// The headers the parser keeps in a record member, which the writer
// regenerates from that member rather than from the line.
struct MemberHeader {
  const char* name;
  // A pointer to member, so that one routine can free and set whichever field the table names.
  char* HEADER::*member;
};

constexpr MemberHeader MEMBER_HEADERS[] = {
    {"Content-Type", &HEADER::content_type},
    {"Content-Encoding", &HEADER::content_encoding},
    {"Accept-Encoding", &HEADER::accept_encoding},
    {"Location", &HEADER::location},
    {"WWW-Authenticate", &HEADER::www_authenticate},
    {"Authorization", &HEADER::authorization},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate},
    {"Proxy-Authorization", &HEADER::proxy_authorization},
    {"Referer", &HEADER::referer},
    {"User-Agent", &HEADER::user_agent},
    {"Cache-Control", &HEADER::cache_control},
    {"Expires", &HEADER::expires},
    {"If-Modified-Since", &HEADER::if_modified_since},
    {"Last-Modified", &HEADER::last_modified},
    {"Range", &HEADER::range},
    {"X-Cache", &HEADER::x_cache},
    {"Via", &HEADER::via},
    {"Encapsulated", &HEADER::encapsulated},
    {"Age", &HEADER::age},
    {"X-Forwarded-For", &HEADER::x_forwarded_for},
};

// Null means that no member backs the header, as for Cookie, and that only its line matters.
const MemberHeader* member_header(const std::string& name) {
  for (const MemberHeader& m : MEMBER_HEADERS)
    if (name_is(name, m.name))
      return &m;
  return nullptr;
}

// Sets (value non-null) or clears a member; Content-Type carries its MIME
// type along.
void member_set(HEADER* header, const MemberHeader& m, const char* value) {
  // The old text is freed before the new one is copied, so value must not point into the member
  // being replaced.
  char*& member = header->*m.member;
  free(member);
  member = value != nullptr ? xstrdup(value) : nullptr;
  if (m.member != &HEADER::content_type)
    return;
  free(header->mime);
  header->mime = nullptr;
  // "text/html; charset=utf-8" gives the type "text/html"; without a semicolon the whole value is
  // taken.
  if (value != nullptr)
    header->mime = xstrndup(value, strcspn(value, ";"));
}

const char* direction_word(int which) {
  return which == Header::REQUESTS ? "client" : "server";
}

// An empty text yields null, which matches() takes as "do not test". Matching ignores case, as
// header names require.
reg_pattern_t* pattern_compile(const std::string& text) {
  return text.empty() ? nullptr : reg_compile(text.c_str(), REG_FLAG_ICASE);
}

// The result points into the list, so it is valid only while the caller's lock keeps the list from
// being rebuilt.
template <typename List>
const Header* first_match(const List& list, const HTTP_HEADER& line, const StringList& profiles,
                          int which) {
  for (const Header& entry : list)
    if (entry.applies(which, profiles) && entry.matches(line))
      return &entry;
  return nullptr;
}

}  // namespace

std::string header_logged_value(const std::string& name, const std::string& value) {
  for (const char* secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
    if (name_is(name, secret))
      return "*";
  return value;
}

bool header_proxy_owned(const std::string& name) {
  for (const char* own : {"Host", "Content-Length", "Transfer-Encoding", "Connection",
                          "Proxy-Connection", "Keep-Alive", "TE", "Trailers", "Upgrade"})
    if (name_is(name, own))
      return true;
  return false;
}

// ---------------------------------------------------------------------------
// Header

Header::Header(const Item& item) {
  const FieldVector& f = item.fields;
  enabled = f.at(ENABLED).value;
  comment = f.at(COMMENT).text;
  profiles = f.at(PROFILES).list;
  name = f.at(NAME).text;
  value = f.at(VALUE).text;
  directions = f.at(DIRECTIONS).value;
  compile();
}

// The patterns are compiled again rather than shared, since each destructor frees its own and a
// shared pointer would be freed twice.
Header::Header(const Header& other)
    : enabled(other.enabled),
      comment(other.comment),
      profiles(other.profiles),
      name(other.name),
      value(other.value),
      directions(other.directions) {
  compile();
}

Header::~Header() {
  release();
}

// A pattern that does not compile is logged there and left null: the entry
// then does not test that part of a line.
void Header::compile() {
  name_re = pattern_compile(name);
  value_re = pattern_compile(value);
}

void Header::release() {
  for (reg_pattern_t** re : {&name_re, &value_re}) {
    if (*re != nullptr)
      reg_free(*re);
    *re = nullptr;
  }
}

// The direction is a bit test: an entry with directions 3 applies to requests and responses, one
// with 0 to neither.
bool Header::applies(int which, const StringList& have) const {
  return enabled != 0 && (directions & which) != 0 && profile_find(have, profiles);
}

// reg_exec returns 0 on a match. Both tests must hold, so an entry with neither pattern matches
// every line.
bool Header::matches(const HTTP_HEADER& line) const {
  return (name_re == nullptr || reg_exec(name_re, line.name.c_str()) == 0) &&
         (value_re == nullptr || reg_exec(value_re, line.value.c_str()) == 0);
}

// ---------------------------------------------------------------------------
// HeaderSection

HeaderSection::HeaderSection()
    : Section("header-filtering", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      policy(&globals.at(OPT_POLICY).value) {}

// The global is cleared only if it still points here, so destroying another instance leaves the
// live one registered.
HeaderSection::~HeaderSection() {
  if (header_section == this)
    header_section = nullptr;
}

void HeaderSection::update() {
  rules_rebuild(allow_list, SUB_ALLOW);
  rules_rebuild(deny_list, SUB_DENY);
  rules_rebuild(insert_list, SUB_INSERT);
}

// Policy 0 passes a line unless it is denied, and an allow entry overrides the denial. Any other
// policy demands an allow entry, and a denial overrides it. A line matching both lists is thus
// kept under 0 and dropped otherwise; so is a line matching neither.
bool HeaderSection::kept(const HTTP_HEADER& line, const StringList& profiles, int which) const {
  if (*policy == 0)
    return first_match(deny_list, line, profiles, which) == nullptr ||
           first_match(allow_list, line, profiles, which) != nullptr;
  return first_match(allow_list, line, profiles, which) != nullptr &&
         first_match(deny_list, line, profiles, which) == nullptr;
}

void HeaderSection::insert(HEADER* header, const Header& entry, int which) const {
  const char* word = direction_word(which);
  if (header_proxy_owned(entry.name)) {
    putlog(LOG_HEADER, "not added: to %s: %s: the proxy writes this header itself", word,
           entry.name.c_str());
    return;
  }
  // A header kept in a member is written from the member: the inserted
  // value takes its place there, so the header goes out once.
  const MemberHeader* m = member_header(entry.name);
  if (m != nullptr)
    member_set(header, *m, entry.value.c_str());
  // Marked 0 when a member supplies the value and 1 when the line has to carry it itself.
  header->filtered.push_back(HTTP_HEADER{m != nullptr ? 0 : 1, entry.name, entry.value});
  putlog(LOG_HEADER, "added: to %s: %s: %s", word, entry.name.c_str(),
         header_logged_value(entry.name, entry.value).c_str());
}

void HeaderSection::filter_header(HEADER* header, const StringList& profiles, int which) const {
  header->flags |= HEADER_FLAG_FILTERED;
  // Built afresh: a header filtered a second time must not carry the
  // inserted lines twice.
  header->filtered.clear();
  for (const HTTP_HEADER& line : header->headers) {
    // Ownership is tested first, so no deny entry or strict policy can drop a line the proxy
    // needs.
    if (header_proxy_owned(line.name) || kept(line, profiles, which)) {
      header->filtered.push_back(line);
      continue;
    }
    putlog(LOG_HEADER, "removed: from %s: %s: %s", direction_word(which), line.name.c_str(),
           header_logged_value(line.name, line.value).c_str());
    // The writer would regenerate the line from its member.
    if (line.verbatim == 0) {
      const MemberHeader* m = member_header(line.name);
      if (m != nullptr)
        member_set(header, *m, nullptr);
    }
  }
  // Insertion runs last: inserted lines are not tested against the allow and deny lists, and a
  // member cleared by a removal above can be set again. Denying and inserting the same name
  // therefore replaces its value.
  for (const Header& entry : insert_list)
    if (entry.applies(which, profiles) && !entry.name.empty() && !entry.value.empty())
      insert(header, entry, which);
}

// The guard comes before the first read of an option and stays until the end, so an update cannot
// swap the lists during the walk.
int HeaderSection::filter(CONNECTION_T* conn, int which) {
  SectionReadGuard guard(*this);
  if ((conn->bypass & BYPASS_HEADER) != 0 || *enabled == 0)
    return 0;
  HEADER* header = which == Header::REQUESTS ? conn->header : conn->rheader;
  if (header != nullptr)
    filter_header(header, conn->profiles, which);
  return 0;
}
