#include "engine/http/request.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>

#include "cache/cache.h"
#include "cache/forward.h"
#include "cache/prefetch.h"
#include "config/processors.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/core/threads.h"
#include "engine/ftp/ftp.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/processing.h"
#include "engine/http/proto_http.h"
#include "engine/http/protocol.h"
#include "engine/http/request_profiles.h"
#include "engine/http/templates.h"
#include "engine/http/urlcommand.h"
#include "engine/net/clientpool.h"
#include "engine/net/connect.h"
#include "engine/net/socket.h"
#include "engine/net/transfer.h"
#include "policy/headerfilter.h"
#include "policy/limits.h"
#include "policy/redirect.h"
#include "policy/urlfilter.h"
#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/htmlstream.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"
#include "runtime/stats.h"
#include "runtime/url.h"
#include "web/interface.h"
#include "web/resultpages.h"

namespace {

// ---------------------------------------------------------------------------
// Small helpers

struct TableLock {
  TableLock() { pthread_mutex_lock(&threadlistlock); }
  ~TableLock() { pthread_mutex_unlock(&threadlistlock); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

const char* text_or(const char* s, const char* fallback) {
  return s != nullptr ? s : fallback;
}

bool first_request(const CONNECTION_T* conn) {
  return conn->requests == 0;
}

bool has_command(const CONNECTION_T* conn, const char* name) {
  return url_command_find(conn->url_command, name) != nullptr;
}

// A slot text made ready before threadlistlock is taken: every worker and
// every log line contends for that lock, so it is held only to swap the
// copy in; the text it replaces is freed after the lock is released.
// `current` is the slot's text now. Only the slot's own thread changes its
// texts, so it reads them without the lock; a text that stays the same (the
// client's address on a kept-alive connection) is not copied again.
class SlotText {
 public:
  SlotText(const char* current, const char* value)
      : changed_(!same_text(current, value)), text_(changed_ ? xstrdup(value) : nullptr) {}
  ~SlotText() { free(text_); }
  SlotText(const SlotText&) = delete;
  SlotText& operator=(const SlotText&) = delete;
  // The caller holds threadlistlock.
  void swap_into(char*& slot_text) {
    if (changed_)
      std::swap(slot_text, text_);
  }

 private:
  static bool same_text(const char* a, const char* b) {
    return a == nullptr || b == nullptr ? a == b : strcmp(a, b) == 0;
  }

  bool changed_;
  char* text_;
};

// Answers the request with a template page and logs it.
void answer(CONNECTION_T* conn, const char* name, int status) {
  if (template_page_send(conn, name, status) == 1)
    log_records_write(conn);
}

// Answers with a page after which the connection cannot go on.
void refuse(CONNECTION_T* conn, const char* name, int status) {
  conn->keepalive_client = 0;
  answer(conn, name, status);
}

void variable_set(CONNECTION_T* conn, const char* name, std::string_view value) {
  conn->variables[name] = value;
}

// Written straight into the variable's buffer, which a kept-alive
// connection reuses from its previous request.
void variable_set(CONNECTION_T* conn, const char* name, long long value) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  conn->variables[name].assign(digits, static_cast<size_t>(end - digits));
}

// ---------------------------------------------------------------------------
// The steps of one request, in road order. Each returns true to go on;
// false when the request is over (answered, refused or abandoned).

void slot_enter(CONNECTION_T* conn) {
  {
    thread_t& slot = threads[conn->slot];
    SlotText ip(slot.ip, conn->ip);
    TableLock lock;
    slot.state = THREAD_BUSY;
    slot.requests = conn->requests;
    ip.swap_into(slot.ip);
  }
  if (first_request(conn) && conn->client != nullptr)
    putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", conn->client->fd,
           text_or(conn->ip, ""), conn->port);
}

void connection_variables_set(CONNECTION_T* conn) {
  variable_set(conn, "IP", text_or(conn->ip, ""));
  variable_set(conn, "PORT", conn->port);
  variable_set(conn, "TIME", static_cast<unsigned>(time(nullptr)));
  variable_set(conn, "INTERFACE", text_or(conn->interface, ""));
  variable_set(conn, "VERSION", PRODUCT_VERSION);
  variable_set(conn, "CLIENTID", conn->id);
  LogEntry& log = conn->logentry;
  log.interface_ip = text_or(conn->interface, "");
  log.interface_port = std::to_string(conn->port);
  log.client_id = conn->id;
  // The client column names the client itself unless a forwarding proxy
  // says otherwise below.
  log.client = text_or(conn->ip, "-");
}

// A header that cannot be taken as sent is refused outright: a block cut
// or repaired here would be read differently by the server behind us.
bool header_refused(header_status status) {
  return status != HEADER_OK && status != HEADER_EMPTY;
}

char* header_read(CONNECTION_T* conn) {
  int timeout = 60;
  if (general_section != nullptr)
    timeout = first_request(conn) ? general_section->timeout_get(conn)
                                  : general_section->keeptimeout_get(conn);
  header_status status = HEADER_OK;
  char* text = header_get(conn, 0, timeout, &status);
  conn->logentry.Reset();
  if (text != nullptr)
    return text;
  if (header_refused(status)) {
    if (first_request(conn))
      putlog(LOG_WARNING, "request: invalid header recieved from %s", text_or(conn->ip, ""));
    putlog(LOG_DEBUG, "request: refused: %s", header_status_text(status));
    refuse(conn, "badrequest", 400);
  } else if (first_request(conn)) {
    putlog(LOG_WARNING, "request: timeout waiting for header from %s", text_or(conn->ip, ""));
  }
  conn->keepalive_client = 0;
  return nullptr;
}

// Parses a request block; a block that does not parse is refused with 400,
// one of another HTTP major version with 505.
HEADER* header_parse(CONNECTION_T* conn, const char* text, const char* message) {
  header_status status = HEADER_OK;
  HEADER* header = http_header_parse_request(text, &status);
  if (header != nullptr)
    return header;
  if (first_request(conn))
    putlog(LOG_WARNING, message, text_or(conn->ip, ""));
  putlog(LOG_DEBUG, "request: refused: %s", header_status_text(status));
  if (status == HEADER_BAD_VERSION)
    refuse(conn, "badprotocol", 505);
  else
    refuse(conn, "badrequest", 400);
  return nullptr;
}

void forwarded_client_take(CONNECTION_T* conn) {
  if (conn->header->x_forwarded_for != nullptr)
    conn->logentry.client = conn->header->x_forwarded_for;
}

void header_forget(CONNECTION_T* conn) {
  http_header_free(conn->header);
  conn->header = nullptr;
}

// The first look at the request: keep-alive, URL commands and profiles, on
// the header as the client sent it.
bool header_first_look(CONNECTION_T* conn, char* text) {
  conn->header = header_parse(conn, text, "request: invalid header recieved from %s");
  if (conn->header == nullptr)
    return false;
  forwarded_client_take(conn);
  keepalive_check_client(conn);
  if (url_command_extract(conn) == 0) {
    conn->logentry.status = 302;
    log_records_write(conn);
    header_forget(conn);
    return false;
  }
  profiles_update(conn);
  header_forget(conn);
  return true;
}

// Stage 5 sees the raw text and may replace it; the request is parsed
// again from what it leaves.
std::string stage5_text(CONNECTION_T* conn, const char* text) {
  if (!processors.has(STAGE_REQHEADER))
    return text;
  Filebuf raw;
  raw.Add(text, strlen(text) + 1);
  processors.Execute(STAGE_REQHEADER, conn, &raw);
  // A processor must leave a header behind: an empty buffer is a bug.
  ASSERT(raw.size > 0);
  return std::string(raw.data, strnlen(raw.data, raw.size));
}

bool header_final(CONNECTION_T* conn, char* text) {
  std::string final_text = stage5_text(conn, text);
  conn->header = header_parse(conn, final_text.c_str(), "request: invalid header received from %s");
  if (conn->header == nullptr)
    return false;
  forwarded_client_take(conn);
  if (url_command_extract(conn) == 0) {
    conn->logentry.status = 302;
    log_records_write(conn);
    return false;
  }
  url_command_log(conn->url_command);
  header_variables(conn, "CLIENT", conn->header->headers);
  if (conn->header->method != nullptr && strcasecmp(conn->header->method, "HEAD") == 0)
    conn->flags |= CONN_HEAD;
  return true;
}

uint64_t upload_buffer_size(CONNECTION_T* conn) {
  return general_section != nullptr ? general_section->maxubuffer_get(conn) : 0;
}

// A chunked body is held whole before it is sent on: as much as the
// upload buffer allows, or the decoding cap when no buffer size is set,
// never without bound.
uint64_t chunked_body_cap(CONNECTION_T* conn) {
  return hold_limit(upload_buffer_size(conn));
}

// A body held for a parent's credentials is held only up to the cap of
// every body held without a configured size; a larger one is streamed.
constexpr uint64_t FORCED_BUFFER_MAX = UNCOMPRESS_LIMIT_DEFAULT;

bool over_upload_limit(const CONNECTION_T* conn, uint64_t size) {
  return conn->upload_limit != TRANSFER_UNLIMITED && size > conn->upload_limit;
}

bool request_body_read(CONNECTION_T* conn) {
  HEADER* request = conn->header;
  const bool has_length = (request->flags & HEADER_FLAG_LENGTH) != 0;
  // The body counts against the upload allowance once the limits have
  // settled this request's allowance; until then it is only measured.
  conn->content_length = 0;
  if (has_length) {
    conn->content_length = request->content_length;
    uint64_t buffer_size = upload_buffer_size(conn);
    if (request->content_length <= buffer_size) {
      conn->postbody = http_transfer_filebuf(conn, 0);
    } else if (conn->parent_asked_credentials && request->content_length <= FORCED_BUFFER_MAX) {
      putlog(LOG_REQUEST, "forced buffering of POST request for proxy that requries authentication");
      conn->postbody = http_transfer_filebuf(conn, 0);
    } else {
      conn->postbody = new Filebuf();
      conn->flags |= CONN_DIRECTPOST;
      putlog(LOG_DEBUG, "request: content (%llu) exceeds maximum upload buffer size (%llu)",
             static_cast<unsigned long long>(request->content_length),
             static_cast<unsigned long long>(buffer_size));
    }
  } else if (request->chunked != 0) {
    // A chunked body has no length to stream it by: it is read whole and
    // forwarded with its length, never left behind on the client socket
    // where it would be read as the next request.
    conn->postbody = http_transfer_filebuf(conn, 0, chunked_body_cap(conn));
    if (conn->postbody == nullptr) {
      // What is left of the body stays unread: refusing ends the
      // connection.
      refuse(conn, "uploadlimit", 200);
      return false;
    }
    conn->content_length = conn->postbody->size;
  }
  if (conn->postbody == nullptr)
    conn->postbody = new Filebuf();
  // A body cut short must not reach the server: it would go out with the
  // length of what arrived and look whole there.
  if ((conn->flags & CONN_FAILED) != 0) {
    conn->keepalive_client = 0;
    return false;
  }
  return true;
}

void request_variables_set(CONNECTION_T* conn) {
  const HEADER* request = conn->header;
  if (request->host != nullptr)
    variable_set(conn, "HTTP_HOST", request->host);
  variable_set(conn, "HTTP_FILE", text_or(request->file, ""));
  variable_set(conn, "HTTP_METHOD", text_or(request->method, ""));
  variable_set(conn, "HTTP_PROTO", text_or(request->proto, ""));
  variable_set(conn, "HTTP_PORT", request->port);
}

// Every request starts with nothing moved and its allowances whole, or a
// kept-alive connection would log and count the bytes of all its requests
// so far.
void request_counts_reset(CONNECTION_T* conn) {
  conn->transferred = 0;
  conn->content_length = 0;
  conn->transfer_limit = TRANSFER_UNLIMITED;
  conn->upload_limit = TRANSFER_UNLIMITED;
}

// A body left to be streamed is still on the client socket when the
// request is answered early: it would be read as the next request.
void unread_body_close(CONNECTION_T* conn) {
  if ((conn->flags & CONN_DIRECTPOST) != 0)
    conn->keepalive_client = 0;
}

// The request's allowances and rate; false when the limits blocked it or
// its body is over this request's upload allowance.
bool limits_check(CONNECTION_T* conn) {
  if (limit_section == nullptr)
    return true;
  if (limit_section->check_and_block(conn) == 1) {
    unread_body_close(conn);
    if (conn->logentry.status != 0)
      log_records_write(conn);
    return false;
  }
  if (over_upload_limit(conn, conn->content_length)) {
    // Refused, so nothing of it was uploaded.
    conn->content_length = 0;
    refuse(conn, "uploadlimit", 200);
    return false;
  }
  return true;
}

// The request's method and URL in its log record, for an answer given
// before the request is recorded in full.
void log_request_named(CONNECTION_T* conn) {
  const HEADER* request = conn->header;
  LogEntry& log = conn->logentry;
  log.method = text_or(request->method, "");
  log.url = text_or(request->url, text_or(request->file, "-"));
}

// Rewrites the request, or answers it with a redirect (false). What
// depends on the rewritten scheme, host, port and path is rebuilt.
bool redirects_apply(CONNECTION_T* conn) {
  if (redirect_section == nullptr)
    return true;
  HEADER* request = conn->header;
  if (redirect_section->redirect_do(conn, 0) == 1) {
    conn->logentry.status = 302;
    log_request_named(conn);
    unread_body_close(conn);
    log_records_write(conn);
    return false;
  }
  if (request->host != nullptr)
    header_complete(request);
  return true;
}

void request_header_filter(CONNECTION_T* conn) {
  if (header_section != nullptr)
    header_section->filter(conn, 1);
}

// After the request processors: rights-dependent state of the request.
bool request_settle_rights(CONNECTION_T* conn) {
  profiles_update(conn);
  // Bypass bits are settled for each request anew, so the command's bits
  // must be in place before the limits look at them.
  bypass_check(conn);
  if (!limits_check(conn))
    return false;
  if ((conn->access & ACCESS_URLCOMMAND) == 0) {
    url_command_free(conn->url_command);
    conn->url_command = nullptr;
  }
  if (has_command(conn, "limits")) {
    limits_show(conn);
    log_request_named(conn);
    log_records_write(conn);
    return false;
  }
  if (!redirects_apply(conn))
    return false;
  if (has_command(conn, "https")) {
    if ((conn->header->flags & HEADER_FLAG_DEFAULTPORT) != 0)
      conn->header->port = 443;
    conn->flags |= CONN_HTTPS | CONN_SSL;
  }
  {
    thread_t& slot = threads[conn->slot];
    SlotText ip(slot.ip, conn->ip);
    SlotText url(slot.url, text_or(conn->header->url, text_or(conn->header->file, "")));
    SlotText method(slot.method, text_or(conn->header->method, ""));
    TableLock lock;
    ip.swap_into(slot.ip);
    url.swap_into(slot.url);
    method.swap_into(slot.method);
  }
  request_header_filter(conn);
  return true;
}

bool connect_allowed(CONNECTION_T* conn) {
  const char* ip = text_or(conn->ip, "");
  if ((conn->access & ACCESS_CONNECT) == 0) {
    putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", ip);
    refuse(conn, "noaccess", 404);
    return false;
  }
  if (general_section != nullptr &&
      general_section->cportrange_check(conn, conn->header->port) == 0) {
    putlog(LOG_SECURITY, "denied CONNECT request from %s to port %d", ip, conn->header->port);
    refuse(conn, "noaccess", 404);
    return false;
  }
  return true;
}

// A request for the web interface is answered by it here, whatever its
// form: no server ever sees it.
bool web_interface_take(CONNECTION_T* conn) {
  if (!interface_request(conn))
    return false;
  putlog(LOG_REQUEST, "request for web interface from %s", text_or(conn->ip, ""));
  interface_handle_request(conn);
  return true;
}

bool request_form_allowed(CONNECTION_T* conn) {
  const HEADER* request = conn->header;
  if (request->type == HEADER_TYPE_CONNECT)
    return connect_allowed(conn);
  if (web_interface_take(conn))
    return false;
  const bool origin = request->type == HEADER_TYPE_ORIGIN;
  const int needed = origin ? ACCESS_TRANSPARENT : ACCESS_PROXY;
  if ((conn->access & needed) != 0)
    return true;
  putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted an unacceptable protocol",
         text_or(conn->ip, ""));
  refuse(conn, "noaccess", 404);
  return false;
}

// Splits a Host value into host and port ("name", "name:port"). False when
// the port is not a number within 1-65535.
bool host_value_split(const char* value, std::string& host, int& port) {
  const char* colon = strchr(value, ':');
  host.assign(value, colon != nullptr ? static_cast<size_t>(colon - value) : strlen(value));
  if (colon == nullptr)
    return true;
  const char* digits = colon + 1;
  if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 5)
    return false;
  long number = strtol(digits, nullptr, 10);
  if (!url_port_valid(number))
    return false;
  port = static_cast<int>(number);
  return true;
}

// An origin-form request takes its host from the Host header, when the
// client's rights allow it.
bool origin_host_take(CONNECTION_T* conn) {
  HEADER* request = conn->header;
  if (request->type != HEADER_TYPE_ORIGIN || request->host != nullptr)
    return true;
  const char* ip = text_or(conn->ip, "");
  const char* value = request->host_header;
  if ((conn->access & ACCESS_HOSTHEADER) == 0 || value == nullptr || value[0] == ':' ||
      value[0] == '\0') {
    putlog(LOG_SECURITY, "Blocked Security Breach: %s tried to make a malformatted request", ip);
    refuse(conn, "nofile", 404);
    return false;
  }
  std::string host;
  int port = request->port;
  if (!host_value_split(value, host, port) || url_field_refused(host.c_str())) {
    refuse(conn, "badrequest", 400);
    return false;
  }
  for (char& c : host)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  request->host = xstrdup(host.c_str());
  request->port = port;
  profiles_update(conn);
  if (!redirects_apply(conn))
    return false;
  if (request->port == conn->port) {
    putlog(LOG_SECURITY, "Blocked Security Breach: %s tried to make a request to website on %d",
           ip, request->port);
    refuse(conn, "nofile", 404);
    return false;
  }
  header_complete(request);
  request->type = HEADER_TYPE_ABSOLUTE;
  return true;
}

void request_recorded(CONNECTION_T* conn) {
  const HEADER* request = conn->header;
  request_variables_set(conn);
  variable_set(conn, "URL", text_or(request->url, ""));
  LogEntry& log = conn->logentry;
  log.method = text_or(request->method, "");
  log.url = text_or(request->url, "-");
  if (request->user_agent != nullptr)
    log.useragent = request->user_agent;
  if (request->referer != nullptr)
    log.http_referer = request->referer;
  if (request->host != nullptr)
    statincr_hosts(conn, request->host);
}

const char* template_named(const CONNECTION_T* conn) {
  const url_command_t* command = url_command_find(conn->url_command, "template");
  return command != nullptr && command->options != nullptr ? command->options : "unknown";
}

// The URL command "prefetch": the URL goes to the prefetch queue with the
// request's lines and the connection's allowance. False when the URL does
// not parse: the request then ends unanswered, and so does the connection,
// since its client would wait for an answer for ever.
bool prefetch_command(CONNECTION_T* conn) {
  URL* url = url_parse(text_or(conn->header->url, ""));
  if (url == nullptr) {
    conn->keepalive_client = 0;
    return false;
  }
  if (prefetch_section != nullptr)
    prefetch_section->queue_add(url, &conn->header->headers, conn->transfer_limit, 1, conn);
  else
    url_free(url);
  return true;
}

// URL commands that answer the request by themselves.
bool self_answering_commands(CONNECTION_T* conn) {
  if (has_command(conn, "prefetch")) {
    if (!prefetch_command(conn))
      return false;
    if (has_command(conn, "template"))
      answer(conn, template_named(conn), 200);
    else
      answer(conn, "unknown", 404);
    return false;
  }
  if (has_command(conn, "template")) {
    answer(conn, template_named(conn), 200);
    return false;
  }
  if (has_command(conn, "profiles")) {
    show_profiles(conn);
    log_records_write(conn);
    return false;
  }
  if (has_command(conn, "offline"))
    conn->flags |= CONN_OFFLINE;
  if (has_command(conn, "cache")) {
    cache_show(conn);
    log_records_write(conn);
    return false;
  }
  if (has_command(conn, "filter") && filter_section != nullptr) {
    filter_section->check_show(conn);
    log_records_write(conn);
    return false;
  }
  return true;
}

bool request_checks(CONNECTION_T* conn) {
  if (processors.Execute(STAGE_REQCHECK, conn, nullptr) != 1)
    return true;
  conn->logentry.set_cachecode(CACHE_CODE_DENIED);
  log_records_write(conn);
  return false;
}

// A stored copy was found. False when its state answered the request: a
// copy a freshness rule refused, or one whose buffering client gave up and
// that is still being fetched.
bool cache_hit_settle(CONNECTION_T* conn) {
  CACHEMAP* obj = conn->cachemap;
  const CacheHit& hit = *conn->cachehit;
  if (hit.flags & CACHE_INVALID) {
    putlog(LOG_ADVICE, "Please re-check rules in the Caching Section");
    answer(conn, "error", 404);
    return false;
  }
  if (hit.flags & CACHE_BUFFERWAIT) {
    cache_section->send_status(conn, obj);
    log_records_write(conn);
    return false;
  }
  putlog(LOG_CACHE, "hit: %s", obj->key);
  // The open made the revalidation decision already.
  if ((conn->flags & CONN_OFFLINE) == 0 && (hit.flags & CACHE_VALIDATE)) {
    conn->flags |= CONN_VALIDATE;
    conditional_header_time(conn->header, hit.mtime);
    conditional_header_etag(conn->header, hit.etag);
  }
  conn->logentry.set_cachecode(CACHE_CODE_HIT);
  statincr_cachehit(conn);
  return true;
}

// The stored copy of the URL, if any, is attached to the connection; a hit
// that must be revalidated turns the request into a conditional one.
// False when the request has been answered here.
bool cache_lookup(CONNECTION_T* conn) {
  conn->logentry.set_cachecode(CACHE_CODE_MISS);
  HEADER* request = conn->header;
  if (!has_command(conn, "fresh") && cacheable(request) && cache_section != nullptr) {
    // The worker's own: its buffers keep their room from one hit to the next.
    thread_local CacheHit hit;
    const bool offline = (conn->flags & CONN_OFFLINE) != 0;
    conn->cachemap = cache_section->hit_open(conn, offline ? CACHE_OFFLINE : 0u, &hit);
    if (conn->cachemap == nullptr) {
      statincr_cachemiss(conn);
    } else {
      conn->cachehit = &hit;
      if (!cache_hit_settle(conn))
        return false;
    }
  }
  if ((conn->flags & CONN_OFFLINE) != 0 && conn->cachemap == nullptr) {
    answer(conn, "nocache", 404);
    return false;
  }
  return true;
}

void server_compression_settle(CONNECTION_T* conn) {
  HEADER* request = conn->header;
  int compress_in = general_section != nullptr ? general_section->compressin_get(conn) : 0;
  if (compress_in != 1) {
    free(request->accept_encoding);
    request->accept_encoding = nullptr;
    return;
  }
  if (accepts_encoded_content(conn) == 1)
    return;
  conn->flags |= CONN_ENCODING;
  free(request->accept_encoding);
  request->accept_encoding = xstrdup("gzip, deflate");
  putlog(LOG_DEBUG, "request: asking server for encoded content");
}

// Forwarding's choice of route. False when the request came back through
// the parents and has nowhere else to go; a stored copy then answers it
// unvalidated.
bool route_choose(CONNECTION_T* conn) {
  conn->proxy_type = PROXY_TYPE_DIRECT;
  if (forward_section == nullptr || forward_section->forward_do(conn) != FORWARD_LOOP)
    return true;
  if (conn->cachemap == nullptr) {
    answer(conn, "loop", 503);
    return false;
  }
  conn->flags &= ~CONN_VALIDATE;
  putlog(LOG_WARNING, "cache: using unvalidated cache for failed connection");
  return true;
}

bool server_connect(CONNECTION_T* conn) {
  int rechoices = 0;
  while (conn->server == nullptr &&
         (conn->cachemap == nullptr || (conn->flags & CONN_VALIDATE) != 0)) {
    conn->flags &= ~CONN_REUSED;
    if (!route_choose(conn))
      return false;
    if (conn->cachemap != nullptr && (conn->flags & CONN_VALIDATE) == 0)
      break;
    int result = protocol_start(conn);
    if (result >= 0)
      break;
    // A CARP member that cannot be reached leaves its share to the others
    // at once, not after a failed answer.
    if (forward_section != nullptr && rechoices++ < FORWARD_RECHOICES_MAX &&
        forward_section->route_failed(conn))
      continue;
    if (conn->cachemap == nullptr) {
      putlog(LOG_HEADER, "error: reading header from %s", text_or(conn->header->host, ""));
      answer(conn, error_to_template(result), 503);
      return false;
    }
    conn->flags &= ~CONN_VALIDATE;
    putlog(LOG_WARNING, "cache: using unvalidated cache for failed connection");
  }
  return true;
}

// A handler that answered with a page of its own but had no response to
// log (no header from the server) leaves the log to us.
void protocol_result_log(CONNECTION_T* conn, int result) {
  if (result < 0 && conn->logentry.status != 0)
    log_records_write(conn);
}

void protocol_dispatch(CONNECTION_T* conn) {
  HEADER* request = conn->header;
  if (request->type == HEADER_TYPE_CONNECT) {
    protocol_connect(conn);
    return;
  }
  if (has_command(conn, "proxytest")) {
    show_proxytest(conn);
    log_records_write(conn);
    unread_body_close(conn);
    return;
  }
  conn->flags |= CONN_PROCESS;
  const bool from_cache = conn->cachemap != nullptr && (conn->flags & CONN_VALIDATE) == 0;
  if (conn->proxy_type == PROXY_TYPE_HTTP || from_cache) {
    protocol_result_log(conn, protocol_http(conn));
    return;
  }
  const char* scheme = text_or(request->proto, "");
  int result = protocols.Execute(scheme, conn);
  if (result != -1)
    return;
  if (strcmp(scheme, "http") == 0) {
    protocol_result_log(conn, protocol_http(conn));
    return;
  }
  if (strcmp(scheme, "ftp") == 0) {
    protocol_result_log(conn, protocol_ftp(conn));
    return;
  }
  refuse(conn, "badprotocol", 501);
}

// ---------------------------------------------------------------------------
// After a request

// `limited`: the request reached the limits check, so it counts there.
void request_release(CONNECTION_T* conn, bool limited) {
  if (conn->transferred != 0 && conn->transfer_limit == 0)
    putlog(LOG_LIMITS, "process: transfer prematurely terminated due to transfer limit restrictions");
  if (limited && limit_section != nullptr)
    limit_section->update(conn);
  if ((conn->flags & CONN_FAILED) != 0) {
    putlog(LOG_WARNING, "process: transfer failed");
    conn->keepalive_server = 0;
    conn->keepalive_client = 0;
  }
  cache_object_settle(conn);
  url_command_free(conn->url_command);
  conn->url_command = nullptr;
  delete conn->htmlstream;
  conn->htmlstream = nullptr;
  delete conn->postbody;
  conn->postbody = nullptr;
  if (conn->server != nullptr)
    protocol_server_release(conn, true);
  free(conn->proxy_host);
  conn->proxy_host = nullptr;
  http_header_free(conn->rheader);
  conn->rheader = nullptr;
  conn->variables.clear();
  conn->profiles.clear();
  conn->access = 0;
  header_forget(conn);
  putlog(LOG_DEBUG, "process: keepalive_client = %d", conn->keepalive_client);
}

// Whether the client's next request has arrived, or arrives within the
// worker's share of the keep-alive wait. 0 when the client has gone.
int next_request_ready(CONNECTION_T* conn, int slot) {
  Socket* client = conn->client;
  if (client->in_len > 0)
    return 1;
  int wait = keepalive_wait_seconds(slot, MAXTHREADS, CLIENT_POOL_TIMEOUT, overload_factor);
  int got = client->Read(nullptr, -1, wait);
  if (got > 0)
    return 1;
  return got == 0 ? 0 : -1;
}

// Serves the connection's requests. Returns when the connection is closed
// or back in the client pool: the worker no longer owns it.
void connection_serve(CONNECTION_T* conn, int slot) {
  for (;;) {
    thread_set_clientid(conn->id);
    connection_request_reset(conn);
    const bool limited = handle_request(conn) == 1;
    performance_log.set_requests_completed(1);
    request_release(conn, limited);
    if ((conn->flags & CONN_NOCLIENT) != 0) {
      net_close(conn);
      return;
    }
    conn->requests++;
    conn->flags = 0;
    if (conn->client != nullptr)
      conn->client->Flush();
    // A client that stopped taking our bytes is not waited for again.
    if (conn->keepalive_client == 0 || conn->client == nullptr || conn->client->Lost()) {
      net_close(conn);
      return;
    }
    conn->keepalive_client = 0;
    int ready = next_request_ready(conn, slot);
    if (ready > 0)
      continue;
    if (ready == 0) {
      net_close(conn);
      return;
    }
    putlog(LOG_DEBUG, "process: adding connection to pool");
    global.clientpool->Add(conn);
    return;
  }
}

// The request from the limits check on; false when it was answered before
// it reached a server.
bool request_forward(CONNECTION_T* conn) {
  if (!request_settle_rights(conn) || !request_form_allowed(conn) || !origin_host_take(conn))
    return false;
  request_recorded(conn);
  if (!self_answering_commands(conn) || !request_checks(conn))
    return false;
  // Settled before the look-up: a stored response that varies by
  // Accept-Encoding is matched against what its server will be sent.
  server_compression_settle(conn);
  if (!cache_lookup(conn) || !server_connect(conn))
    return false;
  protocol_dispatch(conn);
  return true;
}

}  // namespace

// The object of a failed transfer must never be served; any other is
// closed, its writer completing it.
void cache_object_settle(CONNECTION_T* conn) {
  CACHEMAP* obj = conn->cachemap;
  conn->cachemap = nullptr;
  conn->cachehit = nullptr;
  if (obj == nullptr || cache_section == nullptr)
    return;
  if (conn->flags & CONN_FAILED) {
    cache_section->invalidate(obj);
    return;
  }
  const bool writer = (conn->flags & CONN_CACHING) != 0;
  if (writer)
    cache_section->flag_unset(obj, CACHE_BUFFERWAIT);
  cache_section->cache_close(obj, writer);
}


int keepalive_wait_seconds(int slot, int maxthreads, int pool_timeout, int overload) {
  long long factor = overload < 1 ? 1 : overload;
  long long divisor = maxthreads + factor * slot;
  if (divisor <= 0)
    return 0;
  return static_cast<int>(static_cast<long long>(maxthreads - slot) * pool_timeout / divisor);
}

int handle_request(CONNECTION_T* conn) {
  slot_enter(conn);
  net_peer_waits_set(conn);
  request_counts_reset(conn);
  connection_variables_set(conn);
  char* text = header_read(conn);
  if (text == nullptr)
    return 0;
  bool go_on = header_first_look(conn, text) && header_final(conn, text);
  free(text);
  if (!go_on || !request_body_read(conn))
    return 0;
  request_variables_set(conn);
  if (process_request(conn, conn->postbody) == 0) {
    log_records_write(conn);
    unread_body_close(conn);
    return 0;
  }
  // From here on the request has reached the limits check.
  if (!request_forward(conn))
    unread_body_close(conn);
  return 1;
}

void* process_entry(void* arg) {
  auto* conn = static_cast<CONNECTION_T*>(arg);
  int slot = thread_find();
  while (conn != nullptr) {
    conn->slot = slot;
    connection_serve(conn, slot);
    thread_set_clientid(0);
    conn = thread_idle_wait(slot);
  }
  return nullptr;
}
