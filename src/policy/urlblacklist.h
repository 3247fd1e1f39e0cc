// The URL blacklist ("urlblacklist"): blocks requests for hosts and paths
// listed in a directory tree of categories, each a subdirectory holding a
// "domains" file and a "urls" file. Rules name the categories they apply
// to and sit in an allow list and a deny list under a section-wide policy.
// The tree is read once at start-up; the check runs at stage 0 after the
// URL filter and the DNS blacklist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"
#include "runtime/strings.h"

struct CONNECTION_T;
class Filebuf;
class Item;

// Longest line of a category file; a longer line is skipped whole.
constexpr size_t URLBL_LINE_MAX = 1023;
// Longest domain part of a "urls" line; the rest of it is cut.
constexpr size_t URLBL_URL_DOMAIN_MAX = 511;

// The suffixes of a host by its labels (split at dots, a run of dots one
// separator, no empty label from leading or trailing dots; a host without
// a label has one empty label): the last label alone first, then one label
// more to the left each time, up to the whole host, each joined by ".".
// Every suffix is a tail of the labels joined once, so none is built apart.
class HostSuffixes {
 public:
  explicit HostSuffixes(const char* host);
  size_t size() const { return starts_.size(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(joined_).substr(starts_[i]);
  }

 private:
  std::string joined_;
  std::vector<size_t> starts_;  // of each suffix in joined_, shortest first
};

// The domains of one category in the byte order of their names, compared
// exactly, each with the paths listed under it; a domain without paths is
// listed whole. Built once, then only read: the texts lie in one block, the
// domains in a sorted array, and an open-addressing hash index over that
// array answers a look-up with a few memory reads, so that a million
// domains cost a few dozen bytes each and no request walks a tree.
class DomainTable {
 public:
  // A line of the "domains" file: the domain is listed whole, whatever
  // "urls" lines say of it.
  void domain_add(std::string_view domain);
  // A line of the "urls" file: the path is listed under the domain unless
  // the domain is listed whole. An empty path lists every path.
  void url_add(std::string_view domain, std::string_view path);
  // Orders and merges what was added; the table is read only afterwards.
  void finish();
  // Empties the table, ready to be filled again.
  void clear();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view domain(size_t i) const;
  size_t path_count(size_t i) const;
  std::string_view path(size_t i, size_t j) const;
  // The index of the domain, or npos.
  size_t find(std::string_view domain) const;
  static constexpr size_t npos = static_cast<size_t>(-1);

  // The walk over a request's host: true when a suffix is listed and its
  // path list is empty or holds a prefix of path (compared without regard
  // to case); a listed suffix whose paths do not fit lets the next suffix
  // be tried.
  bool lists(const HostSuffixes& host, const char* path) const;
  // Bytes held by the table, for the memory figures.
  size_t bytes() const;

 private:
  struct Entry {
    size_t offset;        // of the domain in text_
    uint32_t length;
    uint32_t first_path;  // index into paths_; the next entry's ends the run
  };
  struct PathRef {
    size_t offset;
    size_t length;
  };
  struct Line {
    size_t offset;  // domain, then path, in pending_text_
    uint32_t domain_length;
    uint32_t path_length;
    bool whole;
  };

  std::string_view line_domain(const Line& line) const;
  std::string_view line_path(const Line& line) const;
  size_t paths_end(size_t i) const;
  bool path_listed(size_t i, const char* path) const;
  void index_build();

  std::string text_;
  std::vector<Entry> entries_;
  std::vector<PathRef> paths_;
  // Entry indices by hash of the domain, EMPTY_SLOT where none; the size is
  // a power of two at least 1.5 times the entries.
  std::vector<uint32_t> index_;
  static constexpr uint32_t EMPTY_SLOT = UINT32_MAX;
  std::string pending_text_;
  std::vector<Line> pending_;
};

// What reading a category file came to.
struct BlacklistFileRead {
  bool opened = false;
  size_t lines = 0;    // lines handed on
  size_t skipped = 0;  // over-long lines left out
};

// Reads one category file line by line: a line ends at its newline, or at
// a carriage return right before it, or at the end of the file; nothing
// else is trimmed or changed. Lines longer than URLBL_LINE_MAX are skipped.
// A line holding a NUL byte ends there.
BlacklistFileRead blacklist_file_read(const std::string& path,
                                      const std::function<void(std::string_view)>& each);
// The same over a stream already open, which stays open.
BlacklistFileRead blacklist_stream_read(FILE* file,
                                        const std::function<void(std::string_view)>& each);

// Splits a "urls" line: the domain is the text before the first "/" (all of
// it without one), cut to URLBL_URL_DOMAIN_MAX bytes; the path is the text
// from that "/" on, empty without one.
void url_line_split(std::string_view line, std::string_view& domain, std::string_view& path);

// One rule, built from an entry of the allow or deny list by field index,
// or made as the section's default rule.
class URLBL {
 public:
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    CATEGORIES = 3,
    TEMPLATE = 4,
  };

  // The default rule: enabled, no profiles, no categories, no template.
  URLBL() = default;
  explicit URLBL(const Item& item);

  int enabled = 1;
  std::string comment;
  StringList profiles;
  StringList categories;
  std::string template_name;
  const Item* item = nullptr;  // not owned; null for the default rule
  // The categories in the byte order of their names, each once: the order
  // in which the category map is walked.
  std::vector<std::string> categories_sorted;
};

class URLBLSection : public Section {
 public:
  URLBLSection();
  // Leaves stage 0: a processor must not outlive the rules it reads.
  ~URLBLSection() override;
  // Rebuilds both rule lists from their entries, under the write lock the
  // section framework holds. The category map stays as it is.
  void update() override;
  // Reads the category tree under the directory option, under the write
  // lock; once, at start-up.
  void load();

  // The decision, under the read lock the caller holds: null to pass, else
  // the rule whose template applies (a deny rule or the default rule). A
  // rule that matches names its category in the request's variables and
  // log entry, whether the request then passes or not.
  const URLBL* check(CONNECTION_T* conn) const;
  // 1 when the request was blocked and its page sent; 0 to go on.
  int check_and_block(CONNECTION_T* conn) const;

  const int* enabled;
  const int* policy;
  const std::string* directory;
  const std::string* template_name;
  std::list<URLBL> allow_list;
  std::list<URLBL> deny_list;
  URLBL default_rule;
  // Category name -> its domains; filled by load, then only read (under
  // the read lock).
  std::map<std::string, DomainTable> categories;

 private:
  // The name of the first category (in name order) of the rule that lists
  // the request, or null.
  const std::string* category_match(const URLBL& rule, const HostSuffixes& host,
                                    const char* path) const;
  bool matches(const URLBL& rule, CONNECTION_T* conn, const HostSuffixes& host) const;
  const URLBL* scan(const std::list<URLBL>& list, CONNECTION_T* conn,
                    const HostSuffixes& host) const;
  void category_load(const std::string& name, const std::string& folder);
};

extern URLBLSection* urlbl_section;

// The stage-0 processor: the section's check_and_block; the buffer is not
// used.
int urlbl_reqcheck(CONNECTION_T* conn, Filebuf* unused);
