// The HTTP scanner plug-in, section "httpscan": for the connections its
// rules name, a buffered response body is written to a temporary file and
// an anti-virus daemon on this host is asked over HTTP to scan it. The
// daemon is looked for on the ports 10200 to 10204 of 127.0.0.1; a GET
// whose path is the file's path and whose query carries the scanner options
// asks for the scan, and the answer is an XML document. An infected body
// is replaced by the block page, sent with status 202.
//
// Scanning fails open: no daemon, an answer that is not the expected
// document, or a file that cannot be made lets the body pass unscanned.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

#include "config/section.h"
#include "runtime/strings.h"

struct CONNECTION_T;
class Filebuf;

// Bits of a rule's scanner options, in the order their words are sent.
enum : int {
  HTTPSCAN_ARCHIVE = 0x1,
  HTTPSCAN_PACKED = 0x2,
  HTTPSCAN_AI = 0x4,
  HTTPSCAN_NOHEUR = 0x8,
  HTTPSCAN_NOMACRO = 0x10,
  HTTPSCAN_ONLYMACRO = 0x20,
};

// The ports the daemon is looked for on, tried in increasing order.
constexpr int HTTPSCAN_PORT_FIRST = 10200;
constexpr int HTTPSCAN_PORT_LAST = 10204;

// One rule of subsection 0.
class Httpscan {
 public:
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    TEMPLATE = 3,
    ARCHIVE_DEPTH = 4,
    OPTIONS = 5,
  };

  explicit Httpscan(const Item& item);

  int enabled;
  std::string comment;
  StringList profiles;
  std::string templ;  // empty: the section's
  int archive_depth;  // sent with HTTPSCAN_ARCHIVE
  int options;        // HTTPSCAN_* bits
};

// The query of a scan request: "?", one word per option bit, each ending
// in an encoded space, then "-remote-dtd%20". Archive depth 5 gives the word
// "-archive=5%20".
std::string httpscan_query(int options, int archive_depth);

// The request path for a temporary file: its path, with every byte but
// letters, digits and "/._-~" percent-encoded, so that an odd temporary
// directory cannot break the request line.
std::string httpscan_path_encode(std::string_view path);

// What the daemon's answer says.
struct HttpscanVerdict {
  enum Kind {
    FAILED,    // not the expected document: the scan failed
    CLEAN,
    INFECTED,
  };
  Kind kind = FAILED;
  bool detected = false;  // an infected answer had a "detected" element
  bool named = false;     // and in it a "name" with a text
  std::string name;       // that text, trimmed, control characters blanked
};

// Reads the daemon's answer: a document whose element "httpscan-results"
// holds a "summary" whose text is "infected" (any case) for a virus, then
// maybe "detected" with its "name". Document-type declarations with an
// internal subset are removed before the document is parsed. The status
// of the answer is not looked at.
HttpscanVerdict httpscan_answer_parse(std::string_view body);

class HttpscanSection : public Section {
 public:
  // Registers the section and its processors (stage 2 scans and blocks,
  // stage 4 asks for the body to be buffered).
  HttpscanSection();
  // Rebuilds the rules; runs under the write lock held by the framework.
  void update() override;
  // Leaves the processor stages: a processor must not outlive its rules.
  ~HttpscanSection() override;

  // The rule that applies, or null. The caller holds the read lock.
  const Httpscan* find(const CONNECTION_T* conn) const;
  // Whether the body must be buffered for a scan: a rule applies, and the
  // connection is not serving a cached object a scan already passed.
  bool check_match(const CONNECTION_T* conn) const;
  // 1 when a virus was found and the block page sent, 0 to let the body
  // pass (clean, no rule, or the scan failed).
  int check_and_block(CONNECTION_T* conn, Filebuf* body) const;

  const int* enabled;                 // option 0
  const std::string* block_template;  // option 1
  std::list<Httpscan> rules;
};

extern HttpscanSection* httpscan_section;

int httpscan_buffcheck(CONNECTION_T* conn, Filebuf* unused);
int httpscan_respcheck(CONNECTION_T* conn, Filebuf* body);

// The plug-in's load function, under the name the loader looks for.
extern "C" bool httpscan_load();
