// The proxy's own HTTP client: one GET through the engine's request
// machinery on a connection record without a client, for the configuration
// document from a URL, a slave's sync and the scanner plug-ins.
#pragma once

#include <list>

#include "engine/http/header.h"

class Filebuf;
struct URL;

struct HTTPRESPONSE {
  HEADER* header;  // the parsed response
  Filebuf* body;
};

// One GET of url (scheme, host, port, path; Basic credentials towards the
// origin when the URL carries a user name or password). headers: the
// request lines to send, or null for the default User-Agent. Null when no
// response with a body came; the status is the caller's to judge.
HTTPRESPONSE* http_fetch(URL* url, std::list<HTTP_HEADER>* headers);
// The request line of a GET of url in absolute form, as a parsed client
// request would hold it: the URL's credentials decoded, the URL built.
// The proxy's own requests (this client, the prefetcher) start from it.
HEADER* get_request_new(const URL* url);
void httpresponse_free(HTTPRESPONSE* response);
