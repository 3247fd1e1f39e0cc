// The way to the server: a pooled connection, a direct one, or one through a
// parent proxy or SOCKS server; the repair of a pooled connection the server
// had already closed; and the answers to a parent's (or, for the fetch
// client, an origin's) demand for credentials.
#pragma once

#include <string>

#include "engine/net/serverpool.h"

struct CONNECTION_T;

// Opens conn->server. The descriptor (0 or more), or a negative code with
// conn->server null: -1 (bad arguments, a failed SOCKS, CONNECT or TLS
// step), -2 (connect failed), -3 (name not resolved).
int protocol_start(CONNECTION_T* conn);
// Closes and deletes the server socket, flushes the client, and starts over.
int protocol_reconnect(CONNECTION_T* conn);
// The response header block from the server (allocated), reconnecting and
// resending when a pooled connection proves dead. On null the client has
// been answered (except after a streamed body) and the caller stops.
char* header_get_reconnect(CONNECTION_T* conn, int timeout);

// Answers a parent's 407: 1 when the request was sent again with
// credentials (the caller sends the body and reads the new answer), 0 when
// it cannot answer.
int proxy_authenticate(CONNECTION_T* conn);
int send_basic_response(CONNECTION_T* conn);
int send_ntlm_response(CONNECTION_T* conn);
// Sends the request to an origin with Basic credentials from the request
// URL (HEADER::username, HEADER::password); always 1.
int authenicate_basic_response(CONNECTION_T* conn);
// The URL command "proxytest": sends the request to the parent aimed back
// at ourselves and leaves what the parent forwarded in conn->rheader.
void proxy_test(CONNECTION_T* conn);

// The pool key of conn's server connection: the route it took and whether
// it carries TLS.
ServerRoute protocol_route(const CONNECTION_T* conn);
// Host and port the pool files conn's server connection under: the
// parent's for an HTTP parent (the request's host when no parent host is
// set), the request's otherwise.
const char* protocol_pool_host(const CONNECTION_T* conn);
int protocol_pool_port(const CONNECTION_T* conn);
// After a request: gives conn->server to the server pool when
// keepalive_server is 1, else deletes it; conn forgets it either way. With
// `credentials` the request URL's user name and password go into the key
// (the request driver); without them (fetch client, prefetcher) the
// connection is filed as anonymous.
void protocol_server_release(CONNECTION_T* conn, bool credentials);

// "Basic %s" with the base64 of "user:password" (null counts as empty);
// allocated.
char* basic_credentials(const char* user, const char* password);
// The NTLM handshake messages as "NTLM %s" values for Proxy-Authorization,
// allocated; built under the process-wide NTLM mutex. The response is null
// when the challenge text (after "NTLM ") does not decode or does not fit.
char* ntlm_negotiate_value(const char* user, const char* domain);
char* ntlm_authenticate_value(const char* challenge_b64, const char* user,
                              const char* password);
