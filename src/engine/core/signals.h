// Control from outside: terminate (SIGTERM), free resources (SIGHUP),
// rotate the logs (SIGUSR1), a test signal (SIGUSR2), and the broken pipe
// that a write to a closed connection raises (SIGPIPE).
//
// A signal interrupts whichever thread it finds, and that thread may hold
// the very locks the signal's work needs (logfile_lock, threadlistlock, the
// pools' mutexes). So the handlers do only async-signal-safe work: they set
// the log rotation requests and note the signal on a pipe. A service thread
// of its own reads the pipe and writes the log line and carries out the
// action like any other thread, taking locks in the ordinary way.
#pragma once

// Installs the five handlers (SA_RESTART) and starts the signal thread.
// Called once by config; every other signal keeps its default action.
void signal_setup();

// The logging and the action of one received signal, as the signal thread
// runs them. SIGTERM does not return: it removes the PID file and ends the
// process with status 0.
void signal_handle(int sig);
