#include "engine/core/threads.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/resource.h>

#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/net/socket.h"
#include "runtime/compat.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"

int MAXTHREADS = MAXTHREADS_LIMIT;
thread_t threads[MAXTHREADS_LIMIT];
// Adaptive: taken for a few instructions at every hand-over and client-id
// change, it is mostly free again before a waiter would have slept.
pthread_mutex_t threadlistlock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

namespace {

constexpr size_t SERVICE_STACK = 10485760;

// The slots in state idle, kept beside the table under threadlistlock.
SlotSet idle_slots;

// The calling thread's slot once it has found it. A thread keeps its slot
// for its life, giving it up only on its way out, and while it runs nobody
// else changes the slot's owner: so the table is searched under the lock
// once per thread, not for every log line and request.
thread_local int own_slot = -1;

// The calling thread's slot, or -1; the caller holds threadlistlock.
int find_locked() {
  pthread_t self = pthread_self();
  for (int i = 0; i < MAXTHREADS; i++)
    if (threads[i].state != THREAD_FREE && pthread_equal(threads[i].thread, self))
      return i;
  return -1;
}

// The calling thread's slot, or -1 when it has none.
int own_slot_get() {
  if (own_slot >= 0)
    return own_slot;
  MutexGuard lock(threadlistlock);
  return own_slot = find_locked();
}

void slot_claim(thread_t& slot, void* arg) {
  slot.state = THREAD_ASSIGNED;
  slot.conn = static_cast<CONNECTION_T*>(arg);
  slot.clientid = 0;
  slot.requests = 0;
  slot.ip = slot.url = slot.method = nullptr;
}

}  // namespace

void threads_init() {
  MutexGuard lock(threadlistlock);
  for (int i = 0; i < MAXTHREADS; i++) {
    thread_t& slot = threads[i];
    slot.state = THREAD_FREE;
    slot.thread = 0;
    slot.conn = nullptr;
    slot.idle_until = 0;
    pthread_cond_init(&slot.cond, nullptr);
    idle_slots.erase(i);
  }
  slot_claim(threads[0], nullptr);
  threads[0].thread = pthread_self();
  own_slot = 0;
}

int thread_find() {
  int slot = own_slot_get();
  if (slot < 0)
    FATAL();
  return slot;
}

// Only the owning thread writes its slot's client id, so it reads it back
// without the lock; the write stays under the lock for the status page,
// which reads every slot's.
unsigned thread_get_clientid() {
  int slot = own_slot_get();
  if (slot < 0)
    FATAL();
  return threads[slot].clientid;
}

void thread_set_clientid(unsigned id) {
  int slot = own_slot_get();
  if (slot < 0)
    FATAL();
  if (threads[slot].clientid == id)
    return;
  MutexGuard lock(threadlistlock);
  threads[slot].clientid = id;
}

namespace {

struct CreateFailure {
  const char* call = nullptr;
  const char* what = nullptr;
  int error = 0;
  bool names_stack = false;  // the stack-size line also gives the size
};

// How one kind of thread is started and how its failures read.
struct ThreadKind {
  const char* function;   // named in the failure lines
  const char* init_text;  // the attribute set-up failure
};

constexpr ThreadKind WORKER_KIND = {"thread_create", "failed to initialize thread"};
constexpr ThreadKind SERVICE_KIND = {"thread_create_internal", "failed to inititalise thread"};

// Starts a detached thread with the given stack.
CreateFailure start_detached(const ThreadKind& kind, pthread_t* id, size_t stack,
                             void* (*start)(void*), void* arg) {
  pthread_attr_t attr;
  CreateFailure failure;
  if ((failure.error = pthread_attr_init(&attr)) != 0) {
    failure.call = "pthread_attr_setstacksize";
    failure.what = kind.init_text;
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

// The free slot with the lowest index, or -1; the caller holds
// threadlistlock.
int free_slot_locked() {
  for (int i = 0; i < MAXTHREADS; i++)
    if (threads[i].state == THREAD_FREE)
      return i;
  return -1;
}

// What a thread starting in a slot runs, handed over with its slot index.
struct SlotEntry {
  int slot;
  void* (*start)(void*);
  void* arg;
};

// The first frame of every thread started in a slot. It is told its slot
// rather than looking for it, so the slot needs no lock held across
// pthread_create: it was claimed and filled before, and only the owner's
// id is left to enter.
void* slot_entry(void* boot) {
  std::unique_ptr<SlotEntry> entry(static_cast<SlotEntry*>(boot));
  own_slot = entry->slot;
  {
    MutexGuard lock(threadlistlock);
    threads[entry->slot].thread = pthread_self();
  }
  return entry->start(entry->arg);
}

// Claims the lowest free slot under threadlistlock and starts the thread in
// it once the lock is released: creating a thread takes long enough on a
// busy machine that every worker and log line would queue behind it. The
// slot is freed again on failure. Returns the slot, or -1 with `failure`
// describing why (failure.call nullptr: the table is full).
int slot_start(const ThreadKind& kind, size_t stack, void* (*start)(void*), void* arg,
               CreateFailure& failure) {
  auto entry = std::make_unique<SlotEntry>(SlotEntry{-1, start, arg});
  int index;
  {
    MutexGuard lock(threadlistlock);
    index = free_slot_locked();
    if (index < 0)
      return -1;
    slot_claim(threads[index], arg);
    // No thread's id until the new thread enters its own: a finished
    // thread's id may come back to a thread that is still looking.
    threads[index].thread = 0;
  }
  entry->slot = index;
  pthread_t id;
  failure = start_detached(kind, &id, stack, slot_entry, entry.get());
  if (failure.call == nullptr) {
    entry.release();  // the new thread's now
    return index;
  }
  MutexGuard lock(threadlistlock);
  threads[index].state = THREAD_FREE;
  return -1;
}

void failure_log(const ThreadKind& kind, const CreateFailure& failure, size_t stack) {
  if (failure.names_stack)
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, %s: %zu", failure.call, failure.error,
           strerror(failure.error), kind.function, failure.what, stack);
  else
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, %s", failure.call, failure.error,
           strerror(failure.error), kind.function, failure.what);
}

void slot_strings_free(thread_t& slot) {
  free(slot.method);
  free(slot.url);
  free(slot.ip);
  slot.method = slot.url = slot.ip = nullptr;
}

// Adds `add` seconds and microseconds to a total, carrying whole seconds out
// of the microseconds.
void cpu_total_add(int& sec, int& usec, const timeval& add) {
  long long micro = static_cast<long long>(usec) + add.tv_usec;
  sec += static_cast<int>(add.tv_sec + micro / 1000000);
  usec = static_cast<int>(micro % 1000000);
}

}  // namespace

int thread_create_internal(void* (*start)(void*), void* arg) {
  CreateFailure failure;
  int index = slot_start(SERVICE_KIND, SERVICE_STACK, start, arg, failure);
  if (index >= 0)
    return index;
  if (failure.call == nullptr)
    putlog(LOG_ADVICE, "error: increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
  else
    failure_log(SERVICE_KIND, failure, SERVICE_STACK);
  return -1;
}

int thread_create(void* (*start)(void*), void* arg) {
  CreateFailure failure;
  size_t stack = static_cast<size_t>(max_opt_stack);
  int index = slot_start(WORKER_KIND, stack, start, arg, failure);
  // A full table is left to the caller: the client pool counts it.
  if (index < 0 && failure.call != nullptr)
    failure_log(WORKER_KIND, failure, stack);
  return index;
}

int thread_report(statm_t* counts) {
  unsigned long by_state[5] = {0, 0, 0, 0, 0};
  {
    MutexGuard lock(threadlistlock);
    for (int i = 0; i < MAXTHREADS; i++) {
      int state = threads[i].state;
      if (state >= THREAD_FREE && state <= THREAD_PREFETCH)
        by_state[state]++;
    }
  }
  counts->size = by_state[THREAD_FREE];
  counts->resident = by_state[THREAD_BUSY];
  counts->share = by_state[THREAD_IDLE];
  counts->text = by_state[THREAD_ASSIGNED];
  counts->lib = by_state[THREAD_PREFETCH];
  return static_cast<int>(by_state[THREAD_IDLE]);
}

namespace {
// The log and the performance log sit on the floor below: they learn a
// thread's client id and the slot counts through these, handed down when the
// program starts.
const bool runtime_sources_installed =
    (log_set_client_id_source(thread_get_clientid), performance_set_thread_report(thread_report),
     true);

// Puts conn into the idle slot with the lowest index without waking its
// worker; -1 when no worker is idle. The caller holds threadlistlock.
int handover_claim_locked(CONNECTION_T* conn) {
  int i = idle_slots.lowest();
  if (i < 0 || i >= MAXTHREADS)
    return -1;
  thread_t& slot = threads[i];
  idle_slots.erase(i);
  conn->slot = i;
  slot.conn = conn;
  slot.state = THREAD_ASSIGNED;
  return i;
}

}  // namespace

int process_handover_locked(CONNECTION_T* conn) {
  int index = handover_claim_locked(conn);
  if (index >= 0)
    pthread_cond_signal(&threads[index].cond);
  return index;
}

int process_new(CONNECTION_T* conn) {
  int index;
  {
    MutexGuard lock(threadlistlock);
    index = handover_claim_locked(conn);
  }
  if (index < 0)
    return thread_create(process_entry, conn);
  // Woken after the lock is released, the worker does not block on it at
  // once. The connection is already in its slot, which the worker checks
  // under the lock, so neither a wait that runs out meanwhile nor a
  // wake-up that comes late can lose it.
  pthread_cond_signal(&threads[index].cond);
  return index;
}

CONNECTION_T* thread_idle_wait(int index) {
  thread_t& slot = threads[index];
  MutexGuard lock(threadlistlock);
  slot_strings_free(slot);
  slot.conn = nullptr;
  slot.requests = 0;
  slot.state = THREAD_IDLE;
  idle_slots.insert(index);
  slot.idle_until = time(nullptr) + THREAD_TIMEOUT;

  // The slot, not the wait's result, decides: process_new fills it before it
  // signals, and thread_idle_expire_locked moves its deadline, both under the
  // lock. Any other wake-up is spurious and the wait goes on.
  while (slot.conn == nullptr && time(nullptr) < slot.idle_until) {
    struct timespec deadline = {slot.idle_until, 0};
    pthread_cond_timedwait(&slot.cond, &threadlistlock, &deadline);
  }

  // A connection handed over just as the deadline passed is still served:
  // process_new filled the slot under the lock, so it is ours to take.
  if (slot.conn != nullptr) {
    CONNECTION_T* conn = slot.conn;
    slot.conn = nullptr;
    slot.state = THREAD_BUSY;
    return conn;
  }
  idle_slots.erase(index);
  rusage_update();
  slot.state = THREAD_FREE;
  own_slot = -1;
  return nullptr;
}

void thread_idle_expire_locked(int index) {
  thread_t& slot = threads[index];
  if (slot.state != THREAD_IDLE)
    return;
  slot.idle_until = 0;
  pthread_cond_signal(&slot.cond);
}

void SlotSet::insert(int slot) {
  const int word = slot / BITS;
  members_[word] |= uint64_t{1} << (slot % BITS);
  occupied_[word / BITS] |= uint64_t{1} << (word % BITS);
}

void SlotSet::erase(int slot) {
  const int word = slot / BITS;
  members_[word] &= ~(uint64_t{1} << (slot % BITS));
  if (members_[word] == 0)
    occupied_[word / BITS] &= ~(uint64_t{1} << (word % BITS));
}

int SlotSet::lowest() const {
  for (int group = 0; group < WORDS / BITS; group++) {
    if (occupied_[group] == 0)
      continue;
    const int word = group * BITS + __builtin_ctzll(occupied_[group]);
    return word * BITS + __builtin_ctzll(members_[word]);
  }
  return -1;
}

void rusage_update() {
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0)
    return;
  MutexGuard lock(global.lock);
  cpu_total_add(global.utime_sec, global.utime_usec, usage.ru_utime);
  cpu_total_add(global.stime_sec, global.stime_usec, usage.ru_stime);
  global.minflt += static_cast<int>(usage.ru_minflt);
  global.majflt += static_cast<int>(usage.ru_majflt);
}
