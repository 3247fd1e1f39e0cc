#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/threads.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/timers.h"

namespace {

// What the callbacks saw, in order.
struct Runs {
  std::vector<int> order;
  bool lock_was_free = false;
  TIMERS* list = nullptr;
};

struct Tagged {
  Runs* runs;
  int tag;
};

void record(void* data) {
  auto* t = static_cast<Tagged*>(data);
  t->runs->order.push_back(t->tag);
  if (t->runs->list != nullptr && t->runs->list->lock.try_lock()) {
    t->runs->lock_was_free = true;
    t->runs->list->lock.unlock();
  }
}

class TimersTest : public testing::Test {
 protected:
  void SetUp() override { list_ = timers_init(); }
  // The process's list lives for ever; a test's own list is taken apart here.
  void TearDown() override {
    TIMERS_LIST* entry = list_->head;
    while (entry != nullptr) {
      TIMERS_LIST* next = entry->next;
      delete entry;
      entry = next;
    }
    delete list_;
  }
  Tagged* tagged(int tag) {
    tags_.push_back(Tagged{&runs_, tag});
    return &tags_.back();
  }
  int add(int interval, int repeat, int tag) {
    return timers_add(list_, interval, repeat, record, tagged(tag));
  }
  // Due time of the timer with the given id.
  time_t due(int id) {
    for (TIMERS_LIST* e = list_->head; e != nullptr; e = e->next)
      if (e->id == id)
        return e->due;
    ADD_FAILURE() << "no timer " << id;
    return 0;
  }
  size_t runs() const { return runs_.order.size(); }

  TIMERS* list_ = nullptr;
  Runs runs_;
  std::deque<Tagged> tags_;
};

TEST_F(TimersTest, IdsCountFromZeroAndAreLogged) {
  int saved_daemonize = daemonize, saved_level = loglevel;
  daemonize = 0;
  loglevel |= LOG_DEBUG;
  testing::internal::CaptureStdout();
  std::vector<int> ids = {add(5, 1, 0), add(5, 0, 1), add(1, 1, 2)};
  std::string out = testing::internal::GetCapturedStdout();
  daemonize = saved_daemonize;
  loglevel = saved_level;
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(list_->next_id, 3);
  for (const char* line : {"debug: added timer 0\n", "debug: added timer 1\n", "debug: added timer 2\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST_F(TimersTest, NewTimerIsDueAfterItsInterval) {
  time_t before = time(nullptr);
  int id = add(60, 1, 0);
  time_t after = time(nullptr);
  EXPECT_GE(due(id), before + 60);
  EXPECT_LE(due(id), after + 60);
}

TEST_F(TimersTest, RepeatingTimerRunsEveryInterval) {
  int id = add(60, 1, 7);
  time_t start = due(id) - 60;
  struct {
    int offset;
    size_t runs_after;
  } checks[] = {{59, 0}, {60, 1}, {60, 1}, {119, 1}, {120, 2}, {150, 2}, {180, 3}};
  for (const auto& c : checks) {
    timers_check_at(list_, start + c.offset);
    EXPECT_EQ(runs(), c.runs_after) << "at T + " << c.offset;
  }
  EXPECT_EQ(due(id), start + 240);
}

TEST_F(TimersTest, MissedRunsAreNotMadeUp) {
  int id = add(1, 1, 0);
  time_t first = due(id);
  // The callback "took" five seconds: the next check comes that much later.
  timers_check_at(list_, first + 5);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(due(id), first + 6);
  timers_check_at(list_, first + 5);
  EXPECT_EQ(runs(), 1u);
  timers_check_at(list_, first + 6);
  EXPECT_EQ(runs(), 2u);
}

TEST_F(TimersTest, EqualDueTimesRunInInsertionOrder) {
  add(10, 1, 1);
  add(10, 1, 2);
  add(10, 1, 3);
  time_t latest = due(2);
  timers_check_at(list_, latest);
  timers_check_at(list_, latest + 10);
  EXPECT_EQ(runs_.order, (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

TEST_F(TimersTest, ListStaysSortedByDueTime) {
  add(30, 1, 30);
  add(10, 1, 10);
  add(20, 0, 20);
  time_t previous = 0;
  int count = 0;
  for (TIMERS_LIST* e = list_->head; e != nullptr; e = e->next, count++) {
    EXPECT_GE(e->due, previous);
    EXPECT_TRUE(e->next == nullptr || e->next->prev == e);
    previous = e->due;
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(list_->head->interval, 10);
  timers_check_at(list_, previous);
  EXPECT_EQ(runs_.order, (std::vector<int>{10, 20, 30}));
}

TEST_F(TimersTest, OneShotTimerRunsOnceAndIsGone) {
  int id = add(5, 0, 4);
  time_t when = due(id);
  timers_check_at(list_, when);
  timers_check_at(list_, when + 100);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(list_->head, nullptr);
}

TEST_F(TimersTest, CallbacksRunWithTheListLocked) {
  runs_.list = list_;
  int id = add(1, 0, 0);
  timers_check_at(list_, due(id));
  ASSERT_EQ(runs(), 1u);
  EXPECT_FALSE(runs_.lock_was_free);
}

// The process's timer thread, started once for every test that needs it.
// Its list and thread live as long as the process, as in the daemon.
TIMERS* process_timers() {
  static TIMERS* list = [] {
    if (global.timers == nullptr)
      global.timers = timers_init();
    EXPECT_GE(thread_create_internal(timer_thread, nullptr), 0);
    return global.timers;
  }();
  return list;
}

// Data for timers of the process list must outlive the test: a repeating
// timer keeps firing after it.
struct Signal {
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
};

void signal_run(void* data) {
  auto* s = static_cast<Signal*>(data);
  std::lock_guard<std::mutex> guard(s->lock);
  s->count++;
  s->changed.notify_all();
}

bool wait_for_count(Signal& s, int count, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> guard(s.lock);
  return s.changed.wait_for(guard, limit, [&] { return s.count >= count; });
}

TEST(TimerThread, FiresOneShotAndRepeatingTimers) {
  TIMERS* list = process_timers();
  static Signal once, repeating;
  timers_add(list, 1, 0, signal_run, &once);
  timers_add(list, 1, 1, signal_run, &repeating);
  EXPECT_TRUE(wait_for_count(once, 1, std::chrono::seconds(10)));
  EXPECT_TRUE(wait_for_count(repeating, 3, std::chrono::seconds(15)));
  std::lock_guard<std::mutex> guard(once.lock);
  EXPECT_EQ(once.count, 1);
}

}  // namespace
