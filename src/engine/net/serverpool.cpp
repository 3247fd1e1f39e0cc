#include "engine/net/serverpool.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/core/general.h"
#include "engine/net/socket.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"

int warn_level = 0;

namespace {

constexpr int CLEAN_INTERVAL = 10;  // seconds between two cleans
// What the shipped definition gives, for a pool used before the general
// section exists.
constexpr int DEFAULT_POOLSIZE = 64;
constexpr int DEFAULT_POOLTIMEOUT = 30;

int poolsize() {
  return general_section != nullptr ? general_section->poolsize_get() : DEFAULT_POOLSIZE;
}

int pooltimeout() {
  return general_section != nullptr ? general_section->pooltimeout_get() : DEFAULT_POOLTIMEOUT;
}

char* copy_or_null(const char* s) {
  if (s == nullptr)
    return nullptr;
  char* copy = xstrdup(s);
  if (copy == nullptr)
    FATAL_ALLOC(strlen(s) + 1);
  return copy;
}

void entries_delete(std::list<serverpool_t*>& entries) {
  for (serverpool_t* entry : entries)
    delete entry;
  entries.clear();
}

const char* shown(const char* s) {
  return s != nullptr ? s : "";
}

// Neither side has a user name, or both have the same one (case aside) with
// byte-equal passwords: a connection opened with credentials never serves a
// request without them, nor the other way round.
bool credentials_match(const serverpool_t& e, const char* user, const char* password) {
  if (e.user == nullptr || user == nullptr)
    return e.user == nullptr && user == nullptr;
  if (strcasecmp(e.user, user) != 0)
    return false;
  return e.password != nullptr && password != nullptr && strcmp(e.password, password) == 0;
}

bool entry_matches(const serverpool_t& e, const char* proto, const char* host, int port,
                   const char* user, const char* password, bool tls, const ServerRoute& route) {
  return strcasecmp(e.proto, proto) == 0 && strcasecmp(e.host, host) == 0 && e.port == port &&
         credentials_match(e, user, password) && e.tls == tls && e.route == route;
}

}  // namespace

bool ServerRoute::operator==(const ServerRoute& other) const {
  return type == other.type && strcasecmp(host.c_str(), other.host.c_str()) == 0 &&
         port == other.port && strcasecmp(username.c_str(), other.username.c_str()) == 0 &&
         password == other.password && strcasecmp(domain.c_str(), other.domain.c_str()) == 0;
}

serverpool_t::serverpool_t(Socket* s, const char* proto_, const char* host_, int port_,
                           const char* user_, const char* password_, bool tls_,
                           const ServerRoute& route_)
    : socket(s),
      added(time(nullptr)),
      proto(copy_or_null(proto_)),
      host(copy_or_null(host_)),
      user(copy_or_null(user_)),
      password(copy_or_null(password_)),
      port(port_),
      tls(tls_),
      route(route_) {}

serverpool_t::~serverpool_t() {
  delete socket;
  free(proto);
  free(host);
  free(user);
  free(password);
}

ServerPool::ServerPool() = default;

ServerPool::~ServerPool() {
  Clean(1);
}

void ServerPool::Add(Socket* s, const char* proto, const char* host, int port, const char* user,
                     const char* password, bool tls, const ServerRoute& route) {
  if (s == nullptr || proto == nullptr || host == nullptr)
    return;
  // The record is made, and the size read, before the mutex is taken, and
  // the entry pushed out is closed after it is released: every worker
  // passes through here, and none should wait behind another's close.
  auto* entry = new serverpool_t(s, proto, host, port, user, password, tls, route);
  const int size = poolsize();
  std::unique_ptr<serverpool_t> pushed_out;
  int inadequate = 0;
  {
    std::lock_guard<AdaptiveMutex> lock(mutex);
    const int count = static_cast<int>(pool.size());
    if (count > 0 && count >= size) {
      pushed_out.reset(pool.front());
      pool.pop_front();
      if (count != warn_level) {
        warn_level = count;
        inadequate = count;
      }
    }
    pool.push_back(entry);
  }
  pushed_out.reset();
  // Logged after the mutex is released, so that workers do not queue on
  // the pool behind each other's log writes.
  if (inadequate != 0)
    putlog(LOG_ADVICE,
           "Connection Pool: size:%d is inadequate, consider increasing this, else reduce "
           "Connection Pool Timeout",
           inadequate);
  putlog(LOG_DEBUG, "Connection Pool: added: %s://%s:*@%s:%d ", proto, shown(user), host, port);
}

Socket* ServerPool::Find(const char* proto, const char* host, int port, const char* user,
                         const char* password, bool tls, const ServerRoute& route) {
  if (proto == nullptr || host == nullptr)
    return nullptr;
  std::unique_ptr<serverpool_t> taken;
  {
    std::lock_guard<AdaptiveMutex> lock(mutex);
    for (auto it = pool.begin(); it != pool.end(); ++it) {
      if (entry_matches(**it, proto, host, port, user, password, tls, route)) {
        taken.reset(*it);
        pool.erase(it);
        break;
      }
    }
  }
  // Out of the list the record is this worker's alone: it is counted and
  // freed without the mutex.
  Socket* found = nullptr;
  if (taken != nullptr) {
    found = taken->socket;
    taken->socket = nullptr;
    taken.reset();
  }
  if (found != nullptr) {
    performance_log.set_connection_pool_hit(1);
    global.stats.Increment("connection pool", "hit");
  } else {
    global.stats.Increment("connection pool", "miss");
  }
  putlog(LOG_DEBUG, "Connection Pool: %s: %s://%s:*@%s:%d ", found != nullptr ? "hit" : "miss",
         proto, shown(user), host, port);
  return found;
}

void ServerPool::Clean(int all) {
  std::list<serverpool_t*> dropped;
  {
    std::lock_guard<AdaptiveMutex> lock(mutex);
    Drop(all, dropped);
  }
  // Closed once the mutex is free: a clean of a full pool must not stop
  // every worker's Find and Add for the length of its closes.
  entries_delete(dropped);
}

void ServerPool::CleanUnlocked(int all) {
  std::list<serverpool_t*> dropped;
  Drop(all, dropped);
  entries_delete(dropped);
}

void ServerPool::Drop(int all, std::list<serverpool_t*>& dropped) {
  const int count = static_cast<int>(pool.size());
  performance_log.set_connection_pool_size(static_cast<uint64_t>(count));
  if (count == 0) {
    warn_level = 0;
    return;
  }
  const time_t now = time(nullptr);
  const int size = poolsize();
  const int timeout = pooltimeout();
  int number = 0;
  for (auto it = pool.begin(); it != pool.end(); number++) {
    serverpool_t* entry = *it;
    if (all != 0 || entry->added + timeout <= now || number > size)
      dropped.splice(dropped.end(), pool, it++);
    else
      ++it;
  }
  putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections",
         static_cast<int>(dropped.size()), count);
  warn_level = 0;
}

int ServerPool::Size() {
  std::lock_guard<AdaptiveMutex> lock(mutex);
  return static_cast<int>(pool.size());
}

void* serverpool_clean(void*) {
  for (;;) {
    global.serverpool->Clean(0);
    sleep(CLEAN_INTERVAL);
  }
  return nullptr;
}
