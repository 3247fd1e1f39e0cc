#include "cache/icp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cache/cache.h"
#include "cache/forward.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "runtime/compat.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/syscalls.h"
#include "runtime/url.h"

namespace {

struct OpcodeName {
  int opcode;
  const char* name;
};

constexpr OpcodeName OPCODE_NAMES[] = {
    {ICP_OP_INVALID, "ICP_OP_INVALID"}, {ICP_OP_QUERY, "ICP_OP_QUERY"},
    {ICP_OP_HIT, "ICP_OP_HIT"},         {ICP_OP_MISS, "ICP_OP_MISS"},
    {ICP_OP_ERR, "ICP_OP_ERR"},         {ICP_OP_SECHO, "ICP_OP_SECHO"},
    {ICP_OP_DECHO, "ICP_OP_DECHO"},     {ICP_OP_MISS_NOFETCH, "ICP_OP_MISS_NOFETCH"},
    {ICP_OP_DENIED, "ICP_OP_DENIED"},   {ICP_OP_HIT_OBJ, "ICP_OP_HIT_OBJ"},
};

// The header with length and request number in network order.
icp_packet* wire_header(const icp_packet* packet, unsigned char (&out)[ICP_HEADER_SIZE]) {
  memcpy(out, packet, ICP_HEADER_SIZE);
  auto* header = reinterpret_cast<icp_packet*>(out);
  header->length = htons(packet->length);
  header->reqnum = htonl(packet->reqnum);
  return header;
}

}  // namespace

const char* icp_opcode_name(int opcode) {
  for (const OpcodeName& entry : OPCODE_NAMES)
    if (entry.opcode == opcode)
      return entry.name;
  return "ICP_OP_UNKNOWN";
}

ssize_t icp_packet_send(int socket, const struct sockaddr_in* address,
                        const icp_packet* packet) {
  // The 16-bit length cannot name more than the record holds.
  static_assert(UINT16_MAX <= ICP_PACKET_SIZE, "a packet's length must fit its record");
  if (packet->length < ICP_HEADER_SIZE)
    return -1;
  unsigned char header[ICP_HEADER_SIZE];
  wire_header(packet, header);
  iovec parts[2] = {
      {header, ICP_HEADER_SIZE},
      {const_cast<uint8_t*>(packet->payload), packet->length - ICP_HEADER_SIZE},
  };
  msghdr message{};
  message.msg_name = const_cast<sockaddr_in*>(address);
  message.msg_namelen = sizeof *address;
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return sendmsg(socket, &message, MSG_NOSIGNAL);
}

ssize_t icp_packet_decode(icp_packet* packet, ssize_t received) {
  if (received < static_cast<ssize_t>(ICP_HEADER_SIZE) ||
      ntohs(packet->length) < ICP_HEADER_SIZE) {
    putlog(LOG_ICP, "error: ICP packet too short");
    return -1;
  }
  if (ntohs(packet->length) > received)
    return -1;
  packet->length = ntohs(packet->length);
  packet->reqnum = ntohl(packet->reqnum);
  return received;
}

ssize_t icp_packet_receive(int socket, struct sockaddr_in* address, icp_packet* packet) {
  socklen_t length = sizeof *address;
  ssize_t received = recvfrom(socket, packet, ICP_DATAGRAM_MAX, MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(address), &length);
  if (received < 0)
    return -1;
  return icp_packet_decode(packet, received);
}

// ---------------------------------------------------------------------------
// The query exchange of one selection

namespace {

// The IPv4 address of a dotted text in network order; 0 for none.
uint32_t address_of(const char* text) {
  in_addr address{};
  if (text == nullptr || inet_pton(AF_INET, text, &address) != 1)
    return 0;
  return address.s_addr;
}

// A URL on its scheme's default port is asked without the port, as peers
// index it.
std::string query_url(const HEADER* request) {
  const char* proto = request->proto != nullptr ? request->proto : "";
  std::string url;
  if (request->port == protocol_port(proto))
    url = std::string(proto) + "://" + (request->host != nullptr ? request->host : "") +
          (request->file != nullptr ? request->file : "");
  else
    url = request->url != nullptr ? request->url : "";
  if (url.size() > ICP_URL_MAX)
    url.resize(ICP_URL_MAX);
  return url;
}

void query_build(icp_packet& query, const CONNECTION_T* conn) {
  const std::string url = query_url(conn->header);
  query.opcode = ICP_OP_QUERY;
  query.version = ICP_VERSION;
  query.length = static_cast<uint16_t>(ICP_QUERY_OVERHEAD + url.size() + 1);
  query.reqnum = 0;
  query.options = 0;
  query.option_data = 0;
  query.sender = address_of(conn->interface);
  const uint32_t requester = address_of(conn->ip);
  memcpy(query.payload, &requester, sizeof requester);
  memcpy(query.payload + sizeof requester, url.c_str(), url.size() + 1);
}

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket() { close_now(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Creates and binds the socket unless it is open already.
  bool ready() {
    if (fd_ >= 0)
      return true;
    fd_ = s_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0)
      return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      close_now();
      return false;
    }
    return true;
  }
  void close_now() {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

class IcpExchange {
 public:
  IcpExchange(const ForwardSection& section, CONNECTION_T* conn, proxy_candidates& candidates)
      : section_(section),
        candidates_(candidates),
        asked_(candidates.size(), false),
        skipped_(candidates.size(), false),
        peers_(candidates.size()),
        query_(std::make_unique<icp_packet>()) {
    query_build(*query_, conn);
  }

  void run(int timeout_ms) {
    for (size_t k = 0; k < candidates_.size(); k++)
      if (candidates_[k].forward->uses_icp())
        ask(k);
    wait(timeout_ms);
    socket_.close_now();
    rank();
  }

 private:
  void ask(size_t k) {
    proxy_candidate& c = candidates_[k];
    Forward& rule = *c.forward;
    // A peer that failed to answer lately is left alone for a while.
    if (section_.resting(rule)) {
      skipped_[k] = true;
      return;
    }
    c.reply.reset();
    if (!socket_.ready())
      return;
    c.reqnum = rand();
    query_->reqnum = static_cast<uint32_t>(c.reqnum);
    sockaddr_in& peer = peers_[k];
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(rule.icpport));
    // ICP peers are named by address; a rule naming a host some other way
    // cannot be asked and counts as silent.
    if (inet_pton(AF_INET, rule.host.c_str(), &peer.sin_addr) != 1)
      return;
    if (icp_packet_send(socket_.fd(), &peer, query_.get()) < 0)
      return;
    asked_[k] = true;
    outstanding_++;
  }

  void wait(int timeout_ms) {
    if (outstanding_ == 0)
      return;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    auto reply = std::make_unique<icp_packet>();
    while (outstanding_ > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0)
        return;
      pollfd p{socket_.fd(), POLLIN, 0};
      const int ready = p_poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        return;
      sockaddr_in from{};
      const ssize_t n = icp_packet_receive(socket_.fd(), &from, reply.get());
      if (n < 0) {
        putlog(LOG_ICP, "error: failed to receive ICP packet");
        continue;
      }
      char address[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
      putlog(LOG_ICP, "response opcode from %s:%d: %s", address, ntohs(from.sin_port),
             icp_opcode_name(reply->opcode));
      take(*reply, n, from);
    }
  }

  // A reply belongs to the asked candidate still waiting whose request
  // number it carries and whose peer sent it: anybody else able to send us
  // a datagram must not steer the choice of parent, and a repeated answer
  // must not stand in for a peer that stayed silent.
  void take(const icp_packet& reply, ssize_t n, const sockaddr_in& from) {
    for (size_t k = 0; k < candidates_.size(); k++) {
      proxy_candidate& c = candidates_[k];
      if (!asked_[k] || c.reply != nullptr ||
          static_cast<uint32_t>(c.reqnum) != reply.reqnum || !same_peer(peers_[k], from))
        continue;
      c.reply = std::make_unique<icp_packet>();
      memcpy(c.reply.get(), &reply, static_cast<size_t>(n));
      outstanding_--;
      return;
    }
    putlog(LOG_ICP, "error: received unknown ICP response number");
  }

  void rank() {
    for (size_t k = 0; k < candidates_.size(); k++) {
      proxy_candidate& c = candidates_[k];
      if (!c.forward->uses_icp() || skipped_[k])
        continue;
      if (c.reply == nullptr) {
        putlog(LOG_FORWARDING, "error: no ICP response received from %s",
               c.forward->host.c_str());
        section_.set_status(*c.forward, 1);
        continue;
      }
      c.priority = priority_of(c.forward->icpmode, c.reply->opcode);
    }
  }

  static uint32_t priority_of(int icpmode, int opcode) {
    if (icpmode == ICP_MODE_SIBLING)
      return opcode == ICP_OP_HIT ? PRIORITY_SIBLING_HIT : 0u;
    if (opcode == ICP_OP_HIT)
      return PRIORITY_PARENT_HIT;
    return opcode == ICP_OP_MISS ? PRIORITY_PARENT_MISS : 0u;
  }

  const ForwardSection& section_;
  proxy_candidates& candidates_;
  std::vector<bool> asked_;
  std::vector<bool> skipped_;  // resting after a silence: neither asked nor stamped
  std::vector<sockaddr_in> peers_;
  std::unique_ptr<icp_packet> query_;
  UdpSocket socket_;
  int outstanding_ = 0;
};

}  // namespace

void ForwardSection::peer_select_icp(CONNECTION_T* conn, proxy_candidates& candidates) {
  if (std::none_of(candidates.begin(), candidates.end(),
                   [](const proxy_candidate& c) { return c.forward->uses_icp(); }))
    return;
  const int timeout = cache_section != nullptr ? cache_section->icptimeout_get() : 0;
  IcpExchange(*this, conn, candidates).run(timeout);
}

// ---------------------------------------------------------------------------
// The responder

namespace {

// An answer with no payload: the header as received, the opcode replaced.
void answer_invalid(icp_packet* packet) {
  packet->opcode = ICP_OP_INVALID;
  packet->length = ICP_HEADER_SIZE;
}

// The URL of a query: after the requester's address, up to a NUL that lies
// within the packet. Null for a query without one.
const char* query_url_of(const icp_packet* packet) {
  if (packet->length <= ICP_QUERY_OVERHEAD)
    return nullptr;
  const char* url = reinterpret_cast<const char*>(packet->payload) + 4;
  const size_t room = packet->length - ICP_QUERY_OVERHEAD;
  return memchr(url, '\0', room) != nullptr ? url : nullptr;
}

bool answer_query(icp_packet* packet, bool (*cached)(const char* key)) {
  const char* url = query_url_of(packet);
  if (url == nullptr) {
    answer_invalid(packet);
    putlog(LOG_ICP, "error: received ICP QUERY with no payload");
    return true;
  }
  URL* parsed = url_parse(url);
  if (parsed == nullptr) {
    answer_invalid(packet);
    putlog(LOG_ICP, "error: received invalid URL in query");
    return true;
  }
  // Peers ask without the default port; the index keys always carry it.
  char* key = url_create(parsed);
  url_free(parsed);
  const bool hit = cached(key);
  putlog(LOG_ICP, hit ? "hit: %s" : "miss: %s", key);
  free(key);
  packet->opcode = hit ? ICP_OP_HIT : ICP_OP_MISS;
  // The URL as received follows the header; the requester's address goes.
  const size_t url_bytes = packet->length - ICP_QUERY_OVERHEAD;
  memmove(packet->payload, packet->payload + 4, url_bytes);
  packet->length = static_cast<uint16_t>(packet->length - 4);
  return true;
}

// A hit sends the peer's request here: it must be one this proxy answers
// from its cache, or the request comes back to the peer as a miss of ours.
bool served_from_cache(const char* key) {
  return cache_section != nullptr && cache_section->serves_plain_get(key);
}

int responder_socket(int port) {
  int fd = s_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return -1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Only peers that a forwarding rule names may learn what this cache holds:
// anybody else able to reach the port gets no answer at all, so that it can
// neither probe the cache nor make us send datagrams to a forged address.
bool peer_admitted(const sockaddr_in& from) {
  if (forward_section != nullptr && forward_section->names_peer(from.sin_addr.s_addr))
    return true;
  global.stats.Increment("network", "ICP queries refused");
  return false;
}

}  // namespace

bool icp_answer(icp_packet* packet, bool (*cached)(const char* key)) {
  if (packet->opcode == ICP_OP_QUERY)
    return answer_query(packet, cached);
  if (packet->opcode == ICP_OP_INVALID)
    return false;
  putlog(LOG_ICP, "error: unhandled ICP opcode: %s", icp_opcode_name(packet->opcode));
  answer_invalid(packet);
  return true;
}

void* icp_thread(void*) {
  const int port = cache_section != nullptr ? cache_section->icpport_get() : 0;
  if (port == 0)
    return nullptr;
  const int fd = responder_socket(port);
  if (fd < 0) {
    putlog(LOG_ERROR, "ICP: failed to start ICP thread");
    return nullptr;
  }
  putlog(LOG_ICP, "network: listening on port *:%d", port);
  auto packet = std::make_unique<icp_packet>();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (p_poll(&p, 1, -1) <= 0)
      continue;
    sockaddr_in from{};
    if (icp_packet_receive(fd, &from, packet.get()) < 0)
      continue;
    if (!peer_admitted(from))
      continue;
    if (icp_answer(packet.get(), served_from_cache))
      icp_packet_send(fd, &from, packet.get());
  }
}
