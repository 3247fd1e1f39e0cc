#include "policy/cookies.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "web/interface.h"

CookieSection* cookie_section = nullptr;

namespace {

constexpr size_t OPT_ENABLED = 0;
constexpr size_t OPT_POLICY = 1;
constexpr size_t SUB_ALLOW = 0;
constexpr size_t SUB_DENY = 1;

// The pieces of a value: separated by runs of ';', each without its
// leading spaces. Empty pieces are left out.
std::vector<std::string_view> pieces_of(std::string_view value) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (at < value.size()) {
    size_t end = value.find(';', at);
    if (end == std::string_view::npos)
      end = value.size();
    std::string_view piece = value.substr(at, end - at);
    while (!piece.empty() && piece.front() == ' ')
      piece.remove_prefix(1);
    if (!piece.empty())
      pieces.push_back(piece);
    at = end + 1;
  }
  return pieces;
}

bool named(std::string_view name, const char* word) {
  return name.size() == strlen(word) && strncasecmp(name.data(), word, name.size()) == 0;
}

// A version that is not a number is 0, one beyond the int range the
// nearest limit.
int version_parse(const std::string& text) {
  long v = strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX)
    return INT_MAX;
  if (v < INT_MIN)
    return INT_MIN;
  return static_cast<int>(v);
}

std::string trailing_blanks_cut(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return std::string(text);
}

struct ExpiryForm {
  const char* format;
  bool four_digit_year;
};

// In the order they are tried. A four-digit form must not take a two-digit
// year as a year of the first century: "09-Jun-21" is 2021, and is left to
// the two-digit form.
constexpr ExpiryForm EXPIRY_FORMS[] = {
    {"%a, %d-%b-%Y %H:%M:%S GMT", true},
    {"%a, %d-%b-%y %H:%M:%S GMT", false},
    {"%a, %d %b %Y %T GMT", true},
};

constexpr int FOUR_DIGIT_YEAR_MIN = 1000 - 1900;  // as struct tm counts years

bool only_blanks(const char* rest) {
  while (*rest == ' ' || *rest == '\t')
    rest++;
  return *rest == '\0';
}

// The time fields of an entry and the members of the bounds they set.
struct TimeBound {
  size_t field;
  unsigned tm_partial::*has;
  int tm_partial::*value;
  int offset;  // subtracted from the configured value
};

constexpr TimeBound TIME_BOUNDS[] = {
    {Cookie::YEARS, &tm_partial::has_year, &tm_partial::year, 1900},
    {Cookie::MONTHS, &tm_partial::has_month, &tm_partial::month, 0},
    {Cookie::DAYS, &tm_partial::has_mday, &tm_partial::mday, 0},
    {Cookie::WEEKDAYS, &tm_partial::has_wday, &tm_partial::wday, 0},
    {Cookie::HOURS, &tm_partial::has_hour, &tm_partial::hour, 0},
    {Cookie::MINUTES, &tm_partial::has_min, &tm_partial::min, 0},
};

// A range counts only when it is switched on in the document.
bool range_set(const Field& f) { return !f.optional || f.active; }

const StringList& profiles_of(const CONNECTION_T* conn) {
  static const StringList none;
  return conn != nullptr ? conn->profiles : none;
}

// ---------------------------------------------------------------------------
// The cookie page

void add(Filebuf* page, const std::string& text) { page->Add(text.data(), text.size()); }

std::string escaped(const std::string& text) {
  char* html = string_to_html(text.c_str(), HTML_BREAK_NEWLINE);
  std::string out(html);
  free(html);
  return out;
}

void row(Filebuf* page, const std::string& name, const std::string& value) {
  add(page, "<tr><td>" + escaped(name) + "</td><td>" + escaped(value) + "</td></tr>\n");
}

// One cookie's table in a cell of its own, followed by an empty row.
void cookie_table(Filebuf* page, const char* head, const CookieHeader& cookie, bool received) {
  add(page, std::string("<tr><td align=\"center\"><table class=\"dialog\">\n"
                        "<tr><td class=\"dialoghead\" colspan=\"2\">") +
                head + "</td></tr>\n");
  if (received) {
    if (cookie.hasexpires)
      row(page, "Expires", cookie_expires_format(cookie.expires));
    if (!cookie.domain.empty())
      row(page, "Domain", cookie.domain);
    if (!cookie.path.empty())
      row(page, "Path", cookie.path);
  }
  for (const auto& [name, value] : cookie.pairs)
    row(page, name, value);
  for (const std::string& flag : cookie.flags)
    row(page, flag, "");
  add(page, "</table></td></tr>\n<tr><td>&nbsp;</td></tr>\n");
}

void cookie_tables(Filebuf* page, const HEADER* header, const char* name, const char* name2,
                   const char* head, bool received) {
  if (header == nullptr)
    return;
  for (const HTTP_HEADER& line : header->headers)
    if (line.name == name || line.name == name2)
      cookie_table(page, head, CookieHeader(line.value), received);
}

}  // namespace

// ---------------------------------------------------------------------------
// CookieHeader

bool cookie_expires_parse(const char* text, struct tm* out) {
  for (const ExpiryForm& form : EXPIRY_FORMS) {
    struct tm t = {};
    const char* rest = strptime(text, form.format, &t);
    if (rest == nullptr || !only_blanks(rest))
      continue;
    if (form.four_digit_year && t.tm_year < FOUR_DIGIT_YEAR_MIN)
      continue;
    *out = t;
    return true;
  }
  return false;
}

std::string cookie_expires_format(const struct tm& expires) {
  char text[64];
  size_t n = strftime(text, sizeof text, COOKIE_DATE_FORMAT, &expires);
  return std::string(text, n);
}

CookieHeader::CookieHeader(const std::string& value) { Parse(value); }

void CookieHeader::Parse(const std::string& value) {
  *this = CookieHeader();
  for (std::string_view piece : pieces_of(value)) {
    if (piece.front() == '$')
      continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      std::string flag = trailing_blanks_cut(piece);
      if (!flag.empty())
        flags.push_back(flag);
      continue;
    }
    std::string_view name = piece.substr(0, eq);
    std::string text(piece.substr(eq + 1));
    // A pair with an empty value stays: "id=" next to "Max-Age=0" is how a
    // server deletes the cookie id, and without it the attribute would be
    // rebuilt as a cookie of its own.
    if (named(name, "version")) {
      version = version_parse(text);
    } else if (named(name, "domain")) {
      domain = text;
    } else if (named(name, "path")) {
      path = text;
    } else if (named(name, "expires") && cookie_expires_parse(text.c_str(), &expires)) {
      hasexpires = true;
    } else {
      if (named(name, "expires"))
        putlog(LOG_WARNING, "failed to parse cookie expiry time: %s", text.c_str());
      pairs.emplace_back(std::string(name), text);
    }
  }
}

std::string CookieHeader::Build() const {
  if (pairs.empty())
    return "";
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty())
      out += "; ";
    out += name + "=" + value;
  }
  for (const std::string& flag : flags)
    out += "; " + flag;
  if (!domain.empty())
    out += "; domain=" + domain;
  if (!path.empty())
    out += "; path=" + path;
  if (hasexpires)
    out += "; expires=" + cookie_expires_format(expires);
  if (version != 0)
    out += "; version=" + std::to_string(version);
  return out;
}

// ---------------------------------------------------------------------------
// Entries

Cookie::Cookie(const Item& item)
    : enabled(item.fields.at(ENABLED).value),
      comment(item.fields.at(COMMENT).text),
      profiles(item.fields.at(PROFILES).list),
      domain(item.fields.at(DOMAIN).text),
      path(item.fields.at(PATH).text),
      direction(item.fields.at(DIRECTION).value),
      rangemode(item.fields.at(RANGEMODE).value) {
  for (const TimeBound& b : TIME_BOUNDS) {
    const Field& range = item.fields.at(b.field);
    if (!range_set(range))
      continue;
    from.*b.has = to.*b.has = 1;
    from.*b.value = range.value - b.offset;
    to.*b.value = range.value2 - b.offset;
    timed = true;
  }
}

bool Cookie::time_matches(const CookieHeader& cookie) const {
  if (!timed)
    return true;
  if (!cookie.hasexpires)
    return false;
  return rangemode != 0 ? in_alltimerange(cookie.expires, from, to)
                        : in_absolutetimerange(cookie.expires, from, to);
}

bool Cookie::matches(int cookie_direction, const StringList& have,
                     const CookieHeader& cookie) const {
  if (!enabled || (direction != COOKIE_BOTH && direction != cookie_direction) ||
      !profile_find(have, profiles))
    return false;
  // A client's cookie carries no domain, path or expiry of its own.
  if (cookie_direction != COOKIE_FROM_SERVER)
    return true;
  return time_matches(cookie) && domain.passes(cookie.domain.c_str()) &&
         path.passes(cookie.path.c_str());
}

// ---------------------------------------------------------------------------
// The section

CookieSection::CookieSection()
    : Section("cookies-filtering", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      policy(&globals.at(OPT_POLICY).value) {}

CookieSection::~CookieSection() {
  if (cookie_section == this)
    cookie_section = nullptr;
}

void CookieSection::update() {
  rules_rebuild(allow_list, SUB_ALLOW);
  rules_rebuild(deny_list, SUB_DENY);
}

bool CookieSection::any_matches(const std::list<Cookie>& list, int direction,
                                const StringList& profiles, const CookieHeader& cookie) {
  for (const Cookie& entry : list)
    if (entry.matches(direction, profiles, cookie))
      return true;
  return false;
}

int CookieSection::judge(int direction, const StringList& profiles,
                         const CookieHeader& cookie) const {
  if (*enabled == 0)
    return 1;
  if (*policy == 0)
    return !any_matches(deny_list, direction, profiles, cookie) ||
                   any_matches(allow_list, direction, profiles, cookie)
               ? 1
               : 0;
  return any_matches(allow_list, direction, profiles, cookie) &&
                 !any_matches(deny_list, direction, profiles, cookie)
             ? 1
             : 0;
}

int CookieSection::check(int direction, const CONNECTION_T* conn,
                         const CookieHeader& cookie) const {
  if (conn != nullptr && (conn->bypass & BYPASS_COOKIE))
    return 1;
  SectionReadGuard guard(*this);
  return judge(direction, profiles_of(conn), cookie);
}

int cookie_header_filter(int direction, CONNECTION_T* conn, const std::string& value,
                         std::string* rebuilt) {
  CookieHeader cookie(value);
  if (cookie_section != nullptr && cookie_section->check(direction, conn, cookie) == 0)
    return 0;
  *rebuilt = cookie.Build();
  return 1;
}

void interface_cookies_show(CONNECTION_T* conn) {
  Filebuf page;
  url_command_page_begin(&page, conn, url_command_page_title(conn, "Cookies for "));
  add(&page, "<table width=\"100%\">\n");
  cookie_tables(&page, conn->header, "Cookie", "Cookie2", "Sent cookie", false);
  cookie_tables(&page, conn->rheader, "Set-Cookie", "Set-Cookie2", "Received cookie", true);
  add(&page, "</table></body></html>\n");
  interface_send_response(conn, &page);
}
