#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/net/clientpool.h"
#include "../loopback_listener.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/syscalls.h"

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool cloexec(int fd) { return fcntl(fd, F_GETFD) & FD_CLOEXEC; }

// Calls of accept4 this binary makes fail with ENFILE, as when the system's
// file table is full, before the real ones are made.
int accept4_failures = 0;
int reliefs = 0;

}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Real = int (*)(int, sockaddr*, socklen_t*, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "accept4"));
  if (accept4_failures > 0) {
    accept4_failures--;
    errno = ENFILE;
    return -1;
  }
  return real(fd, address, length, flags);
}

TEST(Syscalls, MissingFileFailsSilently) {
  LOGBUFFER* saved = global.logbuffer;
  global.logbuffer = logbuffer_new(10);
  EXPECT_EQ(s_open("/nonexistent/kestrune", O_RDONLY, 0), -1);
  EXPECT_EQ(s_fopen("/nonexistent/kestrune", "r"), nullptr);
  EXPECT_EQ(s_opendir("/nonexistent/kestrune"), nullptr);
  EXPECT_EQ(global.logbuffer->count, 0);
  // Any accept failure but ENOTSOCK is logged once.
  EXPECT_EQ(s_accept(-1, nullptr, nullptr), -1);
  EXPECT_EQ(global.logbuffer->count, 1);
  logbuffer_clear(global.logbuffer);
  free(global.logbuffer);
  global.logbuffer = saved;
}

TEST(Syscalls, AcceptOnANonSocketLogsNothing) {
  LOGBUFFER* saved = global.logbuffer;
  global.logbuffer = logbuffer_new(10);
  int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(s_accept(fd, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  EXPECT_EQ(global.logbuffer->count, 0);
  close(fd);
  free(global.logbuffer);
  global.logbuffer = saved;
}

// The failure's log line may change errno on its way (here: its file cannot
// be opened); the retry after the relief must happen all the same.
TEST(Syscalls, AcceptRetriesOnceAfterAFullFileTable) {
  char saved_file[sizeof logfile];
  memcpy(saved_file, logfile, sizeof logfile);
  const int saved_level = loglevel;
  snprintf(logfile, sizeof logfile, "/nonexistent/kestrune/activity.log");
  loglevel |= LOG_ERROR;
  fd_failure_set_relief([] { reliefs++; });

  int port = 0;
  int listener = loopback_listen(2, &port);
  ASSERT_GE(listener, 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  reliefs = 0;
  accept4_failures = 1;
  const int accepted = s_accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  EXPECT_EQ(reliefs, 1);
  // A retry that fails too reports the file table, not the log's trouble.
  accept4_failures = 2;
  EXPECT_EQ(s_accept(listener, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENFILE);
  EXPECT_EQ(reliefs, 2);

  accept4_failures = 0;
  close(accepted);
  close(client);
  close(listener);
  fd_failure_set_relief(global_pools_clean);
  loglevel = saved_level;
  memcpy(logfile, saved_file, sizeof logfile);
}

TEST(Syscalls, DescriptorsAreCloseOnExec) {
  int fd = s_open("/dev/null", O_RDONLY, 0);
  EXPECT_TRUE(cloexec(fd));
  close(fd);
  fd = s_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_TRUE(cloexec(fd));
  close(fd);
  FILE* f = s_fopen("/dev/null", "r");
  EXPECT_TRUE(cloexec(fileno(f)));
  fclose(f);
}

TEST(Syscalls, CreateRecursiveDirectory) {
  char tmpl[] = "/tmp/kestrune-dir-XXXXXX";
  std::string base = mkdtemp(tmpl);
  // A doubled and a trailing slash; the leading slash is supplied anyway.
  std::string path = base.substr(1) + "//cache/x/";
  EXPECT_EQ(create_recursive_directory(path.c_str()), 1);
  EXPECT_TRUE(is_dir(base + "/cache/x"));
  EXPECT_EQ(create_recursive_directory(path.c_str()), 1);  // already there
  EXPECT_EQ(create_recursive_directory(""), 1);            // "/" exists

  std::string file = base + "/plain";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(create_recursive_directory((file + "/below").c_str()), -1);
  std::string cmd = "rm -rf " + base;
  EXPECT_EQ(system(cmd.c_str()), 0);
}
