#include "runtime/syscalls.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/log.h"

namespace {

// Every descriptor the daemon opens is close-on-exec, so that an external
// program never inherits a client socket or a log file.
std::string cloexec_mode(const char* mode) { return std::string(mode) + "e"; }

void log_failure(const char* call, const char* wrapper, const char* what) {
  putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, %s", call, errno, strerror(errno), wrapper,
         what);
}

// Runs `attempt` once more after the relief when the file table is full.
// `what` is logged when the retry fails too; other errors are returned
// silently for the caller to judge.
template <typename T, typename F>
T with_relief(F attempt, T failed, const char* call, const char* wrapper, const std::string& what) {
  T result = attempt();
  if (result != failed || errno != ENFILE)
    return result;
  fd_failure();
  result = attempt();
  if (result == failed)
    log_failure(call, wrapper, what.c_str());
  return result;
}

}  // namespace

DIR* s_opendir(const char* path) {
  return with_relief<DIR*>([&] { return opendir(path); }, nullptr, "opendir", "s_opendir",
                           "unable to open directory");
}

FILE* s_fopen(const char* path, const char* mode) {
  std::string m = cloexec_mode(mode);
  return with_relief<FILE*>([&] { return fopen(path, m.c_str()); }, nullptr, "fopen", "s_fopen",
                            "unable to open file");
}

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int s_open(const char* path, int flags, unsigned mode) {
  return with_relief<int>([&] { return open(path, flags | O_CLOEXEC, mode); }, -1, "open",
                          "s_open", std::string("failed to open file ") + path);
}

int s_open64(const char* path, int flags, unsigned mode) {
  return with_relief<int>([&] { return open(path, flags | O_CLOEXEC | O_LARGEFILE, mode); }, -1,
                          "open64", "s_open64", std::string("failed to open file ") + path);
}

int s_socket(int family, int type, int protocol) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd >= 0 || errno != ENFILE)
    return fd;
  fd_failure();
  fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0)
    putlog(LOG_ERROR, "[system: socket:%d:%s], in %s unable to create socket", errno,
           strerror(errno), "s_socket");
  return fd;
}

int s_accept(int fd, struct sockaddr* address, socklen_t* length) {
  auto attempt = [&] { return accept4(fd, address, length, SOCK_CLOEXEC); };
  int client = attempt();
  if (client >= 0 || errno == ENOTSOCK)
    return client;
  // Logging may change errno (it writes a file), and both the retry below
  // and the caller judge the failure by it.
  int failure = errno;
  log_failure("accept", "s_accept", "unable to connect on a socket");
  if (failure == ENFILE) {
    fd_failure();
    client = attempt();
    if (client >= 0)
      return client;
    failure = errno;
    log_failure("accept", "s_accept", "unable to connect on a socket");
  }
  errno = failure;
  return client;
}

namespace {
void (*fd_relief)() = nullptr;
}  // namespace

void fd_failure_set_relief(void (*relief)()) { fd_relief = relief; }

void fd_failure() {
  putlog(LOG_ERROR, "failure opening file descriptor, attempting to free resources");
  if (fd_relief != nullptr)
    fd_relief();
}

int create_recursive_directory(const char* path) {
  // Every prefix is taken as absolute, whatever path began with: the site
  // category cache names its folders from the root.
  std::string made;
  const char* p = path;
  do {
    while (*p == '/')
      p++;
    const char* end = strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    made += "/";
    made.append(p, len);
    p += len;
    if (made.size() > 255) {
      errno = ENAMETOOLONG;
    } else if (mkdir(made.c_str(), 0755) == 0 || errno == EEXIST) {
      continue;
    }
    putlog(LOG_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s", errno,
           strerror(errno), "create_recursive_directory", path);
    return -1;
  } while (*p != '\0' && *(p + strspn(p, "/")) != '\0');
  return 1;
}
