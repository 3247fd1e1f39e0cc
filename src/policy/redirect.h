// The redirect section ("redirect"): rewrites URLs with regular
// expressions. On a request a rule either changes the request in place
// (scheme, host, path and port), so that another resource is fetched, or
// answers the client at once with a 302 to the new URL; on a 301 or 302
// response it rewrites the Location the client will follow.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "config/section.h"
#include "runtime/strings.h"
#include "runtime/variables.h"

struct CONNECTION_T;
class Item;
struct regex_sub_t;

// One rewrite rule, built from an entry by field index. It owns its
// compiled pattern: a copy compiles the text again.
class Redirect {
 public:
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    PATTERN = 3,
    REPLACEMENT = 4,
    PORT = 5,
    SEND_REDIRECT = 6,
    CODING = 7,
    APPLIES_TO = 8,
  };
  // Bits of the coding field.
  enum : int {
    ENCODE_PATH = 0x1,    // URL-encode the path of the result
    MATCH_DECODED = 0x2,  // match against the URL-decoded subject
    DECODE_PATH = 0x4,    // URL-decode the path of the result
  };
  // Values of the applies-to field.
  enum : int {
    APPLIES_LOCATION = 0,
    APPLIES_REQUEST = 1,
    APPLIES_BOTH = 2,
  };
  // redirect_do modes.
  enum : int {
    MODE_REQUEST = 0,
    MODE_LOCATION = 1,
  };
  // The options every pattern is compiled with: caseless, multi-line,
  // dot-all and extended (blanks ignored, '#' starts a comment).
  static constexpr int PATTERN_OPTIONS = 15;

  explicit Redirect(const Item& item);
  Redirect(const Redirect& other);
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect();

  // Whether the rule's applies-to field admits this mode.
  bool admits(int mode) const;
  // The rewritten URL when the pattern matches `subject` (decoded first
  // with MATCH_DECODED), with the path coded as the rule says and every
  // control byte and blank percent-encoded; false when it does not match.
  bool rewrite(const char* subject, VariableMap& variables, std::string* result) const;

  int enabled = 0;
  std::string comment;
  StringList profiles;
  std::string pattern;
  std::string replacement;
  int port = -1;
  int send_redirect = 0;
  int coding = 0;
  int applies_to = APPLIES_REQUEST;

  regex_sub_t* re = nullptr;  // null: empty or uncompilable pattern
};

class RedirectSection : public Section {
 public:
  RedirectSection();
  ~RedirectSection() override;
  // Rebuilds the rules from subsection 0, in entry order; runs under the
  // write lock held by the section framework.
  void update() override;

  // Mode 0 rewrites the request (conn->header), mode 1 the Location of the
  // response (conn->rheader). 1 only when a 302 answer was sent to the
  // client (the request is then over); 0 otherwise, rewritten or not.
  // Takes the read lock for the whole call.
  int redirect_do(CONNECTION_T* conn, int mode);

  const int* enabled;  // global option 0
  std::list<Redirect> rules;

 private:
  const Redirect* match(CONNECTION_T* conn, int mode, const std::string& subject,
                        std::string* result) const;
};

extern RedirectSection* redirect_section;

// The parts of a rewrite's result as a request takes them.
struct RedirectTarget {
  bool has_scheme = false;
  std::string scheme;  // the text before "://"
  bool has_host = false;
  std::string host;  // lower case, without a port it named
  int port = -1;     // the port the host named, -1 none
  std::string path;  // "/" when the result has none
};

// Where the path of a result starts: its first '/' after the "://", or its
// first '/' when it has no "://"; npos for none.
size_t redirect_path_start(const std::string& result);
// The path of a result URL-encoded (ENCODE_PATH, which wins) or
// URL-decoded (DECODE_PATH) after its first '/'.
std::string redirect_path_code(const std::string& result, int coding);
// Every byte below 0x21 and 0x7f as "%xx": what URL decoding or a variable
// produced must not reach a start line or a header raw.
std::string redirect_controls_encode(const std::string& text);
// Splits a result as an in-place rewrite of a request reads it.
RedirectTarget redirect_target_split(const std::string& result);
// The Location of a 302 answer: the URL commands' labels put in front of
// the result's host (or of the whole result when it has no "://"), unless
// the result begins with '/' or there are no labels.
std::string redirect_location(const std::string& result, const std::string& labels);
