/*
 * Turns the text of a long directory listing into a doubly linked list of entries, which can then
 * be filtered by a pattern, sorted and freed. The parser cuts the text into lines and each line
 * into columns, and appends an entry for every line that fits. The column layout is decided once,
 * on the first line that is not skipped, and then holds for the whole listing. Functions given a
 * list accept a pointer to any entry of it and walk to the end they need. Filtering and sorting
 * relink the entries, so the caller must go on with the pointer they return.
 */
#include "engine/ftp/ftplist.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/regexp.h"
#include "runtime/strings.h"

namespace {

// The two layouts of a long listing, by their column count: mode, links,
// owner, group, size, month, day, time or year, name; or the same without
// the group.
constexpr size_t COLUMNS_WITH_GROUP = 9;
constexpr size_t COLUMNS_WITHOUT_GROUP = 8;
constexpr size_t NAME_MAX_LENGTH = 255;
// The largest 64-bit value, 18446744073709551615, has 20 digits. A 20-digit number can still be
// too large, which the range check after the conversion catches.
constexpr size_t SIZE_DIGITS_MAX = 20;

using Tokens = std::vector<std::string_view>;

// Splits at runs of spaces, as the listing's columns are padded.
Tokens tokens_of(std::string_view line) {
  Tokens out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos)
      break;
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos)
      end = line.size();
    out.push_back(line.substr(start, end - start));
    pos = end;
  }
  return out;
}

// Blank lines and lines starting with "total" in any case carry no entry. The length is tested
// first because the view need not end in a NUL where strncasecmp would stop.
bool skipped_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos)
    return true;
  return line.size() >= 5 && strncasecmp(line.data(), "total", 5) == 0;
}

// The columns of a line before a link's "->", which are what tell the
// layout apart: a link target may hold spaces of its own.
size_t columns_before_arrow(const Tokens& tokens) {
  auto arrow = std::find(tokens.begin(), tokens.end(), std::string_view("->"));
  return static_cast<size_t>(arrow - tokens.begin());
}

// More than nine columns still means the layout with a group, since a name with spaces yields
// extra tokens. Fewer than eight gives 0, which fits no entry.
size_t layout_of(const Tokens& tokens) {
  size_t columns = columns_before_arrow(tokens);
  if (columns >= COLUMNS_WITH_GROUP)
    return COLUMNS_WITH_GROUP;
  if (columns == COLUMNS_WITHOUT_GROUP)
    return COLUMNS_WITHOUT_GROUP;
  return 0;
}

bool size_parse(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > SIZE_DIGITS_MAX ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  std::string digits(text);
  // strtoull reports overflow through errno but never clears it, so an old ERANGE would otherwise
  // reject a good size.
  errno = 0;
  unsigned long long value = strtoull(digits.c_str(), nullptr, 10);
  if (errno == ERANGE)
    return false;
  *out = value;
  return true;
}

int current_local_year() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return local.tm_year;
}

// "Mon DD HH:MM" (this year) or "Mon DD YYYY" (midnight).
bool date_parse(std::string_view month, std::string_view day, std::string_view time_or_year,
                struct tm* out) {
  std::string text = std::string(month) + " " + std::string(day) + " " + std::string(time_or_year);
  const bool has_time = time_or_year.find(':') != std::string_view::npos;
  struct tm tm {};
  const char* end = strptime(text.c_str(), has_time ? "%b %d %H:%M" : "%b %d %Y", &tm);
  // strptime returns the first character it did not consume, so anything left over, as in "Jan 5
  // 2024x", fails the line.
  if (end == nullptr || *end != '\0')
    return false;
  if (has_time)
    tm.tm_year = current_local_year();
  // The weekday follows from the year, which the text may not have given.
  struct tm normal = tm;
  // timegm normalizes the struct it is given, so it works on a copy and only the two derived
  // fields are taken back. For "Jan 5 2024" these are weekday 5 (Friday) and day of the year 4.
  timegm(&normal);
  tm.tm_wday = normal.tm_wday;
  tm.tm_yday = normal.tm_yday;
  *out = tm;
  return true;
}

std::string joined(const Tokens& tokens, size_t from) {
  std::string out;
  for (size_t i = from; i < tokens.size(); i++) {
    if (i > from)
      out += ' ';
    out.append(tokens[i]);
  }
  return out;
}

std::string name_of(const Tokens& tokens, size_t from, bool link) {
  std::string name = joined(tokens, from);
  if (link) {
    size_t arrow = name.find(" ->");
    // A link's text "cur -> rel 1" becomes "cur". The cut comes before the length limit, so a long
    // target does not count against the name.
    if (arrow != std::string::npos)
      name.resize(arrow);
  }
  size_t line_end = name.find_first_of("\r\n");
  if (line_end != std::string::npos)
    name.resize(line_end);
  if (name.size() > NAME_MAX_LENGTH)
    name.resize(NAME_MAX_LENGTH);
  return name;
}

// One entry line in the given layout; false when it does not fit.
bool line_parse(const Tokens& tokens, size_t layout, dir_t* entry) {
  // Guards every index below, the highest being layout - 1.
  if (tokens.size() < layout)
    return false;
  // The last five columns sit at fixed distances from the layout's end: with nine columns the size
  // is token 4 and the name starts at token 8, with eight they are 3 and 7.
  const size_t size_column = layout - 5;
  if (!size_parse(tokens[size_column], &entry->size) ||
      !date_parse(tokens[layout - 4], tokens[layout - 3], tokens[layout - 2], &entry->tm))
    return false;
  const std::string mode(tokens[0]);
  entry->name = name_of(tokens, layout - 1, mode[0] == 'l');
  if (entry->name.empty())
    return false;
  // Only a directory has type 1; links and all other kinds get 0.
  entry->type = mode[0] == 'd' ? 1 : 0;
  entry->mode = static_cast<unsigned>(mode_parse(mode.c_str()));
  entry->owner = std::string(tokens[2]);
  entry->group = layout == COLUMNS_WITH_GROUP ? std::string(tokens[3]) : "unknown";
  return true;
}

time_t local_time_of(const struct tm& tm) {
  struct tm copy = tm;
  // A negative value lets mktime work out whether daylight saving time applies on that date. The
  // copy keeps its adjustments out of the entry's own fields.
  copy.tm_isdst = -1;
  return mktime(&copy);
}

dir_t* list_head(dir_t* entry) {
  while (entry != nullptr && entry->prev != nullptr)
    entry = entry->prev;
  return entry;
}

dir_t* list_tail(dir_t* entry) {
  while (entry != nullptr && entry->next != nullptr)
    entry = entry->next;
  return entry;
}

// Relinks the entries in vector order; the new head.
dir_t* relink(const std::vector<dir_t*>& entries) {
  // Both links of each entry are overwritten, so stale ones, even to deleted entries, do no harm.
  for (size_t i = 0; i < entries.size(); i++) {
    entries[i]->prev = i > 0 ? entries[i - 1] : nullptr;
    entries[i]->next = i + 1 < entries.size() ? entries[i + 1] : nullptr;
  }
  return entries.empty() ? nullptr : entries.front();
}

// Whether a belongs strictly before b.
bool sorts_before(const dir_t* a, const dir_t* b, bool descending, int field) {
  switch (field) {
    case DIR_FIELD_NAME: {
      int c = strcasecmp(a->name.c_str(), b->name.c_str());
      return descending ? c > 0 : c < 0;
    }
    case DIR_FIELD_SIZE:
      // Directories lead an ascending listing and close a descending one.
      if (a->type != b->type)
        return descending ? a->type < b->type : a->type > b->type;
      return descending ? a->size > b->size : a->size < b->size;
    case DIR_FIELD_DATE:
      return descending ? a->when > b->when : a->when < b->when;
    default:
      // With an unknown field no entry precedes another, and the stable sort leaves the order as
      // it was.
      return false;
  }
}

}  // namespace

// Returns the new entry, not the head, so a caller building a list has to remember the first one.
// A directory's name gets a closing '/' unless it has one, and filtering and name sorting see it
// too.
dir_t* dir_list_add(dir_t* list, int type, unsigned mode, const std::string& owner,
                    const std::string& group, uint64_t size, const struct tm& tm,
                    const std::string& name) {
  auto* entry = new dir_t;
  entry->type = type;
  entry->mode = mode;
  entry->owner = owner;
  entry->group = group;
  entry->size = size;
  entry->tm = tm;
  entry->when = local_time_of(tm);
  entry->name = name;
  if (type == 1 && (entry->name.empty() || entry->name.back() != '/'))
    entry->name += '/';
  dir_t* tail = list_tail(list);
  if (tail != nullptr) {
    tail->next = entry;
    entry->prev = tail;
  }
  return entry;
}

dir_t* dir_list_parse(std::string_view listing) {
  dir_t* head = nullptr;
  dir_t* tail = nullptr;
  size_t layout = 0;
  // Kept apart from layout because 0 is also a decided result: then each later entry line is
  // logged and dropped.
  bool layout_known = false;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string_view::npos)
      end = listing.size();
    std::string_view line = listing.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (skipped_line(line))
      continue;
    Tokens tokens = tokens_of(line);
    if (!layout_known) {
      layout = layout_of(tokens);
      layout_known = true;
    }
    dir_t parsed;
    if (layout == 0 || !line_parse(tokens, layout, &parsed)) {
      putlog(LOG_ERROR, "FTP: unparsable ftp dir entry: %.*s", static_cast<int>(line.size()),
             line.data());
      continue;
    }
    // Passing the last entry spares the walk to the tail for each line.
    tail = dir_list_add(tail, parsed.type, parsed.mode, parsed.owner, parsed.group, parsed.size,
                        parsed.tm, parsed.name);
    if (head == nullptr)
      head = tail;
  }
  return head;
}

dir_t* dir_list_parse(const Filebuf* listing) {
  if (listing == nullptr || listing->data == nullptr)
    return nullptr;
  return dir_list_parse(std::string_view(listing->data, listing->size));
}

// Keeps the entries whose names match, ignoring case, and deletes the rest; null when none is
// left. A pattern that does not compile leaves the list untouched.
dir_t* dir_list_filter(dir_t* list, const char* pattern) {
  reg_pattern_t* re = reg_compile(pattern, REG_FLAG_ICASE);
  if (re == nullptr)
    return list;
  std::vector<dir_t*> kept;
  for (dir_t* entry = list_head(list); entry != nullptr;) {
    // Read before the entry may be deleted.
    dir_t* next = entry->next;
    if (reg_exec(re, entry->name.c_str()) == 0)
      kept.push_back(entry);
    else
      delete entry;
    entry = next;
  }
  reg_free(re);
  return relink(kept);
}

// Sorts pointers, so the entries themselves stay where they are in memory. Any order other than
// descending sorts ascending, and equal entries keep their relative order.
dir_t* dir_list_sort(dir_t* list, int order, int field) {
  std::vector<dir_t*> entries;
  for (dir_t* entry = list_head(list); entry != nullptr; entry = entry->next)
    entries.push_back(entry);
  const bool descending = order == DIR_ORDER_DESCENDING;
  std::stable_sort(entries.begin(), entries.end(), [descending, field](dir_t* a, dir_t* b) {
    return sorts_before(a, b, descending, field);
  });
  return relink(entries);
}

// Frees the whole list, including the entries before the one given; null is accepted.
void dir_list_free(dir_t* entry) {
  for (entry = list_head(entry); entry != nullptr;) {
    dir_t* next = entry->next;
    delete entry;
    entry = next;
  }
}

// The match is exact and case-sensitive; -1 stands for any other text, the empty one included.
int dir_sort_order(const std::string& text) {
  if (text == "ascending")
    return DIR_ORDER_ASCENDING;
  if (text == "descending")
    return DIR_ORDER_DESCENDING;
  return -1;
}

int dir_sort_field(const std::string& text) {
  if (text == "name")
    return DIR_FIELD_NAME;
  if (text == "size")
    return DIR_FIELD_SIZE;
  if (text == "date")
    return DIR_FIELD_DATE;
  return -1;
}
