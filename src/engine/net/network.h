// The TCP layer: listening sockets and the accept that turns a client into
// a connection record, outgoing connects with their socket options, the
// process-wide DNS cache, and the "network" section (listen addresses and
// the source address of outgoing connections by profile).
#pragma once

#include <list>
#include <netinet/in.h>
#include <string>

#include "config/section.h"
#include "runtime/compat.h"
#include "runtime/strings.h"

struct CONNECTION_T;

constexpr int NET_LISTEN_SLOTS = 20;
constexpr int DNSCACHE_BUCKETS = 8111;
constexpr int DNSCACHE_TTL = 3600;  // seconds an answer stays valid

// Result codes of net_connect.
enum : int {
  NET_BADARGS = -1,
  NET_NOCONNECT = -2,
  NET_NODNS = -3,
};

// One listening socket. Slots fill from 0 upwards and are never emptied,
// so the used ones form a leading run; only the main thread touches them.
struct socklist_t {
  int in_use;
  int fd;
  int port;  // becomes the port of every connection accepted here
  char* ip;  // the address text it was opened with; NULL: all addresses
};
extern socklist_t socklist[NET_LISTEN_SLOTS];

void net_init();
// Slot index, or -1 (logged "error: failed to bind to %s:%d"). An address
// that is given but does not parse is refused, never widened to all.
int net_listen(int port, const char* ip);
// Waits up to timeout_s (-1: without limit) for one new client; the record
// carries the client Socket, port, ip and interface.
CONNECTION_T* net_accept(int timeout_s);
// net_close, which frees what net_accept made, is declared with the
// connection record (engine/connection.h).

// A connected blocking descriptor, or NET_BADARGS, NET_NOCONNECT, NET_NODNS.
// source 0 means any local address; timeout_s -1 means without limit.
int net_connect(const char* host, int port, in_addr source, int timeout_s);
int net_connect(const char* host, int port, int timeout_s);
int net_connect(const char* host, int port);

// One IPv4 address for a host name or dotted literal, through the DNS
// cache; the caller frees it with hostent_free. NULL when unresolvable.
HOSTENT* net_dns(const char* host);
// Timer callback: drops every cache entry older than DNSCACHE_TTL.
void dnscache_clean(void* unused);

class NetworkSection : public Section {
 public:
  struct Listen {
    bool enabled;
    std::string comment;
    int port;        // -1: none
    std::string ip;  // empty: all addresses
  };
  struct Interface {
    bool enabled;
    std::string comment;
    StringList profiles;
    std::string ip;
  };

  NetworkSection();
  void update() override;
  ~NetworkSection() override = default;

  // Opens a listening socket for every enabled Listen entry with a port.
  void check();
  // The source address for conn's outgoing connections (0: any).
  in_addr interface_select(CONNECTION_T* conn);

  std::list<Listen> listen_list;
  std::list<Interface> interface_list;
};

extern NetworkSection* network_section;
