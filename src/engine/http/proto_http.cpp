#include "engine/http/proto_http.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "cache/cache.h"
#include "cache/prefetch.h"
#include "config/processors.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/processing.h"
#include "engine/http/protocol.h"
#include "engine/http/request_profiles.h"
#include "engine/http/templates.h"
#include "engine/http/urlcommand.h"
#include "engine/net/socket.h"
#include "engine/net/transfer.h"
#include "policy/cookies.h"
#include "policy/headerfilter.h"
#include "policy/mime.h"
#include "policy/redirect.h"
#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/htmlstream.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/stats.h"
#include "web/resultpages.h"

namespace {

// A chunk-size line is read into this many bytes; whatever a longer line
// holds beyond them is extensions, which are ignored.
constexpr int CHUNK_LINE_SIZE = 64;
// Trailer lines after the last chunk are read and dropped, up to the bound
// of a header block.
constexpr size_t TRAILER_MAX = HEADER_BLOCK_MAX;

// ---------------------------------------------------------------------------
// The cache: answers from stored copies, their revalidation, and the
// objects that responses are written into.

void text_replace(char** member, const char* value);

CACHEMAP* cache_object(const CONNECTION_T* conn) {
  return cache_section != nullptr ? conn->cachemap : nullptr;
}

// True while the object is being written by this connection: its body comes
// from the server, not from the stored copy.
bool cache_writing_here(const CONNECTION_T* conn) {
  return (conn->flags & CONN_CACHING) != 0;
}

bool answered_from_cache(const CONNECTION_T* conn) {
  return conn->cachemap != nullptr && !(conn->flags & CONN_VALIDATE);
}

void cache_object_invalidate(CONNECTION_T* conn) {
  if (cache_object(conn) != nullptr)
    cache_section->invalidate(conn->cachemap);
  conn->cachemap = nullptr;
  conn->cachehit = nullptr;
  conn->flags &= ~CONN_CACHING;
}

char* cache_stored_header(CONNECTION_T* conn) {
  return cache_section->header_text(conn->cachemap);
}

// The stored header of an answer from the cache, as its open copied it:
// the header loop parses it from there (see header_text_free).
char* cache_hit_header(CONNECTION_T* conn) {
  if (conn->cachehit == nullptr)
    return cache_stored_header(conn);
  return conn->cachehit->header.data();
}

// Texts read from the server or made for a revalidation are the header
// loop's to free; the stored header that an open copied is not.
void header_text_free(const CONNECTION_T* conn, char* text) {
  if (conn->cachehit == nullptr || text != conn->cachehit->header.data())
    free(text);
}

// Whether the stored body is complete: as the open saw it, or, for one
// being written then, as it is now.
bool cache_body_whole(const CONNECTION_T* conn) {
  return (conn->cachehit != nullptr && conn->cachehit->whole) ||
         cache_section->body_complete(conn->cachemap);
}

// Settles a revalidation from the server's answer; true when the stored
// object stays valid and its header (in *text) is to be taken as the
// response.
// The stored header as a 304 updated it, kept in place of the old one
// where the object allows; the header to answer with either way.
char* cache_header_update(CONNECTION_T* conn) {
  char* old = cache_stored_header(conn);
  HEADER* stored = http_header_parse_response(old);
  if (stored == nullptr)
    return old;
  std::string updated = stored_header_updated(stored, conn->rheader);
  http_header_free(stored);
  free(old);
  cache_section->header_replace(conn->cachemap, updated);
  return xstrdup(updated.c_str());
}

bool cache_revalidate(CONNECTION_T* conn, char** text) {
  CACHEMAP* obj = conn->cachemap;
  const HEADER* response = conn->rheader;
  const bool not_modified = response->code == 304;
  bool valid = not_modified;
  if (!valid && response->last_modified != nullptr) {
    // Set by the freshness test of the open that found the object.
    time_t stored = obj->lastmodified;
    time_t offered = 0;
    valid = stored != 0 && http_date_read(response->last_modified, &offered) &&
            offered == stored;
    // The stored body is served; this one is never read.
    if (valid)
      conn->keepalive_server = 0;
  }
  if (!valid) {
    statdecr_cachehit(conn);
    statincr_cachemiss(conn);
    statincr_cacherefreshmiss(conn);
    conn->logentry.set_cachecode(CACHE_CODE_REFRESH_MISS);
    putlog(LOG_CACHE, "failed validation: %s", obj->key);
    cache_object_invalidate(conn);
    conn->flags &= ~CONN_VALIDATE;
    return false;
  }
  conn->logentry.set_cachecode(CACHE_CODE_REFRESH_HIT);
  conn->flags = (conn->flags & ~CONN_VALIDATE) | CONN_VALIDATED;
  *text = not_modified ? cache_header_update(conn) : cache_stored_header(conn);
  cache_section->validated(obj);
  putlog(LOG_CACHE, "validated: %s", obj->key);
  statincr_cacherefreshhit(conn);
  return true;
}

// Age and Warning of an answer from the cache. The stored Age was read into
// the record as its member, so this one replaces it: the answer carries one
// Age, the response's whole age.
void cache_answer_headers(CONNECTION_T* conn) {
  CACHEMAP* obj = conn->cachemap;
  HEADER* response = conn->rheader;
  const CacheHit* hit = conn->cachehit;
  // A revalidation gave the object a new stored time: its age is read anew.
  const bool validated = (conn->flags & CONN_VALIDATED) != 0;
  const int64_t age = hit != nullptr && !validated
                          ? response_age(hit->received_age, hit->mtime, cache_now())
                          : cache_section->current_age(obj);
  char digits[24];
  snprintf(digits, sizeof digits, "%" PRId64, age);
  text_replace(&response->age, digits);
  if (validated)
    return;
  const unsigned flags = hit != nullptr ? hit->flags : cache_section->flag_get(obj);
  if (flags & CACHE_EXPIRED)
    text_replace(&response->warning, "110 stale cache");
}

bool client_takes_chunks(const CONNECTION_T* conn);

// Length and X-Cache of an answer from the cache. The stored body is held
// without its transfer coding, so the stored header's chunked framing never
// applies to it; while the object is still being written its end is known
// only from a stored Content-Length, else from chunks of our own (so that a
// writer's failure shows), or for a client that takes no chunks the close
// of the connection. So is the end of one whose writer failed already.
void cache_hit_prepare(CONNECTION_T* conn) {
  CACHEMAP* obj = conn->cachemap;
  HEADER* response = conn->rheader;
  response->chunked = 0;
  if (!cache_body_whole(conn)) {
    if (!(response->flags & HEADER_FLAG_LENGTH)) {
      if (client_takes_chunks(conn))
        response->chunked = 1;
      else
        conn->keepalive_client = 0;
    }
  } else {
    response->flags |= HEADER_FLAG_LENGTH;
    // A complete object no longer changes while it has users.
    response->content_length = obj->size - obj->offset;
  }
  xcache_header_update(conn, 0);
}

bool response_cacheable(const CONNECTION_T* conn) {
  return cache_section != nullptr && cacheable(conn->header) && cacheable(conn->rheader);
}

void cache_object_create(CONNECTION_T* conn, unsigned flags) {
  const HEADER* response = conn->rheader;
  conn->cachemap =
      cache_section->cache_open(conn, conn->header->url, response->raw, CACHE_WRITING | flags);
  if (conn->cachemap == nullptr)
    return;
  putlog(LOG_CACHE, "create: %s", conn->cachemap->key);
  conn->flags |= CONN_CACHING;
}

// Opens an object for a cacheable response.
void cache_object_open(CONNECTION_T* conn) {
  if (response_cacheable(conn))
    cache_object_create(conn, (conn->flags & CONN_PREFETCH) ? CACHE_PREFETCHED : 0u);
}

// A buffered download is kept whole: an object being filled here is
// forced, and without one a throw-away object holds the download for a
// client that may be detached. An object that answers from the cache is
// left as it is: forcing it would lift the bound on its own writer.
void cache_object_force(CONNECTION_T* conn) {
  if (conn->cachemap != nullptr) {
    if (cache_writing_here(conn))
      cache_section->flag_set(conn->cachemap, CACHE_FORCE);
  } else if (response_cacheable(conn)) {
    cache_object_create(conn, CACHE_FORCE | CACHE_DISCARD);
  }
}

// Appends a block read from the server; -1 when the object was dropped.
int cache_object_add(CONNECTION_T* conn, const char* data, int len) {
  if (!cache_writing_here(conn))
    return 0;
  return cache_section->add(conn->cachemap, data, static_cast<size_t>(len)) < 0 ? -1 : 0;
}

// Sends the stored body of an answer from the cache. A body that ends
// short (its writer failed while it was sent) must not look whole: it has
// no last chunk, and the client connection ends with it.
void cache_body_send(CONNECTION_T* conn) {
  if (conn->flags & CONN_HEAD)
    return;
  const HEADER* response = conn->rheader;
  CACHEMAP* obj = conn->cachemap;
  const bool chunked = response->chunked != 0;
  int64_t sent;
  if (conn->cachehit != nullptr && conn->cachehit->whole)
    sent = cache_section->send_whole(obj, conn, NET_SIDE_CLIENT, chunked);
  else if (chunked)
    sent = cache_section->send_chunked(obj, conn, NET_SIDE_CLIENT);
  else
    sent = cache_section->send(obj, conn, NET_SIDE_CLIENT);
  if (sent >= 0 && !cache_body_whole(conn))
    conn->flags |= CONN_FAILED;
  if (sent < 0 || (conn->flags & CONN_FAILED) ||
      ((response->flags & HEADER_FLAG_LENGTH) &&
       static_cast<uint64_t>(sent) != response->content_length))
    conn->keepalive_client = 0;
  else
    conn->transferred += static_cast<uint64_t>(sent);
}

// A stored body whose writer failed while this client waited for all of
// it: what there is goes out unprocessed in the framing the header
// announced, never with a length of its own, so that the client sees it
// end short.
void cache_body_cut_send(CONNECTION_T* conn, Filebuf* body) {
  conn->flags |= CONN_FAILED;
  conn->keepalive_client = 0;
  const bool chunks = conn->rheader->chunked != 0;
  header_send(conn->rheader, conn, NET_SIDE_CLIENT, HEADER_KIND_RESPONSE);
  Socket* client = conn->client;
  if (client == nullptr || body->size == 0)
    return;
  if (chunks)
    client->PutSock("%zx\r\n", body->size);
  client->WriteFilebuf(body);
  if (chunks)
    client->Write("\r\n", 2);
  client->Flush();
}

// A buffered download too long to hold streams on: nothing but the
// maximum object size bounds what the cache takes of it from here.
void cache_object_unforce(CONNECTION_T* conn) {
  if (cache_writing_here(conn) && conn->cachemap != nullptr)
    cache_section->flag_unset(conn->cachemap, CACHE_FORCE);
}

Filebuf* cache_body_read(CONNECTION_T* conn) {
  return cache_section->read_filebuf(conn->cachemap);
}

// Redirect rules on the Location of a 301 or 302.
void redirect_response(CONNECTION_T* conn) {
  if (redirect_section != nullptr)
    redirect_section->redirect_do(conn, 1);
}
// The header filter on the response.
void header_filter_response(CONNECTION_T* conn) {
  if (header_section != nullptr)
    header_section->filter(conn, 2);
}
// The prefetcher attaches its HTML parser to the connection.
void prefetch_setup(CONNECTION_T* conn) {
  if (prefetch_section != nullptr)
    prefetch_section->setup_callbacks(conn);
}
// The URL-command result pages shown instead of a response: after the
// response header ("cookies", "mimeprofiles", "variables"), before the body
// ("mime", "headers"), and with the buffered body ("raw", "htmltree").
// Each returns true when it answered.
bool url_command_page_header(CONNECTION_T* conn) {
  if (url_command_find(conn->url_command, "cookies") != nullptr) {
    interface_cookies_show(conn);
    return true;
  }
  if (url_command_find(conn->url_command, "mimeprofiles") != nullptr) {
    show_profiles(conn);
    return true;
  }
  if (url_command_find(conn->url_command, "variables") != nullptr) {
    show_variables(conn);
    return true;
  }
  return false;
}
bool url_command_page_response(CONNECTION_T* conn) {
  if (url_command_find(conn->url_command, "mime") != nullptr && mime_section != nullptr) {
    mime_section->check_show(conn);
    return true;
  }
  if (url_command_find(conn->url_command, "headers") != nullptr) {
    show_headers(conn);
    return true;
  }
  return false;
}
bool url_command_page_body(CONNECTION_T* conn, Filebuf* body) {
  if (url_command_find(conn->url_command, "raw") != nullptr) {
    show_filebuf(conn, body);
    return true;
  }
  if (url_command_find(conn->url_command, "htmltree") == nullptr)
    return false;
  // Without the prefetcher's parser the tree is built from the body now;
  // one that was fed along the way has had its input ended already.
  if (conn->htmlstream == nullptr) {
    conn->htmlstream = new HTMLStream;
    conn->htmlstream->Add(body->data, body->size);
    conn->htmlstream->Add(nullptr, 0);
  }
  show_htmltree(conn);
  return true;
}

// ---------------------------------------------------------------------------
// Sides and framing

Socket* source_socket(const CONNECTION_T* conn, int from) {
  return from == NET_SIDE_SERVER ? conn->server : conn->client;
}

// Where a relayed body goes; null when that side is absent or gone.
Socket* destination_socket(const CONNECTION_T* conn, int from) {
  if (from != NET_SIDE_SERVER)
    return conn->server;
  return (conn->flags & CONN_NOCLIENT) ? nullptr : conn->client;
}

int general_timeout(const CONNECTION_T* conn) {
  return general_section != nullptr ? general_section->timeout_get(conn) : 60;
}

enum class Framing { NONE, LENGTH, CHUNKED, CLOSE };

// Judged on the request as it went out: a parent handshake sends a HEAD
// request as a GET, and the parent's answer to that has a body.
bool sent_as_head(const CONNECTION_T* conn) {
  const HEADER* request = conn->header;
  return request != nullptr && request->method != nullptr &&
         strcasecmp(request->method, "HEAD") == 0;
}

// A request without Content-Length or chunked coding has no body (RFC 9112
// section 6.3); only a response can be delimited by the sender's close.
// Answers to HEAD and 1xx, 204 and 304 answers end with their header,
// whatever length they announce.
Framing body_framing(const CONNECTION_T* conn, int from) {
  const HEADER* header = from == NET_SIDE_SERVER ? conn->rheader : conn->header;
  if (header == nullptr)
    return Framing::NONE;
  if (from == NET_SIDE_SERVER && (sent_as_head(conn) || bodiless_status(header->code)))
    return Framing::NONE;
  if (header->chunked)
    return Framing::CHUNKED;
  if (header->flags & HEADER_FLAG_LENGTH)
    return header->content_length > 0 ? Framing::LENGTH : Framing::NONE;
  return from == NET_SIDE_SERVER ? Framing::CLOSE : Framing::NONE;
}

// What happens to the relayed bytes.
enum class Sink {
  RECHUNK,  // to the other side, in chunks of the sizes received
  PLAIN,    // to the other side, without chunk framing
  DISCARD,  // nowhere
};

// The read callback on the server socket while one body is read. Framing
// lines are read with it masked, so that they never reach the cache or the
// byte counts.
class ReadCallback {
 public:
  ReadCallback(CONNECTION_T* conn, int from)
      : sock_(from == NET_SIDE_SERVER && !(conn->flags & CONN_NOCALLBACK) ? conn->server
                                                                          : nullptr) {
    if (sock_ != nullptr)
      id_ = sock_->CallBackAdd(protocol_http_read_callback, conn, SOCKET_EVENT_READ);
  }
  ~ReadCallback() {
    if (sock_ != nullptr)
      sock_->CallBackRemove(id_);
  }
  ReadCallback(const ReadCallback&) = delete;
  ReadCallback& operator=(const ReadCallback&) = delete;

  void active(bool on) {
    if (sock_ != nullptr)
      sock_->CallBackMaskSet(id_, on ? SOCKET_EVENT_READ : 0);
  }

 private:
  Socket* sock_;
  int id_ = 0;
};

// One message body being read from one side. It can fill a buffer up to a
// bound and then relay the rest, so that a body of unknown length is held
// in memory only as far as the download buffer allows.
class BodyCursor {
 public:
  BodyCursor(CONNECTION_T* conn, int from)
      : framing(body_framing(conn, from)),
        conn_(conn), from_(from), callback_(conn, from) {
    if (framing == Framing::LENGTH)
      left_ = (from == NET_SIDE_SERVER ? conn->rheader : conn->header)->content_length;
    done_ = framing == Framing::NONE;
  }

  bool done() const { return done_; }
  bool failed() const { return failed_; }

  // Reads into buf until the body ends or fails, or buf holds cap bytes.
  void fill(Filebuf* buf, uint64_t cap) {
    while (!done_ && !failed_ && buf->size < cap) {
      uint64_t room = cap - buf->size;
      switch (framing) {
        case Framing::CLOSE:
          fill_until_close(buf, room);
          break;
        case Framing::CHUNKED:
          if (left_ == 0) {
            chunk_next(Sink::DISCARD);
            break;
          }
          [[fallthrough]];
        default: {
          uint64_t n = left_ < room ? left_ : room;
          if (!take(n, buf))
            break;
          left_ -= n;
          done_ = framing == Framing::LENGTH && left_ == 0;
        }
      }
    }
  }

  // Moves the rest of the body to the sink.
  void relay(Sink sink) {
    while (!done_ && !failed_) {
      if (framing == Framing::CLOSE) {
        if (move(-1, sink))
          done_ = true;
        continue;
      }
      if (framing == Framing::CHUNKED && left_ == 0) {
        chunk_next(sink);
        continue;
      }
      if (sink == Sink::RECHUNK && framing == Framing::CHUNKED) {
        frame_write("%llx\r\n", static_cast<unsigned long long>(left_));
        chunk_framed_ = true;
      }
      if (!move(static_cast<long long>(left_), sink))
        continue;
      left_ = 0;
      done_ = framing == Framing::LENGTH;
    }
    Socket* dst = sink == Sink::DISCARD ? nullptr : destination_socket(conn_, from_);
    if (dst != nullptr)
      dst->Flush();
  }

  const Framing framing;

 private:
  void fail() {
    failed_ = true;
    conn_->flags |= CONN_FAILED;
  }

  // Counted bytes into buf (null: dropped).
  bool take(uint64_t n, Filebuf* buf) {
    if (net_filebuf_read(buf, conn_, from_, static_cast<long long>(n)) == 1)
      return true;
    fail();
    return false;
  }

  // Bytes to the sink: n counted, or -1 up to the sender's close.
  bool move(long long n, Sink sink) {
    if (sink == Sink::DISCARD)
      return net_filebuf_read(nullptr, conn_, from_, n) == 1 || (fail(), false);
    unsigned before = conn_->flags & CONN_FAILED;
    long long moved = net_transfer(conn_, from_, n);
    bool whole = n == -1 ? (conn_->flags & CONN_FAILED) == before : moved == n;
    if (!whole)
      fail();
    return whole;
  }

  // A close-delimited body into buf: only the sender's close ends it; an
  // error or a silent peer leaves its end unknown.
  void fill_until_close(Filebuf* buf, uint64_t room) {
    Socket* src = source_socket(conn_, from_);
    if (src == nullptr) {
      fail();
      return;
    }
    size_t block = BLOCKSIZE > 0 ? static_cast<size_t>(BLOCKSIZE) : 4096;
    int want = static_cast<int>(room < block ? room : block);
    size_t old = buf->size;
    buf->Resize(old + static_cast<size_t>(want));
    int got = src->Read(buf->data + old, want,
                        general_section != nullptr ? general_section->ctimeout_get(conn_) : 60);
    buf->Resize(old + static_cast<size_t>(got > 0 ? got : 0));
    if (got == 0)
      done_ = true;
    else if (got < 0)
      fail();
  }

  // Ends the current chunk (its closing line) and starts the next one;
  // at the last chunk, drops the trailer lines and writes the closing chunk
  // when re-chunking.
  void chunk_next(Sink sink) {
    callback_.active(false);
    bool ok = (!in_chunk_ || chunk_close(sink)) && chunk_open(sink);
    callback_.active(true);
    if (!ok)
      fail();
  }

  bool chunk_close(Sink sink) {
    char line[CHUNK_LINE_SIZE];
    Socket* src = source_socket(conn_, from_);
    int got = src != nullptr ? src->GetLine(line, sizeof line, general_timeout(conn_)) : -1;
    if (got <= 0 || !(strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0))
      return false;
    in_chunk_ = false;
    if (sink == Sink::RECHUNK && chunk_framed_)
      frame_write("\r\n");
    chunk_framed_ = false;
    return true;
  }

  bool chunk_open(Sink sink) {
    long long size = next_chunksize(conn_, from_);
    if (size < 0)
      return false;
    if (size > 0) {
      left_ = static_cast<uint64_t>(size);
      in_chunk_ = true;
      return true;
    }
    if (!trailers_skip())
      return false;
    if (sink == Sink::RECHUNK)
      frame_write("0\r\n\r\n");
    done_ = true;
    return true;
  }

  // Trailer fields are not passed on: the writer has no place for them
  // after a re-chunked body, and nothing here reads them.
  // The bound holds for the trailer block as a whole, so each line is
  // taken whole to count its real length.
  bool trailers_skip() {
    Socket* src = source_socket(conn_, from_);
    size_t total = 0;
    std::unique_ptr<char[]> line(new char[TRAILER_MAX + 1]);
    for (;;) {
      int got = src->GetLine(line.get(), static_cast<int>(TRAILER_MAX + 1), general_timeout(conn_));
      if (got <= 0)
        return false;
      if (strcmp(line.get(), "\r\n") == 0 || strcmp(line.get(), "\n") == 0)
        return true;
      total += static_cast<size_t>(got);
      if (total > TRAILER_MAX)
        return false;
    }
  }

  void frame_write(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    Socket* dst = destination_socket(conn_, from_);
    if (dst == nullptr)
      return;
    char text[32];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    dst->Write(text, n);
  }

  CONNECTION_T* conn_;
  int from_;
  ReadCallback callback_;
  uint64_t left_ = 0;  // bytes of the body, or of the current chunk, still to come
  bool in_chunk_ = false;
  // The current chunk went out with a size line of its own, so its end
  // goes out too.
  bool chunk_framed_ = false;
  bool done_ = false;
  bool failed_ = false;
};

void html_end(CONNECTION_T* conn) {
  if (conn->htmlstream != nullptr)
    conn->htmlstream->Add(nullptr, 0);
}

// Nothing of a buffered body goes out without a client, but its links are
// still wanted: a coded page is decoded for the HTML parser alone, while
// the cache keeps what the server sent.
void html_feed_decoded(CONNECTION_T* conn, Filebuf* body) {
  if (conn->htmlstream == nullptr || conn->rheader->content_encoding == nullptr ||
      body->size == 0)
    return;
  if (body_decode(conn, body) == 1)
    conn->htmlstream->Add(body->data, body->size);
  html_end(conn);
}

// An answer from the cache gives its stored body to the HTML parser, as
// the same body read from the server would have. Only a complete object:
// reading one still being written would wait for its writer.
void html_feed_stored(CONNECTION_T* conn) {
  if (conn->htmlstream == nullptr || (conn->flags & CONN_HEAD) ||
      conn->rheader->content_encoding != nullptr || !cache_body_whole(conn))
    return;
  Filebuf* body = cache_body_read(conn);
  conn->htmlstream->Add(body->data, body->size);
  delete body;
}

// ---------------------------------------------------------------------------
// The request

bool expects_continue(const HEADER* request) {
  if (request->version < 2)
    return false;
  for (const HTTP_HEADER& line : request->headers)
    if (strcasecmp(line.name.c_str(), "Expect") == 0 &&
        strcasecmp(line.value.c_str(), "100-continue") == 0)
      return true;
  return false;
}

bool request_has_body(const HEADER* request) {
  return request->chunked ||
         ((request->flags & HEADER_FLAG_LENGTH) && request->content_length > 0);
}

// A client that sent "Expect: 100-continue" holds its body back until it
// is asked for it.
void continue_send(CONNECTION_T* conn) {
  if (conn->header == nullptr || conn->client == nullptr || !request_has_body(conn->header) ||
      !expects_continue(conn->header))
    return;
  conn->client->PutSock("HTTP/1.1 100 Continue\r\n\r\n");
  conn->client->Flush();
}

int request_kind(const CONNECTION_T* conn) {
  return conn->proxy_type == PROXY_TYPE_HTTP ? HEADER_KIND_PARENT : HEADER_KIND_ORIGIN;
}

// Sends the body after the request header. A body streamed from the client
// can be sent only once: false when it is asked for again.
bool request_body_send(CONNECTION_T* conn, bool again) {
  HEADER* request = conn->header;
  if (!request_has_body(request))
    return true;
  if (conn->flags & CONN_DIRECTPOST) {
    if (again)
      return false;
    http_transfer(conn, NET_SIDE_CLIENT);
    return true;
  }
  if (conn->postbody != nullptr && conn->postbody->size > 0)
    net_filebuf_send(conn->postbody, conn, NET_SIDE_SERVER);
  return true;
}

void request_send(CONNECTION_T* conn) {
  HEADER* request = conn->header;
  if (general_section != nullptr && general_section->xforwardedfor_get(conn) == 1 &&
      conn->ip != nullptr) {
    free(request->x_forwarded_for);
    request->x_forwarded_for = xstrdup(conn->ip);
  }
  // A parent must carry this proxy's mark either way, or a request that its
  // parents hand back would circle between them.
  if (general_section != nullptr && general_section->via_get(conn) == 1)
    via_header_update(conn);
  else if (conn->proxy_type == PROXY_TYPE_HTTP)
    loop_header_update(conn);
  header_send(request, conn, NET_SIDE_SERVER, request_kind(conn));
  request_body_send(conn, false);
}

// ---------------------------------------------------------------------------
// The response header

void response_drop(CONNECTION_T* conn) {
  http_header_free(conn->rheader);
  conn->rheader = nullptr;
}

// A page went out in place of the response before any object was opened
// for it: a stored object that answers this request stays, for the request
// driver to close.
int response_refused(CONNECTION_T* conn) {
  response_drop(conn);
  conn->keepalive_server = 0;
  return 1;
}

// Step 9 of the handler: whatever was not relayed is not to be trusted on
// this server connection again.
int response_end(CONNECTION_T* conn) {
  if (conn->cachemap != nullptr)
    cache_object_invalidate(conn);
  response_drop(conn);
  conn->keepalive_server = 0;
  return 1;
}

void text_replace(char** member, const char* value) {
  free(*member);
  *member = value != nullptr ? xstrdup(value) : nullptr;
}

// Stage 6 on the raw text, then the parse. Null when it does not parse.
HEADER* response_parse(CONNECTION_T* conn, char* text) {
  if (strncasecmp(text, "HTTP/", 5) == 0 && processors.has(STAGE_RESPHEADER)) {
    Filebuf raw;
    // The text goes to the processors with its terminating zero, as the
    // request header does at stage 5; a processor may replace it.
    raw.Add(text, strlen(text) + 1);
    processors.Execute(STAGE_RESPHEADER, conn, &raw);
    size_t length = raw.size > 0 && raw.data[raw.size - 1] == '\0' ? raw.size - 1 : raw.size;
    return http_header_parse_response(std::string_view(raw.data, length));
  }
  return http_header_parse_response(text);
}

// The parts of a response header that hold for every response read.
void response_settle(CONNECTION_T* conn) {
  HEADER* response = conn->rheader;
  text_replace(&response->host, conn->header->host);
  text_replace(&response->file, conn->header->file);
  header_variables(conn, "SERVER", response->headers);
  if (!(conn->flags & CONN_PREFETCH))
    profiles_update(conn);
}

// Whether the server connection can serve another request after this
// answer. A message framed both ways is handled as an error: its
// connection ends with it.
void response_keepalive(CONNECTION_T* conn) {
  keepalive_check_server(conn);
  if (conn->rheader->flags & HEADER_FLAG_CLOSE)
    conn->keepalive_server = 0;
}

// What an answer that ends at its header said of a body goes no further: a
// client that framed by it would wait for bytes that never come, or take
// the next answer for this one's body. A 304 keeps its length, which
// describes the representation, not this message. (Whatever such a server
// sent after the header stays unread: its connection is not used again.)
void bodiless_framing_drop(HEADER* response) {
  response->chunked = 0;
  text_replace(&response->codings, nullptr);
  if (response->code != 304) {
    response->flags &= ~HEADER_FLAG_LENGTH;
    response->content_length = 0;
  }
}

// Only configured credentials ever answer a parent: the client's own
// Proxy-Authorization is meant for this proxy and never goes upstream, so
// without configured ones there is nothing to answer with.
bool parent_may_authenticate(const CONNECTION_T* conn) {
  return conn->rheader->code == 407 && conn->proxy_type == PROXY_TYPE_HTTP &&
         !(conn->flags & CONN_PROXYAUTH) && conn->proxy_username != nullptr &&
         conn->proxy_password != nullptr;
}

// What the header loop settled.
enum class Answer {
  NONE,      // no usable response: -1
  ANSWERED,  // the client has been answered otherwise: 1
  PASS,      // a response to pass on
};

Answer response_header_loop(CONNECTION_T* conn, char* text) {
  const int timeout = general_timeout(conn);
  while (text != nullptr) {
    HEADER* response = response_parse(conn, text);
    if (response == nullptr) {
      header_text_free(conn, text);
      putlog(LOG_ERROR, "Bad response from server");
      if (template_section != nullptr)
        template_section->answer("badresponse", conn, 400);
      conn->keepalive_server = 0;
      return Answer::NONE;
    }
    http_header_free(conn->rheader);
    conn->rheader = response;
    if (response->version == 0 && conn->server != nullptr)
      conn->server->PushFront(text, static_cast<int>(strlen(text)));
    header_text_free(conn, text);
    text = nullptr;

    response_settle(conn);
    if (url_command_page_header(conn)) {
      response_refused(conn);
      return Answer::ANSWERED;
    }
    // An interim answer has no body and says nothing about the
    // connections, so it must not settle keep-alive either: the final
    // answer does.
    if (interim_status(response->code)) {
      response_drop(conn);
      text = header_get_reconnect(conn, timeout);
      continue;
    }
    // A stored header says nothing about the server connection.
    if (!answered_from_cache(conn))
      response_keepalive(conn);
    if (parent_may_authenticate(conn)) {
      conn->parent_asked_credentials = true;
      if (!(conn->flags & CONN_DIRECTPOST) && proxy_authenticate(conn) == 1) {
        response_drop(conn);
        conn->flags |= CONN_PROXYAUTH;
        request_body_send(conn, true);
        text = header_get_reconnect(conn, timeout);
        continue;
      }
      // A handshake that failed half way leaves the parent's last answer
      // in place of the one judged above, which is gone: that answer goes
      // on, judged afresh.
      if (conn->rheader != response) {
        response = conn->rheader;
        response_settle(conn);
        response_keepalive(conn);
      }
      text_replace(&response->proxy_authenticate, nullptr);
    }
    if ((conn->flags & CONN_VALIDATE) && conn->cachemap != nullptr &&
        cache_revalidate(conn, &text))
      continue;
    if (conn->cachemap != nullptr && !(conn->flags & CONN_VALIDATE))
      cache_answer_headers(conn);
    if (!transfer_limit_check(conn)) {
      response_refused(conn);
      return Answer::ANSWERED;
    }
    return Answer::PASS;
  }
  return Answer::NONE;
}

// ---------------------------------------------------------------------------
// The response body

// Writes both log records. The status is the server's, unless a page of
// the proxy's own replaced the answer: its sender set the status already.
void response_log(CONNECTION_T* conn, bool page_sent = false) {
  HEADER* response = conn->rheader;
  LogEntry* entry = &conn->logentry;
  if (response->mime != nullptr)
    statincr_mimes(conn, response->mime);
  if (!page_sent)
    entry->status = response->code;
  entry->size = conn->transferred;
  if (response->mime != nullptr)
    entry->mime = response->mime;
  log_records_write(conn);
}

// Logs, frees the record and keeps the server connection as keep-alive
// settled it.
int response_finish(CONNECTION_T* conn) {
  response_log(conn);
  response_drop(conn);
  return 1;
}

bool client_takes_chunks(const CONNECTION_T* conn) {
  return conn->header != nullptr && conn->header->version >= 2;
}

// A header whose body follows at once is queued, so that it leaves with
// the body's first block in one segment; otherwise it is sent now, since a
// client waiting for a slow body must not wait for the header as well.
void response_header_send(CONNECTION_T* conn, Socket* client, bool body_follows) {
  if (client == nullptr || !body_follows) {
    header_send(conn->rheader, conn, NET_SIDE_CLIENT, HEADER_KIND_RESPONSE);
    return;
  }
  std::string text;
  if (header_text(&text, conn->rheader, conn, HEADER_KIND_RESPONSE))
    client->Queue(text.data(), static_cast<int>(text.size()));
}

// Sends the response header and the rest of a body that is not sent whole
// with a Content-Length: `head` holds what was read of it already. A
// counted body keeps its length; a chunked one goes chunked to a client
// that takes chunks; anything else ends with the close of the client
// connection.
void response_stream(CONNECTION_T* conn, BodyCursor& body, Filebuf* head) {
  HEADER* response = conn->rheader;
  bool rechunk = body.framing == Framing::CHUNKED && client_takes_chunks(conn);
  if (body.framing == Framing::CLOSE || (body.framing == Framing::CHUNKED && !rechunk)) {
    response->chunked = 0;
    conn->keepalive_client = 0;
  }
  Socket* client = destination_socket(conn, NET_SIDE_SERVER);
  bool body_at_hand = (head != nullptr && head->size > 0) ||
                      (conn->server != nullptr && conn->server->in_len > 0);
  response_header_send(conn, client, body_at_hand);
  if (head != nullptr && head->size > 0 && client != nullptr) {
    if (rechunk)
      client->PutSock("%zx\r\n", head->size);
    client->WriteFilebuf(head);
    if (rechunk)
      client->Write("\r\n", 2);
  }
  if (!body.failed())
    body.relay(rechunk ? Sink::RECHUNK : Sink::PLAIN);
  html_end(conn);
  if (body.failed()) {
    // The client must see the body end short, never a whole-looking one.
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
  }
  if (client != nullptr && conn->client != nullptr)
    conn->client->Flush();
}

// A body that still carries transfer codings goes out in one chunk after
// its codings, to a client that takes chunks.
void body_send_as_chunk(CONNECTION_T* conn, Filebuf* body) {
  Socket* client = destination_socket(conn, NET_SIDE_SERVER);
  if (client == nullptr || (conn->flags & CONN_HEAD))
    return;
  if (body->size > 0) {
    client->PutSock("%zx\r\n", body->size);
    client->WriteFilebuf(body);
    client->Write("\r\n", 2);
  }
  client->Write("0\r\n\r\n", 5);
  client->Flush();
}

// Sends a buffered body whole, with its final length; one that still
// carries transfer codings may not have a length beside them, so it goes
// chunked, or to a client that takes no chunks, until the close.
void response_send_whole(CONNECTION_T* conn, Filebuf* body) {
  HEADER* response = conn->rheader;
  keepalive_check_client(conn);
  const bool coded = response->codings != nullptr;
  const bool one_chunk = coded && client_takes_chunks(conn);
  if (coded) {
    response->flags &= ~HEADER_FLAG_LENGTH;
    response->content_length = 0;
    if (!one_chunk)
      conn->keepalive_client = 0;
  } else {
    response->flags |= HEADER_FLAG_LENGTH;
    response->content_length = body->size;
  }
  response->chunked = one_chunk ? 1 : 0;
  response_header_send(conn, destination_socket(conn, NET_SIDE_SERVER),
                       body->size > 0 && (conn->flags & CONN_HEAD) == 0);
  if (one_chunk)
    body_send_as_chunk(conn, body);
  else
    http_send_body(conn, body);
}

// The largest body of unknown length held in memory.
uint64_t buffer_cap(const CONNECTION_T* conn, const BodyCursor& body) {
  if (body.framing == Framing::LENGTH)
    return UINT64_MAX;
  return general_section != nullptr ? general_section->maxdbuffer_get(conn) : 0;
}

// The steps a whole buffered body goes through before it is sent. False
// when one of them answered or blocked: nothing more is sent.
bool body_process(CONNECTION_T* conn, Filebuf* body) {
  HEADER* response = conn->rheader;
  // Content codings lie beneath the transfer codings, which stay on the
  // body: undoing or adding one would reach the wrong layer.
  const bool coded = response->codings != nullptr;
  if (response->content_encoding != nullptr && !coded) {
    if (!body_decode(conn, body))
      return true;  // sent as received
    text_replace(&response->content_encoding, nullptr);
    if (conn->htmlstream != nullptr)
      conn->htmlstream->Add(body->data, body->size);
  }
  html_end(conn);
  if (hooks.Execute(HOOK_PRERESPMOD, conn, body) == 1)
    return false;
  if (!process_response(conn, body)) {
    response_log(conn, true);
    return false;
  }
  if (hooks.Execute(HOOK_POSTRESPMOD, conn, body) != 0)
    return false;
  if (url_command_page_body(conn, body))
    return false;
  if (!coded)
    body_encode(conn, body);
  return true;
}

int response_buffered(CONNECTION_T* conn) {
  buffertimeout_set(conn);
  BodyCursor cursor(conn, NET_SIDE_SERVER);
  Filebuf* body;
  bool whole = true;
  const bool from_cache = conn->cachemap != nullptr && !cache_writing_here(conn);
  if (!from_cache) {
    body = new Filebuf;
    cursor.fill(body, buffer_cap(conn, cursor));
    whole = cursor.done();
    if (!whole) {
      cache_object_unforce(conn);
      // The rest streams to the client, who no longer waits for a buffer:
      // its wait must not detach it half way through the body.
      conn->buffer_timeout = 0;
    }
  } else {
    body = cache_body_read(conn);
    whole = cache_body_whole(conn);
  }
  int result = 1;
  if (conn->flags & CONN_NOCLIENT) {
    // The client was detached: the download goes on into the cache, to its
    // end, or the object would be completed with part of its body.
    if (!whole && !from_cache)
      cursor.relay(Sink::DISCARD);
    else if (whole)
      html_feed_decoded(conn, body);
    result = response_finish(conn);
  } else if (!whole && from_cache) {
    cache_body_cut_send(conn, body);
    result = response_finish(conn);
  } else if (!whole) {
    // Too long to hold, or cut short: the rest passes unprocessed.
    response_stream(conn, cursor, body);
    result = response_finish(conn);
  } else if (body->size > 0 && !body_process(conn, body)) {
    response_drop(conn);
    conn->keepalive_server = 0;
  } else {
    response_send_whole(conn, body);
    result = response_finish(conn);
  }
  delete body;
  if (conn->rheader != nullptr)
    response_drop(conn);
  return result;
}

int response_streamed(CONNECTION_T* conn) {
  if (conn->cachemap != nullptr && !cache_writing_here(conn)) {
    // A complete object's body follows at once: when it is no larger than a
    // block, its header leaves with it in one send, as a header does with a
    // downloaded body's first block. A larger body is sent on its own: one
    // send of more than the socket buffer takes waits for the peer's
    // acknowledgement, which a peer may delay while it holds a single
    // segment.
    const HEADER* response = conn->rheader;
    const bool body_follows = !(conn->flags & CONN_HEAD) && cache_body_whole(conn) &&
                              (response->flags & HEADER_FLAG_LENGTH) &&
                              response->content_length <= static_cast<uint64_t>(BLOCKSIZE);
    response_header_send(conn, conn->client, body_follows);
    cache_body_send(conn);
    if (conn->client != nullptr)
      conn->client->Flush();
    html_feed_stored(conn);
    html_end(conn);
  } else {
    BodyCursor cursor(conn, NET_SIDE_SERVER);
    response_stream(conn, cursor, nullptr);
  }
  return response_finish(conn);
}

bool status_template_send(CONNECTION_T* conn) {
  if (template_section == nullptr)
    return false;
  std::string name = std::to_string(conn->rheader->code);
  return template_section->send(name.c_str(), conn, conn->rheader->code) == 1;
}

void location_rewrite(CONNECTION_T* conn) {
  HEADER* response = conn->rheader;
  if ((response->code != 301 && response->code != 302) || response->location == nullptr)
    return;
  redirect_response(conn);
  if (conn->url_command != nullptr && response->location != nullptr) {
    char* location = url_command_add(conn, response->location);
    free(response->location);
    response->location = location;
  }
}

int response_process(CONNECTION_T* conn) {
  HEADER* request = conn->header;
  HEADER* response = conn->rheader;
  // Whatever this request changed at the origin is no longer what the
  // cache holds, even when the answer itself is never cached.
  if (cache_section != nullptr)
    cache_section->invalidate_changed(request, response);
  if (conn->cachemap != nullptr) {
    cache_hit_prepare(conn);
  } else {
    cache_object_open(conn);
    if ((conn->flags & CONN_PREFETCH) && conn->cachemap == nullptr)
      return response_end(conn);
    xcache_header_update(conn, 1);
  }
  if (status_template_send(conn)) {
    // The log tells of the page the client got, as its sender recorded it,
    // not of the server's answer that it replaced.
    log_records_write(conn);
    return response_end(conn);
  }
  location_rewrite(conn);
  header_filter_response(conn);
  if ((conn->flags & CONN_HEAD) || bodiless_status(response->code)) {
    // No body follows, so no close has to end one: the client keeps its
    // connection as it asked.
    if (bodiless_status(response->code))
      bodiless_framing_drop(response);
    keepalive_check_client(conn);
    header_send(response, conn, NET_SIDE_CLIENT, HEADER_KIND_RESPONSE);
    response_log(conn);
    return response_end(conn);
  }
  if (url_command_page_response(conn))
    return response_end(conn);
  if (mime_section != nullptr && mime_section->check_and_block(conn) == 0) {
    conn->logentry.set_cachecode(CACHE_CODE_DENIED);
    response_log(conn, true);
    return response_end(conn);
  }

  putlog((conn->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s",
         request->method != nullptr ? request->method : "",
         request->url != nullptr ? request->url : "");
  statincr_httprequests(conn);
  prefetch_setup(conn);
  bool buffering = (conn->flags & (CONN_PROCESS | CONN_PREFETCH)) && buffer_check(conn) == 1;
  if (buffering) {
    conn->flags |= CONN_BUFFERING;
    cache_object_force(conn);
  }
  putlog(LOG_DEBUG, "buffering: %d processing: %d", buffering ? 1 : 0,
         (conn->flags & CONN_PROCESS) ? 1 : 0);
  return buffering ? response_buffered(conn) : response_streamed(conn);
}

}  // namespace

void log_records_write(CONNECTION_T* conn) {
  conn->logentry.Write();
  conn->logentry.apache_Write();
}

// ---------------------------------------------------------------------------

int protocol_http(CONNECTION_T* conn) {
  char* text;
  if (conn->cachemap != nullptr && !(conn->flags & CONN_VALIDATE)) {
    text = cache_hit_header(conn);
  } else {
    request_send(conn);
    text = header_get_reconnect(conn, general_timeout(conn));
  }
  switch (response_header_loop(conn, text)) {
    case Answer::NONE:
      return -1;
    case Answer::ANSWERED:
      return 1;
    case Answer::PASS:
      break;
  }
  return response_process(conn);
}

int http_transfer(CONNECTION_T* conn, int from) {
  if (from != NET_SIDE_SERVER)
    continue_send(conn);
  BodyCursor body(conn, from);
  body.relay(body.framing == Framing::CHUNKED ? Sink::RECHUNK : Sink::PLAIN);
  if (from == NET_SIDE_SERVER)
    html_end(conn);
  return body.failed() ? 0 : 1;
}

Filebuf* http_transfer_filebuf(CONNECTION_T* conn, int from, uint64_t cap) {
  if (from != NET_SIDE_SERVER)
    continue_send(conn);
  Filebuf* buf = new Filebuf;
  BodyCursor body(conn, from);
  // One byte past the cap tells a body that is too long from one that is
  // exactly that long.
  body.fill(buf, cap == UINT64_MAX ? cap : cap + 1);
  if (buf->size > cap) {
    delete buf;
    return nullptr;
  }
  return buf;
}

int http_transfer_discard(CONNECTION_T* conn, int from) {
  BodyCursor body(conn, from);
  body.relay(Sink::DISCARD);
  return body.failed() ? 0 : 1;
}

long long next_chunksize(CONNECTION_T* conn, int from) {
  Socket* src = source_socket(conn, from);
  if (src == nullptr)
    return -1;
  char line[CHUNK_LINE_SIZE];
  int got = src->GetLine(line, sizeof line, general_timeout(conn));
  if (got <= 0)
    return -1;
  return chunk_size_parse(std::string_view(line, static_cast<size_t>(got)));
}

void http_send_body(CONNECTION_T* conn, Filebuf* body) {
  if (conn->flags & CONN_HEAD)
    return;
  net_filebuf_send(body, conn, NET_SIDE_CLIENT);
}

int protocol_http_read_callback(void* connection, int len, const char* data) {
  CONNECTION_T* conn = static_cast<CONNECTION_T*>(connection);
  if (conn->htmlstream != nullptr && conn->rheader != nullptr &&
      conn->rheader->content_encoding == nullptr)
    conn->htmlstream->Add(data, static_cast<size_t>(len));
  // Without a client (a prefetch, or one detached), a download is worth
  // nothing once its object is dropped.
  if (conn->cachemap != nullptr && cache_object_add(conn, data, len) == -1 &&
      (conn->flags & (CONN_PREFETCH | CONN_NOCLIENT)))
    return -1;
  conn->transferred += static_cast<uint64_t>(len);
  if (conn->transfer_limit != TRANSFER_UNLIMITED) {
    if (static_cast<uint64_t>(len) > conn->transfer_limit) {
      conn->transfer_limit = 0;
      conn->flags |= CONN_FAILED;
      return -1;
    }
    conn->transfer_limit -= static_cast<uint64_t>(len);
  }
  buffertimeout_check(conn);
  return 0;
}
