// Every page the proxy sends in place of a server's answer (errors, blocks,
// limits, the download status page, the proxy auto-configuration file) and
// the images, style sheet and script of the web interface, found by name:
// first among the configured entries of the section "templates" (a file or
// a program), then in the built-in table compiled into the program.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "config/section.h"
#include "runtime/strings.h"
#include "runtime/variables.h"

struct CONNECTION_T;
class Filebuf;

// One row of the built-in table. A length of -1 means the body is
// NUL-terminated text.
struct TemplatePage {
  const char* name;
  const char* body;
  const char* mime;
  int length;
  int parse;  // 1: request variables are substituted into the body
};

// The built-in table, ended by a row whose name is null; searched in order
// with a case-insensitive name comparison.
extern const TemplatePage PAGES[];

// The row of that name, or null.
const TemplatePage* template_page_find(const char* name);

// Kinds of configured template.
enum : int {
  TEMPLATE_FILE = 0,
  TEMPLATE_PROGRAM = 1,
};

// One configured entry, built from an Item by field index.
class Template {
 public:
  explicit Template(const Item& item);

  int enabled;           // only 1 counts as enabled
  std::string comment;
  StringList profiles;   // empty: every client
  std::string name;      // compared ignoring case; empty never matches
  std::string file;      // path or command line; empty: the built-in page
  std::string mime;      // of a file template; empty: none
  int status;            // sent with the page
  int type;              // TEMPLATE_FILE, TEMPLATE_PROGRAM; others give no page
  int parse;             // 1: substitute request variables
};

class TemplateSection : public Section {
 public:
  TemplateSection();
  // Rebuilds the entry list from subsection 0, under the write lock the
  // section framework holds.
  void update() override;

  // The template's body with its type in Filebuf::mime; owned by the
  // caller. Null when no template of that name exists. When a configured
  // entry supplied it and status is given, the entry's status is stored
  // there. Takes the section's read lock (and takes it again, nested, for
  // the style sheet put in front of a built-in HTML page).
  Filebuf* get(CONNECTION_T* conn, const char* name, int* status);
  // Appends the template's body to out; 1 when found, 0 otherwise.
  int insert(CONNECTION_T* conn, Filebuf* out, const char* name);
  // Sends the template to the client as a complete response with the
  // entry's status, or `status` when no entry gave one, and fills the
  // connection's log entry (not written here). 1 sent; 0 when the
  // connection has no client or no template of that name exists, and then
  // nothing was sent. Holds no lock while writing to the client.
  int send(const char* name, CONNECTION_T* conn, int status);
  // For a caller that must answer: the template `name` with `status`, else
  // `instead` (when given) with `status`, else "unknown" with 404. When
  // none of them can be sent the connection is not kept after this
  // request, so that its client is never left waiting for an answer that
  // will not come. 1 when a page was sent.
  int answer(const char* name, CONNECTION_T* conn, int status, const char* instead = nullptr);

  std::list<Template> templates;

 private:
  std::string directory_get() const;
  Filebuf* file_read(const Template& entry) const;
  Filebuf* program_run(CONNECTION_T* conn, const Template& entry) const;
  Filebuf* builtin_get(CONNECTION_T* conn, const char* name, int* parse);
};

// Built by config among the built-in sections; live for the whole run.
extern TemplateSection* template_section;

// Answers with the named page (or the fallback `answer` picks); nothing
// when there is no template section.
int template_page_send(CONNECTION_T* conn, const char* name, int status);
