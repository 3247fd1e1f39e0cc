/*
 * Keeps a fixed table that maps running threads to slots, guarded by one mutex. threads_init must
 * run first, on the main thread, since it marks the slots free and prepares their condition
 * variables. After that a creator claims a slot and starts a detached thread under the same lock,
 * and the running thread finds its slot again by comparing its own pthread id.
 */
#include "engine/threads.h"

#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/mem.h"

int MAXTHREADS = MAXTHREADS_LIMIT;
thread_t threads[MAXTHREADS_LIMIT];
pthread_mutex_t threadlistlock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr size_t SERVICE_STACK = 10485760;

struct TableLock {
  TableLock() { pthread_mutex_lock(&threadlistlock); }
  ~TableLock() { pthread_mutex_unlock(&threadlistlock); }
};

// The calling thread's slot, or -1; the caller holds threadlistlock.
int find_locked() {
  pthread_t self = pthread_self();
  // Free slots are skipped because they may still hold the id of an earlier thread. The scan is
  // linear, up to MAXTHREADS entries.
  for (int i = 0; i < MAXTHREADS; i++)
    if (threads[i].state != THREAD_FREE && pthread_equal(threads[i].thread, self))
      return i;
  return -1;
}

// Leaves thread and cond alone: the caller stores the id, and the condition variable from
// threads_init is reused by each owner of the slot.
void slot_claim(thread_t& slot, void* arg) {
  slot.state = THREAD_ASSIGNED;
  slot.conn = static_cast<CONNECTION_T*>(arg);
  slot.clientid = 0;
  slot.requests = 0;
  slot.ip = slot.url = slot.method = nullptr;
}

}  // namespace

void threads_init() {
  TableLock lock;
  for (int i = 0; i < MAXTHREADS; i++) {
    thread_t& slot = threads[i];
    slot.state = THREAD_FREE;
    slot.thread = 0;
    slot.conn = nullptr;
    pthread_cond_init(&slot.cond, nullptr);
  }
  slot_claim(threads[0], nullptr);
  threads[0].thread = pthread_self();
}

int thread_find() {
  int slot;
  {
    TableLock lock;
    slot = find_locked();
  }
  // Tested after the inner block so that FATAL runs with the mutex released.
  if (slot < 0)
    FATAL();
  return slot;
}

unsigned thread_get_clientid() {
  int slot;
  unsigned id = 0;
  {
    // Search and read share one lock hold. Calling thread_find here would lock the non-recursive
    // mutex twice.
    TableLock lock;
    slot = find_locked();
    if (slot >= 0)
      id = threads[slot].clientid;
  }
  if (slot < 0)
    FATAL();
  return id;
}

void thread_set_clientid(unsigned id) {
  int slot;
  {
    TableLock lock;
    slot = find_locked();
    if (slot >= 0)
      threads[slot].clientid = id;
  }
  if (slot < 0)
    FATAL();
}

namespace {

struct CreateFailure {
  // Null means success; callers test this field, not error.
  const char* call = nullptr;
  const char* what = nullptr;
  int error = 0;
  bool names_stack = false;  // the stack-size line also gives the size
};

// Starts a detached thread with the given stack; the caller holds
// threadlistlock, so the new thread cannot look for its slot before it is
// filled.
CreateFailure start_detached(pthread_t* id, size_t stack, void* (*start)(void*), void* arg) {
  pthread_attr_t attr;
  CreateFailure failure;
  // pthread calls return their error code instead of setting errno, so it is kept here for
  // strerror. With no attributes initialised, this path skips the destroy below.
  if ((failure.error = pthread_attr_init(&attr)) != 0) {
    failure.call = "pthread_attr_setstacksize";
    failure.what = "failed to inititalise thread";
    return failure;
  }
  if ((failure.error = pthread_attr_setstacksize(&attr, stack)) != 0) {
    failure.call = "pthread_attr_setstacksize";
    failure.what = "failed to set thread stack_size";
    failure.names_stack = true;
  } else if ((failure.error = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
    failure.call = "pthread_attr_setdetachstate";
    failure.what = "failed to start thread";
  } else if ((failure.error = pthread_create(id, &attr, start, arg)) != 0) {
    failure.call = "pthread_create";
    failure.what = "failed to create thread";
  }
  pthread_attr_destroy(&attr);
  return failure;
}

}  // namespace

int thread_create_internal(void* (*start)(void*), void* arg) {
  int index = -1;
  CreateFailure failure;
  {
    TableLock lock;
    // Takes the lowest free slot: with 0 to 2 in use and 3 free, index becomes 3 and the loop
    // ends.
    for (int i = 0; i < MAXTHREADS && index < 0; i++)
      if (threads[i].state == THREAD_FREE)
        index = i;
    if (index >= 0) {
      slot_claim(threads[index], arg);
      pthread_t id;
      failure = start_detached(&id, SERVICE_STACK, start, arg);
      // The id is stored before the lock is released, so the new thread's first lookup waits and
      // then matches. On failure the slot is free again for the next caller.
      if (failure.call == nullptr)
        threads[index].thread = id;
      else
        threads[index].state = THREAD_FREE;
    }
  }
  if (index < 0) {
    putlog(LOG_ADVICE, "error: increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
    return -1;
  }
  if (failure.call == nullptr)
    return index;
  if (failure.names_stack)
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, %s: %zu", failure.call, failure.error,
           strerror(failure.error), "thread_create_internal", failure.what, SERVICE_STACK);
  else
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, %s", failure.call, failure.error,
           strerror(failure.error), "thread_create_internal", failure.what);
  return -1;
}
