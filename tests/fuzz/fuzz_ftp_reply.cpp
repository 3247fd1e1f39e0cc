// FTP reply lines as the control connection delivers them (the code, the
// end of a multi-line reply, the 227, SIZE and MDTM values), and the parts
// of a listing page's request that reach the control connection.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "engine/ftp/ftp.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);

  const int code = ftp_reply_code(reply);
  FUZZ_CHECK(code >= 0);
  ftp_reply_last_line(reply, code);

  std::string address;
  int port = -1;
  if (ftp_pasv_parse(reply, &address, &port))
    FUZZ_CHECK(port >= 0 && port <= 65535 && !address.empty());
  uint64_t length = 0;
  ftp_size_parse(reply, &length);
  time_t when = 0;
  ftp_mdtm_parse(reply, &when);

  // The query of a listing page: what decodes safe may be sent.
  for (const auto& [name, value] : ftp_form_parse(reply)) {
    (void)name;
    if (!ftp_text_unsafe(value))
      FUZZ_CHECK(value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  }
  const std::string path = ftp_percent_decode(reply, false);
  FUZZ_CHECK(path.size() <= reply.size());
  const std::string text(reply);
  ftp_listing_referer(text.c_str(), "fuzz.example", 21);
  return 0;
}
