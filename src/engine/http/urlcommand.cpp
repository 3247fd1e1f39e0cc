/*
 * Moves command labels between request text and a null-terminated list of heap records held in the
 * connection. Extraction drops the list of the previous request, parses the labels off the host,
 * Host header or first path segment, then looks at the Referer, which may end the request with a
 * redirect. The parser edits its text in place, so what remains after it is the plain host or
 * path. Other functions turn the list back into labels for links and redirects, log it, free it,
 * and start result pages. Lists and returned strings are heap memory that passes to the caller.
 */
#include "engine/http/urlcommand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/proto_http.h"
#include "engine/http/templates.h"
#include "engine/net/transfer.h"
#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/strings.h"
#include "runtime/url.h"
#include "web/interface.h"

namespace {

constexpr char LABEL_PREFIX[] = "xx--";
// sizeof counts the closing NUL, so 5 - 1 gives the 4 characters that are compared and skipped.
constexpr size_t LABEL_PREFIX_LEN = sizeof LABEL_PREFIX - 1;
constexpr size_t URL_COMMAND_URL_MAX = 4095;

bool label_starts(const char* text) {
  return strncasecmp(text, LABEL_PREFIX, LABEL_PREFIX_LEN) == 0;
}

size_t list_length(url_command_t* const* list) {
  size_t n = 0;
  while (list != nullptr && list[n] != nullptr)
    n++;
  return n;
}

// Grows the array by one command and keeps the null end mark: with n commands present it needs n +
// 2 slots, so a null list becomes an array of two. The array may move, so the caller must go on
// with the returned pointer.
url_command_t** list_append(url_command_t** list, url_command_t* command) {
  size_t n = list_length(list);
  list = static_cast<url_command_t**>(xrealloc(list, (n + 2) * sizeof *list));
  list[n] = command;
  list[n + 1] = nullptr;
  return list;
}

// One label, from its "xx--" through the character before its dot.
url_command_t* label_read(const char* label, size_t len) {
  const char* name = label + LABEL_PREFIX_LEN;
  const char* end = label + len;
  const char* open = static_cast<const char*>(memchr(name, '[', end - name));
  // The search for ']' starts behind the '[', so a stray ']' in the name does not count.
  // "xx--a[b]" gives name "a" and options "b"; "xx--a[b" has no closing bracket and gives name "a"
  // without options.
  const char* close =
      open != nullptr ? static_cast<const char*>(memchr(open + 1, ']', end - open - 1)) : nullptr;
  std::string command_name(name, (open != nullptr ? open : end) - name);
  if (close == nullptr)
    return url_command_new(command_name.c_str(), nullptr);
  std::string options(open + 1, close - open - 1);
  return url_command_new(command_name.c_str(), options.c_str());
}

std::string text_or_empty(const char* s) {
  return s != nullptr ? s : "";
}

std::string cut(std::string s) {
  if (s.size() > URL_COMMAND_URL_MAX)
    s.resize(URL_COMMAND_URL_MAX);
  return s;
}

// A rebuilt request URL: "%s://%s:%d%s".
void url_rebuild(HEADER* header) {
  std::string url = text_or_empty(header->proto) + "://" + text_or_empty(header->host) + ":" +
                    std::to_string(header->port) + text_or_empty(header->file);
  if (url.size() > HEADER_URL_MAX)
    url.resize(HEADER_URL_MAX);
  free(header->url);
  header->url = xstrdup(url.c_str());
}

// Commands of an origin-form request without a Host header travel in the
// first path segment: "/xx--fresh./index.html".
url_command_t** path_commands_take(HEADER* header) {
  const char* file = header->file;
  if (file == nullptr || file[0] != '/')
    return nullptr;
  // A second slash must close the segment: "/xx--fresh." alone is left as an ordinary path.
  const char* slash = strchr(file + 1, '/');
  if (slash == nullptr)
    return nullptr;
  // The segment is decoded into a copy, so labels with percent-encoded brackets are recognised
  // while the path itself keeps its encoding.
  char* segment = url_decode(file + 1, slash - file - 1);
  url_command_t** list = url_command_parse(segment);
  free(segment);
  if (list == nullptr)
    return nullptr;
  // slash points into header->file, so the rest must be copied before the old path is freed.
  // "/xx--fresh./index.html" becomes "/index.html"; text left in the segment behind its last label
  // is dropped with it.
  char* rest = xstrdup(slash);
  free(header->file);
  header->file = rest;
  return list;
}

// The host text (host or Host header) with its labels taken off in place.
url_command_t** host_commands_take(char* host) {
  return host != nullptr ? url_command_parse(host) : nullptr;
}

void redirect_send(CONNECTION_T* conn, url_command_t** commands) {
  HEADER* request = conn->header;
  char* labels = url_command_create(commands);
  std::string authority;
  if (request->host != nullptr) {
    authority = std::string(request->host) + ":" + std::to_string(request->port);
  } else {
    // The Host value may name its port already; a second one after it
    // would make the Location no URL at all.
    authority = request->host_header;
    if (authority.find(':') == std::string::npos)
      authority += ":" + std::to_string(request->port);
  }
  std::string location =
      text_or_empty(request->proto) + "://" + labels + authority + text_or_empty(request->file);
  free(labels);
  found_send(conn, cut(location));
}

// Takes the commands a Referer carries. 1 to go on, 0 when the client was
// redirected.
int referer_commands_take(CONNECTION_T* conn) {
  HEADER* request = conn->header;
  if (request->referer == nullptr)
    return 1;
  const char* after = strstr(request->referer, "://");
  after = after != nullptr ? after + 3 : request->referer;
  char* decoded = url_decode(after, strlen(after));
  url_command_t** commands = url_command_parse(decoded);
  // Without commands the Referer stays exactly as the client sent it.
  if (commands == nullptr) {
    free(decoded);
    return 1;
  }
  // The parser has shortened the decoded text in place, so this encodes only what follows the
  // labels. The rebuilt Referer takes the scheme of the request, not its own.
  char* encoded = url_encode(decoded, strlen(decoded));
  std::string referer = text_or_empty(request->proto) + "://" + encoded;
  free(encoded);
  free(decoded);
  free(request->referer);
  request->referer = xstrdup(cut(referer).c_str());

  // Commands in the request itself win over those of the Referer. This also stops a redirect loop:
  // the client's next request carries the labels in its host and passes here.
  if (conn->url_command != nullptr) {
    url_command_free(commands);
    return 1;
  }
  bool is_get = request->method != nullptr && strcasecmp(request->method, "GET") == 0;
  // Only a GET with a known host is redirected. For other requests the commands take effect
  // directly, and the connection becomes the owner of the list.
  if (!is_get || (request->host == nullptr && request->host_header == nullptr)) {
    conn->url_command = commands;
    return 1;
  }
  redirect_send(conn, commands);
  url_command_free(commands);
  return 0;
}

}  // namespace

url_command_t* url_command_new(const char* name, const char* options) {
  auto* command = static_cast<url_command_t*>(xmalloc(sizeof(url_command_t)));
  command->name = xstrdup(name != nullptr ? name : "");
  // Null options and empty options stay distinct: "xx--a." has none, "xx--a[]." has an empty text,
  // and url_command_create writes the brackets back only for the second.
  command->options = options != nullptr ? xstrdup(options) : nullptr;
  return command;
}

url_command_t** url_command_parse(char* text) {
  url_command_t** list = nullptr;
  if (text == nullptr)
    return nullptr;
  while (label_starts(text)) {
    // The first dot ends the label even between brackets, so options cannot contain one.
    char* dot = strchr(text, '.');
    if (dot == nullptr)
      break;
    // The label is copied into its record before the memmove overwrites it. The move includes the
    // closing NUL, and the loop then tests the new start of the text: "xx--a.xx--b.host" yields a,
    // b and leaves "host".
    list = list_append(list, label_read(text, dot - text));
    memmove(text, dot + 1, strlen(dot + 1) + 1);
  }
  return list;
}

int url_command_extract(CONNECTION_T* conn) {
  // A list left from an earlier request would otherwise leak, and its commands would apply to this
  // one.
  url_command_free(conn->url_command);
  conn->url_command = nullptr;
  HEADER* request = conn->header;
  if (request == nullptr)
    return 1;
  if (request->type == HEADER_TYPE_ORIGIN) {
    // The path is searched only when there is no Host header; a Host header without labels does
    // not fall back to it.
    conn->url_command = request->host_header != nullptr
                            ? host_commands_take(request->host_header)
                            : path_commands_take(request);
  } else {
    conn->url_command = host_commands_take(request->host);
    // The stored URL still contains the labels just taken off the host, so it is put together
    // again from its parts.
    if (conn->url_command != nullptr)
      url_rebuild(request);
  }
  return referer_commands_take(conn);
}

url_command_t* url_command_find(url_command_t* const* list, const char* name) {
  for (; list != nullptr && *list != nullptr; list++)
    if (strcasecmp((*list)->name, name) == 0)
      return *list;
  return nullptr;
}

char* url_command_create(url_command_t* const* list) {
  std::string labels;
  for (; list != nullptr && *list != nullptr; list++) {
    labels += LABEL_PREFIX;
    labels += (*list)->name;
    if ((*list)->options != nullptr)
      labels += std::string("[") + (*list)->options + "]";
    labels += ".";
  }
  return xstrdup(labels.c_str());
}

char* url_command_add(CONNECTION_T* conn, const char* url) {
  const HEADER* request = conn->header;
  if (request == nullptr)
    return xstrdup(url);
  char* labels = url_command_create(conn->url_command);
  std::string scheme = text_or_empty(request->proto);
  std::string result;
  const char* after = strstr(url, "://");
  if (after != nullptr) {
    // An absolute URL keeps its host and path but gets the scheme of the request.
    result = scheme + "://" + labels + (after + 3);
  } else {
    std::string origin = scheme + "://" + labels + text_or_empty(request->host) + ":" +
                         std::to_string(request->port);
    if (url[0] == '/') {
      result = origin + url;
    } else {
      // The directory runs through the last slash of the request path: "b.png" requested from
      // "/docs/a.html" becomes "/docs/b.png".
      std::string dir = text_or_empty(request->file);
      size_t last = dir.rfind('/');
      dir = last == std::string::npos ? "" : dir.substr(0, last + 1);
      result = origin + dir + url;
    }
  }
  free(labels);
  return xstrdup(cut(result).c_str());
}

void url_command_log(url_command_t* const* list) {
  for (; list != nullptr && *list != nullptr; list++) {
    if ((*list)->options != nullptr)
      putlog(LOG_URLCOMMAND, "command: %s, options: %s", (*list)->name, (*list)->options);
    else
      putlog(LOG_URLCOMMAND, "command: %s", (*list)->name);
  }
}

// The caller's pointer is left dangling, so an owner that lives on must reset it, as
// url_command_extract does.
void url_command_free(url_command_t** list) {
  if (list == nullptr)
    return;
  for (url_command_t** p = list; *p != nullptr; p++) {
    free((*p)->name);
    free((*p)->options);
    free(*p);
  }
  free(list);
}

namespace {

std::string html_escaped(const char* text) {
  char* escaped = string_to_html(text != nullptr ? text : "", 0);
  std::string out(escaped);
  free(escaped);
  return out;
}

}  // namespace

// Without a request the title is the prefix alone, which is not escaped here.
std::string url_command_page_title(const CONNECTION_T* conn, const char* prefix) {
  const HEADER* request = conn->header;
  return prefix + html_escaped(request != nullptr ? request->host : nullptr) +
         html_escaped(request != nullptr ? request->file : nullptr);
}

// The body and html elements stay open, so the caller adds its content and the closing tags.
void url_command_page_begin(Filebuf* page, CONNECTION_T* conn, const std::string& title) {
  static const char DOCTYPE[] =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";
  page->Add(DOCTYPE, sizeof DOCTYPE - 1);
  const std::string head = "<html><head><title>" + title + "</title></head><body>\n";
  page->Add(head.data(), head.size());
  interface_stylesheet(conn, page);
}
