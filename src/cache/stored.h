// What the cache keeps of a response header and of the request it
// answered: the stored header block (the hop-by-hop lines left out, the
// request values that its Vary names added), the facts the freshness test
// reads from it, read once when the header is parsed, and the Vary match
// of a later request against those values.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

struct HEADER;

// A date that is not a valid HTTP-date counts as long past: the response
// is then stale rather than fresh on a guess.
constexpr time_t DATE_UNPARSEABLE = 1;

// What the freshness test needs of a stored response header.
struct StoredFacts {
  time_t expires = 0;       // Expires; DATE_UNPARSEABLE when invalid or on several lines
  time_t lastmodified = 0;  // Last-Modified; DATE_UNPARSEABLE when invalid
  int64_t max_age = -1;     // the last max-age directive; -1 none
  int64_t s_maxage = -1;    // the last s-maxage directive; -1 none
  int64_t age = 0;          // the received Age, seconds
  bool must_revalidate = false;
  bool proxy_revalidate = false;
  bool no_cache = false;  // "no-cache" or "no-store"
  // Vary: the response depends on request fields. Their values in the
  // request that was stored are `vary_record` (never empty when kept); an
  // object stored by a build that kept no record has `varies` without one
  // and matches no request.
  bool varies = false;
  bool vary_any = false;  // "Vary: *": matches no request
  std::string vary_record;
};

// Reads the facts of a stored header (null: none). Logs the Part's debug
// lines for Expires, Last-Modified and Cache-Control.
StoredFacts stored_facts_read(const HEADER* stored);

// The header block the cache keeps for `response`, which answered
// `request`: the status line and every line but the hop-by-hop ones, plus
// the record of the request values that its Vary names. False when the
// response must not be kept at all ("Vary: *", or a Vary without the
// request it names values of).
bool stored_header_text(const HEADER* response, const HEADER* request, std::string* out);

// The stored header block after a 304 revalidated it (RFC 9111 section
// 4.3.4): the 304's fields replace the stored ones of the same names, all
// but the framing and hop-by-hop ones; the stored Age goes, since the
// response is as old as the 304 says, and the Vary record stays.
std::string stored_header_updated(const HEADER* stored, const HEADER* fresh);

// Whether a request may be answered with an object of these facts: true
// without Vary; with Vary, only when every field it names has the value
// (white space around it aside) that the stored request had, a field
// absent in both counting as the same.
bool vary_matches(const StoredFacts& facts, const HEADER* request);

// Cache-Control directives, compared without regard to case: the bare
// directive `name`, or one of the form `prefix` ("max-age=") followed by
// its argument.
bool directive_is(std::string_view directive, std::string_view name);
bool directive_arg(std::string_view directive, std::string_view prefix, std::string_view* arg);
// Leading decimal digits after an optional sign (when allowed), as far as
// they go; the value saturates instead of wrapping.
int64_t directive_number(std::string_view s, bool sign_allowed);
