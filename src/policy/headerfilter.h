// The header filter ("header-filtering"): decides line by line which header
// lines of a request or a response are passed on, and adds configured
// lines. The request driver filters the request once the redirects are
// applied; the HTTP handler filters the response before the MIME filter.
//
// The filter never changes the parsed lines: it fills the header's second
// list (HEADER::filtered) and sets HEADER_FLAG_FILTERED, so that the header
// writer sends that list instead. Headers the writer regenerates from a
// record member follow the member: removing such a line clears its member,
// and inserting one sets it, so the header is sent once, with the inserted
// value. The lines that frame the message and manage the connection are
// the proxy's own and are neither removed nor inserted.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "config/section.h"
#include "runtime/strings.h"

struct CONNECTION_T;
struct HEADER;
struct HTTP_HEADER;
class Item;
struct reg_pattern_t;

// One allow, deny or insert entry, built from an entry by field index. It
// owns its compiled patterns: a copy compiles the texts again.
class Header {
 public:
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    NAME = 3,
    VALUE = 4,
    DIRECTIONS = 5,
  };
  // Bits of the directions field; also the `which` of HeaderSection::filter.
  enum : int {
    REQUESTS = 0x1,
    RESPONSES = 0x2,
  };

  explicit Header(const Item& item);
  Header(const Header& other);
  Header& operator=(const Header&) = delete;
  ~Header();

  // Enabled, for this direction and these profiles.
  bool applies(int which, const StringList& have) const;
  // Its name and value patterns (each when present) match the line.
  bool matches(const HTTP_HEADER& line) const;

  int enabled = 0;
  std::string comment;
  StringList profiles;
  std::string name;   // pattern, or the name to insert
  std::string value;  // pattern, or the value to insert
  int directions = 0;

  reg_pattern_t* name_re = nullptr;  // null: not tested
  reg_pattern_t* value_re = nullptr;

 private:
  void compile();
  void release();
};

class HeaderSection : public Section {
 public:
  HeaderSection();
  ~HeaderSection() override;
  // Rebuilds the three lists from subsections 0 (allow), 1 (deny) and 2
  // (insert), in entry order; runs under the write lock held by the
  // section framework.
  void update() override;

  // which 1: the request header, 2: the response header. Takes the read
  // lock. The result carries no meaning.
  int filter(CONNECTION_T* conn, int which);
  // The filter on a given header; the caller holds the read lock.
  void filter_header(HEADER* header, const StringList& profiles, int which) const;
  // Whether a line is passed on under the policy.
  bool kept(const HTTP_HEADER& line, const StringList& profiles, int which) const;

  const int* enabled;  // global option 0
  const int* policy;   // global option 1
  std::list<Header> allow_list;
  std::list<Header> deny_list;
  std::list<Header> insert_list;

 private:
  void insert(HEADER* header, const Header& entry, int which) const;
};

extern HeaderSection* header_section;

// The value as a log line shows it: credentials and cookies read "*".
std::string header_logged_value(const std::string& name, const std::string& value);
// The lines that frame a message or manage its connection (Host,
// Content-Length, Transfer-Encoding, Connection and the other hop-by-hop
// ones): the writer makes them itself for each hop.
bool header_proxy_owned(const std::string& name);
