// The administration pages, answered by the proxy itself for requests to
// the interface host: recognition, dispatch, the page frame and menu, the
// login, and the two functions that finish every standalone page.
#pragma once

#include <string>

#include "runtime/cgimap.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// The interface's host name; no real server can have it.
extern const char interface_host[];

// Whether the request belongs to the web interface; may turn an
// origin-form request named by its Host header into absolute form.
bool interface_request(CONNECTION_T* conn);
// Answers an interface request completely.
void interface_handle_request(CONNECTION_T* conn);
// Whether the request's Referer comes from the interface itself.
bool interface_check_referer(CONNECTION_T* conn);
// True when the client may see the pages (a Set-Cookie line may have been
// added to response); false when the login form was appended to page.
bool interface_login(CONNECTION_T* conn, CGIMap& args, HEADER* response, Filebuf* page);

// Appends the style sheet "interface.css" to a standalone page's head.
int interface_stylesheet(CONNECTION_T* conn, Filebuf* out);
// Sends a finished standalone page with status 200; the caller frees it.
void interface_send_response(CONNECTION_T* conn, Filebuf* page);

// -1 for the empty text, else its leading decimal number (0 without one).
int xatoi(const std::string& text);

// Hands out "listeven", "listodd", "listeven", ... for the rows of a list.
class RowClass {
 public:
  const char* next() {
    const char* name = odd_ ? "listodd" : "listeven";
    odd_ = !odd_;
    return name;
  }

 private:
  bool odd_ = false;
};

// A row of the page table.
using InterfacePage = void (*)(Filebuf* out, CGIMap& args, CONNECTION_T* conn);

// Status pages.
void interface_page_connections(Filebuf* out, CGIMap& args, CONNECTION_T* conn);
void interface_page_dnscache(Filebuf* out, CGIMap& args, CONNECTION_T* conn);
void interface_page_headers(Filebuf* out, CGIMap& args, CONNECTION_T* conn);
void interface_page_log(Filebuf* out, CGIMap& args, CONNECTION_T* conn);
void interface_page_pool(Filebuf* out, CGIMap& args, CONNECTION_T* conn);
void interface_page_stats(Filebuf* out, CGIMap& args, CONNECTION_T* conn);

// Configuration pages.
void interface_page_config(Filebuf* out, CGIMap& args, CONNECTION_T* conn);
void interface_page_save(Filebuf* out, CGIMap& args, CONNECTION_T* conn);
void interface_page_load(Filebuf* out, CGIMap& args, CONNECTION_T* conn);
// The "/xml" export: sends the running configuration document on the
// response header that the dispatch made (status 200) and frees nothing.
void interface_send_xml(CONNECTION_T* conn, HEADER* response);

// Cache, prefetch and URL blacklist pages.
void interface_page_cache(Filebuf* out, CGIMap& args, CONNECTION_T* conn);
void interface_page_prefetch(Filebuf* out, CGIMap& args, CONNECTION_T* conn);
void interface_page_urlbl(Filebuf* out, CGIMap& args, CONNECTION_T* conn);

// ---------------------------------------------------------------------------
// Added with the login: the signed login token and the secret it is signed
// with, open to the tests.

#include <ctime>

// The login cookie's value: the expiry (seconds since the epoch) in
// decimal, '.', and the hex HMAC-SHA256 under secret of the user name, a
// NUL byte, the password, a NUL byte and the expiry's decimal text.
std::string interface_login_token(const std::string& secret, const std::string& user,
                                  const std::string& password, time_t expiry);
// Whether token is such a value for user and password whose expiry lies
// after now; the signature is compared in constant time.
bool interface_login_token_valid(const std::string& secret, const std::string& user,
                                 const std::string& password, const std::string& token,
                                 time_t now);
// The secret's file beside a configuration document.
std::string interface_secret_path(const std::string& document);
// Reads the 32-byte secret at path, or makes it there (mode 0600) when the
// file does not exist. False, logged, when neither works.
bool interface_secret_load(const std::string& path, std::string* secret);
