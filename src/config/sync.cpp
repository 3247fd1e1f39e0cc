#include "config/sync.h"

#include <strings.h>

#include <memory>
#include <mutex>

#include "config/document.h"
#include "config/section.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

constexpr size_t SYNC_URL_MAX = 255;

SyncSettings settings;

struct UrlFree {
  void operator()(URL* url) const { url_free(url); }
};
using UrlPtr = std::unique_ptr<URL, UrlFree>;

struct ArrayFree {
  void operator()(char** array) const { array_free(array); }
};
using NameList = std::unique_ptr<char*, ArrayFree>;

// The export sits under the interface's path prefix, so that the master
// answers it whatever its Host and forwarding rules say.
std::string master_url() {
  std::string url = "http://" + settings.masterhost + ":" + std::to_string(settings.masterport) +
                    "/" + settings.interface_host + "/xml";
  return url.substr(0, SYNC_URL_MAX);
}

// An empty setting is no list at all, not a list of one empty name.
NameList names_break(const std::string& setting) {
  return NameList(setting.empty() ? nullptr : string_break(setting.c_str(), ','));
}

bool names_have(char* const* names, const std::string& name) {
  for (; names != nullptr && *names != nullptr; names++)
    if (strcasecmp(*names, name.c_str()) == 0)
      return true;
  return false;
}

bool section_taken(const std::string& name, char* const* take, char* const* skip) {
  if (take != nullptr && !names_have(take, name))
    return false;
  return !names_have(skip, name);
}

// The master's time of its configuration, from an answer that passed the
// status test; false (logged) when it cannot be had.
bool master_time(const SyncAnswer& answer, time_t* out) {
  if (!answer.has_last_modified || !http_date_parse(answer.last_modified.c_str(), out)) {
    putlog(LOG_ERROR, "sync: Cannot estimate last configuration update of %s",
           settings.masterhost.c_str());
    return false;
  }
  return true;
}

// Fetches the export and judges the answer; false (logged) for every
// answer that cannot be taken.
bool answer_fetch(URL* url, SyncAnswer& answer, time_t* mastertime) {
  const char* host = settings.masterhost.c_str();
  const int port = settings.masterport;
  if (settings.fetch == nullptr || !settings.fetch(url, answer)) {
    putlog(LOG_ERROR, "sync: No Response from %s:%d", host, port);
    return false;
  }
  if (answer.status != 200) {
    putlog(LOG_ERROR, "sync: %s:%d responded with %d", host, port, answer.status);
    return false;
  }
  return master_time(answer, mastertime);
}

// Loads every section that is taken from the document in memory; false
// when one of them failed. The caller holds documentlock.
bool sections_load() {
  NameList take = names_break(settings.syncsections);
  NameList skip = names_break(settings.nosyncsections);
  putlog(LOG_SYNC, "syncronizing with %s:%d", settings.masterhost.c_str(), settings.masterport);
  bool all = true;
  for (const auto& [name, section] : Section::map) {
    if (!section_taken(name, take.get(), skip.get()))
      continue;
    try {
      section->load(document.get(), 1);
      putlog(LOG_SYNC, "syncronized section: %s", name.c_str());
    } catch (const ConfigError&) {
      putlog(LOG_ERROR, "sync: failed to syncronize section: %s ", name.c_str());
      all = false;
    }
  }
  return all;
}

// Installs the master's document and loads the sections from it; false
// when the body is no configuration document (nothing changed then) or
// when a section failed (those before it keep the master's values).
bool document_take(const std::string& body) {
  std::lock_guard<std::mutex> guard(documentlock);
  std::string error;
  std::unique_ptr<TiXmlDocument> fresh = document_parse(body, error);
  if (fresh == nullptr) {
    putlog(LOG_ERROR, "sync: invalid data recieved from %s:%d", settings.masterhost.c_str(),
           settings.masterport);
    return false;
  }
  document = std::move(fresh);
  if (sections_load())
    return true;
  putlog(LOG_ERROR, "sync: failed to synchronize local configuration file %s",
         settings.configfile.c_str());
  return false;
}

// The master's time is taken only once the file holds what was loaded, so
// that a failed save is tried again by the next run.
void local_save(time_t mastertime) {
  const char* file = settings.configfile.c_str();
  if (!config_save(settings.configfile)) {
    putlog(LOG_ERROR, "sync: failed to synchronize local configuration file %s", file);
    return;
  }
  putlog(LOG_SYNC, "synchronized local configuration file %s", file);
  std::lock_guard<std::mutex> guard(documentlock);
  documentsynctime = mastertime;
}

}  // namespace

void sync_setup(const SyncSettings& given) {
  settings = given;
}

bool sync_section_taken(const std::string& name, const std::string& syncsections,
                        const std::string& nosyncsections) {
  NameList take = names_break(syncsections);
  NameList skip = names_break(nosyncsections);
  return section_taken(name, take.get(), skip.get());
}

void config_sync(void*) {
  if (!settings.slave)
    return;
  // A master address that forms no URL is a flaw of the command line; it
  // shows at the first run, during start-up.
  UrlPtr url(url_parse(master_url().c_str()));
  if (url == nullptr)
    FATAL();
  SyncAnswer answer;
  time_t mastertime = 0;
  if (!answer_fetch(url.get(), answer, &mastertime)) {
    putlog(LOG_ERROR, "sync: failed to syncronize with master");
    return;
  }
  if (mastertime == documentsynctime) {
    putlog(LOG_DEBUG, "sync: already syncronized with %s:%d at %d", settings.masterhost.c_str(),
           settings.masterport, static_cast<int>(mastertime));
    return;
  }
  if (!document_take(answer.body)) {
    putlog(LOG_ERROR, "sync: failed to syncronize with master");
    return;
  }
  local_save(mastertime);
}
