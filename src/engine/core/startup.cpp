#include "engine/core/startup.h"

#include <cstdlib>
#include <string>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "cache/cache.h"
#include "cache/forward.h"
#include "cache/icp.h"
#include "cache/prefetch.h"
#include "config/definition.h"
#include "config/document.h"
#include "config/plugins.h"
#include "config/processors.h"
#include "config/profiles.h"
#include "config/sync.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/core/signals.h"
#include "engine/core/threads.h"
#include "engine/http/fetch.h"
#include "engine/http/headerwriter.h"
#include "engine/http/templates.h"
#include "engine/net/clientpool.h"
#include "engine/net/network.h"
#include "engine/net/serverpool.h"
#include "policy/access.h"
#include "policy/clamav.h"
#include "policy/cookies.h"
#include "policy/dnsbl.h"
#include "policy/external.h"
#include "policy/headerfilter.h"
#include "policy/keywords.h"
#include "policy/limits.h"
#include "policy/mime.h"
#include "policy/password_cache.h"
#include "policy/redirect.h"
#include "policy/sitegrade.h"
#include "policy/urlblacklist.h"
#include "policy/urlfilter.h"
#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/perflog.h"
#include "runtime/stats.h"
#include "runtime/strings.h"
#include "runtime/timers.h"
#include "runtime/url.h"
#include "web/interface.h"

namespace {

constexpr int LOGBUFFER_LINES = 1000;
constexpr int RANDOM_SEED_BYTES = 1024;
constexpr int DNSCACHE_CLEAN_INTERVAL = 60;  // seconds

void tls_start() {
  // OpenSSL 3 locks for itself: no thread callbacks to install.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  unsigned char seed[RANDOM_SEED_BYTES];
  for (unsigned char& byte : seed)
    byte = static_cast<unsigned char>(rand() % 255);
  RAND_seed(seed, sizeof seed);
}

void global_create() {
  global.logbuffer = logbuffer_new(LOGBUFFER_LINES);  // ends the program when it fails
  global.dnscache = hash_create(DNSCACHE_BUCKETS);
  global.password_cache = password_cache_create(password_cachesize);
  global.serverpool = new ServerPool();
  global.clientpool = new ClientPool();
  global.timers = timers_init();
}

void section_definition_read() {
  std::string error;
  // Kept for the life of the process and never destroyed, not even at exit,
  // when other threads may still be reading sections.
  TiXmlDocument* doc = definition_read(sectionfile, error).release();
  if (doc == nullptr) {
    putlog(LOG_ERROR, "Error when parsing section.xml: %s", error.c_str());
    putlog(LOG_ADVICE, "Please correct errors in section.xml: %s", error.c_str());
    exit(1);
  }
  sectionxml = doc;
}

// A revalidation asks whether the server's copy changed since the object
// was stored or last validated.
time_t cachemap_mtime(CACHEMAP* object) {
  return cache_section->mtime_get(object);
}

// The order is binding: processors and hooks run in the order in which the
// sections register them. Each section joins at its own place as it is
// built.
void sections_construct() {
  access_section = new AccessSection();
  filter_section = new FilterSection();
  prefetch_section = new PrefetchSection();
  cache_section = new CacheSection();
  header_cachemap_mtime = cachemap_mtime;
  general_section = new GeneralSection();
  dnsbl_section = new DnsblSection();
  network_section = new NetworkSection();
  header_section = new HeaderSection();
  template_section = new TemplateSection();
  cookie_section = new CookieSection();
  header_cookie_filter = cookie_header_filter;
  sitegrade_section = new SITEGRADE_Section();
  external_section = new ExternalSection();
  ftp_section = new FtpSection();
  profile_section = new ProfileSection();
  mime_section = new MimeSection();
  redirect_section = new RedirectSection();
  keyword_section = new KeywordSection();
  forward_section = new ForwardSection();
  limit_section = new LimitSection();
  clamav_section = new ClamAVSection();
  urlbl_section = new URLBLSection();
}

// The sync's view of the master's answer: the fetch client lives above the
// configuration floor.
bool sync_fetch(URL* url, SyncAnswer& answer) {
  HTTPRESPONSE* response = http_fetch(url, nullptr);
  if (response == nullptr)
    return false;
  const HEADER* header = response->header;
  answer.status = header->code;
  answer.has_last_modified = header->last_modified != nullptr;
  answer.last_modified = header->last_modified != nullptr ? header->last_modified : "";
  const Filebuf* body = response->body;
  answer.body.assign(body->data != nullptr ? body->data : "", body->size);
  httpresponse_free(response);
  return true;
}

// A slave takes its configuration from its master before it serves.
void configuration_sync() {
  SyncSettings settings;
  settings.slave = slave != 0;
  settings.masterhost = masterhost;
  settings.masterport = masterport;
  settings.syncsections = syncsections;
  settings.nosyncsections = nosyncsections;
  settings.configfile = configfile;
  settings.interface_host = interface_host;
  settings.fetch = sync_fetch;
  sync_setup(settings);
  if (slave)
    config_sync(nullptr);
}

// The document behind a URL: the body of a 200 answer to the proxy's own
// fetch client.
bool document_fetch(const URL& url, std::string& body) {
  HTTPRESPONSE* response = http_fetch(const_cast<URL*>(&url), nullptr);
  const bool ok = response != nullptr && response->header->code == 200;
  if (ok)
    body.assign(response->body->data != nullptr ? response->body->data : "", response->body->size);
  httpresponse_free(response);
  return ok;
}

void configuration_load() {
  document_setup(slave != 0, document_fetch);
  if (configfile[0] == '\0')
    return;
  // A flawed value ends the start inside the load: the proxy must not run
  // on a configuration other than the one written.
  config_starting = true;
  const int loaded = config_load(3, configfile);
  config_starting = false;
  if (loaded != 1) {
    putlog(LOG_ERROR, "error: cannot load configuration file %s", configfile);
    exit(1);
  }
}

void listen_open() {
  if (listenip[0] != '\0')
    net_listen(listenport, listenip);
  network_section->check();
}

void timers_register() {
  timers_add(global.timers, 1, 1, limits_reset, nullptr);
  timers_add(global.timers, DNSCACHE_CLEAN_INTERVAL, 1, dnscache_clean, nullptr);
  // An age of 0 ("-P n:0") would make a timer due again at once, for ever.
  timers_add(global.timers, password_cachexpire > 0 ? password_cachexpire : 1, 1,
             password_cache_clean, nullptr);
  // Registered on every proxy: a run on one that is not a slave returns at
  // once. "-I 0" would fire for ever, as above.
  timers_add(global.timers, syncinterval > 0 ? syncinterval : 1, 1, config_sync, nullptr);
}

void service_threads_start() {
  prefetch_section->init_threads();
  thread_create_internal(serverpool_clean, nullptr);
  // Without an ICP port the responder would end at once: it takes no slot.
  if (cache_section->icpport_get() != 0)
    thread_create_internal(icp_thread, nullptr);
  thread_create_internal(unlink_thread, nullptr);
  thread_create_internal(clientpool_thread, nullptr);
  thread_create_internal(timer_thread, nullptr);
  thread_create_internal(performance_check, nullptr);
}

}  // namespace

void config() {
  gmtoffset = 0;
  tls_start();
  global_create();
  section_definition_read();
  // The performance log exists from program start; its writer thread starts
  // with the other service threads.
  sections_construct();
  // The plug-ins: their sections and processors come after the built-in ones.
  modules_load(moduledir);
  globalstats_init();
  signal_setup();
  net_init();
  configuration_load();
  configuration_sync();
  hooks.Execute(HOOK_STARTUP, nullptr, nullptr);
  putlog(LOG_NETWORK, "proxy hostname: %s",
         proxyhost[0] != '\0' ? proxyhost : general_section->hostname_get().c_str());
  listen_open();
  urlbl_section->load();
  timers_register();
  service_threads_start();
  putlog(LOG_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(gmtoffset));
}
