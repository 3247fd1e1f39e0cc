#include "runtime/timers.h"

#include <new>
#include <unistd.h>

#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"

namespace {

// After every entry due earlier or at the same time, so that timers due
// together run in the order they were added. The caller holds list->lock.
void insert_sorted(TIMERS* list, TIMERS_LIST* entry) {
  TIMERS_LIST* prev = nullptr;
  TIMERS_LIST* next = list->head;
  while (next != nullptr && next->due <= entry->due) {
    prev = next;
    next = next->next;
  }
  entry->prev = prev;
  entry->next = next;
  if (prev != nullptr)
    prev->next = entry;
  else
    list->head = entry;
  if (next != nullptr)
    next->prev = entry;
}

// The caller holds list->lock.
void unlink_entry(TIMERS* list, TIMERS_LIST* entry) {
  if (entry->prev != nullptr)
    entry->prev->next = entry->next;
  else
    list->head = entry->next;
  if (entry->next != nullptr)
    entry->next->prev = entry->prev;
  entry->prev = entry->next = nullptr;
}

// Missed runs are not made up: a timer that fell behind runs once and is
// then due again one second after now.
void reschedule(TIMERS_LIST* entry, time_t now) {
  entry->due += entry->interval;
  if (entry->due <= now)
    entry->due = now + 1;
}

}  // namespace

TIMERS* timers_init() {
  auto* list = new (std::nothrow) TIMERS;
  if (list == nullptr)
    FATAL_ALLOC(sizeof(TIMERS));
  return list;
}

int timers_add(TIMERS* list, int interval, int repeat, timer_callback_t callback, void* data) {
  auto* entry = new (std::nothrow) TIMERS_LIST{};
  if (entry == nullptr)
    FATAL_ALLOC(sizeof(TIMERS_LIST));
  entry->interval = interval;
  entry->repeat = repeat;
  entry->callback = callback;
  entry->data = data;
  int id;
  {
    std::lock_guard<std::mutex> guard(list->lock);
    id = entry->id = list->next_id++;
    entry->due = time(nullptr) + interval;
    insert_sorted(list, entry);
  }
  putlog(LOG_DEBUG, "added timer %d", id);
  return id;
}

void timers_check(TIMERS* list) { timers_check_at(list, time(nullptr)); }

void timers_check_at(TIMERS* list, time_t now) {
  std::lock_guard<std::mutex> guard(list->lock);
  TIMERS_LIST* entry = list->head;
  while (entry != nullptr && entry->due <= now) {
    TIMERS_LIST* next = entry->next;
    entry->callback(entry->data);
    unlink_entry(list, entry);
    if (entry->repeat & 1) {
      reschedule(entry, now);
      insert_sorted(list, entry);
    } else {
      delete entry;
    }
    entry = next;
  }
}

void* timer_thread(void*) {
  for (;;) {
    sleep(1);
    if (global.timers != nullptr)
      timers_check(global.timers);
  }
  return nullptr;
}
