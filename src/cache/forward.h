// The forwarding section: rules that name upstream proxies (HTTP parents,
// SOCKS servers, parents reached through CONNECT), and the choice of one of
// them for a request, ranked by ICP answers or by the CARP hash.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/icp.h"
#include "config/section.h"

struct CONNECTION_T;

// Forward::icpmode
enum : int {
  ICP_MODE_NONE = 0,     // a default parent, used without asking
  ICP_MODE_PARENT = 1,
  ICP_MODE_SIBLING = 2,
};

// Bits of Forward::protocols.
enum : unsigned {
  FORWARD_PROTOCOL_HTTP = 0x1,
  FORWARD_PROTOCOL_FTP = 0x2,
  FORWARD_PROTOCOL_CONNECT = 0x4,
};

// Ranks after an ICP exchange: a sibling hit beats a parent hit, which
// beats a parent miss, which beats a default parent. 0 is never chosen.
enum : uint32_t {
  PRIORITY_DEFAULT_PARENT = 1,
  PRIORITY_PARENT_MISS = 10,
  PRIORITY_PARENT_HIT = 100,
  PRIORITY_SIBLING_HIT = 1000,
};

// Peer codes of the access log that a selection sets.
enum : int {
  PEER_CODE_FIRST_PARENT_MISS = 3,
  PEER_CODE_SIBLING_HIT = 6,
  PEER_CODE_PARENT_HIT = 9,
  PEER_CODE_DEFAULT_PARENT = 16,
  PEER_CODE_CARP = 20,  // a code without a name
};

// Seconds an ICP peer that did not answer, or a CARP member that could not
// be reached, is left alone.
constexpr time_t FORWARD_DEAD_SECONDS = 30;

// How often one request is routed again after failed CARP members: a
// member whose connect times out may have finished its rest by the time
// the others have failed too.
constexpr int FORWARD_RECHOICES_MAX = 8;

// What forward_do concluded.
enum : int {
  FORWARD_ROUTED = 0,  // the connection carries its route, direct or not
  // The request came back to this proxy through its parents and has no
  // direct route: it is to be answered with an error page.
  FORWARD_LOOP = 1,
};

// One rule of the section's subsection 0, its values copied from the entry.
struct Forward {
  explicit Forward(const Item& item);

  int enabled;
  std::string comment;
  StringList profiles;
  std::string host;  // empty: the rule ends the scan
  std::string username;
  std::string password;
  std::string domain;
  int port;  // -1: 443 for PROXY_TYPE_CONNECT, else 3128
  int icpmode;
  int icpport;
  int type;  // a PROXY_TYPE_* value other than direct
  unsigned protocols;
  // When an ICP peer last failed to answer, 0 while alive; read and written
  // only through ForwardSection::get_status and set_status.
  time_t dead = 0;

  bool uses_icp() const { return icpmode == ICP_MODE_PARENT || icpmode == ICP_MODE_SIBLING; }
  // The port to connect to, with -1 made the type's default.
  int port_get() const;
};

// One entry of the candidate list of one selection.
struct proxy_candidate {
  explicit proxy_candidate(Forward* rule) : forward(rule) {}

  // The reply's opcode, or ICP_NO_REPLY while none has come.
  int reply_opcode() const;

  int reqnum = 0;
  uint32_t priority = 0;
  // The peer's ICP reply; allocated only for candidates that are asked.
  std::unique_ptr<icp_packet> reply;
  Forward* forward;  // not owned
};

using proxy_candidates = std::vector<proxy_candidate>;

class ForwardSection : public Section {
 public:
  ForwardSection();
  // Rebuilds `forwards` from the entries, every rule alive. Runs under the
  // write lock held by the section framework.
  void update() override;
  ~ForwardSection() override;

  // Chooses the upstream proxy of the request, if any, and writes it into
  // the connection; the caller has made the connection direct. Holds the
  // section's read lock throughout, an ICP exchange included. A request
  // that already carries this proxy's mark goes to no parent or peer
  // again: FORWARD_LOOP when it cannot go direct either, else
  // FORWARD_ROUTED.
  int forward_do(CONNECTION_T* conn);
  // The connection to the CARP member chosen for conn could not be made:
  // the member rests as a silent ICP peer does, and true tells the caller
  // to choose again over the others (at most FORWARD_RECHOICES_MAX times
  // for one request). False when the route was no CARP choice. Takes the
  // read lock.
  bool route_failed(CONNECTION_T* conn);

  // The following run under the read lock that forward_do holds.
  // Ranks the candidates and picks one of the best at random; null keeps
  // the request direct.
  Forward* proxy_select(CONNECTION_T* conn, proxy_candidates& candidates);
  // Every candidate's priority becomes its CARP hash for the request URL.
  void peer_select_carp(CONNECTION_T* conn, proxy_candidates& candidates);
  // Asks the ICP candidates and ranks them by their answers (icp.cpp).
  void peer_select_icp(CONNECTION_T* conn, proxy_candidates& candidates);
  // The CARP combined hash of url and member, modulo option 2 when set.
  uint32_t carp_hash(const std::string& url, const std::string& member) const;

  // The rule's dead stamp (0 alive); dead != 0 stamps now, 0 clears it.
  // Both take the status mutex only.
  time_t get_status(const Forward& rule) const;
  void set_status(Forward& rule, int dead) const;
  // Whether the rule failed less than FORWARD_DEAD_SECONDS ago; a stamp
  // older than that is cleared.
  bool resting(Forward& rule) const;

  // Whether an enabled rule names the IPv4 address (network order) as its
  // host: only such peers are answered by the ICP responder. Takes the read
  // lock.
  bool names_peer(uint32_t address) const;

  const int* enabled;     // global option 0
  const int* carp;        // global option 1
  const uint64_t* carpmodulus;  // global option 2
  std::list<Forward> forwards;

 private:
  // The candidates of the request: the matching rules up to one with an
  // empty host.
  proxy_candidates candidates_collect(CONNECTION_T* conn, const std::string& ownname);
  // Whether an enabled ICP sibling rule names the address text. The
  // caller holds the read lock.
  bool names_sibling(const char* address) const;
  void route_set(CONNECTION_T* conn, const Forward& rule);

  mutable std::mutex status_lock;
};

// The CARP hashes, all arithmetic on 32 bits with characters taken as signed
// bytes: the URL hash, the member hash, and the two combined (modulus 0:
// none).
uint32_t carp_url_hash(const std::string& url);
uint32_t carp_member_hash(const std::string& member);
uint32_t carp_combine(uint32_t url_hash, uint32_t member_hash, uint32_t modulus);

// The name this proxy goes by among its peers: -H when given, else the
// general section's host name.
std::string forward_ownname();

// Built by config among the built-in sections; lives for the whole run.
extern ForwardSection* forward_section;
