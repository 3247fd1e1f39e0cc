// What the thread-table and client-pool tests share: waiting on a
// condition with a deadline, the slot states, and a worker that records
// the connections handed to it instead of serving them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/core/threads.h"
#include "runtime/compat.h"

// Checks cond until it holds or the deadline passes; true when it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline int slot_state(int slot) {
  pthread_mutex_lock(&threadlistlock);
  int state = threads[slot].state;
  pthread_mutex_unlock(&threadlistlock);
  return state;
}

inline int idle_slots() {
  pthread_mutex_lock(&threadlistlock);
  int n = 0;
  for (int i = 0; i < MAXTHREADS; i++)
    n += threads[i].state == THREAD_IDLE;
  pthread_mutex_unlock(&threadlistlock);
  return n;
}

// Idle workers of earlier tests would take the connections a test hands
// out; they end within THREAD_TIMEOUT seconds.
inline void expect_no_idle_workers() {
  ASSERT_TRUE(eventually([] { return idle_slots() == 0; }));
}

// Sets THREAD_TIMEOUT for one test.
class ThreadTimeoutScope {
 public:
  explicit ThreadTimeoutScope(int seconds) : saved_(THREAD_TIMEOUT) { THREAD_TIMEOUT = seconds; }
  ~ThreadTimeoutScope() { THREAD_TIMEOUT = saved_; }

 private:
  int saved_;
};

// Connections handed to recording workers, as (slot, connection id).
struct Handed {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, unsigned>> got;

  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// A worker that parks at once and records (then frees) every connection
// handed to it (closing them), until its wait runs out. Started with thread_create and a
// Handed* as its argument.
inline void* recording_worker(void* arg) {
  auto* handed = static_cast<Handed*>(arg);
  int slot = thread_find();
  while (CONNECTION_T* conn = thread_idle_wait(slot)) {
    std::lock_guard<std::mutex> lock(handed->m);
    handed->got.emplace_back(slot, conn->id);
    net_close(conn);
    handed->cv.notify_all();
  }
  return nullptr;
}

// Starts a recording worker and waits until it is idle; its slot. Run it
// under ThreadTimeoutScope(PARKED_TIMEOUT) so that it cannot leave while the
// test looks for it, however late either thread is scheduled.
inline int idle_worker_start(Handed* handed) {
  int slot = thread_create(recording_worker, handed);
  EXPECT_GE(slot, 0);
  if (slot >= 0) {
    EXPECT_TRUE(eventually([slot] { return slot_state(slot) == THREAD_IDLE; }));
  }
  return slot;
}

// A wait that no test outlasts: a parked worker leaves only when the test
// ends its wait.
constexpr int PARKED_TIMEOUT = 300;

// Waits until the worker in slot has ended its wait and left the slot, so
// that nothing it uses goes out of scope under it.
inline void worker_end_wait(int slot,
                            std::chrono::seconds limit = std::chrono::seconds(THREAD_TIMEOUT + 10)) {
  if (slot >= 0) {
    EXPECT_TRUE(eventually([slot] { return slot_state(slot) == THREAD_FREE; }, limit));
  }
}

// Ends a parked worker's wait once it is back in it (it may still be
// recording a connection) and waits until it has left.
inline void worker_release(int slot) {
  if (slot < 0)
    return;
  // A slot handed a connection is assigned, not idle, so an idle slot is
  // always one whose worker is inside its wait.
  EXPECT_TRUE(eventually([slot] {
    MutexGuard lock(threadlistlock);
    if (threads[slot].state == THREAD_IDLE)
      thread_idle_expire_locked(slot);
    return threads[slot].state == THREAD_IDLE || threads[slot].state == THREAD_FREE;
  }));
  worker_end_wait(slot, std::chrono::seconds(10));
}

// A recording worker parked for the test's whole length and released at its
// end, even when an assertion cut the test short; the Handed it records into
// must outlive it.
class ParkedWorker {
 public:
  explicit ParkedWorker(Handed* handed) : slot_(idle_worker_start(handed)) {}
  ~ParkedWorker() { worker_release(slot_); }
  ParkedWorker(const ParkedWorker&) = delete;
  ParkedWorker& operator=(const ParkedWorker&) = delete;
  int slot() const { return slot_; }

 private:
  int slot_;
};

// Fills the thread table for one test: every free slot below the highest
// used one is taken, and the table ends right there.
class FullTableScope {
 public:
  FullTableScope() : saved_max_(MAXTHREADS) {
    pthread_mutex_lock(&threadlistlock);
    int top = 0;
    for (int i = 0; i < MAXTHREADS; i++)
      if (threads[i].state != THREAD_FREE)
        top = i + 1;
    for (int i = 0; i < top; i++)
      if (threads[i].state == THREAD_FREE) {
        threads[i].state = THREAD_ASSIGNED;
        threads[i].thread = 0;  // never a running thread's id
        borrowed_.push_back(i);
      }
    MAXTHREADS = top;
    pthread_mutex_unlock(&threadlistlock);
  }
  ~FullTableScope() {
    pthread_mutex_lock(&threadlistlock);
    for (int i : borrowed_)
      threads[i].state = THREAD_FREE;
    MAXTHREADS = saved_max_;
    pthread_mutex_unlock(&threadlistlock);
  }
  FullTableScope(const FullTableScope&) = delete;
  FullTableScope& operator=(const FullTableScope&) = delete;

 private:
  int saved_max_;
  std::vector<int> borrowed_;
};
