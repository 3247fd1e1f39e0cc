// System-call wrappers that, when the system's file table is full, free the
// idle pooled connections and try once more.
#pragma once

#include <dirent.h>
#include <unistd.h>
#include <cstdio>
#include <sys/socket.h>

DIR* s_opendir(const char* path);
FILE* s_fopen(const char* path, const char* mode);
int s_open(const char* path, int flags, unsigned mode);
int s_open64(const char* path, int flags, unsigned mode);
int s_socket(int family, int type, int protocol);
int s_accept(int fd, struct sockaddr* address, socklen_t* length);
// The relief: logs, then runs the relief the engine handed down (closing
// its idle pooled client and server connections).
void fd_failure();
void fd_failure_set_relief(void (*relief)());
// Writes all of data to a blocking descriptor, resuming after signals and
// partial writes; false when a write fails (errno tells why).
bool write_all(int fd, const char* data, size_t length);
// Makes every directory along path (always taken as absolute); 1 or -1.
int create_recursive_directory(const char* path);

// Owns a descriptor for one scope, -1 when it holds none; release() hands
// it on.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};
