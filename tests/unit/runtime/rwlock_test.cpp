#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/rwlock.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a step that a sound lock finishes at once may take on a loaded
// machine before the test calls it a deadlock.
constexpr auto BOUND = std::chrono::seconds(30);

// Runs fn on a thread of its own and waits for it at most BOUND. A step that
// deadlocks fails the test instead of hanging it; its thread is then left
// behind, so what it uses must outlive the test (see Scene).
bool finishes(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  return finished.wait_for(BOUND) == std::future_status::ready;
}

// A thread that holds none of the lock is refused while a writer waits for
// it or holds it: polls for that from such a thread.
bool writer_about(RwLock& lock) {
  bool seen = false;
  std::thread([&] {
    const auto deadline = Clock::now() + BOUND;
    while (!seen && Clock::now() < deadline) {
      if (lock.try_read_lock() == 0)
        lock.unlock();
      else
        seen = true;
      std::this_thread::yield();
    }
  }).join();
  return seen;
}

// What the threads of one test share. Left behind, never freed, when a step
// did not finish: its threads may still use it.
struct Scene {
  RwLock lock;
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;

  void advance(int to) {
    std::lock_guard<std::mutex> guard(mutex);
    stage = to;
    changed.notify_all();
  }
  bool reached(int wanted) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, BOUND, [&] { return stage >= wanted; });
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Results

enum class Held { NOTHING, READ, NESTED_READ, WRITE };

struct OtherThreadCase {
  Held held;
  int try_read;
  int try_write;
};

class RwLockOtherThread : public ::testing::TestWithParam<OtherThreadCase> {};

TEST_P(RwLockOtherThread, TryFormsSeeWhatThisThreadHolds) {
  const OtherThreadCase& c = GetParam();
  RwLock lock;
  const int taken = c.held == Held::NOTHING ? 0 : c.held == Held::NESTED_READ ? 2 : 1;
  for (int i = 0; i < taken; i++)
    ASSERT_EQ(c.held == Held::WRITE ? lock.write_lock() : lock.read_lock(), 0);
  int try_read = -1;
  int try_write = -1;
  std::thread([&] {
    try_read = lock.try_read_lock();
    if (try_read == 0)
      lock.unlock();
    try_write = lock.try_write_lock();
    if (try_write == 0)
      lock.unlock();
  }).join();
  EXPECT_EQ(try_read, c.try_read);
  EXPECT_EQ(try_write, c.try_write);
  for (int i = 0; i < taken; i++)
    EXPECT_EQ(lock.unlock(), 0);
  // Every lock was paired with its unlock: the lock is free again.
  EXPECT_EQ(lock.unlock(), EPERM);
  EXPECT_EQ(lock.try_write_lock(), 0);
  EXPECT_EQ(lock.unlock(), 0);
}

INSTANTIATE_TEST_SUITE_P(Held, RwLockOtherThread,
                         ::testing::Values(OtherThreadCase{Held::NOTHING, 0, 0},
                                           OtherThreadCase{Held::READ, 0, EBUSY},
                                           OtherThreadCase{Held::NESTED_READ, 0, EBUSY},
                                           OtherThreadCase{Held::WRITE, EBUSY, EBUSY}));

// What would wait for the calling thread itself is refused, not a hang.
TEST(RwLock, SelfDeadlocksAreRefused) {
  RwLock lock;
  EXPECT_EQ(lock.unlock(), EPERM);
  ASSERT_EQ(lock.read_lock(), 0);
  EXPECT_EQ(lock.write_lock(), EDEADLK);
  EXPECT_EQ(lock.try_write_lock(), EBUSY);
  EXPECT_EQ(lock.unlock(), 0);
  ASSERT_EQ(lock.write_lock(), 0);
  EXPECT_EQ(lock.write_lock(), EDEADLK);
  EXPECT_EQ(lock.read_lock(), EDEADLK);
  EXPECT_EQ(lock.try_read_lock(), EBUSY);
  EXPECT_EQ(lock.unlock(), 0);
  EXPECT_EQ(lock.unlock(), EPERM);
}

TEST(RwLock, ReadSidesOfManyLocksAtOnce) {
  std::vector<std::unique_ptr<RwLock>> locks;
  for (unsigned i = 0; i <= RwLock::MAX_HELD; i++)
    locks.push_back(std::make_unique<RwLock>());
  for (unsigned i = 0; i < RwLock::MAX_HELD; i++)
    ASSERT_EQ(locks[i]->read_lock(), 0) << i;
  EXPECT_EQ(locks.back()->read_lock(), EAGAIN);
  // A lock already held still nests.
  EXPECT_EQ(locks.front()->read_lock(), 0);
  EXPECT_EQ(locks.front()->unlock(), 0);
  // Released out of order, each from the slot it was counted in.
  for (unsigned i = 0; i < RwLock::MAX_HELD; i += 2)
    EXPECT_EQ(locks[i]->unlock(), 0) << i;
  for (unsigned i = 1; i < RwLock::MAX_HELD; i += 2)
    EXPECT_EQ(locks[i]->unlock(), 0) << i;
  for (auto& lock : locks) {
    EXPECT_EQ(lock->try_write_lock(), 0);
    lock->unlock();
  }
}

// ---------------------------------------------------------------------------
// Waiting

// A check may take its lock again while it holds it. A writer that waits by
// then waits for this very thread, so the nested lock must not wait for the
// writer.
TEST(RwLock, NestedReadDoesNotWaitForAWaitingWriter) {
  struct Nesting : Scene {
    std::atomic<bool> written{false};
    std::atomic<bool> written_while_read{false};
  };
  auto* scene = new Nesting;
  std::thread holder([scene] {
    scene->lock.read_lock();
    scene->advance(1);
    scene->reached(2);
    scene->lock.read_lock();
    scene->written_while_read = scene->written.load();
    scene->lock.unlock();
    scene->advance(3);
    scene->lock.unlock();
  });
  std::thread writer([scene] {
    scene->reached(1);
    scene->lock.write_lock();
    scene->written = true;
    scene->lock.unlock();
  });
  const bool waiting = scene->reached(1) && writer_about(scene->lock);
  scene->advance(2);
  if (!scene->reached(3)) {
    holder.detach();
    writer.detach();
    FAIL() << "the nested read lock waited for the writer";
  }
  holder.join();
  writer.join();
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(scene->written_while_read);
  EXPECT_TRUE(scene->written);
  delete scene;
}

// Readers that hand the lock on to each other never leave it free. The
// writer must get in all the same: readers that do not hold the lock yet
// wait for it.
TEST(RwLock, WriterGetsInUnderAStreamOfReaders) {
  struct Relay : Scene {
    uint64_t entries = 0;
    bool stop = false;
  };
  auto* relay = new Relay;
  // Each reader holds the lock until another one has come in after it
  // (or a while has passed, so that a sound lock lets the writer in).
  auto reader = [relay] {
    std::unique_lock<std::mutex> guard(relay->mutex);
    while (!relay->stop) {
      guard.unlock();
      relay->lock.read_lock();
      guard.lock();
      const uint64_t mine = ++relay->entries;
      relay->changed.notify_all();
      relay->changed.wait_for(guard, std::chrono::milliseconds(200),
                              [&] { return relay->entries != mine || relay->stop; });
      relay->lock.unlock();
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++)
    readers.emplace_back(reader);
  {
    std::unique_lock<std::mutex> guard(relay->mutex);
    ASSERT_TRUE(relay->changed.wait_for(guard, BOUND, [&] { return relay->entries >= 20; }));
  }
  const bool written = finishes([relay] {
    relay->lock.write_lock();
    relay->lock.unlock();
  });
  {
    std::lock_guard<std::mutex> guard(relay->mutex);
    relay->stop = true;
    relay->changed.notify_all();
  }
  if (!written) {
    for (std::thread& t : readers)
      t.detach();
    FAIL() << "the writer was held off by the readers";
  }
  for (std::thread& t : readers)
    t.join();
  delete relay;
}

// Many threads read (some nesting) and write at once. A writer changes two
// values one after the other, so a reader let in beside it, or a second
// writer, would see them differ or see the other party inside.
TEST(RwLock, ReadersAndWritersNeverMeet) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 100000;
  constexpr int WRITE_EVERY = 50;
  struct Shared {
    RwLock lock;
    long first = 0;
    long second = 0;
    std::atomic<int> readers_in{0};
    std::atomic<int> writers_in{0};
    std::atomic<int> faults{0};
    std::atomic<int> writes{0};
  };
  auto* shared = new Shared;
  auto worker = [shared](int id) {
    for (int round = 0; round < ROUNDS; round++) {
      if ((round + id) % WRITE_EVERY == 0) {
        shared->lock.write_lock();
        if (shared->writers_in.fetch_add(1) != 0 || shared->readers_in.load() != 0)
          shared->faults++;
        shared->first++;
        shared->second++;
        shared->writes++;
        shared->writers_in.fetch_sub(1);
        shared->lock.unlock();
        continue;
      }
      shared->lock.read_lock();
      shared->readers_in++;
      if (shared->writers_in.load() != 0 || shared->first != shared->second)
        shared->faults++;
      if (round % 3 == 0) {
        shared->lock.read_lock();
        if (shared->writers_in.load() != 0 || shared->first != shared->second)
          shared->faults++;
        shared->lock.unlock();
      }
      shared->readers_in--;
      shared->lock.unlock();
    }
  };
  const bool done = finishes([worker] {
    std::vector<std::thread> threads;
    for (int id = 0; id < THREADS; id++)
      threads.emplace_back(worker, id);
    for (std::thread& t : threads)
      t.join();
  });
  ASSERT_TRUE(done) << "the threads deadlocked";
  EXPECT_EQ(shared->faults, 0);
  EXPECT_EQ(shared->writes, THREADS * (ROUNDS / WRITE_EVERY));
  EXPECT_EQ(shared->first, shared->writes);
  EXPECT_EQ(shared->second, shared->writes);
  delete shared;
}
