#include "policy/keywords.h"

#include <algorithm>
#include <climits>
#include <string>

#include "config/processors.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/templates.h"
#include "engine/http/urlcommand.h"
#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "web/interface.h"

KeywordSection* keyword_section = nullptr;

namespace {

constexpr size_t OPT_ENABLED = 0;
constexpr size_t OPT_THRESHOLD = 1;
constexpr size_t OPT_TEMPLATE = 2;
constexpr size_t SUB_KEYWORDS = 0;

constexpr char DEFAULT_TEMPLATE[] = "blocked";

const char* content_type_of(const CONNECTION_T* conn) {
  const HEADER* response = conn->rheader;
  return response != nullptr && response->content_type != nullptr ? response->content_type : "";
}

void add(Filebuf* page, const std::string& text) { page->Add(text.data(), text.size()); }

// The result page of the URL command "score".
void score_show(CONNECTION_T* conn, int score) {
  const std::string title = url_command_page_title(conn, "Keyword score for ");
  Filebuf page;
  url_command_page_begin(&page, conn, title);
  add(&page,
      "<table width=\"100%\"><tr><td align=\"center\">\n<table class=\"bigdialog\">\n"
      "<tr class=\"listhead\"><td align=\"center\">" +
          title + "</td></tr>\n<tr><td align=\"center\">" + std::to_string(score) +
          "</td></tr>\n</table>\n</td></tr></table>\n</body></html>\n");
  interface_send_response(conn, &page);
}

}  // namespace

Keyword::Keyword(const Item& item)
    : enabled(item.fields.at(ENABLED).value),
      comment(item.fields.at(COMMENT).text),
      profiles(item.fields.at(PROFILES).list),
      content_type(item.fields.at(CONTENT_TYPE).text),
      pattern(item.fields.at(PATTERN).text),
      score(item.fields.at(SCORE).value) {}

bool Keyword::applies(const StringList& have, const char* type) const {
  return enabled && profile_find(have, profiles) && content_type.passes(type);
}

bool Keyword::scores(const char* body, size_t length) const {
  return !reads_body() || pattern.matches(body, length);
}

int keyword_score(const std::list<Keyword>& entries, const StringList& profiles,
                  const char* content_type, const char* body, size_t length) {
  // Summed wide and held to the int range: scores come from the
  // configuration, and no choice of them may overflow the sum.
  long long total = 0;
  for (const Keyword& entry : entries)
    if (entry.applies(profiles, content_type) && entry.scores(body, length))
      total = std::clamp<long long>(total + entry.score, INT_MIN, INT_MAX);
  return static_cast<int>(total);
}

KeywordSection::KeywordSection()
    : Section("keywords-filtering", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      threshold(&globals.at(OPT_THRESHOLD).value),
      template_name(&globals.at(OPT_TEMPLATE).text) {
  processors.Add(keyword_respcheck, STAGE_RESPCHECK);
  processors.Add(keyword_buffcheck, STAGE_BUFFCHECK);
  hooks.Add(keyword_prerespmod, HOOK_PRERESPMOD);
}

// The callbacks must not outlive the entries they read.
KeywordSection::~KeywordSection() {
  processors.Remove(keyword_respcheck);
  processors.Remove(keyword_buffcheck);
  hooks.Remove(keyword_prerespmod);
  if (keyword_section == this)
    keyword_section = nullptr;
}

void KeywordSection::update() {
  rules_rebuild(entries, SUB_KEYWORDS);
}

bool KeywordSection::active(const CONNECTION_T* conn) const {
  return *enabled != 0 && (conn->bypass & BYPASS_KEYWORD) == 0;
}

int KeywordSection::check_match(CONNECTION_T* conn) {
  SectionReadGuard guard(*this);
  if (!active(conn))
    return 0;
  const char* type = content_type_of(conn);
  for (const Keyword& entry : entries)
    if (entry.applies(conn->profiles, type) && entry.reads_body())
      return 1;
  return 0;
}

// The body is matched where it lies and over its whole length: a zero byte
// in it neither ends the text nor is added, so nothing is copied and a
// keyword behind binary bytes is still found.
int KeywordSection::check(CONNECTION_T* conn, Filebuf* body) {
  SectionReadGuard guard(*this);
  if (!active(conn))
    return 0;
  const char* data = body != nullptr ? body->data : nullptr;
  const size_t length = body != nullptr ? body->size : 0;
  return keyword_score(entries, conn->profiles, content_type_of(conn), data, length);
}

int KeywordSection::check_and_block(CONNECTION_T* conn, Filebuf* body) {
  const int score = check(conn, body);
  if (score == 0)
    return 0;
  // Taken again: an update since the score was computed may have changed
  // the threshold it is judged against.
  SectionReadGuard guard(*this);
  const int limit = *threshold;
  conn->variables["SCORE"] = std::to_string(score);
  conn->variables["THRESHOLD"] = std::to_string(limit);
  if (score < limit)
    return 0;
  conn->variables["FILTER"] = "KeyWord Filter";
  conn->variables["REASON"] =
      "score: " + std::to_string(score) + " exceeded threshold: " + std::to_string(limit);
  putlog(LOG_KEYWORDFILTER, "blocked: score:%d threshold:%d", score, limit);
  const std::string name = !template_name->empty() ? *template_name : DEFAULT_TEMPLATE;
  // A block page named but not configured still tells the client that the
  // response was blocked, rather than the connection ending.
  if (template_section != nullptr)
    template_section->answer(name.c_str(), conn, 200, DEFAULT_TEMPLATE);
  conn->logentry.filter_name = "keyword-filter";
  conn->logentry.filtering_reason = std::to_string(score);
  return 1;
}

int keyword_buffcheck(CONNECTION_T* conn, Filebuf*) {
  return keyword_section != nullptr ? keyword_section->check_match(conn) : 0;
}

int keyword_respcheck(CONNECTION_T* conn, Filebuf* body) {
  return keyword_section != nullptr ? keyword_section->check_and_block(conn, body) : 0;
}

int keyword_prerespmod(void* connection, void* body) {
  auto* conn = static_cast<CONNECTION_T*>(connection);
  if (conn == nullptr || keyword_section == nullptr ||
      url_command_find(conn->url_command, "score") == nullptr)
    return 0;
  score_show(conn, keyword_section->check(conn, static_cast<Filebuf*>(body)));
  return 1;
}
