// The body of the gzip and deflate targets: decoding a body as a response
// would carry it. A body that decodes is encoded again and must decode
// back to the same bytes; one that does not is left as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "runtime/filebuf.h"

// Far below the default, so that each run stays fast; the limit's own
// handling is the same for any value.
constexpr size_t FUZZ_DECODE_LIMIT = size_t{1} << 20;

inline std::string filebuf_text(const Filebuf& b) {
  return std::string(b.data != nullptr ? b.data : "", b.size);
}

inline void coding_round(const uint8_t* data, size_t size, int gzip) {
  Filebuf body;
  body.Add(reinterpret_cast<const char*>(data), size);
  if (!body.Uncompress(gzip, FUZZ_DECODE_LIMIT)) {
    FUZZ_CHECK(filebuf_text(body) == std::string(reinterpret_cast<const char*>(data), size));
    return;
  }
  FUZZ_CHECK(body.size <= FUZZ_DECODE_LIMIT);
  const std::string plain = filebuf_text(body);
  FUZZ_CHECK(body.Compress(gzip) == 1);
  FUZZ_CHECK(body.Uncompress(gzip, FUZZ_DECODE_LIMIT) == 1);
  FUZZ_CHECK(filebuf_text(body) == plain);
}
