// Slots by CPU, for data every core writes on every request (a lock's
// readers, a counter's counts): each CPU writes a slot of its own, so that
// no cache line moves from core to core with every write. A thread may move
// to another CPU at any time, so a slot is only ever a place to write, never
// a thread's own.
#pragma once

// A power of two at least the number of CPUs the machine has, and at most
// `max` (a power of two): larger machines share slots, which still spreads
// their writes that many ways.
unsigned cpu_slot_count(unsigned max);

// The slot of the CPU the calling thread runs on now, for slots counted by
// cpu_slot_count; `mask` is that count less one.
unsigned cpu_slot(unsigned mask);
