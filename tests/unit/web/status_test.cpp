// The status pages over small structures set up in-process: which rows each
// table holds, in which order and classes, and that every outside text is
// escaped.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/connection.h"
#include "engine/core/threads.h"
#include "engine/http/header.h"
#include "engine/net/clientpool.h"
#include "engine/net/serverpool.h"
#include "engine/net/socket.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/stats.h"
#include "web/interface.h"

namespace {

// One table row: its class and the contents of its cells.
struct Row {
  std::string cls;
  std::vector<std::string> cells;
};

using Page = void (*)(Filebuf*, CGIMap&, CONNECTION_T*);

// The page takes its arguments by non-const reference, so they are passed by value here and each
// call works on its own copy. Pages that need no connection get null. The text is copied out
// before the buffer is destroyed.
std::string render(Page page, CGIMap args = CGIMap(), CONNECTION_T* conn = nullptr) {
  Filebuf out;
  page(&out, args, conn);
  return std::string(out.data != nullptr ? out.data : "", out.size);
}

// Every <tr class="..."> of the text in order, with the inner HTML of its
// cells; rows without a class (layout and spacers) are left out.
std::vector<Row> rows(const std::string& html) {
  // The lazy groups stop at the first end tag, so a row must not contain another table. A dot does
  // not match a line break in this grammar, which means a row is found only if it stands on one
  // line.
  static const std::regex tr("<tr class=\"([a-z]+)\">(.*?)</tr>");
  static const std::regex td("<td[^>]*>(.*?)</td>");
  std::vector<Row> found;
  // A default-constructed iterator marks the end of any sequence, so the same one serves the inner
  // loop too.
  for (std::sregex_iterator it(html.begin(), html.end(), tr), end; it != end; ++it) {
    Row row{(*it)[1], {}};
    // Needs a named string: the cell iterators point into it and would dangle on a temporary.
    std::string inner = (*it)[2];
    for (std::sregex_iterator c(inner.begin(), inner.end(), td); c != end; ++c)
      row.cells.push_back((*c)[1]);
    found.push_back(row);
  }
  return found;
}

// The rows of one class family: data rows only.
std::vector<Row> data_rows(const std::vector<Row>& all) {
  // Keeps the two alternating classes, so head rows and the rows of the log form's dialog drop
  // out.
  std::vector<Row> data;
  for (const Row& r : all)
    if (r.cls == "listeven" || r.cls == "listodd")
      data.push_back(r);
  return data;
}

// Builds the expected cells in the type Row uses, so that a complete row is compared in one check.
std::vector<std::string> cells(std::initializer_list<const char*> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

// ---------------------------------------------------------------------------
// Connections

class StatusConnectionsTest : public ::testing::Test {
 protected:
  // A private pool makes the client table predictable. The thread table stays the shared one, so
  // these tests recognise their own workers by client ids that start with 9100.
  void SetUp() override {
    saved_pool_ = global.clientpool;
    pool_ = std::make_unique<ClientPool>();
    global.clientpool = pool_.get();
  }
  void TearDown() override {
    for (int slot : taken_) {
      // Taken anew for each slot. The strings are freed and cleared in the same locked step that
      // marks the slot free, so a reader holding the lock never sees freed text.
      MutexGuard guard(threadlistlock);
      thread_t& t = threads[slot];
      free(t.ip);
      free(t.url);
      free(t.method);
      t.ip = t.url = t.method = nullptr;
      t.state = THREAD_FREE;
      t.clientid = 0;
    }
    // The global goes back first, so nothing can reach the pool while it is destroyed. The
    // connections follow last, because the pool was given pointers to them.
    global.clientpool = saved_pool_;
    pool_.reset();
    for (CONNECTION_T* conn : pooled_)
      connection_free(conn);
  }

  // A free slot of the thread table dressed as a worker in `state`.
  void worker(int state, unsigned clientid, const char* ip, int requests, const char* method,
              const char* url) {
    // Held from the search to the last field, so no other user of this lock can claim the slot in
    // between or see it half filled.
    MutexGuard guard(threadlistlock);
    // Starts at 1, leaving the first slot alone. Each call takes the lowest free slot, so workers
    // added one after another stand in the table in call order, which is the order the rows are
    // expected in.
    for (int i = 1; i < MAXTHREADS; i++) {
      thread_t& t = threads[i];
      if (t.state != THREAD_FREE)
        continue;
      t.state = state;
      t.clientid = clientid;
      t.requests = requests;
      // Heap copies, because TearDown releases them with free(). A null argument stays null, which
      // the test below needs for its worker without method and URL.
      t.ip = ip != nullptr ? xstrdup(ip) : nullptr;
      t.method = method != nullptr ? xstrdup(method) : nullptr;
      t.url = url != nullptr ? xstrdup(url) : nullptr;
      // Remembered so that TearDown gives back exactly the slots this test took.
      taken_.push_back(i);
      return;
    }
    FAIL() << "no free slot";
  }

  void pooled_client(unsigned id, const char* ip, int requests) {
    CONNECTION_T* conn = connection_new();
    conn->id = id;
    conn->ip = xstrdup(ip);
    conn->requests = requests;
    // The connection stays the test's own and is freed in TearDown; the pool is only handed the
    // pointer.
    pooled_.push_back(conn);
    pool_->Add(conn);
  }

  // The page's transferring rows that belong to this test's client ids.
  static std::vector<Row> ours(const std::vector<Row>& all) {
    std::vector<Row> mine;
    // The head row has five cells as well, but "Client ID" fails the prefix test, as do other
    // workers whose ids do not start with 9100.
    for (const Row& r : all)
      if (r.cells.size() == 5 && r.cells[0].rfind("9100", 0) == 0)
        mine.push_back(r);
    return mine;
  }

  std::unique_ptr<ClientPool> pool_;
  ClientPool* saved_pool_ = nullptr;
  std::vector<int> taken_;
  std::vector<CONNECTION_T*> pooled_;
};

TEST_F(StatusConnectionsTest, ListsBusyAndPrefetchingWorkersThenTheClientPool) {
  // Five workers go in and three come out: the idle and the assigned one are left out, the two
  // busy ones and the prefetching one remain. The URL holds each character that needs escaping
  // except the double quote.
  worker(THREAD_BUSY, 910001, "127.0.0.5", 3, "GET", "http://origin.test/a?b=<script>&c='d'");
  worker(THREAD_IDLE, 910002, "127.0.0.6", 1, "GET", "http://idle.test/");
  worker(THREAD_PREFETCH, 910003, "127.0.0.1", 0, "PREFETCH", "http://origin.test/img.png");
  worker(THREAD_ASSIGNED, 910004, "127.0.0.7", 0, "GET", "http://assigned.test/");
  // A busy worker may have neither method nor URL yet; the page then prints NONE in both cells.
  worker(THREAD_BUSY, 910005, "127.0.0.8", 0, nullptr, nullptr);
  pooled_client(77, "127.0.0.9", 4);

  std::string html = render(interface_page_connections);
  std::vector<Row> all = rows(html);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].cells, cells({"<b>Transferring</b>"}));
  EXPECT_EQ(all[1].cells, cells({"Client ID", "IP", "Requests", "Method", "URL"}));

  std::vector<Row> mine = ours(all);
  ASSERT_EQ(mine.size(), 3u) << html;
  EXPECT_EQ(mine[0].cells,
            cells({"910001", "127.0.0.5", "3", "GET",
                   "http://origin.test/a?b=&lt;script&gt;&amp;c=&#39;d&#39;"}));
  EXPECT_EQ(mine[1].cells, cells({"910003", "127.0.0.1", "0", "PREFETCH",
                                  "http://origin.test/img.png"}));
  EXPECT_EQ(mine[2].cells, cells({"910005", "127.0.0.8", "0", "NONE", "NONE"}));

  // The client pool's own table follows the transferring one.
  size_t transferring = html.find("Transferring");
  size_t pool = html.find("<b>Client pool</b>");
  ASSERT_NE(pool, std::string::npos);
  EXPECT_LT(transferring, pool);
  // The cut begins at the heading text, behind the start tag of the row around it, so that row is
  // not matched. What remains is the column head and the single pooled client.
  std::vector<Row> after = rows(html.substr(pool));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].cls, "listeven");
  EXPECT_EQ(after[1].cells[0], "77");
  EXPECT_EQ(after[1].cells[1], "127.0.0.9");
  EXPECT_EQ(after[1].cells[2], "4");
}

TEST_F(StatusConnectionsTest, RowsAlternateFromEven) {
  worker(THREAD_BUSY, 910011, "127.0.0.5", 1, "GET", "http://a.test/");
  worker(THREAD_BUSY, 910012, "127.0.0.5", 2, "GET", "http://b.test/");
  // No client is pooled in this test, so the data rows form one run and the row index alone
  // decides the expected class.
  std::vector<Row> data = data_rows(rows(render(interface_page_connections)));
  // Other tests' workers may be serving too; the classes alternate all the same.
  for (size_t i = 0; i < data.size(); i++)
    EXPECT_EQ(data[i].cls, i % 2 ? "listodd" : "listeven");
}

// ---------------------------------------------------------------------------
// DNS cache

class StatusDnsTest : public ::testing::Test {
 protected:
  // The page reads the cache through the global pointer, so a table of its own gives the test full
  // control over the entries. The old pointer is put back before the table is destroyed.
  void SetUp() override {
    saved_ = global.dnscache;
    cache_ = hash_create(17);
    global.dnscache = cache_;
  }
  void TearDown() override {
    global.dnscache = saved_;
    hash_destroy(cache_);
  }
  void entry(const char* host, const char* addr, time_t age) {
    // Dates the entry back by the wanted age, as the page shows the seconds passed since this
    // time: an entry set 10 seconds back reads "10".
    hash_insert(cache_, host, xstrdup(addr))->time = time(nullptr) - age;
  }

  HASH_TABLE* cache_ = nullptr;
  HASH_TABLE* saved_ = nullptr;
};

TEST_F(StatusDnsTest, EmptyCacheGivesTheHeadRowAlone) {
  std::vector<Row> all = rows(render(interface_page_dnscache));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].cls, "listhead");
  EXPECT_EQ(all[0].cells, cells({"Hostname", "IP address", "Age"}));
}

TEST_F(StatusDnsTest, EntriesInBucketOrderWithTheirAge) {
  entry("origin.test", "192.0.2.10", 10);
  entry("<b>bold</b>.test", "192.0.2.11", 0);
  entry("other.test", "192.0.2.12", 3599);

  std::vector<std::string> expected_order;
  // Walks the buckets and their chains to learn the order, so the test does not depend on where
  // the hash function puts a host.
  for (int b = 0; b < cache_->size; b++)
    for (HASH_NODE* n = cache_->buckets[b]; n != nullptr; n = n->next)
      expected_order.push_back(n->key);

  std::vector<Row> data = data_rows(rows(render(interface_page_dnscache)));
  ASSERT_EQ(data.size(), 3u);
  std::vector<std::string> shown;
  for (size_t i = 0; i < data.size(); i++) {
    EXPECT_EQ(data[i].cls, i % 2 ? "listodd" : "listeven");
    shown.push_back(data[i].cells[0]);
    const std::string& host = data[i].cells[0];
    // The position of an entry is not known in advance, so its row is identified by the host.
    // Address and age differ for each one, which exposes cells mixed up between rows.
    if (host == "origin.test")
      EXPECT_EQ(data[i].cells, cells({"origin.test", "192.0.2.10", "10"}));
    else if (host == "other.test")
      EXPECT_EQ(data[i].cells, cells({"other.test", "192.0.2.12", "3599"}));
    else
      EXPECT_EQ(data[i].cells, cells({"&lt;b&gt;bold&lt;/b&gt;.test", "192.0.2.11", "0"}));
  }
  // The table holds the raw key but the page shows it escaped, so this one is translated before
  // the orders are compared.
  for (std::string& key : expected_order)
    if (key[0] == '<')
      key = "&lt;b&gt;bold&lt;/b&gt;.test";
  EXPECT_EQ(shown, expected_order);
}

// ---------------------------------------------------------------------------
// Headers

class StatusHeadersTest : public ::testing::Test {
 protected:
  // The page gets a connection with an empty header, and each test fills in the lines it wants
  // shown. TearDown frees the header and clears the pointer before the connection is freed.
  void SetUp() override {
    conn_ = connection_new();
    conn_->header = header_new();
  }
  void TearDown() override {
    http_header_free(conn_->header);
    conn_->header = nullptr;
    connection_free(conn_);
  }
  CONNECTION_T* conn_ = nullptr;
};

TEST_F(StatusHeadersTest, BothTablesWithClassesRunningOn) {
  auto& lines = conn_->header->headers;
  lines.push_back(HTTP_HEADER{1, "Host", "kestrune.invalid"});
  lines.push_back(HTTP_HEADER{1, "Cookie", "login=\"a<b>&c'\""});
  // Its first value is 0 where the others have 1, and it is listed all the same.
  lines.push_back(HTTP_HEADER{0, "User-Agent", "curl/8"});
  conn_->header->filtered.push_back(HTTP_HEADER{1, "Host", "kestrune.invalid"});
  conn_->header->filtered.push_back(HTTP_HEADER{1, "X-Added", "<yes>"});

  std::string html = render(interface_page_headers, CGIMap(), conn_);
  std::vector<Row> all = rows(html);
  // Two head rows and three lines for the first table, two head rows and two lines for the second.
  ASSERT_EQ(all.size(), 9u) << html;
  EXPECT_EQ(all[0].cells, cells({"Unfiltered"}));
  EXPECT_EQ(all[1].cells, cells({"Type", "Value"}));
  EXPECT_EQ(all[2].cells, cells({"Host", "kestrune.invalid"}));
  EXPECT_EQ(all[3].cells, cells({"Cookie", "login=&quot;a&lt;b&gt;&amp;c&#39;&quot;"}));
  EXPECT_EQ(all[4].cells, cells({"User-Agent", "curl/8"}));
  EXPECT_EQ(all[5].cells, cells({"Filtered"}));
  EXPECT_EQ(all[6].cells, cells({"Type", "Value"}));
  EXPECT_EQ(all[7].cells, cells({"Host", "kestrune.invalid"}));
  EXPECT_EQ(all[8].cells, cells({"X-Added", "&lt;yes&gt;"}));

  std::vector<std::string> classes;
  for (const Row& r : all)
    classes.push_back(r.cls);
  // The alternation does not start again with the second table: the first ends on an even row, so
  // the first filtered line is odd.
  EXPECT_EQ(classes, (std::vector<std::string>{"listhead", "listhead", "listeven", "listodd",
                                               "listeven", "listhead", "listhead", "listodd",
                                               "listeven"}));
  // Each table stands in a row of its own, separated by a spacer row.
  static const std::regex layout(
      "<tr><td align=\"center\">\\s*<table class=\"list\">[\\s\\S]*?</table>\\s*</td></tr>\\s*"
      "<tr><td>&nbsp;</td></tr>\\s*"
      "<tr><td align=\"center\">\\s*<table class=\"list\">[\\s\\S]*?</table>\\s*</td></tr>");
  // The pattern uses [\s\S] for the table contents because a dot would stop at the first line
  // break.
  EXPECT_TRUE(std::regex_search(html, layout)) << html;
}

TEST_F(StatusHeadersTest, WithoutHeaderFilterTheFilteredTableIsEmpty) {
  conn_->header->headers.push_back(HTTP_HEADER{1, "Host", "kestrune.invalid"});
  std::vector<Row> all = rows(render(interface_page_headers, CGIMap(), conn_));
  // One line was added, so these are the two heads and that line, followed by the two heads of a
  // table without lines.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].cells, cells({"Filtered"}));
  EXPECT_EQ(all[4].cells, cells({"Type", "Value"}));
}

TEST_F(StatusHeadersTest, LongLinesKeepTheirRowsWhole) {
  // Each '<' grows to the four characters of "&lt;", so the cell takes 80000 bytes on the page.
  const std::string value(20000, '<');
  conn_->header->headers.push_back(HTTP_HEADER{1, "X-Long", value});
  conn_->header->headers.push_back(HTTP_HEADER{1, "X-After", "1"});
  std::string html = render(interface_page_headers, CGIMap(), conn_);
  std::string expected;
  for (size_t i = 0; i < value.size(); i++)
    expected += "&lt;";
  // The cell and the row after it are searched as one string: a value cut short, or anything
  // slipped in between the rows, would make the search fail.
  EXPECT_NE(html.find("<td>X-Long</td><td>" + expected + "</td></tr>\n<tr class=\"listodd\">"
                      "<td>X-After</td><td>1</td></tr>"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Log

class StatusLogTest : public ::testing::Test {
 protected:
  // A ring of its own keeps lines logged by other tests out of the page and lets the size tests
  // resize it freely.
  void SetUp() override {
    saved_ = global.logbuffer;
    ring_ = logbuffer_new(1000);
    global.logbuffer = ring_;
  }
  void TearDown() override {
    // The global is restored before the ring is taken apart, so that putlog no longer writes to
    // it. Then the lines, the lock and the ring itself are released, in that order.
    global.logbuffer = saved_;
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
  }
  void lines(int n) {
    // Numbered from the oldest to the newest, so the page, which lists the newest first, starts
    // with the highest number.
    for (int i = 1; i <= n; i++)
      logbuffer_add(ring_, ("line " + std::to_string(i)).c_str());
  }
  static std::vector<std::string> shown(const std::string& html) {
    std::vector<std::string> texts;
    // The search starts at the list, behind the form. If the table is missing, substr throws and
    // the test fails instead of comparing an empty list.
    size_t list = html.find("<table class=\"list\"");
    for (const Row& r : data_rows(rows(html.substr(list))))
      texts.push_back(r.cells.at(0));
    return texts;
  }
  static std::string size_field(const std::string& html) {
    std::smatch m;
    static const std::regex field("name=\"size\" size=\"10\" value=\"([^\"]*)\"");
    // A missing field gives "?", which matches none of the sizes the tests expect.
    return std::regex_search(html, m, field) ? m[1].str() : "?";
  }
  static CGIMap args(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    CGIMap map;
    for (const auto& p : pairs)
      map[p.first] = p.second;
    return map;
  }

  LOGBUFFER* ring_ = nullptr;
  LOGBUFFER* saved_ = nullptr;
};

TEST_F(StatusLogTest, NewestFirstEscapedWithTheForm) {
  lines(2);
  logbuffer_add(ring_, "<script>alert('x')</script> & more");
  std::string html = render(interface_page_log);
  EXPECT_EQ(shown(html),
            (std::vector<std::string>{
                "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more", "line 2", "line 1"}));
  EXPECT_NE(html.find("<form action=\"log\" method=\"POST\">"), std::string::npos);
  EXPECT_NE(html.find("<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">"
                      "Regular expression match</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<input type=\"checkbox\" name=\"clear\">"), std::string::npos);
  EXPECT_NE(html.find("<tr class=\"dialogfoot\">"), std::string::npos);
  EXPECT_EQ(size_field(html), "1000");
  std::vector<Row> data = data_rows(rows(html));
  for (size_t i = 0; i < data.size(); i++)
    EXPECT_EQ(data[i].cls, i % 2 ? "listodd" : "listeven");
}

TEST_F(StatusLogTest, PatternMatchesWithoutRegardToCase) {
  // The second line does not match and must vanish; the others match in three spellings and come
  // back newest first.
  logbuffer_add(ring_, "an error here");
  logbuffer_add(ring_, "all is well");
  logbuffer_add(ring_, "ERROR: loud");
  logbuffer_add(ring_, "Errors <many>");
  std::string html = render(interface_page_log, args({{"pattern", "error"}}));
  EXPECT_EQ(shown(html),
            (std::vector<std::string>{"Errors &lt;many&gt;", "ERROR: loud", "an error here"}));
  // The field shows the pattern back, escaped.
  html = render(interface_page_log, args({{"pattern", "\"><b>"}}));
  EXPECT_NE(html.find("name=\"pattern\" size=\"80\" value=\"&quot;&gt;&lt;b&gt;\""),
            std::string::npos);
}

TEST_F(StatusLogTest, BadPatternFiltersNothingAndIsLogged) {
  lines(3);
  std::vector<std::string> texts =
      shown(render(interface_page_log, args({{"pattern", "(unclosed"}})));
  // Three lines and the message about the pattern. The message is logged before the page reads the
  // ring, so it is already on top of the same page.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find("(unclosed"), std::string::npos);  // the compile failure, newest
  EXPECT_EQ(texts[1], "line 3");
  EXPECT_EQ(texts[3], "line 1");
}

TEST_F(StatusLogTest, SizeAndClear) {
  struct Case {
    const char* size;
    const char* clear;
    int held_after;     // lines the ring holds after the page
    const char* field;  // the size the form shows
  };
  const Case cases[] = {
      {"5", "", 5, "5"},         // keeps the five newest
      {"", "", 8, "1000"},       // no size: nothing changes
      {"-3", "", 8, "1000"},     // a negative size is ignored
      {"abc", "", 0, "0"},       // no digits: size 0
      {"20", "on", 0, "20"},     // emptied, then resized
      {"", "yes", 8, "1000"},    // only "on" clears
      {"7lines", "", 7, "7"},    // the leading number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("size=") + c.size + " clear=" + c.clear);
    logbuffer_clear(ring_);
    logbuffer_resize(ring_, 1000);
    lines(8);
    std::string html = render(interface_page_log, args({{"size", c.size}, {"clear", c.clear}}));
    EXPECT_EQ(ring_->count, c.held_after);
    EXPECT_EQ(size_field(html), c.field);
    std::vector<std::string> texts = shown(html);
    ASSERT_EQ(texts.size(), static_cast<size_t>(c.held_after));
    // An emptied ring has no front element to look at.
    if (c.held_after > 0) {
      EXPECT_EQ(texts.front(), "line 8");
    }
  }
  // After clear and resize to 20 the ring keeps up to 20 new lines.
  logbuffer_clear(ring_);
  render(interface_page_log, args({{"size", "20"}, {"clear", "on"}}));
  lines(25);
  // Of the 25 lines the five oldest are pushed out, and the capacity itself stays at 20.
  EXPECT_EQ(ring_->count, 20);
  EXPECT_EQ(ring_->size, 20);
}

TEST_F(StatusLogTest, LineLoggedWhileThePageReadsSkipsTheRing) {
  lines(1);
  {
    // Would wait for the write lock behind the reader's own read lock.
    LogRingReadLock guard(ring_);
    // The same thread already holds the read lock, so this line is left out of the ring. The call
    // after the block, with the lock released, is stored normally.
    putlog(LOG_ADVICE, "logged by the reader");
  }
  putlog(LOG_ADVICE, "logged afterwards");
  std::vector<std::string> texts = shown(render(interface_page_log));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("logged afterwards"), std::string::npos);
  EXPECT_EQ(texts[1], "line 1");
}

// ---------------------------------------------------------------------------
// Pool

class StatusPoolTest : public ::testing::Test {
 protected:
  // The page finds the pool through the global, so an empty pool of the test's own replaces it
  // until TearDown.
  void SetUp() override {
    saved_ = global.serverpool;
    pool_ = std::make_unique<ServerPool>();
    global.serverpool = pool_.get();
  }
  void TearDown() override {
    global.serverpool = saved_;
    // The pool goes before the peer ends are closed, so its connections stay open at the other
    // side for as long as it exists.
    pool_.reset();
    for (int fd : peers_)
      close(fd);
  }
  // Makes a connected pair, hands one end to the caller as a new Socket and keeps the other open
  // until TearDown, so the pooled connection does not look closed. The tests pass the Socket on to
  // the pool and never delete it themselves.
  Socket* socket() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peers_.push_back(fds[1]);
    return new Socket(fds[0]);
  }

  std::unique_ptr<ServerPool> pool_;
  ServerPool* saved_ = nullptr;
  std::vector<int> peers_;
};

TEST_F(StatusPoolTest, EveryPooledConnectionOldestFirstWithoutPassword) {
  pool_->Add(socket(), "http", "origin.test", 8080, nullptr, nullptr);
  pool_->Add(socket(), "ftp", "<ftp>.test", 21, "anne&co", "s3cret-pass");
  // The connection added first is at the front. Dating it back gives an age of 42 that differs
  // from the 0 of the second one, so swapped rows would show.
  pool_->pool.front()->added = time(nullptr) - 42;

  std::string html = render(interface_page_pool);
  std::vector<Row> all = rows(html);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].cls, "listhead");
  EXPECT_EQ(all[0].cells, cells({"Protocol", "Host", "Port", "Username", "Age"}));
  EXPECT_EQ(all[1].cls, "listeven");
  // A connection without a user name shows "(none)" in that cell.
  EXPECT_EQ(all[1].cells, cells({"http", "origin.test", "8080", "(none)", "42"}));
  EXPECT_EQ(all[2].cls, "listodd");
  EXPECT_EQ(all[2].cells, cells({"ftp", "&lt;ftp&gt;.test", "21", "anne&amp;co", "0"}));
  // Searches for the beginning of the password only, so a shortened copy would be caught as well.
  EXPECT_EQ(html.find("s3cret"), std::string::npos);
}

TEST_F(StatusPoolTest, EmptyPoolGivesTheHeadRowAlone) {
  EXPECT_EQ(rows(render(interface_page_pool)).size(), 1u);
}

// ---------------------------------------------------------------------------
// Statistics

TEST(StatusStatsTest, EveryGroupAsATableWithSixtyFourBitValues) {
  globalstats_init();
  global.stats.AddCounter("users", "status-page-user", STAT_DECIMAL);
  // 4294967301, which a 32-bit counter would show as 5. The braces make the shifted value 64 bits
  // wide; a plain int cannot be shifted by 32.
  const uint64_t big = (uint64_t{1} << 32) + 5;
  global.stats.Increment("users", "status-page-user", big);

  std::string html = render(interface_page_stats);
  size_t at = 0;
  for (const auto& group : global.stats.groups()) {
    std::string head = "colspan=\"2\">" + group->name + "</td></tr>";
    // Each search starts where the last group was found, so the groups must appear in the order of
    // groups().
    size_t found = html.find(head, at);
    EXPECT_NE(found, std::string::npos) << group->name;
    // A group that is not found leaves the position unchanged, so the groups after it are still
    // checked.
    at = found == std::string::npos ? at : found;
  }
  EXPECT_NE(html.find("<td width=\"40%\">status-page-user</td><td>4294967301 ("),
            std::string::npos);
  // Both searches give the same position only if the first table on the page is one of full width.
  EXPECT_EQ(html.find("<table"), html.find("<table width=\"100%\""));
}

}  // namespace
