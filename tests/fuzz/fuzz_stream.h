// A read-only stream over bytes, for the parsers that read files: the
// fuzz input stands in for the file's contents, NUL bytes included.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

class MemStream {
 public:
  explicit MemStream(std::string_view bytes) : bytes_(bytes) {
    // An empty buffer is refused by fmemopen; an empty file reads the same.
    file_ = bytes_.empty() ? fopen("/dev/null", "re")
                           : fmemopen(bytes_.data(), bytes_.size(), "r");
  }
  ~MemStream() {
    if (file_ != nullptr)
      fclose(file_);
  }
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;

  FILE* get() const { return file_; }

 private:
  std::string bytes_;
  FILE* file_;
};
