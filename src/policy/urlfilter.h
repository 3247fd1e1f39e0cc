// The URL filter ("url-filtering"): decides before the cache is asked and
// before any server is contacted whether a request may go on, by its host,
// its path and the address its host resolves to, against an allow list and
// a deny list under a section-wide policy. It runs first among the request
// checks of stage 0 and also answers the URL command "filter" with a page
// that names the rule deciding the request.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

#include "config/fields.h"
#include "config/section.h"
#include "runtime/regexp.h"
#include "runtime/strings.h"

struct CONNECTION_T;
class Filebuf;
class Item;

// The address a request's host resolves to, looked up when a rule first
// needs it. A found answer serves every later rule of the same check; a
// failed look-up is asked again by the next rule that needs it.
class ServerAddress {
 public:
  explicit ServerAddress(const char* host) : host_(host) {}

  // Whether the host resolves; looks it up unless an earlier call found it.
  bool resolve();
  // The first address as a number in the order IpRange holds its ends;
  // meaningful once resolve() gave true.
  unsigned number() const { return number_; }

 private:
  const char* host_;
  bool found_ = false;
  unsigned number_ = 0;
};

// What one check tests its rules against: the request's host and path,
// read once for all rules, and the address the host resolves to.
struct FilterRequest {
  explicit FilterRequest(const CONNECTION_T* conn);

  const CONNECTION_T* conn;
  std::string_view host;
  std::string_view path;
  ServerAddress address;
};

// One rule, built from an entry of the allow or deny list by field index,
// or made as the section's default rule.
class Filter {
 public:
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    HOST = 3,
    PATH = 4,
    SERVER_ADDRESSES = 5,
    TEMPLATE = 6,
  };

  // The default rule: enabled, no profiles, no patterns, no ranges, no
  // template, no entry.
  Filter() = default;
  // Throws ConfigError when the server addresses do not parse.
  explicit Filter(const Item& item);

  // Whether the rule matches the request. `allow_rule`: a rule of the
  // allow list, whose address test an unresolvable host does not meet.
  bool matches(FilterRequest& request, bool allow_rule) const;

  int enabled = 1;
  std::string comment;
  StringList profiles;
  RulePattern host;
  RulePattern path;
  IpRangeList server_addresses;
  std::string template_name;
  const Item* item = nullptr;  // not owned; null for the default rule

 private:
  bool address_matches(const CONNECTION_T* conn, ServerAddress& address, bool allow_rule) const;
};

class FilterSection : public Section {
 public:
  FilterSection();
  // Leaves stage 0: a processor must not outlive the rules it reads.
  ~FilterSection() override;
  // Rebuilds both lists from their entries, under the write lock the
  // section framework holds. A server-address text that does not parse
  // throws ConfigError and leaves both lists empty.
  void update() override;

  // The decision, under the read lock the caller holds: null to pass, else
  // the rule whose template applies (a deny rule or the default rule).
  const Filter* check(CONNECTION_T* conn) const;
  // 1 when the request was blocked and its page sent; 0 to go on.
  int check_and_block(CONNECTION_T* conn) const;
  // Answers the request with the page naming the rule that decides it.
  int check_show(CONNECTION_T* conn) const;

  const int* enabled;
  const int* policy;
  const std::string* template_name;
  std::list<Filter> allow_list;
  std::list<Filter> deny_list;
  Filter default_rule;

 private:
  const Filter* scan(const std::list<Filter>& list, FilterRequest& request,
                     bool allow_list) const;
};

extern FilterSection* filter_section;

// The stage-0 processor: the filter's check_and_block; the buffer is not
// used.
int filter_reqcheck(CONNECTION_T* conn, Filebuf* unused);
