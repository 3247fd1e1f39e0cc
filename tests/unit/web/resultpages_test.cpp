/*
 * Renders the result pages for one prepared connection and compares the HTML that reaches the
 * client end. The fixture installs a default request on conn_; a test then adds the state its page
 * reads, calls the show function and fetches the answer through page(), which also checks the
 * response head and the document frame. The tree rows are tested without a connection too, by
 * writing them into a Filebuf. The proxy tests run a small parent proxy in a thread on loopback,
 * and the cache tests put their own cache section in place of the global one. Globals swapped by a
 * test must be put back before the objects they point to go out of scope.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../engine/client_pair_fixture.h"
#include "../shipped_definition.h"
#include "cache/cache.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/http/header.h"
#include "engine/net/socket.h"
#include "runtime/filebuf.h"
#include "runtime/htmlstream.h"
#include "runtime/mem.h"
#include "web/resultpages.h"

namespace {

// The page's title, from what the client got.
std::string title_of(const std::string& answer) {
  const size_t open = answer.find("<title>");
  const size_t close = answer.find("</title>");
  if (open == std::string::npos || close == std::string::npos)
    return "";
  // Skips the 7 characters of "<title>". With the tag at 100 and the end tag at 120, the title is
  // the 13 characters from 107 on.
  return answer.substr(open + 7, close - open - 7);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Common ground for the page tests. The default request carries a query, which must show up in
// titles, and a cookie with angle brackets, which the header page must escape. A test may call
// request() again to work with another URL.
class ResultPages : public ClientPairTest {
 protected:
  void SetUp() override {
    ClientPairTest::SetUp();
    request("GET http://www.example.test/dir/page.html?a=1 HTTP/1.1\r\n"
            "Host: www.example.test\r\nCookie: id=<7>\r\n\r\n");
  }

  // The page the client got, after checking the frame every page shares.
  std::string page() {
    const std::string answer = sent();
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // scan the answer.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_TRUE(contains(answer, "Content-Type: text/html\r\n")) << answer.substr(0, 400);
    EXPECT_TRUE(contains(answer, "Cache-Control: no-cache\r\n"));
    // The blank line and the doctype are searched as one string, which proves that the document
    // starts directly after the response head.
    EXPECT_TRUE(contains(answer, "\r\n\r\n<!DOCTYPE HTML PUBLIC "
                                 "\"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>"));
    EXPECT_TRUE(contains(answer, "</html>\n"));
    return answer;
  }
};

// --- HTML tree --------------------------------------------------------------

std::string tree_of(const std::string& html) {
  HTMLStream stream;
  stream.Add(html.data(), html.size());
  // The feed is finished with a null Add of size 0 before root is read; the page test below does
  // the same.
  stream.Add(nullptr, 0);
  Filebuf rows;
  htmltree_rows(&rows, stream.root);
  // A buffer whose data is null counts as empty text.
  return std::string(rows.data != nullptr ? rows.data : "", rows.size);
}

// Expected markup of one node. The width is the node's depth times 36, so a child of a root node
// has 36. The cell is inserted as given and must already be escaped.
std::string tree_row(int width, const std::string& cell) {
  return "<tr><td><table border=\"0\"><tr><td width=\"" + std::to_string(width) + "\"></td><td>" +
         cell + "</td></tr></table></td></tr>\n";
}

// Text nodes appear in quotes; tag nodes show their name and attributes, each followed by a space,
// which is why the expected "div " and "p " end in one.
TEST(HtmlTreeRows, ChildrenIndentedUnderTheirParentBeforeItsNextSibling) {
  // The b end tag makes the text A adopt b and the text B.
  EXPECT_EQ(tree_of("A<b x=1>B</b>"),
            tree_row(0, "\"A\"") + tree_row(36, "b x=\"1\" ") + tree_row(36, "\"B\""));
  // The p end tag makes div adopt p and t; the div end tag, with no node
  // before div, changes nothing.
  EXPECT_EQ(tree_of("<div><p>t</p></div>"),
            tree_row(0, "div ") + tree_row(36, "p ") + tree_row(36, "\"t\""));
}

// Text and attributes are treated differently: in a text a space becomes &nbsp; and a line break
// <br>, while the spaces inside the title attribute stay plain. Special characters are escaped in
// tag names, attribute names and values alike.
TEST(HtmlTreeRows, ServerTextsAreEscapedAttributeValuesIncluded) {
  // The parser ends a tag at any '>' and a text at any '<', so those reach
  // the page only inside texts; quotes and ampersands reach it anywhere.
  const std::string rows =
      tree_of("line one\nline two<a&b title=\"it's & co\" d'x=a&b>1 > 0</a&b>");
  // Text keeps its line breaks and spaces.
  EXPECT_EQ(rows, tree_row(0, "\"line&nbsp;one<br>line&nbsp;two\"") +
                      tree_row(36, "a&amp;b title=\"it&#39;s &amp; co\" d&#39;x=\"a&amp;b\" ") +
                      tree_row(36, "\"1&nbsp;&gt;&nbsp;0\""));
}

TEST(HtmlTreeRows, ANodeWithoutTagOrTextIsAnEmptyRow) {
  // Value initialisation leaves the node's pointers null, and the walk must still write its row,
  // with an empty cell.
  htmlstream_node node{};
  Filebuf rows;
  htmltree_rows(&rows, &node);
  EXPECT_EQ(std::string(rows.data, rows.size), tree_row(0, ""));
}

TEST(HtmlTreeRows, ADeepTreeIsWalkedWithoutRecursion) {
  // Far deeper than the parser ever nests, deep enough that a recursive
  // walk would need a large stack.
  constexpr int DEPTH = 200000;
  // Sized once and never grown, so the child pointers into the vector stay valid.
  std::vector<htmlstream_node> nodes(DEPTH);
  char text[] = "t";
  for (int i = 0; i < DEPTH; i++) {
    nodes[i] = htmlstream_node{};
    nodes[i].text = text;
    // The last node keeps a null child, which ends the chain.
    if (i + 1 < DEPTH)
      nodes[i].child = &nodes[i + 1];
  }
  htmlstream_node sibling{};
  sibling.text = text;
  // Hung on the root, so after the deepest node the walk has to find its way back up all 199999
  // levels before it reaches this one.
  nodes[0].next = &sibling;
  Filebuf rows;
  htmltree_rows(&rows, &nodes[0]);
  // The expected text joins both rows without a gap: the width 199999 * 36 = 7199964 is followed
  // at once by width 0.
  const std::string out(rows.data, rows.size);
  // The deepest node, then the root's sibling back at depth 0.
  EXPECT_TRUE(contains(out, tree_row((DEPTH - 1) * 36, "\"t\"") + tree_row(0, "\"t\"")));
}

TEST_F(ResultPages, HtmlTreePage) {
  // The test owns this stream. It is deleted and the pointer cleared before the fixture is torn
  // down, so the connection is not left with a dead stream.
  conn_->htmlstream = new HTMLStream;
  // 13 is the length of the literal without its terminating zero.
  conn_->htmlstream->Add("A<b x=1>B</b>", 13);
  conn_->htmlstream->Add(nullptr, 0);
  show_htmltree(conn_);
  delete conn_->htmlstream;
  conn_->htmlstream = nullptr;
  const std::string answer = page();
  // Titles of these pages name host, path and query but no scheme.
  EXPECT_EQ(title_of(answer), "HTML tree for www.example.test/dir/page.html?a=1");
  EXPECT_TRUE(contains(answer, "<table class=\"list\">\n" + tree_row(0, "\"A\"") +
                                   tree_row(36, "b x=\"1\" ") + tree_row(36, "\"B\"") +
                                   "</table>"));
}

// --- Variables, profiles, headers, raw body --------------------------------

TEST_F(ResultPages, VariablesInNameOrderEscapedAndAlternating) {
  // Stored out of order on purpose: ZED, AMP, MID must come out as AMP, MID, ZED, with the first
  // data row even again after the head row.
  conn_->variables["ZED"] = "last";
  conn_->variables["AMP"] = "<b>&";
  conn_->variables["MID"] = "two words";
  show_variables(conn_);
  const std::string answer = page();
  EXPECT_EQ(title_of(answer), "Variables for www.example.test/dir/page.html?a=1");
  EXPECT_TRUE(contains(
      answer,
      "<table class=\"list\">\n"
      "<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>\n"
      "<tr class=\"listeven\"><td>AMP</td><td>&lt;b&gt;&amp;</td></tr>\n"
      "<tr class=\"listodd\"><td>MID</td><td>two&nbsp;words</td></tr>\n"
      "<tr class=\"listeven\"><td>ZED</td><td>last</td></tr>\n</table>"))
      << answer;
}

TEST_F(ResultPages, ProfilesInListOrder) {
  // This order is not alphabetical, so a page that sorted the profiles would fail.
  conn_->profiles.push_back("staff");
  conn_->profiles.push_back("<kids>");
  conn_->profiles.push_back("adults");
  show_profiles(conn_);
  const std::string answer = page();
  EXPECT_EQ(title_of(answer), "Active profiles for www.example.test/dir/page.html?a=1");
  EXPECT_TRUE(contains(answer, "<table class=\"list\">\n<tr><td>staff</td></tr>\n"
                               "<tr><td>&lt;kids&gt;</td></tr>\n<tr><td>adults</td></tr>\n"
                               "</table>"))
      << answer;
}

TEST_F(ResultPages, HeadersBothBlocksEscapedCookiesShown) {
  // Quotes and brackets in the cookie value show that the server block is escaped like the client
  // block. Inside <pre> the line ends and plain spaces are expected unchanged.
  conn_->rheader = http_header_parse_response(
      "HTTP/1.1 200 OK\r\nSet-Cookie: s=\"<v>\"\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(conn_->rheader, nullptr);
  show_headers(conn_);
  const std::string answer = page();
  EXPECT_EQ(title_of(answer), "HTTP headers to/from www.example.test/dir/page.html?a=1");
  EXPECT_TRUE(contains(
      answer, "<table class=\"bigdialog\">\n"
              "<tr class=\"listhead\"><td align=\"center\">Client header</td></tr>\n"
              "<tr><td><pre>GET http://www.example.test/dir/page.html?a=1 HTTP/1.1\r\n"
              "Host: www.example.test\r\nCookie: id=&lt;7&gt;\r\n\r\n</pre></td></tr>\n"
              "<tr class=\"listhead\"><td align=\"center\">Server header</td></tr>\n"
              "<tr><td><pre>HTTP/1.1 200 OK\r\nSet-Cookie: s=&quot;&lt;v&gt;&quot;\r\n"
              "Content-Length: 0\r\n\r\n</pre></td></tr>\n</table>"))
      << answer;
}

TEST_F(ResultPages, RawBodyStopsAtItsFirstZeroByteAndIsLeftAlone) {
  Filebuf body;
  // Ten bytes of markup, the zero byte and "two" make 14. The size must be passed, since the zero
  // would otherwise end the literal early.
  body.Add("<p>one</p>\0two", 14);
  show_filebuf(conn_, &body);
  EXPECT_EQ(body.size, 14u);
  // Both strings are built with their length, so the bytes behind the zero are compared as well;
  // showing the body must not shorten or rewrite it.
  EXPECT_EQ(std::string(body.data, body.size), std::string("<p>one</p>\0two", 14));
  const std::string answer = page();
  EXPECT_EQ(title_of(answer), "Raw contents of www.example.test/dir/page.html?a=1");
  EXPECT_TRUE(contains(answer, "<pre>&lt;p&gt;one&lt;/p&gt;</pre>\n</body></html>\n")) << answer;
  EXPECT_FALSE(contains(answer, "two"));
}

TEST_F(ResultPages, RequestTextsInTitlesAreEscaped) {
  request("GET http://www.example.test/<script>'x\" HTTP/1.1\r\n\r\n");
  show_profiles(conn_);
  const std::string answer = page();
  // Searched in the complete answer, so an unescaped copy outside the title would fail too.
  EXPECT_FALSE(contains(answer, "<script>"));
  EXPECT_EQ(title_of(answer), "Active profiles for www.example.test/&lt;script&gt;&#39;x&quot;");
}

// --- Limits -----------------------------------------------------------------

TEST_F(ResultPages, LimitsShowTheAllowancesLeft) {
  // Without a limit the page prints no special word: the value appears as 4.0 GB in both rows.
  conn_->transfer_limit = TRANSFER_UNLIMITED;
  conn_->upload_limit = TRANSFER_UNLIMITED;
  limits_show(conn_);
  const std::string answer = page();
  EXPECT_EQ(title_of(answer), "Transfer limits for www.example.test/dir/page.html?a=1");
  EXPECT_TRUE(contains(answer, "<tr><td>Download limit</td><td>4.0 GB</td></tr>\n"
                               "<tr><td>Upload limit</td><td>4.0 GB</td></tr>\n"))
      << answer;
}

TEST_F(ResultPages, LimitsBeyondFourGigabytesAreNotCut) {
  // The cast has to come before the shift, because 6 << 30 does not fit an int. The result is
  // 6442450944; cut to 32 bits it would read 2.0 GB. The upload figure checks the smaller unit:
  // 1536 / 1024 = 1.5 KB.
  conn_->transfer_limit = uint64_t(6) << 30;
  conn_->upload_limit = 1536;
  limits_show(conn_);
  const std::string answer = page();
  EXPECT_TRUE(contains(answer, "<td>Download limit</td><td>6.0 GB</td>")) << answer;
  EXPECT_TRUE(contains(answer, "<td>Upload limit</td><td>1.5 KB</td>")) << answer;
}

// --- Proxy test -------------------------------------------------------------

TEST_F(ResultPages, ProxyTestWithoutAnHttpParent) {
  // No server socket is set up here, since a direct connection has no parent to send a test
  // request to.
  conn_->proxy_type = PROXY_TYPE_DIRECT;
  show_proxytest(conn_);
  const std::string answer = page();
  EXPECT_EQ(title_of(answer), "Proxy test for www.example.test/dir/page.html?a=1");
  EXPECT_TRUE(contains(answer, "<table class=\"centerdialog\">\n"
                               "<tr><td>Not forwarding through HTTP proxy</td></tr>\n"))
      << answer;
}

// A parent on loopback that forwards the request it gets to the host and
// port its URL names, adding lines of its own.
class ForwardingParent {
 public:
  // With connect_back false the parent reads the request and hangs up without forwarding it. The
  // thread starts last because run() uses the listener and the flag.
  explicit ForwardingParent(bool connect_back) : connect_back_(connect_back) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    // The address was bound with port 0, which lets the system choose a free port; this call reads
    // back which one it was.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ForwardingParent() {
    // The thread still uses the listener, so it is joined before the socket is closed. If nobody
    // ever connects, the join lasts until the poll in run() times out.
    thread_.join();
    close(listener_);
  }

  // A socket connected to the parent, as the proxy's server side.
  int connect_to() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Succeeds even before run() reaches accept, because the constructor has already called listen
    // and the connection waits in the backlog.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // In host byte order; connect_to() and the tests read it once the constructor is done.
  int port = 0;
  std::string got;  // the request the parent received

 private:
  void run() {
    pollfd p = {listener_, POLLIN, 0};
    // Gives up after 20 seconds without a client, so that the join in the destructor cannot block
    // for good.
    if (poll(&p, 1, 20000) <= 0)
      return;
    const int fd = accept(listener_, nullptr, nullptr);
    char buf[4096];
    ssize_t n;
    // The complete text is searched on each round, so an end of header split over two reads is
    // still found. End of stream or a read error also ends the loop.
    while (got.find("\r\n\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
      got.append(buf, n);
    // "GET http://127.0.0.1:PORT/ HTTP/1.1"
    const size_t colon = got.find(':', got.find("://") + 3);
    const int target = atoi(got.c_str() + colon + 1);
    if (connect_back_) {
      const int back = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target);
      if (connect(back, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // The Via line holds brackets to be escaped and the Proxy-Authorization line a value to be
        // masked; the first proxy test looks for both.
        const std::string forwarded =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nVia: 1.1 parent <p>\r\n"
            "Proxy-Authorization: Basic c2VjcmV0\r\n\r\n";
        // MSG_NOSIGNAL turns a connection already closed by the other side into an error return;
        // otherwise SIGPIPE could end the test program.
        send(back, forwarded.data(), forwarded.size(), MSG_NOSIGNAL);
      }
      close(back);
    }
    close(fd);
  }

  bool connect_back_;
  int listener_ = -1;
  std::thread thread_;
};

class ProxyTest : public ResultPages {
 protected:
  // Makes conn_ look as if it were already connected to this parent, then draws the page. The
  // parent must stay alive during the call, as its thread answers the request sent here.
  void through(ForwardingParent& parent) {
    conn_->proxy_type = PROXY_TYPE_HTTP;
    conn_->proxy_host = xstrdup("127.0.0.1");
    conn_->proxy_port = parent.port;
    conn_->server = new Socket(parent.connect_to());
    show_proxytest(conn_);
    delete conn_->server;
    // Cleared after the delete so that the fixture's clean-up finds no stale server socket.
    conn_->server = nullptr;
  }
};

TEST_F(ProxyTest, ShowsWhatTheParentForwardedWithoutTheParentCredentials) {
  std::string answer;
  {
    // Lives in its own block, so its thread has been joined before the remaining checks run.
    ForwardingParent parent(true);
    through(parent);
    answer = page();
    const std::string head = "Headers received from 127.0.0.1:" + std::to_string(parent.port);
    EXPECT_TRUE(contains(answer, "<table class=\"centerdialog\">\n"
                                 "<tr class=\"listhead\"><td align=\"center\">" +
                                     head + "</td></tr>\n"))
        << answer;
  }
  EXPECT_EQ(title_of(answer), "Proxy test for www.example.test/dir/page.html?a=1");
  // The header line stays visible, but its value is reduced to a star; the check further down
  // makes sure the credentials appear nowhere else.
  EXPECT_TRUE(contains(answer, "<pre>GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Via: 1.1 parent &lt;p&gt;\r\nProxy-Authorization: *\r\n"))
      << answer;
  EXPECT_FALSE(contains(answer, "c2VjcmV0"));
  // What came back through the parent must not remain on the connection as a server response.
  EXPECT_EQ(conn_->rheader, nullptr);
}

TEST_F(ProxyTest, AParentThatNeverConnectsBack) {
  // The proxy waits for the parent's connection as long as for any answer.
  ShippedDefinition definition;
  GeneralSection general;
  Subsection& entries = general.subsections.at(0);
  entries.items.push_back(Item(entries, nullptr));
  entries.items.back().fields.at(4).load_text("1");
  {
    // The update runs under the write guard, and the block releases it before the page is drawn.
    SectionWriteGuard guard(general);
    general.update();
  }
  // From here to the restore below the global points to a local object. Nothing in between returns
  // early: page() uses EXPECT checks, which let the test go on.
  GeneralSection* saved = general_section;
  general_section = &general;
  std::string answer;
  int port;
  {
    ForwardingParent parent(false);
    // Copied out because the parent is gone when the expected text is built.
    port = parent.port;
    through(parent);
    answer = page();
  }
  general_section = saved;
  EXPECT_TRUE(contains(answer, "<tr><td>127.0.0.1:" + std::to_string(port) +
                                   " failed to connect back</td></tr>"))
      << answer;
}

// --- Cache entry ------------------------------------------------------------

class CachePage : public ResultPages {
 protected:
  // The base fixture comes first, then the globals are saved and replaced. TearDown restores them
  // before the base clean-up and before cache_ is destroyed, so cache_section never points to a
  // dead section.
  void SetUp() override {
    ResultPages::SetUp();
    saved_next_cache_ = next_cache_get();
    next_cache_set(cache_now() - 1000);
    cache_.globals.at(2).load_text("64M");
    saved_section_ = cache_section;
    cache_section = &cache_;
  }
  void TearDown() override {
    cache_section = saved_section_;
    next_cache_set(saved_next_cache_);
    ResultPages::TearDown();
  }

  // Stores a finished object under the URL of the current request, the same URL the tests look up
  // afterwards. Closing it gives back the writer's reference, which the refcount check in the
  // first store test depends on.
  void store(const std::string& head, const std::string& body) {
    CACHEMAP* obj = cache_.cache_open(conn_, conn_->header->url, head.c_str(), CACHE_WRITING);
    ASSERT_NE(obj, nullptr);
    cache_.add(obj, body.data(), body.size());
    cache_.cache_close(obj, true);
  }

  // Declared before cache_ so that it is constructed earlier and destroyed later; the parent test
  // above keeps the same order for its section.
  ShippedDefinition definition_;
  CacheSection cache_;
  CacheSection* saved_section_ = nullptr;
  time_t saved_next_cache_ = 0;
};

TEST_F(CachePage, NothingFoundForAnUncachedUrl) {
  cache_show(conn_);
  const std::string answer = page();
  // Unlike the other pages, this title shows the complete URL, including the scheme and the port
  // 80 that the request left out.
  const std::string title =
      "Cache information for http://www.example.test:80/dir/page.html?a=1";
  EXPECT_EQ(title_of(answer), title);
  EXPECT_TRUE(contains(answer, "<table class=\"bigdialog\">\n"
                               "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">" +
                                   title + "</td></tr>\n"
                                           "<tr><td colspan=\"2\">Nothing found</td></tr>\n"))
      << answer;
}

TEST_F(CachePage, AStoredObjectWithoutLastModified) {
  store("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Note: <b>\r\n\r\n", "hello");
  cache_show(conn_);
  const std::string answer = page();
  EXPECT_FALSE(contains(answer, "Nothing found")) << answer;
  // A date the response did not give leaves out the row altogether, rather than showing it with an
  // empty value.
  EXPECT_FALSE(contains(answer, "Last modified")) << answer;
  EXPECT_FALSE(contains(answer, "<td>Path</td>")) << answer;  // memory only
  EXPECT_TRUE(contains(answer, "<tr><td>Size</td><td>")) << answer;
  EXPECT_TRUE(contains(answer, " bytes</td></tr>\n<tr><td>Retrieved</td><td>")) << answer;
  EXPECT_TRUE(contains(answer, " GMT</td></tr>")) << answer;
  for (const char* label : {"Minimum age", "Maximum age", "Validate age",
                            "Last-Modified time factor", "MD5 sum", "Flags"})
    EXPECT_TRUE(contains(answer, std::string("<tr><td>") + label + "</td><td>")) << label;
  EXPECT_TRUE(contains(answer, "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">Header"
                               "</td></tr>\n<tr><td colspan=\"2\"><pre>HTTP/1.1 200 OK\r\n"
                               "Content-Length: 5\r\nX-Note: &lt;b&gt;\r\n\r\n</pre>"))
      << answer;
  // The reader's reference is given back.
  SectionMutexGuard guard(cache_);
  // The lookup takes no lock itself, so the guard above has to be held while the object is found
  // and its count is read.
  CACHEMAP* obj = cache_.find_unlocked(conn_->header->url);
  ASSERT_NE(obj, nullptr);
  // Zero means that both the writer in store() and the reader in cache_show have let go of the
  // object.
  EXPECT_EQ(obj->refcount, 0);
}

TEST_F(CachePage, DatesTheResponseGaveAreShown) {
  store("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
        "Last-Modified: Tue, 01 Jun 2021 10:00:00 GMT\r\n\r\n",
        "hi");
  cache_show(conn_);
  const std::string answer = page();
  EXPECT_TRUE(contains(answer, "<tr><td>Last modified</td><td>Tue, 01 Jun 2021 10:00:00 GMT"
                               "</td></tr>"))
      << answer;
}

}  // namespace
