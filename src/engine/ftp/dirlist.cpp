/*
 * Turns a linked list of directory entries into HTML by appending pieces to one Filebuf, which
 * show_dirlist hands on only after the frame is closed. Rows come out in list order, so the caller
 * sorts and filters beforehand. Entry names and the path stay raw until they are written, and each
 * use encodes them for its own place. The sort links and the form lead back to the same path with
 * a query, which the FTP request code parses into arguments.
 */
#include "engine/ftp/dirlist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/core/connection.h"
#include "engine/ftp/ftplist.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/proto_http.h"
#include "engine/http/templates.h"
#include "engine/net/transfer.h"
#include "runtime/filebuf.h"
#include "runtime/mem.h"
#include "runtime/strings.h"
#include "runtime/url.h"
#include "web/interface.h"

namespace {

// A helper's allocated text, freed with its holder.
class Owned {
 public:
  // Takes over text from malloc, or null, which then reads as "". Copying is deleted because two
  // holders would free the same text twice.
  explicit Owned(char* text) : text_(text) {}
  ~Owned() { free(text_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  const char* c_str() const { return text_ != nullptr ? text_ : ""; }

 private:
  char* text_;
};

void add(Filebuf* out, const std::string& text) {
  out->Add(text.data(), text.size());
}

std::string escaped(const char* text) {
  // The returned string is built from the buffer before html's destructor frees it.
  Owned html(string_to_html(text != nullptr ? text : "", 0));
  return html.c_str();
}

std::string escaped(const std::string& text) {
  return escaped(text.c_str());
}

// Takes the title raw and escapes it here, so a caller that escaped it too would show the
// entities. The body stays open until frame_close.
void frame_open(Filebuf* out, CONNECTION_T* conn, const std::string& title) {
  add(out, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
  add(out, "<html><head><title>" + escaped(title) + "</title></head>");
  add(out, "<body>\n");
  interface_stylesheet(conn, out);
}

void frame_close(Filebuf* out) {
  add(out, "</body></html>\n");
}

// The two arrows of one column: the up arrow asks for the largest first.
std::string sort_links(const char* label, const char* field) {
  char text[512];
  // A link that is only a query keeps the page's path and replaces its old query, so a regexp
  // match in force is dropped by sorting. label and field go in unescaped and must be fixed texts.
  snprintf(text, sizeof text,
           "<td align=\"center\">%s "
           "<a href=\"?order=descending&field=%s\"><img src=\"http://%s/template/uparrow\" "
           "border=\"0\"></a>"
           "<a href=\"?order=ascending&field=%s\"><img src=\"http://%s/template/downarrow\" "
           "border=\"0\"></a></td>",
           label, field, interface_host, field, interface_host);
  return text;
}

std::string size_text(const dir_t* entry) {
  if (entry->type == 1)
    return "DIR";
  Owned text(filesize(entry->size));
  return text.c_str();
}

std::string date_text(const dir_t* entry) {
  char text[64];
  // On 0 the text did not fit and the buffer's content is undefined, so the cell stays empty.
  if (strftime(text, sizeof text, HTTP_DATE_FORMAT, &entry->tm) == 0)
    return "";
  return text;
}

void entry_row(Filebuf* out, const dir_t* entry, bool even) {
  const bool directory = entry->type == 1;
  const std::string name = escaped(entry->name);
  add(out, std::string("<tr class=\"") + (even ? "listeven" : "listodd") + "\">");
  add(out, "<td><input type=\"checkbox\" name=\"filename\" value=\"" + name + "\"></td>");
  // The href starts from the raw name: encoding the escaped one would put HTML entities into the
  // target. A file "a&b" links to "a%26b".
  add(out, "<td><a href=\"" + escaped(dirlist_href(entry->name, directory)) + "\">" + name +
               "</a></td>");
  add(out, "<td>" + size_text(entry) + "</td>");
  add(out, "<td>" + date_text(entry) + "</td></tr>\n");
}

struct ActionChoice {
  const char* label;
  const char* value;
};

// The values are compared as text in ftp.cpp; one changed only here would be ignored without an
// error.
const ActionChoice ACTIONS[] = {
    {"Delete: ", "delete"}, {" Rename: ", "rename"},       {" Mkdir: ", "mkdir"},
    {" Rmdir: ", "rmdir"},  {" Regexp match: ", "rematch"}, {" Raw command: ", "raw"},
};

void action_rows(Filebuf* out) {
  add(out, "<tr class=\"dialogfoot\"><td colspan=\"4\">");
  for (const ActionChoice& choice : ACTIONS)
    add(out, std::string(choice.label) + "<input type=\"radio\" name=\"action\" value=\"" +
                 choice.value + "\">");
  add(out, "</td></tr>\n");
  add(out,
      "<tr class=\"dialogfoot\"><td colspan=\"4\">Argument: "
      "<input type=\"text\" name=\"argument\" size=\"80\"> "
      "<input type=\"submit\" value=\"Submit\"></td></tr>\n");
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string dirlist_href(const std::string& name, bool directory) {
  std::string bare = name;
  // Taken off so that it is not encoded as "%2F", and put back plain at the end: "my dir/" becomes
  // "my%20dir/".
  if (directory && !bare.empty() && bare.back() == '/')
    bare.pop_back();
  std::string out;
  // Unsigned, so that a byte such as 0xC3 prints as "%C3" and not as a sign-extended number; code
  // then holds exactly three characters and the NUL.
  for (unsigned char c : bare) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      char code[4];
      snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    }
  }
  // "." and ".." would be read as steps through the path, not as names.
  if (out == "." || out == "..")
    out = out == "." ? "%2E" : "%2E%2E";
  if (directory)
    out += '/';
  return out;
}

void dirlist_content(Filebuf* out, const char* path, const dir_t* entries) {
  Owned crumbs(path_to_url(path != nullptr ? path : "/"));
  add(out, "<table class=\"ftphead\" width=\"100%\"><tr><td>");
  add(out, crumbs.c_str());
  add(out, "</td></tr></table>\n");
  add(out, "<table class=\"list\" width=\"100%\">\n");
  add(out, "<tr class=\"dialoghead\"><td></td>" + sort_links("Name", "name") +
               sort_links("Size", "size") + sort_links("Date", "date") + "</tr>\n");
  // Submitting a GET form puts its fields in the query, while the path still names this directory.
  add(out, "<form action=\"" + escaped(path) + "\" method=\"GET\">\n");
  bool even = true;
  for (const dir_t* entry = entries; entry != nullptr; entry = entry->next) {
    entry_row(out, entry, even);
    even = !even;
  }
  action_rows(out);
  add(out, "</form></table>\n");
}

void show_dirlist(CONNECTION_T* conn, const dir_t* entries) {
  const HEADER* request = conn->header;
  char title[2300];
  // An overlong title is cut here while still raw, so the cut cannot split an HTML entity.
  snprintf(title, sizeof title, "Directory listing for ftp://%s:%d%s",
           request->host != nullptr ? request->host : "", request->port,
           request->file != nullptr ? request->file : "/");
  Filebuf page;
  frame_open(&page, conn, title);
  add(&page, "<table width=\"100%\"><tr><td align=\"center\">\n");
  dirlist_content(&page, request->file, entries);
  add(&page, "</td></tr></table>\n");
  frame_close(&page);
  interface_send_response(conn, &page);
}
