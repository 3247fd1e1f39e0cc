/*
 * Checks how a directory listing from an FTP server becomes a linked list of entries, and how that
 * list becomes an HTML page. The parsing tests give raw lines to dir_list_parse and compare the
 * columns or just the names that come out. The sort and filter tests then pass the parsed list
 * through a function that returns a new head. The last tests render a path and its entries and
 * search the page for exact fragments, so a change to the markup shows up here.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "engine/ftp/dirlist.h"
#include "engine/ftp/ftplist.h"
#include "runtime/filebuf.h"

namespace {

// Lines that carry a time of day have no year, and the parser is expected to fill in the current
// one, even for a date still ahead. The expected value is therefore worked out at run time, in
// local time.
int this_year() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// Walks forward through next only, so it shows the order from the given entry on. A null list
// gives an empty vector.
std::vector<std::string> names_of(const dir_t* list) {
  std::vector<std::string> names;
  for (; list != nullptr; list = list->next)
    names.push_back(list->name);
  return names;
}

// One entry line as servers send it, and what it must give.
struct EntryCase {
  const char* what;
  const char* line;
  // A directory's name is expected with a trailing slash, a link's without the arrow and target.
  const char* name;
  // 1 for a directory, 0 for a file and also for a link.
  int type;
  uint64_t size;
  const char* owner;
  const char* group;
  // Permission bits in octal. In "rwsr-x---" the 's' stands for both setuid and owner execute, so
  // the result is 04000 + 0700 + 0050 = 04750.
  unsigned mode;
  int year;  // 0: this year
  int month, day, hour, minute;
};

const EntryCase ENTRIES[] = {
    {"vsftpd file", "-rw-r--r--    1 0        0              10 Dec 17 16:44 a.txt", "a.txt", 0,
     10, "0", "0", 0644, 0, 12, 17, 16, 44},
    {"vsftpd old file", "-rw-r--r--    1 0        0              10 Mar 05  2019 a.txt", "a.txt",
     0, 10, "0", "0", 0644, 2019, 3, 5, 0, 0},
    {"pyftpdlib directory", "drwxr-xr-x   2 root     root         4096 Dec 17 16:44 sub", "sub/",
     1, 4096, "root", "root", 0755, 0, 12, 17, 16, 44},
    {"link with target", "lrwxrwxrwx   1 root     root            5 Dec 17 16:44 link -> a.txt",
     "link", 0, 5, "root", "root", 0777, 0, 12, 17, 16, 44},
    {"two spaces become one",
     "drwxr-xr-x    2 0        0            4096 Jan  2 09:05 two  spaces", "two spaces/", 1, 4096,
     "0", "0", 0755, 0, 1, 2, 9, 5},
    {"no group column", "-rw-r--r--   1 owner      1234 Jan 02  2020 file.txt", "file.txt", 0,
     1234, "owner", "unknown", 0644, 2020, 1, 2, 0, 0},
    {"larger than 4 GiB", "-rw-r--r-- 1 u g 6000000000 Feb 28 2021 huge.iso", "huge.iso", 0,
     6000000000ULL, "u", "g", 0644, 2021, 2, 28, 0, 0},
    {"carriage return cut", "-rw-r--r-- 1 u g 7 Feb 28 2021 dos.txt\r", "dos.txt", 0, 7, "u", "g",
     0644, 2021, 2, 28, 0, 0},
    {"setuid bit", "-rwsr-x--- 1 u g 7 Feb 28 2021 odd", "odd", 0, 7, "u", "g", 04750,
     2021, 2, 28, 0, 0},
    {"name with an arrow that is no link", "-rw-r--r-- 1 u g 7 Feb 28 2021 a -> b", "a -> b", 0, 7,
     "u", "g", 0644, 2021, 2, 28, 0, 0},
};

class FtpListEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(FtpListEntry, ParsesEveryColumn) {
  const EntryCase& c = GetParam();
  DirList list(dir_list_parse(std::string(c.line) + "\n"));
  const dir_t* e = list.get();
  ASSERT_NE(e, nullptr) << c.what;
  // One line must give exactly one entry; the newline at its end must not start another.
  EXPECT_EQ(e->next, nullptr);
  EXPECT_EQ(e->name, c.name);
  EXPECT_EQ(e->type, c.type);
  EXPECT_EQ(e->size, c.size);
  EXPECT_EQ(e->owner, c.owner);
  EXPECT_EQ(e->group, c.group);
  EXPECT_EQ(e->mode, c.mode);
  // struct tm counts years from 1900 and months from 0, so both are shifted before they are
  // compared.
  EXPECT_EQ(e->tm.tm_year + 1900, c.year != 0 ? c.year : this_year());
  EXPECT_EQ(e->tm.tm_mon + 1, c.month);
  EXPECT_EQ(e->tm.tm_mday, c.day);
  EXPECT_EQ(e->tm.tm_hour, c.hour);
  EXPECT_EQ(e->tm.tm_min, c.minute);
  struct tm local = e->tm;
  // With -1 mktime works out itself whether summer time applies on that date. It also rewrites the
  // struct it is given, hence the copy. The comparison pins down that the entry's timestamp is its
  // columns read as local time.
  local.tm_isdst = -1;
  EXPECT_EQ(e->when, mktime(&local));
}

INSTANTIATE_TEST_SUITE_P(Lines, FtpListEntry, ::testing::ValuesIn(ENTRIES),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           // Test names may hold only letters, digits and underscores, so "vsftpd
                           // file" becomes "vsftpd_file". They must also be unique: two
                           // descriptions that differ only in punctuation would collide.
                           std::string name = info.param.what;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

// A total line may come before the first entry or between entries. It must not be taken for the
// first entry, which decides the column layout.
TEST(FtpList, TotalLinesInAnyCaseAreSkipped) {
  DirList list(dir_list_parse(
      "total 12\r\nTOTAL 3\r\n-rw-r--r-- 1 u g 1 Jan 01 2020 a\r\n"
      "Total 0\r\n-rw-r--r-- 1 u g 2 Jan 01 2020 b\r\n"));
  EXPECT_EQ(names_of(list.get()), (std::vector<std::string>{"a", "b"}));
}

TEST(FtpList, TheFirstEntryFixesTheLayout) {
  // A first line without a group column makes the listing 8 columns wide:
  // a later 9-column line is read that way too (its group becomes part of
  // the size column and fails).
  DirList eight(dir_list_parse("-rw-r--r-- 1 u 1 Jan 01 2020 a\n"
                               "-rw-r--r-- 1 u g 2 Jan 01 2020 b\n"));
  EXPECT_EQ(names_of(eight.get()), (std::vector<std::string>{"a"}));
  // The other way round, the short line is read one column off: its size "1" lands in the group
  // column and "Jan" in the size column, so the line is dropped.
  DirList nine(dir_list_parse("-rw-r--r-- 1 u g 2 Jan 01 2020 b\n"
                              "-rw-r--r-- 1 u 1 Jan 01 2020 a\n"));
  EXPECT_EQ(names_of(nine.get()), (std::vector<std::string>{"b"}));
}

// The first line decides for the whole listing: when it fits no known layout the result is null,
// although the second line would parse by itself.
TEST(FtpList, AnotherFormatGivesNothing) {
  EXPECT_EQ(dir_list_parse("01-02-20  10:00AM       <DIR>          pub\n"
                           "-rw-r--r-- 1 u g 2 Jan 01 2020 b\n"),
            nullptr);
  EXPECT_EQ(dir_list_parse(""), nullptr);
  // The cast picks the Filebuf overload, so this tests a null buffer and not null text.
  EXPECT_EQ(dir_list_parse(static_cast<const Filebuf*>(nullptr)), nullptr);
}

// Split at spaces, the first line has 14 pieces, since the target "a b c d" and the arrow add
// five. Counting them all would give a wrong layout and lose the ordinary line after it.
TEST(FtpList, FirstEntryALinkWithSpacesInItsTargetStillHasNineColumns) {
  DirList list(dir_list_parse("lrwxrwxrwx 1 u g 9 Jan 01 2020 l -> a b c d\n"
                              "-rw-r--r-- 1 u g 2 Jan 01 2020 f\n"));
  EXPECT_EQ(names_of(list.get()), (std::vector<std::string>{"l", "f"}));
}

TEST(FtpList, LinesThatDoNotFitAreSkipped) {
  // The entry "z" at the end proves that parsing goes on after bad lines. Between the two good
  // entries stand a device with "4, 1" in place of a size, a size that is no number, an unknown
  // month and a blank line.
  DirList list(dir_list_parse("-rw-r--r-- 1 u g 1 Jan 01 2020 a\n"
                              "crw-rw---- 1 root tty 4, 1 Jan 01 2020 tty1\n"
                              "-rw-r--r-- 1 u g x Jan 01 2020 nosize\n"
                              "-rw-r--r-- 1 u g 1 Foo 01 2020 nodate\n"
                              "\n"
                              "-rw-r--r-- 1 u g 1 Jan 01 2020 z\n"));
  EXPECT_EQ(names_of(list.get()), (std::vector<std::string>{"a", "z"}));
}

TEST(FtpList, ParsesAFilebuf) {
  Filebuf buf;
  const std::string text = "-rw-r--r-- 1 u g 1 Jan 01 2020 a\n";
  buf.Add(text.data(), text.size());
  DirList list(dir_list_parse(&buf));
  EXPECT_EQ(names_of(list.get()), (std::vector<std::string>{"a"}));
}

TEST(FtpList, AddAppendsAndMarksDirectories) {
  struct tm tm {};
  // Year 120 is 2020, and month 0 is January. The day is set because days count from 1; a zero
  // would mean the last day of the month before.
  tm.tm_year = 120;
  tm.tm_mday = 1;
  // With a null list the new entry is returned as the head. Later calls append at the end and
  // return the entry just added, so the head has to be kept separately.
  dir_t* head = dir_list_add(nullptr, 1, 0755, "o", "g", 0, tm, "d");
  DirList list(head);
  // Type 1 adds the slash only where it is missing: "d" becomes "d/", while "e/" does not become
  // "e//".
  dir_list_add(head, 1, 0755, "o", "g", 0, tm, "e/");
  dir_t* last = dir_list_add(head, 0, 0644, "o", "g", 5, tm, "f");
  EXPECT_EQ(names_of(head), (std::vector<std::string>{"d/", "e/", "f"}));
  EXPECT_EQ(last->prev->next, last);
  EXPECT_EQ(head->prev, nullptr);
}

// A listing for the sort and filter cases: names in mixed case, equal
// sizes and dates to show that equal entries keep their order.
const char SORTABLE[] =
    "-rw-r--r-- 1 u g 300 Mar 01 2021 beta\n"
    "drwxr-xr-x 2 u g 4096 Jan 01 2020 Dir2\n"
    "-rw-r--r-- 1 u g 100 Feb 01 2022 Alpha\n"
    "drwxr-xr-x 2 u g 512 Jan 01 2023 dir1\n"
    "-rw-r--r-- 1 u g 100 Feb 01 2022 gamma\n";

struct SortCase {
  int order;
  int field;
  std::vector<std::string> expected;
};

class FtpListSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(FtpListSort, OrdersStably) {
  const SortCase& c = GetParam();
  DirList list(dir_list_parse(SORTABLE));
  // Sorting may put another entry first, so the function returns the new head and apply makes the
  // list continue from there.
  list.apply([&c](dir_t* head) { return dir_list_sort(head, c.order, c.field); });
  EXPECT_EQ(names_of(list.get()), c.expected);
  ASSERT_NE(list.get(), nullptr);
  // The entry that is now first may have come from the middle, so its back link must have been
  // cleared.
  EXPECT_EQ(list.get()->prev, nullptr);
}

// Names are compared without regard to case, with directories and files mixed. Descending order is
// not the ascending result reversed: Alpha and gamma, both 100 bytes with the same date, keep
// their listing order either way. By size, directories lead when ascending and trail when
// descending. A field number that is not known, such as 7, leaves the order alone just as
// DIR_FIELD_NONE does.
INSTANTIATE_TEST_SUITE_P(
    Fields, FtpListSort,
    ::testing::Values(
        SortCase{DIR_ORDER_ASCENDING, DIR_FIELD_NAME, {"Alpha", "beta", "dir1/", "Dir2/", "gamma"}},
        SortCase{DIR_ORDER_DESCENDING, DIR_FIELD_NAME, {"gamma", "Dir2/", "dir1/", "beta", "Alpha"}},
        // Directories first, each group by increasing size; equal sizes
        // keep the listing's order.
        SortCase{DIR_ORDER_ASCENDING, DIR_FIELD_SIZE, {"dir1/", "Dir2/", "Alpha", "gamma", "beta"}},
        SortCase{DIR_ORDER_DESCENDING, DIR_FIELD_SIZE, {"beta", "Alpha", "gamma", "Dir2/", "dir1/"}},
        SortCase{DIR_ORDER_ASCENDING, DIR_FIELD_DATE, {"Dir2/", "beta", "Alpha", "gamma", "dir1/"}},
        SortCase{DIR_ORDER_DESCENDING, DIR_FIELD_DATE, {"dir1/", "Alpha", "gamma", "beta", "Dir2/"}},
        SortCase{DIR_ORDER_ASCENDING, DIR_FIELD_NONE, {"beta", "Dir2/", "Alpha", "dir1/", "gamma"}},
        SortCase{DIR_ORDER_ASCENDING, 7, {"beta", "Dir2/", "Alpha", "dir1/", "gamma"}}));

TEST(FtpList, FilterKeepsMatchesCaseInsensitively) {
  DirList list(dir_list_parse(SORTABLE));
  list.apply([](dir_t* head) { return dir_list_filter(head, "^d"); });
  EXPECT_EQ(names_of(list.get()), (std::vector<std::string>{"Dir2/", "dir1/"}));
  // Works on the two entries left by the first filter. When nothing matches, the list becomes
  // null.
  list.apply([](dir_t* head) { return dir_list_filter(head, "nothing"); });
  EXPECT_EQ(list.get(), nullptr);
}

// A broken pattern must not look like one that matches nothing: all five entries stay.
TEST(FtpList, FilterThatDoesNotCompileLeavesTheList) {
  DirList list(dir_list_parse(SORTABLE));
  list.apply([](dir_t* head) { return dir_list_filter(head, "(unclosed"); });
  EXPECT_EQ(names_of(list.get()).size(), 5u);
}

TEST(FtpList, FreeStartsFromAnyEntry) {
  dir_t* head = dir_list_parse(SORTABLE);
  ASSERT_NE(head, nullptr);
  // This is the third of five entries, so the first two can be reached only through the prev
  // links.
  dir_list_free(head->next->next);  // the sanitizers see a leak otherwise
}

// These words are the values the page's own links carry in "order" and "field". They must match
// exactly, case included; anything else gives -1.
TEST(FtpList, SortArguments) {
  EXPECT_EQ(dir_sort_order("ascending"), DIR_ORDER_ASCENDING);
  EXPECT_EQ(dir_sort_order("descending"), DIR_ORDER_DESCENDING);
  EXPECT_EQ(dir_sort_order("Descending"), -1);
  EXPECT_EQ(dir_sort_order(""), -1);
  EXPECT_EQ(dir_sort_field("name"), DIR_FIELD_NAME);
  EXPECT_EQ(dir_sort_field("size"), DIR_FIELD_SIZE);
  EXPECT_EQ(dir_sort_field("date"), DIR_FIELD_DATE);
  EXPECT_EQ(dir_sort_field("owner"), -1);
}

// --- The listing page ---

std::string content_of(const char* path, const dir_t* entries) {
  Filebuf out;
  dirlist_content(&out, path, entries);
  return std::string(out.data, out.size);
}

// Each search resumes one character after the last hit, so overlapping occurrences count too.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
    n++;
  return n;
}

// A null list is an empty directory: the sort links, the action buttons and the argument field
// must still be there, but no row.
TEST(FtpListPage, EmptyDirectoryHasTheHeadAndTheFormOnly) {
  const std::string page = content_of("/pub/", nullptr);
  EXPECT_EQ(count_of(page, "class=\"dialoghead\""), 1u);
  EXPECT_EQ(count_of(page, "class=\"dialogfoot\""), 2u);
  EXPECT_EQ(count_of(page, "listeven"), 0u);
  EXPECT_NE(page.find("<a href=\"?order=descending&field=size\"><img "
                      "src=\"http://kestrune.invalid/template/uparrow\" border=\"0\"></a>"),
            std::string::npos);
  EXPECT_NE(page.find("<a href=\"?order=ascending&field=date\"><img "
                      "src=\"http://kestrune.invalid/template/downarrow\" border=\"0\"></a>"),
            std::string::npos);
  EXPECT_NE(page.find("<form action=\"/pub/\" method=\"GET\">"), std::string::npos);
  for (const char* value : {"delete", "rename", "mkdir", "rmdir", "rematch", "raw"})
    EXPECT_NE(page.find(std::string("name=\"action\" value=\"") + value + "\""), std::string::npos);
  EXPECT_NE(page.find("<input type=\"text\" name=\"argument\" size=\"80\">"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/pub/\">pub/</a>"), std::string::npos);
}

TEST(FtpListPage, RowsAlternateAndShowSizeAndDate) {
  // The first row is "listeven" and the second "listodd". The file's 2048 bytes show as "2.0 KB",
  // while the directory shows "DIR" and not its 4096.
  DirList list(dir_list_parse("-rw-r--r-- 1 u g 2048 Mar 05 2019 a.txt\n"
                              "drwxr-xr-x 2 u g 4096 Mar 05 2019 sub\n"));
  const std::string page = content_of("/", list.get());
  EXPECT_NE(page.find("<tr class=\"listeven\"><td><input type=\"checkbox\" name=\"filename\" "
                      "value=\"a.txt\"></td><td><a href=\"a.txt\">a.txt</a></td><td>2.0 KB</td>"
                      "<td>Tue, 05 Mar 2019 00:00:00 GMT</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr class=\"listodd\"><td><input type=\"checkbox\" name=\"filename\" "
                      "value=\"sub/\"></td><td><a href=\"sub/\">sub/</a></td><td>DIR</td>"),
            std::string::npos)
      << page;
}

// The name holds all five characters that need escaping, and it ends up both inside a quoted
// attribute and as visible text.
TEST(FtpListPage, NamesAndPathAreEscaped) {
  DirList list(dir_list_parse("-rw-r--r-- 1 u g 1 Jan 01 2020 <b>\"&'.txt\n"));
  const std::string page = content_of("/a\"<x>/", list.get());
  // Searches the whole page, so the fixed markup around the rows must not use this tag either.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("value=\"&lt;b&gt;&quot;&amp;&#39;.txt\""), std::string::npos) << page;
  EXPECT_NE(page.find("<form action=\"/a&quot;&lt;x&gt;/\""), std::string::npos) << page;
}

// A name must stay a name relative to the listing. Left as they are, '?' would start a query, '#'
// a fragment and "//host" would point at another host. Only the slash that closes a directory
// stays unencoded, and it is not doubled when the name already has one. Dots are encoded in "..",
// but not within "plain-name_1.txt".
TEST(FtpListPage, LinkTargetsAreEncodedNames) {
  const struct {
    const char* name;
    bool directory;
    const char* href;
  } cases[] = {
      {"plain-name_1.txt", false, "plain-name_1.txt"},
      {"?action=delete&filename=x", false, "%3Faction%3Ddelete%26filename%3Dx"},
      {"http://elsewhere/", true, "http%3A%2F%2Felsewhere/"},
      {"//host", false, "%2F%2Fhost"},
      {"a b#c", false, "a%20b%23c"},
      {"..", true, "%2E%2E/"},
      {"sub/", true, "sub/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dirlist_href(c.name, c.directory), c.href) << c.name;
}

}  // namespace
