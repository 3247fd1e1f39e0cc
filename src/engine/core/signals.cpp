#include "engine/core/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "cache/cache.h"
#include "engine/core/options.h"
#include "engine/core/threads.h"
#include "runtime/accesslog.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/syscalls.h"

namespace {

struct SignalAction {
  int sig;
  int category;
  const char* line;
  void (*action)();
};

void terminate_orderly() {
  if (pidfile[0] != '\0')
    unlink(pidfile);
  // Accesses batched for the journal go out with the run.
  if (cache_section != nullptr)
    cache_section->touches_save();
  // _exit, not exit: the workers keep running while the process ends, and
  // the static destructors that exit would run could pull their state away
  // from under them.
  _exit(0);
}

void nothing() {}

const SignalAction actions[] = {
    {SIGHUP, LOG_ADVICE, "Recieved HUP Signal for cleaning cache and closing all FDs",
     fd_failure},
    {SIGTERM, LOG_ADVICE, "Recieved TERM Signal to EXIT", terminate_orderly},
    {SIGUSR1, LOG_ADVICE, "Recieved Signal for Log Rotation", nothing},
    {SIGUSR2, LOG_ADVICE, "Recieved Test Signal for USR2", nothing},
    {SIGPIPE, LOG_ERROR, "Recieved Signal for Broken pipe", nothing},
};
constexpr int ACTION_COUNT = sizeof actions / sizeof actions[0];

// Signals received and not yet handled, by index into actions. The pipe only
// wakes the signal thread; the counters keep every signal even when the
// pipe is full.
std::atomic<int> pending[ACTION_COUNT];
int wake_pipe[2] = {-1, -1};

int action_index(int sig) {
  for (int i = 0; i < ACTION_COUNT; i++)
    if (actions[i].sig == sig)
      return i;
  return -1;
}

// Async-signal-safe only: atomics, a flag store and write(2).
void on_any_signal(int sig) {
  const int saved_errno = errno;
  if (sig == SIGUSR1) {
    // Set here rather than on the signal thread, so that the rotation
    // applies to the very next line written, the signal's own line
    // included.
    logflg = -1;
    slogflg = -1;
    elogflg = -1;
  }
  const int i = action_index(sig);
  if (i >= 0) {
    pending[i].fetch_add(1);
    const char byte = 0;
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

void* signal_thread(void*) {
  for (;;) {
    char buf[64];
    ssize_t n = read(wake_pipe[0], buf, sizeof buf);
    if (n < 0 && errno != EINTR)
      return nullptr;
    for (int i = 0; i < ACTION_COUNT; i++)
      for (int k = pending[i].exchange(0); k > 0; k--)
        signal_handle(actions[i].sig);
  }
}

bool wake_pipe_open() {
  if (pipe2(wake_pipe, O_CLOEXEC) != 0)
    return false;
  // A full pipe must never block a handler; the counters hold the signals.
  fcntl(wake_pipe[1], F_SETFL, fcntl(wake_pipe[1], F_GETFL) | O_NONBLOCK);
  return true;
}

}  // namespace

void signal_handle(int sig) {
  const int i = action_index(sig);
  if (i < 0)
    return;
  putlog(actions[i].category, "%s", actions[i].line);
  actions[i].action();
}

void signal_setup() {
  if (!wake_pipe_open() || thread_create_internal(signal_thread, nullptr) < 0) {
    // Without the thread nobody would act on a signal: the defaults stay,
    // except that a write to a closed peer must not end the process.
    putlog(LOG_ERROR, "signal handlers not installed: no signal thread");
    signal(SIGPIPE, SIG_IGN);
    return;
  }
  struct sigaction sa = {};
  sa.sa_handler = on_any_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (const SignalAction& a : actions)
    sigaction(a.sig, &sa, nullptr);
}
