// The activity log: one call, putlog, for the whole system and its plug-ins.
#pragma once

#include <atomic>
#include <cstddef>
#include <pthread.h>

enum LOG_CATEGORY : int {
  LOG_ADVICE = 0,
  LOG_REQUEST = 0x1,
  LOG_NETWORK = 0x2,
  LOG_URLFILTER = 0x4,
  LOG_HEADER = 0x8,
  LOG_MIMEFILTER = 0x10,
  LOG_COOKIEFILTER = 0x20,
  LOG_REDIRECT = 0x40,
  LOG_TEMPLATE = 0x80,
  LOG_KEYWORDFILTER = 0x100,
  LOG_REWRITING = 0x200,
  LOG_LIMITS = 0x400,
  LOG_CACHE = 0x800,
  LOG_PREFETCH = 0x1000,
  LOG_ICP = 0x2000,
  LOG_FORWARDING = 0x4000,
  LOG_SYNC = 0x8000,
  LOG_ANTIVIRUS = 0x10000,
  LOG_EXTERNAL = 0x20000,
  LOG_ICAP = 0x40000,
  LOG_DNSBL = 0x80000,
  LOG_URLBLACKLIST = 0x100000,
  LOG_URLCOMMAND = 0x200000,
  LOG_MODULE = 0x400000,
  LOG_SECURITY = 0x800000,
  LOG_WARNING = 0x1000000,
  LOG_ERROR = 0x2000000,
  LOG_PROFILES = 0x4000000,
  LOG_DEBUG = 0x8000000,
  LOG_VERIFY = 0x10000000,
};

struct LogCategoryInfo {
  int bit;
  const char* prefix;
  const char* help_name;  // nullptr: no line in the help text
};
// Every category in increasing order of its bit, LOG_ADVICE first.
extern const LogCategoryInfo log_categories[];
extern const int log_category_count;

// Process-wide settings written by main before any thread starts.
extern char logfile[256];
extern int loglevel;
extern int daemonize;
// The open activity log (-1 while closed) and its rotation request (-1 asks
// for the file to be moved aside at the next line written to it).
extern int logfd;
extern volatile int logflg;
// Serialises opening, rotating and writing of the three log files.
extern pthread_mutex_t logfile_lock;

void putlog(int category, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// From now on the calling thread logs with client id 0 without asking the
// thread table; used on the way out of a fatal assertion.
void log_bypass_thread_table();

// The thread table (a higher floor) hands down how to learn the calling
// thread's client id; until it does, lines carry client id 0.
void log_set_client_id_source(unsigned (*source)());

// Holds logfile_lock. While a thread holds it, its own log lines skip the
// files: a relief run by the open of a log file logs a line of its own, and
// that line must not wait for the lock its writer already holds.
class LogFileLock {
 public:
  LogFileLock();
  ~LogFileLock();
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;
};

// One line of the ring, newest to oldest through `older`.
struct LOGBUFFER_LIST {
  LOGBUFFER_LIST* older;
  LOGBUFFER_LIST* newer;
  char* text;
  // Bytes allocated for text: the entry that drops out of a full ring
  // carries the next line when its buffer is large enough.
  size_t capacity;
};

struct LOGBUFFER {
  pthread_rwlock_t lock;
  int count;
  int size;
  LOGBUFFER_LIST* newest;
  LOGBUFFER_LIST* oldest;
  // Lines handed in and not linked yet, newest first through `older`; the
  // next holder of the write lock links them (log.cpp).
  std::atomic<LOGBUFFER_LIST*> incoming;
};

LOGBUFFER* logbuffer_new(int size);
void logbuffer_add(LOGBUFFER* ring, const char* line);
void logbuffer_resize(LOGBUFFER* ring, int n);
void logbuffer_clear(LOGBUFFER* ring);

// Holds the ring's read lock for a reader (the log page), which walks from
// `newest` through `older` and finds every line whose putlog has returned.
// A line that the reader itself logs meanwhile (the lines of a fatal
// assertion) skips the ring.
class LogRingReadLock {
 public:
  explicit LogRingReadLock(LOGBUFFER* ring);
  ~LogRingReadLock();
  LogRingReadLock(const LogRingReadLock&) = delete;
  LogRingReadLock& operator=(const LogRingReadLock&) = delete;

 private:
  LOGBUFFER* ring_;
};

// Moves `path` aside as DIR/YYYYmmddHHMMSS-BASE if a rotation is pending.
// Shared by the three log files; the caller holds logfile_lock. `fd` is the
// open descriptor (closed and set to -1 when the file was moved) and `flag`
// the rotation request. A second rotation within one second gets a numbered
// suffix instead of overwriting the first.
void log_rotate_locked(const char* path, int* fd, volatile int* flag);
// Opens a log file for appending (mode 0640) if it is not open yet; the
// caller holds logfile_lock. Returns false when it cannot be opened.
bool log_open_locked(const char* path, int* fd);
