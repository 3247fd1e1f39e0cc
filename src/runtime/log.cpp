#include "runtime/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/compat.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/syscalls.h"

const LogCategoryInfo log_categories[] = {
    {LOG_ADVICE, "advice: ", nullptr},
    {LOG_REQUEST, "request: ", "requests"},
    {LOG_NETWORK, "network: ", "network"},
    {LOG_URLFILTER, "url filter: ", "url filtering"},
    {LOG_HEADER, "header: ", "header filtering"},
    {LOG_MIMEFILTER, "mime filter: ", "mime filtering"},
    {LOG_COOKIEFILTER, "cookie filter: ", "cookie filtering"},
    {LOG_REDIRECT, "redirect: ", "redirections"},
    {LOG_TEMPLATE, "template: ", "templates"},
    {LOG_KEYWORDFILTER, "keyword filter: ", "keyword filtering"},
    {LOG_REWRITING, "rewriting: ", "rewriting"},
    {LOG_LIMITS, "limits: ", "limits"},
    {LOG_CACHE, "cache: ", "caching"},
    {LOG_PREFETCH, "prefetch: ", "prefetching"},
    {LOG_ICP, "ICP: ", "ICP"},
    {LOG_FORWARDING, "forwarding: ", "forwarding"},
    {LOG_SYNC, "sync: ", "config syncronization"},
    {LOG_ANTIVIRUS, "antivirus: ", "antivirus"},
    {LOG_EXTERNAL, "external: ", "external parsers"},
    {LOG_ICAP, "ICAP: ", "ICAP"},
    {LOG_DNSBL, "dnsbl: ", "DNS blacklist"},
    {LOG_URLBLACKLIST, "URL blacklist: ", "URL blacklist"},
    {LOG_URLCOMMAND, "URL command: ", "URL commands"},
    {LOG_MODULE, "module: ", "modules"},
    {LOG_SECURITY, "security: ", "security"},
    {LOG_WARNING, "warning: ", "warnings"},
    {LOG_ERROR, "error: ", "errors"},
    {LOG_PROFILES, "profiles: ", "profiles"},
    {LOG_DEBUG, "debug: ", "debug"},
    {LOG_VERIFY, "verify: ", nullptr},
};
const int log_category_count = sizeof log_categories / sizeof log_categories[0];

char logfile[256];
int loglevel = 134217727;
int daemonize = 1;
int logfd = -1;
volatile int logflg = 0;
pthread_mutex_t logfile_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr size_t LOG_LINE_MAX = 8192;

thread_local bool bypass_thread_table = false;
thread_local bool holds_logfile_lock = false;

const char* category_prefix(int category) {
  for (int i = 0; i < log_category_count; i++)
    if (log_categories[i].bit == category)
      return log_categories[i].prefix;
  return "";
}

unsigned (*client_id_source)() = nullptr;

unsigned calling_clientid() {
  return bypass_thread_table || client_id_source == nullptr ? 0 : client_id_source();
}

// Formats the line without its final newline; at most LOG_LINE_MAX - 1 bytes.
size_t format_line(char* line, int category, const char* format, va_list args) {
  time_t now = time(nullptr);
  struct tm local;
  p_localtime(now, &local);
  size_t len = strftime(line, LOG_LINE_MAX, "%Y %m %d %H:%M:%S", &local);
  int n = snprintf(line + len, LOG_LINE_MAX - len, " [%u] %s", calling_clientid(),
                   category_prefix(category));
  len += static_cast<size_t>(n);
  if (len < LOG_LINE_MAX - 1) {
    n = vsnprintf(line + len, LOG_LINE_MAX - len, format, args);
    if (n > 0)
      len += static_cast<size_t>(n);
  }
  return len < LOG_LINE_MAX - 1 ? len : LOG_LINE_MAX - 1;
}

void write_activity_file(const char* line, size_t len) {
  LogFileLock guard;
  log_rotate_locked(logfile, &logfd, &logflg);
  if (!log_open_locked(logfile, &logfd))
    return;
  ssize_t ignored = write(logfd, line, len);
  (void)ignored;
}

}  // namespace

void log_bypass_thread_table() { bypass_thread_table = true; }

void log_set_client_id_source(unsigned (*source)()) { client_id_source = source; }

LogFileLock::LogFileLock() {
  pthread_mutex_lock(&logfile_lock);
  holds_logfile_lock = true;
}

LogFileLock::~LogFileLock() {
  holds_logfile_lock = false;
  pthread_mutex_unlock(&logfile_lock);
}

void putlog(int category, const char* format, ...) {
  if (category == LOG_DEBUG && !(loglevel & LOG_DEBUG))
    return;

  char line[LOG_LINE_MAX + 1];
  va_list args;
  va_start(args, format);
  size_t len = format_line(line, category, format, args);
  va_end(args);
  line[len] = '\0';

  if (category != LOG_DEBUG && global.logbuffer != nullptr)
    logbuffer_add(global.logbuffer, line);

  if (len == 0 || line[len - 1] != '\n') {
    line[len++] = '\n';
    line[len] = '\0';
  }

  if (category != 0 && !(category & loglevel))
    return;
  if (!daemonize) {
    ssize_t ignored = write(STDOUT_FILENO, line, len);
    (void)ignored;
  }
  if (logfile[0] != '\0' && !holds_logfile_lock)
    write_activity_file(line, len);
}

bool log_open_locked(const char* path, int* fd) {
  if (*fd >= 0)
    return true;
  *fd = s_open64(path, O_RDWR | O_CREAT | O_APPEND, 0640);
  return *fd >= 0;
}

namespace {

// DIR/YYYYmmddHHMMSS-BASE, or with ".N" added when that name is taken by a
// rotation earlier in the same second.
std::string rotated_name(const std::string& path) {
  size_t slash = path.rfind('/');
  time_t now = time(nullptr);
  struct tm local;
  p_localtime(now, &local);
  char stamp[50];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  std::string name = path.substr(0, slash) + "/" + stamp + "-" + path.substr(slash + 1);
  struct stat st;
  std::string candidate = name;
  for (int n = 1; lstat(candidate.c_str(), &st) == 0; n++)
    candidate = name + "." + std::to_string(n);
  return candidate;
}

}  // namespace

void log_rotate_locked(const char* path, int* fd, volatile int* flag) {
  if (*flag != -1 || *fd < 0)
    return;
  *flag = 0;
  fsync(*fd);
  if (strchr(path, '/') == nullptr)
    return;
  std::string moved = rotated_name(path);
  close(*fd);
  *fd = -1;
  rename(path, moved.c_str());
}

LOGBUFFER* logbuffer_new(int size) {
  auto* ring = static_cast<LOGBUFFER*>(xmalloc(sizeof(LOGBUFFER)));
  if (ring == nullptr)
    FATAL_ALLOC(sizeof(LOGBUFFER));
  pthread_rwlock_init(&ring->lock, nullptr);
  ring->size = size < 0 ? 0 : size;
  return ring;
}

namespace {

void entry_free(LOGBUFFER_LIST* entry) {
  if (entry->text == nullptr)
    FATAL();
  free(entry->text);
  free(entry);
}

// Drops the oldest entry; the caller holds the write lock.
void drop_oldest(LOGBUFFER* ring) {
  LOGBUFFER_LIST* oldest = ring->oldest;
  ring->oldest = oldest->newer;
  if (ring->oldest != nullptr)
    ring->oldest->older = nullptr;
  else
    ring->newest = nullptr;
  ring->count--;
  entry_free(oldest);
}

// Set while a thread works on the ring: a line logged on the way (a failed
// allocation, an assertion) must not try to take the ring's lock again.
thread_local bool in_ring = false;

struct RingWriteLock {
  explicit RingWriteLock(LOGBUFFER* r) : ring(r) {
    in_ring = true;
    pthread_rwlock_wrlock(&ring->lock);
  }
  ~RingWriteLock() {
    pthread_rwlock_unlock(&ring->lock);
    in_ring = false;
  }
  LOGBUFFER* ring;
};

LOGBUFFER_LIST* entry_new(const char* line) {
  in_ring = true;
  auto* entry = static_cast<LOGBUFFER_LIST*>(xmalloc(sizeof(LOGBUFFER_LIST)));
  if (entry == nullptr)
    FATAL_ALLOC(sizeof(LOGBUFFER_LIST));
  entry->text = xstrdup(line);
  in_ring = false;
  return entry;
}

}  // namespace

void logbuffer_add(LOGBUFFER* ring, const char* line) {
  if (in_ring)
    return;
  LOGBUFFER_LIST* entry = entry_new(line);
  RingWriteLock guard(ring);
  if (ring->size == 0) {
    entry_free(entry);
    return;
  }
  entry->older = ring->newest;
  if (ring->newest != nullptr)
    ring->newest->newer = entry;
  else
    ring->oldest = entry;
  ring->newest = entry;
  ring->count++;
  if (ring->count > ring->size)
    drop_oldest(ring);
}

void logbuffer_resize(LOGBUFFER* ring, int n) {
  if (n < 0)
    return;
  RingWriteLock guard(ring);
  while (ring->count > n)
    drop_oldest(ring);
  ring->size = n;
}

void logbuffer_clear(LOGBUFFER* ring) {
  RingWriteLock guard(ring);
  while (ring->count > 0)
    drop_oldest(ring);
}

LogRingReadLock::LogRingReadLock(LOGBUFFER* ring) : ring_(ring) {
  in_ring = true;
  pthread_rwlock_rdlock(&ring_->lock);
}

LogRingReadLock::~LogRingReadLock() {
  pthread_rwlock_unlock(&ring_->lock);
  in_ring = false;
}
