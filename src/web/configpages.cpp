// The configuration pages of the web interface ("/config", "/load",
// "/save") and the "/xml" export that slaves fetch from their master.
#include "web/interface.h"

#include <strings.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <tinyxml.h>

#include "config/document.h"
#include "config/section.h"
#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/proto_http.h"
#include "engine/net/transfer.h"
#include "runtime/filebuf.h"
#include "runtime/mem.h"
#include "runtime/strings.h"

namespace {

std::string html(const std::string& text) {
  std::unique_ptr<char, decltype(&free)> escaped(string_to_html(text.c_str(), 0), &free);
  return escaped.get();
}

// An absent argument reads as empty, without adding it to the map.
std::string arg(const CGIMap& args, const char* name) {
  auto found = args.find(name);
  return found != args.end() ? found->second : std::string();
}

Section* section_find(const std::string& name) {
  auto found = Section::map.find(name);
  return found != Section::map.end() ? found->second : nullptr;
}

// ---------------------------------------------------------------------------
// "/config"

void section_selector(Filebuf* out, const std::string& current) {
  out->Addf("<table class=\"dialog\">\n"
            "<tr class=\"dialoghead\"><td>Select a Section to Configure</td></tr>\n"
            "<tr><td><form action=\"config\" method=\"POST\">\n"
            "<select name=\"section\">\n"
            "<option value=\"\">Select a section</option>\n");
  for (const auto& [name, section] : Section::map) {
    std::string line = "<option value=\"" + html(section->name_get()) + "\"" +
                       (name == current ? " selected" : "") + ">" +
                       html(section->comment_get()) + "</option>\n";
    out->Add(line.data(), line.size());
  }
  out->Addf("</select>\n<input type=\"submit\" value=\"Submit\">\n</form></td></tr>\n</table>\n");
}

void search_form(Filebuf* out, const CGIMap& args) {
  std::string form =
      "<table class=\"dialog\">\n"
      "<tr class=\"dialoghead\"><td>Search entries</td></tr>\n"
      "<tr><td><form action=\"config\" method=\"POST\">\n"
      "<input type=\"hidden\" name=\"section\" value=\"" + html(arg(args, "section")) + "\">\n"
      "Option: <input type=\"text\" name=\"matchname\" size=\"20\" value=\"" +
      html(arg(args, "matchname")) + "\">\n"
      " Value: <input type=\"text\" name=\"matchvalue\" size=\"20\" value=\"" +
      html(arg(args, "matchvalue")) + "\">\n"
      "<input type=\"submit\" value=\"Submit\">\n"
      "</form></td></tr>\n</table>\n";
  out->Add(form.data(), form.size());
}

// Runs the requested action, if any, and shows its outcome: the section's
// page, or the editor's messages with the entry form's head or the page.
void section_show(Filebuf* out, CGIMap& args, CONNECTION_T* conn, Section& section) {
  StringList errors;
  if (!arg(args, "action").empty())
    errors = section.interface_action(out, args, conn);
  if (!errors.empty() && !arg(args, "subsection").empty())
    section.interface_dialog(out, args, conn, errors);
  else
    section.interface(out, args, conn, errors);
}

// What stands below the two forms. A section name that names no section
// shows and performs nothing.
void config_body(Filebuf* out, CGIMap& args, CONNECTION_T* conn) {
  const std::string name = arg(args, "section");
  Section* section = section_find(name);
  if (!arg(args, "dialog").empty()) {
    if (section != nullptr)
      section->interface_dialog(out, args, conn, StringList());
  } else if (!name.empty()) {
    if (section != nullptr)
      section_show(out, args, conn, *section);
  } else if (!arg(args, "matchname").empty() || !arg(args, "matchvalue").empty()) {
    for (const auto& [each, found] : Section::map)
      found->interface(out, args, conn, StringList());
  }
}

// ---------------------------------------------------------------------------
// "/load" and "/save"

std::string filename_row() {
  return "<tr><td>Filename</td><td><input type=\"text\" name=\"filename\" size=\"80\" value=\"" +
         html(configfile) + "\"></td></tr>\n";
}

void page_add(Filebuf* out, const std::string& text) {
  out->Add(text.data(), text.size());
}

void outcome_show(Filebuf* out, const char* message) {
  out->Addf("<table class=\"bigdialog\"><tr><td>%s</td></tr></table>\n", message);
}

void load_form(Filebuf* out) {
  page_add(out,
           "<form action=\"load\" method=\"POST\">\n<table class=\"bigdialog\">\n"
           "<tr class=\"dialoghead\"><td colspan=\"2\">Load settings</td></tr>\n" +
               filename_row() +
               "<tr><td>Overwrite</td><td>"
               "Yes: <input type=\"radio\" name=\"overwrite\" value=\"yes\" checked>"
               " No: <input type=\"radio\" name=\"overwrite\" value=\"no\"></td></tr>\n"
               "<tr class=\"dialogfoot\"><td colspan=\"2\">"
               "<input type=\"submit\" value=\"Submit\"></td></tr>\n"
               "</table>\n</form>\n");
}

void save_form(Filebuf* out) {
  page_add(out,
           "<form action=\"save\" method=\"POST\">\n<table class=\"bigdialog\">\n"
           "<tr class=\"dialoghead\"><td colspan=\"2\">Save settings</td></tr>\n" +
               filename_row() +
               "<tr class=\"dialogfoot\"><td colspan=\"2\">"
               "<input type=\"submit\" value=\"Submit\"></td></tr>\n"
               "</table>\n</form>\n");
}

// ---------------------------------------------------------------------------
// "/xml"

constexpr char XML_MIME[] = "text/xml";

// A login form is small; a body beyond this is no login and is not held.
constexpr uint64_t LOGIN_FORM_MAX = 1 << 20;

// The request's body: the buffered copy, or the body still waiting on the
// client socket, read now so that it is never taken for the next request.
// Empty when there is none or it is too large to be a form.
std::string form_text(CONNECTION_T* conn) {
  if ((conn->flags & CONN_DIRECTPOST) == 0) {
    const Filebuf* body = conn->postbody;
    return body != nullptr && body->data != nullptr ? std::string(body->data, body->size)
                                                      : std::string();
  }
  conn->flags &= ~CONN_DIRECTPOST;
  std::unique_ptr<Filebuf> body(http_transfer_filebuf(conn, NET_SIDE_CLIENT, LOGIN_FORM_MAX));
  return body != nullptr && body->data != nullptr ? std::string(body->data, body->size)
                                                    : std::string();
}

// The form arguments of a POST whose Referer the interface accepts: the
// way a login form reaches the export. A slave's GET has none, and no
// Referer to complain about.
CGIMap login_arguments(CONNECTION_T* conn) {
  std::string body = form_text(conn);
  CGIMap args;
  const char* method = conn->header->method;
  if (method != nullptr && strcasecmp(method, "POST") == 0 && !body.empty() &&
      interface_check_referer(conn))
    args.parse(body.data());
  return args;
}

// A standalone page holding the login form that interface_login appended.
void login_page_send(CONNECTION_T* conn, Filebuf* form) {
  Filebuf page;
  page.Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
            "<html><head>\n<title>Web interface login</title>\n");
  interface_stylesheet(conn, &page);
  page.Addf("</head><body>\n");
  page.Add(form->data, form->size);
  page.Addf("</body></html>\n");
  interface_send_response(conn, &page);
}

// The running configuration as the XML library prints a document, or
// nothing before a slave's first sync. The caller holds documentlock.
void document_print(Filebuf* out) {
  config_xml_build();
  if (document == nullptr)
    return;
  TiXmlPrinter printer;
  document->Accept(&printer);
  out->Add(printer.CStr(), printer.Size());
}

void export_log(CONNECTION_T* conn, size_t size) {
  LogEntry& log = conn->logentry;
  log.set_cachecode(CACHE_CODE_MISS);
  log.set_peercode(PEER_CODE_DIRECT);
  log.peer = LOG_PEER_SELF;
  log.size = size;
  log.status = 200;
  log.mime = XML_MIME;
}

}  // namespace

void interface_page_config(Filebuf* out, CGIMap& args, CONNECTION_T* conn) {
  out->Addf("<table width=\"100%%\"><tr><td valign=\"top\">\n");
  section_selector(out, arg(args, "section"));
  out->Addf("</td><td valign=\"top\">\n");
  search_form(out, args);
  out->Addf("</td></tr>\n<tr><td colspan=\"2\" align=\"center\">\n");
  config_body(out, args, conn);
  out->Addf("</td></tr></table>\n");
}

void interface_page_load(Filebuf* out, CGIMap& args, CONNECTION_T*) {
  const std::string filename = arg(args, "filename");
  if (filename.empty()) {
    load_form(out);
    return;
  }
  const int mode = arg(args, "overwrite") == "yes" ? 1 : 0;
  outcome_show(out, config_load(mode, filename) == 1 ? "File loaded" : "Load failed");
}

void interface_page_save(Filebuf* out, CGIMap& args, CONNECTION_T*) {
  const std::string filename = arg(args, "filename");
  if (filename.empty()) {
    save_form(out);
    return;
  }
  outcome_show(out, config_save(filename) ? "File saved" : "Saved failed");
}

void interface_send_xml(CONNECTION_T* conn, HEADER* response) {
  // The body ends with the connection: there is no length to frame it by.
  conn->keepalive_client = 0;
  // The document holds every password: a rule with an interface login
  // shows it only after that login. A rule meant for slaves has none.
  CGIMap args = login_arguments(conn);
  Filebuf form;
  if (!interface_login(conn, args, response, &form)) {
    login_page_send(conn, &form);
    return;
  }
  // Read before the lock: the document sent is never older than the time
  // sent with it, so a slave cannot settle on values older than it thinks.
  char* modified = http_date_format(documentsynctime);
  free(response->last_modified);
  response->last_modified = modified;
  free(response->content_type);
  response->content_type = xstrdup(XML_MIME);
  free(response->cache_control);
  response->cache_control = xstrdup("no-cache");

  // A slow client holds up edits, loads, saves and syncs while it reads:
  // what it gets is one consistent state of every section.
  std::lock_guard<std::mutex> guard(documentlock);
  Filebuf body;
  document_print(&body);
  export_log(conn, body.size);
  header_send(response, conn, NET_SIDE_CLIENT, HEADER_KIND_RESPONSE);
  http_send_body(conn, &body);
}
