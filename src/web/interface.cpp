#include "web/interface.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "config/document.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/proto_http.h"
#include "engine/http/templates.h"
#include "engine/net/transfer.h"
#include "policy/cookies.h"
#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/stats.h"
#include "runtime/strings.h"

const char interface_host[] = "kestrune.invalid";

namespace {

constexpr size_t HOST_LENGTH = sizeof interface_host - 1;
// How long a login lasts without a page view.
constexpr time_t LOGIN_LIFETIME = 3600;
// The largest form body read from the client for a page; what the pages
// take is small, and the body is held whole in memory.
constexpr uint64_t FORM_BODY_MAX = 1 << 20;
constexpr size_t SECRET_LENGTH = 32;
// Referer prefixes are formatted into this many bytes.
constexpr size_t REFERER_PREFIX_ROOM = 128;

// ---------------------------------------------------------------------------
// Small helpers

void add(Filebuf* out, const std::string& text) {
  out->Add(text.data(), text.size());
}

std::string escaped(const char* text) {
  char* html = string_to_html(text != nullptr ? text : "", 0);
  std::string out(html);
  free(html);
  return out;
}

const char* text_or(const char* text, const char* fallback) {
  return text != nullptr ? text : fallback;
}

bool equal_nocase(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// The proxy's own host name: the command line's, else the general
// section's (read under its read lock), at most 255 bytes.
std::string proxy_host_name() {
  std::string name = proxyhost[0] != '\0' ? proxyhost
                     : general_section != nullptr ? general_section->hostname_get()
                                                  : "";
  if (name.size() > 255)
    name.resize(255);
  return name;
}

std::string utc_date(time_t when, const char* format) {
  char* text = http_date_format(when, format);
  std::string out(text);
  free(text);
  return out;
}

void header_line_add(HEADER* header, const char* name, const std::string& value) {
  HTTP_HEADER line;
  line.verbatim = 1;
  line.name = name;
  line.value = value;
  header->headers.push_back(line);
}

HEADER* response_new(int code) {
  HEADER* response = header_new();
  response->type = HEADER_TYPE_RESPONSE;
  response->code = code;
  return response;
}

// The log entry of a page the proxy made itself.
void log_own_answer(CONNECTION_T* conn, int status, uint64_t size, const char* mime) {
  LogEntry& log = conn->logentry;
  log.set_cachecode(CACHE_CODE_MISS);
  log.set_peercode(PEER_CODE_DIRECT);
  log.peer = LOG_PEER_SELF;
  log.status = status;
  log.size = size;
  if (mime != nullptr)
    log.mime = mime;
}

// Writes the response header; it is the connection's response while it is
// written, as for every answer of the proxy's own.
void response_send(CONNECTION_T* conn, HEADER* response) {
  HEADER* previous = conn->rheader;
  conn->rheader = response;
  header_send(response, conn, NET_SIDE_CLIENT, HEADER_KIND_RESPONSE);
  conn->rheader = previous;
}

// ---------------------------------------------------------------------------
// The request

// The interface request as the access log shows it.
void request_logged(CONNECTION_T* conn) {
  const HEADER* request = conn->header;
  LogEntry& log = conn->logentry;
  log.method = text_or(request->method, "");
  log.url = text_or(request->url, text_or(request->file, "-"));
  if (request->user_agent != nullptr)
    log.useragent = request->user_agent;
  if (request->referer != nullptr)
    log.http_referer = request->referer;
}

// A request named by the path prefix "/" + interface_host is still in
// origin form when it is handled.
bool prefix_form(const CONNECTION_T* conn) {
  return conn->header->type == HEADER_TYPE_ORIGIN;
}

// The path the pages are chosen by: the path as received, without the
// prefix in the path-prefix form.
const char* page_path_of(const CONNECTION_T* conn) {
  const char* path = text_or(conn->header->file, "/");
  if (!prefix_form(conn))
    return path;
  return strlen(path) >= 1 + HOST_LENGTH ? path + 1 + HOST_LENGTH : "";
}

// A request body the page does not read must not stay on the client
// socket, where it would be read as the next request: a form-sized body is
// read and dropped, a larger one ends the connection. Called before the
// answer's header is written, so that it tells the client the truth about
// the connection.
void unread_body_settle(CONNECTION_T* conn) {
  if ((conn->flags & CONN_DIRECTPOST) == 0)
    return;
  conn->flags &= ~CONN_DIRECTPOST;
  if (conn->content_length > FORM_BODY_MAX || http_transfer_discard(conn, NET_SIDE_CLIENT) != 1)
    conn->keepalive_client = 0;
}

// The form body: read from the client now when it was left there to be
// streamed, else a copy of the buffered one. Empty when there is none or
// it is too large to take (the connection then ends).
std::string form_body(CONNECTION_T* conn) {
  if ((conn->flags & CONN_DIRECTPOST) == 0) {
    const Filebuf* body = conn->postbody;
    if (body == nullptr || body->data == nullptr)
      return "";
    return std::string(body->data, body->size);
  }
  conn->flags &= ~CONN_DIRECTPOST;
  Filebuf* body = http_transfer_filebuf(conn, NET_SIDE_CLIENT, FORM_BODY_MAX);
  if (body == nullptr) {
    putlog(LOG_SECURITY, "web interface form from %s larger than %" PRIu64 " bytes",
           text_or(conn->ip, ""), FORM_BODY_MAX);
    conn->keepalive_client = 0;
    return "";
  }
  std::string text = body->data != nullptr ? std::string(body->data, body->size) : "";
  delete body;
  return text;
}

// Fills args when the referer allows it. Returns the length of the page
// path that names the page: up to the query when the arguments came from
// it, else the whole path, so that a query without an accepted referer
// matches no page.
size_t arguments_read(CONNECTION_T* conn, const char* page_path, CGIMap& args) {
  const size_t whole = strlen(page_path);
  if (!interface_check_referer(conn)) {
    unread_body_settle(conn);
    return whole;
  }
  if (!equal_nocase(conn->header->method, "POST")) {
    unread_body_settle(conn);
    const char* query = strchr(page_path, '?');
    if (query == nullptr)
      return whole;
    std::string text(query + 1);
    args.parse(&text[0]);
    return static_cast<size_t>(query - page_path);
  }
  std::string text = form_body(conn);
  // The pages read the arguments up to the first NUL byte.
  args.parse(&text[0]);
  return whole;
}

// ---------------------------------------------------------------------------
// The login secret and token

std::mutex secret_lock;
std::string secret_value;  // guarded by secret_lock; empty until loaded

std::string secret_random() {
  unsigned char bytes[SECRET_LENGTH];
  ASSERT(RAND_bytes(bytes, sizeof bytes) == 1);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The secret's file, or "" when the configuration document is no file.
std::string secret_path() {
  if (configfile[0] == '\0' || config_names_url(configfile))
    return "";
  return interface_secret_path(configfile);
}

// The process's secret; loaded or made at the first need. The caller
// holds secret_lock.
const std::string& secret_get() {
  if (!secret_value.empty())
    return secret_value;
  const std::string path = secret_path();
  if (path.empty() || !interface_secret_load(path, &secret_value)) {
    putlog(LOG_ERROR, "web interface: no login secret file, logins end with this run");
    secret_value = secret_random();
  }
  return secret_value;
}

std::string secret_current() {
  std::lock_guard<std::mutex> guard(secret_lock);
  return secret_get();
}

std::string hex(const unsigned char* bytes, size_t length) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; i++) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 15];
  }
  return out;
}

// The signature's hex digits over user, password and expiry.
std::string token_mac(const std::string& secret, const std::string& user,
                      const std::string& password, const std::string& expiry) {
  std::string message = user;
  message += '\0';
  message += password;
  message += '\0';
  message += expiry;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT(HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
              &length) != nullptr);
  return hex(mac, length);
}

// ---------------------------------------------------------------------------
// The login

// The first "Cookie" line of the request (name exactly so), or null.
const HTTP_HEADER* cookie_line(const HEADER* request) {
  for (const HTTP_HEADER& line : request->headers)
    if (line.name == "Cookie")
      return &line;
  return nullptr;
}

// The value of the cookie's first pair named exactly "login", or null.
const std::string* login_pair_value(const CookieHeader& cookie) {
  for (const auto& pair : cookie.pairs)
    if (pair.first == "login")
      return &pair.second;
  return nullptr;
}

bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Sends the cookie with a fresh token for another hour. The login pair goes
// first: a browser takes a Set-Cookie line's first pair as the cookie and
// the rest as its attributes.
void login_cookie_set(CONNECTION_T* conn, CookieHeader cookie, HEADER* response) {
  const time_t now = time(nullptr);
  const time_t expiry = now + LOGIN_LIFETIME;
  const std::string token = interface_login_token(secret_current(), conn->interface_username,
                                                  conn->interface_password, expiry);
  auto& pairs = cookie.pairs;
  pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                             [](const auto& pair) { return pair.first == "login"; }),
              pairs.end());
  pairs.insert(pairs.begin(), {"login", token});
  cookie.path = "/";
  gmtime_r(&expiry, &cookie.expires);
  cookie.hasexpires = true;
  bool http_only = false;
  for (const std::string& flag : cookie.flags)
    http_only = http_only || strcasecmp(flag.c_str(), "HttpOnly") == 0;
  if (!http_only)
    cookie.flags.push_back("HttpOnly");
  header_line_add(response, "Set-Cookie", cookie.Build());
}

void login_form_add(CONNECTION_T* conn, Filebuf* page) {
  add(page, "<table class=\"bigdialog\">\n<form action=\"" +
                escaped(text_or(conn->header->file, "/")) + "\" method=\"POST\">\n");
  add(page,
      "<tr><td class=\"dialoghead\" colspan=\"2\" align=\"center\">Web interface login</td></tr>\n"
      "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>\n"
      "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\">"
      "</td></tr>\n"
      "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
      "</form>\n</table>\n");
}

// ---------------------------------------------------------------------------
// The page frame and the menu

struct PageRow {
  const char* path;
  InterfacePage page;
};

const PageRow pages[] = {
    {"/connections", interface_page_connections},
    {"/dnscache", interface_page_dnscache},
    {"/headers", interface_page_headers},
    {"/config", interface_page_config},
    {"/save", interface_page_save},
    {"/load", interface_page_load},
    {"/log", interface_page_log},
    {"/cache", interface_page_cache},
    {"/pool", interface_page_pool},
    {"/prefetch", interface_page_prefetch},
    {"/stats", interface_page_stats},
    {"/urlbl", interface_page_urlbl},
    {nullptr, nullptr},
};

struct MenuLink {
  const char* target;
  const char* text;
};

// Three rows of four. The targets are relative, so that they resolve under
// the path prefix as well as at the interface host's root.
const MenuLink menu[3][4] = {
    {{"connections", "Active connections"}, {"stats", "Statistics"},
     {"dnscache", "DNS cache"}, {"headers", "Show headers"}},
    {{"cache", "View cache entries"}, {"pool", "Connection pool"},
     {"prefetch", "Prefetch queue"}, {"urlbl", "URL blacklist"}},
    {{"config", "Config"}, {"log", "View log entries"},
     {"save", "Save settings"}, {"load", "Load settings"}},
};

const char SPACER_ROW[] = "<tr><td>&nbsp;</td></tr>\n";

void frame_open(CONNECTION_T* conn, Filebuf* page) {
  add(page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
  add(page, "<html><head>\n");
  page->Addf("<title>Kestrune %s web interface for %s</title></head>\n", PRODUCT_VERSION,
             escaped(proxy_host_name().c_str()).c_str());
  add(page, "<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n");
  if (template_section != nullptr) {
    template_section->insert(conn, page, "tooltip");
    template_section->insert(conn, page, "interfacehead");
  }
  add(page, "<table width=\"100%\" cellspacing=\"0\" border=\"0\"><tr><td align=\"center\">\n");
}

void frame_close(Filebuf* page) {
  add(page, "</td></tr></table></body></html>\n");
}

void menu_add(Filebuf* page) {
  add(page, "<table width=\"100%\" cellspacing=\"0\" border=\"0\">\n");
  add(page, SPACER_ROW);
  add(page, "<tr><td class=\"topmenu\" align=\"center\">Top Menu</td></tr>\n");
  add(page, "<tr><td align=\"center\"><table class=\"menu\">\n");
  for (const auto& row : menu) {
    add(page, "<tr>");
    for (const MenuLink& link : row)
      page->Addf("<td align=\"center\"><a href=\"%s\">%s</a></td>", link.target, link.text);
    add(page, "</tr>\n");
  }
  add(page, "</table></td></tr>\n");
  add(page, SPACER_ROW);
  add(page, "<tr><td align=\"center\">\n");
}

void menu_close(Filebuf* page) {
  add(page, "</td></tr></table>\n");
}

// Every row whose path equals the page name appends its page.
void pages_add(Filebuf* page, const std::string& name, CGIMap& args, CONNECTION_T* conn) {
  for (const PageRow* row = pages; row->path != nullptr; row++)
    if (strcasecmp(row->path, name.c_str()) == 0)
      row->page(page, args, conn);
}

// The statistics of the connection's access rule, for any client the rule
// matches.
void userstats_add(CONNECTION_T* conn, Filebuf* page) {
  if (conn->stats == nullptr)
    return;
  add(page, "<table width=\"100%\" cellspacing=\"0\" border=\"0\">\n");
  conn->stats->Display(page);
  add(page, "</table>\n");
}

// ---------------------------------------------------------------------------
// The dispatch steps; each sends a complete answer.

// A template the client named that does not exist gets "unknown".
void template_answer(CONNECTION_T* conn, const char* name, int status) {
  unread_body_settle(conn);
  if (template_section == nullptr)
    return;
  template_section->answer(name, conn, status);
}

void root_redirect(CONNECTION_T* conn, HEADER* response) {
  unread_body_settle(conn);
  response->code = 302;
  response->location = xstrdup((std::string("/") + interface_host + "/").c_str());
  response->flags |= HEADER_FLAG_LENGTH;
  response->content_length = 0;
  log_own_answer(conn, 302, 0, nullptr);
  response_send(conn, response);
}

// The export reads or drains the body itself: a login may come in it.
void export_answer(CONNECTION_T* conn, HEADER* response) {
  // The export has no length: its end is the connection's.
  conn->keepalive_client = 0;
  log_own_answer(conn, 200, 0, "text/xml");
  interface_send_xml(conn, response);
  conn->logentry.status = response->code;
}

void html_answer(CONNECTION_T* conn, HEADER* response) {
  header_line_add(response, "Date", utc_date(time(nullptr), HTTP_DATE_FORMAT));
  response->content_type = xstrdup("text/html");

  const char* page_path = page_path_of(conn);
  CGIMap args;
  const std::string name(page_path, arguments_read(conn, page_path, args));

  Filebuf page;
  frame_open(conn, &page);
  if (equal_nocase(conn->header->file, "/userstats")) {
    userstats_add(conn, &page);
  } else if (interface_login(conn, args, response, &page)) {
    menu_add(&page);
    pages_add(&page, name, args, conn);
    menu_close(&page);
  }
  frame_close(&page);

  response->flags |= HEADER_FLAG_LENGTH;
  response->content_length = page.size;
  log_own_answer(conn, response->code, page.size, "text/html");
  response_send(conn, response);
  http_send_body(conn, &page);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string interface_secret_path(const std::string& document) {
  return document + ".secret";
}

bool interface_secret_load(const std::string& path, std::string* secret) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    char bytes[SECRET_LENGTH + 1];
    ssize_t n;
    do
      n = read(fd, bytes, sizeof bytes);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n != static_cast<ssize_t>(SECRET_LENGTH)) {
      putlog(LOG_ERROR, "web interface: login secret %s is not %zu bytes long", path.c_str(),
             SECRET_LENGTH);
      return false;
    }
    secret->assign(bytes, SECRET_LENGTH);
    return true;
  }
  if (errno != ENOENT) {
    putlog(LOG_ERROR, "web interface: cannot read login secret %s: %s", path.c_str(),
           strerror(errno));
    return false;
  }
  // Made once, readable by the proxy alone: whoever holds it can make
  // login cookies.
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    putlog(LOG_ERROR, "web interface: cannot create login secret %s: %s", path.c_str(),
           strerror(errno));
    return false;
  }
  const std::string made = secret_random();
  const bool written = write_all(out, made) && fsync(out) == 0;
  close(out);
  if (!written) {
    putlog(LOG_ERROR, "web interface: cannot write login secret %s", path.c_str());
    unlink(path.c_str());
    return false;
  }
  *secret = made;
  return true;
}

std::string interface_login_token(const std::string& secret, const std::string& user,
                                  const std::string& password, time_t expiry) {
  const std::string when = std::to_string(static_cast<long long>(expiry));
  return when + "." + token_mac(secret, user, password, when);
}

bool interface_login_token_valid(const std::string& secret, const std::string& user,
                                 const std::string& password, const std::string& token,
                                 time_t now) {
  const size_t dot = token.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 19)
    return false;
  const std::string when = token.substr(0, dot);
  if (when.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long long expiry = strtoll(when.c_str(), nullptr, 10);
  if (expiry <= static_cast<long long>(now))
    return false;
  return same_text(token.substr(dot + 1), token_mac(secret, user, password, when));
}

bool interface_request(CONNECTION_T* conn) {
  HEADER* request = conn->header;
  if (request == nullptr)
    return false;
  if (request->type == HEADER_TYPE_ORIGIN) {
    const char* path = text_or(request->file, "");
    if (path[0] == '/' && strncasecmp(path + 1, interface_host, HOST_LENGTH) == 0)
      return true;
    if (!equal_nocase(request->host_header, interface_host))
      return false;
    // Named by its Host header: from here on it is handled as a request
    // that named the interface host in its URL.
    free(request->host);
    request->host = xstrdup(interface_host);
    request->type = HEADER_TYPE_ABSOLUTE;
    header_complete(request);
    return true;
  }
  return equal_nocase(request->host, interface_host);
}

void interface_handle_request(CONNECTION_T* conn) {
  request_logged(conn);
  const char* path = text_or(conn->header->file, "/");
  const char* page_path = page_path_of(conn);
  if (strncasecmp(page_path, "/template/", 10) == 0) {
    template_answer(conn, page_path + 10, 200);
  } else if (!equal_nocase(path, "/userstats") && (conn->access & ACCESS_INTERFACE) == 0) {
    template_answer(conn, "noaccess", 403);
  } else {
    HEADER* response = response_new(200);
    if (prefix_form(conn) && page_path[0] != '/')
      root_redirect(conn, response);
    else if (strcasecmp(page_path, "/xml") == 0)
      export_answer(conn, response);
    else
      html_answer(conn, response);
    http_header_free(response);
  }
  log_records_write(conn);
}

bool interface_check_referer(CONNECTION_T* conn) {
  const char* referer = conn->header->referer;
  if (referer == nullptr) {
    putlog(LOG_SECURITY, "web interface request without referer");
    return false;
  }
  const std::string hosts[] = {interface_host, proxy_host_name()};
  for (const std::string& host : hosts) {
    char prefix[REFERER_PREFIX_ROOM];
    snprintf(prefix, sizeof prefix, "http://%s", host.c_str());
    const size_t length = strlen(prefix);
    if (strncasecmp(referer, prefix, length) == 0 &&
        (referer[length] == ':' || referer[length] == '/'))
      return true;
  }
  putlog(LOG_SECURITY, "web interface request from invalid referer (%s)", referer);
  return false;
}

bool interface_login(CONNECTION_T* conn, CGIMap& args, HEADER* response, Filebuf* page) {
  const std::string& user = conn->interface_username;
  const std::string& password = conn->interface_password;
  if (user.empty() || password.empty())
    return true;
  const HTTP_HEADER* line = cookie_line(conn->header);
  if (line != nullptr) {
    CookieHeader cookie(line->value);
    const std::string* token = login_pair_value(cookie);
    if (token != nullptr &&
        interface_login_token_valid(secret_current(), user, password, *token, time(nullptr))) {
      login_cookie_set(conn, cookie, response);
      return true;
    }
  }
  auto given_user = args.find("username");
  auto given_password = args.find("password");
  if (given_user != args.end() && given_password != args.end() &&
      same_text(given_user->second, user) && same_text(given_password->second, password)) {
    login_cookie_set(conn, CookieHeader(), response);
    return true;
  }
  login_form_add(conn, page);
  return false;
}

int interface_stylesheet(CONNECTION_T* conn, Filebuf* out) {
  return template_section != nullptr ? template_section->insert(conn, out, "interface.css") : 0;
}

void interface_send_response(CONNECTION_T* conn, Filebuf* page) {
  if (conn->client == nullptr || (conn->flags & CONN_NOCLIENT))
    return;
  HEADER* response = response_new(200);
  response->flags |= HEADER_FLAG_LENGTH;
  response->content_length = page->size;
  response->content_type = xstrdup("text/html");
  response->cache_control = xstrdup("no-cache");
  // The page may stand for a server's answer (a listing, a cookie page):
  // who answered stays as the caller recorded it. Otherwise it is the
  // proxy's own.
  LogEntry& log = conn->logentry;
  if (log.cache_code == 0)
    log.set_cachecode(CACHE_CODE_MISS);
  if (log.peer_code == 0) {
    log.set_peercode(PEER_CODE_DIRECT);
    log.peer = LOG_PEER_SELF;
  }
  log.status = 200;
  log.size = page->size;
  log.mime = "text/html";
  response_send(conn, response);
  http_header_free(response);
  http_send_body(conn, page);
}

int xatoi(const std::string& text) {
  if (text.empty())
    return -1;
  const long value = strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
}
