// Chunked bodies as a server sends them, arriving in pieces whose sizes the
// input chooses: read into a buffer (http_transfer_filebuf) and relayed
// re-chunked to the client (http_transfer). A body that arrived whole must
// come out of both the same: the relayed stream, read once more, gives the
// buffered body again.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/proto_http.h"
#include "engine/net/socket.h"
#include "engine/net/transfer.h"
#include "fuzz_input.h"
#include "fuzz_peer.h"
#include "runtime/filebuf.h"

namespace {

constexpr char RESPONSE[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr char REQUEST[] = "GET / HTTP/1.1\r\nHost: fuzz\r\n\r\n";

struct Result {
  std::string body;
  bool whole = false;
};

// A connection whose server socket is fed by a peer and whose client
// socket is read back afterwards.
class Exchange {
 public:
  Exchange(const std::string& stream, const std::vector<size_t>& sizes) {
    int s[2], c[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s);
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c);
    conn_ = connection_new();
    conn_->server = new Socket(s[0]);
    conn_->client = new Socket(c[0]);
    client_peer_ = c[1];
    conn_->header = http_header_parse_request(REQUEST);
    conn_->rheader = http_header_parse_response(RESPONSE);
    peer_ = new PiecePeer(s[1], stream, sizes);
  }
  ~Exchange() {
    peer_->stop();
    delete peer_;
    http_header_free(conn_->header);
    http_header_free(conn_->rheader);
    delete conn_->server;
    delete conn_->client;
    conn_->server = conn_->client = nullptr;
    connection_free(conn_);
    close(client_peer_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Result buffered() {
    Filebuf* buf = http_transfer_filebuf(conn_, NET_SIDE_SERVER);
    FUZZ_CHECK(buf != nullptr);
    Result r{std::string(buf->data != nullptr ? buf->data : "", buf->size), !failed()};
    delete buf;
    return r;
  }
  // What the client received. The client reads while the body is relayed:
  // a body that arrives in many small pieces leaves in as many small sends,
  // and those fill a socket buffer that nobody drains long before their
  // bytes would.
  Result relayed() {
    Result r;
    std::thread reader([this, &r] {
      char buf[4096];
      ssize_t n;
      while ((n = recv(client_peer_, buf, sizeof buf, 0)) > 0)
        r.body.append(buf, static_cast<size_t>(n));
    });
    const int whole = http_transfer(conn_, NET_SIDE_SERVER);
    FUZZ_CHECK((whole == 1) == !failed());
    delete conn_->client;  // the reader sees the end of the stream
    conn_->client = nullptr;
    reader.join();
    r.whole = whole == 1;
    return r;
  }

 private:
  bool failed() const { return (conn_->flags & CONN_FAILED) != 0; }

  CONNECTION_T* conn_;
  PiecePeer* peer_;
  int client_peer_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const std::vector<size_t> sizes = piece_sizes(in);
  const std::string stream(in.rest());

  Result buffered = Exchange(stream, sizes).buffered();
  Result relayed = Exchange(stream, sizes).relayed();
  FUZZ_CHECK(buffered.whole == relayed.whole);
  if (!relayed.whole)
    return 0;
  // The relayed body read as one piece gives the same bytes.
  Result again = Exchange(relayed.body, {}).buffered();
  FUZZ_CHECK(again.whole);
  FUZZ_CHECK(again.body == buffered.body);
  return 0;
}
