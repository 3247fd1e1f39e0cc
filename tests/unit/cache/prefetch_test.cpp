/*
 * Checks the prefetch code from the bottom up: resolving an attribute value to a URL, copying
 * header lines without credentials, choosing a link by rule, queueing it, and parsing a whole
 * page. The fixture installs its own section as the global `prefetch_section` and builds one page
 * connection that the section tests share. Rules feed `link_find`, `add` goes straight to the
 * queue, and the last test sends HTML through the installed parser so that both halves run
 * together. Global state such as the section pointer and `socklist` has to be put back after each
 * test, since later tests see the same globals.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "cache/prefetch.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/net/network.h"
#include "policy/urlfilter.h"
#include "runtime/htmlstream.h"
#include "runtime/mem.h"
#include "runtime/url.h"

namespace {

// Gives URLs a comparable text form. Null becomes "(none)", so a refused link can be compared like
// any other result instead of crashing the test.
std::string key_of(const URL* url) {
  if (url == nullptr)
    return "(none)";
  // `url_create` hands back an allocated C string, so it is copied into `text` before being freed.
  char* key = url_create(url);
  std::string text(key);
  free(key);
  return text;
}

// ---------------------------------------------------------------------------
// Link resolution: the value of an attribute against the page's request.

struct LinkCase {
  const char* value;
  const char* page_path;
  const char* expect;  // cache key form, "(none)" for no URL
};

class LinkResolve : public ::testing::TestWithParam<LinkCase> {};

// The page is always http on page.test:8080, so a row whose result shows port 8080 took its host
// from the page, while one with 80 or 21 named its own. For the "(none)" rows, `url_free` receives
// null.
TEST_P(LinkResolve, GivesTheExpectedUrl) {
  const LinkCase& c = GetParam();
  URL* url = prefetch_link_resolve(c.value, "http", "page.test", 8080, c.page_path);
  EXPECT_EQ(key_of(url), c.expect) << c.value << " on " << c.page_path;
  url_free(url);
}

// A relative value replaces everything after the last slash of the page's path: "a.png" on
// "/dir/index.html" gives "/dir/a.png", and on "/dir/" gives the same. Absolute values ignore the
// page and get their scheme's default port unless they name one.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkResolve,
    ::testing::Values(
        LinkCase{"http://Other.Test/a.png", "/dir/index.html", "http://other.test:80/a.png"},
        LinkCase{"http://other.test:81/x?y=1", "/", "http://other.test:81/x?y=1"},
        LinkCase{"ftp://ftp.test/pub/f.txt", "/", "ftp://ftp.test:21/pub/f.txt"},
        LinkCase{"/img/a.png", "/dir/index.html", "http://page.test:8080/img/a.png"},
        LinkCase{"a.png", "/dir/index.html", "http://page.test:8080/dir/a.png"},
        LinkCase{"a.png", "/", "http://page.test:8080/a.png"},
        LinkCase{"a.png", "/dir/", "http://page.test:8080/dir/a.png"},
        LinkCase{"sub/a.png", "/dir/page", "http://page.test:8080/dir/sub/a.png"},
        // A query is no part of the directory, slash or not.
        LinkCase{"a.png", "/dir/page.cgi?x=1", "http://page.test:8080/dir/a.png"},
        LinkCase{"a.png", "/dir/page.cgi?x=a/b", "http://page.test:8080/dir/a.png"},
        LinkCase{"a.png?v=2", "/dir/p", "http://page.test:8080/dir/a.png?v=2"},
        // Fragments are cut, white space is stripped, single quotes dropped.
        LinkCase{"a.png#top", "/dir/p", "http://page.test:8080/dir/a.png"},
        LinkCase{" a b.png\n", "/dir/p", "http://page.test:8080/dir/ab.png"},
        LinkCase{"'q.png'", "/dir/p", "http://page.test:8080/dir/q.png"},
        // A network-path reference names its own host, on the page's scheme.
        LinkCase{"//cdn.test/x.js", "/dir/p", "http://cdn.test:80/x.js"},
        LinkCase{"", "/dir/p", "(none)"},
        LinkCase{"http://", "/", "(none)"},
        LinkCase{"http://host:99999/", "/", "(none)"},
        LinkCase{"http://a%0d.test/", "/", "(none)"}));

// An overlong path is shortened rather than refused: the slash plus 5000 letters still yields a
// URL, whose path holds exactly `URL_PATH_MAX` characters.
TEST(LinkResolveLimits, PathIsCutAtItsLongest) {
  std::string value(5000, 'a');
  URL* url = prefetch_link_resolve(value.c_str(), "http", "page.test", 80, "/");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(strlen(url->file), URL_PATH_MAX);
  url_free(url);
}

// ---------------------------------------------------------------------------
// The credentials never travel with a queued request.

TEST(PrefetchLines, CopyDropsTheClientsCredentials) {
  // Credentials are dropped whether the line's number is 1 or 0, and "cookie2" goes in spite of
  // its lower case. The whole name has to match, so "X-Authorization-Note" survives although it
  // contains "Authorization".
  HeaderLines lines = {{1, "Accept", "*/*"},          {1, "Cookie", "session=1"},
                       {0, "Authorization", "Basic x"}, {0, "Proxy-Authorization", "Basic y"},
                       {1, "cookie2", "$Version=1"},    {0, "User-Agent", "Browser/1"},
                       {1, "X-Authorization-Note", "kept"}};
  // The copy belongs to the caller; the `unique_ptr` deletes it at the end of the test.
  std::unique_ptr<HeaderLines> copy(prefetch_lines_copy(&lines));
  std::vector<std::string> names;
  for (const HTTP_HEADER& line : *copy)
    names.push_back(line.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "User-Agent", "X-Authorization-Note"}));
  EXPECT_EQ(prefetch_lines_copy(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// The section: rules, the queue's bounds, and what it refuses.

using Fields = std::map<size_t, std::string>;

// Gives each test a fresh section and page. The helpers let a test add rules, look up one tag's
// link, or fill and list the queue without running a real request.
class PrefetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    section_ = std::make_unique<PrefetchSection>();
    // The previous global is remembered so that `TearDown` can restore it before `section_` is
    // destroyed; otherwise the global would point at a deleted object.
    saved_ = prefetch_section;
    prefetch_section = section_.get();
    option(0, "true");
    option(2, "100");
    // Zero means no limit per host, which lets several URLs of one host wait together unless a
    // test sets a number here. Option 2 bounds the whole queue.
    option(3, "0");
    page_ = connection_new();
    page_->header =
        http_header_parse_request("GET http://page.test:8080/dir/index.html HTTP/1.0\r\n\r\n");
    ASSERT_NE(page_->header, nullptr);
  }
  void TearDown() override {
    for (HTMLStream* s : streams_)
      delete s;
    delete page_->htmlstream;
    // Cleared after the delete so that `connection_free` does not meet a pointer to a stream that
    // is already gone.
    page_->htmlstream = nullptr;
    http_header_free(page_->rheader);
    http_header_free(page_->header);
    connection_free(page_);
    prefetch_section = saved_;
    // Only the entries are reset, not the `ip` strings they may hold, so a test that allocates one
    // has to free it itself.
    for (socklist_t& s : socklist)
      s = socklist_t{0, -1, 0, nullptr};
  }

  // Loads the text only; unlike `rule`, it does not call `update`.
  void option(size_t index, const char* text) { section_->globals.at(index).load_text(text); }

  // A rule for img src unless `fields` says otherwise.
  void rule(const Fields& fields) {
    // Each call appends another rule, so the order of calls in a test is the order in which the
    // rules are tried.
    Subsection& sub = section_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    // Defaults come first and `fields` overwrites them by index, so an empty string given by a
    // test really empties the field. Depth "0" lifts the depth limit, keeping depth out of tests
    // that are not about it.
    Fields all = {{Prefetch::TAG, "img"}, {Prefetch::ATTRIBUTE, "src"},
                  {Prefetch::MAX_DEPTH, "0"}};
    for (const auto& [index, text] : fields)
      all[index] = text;
    for (const auto& [index, text] : all)
      sub.items.back().fields.at(index).load_text(text);
    // The section's lock is held while `update` turns the loaded fields into working rules, and is
    // released on return.
    SectionMutexGuard guard(*section_);
    section_->update();
  }

  // The URL the rules find in one tag of the page, in cache key form.
  std::string found(const char* tag) {
    // The lookup needs only a node with a parsed tag, so one is built by hand instead of running
    // the stream parser.
    htmlstream_node node{};
    node.tag = htmlstream_tag_parse(tag, strlen(tag));
    // Starts at zero so that a lookup without a match leaves `limit_` at 0 rather than at the
    // previous lookup's value.
    uint64_t limit = 0;
    URL* url = section_->link_find(&node, page_, &limit);
    limit_ = limit;
    htmlstream_tag_free(node.tag);
    std::string key = key_of(url);
    url_free(url);
    return key;
  }

  // The parsed URL is passed on and not freed here. `lines`, in contrast, stays with the caller,
  // as `queue_add` copies it.
  void add(const char* url, int depth = 1, const HeaderLines* lines = nullptr) {
    section_->queue_add(url_parse(url), lines, PREFETCH_NO_LIMIT, depth);
  }

  // Lists the waiting URLs from oldest to newest. Keys are copied out as strings, so they stay
  // valid after entries are taken and freed.
  std::vector<std::string> queued() {
    std::vector<std::string> keys;
    section_->queue_walk([&](const PREFETCH_QUEUE& e) { keys.push_back(key_of(e.url)); });
    return keys;
  }

  std::unique_ptr<PrefetchSection> section_;
  PrefetchSection* saved_ = nullptr;
  CONNECTION_T* page_ = nullptr;
  // Size limit reported by the latest `found` call.
  uint64_t limit_ = 0;
  std::vector<HTMLStream*> streams_;
  // Constructed with the fixture, therefore before `SetUp` creates the section.
  ShippedDefinition definition_;
};

// An item with no loaded fields shows the built-in defaults: with a maximum depth of 1, a page at
// depth 0 is followed and a prefetched page at depth 1 is not.
TEST_F(PrefetchTest, ShippedDefaultsFollowLinksOfClientPagesOnly) {
  Prefetch rule(Item(section_->subsections.at(0), nullptr));
  EXPECT_EQ(rule.maxdepth, 1);
  EXPECT_TRUE(rule.follows(0));
  EXPECT_FALSE(rule.follows(1));
}

TEST_F(PrefetchTest, RulesChooseTheLink) {
  rule({});
  EXPECT_EQ(found("<img src=a.png>"), "http://page.test:8080/dir/a.png");
  // Tag and attribute names in any case.
  EXPECT_EQ(found("<IMG SRC=\"/b.png\">"), "http://page.test:8080/b.png");
  EXPECT_EQ(found("<a href=c.html>"), "(none)");
  EXPECT_EQ(found("<img alt=x>"), "(none)");
  EXPECT_EQ(limit_, 0u);
  // A value that gives no usable URL does not end the search; the next `src` of the same tag is
  // tried.
  EXPECT_EQ(found("<img src=\"javascript:x\" src=d.png>"), "http://page.test:8080/dir/d.png");
}

TEST_F(PrefetchTest, PatternSkipsToTheNextAttributeOfTheSameName) {
  // The pattern ignores case, so "b.PNG" matches, while the URL found keeps its own spelling.
  rule({{Prefetch::URL_PATTERN, "\\.png$"}});
  EXPECT_EQ(found("<img src=a.gif src=b.PNG>"), "http://page.test:8080/dir/b.PNG");
  EXPECT_EQ(found("<img src=a.gif>"), "(none)");
}

TEST_F(PrefetchTest, RulesThatDoNothing) {
  rule({{Prefetch::ENABLED, "false"}});
  rule({{Prefetch::ATTRIBUTE, ""}});
  rule({{Prefetch::TAG, ""}});
  // This rule is complete but tied to a profile the page lacks, so it stays idle until the page is
  // given "staff" below.
  rule({{Prefetch::PROFILES, "staff"}});
  EXPECT_EQ(found("<img src=a.png>"), "(none)");
  page_->profiles = StringList("staff", ',');
  EXPECT_EQ(found("<img src=a.png>"), "http://page.test:8080/dir/a.png");
}

// Rules are tried in order. The gif stops at the first with 1K, or 1024 bytes; the png fails that
// pattern and falls through to the second with 2K, or 2048.
TEST_F(PrefetchTest, FirstMatchingRuleGivesTheLimit) {
  rule({{Prefetch::URL_PATTERN, "\\.gif$"}, {Prefetch::SIZE_LIMIT, "1K"}});
  rule({{Prefetch::SIZE_LIMIT, "2K"}});
  EXPECT_EQ(found("<img src=a.gif>"), "http://page.test:8080/dir/a.gif");
  EXPECT_EQ(limit_, 1024u);
  EXPECT_EQ(found("<img src=a.png>"), "http://page.test:8080/dir/a.png");
  EXPECT_EQ(limit_, 2048u);
  // No size is set here, and the result is the explicit `PREFETCH_NO_LIMIT`, not 0.
  rule({{Prefetch::TAG, "script"}});
  EXPECT_EQ(found("<script src=s.js>"), "http://page.test:8080/dir/s.js");
  EXPECT_EQ(limit_, PREFETCH_NO_LIMIT);
}

struct DepthCase {
  const char* maxdepth;
  int page_depth;
  bool follows;
};

// `PrefetchTest` already derives from `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class PrefetchDepth : public PrefetchTest, public ::testing::WithParamInterface<DepthCase> {};

// A page is followed while its depth is less than the maximum: with "2", depth 1 passes and depth
// 2 does not. Zero is the exception and follows even at depth 7.
TEST_P(PrefetchDepth, LinksAreFollowedBelowTheMaximumDepth) {
  const DepthCase& c = GetParam();
  rule({{Prefetch::MAX_DEPTH, c.maxdepth}});
  page_->prefetch_depth = c.page_depth;
  EXPECT_EQ(found("<img src=a.png>") != "(none)", c.follows);
}

INSTANTIATE_TEST_SUITE_P(Table, PrefetchDepth,
                         ::testing::Values(DepthCase{"1", 0, true}, DepthCase{"1", 1, false},
                                           DepthCase{"2", 1, true}, DepthCase{"2", 2, false},
                                           DepthCase{"0", 7, true}));

TEST_F(PrefetchTest, QueueIsBoundedAndFirstInFirstOut) {
  // With room for three, the fourth URL is dropped and the oldest entries stay.
  option(2, "3");
  for (const char* u : {"http://a.test/1", "http://b.test/2", "http://c.test/3", "http://d.test/4"})
    add(u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"http://a.test:80/1", "http://b.test:80/2",
                                                "http://c.test:80/3"}));
  EXPECT_EQ(section_->count, 3);
  // A taken entry leaves the queue and belongs to the caller, who releases it with
  // `prefetch_queue_free`.
  PREFETCH_QUEUE* first = section_->queue_take();
  EXPECT_EQ(key_of(first->url), "http://a.test:80/1");
  EXPECT_EQ(first->depth, 1);
  prefetch_queue_free(first);
  EXPECT_EQ(section_->count, 2);
  add("http://d.test/4");
  EXPECT_EQ(queued().back(), "http://d.test:80/4");
  for (int i = 0; i < 3; i++)
    prefetch_queue_free(section_->queue_take());
  EXPECT_EQ(section_->count, 0);
  EXPECT_EQ(section_->queue, nullptr);
  // Adding after the queue has been drained checks that it can start again from an empty list.
  add("http://e.test/5");
  EXPECT_EQ(queued(), (std::vector<std::string>{"http://e.test:80/5"}));
}

TEST_F(PrefetchTest, HostLimitHoldsPerHostWhileTheyWait) {
  option(3, "2");
  // With a limit of two, 0.png and 1.png get in and the other three are dropped, though the queue
  // itself has room for 100.
  for (int i = 0; i < 5; i++)
    add(("http://img.test/" + std::to_string(i) + ".png").c_str());
  add("http://IMG.test:8080/other.png");  // the same host, whatever its port
  add("http://other.test/x.png");
  EXPECT_EQ(queued(), (std::vector<std::string>{"http://img.test:80/0.png",
                                                "http://img.test:80/1.png",
                                                "http://other.test:80/x.png"}));
  // Only waiting entries count towards the host limit, so taking 0.png frees a place for the next
  // image.
  prefetch_queue_free(section_->queue_take());
  add("http://img.test/2.png");
  EXPECT_EQ(queued().back(), "http://img.test:80/2.png");
}

// Duplicates are recognised after normalisation: scheme and host lose their case and a missing
// port becomes 80, so the first two spellings are one URL.
TEST_F(PrefetchTest, UrlQueuedTwiceWaitsOnce) {
  add("http://a.test/x");
  add("HTTP://A.TEST:80/x");
  add("http://a.test/X");  // paths compare exactly
  EXPECT_EQ(queued(), (std::vector<std::string>{"http://a.test:80/x", "http://a.test:80/X"}));
}

// Other schemes and an empty host are refused, while ftp is accepted and gets port 21.
TEST_F(PrefetchTest, OnlyFetchableUrlsAreQueued) {
  for (const char* u : {"https://a.test/", "javascript:void(0)", "mailto:x@y.test", "http:///x",
                        "ftp://f.test/file"})
    add(u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"ftp://f.test:21/file"}));
}

TEST_F(PrefetchTest, HeaderLinesAreCopiedWithoutCredentials) {
  HeaderLines lines = {{1, "Cookie", "a=b"}, {1, "Accept-Language", "en"}};
  add("http://a.test/x", 1, &lines);
  add("http://b.test/x");
  std::vector<size_t> sizes;
  section_->queue_walk([&](const PREFETCH_QUEUE& e) {
    // 99 stands for null headers, which keeps "no lines given" apart from an empty list.
    sizes.push_back(e.headers != nullptr ? e.headers->size() : 99);
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 99}));
  EXPECT_EQ(lines.size(), 2u);  // copied, never taken over
}

TEST_F(PrefetchTest, UrlsOfThisProxyAreRefused) {
  socklist[0] = socklist_t{1, -1, 3128, nullptr};
  socklist[1] = socklist_t{1, -1, 8081, xstrdup("127.0.0.1")};
  for (const char* u : {"http://kestrune.invalid/", "http://KESTRUNE.invalid./status",
                        "http://127.0.0.1:3128/", "http://127.9.9.9:3128/",
                        "http://0.0.0.0:3128/", "http://127.0.0.1:8081/x",
                        // Another address on a port we listen on only elsewhere.
                        "http://127.0.0.2:8081/ok", "http://127.0.0.1:8082/ok"})
    add(u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"http://127.0.0.2:8081/ok",
                                                "http://127.0.0.1:8082/ok"}));
  free(socklist[1].ip);
  // Clears the freed `ip` pointer from the global table.
  socklist[0] = socklist[1] = socklist_t{};
}

TEST_F(PrefetchTest, RequestChecksRefuseAsForAClient) {
  FilterSection filter;
  // The queue's request checks read the global filter, so a local one takes its place and has to
  // be swapped out again before it goes out of scope.
  FilterSection* saved = filter_section;
  filter_section = &filter;
  filter.globals.at(0).load_text("true");
  Subsection& deny = filter.subsections.at(1);
  deny.items.push_back(Item(deny, nullptr));
  deny.items.back().fields.at(Filter::HOST).load_text("^blocked\\.test$");
  {
    // The write lock is held only for the update; the enclosing block ends it before `add` runs
    // the checks.
    SectionWriteGuard guard(filter);
    filter.update();
  }
  add("http://blocked.test/x.png");
  add("http://open.test/x.png");
  filter_section = saved;
  EXPECT_EQ(queued(), (std::vector<std::string>{"http://open.test:80/x.png"}));
}

// A parser is attached only when the section is enabled, the connection is not SSL and the type is
// text/html, whatever its case or parameters.
TEST_F(PrefetchTest, CallbacksOnlyForPlainHtml) {
  rule({});
  struct Case {
    const char* type;
    unsigned flags;
    const char* enabled;
    bool parser;
  };
  for (const Case& c : {Case{"text/html; charset=utf-8", 0u, "true", true},
                        Case{"TEXT/HTML", 0u, "true", true},
                        Case{"text/plain", 0u, "true", false},
                        Case{"text/html", CONN_SSL, "true", false},
                        Case{"text/html", 0u, "false", false}}) {
    option(0, c.enabled);
    // The same page serves every case, so the previous parser must go first; left in place, it
    // would make a later case that expects none fail.
    delete page_->htmlstream;
    page_->htmlstream = nullptr;
    http_header_free(page_->rheader);
    page_->rheader = http_header_parse_response(
        std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type + "\r\n\r\n");
    page_->flags = c.flags;
    section_->setup_callbacks(page_);
    EXPECT_EQ(page_->htmlstream != nullptr, c.parser) << c.type << " " << c.flags;
  }
}

TEST_F(PrefetchTest, PageLinksAreQueuedAtTheNextDepthOncePerTag) {
  rule({{Prefetch::TAG, "Img"}});
  rule({{Prefetch::TAG, "script"}});
  page_->rheader = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
  // The page counts as a client's own, at depth 0, so its links are queued at depth 1.
  page_->prefetch_depth = 0;
  section_->setup_callbacks(page_);
  ASSERT_NE(page_->htmlstream, nullptr);
  // One link is taken per tag, so two.png is passed over. The image inside the comment is ignored,
  // the second one.png is a duplicate, and the `a` tag has no rule, which leaves four URLs in page
  // order.
  const char* html =
      "<html><IMG SRC=one.png src=two.png><img src='/three.png'>"
      "<!-- <img src=hidden.png> --><Img src=four.png><script src=s.js></script>"
      "<img src=one.png><a href=page.html></a></html>";
  // In two pieces, the cut inside a tag.
  page_->htmlstream->Add(html, 20);
  // The first piece ends after "SRC=one.p", so the parser has to keep the unfinished tag until
  // this call completes it.
  page_->htmlstream->Add(html + 20, strlen(html) - 20);
  page_->htmlstream->Add(nullptr, 0);
  EXPECT_EQ(queued(), (std::vector<std::string>{
                          "http://page.test:8080/dir/one.png", "http://page.test:8080/three.png",
                          "http://page.test:8080/dir/four.png", "http://page.test:8080/dir/s.js"}));
  section_->queue_walk([](const PREFETCH_QUEUE& e) {
    EXPECT_EQ(e.depth, 1);
    EXPECT_EQ(e.headers, nullptr);
  });
}

}  // namespace
