// ICP (RFC 2186, version 3) over UDP: the packet layout, its names, and one
// datagram out or in. The query exchange of a forwarding selection is
// ForwardSection::peer_select_icp (forward.h), defined with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

constexpr uint8_t ICP_VERSION = 3;
constexpr size_t ICP_HEADER_SIZE = 20;
// Header, requester address, URL and its NUL: the smallest query with a URL.
constexpr size_t ICP_QUERY_OVERHEAD = ICP_HEADER_SIZE + 4;
constexpr size_t ICP_PACKET_SIZE = 65568;
// The most read of one datagram.
constexpr size_t ICP_DATAGRAM_MAX = 65546;
// The longest URL put into a query.
constexpr size_t ICP_URL_MAX = 65541;
// proxy_candidate's reply opcode while no reply has come.
constexpr int ICP_NO_REPLY = 255;

enum : uint8_t {
  ICP_OP_INVALID = 0,
  ICP_OP_QUERY = 1,
  ICP_OP_HIT = 2,
  ICP_OP_MISS = 3,
  ICP_OP_ERR = 4,
  ICP_OP_SECHO = 10,
  ICP_OP_DECHO = 11,
  ICP_OP_MISS_NOFETCH = 21,
  ICP_OP_DENIED = 22,
  ICP_OP_HIT_OBJ = 23,
};

// One packet as it lies on the wire, except that `length` and `reqnum` are
// kept in host order while the packet is in memory: icp_packet_receive turns
// them, icp_packet_send turns them back. The other fields stay in network
// order throughout.
struct icp_packet {
  uint8_t opcode;
  uint8_t version;
  uint16_t length;  // bytes of the message, header included
  uint32_t reqnum;
  uint32_t options;
  uint32_t option_data;
  uint32_t sender;  // IPv4 address of the sender
  uint8_t payload[ICP_PACKET_SIZE - ICP_HEADER_SIZE];
};
static_assert(sizeof(icp_packet) == ICP_PACKET_SIZE, "the header must have no padding");

// "ICP_OP_QUERY" and the like; "ICP_OP_UNKNOWN" for any other code.
const char* icp_opcode_name(int opcode);

// Sends the packet's first `length` bytes as one datagram. The bytes sent,
// or -1.
ssize_t icp_packet_send(int socket, const struct sockaddr_in* address,
                        const icp_packet* packet);
// Reads one waiting datagram without blocking into packet, with its source
// in address. The bytes read, or -1 for nothing read or a datagram that is
// not a packet (icp_packet_decode).
ssize_t icp_packet_receive(int socket, struct sockaddr_in* address, icp_packet* packet);
// Checks `received` bytes just read into packet and turns length and
// request number into host order. -1 for fewer than 20 bytes or a length
// field below 20 (both logged as too short) or above the bytes received;
// otherwise `received`.
ssize_t icp_packet_decode(icp_packet* packet, ssize_t received);

// The responder's answer to one packet from a peer, built in place over it
// (length and request number in host order, as icp_packet_receive leaves
// them): a query is answered hit or miss as `cached` says of the URL's
// cache key, anything else with ICP_OP_INVALID. False when nothing is to be
// sent back (the packet was itself ICP_OP_INVALID).
bool icp_answer(icp_packet* packet, bool (*cached)(const char* key));

// Thread entry of the ICP responder: answers peers named by forwarding
// rules on the cache section's ICP port; ends at once when that is 0.
void* icp_thread(void*);
