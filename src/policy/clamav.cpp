#include "policy/clamav.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "cache/cache.h"
#include "config/processors.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/http/templates.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "runtime/compat.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/syscalls.h"

ClamAVSection* clamav_section = nullptr;

namespace {

enum OptionIndex : size_t {
  OPT_ENABLED = 0,
  OPT_ADDRESS = 1,
  OPT_PORT = 2,
  OPT_TEMPLATE = 3,
};
constexpr size_t SUB_SCANS = 0;

constexpr char SCANNER_NAME[] = "ClamAV";
constexpr char DEFAULT_TEMPLATE[] = "virus";

// The daemon reads a stream as chunks, each behind its length in four
// bytes, most significant first; a length of 0 ends the stream.
constexpr char INSTREAM_COMMAND[] = "zINSTREAM";  // sent with its NUL
constexpr size_t CHUNK_MAX = 65536;
// Without a configured timeout a worker still never waits for ever.
constexpr int DEFAULT_WAIT = 60;  // seconds
// Longest path a Unix-domain socket address holds, before its NUL.
constexpr size_t SOCKET_PATH_MAX = 107;

// What one scan needs, copied out under the read lock.
struct ScanOrder {
  std::string template_name;
  std::string address;
  int port = 0;
};

// How long the exchange may wait, from the general section's timeouts for
// this client.
struct Waits {
  int connect_s = DEFAULT_WAIT;
  int answer_s = DEFAULT_WAIT;
};

Waits waits_for(const CONNECTION_T* conn) {
  Waits w;
  if (general_section != nullptr) {
    w.connect_s = general_section->ctimeout_get(conn);
    w.answer_s = general_section->timeout_get(conn);
  }
  // A timeout of 0 or less would mean no wait at all, or none at all.
  if (w.connect_s <= 0)
    w.connect_s = DEFAULT_WAIT;
  if (w.answer_s <= 0)
    w.answer_s = DEFAULT_WAIT;
  return w;
}

// A point on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(int seconds) : end_(now() + seconds) {}
  // Whole seconds left, at least 1 until it has passed, then 0.
  int remaining_s() const {
    const time_t left = end_ - now();
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  static time_t now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
  }
  time_t end_;
};

// ---------------------------------------------------------------------------
// The connection to the daemon

// A connected stream to a Unix-domain socket, or -1. A daemon whose queue
// of connections is full refuses at once instead of making us wait.
int unix_connect(const std::string& path) {
  const int fd = s_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), SOCKET_PATH_MAX);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The control connection, or null after its advice line was logged.
std::unique_ptr<Socket> daemon_connect(const ScanOrder& order, const Waits& waits) {
  if (!order.address.empty() && order.address[0] == '/') {
    const int fd = unix_connect(order.address);
    if (fd < 0) {
      putlog(LOG_ADVICE, "ClamAV: Please Verify that ClamAV is listening on %s",
             order.address.c_str());
      return nullptr;
    }
    return std::make_unique<Socket>(fd);
  }
  const int fd = net_connect(order.address.c_str(), order.port, waits.connect_s);
  if (fd < 0) {
    putlog(LOG_ADVICE, "ClamAV: Please Verify that ClamAV is listening on %s:%d",
           order.address.c_str(), order.port);
    return nullptr;
  }
  return std::make_unique<Socket>(fd);
}

// Sends every byte, each wait for room bounded: a daemon that stops
// reading must not hold a worker for ever. False on a failed send or when
// the daemon took nothing for the whole wait.
bool send_all(int fd, const char* data, size_t length, int wait_s) {
  while (length > 0) {
    pollfd p = {fd, POLLOUT, 0};
    const int r = p_poll(&p, 1, wait_s * 1000);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool chunk_send(int fd, const char* data, size_t length, int wait_s) {
  const uint32_t n = static_cast<uint32_t>(length);
  const unsigned char prefix[4] = {static_cast<unsigned char>(n >> 24),
                                   static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n)};
  return send_all(fd, reinterpret_cast<const char*>(prefix), sizeof prefix, wait_s) &&
         (length == 0 || send_all(fd, data, length, wait_s));
}

// The command, the body in chunks, and the empty chunk that ends it.
bool stream_send(int fd, const Filebuf* body, int wait_s) {
  if (!send_all(fd, INSTREAM_COMMAND, sizeof INSTREAM_COMMAND, wait_s))
    return false;
  const size_t size = body != nullptr ? body->size : 0;
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(CHUNK_MAX, size - done);
    if (!chunk_send(fd, body->data + done, piece, wait_s))
      return false;
    done += piece;
  }
  return chunk_send(fd, nullptr, 0, wait_s);
}

enum class AnswerRead {
  WHOLE,    // up to its terminator
  PARTIAL,  // cut short by the end of the stream, the wait, or its length
  NONE,     // nothing came
};

// Reads the daemon's answer up to its terminator: the NUL that ends the
// answer to a command named with "z", or a newline. Half an answer is no
// answer: a cut "FOUND" line must not be taken for anything.
AnswerRead answer_read(Socket& control, int wait_s, std::string* answer) {
  const Deadline deadline(wait_s);
  char piece[256];
  while (answer->size() <= CLAMD_ANSWER_MAX) {
    const int left = deadline.remaining_s();
    const int n = left > 0 ? control.Read(piece, sizeof piece, left) : -1;
    if (n <= 0)
      return answer->empty() ? AnswerRead::NONE : AnswerRead::PARTIAL;
    for (int i = 0; i < n; i++) {
      if (piece[i] == '\0' || piece[i] == '\n')
        return AnswerRead::WHOLE;
      answer->push_back(piece[i]);
    }
  }
  return AnswerRead::PARTIAL;
}

// Control characters of a daemon's text never reach a log line.
std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  return text;
}

// One scan over a connection of its own: the daemon's verdict. Every
// failure has logged its advice line, where it has one.
ClamdVerdict daemon_scan(const ScanOrder& order, const Waits& waits, const Filebuf* body) {
  std::unique_ptr<Socket> control = daemon_connect(order, waits);
  if (control == nullptr)
    return {};
  const bool sent = stream_send(control->fd, body, waits.answer_s);
  std::string answer;
  // A daemon that refuses the stream half way (too long for it) may still
  // have said why before it closed.
  const AnswerRead got = answer_read(*control, waits.answer_s, &answer);
  if (got == AnswerRead::NONE) {
    putlog(LOG_ADVICE, sent ? "ClamAV: Please Verify the Socket Read Permissions"
                            : "ClamAV: Please Verify the Socket Write Permissions");
    return {};
  }
  if (got == AnswerRead::PARTIAL) {
    putlog(LOG_DEBUG, "ClamAV: answer cut short: %s", printable(answer).c_str());
    return {};
  }
  ClamdVerdict verdict = clamd_answer_parse(answer);
  if (verdict.kind == ClamdVerdict::FAILED)
    putlog(LOG_DEBUG, "ClamAV: unexpected answer: %s", printable(answer).c_str());
  return verdict;
}

// A body the daemon passed tells later readers of its cached object that
// they need not scan it again. Only a real scan may say so.
void cached_object_mark_clean(CONNECTION_T* conn) {
  if (cache_section != nullptr && conn->cachemap != nullptr)
    cache_section->flag_set(conn->cachemap, CACHE_CLEAN);
}

void virus_block(CONNECTION_T* conn, const std::string& virus, const std::string& page) {
  putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", printable(virus).c_str());
  // The page escapes the name: it comes from outside.
  conn->variables["AVSCANNER"] = SCANNER_NAME;
  conn->variables["VIRUSNAME"] = virus;
  conn->logentry.filter_name = SCANNER_NAME;
  conn->logentry.filtering_reason = printable(virus);
  if (template_section != nullptr)
    template_section->answer(page.c_str(), conn, 200);
}

bool word_is(std::string_view word, const char* wanted) {
  return word == wanted;
}

}  // namespace

// ---------------------------------------------------------------------------
// ClamAV

ClamAV::ClamAV(const Item& item) {
  const FieldVector& f = item.fields;
  enabled = f.at(ENABLED).value;
  comment = f.at(COMMENT).text;
  profiles = f.at(PROFILES).list;
  template_name = f.at(TEMPLATE).text;
}

// ---------------------------------------------------------------------------
// ClamAVSection

ClamAVSection::ClamAVSection()
    : Section("clamav", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      address(&globals.at(OPT_ADDRESS).text),
      port(&globals.at(OPT_PORT).value),
      block_template(&globals.at(OPT_TEMPLATE).text) {
  processors.Add(clamav_respcheck, STAGE_RESPCHECK);
  processors.Add(clamav_buffcheck, STAGE_BUFFCHECK);
}

ClamAVSection::~ClamAVSection() {
  processors.Remove(clamav_respcheck);
  processors.Remove(clamav_buffcheck);
  if (clamav_section == this)
    clamav_section = nullptr;
}

void ClamAVSection::update() {
  rules_rebuild(clamav_list, SUB_SCANS);
}

const ClamAV* ClamAVSection::find(const CONNECTION_T* conn) const {
  if (*enabled == 0 || (conn->bypass & BYPASS_ANTIVIRUS) != 0)
    return nullptr;
  for (const ClamAV& entry : clamav_list)
    if (entry.enabled != 0 && profile_find(conn->profiles, entry.profiles))
      return &entry;
  return nullptr;
}

int ClamAVSection::check_match(CONNECTION_T* conn) const {
  {
    SectionReadGuard guard(*this);
    if (find(conn) == nullptr)
      return 0;
  }
  const bool reading_cache = (conn->flags & CONN_CACHING) == 0 && conn->cachemap != nullptr;
  if (reading_cache && cache_section != nullptr &&
      (cache_section->flag_get(conn->cachemap) & CACHE_CLEAN) != 0) {
    putlog(LOG_DEBUG, "ClamAV: cached file already checked for viruses");
    return 0;
  }
  return 1;
}

int ClamAVSection::check_and_block(CONNECTION_T* conn, Filebuf* body) const {
  ScanOrder order;
  {
    SectionReadGuard guard(*this);
    const ClamAV* entry = find(conn);
    if (entry == nullptr)
      return 0;
    order.template_name = !entry->template_name.empty() ? entry->template_name
                          : !block_template->empty()     ? *block_template
                                                         : DEFAULT_TEMPLATE;
    order.address = *address;
    order.port = *port;
  }
  const ClamdVerdict verdict = daemon_scan(order, waits_for(conn), body);
  switch (verdict.kind) {
    case ClamdVerdict::CLEAN:
      putlog(LOG_DEBUG, "ClamAV: no viruses found");
      cached_object_mark_clean(conn);
      return 0;
    case ClamdVerdict::INFECTED:
      virus_block(conn, verdict.virus, order.template_name);
      return 1;
    case ClamdVerdict::FAILED:
      break;
  }
  putlog(LOG_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
  return 0;
}

// ---------------------------------------------------------------------------
// The processors

int clamav_buffcheck(CONNECTION_T* conn, Filebuf* /*unused*/) {
  return clamav_section != nullptr ? clamav_section->check_match(conn) : 0;
}

int clamav_respcheck(CONNECTION_T* conn, Filebuf* body) {
  return clamav_section != nullptr ? clamav_section->check_and_block(conn, body) : 0;
}

// ---------------------------------------------------------------------------
// The daemon's answer

ClamdVerdict clamd_answer_parse(std::string_view answer) {
  // Words split at runs of spaces; leading and trailing spaces give none.
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < answer.size()) {
    const size_t start = answer.find_first_not_of(' ', pos);
    if (start == std::string_view::npos)
      break;
    size_t end = answer.find(' ', start);
    if (end == std::string_view::npos)
      end = answer.size();
    words.push_back(answer.substr(start, end - start));
    pos = end;
  }
  ClamdVerdict verdict;
  // The first word names what was scanned ("stream:").
  if (words.size() == 2 && word_is(words.back(), "OK")) {
    verdict.kind = ClamdVerdict::CLEAN;
  } else if (words.size() >= 3 && word_is(words.back(), "FOUND")) {
    verdict.kind = ClamdVerdict::INFECTED;
    const size_t from = words[1].data() - answer.data();
    const size_t to = words[words.size() - 2].data() + words[words.size() - 2].size() -
                      answer.data();
    verdict.virus = std::string(answer.substr(from, to - from));
  }
  return verdict;
}
