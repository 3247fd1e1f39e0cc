// Client connections waiting for their next request. One poll thread
// watches them all, so an idle keep-alive client costs no worker: a client
// that sends is handed to a worker, one that fails, hangs up or stays
// silent too long is closed.
#pragma once

#include <ctime>
#include <list>
#include <mutex>

class Filebuf;
struct CONNECTION_T;

struct clientpool_t {
  CONNECTION_T* conn;
  time_t added;  // when it entered the pool, in seconds
};

// Additions since the poll thread last built its poll set; written under
// the pool's mutex.
extern int wakepipe_calls;

class ClientPool {
 public:
  ClientPool();
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // The pool takes conn and wakes the poll thread when it sleeps in a poll
  // that does not watch conn yet; awake, it takes conn in its next round.
  void Add(CONNECTION_T* conn);
  void Wakeup();
  // The poll loop; never returns.
  [[noreturn]] void Poll();
  // One round of the poll loop; Poll repeats it for ever.
  void PollOnce();
  // Closes every pooled connection (load shedding).
  void Clean();
  // Appends the pool table of the connections status page.
  void show_connections(Filebuf* out);
  // The number of pooled connections.
  int Size();

 private:
  enum class Fate { STAYS, READY, ENDED };
  struct Leaving {
    CONNECTION_T* conn;
    Fate fate;
  };

  void WakeDrain(size_t pool_size);
  Fate Judge(const clientpool_t* entry, short revents, time_t now);
  bool Dispatch(const Leaving& leaving);

  int wake_read_;
  int wake_write_;
  std::mutex mutex_;  // guards entries_, generation_, the two flags and wakepipe_calls
  std::list<clientpool_t*> entries_;
  unsigned generation_ = 0;  // advanced by every Clean
  // The poll thread is in (or about to enter) a poll over a set built
  // before; a wake byte was written since that set was built.
  bool polling_ = false;
  bool wake_pending_ = false;
};

// Closes every idle pooled client and server connection; run when the
// system's file table is full (the runtime's descriptor relief) and on
// SIGHUP. Connections being served by workers are untouched.
void global_pools_clean();

// The poll thread's body: Poll() on global's pool.
void* clientpool_thread(void* unused);
