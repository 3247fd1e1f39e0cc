// The DNS blacklist ("dnsbl"): asks a DNS zone whether the domain of a
// requested host is listed, and blocks the request when the zone answers
// with an address inside the configured ranges. Its check runs at stage 0,
// after the URL filter and before the URL blacklist.
#pragma once

#include <string>

#include "config/fields.h"
#include "config/section.h"

struct CONNECTION_T;
class Filebuf;

// Longest name asked of the zone.
constexpr size_t DNSBL_QUERY_MAX = 1023;

// The domain of a host as the zone is asked about it: the host is scanned
// from its end towards its start, its first character not looked at; at
// the second dot met the domain is the text after that dot, unless that dot
// is the host's second character, when the domain is the whole host. A
// host with fewer dots is its own domain.
std::string dnsbl_domain(const std::string& host);
// The name looked up: the domain, a dot and the zone, cut to
// DNSBL_QUERY_MAX characters.
std::string dnsbl_query(const std::string& host, const std::string& zone);

class DnsblSection : public Section {
 public:
  DnsblSection();
  // Leaves stage 0: a processor must not outlive the options it reads.
  ~DnsblSection() override;
  // The section has no rule list.
  void update() override {}

  // 1 when the request was blocked and its page sent; 0 to go on.
  int check_and_block(CONNECTION_T* conn) const;

  const int* enabled;
  const std::string* template_name;
  const std::string* zone;
  const IpRangeList* listed;
};

extern DnsblSection* dnsbl_section;

// The stage-0 processor: the section's check_and_block; the buffer is not
// used.
int dnsbl_reqcheck(CONNECTION_T* conn, Filebuf* unused);
