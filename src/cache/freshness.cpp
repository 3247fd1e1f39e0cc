#include "cache/cache.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <limits>
#include <string_view>
#include <strings.h>
#include <vector>

#include "engine/http/header.h"
#include "runtime/log.h"
#include "runtime/mem.h"

namespace {

using wide = __int128;

constexpr time_t TIME_MAX = std::numeric_limits<time_t>::max();
constexpr time_t TIME_MIN = std::numeric_limits<time_t>::min();
constexpr time_t DISCARD_AGE = 60;
// Caching stays paused this long after next_cache.
constexpr time_t PAUSE = 120;
// A sweep that found nothing leaves a pause alone that ends at least this
// long after the next interval.
constexpr time_t PAUSE_KEPT = 60;
constexpr int SWEEP_SLICES = 128;
// The least a sweep frees in a store it cleans.
constexpr int64_t STORE_FREE_MIN = 10000000;

time_t time_clamp(wide t) {
  if (t > TIME_MAX)
    return TIME_MAX;
  if (t < TIME_MIN)
    return TIME_MIN;
  return static_cast<time_t>(t);
}

int64_t signed64(uint64_t v) {
  return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

uint64_t minus(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}


// The heuristic: fresh for lmfactor percent of the age the response had
// when it was stored. The product of a far-past Last-Modified and a large
// factor exceeds 64 bits, hence the wide arithmetic.
time_t heuristic_until(time_t mtime, time_t lastmodified, unsigned lmfactor) {
  wide age = static_cast<wide>(mtime) - lastmodified;
  return time_clamp(static_cast<wide>(mtime) + age * lmfactor / 100);
}

bool stale_by_rule(const Freshness& f, const CACHEMAP* obj, time_t now) {
  const wide n = now;
  const wide mtime = obj->mtime;
  return (f.expires == 0 && f.freshuntil == 0) || n > mtime + obj->maxage ||
         (f.expires != 0 && n > f.expires) ||
         (f.expires == 0 && f.freshuntil != 0 && n > f.freshuntil) ||
         (f.lastmodified != 0 && n < static_cast<wide>(f.lastmodified) + obj->minage) ||
         (f.expires == 0 && n > mtime + obj->validateage);
}

// Whether the stored response forbids serving it stale: a request's
// max-stale cannot lift what the origin demanded (RFC 9111 sections
// 5.2.2.2, 5.2.2.4, 5.2.2.8 and 5.2.2.10: s-maxage carries
// proxy-revalidate's meaning for a shared cache).
bool stored_forbids_stale(const StoredFacts& s) {
  return s.must_revalidate || s.no_cache || s.proxy_revalidate || s.s_maxage >= 0;
}

// ---------------------------------------------------------------------------
// The sweep's figures and lines

unsigned percent(uint64_t part, uint64_t whole) {
  if (part == 0 || whole == 0)
    return 0;
  double p = static_cast<double>(part) / static_cast<double>(whole) * 100.0;
  return p >= static_cast<double>(UINT_MAX) ? UINT_MAX : static_cast<unsigned>(p);
}

void store_line(bool before, const Store& store) {
  const unsigned used = percent(store.bytes, store.size);
  const int full = store.diskfull ? 1 : 0;
  if (before)
    putlog(LOG_CACHE,
           "before cleaning: disk store: %s, entries: %d entries, bytes: %" PRIu64
           ", used: %u%%, diskfull: %d",
           store.path.c_str(), store.entries, store.bytes, used, full);
  else
    putlog(LOG_CACHE,
           "after cleaning: disk store: %s, entries: %d entries, bytes: %" PRIu64
           ", used: %u%%, diskfull: %d",
           store.path.c_str(), store.entries, store.bytes, used, full);
}

void memory_line(bool before, const CacheSection& cache) {
  const unsigned used = percent(cache.membytes, *cache.memsize);
  if (before)
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %" PRIu64 ", used: %u%%",
           cache.memobjects, cache.membytes, used);
  else
    putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %" PRIu64 ", used: %u%%",
           cache.memobjects, cache.membytes, used);
}

// A sweep asked for within the interval: caching pauses instead, and the
// warnings come once per run of such requests.
void clean_postponed(CacheSection& cache, time_t now, time_t interval) {
  if (cache.cleanstate == 0) {
    next_cache_set(cache.lastclean + interval + PAUSE);
    if (cache.membytes > *cache.memsize) {
      putlog(LOG_ERROR,
             "cache: memory: [objects:bytes max_size:free_extra - %d:%" PRIu64 " %" PRIu64
             ":%" PRIu64 "] can not clean for next %d seconds",
             cache.memobjects, cache.membytes, *cache.memsize, *cache.memextra,
             static_cast<int>(cache.lastclean + interval - now));
      putlog(LOG_ADVICE,
             "cache: Memory cache size: %" PRIu64 " bytes, Memory free extra: %" PRIu64
             " bytes maybe too less, if system has more free memory - increase Memory cache "
             "size, else increase Memory free extra",
             *cache.memsize, *cache.memextra);
    }
    for (const Store& store : cache.stores) {
      if (store.path.empty() || store.bytes <= store.size)
        continue;
      putlog(LOG_ERROR,
             "cache: disk store: %s, entries: %d entries, bytes: %" PRIu64 ", used: %u%%",
             store.path.c_str(), store.entries, store.bytes, percent(store.bytes, store.size));
      putlog(LOG_ADVICE, "cache: disk store %s is underdimensioned, please consider increasing it",
             store.path.c_str());
    }
  }
  cache.cleanstate = 1;
}

// The access times of the objects nobody uses; false when there is none.
bool idle_ages(CacheSection& cache, time_t* oldest, time_t* newest) {
  bool any = false;
  cache.for_each_object([&](CACHEMAP* obj) {
    if (obj->refcount > 0 || obj->atime == 0)
      return;
    *oldest = any ? std::min(*oldest, obj->atime) : obj->atime;
    *newest = any ? std::max(*newest, obj->atime) : obj->atime;
    any = true;
  });
  return any;
}

// A full store (or one over its size) gives up its free extra, and never
// less than STORE_FREE_MIN; any other may fill up to its size.
int64_t store_target(const Store& store) {
  if (!store.diskfull && store.bytes <= store.size)
    return signed64(store.size);
  uint64_t extra = std::max<uint64_t>(store.freeextra, STORE_FREE_MIN);
  return signed64(store.bytes) - signed64(extra);
}

// Mapped bytes a sweep leaves in memory: the mappings of stored objects
// read most lately stay, up to half of the memory's target, so that a file
// read often is not mapped again after every sweep, and memory still has
// room to fill before the next sweep is due.
uint64_t mapped_kept(const CacheSection& cache) {
  return minus(*cache.memsize, *cache.memextra) / 2;
}

// What a sweep does with one object nobody uses, at the first of its
// passes whose threshold the object's access time does not pass. Nothing
// it does to one object changes what it does to another in a later pass
// (stores and memory only shrink, the clock stands still), so a pass that
// reached an object once would leave it as it is.
void sweep_object(CacheSection& cache, CACHEMAP* obj, time_t now) {
  if (obj->flags & CACHE_DISCARD) {
    if (static_cast<wide>(obj->mtime) + DISCARD_AGE < now)
      cache.invalidate_unlocked(obj);
    return;
  }
  const bool disk = (obj->flags & CACHE_DISK) != 0;
  if (!disk && !(obj->flags & CACHE_MEM))
    FATAL();
  if (disk && obj->store == nullptr)
    FATAL();
  if (disk) {
    if (signed64(obj->store->bytes) > obj->store->target) {
      cache.invalidate_unlocked(obj);
      return;
    }
    obj->store->diskfull = false;
  }
  if (obj->map == nullptr || cache.membytes == 0)
    return;
  if (!disk)
    cache.invalidate_unlocked(obj);
  else if (cache.membytes > mapped_kept(cache))
    cache.mem_delete(obj);
}

// The passes of a sweep take the objects last used up to a threshold one
// slice later than the pass before, each pass in index order. Walking the
// index once and keeping each object for the first pass that reaches it
// does the same in two walks instead of one per slice.
void sweep_passes(CacheSection& cache, time_t oldest, wide step, wide passes, time_t now) {
  std::vector<std::vector<CACHEMAP*>> by_pass(static_cast<size_t>(passes));
  cache.for_each_object([&](CACHEMAP* obj) {
    if (obj->refcount > 0)
      return;
    // A buffer object is judged by its age alone, in the first pass.
    wide pass = 0;
    if (!(obj->flags & CACHE_DISCARD) && obj->atime > oldest)
      pass = std::min<wide>(passes - 1, (static_cast<wide>(obj->atime) - oldest - 1) / step);
    by_pass[static_cast<size_t>(pass)].push_back(obj);
  });
  for (const std::vector<CACHEMAP*>& objects : by_pass)
    for (CACHEMAP* obj : objects)
      sweep_object(cache, obj, now);
}

void sweep(CacheSection& cache, time_t now, time_t interval) {
  time_t oldest = 0;
  time_t newest = 0;
  if (!idle_ages(cache, &oldest, &newest)) {
    if (static_cast<wide>(next_cache_get()) < static_cast<wide>(now) + interval + PAUSE_KEPT)
      next_cache_set(now + interval + PAUSE);
    putlog(LOG_ERROR, "cache: no new objects to clean");
    return;
  }
  for (Store& store : cache.stores) {
    if (store.path.empty())
      continue;
    store_line(true, store);
    store.target = store_target(store);
  }
  memory_line(true, cache);
  // The oldest objects go first without sorting: each pass takes those
  // last used up to a threshold one slice later than the pass before.
  const wide step = (static_cast<wide>(newest) - oldest) / SWEEP_SLICES + 1;
  // Thresholds oldest + step, oldest + 2 step, ... up to newest + step.
  const wide passes = (static_cast<wide>(newest) - oldest) / step + 1;
  sweep_passes(cache, oldest, step, passes, now);
  memory_line(false, cache);
  if (cache.membytes > minus(*cache.memsize, *cache.memextra)) {
    time_t resume = now + interval + PAUSE;
    next_cache_set(resume);
    cache.cleanstate = 2;
    cache.lastclean = now;
    putlog(LOG_ERROR,
           "cache: memory cache: underdimensioned, please consider increasing memory cache "
           "size, new responses after %d seconds will be cached",
           static_cast<int>(resume - now));
  } else {
    cache.cleanstate = 0;
  }
  for (const Store& store : cache.stores) {
    if (!store.path.empty())
      store_line(false, store);
  }
}

// Marks a sweep as running for one scope.
class Sweeping {
 public:
  explicit Sweeping(bool& flag) : flag_(flag) { flag_ = true; }
  ~Sweeping() { flag_ = false; }
  Sweeping(const Sweeping&) = delete;
  Sweeping& operator=(const Sweeping&) = delete;

 private:
  bool& flag_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Freshness

Freshness freshness_from(const StoredFacts& s, const CACHEMAP* obj, time_t now) {
  Freshness f;
  const time_t mtime = obj->mtime;
  // The response was this old when it arrived: lifetimes counted from its
  // arrival are shortened by it, so a response whose received age already
  // exceeds its lifetime is stale at once.
  const wide born = static_cast<wide>(mtime) - s.age;
  f.expires = s.expires;
  f.lastmodified = s.lastmodified;
  // A shared cache takes s-maxage over max-age, and max-age over Expires,
  // wherever they stand.
  if (s.s_maxage >= 0)
    f.expires = time_clamp(born + s.s_maxage);
  else if (s.max_age >= 0)
    f.expires = time_clamp(born + s.max_age);
  if (s.must_revalidate)
    f.expired = true;
  if (s.no_cache) {
    f.expired = true;
    f.violation = true;
  }
  if (f.lastmodified != 0 && f.lastmodified < mtime) {
    f.freshuntil = time_clamp(static_cast<wide>(heuristic_until(mtime, f.lastmodified, obj->lmfactor)) - s.age);
    putlog(LOG_DEBUG, "cache: lmtime factor: %" PRId64, static_cast<int64_t>(f.freshuntil - mtime));
  }
  if (stale_by_rule(f, obj, now))
    f.expired = true;
  return f;
}

Freshness freshness_compute(const HEADER* stored, const CACHEMAP* obj, time_t now) {
  return freshness_from(stored_facts_read(stored), obj, now);
}

bool request_demands_validation(const char* cache_control, const CACHEMAP* obj, bool expired,
                                time_t now) {
  bool validate = expired;
  if (cache_control == nullptr)
    return validate;
  const wide n = now;
  cache_control_each(cache_control, [&](std::string_view d) {
    std::string_view arg;
    if (directive_is(d, "no-cache") || directive_is(d, "no-store")) {
      validate = true;
    } else if (directive_arg(d, "max-age=", &arg)) {
      if (directive_number(arg, true) < n - obj->mtime + obj->facts.age)
        validate = true;
    } else if (directive_arg(d, "min-fresh=", &arg)) {
      const wide until = n + directive_number(arg, true);
      if (obj->expires != 0) {
        if (obj->expires < until)
          validate = true;
      } else if (obj->freshuntil != 0 && obj->freshuntil < until) {
        validate = true;
      }
    } else if (directive_arg(d, "max-stale=", &arg)) {
      const wide stale = directive_number(arg, true);
      if (obj->expires != 0) {
        if (stale >= n - obj->expires)
          validate = false;
      } else if (obj->freshuntil != 0 && stale >= n - obj->freshuntil) {
        validate = false;
      }
    }
  });
  return validate;
}

void CacheSection::check_header(CACHEMAP* obj) {
  // The stored body is kept without its transfer coding.
  if (obj->header != nullptr)
    obj->header->chunked = 0;
  Freshness f = freshness_from(obj->facts, obj, cache_now());
  obj->expires = f.expires;
  obj->freshuntil = f.freshuntil;
  obj->lastmodified = f.lastmodified;
  obj->flags &= ~(CACHE_EXPIRED | CACHE_VIOLATION);
  if (f.expired)
    obj->flags |= CACHE_EXPIRED;
  if (f.violation)
    obj->flags |= CACHE_VIOLATION;
}

void CacheSection::validation_decide(CACHEMAP* obj, const char* cache_control, time_t now) {
  // A prefetched object was fetched for clients yet to come; nobody asked
  // for it to be checked.
  if (obj->flags & CACHE_PREFETCHED)
    return;
  const bool expired = (obj->flags & CACHE_EXPIRED) != 0;
  if (cache_control != nullptr)
    putlog(LOG_DEBUG, "cache: request cache-control header: %s", cache_control);
  bool validate = request_demands_validation(cache_control, obj, expired, now);
  if (expired && stored_forbids_stale(obj->facts))
    validate = true;
  if (validate)
    obj->flags |= CACHE_VALIDATE;
}

void CacheSection::check(HEADER* request) {
  if (request == nullptr || request->url == nullptr)
    return;
  const time_t now = cache_now();
  CacheGuard guard(*this);
  CACHEMAP* obj = open_unlocked(nullptr, request->url, nullptr, CACHE_OFFLINE, now);
  if (obj == nullptr)
    return;
  validation_decide(obj, request->cache_control, now);
  close_unlocked(obj, false);
}

void CacheSection::validated(CACHEMAP* obj) {
  CacheGuard guard(*this);
  obj->flags &= ~CACHE_VALIDATE;
  touch_unlocked(obj, 1);
}

// ---------------------------------------------------------------------------
// Cleaning

void CacheSection::clean() {
  if (cleaning)
    return;
  const time_t now = cache_now();
  const time_t interval = clean_interval();
  if (lastclean != 0 && now < lastclean + interval) {
    clean_postponed(*this, now, interval);
    return;
  }
  lastclean = now;
  putlog(LOG_CACHE, "cleaning triggered");
  Sweeping running(cleaning);
  sweep(*this, now, interval);
}
