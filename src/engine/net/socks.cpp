/*
 * Runs the client side of a SOCKS 4 or SOCKS 5 handshake over conn->server. Both entry points
 * reject unusable input before they send anything, then create one SocksExchange, whose single
 * deadline covers the reads that follow. SOCKS 5 takes several turns: greeting, credentials if the
 * server asks for them, connect request, reply. SOCKS 4 resolves the host first and needs one
 * request and one fixed-size answer. The message builders and code translators touch no socket,
 * and a failure comes back as a result code with the socket left open.
 */
#include "engine/net/socks.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/net/transfer.h"
#include "runtime/compat.h"

namespace {

constexpr unsigned char SOCKS5_VERSION = 0x05;
constexpr unsigned char SOCKS5_METHOD_NONE = 0x00;
constexpr unsigned char SOCKS5_METHOD_USERPASS = 0x02;
constexpr unsigned char SOCKS5_AUTH_VERSION = 0x01;
constexpr unsigned char SOCKS5_CMD_CONNECT = 0x01;
constexpr unsigned char SOCKS5_ATYP_IPV4 = 0x01;
constexpr unsigned char SOCKS5_ATYP_NAME = 0x03;
constexpr unsigned char SOCKS5_ATYP_IPV6 = 0x04;
constexpr unsigned char SOCKS5_SUCCEEDED = 0x00;
constexpr size_t SOCKS5_FIELD_MAX = 255;  // what one length byte can say

constexpr unsigned char SOCKS4_VERSION = 0x04;
constexpr unsigned char SOCKS4_CMD_CONNECT = 0x01;
constexpr size_t SOCKS4_REPLY_LENGTH = 8;
constexpr size_t SOCKS4_FIXED_LENGTH = 9;  // version to address, and the closing zero

// What each SOCKS 4 answer code means for the handshake.
struct Socks4Code {
  unsigned char code;
  int result;
};
const Socks4Code SOCKS4_CODES[] = {
    {90, SOCKS_CONNECTED},  // granted
    {91, SOCKS_FAILED},     // rejected or failed
    {92, SOCKS_IDENTITY},   // no identd reachable on the client
    {93, SOCKS_IDENTITY},   // identd and the user id disagree
};

constexpr int DEFAULT_TIMEOUT = 60;  // seconds, before the general section exists

// High byte first, as both protocols want it: port 8080 (0x1f90) becomes 0x1f, 0x90.
void port_append(std::string* out, int port) {
  out->push_back(static_cast<char>((port >> 8) & 0xff));
  out->push_back(static_cast<char>(port & 0xff));
}

// A field with its length byte in front.
void counted_append(std::string* out, const std::string& field) {
  // The cast keeps only the low eight bits, so a 256-byte field would announce length 0. Callers
  // must check SOCKS5_FIELD_MAX first.
  out->push_back(static_cast<char>(field.size()));
  out->append(field);
}

bool port_valid(int port) {
  return port > 0 && port <= 65535;
}

// The SOCKS server's exchange on conn->server. Every read waits at most the
// connect timeout in all, so that a server that falls silent part-way
// cannot hold the worker.
class SocksExchange {
 public:
  explicit SocksExchange(CONNECTION_T* conn)
      : conn_(conn),
        deadline_(time(nullptr) + (general_section != nullptr
                                       ? general_section->ctimeout_get(conn)
                                       : DEFAULT_TIMEOUT)) {}

  // net_send also flushes, so the message is on its way before the next read starts waiting for
  // the answer.
  bool send(const std::string& bytes) {
    return net_send(bytes.data(), bytes.size(), conn_, NET_SIDE_SERVER) >= 0;
  }

  // Exactly n bytes of the answer into out; false when fewer came.
  bool read(size_t n, std::vector<unsigned char>* out) {
    // Earlier contents are discarded, so a caller reusing the vector must first copy out what it
    // still needs.
    out->assign(n, 0);
    size_t got = 0;
    while (got < n) {
      // Worked out afresh on each pass: with a 60-second timeout, a server that delivers its first
      // bytes after 45 seconds leaves 15 for the rest.
      const long left = static_cast<long>(deadline_ - time(nullptr));
      if (left <= 0)
        return false;
      // Asks for no more than this message still lacks, so bytes that follow it remain for the
      // next read.
      const int r = conn_->server->Read(reinterpret_cast<char*>(out->data()) + got,
                                        static_cast<int>(n - got), static_cast<int>(left));
      if (r <= 0)
        return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  CONNECTION_T* conn_;
  time_t deadline_;
};

bool text_present(const char* s) {
  return s != nullptr && s[0] != '\0';
}

// Method 2 asks for the forwarding rule's credentials; without both there
// is nothing to send, and nothing is sent.
bool socks5_authenticate(SocksExchange* x, const CONNECTION_T* conn) {
  if (!text_present(conn->proxy_username) || !text_present(conn->proxy_password))
    return false;
  std::string request;
  // The builder fails on an overlong field before the send is reached, so no truncated credentials
  // go out.
  if (!socks5_auth_request(conn->proxy_username, conn->proxy_password, &request) ||
      !x->send(request))
    return false;
  std::vector<unsigned char> answer;
  return x->read(2, &answer) && answer[1] == SOCKS5_SUCCEEDED;
}

bool socks5_method_settle(SocksExchange* x, const CONNECTION_T* conn) {
  std::vector<unsigned char> choice;
  if (!x->send(socks5_greeting()) || !x->read(2, &choice))
    return false;
  // The server's choice is the second byte. Any value other than these two methods, such as 0xFF
  // for "none acceptable", ends the handshake as failed.
  if (choice[1] == SOCKS5_METHOD_USERPASS)
    return socks5_authenticate(x, conn);
  return choice[1] == SOCKS5_METHOD_NONE;
}

// The connect reply: its head, then the bound address and port, which are
// read only so that nothing of the reply is left for the request's answer.
bool socks5_reply_read(SocksExchange* x) {
  std::vector<unsigned char> head;
  // A refusal returns with the rest of the reply unread, so the socket cannot carry a request
  // afterwards.
  if (!x->read(4, &head) || head[1] != SOCKS5_SUCCEEDED)
    return false;
  std::vector<unsigned char> bound;
  unsigned char name_length = 0;
  // A name carries its own length byte, which has to be read before the remaining size is known:
  // length 11 means 13 more bytes, the name and the port.
  if (head[3] == SOCKS5_ATYP_NAME) {
    if (!x->read(1, &bound))
      return false;
    name_length = bound[0];
  }
  return x->read(static_cast<size_t>(socks5_bound_length(head[3], name_length)), &bound);
}

std::string effective_user_name() {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user id can give a zero return with found still null, so both are tested.
  if (getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return "";
  // pw_name points into buf; the returned string copies it before buf is destroyed.
  return found->pw_name;
}

}  // namespace

std::string socks5_greeting() {
  // Built from a list of bytes because the message contains a zero, which would end a C string
  // early. The 2 counts the methods after it.
  return std::string{static_cast<char>(SOCKS5_VERSION), 2,
                     static_cast<char>(SOCKS5_METHOD_NONE),
                     static_cast<char>(SOCKS5_METHOD_USERPASS)};
}

bool socks5_auth_request(const std::string& user, const std::string& password,
                         std::string* out) {
  if (user.size() > SOCKS5_FIELD_MAX || password.size() > SOCKS5_FIELD_MAX)
    return false;
  out->assign(1, static_cast<char>(SOCKS5_AUTH_VERSION));
  counted_append(out, user);
  counted_append(out, password);
  return true;
}

bool socks5_connect_request(const std::string& host, int port, std::string* out) {
  if (host.empty() || host.size() > SOCKS5_FIELD_MAX || !port_valid(port))
    return false;
  *out = std::string{static_cast<char>(SOCKS5_VERSION), static_cast<char>(SOCKS5_CMD_CONNECT),
                     0, static_cast<char>(SOCKS5_ATYP_NAME)};
  // For example.org and port 443 the whole request is 18 bytes: 4 fixed, 1 for the length, 11 for
  // the name, 2 for the port.
  counted_append(out, host);
  port_append(out, port);
  return true;
}

int socks5_bound_length(unsigned char address_type, unsigned char name_length) {
  switch (address_type) {
    case SOCKS5_ATYP_IPV4:
      return 4 + 2;
    case SOCKS5_ATYP_IPV6:
      return 16 + 2;
    case SOCKS5_ATYP_NAME:
      return name_length + 2;
    default:
      return 2;
  }
}

std::string socks4_request(const unsigned char address[4], int port, const std::string& userid) {
  std::string out{static_cast<char>(SOCKS4_VERSION), static_cast<char>(SOCKS4_CMD_CONNECT)};
  // Here the port comes before the address, the reverse of SOCKS 5.
  port_append(&out, port);
  // The explicit length keeps zero bytes inside an address such as 10.0.0.1.
  out.append(reinterpret_cast<const char*>(address), 4);
  // 64 less the 9 fixed bytes leaves 55 for the user id; a longer one is cut silently.
  out.append(userid.substr(0, SOCKS4_REQUEST_MAX - SOCKS4_FIXED_LENGTH));
  out.push_back('\0');
  return out;
}

int socks4_reply_result(unsigned char code) {
  for (const Socks4Code& known : SOCKS4_CODES)
    if (known.code == code)
      return known.result;
  return SOCKS_OTHER;
}

std::string socks4_userid() {
  return username[0] != '\0' ? std::string(username) : effective_user_name();
}

int proxy_socks5(CONNECTION_T* conn) {
  const HEADER* h = conn->header;
  std::string request;
  if (conn->server == nullptr || h == nullptr || h->host == nullptr ||
      !socks5_connect_request(h->host, h->port, &request))
    return SOCKS_FAILED;
  SocksExchange x(conn);
  // The order is the protocol's, and the first step that fails stops the later ones.
  if (!socks5_method_settle(&x, conn) || !x.send(request) || !socks5_reply_read(&x))
    return SOCKS_FAILED;
  return SOCKS_CONNECTED;
}

int proxy_socks4(CONNECTION_T* conn) {
  const HEADER* h = conn->header;
  if (conn->server == nullptr || h == nullptr || h->host == nullptr || !port_valid(h->port))
    return SOCKS_FAILED;
  HOSTENT* address = net_dns(h->host);
  if (address == nullptr)
    return SOCKS_NODNS;
  const std::string request = socks4_request(address->addr, h->port, socks4_userid());
  // The request already holds its own copy of the four address bytes, so the lookup result can go.
  hostent_free(address);
  // Created after the lookup, so time spent resolving the host does not shorten the wait for the
  // server.
  SocksExchange x(conn);
  std::vector<unsigned char> answer;
  if (!x.send(request) || !x.read(SOCKS4_REPLY_LENGTH, &answer))
    return SOCKS_FAILED;
  return socks4_reply_result(answer[1]);
}
