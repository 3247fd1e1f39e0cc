// The prefetcher ("prefetch"): links found in HTML responses as they pass
// through the proxy are queued, and a fixed pool of prefetch workers fetches
// each queued URL through a connection without a client, so that the
// response only fills the cache and is there when a client asks for it.
// URLs are also queued by the URL command "prefetch" and by the web
// interface's prefetch page.
//
// Lock order: the section's mutex (mutex mode) guards the rules, the queue
// and its count, and is the queue's lock for its condition variable. The
// cache mutex may be taken inside it (the index look-up); it is never held
// together with the thread table's lock, nor while the request checks run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "config/section.h"
#include "runtime/regexp.h"
#include "runtime/strings.h"

struct CONNECTION_T;
struct HTTP_HEADER;
struct URL;
class HTMLStream;
struct htmlstream_node;

using HeaderLines = std::list<HTTP_HEADER>;

// The download limit of a fetch that has none: the connections' own
// "unlimited". Sizes are 64-bit, so a 32-bit "all bits set" would be a
// limit of 4 GiB here, not none.
constexpr uint64_t PREFETCH_NO_LIMIT = UINT64_MAX;

// One queued fetch: an entry of the singly linked FIFO.
struct PREFETCH_QUEUE {
  PREFETCH_QUEUE* next;
  unsigned clientid;     // of the thread that queued it; its fetch logs as it
  int depth;             // link depth of the fetch
  uint64_t limit;        // download limit in bytes; PREFETCH_NO_LIMIT: none
  URL* url;              // owned
  HeaderLines* headers;  // request header lines to send, owned; or null
};

// Frees the URL, the header lines and the entry; null is ignored.
void prefetch_queue_free(PREFETCH_QUEUE* entry);

// One rule of subsection 0, its values copied from the entry.
class Prefetch {
 public:
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    TAG = 3,
    ATTRIBUTE = 4,
    URL_PATTERN = 5,
    SIZE_LIMIT = 6,
    MAX_DEPTH = 7,
  };

  explicit Prefetch(const Item& item);

  // A rule with an empty tag or attribute does nothing.
  bool usable() const { return !tag.empty() && !attribute.empty(); }
  // Whether the rule follows links of pages fetched at `depth`.
  bool follows(int depth) const { return maxdepth == 0 || maxdepth > depth; }
  // The download limit its links are queued with.
  uint64_t limit_get() const { return sizelimit != 0 ? sizelimit : PREFETCH_NO_LIMIT; }

  int enabled;
  std::string comment;
  StringList profiles;
  std::string tag;
  std::string attribute;
  RulePattern pattern;  // no pattern: every URL
  uint64_t sizelimit;   // bytes; 0 = none
  int maxdepth;         // 0 = no limit
};

class PrefetchSection : public Section {
 public:
  PrefetchSection();
  // Rebuilds the rules from subsection 0, under the mutex the section
  // framework holds.
  void update() override;
  ~PrefetchSection() override;

  // Start-up, once, after the configuration is loaded: starts option 1
  // prefetch workers. Later changes of the option count from the next
  // start.
  void init_threads();

  // When a response header has been read: registers the link finder on the
  // connection's HTML parser (made here when needed) for every usable rule
  // that applies to the connection, if link extraction is on and the
  // response is HTML that did not come over TLS.
  void setup_callbacks(CONNECTION_T* conn);

  // The link finder's work on one start tag, under the mutex it takes: the
  // URL of the first rule that yields one (null when none does), with that
  // rule's download limit in *limit.
  URL* link_find(const htmlstream_node* node, const CONNECTION_T* page, uint64_t* limit);

  // Queues a fetch. The URL is taken over (stored or freed); the header
  // lines are copied without the client's credentials (Cookie,
  // Authorization, Proxy-Authorization). A URL is dropped when the
  // prefetcher cannot fetch its scheme, when it names this proxy (its
  // listening addresses and ports, or the interface host), when the
  // request checks would refuse it to a client (with `origin`'s profiles,
  // when given), when it is cached or queued already, or when the queue or
  // its host is at its bound. Takes the mutex itself: the caller must not
  // hold it.
  void queue_add(URL* url, const HeaderLines* headers, uint64_t limit, int depth,
                 const CONNECTION_T* origin = nullptr);

  // The prefetch page's view: calls f for every queued entry from the
  // head, with the mutex held throughout, so that no worker takes an entry
  // meanwhile. f must not call into this section.
  void queue_walk(const std::function<void(const PREFETCH_QUEUE&)>& f);

  // The worker's wait: blocks until an entry is queued and takes the head.
  PREFETCH_QUEUE* queue_take();

  const int* enabled;    // option 0: follow the links of HTML pages
  const int* threads;    // option 1: prefetch workers started at start-up
  const int* queuesize;  // option 2: most queued entries
  const int* hostlimit;  // option 3: most queued entries of one host; 0 none
  pthread_cond_t cond;   // signalled for every queued entry
  int count = 0;         // queued entries
  PREFETCH_QUEUE* queue = nullptr;  // head of the FIFO
  std::list<Prefetch> rules;

 private:
  // Why the queue does not take a URL, and the bound that refused it.
  struct Refusal {
    enum Reason { NONE, QUEUE_FULL, CACHED, QUEUED, HOST_FULL } reason = NONE;
    int bound = 0;
    // Logs the refusal's line (an entry already queued has none); false
    // for none. Called with the mutex released.
    bool logged() const;
  };
  // The queue's own refusals of the URL (`key` in cache key form), under
  // the mutex: a full queue, a URL cached or already queued, its host at
  // its limit.
  Refusal refusal_locked(const URL* url, const char* key);
  void append_locked(URL* url, HeaderLines* headers, uint64_t limit, int depth,
                     unsigned clientid);

  PREFETCH_QUEUE* tail_ = nullptr;
};

// Each prefetch worker (its argument the section): takes queued entries
// and fetches them, for ever.
void* prefetch_thread(void* section);

// The link finder registered on HTML parsers; data is the page's
// connection. Always 0.
int prefetch_callback(HTMLStream* stream, htmlstream_node* node, void* data);

// Fetches one queued URL into the cache through a connection without a
// client: 1 fetched (or tried), 0 already cached.
int protocol_prefetch(PREFETCH_QUEUE* entry);

// Resolves an attribute value found in a page into an absolute URL: a value
// holding ':' is parsed as it stands; "//host/path" takes the page's
// scheme; any other value is relative to the page request's scheme, host,
// port and path (without its query). Null when it does not parse.
URL* prefetch_link_resolve(const char* value, const char* scheme, const char* host, int port,
                           const char* path);

// Whether the URL leads back to this proxy: the interface host, or a
// listening address and port of its own.
bool prefetch_names_proxy(const URL* url);

// A copy of a request's header lines without the client's credentials;
// null for null.
HeaderLines* prefetch_lines_copy(const HeaderLines* lines);

// Built by start-up among the built-in sections; lives for the whole run.
extern PrefetchSection* prefetch_section;
