#include "engine/mainloop.h"

#include <unistd.h>

#include "engine/daemon.h"
#include "engine/startup.h"

unsigned clientid = 1;

namespace {

// Stand-in for the accept loop until the network layer exists: the main
// thread only waits, so the process lives until a signal ends it.
[[noreturn]] void serve() {
  for (;;)
    pause();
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
