/*
 * Tests the performance log from its formatting pieces up to the file on disk. The first tests
 * check the header text, a line built from a filled PerformanceFigures, the parsing of a statm
 * line, and the counters that Build turns into a line. The later ones call Write inside a
 * temporary folder and read the result back. Those share two process-wide globals, the path
 * plogfile and the descriptor plogfd. Write opens the file when plogfd is -1 and leaves it open,
 * so the fixture has to set the path before the first Write and close the descriptor afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/options.h"
#include "runtime/filebuf.h"
#include "runtime/perflog.h"

namespace {

std::string read_file(const std::string& path) {
  // The length comes from size, so NUL bytes in the file survive. The empty literal keeps a null
  // data pointer away from the string constructor.
  Filebuf contents;
  contents.Read(path.c_str());
  return std::string(contents.data ? contents.data : "", contents.size);
}

size_t count_of(const std::string& s, char c) {
  // std::count gives a signed difference; the cast lets callers compare it with unsigned literals.
  return size_t(std::count(s.begin(), s.end(), c));
}

TEST(PerfLogTest, LegendIsTheHeaderLine) {
  // 31 column names make 30 commas. Data lines must have the same shape, which the tests below
  // check by counting commas.
  EXPECT_STREQ(
      "Time Stamp (YYYYMMDDhhmmss),Elapsed Time,Client Connections Handled,"
      "Client Connections Closed,Client Transactions Handled,"
      "Client Connections in Pool,Spare Client Threads,Client Threads in Use,"
      "Client Threads in Waiting,Threads Starting up,"
      "Threads Reserved for Prefetching,Threading Errors,"
      "Outbound Connections created,Outbound Connections Failed,"
      "Outbound Connection Pool Reused,Outbound Connections in Pool,"
      "Bytes in (KBytes),Bytes Out (KBytes),"
      "Caching Objects Created in Memory,Caching Objects Removed from Memory,"
      "DNS Queries Reused,New DNS Queries,DNS Query failures,"
      "Total System Memory (KBytes),Free System Memory (KBytes),"
      "Kestrune Virtual Memory (KBytes),Kestrune Resident Memory (KBytes),"
      "Kestrune Shared Memory (KBytes),Kestrune Code Memory (KBytes),"
      "Kestrune Data Memory (KBytes),Kestrune Library Memory (KBytes)\n",
      performance_legend);
}

TEST(PerfLogTest, LineFieldsInOrder) {
  // Zeroed first, then given mostly distinct numbers, so that two swapped columns change the
  // expected text.
  PerformanceFigures f = {};
  // struct tm counts years from 1900 and months from 0, so 109 and 7 print as 2009 and 08.
  // One-digit parts are padded to two.
  f.local.tm_year = 2009 - 1900;
  f.local.tm_mon = 7;
  f.local.tm_mday = 4;
  f.local.tm_hour = 20;
  f.local.tm_min = 3;
  f.local.tm_sec = 9;
  f.elapsed = 3600;
  f.connections_handled = 5000000000ull;  // beyond 32 bits
  f.connections_closed = 4;
  f.requests_completed = 5;
  f.clients_in_pool = 6;
  // The first five values are printed. The two trailing zeros have no column: 11 is followed
  // directly by 12.
  f.threads = {7, 8, 9, 10, 11, 0, 0};
  f.threading_error = 12;
  f.new_connection = 13;
  f.connection_fail = 14;
  f.connection_pool_hit = 15;
  f.connection_pool_size = 16;
  f.bytes_in = 1536;       // 1 KiB, truncated
  f.bytes_out = 1048576;  // 1024 KiB
  f.cache_mmaps_created = 19;
  f.cache_mmaps_deleted = 20;
  f.dns_hit = 21;
  f.dns_miss = 22;
  f.dns_fail = 23;
  f.total_memory_kib = 8388608;  // 8 GiB
  f.free_memory_kib = 24;
  // The line swaps the last two printed values, data (30) before lib (31), as the header does. The
  // seventh value, 99, is not printed.
  f.memory = {26, 27, 28, 29, 31, 30, 99};  // size, res, shr, text, lib, data
  EXPECT_EQ(
      "20090804200309,3600,5000000000,4,5,6,7,8,9,10,11,12,13,14,15,16,1,"
      "1024,19,20,21,22,23,8388608,24,26,27,28,29,30,31\n",
      performance_line(f));
}

TEST(PerfLogTest, StatmParse) {
  struct Case {
    const char* line;
    bool ok;
    unsigned long resident;
  };
  // All seven numbers are required, while the closing newline is optional.
  const Case cases[] = {
      {"4508 1022 800 300 0 500 0\n", true, 1022},
      {"1 2 3 4 5 6 7", true, 2},
      {"1 2 3 4 5 6", false, 0},
      {"", false, 0},
      {"a b c d e f g", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Zeroed for each case: a line with six numbers must fail without leaving its second field, 2,
    // in resident.
    statm_t m = {};
    EXPECT_EQ(c.ok, statm_parse(c.line, &m));
    EXPECT_EQ(c.resident, m.resident);
  }
}

TEST(PerfLogTest, SettersAddOrAssign) {
  PerformanceLog log;
  struct Case {
    // Member pointers let one loop drive each setter with its own getter.
    void (PerformanceLog::*set)(uint64_t);
    uint64_t (PerformanceLog::*get)() const;
    bool assigns;
  };
  const Case cases[] = {
      {&PerformanceLog::set_connections_handled,
       &PerformanceLog::get_connections_handled, true},
      {&PerformanceLog::set_connections_closed,
       &PerformanceLog::get_connections_closed, false},
      {&PerformanceLog::set_requests_completed,
       &PerformanceLog::get_requests_completed, false},
      {&PerformanceLog::set_clients_in_pool,
       &PerformanceLog::get_clients_in_pool, true},
      {&PerformanceLog::set_threading_error,
       &PerformanceLog::get_threading_error, false},
      {&PerformanceLog::set_new_connection,
       &PerformanceLog::get_new_connection, false},
      {&PerformanceLog::set_connection_fail,
       &PerformanceLog::get_connection_fail, false},
      {&PerformanceLog::set_connection_pool_hit,
       &PerformanceLog::get_connection_pool_hit, false},
      {&PerformanceLog::set_connection_pool_size,
       &PerformanceLog::get_connection_pool_size, true},
      {&PerformanceLog::set_bytes_in, &PerformanceLog::get_bytes_in, false},
      {&PerformanceLog::set_bytes_out, &PerformanceLog::get_bytes_out, false},
      {&PerformanceLog::set_cache_mmaps_created,
       &PerformanceLog::get_cache_mmaps_created, false},
      {&PerformanceLog::set_cache_mmaps_deleted,
       &PerformanceLog::get_cache_mmaps_deleted, false},
      {&PerformanceLog::set_dns_hit, &PerformanceLog::get_dns_hit, false},
      {&PerformanceLog::set_dns_miss, &PerformanceLog::get_dns_miss, false},
      {&PerformanceLog::set_dns_fail, &PerformanceLog::get_dns_fail, false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    // The rows share one log, so a zero here also shows that no earlier setter touched this
    // counter. Then 3 and 4000000000 are set: an assigning setter keeps 4000000000, an adding one
    // reaches 4000000003.
    EXPECT_EQ(0u, (log.*c.get)());
    (log.*c.set)(3);
    (log.*c.set)(4000000000ull);
    EXPECT_EQ(c.assigns ? 4000000000ull : 4000000003ull, (log.*c.get)());
  }
}

TEST(PerfLogTest, BuildShowsTheCounters) {
  PerformanceLog log;
  log.set_bytes_in(1536);
  log.set_dns_miss(2);
  std::string line = log.Build();
  ASSERT_EQ('\n', line.back());
  EXPECT_EQ(30u, count_of(line, ','));
  std::vector<std::string> fields;
  // The newline is cut off so that it does not stick to the last field. getline yields no field
  // after a trailing comma, so 31 fields together with 30 commas prove the last column is filled.
  std::stringstream in(line.substr(0, line.size() - 1));
  for (std::string field; std::getline(in, field, ',');)
    fields.push_back(field);
  ASSERT_EQ(31u, fields.size());
  EXPECT_EQ(14u, fields[0].size());
  // Fields count from 0 in header order: 16 is bytes in, where 1536 / 1024 is cut to 1, and 21 is
  // new DNS queries.
  EXPECT_EQ("1", fields[16]);
  EXPECT_EQ("2", fields[21]);
  EXPECT_EQ(std::to_string(val_total_system_memory), fields[23]);
  EXPECT_NE("0", fields[26]);  // resident memory of this process
}

TEST(PerfLogTest, TotalMemoryMatchesTheKernel) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  // Skips the rest of each line until the wanted key, which leaves the stream just before its
  // number. If the key never appears, kib stays 0.
  while (in >> key && key != "MemTotal:")
    in.ignore(1 << 10, '\n');
  in >> kib;
  EXPECT_EQ(kib, val_total_system_memory);
  EXPECT_GT(pagesize, 0);
}

// Points plogfile at a fresh folder and puts the file setting back after.
class PerfLogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kestrune-plog-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/performance.log";
    memcpy(saved_, plogfile, sizeof saved_);
    snprintf(plogfile, sizeof plogfile, "%s", path_.c_str());
    // An open descriptor here would make Write go on using an earlier file instead of the new
    // path.
    ASSERT_EQ(-1, plogfd);
  }
  void TearDown() override {
    // Closing and resetting to -1 lets the next SetUp pass its check. The file goes before the
    // folder because rmdir removes only an empty one.
    if (plogfd != -1)
      close(plogfd);
    plogfd = -1;
    memcpy(plogfile, saved_, sizeof saved_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_, path_;
  char saved_[sizeof plogfile];
};

TEST_F(PerfLogFileTest, NewFileStartsWithTheHeader) {
  PerformanceLog log;
  log.Write();
  log.Write();
  std::string text = read_file(path_);
  ASSERT_EQ(0u, text.find(performance_legend));
  // One header and two data lines: the second Write adds no header.
  EXPECT_EQ(3u, count_of(text, '\n'));
  EXPECT_EQ(3 * 30u, count_of(text, ','));

  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  // The mask also covers group write, so the mode can be at most 0640.
  EXPECT_EQ(0u, st.st_mode & 0137);  // no world access, nothing executable
  // Close-on-exec keeps the log descriptor out of programs the process starts.
  EXPECT_TRUE(fcntl(plogfd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(PerfLogFileTest, ExistingFileGetsNoSecondHeader) {
  {
    // The inner scope closes the stream, so the bytes are in the file before Write looks at it.
    std::ofstream out(path_);
    out << "earlier line\n";
  }
  PerformanceLog log;
  log.Write();
  std::string text = read_file(path_);
  EXPECT_EQ(0u, text.find("earlier line\n"));
  EXPECT_EQ(std::string::npos, text.find("Time Stamp"));
  EXPECT_EQ(2u, count_of(text, '\n'));
}

TEST_F(PerfLogFileTest, EmptyPathOpensNothing) {
  // An empty path switches the log off: Write must neither open a descriptor nor create the
  // fixture's file.
  plogfile[0] = '\0';
  PerformanceLog log;
  log.Write();
  EXPECT_EQ(-1, plogfd);
  EXPECT_NE(0, access(path_.c_str(), F_OK));
}

TEST_F(PerfLogFileTest, UnopenableFileDropsTheLineAndRetries) {
  // Opening a file does not create its parent folder, so this path fails.
  snprintf(plogfile, sizeof plogfile, "%s/missing/performance.log",
           dir_.c_str());
  PerformanceLog log;
  log.Write();
  EXPECT_EQ(-1, plogfd);
  snprintf(plogfile, sizeof plogfile, "%s", path_.c_str());
  log.Write();
  EXPECT_NE(-1, plogfd);
  // The header and one line: the line of the failed Write was dropped, not kept for later.
  EXPECT_EQ(2u, count_of(read_file(path_), '\n'));
}

}  // namespace
