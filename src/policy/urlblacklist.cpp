/*
 * Blocks requests whose host and path appear in category lists read from disk. URLBLSection::load
 * turns each subfolder of the configured directory into a DomainTable: the readers hand lines to
 * domain_add and url_add, and finish packs them into compact arrays with a hash index, which
 * lookups need. For a request, urlbl_reqcheck calls check_and_block, which weighs the allow and
 * deny rules by looking up the host's suffixes in the tables of a rule's categories. Loading holds
 * the section's write lock and checking its read lock, so a request does not meet a half-built
 * table.
 */
#include "policy/urlblacklist.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <strings.h>
#include <sys/stat.h>

#include "config/processors.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/templates.h"
#include "runtime/accesslog.h"
#include "runtime/log.h"

URLBLSection* urlbl_section = nullptr;

namespace {

// Positions of the section's options and subsections, as the definition
// document numbers them.
constexpr size_t OPT_ENABLED = 0;
constexpr size_t OPT_POLICY = 1;
constexpr size_t OPT_DIRECTORY = 2;
constexpr size_t OPT_TEMPLATE = 3;
constexpr size_t SUB_ALLOW = 0;
constexpr size_t SUB_DENY = 1;

constexpr char DEFAULT_TEMPLATE[] = "blacklisted";
constexpr char FILTER_TEXT[] = "URL BlackList";
constexpr char LOG_FILTER_NAME[] = "urlbl";
constexpr char DOMAINS_FILE[] = "domains";
constexpr char URLS_FILE[] = "urls";

size_t domain_hash(std::string_view name) { return std::hash<std::string_view>()(name); }

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined does not.
bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The buffer getline grows.
struct LineBuffer {
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  // getline may have allocated the buffer even when it fails, so it is freed whatever the outcome.
  ~LineBuffer() { free(data); }
  char* data = nullptr;
  size_t capacity = 0;
};

void skipped_log(const BlacklistFileRead& read, const std::string& path) {
  if (read.skipped > 0)
    putlog(LOG_URLBLACKLIST, "skipped %zu over-long lines in %s", read.skipped, path.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading the category files

BlacklistFileRead blacklist_file_read(const std::string& path,
                                      const std::function<void(std::string_view)>& each) {
  // The "e" sets close-on-exec, which keeps the descriptor out of programs the process starts. A
  // null file is never passed to fclose.
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "re"), fclose);
  if (file == nullptr)
    return BlacklistFileRead();
  return blacklist_stream_read(file.get(), each);
}

BlacklistFileRead blacklist_stream_read(FILE* file,
                                        const std::function<void(std::string_view)>& each) {
  BlacklistFileRead result;
  result.opened = true;
  LineBuffer line;
  ssize_t got;
  while ((got = getline(&line.data, &line.capacity, file)) > 0) {
    char* buffer = line.data;
    size_t length = static_cast<size_t>(got);
    // The last line of a file may lack its line end, so each character is removed only if present:
    // "a.com\r\n" goes from 7 characters to 5.
    if (buffer[length - 1] == '\n')
      length--;
    // Lists written with CR LF line ends would otherwise name domains that
    // end in a carriage return, which no request host ever does.
    if (length > 0 && buffer[length - 1] == '\r')
      length--;
    // A longer line cut into pieces would list whatever its pieces happen
    // to spell: it is left out whole.
    if (length > URLBL_LINE_MAX) {
      result.skipped++;
      continue;
    }
    // Text from a zero byte on is dropped; path_listed relies on stored paths holding none.
    if (const void* nul = memchr(buffer, '\0', length))
      length = static_cast<size_t>(static_cast<const char*>(nul) - buffer);
    // The view points into the buffer that the next getline overwrites, so the callback must copy
    // what it wants to keep.
    each(std::string_view(buffer, length));
    result.lines++;
  }
  return result;
}

void url_line_split(std::string_view line, std::string_view& domain, std::string_view& path) {
  // Both results are views into line. "example.com/ads/x" splits into "example.com" and "/ads/x".
  // Without a slash the path is empty, and path_listed takes an empty path as fitting every
  // request.
  const size_t slash = line.find('/');
  domain = line.substr(0, slash);
  path = slash == std::string_view::npos ? std::string_view() : line.substr(slash);
  if (domain.size() > URLBL_URL_DOMAIN_MAX)
    domain = domain.substr(0, URLBL_URL_DOMAIN_MAX);
}

// ---------------------------------------------------------------------------
// HostSuffixes

HostSuffixes::HostSuffixes(const char* host) {
  // The labels are counted first, so that the starts are made in one
  // allocation and filled from the back, shortest suffix first.
  size_t labels = 0;
  size_t length = 0;
  for (; host[length] != '\0'; length++)
    if (host[length] != '.' && (length == 0 || host[length - 1] == '.'))
      labels++;
  joined_.reserve(length);
  // A host without any label still gets one start, so it has one suffix, the empty one.
  starts_.assign(labels > 0 ? labels : 1, 0);
  size_t next = labels;
  for (size_t i = 0; i < length; i++) {
    if (host[i] == '.')
      continue;
    if (i == 0 || host[i - 1] == '.') {
      if (!joined_.empty())
        joined_ += '.';
      starts_[--next] = joined_.size();
    }
    joined_ += host[i];
  }
}

// ---------------------------------------------------------------------------
// DomainTable

void DomainTable::domain_add(std::string_view domain) {
  // Lines are kept as offsets into one text, not as pointers, since the text may move as it grows.
  // The final true marks the domain as listed whole.
  pending_.push_back({pending_text_.size(), static_cast<uint32_t>(domain.size()), 0, true});
  pending_text_.append(domain);
}

void DomainTable::url_add(std::string_view domain, std::string_view path) {
  pending_.push_back({pending_text_.size(), static_cast<uint32_t>(domain.size()),
                      static_cast<uint32_t>(path.size()), false});
  pending_text_.append(domain);
  pending_text_.append(path);
}

std::string_view DomainTable::line_domain(const Line& line) const {
  return std::string_view(pending_text_).substr(line.offset, line.domain_length);
}

std::string_view DomainTable::line_path(const Line& line) const {
  return std::string_view(pending_text_).substr(line.offset + line.domain_length,
                                                line.path_length);
}

// Turns the collected lines into the lookup form in two passes, one to measure and one to copy.
// The domains line "b.com" with the urls lines "a.com/y" and "a.com/z" gives the entry "a.com"
// with two paths and "b.com" with none, 14 bytes of text in all. What the table held before is
// replaced.
void DomainTable::finish() {
  auto by_domain = [this](const Line& a, const Line& b) {
    return line_domain(a) < line_domain(b);
  };
  // Published lists usually come sorted already; a stable sort keeps the
  // paths of one domain in file order.
  if (!std::is_sorted(pending_.begin(), pending_.end(), by_domain))
    std::stable_sort(pending_.begin(), pending_.end(), by_domain);

  // A domain listed whole in any line is listed whole: a "domains" line
  // empties the domain's paths and a "urls" line leaves such a domain alone.
  size_t domains = 0;
  size_t text_bytes = 0;
  size_t path_count = 0;
  for (size_t i = 0; i < pending_.size();) {
    size_t j = i;
    bool whole = false;
    size_t group_paths = 0;
    size_t group_path_bytes = 0;
    // Sorting has put equal domains side by side, so i to j covers all lines of one domain.
    for (; j < pending_.size() && line_domain(pending_[j]) == line_domain(pending_[i]); j++) {
      whole = whole || pending_[j].whole;
      group_paths++;
      group_path_bytes += pending_[j].path_length;
    }
    domains++;
    text_bytes += pending_[i].domain_length + (whole ? 0 : group_path_bytes);
    path_count += whole ? 0 : group_paths;
    pending_[i].whole = whole;  // the group's verdict, on its first line
    i = j;
  }

  text_.clear();
  entries_.clear();
  paths_.clear();
  text_.reserve(text_bytes);
  entries_.reserve(domains);
  paths_.reserve(path_count);
  for (size_t i = 0; i < pending_.size();) {
    const std::string_view domain = line_domain(pending_[i]);
    const bool whole = pending_[i].whole;
    // The index of the first path is taken before the group's paths are appended. A whole domain
    // appends none, and path_listed recognises it by that.
    entries_.push_back({text_.size(), static_cast<uint32_t>(domain.size()),
                        static_cast<uint32_t>(paths_.size())});
    text_.append(domain);
    for (; i < pending_.size() && line_domain(pending_[i]) == domain; i++) {
      if (whole)
        continue;
      const std::string_view path = line_path(pending_[i]);
      paths_.push_back({text_.size(), path.size()});
      text_.append(path);
    }
  }
  // Swapping with an empty object gives the memory back, whereas clear() may keep the capacity.
  std::string().swap(pending_text_);
  std::vector<Line>().swap(pending_);
  index_build();
}

void DomainTable::index_build() {
  // A power of two lets a mask stand in for the remainder. The half added to the count guarantees
  // empty slots, without which the probing here and in find might not end. 100 entries ask for 150
  // slots and get 256.
  size_t slots = 16;
  while (slots < entries_.size() + entries_.size() / 2)
    slots *= 2;
  std::vector<uint32_t>(slots, EMPTY_SLOT).swap(index_);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < entries_.size(); i++) {
    size_t slot = domain_hash(domain(i)) & mask;
    // finish has left each domain only one entry, so a taken slot belongs to a different domain
    // and needs no comparison.
    while (index_[slot] != EMPTY_SLOT)
      slot = (slot + 1) & mask;
    index_[slot] = static_cast<uint32_t>(i);
  }
}

void DomainTable::clear() {
  std::string().swap(text_);
  std::vector<Entry>().swap(entries_);
  std::vector<PathRef>().swap(paths_);
  std::vector<uint32_t>().swap(index_);
  std::string().swap(pending_text_);
  std::vector<Line>().swap(pending_);
}

std::string_view DomainTable::domain(size_t i) const {
  const Entry& e = entries_[i];
  return std::string_view(text_).substr(e.offset, e.length);
}

// An entry stores only where its paths begin; they end where the next entry's begin, or at the end
// of paths_ for the last. This holds because finish appends entries and paths in the same order.
size_t DomainTable::paths_end(size_t i) const {
  return i + 1 < entries_.size() ? entries_[i + 1].first_path : paths_.size();
}

size_t DomainTable::path_count(size_t i) const { return paths_end(i) - entries_[i].first_path; }

std::string_view DomainTable::path(size_t i, size_t j) const {
  const PathRef& p = paths_[entries_[i].first_path + j];
  return std::string_view(text_).substr(p.offset, p.length);
}

size_t DomainTable::find(std::string_view name) const {
  // Without an index the mask below would wrap around to the largest size_t. Names are compared
  // byte for byte, while paths are compared without regard to case.
  if (index_.empty())
    return npos;
  const size_t mask = index_.size() - 1;
  for (size_t slot = domain_hash(name) & mask; index_[slot] != EMPTY_SLOT;
       slot = (slot + 1) & mask)
    if (domain(index_[slot]) == name)
      return index_[slot];
  return npos;
}

bool DomainTable::path_listed(size_t i, const char* request_path) const {
  const size_t begin = entries_[i].first_path;
  const size_t end = paths_end(i);
  // No paths means that the domain is listed whole.
  if (begin == end)
    return true;
  for (size_t j = begin; j < end; j++) {
    // A listed path holds no NUL, so the comparison stops at the end of a
    // shorter request path with a mismatch.
    const PathRef& p = paths_[j];
    // A listed path matches as a prefix: "/ads" covers "/ADS/x" and also "/adsense". With length 0
    // the comparison succeeds for any request.
    if (strncasecmp(text_.data() + p.offset, request_path, p.length) == 0)
      return true;
  }
  return false;
}

bool DomainTable::lists(const HostSuffixes& host, const char* request_path) const {
  for (size_t k = 0; k < host.size(); k++) {
    const size_t i = find(host[k]);
    if (i != npos && path_listed(i, request_path))
      return true;
  }
  return false;
}

// Counts capacity, not size, as that is what the vectors and the text hold in memory. Lines still
// waiting for finish are left out.
size_t DomainTable::bytes() const {
  return text_.capacity() + entries_.capacity() * sizeof(Entry) +
         paths_.capacity() * sizeof(PathRef) + index_.capacity() * sizeof(uint32_t);
}

// ---------------------------------------------------------------------------
// URLBL

URLBL::URLBL(const Item& entry)
    : enabled(entry.fields.at(ENABLED).value),
      comment(entry.fields.at(COMMENT).text),
      profiles(entry.fields.at(PROFILES).list),
      categories(entry.fields.at(CATEGORIES).list),
      template_name(entry.fields.at(TEMPLATE).text),
      item(&entry),
      categories_sorted(categories.begin(), categories.end()) {
  // unique removes only equal neighbours, so the sort must come first. The order also decides
  // which category is reported when several list the request: the first by name.
  std::sort(categories_sorted.begin(), categories_sorted.end());
  categories_sorted.erase(std::unique(categories_sorted.begin(), categories_sorted.end()),
                          categories_sorted.end());
}

// ---------------------------------------------------------------------------
// URLBLSection

URLBLSection::URLBLSection()
    : Section("urlblacklist", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      policy(&globals.at(OPT_POLICY).value),
      directory(&globals.at(OPT_DIRECTORY).text),
      template_name(&globals.at(OPT_TEMPLATE).text) {
  // Registers only the hook; urlbl_reqcheck finds its section through urlbl_section and returns 0
  // while that is null.
  processors.Add(urlbl_reqcheck, STAGE_REQCHECK);
}

URLBLSection::~URLBLSection() {
  processors.Remove(urlbl_reqcheck);
  // Cleared only if it still names this object, so another section set in the meantime stays in
  // use.
  if (urlbl_section == this)
    urlbl_section = nullptr;
}

void URLBLSection::update() {
  // Each rule keeps the address of its configuration item, so the lists are rebuilt whole from the
  // present items. Their order is kept, and scan returns the first rule that matches.
  allow_list.clear();
  deny_list.clear();
  for (const Item& entry : subsections.at(SUB_ALLOW).items)
    allow_list.emplace_back(entry);
  for (const Item& entry : subsections.at(SUB_DENY).items)
    deny_list.emplace_back(entry);
}

void URLBLSection::category_load(const std::string& name, const std::string& folder) {
  DomainTable& table = categories[name];
  // A new name gets its table here; a known one is emptied, so that loading again replaces its
  // lines instead of adding to them.
  table.clear();
  const std::string domains_path = folder + "/" + DOMAINS_FILE;
  skipped_log(blacklist_file_read(domains_path,
                                  [&table](std::string_view line) { table.domain_add(line); }),
              domains_path);
  const std::string urls_path = folder + "/" + URLS_FILE;
  skipped_log(blacklist_file_read(urls_path,
                                  [&table](std::string_view line) {
                                    std::string_view domain, path;
                                    url_line_split(line, domain, path);
                                    table.url_add(domain, path);
                                  }),
              urls_path);
  // Called once, after both files, so that a whole domain from one overrides its paths from the
  // other.
  table.finish();
}

void URLBLSection::load() {
  SectionWriteGuard guard(*this);
  const std::string root = *directory;
  std::unique_ptr<DIR, DirCloser> dir(opendir(root.c_str()));
  // Returning here leaves the categories of an earlier load in place.
  if (dir == nullptr) {
    putlog(LOG_URLBLACKLIST, "failed to load URL blacklist from %s", root.c_str());
    return;
  }
  int count = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    const std::string folder = root + "/" + name;
    if (!is_directory(folder))
      continue;
    count++;
    category_load(name, folder);
  }
  putlog(LOG_URLBLACKLIST, "loaded %d categories", count);
}

const std::string* URLBLSection::category_match(const URLBL& rule, const HostSuffixes& host,
                                                const char* path) const {
  for (const std::string& name : rule.categories_sorted) {
    // A category that the rule names but that was never loaded is passed over. The result points
    // at a key of the map, so it may be used only while the section's lock is held.
    auto it = categories.find(name);
    if (it != categories.end() && it->second.lists(host, path))
      return &it->first;
  }
  return nullptr;
}

bool URLBLSection::matches(const URLBL& rule, CONNECTION_T* conn,
                           const HostSuffixes& host) const {
  // These tests are cheap and come before the table lookups.
  if (rule.enabled == 0 || !profile_find(conn->profiles, rule.profiles) || categories.empty())
    return false;
  const std::string* category = category_match(rule, host, request_path(conn));
  if (category == nullptr)
    return false;
  // A match in the allow list writes these as well, and a later match overwrites them.
  conn->variables["CATEGORY"] = *category;
  conn->variables["FILTER"] = FILTER_TEXT;
  putlog(LOG_URLBLACKLIST, "match found in %s category", category->c_str());
  conn->logentry.filter_name = LOG_FILTER_NAME;
  conn->logentry.filtering_reason = *category;
  return true;
}

const URLBL* URLBLSection::scan(const std::list<URLBL>& list, CONNECTION_T* conn,
                                const HostSuffixes& host) const {
  for (const URLBL& rule : list)
    if (matches(rule, conn, host))
      return &rule;
  return nullptr;
}

const URLBL* URLBLSection::check(CONNECTION_T* conn) const {
  if (*enabled == 0 || (conn->bypass & BYPASS_URLBL) != 0)
    return nullptr;
  const HostSuffixes host(request_host(conn));
  if (*policy == 0) {
    // With policy 0 a request is blocked if a deny rule matches and no allow rule does. The deny
    // list goes first: an allow scan without a match writes nothing, so the connection keeps the
    // denied category.
    const URLBL* denied = scan(deny_list, conn, host);
    if (denied == nullptr || scan(allow_list, conn, host) != nullptr)
      return nullptr;
    return denied;
  }
  // Under any other policy a request that no allow rule matches is blocked by default_rule, and
  // one that is allowed must still pass the deny list.
  if (scan(allow_list, conn, host) == nullptr)
    return &default_rule;
  return scan(deny_list, conn, host);
}

int URLBLSection::check_and_block(CONNECTION_T* conn) const {
  // Held until the answer is given, because rule may point into the lists that update clears.
  SectionReadGuard guard(*this);
  const URLBL* rule = check(conn);
  if (rule == nullptr)
    return 0;
  putlog(LOG_URLBLACKLIST, "blocked %s%s", request_host(conn), request_path(conn));
  // The first name that is not empty wins: the rule's, the section's, then "blacklisted". As the
  // last is a temporary, the whole expression yields a copy, which the reference keeps alive to
  // the end of the function.
  const std::string& name = !rule->template_name.empty() ? rule->template_name
                            : !template_name->empty()    ? *template_name
                                                         : std::string(DEFAULT_TEMPLATE);
  // A 200 in reply to CONNECT would tell the client that its tunnel is open, hence the different
  // status.
  if (template_section != nullptr)
    template_section->answer(name.c_str(), conn, request_is_connect(conn) ? 404 : 200);
  return 1;
}

int urlbl_reqcheck(CONNECTION_T* conn, Filebuf*) {
  return urlbl_section != nullptr ? urlbl_section->check_and_block(conn) : 0;
}
