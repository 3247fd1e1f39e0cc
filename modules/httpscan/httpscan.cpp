/*
 * Asks a scanning daemon over local HTTP about buffered response bodies and turns its XML answer
 * into a pass or a block. The buffer check asks for the body when a rule applies; the response
 * check then looks the rule up again, saves the body, queries the daemon, parses the answer, and
 * marks the cache object clean or sends the block page. Both hooks reach the rules through one
 * global section pointer, which the load function sets and the destructor clears. Page and query
 * are copied under the read lock, so that the lock is not held during the file and network work.
 */
#include "httpscan/httpscan.h"

#include <strings.h>

#include <memory>

#include "common/scanner.h"
#include "config/definition.h"
#include "config/processors.h"
#include "engine/core/connection.h"
#include "engine/http/fetch.h"
#include "engine/http/templates.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/regexp.h"
#include "runtime/url.h"
#include "runtime/variables.h"

HttpscanSection* httpscan_section = nullptr;

namespace {

constexpr size_t OPT_ENABLED = 0;
constexpr size_t OPT_TEMPLATE = 1;
constexpr size_t SUB_RULES = 0;

constexpr int BLOCK_STATUS = 202;
constexpr char SCANNER_NAME[] = "Httpscan";
constexpr char FILTER_NAME[] = "httpscan";
// A document-type declaration with an internal subset: the daemon's answer
// is read as plain elements, never with entities of its own.
constexpr char DOCTYPE_PATTERN[] = "<!DOCTYPE[^\\]]*\\]>";

struct OptionWord {
  int bit;
  const char* word;
};

// The words after the archive depth, in the order they are sent.
const OptionWord OPTION_WORDS[] = {
    {HTTPSCAN_PACKED, "-packed%20"},   {HTTPSCAN_AI, "-ai%20"},
    {HTTPSCAN_NOHEUR, "-noheur%20"},   {HTTPSCAN_NOMACRO, "-nomacro%20"},
    {HTTPSCAN_ONLYMACRO, "-onlymacro%20"},
};

// These deleters let unique_ptr hand each object back to its own free function on every path out.
struct UrlFree {
  void operator()(URL* url) const { url_free(url); }
};
struct ResponseFree {
  void operator()(HTTPRESPONSE* response) const { httpresponse_free(response); }
};
struct RegexFree {
  void operator()(regex_sub_t* regex) const { reg_sub_free(regex); }
};
using Response = std::unique_ptr<HTTPRESPONSE, ResponseFree>;

std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  // A text of blanks alone has no first or last character to measure from, so it leaves here. In "
  // infected\n" the first letter is at 2 and the last at 9, which keeps 9 - 2 + 1 = 8 characters.
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The text of an element's first child, when that child is a text.
const char* element_text(const TiXmlElement* element) {
  // An element without children gives null just as a missing one does, so callers need a single
  // test.
  if (element == nullptr || element->FirstChild() == nullptr)
    return nullptr;
  const TiXmlText* text = element->FirstChild()->ToText();
  return text != nullptr ? text->Value() : nullptr;
}

// The document as it is parsed: up to its first NUL, with every
// document-type declaration that has an internal subset removed.
std::string answer_prepare(std::string_view body) {
  Filebuf buffer;
  buffer.Add(body.data(), body.size());
  buffer.Add("", 1);
  std::unique_ptr<regex_sub_t, RegexFree> doctype(
      reg_sub_compile(DOCTYPE_PATTERN, REG_SUB_CASELESS));
  if (doctype != nullptr) {
    VariableMap none;
    reg_replace(&buffer, doctype.get(), nullptr, none);
  }
  const std::string_view text(buffer.data, buffer.size);
  return std::string(text.substr(0, text.find('\0')));
}

// Asks the daemon on each port in turn; the first answer counts.
Response daemon_ask(const std::string& path, const std::string& query) {
  const std::string target = httpscan_path_encode(path) + query;
  for (int port = HTTPSCAN_PORT_FIRST; port <= HTTPSCAN_PORT_LAST; port++) {
    const std::string text = "http://127.0.0.1:" + std::to_string(port) + target;
    std::unique_ptr<URL, UrlFree> url(url_parse(text.c_str()));
    // The URLs differ only in the port, so one that cannot be parsed ends the search instead of
    // moving on.
    if (url == nullptr)
      return nullptr;
    Response response(http_fetch(url.get(), nullptr));
    if (response != nullptr)
      return response;
  }
  return nullptr;
}

// What a block sets and sends; always 1, the response is blocked even when
// no client is left to see the page.
int block(CONNECTION_T* conn, const HttpscanVerdict& verdict, const std::string& page) {
  if (verdict.named) {
    conn->variables["VIRUSNAME"] = verdict.name;
    putlog(LOG_ANTIVIRUS, "detected %s virus with Httpscan", verdict.name.c_str());
    conn->logentry.filtering_reason = verdict.name;
  } else if (!verdict.detected) {
    putlog(LOG_ANTIVIRUS, "detected unknown virus with Httpscan");
    conn->logentry.filtering_reason = "unknown";
  }
  // The variables and log fields are filled in before the template is answered with this same
  // connection.
  conn->variables["AVSCANNER"] = SCANNER_NAME;
  conn->logentry.filter_name = FILTER_NAME;
  if (template_section != nullptr)
    template_section->answer(page.c_str(), conn, BLOCK_STATUS);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules and texts

Httpscan::Httpscan(const Item& item) {
  const FieldVector& f = item.fields;
  enabled = f.at(ENABLED).value;
  comment = f.at(COMMENT).text;
  profiles = f.at(PROFILES).list;
  templ = f.at(TEMPLATE).text;
  archive_depth = f.at(ARCHIVE_DEPTH).value;
  options = f.at(OPTIONS).value;
}

// Options 0x5 (archive and AI) with depth 3 give "?-archive=3%20-ai%20-remote-dtd%20". The archive
// word is built apart from the table because it carries a number.
std::string httpscan_query(int options, int archive_depth) {
  std::string query = "?";
  if (options & HTTPSCAN_ARCHIVE)
    query += "-archive=" + std::to_string(archive_depth) + "%20";
  for (const OptionWord& option : OPTION_WORDS)
    if (options & option.bit)
      query += option.word;
  return query + "-remote-dtd%20";
}

std::string httpscan_path_encode(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  // Bytes are taken as unsigned so that the shift below gives an index from 0 to 15: a space
  // becomes "%20", the byte 0xE9 "%E9".
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '~';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xf];
    }
  }
  return encoded;
}

HttpscanVerdict httpscan_answer_parse(std::string_view body) {
  HttpscanVerdict verdict;
  std::string error;
  std::unique_ptr<TiXmlDocument> doc = xml_parse(answer_prepare(body), error);
  const TiXmlElement* results =
      doc != nullptr ? doc->FirstChildElement("httpscan-results") : nullptr;
  const char* summary =
      results != nullptr ? element_text(results->FirstChildElement("summary")) : nullptr;
  // The verdict starts as FAILED, so a break anywhere in the chain, from an unparsable document to
  // a summary without text, is reported as a failed scan.
  if (summary == nullptr)
    return verdict;
  // Blanks around a text are layout: the library keeps them.
  if (strcasecmp(std::string(trimmed(summary)).c_str(), "infected") != 0) {
    verdict.kind = HttpscanVerdict::CLEAN;
    return verdict;
  }
  verdict.kind = HttpscanVerdict::INFECTED;
  const TiXmlElement* detected = results->FirstChildElement("detected");
  verdict.detected = detected != nullptr;
  const char* name =
      detected != nullptr ? element_text(detected->FirstChildElement("name")) : nullptr;
  if (name != nullptr) {
    verdict.named = true;
    verdict.name = scanner_text_clean(trimmed(name));
  }
  return verdict;
}

// ---------------------------------------------------------------------------
// The section

HttpscanSection::HttpscanSection()
    : Section("httpscan", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      block_template(&globals.at(OPT_TEMPLATE).text) {
  processors.Add(httpscan_respcheck, STAGE_RESPCHECK);
  processors.Add(httpscan_buffcheck, STAGE_BUFFCHECK);
}

HttpscanSection::~HttpscanSection() {
  processors.Remove(httpscan_respcheck);
  processors.Remove(httpscan_buffcheck);
  // The pointer is cleared only when it still names this object, so destroying another section
  // leaves the current one in use.
  if (httpscan_section == this)
    httpscan_section = nullptr;
}

void HttpscanSection::update() {
  rules_rebuild(rules, SUB_RULES);
}

// The rule returned belongs to the list that update() rebuilds, so it must not be used once the
// read lock is released.
const Httpscan* HttpscanSection::find(const CONNECTION_T* conn) const {
  return scanner_rule_find(*enabled, conn, rules);
}

bool HttpscanSection::check_match(const CONNECTION_T* conn) const {
  return scanner_check_match(*this, conn);
}

int HttpscanSection::check_and_block(CONNECTION_T* conn, Filebuf* body) const {
  // The body was scanned when it was stored.
  if (scanner_cached_clean(conn))
    return 0;
  std::string page;
  std::string query;
  {
    // The rules may have changed since the body was buffered, so the match is made again. Only
    // copies leave this scope; a rule pointer kept longer could dangle.
    SectionReadGuard guard(*this);
    const Httpscan* rule = find(conn);
    if (rule == nullptr)
      return 0;
    page = scanner_template(rule->templ, *block_template);
    query = httpscan_query(rule->options, rule->archive_depth);
  }
  ScanFile file(body);
  if (!file.ok())
    return 0;
  Response response = daemon_ask(file.path(), query);
  // By now the daemon has answered or no port gave a response, so the body need not stay on disk
  // while the answer is parsed.
  file.remove();
  if (response == nullptr) {
    putlog(LOG_ANTIVIRUS, "connection to Httpscan daemon scanner failed");
    return 0;
  }
  const Filebuf* answer = response->body;
  // A missing body is parsed as an empty text, which has no results element and so ends as FAILED.
  const HttpscanVerdict verdict = httpscan_answer_parse(
      answer != nullptr ? std::string_view(answer->data, answer->size) : std::string_view());
  // The verdict owns its strings, so the response that "answer" points into can be freed here.
  response.reset();
  switch (verdict.kind) {
    case HttpscanVerdict::FAILED:
      putlog(LOG_ANTIVIRUS, "error parsing Httpscan result XML");
      return 0;
    case HttpscanVerdict::CLEAN:
      putlog(LOG_ANTIVIRUS, "no viruses detected by Httpscan");
      scanner_clean_mark(conn);
      return 0;
    case HttpscanVerdict::INFECTED:
      break;
  }
  return block(conn, verdict, page);
}

// Returns 1 to have the body buffered; with no section loaded it asks for nothing.
int httpscan_buffcheck(CONNECTION_T* conn, Filebuf* /*unused*/) {
  return httpscan_section != nullptr && httpscan_section->check_match(conn) ? 1 : 0;
}

int httpscan_respcheck(CONNECTION_T* conn, Filebuf* body) {
  return httpscan_section != nullptr ? httpscan_section->check_and_block(conn, body) : 0;
}

extern "C" bool httpscan_load() {
  putlog(LOG_MODULE, "initializing httpscan module");
  httpscan_section = new HttpscanSection();
  return true;
}
