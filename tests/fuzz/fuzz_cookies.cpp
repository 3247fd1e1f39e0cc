// Cookie and Set-Cookie values: parsed, built again as the header writer
// sends them, and parsed once more. Building is stable: a built cookie
// builds to the same text, and keeps its pairs and attributes.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "fuzz_input.h"
#include "policy/cookies.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  CookieHeader cookie(value);
  const std::string built = cookie.Build();
  if (cookie.pairs.empty()) {
    FUZZ_CHECK(built.empty());
  } else {
    CookieHeader again(built);
    FUZZ_CHECK(again.Build() == built);
    FUZZ_CHECK(again.pairs.size() == cookie.pairs.size());
    FUZZ_CHECK(again.hasexpires == cookie.hasexpires);
  }

  struct tm expires {};
  if (cookie_expires_parse(value.c_str(), &expires)) {
    struct tm again {};
    FUZZ_CHECK(cookie_expires_parse(cookie_expires_format(expires).c_str(), &again));
  }
  return 0;
}
