#include "engine/ftp/ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cache/cache.h"
#include "config/processors.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/ftp/dirlist.h"
#include "engine/ftp/ftplist.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/processing.h"
#include "engine/http/proto_http.h"
#include "engine/http/protocol.h"
#include "engine/http/templates.h"
#include "engine/http/urlcommand.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/net/transfer.h"
#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/stats.h"
#include "runtime/strings.h"
#include "runtime/syscalls.h"
#include "runtime/url.h"

namespace {

constexpr int DEFAULT_TIMEOUT = 60;  // seconds, while the ftp section is missing
constexpr int REPLY_LINE_SIZE = 1024;
// Replies that nobody asked for (marks, greetings) are skipped, but a
// server that sends nothing else must not hold the worker for ever.
constexpr int UNASKED_REPLIES_MAX = 64;
// A multi-line reply longer than this is taken for a broken server.
constexpr size_t REPLY_TEXT_MAX = 65536;
// The longest command line sent; a longer one (a huge path) is not sent at
// all rather than cut into a command for another file.
constexpr size_t COMMAND_MAX = 4096;
// The ftp section's login for URLs without a user name.
constexpr int FTP_OPTION_USERNAME = 2;
constexpr int FTP_OPTION_PASSWORD = 3;

int ftp_timeout() {
  return ftp_section != nullptr ? ftp_section->timeout_get() : DEFAULT_TIMEOUT;
}

bool passive_mode() {
  return ftp_section == nullptr || ftp_section->passive_get() == 1;
}

const char* text_or(const char* s, const char* fallback) {
  return s != nullptr ? s : fallback;
}

const char* request_method(const CONNECTION_T* conn) {
  return text_or(conn->header->method, "");
}

const char* request_url(const CONNECTION_T* conn) {
  return text_or(conn->header->url, "");
}

void text_replace(char** member, const char* value) {
  free(*member);
  *member = value != nullptr ? xstrdup(value) : nullptr;
}

std::string formatted(const char* format, va_list ap) {
  char* out = nullptr;
  int n = vasprintf(&out, format, ap);
  if (n < 0)
    FATAL_ALLOC(0);
  std::string s(out, static_cast<size_t>(n));
  free(out);
  return s;
}

// ---------------------------------------------------------------------------
// The control connection

// Writes one command line. Every text in it was checked for line breaks
// before, so that it is exactly one command.
bool command_send(CONNECTION_T* conn, const std::string& command) {
  Socket* control = conn->server;
  if (control == nullptr || command.size() > COMMAND_MAX || ftp_text_unsafe(command))
    return false;
  std::string line = command + "\r\n";
  if (control->Write(line.data(), static_cast<int>(line.size())) < 0)
    return false;
  return control->Flush() >= 0;
}

// One whole reply, its lines in *text; its code, or -1 when it could not
// be read whole (the connection is then of no further use).
int reply_read(CONNECTION_T* conn, std::string* text) {
  Socket* control = conn->server;
  if (control == nullptr)
    return -1;
  char line[REPLY_LINE_SIZE];
  int got = control->GetLine(line, sizeof line, ftp_timeout());
  if (got <= 0)
    return -1;
  std::string_view first(line, static_cast<size_t>(got));
  const int code = ftp_reply_code(first);
  text->assign(first);
  const bool continued = code >= 100 && first.size() > 3 && first[3] == '-';
  while (continued) {
    got = control->GetLine(line, sizeof line, ftp_timeout());
    if (got <= 0)
      return -1;
    std::string_view next(line, static_cast<size_t>(got));
    text->append(next);
    if (text->size() > REPLY_TEXT_MAX)
      return -1;
    if (ftp_reply_last_line(next, code))
      break;
  }
  return code;
}

bool unasked(int code) {
  return code / 100 == 1 || code == 220;
}

// Sends a command and returns the code of its reply (ftp_code_wait).
int command_reply(CONNECTION_T* conn, const std::string& command, int code1, int code2,
                  std::string* text = nullptr) {
  if (!command_send(conn, command))
    return -1;
  return ftp_code_wait(conn, code1, code2, text);
}

bool socket_address(int fd, bool peer, sockaddr_in* out) {
  socklen_t len = sizeof *out;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(out), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(out), &len);
  return r == 0 && out->sin_family == AF_INET;
}

std::string dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The FTP server's own address, where data connections go and come from.
// A control connection through a SOCKS server or a tunnel has that server
// for its peer: the FTP server is then the request's host.
bool server_address(CONNECTION_T* conn, in_addr* out) {
  const int type = conn->proxy_type;
  if (type != PROXY_TYPE_SOCKS4 && type != PROXY_TYPE_SOCKS5 && type != PROXY_TYPE_CONNECT) {
    sockaddr_in peer{};
    if (!socket_address(conn->server->fd, true, &peer))
      return false;
    *out = peer.sin_addr;
    return true;
  }
  HOSTENT* host = net_dns(conn->header->host);
  if (host == nullptr)
    return false;
  memcpy(&out->s_addr, host->addr, sizeof out->s_addr);
  hostent_free(host);
  return true;
}

// ---------------------------------------------------------------------------
// Data connections

// The preliminary reply to a transfer command: anything but a mark that
// the transfer starts (a refusal such as 550) means that no data comes.
bool transfer_started(CONNECTION_T* conn) {
  const int code = ftp_code_wait(conn, 150, 125);
  return code == 150 || code == 125;
}

// A passive data connection goes to the server itself, whatever address
// the 227 reply names: taking that address would let a server aim the
// proxy at any host and port it likes.
Socket* passive_open(CONNECTION_T* conn) {
  putlog(LOG_DEBUG, "ftp: setting up a PASV connection mode %s %s", request_method(conn),
         request_url(conn));
  std::string reply;
  if (command_reply(conn, "PASV", 227, 0, &reply) != 227)
    return nullptr;
  std::string named;
  int port = 0;
  in_addr address{};
  sockaddr_in local{};
  if (!ftp_pasv_parse(reply, &named, &port) || !server_address(conn, &address) ||
      !socket_address(conn->server->fd, false, &local))
    return nullptr;
  const std::string server = dotted(address);
  if (named != server)
    putlog(LOG_SECURITY, "ftp: passive reply names %s, connecting to the server's address %s",
           named.c_str(), server.c_str());
  int fd = net_connect(server.c_str(), port, local.sin_addr, ftp_timeout());
  return fd >= 0 ? new Socket(fd) : nullptr;
}

// A listening socket on the control connection's local address, the
// address it is bound to in *bound. It never blocks an accept: a wake-up
// without a connection leaves the wait to the poll.
int active_listen(const sockaddr_in& local, sockaddr_in* bound) {
  Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0)
    return -1;
  *bound = local;
  bound->sin_port = 0;
  socklen_t len = sizeof *bound;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(bound), sizeof *bound) != 0 ||
      listen(fd.get(), 1) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(bound), &len) != 0)
    return -1;
  return fd.release();
}

int poll_once(pollfd* fds, nfds_t count, int timeout_ms) {
  int ready;
  do {
    ready = poll(fds, count, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

// Waits for the server to connect back, taking only a connection from the
// server itself: anyone else who finds the port would otherwise feed the
// client (and the cache) with bytes of their own. A reply on the control
// connection meanwhile must mark the start of the transfer; a refusal ends
// the wait. A waiting connection is taken before any reply is read: a
// server that sends a short file at once may have its end-of-transfer reply
// in already, and it always connects before it sends that. The data
// descriptor, or -1.
int active_accept(CONNECTION_T* conn, int listener, const in_addr& server, bool* started) {
  Socket* control = conn->server;
  const time_t deadline = time(nullptr) + ftp_timeout();
  for (;;) {
    const time_t now = time(nullptr);
    if (now >= deadline)
      return -1;
    // A reply already read needs no wait: only the listener is looked at.
    const bool reply_read = control->in_len > 0;
    pollfd fds[2] = {{listener, POLLIN, 0}, {control->fd, POLLIN, 0}};
    const int ready = poll_once(fds, reply_read ? 1 : 2,
                                reply_read ? 0 : static_cast<int>(deadline - now) * 1000);
    if (ready < 0)
      return -1;
    if ((fds[0].revents & POLLIN) != 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      if (from.sin_addr.s_addr == server.s_addr)
        return fd;
      putlog(LOG_SECURITY, "ftp: data connection from %s refused: it is not the server %s",
             dotted(from.sin_addr).c_str(), dotted(server).c_str());
      close(fd);
      continue;
    }
    const bool reply_waiting = reply_read || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (!reply_waiting)
      return -1;
    if (*started || !transfer_started(conn))
      return -1;
    *started = true;
  }
}

Socket* active_open(CONNECTION_T* conn, const std::string& command) {
  sockaddr_in local{}, bound{};
  in_addr server{};
  if (!socket_address(conn->server->fd, false, &local) || !server_address(conn, &server))
    return nullptr;
  Descriptor listener(active_listen(local, &bound));
  if (listener.get() < 0)
    return nullptr;
  std::unique_ptr<char, decltype(&free)> argument(ftpport_create(&bound), &free);
  if (command_reply(conn, std::string("PORT ") + argument.get(), 200, 0) < 0 ||
      !command_send(conn, command))
    return nullptr;
  bool started = false;
  Descriptor data(active_accept(conn, listener.get(), server, &started));
  if (data.get() < 0 || (!started && !transfer_started(conn)))
    return nullptr;
  return new Socket(data.release());
}

// The data connection stands in for the server socket while it is read,
// so that the transfer loops read it like any server.
class DataSide {
 public:
  DataSide(CONNECTION_T* conn, Socket* data) : conn_(conn), control_(conn->server) {
    conn->server = data;
    net_peer_waits_set(conn);
  }
  ~DataSide() { conn_->server = control_; }
  DataSide(const DataSide&) = delete;
  DataSide& operator=(const DataSide&) = delete;

 private:
  CONNECTION_T* conn_;
  Socket* control_;
};

enum class Fill {
  ENDED,   // the server closed: the whole text arrived
  FULL,    // more than the cap arrived; the rest is still to come
  FAILED,  // an error or a silent server: its end is unknown
};

// Reads up to the server's close into buf, at most cap + 1 bytes.
Fill fill_until_close(Socket* data, Filebuf* buf, uint64_t cap, int timeout) {
  std::vector<char> block(static_cast<size_t>(BLOCKSIZE > 0 ? BLOCKSIZE : 4096));
  while (buf->size <= cap) {
    uint64_t room = cap + 1 - buf->size;
    int want = static_cast<int>(room < block.size() ? room : block.size());
    int got = data->Read(block.data(), want, timeout);
    if (got == 0)
      return Fill::ENDED;
    if (got < 0)
      return Fill::FAILED;
    buf->Add(block.data(), static_cast<size_t>(got));
  }
  return Fill::FULL;
}

uint64_t hold_cap(const CONNECTION_T* conn) {
  return hold_limit(general_section != nullptr ? general_section->maxdbuffer_get(conn) : 0);
}

// The end of a transfer on the control connection: only a positive
// completion reply says that the server sent everything.
bool transfer_completed(CONNECTION_T* conn) {
  const int code = ftp_code_wait(conn, 226, 250);
  return code / 100 == 2;
}

// The listing of the current directory, read whole; null when it could
// not be (no data connection, a listing cut short or too long).
std::unique_ptr<Filebuf> listing_read(CONNECTION_T* conn) {
  Socket* data = ftp_transfer_setup(conn, "LIST");
  if (data == nullptr)
    return nullptr;
  auto listing = std::make_unique<Filebuf>();
  Fill fill;
  {
    std::unique_ptr<Socket> owned(data);
    fill = fill_until_close(data, listing.get(), hold_cap(conn), ftp_timeout());
  }
  if (fill != Fill::ENDED || !transfer_completed(conn))
    return nullptr;
  return listing;
}

// ---------------------------------------------------------------------------
// One request

// The arguments of the listing page's form, in the order given.
class FormArgs {
 public:
  FormArgs() = default;
  explicit FormArgs(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}

  // The last value of that name, or "" when there is none.
  std::string get(const char* name) const {
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
      if (it->first == name)
        return it->second;
    return "";
  }
  std::vector<std::string> all(const char* name) const {
    std::vector<std::string> values;
    for (const auto& pair : pairs_)
      if (pair.first == name)
        values.push_back(pair.second);
    return values;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct FtpRequest {
  explicit FtpRequest(CONNECTION_T* c) : conn(c) {}
  CONNECTION_T* conn;
  std::string path;  // decoded: what the server is asked for
  std::string user;
  std::string password;
  FormArgs args;
};

void page_send(CONNECTION_T* conn, const char* name, int status = 404) {
  template_page_send(conn, name, status);
}

void response_drop(CONNECTION_T* conn) {
  http_header_free(conn->rheader);
  conn->rheader = nullptr;
}

// A request that failed: its control connection is not kept.
int failed(CONNECTION_T* conn) {
  response_drop(conn);
  conn->keepalive_server = 0;
  return -1;
}

// The error pages of FTP all go out with status 404, whatever the page.
int failed_with(CONNECTION_T* conn, const char* page) {
  page_send(conn, page);
  return failed(conn);
}

// Logs the answered request. A response of ours gets its status and type;
// a page sent in its place keeps what its sender recorded.
int finished(CONNECTION_T* conn, bool page_sent = false) {
  if (conn->rheader != nullptr) {
    LogEntry& log = conn->logentry;
    if (!page_sent) {
      log.status = 200;
      log.mime = "text/plain";
    }
    log.size = conn->transferred;
    response_drop(conn);
  }
  log_records_write(conn);
  return 1;
}

void default_login(std::string* user, std::string* password) {
  if (ftp_section == nullptr) {
    *user = "anonymous";
    password->clear();
    return;
  }
  SectionReadGuard guard(*ftp_section);
  *user = ftp_section->globals[FTP_OPTION_USERNAME].text;
  *password = ftp_section->globals[FTP_OPTION_PASSWORD].text;
}

// Takes the query off the path as the form's arguments and settles the
// path and the login. False when the request was refused: a line break or
// NUL in any of them would end the command it is sent in and start another.
bool request_prepare(FtpRequest& r) {
  HEADER* request = r.conn->header;
  std::string file = text_or(request->file, "/");
  const size_t query = file.find('?');
  if (query != std::string::npos) {
    r.args = FormArgs(ftp_form_parse(std::string_view(file).substr(query + 1)));
    file.resize(query);
  }
  if (file.empty())
    file = "/";
  text_replace(&request->file, file.c_str());
  r.path = ftp_percent_decode(file, false);
  if (request->username != nullptr) {
    r.user = request->username;
    r.password = text_or(request->password, "");
  } else {
    default_login(&r.user, &r.password);
  }
  if (!ftp_text_unsafe(r.path) && !ftp_text_unsafe(r.user) && !ftp_text_unsafe(r.password))
    return true;
  putlog(LOG_SECURITY, "ftp: refused %s %s: a line break or NUL in the path or the login",
         request_method(r.conn), request_url(r.conn));
  r.conn->keepalive_client = 0;
  page_send(r.conn, "badrequest", 400);
  return false;
}

void request_count(CONNECTION_T* conn) {
  putlog((conn->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s",
         request_method(conn), request_url(conn));
  statincr_ftprequests(conn);
}

// --- Login ---

enum class Step { DONE, AGAIN, FAILED };

// USER and PASS on a connection that is not logged in yet.
Step credentials_send(FtpRequest& r) {
  CONNECTION_T* conn = r.conn;
  const int code = command_reply(conn, "USER " + r.user, 331, 530);
  if (code == 530) {
    putlog(LOG_ERROR, "ftp: authentication failed for user: %s", r.user.c_str());
    page_send(conn, "badauth");
    return Step::FAILED;
  }
  if (code < 0) {
    // A pooled connection may have been closed by the server meanwhile.
    if (conn->keepalive_server == 1) {
      if (protocol_reconnect(conn) >= 0)
        return Step::AGAIN;
      putlog(LOG_ERROR, "ftp: connection failed again to %s %s", request_method(conn),
             request_url(conn));
      page_send(conn, "badresponse");
      return Step::FAILED;
    }
    putlog(LOG_ERROR, "ftp: connection failed to %s %s", request_method(conn), request_url(conn));
    page_send(conn, "noconnect");
    return Step::FAILED;
  }
  // A server that needs no password says so at once.
  if (code == 230)
    return Step::DONE;
  const int answer = command_reply(conn, "PASS " + r.password, -1, -1);
  if (answer < 0 || answer == 530) {
    putlog(LOG_ERROR, "ftp: authentication failed for user: %s, reason: invalid password",
           r.user.c_str());
    page_send(conn, "badauth");
    return Step::FAILED;
  }
  return Step::DONE;
}

bool login(FtpRequest& r) {
  CONNECTION_T* conn = r.conn;
  for (;;) {
    if ((conn->flags & CONN_REUSED) == 0) {
      Step step = credentials_send(r);
      if (step == Step::FAILED)
        return false;
      if (step == Step::AGAIN)
        continue;
    }
    if (command_reply(conn, "TYPE I", 200, 0) != 200) {
      if (conn->flags & CONN_REUSED) {
        // Logged in once, but no longer: the login is repeated (and a dead
        // connection replaced on the way).
        conn->flags &= ~CONN_REUSED;
        continue;
      }
      putlog(LOG_ERROR, "ftp: connection failed to %s %s", request_method(conn),
             request_url(conn));
      page_send(conn, "noconnect");
      return false;
    }
    conn->keepalive_server = 1;
    conn->flags |= CONN_REUSED;
    return true;
  }
}

// --- The cache object ---

bool anonymous(const FtpRequest& r) {
  return strcasecmp(r.user.c_str(), "anonymous") == 0;
}

void cache_object_drop(CONNECTION_T* conn) {
  if (conn->cachemap != nullptr && cache_section != nullptr)
    cache_section->invalidate(conn->cachemap);
  conn->cachemap = nullptr;
  conn->cachehit = nullptr;
  conn->flags &= ~CONN_CACHING;
}

// A stored copy that this request only read lets go of it unchanged.
void cache_object_release(CONNECTION_T* conn) {
  if (conn->cachemap != nullptr && cache_section != nullptr)
    cache_section->cache_close(conn->cachemap, false);
  conn->cachemap = nullptr;
  conn->cachehit = nullptr;
}

// Opens an object for the download, stored with the header as a client
// gets it, for anonymous downloads that the cache may keep.
void cache_object_create(const FtpRequest& r) {
  CONNECTION_T* conn = r.conn;
  if (cache_section == nullptr || !anonymous(r) || !cacheable(conn->header) ||
      !cacheable(conn->rheader))
    return;
  std::string text;
  if (!header_text(&text, conn->rheader, conn, HEADER_KIND_RESPONSE))
    return;
  const unsigned flags = CACHE_WRITING | ((conn->flags & CONN_PREFETCH) ? CACHE_PREFETCHED : 0u);
  conn->cachemap = cache_section->cache_open(conn, conn->header->url, text.c_str(), flags);
  if (conn->cachemap == nullptr)
    return;
  putlog(LOG_CACHE, "ftp: create: %s", conn->cachemap->key);
  conn->flags |= CONN_CACHING;
}

// --- Bodies ---

void header_to_client(CONNECTION_T* conn) {
  header_send(conn->rheader, conn, NET_SIDE_CLIENT, HEADER_KIND_RESPONSE);
}

// A body that came short goes out as far as it came, under the length the
// header announced and without processing, so that the client sees it end
// early.
void body_cut_send(CONNECTION_T* conn, Filebuf* body) {
  conn->flags |= CONN_FAILED;
  conn->keepalive_client = 0;
  header_to_client(conn);
  if (body->size > 0)
    net_filebuf_send(body, conn, NET_SIDE_CLIENT);
}

// What became of a buffered body.
enum class Outcome {
  SENT,      // our response went out
  ANSWERED,  // a processor or hook answered (or blocked) in its place
};

// The processors on a whole body, then the body with its final length.
Outcome body_process_send(CONNECTION_T* conn, Filebuf* body) {
  if (conn->flags & CONN_NOCLIENT)
    return Outcome::SENT;
  if (hooks.Execute(HOOK_PRERESPMOD, conn, body) == 1 || process_response(conn, body) == 0 ||
      hooks.Execute(HOOK_POSTRESPMOD, conn, body) != 0)
    return Outcome::ANSWERED;
  HEADER* response = conn->rheader;
  response->flags |= HEADER_FLAG_LENGTH;
  response->content_length = body->size;
  header_to_client(conn);
  http_send_body(conn, body);
  return Outcome::SENT;
}

void file_streamed(CONNECTION_T* conn, Socket* data, long long length) {
  header_to_client(conn);
  if (ftp_transfer(conn, NET_SIDE_SERVER, data, length) < 0)
    conn->keepalive_client = 0;
}

Outcome file_buffered(CONNECTION_T* conn, Socket* data, long long length) {
  buffertimeout_set(conn);
  Filebuf body;
  if (length >= 0) {
    DataSide side(conn, data);
    if (net_filebuf_read(&body, conn, NET_SIDE_SERVER, length) != 1) {
      body_cut_send(conn, &body);
      return Outcome::SENT;
    }
    return body_process_send(conn, &body);
  }
  switch (fill_until_close(data, &body, hold_cap(conn), general_section != nullptr
                                                            ? general_section->ctimeout_get(conn)
                                                            : DEFAULT_TIMEOUT)) {
    case Fill::ENDED:
      return body_process_send(conn, &body);
    case Fill::FAILED:
      body_cut_send(conn, &body);
      return Outcome::SENT;
    case Fill::FULL:
      break;
  }
  // Too long to hold: what came passes with the rest, unprocessed.
  header_to_client(conn);
  net_filebuf_send(&body, conn, NET_SIDE_CLIENT);
  if (ftp_transfer(conn, NET_SIDE_SERVER, data, -1) < 0)
    conn->keepalive_client = 0;
  return Outcome::SENT;
}

// --- The file path ---

struct FileInfo {
  bool found = false;
  uint64_t size = 0;
  time_t when = 0;
};

// Size and time of the file: SIZE and MDTM give them exactly; a server
// that lacks either is asked for the directory listing, where the file
// has its line. False when the control connection failed on the way.
bool file_info_get(FtpRequest& r, const std::string& name, FileInfo* info) {
  CONNECTION_T* conn = r.conn;
  std::string reply;
  int code = command_reply(conn, "SIZE " + r.path, 213, 0, &reply);
  const bool sized = code == 213 && ftp_size_parse(reply, &info->size);
  if (code < 0)
    return false;
  code = command_reply(conn, "MDTM " + r.path, 213, 0, &reply);
  const bool dated = code == 213 && ftp_mdtm_parse(reply, &info->when);
  if (code < 0)
    return false;
  if (sized && dated) {
    info->found = true;
    return true;
  }
  std::unique_ptr<Filebuf> listing = listing_read(conn);
  if (listing == nullptr)
    return false;
  DirList entries(dir_list_parse(listing.get()));
  for (const dir_t* entry = entries.get(); entry != nullptr; entry = entry->next) {
    if (entry->type == 1 || entry->name != name)
      continue;
    if (!sized)
      info->size = entry->size;
    if (!dated)
      info->when = entry->when;
    info->found = true;
    break;
  }
  return true;
}

HEADER* file_response(const FileInfo& info) {
  HEADER* response = header_new();
  response->type = HEADER_TYPE_RESPONSE;
  response->version = 2;
  response->code = 200;
  if (info.found) {
    response->flags |= HEADER_FLAG_LENGTH;
    response->content_length = info.size;
    response->last_modified = http_date_format(info.when);
  }
  return response;
}

// The stored copy's header and length for an answer from the cache. False
// when the stored header does not parse.
bool cache_response_take(CONNECTION_T* conn) {
  CACHEMAP* obj = conn->cachemap;
  char* text = cache_section->header_text(obj);
  HEADER* stored = text != nullptr ? http_header_parse_response(text) : nullptr;
  free(text);
  if (stored == nullptr)
    return false;
  response_drop(conn);
  conn->rheader = stored;
  const time_t mtime = cache_section->mtime_get(obj);
  const time_t now = cache_now();
  text_replace(&stored->age,
               std::to_string(static_cast<unsigned long>(now > mtime ? now - mtime : 0)).c_str());
  stored->chunked = 0;
  if (cache_section->body_complete(obj)) {
    stored->flags |= HEADER_FLAG_LENGTH;
    stored->content_length = obj->size - obj->offset;
  } else {
    stored->flags &= ~HEADER_FLAG_LENGTH;
    conn->keepalive_client = 0;
  }
  return true;
}

// The stored copy is still the server's file: it answers the request.
int file_from_cache(CONNECTION_T* conn) {
  CACHEMAP* obj = conn->cachemap;
  putlog(LOG_CACHE, "ftp: validated: %s", obj->key);
  statincr_cacherefreshhit(conn);
  conn->logentry.set_cachecode(CACHE_CODE_REFRESH_HIT);
  conn->flags = (conn->flags & ~CONN_VALIDATE) | CONN_VALIDATED;
  cache_section->validated(obj);
  if (!transfer_limit_check(conn))
    return finished(conn, true);
  xcache_header_update(conn, 0);
  if (conn->flags & CONN_HEAD) {
    header_to_client(conn);
    return finished(conn);
  }
  if (conn->flags & CONN_BUFFERING) {
    std::unique_ptr<Filebuf> body(cache_section->read_filebuf(obj));
    if (!cache_section->body_complete(obj)) {
      body_cut_send(conn, body.get());
      return finished(conn);
    }
    conn->transferred += body->size;
    return finished(conn, body_process_send(conn, body.get()) == Outcome::ANSWERED);
  }
  header_to_client(conn);
  int64_t sent = cache_section->send(obj, conn, NET_SIDE_CLIENT);
  if (sent > 0)
    conn->transferred += static_cast<uint64_t>(sent);
  if (!cache_section->body_complete(obj)) {
    conn->flags |= CONN_FAILED;
    conn->keepalive_client = 0;
  }
  return finished(conn);
}

void validation_failed(CONNECTION_T* conn) {
  statdecr_cachehit(conn);
  statincr_cachemiss(conn);
  statincr_cacherefreshmiss(conn);
  conn->logentry.set_cachecode(CACHE_CODE_REFRESH_MISS);
  putlog(LOG_CACHE, "ftp: validation failed: %s", conn->cachemap->key);
  cache_object_drop(conn);
  conn->flags &= ~CONN_VALIDATE;
}

int file_fetch(FtpRequest& r, bool found) {
  CONNECTION_T* conn = r.conn;
  if (!transfer_limit_check(conn))
    return finished(conn, true);
  if (found)
    cache_object_create(r);
  xcache_header_update(conn, 1);
  if (conn->flags & CONN_HEAD) {
    header_to_client(conn);
    return finished(conn);
  }
  Socket* data = ftp_transfer_setup(conn, "RETR %s", r.path.c_str());
  if (data == nullptr) {
    cache_object_drop(conn);
    putlog(LOG_ERROR, "ftp: failed to retrieve FTP file %s %s", request_method(conn),
           request_url(conn));
    return failed_with(conn, "nofile");
  }
  std::unique_ptr<Socket> owned(data);
  data->CallBackAdd(protocol_ftp_read_callback, conn, SOCKET_EVENT_READ);
  const long long length = found ? static_cast<long long>(conn->rheader->content_length) : -1;
  Outcome outcome = Outcome::SENT;
  if (conn->flags & CONN_BUFFERING)
    outcome = file_buffered(conn, data, length);
  else
    file_streamed(conn, data, length);
  owned.reset();
  // Only the server can tell that a body of unknown length came whole; a
  // body cut short leaves the control connection in a state not worth
  // asking about.
  if ((conn->flags & CONN_FAILED) || !transfer_completed(conn)) {
    conn->flags |= CONN_FAILED;
    conn->keepalive_server = 0;
  }
  return finished(conn, outcome == Outcome::ANSWERED);
}

int file_request(FtpRequest& r) {
  CONNECTION_T* conn = r.conn;
  const size_t slash = r.path.rfind('/');
  const std::string directory = r.path.substr(0, slash + 1);
  const std::string name = r.path.substr(slash + 1);
  const int code = command_reply(conn, "CWD " + directory, 250, 550);
  if (code == 550) {
    putlog(LOG_ERROR, "ftp: file not found %s %s", request_method(conn), request_url(conn));
    return failed_with(conn, "nofile");
  }
  if (code != 250) {
    putlog(LOG_ERROR, "ftp: Bad response from FTP server for %s %s", request_method(conn),
           request_url(conn));
    return failed_with(conn, "badresponse");
  }
  FileInfo info;
  if (!file_info_get(r, name, &info)) {
    putlog(LOG_ERROR, "ftp: failed to LIST %s %s", request_method(conn), request_url(conn));
    return failed_with(conn, "noconnect");
  }
  conn->rheader = file_response(info);
  if (!info.found) {
    // The body can only end with the connection.
    conn->keepalive_client = 0;
    cache_object_release(conn);
    putlog(LOG_WARNING, "ftp: failed to retrieve FTP file information %s %s",
           request_method(conn), request_url(conn));
  }
  const bool buffering = (conn->flags & CONN_PROCESS) && buffer_check(conn) == 1;
  if (buffering)
    conn->flags |= CONN_BUFFERING;
  putlog(LOG_DEBUG, "buffering: %d processing: %d", buffering ? 1 : 0,
         (conn->flags & CONN_PROCESS) ? 1 : 0);
  if (conn->cachemap != nullptr) {
    if (conn->cachemap->lastmodified == info.when && cache_response_take(conn))
      return file_from_cache(conn);
    validation_failed(conn);
  }
  return file_fetch(r, info.found);
}

// --- The directory path ---

bool changing_action(const std::string& action) {
  static const char* const CHANGING[] = {"delete", "rename", "mkdir", "rmdir", "raw"};
  for (const char* name : CHANGING)
    if (action == name)
      return true;
  return false;
}

// A ticked name as the server knows it: a directory's closing '/' is
// the listing's own mark.
std::string ticked_name(std::string name) {
  if (name.size() > 1 && name.back() == '/')
    name.pop_back();
  return name;
}

// Sends one action command and reads its reply, so that it is never taken
// for the reply to a later command.
int action_send(CONNECTION_T* conn, const std::string& command) {
  if (ftp_text_unsafe(command))
    return 0;
  int code = command_reply(conn, command, -1, -1);
  putlog(LOG_DEBUG, "ftp: action answered %d", code);
  return code;
}

// The listing form's actions that change the server's files. They are
// carried out only for a form sent from a listing page of this server:
// any other page could otherwise make a visitor's browser delete files
// through the proxy with the visitor's login.
void actions_run(FtpRequest& r) {
  CONNECTION_T* conn = r.conn;
  const std::string action = r.args.get("action");
  if (!changing_action(action))
    return;
  if (!ftp_listing_referer(conn->header->referer, conn->header->host, conn->header->port)) {
    putlog(LOG_SECURITY, "ftp: %s refused for %s: the form was not sent from its listing page",
           action.c_str(), request_url(conn));
    return;
  }
  const std::string argument = r.args.get("argument");
  const std::vector<std::string> names = r.args.all("filename");
  if (action == "mkdir" && !argument.empty()) {
    action_send(conn, "MKD " + argument);
  } else if (action == "raw" && !argument.empty()) {
    action_send(conn, argument);
  } else if (action == "delete" || action == "rmdir") {
    for (const std::string& name : names)
      action_send(conn, (action == "delete" ? "DELE " : "RMD ") + ticked_name(name));
  } else if (action == "rename" && !argument.empty() && !names.empty()) {
    const std::string from = ticked_name(names.back());
    if (!ftp_text_unsafe(argument) && action_send(conn, "RNFR " + from) == 350)
      action_send(conn, "RNTO " + argument);
  }
}

// The page's sort links, else the section's defaults.
void listing_sort(FtpRequest& r, DirList& entries) {
  int order = dir_sort_order(r.args.get("order"));
  int field = dir_sort_field(r.args.get("field"));
  if (order < 0 || field < 0) {
    order = ftp_section != nullptr ? ftp_section->sortorder_get() : DIR_ORDER_ASCENDING;
    field = ftp_section != nullptr ? ftp_section->sortfield_get() : DIR_FIELD_NONE;
  }
  if (field == DIR_FIELD_NONE)
    return;
  entries.apply([order, field](dir_t* head) { return dir_list_sort(head, order, field); });
}

int directory_redirect(CONNECTION_T* conn) {
  found_send(conn, std::string(text_or(conn->header->file, "")) + "/");
  conn->logentry.status = 302;
  conn->logentry.size = 0;
  return finished(conn);
}

int directory_request(FtpRequest& r) {
  CONNECTION_T* conn = r.conn;
  cache_object_drop(conn);
  if (r.path.empty() || r.path.back() != '/')
    return directory_redirect(conn);
  actions_run(r);
  std::unique_ptr<Filebuf> listing = listing_read(conn);
  if (listing == nullptr) {
    putlog(LOG_ERROR, "ftp: failed to LIST %s %s", request_method(conn), request_url(conn));
    return failed_with(conn, "noconnect");
  }
  if (url_command_find(conn->url_command, "raw") != nullptr) {
    show_filebuf(conn, listing.get());
    return finished(conn);
  }
  DirList entries(dir_list_parse(listing.get()));
  const std::string pattern = r.args.get("argument");
  if (r.args.get("action") == "rematch" && !pattern.empty())
    entries.apply([&pattern](dir_t* head) { return dir_list_filter(head, pattern.c_str()); });
  listing_sort(r, entries);
  show_dirlist(conn, entries.get());
  return finished(conn);
}

}  // namespace

// ---------------------------------------------------------------------------

int protocol_ftp(CONNECTION_T* conn) {
  if (conn->server == nullptr || conn->header == nullptr)
    return -1;
  FtpRequest r(conn);
  if (!request_prepare(r))
    return failed(conn);
  request_count(conn);
  if (!login(r))
    return failed(conn);
  const int code = command_reply(conn, "CWD " + r.path, 250, 550);
  if (code == 250)
    return directory_request(r);
  if (code == 550)
    return file_request(r);
  if (code < 0) {
    putlog(LOG_ERROR, "ftp: failed to change directory to %s", r.path.c_str());
    return failed_with(conn, "noconnect");
  }
  putlog(LOG_ERROR, "ftp: Bad response from FTP server for %s %s", request_method(conn),
         request_url(conn));
  return failed_with(conn, "badresponse");
}

int ftp_code_wait(CONNECTION_T* conn, int code1, int code2, std::string* text) {
  std::string reply;
  for (int skipped = 0; skipped <= UNASKED_REPLIES_MAX; skipped++) {
    const int code = reply_read(conn, &reply);
    if (code < 0)
      return -1;
    if (code == code1 || code == code2 || !unasked(code)) {
      if (text != nullptr)
        *text = reply;
      return code;
    }
  }
  return -1;
}

Socket* ftp_transfer_setup(CONNECTION_T* conn, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string command = formatted(format, ap);
  va_end(ap);
  if (conn->server == nullptr || command.size() > COMMAND_MAX || ftp_text_unsafe(command))
    return nullptr;
  if (!passive_mode())
    return active_open(conn, command);
  std::unique_ptr<Socket> data(passive_open(conn));
  if (data == nullptr || !command_send(conn, command) || !transfer_started(conn))
    return nullptr;
  return data.release();
}

long long ftp_transfer(CONNECTION_T* conn, int from, Socket* data, long long length) {
  const bool failed_before = (conn->flags & CONN_FAILED) != 0;
  DataSide side(conn, data);
  long long moved = net_transfer(conn, from, length);
  if (!failed_before && (conn->flags & CONN_FAILED))
    return -1;
  return moved;
}

Filebuf* ftp_transfer_filebuf(CONNECTION_T* conn, int from, Socket* data, long long length) {
  auto* buf = new Filebuf;
  DataSide side(conn, data);
  net_filebuf_read(buf, conn, from, length);
  return buf;
}

int protocol_ftp_read_callback(void* connection, int len, const char* data) {
  auto* conn = static_cast<CONNECTION_T*>(connection);
  if ((conn->flags & CONN_CACHING) && conn->cachemap != nullptr && cache_section != nullptr &&
      cache_section->add(conn->cachemap, data, static_cast<size_t>(len)) < 0 &&
      (conn->flags & CONN_PREFETCH))
    return -1;
  conn->transferred += static_cast<uint64_t>(len);
  if (conn->transfer_limit != TRANSFER_UNLIMITED) {
    if (static_cast<uint64_t>(len) > conn->transfer_limit) {
      conn->transfer_limit = 0;
      conn->flags |= CONN_FAILED;
      return -1;
    }
    conn->transfer_limit -= static_cast<uint64_t>(len);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Parsers

int ftp_reply_code(std::string_view line) {
  int code = 0;
  size_t i = 0;
  for (; i < line.size() && i < 9 && line[i] >= '0' && line[i] <= '9'; i++)
    code = code * 10 + (line[i] - '0');
  return code;
}

bool ftp_reply_last_line(std::string_view line, int code) {
  if (line.size() < 3 || ftp_reply_code(line.substr(0, 3)) != code ||
      line.find_first_not_of("0123456789") < 3)
    return false;
  return line.size() == 3 || line[3] == ' ' || line[3] == '\r' || line[3] == '\n';
}

bool ftp_pasv_parse(std::string_view reply, std::string* address, int* port) {
  const size_t open = reply.find('(');
  if (open == std::string_view::npos)
    return false;
  int values[6];
  size_t pos = open + 1;
  for (int i = 0; i < 6; i++) {
    size_t digits = 0;
    int value = 0;
    while (pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9' && digits < 3) {
      value = value * 10 + (reply[pos++] - '0');
      digits++;
    }
    if (digits == 0 || value > 255)
      return false;
    values[i] = value;
    const char expected = i < 5 ? ',' : ')';
    if (pos >= reply.size() || reply[pos] != expected)
      return false;
    pos++;
  }
  const int number = values[4] * 256 + values[5];
  if (number == 0)
    return false;
  char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", values[0], values[1], values[2], values[3]);
  *address = text;
  *port = number;
  return true;
}

namespace {

// The text of a one-line 213 reply after its code: "213 value".
bool reply_value(std::string_view reply, std::string_view* value) {
  if (reply.size() < 5 || ftp_reply_code(reply) != 213 || reply.substr(0, 4) != "213 ")
    return false;
  std::string_view rest = reply.substr(4);
  const size_t end = rest.find_first_of("\r\n");
  *value = rest.substr(0, end);
  return true;
}

}  // namespace

bool ftp_size_parse(std::string_view reply, uint64_t* size) {
  std::string_view value;
  if (!reply_value(reply, &value) || value.empty() || value.size() > 20 ||
      value.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  errno = 0;
  unsigned long long number = strtoull(std::string(value).c_str(), nullptr, 10);
  if (errno == ERANGE)
    return false;
  *size = number;
  return true;
}

bool ftp_mdtm_parse(std::string_view reply, time_t* when) {
  std::string_view value;
  if (!reply_value(reply, &value) || value.size() < 14 ||
      value.substr(0, 14).find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  std::string digits(value.substr(0, 14));
  struct tm tm {};
  const char* end = strptime(digits.c_str(), "%Y%m%d%H%M%S", &tm);
  if (end == nullptr || *end != '\0')
    return false;
  *when = timegm(&tm);
  return true;
}

std::string ftp_percent_decode(std::string_view text, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool ftp_text_unsafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::vector<std::pair<std::string, std::string>> ftp_form_parse(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  size_t split = std::string_view::npos;
  auto store = [&](size_t end) {
    pairs.emplace_back(ftp_percent_decode(query.substr(start, split - start), true),
                       ftp_percent_decode(query.substr(split + 1, end - split - 1), true));
  };
  for (size_t i = 0; i < query.size(); i++) {
    if (query[i] == '=') {
      split = i;
    } else if (query[i] == '&' && split != std::string_view::npos) {
      store(i);
      start = i + 1;
      split = std::string_view::npos;
    }
  }
  if (split != std::string_view::npos)
    store(query.size());
  return pairs;
}

bool ftp_listing_referer(const char* referer, const char* host, int port) {
  if (referer == nullptr || host == nullptr)
    return false;
  URL* url = url_parse(referer);
  if (url == nullptr)
    return false;
  std::string path = text_or(url->file, "/");
  path.resize(std::min(path.find('?'), path.size()));
  const bool same = strcmp(text_or(url->proto, ""), "ftp") == 0 &&
                    strcasecmp(text_or(url->host, ""), host) == 0 && url->port == port &&
                    !path.empty() && path.back() == '/';
  url_free(url);
  return same;
}
