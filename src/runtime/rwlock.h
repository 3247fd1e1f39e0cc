// A read-write lock for data that is read on every request and written
// rarely: the configuration sections.
//
// A shared pthread_rwlock_t makes every reader change one word, so every
// read lock moves that word's cache line from core to core. Here a reader
// counts itself in a slot of its own CPU, each slot on a cache line of its
// own, and only reads the word that says whether a writer is about; the
// writer sums the slots.
//
// Readers of one thread may nest: a thread that holds the read side takes
// it again without looking at writers, so a check that calls a getter of
// its own section never waits behind a writer that waits for it. A thread
// that does not hold the read side yet waits while a writer holds the lock
// or waits for it, so a steady stream of readers cannot hold a writer off.
//
// The results follow the pthread read-write lock: 0, or EDEADLK for a lock
// that would wait for the calling thread itself, EPERM for an unlock
// without a lock, EBUSY from the try forms, EAGAIN when the thread already
// holds the read side of too many locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  int read_lock();
  int write_lock();
  int unlock();
  int try_read_lock();
  int try_write_lock();

  // The read locks one thread may hold at the same time, counting each
  // lock once however deeply it nests.
  static constexpr unsigned MAX_HELD = 16;

 private:
  // On a line of its own: the readers of one CPU write it, nobody else but
  // the writer that sums the slots reads it.
  struct alignas(128) Slot {
    std::atomic<unsigned> readers{0};
  };

  // The read side, waiting for writers or not.
  int read_side(bool wait);
  // The slot of the CPU the thread runs on now.
  unsigned slot_pick() const;
  bool enter(unsigned slot);
  void leave(unsigned slot);
  unsigned readers() const;
  void wake();
  void write_unlock();

  // Read by every reader, written only by writers: it stays in every
  // core's cache between configuration changes. The mutexes below it are
  // touched only when a writer is about.
  std::atomic<bool> writing_{false};
  unsigned slot_mask_;
  std::unique_ptr<Slot[]> slots_;
  // The thread that holds the write side, for the checks of the results.
  std::atomic<const void*> owner_{nullptr};

  std::mutex writer_mutex_;  // one writer at a time
  std::mutex wait_mutex_;
  std::condition_variable changed_;  // a writer left, or a reader left while a writer is about
};
