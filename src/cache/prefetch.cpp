#include "cache/prefetch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "cache/cache.h"
#include "cache/forward.h"
#include "config/processors.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/threads.h"
#include "engine/ftp/ftp.h"
#include "engine/http/fetch.h"
#include "engine/http/header.h"
#include "engine/http/proto_http.h"
#include "engine/http/protocol.h"
#include "engine/http/request.h"
#include "engine/http/request_profiles.h"
#include "engine/net/network.h"
#include "runtime/compat.h"
#include "runtime/htmlstream.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/url.h"
#include "web/interface.h"

PrefetchSection* prefetch_section = nullptr;

namespace {

// Positions of the section's options and subsection, as the definition
// document numbers them.
constexpr size_t OPT_ENABLED = 0;
constexpr size_t OPT_THREADS = 1;
constexpr size_t OPT_QUEUESIZE = 2;
constexpr size_t OPT_HOSTLIMIT = 3;
constexpr size_t SUB_RULES = 0;

constexpr char HTML_TYPE[] = "text/html";
constexpr size_t HTML_TYPE_LENGTH = sizeof HTML_TYPE - 1;
constexpr char PREFETCH_ADDRESS[] = "127.0.0.1";
constexpr char SLOT_ADDRESS[] = "0.0.0.0";
constexpr char SLOT_METHOD[] = "PREFETCH";
constexpr char LOG_CLIENT[] = "prefetch";
constexpr char ACCEPTED_CODINGS[] = "gzip, deflate";
constexpr char DEFAULT_USER_AGENT[] = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// Request lines that carry the client's own credentials: a prefetch runs
// for nobody in particular, and whatever it fetches is shared through the
// cache, so they never go along. The prefixes take Cookie2 too.
constexpr const char* CREDENTIAL_LINES[] = {"Cookie", "Authorization", "Proxy-Authorization"};

struct UrlFree {
  void operator()(URL* url) const { url_free(url); }
};
using UrlPtr = std::unique_ptr<URL, UrlFree>;

struct TextFree {
  void operator()(char* s) const { free(s); }
};
using TextPtr = std::unique_ptr<char, TextFree>;

// The URL as the cache keys it, "%s://%s:%d%s".
TextPtr cache_key(const URL* url) {
  char* key = url_create(url);
  if (key == nullptr)
    FATAL_ALLOC(0);
  return TextPtr(key);
}

bool schemes_equal(const char* scheme, const char* expected) {
  return scheme != nullptr && strcasecmp(scheme, expected) == 0;
}

// Only what the fetch has a handler for is worth a place in the queue.
bool fetchable(const URL* url) {
  return (schemes_equal(url->proto, "http") || schemes_equal(url->proto, "ftp")) &&
         url->host != nullptr && url->host[0] != '\0';
}

bool hosts_equal(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// ---------------------------------------------------------------------------
// Links

// A value in single quotes keeps them through the tag parser, which knows
// only double quotes; the quotes are no part of the link.
std::string link_unquote(const char* value) {
  std::string text(value);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    text = text.substr(1, text.size() - 2);
  return text;
}

// A URL without a host names nothing to fetch.
URL* url_with_host(URL* url) {
  if (url != nullptr && (url->host == nullptr || url->host[0] == '\0')) {
    url_free(url);
    return nullptr;
  }
  return url;
}

// The directory of a request path: up to and including its last '/',
// looked for before the query, where a '/' is no part of the path.
std::string path_directory(const char* path) {
  std::string p(path != nullptr && path[0] == '/' ? path : "/");
  p = p.substr(0, p.find('?'));
  return p.substr(0, p.rfind('/') + 1);
}

// The link the rule finds in the tag: from the first attribute of the
// rule's name whose value gives a URL that its pattern takes; null when
// none does.
URL* rule_link(const Prefetch& rule, const htmlstream_node* node, const HEADER* request) {
  for (const htmlstream_attr* a = node->tag->attributes; a != nullptr; a = a->next) {
    if (a->name == nullptr || a->value == nullptr ||
        strcasecmp(a->name, rule.attribute.c_str()) != 0)
      continue;
    UrlPtr url(prefetch_link_resolve(a->value, request->proto, request->host, request->port,
                                     request->file));
    if (url == nullptr)
      continue;
    if (rule.pattern.present() && !rule.pattern.matches(cache_key(url.get()).get()))
      continue;
    return url.release();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Whether a URL leads back to this proxy

// The loopback net, the wildcard address, or an address of one of this
// machine's interfaces.
bool address_is_local(in_addr address) {
  const uint32_t a = ntohl(address.s_addr);
  if ((a >> 24) == 127 || a == INADDR_ANY)
    return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next)
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
              address.s_addr;
  freeifaddrs(list);
  return found;
}

// Whether a listening socket of ours would take a connection to address.
// The listening table is filled at start-up only, before any page is read.
bool address_listens(in_addr address, int port) {
  for (const socklist_t& slot : socklist) {
    if (!slot.in_use || slot.port != port)
      continue;
    in_addr bound{};
    if (slot.ip == nullptr || inet_pton(AF_INET, slot.ip, &bound) != 1 ||
        bound.s_addr == htonl(INADDR_ANY)) {
      if (address_is_local(address))
        return true;
    } else if (bound.s_addr == address.s_addr) {
      return true;
    }
  }
  return false;
}

bool names_interface(const char* host) {
  std::string h(host != nullptr ? host : "");
  if (!h.empty() && h.back() == '.')
    h.pop_back();
  return strcasecmp(h.c_str(), interface_host) == 0;
}

bool port_listens(int port) {
  for (const socklist_t& slot : socklist)
    if (slot.in_use && slot.port == port)
      return true;
  return false;
}

// ---------------------------------------------------------------------------
// Requests of the prefetcher

// The request a prefetch of url makes: an absolute-URL GET as a client
// would send it, with the lines given (or a browser's User-Agent alone).
HEADER* request_build(const URL* url, const HeaderLines* lines) {
  HEADER* h = get_request_new(url);
  h->referer = xstrdup_checked(h->url);
  h->accept_encoding = xstrdup_checked(ACCEPTED_CODINGS);
  const char* agent = DEFAULT_USER_AGENT;
  if (lines != nullptr) {
    h->headers = *lines;
    // The writer writes a known line from its member: the client's own
    // browser name goes along with the rest of its lines.
    for (const HTTP_HEADER& line : *lines)
      if (strcasecmp(line.name.c_str(), "User-Agent") == 0)
        agent = line.value.c_str();
  }
  h->user_agent = xstrdup_checked(agent);
  return h;
}

CONNECTION_T* connection_make(const URL* url, const HeaderLines* lines, int depth) {
  CONNECTION_T* conn = connection_new();
  conn->flags = CONN_NOCLIENT | CONN_PREFETCH;
  conn->prefetch_depth = depth;
  conn->ip = xstrdup_checked(PREFETCH_ADDRESS);
  conn->interface = xstrdup_checked(PREFETCH_ADDRESS);
  conn->header = request_build(url, lines);
  return conn;
}

void connection_release(CONNECTION_T* conn) {
  delete conn->htmlstream;
  conn->htmlstream = nullptr;
  http_header_free(conn->rheader);
  conn->rheader = nullptr;
  http_header_free(conn->header);
  conn->header = nullptr;
  connection_free(conn);
}

// The request checks of stage 0, run on the URL as on a client's request
// for it. They answer nobody here (the connection has no client); they
// only log what they refuse.
bool request_checks_pass(const URL* url, const CONNECTION_T* origin) {
  CONNECTION_T* check = connection_make(url, nullptr, 0);
  if (origin != nullptr)
    check->profiles = origin->profiles;
  profiles_update(check);
  const bool pass = processors.Execute(STAGE_REQCHECK, check, nullptr) != 1;
  connection_release(check);
  return pass;
}

// ---------------------------------------------------------------------------
// The worker's slot in the thread table

struct TableLock {
  TableLock() { pthread_mutex_lock(&threadlistlock); }
  ~TableLock() { pthread_mutex_unlock(&threadlistlock); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

// The texts are made before threadlistlock is taken, and the ones they
// replace freed after it is released: every log line contends for it.
void slot_mark(const char* key) {
  char* url = xstrdup_checked(key);
  char* method = xstrdup_checked(SLOT_METHOD);
  char* ip = xstrdup_checked(SLOT_ADDRESS);
  const int index = thread_find();
  {
    TableLock lock;
    thread_t& slot = threads[index];
    slot.state = THREAD_PREFETCH;
    std::swap(slot.url, url);
    std::swap(slot.method, method);
    std::swap(slot.ip, ip);
    slot.requests++;
  }
  free(url);
  free(method);
  free(ip);
}

void slot_restore() {
  char* url = nullptr;
  char* method = nullptr;
  const int index = thread_find();
  {
    TableLock lock;
    thread_t& slot = threads[index];
    slot.state = THREAD_ASSIGNED;
    slot.conn = nullptr;
    std::swap(slot.url, url);
    std::swap(slot.method, method);
  }
  free(url);
  free(method);
}

// ---------------------------------------------------------------------------
// Fetching

void log_entry_start(CONNECTION_T* conn) {
  LogEntry& log = conn->logentry;
  log.client = LOG_CLIENT;
  log.client_id = conn->id;
  log.interface_ip = PREFETCH_ADDRESS;
  log.method = conn->header->method;
  log.url = conn->header->url;
  log.set_cachecode(CACHE_CODE_MISS);
}

void fetch_run(CONNECTION_T* conn) {
  conn->proxy_type = PROXY_TYPE_DIRECT;
  if (forward_section != nullptr)
    forward_section->forward_do(conn);
  log_entry_start(conn);
  // A server that cannot be reached ends the fetch quietly: nobody waits
  // for it.
  if (protocol_start(conn) < 0)
    return;
  const char* scheme = conn->header->proto;
  // An HTTP parent takes every scheme as HTTP.
  if (conn->proxy_type == PROXY_TYPE_HTTP || schemes_equal(scheme, "http"))
    protocol_http(conn);
  else if (schemes_equal(scheme, "ftp"))
    protocol_ftp(conn);
}

void fetch_cleanup(CONNECTION_T* conn) {
  if (conn->flags & CONN_FAILED)
    conn->keepalive_server = 0;
  cache_object_settle(conn);
  delete conn->htmlstream;
  conn->htmlstream = nullptr;
  if (conn->server != nullptr)
    protocol_server_release(conn, false);
  connection_release(conn);
}

}  // namespace

// ---------------------------------------------------------------------------
// Free functions

void prefetch_queue_free(PREFETCH_QUEUE* entry) {
  if (entry == nullptr)
    return;
  url_free(entry->url);
  delete entry->headers;
  delete entry;
}

URL* prefetch_link_resolve(const char* value, const char* scheme, const char* host, int port,
                           const char* path) {
  if (value == nullptr)
    return nullptr;
  const std::string link = link_unquote(value);
  if (link.empty())
    return nullptr;
  if (link.find(':') != std::string::npos)
    return url_with_host(url_parse(link.c_str()));
  if (scheme == nullptr || host == nullptr)
    return nullptr;
  // A network-path reference names its own host.
  if (link.compare(0, 2, "//") == 0)
    return url_with_host(url_parse((std::string(scheme) + ":" + link).c_str()));
  const std::string full = link[0] == '/' ? link : path_directory(path) + link;
  auto* url = static_cast<URL*>(xmalloc(sizeof(URL)));
  if (url == nullptr)
    FATAL_ALLOC(sizeof(URL));
  url->proto = xstrdup_checked(scheme);
  url->host = xstrdup_checked(host);
  url->port = port;
  url->file = url_path_fix(full.c_str());
  if (url->file == nullptr)
    FATAL_ALLOC(full.size() + 1);
  return url;
}

bool prefetch_names_proxy(const URL* url) {
  if (names_interface(url->host))
    return true;
  if (!port_listens(url->port))
    return false;
  HOSTENT* answer = net_dns(url->host);
  if (answer == nullptr)
    return false;
  in_addr address{};
  memcpy(&address.s_addr, answer->addr, sizeof address.s_addr);
  hostent_free(answer);
  return address_listens(address, url->port);
}

HeaderLines* prefetch_lines_copy(const HeaderLines* lines) {
  if (lines == nullptr)
    return nullptr;
  auto* copy = new HeaderLines;
  for (const HTTP_HEADER& line : *lines) {
    bool credential = false;
    for (const char* name : CREDENTIAL_LINES)
      credential = credential || strncasecmp(line.name.c_str(), name, strlen(name)) == 0;
    if (!credential)
      copy->push_back(line);
  }
  return copy;
}

// ---------------------------------------------------------------------------
// Prefetch

Prefetch::Prefetch(const Item& item)
    : enabled(item.fields.at(ENABLED).value),
      comment(item.fields.at(COMMENT).text),
      profiles(item.fields.at(PROFILES).list),
      tag(item.fields.at(TAG).text),
      attribute(item.fields.at(ATTRIBUTE).text),
      pattern(item.fields.at(URL_PATTERN).text),
      sizelimit(item.fields.at(SIZE_LIMIT).uvalue),
      maxdepth(item.fields.at(MAX_DEPTH).value) {}

// ---------------------------------------------------------------------------
// PrefetchSection

PrefetchSection::PrefetchSection()
    : Section("prefetch", MUTEX_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      threads(&globals.at(OPT_THREADS).value),
      queuesize(&globals.at(OPT_QUEUESIZE).value),
      hostlimit(&globals.at(OPT_HOSTLIMIT).value) {
  pthread_cond_init(&cond, nullptr);
}

PrefetchSection::~PrefetchSection() {
  rules.clear();
  while (queue != nullptr) {
    PREFETCH_QUEUE* next = queue->next;
    prefetch_queue_free(queue);
    queue = next;
  }
  pthread_cond_destroy(&cond);
  if (prefetch_section == this)
    prefetch_section = nullptr;
}

void PrefetchSection::update() {
  std::list<Prefetch> fresh;
  for (const Item& entry : subsections.at(SUB_RULES).items)
    fresh.emplace_back(entry);
  rules.swap(fresh);
}

void PrefetchSection::init_threads() {
  const int wanted = atomic_read(threads);
  for (int i = 0; i < wanted; i++) {
    if (thread_create(prefetch_thread, this) < 0) {
      putlog(LOG_ERROR, "prefetch: started %d of %d prefetch threads", i, wanted);
      return;
    }
  }
}

void PrefetchSection::setup_callbacks(CONNECTION_T* conn) {
  const HEADER* response = conn->rheader;
  if (response == nullptr || response->content_type == nullptr ||
      strncasecmp(response->content_type, HTML_TYPE, HTML_TYPE_LENGTH) != 0 ||
      (conn->flags & CONN_SSL) != 0)
    return;
  SectionMutexGuard guard(*this);
  if (*enabled == 0)
    return;
  for (const Prefetch& rule : rules) {
    if (!rule.usable() || !profile_find(conn->profiles, rule.profiles))
      continue;
    if (conn->htmlstream == nullptr)
      conn->htmlstream = new HTMLStream();
    // The parser finds a name by its bytes: a page may write the tag in
    // either case.
    std::string lower = rule.tag;
    std::string upper = rule.tag;
    for (char& c : lower)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (char& c : upper)
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const std::string& name : {rule.tag, lower, upper})
      conn->htmlstream->Callback(name.c_str(), prefetch_callback, conn);
  }
}

URL* PrefetchSection::link_find(const htmlstream_node* node, const CONNECTION_T* page,
                                uint64_t* limit) {
  if (node == nullptr || node->tag == nullptr || node->tag->name == nullptr ||
      page->header == nullptr)
    return nullptr;
  SectionMutexGuard guard(*this);
  for (const Prefetch& rule : rules) {
    if (rule.enabled == 0 || !profile_find(page->profiles, rule.profiles) || !rule.usable() ||
        strcasecmp(rule.tag.c_str(), node->tag->name) != 0 ||
        !rule.follows(page->prefetch_depth))
      continue;
    if (URL* url = rule_link(rule, node, page->header)) {
      *limit = rule.limit_get();
      return url;
    }
  }
  return nullptr;
}

PrefetchSection::Refusal PrefetchSection::refusal_locked(const URL* url, const char* key) {
  if (count >= *queuesize)
    return {Refusal::QUEUE_FULL, *queuesize};
  if (cache_section != nullptr && cache_section->exists(key))
    return {Refusal::CACHED, 0};
  int same_host = 0;
  for (const PREFETCH_QUEUE* e = queue; e != nullptr; e = e->next) {
    if (urlcmp(e->url, url))
      return {Refusal::QUEUED, 0};
    if (*hostlimit != 0 && hosts_equal(e->url->host, url->host) && ++same_host >= *hostlimit)
      return {Refusal::HOST_FULL, *hostlimit};
  }
  return {Refusal::NONE, 0};
}

bool PrefetchSection::Refusal::logged() const {
  switch (reason) {
    case NONE:
      return false;
    case QUEUE_FULL:
      putlog(LOG_ADVICE,
             "prefetch: max quesize: %d cannot add this request into prefetch queue, consider "
             "increasing the queuesize",
             bound);
      break;
    case CACHED:
      putlog(LOG_DEBUG, "prefetch: url already cached");
      break;
    case QUEUED:
      break;
    case HOST_FULL:
      putlog(LOG_ADVICE,
             "prefetch: max hostlimit: %d cannot add this request into prefetch queue, "
             "consider increasing the hostlimit",
             bound);
      break;
  }
  return true;
}

void PrefetchSection::append_locked(URL* url, HeaderLines* headers, uint64_t limit, int depth,
                                    unsigned clientid) {
  auto* entry = new PREFETCH_QUEUE{nullptr, clientid, depth, limit, url, headers};
  if (tail_ == nullptr)
    queue = entry;
  else
    tail_->next = entry;
  tail_ = entry;
  count++;
  pthread_cond_signal(&cond);
}

void PrefetchSection::queue_add(URL* raw, const HeaderLines* headers, uint64_t limit, int depth,
                                const CONNECTION_T* origin) {
  UrlPtr url(raw);
  if (url == nullptr)
    return;
  if (!fetchable(url.get()))
    return;
  TextPtr key = cache_key(url.get());
  if (prefetch_names_proxy(url.get())) {
    putlog(LOG_SECURITY, "prefetch: %s leads back to this proxy: not queued", key.get());
    return;
  }
  // The queue's own refusals first, since they cost nothing, while the
  // request checks may ask the DNS; they are asked again with the append,
  // as the queue may have changed meanwhile. Their lines are logged once
  // the mutex is released: logging takes the thread table's lock.
  Refusal refusal;
  {
    SectionMutexGuard guard(*this);
    refusal = refusal_locked(url.get(), key.get());
  }
  if (refusal.logged())
    return;
  if (!request_checks_pass(url.get(), origin)) {
    putlog(LOG_PREFETCH, "%s refused by the request checks: not queued", key.get());
    return;
  }
  // Read before the mutex is taken, for the same reason.
  const unsigned clientid = thread_get_clientid();
  std::unique_ptr<HeaderLines> lines(prefetch_lines_copy(headers));
  {
    SectionMutexGuard guard(*this);
    refusal = refusal_locked(url.get(), key.get());
    if (refusal.reason == Refusal::NONE)
      append_locked(url.release(), lines.release(), limit, depth, clientid);
  }
  if (!refusal.logged())
    putlog(LOG_PREFETCH, "url added to queue");
}

void PrefetchSection::queue_walk(const std::function<void(const PREFETCH_QUEUE&)>& f) {
  SectionMutexGuard guard(*this);
  for (const PREFETCH_QUEUE* e = queue; e != nullptr; e = e->next)
    f(*e);
}

PREFETCH_QUEUE* PrefetchSection::queue_take() {
  SectionMutexGuard guard(*this);
  while (queue == nullptr)
    cond_wait(&cond);
  PREFETCH_QUEUE* entry = queue;
  queue = entry->next;
  if (queue == nullptr)
    tail_ = nullptr;
  entry->next = nullptr;
  count--;
  return entry;
}

// ---------------------------------------------------------------------------
// The parser's callback and the workers

int prefetch_callback(HTMLStream*, htmlstream_node* node, void* data) {
  auto* page = static_cast<CONNECTION_T*>(data);
  PrefetchSection* section = prefetch_section;
  if (section == nullptr || page == nullptr)
    return 0;
  uint64_t limit = PREFETCH_NO_LIMIT;
  URL* url = section->link_find(node, page, &limit);
  if (url != nullptr)
    section->queue_add(url, nullptr, limit, page->prefetch_depth + 1, page);
  return 0;
}

int protocol_prefetch(PREFETCH_QUEUE* entry) {
  TextPtr key = cache_key(entry->url);
  // Cached in the meantime: the slot is left as it was.
  if (cache_section != nullptr && cache_section->exists(key.get()))
    return 0;
  slot_mark(key.get());
  CONNECTION_T* conn = connection_make(entry->url, entry->headers, entry->depth);
  conn->id = entry->clientid;
  conn->transfer_limit = entry->limit;
  fetch_run(conn);
  fetch_cleanup(conn);
  slot_restore();
  return 1;
}

void* prefetch_thread(void* arg) {
  auto* section = static_cast<PrefetchSection*>(arg);
  // The slot was filled with the start argument, which is no connection.
  slot_restore();
  for (;;) {
    PREFETCH_QUEUE* entry = section->queue_take();
    thread_set_clientid(entry->clientid);
    protocol_prefetch(entry);
    prefetch_queue_free(entry);
  }
  return nullptr;
}
