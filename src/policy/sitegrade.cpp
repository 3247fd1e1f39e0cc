/*
 * Looks up how a request's host scores in named categories and edits the connection's profile list
 * when a score lies in a rule's range. Two processors call check_profiles, the first for rules
 * without a profile list, the second for rules whose list profile_find accepts. For each rule the
 * memory cache is asked first, and DNS only for categories it does not know; answers go back into
 * that cache and, with a hints directory set, to files. Rules are rebuilt in update, so the loops
 * over them run under the section's read lock.
 */
#include "policy/sitegrade.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "config/processors.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "runtime/log.h"
#include "web/interface.h"

SITEGRADE_Section* sitegrade_section = nullptr;
const char SITEGRADE_ZONE[] = "categories.kestrune.invalid";

namespace {

enum SitegradeOption : int {
  OPT_ENABLED = 0,
  OPT_HINTSDIR = 1,
};

enum SitegradeField : int {
  F_ENABLED = 0,
  F_COMMENT = 1,
  F_LOG = 2,
  F_PROFILES = 3,
  F_CATEGORIES = 4,
  F_RANGE = 5,
  F_ADD = 6,
  F_REMOVE = 7,
};

constexpr int SUB_RULES = 0;
enum Pass : int { PASS_FIRST = 0, PASS_SECOND = 1 };

// A bound of a score range: decimal digits after an optional sign, up to
// the first other character; none at all read as 0.
int bound_read(const std::string& text) {
  // strtol saturates on overflow, and the clamp then keeps the cast in range where long is wider
  // than int: "99999999999" reads as INT_MAX.
  long value = strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
}

// A name joined from parts with dots, in room of its own: names are built
// for every category of every rule on each request, and need no heap. One
// that would not fit in Room characters is never looked up nor cached.
template <size_t Room>
class DottedName {
 public:
  // The room for the dot and the part is checked before either is written. On a misfit the text
  // ends after the parts that did fit, so a caller must test fits() before it uses c_str().
  DottedName(std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
      const size_t dot = length_ > 0 ? 1 : 0;
      if (length_ + dot + part.size() > Room) {
        fits_ = false;
        break;
      }
      if (dot != 0)
        text_[length_++] = '.';
      memcpy(text_ + length_, part.data(), part.size());
      length_ += part.size();
    }
    text_[length_] = '\0';
  }
  DottedName(const DottedName&) = delete;
  DottedName& operator=(const DottedName&) = delete;

  bool fits() const { return fits_; }
  const char* c_str() const { return text_; }

 private:
  char text_[Room + 1];
  size_t length_ = 0;
  bool fits_ = true;
};

using QueryName = DottedName<SITEGRADE_NAME_ROOM>;
using AnswerKey = DottedName<SITEGRADE_ANSWER_KEY_ROOM>;

// The cache key of a category: "host.category.zone", or for a category of
// its own zone its query name, "host.zone".
QueryName category_key(const char* host, const std::string& category) {
  if (sitegrade_own_zone(category))
    return {host, std::string_view(category).substr(0, category.size() - 1)};
  return {host, category, SITEGRADE_ZONE};
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules

SitegradeRange::SitegradeRange(const std::string& text) {
  // Splitting at the last dash leaves a leading sign to the lower bound: "-10-20" is -10 to 20. A
  // single "42" means exactly 42, and a reversed "20-10" admits no score.
  const size_t dash = text.rfind('-');
  if (dash == std::string::npos) {
    lo = hi = bound_read(text);
    return;
  }
  lo = bound_read(text.substr(0, dash));
  hi = bound_read(text.substr(dash + 1));
}

// `bounds` is read from the member `range`, which works because `range` is declared before it and
// so initialized first.
SITEGRADE::SITEGRADE(const Item& item)
    : enabled(item.fields.at(F_ENABLED).value),
      comment(item.fields.at(F_COMMENT).text),
      log(item.fields.at(F_LOG).value),
      profiles(item.fields.at(F_PROFILES).list),
      categories(item.fields.at(F_CATEGORIES).list),
      range(item.fields.at(F_RANGE).text),
      bounds(range),
      add(item.fields.at(F_ADD).list),
      remove(item.fields.at(F_REMOVE).list) {}

// A lone "." does not count, since cutting its dot would leave no zone to ask.
bool sitegrade_own_zone(const std::string& category) {
  return category.size() > 1 && category.back() == '.';
}

// ---------------------------------------------------------------------------
// SITEGRADE_Section

SITEGRADE_Section::SITEGRADE_Section()
    : Section("siteGrade", RWLOCK_MODE),
      SitegradeCache(&globals.at(OPT_HINTSDIR).text),
      enabled(&globals.at(OPT_ENABLED).value),
      hintsdir(&globals.at(OPT_HINTSDIR).text) {
  cache_init();
  processors.Add(sitegrade_first, STAGE_AUTH);
  processors.Add(sitegrade_second, STAGE_REQMOD);
}

SITEGRADE_Section::~SITEGRADE_Section() {
  processors.Remove(sitegrade_first);
  processors.Remove(sitegrade_second);
  if (sitegrade_section == this)
    sitegrade_section = nullptr;
}

void SITEGRADE_Section::update() {
  // Clearing first means a disabled section keeps no rules, and the files are not loaded until an
  // update finds it enabled.
  rules.clear();
  if (*enabled == 0)
    return;
  rules_rebuild(rules, SUB_RULES);
  sitegrade_init();
}

void SITEGRADE_Section::check_profiles(CONNECTION_T* conn, int pass) {
  SectionReadGuard guard(*this);
  if (*enabled == 0)
    return;
  const char* host = conn->header->host;
  for (const SITEGRADE& rule : rules) {
    if (rule.enabled == 0)
      continue;
    // The second pass tests the connection's profiles as they stand now, so a rule can react to
    // those an earlier rule has just added or removed.
    const bool taken = pass == PASS_FIRST ? rule.profiles.empty()
                                          : profile_find(conn->profiles, rule.profiles);
    if (taken)
      rule_check(conn, host, rule);
  }
}

void SITEGRADE_Section::rule_check(CONNECTION_T* conn, const char* host, const SITEGRADE& rule) {
  if (rule.categories.empty() || rule.range.empty()) {
    if (rule.log == 1)
      putlog(LOG_ERROR, "sitegrade: malformed entry: category or score range not specified.");
    return;
  }
  const SitegradeRange& range = rule.bounds;
  StringList pending;
  // One cached score in range settles the rule: its other categories are then not looked up, and
  // no DNS question is asked.
  if (cached_check(conn, host, rule, range, pending))
    return;
  StringList fixed_zone;
  for (const std::string& category : pending)
    if (!sitegrade_own_zone(category))
      fixed_zone.push_back(category);
  if (!fixed_zone.empty())
    fixed_zone_check(conn, host, rule, range, fixed_zone);
  for (const std::string& category : pending)
    if (sitegrade_own_zone(category))
      own_zone_check(conn, host, rule, range, category);
}

bool SITEGRADE_Section::cached_check(CONNECTION_T* conn, const char* host, const SITEGRADE& rule,
                                     const SitegradeRange& range, StringList& pending) {
  const bool logged = rule.log == 1;
  for (const std::string& category : rule.categories) {
    if (category.empty()) {
      if (logged)
        putlog(LOG_ERROR, "sitegrade: malformed entry: empty category");
      continue;
    }
    const QueryName key = category_key(host, category);
    if (!key.fits())
      continue;
    const SITEGRADE_CACHE_NODE* cached = sitegrade_cache_search(key.c_str());
    if (cached == nullptr) {
      pending.push_back(category);
      continue;
    }
    // A known score outside the range is not put in `pending`, so it costs no question. With range
    // 50-100, a cached 30 moves on to the next category.
    const bool matches = range.has(cached->score);
    if (logged)
      putlog(LOG_PROFILES, "sitegrade: cache hit! site: %s scored: %d in category: %s, %s",
             host, cached->score, category.c_str(),
             matches ? "matches required range" : "Does Not Match required range");
    if (matches) {
      rule_apply(conn, rule);
      return true;
    }
  }
  return false;
}

void SITEGRADE_Section::fixed_zone_check(CONNECTION_T* conn, const char* host,
                                         const SITEGRADE& rule, const SitegradeRange& range,
                                         const StringList& pending) {
  const QueryName query{host, SITEGRADE_ZONE};
  if (!query.fits())
    return;
  // Every record is cached, also those of categories no rule names; a key
  // already cached keeps its first score.
  const std::vector<MxRecord> records = zone_records(host, rule, query.c_str());
  // The decision uses the score in this answer, not the cached one. The exchange must equal the
  // category exactly, and a category missing from the answer stays unknown to the cache, so a
  // later request asks for it again.
  for (const std::string& category : pending)
    for (const MxRecord& record : records)
      if (record.exchange == category && range.has(record.preference)) {
        rule_apply(conn, rule);
        break;
      }
}

void SITEGRADE_Section::own_zone_check(CONNECTION_T* conn, const char* host,
                                       const SITEGRADE& rule, const SitegradeRange& range,
                                       const std::string& category) {
  const QueryName query = category_key(host, category);
  if (!query.fits())
    return;
  const std::vector<MxRecord> records = zone_records(host, rule, query.c_str());
  if (records.empty())
    return;
  const int score = records.front().preference;
  // zone_records has stored the answers under keys of the category zone; this stores the score
  // under the query name, which is the key cached_check looks for. The update comes first in the
  // condition, so memory is filled even without a hints directory.
  if (update_sitegrade_cache(query.c_str(), score) == 1 && !hintsdir->empty())
    sitegrade_dnstofile_insert(query.c_str(), score);
  if (range.has(score))
    rule_apply(conn, rule);
}

std::vector<MxRecord> SITEGRADE_Section::zone_records(const char* host, const SITEGRADE& rule,
                                                       const char* query) {
  std::vector<MxRecord> records = mx_lookup(query);
  // An empty answer is logged whatever the rule's log setting, and since nothing is cached for it,
  // the next request asks again.
  if (records.empty())
    putlog(LOG_ERROR, "siteGrade: failed to lookup site: %s", host);
  for (const MxRecord& record : records)
    answer_cache(host, rule, record);
  return records;
}

void SITEGRADE_Section::answer_cache(const char* host, const SITEGRADE& rule,
                                     const MxRecord& record) {
  const AnswerKey key{host, record.exchange, SITEGRADE_ZONE};
  if (!key.fits())
    return;
  if (update_sitegrade_cache(key.c_str(), record.preference) != 1 || hintsdir->empty())
    return;
  sitegrade_dnstofile_insert(key.c_str(), record.preference);
  if (rule.log == 1)
    putlog(LOG_PROFILES, "siteGrade: cache updated for: site: %s scored: %d in category: %s",
           host, record.preference, record.exchange.c_str());
}

void SITEGRADE_Section::rule_apply(CONNECTION_T* conn, const SITEGRADE& rule) const {
  const bool logged = rule.log == 1;
  // Additions come before removals, so a name in both lists ends up removed. The check for
  // presence keeps repeated applications from adding duplicates.
  for (const std::string& name : rule.add) {
    if (conn->profiles.has(name))
      continue;
    conn->profiles.push_back(name);
    if (logged)
      conn->profiles.show_p("siteGrade: Added: ", name);
  }
  for (const std::string& name : rule.remove) {
    if (logged)
      conn->profiles.show_p("siteGrade: Removed: ", name);
    conn->profiles.remove(name);
  }
}

// ---------------------------------------------------------------------------
// Processors

namespace {

int sitegrade_pass(CONNECTION_T* conn, int pass) {
  // check_profiles reads conn->header->host without testing the header or the host, so both passes
  // rely on these checks.
  if (sitegrade_section == nullptr || conn->header == nullptr ||
      conn->header->host == nullptr || interface_request(conn))
    return 0;
  sitegrade_section->check_profiles(conn, pass);
  return 0;
}

}  // namespace

int sitegrade_first(CONNECTION_T* conn, Filebuf*) {
  return sitegrade_pass(conn, PASS_FIRST);
}

int sitegrade_second(CONNECTION_T* conn, Filebuf*) {
  return sitegrade_pass(conn, PASS_SECOND);
}
