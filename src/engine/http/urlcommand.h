// URL commands: labels "xx--name[options]." written in front of the host
// name of a URL, which switch features of the proxy for one request. The
// driver takes them out of the request (so the real host is contacted) and
// keeps them in the connection; each component asks for its own by name.
#pragma once

#include <string>

#include "engine/core/connection.h"  // url_command_t

class Filebuf;

// Takes every leading command label off `text`, which is changed in place,
// and returns them as a null-terminated list in label order; nullptr when
// the text does not begin with a label. A label without a closing '.' ends
// the parse and stays in the text.
url_command_t** url_command_parse(char* text);

// Fills conn->url_command from the request: the host (or, for an origin-form
// request, the Host header or the first path segment) and the Referer. 1 to
// go on; 0 when the client was redirected to the same URL carrying the
// Referer's commands.
int url_command_extract(CONNECTION_T* conn);

// The first command of that name, compared without regard to case; nullptr
// for a null list or no match.
url_command_t* url_command_find(url_command_t* const* list, const char* name);

// The labels rebuilt in list order ("xx--%s[%s]." or "xx--%s."); an empty
// string for a null list. Allocated; the caller frees it.
char* url_command_create(url_command_t* const* list);

// `url` with the connection's commands put in front of its host, completed
// from the request's scheme, host, port and directory when it is relative.
// At most 4095 characters; allocated.
char* url_command_add(CONNECTION_T* conn, const char* url);

// One LOG_URLCOMMAND line per command.
void url_command_log(url_command_t* const* list);

// Frees every command, its texts and the array; nullptr is ignored.
void url_command_free(url_command_t** list);

// A new command record (options nullptr: none).
url_command_t* url_command_new(const char* name, const char* options);

// The result pages that some commands show in place of the answer. They are
// served under the requested host, so the web interface's frame is not
// theirs: each page is a document of its own with the style sheet in front.

// "<prefix><host><path>" of the request, the host and path HTML-escaped:
// the title and head row of a result page.
std::string url_command_page_title(const CONNECTION_T* conn, const char* prefix);
// Starts a page: the document type, the head with `title` (written as
// given, so already escaped), the body and the style sheet.
void url_command_page_begin(Filebuf* page, CONNECTION_T* conn, const std::string& title);
// A finished page goes out with interface_send_response.
