// Chunk-size lines (RFC 9112 section 7.1), as next_chunksize hands them to
// the parser after reading one line. A size read is written back as the
// relay writes it and must read the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "engine/http/header.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const long long chunk = chunk_size_parse(line);
  FUZZ_CHECK(chunk >= -1);
  if (chunk >= 0) {
    char written[32];
    const int n = snprintf(written, sizeof written, "%llx\r\n", chunk);
    FUZZ_CHECK(chunk_size_parse(std::string_view(written, static_cast<size_t>(n))) == chunk);
  }
  return 0;
}
