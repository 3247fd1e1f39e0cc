// The process's periodic and one-shot callbacks, served by one thread that
// wakes every second.
//
// Callbacks run on the timer thread with the list's mutex held: a callback
// must not add timers (the mutex is not recursive), and a slow callback
// delays every timer after it.
#pragma once

#include <ctime>
#include <mutex>

using timer_callback_t = void (*)(void* data);

// One timer; the list is kept sorted by due time, earliest first.
struct TIMERS_LIST {
  TIMERS_LIST* prev;
  TIMERS_LIST* next;
  int id;
  int interval;  // seconds
  time_t due;    // wall clock
  int repeat;    // bit 0: run again every interval
  timer_callback_t callback;
  void* data;    // passed as it is, not owned
};

struct TIMERS {
  std::mutex lock;  // guards the whole list and its entries
  int next_id = 0;
  TIMERS_LIST* head = nullptr;
};

TIMERS* timers_init();
// Due after interval seconds; returns the new timer's id (0, 1, 2, ... per
// list). Timers are never removed: they live as long as the process.
int timers_add(TIMERS* list, int interval, int repeat, timer_callback_t callback, void* data);
// Runs every timer that is due now.
void timers_check(TIMERS* list);
// The same with the current time given, so the schedule can be followed
// second by second.
void timers_check_at(TIMERS* list, time_t now);
// Thread body (start it with thread_create_internal): for ever, sleeps one
// second and runs what is due on global.timers.
void* timer_thread(void* unused);
