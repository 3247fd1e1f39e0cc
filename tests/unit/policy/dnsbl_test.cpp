/*
 * Checks how a host name becomes a blacklist query and how the answer decides a request. The name
 * functions are tested directly. The fixture then puts answers into the process-wide DNS cache
 * under the names the section will build, so a key that differs from the built query would not be
 * found. Each test removes its two keys again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/net/network.h"
#include "policy/dnsbl.h"
#include "runtime/global.h"
#include "runtime/hash.h"
#include "runtime/mem.h"

namespace {

struct DomainCase {
  const char* host;
  const char* domain;
};

// The scan runs from the end, never looks at the first character, and takes
// the text after the second dot, or the whole host when that dot is the
// second character; odd hosts give odd domains, kept as they are.
TEST(DnsblDomain, HostToQueriedDomain) {
  const std::vector<DomainCase> cases = {
      {"www.example.com", "example.com"},
      {"ab.example.com", "example.com"},
      {"a.example.com", "a.example.com"},  // one-letter first label: whole host
      {"example.com", "example.com"},
      {"com", "com"},
      {"", ""},
      {"x", "x"},
      {"a.b", "a.b"},
      {"a.b.c", "a.b.c"},
      {"ab.b.c", "b.c"},
      {"a.b.c.d", "c.d"},
      {"www.a.example.com", "example.com"},
      {".example.com", ".example.com"},  // the first character is not looked at
      {"..com", "..com"},
      {"a..b", "a..b"},
      {"ab..com", ".com"},
      {"www.example.com.", "com."},
      {"1.2.3.4", "3.4"},
  };
  for (const DomainCase& c : cases)
    EXPECT_EQ(dnsbl_domain(c.host), c.domain) << c.host;
}

TEST(DnsblDomain, QueryNameJoinsDomainAndZone) {
  EXPECT_EQ(dnsbl_query("www.example.com", "bl.test"), "example.com.bl.test");
  EXPECT_EQ(dnsbl_query("a.example.com", "bl.test"), "a.example.com.bl.test");
  // Hosts of one domain share a query name, and so one cache entry.
  EXPECT_EQ(dnsbl_query("mail.example.com", "bl.test"),
            dnsbl_query("www.example.com", "bl.test"));
  // The joined name would be 2012 characters long; it is cut to the limit, not refused.
  const std::string zone(2000, 'z');
  EXPECT_EQ(dnsbl_query("example.com", zone).size(), DNSBL_QUERY_MAX);
}

// The section with answers placed in the DNS cache, so that no resolver is
// asked.
class DnsblSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created only when there is none yet, and left in place for later tests.
    if (global.dnscache == nullptr)
      global.dnscache = hash_create(DNSCACHE_BUCKETS);
    section_ = std::make_unique<DnsblSection>();
    section_->globals.at(0).load_text("true");
    section_->globals.at(2).load_text("bl.test");
    section_->globals.at(3).load_text("127.0.0.2-127.0.0.255");
    conn_ = connection_new();
    conn_->header = header_new();
    conn_->header->type = HEADER_TYPE_ABSOLUTE;
    host("www.listed.test");
    answer("listed.test.bl.test", "127.0.0.2");
    answer("unlisted.test.bl.test", "10.0.0.1");
  }
  void TearDown() override {
    for (const char* key : {"listed.test.bl.test", "unlisted.test.bl.test"})
      hash_purge(global.dnscache, key);
    // The header goes first, because it is reached through the connection.
    http_header_free(conn_->header);
    connection_free(conn_);
  }

  void answer(const char* name, const char* address) {
    HASH_NODE* node = hash_insert(global.dnscache, name, xstrdup(address));
    node->time = time(nullptr);
  }
  void host(const char* name) {
    // The old name is released before it is replaced; free does nothing on null.
    free(conn_->header->host);
    conn_->header->host = xstrdup(name);
  }

  // Declared before the section, so it is destroyed after it.
  ShippedDefinition definition_;
  std::unique_ptr<DnsblSection> section_;
  CONNECTION_T* conn_ = nullptr;
};

TEST_F(DnsblSectionTest, ListedAnswerBlocks) {
  EXPECT_EQ(section_->check_and_block(conn_), 1);
  EXPECT_EQ(conn_->variables["FILTER"], "URL BlackList");
  EXPECT_EQ(conn_->variables["DNSBL_IP"], "127.0.0.2");
  EXPECT_EQ(conn_->logentry.filter_name, "dnsbl");
  EXPECT_EQ(conn_->logentry.filtering_reason, "127.0.0.2");
}

TEST_F(DnsblSectionTest, AnswerOutsideTheRangesPasses) {
  host("www.unlisted.test");
  EXPECT_EQ(section_->check_and_block(conn_), 0);
  EXPECT_EQ(conn_->variables.count("DNSBL_IP"), 0u);
}

// One condition is broken at a time and then restored. The last call blocks again, which shows
// that the zeros before it came from the changed setting. It also shows that a single address
// works as a range.
TEST_F(DnsblSectionTest, SwitchedOffUnlessEverythingIsSet) {
  section_->globals.at(0).value = 2;  // only exactly 1 switches the check on
  EXPECT_EQ(section_->check_and_block(conn_), 0);
  section_->globals.at(0).value = 1;
  conn_->bypass = BYPASS_DNSBL;
  EXPECT_EQ(section_->check_and_block(conn_), 0);
  conn_->bypass = 0;
  section_->globals.at(3).load_text("");
  EXPECT_EQ(section_->check_and_block(conn_), 0);
  section_->globals.at(3).load_text("127.0.0.2");
  section_->globals.at(2).load_text("");
  EXPECT_EQ(section_->check_and_block(conn_), 0);
  section_->globals.at(2).load_text("bl.test");
  EXPECT_EQ(section_->check_and_block(conn_), 1);
}

}  // namespace
