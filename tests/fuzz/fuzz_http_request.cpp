// Request header blocks, as the request driver hands them to the parser
// after header_get: the length-carrying form, checked against the
// NUL-terminated form that the rest of the system calls.
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  HEADER* header = http_header_parse_request(block, &status);
  FUZZ_CHECK((header != nullptr) == (status == HEADER_OK));
  FUZZ_CHECK(header_status_text(status) != nullptr);

  // Both forms read the same text up to a NUL.
  const std::string text(block.substr(0, block.find('\0')));
  header_status text_status = HEADER_OK;
  HEADER* same = http_header_parse_request(text.c_str(), &text_status);
  if (text.size() == block.size())
    FUZZ_CHECK(text_status == status);

  if (header != nullptr) {
    FUZZ_CHECK(header->type != HEADER_TYPE_RESPONSE);
    FUZZ_CHECK(header->method != nullptr && header->file != nullptr);
    // Only an absolute URL or a CONNECT target makes the URL here.
    FUZZ_CHECK(header->url == nullptr || strlen(header->url) <= HEADER_URL_MAX);
    HEADER* copy = http_header_dup(header);
    FUZZ_CHECK(copy->headers.size() == header->headers.size());
    header_complete(copy);
    http_header_free(copy);
  }
  http_header_free(header);
  http_header_free(same);
  return 0;
}
