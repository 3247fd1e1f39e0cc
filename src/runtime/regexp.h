// Regular expressions in PCRE syntax: matching for rule patterns, and
// substitution with captures, escapes and request variables for rewrites.
//
// Compiled patterns are read-only once made and are shared by every worker
// thread under their section's read lock.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/variables.h"

class Filebuf;

// A compiled rule pattern. (Not glibc's regex_t: that name belongs to
// <regex.h>, which the test framework pulls in, and its flag values differ.)
struct reg_pattern_t;

// reg_compile flags, the values rules have always passed.
enum : int {
  REG_FLAG_ICASE = 0x0001,
  REG_FLAG_NEWLINE = 0x0002,
  REG_FLAG_DOTALL = 0x0010,
  REG_FLAG_UNGREEDY = 0x0200,
};

// Null when the pattern does not compile (logged with the pattern).
reg_pattern_t* reg_compile(const char* pattern, int flags);
// 0 when the pattern matches anywhere in text, non-zero otherwise.
int reg_exec(const reg_pattern_t* pattern, const char* text);
// The same over `length` bytes at data, which need no terminator and may
// hold NUL bytes: a body is matched where it lies, whatever it contains.
int reg_exec_n(const reg_pattern_t* pattern, const char* data, size_t length);
// A null pattern is a fatal assertion: callers test first.
void reg_free(reg_pattern_t* pattern);

// A rule's pattern: its text and the form compiled from it without regard
// to case. An empty text is no pattern; a text that does not compile is
// logged by reg_compile and counts as no pattern either, so that one bad
// entry never disables its section. A copy compiles the text again: each
// rule list owns, and frees, what it compiled.
class RulePattern {
 public:
  RulePattern() = default;
  explicit RulePattern(std::string text);
  RulePattern(const RulePattern& other);
  RulePattern& operator=(const RulePattern&) = delete;
  ~RulePattern();

  const std::string& text() const { return text_; }
  // Whether there is a compiled pattern to test.
  bool present() const { return compiled_ != nullptr; }
  // Whether the compiled pattern matches; false without one. A null
  // subject counts as the empty text.
  bool matches(const char* subject) const;
  bool matches(const char* data, size_t length) const;
  // No pattern to test, or it matches.
  bool passes(const char* subject) const { return !present() || matches(subject); }

 private:
  std::string text_;
  reg_pattern_t* compiled_ = nullptr;
};

// reg_sub_compile options: rewrite rules pass 15, the scanner plug-in 1.
enum : int {
  REG_SUB_CASELESS = 0x0001,
  REG_SUB_MULTILINE = 0x0002,
  REG_SUB_DOTALL = 0x0004,
  REG_SUB_EXTENDED = 0x0008,
  REG_SUB_ANCHORED = 0x0010,
  REG_SUB_DOLLAR_ENDONLY = 0x0020,
  REG_SUB_UNGREEDY = 0x0200,
  REG_SUB_UTF8 = 0x0800,
  REG_SUB_NO_AUTO_CAPTURE = 0x1000,
};

struct pcre2_real_code_8;

struct regex_sub_t {
  pcre2_real_code_8* code;  // JIT-compiled where the platform allows
};

// At most this many captured strings, the whole match included.
constexpr int REG_SUB_MAX_CAPTURES = 16;

struct regmatch_sub_t {
  int start;  // offset of the match
  int end;    // offset after the match
  int count;  // captured strings including the whole match, 1 to 16
  // Captured strings, [0] the whole match; an unset group is "".
  const char** substrings;
};

// Null when the expression does not compile (logged with the expression).
regex_sub_t* reg_sub_compile(const char* expression, int options);
void reg_sub_free(regex_sub_t* expression);
// The first match in text, or null: no match, an error, or more captures
// than REG_SUB_MAX_CAPTURES.
regmatch_sub_t* reg_sub_exec(const regex_sub_t* expression, const char* text);
void reg_sub_match_free(regmatch_sub_t* match);
// Expands template: request variables first (@NAME@), then $N for capture
// N, "$$" for "$", and the backslash escapes \\ \a \e \f \n \r \t. The
// caller frees the result.
char* reg_sub_parse(const regmatch_sub_t* match, const char* template_text,
                    VariableMap& variables);
// Replaces every match in buffer by the expansion of template_text (null
// removes the matches). Matching stops at the first NUL byte of the buffer.
// Returns the number of matches.
int reg_replace(Filebuf* buffer, const regex_sub_t* expression, const char* template_text,
                VariableMap& variables);
