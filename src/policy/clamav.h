// ClamAV scanning (section "clamav"): the buffered body of a response is
// handed to a ClamAV daemon, over TCP or a Unix-domain socket, and the
// response is replaced by a block page when the daemon names a virus.
// Scanning fails open: a daemon that cannot be reached or answers
// anything unexpected is logged, and the response goes on unscanned.
//
// The section's read lock is held only while the entry is chosen and the
// options copied, never across the exchange with the daemon.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

#include "config/section.h"
#include "runtime/strings.h"

struct CONNECTION_T;
class Filebuf;
class Item;

// One scan entry, built from an item of subsection 0 by field index. It
// carries no pattern: the first enabled entry whose profiles match decides
// that a response is scanned and which page a block sends.
class ClamAV {
 public:
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    TEMPLATE = 3,
  };

  explicit ClamAV(const Item& item);

  int enabled = 0;
  std::string comment;
  StringList profiles;
  std::string template_name;  // empty: the section's
};

class ClamAVSection : public Section {
 public:
  ClamAVSection();
  // Leaves its stages: a processor must not outlive the entries it reads.
  ~ClamAVSection() override;
  // Rebuilds the entry list; runs under the write lock held by the section
  // framework.
  void update() override;

  // The entry that applies to the connection, or null (section disabled,
  // antivirus bypassed, no entry). The caller holds the read lock.
  const ClamAV* find(const CONNECTION_T* conn) const;
  // 1 when the response body must be buffered for scanning: an entry
  // applies, unless the answer comes from a cached object already scanned.
  int check_match(CONNECTION_T* conn) const;
  // 1 when a virus was found and the block page sent; 0 to go on (clean,
  // not applicable, or the scan failed).
  int check_and_block(CONNECTION_T* conn, Filebuf* body) const;

  // The global options, read under the lock.
  const int* enabled;
  const std::string* address;  // "/..." a Unix-domain socket, else a host
  const int* port;
  const std::string* block_template;
  std::list<ClamAV> clamav_list;
};

extern ClamAVSection* clamav_section;

// Stage 4: whether the body must be buffered. Stage 2: scan and block.
int clamav_buffcheck(CONNECTION_T* conn, Filebuf* unused);
int clamav_respcheck(CONNECTION_T* conn, Filebuf* body);

// What the daemon said about one body.
struct ClamdVerdict {
  enum Kind { CLEAN, INFECTED, FAILED };
  Kind kind = FAILED;
  std::string virus;  // INFECTED only
};

// Reads one answer of the daemon, its terminator removed: clean only when
// it ends in the word "OK" ("stream: OK"), infected only when it ends in
// "FOUND" with a name before it ("stream: NAME FOUND"; the name may hold
// spaces); anything else is a failure.
ClamdVerdict clamd_answer_parse(std::string_view answer);

// The most of an answer read from the daemon; a longer one is a failure.
constexpr size_t CLAMD_ANSWER_MAX = 1023;
