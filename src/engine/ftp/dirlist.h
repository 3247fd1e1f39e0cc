// The page of an FTP directory: the listing with its sort links and action
// form. It is built whole and sent as a complete answer (status 200,
// text/html, not cached, with its length), served under the requested host.
#pragma once

#include <string>

// The raw text of a listing is shown by show_filebuf, one of the URL
// commands' result pages.
#include "web/resultpages.h"

class Filebuf;
struct CONNECTION_T;
struct dir_t;

// Sends the listing page of the request's directory with the given
// entries (null: an empty directory) and fills the log entry.
void show_dirlist(CONNECTION_T* conn, const dir_t* entries);

// The listing's content, inside the page frame: breadcrumbs of the path,
// the head row with the sort links, one row per entry and the action form
// whose target is `path` (the request's path, as the client wrote it).
// Every text from the request or the server is escaped.
void dirlist_content(Filebuf* out, const char* path, const dir_t* entries);
// The target of an entry's link: the name percent-encoded, so that no
// name can turn into a query, another host or another scheme; a
// directory's closing '/' stays.
std::string dirlist_href(const std::string& name, bool directory);
