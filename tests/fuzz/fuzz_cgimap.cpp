// The form arguments of a request (CGIMap): a query string or a form body
// as the web interface and the URL commands receive it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "runtime/cgimap.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> args(data, data + size);
  args.push_back('\0');
  const std::string before(args.data());
  CGIMap map(args.data());
  // The text is read, never changed.
  FUZZ_CHECK(before == args.data());
  size_t splits = 0;
  for (char c : before)
    splits += c == '=';
  FUZZ_CHECK(map.size() <= splits);
  return 0;
}
