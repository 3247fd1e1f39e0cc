// CONNECT tunnels: the raw byte tunnel a client asks for with CONNECT
// (direct, through a SOCKS server or a CONNECT parent, or forwarded to an
// HTTP parent), and the tunnel through a CONNECT parent that the connection
// set-up opens for any request routed that way.
#pragma once

struct CONNECTION_T;

// Completes the client's tunnel over conn->server and relays bytes both
// ways until either side closes or the tunnel stays idle for the general
// section's timeout. Answers "noconnect" (503) when an HTTP parent refuses.
// Writes the request's log records. Always 0; the connection is finished.
int protocol_connect(CONNECTION_T* conn);
// Asks the parent on conn->server to open a tunnel to the request's host
// and port, answering one demand for credentials. 1 when it did, -1
// otherwise; the request itself is left as it was.
int proxy_connect(CONNECTION_T* conn);
