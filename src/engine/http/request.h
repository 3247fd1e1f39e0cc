// The request driver: a worker serves the requests of one client connection
// one after the other, and each request is driven from its header to the
// protocol handler that carries it.
#pragma once

struct CONNECTION_T;

// The body of every worker thread (started by process_new with its first
// connection); the thread ends inside it. Declared in engine/threads.h too.
void* process_entry(void* conn);

// At the end of a request: the cache object of a failed transfer is
// invalidated, any other closed (its writer completing it); the connection
// forgets it.
void cache_object_settle(CONNECTION_T* conn);

// One request on the connection; every way out leaves the per-request state
// for process_entry to release. 1 when the request reached the limits check
// (its end is then counted in the limits), 0 when it ended before.
int handle_request(CONNECTION_T* conn);

// Whole seconds a worker in `slot` waits for a kept-alive client's next
// request before it hands the connection back to the client pool:
// (maxthreads - slot) * pool_timeout / (maxthreads + f * slot), f being the
// overload factor or 1 when it is below 1.
int keepalive_wait_seconds(int slot, int maxthreads, int pool_timeout, int overload);
