/*
 * Keeps process-wide counters and turns them into lines of a CSV file. Other threads change the
 * counters through relaxed atomics, while performance_check loops in its own thread and calls
 * Write(). Write() has Build() gather counters, thread slots and memory figures into a
 * PerformanceFigures, which performance_line formats without reading shared state. The header
 * texts and the format arguments are two separate lists that have to stay in the same order. The
 * globals are initialised from top to bottom, and some depend on earlier ones.
 */
#include "runtime/perflog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/syscalls.h"

namespace {

long system_page_size() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? size : 4096;
}

// Pages times page size in 64-bit arithmetic, so that memories above 2 GiB
// (and 4 GiB) come out right.
uint64_t pages_kib(int name) {
  // sysconf gives -1 for a figure it cannot supply, which is then reported as 0.
  long pages = sysconf(name);
  if (pages <= 0)
    return 0;
  // Multiplying before dividing keeps the result exact: 2097152 pages of 4096 bytes give 8388608
  // KiB.
  return uint64_t(pages) * uint64_t(pagesize) / 1024;
}

// Column order must match the arguments in performance_line. Data comes before library here, the
// reverse of their order in statm_t.
const char* const kHeaders[] = {
    "Time Stamp (YYYYMMDDhhmmss)",
    "Elapsed Time",
    "Client Connections Handled",
    "Client Connections Closed",
    "Client Transactions Handled",
    "Client Connections in Pool",
    "Spare Client Threads",
    "Client Threads in Use",
    "Client Threads in Waiting",
    "Threads Starting up",
    "Threads Reserved for Prefetching",
    "Threading Errors",
    "Outbound Connections created",
    "Outbound Connections Failed",
    "Outbound Connection Pool Reused",
    "Outbound Connections in Pool",
    "Bytes in (KBytes)",
    "Bytes Out (KBytes)",
    "Caching Objects Created in Memory",
    "Caching Objects Removed from Memory",
    "DNS Queries Reused",
    "New DNS Queries",
    "DNS Query failures",
    "Total System Memory (KBytes)",
    "Free System Memory (KBytes)",
    "Kestrune Virtual Memory (KBytes)",
    "Kestrune Resident Memory (KBytes)",
    "Kestrune Shared Memory (KBytes)",
    "Kestrune Code Memory (KBytes)",
    "Kestrune Data Memory (KBytes)",
    "Kestrune Library Memory (KBytes)",
};

std::string legend_build() {
  std::string line;
  for (const char* h : kHeaders) {
    if (!line.empty())
      line += ',';
    line += h;
  }
  return line + "\n";
}

// The function-local static is built on first use and then stays put, so the pointer that
// performance_legend takes from it remains valid.
const std::string& legend_text() {
  static const std::string text = legend_build();
  return text;
}

struct timeval time_now() {
  struct timeval t;
  gettimeofday(&t, nullptr);
  return t;
}

// A failed write loses what it carried (a full disk, say); the next line
// tries again, so there is nothing more to do with the result.
void write_or_drop(int fd, const std::string& text) {
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
}

}  // namespace

char plogfile[512] = PLOGFILE_INITIAL;
int plogfd = -1;
const int performance_log_write_invl = 2;
// Has to be defined before val_total_system_memory: pages_kib multiplies by it, and a pagesize
// still at zero would make the total 0.
const long pagesize = system_page_size();
const uint64_t val_total_system_memory = pages_kib(_SC_PHYS_PAGES);
const char* const performance_legend = legend_text().c_str();

PerformanceLog performance_log;

// Scans into a local first, so a short or malformed line leaves `out` untouched.
bool statm_parse(const char* line, statm_t* out) {
  statm_t m;
  if (sscanf(line, "%lu %lu %lu %lu %lu %lu %lu", &m.size, &m.resident,
             &m.share, &m.text, &m.lib, &m.data, &m.dt) != 7)
    return false;
  *out = m;
  return true;
}

bool statm_read(statm_t* out, unsigned long factor) {
  FILE* f = s_fopen("/proc/self/statm", "r");
  if (!f)
    return false;
  char line[1024];
  bool read = fgets(line, sizeof line, f) != nullptr;
  // Closed before the result is checked, so the failure path does not leak the stream.
  fclose(f);
  statm_t m;
  if (!read || !statm_parse(line, &m))
    return false;
  // With 4096-byte pages and a factor of 4, a figure of 250 pages becomes 1000 KiB.
  for (unsigned long* v :
       {&m.size, &m.resident, &m.share, &m.text, &m.lib, &m.data, &m.dt})
    *v *= factor;
  *out = m;
  return true;
}

std::string performance_line(const PerformanceFigures& f) {
  char stamp[32];
  // On a zero return strftime leaves the buffer's contents undefined, so the stamp is emptied and
  // the line keeps its 31 fields.
  if (strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &f.local) == 0)
    stamp[0] = '\0';
  using ull = unsigned long long;
  // Thirty numbers of 20 digits with their separators and a 14-digit stamp come to about 645
  // characters, so the line fits.
  char line[1023];
  snprintf(line, sizeof line,
           "%s,%llu,%llu,%llu,%llu,%llu,%lu,%lu,%lu,%lu,%lu,%llu,%llu,%llu,"
           "%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%lu,%lu,"
           "%lu,%lu,%lu,%lu\n",
           stamp, ull(f.elapsed), ull(f.connections_handled),
           ull(f.connections_closed), ull(f.requests_completed),
           ull(f.clients_in_pool), f.threads.size, f.threads.resident,
           f.threads.share, f.threads.text, f.threads.lib,
           ull(f.threading_error), ull(f.new_connection),
           ull(f.connection_fail), ull(f.connection_pool_hit),
           ull(f.connection_pool_size), ull(f.bytes_in / 1024),
           ull(f.bytes_out / 1024), ull(f.cache_mmaps_created),
           ull(f.cache_mmaps_deleted), ull(f.dns_hit), ull(f.dns_miss),
           ull(f.dns_fail), ull(f.total_memory_kib), ull(f.free_memory_kib),
           f.memory.size, f.memory.resident, f.memory.share, f.memory.text,
           f.memory.data, f.memory.lib);
  return line;
}

PerformanceLog::PerformanceLog() : start_(time_now()) {}

// Relaxed order is enough: each counter stands alone and publishes no other data. Callers pass an
// increment, not a new total.
void PerformanceLog::Add(Counter c, uint64_t n) {
  counters_[c].value.fetch_add(n, std::memory_order_relaxed);
}

// Replaces the value instead of adding to it, for figures whose caller already knows the current
// total.
void PerformanceLog::Assign(Counter c, uint64_t n) {
  counters_[c].value.store(n, std::memory_order_relaxed);
}

uint64_t PerformanceLog::Get(Counter c) const {
  return counters_[c].value.load(std::memory_order_relaxed);
}

int PerformanceLog::read_memory_usage(statm_t* out) {
  return statm_read(out, pagesize / 1024) ? 1 : 0;
}

namespace {
int (*thread_report)(statm_t* counts) = nullptr;
}  // namespace

void performance_set_thread_report(int (*report)(statm_t* counts)) { thread_report = report; }

std::string PerformanceLog::Build() {
  PerformanceFigures f = {};
  // The result is ignored on purpose of the member: after a failed read memory_ still holds the
  // previous figures, or zeros if none was ever read, and the line shows those.
  read_memory_usage(&memory_);
  f.memory = memory_;
  if (thread_report != nullptr)
    thread_report(&f.threads);
  struct timeval now = time_now();
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &f.local);
  f.elapsed = uint64_t(now.tv_sec - start_.tv_sec);
  // The counters are loaded one after another while other threads go on counting, so a line is not
  // a snapshot of a single instant.
  f.connections_handled = get_connections_handled();
  f.connections_closed = get_connections_closed();
  f.requests_completed = get_requests_completed();
  f.clients_in_pool = get_clients_in_pool();
  f.threading_error = get_threading_error();
  f.new_connection = get_new_connection();
  f.connection_fail = get_connection_fail();
  f.connection_pool_hit = get_connection_pool_hit();
  f.connection_pool_size = get_connection_pool_size();
  f.bytes_in = get_bytes_in();
  f.bytes_out = get_bytes_out();
  f.cache_mmaps_created = get_cache_mmaps_created();
  f.cache_mmaps_deleted = get_cache_mmaps_deleted();
  f.dns_hit = get_dns_hit();
  f.dns_miss = get_dns_miss();
  f.dns_fail = get_dns_fail();
  f.total_memory_kib = val_total_system_memory;
  // Sampled anew for each line, unlike the total, which is read once at program start.
  f.free_memory_kib = pages_kib(_SC_AVPHYS_PAGES);
  return performance_line(f);
}

// The writer thread is the file's only writer, so it takes no lock; the file
// is never rotated and stays open for the life of the process.
void PerformanceLog::Write() {
  std::string line = Build();
  if (plogfile[0] == '\0')
    return;
  if (plogfd == -1) {
    int fd = s_open64(plogfile, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    // plogfd stays -1, so this line is dropped and the next call tries to open the file again.
    if (fd == -1)
      return;
    // The file is opened without O_APPEND, so this seek is what keeps a restart from overwriting
    // old lines. An end offset of 0 means an empty file, the one case that gets the header.
    if (lseek(fd, 0, SEEK_END) == 0)
      write_or_drop(fd, legend_text());
    plogfd = fd;
  }
  write_or_drop(plogfd, line);
}

// Writes before it sleeps, so the first line appears at once; the time spent writing adds to the
// interval between lines.
void* performance_check(void*) {
  for (;;) {
    performance_log.Write();
    sleep(performance_log_write_invl);
  }
  return nullptr;
}
