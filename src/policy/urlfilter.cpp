/*
 * Decides whether a request may go on by testing it against an allow list and a deny list, and
 * answers a blocked one with a template page. The stage-0 processor calls check_and_block, which
 * takes the read lock, runs check and acts on the rule it gets back; check_show takes the same
 * path but only reports the rule. One FilterRequest carries host, path and resolved address
 * through both list scans, so a found address is looked up once per check. Rules are rebuilt by
 * update and point at their configuration entries, so a returned rule may be used only while the
 * lock is held.
 */
#include "policy/urlfilter.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <utility>

#include "config/processors.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/headerwriter.h"
#include "engine/http/proto_http.h"
#include "engine/http/templates.h"
#include "engine/net/network.h"
#include "engine/net/transfer.h"
#include "runtime/accesslog.h"
#include "runtime/compat.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/regexp.h"
#include "web/interface.h"

// While this is null, filter_reqcheck lets each request go on.
FilterSection* filter_section = nullptr;

namespace {

// Positions of the section's options and subsections, as the definition
// document numbers them.
constexpr size_t OPT_ENABLED = 0;
constexpr size_t OPT_POLICY = 1;
constexpr size_t OPT_TEMPLATE = 2;
constexpr size_t SUB_ALLOW = 0;
constexpr size_t SUB_DENY = 1;

constexpr char DEFAULT_TEMPLATE[] = "blocked";
constexpr char FILTER_TEXT[] = "URL Filter";
constexpr char LOG_FILTER_NAME[] = "url-filter";

// An escaped copy of a text for a page; text from the request must never
// become markup in the client's browser.
std::string html(const char* text, int flags = 0) {
  // The escaped text is a heap buffer owned here: it is copied into the string, then released with
  // free.
  char* escaped = string_to_html(text, flags);
  std::string out(escaped);
  free(escaped);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// ServerAddress

bool ServerAddress::resolve() {
  // Only success is remembered, so a host that fails costs a new look-up for each rule that gets
  // as far as its address test.
  if (found_)
    return true;
  HOSTENT* answer = net_dns(host_);
  if (answer == nullptr)
    return false;
  uint32_t first;
  memcpy(&first, answer->addr, sizeof first);
  hostent_free(answer);
  number_ = ntohl(first);
  found_ = true;
  return true;
}

// The address keeps the host's bare pointer, not a copy, so the text behind request_host must stay
// in place as long as this object is used.
FilterRequest::FilterRequest(const CONNECTION_T* conn_)
    : conn(conn_), host(request_host(conn_)), path(request_path(conn_)), address(host.data()) {}

// ---------------------------------------------------------------------------
// Filter

Filter::Filter(const Item& entry)
    : enabled(entry.fields.at(ENABLED).value),
      comment(entry.fields.at(COMMENT).text),
      profiles(entry.fields.at(PROFILES).list),
      host(entry.fields.at(HOST).text),
      path(entry.fields.at(PATH).text),
      server_addresses(entry.fields.at(SERVER_ADDRESSES).text),
      template_name(entry.fields.at(TEMPLATE).text),
      item(&entry) {}

bool Filter::address_matches(const CONNECTION_T* conn, ServerAddress& address,
                             bool allow_rule) const {
  // A rule without ranges does not restrict the address, and an offline connection must not cause
  // a look-up; both pass before resolve is called.
  if (server_addresses.empty() || (conn->flags & CONN_OFFLINE) != 0)
    return true;
  // A host that cannot be resolved meets a deny rule's test, so that it
  // cannot slip past a block by its name alone; an allow rule's test it
  // does not meet, or an unresolvable name would be let through.
  if (!address.resolve())
    return !allow_rule;
  // The ranges are tested by number: the answer is already a number, and
  // writing it out as text for each range to read back would cost more
  // than the whole test.
  const unsigned number = address.number();
  for (const IpRange& range : server_addresses)
    if (range.from <= number && number <= range.to)
      return true;
  return false;
}

namespace {

// No pattern to test, or it matches the text.
bool pattern_passes(const RulePattern& pattern, std::string_view text) {
  return !pattern.present() || pattern.matches(text.data(), text.size());
}

}  // namespace

bool Filter::matches(FilterRequest& request, bool allow_rule) const {
  // The address test stands last because it may wait for a name look-up; a rule that is disabled
  // or fails on profile, host or path never gets there.
  return enabled != 0 && profile_find(request.conn->profiles, profiles) &&
         pattern_passes(host, request.host) && pattern_passes(path, request.path) &&
         address_matches(request.conn, request.address, allow_rule);
}

// ---------------------------------------------------------------------------
// FilterSection

FilterSection::FilterSection()
    : Section("url-filtering", RWLOCK_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      policy(&globals.at(OPT_POLICY).value),
      template_name(&globals.at(OPT_TEMPLATE).text) {
  processors.Add(filter_reqcheck, STAGE_REQCHECK);
}

FilterSection::~FilterSection() {
  processors.Remove(filter_reqcheck);
  if (filter_section == this)
    filter_section = nullptr;
}

// Both lists are built aside and swapped in only when complete, so a failure in the deny list
// cannot leave a new allow list beside an old deny list.
void FilterSection::update() {
  std::list<Filter> allow;
  std::list<Filter> deny;
  try {
    for (const Item& entry : subsections.at(SUB_ALLOW).items)
      allow.emplace_back(entry);
    for (const Item& entry : subsections.at(SUB_DENY).items)
      deny.emplace_back(entry);
  } catch (const ConfigError&) {
    // The old rules may point at entries that are gone: none stay.
    allow_list.clear();
    deny_list.clear();
    throw;
  }
  allow_list.swap(allow);
  deny_list.swap(deny);
}

// The first match in list order wins, so the order of entries decides whose template is used.
const Filter* FilterSection::scan(const std::list<Filter>& list, FilterRequest& request,
                                  bool allow) const {
  for (const Filter& rule : list)
    if (rule.matches(request, allow))
      return &rule;
  return nullptr;
}

const Filter* FilterSection::check(CONNECTION_T* conn) const {
  if (*enabled == 0 || (conn->bypass & BYPASS_URLFILTER) != 0)
    return nullptr;
  FilterRequest request(conn);
  // Under policy 0 a request passes unless a deny rule matches, and an allow rule then overrides
  // that. A host that cannot be resolved can meet a deny rule's ranges but not an allow rule's, so
  // it stays blocked unless an allow rule without ranges matches.
  if (*policy == 0) {
    const Filter* denied = scan(deny_list, request, false);
    if (denied == nullptr || scan(allow_list, request, true) != nullptr)
      return nullptr;
    return denied;
  }
  // Under any other policy an allow rule must match first, else the default rule blocks; a deny
  // rule can still block what was allowed.
  if (scan(allow_list, request, true) == nullptr)
    return &default_rule;
  return scan(deny_list, request, false);
}

int FilterSection::check_and_block(CONNECTION_T* conn) const {
  // The guard lasts until the return because rule points into the lists, which update replaces
  // under the write lock.
  SectionReadGuard guard(*this);
  const Filter* rule = check(conn);
  if (rule == nullptr)
    return 0;
  putlog(LOG_URLFILTER, "blocked: %s%s", request_host(conn), request_path(conn));
  conn->variables["FILTER"] = FILTER_TEXT;
  // The rule's own template goes first, then the section's, then "blocked". The last choice is a
  // temporary string, so the whole expression yields a temporary, which this reference keeps alive
  // to the end of the function.
  const std::string& name = !rule->template_name.empty() ? rule->template_name
                            : !template_name->empty()    ? *template_name
                                                         : std::string(DEFAULT_TEMPLATE);
  if (template_section != nullptr)
    template_section->answer(name.c_str(), conn, request_is_connect(conn) ? 404 : 200);
  conn->logentry.filter_name = LOG_FILTER_NAME;
  conn->logentry.filtering_reason = "-";
  return 1;
}

int FilterSection::check_show(CONNECTION_T* conn) const {
  SectionReadGuard guard(*this);
  const Filter* rule = check(conn);
  // The title is escaped here once, so the page inserts it as it is. It is passed as an argument
  // and never as the format, so a percent sign in a URL stays plain text.
  const std::string title =
      "URL filter match for " + html(request_host(conn)) + html(request_path(conn));

  Filebuf page;
  page.Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
  page.Addf("<html><head><title>%s</title></head>", title.c_str());
  page.Addf("<body>\n");
  interface_stylesheet(conn, &page);
  page.Addf("<table width=\"100%%\"><tr><td align=\"center\">");
  page.Addf("<table class=\"dialog\">");
  page.Addf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">%s</td></tr>",
            title.c_str());
  // The default rule has no entry to display, so a request it stops shows "None", as does one that
  // no rule stops.
  if (rule == nullptr || rule->item == nullptr)
    page.Addf("<tr><td colspan=\"2\" align=\"center\">None</td></tr>");
  else
    rule->item->display(&page, 0);
  page.Addf("</table></td></tr></table>");
  page.Addf("</body></html>\n");
  interface_send_response(conn, &page);
  return 0;
}

int filter_reqcheck(CONNECTION_T* conn, Filebuf*) {
  return filter_section != nullptr ? filter_section->check_and_block(conn) : 0;
}
