#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/options.h"
#include "engine/core/signals.h"
#include "runtime/accesslog.h"
#include "runtime/global.h"
#include "runtime/log.h"

namespace {

// In a death test: log lines to standard error, which the test reads.
void log_to_stderr() {
  daemonize = 0;
  dup2(2, 1);
}

// Lines of the log ring holding text; makes the ring on first use. Read
// through the reader's lock, which links the lines the signal thread handed
// in while this thread held the ring: a line left waiting would never be
// counted, and the loop below would wait for it for ever.
int ring_count(const char* text) {
  if (global.logbuffer == nullptr)
    global.logbuffer = logbuffer_new(100);
  LogRingReadLock guard(global.logbuffer);
  int n = 0;
  for (LOGBUFFER_LIST* e = global.logbuffer->newest; e != nullptr; e = e->older)
    n += strstr(e->text, text) != nullptr;
  return n;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The whole road, from a real signal through the handler and the signal
// thread: the PID file goes and the process ends with status 0.
TEST(SignalsDeathTest, TermRemovesThePidFileAndExitsZero) {
  // Named after this process: the plain and the sanitized unit runs, and
  // their shards, may run side by side, and one removing the other's file
  // would pass or fail this test by chance.
  const std::string path =
      ::testing::TempDir() + "signals_test." + std::to_string(getpid()) + ".pid";
  EXPECT_EXIT(
      {
        log_to_stderr();
        FILE* f = fopen(path.c_str(), "w");
        fputs("1\n", f);
        fclose(f);
        snprintf(pidfile, sizeof pidfile, "%s", path.c_str());
        signal_setup();
        raise(SIGTERM);
        for (;;)
          pause();
      },
      ::testing::ExitedWithCode(0), "Recieved TERM Signal to EXIT");
  EXPECT_FALSE(exists(path));
}

struct LogOnly {
  int sig;
  const char* line;
};

class SignalsLogOnly : public ::testing::TestWithParam<LogOnly> {};

const char FENCE_LINE[] = "Recieved Test Signal for USR2";

// The process goes on after the line; the child then ends by itself.
TEST_P(SignalsLogOnly, LogsAndGoesOn) {
  const LogOnly& c = GetParam();
  EXPECT_EXIT(
      {
        log_to_stderr();
        ring_count(c.line);
        signal_setup();
        raise(c.sig);
        raise(c.sig);
        // The lines are written on the signal thread; a second signal
        // proves the first one did not end the process.
        while (ring_count(c.line) < 2)
          usleep(1000);
        // A line reaches the ring before the log's output, so the second
        // may not be written yet. The signal thread handles one signal
        // after the other: a further signal's line in the ring says it is.
        const int before = ring_count(FENCE_LINE);
        raise(SIGUSR2);
        while (ring_count(FENCE_LINE) <= before)
          usleep(1000);
        _exit(7);
      },
      ::testing::ExitedWithCode(7),
      std::string(c.line) + "\n(.|\n)*" + c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalsLogOnly,
    ::testing::Values(LogOnly{SIGUSR2, "Recieved Test Signal for USR2"},
                      LogOnly{SIGPIPE, "Recieved Signal for Broken pipe"},
                      LogOnly{SIGUSR1, "Recieved Signal for Log Rotation"},
                      LogOnly{SIGHUP, "Recieved HUP Signal for cleaning cache and "
                                      "closing all FDs"}));

TEST(SignalsDeathTest, Usr1RequestsEveryRotation) {
  EXPECT_EXIT(
      {
        signal_setup();
        raise(SIGUSR1);
        _exit(logflg == -1 && slogflg == -1 && elogflg == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
