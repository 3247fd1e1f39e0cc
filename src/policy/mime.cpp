/*
 * Turns a connection into a few borrowed facts, runs them past two ordered lists and returns the
 * entry that blocks, or null to pass. Both the blocking path and the page that merely shows the
 * decision go through check(), so they agree on the same response. The returned entry points into
 * lists that update() rebuilds, which is why both callers keep the read guard until they have
 * finished with it.
 */
#include "policy/mime.h"

#include <cstdlib>
#include <string>

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/templates.h"
#include "engine/http/urlcommand.h"
#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "web/interface.h"

MimeSection* mime_section = nullptr;

namespace {

constexpr size_t OPT_ENABLED = 0;
constexpr size_t OPT_POLICY = 1;
constexpr size_t OPT_TEMPLATE = 2;
constexpr size_t SUB_ALLOW = 0;
constexpr size_t SUB_DENY = 1;

constexpr char DEFAULT_TEMPLATE[] = "blocked";

const char* text_or(const char* s, const char* fallback) { return s != nullptr ? s : fallback; }

// Borrows pointers from the connection, so the facts must not outlive it. A missing header leaves
// its fields null, and a null content type stays distinct from an empty one, which matches()
// relies on.
MimeFacts facts_of(const CONNECTION_T* conn) {
  MimeFacts facts;
  facts.profiles = &conn->profiles;
  if (conn->header != nullptr) {
    facts.host = conn->header->host;
    facts.path = conn->header->file;
  }
  if (conn->rheader != nullptr)
    facts.content_type = conn->rheader->content_type;
  return facts;
}

void add(Filebuf* page, const std::string& text) { page->Add(text.data(), text.size()); }

}  // namespace

// Keeps the address of the source item for check_show() to display, so that item has to outlive
// this entry.
Mime::Mime(const Item& source)
    : item(&source),
      enabled(source.fields.at(ENABLED).value),
      comment(source.fields.at(COMMENT).text),
      profiles(source.fields.at(PROFILES).list),
      host(source.fields.at(HOST).text),
      path(source.fields.at(PATH).text),
      content_type(source.fields.at(CONTENT_TYPE).text),
      template_name(source.fields.at(TEMPLATE).text) {}

bool Mime::matches(const MimeFacts& facts) const {
  static const StringList no_profiles;
  const StringList& have = facts.profiles != nullptr ? *facts.profiles : no_profiles;
  if (!enabled || !profile_find(have, profiles))
    return false;
  // A missing host or path is tested as an empty string, unlike a missing content type, which
  // fails outright once the entry has a pattern for it.
  if (!host.passes(text_or(facts.host, "")) || !path.passes(text_or(facts.path, "")))
    return false;
  return !content_type.present() ||
         (facts.content_type != nullptr && content_type.matches(facts.content_type));
}

// These are pointers into globals, not copies: check() and judge() read the current option values
// through them, so the elements must stay where they are.
MimeSection::MimeSection()
    : Section("mime-filtering", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      policy(&globals.at(OPT_POLICY).value),
      template_name(&globals.at(OPT_TEMPLATE).text) {}

MimeSection::~MimeSection() {
  // Clears the global only if it still points here, so destroying another instance leaves the live
  // one reachable.
  if (mime_section == this)
    mime_section = nullptr;
}

void MimeSection::update() {
  rules_rebuild(allow_list, SUB_ALLOW);
  rules_rebuild(deny_list, SUB_DENY);
}

const Mime* MimeSection::scan(const std::list<Mime>& list, const MimeFacts& facts) const {
  for (const Mime& entry : list)
    if (entry.matches(facts))
      return &entry;
  return nullptr;
}

// With policy 0 an allow match overrides a deny match, and a response on neither list passes. With
// any other policy a response must match the allow list and also miss the deny list: no allow
// match blocks with default_entry, a match on both blocks with the deny entry. List order never
// changes pass or block, only which entry supplies the template.
const Mime* MimeSection::judge(const MimeFacts& facts) const {
  if (*policy == 0) {
    const Mime* denied = scan(deny_list, facts);
    if (denied == nullptr || scan(allow_list, facts) != nullptr)
      return nullptr;
    return denied;
  }
  if (scan(allow_list, facts) == nullptr)
    return &default_entry;
  return scan(deny_list, facts);
}

const Mime* MimeSection::check(const CONNECTION_T* conn) const {
  if (*enabled == 0 || (conn->bypass & BYPASS_MIME))
    return nullptr;
  return judge(facts_of(conn));
}

std::string MimeSection::block_template(const Mime& entry) const {
  if (!entry.template_name.empty())
    return entry.template_name;
  // The entry's own template was empty, so the section's comes next, then the built-in name.
  return !template_name->empty() ? *template_name : DEFAULT_TEMPLATE;
}

int MimeSection::check_and_block(CONNECTION_T* conn) {
  // Held to the end because entry is still read for its template name after the decision.
  SectionReadGuard guard(*this);
  const Mime* entry = check(conn);
  if (entry == nullptr)
    return 1;
  const HEADER* request = conn->header;
  const char* type = conn->rheader->content_type;
  putlog(LOG_MIMEFILTER, "blocked: mime-type %s from %s%s", text_or(type, "(none)"),
         text_or(request->host, ""), text_or(request->file, ""));
  conn->variables["FILTER"] = "MiMe Filter";
  conn->variables["MIME"] = text_or(type, "(UNKNOWN)");
  const std::string name = block_template(*entry);
  // A block page named but not configured still tells the client that the
  // response was blocked, rather than the connection ending.
  if (template_section != nullptr)
    template_section->answer(name.c_str(), conn, 200, DEFAULT_TEMPLATE);
  conn->logentry.filter_name = "mime-filter";
  conn->logentry.filtering_reason = text_or(type, "(none)");
  return 0;
}

int MimeSection::check_show(CONNECTION_T* conn) {
  SectionReadGuard guard(*this);
  const Mime* entry = check(conn);
  const std::string title = url_command_page_title(conn, "MIME filter match for ");
  Filebuf page;
  url_command_page_begin(&page, conn, title);
  add(&page,
      "<table width=\"100%\"><tr><td align=\"center\">\n<table class=\"dialog\">\n"
      "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">" +
          title + "</td></tr>\n");
  // The default entry has no item to display, so it gets the same row as a pass.
  if (entry == nullptr || entry->item == nullptr)
    add(&page, "<tr><td colspan=\"2\" align=\"center\">None</td></tr>\n");
  else
    entry->item->display(&page, 0);
  add(&page, "</table>\n</td></tr></table>\n</body></html>\n");
  interface_send_response(conn, &page);
  return 0;
}
