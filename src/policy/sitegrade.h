// The site-category section ("siteGrade"): sorts the host of a request
// into categories with scores and adds profiles to, or removes them from,
// the connection, so that the rules of other sections can treat categories
// of sites differently. It blocks nothing itself.
//
// The scores come from DNS: an MX question for "host.SITEGRADE_ZONE"
// answers one record per category of the host, the exchange name being
// the category and the preference its score. Scores are kept in the memory
// cache and the files of SitegradeCache (sitegrade_cache.h).
//
// The section's read lock is held across the DNS question, so a load or a
// web edit waits for running lookups.
#pragma once

#include <list>
#include <string>

#include "config/section.h"
#include "policy/mxwalk.h"
#include "policy/sitegrade_cache.h"
#include "runtime/strings.h"

struct CONNECTION_T;
class Filebuf;

// The zone that answers the categories of a host.
extern const char SITEGRADE_ZONE[];  // "categories.kestrune.invalid"
// Room for a query name and a category's cache key, and for the keys built
// from an answer's exchange names.
constexpr size_t SITEGRADE_NAME_ROOM = 255;
constexpr size_t SITEGRADE_ANSWER_KEY_ROOM = 511;

// A score range of a rule: "lo-hi" split at the last "-", or one number.
// Each bound reads as a signed decimal that stops at its first non-digit
// (no digits: 0), so "-5" means 0 to 5.
struct SitegradeRange {
  explicit SitegradeRange(const std::string& text);
  bool has(int score) const { return lo <= score && score <= hi; }

  int lo = 0;
  int hi = 0;
};

// One rule, built from an entry of subsection 0 by field index.
struct SITEGRADE {
  explicit SITEGRADE(const Item& item);

  int enabled;
  std::string comment;
  int log;               // 1: log this rule's decisions
  StringList profiles;   // empty: the rule also runs in the first pass
  StringList categories;
  std::string range;     // as written; empty makes the rule malformed
  SitegradeRange bounds;  // the range read once, as every check reads it
  StringList add;
  StringList remove;
};

// A category whose name ends in "." names a zone of its own: its question
// is "host.zone", and the host's score in it is the preference of the
// first record that zone answers, cached under that query name.
bool sitegrade_own_zone(const std::string& category);

class SITEGRADE_Section : public Section, public SitegradeCache {
 public:
  // Registers sitegrade_first at stage 7 and sitegrade_second at stage 1.
  SITEGRADE_Section();
  // Rebuilds the rules (only while enabled) and then loads the files once;
  // runs under the write lock held by the section framework.
  void update() override;
  // Leaves both stages: a processor must not outlive the rules it reads.
  ~SITEGRADE_Section() override;

  // Applies the rules of one pass (0: those without a profile list; 1:
  // those whose profile list matches the connection) to the connection's
  // profiles. Holds the read lock throughout, DNS questions included.
  void check_profiles(CONNECTION_T* conn, int pass);

  const int* enabled;            // global option 0
  const std::string* hintsdir;   // global option 1
  std::list<SITEGRADE> rules;

 private:
  // The steps of check_profiles for one rule.
  void rule_check(CONNECTION_T* conn, const char* host, const SITEGRADE& rule);
  // Looks the rule's categories up in the memory cache: true when a cached
  // score in range applied the rule; otherwise `pending` gets the
  // categories the cache does not know.
  bool cached_check(CONNECTION_T* conn, const char* host, const SITEGRADE& rule,
                    const SitegradeRange& range, StringList& pending);
  // Asks the category zone once for the pending categories and caches
  // every record it answers.
  void fixed_zone_check(CONNECTION_T* conn, const char* host, const SITEGRADE& rule,
                        const SitegradeRange& range, const StringList& pending);
  void own_zone_check(CONNECTION_T* conn, const char* host, const SITEGRADE& rule,
                      const SitegradeRange& range, const std::string& category);
  // Offers every record to the memory cache (and the file), as keys of
  // the category zone.
  void answer_cache(const char* host, const SITEGRADE& rule, const MxRecord& record);
  // The MX records of the query name, every one of them cached; none when
  // the look-up failed (logged).
  std::vector<MxRecord> zone_records(const char* host, const SITEGRADE& rule,
                                     const char* query);
  void rule_apply(CONNECTION_T* conn, const SITEGRADE& rule) const;
};

// Built by config among the built-in sections; lives for the whole run.
extern SITEGRADE_Section* sitegrade_section;

// The processors: when the request has a host and is not for the web
// interface, the first and the second pass. Both always return 0: they
// never end their stage.
int sitegrade_first(CONNECTION_T* conn, Filebuf* unused);
int sitegrade_second(CONNECTION_T* conn, Filebuf* unused);
