#include "engine/net/connect.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/proto_http.h"
#include "engine/http/protocol.h"
#include "engine/http/templates.h"
#include "engine/net/socket.h"
#include "engine/net/transfer.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/stats.h"

namespace {

constexpr char ESTABLISHED[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr int DEFAULT_TIMEOUT = 60;  // seconds, before the general section exists
constexpr int STATUS_TUNNEL_OPEN = 200;
constexpr int STATUS_PROXY_AUTH = 407;

int general_timeout(const CONNECTION_T* conn) {
  return general_section != nullptr ? general_section->timeout_get(conn) : DEFAULT_TIMEOUT;
}

const char* target_host(const CONNECTION_T* conn) {
  return conn->header->host != nullptr ? conn->header->host : "";
}

// What the parent made of the CONNECT.
enum class ParentAnswer {
  OPEN,     // 200: the tunnel is there
  REFUSED,  // another status, or a demand for credentials we cannot meet
  NONE,     // no answer in time, or none that reads as an HTTP response
};

// A block that ended at its blank line, not one cut short by a close or
// the deadline: a status line alone proves nothing about the tunnel.
bool block_complete(const char* block) {
  const size_t n = strlen(block);
  return n >= 3 && strcmp(block + n - 3, "\n\r\n") == 0;
}

// Reads the parent's answer into conn->rheader; false when none came. A
// peer that does not speak HTTP gets no tunnel: its bytes would otherwise
// pass for an answer without a status line.
bool parent_answer_read(CONNECTION_T* conn) {
  http_header_free(conn->rheader);
  conn->rheader = nullptr;
  char* block = header_get(conn, NET_SIDE_SERVER, general_timeout(conn));
  if (block == nullptr)
    return false;
  HEADER* answer = block_complete(block) ? http_header_parse_response(block) : nullptr;
  free(block);
  if (answer != nullptr && answer->version == 0) {
    http_header_free(answer);
    answer = nullptr;
  }
  conn->rheader = answer;
  return answer != nullptr;
}

// Sends the CONNECT in conn->header to the HTTP parent on conn->server and
// reads its answers until it opens the tunnel or refuses. Its first demand
// for credentials is answered (which sends the CONNECT again); a second is
// a refusal. The last answer stays in conn->rheader.
ParentAnswer parent_tunnel_open(CONNECTION_T* conn, const char* auth_debug) {
  header_send(conn->header, conn, NET_SIDE_SERVER, HEADER_KIND_PARENT);
  for (;;) {
    if (!parent_answer_read(conn))
      return ParentAnswer::NONE;
    const int status = conn->rheader->code;
    if (status == STATUS_TUNNEL_OPEN)
      return ParentAnswer::OPEN;
    if (status != STATUS_PROXY_AUTH || (conn->flags & CONN_PROXYAUTH) != 0 ||
        proxy_authenticate(conn) != 1)
      return ParentAnswer::REFUSED;
    http_header_free(conn->rheader);
    conn->rheader = nullptr;
    putlog(LOG_DEBUG, auth_debug, target_host(conn), conn->header->port);
    conn->flags |= CONN_PROXYAUTH;
  }
}


// The client's CONNECT forwarded to an HTTP parent; true when the parent
// opened the tunnel, else the client has its page.
bool forwarded_tunnel_open(CONNECTION_T* conn) {
  const char* host = target_host(conn);
  const int port = conn->header->port;
  switch (parent_tunnel_open(conn,
                             "request: authentication required by server for CONNECT to %s:%d")) {
    case ParentAnswer::OPEN:
      return true;
    case ParentAnswer::NONE:
      putlog(LOG_REQUEST, "error: failed CONNECT to %s:%d", host, port);
      template_page_send(conn, "noconnect", 503);
      return false;
    case ParentAnswer::REFUSED:
      break;
  }
  template_page_send(conn, "noconnect", 503);
  putlog(LOG_ERROR, "request: failed CONNECT to %s:%d", host, port);
  return false;
}

// The tunnel itself. Bytes the client sent behind its CONNECT, and those a
// parent sent behind its answer, wait in the sockets' buffers and go first.
void tunnel_relay(CONNECTION_T* conn) {
  net_send(ESTABLISHED, sizeof ESTABLISHED - 1, conn, NET_SIDE_CLIENT);
  conn->logentry.status = STATUS_TUNNEL_OPEN;
  putlog(LOG_DEBUG, "request: established CONNECT to %s:%d", target_host(conn),
         conn->header->port);
  // An idle tunnel is closed after the general timeout, so that a client
  // that neither talks nor hangs up cannot hold a worker for ever.
  conn->logentry.size = net_proxy(conn, -1, general_timeout(conn));
}

// While the tunnel is negotiated, the parent is spoken to as an HTTP
// parent: should it drop the connection in the middle of an authentication,
// the connection set-up reopens a plain connection to it (not another
// tunnel through it, nor TLS), and the CONNECT goes again in parent form.
// The request that follows through the tunnel starts its own
// authentication afresh.
class ParentExchange {
 public:
  explicit ParentExchange(CONNECTION_T* conn)
      : conn_(conn), type_(conn->proxy_type), flags_(conn->flags & SAVED) {
    conn->proxy_type = PROXY_TYPE_HTTP;
    conn->flags &= ~SAVED;
  }
  ~ParentExchange() {
    conn_->proxy_type = type_;
    conn_->flags = (conn_->flags & ~SAVED) | flags_;
  }
  ParentExchange(const ParentExchange&) = delete;
  ParentExchange& operator=(const ParentExchange&) = delete;

 private:
  static constexpr unsigned SAVED = CONN_SSL | CONN_PROXYAUTH;
  CONNECTION_T* conn_;
  int type_;
  unsigned flags_;
};

// Puts a bare CONNECT for the request's host and port in place of the
// request while the tunnel is negotiated: the parent sees no line of the
// client's request. The request comes back when this ends.
class TunnelRequest {
 public:
  explicit TunnelRequest(CONNECTION_T* conn) : conn_(conn), request_(conn->header) {
    HEADER* tunnel = header_new();
    tunnel->type = HEADER_TYPE_CONNECT;
    tunnel->version = 2;
    tunnel->method = xstrdup_checked("CONNECT");
    tunnel->proto = xstrdup_checked("connect");
    tunnel->host = xstrdup_checked(request_->host);
    tunnel->file = xstrdup_checked("/");
    tunnel->port = request_->port;
    header_complete(tunnel);
    conn->header = tunnel;
  }
  ~TunnelRequest() {
    http_header_free(conn_->header);
    conn_->header = request_;
    http_header_free(conn_->rheader);
    conn_->rheader = nullptr;
  }
  TunnelRequest(const TunnelRequest&) = delete;
  TunnelRequest& operator=(const TunnelRequest&) = delete;

 private:
  CONNECTION_T* conn_;
  HEADER* request_;
};

}  // namespace

int protocol_connect(CONNECTION_T* conn) {
  putlog(LOG_REQUEST, "CONNECT %s:%d", target_host(conn), conn->header->port);
  statincr_connectrequests(conn);
  if (conn->proxy_type != PROXY_TYPE_HTTP || forwarded_tunnel_open(conn))
    tunnel_relay(conn);
  http_header_free(conn->rheader);
  conn->rheader = nullptr;
  // Neither end of a tunnel can carry another request.
  conn->keepalive_server = 0;
  conn->keepalive_client = 0;
  log_records_write(conn);
  return 0;
}

int proxy_connect(CONNECTION_T* conn) {
  if (conn->server == nullptr || conn->header == nullptr || conn->header->host == nullptr)
    return -1;
  TunnelRequest tunnel(conn);
  ParentExchange exchange(conn);
  const ParentAnswer answer = parent_tunnel_open(
      conn, "request: authentication required by proxy server for CONNECT to %s:%d");
  return answer == ParentAnswer::OPEN ? 1 : -1;
}
