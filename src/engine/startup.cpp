#include "engine/startup.h"

#include "engine/global.h"
#include "runtime/log.h"
#include "runtime/timers.h"

namespace {

constexpr int LOGBUFFER_LINES = 1000;

}  // namespace

void config() {
  // The log ring first: every later step may log, and the web interface
  // shows these lines.
  global.logbuffer = logbuffer_new(LOGBUFFER_LINES);
  // Created now so that components can register their timers; the thread
  // that runs them starts with the other service threads.
  global.timers = timers_init();
}
