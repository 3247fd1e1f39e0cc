#include "engine/http/templates.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/proto_http.h"
#include "engine/net/transfer.h"
#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"

extern char** environ;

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

// Reads a pipe to its end; an interrupted read is retried.
void pipe_drain(int fd, Filebuf* out) {
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0)
      out->Add(chunk, static_cast<size_t>(got));
    else if (got == 0 || errno != EINTR)
      return;
  }
}

// name=value for every request variable. A name holding '=' or NUL cannot
// be carried by an environment and is left out.
std::vector<std::string> environment_build(const VariableMap& variables) {
  std::vector<std::string> env;
  for (const auto& [name, value] : variables) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos)
      continue;
    env.push_back(name + "=" + value.substr(0, value.find('\0')));
  }
  return env;
}

}  // namespace

Filebuf* template_program_output(const std::string& command, const VariableMap& variables) {
  putlog(LOG_DEBUG, "executing %s", command.c_str());
  // Everything the child needs is built before the fork: a multi-threaded
  // process may not allocate between fork and exec.
  char** argv = cmdline_parse(command.c_str());
  if (argv == nullptr || argv[0] == nullptr) {
    array_free(argv);
    return nullptr;
  }
  std::vector<std::string> env = environment_build(variables);
  std::vector<char*> envp;
  for (std::string& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2];
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0 || pipe2(out, O_CLOEXEC) != 0) {
    if (devnull >= 0)
      close(devnull);
    array_free(argv);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(devnull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // With no PATH in the new environment, execvp searches the default path.
    environ = envp.data();
    execvp(argv[0], argv);
    _exit(1);
  }
  close(devnull);
  close(out[1]);
  array_free(argv);
  if (pid < 0) {
    close(out[0]);
    return nullptr;
  }
  auto* output = new Filebuf();
  pipe_drain(out[0], output);
  close(out[0]);
  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (output->size == 0) {
    delete output;
    return nullptr;
  }
  return output;
}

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

const TemplatePage* template_page_find(const char* name) {
  for (const TemplatePage* row = PAGES; row->name != nullptr; row++)
    if (strcasecmp(row->name, name) == 0)
      return row;
  return nullptr;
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

// The program's output starts with a response header block: it takes the
// place of the connection's response record, and its Content-Type becomes
// the page's type.
Filebuf* TemplateSection::program_run(CONNECTION_T* conn, const Template& entry) const {
  static const VariableMap no_variables;
  Filebuf* body =
      template_program_output(entry.file, conn != nullptr ? conn->variables : no_variables);
  if (body == nullptr)
    return nullptr;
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
