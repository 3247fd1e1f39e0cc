#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <pthread.h>

#include "engine/threads.h"

namespace {

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int slot = -1;
  unsigned clientid = 99;
};

void* record_slot(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  thread_set_clientid(7);
  int slot = thread_find();
  unsigned id = thread_get_clientid();
  {
    std::lock_guard<std::mutex> lock(seen->m);
    seen->slot = slot;
    seen->clientid = id;
    seen->done = true;
    // Notified under the lock: the waiter may destroy `seen` as soon as it
    // sees `done`.
    seen->cv.notify_one();
  }
  return nullptr;
}

void* no_slot(void*) {
  thread_get_clientid();
  return nullptr;
}

}  // namespace

TEST(Threads, MainThreadOwnsSlotZero) {
  EXPECT_EQ(thread_find(), 0);
  EXPECT_EQ(thread_get_clientid(), 0u);
}

TEST(Threads, ServiceThreadFindsItsSlot) {
  Seen seen;
  int slot = thread_create_internal(record_slot, &seen);
  ASSERT_GT(slot, 0);
  std::unique_lock<std::mutex> lock(seen.m);
  ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.done; }));
  EXPECT_EQ(seen.slot, slot);
  EXPECT_EQ(seen.clientid, 7u);
  EXPECT_EQ(threads[slot].conn, reinterpret_cast<CONNECTION_T*>(&seen));
}

TEST(Threads, ThreadWithoutSlotIsFatal) {
  EXPECT_EXIT(
      {
        pthread_t t;
        pthread_create(&t, nullptr, no_slot, nullptr);
        pthread_join(t, nullptr);
      },
      testing::ExitedWithCode(1), "");
}
