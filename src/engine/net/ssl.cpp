#include "engine/net/ssl.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "runtime/compat.h"
#include "runtime/log.h"

namespace {

// Everything a half-built session owns, released unless handed on.
struct TlsAttempt {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~TlsAttempt() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

// The descriptor is non-blocking while the session works on it: a peer
// that stops answering then makes the session ask for a wait, which we
// bound, instead of holding the thread in a system call. Reads after the
// handshake block as before, each with the bound its caller gives.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    if (changes())
      fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (changes())
      fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  bool changes() const { return flags_ != -1 && (flags_ & O_NONBLOCK) == 0; }
  int fd_;
  int flags_;
};

// What the session waits for after a call that returned r: POLLIN or
// POLLOUT, 0 when the call failed for good.
short tls_wanted(SSL* ssl, int r) {
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    default:
      return 0;
  }
}

// The handshake as a whole has one deadline, so that a server that trickles
// its bytes cannot stretch it either. False on failure or when the deadline
// passed (*late is then set).
bool tls_handshake(SSL* ssl, int fd, int timeout_s, bool* late) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(timeout_s);
  NonBlocking nonblocking(fd);
  for (;;) {
    const int r = SSL_connect(ssl);
    if (r == 1)
      return true;
    const short wanted = tls_wanted(ssl, r);
    if (wanted == 0)
      return false;
    int left = -1;
    if (timeout_s >= 0) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      left = static_cast<int>(rest.count());
      if (left <= 0) {
        *late = true;
        return false;
      }
    }
    if (!p_wait_fd(fd, wanted, left)) {
      *late = true;
      return false;
    }
  }
}

// OpenSSL keeps its error queue per thread; a stale entry from this attempt
// must not be read as the cause of a later, unrelated failure. `cause`
// stands in when the library has none to give.
void tls_log_failure(const char* host, const char* what, const char* cause = "") {
  unsigned long e = ERR_get_error();
  char reason[256] = "";
  if (e != 0)
    ERR_error_string_n(e, reason, sizeof(reason));
  else
    snprintf(reason, sizeof(reason), "%s", cause);
  ERR_clear_error();
  putlog(LOG_NETWORK, "TLS: %s: %s failed %s", host, what, reason);
}

bool tls_configure(TlsAttempt& t, int fd, const char* host) {
  t.ctx = SSL_CTX_new(TLS_client_method());
  if (t.ctx == nullptr)
    return false;
  // The default paths are the system trust store; SSL_CERT_FILE and
  // SSL_CERT_DIR point them elsewhere when an administrator needs to.
  if (SSL_CTX_set_default_verify_paths(t.ctx) != 1)
    return false;
  SSL_CTX_set_verify(t.ctx, SSL_VERIFY_PEER, nullptr);
  t.ssl = SSL_new(t.ctx);
  if (t.ssl == nullptr)
    return false;
  SSL_set_hostflags(t.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(t.ssl, host) != 1)
    return false;
  // A literal address is not a valid SNI name.
  in_addr literal;
  if (inet_pton(AF_INET, host, &literal) != 1 &&
      SSL_set_tlsext_host_name(t.ssl, host) != 1)
    return false;
  return SSL_set_fd(t.ssl, fd) == 1;
}

}  // namespace

bool tls_client_start(int fd, const char* host, int timeout_s, SSL** ssl, SSL_CTX** ctx) {
  if (host == nullptr || *host == '\0' || fd < 0)
    return false;
  TlsAttempt t;
  if (!tls_configure(t, fd, host)) {
    tls_log_failure(host, "set-up");
    return false;
  }
  SSL_set_connect_state(t.ssl);
  bool late = false;
  if (!tls_handshake(t.ssl, fd, timeout_s, &late) ||
      SSL_get_verify_result(t.ssl) != X509_V_OK) {
    tls_log_failure(host, "handshake", late ? "timed out" : "");
    return false;
  }
  *ssl = t.ssl;
  *ctx = t.ctx;
  t.ssl = nullptr;
  t.ctx = nullptr;
  return true;
}

int tls_send_attempt(SSL* ssl, const char* src, int len, short* wanted) {
  const int fd = SSL_get_fd(ssl);
  NonBlocking nonblocking(fd);
  const int r = SSL_write(ssl, src, len);
  if (r > 0)
    return r;
  *wanted = tls_wanted(ssl, r);
  return *wanted != 0 ? 0 : -1;
}

void tls_client_end(SSL* ssl, SSL_CTX* ctx, bool notify, int timeout_s) {
  if (ssl != nullptr) {
    if (!notify) {
      // After a failed send the session owes the peer bytes it will never
      // take: nothing more is sent.
      SSL_set_quiet_shutdown(ssl, 1);
    } else {
      // Our close_notify is all the peer needs to tell a clean end from a
      // cut one, so a send that went out ends it: its answer is not waited
      // for. Room for the send is waited for, within the bound.
      const int fd = SSL_get_fd(ssl);
      NonBlocking nonblocking(fd);
      for (int i = 0; i < 5; i++) {
        const int r = SSL_shutdown(ssl);
        if (r >= 0 || tls_wanted(ssl, r) != POLLOUT || !p_wait_fd(fd, POLLOUT, timeout_s < 0 ? -1 : timeout_s * 1000))
          break;
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
}
