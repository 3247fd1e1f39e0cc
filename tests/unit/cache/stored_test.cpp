#include <gtest/gtest.h>

#include <string>

#include "cache/stored.h"
#include "engine/http/header.h"

namespace {

struct Message {
  HEADER* h;
  explicit Message(HEADER* header) : h(header) {}
  ~Message() { http_header_free(h); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

HEADER* request(const std::string& lines) {
  return http_header_parse_request("GET http://o/ HTTP/1.1\r\nHost: o\r\n" + lines + "\r\n");
}

HEADER* response(const std::string& lines) {
  return http_header_parse_response("HTTP/1.1 200 OK\r\n" + lines + "\r\n");
}

// The facts of what the cache would keep for `response_lines` answering
// `stored_request`.
StoredFacts kept(const std::string& response_lines, const std::string& stored_request,
                 bool* storable = nullptr) {
  Message resp(response(response_lines));
  Message req(request(stored_request));
  std::string text;
  bool ok = stored_header_text(resp.h, req.h, &text);
  if (storable != nullptr)
    *storable = ok;
  Message stored(http_header_parse_response(text));
  return stored_facts_read(stored.h);
}

TEST(StoredHeader, LeavesOutHopByHopLines) {
  Message resp(response("Connection: a, keep-alive\r\na: 1\r\nKeep-Alive: timeout=5\r\n"
                        "Cache-Control: max-age=60\r\nX-Kept: 2\r\nAge: 3\r\n"));
  std::string text;
  ASSERT_TRUE(stored_header_text(resp.h, nullptr, &text));
  EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nX-Kept: 2\r\nAge: 3\r\n\r\n");
}

TEST(StoredHeader, VaryStarIsNeverKept) {
  for (const char* lines : {"Vary: *\r\n", "Vary: Accept, *\r\n", "Vary: Accept\r\nVary: *\r\n"}) {
    bool storable = true;
    kept(lines, "", &storable);
    EXPECT_FALSE(storable) << lines;
  }
}

TEST(StoredHeader, VaryWithoutTheRequestIsNotKept) {
  Message resp(response("Vary: Accept\r\n"));
  std::string text;
  EXPECT_FALSE(stored_header_text(resp.h, nullptr, &text));
}

struct VaryCase {
  const char* name;
  const char* vary;     // the response's Vary lines
  const char* stored;   // the stored request's lines
  const char* later;    // the later request's lines
  bool matches;
};

const VaryCase VARY_CASES[] = {
    {"no Vary", "", "Accept-Language: de\r\n", "Accept-Language: fr\r\n", true},
    {"same value", "Vary: Accept-Language\r\n", "Accept-Language: de\r\n",
     "Accept-Language: de\r\n", true},
    {"other value", "Vary: Accept-Language\r\n", "Accept-Language: de\r\n",
     "Accept-Language: fr\r\n", false},
    {"white space around the value", "Vary: Accept-Language\r\n", "Accept-Language: de\r\n",
     "Accept-Language:   de  \r\n", true},
    {"absent in both", "Vary: Accept-Language\r\n", "", "", true},
    {"absent in one", "Vary: Accept-Language\r\n", "", "Accept-Language: de\r\n", false},
    {"empty against absent", "Vary: X-A\r\n", "X-A: \r\n", "", false},
    {"names compared without case", "Vary: accept-LANGUAGE\r\n", "Accept-Language: de\r\n",
     "ACCEPT-LANGUAGE: de\r\n", true},
    {"a member field", "Vary: Accept-Encoding\r\n", "Accept-Encoding: gzip\r\n",
     "Accept-Encoding: gzip\r\n", true},
    {"a member field differs", "Vary: Accept-Encoding\r\n", "Accept-Encoding: gzip\r\n",
     "Accept-Encoding: br\r\n", false},
    {"two names, one differs", "Vary: A, B\r\n", "A: 1\r\nB: 2\r\n", "A: 1\r\nB: 3\r\n", false},
    {"Vary on two lines", "Vary: A\r\nVary: B\r\n", "A: 1\r\nB: 2\r\n", "B: 2\r\nA: 1\r\n", true},
    {"a list field on two lines", "Vary: X-L\r\n", "X-L: a, b\r\n", "X-L: a\r\nX-L: b\r\n", true},
    {"separators in values", "Vary: X-A\r\n", "X-A: a&b=c%d\r\n", "X-A: a&b=c%d\r\n", true},
    {"separators do not alias", "Vary: X-A, X-B\r\n", "X-A: 1&x-b=2\r\n", "X-A: 1\r\nX-B: 2\r\n",
     false},
};

class VaryMatch : public ::testing::TestWithParam<VaryCase> {};

TEST_P(VaryMatch, Table) {
  const VaryCase& c = GetParam();
  bool storable = false;
  StoredFacts facts = kept(c.vary, c.stored, &storable);
  ASSERT_TRUE(storable);
  Message later(request(c.later));
  ASSERT_NE(later.h, nullptr);
  EXPECT_EQ(vary_matches(facts, later.h), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Stored, VaryMatch, ::testing::ValuesIn(VARY_CASES),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; p++)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// An object stored by a build that kept no record of the request values
// cannot be matched to any request.
TEST(VaryMatch, VaryWithoutRecordNeverMatches) {
  Message stored(response("Vary: Accept-Language\r\n"));
  StoredFacts facts = stored_facts_read(stored.h);
  Message later(request(""));
  EXPECT_FALSE(vary_matches(facts, later.h));
}

// The record travels under a hop-by-hop name: the writer never sends it.
TEST(VaryMatch, RecordIsNeverPassedOn) {
  Message resp(response("Vary: Cookie\r\n"));
  Message req(request("Cookie: alice\r\n"));
  std::string text;
  ASSERT_TRUE(stored_header_text(resp.h, req.h, &text));
  Message stored(http_header_parse_response(text));
  bool seen = false;
  for (const HTTP_HEADER& line : stored.h->headers)
    if (line.value.find("alice") != std::string::npos) {
      seen = true;
      EXPECT_EQ(line.verbatim, 0) << line.name;
    }
  EXPECT_TRUE(seen);
}

TEST(StoredHeaderUpdated, TheNotModifiedFieldsReplaceTheStoredOnes) {
  Message stored(response("Cache-Control: max-age=1\r\nX-Ver: 1\r\nETag: \"v1\"\r\nAge: 40\r\n"
                          "Content-Length: 5\r\nVary: X-A\r\nKeep-Alive: kestrune-vary x-a=1\r\n"));
  Message fresh(http_header_parse_response(
      "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=3600\r\nX-Ver: 2\r\n"
      "Content-Length: 0\r\nConnection: X-Hop\r\nX-Hop: 1\r\n\r\n"));
  std::string text = stored_header_updated(stored.h, fresh.h);
  EXPECT_EQ(text,
            "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 5\r\nVary: X-A\r\n"
            "Keep-Alive: kestrune-vary x-a=1\r\nCache-Control: max-age=3600\r\nX-Ver: 2\r\n\r\n");
  Message updated(http_header_parse_response(text));
  StoredFacts facts = stored_facts_read(updated.h);
  EXPECT_EQ(facts.max_age, 3600);
  EXPECT_EQ(facts.age, 0);
  EXPECT_FALSE(facts.vary_record.empty());
}

}  // namespace
