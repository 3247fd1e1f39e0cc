// The small decisions shared by the request driver and the protocol
// handlers, each taken at a fixed point of a request's road: the request
// processors, keep-alive on both sides, buffering or streaming a response
// body, the response processors, the download allowance, the client's
// acceptance of compressed bodies, and the buffer-wait deadline.
#pragma once

#include <ctime>
#include <string>
#include <vector>

class Filebuf;
struct CONNECTION_T;

// Stages 7 and 1 on the request. 1: go on; 0: a processor answered and the
// answer (its response record, the body buffer as its page) was sent.
int process_request(CONNECTION_T* conn, Filebuf* body);
// Stages 2 and 3 on a buffered response body. 1: pass; 0: blocked (the
// blocking processor sent its page; cache code 9).
int process_response(CONNECTION_T* conn, Filebuf* body);
// 1 when the response body must be buffered, 0 to stream it.
int buffer_check(CONNECTION_T* conn);
// Sets conn->keepalive_client from the request.
void keepalive_check_client(CONNECTION_T* conn);
// Sets conn->keepalive_server (and clears keepalive_client for a response
// that only the server's close can end) from the response.
void keepalive_check_server(CONNECTION_T* conn);
// 1: the body fits the client's download allowance; 0: the "downloadlimit"
// page was sent instead.
int transfer_limit_check(CONNECTION_T* conn);
// 1 when the client itself takes gzip or deflate and the proxy did not ask
// the server for a coding on its behalf.
int accepts_encoded_content(CONNECTION_T* conn);
// Arms the buffer-wait deadline; returns it, 0 for none.
time_t buffertimeout_set(CONNECTION_T* conn);
// Detaches the client of a buffered, cached download whose deadline has
// passed; the download goes on into the cache.
void buffertimeout_check(CONNECTION_T* conn);

// The connection-taking coding steps of a buffered response body (the
// members Filebuf::Decode and Filebuf::Encode are these). Decode: by the
// response's Content-Encoding, 1 when decoded, the header left alone.
// Encode: for the client when it accepts a coding and the general section
// asks for compression; on success the response's Content-Encoding names
// the coding and 1 is returned.
int body_decode(CONNECTION_T* conn, Filebuf* body);
int body_encode(CONNECTION_T* conn, Filebuf* body);

using ProtocolHandler = int (*)(CONNECTION_T*);

// Handlers by scheme, consulted before the built-in ones. Filled at
// start-up only; read without a lock afterwards.
class Protocols {
 public:
  // 0 when the handler is listed already.
  int Add(ProtocolHandler handler, std::string name);
  // 0 when the handler is not listed.
  int Remove(ProtocolHandler handler);
  // The result of the first handler whose scheme equals `name` exactly, or
  // -1 when none does.
  int Execute(const std::string& name, CONNECTION_T* conn) const;

 private:
  struct Entry {
    std::string name;
    ProtocolHandler handler;
  };
  std::vector<Entry> entries_;
};

extern Protocols protocols;
