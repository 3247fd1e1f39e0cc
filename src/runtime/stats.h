// Statistics: named groups of named counters, one global set (the "/stats"
// page) and one set per access rule (the "/userstats" page).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compat.h"
#include "runtime/perflog.h"
#include "runtime/rwlock.h"

class Filebuf;
struct CONNECTION_T;

// Display bits of a counter.
enum : int {
  STAT_DECIMAL = 1,   // the value as an unsigned decimal
  STAT_SIZE = 2,      // the value as a size ("1.5 KB")
  STAT_TEXT = 4,      // the text the callback returns
  STAT_CALLBACK = 8,  // the value or text comes from the callback
};

// Group types.
enum : int {
  STAT_LIST = 0,     // a list of values
  STAT_COUNTED = 1,  // each value with its share of the group's total
};

// The limit of the groups that grow with request properties; a group evicts
// before adding when it holds max - 1 counters, so it keeps at most 99.
constexpr unsigned STAT_LIMIT = 100;

using StatValueFn = uint64_t (*)();
using StatTextFn = char* (*)();

// The current time in microseconds since the epoch, the unit of the change
// times. A caller that counts in two sets reads it once for both.
int64_t stat_now();

// A count and the time of its last change, kept in shards by CPU, each on
// a cache line of its own: every core counts the requests it serves, and a
// single shared word would move from core to core with every count. A
// change touches only the shard of the CPU it runs on; reading sums the
// shards and takes the latest change time, so it is for displays and
// evictions, not for counting. The shards are atomic, so that counting needs
// at most its group's shared lock (none for the fixed counters, see
// StatSlot).
class StatShards {
 public:
  explicit StatShards(int64_t changed = 0);
  StatShards(StatShards&& other) noexcept = default;
  StatShards& operator=(StatShards&& other) noexcept = default;

  void Add(uint64_t n, int64_t now);
  void Subtract(uint64_t n, int64_t now);
  uint64_t Sum() const;
  int64_t Changed() const;
  // Sets the count and the change time; nothing may count meanwhile.
  void Set(uint64_t count, int64_t changed);

  // At most this many shards, one per CPU below it: a larger machine shares
  // them, which still spreads its counting that many ways.
  static constexpr unsigned MAX_SHARDS = 8;

 private:
  struct alignas(64) Shard {
    std::atomic<uint64_t> count{0};
    std::atomic<int64_t> changed{0};
  };
  Shard& own();

  std::unique_ptr<Shard[]> shards_;
};

// The lock of a counter's group guards which counters the group holds; the
// count itself is in shards.
class StatCounter {
 public:
  StatCounter(std::string name, int flags);
  StatCounter(std::string name, StatValueFn fn, int flags);
  StatCounter(std::string name, StatTextFn fn, int flags);
  // Moved only under the group's lock, when an eviction closes the gap;
  // nothing counts a counter of a limited group without that lock.
  StatCounter(StatCounter&& other) noexcept = default;
  StatCounter& operator=(StatCounter&& other) noexcept = default;

  // The display text, a heap string the caller frees.
  char* Get() const;
  uint64_t value() const { return counts.Sum(); }
  // The last increment or decrement, in microseconds since the epoch.
  int64_t changed() const { return counts.Changed(); }

  int flags;
  std::string name;
  StatValueFn value_fn = nullptr;
  StatTextFn text_fn = nullptr;
  StatShards counts;
};

class StatGroup {
 public:
  StatGroup(std::string name, int type);
  StatGroup(const StatGroup&) = delete;
  StatGroup& operator=(const StatGroup&) = delete;

  // False when the name exists or the flags do not suit the form (a value
  // callback needs STAT_DECIMAL or STAT_SIZE, a text callback STAT_TEXT).
  bool Add(std::string name, int flags);
  bool Add(std::string name, StatValueFn fn, int flags);
  bool Add(std::string name, StatTextFn fn, int flags);
  // The counter's new value; 0 and nothing created when no counter has the
  // name.
  uint64_t Increment(std::string_view name);
  uint64_t Increment(std::string_view name, uint64_t n);
  uint64_t Decrement(std::string_view name);
  // Adds the counter (STAT_DECIMAL) when missing, evicting as Add does, and
  // increments it; one pass under the shared lock when the name is held.
  // The counter's new value. `now` is stat_now().
  uint64_t Count(std::string_view name, int64_t now);
  // Count without the new value, which would read every CPU's shard: for
  // the counting of every request.
  void Tally(std::string_view name, int64_t now);
  // Changes a counter this group holds by n without taking `lock`: only for
  // a counter that cannot be evicted (a group without a limit).
  void Apply(StatCounter& counter, uint64_t n, bool up, int64_t now);
  void Limit(unsigned max, int mode);
  // The counter of that exact name, or nullptr; the caller holds `lock`.
  StatCounter* Find(std::string_view name);
  // Evicts one counter when the group is full; the caller holds `lock`
  // alone.
  void Prune();
  // Appends the group's table rows; takes `lock`.
  void Display(Filebuf* out);

  // The counters' values with the counts of evicted counters: summed when
  // read, so that counting changes one count, not a group total as well.
  // The caller holds `lock`, or nothing counts or evicts meanwhile.
  int64_t total() const;
  // The last change of any counter, evicted or not, in microseconds since
  // the epoch; read as total is.
  int64_t changed() const;

  int type;
  std::string name;
  unsigned max = 0;    // 0: no limit
  int prune_mode = 0;  // 1: evict the smallest value; else the oldest change
  // A deque, so that appending never moves the counters that per-request
  // counting holds on to.
  std::deque<StatCounter> counters;
  // Shared while counting and displaying, which change and read only the
  // atomics; held alone to add or evict, so no counter moves under a reader.
  // Every request counts in the growing groups from every core: a lock
  // whose readers write one shared word would move that word's line from
  // core to core on every count (see RwLock).
  RwLock lock;

 private:
  bool AddLocked(StatCounter counter);
  // What the evicted counters counted, and their last change; changed with
  // `lock` held alone.
  uint64_t evicted_ = 0;
  int64_t evicted_changed_ = 0;
  // Count's work: the counter counted, under `lock` shared or alone. The
  // caller may read it only while it holds the lock.
  template <typename Then>
  uint64_t CountWith(std::string_view name, int64_t now, Then then);
  uint64_t Change(std::string_view name, uint64_t n, bool up);
};

// What every request counts, found once when a set is built so that
// counting looks up no names. The fixed counters live in groups without a
// limit and are counted without their group's lock; the growing groups add
// one counter per distinct value.
enum StatSlot : int {
  SLOT_HTTP_REQUESTS,
  SLOT_FTP_REQUESTS,
  SLOT_CONNECT_REQUESTS,
  SLOT_CACHE_HIT,
  SLOT_CACHE_MISS,
  SLOT_REFRESH_HIT,
  SLOT_REFRESH_MISS,
  SLOT_HOSTS,
  SLOT_MIMES,
  SLOT_USERS,
  SLOT_IP_ADDRESSES,
  SLOT_COUNT
};

// A set of groups. The creator holds the first reference; a rule's set is
// shared by the rule, its copies and its connections (see stats_ref and
// stats_unref). Groups are added only while the set is built, before it is
// shared, and are read without a lock afterwards.
class Stats : public Atom {
 public:
  Stats() = default;
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  int AddGroup(std::string name, int type);
  bool AddCounter(std::string_view group, std::string name, int flags);
  bool AddCounter(std::string_view group, std::string name, StatValueFn fn,
                  int flags);
  bool AddCounter(std::string_view group, std::string name, StatTextFn fn,
                  int flags);
  uint64_t Increment(std::string_view group, std::string_view name);
  uint64_t Increment(std::string_view group, std::string_view name,
                     uint64_t n);
  uint64_t Decrement(std::string_view group, std::string_view name);
  void Limit(std::string_view group, unsigned max, int mode);
  // Appends every group as a table row of the enclosing page table.
  void Display(Filebuf* out);

  // Finds the slots' groups and counters; called when the set is built,
  // after its limits are set. A slot the set lacks counts nothing.
  void BindSlots();
  // Changes a fixed slot's counter by one; nothing when unbound.
  void Change(StatSlot slot, bool up, int64_t now);
  // Adds-or-increments `name` in a growing slot's group; nothing when
  // unbound.
  void Count(StatSlot slot, std::string_view name, int64_t now);

  // The group of that exact name, or nullptr.
  StatGroup* Find(std::string_view group);
  const std::vector<std::unique_ptr<StatGroup>>& groups() const {
    return groups_;
  }

 private:
  struct Slot {
    StatGroup* group = nullptr;
    StatCounter* counter = nullptr;  // a fixed slot's, when never evicted
  };
  std::vector<std::unique_ptr<StatGroup>> groups_;
  Slot slots_[SLOT_COUNT];
};

// Reference counting of a shared set, under atomlock. stats_ref gives `s`
// back (nullptr stays nullptr); stats_unref destroys the set when the caller
// held the last reference.
Stats* stats_ref(Stats* s);
void stats_unref(Stats* s);

// Fills the global set (GLOBAL_T::stats); called once by config.
void globalstats_init();
// Fills `s` with the global set's groups; globalstats_init uses it.
void globalstats_fill(Stats* s);
// A new set for one access rule, holding one reference.
Stats* userstats_init();

// Per-request counting: on the global set and, when the connection has one,
// on its access rule's set.
// The connection record belongs to the engine, a higher floor: it hands
// down how to reach a connection's own set (its access rule's, or null) and
// its client address. Until it does, only the global set counts.
void stats_set_connection_view(Stats* (*stats_of)(CONNECTION_T*),
                               const char* (*ip_of)(CONNECTION_T*));
void statincr_httprequests(CONNECTION_T* conn);
void statincr_ftprequests(CONNECTION_T* conn);
void statincr_connectrequests(CONNECTION_T* conn);
void statincr_cachehit(CONNECTION_T* conn);
void statdecr_cachehit(CONNECTION_T* conn);
void statincr_cachemiss(CONNECTION_T* conn);
void statincr_cacherefreshhit(CONNECTION_T* conn);
void statincr_cacherefreshmiss(CONNECTION_T* conn);
// The growing groups: the counter of that name is added (flags 1) when
// missing, then incremented. The request's host and the response's MIME type
// are passed in by the caller, which holds the parsed headers.
void statincr_hosts(CONNECTION_T* conn, const char* host);
void statincr_mimes(CONNECTION_T* conn, const char* mime);
// The connection's user text; global set only.
void statincr_users(const char* user);
// The connection's client address; global set only.
void statincr_ipaddresses(CONNECTION_T* conn);

// The "system" group's callbacks.
char* stat_usertime();
char* stat_systime();
uint64_t stat_resident();
uint64_t stat_size();
uint64_t stat_share();
uint64_t stat_minflt();
uint64_t stat_majflt();
// The process's memory in bytes; false when "/proc/self/statm" cannot be
// read.
bool statm_load(statm_t* out);
