// Portability wrappers and the reference counter.
#pragma once

#include <cstddef>
#include <ctime>
#include <poll.h>
#include <pthread.h>

struct HOSTENT {
  unsigned char* addr;  // one IPv4 address, network byte order
  int length;           // always 4
};

void p_clearenv();
int p_setenv(const char* name, const char* value, int overwrite);
int p_poll(struct pollfd* fds, nfds_t count, int timeout_ms);
// Waits at most timeout_ms (-1: no limit) for fd to be ready for `events`;
// an interrupted wait goes on for the time left. True when the descriptor
// is ready or shows an error or hang-up (for the next call on it to
// report); false when the time ran out or the poll failed.
bool p_wait_fd(int fd, short events, int timeout_ms);
void* p_mremap(void* address, size_t old_length, size_t new_length, int fd);
// localtime_r, remembered per thread for the last second asked: the C
// library takes a process-wide lock on every conversion, and a request asks
// several times within the same second.
void p_localtime(time_t t, struct tm* out);
HOSTENT* p_gethostbyname(const char* name);
void hostent_free(HOSTENT* h);

// Holds a pthread mutex for a scope.
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~MutexGuard() { pthread_mutex_unlock(&m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t& m_;
};

// A mutex whose waiters spin a little before they sleep, for use with
// std::lock_guard: for a lock that many threads take for a few
// instructions, where putting a waiter to sleep and waking it costs more
// than the wait.
class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// Guards every Atom::New and Atom::Delete and the destruction that follows.
extern pthread_mutex_t atomlock;

// A reference count embedded first in shared objects; not atomic itself.
class Atom {
 public:
  Atom() : count_(1) {}
  ~Atom();
  Atom* New();
  // True when the caller held the last reference and must destroy the owner.
  bool Delete();
  int count() const { return count_; }

 private:
  int count_;
};
