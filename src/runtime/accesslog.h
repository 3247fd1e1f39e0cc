// The access and extended logs: their rotation requests, shared with the
// activity log's rotation scheme (runtime/log.h).
#pragma once

// -1 asks for the file to be moved aside at the next record written to it;
// set on SIGUSR1, read by the writers under logfile_lock.
extern volatile int slogflg;
extern volatile int elogflg;
