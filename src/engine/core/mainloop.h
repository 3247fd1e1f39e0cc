// The main thread's life after the command line.
#pragma once

// The id the next accepted connection gets (initially 1).
extern unsigned clientid;

// The connection id for the next client: ids run from 1 and skip 0 when the
// counter wraps, since 0 marks a thread that serves no client. Only the
// main thread calls it.
unsigned clientid_next();

// Runs config, reports the start to a waiting launcher, then serves for
// ever.
[[noreturn]] void mainloop();
