#include "runtime/rwlock.h"

#include <cerrno>

#include "runtime/percpu.h"

// Why readers and writers cannot both get in. A reader adds itself to its
// slot and then reads `writing_`; a writer sets `writing_` and then reads
// every slot. All four are sequentially consistent, so they fall into one
// order: either the reader's read comes after the writer's store, and the
// reader sees the writer and leaves again, or the reader's addition comes
// before the writer's reads, and the writer sees the reader and waits. The
// same argument, with the subtraction in place of the addition, shows that a
// reader that leaves without seeing `writing_` left before the writer
// counted, so the writer needs no wake-up from it. The subtraction releases
// and the writer's read of the slot acquires, so what the reader read comes
// before what the writer writes; a reader that sees `writing_` false read
// it from the last writer's release, and sees what that writer wrote.
//
// Waits go through one mutex and condition per lock, and every change a
// waiter waits for is made before that mutex is taken to wake it, so no
// wake-up is lost.

namespace {

// The read locks this thread holds: which lock, the slot it counted itself
// in (the thread may since have moved to another CPU) and how often it took
// the lock. Trivially built, so the thread reaches it without a guard.
struct HeldRead {
  const RwLock* lock;
  unsigned slot;
  unsigned depth;
};

struct HeldReads {
  HeldRead entries[RwLock::MAX_HELD];
  unsigned count;
};

thread_local HeldReads held;

// Unique among the live threads: names the thread that holds a write side.
const void* self() {
  return &held;
}

// Searched from the newest: a nested lock and its unlock mostly concern the
// lock taken last.
HeldRead* held_find(const RwLock* lock) {
  for (unsigned i = held.count; i-- > 0;)
    if (held.entries[i].lock == lock)
      return &held.entries[i];
  return nullptr;
}

void held_add(const RwLock* lock, unsigned slot) {
  held.entries[held.count++] = HeldRead{lock, slot, 1};
}

void held_remove(HeldRead* entry) {
  *entry = held.entries[--held.count];
}

// At most 64 slots, so that the readers of different CPUs rarely share one.
unsigned slot_count() { return cpu_slot_count(64); }

}  // namespace

RwLock::RwLock() : slot_mask_(slot_count() - 1), slots_(new Slot[slot_mask_ + 1]) {}

RwLock::~RwLock() = default;

int RwLock::read_lock() {
  return read_side(true);
}

int RwLock::try_read_lock() {
  return read_side(false);
}

int RwLock::read_side(bool wait) {
  if (HeldRead* own = held_find(this)) {
    own->depth++;
    return 0;
  }
  if (owner_.load(std::memory_order_relaxed) == self())
    return wait ? EDEADLK : EBUSY;
  if (held.count == MAX_HELD)
    return EAGAIN;
  const unsigned slot = slot_pick();
  while (!enter(slot)) {
    if (!wait)
      return EBUSY;
    std::unique_lock<std::mutex> guard(wait_mutex_);
    changed_.wait(guard, [this] { return !writing_.load(); });
  }
  held_add(this, slot);
  return 0;
}

unsigned RwLock::slot_pick() const { return cpu_slot(slot_mask_); }

bool RwLock::enter(unsigned slot) {
  slots_[slot].readers.fetch_add(1);
  if (!writing_.load())
    return true;
  leave(slot);
  return false;
}

void RwLock::leave(unsigned slot) {
  slots_[slot].readers.fetch_sub(1);
  if (writing_.load())
    wake();
}

unsigned RwLock::readers() const {
  unsigned sum = 0;
  for (unsigned i = 0; i <= slot_mask_; i++)
    sum += slots_[i].readers.load();
  return sum;
}

void RwLock::wake() {
  std::lock_guard<std::mutex> guard(wait_mutex_);
  changed_.notify_all();
}

int RwLock::write_lock() {
  if (owner_.load(std::memory_order_relaxed) == self() || held_find(this) != nullptr)
    return EDEADLK;
  writer_mutex_.lock();
  writing_.store(true);
  {
    std::unique_lock<std::mutex> guard(wait_mutex_);
    changed_.wait(guard, [this] { return readers() == 0; });
  }
  owner_.store(self(), std::memory_order_relaxed);
  return 0;
}

int RwLock::try_write_lock() {
  if (owner_.load(std::memory_order_relaxed) == self() || held_find(this) != nullptr)
    return EBUSY;
  if (!writer_mutex_.try_lock())
    return EBUSY;
  writing_.store(true);
  if (readers() != 0) {
    // Readers that met the flag meanwhile wait for it to go.
    writing_.store(false);
    wake();
    writer_mutex_.unlock();
    return EBUSY;
  }
  owner_.store(self(), std::memory_order_relaxed);
  return 0;
}

int RwLock::unlock() {
  if (HeldRead* own = held_find(this)) {
    if (--own->depth == 0) {
      leave(own->slot);
      held_remove(own);
    }
    return 0;
  }
  if (owner_.load(std::memory_order_relaxed) != self())
    return EPERM;
  write_unlock();
  return 0;
}

void RwLock::write_unlock() {
  owner_.store(nullptr, std::memory_order_relaxed);
  writing_.store(false);
  wake();
  writer_mutex_.unlock();
}
