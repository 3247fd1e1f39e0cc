/*
 * Has a daemon on a Unix socket scan buffered response bodies, using one connection and one
 * temporary file for each scan. The response check copies the page name and socket path under the
 * read lock, connects, writes the file and sends its path. Reply lines then update a LinescanScan
 * until its state leaves PENDING, and that state decides between passing the body, marking the
 * cache object clean and blocking. The hooks find the section through a global pointer, set by the
 * load function and cleared by the destructor.
 */
#include "linescan/linescan.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/scanner.h"
#include "config/processors.h"
#include "engine/core/connection.h"
#include "engine/http/templates.h"
#include "engine/net/socket.h"
#include "runtime/log.h"

LinescanSection* linescan_section = nullptr;

namespace {

constexpr size_t OPT_ENABLED = 0;
constexpr size_t OPT_TEMPLATE = 1;
constexpr size_t OPT_SOCKET = 2;
constexpr size_t SUB_RULES = 0;

constexpr int BLOCK_STATUS = 200;
constexpr char SCANNER_NAME[] = "Linescan";
constexpr char FILTER_NAME[] = "Linescan";
// Reply lines are read into this much; the rest of a longer line is
// consumed unread.
constexpr int REPLY_LINE_SIZE = 1024;

// Reply codes.
enum : int {
  REPLY_STARTED = 201,
  REPLY_PROGRESS = 321,
  REPLY_VIRUS = 322,
  REPLY_SCANNING = 325,
  REPLY_CLEAN = 220,
  REPLY_INFECTED = 230,
};

// A connected stream to the daemon's socket, or -1. A path the address
// cannot hold whole is refused rather than cut: a cut path could name
// another socket.
int daemon_connect(const std::string& path) {
  // The address starts zero-filled, so the path copied in below, at most 107 bytes, is followed by
  // its NUL.
  sockaddr_un address{};
  if (path.empty() || path.size() > LINESCAN_SOCKET_PATH_MAX)
    return -1;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the command and reads replies up to the final one.
LinescanScan exchange(Socket& daemon, const std::string& path) {
  LinescanScan scan;
  // The path sits inside a line-based command. ScanFile refuses a directory with control
  // characters, so the path cannot end that line early.
  if (daemon.PutSock("SCAN xmQPRSTUWabcdefghi %s\r\n", path.c_str()) < 0) {
    scan.state = LinescanScan::FAILED;
    return scan;
  }
  char line[REPLY_LINE_SIZE];
  // Progress and virus lines leave the state PENDING and the loop running; a final or unknown
  // reply changes it. Each GetLine call gets the full timeout again.
  while (scan.state == LinescanScan::PENDING) {
    const int n = daemon.GetLine(line, sizeof line, LINESCAN_REPLY_TIMEOUT);
    // The end of the stream, a read error or a silent daemon: no verdict.
    if (n <= 0) {
      scan.state = LinescanScan::FAILED;
      break;
    }
    linescan_reply_take(scan, std::string_view(line, static_cast<size_t>(n)));
  }
  return scan;
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

void failure_log(const LinescanScan& scan) {
  // Only an unrecognised reply fills this text. After a timeout or a closed stream it is empty,
  // and just the general line below is logged.
  if (!scan.unknown.empty())
    putlog(LOG_WARNING, "unknown response from Linescan daemon: %s",
           scanner_text_clean(without_line_end(scan.unknown)).c_str());
  putlog(LOG_ANTIVIRUS, "error checking file for viruses");
}

int block(CONNECTION_T* conn, const LinescanScan& scan, const std::string& page) {
  putlog(LOG_ANTIVIRUS, "detected %s virus with Linescan", scan.name.c_str());
  conn->variables["VIRUSNAME"] = scan.name;
  conn->variables["AVSCANNER"] = SCANNER_NAME;
  conn->logentry.filter_name = FILTER_NAME;
  conn->logentry.filtering_reason = scan.name;
  if (template_section != nullptr)
    template_section->answer(page.c_str(), conn, BLOCK_STATUS);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules and replies

Linescan::Linescan(const Item& item) {
  const FieldVector& f = item.fields;
  enabled = f.at(ENABLED).value;
  comment = f.at(COMMENT).text;
  profiles = f.at(PROFILES).list;
  templ = f.at(TEMPLATE).text;
}

int linescan_reply_code(std::string_view line) {
  int code = 0;
  size_t digits = 0;
  // Three digits make a code; more would be no reply this protocol knows.
  for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; digits++) {
    // A tenth digit is refused before it is added: nine digits reach at most 999999999, which a
    // 32-bit int holds, while ten could overflow it.
    if (digits == 9)
      return -1;
    code = code * 10 + (line[digits] - '0');
  }
  return digits > 0 ? code : -1;
}

std::string linescan_virus_name(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && line[start] >= '0' && line[start] <= '9')
    start++;
  // In "322 Eicar-Test found\r\n" the digits end at 3, so the name starts at 4 and stops before
  // the next space: "Eicar-Test". A bare "322" puts start at 4, past its length of 3, and gives an
  // empty name.
  start++;  // the separator
  if (start >= line.size())
    return "";
  std::string_view rest = line.substr(start);
  rest = rest.substr(0, rest.find_first_of(" \r\n"));
  return scanner_text_clean(rest.substr(0, LINESCAN_NAME_MAX));
}

bool linescan_reply_take(LinescanScan& scan, std::string_view line) {
  switch (linescan_reply_code(line)) {
    case REPLY_STARTED:
    case REPLY_PROGRESS:
    case REPLY_SCANNING:
      return false;
    // A virus line is not yet a verdict: the name is kept and reading goes on to the final reply.
    case REPLY_VIRUS:
      scan.name = linescan_virus_name(line);
      return false;
    case REPLY_CLEAN:
      scan.state = LinescanScan::CLEAN;
      return true;
    case REPLY_INFECTED:
      scan.state = LinescanScan::INFECTED;
      return true;
    default:
      // An answer this protocol does not know is no verdict.
      scan.state = LinescanScan::FAILED;
      scan.unknown = std::string(line);
      return true;
  }
}

// ---------------------------------------------------------------------------
// The section

LinescanSection::LinescanSection()
    : Section("linescan", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      block_template(&globals.at(OPT_TEMPLATE).text),
      socket_path(&globals.at(OPT_SOCKET).text) {
  processors.Add(linescan_respcheck, STAGE_RESPCHECK);
  processors.Add(linescan_buffcheck, STAGE_BUFFCHECK);
}

LinescanSection::~LinescanSection() {
  processors.Remove(linescan_respcheck);
  processors.Remove(linescan_buffcheck);
  // Another section may have taken over the pointer; then it is left alone.
  if (linescan_section == this)
    linescan_section = nullptr;
}

void LinescanSection::update() {
  rules_rebuild(rules, SUB_RULES);
}

const Linescan* LinescanSection::find(const CONNECTION_T* conn) const {
  return scanner_rule_find(*enabled, conn, rules);
}

bool LinescanSection::check_match(const CONNECTION_T* conn) const {
  return scanner_check_match(*this, conn);
}

int LinescanSection::check_and_block(CONNECTION_T* conn, Filebuf* body) const {
  std::string page;
  std::string path;
  {
    // The rule is matched afresh, since the configuration may have changed after the buffer check.
    // Page and path are copied because neither the rule nor the option text may be relied on once
    // the lock is gone.
    SectionReadGuard guard(*this);
    const Linescan* rule = find(conn);
    if (rule == nullptr)
      return 0;
    page = scanner_template(rule->templ, *block_template);
    path = *socket_path;
  }
  LinescanScan scan;
  {
    // Connecting comes before the file is made, so an absent daemon costs no write of the body to
    // disk.
    const int fd = daemon_connect(path);
    if (fd < 0) {
      putlog(LOG_ANTIVIRUS, "connection to Linescan daemon failed");
      putlog(LOG_ANTIVIRUS, "error checking file for viruses");
      return 0;
    }
    Socket daemon(fd);
    // Declared after the socket and so destroyed before it: the file lasts through the whole
    // exchange and is removed when this block ends.
    ScanFile file(body);
    if (!file.ok()) {
      putlog(LOG_ANTIVIRUS, "error checking file for viruses");
      return 0;
    }
    scan = exchange(daemon, file.path());
    // Sent after a failed exchange too. The result is ignored because scan already holds the
    // outcome.
    daemon.PutSock("QUIT\r\n");
  }
  switch (scan.state) {
    // exchange() does not return while the state is PENDING; grouping it with FAILED keeps
    // anything short of a verdict from blocking or marking the object.
    case LinescanScan::PENDING:
    case LinescanScan::FAILED:
      failure_log(scan);
      return 0;
    case LinescanScan::CLEAN:
      putlog(LOG_ANTIVIRUS, "no viruses detected by Linescan");
      scanner_clean_mark(conn);
      return 0;
    case LinescanScan::INFECTED:
      break;
  }
  return block(conn, scan, page);
}

int linescan_buffcheck(CONNECTION_T* conn, Filebuf* /*unused*/) {
  return linescan_section != nullptr && linescan_section->check_match(conn) ? 1 : 0;
}

int linescan_respcheck(CONNECTION_T* conn, Filebuf* body) {
  return linescan_section != nullptr ? linescan_section->check_and_block(conn, body) : 0;
}

extern "C" bool linescan_load() {
  putlog(LOG_MODULE, "initializing linescan module");
  linescan_section = new LinescanSection();
  return true;
}
