#include "policy/limits.h"

#include <climits>
#include <ctime>

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/templates.h"
#include "engine/net/socket.h"
#include "runtime/accesslog.h"
#include "runtime/compat.h"
#include "runtime/log.h"
#include "runtime/mem.h"

LimitSection* limit_section = nullptr;

namespace {

constexpr size_t OPT_ENABLED = 0;
constexpr size_t SUB_RULES = 0;

// The time fields of a rule and the members of the bounds they set.
struct TimeBound {
  size_t field;
  unsigned tm_partial::*has;
  int tm_partial::*value;
};

constexpr TimeBound TIME_BOUNDS[] = {
    {Limit::MONTHS, &tm_partial::has_month, &tm_partial::month},
    {Limit::MDAYS, &tm_partial::has_mday, &tm_partial::mday},
    {Limit::WDAYS, &tm_partial::has_wday, &tm_partial::wday},
    {Limit::HOURS, &tm_partial::has_hour, &tm_partial::hour},
    {Limit::MINUTES, &tm_partial::has_min, &tm_partial::min},
};

// A range counts only when it is switched on in the document.
bool range_set(const Field& f) {
  return !f.optional || f.active;
}

unsigned rate_of(uint64_t configured) {
  return configured > UINT_MAX ? UINT_MAX : static_cast<unsigned>(configured);
}

struct tm local_now() {
  time_t now = time(nullptr);
  struct tm broken {};
  p_localtime(now, &broken);
  return broken;
}

// The rate group the walk chose for the request, attached to the client's
// write side once the walk is over.
struct RateChoice {
  unsigned rate = 0;
  const Limit* rule = nullptr;
};

// Narrows the request's allowance to what the rule has left; the variable
// then names the rule's configured limit, for the page that tells of it.
void allowance_narrow(CONNECTION_T* conn, uint64_t* allowance, uint64_t limit, uint64_t used,
                      const char* variable) {
  uint64_t left = Limit::remaining(limit, used, *allowance);
  if (left >= *allowance)
    return;
  conn->variables[variable] = std::to_string(limit);
  *allowance = left;
}

// The rate is settled anew for every request: a group that an earlier
// request on this connection attached goes when no rule of this one sets a
// rate, or a kept-alive connection would stay throttled after its rule's
// time range or profile stopped applying.
void rate_attach(CONNECTION_T* conn, const RateChoice& choice) {
  Socket* client = conn->client;
  if (client == nullptr)
    return;
  if (choice.rule == nullptr) {
    if (client->write_group != nullptr)
      client->SetRate(nullptr, nullptr);
    return;
  }
  if ((choice.rule->options & Limit::SHARED_RATE) != 0) {
    ASSERT(choice.rule->group != nullptr);
    client->SetRate(nullptr, choice.rule->group);
    return;
  }
  // The socket takes its own reference; ours goes at once.
  auto* group = new LimitGroup(choice.rate);
  client->SetRate(nullptr, group);
  limitgroup_unref(group);
}

}  // namespace

// ---------------------------------------------------------------------------
// Limit

Limit::Limit(const Item& item) {
  const FieldVector& f = item.fields;
  enabled = f.at(ENABLED).value;
  comment = f.at(COMMENT).text;
  profiles = f.at(PROFILES).list;
  type = f.at(TYPE).value;
  block_template = f.at(TEMPLATE).text;
  for (const TimeBound& b : TIME_BOUNDS) {
    const Field& range = f.at(b.field);
    if (!range_set(range))
      continue;
    from.*b.has = to.*b.has = 1;
    from.*b.value = range.value;
    to.*b.value = range.value2;
  }
  download_limit = f.at(DOWNLOAD).uvalue;
  upload_limit = f.at(UPLOAD).uvalue;
  max_requests = f.at(REQUESTS).uvalue;
  rate = rate_of(f.at(RATE).uvalue);
  range_mode = f.at(RANGE_MODE).value;
  options = f.at(OPTIONS).value;
  if ((options & SHARED_RATE) != 0)
    group = new LimitGroup(rate);
}

Limit::Limit(const Limit& other)
    : enabled(other.enabled),
      comment(other.comment),
      profiles(other.profiles),
      type(other.type),
      block_template(other.block_template),
      from(other.from),
      to(other.to),
      download_limit(other.download_limit),
      upload_limit(other.upload_limit),
      max_requests(other.max_requests),
      rate(other.rate),
      range_mode(other.range_mode),
      options(other.options),
      downloaded(other.downloaded.load()),
      uploaded(other.uploaded.load()),
      requests(other.requests.load()),
      group(limitgroup_ref(other.group)) {}

Limit::~Limit() {
  // Sockets of connections still under the rule keep the group alive.
  limitgroup_unref(group);
}

bool Limit::in_range(const struct tm& now) const {
  return range_mode != 0 ? in_alltimerange(now, from, to) : in_absolutetimerange(now, from, to);
}

bool Limit::applies(const StringList& have, const struct tm& now) const {
  return enabled != 0 && profile_find(have, profiles) && in_range(now);
}

uint64_t Limit::remaining(uint64_t limit, uint64_t used, uint64_t current) {
  if (limit == 0)
    return current;
  return used >= limit ? 0 : limit - used;
}

// ---------------------------------------------------------------------------
// LimitSection

LimitSection::LimitSection()
    : Section("limits", RWLOCK_MODE), enabled(&globals.at(OPT_ENABLED).value) {}

LimitSection::~LimitSection() {
  if (limit_section == this)
    limit_section = nullptr;
}

void LimitSection::update() {
  rules_rebuild(rules, SUB_RULES);
}

int LimitSection::block(CONNECTION_T* conn, const Limit& rule, bool time_limit) {
  if (time_limit)
    putlog(LOG_LIMITS, "blocked: time limit restrictions");
  conn->variables["FILTER"] = "User Limits";
  conn->variables["LIMIT_TYPE"] = time_limit ? "Time Limits" : "Max Requests";
  const char* fallback = time_limit ? "blocked" : "maxrequests";
  const char* name = rule.block_template.empty() ? fallback : rule.block_template.c_str();
  if (template_section != nullptr)
    template_section->answer(name, conn, 404);
  conn->logentry.filter_name = "limit-section";
  conn->logentry.filtering_reason =
      time_limit ? "time limit restrictions" : "max-requests restrictions";
  return 1;
}

int LimitSection::check_at(CONNECTION_T* conn, const struct tm& now) {
  conn->transferred = 0;
  conn->transfer_limit = TRANSFER_UNLIMITED;
  conn->upload_limit = TRANSFER_UNLIMITED;
  RateChoice choice;
  if ((conn->bypass & BYPASS_LIMITS) != 0 || *enabled == 0) {
    rate_attach(conn, choice);
    return 0;
  }
  bool applied = false;
  for (const Limit& rule : rules) {
    if (!rule.applies(conn->profiles, now))
      continue;
    const bool time_block = rule.type == Limit::TYPE_BLOCK;
    if (time_block || (rule.max_requests != 0 && rule.requests >= rule.max_requests)) {
      // Allowances and the rate of the rules before this one stay.
      rate_attach(conn, choice);
      return block(conn, rule, time_block);
    }
    allowance_narrow(conn, &conn->transfer_limit, rule.download_limit, rule.downloaded,
                     "DOWNLOADLIMIT");
    allowance_narrow(conn, &conn->upload_limit, rule.upload_limit, rule.uploaded, "UPLOADLIMIT");
    if ((rule.options & Limit::COUNT_CACHE) != 0)
      conn->flags |= CONN_LIMITCACHE;
    // A rule without a rate sets none and leaves the others' alone.
    if (rule.rate != 0 && (choice.rate == 0 || rule.rate < choice.rate)) {
      choice.rate = rule.rate;
      choice.rule = &rule;
    }
    applied = true;
  }
  rate_attach(conn, choice);
  if (applied) {
    putlog(LOG_LIMITS, "transfer download limit: %llu", limit_printed(conn->transfer_limit));
    putlog(LOG_LIMITS, "transfer upload limit: %llu", limit_printed(conn->upload_limit));
    if (choice.rate != 0)
      putlog(LOG_LIMITS, "transfer download rate: %u", choice.rate);
  }
  return 0;
}

int LimitSection::check_and_block(CONNECTION_T* conn) {
  struct tm now = local_now();
  SectionReadGuard guard(*this);
  return check_at(conn, now);
}

void LimitSection::count_at(CONNECTION_T* conn, const struct tm& now) {
  if ((conn->bypass & BYPASS_LIMITS) != 0 || *enabled == 0)
    return;
  // A download that went into the cache, or came from the server anyway,
  // is traffic; a pure cache answer is not, unless the rule says so.
  const bool from_server = conn->cachemap == nullptr || (conn->flags & CONN_CACHING) != 0;
  for (Limit& rule : rules) {
    if (!rule.counting() || !rule.applies(conn->profiles, now))
      continue;
    if (rule.download_limit != 0 && (from_server || (rule.options & Limit::COUNT_CACHE) != 0))
      rule.downloaded += conn->transferred;
    if (rule.upload_limit != 0)
      rule.uploaded += conn->content_length;
    if (rule.max_requests != 0)
      rule.requests++;
  }
}

void LimitSection::update(CONNECTION_T* conn) {
  struct tm now = local_now();
  SectionReadGuard guard(*this);
  count_at(conn, now);
}

void LimitSection::reset(const struct tm& now) {
  if (*enabled == 0)
    return;
  for (Limit& rule : rules)
    if (rule.enabled != 0 && !rule.counters_zero() && !rule.in_range(now))
      rule.counters_clear();
}

void LimitSection::reset() {
  struct tm now = local_now();
  SectionWriteGuard guard(*this);
  reset(now);
}

void limits_reset(void*) {
  if (limit_section != nullptr)
    limit_section->reset();
}

LimitAllowances limits_allowances(const CONNECTION_T* conn) {
  return LimitAllowances{conn->transfer_limit, conn->upload_limit};
}

unsigned long long limit_printed(uint64_t allowance) {
  return allowance == TRANSFER_UNLIMITED ? 4294967295ULL
                                         : static_cast<unsigned long long>(allowance);
}
