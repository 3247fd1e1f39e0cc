// The performance log: process-wide counters fed by the parts of the proxy
// that accept, close, connect, pool, read, write and look up, and a CSV file
// to which a service thread appends one line of them every two seconds.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

// Seven figures in the order of "/proc/self/statm": size, resident, shared,
// text, library, data, dirty. The thread table reuses the record for its
// per-state slot counts (free, busy, idle, assigned, prefetching in the
// first five fields).
struct statm_t {
  unsigned long size;
  unsigned long resident;
  unsigned long share;
  unsigned long text;
  unsigned long lib;
  unsigned long data;
  unsigned long dt;
};

// Scans one line of "/proc/self/statm" into `out`, in pages; true only when
// all seven numbers were read.
bool statm_parse(const char* line, statm_t* out);
// Reads "/proc/self/statm" and multiplies each figure by `factor` (page size
// for bytes, page size / 1024 for KiB); false when it cannot be read.
bool statm_read(statm_t* out, unsigned long factor);

// Process-wide settings. The path is set by the command line before any
// thread starts; an empty path means no performance log.
#define PLOGFILE_INITIAL "/opt/kestrune/kestrune/logs/performance/performance.log"
extern char plogfile[512];
extern int plogfd;  // the open file, -1 while closed
extern const int performance_log_write_invl;  // seconds between lines
extern const long pagesize;
extern const uint64_t val_total_system_memory;  // physical memory, KiB
extern const char* const performance_legend;    // the CSV header line

// Everything one line shows, gathered before it is formatted, so that the
// formatting can be checked with fixed figures.
struct PerformanceFigures {
  struct tm local;           // the time stamp, local time
  uint64_t elapsed;          // seconds since the log's start time
  uint64_t connections_handled;
  uint64_t connections_closed;
  uint64_t requests_completed;
  uint64_t clients_in_pool;
  statm_t threads;           // slots free, busy, idle, assigned, prefetching
  uint64_t threading_error;
  uint64_t new_connection;
  uint64_t connection_fail;
  uint64_t connection_pool_hit;
  uint64_t connection_pool_size;
  uint64_t bytes_in;         // bytes; shown in KiB
  uint64_t bytes_out;
  uint64_t cache_mmaps_created;
  uint64_t cache_mmaps_deleted;
  uint64_t dns_hit;
  uint64_t dns_miss;
  uint64_t dns_fail;
  uint64_t total_memory_kib;
  uint64_t free_memory_kib;
  statm_t memory;            // the process, KiB
};

// One CSV line of 31 fields ending in a newline (at most 1022 characters).
std::string performance_line(const PerformanceFigures& f);

class PerformanceLog {
 public:
  PerformanceLog();
  PerformanceLog(const PerformanceLog&) = delete;
  PerformanceLog& operator=(const PerformanceLog&) = delete;

  void set_connections_handled(uint64_t n) { Assign(CONNECTIONS_HANDLED, n); }
  void set_connections_closed(uint64_t n) { Add(CONNECTIONS_CLOSED, n); }
  void set_requests_completed(uint64_t n) { Add(REQUESTS_COMPLETED, n); }
  void set_clients_in_pool(uint64_t n) { Assign(CLIENTS_IN_POOL, n); }
  void set_threading_error(uint64_t n) { Add(THREADING_ERROR, n); }
  void set_new_connection(uint64_t n) { Add(NEW_CONNECTION, n); }
  void set_connection_fail(uint64_t n) { Add(CONNECTION_FAIL, n); }
  void set_connection_pool_hit(uint64_t n) { Add(CONNECTION_POOL_HIT, n); }
  void set_connection_pool_size(uint64_t n) { Assign(CONNECTION_POOL_SIZE, n); }
  void set_bytes_in(uint64_t n) { Add(BYTES_IN, n); }
  void set_bytes_out(uint64_t n) { Add(BYTES_OUT, n); }
  void set_cache_mmaps_created(uint64_t n) { Add(CACHE_MMAPS_CREATED, n); }
  void set_cache_mmaps_deleted(uint64_t n) { Add(CACHE_MMAPS_DELETED, n); }
  void set_dns_hit(uint64_t n) { Add(DNS_HIT, n); }
  void set_dns_miss(uint64_t n) { Add(DNS_MISS, n); }
  void set_dns_fail(uint64_t n) { Add(DNS_FAIL, n); }

  uint64_t get_connections_handled() const { return Get(CONNECTIONS_HANDLED); }
  uint64_t get_connections_closed() const { return Get(CONNECTIONS_CLOSED); }
  uint64_t get_requests_completed() const { return Get(REQUESTS_COMPLETED); }
  uint64_t get_clients_in_pool() const { return Get(CLIENTS_IN_POOL); }
  uint64_t get_threading_error() const { return Get(THREADING_ERROR); }
  uint64_t get_new_connection() const { return Get(NEW_CONNECTION); }
  uint64_t get_connection_fail() const { return Get(CONNECTION_FAIL); }
  uint64_t get_connection_pool_hit() const { return Get(CONNECTION_POOL_HIT); }
  uint64_t get_connection_pool_size() const {
    return Get(CONNECTION_POOL_SIZE);
  }
  uint64_t get_bytes_in() const { return Get(BYTES_IN); }
  uint64_t get_bytes_out() const { return Get(BYTES_OUT); }
  uint64_t get_cache_mmaps_created() const { return Get(CACHE_MMAPS_CREATED); }
  uint64_t get_cache_mmaps_deleted() const { return Get(CACHE_MMAPS_DELETED); }
  uint64_t get_dns_hit() const { return Get(DNS_HIT); }
  uint64_t get_dns_miss() const { return Get(DNS_MISS); }
  uint64_t get_dns_fail() const { return Get(DNS_FAIL); }

  // The process's memory in KiB; 1 when read, 0 otherwise (`out` is then
  // left as it was).
  int read_memory_usage(statm_t* out);
  // One line of the current figures.
  std::string Build();
  // Appends Build() to `plogfile`, opening it (and writing the header line
  // into an empty file) when it is not open yet.
  void Write();

 private:
  enum Counter {
    CONNECTIONS_HANDLED,
    CONNECTIONS_CLOSED,
    REQUESTS_COMPLETED,
    CLIENTS_IN_POOL,
    THREADING_ERROR,
    NEW_CONNECTION,
    CONNECTION_FAIL,
    CONNECTION_POOL_HIT,
    CONNECTION_POOL_SIZE,
    BYTES_IN,
    BYTES_OUT,
    CACHE_MMAPS_CREATED,
    CACHE_MMAPS_DELETED,
    DNS_HIT,
    DNS_MISS,
    DNS_FAIL,
    COUNTER_COUNT,
  };
  // Every request moves several counters: each is a lone atomic on a cache
  // line of its own, so that neither a lock nor a neighbour's writes make
  // the workers of other cores wait.
  struct alignas(64) Slot {
    std::atomic<uint64_t> value{0};
  };

  void Add(Counter c, uint64_t n);
  void Assign(Counter c, uint64_t n);
  uint64_t Get(Counter c) const;

  struct timeval start_;
  Slot counters_[COUNTER_COUNT];
  statm_t memory_ = {};
};

// The thread table (a higher floor) hands down how to count its slots by
// state; until it does, a line shows them as zero.
void performance_set_thread_report(int (*report)(statm_t* counts));

// The single instance. It exists from program start, so that any part may
// count before config has run (and in tests).
extern PerformanceLog performance_log;

// The writer thread's body (start with thread_create_internal): for ever,
// Write() and then sleep performance_log_write_invl seconds.
void* performance_check(void* unused);
