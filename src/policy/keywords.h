// The keyword filter ("keywords-filtering"): scores the buffered body of a
// response against weighted patterns and blocks the response when the sum
// of the scores of the matching entries reaches the threshold. It asks for
// bodies to be buffered at stage 4, scores and blocks at stage 2, and shows
// the score instead of the response for the URL command "score" (hook 1).
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "config/section.h"
#include "runtime/regexp.h"
#include "runtime/strings.h"

struct CONNECTION_T;
class Filebuf;

// One weighted pattern, built from an Item by field index.
class Keyword {
 public:
  // Field indices, as the definition document declares them.
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    CONTENT_TYPE = 3,
    PATTERN = 4,
    SCORE = 5,
  };

  explicit Keyword(const Item& item);

  // Enabled, its profiles match, and its content-type pattern (if any)
  // matches the response's Content-Type (the empty text when it has none).
  bool applies(const StringList& profiles, const char* content_type) const;
  // Whether the entry looks at the body at all: one without a body
  // pattern (or whose pattern did not compile) scores every response it
  // applies to and never asks for buffering.
  bool reads_body() const { return pattern.present(); }
  // Whether the entry's score counts for this body, matched in place over
  // its whole length, NUL bytes included.
  bool scores(const char* body, size_t length) const;

  int enabled;
  std::string comment;
  StringList profiles;
  RulePattern content_type;
  RulePattern pattern;
  int score;
};

// The sum of the scores of the entries that apply and match, in list order.
int keyword_score(const std::list<Keyword>& entries, const StringList& profiles,
                  const char* content_type, const char* body, size_t length);

class KeywordSection : public Section {
 public:
  // Registers keyword_respcheck (stage 2), keyword_buffcheck (stage 4) and
  // keyword_prerespmod (hook 1), in this order.
  KeywordSection();
  ~KeywordSection() override;
  // Rebuilds the entries; runs under the write lock held by the section
  // framework.
  void update() override;

  // 1 when the body of this response must be buffered for the filter.
  int check_match(CONNECTION_T* conn);
  // The body's total score (signed); 0 when the filter does not apply.
  // The body is left as it is, in content and size.
  int check(CONNECTION_T* conn, Filebuf* body);
  // 1: blocked and its page sent; 0: go on.
  int check_and_block(CONNECTION_T* conn, Filebuf* body);

  const int* enabled;                // global option 0
  const int* threshold;              // global option 1, signed
  const std::string* template_name;  // global option 2
  std::list<Keyword> entries;

 private:
  // The section is enabled and the request does not bypass it; the caller
  // holds the read lock.
  bool active(const CONNECTION_T* conn) const;
};

// Built by config among the built-in sections; live for the whole run.
extern KeywordSection* keyword_section;

// Stage 4: whether the filter wants the body (the buffer is not used).
int keyword_buffcheck(CONNECTION_T* conn, Filebuf* unused);
// Stage 2: scores the buffered body; 1 when it was blocked.
int keyword_respcheck(CONNECTION_T* conn, Filebuf* body);
// Hook 1: for the URL command "score", sends the score page in place of
// the response and returns 1; otherwise 0.
int keyword_prerespmod(void* connection, void* body);
