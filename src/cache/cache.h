// The cache: complete HTTP and FTP responses kept as objects in memory
// mappings and, when a disk store takes them, in files of that store with a
// journal that survives restarts; their freshness, revalidation and the
// cleaning sweep that keeps memory and stores within their sizes.
//
// How the pieces meet:
//  - cache.cpp: the section, the object index, opening, filling, closing and
//    invalidating objects, mappings, sending stored bodies, the caching
//    pause (`next_cache`).
//  - store.cpp: object files, the journal (append, rewrite, replay), MD5
//    sums, touching, the unlink queue and its thread, and `update`, which
//    rebuilds the stores from their journals.
//  - freshness.cpp: the freshness test of a stored header, the request's
//    Cache-Control demands, `validated` and the cleaning sweep.
//
// Lock order: the cache mutex (the section's own, mutex mode) first; the
// unlink queue's mutex and the `no_cache` lock are taken only inside it.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

#include "cache/stored.h"
#include "config/section.h"
#include "runtime/strings.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// Bits of CACHEMAP::flags, in the order flag_string prints them.
enum : unsigned {
  CACHE_WRITING = 0x1,
  CACHE_INVALID = 0x2,
  CACHE_EXPIRED = 0x4,
  CACHE_VALIDATE = 0x8,
  CACHE_PREFETCHED = 0x10,
  CACHE_VIOLATION = 0x20,
  CACHE_OFFLINE = 0x40,
  CACHE_DISK = 0x80,
  CACHE_MEM = 0x100,
  CACHE_CONDVAR = 0x200,
  CACHE_CLEAN = 0x400,
  CACHE_BUFFERWAIT = 0x800,
  CACHE_DISCARD = 0x1000,
  CACHE_FORCE = 0x2000,
};

struct Store;

// One cached object. Every field is guarded by the cache mutex; the mapping
// of a complete object stays in place while it has users, so its bytes are
// read without the mutex.
struct CACHEMAP {
  pthread_cond_t cond;  // initialised only with CACHE_CONDVAR
  int fd = -1;          // the object file while its writer has it open
  char* key = nullptr;  // "%s://%s:%d%s", owned; the index key
  char* map = nullptr;  // header text, then the body
  int refcount = 0;
  uint64_t size = 0;    // bytes stored so far, header included
  uint64_t maplen = 0;  // length of the mapping (and of the file)
  uint64_t offset = 0;  // length of the stored header text; 0 until known
  unsigned flags = 0;
  HEADER* header = nullptr;  // the stored header parsed, owned
  Store* store = nullptr;    // null: memory only
  char md5[33] = "0";        // 32 hex digits, or "0" when none was computed
  // Times on the cache's clock (cache_now).
  time_t atime = 0;
  time_t mtime = 0;
  time_t expires = 0;
  time_t freshuntil = 0;
  time_t lastmodified = 0;
  // Copied from the freshness rule that chose the object.
  unsigned minage = 0;
  unsigned maxage = 0;
  unsigned validateage = 0;
  unsigned lmfactor = 0;
  // Read from `header` whenever it is parsed (header_set), so that the
  // freshness test and the Vary match of every hit need not parse again.
  StoredFacts facts;
  // Place in CacheSection::touched while a reader's access waits there for
  // its journal line, else -1.
  int touchslot = -1;
  // "%.2x/%s": the subdirectory and name of the object's file in a store,
  // made from the key (which never changes) when first needed.
  mutable char filepart[36] = "";
  // A reader is mapping the object's file without the cache mutex, holding
  // a reference for it; other readers wait on CacheSection::mapped.
  bool mapping = false;
};

// What a reader's mapping of a stored object came to.
enum class FileMap {
  MAPPED,  // mapped, its header read
  FAILED,  // the file cannot be served (the caller logs and drops it)
  LOST,    // invalidated or let go by its store while the file was read
};

// Length of the header block at the start of a stored object, or 0 when
// the stored bytes hold no complete block.
uint64_t stored_header_length(const char* map, uint64_t size);

// A disk store rule (subsection 0) with its run-time state.
struct Store {
  explicit Store(const Item& item);

  int enabled;
  std::string comment;
  StringList profiles;
  std::string path;  // empty: no store
  uint64_t size;     // 0: not used
  uint64_t freeextra;
  int md5;

  int journalfd = -1;
  unsigned journallines = 0;
  int entries = 0;
  uint64_t bytes = 0;
  bool diskfull = false;
  time_t journaltime = 0;  // last rewrite, 0 never in this run
  int64_t target = 0;      // the cleaning target, bytes
};

// A freshness rule (subsection 1).
struct Refresh {
  explicit Refresh(const Item& item);

  int enabled;
  std::string comment;
  StringList profiles;
  int cache;  // 0: objects it chooses are not kept
  unsigned minage;
  unsigned maxage;
  unsigned validateage;
  unsigned lmfactor;
};

// One node of an index chain.
struct CacheNode {
  CacheNode* prev;
  CacheNode* next;
  CACHEMAP* obj;
};

// The columns of one journal line, as written and as read back.
struct JournalLine {
  int flags = 0;
  std::string key;
  uint64_t size = 0;
  time_t mtime = 0;
  time_t atime = 0;
  unsigned minage = 0, maxage = 0, validateage = 0, lmfactor = 0;
  std::string md5;  // empty when the line has no tenth column
  int columns = 0;  // how many columns the line had
};

// The line for obj, newline included; empty when its key may not reach the
// journal (a control character or a tab in it).
std::string journal_line_format(const CACHEMAP* obj);
// Splits a line (without its line end) at runs of tabs. False for fewer
// than 5 columns; numbers read as far as they are decimal, else 0.
bool journal_line_parse(std::string_view line, JournalLine* out);

// What the freshness test concluded, apart from the flags.
struct Freshness {
  time_t expires = 0;
  time_t freshuntil = 0;
  time_t lastmodified = 0;
  bool expired = false;
  bool violation = false;  // "no-cache" or "no-store" in the stored header
};

// The freshness test on a stored header (its Expires, Last-Modified and
// Cache-Control) for an object stored at mtime with the rule's values
// copied into obj, at now. Pure: takes no lock, logs only debug lines.
Freshness freshness_compute(const HEADER* stored, const CACHEMAP* obj, time_t now);
// The same from facts already read.
Freshness freshness_from(const StoredFacts& stored, const CACHEMAP* obj, time_t now);
// Whether a request's Cache-Control (may be null) demands revalidation of
// obj, starting from `expired`, at now.
bool request_demands_validation(const char* cache_control, const CACHEMAP* obj,
                                bool expired, time_t now);

// Calls f on every comma-separated directive of a Cache-Control value,
// without the spaces and tabs around it; empty directives are skipped.
template <typename F>
void cache_control_each(const char* value, F f) {
  std::string_view rest(value);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t first = item.find_first_not_of(" \t");
    if (first == std::string_view::npos)
      continue;
    f(item.substr(first, item.find_last_not_of(" \t") - first + 1));
  }
}

// The cache's clock: the system time plus gmtoffset, in whole seconds.
time_t cache_now();

// The age of a response at now (RFC 9111 section 4.2.3): the Age it
// arrived with plus the time it has been here since mtime, when it was
// stored or last validated.
int64_t response_age(int64_t received, time_t mtime, time_t now);

// What answering a client from a stored object needs of it, read under the
// lock of the open that found it (hit_open): the answer then takes the
// cache mutex once more, to close. The buffers are the caller's to keep
// from one request to the next, so a hit allocates none of them.
struct CacheHit {
  unsigned flags = 0;  // after the revalidation decision
  // The body was complete at the open; a complete object stays so while it
  // is referenced. False also while it was being written: the answer then
  // asks again (body_complete).
  bool whole = false;
  time_t mtime = 0;          // stored or last validated
  int64_t received_age = 0;  // the Age the response arrived with
  std::string etag;          // the stored ETag, read only with CACHE_VALIDATE
  std::string header;        // the stored header text
};

class CacheSection : public Section {
 public:
  // A mutex-mode section: its one mutex guards the whole cache, objects
  // included, so the options are read under it too.
  CacheSection();
  // Rebuilds the store and freshness rules and replays every store's
  // journal (store.cpp). Runs under the cache mutex.
  void update() override;
  ~CacheSection() override;

  // --- The interface; each takes the cache mutex itself. ---
  CACHEMAP* cache_open(CONNECTION_T* conn, const char* key, const char* text, unsigned flags);
  // A reader's open for the client's request (conn->header) that also
  // makes the request's revalidation decision, as check does, unless flags
  // hold CACHE_OFFLINE or the object is invalid or awaited by its
  // buffering client; the object's view goes to *hit. One lock for both.
  CACHEMAP* hit_open(CONNECTION_T* conn, unsigned flags, CacheHit* hit);
  // Appends to an object being written; len, or -1 when it was dropped.
  int64_t add(CACHEMAP* obj, const char* data, size_t len);
  void cache_close(CACHEMAP* obj, bool writer);
  void invalidate(CACHEMAP* obj);
  unsigned flag_get(CACHEMAP* obj);
  unsigned flag_set(CACHEMAP* obj, unsigned bits);
  unsigned flag_unset(CACHEMAP* obj, unsigned bits);
  // Users of obj; a lone asker also marks it invalid.
  int refcount(CACHEMAP* obj);
  // Writes the stored body to the server (to 1) or client side; bytes.
  int64_t send(CACHEMAP* obj, CONNECTION_T* conn, int to);
  // As send, or send_chunked, for an object that the caller's open found
  // complete: its mapping stays put while the caller holds its reference,
  // so the bytes go out without the mutex.
  int64_t send_whole(CACHEMAP* obj, CONNECTION_T* conn, int to, bool chunked);
  Filebuf* read_filebuf(CACHEMAP* obj);
  // The "downloading" page.
  void send_status(CONNECTION_T* conn, CACHEMAP* obj);
  // The request's revalidation decision for a hit (freshness.cpp).
  void check(HEADER* request);
  // A revalidation succeeded (freshness.cpp).
  void validated(CACHEMAP* obj);
  bool exists(const char* key);
  // Whether a plain GET for key (no Cache-Control, no Range) would be
  // answered from the cache now without asking upstream: a complete object
  // of an enabled cache outside the caching pause, fresh (or prefetched
  // within its window), not a violation object while violations are off.
  // What the ICP responder answers by; takes the cache mutex.
  bool serves_plain_get(const char* key);
  char* flag_string(CACHEMAP* obj);
  // The stored header text (first offset bytes), newly allocated.
  char* header_text(CACHEMAP* obj);
  // Stored time of obj, read under the mutex (the conditional-request hook).
  time_t mtime_get(CACHEMAP* obj);
  // The age of obj's response now (RFC 9111 section 4.2.3): the Age it
  // arrived with plus the time it has been here since it was stored or
  // last validated.
  int64_t current_age(CACHEMAP* obj);
  // A non-error answer to a request that may have changed the resource
  // (any method but GET, HEAD, OPTIONS and TRACE): the object stored for
  // key, if any, is invalidated; its users keep it until they close it.
  void invalidate_key(const char* key);
  // The same for a response to `request`: its URL, and those its Location
  // and Content-Location name on the same host (RFC 9111 section 4.4),
  // when the request's method is unsafe and the status 2xx or 3xx.
  void invalidate_changed(const HEADER* request, const HEADER* response);
  // A 304 revalidated obj: its stored header becomes `text`, in memory and
  // in its file, when the caller is its only user (others read its mapping
  // without the mutex, so it cannot move under them). False when it was
  // left as it was.
  bool header_replace(CACHEMAP* obj, const std::string& text);
  int icpport_get() const;
  int icptimeout_get() const;
  // Journals the accesses still waiting in their batch.
  void touches_save();

  // --- With the cache mutex held (cache.cpp). ---
  // cache_open's work; now is the cache's clock when it was called.
  CACHEMAP* open_unlocked(CONNECTION_T* conn, const char* key, const char* text, unsigned flags,
                          time_t now);
  CACHEMAP* cachemap_new(bool condvar);
  // Parses the stored header text (len bytes) into obj->header and reads
  // its facts; obj->header stays null when it does not parse.
  void header_set(CACHEMAP* obj, const char* text, size_t len);
  // The index bucket of key.
  static int bucket(const char* key);
  CACHEMAP* find_unlocked(const char* key);
  void index_add(CACHEMAP* obj);     // a key added twice is fatal
  void index_remove(CACHEMAP* obj);  // logs when not found
  // Removes obj from the index, releases its mapping and frees it; its file
  // (if any) must have been dealt with by the caller.
  void cachemap_free(CACHEMAP* obj);
  int64_t add_unlocked(CACHEMAP* obj, const char* data, size_t len);
  void close_unlocked(CACHEMAP* obj, bool writer);
  void invalidate_unlocked(CACHEMAP* obj);
  void resize(CACHEMAP* obj, uint64_t n);
  void mem_delete(CACHEMAP* obj);
  void select_refresh(CONNECTION_T* conn, CACHEMAP* obj);
  void select_store(CONNECTION_T* conn, CACHEMAP* obj);
  // Option 11, or 30 when 0.
  time_t clean_interval() const;
  // Wakes every waiter of obj.
  void wake(CACHEMAP* obj);
  // Calls f(obj) for every object in index order; f may free obj.
  template <typename F>
  void for_each_object(F f) {
    for (int b = 0; b < hashsize; b++) {
      for (CacheNode* n = cachemaplist[b]; n != nullptr;) {
        CacheNode* next = n->next;
        f(n->obj);
        n = next;
      }
    }
  }

  // --- With the cache mutex held (store.cpp). ---
  // Builds the object's path into out; its subdirectory bucket, or -1.
  int filename(const CACHEMAP* obj, char* out, size_t size);
  // Creates the object file on the first add: 0 on disk, 1 memory only
  // (store dropped), -1 the disk is full (the caller drops the object).
  int file_create(CACHEMAP* obj);
  // Opens and maps a stored object for a reader that holds a reference
  // for it, and reads its header. The mutex is let go meanwhile (the
  // object is marked `mapping`) and taken again to publish the mapping.
  FileMap file_map(CACHEMAP* obj);
  int journal_add(CACHEMAP* obj);
  void journal_write(Store* store);
  void journal_read(Store* store);
  // 1 ok, 0 mismatch; a stored "0" takes the computed sum.
  int md5_check(CACHEMAP* obj);
  void touch_unlocked(CACHEMAP* obj, int stored);
  // Writes the lines and file times of the accesses still waiting.
  void touches_flush();
  // Takes obj's waiting access out of the batch (obj is being freed).
  void touch_forget(CACHEMAP* obj);
  // Appends count complete lines to the store's journal in one write.
  void journal_append(Store* store, const std::string& lines, size_t count);
  void disk_delete(CACHEMAP* obj);
  void unlink_list_add(const std::string& path);
  void unlink_list_zap(const std::string& path);
  // Never returns.
  void unlink_thread();

  // --- With the cache mutex held (freshness.cpp). ---
  void check_header(CACHEMAP* obj);
  // check's decision on an object open for it, by the request's
  // Cache-Control (may be null).
  void validation_decide(CACHEMAP* obj, const char* cache_control, time_t now);
  void clean();

  // The global options by position, pointing into `globals`.
  const int* enabled;
  const int* violations;
  const uint64_t* memsize;
  const uint64_t* memextra;
  const uint64_t* minsize;
  const uint64_t* maxsize;
  const int* prefetchwindow;
  const int* icpport;
  const int* icptimeout;
  const int* storepolicy;
  const uint64_t* journallines;
  const uint64_t* cleaninterval;

  static constexpr int hashsize = 104729;
  CacheNode** cachemaplist;
  uint64_t membytes = 0;
  int memobjects = 0;
  time_t lastclean;
  int cleanstate = 0;
  bool cleaning = false;
  std::list<Store> stores;
  std::list<Refresh> refreshes;

  // Signalled whenever a reader's mapping of a stored file ends.
  pthread_cond_t mapped;

  std::list<std::string> unlink_list;
  pthread_mutex_t unlink_lock;
  pthread_cond_t unlink_cond;
  int unlinkcount = 0;

  // Readers' accesses not yet journaled (store.cpp): access times only
  // order the cleaning sweep, so they leave in one batch a second.
  std::vector<CACHEMAP*> touched;
  time_t touchedsince = 0;

  // --- Added with store.cpp (with the cache mutex held). ---
  // The writer's close: sets obj->md5 to the sum of the complete object
  // (header text and body) when its store keeps sums, else to "0".
  void md5_compute(CACHEMAP* obj);

  // --- Added for readers of objects being written (each takes the mutex). ---
  // Whether obj holds its whole body: false while it is being written and
  // once it was dropped before its writer completed it.
  bool body_complete(CACHEMAP* obj);
  // As send, every piece framed as a chunk; the last chunk is written only
  // when the body is complete, so that a body cut short shows as such.
  int64_t send_chunked(CACHEMAP* obj, CONNECTION_T* conn, int to);
};

// Whether a request or response may be cached: false during the caching
// pause; cacheable2 without that test. No cache lock taken.
bool cacheable(const HEADER* header);
bool cacheable2(const HEADER* header);

// The caching pause: nothing is cacheable while the cache's clock is
// before next_cache + 120. Guarded by `no_cache`, taken inside the cache
// mutex only.
extern time_t next_cache;
extern pthread_rwlock_t no_cache;
// Moves next_cache to t (under no_cache for writing).
void next_cache_set(time_t t);
time_t next_cache_get();

// Thread entry of the unlink thread; never returns.
void* unlink_thread(void*);

// Built by config among the built-in sections; lives for the whole run.
extern CacheSection* cache_section;

// Work that a thread does under the cache mutex only to decide is done
// after it lets the mutex go, by that thread (or when it ends):
//  - mappings given up (objects nobody uses any more) are released, since
//    unmapping waits on the kernel's address-space lock and flushes other
//    cores' translations, which the other users of the cache need not wait
//    for;
//  - the access times of a batch of readers' touches reach their files.
//    Only the access time is written: a reader's touch leaves the stored
//    time as the file already has it, and a time written late must not
//    undo the stored time of an object recreated or validated meanwhile.
void unmap_later(char* map, uint64_t length);
void file_atime_later(const std::string& path, time_t atime);
// Does this thread's waiting work; call without the cache mutex (or where
// nobody else can want it).
void cache_deferred_release();

// The cache mutex for a scope; the work deferred under it is done after it.
class CacheGuard {
 public:
  explicit CacheGuard(CacheSection& cache) : cache_(cache) { cache_.mutex_lock(); }
  ~CacheGuard() {
    cache_.unlock();
    cache_deferred_release();
  }
  CacheGuard(const CacheGuard&) = delete;
  CacheGuard& operator=(const CacheGuard&) = delete;

 private:
  CacheSection& cache_;
};
