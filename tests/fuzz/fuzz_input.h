// What every fuzz target shares: the input taken apart into the pieces a
// target needs, a check that makes a broken invariant a crash libFuzzer
// keeps, and a quiet activity log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/log.h"

// A broken invariant must stop the run like a sanitizer report, so that
// libFuzzer keeps the input that showed it.
#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                    \
    }                                                                             \
  } while (0)

// The input read front to back. Numbers come from its first bytes and
// texts from what follows, so that libFuzzer's mutations of a number leave
// the texts in place.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  size_t left() const { return size_ - pos_; }
  bool empty() const { return pos_ == size_; }

  // One byte; 0 once the input is used up.
  uint8_t byte() { return pos_ < size_ ? static_cast<uint8_t>(data_[pos_++]) : 0; }
  // A number in [0, bound), from one byte or two as the bound needs.
  size_t below(size_t bound) {
    if (bound <= 1)
      return 0;
    size_t v = byte();
    if (bound > 256)
      v = v << 8 | byte();
    return v % bound;
  }
  bool flag() { return (byte() & 1) != 0; }

  // The next n bytes (fewer at the end).
  std::string_view take(size_t n) {
    n = n < left() ? n : left();
    std::string_view piece(data_ + pos_, n);
    pos_ += n;
    return piece;
  }
  // A text up to the next separator byte (consumed, not returned), or to
  // the end: separated texts let one input hold several fields.
  std::string_view field(char separator = '\0') {
    std::string_view rest(data_ + pos_, left());
    size_t end = rest.find(separator);
    if (end == std::string_view::npos) {
      pos_ = size_;
      return rest;
    }
    pos_ += end + 1;
    return rest.substr(0, end);
  }
  std::string_view rest() { return take(left()); }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The activity log goes nowhere: a fuzz run would write millions of lines.
// Every line is still formatted, debug lines too, so that what a parser
// logs of its input is fuzzed as well. The calling thread is no worker of
// the thread table, so its lines carry client id 0.
inline void fuzz_quiet_log() {
  log_bypass_thread_table();
  daemonize = 1;
  loglevel = ~0;
  logfile[0] = '\0';
}
