// TLS client sessions: the context and session set-up that makes every
// outgoing TLS connection verify its server.
#pragma once

struct ssl_st;
struct ssl_ctx_st;

// Runs a TLS client handshake on the connected descriptor fd: SNI and host
// name check for `host`, chain checked against the system's trusted
// authorities (SSL_CERT_FILE and SSL_CERT_DIR are honoured). The whole
// handshake takes at most timeout_s seconds (-1: no limit). On success
// stores the session and its context and returns true; otherwise everything
// made is freed and the result is false.
bool tls_client_start(int fd, const char* host, int timeout_s, ssl_st** ssl,
                      ssl_ctx_st** ctx);
// One attempt at sending len bytes through the session, its descriptor
// non-blocking meanwhile: the bytes sent (all of them), 0 when the session
// must first wait for its descriptor (*wanted then says for what, POLLIN or
// POLLOUT, and the same bytes must be offered again), -1 on failure.
int tls_send_attempt(ssl_st* ssl, const char* src, int len, short* wanted);
// With `notify`, sends the close notification (up to 5 tries, waiting at
// most timeout_s seconds, -1: no limit, for room each time); then frees
// session and context. Both may be NULL.
void tls_client_end(ssl_st* ssl, ssl_ctx_st* ctx, bool notify, int timeout_s);
