#include "cache/forward.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cache/icp.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "runtime/log.h"
#include "runtime/mem.h"

ForwardSection* forward_section = nullptr;

namespace {

enum ForwardOption : int {
  OPT_ENABLED = 0,
  OPT_CARP = 1,
  OPT_CARPMODULUS = 2,
};

enum ForwardField : int {
  F_ENABLED = 0,
  F_COMMENT = 1,
  F_PROFILES = 2,
  F_HOST = 3,
  F_USERNAME = 4,
  F_PASSWORD = 5,
  F_DOMAIN = 6,
  F_PORT = 7,
  F_ICPMODE = 8,
  F_ICPPORT = 9,
  F_TYPE = 10,
  F_PROTOCOLS = 11,
};

constexpr int DEFAULT_PORT = 3128;
constexpr int DEFAULT_CONNECT_PORT = 443;

uint32_t rotl(uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

uint32_t carp_string_hash(const std::string& s) {
  uint32_t h = 0;
  for (char c : s)
    h += rotl(h, 19) + static_cast<uint32_t>(static_cast<int8_t>(c));
  return h;
}

bool is_connect(const HEADER* request) {
  return request->type == HEADER_TYPE_CONNECT;
}

// Whether the rule's protocol mask lets the request through; schemes the
// mask has no bit for always pass.
bool protocol_allowed(const HEADER* request, unsigned mask) {
  if (is_connect(request))
    return (mask & FORWARD_PROTOCOL_CONNECT) != 0;
  const char* scheme = request->proto != nullptr ? request->proto : "";
  if (strcasecmp(scheme, "http") == 0)
    return (mask & FORWARD_PROTOCOL_HTTP) != 0;
  if (strcasecmp(scheme, "ftp") == 0)
    return (mask & FORWARD_PROTOCOL_FTP) != 0;
  return true;
}

// An HTTP parent cannot carry a request whose TLS the proxy speaks itself,
// and an ICP answer says nothing about whether a cached copy is still
// valid.
bool route_unusable(const CONNECTION_T* conn, const Forward& rule) {
  if (rule.type != PROXY_TYPE_HTTP)
    return false;
  if ((conn->flags & CONN_HTTPS) != 0)
    return true;
  return rule.uses_icp() && (conn->flags & CONN_VALIDATE) != 0;
}

void text_set(char*& target, const std::string& value) {
  free(target);
  target = value.empty() ? nullptr : xstrdup(value.c_str());
}

int peer_code(bool carpmode, const proxy_candidate& chosen) {
  if (carpmode)
    return PEER_CODE_CARP;
  switch (chosen.forward->icpmode) {
    case ICP_MODE_PARENT:
      return chosen.reply_opcode() == ICP_OP_HIT ? PEER_CODE_PARENT_HIT
                                                 : PEER_CODE_FIRST_PARENT_MISS;
    case ICP_MODE_SIBLING:
      return PEER_CODE_SIBLING_HIT;
    default:
      return PEER_CODE_DEFAULT_PARENT;
  }
}

// One of the candidates with the highest priority, counted in list order.
proxy_candidate& best_pick(proxy_candidates& candidates, uint32_t highest) {
  int count = 0;
  for (const proxy_candidate& c : candidates)
    count += c.priority == highest ? 1 : 0;
  int pick = rand() % count;
  for (proxy_candidate& c : candidates)
    if (c.priority == highest && pick-- == 0)
      return c;
  FATAL();
}

}  // namespace

// ---------------------------------------------------------------------------
// Hashes

uint32_t carp_url_hash(const std::string& url) {
  return carp_string_hash(url);
}

uint32_t carp_member_hash(const std::string& member) {
  if (member.empty())
    return 0;
  return rotl(carp_string_hash(member) * 0x62531966u, 21);
}

uint32_t carp_combine(uint32_t url_hash, uint32_t member_hash, uint32_t modulus) {
  uint32_t x = rotl((url_hash ^ member_hash) * 0x62531966u, 21);
  return modulus != 0 ? x % modulus : x;
}

std::string forward_ownname() {
  if (proxyhost[0] != '\0')
    return proxyhost;
  return general_section != nullptr ? general_section->hostname_get() : std::string();
}

// ---------------------------------------------------------------------------
// Forward and proxy_candidate

Forward::Forward(const Item& item)
    : enabled(item.fields.at(F_ENABLED).value),
      comment(item.fields.at(F_COMMENT).text),
      profiles(item.fields.at(F_PROFILES).list),
      host(item.fields.at(F_HOST).text),
      username(item.fields.at(F_USERNAME).text),
      password(item.fields.at(F_PASSWORD).text),
      domain(item.fields.at(F_DOMAIN).text),
      port(item.fields.at(F_PORT).value),
      icpmode(item.fields.at(F_ICPMODE).value),
      icpport(item.fields.at(F_ICPPORT).value),
      type(item.fields.at(F_TYPE).value),
      protocols(static_cast<unsigned>(item.fields.at(F_PROTOCOLS).value)) {}

int Forward::port_get() const {
  if (port != -1)
    return port;
  return type == PROXY_TYPE_CONNECT ? DEFAULT_CONNECT_PORT : DEFAULT_PORT;
}

int proxy_candidate::reply_opcode() const {
  return reply != nullptr ? reply->opcode : ICP_NO_REPLY;
}

// ---------------------------------------------------------------------------
// ForwardSection

ForwardSection::ForwardSection()
    : Section("forward", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      carp(&globals.at(OPT_CARP).value),
      carpmodulus(&globals.at(OPT_CARPMODULUS).uvalue) {}

ForwardSection::~ForwardSection() {
  forwards.clear();
}

void ForwardSection::update() {
  rules_rebuild(forwards, 0);
}

time_t ForwardSection::get_status(const Forward& rule) const {
  std::lock_guard<std::mutex> guard(status_lock);
  return rule.dead;
}

void ForwardSection::set_status(Forward& rule, int dead) const {
  std::lock_guard<std::mutex> guard(status_lock);
  rule.dead = dead != 0 ? time(nullptr) : 0;
}

uint32_t ForwardSection::carp_hash(const std::string& url, const std::string& member) const {
  return carp_combine(carp_url_hash(url), carp_member_hash(member),
                      static_cast<uint32_t>(*carpmodulus));
}

proxy_candidates ForwardSection::candidates_collect(CONNECTION_T* conn,
                                                    const std::string& ownname) {
  proxy_candidates candidates;
  for (Forward& rule : forwards) {
    if (rule.enabled == 0)
      continue;
    // An empty host is never this proxy: it is the rule that ends the scan.
    if (!rule.host.empty() && rule.host == ownname)
      continue;
    if (!protocol_allowed(conn->header, rule.protocols) ||
        !profile_find(conn->profiles, rule.profiles))
      continue;
    if (rule.host.empty())
      break;
    if (route_unusable(conn, rule))
      continue;
    candidates.emplace_back(&rule);
  }
  return candidates;
}

void ForwardSection::route_set(CONNECTION_T* conn, const Forward& rule) {
  conn->proxy_type = rule.type;
  text_set(conn->proxy_host, rule.host);
  // Credentials of an earlier choice must never reach this parent.
  text_set(conn->proxy_username, rule.username);
  text_set(conn->proxy_password, rule.password);
  text_set(conn->proxy_domain, rule.domain);
  conn->proxy_port = rule.port_get();
  putlog(LOG_FORWARDING, "forwarding to %s:%d", conn->proxy_host, conn->proxy_port);
}

bool ForwardSection::names_peer(uint32_t address) const {
  SectionReadGuard guard(*this);
  for (const Forward& rule : forwards) {
    in_addr named{};
    if (rule.enabled && inet_pton(AF_INET, rule.host.c_str(), &named) == 1 &&
        named.s_addr == address)
      return true;
  }
  return false;
}

int ForwardSection::forward_do(CONNECTION_T* conn) {
  ASSERT(conn->header != nullptr);
  SectionReadGuard guard(*this);
  if ((conn->bypass & BYPASS_FORWARD) != 0 || *enabled == 0)
    return 0;
  proxy_candidates candidates = candidates_collect(conn, forward_ownname());
  if (candidates.empty())
    return 0;
  if (Forward* chosen = proxy_select(conn, candidates))
    route_set(conn, *chosen);
  return 0;
}

void ForwardSection::peer_select_carp(CONNECTION_T* conn, proxy_candidates& candidates) {
  const std::string url = conn->header->url != nullptr ? conn->header->url : "";
  for (proxy_candidate& c : candidates)
    c.priority = carp_hash(url, c.forward->host);
}

Forward* ForwardSection::proxy_select(CONNECTION_T* conn, proxy_candidates& candidates) {
  const bool carpmode = *carp != 0;
  if (!is_connect(conn->header)) {
    if (carpmode)
      peer_select_carp(conn, candidates);
    else
      peer_select_icp(conn, candidates);
  }
  uint32_t highest = 0;
  for (proxy_candidate& c : candidates) {
    if (!carpmode && !c.forward->uses_icp())
      c.priority = PRIORITY_DEFAULT_PARENT;
    if (c.priority > highest)
      highest = c.priority;
  }
  if (carpmode) {
    const std::string url = conn->header->url != nullptr ? conn->header->url : "";
    // This proxy is a member of the array too: when its own hash wins it
    // fetches the object itself, and may keep it.
    if (carp_hash(url, forward_ownname()) >= highest)
      return nullptr;
    conn->flags |= CONN_CARP;
  } else if (highest == 0) {
    return nullptr;
  }
  putlog(LOG_DEBUG, "forwarding: highest peer priority: %u", highest);
  proxy_candidate& chosen = best_pick(candidates, highest);
  conn->logentry.set_peercode(peer_code(carpmode, chosen));
  return chosen.forward;
}
