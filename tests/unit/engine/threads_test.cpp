#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/options.h"
#include "engine/core/threads.h"
#include "engine/net/socket.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/perflog.h"
#include "worker_fixture.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // A service thread keeps its slot for the process's life, but this one is
  // done with the table: a later thread given the same id would otherwise
  // be taken for it and find this slot instead of its own.
  lock.unlock();
  MutexGuard table(threadlistlock);
  threads[slot].state = THREAD_FREE;
}

// A line carries the id set last, however often the same id is set again
// (each request of a keep-alive connection sets it).
TEST(Threads, LogLinesCarryTheClientIdSetLast) {
  LOGBUFFER* saved = global.logbuffer;
  LOGBUFFER* ring = logbuffer_new(1);
  global.logbuffer = ring;
  for (unsigned id : {42u, 42u, 0u, 7u, 7u, 0u}) {
    thread_set_clientid(id);
    putlog(LOG_ERROR, "line");
    std::string expect = " [" + std::to_string(id) + "] error: line";
    EXPECT_NE(std::string(ring->newest->text).find(expect), std::string::npos)
        << ring->newest->text;
    EXPECT_EQ(thread_get_clientid(), id);
    MutexGuard table(threadlistlock);
    EXPECT_EQ(threads[0].clientid, id);
  }
  global.logbuffer = saved;
  logbuffer_clear(ring);
  pthread_rwlock_destroy(&ring->lock);
  free(ring);
}

namespace {

struct IdTrail {
  std::vector<unsigned> read;      // what thread_get_clientid gave after each set
  std::vector<unsigned> recorded;  // what the slot record held, read under the lock
};

void* set_ids(void* arg) {
  auto* trail = static_cast<IdTrail*>(arg);
  const int slot = thread_find();
  for (unsigned id : {5u, 5u, 0u, 9u, 9u, 0u}) {
    thread_set_clientid(id);
    trail->read.push_back(thread_get_clientid());
    MutexGuard lock(threadlistlock);
    trail->recorded.push_back(threads[slot].clientid);
  }
  return nullptr;
}

}  // namespace

// The status page reads every slot's client id from the table: each change,
// a repeated one included, is there as the thread itself sees it.
TEST(Threads, ClientIdChangesReachTheSlot) {
  IdTrail trail;
  const int slot = thread_create_internal(set_ids, &trail);
  ASSERT_GT(slot, 0);
  EXPECT_TRUE(eventually([&] {
    MutexGuard lock(threadlistlock);
    return trail.recorded.size() == 6;
  }));
  const std::vector<unsigned> expected = {5, 5, 0, 9, 9, 0};
  MutexGuard lock(threadlistlock);
  EXPECT_EQ(trail.read, expected);
  EXPECT_EQ(trail.recorded, expected);
  threads[slot].state = THREAD_FREE;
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

namespace {

CONNECTION_T* conn_with_id(unsigned id) {
  CONNECTION_T* conn = connection_new();
  conn->id = id;
  return conn;
}

}  // namespace

TEST(Threads, TwoIdleWorkersTheLowerSlotGetsTheConnection) {
  expect_no_idle_workers();
  ThreadTimeoutScope timeout(PARKED_TIMEOUT);
  Handed handed;
  ParkedWorker a(&handed);
  ParkedWorker b(&handed);
  ASSERT_GE(a.slot(), 0);
  ASSERT_GE(b.slot(), 0);
  CONNECTION_T* conn = conn_with_id(41);
  EXPECT_EQ(process_new(conn), std::min(a.slot(), b.slot()));
  ASSERT_TRUE(handed.wait_for(1));
  EXPECT_EQ(handed.got[0], std::make_pair(std::min(a.slot(), b.slot()), 41u));
}

// A worker whose wait ran out has left its slot: no connection may be
// handed to it afterwards.
TEST(Threads, WorkerThatLeftIsNotHandedConnections) {
  expect_no_idle_workers();
  ThreadTimeoutScope timeout(PARKED_TIMEOUT);
  Handed handed;
  int slot = idle_worker_start(&handed);
  ASSERT_GE(slot, 0);
  worker_release(slot);
  CONNECTION_T* conn = conn_with_id(45);
  int handed_to;
  {
    MutexGuard lock(threadlistlock);
    handed_to = process_handover_locked(conn);
  }
  EXPECT_EQ(handed_to, -1);
  if (handed_to < 0)
    connection_free(conn);
  EXPECT_TRUE(handed.got.empty());
}

TEST(Threads, FullTableRefusesTheConnection) {
  expect_no_idle_workers();
  CONNECTION_T* conn = conn_with_id(42);
  int result;
  {
    FullTableScope full;
    result = process_new(conn);
  }
  EXPECT_EQ(result, -1);
  // Refused: the caller still owns the connection.
  connection_free(conn);
}

TEST(Threads, HandedOverAsTheWaitRunsOutIsServed) {
  expect_no_idle_workers();
  ThreadTimeoutScope timeout(PARKED_TIMEOUT);
  Handed handed;
  ParkedWorker worker(&handed);
  ASSERT_GE(worker.slot(), 0);
  CONNECTION_T* conn = conn_with_id(43);
  // The wait runs out while the test holds the table lock: the worker
  // cannot look before the connection is in its slot, and then finds both
  // its deadline passed and the connection there.
  int state;
  int handed_to;
  {
    MutexGuard lock(threadlistlock);
    state = threads[worker.slot()].state;
    thread_idle_expire_locked(worker.slot());
    handed_to = process_handover_locked(conn);
  }
  EXPECT_EQ(state, THREAD_IDLE);
  EXPECT_EQ(handed_to, worker.slot());
  if (handed_to < 0)
    connection_free(conn);
  ASSERT_TRUE(handed.wait_for(1));
  EXPECT_EQ(handed.got[0], std::make_pair(worker.slot(), 43u));
}

namespace {

struct Burn {
  long long own_usec = 0;  // the worker's own CPU time just before it parks
};

long long usec(const timeval& t) { return t.tv_sec * 1000000LL + t.tv_usec; }

long long global_cpu_usec() {
  pthread_mutex_lock(&global.lock);
  long long total = (global.utime_sec + global.stime_sec) * 1000000LL + global.utime_usec +
                    global.stime_usec;
  pthread_mutex_unlock(&global.lock);
  return total;
}

void* burning_worker(void* arg) {
  auto* burn = static_cast<Burn*>(arg);
  struct rusage usage;
  volatile unsigned long spin = 0;
  do {
    for (int i = 0; i < 100000; i++)
      spin = spin + i;
    getrusage(RUSAGE_THREAD, &usage);
  } while (usec(usage.ru_utime) + usec(usage.ru_stime) < 200000);
  burn->own_usec = usec(usage.ru_utime) + usec(usage.ru_stime);
  CONNECTION_T* conn = thread_idle_wait(thread_find());
  EXPECT_EQ(conn, nullptr);
  return nullptr;
}

}  // namespace

TEST(Threads, WaitRunningOutAddsTheWorkersCpuOnce) {
  expect_no_idle_workers();
  ThreadTimeoutScope timeout(1);
  Burn burn;
  long long before = global_cpu_usec();
  int slot = thread_create(burning_worker, &burn);
  ASSERT_GE(slot, 0);
  worker_end_wait(slot);
  long long added = global_cpu_usec() - before;
  EXPECT_GE(added, burn.own_usec);
  // Its own time alone, not the process's and not twice.
  EXPECT_LT(added, burn.own_usec + 100000);
}

namespace {

void* never_runs(void*) {
  ADD_FAILURE() << "a thread started with an impossible stack";
  return nullptr;
}

// Sets max_opt_stack for one test.
class StackScope {
 public:
  explicit StackScope(int bytes) : saved_(max_opt_stack) { max_opt_stack = bytes; }
  ~StackScope() { max_opt_stack = saved_; }
  StackScope(const StackScope&) = delete;
  StackScope& operator=(const StackScope&) = delete;

 private:
  int saved_;
};

}  // namespace

// The slot is claimed before the thread is started; a start that fails
// gives it back.
TEST(Threads, FailedStartLeavesTheSlotFree) {
  int lowest_free = -1;
  {
    MutexGuard lock(threadlistlock);
    for (int i = 0; i < MAXTHREADS && lowest_free < 0; i++)
      if (threads[i].state == THREAD_FREE)
        lowest_free = i;
  }
  ASSERT_GE(lowest_free, 0);
  int slot;
  {
    StackScope stack(1);  // below any thread's minimum
    slot = thread_create(never_runs, nullptr);
  }
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(slot_state(lowest_free), THREAD_FREE);
}

TEST(Threads, ReportCountsSlotsByState) {
  statm_t counts = {};
  int idle = thread_report(&counts);
  EXPECT_EQ(static_cast<unsigned long>(idle), counts.share);
  EXPECT_GE(counts.text, 1u);  // the main thread is assigned
  EXPECT_EQ(counts.size + counts.resident + counts.share + counts.text + counts.lib,
            static_cast<unsigned long>(MAXTHREADS));
}

// Without an idle worker a new one starts on the connection; the stand-in
// worker body answers a client by closing its connection.
TEST(Threads, NewWorkerServesTheConnection) {
  expect_no_idle_workers();
  ThreadTimeoutScope timeout(1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(write(fds[1], "GET / HTTP/1.0\r\n\r\n", 18), 18);
  CONNECTION_T* conn = conn_with_id(44);
  conn->client = new Socket(fds[0]);
  int slot = process_new(conn);
  ASSERT_GT(slot, 0);
  char byte;
  EXPECT_EQ(read(fds[1], &byte, 1), 0);
  close(fds[1]);
  worker_end_wait(slot);
}

// The idle set's lowest member after each step; the steps cross the word
// boundaries of its bitmap and its top slot.
struct SlotSetCase {
  const char* name;
  std::vector<std::pair<char, int>> steps;  // ('+' insert | '-' erase, slot)
  std::vector<int> lowest;                  // after each step
};

class SlotSetLowest : public ::testing::TestWithParam<SlotSetCase> {};

TEST_P(SlotSetLowest, GivesTheLowestMember) {
  SlotSet set;
  EXPECT_EQ(set.lowest(), -1);
  const SlotSetCase& c = GetParam();
  ASSERT_EQ(c.steps.size(), c.lowest.size());
  for (size_t i = 0; i < c.steps.size(); i++) {
    auto [op, slot] = c.steps[i];
    if (op == '+')
      set.insert(slot);
    else
      set.erase(slot);
    EXPECT_EQ(set.lowest(), c.lowest[i]) << "after step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Threads, SlotSetLowest,
    ::testing::Values(
        SlotSetCase{"one", {{'+', 0}, {'-', 0}}, {0, -1}},
        SlotSetCase{"lower_later", {{'+', 70}, {'+', 5}, {'-', 5}, {'-', 70}}, {70, 5, 70, -1}},
        SlotSetCase{"word_edge", {{'+', 64}, {'+', 63}, {'-', 63}, {'+', 65}, {'-', 64}},
                    {64, 63, 64, 64, 65}},
        SlotSetCase{"group_edge", {{'+', 4096}, {'+', 4095}, {'-', 4095}, {'-', 4096}},
                    {4096, 4095, 4096, -1}},
        SlotSetCase{"top", {{'+', 16383}, {'+', 9000}, {'-', 9000}}, {16383, 9000, 16383}},
        SlotSetCase{"word_keeps_other_member", {{'+', 130}, {'+', 129}, {'-', 129}, {'+', 3}},
                    {130, 129, 130, 3}},
        SlotSetCase{"erase_absent", {{'+', 200}, {'-', 100}, {'-', 201}}, {200, 200, 200}},
        SlotSetCase{"insert_twice", {{'+', 7}, {'+', 7}, {'-', 7}}, {7, 7, -1}}),
    [](const ::testing::TestParamInfo<SlotSetCase>& info) { return std::string(info.param.name); });
