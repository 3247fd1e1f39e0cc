#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/syscalls.h"

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool cloexec(int fd) { return fcntl(fd, F_GETFD) & FD_CLOEXEC; }

}  // namespace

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
