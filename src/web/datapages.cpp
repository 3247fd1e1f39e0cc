// The pages that look into the data of other parts of the proxy: the cache
// (a summary, its objects filtered by URL, time and size, and the deletion
// of those nobody uses), the prefetch queue (a URL queued from the form,
// the queue listed) and the URL blacklist's categories searched by domain
// and path. Each reads its structure under that structure's own lock.
#include "web/interface.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "cache/cache.h"
#include "cache/prefetch.h"
#include "config/fields.h"
#include "policy/urlblacklist.h"
#include "runtime/filebuf.h"
#include "runtime/regexp.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

// ---------------------------------------------------------------------------
// Small helpers

void add(Filebuf* out, const char* text) { out->Add(text, strlen(text)); }
void add(Filebuf* out, const std::string& text) { out->Add(text.data(), text.size()); }

std::string escaped(const char* text, int flags = 0, int linelength = 0) {
  char* html = string_to_html(text, flags, linelength);
  std::string result(html);
  free(html);
  return result;
}

std::string escaped(std::string_view text) { return escaped(std::string(text).c_str()); }

// The line length of the escaping that breaks long words. Read before a
// page takes another structure's lock: it takes the general section's read
// lock, which must never be waited for under the cache's mutex.
int line_length() { return html_linelength_get != nullptr ? html_linelength_get() : 0; }

// An argument's value, the empty text when it is absent; the map is left
// as it is.
const std::string& argument(const CGIMap& args, const std::string& name) {
  static const std::string none;
  auto it = args.find(name);
  return it != args.end() ? it->second : none;
}

const char kLayoutOpen[] = "<table width=\"100%\" cellspacing=\"0\" border=\"0\">\n";
const char kLayoutClose[] = "</table>\n";
const char kLayoutRowOpen[] = "<tr><td align=\"center\">\n";
const char kLayoutRowClose[] = "</td></tr>\n";
const char kSpacerRow[] = "<tr><td>&nbsp;</td></tr>\n";

// ---------------------------------------------------------------------------
// Cache page: the arguments

const char* const calendar_months[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};
constexpr int MONTHS = 12;

// The month's number (0 for January) by its name in any letter case. Any
// other text gives 12, a month after December that the conversion carries
// into January of the next year.
int month_number(const std::string& name) {
  for (int m = 0; m < MONTHS; m++)
    if (strcasecmp(calendar_months[m], name.c_str()) == 0)
      return m;
  return MONTHS;
}

// No upper size bound: "All sizes" lists objects of any 64-bit size.
constexpr uint64_t SIZE_UNBOUNDED = UINT64_MAX;
// The years a bound may name: the form starts at the epoch, and the
// conversion stays far from the limits of its fields.
constexpr int YEAR_FIRST = 1970;
constexpr int YEAR_LAST = 9999;

enum BoundIndex { MODIFIED_AFTER, MODIFIED_BEFORE, ACCESSED_AFTER, ACCESSED_BEFORE, BOUNDS };

// One of the form's four time bounds, its fields named by the prefix.
struct BoundForm {
  const char* prefix;
  const char* label;
  const char* box;  // "on" sets the whole bound to the epoch or to now
  const char* box_label;
  bool upper;  // a "before" bound, completed from the current time
};

const BoundForm BOUND_FORMS[BOUNDS] = {
    {"ma", "Modified after", "maepoch", " Epoch time: ", false},
    {"mb", "Modified before", "mbcurtime", " Current time: ", true},
    {"aa", "Accessed after", "aaepoch", " Epoch time: ", false},
    {"ab", "Accessed before", "abcurtime", " Current time: ", true},
};

// A bound as the form shows it, and the time stamp it stands for.
struct TimeBound {
  int month = 0;  // 0-11, or 12 (see month_number)
  int day = 1;
  int year = YEAR_FIRST;
  int hour = 0;
  int minute = 0;
  bool box = false;
  bool valid = false;  // the fields name a time that exists
  time_t when = 0;
};

struct CacheQuery {
  bool show = false;
  bool remove = false;
  std::string pattern;
  TimeBound bounds[BOUNDS];
  bool allsizes = false;
  uint64_t minsize = 0;
  uint64_t maxsize = SIZE_UNBOUNDED;
  // Each one refuses the list and the deletion: a filter that cannot be
  // read must not widen what a deletion takes.
  std::vector<std::string> problems;
};

TimeBound calendar_fields(const tm& t) {
  TimeBound b;
  b.month = t.tm_mon;
  b.day = t.tm_mday;
  b.year = t.tm_year + 1900;
  b.hour = t.tm_hour;
  b.minute = t.tm_min;
  return b;
}

// A numeric field: the fallback when it is absent or empty (xatoi's -1)
// or when the bound's box takes the whole bound from the fallback.
int field_read(const CGIMap& args, const std::string& name, bool whole, int fallback) {
  const int value = xatoi(argument(args, name));
  return whole || value == -1 ? fallback : value;
}

bool in_range(int value, int first, int last) { return value >= first && value <= last; }

// The bound's time stamp in local time: a lower bound from the first
// second of its minute, an upper one up to its last second, so that the
// minute the form shows counts whole on both sides (an object stored in the
// current minute is not yet in the future). Whether daylight-saving time
// applies is the time zone's to say.
bool bound_convert(TimeBound& b, bool upper) {
  if (!in_range(b.day, 1, 31) || !in_range(b.hour, 0, 23) || !in_range(b.minute, 0, 59) ||
      !in_range(b.year, YEAR_FIRST, YEAR_LAST))
    return false;
  tm t{};
  t.tm_year = b.year - 1900;
  t.tm_mon = b.month;
  t.tm_mday = b.day;
  t.tm_hour = b.hour;
  t.tm_min = b.minute;
  t.tm_sec = upper ? 59 : 0;
  t.tm_isdst = -1;
  const time_t when = mktime(&t);
  // 31 February and the like, which the conversion would move into the
  // next month, name no day.
  if (t.tm_mday != b.day)
    return false;
  b.when = when;
  return true;
}

TimeBound bound_read(const CGIMap& args, const BoundForm& form, const tm& now) {
  tm epoch{};
  epoch.tm_mday = 1;
  epoch.tm_year = YEAR_FIRST - 1900;
  const TimeBound fallback = calendar_fields(form.upper ? now : epoch);
  const std::string prefix = form.prefix;

  TimeBound b;
  b.box = argument(args, form.box) == "on";
  const std::string& month = argument(args, prefix + "month");
  b.month = b.box || month.empty() ? fallback.month : month_number(month);
  b.day = field_read(args, prefix + "day", b.box, fallback.day);
  b.year = field_read(args, prefix + "year", b.box, fallback.year);
  b.hour = field_read(args, prefix + "hour", b.box, fallback.hour);
  b.minute = field_read(args, prefix + "minute", b.box, fallback.minute);
  b.valid = bound_convert(b, form.upper);
  return b;
}

// A size bound in bytes ("10k", "2mb" and the like); the fallback for the
// empty text and for a text that is no size, which is then a problem.
uint64_t size_read(const std::string& text, uint64_t fallback, const char* label,
                   std::vector<std::string>& problems) {
  if (text.empty())
    return fallback;
  try {
    return string_to_filesize(text);
  } catch (const ConfigError&) {
    problems.push_back(std::string(label) + " \"" + text + "\" is not a size");
    return fallback;
  }
}

CacheQuery cache_query_read(const CGIMap& args) {
  CacheQuery q;
  q.show = argument(args, "show") == "yes";
  q.remove = argument(args, "delete") == "on";
  q.pattern = argument(args, "pattern");

  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  for (int i = 0; i < BOUNDS; i++) {
    q.bounds[i] = bound_read(args, BOUND_FORMS[i], local);
    if (!q.bounds[i].valid)
      q.problems.push_back(std::string(BOUND_FORMS[i].label) + ": no such date or time");
  }

  q.allsizes = argument(args, "allsizes") == "on";
  if (!q.allsizes) {
    q.minsize = size_read(argument(args, "minsize"), 0, "Minimum size", q.problems);
    q.maxsize = size_read(argument(args, "maxsize"), SIZE_UNBOUNDED, "Maximum size", q.problems);
  }
  return q;
}

// ---------------------------------------------------------------------------
// Cache page: the summary and the form

// part as a whole-number percentage of whole; 0 when either is 0.
unsigned percent_of(uint64_t part, uint64_t whole) {
  if (part == 0 || whole == 0)
    return 0;
  const unsigned __int128 percent = static_cast<unsigned __int128>(part) * 100 / whole;
  return percent > UINT_MAX ? UINT_MAX : static_cast<unsigned>(percent);
}

// Under the cache mutex.
void cache_summary(Filebuf* out, const CacheSection& cache) {
  add(out,
      "<table class=\"bigdialog\">\n"
      "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Cache information</td></tr>\n");
  out->Addf("<tr><td>Memory cache</td><td>%d entries / %" PRIu64 " bytes / %u%% used</td></tr>\n",
            cache.memobjects, cache.membytes, percent_of(cache.membytes, *cache.memsize));
  for (const Store& store : cache.stores) {
    if (store.path.empty())
      continue;
    add(out, "<tr><td>Disk cache ");
    add(out, escaped(store.path.c_str()));
    out->Addf("</td><td>%d entries / %" PRIu64 " bytes / %u%% used</td></tr>\n", store.entries,
              store.bytes, percent_of(store.bytes, store.size));
  }
  add(out, "</table>\n");
}

const char* checked(bool on) { return on ? " checked" : ""; }

void month_select(Filebuf* out, const std::string& name, int month) {
  out->Addf("<select name=\"%s\">\n", name.c_str());
  for (int m = 0; m < MONTHS; m++)
    out->Addf("<option value=\"%s\" %s>%s\n", calendar_months[m], m == month ? "selected" : "",
              calendar_months[m]);
  add(out, "</select>\n");
}

void day_select(Filebuf* out, const std::string& name, int day) {
  out->Addf("<select name=\"%s\">\n", name.c_str());
  for (int d = 1; d <= 31; d++)
    out->Addf("<option value=\"%d\" %s>%d\n", d, d == day ? "selected" : "", d);
  add(out, "</select>\n");
}

void bound_row(Filebuf* out, const BoundForm& form, const TimeBound& b) {
  const std::string prefix = form.prefix;
  out->Addf("<tr><td>%s</td><td>Date: ", form.label);
  month_select(out, prefix + "month", b.month);
  day_select(out, prefix + "day", b.day);
  out->Addf("<input type=\"text\" name=\"%syear\" size=\"4\" value=\"%d\">\n", form.prefix,
            b.year);
  out->Addf(
      " Time: <input type=\"text\" name=\"%shour\" size=\"2\" value=\"%02d\">:"
      "<input type=\"text\" name=\"%sminute\" size=\"2\" value=\"%02d\">\n",
      form.prefix, b.hour, form.prefix, b.minute);
  out->Addf("%s<input type=\"checkbox\" name=\"%s\"%s></td></tr>\n", form.box_label, form.box,
            checked(b.box));
}

void cache_form(Filebuf* out, const CacheQuery& q) {
  add(out,
      "<form action=\"cache\" method=\"POST\">\n"
      "<input type=\"hidden\" name=\"show\" value=\"yes\">\n"
      "<table class=\"bigdialog\">\n"
      "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Regular expression match"
      "</td></tr>\n"
      "<tr><td colspan=\"2\"><input type=\"text\" name=\"pattern\" size=\"80\" value=\"");
  add(out, escaped(q.pattern.c_str()));
  add(out, "\"></td></tr>\n");
  for (int i = 0; i < BOUNDS; i++)
    bound_row(out, BOUND_FORMS[i], q.bounds[i]);
  out->Addf(
      "<tr><td>File size</td><td>All sizes: <input type=\"checkbox\" name=\"allsizes\"%s>\n"
      "<input type=\"text\" name=\"minsize\" size=\"10\" value=\"%" PRIu64 "\"> - "
      "<input type=\"text\" name=\"maxsize\" size=\"10\" value=\"%" PRIu64 "\"> bytes</td></tr>\n",
      checked(q.allsizes), q.minsize, q.maxsize);
  add(out,
      "<tr><td colspan=\"2\">Delete matches: <input type=\"checkbox\" name=\"delete\"></td></tr>\n"
      "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\">"
      "<input type=\"submit\" value=\"Submit\"></td></tr>\n"
      "</table>\n"
      "</form>\n");
}

void problems_table(Filebuf* out, const std::vector<std::string>& problems) {
  add(out,
      "<table class=\"smalldialog\">\n"
      "<tr class=\"dialoghead\"><td align=\"center\">Nothing listed or deleted</td></tr>\n");
  for (const std::string& problem : problems) {
    add(out, "<tr><td>");
    add(out, escaped(problem.c_str()));
    add(out, "</td></tr>\n");
  }
  add(out, "</table>\n");
}

// ---------------------------------------------------------------------------
// Cache page: the objects

bool object_matches(const CACHEMAP* obj, const CacheQuery& q, const RulePattern& pattern) {
  const TimeBound* b = q.bounds;
  return b[MODIFIED_AFTER].when <= obj->mtime && obj->mtime <= b[MODIFIED_BEFORE].when &&
         b[ACCESSED_AFTER].when <= obj->atime && obj->atime <= b[ACCESSED_BEFORE].when &&
         q.minsize <= obj->size && obj->size <= q.maxsize && obj->refcount == 0 &&
         pattern.passes(obj->key);
}

// The length of the key's scheme when the key starts with one of 1 to 15
// characters followed by "://", else 0: only such keys can be asked for
// again through the URL command.
size_t scheme_length(const char* key) {
  const char* colon = strchr(key, ':');
  if (colon == nullptr || colon == key || colon - key > 15 || strncmp(colon, "://", 3) != 0)
    return 0;
  return static_cast<size_t>(colon - key);
}

const char* yes_no(bool on) { return on ? "yes" : "no"; }

// One row for the object: a link that asks the proxy for the object's URL
// with the URL command "cache", its size and where it is kept.
void object_row(Filebuf* out, const CACHEMAP* obj, size_t scheme, const char* row_class,
                int linelength) {
  const std::string link =
      std::string(obj->key, scheme) + "://xx--cache." + (obj->key + scheme + 3);
  out->Addf("<tr class=\"%s\"><td><a href=\"", row_class);
  add(out, escaped(link.c_str()));
  add(out, "\">");
  add(out, escaped(obj->key, HTML_BREAK_NEWLINE, linelength));
  out->Addf("</a></td><td align=\"right\">%" PRIu64 "</td><td>%s</td><td>%s</td></tr>\n",
            obj->size, yes_no(obj->flags & CACHE_MEM), yes_no(obj->flags & CACHE_DISK));
}

// Under the cache mutex. Lists the matching objects, or deletes them: the
// page's reference makes it their only user, so invalidating removes and
// frees each at once.
void cache_objects(Filebuf* out, CacheSection& cache, const CacheQuery& q,
                   const RulePattern& pattern, int linelength) {
  add(out,
      "<table class=\"list\">\n"
      "<tr class=\"listhead\"><td><b>URL</b></td><td><b>Size</b></td><td><b>Mem</b></td>"
      "<td><b>Disk</b></td></tr>\n");
  RowClass row;
  cache.for_each_object([&](CACHEMAP* obj) {
    if (!object_matches(obj, q, pattern))
      return;
    if (q.remove) {
      obj->refcount++;
      cache.invalidate_unlocked(obj);
      return;
    }
    const size_t scheme = scheme_length(obj->key);
    if (scheme != 0)
      object_row(out, obj, scheme, row.next(), linelength);
  });
  add(out, "</table>\n");
}

// ---------------------------------------------------------------------------
// Prefetch page

void prefetch_form(Filebuf* out) {
  add(out,
      "<form action=\"prefetch\" method=\"POST\">\n"
      "<table class=\"bigdialog\">\n"
      "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Add URL to prefetch queue"
      "</td></tr>\n"
      "<tr><td>URL</td><td><input type=\"text\" name=\"queue\" size=\"80\"></td></tr>\n"
      "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\">"
      "<input type=\"submit\" value=\"Submit\"></td></tr>\n"
      "</table>\n"
      "</form>\n");
}

// ---------------------------------------------------------------------------
// URL blacklist page

constexpr int CATEGORIES_PER_ROW = 8;

// Under the section's read lock. On the first visit (no "show") every
// category is ticked; afterwards those the visitor ticked.
void category_boxes(Filebuf* out, const URLBLSection& section, const CGIMap& args, bool show) {
  add(out, "<table class=\"checklist\">\n");
  int n = 0;
  for (const auto& category : section.categories) {
    const std::string name = escaped(category.first.c_str());
    const bool ticked = !show || !argument(args, category.first).empty();
    if (n % CATEGORIES_PER_ROW == 0)
      add(out, "<tr>");
    add(out, "<td><input type=\"checkbox\" name=\"");
    add(out, name);
    add(out, "\"");
    add(out, checked(ticked));
    add(out, ">");
    add(out, name);
    add(out, "</td>");
    if (++n % CATEGORIES_PER_ROW == 0)
      add(out, "</tr>\n");
  }
  if (n % CATEGORIES_PER_ROW != 0)
    add(out, "</tr>\n");
  add(out, "</table>\n");
}

void text_field_row(Filebuf* out, const char* label, const char* name, const std::string& value) {
  out->Addf("<tr><td>%s</td><td><input type=\"text\" name=\"%s\" size=\"80\" value=\"", label,
            name);
  add(out, escaped(value.c_str()));
  add(out, "\"></td></tr>\n");
}

void urlbl_form(Filebuf* out, const URLBLSection* section, const CGIMap& args, bool show) {
  add(out,
      "<form action=\"urlbl\" method=\"POST\">\n"
      "<table class=\"bigdialog\">\n"
      "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Search URL blacklist"
      "</td></tr>\n"
      "<tr><td colspan=\"2\">\n");
  if (section != nullptr)
    category_boxes(out, *section, args, show);
  add(out, "</td></tr>\n");
  text_field_row(out, "Domain", "domain", argument(args, "domain"));
  text_field_row(out, "File", "file", argument(args, "file"));
  add(out,
      "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\">"
      "<input type=\"hidden\" name=\"show\" value=\"true\">"
      "<input type=\"submit\" value=\"Submit\"></td></tr>\n"
      "</table>\n"
      "</form>\n");
}

bool passes(const RulePattern& pattern, std::string_view text) {
  return !pattern.present() || pattern.matches(text.data(), text.size());
}

void listed_row(Filebuf* out, const char* row_class, const std::string& category,
                std::string_view domain, std::string_view path) {
  out->Addf("<tr class=\"%s\"><td>", row_class);
  add(out, category);
  add(out, "</td><td>");
  add(out, escaped(domain));
  add(out, "</td><td>");
  add(out, escaped(path));
  add(out, "</td></tr>\n");
}

// Under the section's read lock: the ticked categories' domains and paths
// that the patterns match; a domain listed whole shows as "/".
void urlbl_results(Filebuf* out, const URLBLSection& section, const CGIMap& args,
                   const RulePattern& domain_pattern, const RulePattern& file_pattern) {
  add(out,
      "<table class=\"list\">\n"
      "<tr class=\"listhead\"><td>Category</td><td>Domain</td><td>Path</td></tr>\n");
  for (const auto& [name, table] : section.categories) {
    if (argument(args, name).empty())
      continue;
    const std::string category = escaped(name.c_str());
    RowClass row;
    for (size_t i = 0; i < table.size(); i++) {
      const std::string_view domain = table.domain(i);
      if (!passes(domain_pattern, domain))
        continue;
      const size_t paths = table.path_count(i);
      if (paths == 0 && passes(file_pattern, "/"))
        listed_row(out, row.next(), category, domain, "/");
      for (size_t j = 0; j < paths; j++) {
        const std::string_view path = table.path(i, j);
        if (passes(file_pattern, path))
          listed_row(out, row.next(), category, domain, path);
      }
    }
  }
  add(out, "</table>\n");
}

// The form, and the results when asked for; under the section's read
// lock when there is a section.
void urlbl_body(Filebuf* out, const URLBLSection* section, const CGIMap& args, bool show,
                const RulePattern& domain_pattern, const RulePattern& file_pattern) {
  add(out, kLayoutRowOpen);
  urlbl_form(out, section, args, show);
  add(out, kLayoutRowClose);
  if (!show || section == nullptr)
    return;
  add(out, kSpacerRow);
  add(out, kLayoutRowOpen);
  urlbl_results(out, *section, args, domain_pattern, file_pattern);
  add(out, kLayoutRowClose);
}

}  // namespace

void interface_page_cache(Filebuf* out, CGIMap& args, CONNECTION_T*) {
  CacheQuery query = cache_query_read(args);
  // Compiled before the cache mutex is taken: a failure is logged.
  RulePattern pattern(query.pattern);
  if (!query.pattern.empty() && !pattern.present())
    query.problems.push_back("The regular expression does not compile");
  const int linelength = line_length();

  add(out, kLayoutOpen);
  if (cache_section != nullptr) {
    // Requests that open or close objects wait for the page; objects are
    // removed only under this mutex and only when nobody uses them.
    SectionMutexGuard guard(*cache_section);
    add(out, kLayoutRowOpen);
    cache_summary(out, *cache_section);
    add(out, kLayoutRowClose);
    add(out, kSpacerRow);
    add(out, kLayoutRowOpen);
    cache_form(out, query);
    add(out, kLayoutRowClose);
    if (query.show) {
      add(out, kSpacerRow);
      add(out, kLayoutRowOpen);
      if (query.problems.empty())
        cache_objects(out, *cache_section, query, pattern, linelength);
      else
        problems_table(out, query.problems);
      add(out, kLayoutRowClose);
    }
  }
  add(out, kLayoutClose);
}

void interface_page_prefetch(Filebuf* out, CGIMap& args, CONNECTION_T* conn) {
  // Queued before the section's mutex is taken: queue_add takes it itself,
  // and decides whether the queue takes the URL, checking it as a request
  // of the administrator's own.
  const std::string& text = argument(args, "queue");
  if (prefetch_section != nullptr && !text.empty()) {
    if (URL* url = url_parse(text.c_str()))
      prefetch_section->queue_add(url, nullptr, PREFETCH_NO_LIMIT, 1, conn);
  }
  const int linelength = line_length();

  add(out, kLayoutOpen);
  add(out, kLayoutRowOpen);
  prefetch_form(out);
  add(out, kLayoutRowClose);
  add(out, kSpacerRow);
  add(out, kLayoutRowOpen);
  add(out, "<table class=\"list\">\n");
  if (prefetch_section != nullptr) {
    // Workers cannot take entries while the queue is walked.
    RowClass row;
    prefetch_section->queue_walk([&](const PREFETCH_QUEUE& entry) {
      char* url = url_create(entry.url);
      out->Addf("<tr class=\"%s\"><td>", row.next());
      add(out, escaped(url, HTML_BREAK_NEWLINE, linelength));
      add(out, "</td></tr>\n");
      free(url);
    });
  }
  add(out, "</table>\n");
  add(out, kLayoutRowClose);
  add(out, kLayoutClose);
}

void interface_page_urlbl(Filebuf* out, CGIMap& args, CONNECTION_T*) {
  const bool show = argument(args, "show") == "true";
  // Compiled before the read lock is taken; one that does not compile is
  // logged and filters nothing.
  const RulePattern domain_pattern(argument(args, "domain"));
  const RulePattern file_pattern(argument(args, "file"));

  const URLBLSection* section = urlbl_section;
  add(out, kLayoutOpen);
  if (section != nullptr) {
    SectionReadGuard guard(*section);
    urlbl_body(out, section, args, show, domain_pattern, file_pattern);
  } else {
    urlbl_body(out, nullptr, args, show, domain_pattern, file_pattern);
  }
  add(out, kLayoutClose);
}
