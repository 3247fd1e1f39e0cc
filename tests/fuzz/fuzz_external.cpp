// What an external parser program writes on its standard output: the
// header block it answers with (a request or a response) and the body
// behind it; and the cleaning of the blocks handed to such a program.
#include <cstddef>
#include <cstdint>
#include <strings.h>

#include <string>
#include <string_view>

#include "engine/http/header.h"
#include "fuzz_input.h"
#include "policy/external.h"
#include "runtime/strings.h"

namespace {

bool speaks_for_proxy(const HEADER* header) {
  for (const HTTP_HEADER& line : header->headers)
    if (strcasecmp(line.name.c_str(), "X-username") == 0 ||
        strcasecmp(line.name.c_str(), "X-profiles") == 0)
      return true;
  return false;
}

// A client's request, cleaned as it is handed to a program and read again
// as the program would read it, names no user and no profile.
void client_block_check(std::string_view block) {
  HEADER* request = http_header_parse_request(block);
  if (request == nullptr)
    return;
  const std::string cleaned = external_block_clean(request->raw);
  http_header_free(request);
  HEADER* seen = http_header_parse_request(cleaned);
  if (seen != nullptr)
    FUZZ_CHECK(!speaks_for_proxy(seen));
  http_header_free(seen);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  ExternalOutput parsed = external_output_parse(output);
  FUZZ_CHECK(parsed.block_length <= output.size());
  if (parsed.header != nullptr) {
    FUZZ_CHECK((parsed.header->type == HEADER_TYPE_RESPONSE) == parsed.response);
    // What an authentication program's answer lines give the connection.
    StringList profiles;
    for (const HTTP_HEADER& line : parsed.header->headers)
      external_profiles_add(profiles, line.value);
    http_header_free(parsed.header);
  }

  // A cleaned block holds no line that speaks for the proxy.
  const std::string cleaned = external_block_clean(output);
  FUZZ_CHECK(cleaned.size() <= output.size());
  const std::string again = external_block_clean(cleaned);
  FUZZ_CHECK(again == cleaned);
  client_block_check(output);
  return 0;
}
