#include "engine/http/request_profiles.h"

#include <ctime>
#include <string>

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/transfer.h"
#include "runtime/accesslog.h"
#include "runtime/compat.h"

namespace {

std::string proxy_host_name() {
  if (proxyhost[0] != '\0' || general_section == nullptr)
    return proxyhost;
  return general_section->hostname_get();
}

ProfileFacts facts_of(const CONNECTION_T* conn) {
  ProfileFacts facts;
  facts.profiles = &conn->profiles;
  // Until the access rule has granted URL commands they are only what the
  // client wrote, and must not win it a profile.
  if ((conn->access & ACCESS_URLCOMMAND) != 0)
    for (url_command_t* const* c = conn->url_command; c != nullptr && *c != nullptr; c++)
      facts.url_commands.push_back((*c)->name);
  if (const HEADER* request = conn->header) {
    facts.port = request->port;
    facts.scheme = request->proto;
    facts.host = request->host;
    facts.path = request->file;
    facts.request_raw = request->raw;
  }
  if (const HEADER* response = conn->rheader) {
    facts.has_response = true;
    facts.content_type = response->content_type;
    facts.response_raw = response->raw;
  }
  return facts;
}

}  // namespace

void profiles_update_with(ProfileSection& section, CONNECTION_T* conn) {
  ProfileFacts facts = facts_of(conn);
  time_t now = time(nullptr);
  p_localtime(now, &facts.now);
  // Asked before the profiles section's lock is taken, so that the two
  // sections' locks never nest.
  facts.proxy_host = proxy_host_name();
  std::string joined = section.apply_guarded(facts, conn->profiles);
  if (!joined.empty())
    conn->logentry.profiles = joined;
}

void profiles_update(CONNECTION_T* conn) {
  if (profile_section != nullptr)
    profiles_update_with(*profile_section, conn);
  // Another general entry may apply now.
  net_peer_waits_set(conn);
}
