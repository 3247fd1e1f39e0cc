// FTP directory listings: the entries of a server's "LIST" output in the
// Unix long format ("ls -l"), the filter and the sort that the directory
// page offers, and the choices that page's links carry.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

class Filebuf;

// One directory entry in a doubly linked list; a list belongs to whoever
// holds its head and is released with dir_list_free.
struct dir_t {
  dir_t* next = nullptr;
  dir_t* prev = nullptr;
  int type = 0;         // 1 a directory, 0 anything else
  unsigned mode = 0;    // permission bits of the mode column
  std::string owner;
  std::string group;    // "unknown" when the listing has no group column
  uint64_t size = 0;    // bytes
  struct tm tm {};      // the date columns as read
  time_t when = 0;      // tm as local time
  std::string name;     // a directory's name ends in '/'
};

// The listing's entries in listing order; null when none was parsed. The
// first entry line fixes the layout (9 columns, or 8 without a group);
// lines that do not fit it are logged and skipped.
dir_t* dir_list_parse(const Filebuf* listing);
dir_t* dir_list_parse(std::string_view listing);
// Appends a new entry after the last one of list (null starts a list) and
// returns it; a directory's name gets its closing '/'.
dir_t* dir_list_add(dir_t* list, int type, unsigned mode, const std::string& owner,
                    const std::string& group, uint64_t size, const struct tm& tm,
                    const std::string& name);
// Keeps the entries whose name the pattern matches (case-insensitively);
// a pattern that does not compile leaves the list as it is. The new head.
dir_t* dir_list_filter(dir_t* list, const char* pattern);
// Sorts stably by field (DIR_FIELD_*) in order (DIR_ORDER_*); the new head.
dir_t* dir_list_sort(dir_t* list, int order, int field);
// Frees the whole list that entry belongs to.
void dir_list_free(dir_t* entry);

// Sort orders and fields, as the ftp section stores its defaults.
enum : int {
  DIR_ORDER_ASCENDING = 0,
  DIR_ORDER_DESCENDING = 1,
};
enum : int {
  DIR_FIELD_NONE = 0,
  DIR_FIELD_NAME = 1,
  DIR_FIELD_SIZE = 2,
  DIR_FIELD_DATE = 3,
};
// The listing page's arguments: "ascending"/"descending" and
// "name"/"size"/"date"; -1 for anything else.
int dir_sort_order(const std::string& text);
int dir_sort_field(const std::string& text);

// Owns a list for the length of a request.
class DirList {
 public:
  explicit DirList(dir_t* head = nullptr) : head_(head) {}
  ~DirList() { dir_list_free(head_); }
  DirList(const DirList&) = delete;
  DirList& operator=(const DirList&) = delete;

  dir_t* get() const { return head_; }
  // Runs one of the list operations that return the new head.
  template <typename Op>
  void apply(Op op) { head_ = op(head_); }

 private:
  dir_t* head_;
};
