// A category of the URL blacklist: its "domains" and "urls" files read as
// at start-up, then requests looked up in the table. Every domain listed
// whole and every listed path of a domain must be found again.
//
// Input: two bytes giving the length of the "domains" file, then that
// file, then the "urls" file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_stream.h"
#include "policy/urlblacklist.h"

namespace {

// A host as a request can name it: labels joined by single dots.
bool plain_host(std::string_view d) {
  return !d.empty() && d.front() != '.' && d.back() != '.' &&
         d.find("..") == std::string_view::npos && d.find('\0') == std::string_view::npos;
}

struct Listed {
  std::string domain;
  std::string path;  // empty: the domain is listed whole
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const size_t domains_length = in.below(65536);
  MemStream domains(in.take(domains_length));
  MemStream urls(in.rest());

  DomainTable table;
  std::vector<Listed> listed;
  const BlacklistFileRead d = blacklist_stream_read(domains.get(), [&](std::string_view line) {
    FUZZ_CHECK(line.size() <= URLBL_LINE_MAX);
    table.domain_add(line);
    listed.push_back({std::string(line), std::string()});
  });
  const BlacklistFileRead u = blacklist_stream_read(urls.get(), [&](std::string_view line) {
    std::string_view domain, path;
    url_line_split(line, domain, path);
    FUZZ_CHECK(domain.size() <= URLBL_URL_DOMAIN_MAX);
    FUZZ_CHECK(path.empty() || path.front() == '/');
    table.url_add(domain, path);
    listed.push_back({std::string(domain), std::string(path)});
  });
  FUZZ_CHECK(d.opened && u.opened);
  table.finish();
  FUZZ_CHECK(table.size() <= listed.size());

  for (const Listed& l : listed) {
    FUZZ_CHECK(table.find(l.domain) != DomainTable::npos);
    if (!plain_host(l.domain))
      continue;
    const HostSuffixes host(l.domain.c_str());
    FUZZ_CHECK(host[host.size() - 1] == l.domain);
    FUZZ_CHECK(table.lists(host, l.path.empty() ? "/" : l.path.c_str()));
  }
  return 0;
}
