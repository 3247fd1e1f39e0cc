// TLS client sessions: the context and session set-up that makes every
// outgoing TLS connection verify its server.
#pragma once

struct ssl_st;
struct ssl_ctx_st;

// Runs a TLS client handshake on the connected descriptor fd: SNI and host
// name check for `host`, chain checked against the system's trusted
// authorities (SSL_CERT_FILE and SSL_CERT_DIR are honoured). On success
// stores the session and its context and returns true; otherwise everything
// made is freed and the result is false.
bool tls_client_start(int fd, const char* host, ssl_st** ssl,
                      ssl_ctx_st** ctx);
// Sends the close notification (up to 5 tries) and frees session and context;
// both may be NULL.
void tls_client_end(ssl_st* ssl, ssl_ctx_st* ctx);
