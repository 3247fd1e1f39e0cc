// Response header blocks, as the HTTP handler hands them to the parser
// after header_get, and the block helpers that find where a block ends and
// what it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/http/header.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  header_status status = HEADER_OK;
  HEADER* header = http_header_parse_response(block, &status);
  FUZZ_CHECK((header != nullptr) == (status == HEADER_OK));
  if (header != nullptr) {
    FUZZ_CHECK(header->type == HEADER_TYPE_RESPONSE);
    FUZZ_CHECK(header->raw != nullptr);
    // HTTP/0.9 answers are 200; anything else carried a positive status.
    FUZZ_CHECK(header->code > 0);
    FUZZ_CHECK(!(header->chunked && (header->flags & HEADER_FLAG_LENGTH)));
    HEADER* copy = http_header_dup(header);
    http_header_free(copy);
  }
  http_header_free(header);

  // The helpers work on C strings: given as one.
  const std::string text(block);
  const int length = header_length(text.c_str(), static_cast<unsigned>(text.size()));
  FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) <= text.size());
  const int type = header_type(text.c_str(), static_cast<unsigned>(text.size()));
  FUZZ_CHECK(type == HEADER_TYPE_RESPONSE || type == HEADER_TYPE_ORIGIN);
  return 0;
}
