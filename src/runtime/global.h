// The global record: the run-time services every part of the running
// system shares. config builds it once on the main thread, before any other
// thread exists; it is never freed.
#pragma once

#include <pthread.h>

#include "runtime/stats.h"

struct LOGBUFFER;
struct TIMERS;
struct HASH_TABLE;
struct PASSWORD_CACHE_TABLE;
class ServerPool;
class ClientPool;

struct GLOBAL_T {
  // Guards the six resource-usage totals below, which exiting workers add
  // to (rusage_update) and the "system" statistics read.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int utime_sec = 0;
  int utime_usec = 0;  // kept below 1000000
  int stime_sec = 0;
  int stime_usec = 0;
  int minflt = 0;
  int majflt = 0;

  LOGBUFFER* logbuffer = nullptr;  // ring of recent log lines (1000)
  HASH_TABLE* dnscache = nullptr;  // guarded by dnslock (8111 buckets)
  ServerPool* serverpool = nullptr;
  ClientPool* clientpool = nullptr;
  TIMERS* timers = nullptr;
  Stats stats;  // the global statistics groups (globalstats_init)

  pthread_mutex_t dnslock = PTHREAD_MUTEX_INITIALIZER;
  // The password cache's table (password_cachesize buckets), guarded by
  // password_lock; made by config whether or not the cache is switched off.
  PASSWORD_CACHE_TABLE* password_cache = nullptr;
  pthread_rwlock_t password_lock = PTHREAD_RWLOCK_INITIALIZER;
};

// A record reached by reference rather than through a pointer: the log ring
// and the timer thread look at it before config has run (tests, early
// start-up lines), when its members are still null. It is never destroyed,
// since threads still use it while the process exits.
extern GLOBAL_T& global;
