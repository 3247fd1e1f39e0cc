#include "engine/http/templates.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <strings.h>

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/proto_http.h"
#include "engine/net/transfer.h"
#include "policy/external.h"
#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/strings.h"

TemplateSection* template_section = nullptr;

namespace {

// Positions of the section's option and entry fields, as the
// section-definition document numbers them.
constexpr int OPT_DIRECTORY = 0;

enum TemplateField : int {
  F_ENABLED = 0,
  F_COMMENT = 1,
  F_PROFILES = 2,
  F_NAME = 3,
  F_FILE = 4,
  F_MIME = 5,
  F_STATUS = 6,
  F_TYPE = 7,
  F_PARSE = 8,
};

constexpr char STYLESHEET[] = "interface.css";
// The page of last resort for a request that must be answered.
constexpr char UNKNOWN_PAGE[] = "unknown";
constexpr int UNKNOWN_STATUS = 404;
constexpr char HTML_MIME[] = "text/html";
constexpr size_t TEMPLATE_PATH_MAX = 255;

// A type such as "text/html; charset=utf-8" counts as HTML: its request
// variables must be escaped whatever parameters follow.
bool mime_is_html(const char* mime) {
  if (mime == nullptr)
    return false;
  while (*mime == ' ' || *mime == '\t')
    mime++;
  size_t len = strlen(HTML_MIME);
  if (strncasecmp(mime, HTML_MIME, len) != 0)
    return false;
  char next = mime[len];
  return next == '\0' || next == ';' || next == ' ' || next == '\t';
}

void mime_set(Filebuf* body, const char* mime) {
  free(body->mime);
  body->mime = xstrdup(mime);
}

}  // namespace

Template::Template(const Item& item)
    : enabled(item.fields[F_ENABLED].value),
      comment(item.fields[F_COMMENT].text),
      profiles(item.fields[F_PROFILES].list),
      name(item.fields[F_NAME].text),
      file(item.fields[F_FILE].text),
      mime(item.fields[F_MIME].text),
      status(item.fields[F_STATUS].value),
      type(item.fields[F_TYPE].value),
      parse(item.fields[F_PARSE].value) {}

TemplateSection::TemplateSection() : Section("templates", RWLOCK_MODE) {}

void TemplateSection::update() {
  rules_rebuild(templates, 0);
}

std::string TemplateSection::directory_get() const { return globals[OPT_DIRECTORY].text; }

namespace {

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  string_tolower(lower.data());
  return lower;
}

// The built-in pages by lower-case name, the first of a name winning as in
// the table's order. Every answer looks up the page of its status code,
// which mostly does not exist.
const std::unordered_map<std::string, const TemplatePage*>& pages_by_name() {
  static const std::unordered_map<std::string, const TemplatePage*> index = [] {
    std::unordered_map<std::string, const TemplatePage*> pages;
    for (const TemplatePage* row = PAGES; row->name != nullptr; row++)
      pages.emplace(lower_ascii(row->name), row);
    return pages;
  }();
  return index;
}

}  // namespace

const TemplatePage* template_page_find(const char* name) {
  const auto& pages = pages_by_name();
  auto found = pages.find(lower_ascii(name));
  return found != pages.end() ? found->second : nullptr;
}

// The caller holds the read lock.
Filebuf* TemplateSection::file_read(const Template& entry) const {
  std::string path = entry.file;
  std::string directory = directory_get();
  if (path[0] != '/' && !directory.empty())
    path = directory + "/" + path;
  path.resize(std::min(path.size(), TEMPLATE_PATH_MAX));
  auto* body = new Filebuf();
  // A file that cannot be read still answers: an empty page with the
  // entry's status.
  body->Read(path.c_str());
  if (!entry.mime.empty())
    mime_set(body, entry.mime.c_str());
  return body;
}

// A program runs as every program the proxy starts does: standard error to
// /dev/null, killed with its process group when it overstays, and nothing
// it wrote is used once it failed (killed, ended by a signal, or exiting
// with a status other than 0). Its output starts with a response header
// block: it takes the place of the connection's response record, and its
// Content-Type becomes the page's type.
Filebuf* TemplateSection::program_run(CONNECTION_T* conn, const Template& entry) const {
  int status = 0;
  std::unique_ptr<Filebuf> output(
      external_exec(conn, entry.file.c_str(), nullptr, External::INPUT_STDIN, &status));
  if (output == nullptr || output->size == 0)
    return nullptr;
  if (status != 0) {
    putlog(LOG_TEMPLATE, "error: template program exited with %d: %s", status,
           entry.file.c_str());
    return nullptr;
  }
  Filebuf* body = output.release();
  std::string text(body->data, body->size);
  int head = header_length(text.c_str(), static_cast<unsigned>(text.size()));
  // An output without a blank line is all header and no page.
  size_t cut = head > 0 ? static_cast<size_t>(head) : text.size();
  body->Trim(cut);
  HEADER* parsed = http_header_parse_response(std::string_view(text).substr(0, cut));
  if (parsed != nullptr && parsed->content_type != nullptr && parsed->content_type[0] != '\0')
    mime_set(body, parsed->content_type);
  if (conn != nullptr && parsed != nullptr) {
    http_header_free(conn->rheader);
    conn->rheader = parsed;
  } else {
    http_header_free(parsed);
  }
  return body;
}

// A built-in HTML page carries the style sheet in front, taken through get
// so that a configured "interface.css" replaces it here too. The caller
// holds the read lock, which get takes again.
Filebuf* TemplateSection::builtin_get(CONNECTION_T* conn, const char* name, int* parse) {
  const TemplatePage* row = template_page_find(name);
  if (row == nullptr)
    return nullptr;
  size_t length = row->length < 0 ? strlen(row->body) : static_cast<size_t>(row->length);
  auto* body = new Filebuf();
  if (strcasecmp(row->mime, HTML_MIME) == 0 && strcasecmp(name, STYLESHEET) != 0) {
    Filebuf* style = get(conn, STYLESHEET, nullptr);
    if (style != nullptr) {
      body->Add(style->data, style->size);
      delete style;
    }
  }
  body->Add(row->body, length);
  mime_set(body, row->mime);
  *parse = row->parse;
  return body;
}

Filebuf* TemplateSection::get(CONNECTION_T* conn, const char* name, int* status) {
  SectionReadGuard guard(*this);
  static const StringList no_profiles;
  const StringList& have = conn != nullptr ? conn->profiles : no_profiles;
  const Template* entry = nullptr;
  for (const Template& candidate : templates) {
    if (candidate.enabled == 1 && !candidate.name.empty() &&
        strcasecmp(candidate.name.c_str(), name) == 0 && profile_find(have, candidate.profiles)) {
      entry = &candidate;
      break;
    }
  }

  Filebuf* body = nullptr;
  int parse = 0;
  if (entry != nullptr && !entry->file.empty()) {
    if (entry->type == TEMPLATE_FILE)
      body = file_read(*entry);
    else if (entry->type == TEMPLATE_PROGRAM)
      body = program_run(conn, *entry);
    parse = entry->parse;
  } else {
    body = builtin_get(conn, name, &parse);
  }
  if (body == nullptr)
    return nullptr;
  // Pages of type text/html get their variables HTML-escaped: a value from
  // the request must not become markup or script in the client's browser.
  if (parse == 1 && conn != nullptr)
    variables_parse(conn->variables, body, mime_is_html(body->mime));
  if (entry != nullptr && status != nullptr)
    *status = entry->status;
  return body;
}

int TemplateSection::insert(CONNECTION_T* conn, Filebuf* out, const char* name) {
  Filebuf* body = get(conn, name, nullptr);
  if (body == nullptr)
    return 0;
  out->Add(body->data, body->size);
  delete body;
  return 1;
}

int TemplateSection::send(const char* name, CONNECTION_T* conn, int status) {
  if (conn->flags & CONN_NOCLIENT)
    return 0;
  int entry_status = -1;
  Filebuf* body = get(conn, name, &entry_status);
  if (body == nullptr)
    return 0;
  const int used = entry_status != -1 ? entry_status : status;
  const char* mime = body->mime != nullptr ? body->mime : "text/plain";

  HEADER* response = header_new();
  response->type = HEADER_TYPE_RESPONSE;
  response->code = used;
  response->flags |= HEADER_FLAG_LENGTH;
  response->content_length = body->size;
  response->content_type = xstrdup(mime);
  response->cache_control = xstrdup("no-cache");

  LogEntry& log = conn->logentry;
  log.set_cachecode(CACHE_CODE_MISS);
  log.set_peercode(PEER_CODE_DIRECT);
  log.peer = LOG_PEER_SELF;
  log.size = body->size;
  log.status = used;
  log.mime = mime;

  HEADER* previous = conn->rheader;
  conn->rheader = response;
  header_send(response, conn, NET_SIDE_CLIENT, HEADER_KIND_RESPONSE);
  conn->rheader = previous;
  http_send_body(conn, body);
  putlog(LOG_TEMPLATE, "sent %s", name);
  http_header_free(response);
  delete body;
  return 1;
}

int TemplateSection::answer(const char* name, CONNECTION_T* conn, int status,
                            const char* instead) {
  const struct {
    const char* name;
    int status;
  } choices[] = {{name, status}, {instead, status}, {UNKNOWN_PAGE, UNKNOWN_STATUS}};
  const char* missing = nullptr;
  for (const auto& choice : choices) {
    if (choice.name == nullptr)
      continue;
    if (missing != nullptr && strcasecmp(missing, choice.name) == 0)
      continue;
    if (missing != nullptr)
      putlog(LOG_TEMPLATE, "template %s not found, sending %s", missing, choice.name);
    if (send(choice.name, conn, choice.status) == 1)
      return 1;
    if (conn->flags & CONN_NOCLIENT)
      return 0;
    missing = choice.name;
  }
  putlog(LOG_TEMPLATE, "template %s not found, closing the connection", missing);
  conn->keepalive_client = 0;
  return 0;
}

int template_page_send(CONNECTION_T* conn, const char* name, int status) {
  return template_section != nullptr ? template_section->answer(name, conn, status) : 0;
}
