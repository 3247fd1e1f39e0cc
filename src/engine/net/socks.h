// The SOCKS 4 and SOCKS 5 clients: the handshakes that ask a SOCKS server,
// already connected as conn->server, to connect on to the request's host
// and port. Afterwards the socket carries the request as if it led to the
// origin directly. Nothing is logged here: the connection set-up logs a
// failed handshake and closes the socket.
#pragma once

#include <string>

struct CONNECTION_T;

// Results of the handshakes.
enum : int {
  SOCKS_CONNECTED = 1,
  SOCKS_OTHER = -1,      // SOCKS 4: an answer code it does not define
  SOCKS_FAILED = -2,     // refused, short or malformed answer, unusable input
  SOCKS_NODNS = -3,      // SOCKS 4: the request's host did not resolve
  SOCKS_IDENTITY = -4,   // SOCKS 4: the server could not confirm the user id
};

// SOCKS 5 (RFC 1928) with user name and password (RFC 1929), the
// credentials being conn->proxy_username and conn->proxy_password. The host
// is always sent as a name, for the SOCKS server to resolve. 1 or -2.
int proxy_socks5(CONNECTION_T* conn);
// SOCKS 4 with the request's host resolved here and the name of the user
// the proxy runs as for user id. 1, -1, -2, -3 or -4.
int proxy_socks4(CONNECTION_T* conn);

// The messages, from values to bytes and back, so that each can be checked
// without a server.

// The SOCKS 5 greeting: both methods offered, none and user name/password.
std::string socks5_greeting();
// The user name and password sub-negotiation; false when either is longer
// than a length byte can say.
bool socks5_auth_request(const std::string& user, const std::string& password,
                         std::string* out);
// The connect request for host (address type 3, a name) and port; false
// for an empty host, one longer than 255 bytes, or a port outside 1-65535.
bool socks5_connect_request(const std::string& host, int port, std::string* out);
// Bytes of the bound address and port after the 4-byte head of a connect
// reply, for its address type; for a name (type 3) the length byte that
// begins it is counted by the caller, who then reads this many more.
int socks5_bound_length(unsigned char address_type, unsigned char name_length);
// The SOCKS 4 connect request: version, command, port, the IPv4 address
// (4 bytes, network order), the user id and its terminating zero, the user
// id cut so that the whole request fits in SOCKS4_REQUEST_MAX bytes.
constexpr size_t SOCKS4_REQUEST_MAX = 64;
std::string socks4_request(const unsigned char address[4], int port, const std::string& userid);
// The handshake's result for the code byte (the second) of a SOCKS 4 answer.
int socks4_reply_result(unsigned char code);
// The user id sent to a SOCKS 4 server: the user named with -u, else the
// user the process runs as (empty when that has no name).
std::string socks4_userid();
