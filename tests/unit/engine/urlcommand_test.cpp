/*
 * Takes command labels such as "xx--fresh." off a request's host or path, keeps them as a list and
 * puts them back into URLs, checking each direction. The plain tests run the parser and its
 * inverse on a string. The connection tests feed in a raw request, call url_command_extract and
 * then read the command list, the rewritten header fields and the bytes sent to the client. A
 * result of 1 goes with a request that carries on, 0 with one answered by a redirect.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client_pair_fixture.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/socket.h"

namespace {

// The commands of a list as "name" or "name[options]", in order.
std::vector<std::string> names(url_command_t* const* list) {
  std::vector<std::string> out;
  // A null pointer closes the array, and a null list gives an empty vector, so results can be
  // compared without a check first. Null options print no brackets.
  for (; list != nullptr && *list != nullptr; list++)
    out.push_back(std::string((*list)->name) +
                  ((*list)->options != nullptr ? std::string("[") + (*list)->options + "]" : ""));
  return out;
}

struct ParseCase {
  const char* text;
  std::vector<std::string> commands;
  const char* rest;
};

class UrlCommandParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlCommandParse, TakesLeadingLabels) {
  const ParseCase& c = GetParam();
  // The parser removes the labels from the buffer it is given, so it gets a writable copy. The
  // string's size does not follow that change, which is why the rest is compared as a C string.
  std::string text = c.text;
  url_command_t** list = url_command_parse(text.data());
  EXPECT_EQ(names(list), c.commands) << c.text;
  EXPECT_STREQ(text.c_str(), c.rest) << c.text;
  // No label gives a null list, not an empty array. "xx--.host" still counts as one command, with
  // an empty name.
  EXPECT_EQ(list == nullptr, c.commands.empty());
  url_command_free(list);
}

// A label counts only with its closing dot: "xx--fresh.xx--raw" gives "fresh", then parsing stops
// and "xx--raw" stays as the host. Names keep their capitals although the prefix is matched
// without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlCommandParse,
    ::testing::Values(
        ParseCase{"www.example.test", {}, "www.example.test"},
        ParseCase{"xx--bypass.xx--fresh.www.example.test", {"bypass", "fresh"}, "www.example.test"},
        ParseCase{"XX--Fresh.host", {"Fresh"}, "host"},                 // prefix in capitals
        ParseCase{"xx--bypass[-f+m].host", {"bypass[-f+m]"}, "host"},
        ParseCase{"xx--template[blocked].host", {"template[blocked]"}, "host"},
        ParseCase{"xx--bypass[fm.host", {"bypass"}, "host"},            // no ']' in the label
        ParseCase{"xx--bypass]x[.host", {"bypass]x"}, "host"},          // ']' before '['
        ParseCase{"xx--raw", {}, "xx--raw"},                            // no dot: stays
        ParseCase{"xx--fresh.xx--raw", {"fresh"}, "xx--raw"},
        ParseCase{"xx--.host", {""}, "host"},
        ParseCase{"host.xx--fresh.test", {}, "host.xx--fresh.test"}));  // only leading labels

TEST(UrlCommand, FindIgnoresCase) {
  std::string text = "xx--Bypass[f].xx--fresh.host";
  url_command_t** list = url_command_parse(text.data());
  // ASSERT, since the next line dereferences the result of the same search.
  ASSERT_NE(url_command_find(list, "BYPASS"), nullptr);
  EXPECT_STREQ(url_command_find(list, "bypass")->options, "f");
  EXPECT_EQ(url_command_find(list, "raw"), nullptr);
  EXPECT_EQ(url_command_find(nullptr, "raw"), nullptr);
  url_command_free(list);
}

TEST(UrlCommand, CreateRebuildsTheLabels) {
  std::string text = "xx--bypass[fm].xx--fresh.host";
  url_command_t** list = url_command_parse(text.data());
  char* labels = url_command_create(list);
  EXPECT_STREQ(labels, "xx--bypass[fm].xx--fresh.");
  free(labels);
  url_command_free(list);
  // A null list gives an empty string on the heap, not null, so the result is used and freed in
  // the same way in both cases.
  labels = url_command_create(nullptr);
  EXPECT_STREQ(labels, "");
  free(labels);
}

using CommandConnection = ClientPairTest;

// Both copies of the host must change together, the separate host field and the one inside the
// URL; port and query stay as they were.
TEST_F(CommandConnection, AbsoluteUrlLosesItsLabels) {
  request("GET http://xx--bypass.xx--fresh.www.example.test:8080/a?b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(url_command_extract(conn_), 1);
  EXPECT_EQ(names(conn_->url_command), (std::vector<std::string>{"bypass", "fresh"}));
  EXPECT_STREQ(conn_->header->host, "www.example.test");
  EXPECT_STREQ(conn_->header->url, "http://www.example.test:8080/a?b");
}

// An origin-form request has no host in its URL, so the labels are looked for, and removed, in the
// Host header.
TEST_F(CommandConnection, OriginFormTakesThemFromTheHostHeader) {
  request("GET /a HTTP/1.1\r\nHost: xx--raw.www.example.test\r\n\r\n");
  EXPECT_EQ(url_command_extract(conn_), 1);
  EXPECT_EQ(names(conn_->url_command), std::vector<std::string>{"raw"});
  EXPECT_STREQ(conn_->header->host_header, "www.example.test");
}

struct PathCase {
  const char* file;
  std::vector<std::string> commands;
  const char* rest;
};

class CommandPath : public CommandConnection, public ::testing::WithParamInterface<PathCase> {};

// With neither a host in the URL nor a Host header, "/xx--fresh./index.html" is split at the
// second slash: "xx--fresh." holds the commands and "/index.html" remains. A path without commands
// also returns 1 and is left unchanged.
TEST_P(CommandPath, OriginFormWithoutHostUsesTheFirstSegment) {
  request(std::string("GET ") + GetParam().file + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(url_command_extract(conn_), 1);
  EXPECT_EQ(names(conn_->url_command), GetParam().commands);
  EXPECT_STREQ(conn_->header->file, GetParam().rest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandPath,
    ::testing::Values(PathCase{"/xx--fresh./index.html", {"fresh"}, "/index.html"},
                      PathCase{"/xx--bypass%5Bf%5D./a/b", {"bypass[f]"}, "/a/b"},  // decoded
                      PathCase{"/xx--fresh.", {}, "/xx--fresh."},  // no second '/'
                      PathCase{"/docs/index.html", {}, "/docs/index.html"}));

TEST_F(CommandConnection, OwnCommandsWinOverTheReferers) {
  request("GET http://xx--raw.host.test/img.png HTTP/1.1\r\n"
          "Referer: http://xx--fresh.host.test/page.html\r\n\r\n");
  EXPECT_EQ(url_command_extract(conn_), 1);
  EXPECT_EQ(names(conn_->url_command), std::vector<std::string>{"raw"});
  // The Referer loses its labels even when its commands are not used, so they do not travel on
  // with the request.
  EXPECT_STREQ(conn_->header->referer, "http://host.test/page.html");
  EXPECT_EQ(sent(), "");
}

// Clients commonly repeat a redirected POST as a GET without its body, so here the Referer's
// commands are taken over directly.
TEST_F(CommandConnection, PostTakesTheReferersCommands) {
  request("POST http://host.test/form HTTP/1.1\r\n"
          "Referer: http://xx--bypass[f].host.test/page.html\r\n\r\n");
  EXPECT_EQ(url_command_extract(conn_), 1);
  EXPECT_EQ(names(conn_->url_command), std::vector<std::string>{"bypass[f]"});
}

TEST_F(CommandConnection, GetFromACommandedPageIsRedirected) {
  request("GET http://host.test:8080/img.png HTTP/1.1\r\n"
          "Referer: http://xx--fresh.host.test/page.html\r\n\r\n");
  EXPECT_EQ(url_command_extract(conn_), 0);
  EXPECT_EQ(conn_->url_command, nullptr);
  std::string out = sent();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(out.rfind("HTTP/1.1 302 ", 0), 0u) << out;
  EXPECT_NE(out.find("Location: http://xx--fresh.host.test:8080/img.png\r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos) << out;
}

struct RedirectCase {
  const char* host;
  const char* location;
};

class CommandRedirect : public CommandConnection,
                        public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(CommandRedirect, OriginFormTakesItsHostFromTheHostHeader) {
  request(std::string("GET /img.png HTTP/1.1\r\nHost: ") + GetParam().host +
          "\r\nReferer: http://xx--fresh.host.test/page.html\r\n\r\n");
  EXPECT_EQ(url_command_extract(conn_), 0);
  std::string out = sent();
  EXPECT_NE(out.find(std::string("Location: ") + GetParam().location + "\r\n"),
            std::string::npos)
      << out;
}

// Without a port in the Host header the Location names port 80 explicitly; a given port is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandRedirect,
    ::testing::Values(RedirectCase{"host.test", "http://xx--fresh.host.test:80/img.png"},
                      RedirectCase{"host.test:8080", "http://xx--fresh.host.test:8080/img.png"}));

struct AddCase {
  const char* location;
  const char* expect;
};

class CommandAdd : public CommandConnection, public ::testing::WithParamInterface<AddCase> {};

TEST_P(CommandAdd, CarriesTheCommandsIntoAUrl) {
  request("GET http://xx--fresh.host.test:8080/dir/page.html HTTP/1.1\r\n\r\n");
  ASSERT_EQ(url_command_extract(conn_), 1);
  char* url = url_command_add(conn_, GetParam().location);
  EXPECT_STREQ(url, GetParam().expect);
  free(url);
}

// A full URL gets the labels before its own host and does not take over port 8080. The other two
// are completed from the request: "next.html" replaces "page.html" within "/dir/".
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandAdd,
    ::testing::Values(
        AddCase{"http://other.test/x", "http://xx--fresh.other.test/x"},
        AddCase{"/abs/path", "http://xx--fresh.host.test:8080/abs/path"},
        AddCase{"next.html", "http://xx--fresh.host.test:8080/dir/next.html"}));

TEST_F(CommandConnection, AddKeepsItsResultBounded) {
  request("GET http://xx--fresh.host.test/ HTTP/1.1\r\n\r\n");
  ASSERT_EQ(url_command_extract(conn_), 1);
  std::string long_url = "http://other.test/" + std::string(5000, 'a');
  char* url = url_command_add(conn_, long_url.c_str());
  // The URL has 18 + 5000 characters and the label "xx--fresh." adds 10, so the full 5028 are cut
  // to 4095.
  EXPECT_EQ(strlen(url), 4095u);
  free(url);
}

}  // namespace
