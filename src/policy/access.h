// The access section ("access"): which clients may use the proxy, with
// which rights, and whether they must first prove who they are. Its stage-7
// processor reads Basic credentials, chooses the rule that applies, checks
// the credentials (locally, or through PAM behind the password cache) and
// gives the connection the rule's rights, bypass bits, profiles, web login,
// user text and statistics.
//
// Lock order in authentication: this section's read lock, then
// GLOBAL_T::password_lock, then atomlock. The profile section's read lock
// may be taken under this section's; the general section's only after it
// was released.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "config/fields.h"
#include "config/section.h"
#include "runtime/strings.h"

struct CONNECTION_T;
class Filebuf;
class Item;
class Stats;
struct reg_pattern_t;

// One access rule, built from an entry of the allow or deny list by field
// index, or made as the built-in default rule.
class Access {
 public:
  // Field indices of a rule, as the definition document declares them.
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    LOG = 2,
    TAGS = 3,
    INTERFACES = 4,
    CLIENTS = 5,
    PAM = 6,
    USERNAME = 7,
    PASSWORD = 8,
    RIGHTS = 9,
    BYPASS = 10,
    WEB_USERNAME = 11,
    WEB_PASSWORD = 12,
    PROFILES = 13,
  };

  // The built-in default rule: enabled, logged, no conditions, every right
  // but the web interface (granted only by a configured rule), no bypass
  // bits, no login, no profiles, statistics of its own.
  Access();
  explicit Access(const Item& item);
  // A copy compiles its own user-name pattern and shares the statistics.
  Access(const Access& other);
  Access& operator=(const Access&) = delete;
  ~Access();

  // Whether the credentials must be proven before the rule is applied: a
  // PAM rule, or a rule with both a user name and a password.
  bool requires_auth() const;
  // Whether the rule's user name, once matched, says who the client is: a
  // PAM rule, or a rule with a user name. A rule without one (the default
  // rule among them) verifies nothing about a name a client sends.
  bool verifies_user() const;

  // The tests of a rule, in the order the check applies them.
  bool interface_matches(const CONNECTION_T* conn) const;
  bool address_matches(const CONNECTION_T* conn) const;
  // user and password are both null or both given. `any_user`: a rule with
  // no user name matches whatever credentials come (deny rules).
  bool credentials_match(const char* user, const char* password, bool any_user) const;
  bool matches(const CONNECTION_T* conn, const char* user, const char* password,
               bool any_user) const;

  int enabled = 1;
  std::string comment;
  int log = 1;
  StringList tags;        // kept with the rule; nothing reads them
  StringList interfaces;  // "address:port" or "*:port"
  IpRangeList clients;
  int pam = 0;
  std::string username;   // a pattern for a PAM rule, else the exact name
  std::string password;
  int rights = 0;
  unsigned bypass = 0;
  std::string interface_username;
  std::string interface_password;
  StringList profiles;

  reg_pattern_t* username_re = nullptr;  // compiled from username, or null
  Stats* stats = nullptr;                // shared with copies and connections

 private:
  void compile();
};

// Whether one interface entry ("address:port" or "*:port") names the local
// address and port a client connected to.
bool interface_entry_matches(const std::string& entry, const char* local_address,
                             int local_port);

class AccessSection : public Section {
 public:
  AccessSection();
  // Leaves stage 7: a processor must not outlive the rules it reads.
  ~AccessSection() override;
  // Rebuilds both lists from their entries; runs under the write lock held
  // by the section framework.
  void update() override;

  // The rule that applies, or null when the client is refused. The caller
  // holds the read lock; user and password are both null or both given.
  const Access* check(const CONNECTION_T* conn, const char* user, const char* password) const;
  // Applies a rule to the connection; the caller holds the read lock.
  void setup(CONNECTION_T* conn, const Access* rule) const;
  // The check without credentials: true when a rule admitted the client.
  bool check_and_setup(CONNECTION_T* conn);
  // The check with credentials; the outcome is in the connection (a rule's
  // rights, or AUTH_REQUIRED for a new challenge). Always true.
  bool check_and_setup(CONNECTION_T* conn, char* user, char* password);

  // Logs the text of a PAM result code; for the codes that say the
  // credentials are wrong, records the key as refused in the password cache.
  static void display_pam_msg(int code, const char* key);

  const int* policy;  // global option 0
  std::list<Access> allow_list;
  std::list<Access> deny_list;
  Access default_rule;

 private:
  const Access* scan(const std::list<Access>& list, const CONNECTION_T* conn, const char* user,
                     const char* password, bool any_user) const;
};

extern AccessSection* access_section;

// The stage-7 processor: 1 when it answered the request (a response header
// is in CONNECTION_T::rheader, its body in CONNECTION_T::postbody), 0 to go
// on. The buffer is not used.
int access_auth(CONNECTION_T* conn, Filebuf* unused);

// The password cache as the access section uses it, each under
// GLOBAL_T::password_lock. check_password_cache gives PASSWORD_ACCEPTED,
// PASSWORD_REFUSED or PASSWORD_UNKNOWN (also when there is no table); it
// does not look at an entry's age.
int check_password_cache(const char* key);
void update_password_cache(const char* key, int result);
// Timer callback: drops entries older than password_cachexpire seconds.
void password_cache_clean(void* unused);

// What the value of an Authorization or Proxy-Authorization header holds:
// the text after its first blank is base64 of "user:password" (the scheme
// word is not examined).
enum class CredentialsParse {
  NONE,       // no credentials: no blank, not base64, too long, or no ':'
  GIVEN,      // user and password set
  MALFORMED,  // decoded, but holding a control character: refused with 400
};
CredentialsParse credentials_parse(const char* value, std::string& user, std::string& password);

// The text display_pam_msg logs for a PAM code ("" for an unknown one).
std::string pam_message(int code);
// Whether display_pam_msg records the key of this code as refused.
bool pam_code_cached(int code);
