/*
 * Exercises access control from choosing a rule to answering the client. The fixture builds a rule
 * section, a password cache and one connection; helpers then set the policy, append rules and
 * shape the request. The tests go through three levels: check() only picks a rule,
 * check_and_setup() writes its rights, user and flags to the connection, and access_auth() turns
 * the outcome into a response or lets the request go on. Tests replace global pointers, so they
 * cannot run side by side in one process. Tables at the end cover credential parsing and PAM
 * result texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "config/definition.h"
#include "config/processors.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "policy/access.h"
#include "policy/password_cache.h"
#include "runtime/base64.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/stats.h"

namespace {

using Fields = std::map<int, std::string>;

// All bits but the lowest, 0xfffffffe, which is -2 as a signed int.
constexpr int ALL_BUT_INTERFACE = static_cast<int>(0xffffffffu & ~1u);

std::string base64(const std::string& text) {
  // Four characters for each started group of three bytes, plus the closing zero: "a:b" needs 4 *
  // 1 + 1 = 5. The resize below then drops the zero.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  to64frombits(reinterpret_cast<unsigned char*>(out.data()),
               reinterpret_cast<const unsigned char*>(text.data()),
               static_cast<int>(text.size()));
  out.resize(strlen(out.c_str()));
  return out;
}

// The section built from the shipped definition document, one connection
// from 127.0.0.1 to 127.0.0.1:8080, and a fresh password cache.
class AccessTest : public ::testing::Test {
 protected:
  // The section and the cache are reached through globals, so both are in place before a
  // connection is checked. The cache that was there before is remembered for TearDown.
  void SetUp() override {
    section_ = std::make_unique<AccessSection>();
    access_section = section_.get();
    saved_cache_ = global.password_cache;
    global.password_cache = password_cache_create(password_cachesize);
    conn_ = connection_new();
    connect_from("127.0.0.1", "127.0.0.1", 8080);
  }
  // The headers and the post body are released separately, before the connection that points to
  // them. The global cache pointer is restored right after the test's own cache is freed, so it
  // does not stay dangling.
  void TearDown() override {
    http_header_free(conn_->header);
    http_header_free(conn_->rheader);
    delete conn_->postbody;
    connection_free(conn_);
    section_.reset();
    password_cache_free(global.password_cache);
    global.password_cache = saved_cache_;
  }

  // Replaces the addresses of the existing connection and frees the old strings, so a test can
  // call it repeatedly to play several clients.
  void connect_from(const char* ip, const char* local, int port) {
    free(conn_->ip);
    free(conn_->interface);
    conn_->ip = xstrdup(ip);
    conn_->interface = xstrdup(local);
    conn_->port = port;
  }

  // "default-allow" is policy 0, "default-deny" non-zero.
  void policy(const char* value) {
    section_->globals.at(0).load_text(value);
    // Shows that the text reached the setting the checks read. A failed ASSERT leaves only this
    // helper, and the test body goes on.
    ASSERT_EQ(*section_->policy, std::string(value) == "default-deny" ? 1 : 0);
  }

  // Appends a rule with the definition's defaults changed by `fields`.
  void rule(int subsection, const Fields& fields) {
    Subsection& sub = section_->subsections.at(subsection);
    // The new item starts with the definition's defaults, and the loop below overwrites just the
    // fields named by the caller.
    sub.items.push_back(Item(sub, nullptr));
    for (const auto& [index, text] : fields)
      sub.items.back().fields.at(index).load_text(text);
    // update() rebuilds the rules from the items, so it runs under the write lock, while chosen()
    // reads under the read lock. Take pointers into allow_list only after the last rule has been
    // added.
    SectionWriteGuard guard(*section_);
    section_->update();
  }
  void allow(const Fields& fields) { rule(0, fields); }
  void deny(const Fields& fields) { rule(1, fields); }

  // A request of that form; the credentials header when given.
  void request(int type, const char* credentials = nullptr) {
    http_header_free(conn_->header);
    conn_->header = header_new();
    conn_->header->type = type;
    if (credentials != nullptr) {
      // A reference to the pointer, so that the assignment below fills the header field itself.
      // Origin form uses Authorization, the other forms Proxy-Authorization.
      char*& field = type == HEADER_TYPE_ORIGIN ? conn_->header->authorization
                                                : conn_->header->proxy_authorization;
      field = xstrdup(credentials);
    }
  }
  void basic(int type, const std::string& user_password) {
    request(type, ("Basic " + base64(user_password)).c_str());
  }

  // Which rule the check chooses: "allow N", "deny N", "default" or
  // "refused".
  std::string chosen(const char* user = nullptr, const char* pass = nullptr) {
    // Held until the end, because the result points into the section and is compared by address
    // with the rules there.
    SectionReadGuard guard(*section_);
    const Access* r = section_->check(conn_, user, pass);
    if (r == nullptr)
      return "refused";
    if (r == &section_->default_rule)
      return "default";
    int k = 0;
    // The position counts disabled rules too: with a disabled rule first, the second one is
    // reported as "allow 1".
    for (const Access& a : section_->allow_list) {
      if (&a == r)
        return "allow " + std::to_string(k);
      k++;
    }
    return "deny";
  }

  // Turns a null user into an empty string for comparison. Tests that must tell the two apart look
  // at conn_->user directly.
  std::string user() const { return conn_->user != nullptr ? conn_->user : ""; }
  bool auth_required() const { return (conn_->authflags & AUTH_REQUIRED) != 0; }

  // Declared before section_, so it is destroyed after it and the definition outlives the section
  // built from it.
  ShippedDefinition definition_;
  PASSWORD_CACHE_TABLE* saved_cache_ = nullptr;
  std::unique_ptr<AccessSection> section_;
  CONNECTION_T* conn_ = nullptr;
};

// ---------------------------------------------------------------------------
// Choosing the rule

struct CheckCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  const char* policy;
  std::vector<Fields> allow;
  std::vector<Fields> deny;
  const char* ip;
  const char* user;  // with pass: both or neither
  const char* pass;
  const char* expect;
};

class AccessCheck : public AccessTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(AccessCheck, ChoosesTheRule) {
  const CheckCase& c = GetParam();
  // Rules are appended in the order of the case, which makes the N in "allow N" the index in the
  // case's own list.
  policy(c.policy);
  for (const Fields& f : c.allow)
    allow(f);
  for (const Fields& f : c.deny)
    deny(f);
  connect_from(c.ip, "127.0.0.1", 8080);
  EXPECT_EQ(chosen(c.user, c.pass), c.expect);
}

// Changes no field, so a rule with these defaults matches whatever the client's address, as long
// as no credentials are given.
const Fields ANYONE = {};
const Fields LOCAL_2_TO_9 = {{Access::CLIENTS, "127.0.0.2-127.0.0.9"}};
const Fields BOB = {{Access::USERNAME, "bob"}, {Access::PASSWORD, "pw"}};
// The name is a pattern here: "^ali" accepts "ALICE" and misses "bob".
const Fields PAM_ALI = {{Access::PAM, "true"}, {Access::USERNAME, "^ali"}};

// The policy settles what happens when both lists match: under default-deny the deny rule wins,
// under default-allow the allow rule does. A rule that names a user still matches when no
// credentials are passed, so the caller can learn that it has to ask for them. Once credentials
// are passed, a rule without a user no longer allows, yet a deny rule without a user still
// refuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessCheck,
    ::testing::Values(
        // Empty lists.
        CheckCase{"AllowUnlessDeniedEmpty", "default-allow", {}, {}, "127.0.0.1", nullptr,
                  nullptr, "default"},
        CheckCase{"DenyUnlessAllowedEmpty", "default-deny", {}, {}, "127.0.0.1", nullptr,
                  nullptr, "refused"},
        // A client that both lists match.
        CheckCase{"BothMatchUnderDenyPolicy", "default-deny", {ANYONE}, {ANYONE}, "127.0.0.1",
                  nullptr, nullptr, "refused"},
        CheckCase{"BothMatchUnderAllowPolicy", "default-allow", {ANYONE}, {ANYONE},
                  "127.0.0.1", nullptr, nullptr, "allow 0"},
        CheckCase{"DeniedWithoutAllow", "default-allow", {}, {LOCAL_2_TO_9}, "127.0.0.5",
                  nullptr, nullptr, "refused"},
        CheckCase{"DenyRangeMissed", "default-allow", {}, {LOCAL_2_TO_9}, "127.0.0.1",
                  nullptr, nullptr, "default"},
        // Address ranges.
        CheckCase{"InRange", "default-deny", {LOCAL_2_TO_9}, {}, "127.0.0.5", nullptr, nullptr,
                  "allow 0"},
        CheckCase{"OutOfRange", "default-deny", {LOCAL_2_TO_9}, {}, "127.0.0.1", nullptr,
                  nullptr, "refused"},
        CheckCase{"FirstMatchWins", "default-deny", {LOCAL_2_TO_9, ANYONE}, {}, "127.0.0.3",
                  nullptr, nullptr, "allow 0"},
        CheckCase{"DisabledSkipped", "default-deny", {{{Access::ENABLED, "false"}}, ANYONE}, {},
                  "127.0.0.1", nullptr, nullptr, "allow 1"},
        // User and password rules.
        CheckCase{"NamedRuleWithoutCredentials", "default-deny", {BOB}, {}, "127.0.0.1",
                  nullptr, nullptr, "allow 0"},
        CheckCase{"NamedRuleRight", "default-deny", {BOB}, {}, "127.0.0.1", "bob", "pw",
                  "allow 0"},
        CheckCase{"NamedRuleWrongPassword", "default-deny", {BOB}, {}, "127.0.0.1", "bob", "x",
                  "refused"},
        CheckCase{"NamedRuleNameCaseCounts", "default-deny", {BOB}, {}, "127.0.0.1", "Bob",
                  "pw", "refused"},
        CheckCase{"NamedRuleAnyPassword", "default-deny", {{{Access::USERNAME, "bob"}}}, {},
                  "127.0.0.1", "bob", "whatever", "allow 0"},
        CheckCase{"UnnamedRuleRefusesCredentials", "default-deny", {ANYONE}, {}, "127.0.0.1",
                  "bob", "pw", "refused"},
        CheckCase{"NoDenyMatchGivesDefaultWithCredentials", "default-allow", {}, {},
                  "127.0.0.1", "mallory", "x", "default"},
        // PAM rules: the user name is a case-insensitive pattern.
        CheckCase{"PamWithoutCredentials", "default-deny", {PAM_ALI},
                  {}, "127.0.0.1", nullptr, nullptr, "allow 0"},
        CheckCase{"PamPatternMatches", "default-deny", {PAM_ALI},
                  {}, "127.0.0.1", "ALICE", "x", "allow 0"},
        CheckCase{"PamPatternMisses", "default-deny", {PAM_ALI}, {},
                  "127.0.0.1", "bob", "x", "refused"},
        CheckCase{"PamNoPatternTakesAnyone", "default-deny", {{{Access::PAM, "true"}}}, {},
                  "127.0.0.1", "bob", "x", "allow 0"},
        CheckCase{"PamBrokenPatternTakesAnyone", "default-deny",
                  {{{Access::PAM, "true"}, {Access::USERNAME, "(ali"}}}, {}, "127.0.0.1", "bob",
                  "x", "allow 0"},
        // Made-up credentials never get a client past a deny rule that
        // names no user.
        CheckCase{"DenyIgnoresCredentialsUnderAllowPolicy", "default-allow", {},
                  {{{Access::CLIENTS, "127.0.0.1"}}}, "127.0.0.1", "mallory", "x", "refused"},
        CheckCase{"DenyIgnoresCredentialsUnderDenyPolicy", "default-deny",
                  {{{Access::PAM, "true"}}}, {{{Access::CLIENTS, "127.0.0.1"}}}, "127.0.0.1",
                  "mallory", "x", "refused"},
        CheckCase{"NamedDenyRuleNeedsItsUser", "default-allow", {}, {BOB}, "127.0.0.1",
                  "alice", "pw", "default"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// Tried both ways round: a header claiming the allowed address does not help, and one claiming
// other addresses does not hurt. Only the connection's own address counts.
TEST_F(AccessTest, ForwardedForNeverDecides) {
  policy("default-deny");
  allow({{Access::CLIENTS, "127.0.0.9"}});
  request(HEADER_TYPE_ABSOLUTE);
  conn_->header->x_forwarded_for = xstrdup("127.0.0.9");
  EXPECT_EQ(chosen(), "refused");
  connect_from("127.0.0.9", "127.0.0.1", 8080);
  free(conn_->header->x_forwarded_for);
  conn_->header->x_forwarded_for = xstrdup("127.0.0.1, 127.0.0.2");
  EXPECT_EQ(chosen(), "allow 0");
}

struct InterfaceCase {
  const char* entry;
  const char* local;
  int port;
  bool expect;
};

class InterfaceEntry : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(InterfaceEntry, Matches) {
  const InterfaceCase& c = GetParam();
  EXPECT_EQ(interface_entry_matches(c.entry, c.local, c.port), c.expect)
      << c.entry << " vs " << c.local << ":" << c.port;
}

// The port must be a number to its very end: "*:31x" does not match port 31. The 16-character
// address is refused even against itself; a dotted IPv4 address has at most 15. An unknown local
// address is matched by "*" alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterfaceEntry,
    ::testing::Values(InterfaceCase{"*:3128", "127.0.0.1", 3128, true},
                      InterfaceCase{"*:3128", "127.0.0.2", 3128, true},
                      InterfaceCase{"*:3128", "127.0.0.1", 8080, false},
                      InterfaceCase{"127.0.0.2:3128", "127.0.0.2", 3128, true},
                      InterfaceCase{"127.0.0.2:3128", "127.0.0.1", 3128, false},
                      InterfaceCase{"3128", "127.0.0.1", 3128, false},  // no colon
                      InterfaceCase{"*:", "127.0.0.1", 3128, false},
                      InterfaceCase{"*:31x", "127.0.0.1", 31, false},
                      InterfaceCase{"1234567890123456:1", "1234567890123456", 1, false},
                      InterfaceCase{"*:1", nullptr, 1, true},
                      InterfaceCase{"127.0.0.1:1", nullptr, 1, false}));

TEST_F(AccessTest, InterfaceListOfARule) {
  policy("default-deny");
  allow({{Access::INTERFACES, "127.0.0.2:3128,*:8081"}});
  const struct {
    const char* local;
    int port;
    const char* expect;
  } cases[] = {{"127.0.0.2", 3128, "allow 0"},
               {"127.0.0.1", 3128, "refused"},
               {"127.0.0.1", 8081, "allow 0"},
               {"127.0.0.1", 8080, "refused"}};
  for (const auto& c : cases) {
    connect_from("127.0.0.1", c.local, c.port);
    EXPECT_EQ(chosen(), c.expect) << c.local << ":" << c.port;
  }
}

// ---------------------------------------------------------------------------
// Applying a rule

TEST_F(AccessTest, DefaultRuleGivesEveryRightButTheWebInterface) {
  // No policy is set, so the section keeps its default, which admits a client when no rule
  // matches.
  request(HEADER_TYPE_ABSOLUTE);
  EXPECT_TRUE(section_->check_and_setup(conn_));
  EXPECT_EQ(conn_->access, ALL_BUT_INTERFACE);
  EXPECT_EQ(conn_->bypass, 0u);
  EXPECT_EQ(conn_->interface_username, "");
  EXPECT_EQ(user(), "anonymous@127.0.0.1");
  EXPECT_FALSE(auth_required());
  // A client admitted without a rule of its own is counted in the default rule's statistics.
  EXPECT_EQ(conn_->stats, section_->default_rule.stats);
}

TEST_F(AccessTest, RuleFieldsReachTheConnection) {
  policy("default-deny");
  allow({{Access::RIGHTS, "interface,connect"},
         {Access::BYPASS, "url-filter,limits,urlblacklist"},
         {Access::WEB_USERNAME, "admin"},
         {Access::WEB_PASSWORD, "adminpw"},
         {Access::PROFILES, "staff,lan"},
         {Access::LOG, "true"}});
  request(HEADER_TYPE_ABSOLUTE);
  // Profiles and bypass bits are set beforehand to show that the rule adds to them. "lan" joined
  // with "staff,lan" gives "lan,staff", without a duplicate, while the rights come from the rule
  // alone.
  conn_->profiles = StringList("lan", ',');
  conn_->bypass = BYPASS_COOKIE;
  EXPECT_TRUE(section_->check_and_setup(conn_));
  EXPECT_EQ(conn_->access, ACCESS_INTERFACE | ACCESS_CONNECT);
  EXPECT_EQ(conn_->bypass, BYPASS_COOKIE | BYPASS_URLFILTER | BYPASS_LIMITS | BYPASS_URLBL);
  EXPECT_EQ(conn_->interface_username, "admin");
  EXPECT_EQ(conn_->interface_password, "adminpw");
  EXPECT_EQ(conn_->profiles, StringList("lan,staff", ','));
}

// Follows the reference count of one statistics object through a rebuild of the rules, to show who
// keeps it alive.
TEST_F(AccessTest, StatisticsAreSharedAndRenewedByUpdate) {
  policy("default-deny");
  allow({});
  request(HEADER_TYPE_ABSOLUTE);
  section_->check_and_setup(conn_);
  Stats* first = section_->allow_list.front().stats;
  EXPECT_EQ(conn_->stats, first);
  // One reference is the rule's, the other the connection's.
  EXPECT_EQ(first->count(), 2);
  stats_ref(first);  // kept alive to look at it after the rebuild
  {
    SectionWriteGuard guard(*section_);
    section_->update();
  }
  // The test's reference made it three, and the rebuild dropped the rule's, leaving the
  // connection's and the test's.
  EXPECT_EQ(first->count(), 2);  // the connection still holds it
  section_->check_and_setup(conn_);
  EXPECT_NE(conn_->stats, first);
  // The second check moved the connection to the new rule's object, so only the test's reference
  // is left, and the next line gives it back.
  EXPECT_EQ(first->count(), 1);
  stats_unref(first);
}

// A refusal shows in the return value and also leaves the connection without rights or a user
// name.
TEST_F(AccessTest, RefusalLeavesNoRights) {
  policy("default-deny");
  request(HEADER_TYPE_ABSOLUTE);
  EXPECT_FALSE(section_->check_and_setup(conn_));
  EXPECT_EQ(conn_->access, 0);
  EXPECT_EQ(conn_->user, nullptr);
}

TEST_F(AccessTest, RuleThatNeedsCredentialsAsksForThem) {
  policy("default-deny");
  allow(BOB);
  request(HEADER_TYPE_ABSOLUTE);
  // True although the client is not admitted yet: the rule matched, and AUTH_REQUIRED tells the
  // caller to ask for credentials first.
  EXPECT_TRUE(section_->check_and_setup(conn_));
  EXPECT_TRUE(auth_required());
  EXPECT_EQ(conn_->user, nullptr);
}

// A rule with a name but no password does not ask for credentials. The client comes in as
// anonymous, not as "bob", since nobody claimed that name.
TEST_F(AccessTest, NameWithoutPasswordAdmitsAnonymously) {
  policy("default-deny");
  allow({{Access::USERNAME, "bob"}});
  request(HEADER_TYPE_ABSOLUTE);
  EXPECT_TRUE(section_->check_and_setup(conn_));
  EXPECT_FALSE(auth_required());
  EXPECT_EQ(user(), "anonymous@127.0.0.1");
}

// ---------------------------------------------------------------------------
// Checks with credentials

TEST_F(AccessTest, AcceptedCredentialsNameTheUser) {
  policy("default-deny");
  allow(BOB);
  basic(HEADER_TYPE_ABSOLUTE, "bob:pw");
  // Set beforehand so that the check below proves that accepted credentials clear it.
  conn_->authflags |= AUTH_REQUIRED;  // challenged before
  // Arrays rather than literals, because the call takes modifiable text.
  char u[] = "bob", p[] = "pw";
  section_->check_and_setup(conn_, u, p);
  EXPECT_FALSE(auth_required());
  EXPECT_EQ(user(), "bob@127.0.0.1");
  EXPECT_EQ(conn_->access, section_->allow_list.front().rights);
}

TEST_F(AccessTest, UserTextNamesTheForwardedClient) {
  policy("default-deny");
  allow(BOB);
  basic(HEADER_TYPE_ABSOLUTE, "bob:pw");
  conn_->header->x_forwarded_for = xstrdup("127.0.0.7\r\nforged");
  char u[] = "bob", p[] = "pw";
  section_->check_and_setup(conn_, u, p);
  // The forwarded address takes the place of the connection's in the user text. Carriage return
  // and line feed each become "_", so the text stays on one line.
  EXPECT_EQ(user(), "bob@127.0.0.7__forged");
}

TEST_F(AccessTest, UnverifiedNameIsNotRecorded) {
  // Policy 0 and no deny rule: the default rule admits, but it checked
  // nothing about "mallory".
  basic(HEADER_TYPE_ABSOLUTE, "mallory:x");
  char u[] = "mallory", p[] = "x";
  section_->check_and_setup(conn_, u, p);
  EXPECT_EQ(conn_->access, ALL_BUT_INTERFACE);
  EXPECT_EQ(user(), "anonymous@127.0.0.1");
}

// The rule names no user, so it refuses "mallory". The check is then repeated without credentials,
// the rule matches, and the client gets its rights under the anonymous name.
TEST_F(AccessTest, RefusedCredentialsFallBackToTheRuleWithoutThem) {
  policy("default-deny");
  allow({{Access::CLIENTS, "127.0.0.1"}});
  basic(HEADER_TYPE_ABSOLUTE, "mallory:x");
  char u[] = "mallory", p[] = "x";
  section_->check_and_setup(conn_, u, p);
  EXPECT_EQ(conn_->access, section_->allow_list.front().rights);
  EXPECT_EQ(user(), "anonymous@127.0.0.1");
  EXPECT_FALSE(auth_required());
}

// Falling back to the rule without credentials does not help here, since that rule demands a
// password. The client gets no rights and is asked again.
TEST_F(AccessTest, OriginFormCredentialsNoRuleAcceptsAreChallenged) {
  policy("default-deny");
  allow(BOB);
  basic(HEADER_TYPE_ORIGIN, "bob:wrong");
  char u[] = "bob", p[] = "wrong";
  section_->check_and_setup(conn_, u, p);
  EXPECT_TRUE(auth_required());
  EXPECT_EQ(conn_->access, 0);
  EXPECT_EQ(conn_->user, nullptr);
}

TEST_F(AccessTest, PamAnswerFromTheCache) {
  policy("default-deny");
  allow({{Access::PAM, "true"}, {Access::RIGHTS, "proxy"}});
  // The key is "user:password", so the same user can have an accepted and a refused entry. With
  // both answers stored, the outcome does not depend on the machine's PAM setup.
  update_password_cache("alice:secret", PASSWORD_ACCEPTED);
  update_password_cache("alice:wrong", PASSWORD_REFUSED);

  basic(HEADER_TYPE_ABSOLUTE, "alice:secret");
  char u[] = "alice", good[] = "secret", bad[] = "wrong";
  section_->check_and_setup(conn_, u, good);
  EXPECT_EQ(conn_->access, ACCESS_PROXY);
  EXPECT_EQ(user(), "alice@127.0.0.1");
  EXPECT_FALSE(auth_required());

  // Refused by the cache: no rule, no new challenge.
  connection_request_reset(conn_);
  // Rights and flag are set to known values, so what is seen below comes from the second check and
  // not from the first.
  conn_->access = 0;
  conn_->authflags |= AUTH_REQUIRED;
  section_->check_and_setup(conn_, u, bad);
  EXPECT_EQ(conn_->access, 0);
  EXPECT_FALSE(auth_required());
  EXPECT_EQ(conn_->user, nullptr);
}

// ---------------------------------------------------------------------------
// The processor

struct ParseCase {
  // Becomes the test's name. The expected user and password are compared only when the result is
  // GIVEN.
  const char* name;
  std::string value;
  CredentialsParse expect;
  const char* user;
  const char* pass;
};

class Credentials : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Credentials, Parse) {
  const ParseCase& c = GetParam();
  std::string user, pass;
  EXPECT_EQ(credentials_parse(c.value.c_str(), user, pass), c.expect);
  if (c.expect == CredentialsParse::GIVEN) {
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(pass, c.pass);
  }
}

// NONE covers text that yields no pair, such as a missing blank or colon; MALFORMED covers a
// decoded pair with a line break or a zero byte. Only the first colon splits, so "a:b:c" is user
// "a" with password "b:c". The "Nul" case passes length 5, because the string would otherwise end
// at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Credentials,
    ::testing::Values(
        ParseCase{"Basic", "Basic " + base64("alice:secret"), CredentialsParse::GIVEN, "alice",
                  "secret"},
        ParseCase{"SchemeNotExamined", "Digest " + base64("a:b"), CredentialsParse::GIVEN, "a",
                  "b"},
        ParseCase{"FirstColonSplits", "Basic " + base64("a:b:c"), CredentialsParse::GIVEN, "a",
                  "b:c"},
        ParseCase{"EmptyParts", "Basic " + base64(":"), CredentialsParse::GIVEN, "", ""},
        ParseCase{"NoBlank", base64("a:b"), CredentialsParse::NONE, "", ""},
        ParseCase{"NoColon", "Basic " + base64("ab"), CredentialsParse::NONE, "", ""},
        ParseCase{"NotBase64", "Basic a:b", CredentialsParse::NONE, "", ""},
        ParseCase{"TooLong", "Basic " + base64("a:" + std::string(9000, 'x')),
                  CredentialsParse::NONE, "", ""},
        ParseCase{"LineBreak", "Basic " + base64("a\r\nb:c"), CredentialsParse::MALFORMED, "",
                  ""},
        ParseCase{"Nul", "Basic " + base64(std::string("a\0b:c", 5)),
                  CredentialsParse::MALFORMED, "", ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST_F(AccessTest, ProcessorIsRegisteredForAuthentication) {
  // Stays false when the function is not registered at all, and turns false when it is registered
  // for another stage.
  bool found = false;
  for (const Processor& p : processors.list)
    if (p.fn == access_auth)
      found = p.stage == STAGE_AUTH;
  EXPECT_TRUE(found);
}

TEST_F(AccessTest, ProcessorLetsAdmittedClientsGoOn) {
  request(HEADER_TYPE_ABSOLUTE);
  // 0 with no response header lets the request go on; 1 means that a response has been prepared.
  EXPECT_EQ(access_auth(conn_, nullptr), 0);
  EXPECT_EQ(conn_->rheader, nullptr);
}

TEST_F(AccessTest, ProcessorAnswersRefusedClientsWithNoAccess) {
  policy("default-deny");
  request(HEADER_TYPE_ABSOLUTE);
  EXPECT_EQ(access_auth(conn_, nullptr), 1);
  ASSERT_NE(conn_->rheader, nullptr);
  EXPECT_EQ(conn_->rheader->type, HEADER_TYPE_RESPONSE);
  // The refusal is delivered as an ordinary page with status 200, so the status code does not
  // reveal it.
  EXPECT_EQ(conn_->rheader->code, 200);
}

struct ChallengeCase {
  const char* name;
  int type;
  int code;
};

// Adds the general section, which is set up for the challenge tests. The global is cleared before
// the object is destroyed, so it does not point to freed memory.
class AccessChallenge : public AccessTest, public ::testing::WithParamInterface<ChallengeCase> {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    general_ = std::make_unique<GeneralSection>();
    general_section = general_.get();
  }
  void TearDown() override {
    general_section = nullptr;
    general_.reset();
    AccessTest::TearDown();
  }
  std::unique_ptr<GeneralSection> general_;
};

TEST_P(AccessChallenge, AsksForCredentials) {
  const ChallengeCase& c = GetParam();
  policy("default-deny");
  allow({{Access::PAM, "true"}});
  request(c.type);
  // The connection owns the buffer here and TearDown deletes it; the processor gets the same
  // buffer as its second argument.
  conn_->postbody = new Filebuf();
  conn_->postbody->Add("posted", 6);
  EXPECT_EQ(access_auth(conn_, conn_->postbody), 1);
  const HEADER* r = conn_->rheader;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, c.code);
  EXPECT_NE(r->flags & HEADER_FLAG_LENGTH, 0u);
  // An explicit length of zero marks the end of the response, so the connection can stay open for
  // the client's second try.
  EXPECT_EQ(r->content_length, 0u);
  EXPECT_EQ(conn_->postbody->size, 0u);  // the request body is not echoed
  EXPECT_EQ(conn_->keepalive_client, 1);
  // HTTP pairs 401 with WWW-Authenticate and 407 with Proxy-Authenticate; a client ignores a
  // challenge in the wrong header.
  const char* challenge = c.code == 401 ? r->www_authenticate : r->proxy_authenticate;
  ASSERT_NE(challenge, nullptr);
  EXPECT_STREQ(challenge, "Basic realm=\"localhost\"");
}

// Absolute form and CONNECT address a proxy and get 407; origin form addresses the server itself
// and gets 401.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessChallenge,
    ::testing::Values(ChallengeCase{"Absolute", HEADER_TYPE_ABSOLUTE, 407},
                      ChallengeCase{"Connect", HEADER_TYPE_CONNECT, 407},
                      ChallengeCase{"Origin", HEADER_TYPE_ORIGIN, 401}),
    [](const ::testing::TestParamInfo<ChallengeCase>& info) { return info.param.name; });

// No rule is set and the default policy would admit this client, so the 400 comes from the line
// break in the credentials alone.
TEST_F(AccessTest, ProcessorRefusesControlCharactersInCredentials) {
  basic(HEADER_TYPE_ABSOLUTE, "a\nb:c");
  EXPECT_EQ(access_auth(conn_, nullptr), 1);
  ASSERT_NE(conn_->rheader, nullptr);
  EXPECT_EQ(conn_->rheader->code, 400);
}

TEST_F(AccessTest, ProcessorTakesTheHeaderOfTheRequestForm) {
  // An origin-form request's Proxy-Authorization is not its credentials.
  policy("default-deny");
  allow(BOB);
  request(HEADER_TYPE_ORIGIN);
  // The right name and password in the wrong header: they are not used, and the client is
  // challenged as if it had sent none.
  conn_->header->proxy_authorization = xstrdup(("Basic " + base64("bob:pw")).c_str());
  EXPECT_EQ(access_auth(conn_, nullptr), 1);
  EXPECT_EQ(conn_->rheader->code, 401);
}

// ---------------------------------------------------------------------------
// PAM texts

struct PamCase {
  // A code without a text gives an empty string. The cached flag tells whether a refusal with this
  // code may be remembered.
  int code;
  const char* text;
  bool cached;
};

class PamMessages : public ::testing::TestWithParam<PamCase> {};

TEST_P(PamMessages, TextAndCaching) {
  const PamCase& c = GetParam();
  EXPECT_EQ(pam_message(c.code), c.text);
  EXPECT_EQ(pam_code_cached(c.code), c.cached);
}

// Codes 0, 33 and -1 lie outside the table and give no text. Remembered are the answers about the
// user or the password, such as 6, 7 and 10; a failure of the service, such as 1 or 9, is not,
// since it may be gone at the next try. Texts are compared in full, down to the blank that ends
// code 26.
INSTANTIATE_TEST_SUITE_P(
    Cases, PamMessages,
    ::testing::Values(
        PamCase{0, "", false}, PamCase{33, "", false}, PamCase{-1, "", false},
        PamCase{1,
                "[pam: 1: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service "
                "module",
                false},
        PamCase{6, "[pam: 6: PAM_PERM_DENIED] Permission denied", true},
        PamCase{7, "[pam: 7: PAM_AUTH_ERR] Authentication failure", true},
        PamCase{9,
                "[pam: 9: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not "
                "retrieve authentication information",
                false},
        PamCase{10,
                "[pam: 10: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton "
                "module",
                true},
        PamCase{11,
                "[pam: 11: PAM_MAXTRIES] An authentication service has maintained a retry count "
                "which has been reached. No further retries should be attempted",
                true},
        PamCase{12,
                "[pam: 12: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is "
                "normally returned if the machine security policies require that the password "
                "should be changed beccause the password is NULL or it has aged",
                true},
        PamCase{13, "[pam: 13: PAM_ACCT_EXPIRED] User account has expired", false},
        PamCase{26, "[pam: 26: PAM_ABORT] Critical error (?module fail now request) ", false},
        PamCase{32, "[pam: 32: _PAM_RETURN_VALUES] this is the number of return values",
                false}));

// Code 7 stores a refusal for the pair. Code 9 leaves it unknown, so a passing outage does not
// lock out a user whose password is right.
TEST_F(AccessTest, PamRefusalIsCachedOnlyForWrongCredentials) {
  AccessSection::display_pam_msg(7, "u:wrong");
  AccessSection::display_pam_msg(9, "u:unavailable");
  EXPECT_EQ(check_password_cache("u:wrong"), PASSWORD_REFUSED);
  EXPECT_EQ(check_password_cache("u:unavailable"), PASSWORD_UNKNOWN);
}

}  // namespace
