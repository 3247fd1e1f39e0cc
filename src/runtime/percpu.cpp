/*
 * Sizes a power-of-two slot array and masks CPU numbers into it: 6 CPUs give 8 slots when max
 * allows.
 */
#include "runtime/percpu.h"

#include <sched.h>
#include <unistd.h>

unsigned cpu_slot_count(unsigned max) {
  const long cpus = sysconf(_SC_NPROCESSORS_CONF);
  unsigned count = 1;
  while (count < max && static_cast<long>(count) < cpus)
    count *= 2;
  return count;
}

unsigned cpu_slot(unsigned mask) {
  const int cpu = sched_getcpu();
  // A failed CPU lookup falls back to slot 0.
  return static_cast<unsigned>(cpu < 0 ? 0 : cpu) & mask;
}
