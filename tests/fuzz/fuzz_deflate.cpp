// Deflate decoding of response bodies (Filebuf::Uncompress).
#include <cstddef>
#include <cstdint>

#include "fuzz_coding.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  coding_round(data, size, 0);
  return 0;
}
