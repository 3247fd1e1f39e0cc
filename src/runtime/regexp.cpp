#include "runtime/regexp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"

struct reg_pattern_t {
  pcre2_code* code;
  bool jit_direct;  // matched by pcre2_jit_match alone
};

namespace {

struct OptionBit {
  int flag;
  uint32_t option;
};

const OptionBit rule_flags[] = {
    {REG_FLAG_ICASE, PCRE2_CASELESS},
    {REG_FLAG_NEWLINE, PCRE2_MULTILINE},
    {REG_FLAG_DOTALL, PCRE2_DOTALL},
    {REG_FLAG_UNGREEDY, PCRE2_UNGREEDY},
};

const OptionBit sub_options[] = {
    {REG_SUB_CASELESS, PCRE2_CASELESS},
    {REG_SUB_MULTILINE, PCRE2_MULTILINE},
    {REG_SUB_DOTALL, PCRE2_DOTALL},
    {REG_SUB_EXTENDED, PCRE2_EXTENDED},
    {REG_SUB_ANCHORED, PCRE2_ANCHORED},
    {REG_SUB_DOLLAR_ENDONLY, PCRE2_DOLLAR_ENDONLY},
    {REG_SUB_UNGREEDY, PCRE2_UNGREEDY},
    {REG_SUB_UTF8, PCRE2_UTF},
    {REG_SUB_NO_AUTO_CAPTURE, PCRE2_NO_AUTO_CAPTURE},
};

template <size_t N>
uint32_t options_of(const OptionBit (&table)[N], int flags) {
  uint32_t options = 0;
  for (const OptionBit& bit : table)
    if (flags & bit.flag)
      options |= bit.option;
  return options;
}

// Null (logged) when the pattern does not compile. JIT is only a speed-up:
// where it is unavailable the interpreter matches the same way.
pcre2_code* compile(const char* pattern, uint32_t options) {
  int error;
  PCRE2_SIZE offset;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   options, &error, &offset, nullptr);
  if (code == nullptr) {
    putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern);
    return nullptr;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// Both handle kinds hold just the compiled code.
template <typename Handle>
Handle* compiled_handle(const char* pattern, uint32_t options) {
  pcre2_code* code = compile(pattern, options);
  if (code == nullptr)
    return nullptr;
  auto* handle = static_cast<Handle*>(xmalloc(sizeof(Handle)));
  if (handle == nullptr)
    FATAL_ALLOC(sizeof(Handle));
  handle->code = code;
  return handle;
}

template <typename Handle>
void handle_free(Handle* handle) {
  ASSERT(handle != nullptr);
  pcre2_code_free(handle->code);
  free(handle);
}

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One block of match data per thread, reused for every match: rules are
// tested on every request and should not allocate each time.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data;
  if (!data) {
    data.reset(pcre2_match_data_create(REG_SUB_MAX_CAPTURES, nullptr));
    if (!data)
      FATAL_ALLOC(sizeof(PCRE2_SIZE) * 2 * REG_SUB_MAX_CAPTURES);
  }
  return data.get();
}

// pcre2_match's result. A JIT stack too small for the subject falls back to
// the interpreter rather than failing the match.
int match(const pcre2_code* code, const char* text, size_t length, pcre2_match_data* data) {
  auto subject = reinterpret_cast<PCRE2_SPTR>(text);
  int rc = pcre2_match(code, subject, length, 0, 0, data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, subject, length, 0, PCRE2_NO_JIT, data, nullptr);
  return rc;
}

int match(const pcre2_code* code, const char* text, pcre2_match_data* data) {
  return match(code, text, strlen(text), data);
}

// Whether a rule pattern may be matched by its JIT code directly. Rule
// patterns are tried by the dozen on every request and mostly fail at
// their first character, so pcre2_match's checks before it hands over to
// the JIT code cost as much as the match. The one check the JIT code
// relies on is the validity of a UTF subject: a pattern that turned UTF
// mode on takes the full path.
bool jit_direct_usable(const pcre2_code* code) {
  size_t jit_size = 0;
  uint32_t options = 0;
  return pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0 &&
         pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &options) == 0 &&
         (options & PCRE2_UTF) == 0;
}

// pcre2_match's result, as match() gives it.
int rule_match(const reg_pattern_t* pattern, const char* text, size_t length) {
  pcre2_match_data* data = thread_match_data();
  if (!pattern->jit_direct)
    return match(pattern->code, text, length, data);
  auto subject = reinterpret_cast<PCRE2_SPTR>(text);
  int rc = pcre2_jit_match(pattern->code, subject, length, 0, 0, data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(pattern->code, subject, length, 0, PCRE2_NO_JIT, data, nullptr);
  return rc;
}

// pcre2_substring_list_free's parameter lost a const between releases.
template <typename T>
void substring_list_free(void (*list_free)(T*), const char** list) {
  list_free(static_cast<T*>(static_cast<void*>(list)));
}

// The byte a backslash escape stands for; any other byte stands for itself.
char escaped(char c) {
  static const struct {
    char letter;
    char byte;
  } escapes[] = {{'a', '\a'}, {'e', '\x1b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};
  for (const auto& e : escapes)
    if (e.letter == c)
      return e.byte;
  return c;
}

// Appends what "$c" stands for: a captured string for c from '0' (bytes up to
// 0x7F count, so "$:" is group 10), nothing for a group the match lacks or
// any other byte.
void add_capture(std::string& out, const regmatch_sub_t* match, unsigned char c) {
  if (c < '0' || c > 0x7f)
    return;
  int group = c - '0';
  if (group < match->count)
    out += match->substrings[group];
}

}  // namespace

reg_pattern_t* reg_compile(const char* pattern, int flags) {
  reg_pattern_t* handle = compiled_handle<reg_pattern_t>(pattern, options_of(rule_flags, flags));
  if (handle != nullptr)
    handle->jit_direct = jit_direct_usable(handle->code);
  return handle;
}

int reg_exec(const reg_pattern_t* pattern, const char* text) {
  return rule_match(pattern, text, strlen(text)) >= 0 ? 0 : 1;
}

int reg_exec_n(const reg_pattern_t* pattern, const char* data, size_t length) {
  return rule_match(pattern, length > 0 ? data : "", length) >= 0 ? 0 : 1;
}

void reg_free(reg_pattern_t* pattern) { handle_free(pattern); }

RulePattern::RulePattern(std::string text) : text_(std::move(text)) {
  if (!text_.empty())
    compiled_ = reg_compile(text_.c_str(), REG_FLAG_ICASE);
}

RulePattern::RulePattern(const RulePattern& other) : RulePattern(other.text_) {}

RulePattern::~RulePattern() {
  if (compiled_ != nullptr)
    reg_free(compiled_);
}

bool RulePattern::matches(const char* subject) const {
  return compiled_ != nullptr && reg_exec(compiled_, subject != nullptr ? subject : "") == 0;
}

bool RulePattern::matches(const char* data, size_t length) const {
  return compiled_ != nullptr && reg_exec_n(compiled_, data, length) == 0;
}

regex_sub_t* reg_sub_compile(const char* expression, int options) {
  return compiled_handle<regex_sub_t>(expression, options_of(sub_options, options));
}

void reg_sub_free(regex_sub_t* expression) { handle_free(expression); }

regmatch_sub_t* reg_sub_exec(const regex_sub_t* expression, const char* text) {
  pcre2_match_data* data = thread_match_data();
  // 0 means the match had more groups than the vector holds.
  int count = match(expression->code, text, data);
  if (count <= 0)
    return nullptr;
  PCRE2_UCHAR** list;
  if (pcre2_substring_list_get(data, &list, nullptr) != 0)
    FATAL_ALLOC(strlen(text) + 1);
  auto* result = static_cast<regmatch_sub_t*>(xmalloc(sizeof(regmatch_sub_t)));
  if (result == nullptr)
    FATAL_ALLOC(sizeof(regmatch_sub_t));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  result->start = static_cast<int>(ovector[0]);
  result->end = static_cast<int>(ovector[1]);
  result->count = count;
  result->substrings = static_cast<const char**>(static_cast<void*>(list));
  return result;
}

void reg_sub_match_free(regmatch_sub_t* match) {
  ASSERT(match != nullptr);
  substring_list_free(pcre2_substring_list_free, match->substrings);
  free(match);
}

char* reg_sub_parse(const regmatch_sub_t* match, const char* template_text,
                    VariableMap& variables) {
  Filebuf expanded;
  expanded.Add(template_text, strlen(template_text) + 1);
  variables_parse(variables, &expanded);

  std::string out;
  const char* p = expanded.data;
  size_t i = 0;
  while (p[i] != '\0') {
    char c = p[i];
    char next = p[i + 1];
    if (c != '$' && c != '\\') {
      out += c;
      i++;
      continue;
    }
    if (next == '\0') {
      if (c == '$')
        out += '$';
      break;
    }
    if (c == '\\')
      out += escaped(next);
    else if (next == '$')
      out += '$';
    else
      add_capture(out, match, static_cast<unsigned char>(next));
    i += 2;
  }
  char* result = xstrdup(out.c_str());
  if (result == nullptr)
    FATAL_ALLOC(out.size() + 1);
  return result;
}

int reg_replace(Filebuf* buffer, const regex_sub_t* expression, const char* template_text,
                VariableMap& variables) {
  // The NUL lets the bytes be searched as a string; matching therefore ends
  // at the first NUL of a body and the bytes after it are kept as they are.
  buffer->Add("", 1);
  const char* text = buffer->data;
  const size_t searchable = strlen(text);
  Filebuf out;
  size_t pos = 0;
  int matches = 0;
  while (pos <= searchable) {
    regmatch_sub_t* found = reg_sub_exec(expression, text + pos);
    if (found == nullptr)
      break;
    matches++;
    out.Add(text + pos, found->start);
    if (template_text != nullptr) {
      char* expansion = reg_sub_parse(found, template_text, variables);
      out.Add(expansion, strlen(expansion));
      free(expansion);
    }
    bool empty = found->end <= found->start;
    pos += found->end;
    reg_sub_match_free(found);
    // An empty match would be found again at the same place: step over one
    // byte, as global replacement does, or stop at the end.
    if (empty) {
      if (pos >= searchable)
        break;
      out.Add(text + pos, 1);
      pos++;
    }
  }
  if (matches == 0) {
    buffer->Resize(buffer->size - 1);
    return 0;
  }
  out.Add(text + pos, buffer->size - 1 - pos);
  buffer->Swap(&out);
  return matches;
}
