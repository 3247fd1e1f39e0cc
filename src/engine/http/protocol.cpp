#include "engine/http/protocol.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <ntlm.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/proto_http.h"
#include "engine/http/templates.h"
#include "engine/net/connect.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/net/socks.h"
#include "engine/net/transfer.h"
#include "runtime/accesslog.h"
#include "runtime/base64.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/strings.h"

namespace {

// libntlm keeps state that is not safe for concurrent callers.
std::mutex ntlm_mutex;

// NTLM negotiate flags: how the texts of a message are encoded.
constexpr uint32_t NTLM_FLAG_UNICODE = 0x1;
constexpr uint32_t NTLM_FLAG_OEM = 0x2;

constexpr int NTLM_CHALLENGE_TIMEOUT = 1;  // seconds a parent has to send its challenge
constexpr int DEFAULT_TIMEOUT = 60;        // seconds, before the general section exists

// One way to the server. Every route connects first (to the parent or SOCKS
// server, or to the request's host) and may then run a handshake over the
// new socket; the log line names the step that failed.
struct RouteStep {
  int type;
  bool via_peer;  // connect to the parent or SOCKS server, not the request's host
  int (*handshake)(CONNECTION_T*);  // 1 on success; null: none needed
  bool handshake_required;          // a missing handshake fails the route
  const char* connect_failure;      // logged when the connect fails
  const char* handshake_failure;    // logged when the handshake fails
};

const RouteStep ROUTES[] = {
    {PROXY_TYPE_HTTP, true, nullptr, false, "network: connection to proxy server failed", nullptr},
    {PROXY_TYPE_SOCKS4, true, proxy_socks4, true, nullptr,
     "network: connection to socks4 server failed"},
    {PROXY_TYPE_SOCKS5, true, proxy_socks5, true, nullptr,
     "network: connection to socks5 server failed"},
    {PROXY_TYPE_CONNECT, true, proxy_connect, true, nullptr,
     "network: connection to proxy failed"},
};
const RouteStep DIRECT_ROUTE = {PROXY_TYPE_DIRECT, false, nullptr, false, nullptr, nullptr};

const RouteStep& route_step(int type) {
  for (const RouteStep& step : ROUTES)
    if (step.type == type)
      return step;
  return DIRECT_ROUTE;
}


int general_timeout(const CONNECTION_T* conn) {
  return general_section != nullptr ? general_section->timeout_get(conn) : DEFAULT_TIMEOUT;
}

int connect_timeout(const CONNECTION_T* conn) {
  return general_section != nullptr ? general_section->ctimeout_get(conn) : DEFAULT_TIMEOUT;
}

in_addr source_address(CONNECTION_T* conn) {
  if (network_section != nullptr)
    return network_section->interface_select(conn);
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  return any;
}

void server_drop(CONNECTION_T* conn) {
  delete conn->server;
  conn->server = nullptr;
}

void replace_text(char*& member, const char* value) {
  free(member);
  member = value != nullptr ? xstrdup_checked(value) : nullptr;
}

// "SCHEME base64(bytes)", allocated.
char* base64_value(const char* scheme, const unsigned char* bytes, int length) {
  std::string encoded(4 * ((static_cast<size_t>(length) + 2) / 3) + 1, '\0');
  to64frombits(reinterpret_cast<unsigned char*>(&encoded[0]), bytes, length);
  std::string value = std::string(scheme) + " " + encoded.c_str();
  return xstrdup_checked(value.c_str());
}

// Writes the request to the parent with conn->proxy_authorization set to
// `value` (owned; freed afterwards), so that the credentials exist only
// while this one header is written.
void send_with_proxy_authorization(CONNECTION_T* conn, char* value) {
  free(conn->proxy_authorization);
  conn->proxy_authorization = value;
  header_send(conn->header, conn, 1, HEADER_KIND_PARENT);
  free(conn->proxy_authorization);
  conn->proxy_authorization = nullptr;
}

void log_peer(CONNECTION_T* conn) {
  const HEADER* h = conn->header;
  switch (conn->proxy_type) {
    case PROXY_TYPE_HTTP:
    case PROXY_TYPE_SOCKS4:
    case PROXY_TYPE_CONNECT:
      conn->logentry.peer = conn->proxy_host != nullptr ? conn->proxy_host : "";
      break;
    default:
      conn->logentry.set_peercode(PEER_CODE_DIRECT);
      conn->logentry.peer = h->host;
  }
}

// A request with a body must be able to send it again should a pooled
// connection prove dead, and a tunnel is no request at all: neither takes
// a pooled connection.
bool pool_eligible(const CONNECTION_T* conn) {
  const HEADER* h = conn->header;
  return global.serverpool != nullptr && h->type != HEADER_TYPE_CONNECT &&
         (h->flags & HEADER_FLAG_LENGTH) == 0 && h->chunked == 0;
}

// Bytes on an idle connection answer none of our requests: the rest of an
// answer longer than it said, or something sent unasked. Sent on, the next
// request would take them for its own answer. A closed connection shows
// no bytes and is left to the resend that a dead one gets, except on a
// route to a CARP member (`closed_counts`): there the resend would find
// the member gone only after the request went out, too late for
// forwarding to hand it to another member.
bool idle_unusable(const Socket* s, bool closed_counts) {
  if (s->in_len > 0)
    return true;
  char byte;
  const ssize_t peeked = recv(s->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (closed_counts &&
      (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)))
    return true;
  // Under TLS the descriptor also carries records of the protocol's own
  // (session tickets, a close notice), which are no answer at all.
  if (s->tls)
    return s->ssl != nullptr && SSL_pending(s->ssl) > 0;
  return peeked > 0;
}

Socket* pool_find_clean(const CONNECTION_T* conn) {
  const HEADER* h = conn->header;
  for (;;) {
    Socket* s = global.serverpool->Find(h->proto, protocol_pool_host(conn),
                                        protocol_pool_port(conn), h->username, h->password,
                                        (conn->flags & CONN_SSL) != 0, protocol_route(conn));
    if (s == nullptr || !idle_unusable(s, (conn->flags & CONN_CARP) != 0))
      return s;
    putlog(LOG_DEBUG, "Connection Pool: dropped a connection with unread input");
    delete s;
  }
}

bool pool_take(CONNECTION_T* conn) {
  Socket* s = pool_find_clean(conn);
  if (s == nullptr)
    return false;
  conn->flags |= CONN_REUSED;
  conn->keepalive_server = 1;
  conn->server = s;
  net_peer_waits_set(conn);
  return true;
}

// Connects along the route; 0 or a negative code of net_connect, or -1
// after a failed handshake.
int route_open(CONNECTION_T* conn) {
  const HEADER* h = conn->header;
  const RouteStep& step = route_step(conn->proxy_type);
  const char* host = h->host;
  int port = h->port;
  if (step.via_peer) {
    host = step.type == PROXY_TYPE_HTTP ? protocol_pool_host(conn) : conn->proxy_host;
    port = step.type == PROXY_TYPE_HTTP ? protocol_pool_port(conn) : conn->proxy_port;
  }
  const int fd = net_connect(host, port, source_address(conn), connect_timeout(conn));
  if (fd < 0) {
    if (step.connect_failure != nullptr)
      putlog(LOG_ERROR, "%s", step.connect_failure);
    return fd;
  }
  conn->server = new Socket(fd);
  net_peer_waits_set(conn);
  if (step.handshake == nullptr && !step.handshake_required)
    return 0;
  if (step.handshake == nullptr || step.handshake(conn) != 1) {
    putlog(LOG_ERROR, "%s", step.handshake_failure);
    server_drop(conn);
    return NET_BADARGS;
  }
  return 0;
}

// Saved request state while the NTLM handshake sends its messages as a
// plain GET without a body.
struct RequestSnapshot {
  explicit RequestSnapshot(CONNECTION_T* c)
      : conn(c),
        keepalive_server(c->keepalive_server),
        method(c->header->method),
        content_length(c->header->content_length),
        chunked(c->header->chunked),
        flags(c->header->flags) {}
  void restore() {
    HEADER* h = conn->header;
    conn->keepalive_server = keepalive_server;
    if (h->method != method) {
      free(h->method);
      h->method = method;
    }
    h->content_length = content_length;
    h->chunked = chunked;
    h->flags = flags;
  }
  CONNECTION_T* conn;
  int keepalive_server;
  char* method;  // the request's own text, put back by restore
  uint64_t content_length;
  int chunked;
  unsigned flags;
};

char* header_get_retrying(CONNECTION_T* conn, int timeout, bool answer_client);

// Reads the parent's answer to the negotiate message; it replaces
// conn->rheader when it parses, and *answered tells whether it did. The
// text after "NTLM " or null.
const char* ntlm_challenge_read(CONNECTION_T* conn, bool* answered) {
  char* block = header_get_retrying(conn, NTLM_CHALLENGE_TIMEOUT, false);
  HEADER* answer = block != nullptr ? http_header_parse_response(block) : nullptr;
  free(block);
  *answered = answer != nullptr;
  if (answer == nullptr)
    return nullptr;
  http_header_free(conn->rheader);
  conn->rheader = answer;
  const char* offer = answer->proxy_authenticate;
  if (offer == nullptr || strncasecmp(offer, "NTLM ", 5) != 0)
    return nullptr;
  return offer + 5;
}

// The parent never answered the negotiate message: its first 407 goes to
// the client, but that body was already read and dropped, and the
// connection is in no state to be used again.
void ntlm_unanswered(CONNECTION_T* conn) {
  conn->keepalive_server = 0;
  HEADER* first = conn->rheader;
  if (first == nullptr)
    return;
  first->chunked = 0;
  first->flags |= HEADER_FLAG_LENGTH;
  first->content_length = 0;
}

}  // namespace

ServerRoute protocol_route(const CONNECTION_T* conn) {
  ServerRoute route;
  if (conn->proxy_type < PROXY_TYPE_HTTP || conn->proxy_type >= PROXY_TYPE_DIRECT)
    return route;
  route.type = conn->proxy_type;
  route.host = conn->proxy_host != nullptr ? conn->proxy_host : "";
  route.port = conn->proxy_port;
  route.username = conn->proxy_username != nullptr ? conn->proxy_username : "";
  route.password = conn->proxy_password != nullptr ? conn->proxy_password : "";
  route.domain = conn->proxy_domain != nullptr ? conn->proxy_domain : "";
  return route;
}

const char* protocol_pool_host(const CONNECTION_T* conn) {
  if (conn->proxy_type == PROXY_TYPE_HTTP && conn->proxy_host != nullptr)
    return conn->proxy_host;
  return conn->header->host;
}

int protocol_pool_port(const CONNECTION_T* conn) {
  if (conn->proxy_type == PROXY_TYPE_HTTP && conn->proxy_host != nullptr)
    return conn->proxy_port;
  return conn->header->port;
}

void protocol_server_release(CONNECTION_T* conn, bool credentials) {
  if (conn->server == nullptr)
    return;
  const HEADER* h = conn->header;
  // A server that stopped taking our bytes is never offered again.
  if (conn->keepalive_server == 1 && !conn->server->Lost() && global.serverpool != nullptr &&
      h != nullptr && h->proto != nullptr && protocol_pool_host(conn) != nullptr) {
    global.serverpool->Add(conn->server, h->proto, protocol_pool_host(conn),
                           protocol_pool_port(conn), credentials ? h->username : nullptr,
                           credentials ? h->password : nullptr, (conn->flags & CONN_SSL) != 0,
                           protocol_route(conn));
  } else {
    delete conn->server;
  }
  conn->server = nullptr;
}

int protocol_start(CONNECTION_T* conn) {
  conn->keepalive_server = 0;
  conn->flags &= ~CONN_REUSED;
  const HEADER* h = conn->header;
  if (h == nullptr || h->host == nullptr || h->proto == nullptr)
    return NET_BADARGS;
  log_peer(conn);
  if (pool_eligible(conn) && pool_take(conn))
    return conn->server->fd;

  const int opened = route_open(conn);
  if (opened < 0)
    return opened;
  if ((conn->flags & CONN_SSL) != 0 && !conn->server->Encrypt(1, h->host)) {
    server_drop(conn);
    return NET_BADARGS;
  }
  return conn->server->fd;
}

int protocol_reconnect(CONNECTION_T* conn) {
  server_drop(conn);
  if (conn->client != nullptr)
    conn->client->Flush();
  return protocol_start(conn);
}

namespace {

// Pages towards the client, or none while an answer is only being probed
// for (the parent's NTLM challenge), so that a failure there never leaves
// the client with a page and the parent's answer behind it.
void page_send_if(bool answer_client, CONNECTION_T* conn, const char* name, int status) {
  if (answer_client)
    template_page_send(conn, name, status);
}

// A server that sent an oversized or malformed header block is alive and
// answered: sending the request again would only get the same answer.
bool answered_badly(CONNECTION_T* conn, header_status status, bool answer_client) {
  // A header cut short is bad too: acting on it would pass on (and cache)
  // an answer the server never finished.
  if (status != HEADER_TOO_LARGE && status != HEADER_BAD_LINE && status != HEADER_CUT)
    return false;
  putlog(LOG_ERROR, "Bad response from server");
  page_send_if(answer_client, conn, "badresponse", 400);
  return true;
}

char* header_get_retrying(CONNECTION_T* conn, int timeout, bool answer_client) {
  header_status status = HEADER_OK;
  char* block = header_get(conn, 1, timeout, &status);
  if (block != nullptr)
    return block;
  if (answered_badly(conn, status, answer_client))
    return nullptr;
  if (conn->keepalive_server != 1 && (conn->flags & CONN_PROXYAUTH) == 0) {
    page_send_if(answer_client, conn, "noconnect", 503);
    return nullptr;
  }
  if ((conn->flags & CONN_DIRECTPOST) != 0) {
    putlog(LOG_WARNING, "request: server dropped connection during direct POST");
    conn->keepalive_client = 0;
    return nullptr;
  }
  // Every pooled connection that fails here is deleted, so the loop ends
  // at the latest with a new connection.
  for (;;) {
    const int code = protocol_reconnect(conn);
    if (code < 0) {
      page_send_if(answer_client, conn, error_to_template(code), 503);
      return nullptr;
    }
    const int kind = conn->proxy_type == PROXY_TYPE_HTTP ? HEADER_KIND_PARENT : HEADER_KIND_ORIGIN;
    header_send(conn->header, conn, 1, kind);
    if ((conn->header->flags & HEADER_FLAG_LENGTH) != 0 && conn->postbody != nullptr)
      net_filebuf_send(conn->postbody, conn, NET_SIDE_SERVER);
    block = header_get(conn, 1, timeout, &status);
    if (block != nullptr)
      return block;
    if (answered_badly(conn, status, answer_client))
      return nullptr;
    if (conn->keepalive_server != 1) {
      page_send_if(answer_client, conn, "noconnect", 503);
      return nullptr;
    }
  }
}

}  // namespace

char* header_get_reconnect(CONNECTION_T* conn, int timeout) {
  char* block = header_get_retrying(conn, timeout, true);
  // A connection that gave no usable header may still hold part of one:
  // it is never pooled.
  if (block == nullptr)
    conn->keepalive_server = 0;
  return block;
}

int proxy_authenticate(CONNECTION_T* conn) {
  const char* offer = conn->rheader != nullptr ? conn->rheader->proxy_authenticate : nullptr;
  if (offer == nullptr)
    return 0;
  if (strcasecmp(offer, "NTLM") == 0)
    return send_ntlm_response(conn);
  if (strncasecmp(offer, "Basic", 5) == 0)
    return send_basic_response(conn);
  return 0;
}

char* basic_credentials(const char* user, const char* password) {
  std::string pair = std::string(user != nullptr ? user : "") + ":" +
                     (password != nullptr ? password : "");
  return base64_value("Basic", reinterpret_cast<const unsigned char*>(pair.data()),
                      static_cast<int>(pair.size()));
}

int send_basic_response(CONNECTION_T* conn) {
  http_transfer_discard(conn, NET_SIDE_SERVER);
  send_with_proxy_authorization(conn,
                                basic_credentials(conn->proxy_username, conn->proxy_password));
  return 1;
}

char* ntlm_negotiate_value(const char* user, const char* domain) {
  tSmbNtlmAuthRequest request;
  memset(&request, 0, sizeof request);
  {
    std::lock_guard<std::mutex> lock(ntlm_mutex);
    buildSmbNtlmAuthRequest(&request, user != nullptr ? user : "",
                            domain != nullptr ? domain : "");
  }
  return base64_value("NTLM", reinterpret_cast<const unsigned char*>(&request),
                      static_cast<int>(SmbLength(&request)));
}

char* ntlm_authenticate_value(const char* challenge_b64, const char* user, const char* password) {
  tSmbNtlmAuthChallenge challenge;
  memset(&challenge, 0, sizeof challenge);
  if (from64tobits(reinterpret_cast<char*>(&challenge), challenge_b64, sizeof challenge) < 0)
    return nullptr;
  tSmbNtlmAuthResponse response;
  memset(&response, 0, sizeof response);
  {
    std::lock_guard<std::mutex> lock(ntlm_mutex);
    buildSmbNtlmAuthResponse(&challenge, &response, user != nullptr ? user : "",
                             password != nullptr ? password : "");
  }
  // The library writes the names in Unicode but copies the challenge's
  // flags, which may announce OEM text: a parent would then read "a\0l\0..."
  // and see a user name cut after its first letter.
  response.flags = htole32((le32toh(response.flags) | NTLM_FLAG_UNICODE) & ~NTLM_FLAG_OEM);
  return base64_value("NTLM", reinterpret_cast<const unsigned char*>(&response),
                      static_cast<int>(SmbLength(&response)));
}

int send_ntlm_response(CONNECTION_T* conn) {
  HEADER* h = conn->header;
  // The 407 answered the request as it was sent: a HEAD's has no body,
  // whatever length it announces.
  http_transfer_discard(conn, NET_SIDE_SERVER);
  RequestSnapshot saved(conn);
  // A connection dropped in the middle of the handshake is reopened, and
  // the handshake goes as a GET without a body, whatever the request is.
  conn->keepalive_server = 1;
  h->method = xstrdup_checked("GET");
  h->flags &= ~HEADER_FLAG_LENGTH;
  h->chunked = 0;

  // The negotiate message stays set until the challenge is read, so that a
  // reconnect on the way sends it again rather than a bare request.
  conn->proxy_authorization = ntlm_negotiate_value(conn->proxy_username, conn->proxy_domain);
  header_send(h, conn, 1, HEADER_KIND_PARENT);
  bool answered = false;
  const char* challenge = ntlm_challenge_read(conn, &answered);
  free(conn->proxy_authorization);
  conn->proxy_authorization = nullptr;

  char* answer = nullptr;
  if (challenge != nullptr) {
    http_transfer_discard(conn, NET_SIDE_SERVER);
    answer = ntlm_authenticate_value(challenge, conn->proxy_username, conn->proxy_password);
  }
  saved.restore();
  if (!answered)
    ntlm_unanswered(conn);
  if (answer == nullptr)
    return 0;
  send_with_proxy_authorization(conn, answer);
  return 1;
}

int authenicate_basic_response(CONNECTION_T* conn) {
  HEADER* h = conn->header;
  free(h->authorization);
  h->authorization = basic_credentials(h->username, h->password);
  header_send(h, conn, 1, HEADER_KIND_ORIGIN);
  free(h->authorization);
  h->authorization = nullptr;
  return 1;
}

namespace {

// A listening socket on the address the parent connection leaves from;
// -1 on any failure. *port gets the port the system chose.
int proxytest_listen(int parent_fd, sockaddr_in* local) {
  socklen_t len = sizeof *local;
  if (getsockname(parent_fd, reinterpret_cast<sockaddr*>(local), &len) != 0 ||
      local->sin_family != AF_INET)
    return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  local->sin_port = 0;
  len = sizeof *local;
  if (bind(fd, reinterpret_cast<sockaddr*>(local), sizeof *local) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(local), &len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The accepted connection, or -1 when none came within timeout seconds.
int proxytest_accept(int listener, int timeout) {
  pollfd p = {listener, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeout * 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0)
    return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

void proxy_test(CONNECTION_T* conn) {
  if (conn->server == nullptr || conn->header == nullptr)
    return;
  sockaddr_in local{};
  const int listener = proxytest_listen(conn->server->fd, &local);
  if (listener < 0)
    return;
  HEADER* h = conn->header;
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
  replace_text(h->host, address);
  replace_text(h->file, "/");
  h->port = ntohs(local.sin_port);
  header_complete(h);
  header_send(h, conn, 1, HEADER_KIND_PARENT);

  const int timeout = general_timeout(conn);
  const int accepted = proxytest_accept(listener, timeout);
  close(listener);
  if (accepted < 0)
    return;
  Socket* parent = conn->server;
  conn->server = new Socket(accepted);
  char* block = header_get(conn, 1, timeout);
  if (block != nullptr) {
    http_header_free(conn->rheader);
    conn->rheader = http_header_parse_request(block);
    free(block);
  }
  delete conn->server;
  conn->server = parent;
  conn->keepalive_server = 0;
}
