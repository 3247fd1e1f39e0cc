/*
 * Counts events in named groups and renders them as HTML table rows. A set holds groups, a group
 * holds counters under one lock, and each counter spreads its number over shards picked by CPU. An
 * event enters through a statincr function, which counts it in the global set and, where the
 * connection has one, in its rule's set. Fixed counters are reached through slots bound
 * beforehand, mostly without a lock; hosts, users and the like are looked up by name and added as
 * they appear. A set therefore has to be filled in order: groups, counters, limits, then
 * BindSlots.
 */
#include "runtime/stats.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/percpu.h"
#include "runtime/strings.h"

// Microseconds since the epoch: 2 s and 5 us give 2000005. The cast comes before the
// multiplication so that the product is made in 64 bits. This is the wall clock, so a later call
// can return a smaller number when the clock is set back.
int64_t stat_now() {
  struct timeval t;
  gettimeofday(&t, nullptr);
  return int64_t(t.tv_sec) * 1000000 + t.tv_usec;
}

namespace {

// Enough because counts and change times order no other data. A reader may see a new count
// together with the old change time.
constexpr auto kRelaxed = std::memory_order_relaxed;

char* must_dup(const char* text) {
  char* copy = xstrdup(text);
  if (!copy)
    FATAL_ALLOC(strlen(text) + 1);
  return copy;
}

// A group's lock, shared or alone. A thread that already holds the read
// side of RwLock::MAX_HELD other locks (the configuration sections of a
// deep check) cannot count itself in once more; it takes the lock alone
// instead, which excludes more but is just as sound.
class GroupGuard {
 public:
  enum Mode { SHARED, ALONE };
  GroupGuard(RwLock& lock, Mode mode) : lock_(lock) {
    // ALONE starts from EAGAIN, so it takes the same path to write_lock as a reader that was
    // refused for holding too many locks.
    int rc = mode == SHARED ? lock_.read_lock() : EAGAIN;
    if (rc == EAGAIN)
      rc = lock_.write_lock();
    // Fails on EDEADLK: a thread may nest SHARED in SHARED, but not ALONE inside its own SHARED,
    // nor SHARED inside its own ALONE.
    ASSERT(rc == 0);
  }
  // unlock finds out by itself which side the thread holds, so the guard need not remember whether
  // it fell back to the write side.
  ~GroupGuard() { lock_.unlock(); }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;

 private:
  RwLock& lock_;
};

// Whole percent of total, truncated; 0 for an empty or negative total.
int share_percent(uint64_t value, int64_t total) {
  if (total <= 0)
    return 0;
  // The product needs 128 bits, as value * 100 leaves 64 bits once value passes about 1.8e17. 1 of
  // 3 gives 33, 2 of 3 gives 66, so the shares of a table can add up to less than 100.
  return int(static_cast<unsigned __int128>(value) * 100 /
             static_cast<uint64_t>(total));
}

}  // namespace

namespace {

// Asked once and kept, so that the allocation, the slot choice and the loops over the shards agree
// on the number.
unsigned shard_count() {
  static const unsigned count = cpu_slot_count(StatShards::MAX_SHARDS);
  return count;
}

}  // namespace

// One shard is enough to hold the starting time, because Changed takes the latest time over all of
// them.
StatShards::StatShards(int64_t changed) : shards_(new Shard[shard_count()]) {
  shards_[0].changed.store(changed, kRelaxed);
}

StatShards::Shard& StatShards::own() {
  return shards_[cpu_slot(shard_count() - 1)];
}

void StatShards::Add(uint64_t n, int64_t now) {
  Shard& shard = own();
  shard.count.fetch_add(n, kRelaxed);
  shard.changed.store(now, kRelaxed);
}

// A shard may go below zero, as a count taken on one CPU is given back on
// another; the sum of all of them, unsigned, is still the count.
void StatShards::Subtract(uint64_t n, int64_t now) {
  Shard& shard = own();
  shard.count.fetch_sub(n, kRelaxed);
  shard.changed.store(now, kRelaxed);
}

// The shards are read one after the other, not at one moment: a count
// taken back on a shard read after the one that took it would show as
// below zero, which reads as nothing.
uint64_t StatShards::Sum() const {
  // Wraps on purpose: a shard at 2^64 - 1, one below zero, and another at 3 add up to 2.
  uint64_t sum = 0;
  for (unsigned i = 0; i < shard_count(); i++)
    sum += shards_[i].count.load(kRelaxed);
  // A sum with the top bit set is taken as negative, so a count can be shown up to 2^63 - 1.
  return static_cast<int64_t>(sum) < 0 ? 0 : sum;
}

int64_t StatShards::Changed() const {
  int64_t latest = shards_[0].changed.load(kRelaxed);
  for (unsigned i = 1; i < shard_count(); i++)
    latest = std::max(latest, shards_[i].changed.load(kRelaxed));
  return latest;
}

// Puts the whole count into the first shard and clears the others. The stores are separate, so an
// Add running at the same time can be overwritten and a Sum can see a mixture; exact figures need
// other threads kept out.
void StatShards::Set(uint64_t count, int64_t changed) {
  for (unsigned i = 0; i < shard_count(); i++) {
    shards_[i].count.store(i == 0 ? count : 0, kRelaxed);
    shards_[i].changed.store(i == 0 ? changed : 0, kRelaxed);
  }
}

// A new counter counts as changed when it is added, so that in a group that
// evicts the least recently changed counter a counter that has only just
// come in is not the first to go.
StatCounter::StatCounter(std::string counter_name, int counter_flags)
    : flags(counter_flags), name(std::move(counter_name)), counts(stat_now()) {}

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

// Returns heap text that the caller frees. With STAT_CALLBACK masked off, the flags must be
// exactly one format: two formats together match no case, and STAT_TEXT without a text_fn leaves
// the switch, and both end in FATAL.
char* StatCounter::Get() const {
  bool callback = flags & STAT_CALLBACK;
  switch (flags & ~STAT_CALLBACK) {
    case STAT_DECIMAL:
    case STAT_SIZE: {
      uint64_t v = callback && value_fn ? value_fn() : value();
      if (flags & STAT_SIZE) {
        char* text = filesize(v);
        if (!text)
          FATAL_ALLOC(32);
        return text;
      }
      // The largest 64-bit value has 20 digits, so it fits with its terminator.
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

// Refuses flags without a number format, since Get calls a value_fn for those formats alone.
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

// Takes no lock: callers hold the group's lock, and go on holding it while they use the result,
// because an eviction could remove the counter found.
StatCounter* StatGroup::Find(std::string_view counter_name) {
  for (StatCounter& c : counters)
    if (c.name == counter_name)
      return &c;
  return nullptr;
}

// Takes the lock itself. The test for the name and the insertion happen under one hold, so two
// threads adding the same name cannot both succeed.
bool StatGroup::AddLocked(StatCounter counter) {
  GroupGuard guard(lock, GroupGuard::ALONE);
  if (Find(counter.name))
    return false;
  // Comes after the test for a duplicate, so that a refused name costs no other counter its place.
  Prune();
  counters.push_back(std::move(counter));
  return true;
}

// Changes atomics only, which is why the shared lock suffices and many threads can count into one
// counter at once.
void StatGroup::Apply(StatCounter& c, uint64_t n, bool up, int64_t now) {
  if (up)
    c.counts.Add(n, now);
  else
    c.counts.Subtract(n, now);
}

// Includes what evicted counters had reached, so an eviction does not lower the total. Takes no
// lock itself.
int64_t StatGroup::total() const {
  uint64_t sum = evicted_;
  for (const StatCounter& c : counters)
    sum += c.value();
  return static_cast<int64_t>(sum);
}

int64_t StatGroup::changed() const {
  int64_t latest = evicted_changed_;
  for (const StatCounter& c : counters)
    latest = std::max(latest, c.changed());
  return latest;
}

// An unknown name yields 0 and is not added, unlike in CountWith. The result is read after the
// change and may already include what other threads counted.
uint64_t StatGroup::Change(std::string_view counter_name, uint64_t n,
                           bool up) {
  int64_t now = stat_now();
  GroupGuard guard(lock, GroupGuard::SHARED);
  StatCounter* c = Find(counter_name);
  if (!c)
    return 0;
  Apply(*c, n, up, now);
  return c->value();
}

uint64_t StatGroup::Increment(std::string_view counter_name) {
  return Change(counter_name, 1, true);
}

uint64_t StatGroup::Increment(std::string_view counter_name, uint64_t n) {
  return Change(counter_name, n, true);
}

uint64_t StatGroup::Decrement(std::string_view counter_name) {
  return Change(counter_name, 1, false);
}

// A name the group holds is counted under the shared lock; only a new one
// takes the lock alone, and looks again, since another thread may have
// added it in between.
template <typename Then>
uint64_t StatGroup::CountWith(std::string_view counter_name, int64_t now, Then then) {
  {
    // The inner block ends the shared hold before the lock is taken alone. Asking for the write
    // side while still holding the read side would return EDEADLK and fail the guard's assertion.
    GroupGuard counting(lock, GroupGuard::SHARED);
    if (StatCounter* c = Find(counter_name)) {
      Apply(*c, 1, true, now);
      // Runs with the lock still held, so the counter cannot be evicted while it is read.
      return then(*c);
    }
  }
  GroupGuard adding(lock, GroupGuard::ALONE);
  StatCounter* c = Find(counter_name);
  if (!c) {
    // Before the new counter goes in, so that the newcomer cannot be the one chosen and c is not
    // disturbed by the erase.
    Prune();
    c = &counters.emplace_back(std::string(counter_name), STAT_DECIMAL);
  }
  Apply(*c, 1, true, now);
  return then(*c);
}

uint64_t StatGroup::Count(std::string_view counter_name, int64_t now) {
  return CountWith(counter_name, now, [](const StatCounter& c) { return c.value(); });
}

// Returns nothing, which spares each request the walk over all shards that Count needs for its
// result.
void StatGroup::Tally(std::string_view counter_name, int64_t now) {
  CountWith(counter_name, now, [](const StatCounter&) { return uint64_t{0}; });
}

// Takes no lock and evicts nothing at once; the limit shows when the next counter is added.
void StatGroup::Limit(unsigned group_max, int mode) {
  max = group_max;
  prune_mode = mode;
}

// Makes room for one counter; the caller holds the lock alone. A max of 0 means no limit. With a
// max of 10, 8 counters pass and the new one makes 9; at 9 one is evicted first, so the group
// stays at 9. One call removes at most one counter.
void StatGroup::Prune() {
  if (max == 0 || counters.empty() || counters.size() < max - 1)
    return;
  auto chosen = counters.begin();
  for (auto it = counters.begin() + 1; it != counters.end(); ++it) {
    // Mode 1 gives up the smallest count, other modes the counter changed longest ago. On a tie
    // the earlier one in the list stays chosen.
    bool better = prune_mode == 1 ? it->value() < chosen->value()
                                  : it->changed() < chosen->changed();
    if (better)
      chosen = it;
  }
  // The count moves into the group's remainder: evicting a counter at 7 adds 7 here and total()
  // stays the same. If the name comes back, it starts again from zero.
  evicted_ += chosen->value();
  evicted_changed_ = std::max(evicted_changed_, chosen->changed());
  counters.erase(chosen);
}

void StatGroup::Display(Filebuf* out) {
  out->Addf(
      "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
      "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">%s</td></tr>\n",
      name.c_str());
  GroupGuard guard(lock, GroupGuard::SHARED);
  // The shares are taken from the values read here and the total made of
  // them, so that the fixed counters, counted without the lock, still show
  // shares that add up to no more than 100%.
  std::vector<uint64_t> values;
  // Evicted counts belong to the whole: with 30 and 50 listed and 20 evicted, the rows show 30%
  // and 50%.
  uint64_t sum = evicted_;
  if (type == STAT_COUNTED)
    for (const StatCounter& c : counters) {
      values.push_back(c.value());
      sum += values.back();
    }
  const int64_t shown_total = static_cast<int64_t>(sum);
  size_t row = 0;
  for (const StatCounter& c : counters) {
    // Names of hosts, types and users come from requests, so they are converted before they go
    // into the page.
    char* label = string_to_html(c.name.c_str(), HTML_BREAK_NEWLINE);
    out->Addf("<tr class=\"%s\"><td width=\"40%%\">%s</td><td>",
              row % 2 ? "listodd" : "listeven", label);
    free(label);
    if (type == STAT_COUNTED) {
      // Lines up with c because both loops walk the counters in the same order under one hold of
      // the lock.
      uint64_t v = values[row];
      out->Addf("%" PRIu64 " (%d%%)", v, share_percent(v, shown_total));
    } else {
      // Callbacks run while the group's lock is held, and some of them take global.lock. A thread
      // that holds global.lock must therefore not wait for this lock.
      char* text = c.Get();
      out->Add(text, strlen(text));
      free(text);
    }
    out->Addf("</td></tr>\n");
    row++;
  }
  out->Addf("</table></td></tr>\n<tr><td>&nbsp;</td></tr>\n");
}

// A group that exists already is kept with its type and counters, and the result is 0 either way.
// Groups are held by pointer, so their addresses stay valid in the slots while the list grows.
int Stats::AddGroup(std::string group, int type) {
  if (!Find(group))
    groups_.push_back(std::make_unique<StatGroup>(std::move(group), type));
  return 0;
}

// Walks the list without a lock, so the groups have to be in place before other threads count.
StatGroup* Stats::Find(std::string_view group) {
  for (auto& g : groups_)
    if (g->name == group)
      return g.get();
  return nullptr;
}

// False for an unknown group as well as for a counter the group refuses.
bool Stats::AddCounter(std::string_view group, std::string name,
                       int flags) {
  StatGroup* g = Find(group);
  return g && g->Add(std::move(name), flags);
}

bool Stats::AddCounter(std::string_view group, std::string name,
                       StatValueFn fn, int flags) {
  StatGroup* g = Find(group);
  return g && g->Add(std::move(name), fn, flags);
}

bool Stats::AddCounter(std::string_view group, std::string name,
                       StatTextFn fn, int flags) {
  StatGroup* g = Find(group);
  return g && g->Add(std::move(name), fn, flags);
}

uint64_t Stats::Increment(std::string_view group, std::string_view name) {
  StatGroup* g = Find(group);
  return g ? g->Increment(name) : 0;
}

uint64_t Stats::Increment(std::string_view group, std::string_view name,
                          uint64_t n) {
  StatGroup* g = Find(group);
  return g ? g->Increment(name, n) : 0;
}

uint64_t Stats::Decrement(std::string_view group, std::string_view name) {
  StatGroup* g = Find(group);
  return g ? g->Decrement(name) : 0;
}

void Stats::Limit(std::string_view group, unsigned max, int mode) {
  if (StatGroup* g = Find(group))
    g->Limit(max, mode);
}

void Stats::Display(Filebuf* out) {
  for (auto& g : groups_)
    g->Display(out);
}

namespace {

struct SlotNames {
  const char* group;
  const char* counter;  // nullptr: a growing group
};

// In the order of StatSlot.
constexpr SlotNames kSlots[] = {
    {"requests", "HTTP requests"},
    {"requests", "FTP requests"},
    {"requests", "CONNECT requests"},
    {"cache", "hit"},
    {"cache", "miss"},
    {"cache refresh", "hit"},
    {"cache refresh", "miss"},
    {"hosts", nullptr},
    {"mimes", nullptr},
    {"users", nullptr},
    {"ip addresses", nullptr},
};
// Catches a missing or surplus entry, but not two entries in the wrong order.
static_assert(std::size(kSlots) == SLOT_COUNT, "one entry per StatSlot");

}  // namespace

// Resolves names to pointers once, so that counting a fixed event needs no search. A counter is
// bound only in a group without a limit, where Prune removes nothing and the pointer can outlive
// the guard. A limit set afterwards would let Prune evict a counter that a slot still points to.
void Stats::BindSlots() {
  for (int i = 0; i < SLOT_COUNT; i++) {
    Slot& slot = slots_[i];
    // Null where the set lacks the group: a rule's set has no "users", so events for that slot are
    // dropped there.
    slot.group = Find(kSlots[i].group);
    slot.counter = nullptr;
    if (slot.group && kSlots[i].counter && slot.group->max == 0) {
      GroupGuard guard(slot.group->lock, GroupGuard::SHARED);
      slot.counter = slot.group->Find(kSlots[i].counter);
    }
  }
}

// A bound counter is changed directly, without the group's lock. A slot of a growing group, or one
// without a group, is ignored here; growing groups go through Count.
void Stats::Change(StatSlot slot, bool up, int64_t now) {
  const Slot& s = slots_[slot];
  if (s.counter) {
    s.group->Apply(*s.counter, 1, up, now);
  } else if (s.group && kSlots[slot].counter) {
    // A fixed counter in a limited group may be evicted: by name, locked.
    if (up)
      s.group->Increment(kSlots[slot].counter);
    else
      s.group->Decrement(kSlots[slot].counter);
  }
}

void Stats::Count(StatSlot slot, std::string_view name, int64_t now) {
  StatGroup* g = slots_[slot].group;
  if (g && !kSlots[slot].counter)
    g->Tally(name, now);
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
  // The set is destroyed with atomlock still held.
  if (s->Delete())
    delete s;
}

// ---------------------------------------------------------------------------
// The sets and their groups

namespace {

// With both functions null the counter is fed by events; if both were set, stats_fill would take
// value_fn.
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

// These names have to equal those in kSlots. BindSlots compares text, and a name that differs
// leaves the events uncounted without any message.
const std::vector<CounterSpec> kRequests = {
    {"HTTP requests", STAT_DECIMAL, nullptr, nullptr},
    {"FTP requests", STAT_DECIMAL, nullptr, nullptr},
    {"CONNECT requests", STAT_DECIMAL, nullptr, nullptr},
};

const std::vector<CounterSpec> kHitMiss = {
    {"hit", STAT_DECIMAL, nullptr, nullptr},
    {"miss", STAT_DECIMAL, nullptr, nullptr},
};

// Built on the first call from copies of kRequests and kHitMiss, so that call has to come after
// those two are initialised.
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
  // Limits precede BindSlots, which reads them to decide what it may bind. Mode 0 makes Prune drop
  // the counter changed longest ago.
  for (const GroupSpec& g : groups)
    if (g.limited)
      s->Limit(g.name, STAT_LIMIT, 0);
  s->BindSlots();
}

}  // namespace

// Filling a set again keeps its counts, since groups and counters that exist are not replaced.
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

// Null until stats_set_connection_view is called; until then events reach the global set alone and
// addresses are not counted. They are plain pointers, to be set before other threads count.
Stats* (*connection_stats)(CONNECTION_T*) = nullptr;
const char* (*connection_ip)(CONNECTION_T*) = nullptr;

Stats* stats_of(CONNECTION_T* conn) {
  return conn != nullptr && connection_stats != nullptr ? connection_stats(conn) : nullptr;
}

// The rule's set of a connection is the connection's own reference, so it
// stays alive while the connection counts into it. Both sets take the same
// change time.
void count_both(CONNECTION_T* conn, StatSlot slot, bool up) {
  int64_t now = stat_now();
  global.stats.Change(slot, up, now);
  if (Stats* rule = stats_of(conn))
    rule->Change(slot, up, now);
}

// A null name is skipped, while an empty one is counted under the empty name. A null conn limits
// the count to the global set.
void count_property(CONNECTION_T* conn, StatSlot slot, const char* name) {
  if (!name)
    return;
  int64_t now = stat_now();
  global.stats.Count(slot, name, now);
  if (Stats* rule = stats_of(conn))
    rule->Count(slot, name, now);
}

}  // namespace

void stats_set_connection_view(Stats* (*stats_of)(CONNECTION_T*),
                               const char* (*ip_of)(CONNECTION_T*)) {
  connection_stats = stats_of;
  connection_ip = ip_of;
}

void statincr_httprequests(CONNECTION_T* conn) {
  count_both(conn, SLOT_HTTP_REQUESTS, true);
}

void statincr_ftprequests(CONNECTION_T* conn) {
  count_both(conn, SLOT_FTP_REQUESTS, true);
}

void statincr_connectrequests(CONNECTION_T* conn) {
  count_both(conn, SLOT_CONNECT_REQUESTS, true);
}

void statincr_cachehit(CONNECTION_T* conn) {
  count_both(conn, SLOT_CACHE_HIT, true);
}

void statdecr_cachehit(CONNECTION_T* conn) {
  count_both(conn, SLOT_CACHE_HIT, false);
}

void statincr_cachemiss(CONNECTION_T* conn) {
  count_both(conn, SLOT_CACHE_MISS, true);
}

void statincr_cacherefreshhit(CONNECTION_T* conn) {
  count_both(conn, SLOT_REFRESH_HIT, true);
}

void statincr_cacherefreshmiss(CONNECTION_T* conn) {
  count_both(conn, SLOT_REFRESH_MISS, true);
}

void statincr_hosts(CONNECTION_T* conn, const char* host) {
  count_property(conn, SLOT_HOSTS, host);
}

void statincr_mimes(CONNECTION_T* conn, const char* mime) {
  count_property(conn, SLOT_MIMES, mime);
}

// The global set only: no connection hands down a rule's set.
void statincr_users(const char* user) {
  count_property(nullptr, SLOT_USERS, user);
}

void statincr_ipaddresses(CONNECTION_T* conn) {
  // Passes no connection on, so the address goes into the global set alone. A null address is
  // dropped by count_property.
  if (conn != nullptr && connection_ip != nullptr)
    count_property(nullptr, SLOT_IP_ADDRESSES, connection_ip(conn));
}

// ---------------------------------------------------------------------------
// The "system" group's callbacks

namespace {

// The totals are passed by reference so that they are read under the lock
// that rusage_update writes them under.
char* cpu_time_text(const int& sec, const int& usec) {
  struct timeval t;
  {
    // Both parts are copied under one hold, so they belong to the same update; the text is made
    // after the lock is released.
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
  // Read here, under the guard, not when the reference was bound. Going through unsigned keeps a
  // total that has passed INT_MAX from being sign-extended: -1 becomes 4294967295, not 2^64 - 1.
  return uint64_t(unsigned(field));
}

// Loads the figures afresh for the one field asked for, so sizes shown side by side come from
// slightly different moments. A failed load shows as 0.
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
