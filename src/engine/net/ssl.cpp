#include "engine/net/ssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

// OpenSSL keeps its error queue per thread; a stale entry from this attempt
// must not be read as the cause of a later, unrelated failure.
void tls_log_failure(const char* host, const char* what) {
  unsigned long e = ERR_get_error();
  char reason[256] = "";
  if (e != 0)
    ERR_error_string_n(e, reason, sizeof(reason));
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

bool tls_client_start(int fd, const char* host, SSL** ssl, SSL_CTX** ctx) {
  if (host == nullptr || *host == '\0' || fd < 0)
    return false;
  TlsAttempt t;
  if (!tls_configure(t, fd, host)) {
    tls_log_failure(host, "set-up");
    return false;
  }
  SSL_set_connect_state(t.ssl);
  if (SSL_connect(t.ssl) != 1 ||
      SSL_get_verify_result(t.ssl) != X509_V_OK) {
    tls_log_failure(host, "handshake");
    return false;
  }
  *ssl = t.ssl;
  *ctx = t.ctx;
  t.ssl = nullptr;
  t.ctx = nullptr;
  return true;
}

void tls_client_end(SSL* ssl, SSL_CTX* ctx) {
  if (ssl != nullptr) {
    // Our close_notify is all the peer needs to tell a clean end from a cut
    // one. Waiting for its answer on a blocking descriptor could hang the
    // thread on a peer that never replies, so a send that went out ends it;
    // only a send that could not complete yet is tried again.
    for (int i = 0; i < 5; i++) {
      int r = SSL_shutdown(ssl);
      if (r >= 0)
        break;
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
        break;
    }
    ERR_clear_error();
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
}
