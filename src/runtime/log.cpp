#include "runtime/log.h"

#include <atomic>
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

void ring_add(LOGBUFFER* ring, const char* line, size_t len);

unsigned (*client_id_source)() = nullptr;

unsigned calling_clientid() {
  return bypass_thread_table || client_id_source == nullptr ? 0 : client_id_source();
}

// The local time of the calling thread's last line as "%Y %m %d %H:%M:%S".
// Every request logs several lines within one second, and strftime is the
// dearest part of a short line. The key is the broken-down time itself, not
// the second it came from: whatever moves the local time of a second (a new
// offset or zone) gives a new stamp.
struct LineStamp {
  bool known = false;
  struct tm key {};
  char text[32] = "";
  size_t len = 0;
};
thread_local LineStamp line_stamp;

bool same_second(const struct tm& a, const struct tm& b) {
  return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
         a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}

char* put_stamp(char* at) {
  struct tm local;
  p_localtime(time(nullptr), &local);
  LineStamp& stamp = line_stamp;
  if (!stamp.known || !same_second(local, stamp.key)) {
    stamp.len = strftime(stamp.text, sizeof stamp.text, "%Y %m %d %H:%M:%S", &local);
    stamp.key = local;
    stamp.known = true;
  }
  memcpy(at, stamp.text, stamp.len);
  return at + stamp.len;
}

char* put_text(char* at, const char* text) {
  size_t n = strlen(text);
  memcpy(at, text, n);
  return at + n;
}

char* put_unsigned(char* at, unsigned value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0)
    *at++ = digits[--n];
  return at;
}

// Formats the line without its final newline; at most LOG_LINE_MAX - 1 bytes.
// The head (stamp, client id, prefix) is far shorter than the line.
size_t format_line(char* line, int category, const char* format, va_list args) {
  char* at = put_stamp(line);
  at = put_text(at, " [");
  at = put_unsigned(at, calling_clientid());
  at = put_text(at, "] ");
  at = put_text(at, category_prefix(category));
  size_t len = static_cast<size_t>(at - line);
  int n = vsnprintf(at, LOG_LINE_MAX - len, format, args);
  if (n > 0)
    len += static_cast<size_t>(n);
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
    ring_add(global.logbuffer, line, len);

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
  ring->incoming.store(nullptr);
  return ring;
}

// Every request logs, so the ring is written by all workers at once. A
// writer never waits for the ring's lock: it pushes its line onto
// `incoming` and links the lines found there only if it gets the write lock
// at once. Whoever holds the lock (writer or reader) looks at `incoming`
// again after letting go, so a line left there is linked by the holder; a
// holder preempted inside the lock then delays lines instead of stopping
// every thread that logs.
namespace {

void entry_free(LOGBUFFER_LIST* entry) {
  if (entry->text == nullptr)
    FATAL();
  free(entry->text);
  free(entry);
}

// Unlinks the n oldest entries (0 < n <= count) and returns the oldest of
// them, the rest following through `newer`; the caller holds the write lock.
LOGBUFFER_LIST* detach_oldest_locked(LOGBUFFER* ring, int n) {
  LOGBUFFER_LIST* first = ring->oldest;
  LOGBUFFER_LIST* last = ring->newest;
  if (n < ring->count) {
    last = first;
    for (int i = 1; i < n; i++)
      last = last->newer;
  }
  ring->oldest = last->newer;
  if (ring->oldest != nullptr)
    ring->oldest->older = nullptr;
  else
    ring->newest = nullptr;
  last->newer = nullptr;
  ring->count -= n;
  return first;
}

// Links the lines waiting in `incoming` in the order they were handed in
// and returns the entries that no longer have a place (linked through
// `newer`), or nullptr. The caller holds the write lock.
LOGBUFFER_LIST* link_incoming_locked(LOGBUFFER* ring) {
  LOGBUFFER_LIST* newest = ring->incoming.exchange(nullptr, std::memory_order_acquire);
  if (newest == nullptr)
    return nullptr;
  // Pushed newest first through `older`, the oldest of them pointing nowhere.
  LOGBUFFER_LIST* oldest = newest;
  newest->newer = nullptr;
  int n = 1;
  for (; oldest->older != nullptr; n++) {
    oldest->older->newer = oldest;
    oldest = oldest->older;
  }
  oldest->older = ring->newest;
  if (ring->newest != nullptr)
    ring->newest->newer = oldest;
  else
    ring->oldest = oldest;
  ring->newest = newest;
  ring->count += n;
  return ring->count > ring->size ? detach_oldest_locked(ring, ring->count - ring->size)
                                  : nullptr;
}

void push_incoming(LOGBUFFER* ring, LOGBUFFER_LIST* entry) {
  LOGBUFFER_LIST* head = ring->incoming.load(std::memory_order_relaxed);
  do
    entry->older = head;
  while (!ring->incoming.compare_exchange_weak(head, entry, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
}

// Set while a thread works on the ring: a line logged on the way (a failed
// allocation, an assertion, the reader's own lines) must not come back.
thread_local bool in_ring = false;

// Text buffers grow in steps, so that the buffer of a recycled entry mostly
// fits the next line.
constexpr size_t TEXT_STEP = 128;

size_t text_capacity(size_t need) { return (need + TEXT_STEP - 1) / TEXT_STEP * TEXT_STEP; }

// Whether the entry's buffer takes `need` bytes. A buffer far larger than
// that goes back to the allocator: a burst of long lines must not keep its
// memory for as long as the ring lives.
bool text_fits(const LOGBUFFER_LIST* entry, size_t need) {
  return entry->text != nullptr && entry->capacity >= need &&
         entry->capacity <= 4 * text_capacity(need);
}

// An entry that dropped out of the ring through this thread, kept for the
// thread's next line: a line then mostly costs no allocation.
struct SpareEntry {
  LOGBUFFER_LIST* entry = nullptr;
  ~SpareEntry() {
    if (entry != nullptr)
      entry_free(entry);
    entry = nullptr;
  }
};
thread_local SpareEntry spare;

// Keeps one of the dropped entries (linked through `newer`) as the spare
// and frees the others; called without the ring's lock.
void dropped_release(LOGBUFFER_LIST* dropped) {
  if (dropped != nullptr && spare.entry == nullptr) {
    if (dropped->text == nullptr)
      FATAL();
    spare.entry = dropped;
    dropped = dropped->newer;
  }
  while (dropped != nullptr) {
    LOGBUFFER_LIST* next = dropped->newer;
    entry_free(dropped);
    dropped = next;
  }
}

// Links what waits in `incoming` for as long as the lock can be had
// without waiting; a holder that stops us settles after letting go.
void ring_settle(LOGBUFFER* ring) {
  // Pairs with the other side's push or unlock: of a line pushed while the
  // holder lets go, either the pusher gets the lock or the holder sees it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (ring->incoming.load(std::memory_order_relaxed) != nullptr &&
         pthread_rwlock_trywrlock(&ring->lock) == 0) {
    in_ring = true;
    LOGBUFFER_LIST* dropped = link_incoming_locked(ring);
    pthread_rwlock_unlock(&ring->lock);
    in_ring = false;
    dropped_release(dropped);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// The write lock for changing the ring's size or content: waits for it,
// links the lines handed in before, and settles after letting go.
class RingWriteLock {
 public:
  explicit RingWriteLock(LOGBUFFER* ring) : ring_(ring) {
    in_ring = true;
    pthread_rwlock_wrlock(&ring_->lock);
    pushed_out_ = link_incoming_locked(ring_);
  }
  ~RingWriteLock() {
    pthread_rwlock_unlock(&ring_->lock);
    in_ring = false;
    dropped_release(pushed_out_);
    dropped_release(dropped_);
    ring_settle(ring_);
  }
  RingWriteLock(const RingWriteLock&) = delete;
  RingWriteLock& operator=(const RingWriteLock&) = delete;
  // Drops the n oldest lines (0 < n <= count); they are freed once the lock
  // is released.
  void drop_oldest(int n) { dropped_ = detach_oldest_locked(ring_, n); }

 private:
  LOGBUFFER* ring_;
  LOGBUFFER_LIST* pushed_out_ = nullptr;
  LOGBUFFER_LIST* dropped_ = nullptr;
};

// An entry off every list holding a copy of line (len bytes before its NUL).
LOGBUFFER_LIST* entry_for(const char* line, size_t len) {
  const size_t need = len + 1;
  LOGBUFFER_LIST* entry = spare.entry;
  spare.entry = nullptr;
  in_ring = true;
  if (entry == nullptr) {
    entry = static_cast<LOGBUFFER_LIST*>(xmalloc(sizeof(LOGBUFFER_LIST)));
    if (entry == nullptr)
      FATAL_ALLOC(sizeof(LOGBUFFER_LIST));
  }
  if (!text_fits(entry, need)) {
    free(entry->text);
    const size_t capacity = text_capacity(need);
    entry->text = static_cast<char*>(xmalloc(capacity));
    if (entry->text == nullptr)
      FATAL_ALLOC(capacity);
    entry->capacity = capacity;
  }
  in_ring = false;
  memcpy(entry->text, line, need);
  return entry;
}

void ring_add(LOGBUFFER* ring, const char* line, size_t len) {
  if (in_ring)
    return;
  push_incoming(ring, entry_for(line, len));
  ring_settle(ring);
}

}  // namespace

void logbuffer_add(LOGBUFFER* ring, const char* line) { ring_add(ring, line, strlen(line)); }

void logbuffer_resize(LOGBUFFER* ring, int n) {
  if (n < 0)
    return;
  RingWriteLock guard(ring);
  if (ring->count > n)
    guard.drop_oldest(ring->count - n);
  ring->size = n;
}

void logbuffer_clear(LOGBUFFER* ring) {
  RingWriteLock guard(ring);
  if (ring->count > 0)
    guard.drop_oldest(ring->count);
}

// Lines handed in before the reader came are linked first, so that the
// reader sees every line whose putlog has returned.
LogRingReadLock::LogRingReadLock(LOGBUFFER* ring) : ring_(ring) {
  in_ring = true;
  pthread_rwlock_wrlock(&ring_->lock);
  LOGBUFFER_LIST* dropped = link_incoming_locked(ring_);
  pthread_rwlock_unlock(&ring_->lock);
  dropped_release(dropped);
  pthread_rwlock_rdlock(&ring_->lock);
}

LogRingReadLock::~LogRingReadLock() {
  pthread_rwlock_unlock(&ring_->lock);
  in_ring = false;
  ring_settle(ring_);
}
