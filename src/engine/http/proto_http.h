// The HTTP protocol handler: carries one request to its server (or answers
// it from the cache), judges the response header, buffers or streams the
// body and relays it to the client; plus the body routines that the request
// driver, the parent-proxy steps and the FTP handler share.
#pragma once

#include <cstdint>

class Filebuf;
struct CONNECTION_T;

// Interim responses carry no answer of their own; the final one follows.
// 101 is not among them: it would switch protocols, which the writer never
// offers (it drops Upgrade).
inline bool interim_status(int code) { return code >= 100 && code < 200 && code != 101; }
// RFC 9112 section 6.3: these answers end at their header, whatever they
// announce; reading on would wait for bytes that never come.
inline bool bodiless_status(int code) {
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// Both records of an answered request, once it is over.
void log_records_write(CONNECTION_T* conn);

// One request on a connection whose server socket is set up (or whose
// cache object answers). -1 when no usable response header was obtained
// (the client already has its page, or is gone); 1 otherwise.
int protocol_http(CONNECTION_T* conn);

// Relays the body of one side (1 the server, else the client) to the other,
// framed by that side's header: Content-Length, chunked coding (re-chunked
// with the sender's chunk sizes) or the sender's close. 1 when the body
// arrived whole; 0 when it was cut short, with CONN_FAILED set.
int http_transfer(CONNECTION_T* conn, int from);
// Reads the whole body of one side into a new buffer, chunked coding
// removed. A body cut short sets CONN_FAILED; what arrived is returned.
// A body longer than cap is not read to its end: null, and the rest stays
// unread, so the caller must give up the connection.
Filebuf* http_transfer_filebuf(CONNECTION_T* conn, int from, uint64_t cap = UINT64_MAX);
// Reads and drops the body of one side; 1 when it was read whole.
int http_transfer_discard(CONNECTION_T* conn, int from);
// Reads one chunk-size line from one side with the general timeout
// (chunk_size_parse, engine/header.h); the size, or -1 when no line came or
// it is not a chunk-size line. A stream that breaks off must never look
// like its closing zero-size chunk.
long long next_chunksize(CONNECTION_T* conn, int from);
// Sends a body to the client; nothing for a HEAD request.
void http_send_body(CONNECTION_T* conn, Filebuf* body);
// Registered on the server socket while a response body is read: feeds
// the HTML parser and the cache object, counts the bytes and enforces the
// download allowance. 0 goes on, -1 stops the transfer.
int protocol_http_read_callback(void* connection, int len, const char* data);
