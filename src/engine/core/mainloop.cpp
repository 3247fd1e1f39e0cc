#include "engine/core/mainloop.h"

#include "engine/core/connection.h"
#include "engine/core/daemon.h"
#include "engine/core/startup.h"
#include "engine/net/clientpool.h"
#include "engine/net/network.h"
#include "runtime/global.h"
#include "runtime/perflog.h"

unsigned clientid = 1;

namespace {

// The main thread accepts for ever; the pool hands each client to a worker
// once it has sent something, so a silent client never holds a thread.
[[noreturn]] void serve() {
  for (;;) {
    CONNECTION_T* conn = net_accept(-1);
    if (conn == nullptr)
      continue;
    conn->id = clientid_next();
    performance_log.set_connections_handled(conn->id);
    global.clientpool->Add(conn);
  }
}

}  // namespace

unsigned clientid_next() {
  // After a wrap the counter moves on past 1 as well, so that the id 1 is
  // not given to two connections in a row.
  if (clientid == 0)
    clientid = 1;
  return clientid++;
}

void mainloop() {
  config();
  daemon_ready(0);
  serve();
}
