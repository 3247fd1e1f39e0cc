// The DNS blacklist's side of an A answer: the name asked of the zone for a
// requested host, and the answered address against the configured ranges.
// The resolver (gethostbyname_r) takes the answer's bytes apart; what it
// hands over is the address, which reaches the range test as dotted text.
//
// Input: four address bytes, then host, zone and range list separated by
// NUL bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/fields.h"
#include "fuzz_input.h"
#include "policy/dnsbl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  unsigned char address[4];
  for (unsigned char& b : address)
    b = in.byte();
  const std::string host(in.field());
  const std::string zone(in.field());
  const std::string ranges(in.field());

  const std::string domain = dnsbl_domain(host);
  FUZZ_CHECK(domain.size() <= host.size());
  FUZZ_CHECK(host.compare(host.size() - domain.size(), domain.size(), domain) == 0);
  const std::string query = dnsbl_query(host, zone);
  FUZZ_CHECK(query.size() <= DNSBL_QUERY_MAX);

  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, address, dotted, sizeof dotted);
  try {
    const IpRangeList listed(ranges);
    listed.has(dotted);  // a dotted quad never throws
  } catch (const ConfigError&) {
    // A range list that does not parse is refused with its configuration.
  }
  return 0;
}
