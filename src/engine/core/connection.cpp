/*
 * Creates and destroys the record of a client connection, clears what one request leaves in it,
 * and turns the URL command "bypass" into flag bits. Closing runs from net_close, which deletes
 * the client socket object, into connection_free, which releases the strings, the statistics
 * reference and the record. bypass_check looks the command up and lets bypass_apply fold its
 * letters into conn->bypass, where they stay until connection_request_reset zeroes them.
 */
#include "engine/core/connection.h"

#include <cstdlib>
#include <strings.h>

#include "engine/http/header.h"
#include "engine/net/socket.h"
#include "runtime/log.h"
#include "runtime/perflog.h"
#include "runtime/stats.h"

namespace {

struct BypassLetter {
  char letter;
  unsigned bit;
};

// The letters the URL command "bypass" understands. The limits and the URL
// blacklist have no letter: only an access rule can let a client past them.
constexpr BypassLetter BYPASS_LETTERS[] = {
    {'a', BYPASS_ANTIVIRUS}, {'c', BYPASS_COOKIE},     {'d', BYPASS_DNSBL},
    {'e', BYPASS_EXTERNAL},  {'f', BYPASS_URLFILTER},  {'h', BYPASS_HEADER},
    {'i', BYPASS_LETTER_I},  {'k', BYPASS_KEYWORD},    {'m', BYPASS_MIME},
    {'p', BYPASS_FORWARD},   {'r', BYPASS_REDIRECT},   {'w', BYPASS_LETTER_W},
};

unsigned bypass_bit(char letter) {
  for (const BypassLetter& entry : BYPASS_LETTERS)
    if (entry.letter == letter)
      return entry.bit;
  // An unknown letter yields no bits, so bypass_apply neither sets nor clears anything for it.
  return 0;
}

// The list ends at a null pointer and may itself be null; the first name that matches, ignoring
// case, wins.
const url_command_t* command_find(url_command_t* const* list, const char* name) {
  for (; list != nullptr && *list != nullptr; list++)
    if ((*list)->name != nullptr && strcasecmp((*list)->name, name) == 0)
      return *list;
  return nullptr;
}

// Nulling the pointer makes a second drop harmless. The strings must come from malloc or its kin.
void string_drop(char*& s) {
  free(s);
  s = nullptr;
}

// The statistics sit on the floor below and count into a connection's own
// set through this view, handed down when the program starts.
const bool stats_view_installed = (stats_set_connection_view(
    [](CONNECTION_T* conn) { return conn->stats; },
    [](CONNECTION_T* conn) { return static_cast<const char*>(conn->ip); }), true);

}  // namespace

CONNECTION_T* connection_new() {
  // Value-initialised: every number, flag set and pointer starts at zero.
  auto* conn = new CONNECTION_T();
  conn->transfer_limit = TRANSFER_UNLIMITED;
  conn->upload_limit = TRANSFER_UNLIMITED;
  conn->proxy_type = PROXY_TYPE_DIRECT;
  return conn;
}

// Leaves conn->client alone: a caller that owns a socket deletes it first, as net_close does.
void connection_free(CONNECTION_T* conn) {
  if (conn == nullptr)
    return;
  for (char** owned : {&conn->ip, &conn->interface, &conn->user, &conn->proxy_host,
                       &conn->proxy_username, &conn->proxy_password, &conn->proxy_domain,
                       &conn->proxy_authorization})
    string_drop(*owned);
  stats_unref(conn->stats);
  delete conn;
}

void net_close(CONNECTION_T* conn) {
  performance_log.set_connections_closed(1);
  if (conn == nullptr)
    return;
  putlog(LOG_NETWORK, "%s disconnected after making %d requests",
         conn->ip != nullptr ? conn->ip : "", conn->requests);
  delete conn->client;
  conn->client = nullptr;
  connection_free(conn);
}

// Letters add bits until a '-' and again after a '+': from 0, "ak-a" sets a and k, then clears a,
// leaving BYPASS_KEYWORD. Null options set every bit, while an empty text returns the bits
// unchanged.
unsigned bypass_apply(unsigned bits, const char* options) {
  if (options == nullptr)
    return 0xffffffffu;
  bool set = true;
  for (const char* p = options; *p != '\0'; p++) {
    if (*p == '+' || *p == '-') {
      set = *p == '+';
      continue;
    }
    unsigned bit = bypass_bit(*p);
    bits = set ? bits | bit : bits & ~bit;
  }
  return bits;
}

void bypass_check(CONNECTION_T* conn) {
  // Without this access right the command is ignored and the bits stay as they were.
  if ((conn->access & ACCESS_BYPASS) == 0)
    return;
  const url_command_t* command = command_find(conn->url_command, "bypass");
  if (command != nullptr)
    conn->bypass = bypass_apply(conn->bypass, command->options);
}

// The address, interface and proxy_host survive, as they are freed only with the connection.
void connection_request_reset(CONNECTION_T* conn) {
  conn->bypass = 0;
  for (char** owned : {&conn->proxy_username, &conn->proxy_password, &conn->proxy_domain,
                       &conn->proxy_authorization, &conn->user})
    string_drop(*owned);
}

// Never null, so callers can compare it directly; the text still belongs to the header and must
// not outlive it.
const char* request_host(const CONNECTION_T* conn) {
  const HEADER* request = conn->header;
  return request != nullptr && request->host != nullptr ? request->host : "";
}

const char* request_path(const CONNECTION_T* conn) {
  const HEADER* request = conn->header;
  return request != nullptr && request->file != nullptr ? request->file : "";
}

bool request_is_connect(const CONNECTION_T* conn) {
  return conn->header != nullptr && conn->header->type == HEADER_TYPE_CONNECT;
}
