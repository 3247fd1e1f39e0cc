// The cache, prefetch and URL blacklist pages. Their rows stand in the page
// table so that the menu's links lead somewhere; each shows nothing until it
// is built over the structure it looks into.
#include "web/interface.h"

void interface_page_cache(Filebuf*, CGIMap&, CONNECTION_T*) {}

void interface_page_prefetch(Filebuf*, CGIMap&, CONNECTION_T*) {}

void interface_page_urlbl(Filebuf*, CGIMap&, CONNECTION_T*) {}
