/*
 * Exercises how forwarding picks a parent proxy for a request, from the CARP hash functions up to
 * loop detection and failed routes. A test adds rules, sets options and a request, then usually
 * calls chosen(), which runs forward_do() and reads the route back from the connection. request()
 * resets the route and the flags, so a test's own flags come after it. Rules also carry a dead
 * stamp that outlives one request; the later tests read it to tell whether an ICP peer was asked
 * or a CARP member failed.
 */
#include "forward_fixture.h"

#include <ctime>
#include <set>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// CARP hashes, against values worked out apart from this code from the
// published hash functions (32-bit arithmetic, signed characters).

struct CarpCase {
  const char* url;
  const char* member;
  uint32_t modulus;
  uint32_t url_hash;
  uint32_t member_hash;
  uint32_t combined;
};

class CarpHash : public ::testing::TestWithParam<CarpCase> {};

TEST_P(CarpHash, MatchesTheReference) {
  const CarpCase& c = GetParam();
  EXPECT_EQ(carp_url_hash(c.url), c.url_hash);
  EXPECT_EQ(carp_member_hash(c.member), c.member_hash);
  // Feeds in the expected hashes, not the computed ones, so a mismatch in either hash function
  // does not show up here as well.
  EXPECT_EQ(carp_combine(c.url_hash, c.member_hash, c.modulus), c.combined);
}

// Modulus 0 leaves the combined hash a full 32-bit value. The rows with 7 and 1 repeat inputs from
// earlier rows: 3575006396 % 7 = 3, and anything % 1 = 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CarpHash,
    ::testing::Values(
        CarpCase{"", "", 0, 0, 0, 0},
        CarpCase{"a", "", 0, 97, 0, 0xf4c82f93u},  // 97 * 0x62531966, rotated 21
        CarpCase{"http://a.test:80/x", "127.0.0.1", 0, 0x5094f708u, 0xe2ddbc7du, 3016642607u},
        CarpCase{"http://a.test:80/x", "", 0, 0x5094f708u, 0, 2786714182u},
        CarpCase{"http://www.example.com:80/index.html", "proxy1.example.com", 0, 0x6b9cf1dbu,
                 0x0fdd6087u, 3575006396u},
        CarpCase{"http://www.example.com:80/index.html", "proxy1.example.com", 7, 0x6b9cf1dbu,
                 0x0fdd6087u, 3},
        // Bytes above 0x7f count as negative.
        CarpCase{"ftp://f.test:21/\xe9t\xe9", "10.0.0.2", 0, 0x07221300u, 0xfb4ac62du,
                 2646918570u},
        CarpCase{"http://a.test:80/x", "127.0.0.1", 1, 0x5094f708u, 0xe2ddbc7du, 0}));

class ForwardTest : public ForwardFixture {};

TEST_F(ForwardTest, CarpHashTakesTheModulusOption) {
  EXPECT_EQ(forward_->carp_hash("http://a.test:80/x", "127.0.0.1"), 3016642607u);
  // Global 2 is the modulus. It takes effect without an update() of the section, and turns
  // 3575006396 into 3.
  option_set(2, "7");
  EXPECT_EQ(forward_->carp_hash("http://www.example.com:80/index.html", "proxy1.example.com"),
            3u);
}

// ---------------------------------------------------------------------------
// The rule scan, with default parents (no ICP) so that the first candidate
// is the only one or the choice is among equals.

struct ScanCase {
  const char* name;
  std::vector<RuleValues> rules;
  const char* request;
  unsigned flags;
  const char* profiles;
  const char* expect;  // chosen host, "" direct
};

class RuleScan : public ForwardFixture, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(RuleScan, ChoosesTheExpectedRoute) {
  const ScanCase& c = GetParam();
  for (const RuleValues& r : c.rules)
    rule_add(r);
  request(c.request);
  // request() has just set the flags to 0, so the case's flags can only go in here.
  conn_->flags = c.flags;
  conn_->profiles = StringList(c.profiles, ',');
  EXPECT_EQ(chosen(), c.expect);
}

const char* const GET = "GET http://a.test/x HTTP/1.0";
const char* const FTP = "GET ftp://a.test/pub/x HTTP/1.0";
const char* const CONNECT = "CONNECT a.test:443 HTTP/1.0";

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleScan,
    ::testing::Values(
        ScanCase{"http_rule", {{{RULE_HOST, "10.0.0.1"}}}, GET, 0, "", "10.0.0.1"},
        ScanCase{"http_not_in_mask", {{{RULE_PROTOCOLS, "ftp"}}}, GET, 0, "", ""},
        ScanCase{"ftp_in_mask", {{{RULE_PROTOCOLS, "ftp"}}}, FTP, 0, "", "127.0.0.1"},
        ScanCase{"ftp_not_in_mask", {{{RULE_PROTOCOLS, "http"}}}, FTP, 0, "", ""},
        ScanCase{"connect_needs_its_bit", {{{RULE_PROTOCOLS, "http,ftp"}}}, CONNECT, 0, "", ""},
        ScanCase{"connect_bit", {{{RULE_PROTOCOLS, "connect"}}}, CONNECT, 0, "", "127.0.0.1"},
        ScanCase{"connect_bit_alone_not_http", {{{RULE_PROTOCOLS, "connect"}}}, GET, 0, "", ""},
        ScanCase{"disabled_rule", {{{RULE_ENABLED, "false"}}}, GET, 0, "", ""},
        ScanCase{"own_name_skipped",
                 {{{RULE_HOST, "proxy.test"}}, {{RULE_HOST, "10.0.0.2"}}}, GET, 0, "",
                 "10.0.0.2"},
        ScanCase{"own_name_case_counts", {{{RULE_HOST, "PROXY.test"}}}, GET, 0, "",
                 "PROXY.test"},
        ScanCase{"empty_host_first_goes_direct",
                 {{{RULE_HOST, ""}}, {{RULE_HOST, "10.0.0.2"}}}, GET, 0, "", ""},
        ScanCase{"empty_host_after_a_candidate",
                 {{{RULE_HOST, "10.0.0.1"}}, {{RULE_HOST, ""}}, {{RULE_HOST, "10.0.0.2"}}},
                 GET, 0, "", "10.0.0.1"},
        ScanCase{"empty_host_that_does_not_match_goes_on",
                 {{{RULE_HOST, ""}, {RULE_PROTOCOLS, "ftp"}}, {{RULE_HOST, "10.0.0.2"}}}, GET,
                 0, "", "10.0.0.2"},
        ScanCase{"empty_host_of_other_profile_goes_on",
                 {{{RULE_HOST, ""}, {RULE_PROFILES, "staff"}}, {{RULE_HOST, "10.0.0.2"}}}, GET,
                 0, "guest", "10.0.0.2"},
        ScanCase{"https_skips_http_parent",
                 {{{RULE_HOST, "10.0.0.1"}}, {{RULE_HOST, "10.0.0.2"}, {RULE_TYPE, "socks5"}}},
                 GET, CONN_HTTPS, "", "10.0.0.2"},
        ScanCase{"https_keeps_connect_parent", {{{RULE_TYPE, "connect"}}}, GET, CONN_HTTPS, "",
                 "127.0.0.1"},
        ScanCase{"validation_skips_icp_http_parent",
                 {{{RULE_HOST, "10.0.0.1"}, {RULE_ICPMODE, "parent"}},
                  {{RULE_HOST, "10.0.0.2"}}},
                 GET, CONN_VALIDATE, "", "10.0.0.2"},
        ScanCase{"validation_keeps_default_parent", {{}}, GET, CONN_VALIDATE, "", "127.0.0.1"},
        ScanCase{"profile_matches", {{{RULE_PROFILES, "staff"}}}, GET, 0, "staff", "127.0.0.1"},
        ScanCase{"profile_missing", {{{RULE_PROFILES, "staff"}}}, GET, 0, "guest", ""},
        ScanCase{"profile_excluded", {{{RULE_PROFILES, "!guest"}}}, GET, 0, "guest", ""}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

TEST_F(ForwardTest, ProxyhostOptionIsTheOwnName) {
  strcpy(proxyhost, "me.test");
  rule_add({{RULE_HOST, "me.test"}});
  rule_add({{RULE_HOST, "proxy.test"}});
  EXPECT_EQ(chosen(), "proxy.test");
}

TEST_F(ForwardTest, BypassBitOrDisabledSectionStaysDirect) {
  rule_add({});
  conn_->bypass = BYPASS_FORWARD;
  EXPECT_EQ(chosen(), "");
  conn_->bypass = 0;
  option_set(0, "false");
  EXPECT_EQ(chosen(), "");
  option_set(0, "true");
  // The rule was usable all along, so the two direct results above come from the bypass bit and
  // the option.
  EXPECT_EQ(chosen(), "127.0.0.1");
}

// ---------------------------------------------------------------------------
// What a choice writes into the connection.

struct RouteCase {
  const char* type;
  // The text -1 asks for the default port, which depends on the type: 443 for connect, 3128 for
  // the others.
  const char* port;
  int proxy_type;
  int expect_port;
};

class RouteSet : public ForwardFixture, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteSet, TypeAndPort) {
  const RouteCase& c = GetParam();
  rule_add({{RULE_TYPE, c.type}, {RULE_PORT, c.port}});
  EXPECT_EQ(chosen(), "127.0.0.1");
  EXPECT_EQ(conn_->proxy_type, c.proxy_type);
  EXPECT_EQ(conn_->proxy_port, c.expect_port);
  EXPECT_EQ(conn_->logentry.peercode(), "DEFAULT_PARENT");
}

INSTANTIATE_TEST_SUITE_P(Cases, RouteSet,
                         ::testing::Values(RouteCase{"http", "-1", PROXY_TYPE_HTTP, 3128},
                                           RouteCase{"socks4", "-1", PROXY_TYPE_SOCKS4, 3128},
                                           RouteCase{"socks5", "-1", PROXY_TYPE_SOCKS5, 3128},
                                           RouteCase{"connect", "-1", PROXY_TYPE_CONNECT, 443},
                                           RouteCase{"connect", "8443", PROXY_TYPE_CONNECT, 8443},
                                           RouteCase{"http", "8080", PROXY_TYPE_HTTP, 8080}));

TEST_F(ForwardTest, CredentialsAreCopiedWhenGiven) {
  rule_add({{RULE_USERNAME, "alice"}, {RULE_PASSWORD, "secret"}, {RULE_DOMAIN, "CORP"}});
  EXPECT_EQ(chosen(), "127.0.0.1");
  ASSERT_NE(conn_->proxy_username, nullptr);
  EXPECT_STREQ(conn_->proxy_username, "alice");
  EXPECT_STREQ(conn_->proxy_password, "secret");
  EXPECT_STREQ(conn_->proxy_domain, "CORP");
}

TEST_F(ForwardTest, EmptyCredentialsLeaveNoneBehind) {
  rule_add({});
  // Plays a name left by an earlier choice. A rule without credentials must clear it, or it could
  // reach a parent it was not meant for.
  conn_->proxy_username = xstrdup("stale");
  EXPECT_EQ(chosen(), "127.0.0.1");
  EXPECT_EQ(conn_->proxy_username, nullptr);
  EXPECT_EQ(conn_->proxy_password, nullptr);
  EXPECT_EQ(conn_->proxy_domain, nullptr);
}

// ---------------------------------------------------------------------------
// proxy_select

TEST_F(ForwardTest, TwoDefaultParentsShareTheRequests) {
  rule_add({{RULE_HOST, "10.0.0.1"}});
  rule_add({{RULE_HOST, "10.0.0.2"}});
  std::map<std::string, int> count;
  // An even split gives about 200 each. For a random choice the standard deviation is 10, so the
  // bounds of 100 leave ample room.
  for (int k = 0; k < 400; k++) {
    request(GET);
    count[chosen()]++;
  }
  // Has to come before the two lookups below, since operator[] would insert a missing host and
  // change the size. A direct result would count as a key of its own, the empty string.
  EXPECT_EQ(count.size(), 2u);
  EXPECT_GT(count["10.0.0.1"], 100);
  EXPECT_GT(count["10.0.0.2"], 100);
}

TEST_F(ForwardTest, ConnectIsNotRankedByIcp) {
  // The ICP parent keeps rank 0 without being asked; the default parent
  // wins.
  rule_add({{RULE_HOST, "10.0.0.1"}, {RULE_ICPMODE, "parent"}, {RULE_PROTOCOLS, "connect"},
            {RULE_TYPE, "connect"}});
  rule_add({{RULE_HOST, "10.0.0.2"}, {RULE_PROTOCOLS, "connect"}, {RULE_TYPE, "connect"}});
  request(CONNECT);
  EXPECT_EQ(chosen(), "10.0.0.2");
  EXPECT_EQ(forward_->get_status(rule(0)), 0);  // not asked, so not stamped
}

// With no default parent to fall back on, an ICP parent that is not asked is not chosen either, so
// the request goes direct.
TEST_F(ForwardTest, ConnectOnlyIcpCandidatesStayDirect) {
  rule_add({{RULE_ICPMODE, "parent"}, {RULE_PROTOCOLS, "connect"}, {RULE_TYPE, "connect"}});
  request(CONNECT);
  EXPECT_EQ(chosen(), "");
}

TEST_F(ForwardTest, CarpFollowsTheHashes) {
  // Global 1 turns CARP on; this proxy then takes part as a member under its own name, proxy.test.
  option_set(1, "true");
  rule_add({{RULE_HOST, "10.0.0.1"}});
  int direct = 0, parent = 0;
  for (int k = 0; k < 64; k++) {
    const std::string url = "http://a.test:80/" + std::to_string(k);
    request("GET " + url + " HTTP/1.0");
    // A tie goes to this proxy, hence >= and not >.
    const bool own_wins =
        forward_->carp_hash(url, "proxy.test") >= forward_->carp_hash(url, "10.0.0.1");
    const std::string got = chosen();
    SCOPED_TRACE(url);
    if (own_wins) {
      direct++;
      EXPECT_EQ(got, "");
      EXPECT_EQ(conn_->flags & CONN_CARP, 0u);
    } else {
      parent++;
      EXPECT_EQ(got, "10.0.0.1");
      EXPECT_NE(conn_->flags & CONN_CARP, 0u);  // not to be cached
      EXPECT_EQ(conn_->logentry.peercode(), "NONE");
      EXPECT_EQ(conn_->logentry.peer_code, PEER_CODE_CARP);
    }
  }
  EXPECT_GT(direct, 0);
  EXPECT_GT(parent, 0);
}

TEST_F(ForwardTest, CarpModulusOneAlwaysGoesDirect) {
  option_set(1, "true");
  // Every hash modulo 1 is 0, so all members tie, and a tie goes to this proxy.
  option_set(2, "1");
  rule_add({{RULE_HOST, "10.0.0.1"}});
  rule_add({{RULE_HOST, "10.0.0.2"}});
  for (int k = 0; k < 32; k++) {
    request("GET http://a.test:80/" + std::to_string(k) + " HTTP/1.0");
    EXPECT_EQ(chosen(), "");
  }
}

// CARP does not spread CONNECT requests. With CARP off, this same rule would be chosen as a
// default parent.
TEST_F(ForwardTest, CarpConnectGoesDirect) {
  option_set(1, "true");
  rule_add({{RULE_PROTOCOLS, "connect"}, {RULE_TYPE, "connect"}});
  request(CONNECT);
  EXPECT_EQ(chosen(), "");
}

// ---------------------------------------------------------------------------
// Dead stamps

TEST_F(ForwardTest, StatusStampsAndClears) {
  rule_add({});
  Forward& r = rule(0);
  EXPECT_EQ(forward_->get_status(r), 0);
  const time_t before = time(nullptr);
  // A nonzero status stores the current time, not the 1 itself, and 0 clears it. The bounds on
  // both sides allow for the clock moving on during the test.
  forward_->set_status(r, 1);
  EXPECT_GE(forward_->get_status(r), before);
  EXPECT_LE(forward_->get_status(r), time(nullptr));
  forward_->set_status(r, 0);
  EXPECT_EQ(forward_->get_status(r), 0);
}

TEST_F(ForwardTest, UpdateRevivesEveryRule) {
  rule_add({});
  forward_->set_status(rule(0), 1);
  // rule_add() runs update(), which builds the list again from all entries. Appending would leave
  // three rules instead of two, with the first still stamped.
  rule_add({{RULE_HOST, "10.0.0.2"}});
  EXPECT_EQ(forward_->get_status(rule(0)), 0);
  EXPECT_EQ(forward_->forwards.size(), 2u);
}

TEST_F(ForwardTest, RuleFieldsFromTheEntry) {
  rule_add({{RULE_PORT, "-1"}, {RULE_ICPMODE, "sibling"}, {RULE_ICPPORT, "4827"},
            {RULE_TYPE, "socks4"}, {RULE_PROTOCOLS, "ftp,connect"}});
  const Forward& r = rule(0);
  // The rule keeps -1 as it is; the default port is filled in only when a route is chosen.
  EXPECT_EQ(r.port, -1);
  EXPECT_EQ(r.icpmode, ICP_MODE_SIBLING);
  EXPECT_EQ(r.icpport, 4827);
  EXPECT_EQ(r.type, PROXY_TYPE_SOCKS4);
  EXPECT_EQ(r.protocols, FORWARD_PROTOCOL_FTP | FORWARD_PROTOCOL_CONNECT);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Requests that come back, requests of siblings, requests not looked up

// ICP peers here sit on the discard port: asked, they stay silent and are
// stamped dead, which shows that they were asked.
constexpr const char* SILENT_ICP_PORT = "9";

class ForwardCluster : public ForwardFixture {
 protected:
  void SetUp() override {
    ForwardFixture::SetUp();
    cache_->globals.at(8).load_text("50");  // ICP timeout, ms
    conn_->port = 3128;
  }
  void icp_rule_add(const char* host, const char* mode) {
    rule_add({{RULE_HOST, host}, {RULE_ICPMODE, mode}, {RULE_ICPPORT, SILENT_ICP_PORT}});
  }
  // Reads the dead stamp, so it also turns true once route_failed() has stamped a CARP member, and
  // an update() of the rules makes it false again.
  bool asked(size_t k) { return forward_->get_status(rule(k)) != 0; }
};

struct LoopCase {
  const char* name;
  bool carp;
  const char* mode;  // icp mode of the one rule, on 127.0.0.2
  // Extra header lines, each opened by its own line break, because request() adds the closing
  // blank line itself.
  const char* lines;
  int result;
  const char* expect;  // chosen host, "" direct
};

class ForwardLoop : public ForwardCluster, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(ForwardLoop, OwnMarkKeepsTheRequestFromTheParents) {
  const LoopCase& c = GetParam();
  option_set(1, c.carp ? "true" : "false");
  rule_add({{RULE_HOST, "127.0.0.2"}, {RULE_ICPMODE, c.mode}, {RULE_ICPPORT, SILENT_ICP_PORT}});
  request(std::string("GET http://a.test/x HTTP/1.1") + c.lines);
  EXPECT_EQ(forward_->forward_do(conn_), c.result);
  EXPECT_EQ(conn_->proxy_type == PROXY_TYPE_DIRECT ? "" : std::string(conn_->proxy_host),
            c.expect);
  EXPECT_FALSE(asked(0));
}

// A Via entry naming proxy.test:3128 is this proxy's own mark, so the request has been here
// before. With only a default parent to go to, the result is FORWARD_LOOP; with an ICP parent or
// CARP the request goes direct instead. The mark also counts in X-Kestrune-Via, as a later entry
// of a list and with the host in other case, but the port has to agree: 3129 is another proxy.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwardLoop,
    ::testing::Values(
        LoopCase{"default_parent", false, "none", "\r\nVia: 1.1 proxy.test:3128", FORWARD_LOOP,
                 ""},
        LoopCase{"default_parent_own_header", false, "none",
                 "\r\nX-Kestrune-Via: a:1, proxy.test:3128", FORWARD_LOOP, ""},
        LoopCase{"icp_parent_goes_direct", false, "parent",
                 "\r\nVia: 1.1 a, 1.0 PROXY.test:3128 (Kestrune x)", FORWARD_ROUTED, ""},
        LoopCase{"carp_goes_direct", true, "none", "\r\nVia: 1.1 proxy.test:3128",
                 FORWARD_ROUTED, ""},
        LoopCase{"other_port_is_another_proxy", false, "none", "\r\nVia: 1.1 proxy.test:3129",
                 FORWARD_ROUTED, "127.0.0.2"},
        LoopCase{"no_mark", false, "none", "", FORWARD_ROUTED, "127.0.0.2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardCluster, SiblingsRequestIsNotPassedToIcpPeers) {
  icp_rule_add("127.0.0.1", "sibling");
  icp_rule_add("127.0.0.2", "parent");
  rule_add({{RULE_HOST, "127.0.0.3"}});
  conn_->ip = strdup("127.0.0.1");
  EXPECT_EQ(chosen(), "127.0.0.3");
  EXPECT_FALSE(asked(0));
  EXPECT_FALSE(asked(1));
  // From anywhere else both are asked (and stay silent).
  free(conn_->ip);
  conn_->ip = strdup("127.0.0.9");
  request("GET http://a.test/x HTTP/1.0");
  EXPECT_EQ(chosen(), "127.0.0.3");
  EXPECT_TRUE(asked(0));
  EXPECT_TRUE(asked(1));
}

class IcpOnlyWhenLookedUp : public ForwardCluster,
                            public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(IcpOnlyWhenLookedUp, Asks) {
  icp_rule_add("127.0.0.1", "parent");
  request(GetParam().first);
  // The peer stays silent, so every row ends direct; only the stamp tells whether it was asked.
  EXPECT_EQ(chosen(), "");
  EXPECT_EQ(asked(0), GetParam().second) << GetParam().first;
}

// Only the plain GET is put to the peer. HEAD, POST, a byte range, or credentials in a header or
// in the URL keep the request from it. The FTP row fits the rule's default protocols, http and
// ftp, so the mask is not what holds it back.
INSTANTIATE_TEST_SUITE_P(
    Table, IcpOnlyWhenLookedUp,
    ::testing::Values(
        std::make_pair("GET http://a.test/x HTTP/1.0", true),
        std::make_pair("HEAD http://a.test/x HTTP/1.0", false),
        std::make_pair("POST http://a.test/x HTTP/1.0\r\nContent-Length: 0", false),
        std::make_pair("GET http://a.test/x HTTP/1.0\r\nRange: bytes=0-1", false),
        std::make_pair("GET http://a.test/x HTTP/1.0\r\nAuthorization: Basic eDp5", false),
        std::make_pair("GET ftp://bob:pw@a.test/x HTTP/1.0", false)));

TEST_F(ForwardCluster, FailedCarpMemberRestsAndItsUrlsMove) {
  option_set(1, "true");
  rule_add({{RULE_HOST, "127.0.0.1"}, {RULE_PORT, "3001"}});
  rule_add({{RULE_HOST, "127.0.0.2"}, {RULE_PORT, "3002"}});
  // A URL that the second member takes while both answer.
  std::string url;
  // Looks for a URL on which the second member ranks highest. The comparison is strict because a
  // tie with this proxy would go direct.
  for (int k = 0; url.empty(); k++) {
    const std::string u = "http://a.test:80/" + std::to_string(k);
    const uint32_t second = forward_->carp_hash(u, "127.0.0.2");
    if (second > forward_->carp_hash(u, "127.0.0.1") && second > forward_->carp_hash(u, "proxy.test"))
      url = u;
  }
  // Works out who is next once the second member is out: the first member if it beats this proxy
  // outright, otherwise this proxy, which means direct.
  const bool first_before_own =
      forward_->carp_hash(url, "127.0.0.1") > forward_->carp_hash(url, "proxy.test");
  const std::string next = first_before_own ? "127.0.0.1" : "";

  request("GET " + url + " HTTP/1.0");
  EXPECT_EQ(chosen(), "127.0.0.2");
  // Stamps the member dead and returns true, which tells the caller to choose again.
  ASSERT_TRUE(forward_->route_failed(conn_));
  EXPECT_TRUE(asked(1));
  // Runs on the same connection with no request() in between, so forward_do() itself must replace
  // the old route and flag.
  EXPECT_EQ(chosen(), next);
  // The flag follows the choice made last: this proxy keeps what it fetches.
  EXPECT_EQ((conn_->flags & CONN_CARP) != 0, !next.empty());
  // Another request for it goes to the next in rank without a try.
  request("GET " + url + " HTTP/1.0");
  // The stamp belongs to the rule, not to the connection, so a fresh request skips the member too.
  EXPECT_EQ(chosen(), next);
  // Its rest over, the member takes the URL back.
  rule(1).dead = time(nullptr) - FORWARD_DEAD_SECONDS - 1;
  // The stamp now lies one second beyond FORWARD_DEAD_SECONDS, so the member may be chosen again,
  // and that choice clears the stamp.
  request("GET " + url + " HTTP/1.0");
  EXPECT_EQ(chosen(), "127.0.0.2");
  EXPECT_FALSE(asked(1));
}

TEST_F(ForwardCluster, FailedRouteOutsideCarpIsNoRechoice) {
  rule_add({{RULE_HOST, "127.0.0.2"}});
  EXPECT_EQ(chosen(), "127.0.0.2");
  // False means there is no second choice to make. The rule stays unstamped, so the next request
  // can go to the same parent.
  EXPECT_FALSE(forward_->route_failed(conn_));
  EXPECT_FALSE(asked(0));
}

}  // namespace
