/*
 * Turns configured rules into changes to a request's list of profile names. ProfileSection::update
 * builds one Profile per configured item, and each Profile compiles its patterns once so that
 * later matching only executes them. ProfileSection::apply then walks the rules in order, asks
 * Profile::matches whether the request's facts meet every condition, and edits the caller's list
 * in place. Because that same list feeds the next rule's test, rule order affects the result. The
 * rules are shared state, which apply_guarded reads under the section's read lock.
 */
#include "config/profiles.h"

#include <string_view>

#include "runtime/log.h"
#include "runtime/regexp.h"

ProfileSection* profile_section = nullptr;

// The first entry of want whose name is in have decides, so order matters: with have holding a and
// b, the list a, !b gives true but !b, a gives false. When no entry is in have, one negated entry
// is enough to pass: with have empty, a, !b gives true and a alone gives false.
bool profile_find(const StringList& have, const StringList& want) {
  if (want.empty())
    return true;
  bool any_negated = false;
  for (const std::string& entry : want) {
    std::string_view name(entry);
    const bool negated = !name.empty() && name.front() == '!';
    if (negated)
      name.remove_prefix(1);
    any_negated = any_negated || negated;
    if (have.has(std::string(name)))
      return !negated;
  }
  return any_negated;
}

namespace {

// Positions of a rule's fields, as the section-definition document numbers
// them.
enum ProfileField : int {
  F_ENABLED = 0,
  F_COMMENT = 1,
  F_LOG = 2,
  F_REQUIRED = 3,
  F_SCHEME = 4,
  F_HOST = 5,
  F_PATH = 6,
  F_CONTENT_TYPE = 7,
  F_PORTS = 8,
  F_URL_COMMANDS = 9,
  F_PROXY_HOST = 10,
  F_REQUEST_HEADER = 11,
  F_RESPONSE_HEADER = 12,
  F_MONTHS = 13,
  F_MDAYS = 14,
  F_WDAYS = 15,
  F_HOURS = 16,
  F_MINUTES = 17,
  F_TIME_MODE = 18,
  F_ADD = 19,
  F_REMOVE = 20,
};

// The time fields and the members of the bounds they set.
struct TimeBound {
  int field;
  unsigned tm_partial::*has;
  int tm_partial::*value;
};

// The Profile constructor loops over this table, so a further time field needs a row here and no
// new branch there.
constexpr TimeBound TIME_BOUNDS[] = {
    {F_MONTHS, &tm_partial::has_month, &tm_partial::month},
    {F_MDAYS, &tm_partial::has_mday, &tm_partial::mday},
    {F_WDAYS, &tm_partial::has_wday, &tm_partial::wday},
    {F_HOURS, &tm_partial::has_hour, &tm_partial::hour},
    {F_MINUTES, &tm_partial::has_min, &tm_partial::min},
};

// A range counts only when it is switched on in the document.
bool range_set(const Field& f) {
  return !f.optional || f.active;
}

// Null stands for "no condition" in pattern_holds, so an empty text is never handed to the
// compiler. Matching ignores case.
reg_pattern_t* pattern_compile(const std::string& text) {
  return text.empty() ? nullptr : reg_compile(text.c_str(), REG_FLAG_ICASE);
}

// An absent pattern is no condition; a present one needs a text to match.
bool pattern_holds(const std::string& text, const reg_pattern_t* re, const char* subject) {
  if (text.empty() || re == nullptr)
    return true;
  return subject != nullptr && reg_exec(re, subject) == 0;
}

// One shared name is enough. Null entries are skipped, and a request without commands gives false.
bool any_command_named(const std::vector<const char*>& commands, const StringList& names) {
  for (const char* name : commands)
    if (name != nullptr && names.has(name))
      return true;
  return false;
}

}  // namespace

Profile::Profile(const Item& item) {
  // Each position must agree with the member read from it, since a Field keeps its text, list and
  // numbers in separate members and reading the wrong one raises no error.
  const FieldVector& f = item.fields;
  enabled = f[F_ENABLED].value;
  comment = f[F_COMMENT].text;
  log = f[F_LOG].value;
  required = f[F_REQUIRED].list;
  scheme = f[F_SCHEME].text;
  host = f[F_HOST].text;
  path = f[F_PATH].text;
  content_type = f[F_CONTENT_TYPE].text;
  ports = f[F_PORTS].portrange;
  url_commands = f[F_URL_COMMANDS].list;
  proxy_host = f[F_PROXY_HOST].text;
  request_header = f[F_REQUEST_HEADER].text;
  response_header = f[F_RESPONSE_HEADER].text;
  for (const TimeBound& b : TIME_BOUNDS) {
    const Field& range = f[b.field];
    if (!range_set(range))
      continue;
    // Both ends are flagged together, so a bound is never half set. A field with value 8 and
    // value2 17 gives from 8 and to 17; a field that is switched off sets neither.
    from.*b.has = to.*b.has = 1;
    from.*b.value = range.value;
    to.*b.value = range.value2;
  }
  time_mode = f[F_TIME_MODE].value;
  add = f[F_ADD].list;
  remove = f[F_REMOVE].list;
  // Must come last, as it reads the pattern texts assigned above.
  compile();
}

// The compiled patterns are not copied but built anew from the texts, because each Profile frees
// its own; sharing the pointers would free them twice.
Profile::Profile(const Profile& other)
    : enabled(other.enabled),
      comment(other.comment),
      log(other.log),
      required(other.required),
      scheme(other.scheme),
      host(other.host),
      path(other.path),
      content_type(other.content_type),
      ports(other.ports),
      url_commands(other.url_commands),
      proxy_host(other.proxy_host),
      request_header(other.request_header),
      response_header(other.response_header),
      from(other.from),
      to(other.to),
      time_mode(other.time_mode),
      add(other.add),
      remove(other.remove) {
  compile();
}

Profile::~Profile() {
  release();
}

// Overwrites the pointers without freeing them, so it may run only on an object that holds no
// compiled patterns.
void Profile::compile() {
  scheme_re = pattern_compile(scheme);
  host_re = pattern_compile(host);
  path_re = pattern_compile(path);
  content_type_re = pattern_compile(content_type);
  proxy_host_re = pattern_compile(proxy_host);
  request_header_re = pattern_compile(request_header);
  response_header_re = pattern_compile(response_header);
}

void Profile::release() {
  for (reg_pattern_t** re : {&scheme_re, &host_re, &path_re, &content_type_re, &proxy_host_re,
                             &request_header_re, &response_header_re}) {
    if (*re != nullptr)
      reg_free(*re);
    *re = nullptr;
  }
}

bool Profile::time_matches(const struct tm& now) const {
  return time_mode != 0 ? in_alltimerange(now, from, to) : in_absolutetimerange(now, from, to);
}

// Every condition must hold, and the first that does not ends the test. A condition left empty in
// the rule passes.
bool Profile::matches(const ProfileFacts& facts) const {
  static const StringList NO_PROFILES;
  const StringList& have = facts.profiles != nullptr ? *facts.profiles : NO_PROFILES;
  if (enabled == 0 || !profile_find(have, required) || !ports.has(facts.port))
    return false;
  // The response conditions hold only once a response exists; a pattern
  // that did not compile is no condition at all, even before then.
  if (content_type_re != nullptr && !facts.has_response)
    return false;
  if (!pattern_holds(content_type, content_type_re, facts.content_type))
    return false;
  if (!pattern_holds(request_header, request_header_re, facts.request_raw))
    return false;
  if (response_header_re != nullptr && !facts.has_response)
    return false;
  if (!pattern_holds(response_header, response_header_re, facts.response_raw))
    return false;
  if (!pattern_holds(scheme, scheme_re, facts.scheme) ||
      !pattern_holds(host, host_re, facts.host) || !pattern_holds(path, path_re, facts.path))
    return false;
  if (!url_commands.empty() && !any_command_named(facts.url_commands, url_commands))
    return false;
  // This subject is a string and never null, so an empty proxy host is still run against the
  // pattern.
  if (!pattern_holds(proxy_host, proxy_host_re, facts.proxy_host.c_str()))
    return false;
  return time_matches(facts.now);
}

ProfileSection::ProfileSection() : Section("profiles", RWLOCK_MODE) {}

void ProfileSection::update() {
  // Rules are rebuilt from scratch, so with no subsection the list ends up empty and apply changes
  // nothing.
  rules.clear();
  if (subsections.empty())
    return;
  for (const Item& item : subsections.front().items)
    rules.emplace_back(item);
}

std::string ProfileSection::apply(const ProfileFacts& facts, StringList& profiles) const {
  for (const Profile& rule : rules) {
    // The copy lets the const facts point at the live list: if the first rule adds a name, a
    // second rule requiring it matches in the same pass, while the reverse order would not.
    ProfileFacts seen = facts;
    seen.profiles = &profiles;
    if (!rule.matches(seen))
      continue;
    // Additions come before removals, so a name in both lists of one rule ends up removed.
    for (const std::string& name : rule.add) {
      if (profiles.has(name))
        continue;
      profiles.push_back(name);
      if (rule.log == 1)
        profiles.show_p("Added", name);
    }
    for (const std::string& name : rule.remove) {
      if (rule.log == 1)
        profiles.show_p("Removed", name);
      profiles.remove(name);
    }
  }
  // The result names the whole list, including profiles the caller passed in, not just those added
  // here.
  std::string joined;
  for (const std::string& name : profiles)
    joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

std::string ProfileSection::apply_guarded(const ProfileFacts& facts, StringList& profiles) {
  // Held until apply has returned, since apply takes no lock of its own while it walks the rules.
  SectionReadGuard guard(*this);
  return apply(facts, profiles);
}
