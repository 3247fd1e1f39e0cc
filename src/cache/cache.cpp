#include "cache/cache.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/http/templates.h"
#include "engine/net/socket.h"
#include "runtime/filebuf.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"
#include "runtime/url.h"

CacheSection* cache_section = nullptr;

// Nothing is cached in the first minutes of a run: the memory figures the
// cleaning relies on mean little before the cache has seen some traffic.
time_t next_cache = time(nullptr) + 60;
pthread_rwlock_t no_cache = PTHREAD_RWLOCK_INITIALIZER;

namespace {

// Positions of the cache section's options, as the section-definition
// document numbers them.
enum CacheOption : int {
  OPT_ENABLED = 0,
  OPT_VIOLATIONS = 1,
  OPT_MEMSIZE = 2,
  OPT_MEMEXTRA = 3,
  OPT_MINSIZE = 4,
  OPT_MAXSIZE = 5,
  OPT_PREFETCHWINDOW = 6,
  OPT_ICPPORT = 7,
  OPT_ICPTIMEOUT = 8,
  OPT_STOREPOLICY = 9,
  OPT_JOURNALLINES = 10,
  OPT_CLEANINTERVAL = 11,
};

// Mappings grow in these steps unless the response announced its length.
constexpr uint64_t MAP_STEP = 65536;
// A DISCARD object is a throw-away buffer; past this age it is never served.
constexpr time_t DISCARD_AGE = 60;
// How long after next_cache nothing is cacheable.
constexpr time_t PAUSE = 120;

// Holds no_cache for reading or writing for a scope.
class NoCacheGuard {
 public:
  explicit NoCacheGuard(bool write) {
    int rc = write ? pthread_rwlock_wrlock(&no_cache) : pthread_rwlock_rdlock(&no_cache);
    ASSERT(rc == 0);
  }
  ~NoCacheGuard() { pthread_rwlock_unlock(&no_cache); }
  NoCacheGuard(const NoCacheGuard&) = delete;
  NoCacheGuard& operator=(const NoCacheGuard&) = delete;
};

// Sizes and options are unsigned: a difference that would go below zero
// means "nothing left", never a huge number.
uint64_t minus(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

unsigned long long ull(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

// Whether a Cache-Control value carries `directive`, with or without an
// argument ("private" also matches private="Set-Cookie").
bool cache_control_names(const char* value, std::string_view directive) {
  if (value == nullptr)
    return false;
  bool found = false;
  cache_control_each(value, [&](std::string_view item) {
    std::string_view name = item.substr(0, item.find('='));
    name = name.substr(0, name.find_last_not_of(" \t") + 1);
    found = found || (name.size() == directive.size() &&
                      strncasecmp(name.data(), directive.data(), name.size()) == 0);
  });
  return found;
}

// Whether the body is framed by chunked coding alone, or by no transfer
// coding at all. The stored body is kept without its chunked framing only,
// and every answer from the cache goes out without transfer codings: a body
// still under another coding would reach clients as if it were plain.
bool transfer_coding_storable(const HEADER* header) {
  int codings = 0;
  bool plain = true;
  for (const HTTP_HEADER& line : header->headers) {
    if (strcasecmp(line.name.c_str(), "Transfer-Encoding") != 0)
      continue;
    cache_control_each(line.value.c_str(), [&](std::string_view coding) {
      codings++;
      plain = plain && coding.size() == 7 && strncasecmp(coding.data(), "chunked", 7) == 0;
    });
  }
  return plain && codings <= 1;
}

// A shared cache must keep nothing that the origin marked as meant for one
// user only, or as not to be stored at all.
bool response_storable(const HEADER* header) {
  return header->code == 200 && !cache_control_names(header->cache_control, "private") &&
         !cache_control_names(header->cache_control, "no-store") &&
         transfer_coding_storable(header);
}

bool request_cacheable(const HEADER* header) {
  return header->method != nullptr && strcasecmp(header->method, "GET") == 0 &&
         header->authorization == nullptr &&
         (header->username == nullptr || strcasecmp(header->username, "anonymous") == 0) &&
         header->range == nullptr;
}

void memory_line(const CacheSection& cache) {
  putlog(LOG_ERROR,
         "cache: memory: %d objects, %llu bytes, Memory cache size: %llu bytes, Memory free "
         "extra: %llu bytes",
         cache.memobjects, ull(cache.membytes), ull(*cache.memsize), ull(*cache.memextra));
}

// A mapping that cannot be made or sized leaves the cache in a state it
// cannot recover from (readers may hold the old one), so the process ends.
[[noreturn]] void mapping_fatal(const CacheSection& cache, const char* call, const char* what,
                                int err) {
  putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, cache: unable to %s", call, err, strerror(err),
         "resize", what);
  putlog(LOG_ADVICE, "%s error: %d [%s] Please check system memory configuration", call, err,
         strerror(err));
  memory_line(cache);
  FATAL();
}

void advise_needed(const CacheSection& cache, void* map, uint64_t length) {
  if (madvise(map, length, MADV_WILLNEED) == 0)
    return;
  int err = errno;
  putlog(LOG_ERROR, "[system: madvise:%d:%s], in %s, cache: unable to create memory map", err,
         strerror(err), "resize");
  memory_line(cache);
}

// Reserves the file's blocks up to length before the mapping covers them:
// a page of a shared mapping that the disk cannot back would otherwise
// kill the process with SIGBUS at the first write into it.
bool reserve_file(CACHEMAP* obj, uint64_t length) {
  int err;
  do {
    err = posix_fallocate(obj->fd, static_cast<off_t>(obj->maplen),
                          static_cast<off_t>(length - obj->maplen));
  } while (err == EINTR);
  if (err == 0)
    return true;
  const char* path = obj->store != nullptr ? obj->store->path.c_str() : "";
  if (err == ENOSPC) {
    putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", err, strerror(err), path);
    if (obj->store != nullptr)
      obj->store->diskfull = true;
  } else {
    putlog(LOG_ERROR, "[system: posix_fallocate:%d:%s], in %s, cache: unable to reserve %s",
           err, strerror(err), "resize", obj->key);
  }
  return false;
}

std::string decimal(uint64_t v) {
  char text[24];
  snprintf(text, sizeof text, "%llu", ull(v));
  return text;
}

// What a reader's look-up found out about an object already in the index.
enum class Join {
  FAIL,     // no object for this reader (it may have been invalidated)
  WAITING,  // its buffering client gave up: hand it out as it is
  READY,    // mapped and referenced: finish the open
};

// What finishing an open concluded.
enum class Finish {
  FAIL,      // invalidate the object and give NULL
  REFUSED,   // the object stays, but this caller gets NULL
  OTHER,     // the object answers other requests (Vary): NULL, untouched
  READY,
};

}  // namespace

// ---------------------------------------------------------------------------
// The caching pause and the cacheability tests

time_t cache_now() {
  return time(nullptr) + gmtoffset;
}

void next_cache_set(time_t t) {
  NoCacheGuard guard(true);
  next_cache = t;
}

time_t next_cache_get() {
  NoCacheGuard guard(false);
  return next_cache;
}

bool cacheable2(const HEADER* header) {
  if (header == nullptr)
    return false;
  switch (header->type) {
    case HEADER_TYPE_RESPONSE:
      return response_storable(header);
    case HEADER_TYPE_ABSOLUTE:
      return request_cacheable(header);
    default:
      return false;
  }
}

// Length of the header block at the start of a stored object, or 0 when
// the stored bytes hold no complete block.
uint64_t stored_header_length(const char* map, uint64_t size) {
  if (map == nullptr || size == 0)
    return 0;
  const unsigned max = static_cast<unsigned>(std::min<uint64_t>(size, UINT_MAX));
  const int n = header_length(map, max);
  if (n < 2 || map[n - 1] != '\n')
    return 0;
  const bool blank_line = map[n - 2] == '\n' || (n >= 3 && map[n - 2] == '\r' && map[n - 3] == '\n');
  return blank_line ? static_cast<uint64_t>(n) : 0;
}

bool cacheable(const HEADER* header) {
  if (cache_now() < next_cache_get() + PAUSE)
    return false;
  return cacheable2(header);
}

// ---------------------------------------------------------------------------
// The section

CacheSection::CacheSection()
    : Section("cache", MUTEX_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      violations(&globals.at(OPT_VIOLATIONS).value),
      memsize(&globals.at(OPT_MEMSIZE).uvalue),
      memextra(&globals.at(OPT_MEMEXTRA).uvalue),
      minsize(&globals.at(OPT_MINSIZE).uvalue),
      maxsize(&globals.at(OPT_MAXSIZE).uvalue),
      prefetchwindow(&globals.at(OPT_PREFETCHWINDOW).value),
      icpport(&globals.at(OPT_ICPPORT).value),
      icptimeout(&globals.at(OPT_ICPTIMEOUT).value),
      storepolicy(&globals.at(OPT_STOREPOLICY).value),
      journallines(&globals.at(OPT_JOURNALLINES).uvalue),
      cleaninterval(&globals.at(OPT_CLEANINTERVAL).uvalue) {
  // The memory bound and the two sweep settings count from zero until a
  // configuration gives them, whatever the definition's defaults say.
  for (int index : {OPT_MEMSIZE, OPT_JOURNALLINES, OPT_CLEANINTERVAL})
    globals.at(index).load_text("0");

  const size_t bytes = sizeof(CacheNode*) * hashsize;
  cachemaplist = static_cast<CacheNode**>(xmalloc(bytes));
  if (cachemaplist == nullptr)
    FATAL_ALLOC(bytes);
  lastclean = cache_now();
  pthread_mutex_init(&unlink_lock, nullptr);
  pthread_cond_init(&unlink_cond, nullptr);
  pthread_cond_init(&mapped, nullptr);
}

// The daemon's section lives for the whole run; this matters for sections
// made and dropped again, which must leave no mapping or descriptor behind.
// Object files stay where they are: their journal still lists them.
CacheSection::~CacheSection() {
  touches_flush();
  for_each_object([this](CACHEMAP* obj) {
    if (obj->map != nullptr)
      mem_delete(obj);
    cachemap_free(obj);
  });
  free(cachemaplist);
  cache_deferred_release();
  for (Store& store : stores) {
    if (store.journalfd >= 0)
      close(store.journalfd);
  }
  stores.clear();
  refreshes.clear();
  unlink_list.clear();
  pthread_cond_destroy(&unlink_cond);
  pthread_mutex_destroy(&unlink_lock);
  pthread_cond_destroy(&mapped);
}

int CacheSection::icpport_get() const {
  return atomic_read(icpport);
}

int CacheSection::icptimeout_get() const {
  return atomic_read(icptimeout);
}

time_t CacheSection::clean_interval() const {
  return *cleaninterval != 0 ? static_cast<time_t>(*cleaninterval) : 30;
}

// ---------------------------------------------------------------------------
// The index

CACHEMAP* CacheSection::cachemap_new(bool condvar) {
  CACHEMAP* obj = new (std::nothrow) CACHEMAP();
  if (obj == nullptr)
    FATAL_ALLOC(sizeof(CACHEMAP));
  if (condvar) {
    pthread_cond_init(&obj->cond, nullptr);
    obj->flags |= CACHE_CONDVAR;
  }
  return obj;
}

void CacheSection::header_set(CACHEMAP* obj, const char* text, size_t len) {
  http_header_free(obj->header);
  obj->header = http_header_parse_response(std::string_view(text, len));
  obj->facts = stored_facts_read(obj->header);
}

int CacheSection::bucket(const char* key) {
  // FNV-1a over the whole key. The stores' sum over the bytes (hash_key)
  // fixes where files lie on disk, but as an index it gives the URLs of one
  // site, which differ in a few digits, a few hundred buckets between them:
  // tens of thousands of objects in chains of thousands.
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != '\0'; p++) {
    h ^= *p;
    h *= 1099511628211ull;
  }
  return static_cast<int>(h % static_cast<uint64_t>(hashsize));
}

CACHEMAP* CacheSection::find_unlocked(const char* key) {
  for (CacheNode* n = cachemaplist[bucket(key)]; n != nullptr; n = n->next) {
    if (strcmp(n->obj->key, key) == 0)
      return n->obj;
  }
  return nullptr;
}

void CacheSection::index_add(CACHEMAP* obj) {
  CacheNode** link = &cachemaplist[bucket(obj->key)];
  CacheNode* last = nullptr;
  for (; *link != nullptr; link = &(*link)->next) {
    // Every caller looked the key up under the same lock first; a second
    // entry would leave one of the two objects unreachable yet alive.
    if (strcmp((*link)->obj->key, obj->key) == 0)
      FATAL();
    last = *link;
  }
  CacheNode* node = new (std::nothrow) CacheNode{last, nullptr, obj};
  if (node == nullptr)
    FATAL_ALLOC(sizeof(CacheNode));
  *link = node;
}

void CacheSection::index_remove(CACHEMAP* obj) {
  const int slot = bucket(obj->key);
  CacheNode* n = cachemaplist[slot];
  while (n != nullptr && n->obj != obj)
    n = n->next;
  if (n == nullptr) {
    putlog(LOG_ERROR, "cache: cachemaplist[%d]: NULL", slot);
    return;
  }
  if (n->prev != nullptr)
    n->prev->next = n->next;
  else
    cachemaplist[slot] = n->next;
  if (n->next != nullptr)
    n->next->prev = n->prev;
  delete n;
}

void CacheSection::cachemap_free(CACHEMAP* obj) {
  if (obj->key == nullptr)
    FATAL();
  index_remove(obj);
  touch_forget(obj);
  if (obj->map != nullptr)
    mem_delete(obj);
  if (obj->flags & CACHE_CONDVAR)
    pthread_cond_destroy(&obj->cond);
  if (obj->fd >= 0)
    close(obj->fd);
  http_header_free(obj->header);
  free(obj->key);
  delete obj;
}

// ---------------------------------------------------------------------------
// Rules

void CacheSection::select_refresh(CONNECTION_T* conn, CACHEMAP* obj) {
  for (const Refresh& rule : refreshes) {
    if (!rule.enabled)
      continue;
    const bool applies =
        conn != nullptr ? profile_find(conn->profiles, rule.profiles) : rule.profiles.empty();
    if (!applies)
      continue;
    if (!rule.cache && !(obj->flags & CACHE_FORCE))
      obj->flags |= CACHE_INVALID;
    obj->minage = rule.minage;
    obj->maxage = rule.maxage;
    obj->validateage = rule.validateage;
    obj->lmfactor = rule.lmfactor;
    return;
  }
}

void CacheSection::select_store(CONNECTION_T* conn, CACHEMAP* obj) {
  if (conn == nullptr)
    FATAL();
  Store* pick = nullptr;
  int pick_used = 0;
  for (Store& store : stores) {
    if (!store.enabled || store.path.empty() || store.size == 0)
      continue;
    if (store.bytes > store.size)
      store.diskfull = true;
    if (!profile_find(conn->profiles, store.profiles))
      continue;
    if (*storepolicy == 0) {
      if (pick == nullptr || store.bytes < pick->bytes)
        pick = &store;
    } else if (*storepolicy == 1) {
      const int used = static_cast<int>(static_cast<float>(store.bytes) /
                                        static_cast<float>(store.size) * 100.0f);
      if (pick == nullptr || used < pick_used) {
        pick = &store;
        pick_used = used;
      }
    }
  }
  obj->store = pick;
}

// ---------------------------------------------------------------------------
// Opening

namespace {

// Invalidates an object the caller holds no reference to: the reference
// taken first makes invalidation drop that one instead of one a user holds.
void drop_unheld(CacheSection& cache, CACHEMAP* obj) {
  obj->refcount++;
  cache.invalidate_unlocked(obj);
}

// Step 9 of an open: suspend caching when memory ran short again too soon
// after a sweep, and sweep when memory or the object's store is over.
CACHEMAP* open_done(CacheSection& cache, CACHEMAP* result, time_t now) {
  const time_t interval = cache.clean_interval();
  if (cache.cleanstate <= 2 && cache.membytes > minus(*cache.memsize, *cache.memextra) &&
      now < cache.lastclean + interval) {
    next_cache_set(cache.lastclean + interval + PAUSE + 60 * static_cast<time_t>(overload_factor));
    cache.cleanstate = 3;
  }
  Store* store = result != nullptr ? result->store : nullptr;
  if (store != nullptr && store->bytes > store->size) {
    store->diskfull = true;
    cache.clean();
  } else if (cache.membytes > *cache.memsize) {
    cache.clean();
  }
  return result;
}

// Step 10: the object in hand is dropped together with the reference taken
// for this open.
CACHEMAP* open_failed(CacheSection& cache, CACHEMAP* obj, time_t now) {
  const time_t interval = cache.clean_interval();
  if (cache.membytes > minus(*cache.memsize, *cache.memextra) &&
      now < cache.lastclean + interval + 60)
    next_cache_set(cache.lastclean + interval + PAUSE);
  cache.invalidate_unlocked(obj);
  return nullptr;
}

// Whether a writer may replace obj, which it found in the index.
bool may_recreate(CACHEMAP* obj) {
  if (obj->refcount > 0 || (obj->flags & CACHE_PREFETCHED)) {
    if (obj->flags & CACHE_PREFETCHED)
      putlog(LOG_DEBUG, "cache: attempted to recreate cached file within prefetch window");
    return false;
  }
  return true;
}

// A reader that holds a reference to a mapped object: its sum is checked
// unless it is still being written (the sum is not known yet).
Join join_mapped(CacheSection& cache, CACHEMAP* obj) {
  if (!(obj->flags & CACHE_WRITING) && cache.md5_check(obj) != 1) {
    cache.invalidate_unlocked(obj);
    return Join::FAIL;
  }
  return Join::READY;
}

// Another reader is mapping obj's file: wait for it, holding a reference
// so that the object outlives the wait. It ends mapped, or invalid.
Join join_mapping(CacheSection& cache, CACHEMAP* obj) {
  obj->refcount++;
  while (obj->mapping)
    cache.cond_wait(&cache.mapped);
  if ((obj->flags & CACHE_INVALID) || !(obj->flags & CACHE_MEM)) {
    cache.invalidate_unlocked(obj);
    return Join::FAIL;
  }
  return join_mapped(cache, obj);
}

// The first reader of a stored object that is not mapped maps its file.
Join join_stored(CacheSection& cache, CACHEMAP* obj) {
  if (obj->mapping)
    return join_mapping(cache, obj);
  if (!(obj->flags & CACHE_DISK) || obj->map != nullptr || obj->fd != -1 || obj->refcount != 0)
    FATAL();
  obj->refcount++;
  switch (cache.file_map(obj)) {
    case FileMap::MAPPED:
      return join_mapped(cache, obj);
    case FileMap::FAILED:
      putlog(LOG_ERROR, "cache: failed to open cache file: %s", obj->key);
      break;
    case FileMap::LOST:
      break;
  }
  // The reference taken for the mapping goes with the object.
  cache.invalidate_unlocked(obj);
  return Join::FAIL;
}

Join join_reader(CacheSection& cache, CACHEMAP* obj) {
  if ((obj->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) == (CACHE_WRITING | CACHE_BUFFERWAIT)) {
    obj->refcount++;
    return Join::WAITING;
  }
  if (obj->flags & CACHE_MEM) {
    obj->refcount++;
    return join_mapped(cache, obj);
  }
  if (obj->store != nullptr)
    return join_stored(cache, obj);
  putlog(LOG_ERROR, "cache: failed to open cache file: %s", obj->key);
  drop_unheld(cache, obj);
  return Join::FAIL;
}

CACHEMAP* create_object(CacheSection& cache, CONNECTION_T* conn, const char* key,
                        unsigned flags, time_t now) {
  CACHEMAP* obj = cache.cachemap_new(true);
  // The caller's flags first: CACHE_FORCE must be seen by the rule choice,
  // or a rule that keeps nothing would refuse a forced buffer.
  obj->flags |= flags;
  cache.select_refresh(conn, obj);
  obj->key = xstrdup(key);
  obj->mtime = now;
  obj->refcount = 1;
  cache.index_add(obj);
  return obj;
}

// The header block kept for the response whose text a writer gives: its
// hop-by-hop lines left out, the request values its Vary names added. False
// when such a response must not be kept at all.
bool writer_header(CONNECTION_T* conn, const char* text, std::string* stored) {
  HEADER* received = http_header_parse_response(text);
  if (received == nullptr)
    return true;  // found corrupt below, as an empty header
  const HEADER* request = conn != nullptr ? conn->header : nullptr;
  bool kept = stored_header_text(received, request, stored);
  http_header_free(received);
  return kept;
}

Finish finish_writer(CacheSection& cache, CONNECTION_T* conn, CACHEMAP* obj, const char* text) {
  cache.select_store(conn, obj);
  std::string stored;
  if (text != nullptr) {
    if (!writer_header(conn, text, &stored)) {
      putlog(LOG_DEBUG, "cache: uncachable: %s", obj->key);
      return Finish::FAIL;
    }
    cache.header_set(obj, stored.data(), stored.size());
    obj->offset = stored.size();
  }
  const HEADER* h = obj->header;
  if (h != nullptr && (h->flags & HEADER_FLAG_LENGTH) && *cache.maxsize != 0 &&
      h->content_length > *cache.maxsize && !(obj->flags & CACHE_FORCE)) {
    putlog(LOG_DEBUG, "cache: file size: %llu exceeds maxsize: %llu", ull(h->content_length),
           ull(*cache.maxsize));
    return Finish::FAIL;
  }
  // Tested before the header is stored, so that a refused response never
  // gets a file.
  if (obj->offset == 0 || !cacheable2(h)) {
    putlog(LOG_ERROR, "cache: corrupt object: %s", obj->key);
    return Finish::FAIL;
  }
  // A drop here leaves the object marked invalid; the writer still gets it
  // and frees it with its close.
  cache.add_unlocked(obj, stored.data(), obj->offset);
  putlog(LOG_DEBUG, "cache header offset: %llu", ull(obj->offset));
  return Finish::READY;
}

Finish finish_reader(CacheSection& cache, CACHEMAP* obj) {
  if (obj->header == nullptr) {
    obj->offset = stored_header_length(obj->map, obj->size);
    if (obj->offset == 0) {
      putlog(LOG_ERROR, "cache: corrupt object: %s", obj->key);
      return Finish::FAIL;
    }
    cache.header_set(obj, obj->map, obj->offset);
    // Only a complete object is found without its parsed header; like the
    // writer's close, the header then tells the length of what is stored.
    if (obj->header != nullptr && !(obj->flags & CACHE_WRITING)) {
      obj->header->content_length = obj->size - obj->offset;
      obj->header->flags |= HEADER_FLAG_LENGTH;
    }
  }
  if (obj->offset == 0 || !cacheable2(obj->header)) {
    putlog(LOG_ERROR, "cache: corrupt object: %s", obj->key);
    return Finish::FAIL;
  }
  cache.check_header(obj);
  return Finish::READY;
}

// Step 8: an object in hand, referenced for this open.
Finish finish_open(CacheSection& cache, CONNECTION_T* conn, CACHEMAP* obj, const char* text,
                   unsigned flags, time_t now) {
  if (obj->flags & CACHE_INVALID) {
    putlog(LOG_DEBUG, "cache: uncachable: %s", obj->key);
    return Finish::FAIL;
  }
  if ((obj->flags & CACHE_DISCARD) && obj->mtime + DISCARD_AGE < now)
    return Finish::FAIL;
  obj->atime = now;
  const bool writer = (flags & CACHE_WRITING) != 0;
  Finish f = writer ? finish_writer(cache, conn, obj, text) : finish_reader(cache, obj);
  if (f != Finish::READY)
    return f;
  // An open without a connection (the revalidation decision, the pages,
  // the ICP responder) asks about the object, not for a client.
  if (!writer && conn != nullptr && !vary_matches(obj->facts, conn->header)) {
    obj->refcount--;
    return Finish::OTHER;
  }
  if (!(flags & CACHE_OFFLINE) && *cache.violations == 0 && (obj->flags & CACHE_VIOLATION)) {
    cache.close_unlocked(obj, false);
    return Finish::REFUSED;
  }
  return Finish::READY;
}

}  // namespace

CACHEMAP* CacheSection::cache_open(CONNECTION_T* conn, const char* key, const char* text,
                                   unsigned flags) {
  const time_t now = cache_now();
  CacheGuard guard(*this);
  return open_unlocked(conn, key, text, flags, now);
}

CACHEMAP* CacheSection::open_unlocked(CONNECTION_T* conn, const char* key, const char* text,
                                      unsigned flags, time_t now) {
  const bool writer = (flags & CACHE_WRITING) != 0;
  if (*enabled == 0 || key == nullptr)
    return nullptr;
  if (writer && conn != nullptr && (conn->flags & CONN_CARP))
    return nullptr;

  CACHEMAP* obj = find_unlocked(key);
  if (obj != nullptr) {
    if (obj->flags & CACHE_INVALID) {
      putlog(LOG_DEBUG, "cache: object is invalid");
      return open_done(*this, nullptr, now);
    }
    if ((obj->flags & CACHE_PREFETCHED) &&
        now - obj->mtime > static_cast<time_t>(*prefetchwindow))
      obj->flags &= ~CACHE_PREFETCHED;
    if (writer) {
      if (!may_recreate(obj))
        return open_done(*this, nullptr, now);
      putlog(LOG_DEBUG, "cache: recreating file");
      invalidate_unlocked(obj);
      obj = nullptr;
    } else {
      switch (join_reader(*this, obj)) {
        case Join::FAIL:
          return open_done(*this, nullptr, now);
        case Join::WAITING:
          return open_done(*this, obj, now);
        case Join::READY:
          break;
      }
    }
  } else if (!writer) {
    return open_done(*this, nullptr, now);
  }
  if (obj == nullptr)
    obj = create_object(*this, conn, key, flags, now);

  switch (finish_open(*this, conn, obj, text, flags, now)) {
    case Finish::FAIL:
      return open_failed(*this, obj, now);
    case Finish::REFUSED:
    case Finish::OTHER:
      return open_done(*this, nullptr, now);
    case Finish::READY:
      break;
  }
  return open_done(*this, obj, now);
}

// ---------------------------------------------------------------------------
// Filling

int64_t CacheSection::add(CACHEMAP* obj, const char* data, size_t len) {
  CacheGuard guard(*this);
  return add_unlocked(obj, data, len);
}

namespace {

void clean_when_full(CacheSection& cache, const CACHEMAP* obj) {
  const Store* store = obj->store;
  if ((store != nullptr && store->bytes > store->size) || cache.membytes > *cache.memsize)
    cache.clean();
}

// The caller's reference survives with the object marked invalid and no
// longer being written; it is freed when that reference is closed.
int64_t drop_object(CacheSection& cache, CACHEMAP* obj) {
  obj->refcount++;
  cache.invalidate_unlocked(obj);
  if (obj->refcount > 1)
    cache.wake(obj);
  clean_when_full(cache, obj);
  return -1;
}

}  // namespace

int64_t CacheSection::add_unlocked(CACHEMAP* obj, const char* data, size_t len) {
  // An object dropped earlier stays dropped: bytes that keep coming for it
  // must not grow a mapping that nobody will ever read.
  if ((obj->flags & (CACHE_INVALID | CACHE_WRITING)) == CACHE_INVALID)
    return -1;
  if (obj->map == nullptr && obj->store != nullptr) {
    const int created = file_create(obj);
    if (created == -1)
      return drop_object(*this, obj);
    if (created == 1)
      obj->store = nullptr;
  }
  if (len > 0) {
    const uint64_t before = obj->size;
    resize(obj, len);
    if (obj->size != before + len)  // the disk refused the room
      return drop_object(*this, obj);
    memcpy(obj->map + before, data, len);
    membytes += len;
    Store* store = obj->store;
    if ((obj->flags & CACHE_DISK) && store != nullptr) {
      store->bytes += len;
      if (store->bytes > store->size)
        store->diskfull = true;
    }
  }
  if (*maxsize != 0 && obj->size > *maxsize && !(obj->flags & (CACHE_FORCE | CACHE_INVALID))) {
    putlog(LOG_DEBUG, "cache: invalidating object: file size: %llu exceeds maxsize: %llu",
           ull(obj->size), ull(*maxsize));
    return drop_object(*this, obj);
  }
  if (obj->refcount > 1)
    wake(obj);
  clean_when_full(*this, obj);
  return static_cast<int64_t>(len);
}

namespace {

// The length a mapping must take to hold `wanted` bytes. The announced
// length is taken at once only when the cache could keep an object that
// large at all: a Content-Length from a server is a claim, and reserving
// whatever it says would let one response exhaust memory or disk.
uint64_t mapping_length(const CacheSection& cache, const CACHEMAP* obj, uint64_t wanted) {
  const HEADER* h = obj->header;
  if (h != nullptr && (h->flags & HEADER_FLAG_LENGTH) &&
      h->content_length <= UINT64_MAX - obj->offset) {
    const uint64_t announced = obj->offset + h->content_length;
    const uint64_t bound = obj->fd >= 0 && obj->store != nullptr ? obj->store->size : *cache.memsize;
    if (announced >= wanted && announced <= bound)
      return announced;
  }
  return (wanted + MAP_STEP - 1) / MAP_STEP * MAP_STEP;
}

}  // namespace

// Grows the object by n bytes (the caller copies them in), or with n = 0
// shrinks the mapping to the size. When the disk cannot give a file the
// room, the store is marked full and the object is left as it was: the
// caller sees that its size did not grow.
void CacheSection::resize(CACHEMAP* obj, uint64_t n) {
  const uint64_t wanted = obj->size + n;
  if (n > 0 && obj->map != nullptr && wanted <= obj->maplen) {
    obj->size = wanted;
    return;
  }
  const uint64_t length = n == 0 ? obj->size : mapping_length(*this, obj, wanted);
  if (length == 0 || (n == 0 && (obj->map == nullptr || length >= obj->maplen)))
    return;
  if (obj->fd >= 0) {
    if (length > obj->maplen && !reserve_file(obj, length))
      return;
    if (ftruncate(obj->fd, static_cast<off_t>(length)) != 0)
      mapping_fatal(*this, "ftruncate", "resize memory map", errno);
  }
  void* map;
  if (obj->map != nullptr) {
    map = p_mremap(obj->map, obj->maplen, length, obj->fd);
    if (map == MAP_FAILED)
      mapping_fatal(*this, "p_mremap", "create memory map", errno);
  } else {
    map = obj->fd >= 0 ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, obj->fd, 0)
                       : mmap(nullptr, length, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
      mapping_fatal(*this, "mmap", "create memory map", errno);
    obj->flags |= CACHE_MEM;
    memobjects++;
    performance_log.set_cache_mmaps_created(1);
  }
  obj->map = static_cast<char*>(map);
  obj->maplen = length;
  advise_needed(*this, map, length);
  if (n > 0)
    obj->size = wanted;
}

// ---------------------------------------------------------------------------
// Closing and dropping

void CacheSection::cache_close(CACHEMAP* obj, bool writer) {
  CacheGuard guard(*this);
  close_unlocked(obj, writer);
}

namespace {

// Frees an object that nobody uses any more: its mapping, its file (queued
// for deletion) and its index entry.
void destroy_object(CacheSection& cache, CACHEMAP* obj) {
  if (obj->map != nullptr)
    cache.mem_delete(obj);
  if (obj->fd >= 0) {
    close(obj->fd);
    obj->fd = -1;
  }
  if (obj->flags & CACHE_DISK)
    cache.disk_delete(obj);
  cache.cachemap_free(obj);
}

// The writer's last word on the stored bytes: the header now tells the real
// length, and the file holds exactly the object.
void settle_written(CacheSection& cache, CACHEMAP* obj) {
  // One dropped before its end keeps the length its server announced, so
  // that its readers still see their bytes fall short (body_whole).
  if (obj->header != nullptr && !(obj->flags & CACHE_INVALID)) {
    obj->header->content_length = minus(obj->size, obj->offset);
    obj->header->flags |= HEADER_FLAG_LENGTH;
  }
  if (obj->map != nullptr && obj->maplen > obj->size)
    cache.resize(obj, 0);
  if (obj->fd >= 0) {
    if (obj->map != nullptr)
      msync(obj->map, obj->maplen, MS_ASYNC);
    close(obj->fd);
    obj->fd = -1;
  }
}

}  // namespace

void CacheSection::close_unlocked(CACHEMAP* obj, bool writer) {
  if (obj->key == nullptr)
    return;
  if (obj->refcount > 0)
    obj->refcount--;
  if (obj->flags & CACHE_WRITING) {
    if (!writer)
      return;
    wake(obj);
  }
  if (obj->flags & CACHE_BUFFERWAIT)
    return;
  if (writer)
    settle_written(*this, obj);
  if (obj->flags & CACHE_INVALID) {
    if (obj->refcount == 0)
      destroy_object(*this, obj);
    return;
  }
  if (!writer) {
    touch_unlocked(obj, 0);
    return;
  }
  obj->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
  if (*minsize != 0 && obj->size < *minsize) {
    putlog(LOG_DEBUG, "cache: file size: %llu less than minsize: %llu", ull(obj->size),
           ull(*minsize));
    drop_unheld(*this, obj);
    return;
  }
  md5_compute(obj);
  touch_unlocked(obj, 1);
  if (obj->refcount > 0)
    wake(obj);
}

void CacheSection::invalidate(CACHEMAP* obj) {
  CacheGuard guard(*this);
  invalidate_unlocked(obj);
}

void CacheSection::invalidate_unlocked(CACHEMAP* obj) {
  if (!(obj->flags & CACHE_INVALID)) {
    putlog(LOG_DEBUG, "cache: invalidated: %s", obj->key);
    obj->flags |= CACHE_INVALID;
    journal_add(obj);
  }
  if (obj->refcount < 2) {
    destroy_object(*this, obj);
    return;
  }
  obj->refcount--;
  // The download is over: its buffering client's wait ends with it, or the
  // waiting readers would leave the dead object behind when they close.
  if (obj->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) {
    obj->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    wake(obj);
  }
}

void CacheSection::mem_delete(CACHEMAP* obj) {
  if (obj->map == nullptr)
    FATAL();
  if (obj->flags & CACHE_CONDVAR) {
    pthread_cond_destroy(&obj->cond);
    obj->flags &= ~CACHE_CONDVAR;
  }
  http_header_free(obj->header);
  obj->header = nullptr;
  unmap_later(obj->map, obj->maplen);
  membytes = minus(membytes, obj->size);
  memobjects--;
  obj->flags &= ~CACHE_MEM;
  obj->map = nullptr;
  obj->maplen = 0;
  performance_log.set_cache_mmaps_deleted(1);
}

namespace {

// What this thread left to do after the cache mutex.
struct Deferred {
  struct Access {
    std::string path;
    time_t atime;
  };
  std::vector<std::pair<char*, uint64_t>> maps;
  std::vector<Access> accesses;

  void release() {
    // munmap drops the pages itself; advising them away first would
    // only flush every core's translations once more.
    for (const auto& [map, length] : maps)
      munmap(map, length);
    maps.clear();
    for (const Access& a : accesses) {
      struct timespec times[2] = {};
      times[0].tv_sec = a.atime - gmtoffset;
      times[1].tv_nsec = UTIME_OMIT;
      // The times only order the files for an administrator and the
      // next mapping; a file removed meanwhile has none to set.
      utimensat(AT_FDCWD, a.path.c_str(), times, 0);
    }
    accesses.clear();
  }
  ~Deferred() { release(); }
};

thread_local Deferred deferred;

}  // namespace

void unmap_later(char* map, uint64_t length) {
  deferred.maps.emplace_back(map, length);
}

void file_atime_later(const std::string& path, time_t atime) {
  deferred.accesses.push_back(Deferred::Access{path, atime});
}

void cache_deferred_release() {
  if (!deferred.maps.empty() || !deferred.accesses.empty())
    deferred.release();
}

void CacheSection::wake(CACHEMAP* obj) {
  if (obj->flags & CACHE_CONDVAR)
    pthread_cond_broadcast(&obj->cond);
}

// ---------------------------------------------------------------------------
// Flags and small questions

unsigned CacheSection::flag_get(CACHEMAP* obj) {
  CacheGuard guard(*this);
  return obj->flags;
}

unsigned CacheSection::flag_set(CACHEMAP* obj, unsigned bits) {
  CacheGuard guard(*this);
  obj->flags |= bits;
  return obj->flags;
}

unsigned CacheSection::flag_unset(CACHEMAP* obj, unsigned bits) {
  CacheGuard guard(*this);
  obj->flags &= ~bits;
  return obj->flags;
}

int CacheSection::refcount(CACHEMAP* obj) {
  CacheGuard guard(*this);
  // A lone asker is about to leave the object behind: nobody would ever
  // complete it.
  if (obj->refcount == 1)
    obj->flags |= CACHE_INVALID;
  return obj->refcount;
}

bool CacheSection::exists(const char* key) {
  CacheGuard guard(*this);
  return find_unlocked(key) != nullptr;
}

char* CacheSection::flag_string(CACHEMAP* obj) {
  static const struct {
    unsigned bit;
    const char* name;
  } names[] = {
      {CACHE_WRITING, "CACHE_WRITING"},       {CACHE_INVALID, "CACHE_INVALID"},
      {CACHE_EXPIRED, "CACHE_EXPIRED"},       {CACHE_VALIDATE, "CACHE_VALIDATE"},
      {CACHE_PREFETCHED, "CACHE_PREFETCHED"}, {CACHE_VIOLATION, "CACHE_VIOLATION"},
      {CACHE_OFFLINE, "CACHE_OFFLINE"},       {CACHE_DISK, "CACHE_DISK"},
      {CACHE_MEM, "CACHE_MEM"},               {CACHE_CLEAN, "CACHE_CLEAN"},
      {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"}, {CACHE_DISCARD, "CACHE_DISCARD"},
      {CACHE_FORCE, "CACHE_FORCE"},
  };
  const unsigned flags = flag_get(obj);
  std::string text;
  for (const auto& n : names) {
    if (flags & n.bit) {
      if (!text.empty())
        text += ", ";
      text += n.name;
    }
  }
  return xstrdup(text.c_str());
}

char* CacheSection::header_text(CACHEMAP* obj) {
  CacheGuard guard(*this);
  if (obj->map == nullptr || obj->offset == 0)
    return xstrdup("");
  return xstrndup(obj->map, std::min(obj->offset, obj->size));
}

time_t CacheSection::mtime_get(CACHEMAP* obj) {
  CacheGuard guard(*this);
  return obj->mtime;
}

int64_t response_age(int64_t received, time_t mtime, time_t now) {
  const int64_t here = now > mtime ? static_cast<int64_t>(now - mtime) : 0;
  return received > INT64_MAX - here ? INT64_MAX : received + here;
}

int64_t CacheSection::current_age(CACHEMAP* obj) {
  const time_t now = cache_now();
  CacheGuard guard(*this);
  return response_age(obj->facts.age, obj->mtime, now);
}

namespace {

bool method_safe(const char* method) {
  static const char* const SAFE[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
  for (const char* safe : SAFE)
    if (method != nullptr && strcasecmp(method, safe) == 0)
      return true;
  return false;
}

// The key of the resource a Location or Content-Location names, resolved
// against the request; empty when it names another host or cannot be read.
std::string changed_key(const HEADER* request, const std::string& ref) {
  if (ref.empty() || request->proto == nullptr || request->host == nullptr ||
      request->file == nullptr)
    return "";
  std::string absolute;
  if (ref.find("://") != std::string::npos) {
    absolute = ref;
  } else if (ref.compare(0, 2, "//") == 0) {
    absolute = std::string(request->proto) + ":" + ref;
  } else {
    std::string path = ref;
    if (ref[0] != '/') {
      std::string base(request->file);
      base = base.substr(0, base.find('?'));
      path = base.substr(0, base.rfind('/') + 1) + ref;
    }
    absolute = std::string(request->proto) + "://" + request->host + ":" +
               std::to_string(request->port) + path;
  }
  URL* url = url_parse(absolute.c_str());
  if (url == nullptr)
    return "";
  std::string key;
  if (strcasecmp(url->host, request->host) == 0) {
    char* file = url_path_fix(url->file);
    key = std::string(url->proto) + "://" + url->host + ":" + std::to_string(url->port) + file;
    free(file);
  }
  url_free(url);
  return key;
}

}  // namespace

void CacheSection::invalidate_changed(const HEADER* request, const HEADER* response) {
  if (request == nullptr || response == nullptr || method_safe(request->method) ||
      response->code < 200 || response->code >= 400)
    return;
  invalidate_key(request->url);
  std::string content_location;
  header_field_value(response, "Content-Location", &content_location);
  for (const std::string& ref :
       {std::string(response->location != nullptr ? response->location : ""), content_location}) {
    std::string key = changed_key(request, ref);
    if (!key.empty())
      invalidate_key(key.c_str());
  }
}

void CacheSection::invalidate_key(const char* key) {
  CacheGuard guard(*this);
  CACHEMAP* obj = *enabled != 0 && key != nullptr ? find_unlocked(key) : nullptr;
  if (obj == nullptr || (obj->flags & CACHE_INVALID))
    return;
  drop_unheld(*this, obj);
}

// ---------------------------------------------------------------------------
// Reading stored bodies

namespace {

// The most copied out of an object being written for one write.
constexpr uint64_t SEND_PIECE = 65536;

// Hands bytes to the socket in pieces its int lengths can carry; the
// number accepted (sent now or queued), or -1.
int64_t socket_write(Socket* sock, const char* data, uint64_t len) {
  constexpr uint64_t PIECE = uint64_t{1} << 30;
  uint64_t done = 0;
  while (done < len) {
    const int piece = static_cast<int>(std::min(len - done, PIECE));
    if (sock->Write(data + done, piece) < 0)
      return -1;
    done += static_cast<uint64_t>(piece);
  }
  return static_cast<int64_t>(done);
}

// With the mutex held. The writer's close records the final length in the
// stored header (and so does the first read of a stored file); an object
// dropped before that holds its whole body only when its server announced
// exactly the bytes it got.
bool body_whole(const CACHEMAP* obj) {
  if (obj->flags & CACHE_WRITING)
    return false;
  if (!(obj->flags & CACHE_INVALID))
    return true;
  const HEADER* h = obj->header;
  return h != nullptr && (h->flags & HEADER_FLAG_LENGTH) &&
         h->content_length == minus(obj->size, obj->offset);
}

// Writes len bytes as one chunk (nothing for none); the bytes of body
// written, or -1.
int64_t chunk_write(Socket* sock, const char* data, uint64_t len) {
  if (len == 0)
    return 0;
  char size[24];
  const int n = snprintf(size, sizeof size, "%llx\r\n", ull(len));
  if (socket_write(sock, size, static_cast<uint64_t>(n)) < 0 || socket_write(sock, data, len) < 0 ||
      socket_write(sock, "\r\n", 2) < 0)
    return -1;
  return static_cast<int64_t>(len);
}

int64_t piece_write(Socket* sock, const char* data, uint64_t len, bool chunked) {
  return chunked ? chunk_write(sock, data, len) : socket_write(sock, data, len);
}

// The stored body of an object no longer being written, whose mapping
// stays put while the caller holds its reference; the last chunk only when
// the body is whole. Bytes of body written, or -1.
int64_t settled_send(const CACHEMAP* obj, Socket* sock, bool chunked, bool whole) {
  const char* body = obj->map != nullptr ? obj->map + obj->offset : nullptr;
  const uint64_t len = minus(obj->size, obj->offset);
  int64_t written = body != nullptr ? piece_write(sock, body, len, chunked) : 0;
  if (written >= 0 && chunked && whole && socket_write(sock, "0\r\n\r\n", 5) < 0)
    written = -1;
  return written;
}

// The stored body to the socket, plain or in chunks; bytes of body written.
int64_t body_send(CacheSection& cache, CACHEMAP* obj, Socket* sock, bool chunked) {
  cache.mutex_lock();
  if (!(obj->flags & CACHE_WRITING)) {
    const bool whole = body_whole(obj);
    cache.unlock();
    return settled_send(obj, sock, chunked, whole);
  }
  putlog(LOG_DEBUG, "cache: sending file while being written");
  // The writer may move the mapping as it grows, so new bytes are copied out
  // under the mutex, a bounded piece at a time, and written after it is
  // released: a slow or rate-limited client then holds neither the cache
  // nor more than one piece of memory.
  std::string piece;
  uint64_t pos = obj->offset;
  int64_t written = 0;
  for (;;) {
    while (obj->size <= pos && (obj->flags & CACHE_WRITING))
      cache.cond_wait(&obj->cond);
    if (obj->size <= pos)
      break;
    const uint64_t n = std::min<uint64_t>(obj->size - pos, SEND_PIECE);
    piece.assign(obj->map + pos, n);
    pos += n;
    cache.unlock();
    const int64_t r = piece_write(sock, piece.data(), n, chunked);
    cache.mutex_lock();
    if (r < 0) {
      written = -1;
      break;
    }
    written += r;
  }
  const bool whole = written >= 0 && body_whole(obj);
  cache.unlock();
  if (chunked && whole && socket_write(sock, "0\r\n\r\n", 5) < 0)
    written = -1;
  sock->Flush();
  return written;
}

}  // namespace

int64_t CacheSection::send(CACHEMAP* obj, CONNECTION_T* conn, int to) {
  Socket* sock = to == 1 ? conn->server : conn->client;
  return sock != nullptr ? body_send(*this, obj, sock, false) : -1;
}

int64_t CacheSection::send_chunked(CACHEMAP* obj, CONNECTION_T* conn, int to) {
  Socket* sock = to == 1 ? conn->server : conn->client;
  return sock != nullptr ? body_send(*this, obj, sock, true) : -1;
}

int64_t CacheSection::send_whole(CACHEMAP* obj, CONNECTION_T* conn, int to, bool chunked) {
  Socket* sock = to == 1 ? conn->server : conn->client;
  return sock != nullptr ? settled_send(obj, sock, chunked, true) : -1;
}

bool CacheSection::body_complete(CACHEMAP* obj) {
  CacheGuard guard(*this);
  return body_whole(obj);
}

namespace {

// With the mutex held, on an object referenced by the caller.
void hit_view(const CACHEMAP* obj, CacheHit* hit) {
  hit->flags = obj->flags;
  hit->whole = body_whole(obj);
  hit->mtime = obj->mtime;
  hit->received_age = obj->facts.age;
  hit->etag.clear();
  if ((obj->flags & CACHE_VALIDATE) && obj->header != nullptr)
    header_field_value(obj->header, "ETag", &hit->etag);
  if (obj->map != nullptr && obj->offset != 0)
    hit->header.assign(obj->map, std::min(obj->offset, obj->size));
  else
    hit->header.clear();
}

}  // namespace

CACHEMAP* CacheSection::hit_open(CONNECTION_T* conn, unsigned flags, CacheHit* hit) {
  const time_t now = cache_now();
  CacheGuard guard(*this);
  const HEADER* request = conn->header;
  CACHEMAP* obj = open_unlocked(conn, request->url, nullptr, flags & ~CACHE_WRITING, now);
  if (obj == nullptr)
    return nullptr;
  if (!(flags & CACHE_OFFLINE) && !(obj->flags & (CACHE_INVALID | CACHE_BUFFERWAIT)))
    validation_decide(obj, request->cache_control, now);
  hit_view(obj, hit);
  return obj;
}

bool CacheSection::serves_plain_get(const char* key) {
  if (cache_now() < next_cache_get() + PAUSE)
    return false;
  CacheGuard guard(*this);
  CACHEMAP* obj = *enabled != 0 ? find_unlocked(key) : nullptr;
  // Only a complete object whose stored header is at hand can be judged
  // without touching its file; anything else is a miss, which is always
  // safe to answer.
  if (obj == nullptr || obj->header == nullptr || obj->offset == 0 ||
      (obj->flags & (CACHE_INVALID | CACHE_BUFFERWAIT | CACHE_DISCARD | CACHE_VALIDATE)) ||
      !body_whole(obj))
    return false;
  const time_t now = cache_now();
  const Freshness f = freshness_from(obj->facts, obj, now);
  if (f.violation && *violations == 0)
    return false;
  // As the request driver decides: a prefetched object within its window
  // is served as it is, any other when a request without Cache-Control
  // would not have it revalidated.
  if ((obj->flags & CACHE_PREFETCHED) && now - obj->mtime <= static_cast<time_t>(*prefetchwindow))
    return true;
  return !request_demands_validation(nullptr, obj, f.expired, now);
}

Filebuf* CacheSection::read_filebuf(CACHEMAP* obj) {
  Filebuf* buffer = new Filebuf();
  const char* body;
  uint64_t len;
  {
    CacheGuard guard(*this);
    if (obj->flags & CACHE_WRITING) {
      putlog(LOG_DEBUG, "cache: reading file while being written");
      while (obj->flags & CACHE_WRITING)
        cond_wait(&obj->cond);
    }
    body = obj->map != nullptr ? obj->map + obj->offset : nullptr;
    len = minus(obj->size, obj->offset);
  }
  // Writing has ended, so the mapping no longer moves.
  if (body != nullptr && len > 0)
    buffer->Add(body, len);
  return buffer;
}

void CacheSection::send_status(CONNECTION_T* conn, CACHEMAP* obj) {
  {
    CacheGuard guard(*this);
    conn->variables["TRANSFERRED"] = decimal(minus(obj->size, obj->offset));
    conn->variables["MTIME"] = decimal(static_cast<uint64_t>(obj->mtime));
    const HEADER* h = obj->header;
    conn->variables["SIZE"] =
        h != nullptr && (h->flags & HEADER_FLAG_LENGTH) ? decimal(h->content_length) : "0";
  }
  if (template_section != nullptr)
    template_section->answer("downloading", conn, 200);
}
