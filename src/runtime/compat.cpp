/*
 * Wraps libc and Linux calls behind p_ names and implements Atom's reference count. Time
 * conversion keeps its last result per thread, the descriptor wait runs on p_poll, and name lookup
 * returns a heap record that hostent_free releases. Atom::New and Atom::Delete take no lock
 * themselves, so their callers must hold atomlock.
 */
#include "runtime/compat.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netdb.h>
#include <cstring>
#include <sys/mman.h>

#include "runtime/mem.h"

pthread_mutex_t atomlock = PTHREAD_MUTEX_INITIALIZER;

void p_clearenv() { clearenv(); }

int p_setenv(const char* name, const char* value, int overwrite) {
  return setenv(name, value, overwrite);
}

void p_localtime(time_t t, struct tm* out) {
  thread_local time_t last = -1;
  thread_local struct tm broken {};
  if (t != last) {
    localtime_r(&t, &broken);
    last = t;
  }
  *out = broken;
}

int p_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return poll(fds, count, timeout_ms);
}

bool p_wait_fd(int fd, short events, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p = {fd, events, 0};
    int left = timeout_ms;
    // Only a positive timeout counts down: with 500 ms and a signal after 200, the next round
    // waits about 300. A deadline already passed is clamped to 0, because poll takes a negative
    // timeout as no limit.
    if (timeout_ms > 0) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      left = static_cast<int>(std::max<long long>(rest.count(), 0));
    }
    const int r = p_poll(&p, 1, left);
    if (r > 0)
      return true;
    if (r == 0 || errno != EINTR)
      return false;
  }
}

void* p_mremap(void* address, size_t old_length, size_t new_length, int /*fd*/) {
  return mremap(address, old_length, new_length, MREMAP_MAYMOVE);
}

HOSTENT* p_gethostbyname(const char* name) {
  struct hostent result;
  struct hostent* found = nullptr;
  char work[1024];
  int herr = 0;
  if (gethostbyname_r(name, &result, work, sizeof work, &found, &herr) != 0 ||
      found == nullptr || found->h_addrtype != AF_INET || found->h_length != 4 ||
      found->h_addr_list[0] == nullptr)
    return nullptr;
  auto* h = static_cast<HOSTENT*>(xmalloc(sizeof(HOSTENT)));
  if (h == nullptr)
    FATAL_ALLOC(sizeof(HOSTENT));
  h->addr = static_cast<unsigned char*>(xmalloc(4));
  if (h->addr == nullptr)
    FATAL_ALLOC(4);
  // The address found lies in the local buffer work, so it has to be copied before returning.
  memcpy(h->addr, found->h_addr_list[0], 4);
  h->length = 4;
  return h;
}

void hostent_free(HOSTENT* h) {
  if (h->addr == nullptr)
    FATAL();
  free(h->addr);
  free(h);
}

Atom::~Atom() {
  if (count_ != 0)
    FATAL();
}

Atom* Atom::New() {
  count_++;
  return this;
}

// Compares the old count: 1 gives true and leaves 0, the only value the destructor accepts.
bool Atom::Delete() { return count_-- == 1; }
