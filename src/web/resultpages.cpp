#include "web/resultpages.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "config/section.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/protocol.h"
#include "engine/http/urlcommand.h"
#include "policy/limits.h"
#include "runtime/filebuf.h"
#include "runtime/htmlstream.h"
#include "runtime/strings.h"
#include "web/interface.h"

namespace {

// Text flags of string_to_html for texts shown as lines: newlines break,
// spaces keep their width.
constexpr int HTML_LINES = HTML_BREAK_NEWLINE | HTML_NBSP;
// Indentation of one level of the HTML tree, in pixels.
constexpr int TREE_INDENT = 36;

// A helper's allocated text, taken over and freed.
std::string taken(char* text) {
  std::string out(text != nullptr ? text : "");
  free(text);
  return out;
}

std::string escaped(const char* text, int flags = 0) {
  return taken(string_to_html(text != nullptr ? text : "", flags));
}

std::string escaped(const std::string& text, int flags = 0) {
  return escaped(text.c_str(), flags);
}

void add(Filebuf* out, const std::string& text) {
  out->Add(text.data(), text.size());
}

// A result page under construction: the frame with its title on creation,
// the content centred in a full-width table, the closing tags and the
// sending by send().
class ResultPage {
 public:
  // `title` is already escaped.
  ResultPage(CONNECTION_T* conn, const std::string& title) : conn_(conn) {
    url_command_page_begin(&page_, conn, title);
    add("<table width=\"100%\"><tr><td align=\"center\">\n");
  }
  ResultPage(const ResultPage&) = delete;
  ResultPage& operator=(const ResultPage&) = delete;

  Filebuf* out() { return &page_; }
  void add(const std::string& text) { page_.Add(text.data(), text.size()); }

  void send() {
    add("</td></tr></table>\n</body></html>\n");
    interface_send_response(conn_, &page_);
  }

 private:
  CONNECTION_T* conn_;
  Filebuf page_;
};

std::string colspan(int columns) {
  return columns > 1 ? " colspan=\"" + std::to_string(columns) + "\"" : "";
}

std::string head_row(const std::string& text, int columns = 1) {
  return "<tr class=\"listhead\"><td" + colspan(columns) + " align=\"center\">" + text +
         "</td></tr>\n";
}

std::string row(const std::string& text, int columns = 1) {
  return "<tr><td" + colspan(columns) + ">" + text + "</td></tr>\n";
}

std::string label_row(const char* label, const std::string& value) {
  return std::string("<tr><td>") + label + "</td><td>" + value + "</td></tr>\n";
}

// A raw text block (a header, a body), escaped, as preformatted text.
std::string preformatted(const char* text) {
  return "<pre>" + escaped(text) + "</pre>";
}

const char* parity(bool even) {
  return even ? "listeven" : "listodd";
}

// ---------------------------------------------------------------------------
// HTML tree

// The node as one line: a tag with its attributes, or its text in quotes.
// Tag and attribute texts come from the server and are escaped like any
// other text.
std::string node_text(const htmlstream_node* node) {
  if (node->tag != nullptr) {
    std::string text = escaped(node->tag->name) + " ";
    for (const htmlstream_attr* a = node->tag->attributes; a != nullptr; a = a->next)
      text += escaped(a->name) + "=\"" + escaped(a->value) + "\" ";
    return text;
  }
  if (node->text != nullptr)
    return "\"" + escaped(node->text, HTML_LINES) + "\"";
  return "";
}

void node_row(Filebuf* out, const htmlstream_node* node, int depth) {
  add(out, "<tr><td><table border=\"0\"><tr><td width=\"" + std::to_string(depth * TREE_INDENT) +
               "\"></td><td>" + node_text(node) + "</td></tr></table></td></tr>\n");
}

// ---------------------------------------------------------------------------
// Cache entry

// What the page shows of a stored object, copied under the cache mutex so
// that the page is built without it.
struct CacheEntryView {
  std::string path;
  uint64_t size = 0;
  time_t mtime = 0;
  time_t lastmodified = 0;
  time_t expires = 0;
  time_t freshuntil = 0;
  unsigned minage = 0;
  unsigned maxage = 0;
  unsigned validateage = 0;
  unsigned lmfactor = 0;
  std::string md5;
  std::string header;
};

// The caller holds the cache mutex.
CacheEntryView cache_entry_read(const CACHEMAP* obj) {
  CacheEntryView view;
  if (obj->store != nullptr)
    view.path = obj->store->path;
  view.size = obj->size;
  view.mtime = obj->mtime;
  view.lastmodified = obj->lastmodified;
  view.expires = obj->expires;
  view.freshuntil = obj->freshuntil;
  view.minage = obj->minage;
  view.maxage = obj->maxage;
  view.validateage = obj->validateage;
  view.lmfactor = obj->lmfactor;
  view.md5 = obj->md5;
  if (obj->header != nullptr && obj->header->raw != nullptr)
    view.header = obj->header->raw;
  else if (obj->map != nullptr)
    view.header.assign(obj->map, obj->offset);
  return view;
}

std::string date_text(time_t t) {
  return taken(http_date_format(t));
}

void cache_entry_rows(ResultPage& page, const CacheEntryView& view, const std::string& flags) {
  if (!view.path.empty())
    page.add(label_row("Path", escaped(view.path)));
  page.add(label_row("Size", std::to_string(view.size) + " bytes"));
  page.add(label_row("Retrieved", date_text(view.mtime)));
  // Dates the stored response did not give are left out, not shown as 1970.
  const std::pair<const char*, time_t> optional_dates[] = {
      {"Last modified", view.lastmodified},
      {"Expires", view.expires},
      {"Fresh until", view.freshuntil},
  };
  for (const auto& [label, t] : optional_dates)
    if (t != 0)
      page.add(label_row(label, date_text(t)));
  page.add(label_row("Minimum age", std::to_string(view.minage)));
  page.add(label_row("Maximum age", std::to_string(view.maxage)));
  page.add(label_row("Validate age", std::to_string(view.validateage)));
  page.add(label_row("Last-Modified time factor", std::to_string(view.lmfactor)));
  page.add(label_row("MD5 sum", escaped(view.md5)));
  page.add(label_row("Flags", escaped(flags)));
  page.add(head_row("Header", 2));
  page.add(row(preformatted(view.header.c_str()), 2));
}

// The header a parent forwards back may carry the Proxy-Authorization that
// the proxy sent it with the configured parent credentials (a client's own
// never goes upstream): its value is hidden, every other line shown.
std::string parent_header_text(const char* raw) {
  std::string text;
  const char* line = raw != nullptr ? raw : "";
  static const char NAME[] = "proxy-authorization:";
  while (*line != '\0') {
    const char* end = strchr(line, '\n');
    const size_t length = end != nullptr ? end - line + 1 : strlen(line);
    if (strncasecmp(line, NAME, sizeof NAME - 1) == 0)
      text += std::string(line, sizeof NAME - 1) + " *\r\n";
    else
      text.append(line, length);
    line += length;
  }
  return text;
}

std::string host_port(const char* host, int port) {
  return escaped(host) + ":" + std::to_string(port);
}

}  // namespace

void htmltree_rows(Filebuf* out, const htmlstream_node* root) {
  // The siblings still to show after a node's children, with their depth.
  std::vector<std::pair<const htmlstream_node*, int>> later;
  const htmlstream_node* node = root;
  int depth = 0;
  while (node != nullptr || !later.empty()) {
    if (node == nullptr) {
      std::tie(node, depth) = later.back();
      later.pop_back();
      continue;
    }
    node_row(out, node, depth);
    if (node->child == nullptr) {
      node = node->next;
      continue;
    }
    if (node->next != nullptr)
      later.emplace_back(node->next, depth);
    node = node->child;
    depth++;
  }
}

void show_htmltree(CONNECTION_T* conn) {
  ResultPage page(conn, url_command_page_title(conn, "HTML tree for "));
  page.add("<table class=\"list\">\n");
  if (conn->htmlstream != nullptr)
    htmltree_rows(page.out(), conn->htmlstream->root);
  page.add("</table>\n");
  page.send();
}

void show_variables(CONNECTION_T* conn) {
  ResultPage page(conn, url_command_page_title(conn, "Variables for "));
  page.add(
      "<table class=\"list\">\n"
      "<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>\n");
  bool even = true;
  for (const auto& [name, value] : conn->variables) {
    page.add(std::string("<tr class=\"") + parity(even) + "\"><td>" + escaped(name, HTML_LINES) +
             "</td><td>" + escaped(value, HTML_LINES) + "</td></tr>\n");
    even = !even;
  }
  page.add("</table>\n");
  page.send();
}

void show_proxytest(CONNECTION_T* conn) {
  // Taken first: the test aims the request at the proxy itself.
  ResultPage page(conn, url_command_page_title(conn, "Proxy test for "));
  page.add("<table class=\"centerdialog\">\n");
  // An answer from the cache reaches no parent, whatever route an earlier
  // request on the connection took.
  if (conn->proxy_type != PROXY_TYPE_HTTP || conn->server == nullptr) {
    page.add(row("Not forwarding through HTTP proxy"));
  } else {
    proxy_test(conn);
    const std::string parent = host_port(conn->proxy_host, conn->proxy_port);
    if (conn->rheader != nullptr) {
      page.add(head_row("Headers received from " + parent));
      page.add(row(preformatted(parent_header_text(conn->rheader->raw).c_str())));
    } else {
      page.add(row(parent + " failed to connect back"));
    }
  }
  page.add("</table>\n");
  page.send();
  http_header_free(conn->rheader);
  conn->rheader = nullptr;
}

void show_profiles(CONNECTION_T* conn) {
  ResultPage page(conn, url_command_page_title(conn, "Active profiles for "));
  page.add("<table class=\"list\">\n");
  for (const std::string& name : conn->profiles)
    page.add(row(escaped(name)));
  page.add("</table>\n");
  page.send();
}

// The body stands directly in the page, not in the centred table: it is
// read as text, line by line from the left.
void show_filebuf(CONNECTION_T* conn, const Filebuf* body) {
  std::string text;
  if (body != nullptr && body->data != nullptr)
    text.assign(body->data, strnlen(body->data, body->size));
  Filebuf page;
  url_command_page_begin(&page, conn, url_command_page_title(conn, "Raw contents of "));
  add(&page, preformatted(text.c_str()) + "\n</body></html>\n");
  interface_send_response(conn, &page);
}

void show_headers(CONNECTION_T* conn) {
  ResultPage page(conn, url_command_page_title(conn, "HTTP headers to/from "));
  page.add("<table class=\"bigdialog\">\n");
  page.add(head_row("Client header"));
  page.add(row(preformatted(conn->header != nullptr ? conn->header->raw : nullptr)));
  page.add(head_row("Server header"));
  page.add(row(preformatted(conn->rheader != nullptr ? conn->rheader->raw : nullptr)));
  page.add("</table>\n");
  page.send();
}

void cache_show(CONNECTION_T* conn) {
  const HEADER* request = conn->header;
  const std::string title = "Cache information for " + escaped(request->proto) + "://" +
                            escaped(request->host) + ":" + std::to_string(request->port) +
                            escaped(request->file);
  CACHEMAP* obj = cache_section != nullptr
                      ? cache_section->cache_open(nullptr, request->url, nullptr, CACHE_OFFLINE)
                      : nullptr;
  ResultPage page(conn, title);
  page.add("<table class=\"bigdialog\">\n" + head_row(title, 2));
  if (obj == nullptr) {
    page.add(row("Nothing found", 2));
  } else {
    // flag_string takes the mutex itself; the object's reference keeps it
    // alive between the two reads.
    const std::string flags = taken(cache_section->flag_string(obj));
    CacheEntryView view;
    {
      SectionMutexGuard guard(*cache_section);
      view = cache_entry_read(obj);
    }
    cache_section->cache_close(obj, false);
    cache_entry_rows(page, view, flags);
  }
  page.add("</table>\n");
  page.send();
}

void limits_show(CONNECTION_T* conn) {
  const std::string title = url_command_page_title(conn, "Transfer limits for ");
  const LimitAllowances left = limits_allowances(conn);
  ResultPage page(conn, title);
  page.add("<table class=\"bigdialog\">\n" + head_row(title, 2));
  page.add(label_row("Download limit", taken(filesize(limit_printed(left.download)))));
  page.add(label_row("Upload limit", taken(filesize(limit_printed(left.upload)))));
  page.add("</table>\n");
  page.send();
}
