// Leaving the terminal, the PID file, and taking the configured group and
// user.
#pragma once

// Takes the PID file at `path` for this process. Returns the process id
// written in it when that process still runs (another instance), without
// touching the file. Otherwise (no file, no number in it, no such process)
// the file is replaced by one holding this process's id, and the result is
// 0, or 1 when it cannot be written.
int pid_check(const char* path);

// Takes the group named by `group`. With `group` empty and `username` set,
// takes that user's primary group and supplementary groups instead (never
// the launcher's); with both empty, only records the current group's name.
// An unknown name or a refused change ends the process with status 1.
void fix_gid();
// Takes the user named by `username`, or records the current user's name
// when it is empty. An unknown name or a refused change ends the process
// with status 1. Runs after fix_gid, which may need the user's rights.
void fix_uid();

// Prepares a proxy that stays in the foreground: group, user, file mask.
void start_foreground();
// Detaches from the terminal with a double fork and returns in the daemon,
// after the group, the user and the PID file have been taken. The launching
// process does not return: it waits until the daemon reports its start
// status (daemon_ready) and exits with it, or exits 1 when the daemon ends
// before reporting.
void start_daemon();
// Reports the daemon's start status (0 = running and listening) to the
// waiting launcher, once; does nothing in the foreground.
void daemon_ready(int status);
