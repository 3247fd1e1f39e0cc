/*
 * Owns the process's listening sockets, its outgoing TCP connects and the lookup of host names
 * through a shared cache. Listen entries from the configuration pass through check and net_listen
 * into socklist, which net_accept polls to turn a waiting client into a connection record. Going
 * out, net_connect resolves the host with net_dns, then connect_fd makes a non-blocking connect
 * bounded by the timeout and hands back a blocking descriptor. The cache is shared between threads
 * and touched under global.dnslock, which is not held while the resolver runs.
 */
#include "engine/net/network.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/core/threads.h"
#include "engine/net/socket.h"
#include "runtime/global.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"
#include "runtime/stats.h"
#include "runtime/syscalls.h"

socklist_t socklist[NET_LISTEN_SLOTS];
NetworkSection* network_section = nullptr;

namespace {

// Backlog used when the kernel's limit cannot be read or parsed.
constexpr int SOMAXCONN_FALLBACK = 25;
constexpr size_t DNS_KEY_MAX = 511;

int one = 1;

// ---------------------------------------------------------------------------
// Socket options

int sockopt_get(int fd, int level, int opt) {
  // Starts at 0 so that a failed getsockopt gives a defined value to the log lines.
  int v = 0;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

void sockopt_set(int fd, int level, int opt, int v) {
  setsockopt(fd, level, opt, &v, sizeof(v));
}

// A socket option that a setting above 0 changes, with its log lines.
struct LoggedOption {
  int opt;
  // A pointer rather than a copy, so the setting is read each time options are applied and not
  // when this table is initialised.
  const int* setting;
  const char* default_text;
  // The buffer texts take two numbers, requested and allowed, while the keep-alive texts take one;
  // a new entry must match the loop that prints its table.
  const char* changed_text;
};

const LoggedOption keepalive_options[] = {
    {TCP_KEEPIDLE, &TCP_KEEPIDLE_TIME, "System Default TCP_KEEPIDLE %d seconds",
     "Changed TCP_KEEPIDLE to %d seconds"},
    {TCP_KEEPINTVL, &TCP_KEEPINTVL_TIME,
     "System Default TCP_KEEPINTVL %d seconds",
     "Changed TCP_KEEPINTVL to %d seconds"},
    {TCP_KEEPCNT, &TCP_KEEPCNT_COUNTS, "System Default TCP_KEEPCNT %d probes",
     "Changed TCP_KEEPCNT to %d probes"},
};

// The socket buffers are named by the direction of the traffic they carry:
// a listening socket receives what goes from the client to the server. The
// kernel doubles what it is given, hence the halving.
const LoggedOption listen_buffers[] = {
    {SO_RCVBUF, &SND_BUF,
     "System Default TCP Buffer size for client->kestrune->website %d bytes",
     "TCP Buffer size for client->kestrune->website in bytes Requested[%d], "
     "Allowed[%d]"},
    {SO_SNDBUF, &RCV_BUF,
     "System Default TCP Buffer size for client<-kestrune<-website %d bytes ",
     "TCP Buffer size for client<-kestrune<-website in bytes Requested[%d], "
     "Allowed[%d]"},
};

// Has to run between socket and bind: SO_REUSEADDR matters at bind time, and buffer sizes must be
// in place before listen for accepted connections to inherit them. Each group of defaults is
// logged before the first change to that group, since afterwards the system's own values can no
// longer be read from this socket.
void listen_options_set(int fd) {
  sockopt_set(fd, SOL_SOCKET, SO_REUSEADDR, one);
  sockopt_set(fd, SOL_SOCKET, SO_KEEPALIVE, one);
  sockopt_set(fd, IPPROTO_TCP, TCP_NODELAY, one);
  for (const LoggedOption& b : listen_buffers)
    putlog(LOG_NETWORK, b.default_text, sockopt_get(fd, SOL_SOCKET, b.opt));
  for (const LoggedOption& b : listen_buffers) {
    if (*b.setting <= 0)
      continue;
    sockopt_set(fd, SOL_SOCKET, b.opt, *b.setting / 2);
    // Logs the size really asked for, which an odd setting rounds down: 65537 is halved to 32768
    // and shown as 65536. The second number is read back from the kernel, which may have capped
    // it.
    putlog(LOG_NETWORK, b.changed_text, (*b.setting / 2) * 2,
           sockopt_get(fd, SOL_SOCKET, b.opt));
  }
  for (const LoggedOption& k : keepalive_options)
    putlog(LOG_NETWORK, k.default_text, sockopt_get(fd, IPPROTO_TCP, k.opt));
  for (const LoggedOption& k : keepalive_options) {
    if (*k.setting <= 0)
      continue;
    sockopt_set(fd, IPPROTO_TCP, k.opt, *k.setting);
    putlog(LOG_NETWORK, k.changed_text, sockopt_get(fd, IPPROTO_TCP, k.opt));
  }
}

// The outgoing counterpart of listen_options_set, without the log lines. It runs before connect
// because the receive buffer size influences the window scale agreed in the handshake.
void connect_options_set(int fd) {
  sockopt_set(fd, SOL_SOCKET, SO_KEEPALIVE, one);
  sockopt_set(fd, IPPROTO_TCP, TCP_NODELAY, one);
  if (RCV_BUF > 0)
    sockopt_set(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
  if (SND_BUF > 0)
    sockopt_set(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
  for (const LoggedOption& k : keepalive_options)
    if (*k.setting > 0)
      sockopt_set(fd, IPPROTO_TCP, k.opt, *k.setting);
}

// Changes O_NONBLOCK alone and keeps the other status flags; when they cannot be read, the
// descriptor is left as it is.
void blocking_set(int fd, bool block) {
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1)
    fcntl(fd, F_SETFL, block ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// ---------------------------------------------------------------------------
// Listening

int somaxconn_read() {
  // The file may be missing or hold no number; both cases end with the fallback, so the caller has
  // a backlog to pass on either way.
  int backlog = SOMAXCONN_FALLBACK;
  FILE* f = fopen("/proc/sys/net/core/somaxconn", "re");
  if (f == nullptr)
    return backlog;
  if (fscanf(f, "%d", &backlog) == 1)
    putlog(LOG_NETWORK, "default system somaxconn: %d", backlog);
  else
    backlog = SOMAXCONN_FALLBACK;
  fclose(f);
  return backlog;
}

// Picks the lowest free slot, which keeps the used ones in the unbroken run that net_accept walks.
// -1 means that all slots are taken.
int listen_slot_free() {
  for (int i = 0; i < NET_LISTEN_SLOTS; i++)
    if (!socklist[i].in_use)
      return i;
  return -1;
}

// NULL and "" mean every address; anything else must be a dotted quad.
bool listen_address(const char* ip, in_addr* out) {
  if (ip == nullptr || *ip == '\0') {
    out->s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, ip, out) == 1;
}

// Returns a listening descriptor that the caller owns, or -1 with nothing left open. The backlog
// is the smaller of the thread limit and the system's: with 500 threads and a somaxconn of 4096,
// listen gets 500.
int listen_open(int port, const in_addr& addr, int backlog) {
  int fd = s_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  listen_options_set(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(fd, std::min(MAXTHREADS, backlog)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string dotted(const in_addr& a) {
  // INET_ADDRSTRLEN has room for the longest dotted quad and its terminator, so inet_ntop has no
  // reason to fail here.
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

// ---------------------------------------------------------------------------
// Accepting

CONNECTION_T* accept_one(const socklist_t& slot) {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  int fd = s_accept(slot.fd, reinterpret_cast<sockaddr*>(&peer), &len);
  if (fd < 0) {
    if (errno != ENOTSOCK)
      putlog(LOG_ADVICE,
             "error: network: [system: accept:%d:%s], in %s, failed to accept "
             "a new connection",
             errno, strerror(errno), "net_accept");
    return nullptr;
  }
  // From here on the record owns the descriptor through its Socket, and the strings below are heap
  // copies that go with the record.
  CONNECTION_T* conn = connection_new();
  conn->client = new Socket(fd);
  conn->port = slot.port;
  conn->ip = xstrdup(dotted(peer.sin_addr).c_str());
  sockaddr_in local{};
  // accept has overwritten len with the size of the peer's address, so it is set again before the
  // next call.
  len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    putlog(LOG_ADVICE,
           "error: network: [system: getsockname:%d:%s], in %s, problem in "
           "accepting a new connection",
           errno, strerror(errno), "net_accept");
    // Not knowing the local address does not cost the client its connection; the field gets an
    // empty text instead.
    conn->interface = xstrdup("");
  } else {
    conn->interface = xstrdup(dotted(local.sin_addr).c_str());
  }
  return conn;
}

// ---------------------------------------------------------------------------
// Connecting

// Waits for a non-blocking connect to finish; true when it was made.
bool connect_wait(int fd, int timeout_s) {
  pollfd p = {fd, POLLOUT, 0};
  // poll counts in milliseconds, so 5 seconds become 5000, while -1 is passed through to mean no
  // limit.
  int r = p_poll(&p, 1, timeout_s == -1 ? -1 : timeout_s * 1000);
  if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
    return false;
  // A socket also becomes writable when its connect has failed, so the pending error decides; 0
  // means the connection stands.
  return sockopt_get(fd, SOL_SOCKET, SO_ERROR) == 0;
}

// Makes the socket non-blocking from the start, as a blocking connect could not be held to
// timeout_s. The caller owns the returned descriptor; on failure it is closed here and
// NET_NOCONNECT returned.
int connect_fd(const HOSTENT* h, int port, in_addr source, int timeout_s) {
  int fd = s_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return NET_NOCONNECT;
  connect_options_set(fd);
  // Binding to the wildcard would only pin the local port early; it is
  // done for a chosen source address alone.
  if (source.s_addr != htonl(INADDR_ANY)) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr = source;
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0)
      putlog(LOG_NETWORK, "error: failed to bind on %s for outgoing connection",
             dotted(source).c_str());
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&sa.sin_addr, h->addr, 4);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  // A connect may also finish at once with 0, which skips the wait. EINPROGRESS means the
  // handshake is still running; if the wait fails, r stays non-zero and the shared exit below
  // closes the socket.
  if (r != 0 && errno == EINPROGRESS) {
    if (connect_wait(fd, timeout_s)) {
      r = 0;
    } else {
      putlog(LOG_ERROR,
             "network: socket lost while trying to make a network connection, "
             "reduce load and restart the service");
    }
  }
  if (r != 0) {
    close(fd);
    return NET_NOCONNECT;
  }
  // Callers are promised a blocking descriptor, so the mode needed for the timed connect is
  // undone.
  blocking_set(fd, true);
  return fd;
}

// ---------------------------------------------------------------------------
// DNS cache

std::string dns_key(const char* host) {
  // Host names ignore case, so "Example.COM" and "example.com" must share one cache entry.
  std::string key(host, strnlen(host, DNS_KEY_MAX));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (char& c : key)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// Whether the system's look-up would take text as a numeric address
// without asking anyone: digits and dots only, a digit first and no dot
// last (a trailing dot makes it a name to look up).
bool numeric_address(const char* text) {
  // Also rejects the empty string, so the loop below advances p at least once and p[-1] stays
  // inside the text.
  if (!isdigit(static_cast<unsigned char>(text[0])))
    return false;
  const char* p = text;
  for (; *p != '\0'; p++)
    if (!isdigit(static_cast<unsigned char>(*p)) && *p != '.')
      return false;
  // So "127.1" counts as numeric, while "10." and "1a" do not.
  return p[-1] != '.';
}

// A dotted quad needs no resolver: it is converted here as the system's
// look-up would (inet_aton's forms; one out of range is refused), without
// the look-up's check of the resolver configuration on every call, which
// costs a stat of its file per request on the cached and numeric paths.
HOSTENT* hostent_from_text(const char* text) {
  in_addr address;
  if (!numeric_address(text))
    return p_gethostbyname(text);
  if (inet_aton(text, &address) == 0)
    return nullptr;
  // Record and address are separate heap blocks, since the result leaves net_dns for a caller who
  // releases it with hostent_free.
  auto* h = static_cast<HOSTENT*>(xmalloc(sizeof(HOSTENT)));
  if (h == nullptr)
    FATAL_ALLOC(sizeof(HOSTENT));
  h->addr = static_cast<unsigned char*>(xmalloc(sizeof address));
  if (h->addr == nullptr)
    FATAL_ALLOC(sizeof address);
  memcpy(h->addr, &address, sizeof address);
  h->length = sizeof address;
  return h;
}

// The cached address for key when it is still valid at now; an expired
// entry is dropped.
std::string dnscache_find(const std::string& key, time_t now) {
  MutexGuard lock(global.dnslock);
  HASH_NODE* node = hash_search(global.dnscache, key.c_str());
  if (node == nullptr)
    return "";
  // An entry stored at second 1000 is served up to and including 4600 and purged at 4601. The text
  // is copied into the returned string while the lock is still held, so a purge by another thread
  // cannot pull it away from the caller.
  if (node->time >= now - DNSCACHE_TTL)
    return static_cast<const char*>(node->data);
  hash_purge(global.dnscache, key.c_str());
  return "";
}

// Stamps the entry with the caller's time. net_dns passes the moment before it asked the resolver,
// so a slow answer has already aged by the time it took.
void dnscache_insert(const std::string& key, const std::string& addr,
                     time_t when) {
  MutexGuard lock(global.dnslock);
  HASH_NODE* node =
      hash_insert(global.dnscache, key.c_str(), xstrdup(addr.c_str()));
  if (node != nullptr)
    node->time = when;
}

}  // namespace

// ---------------------------------------------------------------------------
// Listening and accepting

void net_init() {
  // Works on a table never used before too: static storage starts zeroed, so no descriptor is
  // closed and free gets a null pointer.
  for (socklist_t& s : socklist) {
    if (s.in_use)
      close(s.fd);
    free(s.ip);
    s = socklist_t{0, -1, 0, nullptr};
  }
}

int net_listen(int port, const char* ip) {
  const char* shown = ip != nullptr && *ip != '\0' ? ip : "0.0.0.0";
  int backlog = somaxconn_read();
  int slot = listen_slot_free();
  in_addr addr;
  int fd = -1;
  // No free slot, an address that does not parse and a failed bind or listen all leave fd negative
  // and share the one error exit below. The slot is filled only after success, so a failed attempt
  // does not use it up.
  if (slot != -1 && listen_address(ip, &addr))
    fd = listen_open(port, addr, backlog);
  if (fd < 0) {
    putlog(LOG_NETWORK, "error: failed to bind to %s:%d", shown, port);
    return -1;
  }
  socklist[slot] = socklist_t{1, fd, port,
                              ip != nullptr && *ip != '\0' ? xstrdup(ip) : nullptr};
  putlog(LOG_NETWORK, "listening on %s:%d", shown, port);
  return slot;
}

CONNECTION_T* net_accept(int timeout_s) {
  pollfd fds[NET_LISTEN_SLOTS];
  int n = 0;
  // Entry i of fds belongs to slot i, which holds because the used slots have no gaps; the loop
  // below relies on it to find the slot.
  while (n < NET_LISTEN_SLOTS && socklist[n].in_use) {
    fds[n] = pollfd{socklist[n].fd, POLLIN, 0};
    n++;
  }
  if (p_poll(fds, n, timeout_s == -1 ? -1 : timeout_s * 1000) <= 0)
    return nullptr;
  // Returns the first client it can accept, trying lower slots first. Clients waiting on other
  // sockets stay queued in the kernel, and the next call's poll reports them again. A failed
  // accept moves on to the next ready socket.
  for (int i = 0; i < n; i++) {
    if (!(fds[i].revents & POLLIN))
      continue;
    if (CONNECTION_T* conn = accept_one(socklist[i]))
      return conn;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Connecting

int net_connect(const char* host, int port, in_addr source, int timeout_s) {
  // Stays in force when the host is empty or the port is not positive; such calls count as failed
  // connections below as well.
  int result = NET_BADARGS;
  if (host != nullptr && *host != '\0' && port > 0) {
    HOSTENT* h = net_dns(host);
    if (h == nullptr) {
      global.stats.Increment("network", "DNS failures");
      result = NET_NODNS;
    } else {
      result = connect_fd(h, port, source, timeout_s);
      hostent_free(h);
    }
  }
  // Descriptors are 0 or more and the error codes all negative, so one comparison separates them.
  if (result >= 0) {
    global.stats.Increment("network", "successful connections");
    performance_log.set_new_connection(1);
  } else {
    global.stats.Increment("network", "failed connections");
    performance_log.set_connection_fail(1);
  }
  return result;
}

int net_connect(const char* host, int port, int timeout_s) {
  // The wildcard source makes connect_fd skip its bind, leaving the local address to the kernel.
  return net_connect(host, port, in_addr{htonl(INADDR_ANY)}, timeout_s);
}

int net_connect(const char* host, int port) {
  return net_connect(host, port, -1);
}

// ---------------------------------------------------------------------------
// DNS

HOSTENT* net_dns(const char* host) {
  // Literals bypass the cache. A name is looked up under its lower-case key, and on a miss the
  // resolver's answer is stored as dotted text for the next caller. Two threads that miss the same
  // name together both ask the resolver and both insert.
  if (host == nullptr || *host == '\0')
    return nullptr;
  if (isip(host))
    return hostent_from_text(host);
  const std::string key = dns_key(host);
  const time_t now = time(nullptr);

  std::string cached = dnscache_find(key, now);
  if (!cached.empty()) {
    performance_log.set_dns_hit(1);
    global.stats.Increment("DNS cache", "hit");
    putlog(LOG_DEBUG, "DNS: cache: hit: %s -> %s", key.c_str(), cached.c_str());
    // The cached text is a dotted quad, so this takes the numeric path and gives the caller a
    // fresh record of its own without asking the resolver.
    return hostent_from_text(cached.c_str());
  }

  // The resolver may take seconds; other threads keep using the cache.
  HOSTENT* h = p_gethostbyname(host);
  if (h == nullptr) {
    performance_log.set_dns_fail(1);
    putlog(LOG_ERROR, "DNS: failed: %s", key.c_str());
    return nullptr;
  }
  in_addr a;
  // Taken out as text for the cache; h itself goes to the caller untouched.
  memcpy(&a, h->addr, 4);
  const std::string addr = dotted(a);
  dnscache_insert(key, addr, now);
  performance_log.set_dns_miss(1);
  global.stats.Increment("DNS cache", "miss");
  putlog(LOG_DEBUG, "DNS: cache: insert: %s -> %s", key.c_str(), addr.c_str());
  return h;
}

void dnscache_clean(void*) {
  // dnscache_find drops only the expired entry it was asked for, so names nobody requests again
  // would pile up without this sweep.
  MutexGuard lock(global.dnslock);
  // hash_expire drops entries aged `age` or more; the cache keeps an entry
  // through its whole 3600th second, as the look-up does.
  hash_expire(global.dnscache, DNSCACHE_TTL + 1);
}

// ---------------------------------------------------------------------------
// The network section

namespace {

// Positions of the columns in a configuration item, used by update. Listen and interface items
// share all but the third column, which is a port in one and a profile list in the other, hence
// two names for 2.
enum { FIELD_ENABLED = 0, FIELD_COMMENT = 1, FIELD_PORT = 2, FIELD_IP = 3 };
enum { FIELD_PROFILES = 2 };

}  // namespace

NetworkSection::NetworkSection() : Section("network", RWLOCK_MODE) {}

// Rebuilds both lists from the generic items: subsection 0 holds the listen entries, subsection 1
// the interfaces. References into the old lists do not survive this, which is why the readers
// below hold a SectionReadGuard while they walk them.
void NetworkSection::update() {
  listen_list.clear();
  interface_list.clear();
  for (const Item& item : subsections.at(0).items) {
    const FieldVector& f = item.fields;
    listen_list.push_back(Listen{f[FIELD_ENABLED].value != 0,
                                 f[FIELD_COMMENT].text, f[FIELD_PORT].value,
                                 f[FIELD_IP].text});
  }
  for (const Item& item : subsections.at(1).items) {
    const FieldVector& f = item.fields;
    interface_list.push_back(Interface{f[FIELD_ENABLED].value != 0,
                                       f[FIELD_COMMENT].text,
                                       f[FIELD_PROFILES].list, f[FIELD_IP].text});
  }
}

// An entry that cannot be opened is logged by net_listen and does not stop the ones after it. An
// empty ip reaches net_listen as "", meaning all addresses.
void NetworkSection::check() {
  SectionReadGuard guard(*this);
  for (const Listen& l : listen_list)
    if (l.enabled && l.port != -1)
      net_listen(l.port, l.ip.c_str());
}

// The first enabled entry that matches the connection's profiles wins, so the order of the list
// matters.
in_addr NetworkSection::interface_select(CONNECTION_T* conn) {
  SectionReadGuard guard(*this);
  for (const Interface& i : interface_list) {
    if (!i.enabled || !profile_find(conn->profiles, i.profiles))
      continue;
    putlog(LOG_NETWORK, "binding outgoing connection to %s", i.ip.c_str());
    // Zeroed first, so an ip that does not parse leaves the wildcard, which connect_fd treats as
    // no chosen source.
    in_addr a{};
    inet_pton(AF_INET, i.ip.c_str(), &a);
    return a;
  }
  return in_addr{htonl(INADDR_ANY)};
}
