// The thread table: every thread of the process owns one slot.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <ctime>

struct CONNECTION_T;
struct statm_t;

enum {
  THREAD_FREE = 0,
  THREAD_BUSY = 1,
  THREAD_IDLE = 2,
  THREAD_ASSIGNED = 3,
  THREAD_PREFETCH = 4,
};

struct thread_t {
  pthread_t thread;
  pthread_cond_t cond;
  CONNECTION_T* conn;
  // When an idle worker's wait runs out. Read by the worker at each wake-up,
  // so whoever holds threadlistlock can end the wait sooner.
  time_t idle_until;
  unsigned clientid;
  int state;
  int requests;
  char* ip;
  char* url;
  char* method;
};

constexpr int MAXTHREADS_LIMIT = 16384;

// Slot indices below MAXTHREADS_LIMIT, with the lowest member found in a
// few word reads: every hand-over asks for the lowest idle slot under
// threadlistlock, and a scan of the table there would hold up every
// worker and log line for as long as the table is long.
class SlotSet {
 public:
  void insert(int slot);
  void erase(int slot);
  // The lowest member, or -1 when the set is empty.
  int lowest() const;

 private:
  static constexpr int BITS = 64;
  static constexpr int WORDS = MAXTHREADS_LIMIT / BITS;
  uint64_t members_[WORDS] = {};
  uint64_t occupied_[WORDS / BITS] = {};  // bit w: members_[w] is not 0
};

extern int MAXTHREADS;
extern thread_t threads[MAXTHREADS_LIMIT];
extern pthread_mutex_t threadlistlock;

// Frees every slot and gives slot 0 to the calling (main) thread.
void threads_init();
// The calling thread's slot; a thread without one is a fatal assertion.
int thread_find();
unsigned thread_get_clientid();
void thread_set_clientid(unsigned id);
// A service thread with a 10 MiB stack; returns the slot index or -1.
int thread_create_internal(void* (*start)(void*), void* arg);

// Counts the used slots by state into the first five fields of counts
// (free, busy, idle, assigned, prefetching); returns the idle count.
int thread_report(statm_t* counts);
// A worker or prefetch thread with the worker stack size (max_opt_stack);
// returns the slot index, or -1 when the table is full (silently) or the
// thread cannot start (logged).
int thread_create(void* (*start)(void*), void* arg);
// Gives conn to the idle worker with the lowest slot, or starts a new
// worker on it. -1: nobody took it; the caller still owns conn.
// Takes threadlistlock; callers may hold the client pool's mutex.
int process_new(CONNECTION_T* conn);
// The hand-over half of process_new: the idle slot with the lowest index
// gets conn and is woken. The caller holds threadlistlock; -1 when no
// worker is idle.
int process_handover_locked(CONNECTION_T* conn);
// The idle worker's wait in its slot, entered once the worker has closed or
// pooled its connection. Returns the connection handed over meanwhile (the
// slot is then busy), or nullptr when none came within THREAD_TIMEOUT
// seconds: the slot is free by then, so the caller must return from its
// thread at once without logging.
CONNECTION_T* thread_idle_wait(int slot);
// Ends the wait of the idle worker in slot now: it leaves its slot unless a
// connection is handed to it before it can look. The caller holds
// threadlistlock, so the worker looks only once the caller releases it.
void thread_idle_expire_locked(int slot);
// Adds the calling thread's own CPU time and page faults to the totals in
// global. A worker calls it once, on its way out, so nothing is counted
// twice.
void rusage_update();

// The worker body (the request driver, engine/request.cpp): serves conn,
// then waits in its slot for the next one.
void* process_entry(void* conn);
