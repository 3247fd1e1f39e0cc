#include "policy/access.h"

#include <cstdlib>
#include <cstring>

#include "config/processors.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/http/request_profiles.h"
#include "engine/http/templates.h"
#include "policy/pam.h"
#include "policy/password_cache.h"
#include "runtime/accesslog.h"
#include "runtime/base64.h"
#include "runtime/compat.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/regexp.h"
#include "runtime/stats.h"

AccessSection* access_section = nullptr;

namespace {

constexpr size_t OPT_POLICY = 0;
constexpr size_t SUB_ALLOW = 0;
constexpr size_t SUB_DENY = 1;

// Limits of the texts built from a request.
constexpr size_t CREDENTIALS_MAX = 8191;
constexpr size_t USER_TEXT_MAX = 511;
constexpr size_t INTERFACE_ENTRY_MAX = 2047;
constexpr size_t INTERFACE_ADDRESS_MAX = 15;

// The client as texts name it: its X-Forwarded-For value when the request
// has one (cleaned, since the client chose it), else its address. Only a
// name: access is never decided by it.
std::string client_name(const CONNECTION_T* conn) {
  const HEADER* header = conn->header;
  if (header != nullptr && header->x_forwarded_for != nullptr &&
      header->x_forwarded_for[0] != '\0')
    return log_client_clean(header->x_forwarded_for);
  return conn->ip != nullptr ? conn->ip : "";
}

const char* client_address(const CONNECTION_T* conn) {
  return conn->ip != nullptr ? conn->ip : "";
}

// CONNECTION_T::user becomes "name@client" (the old text is freed).
void user_text_set(CONNECTION_T* conn, const char* name) {
  std::string text = std::string(name) + "@" + client_name(conn);
  if (text.size() > USER_TEXT_MAX)
    text.resize(USER_TEXT_MAX);
  free(conn->user);
  conn->user = xstrdup(text.c_str());
}

// The answer a processor leaves for process_request: the response record in
// rheader and the page (possibly empty) in postbody.
void answer_set(CONNECTION_T* conn, HEADER* response, Filebuf* page) {
  http_header_free(conn->rheader);
  conn->rheader = response;
  if (conn->postbody == nullptr)
    conn->postbody = new Filebuf();
  // Swap with null empties the buffer: a challenge must not echo back the
  // body the client sent with its request.
  conn->postbody->Swap(page);
  delete page;
}

HEADER* response_new(int code) {
  HEADER* response = header_new();
  response->type = HEADER_TYPE_RESPONSE;
  response->code = code;
  return response;
}

// A template page as the answer; `fallback` when the template sets no status.
void page_answer(CONNECTION_T* conn, const char* name, int fallback) {
  int status = -1;
  Filebuf* page =
      template_section != nullptr ? template_section->get(conn, name, &status) : nullptr;
  HEADER* response = response_new(status != -1 ? status : fallback);
  // The page's type stays with its buffer when the bytes move to postbody.
  if (page != nullptr && page->mime != nullptr)
    response->content_type = xstrdup(page->mime);
  answer_set(conn, response, page);
}

// The demand for credentials: 401 with WWW-Authenticate for an origin-form
// request, 407 with Proxy-Authenticate for every other one.
void challenge_answer(CONNECTION_T* conn) {
  const bool origin = conn->header->type == HEADER_TYPE_ORIGIN;
  HEADER* response = response_new(origin ? 401 : 407);
  response->content_length = 0;
  response->flags |= HEADER_FLAG_LENGTH;
  // Read only now: the general section's lock is never taken under ours.
  const std::string realm =
      "Basic realm=\"" + (general_section != nullptr ? general_section->hostname_get() : "") +
      "\"";
  char*& field = origin ? response->www_authenticate : response->proxy_authenticate;
  field = xstrdup(realm.c_str());
  answer_set(conn, response, nullptr);
}

struct PamMessage {
  const char* text;
  bool cached;  // the credentials are wrong: remember the refusal
};

// Texts by Linux-PAM code, from 1; each takes the code as its one argument.
const PamMessage PAM_MESSAGES[] = {
    {"[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module", false},
    {"[pam: %d: PAM_SYMBOL_ERR] Symbol not found", false},
    {"[pam: %d: PAM_SERVICE_ERR] Error in service module", false},
    {"[pam: %d: PAM_SYSTEM_ERR] System error", false},
    {"[pam: %d: PAM_BUF_ERR] Memory buffer error", false},
    {"[pam: %d: PAM_PERM_DENIED] Permission denied", true},
    {"[pam: %d: PAM_AUTH_ERR] Authentication failure", true},
    {"[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient "
     "credentials",
     false},
    {"[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve "
     "authentication information",
     false},
    {"[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module", true},
    {"[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has "
     "been reached. No further retries should be attempted",
     true},
    {"[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally "
     "returned if the machine security policies require that the password should be changed "
     "beccause the password is NULL or it has aged",
     true},
    {"[pam: %d: PAM_ACCT_EXPIRED] User account has expired", false},
    {"[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session", false},
    {"[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user "
     "credentials unavailable",
     false},
    {"[pam: %d: PAM_CRED_EXPIRED] User credentials expired", false},
    {"[pam: %d: PAM_CRED_ERR] Failure setting user credentials", false},
    {"[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present", false},
    {"[pam: %d: PAM_CONV_ERR] Conversation error", false},
    {"[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error", false},
    {"[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered", false},
    {"[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy", false},
    {"[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled", false},
    {"[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service", false},
    {"[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control "
     "flag is required, optional, or sufficient",
     false},
    {"[pam: %d: PAM_ABORT] Critical error (?module fail now request) ", false},
    {"[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired", false},
    {"[pam: %d: PAM_MODULE_UNKNOWN] module is not known", false},
    {"[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()", false},
    {"[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available "
     "yet",
     false},
    {"[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication "
     "stack. Before calling again, verify that conversation is completed",
     false},
    {"[pam: %d: _PAM_RETURN_VALUES] this is the number of return values", false},
};

const PamMessage* pam_message_find(int code) {
  constexpr int count = static_cast<int>(sizeof PAM_MESSAGES / sizeof PAM_MESSAGES[0]);
  return code >= 1 && code <= count ? &PAM_MESSAGES[code - 1] : nullptr;
}

// What became of credentials that a request carried.
enum AuthOutcome {
  APPLIED,           // a rule accepted them and is applied
  REFUSED_BY_CACHE,  // refused earlier by PAM: no rule, no new challenge
  REFUSED_BY_PAM,    // a new challenge
  AS_ANONYMOUS,      // no rule accepts them: checked as without credentials
  UNKNOWN_ORIGIN,    // the same for an origin-form request: a new challenge
};

// The credentials of a PAM rule, through the password cache unless it is
// switched off. Runs under the access section's read lock.
AuthOutcome pam_check(const CONNECTION_T* conn, const char* user, const char* pass,
                      const char* key) {
  const int cached = authflag == 1 ? PASSWORD_UNKNOWN : check_password_cache(key);
  if (cached == PASSWORD_REFUSED)
    return REFUSED_BY_CACHE;
  if (cached == PASSWORD_ACCEPTED)
    return APPLIED;
  const int code = auth_pam(user, pass);
  if (code != PAM_SUCCESS) {
    AccessSection::display_pam_msg(code, key);
    putlog(LOG_SECURITY, "PAM authentication failed for %s@%s", user, client_address(conn));
    return REFUSED_BY_PAM;
  }
  putlog(LOG_SECURITY, "PAM authentication succeeded for %s", user);
  update_password_cache(key, PASSWORD_ACCEPTED);
  return APPLIED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Access

Access::Access() : stats(userstats_init()) {
  // Every right but the web interface: that is granted only by a rule an
  // administrator wrote (the default configuration gives it to loopback).
  rights = static_cast<int>(0xffffffffu & ~static_cast<unsigned>(ACCESS_INTERFACE));
}

Access::Access(const Item& item) : stats(userstats_init()) {
  const FieldVector& f = item.fields;
  enabled = f.at(ENABLED).value;
  comment = f.at(COMMENT).text;
  log = f.at(LOG).value;
  tags = f.at(TAGS).list;
  interfaces = f.at(INTERFACES).list;
  clients = f.at(CLIENTS).iprange;
  pam = f.at(PAM).value;
  username = f.at(USERNAME).text;
  password = f.at(PASSWORD).text;
  rights = f.at(RIGHTS).value;
  bypass = static_cast<unsigned>(f.at(BYPASS).value);
  interface_username = f.at(WEB_USERNAME).text;
  interface_password = f.at(WEB_PASSWORD).text;
  profiles = f.at(PROFILES).list;
  compile();
}

Access::Access(const Access& other)
    : enabled(other.enabled),
      comment(other.comment),
      log(other.log),
      tags(other.tags),
      interfaces(other.interfaces),
      clients(other.clients),
      pam(other.pam),
      username(other.username),
      password(other.password),
      rights(other.rights),
      bypass(other.bypass),
      interface_username(other.interface_username),
      interface_password(other.interface_password),
      profiles(other.profiles),
      stats(stats_ref(other.stats)) {
  compile();
}

Access::~Access() {
  if (username_re != nullptr)
    reg_free(username_re);
  stats_unref(stats);
}

void Access::compile() {
  // A pattern that does not compile is logged by reg_compile and leaves
  // the rule without one.
  username_re = username.empty() ? nullptr : reg_compile(username.c_str(), REG_FLAG_ICASE);
}

bool Access::requires_auth() const {
  return pam == 1 || (!username.empty() && !password.empty());
}

bool Access::verifies_user() const { return pam == 1 || !username.empty(); }

bool interface_entry_matches(const std::string& entry, const char* local_address,
                             int local_port) {
  if (entry.size() > INTERFACE_ENTRY_MAX)
    return false;
  const size_t colon = entry.find(':');
  if (colon == std::string::npos || colon > INTERFACE_ADDRESS_MAX)
    return false;
  int port;
  try {
    port = string_to_int(entry.substr(colon + 1));
  } catch (const ConfigError&) {
    return false;
  }
  if (port != local_port)
    return false;
  const std::string address = entry.substr(0, colon);
  return address == "*" || (local_address != nullptr && address == local_address);
}

bool Access::interface_matches(const CONNECTION_T* conn) const {
  if (interfaces.empty())
    return true;
  for (const std::string& entry : interfaces)
    if (interface_entry_matches(entry, conn->interface, conn->port))
      return true;
  return false;
}

bool Access::address_matches(const CONNECTION_T* conn) const {
  // Only the address that connected counts: an X-Forwarded-For value is
  // written by the client and would let it pick its own rule.
  if (clients.empty())
    return true;
  if (conn->ip == nullptr)
    return false;
  try {
    return clients.has(conn->ip);
  } catch (const ConfigError&) {
    return false;
  }
}

bool Access::credentials_match(const char* user, const char* pass, bool any_user) const {
  if (pam == 1)
    return user == nullptr || username_re == nullptr || reg_exec(username_re, user) == 0;
  if (username.empty())
    return user == nullptr || any_user;
  if (user == nullptr)
    return true;
  return username == user && (password.empty() || password == pass);
}

bool Access::matches(const CONNECTION_T* conn, const char* user, const char* pass,
                     bool any_user) const {
  return enabled == 1 && interface_matches(conn) && address_matches(conn) &&
         credentials_match(user, pass, any_user);
}

// ---------------------------------------------------------------------------
// AccessSection

AccessSection::AccessSection()
    : Section("access", RWLOCK_MODE), policy(&globals.at(OPT_POLICY).value) {
  processors.Add(access_auth, STAGE_AUTH);
}

AccessSection::~AccessSection() {
  processors.Remove(access_auth);
  if (access_section == this)
    access_section = nullptr;
}

void AccessSection::update() {
  rules_rebuild(allow_list, SUB_ALLOW);
  rules_rebuild(deny_list, SUB_DENY);
}

const Access* AccessSection::scan(const std::list<Access>& list, const CONNECTION_T* conn,
                                  const char* user, const char* pass, bool any_user) const {
  for (const Access& rule : list)
    if (rule.matches(conn, user, pass, any_user))
      return &rule;
  return nullptr;
}

const Access* AccessSection::check(const CONNECTION_T* conn, const char* user,
                                   const char* pass) const {
  // A deny rule that names no user refuses whatever credentials come with
  // the request: making some up must not get a client past it.
  if (*policy != 0) {
    const Access* allowed = scan(allow_list, conn, user, pass, false);
    if (allowed == nullptr || scan(deny_list, conn, user, pass, true) != nullptr)
      return nullptr;
    return allowed;
  }
  if (scan(deny_list, conn, user, pass, true) == nullptr)
    return &default_rule;
  return scan(allow_list, conn, user, pass, false);
}

void AccessSection::setup(CONNECTION_T* conn, const Access* rule) const {
  if (rule->requires_auth())
    conn->authflags |= AUTH_REQUIRED;
  else
    user_text_set(conn, "anonymous");

  for (const std::string& name : rule->profiles) {
    if (conn->profiles.has(name))
      continue;
    conn->profiles.push_back(name);
    if (rule->log == 1)
      conn->profiles.show_p("Added", name);
  }

  conn->bypass |= rule->bypass;
  conn->access = rule->rights;
  conn->interface_username = rule->interface_username;
  conn->interface_password = rule->interface_password;

  // A kept-alive connection mostly meets the rule of its last request
  // again: its reference stands, and the lock every request of every
  // worker would take is left alone.
  if (conn->stats == rule->stats)
    return;
  MutexGuard guard(atomlock);
  Stats* previous = conn->stats;
  if (previous != nullptr && previous->Delete())
    delete previous;
  rule->stats->New();
  conn->stats = rule->stats;
}

bool AccessSection::check_and_setup(CONNECTION_T* conn) {
  {
    SectionReadGuard guard(*this);
    const Access* rule = check(conn, nullptr, nullptr);
    if (rule != nullptr) {
      setup(conn, rule);
      return true;
    }
  }
  putlog(LOG_SECURITY, "access policy has refused connection from %s on port %d",
         client_address(conn), conn->port);
  return false;
}

bool AccessSection::check_and_setup(CONNECTION_T* conn, char* user, char* pass) {
  // Reduced to a salted digest inside the cache; never logged.
  const std::string key = std::string(user) + ":" + pass;
  AuthOutcome outcome;
  bool verified = false;
  {
    SectionReadGuard guard(*this);
    const Access* rule = check(conn, user, pass);
    outcome = rule != nullptr ? APPLIED
              : conn->header != nullptr && conn->header->proxy_authorization != nullptr
                  ? AS_ANONYMOUS
                  : UNKNOWN_ORIGIN;
    if (rule != nullptr && rule->pam == 1)
      outcome = pam_check(conn, user, pass, key.c_str());
    else if (rule != nullptr && rule->verifies_user())
      putlog(LOG_DEBUG, "security: authentication succeeded for %s", user);

    switch (outcome) {
      case APPLIED:
        setup(conn, rule);
        bypass_check(conn);
        profiles_update(conn);
        conn->authflags &= ~AUTH_REQUIRED;
        verified = rule->verifies_user();
        break;
      case REFUSED_BY_CACHE:
        conn->authflags &= ~AUTH_REQUIRED;
        break;
      case REFUSED_BY_PAM:
        conn->authflags |= AUTH_REQUIRED;
        break;
      case AS_ANONYMOUS: {
        // Credentials no rule accepts: the client is taken as if it had
        // sent none, and so is not named by the user it claimed.
        const Access* anonymous = check(conn, nullptr, nullptr);
        if (anonymous != nullptr)
          setup(conn, anonymous);
        break;
      }
      case UNKNOWN_ORIGIN:
        conn->authflags |= AUTH_REQUIRED;
        break;
    }
  }
  if (outcome == REFUSED_BY_CACHE)
    putlog(LOG_WARNING, "security: authentication failed for %s@%s by cache", user,
           client_address(conn));
  else if (outcome == UNKNOWN_ORIGIN)
    putlog(LOG_WARNING, "security: authentication failed for %s@%s", user, client_address(conn));
  if (verified && (conn->authflags & AUTH_REQUIRED) == 0)
    user_text_set(conn, user);
  return true;
}

void AccessSection::display_pam_msg(int code, const char* key) {
  const PamMessage* message = pam_message_find(code);
  if (message != nullptr && message->cached)
    update_password_cache(key, PASSWORD_REFUSED);
  putlog(LOG_ERROR, "security: system: %s", pam_message(code).c_str());
}

std::string pam_message(int code) {
  const PamMessage* message = pam_message_find(code);
  if (message == nullptr)
    return "";
  char text[512];
  snprintf(text, sizeof text, message->text, code);
  return text;
}

bool pam_code_cached(int code) {
  const PamMessage* message = pam_message_find(code);
  return message != nullptr && message->cached;
}

// ---------------------------------------------------------------------------
// The processor

CredentialsParse credentials_parse(const char* value, std::string& user, std::string& pass) {
  const char* blank = strchr(value, ' ');
  if (blank == nullptr)
    return CredentialsParse::NONE;
  char decoded[CREDENTIALS_MAX + 1];
  const int length = from64tobits(decoded, blank + 1, CREDENTIALS_MAX);
  if (length < 0)
    return CredentialsParse::NONE;
  const std::string text(decoded, static_cast<size_t>(length));
  // A control character would end up in log lines and the user text.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return CredentialsParse::MALFORMED;
  const size_t colon = text.find(':');
  if (colon == std::string::npos)
    return CredentialsParse::NONE;
  user = text.substr(0, colon);
  pass = text.substr(colon + 1);
  return CredentialsParse::GIVEN;
}

int access_auth(CONNECTION_T* conn, Filebuf* /*unused*/) {
  if (access_section == nullptr || conn->header == nullptr)
    return 0;
  const HEADER* header = conn->header;
  const char* value =
      header->type == HEADER_TYPE_ORIGIN ? header->authorization : header->proxy_authorization;

  if (value == nullptr) {
    if (!access_section->check_and_setup(conn)) {
      page_answer(conn, "noaccess", 200);
      return 1;
    }
    statincr_ipaddresses(conn);
    if ((conn->authflags & AUTH_REQUIRED) == 0)
      return 0;
    // The client answers the challenge on this connection, unless it said
    // it would close it: then it is closed after the challenge.
    if (!header_says_close(conn->header))
      conn->keepalive_client = 1;
    challenge_answer(conn);
    return 1;
  }

  std::string user, pass;
  switch (credentials_parse(value, user, pass)) {
    case CredentialsParse::GIVEN:
      access_section->check_and_setup(conn, user.data(), pass.data());
      break;
    case CredentialsParse::MALFORMED:
      page_answer(conn, "badrequest", 400);
      conn->keepalive_client = 0;
      return 1;
    case CredentialsParse::NONE:
      break;
  }
  if ((conn->authflags & AUTH_REQUIRED) == 0)
    return 0;
  challenge_answer(conn);
  return 1;
}

// ---------------------------------------------------------------------------
// Password cache glue

int check_password_cache(const char* key) {
  pthread_rwlock_rdlock(&global.password_lock);
  int result = PASSWORD_UNKNOWN;
  if (global.password_cache != nullptr) {
    const PASSWORD_CACHE_ENTRY* entry = password_cache_search(global.password_cache, key);
    if (entry != nullptr)
      result = entry->result;
  }
  pthread_rwlock_unlock(&global.password_lock);
  return result;
}

void update_password_cache(const char* key, int result) {
  pthread_rwlock_wrlock(&global.password_lock);
  if (global.password_cache != nullptr) {
    // Purge first: the insert keeps an existing entry, and the new one
    // must carry the new result and time.
    password_cache_purge(global.password_cache, key);
    password_cache_insert(global.password_cache, key, result);
  }
  pthread_rwlock_unlock(&global.password_lock);
}

void password_cache_clean(void* /*unused*/) {
  pthread_rwlock_wrlock(&global.password_lock);
  if (global.password_cache != nullptr)
    password_cache_expire(global.password_cache, static_cast<unsigned>(password_cachexpire));
  pthread_rwlock_unlock(&global.password_lock);
}
