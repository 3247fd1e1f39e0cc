#include "engine/http/processing.h"

#include <cstdlib>
#include <memory>
#include <strings.h>
#include <unistd.h>

#include "cache/cache.h"
#include "config/processors.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/proto_http.h"
#include "engine/http/templates.h"
#include "engine/http/urlcommand.h"
#include "engine/net/socket.h"
#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/stats.h"
#include "runtime/strings.h"

Protocols protocols;

namespace {

bool says(const char* value, const char* word) {
  return value != nullptr && s_strcasestr(value, word) != nullptr;
}

bool has_command(const CONNECTION_T* conn, const char* name) {
  return url_command_find(conn->url_command, name) != nullptr;
}

void user_account(CONNECTION_T* conn) {
  if (conn->user == nullptr)
    return;
  statincr_users(conn->user);
  conn->logentry.username = conn->user;
  conn->variables["USERNAME"] = conn->user;
}

// A request forwarded as the processors left it: in one piece with its
// final length, since a processor may have changed the body.
void request_body_settle(CONNECTION_T* conn, Filebuf* body) {
  HEADER* request = conn->header;
  request->chunked = 0;
  if (body != nullptr && body->size > 0) {
    request->flags |= HEADER_FLAG_LENGTH;
    request->content_length = body->size;
  }
}

// A processor answered: its response record goes out with the body buffer
// as its page.
void processor_answer_send(CONNECTION_T* conn, Filebuf* body) {
  HEADER* answer = conn->rheader;
  answer->flags |= HEADER_FLAG_LENGTH;
  answer->content_length = body != nullptr ? body->size : 0;
  answer->chunked = 0;
  conn->logentry.status = answer->code;
  conn->logentry.size = answer->content_length;
  header_send(answer, conn, 0, HEADER_KIND_RESPONSE);
  if (body != nullptr)
    http_send_body(conn, body);
  http_header_free(answer);
  conn->rheader = nullptr;
}

bool exceeds_download_buffer(CONNECTION_T* conn) {
  const HEADER* response = conn->rheader;
  if ((response->flags & HEADER_FLAG_LENGTH) == 0 || has_command(conn, "process"))
    return false;
  uint64_t limit = general_section != nullptr ? general_section->maxdbuffer_get(conn) : 0;
  if (response->content_length <= limit)
    return false;
  putlog(LOG_DEBUG, "request: warn: response exceeds maximum download buffer size");
  return true;
}

bool compress_for_client(CONNECTION_T* conn) {
  const HEADER* response = conn->rheader;
  if (general_section == nullptr || general_section->compressout_get(conn) != 1)
    return false;
  if (conn->header->accept_encoding == nullptr || response->content_type == nullptr ||
      response->content_encoding != nullptr)
    return false;
  return accepts_encoded_content(conn) == 1 &&
         general_section->encodemime_check(conn, response->content_type) == 1;
}

// Answers to HEAD and 1xx, 204 and 304 answers end with their header
// (RFC 9112 section 6.3): they need no length to keep the connection.
bool response_has_no_body(const CONNECTION_T* conn) {
  const int code = conn->rheader->code;
  return (conn->flags & CONN_HEAD) != 0 || (code >= 100 && code < 200) || code == 204 ||
         code == 304;
}

}  // namespace

int process_request(CONNECTION_T* conn, Filebuf* body) {
  processors.Execute(STAGE_AUTH, conn, body);
  user_account(conn);
  if (conn->rheader == nullptr)
    processors.Execute(STAGE_REQMOD, conn, body);
  if (conn->rheader == nullptr) {
    request_body_settle(conn, body);
    return 1;
  }
  processor_answer_send(conn, body);
  return 0;
}

int process_response(CONNECTION_T* conn, Filebuf* body) {
  if (processors.Execute(STAGE_RESPCHECK, conn, body) == 1) {
    conn->logentry.set_cachecode(CACHE_CODE_DENIED);
    // One scanner may have passed the body before another blocked it: a
    // later reader must not skip its scans on the first one's word.
    if (cache_section != nullptr && conn->cachemap != nullptr)
      cache_section->flag_unset(conn->cachemap, CACHE_CLEAN);
    return 0;
  }
  processors.Execute(STAGE_RESPMOD, conn, body);
  // The object is not marked clean here: only an antivirus processor that
  // really scanned the body may tell later readers to skip their scans.
  return 1;
}

int buffer_check(CONNECTION_T* conn) {
  const HEADER* response = conn->rheader;
  if (exceeds_download_buffer(conn))
    return 0;
  if ((conn->flags & CONN_PREFETCH) != 0)
    return conn->htmlstream != nullptr && response->content_encoding != nullptr ? 1 : 0;
  if (response->content_encoding != nullptr && accepts_encoded_content(conn) == 0)
    return 1;
  if (response->chunked != 0 && conn->header->version == 1)
    return 1;
  if (processors.Execute(STAGE_BUFFCHECK, conn, nullptr) == 1)
    return 1;
  conn->flags &= ~CONN_PROCESS;
  if (has_command(conn, "raw") || has_command(conn, "htmltree") ||
      (response->content_encoding != nullptr && conn->htmlstream != nullptr))
    return 1;
  return compress_for_client(conn) ? 1 : 0;
}

void keepalive_check_client(CONNECTION_T* conn) {
  const HEADER* request = conn->header;
  if (request->type == HEADER_TYPE_CONNECT || header_says_close(request)) {
    conn->keepalive_client = 0;
    return;
  }
  if (request->keepalive == 1 || request->proxy_keepalive == 1) {
    conn->keepalive_client = 1;
    return;
  }
  conn->keepalive_client = request->version == 2 ? 1 : 0;
}

void keepalive_check_server(CONNECTION_T* conn) {
  const HEADER* response = conn->rheader;
  const bool framed = (response->flags & HEADER_FLAG_LENGTH) != 0 || response->chunked != 0 ||
                      response_has_no_body(conn);
  if (!framed) {
    // Only the server's close can end this body.
    conn->keepalive_server = 0;
    conn->keepalive_client = 0;
  } else if (response->keepalive == 1 || response->proxy_keepalive == 1) {
    conn->keepalive_server = 1;
  } else {
    conn->keepalive_server = response->version == 2 && response->keepalive != 0 &&
                                     response->proxy_keepalive != 0
                                 ? 1
                                 : 0;
  }
  putlog(LOG_DEBUG, "protocol: keepalive_server = %d", conn->keepalive_server);
}

int transfer_limit_check(CONNECTION_T* conn) {
  const HEADER* response = conn->rheader;
  if ((response->flags & HEADER_FLAG_LENGTH) == 0)
    return 1;
  bool from_cache = conn->cachemap != nullptr && (conn->flags & CONN_CACHING) == 0;
  if (from_cache && (conn->flags & CONN_LIMITCACHE) == 0)
    return 1;
  if (conn->transfer_limit == TRANSFER_UNLIMITED ||
      conn->transfer_limit >= response->content_length)
    return 1;
  putlog(LOG_WARNING, "limits: transfer would exceed transfer limit");
  if (template_section != nullptr)
    template_section->answer("downloadlimit", conn, 200);
  return 0;
}

int accepts_encoded_content(CONNECTION_T* conn) {
  const char* accepted = conn->header != nullptr ? conn->header->accept_encoding : nullptr;
  if ((conn->flags & CONN_ENCODING) == 0 && (says(accepted, "gzip") || says(accepted, "deflate")))
    return 1;
  putlog(LOG_DEBUG, "request: client doesn't support encoded content");
  return 0;
}

time_t buffertimeout_set(CONNECTION_T* conn) {
  int wait = general_section != nullptr ? general_section->bufferwait_get(conn) : 0;
  putlog(LOG_DEBUG, "request: buffer timeout: %d", wait);
  conn->buffer_timeout = wait != 0 ? time(nullptr) + wait : 0;
  return conn->buffer_timeout;
}

namespace {

// A client let go of from inside a read callback: the transfer that ran the
// callback still holds its socket, so here the socket is only shut (poll
// passes over a closed descriptor, and writes to it fail); it is freed when
// this worker lets go of the next one, or ends.
thread_local std::unique_ptr<Socket> retired_client;

void client_retire(CONNECTION_T* conn) {
  Socket* client = conn->client;
  conn->client = nullptr;
  if (client == nullptr)
    return;
  client->Flush();
  if (client->tls == 0 && client->fd >= 0) {
    close(client->fd);
    client->fd = -1;
  }
  retired_client.reset(client);
}

}  // namespace

void buffertimeout_check(CONNECTION_T* conn) {
  const unsigned needed = CONN_BUFFERING | CONN_CACHING;
  if ((conn->flags & CONN_NOCLIENT) != 0 || (conn->flags & needed) != needed ||
      conn->buffer_timeout == 0 || time(nullptr) < conn->buffer_timeout)
    return;
  // Later requests for the object get the "downloading" page until it is
  // complete; the download goes on into the cache without a client.
  if (cache_section != nullptr && conn->cachemap != nullptr) {
    cache_section->flag_set(conn->cachemap, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    cache_section->send_status(conn, conn->cachemap);
  }
  conn->keepalive_client = 0;
  client_retire(conn);
  conn->flags |= CONN_NOCLIENT;
}

int body_decode(CONNECTION_T* conn, Filebuf* body) {
  const HEADER* response = conn->rheader;
  if (response == nullptr || response->content_encoding == nullptr)
    return 0;
  uint64_t limit = general_section != nullptr ? general_section->maxdbuffer_get(conn) : 0;
  return body->DecodeContent(response->content_encoding, static_cast<size_t>(limit));
}

int body_encode(CONNECTION_T* conn, Filebuf* body) {
  HEADER* response = conn->rheader;
  const char* accepted = conn->header != nullptr ? conn->header->accept_encoding : nullptr;
  if (response == nullptr || (conn->flags & CONN_ENCODING) != 0 || accepted == nullptr)
    return 0;
  if (general_section == nullptr || general_section->compressout_get(conn) != 1)
    return 0;
  const char* coding = body->EncodeContent(accepted);
  if (coding == nullptr)
    return 0;
  free(response->content_encoding);
  response->content_encoding = xstrdup(coding);
  return 1;
}

int Filebuf::Decode(CONNECTION_T* conn) {
  return body_decode(conn, this);
}

int Filebuf::Encode(CONNECTION_T* conn) {
  return body_encode(conn, this);
}

int Protocols::Add(ProtocolHandler handler, std::string name) {
  for (const Entry& e : entries_)
    if (e.handler == handler)
      return 0;
  entries_.push_back({std::move(name), handler});
  return 1;
}

int Protocols::Remove(ProtocolHandler handler) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->handler == handler) {
      entries_.erase(it);
      return 1;
    }
  return 0;
}

int Protocols::Execute(const std::string& name, CONNECTION_T* conn) const {
  for (const Entry& e : entries_)
    if (e.name == name)
      return e.handler(conn);
  return -1;
}
