// The start-up of the running proxy, between the command line and the
// accept loop.
#pragma once

// Builds the shared run-time services on the main thread, before any other
// thread exists. Returns when the proxy is ready to accept, or ends the
// process with status 1.
void config();
