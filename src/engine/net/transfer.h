// The loops that move bytes between a connection's client and server
// sockets for the protocol handlers. Side 1 is the server socket, any
// other value the client socket. Every wait is limited by the general
// section's connect timeout for the connection; no read is larger than
// BLOCKSIZE.
#pragma once

#include <cstddef>

class Filebuf;
struct CONNECTION_T;

// Side numbers.
constexpr int NET_SIDE_CLIENT = 0;
constexpr int NET_SIDE_SERVER = 1;

// Bounds every send on the connection's sockets, and a TLS handshake, by
// the connect timeout of the general entry that applies to it now: a peer
// that takes nothing for that long loses its connection. Called whenever a
// socket joins the connection or its profiles change.
void net_peer_waits_set(CONNECTION_T* conn);
// Writes the whole buffer to one side and flushes; returns the bytes
// written. Towards the client of a connection with CONN_NOCLIENT nothing
// is written and the buffer's size is returned.
int net_filebuf_send(Filebuf* buf, CONNECTION_T* conn, int to);
// The same for len bytes at data.
int net_send(const char* data, size_t len, CONNECTION_T* conn, int to);
// Reads len bytes (-1: until the stream ends or falls silent) from one side
// into buf (nullptr: discarded). 1 on success; 0 with CONN_FAILED set when
// fewer than len bytes came.
int net_filebuf_read(Filebuf* buf, CONNECTION_T* conn, int from, long long len);
// Streams len bytes (-1: until the stream ends) from one side to the other
// and returns the bytes read from the source. A counted body cut short sets
// CONN_FAILED.
long long net_transfer(CONNECTION_T* conn, int from, long long len);
// Relays between client and server until one side ends, limit bytes (-1:
// no limit) have moved in both directions together, or neither side has
// spoken for idle_s seconds (-1: no time limit); returns the bytes moved.
long long net_proxy(CONNECTION_T* conn, long long limit, int idle_s = -1);
