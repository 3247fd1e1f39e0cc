// The status pages of the web interface: the transferring workers and the
// client pool, the DNS cache, the administrator's own request headers, the
// log ring (which the page may also resize and clear), the server pool and
// the global statistics. Each page reads a structure that another part of
// the system owns, under that structure's own lock, and changes nothing but
// the log ring.
#include "web/interface.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <list>
#include <mutex>
#include <string>

#include "engine/core/connection.h"
#include "engine/core/threads.h"
#include "engine/http/header.h"
#include "engine/net/clientpool.h"
#include "engine/net/serverpool.h"
#include "runtime/compat.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/regexp.h"
#include "runtime/strings.h"

namespace {

// The HTML-safe form of text; an absent text is `absent`, as it stands.
std::string escaped(const char* text, int flags = 0, int linelength = 0,
                    const char* absent = "") {
  if (text == nullptr)
    return absent;
  char* html = string_to_html(text, flags, linelength);
  std::string result(html);
  free(html);
  return result;
}

// The line length for the escaping that breaks long words, read before a
// page takes a lock of its own: the general section's read lock must never
// be waited for under the thread table's mutex or the log ring's lock,
// since a writer of that section may log, and logging takes both.
int line_length() {
  return html_linelength_get != nullptr ? html_linelength_get() : 0;
}

const char kSpacerRow[] = "<tr><td>&nbsp;</td></tr>\n";

// A full-width table without spacing or border that stacks a page's parts
// in rows of their own, each centred.
const char kLayoutOpen[] = "<table width=\"100%\" cellspacing=\"0\" border=\"0\">\n";
const char kLayoutClose[] = "</table>\n";
const char kLayoutRowOpen[] = "<tr><td align=\"center\">\n";
const char kLayoutRowClose[] = "</td></tr>\n";

void add(Filebuf* out, const char* text) { out->Add(text, strlen(text)); }
void add(Filebuf* out, const std::string& text) { out->Add(text.data(), text.size()); }

// One row of a list, its cells already escaped. Cells go in with Add, never
// through a format: a URL, a header line or a log line may be far longer
// than one formatted piece may be, and a cut would leave the row open.
void list_row(Filebuf* out, const char* row_class, std::initializer_list<std::string> cells) {
  out->Addf("<tr class=\"%s\">", row_class);
  for (const std::string& cell : cells) {
    add(out, "<td>");
    add(out, cell);
    add(out, "</td>");
  }
  add(out, "</tr>\n");
}

// ---------------------------------------------------------------------------
// Connections

bool transferring(const thread_t& slot) {
  return slot.state == THREAD_BUSY || slot.state == THREAD_PREFETCH;
}

// One row per worker that is serving a request or prefetching. Nothing may
// log while threadlistlock is held (logging looks the caller's client id up
// under it), so the escaping's line length is read before.
void transferring_rows(Filebuf* out) {
  int linelength = line_length();
  RowClass row;
  MutexGuard guard(threadlistlock);
  for (int i = 0; i < MAXTHREADS; i++) {
    const thread_t& slot = threads[i];
    if (!transferring(slot))
      continue;
    list_row(out, row.next(),
             {std::to_string(slot.clientid), escaped(slot.ip), std::to_string(slot.requests),
              escaped(slot.method, 0, 0, "NONE"),
              escaped(slot.url, HTML_BREAK_NEWLINE, linelength, "NONE")});
  }
}

// ---------------------------------------------------------------------------
// DNS cache

void dnscache_rows(Filebuf* out, const HASH_TABLE* cache) {
  time_t now = time(nullptr);
  RowClass row;
  for (int bucket = 0; bucket < cache->size; bucket++) {
    for (const HASH_NODE* node = cache->buckets[bucket]; node != nullptr; node = node->next) {
      list_row(out, row.next(),
               {escaped(node->key), escaped(static_cast<const char*>(node->data)),
                std::to_string(static_cast<long long>(now - node->time))});
    }
  }
}

// ---------------------------------------------------------------------------
// Headers

// One table of header lines; `row` goes on across the tables of the page.
void header_table(Filebuf* out, const char* title, const std::list<HTTP_HEADER>* lines,
                  RowClass& row) {
  add(out, kLayoutRowOpen);
  out->Addf(
      "<table class=\"list\">\n"
      "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">%s</td></tr>\n"
      "<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n",
      title);
  if (lines != nullptr) {
    for (const HTTP_HEADER& line : *lines)
      list_row(out, row.next(), {escaped(line.name.c_str()), escaped(line.value.c_str())});
  }
  add(out, "</table>\n");
  add(out, kLayoutRowClose);
}

// ---------------------------------------------------------------------------
// Log

struct LogArguments {
  std::string pattern;
  bool clear;
  bool resize;
  int size;
};

LogArguments log_arguments(CGIMap& args) {
  LogArguments parsed;
  parsed.pattern = args["pattern"];
  parsed.clear = args["clear"] == "on";
  const std::string& size = args["size"];
  parsed.resize = !size.empty();
  // xatoi gives 0 for a text without digits: such a size empties the ring.
  parsed.size = parsed.resize ? xatoi(size) : 0;
  return parsed;
}

void log_form(Filebuf* out, const std::string& pattern, int size) {
  add(out,
      "<form action=\"log\" method=\"POST\">\n"
      "<table class=\"bigdialog\">\n"
      "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Regular expression match"
      "</td></tr>\n"
      "<tr><td colspan=\"2\"><input type=\"text\" name=\"pattern\" size=\"80\" value=\"");
  add(out, escaped(pattern.c_str()));
  out->Addf(
      "\"></td></tr>\n"
      "<tr><td>Log buffer size: <input type=\"text\" name=\"size\" size=\"10\" value=\"%d\"></td>"
      "<td>Clear: <input type=\"checkbox\" name=\"clear\"></td></tr>\n"
      "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\">"
      "<input type=\"submit\" value=\"Submit\"></td></tr>\n"
      "</table>\n"
      "</form>\n",
      size);
}

// The ring's lines from the newest to the oldest, those the pattern does not
// match left out.
void log_rows(Filebuf* out, const LOGBUFFER* ring, const RulePattern& pattern, int linelength) {
  RowClass row;
  for (const LOGBUFFER_LIST* line = ring->newest; line != nullptr; line = line->older) {
    if (!pattern.passes(line->text))
      continue;
    list_row(out, row.next(), {escaped(line->text, HTML_BREAK_NEWLINE, linelength)});
  }
}

// ---------------------------------------------------------------------------
// Pool

void pool_rows(Filebuf* out, const std::list<serverpool_t*>& pool) {
  time_t now = time(nullptr);
  RowClass row;
  for (const serverpool_t* entry : pool) {
    // A clock set back must not turn a fresh entry's age into four billion.
    unsigned long long age =
        now > entry->added ? static_cast<unsigned long long>(now - entry->added) : 0;
    list_row(out, row.next(),
             {escaped(entry->proto), escaped(entry->host), std::to_string(entry->port),
              escaped(entry->user, 0, 0, "(none)"), std::to_string(age)});
  }
}

}  // namespace

void interface_page_connections(Filebuf* out, CGIMap&, CONNECTION_T*) {
  add(out, kLayoutOpen);
  add(out, kLayoutRowOpen);
  add(out,
      "<table class=\"list\">\n"
      "<tr class=\"listhead\"><td colspan=\"5\" align=\"center\"><b>Transferring</b></td></tr>\n"
      "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td>"
      "<td>URL</td></tr>\n");
  transferring_rows(out);
  add(out, "</table>\n");
  add(out, kLayoutRowClose);
  add(out, kSpacerRow);
  // The client pool's mutex comes after threadlistlock has been released:
  // the pool takes threadlistlock inside its own mutex, never the other way.
  add(out, kLayoutRowOpen);
  if (global.clientpool != nullptr)
    global.clientpool->show_connections(out);
  add(out, kLayoutRowClose);
  add(out, kLayoutClose);
}

void interface_page_dnscache(Filebuf* out, CGIMap&, CONNECTION_T*) {
  // Look-ups wait for the page: the cache is walked under dnslock.
  MutexGuard guard(global.dnslock);
  add(out,
      "<table class=\"list\">\n"
      "<tr class=\"listhead\"><td>Hostname</td><td>IP address</td><td>Age</td></tr>\n");
  if (global.dnscache != nullptr)
    dnscache_rows(out, global.dnscache);
  add(out, "</table>\n");
}

void interface_page_headers(Filebuf* out, CGIMap&, CONNECTION_T* conn) {
  const HEADER* header = conn != nullptr ? conn->header : nullptr;
  RowClass row;
  add(out, kLayoutOpen);
  header_table(out, "Unfiltered", header != nullptr ? &header->headers : nullptr, row);
  add(out, kSpacerRow);
  header_table(out, "Filtered", header != nullptr ? &header->filtered : nullptr, row);
  add(out, kLayoutClose);
}

void interface_page_log(Filebuf* out, CGIMap& args, CONNECTION_T*) {
  LOGBUFFER* ring = global.logbuffer;
  LogArguments parsed = log_arguments(args);
  // Both take the ring's write lock themselves, before the page reads.
  if (parsed.clear)
    logbuffer_clear(ring);
  if (parsed.resize)
    logbuffer_resize(ring, parsed.size);

  int linelength = line_length();
  {
    LogRingReadLock guard(ring);
    log_form(out, parsed.pattern, ring->size);
    add(out, "<table class=\"list\" width=\"100%\">\n");
  }
  // Compiled outside the lock: a pattern that does not compile is logged,
  // and logging writes into the ring.
  RulePattern pattern(parsed.pattern);
  {
    LogRingReadLock guard(ring);
    log_rows(out, ring, pattern, linelength);
    add(out, "</table>\n");
  }
}

void interface_page_pool(Filebuf* out, CGIMap&, CONNECTION_T*) {
  add(out,
      "<table class=\"list\">\n"
      "<tr class=\"listhead\"><td>Protocol</td><td>Host</td><td>Port</td><td>Username</td>"
      "<td>Age</td></tr>\n");
  if (global.serverpool != nullptr) {
    // Pool use waits for the page; the password is never read.
    std::lock_guard<AdaptiveMutex> guard(global.serverpool->mutex);
    pool_rows(out, global.serverpool->pool);
  }
  add(out, "</table>\n");
}

void interface_page_stats(Filebuf* out, CGIMap&, CONNECTION_T*) {
  // Each group is a row of its own holding a centred table.
  add(out, kLayoutOpen);
  global.stats.Display(out);
  add(out, kLayoutClose);
}
