// Profiles: the names a connection carries, the test that decides whether a
// rule's profile list applies to them, and the "profiles" section whose
// rules add names to and remove names from a connection as its request and
// response become known.
#pragma once

#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "config/section.h"
#include "runtime/strings.h"

struct reg_pattern_t;

// Whether a rule with the profile list `want` applies to a connection whose
// profiles are `have`. An empty `want` applies to everyone; otherwise the
// first entry of `want` whose name (a leading '!' negates) is in `have`
// decides; when none is, a list holding a negated entry applies and a list
// of plain names does not. Takes no lock: the caller holds its own
// section's read lock and the connection's list belongs to its worker.
bool profile_find(const StringList& have, const StringList& want);

// What a profile rule is tested against: the request and response as far
// as they are known, the connection's URL commands, this proxy's host name
// and the local time.
struct ProfileFacts {
  const StringList* profiles = nullptr;
  int port = 0;
  const char* scheme = nullptr;
  const char* host = nullptr;
  const char* path = nullptr;
  const char* request_raw = nullptr;
  bool has_response = false;
  const char* content_type = nullptr;
  const char* response_raw = nullptr;
  std::vector<const char*> url_commands;  // the names of the URL commands
  std::string proxy_host;
  struct tm now = {};
};

// One rule of the profiles section, built from an entry by field index.
// It owns its compiled patterns: a copy compiles the texts again.
class Profile {
 public:
  explicit Profile(const Item& item);
  Profile(const Profile& other);
  Profile& operator=(const Profile&) = delete;
  ~Profile();

  // Every condition of the rule holds for these facts.
  bool matches(const ProfileFacts& facts) const;

  int enabled = 0;
  std::string comment;
  int log = 0;
  StringList required;
  std::string scheme, host, path, content_type;
  PortRangeList ports;
  StringList url_commands;
  std::string proxy_host, request_header, response_header;
  tm_partial from = {};
  tm_partial to = {};
  int time_mode = 0;  // non-zero: each field on its own; 0: one span
  StringList add, remove;

 private:
  void compile();
  void release();
  bool time_matches(const struct tm& now) const;

  reg_pattern_t* scheme_re = nullptr;
  reg_pattern_t* host_re = nullptr;
  reg_pattern_t* path_re = nullptr;
  reg_pattern_t* content_type_re = nullptr;
  reg_pattern_t* proxy_host_re = nullptr;
  reg_pattern_t* request_header_re = nullptr;
  reg_pattern_t* response_header_re = nullptr;
};

class ProfileSection : public Section {
 public:
  ProfileSection();
  // Rebuilds the rules from the first subsection, in entry order; runs
  // under the write lock held by the section framework.
  void update() override;

  // apply() under this section's read lock.
  std::string apply_guarded(const ProfileFacts& facts, StringList& profiles);
  // The same on given facts and list, without the log entry; the caller
  // holds the read lock. Returns the list joined by "," (empty when the
  // list is empty).
  std::string apply(const ProfileFacts& facts, StringList& profiles) const;

  std::list<Profile> rules;
};

// Built by config among the built-in sections; live for the whole run.
extern ProfileSection* profile_section;
