// Idle server connections kept after their request (HTTP keep-alive towards
// an origin or a parent, a logged-in FTP control connection) and handed to
// a later request that goes to the same place the same way.
#pragma once

#include <ctime>
#include <list>
#include <mutex>
#include <string>

#include "engine/core/connection.h"
#include "runtime/compat.h"

class Socket;

// How a pooled connection reaches its server, beyond scheme, host and port.
// The route is part of the key: a connection opened through a parent or a
// SOCKS server must never be handed to a request that goes direct or by
// another way, or one route's credentials would serve another's requests.
struct ServerRoute {
  int type = PROXY_TYPE_DIRECT;  // PROXY_TYPE_*
  std::string host;              // parent or SOCKS server; empty when direct
  int port = 0;
  std::string username;  // the route's own credentials (parent, SOCKS)
  std::string password;
  std::string domain;

  bool operator==(const ServerRoute& other) const;
  bool operator!=(const ServerRoute& other) const { return !(*this == other); }
};

// One pooled connection. The record owns its socket and its strings; user
// and password stay null when the connection was opened without them.
struct serverpool_t {
  serverpool_t(Socket* s, const char* proto, const char* host, int port, const char* user,
               const char* password, bool tls, const ServerRoute& route);
  ~serverpool_t();
  serverpool_t(const serverpool_t&) = delete;
  serverpool_t& operator=(const serverpool_t&) = delete;

  Socket* socket;
  time_t added;  // seconds
  char* proto;
  char* host;  // for a connection to an HTTP parent: the parent's
  char* user;
  char* password;
  int port;
  bool tls;  // the connection carries TLS to its server
  ServerRoute route;
};

class ServerPool {
 public:
  ServerPool();
  ~ServerPool();
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;

  // The pool takes s. With the pool full, the oldest entry is closed first.
  void Add(Socket* s, const char* proto, const char* host, int port, const char* user,
           const char* password, bool tls = false, const ServerRoute& route = ServerRoute());
  // Takes the oldest matching connection out of the pool; the caller owns
  // it. nullptr on a miss.
  Socket* Find(const char* proto, const char* host, int port, const char* user,
               const char* password, bool tls = false, const ServerRoute& route = ServerRoute());
  // Drops entries past the pool timeout or beyond the pool size; every
  // entry when all is not 0.
  void Clean(int all);
  // As Clean; the caller holds `mutex`.
  void CleanUnlocked(int all);
  // The number of pooled connections.
  int Size();

  // Guards `pool`. Every worker takes it twice a request, for a few
  // instructions: an entry is unlinked under it and closed after it is
  // released (but for CleanUnlocked, whose caller holds it). Inside it only
  // the performance-log and log locks are taken, by a clean. The status
  // page reads `pool` under it.
  AdaptiveMutex mutex;
  std::list<serverpool_t*> pool;  // oldest first

 private:
  // Moves the entries a clean drops from `pool` to `dropped` and logs how
  // many; the caller holds `mutex`.
  void Drop(int all, std::list<serverpool_t*>& dropped);
};

// The pool size at which the last "inadequate" warning was logged; 0 after
// every clean, so the warning comes once per size.
extern int warn_level;

// Service thread: cleans global's pool every 10 seconds, for ever.
void* serverpool_clean(void* unused);
