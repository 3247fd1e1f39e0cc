// The URL parser and the URL text helpers that take outside input: the
// request URL, its percent-coding, the path clean-up and the FTP PORT
// argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "runtime/url.h"

namespace {

struct Freer {
  void operator()(void* p) const { free(p); }
};
using Text = std::unique_ptr<char, Freer>;

void check_record(const URL* url) {
  FUZZ_CHECK(url->proto != nullptr && url->host != nullptr && url->file != nullptr);
  FUZZ_CHECK(url->file[0] != '\0');
  FUZZ_CHECK(url->username == nullptr || strlen(url->username) <= URL_CREDENTIAL_MAX);
  FUZZ_CHECK(url->password == nullptr || strlen(url->password) <= URL_CREDENTIAL_MAX);
  FUZZ_CHECK(urlcmp(url, url) == 1);
  Text printed(url_create(url));
  FUZZ_CHECK(printed != nullptr && strlen(printed.get()) <= 1023);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();

  url_status status = URL_OK;
  URL* url = url_parse(s, &status);
  FUZZ_CHECK((url != nullptr) == (status == URL_OK));
  if (url != nullptr) {
    check_record(url);
    FUZZ_CHECK(!url_field_refused(url->host));
    url_free(url);
  }

  Text decoded(url_decode(s, text.size()));
  Text encoded(url_encode(s, text.size()));
  // Encoding keeps the text up to its first NUL, and decoding gives it
  // back, but for '+', which encoding keeps and decoding reads as a space.
  Text round(url_decode(encoded.get(), strlen(encoded.get())));
  if (strchr(s, '+') == nullptr)
    FUZZ_CHECK(strcmp(round.get(), s) == 0);

  Text fixed(url_path_fix(s));
  FUZZ_CHECK(strlen(fixed.get()) <= URL_PATH_MAX);
  Text crumbs(path_to_url(s));
  url_field_refused(s);
  url_port_valid(strtol(s, nullptr, 10));
  free(ftpport_parse(s));
  protocol_port(s);
  return 0;
}
