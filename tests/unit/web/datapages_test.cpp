// The cache, prefetch and URL blacklist pages over structures set up in
// process: a cache section holding objects with chosen times and sizes, a
// prefetch queue, and a URL blacklist read from a small folder. What each
// list shows, which filters take which objects, what a deletion removes,
// what the forms are preset to, and that every outside text is escaped.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../shipped_definition.h"
#include "cache/cache.h"
#include "cache/prefetch.h"
#include "engine/core/connection.h"
#include "policy/urlblacklist.h"
#include "runtime/filebuf.h"
#include "runtime/url.h"
#include "web/interface.h"

namespace {

using Page = void (*)(Filebuf*, CGIMap&, CONNECTION_T*);
using Args = std::map<std::string, std::string>;

// Runs one page in process. The arguments are copied into a fresh CGIMap, the page writes its HTML
// into a Filebuf, and the buffer comes back as a string. The connection passed is null, so a page
// tested here must get by without one.
std::string render(Page page, const Args& given = {}) {
  CGIMap args;
  // The page takes the map by non-const reference. Copying keeps the caller's Args as they were,
  // so a case table can be rendered more than once.
  for (const auto& [name, value] : given)
    args[name] = value;
  Filebuf out;
  page(&out, args, nullptr);
  // A buffer nothing was written to may have null data, and building a std::string from a null
  // pointer is undefined even at length 0, hence the literal in its place.
  return std::string(out.data != nullptr ? out.data : "", out.size);
}

// One table row. `cls` is empty when the tr has no class attribute, and `cells` holds the inner
// HTML of the td elements, still escaped as the page wrote it.
struct Row {
  std::string cls;
  std::vector<std::string> cells;
};

// The rows of every table of class `cls`, in order, with their cells' inner
// HTML. The pages nest no table inside a list.
std::vector<std::vector<Row>> tables(const std::string& html, const std::string& cls) {
  // [\s\S] stands in for the dot, which does not match a newline in this regex dialect, and the
  // lazy *? stops at the first closing tag so that two rows are not read as one. A tr with any
  // attribute other than a lowercase class is not matched at all.
  static const std::regex tr("<tr( class=\"([a-z]+)\")?>([\\s\\S]*?)</tr>");
  static const std::regex td("<td[^>]*>([\\s\\S]*?)</td>");
  std::vector<std::vector<Row>> found;
  const std::string open = "<table class=\"" + cls + "\">";
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    // If the closing tag is missing, `end` is npos and substr clips the huge length to the rest of
    // the page.
    const size_t end = html.find("</table>", at);
    const std::string inner = html.substr(at, end - at);
    std::vector<Row> rows;
    // `stop` is default-constructed, which makes it the end marker for any sregex_iterator, so the
    // inner loop over cells uses it too.
    for (std::sregex_iterator it(inner.begin(), inner.end(), tr), stop; it != stop; ++it) {
      Row row{(*it)[2], {}};
      // The cell text needs a named string: the iterator below keeps pointing into it, and a
      // temporary would be gone before the first step.
      const std::string cells = (*it)[3];
      for (std::sregex_iterator c(cells.begin(), cells.end(), td); c != stop; ++c)
        row.cells.push_back((*c)[1]);
      rows.push_back(row);
    }
    found.push_back(rows);
  }
  return found;
}

// The data rows of a list, their classes checked to alternate from
// "listeven".
std::vector<Row> data_rows(const std::vector<Row>& rows) {
  // Header rows and others of another class are skipped without being counted, so the first data
  // row has index 0 and must be "listeven", the next "listodd". The check is an EXPECT, so a wrong
  // class is reported and the row is still returned.
  std::vector<Row> data;
  for (const Row& r : rows) {
    if (r.cls != "listeven" && r.cls != "listodd")
      continue;
    EXPECT_EQ(r.cls, data.size() % 2 == 0 ? "listeven" : "listodd");
    data.push_back(r);
  }
  return data;
}

// Gives capture group 1 of the first match, so the pattern must have a group. "(none)" marks no
// match and keeps it apart from a group that matched nothing.
std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : "(none)";
}

// ---------------------------------------------------------------------------
// Cache page

const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

// Takes the date as people write it and shifts it to what tm holds: March 2001 becomes tm_mon 2
// and tm_year 101. The result is in the machine's local time zone.
time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // -1 lets mktime work out whether summer time applies on that date. With 0, a June time could
  // come out an hour off.
  t.tm_isdst = -1;
  return mktime(&t);
}

// A bound's fields as its form row shows them.
struct ShownBound {
  // Kept as text, not numbers, so that leading zeros can be checked: "05" and "5" differ here. A
  // field that was not found reads "(none)".
  std::string month, day, year, hour, minute;
  bool box;
};

// Reads the five fields and the tick box of one bound back from the form. `prefix` is the start of
// the field names, such as "ma" in "mamonth", and `box` is the full name of the tick box.
ShownBound shown(const std::string& page, const std::string& prefix, const char* box) {
  const std::string select = "<select name=\"" + prefix;
  ShownBound b;
  // Between the select tag and the selected option the pattern lets through only option tags and
  // plain text. It therefore cannot run past the end of this select and pick up the choice of a
  // later one; a select with nothing selected gives "(none)".
  b.month = first_match(page, select + "month\">[^<]*?(?:<option[^>]*>[^<]*?)*?"
                                       "<option value=\"(\\w+)\" selected>");
  b.day = first_match(page, select + "day\">[^<]*?(?:<option[^>]*>[^<]*?)*?"
                                     "<option value=\"(\\d+)\" selected>");
  b.year = first_match(page, "name=\"" + prefix + "year\" size=\"4\" value=\"(-?\\d+)\"");
  b.hour = first_match(page, "name=\"" + prefix + "hour\" size=\"2\" value=\"(-?\\d+)\"");
  b.minute = first_match(page, "name=\"" + prefix + "minute\" size=\"2\" value=\"(-?\\d+)\"");
  // A box counts as ticked only if "checked>" comes straight after its name, which ties the mark
  // to this box and not to a neighbour.
  b.box = page.find("name=\"" + std::string(box) + "\" checked>") != std::string::npos;
  return b;
}

// Pads as the form does for hours and minutes, so 7 gives "07". Days and years are compared
// unpadded, through std::to_string.
std::string two_digits(int n) {
  char text[16];
  snprintf(text, sizeof text, "%02d", n);
  return text;
}

// Puts a cache section of its own behind the global `cache_section`, which is where the page finds
// its data, and restores the global afterwards. object() stores finished entries and in_transfer()
// leaves entries open; the tests then render the page and read the list back through listed() or
// tables().
class DataPagesCache : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_next_cache_ = next_cache_get();
    next_cache_set(cache_now() - 1000);
    // Global field 2 is the memory size that the "% used" figure is worked out against. Tests that
    // need another percentage load a new text into it.
    cache_.globals.at(2).load_text("64M");
    saved_section_ = cache_section;
    cache_section = &cache_;
    conn_ = connection_new();
  }

  // Entries still open were opened with conn_, so they are closed before the connection is freed.
  // The globals go back last, while cache_ still exists.
  void TearDown() override {
    for (CACHEMAP* obj : open_)
      cache_.cache_close(obj, true);
    connection_free(conn_);
    cache_section = saved_section_;
    next_cache_set(saved_next_cache_);
  }

  // A complete object of `body` bytes with the times given (0: as stored).
  CACHEMAP* object(const std::string& key, size_t body, time_t mtime = 0, time_t atime = 0) {
    // The Content-Length matches the body added below, so the entry is complete when it is closed.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) +
                             "\r\n\r\n";
    CACHEMAP* obj = cache_.cache_open(conn_, key.c_str(), head.c_str(), CACHE_WRITING);
    EXPECT_NE(obj, nullptr) << key;
    // EXPECT_NE does not stop the function, and ASSERT_NE cannot be used where a value is
    // returned, so the null case is left by hand.
    if (obj == nullptr)
      return nullptr;
    const std::string bytes(body, 'x');
    EXPECT_EQ(cache_.add(obj, bytes.data(), bytes.size()), static_cast<int64_t>(body));
    cache_.cache_close(obj, true);
    // The times are set after open, add and close, so nothing those calls do to them can replace
    // the chosen values. The write is made under the section's mutex.
    SectionMutexGuard guard(cache_);
    if (mtime != 0)
      obj->mtime = mtime;
    if (atime != 0)
      obj->atime = atime;
    return obj;
  }

  // An object still being written: it has a user.
  CACHEMAP* in_transfer(const std::string& key) {
    // The header promises 10 bytes but none are added and the entry is not closed here. It stays
    // in use until TearDown closes it through open_.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    CACHEMAP* obj = cache_.cache_open(conn_, key.c_str(), head.c_str(), CACHE_WRITING);
    EXPECT_NE(obj, nullptr);
    if (obj != nullptr)
      open_.push_back(obj);
    return obj;
  }

  // Looks the key up directly in the section, so a test can tell an object that was deleted from
  // one the page merely does not list. The guard is held until the result has been compared with
  // null.
  bool cached(const std::string& key) {
    SectionMutexGuard guard(cache_);
    return cache_.find_unlocked(key.c_str()) != nullptr;
  }

  // The URLs of the listed objects (the link texts), in page order.
  static std::vector<std::string> listed(const std::string& page) {
    // Expects exactly one list with the four known headings, then takes the link text from the
    // first cell of each data row. The texts are still HTML-escaped, so expected values must be
    // written that way too.
    auto lists = tables(page, "list");
    EXPECT_EQ(lists.size(), 1u);
    std::vector<std::string> urls;
    if (lists.size() != 1)
      return urls;
    EXPECT_EQ(lists[0][0].cells, (std::vector<std::string>{"<b>URL</b>", "<b>Size</b>",
                                                           "<b>Mem</b>", "<b>Disk</b>"}));
    for (const Row& row : data_rows(lists[0]))
      urls.push_back(first_match(row.cells[0], "<a href=\"[^\"]*\">(.*)</a>"));
    return urls;
  }

  // For tests that care which objects are listed but not in what order.
  static std::set<std::string> listed_set(const std::string& page) {
    auto urls = listed(page);
    return std::set<std::string>(urls.begin(), urls.end());
  }

  // Declared before cache_ on purpose: members are built in order and destroyed in reverse, so the
  // definition is in place when the section is constructed and outlives it.
  ShippedDefinition definition_;
  CacheSection cache_;
  CacheSection* saved_section_ = nullptr;
  CONNECTION_T* conn_ = nullptr;
  // Entries from in_transfer() that TearDown has to close.
  std::vector<CACHEMAP*> open_;
  time_t saved_next_cache_ = 0;
};

TEST_F(DataPagesCache, WithoutArgumentsSummaryAndPresetForm) {
  object("http://a.test:80/one", 1000);
  object("http://b.test:80/two", 3000);
  // The clock is read on both sides of the render because the form shows the current minute, which
  // may turn in between. Further down, either reading is accepted.
  const time_t before = time(nullptr);
  const std::string page = render(interface_page_cache);
  const time_t after = time(nullptr);

  auto summary = tables(page, "bigdialog");
  // Two dialogs are expected on a plain visit: the summary first, then the filter form.
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0][0].cells[0], "Cache information");
  EXPECT_EQ(summary[0][1].cells[0], "Memory cache");
  char expected[128];
  // The byte count is taken from the section and not written as 4000, since the section decides
  // what it counts for an object. Against 64M the share rounds down to 0%.
  snprintf(expected, sizeof expected, "2 entries / %" PRIu64 " bytes / 0%% used",
           cache_.membytes);
  EXPECT_EQ(summary[0][1].cells[1], expected);
  EXPECT_EQ(summary[0].size(), 2u);  // no disk store

  // The form: after bounds at the epoch, before bounds at the current
  // minute, every size, nothing ticked, no list.
  EXPECT_NE(page.find("<form action=\"cache\" method=\"POST\">"), std::string::npos);
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"show\" value=\"yes\">"), std::string::npos);
  for (auto [prefix, box] : {std::pair{"ma", "maepoch"}, {"aa", "aaepoch"}}) {
    const ShownBound b = shown(page, prefix, box);
    EXPECT_EQ(b.month, "January") << prefix;
    EXPECT_EQ(b.day, "1");
    EXPECT_EQ(b.year, "1970");
    EXPECT_EQ(b.hour, "00");
    EXPECT_EQ(b.minute, "00");
    EXPECT_FALSE(b.box);
  }
  for (auto [prefix, box] : {std::pair{"mb", "mbcurtime"}, {"ab", "abcurtime"}}) {
    const ShownBound b = shown(page, prefix, box);
    bool now_shown = false;
    // All five fields must agree with the same reading. Mixing the hour of one with the minute of
    // the other would let a wrong time pass.
    for (time_t when : {before, after}) {
      tm t{};
      localtime_r(&when, &t);
      now_shown = now_shown ||
                  (b.month == MONTHS[t.tm_mon] && b.day == std::to_string(t.tm_mday) &&
                   b.year == std::to_string(t.tm_year + 1900) && b.hour == two_digits(t.tm_hour) &&
                   b.minute == two_digits(t.tm_min));
    }
    EXPECT_TRUE(now_shown) << prefix << ": " << b.month << " " << b.day << " " << b.year << " "
                           << b.hour << ":" << b.minute;
    EXPECT_FALSE(b.box);
  }
  EXPECT_EQ(first_match(page, "name=\"minsize\" size=\"10\" value=\"(\\d+)\""), "0");
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned value, so the preset maximum
  // shuts out no size.
  EXPECT_EQ(first_match(page, "name=\"maxsize\" size=\"10\" value=\"(\\d+)\""),
            "18446744073709551615");
  EXPECT_EQ(page.find("name=\"allsizes\" checked"), std::string::npos);
  EXPECT_EQ(page.find("name=\"delete\" checked"), std::string::npos);
  EXPECT_TRUE(tables(page, "list").empty());
}

TEST_F(DataPagesCache, SummaryOfMemoryAndStores) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char root[] = "/tmp/kestrune-datapages-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  auto store = [&](const std::string& path, const std::string& size, uint64_t bytes,
                   int entries) {
    // Builds a store from the first subsection's definition, with the path in field 3 and the size
    // in field 4, then sets its counters by hand. The figures on the page thus need no real files.
    Item item(cache_.subsections.at(0), nullptr);
    item.fields.at(0).load_text("true");
    item.fields.at(3).load_text(path);
    item.fields.at(4).load_text(size);
    cache_.stores.emplace_back(item);
    cache_.stores.back().bytes = bytes;
    cache_.stores.back().entries = entries;
  };
  // The path contains <, > and a double quote, which must come out escaped in the row label.
  const std::string odd = std::string(root) + "/a<b>\"c";
  // 5 << 30 is 5368709120 bytes, half of 10G, so the row must say 50%.
  store(odd, "10G", 5ull << 30, 7);
  store("", "1G", 100, 1);                                 // no store: not shown
  store(std::string(root) + "/empty", "0", 12345, 3);     // no size: 0 % used
  // 4096 bytes in a store of 1024 give 400%: the page shows the true ratio and does not cap it at
  // 100.
  store(std::string(root) + "/over", "1k", 4096, 2);      // more than it may hold
  cache_.globals.at(2).load_text("0");                     // no memory size
  {
    // The counters are set under the mutex, and the braces release it before the page is rendered.
    SectionMutexGuard guard(cache_);
    cache_.membytes = 1000;
    cache_.memobjects = 4;
  }
  const std::string page = render(interface_page_cache);
  cache_.globals.at(2).load_text("64M");
  {
    // No objects stand behind the invented counters, so they go back to zero before the section is
    // torn down.
    SectionMutexGuard guard(cache_);
    cache_.membytes = 0;
    cache_.memobjects = 0;
  }
  // Cleaning up comes before the first ASSERT on the page, because a failed ASSERT returns from
  // the test and would leave the folder behind.
  std::filesystem::remove_all(root);

  auto summary = tables(page, "bigdialog")[0];
  // Five rows: the title, the memory cache and the three stores that have a path.
  ASSERT_EQ(summary.size(), 5u);
  EXPECT_EQ(summary[1].cells[1], "4 entries / 1000 bytes / 0% used");
  EXPECT_EQ(summary[2].cells[0], "Disk cache " + std::string(root) + "/a&lt;b&gt;&quot;c");
  EXPECT_EQ(summary[2].cells[1], "7 entries / 5368709120 bytes / 50% used");
  EXPECT_EQ(summary[3].cells[1], "3 entries / 12345 bytes / 0% used");
  EXPECT_EQ(summary[4].cells[1], "2 entries / 4096 bytes / 400% used");
  EXPECT_EQ(page.find("a<b>"), std::string::npos);
}

// 300 * 1024 is 307200 bytes, and 307200 * 100 / 1048576 is 29.3, cut to 29. About 7 KB are left
// before the figure reaches 30, which leaves room for what the section counts besides the body.
TEST_F(DataPagesCache, MemoryUseInPercent) {
  cache_.globals.at(2).load_text("1M");
  object("http://a.test:80/big", 300 * 1024);
  const std::string page = render(interface_page_cache);
  const uint64_t percent = cache_.membytes * 100 / (1 << 20);
  EXPECT_EQ(percent, 29u);
  EXPECT_NE(page.find(" bytes / 29% used"), std::string::npos);
}

// Seven objects go in and two are listed. The other five each fail in one way: modified in the
// future, accessed in the future, a key with no scheme, a scheme that is too long, and an object
// still in use. Two hours ahead is far enough to lie past the current minute, up to which the
// preset bounds reach.
TEST_F(DataPagesCache, ListsObjectsNobodyUsesWithTimesNotInTheFuture) {
  CACHEMAP* one = object("http://a.test:80/one", 100);
  object("ftp://c.test:21/three", 2048);
  object("http://future.test:80/f", 10, time(nullptr) + 7200);
  object("http://touched-later.test:80/f", 10, 0, time(nullptr) + 7200);
  object("no-scheme-key", 10);
  object("waytoolongschemename://x.test:80/", 10);
  in_transfer("http://busy.test:80/x");
  const std::string page = render(interface_page_cache, {{"show", "yes"}});

  auto lists = tables(page, "list");
  ASSERT_EQ(lists.size(), 1u);
  auto rows = data_rows(lists[0]);
  ASSERT_EQ(rows.size(), 2u);
  // Keyed by URL so that the checks do not depend on the order of the rows.
  std::map<std::string, Row> by_url;
  for (const Row& r : rows)
    by_url[first_match(r.cells[0], "<a href=\"[^\"]*\">(.*)</a>")] = r;
  ASSERT_EQ(by_url.count("http://a.test:80/one"), 1u);
  ASSERT_EQ(by_url.count("ftp://c.test:21/three"), 1u);
  const Row& r = by_url["http://a.test:80/one"];
  // The link differs from its text: "xx--cache." is put in front of the host, while the text shows
  // the key unchanged.
  EXPECT_EQ(first_match(r.cells[0], "<a href=\"([^\"]*)\">"), "http://xx--cache.a.test:80/one");
  EXPECT_EQ(r.cells[1], std::to_string(one->size));
  // Searched in the raw page because tables() drops the attributes of a td, so the alignment would
  // not show up in the cells.
  EXPECT_NE(page.find("<td align=\"right\">" + std::to_string(one->size) + "</td>"),
            std::string::npos);
  // The fixture sets up no disk store, so the object can only be in memory.
  EXPECT_EQ(r.cells[2], "yes");
  EXPECT_EQ(r.cells[3], "no");
  EXPECT_EQ(first_match(by_url["ftp://c.test:21/three"].cells[0], "<a href=\"([^\"]*)\">"),
            "ftp://xx--cache.c.test:21/three");
}

TEST_F(DataPagesCache, KeysAreEscapedInLinksAndTexts) {
  // The key holds all five characters that need escaping: &, <, >, and both kinds of quote. The
  // pattern "<b>" finds it, which shows that filters work on the raw key and not on its escaped
  // form.
  object("http://x.test:80/q?a=<b>&c=\"d\"'", 10);
  const std::string page = render(interface_page_cache, {{"show", "yes"}, {"pattern", "<b>"}});
  EXPECT_EQ(listed(page), std::vector<std::string>{
                              "http://x.test:80/q?a=&lt;b&gt;&amp;c=&quot;d&quot;&#39;"});
  EXPECT_NE(page.find("<a href=\"http://xx--cache.x.test:80/q?a=&lt;b&gt;&amp;c=&quot;d&quot;"
                      "&#39;\">"),
            std::string::npos);
  // The pattern is shown back escaped too.
  EXPECT_NE(page.find("name=\"pattern\" size=\"80\" value=\"&lt;b&gt;\""), std::string::npos);
  // The list headings contain a real <b> tag, so a search for that alone would always hit. The
  // neighbouring characters tie the search to the key.
  EXPECT_EQ(page.find("<b>&"), std::string::npos);
  EXPECT_EQ(page.find("a=<b>"), std::string::npos);
}

// One request and the link texts it must list. The args leave out "show", which the loop adds.
struct FilterCase {
  const char* name;
  Args args;
  std::set<std::string> listed;
};

TEST_F(DataPagesCache, FiltersByPatternTimeAndSize) {
  const std::string one = "http://a.test:80/one", two = "http://b.test:80/Two",
                    three = "ftp://c.test:21/three";
  // one: 100 bytes, modified 15 March 2001 10:30:20, accessed 1 June 2020
  // 12:00; two: 5000 bytes, modified 1 January 2010, accessed 1 March
  // 2021; three: 2048 bytes, stored now.
  object(one, 100, local_time(2001, 3, 15, 10, 30, 20), local_time(2020, 6, 1, 12, 0, 0));
  object(two, 5000, local_time(2010, 1, 1, 0, 0, 0), local_time(2021, 3, 1, 0, 0, 0));
  object(three, 2048);
  // Builds the five form fields of one bound, for example "mamonth" to "maminute" for the prefix
  // "ma".
  auto bound = [](const std::string& p, const char* month, int day, int year, int hour,
                  int minute) {
    return Args{{p + "month", month},
                {p + "day", std::to_string(day)},
                {p + "year", std::to_string(year)},
                {p + "hour", std::to_string(hour)},
                {p + "minute", std::to_string(minute)}};
  };
  // insert() keeps an entry that is already there, so on a shared key the first map would win. The
  // maps joined here have no key in common.
  auto with = [](Args a, const Args& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // Sizes count in 1024s: "3k" is 3072, which 5000 passes and 2048 does not. A bound covers its
  // whole minute: for an object modified at 10:30:20, "after 10:30" and "before 10:30" both take
  // it, while "after 10:31" and "before 10:29" do not. "Smarch" 2009 is read as January 2010, so
  // 31 January 23:59 still lets in the object of 1 January 2010; January 2009 would have left it
  // out.
  const FilterCase cases[] = {
      {"everything", {}, {one, two, three}},
      {"pattern without regard to case", {{"pattern", "TWO"}}, {two}},
      {"pattern anchored", {{"pattern", "^ftp://"}}, {three}},
      {"pattern matching nothing", {{"pattern", "nothing"}}, {}},
      {"at least 3k", {{"minsize", "3k"}}, {two}},
      {"at most 1k", {{"maxsize", "1k"}}, {one}},
      {"between", {{"minsize", "1K"}, {"maxsize", "4 kb"}}, {three}},
      {"all sizes drops both bounds", {{"allsizes", "on"}, {"minsize", "3k"}, {"maxsize", "1"}},
       {one, two, three}},
      {"modified after 2005", bound("ma", "January", 1, 2005, 0, 0), {two, three}},
      {"modified after, the minute of the object", bound("ma", "March", 15, 2001, 10, 30),
       {one, two, three}},
      {"modified after, the minute after", bound("ma", "march", 15, 2001, 10, 31), {two, three}},
      {"modified before, the minute of the object counts whole",
       bound("mb", "MARCH", 15, 2001, 10, 30), {one}},
      {"modified before, the minute before", bound("mb", "March", 15, 2001, 10, 29), {}},
      {"accessed before the end of 2020", bound("ab", "December", 31, 2020, 23, 59), {one}},
      {"accessed after 2021", bound("aa", "January", 1, 2021, 0, 0), {two, three}},
      {"accessed between", with(bound("aa", "May", 1, 2020, 0, 0),
                                bound("ab", "April", 1, 2021, 0, 0)), {one, two}},
      {"epoch box overrides the fields",
       with(bound("ma", "January", 1, 2005, 0, 0), {{"maepoch", "on"}}), {one, two, three}},
      {"current-time box overrides the fields",
       with(bound("mb", "January", 1, 2005, 0, 0), {{"mbcurtime", "on"}}), {one, two, three}},
      // A name that is no month stands for January of the next year.
      {"no month name", bound("mb", "Smarch", 31, 2009, 23, 59), {one, two}},
      {"every filter", with(bound("ma", "January", 1, 2000, 0, 0),
                            {{"pattern", "\\.test"}, {"maxsize", "4k"}}), {one, three}},
  };
  for (const FilterCase& c : cases) {
    // Copied because the case is const. Without "show" the page gives the form but no list.
    Args args = c.args;
    args["show"] = "yes";
    EXPECT_EQ(listed_set(render(interface_page_cache, args)), c.listed) << c.name;
  }
}

TEST_F(DataPagesCache, BoundsShownBackInTheForm) {
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  // A month sure to differ from the current one, so a box that left the month field in force would
  // be noticed. The % 12 takes December, 11, round to January, 0.
  const int next_month = (t.tm_mon + 1) % 12;
  const std::string page =
      render(interface_page_cache, {{"mamonth", "march"}, {"maday", "9"}, {"mayear", "2003"},
                                    {"mahour", "7"}, {"maminute", "5"},
                                    // The box sets the whole bound, month included.
                                    {"abmonth", MONTHS[next_month]}, {"abday", "2"},
                                    {"abcurtime", "on"},
                                    {"allsizes", "on"}, {"minsize", "2k"}});
  const ShownBound ma = shown(page, "ma", "maepoch");
  // Sent as "march" and shown as "March": the name is matched without regard to case and written
  // back in the table's spelling.
  EXPECT_EQ(ma.month, "March");
  EXPECT_EQ(ma.day, "9");
  EXPECT_EQ(ma.year, "2003");
  EXPECT_EQ(ma.hour, "07");
  EXPECT_EQ(ma.minute, "05");
  const ShownBound ab = shown(page, "ab", "abcurtime");
  EXPECT_TRUE(ab.box);
  // The current month, unless the month turned meanwhile.
  EXPECT_TRUE(ab.month == MONTHS[t.tm_mon] || ab.month == MONTHS[next_month]) << ab.month;
  EXPECT_NE(ab.day, "2");
  EXPECT_NE(page.find("name=\"allsizes\" checked>"), std::string::npos);
  // The "2k" that was sent is gone: ticking all sizes resets the minimum to 0 in the form as well
  // as in the filter.
  EXPECT_EQ(first_match(page, "name=\"minsize\" size=\"10\" value=\"(\\d+)\""), "0");
  // A month the table lacks selects none.
  const std::string odd = render(interface_page_cache, {{"mbmonth", "Smarch"}});
  EXPECT_EQ(shown(odd, "mb", "mbcurtime").month, "(none)");
}

TEST_F(DataPagesCache, DeletesMatchesThatNobodyUses) {
  object("http://a.test:80/keep", 10);
  object("http://b.test:80/drop-me", 10);
  object("http://c.test:80/drop-me-too", 10);
  in_transfer("http://busy.test:80/drop-me");
  // The pattern differs in case from the keys and also matches the busy object, so being in use is
  // the only thing that can spare that one.
  const std::string page =
      render(interface_page_cache, {{"show", "yes"}, {"delete", "on"}, {"pattern", "drop-ME"}});
  // listed() insists on a list table, so this checks for a list that is present but has no rows
  // left.
  EXPECT_TRUE(listed(page).empty());
  EXPECT_FALSE(cached("http://b.test:80/drop-me"));
  EXPECT_FALSE(cached("http://c.test:80/drop-me-too"));
  EXPECT_TRUE(cached("http://a.test:80/keep"));
  // In use: neither listed nor deleted.
  EXPECT_TRUE(cached("http://busy.test:80/drop-me"));
  // The two that remain are the one that did not match and the one in use, which is counted as
  // well.
  EXPECT_EQ(cache_.memobjects, 2);
  EXPECT_EQ(listed_set(render(interface_page_cache, {{"show", "yes"}})),
            std::set<std::string>{"http://a.test:80/keep"});
  // The delete box is never preset.
  EXPECT_EQ(page.find("name=\"delete\" checked"), std::string::npos);
}

TEST_F(DataPagesCache, FiltersThatCannotBeReadRefuseListAndDeletion) {
  object("http://a.test:80/one", 10);
  object("http://b.test:80/two", 10);
  // Each case has one thing wrong with it. 31 February is the subtle one: 31 is a fine day number
  // by itself, and mktime would quietly turn the date into early March, so the date has to be
  // checked as a whole. The texts in `says` are written as the page escapes them.
  const struct {
    const char* name;
    Args args;
    const char* says;
  } cases[] = {
      {"minimum size", {{"minsize", "lots"}}, "Minimum size &quot;lots&quot; is not a size"},
      {"maximum size", {{"maxsize", "<k>"}}, "Maximum size &quot;&lt;k&gt;&quot; is not a size"},
      {"31 February", {{"mamonth", "February"}, {"maday", "31"}}, "Modified after: no such date"},
      {"hour 24", {{"mbhour", "24"}}, "Modified before: no such date"},
      {"minute 60", {{"aaminute", "60"}}, "Accessed after: no such date"},
      {"day without digits", {{"abday", "soon"}}, "Accessed before: no such date"},
      {"negative day", {{"maday", "-3"}}, "Modified after: no such date"},
      {"year far ahead", {{"mbyear", "2147483647"}}, "Modified before: no such date"},
      {"year before the epoch", {{"mayear", "1969"}}, "Modified after: no such date"},
      {"pattern", {{"pattern", "(unclosed"}}, "The regular expression does not compile"},
  };
  for (const auto& c : cases) {
    // Both passes send "delete", and only the second sends "on". In neither may an object go: a
    // filter that cannot be read must not be taken for one that matches everything.
    for (const char* remove : {"", "on"}) {
      Args args = c.args;
      args["show"] = "yes";
      args["delete"] = remove;
      const std::string page = render(interface_page_cache, args);
      EXPECT_TRUE(tables(page, "list").empty()) << c.name;
      auto message = tables(page, "smalldialog");
      // ASSERT, because the next lines index into the table and would read out of bounds if it
      // were missing.
      ASSERT_EQ(message.size(), 1u) << c.name;
      EXPECT_EQ(message[0][0].cells[0], "Nothing listed or deleted");
      EXPECT_NE(message[0][1].cells[0].find(c.says), std::string::npos)
          << c.name << ": " << message[0][1].cells[0];
      EXPECT_TRUE(cached("http://a.test:80/one") && cached("http://b.test:80/two")) << c.name;
    }
  }
  // Without "show" the form alone answers, without a word.
  const std::string page = render(interface_page_cache, {{"minsize", "lots"}});
  EXPECT_TRUE(tables(page, "smalldialog").empty());
}

// ---------------------------------------------------------------------------
// Prefetch page

class DataPagesPrefetch : public ::testing::Test {
 protected:
  // The section is built here, when definition_ is already in place, and then put behind the
  // global that the page reads.
  void SetUp() override {
    saved_ = prefetch_section;
    section_ = std::make_unique<PrefetchSection>();
    prefetch_section = section_.get();
  }
  void TearDown() override {
    prefetch_section = saved_;
    // The guard holds a mutex of the section itself. It is released when TearDown ends, before the
    // section_ member is destroyed.
    SectionMutexGuard guard(*section_);
    // Unlinks the head before freeing it, so `next` is read while the entry still exists. The loop
    // ends when the head is null.
    while (PREFETCH_QUEUE* entry = section_->queue) {
      section_->queue = entry->next;
      prefetch_queue_free(entry);
    }
  }

  // An entry put straight into the queue, bypassing queue_add's checks.
  void queued(const char* url) {
    PREFETCH_QUEUE* entry = new PREFETCH_QUEUE();
    entry->url = url_parse(url);
    ASSERT_NE(entry->url, nullptr) << url;
    SectionMutexGuard guard(*section_);
    // `tail` points at the link to fill, either the queue head or the last entry's `next`, so an
    // empty queue needs no case of its own. The new entry's `next` has to be null for the walk to
    // end.
    PREFETCH_QUEUE** tail = &section_->queue;
    while (*tail != nullptr)
      tail = &(*tail)->next;
    *tail = entry;
  }

  // Declared ahead of section_ so that the definition is still there when the section is
  // destroyed.
  ShippedDefinition definition_;
  std::unique_ptr<PrefetchSection> section_;
  PrefetchSection* saved_ = nullptr;
};

TEST_F(DataPagesPrefetch, FormAndQueueInOrderEscaped) {
  queued("http://first.test/a");
  queued("http://second.test:8080/q?x=<b>&y=\"z\"");
  queued("ftp://third.test/file");
  const std::string page = render(interface_page_prefetch);
  auto form = tables(page, "bigdialog");
  ASSERT_EQ(form.size(), 1u);
  EXPECT_EQ(form[0][0].cells[0], "Add URL to prefetch queue");
  EXPECT_NE(page.find("<form action=\"prefetch\" method=\"POST\">"), std::string::npos);
  EXPECT_NE(page.find("<input type=\"text\" name=\"queue\" size=\"80\">"), std::string::npos);
  auto lists = tables(page, "list");
  ASSERT_EQ(lists.size(), 1u);
  std::vector<std::string> urls;
  for (const Row& r : data_rows(lists[0]))
    urls.push_back(r.cells[0]);
  // URLs are shown with their port even where none was given, 80 for http and 21 for ftp, and in
  // the order they were queued.
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "http://first.test:80/a",
                      "http://second.test:8080/q?x=&lt;b&gt;&amp;y=&quot;z&quot;",
                      "ftp://third.test:21/file"}));
}

TEST_F(DataPagesPrefetch, TextThatIsNoUrlIsIgnored) {
  const std::string page = render(interface_page_prefetch, {{"queue", "not a url <b>"}});
  // at(0) throws if the list table is missing, which fails the test instead of reading past the
  // end.
  EXPECT_TRUE(data_rows(tables(page, "list").at(0)).empty());
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  SectionMutexGuard guard(*section_);
  EXPECT_EQ(section_->queue, nullptr);
}

// Uses no fixture, as the point is a null global. Even a valid URL sent for queueing must then do
// no harm, and the list table comes out without a single row. The global is put back before any
// check runs.
TEST(DataPagesPrefetchAbsent, FormAndEmptyList) {
  PrefetchSection* saved = prefetch_section;
  prefetch_section = nullptr;
  const std::string page = render(interface_page_prefetch, {{"queue", "http://a.test/"}});
  prefetch_section = saved;
  EXPECT_EQ(tables(page, "bigdialog").size(), 1u);
  ASSERT_EQ(tables(page, "list").size(), 1u);
  EXPECT_TRUE(tables(page, "list")[0].empty());
}

// ---------------------------------------------------------------------------
// URL blacklist page

class DataPagesUrlbl : public ::testing::Test {
 protected:
  // Writes twelve category folders: ads, adult, one whose name needs escaping, and cat0 to cat8.
  // The files must exist and global field 2 must hold the folder before load() is called, since
  // load() reads from it.
  void SetUp() override {
    char name[] = "/tmp/kestrune-datapages-urlbl-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    write("ads/domains", "ads.test\nbanner.test\n");
    // banner.test is also in the domains file, so its path here adds nothing: the searches show
    // that domain once, as a whole.
    write("ads/urls", "tracker.test/pixel\ntracker.test/beacon.gif\nbanner.test/ignored\n");
    write("adult/domains", "bad.test\n");
    write("adult/urls", "mixed.test/<script>\n");
    write("x<y>\"z/domains", "odd&name.test\n");
    for (int i = 0; i < 9; i++)
      write("cat" + std::to_string(i) + "/domains", "c" + std::to_string(i) + ".test\n");
    section_ = std::make_unique<URLBLSection>();
    section_->globals.at(2).load_text(root_);
    section_->load();
    saved_ = urlbl_section;
    urlbl_section = section_.get();
  }
  void TearDown() override {
    urlbl_section = saved_;
    // The section goes before the folder it was loaded from.
    section_.reset();
    std::filesystem::remove_all(root_);
  }

  void write(const std::string& relative, const std::string& content) {
    const std::filesystem::path path = root_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is on file
    // before load() reads it.
    std::ofstream(path, std::ios::binary) << content;
  }

  // The result rows, each "category domain path".
  static std::vector<std::string> results(const std::string& page) {
    // Checks the heading row and the row classes, then joins the three cells of each result with
    // spaces. data_rows() would not do here, because it expects the alternation to run through the
    // whole list.
    auto lists = tables(page, "list");
    EXPECT_EQ(lists.size(), 1u);
    std::vector<std::string> found;
    if (lists.empty())
      return found;
    EXPECT_EQ(lists[0][0].cells, (std::vector<std::string>{"Category", "Domain", "Path"}));
    EXPECT_EQ(lists[0][0].cls, "listhead");
    std::string category;
    size_t n = 0;
    // Only heading rows are skipped. A row of any other class is held to the alternation, so an
    // unknown class is a failure and not passed over.
    for (const Row& r : lists[0]) {
      if (r.cls == "listhead")
        continue;
      // Rows alternate afresh within each category.
      if (r.cells[0] != category)
        n = 0;
      category = r.cells[0];
      EXPECT_EQ(r.cls, n++ % 2 == 0 ? "listeven" : "listodd") << r.cells[0] << r.cells[1];
      found.push_back(r.cells[0] + " " + r.cells[1] + " " + r.cells[2]);
    }
    return found;
  }

  ShippedDefinition definition_;
  std::string root_;
  std::unique_ptr<URLBLSection> section_;
  URLBLSection* saved_ = nullptr;
};

TEST_F(DataPagesUrlbl, FirstVisitTicksEveryCategoryAndShowsNoResults) {
  const std::string page = render(interface_page_urlbl);
  EXPECT_TRUE(tables(page, "list").empty());
  EXPECT_NE(page.find("<form action=\"urlbl\" method=\"POST\">"), std::string::npos);
  EXPECT_EQ(tables(page, "bigdialog").at(0)[0].cells[0], "Search URL blacklist");
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"show\" value=\"true\">"), std::string::npos);
  auto boxes = tables(page, "checklist");
  ASSERT_EQ(boxes.size(), 1u);
  // Twelve categories in name order, eight to a row, every one ticked and
  // its name escaped.
  ASSERT_EQ(boxes[0].size(), 2u);
  // Twelve boxes at eight to a row make a full row and one of four.
  EXPECT_EQ(boxes[0][0].cells.size(), 8u);
  EXPECT_EQ(boxes[0][1].cells.size(), 4u);
  std::vector<std::string> names;
  for (const Row& r : boxes[0])
    for (const std::string& cell : r.cells) {
      const std::string name = first_match(cell, "name=\"([^\"]*)\" checked>");
      // The whole cell is rebuilt from the captured name, so the attribute and the label must
      // carry the same escaped text. A box that is not ticked yields "(none)" and fails here.
      EXPECT_EQ(cell, "<input type=\"checkbox\" name=\"" + name + "\" checked>" + name);
      names.push_back(name);
    }
  EXPECT_EQ(names, (std::vector<std::string>{"ads", "adult", "cat0", "cat1", "cat2", "cat3",
                                             "cat4", "cat5", "cat6", "cat7", "cat8",
                                             "x&lt;y&gt;&quot;z"}));
}

TEST_F(DataPagesUrlbl, SearchesTickedCategoriesByDomainAndPath) {
  // Ticks are sent under the raw category name, not its escaped form. The nine cat folders are not
  // ticked, so their domains must not appear in any result.
  const Args every = {{"ads", "on"}, {"adult", "on"}, {"x<y>\"z", "on"}, {"show", "true"}};
  // Unlike insert(), the assignment lets a case override a key of `every`.
  auto with = [&](const Args& more) {
    Args a = every;
    for (const auto& [k, v] : more)
      a[k] = v;
    return a;
  };
  // A domain listed whole has the path "/". That is why "\.gif$" drops such domains while "^/$"
  // keeps nothing else. Rows are compared in order, by category first, and the paths of
  // tracker.test come in the order of the file. Domain patterns ignore case, as "^BANNER" shows.
  const struct {
    const char* name;
    Args args;
    std::vector<std::string> rows;
  } cases[] = {
      {"one known domain listed whole", with({{"domain", "^BANNER\\.test$"}}),
       {"ads banner.test /"}},
      {"a domain's paths", with({{"domain", "tracker"}}),
       {"ads tracker.test /pixel", "ads tracker.test /beacon.gif"}},
      {"path pattern", with({{"file", "\\.gif$"}}), {"ads tracker.test /beacon.gif"}},
      {"a path pattern that matches / keeps whole domains", with({{"file", "^/$"}}),
       {"ads ads.test /", "ads banner.test /", "adult bad.test /",
        "x&lt;y&gt;&quot;z odd&amp;name.test /"}},
      {"everything escaped", with({{"domain", "mixed|odd"}}),
       {"adult mixed.test /&lt;script&gt;", "x&lt;y&gt;&quot;z odd&amp;name.test /"}},
      {"unticked categories are left out",
       {{"show", "true"}, {"adult", "on"}, {"ads", ""}}, {"adult bad.test /",
                                                          "adult mixed.test /&lt;script&gt;"}},
      // A pattern that does not compile filters nothing.
      {"bad domain pattern", {{"show", "true"}, {"adult", "on"}, {"domain", "(bad"}},
       {"adult bad.test /", "adult mixed.test /&lt;script&gt;"}},
      {"nothing found", with({{"domain", "nowhere"}}), {}},
  };
  for (const auto& c : cases) {
    const std::string page = render(interface_page_urlbl, c.args);
    EXPECT_EQ(results(page), c.rows) << c.name;
    // The path "/<script>" is part of the data, so a raw tag anywhere in the page would mean it
    // got through without escaping.
    EXPECT_EQ(page.find("<script>"), std::string::npos) << c.name;
  }
}

TEST_F(DataPagesUrlbl, FormKeepsTheVisitorsChoiceEscaped) {
  // The domain text starts with "\">", which would end the value attribute and open a tag if it
  // were written back raw.
  const std::string page = render(interface_page_urlbl, {{"show", "true"},
                                                         {"adult", "on"},
                                                         {"domain", "\"><b>"},
                                                         {"file", "'&"}});
  EXPECT_NE(page.find("name=\"adult\" checked>"), std::string::npos);
  // With "show" sent, a category missing from the request is left unticked, whereas a first visit
  // ticks them all.
  EXPECT_NE(page.find("name=\"ads\">ads"), std::string::npos);
  EXPECT_NE(page.find("name=\"domain\" size=\"80\" value=\"&quot;&gt;&lt;b&gt;\""),
            std::string::npos);
  EXPECT_NE(page.find("name=\"file\" size=\"80\" value=\"&#39;&amp;\""), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

// A search is asked for while the global is null: the form must still come, but with no result
// table, not even an empty one.
TEST(DataPagesUrlblAbsent, FormWithoutCategories) {
  URLBLSection* saved = urlbl_section;
  urlbl_section = nullptr;
  const std::string page = render(interface_page_urlbl, {{"show", "true"}});
  urlbl_section = saved;
  EXPECT_EQ(tables(page, "bigdialog").size(), 1u);
  EXPECT_TRUE(tables(page, "list").empty());
}

}  // namespace
