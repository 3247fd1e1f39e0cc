// The MIME filter ("mime-filtering"): once a response header has arrived,
// judges the request's host and path and the response's Content-Type
// against an allow list and a deny list under a section-wide policy, and
// replaces a blocked response by a template page. It joins no stage: the
// HTTP handler calls it after the header filter has run on the response,
// and shows its decision instead for the URL command "mime".
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "config/section.h"
#include "runtime/regexp.h"
#include "runtime/strings.h"

struct CONNECTION_T;
class Filebuf;

// What an entry is tested against: the request's host and path with
// query, and the response's whole Content-Type value (null: none).
struct MimeFacts {
  const StringList* profiles = nullptr;
  const char* host = nullptr;
  const char* path = nullptr;
  const char* content_type = nullptr;
};

// One entry of the allow or deny list, built from an Item by field index,
// or the default entry (no item) that a non-zero policy blocks with.
class Mime {
 public:
  // Field indices, as the definition document declares them.
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    HOST = 3,
    PATH = 4,
    CONTENT_TYPE = 5,
    TEMPLATE = 6,
  };

  // The default entry: enabled, every client, no patterns, no template.
  Mime() = default;
  explicit Mime(const Item& item);

  // Enabled, its profiles match, and each pattern it has matches. A
  // response without a Content-Type never matches a content-type pattern.
  bool matches(const MimeFacts& facts) const;

  const Item* item = nullptr;  // not owned; null for the default entry
  int enabled = 1;
  std::string comment;
  StringList profiles;
  RulePattern host;
  RulePattern path;
  RulePattern content_type;
  std::string template_name;  // empty: the section's
};

class MimeSection : public Section {
 public:
  MimeSection();
  ~MimeSection() override;
  // Rebuilds both lists from their entries; runs under the write lock held
  // by the section framework.
  void update() override;

  // The decision; the caller holds the read lock. Null: pass. Otherwise the
  // entry whose template applies (a deny entry, or the default entry).
  const Mime* check(const CONNECTION_T* conn) const;
  // The lists' part of the decision on given facts (neither the enabled
  // option nor the bypass bits); the caller holds the read lock.
  const Mime* judge(const MimeFacts& facts) const;
  // 1: the response may pass; 0: it was blocked and its page sent. Holds
  // the read lock for the whole check, the page included.
  int check_and_block(CONNECTION_T* conn);
  // Sends the page that shows the decision for this response (URL command
  // "mime"); the result carries no meaning.
  int check_show(CONNECTION_T* conn);

  const int* enabled;               // global option 0
  const int* policy;                // global option 1
  const std::string* template_name; // global option 2
  std::list<Mime> allow_list;
  std::list<Mime> deny_list;
  Mime default_entry;

 private:
  const Mime* scan(const std::list<Mime>& list, const MimeFacts& facts) const;
  std::string block_template(const Mime& entry) const;
};

// Built by config among the built-in sections; live for the whole run.
extern MimeSection* mime_section;
