#include "cache/forward.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cache/cache.h"
#include "cache/icp.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/urlcommand.h"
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

// Whether the proxy would look the request up in its own cache. Only then
// may peers be asked about theirs: the query names the URL alone, so a
// peer answers for a plain GET, and a request that neither side serves
// from its cache would be passed back and forth.
bool looked_up_in_cache(const CONNECTION_T* conn) {
  return url_command_find(conn->url_command, "fresh") == nullptr && cacheable2(conn->header);
}

// A default parent stands for "never direct" outside CARP mode: the
// selection would always pick one. ICP peers are asked, not relied on,
// and in CARP mode this proxy fetches its own share itself.
bool direct_allowed(bool carpmode, const proxy_candidates& candidates) {
  if (carpmode)
    return true;
  for (const proxy_candidate& c : candidates)
    if (!c.forward->uses_icp())
      return false;
  return true;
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

bool ForwardSection::resting(Forward& rule) const {
  const time_t dead = get_status(rule);
  if (dead == 0)
    return false;
  if (time(nullptr) < dead + FORWARD_DEAD_SECONDS)
    return true;
  set_status(rule, 0);
  return false;
}

uint32_t ForwardSection::carp_hash(const std::string& url, const std::string& member) const {
  return carp_combine(carp_url_hash(url), carp_member_hash(member),
                      static_cast<uint32_t>(*carpmodulus));
}

bool ForwardSection::names_sibling(const char* address) const {
  if (address == nullptr)
    return false;
  for (const Forward& rule : forwards)
    if (rule.enabled && rule.icpmode == ICP_MODE_SIBLING && rule.host == address)
      return true;
  return false;
}

proxy_candidates ForwardSection::candidates_collect(CONNECTION_T* conn,
                                                    const std::string& ownname) {
  proxy_candidates candidates;
  // A sibling sends what it was told is a hit here: its misses are this
  // proxy's to fetch, never to hand back to the peers that asked.
  const bool from_sibling = names_sibling(conn->ip);
  for (Forward& rule : forwards) {
    if (rule.enabled == 0)
      continue;
    if (from_sibling && rule.uses_icp())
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
  // The flag belongs to the choice made now: a request chosen again after
  // a failed member may end up with this proxy, which keeps what it fetches.
  conn->flags &= ~CONN_CARP;
  SectionReadGuard guard(*this);
  if ((conn->bypass & BYPASS_FORWARD) != 0 || *enabled == 0)
    return FORWARD_ROUTED;
  proxy_candidates candidates = candidates_collect(conn, forward_ownname());
  if (candidates.empty())
    return FORWARD_ROUTED;
  if (request_carries_mark(conn->header, proxy_mark(conn))) {
    const char* url = conn->header->url != nullptr ? conn->header->url : "";
    if (direct_allowed(*carp != 0, candidates)) {
      putlog(LOG_FORWARDING, "loop: %s came back to this proxy; fetching it directly", url);
      return FORWARD_ROUTED;
    }
    putlog(LOG_FORWARDING, "error: loop: %s came back to this proxy and may not go direct", url);
    return FORWARD_LOOP;
  }
  if (Forward* chosen = proxy_select(conn, candidates))
    route_set(conn, *chosen);
  return FORWARD_ROUTED;
}

bool ForwardSection::route_failed(CONNECTION_T* conn) {
  if ((conn->flags & CONN_CARP) == 0 || conn->proxy_host == nullptr)
    return false;
  SectionReadGuard guard(*this);
  for (Forward& rule : forwards) {
    if (rule.host != conn->proxy_host || rule.port_get() != conn->proxy_port ||
        rule.type != conn->proxy_type)
      continue;
    // Another request may have found it out a moment ago.
    if (!resting(rule)) {
      putlog(LOG_FORWARDING, "error: CARP member %s:%d failed; its requests go to the others",
             rule.host.c_str(), conn->proxy_port);
      set_status(rule, 1);
    }
    return true;
  }
  return false;
}

void ForwardSection::peer_select_carp(CONNECTION_T* conn, proxy_candidates& candidates) {
  const std::string url = conn->header->url != nullptr ? conn->header->url : "";
  // A resting member ranks below every live one and below this proxy, so
  // its URLs spread over the rest until it is tried again.
  for (proxy_candidate& c : candidates)
    c.priority = resting(*c.forward) ? 0 : carp_hash(url, c.forward->host);
}

Forward* ForwardSection::proxy_select(CONNECTION_T* conn, proxy_candidates& candidates) {
  const bool carpmode = *carp != 0;
  if (!is_connect(conn->header)) {
    if (carpmode)
      peer_select_carp(conn, candidates);
    else if (looked_up_in_cache(conn))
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
