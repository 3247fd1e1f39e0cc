#include "engine/http/fetch.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/http/headerwriter.h"
#include "engine/http/processing.h"
#include "engine/http/proto_http.h"
#include "engine/http/protocol.h"
#include "engine/net/socket.h"
#include "engine/net/transfer.h"
#include "runtime/filebuf.h"
#include "runtime/mem.h"
#include "runtime/url.h"

namespace {

constexpr int FETCH_TIMEOUT = 60;  // seconds for the response header
constexpr char FETCH_ADDRESS[] = "127.0.0.1";
constexpr char FETCH_USER_AGENT[] = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// The URL keeps its credentials as written; the request carries them
// decoded, as a parsed client request would.
char* credential_decode(const char* text) {
  return text != nullptr ? url_decode(text, strlen(text)) : nullptr;
}

HEADER* request_build(const URL* url, const std::list<HTTP_HEADER>* headers) {
  HEADER* h = get_request_new(url);
  if (headers != nullptr)
    h->headers = *headers;
  else
    h->user_agent = xstrdup_checked(FETCH_USER_AGENT);
  return h;
}

CONNECTION_T* fetch_connection(const URL* url, const std::list<HTTP_HEADER>* headers) {
  CONNECTION_T* conn = connection_new();
  conn->flags |= CONN_NOCLIENT | CONN_NOCALLBACK;
  conn->ip = xstrdup_checked(FETCH_ADDRESS);
  conn->interface = xstrdup_checked(FETCH_ADDRESS);
  conn->proxy_type = PROXY_TYPE_DIRECT;
  conn->header = request_build(url, headers);
  return conn;
}

// The final response header into conn->rheader; false when none came or it
// does not parse. A server that answered with something unreadable may
// have left bytes behind on the connection, so it is never pooled then.
bool response_header_read(CONNECTION_T* conn) {
  for (;;) {
    char* block = header_get_reconnect(conn, FETCH_TIMEOUT);
    HEADER* response = block != nullptr ? http_header_parse_response(block) : nullptr;
    free(block);
    http_header_free(conn->rheader);
    conn->rheader = response;
    if (response == nullptr) {
      conn->keepalive_server = 0;
      return false;
    }
    if (!interim_status(response->code))
      return true;
  }
}

// A fetched document is held whole: as much as the download buffer
// allows, or the decoding cap when no buffer size is set.
uint64_t body_cap(const CONNECTION_T* conn) {
  return hold_limit(general_section != nullptr ? general_section->maxdbuffer_get(conn) : 0);
}

// The parsed response with its body, or null. The server socket stays on
// the connection for the caller to pool or drop.
HTTPRESPONSE* response_read(CONNECTION_T* conn) {
  if (!response_header_read(conn))
    return nullptr;
  const bool has_body = !bodiless_status(conn->rheader->code);
  Filebuf* body = has_body ? http_transfer_filebuf(conn, NET_SIDE_SERVER, body_cap(conn)) : nullptr;
  keepalive_check_server(conn);
  // A body cut short, or too long to hold, is no document: neither it nor
  // its connection is kept.
  if ((conn->flags & CONN_FAILED) != 0 || (has_body && body == nullptr)) {
    conn->keepalive_server = 0;
    delete body;
    body = nullptr;
  }
  if (body == nullptr) {
    http_header_free(conn->rheader);
    conn->rheader = nullptr;
    return nullptr;
  }
  auto* response = static_cast<HTTPRESPONSE*>(xmalloc(sizeof(HTTPRESPONSE)));
  if (response == nullptr)
    FATAL_ALLOC(sizeof(HTTPRESPONSE));
  response->header = conn->rheader;
  response->body = body;
  conn->rheader = nullptr;
  return response;
}

}  // namespace

HEADER* get_request_new(const URL* url) {
  HEADER* h = header_new();
  h->type = HEADER_TYPE_ABSOLUTE;
  h->version = 2;
  h->method = xstrdup_checked("GET");
  h->proto = xstrdup_checked(url->proto);
  h->host = xstrdup_checked(url->host);
  h->port = url->port;
  h->file = xstrdup_checked(url->file != nullptr ? url->file : "/");
  h->username = credential_decode(url->username);
  h->password = credential_decode(url->password);
  header_complete(h);
  return h;
}

HTTPRESPONSE* http_fetch(URL* url, std::list<HTTP_HEADER>* headers) {
  if (url == nullptr || url->proto == nullptr || url->host == nullptr)
    return nullptr;
  CONNECTION_T* conn = fetch_connection(url, headers);
  HTTPRESPONSE* response = nullptr;
  if (protocol_start(conn) >= 0) {
    if (url->username != nullptr || url->password != nullptr) {
      authenicate_basic_response(conn);
      // Should the connection prove dead, the request goes out again on a
      // new one as the header stands: it must carry the credentials too.
      conn->header->authorization =
          basic_credentials(conn->header->username, conn->header->password);
    } else {
      header_send(conn->header, conn, 1, HEADER_KIND_ORIGIN);
    }
    response = response_read(conn);
    protocol_server_release(conn, false);
  }
  http_header_free(conn->rheader);
  http_header_free(conn->header);
  connection_free(conn);
  return response;
}

void httpresponse_free(HTTPRESPONSE* response) {
  if (response == nullptr)
    return;
  http_header_free(response->header);
  delete response->body;
  free(response);
}
