// The thread table: every thread of the process owns one slot.
#pragma once

#include <pthread.h>

struct CONNECTION_T;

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
  unsigned clientid;
  int state;
  int requests;
  char* ip;
  char* url;
  char* method;
};

constexpr int MAXTHREADS_LIMIT = 16384;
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
