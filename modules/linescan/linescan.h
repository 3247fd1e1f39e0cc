// The line-protocol scanner plug-in, section "linescan": for the
// connections its rules name, a buffered response body is written to a
// temporary file whose path is sent, in a text command, to an anti-virus
// daemon listening on a Unix stream socket. The daemon answers with
// numbered reply lines; an infected body is replaced by the block page,
// sent with status 200.
//
// The exchange, as the daemon sees it:
//   proxy:  "SCAN xmQPRSTUWabcdefghi <path>\r\n"
//   daemon: any number of progress lines (201, 321, 325) and virus lines
//           ("322 <name> ..."), then one final line: 220 clean, 230 infected
//   proxy:  "QUIT\r\n", then it closes the connection
//
// Scanning fails open: no daemon, a file that cannot be made, an unknown
// reply, a stream that ends early or a daemon that stops answering lets
// the body pass unscanned, with a log line.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

#include "config/section.h"
#include "runtime/strings.h"

struct CONNECTION_T;
class Filebuf;

// The longest socket path the address takes (sockaddr_un's path, less its
// terminating NUL).
constexpr size_t LINESCAN_SOCKET_PATH_MAX = 107;
// The longest virus name kept from a 322 line.
constexpr size_t LINESCAN_NAME_MAX = 127;
// Each reply line must come within this many seconds: a daemon that stops
// answering must not hold the worker, and the client, for ever. Progress
// lines count, so a long scan that reports progress is not cut short.
constexpr int LINESCAN_REPLY_TIMEOUT = 30;

// One rule of subsection 0.
class Linescan {
 public:
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    TEMPLATE = 3,
  };

  explicit Linescan(const Item& item);

  int enabled;
  std::string comment;
  StringList profiles;
  std::string templ;  // empty: the section's
};

// Where an exchange stands, reply line by reply line.
struct LinescanScan {
  enum State {
    PENDING,   // no final reply yet
    CLEAN,
    INFECTED,
    FAILED,    // an unknown reply, or the daemon stopped before a final one
  };
  State state = PENDING;
  std::string name;     // from the last 322 line; empty when none came
  std::string unknown;  // the unknown reply line, for the log
};

// The code of a reply line: the decimal number at its start, -1 when it
// starts with none.
int linescan_reply_code(std::string_view line);
// The virus name of a 322 line: after the code and one separator, up to
// the next blank or line end, at most LINESCAN_NAME_MAX characters.
std::string linescan_virus_name(std::string_view line);
// Takes one reply line as received; true when it ended the exchange.
bool linescan_reply_take(LinescanScan& scan, std::string_view line);

class LinescanSection : public Section {
 public:
  // Registers the section and its processors (stage 2 scans and blocks,
  // stage 4 asks for the body to be buffered).
  LinescanSection();
  // Rebuilds the rules; runs under the write lock held by the framework.
  void update() override;
  // Leaves the processor stages: a processor must not outlive its rules.
  ~LinescanSection() override;

  // The rule that applies, or null. The caller holds the read lock.
  const Linescan* find(const CONNECTION_T* conn) const;
  // Whether the body must be buffered for a scan: a rule applies, and the
  // connection is not serving a cached object a scan already passed.
  bool check_match(const CONNECTION_T* conn) const;
  // 1 when a virus was found and the block page sent, 0 to let the body
  // pass. A body served from a clean cached object is scanned again when
  // something else had it buffered.
  int check_and_block(CONNECTION_T* conn, Filebuf* body) const;

  const int* enabled;                 // option 0
  const std::string* block_template;  // option 1
  const std::string* socket_path;     // option 2
  std::list<Linescan> rules;
};

extern LinescanSection* linescan_section;

int linescan_buffcheck(CONNECTION_T* conn, Filebuf* unused);
int linescan_respcheck(CONNECTION_T* conn, Filebuf* body);

// The plug-in's load function, under the name the loader looks for.
extern "C" bool linescan_load();
