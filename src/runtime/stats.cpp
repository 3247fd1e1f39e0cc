#include "runtime/stats.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/strings.h"

namespace {

struct timeval now() {
  struct timeval t;
  gettimeofday(&t, nullptr);
  return t;
}

char* must_dup(const char* text) {
  char* copy = xstrdup(text);
  if (!copy)
    FATAL_ALLOC(strlen(text) + 1);
  return copy;
}

// Whole percent of total, truncated; 0 for an empty or negative total.
int share_percent(uint64_t value, int64_t total) {
  if (total <= 0)
    return 0;
  return int(static_cast<unsigned __int128>(value) * 100 /
             static_cast<uint64_t>(total));
}

}  // namespace

// A new counter counts as changed when it is added, so that in a group that
// evicts the least recently changed counter a counter that has only just
// come in is not the first to go.
StatCounter::StatCounter(std::string counter_name, int counter_flags)
    : flags(counter_flags), name(std::move(counter_name)), changed(now()) {}

StatCounter::StatCounter(std::string counter_name, StatValueFn fn,
                         int counter_flags)
    : StatCounter(std::move(counter_name), counter_flags | STAT_CALLBACK) {
  value_fn = fn;
}

StatCounter::StatCounter(std::string counter_name, StatTextFn fn,
                         int counter_flags)
    : StatCounter(std::move(counter_name), counter_flags | STAT_CALLBACK) {
  text_fn = fn;
}

char* StatCounter::Get() const {
  bool callback = flags & STAT_CALLBACK;
  switch (flags & ~STAT_CALLBACK) {
    case STAT_DECIMAL:
    case STAT_SIZE: {
      uint64_t v = callback && value_fn ? value_fn() : value;
      if (flags & STAT_SIZE) {
        char* text = filesize(v);
        if (!text)
          FATAL_ALLOC(32);
        return text;
      }
      char text[32];
      snprintf(text, sizeof text, "%" PRIu64, v);
      return must_dup(text);
    }
    case STAT_TEXT:
      if (callback && text_fn)
        return text_fn();
      break;
  }
  FATAL();
}

StatGroup::StatGroup(std::string group_name, int group_type)
    : type(group_type), name(std::move(group_name)) {}

bool StatGroup::Add(std::string counter_name, int flags) {
  return AddLocked(StatCounter(std::move(counter_name), flags));
}

bool StatGroup::Add(std::string counter_name, StatValueFn fn, int flags) {
  if (!(flags & (STAT_DECIMAL | STAT_SIZE)))
    return false;
  return AddLocked(StatCounter(std::move(counter_name), fn, flags));
}

bool StatGroup::Add(std::string counter_name, StatTextFn fn, int flags) {
  if (!(flags & STAT_TEXT))
    return false;
  return AddLocked(StatCounter(std::move(counter_name), fn, flags));
}

bool StatGroup::AddLocked(StatCounter counter) {
  std::lock_guard<std::mutex> guard(lock);
  for (const StatCounter& c : counters)
    if (c.name == counter.name)
      return false;
  Prune();
  counters.push_back(std::move(counter));
  return true;
}

uint64_t StatGroup::Change(const std::string& counter_name, uint64_t n,
                           bool up) {
  std::lock_guard<std::mutex> guard(lock);
  for (StatCounter& c : counters) {
    if (c.name != counter_name)
      continue;
    if (up) {
      c.value += n;
      total += int64_t(n);
    } else {
      c.value -= n;
      total -= int64_t(n);
    }
    c.changed = now();
    changed = c.changed;
    return c.value;
  }
  return 0;
}

uint64_t StatGroup::Increment(const std::string& counter_name) {
  return Change(counter_name, 1, true);
}

uint64_t StatGroup::Increment(const std::string& counter_name, uint64_t n) {
  return Change(counter_name, n, true);
}

uint64_t StatGroup::Decrement(const std::string& counter_name) {
  return Change(counter_name, 1, false);
}

void StatGroup::Limit(unsigned group_max, int mode) {
  max = group_max;
  prune_mode = mode;
}

void StatGroup::Prune() {
  if (max == 0 || counters.empty() || counters.size() < max - 1)
    return;
  auto chosen = counters.begin();
  for (auto it = counters.begin() + 1; it != counters.end(); ++it) {
    bool better = prune_mode == 1
                      ? it->value < chosen->value
                      : timercmp(&it->changed, &chosen->changed, <);
    if (better)
      chosen = it;
  }
  counters.erase(chosen);
}

void StatGroup::Display(Filebuf* out) {
  out->Addf(
      "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
      "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">%s</td></tr>\n",
      name.c_str());
  std::lock_guard<std::mutex> guard(lock);
  int row = 0;
  for (const StatCounter& c : counters) {
    char* label = string_to_html(c.name.c_str(), HTML_BREAK_NEWLINE);
    out->Addf("<tr class=\"%s\"><td width=\"40%%\">%s</td><td>",
              row++ % 2 ? "listodd" : "listeven", label);
    free(label);
    if (type == STAT_COUNTED) {
      out->Addf("%" PRIu64 " (%d%%)", c.value, share_percent(c.value, total));
    } else {
      char* text = c.Get();
      out->Add(text, strlen(text));
      free(text);
    }
    out->Addf("</td></tr>\n");
  }
  out->Addf("</table></td></tr>\n<tr><td>&nbsp;</td></tr>\n");
}

int Stats::AddGroup(std::string group, int type) {
  if (!Find(group))
    groups_.push_back(std::make_unique<StatGroup>(std::move(group), type));
  return 0;
}

StatGroup* Stats::Find(const std::string& group) {
  for (auto& g : groups_)
    if (g->name == group)
      return g.get();
  return nullptr;
}

bool Stats::AddCounter(const std::string& group, std::string name,
                       int flags) {
  StatGroup* g = Find(group);
  return g && g->Add(std::move(name), flags);
}

bool Stats::AddCounter(const std::string& group, std::string name,
                       StatValueFn fn, int flags) {
  StatGroup* g = Find(group);
  return g && g->Add(std::move(name), fn, flags);
}

bool Stats::AddCounter(const std::string& group, std::string name,
                       StatTextFn fn, int flags) {
  StatGroup* g = Find(group);
  return g && g->Add(std::move(name), fn, flags);
}

uint64_t Stats::Increment(const std::string& group, const std::string& name) {
  StatGroup* g = Find(group);
  return g ? g->Increment(name) : 0;
}

uint64_t Stats::Increment(const std::string& group, const std::string& name,
                          uint64_t n) {
  StatGroup* g = Find(group);
  return g ? g->Increment(name, n) : 0;
}

uint64_t Stats::Decrement(const std::string& group, const std::string& name) {
  StatGroup* g = Find(group);
  return g ? g->Decrement(name) : 0;
}

void Stats::Limit(const std::string& group, unsigned max, int mode) {
  if (StatGroup* g = Find(group))
    g->Limit(max, mode);
}

void Stats::Display(Filebuf* out) {
  for (auto& g : groups_)
    g->Display(out);
}

Stats* stats_ref(Stats* s) {
  if (!s)
    return nullptr;
  MutexGuard guard(atomlock);
  s->New();
  return s;
}

void stats_unref(Stats* s) {
  if (!s)
    return;
  MutexGuard guard(atomlock);
  if (s->Delete())
    delete s;
}

// ---------------------------------------------------------------------------
// The sets and their groups

namespace {

struct CounterSpec {
  const char* name;
  int flags;
  StatValueFn value_fn;
  StatTextFn text_fn;
};

struct GroupSpec {
  const char* name;
  int type;
  bool limited;  // grows with request properties, bounded by STAT_LIMIT
  std::vector<CounterSpec> counters;
};

const std::vector<CounterSpec> kRequests = {
    {"HTTP requests", STAT_DECIMAL, nullptr, nullptr},
    {"FTP requests", STAT_DECIMAL, nullptr, nullptr},
    {"CONNECT requests", STAT_DECIMAL, nullptr, nullptr},
};

const std::vector<CounterSpec> kHitMiss = {
    {"hit", STAT_DECIMAL, nullptr, nullptr},
    {"miss", STAT_DECIMAL, nullptr, nullptr},
};

const std::vector<GroupSpec>& global_groups() {
  static const std::vector<GroupSpec> groups = {
      {"system", STAT_LIST, false,
       {
           {"user time", STAT_TEXT, nullptr, stat_usertime},
           {"system time", STAT_TEXT, nullptr, stat_systime},
           {"memory resident", STAT_SIZE, stat_resident, nullptr},
           {"memory size", STAT_SIZE, stat_size, nullptr},
           {"memory shared", STAT_SIZE, stat_share, nullptr},
           {"minor pagefaults", STAT_DECIMAL, stat_minflt, nullptr},
           {"major pagefaults", STAT_DECIMAL, stat_majflt, nullptr},
       }},
      {"requests", STAT_LIST, false, kRequests},
      {"network", STAT_LIST, false,
       {
           {"successful connections", STAT_DECIMAL, nullptr, nullptr},
           {"failed connections", STAT_DECIMAL, nullptr, nullptr},
           {"DNS failures", STAT_DECIMAL, nullptr, nullptr},
           {"bytes in", STAT_SIZE, nullptr, nullptr},
           {"bytes out", STAT_SIZE, nullptr, nullptr},
           {"ICP queries refused", STAT_DECIMAL, nullptr, nullptr},
       }},
      {"DNS cache", STAT_COUNTED, false, kHitMiss},
      {"cache", STAT_COUNTED, false, kHitMiss},
      {"cache refresh", STAT_COUNTED, false, kHitMiss},
      {"connection pool", STAT_COUNTED, false, kHitMiss},
      {"hosts", STAT_COUNTED, true, {}},
      {"mimes", STAT_COUNTED, true, {}},
      {"users", STAT_COUNTED, true, {}},
      {"ip addresses", STAT_COUNTED, true, {}},
  };
  return groups;
}

const std::vector<GroupSpec>& user_groups() {
  static const std::vector<GroupSpec> groups = {
      {"requests", STAT_LIST, false, kRequests},
      {"cache", STAT_COUNTED, false, kHitMiss},
      {"cache refresh", STAT_COUNTED, false, kHitMiss},
      {"hosts", STAT_COUNTED, true, {}},
      {"mimes", STAT_COUNTED, true, {}},
  };
  return groups;
}

void stats_fill(Stats* s, const std::vector<GroupSpec>& groups) {
  for (const GroupSpec& g : groups) {
    s->AddGroup(g.name, g.type);
    for (const CounterSpec& c : g.counters) {
      if (c.value_fn)
        s->AddCounter(g.name, c.name, c.value_fn, c.flags);
      else if (c.text_fn)
        s->AddCounter(g.name, c.name, c.text_fn, c.flags);
      else
        s->AddCounter(g.name, c.name, c.flags);
    }
  }
  for (const GroupSpec& g : groups)
    if (g.limited)
      s->Limit(g.name, STAT_LIMIT, 0);
}

}  // namespace

void globalstats_fill(Stats* s) { stats_fill(s, global_groups()); }

void globalstats_init() { globalstats_fill(&global.stats); }

Stats* userstats_init() {
  Stats* s = new Stats;
  stats_fill(s, user_groups());
  return s;
}

// ---------------------------------------------------------------------------
// Per-request counting

namespace {

Stats* (*connection_stats)(CONNECTION_T*) = nullptr;
const char* (*connection_ip)(CONNECTION_T*) = nullptr;

Stats* stats_of(CONNECTION_T* conn) {
  return conn != nullptr && connection_stats != nullptr ? connection_stats(conn) : nullptr;
}

// The rule's set of a connection is the connection's own reference, so it
// stays alive while the connection counts into it.
void count_both(CONNECTION_T* conn, const char* group, const char* name,
                bool up) {
  Stats* sets[] = {&global.stats, stats_of(conn)};
  for (Stats* s : sets) {
    if (!s)
      continue;
    if (up)
      s->Increment(group, name);
    else
      s->Decrement(group, name);
  }
}

void count_property(Stats* s, const char* group, const char* name) {
  if (!s || !name)
    return;
  s->AddCounter(group, name, STAT_DECIMAL);
  s->Increment(group, name);
}

}  // namespace

void stats_set_connection_view(Stats* (*stats_of)(CONNECTION_T*),
                               const char* (*ip_of)(CONNECTION_T*)) {
  connection_stats = stats_of;
  connection_ip = ip_of;
}

void statincr_httprequests(CONNECTION_T* conn) {
  count_both(conn, "requests", "HTTP requests", true);
}

void statincr_ftprequests(CONNECTION_T* conn) {
  count_both(conn, "requests", "FTP requests", true);
}

void statincr_connectrequests(CONNECTION_T* conn) {
  count_both(conn, "requests", "CONNECT requests", true);
}

void statincr_cachehit(CONNECTION_T* conn) {
  count_both(conn, "cache", "hit", true);
}

void statdecr_cachehit(CONNECTION_T* conn) {
  count_both(conn, "cache", "hit", false);
}

void statincr_cachemiss(CONNECTION_T* conn) {
  count_both(conn, "cache", "miss", true);
}

void statincr_cacherefreshhit(CONNECTION_T* conn) {
  count_both(conn, "cache refresh", "hit", true);
}

void statincr_cacherefreshmiss(CONNECTION_T* conn) {
  count_both(conn, "cache refresh", "miss", true);
}

void statincr_hosts(CONNECTION_T* conn, const char* host) {
  count_property(&global.stats, "hosts", host);
  count_property(stats_of(conn), "hosts", host);
}

void statincr_mimes(CONNECTION_T* conn, const char* mime) {
  count_property(&global.stats, "mimes", mime);
  count_property(stats_of(conn), "mimes", mime);
}

void statincr_ipaddresses(CONNECTION_T* conn) {
  if (conn != nullptr && connection_ip != nullptr)
    count_property(&global.stats, "ip addresses", connection_ip(conn));
}

// ---------------------------------------------------------------------------
// The "system" group's callbacks

namespace {

// The totals are passed by reference so that they are read under the lock
// that rusage_update writes them under.
char* cpu_time_text(const int& sec, const int& usec) {
  struct timeval t;
  {
    MutexGuard guard(global.lock);
    t.tv_sec = sec;
    t.tv_usec = usec;
  }
  char* text = timeval_to_string(&t);
  if (!text)
    FATAL_ALLOC(64);
  return text;
}

uint64_t global_total(const int& field) {
  MutexGuard guard(global.lock);
  return uint64_t(unsigned(field));
}

uint64_t memory_field(unsigned long statm_t::*field) {
  statm_t m;
  return statm_load(&m) ? m.*field : 0;
}

}  // namespace

char* stat_usertime() {
  return cpu_time_text(global.utime_sec, global.utime_usec);
}

char* stat_systime() {
  return cpu_time_text(global.stime_sec, global.stime_usec);
}

uint64_t stat_resident() { return memory_field(&statm_t::resident); }
uint64_t stat_size() { return memory_field(&statm_t::size); }
uint64_t stat_share() { return memory_field(&statm_t::share); }
uint64_t stat_minflt() { return global_total(global.minflt); }
uint64_t stat_majflt() { return global_total(global.majflt); }

bool statm_load(statm_t* out) { return statm_read(out, pagesize); }
