/*
 * Turns a request away when a DNS zone answers for its host's domain with an address inside the
 * configured ranges. The section's constructor registers the processor, which reaches the section
 * through the global pointer and lets requests pass while that is null. The check builds the query
 * name, looks it up and compares the answer under the section's read lock, then fills in the log
 * entry once the lock is released.
 */
#include "policy/dnsbl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "config/processors.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/templates.h"
#include "engine/net/network.h"
#include "runtime/accesslog.h"
#include "runtime/compat.h"
#include "runtime/log.h"

DnsblSection* dnsbl_section = nullptr;

namespace {

// Positions of the section's options, as the definition document numbers
// them.
constexpr size_t OPT_ENABLED = 0;
constexpr size_t OPT_TEMPLATE = 1;
constexpr size_t OPT_ZONE = 2;
constexpr size_t OPT_LISTED = 3;

constexpr char DEFAULT_TEMPLATE[] = "blocked";
constexpr char FILTER_TEXT[] = "URL BlackList";
constexpr char LOG_FILTER_NAME[] = "dnsbl";
// Every page of this check goes out with this status.
constexpr int BLOCK_STATUS = 404;

// Owns an answer of net_dns.
class Answer {
 public:
  explicit Answer(HOSTENT* h) : h_(h) {}
  ~Answer() {
    if (h_ != nullptr)
      hostent_free(h_);
  }
  // A copy would free the same answer a second time.
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  explicit operator bool() const { return h_ != nullptr; }
  // Call only on an answer that tested true, since the pointer is followed unchecked.
  std::string text() const {
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, h_->addr, dotted, sizeof dotted);
    return dotted;
  }

 private:
  HOSTENT* h_;
};

}  // namespace

std::string dnsbl_domain(const std::string& host) {
  int dots = 0;
  for (size_t i = host.size(); i-- > 1;) {
    if (host[i] != '.' || ++dots < 2)
      continue;
    return i == 1 ? host : host.substr(i + 1);
  }
  return host;
}

std::string dnsbl_query(const std::string& host, const std::string& zone) {
  std::string query = dnsbl_domain(host) + "." + zone;
  if (query.size() > DNSBL_QUERY_MAX)
    query.resize(DNSBL_QUERY_MAX);
  return query;
}

// The members point into the section's own option storage, so they are read under its lock.
DnsblSection::DnsblSection()
    : Section("dnsbl", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      template_name(&globals.at(OPT_TEMPLATE).text),
      zone(&globals.at(OPT_ZONE).text),
      listed(&globals.at(OPT_LISTED).iprange) {
  processors.Add(dnsbl_reqcheck, STAGE_REQCHECK);
}

DnsblSection::~DnsblSection() {
  processors.Remove(dnsbl_reqcheck);
  // Destroying a section that is not the current one leaves the global pointer alone.
  if (dnsbl_section == this)
    dnsbl_section = nullptr;
}

int DnsblSection::check_and_block(CONNECTION_T* conn) const {
  const char* host =
      conn->header != nullptr && conn->header->host != nullptr ? conn->header->host : "";
  // Declared outside the locked block because the log entry needs it afterwards.
  std::string listed_text;
  {
    SectionReadGuard guard(*this);
    // An empty zone or range list could never block, so both are ruled out before the lookup.
    if (*enabled != 1 || (conn->bypass & BYPASS_DNSBL) != 0 || zone->empty() || listed->empty())
      return 0;
    // A zone that does not answer, answers nothing or fails lets the
    // request pass: net_dns has logged the failure.
    Answer answer(net_dns(dnsbl_query(host, *zone).c_str()));
    if (!answer)
      return 0;
    listed_text = answer.text();
    if (!listed->has(listed_text.c_str()))
      return 0;
    conn->variables["FILTER"] = FILTER_TEXT;
    conn->variables["DNSBL_IP"] = listed_text;
    // The name may point into the option's own text, so it is used before the lock is released.
    const char* name = !template_name->empty() ? template_name->c_str() : DEFAULT_TEMPLATE;
    if (template_section != nullptr)
      template_section->answer(name, conn, BLOCK_STATUS);
  }
  putlog(LOG_DNSBL, "domain %s is blacklisted", host);
  conn->logentry.filter_name = LOG_FILTER_NAME;
  conn->logentry.filtering_reason = listed_text;
  return 1;
}

int dnsbl_reqcheck(CONNECTION_T* conn, Filebuf*) {
  return dnsbl_section != nullptr ? dnsbl_section->check_and_block(conn) : 0;
}
