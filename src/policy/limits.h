// The limits section ("limits"): what the clients of a profile may do within
// a time range. A rule blocks them outright during its range, or caps their
// requests, the bytes they download and upload, and the rate at which
// answers reach them. Counters live in the rules, shared by every
// connection a rule applies to, and go back to 0 once the rule's range is
// over (or the section is loaded or edited again).
//
// The request driver calls check_and_block for every request once the
// profiles are known, and update after every request that reached that
// check; a timer calls limits_reset every second.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "config/section.h"
#include "runtime/strings.h"

struct CONNECTION_T;
class Item;
class LimitGroup;

// One limit rule, built from an entry by field index.
class Limit {
 public:
  // Field indices of a rule, as the definition document declares them.
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    TYPE = 3,
    TEMPLATE = 4,
    MONTHS = 5,
    MDAYS = 6,
    WDAYS = 7,
    HOURS = 8,
    MINUTES = 9,
    DOWNLOAD = 10,
    UPLOAD = 11,
    REQUESTS = 12,
    RATE = 13,
    RANGE_MODE = 14,
    OPTIONS = 15,
  };

  // Values of the type field: a block rule; anything else applies the
  // allowances.
  static constexpr int TYPE_BLOCK = 1;
  // Bits of the options field.
  enum : int {
    COUNT_CACHE = 0x1,  // cached answers count and are limited
    PER_REQUEST = 0x2,  // the counters never advance
    SHARED_RATE = 0x4,  // every connection of the rule shares one rate group
  };

  explicit Limit(const Item& item);
  // A copy keeps the counters and takes a reference on the shared group.
  Limit(const Limit& other);
  Limit& operator=(const Limit&) = delete;
  ~Limit();

  // Whether `now` lies within the rule's time range by its range mode; a
  // rule without a range field switched on is always in range.
  bool in_range(const struct tm& now) const;
  // Enabled, for these profiles, and in range at `now`.
  bool applies(const StringList& profiles, const struct tm& now) const;
  bool counting() const { return (options & PER_REQUEST) == 0; }
  bool counters_zero() const { return downloaded == 0 && uploaded == 0 && requests == 0; }
  void counters_clear() { downloaded = uploaded = requests = 0; }
  // What is left of a configured allowance after `used` bytes; `current`
  // (the connection's allowance so far) when the rule sets none.
  static uint64_t remaining(uint64_t limit, uint64_t used, uint64_t current);

  int enabled = 0;
  std::string comment;
  StringList profiles;
  int type = 0;
  std::string block_template;
  tm_partial from = {};
  tm_partial to = {};
  uint64_t download_limit = 0;
  uint64_t upload_limit = 0;
  uint64_t max_requests = 0;
  unsigned rate = 0;  // bytes per second
  int range_mode = 0;  // 0: one span; otherwise a recurring window
  int options = 0;

  // The counters. 64-bit: a busy rule moves more than 4 GiB within a day.
  // Every finished request adds to them under the read lock, so that
  // counting never makes the checks of other requests wait behind a
  // writer; each counter moves on its own, and a check reads each as one
  // value. Clearing them takes the write lock.
  std::atomic<uint64_t> downloaded{0};
  std::atomic<uint64_t> uploaded{0};
  std::atomic<uint64_t> requests{0};

  // The rule's own rate group, with SHARED_RATE only (null otherwise).
  LimitGroup* group = nullptr;
};

class LimitSection : public Section {
 public:
  LimitSection();
  ~LimitSection() override;
  // Rebuilds the rule list from subsection 0, in entry order; runs under the
  // write lock held by the section framework. Every counter starts at 0.
  void update() override;

  // Sets the request's allowances and rate from the rules that apply. 1
  // when the request was blocked (its page sent), 0 to go on. Takes the
  // read lock.
  int check_and_block(CONNECTION_T* conn);
  // Counts a finished request that reached check_and_block. Takes the read
  // lock.
  void update(CONNECTION_T* conn);
  // Clears the counters of the rules outside their range now. Takes the
  // write lock.
  void reset();
  // The same at a given moment; the timer passes the local time.
  void reset(const struct tm& now);

  // The read-lock part of check_and_block at a given moment; the caller
  // holds the read lock. Exposed for the tests.
  int check_at(CONNECTION_T* conn, const struct tm& now);
  // The locked part of update at a given moment; the caller holds the read
  // (or the write) lock.
  void count_at(CONNECTION_T* conn, const struct tm& now);

  const int* enabled;  // global option 0
  std::list<Limit> rules;

 private:
  int block(CONNECTION_T* conn, const Limit& rule, bool time_limit);
};

extern LimitSection* limit_section;

// Timer callback (every second): clears the counters of rules whose range
// is over. Nothing while the section does not exist.
void limits_reset(void* unused);

// The allowances the limits left the connection's current request, for
// the page of the URL command "limits": the bytes it may still download
// and upload, TRANSFER_UNLIMITED for no limit.
struct LimitAllowances {
  uint64_t download;
  uint64_t upload;
};
LimitAllowances limits_allowances(const CONNECTION_T* conn);

// An allowance as the log lines and pages print it: the unlimited value
// reads 4294967295, as it always has.
unsigned long long limit_printed(uint64_t allowance);
