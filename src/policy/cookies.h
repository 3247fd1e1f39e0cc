// Cookies: the parsing and building of Cookie and Set-Cookie values
// (CookieHeader, also used by the web interface for its login cookie), and
// the cookie filter ("cookies-filtering"), which decides cookie by cookie
// whether a cookie that a server sets or a client sends may pass. The
// filter joins no stage: the header writer hands it every cookie line of a
// block it writes, and writes the cookie rebuilt or drops the line. The
// URL command "cookies" shows the cookies of a request and its response.
#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "config/section.h"
#include "runtime/regexp.h"
#include "runtime/strings.h"

struct CONNECTION_T;

// One parsed Cookie or Set-Cookie value.
class CookieHeader {
 public:
  // An empty cookie: no pairs, no attributes, version 0, no expiry.
  CookieHeader() = default;
  explicit CookieHeader(const std::string& value);

  // Replaces the cookie by the one `value` holds. Pieces are separated by
  // runs of ';' and read after their leading spaces: a piece beginning with
  // '$' is skipped; "version", "domain", "path" and "expires" (any case)
  // fill their members; any other "name=value" is a pair, and a piece
  // without '=' (Secure, HttpOnly, Partitioned) an attribute without a
  // value. An expiry that does not read as a date is logged and kept as a
  // pair, so that the rebuilt cookie still carries it.
  void Parse(const std::string& value);
  // The cookie as header text: the pairs joined by "; ", then the
  // attributes without a value, then "; domain=", "; path=", "; expires="
  // (dash form) and "; version=" where set. "" for a cookie without pairs.
  std::string Build() const;

  bool hasexpires = false;  // expires holds a parsed expiry
  int version = 0;
  // In header order; also SameSite, Max-Age, any attribute not named above
  // and an expiry that did not parse.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> flags;  // attributes without a value, in order
  std::string domain;
  std::string path;
  struct tm expires = {};  // as written, no time-zone conversion
};

// Reads a cookie expiry in one of the forms servers write: "%a, %d-%b-%Y
// %H:%M:%S GMT", the same with a two-digit year, or "%a, %d %b %Y %T GMT".
// Only white space may follow. False, with *out unchanged, for anything
// else.
bool cookie_expires_parse(const char* text, struct tm* out);
// The expiry in the form cookies are written with.
std::string cookie_expires_format(const struct tm& expires);

// Directions of a cookie, and of the entries that judge it.
enum : int {
  COOKIE_FROM_SERVER = 0,  // a Set-Cookie line of a response
  COOKIE_FROM_CLIENT = 1,  // a Cookie line of a request
  COOKIE_BOTH = 2,         // entries only
};

// One entry of the allow or deny list, built from an Item by field index.
class Cookie {
 public:
  // Field indices, as the definition document declares them.
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    YEARS = 3,
    MONTHS = 4,
    DAYS = 5,
    WEEKDAYS = 6,
    HOURS = 7,
    MINUTES = 8,
    DOMAIN = 9,
    PATH = 10,
    DIRECTION = 11,
    RANGEMODE = 12,
  };

  explicit Cookie(const Item& item);

  // Enabled, of the cookie's direction (or both) and for these profiles; a
  // cookie from a server must also lie in the time range and match the
  // domain and path patterns the entry has.
  bool matches(int direction, const StringList& profiles, const CookieHeader& cookie) const;
  // The expiry lies in the entry's time range. An entry without a time
  // field takes every cookie; one with a time field takes none that has no
  // expiry, since such a cookie lies in no range.
  bool time_matches(const CookieHeader& cookie) const;

  int enabled;
  std::string comment;
  StringList profiles;
  tm_partial from = {};
  tm_partial to = {};
  bool timed = false;  // some time field is switched on
  RulePattern domain;
  RulePattern path;
  int direction;
  int rangemode;  // non-zero: each field on its own; 0: one span
};

class CookieSection : public Section {
 public:
  CookieSection();
  ~CookieSection() override;
  // Rebuilds both lists from their entries; runs under the write lock held
  // by the section framework.
  void update() override;

  // 1: the cookie passes; 0: it is dropped. Direction COOKIE_FROM_SERVER or
  // COOKIE_FROM_CLIENT; conn may be null (no profiles, no bypass). Takes
  // the read lock for the one decision.
  int check(int direction, const CONNECTION_T* conn, const CookieHeader& cookie) const;
  // The same with the lock held and the bypass bits already looked at.
  int judge(int direction, const StringList& profiles, const CookieHeader& cookie) const;

  const int* enabled;  // global option 0
  const int* policy;   // global option 1
  std::list<Cookie> allow_list;
  std::list<Cookie> deny_list;

 private:
  static bool any_matches(const std::list<Cookie>& list, int direction,
                          const StringList& profiles, const CookieHeader& cookie);
};

// Built by config among the built-in sections; live for the whole run.
extern CookieSection* cookie_section;

// The header writer's cookie hook: judges one cookie line's value and, when
// it passes, stores the cookie rebuilt (or "" when it has no pairs).
int cookie_header_filter(int direction, CONNECTION_T* conn, const std::string& value,
                         std::string* rebuilt);

// The page of the URL command "cookies": the cookies the client sent and
// those the server set, sent in place of the response.
void interface_cookies_show(CONNECTION_T* conn);
