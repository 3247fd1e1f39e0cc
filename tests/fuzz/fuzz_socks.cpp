// SOCKS 5 and SOCKS 4 servers' replies, arriving in pieces whose sizes the
// input chooses, read by the proxy's own handshakes.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/net/socket.h"
#include "engine/net/socks.h"
#include "fuzz_input.h"
#include "fuzz_peer.h"
#include "runtime/mem.h"

namespace {

// SOCKS 5 sends the host as a name; SOCKS 4 resolves it, so it gets an
// address that needs no resolver.
constexpr char REQUEST5[] = "GET http://fuzz.example:8080/ HTTP/1.1\r\n\r\n";
constexpr char REQUEST4[] = "GET http://127.0.0.1:8080/ HTTP/1.1\r\n\r\n";

int handshake(bool socks4, bool credentials, const std::string& replies,
              const std::vector<size_t>& sizes) {
  int s[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s);
  CONNECTION_T* conn = connection_new();
  conn->server = new Socket(s[0]);
  conn->header = http_header_parse_request(socks4 ? REQUEST4 : REQUEST5);
  if (credentials) {
    conn->proxy_username = xstrdup("user");
    conn->proxy_password = xstrdup("secret");
  }
  int result;
  {
    PiecePeer peer(s[1], replies, sizes);
    result = socks4 ? proxy_socks4(conn) : proxy_socks5(conn);
    peer.stop();
  }
  http_header_free(conn->header);
  delete conn->server;
  conn->server = nullptr;
  connection_free(conn);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  const bool socks4 = (mode & 1) != 0;
  const bool credentials = (mode & 2) != 0;
  const std::vector<size_t> sizes = piece_sizes(in);
  const int result = handshake(socks4, credentials, std::string(in.rest()), sizes);
  if (socks4)
    FUZZ_CHECK(result == SOCKS_CONNECTED || result == SOCKS_OTHER || result == SOCKS_FAILED ||
               result == SOCKS_IDENTITY);
  else
    FUZZ_CHECK(result == SOCKS_CONNECTED || result == SOCKS_FAILED);
  return 0;
}
