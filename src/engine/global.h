// The global record: what every part of the running system shares.
#pragma once

#include <pthread.h>

struct LOGBUFFER;
struct TIMERS;
struct HASH_TABLE;

struct GLOBAL_T {
  pthread_mutex_t lock;
  LOGBUFFER* logbuffer;
  HASH_TABLE* dns_cache;
  TIMERS* timers;
};

extern GLOBAL_T global;

// Closes every idle pooled client and server connection; called when the
// system's file table is full and on SIGHUP. Busy connections are untouched.
void global_pools_clean();
